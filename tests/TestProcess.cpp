// Test support for POSIX and Windows.
#include "tests/TestProcess.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs child programs with their output captured, holds files open, and makes temporary
// directories and files, with separate Windows and POSIX halves for processes and locks. A run
// creates two pipes, hands their write ends to the child, closes its own copies and reads both
// until they end, and only then collects the exit code. The file system helpers at the end are
// shared by both platforms and take paths as UTF-8 where they go through u8path.
extern char** environ;
#endif

namespace tes {
namespace test {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// MultiByteToWideChar runs twice, first to count the UTF-16 units and then to fill them. Empty
// text returns early because the function fails on a length of zero.
std::wstring Widen(const std::string& Text) {
  if (Text.empty())
    return std::wstring();
  int N = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Wide(static_cast<size_t>(N), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), &Wide[0], N);
  return Wide;
}

// Quotes one argument for the command line as dirpin splits it: in double quotes, every
// other character as it is. No argument can hold a double quote.
std::string QuoteArgument(const std::string& Argument) {
  if (Argument.find('"') != std::string::npos)
    throw std::invalid_argument("a double quote cannot be passed to dirpin: " + Argument);
  return "\"" + Argument + "\"";
}

// Reads until ReadFile fails, which happens once the last write handle of the pipe is closed. The
// caller must therefore close its own write handle first, or this never returns.
std::string ReadAll(HANDLE Pipe) {
  std::string Data;
  char Buffer[4096];
  DWORD N = 0;
  while (::ReadFile(Pipe, Buffer, sizeof Buffer, &N, nullptr) && N > 0)
    Data.append(Buffer, N);
  return Data;
}

} // namespace

ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Arguments,
                         const ProcessLimits&) {
  std::string CommandLine = QuoteArgument(Program);
  for (const std::string& Argument : Arguments)
    CommandLine += " " + QuoteArgument(Argument);
  return RunCommandLine(CommandLine);
}

ProcessResult RunCommandLine(const std::string& CommandLine) {
  return RunCommandLine(Widen(CommandLine));
}

