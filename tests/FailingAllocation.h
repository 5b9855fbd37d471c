// Allocation failure on demand: a program linked with FailingAllocation.cpp replaces the
// global operator new and delete (and, where it can, the C allocation functions), so that
// the Nth allocation from now on fails (throws std::bad_alloc, or answers null where no
// exception is wanted) and every other one succeeds. It also counts the blocks that are allocated
// and not yet freed.
#pragma once

#include <cstddef>

namespace tes {
namespace test {

// Makes the Nth allocation from now on fail (N >= 1); 0 makes none fail.
void FailAllocation(long N);
// True when the allocation armed by FailAllocation has failed since.
bool AllocationFailed();
// While on, every allocation that a thread other than the caller's makes fails, as when
// helper threads find no memory where the calling thread still does.
void FailOtherThreadsAllocations(bool AOn);
// Makes the Nth allocation (N >= 1) fail that the calling thread makes after another
// thread allocated something, as when helper threads took the memory that was left.
void FailThisThreadAfterOthers(long N);
// Blocks allocated through operator new (and the C functions, where they fail too) and
// not freed yet.
long LiveAllocations();
// Whether malloc, calloc, realloc and posix_memalign fail on demand too (the GNU C
// library outside the sanitizers), not only operator new.
bool FailsCAllocation();

} // namespace test
} // namespace tes
