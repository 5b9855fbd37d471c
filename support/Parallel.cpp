// Running one piece of work on several threads at once.
#include "support/Parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tes {

unsigned UsefulThreads(unsigned Limit) {
  const unsigned Reported = std::thread::hardware_concurrency();
  return std::max(1u, std::min(Reported, Limit));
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

  std::vector<std::thread> Helpers;
  Helpers.reserve(Threads > 0 ? Threads - 1 : 0);
  try {
    for (unsigned I = 1; I < Threads; ++I)
      Helpers.emplace_back(Run);
  } catch (const std::system_error&) {
    // No more threads now: the ones running, and this one, share all the work.
  }
  Run();
  for (std::thread& Helper : Helpers)
    Helper.join();
  if (FirstFailure)
    std::rethrow_exception(FirstFailure);
}

} // namespace tes
