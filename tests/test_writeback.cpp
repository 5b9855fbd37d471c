// The write-back end to end (Linux): the order of its system calls that makes a replace
// survive a power loss, what a replaced file keeps of the old one, where links lead, and
// what happens when another program swaps, removes or saves the file while a run is held
// between reading and writing it. Empty on Windows.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/Platform.h"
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
  struct stat Info {};
  EXPECT_EQ(lstat(Path.c_str(), &Info), 0) << Path;
  return Info;
}

std::string LinkText(const std::string& Path) {
  char Text[4096];
  const ssize_t Length = readlink(Path.c_str(), Text, sizeof Text);
  return Length < 0 ? std::string() : std::string(Text, static_cast<size_t>(Length));
}

class WriteBack : public testing::Test {
protected:
  std::string Config(const std::string& Bytes, const std::string& Name = "cfg.xml") {
    return Dir.Write(Name, Bytes);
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
  const std::string Item = "  <Item Value=\"" + std::string(200, 'v') + "\"/>" + CRLF;
  std::string Large = "<CONFIG>" + CRLF;
  while (Large.size() < 2 * 1024 * 1024) // written by several threads
    Large += Item;
  Large += "</CONFIG>" + CRLF;
  for (const std::string& Old : {WrittenConfig("old"), Large}) {
    SCOPED_TRACE(Old.size());
    const std::string Path = Config(Old);
    const std::string Trace = Scratch.File("trace");
    const ProcessResult Run =
        RunTraced(Trace,
                  {"-e", "trace=openat,close,write,pwrite64,writev,fsync,fdatasync,ftruncate,"
                         "fallocate,linkat,renameat,renameat2"},
                  DIRPIN_EXE, {Path, "new"});
    ASSERT_EQ(Run.ExitCode, 0) << Run.Output;

    enum class Kind { Other, OldFile, NewFile, Directory };
    std::map<int, Kind> Open;
    int Step = 0, NewFlushed = -1, Renamed = -1, DirectoryFlushed = -1, NewWrites = 0;
    std::vector<std::string> OldFileWrites, LateNewWrites;
    for (const SystemCall& Call : ReadTrace(Trace)) {
      ++Step;
      const std::string& Name = Call.Name;
      if (Name == "openat") {
        const std::string& How = Call.Arguments;
        Open[ReturnedDescriptor(Call)] =
            How.find("O_TMPFILE") != std::string::npos ||
                    How.find(".dirpin-tmp") != std::string::npos
                ? Kind::NewFile
            : How.find("O_DIRECTORY") != std::string::npos         ? Kind::Directory
            : How.find("\"cfg.xml\", O_RDWR") != std::string::npos ? Kind::OldFile
                                                                   : Kind::Other;
        continue;
      }
      const int Fd = FirstDescriptor(Call);
      const Kind Kind = Open.count(Fd) ? Open[Fd] : Kind::Other;
      if (Name == "close")
        Open.erase(Fd);
      const bool Writes = Name == "write" || Name == "pwrite64" || Name == "writev" ||
                          Name == "ftruncate" || Name == "fallocate";
      if (Writes && Kind == Kind::OldFile)
        OldFileWrites.push_back(Name + "(" + Call.Arguments.substr(0, 40));
      if (Writes && Kind == Kind::NewFile) {
        ++NewWrites;
        if (NewFlushed >= 0)
          LateNewWrites.push_back(Name);
      }
      const bool Flushed = (Name == "fsync" || Name == "fdatasync") && Call.Result == "0";
      if (Flushed && Kind == Kind::NewFile && Renamed < 0)
        NewFlushed = Step;
      if ((Name == "renameat" || Name == "renameat2") && Call.Result == "0")
        Renamed = Step;
      if (Flushed && Kind == Kind::Directory && Renamed >= 0)
        DirectoryFlushed = Step;
    }
    EXPECT_GT(NewWrites, 0) << "the new text goes to a new file";
    EXPECT_TRUE(LateNewWrites.empty()) << "written after the flush";
    EXPECT_GE(NewFlushed, 0) << "the new file is not flushed before the rename";
    EXPECT_GE(Renamed, 0) << "no rename";
    EXPECT_LT(NewFlushed, Renamed);
    EXPECT_GT(DirectoryFlushed, Renamed) << "the directory is not flushed after the rename";
    EXPECT_TRUE(OldFileWrites.empty())
        << "the old file was written: " << testing::PrintToString(OldFileWrites);
    EXPECT_NE(ReadFileBytes(Path).find("<TessalyDirectory Value=\"new\"/>"), std::string::npos);
  }
}

// --- What a replaced file keeps ------------------------------------------------------

// What a user relies on besides the content: the mode, the owner and group, every
// extended attribute (ACLs among them), as one comparable text.
std::string Metadata(const std::string& Path) {
  const struct stat Info = StatOf(Path);
  std::ostringstream Text;
  Text << "mode " << std::oct << Info.st_mode << std::dec << ", owner " << Info.st_uid << ":"
       << Info.st_gid;
  char Names[4096];
  const ssize_t Length = llistxattr(Path.c_str(), Names, sizeof Names);
  std::set<std::string> Sorted;
  for (ssize_t Start = 0; Start < Length; Start += static_cast<ssize_t>(strlen(Names + Start)) + 1)
    Sorted.insert(Names + Start);
  for (const std::string& Name : Sorted) {
    char Value[4096];
    const ssize_t Size = lgetxattr(Path.c_str(), Name.c_str(), Value, sizeof Value);
    Text << ", " << Name << "=" << testing::PrintToString(std::string(Value, Size > 0 ? Size : 0));
  }
  return Text.str();
}

TEST_F(WriteBack, AReplacedFileKeepsItsModeOwnerAndAttributes) {
  const std::string Setfacl = FindProgram("setfacl");
  auto Acl = [&](const std::vector<std::string>& Arguments) {
    return !Setfacl.empty() && RunProcess(Setfacl, Arguments).ExitCode == 0;
  };
  struct Case {
    const char* What;
    bool NeedsRoot;
    // Gives the file (in its own directory) what it keeps; false: not possible here.
    std::function<bool(const std::string& File, const std::string& Directory)> Give;
  } Cases[] = {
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
         return Acl({"-m", "u:12345:rw,g:23456:r", F});
       }},
      {"no ACL, in a directory whose default ACL a new file inherits", false,
       [&](const std::string&, const std::string& D) {
         return Acl({"-d", "-m", "u:12345:rwx", D});
       }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TempDir CaseDir;
    const std::string Path = CaseDir.File("cfg.xml");
    WriteFileBytes(Path, WrittenConfig("old"));
    if (C.NeedsRoot && !IsRunningAsRoot()) {
      std::cout << "[          ] skipped (needs root): " << C.What << "\n";
      continue;
    }
    if (!C.Give(Path, CaseDir.Path())) {
      std::cout << "[          ] skipped (not possible here): " << C.What << "\n";
      continue;
    }
    const std::string Before = Metadata(Path);
    const ino_t Inode = StatOf(Path).st_ino;
    ExpectWritten(RunProcess(DIRPIN_EXE, {Path, "new"}), Path, "new");
    EXPECT_EQ(Metadata(Path), Before);
    EXPECT_NE(StatOf(Path).st_ino, Inode) << "replaced, not edited in place";
    EXPECT_EQ(DirectoryEntries(CaseDir.Path()), std::set<std::string>{"cfg.xml"});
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
  const Case Cases[] = {
      {"a relative link", {{"cfg.xml", "real/cfg.xml"}}},
      {"an absolute link", {{"cfg.xml", "<dir>/real/cfg.xml"}}},
      {"a chain of two links in two directories",
       {{"cfg.xml", "links/middle.xml"}, {"links/middle.xml", "../real/cfg.xml"}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TempDir CaseDir;
    ASSERT_EQ(mkdir(CaseDir.File("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(CaseDir.File("links").c_str(), 0755), 0);
    const std::string Target = CaseDir.File("real/cfg.xml");
    WriteFileBytes(Target, WrittenConfig("old"));
    auto Text = [&](const Link& L) { // "<dir>" stands for the case's directory
      return L.Text.compare(0, 5, "<dir>") == 0 ? CaseDir.Path() + L.Text.substr(5) : L.Text;
    };
    for (const Link& Link : C.Chain)
      ASSERT_EQ(symlink(Text(Link).c_str(), CaseDir.File(Link.Name).c_str()), 0);
    const std::set<std::string> Top = DirectoryEntries(CaseDir.Path()),
                                Links = DirectoryEntries(CaseDir.File("links")),
                                Real = DirectoryEntries(CaseDir.File("real"));
    const ino_t Inode = StatOf(Target).st_ino;
    const ProcessResult Result = RunProcess(DIRPIN_EXE, {CaseDir.File("cfg.xml"), "new"});
    ExpectWritten(Result, Target, "new");
    EXPECT_NE(StatOf(Target).st_ino, Inode) << "the target is replaced";
    for (const Link& Link : C.Chain) {
      EXPECT_TRUE(S_ISLNK(StatOf(CaseDir.File(Link.Name)).st_mode)) << Link.Name;
      EXPECT_EQ(LinkText(CaseDir.File(Link.Name)), Text(Link));
    }
    EXPECT_EQ(DirectoryEntries(CaseDir.Path()), Top);
    EXPECT_EQ(DirectoryEntries(CaseDir.File("links")), Links);
    EXPECT_EQ(DirectoryEntries(CaseDir.File("real")), Real);
  }
}

// A replace would cut the second name off the new text: both names stay one file.
TEST_F(WriteBack, AHardLinkedFileIsEditedInPlace) {
  const std::string Path = Config(WrittenConfig("old"));
  const std::string Second = Dir.File("second.xml");
  ASSERT_EQ(link(Path.c_str(), Second.c_str()), 0);
  const ino_t Inode = StatOf(Path).st_ino;
  ExpectWritten(RunProcess(DIRPIN_EXE, {Path, "new"}), Path, "new");
  EXPECT_EQ(ReadFileBytes(Second), WrittenConfig("new"));
  EXPECT_EQ(StatOf(Path).st_ino, Inode);
  EXPECT_EQ(StatOf(Second).st_ino, Inode);
  EXPECT_EQ(StatOf(Path).st_nlink, 2u);
  EXPECT_EQ(DirectoryEntries(Dir.Path()), (std::set<std::string>{"cfg.xml", "second.xml"}));
}

// A user who may write the file but not its directory cannot create a new version next to
// it: the file is edited in place.
TEST_F(WriteBack, AWritableFileInADirectoryWithoutWritePermissionIsEditedInPlace) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "running dirpin as another user needs root";
  constexpr int Nobody = 65534;
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string Locked = Dir.File("locked");
  ASSERT_EQ(mkdir(Locked.c_str(), 0755), 0);
  const std::string Path = Locked + "/cfg.xml";
  WriteFileBytes(Path, WrittenConfig("old"));
  ASSERT_EQ(chown(Path.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(chmod(Locked.c_str(), 0555), 0);
  const ino_t Inode = StatOf(Path).st_ino;

  ProcessLimits AsNobody;
  AsNobody.UserId = Nobody;
  AsNobody.GroupId = Nobody;
  const ProcessResult Result = RunProcess(CopyForAnyUser(DIRPIN_EXE), {Path, "new"}, AsNobody);
  if (Result.ExitCode == 126 || Result.ExitCode == 127)
    GTEST_SKIP() << "dirpin cannot be run as user " << Nobody << " here";
  ExpectWritten(Result, Path, "new");
  EXPECT_EQ(StatOf(Path).st_ino, Inode);
  EXPECT_EQ(StatOf(Path).st_uid, static_cast<uid_t>(Nobody));
  EXPECT_EQ(DirectoryEntries(Locked), std::set<std::string>{"cfg.xml"});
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
  const ProcessResult Run =
      RunTraced(TraceFile, {"-e", "trace=" + Which.Call}, DIRPIN_EXE, {Path, Value});
  EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
  WriteFileBytes(Path, Original);
  int Matches = 0;
  for (const SystemCall& Call : ReadTrace(TraceFile))
    if (Call.Name == Which.Call && Call.Arguments.find(Which.Marker) != std::string::npos &&
        ++Matches == Which.Nth)
      return Call.Occurrence;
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
  const std::string Write = "EWriteError : Unable to write file \"<path>\"";
  const std::string Create = "EFCreateError : Unable to create file \"<path>\"";
  struct Fault {
    const char* What;
    bool HardLinked;
    CallOfARun Which;
    const char* Error;
    Outcome Result;
    std::string Report; // for Refused
  } Faults[] = {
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
       Create},
      {"mode not given", false, {"fchmod", "", 1}, "EPERM", Outcome::InPlace, ""},
      {"attributes not listed", false, {"flistxattr", "", 1}, "EIO", Outcome::InPlace, ""},
      {"write of the new file", false, {"writev", "<?xml", 1}, "ENOSPC", Outcome::Refused, Write},
      {"flush of the new file", false, {"fsync", "", 1}, "EIO", Outcome::Refused, Write},
      {"naming the new file", false, {"linkat", "", 1}, "ENOSPC", Outcome::Refused, Write},
      {"rename to another device", false, {"renameat2", "", 1}, "EXDEV", Outcome::InPlace, ""},
      {"rename over a mount", false, {"renameat2", "", 1}, "EBUSY", Outcome::InPlace, ""},
      {"rename", false, {"renameat2", "", 1}, "EIO", Outcome::Refused, Write},
      {"no exchange of names here", false, {"renameat2", "", 1}, "EINVAL", Outcome::Replaced, ""},
      {"flush of the directory", false, {"fsync", "", 2}, "EIO", Outcome::DirectoryNotFlushed, ""},
      {"reservation in place", true, {"fallocate", "", 1}, "ENOSPC", Outcome::Refused, Write},
      {"write in place", true, {"writev", "<?xml", 1}, "EIO", Outcome::Refused, Write},
      {"cut in place", true, {"ftruncate", "", 1}, "EIO", Outcome::Refused, Write},
      {"flush in place", true, {"fsync", "", 1}, "EIO", Outcome::Refused, Write},
  };
  const std::string Old = WrittenConfig("old");
  const std::string Value = "/opt/tessaly/new"; // longer: the edit in place reserves room
  for (const Fault& Fault : Faults) {
    SCOPED_TRACE(std::string(Fault.What) + ": " + Fault.Which.Call + " " + Fault.Error);
    TempDir CaseDir;
    const std::string Path = CaseDir.File("cfg.xml");
    WriteFileBytes(Path, Old);
    if (Fault.HardLinked) {
      ASSERT_EQ(link(Path.c_str(), CaseDir.File("second.xml").c_str()), 0);
    }
    const std::set<std::string> Entries = DirectoryEntries(CaseDir.Path());
    const int Occurrence = FindOccurrence(Fault.Which, Path, Value, Old, Scratch.File("trace"));
    const ino_t Inode = StatOf(Path).st_ino;
    const std::string Trace = Scratch.File("injected");
    const ProcessResult Result = RunTraced(Trace,
                                           {"-e", "trace=" + Fault.Which.Call, "-e",
                                            "inject=" + Fault.Which.Call + ":error=" + Fault.Error +
                                                ":when=" + std::to_string(Occurrence)},
                                           DIRPIN_EXE, {Path, Value});
    EXPECT_NE(ReadFileBytes(Trace).find("(INJECTED)"), std::string::npos) << "not injected";
    switch (Fault.Result) {
    case Outcome::Replaced:
    case Outcome::InPlace:
      ExpectWritten(Result, Path, Value);
      EXPECT_EQ(StatOf(Path).st_ino == Inode, Fault.Result == Outcome::InPlace);
      break;
    case Outcome::Refused: {
      EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
      std::string Report = Fault.Report;
      Report.replace(Report.find("<path>"), 6, Path);
      EXPECT_EQ(ReportedError(Result.Output), Report);
      EXPECT_EQ(ReadFileBytes(Path), Old);
      break;
    }
    case Outcome::DirectoryNotFlushed:
      EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
      EXPECT_EQ(ReportedError(Result.Output),
                "EWriteError : Unable to write file \"" + Path +
                    "\": the new content is in place, but the directory could not be flushed, "
                    "so it may not be on the disk yet");
      EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(Value));
      break;
    }
    EXPECT_EQ(DirectoryEntries(CaseDir.Path()), Entries) << "a stray file is left";
    if (Fault.HardLinked) {
      EXPECT_EQ(ReadFileBytes(CaseDir.File("second.xml")), ReadFileBytes(Path));
    }
  }
}

// --- What the run decides from the file it opened -----------------------------------

constexpr int Nobody = 65534;
constexpr int AnotherUser = 65533;

ProcessLimits AsUser(int User) {
  ProcessLimits Limits;
  Limits.UserId = User;
  Limits.GroupId = User;
  return Limits;
}

// Runs dirpin on Path; with an Unnamed occurrence of openat (strace's count, from
// UnnamedFileOpen) the system refuses unnamed files there, so that the new version is
// created under its hidden name. As User (-1: the test's own), under strace -u for that.
ProcessResult RunDirpin(const std::string& Path, const std::string& Value, int Unnamed,
                        int User = -1) {
  if (Unnamed == 0)
    return User < 0 ? RunProcess(DIRPIN_EXE, {Path, Value})
                    : RunProcess(CopyForAnyUser(DIRPIN_EXE), {Path, Value}, AsUser(User));
  std::vector<std::string> Arguments = {
      "-o", "/dev/null",
      "-e", "trace=openat",
      "-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(Unnamed)};
  if (User >= 0)
    Arguments.insert(Arguments.end(), {"-u", "nobody"});
  Arguments.insert(Arguments.end(),
                   {User >= 0 ? CopyForAnyUser(DIRPIN_EXE) : DIRPIN_EXE, Path, Value});
  return RunProcess(FindProgram("strace"), Arguments, TracedLimits());
}

// The occurrence of the open of the unnamed new version in a run on Path, which must hold
// Original; it holds it again afterwards.
int UnnamedFileOpen(const std::string& Path, const std::string& Original,
                    const std::string& Trace) {
  return FindOccurrence({"openat", "O_TMPFILE", 1}, Path, "probe", Original, Trace);
}

// Whatever another user leaves at the new version's hidden name in a shared (sticky)
// directory neither blocks the run nor is written through or removed: the run takes
// another name of the same pattern, for the file's owner and for root alike, with and
// without unnamed files.
TEST_F(WriteBack, WhatSitsAtTheHiddenNameNeverBlocksAndIsNeverFollowed) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "the obstacles of another user need root";
  ASSERT_EQ(chmod(Dir.Path().c_str(), 01777), 0);
  const std::string Victim = Scratch.File("victim");
  WriteFileBytes(Victim, "no run may write this");
  struct Obstacle {
    const char* What;
    std::function<void(const std::string&)> Make;
    std::function<void(const std::string&)> Check;
  } Obstacles[] = {
      {"a link", [&](const std::string& P) { ASSERT_EQ(symlink(Victim.c_str(), P.c_str()), 0); },
       [&](const std::string& P) { EXPECT_EQ(LinkText(P), Victim); }},
      {"a FIFO", [](const std::string& P) { ASSERT_EQ(mkfifo(P.c_str(), 0666), 0); },
       [](const std::string& P) { EXPECT_TRUE(S_ISFIFO(StatOf(P).st_mode)); }},
      {"a directory", [](const std::string& P) { ASSERT_EQ(mkdir(P.c_str(), 0777), 0); },
       [](const std::string& P) { EXPECT_TRUE(S_ISDIR(StatOf(P).st_mode)); }},
      // Neither root nor the file's owner takes it for a leftover.
      {"another user's file", [](const std::string& P) { WriteFileBytes(P, "theirs"); },
       [](const std::string& P) { EXPECT_EQ(ReadFileBytes(P), "theirs"); }},
  };
  const bool Traceable = CanTrace();
  for (const Obstacle& Case : Obstacles)
    for (bool Named : {false, true})
      for (int User : {Nobody, 0}) {
        if (Named && !Traceable)
          continue;
        SCOPED_TRACE(std::string(Case.What) + (Named ? ", named new version" : "") +
                     (User == 0 ? ", as root" : ", as the owner"));
        const std::string Path = Config(WrittenConfig("old"));
        const int Unnamed =
            Named ? UnnamedFileOpen(Path, WrittenConfig("old"), Scratch.File("trace")) : 0;
        ASSERT_EQ(chown(Path.c_str(), Nobody, Nobody), 0);
        const std::string Hidden = Dir.File(".cfg.xml.dirpin-tmp");
        Case.Make(Hidden);
        ASSERT_EQ(lchown(Hidden.c_str(), AnotherUser, AnotherUser), 0);
        const ProcessResult Result = RunDirpin(Path, "new", Unnamed, User == 0 ? -1 : User);
        if (Result.ExitCode == 126 || Result.ExitCode == 127)
          GTEST_SKIP() << "dirpin cannot be run as user " << User << " here";
        EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
        EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("new"));
        Case.Check(Hidden);
        EXPECT_EQ(ReadFileBytes(Victim), "no run may write this");
        std::set<std::string> Entries = DirectoryEntries(Dir.Path());
        Entries.erase(".cfg.xml.dirpin-tmp");
        EXPECT_EQ(Entries, std::set<std::string>{"cfg.xml"}) << "a stray file is left";
        std::filesystem::remove_all(Hidden);
      }
}

// A name whose hidden name would pass the longest entry a file system takes is edited all
// the same (its new version takes a shorter name, a hash of it), with and without unnamed
// files; nothing is left behind.
// The suffix of a further hidden name counts too: a 242- or 243-byte name whose first
// hidden name is taken (by a directory) takes the short form for the next one.
TEST_F(WriteBack, NamesUpToTheLongestAreEdited) {
  for (std::size_t Length : {242u, 243u, 244u, 255u})
    for (bool Taken : {false, true})
      for (bool Named : {false, true}) {
        if ((Named && !CanTrace()) || (Taken && Length > 243))
          continue;
        SCOPED_TRACE(std::to_string(Length) + " bytes" + (Named ? ", named new version" : "") +
                     (Taken ? ", the first hidden name taken" : ""));
        TempDir CaseDir;
        const std::string Entry = std::string(Length - 4, 'n') + ".xml";
        const std::string Path = CaseDir.Write(Entry, WrittenConfig("old"));
        const int Unnamed =
            Named ? UnnamedFileOpen(Path, WrittenConfig("old"), Scratch.File("trace")) : 0;
        std::set<std::string> Entries{Entry};
        if (Taken) {
          const std::string Hidden = "." + Entry + ".dirpin-tmp";
          ASSERT_EQ(mkdir(CaseDir.File(Hidden).c_str(), 0755), 0);
          Entries.insert(Hidden);
        }
        const ProcessResult Result = RunDirpin(Path, "new", Unnamed);
        ExpectWritten(Result, Path, "new");
        EXPECT_EQ(DirectoryEntries(CaseDir.Path()), Entries);
      }
}

// The owner of a set-user-ID or set-group-ID file edits it and the bits stay: the new
// version is given its mode after its last write, which would have cleared them.
TEST_F(WriteBack, SetUserAndGroupIdBitsSurviveAnEditByTheOwner) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "running dirpin as the file's owner needs root";
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string Own = Dir.File("own");
  ASSERT_EQ(mkdir(Own.c_str(), 0755), 0);
  ASSERT_EQ(chown(Own.c_str(), Nobody, Nobody), 0);
  for (mode_t Mode : {04755, 02755, 06755}) {
    SCOPED_TRACE(Mode);
    const std::string Path = Own + "/cfg.xml";
    WriteFileBytes(Path, WrittenConfig("old"));
    ASSERT_EQ(chown(Path.c_str(), Nobody, Nobody), 0);
    ASSERT_EQ(chmod(Path.c_str(), Mode), 0);
    const ino_t Inode = StatOf(Path).st_ino;
    const ProcessResult Result =
        RunProcess(CopyForAnyUser(DIRPIN_EXE), {Path, "new"}, AsUser(Nobody));
    if (Result.ExitCode == 126 || Result.ExitCode == 127)
      GTEST_SKIP() << "dirpin cannot be run as user " << Nobody << " here";
    ExpectWritten(Result, Path, "new");
    EXPECT_NE(StatOf(Path).st_ino, Inode) << "not replaced";
    EXPECT_EQ(StatOf(Path).st_mode & 07777, Mode);
  }
}

// Root edits a file reached through a link that another user owns (the name itself or a
// directory on its path) only when that user owns the file too; root's own links work.
TEST_F(WriteBack, RootFollowsAnotherUsersLinkOnlyToThatUsersFile) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "only root's runs are held to the rule";
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string Home = Dir.File("home");
  const std::string RootDirectory = Dir.File("etc");
  ASSERT_EQ(mkdir(Home.c_str(), 0755), 0);
  ASSERT_EQ(chown(Home.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(mkdir(RootDirectory.c_str(), 0755), 0);
  const std::string RootFile = Config(WrittenConfig("root's"), "root.xml");
  const std::string RootEmpty = Config("", "empty");
  const std::string InRootDirectory = RootDirectory + "/cfg.xml";
  WriteFileBytes(InRootDirectory, WrittenConfig("root's"));
  const std::string Theirs = Home + "/real.xml";
  WriteFileBytes(Theirs, WrittenConfig("theirs"));
  ASSERT_EQ(chown(Theirs.c_str(), Nobody, Nobody), 0);
  auto LinkOf = [](const std::string& Target, const std::string& Link, int Owner) {
    ASSERT_EQ(symlink(Target.c_str(), Link.c_str()), 0);
    ASSERT_EQ(lchown(Link.c_str(), Owner, Owner), 0);
  };
  LinkOf(RootFile, Home + "/cfg.xml", Nobody);
  LinkOf(RootEmpty, Home + "/empty.xml", Nobody);
  LinkOf(RootDirectory, Home + "/etc", Nobody);
  LinkOf("real.xml", Home + "/mine.xml", Nobody);
  LinkOf(RootFile, Dir.File("roots-link.xml"), 0);
  for (const std::string& Refused :
       {Home + "/cfg.xml", Home + "/empty.xml", Home + "/etc/cfg.xml"}) {
    SCOPED_TRACE(Refused);
    const ProcessResult Result = RunProcess(DIRPIN_EXE, {Refused, "new"});
    EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
    EXPECT_EQ(ReportedError(Result.Output),
              "EFOpenError : Unable to open file \"" + Refused + "\"");
  }
  EXPECT_EQ(ReadFileBytes(RootFile), WrittenConfig("root's"));
  EXPECT_EQ(ReadFileBytes(RootEmpty), "");
  EXPECT_EQ(ReadFileBytes(InRootDirectory), WrittenConfig("root's"));
  ExpectWritten(RunProcess(DIRPIN_EXE, {Home + "/mine.xml", "new"}), Theirs, "new");
  ExpectWritten(RunProcess(DIRPIN_EXE, {Dir.File("roots-link.xml"), "new"}), RootFile, "new");
}

// Another program re-points the link the way `ln -sf` does (remove, then make anew) while
// runs go on: no run replaces the file with a new document, and the link stays a link.
TEST_F(WriteBack, ALinkRepointedMeanwhileNeverCostsTheFile) {
  const std::string Real = Dir.File("real");
  ASSERT_EQ(mkdir(Real.c_str(), 0755), 0);
  std::string Large = "<CONFIG>" + CRLF;
  while (Large.size() < 60 * 1024)
    Large += "  <Item Value=\"" + std::string(100, 'v') + "\"/>" + CRLF;
  WriteFileBytes(Real + "/cfg.xml", Large + "</CONFIG>" + CRLF);
  const std::string Link = Dir.File("cfg.xml");
  ASSERT_EQ(symlink("real/cfg.xml", Link.c_str()), 0);
  std::atomic<bool> Running{true};
  std::thread Repointer([&] {
    while (Running) {
      unlink(Link.c_str());
      if (symlink("real/cfg.xml", Link.c_str()) != 0)
        break;
    }
  });
  int Written = 0, Missing = 0, Refused = 0;
  for (int Run = 0; Run < 300; ++Run) {
    const ProcessResult Result = RunProcess(DIRPIN_EXE, {Link, "/opt/" + std::to_string(Run)});
    if (Result.ExitCode == 0 && Result.Output.empty())
      ++Written;
    else if (Result.ExitCode == 0 && Result.Output.find(" doesn't exist") != std::string::npos)
      ++Missing;
    else if (Result.ExitCode == 217)
      ++Refused;
    else
      ADD_FAILURE() << Result.ExitCode << ": " << Result.Output;
    const std::string Now = ReadFileBytes(Real + "/cfg.xml");
    if (Now.size() < Large.size()) {
      ADD_FAILURE() << "run " << Run << " replaced the file with " << Now.size() << " bytes";
      break;
    }
    struct stat Info;
    if (lstat(Link.c_str(), &Info) == 0 && !S_ISLNK(Info.st_mode)) {
      ADD_FAILURE() << "run " << Run << " left the link a regular file";
      break;
    }
  }
  Running = false;
  Repointer.join();
  EXPECT_TRUE(S_ISLNK(StatOf(Link).st_mode));
  EXPECT_EQ(DirectoryEntries(Real), std::set<std::string>{"cfg.xml"});
  std::cout << "[          ] " << Written << " runs wrote, " << Missing << " found no file, "
            << Refused << " were refused\n";
}

// A file that another program holds locked for a moment is waited for; one held for good
// fails after the bounded wait as before, the old file kept.
TEST_F(WriteBack, AFileHeldForAMomentIsWaitedFor) {
  const std::string Path = Config(WrittenConfig("old"));
  for (bool AsWriter : {true, false}) {
    SCOPED_TRACE(AsWriter ? "held for writing" : "held for reading");
    std::atomic<bool> Holding{false};
    std::thread Holder([&] {
      FileHolder Hold(Path, AsWriter);
      Holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    while (!Holding) {
    }
    const ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, AsWriter ? "w" : "r"});
    Holder.join();
    ExpectWritten(Result, Path, AsWriter ? "w" : "r");
  }
  const std::string Before = ReadFileBytes(Path);
  FileHolder Hold(Path, /*AsWriter=*/true);
  ASSERT_TRUE(Hold.Holding());
  const auto Start = std::chrono::steady_clock::now();
  const ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, "never"});
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
  EXPECT_EQ(ReportedError(Result.Output),
            "EFOpenError : Unable to open file \"" + Path + "\": another program is using it");
  EXPECT_EQ(ReadFileBytes(Path), Before);
  // About the bound of tuning::HeldFileWaitMilliseconds (3 s).
  EXPECT_GT(Seconds, 2.5);
  EXPECT_LT(Seconds, 8.0);
}

// On an overlay whose layers lie on two file systems, a file lies on another device than
// its directory, yet it is no mount of its own: it is replaced, not edited in place.
TEST_F(WriteBack, AFileOnAnOverlayIsReplaced) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "mounting needs root";
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Upper = Dir.File("upper-fs"), Lower = Dir.File("lower"),
                    Merged = Dir.File("merged");
  for (const std::string& Made : {Upper, Lower, Merged})
    ASSERT_EQ(mkdir(Made.c_str(), 0755), 0);
  if (mount("tmpfs", Upper.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  ASSERT_EQ(mkdir((Upper + "/upper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Upper + "/work").c_str(), 0755), 0);
  WriteFileBytes(Lower + "/cfg.xml", WrittenConfig("old"));
  const std::string Options =
      "lowerdir=" + Lower + ",upperdir=" + Upper + "/upper,workdir=" + Upper + "/work";
  if (mount("overlay", Merged.c_str(), "overlay", 0, Options.c_str()) != 0) {
    umount2(Upper.c_str(), MNT_DETACH);
    GTEST_SKIP() << "an overlay cannot be mounted here";
  }
  const std::string Path = Merged + "/cfg.xml";
  const std::string Trace = Scratch.File("trace");
  const ProcessResult Result =
      RunTraced(Trace, {"-e", "trace=renameat,renameat2"}, DIRPIN_EXE, {Path, "new"});
  ExpectWritten(Result, Path, "new");
  EXPECT_NE(ReadFileBytes(Trace).find("\"cfg.xml\", RENAME_EXCHANGE) = 0"), std::string::npos)
      << "not replaced: " << ReadFileBytes(Trace);
  umount2(Merged.c_str(), MNT_DETACH);
  umount2(Upper.c_str(), MNT_DETACH);
}

// In place on a nearly full copy-on-write file system (btrfs, where even an overwrite needs
// new space): every run either writes the new text or fails before its first write with
// the old text whole.
TEST_F(WriteBack, InPlaceOnANearlyFullCopyOnWriteFileSystemKeepsTheOldText) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "mounting a loop image needs root";
  const std::string MakeBtrfs = FindProgram("mkfs.btrfs");
  if (MakeBtrfs.empty())
    GTEST_SKIP() << "mkfs.btrfs is not installed";
  const std::string Image = Scratch.File("btrfs.img"), Disk = Dir.File("disk");
  ASSERT_EQ(mkdir(Disk.c_str(), 0755), 0);
  {
    const int Fd = open(Image.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(ftruncate(Fd, 128 * 1024 * 1024), 0);
    close(Fd);
  }
  if (RunProcess(MakeBtrfs, {"-q", "-f", "--mixed", Image}).ExitCode != 0 ||
      RunProcess(FindProgram("mount"), {"-o", "loop", Image, Disk}).ExitCode != 0)
    GTEST_SKIP() << "a btrfs loop image cannot be made or mounted here";
  struct Unmount {
    std::string Path;
    ~Unmount() { umount2(Path.c_str(), MNT_DETACH); }
  } Mounted{Disk};
  const std::string Path = Disk + "/cfg.xml";
  const auto Text = [](int Kilobytes, char Fill) {
    std::string Body = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF;
    while (Body.size() < static_cast<std::size_t>(Kilobytes) * 1024)
      Body += "  <Item Value=\"" + std::string(100, Fill) + "\"/>" + CRLF;
    return Body + "</CONFIG>" + CRLF;
  };
  WriteFileBytes(Path, Text(512, 'o'));
  ASSERT_EQ(link(Path.c_str(), (Disk + "/second.xml").c_str()), 0);
  // Room kept aside, freed after the fill below, and a file larger than that room.
  WriteFileBytes(Disk + "/room", std::string(256 * 1024, 'r'));
  WriteFileBytes(Disk + "/large", std::string(8 * 1024 * 1024, 'l'));
  sync();
  // Fill the disk to the last block.
  {
    const int Fd = open((Disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(Fd, 0);
    const std::string Block(64 * 1024, 'x');
    while (write(Fd, Block.data(), Block.size()) > 0) {
    }
    while (write(Fd, Block.data(), 4096) > 0) {
    }
    fsync(Fd);
    close(Fd);
  }
  // Room for less than a file but more than one write: on a copy-on-write file system the
  // reservation refuses to overwrite it, which would otherwise run out of space part-way.
  {
    ASSERT_EQ(unlink((Disk + "/room").c_str()), 0);
    sync();
    struct statvfs Space;
    ASSERT_EQ(statvfs(Disk.c_str(), &Space), 0);
    const unsigned long long Free =
        static_cast<unsigned long long>(Space.f_bavail) * Space.f_frsize;
    const std::string Large = Disk + "/large";
    const std::int64_t Size = static_cast<std::int64_t>(StatOf(Large).st_size);
    if (Free > 64 * 1024 && Free < static_cast<unsigned long long>(Size)) {
      const int Fd = open(Large.c_str(), O_RDWR);
      ASSERT_GE(Fd, 0);
      EXPECT_FALSE(platform::ReserveFileSize(Fd, Size)) << Free << " bytes free";
      close(Fd);
    } else {
      std::cout << "[          ] " << Free << " bytes free after the fill: not between one "
                << "write and the file's " << Size << " bytes\n";
    }
  }
  int Written = 0, Refused = 0;
  for (int Run = 0; Run < 12; ++Run) {
    SCOPED_TRACE(Run);
    // The second half of the runs finds room for the text.
    if (Run == 6) {
      ASSERT_EQ(unlink((Disk + "/filler").c_str()), 0);
      sync();
    }
    const std::string Before = ReadFileBytes(Path);
    const std::string Value = std::string(static_cast<std::size_t>(Run % 3) * 2000, 'n');
    const ProcessResult Result = RunProcess(DIRPIN_EXE, {Path, Value});
    const std::string After = ReadFileBytes(Path);
    if (Result.ExitCode == 0) {
      ++Written;
      EXPECT_NE(After.find("Value=\"" + Value + "\""), std::string::npos);
    } else {
      ++Refused;
      EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
      EXPECT_EQ(After, Before) << "the old text is not whole";
    }
    EXPECT_EQ(ReadFileBytes(Disk + "/second.xml"), After);
  }
  std::cout << "[          ] nearly full btrfs: " << Written << " runs wrote, " << Refused
            << " refused\n";
  EXPECT_GE(Written, 6) << "a run with room did not write";
}

// --- Single points that each hold one guarantee --------------------------------------

// A signal sent at the first write of the new text: a kill leaves no stray file (the new
// version gets its name only once it is written and flushed); an interrupt leaves the old
// text (the write-back stops before the new version can take the file's place); an
// ignored SIGHUP (a run under nohup) stays ignored and the run completes.
TEST_F(WriteBack, ASignalAtTheFirstWriteOfTheNewText) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  struct Case {
    const char* Signal;
    bool Ignored;
    int ExitCode;
    bool NewText;
  } Cases[] = {{"KILL", false, 128 + SIGKILL, false},
               {"TERM", false, 128 + SIGTERM, false},
               {"HUP", true, 0, true}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Signal);
    const std::string Path = Config(WrittenConfig("old"));
    const int Occurrence = FindOccurrence({"writev", "<?xml", 1}, Path, "new", WrittenConfig("old"),
                                          Scratch.File("trace"));
    const std::string Strace =
        "strace -o /dev/null -e trace=writev -e inject=writev:signal=" + std::string(C.Signal) +
        ":when=" + std::to_string(Occurrence) + " ";
    const std::string Command = std::string(C.Ignored ? "trap '' HUP; " : "") + "exec " + Strace +
                                DIRPIN_EXE + " '" + Path + "' new";
    const ProcessResult Result = RunProcess("/bin/sh", {"-c", Command}, TracedLimits());
    EXPECT_EQ(Result.ExitCode, C.ExitCode) << Result.Output;
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(C.NewText ? "new" : "old"));
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"}) << "a stray file";
  }
}

// A leftover new version next to a hard-linked file is removed by the edit in place, and
// by a replace that must name its new version from the start.
TEST_F(WriteBack, ALeftoverNewVersionIsRemoved) {
  for (bool HardLinked : {true, false}) {
    if (!HardLinked && !CanTrace())
      continue;
    SCOPED_TRACE(HardLinked ? "in place" : "replaced, the new version named");
    TempDir CaseDir;
    const std::string Path = CaseDir.Write("cfg.xml", WrittenConfig("old"));
    std::set<std::string> Entries = {"cfg.xml"};
    if (HardLinked) {
      ASSERT_EQ(link(Path.c_str(), CaseDir.File("second.xml").c_str()), 0);
      Entries.insert("second.xml");
    }
    const int Unnamed =
        HardLinked ? 0 : UnnamedFileOpen(Path, WrittenConfig("old"), Scratch.File("trace"));
    CaseDir.Write(".cfg.xml.dirpin-tmp", "a leftover");
    ExpectWritten(RunDirpin(Path, "new", Unnamed), Path, "new");
    EXPECT_EQ(DirectoryEntries(CaseDir.Path()), Entries);
  }
}

// A directory that may not be read cannot be flushed: its writable file is edited in place
// (a replace could not be made durable).
TEST_F(WriteBack, AFileInADirectoryThatCannotBeReadIsEditedInPlace) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "running dirpin as another user needs root";
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string Closed = Dir.File("closed");
  ASSERT_EQ(mkdir(Closed.c_str(), 0755), 0);
  const std::string Path = Closed + "/cfg.xml";
  WriteFileBytes(Path, WrittenConfig("old"));
  ASSERT_EQ(chown(Path.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(chown(Closed.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(chmod(Closed.c_str(), 0311), 0);
  const ino_t Inode = StatOf(Path).st_ino;
  const ProcessResult Result =
      RunProcess(CopyForAnyUser(DIRPIN_EXE), {Path, "new"}, AsUser(Nobody));
  if (Result.ExitCode == 126 || Result.ExitCode == 127)
    GTEST_SKIP() << "dirpin cannot be run as user " << Nobody << " here";
  ExpectWritten(Result, Path, "new");
  EXPECT_EQ(StatOf(Path).st_ino, Inode) << "replaced";
}

// --- Races ---------------------------------------------------------------------------

// Where a run is held: a call after the read.
struct HoldPoint {
  const char* Name;
  CallOfARun Which;
  bool HardLinked = false; // the file has a second name: it is edited in place
};

void PrintTo(const HoldPoint& Hold, std::ostream* Out) { *Out << Hold.Name; }

const HoldPoint HoldPoints[] = {
    // The first identity check follows.
    {"OpenForWriting", {"openat", "\"cfg.xml\", O_RDWR", 1}},
    // The file is open; whether the name still shows it is asked next.
    // (In place, where no later check follows.)
    {"TheNameAfterTheOpen", {"newfstatat", " \"cfg.xml\", ", 1}, true},
    // The new text is written and flushed; the last check before the rename follows.
    {"NamingTheNewVersion", {"linkat", "", 1}},
};

// Runs dirpin on Path, held for Delay microseconds at the entry of the Occurrence-th call
// of Call, which must hold Marker; Meanwhile runs while it is held (strace writes out a
// call's entry before it holds the call). A run that is not held is a failure.
// Further strace Options (an injection at another call) may be given, and the run may be
// held at the exit of the call instead (Hold "delay_exit").
ProcessResult RunHeldAt(const std::string& Trace, const std::string& Call,
                        const std::string& Marker, int Occurrence, int Delay,
                        const std::string& Path, const std::function<void()>& Meanwhile,
                        const std::vector<std::string>& Options = {},
                        const char* Hold = "delay_enter") {
  std::remove(Trace.c_str());
  std::future<ProcessResult> Run = std::async(std::launch::async, [&] {
    std::vector<std::string> Traced = {"-e", "trace=" + Call, "-e",
                                       "inject=" + Call + ":" + Hold + "=" + std::to_string(Delay) +
                                           ":when=" + std::to_string(Occurrence)};
    Traced.insert(Traced.end(), Options.begin(), Options.end());
    return RunTraced(Trace, Traced, DIRPIN_EXE, {Path, "new"});
  });
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto Entered = [&] {
    const std::string Text = ReadFileBytes(Trace);
    int Seen = 0;
    for (std::size_t At = Text.find(Call + "("); At != std::string::npos;
         At = Text.find(Call + "(", At + 1))
      ++Seen;
    return Seen >= Occurrence;
  };
  while (!Entered() && Run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < Deadline) {
  }
  const std::string Text = ReadFileBytes(Trace);
  const std::size_t Held = Text.rfind(Call + "(");
  if (Run.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
      Held == std::string::npos)
    ADD_FAILURE() << "the run was not held";
  else if (Text.find(Marker, Held) == std::string::npos)
    ADD_FAILURE() << "the run was held at another call: " << Text.substr(Held);
  else
    Meanwhile();
  return Run.get();
}

class Races : public WriteBack, public testing::WithParamInterface<HoldPoint> {
protected:
  // Runs dirpin on Path, held for a second at the hold point.
  ProcessResult RunHeld(const std::string& Path, int Occurrence,
                        const std::function<void()>& Meanwhile) {
    return RunHeldAt(Scratch.File("held-trace"), GetParam().Which.Call, GetParam().Which.Marker,
                     Occurrence, 1000000, Path, Meanwhile);
  }
};

// Another program acts on the file while the run is held at any file call from its open of
// the file for reading on: whatever the other program leaves is what stays (its save, the
// link it put there, the file gone), and the file a swapped-in link leads to is never
// written.
TEST_F(WriteBack, AnotherProgramsActAtAnyCallIsNeverUndone) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::vector<std::string> Calls = {
      "openat",    "close",    "read",   "writev",    "fsync",      "linkat", "renameat",
      "renameat2", "unlinkat", "fchown", "fchmod",    "flistxattr", "fstat",  "newfstatat",
      "statx",     "flock",    "fcntl",  "ftruncate", "fallocate",  "lseek"};
  std::string Traced;
  for (const std::string& Call : Calls)
    Traced += (Traced.empty() ? "" : ",") + Call;
  const std::string Old = WrittenConfig("old"), Saved = "another program's save";
  const std::string Path = Config(Old), Other = Dir.File("other.xml");
  const std::string Trace = Scratch.File("trace");
  EXPECT_EQ(RunTraced(Trace, {"-e", "trace=" + Traced}, DIRPIN_EXE, {Path, "new"}).ExitCode, 0);
  std::vector<SystemCall> Points;
  bool Reading = false;
  for (const SystemCall& Call : ReadTrace(Trace)) {
    Reading = Reading || (Call.Name == "openat" &&
                          Call.Arguments.find("\"cfg.xml\", O_RDONLY") != std::string::npos);
    if (Reading)
      Points.push_back(Call);
  }
  EXPECT_GT(Points.size(), 10u);
  struct Race {
    const char* What;
    std::function<void()> Act;
    std::function<void()> Check;
  } Cases[] = {
      {"another program's atomic save",
       [&] {
         WriteFileBytes(Path + ".save", Saved);
         ASSERT_EQ(rename((Path + ".save").c_str(), Path.c_str()), 0);
       },
       [&] { EXPECT_EQ(ReadFileBytes(Path), Saved); }},
      {"a link to another file swapped in",
       [&] {
         ASSERT_EQ(symlink("other.xml", (Path + ".link").c_str()), 0);
         ASSERT_EQ(rename((Path + ".link").c_str(), Path.c_str()), 0);
       },
       [&] { EXPECT_EQ(LinkText(Path), "other.xml"); }},
      {"the file removed", [&] { ASSERT_EQ(unlink(Path.c_str()), 0); },
       [&] {
         struct stat Info;
         EXPECT_NE(lstat(Path.c_str(), &Info), 0) << "the file was created again";
       }},
  };
  int Held = 0;
  for (const Race& Case : Cases)
    for (const SystemCall& Point : Points) {
      SCOPED_TRACE(std::string(Case.What) + " at " + Point.Name + " #" +
                   std::to_string(Point.Occurrence) + " (" + Point.Arguments.substr(0, 40) + ")");
      std::filesystem::remove(Path);
      WriteFileBytes(Path, Old);
      WriteFileBytes(Other, "<CONFIG/>");
      const ProcessResult Result =
          RunHeldAt(Scratch.File("held"), Point.Name, "", Point.Occurrence, 100000, Path, Case.Act);
      ++Held;
      EXPECT_TRUE(Result.ExitCode == 0 || Result.ExitCode == 217) << Result.Output;
      Case.Check();
      EXPECT_EQ(ReadFileBytes(Other), "<CONFIG/>") << "written through the link";
      std::set<std::string> Entries = DirectoryEntries(Dir.Path());
      Entries.erase("cfg.xml");
      EXPECT_EQ(Entries, std::set<std::string>{"other.xml"}) << "a stray file is left";
      if (HasFailure())
        return;
    }
  std::cout << "[          ] " << Held << " runs held at " << Points.size() << " calls\n";
}

// Another program acts on the file between the read and the write: the run fails with the
// report of a changed file, and whatever the other program left stays as it left it. A
// save found when the write opens the file (before it holds it) is read again instead, as
// after a wait: what the other program saved stays, and the value is set on it where it
// reads as a configuration.
TEST_P(Races, AFileChangedAfterTheReadIsNeverWritten) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Old = WrittenConfig("old");
  const std::string Other = "the other file: no run may write it";
  const std::string Saved = "another program's save";
  struct Race {
    const char* What;
    std::function<void(const std::string& Path)> Meanwhile;
    std::function<void(const std::string& Path)> Check; // the file (or what is there) after
  } Cases[] = {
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
         struct stat Info;
         EXPECT_NE(lstat(P.c_str(), &Info), 0) << "the file was created again";
       }},
      {"another program's atomic save",
       [&](const std::string& P) {
         WriteFileBytes(P + ".save", Saved);
         ASSERT_EQ(rename((P + ".save").c_str(), P.c_str()), 0);
       },
       [&](const std::string& P) { EXPECT_EQ(ReadFileBytes(P), Saved); }},
      {"a change of the same size, its modification time restored, ignoring the lock",
       [&](const std::string& P) {
         struct stat Before = StatOf(P);
         const int Fd = open(P.c_str(), O_WRONLY);
         ASSERT_GE(Fd, 0);
         EXPECT_EQ(pwrite(Fd, "<!--", 4, 0), 4);
         const struct timespec Times[2] = {Before.st_atim, Before.st_mtim};
         EXPECT_EQ(futimens(Fd, Times), 0);
         close(Fd);
       },
       [&](const std::string& P) { EXPECT_EQ(ReadFileBytes(P), "<!--" + Old.substr(4)); }},
      {"another program's edit in place, ignoring the lock",
       [](const std::string& P) {
         const int Fd = open(P.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(Fd, 0);
         EXPECT_EQ(write(Fd, "<!-- appended -->", 17), 17);
         close(Fd);
       },
       [&](const std::string& P) { EXPECT_EQ(ReadFileBytes(P), Old + "<!-- appended -->"); }},
  };
  for (const Race& Case : Cases) {
    // A program that ignores the lock and edits the file in place while this run edits it
    // in place too is beyond any check: only the others are held against the edit in place.
    if (GetParam().HardLinked && std::string(Case.What).find("the lock") != std::string::npos)
      continue;
    SCOPED_TRACE(Case.What);
    TempDir CaseDir;
    const std::string Path = CaseDir.File("cfg.xml");
    WriteFileBytes(CaseDir.File("other.xml"), Other);
    WriteFileBytes(Path, Old);
    if (GetParam().HardLinked) {
      ASSERT_EQ(link(Path.c_str(), CaseDir.File("second.xml").c_str()), 0);
    }
    const int Occurrence =
        FindOccurrence(GetParam().Which, Path, "new", Old, Scratch.File("trace"));
    const ProcessResult Result = RunHeld(Path, Occurrence, [&] { Case.Meanwhile(Path); });
    const bool Saved = std::string(Case.What).find("save") != std::string::npos ||
                       std::string(Case.What).find("change") != std::string::npos ||
                       std::string(Case.What).find("edit") != std::string::npos;
    if (Saved && std::string(GetParam().Name) == "OpenForWriting") {
      if (Result.ExitCode == 0) {
        const std::string Now = ReadFileBytes(Path);
        EXPECT_NE(Now.find("Value=\"new\""), std::string::npos) << Now;
        EXPECT_NE(Now.find("<!-- appended -->"), std::string::npos) << Now;
      } else {
        // What it saved reads as no configuration: the run fails at the reading, and the
        // file stays as the other program left it.
        EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
        EXPECT_NE(ReportedError(Result.Output).find("EXMLReadError"), std::string::npos)
            << Result.Output;
        Case.Check(Path);
      }
    } else {
      EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
      EXPECT_EQ(ReportedError(Result.Output), ChangedReport(Path));
      Case.Check(Path);
    }
    EXPECT_EQ(ReadFileBytes(CaseDir.File("other.xml")), Other);
    std::set<std::string> Entries = DirectoryEntries(CaseDir.Path());
    Entries.erase("cfg.xml");
    if (GetParam().HardLinked) {
      EXPECT_EQ(ReadFileBytes(CaseDir.File("second.xml")), Old) << "the old file was written";
      Entries.erase("second.xml");
    }
    EXPECT_EQ(Entries, std::set<std::string>{"other.xml"}) << "a stray file is left";
  }
}

INSTANTIATE_TEST_SUITE_P(HeldAt, Races, testing::ValuesIn(HoldPoints),
                         [](const testing::TestParamInfo<HoldPoint>& Info) {
                           return std::string(Info.param.Name);
                         });

class ReadRaces : public Races {};

// The file is removed after the tool's check of its argument, before the store opens it:
// the run reports the missing file as the check does, and creates nothing.
TEST_P(ReadRaces, AFileRemovedBeforeTheReadIsReportedMissing) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Path = Config(WrittenConfig("old"));
  const int Occurrence =
      FindOccurrence(GetParam().Which, Path, "new", WrittenConfig("old"), Scratch.File("trace"));
  const ProcessResult Result =
      RunHeld(Path, Occurrence, [&] { ASSERT_EQ(unlink(Path.c_str()), 0); });
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_EQ(Result.Output, Path + " doesn't exist\nusage: dirpin <xmlfile> <tessalydir>\n");
  EXPECT_TRUE(DirectoryEntries(Dir.Path()).empty()) << "a file was created";
}

// A link swapped in just before the store opens the file is not followed: the run fails
// and the link's target stays as it was.
TEST_P(ReadRaces, ALinkSwappedInBeforeTheReadIsNotFollowed) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Path = Config(WrittenConfig("old"));
  const std::string Other = Config("<CONFIG/>", "other.xml");
  const int Occurrence =
      FindOccurrence(GetParam().Which, Path, "new", WrittenConfig("old"), Scratch.File("trace"));
  const ProcessResult Result = RunHeld(Path, Occurrence, [&] {
    ASSERT_EQ(symlink("other.xml", (Path + ".link").c_str()), 0);
    ASSERT_EQ(rename((Path + ".link").c_str(), Path.c_str()), 0);
  });
  EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
  EXPECT_EQ(ReportedError(Result.Output), "EFOpenError : Unable to open file \"" + Path + "\"");
  EXPECT_EQ(ReadFileBytes(Other), "<CONFIG/>");
  EXPECT_EQ(LinkText(Path), "other.xml");
}

const HoldPoint ReadHoldPoints[] = {{"ReadingTheFile", {"openat", "\"cfg.xml\", O_RDONLY", 1}}};

INSTANTIATE_TEST_SUITE_P(HeldAt, ReadRaces, testing::ValuesIn(ReadHoldPoints),
                         [](const testing::TestParamInfo<HoldPoint>& Info) {
                           return std::string(Info.param.Name);
                         });

// --- Hidden names and leftovers ------------------------------------------------------

// What sits at a hidden name is dirpin's leftover only when the file itself says so (a
// regular file with one name, of the file's owner, that no live run holds): a second name
// of another file or of the edited file, and a file that a live process holds locked, stay
// as they are, on every way of writing; the next hidden name is taken.
TEST_F(WriteBack, AFileAtAHiddenNameIsALeftoverOnlyWhenTheFileSaysSo) {
  struct Obstacle {
    const char* What;
    bool SameFile; // the hidden name is a second name of the edited file
  } Obstacles[] = {{"a second name of another file", false},
                   {"a second name of the edited file", true},
                   {"a file that a live process holds", false}};
  const bool Traceable = CanTrace();
  for (const Obstacle& Case : Obstacles)
    for (const char* Way : {"replaced", "replaced, the new version named", "in place"}) {
      const bool Named = std::string(Way).find("named") != std::string::npos;
      const bool InPlace = std::string(Way) == "in place";
      if (Named && !Traceable)
        continue;
      SCOPED_TRACE(std::string(Case.What) + ", " + Way);
      TempDir CaseDir;
      const std::string Path = CaseDir.Write("cfg.xml", WrittenConfig("old"));
      const std::string Hidden = CaseDir.File(".cfg.xml.dirpin-tmp");
      ASSERT_EQ(mkdir(CaseDir.File("sub").c_str(), 0755), 0);
      if (InPlace) {
        ASSERT_EQ(link(Path.c_str(), CaseDir.File("sub/second.xml").c_str()), 0);
      }
      const int Unnamed =
          Named ? UnnamedFileOpen(Path, WrittenConfig("old"), Scratch.File("trace")) : 0;
      std::unique_ptr<FileHolder> Holder;
      if (Case.SameFile) {
        ASSERT_EQ(link(Path.c_str(), Hidden.c_str()), 0);
      } else {
        const std::string Other = CaseDir.Write("sub/other", "not a leftover");
        if (std::string(Case.What).find("live") != std::string::npos) {
          ASSERT_EQ(rename(Other.c_str(), Hidden.c_str()), 0);
          Holder = std::make_unique<FileHolder>(Hidden, /*AsWriter=*/false);
          ASSERT_TRUE(Holder->Holding());
        } else {
          ASSERT_EQ(link(Other.c_str(), Hidden.c_str()), 0);
        }
      }
      const ino_t Inode = StatOf(Hidden).st_ino;
      ExpectWritten(RunDirpin(Path, "new", Unnamed), Path, "new");
      EXPECT_EQ(StatOf(Hidden).st_ino, Inode) << "removed";
      EXPECT_EQ(ReadFileBytes(Hidden), Case.SameFile ? WrittenConfig("new") : "not a leftover");
      EXPECT_EQ(DirectoryEntries(CaseDir.Path()),
                (std::set<std::string>{"cfg.xml", ".cfg.xml.dirpin-tmp", "sub"}))
          << "a stray file is left";
    }
}

// A leftover (of a run killed after the exchange) goes at the next run, also when that run
// has nothing to write; wherever it sits among the hidden names.
TEST_F(WriteBack, ALeftoverGoesAtTheNextRunWhetherOrNotItWrites) {
  const std::string Path = Config(WrittenConfig("same"));
  Dir.Write(".cfg.xml.dirpin-tmp", WrittenConfig("older"));
  Dir.Write(".cfg.xml.dirpin-tmp.3", WrittenConfig("oldest"));
  const ino_t Inode = StatOf(Path).st_ino;
  ExpectWritten(RunProcess(DIRPIN_EXE, {Path, "same"}), Path, "same");
  EXPECT_EQ(StatOf(Path).st_ino, Inode) << "written although the value was set";
  EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"});
}

// A second run that starts while the first is between its exchange of names and the
// removal of the old version (and is itself held before its own exchange) leaves the first
// run's files alone; both succeed, the second run's value is the one that stays, and
// nothing is left behind.
TEST_F(WriteBack, ARunThatStartsDuringTheExchangeOfAnotherWaitsForIt) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Path = Config(WrittenConfig("old"));
  const int Occurrence = FindOccurrence({"unlinkat", ".cfg.xml.dirpin-tmp", 1}, Path, "new",
                                        WrittenConfig("old"), Scratch.File("trace"));
  std::future<ProcessResult> Second;
  const ProcessResult First = RunHeldAt(
      Scratch.File("held"), "unlinkat", ".cfg.xml.dirpin-tmp", Occurrence, 1000000, Path, [&] {
        Second = std::async(std::launch::async, [&] {
          return RunTraced(
              "/dev/null",
              {"-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=1500000:when=1"},
              DIRPIN_EXE, {Path, "second"});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
  const ProcessResult SecondResult = Second.get();
  EXPECT_EQ(First.ExitCode, 0) << First.Output;
  EXPECT_EQ(SecondResult.ExitCode, 0) << SecondResult.Output;
  EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("second"));
  EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"});
}

// What the exchange put at the name is checked too: a file put at the hidden name in place
// of the new version just before the exchange fails the run, and is never removed; another
// program's save that the exchange took out, where putting it back fails, is never removed
// either.
TEST_F(WriteBack, OnlyAFileTheRunMadeOrReadIsRemovedAtTheExchange) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Path = Config(WrittenConfig("old"));
  // The exchange, and the look at the name that comes right before it.
  const std::string Trace = Scratch.File("trace");
  EXPECT_EQ(
      RunTraced(Trace, {"-e", "trace=newfstatat,renameat2"}, DIRPIN_EXE, {Path, "new"}).ExitCode,
      0);
  WriteFileBytes(Path, WrittenConfig("old"));
  int Exchange = 0, LastLook = 0;
  for (const SystemCall& Call : ReadTrace(Trace)) {
    if (Call.Name == "renameat2" && Exchange == 0)
      Exchange = Call.Occurrence;
    if (Call.Name == "newfstatat" && Exchange == 0 &&
        Call.Arguments.find("\"cfg.xml\"") != std::string::npos)
      LastLook = Call.Occurrence;
  }
  ASSERT_GT(Exchange, 0);
  ASSERT_GT(LastLook, 0);
  const std::string Hidden = Dir.File(".cfg.xml.dirpin-tmp");
  struct Case {
    const char* What;
    std::string Over; // the name that the other program's file takes
    std::string Call; // held at its exit
    int Occurrence;
    std::vector<std::string> Options;
  } Cases[] = {{"a substitute for the new version", Hidden, "renameat2", Exchange, {}},
               {"a save put back in vain",
                Path,
                "newfstatat",
                LastLook,
                {"-e", "inject=renameat2:error=EIO:when=" + std::to_string(Exchange + 1)}}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    WriteFileBytes(Path, WrittenConfig("old"));
    const ProcessResult Result = RunHeldAt(
        Scratch.File("held"), C.Call, "", C.Occurrence, 300000, Path,
        [&] {
          WriteFileBytes(Dir.File("theirs"), "another program's file");
          ASSERT_EQ(rename(Dir.File("theirs").c_str(), C.Over.c_str()), 0);
        },
        C.Options, C.Call == "renameat2" ? "delay_enter" : "delay_exit");
    EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
    int Found = 0;
    for (const std::string& Entry : DirectoryEntries(Dir.Path()))
      Found += ReadFileBytes(Dir.File(Entry)) == "another program's file";
    EXPECT_EQ(Found, 1) << "the other program's file was removed";
    std::filesystem::remove(Hidden);
  }
}

// Only "no such file" means missing: an error at the look at the argument or at the
// reading of a link on the way fails with the reason, and nothing is written.
TEST_F(WriteBack, AFailingLookAtTheNameIsNoMissingFile) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Path = Config(WrittenConfig("old"));
  const std::string Link = Dir.File("link.xml");
  ASSERT_EQ(symlink("cfg.xml", Link.c_str()), 0);
  struct Case {
    const char* What;
    std::string Name;
    CallOfARun Call;
  } Cases[] = {{"the look at the argument", Path, {"newfstatat", "cfg.xml", 1}},
               {"the reading of the link", Link, {"readlink", "link.xml", 1}}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const int Occurrence =
        FindOccurrence(C.Call, C.Name, "new", WrittenConfig("old"), Scratch.File("trace"));
    const ProcessResult Result =
        RunTraced("/dev/null",
                  {"-e", "trace=" + C.Call.Call, "-e",
                   "inject=" + C.Call.Call + ":error=EIO:when=" + std::to_string(Occurrence)},
                  DIRPIN_EXE, {C.Name, "new"});
    EXPECT_EQ(Result.ExitCode, 217) << Result.Output;
    EXPECT_EQ(ReportedError(Result.Output),
              "EFOpenError : Unable to open file \"" + C.Name + "\": Input/output error");
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("old"));
  }
}

// A link re-pointed to a longer target while the run reads it is read again, whole.
TEST_F(WriteBack, ALinkRepointedToALongerTargetIsReadWhole) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Link = Dir.File("link.xml");
  const std::string Long = std::string(200, 'l') + ".xml";
  Config(WrittenConfig("short"), "s.xml");
  Config(WrittenConfig("long"), Long);
  ASSERT_EQ(symlink("s.xml", Link.c_str()), 0);
  const int Occurrence = FindOccurrence({"readlink", "link.xml", 1}, Link, "new",
                                        WrittenConfig("short"), Scratch.File("trace"));
  const ProcessResult Result =
      RunHeldAt(Scratch.File("held"), "readlink", "link.xml", Occurrence, 300000, Link, [&] {
        ASSERT_EQ(symlink(Long.c_str(), Dir.File("l").c_str()), 0);
        ASSERT_EQ(rename(Dir.File("l").c_str(), Link.c_str()), 0);
      });
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_EQ(ReadFileBytes(Dir.File(Long)), WrittenConfig("new"));
  EXPECT_EQ(ReadFileBytes(Dir.File("s.xml")), WrittenConfig("short"));
  EXPECT_EQ(LinkText(Link), Long);
}

// --- The journal of the edit in place ------------------------------------------------

// A run killed while it copied the new text into a hard-linked file leaves a mix and the
// journal; the next run finishes the copy only while the file is the one the journal was
// made for, holding what the interrupted copy left. Another program's save since (in
// place, or a new file under the name) is kept, and the journal dropped.
TEST_F(WriteBack, AJournalIsFinishedOnlyForTheTextItLeft) {
  if (!CanTrace())
    GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string Theirs = "<CONFIG>" + CRLF + "  <Theirs/>" + CRLF + "</CONFIG>" + CRLF;
  struct Case {
    const char* What;
    std::function<void(const std::string&)> Act;
    bool Finished;
  } Cases[] = {
      {"nothing meanwhile", [](const std::string&) {}, true},
      {"another program's save in place",
       [&](const std::string& P) {
         const int Fd = open(P.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(Fd, 0);
         ASSERT_EQ(write(Fd, Theirs.data(), Theirs.size()), static_cast<ssize_t>(Theirs.size()));
         close(Fd);
       },
       false},
      {"another program's atomic save",
       [&](const std::string& P) {
         WriteFileBytes(P + ".save", Theirs);
         ASSERT_EQ(rename((P + ".save").c_str(), P.c_str()), 0);
       },
       false},
  };
  const std::string Old = WrittenConfig("/opt/" + std::string(3000, 'o'));
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TempDir CaseDir;
    const std::string Path = CaseDir.Write("cfg.xml", Old);
    ASSERT_EQ(link(Path.c_str(), CaseDir.File("second.xml").c_str()), 0);
    const ProcessResult Killed = RunTraced(
        "/dev/null", {"-e", "trace=ftruncate", "-e", "inject=ftruncate:signal=KILL:when=1"},
        DIRPIN_EXE, {Path, "new"});
    ASSERT_EQ(Killed.ExitCode, 128 + SIGKILL) << Killed.Output;
    ASSERT_NE(ReadFileBytes(Path), Old);
    ASSERT_NE(ReadFileBytes(Path), WrittenConfig("new"));
    C.Act(Path);
    const ProcessResult Next = RunProcess(DIRPIN_EXE, {Path, "new"});
    EXPECT_EQ(Next.ExitCode, 0) << Next.Output;
    const std::string Now = ReadFileBytes(Path);
    if (C.Finished)
      EXPECT_EQ(Now, WrittenConfig("new"));
    else
      EXPECT_NE(Now.find("<Theirs/>"), std::string::npos) << Now;
    EXPECT_NE(Now.find("Value=\"new\""), std::string::npos) << Now;
    EXPECT_EQ(DirectoryEntries(CaseDir.Path()), (std::set<std::string>{"cfg.xml", "second.xml"}));
  }
}

// A journal that is not dirpin's to finish (another user's file) is never followed: the
// file keeps what it holds, and the journal stays.
TEST_F(WriteBack, AnotherUsersJournalIsLeftAlone) {
  if (!IsRunningAsRoot())
    GTEST_SKIP() << "another user's file needs root";
  const std::string Path = Config(WrittenConfig("old"));
  ASSERT_EQ(link(Path.c_str(), Dir.File("second.xml").c_str()), 0);
  const std::string Journal = Dir.File(".cfg.xml.dirpin-journal");
  // A well-formed journal would be read only if it were trusted; its content does not matter.
  WriteFileBytes(Journal, "dirpin-journal-1 planted by another user");
  ASSERT_EQ(chown(Journal.c_str(), AnotherUser, AnotherUser), 0);
  ExpectWritten(RunProcess(DIRPIN_EXE, {Path, "new"}), Path, "new");
  EXPECT_EQ(ReadFileBytes(Journal), "dirpin-journal-1 planted by another user");
  EXPECT_EQ(DirectoryEntries(Dir.Path()),
            (std::set<std::string>{"cfg.xml", "second.xml", ".cfg.xml.dirpin-journal"}));
}

} // namespace
} // namespace test
} // namespace tes

#endif
