// Tests of the file-support unit: UTF-8 decoding and name conversion, existence tests, the
// file-name order, and the unit's state from start-up to shut-down.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "support/AVL_Tree.h"
#include "support/FileProcs.h"
#include "support/Platform.h"
#include "tests/TestProcess.h"

namespace tes {
namespace {

// --- Names ---------------------------------------------------------------------------

struct DecodeCase {
  const char* Name;
  std::string Input;
  // The expected text counts in UTF-16 code units, so a character above U+FFFF stands here as two
  // of them.
  std::u16string Expected;
};

// The rows named smallest and largest sit on the edges where the sequence length or the valid
// range changes. For a four-byte case, F0 9F 98 80 is U+1F600: less 0x10000 that leaves 0xF600,
// whose upper ten bits (0x3D) give D83D and lower ten (0x200) give DE00.
TEST(Utf8ToUtf16, DecodesWellFormedSequencesOfEveryLength) {
  const DecodeCase Cases[] = {
      {"empty", "", u""},
      {"ascii", "Config 1.xml", u"Config 1.xml"},
      {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
      {"smallest two", "\xC2\x80", u"\u0080"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"smallest three", "\xE0\xA0\x80", u"\u0800"},
      {"below the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"above the surrogates", "\xEE\x80\x80", u"\uE000"},
      {"largest three", "\xEF\xBF\xBF", u"\uFFFF"},
      {"smallest four", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {"four bytes", "a\xF0\x9F\x98\x80z", u"a\xD83D\xDE00z"},
      {"largest four", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
  };
  for (const DecodeCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Utf8ToUtf16(C.Input), C.Expected);
  }
}

// A lead byte and the continuation bytes that belong to it count as one sequence, so ED A0 80
// gives one mark, not three. A byte that cannot continue the sequence ends it and is decoded
// afresh: C3 C3 A9 gives a mark for the first C3, then é from the other two. A continuation byte
// with no lead gets a mark of its own.
TEST(Utf8ToUtf16, EachMalformedSequenceBecomesOneQuestionMark) {
  const DecodeCase Cases[] = {
      {"overlong two", "\xC0\xAF", u"?"},
      {"overlong two, largest", "\xC1\xBF", u"?"},
      {"overlong three", "\xE0\x9F\xBF", u"?"},
      {"overlong four", "\xF0\x8F\xBF\xBF", u"?"},
      {"high surrogate", "\xED\xA0\x80", u"?"},
      {"low surrogate", "\xED\xBF\xBF", u"?"},
      {"surrogate pair encoded", "\xED\xA0\xBD\xED\xB8\x80", u"??"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"?"},
      {"largest four-byte form", "\xF7\xBF\xBF\xBF", u"?"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", u"?"},
      {"six-byte form", "\xFC\x84\x80\x80\x80\x80", u"?"},
      {"FE and FF", "\xFE\xFF", u"??"},
      {"stray continuation", "a\x80z", u"a?z"},
      {"two stray continuations", "\x80\xBF", u"??"},
      {"cut short at the end", "ab\xE2\x82", u"ab?"},
      {"cut short by a letter", "\xE2\x82z", u"?z"},
      {"cut short by a lead", "\xC3\xC3\xA9", u"?\u00E9"},
      {"four cut short", "\xF0\x9F\x98", u"?"},
      {"lone lead", "\xC3", u"?"},
  };
  for (const DecodeCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Utf8ToUtf16(C.Input), C.Expected);
  }
}

TEST(Utf8ToSystemName, PassesNamesUnchangedWhereNoConversionIsNeeded) {
  // 65001 is the code page number of UTF-8, the one case in which a UTF-8 name already is a system
  // name.
  EXPECT_EQ(NeedsNameConversion(), platform::SystemCodePage() != 65001);
  // These names are pure ASCII, up to its last byte 7F, and must come through unchanged even where
  // a conversion takes place.
  for (const std::string Name : {"", "C:/Tessaly/config.xml", "a b\x7F"})
    EXPECT_EQ(Utf8ToSystemName(Name), Name);
  if (!NeedsNameConversion()) {
    // The malformed name must also keep its bytes: without a conversion nothing is checked or
    // replaced by question marks.
    for (const std::string Name : {"caf\xC3\xA9.xml", "bad\xC0\xAF\xFF", "\xF0\x9F\x98\x80"})
      EXPECT_EQ(Utf8ToSystemName(Name), Name);
  }
}

// --- Existence and order -------------------------------------------------------------

TEST(FileExists, IsTrueOnlyForAnExistingEntryThatIsNoDirectory) {
  test::TempDir Dir;
  const std::string File = Dir.File("config.xml");
  test::WriteFileBytes(File, "x");
  std::filesystem::create_directory(Dir.File("sub"));

  EXPECT_TRUE(FileExists(File));
  EXPECT_FALSE(FileExists(Dir.File("sub")));
  EXPECT_FALSE(FileExists(Dir.Path()));
  EXPECT_FALSE(FileExists(Dir.File("missing.xml")));
  EXPECT_FALSE(FileExists(""));

  // The size the writer reserves its buffer by.
  EXPECT_EQ(platform::QueryFileSize(File), 1);
  // -1 keeps "no size" apart from 0, the size of an empty file.
  EXPECT_EQ(platform::QueryFileSize(Dir.File("sub")), -1);
  EXPECT_EQ(platform::QueryFileSize(Dir.File("missing.xml")), -1);
  EXPECT_EQ(platform::QueryFileSize(""), -1);

  const std::string Utf8 = Dir.File("caf\xC3\xA9.xml");
  test::WriteFileBytes(Utf8, "x");
  EXPECT_TRUE(Utf8FileExists(Utf8));
  EXPECT_FALSE(Utf8FileExists(Dir.File("sub")));
  EXPECT_FALSE(Utf8FileExists(""));
}

TEST(CompareFileNames, IgnoresLetterCaseOverTheFullNames) {
  // The name is copied into a string because a later setlocale call may overwrite the text behind
  // the returned pointer.
  const std::string LocaleBefore = std::setlocale(LC_ALL, nullptr);
  EXPECT_EQ(CompareFileNames("Config.XML", "config.xml"), 0);
  EXPECT_EQ(CompareFileNames("", ""), 0);
  EXPECT_LT(CompareFileNames("a.xml", "B.xml"), 0); // not the byte order
  EXPECT_GT(CompareFileNames("B.xml", "a.xml"), 0);
  EXPECT_LT(CompareFileNames("abc", "ABD"), 0);
  // Once the shared letters match without regard to case, the shorter name comes first.
  EXPECT_LT(CompareFileNames("ab", "ABC"), 0);
  EXPECT_GT(CompareFileNames("abc", "AB"), 0);
  // The comparison uses the user's locale without making it the whole program's.
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), LocaleBefore);
}

// --- Unit state ----------------------------------------------------------------------

TEST(FileProcsState, UpperCaseTableMapsOnlyAsciiLowerCaseLetters) {
  for (int C = 0; C < 256; ++C) {
    // Only 0x61 to 0x7A move, each down by 0x20, so 0x61 becomes 0x41; bytes from 0x80 up stay as
    // they are, whatever the locale.
    const int Expected = C >= 0x61 && C <= 0x7A ? C - 0x20 : C;
    EXPECT_EQ(UpperCaseTable[C], Expected) << "byte " << C;
  }
}

TEST(FileProcsState, FlagNamesInFlagOrder) {
  const char* const Expected[8] = {"fsciExists",   "fsciDirectory",         "fsciReadable",
                                   "fsciWritable", "fsciDirectoryReadable", "fsciDirectoryWritable",
                                   "fsciText",     "fsciExecutable"};
  for (int I = 0; I < 8; ++I)
    EXPECT_EQ(FileStateFlagNames[I], Expected[I]);
}

// No start-up call is made here: it must have run before, and no earlier test in the same process
// may have left a file in the cache.
TEST(FileProcsState, StartUpLeavesAnEmptyCacheAndNoLineInformation) {
  ASSERT_NE(FileStateCache, nullptr);
  EXPECT_EQ(FileStateCache->TimeStamp(), 1);
  ASSERT_NE(FileStateCache->Files(), nullptr);
  EXPECT_EQ(FileStateCache->Files()->Count(), 0);
  EXPECT_EQ(FileStateCache->Files()->Compare(), &CompareCachedFiles);
  EXPECT_EQ(FileStateCache->Files()->NodeManager(), DefaultNodeManager);
  EXPECT_TRUE(FileStateCache->ChangeHandlers().empty());
  EXPECT_EQ(LineInfoCache, nullptr);
}

// Cached files travel through the tree as TObject pointers.
void* Item(TFileStateCacheItem* File) { return static_cast<TObject*>(File); }
// The cast goes back through TObject because Item stored that pointer; going straight from void*
// to the item type would give a wrong address if the TObject part did not lie at its start.
const std::string& Name(TAVLTreeNode* Node) {
  return static_cast<TFileStateCacheItem*>(static_cast<TObject*>(Node->Data))->Filename();
}

TEST(FileProcsState, CachedFilesAreOrderedAsFileNamesAndReleasedWithTheCache) {
  // These four live on the stack and serve only as comparison operands and search keys. They must
  // not be added to a cache, which would delete them.
  TFileStateCacheItem Upper("Config.XML"), Lower("config.xml"), A("a.xml"), B("B.xml");
  EXPECT_EQ(CompareCachedFiles(Item(&Upper), Item(&Lower)), 0);
  EXPECT_LT(CompareCachedFiles(Item(&A), Item(&B)), 0);
  EXPECT_GT(CompareCachedFiles(Item(&B), Item(&A)), 0);

  // The cache owns its items: destroying it releases them (the leak checker sees the rest).
  TFileStateCache Cache;
  // By byte order B.xml (0x42) would come before a.xml (0x61), so the lowest node shows that the
  // tree uses the file-name order.
  for (const char* Name : {"B.xml", "config.xml", "a.xml"})
    Cache.Files()->Add(Item(new TFileStateCacheItem(Name)));
  TAVLTreeNode* Lowest = Cache.Files()->FindLowest();
  ASSERT_NE(Lowest, nullptr);
  EXPECT_EQ(Name(Lowest), "a.xml");
  TAVLTreeNode* Found = Cache.Files()->Find(Item(&Upper)); // the same file in other letters
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Name(Found), "config.xml");
}

// Addresses are compared, not subtracted, since their difference may not fit the 32-bit result.
// The records go into the tree as plain pointers, without the TObject step of the cached files.
std::int32_t CompareLineInfo(const void* Item1, const void* Item2) {
  const auto A = static_cast<const TKXLineInfoCacheItem*>(Item1)->Addr;
  const auto B = static_cast<const TKXLineInfoCacheItem*>(Item2)->Addr;
  return A < B ? -1 : (A > B ? 1 : 0);
}

TEST(FileProcsState, ReleaseLineInfoCacheReleasesEveryRecordAndTheTree) {
  // The tree made below replaces this global pointer, so a tree already there would be lost.
  ASSERT_EQ(LineInfoCache, nullptr);
  LineInfoCache = new TAVLTree(CompareLineInfo);
  // Added in this order, the three addresses make an AVL tree rotate until 0x20 is on top with a
  // record on either side, so the release has both branches to visit.
  for (std::uintptr_t Addr : {0x30u, 0x10u, 0x20u})
    LineInfoCache->Add(new TKXLineInfoCacheItem{Addr, "line information " + std::to_string(Addr)});
  ReleaseLineInfoCache();
  EXPECT_EQ(LineInfoCache, nullptr);
  ReleaseLineInfoCache(); // nothing to release
  EXPECT_EQ(LineInfoCache, nullptr);
}

// The state is global and other tests use it, so this test has to end with the unit started again.
TEST(FileProcsState, ShutDownReleasesTheStateAndStartUpMakesItAgain) {
  FileProcsShutDown();
  EXPECT_EQ(FileStateCache, nullptr);
  EXPECT_EQ(LineInfoCache, nullptr);
  EXPECT_TRUE(FileStateFlagNames[0].empty());

  FileProcsStartUp();
  ASSERT_NE(FileStateCache, nullptr);
  EXPECT_EQ(FileStateCache->TimeStamp(), 1);
  EXPECT_EQ(FileStateCache->Files()->Count(), 0);
  // The table is checked again because start-up has to leave it filled: z (0x7A) maps to Z (0x5A).
  EXPECT_EQ(UpperCaseTable[0x7A], 0x5A);
  EXPECT_EQ(FileStateFlagNames[7], "fsciExecutable");
}

} // namespace
} // namespace tes
