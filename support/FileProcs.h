// File support: file names between UTF-8 and the system code page, existence tests, the
// file-name order of the file system, and the unit's process-wide state (the file state
// cache, the upper-case table, the file-state flag names and the line information cache).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/AVL_Tree.h"
#include "support/Object.h"

namespace tes {

// True when the code page of system names is not UTF-8; computed once. It is UTF-8 on both
// platforms we build for (Windows converts names to UTF-16 in the platform layer).
bool NeedsNameConversion();
// The name as the platform layer's file functions take it.
std::string Utf8ToSystemName(const std::string& Name);
// Decodes UTF-8 into UTF-16: one '?' per malformed or out-of-range sequence, surrogate
// pairs above U+FFFF.
std::u16string Utf8ToUtf16(const std::string& Text);
// True for an existing entry that is not a directory (system name).
bool FileExists(const std::string& SystemName);
bool Utf8FileExists(const std::string& Name);
// The same, but only a name that names nothing (no such entry, or a path through
// something that is no directory) is missing: an entry that cannot be examined (an I/O
// error, no access on the way) raises EFOpenError with the system's reason.
bool Utf8FileExistsChecked(const std::string& Name);
// Locale-aware, case-insensitive order of file names.
int CompareFileNames(const std::string& A, const std::string& B);

// A cached file item: an object whose first field is the file's name. Files holds them as
// TObject pointers converted to void* and releases them as objects.
class TFileStateCacheItem : public TObject {
public:
  explicit TFileStateCacheItem(const std::string& AFilename) : FFilename(AFilename) {}
  const std::string& Filename() const { return FFilename; }

private:
  std::string FFilename;
};

// Method reference: a function together with the object it is called on.
struct TNotifyEvent {
  void (*Code)(void* Self, void* Sender) = nullptr;
  void* Self = nullptr;
};

class TFileStateCache : public TObject {
public:
  TFileStateCache();
  ~TFileStateCache() override;

  TAVLTree* Files() const { return FFiles; }
  std::int32_t TimeStamp() const { return FTimeStamp; }
  const std::vector<TNotifyEvent>& ChangeHandlers() const { return FChangeHandlers; }

private:
  TAVLTree* FFiles;
  std::int32_t FTimeStamp;
  std::vector<TNotifyEvent> FChangeHandlers;
};

// Tree compare of two TFileStateCacheItem: CompareFileNames of their names. Like every
// item of Files, they are passed as TObject pointers converted to void*.
std::int32_t CompareCachedFiles(const void* Item1, const void* Item2);

struct TKXLineInfoCacheItem {
  std::uintptr_t Addr = 0;
  std::string Info;
};

extern TFileStateCache* FileStateCache;
extern unsigned char UpperCaseTable[256];
extern std::string FileStateFlagNames[8];
extern TAVLTree* LineInfoCache; // of TKXLineInfoCacheItem*, or null

void ReleaseLineInfoCache();

// Unit start-up and shut-down, run by UnitsStartUp / UnitsShutDown.
void FileProcsStartUp();
void FileProcsShutDown();

} // namespace tes
