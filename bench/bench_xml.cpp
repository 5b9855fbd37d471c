// Benchmarks of our XML stack against the peer libraries, side by side in one run:
// building a document from a buffer in memory, the round trip (parse, then serialize into
// memory with indentation), and FindNode by name against a plain walk of the child list.
// On the 8 MB input also the pieces of the whole tool's time: loading the file through
// each library's own file entry point, destroying the document, and (ours only) the safe
// write-back into a file in WORK.
//
// Usage: bench_xml --inputs=DIR [--input=NAME] [--work=WORK] [--skip-check | --check-only]
//                  [Google Benchmark flags]
// DIR holds the files that bench/gen_inputs.py writes; --input=NAME takes only that one.
// Before anything is timed, every library parses every input and must count the same
// number of elements as ours (--skip-check leaves that out, --check-only does only that).
// A process's earlier benchmarks leave the heap in a state that changes the figures of
// allocation-heavy libraries, so bench/run.sh runs each library on each input in a
// process of its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"
#include "xml/Tes_DOM.h"

namespace bench {
namespace {

// The inputs in the order the report lists them.
const char* const InputNames[] = {"config_50k.xml", "config_1m.xml", "config_8m.xml",
                                  "config_64m.xml", "mime.xml"};

// The input whose figures split up the whole tool's time.
const char* const PhaseInputName = "config_8m.xml";

struct TInput {
  std::string Name;
  std::string Path;
  std::string Text;
};

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File)
    throw std::runtime_error("cannot read " + Path + " (run bench/gen_inputs.py first)");
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Every library must see the document ours sees; a library that silently stops early
// would otherwise look fast.
void CheckSameDocument(const std::vector<std::unique_ptr<TBenchLibrary>>& Libraries,
                       const TInput& Input) {
  std::size_t Expected = 0;
  for (const auto& Library : Libraries) {
    Library->SetInput(Input.Text);
    Library->Parse();
    std::size_t Count = Library->CountElements();
    Library->Serialize();
    Library->Free();
    if (&Library == &Libraries.front())
      Expected = Count;
    else if (Count != Expected)
      throw std::runtime_error(std::string(Library->Label()) + " counts " + std::to_string(Count) +
                               " elements in " + Input.Name + ", dirpin " +
                               std::to_string(Expected));
  }
  std::printf("checked %-16s %9zu elements, every library agrees\n", Input.Name.c_str(), Expected);
}

void RegisterDocumentBenchmarks(TBenchLibrary* Library, const TInput* Input) {
  const std::int64_t Bytes = static_cast<std::int64_t>(Input->Text.size());
  std::string Suffix = std::string("/") + Library->Label() + "/" + Input->Name;

  // Destruction is not part of either figure: the timer stops while the document goes.
  benchmark::RegisterBenchmark(("Parse" + Suffix).c_str(),
                               [=](benchmark::State& State) {
                                 Library->SetInput(Input->Text);
                                 for (auto _ : State) {
                                   Library->Parse();
                                   State.PauseTiming();
                                   Library->Free();
                                   State.ResumeTiming();
                                 }
                                 State.SetBytesProcessed(State.iterations() * Bytes);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  benchmark::RegisterBenchmark(("RoundTrip" + Suffix).c_str(),
                               [=](benchmark::State& State) {
                                 Library->SetInput(Input->Text);
                                 for (auto _ : State) {
                                   Library->Parse();
                                   benchmark::DoNotOptimize(Library->Serialize());
                                   State.PauseTiming();
                                   Library->Free();
                                   State.ResumeTiming();
                                 }
                                 State.SetBytesProcessed(State.iterations() * Bytes);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// Loading a file, destroying a document and writing a file back: what the whole tool
// spends besides parsing and serializing.
void RegisterPhaseBenchmarks(TBenchLibrary* Library, const TInput* Input,
                             const std::string& WorkDir) {
  std::string Suffix = std::string("/") + Library->Label() + "/" + Input->Name;

  benchmark::RegisterBenchmark(("LoadFile" + Suffix).c_str(),
                               [=](benchmark::State& State) {
                                 for (auto _ : State) {
                                   Library->LoadFile(Input->Path);
                                   State.PauseTiming();
                                   Library->Free();
                                   State.ResumeTiming();
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  benchmark::RegisterBenchmark(("Destroy" + Suffix).c_str(),
                               [=](benchmark::State& State) {
                                 Library->SetInput(Input->Text);
                                 for (auto _ : State) {
                                   State.PauseTiming();
                                   Library->Parse();
                                   State.ResumeTiming();
                                   Library->Free();
                                 }
                               })
      // A fixed count: with the timer stopped during each parse, a minimum time would
      // take thousands of parses for a library whose destruction is nearly free.
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  if (WorkDir.empty() || std::string(Library->Label()) != "dirpin")
    return;
  const std::string Target = WorkDir + "/write_back.xml";
  benchmark::RegisterBenchmark(("WriteFile" + Suffix).c_str(),
                               [=](benchmark::State& State) {
                                 Library->SetInput(Input->Text);
                                 Library->Parse();
                                 for (auto _ : State)
                                   Library->WriteFile(Target);
                                 Library->Free();
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// --- FindNode against a plain list walk ----------------------------------------------

// A CONFIG element with Count children named Item1 .. ItemCount, built through the
// factories and AppendChild as the reader builds documents; and a fixed pseudo-random
// sequence of names to look up, the same for both ways of searching.
class TWideNode {
public:
  explicit TWideNode(std::int64_t Count) {
    FDoc = new tes::TXMLDocument;
    FParent = FDoc->CreateElement("CONFIG");
    FDoc->AppendChild(FParent);
    for (std::int64_t I = 1; I <= Count; ++I)
      FParent->AppendChild(FDoc->CreateElement("Item" + std::to_string(I)));
    std::uint64_t State = 0x9E3779B97F4A7C15u;
    for (int I = 0; I < 4096; ++I) {
      State ^= State >> 12;
      State ^= State << 25;
      State ^= State >> 27;
      std::uint64_t Index = (State * 0x2545F4914F6CDD1Du >> 11) % Count + 1;
      FNames.push_back("Item" + std::to_string(Index));
    }
  }
  ~TWideNode() { delete FDoc; }

  tes::TDOMNode* Parent() const { return FParent; } // FindNode may build the index
  const std::string& Name(std::size_t I) const { return FNames[I & 4095]; }

private:
  tes::TXMLDocument* FDoc;
  tes::TDOMNode* FParent;
  std::vector<std::string> FNames;
};

const tes::TDOMNode* WalkList(const tes::TDOMNode* Parent, const std::string& Name) {
  for (const tes::TDOMNode* N = Parent->StoredFirstChild(); N; N = N->NextSibling())
    if (N->NodeName() == Name)
      return N;
  return nullptr;
}

void BM_FindNode(benchmark::State& State) {
  TWideNode Wide(State.range(0));
  std::size_t I = 0;
  for (auto _ : State) {
    const tes::TDOMNode* Found = Wide.Parent()->FindNode(Wide.Name(I++));
    if (!Found)
      State.SkipWithError("FindNode missed a child");
    benchmark::DoNotOptimize(Found);
  }
}

void BM_ListWalk(benchmark::State& State) {
  TWideNode Wide(State.range(0));
  std::size_t I = 0;
  for (auto _ : State) {
    const tes::TDOMNode* Found = WalkList(Wide.Parent(), Wide.Name(I++));
    if (!Found)
      State.SkipWithError("the list walk missed a child");
    benchmark::DoNotOptimize(Found);
  }
}

BENCHMARK(BM_FindNode)->ArgName("children")->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ListWalk)->ArgName("children")->Arg(10)->Arg(1000)->Arg(100000);

int Run(int Argc, char** Argv) {
  std::string InputDir;
  std::string OnlyInput;
  std::string WorkDir;
  bool Check = true;
  bool CheckOnly = false;
  std::vector<char*> Args;
  for (int I = 0; I < Argc; ++I) {
    if (std::strncmp(Argv[I], "--inputs=", 9) == 0)
      InputDir = Argv[I] + 9;
    else if (std::strncmp(Argv[I], "--input=", 8) == 0)
      OnlyInput = Argv[I] + 8;
    else if (std::strncmp(Argv[I], "--work=", 7) == 0)
      WorkDir = Argv[I] + 7;
    else if (std::strcmp(Argv[I], "--skip-check") == 0)
      Check = false;
    else if (std::strcmp(Argv[I], "--check-only") == 0)
      CheckOnly = true;
    else
      Args.push_back(Argv[I]);
  }
  if (InputDir.empty()) {
    std::fprintf(stderr, "usage: bench_xml --inputs=DIR [--input=NAME] [--work=WORK] "
                         "[--skip-check | --check-only] [benchmark flags]\n");
    return 2;
  }
  int ArgCount = static_cast<int>(Args.size());
  benchmark::Initialize(&ArgCount, Args.data());

  // Ours comes first: its start-up also serves the FindNode benchmarks.
  std::vector<std::unique_ptr<TBenchLibrary>> Libraries;
  Libraries.push_back(MakeDirpin());
  Libraries.push_back(MakePeerA());
  Libraries.push_back(MakePeerB());
  Libraries.push_back(MakePeerC());
  Libraries.push_back(MakePeerD());
  for (auto& Library : Libraries)
    Library->StartUp();

  std::vector<TInput> Inputs;
  for (const char* Name : InputNames)
    if (OnlyInput.empty() || OnlyInput == Name)
      Inputs.push_back({Name, InputDir + "/" + Name, ReadWholeFile(InputDir + "/" + Name)});
  if (Inputs.empty())
    throw std::runtime_error("no input named " + OnlyInput);
  if (Check || CheckOnly)
    for (const TInput& Input : Inputs)
      CheckSameDocument(Libraries, Input);

  if (!CheckOnly) {
    for (const TInput& Input : Inputs)
      for (auto& Library : Libraries)
        RegisterDocumentBenchmarks(Library.get(), &Input);
    for (const TInput& Input : Inputs)
      if (Input.Name == PhaseInputName)
        for (auto& Library : Libraries)
          RegisterPhaseBenchmarks(Library.get(), &Input, WorkDir);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  for (auto& Library : Libraries)
    Library->ShutDown();
  return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv) { return bench::RunProgram("bench_xml", bench::Run, argc, argv); }
