// Tests of the byte streams: the memory stream, the block copy, the file stream's two
// opening modes with their sharing rules, and the checked replacement of a file's content
// when the disk is full or a file-size limit is reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/FileProcs.h"
#include "support/Streams.h"
#include "tests/TestProcess.h"

namespace tes {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Bytes that differ from block to block, so that a misplaced block shows.
std::string Pattern(size_t Size) {
  std::string bytes(Size, '\0');
  for (size_t i = 0; i < Size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  return bytes;
}

std::string Quoted(const char* Format, const std::string& Name) {
  return FormatMessage(Format, Name);
}

// --- Memory stream -------------------------------------------------------------------

TEST(MemoryStream, GrowsOnWriteAndReadsBackFromAnyPosition) {
  TMemoryStream stream;
  stream.WriteBuffer("hello", 5);
  stream.WriteBuffer(" world", 6);
  EXPECT_EQ(stream.Size(), 11);
  EXPECT_EQ(stream.Position(), 11);

  char buffer[16] = {};
  stream.SetPosition(6);
  EXPECT_EQ(stream.Read(buffer, 16), 5); // only what is there
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(stream.Read(buffer, 16), 0);
  stream.SetPosition(100);
  EXPECT_EQ(stream.Read(buffer, 16), 0);

  // Overwriting in the middle keeps the size; writing behind the end fills with zeros.
  stream.SetPosition(0);
  stream.WriteBuffer("J", 1);
  EXPECT_EQ(stream.DataString(), "Jello world");
  stream.SetPosition(13);
  stream.WriteBuffer("!", 1);
  EXPECT_EQ(stream.DataString(), std::string("Jello world\0\0!", 14));

  // Room made in advance changes nothing a reader of the stream sees.
  stream.Reserve(1 << 20);
  stream.Reserve(16);
  EXPECT_EQ(stream.DataString(), std::string("Jello world\0\0!", 14));
  EXPECT_EQ(stream.Position(), 14);

  // Growth keeps every byte: many small writes, then a gap far beyond the capacity so far.
  std::string expected = stream.DataString();
  for (int i = 0; i < 5000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    stream.WriteBuffer(piece.data(), static_cast<std::int64_t>(piece.size()));
    expected += piece;
  }
  stream.SetPosition(stream.Size() + 100000);
  stream.WriteBuffer("end", 3);
  expected += std::string(100000, '\0') + "end";
  EXPECT_EQ(stream.DataString(), expected);

  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_THROW(stream.SetPosition(-1), EStreamError);

  // A large block reserved while empty grows past its room like any other.
  stream.Reserve(3 << 20);
  const std::string block(1 << 20, 'b');
  for (int i = 0; i < 5; ++i)
    stream.WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
  EXPECT_EQ(stream.DataString(), std::string(5 << 20, 'b'));
}

// A stream that takes at most Capacity bytes in all.
class ShortStream : public TMemoryStream {
public:
  explicit ShortStream(std::int64_t Capacity) : FCapacity(Capacity) {}
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    return TMemoryStream::Write(Buffer, std::min(Count, FCapacity - Size()));
  }

private:
  std::int64_t FCapacity;
};

TEST(Stream, ShortWritesAndShortReadsRaise) {
  ShortStream target(10);
  try {
    target.WriteBuffer("0123456789AB", 12);
    FAIL() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }

  TMemoryStream source;
  source.WriteBuffer("abc", 3);
  source.SetPosition(0);
  TMemoryStream copy;
  try {
    copy.CopyFrom(source, 4);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }

  // ReadBuffer takes exactly the count or raises with the stream's message.
  char buffer[4];
  source.SetPosition(0);
  source.ReadBuffer(buffer, 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  source.SetPosition(1);
  EXPECT_THROW(source.ReadBuffer(buffer, 3), EReadError);
  TempDir dir;
  WriteFileBytes(dir.File("short.bin"), "xy");
  TFileStream file(dir.File("short.bin"), TFileMode::OpenRead);
  try {
    file.ReadBuffer(buffer, 3);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()), Quoted("Unable to read file \"%s\"", dir.File("short.bin")));
  }
}

