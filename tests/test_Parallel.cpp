// Tests of running work on several threads and of mapping memory ahead of its writers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Parallel.h"
#include "support/Platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#endif

namespace tes {
namespace {

// Every item is done exactly once, whatever the number of threads; a failure on any
// thread reaches the caller after the others have finished. (A build without threads
// runs the work once, on the calling thread.)
TEST(Parallel, RunOnThreadsDoesAllWorkAndRaisesTheFailure) {
  for (unsigned Threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(Threads);
    std::vector<std::atomic<int>> Done(1000);
    std::atomic<std::size_t> Next{0};
    RunOnThreads(Threads, [&] {
      for (std::size_t I; (I = Next++) < Done.size();)
        ++Done[I];
    });
    for (const std::atomic<int>& D : Done)
      EXPECT_EQ(D.load(), 1);

    std::atomic<int> Finished{0};
    EXPECT_THROW(RunOnThreads(Threads,
                              [&] {
                                if (Finished++ == 0)
                                  throw std::runtime_error("failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(Finished.load(), ThreadsEnabled ? static_cast<int>(Threads) : 1);
  }
  EXPECT_GE(UsefulThreads(8), 1u);
  EXPECT_LE(UsefulThreads(8), 8u);
}

// A process that may run on one processor only (pinned, or in a small container) uses one
// thread, however many the machine has; given two, it uses two.
TEST(Parallel, UsefulThreadsCountsTheProcessorsTheProcessMayUse) {
  for (unsigned Processors : {1u, 2u}) {
    SCOPED_TRACE(Processors);
#if defined(_WIN32)
    DWORD_PTR Old = 0, System = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &Old, &System));
    DWORD_PTR Pinned = 0;
    for (DWORD_PTR Bit = 1, Taken = 0; Bit != 0 && Taken < Processors; Bit <<= 1)
      if ((System & Bit) != 0) {
        Pinned |= Bit;
        ++Taken;
      }
    if (Processors > 1 && (Pinned & (Pinned - 1)) == 0)
      GTEST_SKIP() << "one processor only";
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), Pinned));
    const unsigned Useful = UsefulThreads(8);
    SetProcessAffinityMask(GetCurrentProcess(), Old);
#else
    cpu_set_t Old, Pinned;
    ASSERT_EQ(sched_getaffinity(0, sizeof Old, &Old), 0);
    if (static_cast<unsigned>(CPU_COUNT(&Old)) < Processors)
      GTEST_SKIP() << "fewer processors than that";
    CPU_ZERO(&Pinned);
    for (int Cpu = 0, Taken = 0; Cpu < CPU_SETSIZE && Taken < static_cast<int>(Processors); ++Cpu)
      if (CPU_ISSET(Cpu, &Old)) {
        CPU_SET(Cpu, &Pinned);
        ++Taken;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof Pinned, &Pinned), 0);
    const unsigned Useful = UsefulThreads(8);
    sched_setaffinity(0, sizeof Old, &Old);
#endif
    EXPECT_EQ(Useful, ThreadsEnabled ? Processors : 1u);
  }
}

#if !defined(_WIN32)
// Under a limit of the address space every thread's own reserve counts against it: one
// thread does the work, whatever the limit.
TEST(Parallel, UsefulThreadsIsOneUnderAnAddressSpaceLimit) {
  struct rlimit Old;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &Old), 0);
  const unsigned Unlimited = UsefulThreads(8);
  struct rlimit Limited = Old;
  Limited.rlim_cur = Old.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : Old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &Limited), 0);
  const unsigned Useful = UsefulThreads(8);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &Old), 0);
  EXPECT_EQ(Useful, 1u);
  EXPECT_EQ(UsefulThreads(8), Unlimited);
}
#endif

// The failure raised is the first one, also when other bodies fail after it.
TEST(Parallel, RunOnThreadsRaisesTheFirstFailure) {
  for (unsigned Threads : {2u, 7u}) {
    SCOPED_TRACE(Threads);
    std::atomic<int> Started{0};
    std::atomic<bool> FirstFailed{false};
    try {
      RunOnThreads(Threads, [&] {
        if (Started++ == 0) {
          FirstFailed = true;
          throw std::runtime_error("first");
        }
        while (!FirstFailed)
          std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("later");
      });
      ADD_FAILURE() << "no failure raised";
    } catch (const std::runtime_error& Error) {
      EXPECT_STREQ(Error.what(), "first");
    }
    EXPECT_EQ(Started.load(), ThreadsEnabled ? static_cast<int>(Threads) : 1);
  }
}

