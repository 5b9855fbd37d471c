// Many attributes on one element against as many sibling elements in a file of the same
// size: each document is read from a memory stream, edited as the tool edits (one
// SetAttribute of an existing name and one of a new name, on the element that holds the
// many attributes, or on a sibling found by FindNode) and written into memory. A name
// lookup in a large attribute map must cost about what one among many children costs, so
// the two times should stay close.
//
// Usage: bench_attributes [--count=N] [Google Benchmark flags]   (N defaults to 1,000,000)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "support/Streams.h"
#include "xml/Tes_DOM.h"
#include "xml/Tes_XMLCfgUnits.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace bench {
namespace {

const char* const Prolog = "<?xml version=\"1.0\"?>\r\n";
// The value every sibling carries; an attribute's value is longer by what a sibling's
// markup adds, so that both files come out of one size.
const std::string SiblingValue = "1";

std::string ItemName(long I) { return "a" + std::to_string(I); }

// <CONFIG>, then Count lines <aI v="..."/>, then </CONFIG>: the writer's own layout.
std::string SiblingsDocument(long Count) {
  std::string Text = std::string(Prolog) + "<CONFIG>\r\n";
  for (long I = 0; I < Count; ++I)
    Text += "  <" + ItemName(I) + " v=\"" + SiblingValue + "\"/>\r\n";
  return Text + "</CONFIG>\r\n";
}

// <CONFIG aI="..." .../> on one line, padded to the size of Siblings.
std::string AttributesDocument(long Count, std::size_t SiblingsSize) {
  // A sibling line has 8 bytes of markup more than an attribute with the same name and
  // value: "  <", " v=\"", "\"/>", CR LF against " ", "=\"", "\"".
  const std::string Value = SiblingValue + std::string(8, 'x');
  std::string Text = std::string(Prolog) + "<CONFIG";
  for (long I = 0; I < Count; ++I)
    Text += " " + ItemName(I) + "=\"" + Value + "\"";
  Text += "/>\r\n";
  if (Text.size() < SiblingsSize) // the siblings' root has an end tag: the last value grows
    Text.insert(Text.size() - 5, SiblingsSize - Text.size(), 'x');
  return Text;
}

struct TCase {
  std::string Text;
  // Finds the element to edit: the root itself, or one of its children.
  tes::TDOMElement* (*Target)(tes::TXMLDocument* Doc, const std::string& Name);
};

tes::TDOMElement* RootItself(tes::TXMLDocument* Doc, const std::string&) {
  return Doc->DocumentElement();
}

tes::TDOMElement* ChildByName(tes::TXMLDocument* Doc, const std::string& Name) {
  return tes::TDOMElement::Cast(Doc->DocumentElement()->FindNode(Name));
}

void ReadEditWrite(benchmark::State& State, const TCase* Case, long Count) {
  tes::TMemoryStream Input;
  Input.Write(Case->Text.data(), static_cast<std::int64_t>(Case->Text.size()));
  // The name in the middle: the attribute, or the child holding the attribute, to change.
  const std::string Middle = ItemName(Count / 2);
  std::size_t Written = 0;
  for (auto _ : State) {
    tes::TXMLDocument* Doc = nullptr;
    Input.SetPosition(0);
    tes::ReadDocumentFromStream(Doc, Input);
    tes::TDOMElement* Target = Case->Target(Doc, Middle);
    if (Target == nullptr) {
      State.SkipWithError("the element to edit is missing");
      break;
    }
    const std::string Existing = Target == Doc->DocumentElement() ? Middle : "v";
    Target->SetAttribute(Existing, "/opt/tessaly/");
    Target->SetAttribute("NewName", "new");
    tes::TMemoryStream* Output = tes::WriteDocumentToMemory(Doc);
    Written = static_cast<std::size_t>(Output->Size());
    State.PauseTiming();
    delete Output;
    delete Doc;
    State.ResumeTiming();
  }
  State.counters["bytes_in"] = static_cast<double>(Case->Text.size());
  State.counters["bytes_out"] = static_cast<double>(Written);
}

int Run(int Argc, char** Argv) {
  long Count = 1000000;
  std::vector<char*> Args;
  for (int I = 0; I < Argc; ++I) {
    if (std::strncmp(Argv[I], "--count=", 8) == 0)
      Count = std::stol(Argv[I] + 8);
    else
      Args.push_back(Argv[I]);
  }
  if (Count < 2)
    throw std::runtime_error("--count must be at least 2");
  int ArgCount = static_cast<int>(Args.size());
  benchmark::Initialize(&ArgCount, Args.data());
  tes::UnitsStartUp();

  TCase Siblings{SiblingsDocument(Count), ChildByName};
  TCase Attributes{AttributesDocument(Count, Siblings.Text.size()), RootItself};
  std::printf("%ld items: attributes %zu bytes, siblings %zu bytes\n", Count,
              Attributes.Text.size(), Siblings.Text.size());
  const std::string Suffix = "/" + std::to_string(Count);
  benchmark::RegisterBenchmark(("ManyAttributes" + Suffix).c_str(), ReadEditWrite, &Attributes,
                               Count)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("ManySiblings" + Suffix).c_str(), ReadEditWrite, &Siblings, Count)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tes::UnitsShutDown();
  return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv) {
  return bench::RunProgram("bench_attributes", bench::Run, argc, argv);
}
