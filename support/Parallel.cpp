// Running work on other threads: the only place that starts a thread.
#include "support/Parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/Platform.h"

namespace tes {

unsigned UsefulThreads(unsigned Limit) {
  // Under a limit of the address space, what more threads reserve may be what a large
  // document needs: one thread then does all of it, as a build without threads does.
  if (!ThreadsEnabled || platform::AddressSpaceLimited())
    return 1;
  // The processors the process may use, not the ones the machine has: a pinned run gains
  // nothing from threads that take turns on one processor.
  unsigned Usable = platform::UsableProcessors();
  if (Usable == 0)
    Usable = std::thread::hardware_concurrency();
  return std::max(1u, std::min(Usable, Limit));
}

void RunOnThreads(unsigned Threads, const std::function<void()>& Body) {
  std::mutex Lock;
  std::exception_ptr FirstFailure;
  const auto Run = [&] {
    try {
      Body();
    } catch (...) {
      const std::lock_guard<std::mutex> Guard(Lock);
      if (!FirstFailure)
        FirstFailure = std::current_exception();
    }
  };

  if (!ThreadsEnabled)
    Threads = 1;
  std::vector<std::thread> Helpers;
  Helpers.reserve(Threads > 0 ? Threads - 1 : 0);
  try {
    for (unsigned I = 1; I < Threads; ++I)
      Helpers.emplace_back(Run);
  } catch (...) {
    // No more threads now (the system refuses one, or there is no memory for it): the
    // ones running, and this one, share all the work.
  }
  Run();
  for (std::thread& Helper : Helpers)
    Helper.join();
  if (FirstFailure)
    std::rethrow_exception(FirstFailure);
}

struct TTaskThread::TThread {
  std::thread Thread;
};

TTaskThread::TTaskThread() = default;

TTaskThread::~TTaskThread() {
  if (FThread != nullptr && FThread->Thread.joinable())
    FThread->Thread.join();
}

bool TTaskThread::Start(std::function<void()> Task) {
  if (!ThreadsEnabled || FThread != nullptr)
    return false;
  try {
    auto Started = std::make_unique<TThread>();
    Started->Thread = std::thread([this, Task = std::move(Task)] {
      try {
        Task();
      } catch (...) {
        FFailure = std::current_exception(); // read by Wait, after the join
      }
    });
    FThread = std::move(Started);
  } catch (...) {
    return false; // no thread to spare now, or no memory for one: the caller does the work
  }
  return true;
}

void TTaskThread::Wait() {
  if (FThread != nullptr && FThread->Thread.joinable())
    FThread->Thread.join();
  if (FFailure) {
    std::exception_ptr Failure;
    Failure.swap(FFailure);
    std::rethrow_exception(Failure);
  }
}

namespace {

// The requests of PopulateInBackground and the one thread that serves them. Never
// destroyed: the thread may still wait on it while the process ends.
class TPopulator {
public:
  static TPopulator& Instance() {
    static TPopulator* Populator = new TPopulator;
    return *Populator;
  }

  void Request(void* Block, std::size_t Size) {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FUnsupported)
      return;
    if (!FStarted) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        FUnsupported = true; // no thread to spare: the writers map the memory themselves
        return;
      }
      FStarted = true;
    }
    FRequests.push_back({Block, Size});
    ++FRequested;
    FWake.notify_one();
  }

  void WaitForAll() {
    std::unique_lock<std::mutex> Guard(FLock);
    const std::uint64_t Requested = FRequested;
    FDone.wait(Guard, [&] { return FServed >= Requested; });
  }

private:
  struct TRequest {
    void* Block;
    std::size_t Size;
  };

  void Serve() {
    for (;;) {
      std::unique_lock<std::mutex> Guard(FLock);
      FWake.wait(Guard, [this] { return !FRequests.empty(); });
      const TRequest Next = FRequests.front();
      FRequests.pop_front();
      Guard.unlock();
      const bool Populated = platform::PopulateMemory(Next.Block, Next.Size);
      Guard.lock();
      ++FServed;
      if (!Populated) {
        FUnsupported = true;
        FServed += FRequests.size();
        FRequests.clear();
      }
      FDone.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FDone;
  std::deque<TRequest> FRequests;
  std::uint64_t FRequested = 0; // requests taken, and those served or dropped
  std::uint64_t FServed = 0;
  bool FStarted = false;
  bool FUnsupported = false;
};

} // namespace

void PopulateInBackground(void* Block, std::size_t Size) noexcept {
  // On a single usable processor the mapping thread would only take turns with the thread
  // that writes the memory: that writer maps it itself.
  if (UsefulThreads(2) < 2)
    return;
  try {
    TPopulator::Instance().Request(Block, Size);
  } catch (...) {
    // Advice only: without memory or a lock for the request, the writers map it themselves.
  }
}

void WaitForBackgroundPopulation() {
  if (ThreadsEnabled)
    TPopulator::Instance().WaitForAll();
}

} // namespace tes
