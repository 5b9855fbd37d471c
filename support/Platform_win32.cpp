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
  int Size = ::WideCharToMultiByte(CodePage, Flags, Wide, Length, nullptr, 0, nullptr, nullptr);
  if (Size <= 0)
    throw std::runtime_error(Failure);
  std::string Result(static_cast<size_t>(Size), '\0');
  ::WideCharToMultiByte(CodePage, Flags, Wide, Length, &Result[0], Size, nullptr, nullptr);
  return Result;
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
  static const bool Done = (_setmode(_fileno(stdout), _O_BINARY), true);
  (void)Done;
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
  LARGE_INTEGER Zero;
  Zero.QuadPart = 0;
  return ::SetFilePointerEx(File, Zero, &Position, FILE_CURRENT) != 0;
}

// Moves the end of file to Length, keeping the file pointer where it was.
bool SetFileLength(HANDLE File, std::int64_t Length) {
  LARGE_INTEGER Position, Target;
  Target.QuadPart = Length;
  if (Length < 0 || !CurrentPosition(File, Position) ||
      !::SetFilePointerEx(File, Target, nullptr, FILE_BEGIN))
    return false;
  bool Resized = ::SetEndOfFile(File) != 0;
  bool Restored = ::SetFilePointerEx(File, Position, nullptr, FILE_BEGIN) != 0;
  return Resized && Restored;
}

// Largest single ReadFile / WriteFile request; 64-bit counts go in chunks of this size.
constexpr std::int64_t MaxChunk = 1 << 30;

DWORD ChunkSize(std::int64_t Remaining) {
  return static_cast<DWORD>(Remaining < MaxChunk ? Remaining : MaxChunk);
}

} // namespace

std::vector<std::string> CommandLineArguments(int Argc, char** Argv) {
  // The narrow argv is in the ANSI code page and loses what it cannot express, and the C
  // runtime's rules take a backslash before a double quote as an escape: "C:\T\" would
  // arrive as C:\T".
  (void)Argc;
  (void)Argv;
  const auto* Line = reinterpret_cast<const char16_t*>(::GetCommandLineW());
  std::vector<std::string> Arguments;
  for (const std::u16string& Argument : SplitCommandLine(Line))
    Arguments.push_back(ArgumentToUtf8(Argument));
  return Arguments;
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

unsigned UsableProcessors() {
  DWORD_PTR ProcessMask = 0, SystemMask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &ProcessMask, &SystemMask))
    return 0;
  unsigned Count = 0;
  for (; ProcessMask != 0; ProcessMask &= ProcessMask - 1)
    ++Count;
  return Count;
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
  std::vector<std::uintptr_t> Addresses;
  if (MaxFrames <= 0)
    return Addresses;
  std::vector<void*> Frames(static_cast<size_t>(MaxFrames));
  WORD Count =
      ::RtlCaptureStackBackTrace(Skipped, static_cast<DWORD>(MaxFrames), Frames.data(), nullptr);
  for (WORD I = 0; I < Count; ++I)
    Addresses.push_back(reinterpret_cast<std::uintptr_t>(Frames[I]));
  return Addresses;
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
  DWORD Flags = ::GetACP() == CP_UTF8 ? 0 : WC_COMPOSITECHECK;
  return EncodeWide(
      CP_ACP, Flags, reinterpret_cast<const wchar_t*>(Text.data()),
      ConversionLength(Text.size(), "Text too long for the system code page conversion"),
      "Cannot convert text to the system code page");
}

std::string SystemCodePageToUtf8(const std::string& Text) {
  bool Ascii = true;
  for (char C : Text)
    Ascii = Ascii && static_cast<unsigned char>(C) < 0x80;
  if (Ascii || ::GetACP() == CP_UTF8)
    return Text;
  int Length = ConversionLength(Text.size(), "Text too long for the UTF-8 conversion");
  int WideSize = ::MultiByteToWideChar(CP_ACP, 0, Text.data(), Length, nullptr, 0);
  if (WideSize <= 0)
    throw std::runtime_error("Cannot convert text from the system code page");
  std::wstring Wide(static_cast<size_t>(WideSize), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, Text.data(), Length, &Wide[0], WideSize);
  return EncodeWide(CP_UTF8, 0, Wide.data(), WideSize, "Cannot convert text to UTF-8");
}

