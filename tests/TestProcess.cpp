// Test support for POSIX and Windows.
#include "tests/TestProcess.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tes {
namespace test {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

std::wstring Widen(const std::string& Text) {
  if (Text.empty())
    return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), &wide[0], n);
  return wide;
}

// Quotes one argument for the command line as dirpin splits it: in double quotes, every
// other character as it is. No argument can hold a double quote.
std::string QuoteArgument(const std::string& Argument) {
  if (Argument.find('"') != std::string::npos)
    throw std::invalid_argument("a double quote cannot be passed to dirpin: " + Argument);
  return "\"" + Argument + "\"";
}

std::string ReadAll(HANDLE Pipe) {
  std::string data;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(Pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
    data.append(buffer, n);
  return data;
}

} // namespace

ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Arguments,
                         const ProcessLimits&) {
  std::string commandLine = QuoteArgument(Program);
  for (const std::string& argument : Arguments)
    commandLine += " " + QuoteArgument(argument);
  return RunCommandLine(commandLine);
}

ProcessResult RunCommandLine(const std::string& CommandLine) {
  const std::wstring commandLine = Widen(CommandLine);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&errRead, &errWrite, &inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(L'\0');
  if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info))
    throw std::runtime_error("CreateProcessW failed for " + CommandLine + " with error " +
                             std::to_string(GetLastError()));
  CloseHandle(outWrite);
  CloseHandle(errWrite);

  ProcessResult result;
  // The outputs are small: read standard error after standard output.
  result.Output = ReadAll(outRead);
  result.Errors = ReadAll(errRead);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  result.ExitCode = static_cast<int>(code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  CloseHandle(outRead);
  CloseHandle(errRead);
  return result;
}

FileHolder::FileHolder(const std::string& Path, bool AsWriter) {
  HANDLE handle = CreateFileW(
      Widen(Path).c_str(), AsWriter ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
      AsWriter ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE)
    FHandle = reinterpret_cast<long long>(handle);
}

FileHolder::~FileHolder() {
  if (FHandle != -1)
    CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

bool IsRunningAsRoot() { return false; }

std::string FindProgram(const std::string&) { return std::string(); }

#else

ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Arguments,
                         const ProcessLimits& Limits) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  std::vector<std::string> strings{Program};
  strings.insert(strings.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> argv;
  for (std::string& s : strings)
    argv.push_back(&s[0]);
  argv.push_back(nullptr);
  // The child's environment: the test's own, with the given variables set or replaced.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) {
    const std::string entry = *variable;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : Limits.Environment)
      replaced = replaced || given.compare(0, name.size(), name) == 0;
    if (!replaced)
      environment.push_back(entry);
  }
  environment.insert(environment.end(), Limits.Environment.begin(), Limits.Environment.end());
  std::vector<char*> envp;
  for (std::string& s : environment)
    envp.push_back(&s[0]);
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed for " + Program);
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (Limits.FileSizeLimit != 0) {
      struct rlimit limit = {static_cast<rlim_t>(Limits.FileSizeLimit),
                             static_cast<rlim_t>(Limits.FileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (Limits.GroupId >= 0 && (setgroups(0, nullptr) != 0 ||
                                setresgid(Limits.GroupId, Limits.GroupId, Limits.GroupId) != 0))
      _exit(126);
    if (Limits.UserId >= 0 && setresuid(Limits.UserId, Limits.UserId, Limits.UserId) != 0)
      _exit(126);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Output, &result.Errors};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(Limits.TimeoutSeconds);
  bool timedOut = false;
  for (int open = 2; open > 0;) {
    int wait = -1;
    if (Limits.TimeoutSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        kill(pid, SIGKILL);
        break;
      }
      wait = static_cast<int>(left.count());
    }
    if (poll(fds, 2, wait) <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds)
    if (fd.fd >= 0)
      close(fd.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.ExitCode = timedOut            ? -1
                    : WIFEXITED(status) ? WEXITSTATUS(status)
                                        : 128 + WTERMSIG(status);
  return result;
}

FileHolder::FileHolder(const std::string& Path, bool AsWriter) {
  int fd = open(Path.c_str(), AsWriter ? O_RDWR : O_RDONLY);
  if (fd >= 0 && flock(fd, AsWriter ? LOCK_EX : LOCK_SH) == 0)
    FHandle = fd;
  else if (fd >= 0)
    close(fd);
}

FileHolder::~FileHolder() {
  if (FHandle != -1)
    close(static_cast<int>(FHandle));
}

bool IsRunningAsRoot() { return geteuid() == 0; }

std::string FindProgram(const std::string& Program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + Program;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

#endif

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path path = fs::temp_directory_path() /
                  ("dirpin-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(path);
  FPath = path.generic_string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Read-only entries left by a test must not keep the directory alive.
  for (auto& entry : fs::recursive_directory_iterator(FPath, ignored))
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(FPath, ignored);
}

std::set<std::string> DirectoryEntries(const std::string& Path) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::u8path(Path)))
    names.insert(entry.path().filename().u8string());
  return names;
}

std::string ReadFileBytes(const std::string& Path) {
  std::ifstream in(fs::u8path(Path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
  std::ofstream out(fs::u8path(Path), std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + Path);
}

} // namespace test
} // namespace tes
