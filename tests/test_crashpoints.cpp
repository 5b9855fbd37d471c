// Crash points of the write-back (Linux): dirpin is killed with SIGKILL, which nothing can
// catch or hold, at the entry of every occurrence of every file-related system call from
// the open of the file for writing to the end of the process, one run per point; the same
// points are then tried with SIGTERM, which dirpin holds while it writes.
//
// The atomic replace leaves at every point the old file or the complete new one, and what
// a kill between naming the new version and renaming it leaves behind (or, after the names
// were exchanged, the old version before it is removed), the next run clears.
//
// The in-place edit (a file with a second name) writes both texts to a journal first: a
// kill while the new text is copied in can leave a mix of the two, which the next run
// finishes from the journal before it reads, so that the next run always ends with the new
// text; a kill never leaves a byte that neither text has (the reservation keeps the file's
// length, so it adds no zeros). The finishing run itself is killed at every call too, and
// the run after it still ends with the new text. An interrupt never leaves a mix.
//
// An error (EIO; ENOMEM, EACCES and EINTR at the calls that find and open the file) injected
// at every occurrence of every file call from the tool's first look at the name on leaves
// the old file or the new one, and a run ends with status 0 only with the new text or with
// the report that the file does not exist.
//
// Empty on Windows.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/DirpinOutput.h"
#include "tests/SyscallTrace.h"
#include "tests/TestProcess.h"

