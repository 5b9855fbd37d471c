// Windows behaviour of the platform layer and file support: UTF-8 names reaching the wide
// functions (strictly, and in the extended-length form where they are long), the sharing
// and read-only rules of file streams, the write-back primitives, the wait for a file that
// another program holds (end to end) and code addresses. Empty on other platforms.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "support/Exception.h"
#include "support/FileProcs.h"
#include "support/FileTarget.h"
#include "support/Platform.h"
#include "support/Streams.h"
#include "tests/DirpinOutput.h"
#include "tests/TestProcess.h"
#include "xml/Tes_XMLCfg.h"

namespace tes {
namespace {

// Names in these tests are ASCII paths: system name and UTF-8 name are the same.
class Win32Files : public testing::Test {
protected:
  test::TempDir Dir;

  std::string NewFile(const std::string& Name, const std::string& Bytes) {
    std::string Path = Dir.File(Name);
    test::WriteFileBytes(Path, Bytes);
    return Path;
  }
};

// Opens Path the way another program would, with the given access and sharing.
class OtherHandle {
public:
  OtherHandle(const std::string& Path, DWORD Access, DWORD Share)
      : FHandle(CreateFileA(Path.c_str(), Access, Share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherHandle() {
    if (FHandle != INVALID_HANDLE_VALUE)
      CloseHandle(FHandle);
  }
  OtherHandle(const OtherHandle&) = delete;
  OtherHandle& operator=(const OtherHandle&) = delete;
  bool Open() const { return FHandle != INVALID_HANDLE_VALUE; }

private:
  HANDLE FHandle;
};

std::wstring Wide(const std::string& Utf8) {
  std::wstring Result;
  for (char16_t C : Utf8ToUtf16(Utf8))
    Result += static_cast<wchar_t>(C);
  return Result;
}

// System names are the UTF-8 names themselves: the ANSI code page (1252 under the test's
// wine prefix) never sees one.
TEST(Win32Names, SystemNamesAreUtf8) {
  ASSERT_EQ(GetACP(), 1252u);
  EXPECT_EQ(platform::SystemCodePage(), platform::Utf8CodePage);
  EXPECT_FALSE(NeedsNameConversion());
  for (const std::string Name :
       {"C:/Users/Ren\xC3\xA9/cfg.xml", "Rene\xCC\x81.xml", "\xE4\xB8\xAD.xml", "bad\xFF.xml"})
    EXPECT_EQ(Utf8ToSystemName(Name), Name);
}

// Each character reaches the wide functions as itself: nothing is composed, best-fitted to
// a look-alike or replaced; what is no UTF-8 names no file.
TEST(Win32Names, WideNamesAreTheExactCharacters) {
  const struct {
    std::string Name;
    std::wstring Expected;
  } Exact[] = {
      {"caf\xC3\xA9-\xC3\xBC.xml", L"caf\u00E9-\u00FC.xml"},
      {"Rene\xCC\x81.xml", L"Rene\u0301.xml"},     // the combining accent stays one
      {"\xC4\x80.xml", L"\u0100.xml"},             // not A.xml
      {"\xEF\xBC\xA1.xml", L"\uFF21.xml"},         // full-width A, not A.xml
      {"sub\xEF\xBC\xBCx.xml", L"sub\uFF3Cx.xml"}, // full-width backslash, no separator
      {"\xF0\x9F\x98\x80.xml", L"\xD83D\xDE00.xml"},
      {"rel/dir\\x.xml", L"rel/dir\\x.xml"}, // short: left to the plain form
  };
  for (const auto& C : Exact) {
    std::wstring Got;
    EXPECT_TRUE(platform::WideFileName(C.Name, Got)) << C.Name;
    EXPECT_EQ(Got, C.Expected) << C.Name;
  }
  for (const std::string& Name :
       {std::string(), std::string("a\0b", 3), std::string("bad\xFF.xml"),
        std::string("\xC0\xAF.xml"), std::string("\xED\xA0\x80.xml"),
        std::string("\xF4\x90\x80\x80.xml"), std::string("cut\xE4\xB8")}) {
    std::wstring Got;
    EXPECT_FALSE(platform::WideFileName(Name, Got)) << Name;
    bool IsDirectory;
    EXPECT_FALSE(platform::QueryFileAttributes(Name, IsDirectory)) << Name;
    EXPECT_EQ(platform::OpenFileForReading(Name), platform::InvalidFile) << Name;
    EXPECT_EQ(platform::OpenFileForWriting(Name), platform::InvalidFile) << Name;
  }
}

// A full path longer than MAX_PATH - 1 characters takes the extended-length form, made from
// the full path (separators and dots resolved, as the plain form would have meant them).
TEST(Win32Names, LongNamesTakeTheExtendedLengthForm) {
  const std::string Base = "C:\\" + std::string(245, 'd') + "\\"; // 249 characters
  auto Name = [&](std::size_t Length) { return Base + std::string(Length - Base.size(), 'f'); };
  const struct {
    std::string Name;
    std::wstring Expected;
  } Cases[] = {
      {Name(259), Wide(Name(259))}, // the plain form holds it
      {Name(260), L"\\\\?\\" + Wide(Name(260))},
      {"C:/" + std::string(245, 'd') + "/./x/../" + std::string(20, 'f'),
       L"\\\\?\\" + Wide(Base + std::string(20, 'f'))},
      {"\\\\server\\share\\" + std::string(250, 'f'),
       L"\\\\?\\UNC\\server\\share\\" + Wide(std::string(250, 'f'))},
      {"\\\\?\\C:\\" + std::string(300, 'f') + "\\..",
       Wide("\\\\?\\C:\\" + std::string(300, 'f') + "\\..")}, // taken as it is given
      // 260 characters, of which one takes two bytes
      {"C:\\" + std::string(251, 'd') + "\\\xD0\x96.xml",
       L"\\\\?\\C:\\" + std::wstring(251, L'd') + L"\\\u0416.xml"},
  };
  for (const auto& C : Cases) {
    std::wstring Got;
    EXPECT_TRUE(platform::WideFileName(C.Name, Got)) << C.Name;
    EXPECT_EQ(Got, C.Expected) << C.Name;
  }
}

TEST(Win32Names, CompareFileNamesIgnoresCaseBeyondAscii) {
  EXPECT_EQ(CompareFileNames("CAF\xC3\x89.XML", "caf\xC3\xA9.xml"), 0);           // É and é
  EXPECT_EQ(CompareFileNames("\xD0\x96\xD0\x96.xml", "\xD0\xB6\xD0\xB6.XML"), 0); // Жж
  EXPECT_NE(CompareFileNames("\xC4\x80.xml", "A.xml"), 0);
  EXPECT_LT(CompareFileNames("apple", "Banana"), 0); // not byte order
  EXPECT_GT(CompareFileNames("b", "A"), 0);
  EXPECT_LT(CompareFileNames("a", "ab"), 0);
}

TEST_F(Win32Files, FindsAndOpensFilesBeyondTheAnsiCodePage) {
  const std::string Folder = Dir.File("\xD0\xB4\xD0\xB8\xD1\x80"); // дир
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(Folder)));
  const std::string Path = Folder + "/\xE6\xBC\xA2\xE5\xAD\x97.xml"; // 漢字.xml
  test::WriteFileBytes(Path, "<CONFIG/>");

