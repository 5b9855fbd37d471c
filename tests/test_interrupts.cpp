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
  std::string text = "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                     "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" + Value +
                     "\"/>" + CRLF + "  </EnvironmentOptions>" + CRLF;
  const std::string item = "    <Item Name=\"n\" Value=\"" + std::string(200, 'v') + "\"/>" + CRLF;
  for (int section = 0; section < 40; ++section) {
    text += "  <Section>" + CRLF;
    for (int i = 0; i < 250; ++i)
      text += item;
    text += "  </Section>" + CRLF;
  }
  return text + "</CONFIG>" + CRLF;
}

int SignalNumber(const std::string& Name) {
  return Name == "TERM" ? SIGTERM : Name == "INT" ? SIGINT : SIGHUP;
}

// Starts dirpin on Path, sends Signal after Delay, and returns how it ended.
int RunAndInterrupt(const std::string& Path, int Signal, std::chrono::microseconds Delay) {
  std::string program = DIRPIN_EXE, value = "the new value";
  char* argv[] = {program.data(), const_cast<char*>(Path.c_str()), value.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  std::this_thread::sleep_for(Delay);
  kill(child, Signal);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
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
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
      found.insert(entry.path().filename().string());
    const std::set<std::string> expected =
        inPlace ? std::set<std::string>{"cfg.xml", "second.xml"} : std::set<std::string>{"cfg.xml"};
    EXPECT_EQ(found, expected) << After;
  }

  const bool inPlace = GetParam();
  TempDir dir;
  const std::string path = dir.File("cfg.xml");
  const std::string oldText = LargeConfig("old"), newText = LargeConfig("the new value");
};

TEST_P(Interrupts, LeaveTheOldOrTheNewFileAndNoNewVersion) {
  // How long one run takes here, so that the signals fall all over it.
  Prepare();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProcess(DIRPIN_EXE, {path, "the new value"}).ExitCode, 0);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(ReadFileBytes(path) == newText);

  constexpr int Runs = 60;
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  int beforeWriting = 0, afterWriting = 0, finished = 0;
  for (int run = 0; run < Runs; ++run) {
    Prepare();
    const int signal = signals[run % 3];
    const auto delay = runTime * run / Runs;
    const int status = RunAndInterrupt(path, signal, delay);
    const std::string text = ReadFileBytes(path);
    EXPECT_TRUE(text == oldText || text == newText)
        << "signal " << signal << " after " << delay.count() << " us left a mixed file";
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
      ++(text == newText ? afterWriting : beforeWriting);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(text, newText) << "a run that ended normally wrote the file";
      ++finished;
    }
    ExpectNoNewVersion("after signal " + std::to_string(signal));
  }
  std::cout << "[          ] ended by the signal: " << beforeWriting << " before writing, "
            << afterWriting << " once the new text was in place; " << finished
            << " had finished (one run takes " << runTime.count() << " us)\n";
}

// The same, with the signal sent exactly at the entry of a write of the write-back (strace
// injects it there): a signal that acted at once would leave the file half written in
// place, and the new version of a replaced file behind.
TEST_P(Interrupts, AtAWriteOfTheWriteBackWaitForItToEnd) {
  if (std::system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  for (const char* signal : {"TERM", "INT", "HUP"}) {
    for (int write : {1, 2, 5}) {
      Prepare();
      const std::string command =
          std::string("strace -f -o /dev/null -e trace=write -e inject=write:signal=") + signal +
          ":when=" + std::to_string(write) + " " + DIRPIN_EXE + " " + path +
          " 'the new value' >/dev/null 2>&1";
      // The shell reports a child that a signal ended as 128 + the signal; a run with
      // fewer writes (one thread writes one piece) ends normally.
      const int status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status));
      const int exit = WEXITSTATUS(status);
      EXPECT_TRUE(exit == 128 + SignalNumber(signal) || exit == 0)
          << "SIG" << signal << " at write " << write << ": status " << status;
      if (exit == 0) {
        EXPECT_TRUE(ReadFileBytes(path) == newText) << "a run that ended normally wrote the file";
      }
      // The replace drops its new version at the next safe point; the edit in place
      // finishes first. (Writes before the write-back, as a sanitizer's runtime makes,
      // end the run before anything is written.)
      const std::string text = ReadFileBytes(path);
      EXPECT_TRUE(text == oldText || text == newText)
          << "SIG" << signal << " at write " << write << " left "
          << (text == oldText   ? "the old file"
              : text == newText ? "the new file"
                                : "a mixed file");
      ExpectNoNewVersion(std::string("SIG") + signal);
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
