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
    std::string path = Dir.File(Name);
    test::WriteFileBytes(path, Bytes);
    return path;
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
  } cases[] = {
      {"C:/Users/Ren\xC3\xA9/cfg.xml", "C:/Users/Ren\xE9/cfg.xml"}, // é is one byte
      {"Rene\xCC\x81.xml", "Ren\xE9.xml"}, // e + combining acute joins into é
      {"\xE4\xB8\xAD.xml", "?.xml"},       // a character 1252 lacks: default character
      {"bad\xFF.xml", "bad?.xml"},         // malformed UTF-8
      {"plain/ascii.xml", "plain/ascii.xml"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8ToSystemName(c.Utf8), c.System) << c.Utf8;
}

TEST(Win32Names, CompareFileNamesIgnoresCaseInTheCodePage) {
  EXPECT_EQ(CompareFileNames("CAF\xC9.XML", "caf\xE9.xml"), 0); // É and é in 1252
  EXPECT_LT(CompareFileNames("apple", "Banana"), 0);            // not byte order
  EXPECT_GT(CompareFileNames("b", "A"), 0);
  EXPECT_LT(CompareFileNames("a", "ab"), 0);
}

TEST_F(Win32Files, FindsAndOpensAFileInAFolderWithAnAccent) {
  // Created through the wide API, found through the converted ANSI name.
  std::string folder = Dir.File("Ren\xC3\xA9");
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder)));
  test::WriteFileBytes(folder + "/cfg.xml", "<CONFIG/>");

  EXPECT_TRUE(Utf8FileExists(folder + "/cfg.xml"));
  EXPECT_FALSE(Utf8FileExists(folder)); // a directory
  TFileStream stream(Utf8ToSystemName(folder + "/cfg.xml"), TFileMode::OpenRead);
  EXPECT_EQ(stream.Size(), 9);
}

TEST_F(Win32Files, ReadOnlyAttributeRefusesCreate) {
  std::string path = NewFile("locked.xml", "old");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  try {
    TFileStream stream(path, TFileMode::Create);
    ADD_FAILURE() << "a read-only file was opened for writing";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Unable to create file \"" + path + "\"");
  }
  // Reading is still allowed, and the content is untouched.
  TFileStream reader(path, TFileMode::OpenRead);
  EXPECT_EQ(reader.Size(), 3);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test::ReadFileBytes(path), "old");
}

TEST_F(Win32Files, SharingRulesOfTheTwoModes) {
  struct Case {
    const char* What;
    DWORD Access, Share;
    bool ReadOpens, CreateOpens;
  } cases[] = {
      {"reader sharing reading", GENERIC_READ, FILE_SHARE_READ, true, false},
      {"reader sharing nothing", GENERIC_READ, 0, false, false},
      {"writer sharing reading", GENERIC_WRITE, FILE_SHARE_READ, false, false},
      {"reader sharing everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true, false},
  };
  std::string path = NewFile("shared.xml", "<CONFIG/>");
  for (const Case& c : cases) {
    OtherHandle other(path, c.Access, c.Share);
    ASSERT_TRUE(other.Open()) << c.What;
    bool readOpened = true;
    try {
      TFileStream stream(path, TFileMode::OpenRead);
    } catch (const EFOpenError& e) {
      readOpened = false;
      EXPECT_EQ(e.Message(), "Unable to open file \"" + path + "\"");
    }
    EXPECT_EQ(readOpened, c.ReadOpens) << c.What;
    bool createOpened = true;
    try {
      TFileStream stream(path, TFileMode::Create);
    } catch (const EFCreateError&) {
      createOpened = false;
    }
    EXPECT_EQ(createOpened, c.CreateOpens) << c.What;
  }
  EXPECT_EQ(test::ReadFileBytes(path), "<CONFIG/>");
}

TEST_F(Win32Files, WhileWritingNobodyElseOpensTheFile) {
  std::string path = NewFile("busy.xml", "x");
  TFileStream writer(path, TFileMode::Create);
  EXPECT_FALSE(OtherHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE).Open());
  EXPECT_THROW(TFileStream(path, TFileMode::OpenRead), EFOpenError);
}

