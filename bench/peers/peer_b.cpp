// Benchmark adapter of peer B (see bench/run.sh for the package): a DOM with a fixed-size
// pool per node kind owned by the document, strings decoded when first asked for.
#include <tinyxml2.h>

#include <stdexcept>
#include <string>

#include "bench/BenchLibrary.h"

namespace bench {
namespace {

class TPeerB : public TBenchLibrary {
public:
  const char* Label() const override { return "B"; }

  void Parse() override {
    // Comments are kept by default; the document copies the input.
    FDoc = std::make_unique<tinyxml2::XMLDocument>();
    Check(FDoc->Parse(FInput->data(), FInput->size()));
  }

  std::size_t Serialize() override {
    tinyxml2::XMLPrinter Printer(nullptr, /*compact=*/false);
    FDoc->Print(&Printer);
    return static_cast<std::size_t>(Printer.CStrSize() - 1);
  }

  void Free() override { FDoc.reset(); }

  std::size_t CountElements() override {
    std::size_t Count = 0;
    const tinyxml2::XMLNode* N = FDoc->FirstChild();
    while (N) {
      if (N->ToElement())
        ++Count;
      if (N->FirstChild()) {
        N = N->FirstChild();
        continue;
      }
      while (N && !N->NextSibling())
        N = N->Parent() == FDoc.get() ? nullptr : N->Parent();
      if (N)
        N = N->NextSibling();
    }
    return Count;
  }

  void LoadFile(const std::string& Path) override {
    FDoc = std::make_unique<tinyxml2::XMLDocument>();
    Check(FDoc->LoadFile(Path.c_str()));
  }

private:
  void Check(tinyxml2::XMLError Error) {
    if (Error != tinyxml2::XML_SUCCESS)
      throw std::runtime_error(std::string("B: ") + FDoc->ErrorStr());
  }

  std::unique_ptr<tinyxml2::XMLDocument> FDoc;
};

} // namespace

std::unique_ptr<TBenchLibrary> MakePeerB() { return std::make_unique<TPeerB>(); }

} // namespace bench
