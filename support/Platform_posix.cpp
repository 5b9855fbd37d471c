// POSIX implementation of the platform layer. File names are bytes (UTF-8 by convention),
// sharing rules are kept with flock: readers hold a shared lock, writers an exclusive one.
#include "support/Platform.h"

#include <algorithm>
#include <atomic>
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
#include <sched.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

namespace tes {
namespace platform {

std::vector<std::string> CommandLineArguments(int Argc, char** Argv) {
  std::vector<std::string> Arguments;
  for (int I = 1; I < Argc; ++I)
    Arguments.emplace_back(Argv[I]);
  return Arguments;
}

void PrepareProcess() {
  std::signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__)
  // Blocks of 1 MiB and more get mappings of their own, always: freeing the large input
  // buffer would otherwise raise the threshold, and the serialized document would then
  // grow on the heap and be copied when it outgrows it, instead of being remapped.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(tuning::MallocMmapThreshold));
#endif
}

unsigned UsableProcessors() {
#if defined(__linux__)
  cpu_set_t Set;
  CPU_ZERO(&Set);
  // A machine with more processors than a cpu_set_t holds fails here (EINVAL): unknown.
  if (::sched_getaffinity(0, sizeof Set, &Set) == 0)
    return static_cast<unsigned>(CPU_COUNT(&Set));
#endif
  return 0;
}

bool AddressSpaceLimited() {
  struct rlimit Limit;
  return ::getrlimit(RLIMIT_AS, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY;
}

void AdviseHugePages(void* Block, std::size_t Size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(DIRPIN_NO_HUGE_PAGES)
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
#if defined(DIRPIN_NO_HUGE_PAGES)
  return std::malloc(Size);
#else
  if (Size < HugePageSize)
    return std::malloc(Size);
  void* Block = nullptr;
  if (::posix_memalign(&Block, HugePageSize, Size) != 0)
    return nullptr;
  AdviseHugePages(Block, Size);
  return Block;
#endif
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
  std::vector<void*> Frames(static_cast<size_t>(MaxFrames + Skipped));
  int Count = backtrace(Frames.data(), static_cast<int>(Frames.size()));
  std::vector<std::uintptr_t> Addresses;
  for (int I = Skipped; I < Count; ++I)
    Addresses.push_back(reinterpret_cast<std::uintptr_t>(Frames[static_cast<size_t>(I)]));
  return Addresses;
}

std::uint32_t SystemCodePage() { return Utf8CodePage; }

std::string Utf16ToSystemCodePage(const std::u16string& Text) {
  // The system code page is UTF-8: encode the code units as UTF-8.
  std::string Result;
  for (size_t I = 0; I < Text.size(); ++I) {
    std::uint32_t C = Text[I];
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 &&
        Text[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[I + 1] - 0xDC00u);
      ++I;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      C = '?';
    }
    if (C < 0x80) {
      Result += static_cast<char>(C);
    } else if (C < 0x800) {
      Result += static_cast<char>(0xC0 | (C >> 6));
      Result += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Result += static_cast<char>(0xE0 | (C >> 12));
      Result += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Result += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      Result += static_cast<char>(0xF0 | (C >> 18));
      Result += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      Result += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Result += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  return Result;
}

std::string SystemCodePageToUtf8(const std::string& Text) { return Text; }

namespace {

// Case-folds multi-byte text in the current locale, for strcoll.
std::string FoldCase(const std::string& Text) {
  std::mbstate_t State{};
  std::string Folded;
  const char* P = Text.data();
  const char* End = P + Text.size();
  while (P < End) {
    wchar_t Wc;
    size_t N = std::mbrtowc(&Wc, P, static_cast<size_t>(End - P), &State);
    if (N == static_cast<size_t>(-1) || N == static_cast<size_t>(-2) || N == 0) {
      // Not a character of the locale: compare the byte as it is.
      Folded += static_cast<char>(std::toupper(static_cast<unsigned char>(*P)));
      State = std::mbstate_t{};
      ++P;
      continue;
    }
    char Buffer[MB_LEN_MAX];
    std::mbstate_t Out{};
    size_t M =
        std::wcrtomb(Buffer, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(Wc))), &Out);
    if (M == static_cast<size_t>(-1))
      Folded.append(P, N);
    else
      Folded.append(Buffer, M);
    P += N;
  }
  return Folded;
}

// The user's default locale, made once from the environment. It is a locale object of its
// own, used only while comparing, so that the process's global locale (and with it every
// other unit's character classification) stays as it is. When the environment names a
// locale that is not installed, the comparison uses the "C" locale, as setlocale would.
locale_t UserLocale() {
  static const locale_t Locale = [] {
    locale_t Made = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (Made == static_cast<locale_t>(0))
      Made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return Made;
  }();
  return Locale;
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
  ThreadLocaleScope Scope(UserLocale());
  std::string FoldedA = FoldCase(A), FoldedB = FoldCase(B);
  int Result = std::strcoll(FoldedA.c_str(), FoldedB.c_str());
  if (Result == 0 && FoldedA != FoldedB) // bytes after an embedded zero, or collation ties
    Result = FoldedA.compare(FoldedB);
  return Result;
}

bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory) {
  std::string Failure;
  return QueryFileAttributes(SystemName, IsDirectory, Failure);
}

bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory, std::string& Failure) {
  Failure.clear();
  struct stat Info;
  if (SystemName.empty())
    return false;
  if (::stat(SystemName.c_str(), &Info) != 0) {
    // Only these say that no file has the name; anything else (an I/O error, no access,
    // memory short) says nothing about it.
    if (errno != ENOENT && errno != ENOTDIR)
      Failure = std::strerror(errno);
    return false;
  }
  IsDirectory = S_ISDIR(Info.st_mode);
  return true;
}