namespace tes {
namespace test {
namespace {

// The calls a write-back makes on files, directories and descriptors (strace's names).
const std::vector<std::string> FileCalls = {
    "openat",     "close",  "read",      "pread64",    "write",     "pwrite64",     "writev",
    "lseek",      "fsync",  "fdatasync", "linkat",     "renameat",  "renameat2",    "unlinkat",
    "fchown",     "fchmod", "fsetxattr", "flistxattr", "fgetxattr", "fremovexattr", "fstat",
    "newfstatat", "statx",  "flock",     "fcntl",      "ftruncate", "fallocate",    "access"};

std::string Joined(const std::vector<std::string>& Names) {
  std::string Joined;
  for (const std::string& Name : Names)
    Joined += (Joined.empty() ? "" : ",") + Name;
  return Joined;
}

// A configuration of about Kilobytes KB: sections of items with long values, the setting
// first. From 512 KB on it is written by several threads.
std::string SizedConfig(int Kilobytes, const std::string& Value) {
  const std::string Item = "    <Item Name=\"n\" Value=\"" + std::string(200, 'v') + "\"/>" + CRLF;
  const int Items = Kilobytes * 1024 / static_cast<int>(Item.size());
  std::string Text = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                     "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" + Value +
                     "\"/>" + CRLF + "  </EnvironmentOptions>" + CRLF;
  for (int I = 0; I < Items; ++I) {
    if (I % 1000 == 0)
      Text += (I ? "  </Section>" + CRLF : std::string()) + "  <Section>" + CRLF;
    Text += Item;
  }
  return Text + "  </Section>" + CRLF + "</CONFIG>" + CRLF;
}

// The multi-megabyte input: the sanitizer build runs several times slower, so it takes a
// smaller file that is still written by several threads.
#if defined(__SANITIZE_ADDRESS__)
constexpr int LargeKilobytes = 768;
#else
constexpr int LargeKilobytes = 4096;
#endif

// Calls whose number in a run varies: the writes of a threaded write-back with the threads'
// timing, and in the sanitizer build also its runtime's writes and closes (it checks memory
// through a pipe as often as the threads make it). A point of such a call may be missing in
// a run, or land on a neighbouring call of the same name.
#if defined(__SANITIZE_ADDRESS__)
const std::set<std::string> VaryingCalls = {"write", "close"};
#else
const std::set<std::string> VaryingCalls = {"write"};
#endif

enum class Layout {
  Plain,      // the file itself is named
  Linked,     // a symbolic link in the test's directory to the file in a subdirectory
  HardLinked, // the file has a second name: edited in place
};

struct Input {
  const char* Name;
  Layout Shape;
  std::string Old;
  std::string Value;
};

void PrintTo(const Input& Case, std::ostream* Out) { *Out << Case.Name; }

const std::string LongValue = "/opt/" + std::string(1500, 't');

std::vector<Input> Inputs(Layout Shape) {
  return {{"Shorter", Shape, SizedConfig(60, LongValue), "/opt/new"},
          {"Longer", Shape, SizedConfig(60, "/old"), LongValue},
          {"Large", Shape, SizedConfig(LargeKilobytes, "/old"), "/opt/new"}};
}

// A signal at the entry of the Occurrence-th call of Call.
struct CrashPoint {
  std::string Call;
  int Occurrence;
  std::string Description() const { return Call + " #" + std::to_string(Occurrence); }
};

// The file-related calls from the open of Entry for writing on, with strace's counts.
std::vector<CrashPoint> WriteBackPoints(const std::vector<SystemCall>& Calls,
                                        const std::string& Entry) {
  std::vector<CrashPoint> Points;
  bool Writing = false;
  for (const SystemCall& Call : Calls) {
    Writing = Writing || (Call.Name == "openat" &&
                          Call.Arguments.find("\"" + Entry + "\", O_RDWR") != std::string::npos);
    if (Writing)
      Points.push_back({Call.Name, Call.Occurrence});
  }
  return Points;
}

// Every file-related call from the first that names Entry on (the tool's check of its
// argument), with strace's counts.
std::vector<CrashPoint> RunPoints(const std::vector<SystemCall>& Calls, const std::string& Entry) {
  std::vector<CrashPoint> Points;
  bool Named = false;
  for (const SystemCall& Call : Calls) {
    Named = Named || Call.Arguments.find(Entry) != std::string::npos;
    if (Named)
      Points.push_back({Call.Name, Call.Occurrence});
  }
  return Points;
}

// The calls that decide which file is read and whether it exists.
const std::set<std::string> DecidingCalls = {"openat", "newfstatat", "statx",
                                             "fstat",  "flock",      "readlink"};

struct Tally {
  int Points = 0; // runs that got the signal
  int Neither = 0;
  std::vector<std::string> NeitherPoints;
};

class CrashPoints : public testing::TestWithParam<Input> {
protected:
  void SetUp() override {
    if (!CanTrace())
      GTEST_SKIP() << "strace is missing or cannot trace here";
  }

  // Lays the input out in the test's directory; Name is what dirpin is given, Target the
  // file it edits.
  void Prepare(const Input& Case) {
    Name = Dir.File("cfg.xml");
    Target = Name;
    TargetDirectory = Dir.Path();
    if (Case.Shape == Layout::Linked) {
      TargetDirectory = Dir.File("real");
      ASSERT_EQ(mkdir(TargetDirectory.c_str(), 0755), 0);
      Target = TargetDirectory + "/cfg.xml";
      ASSERT_EQ(symlink("real/cfg.xml", Name.c_str()), 0);
    }
    WriteFileBytes(Target, Case.Old);
    if (Case.Shape == Layout::HardLinked) {
      ASSERT_EQ(link(Target.c_str(), Dir.File("second-name.xml").c_str()), 0);
    }
    Expected = DirectoryEntries(Dir.Path());
    if (Case.Shape == Layout::Linked)
      ExpectedInTarget = DirectoryEntries(TargetDirectory);
  }

  const std::set<std::string>& ExpectedNextToTarget() const {
    return TargetDirectory == Dir.Path() ? Expected : ExpectedInTarget;
  }

  bool NoStrayFiles() const {
    return DirectoryEntries(Dir.Path()) == Expected &&
           DirectoryEntries(TargetDirectory) == ExpectedNextToTarget();
  }

