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
    FileHolder reader(Path, /*AsWriter=*/false);
    if (reader.Holding())
      return ReadFileBytes(Path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int EnvironmentNumber(const char* Name, int Default) {
  const char* text = std::getenv(Name);
  return text && *text ? std::atoi(text) : Default;
}

#ifndef _WIN32

// Runs dirpin with a file-size limit (bytes; 0 for none), killed after TimeoutSeconds.
ProcessResult RunDirpinLimited(const std::vector<std::string>& Arguments, long long FileSizeLimit,
                               int TimeoutSeconds = 60) {
  ProcessLimits limits;
  limits.FileSizeLimit = FileSizeLimit;
  limits.TimeoutSeconds = TimeoutSeconds;
  return RunProcess(DIRPIN_EXE, Arguments, limits);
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
    int fd = open((FPath + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }

private:
  std::string FPath;
  bool FMounted = false;
};

#endif

class Faults : public testing::Test {
protected:
  std::string Config(const std::string& Bytes, const std::string& Name = "cfg.xml") {
    std::string path = Dir.File(Name);
    WriteFileBytes(path, Bytes);
    return path;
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
  const std::string longValue(8000, 'L');
  const std::string filler = "<!-- " + std::string(20000, 'x') + " -->";
  const rlim_t newLength = WrittenConfig(longValue).size();
  struct Case {
    const char* What;
    std::string Original, Value;
    rlim_t Limit;
    bool Fits;
  } cases[] = {
      {"new text longer than the limit", WrittenConfig("old"), longValue, 4096, false},
      {"old file already beyond the limit, new text shorter than the old",
       "<CONFIG>" + filler + "<EnvironmentOptions><TessalyDirectory Value=\"" + longValue +
           "\"/></EnvironmentOptions></CONFIG>",
       "new", 4096, false},
      {"limit above what is written", WrittenConfig("old"), longValue, 1 << 20, true},
      {"limit exactly the new length", WrittenConfig("old"), longValue, newLength, true},
      {"limit one byte below the new length", WrittenConfig("old"), longValue, newLength - 1,
       false},
  };
  for (bool secondName : SecondNames) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (secondName ? ", edited in place" : ", replaced"));
      TempDir dir;
      std::string path = dir.File("cfg.xml");
      WriteFileBytes(path, c.Original);
      if (secondName) {
        ASSERT_EQ(link(path.c_str(), dir.File("second.xml").c_str()), 0);
      }
      const std::set<std::string> entries = DirectoryEntries(dir.Path());
      ProcessResult result = RunDirpinLimited({path, c.Value}, c.Limit);
      if (c.Fits) {
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        EXPECT_EQ(ReadFileBytes(path), WrittenConfig(c.Value));
      } else {
        ExpectRefused(result, "EWriteError : Unable to write file \"" + path + "\"", path,
                      c.Original);
      }
      EXPECT_EQ(DirectoryEntries(dir.Path()), entries) << "a stray file is left";
      if (secondName) {
        EXPECT_EQ(ReadFileBytes(dir.File("second.xml")), ReadFileBytes(path));
      }
    }
  }
}

