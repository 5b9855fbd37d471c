// A library preloaded into dirpin by the fault tests (LD_PRELOAD): a write that fails part
// way. The first write (or gathered write) of more than one byte to a regular file writes
// half of its bytes and reports that count; the next write to the same descriptor fails
// with EIO. Every other write, the ones after that included, goes through unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

WriteFunction RealWrite() {
  static const WriteFunction Real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  return Real;
}

using WritevFunction = ssize_t (*)(int, const struct iovec*, int);

WritevFunction RealWritev() {
  static const WritevFunction Real = reinterpret_cast<WritevFunction>(dlsym(RTLD_NEXT, "writev"));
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

extern "C" ssize_t writev(int File, const struct iovec* Buffers, int Count) {
  size_t Total = 0;
  for (int I = 0; I < Count; ++I)
    Total += Buffers[I].iov_len;
  if (!Failed && ShortenedFile >= 0 && File == ShortenedFile) {
    Failed = true;
    errno = EIO;
    return -1;
  }
  if (ShortenedFile < 0 && Total > 1 && IsRegularFile(File)) {
    ShortenedFile = File;
    // The buffers that hold the first half of the bytes, the last one cut.
    std::vector<struct iovec> Half;
    for (size_t Left = Total / 2, I = 0; Left > 0; ++I) {
      struct iovec Piece = Buffers[I];
      if (Piece.iov_len > Left)
        Piece.iov_len = Left;
      Left -= Piece.iov_len;
      Half.push_back(Piece);
    }
    return RealWritev()(File, Half.data(), static_cast<int>(Half.size()));
  }
  return RealWritev()(File, Buffers, Count);
}
