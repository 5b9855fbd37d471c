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
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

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
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(tuning::MallocMmapThreshold));
#endif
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

// --- Replacing a file ----------------------------------------------------------------

namespace {

int Descriptor(FileHandle File) { return static_cast<int>(File); }
int Descriptor(const DirectoryHandle& Directory) { return static_cast<int>(Directory.Handle); }

FileIdentity IdentityOf(const struct stat& Info) {
  FileIdentity identity;
  identity.Device = static_cast<std::uint64_t>(Info.st_dev);
  identity.Index = static_cast<std::uint64_t>(Info.st_ino);
  identity.Size = static_cast<std::int64_t>(Info.st_size);
  identity.ModifiedTime = static_cast<std::int64_t>(Info.st_mtim.tv_sec) * 1000000000 +
                          static_cast<std::int64_t>(Info.st_mtim.tv_nsec);
  identity.LinkCount = static_cast<std::uint32_t>(Info.st_nlink);
  return identity;
}

// Opens Entry of Directory without following a link and without blocking on a FIFO, as a
// regular file with the given lock; the descriptor then blocks again.
FileHandle OpenEntryLocked(const DirectoryHandle& Directory, const std::string& Entry, int Flags,
                           int Lock, EntryOpen& Result) {
  Result = EntryOpen::Missing;
  if (!Directory.IsOpen() || Entry.empty())
    return InvalidFile;
  const int fd = ::openat(Descriptor(Directory), Entry.c_str(),
                          Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    Result = errno == ENOENT                                       ? EntryOpen::Missing
             : errno == ELOOP || errno == EISDIR || errno == ENXIO ? EntryOpen::NotAFile
                                                                   : EntryOpen::Refused;
    return InvalidFile;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Result = EntryOpen::NotAFile;
    ::close(fd);
    return InvalidFile;
  }
  if (::flock(fd, Lock | LOCK_NB) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    Result = EntryOpen::Refused;
    ::close(fd);
    return InvalidFile;
  }
  Result = EntryOpen::Opened;
  return fd;
}

#if defined(__linux__)

// The names of a file's extended attributes, or false when they cannot be listed. A file
// system without extended attributes has none.
bool ListAttributes(int File, std::vector<std::string>& Names) {
  Names.clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t size = ::flistxattr(File, nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP;
    if (size == 0)
      return true;
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(File, list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) // grown meanwhile: ask again
      return false;
  }
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end =
        std::find(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), '\0') -
        list.begin();
    if (end > start)
      Names.emplace_back(list.data() + start, end - start);
    start = end + 1;
  }
  return true;
}