TEST(Stream, CopyFromMovesEveryBlockInOrder) {
  TempDir dir;
  const std::string path = dir.File("big.bin");
  const std::string content = Pattern(3 * 65536 + 123);
  WriteFileBytes(path, content);

  TFileStream file(path, TFileMode::OpenRead);
  EXPECT_EQ(file.Size(), static_cast<std::int64_t>(content.size()));
  file.SetPosition(1000); // a whole copy starts at the first byte wherever the source is
  TMemoryStream memory;
  EXPECT_EQ(memory.CopyFrom(file, 0), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(memory.DataString(), content);

  // A counted copy starts at the source's position.
  memory.SetPosition(65530);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(memory, 70000), 70000);
  EXPECT_EQ(part.DataString(), content.substr(65530, 70000));
}

// --- File stream: opening ------------------------------------------------------------

TEST(FileStream, OpenReadReadsAnExistingFile) {
  TempDir dir;
  const std::string path = dir.File("a.txt");
  WriteFileBytes(path, "content");
  TFileStream file(path, TFileMode::OpenRead);
  char buffer[16];
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "content");
  EXPECT_EQ(file.Position(), 7);
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
  file.Close();
}

// A position the file cannot take fails as the stream's direction says, and the position
// stays where it was.
TEST(FileStream, FailedSeekRaisesReadErrorOrWriteError) {
  TempDir dir;
  const std::string path = dir.File("a.txt");
  WriteFileBytes(path, "content");
  {
    TFileStream file(path, TFileMode::OpenRead);
    file.SetPosition(3);
    try {
      file.SetPosition(-1);
      ADD_FAILURE() << "no exception";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), Quoted("Unable to read file \"%s\"", path));
    }
    EXPECT_EQ(file.Position(), 3);
  }
  TFileStream file(path, TFileMode::Create);
  try {
    file.SetPosition(-1);
    ADD_FAILURE() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), Quoted("Unable to write file \"%s\"", path));
  }
  file.Close();
}

TEST(FileStream, OpenReadFailuresRaiseEFOpenError) {
  TempDir dir;
  for (const std::string& name : {dir.File("missing.xml"), dir.Path(), std::string()}) {
    SCOPED_TRACE(name);
    try {
      TFileStream file(name, TFileMode::OpenRead);
      ADD_FAILURE() << "opened";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), Quoted("Unable to open file \"%s\"", name));
      EXPECT_STREQ(e.ClassName(), "EFOpenError");
    }
  }
}

TEST(FileStream, FileNamesInMessagesAreOnePrintableLine) {
  TempDir dir;
  try {
    TFileStream file(dir.File("a\tb\nc.xml"), TFileMode::OpenRead);
    ADD_FAILURE() << "opened";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Unable to open file \"" + dir.Path() + "/a&#9;b&#10;c.xml\"");
  }
  try {
    TFileStream file(dir.File("new\r\n\x7f/x.xml"), TFileMode::Create);
    ADD_FAILURE() << "created";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(),
              "Unable to create file \"" + dir.Path() + "/new&#13;&#10;&#127;/x.xml\"");
  }
}

TEST(FileStream, CreateKeepsTheContentUntilItIsWrittenOverAndCut) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  const std::string old = "<old content that is longer than the new one/>";
  WriteFileBytes(path, old);

  { // Opening alone changes nothing.
    TFileStream file(path, TFileMode::Create);
    file.Close();
  }
  EXPECT_EQ(ReadFileBytes(path), old);

  {
    TFileStream file(path, TFileMode::Create);
    file.Reserve(5);
    file.SetPosition(0);
    file.WriteBuffer("<new/>", 6);
    file.Truncate(6);
    file.FlushToDisk();
    file.Close();
  }
  EXPECT_EQ(ReadFileBytes(path), "<new/>");

  // A missing file is created.
  const std::string fresh = dir.File("fresh.xml");
  {
    TFileStream file(fresh, TFileMode::Create);
    file.WriteBuffer("x", 1);
    file.Close();
  }
  EXPECT_EQ(ReadFileBytes(fresh), "x");
}

