// Win32 implementation of the platform layer. File names are in the ANSI code page and go
// to the ANSI file functions; sharing rules are those of CreateFile. The arguments are
// split from the wide command line by rules that fit paths (support/CommandLine.h) and
// converted to UTF-8; console output is UTF-8.
#include "support/Platform.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>

#include "support/CommandLine.h"

namespace tes {
namespace platform {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");

// Length UTF-16 units at Wide in CodePage; std::runtime_error with Failure when the
// system refuses.
std::string EncodeWide(UINT CodePage, DWORD Flags, const wchar_t* Wide, int Length,
                       const char* Failure) {
  if (Length == 0)
    return std::string();
  int size = ::WideCharToMultiByte(CodePage, Flags, Wide, Length, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    throw std::runtime_error(Failure);
  std::string result(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CodePage, Flags, Wide, Length, &result[0], size, nullptr, nullptr);
  return result;
}

// The length of a text for the conversion functions, which count in int.
int ConversionLength(std::size_t Size, const char* TooLong) {
  if (Size > static_cast<size_t>(INT_MAX))
    throw std::length_error(TooLong);
  return static_cast<int>(Size);
}

std::string ArgumentToUtf8(const std::u16string& Argument) {
  return EncodeWide(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(Argument.data()),
                    ConversionLength(Argument.size(), "Text too long for the UTF-8 conversion"),
                    "Cannot convert the command line to UTF-8");
}

// Standard output carries bytes: the CRT must not turn "\n" into "\r\n" once more.
void UseBinaryStandardOutput() {
  static const bool done = (_setmode(_fileno(stdout), _O_BINARY), true);
  (void)done;
}

UINT OriginalConsoleOutputCP = 0;

void RestoreConsoleOutputCP() { ::SetConsoleOutputCP(OriginalConsoleOutputCP); }

HANDLE ToHandle(FileHandle File) { return reinterpret_cast<HANDLE>(File); }

// Only files on a disk are accepted: device names such as CON or NUL, and pipes, open as
// something else and are closed again.
FileHandle DiskFileHandle(HANDLE Handle) {
  if (Handle == INVALID_HANDLE_VALUE)
    return InvalidFile;
  if (::GetFileType(Handle) != FILE_TYPE_DISK) {
    ::CloseHandle(Handle);
    return InvalidFile;
  }
  return reinterpret_cast<FileHandle>(Handle);
}

// The ANSI functions take zero-terminated names: a name with a zero byte inside would name
// another file, so it names none.
bool UsableName(const std::string& SystemName) {
  return !SystemName.empty() && SystemName.find('\0') == std::string::npos;
}

bool CurrentPosition(HANDLE File, LARGE_INTEGER& Position) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return ::SetFilePointerEx(File, zero, &Position, FILE_CURRENT) != 0;
}

// Moves the end of file to Length, keeping the file pointer where it was.
bool SetFileLength(HANDLE File, std::int64_t Length) {
  LARGE_INTEGER position, target;
  target.QuadPart = Length;
  if (Length < 0 || !CurrentPosition(File, position) ||
      !::SetFilePointerEx(File, target, nullptr, FILE_BEGIN))
    return false;
  bool resized = ::SetEndOfFile(File) != 0;
  bool restored = ::SetFilePointerEx(File, position, nullptr, FILE_BEGIN) != 0;
  return resized && restored;
}

// Largest single ReadFile / WriteFile request; 64-bit counts go in chunks of this size.
constexpr std::int64_t MaxChunk = 1 << 30;

DWORD ChunkSize(std::int64_t Remaining) {
  return static_cast<DWORD>(Remaining < MaxChunk ? Remaining : MaxChunk);
}

} // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // The narrow argv is in the ANSI code page and loses what it cannot express, and the C
  // runtime's rules take a backslash before a double quote as an escape: "C:\T\" would
  // arrive as C:\T".
  (void)argc;
  (void)argv;
  const auto* line = reinterpret_cast<const char16_t*>(::GetCommandLineW());
  std::vector<std::string> arguments;
  for (const std::u16string& argument : SplitCommandLine(line))
    arguments.push_back(ArgumentToUtf8(argument));
  return arguments;
}

