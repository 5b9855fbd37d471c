// Benchmark adapter of peer A (see bench/run.sh for the package): a DOM whose document
// owns all of its memory in large pages, strings kept in place in its copy of the input.
#include <pugixml.hpp>

#include <stdexcept>
#include <string>

#include "bench/BenchLibrary.h"

namespace bench {
namespace {

// Collects the serialization in one growing string.
class TStringWriter : public pugi::xml_writer {
public:
  void write(const void* Data, std::size_t Size) override {
    Text.append(static_cast<const char*>(Data), Size);
  }
  std::string Text;
};

class TPeerA : public TBenchLibrary {
public:
  const char* Label() const override { return "A"; }

  void Parse() override {
    // load_buffer copies the input; comments are off by default.
    Check(FDoc.load_buffer(FInput->data(), FInput->size(),
                           pugi::parse_default | pugi::parse_comments));
  }

  std::size_t Serialize() override {
    TStringWriter Writer;
    FDoc.save(Writer, "  ", pugi::format_default);
    return Writer.Text.size();
  }

  void Free() override { FDoc.reset(); }

  std::size_t CountElements() override {
    std::size_t Count = 0;
    pugi::xml_node N = FDoc.first_child();
    while (N) {
      if (N.type() == pugi::node_element)
        ++Count;
      if (N.first_child()) {
        N = N.first_child();
        continue;
      }
      while (N && !N.next_sibling())
        N = N.parent() == FDoc ? pugi::xml_node() : N.parent();
      if (N)
        N = N.next_sibling();
    }
    return Count;
  }

  void LoadFile(const std::string& Path) override {
    Check(FDoc.load_file(Path.c_str(), pugi::parse_default | pugi::parse_comments));
  }

private:
  static void Check(const pugi::xml_parse_result& Result) {
    if (!Result)
      throw std::runtime_error(std::string("A: ") + Result.description());
  }

  pugi::xml_document FDoc;
};

} // namespace

std::unique_ptr<TBenchLibrary> MakePeerA() { return std::make_unique<TPeerA>(); }

} // namespace bench
