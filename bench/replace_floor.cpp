// The floor of a crash-safe edit, for the whole tool's benchmark: given the new content in
// a file, it writes the same bytes to a new file next to the target, flushes it to the
// disk, renames it over the target and flushes the directory. Nothing else: no parsing, no
// identity checks, no attributes.
//
// Usage: replace_floor <new-content-file> <target>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool ReadAll(const char* Name, std::vector<char>& Bytes) {
  const int Fd = ::open(Name, O_RDONLY | O_CLOEXEC);
  struct stat Info;
  if (Fd < 0 || ::fstat(Fd, &Info) != 0)
    return false;
  Bytes.resize(static_cast<std::size_t>(Info.st_size));
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::read(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N <= 0)
      return false;
    Done += static_cast<std::size_t>(N);
  }
  return ::close(Fd) == 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replace_floor <new-content-file> <target>\n");
    return 2;
  }
  std::vector<char> Bytes;
  if (!ReadAll(argv[1], Bytes))
    return 1;
  const std::string Target = argv[2];
  const std::string::size_type Slash = Target.rfind('/');
  const std::string Directory = Slash == std::string::npos ? "." : Target.substr(0, Slash);
  const std::string Temporary = Directory + "/.replace_floor.tmp";
  const int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0)
    return 1;
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N <= 0)
      return 1;
    Done += static_cast<std::size_t>(N);
  }
  if (::fsync(Fd) != 0 || ::close(Fd) != 0 || ::rename(Temporary.c_str(), Target.c_str()) != 0)
    return 1;
  const int Dir = ::open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0 || ::fsync(Dir) != 0 || ::close(Dir) != 0)
    return 1;
  return 0;
}
