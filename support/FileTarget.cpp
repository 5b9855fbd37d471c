// The crash-safe write-back of a file that was read: identity checks, the atomic replace,
// the in-place edit where a replace would lose something, and its journal.
#include "support/FileTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/Exception.h"

namespace tes {

namespace {

const char* const ChangedFormat =
    "Unable to write file \"%s\": another program replaced, changed or removed it since it was "
    "read";
const char* const DirectoryFlushFormat =
    "Unable to write file \"%s\": the new content is in place, but the directory could not be "
    "flushed, so it may not be on the disk yet";
const char* const ClosedFormat =
    "Unable to write file \"%s\": the new content is in place, but the file could not be "
    "closed, so it may not be on the disk yet";
const char* const InterruptedFormat = "Unable to write file \"%s\": interrupted";
const char* const InUseOpenFormat = "Unable to open file \"%s\": another program is using it";
const char* const InUseWriteFormat = "Unable to write file \"%s\": another program is using it";

// The longest name of a directory entry on the common file systems (bytes on POSIX, UTF-16
// units on Windows; a UTF-8 name never has fewer bytes than units).
constexpr std::size_t LongestEntry = 255;
// The hidden names of one kind tried before the write gives up: each one that is taken by
// something this run may not remove (another user's file, a link, a directory, a live
// run's file) leads to the next.
constexpr int HiddenNames = 8;

// Holds the interrupts that arrive while a write-back runs; at the end one that arrived
// acts as it would have (it usually ends the process). Declared first in a write-back, so
// that everything else is cleaned up before that.
class TInterruptsDeferred {
public:
  TInterruptsDeferred() { platform::BeginDeferringInterrupts(); }
  ~TInterruptsDeferred() { platform::EndDeferringInterrupts(); }
  TInterruptsDeferred(const TInterruptsDeferred&) = delete;
  TInterruptsDeferred& operator=(const TInterruptsDeferred&) = delete;
};

std::int64_t TotalLength(const std::vector<std::string_view>& Pieces) {
  std::int64_t Length = 0;
  for (std::string_view Piece : Pieces)
    Length += static_cast<std::int64_t>(Piece.size());
  return Length;
}

// FNV-1a, 64 bits: a short, stable stand-in for a name too long to be part of another.
std::string HashOf(const std::string& Text) {
  std::uint64_t Hash = 14695981039346656037ULL;
  for (unsigned char C : Text)
    Hash = (Hash ^ C) * 1099511628211ULL;
  char Digits[17];
  std::snprintf(Digits, sizeof Digits, "%016llx", static_cast<unsigned long long>(Hash));
  return Digits;
}

// The hidden name of the given kind (".dirpin-tmp", ".dirpin-journal") next to Entry.
std::string HiddenName(const std::string& Entry, const char* Kind, int Attempt) {
  const std::string Suffix = Attempt == 0 ? std::string() : "." + std::to_string(Attempt);
  std::string Name = "." + Entry + Kind;
  if (Name.size() + Suffix.size() > LongestEntry)
    Name =
        ".dirpin-" + HashOf(Entry) + (std::strcmp(Kind, ".dirpin-tmp") == 0 ? ".tmp" : ".journal");
  return Name + Suffix;
}

// --- The journal of an edit in place ---------------------------------------------------
//
// Before an edit in place overwrites a byte, the old and the new text are written and
// flushed to a journal next to the file:
//
//   "dirpin-journal-1" | device | index | old length | new length | check | old | new
//
// (the numbers 64-bit, in this machine's byte order; check is a hash of the four numbers
// and both texts). A run that finds a journal of its file, complete and of the same file,
// while the file holds the old text, the new one or a mix of the two that an interrupted
// copy leaves, copies the new text in; in every other case another program has written the
// file since, and the journal is only dropped.

constexpr char JournalMagic[] = "dirpin-journal-1";
constexpr std::size_t MagicLength = sizeof JournalMagic - 1;
constexpr std::size_t JournalHeader = MagicLength + 5 * sizeof(std::uint64_t);

// A hash of a byte stream that does not depend on how the stream is cut into pieces,
// eight bytes at a time.
class TStreamHash {
public:
  void Add(std::string_view Bytes) {
    const char* P = Bytes.data();
    std::size_t Left = Bytes.size();
    while (Left > 0 && FPending != 0) {
      Take(static_cast<unsigned char>(*P++));
      --Left;
    }
    for (; Left >= 8; P += 8, Left -= 8) {
      std::uint64_t Word;
      std::memcpy(&Word, P, 8);
      Mix(Word);
    }
    while (Left-- > 0)
      Take(static_cast<unsigned char>(*P++));
  }
  void Add(std::uint64_t Number) {
    Add(std::string_view(reinterpret_cast<const char*>(&Number), 8));
  }
  std::uint64_t Value() const {
    std::uint64_t Hash = FHash;
    Hash ^= FWord + (static_cast<std::uint64_t>(FPending) << 56) + FLength;
    Hash *= 0x9E3779B97F4A7C15ULL;
    return Hash ^ (Hash >> 31);
  }

private:
  void Mix(std::uint64_t Word) {
    FHash = (FHash ^ Word) * 0x9E3779B97F4A7C15ULL;
    FHash ^= FHash >> 29;
    FLength += 8;
  }
  void Take(unsigned char Byte) {
    FWord |= static_cast<std::uint64_t>(Byte) << (8 * FPending);
    if (++FPending == 8) {
      const std::uint64_t Word = FWord;
      FWord = 0;
      FPending = 0;
      Mix(Word);
    }
  }
  std::uint64_t FHash = 0xCBF29CE484222325ULL;
  std::uint64_t FWord = 0;
  std::uint64_t FLength = 0;
  int FPending = 0;
};

std::uint64_t JournalCheck(const std::uint64_t (&Numbers)[4], std::string_view Old,
                           const std::vector<std::string_view>& New) {
  TStreamHash Hash;
  for (std::uint64_t Number : Numbers)
    Hash.Add(Number);
  Hash.Add(Old);
  for (std::string_view Piece : New)
    Hash.Add(Piece);
  return Hash.Value();
}

std::string JournalHeaderOf(const platform::FileIdentity& File, std::string_view Old,
                            const std::vector<std::string_view>& New) {
  const std::uint64_t Numbers[4] = {File.Device, File.Index, Old.size(),
                                    static_cast<std::uint64_t>(TotalLength(New))};
  const std::uint64_t Check = JournalCheck(Numbers, Old, New);
  std::string Header(JournalMagic, MagicLength);
  Header.append(reinterpret_cast<const char*>(Numbers), sizeof Numbers);
  Header.append(reinterpret_cast<const char*>(&Check), sizeof Check);
  return Header;
}

// The texts of a complete journal; false for anything else.
bool ParseJournal(const std::string& Journal, platform::FileIdentity& File, std::string_view& Old,
                  std::string_view& New) {
  if (Journal.size() < JournalHeader || Journal.compare(0, MagicLength, JournalMagic) != 0)
    return false;
  std::uint64_t Numbers[4], Check;
  std::memcpy(Numbers, Journal.data() + MagicLength, sizeof Numbers);
  std::memcpy(&Check, Journal.data() + MagicLength + sizeof Numbers, sizeof Check);
  const std::uint64_t Rest = Journal.size() - JournalHeader;
  if (Numbers[2] > Rest || Numbers[3] != Rest - Numbers[2])
    return false;
  Old = std::string_view(Journal.data() + JournalHeader, static_cast<std::size_t>(Numbers[2]));
  New = std::string_view(Old.data() + Old.size(), static_cast<std::size_t>(Numbers[3]));
  if (JournalCheck(Numbers, Old, {New}) != Check)
    return false;
  File.Device = Numbers[0];
  File.Index = Numbers[1];
  return true;
}

// True when Text is what a copy of New over Old leaves when it is cut off at any point
// (the write landing in any order of its blocks, and the cut to New's length made or not);
// bytes past Old's end that the system had not written yet read as zeros.
bool IsInterruptedCopy(std::string_view Text, std::string_view Old, std::string_view New) {
  if (Text.size() < std::min(Old.size(), New.size()) ||
      Text.size() > std::max(Old.size(), New.size()))
    return false;
  constexpr std::size_t Block = 4096;
  for (std::size_t Start = 0; Start < Text.size(); Start += Block) {
    const std::size_t Length = std::min(Block, Text.size() - Start);
    auto Matches = [&](std::string_view Source) {
      return Start + Length <= Source.size() &&
             std::memcmp(Text.data() + Start, Source.data() + Start, Length) == 0;
    };
    if (Matches(New) || Matches(Old))
      continue;
    for (std::size_t I = Start; I < Start + Length; ++I)
      if (!(I < New.size() && Text[I] == New[I]) && !(I < Old.size() && Text[I] == Old[I]) &&
          !(I >= Old.size() && Text[I] == '\0'))
        return false;
  }
  return true;
}

} // namespace

// An open file handle, closed at the end of its scope.
class TFileTarget::TOpenFile {
public:
  explicit TOpenFile(platform::FileHandle Handle) : FHandle(Handle) {}
  ~TOpenFile() { (void)Close(); }
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;

