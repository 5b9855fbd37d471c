// A library preloaded into dirpin by the fault tests (LD_PRELOAD): a write that fails part
// way. The first write of more than one byte to a regular file writes half of its bytes and
// reports that count; the next write to the same descriptor fails with EIO. Every other
// write, the ones after that included, goes through unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

WriteFunction RealWrite() {
  static const WriteFunction Real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  return Real;
}

int ShortenedFile = -1;
bool Failed = false;

bool IsRegularFile(int File) {
  struct stat Info;
  return fstat(File, &Info) == 0 && S_ISREG(Info.st_mode);
}

} // namespace

extern "C" ssize_t write(int File, const void* Buffer, size_t Count) {
  if (!Failed && ShortenedFile >= 0 && File == ShortenedFile) {
    Failed = true;
    errno = EIO;
    return -1;
  }
  if (ShortenedFile < 0 && Count > 1 && IsRegularFile(File)) {
    ShortenedFile = File;
    return RealWrite()(File, Buffer, Count / 2);
  }
  return RealWrite()(File, Buffer, Count);
}