  EXPECT_TRUE(Utf8FileExists(Path));
  EXPECT_FALSE(Utf8FileExists(Folder)); // a directory
  EXPECT_FALSE(Utf8FileExists(Folder + "/?.xml"));
  TFileStream Stream(Utf8ToSystemName(Path), TFileMode::OpenRead);
  EXPECT_EQ(Stream.Size(), 9);
}

// Through the full write-back, around the length where the plain form ends for the file
// and for its new version's hidden name beside it.
TEST_F(Win32Files, LongPathsAreReadAndWrittenBack) {
  std::string Folder = Dir.Path();
  while (Folder.size() < 200)
    Folder += "/" + std::string(std::min<std::size_t>(60, 200 - Folder.size()), 'd');
  ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::u8path(Folder)));
  for (std::size_t Length : {250, 255, 259, 260, 261, 300}) {
    const std::string Path = Folder + "/" + std::string(Length - Folder.size() - 5, 'f') + ".xml";
    ASSERT_EQ(Path.size(), Length);
    test::WriteFileBytes(Path, "old");
    EXPECT_TRUE(Utf8FileExists(Path)) << Length;
    TFileTarget Target(Utf8ToSystemName(Path));
    Target.OpenForReading().reset();
    Target.Write({"new"});
    EXPECT_EQ(Target.LastWritePath(), TFileTarget::TWritePath::Replaced) << Length;
    EXPECT_EQ(test::ReadFileBytes(Path), "new") << Length;
    const std::string NewVersion =
        Folder + "/" + TFileTarget::NewVersionName(Path.substr(Folder.size() + 1));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(NewVersion))) << Length;
    // The C runtime's directory walk that removes the test's directory stops at such paths.
    std::filesystem::remove(std::filesystem::u8path(Path));
  }
}