  platform::FileHandle& Handle() { return FHandle; }
  bool IsOpen() const { return FHandle != platform::InvalidFile; }
  // Closes the file; false when the system reports a failure.
  bool Close() {
    const platform::FileHandle Handle = FHandle;
    FHandle = platform::InvalidFile;
    return Handle == platform::InvalidFile || platform::CloseFile(Handle);
  }

private:
  platform::FileHandle FHandle;
};

namespace {

// Removes a leftover of this system's at the hidden name Entry; true when the name is free
// now. Whatever else sits there stays.
bool ClearLeftover(const platform::DirectoryHandle& Directory, const std::string& Entry,
                   platform::FileHandle Edited) {
  platform::HiddenEntry Found;
  const platform::FileHandle Leftover = platform::OpenOwnLeftover(Directory, Entry, Edited, Found);
  if (Found != platform::HiddenEntry::Own)
    return Found == platform::HiddenEntry::Free;
  platform::FileIdentity Identity;
  // Removed while it is held: no other run takes the name meanwhile.
  const bool Removed = platform::QueryFileIdentity(Leftover, Identity) &&
                       platform::RemoveEntryOf(Directory, Entry, Identity);
  (void)platform::CloseFile(Leftover);
  return Removed;
}

} // namespace

// A file this run makes next to the target under a hidden name of one kind: the new
// version of a replace, or the journal of an edit in place. It is held (locked) while it
// is open, so that no other run takes it for a leftover, and removed at the end of its
// scope unless it was put in place; only while its name still holds it. Its name is the
// first of the kind's names that is free or holds a leftover (ClearLeftover); whatever else
// sits at a name is left alone and never written through.
class TFileTarget::THiddenFile {
public:
  THiddenFile(const platform::DirectoryHandle& Directory, std::string Target, const char* Kind,
              platform::FileHandle Edited)
      : FDirectory(Directory), FTarget(std::move(Target)), FKind(Kind), FEdited(Edited) {}
  ~THiddenFile() { Abandon(); }
  THiddenFile(const THiddenFile&) = delete;
  THiddenFile& operator=(const THiddenFile&) = delete;

