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

// Searched for once, at the first call; an empty path means that there is no strace, which
// CanTrace checks.
std::string StracePath() {
  static const std::string Path = FindProgram("strace");
  return Path;
}

// A trace line "PID rest": the pid, or -1 when the line has none.
int LinePid(const std::string& Line, std::string& Rest) {
  std::size_t Digits = 0;
  while (Digits < Line.size() && std::isdigit(static_cast<unsigned char>(Line[Digits])))
    ++Digits;
  if (Digits == 0 || Digits >= Line.size() || Line[Digits] != ' ')
    return -1;
  // Skips the padding behind the pid as well, so that Rest starts with the call itself.
  Rest = Line.substr(Line.find_first_not_of(' ', Digits));
  return std::atoi(Line.c_str());
}

// "name(arguments) = result" (strace pads short calls with spaces before the "=") into a
// call; false for anything else (signals, exits).
bool ParseCall(const std::string& Text, SystemCall& Call) {
  const std::size_t Open = Text.find('(');
  // The last " = " is taken because the arguments may contain one too. For "close(3)   = 0" the
  // search back over the padding finds the ")", which gives the name "close", the arguments "3"
  // and the result "0".
  const std::size_t Equals = Text.rfind(" = ");
  if (Open == std::string::npos || Open == 0 || Equals == std::string::npos || Equals < Open)
    return false;
  const std::size_t Close = Text.find_last_not_of(' ', Equals);
  if (Close == std::string::npos || Close <= Open || Text[Close] != ')')
    return false;
  // Only letters, digits and underscores make a call name; this turns away signal and exit lines
  // that happen to contain the other marks.
  for (std::size_t I = 0; I < Open; ++I)
    if (!std::isalnum(static_cast<unsigned char>(Text[I])) && Text[I] != '_')
      return false;
  Call.Name = Text.substr(0, Open);
  Call.Arguments = Text.substr(Open + 1, Close - Open - 1);
  Call.Result = Text.substr(Equals + 3);
  return true;
}

} // namespace

bool CanTrace() {
  static const bool Can = [] {
    if (StracePath().empty())
      return false;
    // A trial run, because strace can be installed and still not be permitted to trace, as in some
    // containers. The answer is kept for later calls.
    return RunProcess(StracePath(), {"-o", "/dev/null", "/bin/true"}).ExitCode == 0;
  }();
  return Can;
}

ProcessResult RunTraced(const std::string& TraceFile, const std::vector<std::string>& Options,
                        const std::string& Program, const std::vector<std::string>& Arguments) {
  // With -f strace follows threads and child processes and starts each line of the file with a
  // pid, which ReadTrace relies on. Options must stand before Program, or they would be passed to
  // it as arguments.
  std::vector<std::string> Command{"-f", "-o", TraceFile};
  Command.insert(Command.end(), Options.begin(), Options.end());
  Command.push_back(Program);
  Command.insert(Command.end(), Arguments.begin(), Arguments.end());
  return RunProcess(StracePath(), Command, TracedLimits());
}

ProcessLimits TracedLimits(ProcessLimits Limits) {
  const char* Sanitizer = std::getenv("ASAN_OPTIONS");
  // LeakSanitizer does not work under ptrace, which strace uses. The setting comes last so that it
  // overrides an earlier one, while the caller's other options are kept: "a=1" becomes
  // "a=1:detect_leaks=0".
  Limits.Environment.push_back("ASAN_OPTIONS=" + std::string(Sanitizer ? Sanitizer : "") +
                               (Sanitizer && *Sanitizer ? ":" : "") + "detect_leaks=0");
  return Limits;
}

std::vector<SystemCall> ReadTrace(const std::string& TraceFile) {
  std::ifstream In(TraceFile);
  std::vector<SystemCall> Calls;
  std::map<std::string, int> Seen;
  int MainPid = -1;
  std::string Unfinished; // the main thread's call that another thread's output cut in two
  const std::string UnfinishedMark = " <unfinished ...>";
  for (std::string Line, Rest; std::getline(In, Line);) {
    const int Pid = LinePid(Line, Rest);
    if (Pid < 0)
      continue;
    // The first pid in the trace is taken as the main thread; lines of all others are skipped.
    if (MainPid < 0)
      MainPid = Pid;
    if (Pid != MainPid)
      continue;
    if (Rest.size() > UnfinishedMark.size() &&
        Rest.compare(Rest.size() - UnfinishedMark.size(), UnfinishedMark.size(), UnfinishedMark) ==
            0) {
      // Held back without the mark until its other half arrives: "read(3, " and then "<... read
      // resumed>"ab", 2) = 2" are joined to "read(3, "ab", 2) = 2".
      Unfinished = Rest.substr(0, Rest.size() - UnfinishedMark.size());
      continue;
    }
    if (Rest.compare(0, 5, "<... ") == 0) {
      const std::size_t Resumed = Rest.find(" resumed>");
      if (Resumed == std::string::npos)
        continue;
      // 9 is the length of " resumed>".
      Rest = Unfinished + Rest.substr(Resumed + 9);
      Unfinished.clear();
    }
    SystemCall Call;
    if (!ParseCall(Rest, Call))
      continue;
    // Counts from 1 for each name, over the main thread's parsed calls only.
    Call.Occurrence = ++Seen[Call.Name];
    Calls.push_back(Call);
  }
  return Calls;
}

int ReturnedDescriptor(const SystemCall& Call) {
  // A failed call has a result such as "-1 ENOENT", which does not start with a digit and so gives
  // -1.
  if (Call.Result.empty() || !std::isdigit(static_cast<unsigned char>(Call.Result[0])))
    return -1;
  return std::atoi(Call.Result.c_str());
}

int FirstDescriptor(const SystemCall& Call) {
  // A symbolic first argument such as AT_FDCWD, or a quoted path, gives -1; for "3, "ab", 2" atoi
  // stops at the comma and gives 3.
  if (Call.Arguments.empty() || !std::isdigit(static_cast<unsigned char>(Call.Arguments[0])))
    return -1;
  return std::atoi(Call.Arguments.c_str());
}

} // namespace test
} // namespace tes

#endif
