// Win32 implementation of the platform layer. File names are UTF-8 in the program and go to
// the wide file functions as UTF-16, converted strictly at each call and given the
// extended-length form where they are too long for the plain one; no name passes through
// the ANSI code page, whose conversion loses characters or turns them into look-alikes
// (another file's name). Sharing rules are those of CreateFile. The arguments are split
// from the wide command line by rules that fit paths (support/CommandLine.h) and converted
// to UTF-8; console output is UTF-8.
#include "support/Platform.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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

// Length UTF-16 units at Wide as UTF-8, strictly: false where they have no UTF-8 form
// (a lone surrogate) or are too many to convert.
bool WideToUtf8(const wchar_t* Wide, std::size_t Length, std::string& Text) {
  Text.clear();
  if (Length == 0)
    return true;
  if (Length > static_cast<size_t>(INT_MAX))
    return false;
  const int Count = static_cast<int>(Length);
  const int Size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Wide, Count, nullptr, 0,
                                         nullptr, nullptr);
  if (Size <= 0)
    return false;
  Text.resize(static_cast<size_t>(Size));
  return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Wide, Count, &Text[0], Size, nullptr,
                               nullptr) == Size;
}

// UTF-8 as UTF-16. Strict: false for anything that is no valid UTF-8 (a malformed, overlong
// or cut-short sequence, an encoded surrogate, a code point above U+10FFFF). Otherwise each
// such sequence becomes the replacement character.
bool Utf8ToWide(const std::string& Text, std::wstring& Wide, bool Strict) {
  Wide.clear();
  if (Text.empty())
    return true;
  if (Text.size() > static_cast<size_t>(INT_MAX))
    return false;
  const DWORD Flags = Strict ? MB_ERR_INVALID_CHARS : 0;
  const int Length = static_cast<int>(Text.size());
  const int Size = ::MultiByteToWideChar(CP_UTF8, Flags, Text.data(), Length, nullptr, 0);
  if (Size <= 0)
    return false;
  Wide.resize(static_cast<size_t>(Size));
  return ::MultiByteToWideChar(CP_UTF8, Flags, Text.data(), Length, &Wide[0], Size) == Size;
}

std::string ArgumentToUtf8(const std::u16string& Argument) {
  // Strict: a lone surrogate (which a Windows file name may hold) has no UTF-8 form, and a
  // replacement character in its place would name another file.
  if (Argument.size() > static_cast<size_t>(INT_MAX))
    throw std::length_error("Text too long for the UTF-8 conversion");
  std::string Text;
  if (!WideToUtf8(reinterpret_cast<const wchar_t*>(Argument.data()), Argument.size(), Text))
    throw std::runtime_error("Cannot convert the command line to UTF-8");
  return Text;
}

bool StartsWith(const std::wstring& Text, const wchar_t* Prefix) {
  return Text.compare(0, std::wcslen(Prefix), Prefix) == 0;
}