  const std::string& Entry() const { return FEntry; }
  platform::FileHandle& Handle() { return FFile.Handle(); }
  bool Unnamed() const { return FUnnamed; }

  platform::NewFile Create(bool Replacement) {
    platform::NewFile Result = platform::NewFile::Failed;
    for (int Attempt = 0; Attempt < HiddenNames; ++Attempt) {
      const std::string Entry = HiddenName(FTarget, FKind, Attempt);
      // A leftover goes, and the name is tried once more.
      for (int Try = 0; Try < 2; ++Try) {
        FFile.Handle() = platform::CreateNewFile(FDirectory, Entry, Replacement, FUnnamed, Result);
        if (FFile.IsOpen()) {
          // Without its identity it could not be told from another file later: a named one
          // stays as a leftover, which the next run removes.
          if (!platform::QueryFileIdentity(FFile.Handle(), FIdentity)) {
            (void)FFile.Close();
            return platform::NewFile::Failed;
          }
          FEntry = Entry; // an unnamed file takes it (or the next free one) when it is named
          FNamed = !FUnnamed;
          return Result;
        }
        if (Result != platform::NewFile::Failed || !Taken(Entry))
          return Result;
        if (Try == 1 || !ClearLeftover(FDirectory, Entry, FEdited))
          break;
      }
    }
    return Result;
  }
  // Writes the pieces where the file stands.
  void Write(const std::vector<std::string_view>& Pieces, const std::string& FileName) {
    if (!platform::WritePieces(FFile.Handle(), Pieces))
      throw EWriteError(FileMessage(WriteErrorFormat, FileName));
  }
  // Gives the file the target's owner, group, permissions and attributes: after the last
  // write, which would clear a set-user-ID or set-group-ID bit given before it.
  bool CopyMetadataOf(TOpenFile& Target) {
    return platform::CopyFileMetadata(Target.Handle(), FFile.Handle());
  }
  // Flushes the content and the metadata; its identity then. An interrupt that arrived
  // meanwhile stops it here, before it can take the file's place or be copied in. The
  // change time is left out of the identity: the rename or link that follows moves it.
  platform::FileIdentity Finish(const std::string& FileName) {
    if (!platform::FlushFileToDisk(FFile.Handle()))
      throw EWriteError(FileMessage(WriteErrorFormat, FileName));
    if (platform::InterruptRequested())
      throw EWriteError(FileMessage(InterruptedFormat, FileName));
    platform::FileIdentity Written;
    if (!platform::QueryFileIdentity(FFile.Handle(), Written))
      throw EWriteError(FileMessage(WriteErrorFormat, FileName));
    Written.ChangeTime = platform::FileIdentity::UnknownTime;
    return Written;
  }
  // Gives an unnamed file its hidden name: the first that is free or holds a leftover.
  bool Name() {
    if (!FUnnamed)
      return true; // named when it was created
    for (int Attempt = 0; Attempt < HiddenNames; ++Attempt) {
      const std::string Entry = HiddenName(FTarget, FKind, Attempt);
      for (int Try = 0; Try < 2; ++Try) {
        bool Taken = false;
        if (platform::NameNewFile(FFile.Handle(), FDirectory, Entry, FUnnamed, Taken)) {
          FEntry = Entry;
          FNamed = true;
          FUnnamed = false;
          return true;
        }
        if (!Taken)
          return false;
        if (Try == 1 || !ClearLeftover(FDirectory, Entry, FEdited))
          break;
      }
    }
    return false;
  }
  // The file now has its final name (or is to stay where it is): nothing to remove any
  // more. False when the system reports a failure at the close.
  bool Keep() {
    FNamed = false;
    return FFile.Close();
  }
  // Removes its hidden name while that still holds this file, then closes it.
  void Abandon() {
    if (FNamed)
      (void)platform::RemoveEntryOf(FDirectory, FEntry, FIdentity);
    FNamed = false;
    (void)FFile.Close();
  }

private:
  bool Taken(const std::string& Entry) const {
    platform::FileIdentity Present;
    return platform::QueryEntryIdentity(FDirectory, Entry, Present);
  }

