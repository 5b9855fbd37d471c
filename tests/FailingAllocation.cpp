// The replaced global operator new and delete of FailingAllocation.h. A program started
// with DIRPIN_FAIL_ALLOCATION=N in its environment arms the Nth allocation at its first one.
#include "tests/FailingAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tes {
namespace test {
namespace {

// Allocations left before the one that fails; negative: none fails.
std::atomic<long> Countdown{-1};
std::atomic<bool> Failed{false};
std::atomic<long> Live{0};

void ArmFromEnvironment() {
  static const bool Armed = [] {
    if (const char* Text = std::getenv("DIRPIN_FAIL_ALLOCATION"))
      FailAllocation(std::atol(Text));
    return true;
  }();
  (void)Armed;
}

// True when this allocation is the one that fails.
bool ThisOneFails() {
  ArmFromEnvironment();
  if (Countdown.load(std::memory_order_relaxed) < 0)
    return false;
  if (Countdown.fetch_sub(1) != 1)
    return false;
  Failed = true;
  return true;
}

void* Allocate(std::size_t Size, std::size_t Alignment) {
  if (ThisOneFails())
    return nullptr;
  if (Size == 0)
    Size = 1;
  void* Block = nullptr;
  if (Alignment <= alignof(std::max_align_t)) {
    Block = std::malloc(Size);
  } else if (posix_memalign(&Block, Alignment, Size) != 0) {
    Block = nullptr;
  }
  if (Block != nullptr)
    ++Live;
  return Block;
}

void Free(void* Block) {
  if (Block == nullptr)
    return;
  --Live;
  std::free(Block);
}

} // namespace

void FailAllocation(long N) {
  Failed = false;
  Countdown = N > 0 ? N : -1;
}

bool AllocationFailed() { return Failed; }

long LiveAllocations() { return Live; }

} // namespace test
} // namespace tes

using tes::test::Allocate;
using tes::test::Free;

void* operator new(std::size_t Size) {
  if (void* Block = Allocate(Size, 0))
    return Block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t Size) { return operator new(Size); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept { return Allocate(Size, 0); }
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept { return Allocate(Size, 0); }
void* operator new(std::size_t Size, std::align_val_t Alignment) {
  if (void* Block = Allocate(Size, static_cast<std::size_t>(Alignment)))
    return Block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t Size, std::align_val_t Alignment) {
  return operator new(Size, Alignment);
}
void* operator new(std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  return Allocate(Size, static_cast<std::size_t>(Alignment));
}
void* operator new[](std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  return Allocate(Size, static_cast<std::size_t>(Alignment));
}

void operator delete(void* Block) noexcept { Free(Block); }
void operator delete[](void* Block) noexcept { Free(Block); }
void operator delete(void* Block, std::size_t) noexcept { Free(Block); }
void operator delete[](void* Block, std::size_t) noexcept { Free(Block); }
void operator delete(void* Block, const std::nothrow_t&) noexcept { Free(Block); }
void operator delete[](void* Block, const std::nothrow_t&) noexcept { Free(Block); }
void operator delete(void* Block, std::align_val_t) noexcept { Free(Block); }
void operator delete[](void* Block, std::align_val_t) noexcept { Free(Block); }
void operator delete(void* Block, std::size_t, std::align_val_t) noexcept { Free(Block); }
void operator delete[](void* Block, std::size_t, std::align_val_t) noexcept { Free(Block); }
void operator delete(void* Block, std::align_val_t, const std::nothrow_t&) noexcept { Free(Block); }
void operator delete[](void* Block, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(Block);
}
