// Tests of running work on several threads and of mapping memory ahead of its writers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Parallel.h"
#include "support/Platform.h"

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

// Mapping memory early changes no byte of it, from any start and for any length.
TEST(Parallel, PopulatingMemoryKeepsItsContent) {
  constexpr std::size_t Size = 3 * 1024 * 1024;
  std::unique_ptr<unsigned char, void (*)(void*)> Block(
      static_cast<unsigned char*>(platform::AllocateHugePageBlock(Size)), std::free);
  ASSERT_NE(Block, nullptr);
  for (std::size_t I = 0; I < Size / 2; ++I)
    Block.get()[I] = static_cast<unsigned char>(I * 7);
  platform::PopulateMemory(Block.get() + 1, Size - 1);
  PopulateInBackground(Block.get() + 4097, Size / 2);
  for (std::size_t I = 0; I < Size / 2; ++I)
    ASSERT_EQ(Block.get()[I], static_cast<unsigned char>(I * 7)) << I;
}

} // namespace
} // namespace tes