std::int64_t QueryFileSize(const std::string& SystemName) {
  struct stat Info;
  if (SystemName.empty() || ::stat(SystemName.c_str(), &Info) != 0 || S_ISDIR(Info.st_mode))
    return -1;
  return static_cast<std::int64_t>(Info.st_size);
}

namespace {

int Descriptor(FileHandle File) { return static_cast<int>(File); }
int Descriptor(const DirectoryHandle& Directory) { return static_cast<int>(Directory.Handle); }

FileHandle OpenLocked(const std::string& SystemName, int Flags, int Lock) {
  if (SystemName.empty())
    return InvalidFile;
  // Non-blocking, so that opening a FIFO cannot hang; only regular files are accepted
  // (no directories, FIFOs or devices), then the descriptor blocks again.
  int Fd = ::open(SystemName.c_str(), Flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (Fd < 0)
    return InvalidFile;
  struct stat Info;
  if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode) || ::flock(Fd, Lock | LOCK_NB) != 0 ||
      ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(Fd);
    return InvalidFile;
  }
  return Fd;
}

} // namespace

FileHandle OpenFileForReading(const std::string& SystemName) {
  return OpenLocked(SystemName, O_RDONLY, LOCK_SH);
}

FileHandle OpenFileForWriting(const std::string& SystemName) {
  if (SystemName.empty())
    return InvalidFile;
  struct stat Before;
  const bool Existed = ::stat(SystemName.c_str(), &Before) == 0;
  FileHandle File = OpenLocked(SystemName, O_RDWR | O_CREAT, LOCK_EX);
  if (File == InvalidFile)
    return InvalidFile;
  // A file without any write bit stays read-only, also for a privileged user. The mode is
  // taken from the opened file itself, so a change between the two looks cannot slip by;
  // a file that this call created is ours to write whatever the umask made of its mode.
  struct stat Info;
  if (::fstat(static_cast<int>(File), &Info) != 0 ||
      (Existed && S_ISREG(Info.st_mode) && (Info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
    ::close(static_cast<int>(File));
    return InvalidFile;
  }
  return File;
}

std::int64_t FileSize(FileHandle File) {
  struct stat Info;
  if (::fstat(static_cast<int>(File), &Info) != 0)
    return -1;
  return static_cast<std::int64_t>(Info.st_size);
}

bool SeekFile(FileHandle File, std::int64_t Offset) {
  return ::lseek(static_cast<int>(File), static_cast<off_t>(Offset), SEEK_SET) ==
         static_cast<off_t>(Offset);
}

std::int64_t ReadFile(FileHandle File, void* Buffer, std::int64_t Count) {
  std::int64_t Done = 0;
  char* Out = static_cast<char*>(Buffer);
  while (Done < Count) {
    ssize_t N = ::read(static_cast<int>(File), Out + Done, static_cast<size_t>(Count - Done));
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      return -1;
    if (N == 0)
      break;
    Done += N;
  }
  return Done;
}

std::int64_t WriteFile(FileHandle File, const void* Buffer, std::int64_t Count) {
  std::int64_t Done = 0;
  const char* In = static_cast<const char*>(Buffer);
  while (Done < Count) {
    ssize_t N = ::write(static_cast<int>(File), In + Done, static_cast<size_t>(Count - Done));
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return Done > 0 ? Done : -1;
    Done += N;
  }
  return Done;
}

bool WritePieces(FileHandle File, const std::vector<std::string_view>& Pieces) {
  // Pieces that lie side by side in memory (one thread wrote them one after the other) make
  // one buffer; the buffers go out in gathered writes of at most IOV_MAX of them, and a
  // write cut short goes on where it stopped.
  std::vector<iovec> Buffers;
  for (std::string_view Piece : Pieces) {
    if (Piece.empty())
      continue;
    if (!Buffers.empty() &&
        static_cast<const char*>(Buffers.back().iov_base) + Buffers.back().iov_len == Piece.data())
      Buffers.back().iov_len += Piece.size();
    else
      Buffers.push_back({const_cast<char*>(Piece.data()), Piece.size()});
  }
  std::size_t First = 0;
  while (First < Buffers.size()) {
    const int Count = static_cast<int>(std::min<std::size_t>(Buffers.size() - First, IOV_MAX));
    const ssize_t N = ::writev(Descriptor(File), Buffers.data() + First, Count);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return false;
    std::size_t Left = static_cast<std::size_t>(N);
    while (First < Buffers.size() && Left >= Buffers[First].iov_len)
      Left -= Buffers[First++].iov_len;
    if (Left > 0) {
      Buffers[First].iov_base = static_cast<char*>(Buffers[First].iov_base) + Left;
      Buffers[First].iov_len -= Left;
    }
  }
  return true;
}

namespace {

// True when even an overwrite needs new space on the file's file system (copy-on-write),
// so that a reservation of the file's blocks does not make its writes safe.
bool IsCopyOnWrite(int Fd) {
#if defined(__linux__)
  struct statfs Info;
  if (::fstatfs(Fd, &Info) != 0)
    return true; // cannot tell: ask for the space
  constexpr long long Bcachefs = 0xca451a4e, Zfs = 0x2fc12fc1;
  const long long Type = static_cast<long long>(Info.f_type);
  return Type == static_cast<long long>(BTRFS_SUPER_MAGIC) || Type == Bcachefs || Type == Zfs;
#else
  (void)Fd;
  return false;
#endif
}

// True when the file system has Needed bytes free for this process.
bool HasFreeSpace(int Fd, std::int64_t Needed) {
  struct statvfs Info;
  if (::fstatvfs(Fd, &Info) != 0)
    return false;
  const unsigned long long Free = static_cast<unsigned long long>(Info.f_bavail) *
                                  static_cast<unsigned long long>(Info.f_frsize);
  return Free >= static_cast<unsigned long long>(Needed);
}

} // namespace

bool ReserveFileSize(FileHandle File, std::int64_t Length) {
  const int Fd = Descriptor(File);
  const std::int64_t Size = FileSize(File);
  if (Size < 0)
    return false;
  // A file-size limit would cut the write short after part of the old content had been
  // overwritten, also when the new text is shorter than the file: refuse before writing.
  struct rlimit Limit;
  if (::getrlimit(RLIMIT_FSIZE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(Length) > static_cast<std::uint64_t>(Limit.rlim_cur))
    return false;
  // Copy-on-write: every block written needs a new one, whatever is reserved.
  if (IsCopyOnWrite(Fd) && !HasFreeSpace(Fd, Length))
    return false;
  if (Length <= Size)
    return true;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  // The blocks are reserved, the length stays: a kill before the text is written leaves
  // the old file as it was, without zero bytes at its end.
  int Result;
  do
    Result = ::fallocate(Fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(Length));
  while (Result != 0 && errno == EINTR);
  if (Result == 0)
    return true;
  if (errno != EOPNOTSUPP)
    return false;
  // A file system that reserves nothing ahead: the free space must hold what is added.
  return HasFreeSpace(Fd, Length - Size);
#else
  // Only the new space is touched: the old content stays as it is.
  int Error;
  do
    Error = ::posix_fallocate(Fd, static_cast<off_t>(Size), static_cast<off_t>(Length - Size));
  while (Error == EINTR);
  if (Error == 0)
    return true;
  // A failed reservation may have allocated part of the space and moved the end of the
  // file; give the file back its old length.
  if (FileSize(File) != Size) {
    const int Restored = ::ftruncate(Fd, static_cast<off_t>(Size));
    (void)Restored; // the reservation has failed either way
  }
  return false;
#endif
}

bool WriteFailedForRoom() { return errno == ENOSPC || errno == EFBIG || errno == EDQUOT; }

bool TruncateFile(FileHandle File, std::int64_t Length) {
  return ::ftruncate(static_cast<int>(File), static_cast<off_t>(Length)) == 0;
}

bool FlushFileToDisk(FileHandle File) { return ::fsync(static_cast<int>(File)) == 0; }

bool CloseFile(FileHandle File) { return ::close(static_cast<int>(File)) == 0; }

// --- Replacing a file ----------------------------------------------------------------

namespace {

FileIdentity IdentityOf(const struct stat& Info) {
  FileIdentity Identity;
  Identity.Device = static_cast<std::uint64_t>(Info.st_dev);
  Identity.Index = static_cast<std::uint64_t>(Info.st_ino);
  Identity.Size = static_cast<std::int64_t>(Info.st_size);
  Identity.ModifiedTime = static_cast<std::int64_t>(Info.st_mtim.tv_sec) * 1000000000 +
                          static_cast<std::int64_t>(Info.st_mtim.tv_nsec);
  Identity.ChangeTime = static_cast<std::int64_t>(Info.st_ctim.tv_sec) * 1000000000 +
                        static_cast<std::int64_t>(Info.st_ctim.tv_nsec);
  Identity.LinkCount = static_cast<std::uint32_t>(Info.st_nlink);
  return Identity;
}

extern "C" void WakeLockWait(int) {}

long long MonotonicMilliseconds() {
  struct timespec Now;
  ::clock_gettime(CLOCK_MONOTONIC, &Now);
  return Now.tv_sec * 1000LL + Now.tv_nsec / 1000000;
}

// Waits for the lock in the kernel's queue until the monotonic clock shows Deadline (in
// milliseconds): the lock goes to a waiter the moment it is free, instead of to whoever
// polls first. A timer of this thread's interrupts the blocking flock every tick (a tick
// that came just before the flock began is followed by the next one), so that the bound
// and an interrupt that arrived are seen.
enum class LockWait { Locked, Held, Failed };
LockWait WaitForLock(int Fd, int Lock, long long Deadline) {
  constexpr long TickNanoseconds = 50 * 1000 * 1000;
  struct sigaction Wake {
  }, Previous{};
  Wake.sa_handler = WakeLockWait; // no SA_RESTART: the flock returns EINTR
  sigemptyset(&Wake.sa_mask);
  if (::sigaction(SIGALRM, &Wake, &Previous) != 0)
    return LockWait::Failed;
  struct sigevent Event {};
  Event.sigev_notify = SIGEV_THREAD_ID;
  Event.sigev_signo = SIGALRM;
  Event._sigev_un._tid = ::gettid();
  timer_t Timer;
  LockWait Outcome = LockWait::Failed;
  if (::timer_create(CLOCK_MONOTONIC, &Event, &Timer) == 0) {
    struct itimerspec Ticks {};
    Ticks.it_value.tv_nsec = TickNanoseconds;
    Ticks.it_interval.tv_nsec = TickNanoseconds;
    if (::timer_settime(Timer, 0, &Ticks, nullptr) == 0) {
      for (;;) {
        if (::flock(Fd, Lock) == 0) {
          Outcome = LockWait::Locked;
          break;
        }
        if (errno != EINTR)
          break;
        if (MonotonicMilliseconds() >= Deadline || InterruptRequested()) {
          Outcome = LockWait::Held;
          break;
        }
      }
    }
    ::timer_delete(Timer);
  }
  (void)::sigaction(SIGALRM, &Previous, nullptr);
  return Outcome;
}

// Opens Entry of Directory without following a link and without blocking on a FIFO, as a
// regular file with the given lock, waiting for it as OpenEntryForReading says; the
// descriptor then blocks again.
FileHandle OpenEntryLocked(const DirectoryHandle& Directory, const std::string& Entry, int Flags,
                           int Lock, EntryOpen& Result, int WaitMilliseconds, bool& Waited) {
  Result = EntryOpen::Missing;
  Waited = false;
  if (!Directory.IsOpen() || Entry.empty())
    return InvalidFile;
  const long long Deadline = MonotonicMilliseconds() + WaitMilliseconds;
  for (;;) {
    const int Fd = ::openat(Descriptor(Directory), Entry.c_str(),
                            Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) {
      Result = errno == ENOENT                                       ? EntryOpen::Missing
               : errno == ELOOP || errno == EISDIR || errno == ENXIO ? EntryOpen::NotAFile
                                                                     : EntryOpen::Refused;
      return InvalidFile;
    }
    struct stat Info;
    if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
      Result = EntryOpen::NotAFile;
      ::close(Fd);
      return InvalidFile;
    }
    if (::flock(Fd, Lock | LOCK_NB) != 0) {
      const bool MayWait = WaitMilliseconds > 0 && MonotonicMilliseconds() < Deadline;
      const LockWait Outcome = errno != EWOULDBLOCK ? LockWait::Failed
                               : MayWait            ? WaitForLock(Fd, Lock, Deadline)
                                                    : LockWait::Held;
      Waited = Waited || MayWait;
      if (Outcome != LockWait::Locked) {
        Result = Outcome == LockWait::Held ? EntryOpen::Held : EntryOpen::Refused;
        ::close(Fd);
        return InvalidFile;
      }
      // The holder may have put another file in this one's place meanwhile: that file is
      // the one to open, and the wait goes on for it within the same bound.
      struct stat Named;
      if (::fstatat(Descriptor(Directory), Entry.c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
          Named.st_dev != Info.st_dev || Named.st_ino != Info.st_ino) {
        ::close(Fd);
        continue;
      }
    }
    if (::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      Result = EntryOpen::Refused;
      ::close(Fd);
      return InvalidFile;
    }
    Result = EntryOpen::Opened;
    return Fd;
  }
}

#if defined(__linux__)

// The names of a file's extended attributes, or false when they cannot be listed. A file
// system without extended attributes has none.
bool ListAttributes(int File, std::vector<std::string>& Names) {
  Names.clear();
  std::vector<char> List;
  for (;;) {
    const ssize_t Size = ::flistxattr(File, nullptr, 0);
    if (Size < 0)
      return errno == ENOTSUP;
    if (Size == 0)
      return true;
    List.resize(static_cast<std::size_t>(Size));
    const ssize_t Got = ::flistxattr(File, List.data(), List.size());
    if (Got >= 0) {
      List.resize(static_cast<std::size_t>(Got));
      break;
    }
    if (errno != ERANGE) // grown meanwhile: ask again
      return false;
  }
  for (std::size_t Start = 0; Start < List.size();) {
    const std::size_t End =
        std::find(List.begin() + static_cast<std::ptrdiff_t>(Start), List.end(), '\0') -
        List.begin();
    if (End > Start)
      Names.emplace_back(List.data() + Start, End - Start);
    Start = End + 1;
  }
  return true;
}

// The value of one extended attribute; false when it is missing or cannot be read.
bool ReadAttribute(int File, const std::string& Name, std::vector<char>& Value) {
  for (;;) {
    const ssize_t Size = ::fgetxattr(File, Name.c_str(), nullptr, 0);
    if (Size < 0)
      return false;
    Value.resize(static_cast<std::size_t>(Size));
    if (Size == 0)
      return true;
    const ssize_t Got = ::fgetxattr(File, Name.c_str(), Value.data(), Value.size());
    if (Got >= 0) {
      Value.resize(static_cast<std::size_t>(Got));
      return true;
    }
    if (errno != ERANGE)
      return false;
  }
}

// Makes To's extended attributes exactly From's: copies each one To lacks or holds with
// another value, and removes what To has beyond them (an ACL it inherited from its
// directory, say).
bool CopyAttributes(int From, int To) {
  std::vector<std::string> FromNames, ToNames;
  if (!ListAttributes(From, FromNames) || !ListAttributes(To, ToNames))
    return false;
  std::vector<char> Value, Present;
  for (const std::string& Name : FromNames) {
    if (!ReadAttribute(From, Name, Value))
      return false;
    if (std::find(ToNames.begin(), ToNames.end(), Name) != ToNames.end() &&
        ReadAttribute(To, Name, Present) && Present == Value)
      continue;
    if (::fsetxattr(To, Name.c_str(), Value.data(), Value.size(), 0) != 0)
      return false;
  }
  for (const std::string& Name : ToNames)
    if (std::find(FromNames.begin(), FromNames.end(), Name) == FromNames.end() &&
        ::fremovexattr(To, Name.c_str()) != 0)
      return false;
  return true;
}

#endif

} // namespace

bool QueryFileIdentity(FileHandle File, FileIdentity& Identity) {
  struct stat Info;
  if (::fstat(Descriptor(File), &Info) != 0)
    return false;
  Identity = IdentityOf(Info);
#if defined(__linux__)
  // An overlay copies a file up to its upper layer when it is first opened for writing,
  // which sets a new change time although nothing changed: there only the other fields
  // tell.
  struct statfs FileSystem;
  if (::fstatfs(Descriptor(File), &FileSystem) != 0 ||
      FileSystem.f_type == static_cast<decltype(FileSystem.f_type)>(OVERLAYFS_SUPER_MAGIC))
    Identity.ChangeTime = FileIdentity::UnknownTime;
#endif
  return true;
}

std::string ResolveLinks(const std::string& SystemName, std::string& Failure) {
  // As many links as the system itself follows in one lookup.
  constexpr int MaxLinks = 40;
  Failure.clear();
  std::string Name = SystemName;
  for (int Hops = 0; Hops <= MaxLinks; ++Hops) {
    struct stat Info;
    if (Name.empty())
      return std::string();
    if (::lstat(Name.c_str(), &Info) != 0) {
      // Only these mean that nothing has the name: missing, or a link to nothing.
      if (errno != ENOENT && errno != ENOTDIR) {
        Failure = std::strerror(errno);
        return std::string();
      }
      return Hops == 0 ? Name : std::string();
    }
    if (!S_ISLNK(Info.st_mode))
      return Name;
    // A link re-pointed meanwhile may hold a longer target than its size said: read it
    // again into a larger buffer until it fits.
    std::vector<char> Target(static_cast<std::size_t>(Info.st_size > 0 ? Info.st_size : 255) + 1);
    ssize_t Length;
    while ((Length = ::readlink(Name.c_str(), Target.data(), Target.size())) >= 0 &&
           static_cast<std::size_t>(Length) >= Target.size() && Target.size() <= PATH_MAX)
      Target.resize(2 * Target.size());
    if (Length < 0) {
      // Removed or replaced by a file meanwhile: looked at again (as one more step).
      if (errno == ENOENT || errno == EINVAL)
        continue;
      Failure = std::strerror(errno);
      return std::string();
    }
    if (Length == 0 || static_cast<std::size_t>(Length) >= Target.size())
      return std::string(); // no usable target
    const std::string Link(Target.data(), static_cast<std::size_t>(Length));
    const std::string::size_type Slash = Name.rfind('/');
    Name = Link[0] == '/' || Slash == std::string::npos ? Link : Name.substr(0, Slash + 1) + Link;
  }
  return std::string();
}

bool SplitFileName(const std::string& SystemName, std::string& Directory, std::string& Entry) {
  const std::string::size_type Slash = SystemName.rfind('/');
  Entry = Slash == std::string::npos ? SystemName : SystemName.substr(Slash + 1);
  Directory =
      Slash == std::string::npos ? std::string() : SystemName.substr(0, Slash == 0 ? 1 : Slash);
  return !Entry.empty() && Entry != "." && Entry != "..";
}

DirectoryHandle OpenDirectory(const std::string& SystemPath) {
  DirectoryHandle Directory;
  Directory.Path = SystemPath;
  // A handle that only looks entries up needs no read permission on the directory.
#if defined(O_PATH)
  constexpr int Flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int Flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  Directory.Handle = ::open(SystemPath.empty() ? "." : SystemPath.c_str(), Flags);
  Directory.Missing = !Directory.IsOpen() && (errno == ENOENT || errno == ENOTDIR);
  return Directory;
}

void CloseDirectory(DirectoryHandle& Directory) {
  if (Directory.IsOpen())
    ::close(Descriptor(Directory));
  Directory.Handle = -1;
}

namespace {

// The directory opened so that it can be flushed (a handle that only looks entries up
// cannot be), or -1.
int OpenForFlushing(const DirectoryHandle& Directory) {
  return Directory.IsOpen()
             ? ::openat(Descriptor(Directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
             : -1;
}

} // namespace

bool CanFlushDirectory(const DirectoryHandle& Directory) {
  const int Fd = OpenForFlushing(Directory);
  return Fd >= 0 && ::close(Fd) == 0;
}

bool FlushDirectory(const DirectoryHandle& Directory) {
  const int Fd = OpenForFlushing(Directory);
  if (Fd < 0)
    return false;
  const bool Flushed = ::fsync(Fd) == 0;
  return ::close(Fd) == 0 && Flushed;
}

FileHandle OpenEntryForReading(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result, int WaitMilliseconds, bool& Waited) {
  return OpenEntryLocked(Directory, Entry, O_RDONLY, LOCK_SH, Result, WaitMilliseconds, Waited);
}

bool OpensWaitForHolders() { return true; }

FileHandle OpenEntryForWriting(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result, int WaitMilliseconds, bool& Waited) {
  const FileHandle File =
      OpenEntryLocked(Directory, Entry, O_RDWR, LOCK_EX, Result, WaitMilliseconds, Waited);
  if (File == InvalidFile)
    return InvalidFile;
  // A file without any write bit stays read-only, also for a privileged user; the mode is
  // taken from the opened file itself.
  struct stat Info;
  if (::fstat(Descriptor(File), &Info) != 0 ||
      (Info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    ::close(Descriptor(File));
    Result = EntryOpen::Refused;
    return InvalidFile;
  }
  return File;
}

bool QueryEntryIdentity(const DirectoryHandle& Directory, const std::string& Entry,
                        FileIdentity& Identity) {
  struct stat Info;
  if (!Directory.IsOpen() || Entry.empty() ||
      ::fstatat(Descriptor(Directory), Entry.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  Identity = IdentityOf(Info);
  return true;
}

bool IsMountedOnItsOwn(FileHandle File, const DirectoryHandle& Directory) {
#if defined(__linux__) && defined(STATX_MNT_ID)
  // The mount each belongs to: a file mounted on its own is the root of another mount.
  struct statx FileMount, DirectoryMount;
  if (::statx(Descriptor(File), "", AT_EMPTY_PATH, STATX_MNT_ID, &FileMount) == 0 &&
      ::statx(Descriptor(Directory), "", AT_EMPTY_PATH, STATX_MNT_ID, &DirectoryMount) == 0 &&
      (FileMount.stx_mask & STATX_MNT_ID) != 0 && (DirectoryMount.stx_mask & STATX_MNT_ID) != 0)
    return FileMount.stx_mnt_id != DirectoryMount.stx_mnt_id;
#endif
  // A system that names no mounts: another device is another mount.
  struct stat FileStatus, DirectoryStatus;
  if (::fstat(Descriptor(File), &FileStatus) != 0 ||
      ::fstat(Descriptor(Directory), &DirectoryStatus) != 0)
    return true; // cannot tell: keep the file where it is
  if (FileStatus.st_dev != DirectoryStatus.st_dev)
    return true;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  // A file bind-mounted from the same file system lies on the same device.
  struct statx Extended;
  if (::statx(Descriptor(File), "", AT_EMPTY_PATH, 0, &Extended) == 0 &&
      (Extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (Extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  return false;
}

namespace {

// Resolves Name as the system would, one component at a time from the root (or the current
// directory), and notes the owners other than root of the symbolic links it meets. Ends
// with the canonical name of the directory the final name lies in (its parent). False when a step
// fails or there are too many links.
bool WalkLinks(const std::string& Name, std::vector<uid_t>& Owners, std::string& FinalDirectory) {
  constexpr int MaxLinks = 40; // as many as the system follows in one lookup
  std::string Resolved;        // canonical, absolute, without a trailing "/"
  if (Name.empty() || Name[0] != '/') {
    std::vector<char> Buffer(PATH_MAX);
    if (::getcwd(Buffer.data(), Buffer.size()) == nullptr)
      return false;
    Resolved = Buffer.data();
    if (Resolved == "/")
      Resolved.clear();
  }
  std::vector<std::string> Rest; // components still to walk, the next one last
  auto Push = [&Rest](const std::string& Path) {
    std::vector<std::string> Parts;
    for (std::string::size_type Start = 0; Start <= Path.size();) {
      const std::string::size_type Slash = std::min(Path.find('/', Start), Path.size());
      if (Slash > Start)
        Parts.push_back(Path.substr(Start, Slash - Start));
      Start = Slash + 1;
    }
    Rest.insert(Rest.end(), Parts.rbegin(), Parts.rend());
  };
  Push(Name);
  int Links = 0;
  while (!Rest.empty()) {
    const std::string Part = Rest.back();
    Rest.pop_back();
    if (Part == ".")
      continue;
    if (Part == "..") {
      Resolved.erase(std::min(Resolved.rfind('/'), Resolved.size()));
      continue;
    }
    const std::string Candidate = Resolved + "/" + Part;
    struct stat Info;
    if (::lstat(Candidate.c_str(), &Info) != 0) {
      // A missing final name is a file still to be created; anything else is a failure.
      if (errno != ENOENT || !Rest.empty())
        return false;
      Resolved = Candidate;
      break;
    }
    if (!S_ISLNK(Info.st_mode)) {
      Resolved = Candidate;
      continue;
    }
    if (++Links > MaxLinks)
      return false;
    if (Info.st_uid != 0)
      Owners.push_back(Info.st_uid);
    std::vector<char> Target(PATH_MAX + 1);
    const ssize_t Length = ::readlink(Candidate.c_str(), Target.data(), Target.size());
    if (Length <= 0 || static_cast<std::size_t>(Length) >= Target.size())
      return false;
    const std::string Link(Target.data(), static_cast<std::size_t>(Length));
    if (Link[0] == '/')
      Resolved.clear();
    Push(Link);
  }
  const std::string::size_type Slash = Resolved.rfind('/');
  FinalDirectory = Slash == 0 || Slash == std::string::npos ? "/" : Resolved.substr(0, Slash);
  return true;
}

} // namespace

bool LinksAllowFile(const std::string& SystemName, const DirectoryHandle& Directory,
                    FileHandle File) {
  if (::geteuid() != 0)
    return true;
  std::vector<uid_t> Owners;
  std::string FinalDirectory;
  struct stat Walked, Opened;
  if (!WalkLinks(SystemName, Owners, FinalDirectory) || !Directory.IsOpen() ||
      ::stat(FinalDirectory.c_str(), &Walked) != 0 ||
      ::fstat(Descriptor(Directory), &Opened) != 0 || Walked.st_dev != Opened.st_dev ||
      Walked.st_ino != Opened.st_ino)
    return false;
  if (Owners.empty())
    return true;
  struct stat Info;
  if (File == InvalidFile || ::fstat(Descriptor(File), &Info) != 0)
    return false;
  return std::all_of(Owners.begin(), Owners.end(),
                     [&Info](uid_t Owner) { return Owner == Info.st_uid; });
}

namespace {

NewFile CreationFailure(int Error) {
  return Error == EACCES || Error == EPERM || Error == EROFS ? NewFile::NotAllowed
                                                             : NewFile::Failed;
}

#if defined(__linux__) && defined(O_TMPFILE)
// Where an unnamed file can be given a name later: through its entry in /proc.
std::string ProcessFileName(FileHandle File) {
  return "/proc/self/fd/" + std::to_string(Descriptor(File));
}

bool CanNameUnnamedFiles() {
  static const bool Can = ::access("/proc/self/fd", X_OK) == 0;
  return Can;
}
#endif

} // namespace

FileHandle CreateNewFile(const DirectoryHandle& Directory, const std::string& Entry,
                         bool Replacement, bool& Unnamed, NewFile& Result) {
  const mode_t Mode = Replacement ? 0600 : 0666;
  Unnamed = false;
  Result = NewFile::Failed;
  if (!Directory.IsOpen() || Entry.empty())
    return InvalidFile;
#if defined(__linux__) && defined(O_TMPFILE)
  if (CanNameUnnamedFiles()) {
    const int Fd = ::openat(Descriptor(Directory), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, Mode);
    if (Fd >= 0) {
      // Nobody else has it yet: the lock cannot be held.
      (void)::flock(Fd, LOCK_EX | LOCK_NB);
      Unnamed = true;
      Result = NewFile::Created;
      return Fd;
    }
    // A file system without unnamed files takes a named one; any other failure is final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      Result = CreationFailure(errno);
      return InvalidFile;
    }
  }
#endif
  const int Fd = ::openat(Descriptor(Directory), Entry.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
  if (Fd < 0) {
    Result = CreationFailure(errno);
    return InvalidFile;
  }
  // A run that finds it before this one locks it finds it empty and unlocked: a leftover
  // that it may remove, and this run's write then fails (or leaves a file without a name).
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(Fd);
    return InvalidFile;
  }
  Result = NewFile::Created;
  return Fd;
}

bool NameNewFile(FileHandle File, const DirectoryHandle& Directory, const std::string& Entry,
                 bool Unnamed, bool& Taken) {
  Taken = false;
  if (!Unnamed)
    return true;
#if defined(__linux__) && defined(O_TMPFILE)
  const std::string Source = ProcessFileName(File);
  if (::linkat(AT_FDCWD, Source.c_str(), Descriptor(Directory), Entry.c_str(), AT_SYMLINK_FOLLOW) ==
      0)
    return true;
  Taken = errno == EEXIST;
#else
  (void)File;
  (void)Directory;
  (void)Entry;
#endif
  return false;
}

bool RemoveFileEntry(const DirectoryHandle& Directory, const std::string& Entry) {
  struct stat Info;
  if (!Directory.IsOpen() || Entry.empty())
    return false;
  if (::fstatat(Descriptor(Directory), Entry.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (!S_ISREG(Info.st_mode))
    return false;
  return ::unlinkat(Descriptor(Directory), Entry.c_str(), 0) == 0 || errno == ENOENT;
}

bool RemoveEntryOf(const DirectoryHandle& Directory, const std::string& Entry,
                   const FileIdentity& Identity) {
  struct stat Info;
  if (!Directory.IsOpen() || Entry.empty())
    return false;
  if (::fstatat(Descriptor(Directory), Entry.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (static_cast<std::uint64_t>(Info.st_dev) != Identity.Device ||
      static_cast<std::uint64_t>(Info.st_ino) != Identity.Index)
    return true; // another file has the name now: it stays
  return ::unlinkat(Descriptor(Directory), Entry.c_str(), 0) == 0 || errno == ENOENT;
}

FileHandle OpenOwnLeftover(const DirectoryHandle& Directory, const std::string& Entry,
                           FileHandle Edited, HiddenEntry& Found) {
  Found = HiddenEntry::Kept;
  struct stat Named;
  if (!Directory.IsOpen() || Entry.empty())
    return InvalidFile;
  if (::fstatat(Descriptor(Directory), Entry.c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      Found = HiddenEntry::Free;
    return InvalidFile;
  }
  // Decided from what the name holds, before anything is opened: a device is never opened.
  struct stat Owner;
  const bool Owners = Named.st_uid == ::geteuid() ||
                      (Edited != InvalidFile && ::fstat(Descriptor(Edited), &Owner) == 0 &&
                       Named.st_uid == Owner.st_uid);
  if (!S_ISREG(Named.st_mode) || Named.st_nlink != 1 || !Owners)
    return InvalidFile;
  const int Fd = ::openat(Descriptor(Directory), Entry.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0)
    return InvalidFile;
  // The file opened must be the one looked at; a live run holds its own files locked.
  struct stat Opened;
  if (::fstat(Fd, &Opened) != 0 || Opened.st_dev != Named.st_dev || Opened.st_ino != Named.st_ino ||
      Opened.st_nlink != 1 || ::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(Fd);
    return InvalidFile;
  }
  Found = HiddenEntry::Own;
  return Fd;
}

bool CopyFileMetadata(FileHandle From, FileHandle To) {
  struct stat FromStatus, ToStatus;
  if (::fstat(Descriptor(From), &FromStatus) != 0 || ::fstat(Descriptor(To), &ToStatus) != 0)
    return false;
  // Owner first: changing it may clear the set-user-ID and set-group-ID bits.
  if ((FromStatus.st_uid != ToStatus.st_uid || FromStatus.st_gid != ToStatus.st_gid) &&
      ::fchown(Descriptor(To), FromStatus.st_uid, FromStatus.st_gid) != 0)
    return false;
  if (::fchmod(Descriptor(To), FromStatus.st_mode & 07777) != 0)
    return false;
#if defined(__linux__)
  // Last: an access ACL also sets the permission bits it implies.
  return CopyAttributes(Descriptor(From), Descriptor(To));
#else
  return true;
#endif
}

namespace {

// True when Entry of Dir names the file open as File.
bool EntryIs(int Dir, const std::string& Entry, FileHandle File) {
  struct stat Named, Open;
  return ::fstatat(Dir, Entry.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(Descriptor(File), &Open) == 0 && Named.st_dev == Open.st_dev &&
         Named.st_ino == Open.st_ino;
}

} // namespace

Rename ReplaceEntry(const DirectoryHandle& Directory, const std::string& From,
                    const std::string& To, FileHandle& Target, FileHandle& Fresh) {
  // The open handles keep the old file and the new one, and the locks on them, until they
  // are closed.
  const int Dir = Descriptor(Directory);
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  // The new file and whatever holds the name trade places in one step; what came out must
  // be the file held open, and what went in this run's new file. Another program's file
  // that took either name since the last check (an atomic save, which no lock holds back)
  // is put back, and nothing of it is lost.
  if (::renameat2(Dir, From.c_str(), Dir, To.c_str(), RENAME_EXCHANGE) == 0) {
    if (!EntryIs(Dir, From, Target))
      return ::renameat2(Dir, From.c_str(), Dir, To.c_str(), RENAME_EXCHANGE) == 0 ? Rename::Changed
                                                                                   : Rename::Failed;
    // The old file goes, while it is still the one this run holds locked (so no other run
    // takes the name meanwhile): the look just above found it at the name. Where it cannot
    // go, it stays as a leftover that the next run removes.
    (void)::unlinkat(Dir, From.c_str(), 0);
    // Another file at the name now than the one that went in: another program saved the
    // file since (or put its file at the hidden name before the exchange). Its file stays.
    return EntryIs(Dir, To, Fresh) ? Rename::Done : Rename::Changed;
  }
  // The name was removed since (nothing to exchange with): it is not made again. A file
  // system without the exchange takes the plain rename.
  if (errno == ENOENT)
    return Rename::Changed;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return errno == EBUSY || errno == EXDEV ? Rename::Refused : Rename::Failed;
#endif
  (void)Fresh;
  if (::renameat(Dir, From.c_str(), Dir, To.c_str()) == 0)
    return Rename::Done;
  return errno == EBUSY || errno == EXDEV ? Rename::Refused : Rename::Failed;
}

bool MoveNewEntry(const DirectoryHandle& Directory, const std::string& From, const std::string& To,
                  FileHandle& Fresh) {
  const int Dir = Descriptor(Directory);
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  // One step: the file never has both names, so a kill leaves no second name of it.
  if (::renameat2(Dir, From.c_str(), Dir, To.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return false;
#endif
  // A file system without it: a second name, then the first one goes.
  if (::linkat(Dir, From.c_str(), Dir, To.c_str(), 0) != 0)
    return false;
  FileIdentity Identity;
  return QueryFileIdentity(Fresh, Identity) && RemoveEntryOf(Directory, From, Identity);
}

// --- Interrupts ----------------------------------------------------------------------

namespace {

constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int InterruptCount = sizeof InterruptSignals / sizeof InterruptSignals[0];

std::atomic<int> HeldInterrupt{0};
struct sigaction PreviousActions[InterruptCount];
bool Replaced[InterruptCount];

extern "C" void HoldInterrupt(int Signal) { HeldInterrupt.store(Signal); }

} // namespace

void BeginDeferringInterrupts() {
  HeldInterrupt.store(0);
  struct sigaction Hold {};
  Hold.sa_handler = HoldInterrupt;
  Hold.sa_flags = SA_RESTART;
  sigemptyset(&Hold.sa_mask);
  for (int Signal : InterruptSignals)
    sigaddset(&Hold.sa_mask, Signal);
  for (int I = 0; I < InterruptCount; ++I) {
    Replaced[I] = false;
    // A signal the process ignores (nohup, a background job) stays ignored.
    if (::sigaction(InterruptSignals[I], nullptr, &PreviousActions[I]) != 0 ||
        PreviousActions[I].sa_handler == SIG_IGN)
      continue;
    Replaced[I] = ::sigaction(InterruptSignals[I], &Hold, nullptr) == 0;
  }
}

bool InterruptRequested() { return HeldInterrupt.load() != 0; }

void EndDeferringInterrupts() {
  for (int I = 0; I < InterruptCount; ++I)
    if (Replaced[I])
      (void)::sigaction(InterruptSignals[I], &PreviousActions[I], nullptr);
  if (const int Signal = HeldInterrupt.exchange(0))
    (void)::raise(Signal);
}

} // namespace platform
} // namespace tes
