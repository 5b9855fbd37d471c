// Windows behaviour of the platform layer and file support: ANSI code page names, the
// sharing and read-only rules of file streams, the write-back primitives and code addresses.
// Empty on other platforms.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include <windows.h>

#include "support/Exception.h"
#include "support/FileProcs.h"
#include "support/FileTarget.h"
#include "support/Platform.h"
#include "support/Streams.h"
#include "tests/TestProcess.h"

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

TEST(Win32Names, ConvertsToTheAnsiCodePage) {
  // wine's default Windows locale is English with code page 1252.
  ASSERT_EQ(platform::SystemCodePage(), 1252u);
  EXPECT_TRUE(NeedsNameConversion());

  struct Case {
    const char* Utf8;
    const char* System;
  } Cases[] = {
      {"C:/Users/Ren\xC3\xA9/cfg.xml", "C:/Users/Ren\xE9/cfg.xml"}, // é is one byte
      {"Rene\xCC\x81.xml", "Ren\xE9.xml"}, // e + combining acute joins into é
      {"\xE4\xB8\xAD.xml", "?.xml"},       // a character 1252 lacks: default character
      {"bad\xFF.xml", "bad?.xml"},         // malformed UTF-8
      {"plain/ascii.xml", "plain/ascii.xml"},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(Utf8ToSystemName(C.Utf8), C.System) << C.Utf8;
}

TEST(Win32Names, CompareFileNamesIgnoresCaseInTheCodePage) {
  EXPECT_EQ(CompareFileNames("CAF\xC9.XML", "caf\xE9.xml"), 0); // É and é in 1252
  EXPECT_LT(CompareFileNames("apple", "Banana"), 0);            // not byte order
  EXPECT_GT(CompareFileNames("b", "A"), 0);
  EXPECT_LT(CompareFileNames("a", "ab"), 0);
}

TEST_F(Win32Files, FindsAndOpensAFileInAFolderWithAnAccent) {
  // Created through the wide API, found through the converted ANSI name.
  std::string Folder = Dir.File("Ren\xC3\xA9");
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(Folder)));
  test::WriteFileBytes(Folder + "/cfg.xml", "<CONFIG/>");

  EXPECT_TRUE(Utf8FileExists(Folder + "/cfg.xml"));
  EXPECT_FALSE(Utf8FileExists(Folder)); // a directory
  TFileStream Stream(Utf8ToSystemName(Folder + "/cfg.xml"), TFileMode::OpenRead);
  EXPECT_EQ(Stream.Size(), 9);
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

  // Held by another program: refused as a file that cannot be opened for writing.
  {
    OtherHandle Reader(Path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_THROW(Target.Write({"third"}), EFCreateError);
  }
  // Read-only: refused before anything is created.
  ASSERT_TRUE(SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THROW(Target.Write({"third"}), EFCreateError);
  SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test::ReadFileBytes(Path), "new content");
  EXPECT_FALSE(std::filesystem::exists(Dir.File(TFileTarget::NewVersionName("cfg.xml"))));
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

} // namespace
} // namespace tes

#endif // _WIN32
