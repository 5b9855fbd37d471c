// Parse from the file with the tree released, in a fresh process: loads one file COUNT
// times through one library's own file entry point, destroying the document after each
// load, and prints the time of every load-and-release as one line of JSON (the first is
// the first parse of a fresh process). The elements are counted once, in the last round,
// outside the time, so that the report can check both libraries read the same document;
// the same work in every run also cancels out of instruction counts taken as the
// difference of two runs. Built once per library (BENCH_MAKE_LIBRARY names the
// adapter's factory), so that each is measured in a process of its own.
//
// Usage: parsefile_<label> FILE COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchLibrary.h"
#include "bench/BenchMain.h"

#ifndef BENCH_MAKE_LIBRARY
#error "BENCH_MAKE_LIBRARY must name the adapter's factory"
#endif

namespace {

using TClock = std::chrono::steady_clock;

double MillisecondsBetween(TClock::time_point From, TClock::time_point To) {
  return std::chrono::duration<double, std::milli>(To - From).count();
}

int Run(int Argc, char** Argv) {
  const int Count = Argc == 3 ? std::atoi(Argv[2]) : 0;
  if (Count < 1) {
    std::fprintf(stderr, "usage: %s FILE COUNT\n", Argv[0]);
    return 2;
  }
  const std::string Path = Argv[1];
  auto Library = bench::BENCH_MAKE_LIBRARY();
  Library->StartUp();
  std::vector<double> Times;
  std::size_t Elements = 0;
  for (int I = 0; I < Count; ++I) {
    const TClock::time_point Start = TClock::now();
    Library->LoadFile(Path);
    const TClock::time_point Loaded = TClock::now();
    if (I == Count - 1)
      Elements = Library->CountElements();
    const TClock::time_point Counted = TClock::now();
    Library->Free();
    const TClock::time_point Freed = TClock::now();
    Times.push_back(MillisecondsBetween(Start, Loaded) + MillisecondsBetween(Counted, Freed));
  }
  Library->ShutDown();
  std::printf("{\"label\": \"%s\", \"file\": \"%s\", \"elements\": %zu, \"times_ms\": [",
              Library->Label(), Path.c_str(), Elements);
  for (std::size_t I = 0; I < Times.size(); ++I)
    std::printf("%s%.6f", I == 0 ? "" : ", ", Times[I]);
  std::printf("]}\n");
  return 0;
}

} // namespace

int main(int argc, char** argv) { return bench::RunProgram(argv[0], Run, argc, argv); }