  const platform::DirectoryHandle& FDirectory;
  std::string FTarget; // the entry of the file it is made for
  const char* FKind;
  platform::FileHandle FEdited; // the target's open handle, or InvalidFile
  std::string FEntry;           // its hidden name
  platform::FileIdentity FIdentity;
  TOpenFile FFile{platform::InvalidFile};
  bool FUnnamed = false;
  bool FNamed = false; // it has the hidden name, which must go when it is abandoned
};

TFileTarget::TFileTarget(const std::string& SystemName) : FFileName(SystemName) {
  const std::string Resolved = platform::ResolveLinks(SystemName, FResolveFailure);
  std::string Directory;
  // A broken or endless chain of links, or a name of no file: nothing can be read or
  // written, and there is no file to read. A chain that could not be examined is no
  // missing file: opening it fails with the reason.
  if (Resolved.empty() || !platform::SplitFileName(Resolved, Directory, FEntry)) {
    FEntry.clear();
    FDirectory.Missing = FResolveFailure.empty();
    return;
  }
  FDirectory = platform::OpenDirectory(Directory);
}

TFileTarget::~TFileTarget() { platform::CloseDirectory(FDirectory); }

std::string TFileTarget::NewVersionName(const std::string& Entry, int Attempt) {
  return HiddenName(Entry, ".dirpin-tmp", Attempt);
}

std::string TFileTarget::JournalName(const std::string& Entry, int Attempt) {
  return HiddenName(Entry, ".dirpin-journal", Attempt);
}

bool TFileTarget::WaitForHolder() {
  // An interrupt ends the wait: the run fails as it would without one.
  if (FWaited >= tuning::HeldFileWaitMilliseconds || platform::InterruptRequested())
    return false;
  const int Pause = std::min(FNextPause, tuning::HeldFileWaitMilliseconds - FWaited);
  std::this_thread::sleep_for(std::chrono::milliseconds(Pause));
  FWaited += Pause;
  FNextPause = std::min(2 * FNextPause, tuning::HeldFileLongestPauseMilliseconds);
  return true;
}

platform::FileHandle TFileTarget::OpenEntry(bool ForWriting, platform::EntryOpen& Result,
                                            bool& Waited) {
  // Where the system queues the waiters, the open waits there for what is left of the
  // bound; elsewhere it is tried again after pauses. Nothing is held between the tries:
  // the open that failed took no lock.
  for (;;) {
    const int Left = platform::OpensWaitForHolders() && !platform::InterruptRequested()
                         ? std::max(0, tuning::HeldFileWaitMilliseconds - FWaited)
                         : 0;
    const auto Start = std::chrono::steady_clock::now();
    bool WaitedNow = false;
    const platform::FileHandle File =
        ForWriting ? platform::OpenEntryForWriting(FDirectory, FEntry, Result, Left, WaitedNow)
                   : platform::OpenEntryForReading(FDirectory, FEntry, Result, Left, WaitedNow);
    if (WaitedNow) {
      Waited = true;
      FWaited += static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - Start)
                                      .count());
      if (Result == platform::EntryOpen::Held)
        FWaited = std::max(FWaited, tuning::HeldFileWaitMilliseconds);
    }
    if (Result != platform::EntryOpen::Held || platform::OpensWaitForHolders() || !WaitForHolder())
      return File;
    Waited = true;
  }
}

