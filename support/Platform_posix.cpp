// POSIX implementation of the platform layer. File names are bytes (UTF-8 by convention),
// sharing rules are kept with flock: readers hold a shared lock, writers an exclusive one.
#include "support/Platform.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include <execinfo.h>
#include <fcntl.h>
#include <locale.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tes {
namespace platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return arguments;
}

void PrepareProcess() {
  std::signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__)
  // Blocks of 1 MiB and more get mappings of their own, always: freeing the large input
  // buffer would otherwise raise the threshold, and the serialized document would then
  // grow on the heap and be copied when it outgrows it, instead of being remapped.
  (void)mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void AdviseHugePages(void* Block, std::size_t Size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t Huge = HugePageSize;
  const std::uintptr_t Start = (reinterpret_cast<std::uintptr_t>(Block) + Huge - 1) & ~(Huge - 1);
  const std::uintptr_t End = (reinterpret_cast<std::uintptr_t>(Block) + Size) & ~(Huge - 1);
  if (Start < End)
    (void)::madvise(reinterpret_cast<void*>(Start), End - Start, MADV_HUGEPAGE);
#else
  (void)Block;
  (void)Size;
#endif
}

void* AllocateHugePageBlock(std::size_t Size) {
  if (Size < HugePageSize)
    return std::malloc(Size);
  void* Block = nullptr;
  if (::posix_memalign(&Block, HugePageSize, Size) != 0)
    return nullptr;
  AdviseHugePages(Block, Size);
  return Block;
}

bool PopulateMemory(void* Block, std::size_t Size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // The range must start on a page boundary; the bytes before Block in its first page
  // are mapped along with it, which changes nothing either.
  const std::uintptr_t PageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t Start = reinterpret_cast<std::uintptr_t>(Block) & ~(PageSize - 1);
  const std::uintptr_t End = reinterpret_cast<std::uintptr_t>(Block) + Size;
  return ::madvise(reinterpret_cast<void*>(Start), End - Start, MADV_POPULATE_WRITE) == 0 ||
         errno != EINVAL;
#else
  (void)Block;
  (void)Size;
  return false;
#endif
}

void WriteOutputLine(const std::string& Text) {
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::uintptr_t> CaptureCallerAddresses(int MaxFrames) {
  // Skip this function and its caller: the first address is the caller's caller.
  constexpr int Skipped = 2;
  std::vector<void*> frames(static_cast<size_t>(MaxFrames + Skipped));
  int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<std::uintptr_t> addresses;
  for (int i = Skipped; i < count; ++i)
    addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[static_cast<size_t>(i)]));
  return addresses;
}

std::uint32_t SystemCodePage() { return Utf8CodePage; }

std::string Utf16ToSystemCodePage(const std::u16string& Text) {
  // The system code page is UTF-8: encode the code units as UTF-8.
  std::string result;
  for (size_t i = 0; i < Text.size(); ++i) {
    std::uint32_t c = Text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 &&
        Text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = '?';
    }
    if (c < 0x80) {
      result += static_cast<char>(c);
    } else if (c < 0x800) {
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      result += static_cast<char>(0xE0 | (c >> 12));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | (c >> 18));
      result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return result;
}

std::string SystemCodePageToUtf8(const std::string& Text) { return Text; }

namespace {

// Case-folds multi-byte text in the current locale, for strcoll.
std::string FoldCase(const std::string& Text) {
  std::mbstate_t state{};
  std::string folded;
  const char* p = Text.data();
  const char* end = p + Text.size();
  while (p < end) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      // Not a character of the locale: compare the byte as it is.
      folded += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
      state = std::mbstate_t{};
      ++p;
      continue;
    }
    char buffer[MB_LEN_MAX];
    std::mbstate_t out{};
    size_t m =
        std::wcrtomb(buffer, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))), &out);
    if (m == static_cast<size_t>(-1))
      folded.append(p, n);
    else
      folded.append(buffer, m);
    p += n;
  }
  return folded;
}

// The user's default locale, made once from the environment. It is a locale object of its
// own, used only while comparing, so that the process's global locale (and with it every
// other unit's character classification) stays as it is. When the environment names a
// locale that is not installed, the comparison uses the "C" locale, as setlocale would.
locale_t UserLocale() {
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0))
      made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return made;
  }();
  return locale;
}

// Makes a locale the calling thread's while it lives.
class ThreadLocaleScope {
public:
  explicit ThreadLocaleScope(locale_t Locale)
      : FPrevious(Locale != static_cast<locale_t>(0) ? ::uselocale(Locale)
                                                     : static_cast<locale_t>(0)) {}
  ~ThreadLocaleScope() {
    if (FPrevious != static_cast<locale_t>(0))
      ::uselocale(FPrevious);
  }
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

private:
  locale_t FPrevious;
};

} // namespace

