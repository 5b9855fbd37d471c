// Allocation failure on demand: a program linked with FailingAllocation.cpp replaces the
// global operator new and delete, so that the Nth allocation from now on fails (throws
// std::bad_alloc, or answers null where no exception is wanted) and every other one
// succeeds. It also counts the blocks that are allocated and not yet freed.
#pragma once

#include <cstddef>

namespace tes {
namespace test {

// Makes the Nth allocation from now on fail (N >= 1); 0 makes none fail.
void FailAllocation(long N);
// True when the allocation armed by FailAllocation has failed since.
bool AllocationFailed();
// Blocks allocated through operator new and not freed yet.
long LiveAllocations();

} // namespace test
} // namespace tes
