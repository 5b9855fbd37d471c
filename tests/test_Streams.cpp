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
  std::string Bytes(Size, '\0');
  for (size_t I = 0; I < Size; ++I)
    Bytes[I] = static_cast<char>((I * 7 + I / 65536) & 0xFF);
  return Bytes;
}

std::string Quoted(const char* Format, const std::string& Name) {
  return FormatMessage(Format, Name);
}

// --- Memory stream -------------------------------------------------------------------

TEST(MemoryStream, GrowsOnWriteAndReadsBackFromAnyPosition) {
  TMemoryStream Stream;
  Stream.WriteBuffer("hello", 5);
  Stream.WriteBuffer(" world", 6);
  EXPECT_EQ(Stream.Size(), 11);
  EXPECT_EQ(Stream.Position(), 11);

  char Buffer[16] = {};
  Stream.SetPosition(6);
  EXPECT_EQ(Stream.Read(Buffer, 16), 5); // only what is there
  EXPECT_EQ(std::string(Buffer, 5), "world");
  EXPECT_EQ(Stream.Read(Buffer, 16), 0);
  // A position behind the end is accepted and a read there returns 0. It must not grow the stream
  // either, since the text compared below still has 11 bytes.
  Stream.SetPosition(100);
  EXPECT_EQ(Stream.Read(Buffer, 16), 0);

  // Overwriting in the middle keeps the size; writing behind the end fills with zeros.
  Stream.SetPosition(0);
  Stream.WriteBuffer("J", 1);
  EXPECT_EQ(Stream.DataString(), "Jello world");
  Stream.SetPosition(13);
  Stream.WriteBuffer("!", 1);
  // Bytes 11 and 12 are the gap left by moving from size 11 to position 13. The explicit length 14
  // is needed because a string built from the bare literal would stop at the first zero byte.
  EXPECT_EQ(Stream.DataString(), std::string("Jello world\0\0!", 14));

  // Room made in advance changes nothing a reader of the stream sees.
  Stream.Reserve(1 << 20);
  // A request smaller than the room already made must neither cut the content nor move the
  // position.
  Stream.Reserve(16);
  EXPECT_EQ(Stream.DataString(), std::string("Jello world\0\0!", 14));
  EXPECT_EQ(Stream.Position(), 14);

  // Growth keeps every byte: many small writes, then a gap far beyond the capacity so far.
  std::string Expected = Stream.DataString();
  for (int I = 0; I < 5000; ++I) {
    const std::string Piece = std::to_string(I) + ",";
    Stream.WriteBuffer(Piece.data(), static_cast<std::int64_t>(Piece.size()));
    Expected += Piece;
  }
  Stream.SetPosition(Stream.Size() + 100000);
  Stream.WriteBuffer("end", 3);
  Expected += std::string(100000, '\0') + "end";
  EXPECT_EQ(Stream.DataString(), Expected);

  Stream.Clear();
  EXPECT_EQ(Stream.Size(), 0);
  EXPECT_EQ(Stream.Position(), 0);
  EXPECT_THROW(Stream.SetPosition(-1), EStreamError);

  // A large block reserved while empty grows past its room like any other.
  Stream.Reserve(3 << 20);
  // Five blocks of 1 MiB go into 3 MiB of room: the first three fit, and the fourth has to grow
  // the stream without losing them.
  const std::string Block(1 << 20, 'b');
  for (int I = 0; I < 5; ++I)
    Stream.WriteBuffer(Block.data(), static_cast<std::int64_t>(Block.size()));
  EXPECT_EQ(Stream.DataString(), std::string(5 << 20, 'b'));
}

// A stream that takes at most Capacity bytes in all.
class ShortStream : public TMemoryStream {
public:
  explicit ShortStream(std::int64_t Capacity) : FCapacity(Capacity) {}
  // Takes what still fits and returns that smaller count instead of failing. With a capacity of 10
  // and an empty stream, a request for 12 is cut to min(12, 10 - 0) = 10, and WriteBuffer has to
  // turn the shortfall into EWriteError.
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    return TMemoryStream::Write(Buffer, std::min(Count, FCapacity - Size()));
  }