  // The layout is as it was: the link a link, the second name a name of the same file.
  void ExpectLayoutKept(const Input& Case) const {
    struct stat NameStatus, TargetStatus, SecondStatus;
    if (Case.Shape == Layout::Linked) {
      EXPECT_TRUE(lstat(Name.c_str(), &NameStatus) == 0 && S_ISLNK(NameStatus.st_mode));
    }
    if (Case.Shape == Layout::HardLinked) {
      EXPECT_TRUE(stat(Target.c_str(), &TargetStatus) == 0 &&
                  stat(Dir.File("second-name.xml").c_str(), &SecondStatus) == 0 &&
                  TargetStatus.st_ino == SecondStatus.st_ino);
    }
  }

  Tally TryEveryPoint(const Input& Case) {
    Tally Counts;
    Prepare(Case);
    if (HasFatalFailure())
      return Counts;
    // One traced run finds the points and writes the complete new text.
    const std::string Trace = Scratch.File("trace");
    ProcessResult Traced =
        RunTraced(Trace, {"-e", "trace=" + Joined(FileCalls)}, DIRPIN_EXE, {Name, Case.Value});
    EXPECT_EQ(Traced.ExitCode, 0) << Traced.Output;
    const std::vector<CrashPoint> Points = WriteBackPoints(ReadTrace(Trace), "cfg.xml");
    const std::string Fresh = ReadFileBytes(Target);
    EXPECT_NE(Fresh, Case.Old);
    EXPECT_GT(Points.size(), 10u) << "the write-back was not found in the trace";

    // A run may end before a write of the traced run, or make more, which are tried until a
    // run makes no more.
    int LastWrite = 0;
    bool LastWriteReached = false;
    for (const CrashPoint& Point : Points) {
      const bool Reached = TryPoint(Case, Point, Fresh, Counts);
      EXPECT_TRUE(Reached || VaryingCalls.count(Point.Call) != 0)
          << Point.Description() << " not reached";
      if (Point.Call == "write") {
        LastWrite = Point.Occurrence;
        LastWriteReached = Reached;
      }
    }
    while (LastWriteReached)
      LastWriteReached = TryPoint(Case, {"write", ++LastWrite}, Fresh, Counts);
    return Counts;
  }

  // Sends a run the signal at Point; false when the run did not get there and completed.
  bool TryPoint(const Input& Case, const CrashPoint& Point, const std::string& Fresh,
                Tally& Counts) {
    SCOPED_TRACE(Point.Description());
    WriteFileBytes(Target, Case.Old);
    const ProcessResult Killed =
        RunTraced("/dev/null",
                  {"-e", "trace=" + Point.Call, "-e",
                   "inject=" + Point.Call + ":signal=" + (Signal == SIGKILL ? "KILL" : "TERM") +
                       ":when=" + std::to_string(Point.Occurrence)},
                  DIRPIN_EXE, {Name, Case.Value});
    if (Killed.ExitCode != 128 + Signal) {
      EXPECT_EQ(Killed.ExitCode, 0) << Killed.Output;
      EXPECT_EQ(ReadFileBytes(Target), Fresh);
      return false;
    }
    ++Counts.Points;
    ExpectKilledRunRepaired(Case, Fresh, Counts, Point.Description());
    return true;
  }