void TFileTarget::ClearLeftovers(platform::FileHandle Edited) {
  for (int Attempt = 0; Attempt < HiddenNames; ++Attempt)
    (void)ClearLeftover(FDirectory, NewVersionName(FEntry, Attempt), Edited);
}

bool TFileTarget::FinishInterruptedEdits(TOpenFile& Reading) {
  bool Present = false;
  for (int Attempt = 0; Attempt < HiddenNames && !Present; ++Attempt) {
    platform::FileIdentity Journal;
    Present = platform::QueryEntryIdentity(FDirectory, JournalName(FEntry, Attempt), Journal);
  }
  if (!Present)
    return false;
  // The edit is finished (or the journal dropped) under the file's exclusive lock, so that
  // no other run reads or writes it meanwhile; nothing cuts it off half way. The file is
  // opened for reading again afterwards.
  (void)Reading.Close();
  TInterruptsDeferred Interrupts;
  platform::EntryOpen Opened;
  bool Waited = false;
  TOpenFile Target(OpenEntry(/*ForWriting=*/true, Opened, Waited));
  if (!Target.IsOpen())
    return true; // what the read finds is reported there
  for (int Attempt = 0; Attempt < HiddenNames; ++Attempt) {
    const std::string Entry = JournalName(FEntry, Attempt);
    platform::HiddenEntry Found;
    TOpenFile Journal(platform::OpenOwnLeftover(FDirectory, Entry, Target.Handle(), Found));
    if (Journal.IsOpen())
      FinishEdit(Target, Journal, Entry);
  }
  return true;
}

void TFileTarget::FinishEdit(TOpenFile& Target, TOpenFile& Journal, const std::string& Entry) {
  platform::FileIdentity JournalIdentity, Identity, Recorded;
  const std::int64_t JournalSize = platform::FileSize(Journal.Handle());
  if (JournalSize < 0 || !platform::QueryFileIdentity(Journal.Handle(), JournalIdentity) ||
      !platform::QueryFileIdentity(Target.Handle(), Identity))
    FailWrite();
  std::string Text(static_cast<std::size_t>(JournalSize), '\0');
  if (platform::ReadFile(Journal.Handle(), Text.data(), JournalSize) != JournalSize)
    FailWrite();
  std::string_view Old, New;
  if (ParseJournal(Text, Recorded, Old, New) && Recorded.SameFile(Identity)) {
    std::string Now(static_cast<std::size_t>(Identity.Size), '\0');
    if (!platform::SeekFile(Target.Handle(), 0) ||
        platform::ReadFile(Target.Handle(), Now.data(), Identity.Size) != Identity.Size)
      FailWrite();
    if (Now != New && IsInterruptedCopy(Now, Old, New) && !CopyIn(Target, {New}))
      FailWrite(); // the journal stays for the next run
  }
  // Done, or not this file's any more: the journal goes, and the file is used as it is.
  if (!platform::RemoveEntryOf(FDirectory, Entry, JournalIdentity))
    FailWrite();
  (void)platform::FlushDirectory(FDirectory); // a journal that comes back is dropped again
}

