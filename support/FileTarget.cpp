// The crash-safe write-back of a file that was read: identity checks, the atomic replace
// and the in-place edit where a replace would lose something.
#include "support/FileTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The longest name of a directory entry on the common file systems (bytes on POSIX, UTF-16
// units on Windows; a UTF-8 name never has fewer bytes than units).
constexpr std::size_t LongestEntry = 255;
// The names of a new version tried before the write gives up: each one that is taken by
// something this run may not remove (another user's file, a link, a directory) leads to
// the next.
constexpr int NewVersionNames = 8;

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

// The new version of a file while it is written: removed at the end of its scope unless it
// was put in place. Its hidden name is the first of the file's new-version names that is
// free or holds a leftover this run may remove; whatever else sits at a name is left alone
// and never written through.
class TFileTarget::TNewVersion {
public:
  TNewVersion(const platform::DirectoryHandle& Directory, std::string Target)
      : FDirectory(Directory), FTarget(std::move(Target)) {}
  ~TNewVersion() { Abandon(); }
  TNewVersion(const TNewVersion&) = delete;
  TNewVersion& operator=(const TNewVersion&) = delete;

  const std::string& Entry() const { return FEntry; }

  platform::NewFile Create(bool Replacement) {
    platform::NewFile Result = platform::NewFile::Failed;
    for (int Attempt = 0; Attempt < NewVersionNames; ++Attempt) {
      const std::string Entry = NewVersionName(FTarget, Attempt);
      // A leftover this run may remove goes, and the name is tried once more.
      for (int Try = 0; Try < 2; ++Try) {
        FFile.Handle() = platform::CreateNewFile(FDirectory, Entry, Replacement, FUnnamed, Result);
        if (FFile.IsOpen()) {
          FEntry = Entry; // an unnamed file takes it (or the next free one) when it is named
          FNamed = !FUnnamed;
          return Result;
        }
        if (Result != platform::NewFile::Failed || !Taken(Entry))
          return Result;
        if (Try == 1 || !platform::RemoveFileEntry(FDirectory, Entry))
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
  // Gives the new version the old file's owner, group, permissions and attributes: after
  // the last write, which would clear a set-user-ID or set-group-ID bit given before it.
  bool CopyMetadataOf(TOpenFile& Target) {
    return platform::CopyFileMetadata(Target.Handle(), FFile.Handle());
  }
  // Flushes the content and the metadata, gives the file its hidden name and closes it; its
  // identity then. An interrupt that arrived meanwhile stops it here, before it can take
  // the file's place. The change time is left out of the identity: the rename or link that
  // follows moves it.
  platform::FileIdentity Finish(const std::string& FileName) {
    if (!platform::FlushFileToDisk(FFile.Handle()))
      throw EWriteError(FileMessage(WriteErrorFormat, FileName));
    if (platform::InterruptRequested())
      throw EWriteError(FileMessage(InterruptedFormat, FileName));
    platform::FileIdentity Written;
    if (!Name() || !platform::QueryFileIdentity(FFile.Handle(), Written) || !FFile.Close())
      throw EWriteError(FileMessage(WriteErrorFormat, FileName));
    Written.ChangeTime = platform::FileIdentity::UnknownTime;
    return Written;
  }
  // The file now has its final name: nothing to remove any more.
  void PutInPlace() { FNamed = false; }
  // Closes the file, and removes it while it still has its hidden name.
  void Abandon() {
    (void)FFile.Close();
    if (FNamed)
      platform::RemoveFileEntry(FDirectory, FEntry);
    FNamed = false;
  }

private:
  bool Taken(const std::string& Entry) const {
    platform::FileIdentity Present;
    return platform::QueryEntryIdentity(FDirectory, Entry, Present);
  }
  bool Name() {
    if (!FUnnamed)
      return true; // named when it was created
    // Naming removes a leftover it may remove at a name; whatever else holds one leads to
    // the next.
    for (int Attempt = 0; Attempt < NewVersionNames; ++Attempt) {
      const std::string Entry = NewVersionName(FTarget, Attempt);
      if (platform::NameNewFile(FFile.Handle(), FDirectory, Entry, FUnnamed)) {
        FEntry = Entry;
        FNamed = true;
        return true;
      }
      if (!Taken(Entry))
        return false;
    }
    return false;
  }

  const platform::DirectoryHandle& FDirectory;
  std::string FTarget; // the entry of the file it is the new version of
  std::string FEntry;  // its hidden name
  TOpenFile FFile{platform::InvalidFile};
  bool FUnnamed = false;
  bool FNamed = false; // it has the hidden name, which must go when it is abandoned
};

TFileTarget::TFileTarget(const std::string& SystemName) : FFileName(SystemName) {
  const std::string Resolved = platform::ResolveLinks(SystemName);
  std::string Directory;
  // A broken or endless chain of links, or a name of no file: nothing can be read or
  // written, and there is no file to read.
  if (Resolved.empty() || !platform::SplitFileName(Resolved, Directory, FEntry)) {
    FEntry.clear();
    FDirectory.Missing = true;
    return;
  }
  FDirectory = platform::OpenDirectory(Directory);
}

TFileTarget::~TFileTarget() { platform::CloseDirectory(FDirectory); }

namespace {

// FNV-1a, 64 bits: a short, stable stand-in for a name too long to be part of another.
std::string HashOf(const std::string& Text) {
  std::uint64_t Hash = 14695981039346656037ULL;
  for (unsigned char C : Text)
    Hash = (Hash ^ C) * 1099511628211ULL;
  char Digits[17];
  std::snprintf(Digits, sizeof Digits, "%016llx", static_cast<unsigned long long>(Hash));
  return Digits;
}

} // namespace

std::string TFileTarget::NewVersionName(const std::string& Entry, int Attempt) {
  const std::string Suffix = Attempt == 0 ? std::string() : "." + std::to_string(Attempt);
  std::string Name = "." + Entry + ".dirpin-tmp";
  if (Name.size() + Suffix.size() > LongestEntry)
    Name = ".dirpin-" + HashOf(Entry) + ".tmp";
  return Name + Suffix;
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
  // Nothing is held between the tries: the open that failed took no lock.
  for (;;) {
    const platform::FileHandle File =
        ForWriting ? platform::OpenEntryForWriting(FDirectory, FEntry, Result)
                   : platform::OpenEntryForReading(FDirectory, FEntry, Result);
    if (Result != platform::EntryOpen::Held || !WaitForHolder())
      return File;
    Waited = true;
  }
}

std::unique_ptr<TFileStream> TFileTarget::Open(bool MissingAllowed) {
  FChangedAfterWait = false; // what a failed write found is read now
  platform::EntryOpen Result = platform::EntryOpen::Missing;
  bool Waited = false;
  TOpenFile File(FDirectory.IsOpen() ? OpenEntry(/*ForWriting=*/false, Result, Waited)
                                     : platform::InvalidFile);
  if (!File.IsOpen()) {
    const bool Missing =
        FDirectory.IsOpen() ? Result == platform::EntryOpen::Missing : FDirectory.Missing;
    if (Missing && MissingAllowed)
      return nullptr;
    throw EFOpenError(FileMessage(OpenErrorFormat, FFileName));
  }
  // A privileged run edits a file reached through another user's link only when that
  // user owns the file.
  if (!platform::LinksAllowFile(FFileName, FDirectory, File.Handle()))
    throw EFOpenError(FileMessage(OpenErrorFormat, FFileName));
  // The stream takes the file over only once it exists: a failure to make it closes the
  // file (and lets its lock go) here.
  auto Stream = std::make_unique<TFileStream>(File.Handle(), FFileName, TFileMode::OpenRead);
  File.Handle() = platform::InvalidFile;
  if (!platform::QueryFileIdentity(Stream->Handle(), FRead))
    throw EFOpenError(FileMessage(OpenErrorFormat, FFileName)); // it cannot be examined
  FWasRead = true;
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
  // What this write made is what a later write must find.
  FWasRead = true;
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

void TFileTarget::Write(const std::vector<std::string_view>& Pieces) {
  TInterruptsDeferred Interrupts; // first: everything below is cleaned up before it acts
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
    FailCreate();
  }

  // The file opened must be the one read, as it was then, and still be the one the name
  // shows.
  platform::FileIdentity Identity, Entry;
  if (!platform::QueryFileIdentity(Target.Handle(), Identity))
    FailWrite();
  if ((FWasRead && !Identity.SameState(FRead)) || Identity.LinkCount == 0 ||
      !platform::QueryEntryIdentity(FDirectory, FEntry, Entry) || !Entry.SameFile(Identity))
    FailChanged(Waited);

  // Where a rename would lose the file's other names or could not be made durable, or
  // would be refused, the file is edited in place.
  const bool InPlace = Identity.LinkCount > 1 ||
                       platform::IsMountedOnItsOwn(Target.Handle(), FDirectory) ||
                       !platform::CanFlushDirectory(FDirectory);
  if (!InPlace && Replace(Target, Identity, Pieces, Waited)) {
    FLastWritePath = TWritePath::Replaced;
    return;
  }
  WriteInPlace(Target, Identity, Pieces, TotalLength(Pieces));
  FLastWritePath = TWritePath::InPlace;
}

bool TFileTarget::Replace(TOpenFile& Target, const platform::FileIdentity& Identity,
                          const std::vector<std::string_view>& Pieces, bool& Waited) {
  TNewVersion Fresh(FDirectory, FEntry);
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

  // Where the replace had to let go of the old file, it is taken again and must be as it
  // was.
  auto TakeBack = [&] {
    if (Target.IsOpen())
      return;
    platform::EntryOpen Opened;
    Target.Handle() = OpenEntry(/*ForWriting=*/true, Opened, Waited);
    if (!Target.IsOpen())
      FailCreate();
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
        platform::ReplaceEntry(FDirectory, Fresh.Entry(), FEntry, Target.Handle());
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
      FailCreate();
    Waited = true;
    TakeBack();
  }
  Fresh.PutInPlace();
  Remember(Written);
  if (!platform::FlushDirectory(FDirectory))
    throw EWriteError(FileMessage(DirectoryFlushFormat, FFileName));
  return true;
}

void TFileTarget::Create(const std::vector<std::string_view>& Pieces) {
  // A new file appears complete or not at all, and never replaces a file that appeared
  // meanwhile. A privileged run creates no file through another user's link.
  if (FEntry.empty() || !FDirectory.IsOpen() ||
      !platform::LinksAllowFile(FFileName, FDirectory, platform::InvalidFile))
    FailCreate();
  TNewVersion Fresh(FDirectory, FEntry);
  if (Fresh.Create(/*Replacement=*/false) != platform::NewFile::Created)
    FailCreate();
  Fresh.Write(Pieces, FFileName);
  const platform::FileIdentity Written = Fresh.Finish(FFileName);
  if (!platform::LinkNewEntry(FDirectory, Fresh.Entry(), FEntry))
    FailCreate();
  Fresh.Abandon(); // the temporary name goes; the file stays under its own
  Remember(Written);
  if (!platform::FlushDirectory(FDirectory))
    throw EWriteError(FileMessage(DirectoryFlushFormat, FFileName));
  FLastWritePath = TWritePath::Created;
}

void TFileTarget::WriteInPlace(TOpenFile& Target, const platform::FileIdentity& Identity,
                               const std::vector<std::string_view>& Pieces, std::int64_t Length) {
  const platform::FileHandle File = Target.Handle();
  // A leftover of an earlier run that died between naming and renaming goes: this run
  // holds the file, so nobody else is putting one in place.
  platform::RemoveFileEntry(FDirectory, NewVersionName(FEntry));
  // The old content, to be given back when a write fails part-way.
  std::string Old(static_cast<std::size_t>(Identity.Size), '\0');
  if (!platform::SeekFile(File, 0) ||
      platform::ReadFile(File, Old.data(), Identity.Size) != Identity.Size)
    FailWrite();
  // An interrupt that arrived meanwhile stops the edit here, while the file is untouched:
  // the reservation below may already lengthen it.
  if (platform::InterruptRequested())
    throw EWriteError(FileMessage(InterruptedFormat, FFileName));
  // A full disk or a file-size limit fails here, before any byte of the old content is
  // overwritten.
  if (!platform::ReserveFileSize(File, Length))
    FailWrite();
  if (!platform::SeekFile(File, 0) || !platform::WritePieces(File, Pieces) ||
      !platform::TruncateFile(File, Length) || !platform::FlushFileToDisk(File)) {
    // As far as the system still lets it: the old bytes, the old length, on the disk.
    if (platform::SeekFile(File, 0) &&
        platform::WriteFile(File, Old.data(), Identity.Size) == Identity.Size &&
        platform::TruncateFile(File, Identity.Size))
      (void)platform::FlushFileToDisk(File);
    FailWrite();
  }
  // Where the system cannot tell what was written, a later write is refused as if the
  // file had changed.
  platform::FileIdentity Written;
  Remember(platform::QueryFileIdentity(File, Written) ? Written : platform::FileIdentity());
  // The new text is on the disk: a close that fails now does not take it back.
  if (!Target.Close())
    throw EWriteError(FileMessage(ClosedFormat, FFileName));
}

} // namespace tes
