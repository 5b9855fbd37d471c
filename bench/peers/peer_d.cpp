// Benchmark adapter of peer D (see bench/run.sh for the package): a DOM with one heap
// allocation per node and string. Whitespace-only text between elements is dropped, as
// our reader and the other peers do.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <stdexcept>
#include <string>

#include "bench/BenchLibrary.h"

namespace bench {
namespace {

constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;

class TPeerD : public TBenchLibrary {
public:
  ~TPeerD() override { Free(); }

  const char* Label() const override { return "D"; }
  void StartUp() override { xmlInitParser(); }
  void ShutDown() override {
    Free();
    xmlCleanupParser();
  }

  void Parse() override {
    // Comments are kept by default; the parser reads the buffer without changing it.
    FDoc = xmlReadMemory(FInput->data(), static_cast<int>(FInput->size()), "input.xml", nullptr,
                         ParseOptions);
    Check();
  }

  std::size_t Serialize() override {
    xmlChar* Text = nullptr;
    int Size = 0;
    xmlDocDumpFormatMemory(FDoc, &Text, &Size, 1);
    xmlFree(Text);
    return static_cast<std::size_t>(Size);
  }

  void Free() override {
    if (FDoc)
      xmlFreeDoc(FDoc);
    FDoc = nullptr;
  }

  std::size_t CountElements() override {
    std::size_t Count = 0;
    const xmlNode* N = FDoc->children;
    while (N) {
      if (N->type == XML_ELEMENT_NODE)
        ++Count;
      if (N->children && N->type == XML_ELEMENT_NODE) {
        N = N->children;
        continue;
      }
      while (N && !N->next)
        N = N->parent == reinterpret_cast<const xmlNode*>(FDoc) ? nullptr : N->parent;
      if (N)
        N = N->next;
    }
    return Count;
  }

  void LoadFile(const std::string& Path) override {
    Free();
    FDoc = xmlReadFile(Path.c_str(), nullptr, ParseOptions);
    Check();
  }

private:
  void Check() {
    if (!FDoc)
      throw std::runtime_error("D: the document was rejected");
  }

  xmlDoc* FDoc = nullptr;
};

} // namespace

std::unique_ptr<TBenchLibrary> MakePeerD() { return std::make_unique<TPeerD>(); }

} // namespace bench