ProcessResult RunCommandLine(const std::wstring& WideCommandLine) {
  SECURITY_ATTRIBUTES Inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE OutRead, OutWrite, ErrRead, ErrWrite;
  if (!CreatePipe(&OutRead, &OutWrite, &Inherit, 0) ||
      !CreatePipe(&ErrRead, &ErrWrite, &Inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  // The read ends stay with the test. Only the write ends are left inheritable, since those are
  // what the child writes to.
  SetHandleInformation(OutRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(ErrRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  Startup.dwFlags = STARTF_USESTDHANDLES;
  Startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  Startup.hStdOutput = OutWrite;
  Startup.hStdError = ErrWrite;
  PROCESS_INFORMATION Info{};
  // CreateProcessW may modify the command line in place, so it gets a writable copy with its own
  // terminator.
  std::vector<wchar_t> MutableLine(WideCommandLine.begin(), WideCommandLine.end());
  MutableLine.push_back(L'\0');
  // Under wine, starting many processes at once now and then fails with an internal error
  // of the emulator (ERROR_INTERNAL_ERROR, 1359) that a second start does not meet: that
  // one error is retried a few times; any other fails the test at once.
  for (int Attempt = 1;; ++Attempt) {
    if (CreateProcessW(nullptr, MutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &Startup, &Info))
      break;
    const DWORD Error = GetLastError();
    // Five starts at most, with pauses of 50, 100, 150 and 200 ms between them, half a second in
    // all.
    if (Error != ERROR_INTERNAL_ERROR || Attempt == 5)
      throw std::runtime_error("CreateProcessW failed with error " + std::to_string(Error));
    Sleep(static_cast<DWORD>(50 * Attempt));
  }
  CloseHandle(OutWrite);
  CloseHandle(ErrWrite);

  ProcessResult Result;
  // The outputs are small: read standard error after standard output.
  Result.Output = ReadAll(OutRead);
  Result.Errors = ReadAll(ErrRead);
  // The exit code is final only after the process has ended; asked earlier, GetExitCodeProcess
  // reports STILL_ACTIVE.
  WaitForSingleObject(Info.hProcess, INFINITE);
  DWORD Code = 0;
  GetExitCodeProcess(Info.hProcess, &Code);
  Result.ExitCode = static_cast<int>(Code);
  CloseHandle(Info.hProcess);
  CloseHandle(Info.hThread);
  CloseHandle(OutRead);
  CloseHandle(ErrRead);
  return Result;
}

FileHolder::FileHolder(const std::string& Path, bool AsWriter) {
  // Share mode 0 makes other opens fail, while FILE_SHARE_READ admits readers only. OPEN_EXISTING
  // never creates the file: when it is missing, FHandle stays -1 and Holding() is false.
  HANDLE Handle = CreateFileW(
      Widen(Path).c_str(), AsWriter ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
      AsWriter ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle != INVALID_HANDLE_VALUE)
    FHandle = reinterpret_cast<long long>(Handle);
}

FileHolder::~FileHolder() {
  if (FHandle != -1)
    CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

bool IsRunningAsRoot() { return false; }

std::string FindProgram(const std::string&) { return std::string(); }

#else

// Argument and environment arrays are built before the fork, because allocating memory in the
// child of a threaded process could deadlock.
ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Arguments,
                         const ProcessLimits& Limits) {
  int Out[2], Err[2];
  // O_CLOEXEC keeps these descriptors out of programs that other threads start meanwhile, which
  // would hold the pipes open. The copies that dup2 makes on 1 and 2 do not carry the flag, so
  // they survive the exec.
  if (pipe2(Out, O_CLOEXEC) != 0 || pipe2(Err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  std::vector<std::string> Strings{Program};
  Strings.insert(Strings.end(), Arguments.begin(), Arguments.end());
  // These pointers refer into Strings, which must not change or go away before execve.
  std::vector<char*> Argv;
  for (std::string& S : Strings)
    Argv.push_back(&S[0]);
  Argv.push_back(nullptr);
  // The child's environment: the test's own, with the given variables set or replaced.
  std::vector<std::string> Environment;
  for (char** Variable = environ; *Variable; ++Variable) {
    const std::string Entry = *Variable;
    // The name keeps its "=", so a given "HOME=/tmp" replaces "HOME=/root" but leaves "HOMEDIR=/x"
    // alone.
    const std::string Name = Entry.substr(0, Entry.find('=') + 1);
    bool Replaced = false;
    for (const std::string& Given : Limits.Environment)
      Replaced = Replaced || Given.compare(0, Name.size(), Name) == 0;
    if (!Replaced)
      Environment.push_back(Entry);
  }
  Environment.insert(Environment.end(), Limits.Environment.begin(), Limits.Environment.end());
  std::vector<char*> Envp;
  for (std::string& S : Environment)
    Envp.push_back(&S[0]);
  Envp.push_back(nullptr);

  pid_t Pid = fork();
  if (Pid < 0)
    throw std::runtime_error("fork failed for " + Program);
  if (Pid == 0) {
    // Only async-signal-safe calls until exec.
    if (Limits.FileSizeLimit != 0) {
      struct rlimit Limit = {static_cast<rlim_t>(Limits.FileSizeLimit),
                             static_cast<rlim_t>(Limits.FileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &Limit);
    }
    // The groups change before the user: once setresuid has given up root, setgroups and setresgid
    // would be refused. A failure exits with 126 instead of running the program with the wrong
    // rights.
    if (Limits.GroupId >= 0 && (setgroups(0, nullptr) != 0 ||
                                setresgid(Limits.GroupId, Limits.GroupId, Limits.GroupId) != 0))
      _exit(126);
    if (Limits.UserId >= 0 && setresuid(Limits.UserId, Limits.UserId, Limits.UserId) != 0)
      _exit(126);
    dup2(Out[1], 1);
    dup2(Err[1], 2);
    // execve does not search PATH, so Program must be a path, such as FindProgram returns.
    execve(Argv[0], Argv.data(), Envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and static destructors
    // inherited from the test, among them the one that deletes the shared copies the parent still
    // uses.
    _exit(127);
  }
  close(Out[1]);
  close(Err[1]);

  ProcessResult Result;
  // Both pipes are polled together, so a child that fills one of them is not left blocked while
  // the test waits on the other.
  pollfd Fds[2] = {{Out[0], POLLIN, 0}, {Err[0], POLLIN, 0}};
  std::string* Sinks[2] = {&Result.Output, &Result.Errors};
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(Limits.TimeoutSeconds);
  bool TimedOut = false;
  for (int Open = 2; Open > 0;) {
    int Wait = -1;
    if (Limits.TimeoutSeconds > 0) {
      // The time left is worked out anew each round, so a child that keeps writing cannot push the
      // deadline back.
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
          Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0) {
        TimedOut = true;
        kill(Pid, SIGKILL);
        break;
      }
      Wait = static_cast<int>(Left.count());
    }
    // Zero means the wait ran out, which the next round turns into a timeout; a negative result,
    // such as an interrupting signal, just tries again.
    if (poll(Fds, 2, Wait) <= 0)
      continue;
    for (int I = 0; I < 2; ++I) {
      if (Fds[I].fd < 0 || Fds[I].revents == 0)
        continue;
      char Buffer[4096];
      ssize_t N = read(Fds[I].fd, Buffer, sizeof Buffer);
      if (N > 0) {
        Sinks[I]->append(Buffer, static_cast<size_t>(N));
      } else {
        // End of file or a read error retires this pipe: poll ignores an entry whose descriptor is
        // -1, and the loop ends when both are retired.
        close(Fds[I].fd);
        Fds[I].fd = -1;
        --Open;
      }
    }
  }
  for (pollfd& Fd : Fds)
    if (Fd.fd >= 0)
      close(Fd.fd);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137. A
  // timeout gives -1 instead, which keeps the two apart.
  Result.ExitCode = TimedOut            ? -1
                    : WIFEXITED(Status) ? WEXITSTATUS(Status)
                                        : 128 + WTERMSIG(Status);
  return Result;
}

FileHolder::FileHolder(const std::string& Path, bool AsWriter) {
  // Not inherited by the programs the test starts, which would hold the lock with it.
  int Fd = open(Path.c_str(), (AsWriter ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  // flock waits until the lock is free. It is advisory, so only programs that also use flock
  // notice it, and it lasts as long as the descriptor stays open.
  if (Fd >= 0 && flock(Fd, AsWriter ? LOCK_EX : LOCK_SH) == 0)
    FHandle = Fd;
  else if (Fd >= 0)
    close(Fd);
}

FileHolder::~FileHolder() {
  if (FHandle != -1)
    close(static_cast<int>(FHandle));
}

bool IsRunningAsRoot() { return geteuid() == 0; }

std::string FindProgram(const std::string& Program) {
  const char* Path = std::getenv("PATH");
  std::stringstream Directories(Path ? Path : "/usr/bin:/bin");
  for (std::string Directory; std::getline(Directories, Directory, ':');) {
    // An empty entry in PATH stands for the current directory. The first match wins.
    const std::string Candidate = (Directory.empty() ? "." : Directory) + "/" + Program;
    if (access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
  }
  return std::string();
}

namespace {

// The directory of the copies that CopyForAnyUser made, removed with them at exit.
class SharedCopies {
public:
  ~SharedCopies() {
    std::error_code Ignored;
    if (!FDirectory.empty())
      fs::remove_all(FDirectory, Ignored);
  }

  std::string CopyOf(const std::string& Program) {
    // Held through the whole copy, so two threads asking for the same program share one copy and
    // no number is given out twice.
    const std::lock_guard<std::mutex> Lock(FMutex);
    auto Found = FCopies.find(Program);
    if (Found != FCopies.end())
      return Found->second;
    if (FDirectory.empty()) {
      char Template[] = "/tmp/dirpin-program-XXXXXX";
      // mkdtemp makes the directory with mode 0700; other users can enter it only after the chmod.
      if (mkdtemp(Template) == nullptr || chmod(Template, 0755) != 0)
        throw std::runtime_error("cannot make a directory below /tmp for a shared program");
      FDirectory = Template;
    }
    // The number keeps programs of the same file name apart: /a/dirpin and /b/dirpin become
    // 0-dirpin and 1-dirpin.
    const std::string Copy = FDirectory + "/" + std::to_string(FCopies.size()) + "-" +
                             fs::path(Program).filename().string();
    fs::copy_file(Program, Copy);
    if (chmod(Copy.c_str(), 0755) != 0)
      throw std::runtime_error("cannot make " + Copy + " runnable by every user");
    return FCopies[Program] = Copy;
  }

private:
  std::mutex FMutex;
  std::string FDirectory;
  std::map<std::string, std::string> FCopies;
};

} // namespace

std::string CopyForAnyUser(const std::string& Program) {
  static SharedCopies Copies;
  return Copies.CopyOf(Program);
}

#endif

TempDir::TempDir() {
  static std::atomic<int> Counter{0};
  auto Stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter separates directories made by one process within the same clock tick.
  fs::path Path = fs::temp_directory_path() /
                  ("dirpin-test-" + std::to_string(Stamp) + "-" + std::to_string(Counter++));
  fs::create_directories(Path);
  FPath = Path.generic_string();
}

TempDir::~TempDir() {
  // Errors go into Ignored because an exception leaving a destructor would end the test program.
  std::error_code Ignored;
  // Read-only entries left by a test must not keep the directory alive.
  for (auto& Entry : fs::recursive_directory_iterator(FPath, Ignored))
    fs::permissions(Entry.path(), fs::perms::owner_all, fs::perm_options::add, Ignored);
  fs::remove_all(FPath, Ignored);
}

std::string TempDir::Write(const std::string& Name, const std::string& Bytes) const {
  const std::string Path = File(Name);
  WriteFileBytes(Path, Bytes);
  return Path;
}

std::set<std::string> DirectoryEntries(const std::string& Path) {
  std::set<std::string> Names;
  for (const fs::directory_entry& Entry : fs::directory_iterator(fs::u8path(Path)))
    Names.insert(Entry.path().filename().u8string());
  return Names;
}

std::vector<std::string> XmlFilesBelow(const std::string& Root) {
  std::vector<std::string> Files;
  std::error_code Error;
  const auto Options = fs::directory_options::skip_permission_denied;
  // The error_code overloads end the walk on an error where the plain ones would throw; an
  // unreadable Root gives an empty list.
  for (fs::recursive_directory_iterator It(fs::u8path(Root), Options, Error), End; It != End;
       It.increment(Error)) {
    if (Error)
      break;
    // The comparison is case-sensitive, so "a.XML" is left out, and so is a file named just
    // ".xml", which has no extension.
    if (It->path().extension() == ".xml" && It->is_regular_file(Error))
      Files.push_back(It->path().u8string());
  }
  return Files;
}

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string,
// without an exception.
std::string ReadFileBytes(const std::string& Path) {
  std::ifstream In(fs::u8path(Path), std::ios::binary);
  std::ostringstream Content;
  Content << In.rdbuf();
  return Content.str();
}

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(fs::u8path(Path), std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // Also catches a failed open, since writing to a stream that did not open leaves it in the
  // failed state.
  if (!Out)
    throw std::runtime_error("cannot write " + Path);
}

} // namespace test
} // namespace tes
