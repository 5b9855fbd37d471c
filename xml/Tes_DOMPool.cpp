// The node pool: pages and their regions, the free lists, large blocks, the cache of
// pages kept between pools and the lock of the shared pool.
#include "xml/Tes_DOMPool.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "support/Parallel.h"
#include "support/Platform.h"

namespace tes {

namespace {

// Pages are aligned to regions of this size; the first 8 bytes of each region name its
// pool, and keep the blocks behind them aligned.
constexpr std::size_t RegionSize = tuning::PoolRegionSize;
constexpr std::size_t RegionHeader = 8;
constexpr std::align_val_t RegionAlignment{RegionSize};
// Set in a region's pool reference when the region holds one large block. Such a region's
// header goes on with the links of its pool's list of large regions (previous, next), and
// its block starts at LargeHeader.
constexpr std::uintptr_t LargeBlockTag = 1; // as PoolOfBlock knows it
constexpr std::size_t LargeHeader = 32;
static_assert(sizeof(TDOMNodePool*) <= RegionHeader, "the pool reference fits the header");

char*& PreviousLargeRegion(char* Region) { return reinterpret_cast<char**>(Region)[1]; }
char*& NextLargeRegion(char* Region) { return reinterpret_cast<char**>(Region)[2]; }

// Every pool that exists, and the pools discarded, for tests that check none stays behind.
std::atomic<std::size_t> LivePools{0};
std::atomic<std::size_t> DiscardedPools{0};

// Pages double from the first page's size (FirstPageSize, or what ExpectBytes sets) up to
// the size of a huge page of the processor. Pages of that size are aligned to it, so that
// the system may back each with one huge page: a large document then takes one page fault
// per 2 MiB instead of one per 4 KiB.
constexpr std::size_t FirstPageSize = tuning::PoolFirstPageSize;
using tuning::HugePageSize;

// Pools with this many pages (the last few of them huge) take their next page ahead.
constexpr std::size_t SparePagesAfter = tuning::PoolSparePagesAfter;

std::size_t PageSizeAfter(std::size_t Size) { return Size < HugePageSize ? Size * 2 : Size; }

std::align_val_t PageAlignment(std::size_t Size) {
  return Size >= HugePageSize ? std::align_val_t{HugePageSize} : RegionAlignment;
}

// Holds Flag while it lives, when Take is true. The locks below are held for a few
// instructions at a time, so a spin lock (which every target's runtime has) serves.
class TSpinLock {
public:
  explicit TSpinLock(std::atomic_flag& Flag, bool Take = true) : FFlag(Take ? &Flag : nullptr) {
    if (FFlag != nullptr)
      while (FFlag->test_and_set(std::memory_order_acquire)) {
      }
  }
  ~TSpinLock() {
    if (FFlag != nullptr)
      FFlag->clear(std::memory_order_release);
  }
  TSpinLock(const TSpinLock&) = delete;
  TSpinLock& operator=(const TSpinLock&) = delete;

private:
  std::atomic_flag* FFlag;
};

// Pages that a destroyed pool gives back are kept, two of each size, for the next pool: a
// program that reads one document after another would otherwise have them mapped and
// zeroed by the system anew for every document (aligned blocks of these sizes are
// mappings of their own), which costs more than reading a small document. At most about
// 8 MiB stay kept.
class TPageCache {
public:
  static TPageCache& Instance() {
    // Never destroyed: pools may give pages back while statics are destroyed.
    static TPageCache* Cache = new TPageCache;
    return *Cache;
  }
  // A kept page of Size bytes, or null.
  char* Take(std::size_t Size) {
    TSpinLock Lock(FLock);
    for (char*& Page : FPages[SizeClass(Size)])
      if (Page != nullptr)
        return std::exchange(Page, nullptr);
    return nullptr;
  }
  // Keeps Page of Size bytes; false when there is no room for it or no page is kept.
  bool Keep(char* Page, std::size_t Size) {
    if (pool_poison::Enabled)
      return false; // a kept page would hide a use of the pool that gave it back
    TSpinLock Lock(FLock);
    if (!FKeeping)
      return false;
    for (char*& Free : FPages[SizeClass(Size)])
      if (Free == nullptr) {
        Free = Page;
        return true;
      }
    return false;
  }

  // Switches keeping on or off; off gives every kept page back.
  void SetKeeping(bool Keeping) {
    char* Dropped[SizeClasses][PagesPerClass] = {};
    {
      TSpinLock Lock(FLock);
      FKeeping = Keeping;
      if (Keeping)
        return;
      std::swap(Dropped, FPages);
    }
    for (std::size_t Class = 0; Class < SizeClasses; ++Class)
      for (char* Page : Dropped[Class])
        if (Page != nullptr)
          ::operator delete(Page, PageAlignment(FirstPageSize << Class));
  }

private:
  static constexpr std::size_t SizeClasses = tuning::PageCacheSizeClasses; // 16 KiB .. 2 MiB
  static constexpr std::size_t PagesPerClass = tuning::PageCachePagesPerClass;