std::unique_ptr<TFileStream> TFileTarget::Open(bool MissingAllowed) {
  FChangedAfterWait = false; // what a failed write found is read now
  if (!FResolveFailure.empty())
    throw EFOpenError(FileMessage(OpenErrorFormat, FFileName) + ": " + FResolveFailure);
  platform::EntryOpen Result = platform::EntryOpen::Missing;
  bool Waited = false;
  auto OpenForReading = [&] {
    return FDirectory.IsOpen() ? OpenEntry(/*ForWriting=*/false, Result, Waited)
                               : platform::InvalidFile;
  };
  // A privileged run edits a file reached through another user's link only when that
  // user owns the file.
  auto LinksAllow = [&](TOpenFile& Opened) {
    return platform::LinksAllowFile(FFileName, FDirectory, Opened.Handle());
  };
  TOpenFile File(OpenForReading());
  // An edit in place that a run before this one did not finish is finished first. The
  // links are judged once for each file opened: only a file opened again is judged again.
  bool Allowed = File.IsOpen() && LinksAllow(File);
  if (Allowed && FinishInterruptedEdits(File)) {
    File.Handle() = OpenForReading();
    Allowed = false;
  }
  if (!File.IsOpen()) {
    const bool Missing =
        FDirectory.IsOpen() ? Result == platform::EntryOpen::Missing : FDirectory.Missing;
    if (Missing && MissingAllowed)
      return nullptr;
    throw EFOpenError(FileMessage(
        Result == platform::EntryOpen::Held ? InUseOpenFormat : OpenErrorFormat, FFileName));
  }
  if (!Allowed && !LinksAllow(File))
    throw EFOpenError(FileMessage(OpenErrorFormat, FFileName));
  // What an earlier run left behind and no live run holds goes, whether or not this run
  // writes.
  ClearLeftovers(File.Handle());
  // The stream takes the file over only once it exists: a failure to make it closes the
  // file (and lets its lock go) here.
  auto Stream = std::make_unique<TFileStream>(File.Handle(), FFileName, TFileMode::OpenRead);
  File.Handle() = platform::InvalidFile;
  if (!platform::QueryFileIdentity(Stream->Handle(), FRead))
    throw EFOpenError(FileMessage(OpenErrorFormat, FFileName)); // it cannot be examined
  FWasRead = true;
  FReadByOpen = true;
  FKnownMissing = false;
  return Stream;
}

bool TFileTarget::OpenIfPresent() {
  FOpened = Open(/*MissingAllowed=*/true);
  FKnownMissing = !FOpened;
  return FOpened != nullptr;
}

std::unique_ptr<TFileStream> TFileTarget::OpenForReading() {
  if (FOpened)
    return std::move(FOpened);
  return Open(/*MissingAllowed=*/false);
}

std::int64_t TFileTarget::SizeEstimate() const {
  if (FWasRead)
    return FRead.Size;
  platform::FileIdentity Now;
  return platform::QueryEntryIdentity(FDirectory, FEntry, Now) ? Now.Size : -1;
}

void TFileTarget::Remember(const platform::FileIdentity& Written) {
  // What this write made is what a later write must find: the file exists now.
  FWasRead = true;
  FReadByOpen = false;
  FKnownMissing = false;
  FRead = Written;
}

void TFileTarget::FailChanged(bool Waited) {
  FChangedAfterWait = Waited;
  throw EWriteError(FileMessage(ChangedFormat, FFileName));
}

void TFileTarget::FailWrite() const { throw EWriteError(FileMessage(WriteErrorFormat, FFileName)); }

void TFileTarget::FailCreate() const {
  throw EFCreateError(FileMessage(CreateErrorFormat, FFileName));
}

void TFileTarget::FailInUse() const { throw EWriteError(FileMessage(InUseWriteFormat, FFileName)); }

void TFileTarget::Write(const std::vector<std::string_view>& Pieces) {
  TInterruptsDeferred Interrupts; // first: everything below is cleaned up before it acts
  if (!FWriting) {
    FWriting = true;
    FRereadsEnd = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(tuning::HeldFileWaitMilliseconds);
  }
  FLastWritePath = TWritePath::None;
  FChangedAfterWait = false;
  // The open found no file: this write creates one, and never replaces one that appeared
  // since.
  if (FKnownMissing)
    return Create(Pieces);
  platform::EntryOpen Opened = platform::EntryOpen::Missing;
  bool Waited = false;
  TOpenFile Target(FDirectory.IsOpen() ? OpenEntry(/*ForWriting=*/true, Opened, Waited)
                                       : platform::InvalidFile);
  if (!Target.IsOpen()) {
    // A file that was read and is gone now, or is something else now, is not the file
    // that was read: it is neither created again nor written through.
    if (FWasRead &&
        (Opened == platform::EntryOpen::Missing || Opened == platform::EntryOpen::NotAFile))
      FailChanged(Waited);
    if (Opened == platform::EntryOpen::Missing && !FEntry.empty() && FDirectory.IsOpen())
      return Create(Pieces);
    if (Opened == platform::EntryOpen::Held)
      FailInUse();
    FailCreate();
  }

  // The file opened must be the one read, as it was then, and still be the one the name
  // shows.
  platform::FileIdentity Identity, Entry;
  if (!platform::QueryFileIdentity(Target.Handle(), Identity))
    FailWrite();
  if (Identity.LinkCount == 0 || !platform::QueryEntryIdentity(FDirectory, FEntry, Entry) ||
      !Entry.SameFile(Identity))
    FailChanged(Waited);
  // A file saved since it was read (by another run, which the lock queue let in between
  // this run's read and this write, or by another program) is worth reading again, as
  // after a wait: for as long as the wait's bound from this target's first write, so that
  // a file that keeps changing ends the run. A file changed since this target wrote it is
  // not: what was written is what the caller had.
  if (FWasRead && !Identity.SameState(FRead))
    FailChanged(Waited || (FReadByOpen && std::chrono::steady_clock::now() < FRereadsEnd));

  // Where a rename would lose the file's other names or could not be made durable, or
  // would be refused, the file is edited in place.
  const bool InPlace = Identity.LinkCount > 1 ||
                       platform::IsMountedOnItsOwn(Target.Handle(), FDirectory) ||
                       !platform::CanFlushDirectory(FDirectory);
  if (!InPlace && Replace(Target, Identity, Pieces, Waited)) {
    FLastWritePath = TWritePath::Replaced;
    return;
  }
  WriteInPlace(Target, Identity, Pieces);
  FLastWritePath = TWritePath::InPlace;
}

