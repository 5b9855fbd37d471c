// The thin layer between the system and the operating system. Everything that differs
// between Windows and POSIX lives behind these declarations; one source file per platform
// (Platform_posix.cpp, Platform_win32.cpp) implements them. Names handed to the file
// functions are system names (already converted by Utf8ToSystemName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tes {
namespace platform {

// --- Process -------------------------------------------------------------------------

// The command-line arguments without the program's name. On Windows they are taken from
// the wide command line and converted to UTF-8; on POSIX they are argv unchanged.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Process set-up before the main sequence: on POSIX a file-size limit must make writes
// fail (reported as errors), not kill the process, so SIGXFSZ is ignored. Console output
// is prepared for UTF-8 on Windows.
void PrepareProcess();

// --- Memory --------------------------------------------------------------------------

// The size of the huge pages of the processors we build for (x86-64): large blocks are
// aligned to it and advised in pieces of it.
inline constexpr std::size_t HugePageSize = 2 * 1024 * 1024;

// Advises the system to back the whole 2 MiB pieces of a large block that is not yet
// written with huge pages: one page fault per 2 MiB instead of one per 4 KiB. Advice only:
// where the system refuses it (or has no such pages), the block works the same.
void AdviseHugePages(void* Block, std::size_t Size);

// A block of Size bytes from the C heap (released with std::free, resized with
// std::realloc), null when memory is short. Where huge pages exist, a large block starts on
// a huge-page boundary and is advised as huge pages, so that all of it, not only its
// aligned middle, can be mapped with them.
void* AllocateHugePageBlock(std::size_t Size);

// Has the system map the memory of the Size bytes at Block now, as the first writes would
// (zero-filled where nothing was mapped; no content changes), so that those writes find it
// there. False where the system cannot; advice only otherwise: it may do less.
bool PopulateMemory(void* Block, std::size_t Size);

// --- Console -------------------------------------------------------------------------

// Writes Text and the platform's line end to standard output and flushes it.
void WriteOutputLine(const std::string& Text);

// --- Code addresses ------------------------------------------------------------------

// Return addresses of the caller of the function that calls this one and of its callers,
// innermost first, at most MaxFrames of them.
std::vector<std::uintptr_t> CaptureCallerAddresses(int MaxFrames);

// Number of hexadecimal digits of a code address in the report: 16 on 64-bit, 8 on 32-bit.
constexpr int AddressDigits = sizeof(void*) * 2;

// --- Text encoding -------------------------------------------------------------------

constexpr std::uint32_t Utf8CodePage = 65001;

// The system's code page for file names (GetACP on Windows; always UTF-8 on POSIX).
std::uint32_t SystemCodePage();

// Encodes UTF-16 text in the system code page, joining combining sequences where the code
// page has precomposed characters and using the default character for what it lacks.
std::string Utf16ToSystemCodePage(const std::u16string& Text);

// Text in the system code page (a system file name) as UTF-8, so that messages naming a
// file read the same as the rest of the output. The identity where the code page is UTF-8.
std::string SystemCodePageToUtf8(const std::string& Text);

// --- Collation -----------------------------------------------------------------------

// Locale-aware comparison in the user's default locale, ignoring letter case.
// Negative, zero or positive as A sorts before, equal to or after B.
int CompareTextIgnoreCase(const std::string& A, const std::string& B);

// --- File system ---------------------------------------------------------------------

// Attribute query: false when the entry does not exist or cannot be queried (the empty
// name included); otherwise true, with IsDirectory set.
bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory);
// The size of an existing file that is no directory, or -1 when it cannot be queried.
std::int64_t QueryFileSize(const std::string& SystemName);

// An open file. Invalid handles compare equal to InvalidFile.
using FileHandle = std::intptr_t;
constexpr FileHandle InvalidFile = -1;

// Opens an existing file for reading; other processes may read it but not write it while
// it is open. Fails (InvalidFile) when it is missing, inaccessible, or held for writing.
FileHandle OpenFileForReading(const std::string& SystemName);

// Opens a file for reading and writing, shared with nobody, creating it when it is
// missing and leaving existing content in place (the caller writes, then cuts the file
// to length). Fails for a read-only file, even where the user could override that.
FileHandle OpenFileForWriting(const std::string& SystemName);

// Every operation below answers false (or -1) on failure and never raises.
std::int64_t FileSize(FileHandle File);                                   // -1 on failure
bool SeekFile(FileHandle File, std::int64_t Offset);                     // from the start
std::int64_t ReadFile(FileHandle File, void* Buffer, std::int64_t Count); // bytes read, -1
std::int64_t WriteFile(FileHandle File, const void* Buffer, std::int64_t Count); // written, -1
bool ReserveFileSize(FileHandle File, std::int64_t Length); // makes sure Length bytes fit
bool TruncateFile(FileHandle File, std::int64_t Length);    // sets the file's length
bool FlushFileToDisk(FileHandle File);                      // fsync / FlushFileBuffers
bool CloseFile(FileHandle File);

} // namespace platform
} // namespace tes
