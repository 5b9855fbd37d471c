// Interrupts during a run of dirpin, end to end: SIGINT, SIGTERM and SIGHUP that arrive at
// any moment of a run leave the old file or the complete new one and no new version of it
// in the directory; the process then ends as the signal demands (or has already ended).
// POSIX only.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/DirpinOutput.h"
#include "tests/TestProcess.h"

extern char** environ;

namespace tes {
namespace test {
namespace {

namespace fs = std::filesystem;

// A configuration of about two megabytes (written by several threads), the setting first.
// Values of different lengths shift everything after the setting, so that a mix of the
// old text and the new one is neither.
std::string LargeConfig(const std::string& Value) {
  std::string Text = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                     "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" + Value +
                     "\"/>" + CRLF + "  </EnvironmentOptions>" + CRLF;
  const std::string Item = "    <Item Name=\"n\" Value=\"" + std::string(200, 'v') + "\"/>" + CRLF;
  for (int Section = 0; Section < 40; ++Section) {
    Text += "  <Section>" + CRLF;
    for (int I = 0; I < 250; ++I)
      Text += Item;
    Text += "  </Section>" + CRLF;
  }
  return Text + "</CONFIG>" + CRLF;
}

int SignalNumber(const std::string& Name) {
  return Name == "TERM" ? SIGTERM : Name == "INT" ? SIGINT : SIGHUP;
}

// Starts dirpin on Path, sends Signal after Delay, and returns how it ended.
int RunAndInterrupt(const std::string& Path, int Signal, std::chrono::microseconds Delay) {
  std::string Program = DIRPIN_EXE, Value = "the new value";
  char* Argv[] = {Program.data(), const_cast<char*>(Path.c_str()), Value.data(), nullptr};
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t Child = -1;
  const int Spawned = posix_spawn(&Child, Program.c_str(), &Actions, nullptr, Argv, environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned != 0)
    return -1;
  std::this_thread::sleep_for(Delay);
  kill(Child, Signal);
  int Status = 0;
  waitpid(Child, &Status, 0);
  return Status;
}

// Both ways of writing: the replace, and the edit in place that a second hard link
// forces, where an interrupt that acted at once would cut the text short.
class Interrupts : public testing::TestWithParam<bool> {
protected:
  // The old file, and with the edit in place its second name.
  void Prepare() {
    WriteFileBytes(path, oldText);
    if (inPlace && !fs::exists(dir.File("second.xml")))
      fs::create_hard_link(path, dir.File("second.xml"));
  }
  // The directory holds the file (and its second name) and nothing else.
  void ExpectNoNewVersion(const std::string& After) {
    std::set<std::string> Found;
    for (const fs::directory_entry& Entry : fs::directory_iterator(dir.Path()))
      Found.insert(Entry.path().filename().string());
    const std::set<std::string> Expected =
        inPlace ? std::set<std::string>{"cfg.xml", "second.xml"} : std::set<std::string>{"cfg.xml"};
    EXPECT_EQ(Found, Expected) << After;
  }

  const bool inPlace = GetParam();
  TempDir dir;
  const std::string path = dir.File("cfg.xml");
  const std::string oldText = LargeConfig("old"), newText = LargeConfig("the new value");
};

TEST_P(Interrupts, LeaveTheOldOrTheNewFileAndNoNewVersion) {
  // How long one run takes here, so that the signals fall all over it.
  Prepare();
  const auto Start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProcess(DIRPIN_EXE, {path, "the new value"}).ExitCode, 0);
  const auto RunTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - Start);
  ASSERT_TRUE(ReadFileBytes(path) == newText);

  constexpr int Runs = 60;
  const int Signals[] = {SIGTERM, SIGINT, SIGHUP};
  int BeforeWriting = 0, AfterWriting = 0, Finished = 0;
  for (int Run = 0; Run < Runs; ++Run) {
    Prepare();
    const int Signal = Signals[Run % 3];
    const auto Delay = RunTime * Run / Runs;
    const int Status = RunAndInterrupt(path, Signal, Delay);
    const std::string Text = ReadFileBytes(path);
    EXPECT_TRUE(Text == oldText || Text == newText)
        << "signal " << Signal << " after " << Delay.count() << " us left a mixed file";
    if (WIFSIGNALED(Status)) {
      EXPECT_EQ(WTERMSIG(Status), Signal);
      ++(Text == newText ? AfterWriting : BeforeWriting);
    } else {
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
      EXPECT_EQ(Text, newText) << "a run that ended normally wrote the file";
      ++Finished;
    }
    ExpectNoNewVersion("after signal " + std::to_string(Signal));
  }
  std::cout << "[          ] ended by the signal: " << BeforeWriting << " before writing, "
            << AfterWriting << " once the new text was in place; " << Finished
            << " had finished (one run takes " << RunTime.count() << " us)\n";
}

// The same, with the signal sent exactly at the entry of a write of the write-back (strace
// injects it there): a signal that acted at once would leave the file half written in
// place, and the new version of a replaced file behind.
TEST_P(Interrupts, AtAWriteOfTheWriteBackWaitForItToEnd) {
  if (std::system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  for (const char* Signal : {"TERM", "INT", "HUP"}) {
    for (int Write : {1, 2, 5}) {
      Prepare();
      const std::string Command =
          std::string("strace -f -o /dev/null -e trace=write -e inject=write:signal=") + Signal +
          ":when=" + std::to_string(Write) + " " + DIRPIN_EXE + " " + path +
          " 'the new value' >/dev/null 2>&1";
      // The shell reports a child that a signal ended as 128 + the signal; a run with
      // fewer writes (one thread writes one piece) ends normally.
      const int Status = std::system(Command.c_str());
      ASSERT_TRUE(WIFEXITED(Status));
      const int Exit = WEXITSTATUS(Status);
      EXPECT_TRUE(Exit == 128 + SignalNumber(Signal) || Exit == 0)
          << "SIG" << Signal << " at write " << Write << ": status " << Status;
      if (Exit == 0) {
        EXPECT_TRUE(ReadFileBytes(path) == newText) << "a run that ended normally wrote the file";
      }
      // The replace drops its new version at the next safe point; the edit in place
      // finishes first. (Writes before the write-back, as a sanitizer's runtime makes,
      // end the run before anything is written.)
      const std::string Text = ReadFileBytes(path);
      EXPECT_TRUE(Text == oldText || Text == newText)
          << "SIG" << Signal << " at write " << Write << " left "
          << (Text == oldText   ? "the old file"
              : Text == newText ? "the new file"
                                : "a mixed file");
      ExpectNoNewVersion(std::string("SIG") + Signal);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Interrupts, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "InPlace" : "Replaced";
                         });

} // namespace
} // namespace test
} // namespace tes

#endif