private:
  std::int64_t FCapacity;
};

TEST(Stream, ShortWritesAndShortReadsRaise) {
  ShortStream Target(10);
  try {
    Target.WriteBuffer("0123456789AB", 12);
    FAIL() << "no exception";
  } catch (const EWriteError& E) {
    EXPECT_STREQ(E.what(), "Stream write error");
  }

  TMemoryStream Source;
  Source.WriteBuffer("abc", 3);
  Source.SetPosition(0);
  TMemoryStream Copy;
  try {
    // The source holds 3 bytes and 4 are asked for, so it is the reading side that falls short and
    // the error must be EReadError, not EWriteError.
    Copy.CopyFrom(Source, 4);
    FAIL() << "no exception";
  } catch (const EReadError& E) {
    EXPECT_STREQ(E.what(), "Stream read error");
  }

  // ReadBuffer takes exactly the count or raises with the stream's message.
  char Buffer[4];
  Source.SetPosition(0);
  Source.ReadBuffer(Buffer, 3);
  EXPECT_EQ(std::string(Buffer, 3), "abc");
  // From position 1 just two of the three bytes remain, so a count that fits the whole stream
  // still has to raise.
  Source.SetPosition(1);
  EXPECT_THROW(Source.ReadBuffer(Buffer, 3), EReadError);
  TempDir Dir;
  WriteFileBytes(Dir.File("short.bin"), "xy");
  TFileStream File(Dir.File("short.bin"), TFileMode::OpenRead);
  try {
    File.ReadBuffer(Buffer, 3);
    FAIL() << "no exception";
  } catch (const EReadError& E) {
    EXPECT_EQ(std::string(E.what()), Quoted("Unable to read file \"%s\"", Dir.File("short.bin")));
  }
}

TEST(Stream, CopyFromMovesEveryBlockInOrder) {
  TempDir Dir;
  const std::string Path = Dir.File("big.bin");
  // Three full pattern blocks and a tail of 123 bytes, 196731 in all, so that both whole blocks
  // and a partial last one are copied.
  const std::string Content = Pattern(3 * 65536 + 123);
  WriteFileBytes(Path, Content);

  TFileStream File(Path, TFileMode::OpenRead);
  EXPECT_EQ(File.Size(), static_cast<std::int64_t>(Content.size()));
  File.SetPosition(1000); // a whole copy starts at the first byte wherever the source is
  TMemoryStream Memory;
  // A count of 0 asks for the whole source, not for nothing.
  EXPECT_EQ(Memory.CopyFrom(File, 0), static_cast<std::int64_t>(Content.size()));
  EXPECT_EQ(Memory.DataString(), Content);

  // A counted copy starts at the source's position.
  Memory.SetPosition(65530);
  TMemoryStream Part;
  // The range 65530 to 135530 crosses the pattern's block borders at 65536 and 131072, so a copy
  // that lost or repeated bytes there would not match.
  EXPECT_EQ(Part.CopyFrom(Memory, 70000), 70000);
  EXPECT_EQ(Part.DataString(), Content.substr(65530, 70000));
}

// --- File stream: opening ------------------------------------------------------------

TEST(FileStream, OpenReadReadsAnExistingFile) {
  TempDir Dir;
  const std::string Path = Dir.File("a.txt");
  WriteFileBytes(Path, "content");
  TFileStream File(Path, TFileMode::OpenRead);
  char Buffer[16];
  EXPECT_EQ(File.Read(Buffer, sizeof Buffer), 7);
  EXPECT_EQ(std::string(Buffer, 7), "content");
  EXPECT_EQ(File.Position(), 7);
  EXPECT_EQ(File.Read(Buffer, sizeof Buffer), 0);
  File.Close();
}

