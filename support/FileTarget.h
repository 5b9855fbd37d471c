// A file that is read and later written back, so that no kill, crash or power loss can
// leave it half written and no later step can be turned towards another file.
//
// The name is resolved once, when the target is made: a symbolic link (or a chain of them)
// leads to its final target, which is the file read and replaced, while the link stays a
// link. The target's directory is opened then, and every later step goes through it
// without following a name through a link. The file is opened once for reading, and that
// open alone decides whether it exists; reading remembers which file was read and its
// state; writing refuses a file that was replaced, changed or removed since, and a file
// found missing is only ever created, never replaced. A file that another program holds
// (locked, or on Windows opened without sharing) is waited for a few seconds in all
// (tuning::HeldFileWaitMilliseconds): in the system's queue of waiters where it has one
// (POSIX locks), so that runs get the file in turn, else by tries after pauses.
//
// Writing normally replaces the file atomically: a new file is created next to it
// (without a name until it is complete, where the system allows), given the old file's
// permissions, owner, group and extended attributes, written, flushed to the disk and
// renamed over the old file; then the directory is flushed. Where a replace would lose
// something (a file with several hard links, an owner or attribute that cannot be given to
// a new file, a directory that refuses new files, a file mounted on its own) the file is
// edited in place instead: the old and the new text are first written and flushed to a
// journal under a hidden name, then the new length is reserved before any byte is written,
// the text is copied in and flushed, and the journal removed; a write that fails gives the
// file back its old content as far as the system allows. A run that finds a journal of
// its file finishes the copy before it reads, when the file is still the one the journal
// was made for and holds the old text, the new one or a mix of them; otherwise another
// program wrote it since, and the journal is only dropped. The new version's metadata is
// given after its last write, so that the write cannot clear a set-user-ID or
// set-group-ID bit.
//
// What sits at a hidden name is this system's leftover only when the file itself says so
// (a regular file with one name, of the edited file's owner or this run's user, that no
// live run holds locked): such a leftover is removed by the next run that opens the file,
// whether or not it writes; anything else is left alone, and the next hidden name taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/Platform.h"
#include "support/Streams.h"

namespace tes {

class TFileTarget {
public:
  // The file's name as the file system takes it (already converted).
  explicit TFileTarget(const std::string& SystemName);
  ~TFileTarget();
  TFileTarget(const TFileTarget&) = delete;
  TFileTarget& operator=(const TFileTarget&) = delete;

  const std::string& FileName() const { return FFileName; }

  // Opens the file for reading as OpenForReading does and keeps the stream for the next
  // OpenForReading. False when no file has the name (nothing kept; a later Write then only
  // creates the file, and fails when the name has been taken meanwhile). EFOpenError for a
  // file that exists but cannot be opened or examined (also where a link on the way to it
  // cannot be read: the message then gives the system's reason).
  bool OpenIfPresent();

  // Opens the file for reading, shared with other readers and closed to writers while the
  // stream lives, and remembers which file it is. EFOpenError when it cannot be opened. An
  // edit in place that an earlier run left unfinished is finished (or its journal dropped)
  // first; EWriteError when that fails.
  // A successful Write remembers the file it wrote in the same way (also a file it
  // created: later writes replace it).
  std::unique_ptr<TFileStream> OpenForReading();

  // The size of the file when it was read, or what the name shows now (-1: nothing).
  std::int64_t SizeEstimate() const;

  // Makes Pieces, one after the other, the file's content. A file that was never read is
  // created when it does not exist. EFCreateError when the file (or its new version)
  // cannot be created or opened for writing; EWriteError for every later failure, for a
  // file that another program replaced, changed or removed since it was read, and for one
  // that another program held for longer than the wait. On every failure the file keeps
  // its old content.
  void Write(const std::vector<std::string_view>& Pieces);

  // True when the last Write failed because another program saved the file since it was
  // read (while the write waited for it, or, for as long as the wait's bound from the first
  // Write, at any time after it was opened for reading): its content is worth reading
  // again and editing anew. A file changed since this target wrote it is refused.
  bool ChangedAfterWait() const { return FChangedAfterWait; }

  enum class TWritePath { None, Replaced, InPlace, Created };
  // The way the last successful Write took.
  TWritePath LastWritePath() const { return FLastWritePath; }

  // The name of the new version of a file while it is being put in place: hidden, next to
  // the file. Only a crash between naming and renaming (or, after an exchange, before the
  // old version is removed) leaves it behind, and the next run that opens the file removes
  // it. Where something that is not this system's to remove holds the name, the next
  // Attempt (1, 2, ...) gives another name of the same pattern; a name too long for the
  // pattern (the suffix counted) takes a shorter one (a hash of it).
  static std::string NewVersionName(const std::string& Entry, int Attempt = 0);
  // The name of the journal of an edit in place, chosen in the same way.
  static std::string JournalName(const std::string& Entry, int Attempt = 0);

private:
  class TOpenFile;
  class THiddenFile;

  std::unique_ptr<TFileStream> Open(bool MissingAllowed);
  platform::FileHandle OpenEntry(bool ForWriting, platform::EntryOpen& Result, bool& Waited);
  bool WaitForHolder();
  void Create(const std::vector<std::string_view>& Pieces);
  bool Replace(TOpenFile& Target, const platform::FileIdentity& Identity,
               const std::vector<std::string_view>& Pieces, bool& Waited);
  void WriteInPlace(TOpenFile& Target, const platform::FileIdentity& Identity,
                    const std::vector<std::string_view>& Pieces);
  bool CopyIn(TOpenFile& Target, const std::vector<std::string_view>& Pieces);
  bool FinishInterruptedEdits(TOpenFile& Reading);
  void FinishEdit(TOpenFile& Target, TOpenFile& Journal, const std::string& Entry);
  void ClearLeftovers(platform::FileHandle Edited);
  void Remember(const platform::FileIdentity& Written);
  [[noreturn]] void FailChanged(bool Waited);
  [[noreturn]] void FailWrite() const;
  [[noreturn]] void FailCreate() const;
  [[noreturn]] void FailInUse() const;

  std::string FFileName;       // as given, for messages
  std::string FEntry;          // the final target's name in its directory; "" when unresolvable
  std::string FResolveFailure; // why a link on the way could not be read; "" when none
  platform::DirectoryHandle FDirectory;
  std::unique_ptr<TFileStream> FOpened; // opened by OpenIfPresent, not yet handed out
  bool FKnownMissing = false;           // the open found no file: a write only creates one
  bool FWasRead = false;
  bool FReadByOpen = false; // FRead is what an open found, not what this target wrote
  platform::FileIdentity FRead;
  TWritePath FLastWritePath = TWritePath::None;
  bool FChangedAfterWait = false;
  int FWaited = 0;       // milliseconds waited for other programs so far, in all
  bool FWriting = false; // a Write was made
  std::chrono::steady_clock::time_point FRereadsEnd; // until then a saved file is read again
  int FNextPause = tuning::HeldFileFirstPauseMilliseconds;
};

} // namespace tes