TEST(FileStream, CreateInAMissingDirectoryRaisesAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir.File("missing/config.xml");
  try {
    TFileStream file(path, TFileMode::Create);
    FAIL() << "created";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), Quoted("Unable to create file \"%s\"", path));
    EXPECT_STREQ(e.ClassName(), "EFCreateError");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

TEST(FileStream, AFileOpenForReadingKeepsWritersOutUntilItCloses) {
  TempDir dir;
  const std::string path = dir.File("shared.xml");
  WriteFileBytes(path, "x");
  {
    TFileStream reader(path, TFileMode::OpenRead);
    TFileStream secondReader(path, TFileMode::OpenRead); // readers share
    try {
      TFileStream writer(path, TFileMode::Create);
      ADD_FAILURE() << "opened for writing";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(), Quoted("Unable to create file \"%s\"", path));
    }
  }
  // And a file open for writing keeps readers and writers out.
  TFileStream writer(path, TFileMode::Create);
  EXPECT_THROW(TFileStream(path, TFileMode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(path, TFileMode::Create), EFCreateError);
}

TEST(FileStream, ReadOnlyFileIsRefusedEvenToAPrivilegedUser) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string path = dir.File("locked.xml");
  WriteFileBytes(path, "old");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  try {
    TFileStream file(path, TFileMode::Create);
    FAIL() << "opened for writing" << (test::IsRunningAsRoot() ? " as root" : "");
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), Quoted("Unable to create file \"%s\"", path));
  }
  EXPECT_EQ(ReadFileBytes(path), "old");
  TFileStream reader(path, TFileMode::OpenRead); // reading stays possible
}

#ifndef _WIN32

// Runs Body in a forked child and returns what escaped it: "ClassName: message", or
// "none" when it returned normally.
std::string OutcomeInChild(const std::function<void()>& Body) {
  int result[2];
  if (pipe(result) != 0)
    return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    std::string outcome = "none";
    try {
      Body();
    } catch (const Exception& e) {
      outcome = std::string(e.ClassName()) + ": " + e.Message();
    } catch (...) {
      outcome = "unexpected exception";
    }
    ssize_t written = write(result[1], outcome.data(), outcome.size());
    _exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
  }
  close(result[1]);
  std::string outcome;
  char buffer[512];
  ssize_t n;
  while ((n = read(result[0], buffer, sizeof buffer)) > 0)
    outcome.append(buffer, static_cast<size_t>(n));
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + outcome;
  return outcome;
}

