// Test support: system-call traces with strace. Empty on Windows.
#ifndef _WIN32

#include "tests/SyscallTrace.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

namespace tes {
namespace test {

namespace {

std::string StracePath() {
  static const std::string path = FindProgram("strace");
  return path;
}

// A trace line "PID rest": the pid, or -1 when the line has none.
int LinePid(const std::string& Line, std::string& Rest) {
  std::size_t digits = 0;
  while (digits < Line.size() && std::isdigit(static_cast<unsigned char>(Line[digits])))
    ++digits;
  if (digits == 0 || digits >= Line.size() || Line[digits] != ' ')
    return -1;
  Rest = Line.substr(Line.find_first_not_of(' ', digits));
  return std::atoi(Line.c_str());
}

// "name(arguments) = result" (strace pads short calls with spaces before the "=") into a
// call; false for anything else (signals, exits).
bool ParseCall(const std::string& Text, SystemCall& Call) {
  const std::size_t open = Text.find('(');
  const std::size_t equals = Text.rfind(" = ");
  if (open == std::string::npos || open == 0 || equals == std::string::npos || equals < open)
    return false;
  const std::size_t close = Text.find_last_not_of(' ', equals);
  if (close == std::string::npos || close <= open || Text[close] != ')')
    return false;
  for (std::size_t i = 0; i < open; ++i)
    if (!std::isalnum(static_cast<unsigned char>(Text[i])) && Text[i] != '_')
      return false;
  Call.Name = Text.substr(0, open);
  Call.Arguments = Text.substr(open + 1, close - open - 1);
  Call.Result = Text.substr(equals + 3);
  return true;
}

} // namespace

bool CanTrace() {
  static const bool can = [] {
    if (StracePath().empty())
      return false;
    return RunProcess(StracePath(), {"-o", "/dev/null", "/bin/true"}).ExitCode == 0;
  }();
  return can;
}

ProcessResult RunTraced(const std::string& TraceFile, const std::vector<std::string>& Options,
                        const std::string& Program, const std::vector<std::string>& Arguments) {
  std::vector<std::string> command{"-f", "-o", TraceFile};
  command.insert(command.end(), Options.begin(), Options.end());
  command.push_back(Program);
  command.insert(command.end(), Arguments.begin(), Arguments.end());
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  ProcessLimits limits;
  limits.Environment = {"ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                        (sanitizer && *sanitizer ? ":" : "") + "detect_leaks=0"};
  return RunProcess(StracePath(), command, limits);
}

std::vector<SystemCall> ReadTrace(const std::string& TraceFile) {
  std::ifstream in(TraceFile);
  std::vector<SystemCall> calls;
  std::map<std::string, int> seen;
  int mainPid = -1;
  std::string unfinished; // the main thread's call that another thread's output cut in two
  const std::string unfinishedMark = " <unfinished ...>";
  for (std::string line, rest; std::getline(in, line);) {
    const int pid = LinePid(line, rest);
    if (pid < 0)
      continue;
    if (mainPid < 0)
      mainPid = pid;
    if (pid != mainPid)
      continue;
    if (rest.size() > unfinishedMark.size() &&
        rest.compare(rest.size() - unfinishedMark.size(), unfinishedMark.size(), unfinishedMark) ==
            0) {
      unfinished = rest.substr(0, rest.size() - unfinishedMark.size());
      continue;
    }
    if (rest.compare(0, 5, "<... ") == 0) {
      const std::size_t resumed = rest.find(" resumed>");
      if (resumed == std::string::npos)
        continue;
      rest = unfinished + rest.substr(resumed + 9);
      unfinished.clear();
    }
    SystemCall call;
    if (!ParseCall(rest, call))
      continue;
    call.Occurrence = ++seen[call.Name];
    calls.push_back(call);
  }
  return calls;
}

int ReturnedDescriptor(const SystemCall& Call) {
  if (Call.Result.empty() || !std::isdigit(static_cast<unsigned char>(Call.Result[0])))
    return -1;
  return std::atoi(Call.Result.c_str());
}

int FirstDescriptor(const SystemCall& Call) {
  if (Call.Arguments.empty() || !std::isdigit(static_cast<unsigned char>(Call.Arguments[0])))
    return -1;
  return std::atoi(Call.Arguments.c_str());
}

} // namespace test
} // namespace tes

#endif
