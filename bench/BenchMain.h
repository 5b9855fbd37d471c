// The main of a benchmark program that runs as a whole: an exception that escapes is
// reported on standard error under the program's name, with status 1.
#pragma once

#include <cstdio>
#include <exception>

namespace bench {

inline int RunProgram(const char* Name, int (*Run)(int, char**), int Argc, char** Argv) {
  try {
    return Run(Argc, Argv);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", Name, E.what());
    return 1;
  }
}

} // namespace bench