  static std::size_t SizeClass(std::size_t Size) {
    std::size_t Class = 0;
    while ((FirstPageSize << Class) < Size)
      ++Class;
    return Class;
  }

  char* FPages[SizeClasses][PagesPerClass] = {};
  bool FKeeping = true;
  std::atomic_flag FLock = ATOMIC_FLAG_INIT;
};

// A page of Size bytes, advised as huge pages when Huge and large enough; Fresh (when
// given) tells whether the system has yet to map it. A kept page keeps the advice it had.
char* NewPage(std::size_t Size, bool Huge, bool* Fresh = nullptr) {
  if (Fresh != nullptr)
    *Fresh = false;
  if (char* Kept = TPageCache::Instance().Take(Size))
    return Kept;
  auto* Page = static_cast<char*>(::operator new(Size, PageAlignment(Size)));
  if (Huge && Size >= HugePageSize)
    platform::AdviseHugePages(Page, Size);
  if (Fresh != nullptr)
    *Fresh = true;
  return Page;
}

void DeletePage(char* Page, std::size_t Size) {
  pool_poison::Unpoison(Page, Size);
  if (TPageCache::Instance().Keep(Page, Size))
    return;
  ::operator delete(Page, PageAlignment(Size));
}

// The pool reference at the start of the region that holds Block.
std::uintptr_t& RegionHeaderOf(const void* Block) {
  return *reinterpret_cast<std::uintptr_t*>(reinterpret_cast<std::uintptr_t>(Block) &
                                            ~static_cast<std::uintptr_t>(RegionSize - 1));
}

// The lock of the shared pool, which nodes of any thread may use.
std::atomic_flag SharedLockFlag = ATOMIC_FLAG_INIT;

} // namespace

void TDOMNodePool::SetKeepPages(bool Keep) { TPageCache::Instance().SetKeeping(Keep); }

TDOMNodePool& TDOMNodePool::Shared() {
  // Never destroyed: its blocks may be given back while other statics are destroyed.
  static TDOMNodePool* Pool = [] {
    auto* P = new TDOMNodePool;
    P->FShared = true;
    return P;
  }();
  return *Pool;
}

void* TDOMNodePool::AllocateSlow(TDOMNodePool* Pool, std::size_t Size) {
  TDOMNodePool& Target = Pool != nullptr ? *Pool : Shared();
  TSpinLock Guard(SharedLockFlag, Pool == nullptr);
  return BlockBytes(Size) <= MaxBlock ? Target.AllocateInPool(BlockBytes(Size))
                                      : Target.AllocateLarge(Size);
}

void TDOMNodePool::Free(void* Block, std::size_t Size) {
  if (Block == nullptr)
    return;
  const std::uintptr_t Header = RegionHeaderOf(Block);
  auto* Pool = reinterpret_cast<TDOMNodePool*>(Header & ~LargeBlockTag);
  assert(Pool != nullptr && "a block lies in a region of a pool");
  TSpinLock Guard(SharedLockFlag, Pool->FShared);
  if ((Header & LargeBlockTag) != 0) {
    auto* Region = reinterpret_cast<char*>(&RegionHeaderOf(Block));
    char* Previous = PreviousLargeRegion(Region);
    char* Next = NextLargeRegion(Region);
    (Previous != nullptr ? NextLargeRegion(Previous) : Pool->FLargeRegions) = Next;
    if (Next != nullptr)
      PreviousLargeRegion(Next) = Previous;
    ::operator delete(Region, RegionAlignment);
    Pool->Release();
  } else {
    Pool->FreeInPool(Block, Size == 0 ? 0 : BlockBytes(Size));
  }
}

void TDOMNodePool::Release() {
  assert(FHolders > 0 && "a pool is released once by each holder");
  if (--FHolders == 0)
    delete this;
}

void TDOMNodePool::Discard() {
  assert(!FShared && FLooseNodes == 0 && "only a pool that its tree alone uses is discarded");
  DiscardedPools.fetch_add(1, std::memory_order_relaxed);
  delete this;
}

std::size_t TDOMNodePool::DiscardedCount() {
  return DiscardedPools.load(std::memory_order_relaxed);
}

std::size_t TDOMNodePool::LiveCount() { return LivePools.load(std::memory_order_relaxed); }

TDOMNodePool::TDOMNodePool() { LivePools.fetch_add(1, std::memory_order_relaxed); }

void TDOMNodePool::ExpectBytes(std::size_t Bytes) {
  if (!FPages.empty())
    return;
  std::size_t Size = FFirstPageSize;
  while (Size < HugePageSize && Size * 2 <= Bytes)
    Size = PageSizeAfter(Size);
  FFirstPageSize = Size;
  FNextPageSize = Size;
  FExpectedBytes = Bytes;
}

TDOMNodePool::~TDOMNodePool() {
  while (FLargeRegions != nullptr)
    ::operator delete(std::exchange(FLargeRegions, NextLargeRegion(FLargeRegions)),
                      RegionAlignment);
  // Page i has the i-th size of the sequence NextRegion follows.
  std::size_t Size = FFirstPageSize;
  for (char* Page : FPages) {
    DeletePage(Page, Size);
    Size = PageSizeAfter(Size);
  }
  if (FSparePage != nullptr)
    DeletePage(FSparePage, FNextPageSize);
  // Nothing that views the input is left: its records were in the pages above, or in a
  // pool that held this one and is gone.
  if (FInput != nullptr)
    FFreeInput(FInput);
  if (FHeldPool != nullptr)
    FHeldPool->Release();
  LivePools.fetch_sub(1, std::memory_order_relaxed);
}

// Moves the cursor to the next region of the page, or to a new page. The rest of the
// region before is left unused.
void TDOMNodePool::NextRegion() {
  char* Region = FEnd;
  if (Region == nullptr || Region == FPageEnd) {
    // Pages grow with the document, so that small documents stay small and large ones
    // need few pages.
    FPages.reserve(FPages.size() + 1);
    Region = FSparePage != nullptr ? std::exchange(FSparePage, nullptr)
                                   : NewPage(FNextPageSize, !CrossesExpected(FNextPageSize));
    FPages.push_back(Region);
    // Nothing of a new page is in use until it is handed out.
    pool_poison::Poison(Region, FNextPageSize);
    FPageEnd = Region + FNextPageSize;
    FPageBytes += FNextPageSize;
    FNextPageSize = PageSizeAfter(FNextPageSize);
    if (TakesPageAhead()) {
      try {
        bool Fresh;
        FSparePage = NewPage(FNextPageSize, /*Huge=*/true, &Fresh);
        if (Fresh)
          PopulateInBackground(FSparePage, FNextPageSize);
      } catch (const std::bad_alloc&) {
        // No memory ahead of need: the next page is taken when it is needed.
      }
    }
  }
  pool_poison::Unpoison(Region, RegionHeader);
  *reinterpret_cast<TDOMNodePool**>(Region) = this;
  FCursor = Region + RegionHeader;
  FEnd =
      FPageEnd - Region < static_cast<std::ptrdiff_t>(RegionSize) ? FPageEnd : Region + RegionSize;
}

// Once a pool has filled a few huge pages, the next one is taken now and mapped in the
// background while this one fills: a large document then does not wait for the system to
// clear them, and a smaller one keeps no page it may never use. A pool that knows how
// much to expect takes none that would end beyond it: a page taken ahead is populated
// whole, so one taken as the last nodes are placed would be memory that nothing uses.
// Results are the same either way; only when the page is mapped differs.
bool TDOMNodePool::TakesPageAhead() const {
  if (FNextPageSize < HugePageSize || FPages.size() < SparePagesAfter || FShared)
    return false;
  return !tuning::PoolSpareWithinExpected || FNextPageSize <= ExpectedBytesLeft();
}

// A huge page is mapped whole at its first write, so the page in which what the pool
// expects ends, mostly unused, would be resident whole: that one page is mapped as it is
// written instead, in pages of the system's smallest size. Pages before it and, when the
// pool outgrows what it expected, after it stay huge.
bool TDOMNodePool::CrossesExpected(std::size_t Size) const {
  const std::size_t Left = ExpectedBytesLeft();
  return tuning::PoolLastPageNotHuge && Left != 0 && Size > Left;
}

void* TDOMNodePool::AllocateLarge(std::size_t Size) {
  if (Size > std::numeric_limits<std::size_t>::max() - LargeHeader)
    throw std::bad_alloc();
  auto* Region = static_cast<char*>(::operator new(Size + LargeHeader, RegionAlignment));
  *reinterpret_cast<std::uintptr_t*>(Region) =
      reinterpret_cast<std::uintptr_t>(this) | LargeBlockTag;
  PreviousLargeRegion(Region) = nullptr;
  NextLargeRegion(Region) = FLargeRegions;
  if (FLargeRegions != nullptr)
    PreviousLargeRegion(FLargeRegions) = Region;
  FLargeRegions = Region;
  ++FHolders;
  return Region + LargeHeader;
}

void TDOMNodePool::FreeInPool(void* Block, std::size_t Bytes) {
  if (Bytes != 0) {
    void*& Free = FFree[Bytes / 8];
    *static_cast<void**>(Block) = Free;
    Free = Block;
    // The link too: only AllocateInPool reads it, after unpoisoning the block.
    pool_poison::Poison(Block, Bytes);
  }
  Release();
}

} // namespace tes