  // What a killed run left: the old or the new text, or for the edit in place a mix of
  // them with its journal beside it; the next run ends with the new text (setting the same
  // value: it finishes the edit, or writes it anew) and leaves nothing behind.
  void ExpectKilledRunRepaired(const Input& Case, const std::string& Fresh, Tally& Counts,
                               const std::string& Point) {
    const std::string Now = ReadFileBytes(Target);
    EXPECT_EQ(Now.find('\0'), std::string::npos) << "zero bytes that neither text has";
    if (Now != Case.Old && Now != Fresh) {
      ++Counts.Neither;
      Counts.NeitherPoints.push_back(Point);
    }
    ExpectLayoutKept(Case);
    if (Case.Shape == Layout::HardLinked) {
      std::set<std::string> WithJournal = ExpectedNextToTarget();
      WithJournal.insert(".cfg.xml.dirpin-journal");
      const std::set<std::string> Entries = DirectoryEntries(TargetDirectory);
      EXPECT_TRUE(Entries == ExpectedNextToTarget() || Entries == WithJournal)
          << "the edit in place left another file than its journal";
      if (Entries != WithJournal) {
        EXPECT_TRUE(Now == Case.Old || Now == Fresh) << "a mix without its journal";
      }
      EXPECT_TRUE(Signal == SIGKILL || Entries == ExpectedNextToTarget())
          << "an interrupted run leaves a journal";
      const ProcessResult Next = RunProcess(DIRPIN_EXE, {Name, Case.Value});
      EXPECT_EQ(Next.ExitCode, 0) << Next.Output;
      EXPECT_EQ(ReadFileBytes(Target), Fresh) << "the next run does not end with the new text";
      EXPECT_TRUE(NoStrayFiles()) << "the next run left a stray file";
      ExpectLayoutKept(Case);
      return;
    }
    if (NoStrayFiles())
      return;
    EXPECT_EQ(Signal, SIGKILL) << "an interrupted run leaves a stray file";
    // Only a kill between naming the new version and removing the old one after the
    // exchange leaves something, under the hidden name, which the next run removes, also
    // when it has nothing to write.
    std::set<std::string> WithNewVersion = ExpectedNextToTarget();
    WithNewVersion.insert(".cfg.xml.dirpin-tmp");
    EXPECT_EQ(DirectoryEntries(TargetDirectory), WithNewVersion);
    const ProcessResult Next = RunProcess(
        DIRPIN_EXE, {Name, ReadFileBytes(Target) == Fresh ? Case.Value : Case.Value + "/again"});
    EXPECT_EQ(Next.ExitCode, 0) << Next.Output;
    EXPECT_TRUE(NoStrayFiles()) << "the next run left a stray file";
  }

  static void Report(const Input& Case, const char* Path, const Tally& Counts) {
    std::cout << "[          ] " << Path << ", " << Case.Name
              << (Case.Shape == Layout::HardLinked ? " in place" : "") << " (" << Case.Old.size()
              << " bytes): " << Counts.Points << " points, " << Counts.Neither
              << " left neither the old nor the new text\n";
  }

