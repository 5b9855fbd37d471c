// The write-back end to end (Linux): the order of its system calls that makes a replace
// survive a power loss, what a replaced file keeps of the old one, where links lead, and
// what happens when another program swaps, removes or saves the file while a run is held
// between reading and writing it. Empty on Windows.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/DirpinOutput.h"
#include "tests/SyscallTrace.h"
#include "tests/TestProcess.h"

namespace tes {
namespace test {
namespace {

std::string ChangedReport(const std::string& Path) {
  return "EWriteError : Unable to write file \"" + Path +
         "\": another program replaced, changed or removed it since it was read";
}

struct stat StatOf(const std::string& Path) {
  struct stat info {};
  EXPECT_EQ(lstat(Path.c_str(), &info), 0) << Path;
  return info;
}

std::string LinkText(const std::string& Path) {
  char text[4096];
  const ssize_t length = readlink(Path.c_str(), text, sizeof text);
  return length < 0 ? std::string() : std::string(text, static_cast<size_t>(length));
}

class WriteBack : public testing::Test {
protected:
  std::string Config(const std::string& Bytes, const std::string& Name = "cfg.xml") {
    std::string path = Dir.File(Name);
    WriteFileBytes(path, Bytes);
    return path;
  }

  static void ExpectWritten(const ProcessResult& Result, const std::string& Path,
                            const std::string& Value) {
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(Value));
  }