// Another process that holds a file with flock (LOCK_EX or LOCK_SH) until destroyed.
class LockingProcess {
public:
  LockingProcess(const std::string& Path, int Lock) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(FRelease) != 0)
      return;
    FPid = fork();
    if (FPid == 0) {
      close(ready[0]);
      close(FRelease[1]);
      int fd = open(Path.c_str(), Lock == LOCK_EX ? O_RDWR : O_RDONLY);
      char answer = fd >= 0 && flock(fd, Lock) == 0 ? '1' : '0';
      if (write(ready[1], &answer, 1) != 1)
        _exit(1);
      char ignored;
      while (read(FRelease[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(FRelease[0]);
    char answer = '0';
    FLocked = read(ready[0], &answer, 1) == 1 && answer == '1';
    close(ready[0]);
  }
  ~LockingProcess() {
    if (FPid <= 0)
      return;
    close(FRelease[1]);
    int status;
    waitpid(FPid, &status, 0);
  }
  bool Locked() const { return FLocked; }

private:
  pid_t FPid = -1;
  int FRelease[2] = {-1, -1};
  bool FLocked = false;
};

struct LockCase {
  const char* Name;
  int OtherLock;    // what the other process holds
  bool ReadAllowed; // whether OpenRead succeeds meanwhile
};

TEST(FileStream, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  for (const std::string& name : {fifo, std::string("/dev/null")}) {
    EXPECT_THROW(TFileStream(name, TFileMode::OpenRead), EFOpenError) << name;
    EXPECT_THROW(TFileStream(name, TFileMode::Create), EFCreateError) << name;
  }
}

TEST(FileStream, AFileLockedByAnotherProcessIsRefusedAsItsLockSays) {
  const LockCase cases[] = {
      {"held for writing", LOCK_EX, false},
      {"held for reading", LOCK_SH, true},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir.File("held.xml");
    WriteFileBytes(path, "held");
    LockingProcess other(path, c.OtherLock);
    ASSERT_TRUE(other.Locked());

    EXPECT_TRUE(FileExists(path));
    if (c.ReadAllowed) {
      TFileStream reader(path, TFileMode::OpenRead);
      EXPECT_EQ(reader.Size(), 4);
    } else {
      try {
        TFileStream reader(path, TFileMode::OpenRead);
        ADD_FAILURE() << "opened for reading";
      } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), Quoted("Unable to open file \"%s\"", path));
      }
    }
    try {
      TFileStream writer(path, TFileMode::Create);
      ADD_FAILURE() << "opened for writing";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(), Quoted("Unable to create file \"%s\"", path));
    }
    EXPECT_EQ(ReadFileBytes(path), "held");
  }
}

// --- File stream: a replacement that does not fit ------------------------------------

TEST(FileStream, AFileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  const std::string old = Pattern(1000);
  const std::string expected = "EWriteError: " + Quoted("Unable to write file \"%s\"", path);

  struct Case {
    const char* Name;
    bool KeepsOld;
    std::function<void(TFileStream&)> Body;
  };
  const std::string big = Pattern(100000);
  const Case cases[] = {
      {"reserve", true, [&](TFileStream& f) { f.Reserve(static_cast<std::int64_t>(big.size())); }},
      {"write", false,
       [&](TFileStream& f) {
         f.SetPosition(0);
         f.WriteBuffer(big.data(), static_cast<std::int64_t>(big.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(path, old);
    EXPECT_EQ(OutcomeInChild([&] {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {8192, 8192};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                  throw std::runtime_error("setrlimit");
                TFileStream file(path, TFileMode::Create);
                c.Body(file);
              }),
              expected);
    if (c.KeepsOld) {
      EXPECT_EQ(ReadFileBytes(path), old);
    }
  }
}

// A small tmpfs mounted for one test, unmounted in every case.
class SmallDisk {
public:
  explicit SmallDisk(const std::string& Path) : FPath(Path) {
    if (mkdir(Path.c_str(), 0700) == 0)
      FMounted = mount("tmpfs", Path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (FMounted && umount2(FPath.c_str(), 0) != 0)
      umount2(FPath.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return FMounted; }

private:
  std::string FPath;
  bool FMounted = false;
};

TEST(FileStream, AFullDiskFailsTheReservationAndKeepsTheOldFile) {
  if (!test::IsRunningAsRoot())
    GTEST_SKIP() << "mounting a small disk needs root";
  TempDir dir;
  SmallDisk disk(dir.File("disk"));
  if (!disk.Mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here";

  const std::string path = dir.File("disk/config.xml");
  const std::string old = Pattern(3000);
  WriteFileBytes(path, old);
  { // Fill the rest of the disk.
    int fd = open(dir.File("disk/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }

  TFileStream file(path, TFileMode::Create);
  try {
    file.Reserve(64 * 1024);
    FAIL() << "reserved on a full disk";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), Quoted("Unable to write file \"%s\"", path));
  }
  file.Close();
  EXPECT_EQ(ReadFileBytes(path), old);
}

#endif // !_WIN32

} // namespace
} // namespace tes