bool TFileTarget::Replace(TOpenFile& Target, const platform::FileIdentity& Identity,
                          const std::vector<std::string_view>& Pieces, bool& Waited) {
  THiddenFile Fresh(FDirectory, FEntry, ".dirpin-tmp", Target.Handle());
  switch (Fresh.Create(/*Replacement=*/true)) {
  case platform::NewFile::Created:
    break;
  case platform::NewFile::NotAllowed:
    return false;
  case platform::NewFile::Failed:
    FailCreate();
  }
  Fresh.Write(Pieces, FFileName);
  if (!Fresh.CopyMetadataOf(Target))
    return false; // a new file would lose the owner, the group or an attribute
  const platform::FileIdentity Written = Fresh.Finish(FFileName);
  if (!Fresh.Name())
    FailWrite();

  // Where the replace had to let go of the old file, it is taken again and must be as it
  // was.
  auto TakeBack = [&] {
    if (Target.IsOpen())
      return;
    platform::EntryOpen Opened;
    Target.Handle() = OpenEntry(/*ForWriting=*/true, Opened, Waited);
    if (!Target.IsOpen()) {
      if (Opened == platform::EntryOpen::Held)
        FailInUse();
      FailCreate();
    }
    platform::FileIdentity Now;
    if (!platform::QueryFileIdentity(Target.Handle(), Now) || !Now.SameState(Identity))
      FailChanged(Waited);
  };
  for (;;) {
    // Nothing may have replaced or changed the file meanwhile (a program that ignores the
    // lock). The rename itself refuses a file that took the name since, where the system
    // can exchange names; an edit in place of the old file from here on is beyond reach.
    platform::FileIdentity Now, Entry;
    if (!platform::QueryFileIdentity(Target.Handle(), Now) || !Now.SameState(Identity) ||
        !platform::QueryEntryIdentity(FDirectory, FEntry, Entry) || !Entry.SameFile(Identity))
      FailChanged(Waited);
    const platform::Rename Renamed =
        platform::ReplaceEntry(FDirectory, Fresh.Entry(), FEntry, Target.Handle(), Fresh.Handle());
    if (Renamed == platform::Rename::Done)
      break;
    if (Renamed == platform::Rename::Refused) {
      Fresh.Abandon();
      TakeBack(); // the old file is untouched
      return false;
    }
    if (Renamed == platform::Rename::Failed)
      FailWrite();
    if (Renamed == platform::Rename::Changed)
      FailChanged(Waited);
    // Held by another program (Windows): tried again a while, the old file taken back.
    if (!WaitForHolder())
      FailInUse();
    Waited = true;
    TakeBack();
  }
  const bool Closed = Fresh.Keep();
  Remember(Written);
  if (!platform::FlushDirectory(FDirectory))
    throw EWriteError(FileMessage(DirectoryFlushFormat, FFileName));
  if (!Closed)
    throw EWriteError(FileMessage(ClosedFormat, FFileName));
  return true;
}