int CompareTextIgnoreCase(const std::string& A, const std::string& B) {
  ThreadLocaleScope scope(UserLocale());
  std::string a = FoldCase(A), b = FoldCase(B);
  int result = std::strcoll(a.c_str(), b.c_str());
  if (result == 0 && a != b) // bytes after an embedded zero, or collation ties
    result = a.compare(b);
  return result;
}

bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory) {
  struct stat info;
  if (SystemName.empty() || ::stat(SystemName.c_str(), &info) != 0)
    return false;
  IsDirectory = S_ISDIR(info.st_mode);
  return true;
}

std::int64_t QueryFileSize(const std::string& SystemName) {
  struct stat info;
  if (SystemName.empty() || ::stat(SystemName.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    return -1;
  return static_cast<std::int64_t>(info.st_size);
}

namespace {

FileHandle OpenLocked(const std::string& SystemName, int Flags, int Lock) {
  if (SystemName.empty())
    return InvalidFile;
  // Non-blocking, so that opening a FIFO cannot hang; only regular files are accepted
  // (no directories, FIFOs or devices), then the descriptor blocks again.
  int fd = ::open(SystemName.c_str(), Flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0)
    return InvalidFile;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, Lock | LOCK_NB) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return InvalidFile;
  }
  return fd;
}

} // namespace

FileHandle OpenFileForReading(const std::string& SystemName) {
  return OpenLocked(SystemName, O_RDONLY, LOCK_SH);
}

FileHandle OpenFileForWriting(const std::string& SystemName) {
  if (SystemName.empty())
    return InvalidFile;
  struct stat before;
  const bool existed = ::stat(SystemName.c_str(), &before) == 0;
  FileHandle file = OpenLocked(SystemName, O_RDWR | O_CREAT, LOCK_EX);
  if (file == InvalidFile)
    return InvalidFile;
  // A file without any write bit stays read-only, also for a privileged user. The mode is
  // taken from the opened file itself, so a change between the two looks cannot slip by;
  // a file that this call created is ours to write whatever the umask made of its mode.
  struct stat info;
  if (::fstat(static_cast<int>(file), &info) != 0 ||
      (existed && S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
    ::close(static_cast<int>(file));
    return InvalidFile;
  }
  return file;
}

std::int64_t FileSize(FileHandle File) {
  struct stat info;
  if (::fstat(static_cast<int>(File), &info) != 0)
    return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool SeekFile(FileHandle File, std::int64_t Offset) {
  return ::lseek(static_cast<int>(File), static_cast<off_t>(Offset), SEEK_SET) ==
         static_cast<off_t>(Offset);
}

std::int64_t ReadFile(FileHandle File, void* Buffer, std::int64_t Count) {
  std::int64_t done = 0;
  char* out = static_cast<char*>(Buffer);
  while (done < Count) {
    ssize_t n = ::read(static_cast<int>(File), out + done, static_cast<size_t>(Count - done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

std::int64_t WriteFile(FileHandle File, const void* Buffer, std::int64_t Count) {
  std::int64_t done = 0;
  const char* in = static_cast<const char*>(Buffer);
  while (done < Count) {
    ssize_t n = ::write(static_cast<int>(File), in + done, static_cast<size_t>(Count - done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return done > 0 ? done : -1;
    done += n;
  }
  return done;
}

bool ReserveFileSize(FileHandle File, std::int64_t Length) {
  const std::int64_t size = FileSize(File);
  if (size < 0)
    return false;
  // A file-size limit would cut the write short after part of the old content had been
  // overwritten, also when the new text is shorter than the file: refuse before writing.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(Length) > static_cast<std::uint64_t>(limit.rlim_cur))
    return false;
  if (Length <= size)
    return true;
  // Only the new space is touched: the old content stays as it is.
  int error;
  do
    error = ::posix_fallocate(static_cast<int>(File), static_cast<off_t>(size),
                              static_cast<off_t>(Length - size));
  while (error == EINTR);
  if (error == 0)
    return true;
  // A failed reservation may have allocated part of the space and moved the end of the
  // file; give the file back its old length.
  if (FileSize(File) != size) {
    const int restored = ::ftruncate(static_cast<int>(File), static_cast<off_t>(size));
    (void)restored; // the reservation has failed either way
  }
  return false;
}

bool TruncateFile(FileHandle File, std::int64_t Length) {
  return ::ftruncate(static_cast<int>(File), static_cast<off_t>(Length)) == 0;
}

bool FlushFileToDisk(FileHandle File) { return ::fsync(static_cast<int>(File)) == 0; }

bool CloseFile(FileHandle File) { return ::close(static_cast<int>(File)) == 0; }

} // namespace platform
} // namespace tes