void PrepareProcess() {
  UseBinaryStandardOutput();
  // Messages are UTF-8; the console shows them as such while dirpin runs, and gets its own
  // code page back at exit.
  OriginalConsoleOutputCP = ::GetConsoleOutputCP();
  if (OriginalConsoleOutputCP != 0 && OriginalConsoleOutputCP != CP_UTF8 &&
      ::SetConsoleOutputCP(CP_UTF8))
    std::atexit(RestoreConsoleOutputCP);
}

void WriteOutputLine(const std::string& Text) {
  UseBinaryStandardOutput();
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  std::fwrite("\r\n", 1, 2, stdout);
  std::fflush(stdout);
}

std::vector<std::uintptr_t> CaptureCallerAddresses(int MaxFrames) {
  // Skip this function and its caller: the first address is the caller's caller.
  constexpr DWORD Skipped = 2;
  std::vector<std::uintptr_t> addresses;
  if (MaxFrames <= 0)
    return addresses;
  std::vector<void*> frames(static_cast<size_t>(MaxFrames));
  WORD count =
      ::RtlCaptureStackBackTrace(Skipped, static_cast<DWORD>(MaxFrames), frames.data(), nullptr);
  for (WORD i = 0; i < count; ++i)
    addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return addresses;
}

void AdviseHugePages(void*, std::size_t) {
  // Large pages need a privilege that console programs do not hold: nothing to advise.
}

void* AllocateHugePageBlock(std::size_t Size) { return std::malloc(Size); }

bool PopulateMemory(void*, std::size_t) {
  // Committed memory is mapped on first touch; there is no call to map it earlier.
  return false;
}

std::uint32_t SystemCodePage() { return ::GetACP(); }

std::string Utf16ToSystemCodePage(const std::u16string& Text) {
  // WC_COMPOSITECHECK joins combining sequences into precomposed characters; the UTF-8
  // code page takes no flags.
  DWORD flags = ::GetACP() == CP_UTF8 ? 0 : WC_COMPOSITECHECK;
  return EncodeWide(
      CP_ACP, flags, reinterpret_cast<const wchar_t*>(Text.data()),
      ConversionLength(Text.size(), "Text too long for the system code page conversion"),
      "Cannot convert text to the system code page");
}

std::string SystemCodePageToUtf8(const std::string& Text) {
  bool ascii = true;
  for (char c : Text)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || ::GetACP() == CP_UTF8)
    return Text;
  int length = ConversionLength(Text.size(), "Text too long for the UTF-8 conversion");
  int wideSize = ::MultiByteToWideChar(CP_ACP, 0, Text.data(), length, nullptr, 0);
  if (wideSize <= 0)
    throw std::runtime_error("Cannot convert text from the system code page");
  std::wstring wide(static_cast<size_t>(wideSize), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, Text.data(), length, &wide[0], wideSize);
  return EncodeWide(CP_UTF8, 0, wide.data(), wideSize, "Cannot convert text to UTF-8");
}

int CompareTextIgnoreCase(const std::string& A, const std::string& B) {
  if (A.size() > static_cast<size_t>(INT_MAX) || B.size() > static_cast<size_t>(INT_MAX))
    throw std::length_error("Text too long to compare");
  int result = ::CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.data(),
                                static_cast<int>(A.size()), B.data(), static_cast<int>(B.size()));
  switch (result) {
  case CSTR_LESS_THAN:
    return -1;
  case CSTR_EQUAL:
    return 0;
  case CSTR_GREATER_THAN:
    return 1;
  default:
    throw std::runtime_error("Cannot compare texts in the user's locale");
  }
}

bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory) {
  if (!UsableName(SystemName))
    return false;
  DWORD attributes = ::GetFileAttributesA(SystemName.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  IsDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

std::int64_t QueryFileSize(const std::string& SystemName) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!UsableName(SystemName) ||
      !::GetFileAttributesExA(SystemName.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                   data.nFileSizeLow);
}

FileHandle OpenFileForReading(const std::string& SystemName) {
  if (!UsableName(SystemName))
    return InvalidFile;
  // A directory cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS).
  return DiskFileHandle(::CreateFileA(SystemName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle OpenFileForWriting(const std::string& SystemName) {
  if (!UsableName(SystemName))
    return InvalidFile;
  // A file with the read-only attribute is never written, whoever runs dirpin.
  DWORD attributes = ::GetFileAttributesA(SystemName.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return InvalidFile;
  // OPEN_ALWAYS keeps the existing content: the caller writes over it and cuts it to length.
  return DiskFileHandle(::CreateFileA(SystemName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::int64_t FileSize(FileHandle File) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(ToHandle(File), &size))
    return -1;
  return size.QuadPart;
}

bool SeekFile(FileHandle File, std::int64_t Offset) {
  if (Offset < 0)
    return false;
  LARGE_INTEGER target, reached;
  target.QuadPart = Offset;
  return ::SetFilePointerEx(ToHandle(File), target, &reached, FILE_BEGIN) &&
         reached.QuadPart == Offset;
}

std::int64_t ReadFile(FileHandle File, void* Buffer, std::int64_t Count) {
  std::int64_t done = 0;
  char* out = static_cast<char*>(Buffer);
  while (done < Count) {
    DWORD n = 0;
    if (!::ReadFile(ToHandle(File), out + done, ChunkSize(Count - done), &n, nullptr))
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
    DWORD n = 0;
    if (!::WriteFile(ToHandle(File), in + done, ChunkSize(Count - done), &n, nullptr) || n == 0)
      return done > 0 ? done : -1;
    done += n;
  }
  return done;
}

bool ReserveFileSize(FileHandle File, std::int64_t Length) {
  std::int64_t size = FileSize(File);
  if (size < 0)
    return false;
  if (Length <= size)
    return true;
  // Extending the end of file allocates the space; the old content stays as it is.
  if (SetFileLength(ToHandle(File), Length))
    return true;
  // The reservation has failed: the file keeps its old length.
  if (FileSize(File) != size)
    SetFileLength(ToHandle(File), size);
  return false;
}

bool TruncateFile(FileHandle File, std::int64_t Length) {
  return SetFileLength(ToHandle(File), Length);
}

bool FlushFileToDisk(FileHandle File) { return ::FlushFileBuffers(ToHandle(File)) != 0; }

bool CloseFile(FileHandle File) { return ::CloseHandle(ToHandle(File)) != 0; }

// --- Replacing a file ----------------------------------------------------------------
// Windows has no directory handles to open entries through: entries are reached by the
// directory's path, and the directory is held open without delete sharing so that it
// cannot be renamed or removed meanwhile. Identities are file IDs.

namespace {

std::string EntryPath(const DirectoryHandle& Directory, const std::string& Entry) {
  if (Directory.Path.empty())
    return Entry;
  const char last = Directory.Path.back();
  return last == '\\' || last == '/' || last == ':' ? Directory.Path + Entry
                                                    : Directory.Path + "\\" + Entry;
}

bool IdentityOf(HANDLE File, FileIdentity& Identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(File, &info))
    return false;
  Identity.Device = info.dwVolumeSerialNumber;
  Identity.Index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  Identity.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                            info.nFileSizeLow);
  Identity.ModifiedTime = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  Identity.LinkCount = info.nNumberOfLinks;
  return true;
}

// Classifies an entry before it is opened: a directory is no file to open; a missing one
// is missing. (A link swapped in over a file that was read leads to another file ID, which
// the caller's identity checks refuse.)
bool PlainFileOrMissing(const std::string& Path, EntryOpen& Result) {
  const DWORD attributes = ::GetFileAttributesA(Path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    Result = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryOpen::Missing
                                                                            : EntryOpen::Refused;
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    Result = EntryOpen::NotAFile;
    return false;
  }
  return true;
}

FileHandle OpenEntry(const DirectoryHandle& Directory, const std::string& Entry, DWORD Access,
                     DWORD Sharing, bool Writing, EntryOpen& Result) {
  Result = EntryOpen::Missing;
  if (!Directory.IsOpen() || !UsableName(Entry))
    return InvalidFile;
  const std::string path = EntryPath(Directory, Entry);
  if (!PlainFileOrMissing(path, Result))
    return InvalidFile;
  // A file with the read-only attribute is never written, whoever runs dirpin.
  if (Writing && (::GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0) {
    Result = EntryOpen::Refused;
    return InvalidFile;
  }
  HANDLE handle = ::CreateFileA(path.c_str(), Access, Sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    Result = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryOpen::Missing
                                                                            : EntryOpen::Refused;
    return InvalidFile;
  }
  const FileHandle file = DiskFileHandle(handle);
  Result = file == InvalidFile ? EntryOpen::NotAFile : EntryOpen::Opened;
  return file;
}

} // namespace

bool QueryFileIdentity(FileHandle File, FileIdentity& Identity) {
  return IdentityOf(ToHandle(File), Identity);
}

std::string ResolveLinks(const std::string& SystemName) {
  if (!UsableName(SystemName))
    return std::string();
  const DWORD attributes = ::GetFileAttributesA(SystemName.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return SystemName;
  // A link: the file it finally leads to, as the system names it.
  HANDLE handle = ::CreateFileA(SystemName.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::string();
  char path[MAX_PATH * 4];
  const DWORD length = ::GetFinalPathNameByHandleA(handle, path, sizeof path, VOLUME_NAME_DOS);
  ::CloseHandle(handle);
  if (length == 0 || length >= sizeof path)
    return std::string();
  std::string resolved(path, length);
  const std::string prefix = "\\\\?\\";
  if (resolved.compare(0, prefix.size(), prefix) == 0)
    resolved.erase(0, prefix.size());
  return resolved;
}

bool SplitFileName(const std::string& SystemName, std::string& Directory, std::string& Entry) {
  const std::string::size_type separator = SystemName.find_last_of("\\/:");
  Entry = separator == std::string::npos ? SystemName : SystemName.substr(separator + 1);
  if (separator == std::string::npos)
    Directory.clear();
  else if (SystemName[separator] == ':' || separator == 0 ||
           (separator == 2 && SystemName[1] == ':'))
    Directory = SystemName.substr(0, separator + 1); // "C:", "\" and "C:\" keep their last sign
  else
    Directory = SystemName.substr(0, separator);
  return !Entry.empty() && Entry != "." && Entry != "..";
}

DirectoryHandle OpenDirectory(const std::string& SystemPath) {
  DirectoryHandle directory;
  directory.Path = SystemPath;
  const std::string path = SystemPath.empty() ? std::string(".") : SystemPath;
  if (!UsableName(path))
    return directory;
  // No delete sharing: nobody renames or removes the directory while it is held.
  HANDLE handle =
      ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE)
    directory.Handle = reinterpret_cast<std::intptr_t>(handle);
  return directory;
}

void CloseDirectory(DirectoryHandle& Directory) {
  if (Directory.IsOpen())
    ::CloseHandle(reinterpret_cast<HANDLE>(Directory.Handle));
  Directory.Handle = -1;
}

// ReplaceFile and MOVEFILE_WRITE_THROUGH make the directory's change durable themselves.
bool CanFlushDirectory(const DirectoryHandle& Directory) { return Directory.IsOpen(); }
bool FlushDirectory(const DirectoryHandle& Directory) { return Directory.IsOpen(); }

FileHandle OpenEntryForReading(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result) {
  return OpenEntry(Directory, Entry, GENERIC_READ, FILE_SHARE_READ, false, Result);
}

FileHandle OpenEntryForWriting(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result) {
  // Nobody else may read or write it; delete sharing lets the replace take its place.
  return OpenEntry(Directory, Entry, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, true, Result);
}

bool QueryEntryIdentity(const DirectoryHandle& Directory, const std::string& Entry,
                        FileIdentity& Identity) {
  if (!Directory.IsOpen() || !UsableName(Entry))
    return false;
  // Attributes only: this open conflicts with no sharing mode.
  HANDLE handle =
      ::CreateFileA(EntryPath(Directory, Entry).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const bool known = IdentityOf(handle, Identity);
  ::CloseHandle(handle);
  return known;
}

bool IsMountedOnItsOwn(FileHandle File, const DirectoryHandle& Directory) {
  FileIdentity file, directory;
  if (!IdentityOf(ToHandle(File), file) ||
      !IdentityOf(reinterpret_cast<HANDLE>(Directory.Handle), directory))
    return true;
  return file.Device != directory.Device;
}

FileHandle CreateNewFile(const DirectoryHandle& Directory, const std::string& Entry,
                         bool Replacement, bool& Unnamed, NewFile& Result) {
  // Every new file takes the directory's inherited permissions; a replacement is hidden
  // until it takes the old file's place and attributes.
  Unnamed = false;
  Result = NewFile::Failed;
  if (!Directory.IsOpen() || !UsableName(Entry))
    return InvalidFile;
  HANDLE handle = ::CreateFileA(
      EntryPath(Directory, Entry).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      Replacement ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Result = ::GetLastError() == ERROR_ACCESS_DENIED ? NewFile::NotAllowed : NewFile::Failed;
    return InvalidFile;
  }
  Result = NewFile::Created;
  return reinterpret_cast<FileHandle>(handle);
}

bool NameNewFile(FileHandle, const DirectoryHandle&, const std::string&, bool Unnamed) {
  return !Unnamed; // every new file has its name from the start
}

bool RemoveFileEntry(const DirectoryHandle& Directory, const std::string& Entry) {
  if (!Directory.IsOpen() || !UsableName(Entry))
    return false;
  const std::string path = EntryPath(Directory, Entry);
  EntryOpen state;
  if (!PlainFileOrMissing(path, state))
    return state == EntryOpen::Missing;
  return ::DeleteFileA(path.c_str()) != 0 || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

namespace {

// The owner, group and access list of an open file, as one self-relative block.
std::string SecurityOf(HANDLE File) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(File, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                            DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::string();
  std::string block(static_cast<const char*>(descriptor),
                    ::GetSecurityDescriptorLength(descriptor));
  ::LocalFree(descriptor);
  return block;
}

} // namespace

bool CopyFileMetadata(FileHandle From, FileHandle To) {
  // The attributes and the creation time go over; the security descriptor, which a new file
  // inherits from its directory, must already be the old file's, or the rename would
  // change who may do what with the file.
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(ToHandle(From), FileBasicInfo, &basic, sizeof basic))
    return false;
  basic.LastAccessTime.QuadPart = 0; // 0: left as they are
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(ToHandle(To), FileBasicInfo, &basic, sizeof basic))
    return false;
  const std::string from = SecurityOf(ToHandle(From));
  return !from.empty() && from == SecurityOf(ToHandle(To));
}

Rename ReplaceEntry(const DirectoryHandle& Directory, const std::string& From,
                    const std::string& To, FileHandle& Target) {
  // A rename over an open file is refused: the handle that keeps others out must go
  // first. (ReplaceFile is no alternative: it removes the old name before the new file
  // takes it, and a reader in between finds no file.)
  if (Target != InvalidFile) {
    ::CloseHandle(ToHandle(Target));
    Target = InvalidFile;
  }
  if (::MoveFileExA(EntryPath(Directory, From).c_str(), EntryPath(Directory, To).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Rename::Done;
  switch (::GetLastError()) {
  case ERROR_ACCESS_DENIED: // what a rename over a file that another program holds meets
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return Rename::Held;
  case ERROR_NOT_SAME_DEVICE:
    return Rename::Refused;
  default:
    return Rename::Failed;
  }
}

bool LinkNewEntry(const DirectoryHandle& Directory, const std::string& From,
                  const std::string& To) {
  // A rename that never replaces: the new file appears under its name complete or not at
  // all (the temporary name goes with it).
  return ::MoveFileExA(EntryPath(Directory, From).c_str(), EntryPath(Directory, To).c_str(),
                       MOVEFILE_WRITE_THROUGH) != 0;
}

// --- Interrupts ----------------------------------------------------------------------

namespace {

std::atomic<DWORD> HeldInterrupt{0};
std::atomic<bool> Deferring{false};
HANDLE DeferralEnded = nullptr;

bool IsClosing(DWORD Event) {
  return Event == CTRL_CLOSE_EVENT || Event == CTRL_LOGOFF_EVENT || Event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI HoldInterrupt(DWORD Event) {
  if (!Deferring.load())
    return FALSE;
  HeldInterrupt.store(Event + 1);
  // A closing console ends the process when this returns: not before the write-back is
  // done (the system allows a few seconds).
  if (IsClosing(Event)) {
    ::WaitForSingleObject(DeferralEnded, 4000);
    return FALSE;
  }
  return TRUE;
}

} // namespace

void BeginDeferringInterrupts() {
  if (DeferralEnded == nullptr)
    DeferralEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  else
    ::ResetEvent(DeferralEnded);
  HeldInterrupt.store(0);
  Deferring.store(true);
  ::SetConsoleCtrlHandler(HoldInterrupt, TRUE);
}

bool InterruptRequested() { return HeldInterrupt.load() != 0; }

void EndDeferringInterrupts() {
  Deferring.store(false);
  if (DeferralEnded != nullptr)
    ::SetEvent(DeferralEnded);
  ::SetConsoleCtrlHandler(HoldInterrupt, FALSE);
  const DWORD held = HeldInterrupt.exchange(0);
  // Ctrl+C and Ctrl+Break end a console program with this status.
  if (held != 0 && !IsClosing(held - 1))
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace platform
} // namespace tes
