// File support: file names between UTF-8 and the system code page, existence tests, the
// file-name order of the file system, and the unit's process-wide state.
#include "support/FileProcs.h"

#include "support/Exception.h"
#include "support/Platform.h"
#include "support/Streams.h"

namespace tes {

// --- File names ----------------------------------------------------------------------

bool NeedsNameConversion() {
  // Computed on first use; the answer never changes for the life of the process.
  static const bool Answer = platform::SystemCodePage() != platform::Utf8CodePage;
  return Answer;
}

std::string Utf8ToSystemName(const std::string& Name) {
  if (!NeedsNameConversion())
    return Name;
  bool Ascii = true;
  for (unsigned char C : Name)
    if (C >= 0x80) {
      Ascii = false;
      break;
    }
  if (Ascii)
    return Name;
  return platform::Utf16ToSystemCodePage(Utf8ToUtf16(Name));
}

namespace {

bool IsContinuation(unsigned char Byte) { return (Byte & 0xC0) == 0x80; }

} // namespace

std::u16string Utf8ToUtf16(const std::string& Text) {
  std::u16string Result;
  Result.reserve(Text.size());
  const size_t Size = Text.size();
  size_t I = 0;
  while (I < Size) {
    const unsigned char Lead = static_cast<unsigned char>(Text[I]);
    if (Lead < 0x80) {
      Result += static_cast<char16_t>(Lead);
      ++I;
      continue;
    }
    // The length the lead byte announces, with the value bits it carries. The old five-
    // and six-byte forms are read as whole sequences so that each counts once (always
    // out of range); 0xFE, 0xFF and stray continuation bytes stand alone.
    size_t Length;
    std::uint32_t Code;
    if (Lead >= 0xC0 && Lead <= 0xDF) {
      Length = 2;
      Code = Lead & 0x1F;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Length = 3;
      Code = Lead & 0x0F;
    } else if (Lead >= 0xF0 && Lead <= 0xF7) {
      Length = 4;
      Code = Lead & 0x07;
    } else if (Lead >= 0xF8 && Lead <= 0xFB) {
      Length = 5;
      Code = Lead & 0x03;
    } else if (Lead >= 0xFC && Lead <= 0xFD) {
      Length = 6;
      Code = Lead & 0x01;
    } else {
      Result += u'?';
      ++I;
      continue;
    }
    // Take the continuation bytes that follow; a sequence cut short ends before the first
    // byte that is not one, and that byte starts the next sequence.
    size_t Taken = 1;
    while (Taken < Length && I + Taken < Size &&
           IsContinuation(static_cast<unsigned char>(Text[I + Taken]))) {
      Code = (Code << 6) | (static_cast<unsigned char>(Text[I + Taken]) & 0x3F);
      ++Taken;
    }
    I += Taken;
    static const std::uint32_t Smallest[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    if (Taken < Length || Code < Smallest[Length] || Code > 0x10FFFF ||
        (Code >= 0xD800 && Code <= 0xDFFF)) {
      Result += u'?'; // cut short, overlong, out of range or an encoded surrogate
    } else if (Code >= 0x10000) {
      Code -= 0x10000;
      Result += static_cast<char16_t>(0xD800 + (Code >> 10));
      Result += static_cast<char16_t>(0xDC00 + (Code & 0x3FF));
    } else {
      Result += static_cast<char16_t>(Code);
    }
  }
  return Result;
}

bool FileExists(const std::string& SystemName) {
  bool IsDirectory = false;
  return platform::QueryFileAttributes(SystemName, IsDirectory) && !IsDirectory;
}

bool Utf8FileExists(const std::string& Name) { return FileExists(Utf8ToSystemName(Name)); }

bool Utf8FileExistsChecked(const std::string& Name) {
  const std::string SystemName = Utf8ToSystemName(Name);
  bool IsDirectory = false;
  std::string Failure;
  if (platform::QueryFileAttributes(SystemName, IsDirectory, Failure))
    return !IsDirectory;
  if (!Failure.empty())
    throw EFOpenError(FileMessage(OpenErrorFormat, SystemName) + ": " + Failure);
  return false;
}

int CompareFileNames(const std::string& A, const std::string& B) {
  return platform::CompareTextIgnoreCase(A, B);
}

// --- File state cache ----------------------------------------------------------------

TFileStateCache::TFileStateCache() : FFiles(new TAVLTree(CompareCachedFiles)), FTimeStamp(1) {}

TFileStateCache::~TFileStateCache() {
  FFiles->FreeAndClear();
  delete FFiles;
  FFiles = nullptr;
  FChangeHandlers.clear();
}

namespace {

// The items of Files are TObject pointers (FreeAndClear releases them as objects).
const TFileStateCacheItem* CachedFile(const void* Item) {
  return static_cast<const TFileStateCacheItem*>(static_cast<const TObject*>(Item));
}

} // namespace

std::int32_t CompareCachedFiles(const void* Item1, const void* Item2) {
  const int Result = CompareFileNames(CachedFile(Item1)->Filename(), CachedFile(Item2)->Filename());
  return Result < 0 ? -1 : (Result > 0 ? 1 : 0);
}

TFileStateCache* FileStateCache = nullptr;
unsigned char UpperCaseTable[256];
TAVLTree* LineInfoCache = nullptr;

namespace {

const char* const FlagNames[8] = {"fsciExists",   "fsciDirectory",         "fsciReadable",
                                  "fsciWritable", "fsciDirectoryReadable", "fsciDirectoryWritable",
                                  "fsciText",     "fsciExecutable"};

} // namespace

// Filled by the unit's start-up, not by a static constructor: nothing is allocated before
// the program's main sequence can report a failure.
std::string FileStateFlagNames[8];

void ReleaseLineInfoCache() {
  if (LineInfoCache == nullptr)
    return;
  for (TAVLTreeNode* Node = LineInfoCache->FindLowest(); Node != nullptr;
       Node = LineInfoCache->FindSuccessor(Node)) {
    delete static_cast<TKXLineInfoCacheItem*>(Node->Data);
    Node->Data = nullptr;
  }
  delete LineInfoCache;
  LineInfoCache = nullptr;
}

// --- Unit start-up and shut-down -----------------------------------------------------

void FileProcsStartUp() {
  FileStateCache = new TFileStateCache;
  for (int C = 0; C < 256; ++C)
    UpperCaseTable[C] = static_cast<unsigned char>(C >= 'a' && C <= 'z' ? C - 'a' + 'A' : C);
  // The flag names are released at shut-down; a unit started again has them back.
  for (int I = 0; I < 8; ++I)
    FileStateFlagNames[I] = FlagNames[I];
}

void FileProcsShutDown() {
  delete FileStateCache;
  FileStateCache = nullptr;
  ReleaseLineInfoCache();
  for (std::string& Name : FileStateFlagNames)
    std::string().swap(Name);
}

} // namespace tes
