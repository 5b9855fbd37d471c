// Test support: running a program as a child process, holding a file open the way another
// program would, temporary directories and whole-file reads and writes.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tes {
namespace test {

struct ProcessResult {
  int ExitCode = -1;
  std::string Output; // standard output
  std::string Errors; // standard error
};

// Limits and settings for a child process (POSIX only; ignored on Windows).
struct ProcessLimits {
  long long FileSizeLimit = 0;          // RLIMIT_FSIZE in bytes, set before exec; 0 for none
  int TimeoutSeconds = 0;               // killed after this long (ExitCode -1 then); 0 for none
  int UserId = -1;                      // run as this user and group, without supplementary
  int GroupId = -1;                     // groups (needs root); -1 for the test's own
  std::vector<std::string> Environment; // "NAME=value": set or replaced in the child's
};

// Runs Program with Arguments (UTF-8) and waits for it. On Windows each argument is put in
// double quotes on the command line, as dirpin splits it; none may hold a double quote.
ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Arguments,
                         const ProcessLimits& Limits = {});

#ifdef _WIN32
// Runs the command line (UTF-8) exactly as given, the program's name first, and waits.
ProcessResult RunCommandLine(const std::string& CommandLine);
// The same for a command line in UTF-16, which can hold what UTF-8 cannot (a lone
// surrogate, as a Windows file name may).
ProcessResult RunCommandLine(const std::wstring& CommandLine);
#endif

// Keeps a file open as another program would while the object lives: AsWriter holds it
// for writing and shares it with nobody; otherwise it holds it for reading and lets
// others read but not write.
class FileHolder {
public:
  FileHolder(const std::string& Path, bool AsWriter);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  bool Holding() const { return FHandle != -1; }

private:
  long long FHandle = -1;
};

// A fresh directory below the system's temporary directory, removed with its content.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }
  // Writes Bytes to the entry Name and returns its full name.
  std::string Write(const std::string& Name, const std::string& Bytes) const;

private:
  std::string FPath;
};

// The names in a directory (without "." and "..").
std::set<std::string> DirectoryEntries(const std::string& Path);

// The full name of Program found through PATH, or "" when it is not installed (POSIX).
std::string FindProgram(const std::string& Program);

// The regular files named *.xml below Root, in the order a walk meets them; directories
// that cannot be read are passed over.
std::vector<std::string> XmlFilesBelow(const std::string& Root);

std::string ReadFileBytes(const std::string& Path);
void WriteFileBytes(const std::string& Path, const std::string& Bytes);
bool IsRunningAsRoot();

// A copy of Program that every user may run, for running it as another user, who may not
// reach the build directory (a checkout in root's home, mode 0700, is out of their reach).
// Made once per test process in a directory below /tmp of mode 0755, removed at the
// process's exit. POSIX only.
std::string CopyForAnyUser(const std::string& Program);

} // namespace test
} // namespace tes