int CompareTextIgnoreCase(const std::string& A, const std::string& B) {
  if (A.size() > static_cast<size_t>(INT_MAX) || B.size() > static_cast<size_t>(INT_MAX))
    throw std::length_error("Text too long to compare");
  int Result = ::CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.data(),
                                static_cast<int>(A.size()), B.data(), static_cast<int>(B.size()));
  switch (Result) {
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
  DWORD Attributes = ::GetFileAttributesA(SystemName.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  IsDirectory = (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

std::int64_t QueryFileSize(const std::string& SystemName) {
  WIN32_FILE_ATTRIBUTE_DATA Data;
  if (!UsableName(SystemName) ||
      !::GetFileAttributesExA(SystemName.c_str(), GetFileExInfoStandard, &Data) ||
      (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(Data.nFileSizeHigh) << 32) |
                                   Data.nFileSizeLow);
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
  DWORD Attributes = ::GetFileAttributesA(SystemName.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return InvalidFile;
  // OPEN_ALWAYS keeps the existing content: the caller writes over it and cuts it to length.
  return DiskFileHandle(::CreateFileA(SystemName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::int64_t FileSize(FileHandle File) {
  LARGE_INTEGER Size;
  if (!::GetFileSizeEx(ToHandle(File), &Size))
    return -1;
  return Size.QuadPart;
}

bool SeekFile(FileHandle File, std::int64_t Offset) {
  if (Offset < 0)
    return false;
  LARGE_INTEGER Target, Reached;
  Target.QuadPart = Offset;
  return ::SetFilePointerEx(ToHandle(File), Target, &Reached, FILE_BEGIN) &&
         Reached.QuadPart == Offset;
}

std::int64_t ReadFile(FileHandle File, void* Buffer, std::int64_t Count) {
  std::int64_t Done = 0;
  char* Out = static_cast<char*>(Buffer);
  while (Done < Count) {
    DWORD N = 0;
    if (!::ReadFile(ToHandle(File), Out + Done, ChunkSize(Count - Done), &N, nullptr))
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
    DWORD N = 0;
    if (!::WriteFile(ToHandle(File), In + Done, ChunkSize(Count - Done), &N, nullptr) || N == 0)
      return Done > 0 ? Done : -1;
    Done += N;
  }
  return Done;
}

bool WritePieces(FileHandle File, const std::vector<std::string_view>& Pieces) {
  // Pieces that lie side by side in memory (one thread wrote them one after the other) go
  // out in one write.
  const char* Run = nullptr;
  std::size_t RunLength = 0;
  auto Flush = [&] {
    return RunLength == 0 || WriteFile(File, Run, static_cast<std::int64_t>(RunLength)) ==
                                 static_cast<std::int64_t>(RunLength);
  };
  for (std::string_view Piece : Pieces) {
    if (Piece.empty())
      continue;
    if (Run != nullptr && Run + RunLength == Piece.data()) {
      RunLength += Piece.size();
      continue;
    }
    if (!Flush())
      return false;
    Run = Piece.data();
    RunLength = Piece.size();
  }
  return Flush();
}

bool ReserveFileSize(FileHandle File, std::int64_t Length) {
  std::int64_t Size = FileSize(File);
  if (Size < 0)
    return false;
  if (Length <= Size)
    return true;
  // The space is allocated, the end of the file stays where it is: a crash before the
  // text is written leaves the old file as it was.
  FILE_ALLOCATION_INFO Allocation;
  Allocation.AllocationSize.QuadPart = Length;
  if (::SetFileInformationByHandle(ToHandle(File), FileAllocationInfo, &Allocation,
                                   sizeof Allocation))
    return true;
  if (::GetLastError() == ERROR_DISK_FULL)
    return false;
  // A file system that allocates nothing ahead: extending the end of the file does.
  if (SetFileLength(ToHandle(File), Length))
    return true;
  // The reservation has failed: the file keeps its old length.
  if (FileSize(File) != Size)
    SetFileLength(ToHandle(File), Size);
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
  const char Last = Directory.Path.back();
  return Last == '\\' || Last == '/' || Last == ':' ? Directory.Path + Entry
                                                    : Directory.Path + "\\" + Entry;
}

bool IdentityOf(HANDLE File, FileIdentity& Identity) {
  BY_HANDLE_FILE_INFORMATION Info;
  if (!::GetFileInformationByHandle(File, &Info))
    return false;
  Identity.Device = Info.dwVolumeSerialNumber;
  Identity.Index = (static_cast<std::uint64_t>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
  Identity.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(Info.nFileSizeHigh) << 32) |
                                            Info.nFileSizeLow);
  Identity.ModifiedTime = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(Info.ftLastWriteTime.dwHighDateTime) << 32) |
      Info.ftLastWriteTime.dwLowDateTime);
  Identity.LinkCount = Info.nNumberOfLinks;
  // The change time, which no program sets back; unknown where the system does not tell.
  FILE_BASIC_INFO Basic;
  Identity.ChangeTime = ::GetFileInformationByHandleEx(File, FileBasicInfo, &Basic, sizeof Basic)
                            ? static_cast<std::int64_t>(Basic.ChangeTime.QuadPart)
                            : FileIdentity::UnknownTime;
  return true;
}

// Classifies an entry before it is opened: a directory is no file to open; a missing one
// is missing. (A link swapped in over a file that was read leads to another file ID, which
// the caller's identity checks refuse.)
bool PlainFileOrMissing(const std::string& Path, EntryOpen& Result) {
  const DWORD Attributes = ::GetFileAttributesA(Path.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD Error = ::GetLastError();
    Result = Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND ? EntryOpen::Missing
                                                                            : EntryOpen::Refused;
    return false;
  }
  if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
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
  const std::string Path = EntryPath(Directory, Entry);
  if (!PlainFileOrMissing(Path, Result))
    return InvalidFile;
  // A file with the read-only attribute is never written, whoever runs dirpin.
  if (Writing && (::GetFileAttributesA(Path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0) {
    Result = EntryOpen::Refused;
    return InvalidFile;
  }
  HANDLE Handle = ::CreateFileA(Path.c_str(), Access, Sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    const DWORD Error = ::GetLastError();
    Result = Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND ? EntryOpen::Missing
                                                                            : EntryOpen::Refused;
    return InvalidFile;
  }
  const FileHandle File = DiskFileHandle(Handle);
  Result = File == InvalidFile ? EntryOpen::NotAFile : EntryOpen::Opened;
  return File;
}

} // namespace

bool QueryFileIdentity(FileHandle File, FileIdentity& Identity) {
  return IdentityOf(ToHandle(File), Identity);
}

std::string ResolveLinks(const std::string& SystemName) {
  if (!UsableName(SystemName))
    return std::string();
  const DWORD Attributes = ::GetFileAttributesA(SystemName.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES || (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return SystemName;
  // A link: the file it finally leads to, as the system names it.
  HANDLE Handle = ::CreateFileA(SystemName.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return std::string();
  char Path[MAX_PATH * 4];
  const DWORD Length = ::GetFinalPathNameByHandleA(Handle, Path, sizeof Path, VOLUME_NAME_DOS);
  ::CloseHandle(Handle);
  if (Length == 0 || Length >= sizeof Path)
    return std::string();
  std::string Resolved(Path, Length);
  const std::string Prefix = "\\\\?\\";
  if (Resolved.compare(0, Prefix.size(), Prefix) == 0)
    Resolved.erase(0, Prefix.size());
  return Resolved;
}

bool SplitFileName(const std::string& SystemName, std::string& Directory, std::string& Entry) {
  const std::string::size_type Separator = SystemName.find_last_of("\\/:");
  Entry = Separator == std::string::npos ? SystemName : SystemName.substr(Separator + 1);
  if (Separator == std::string::npos)
    Directory.clear();
  else if (SystemName[Separator] == ':' || Separator == 0 ||
           (Separator == 2 && SystemName[1] == ':'))
    Directory = SystemName.substr(0, Separator + 1); // "C:", "\" and "C:\" keep their last sign
  else
    Directory = SystemName.substr(0, Separator);
  return !Entry.empty() && Entry != "." && Entry != "..";
}

DirectoryHandle OpenDirectory(const std::string& SystemPath) {
  DirectoryHandle Directory;
  Directory.Path = SystemPath;
  const std::string Path = SystemPath.empty() ? std::string(".") : SystemPath;
  if (!UsableName(Path))
    return Directory;
  // No delete sharing: nobody renames or removes the directory while it is held.
  HANDLE Handle =
      ::CreateFileA(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle != INVALID_HANDLE_VALUE)
    Directory.Handle = reinterpret_cast<std::intptr_t>(Handle);
  return Directory;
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
  HANDLE Handle =
      ::CreateFileA(EntryPath(Directory, Entry).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return false;
  const bool Known = IdentityOf(Handle, Identity);
  ::CloseHandle(Handle);
  return Known;
}

bool IsMountedOnItsOwn(FileHandle File, const DirectoryHandle& Directory) {
  FileIdentity FileId, DirectoryId;
  if (!IdentityOf(ToHandle(File), FileId) ||
      !IdentityOf(reinterpret_cast<HANDLE>(Directory.Handle), DirectoryId))
    return true;
  return FileId.Device != DirectoryId.Device;
}

bool LinksAllowFile(const std::string&, const DirectoryHandle&, FileHandle) {
  return true; // links are followed as the system resolves them; no owner rule applies
}

FileHandle CreateNewFile(const DirectoryHandle& Directory, const std::string& Entry,
                         bool Replacement, bool& Unnamed, NewFile& Result) {
  // Every new file takes the directory's inherited permissions; a replacement is hidden
  // until it takes the old file's place and attributes.
  Unnamed = false;
  Result = NewFile::Failed;
  if (!Directory.IsOpen() || !UsableName(Entry))
    return InvalidFile;
  HANDLE Handle = ::CreateFileA(
      EntryPath(Directory, Entry).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      Replacement ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    Result = ::GetLastError() == ERROR_ACCESS_DENIED ? NewFile::NotAllowed : NewFile::Failed;
    return InvalidFile;
  }
  Result = NewFile::Created;
  return reinterpret_cast<FileHandle>(Handle);
}

bool NameNewFile(FileHandle, const DirectoryHandle&, const std::string&, bool Unnamed) {
  return !Unnamed; // every new file has its name from the start
}

bool RemoveFileEntry(const DirectoryHandle& Directory, const std::string& Entry) {
  if (!Directory.IsOpen() || !UsableName(Entry))
    return false;
  const std::string Path = EntryPath(Directory, Entry);
  EntryOpen State;
  if (!PlainFileOrMissing(Path, State))
    return State == EntryOpen::Missing;
  return ::DeleteFileA(Path.c_str()) != 0 || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

namespace {

// The owner, group and access list of an open file, as one self-relative block.
std::string SecurityOf(HANDLE File) {
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  if (::GetSecurityInfo(File, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                            DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, &Descriptor) != ERROR_SUCCESS)
    return std::string();
  std::string Block(static_cast<const char*>(Descriptor),
                    ::GetSecurityDescriptorLength(Descriptor));
  ::LocalFree(Descriptor);
  return Block;
}

} // namespace

bool CopyFileMetadata(FileHandle From, FileHandle To) {
  // The attributes and the creation time go over; the security descriptor, which a new file
  // inherits from its directory, must already be the old file's, or the rename would
  // change who may do what with the file.
  FILE_BASIC_INFO Basic;
  if (!::GetFileInformationByHandleEx(ToHandle(From), FileBasicInfo, &Basic, sizeof Basic))
    return false;
  Basic.LastAccessTime.QuadPart = 0; // 0: left as they are
  Basic.LastWriteTime.QuadPart = 0;
  Basic.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(ToHandle(To), FileBasicInfo, &Basic, sizeof Basic))
    return false;
  const std::string FromSecurity = SecurityOf(ToHandle(From));
  return !FromSecurity.empty() && FromSecurity == SecurityOf(ToHandle(To));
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
  const DWORD Held = HeldInterrupt.exchange(0);
  // Ctrl+C and Ctrl+Break end a console program with this status.
  if (Held != 0 && !IsClosing(Held - 1))
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace platform
} // namespace tes
