// Peak memory of a parsed document: loads one file through one library's own file entry
// point, keeps the document, and prints the process's peak resident set size as one line
// of JSON. Built once per library (BENCH_MAKE_LIBRARY names the adapter's factory), so
// that each library is measured in a process of its own.
//
// Usage: peakmem_<label> FILE
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "bench/BenchLibrary.h"

#ifndef BENCH_MAKE_LIBRARY
#error "BENCH_MAKE_LIBRARY must name the adapter's factory"
#endif

namespace {

// The peak resident set size of this process so far, in KiB.
long PeakRssKiB() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage.ru_maxrss;
}

long long FileSize(const std::string& Path) {
  std::ifstream File(Path, std::ios::binary | std::ios::ate);
  return File ? static_cast<long long>(File.tellg()) : -1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    auto Library = bench::BENCH_MAKE_LIBRARY();
    Library->StartUp();
    long StartKiB = PeakRssKiB();
    Library->LoadFile(argv[1]);
    long PeakKiB = PeakRssKiB();
    std::size_t Elements = Library->CountElements();
    std::printf("{\"label\": \"%s\", \"file\": \"%s\", \"input_bytes\": %lld, "
                "\"start_kib\": %ld, \"peak_kib\": %ld, \"elements\": %zu}\n",
                Library->Label(), argv[1], FileSize(argv[1]), StartKiB, PeakKiB, Elements);
    Library->ShutDown();
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", argv[0], E.what());
    return 1;
  }
}
