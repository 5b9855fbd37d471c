// Fault tests of dirpin, end to end: whatever fails around a run (a full disk, a file-size
// limit, something that is not a regular file, other runs on the same file, input that is
// too deep or very large), dirpin either writes the complete new file or leaves the old
// bytes as they were, and says which through its exit status and report.
//
// DIRPIN_CONCURRENT_RUNS sets the runs per process of the concurrency test;
// DIRPIN_LARGE_TESTS=1 adds the 256 MB file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/DirpinOutput.h"
#include "tests/TestProcess.h"
#include "xml/Tes_XMLRead.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tes {
namespace test {
namespace {

namespace fs = std::filesystem;

// Reads the file the way a reader shares it with dirpin: never while a run writes it.
std::string ReadWhenNotWritten(const std::string& Path) {
  for (;;) {
    FileHolder Reader(Path, /*AsWriter=*/false);
    if (Reader.Holding())
      return ReadFileBytes(Path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int EnvironmentNumber(const char* Name, int Default) {
  const char* Text = std::getenv(Name);
  return Text && *Text ? std::atoi(Text) : Default;
}

#ifndef _WIN32

// Runs dirpin with a file-size limit (bytes; 0 for none), killed after TimeoutSeconds.
ProcessResult RunDirpinLimited(const std::vector<std::string>& Arguments, long long FileSizeLimit,
                               int TimeoutSeconds = 60) {
  ProcessLimits Limits;
  Limits.FileSizeLimit = FileSizeLimit;
  Limits.TimeoutSeconds = TimeoutSeconds;
  return RunProcess(DIRPIN_EXE, Arguments, Limits);
}

// A small tmpfs mounted for the test's lifetime (root only).
class SmallFileSystem {
public:
  SmallFileSystem(const std::string& Path, const std::string& Size) : FPath(Path) {
    fs::create_directories(Path);
    FMounted = mount("tmpfs", Path.c_str(), "tmpfs", 0, ("size=" + Size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (FMounted)
      umount2(FPath.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return FMounted; }

  // Writes a filler file until the file system has no space left.
  void Fill() {
    int Fd = open((FPath + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(Fd, 0);
    std::string Block(4096, 'x');
    while (write(Fd, Block.data(), Block.size()) > 0) {
    }
    while (write(Fd, "x", 1) > 0) {
    }
    close(Fd);
  }

private:
  std::string FPath;
  bool FMounted = false;
};

#endif

class Faults : public testing::Test {
protected:
  std::string Config(const std::string& Bytes, const std::string& Name = "cfg.xml") {
    return Dir.Write(Name, Bytes);
  }

  // dirpin ends with status 217 and a report of Expected; the file keeps Original.
  static void ExpectRefused(const ProcessResult& Result, const std::string& Expected,
                            const std::string& Path, const std::string& Original) {
    EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
    EXPECT_EQ(ReportedError(Result.Output), Expected);
    EXPECT_EQ(Result.Errors, "");
    EXPECT_TRUE(ReadFileBytes(Path) == Original) << "the old content must stay byte-identical";
  }

  TempDir Dir;
};

// --- Failing writes ------------------------------------------------------------------

#ifndef _WIN32

// Both ways of writing: a new version replacing the file, and the edit in place of a file
// with a second name.
const bool SecondNames[] = {false, true};

TEST_F(Faults, FileSizeLimitNeverCostsTheOldContent) {
  const std::string LongValue(8000, 'L');
  const std::string Filler = "<!-- " + std::string(20000, 'x') + " -->";
  const rlim_t NewLength = WrittenConfig(LongValue).size();
  struct Case {
    const char* What;
    std::string Original, Value;
    rlim_t Limit;
    bool Fits;
  } Cases[] = {
      {"new text longer than the limit", WrittenConfig("old"), LongValue, 4096, false},
      {"old file already beyond the limit, new text shorter than the old",
       "<CONFIG>" + Filler + "<EnvironmentOptions><TessalyDirectory Value=\"" + LongValue +
           "\"/></EnvironmentOptions></CONFIG>",
       "new", 4096, false},
      {"limit above what is written", WrittenConfig("old"), LongValue, 1 << 20, true},
      {"limit exactly the new length", WrittenConfig("old"), LongValue, NewLength, true},
      {"limit one byte below the new length", WrittenConfig("old"), LongValue, NewLength - 1,
       false},
  };
  for (bool SecondName : SecondNames) {
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(C.What) + (SecondName ? ", edited in place" : ", replaced"));
      TempDir CaseDir;
      std::string Path = CaseDir.File("cfg.xml");
      WriteFileBytes(Path, C.Original);
      if (SecondName) {
        ASSERT_EQ(link(Path.c_str(), CaseDir.File("second.xml").c_str()), 0);
      }
      const std::set<std::string> Entries = DirectoryEntries(CaseDir.Path());
      ProcessResult Result = RunDirpinLimited({Path, C.Value}, C.Limit);
      if (C.Fits) {
        EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
        EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(C.Value));
      } else {
        ExpectRefused(Result, "EWriteError : Unable to write file \"" + Path + "\"", Path,
                      C.Original);
      }
      EXPECT_EQ(DirectoryEntries(CaseDir.Path()), Entries) << "a stray file is left";
      if (SecondName) {
        EXPECT_EQ(ReadFileBytes(CaseDir.File("second.xml")), ReadFileBytes(Path));
      }
    }
  }
}

// A write that fails part way (a short count, then an I/O error, from a preloaded
// library) is reported, and the old file stays: the new version is dropped, or the old
// content written back over what the edit in place had written.
TEST_F(Faults, AWriteThatFailsPartWayKeepsTheOldFile) {
  const std::string Original = WrittenConfig(std::string(3000, 'o'));
  for (bool SecondName : SecondNames) {
    SCOPED_TRACE(SecondName ? "edited in place" : "replaced");
    TempDir CaseDir;
    std::string Path = CaseDir.File("cfg.xml");
    WriteFileBytes(Path, Original);
    if (SecondName) {
      ASSERT_EQ(link(Path.c_str(), CaseDir.File("second.xml").c_str()), 0);
    }
    const std::set<std::string> Entries = DirectoryEntries(CaseDir.Path());
    ProcessLimits Failing;
    // A sanitizer build's runtime need not come first when another library is preloaded.
    Failing.Environment = {"LD_PRELOAD=" SHORT_WRITE_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    ExpectRefused(RunProcess(DIRPIN_EXE, {Path, std::string(5000, 'n')}, Failing),
                  "EWriteError : Unable to write file \"" + Path + "\"", Path, Original);
    EXPECT_EQ(DirectoryEntries(CaseDir.Path()), Entries) << "a stray file is left";
    // The same run without the library writes: the failure was the library's.
    ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, std::string(5000, 'n')});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  }
}

// Root may write any file, but a file without any write bit is never written; one write
// bit of any class is enough.
TEST_F(Faults, RootWritesAFileWithAnyWriteBitAndNoOtherFile) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "only root may write a file without a write bit for its owner";
  struct Case {
    mode_t Mode;
    bool Written;
  } Cases[] = {{0200, true}, {0020, true}, {0002, true}, {0444, false}, {0000, false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Mode);
    std::string Path = Config(WrittenConfig("old"));
    ASSERT_EQ(chmod(Path.c_str(), C.Mode), 0);
    ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, "new"});
    if (C.Written) {
      EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
      EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("new"));
    } else {
      ExpectRefused(Result, "EFCreateError : Unable to create file \"" + Path + "\"", Path,
                    WrittenConfig("old"));
    }
    struct stat Info;
    ASSERT_EQ(stat(Path.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, C.Mode);
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"});
  }
}

TEST_F(Faults, FullDisk) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallFileSystem Disk(Dir.File("disk"), "256k");
  if (!Disk.Mounted())
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  const std::string LongValue(16384, 'L');
  std::string Grows = Dir.File("disk/grows.xml");
  WriteFileBytes(Grows, WrittenConfig("old"));
  std::string Shrinks = Dir.File("disk/shrinks.xml");
  WriteFileBytes(Shrinks, WrittenConfig(LongValue));
  Disk.Fill();

  ExpectRefused(RunProcess(DIRPIN_EXE, {Grows, LongValue}),
                "EWriteError : Unable to write file \"" + Grows + "\"", Grows,
                WrittenConfig("old"));
  // The new version of a file needs room of its own, also when it is shorter.
  ExpectRefused(RunProcess(DIRPIN_EXE, {Shrinks, "short"}),
                "EWriteError : Unable to write file \"" + Shrinks + "\"", Shrinks,
                WrittenConfig(LongValue));
  EXPECT_EQ(DirectoryEntries(Dir.File("disk")),
            (std::set<std::string>{"grows.xml", "shrinks.xml", "filler"}));

  // Edited in place (a second name keeps it there), a shorter text needs no new space.
  ASSERT_EQ(link(Shrinks.c_str(), Dir.File("disk/second-name.xml").c_str()), 0);
  ProcessResult Result = RunProcess(DIRPIN_EXE, {Shrinks, "short"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_EQ(ReadFileBytes(Shrinks), WrittenConfig("short"));
}

// --- First arguments that are not regular files --------------------------------------

TEST_F(Faults, FifoAndDeviceAreRefusedWithoutBlocking) {
  std::string Fifo = Dir.File("fifo");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  for (const std::string& Path : {Fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(Path);
    struct stat Before;
    ASSERT_EQ(stat(Path.c_str(), &Before), 0);
    ProcessResult Result = RunDirpinLimited({Path, "d"}, 0, /*TimeoutSeconds=*/20);
    ASSERT_NE(Result.ExitCode, -1) << "dirpin blocked on " << Path;
    EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
    EXPECT_EQ(ReportedError(Result.Output), "EFOpenError : Unable to open file \"" + Path + "\"");
    struct stat After;
    ASSERT_EQ(stat(Path.c_str(), &After), 0);
    EXPECT_EQ(After.st_mode, Before.st_mode);
    EXPECT_EQ(After.st_rdev, Before.st_rdev);
  }
}

#endif

TEST_F(Faults, MissingDirectoryCreatesNothing) {
  std::string Path = Dir.File("no-such-dir/cfg.xml");
  ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, "d"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, Path + " doesn't exist" + LineEnd + UsageLine + LineEnd);
  EXPECT_TRUE(DirectoryEntries(Dir.Path()).empty());
}

// --- Concurrent runs -----------------------------------------------------------------

// Eight processes run dirpin on one file at once, each with its own value. Every run ends
// with success or with a report of a sharing failure (a run may also find that another one
// replaced the file between its read and its write); whenever a run has ended, the file
// holds the complete document with one of the values. Meanwhile a reader that takes no
// lock reads the file over and over, and never sees anything but a complete document.
TEST_F(Faults, ConcurrentRunsNeverLeaveAPartialFile) {
  // The release criterion is 200 runs per process, which the asan build finishes within
  // a minute; under wine every process start is slow, so fewer by default.
#ifdef _WIN32
  const int Runs = EnvironmentNumber("DIRPIN_CONCURRENT_RUNS", 20);
#else
  const int Runs = EnvironmentNumber("DIRPIN_CONCURRENT_RUNS", 200);
#endif
  constexpr int Processes = 8;
  std::string Path = Config(WrittenConfig("initial"));
  std::set<std::string> Complete{WrittenConfig("initial")};
  std::vector<std::string> Values;
  for (int P = 0; P < Processes; ++P) {
    // Different lengths: the file grows and shrinks between runs.
    Values.push_back("/opt/tessaly/" + std::string(static_cast<size_t>(P * 300), 'a' + P));
    Complete.insert(WrittenConfig(Values.back()));
  }
  // Where the runs wait for each other in the system's queue (POSIX locks), every run
  // succeeds; on Windows, which has no such queue, a run may still give up after the wait.
#ifdef _WIN32
  const std::vector<std::string> SharingFailures = {
      "EFOpenError : Unable to open file \"" + Path + "\": another program is using it",
      "EWriteError : Unable to write file \"" + Path + "\": another program is using it"};
#else
  const std::vector<std::string> SharingFailures;
#endif

  std::mutex Mutex;
  std::vector<std::string> Findings;
  std::atomic<int> Written{0}, Refused{0};
  auto Process = [&](int P) {
    for (int Run = 0; Run < Runs; ++Run) {
      ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, Values[static_cast<size_t>(P)]});
      std::string Finding;
      if (Result.ExitCode == 0 && Result.Output.empty() && Result.Errors.empty()) {
        ++Written;
      } else if (Result.ExitCode == 217 && Result.Errors.empty() &&
                 std::find(SharingFailures.begin(), SharingFailures.end(),
                           ReportedError(Result.Output)) != SharingFailures.end()) {
        ++Refused;
      } else {
        Finding = "run ended with " + std::to_string(Result.ExitCode) + ": " + Result.Output;
      }
      if (Complete.count(ReadWhenNotWritten(Path)) == 0)
        Finding += " the file is not one of the complete documents";
      if (!Finding.empty()) {
        std::lock_guard<std::mutex> Lock(Mutex);
        Findings.push_back(Finding);
      }
    }
  };
  std::atomic<bool> Running{true};
  std::atomic<int> Reads{0}, Torn{0};
  // On Windows a reader's open handle holds a replace back: there it takes part in the
  // sharing rules instead.
  auto UnlockedReader = [&] {
#ifndef _WIN32
    while (Running) {
      ++Reads;
      if (Complete.count(ReadFileBytes(Path)) == 0)
        ++Torn;
    }
#endif
  };
  std::thread Reader(UnlockedReader);
  std::vector<std::thread> Threads;
  for (int P = 0; P < Processes; ++P)
    Threads.emplace_back(Process, P);
  for (std::thread& Thread : Threads)
    Thread.join();
  Running = false;
  Reader.join();

  for (size_t I = 0; I < std::min<size_t>(Findings.size(), 10); ++I)
    ADD_FAILURE() << Findings[I];
  EXPECT_TRUE(Findings.empty()) << Findings.size() << " runs went wrong";
  EXPECT_GT(Written.load(), 0) << "no run wrote the file";
  EXPECT_EQ(Torn.load(), 0) << "of " << Reads << " reads without a lock";
  std::cout << "[          ] " << Written << " runs wrote, " << Refused
            << " were refused for sharing; " << Reads << " reads without a lock, " << Torn
            << " of them not a complete document\n";
}

// --- Deep and large inputs -----------------------------------------------------------

std::string Repeat(const std::string& Text, int Count) {
  std::string Out;
  Out.reserve(Text.size() * static_cast<size_t>(Count));
  for (int I = 0; I < Count; ++I)
    Out += Text;
  return Out;
}

TEST_F(Faults, NestingOneBeyondTheLimitIsRefused) {
  // CONFIG is level 1: MaxNestingDepth more levels inside it are one too many.
  const std::string TooDeep =
      "<CONFIG>" + Repeat("<d>", MaxNestingDepth) + Repeat("</d>", MaxNestingDepth) + "</CONFIG>";
  std::string Path = Config(TooDeep);
  const int Column = 8 + 3 * (MaxNestingDepth - 1) + 1;
  ExpectRefused(RunProcess(DIRPIN_EXE, {Path, "v"}),
                "EXMLReadError : " + Path + "(1," + std::to_string(Column) +
                    ") Error: Elements nested more than " + std::to_string(MaxNestingDepth) +
                    " levels deep",
                Path, TooDeep);
}

TEST_F(Faults, NestingAtTheLimitIsEditedAndReadsBack) {
  const int Inner = MaxNestingDepth - 1;
  std::string Path =
      Config("<CONFIG>" + Repeat("<d>", Inner) + Repeat("</d>", Inner) + "</CONFIG>");
  ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, "v"});
  ASSERT_EQ(Result.ExitCode, 0) << Result.Output.substr(0, 300);

