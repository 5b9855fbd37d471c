// The crash-safe write-back of a file that was read: identity checks, the atomic replace
// and the in-place edit where a replace would lose something.
#include "support/FileTarget.h"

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
const char* const InterruptedFormat = "Unable to write file \"%s\": interrupted";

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

// Writes the pieces at the file's position; pieces that lie side by side in memory (one
// thread wrote them one after the other) go out in one write.
bool WritePieces(platform::FileHandle File, const std::vector<std::string_view>& Pieces) {
  const char* Run = nullptr;
  std::size_t RunLength = 0;
  auto Flush = [&] {
    return RunLength == 0 || platform::WriteFile(File, Run, static_cast<std::int64_t>(RunLength)) ==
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
// was put in place.
class TFileTarget::TNewVersion {
public:
  TNewVersion(const platform::DirectoryHandle& Directory, std::string Entry)
      : FDirectory(Directory), FEntry(std::move(Entry)) {}
  ~TNewVersion() { Abandon(); }
  TNewVersion(const TNewVersion&) = delete;
  TNewVersion& operator=(const TNewVersion&) = delete;

  const std::string& Entry() const { return FEntry; }

  platform::NewFile Create(bool Replacement) {
    platform::NewFile Result;
    FFile.Handle() = platform::CreateNewFile(FDirectory, FEntry, Replacement, FUnnamed, Result);
    FNamed = FFile.IsOpen() && !FUnnamed;
    return Result;
  }
  // Gives the new version the old file's owner, group, permissions and attributes.
  bool CopyMetadataOf(TOpenFile& Target) {
    return platform::CopyFileMetadata(Target.Handle(), FFile.Handle());
  }
  // Writes the pieces, flushes them, gives the file its temporary name and closes it; its
  // identity then. An interrupt that arrived meanwhile stops it here, before it can take
  // the file's place.
  platform::FileIdentity Fill(const std::vector<std::string_view>& Pieces,
                              const std::string& FileName) {
    if (!WritePieces(FFile.Handle(), Pieces) || !platform::FlushFileToDisk(FFile.Handle()))
      throw EWriteError(FileMessage(WriteErrorFormat, FileName));
    if (platform::InterruptRequested())
      throw EWriteError(FileMessage(InterruptedFormat, FileName));
    platform::FileIdentity Written;
    if (!Name() || !platform::QueryFileIdentity(FFile.Handle(), Written) || !FFile.Close())
      throw EWriteError(FileMessage(WriteErrorFormat, FileName));
    return Written;
  }
  // The file now has its final name: nothing to remove any more.
  void PutInPlace() { FNamed = false; }
  // Closes the file, and removes it while it still has its temporary name.
  void Abandon() {
    (void)FFile.Close();
    if (FNamed)
      platform::RemoveFileEntry(FDirectory, FEntry);
    FNamed = false;
  }

private:
  bool Name() {
    if (!platform::NameNewFile(FFile.Handle(), FDirectory, FEntry, FUnnamed))
      return false;
    FNamed = true;
    return true;
  }

  const platform::DirectoryHandle& FDirectory;
  std::string FEntry;
  TOpenFile FFile{platform::InvalidFile};
  bool FUnnamed = false;
  bool FNamed = false; // it has the temporary name, which must go when it is abandoned
};

TFileTarget::TFileTarget(const std::string& SystemName) : FFileName(SystemName) {
  const std::string Resolved = platform::ResolveLinks(SystemName);
  std::string Directory;
  // A broken or endless chain of links, or a name of no file: nothing can be read or
  // written.
  if (Resolved.empty() || !platform::SplitFileName(Resolved, Directory, FEntry))
    return;
  FDirectory = platform::OpenDirectory(Directory);
}

TFileTarget::~TFileTarget() { platform::CloseDirectory(FDirectory); }

std::string TFileTarget::NewVersionName(const std::string& Entry) {
  return "." + Entry + ".dirpin-tmp";
}

std::unique_ptr<TFileStream> TFileTarget::OpenForReading() {
  platform::EntryOpen Result;
  TOpenFile File(platform::OpenEntryForReading(FDirectory, FEntry, Result));
  if (!File.IsOpen())
    throw EFOpenError(FileMessage(OpenErrorFormat, FFileName));
  // The stream takes the file over only once it exists: a failure to make it closes the
  // file (and lets its lock go) here.
  auto Stream = std::make_unique<TFileStream>(File.Handle(), FFileName, TFileMode::OpenRead);
  File.Handle() = platform::InvalidFile;
  if (!platform::QueryFileIdentity(Stream->Handle(), FRead))
    throw EReadError(FileMessage(ReadErrorFormat, FFileName));
  FWasRead = true;
  return Stream;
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

void TFileTarget::FailChanged() const { throw EWriteError(FileMessage(ChangedFormat, FFileName)); }

void TFileTarget::FailWrite() const { throw EWriteError(FileMessage(WriteErrorFormat, FFileName)); }

void TFileTarget::FailCreate() const {
  throw EFCreateError(FileMessage(CreateErrorFormat, FFileName));
}

void TFileTarget::Write(const std::vector<std::string_view>& Pieces) {
  TInterruptsDeferred Interrupts; // first: everything below is cleaned up before it acts
  FLastWritePath = TWritePath::None;
  platform::EntryOpen Opened;
  TOpenFile Target(platform::OpenEntryForWriting(FDirectory, FEntry, Opened));
  if (!Target.IsOpen()) {
    // A file that was read and is gone now, or is something else now, is not the file
    // that was read: it is neither created again nor written through.
    if (FWasRead &&
        (Opened == platform::EntryOpen::Missing || Opened == platform::EntryOpen::NotAFile))
      FailChanged();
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
    FailChanged();

  // A leftover of an earlier run that died between naming and renaming goes, whichever
  // way this run writes: it holds the file, so nobody else is putting one in place.
  platform::RemoveFileEntry(FDirectory, NewVersionName(FEntry));

  // Where a rename would lose the file's other names or could not be made durable, or
  // would be refused, the file is edited in place.
  const bool InPlace = Identity.LinkCount > 1 ||
                       platform::IsMountedOnItsOwn(Target.Handle(), FDirectory) ||
                       !platform::CanFlushDirectory(FDirectory);
  if (!InPlace && Replace(Target, Identity, Pieces)) {
    FLastWritePath = TWritePath::Replaced;
    return;
  }
  WriteInPlace(Target, Identity, Pieces, TotalLength(Pieces));
  FLastWritePath = TWritePath::InPlace;
}

bool TFileTarget::Replace(TOpenFile& Target, const platform::FileIdentity& Identity,
                          const std::vector<std::string_view>& Pieces) {
  TNewVersion Fresh(FDirectory, NewVersionName(FEntry));
  switch (Fresh.Create(/*Replacement=*/true)) {
  case platform::NewFile::Created:
    break;
  case platform::NewFile::NotAllowed:
    return false;
  case platform::NewFile::Failed:
    FailCreate();
  }
  if (!Fresh.CopyMetadataOf(Target))
    return false; // a new file would lose the owner, the group or an attribute

  const platform::FileIdentity Written = Fresh.Fill(Pieces, FFileName);

  // Nothing may have replaced or changed the file meanwhile (a program that ignores the
  // lock); the window left between this check and the rename is a few instructions.
  platform::FileIdentity Now, Entry;
  if (!platform::QueryFileIdentity(Target.Handle(), Now) || !Now.SameState(Identity) ||
      !platform::QueryEntryIdentity(FDirectory, FEntry, Entry) || !Entry.SameFile(Identity))
    FailChanged();
  switch (platform::ReplaceEntry(FDirectory, Fresh.Entry(), FEntry, Target.Handle())) {
  case platform::Rename::Done:
    break;
  case platform::Rename::Refused:
    Fresh.Abandon();
    // The old file is untouched; where the replace had to let go of it, it is taken again.
    if (!Target.IsOpen()) {
      platform::EntryOpen Opened;
      Target.Handle() = platform::OpenEntryForWriting(FDirectory, FEntry, Opened);
      if (!Target.IsOpen())
        FailCreate();
      if (!platform::QueryFileIdentity(Target.Handle(), Now) || !Now.SameState(Identity))
        FailChanged();
    }
    return false;
  case platform::Rename::Held:
    FailCreate();
  case platform::Rename::Failed:
    FailWrite();
  }
  Fresh.PutInPlace();
  Remember(Written);
  if (!platform::FlushDirectory(FDirectory))
    throw EWriteError(FileMessage(DirectoryFlushFormat, FFileName));
  return true;
}

void TFileTarget::Create(const std::vector<std::string_view>& Pieces) {
  // A new file appears complete or not at all, and never replaces a file that appeared
  // meanwhile.
  TNewVersion Fresh(FDirectory, NewVersionName(FEntry));
  platform::RemoveFileEntry(FDirectory, Fresh.Entry());
  if (Fresh.Create(/*Replacement=*/false) != platform::NewFile::Created)
    FailCreate();
  const platform::FileIdentity Written = Fresh.Fill(Pieces, FFileName);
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
  if (!platform::SeekFile(File, 0) || !WritePieces(File, Pieces) ||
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
  if (!Target.Close())
    FailWrite();
}

} // namespace tes