// A position the file cannot take fails as the stream's direction says, and the position
// stays where it was.
TEST(FileStream, FailedSeekRaisesReadErrorOrWriteError) {
  TempDir Dir;
  const std::string Path = Dir.File("a.txt");
  WriteFileBytes(Path, "content");
  {
    TFileStream File(Path, TFileMode::OpenRead);
    // The starting position is not 0, so a failed seek that rewound the file would be noticed
    // below.
    File.SetPosition(3);
    try {
      File.SetPosition(-1);
      ADD_FAILURE() << "no exception";
    } catch (const EReadError& E) {
      EXPECT_EQ(E.Message(), Quoted("Unable to read file \"%s\"", Path));
    }
    EXPECT_EQ(File.Position(), 3);
  }
  // The reader above sits in its own scope because an open reader would make this Create fail.
  TFileStream File(Path, TFileMode::Create);
  try {
    File.SetPosition(-1);
    ADD_FAILURE() << "no exception";
  } catch (const EWriteError& E) {
    EXPECT_EQ(E.Message(), Quoted("Unable to write file \"%s\"", Path));
  }
  File.Close();
}

TEST(FileStream, OpenReadFailuresRaiseEFOpenError) {
  TempDir Dir;
  // A missing file, the directory itself and an empty name must all fail alike. The directory
  // matters because POSIX lets a directory be opened for reading, so a successful open call alone
  // does not prove there is a file to read.
  for (const std::string& Name : {Dir.File("missing.xml"), Dir.Path(), std::string()}) {
    SCOPED_TRACE(Name);
    try {
      TFileStream File(Name, TFileMode::OpenRead);
      ADD_FAILURE() << "opened";
    } catch (const EFOpenError& E) {
      EXPECT_EQ(E.Message(), Quoted("Unable to open file \"%s\"", Name));
      EXPECT_STREQ(E.ClassName(), "EFOpenError");
    }
  }
}

TEST(FileStream, FileNamesInMessagesAreOnePrintableLine) {
  TempDir Dir;
  try {
    TFileStream File(Dir.File("a\tb\nc.xml"), TFileMode::OpenRead);
    ADD_FAILURE() << "opened";
  } catch (const EFOpenError& E) {
    // The expected text is spelled out rather than built with Quoted, so the check does not depend
    // on how FormatMessage treats control characters. Tab and line feed appear as their decimal
    // codes, 9 and 10.
    EXPECT_EQ(E.Message(), "Unable to open file \"" + Dir.Path() + "/a&#9;b&#10;c.xml\"");
  }
  try {
    // The control characters are in the name of a directory that does not exist, which is what
    // makes the creation fail. The hex escape ends at the slash, as that is no hex digit.
    TFileStream File(Dir.File("new\r\n\x7f/x.xml"), TFileMode::Create);
    ADD_FAILURE() << "created";
  } catch (const EFCreateError& E) {
    EXPECT_EQ(E.Message(),
              "Unable to create file \"" + Dir.Path() + "/new&#13;&#10;&#127;/x.xml\"");
  }
}

TEST(FileStream, CreateKeepsTheContentUntilItIsWrittenOverAndCut) {
  TempDir Dir;
  const std::string Path = Dir.File("config.xml");
  const std::string Old = "<old content that is longer than the new one/>";
  WriteFileBytes(Path, Old);

  { // Opening alone changes nothing.
    TFileStream File(Path, TFileMode::Create);
    File.Close();
  }
  EXPECT_EQ(ReadFileBytes(Path), Old);

  {
    TFileStream File(Path, TFileMode::Create);
    // Reserving comes before the first overwritten byte, so a lack of space shows while the old
    // content is still whole. Asking for 5 bytes in a longer file must not shorten it.
    File.Reserve(5);
    File.SetPosition(0);
    File.WriteBuffer("<new/>", 6);
    // Create does not empty the file, so the old tail has to be cut off after the write. Without
    // this step the file would read "<new/>ontent that is longer...".
    File.Truncate(6);
    File.FlushToDisk();
    File.Close();
  }
  EXPECT_EQ(ReadFileBytes(Path), "<new/>");

  // A missing file is created.
  const std::string Fresh = Dir.File("fresh.xml");
  {
    TFileStream File(Fresh, TFileMode::Create);
    File.WriteBuffer("x", 1);
    File.Close();
  }
  EXPECT_EQ(ReadFileBytes(Fresh), "x");
}