  std::string Expected = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF;
  for (int Level = 1; Level < Inner; ++Level)
    Expected += std::string(static_cast<size_t>(2 * Level), ' ') + "<d>" + CRLF;
  Expected += std::string(static_cast<size_t>(2 * Inner), ' ') + "<d/>" + CRLF;
  for (int Level = Inner - 1; Level >= 1; --Level)
    Expected += std::string(static_cast<size_t>(2 * Level), ' ') + "</d>" + CRLF;
  Expected += "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"v\"/>" + CRLF +
              "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF;
  EXPECT_TRUE(ReadFileBytes(Path) == Expected) << "the layout of the deep chain";

  // The written file is as deep as the limit allows and no deeper: it reads back.
  Result = RunProcess(DIRPIN_EXE, {Path, "w"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output.substr(0, 300);
}

// A configuration whose CONFIG holds Count siblings and, among them at Position, the
// setting with Value; in the writer's layout.
std::string SiblingConfig(int Count, int Position, const std::string& Value) {
  std::string Text = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF;
  Text.reserve(static_cast<size_t>(Count) * 8 + 200);
  for (int I = 0; I < Count; ++I) {
    if (I == Position)
      Text += "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" + Value + "\"/>" +
              CRLF + "  </EnvironmentOptions>" + CRLF;
    Text += "  <e/>" + CRLF;
  }
  return Text + "</CONFIG>" + CRLF;
}

TEST_F(Faults, MillionSiblingsAreReadAndWritten) {
  constexpr int Count = 1000000;
  std::string Path = Config(SiblingConfig(Count, Count / 2, "old"));
  ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, "new"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_TRUE(ReadFileBytes(Path) == SiblingConfig(Count, Count / 2, "new"))
      << "the setting among a million siblings is changed in place";
}

// A configuration of about Megabytes MB: sections of items with long values, the setting
// first.
std::string LargeConfig(int Megabytes, const std::string& Value) {
  const std::string Item = "    <Item Name=\"n\" Value=\"" + std::string(200, 'v') + "\"/>" + CRLF;
  const int Items = Megabytes * 1024 * 1024 / static_cast<int>(Item.size());
  std::string Text = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                     "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" + Value +
                     "\"/>" + CRLF + "  </EnvironmentOptions>" + CRLF;
  Text.reserve(static_cast<size_t>(Megabytes) * 1024 * 1024 + 4096);
  for (int I = 0; I < Items; ++I) {
    if (I % 1000 == 0)
      Text += (I ? "  </Section>" + CRLF : std::string()) + "  <Section>" + CRLF;
    Text += Item;
  }
  return Text + "  </Section>" + CRLF + "</CONFIG>" + CRLF;
}

TEST_F(Faults, LargeFileIsEdited) {
  if (EnvironmentNumber("DIRPIN_LARGE_TESTS", 0) == 0)
    GTEST_SKIP() << "set DIRPIN_LARGE_TESTS=1 for the 256 MB file";
  std::string Path = Config(LargeConfig(256, "old"));
  ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, "new"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_TRUE(ReadFileBytes(Path) == LargeConfig(256, "new"));
}

} // namespace
} // namespace test
} // namespace tes
