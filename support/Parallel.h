// Running work on other threads. This is the one place that decides about threads and
// starts them: the reader's and the writer's pieces and the background mapping of memory
// all ask here. A build with DIRPIN_THREADS=OFF (the compile definition
// DIRPIN_NO_THREADS) starts no thread at all: UsefulThreads answers 1, RunOnThreads runs
// the work on the calling thread, a TTaskThread never starts, and nothing is mapped in
// the background.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace tes {

#if defined(DIRPIN_NO_THREADS)
inline constexpr bool ThreadsEnabled = false;
#else
inline constexpr bool ThreadsEnabled = true;
#endif

// How many threads work that splits well can use here: the processors this process may
// run on, at least 1 and at most Limit; 1 when its address space is limited
// (platform::AddressSpaceLimited).
unsigned UsefulThreads(unsigned Limit);

// Runs Body on Threads threads at once, the calling thread among them, and returns when
// every one has finished. Body takes its work from state the caller shares between them
// until none is left, so fewer threads (when the system refuses to start more) still do
// all of it. The first exception a Body raises is raised again here, after the others
// have finished.
void RunOnThreads(unsigned Threads, const std::function<void()>& Body);

// One task on a thread of its own, from Start until it has finished. Several of them run
// tasks that start at once and are waited for one by one, in any order.
class TTaskThread {
public:
  TTaskThread();
  TTaskThread(const TTaskThread&) = delete;
  TTaskThread& operator=(const TTaskThread&) = delete;
  // Waits for the task; an exception it raised is dropped.
  ~TTaskThread();

  // Starts Task on a new thread and returns true. Returns false, and runs nothing, when
  // the system refuses a thread, when a task was started before, and always in a build
  // without threads: the caller then does the work itself.
  bool Start(std::function<void()> Task);
  // Returns once the task has finished (at once when none was started); an exception the
  // task raised is raised again here, once.
  void Wait();

private:
  struct TThread;
  std::unique_ptr<TThread> FThread;
  std::exception_ptr FFailure;
};

// Asks a thread in the background to have the memory of the Size bytes at Block mapped
// (platform::PopulateMemory), so that the thread that writes there first need not wait
// for the system to map and clear it. Returns at once; requests are served in order. The
// memory may be gone by the time the request is served: mapping changes no content, so
// that does no harm. Nothing happens where the system cannot map memory early, nor where
// the process may use only one processor (see UsefulThreads).
void PopulateInBackground(void* Block, std::size_t Size) noexcept;
// Returns once every request made before has been served (or dropped where the system
// cannot map memory early).
void WaitForBackgroundPopulation();

} // namespace tes
