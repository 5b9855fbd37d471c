// A file that is read and later written back, so that no kill, crash or power loss can
// leave it half written and no later step can be turned towards another file.
//
// The name is resolved once, when the target is made: a symbolic link (or a chain of them)
// leads to its final target, which is the file read and replaced, while the link stays a
// link. The target's directory is opened then, and every later step goes through it
// without following a name through a link. Reading remembers which file was read and its
// state; writing refuses a file that was replaced, changed or removed since.
//
// Writing normally replaces the file atomically: a new file is created next to it
// (without a name until it is complete, where the system allows), given the old file's
// permissions, owner, group and extended attributes, written, flushed to the disk and
// renamed over the old file; then the directory is flushed. Where a replace would lose
// something (a file with several hard links, an owner or attribute that cannot be given to
// a new file, a directory that refuses new files, a file mounted on its own) the file is
// edited in place instead: the new length is reserved before any byte is written, and a
// write that fails gives the file back its old content as far as the system allows.
#pragma once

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

  // Opens the file for reading, shared with other readers and closed to writers while the
  // stream lives, and remembers which file it is. EFOpenError when it cannot be opened.
  // A successful Write remembers the file it wrote in the same way.
  std::unique_ptr<TFileStream> OpenForReading();

  // The size of the file when it was read, or what the name shows now (-1: nothing).
  std::int64_t SizeEstimate() const;

  // Makes Pieces, one after the other, the file's content. A file that was never read is
  // created when it does not exist. EFCreateError when the file (or its new version)
  // cannot be created or opened for writing; EWriteError for every later failure, and for
  // a file that another program replaced, changed or removed since it was read. On every
  // failure the file keeps its old content.
  void Write(const std::vector<std::string_view>& Pieces);

  enum class TWritePath { None, Replaced, InPlace, Created };
  // The way the last successful Write took.
  TWritePath LastWritePath() const { return FLastWritePath; }

  // The name of the new version of a file while it is being put in place: hidden, next to
  // the file. Only a crash in the one step between naming and renaming leaves it behind,
  // and the next write of the same file removes it.
  static std::string NewVersionName(const std::string& Entry);

private:
  class TOpenFile;
  class TNewVersion;

  void Create(const std::vector<std::string_view>& Pieces);
  bool Replace(TOpenFile& Target, const platform::FileIdentity& Identity,
               const std::vector<std::string_view>& Pieces);
  void WriteInPlace(TOpenFile& Target, const platform::FileIdentity& Identity,
                    const std::vector<std::string_view>& Pieces, std::int64_t Length);
  void Remember(const platform::FileIdentity& Written);
  [[noreturn]] void FailChanged() const;
  [[noreturn]] void FailWrite() const;
  [[noreturn]] void FailCreate() const;

  std::string FFileName; // as given, for messages
  std::string FEntry;    // the final target's name in its directory; "" when unresolvable
  platform::DirectoryHandle FDirectory;
  bool FWasRead = false;
  platform::FileIdentity FRead;
  TWritePath FLastWritePath = TWritePath::None;
};

} // namespace tes
