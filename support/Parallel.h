// Running one piece of work on several threads at once.
#pragma once

#include <functional>

namespace tes {

// How many threads work that splits well can use here: the processors the system
// reports, at least 1 and at most Limit.
unsigned UsefulThreads(unsigned Limit);

// Runs Body on Threads threads at once, the calling thread among them, and returns when
// every one has finished. Body takes its work from state the caller shares between them
// until none is left, so fewer threads (when the system refuses to start more) still do
// all of it. The first exception a Body raises is raised again here, after the others
// have finished.
void RunOnThreads(unsigned Threads, const std::function<void()>& Body);

} // namespace tes