void TFileTarget::Create(const std::vector<std::string_view>& Pieces) {
  // A new file appears complete or not at all, and never replaces a file that appeared
  // meanwhile. A privileged run creates no file through another user's link.
  if (FEntry.empty() || !FDirectory.IsOpen() ||
      !platform::LinksAllowFile(FFileName, FDirectory, platform::InvalidFile))
    FailCreate();
  THiddenFile Fresh(FDirectory, FEntry, ".dirpin-tmp", platform::InvalidFile);
  if (Fresh.Create(/*Replacement=*/false) != platform::NewFile::Created)
    FailCreate();
  Fresh.Write(Pieces, FFileName);
  const platform::FileIdentity Written = Fresh.Finish(FFileName);
  // An unnamed file takes the name itself; a named one moves there from its hidden name.
  bool Taken = false;
  if (Fresh.Unnamed() ? !platform::NameNewFile(Fresh.Handle(), FDirectory, FEntry, true, Taken)
                      : !platform::MoveNewEntry(FDirectory, Fresh.Entry(), FEntry, Fresh.Handle()))
    FailCreate();
  const bool Closed = Fresh.Keep();
  Remember(Written);
  if (!platform::FlushDirectory(FDirectory))
    throw EWriteError(FileMessage(DirectoryFlushFormat, FFileName));
  if (!Closed)
    throw EWriteError(FileMessage(ClosedFormat, FFileName));
  FLastWritePath = TWritePath::Created;
}

bool TFileTarget::CopyIn(TOpenFile& Target, const std::vector<std::string_view>& Pieces) {
  // A full disk or a file-size limit fails at the reservation, before any byte of the old
  // content is overwritten.
  const platform::FileHandle File = Target.Handle();
  const std::int64_t Length = TotalLength(Pieces);
  return platform::ReserveFileSize(File, Length) && platform::SeekFile(File, 0) &&
         platform::WritePieces(File, Pieces) && platform::TruncateFile(File, Length) &&
         platform::FlushFileToDisk(File);
}

void TFileTarget::WriteInPlace(TOpenFile& Target, const platform::FileIdentity& Identity,
                               const std::vector<std::string_view>& Pieces) {
  const platform::FileHandle File = Target.Handle();
  // The old content: for the journal, and to be given back when a write fails part-way.
  std::string Old(static_cast<std::size_t>(Identity.Size), '\0');
  if (!platform::SeekFile(File, 0) ||
      platform::ReadFile(File, Old.data(), Identity.Size) != Identity.Size)
    FailWrite();
  // The journal: both texts on the disk under a hidden name before a byte of the file is
  // overwritten, so that a run after a kill or a power loss finishes the copy. Where the
  // directory takes no new file, or has no room for both texts (or a file-size limit
  // refuses them) while it may still have room for the edit itself, the edit goes on
  // without one, as it did before journals.
  THiddenFile Journal(FDirectory, FEntry, ".dirpin-journal", File);
  switch (Journal.Create(/*Replacement=*/true)) {
  case platform::NewFile::Created: {
    const std::string Header = JournalHeaderOf(Identity, Old, Pieces);
    std::vector<std::string_view> Content{Header, Old};
    Content.insert(Content.end(), Pieces.begin(), Pieces.end());
    if (!platform::WritePieces(Journal.Handle(), Content)) {
      if (!platform::WriteFailedForRoom())
        FailWrite();
      Journal.Abandon();
      break;
    }
    (void)Journal.Finish(FFileName); // an interrupt that arrived stops the edit here
    // Where the directory cannot be flushed (it may not be read), the journal still
    // serves a run after a kill.
    if (!Journal.Name() ||
        (platform::CanFlushDirectory(FDirectory) && !platform::FlushDirectory(FDirectory)))
      FailWrite();
    break;
  }
  case platform::NewFile::NotAllowed:
    break;
  case platform::NewFile::Failed:
    FailWrite();
  }
  // An interrupt that arrived meanwhile stops the edit here, while the file is untouched:
  // the reservation below may already lengthen it.
  if (platform::InterruptRequested())
    throw EWriteError(FileMessage(InterruptedFormat, FFileName));
  if (!CopyIn(Target, Pieces)) {
    // As far as the system still lets it: the old bytes, the old length, on the disk. Where
    // that fails too, the journal stays, and the next run finishes the copy.
    if (platform::SeekFile(File, 0) &&
        platform::WriteFile(File, Old.data(), Identity.Size) == Identity.Size &&
        platform::TruncateFile(File, Identity.Size) && platform::FlushFileToDisk(File))
      Journal.Abandon();
    else
      (void)Journal.Keep();
    FailWrite();
  }
  Journal.Abandon();
  // Where the system cannot tell what was written, a later write is refused as if the
  // file had changed.
  platform::FileIdentity Written;
  Remember(platform::QueryFileIdentity(File, Written) ? Written : platform::FileIdentity());
  // The new text is on the disk: a close that fails now does not take it back.
  if (!Target.Close())
    throw EWriteError(FileMessage(ClosedFormat, FFileName));
}

} // namespace tes