TEST_F(Win32Files, ReadOnlyAttributeRefusesCreate) {
  std::string Path = NewFile("locked.xml", "old");
  ASSERT_TRUE(SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_READONLY));
  try {
    TFileStream Stream(Path, TFileMode::Create);
    ADD_FAILURE() << "a read-only file was opened for writing";
  } catch (const EFCreateError& E) {
    EXPECT_EQ(E.Message(), "Unable to create file \"" + Path + "\"");
  }
  // Reading is still allowed, and the content is untouched.
  TFileStream Reader(Path, TFileMode::OpenRead);
  EXPECT_EQ(Reader.Size(), 3);
  SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test::ReadFileBytes(Path), "old");
}

TEST_F(Win32Files, SharingRulesOfTheTwoModes) {
  struct Case {
    const char* What;
    DWORD Access, Share;
    bool ReadOpens, CreateOpens;
  } Cases[] = {
      {"reader sharing reading", GENERIC_READ, FILE_SHARE_READ, true, false},
      {"reader sharing nothing", GENERIC_READ, 0, false, false},
      {"writer sharing reading", GENERIC_WRITE, FILE_SHARE_READ, false, false},
      {"reader sharing everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true, false},
  };
  std::string Path = NewFile("shared.xml", "<CONFIG/>");
  for (const Case& C : Cases) {
    OtherHandle Other(Path, C.Access, C.Share);
    ASSERT_TRUE(Other.Open()) << C.What;
    bool ReadOpened = true;
    try {
      TFileStream Stream(Path, TFileMode::OpenRead);
    } catch (const EFOpenError& E) {
      ReadOpened = false;
      EXPECT_EQ(E.Message(), "Unable to open file \"" + Path + "\"");
    }
    EXPECT_EQ(ReadOpened, C.ReadOpens) << C.What;
    bool CreateOpened = true;
    try {
      TFileStream Stream(Path, TFileMode::Create);
    } catch (const EFCreateError&) {
      CreateOpened = false;
    }
    EXPECT_EQ(CreateOpened, C.CreateOpens) << C.What;
  }
  EXPECT_EQ(test::ReadFileBytes(Path), "<CONFIG/>");
}

// What an open of an entry met tells the write-back what to do: a file that another program
// holds for a moment is Held, one that cannot be written is Refused.
TEST_F(Win32Files, EntryOpensTellWhatTheyMet) {
  using platform::EntryOpen;
  const std::string Path = NewFile("cfg.xml", "x");
  NewFile("readonly.xml", "x");
  ASSERT_TRUE(SetFileAttributesW(Wide(Dir.File("readonly.xml")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(Dir.File("sub"))));
  platform::DirectoryHandle Directory = platform::OpenDirectory(Dir.Path());
  ASSERT_TRUE(Directory.IsOpen());
  auto Open = [&](const std::string& Entry, bool Writing) {
    EntryOpen Result;
    bool Waited = false;
    const platform::FileHandle File =
        Writing ? platform::OpenEntryForWriting(Directory, Entry, Result, 0, Waited)
                : platform::OpenEntryForReading(Directory, Entry, Result, 0, Waited);
    EXPECT_EQ(File != platform::InvalidFile, Result == EntryOpen::Opened) << Entry;
    if (File != platform::InvalidFile)
      platform::CloseFile(File);
    return Result;
  };
  const struct {
    const char* What;
    const char* Entry;
    DWORD OtherAccess, OtherShare; // another program's handle on cfg.xml; 0, 0 for none
    EntryOpen Reading, Writing;
  } Cases[] = {
      {"a plain file", "cfg.xml", 0, 0, EntryOpen::Opened, EntryOpen::Opened},
      {"a missing file", "missing.xml", 0, 0, EntryOpen::Missing, EntryOpen::Missing},
      {"a directory", "sub", 0, 0, EntryOpen::NotAFile, EntryOpen::NotAFile},
      {"a read-only file", "readonly.xml", 0, 0, EntryOpen::Opened, EntryOpen::Refused},
      {"held, shared with nobody", "cfg.xml", GENERIC_READ, 0, EntryOpen::Held, EntryOpen::Held},
      {"held by a reader", "cfg.xml", GENERIC_READ, FILE_SHARE_READ, EntryOpen::Opened,
       EntryOpen::Held},
      {"held by a writer", "cfg.xml", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
       EntryOpen::Held, EntryOpen::Held},
  };
  for (const auto& C : Cases) {
    std::unique_ptr<OtherHandle> Other;
    if (C.OtherAccess != 0) {
      Other = std::make_unique<OtherHandle>(Path, C.OtherAccess, C.OtherShare);
      ASSERT_TRUE(Other->Open()) << C.What;
    }
    EXPECT_EQ(Open(C.Entry, false), C.Reading) << C.What;
    EXPECT_EQ(Open(C.Entry, true), C.Writing) << C.What;
  }
  platform::CloseDirectory(Directory);
  SetFileAttributesW(Wide(Dir.File("readonly.xml")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A rename over a file that another program holds open (as a scanner or an indexer does)
// is Held and changes nothing. The new version stays held meanwhile: another run finds
// no leftover in it to remove, and once the holder lets go it takes the name.
TEST_F(Win32Files, RenameOverAHeldFileIsHeldAndTheNewVersionStaysHeld) {
  const std::string Path = NewFile("cfg.xml", "old");
  platform::DirectoryHandle Directory = platform::OpenDirectory(Dir.Path());
  ASSERT_TRUE(Directory.IsOpen());
  bool Unnamed = true;
  platform::NewFile Made;
  platform::FileHandle Fresh =
      platform::CreateNewFile(Directory, "new.xml", /*Replacement=*/true, Unnamed, Made);
  ASSERT_EQ(Made, platform::NewFile::Created);
  ASSERT_TRUE(platform::WritePieces(Fresh, {"new"}));
  platform::FileHandle Target = platform::InvalidFile;
  {
    OtherHandle Scanner(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(Scanner.Open());
    EXPECT_EQ(platform::ReplaceEntry(Directory, "new.xml", "cfg.xml", Target, Fresh),
              platform::Rename::Held);
    ASSERT_NE(Fresh, platform::InvalidFile);
    platform::HiddenEntry Found;
    EXPECT_EQ(platform::OpenOwnLeftover(Directory, "new.xml", platform::InvalidFile, Found),
              platform::InvalidFile);
    EXPECT_EQ(Found, platform::HiddenEntry::Kept);
  }
  EXPECT_EQ(test::ReadFileBytes(Path), "old");
  EXPECT_EQ(platform::ReplaceEntry(Directory, "new.xml", "cfg.xml", Target, Fresh),
            platform::Rename::Done);
  platform::CloseFile(Fresh);
  EXPECT_EQ(test::ReadFileBytes(Path), "new");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("new.xml")));
  platform::CloseDirectory(Directory);
}

// A new file moved to its name never replaces a file that took the name meanwhile, and
// stays held until it is closed: no other run takes it for a leftover at either name.
TEST_F(Win32Files, ANewFileTakesOnlyAFreeNameAndStaysHeld) {
  NewFile("taken.xml", "other");
  platform::DirectoryHandle Directory = platform::OpenDirectory(Dir.Path());
  ASSERT_TRUE(Directory.IsOpen());
  bool Unnamed = true;
  platform::NewFile Made;
  platform::FileHandle Fresh =
      platform::CreateNewFile(Directory, "new.xml", /*Replacement=*/false, Unnamed, Made);
  ASSERT_EQ(Made, platform::NewFile::Created);
  ASSERT_TRUE(platform::WritePieces(Fresh, {"mine"}));
  EXPECT_FALSE(platform::MoveNewEntry(Directory, "new.xml", "taken.xml", Fresh));
  EXPECT_EQ(test::ReadFileBytes(Dir.File("taken.xml")), "other");
  ASSERT_TRUE(platform::MoveNewEntry(Directory, "new.xml", "created.xml", Fresh));
  ASSERT_NE(Fresh, platform::InvalidFile);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("new.xml")));
  platform::HiddenEntry Found;
  EXPECT_EQ(platform::OpenOwnLeftover(Directory, "created.xml", platform::InvalidFile, Found),
            platform::InvalidFile);
  EXPECT_EQ(Found, platform::HiddenEntry::Kept);
  platform::CloseFile(Fresh);
  EXPECT_EQ(test::ReadFileBytes(Dir.File("created.xml")), "mine");
  platform::CloseDirectory(Directory);
}

// The change time moves with a change of the file's attributes, which leaves the
// modification time as it was.
TEST_F(Win32Files, IdentityCarriesTheChangeTime) {
  const std::string Path = NewFile("cfg.xml", "x");
  auto Identity = [&] {
    platform::FileIdentity Identity;
    const platform::FileHandle File = platform::OpenFileForReading(Path);
    EXPECT_NE(File, platform::InvalidFile);
    EXPECT_TRUE(platform::QueryFileIdentity(File, Identity));
    platform::CloseFile(File);
    return Identity;
  };
  const platform::FileIdentity Before = Identity();
  EXPECT_NE(Before.ChangeTime, 0);
  Sleep(20);
  ASSERT_TRUE(SetFileAttributesW(Wide(Path).c_str(), FILE_ATTRIBUTE_HIDDEN));
  const platform::FileIdentity After = Identity();
  EXPECT_GT(After.ChangeTime, Before.ChangeTime);
  EXPECT_EQ(After.ModifiedTime, Before.ModifiedTime);
}

TEST_F(Win32Files, WhileWritingNobodyElseOpensTheFile) {
  std::string Path = NewFile("busy.xml", "x");
  TFileStream Writer(Path, TFileMode::Create);
  EXPECT_FALSE(OtherHandle(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE).Open());
  EXPECT_THROW(TFileStream(Path, TFileMode::OpenRead), EFOpenError);
}

TEST_F(Win32Files, WriteBackPrimitivesKeepContentAndPosition) {
  std::string Path = NewFile("data.xml", "0123456789");
  platform::FileHandle File = platform::OpenFileForWriting(Path);
  ASSERT_NE(File, platform::InvalidFile);
  EXPECT_EQ(platform::FileSize(File), 10) << "opening for writing keeps the content";

  ASSERT_TRUE(platform::SeekFile(File, 2));
  ASSERT_TRUE(platform::ReserveFileSize(File, 16));
  EXPECT_EQ(platform::FileSize(File), 16);
  ASSERT_TRUE(platform::ReserveFileSize(File, 4)); // never shrinks
  EXPECT_EQ(platform::FileSize(File), 16);
  EXPECT_EQ(platform::WriteFile(File, "ab", 2), 2) << "written at the kept position";

  ASSERT_TRUE(platform::TruncateFile(File, 6));
  EXPECT_EQ(platform::WriteFile(File, "c", 1), 1); // position 4 still
  ASSERT_TRUE(platform::SeekFile(File, 0));
  char Buffer[16] = {};
  EXPECT_EQ(platform::ReadFile(File, Buffer, sizeof Buffer), 6);
  EXPECT_EQ(std::string(Buffer, 6), std::string("01abc5"));
  EXPECT_TRUE(platform::FlushFileToDisk(File));
  EXPECT_TRUE(platform::CloseFile(File));
  EXPECT_EQ(test::ReadFileBytes(Path), "01abc5");

  std::string Created = Dir.File("new.xml");
  File = platform::OpenFileForWriting(Created);
  ASSERT_NE(File, platform::InvalidFile);
  EXPECT_EQ(platform::FileSize(File), 0);
  EXPECT_TRUE(platform::CloseFile(File));
  EXPECT_TRUE(FileExists(Created));
}

// The write-back replaces the file (another file ID) with one that keeps the attributes,
// leaves no new version behind, and refuses what it must. (The creation time goes over
// too, but wine cannot keep one on a Linux file system.)
TEST_F(Win32Files, WriteBackReplacesTheFileAndKeepsItsAttributes) {
  const std::string Path = NewFile("cfg.xml", "old content");
  const DWORD Attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesA(Path.c_str(), Attributes));
  auto Identity = [&](platform::FileIdentity& Identity) {
    HANDLE File = CreateFileA(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(File, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(
        platform::QueryFileIdentity(reinterpret_cast<platform::FileHandle>(File), Identity));
    CloseHandle(File);
  };
  platform::FileIdentity Before, After;
  Identity(Before);

  TFileTarget Target(Path);
  Target.OpenForReading().reset();
  Target.Write({"new ", "content"});
  EXPECT_EQ(Target.LastWritePath(), TFileTarget::TWritePath::Replaced);
  EXPECT_EQ(test::ReadFileBytes(Path), "new content");
  Identity(After);
  EXPECT_FALSE(After.SameFile(Before));
  EXPECT_EQ(GetFileAttributesA(Path.c_str()), Attributes);
  EXPECT_FALSE(std::filesystem::exists(Dir.File(TFileTarget::NewVersionName("cfg.xml"))));

  // Held by another program for longer than the wait: refused as a file in use.
  {
    OtherHandle Reader(Path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_THROW(Target.Write({"third"}), EWriteError);
  }
  // Read-only: refused before anything is created.
  ASSERT_TRUE(SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THROW(Target.Write({"third"}), EFCreateError);
  SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test::ReadFileBytes(Path), "new content");
  EXPECT_FALSE(std::filesystem::exists(Dir.File(TFileTarget::NewVersionName("cfg.xml"))));
}

// A file in a folder that does not exist is missing, as a missing file is: the store
// starts a new document, or says that the file does not exist; a write then creates nothing.
TEST_F(Win32Files, AFileInAMissingFolderIsMissing) {
  const std::string Path = Dir.File("no-such-folder/cfg.xml");
  platform::DirectoryHandle Directory = platform::OpenDirectory(Dir.File("no-such-folder"));
  EXPECT_FALSE(Directory.IsOpen());
  EXPECT_TRUE(Directory.Missing);
  EXPECT_THROW(TXMLConfig(Path, TMissingFile::Refuse), EXMLConfigMissing);
  EXPECT_THROW(
      {
        TXMLConfig Config(Path, TMissingFile::NewDocument);
        Config.SetValue("A/B", "c");
        Config.Flush();
      },
      EFCreateError);
  EXPECT_TRUE(test::DirectoryEntries(Dir.Path()).empty());
}

TEST_F(Win32Files, NamesThatNameNoFile) {
  bool IsDirectory = false;
  EXPECT_FALSE(platform::QueryFileAttributes("", IsDirectory));
  std::string Path = NewFile("a.xml", "x");
  std::string WithZero = Path + std::string(1, '\0') + "b";
  EXPECT_FALSE(platform::QueryFileAttributes(WithZero, IsDirectory));
  EXPECT_EQ(platform::OpenFileForReading(WithZero), platform::InvalidFile);
  EXPECT_EQ(platform::OpenFileForWriting(Dir.Path()), platform::InvalidFile); // a directory
  EXPECT_EQ(platform::OpenFileForReading(Dir.Path()), platform::InvalidFile);
  EXPECT_EQ(platform::OpenFileForWriting(Dir.File("missing/x.xml")), platform::InvalidFile);
  for (const char* Device : {"NUL", "CON"}) { // devices, not files
    EXPECT_THROW(TFileStream(Device, TFileMode::OpenRead), EFOpenError) << Device;
    EXPECT_THROW(TFileStream(Device, TFileMode::Create), EFCreateError) << Device;
  }
}

// --- The wait for a held file, end to end ------------------------------------------

// Runs dirpin on Path with Value; the seconds the run took besides.
test::ProcessResult RunDirpin(const std::string& Path, const std::string& Value, double& Seconds) {
  const auto Start = std::chrono::steady_clock::now();
  test::ProcessResult Result = test::RunProcess(DIRPIN_EXE, {Path, Value});
  Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return Result;
}

// Another program holds the file for HoldMilliseconds from the object's making (-1: until
// the object goes).
class THeldFor {
public:
  THeldFor(const std::string& Path, DWORD Access, DWORD Share, int HoldMilliseconds)
      : FThread([=] {
          OtherHandle Hold(Path, Access, Share);
          FHolding = Hold.Open() ? 1 : -1;
          Wait(HoldMilliseconds);
        }) {
    while (FHolding == 0)
      std::this_thread::yield();
  }
  ~THeldFor() {
    FRelease = true;
    FThread.join();
  }
  THeldFor(const THeldFor&) = delete;
  THeldFor& operator=(const THeldFor&) = delete;
  bool Holding() const { return FHolding == 1; }

private:
  void Wait(int Milliseconds) const {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (!FRelease && (Milliseconds < 0 || std::chrono::steady_clock::now() < End))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::atomic<int> FHolding{0};
  std::atomic<bool> FRelease{false};
  std::thread FThread;
};

// A file held at the open for a moment (shared with nobody; by a reader, which keeps the
// write out; by a writer) is waited for: the run succeeds with the new value and leaves
// nothing beside the file.
TEST_F(Win32Files, AFileHeldForAMomentAtTheOpenIsWaitedFor) {
  const struct {
    const char* What;
    DWORD Access, Share;
  } Holders[] = {
      {"shared with nobody", GENERIC_READ, 0},
      {"a reader", GENERIC_READ, FILE_SHARE_READ},
      {"a writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  const std::string Path = NewFile("cfg.xml", test::WrittenConfig("old"));
  for (const auto& H : Holders) {
    SCOPED_TRACE(H.What);
    double Seconds = 0;
    test::ProcessResult Result;
    {
      THeldFor Held(Path, H.Access, H.Share, 700);
      ASSERT_TRUE(Held.Holding());
      Result = RunDirpin(Path, H.What, Seconds);
    }
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(test::ReadFileBytes(Path), test::WrittenConfig(H.What));
    EXPECT_EQ(test::DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"});
  }
}

// Another program holds the file (keeping this write out, not its own) while it saves its
// own change: the write waits for it, finds the file changed, reads it again and sets its
// value on it, so that neither change is lost.
TEST_F(Win32Files, AChangeSavedWhileTheWriteWaitsIsKept) {
  const std::string Path = NewFile("cfg.xml", "<CONFIG><Theirs Value=\"old\"/></CONFIG>");
  TXMLConfig Config(Path);
  Config.SetValue("Mine/Value", "1");
  std::atomic<bool> Holding{false};
  std::thread Other([&] {
    OtherHandle Hold(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    Holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    test::WriteFileBytes(Path, "<CONFIG><Theirs Value=\"new\"/></CONFIG>");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  while (!Holding)
    std::this_thread::yield();
  Config.Flush();
  Other.join();
  EXPECT_FALSE(Config.Modified());
  EXPECT_EQ(test::ReadFileBytes(Path), "<?xml version=\"1.0\"?>" + test::CRLF + "<CONFIG>" +
                                           test::CRLF + "  <Theirs Value=\"new\"/>" + test::CRLF +
                                           "  <Mine Value=\"1\"/>" + test::CRLF + "</CONFIG>" +
                                           test::CRLF);
}

// Another program that holds the file with delete access and shares everything but the
// delete lets the write-back open the file and write its new version, and refuses the
// rename over it: from the moment the new version appears until Release (or the end of the
// object), and only while the new version is still there.
class THeldAtTheRename {
public:
  THeldAtTheRename(const std::string& Path, const std::string& NewVersion, int HoldMilliseconds)
      : FThread([=] {
          const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (GetFileAttributesA(NewVersion.c_str()) == INVALID_FILE_ATTRIBUTES)
            if (FRelease || std::chrono::steady_clock::now() > GiveUp)
              return;
          OtherHandle Hold(Path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE);
          // Still there after the hold began: the rename comes after it.
          FHeldBeforeTheRename =
              Hold.Open() && GetFileAttributesA(NewVersion.c_str()) != INVALID_FILE_ATTRIBUTES;
          const auto End =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(HoldMilliseconds);
          while (!FRelease && (HoldMilliseconds < 0 || std::chrono::steady_clock::now() < End))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {}
  ~THeldAtTheRename() { Release(); }
  THeldAtTheRename(const THeldAtTheRename&) = delete;
  THeldAtTheRename& operator=(const THeldAtTheRename&) = delete;
  void Release() {
    FRelease = true;
    if (FThread.joinable())
      FThread.join();
  }
  bool HeldBeforeTheRename() const { return FHeldBeforeTheRename; }

private:
  std::atomic<bool> FRelease{false};
  std::atomic<bool> FHeldBeforeTheRename{false};
  std::thread FThread;
};

// A rename refused because another program holds the file is tried again: a moment's hold
// ends in the new value, a hold for good in the usual error after about the bound
// (tuning::HeldFileWaitMilliseconds), the old file kept, nothing left beside it. A file
// held at the open for good fails the same way after the same wait.
TEST_F(Win32Files, AHeldRenameIsWaitedForAndAHoldForGoodFailsAfterTheBound) {
  // Large enough that writing the new version gives the holder time to step in.
  std::string Items;
  for (int I = 0; I < 40000; ++I)
    Items += "<Item Name=\"" + std::to_string(I) + "\"/>";
  const std::string Path =
      NewFile("cfg.xml", "<CONFIG><EnvironmentOptions><TessalyDirectory Value=\"old\"/>"
                         "</EnvironmentOptions>" +
                             Items + "</CONFIG>");
  double Seconds = 0;
  ASSERT_EQ(RunDirpin(Path, "first", Seconds).ExitCode, 0);
  const std::string First = test::ReadFileBytes(Path);
  auto WithValue = [&](const std::string& Value) {
    std::string Text = First;
    const std::string Old = "Value=\"first\"";
    return Text.replace(Text.find(Old), Old.size(), "Value=\"" + Value + "\"");
  };
  const std::string NewVersion = Dir.File(TFileTarget::NewVersionName("cfg.xml"));
  // The holder steps in while the new version exists; on a busy machine it may come too
  // late, and the run then simply succeeds. Such a run is made again with another value
  // (the same one would change nothing), five times at most. Before is the file's text
  // just before the last run.
  struct THeldRun {
    bool HeldInTime = false;
    std::string Value;
    test::ProcessResult Result;
  };
  std::string Before;
  auto RunHeldAtTheRename = [&](const std::string& Value, int HoldMilliseconds) {
    THeldRun Run;
    for (int Attempt = 0; Attempt < 5 && !Run.HeldInTime; ++Attempt) {
      Before = test::ReadFileBytes(Path);
      Run.Value = Value + std::to_string(Attempt);
      THeldAtTheRename Held(Path, NewVersion, HoldMilliseconds);
      Run.Result = RunDirpin(Path, Run.Value, Seconds);
      Held.Release();
      Run.HeldInTime = Held.HeldBeforeTheRename();
    }
    return Run;
  };
  {
    const THeldRun Run = RunHeldAtTheRename("second", 500);
    ASSERT_TRUE(Run.HeldInTime) << "the hold came too late five times";
    EXPECT_EQ(Run.Result.ExitCode, 0) << Run.Result.Output;
    EXPECT_EQ(Run.Result.Output, "");
    EXPECT_TRUE(test::ReadFileBytes(Path) == WithValue(Run.Value)) << "not the new text";
    EXPECT_EQ(test::DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"});
  }
  const std::string CreateError =
      "EWriteError : Unable to write file \"" + Path + "\": another program is using it";
  const std::string OpenError =
      "EFOpenError : Unable to open file \"" + Path + "\": another program is using it";
  for (bool AtTheRename : {true, false}) {
    SCOPED_TRACE(AtTheRename ? "held at the rename" : "held at the open");
    test::ProcessResult Result;
    if (AtTheRename) {
      const THeldRun Run = RunHeldAtTheRename("never", -1);
      ASSERT_TRUE(Run.HeldInTime) << "the hold came too late five times";
      Result = Run.Result;
    } else {
      Before = test::ReadFileBytes(Path);
      THeldFor Held(Path, GENERIC_READ, 0, -1);
      ASSERT_TRUE(Held.Holding());
      Result = RunDirpin(Path, "never", Seconds);
    }
    EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
    EXPECT_EQ(test::ReportedError(Result.Output), AtTheRename ? CreateError : OpenError);
    EXPECT_TRUE(test::ReadFileBytes(Path) == Before) << "not the old text";
    EXPECT_EQ(test::DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"});
    EXPECT_GT(Seconds, 2.5);
    EXPECT_LT(Seconds, 8.0);
  }
}

// What sits at a hidden name is a leftover only when the file says so: a file of this user
// with one name that nobody holds goes at the next open, whether or not a write follows; a
// file another program holds open stays, and so does a second name of the edited file.
// An edit in place (a file with a second name) leaves no journal behind.
TEST_F(Win32Files, AHiddenNameHoldsALeftoverOnlyWhenTheFileSaysSo) {
  const std::string Path = NewFile("cfg.xml", "old");
  const std::string Hidden = Dir.File(TFileTarget::NewVersionName("cfg.xml"));
  test::WriteFileBytes(Hidden, "a leftover");
  {
    TFileTarget Target(Path);
    ASSERT_TRUE(Target.OpenIfPresent());
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(Hidden))) << "not removed";

  test::WriteFileBytes(Hidden, "held by another program");
  {
    OtherHandle Holder(Hidden, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(Holder.Open());
    TFileTarget Target(Path);
    Target.OpenForReading().reset();
    Target.Write({"new"});
    EXPECT_EQ(Target.LastWritePath(), TFileTarget::TWritePath::Replaced);
  }
  EXPECT_EQ(test::ReadFileBytes(Path), "new");
  EXPECT_EQ(test::ReadFileBytes(Hidden), "held by another program");
  std::filesystem::remove(std::filesystem::u8path(Hidden));

  ASSERT_TRUE(CreateHardLinkW(Wide(Hidden).c_str(), Wide(Path).c_str(), nullptr));
  {
    TFileTarget Target(Path);
    Target.OpenForReading().reset();
    Target.Write({"in place"});
    EXPECT_EQ(Target.LastWritePath(), TFileTarget::TWritePath::InPlace);
  }
  EXPECT_EQ(test::ReadFileBytes(Hidden), "in place") << "the second name was removed";
  EXPECT_EQ(test::DirectoryEntries(Dir.Path()),
            (std::set<std::string>{"cfg.xml", TFileTarget::NewVersionName("cfg.xml")}));
}

TEST(Win32Addresses, AreSixteenDigitsAndLieInTheProgram) {
  EXPECT_EQ(platform::AddressDigits, 16);
  EListError Error("x");
  // The raise address is code of this program, not of the system's capture routine.
  auto Base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  auto* Dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Base);
  auto* Nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(Base + static_cast<std::uintptr_t>(Dos->e_lfanew));
  std::uintptr_t End = Base + Nt->OptionalHeader.SizeOfImage;
  EXPECT_GE(Error.RaiseAddress(), Base);
  EXPECT_LT(Error.RaiseAddress(), End);
  ASSERT_FALSE(Error.CallerFrames().empty());
  EXPECT_GE(Error.CallerFrames().front(), Base);
  EXPECT_LT(Error.CallerFrames().front(), End);
}

// On a short stack the walk goes past the thread's first frame into what is no return
// address: the frames listed end before that, each in a loaded module.
TEST(Win32Addresses, EveryFrameListedLiesInAModule) {
  struct TCaught {
    std::uintptr_t Raise = 0;
    std::vector<std::uintptr_t> Frames;
  } Caught;
  auto Raise = [](void* Into) -> DWORD {
    EListError Error("x");
    static_cast<TCaught*>(Into)->Raise = Error.RaiseAddress();
    static_cast<TCaught*>(Into)->Frames = Error.CallerFrames();
    return 0;
  };
  HANDLE Thread = CreateThread(nullptr, 0, Raise, &Caught, 0, nullptr);
  ASSERT_NE(Thread, nullptr);
  WaitForSingleObject(Thread, INFINITE);
  CloseHandle(Thread);
  ASSERT_NE(Caught.Raise, 0u);
  EXPECT_LT(Caught.Frames.size(), size_t(Exception::MaxCallerFrames)) << "a short stack";
  for (std::uintptr_t Frame : Caught.Frames) {
    HMODULE Module = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(Frame), &Module))
        << std::hex << Frame;
  }
}

} // namespace
} // namespace tes

#endif // _WIN32