// A write that fails part way (a short count, then an I/O error, from a preloaded
// library) is reported, and the old file stays: the new version is dropped, or the old
// content written back over what the edit in place had written.
TEST_F(Faults, AWriteThatFailsPartWayKeepsTheOldFile) {
  const std::string original = WrittenConfig(std::string(3000, 'o'));
  for (bool secondName : SecondNames) {
    SCOPED_TRACE(secondName ? "edited in place" : "replaced");
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    WriteFileBytes(path, original);
    if (secondName) {
      ASSERT_EQ(link(path.c_str(), dir.File("second.xml").c_str()), 0);
    }
    const std::set<std::string> entries = DirectoryEntries(dir.Path());
    ProcessLimits failing;
    // A sanitizer build's runtime need not come first when another library is preloaded.
    failing.Environment = {"LD_PRELOAD=" SHORT_WRITE_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"};
    ExpectRefused(RunProcess(DIRPIN_EXE, {path, std::string(5000, 'n')}, failing),
                  "EWriteError : Unable to write file \"" + path + "\"", path, original);
    EXPECT_EQ(DirectoryEntries(dir.Path()), entries) << "a stray file is left";
    // The same run without the library writes: the failure was the library's.
    ProcessResult result = RunProcess(DIRPIN_EXE, {path, std::string(5000, 'n')});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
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
  } cases[] = {{0200, true}, {0020, true}, {0002, true}, {0444, false}, {0000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    std::string path = Config(WrittenConfig("old"));
    ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
    ProcessResult result = RunProcess(DIRPIN_EXE, {path, "new"});
    if (c.Written) {
      EXPECT_EQ(result.ExitCode, 0) << result.Output;
      EXPECT_EQ(ReadFileBytes(path), WrittenConfig("new"));
    } else {
      ExpectRefused(result, "EFCreateError : Unable to create file \"" + path + "\"", path,
                    WrittenConfig("old"));
    }
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.Mode);
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"});
  }
}

TEST_F(Faults, FullDisk) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallFileSystem disk(Dir.File("disk"), "256k");
  if (!disk.Mounted())
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  const std::string longValue(16384, 'L');
  std::string grows = Dir.File("disk/grows.xml");
  WriteFileBytes(grows, WrittenConfig("old"));
  std::string shrinks = Dir.File("disk/shrinks.xml");
  WriteFileBytes(shrinks, WrittenConfig(longValue));
  disk.Fill();

  ExpectRefused(RunProcess(DIRPIN_EXE, {grows, longValue}),
                "EWriteError : Unable to write file \"" + grows + "\"", grows,
                WrittenConfig("old"));
  // The new version of a file needs room of its own, also when it is shorter.
  ExpectRefused(RunProcess(DIRPIN_EXE, {shrinks, "short"}),
                "EWriteError : Unable to write file \"" + shrinks + "\"", shrinks,
                WrittenConfig(longValue));
  EXPECT_EQ(DirectoryEntries(Dir.File("disk")),
            (std::set<std::string>{"grows.xml", "shrinks.xml", "filler"}));

  // Edited in place (a second name keeps it there), a shorter text needs no new space.
  ASSERT_EQ(link(shrinks.c_str(), Dir.File("disk/second-name.xml").c_str()), 0);
  ProcessResult result = RunProcess(DIRPIN_EXE, {shrinks, "short"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(ReadFileBytes(shrinks), WrittenConfig("short"));
}

// --- First arguments that are not regular files --------------------------------------

TEST_F(Faults, FifoAndDeviceAreRefusedWithoutBlocking) {
  std::string fifo = Dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ProcessResult result = RunDirpinLimited({path, "d"}, 0, /*TimeoutSeconds=*/20);
    ASSERT_NE(result.ExitCode, -1) << "dirpin blocked on " << path;
    EXPECT_EQ(result.ExitCode, 217) << result.Output;
    EXPECT_EQ(ReportedError(result.Output), "EFOpenError : Unable to open file \"" + path + "\"");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
}

#endif

TEST_F(Faults, MissingDirectoryCreatesNothing) {
  std::string path = Dir.File("no-such-dir/cfg.xml");
  ProcessResult result = RunProcess(DIRPIN_EXE, {path, "d"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, path + " doesn't exist" + LineEnd + UsageLine + LineEnd);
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
  const int runs = EnvironmentNumber("DIRPIN_CONCURRENT_RUNS", 20);
#else
  const int runs = EnvironmentNumber("DIRPIN_CONCURRENT_RUNS", 200);
#endif
  constexpr int Processes = 8;
  std::string path = Config(WrittenConfig("initial"));
  std::set<std::string> complete{WrittenConfig("initial")};
  std::vector<std::string> values;
  for (int p = 0; p < Processes; ++p) {
    // Different lengths: the file grows and shrinks between runs.
    values.push_back("/opt/tessaly/" + std::string(static_cast<size_t>(p * 300), 'a' + p));
    complete.insert(WrittenConfig(values.back()));
  }
  const std::string sharingFailures[] = {
      "EFOpenError : Unable to open file \"" + path + "\"",
      "EFCreateError : Unable to create file \"" + path + "\"",
      "EWriteError : Unable to write file \"" + path +
          "\": another program replaced, changed or removed it since it was read"};

  std::mutex mutex;
  std::vector<std::string> findings;
  std::atomic<int> written{0}, refused{0};
  auto process = [&](int p) {
    for (int run = 0; run < runs; ++run) {
      ProcessResult result = RunProcess(DIRPIN_EXE, {path, values[static_cast<size_t>(p)]});
      std::string finding;
      if (result.ExitCode == 0 && result.Output.empty() && result.Errors.empty()) {
        ++written;
      } else if (result.ExitCode == 217 && result.Errors.empty() &&
                 std::find(std::begin(sharingFailures), std::end(sharingFailures),
                           ReportedError(result.Output)) != std::end(sharingFailures)) {
        ++refused;
      } else {
        finding = "run ended with " + std::to_string(result.ExitCode) + ": " + result.Output;
      }
      if (complete.count(ReadWhenNotWritten(path)) == 0)
        finding += " the file is not one of the complete documents";
      if (!finding.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        findings.push_back(finding);
      }
    }
  };
  std::atomic<bool> running{true};
  std::atomic<int> reads{0}, torn{0};
  // On Windows a reader's open handle holds a replace back: there it takes part in the
  // sharing rules instead.
  auto unlockedReader = [&] {
#ifndef _WIN32
    while (running) {
      ++reads;
      if (complete.count(ReadFileBytes(path)) == 0)
        ++torn;
    }
#endif
  };
  std::thread reader(unlockedReader);
  std::vector<std::thread> threads;
  for (int p = 0; p < Processes; ++p)
    threads.emplace_back(process, p);
  for (std::thread& thread : threads)
    thread.join();
  running = false;
  reader.join();

  for (size_t i = 0; i < std::min<size_t>(findings.size(), 10); ++i)
    ADD_FAILURE() << findings[i];
  EXPECT_TRUE(findings.empty()) << findings.size() << " runs went wrong";
  EXPECT_GT(written.load(), 0) << "no run wrote the file";
  EXPECT_EQ(torn.load(), 0) << "of " << reads << " reads without a lock";
  std::cout << "[          ] " << written << " runs wrote, " << refused
            << " were refused for sharing; " << reads << " reads without a lock, " << torn
            << " of them not a complete document\n";
}

// --- Deep and large inputs -----------------------------------------------------------

std::string Repeat(const std::string& Text, int Count) {
  std::string out;
  out.reserve(Text.size() * static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i)
    out += Text;
  return out;
}

TEST_F(Faults, NestingOneBeyondTheLimitIsRefused) {
  // CONFIG is level 1: MaxNestingDepth more levels inside it are one too many.
  const std::string tooDeep =
      "<CONFIG>" + Repeat("<d>", MaxNestingDepth) + Repeat("</d>", MaxNestingDepth) + "</CONFIG>";
  std::string path = Config(tooDeep);
  const int column = 8 + 3 * (MaxNestingDepth - 1) + 1;
  ExpectRefused(RunProcess(DIRPIN_EXE, {path, "v"}),
                "EXMLReadError : " + path + "(1," + std::to_string(column) +
                    ") Error: Elements nested more than " + std::to_string(MaxNestingDepth) +
                    " levels deep",
                path, tooDeep);
}

TEST_F(Faults, NestingAtTheLimitIsEditedAndReadsBack) {
  const int inner = MaxNestingDepth - 1;
  std::string path =
      Config("<CONFIG>" + Repeat("<d>", inner) + Repeat("</d>", inner) + "</CONFIG>");
  ProcessResult result = RunProcess(DIRPIN_EXE, {path, "v"});
  ASSERT_EQ(result.ExitCode, 0) << result.Output.substr(0, 300);

  std::string expected = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF;
  for (int level = 1; level < inner; ++level)
    expected += std::string(static_cast<size_t>(2 * level), ' ') + "<d>" + CRLF;
  expected += std::string(static_cast<size_t>(2 * inner), ' ') + "<d/>" + CRLF;
  for (int level = inner - 1; level >= 1; --level)
    expected += std::string(static_cast<size_t>(2 * level), ' ') + "</d>" + CRLF;
  expected += "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"v\"/>" + CRLF +
              "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF;
  EXPECT_TRUE(ReadFileBytes(path) == expected) << "the layout of the deep chain";

  // The written file is as deep as the limit allows and no deeper: it reads back.
  result = RunProcess(DIRPIN_EXE, {path, "w"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output.substr(0, 300);
}

// A configuration whose CONFIG holds Count siblings and, among them at Position, the
// setting with Value; in the writer's layout.
std::string SiblingConfig(int Count, int Position, const std::string& Value) {
  std::string text = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF;
  text.reserve(static_cast<size_t>(Count) * 8 + 200);
  for (int i = 0; i < Count; ++i) {
    if (i == Position)
      text += "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" + Value + "\"/>" +
              CRLF + "  </EnvironmentOptions>" + CRLF;
    text += "  <e/>" + CRLF;
  }
  return text + "</CONFIG>" + CRLF;
}

TEST_F(Faults, MillionSiblingsAreReadAndWritten) {
  constexpr int Count = 1000000;
  std::string path = Config(SiblingConfig(Count, Count / 2, "old"));
  ProcessResult result = RunProcess(DIRPIN_EXE, {path, "new"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_TRUE(ReadFileBytes(path) == SiblingConfig(Count, Count / 2, "new"))
      << "the setting among a million siblings is changed in place";
}

// A configuration of about Megabytes MB: sections of items with long values, the setting
// first.
std::string LargeConfig(int Megabytes, const std::string& Value) {
  const std::string item = "    <Item Name=\"n\" Value=\"" + std::string(200, 'v') + "\"/>" + CRLF;
  const int items = Megabytes * 1024 * 1024 / static_cast<int>(item.size());
  std::string text = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                     "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" + Value +
                     "\"/>" + CRLF + "  </EnvironmentOptions>" + CRLF;
  text.reserve(static_cast<size_t>(Megabytes) * 1024 * 1024 + 4096);
  for (int i = 0; i < items; ++i) {
    if (i % 1000 == 0)
      text += (i ? "  </Section>" + CRLF : std::string()) + "  <Section>" + CRLF;
    text += item;
  }
  return text + "  </Section>" + CRLF + "</CONFIG>" + CRLF;
}

TEST_F(Faults, LargeFileIsEdited) {
  if (EnvironmentNumber("DIRPIN_LARGE_TESTS", 0) == 0)
    GTEST_SKIP() << "set DIRPIN_LARGE_TESTS=1 for the 256 MB file";
  std::string path = Config(LargeConfig(256, "old"));
  ProcessResult result = RunProcess(DIRPIN_EXE, {path, "new"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_TRUE(ReadFileBytes(path) == LargeConfig(256, "new"));
}

} // namespace
} // namespace test
} // namespace tes
