// The replaced global operator new and delete of FailingAllocation.h, and with the GNU C
// library (outside the sanitizers, which keep the C allocation functions to themselves)
// malloc, realloc, posix_memalign and free as well (calloc is only counted). A program started with
// DIRPIN_FAIL_ALLOCATION=N in its environment arms the Nth allocation at its first one.
#include "tests/FailingAllocation.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TES_FAIL_C_ALLOCATION 1
// The C library's own allocator, behind the functions replaced below.
extern "C" {
void* __libc_malloc(std::size_t Size);
void* __libc_calloc(std::size_t Count, std::size_t Size);
void* __libc_realloc(void* Block, std::size_t Size);
void* __libc_memalign(std::size_t Alignment, std::size_t Size);
void __libc_free(void* Block);
}
#endif

namespace tes {
namespace test {
namespace {

// Allocations left before the one that fails; negative: none fails.
std::atomic<long> Countdown{-1};
std::atomic<bool> Failed{false};
std::atomic<long> Live{0};
// The thread that armed FailOtherThreadsAllocations or FailThisThreadAfterOthers.
thread_local bool ArmingThread = false;
// FailOtherThreadsAllocations: whether it is on.
std::atomic<bool> OtherThreadsFail{false};
// FailThisThreadAfterOthers: whether it is armed, whether another thread allocated since,
// and the arming thread's allocations left before the one that fails after that.
std::atomic<bool> ArmedAfterOthers{false};
std::atomic<bool> OthersAllocated{false};
long AfterOthersCountdown = 0; // the arming thread's own

// For a program armed from its environment: says on standard error, as it ends, that the
// armed allocation was never reached (the program makes fewer allocations).
void ReportUnreached() {
  static const char Text[] = "DIRPIN_FAIL_ALLOCATION not reached\n";
  if (!Failed)
    (void)std::fwrite(Text, 1, sizeof Text - 1, stderr);
}

void ArmFromEnvironment() {
  static const bool Armed = [] {
    if (const char* Text = std::getenv("DIRPIN_FAIL_ALLOCATION")) {
      FailAllocation(std::atol(Text));
      std::atexit(ReportUnreached);
    }
    return true;
  }();
  (void)Armed;
}

// True when this allocation is the one that fails.
bool ThisOneFails() {
  ArmFromEnvironment();
  if (OtherThreadsFail.load(std::memory_order_relaxed) && !ArmingThread)
    return true;
  if (ArmedAfterOthers.load(std::memory_order_relaxed)) {
    if (!ArmingThread) {
      OthersAllocated = true;
    } else if (OthersAllocated && --AfterOthersCountdown == 0) {
      ArmedAfterOthers = false;
      Failed = true;
      return true;
    }
  }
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
#ifdef TES_FAIL_C_ALLOCATION
  Block = Alignment <= alignof(std::max_align_t) ? __libc_malloc(Size)
                                                 : __libc_memalign(Alignment, Size);
#else
  if (Alignment <= alignof(std::max_align_t)) {
    Block = std::malloc(Size);
  } else if (posix_memalign(&Block, Alignment, Size) != 0) {
    Block = nullptr;
  }
#endif
  if (Block != nullptr)
    ++Live;
  return Block;
}

void Free(void* Block) {
  if (Block == nullptr)
    return;
  --Live;
#ifdef TES_FAIL_C_ALLOCATION
  __libc_free(Block);
#else
  std::free(Block);
#endif
}

} // namespace

void FailAllocation(long N) {
  Failed = false;
  Countdown = N > 0 ? N : -1;
}

bool AllocationFailed() { return Failed; }

void FailOtherThreadsAllocations(bool AOn) {
  ArmingThread = AOn;
  OtherThreadsFail = AOn;
}

void FailThisThreadAfterOthers(long N) {
  ArmingThread = true;
  Failed = false;
  OthersAllocated = false;
  AfterOthersCountdown = N;
  ArmedAfterOthers = N > 0;
}

bool FailsCAllocation() {
#ifdef TES_FAIL_C_ALLOCATION
  return true;
#else
  return false;
#endif
}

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

#ifdef TES_FAIL_C_ALLOCATION
extern "C" {
void* malloc(std::size_t Size) {
  void* Block = Allocate(Size, 0);
  if (Block == nullptr)
    errno = ENOMEM;
  return Block;
}
// Counted, never failed: the C library registers a thread's destructors with calloc and
// ends the process when that fails, and nothing of this program calls it.
void* calloc(std::size_t Count, std::size_t Size) {
  void* Block = __libc_calloc(Count, Size);
  if (Block != nullptr)
    ++tes::test::Live;
  return Block;
}
void* realloc(void* Block, std::size_t Size) {
  if (tes::test::ThisOneFails()) {
    errno = ENOMEM;
    return nullptr; // the old block stays
  }
  void* Moved = __libc_realloc(Block, Size);
  if (Block == nullptr && Moved != nullptr)
    ++tes::test::Live;
  else if (Block != nullptr && Size == 0 && Moved == nullptr)
    --tes::test::Live;
  return Moved;
}
int posix_memalign(void** Result, std::size_t Alignment, std::size_t Size) {
  void* Block =
      Allocate(Size, Alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : Alignment);
  if (Block == nullptr)
    return ENOMEM;
  *Result = Block;
  return 0;
}
void free(void* Block) { Free(Block); }
}
#endif
