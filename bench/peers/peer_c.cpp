// Benchmark adapter of peer C (see bench/run.sh for the package): an in-situ parser that
// modifies its input buffer and takes nodes from a pool; each parse gets a fresh copy of
// the input, and the copy is part of the measured time.
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#include <rapidxml/rapidxml_utils.hpp>

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchLibrary.h"

namespace bench {
namespace {

constexpr int ParseFlags = rapidxml::parse_comment_nodes;

class TPeerC : public TBenchLibrary {
public:
  const char* Label() const override { return "C"; }

  void Parse() override {
    FBuffer.reset(new char[FInput->size() + 1]);
    std::memcpy(FBuffer.get(), FInput->c_str(), FInput->size() + 1);
    FDoc = std::make_unique<rapidxml::xml_document<>>();
    ParseBuffer(FBuffer.get());
  }

  std::size_t Serialize() override {
    std::string Text;
    rapidxml::print(std::back_inserter(Text), *FDoc, 0);
    return Text.size();
  }

  void Free() override {
    FDoc.reset();
    FBuffer.reset();
    FFile.reset();
  }

  std::size_t CountElements() override {
    std::size_t Count = 0;
    const rapidxml::xml_node<>* N = FDoc->first_node();
    while (N) {
      if (N->type() == rapidxml::node_element)
        ++Count;
      if (N->first_node()) {
        N = N->first_node();
        continue;
      }
      while (N && !N->next_sibling())
        N = N->parent() == FDoc.get() ? nullptr : N->parent();
      if (N)
        N = N->next_sibling();
    }
    return Count;
  }

  void LoadFile(const std::string& Path) override {
    Free();
    FFile = std::make_unique<rapidxml::file<>>(Path.c_str());
    FDoc = std::make_unique<rapidxml::xml_document<>>();
    ParseBuffer(FFile->data());
  }

private:
  void ParseBuffer(char* Text) {
    try {
      FDoc->parse<ParseFlags>(Text);
    } catch (const rapidxml::parse_error& E) {
      throw std::runtime_error(std::string("C: ") + E.what());
    }
  }

  std::unique_ptr<char[]> FBuffer;
  std::unique_ptr<rapidxml::file<>> FFile;
  std::unique_ptr<rapidxml::xml_document<>> FDoc;
};

} // namespace

std::unique_ptr<TBenchLibrary> MakePeerC() { return std::make_unique<TPeerC>(); }

} // namespace bench