TEST_F(Win32Files, WriteBackPrimitivesKeepContentAndPosition) {
  std::string path = NewFile("data.xml", "0123456789");
  platform::FileHandle file = platform::OpenFileForWriting(path);
  ASSERT_NE(file, platform::InvalidFile);
  EXPECT_EQ(platform::FileSize(file), 10) << "opening for writing keeps the content";

  ASSERT_TRUE(platform::SeekFile(file, 2));
  ASSERT_TRUE(platform::ReserveFileSize(file, 16));
  EXPECT_EQ(platform::FileSize(file), 16);
  ASSERT_TRUE(platform::ReserveFileSize(file, 4)); // never shrinks
  EXPECT_EQ(platform::FileSize(file), 16);
  EXPECT_EQ(platform::WriteFile(file, "ab", 2), 2) << "written at the kept position";

  ASSERT_TRUE(platform::TruncateFile(file, 6));
  EXPECT_EQ(platform::WriteFile(file, "c", 1), 1); // position 4 still
  ASSERT_TRUE(platform::SeekFile(file, 0));
  char buffer[16] = {};
  EXPECT_EQ(platform::ReadFile(file, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), std::string("01abc5"));
  EXPECT_TRUE(platform::FlushFileToDisk(file));
  EXPECT_TRUE(platform::CloseFile(file));
  EXPECT_EQ(test::ReadFileBytes(path), "01abc5");

  std::string created = Dir.File("new.xml");
  file = platform::OpenFileForWriting(created);
  ASSERT_NE(file, platform::InvalidFile);
  EXPECT_EQ(platform::FileSize(file), 0);
  EXPECT_TRUE(platform::CloseFile(file));
  EXPECT_TRUE(FileExists(created));
}

// The write-back replaces the file (another file ID) with one that keeps the attributes,
// leaves no new version behind, and refuses what it must. (The creation time goes over
// too, but wine cannot keep one on a Linux file system.)
TEST_F(Win32Files, WriteBackReplacesTheFileAndKeepsItsAttributes) {
  const std::string path = NewFile("cfg.xml", "old content");
  const DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), attributes));
  auto identity = [&](platform::FileIdentity& Identity) {
    HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(
        platform::QueryFileIdentity(reinterpret_cast<platform::FileHandle>(file), Identity));
    CloseHandle(file);
  };
  platform::FileIdentity before, after;
  identity(before);

  TFileTarget target(path);
  target.OpenForReading().reset();
  target.Write({"new ", "content"});
  EXPECT_EQ(target.LastWritePath(), TFileTarget::TWritePath::Replaced);
  EXPECT_EQ(test::ReadFileBytes(path), "new content");
  identity(after);
  EXPECT_FALSE(after.SameFile(before));
  EXPECT_EQ(GetFileAttributesA(path.c_str()), attributes);
  EXPECT_FALSE(std::filesystem::exists(Dir.File(TFileTarget::NewVersionName("cfg.xml"))));

  // Held by another program: refused as a file that cannot be opened for writing.
  {
    OtherHandle reader(path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_THROW(target.Write({"third"}), EFCreateError);
  }
  // Read-only: refused before anything is created.
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THROW(target.Write({"third"}), EFCreateError);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test::ReadFileBytes(path), "new content");
  EXPECT_FALSE(std::filesystem::exists(Dir.File(TFileTarget::NewVersionName("cfg.xml"))));
}

TEST_F(Win32Files, NamesThatNameNoFile) {
  bool isDirectory = false;
  EXPECT_FALSE(platform::QueryFileAttributes("", isDirectory));
  std::string path = NewFile("a.xml", "x");
  std::string withZero = path + std::string(1, '\0') + "b";
  EXPECT_FALSE(platform::QueryFileAttributes(withZero, isDirectory));
  EXPECT_EQ(platform::OpenFileForReading(withZero), platform::InvalidFile);
  EXPECT_EQ(platform::OpenFileForWriting(Dir.Path()), platform::InvalidFile); // a directory
  EXPECT_EQ(platform::OpenFileForReading(Dir.Path()), platform::InvalidFile);
  EXPECT_EQ(platform::OpenFileForWriting(Dir.File("missing/x.xml")), platform::InvalidFile);
  for (const char* device : {"NUL", "CON"}) { // devices, not files
    EXPECT_THROW(TFileStream(device, TFileMode::OpenRead), EFOpenError) << device;
    EXPECT_THROW(TFileStream(device, TFileMode::Create), EFCreateError) << device;
  }
}

TEST(Win32Addresses, AreSixteenDigitsAndLieInTheProgram) {
  EXPECT_EQ(platform::AddressDigits, 16);
  EListError error("x");
  // The raise address is code of this program, not of the system's capture routine.
  auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
  std::uintptr_t end = base + nt->OptionalHeader.SizeOfImage;
  EXPECT_GE(error.RaiseAddress(), base);
  EXPECT_LT(error.RaiseAddress(), end);
  ASSERT_FALSE(error.CallerFrames().empty());
  EXPECT_GE(error.CallerFrames().front(), base);
  EXPECT_LT(error.CallerFrames().front(), end);
}

} // namespace
} // namespace tes

#endif // _WIN32