  TempDir Dir;
  TempDir Scratch; // traces, outside the directory whose entries are checked
};

// --- The order of a replace ----------------------------------------------------------

// A power loss cannot be simulated here; the order of the calls is what makes it safe: the
// new file's data is on the disk before the rename makes it the file, the rename is on the
// disk before the run reports success, and the old file is never written.
TEST_F(WriteBack, FlushesTheNewFileBeforeTheRenameAndTheDirectoryAfterIt) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string item = "  <Item Value=\"" + std::string(200, 'v') + "\"/>" + CRLF;
  std::string large = "<CONFIG>" + CRLF;
  while (large.size() < 2 * 1024 * 1024) // written by several threads
    large += item;
  large += "</CONFIG>" + CRLF;
  for (const std::string& old : {WrittenConfig("old"), large}) {
    SCOPED_TRACE(old.size());
    const std::string path = Config(old);
    const std::string trace = Scratch.File("trace");
    const ProcessResult run =
        RunTraced(trace,
                  {"-e", "trace=openat,close,write,pwrite64,writev,fsync,fdatasync,ftruncate,"
                         "fallocate,linkat,renameat,renameat2"},
                  DIRPIN_EXE, {path, "new"});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;

    enum class Kind { Other, OldFile, NewFile, Directory };
    std::map<int, Kind> open;
    int step = 0, newFlushed = -1, renamed = -1, directoryFlushed = -1, newWrites = 0;
    std::vector<std::string> oldFileWrites, lateNewWrites;
    for (const SystemCall& call : ReadTrace(trace)) {
      ++step;
      const std::string& name = call.Name;
      if (name == "openat") {
        const std::string& how = call.Arguments;
        open[ReturnedDescriptor(call)] =
            how.find("O_TMPFILE") != std::string::npos ||
                    how.find(".dirpin-tmp") != std::string::npos
                ? Kind::NewFile
            : how.find("O_DIRECTORY") != std::string::npos         ? Kind::Directory
            : how.find("\"cfg.xml\", O_RDWR") != std::string::npos ? Kind::OldFile
                                                                   : Kind::Other;
        continue;
      }
      const int fd = FirstDescriptor(call);
      const Kind kind = open.count(fd) ? open[fd] : Kind::Other;
      if (name == "close")
        open.erase(fd);
      const bool writes = name == "write" || name == "pwrite64" || name == "writev" ||
                          name == "ftruncate" || name == "fallocate";
      if (writes && kind == Kind::OldFile)
        oldFileWrites.push_back(name + "(" + call.Arguments.substr(0, 40));
      if (writes && kind == Kind::NewFile) {
        ++newWrites;
        if (newFlushed >= 0)
          lateNewWrites.push_back(name);
      }
      const bool flushed = (name == "fsync" || name == "fdatasync") && call.Result == "0";
      if (flushed && kind == Kind::NewFile && renamed < 0)
        newFlushed = step;
      if ((name == "renameat" || name == "renameat2") && call.Result == "0")
        renamed = step;
      if (flushed && kind == Kind::Directory && renamed >= 0)
        directoryFlushed = step;
    }
    EXPECT_GT(newWrites, 0) << "the new text goes to a new file";
    EXPECT_TRUE(lateNewWrites.empty()) << "written after the flush";
    EXPECT_GE(newFlushed, 0) << "the new file is not flushed before the rename";
    EXPECT_GE(renamed, 0) << "no rename";
    EXPECT_LT(newFlushed, renamed);
    EXPECT_GT(directoryFlushed, renamed) << "the directory is not flushed after the rename";
    EXPECT_TRUE(oldFileWrites.empty())
        << "the old file was written: " << testing::PrintToString(oldFileWrites);
    EXPECT_NE(ReadFileBytes(path).find("<TessalyDirectory Value=\"new\"/>"), std::string::npos);
  }
}

// --- What a replaced file keeps ------------------------------------------------------

// What a user relies on besides the content: the mode, the owner and group, every
// extended attribute (ACLs among them), as one comparable text.
std::string Metadata(const std::string& Path) {
  const struct stat info = StatOf(Path);
  std::ostringstream text;
  text << "mode " << std::oct << info.st_mode << std::dec << ", owner " << info.st_uid << ":"
       << info.st_gid;
  char names[4096];
  const ssize_t length = llistxattr(Path.c_str(), names, sizeof names);
  std::set<std::string> sorted;
  for (ssize_t start = 0; start < length; start += static_cast<ssize_t>(strlen(names + start)) + 1)
    sorted.insert(names + start);
  for (const std::string& name : sorted) {
    char value[4096];
    const ssize_t size = lgetxattr(Path.c_str(), name.c_str(), value, sizeof value);
    text << ", " << name << "=" << testing::PrintToString(std::string(value, size > 0 ? size : 0));
  }
  return text.str();
}

TEST_F(WriteBack, AReplacedFileKeepsItsModeOwnerAndAttributes) {
  const std::string setfacl = FindProgram("setfacl");
  auto acl = [&](const std::vector<std::string>& Arguments) {
    return !setfacl.empty() && RunProcess(setfacl, Arguments).ExitCode == 0;
  };
  struct Case {
    const char* What;
    bool NeedsRoot;
    // Gives the file (in its own directory) what it keeps; false: not possible here.
    std::function<bool(const std::string& File, const std::string& Directory)> Give;
  } cases[] = {
      {"permission bits", false,
       [](const std::string& F, const std::string&) { return chmod(F.c_str(), 0604) == 0; }},
      {"owner and group of another user", true,
       [](const std::string& F, const std::string&) {
         return chown(F.c_str(), 12345, 23456) == 0;
       }},
      {"set-group-ID bit of another user's file", true,
       [](const std::string& F, const std::string&) {
         return chown(F.c_str(), 12345, 23456) == 0 && chmod(F.c_str(), 02664) == 0;
       }},
      {"user. extended attribute", false,
       [](const std::string& F, const std::string&) {
         return setxattr(F.c_str(), "user.dirpin", "kept", 4, 0) == 0;
       }},
      {"ACL", false,
       [&](const std::string& F, const std::string&) {
         return acl({"-m", "u:12345:rw,g:23456:r", F});
       }},
      {"no ACL, in a directory whose default ACL a new file inherits", false,
       [&](const std::string&, const std::string& D) {
         return acl({"-d", "-m", "u:12345:rwx", D});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    const std::string path = dir.File("cfg.xml");
    WriteFileBytes(path, WrittenConfig("old"));
    if (c.NeedsRoot && !IsRunningAsRoot()) {
      std::cout << "[          ] skipped (needs root): " << c.What << "\n";
      continue;
    }
    if (!c.Give(path, dir.Path())) {
      std::cout << "[          ] skipped (not possible here): " << c.What << "\n";
      continue;
    }
    const std::string before = Metadata(path);
    const ino_t inode = StatOf(path).st_ino;
    ExpectWritten(RunProcess(DIRPIN_EXE, {path, "new"}), path, "new");
    EXPECT_EQ(Metadata(path), before);
    EXPECT_NE(StatOf(path).st_ino, inode) << "replaced, not edited in place";
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::set<std::string>{"cfg.xml"});
  }
}

// --- Links ---------------------------------------------------------------------------

// The file a chain of symbolic links leads to is replaced; every link stays a link with
// its text, and nothing is left next to any of them.
TEST_F(WriteBack, ALinkStaysALinkToItsReplacedTarget) {
  struct Link {
    std::string Name, Text; // in the case's directory
  };
  struct Case {
    const char* What;
    std::vector<Link> Chain; // the first is the name dirpin is given
  };
  const Case cases[] = {
      {"a relative link", {{"cfg.xml", "real/cfg.xml"}}},
      {"an absolute link", {{"cfg.xml", "<dir>/real/cfg.xml"}}},
      {"a chain of two links in two directories",
       {{"cfg.xml", "links/middle.xml"}, {"links/middle.xml", "../real/cfg.xml"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("links").c_str(), 0755), 0);
    const std::string target = dir.File("real/cfg.xml");
    WriteFileBytes(target, WrittenConfig("old"));
    auto text = [&](const Link& L) { // "<dir>" stands for the case's directory
      return L.Text.compare(0, 5, "<dir>") == 0 ? dir.Path() + L.Text.substr(5) : L.Text;
    };
    for (const Link& link : c.Chain)
      ASSERT_EQ(symlink(text(link).c_str(), dir.File(link.Name).c_str()), 0);
    const std::set<std::string> top = DirectoryEntries(dir.Path()),
                                links = DirectoryEntries(dir.File("links")),
                                real = DirectoryEntries(dir.File("real"));
    const ino_t inode = StatOf(target).st_ino;
    const ProcessResult result = RunProcess(DIRPIN_EXE, {dir.File("cfg.xml"), "new"});
    ExpectWritten(result, target, "new");
    EXPECT_NE(StatOf(target).st_ino, inode) << "the target is replaced";
    for (const Link& link : c.Chain) {
      EXPECT_TRUE(S_ISLNK(StatOf(dir.File(link.Name)).st_mode)) << link.Name;
      EXPECT_EQ(LinkText(dir.File(link.Name)), text(link));
    }
    EXPECT_EQ(DirectoryEntries(dir.Path()), top);
    EXPECT_EQ(DirectoryEntries(dir.File("links")), links);
    EXPECT_EQ(DirectoryEntries(dir.File("real")), real);
  }
}

// A replace would cut the second name off the new text: both names stay one file.
TEST_F(WriteBack, AHardLinkedFileIsEditedInPlace) {
  const std::string path = Config(WrittenConfig("old"));
  const std::string second = Dir.File("second.xml");
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  const ino_t inode = StatOf(path).st_ino;
  ExpectWritten(RunProcess(DIRPIN_EXE, {path, "new"}), path, "new");
  EXPECT_EQ(ReadFileBytes(second), WrittenConfig("new"));
  EXPECT_EQ(StatOf(path).st_ino, inode);
  EXPECT_EQ(StatOf(second).st_ino, inode);
  EXPECT_EQ(StatOf(path).st_nlink, 2u);
  EXPECT_EQ(DirectoryEntries(Dir.Path()), (std::set<std::string>{"cfg.xml", "second.xml"}));
}

// A user who may write the file but not its directory cannot create a new version next to
// it: the file is edited in place.
TEST_F(WriteBack, AWritableFileInADirectoryWithoutWritePermissionIsEditedInPlace) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "running dirpin as another user needs root";
  constexpr int Nobody = 65534;
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string locked = Dir.File("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string path = locked + "/cfg.xml";
  WriteFileBytes(path, WrittenConfig("old"));
  ASSERT_EQ(chown(path.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  const ino_t inode = StatOf(path).st_ino;

  ProcessLimits asNobody;
  asNobody.UserId = Nobody;
  asNobody.GroupId = Nobody;
  const ProcessResult result = RunProcess(DIRPIN_EXE, {path, "new"}, asNobody);
  if (result.ExitCode == 126 || result.ExitCode == 127)
    GTEST_SKIP() << "dirpin cannot be run as user " << Nobody << " here";
  ExpectWritten(result, path, "new");
  EXPECT_EQ(StatOf(path).st_ino, inode);
  EXPECT_EQ(StatOf(path).st_uid, static_cast<uid_t>(Nobody));
  EXPECT_EQ(DirectoryEntries(locked), std::set<std::string>{"cfg.xml"});
}

// --- Failing calls -------------------------------------------------------------------

// A call of a run, found in a trace of a run on the same file: the Nth call of that name
// whose arguments hold Marker.
struct CallOfARun {
  std::string Call;
  std::string Marker;
  int Nth;
};

// The occurrence (strace's when=) of Which in a run of dirpin that sets Value in Path; the
// run rewrites the file, which gets Original back.
int FindOccurrence(const CallOfARun& Which, const std::string& Path, const std::string& Value,
                   const std::string& Original, const std::string& TraceFile) {
  const ProcessResult run =
      RunTraced(TraceFile, {"-e", "trace=" + Which.Call}, DIRPIN_EXE, {Path, Value});
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  WriteFileBytes(Path, Original);
  int matches = 0;
  for (const SystemCall& call : ReadTrace(TraceFile))
    if (call.Name == Which.Call && call.Arguments.find(Which.Marker) != std::string::npos &&
        ++matches == Which.Nth)
      return call.Occurrence;
  ADD_FAILURE() << "no " << Which.Call << " #" << Which.Nth << " with " << Which.Marker;
  return 0;
}

// A call that fails (strace injects the error) either fails the run with the old file kept
// and nothing left behind, or, where it says that a replace would lose something or cannot
// be made, has the file edited in place; a directory flush that fails after the rename is
// reported with the new text in place.
TEST_F(WriteBack, AFailingCallKeepsTheOldFileOrTurnsToTheEditInPlace) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  enum class Outcome { Replaced, InPlace, Refused, DirectoryNotFlushed };
  const std::string write = "EWriteError : Unable to write file \"<path>\"";
  const std::string create = "EFCreateError : Unable to create file \"<path>\"";
  struct Fault {
    const char* What;
    bool HardLinked;
    CallOfARun Which;
    const char* Error;
    Outcome Result;
    std::string Report; // for Refused
  } faults[] = {
      {"no unnamed files here",
       false,
       {"openat", "O_TMPFILE", 1},
       "EOPNOTSUPP",
       Outcome::Replaced,
       ""},
      {"no new file allowed", false, {"openat", "O_TMPFILE", 1}, "EACCES", Outcome::InPlace, ""},
      {"no room for a new file",
       false,
       {"openat", "O_TMPFILE", 1},
       "ENOSPC",
       Outcome::Refused,
       create},
      {"mode not given", false, {"fchmod", "", 1}, "EPERM", Outcome::InPlace, ""},
      {"attributes not listed", false, {"flistxattr", "", 1}, "EIO", Outcome::InPlace, ""},
      {"write of the new file", false, {"write", "<?xml", 1}, "ENOSPC", Outcome::Refused, write},
      {"flush of the new file", false, {"fsync", "", 1}, "EIO", Outcome::Refused, write},
      {"naming the new file", false, {"linkat", "", 1}, "ENOSPC", Outcome::Refused, write},
      {"rename to another device", false, {"renameat", "", 1}, "EXDEV", Outcome::InPlace, ""},
      {"rename over a mount", false, {"renameat", "", 1}, "EBUSY", Outcome::InPlace, ""},
      {"rename", false, {"renameat", "", 1}, "EIO", Outcome::Refused, write},
      {"flush of the directory", false, {"fsync", "", 2}, "EIO", Outcome::DirectoryNotFlushed, ""},
      {"reservation in place", true, {"fallocate", "", 1}, "ENOSPC", Outcome::Refused, write},
      {"write in place", true, {"write", "<?xml", 1}, "EIO", Outcome::Refused, write},
      {"cut in place", true, {"ftruncate", "", 1}, "EIO", Outcome::Refused, write},
      {"flush in place", true, {"fsync", "", 1}, "EIO", Outcome::Refused, write},
  };
  const std::string old = WrittenConfig("old");
  const std::string value = "/opt/tessaly/new"; // longer: the edit in place reserves room
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::string(fault.What) + ": " + fault.Which.Call + " " + fault.Error);
    TempDir dir;
    const std::string path = dir.File("cfg.xml");
    WriteFileBytes(path, old);
    if (fault.HardLinked) {
      ASSERT_EQ(link(path.c_str(), dir.File("second.xml").c_str()), 0);
    }
    const std::set<std::string> entries = DirectoryEntries(dir.Path());
    const int occurrence = FindOccurrence(fault.Which, path, value, old, Scratch.File("trace"));
    const ino_t inode = StatOf(path).st_ino;
    const std::string trace = Scratch.File("injected");
    const ProcessResult result = RunTraced(trace,
                                           {"-e", "trace=" + fault.Which.Call, "-e",
                                            "inject=" + fault.Which.Call + ":error=" + fault.Error +
                                                ":when=" + std::to_string(occurrence)},
                                           DIRPIN_EXE, {path, value});
    EXPECT_NE(ReadFileBytes(trace).find("(INJECTED)"), std::string::npos) << "not injected";
    switch (fault.Result) {
    case Outcome::Replaced:
    case Outcome::InPlace:
      ExpectWritten(result, path, value);
      EXPECT_EQ(StatOf(path).st_ino == inode, fault.Result == Outcome::InPlace);
      break;
    case Outcome::Refused: {
      EXPECT_EQ(result.ExitCode, 217) << result.Output;
      std::string report = fault.Report;
      report.replace(report.find("<path>"), 6, path);
      EXPECT_EQ(ReportedError(result.Output), report);
      EXPECT_EQ(ReadFileBytes(path), old);
      break;
    }
    case Outcome::DirectoryNotFlushed:
      EXPECT_EQ(result.ExitCode, 217) << result.Output;
      EXPECT_EQ(ReportedError(result.Output),
                "EWriteError : Unable to write file \"" + path +
                    "\": the new content is in place, but the directory could not be flushed, "
                    "so it may not be on the disk yet");
      EXPECT_EQ(ReadFileBytes(path), WrittenConfig(value));
      break;
    }
    EXPECT_EQ(DirectoryEntries(dir.Path()), entries) << "a stray file is left";
    if (fault.HardLinked) {
      EXPECT_EQ(ReadFileBytes(dir.File("second.xml")), ReadFileBytes(path));
    }
  }
}

// --- Races ---------------------------------------------------------------------------

// Where a run is held: a call after the read.
struct HoldPoint {
  const char* Name;
  CallOfARun Which;
};

void PrintTo(const HoldPoint& Hold, std::ostream* Out) { *Out << Hold.Name; }

const HoldPoint HoldPoints[] = {
    // The first identity check follows.
    {"OpenForWriting", {"openat", "\"cfg.xml\", O_RDWR", 1}},
    // The new text is written and flushed; the last check before the rename follows.
    {"NamingTheNewVersion", {"linkat", "", 1}},
};

class Races : public WriteBack, public testing::WithParamInterface<HoldPoint> {
protected:
  // Runs dirpin on Path, held for a second at the hold point; Meanwhile runs while it is
  // held (strace writes out a call's entry before it holds the call).
  ProcessResult RunHeld(const std::string& Path, int Occurrence,
                        const std::function<void()>& Meanwhile) {
    const std::string call = GetParam().Which.Call;
    const std::string trace = Scratch.File("held-trace");
    std::remove(trace.c_str());
    std::future<ProcessResult> run = std::async(std::launch::async, [&] {
      return RunTraced(
          trace,
          {"-e", "trace=" + call, "-e",
           "inject=" + call + ":delay_enter=1000000:when=" + std::to_string(Occurrence)},
          DIRPIN_EXE, {Path, "new"});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto entered = [&] {
      const std::string text = ReadFileBytes(trace);
      int seen = 0;
      for (std::size_t at = text.find(call + "("); at != std::string::npos;
           at = text.find(call + "(", at + 1))
        ++seen;
      return seen >= Occurrence;
    };
    while (!entered() && run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    const std::string text = ReadFileBytes(trace);
    const std::size_t held = text.rfind(call + "(");
    if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
        held == std::string::npos)
      ADD_FAILURE() << "the run was not held";
    else if (text.find(GetParam().Which.Marker, held) == std::string::npos)
      ADD_FAILURE() << "the run was held at another call: " << text.substr(held);
    else
      Meanwhile();
    return run.get();
  }
};

// Another program acts on the file between the read and the write: the run fails with the
// report of a changed file, and whatever the other program left stays as it left it.
TEST_P(Races, AFileChangedAfterTheReadIsNeverWritten) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string old = WrittenConfig("old");
  const std::string other = "the other file: no run may write it";
  const std::string saved = "another program's save";
  struct Race {
    const char* What;
    std::function<void(const std::string& Path)> Meanwhile;
    std::function<void(const std::string& Path)> Check; // the file (or what is there) after
  } races[] = {
      {"a link to another file swapped in",
       [&](const std::string& P) {
         ASSERT_EQ(symlink("other.xml", (P + ".link").c_str()), 0);
         ASSERT_EQ(rename((P + ".link").c_str(), P.c_str()), 0);
       },
       [&](const std::string& P) {
         EXPECT_TRUE(S_ISLNK(StatOf(P).st_mode));
         EXPECT_EQ(LinkText(P), "other.xml");
       }},
      {"the file removed", [](const std::string& P) { ASSERT_EQ(unlink(P.c_str()), 0); },
       [](const std::string& P) {
         struct stat info;
         EXPECT_NE(lstat(P.c_str(), &info), 0) << "the file was created again";
       }},
      {"another program's atomic save",
       [&](const std::string& P) {
         WriteFileBytes(P + ".save", saved);
         ASSERT_EQ(rename((P + ".save").c_str(), P.c_str()), 0);
       },
       [&](const std::string& P) { EXPECT_EQ(ReadFileBytes(P), saved); }},
      {"another program's edit in place, ignoring the lock",
       [](const std::string& P) {
         const int fd = open(P.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(write(fd, "<!-- appended -->", 17), 17);
         close(fd);
       },
       [&](const std::string& P) { EXPECT_EQ(ReadFileBytes(P), old + "<!-- appended -->"); }},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.What);
    TempDir dir;
    const std::string path = dir.File("cfg.xml");
    WriteFileBytes(dir.File("other.xml"), other);
    WriteFileBytes(path, old);
    const int occurrence =
        FindOccurrence(GetParam().Which, path, "new", old, Scratch.File("trace"));
    const ProcessResult result = RunHeld(path, occurrence, [&] { race.Meanwhile(path); });
    EXPECT_EQ(result.ExitCode, 217) << result.Output;
    EXPECT_EQ(ReportedError(result.Output), ChangedReport(path));
    race.Check(path);
    EXPECT_EQ(ReadFileBytes(dir.File("other.xml")), other);
    std::set<std::string> entries = DirectoryEntries(dir.Path());
    entries.erase("cfg.xml");
    EXPECT_EQ(entries, std::set<std::string>{"other.xml"}) << "a stray file is left";
  }
}

INSTANTIATE_TEST_SUITE_P(HeldAt, Races, testing::ValuesIn(HoldPoints),
                         [](const testing::TestParamInfo<HoldPoint>& Info) {
                           return std::string(Info.param.Name);
                         });

} // namespace
} // namespace test
} // namespace tes

#endif