// True for an address in the executable code of a loaded module (the program or a DLL):
// where a return address can be.
bool IsModuleCode(const void* Address) {
  constexpr DWORD Executable =
      PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  MEMORY_BASIC_INFORMATION Region;
  return Address != nullptr && ::VirtualQuery(Address, &Region, sizeof Region) != 0 &&
         Region.State == MEM_COMMIT && Region.Type == MEM_IMAGE &&
         (Region.Protect & Executable) != 0;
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

// The file functions take zero-terminated names: a name with a zero byte inside would name
// another file, so it names none.
bool UsableName(const std::string& SystemName) {
  return !SystemName.empty() && SystemName.find('\0') == std::string::npos;
}

// A name given to a wide file function. Invalid (Usable false) for a name that names no
// file: such a name reaches no system call, and the caller fails as for a missing file.
class TWideName {
public:
  explicit TWideName(const std::string& SystemName) : FUsable(WideFileName(SystemName, FWide)) {}
  bool Usable() const { return FUsable; }
  const wchar_t* Get() const { return FWide.c_str(); }

private:
  std::wstring FWide;
  bool FUsable;
};

// A file with the read-only attribute is never written, whoever runs dirpin (an
// administrator, or root under wine, could open it): decided from the file opened, which
// is closed again.
FileHandle WritableFile(FileHandle File) {
  BY_HANDLE_FILE_INFORMATION Info;
  if (File == InvalidFile)
    return InvalidFile;
  if (::GetFileInformationByHandle(ToHandle(File), &Info) &&
      (Info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
    return File;
  ::CloseHandle(ToHandle(File));
  return InvalidFile;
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

bool WideFileName(const std::string& Name, std::wstring& Wide) {
  if (!UsableName(Name) || !Utf8ToWide(Name, Wide, /*Strict=*/true))
    return false;
  // Already in the extended-length form, or a device's name: taken as it is given.
  if (StartsWith(Wide, L"\\\\?\\") || StartsWith(Wide, L"\\\\.\\"))
    return true;
  const DWORD Size = ::GetFullPathNameW(Wide.c_str(), 0, nullptr, nullptr);
  if (Size == 0)
    return true; // the call itself then reports what is wrong with the name
  std::wstring Full(Size, L'\0');
  const DWORD Length = ::GetFullPathNameW(Wide.c_str(), Size, &Full[0], nullptr);
  // The plain form holds a full path of up to MAX_PATH - 1 characters (and its zero).
  if (Length == 0 || Length >= Size || Length < MAX_PATH)
    return true;
  Full.resize(Length);
  // The extended form takes the name as it stands: GetFullPathNameW has already made it
  // what the plain form would have meant (separators, "." and "..", trailing dots and
  // blanks).
  if (StartsWith(Full, L"\\\\?\\") || StartsWith(Full, L"\\\\.\\"))
    return true; // a device's name
  if (StartsWith(Full, L"\\\\"))
    Wide = L"\\\\?\\UNC\\" + Full.substr(2); // \\server\share\...
  else if (Full.size() >= 3 && Full[1] == L':' && Full[2] == L'\\')
    Wide = L"\\\\?\\" + Full;
  return true;
}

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

bool AddressSpaceLimited() { return false; }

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
  // Past the thread's first frame the walk can read what is no return address (wine gives
  // zeros, the thread's start address and a mapped file's base there): the frames end at
  // the first one that is not in a module's code.
  for (WORD I = 0; I < Count && IsModuleCode(Frames[I]); ++I)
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

// The file functions of this layer take UTF-8 names (TWideName converts them), so UTF-8
// is the code page of system names; the ANSI code page (GetACP) plays no part in them.
std::uint32_t SystemCodePage() { return Utf8CodePage; }

std::string Utf16ToSystemCodePage(const std::u16string& Text) {
  std::string Utf8;
  if (!WideToUtf8(reinterpret_cast<const wchar_t*>(Text.data()), Text.size(), Utf8))
    throw std::runtime_error("Cannot convert text to UTF-8");
  return Utf8;
}

// System names are UTF-8 already.
std::string SystemCodePageToUtf8(const std::string& Text) { return Text; }

int CompareTextIgnoreCase(const std::string& A, const std::string& B) {
  if (A.size() > static_cast<size_t>(INT_MAX) || B.size() > static_cast<size_t>(INT_MAX))
    throw std::length_error("Text too long to compare");
  // The order of the names as the file system keeps them, in UTF-16. A comparison always
  // has an answer: a malformed UTF-8 sequence counts as the replacement character here (no
  // name reaches a file this way).
  std::wstring WideA, WideB;
  Utf8ToWide(A, WideA, /*Strict=*/false);
  Utf8ToWide(B, WideB, /*Strict=*/false);
  int Result = ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, WideA.data(),
                                static_cast<int>(WideA.size()), WideB.data(),
                                static_cast<int>(WideB.size()));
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

namespace {

// The system's text for an error code, as UTF-8 without its line end.
std::string ErrorText(DWORD Error) {
  wchar_t* Text = nullptr;
  const DWORD Length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Error, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
  std::string Result;
  if (Length > 0)
    WideToUtf8(Text, Length, Result);
  if (Text != nullptr)
    ::LocalFree(Text);
  while (!Result.empty() && (Result.back() == '\n' || Result.back() == '\r' ||
                             Result.back() == ' ' || Result.back() == '.'))
    Result.pop_back();
  return Result.empty() ? "error " + std::to_string(Error) : Result;
}

// Only these say that no file has the name.
bool NamesNothing(DWORD Error) {
  return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND ||
         Error == ERROR_INVALID_NAME || Error == ERROR_BAD_NETPATH || Error == ERROR_DIRECTORY;
}

} // namespace

bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory) {
  std::string Failure;
  return QueryFileAttributes(SystemName, IsDirectory, Failure);
}

bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory, std::string& Failure) {
  Failure.clear();
  const TWideName Name(SystemName);
  if (!Name.Usable())
    return false;
  const DWORD Attributes = ::GetFileAttributesW(Name.Get());
  if (Attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD Error = ::GetLastError();
    if (!NamesNothing(Error))
      Failure = ErrorText(Error);
    return false;
  }
  IsDirectory = (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

std::int64_t QueryFileSize(const std::string& SystemName) {
  const TWideName Name(SystemName);
  WIN32_FILE_ATTRIBUTE_DATA Data;
  if (!Name.Usable() || !::GetFileAttributesExW(Name.Get(), GetFileExInfoStandard, &Data) ||
      (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(Data.nFileSizeHigh) << 32) |
                                   Data.nFileSizeLow);
}

FileHandle OpenFileForReading(const std::string& SystemName) {
  const TWideName Name(SystemName);
  if (!Name.Usable())
    return InvalidFile;
  // A directory cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS).
  return DiskFileHandle(::CreateFileW(Name.Get(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle OpenFileForWriting(const std::string& SystemName) {
  const TWideName Name(SystemName);
  if (!Name.Usable())
    return InvalidFile;
  // OPEN_ALWAYS keeps the existing content: the caller writes over it and cuts it to length.
  return WritableFile(
      DiskFileHandle(::CreateFileW(Name.Get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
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

bool WriteFailedForRoom() {
  const DWORD Error = ::GetLastError();
  return Error == ERROR_DISK_FULL || Error == ERROR_HANDLE_DISK_FULL ||
         Error == ERROR_FILE_TOO_LARGE;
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

std::int64_t FileTimeValue(const FILETIME& Time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(Time.dwHighDateTime) << 32) |
                                   Time.dwLowDateTime);
}

bool IdentityOf(HANDLE File, FileIdentity& Identity) {
  BY_HANDLE_FILE_INFORMATION Info;
  if (!::GetFileInformationByHandle(File, &Info))
    return false;
  Identity.Device = Info.dwVolumeSerialNumber;
  Identity.Index = (static_cast<std::uint64_t>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
  Identity.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(Info.nFileSizeHigh) << 32) |
                                            Info.nFileSizeLow);
  Identity.ModifiedTime = FileTimeValue(Info.ftLastWriteTime);
  // The change time, which no program sets back; unknown where the system does not tell.
  FILE_BASIC_INFO Basic;
  Identity.ChangeTime = ::GetFileInformationByHandleEx(File, FileBasicInfo, &Basic, sizeof Basic)
                            ? static_cast<std::int64_t>(Basic.ChangeTime.QuadPart)
                            : FileIdentity::UnknownTime;
  Identity.LinkCount = Info.nNumberOfLinks;
  return true;
}

// What a failed open of an entry met: it is missing, another program holds it for a
// moment, or it is refused (a directory, which these opens cannot take, is no file).
EntryOpen FailedOpen(const TWideName& Name, DWORD Error) {
  switch (Error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return EntryOpen::Missing;
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return EntryOpen::Held;
  default: {
    const DWORD Attributes = ::GetFileAttributesW(Name.Get());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? EntryOpen::NotAFile
               : EntryOpen::Refused;
  }
  }
}

// Opens an existing entry. (A link swapped in over a file that was read leads to another
// file ID, which the caller's identity checks refuse.)
FileHandle OpenEntry(const DirectoryHandle& Directory, const std::string& Entry, DWORD Access,
                     DWORD Sharing, bool Writing, EntryOpen& Result) {
  Result = EntryOpen::Missing;
  if (!Directory.IsOpen() || !UsableName(Entry))
    return InvalidFile;
  const TWideName Name(EntryPath(Directory, Entry));
  if (!Name.Usable())
    return InvalidFile;
  HANDLE Handle = ::CreateFileW(Name.Get(), Access, Sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    Result = FailedOpen(Name, ::GetLastError());
    return InvalidFile;
  }
  FileHandle File = DiskFileHandle(Handle);
  if (File == InvalidFile) {
    Result = EntryOpen::NotAFile; // a device or a pipe
    return InvalidFile;
  }
  if (Writing && (File = WritableFile(File)) == InvalidFile) {
    Result = EntryOpen::Refused;
    return InvalidFile;
  }
  Result = EntryOpen::Opened;
  return File;
}

} // namespace

bool QueryFileIdentity(FileHandle File, FileIdentity& Identity) {
  return IdentityOf(ToHandle(File), Identity);
}

std::string ResolveLinks(const std::string& SystemName, std::string& Failure) {
  Failure.clear();
  const TWideName Name(SystemName);
  if (!Name.Usable())
    return std::string();
  const DWORD Attributes = ::GetFileAttributesW(Name.Get());
  if (Attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD Error = ::GetLastError();
    if (NamesNothing(Error))
      return SystemName;
    Failure = ErrorText(Error);
    return std::string();
  }
  if ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return SystemName;
  // A link: the file it finally leads to, as the system names it (in the extended-length
  // form, which is taken as it stands: no later step makes another name of it).
  HANDLE Handle = ::CreateFileW(Name.Get(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return std::string();
  std::wstring Path(MAX_PATH, L'\0');
  DWORD Length = ::GetFinalPathNameByHandleW(Handle, &Path[0], MAX_PATH, VOLUME_NAME_DOS);
  if (Length >= MAX_PATH) { // too long for the first try: Length is the size it needs
    Path.assign(Length, L'\0');
    Length = ::GetFinalPathNameByHandleW(Handle, &Path[0], Length, VOLUME_NAME_DOS);
  }
  ::CloseHandle(Handle);
  std::string Resolved;
  if (Length == 0 || Length >= Path.size() || !WideToUtf8(Path.data(), Length, Resolved))
    return std::string();
  return Resolved;
}

bool SplitFileName(const std::string& SystemName, std::string& Directory, std::string& Entry) {
  const std::string::size_type Separator = SystemName.find_last_of("\\/:");
  Entry = Separator == std::string::npos ? SystemName : SystemName.substr(Separator + 1);
  if (Separator == std::string::npos)
    Directory.clear();
  else if (SystemName[Separator] == ':' || Separator == 0 || SystemName[Separator - 1] == ':')
    // "C:", "\", "C:\" and "\\?\C:\" keep their last sign
    Directory = SystemName.substr(0, Separator + 1);
  else
    Directory = SystemName.substr(0, Separator);
  return !Entry.empty() && Entry != "." && Entry != "..";
}

DirectoryHandle OpenDirectory(const std::string& SystemPath) {
  DirectoryHandle Directory;
  Directory.Path = SystemPath;
  const TWideName Name(SystemPath.empty() ? std::string(".") : SystemPath);
  if (!Name.Usable())
    return Directory;
  // No delete sharing: nobody renames or removes the directory while it is held.
  HANDLE Handle =
      ::CreateFileW(Name.Get(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle != INVALID_HANDLE_VALUE) {
    Directory.Handle = reinterpret_cast<std::intptr_t>(Handle);
    return Directory;
  }
  const DWORD Error = ::GetLastError();
  Directory.Missing =
      Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND || Error == ERROR_DIRECTORY;
  return Directory;
}

void CloseDirectory(DirectoryHandle& Directory) {
  if (Directory.IsOpen())
    ::CloseHandle(reinterpret_cast<HANDLE>(Directory.Handle));
  Directory.Handle = -1;
}

// Windows offers no flush of a directory's entries: a rename within a volume is journaled
// by the file system, so that a crash leaves the one name or the other.
bool CanFlushDirectory(const DirectoryHandle& Directory) { return Directory.IsOpen(); }
bool FlushDirectory(const DirectoryHandle& Directory) { return Directory.IsOpen(); }

// Windows has no queue of waiters for a sharing violation: the caller pauses and tries again.
bool OpensWaitForHolders() { return false; }

FileHandle OpenEntryForReading(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result, int, bool& Waited) {
  Waited = false;
  return OpenEntry(Directory, Entry, GENERIC_READ, FILE_SHARE_READ, false, Result);
}

FileHandle OpenEntryForWriting(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result, int, bool& Waited) {
  Waited = false;
  // Nobody else may read or write it; delete sharing lets the replace take its place.
  return OpenEntry(Directory, Entry, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, true, Result);
}

bool QueryEntryIdentity(const DirectoryHandle& Directory, const std::string& Entry,
                        FileIdentity& Identity) {
  if (!Directory.IsOpen() || !UsableName(Entry))
    return false;
  const TWideName Name(EntryPath(Directory, Entry));
  if (!Name.Usable())
    return false;
  // Attributes only: this open conflicts with no sharing mode.
  HANDLE Handle = ::CreateFileW(
      Name.Get(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
  const TWideName Name(EntryPath(Directory, Entry));
  if (!Name.Usable())
    return InvalidFile;
  // Shared with nobody but a delete: no other run reads it or takes it for a leftover
  // while it is open, and this run can still remove it (RemoveEntryOf). The handle may
  // delete, so that the file is renamed through it (RenameOpenFile) and stays held until
  // it has its final name.
  HANDLE Handle = ::CreateFileW(
      Name.Get(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
      Replacement ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    Result = ::GetLastError() == ERROR_ACCESS_DENIED ? NewFile::NotAllowed : NewFile::Failed;
    return InvalidFile;
  }
  Result = NewFile::Created;
  return reinterpret_cast<FileHandle>(Handle);
}

bool NameNewFile(FileHandle, const DirectoryHandle&, const std::string&, bool Unnamed,
                 bool& Taken) {
  Taken = false;
  return !Unnamed; // every new file has its name from the start
}

bool RemoveFileEntry(const DirectoryHandle& Directory, const std::string& Entry) {
  if (!Directory.IsOpen() || !UsableName(Entry))
    return false;
  const TWideName Name(EntryPath(Directory, Entry));
  if (!Name.Usable())
    return true; // no file can have such a name
  // DeleteFileW removes a link itself, never its target, and refuses a directory.
  if (::DeleteFileW(Name.Get()))
    return true;
  const DWORD Error = ::GetLastError();
  return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
}

namespace {

// Marks the open file for deletion: it goes when its last handle is closed.
bool DeleteOpenFile(HANDLE File) {
  FILE_DISPOSITION_INFO Disposition;
  Disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(File, FileDispositionInfo, &Disposition,
                                      sizeof Disposition) != 0;
}

// The owner of an open file, as the bytes of its SID; "" when it cannot be told.
std::string OwnerOf(HANDLE File) {
  PSID Owner = nullptr;
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  if (::GetSecurityInfo(File, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &Owner, nullptr, nullptr,
                        nullptr, &Descriptor) != ERROR_SUCCESS)
    return std::string();
  std::string Sid;
  if (Owner != nullptr && ::IsValidSid(Owner))
    Sid.assign(static_cast<const char*>(Owner), ::GetLengthSid(Owner));
  ::LocalFree(Descriptor);
  return Sid;
}

// The user this process runs as, as the bytes of its SID; "" when it cannot be told.
std::string ProcessUser() {
  HANDLE Token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &Token))
    return std::string();
  DWORD Size = 0;
  (void)::GetTokenInformation(Token, TokenUser, nullptr, 0, &Size);
  std::vector<char> Buffer(Size);
  std::string Sid;
  if (Size > 0 && ::GetTokenInformation(Token, TokenUser, Buffer.data(), Size, &Size)) {
    const PSID User = reinterpret_cast<TOKEN_USER*>(Buffer.data())->User.Sid;
    if (::IsValidSid(User))
      Sid.assign(static_cast<const char*>(User), ::GetLengthSid(User));
  }
  ::CloseHandle(Token);
  return Sid;
}

} // namespace

bool RemoveEntryOf(const DirectoryHandle& Directory, const std::string& Entry,
                   const FileIdentity& Identity) {
  if (!Directory.IsOpen() || !UsableName(Entry))
    return false;
  const TWideName Name(EntryPath(Directory, Entry));
  if (!Name.Usable())
    return true;
  HANDLE Handle =
      ::CreateFileW(Name.Get(), FILE_READ_ATTRIBUTES | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return NamesNothing(::GetLastError());
  FileIdentity Named;
  // Deleted through the handle of the very file that was compared, never by the name.
  const bool Removed =
      !IdentityOf(Handle, Named) || !Named.SameFile(Identity) || DeleteOpenFile(Handle);
  ::CloseHandle(Handle);
  return Removed;
}

FileHandle OpenOwnLeftover(const DirectoryHandle& Directory, const std::string& Entry,
                           FileHandle Edited, HiddenEntry& Found) {
  Found = HiddenEntry::Kept;
  if (!Directory.IsOpen() || !UsableName(Entry))
    return InvalidFile;
  const TWideName Name(EntryPath(Directory, Entry));
  if (!Name.Usable())
    return InvalidFile;
  // Shared with a delete only: an open that another run (or program) holds refuses this one.
  HANDLE Handle = ::CreateFileW(Name.Get(), GENERIC_READ | DELETE, FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    const DWORD Error = ::GetLastError();
    if (Error == ERROR_FILE_NOT_FOUND)
      Found = HiddenEntry::Free;
    return InvalidFile;
  }
  BY_HANDLE_FILE_INFORMATION Info;
  const std::string Owner = OwnerOf(Handle);
  const bool Own =
      ::GetFileType(Handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(Handle, &Info) &&
      (Info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      Info.nNumberOfLinks == 1 && !Owner.empty() &&
      (Owner == ProcessUser() || (Edited != InvalidFile && Owner == OwnerOf(ToHandle(Edited))));
  if (!Own) {
    ::CloseHandle(Handle);
    return InvalidFile;
  }
  Found = HiddenEntry::Own;
  return reinterpret_cast<FileHandle>(Handle);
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

namespace {

// Gives the open file File (opened with DELETE access) the name Entry of Directory: the
// very file that was made is moved, whatever may sit at its old name by then. Replacing
// tells whether a file at Entry is replaced or the rename refused. A rename within a
// volume is one change of the file system's journal, so that after a crash the file has
// the one name or the other. False with the system's error set.
bool RenameOpenFile(HANDLE File, const DirectoryHandle& Directory, const std::string& Entry,
                    bool Replacing) {
  // The full name: a name without a directory would be taken from the current one.
  const TWideName Name(EntryPath(Directory, Entry));
  if (!Directory.IsOpen() || !UsableName(Entry) || !Name.Usable()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const std::wstring Wide = Name.Get();
  // The name follows the fixed part of the block.
  const DWORD NameBytes = static_cast<DWORD>(Wide.size() * sizeof(wchar_t));
  std::vector<char> Block(offsetof(FILE_RENAME_INFO, FileName) + NameBytes + sizeof(wchar_t), 0);
  auto* Info = reinterpret_cast<FILE_RENAME_INFO*>(Block.data());
  Info->ReplaceIfExists = Replacing ? TRUE : FALSE;
  Info->RootDirectory = nullptr;
  Info->FileNameLength = NameBytes;
  std::memcpy(Info->FileName, Wide.data(), NameBytes);
  return ::SetFileInformationByHandle(File, FileRenameInfo, Info,
                                      static_cast<DWORD>(Block.size())) != 0;
}

} // namespace

Rename ReplaceEntry(const DirectoryHandle& Directory, const std::string&, const std::string& To,
                    FileHandle& Target, FileHandle& Fresh) {
  // A rename over an open file is refused: the handle that keeps others out of the old
  // file must go first. (ReplaceFile is no alternative: it removes the old name before the
  // new file takes it, and a reader in between finds no file.) The new version stays held
  // and is renamed through its own handle: while another program holds the old file and
  // the caller waits, no other run can take the new version for a leftover and remove it,
  // or put a file of its own at its name.
  if (Target != InvalidFile) {
    ::CloseHandle(ToHandle(Target));
    Target = InvalidFile;
  }
  if (Fresh == InvalidFile)
    return Rename::Failed;
  if (RenameOpenFile(ToHandle(Fresh), Directory, To, /*Replacing=*/true))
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

bool MoveNewEntry(const DirectoryHandle& Directory, const std::string&, const std::string& To,
                  FileHandle& Fresh) {
  // A rename that never replaces: the new file appears under its name complete or not at
  // all (the temporary name goes with it). It is renamed through its own handle, held
  // until then, so that no other run removes it or slips a file of its own in its place.
  return Fresh != InvalidFile &&
         RenameOpenFile(ToHandle(Fresh), Directory, To, /*Replacing=*/false);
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
    DeferralEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