TEST(FileStream, CreateInAMissingDirectoryRaisesAndCreatesNothing) {
  TempDir Dir;
  const std::string Path = Dir.File("missing/config.xml");
  try {
    TFileStream File(Path, TFileMode::Create);
    FAIL() << "created";
  } catch (const EFCreateError& E) {
    EXPECT_EQ(E.Message(), Quoted("Unable to create file \"%s\"", Path));
    EXPECT_STREQ(E.ClassName(), "EFCreateError");
  }
  // The failed creation must not leave the parent directory behind as a side effect.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("missing")));
}

TEST(FileStream, AFileOpenForReadingKeepsWritersOutUntilItCloses) {
  TempDir Dir;
  const std::string Path = Dir.File("shared.xml");
  WriteFileBytes(Path, "x");
  {
    TFileStream Reader(Path, TFileMode::OpenRead);
    TFileStream SecondReader(Path, TFileMode::OpenRead); // readers share
    try {
      TFileStream Writer(Path, TFileMode::Create);
      ADD_FAILURE() << "opened for writing";
    } catch (const EFCreateError& E) {
      EXPECT_EQ(E.Message(), Quoted("Unable to create file \"%s\"", Path));
    }
  }
  // And a file open for writing keeps readers and writers out.
  TFileStream Writer(Path, TFileMode::Create);
  // The writer belongs to this same process, so sharing has to be enforced between two streams of
  // one process and not just between processes.
  EXPECT_THROW(TFileStream(Path, TFileMode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(Path, TFileMode::Create), EFCreateError);
}

// On POSIX systems root may open a file for writing whatever its permission bits say. For this to
// pass as root, the refusal has to come from the stream looking at the permissions, not from the
// open call.
TEST(FileStream, ReadOnlyFileIsRefusedEvenToAPrivilegedUser) {
  namespace fs = std::filesystem;
  TempDir Dir;
  const std::string Path = Dir.File("locked.xml");
  WriteFileBytes(Path, "old");
  fs::permissions(Path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  try {
    TFileStream File(Path, TFileMode::Create);
    FAIL() << "opened for writing" << (test::IsRunningAsRoot() ? " as root" : "");
  } catch (const EFCreateError& E) {
    EXPECT_EQ(E.Message(), Quoted("Unable to create file \"%s\"", Path));
  }
  EXPECT_EQ(ReadFileBytes(Path), "old");
  TFileStream Reader(Path, TFileMode::OpenRead); // reading stays possible
}

#ifndef _WIN32

// Runs Body in a forked child and returns what escaped it: "ClassName: message", or
// "none" when it returned normally.
std::string OutcomeInChild(const std::function<void()>& Body) {
  // The pipe carries the outcome text back. Running Body in a child keeps process-wide changes,
  // such as a file-size limit or an ignored signal, away from the other tests.
  int Result[2];
  if (pipe(Result) != 0)
    return "pipe failed";
  pid_t Pid = fork();
  if (Pid == 0) {
    close(Result[0]);
    std::string Outcome = "none";
    try {
      Body();
    } catch (const Exception& E) {
      Outcome = std::string(E.ClassName()) + ": " + E.Message();
    } catch (...) {
      // A std::runtime_error thrown by Body, as when setrlimit fails, ends up here and so cannot
      // match an expected stream error.
      Outcome = "unexpected exception";
    }
    // A file-size limit set by Body does not hinder this write, because such limits apply to
    // regular files and not to pipes.
    ssize_t Written = write(Result[1], Outcome.data(), Outcome.size());
    // _exit leaves without running destructors of objects copied from the parent's stack, such as
    // its TempDir, and without returning into the test runner, which would go on with the tests a
    // second time.
    _exit(Written == static_cast<ssize_t>(Outcome.size()) ? 0 : 1);
  }
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // data. Reading to the end before waitpid also keeps a child with a long message from blocking
  // on a full pipe.
  close(Result[1]);
  std::string Outcome;
  char Buffer[512];
  ssize_t N;
  while ((N = read(Result[0], Buffer, sizeof Buffer)) > 0)
    Outcome.append(Buffer, static_cast<size_t>(N));
  close(Result[0]);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  // A child killed by a signal is reported as failed too, with whatever text it sent before.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    return "child failed: " + Outcome;
  return Outcome;
}

// Another process that holds a file with flock (LOCK_EX or LOCK_SH) until destroyed.
class LockingProcess {
public:
  // Returns after the child has answered with one byte, '1' if it got the lock, so the caller
  // never races against the locking. If a pipe cannot be made, FPid stays -1 and Locked() stays
  // false.
  LockingProcess(const std::string& Path, int Lock) {
    int Ready[2];
    if (pipe(Ready) != 0 || pipe(FRelease) != 0)
      return;
    FPid = fork();
    if (FPid == 0) {
      close(Ready[0]);
      // The child inherits the write end as well. If it kept it, the read below would wait for
      // itself and never end.
      close(FRelease[1]);
      int Fd = open(Path.c_str(), Lock == LOCK_EX ? O_RDWR : O_RDONLY);
      char Answer = Fd >= 0 && flock(Fd, Lock) == 0 ? '1' : '0';
      if (write(Ready[1], &Answer, 1) != 1)
        _exit(1);
      char Ignored;
      // Nothing is ever sent; the read returns 0 once the parent's end is closed, be it by the
      // destructor or by the parent's death. Exiting then closes Fd and releases the lock.
      while (read(FRelease[0], &Ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(Ready[1]);
    close(FRelease[0]);
    char Answer = '0';
    // A child that died before answering gives a read of 0 bytes, which counts as not locked.
    FLocked = read(Ready[0], &Answer, 1) == 1 && Answer == '1';
    close(Ready[0]);
  }
  ~LockingProcess() {
    if (FPid <= 0)
      return;
    // Closing the pipe is the signal to exit, so it must precede waitpid, which would otherwise
    // wait forever. After the wait the lock is gone.
    close(FRelease[1]);
    int Status;
    waitpid(FPid, &Status, 0);
  }
  bool Locked() const { return FLocked; }

private:
  pid_t FPid = -1;
  int FRelease[2] = {-1, -1};
  bool FLocked = false;
};

// There is no field for writing, since Create has to be refused under either kind of lock.
struct LockCase {
  const char* Name;
  int OtherLock;    // what the other process holds
  bool ReadAllowed; // whether OpenRead succeeds meanwhile
};

// A plain open of a FIFO for reading waits for a writer, so a stream that did this would hang the
// test rather than fail it. /dev/null can be opened both ways, so its refusal must rest on the
// file type.
TEST(FileStream, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
  TempDir Dir;
  const std::string Fifo = Dir.File("fifo");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0666), 0);
  for (const std::string& Name : {Fifo, std::string("/dev/null")}) {
    EXPECT_THROW(TFileStream(Name, TFileMode::OpenRead), EFOpenError) << Name;
    EXPECT_THROW(TFileStream(Name, TFileMode::Create), EFCreateError) << Name;
  }
}

TEST(FileStream, AFileLockedByAnotherProcessIsRefusedAsItsLockSays) {
  const LockCase Cases[] = {
      {"held for writing", LOCK_EX, false},
      {"held for reading", LOCK_SH, true},
  };
  for (const LockCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TempDir Dir;
    const std::string Path = Dir.File("held.xml");
    WriteFileBytes(Path, "held");
    LockingProcess Other(Path, C.OtherLock);
    // Without the lock in place the refusals below would prove nothing, so the test stops here.
    ASSERT_TRUE(Other.Locked());

    EXPECT_TRUE(FileExists(Path));
    if (C.ReadAllowed) {
      TFileStream Reader(Path, TFileMode::OpenRead);
      EXPECT_EQ(Reader.Size(), 4);
    } else {
      try {
        TFileStream Reader(Path, TFileMode::OpenRead);
        ADD_FAILURE() << "opened for reading";
      } catch (const EFOpenError& E) {
        EXPECT_EQ(E.Message(), Quoted("Unable to open file \"%s\"", Path));
      }
    }
    try {
      TFileStream Writer(Path, TFileMode::Create);
      ADD_FAILURE() << "opened for writing";
    } catch (const EFCreateError& E) {
      EXPECT_EQ(E.Message(), Quoted("Unable to create file \"%s\"", Path));
    }
    // This read works even under the exclusive lock, because flock is advisory and binds just
    // those who ask for it.
    EXPECT_EQ(ReadFileBytes(Path), "held");
  }
}

// --- File stream: a replacement that does not fit ------------------------------------

TEST(FileStream, AFileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  TempDir Dir;
  const std::string Path = Dir.File("config.xml");
  const std::string Old = Pattern(1000);
  const std::string Expected = "EWriteError: " + Quoted("Unable to write file \"%s\"", Path);

  struct Case {
    const char* Name;
    // False for the write case: up to 8192 bytes may already have replaced old ones when the limit
    // is hit. Reserving fails before any content is touched.
    bool KeepsOld;
    std::function<void(TFileStream&)> Body;
  };
  const std::string Big = Pattern(100000);
  const Case Cases[] = {
      {"reserve", true, [&](TFileStream& F) { F.Reserve(static_cast<std::int64_t>(Big.size())); }},
      {"write", false,
       [&](TFileStream& F) {
         F.SetPosition(0);
         F.WriteBuffer(Big.data(), static_cast<std::int64_t>(Big.size()));
       }},
  };
  for (const Case& Attempt : Cases) {
    SCOPED_TRACE(Attempt.Name);
    // Written anew for each case, by the parent, which the limit does not bind.
    WriteFileBytes(Path, Old);
    EXPECT_EQ(OutcomeInChild([&] {
                // By default SIGXFSZ kills the process that exceeds the limit. Ignored, it lets
                // the call fail with an error that the stream can raise as an exception.
                signal(SIGXFSZ, SIG_IGN);
                // The limit of 8192 lies between the old file's 1000 bytes and the new content's
                // 100000, so opening succeeds and growing fails.
                struct rlimit limit = {8192, 8192};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                  throw std::runtime_error("setrlimit");
                TFileStream Stream(Path, TFileMode::Create);
                Attempt.Body(Stream);
              }),
              Expected);
    if (Attempt.KeepsOld) {
      EXPECT_EQ(ReadFileBytes(Path), Old);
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
    // A plain unmount fails while something on the disk is still open. Detaching then removes it
    // from the directory tree at once and finishes when the last user is gone.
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
  TempDir Dir;
  // Declared after Dir and therefore destroyed before it, so the disk is unmounted while its mount
  // point still exists.
  SmallDisk Disk(Dir.File("disk"));
  if (!Disk.Mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here";

  const std::string Path = Dir.File("disk/config.xml");
  const std::string Old = Pattern(3000);
  WriteFileBytes(Path, Old);
  { // Fill the rest of the disk.
    int Fd = open(Dir.File("disk/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(Fd, 0);
    const std::string Block(4096, 'f');
    // A short write still counts as progress; the loop ends when not a single byte fits any more.
    while (write(Fd, Block.data(), Block.size()) > 0) {
    }
    close(Fd);
  }

  TFileStream File(Path, TFileMode::Create);
  try {
    // The request equals the whole 64 KiB of the disk, so it cannot be met beside the old file and
    // the filler.
    File.Reserve(64 * 1024);
    FAIL() << "reserved on a full disk";
  } catch (const EWriteError& E) {
    EXPECT_EQ(E.Message(), Quoted("Unable to write file \"%s\"", Path));
  }
  File.Close();
  EXPECT_EQ(ReadFileBytes(Path), Old);
}

#endif // !_WIN32

} // namespace
} // namespace tes