// Tasks started one after the other run at the same time (each waits here for all of
// them), are waited for in any order, and hand their failure to the one Wait after them.
// (A build without threads starts none: the caller does the work.)
TEST(Parallel, TaskThreadsRunAtOnceAndAreWaitedForOneByOne) {
  constexpr int Count = 3;
  std::atomic<int> Running{0};
  std::atomic<bool> AllAtOnce{true};
  TTaskThread Tasks[Count];
  int Started = 0;
  for (TTaskThread& Task : Tasks)
    Started += Task.Start([&] {
      ++Running;
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (Running < Count)
        if (std::chrono::steady_clock::now() > Deadline) {
          AllAtOnce = false;
          break;
        }
    });
  EXPECT_EQ(Started, ThreadsEnabled ? Count : 0);
  for (int I = Count - 1; I >= 0; --I)
    Tasks[I].Wait();
  EXPECT_TRUE(AllAtOnce);
  EXPECT_EQ(Running.load(), Started);
  EXPECT_FALSE(Tasks[0].Start([] {})); // one task per thread object

  TTaskThread Failing;
  if (Failing.Start([] { throw std::runtime_error("failed"); })) {
    EXPECT_THROW(Failing.Wait(), std::runtime_error);
    EXPECT_NO_THROW(Failing.Wait());
  }
}

// Mapping memory early changes no byte of it, from any start and for any length, also
// when a background thread does it while the memory is in use.
TEST(Parallel, PopulatingMemoryKeepsItsContent) {
  constexpr std::size_t Size = 3 * 1024 * 1024;
  std::unique_ptr<unsigned char, void (*)(void*)> Block(
      static_cast<unsigned char*>(platform::AllocateHugePageBlock(Size)), std::free);
  ASSERT_NE(Block, nullptr);
  const auto Pattern = [](std::size_t I) { return static_cast<unsigned char>(I * 7 + I / 4096); };
  for (std::size_t I = 0; I < Size / 2; ++I)
    Block.get()[I] = Pattern(I);
  const bool Mapped = platform::PopulateMemory(Block.get() + 1, Size - 1);
  for (std::size_t I = 0; I < Size / 2; ++I)
    ASSERT_EQ(Block.get()[I], Pattern(I)) << I;
  PopulateInBackground(Block.get() + 4097, Size / 2);
  WaitForBackgroundPopulation(); // served: the check below runs after the mapping
  for (std::size_t I = 0; I < Size / 2; ++I)
    ASSERT_EQ(Block.get()[I], Pattern(I)) << I;
  if (!Mapped)
    GTEST_SKIP() << "the system maps no memory early here: only the content was checked";
}

#if !defined(_WIN32)
// The threads of this process, as the system counts them.
int ThreadsOfThisProcess() {
  std::FILE* Status = std::fopen("/proc/self/status", "r");
  if (Status == nullptr)
    return -1;
  char Line[256];
  int Threads = -1;
  while (std::fgets(Line, sizeof Line, Status) != nullptr)
    if (std::sscanf(Line, "Threads: %d", &Threads) == 1)
      break;
  std::fclose(Status);
  return Threads;
}

// Pinned to one processor, a request for mapping ahead starts no thread that would take
// turns with the writer; with two processors it starts one. Each case runs in a fresh
// process, where no mapping thread runs yet.
TEST(Parallel, MappingAheadStartsNoThreadOnOneProcessor) {
  if (ThreadsOfThisProcess() < 0)
    GTEST_SKIP() << "the system does not count a process's threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t Old;
  ASSERT_EQ(sched_getaffinity(0, sizeof Old, &Old), 0);
  for (int Processors : {1, 2}) {
    SCOPED_TRACE(Processors);
    if (CPU_COUNT(&Old) < Processors)
      continue;
    const bool Starts = ThreadsEnabled && Processors > 1;
    EXPECT_EXIT(
        {
          cpu_set_t Pinned;
          CPU_ZERO(&Pinned);
          for (int Cpu = 0, Taken = 0; Cpu < CPU_SETSIZE && Taken < Processors; ++Cpu)
            if (CPU_ISSET(Cpu, &Old)) {
              CPU_SET(Cpu, &Pinned);
              ++Taken;
            }
          if (sched_setaffinity(0, sizeof Pinned, &Pinned) != 0)
            std::_Exit(2);
          std::vector<unsigned char> Block(1 << 16);
          const int Before = ThreadsOfThisProcess(); // a sanitizer may run threads of its own
          PopulateInBackground(Block.data(), Block.size());
          WaitForBackgroundPopulation();
          // (ThreadSanitizer starts a thread of its own along with the first one.)
          const int After = ThreadsOfThisProcess();
          std::_Exit((Starts ? After > Before : After == Before) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
#endif

} // namespace
} // namespace tes
