// Splitting the Windows command line by rules that fit paths (see the header).
#include "support/CommandLine.h"

namespace tes {

namespace {

bool IsSeparator(char16_t C) { return C == u' ' || C == u'\t'; }

// Where the arguments begin: after the program's name.
std::size_t EndOfProgramName(std::u16string_view CommandLine) {
  if (!CommandLine.empty() && CommandLine.front() == u'"') {
    const std::size_t Close = CommandLine.find(u'"', 1);
    return Close == std::u16string_view::npos ? CommandLine.size() : Close + 1;
  }
  std::size_t End = 0;
  while (End < CommandLine.size() && !IsSeparator(CommandLine[End]))
    ++End;
  return End;
}

} // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view CommandLine) {
  std::vector<std::u16string> Arguments;
  std::size_t At = EndOfProgramName(CommandLine);
  for (;;) {
    while (At < CommandLine.size() && IsSeparator(CommandLine[At]))
      ++At;
    if (At == CommandLine.size())
      return Arguments;
    std::u16string Argument;
    bool Quoted = false;
    for (; At < CommandLine.size() && (Quoted || !IsSeparator(CommandLine[At])); ++At) {
      if (CommandLine[At] == u'"')
        Quoted = !Quoted;
      else
        Argument += CommandLine[At];
    }
    Arguments.push_back(std::move(Argument));
  }
}

} // namespace tes
