// The thin layer between the system and the operating system. Everything that differs
// between Windows and POSIX lives behind these declarations; one source file per platform
// (Platform_posix.cpp, Platform_win32.cpp) implements them. Names handed to the file
// functions are system names (already converted by Utf8ToSystemName): UTF-8 on both
// platforms. On Windows each file function converts the name to UTF-16 at the call and
// hands it to the wide system functions; no name passes through the ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/Tuning.h"

namespace tes {
namespace platform {

// --- Process -------------------------------------------------------------------------

// The command-line arguments without the program's name. On Windows they are taken from
// the wide command line and converted to UTF-8; on POSIX they are argv unchanged.
std::vector<std::string> CommandLineArguments(int Argc, char** Argv);

// Process set-up before the main sequence: on POSIX a file-size limit must make writes
// fail (reported as errors), not kill the process, so SIGXFSZ is ignored. Console output
// is prepared for UTF-8 on Windows.
void PrepareProcess();

// The number of processors this process may run on (its affinity: a run pinned with
// taskset, or a container's cpuset, may use fewer than the machine has); 0 when the
// system does not tell.
unsigned UsableProcessors();

// Whether the process's address space is limited (RLIMIT_AS, as ulimit -v and
// prlimit --as set it; never on Windows). Every thread reserves address space of its own
// (its stack, and the C library's heap for the thread), so that under such a limit more
// threads can make a run fail that one thread finishes.
bool AddressSpaceLimited();

// --- Memory --------------------------------------------------------------------------

// The size of the huge pages of the processors we build for (x86-64): large blocks are
// aligned to it and advised in pieces of it. A build with DIRPIN_HUGE_PAGES=OFF (the
// compile definition DIRPIN_NO_HUGE_PAGES) keeps the sizes but asks for no huge page:
// AdviseHugePages does nothing and AllocateHugePageBlock is a plain malloc.
inline constexpr std::size_t HugePageSize = tuning::HugePageSize;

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

// The code page of the names the file functions below take: UTF-8 on both platforms (on
// POSIX names are bytes, UTF-8 by convention; on Windows this layer converts them to the
// UTF-16 the file system keeps, so the ANSI code page never sees a name).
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

#ifdef _WIN32
// The name as the wide file functions take it: the UTF-8 name strictly converted to
// UTF-16 (false for a name that is empty, holds a zero byte or is no valid UTF-8: it names
// no file), and where its full path is too long for the plain form (MAX_PATH), that full
// path in the extended-length form (\\?\C:\..., \\?\UNC\server\share\...).
bool WideFileName(const std::string& Name, std::wstring& Wide);
#endif

// Attribute query: false when the entry does not exist or cannot be queried (the empty
// name included); otherwise true, with IsDirectory set.
bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory);
// The same, and when it answers false, Failure says why unless the name names nothing (no
// such entry, or a path through something that is no directory): "" then.
bool QueryFileAttributes(const std::string& SystemName, bool& IsDirectory, std::string& Failure);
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
std::int64_t FileSize(FileHandle File);                                          // -1 on failure
bool SeekFile(FileHandle File, std::int64_t Offset);                             // from the start
std::int64_t ReadFile(FileHandle File, void* Buffer, std::int64_t Count);        // bytes read, -1
std::int64_t WriteFile(FileHandle File, const void* Buffer, std::int64_t Count); // written, -1
// Writes the pieces, one after the other, at the file's position: in one gathered write
// where the system has one, so that as few separate writes as possible reach the file.
bool WritePieces(FileHandle File, const std::vector<std::string_view>& Pieces);
// Makes sure Length bytes fit in the file without changing its length: a full disk or a
// file-size limit fails here, before anything is written. On a copy-on-write file system,
// where even an overwrite needs new space, the free space must hold the whole length.
bool ReserveFileSize(FileHandle File, std::int64_t Length);
// True when the last write that failed in this thread failed for want of room: a full
// disk, a quota or a file-size limit (not an I/O error).
bool WriteFailedForRoom();
bool TruncateFile(FileHandle File, std::int64_t Length); // sets the file's length
bool FlushFileToDisk(FileHandle File);                   // fsync / FlushFileBuffers
bool CloseFile(FileHandle File);

// --- Replacing a file ----------------------------------------------------------------
// The pieces of a crash-safe write-back: a file is reached through its directory, held
// open, and replaced by a complete new file in one rename, or edited in place where a
// replace would lose something. Nothing here follows a name through a link.

// Which file an open handle or a directory entry is, and its state. The same Device and
// Index is the same file; the same Size, ModifiedTime and ChangeTime besides, as far as
// the system tells, the same content. The change time is set by the system on every change
// of the file and no program can set it back, so a change whose modification time was
// restored still shows.
struct FileIdentity {
  // A change time that is not known: the file was renamed or linked after its state was
  // taken (which moves the change time), and only the other fields are compared.
  static constexpr std::int64_t UnknownTime = std::numeric_limits<std::int64_t>::min();

