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
  const int fd = ::open(Name, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0)
    return false;
  Bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < Bytes.size()) {
    const ssize_t n = ::read(fd, Bytes.data() + done, Bytes.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replace_floor <new-content-file> <target>\n");
    return 2;
  }
  std::vector<char> bytes;
  if (!ReadAll(argv[1], bytes))
    return 1;
  const std::string target = argv[2];
  const std::string::size_type slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string temporary = directory + "/.replace_floor.tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return 1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return 1;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
    return 1;
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0)
    return 1;
  return 0;
}
