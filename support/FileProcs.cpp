// File support: file names between UTF-8 and the system code page, existence tests, the
// file-name order of the file system, and the unit's process-wide state.
#include "support/FileProcs.h"

#include "support/Platform.h"

namespace tes {

// --- File names ----------------------------------------------------------------------

bool NeedsNameConversion() {
  // Computed on first use; the answer never changes for the life of the process.
  static const bool answer = platform::SystemCodePage() != platform::Utf8CodePage;
  return answer;
}

std::string Utf8ToSystemName(const std::string& Name) {
  if (!NeedsNameConversion())
    return Name;
  bool ascii = true;
  for (unsigned char c : Name)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii)
    return Name;
  return platform::Utf16ToSystemCodePage(Utf8ToUtf16(Name));
}

namespace {

bool IsContinuation(unsigned char Byte) { return (Byte & 0xC0) == 0x80; }

} // namespace

std::u16string Utf8ToUtf16(const std::string& Text) {
  std::u16string result;
  result.reserve(Text.size());
  const size_t size = Text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(Text[i]);
    if (lead < 0x80) {
      result += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    // The length the lead byte announces, with the value bits it carries. The old five-
    // and six-byte forms are read as whole sequences so that each counts once (always
    // out of range); 0xFE, 0xFF and stray continuation bytes stand alone.
    size_t length;
    std::uint32_t code;
    if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4;
      code = lead & 0x07;
    } else if (lead >= 0xF8 && lead <= 0xFB) {
      length = 5;
      code = lead & 0x03;
    } else if (lead >= 0xFC && lead <= 0xFD) {
      length = 6;
      code = lead & 0x01;
    } else {
      result += u'?';
      ++i;
      continue;
    }
    // Take the continuation bytes that follow; a sequence cut short ends before the first
    // byte that is not one, and that byte starts the next sequence.
    size_t taken = 1;
    while (taken < length && i + taken < size &&
           IsContinuation(static_cast<unsigned char>(Text[i + taken]))) {
      code = (code << 6) | (static_cast<unsigned char>(Text[i + taken]) & 0x3F);
      ++taken;
    }
    i += taken;
    static const std::uint32_t Smallest[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    if (taken < length || code < Smallest[length] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      result += u'?'; // cut short, overlong, out of range or an encoded surrogate
    } else if (code >= 0x10000) {
      code -= 0x10000;
      result += static_cast<char16_t>(0xD800 + (code >> 10));
      result += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      result += static_cast<char16_t>(code);
    }
  }
  return result;
}

bool FileExists(const std::string& SystemName) {
  bool isDirectory = false;
  return platform::QueryFileAttributes(SystemName, isDirectory) && !isDirectory;
}

bool Utf8FileExists(const std::string& Name) { return FileExists(Utf8ToSystemName(Name)); }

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
  const int result = CompareFileNames(CachedFile(Item1)->Filename(), CachedFile(Item2)->Filename());
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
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
  for (TAVLTreeNode* node = LineInfoCache->FindLowest(); node != nullptr;
       node = LineInfoCache->FindSuccessor(node)) {
    delete static_cast<TKXLineInfoCacheItem*>(node->Data);
    node->Data = nullptr;
  }
  delete LineInfoCache;
  LineInfoCache = nullptr;
}

// --- Unit start-up and shut-down -----------------------------------------------------

void FileProcsStartUp() {
  FileStateCache = new TFileStateCache;
  for (int c = 0; c < 256; ++c)
    UpperCaseTable[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // The flag names are released at shut-down; a unit started again has them back.
  for (int i = 0; i < 8; ++i)
    FileStateFlagNames[i] = FlagNames[i];
}

void FileProcsShutDown() {
  delete FileStateCache;
  FileStateCache = nullptr;
  ReleaseLineInfoCache();
  for (std::string& name : FileStateFlagNames)
    std::string().swap(name);
}

} // namespace tes