  std::uint64_t Device = 0;
  std::uint64_t Index = 0;
  std::int64_t Size = -1;
  std::int64_t ModifiedTime = 0;         // in the system's finest unit
  std::int64_t ChangeTime = UnknownTime; // st_ctime; the basic information's ChangeTime
  std::uint32_t LinkCount = 0;           // names the file has; 0 once it was removed

  bool SameFile(const FileIdentity& Other) const {
    return Device == Other.Device && Index == Other.Index;
  }
  bool SameState(const FileIdentity& Other) const {
    return SameFile(Other) && Size == Other.Size && ModifiedTime == Other.ModifiedTime &&
           (ChangeTime == Other.ChangeTime || ChangeTime == UnknownTime ||
            Other.ChangeTime == UnknownTime);
  }
};

bool QueryFileIdentity(FileHandle File, FileIdentity& Identity);

// The final target of a chain of symbolic links (relative links resolved against the
// directory of the link); the name itself when it is no link or does not exist. Empty when
// the chain is too long or broken (a link to nothing), or when a step of it cannot be
// examined: Failure then says why (it stays "" for a chain that leads to nothing).
std::string ResolveLinks(const std::string& SystemName, std::string& Failure);

// Splits a file's name into its directory ("" for the current one) and its name in it.
// False when the name cannot be a file's (it is empty or ends in a separator).
bool SplitFileName(const std::string& SystemName, std::string& Directory, std::string& Entry);

// A directory held open, so that its entries are reached through it and not through its
// path again (Windows, which has no such handles, keeps the path).
struct DirectoryHandle {
  std::intptr_t Handle = -1;
  std::string Path;     // as given; "" for the current directory
  bool Missing = false; // not open because there is no such directory
  bool IsOpen() const { return Handle != -1; }
};
// Invalid when it cannot be opened (Missing when it does not exist). SystemPath "" is the
// current directory.
DirectoryHandle OpenDirectory(const std::string& SystemPath);
void CloseDirectory(DirectoryHandle& Directory);
// Flushes the directory's entries (a rename in it) to the disk.
bool FlushDirectory(const DirectoryHandle& Directory);
// True when the directory's entries can be flushed: a replace in it can be made durable.
bool CanFlushDirectory(const DirectoryHandle& Directory);

enum class EntryOpen {
  Opened,
  Missing,  // no such entry
  NotAFile, // a link, a directory, a device or a FIFO
  Refused,  // no access, no write permission at all, or it cannot be examined
  Held      // another program holds the file (a lock, a sharing violation): try again later
};

// Opens the regular file Entry of Directory for reading; others may read but not write it.
// Where another program holds the file, the open waits in the system's queue for at most
// WaitMilliseconds (where the system has one: elsewhere it answers Held at once), and a
// file that the name no longer shows once it is free is opened again by its name.
// Waited tells whether it waited at all.
FileHandle OpenEntryForReading(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result, int WaitMilliseconds, bool& Waited);
// Opens the existing regular file Entry of Directory for reading and writing, shared with
// nobody, waiting as OpenEntryForReading does. A file without any write permission is
// refused, also for a privileged user.
FileHandle OpenEntryForWriting(const DirectoryHandle& Directory, const std::string& Entry,
                               EntryOpen& Result, int WaitMilliseconds, bool& Waited);
// True when the open functions above wait in the system's queue; false where they answer
// Held at once and the caller pauses between tries.
bool OpensWaitForHolders();
// Identity of the entry itself (a link is not followed); false when it does not exist.
bool QueryEntryIdentity(const DirectoryHandle& Directory, const std::string& Entry,
                        FileIdentity& Identity);
// True when File is reached through a mount of its own (a file bind-mounted over the entry):
// a rename over it would be refused. Decided from the mounts the file and the directory
// belong to, not from their devices (an overlay's files lie on other devices than its
// directories, yet a rename in it works).
bool IsMountedOnItsOwn(FileHandle File, const DirectoryHandle& Directory);

// For a privileged process (root): false when SystemName reaches the file through a
// symbolic link that another user owns (the name itself or a directory on its path) while
// that user does not own File, the file opened through Directory (InvalidFile: a file to be
// created, which such a user does not own either), or when the walk cannot be made or ends
// in another directory than Directory. True for every other process.
bool LinksAllowFile(const std::string& SystemName, const DirectoryHandle& Directory,
                    FileHandle File);

enum class NewFile {
  Created,
  NotAllowed, // the directory does not let this process create a file
  Failed      // anything else (no space, no such directory)
};

// Creates a new, empty file for writing in Directory, exclusively and without following a
// link, to take the name Entry later (NameNewFile). Where the system can, it has no name
// until then (Unnamed), so that a crash leaves nothing behind. A Replacement (for an
// existing file, whose permissions it is given before anything is written) is accessible
// to its owner alone until then; any other new file gets what the process's new files get.
// The new file is held (locked, or shared with nobody) while it is open, so that no other
// run takes it for a leftover (OpenOwnLeftover).
FileHandle CreateNewFile(const DirectoryHandle& Directory, const std::string& Entry,
                         bool Replacement, bool& Unnamed, NewFile& Result);
// Gives an unnamed new file the name Entry, which must be free (nothing to do for a named
// one). False when it cannot; Taken then tells that something holds the name.
bool NameNewFile(FileHandle File, const DirectoryHandle& Directory, const std::string& Entry,
                 bool Unnamed, bool& Taken);
// Removes the regular file Entry (never a link's target, never a directory). True when it
// is gone afterwards.
bool RemoveFileEntry(const DirectoryHandle& Directory, const std::string& Entry);
// Removes Entry only while it is the file Identity names (its device and index). True
// when Entry no longer names that file afterwards.
bool RemoveEntryOf(const DirectoryHandle& Directory, const std::string& Entry,
                   const FileIdentity& Identity);

// What sits at one of the hidden names this system gives the files it makes next to a file.
enum class HiddenEntry {
  Free, // nothing
  Own,  // a file this system left there, which no live run holds
  Kept  // anything else: another program's or user's, or a live run's; never touched
};
// Opens the hidden entry Entry when it holds a leftover of this system's, decided from the
// file itself: a regular file with one name, owned by the owner of Edited (the file it was
// made for; InvalidFile: none yet) or by this process's user, that no live process holds
// (it is locked here, or opened shared with nobody, while the handle lives). InvalidFile
// for anything else, with Found saying what sits there.
FileHandle OpenOwnLeftover(const DirectoryHandle& Directory, const std::string& Entry,
                           FileHandle Edited, HiddenEntry& Found);

// Gives To everything of From's that a user relies on besides the content: permission
// bits, owner and group, extended attributes (ACLs and security labels among them). False
// when any of it cannot be given: the file must then be edited in place.
bool CopyFileMetadata(FileHandle From, FileHandle To);

enum class Rename {
  Done,
  Refused, // the system cannot rename over this entry (a mount, another device)
  Held,    // another program holds the file
  Changed, // another file than Target had taken the name: it is kept there, From too
  Failed
};
// Renames the new file From over the file To in Directory, in one step. Target is the open
// handle of To and Fresh that of From; where the system must close Target to replace the
// file (Windows), it does so and sets it to InvalidFile. Fresh stays open, and so held,
// whatever the result: while the caller waits to try again, no other run takes it for a
// leftover. Where the system renames an open file (Windows), Fresh itself is renamed,
// never what has come to sit at From meanwhile. Where the system can exchange two names
// in one step (Linux), the new file takes the name only from Target, and only Fresh takes
// it: another file found at either name is put back (Changed), and the old file is
// removed from From only while it is Target.
Rename ReplaceEntry(const DirectoryHandle& Directory, const std::string& From,
                    const std::string& To, FileHandle& Target, FileHandle& Fresh);

// Moves the new file From of Directory (open as Fresh, which stays open) to the name To,
// which must not exist yet: it appears there complete, and From is gone. Where the system
// renames an open file (Windows), Fresh itself is moved.
bool MoveNewEntry(const DirectoryHandle& Directory, const std::string& From, const std::string& To,
                  FileHandle& Fresh);

// --- Interrupts ----------------------------------------------------------------------
// An interrupt (SIGINT, SIGTERM, SIGHUP; Ctrl+C, Ctrl+Break, a closed console) that
// arrives between Begin and End is held: the work between them is never cut off half way.
// InterruptRequested tells whether one is waiting, so that the work can stop at a safe
// point. End then lets it act as it would have: it usually ends the process.
void BeginDeferringInterrupts();
bool InterruptRequested();
void EndDeferringInterrupts();

} // namespace platform
} // namespace tes
