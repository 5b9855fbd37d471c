// End-to-end tests of file names: every name reaches its own file, whatever its characters
// and however long its path, and a file whose name only looks like it stays untouched. On
// Windows this is where a name converted through the ANSI code page would fail: there a
// character outside the code page is lost or best-fitted to a look-alike (another file).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/DirpinOutput.h"
#include "tests/TestProcess.h"

namespace tes {
namespace test {
namespace {

namespace fs = std::filesystem;

const std::string Original = "<CONFIG><EnvironmentOptions><TessalyDirectory Value=\"old\"/>"
                             "</EnvironmentOptions></CONFIG>";
const std::string LookAlikeContent = "<CONFIG><!-- the look-alike --></CONFIG>";

// The name as a user types it: backslashes on Windows.
std::string Native(const std::string& Path) { return fs::u8path(Path).make_preferred().u8string(); }

void WriteWithFolders(const std::string& Path, const std::string& Bytes) {
  fs::create_directories(fs::u8path(Path).parent_path());
  WriteFileBytes(Path, Bytes);
}

// The characters of UTF-8 text (each a single UTF-16 unit here).
std::size_t Characters(const std::string& Text) {
  std::size_t Count = 0;
  for (unsigned char Byte : Text)
    Count += (Byte & 0xC0) != 0x80;
  return Count;
}

// The new version's hidden name beside Path.
std::string NewVersionOf(const std::string& Path) {
  const fs::path Name = fs::u8path(Path);
  return (Name.parent_path() / fs::u8path("." + Name.filename().u8string() + ".dirpin-tmp"))
      .u8string();
}

// Removes a file and the folders above it below Top when it goes, before the test's
// directory is removed: the C runtime's directory walk, which that removal uses, stops at
// paths beyond MAX_PATH on Windows.
class TDeepPath {
public:
  TDeepPath(const TempDir& Top, std::string Path) : FTop(Top.Path()), FPath(std::move(Path)) {}
  ~TDeepPath() {
    std::error_code Ignored;
    fs::remove(fs::u8path(FPath), Ignored);
    for (fs::path Folder = fs::u8path(FPath).parent_path(); Folder.u8string().size() > FTop.size();
         Folder = Folder.parent_path())
      fs::remove(Folder, Ignored);
  }
  TDeepPath(const TDeepPath&) = delete;
  TDeepPath& operator=(const TDeepPath&) = delete;
  const std::string& Path() const { return FPath; }

private:
  std::string FTop, FPath;
};

// Folders of up to 60 characters (some beyond ASCII) below Dir, and a file in them, so that
// the full path is Length characters long.
std::string PathOfLength(const std::string& Dir, std::size_t Length) {
  const std::string Folder = "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0-"; // "папка-", 6 characters
  std::string Path = Dir;
  std::size_t Characters = Dir.size();
  while (Characters + 61 + 8 <= Length) {
    Path += "/" + Folder + std::string(54, 'f');
    Characters += 61;
  }
  return Path + "/" + std::string(Length - Characters - 8, 'n') + "cfg.xml";
}

TEST(DirpinNames, EveryNameEditsItsOwnFile) {
  // 239 characters, 243 bytes: the new version's name is 255 bytes, what Linux (and wine on
  // it) takes.
  const std::string Long239 = "x" + std::string(229, 'n') + "\xD0\xB6\xD0\xB6" + "cfg.xml";
  const struct {
    const char* What;
    std::string Name;      // below the test's directory
    std::string LookAlike; // the file a lossy conversion would reach instead, or ""
  } Cases[] = {
      {"Latin-1", "caf\xC3\xA9-\xC3\xBC.xml", ""},
      {"Cyrillic", "\xD0\x96\xD0\xB6.xml", ""},
      {"CJK", "\xE6\xBC\xA2\xE5\xAD\x97.xml", ""},
      {"emoji", "\xF0\x9F\x98\x80.xml", ""},
      {"Cyrillic folder", "\xD0\xB4\xD0\xB8\xD1\x80/env.xml", ""},
      {"A with macron", "\xC4\x80.xml", "A.xml"},
      {"full-width A", "\xEF\xBC\xA1.xml", "A.xml"},
      {"l with stroke", "\xC5\x82.xml", "l.xml"},
      {"full-width backslash", "sub\xEF\xBC\xBCx.xml", "sub/x.xml"},
      {"file name of 239 characters", Long239, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TempDir Dir;
    const std::string Path = Dir.File(C.Name);
    WriteWithFolders(Path, Original);
    if (!C.LookAlike.empty())
      WriteWithFolders(Dir.File(C.LookAlike), LookAlikeContent);
    // The name is the value too: values are written as the exact UTF-8 they were given.
    ProcessResult Result = RunProcess(DIRPIN_EXE, {Native(Path), C.Name});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(C.Name));
    if (!C.LookAlike.empty()) {
      EXPECT_EQ(ReadFileBytes(Dir.File(C.LookAlike)), LookAlikeContent);
    }
    EXPECT_FALSE(fs::exists(fs::u8path(NewVersionOf(Path))));
  }
}

// Full paths around and beyond the length where the plain form of a Windows name ends
// (MAX_PATH, 260 with the closing zero), for the file and for its new version's hidden
// name, which is 12 characters longer.
TEST(DirpinNames, LongPathsAreEdited) {
  for (std::size_t Length : {250, 259, 261, 300}) {
    SCOPED_TRACE(Length);
    TempDir Dir;
    const TDeepPath Deep(Dir, PathOfLength(Dir.Path(), Length));
    const std::string& Path = Deep.Path();
    ASSERT_EQ(Characters(Path), Length);
    WriteWithFolders(Path, Original);
    ProcessResult Result = RunProcess(DIRPIN_EXE, {Native(Path), "C:\\Tessaly"});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("C:\\Tessaly"));
    EXPECT_FALSE(fs::exists(fs::u8path(NewVersionOf(Path))));
  }
}

#ifdef _WIN32
// A name the file system takes, whose new version's usual name (12 characters longer) it
// does not: the new version takes the short pattern (a hash of the name), the file is
// edited and nothing is left beside it.
TEST(DirpinNames, NameTooLongForTheNewVersionIsEdited) {
  for (std::size_t Length : {246, 251}) {
    SCOPED_TRACE(Length);
    TempDir Dir;
    const std::string Path = Dir.File(std::string(Length, 'n') + ".xml");
    WriteFileBytes(Path, Original);
    ProcessResult Result = RunProcess(DIRPIN_EXE, {Native(Path), "C:\\Tessaly"});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("C:\\Tessaly"));
    EXPECT_EQ(DirectoryEntries(Dir.Path()),
              std::set<std::string>{fs::u8path(Path).filename().u8string()});
  }
}

// A Windows name may hold a lone surrogate, which has no UTF-8 form. It is refused, never
// turned into the replacement character, which would name the file beside it.
TEST(DirpinNames, LoneSurrogateIsRefusedNotReplaced) {
  TempDir Dir;
  const std::string Replacement = Dir.File("\xEF\xBF\xBD.xml"); // U+FFFD
  WriteFileBytes(Replacement, LookAlikeContent);
  const std::wstring Folder = fs::u8path(Native(Dir.Path())).wstring();
  ProcessResult Result = RunCommandLine(L"\"" + fs::u8path(DIRPIN_EXE).wstring() + L"\" \"" +
                                        Folder + L"\\\xD800.xml\" d");
  EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
  EXPECT_EQ(ReportedError(Result.Output), "Exception : Cannot convert the command line to UTF-8");
  EXPECT_EQ(ReadFileBytes(Replacement), LookAlikeContent);
}
#endif

} // namespace
} // namespace test
} // namespace tes