  int Signal = SIGKILL; // sent at the point
  TempDir Dir;
  TempDir Scratch; // the trace, outside the directory whose entries are checked
  std::string Name, Target, TargetDirectory;
  std::set<std::string> Expected, ExpectedInTarget;
};

class AtomicCrashPoints : public CrashPoints {};

class InjectedErrors : public CrashPoints {
protected:
  // Fails each call of a run in turn; the count of runs that ended with status 217.
  int TryEveryError(const Input& Case) {
    Prepare(Case);
    if (HasFatalFailure())
      return 0;
    const std::string Trace = Scratch.File("trace");
    std::vector<std::string> Traced = FileCalls;
    Traced.push_back("readlink");
    const ProcessResult Run =
        RunTraced(Trace, {"-e", "trace=" + Joined(Traced)}, DIRPIN_EXE, {Name, Case.Value});
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    const std::string Fresh = ReadFileBytes(Target);
    const std::vector<CrashPoint> Points = RunPoints(ReadTrace(Trace), "cfg.xml");
    EXPECT_GT(Points.size(), 10u) << "the run was not found in the trace";
    int Failed = 0;
    for (const CrashPoint& Point : Points)
      for (const char* Error : {"EIO", "ENOMEM", "EACCES", "EINTR"}) {
        if (std::string(Error) != "EIO" && DecidingCalls.count(Point.Call) == 0)
          continue;
        SCOPED_TRACE(Point.Description() + " " + Error);
        WriteFileBytes(Target, Case.Old);
        const ProcessResult Result = RunTraced("/dev/null",
                                               {"-e", "trace=" + Point.Call, "-e",
                                                "inject=" + Point.Call + ":error=" + Error +
                                                    ":when=" + std::to_string(Point.Occurrence)},
                                               DIRPIN_EXE, {Name, Case.Value});
        // A sanitizer build's runtime writes and closes too; an error there stops the
        // runtime, not dirpin.
        if (Result.Errors.find("Sanitizer") != std::string::npos)
          continue;
        const std::string Now = ReadFileBytes(Target);
        EXPECT_TRUE(Now == Case.Old || Now == Fresh) << "neither the old nor the new text";
        // An error at the look at the name or at a link on the way is no missing file.
        if (Result.ExitCode == 0)
          EXPECT_EQ(Now, Fresh) << "status 0 without the new text: " << Result.Output;
        else
          EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
        Failed += Result.ExitCode == 217;
        ExpectLayoutKept(Case);
        // What a failed run may leave (only its new version, when the removal of it was the
        // call that failed), the next run clears.
        if (!NoStrayFiles()) {
          EXPECT_EQ(RunProcess(DIRPIN_EXE, {Name, Case.Value + "/again"}).ExitCode, 0);
          EXPECT_TRUE(NoStrayFiles()) << "a stray file is left";
        }
      }
    std::cout << "[          ] " << Case.Name
              << (Case.Shape == Layout::HardLinked ? " in place" : "") << ": " << Points.size()
              << " calls, " << Failed << " failed runs\n";
    return Failed;
  }
};

TEST_P(InjectedErrors, LeaveTheOldOrTheNewFileAndSucceedOnlyWithTheNew) {
  EXPECT_GT(TryEveryError(GetParam()), 0);
}

std::vector<Input> ErrorInputs() {
  return {{"Plain", Layout::Plain, SizedConfig(60, "/old"), "/opt/new"},
          {"BehindALink", Layout::Linked, SizedConfig(60, "/old"), "/opt/new"},
          {"HardLinked", Layout::HardLinked, SizedConfig(60, "/old"), "/opt/new"}};
}
class InPlaceCrashPoints : public CrashPoints {};
class InterruptPoints : public CrashPoints {};

// The run that finishes an interrupted edit in place, killed at every file call from its
// open of the file for writing on: the run after it still ends with the new text.
class JournalCrashPoints : public CrashPoints {
protected:
  // A run killed right after it copied the new text in (at the cut to the new length):
  // a mix of the texts and the journal.
  void Interrupt(const Input& Case) {
    WriteFileBytes(Target, Case.Old);
    const ProcessResult Killed = RunTraced(
        "/dev/null", {"-e", "trace=ftruncate", "-e", "inject=ftruncate:signal=KILL:when=1"},
        DIRPIN_EXE, {Name, Case.Value});
    ASSERT_EQ(Killed.ExitCode, 128 + SIGKILL) << Killed.Output;
    ASSERT_TRUE(std::filesystem::exists(TargetDirectory + "/.cfg.xml.dirpin-journal"));
  }
};

TEST_P(JournalCrashPoints, EndWithTheNewFileAfterTheNextRun) {
  const Input& Case = GetParam();
  Prepare(Case);
  ASSERT_NO_FATAL_FAILURE(Interrupt(Case));
  // The finishing run, traced, gives the points; the text it ends with is the new one.
  const std::string Trace = Scratch.File("trace");
  const ProcessResult Finishing =
      RunTraced(Trace, {"-e", "trace=" + Joined(FileCalls)}, DIRPIN_EXE, {Name, Case.Value});
  EXPECT_EQ(Finishing.ExitCode, 0) << Finishing.Output;
  const std::string Fresh = ReadFileBytes(Target);
  EXPECT_TRUE(NoStrayFiles());
  const std::vector<CrashPoint> Points = WriteBackPoints(ReadTrace(Trace), "cfg.xml");
  EXPECT_GT(Points.size(), 5u) << "the finishing run was not found in the trace";
  Tally Counts;
  for (const CrashPoint& Point : Points) {
    SCOPED_TRACE(Point.Description());
    ASSERT_NO_FATAL_FAILURE(Interrupt(Case));
    const ProcessResult Killed = RunTraced(
        "/dev/null",
        {"-e", "trace=" + Point.Call, "-e",
         "inject=" + Point.Call + ":signal=KILL:when=" + std::to_string(Point.Occurrence)},
        DIRPIN_EXE, {Name, Case.Value});
    if (Killed.ExitCode != 128 + SIGKILL) {
      EXPECT_TRUE(VaryingCalls.count(Point.Call) != 0) << Point.Description() << " not reached";
      EXPECT_EQ(Killed.ExitCode, 0) << Killed.Output;
      EXPECT_EQ(ReadFileBytes(Target), Fresh);
      continue;
    }
    ++Counts.Points;
    ExpectKilledRunRepaired(Case, Fresh, Counts, Point.Description());
  }
  Report(Case, "finishing an edit in place", Counts);
}

TEST_P(AtomicCrashPoints, LeaveTheOldOrTheCompleteNewFile) {
  const Tally Counts = TryEveryPoint(GetParam());
  Report(GetParam(), "atomic replace", Counts);
  EXPECT_EQ(Counts.Neither, 0) << "at " << ::testing::PrintToString(Counts.NeitherPoints);
}

TEST_P(InPlaceCrashPoints, EndWithTheNewFileAfterTheNextRun) {
  const Tally Counts = TryEveryPoint(GetParam());
  Report(GetParam(), "in place", Counts);
}

// An interrupt (SIGTERM here; SIGINT and SIGHUP are held alike) at the same points is held
// until the write-back is done or stops at a safe point, then ends the process: on both
// paths the file is the old or the new one, and nothing is left behind.
TEST_P(InterruptPoints, LeaveTheOldOrTheCompleteNewFileAndNothingElse) {
  Signal = SIGTERM;
  const Tally Counts = TryEveryPoint(GetParam());
  Report(GetParam(), "interrupted", Counts);
  EXPECT_EQ(Counts.Neither, 0) << "at " << ::testing::PrintToString(Counts.NeitherPoints);
}

std::vector<Input> AtomicInputs() {
  std::vector<Input> Result = Inputs(Layout::Plain);
  Result.push_back({"BehindALink", Layout::Linked, SizedConfig(60, "/old"), LongValue});
  return Result;
}

std::vector<Input> AllInputs() {
  std::vector<Input> Result = AtomicInputs();
  for (const Input& Case : Inputs(Layout::HardLinked))
    Result.push_back(Case);
  return Result;
}

std::string InputName(const testing::TestParamInfo<Input>& Info) {
  return std::string(Info.param.Name) +
         (Info.param.Shape == Layout::HardLinked ? "EditedInPlace" : "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, AtomicCrashPoints, testing::ValuesIn(AtomicInputs()), InputName);
INSTANTIATE_TEST_SUITE_P(Inputs, InPlaceCrashPoints, testing::ValuesIn(Inputs(Layout::HardLinked)),
                         InputName);
INSTANTIATE_TEST_SUITE_P(Inputs, JournalCrashPoints, testing::ValuesIn(Inputs(Layout::HardLinked)),
                         InputName);
INSTANTIATE_TEST_SUITE_P(Inputs, InterruptPoints, testing::ValuesIn(AllInputs()), InputName);
INSTANTIATE_TEST_SUITE_P(Inputs, InjectedErrors, testing::ValuesIn(ErrorInputs()), InputName);

} // namespace
} // namespace test
} // namespace tes

#endif