// The value of one extended attribute; false when it is missing or cannot be read.
bool ReadAttribute(int File, const std::string& Name, std::vector<char>& Value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(File, Name.c_str(), nullptr, 0);
    if (size < 0)
      return false;
    Value.resize(static_cast<std::size_t>(size));
    if (size == 0)
      return true;
    const ssize_t got = ::fgetxattr(File, Name.c_str(), Value.data(), Value.size());
    if (got >= 0) {
      Value.resize(static_cast<std::size_t>(got));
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
  std::vector<std::string> fromNames, toNames;
  if (!ListAttributes(From, fromNames) || !ListAttributes(To, toNames))
    return false;
  std::vector<char> value, present;
  for (const std::string& name : fromNames) {
    if (!ReadAttribute(From, name, value))
      return false;
    if (std::find(toNames.begin(), toNames.end(), name) != toNames.end() &&
        ReadAttribute(To, name, present) && present == value)
      continue;
    if (::fsetxattr(To, name.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  }
  for (const std::string& name : toNames)
    if (std::find(fromNames.begin(), fromNames.end(), name) == fromNames.end() &&
        ::fremovexattr(To, name.c_str()) != 0)
      return false;
  return true;
}

#endif

} // namespace

bool QueryFileIdentity(FileHandle File, FileIdentity& Identity) {
  struct stat info;
  if (::fstat(Descriptor(File), &info) != 0)
    return false;
  Identity = IdentityOf(info);
  return true;
}

std::string ResolveLinks(const std::string& SystemName) {
  // As many links as the system itself follows in one lookup.
  constexpr int MaxLinks = 40;
  std::string name = SystemName;
  for (int hops = 0; hops <= MaxLinks; ++hops) {
    struct stat info;
    if (name.empty() || ::lstat(name.c_str(), &info) != 0)
      return hops == 0 ? name : std::string(); // missing, or a link to nothing
    if (!S_ISLNK(info.st_mode))
      return name;
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length = ::readlink(name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
      return std::string(); // changed meanwhile or unreadable
    const std::string link(target.data(), static_cast<std::size_t>(length));
    const std::string::size_type slash = name.rfind('/');
    name = link[0] == '/' || slash == std::string::npos ? link : name.substr(0, slash + 1) + link;
  }
  return std::string();
}

bool SplitFileName(const std::string& SystemName, std::string& Directory, std::string& Entry) {
  const std::string::size_type slash = SystemName.rfind('/');
  Entry = slash == std::string::npos ? SystemName : SystemName.substr(slash + 1);
  Directory =
      slash == std::string::npos ? std::string() : SystemName.substr(0, slash == 0 ? 1 : slash);
  return !Entry.empty() && Entry != "." && Entry != "..";
}

DirectoryHandle OpenDirectory(const std::string& SystemPath) {
  DirectoryHandle directory;
  directory.Path = SystemPath;
  // A handle that only looks entries up needs no read permission on the directory.
#if defined(O_PATH)
  constexpr int Flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int Flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  directory.Handle = ::open(SystemPath.empty() ? "." : SystemPath.c_str(), Flags);
  return directory;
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
  const int fd = OpenForFlushing(Directory);
  return fd >= 0 && ::close(fd) == 0;
}

bool FlushDirectory(const DirectoryHandle& Directory) {
  const int fd = OpenForFlushing(Directory);
  if (fd < 0)
    return false;
  const bool flushed = ::fsync(fd) == 0;
  return ::close(fd) == 0 && flushed;
}

FileHandle OpenEntryForReading(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result) {
  return OpenEntryLocked(Directory, Entry, O_RDONLY, LOCK_SH, Result);
}

FileHandle OpenEntryForWriting(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result) {
  const FileHandle file = OpenEntryLocked(Directory, Entry, O_RDWR, LOCK_EX, Result);
  if (file == InvalidFile)
    return InvalidFile;
  // A file without any write bit stays read-only, also for a privileged user; the mode is
  // taken from the opened file itself.
  struct stat info;
  if (::fstat(Descriptor(file), &info) != 0 ||
      (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    ::close(Descriptor(file));
    Result = EntryOpen::Refused;
    return InvalidFile;
  }
  return file;
}

bool QueryEntryIdentity(const DirectoryHandle& Directory, const std::string& Entry,
                        FileIdentity& Identity) {
  struct stat info;
  if (!Directory.IsOpen() || Entry.empty() ||
      ::fstatat(Descriptor(Directory), Entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  Identity = IdentityOf(info);
  return true;
}

bool IsMountedOnItsOwn(FileHandle File, const DirectoryHandle& Directory) {
  struct stat file, directory;
  if (::fstat(Descriptor(File), &file) != 0 || ::fstat(Descriptor(Directory), &directory) != 0)
    return true; // cannot tell: keep the file where it is
  if (file.st_dev != directory.st_dev)
    return true;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  // A file bind-mounted from the same file system lies on the same device.
  struct statx extended;
  if (::statx(Descriptor(File), "", AT_EMPTY_PATH, 0, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  return false;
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
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}
#endif

} // namespace

FileHandle CreateNewFile(const DirectoryHandle& Directory, const std::string& Entry,
                         bool Replacement, bool& Unnamed, NewFile& Result) {
  const mode_t mode = Replacement ? 0600 : 0666;
  Unnamed = false;
  Result = NewFile::Failed;
  if (!Directory.IsOpen() || Entry.empty())
    return InvalidFile;
#if defined(__linux__) && defined(O_TMPFILE)
  if (CanNameUnnamedFiles()) {
    const int fd = ::openat(Descriptor(Directory), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      Unnamed = true;
      Result = NewFile::Created;
      return fd;
    }
    // A file system without unnamed files takes a named one; any other failure is final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      Result = CreationFailure(errno);
      return InvalidFile;
    }
  }
#endif
  const int fd = ::openat(Descriptor(Directory), Entry.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    Result = CreationFailure(errno);
    return InvalidFile;
  }
  Result = NewFile::Created;
  return fd;
}

bool NameNewFile(FileHandle File, const DirectoryHandle& Directory, const std::string& Entry,
                 bool Unnamed) {
  if (!Unnamed)
    return true;
#if defined(__linux__) && defined(O_TMPFILE)
  const std::string source = ProcessFileName(File);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::linkat(AT_FDCWD, source.c_str(), Descriptor(Directory), Entry.c_str(),
                 AT_SYMLINK_FOLLOW) == 0)
      return true;
    // A file of that name appeared since the leftovers were cleared: it is one of ours.
    if (errno != EEXIST || !RemoveFileEntry(Directory, Entry))
      return false;
  }
#else
  (void)File;
  (void)Directory;
  (void)Entry;
#endif
  return false;
}

bool RemoveFileEntry(const DirectoryHandle& Directory, const std::string& Entry) {
  struct stat info;
  if (!Directory.IsOpen() || Entry.empty())
    return false;
  if (::fstatat(Descriptor(Directory), Entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (!S_ISREG(info.st_mode))
    return false;
  return ::unlinkat(Descriptor(Directory), Entry.c_str(), 0) == 0 || errno == ENOENT;
}

bool CopyFileMetadata(FileHandle From, FileHandle To) {
  struct stat from, to;
  if (::fstat(Descriptor(From), &from) != 0 || ::fstat(Descriptor(To), &to) != 0)
    return false;
  // Owner first: changing it may clear the set-user-ID and set-group-ID bits.
  if ((from.st_uid != to.st_uid || from.st_gid != to.st_gid) &&
      ::fchown(Descriptor(To), from.st_uid, from.st_gid) != 0)
    return false;
  if (::fchmod(Descriptor(To), from.st_mode & 07777) != 0)
    return false;
#if defined(__linux__)
  // Last: an access ACL also sets the permission bits it implies.
  return CopyAttributes(Descriptor(From), Descriptor(To));
#else
  return true;
#endif
}

Rename ReplaceEntry(const DirectoryHandle& Directory, const std::string& From,
                    const std::string& To, FileHandle& Target) {
  (void)Target; // the open handle keeps the old file, and the lock on it, until it is closed
  if (::renameat(Descriptor(Directory), From.c_str(), Descriptor(Directory), To.c_str()) == 0)
    return Rename::Done;
  return errno == EBUSY || errno == EXDEV ? Rename::Refused : Rename::Failed;
}

bool LinkNewEntry(const DirectoryHandle& Directory, const std::string& From,
                  const std::string& To) {
  return ::linkat(Descriptor(Directory), From.c_str(), Descriptor(Directory), To.c_str(), 0) == 0;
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
  struct sigaction hold {};
  hold.sa_handler = HoldInterrupt;
  hold.sa_flags = SA_RESTART;
  sigemptyset(&hold.sa_mask);
  for (int signal : InterruptSignals)
    sigaddset(&hold.sa_mask, signal);
  for (int i = 0; i < InterruptCount; ++i) {
    Replaced[i] = false;
    // A signal the process ignores (nohup, a background job) stays ignored.
    if (::sigaction(InterruptSignals[i], nullptr, &PreviousActions[i]) != 0 ||
        PreviousActions[i].sa_handler == SIG_IGN)
      continue;
    Replaced[i] = ::sigaction(InterruptSignals[i], &hold, nullptr) == 0;
  }
}

bool InterruptRequested() { return HeldInterrupt.load() != 0; }

void EndDeferringInterrupts() {
  for (int i = 0; i < InterruptCount; ++i)
    if (Replaced[i])
      (void)::sigaction(InterruptSignals[i], &PreviousActions[i], nullptr);
  if (const int signal = HeldInterrupt.exchange(0))
    (void)::raise(signal);
}

} // namespace platform
} // namespace tes
