// The memory of a document's nodes: a pool of pages cut into blocks, with a free list per
// block size, the cache of pages that destroyed pools leave for the next one, and the lock
// of the one pool that all threads share. It knows nothing of nodes: the DOM places its
// nodes, attribute maps and their arrays here, and names them through the pool's name
// table.
//
// A page is one or more regions of tuning::PoolRegionSize bytes, aligned to that size
// (pages of a huge page's size and more to a huge page). Every region starts with the
// address of its pool, so a block finds its pool by rounding its own address down:
//
//   region  | pool* (8 bytes) | block | block | free block -> next free | ... | unused |
//   region  | pool*           | block | ...                                             |
//   large   | pool* | 1 (tag) | previous large | next large | pad | one larger block |
//
// Blocks are whole 8-byte units; a free block holds the link of its size's free list.
// A block that does not fit the rest of a region starts the next one (the rest stays
// unused); a block too large for any page gets a region to itself, tagged in the header
// and linked into its pool's list of large regions, so that discarding the pool finds it.
//
// Loose nodes: a node that a factory placed in the pool and that no parent, map or
// document holds (its caller owns it) is loose, and the pool counts its loose nodes.
// Anything else that may hold a block of the pool outside its document's tree (a node of
// the heap, whose own parts lie in the shared pool, holding a pool node as a child or in
// its map; a node a caller placed here itself) marks the pool held outside, for good. A pool with
// neither holds nothing but what its document's tree reaches, which is what lets the document
// discard the pool whole (Discard) instead of giving its blocks back one by one.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/Tuning.h"
#include "xml/Tes_DOMNames.h"

// Under AddressSanitizer the pool shows the sanitizer what it hands out and takes back:
// a freed block and the unused rest of a page are poisoned, and no page is kept for the
// next pool, so that a use after release is reported as it would be for the heap.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TES_POOL_POISONING 1
#endif
#endif
#if !defined(TES_POOL_POISONING) && defined(__SANITIZE_ADDRESS__)
#define TES_POOL_POISONING 1
#endif
#if defined(TES_POOL_POISONING)
#include <sanitizer/asan_interface.h>
#endif

namespace tes {

namespace pool_poison {
// Whether the pool poisons what it does not hand out (an AddressSanitizer build).
#if defined(TES_POOL_POISONING)
inline constexpr bool Enabled = true;
inline void Poison(const void* Block, std::size_t Size) { ASAN_POISON_MEMORY_REGION(Block, Size); }
inline void Unpoison(const void* Block, std::size_t Size) {
  ASAN_UNPOISON_MEMORY_REGION(Block, Size);
}
#else
inline constexpr bool Enabled = false;
inline void Poison(const void*, std::size_t) {}
inline void Unpoison(const void*, std::size_t) {}
#endif
} // namespace pool_poison

// The memory of one document's nodes, attribute maps and their arrays: blocks cut from
// pages that the pool owns, with a free list per block size, so that a destroyed node
// gives its block back at once and the next node of that size reuses it. Pages are
// aligned to regions of 64 KiB, and each region starts with a reference to its pool,
// which is how a block finds its way back without a header of its own; a block too large
// for a page gets a region to itself. Blocks for no document come from one shared pool.
// The pool lives as long as its document or any of its blocks: a detached node that its
// caller destroys after the document is still valid, and so is what it views of the
// document's input, which the pool keeps (KeepInput). A document whose pools nothing but
// its tree uses (no loose node, not held outside) discards them whole instead.
class TDOMNodePool {
public:
  TDOMNodePool();
  TDOMNodePool(const TDOMNodePool&) = delete;
  TDOMNodePool& operator=(const TDOMNodePool&) = delete;

  // Size bytes, from Pool or, when Pool is null, from the shared pool.
  static void* Allocate(TDOMNodePool* Pool, std::size_t Size) {
    // The common case inline: a small block from a document's pool.
    if (Pool != nullptr && BlockBytes(Size) <= MaxBlock)
      return Pool->AllocateInPool(BlockBytes(Size));
    return AllocateSlow(Pool, Size);
  }
  // Gives back a block of either kind. Size is the size it was allocated with, or 0 when
  // unknown (the block then stays unused until the pool goes).
  static void Free(void* Block, std::size_t Size);
  // Ends the document's hold on the pool.
  void Release();
  // Another hold on the pool (a document's on the pool of a part spliced into it); each
  // hold ends with Release or Discard.
  void AddHolder() { ++FHolders; }
  // The count of loose nodes (see the layout above), kept by the nodes themselves.
  void NoteLooseNode() { ++FLooseNodes; }
  void NoteLooseNodeHeld() {
    assert(FLooseNodes > 0 && "a node is held once after it was loose");
    --FLooseNodes;
  }
  bool HasLooseNodes() const { return FLooseNodes != 0; }
  // Something outside the pools of its document holds a block of the pool (a node of the
  // heap holds a node of it): set once, for the pool's life.
  void NoteHeldOutside() { FHeldOutside = true; }
  bool HeldOutside() const { return FHeldOutside; }
  // Frees every page and large block at once, whatever blocks are still in use: for a
  // document whose pools have no loose nodes, once it has released everything its blocks
  // hold outside the pool. Marked (IsDiscarding) from the start of that release on.
  void MarkDiscarding() { FDiscarding = true; }
  bool IsDiscarding() const { return FDiscarding; }
  void Discard();
  // The number of pools that exist, the shared one included, and of pools discarded so
  // far (for tests).
  static std::size_t LiveCount();
  static std::size_t DiscardedCount();
  // The pool a block of Allocate came from, or null for a block of the shared pool: the
  // reference at the start of the block's region, without a large block's tag.
  static TDOMNodePool* PoolOfBlock(const void* Block) {
    const std::uintptr_t Region = reinterpret_cast<std::uintptr_t>(Block) &
                                  ~static_cast<std::uintptr_t>(tuning::PoolRegionSize - 1);
    auto* Pool = reinterpret_cast<TDOMNodePool*>(*reinterpret_cast<const std::uintptr_t*>(Region) &
                                                 ~std::uintptr_t{1});
    return Pool->FShared ? nullptr : Pool;
  }
  // Prepares a pool that has no page yet for about Bytes of content: its pages start at
  // the largest size not above Bytes (16 KiB at least, a huge page at most) instead of
  // doubling their way up from the smallest, so a large document takes huge pages from
  // its first node on. Bytes also bounds two things done for speed: no page is taken
  // ahead that would end beyond Bytes (tuning::PoolSpareWithinExpected), and the page in
  // which Bytes end is not advised as huge pages (tuning::PoolLastPageNotHuge).
  void ExpectBytes(std::size_t Bytes);
  // Whether destroyed pools keep their pages for the next pool (on unless switched off;
  // switching off gives the kept pages back): with it off every page a pool needs is a
  // fresh allocation, as a program that reads one document sees it. An AddressSanitizer
  // build keeps no page whatever this says (see pool_poison).
  static void SetKeepPages(bool Keep);
  // Makes the pool the owner of Block, the input its document was read from, which the
  // records of attribute maps in it (and in the pools that hold it, HoldPool) may view:
  // Free(Block) runs when the pool goes, that is once its document and every node of it
  // that a caller kept are gone. A pool keeps one input; the document checks that.
  void KeepInput(void* Block, void (*Free)(void*)) {
    assert(FInput == nullptr && "a pool keeps one input");
    FInput = Block;
    FFreeInput = Free;
  }
  bool KeepsInput() const { return FInput != nullptr; }
  // The input, Length bytes, that the layout marks of the pool's elements are offsets
  // into (TDOMElement::KeepLayoutStart): the one the pool keeps, set by the reader. A
  // part's pool answers with the pool it holds. It lives as long as the pool, so as long
  // as every element marked in it, also one a caller keeps past its document.
  void SetLayoutInput(const char* Input, std::size_t Length) {
    FLayoutInput = Input;
    FLayoutInputLength = Length;
  }
  std::string_view LayoutInput() const {
    if (FLayoutInput == nullptr && FHeldPool != nullptr)
      return FHeldPool->LayoutInput();
    return std::string_view(FLayoutInput, FLayoutInputLength);
  }
  // Holds Other (its document's pool, whose input this pool's records may view) as long
  // as this pool lives: a part's pool, spliced into its document.
  void HoldPool(TDOMNodePool* Other) {
    assert(FHeldPool == nullptr && Other != this && "a pool holds one other pool");
    Other->AddHolder();
    FHeldPool = Other;
  }
  // The pool's one copy of Name: the names of the nodes in the pool, one string per
  // distinct name, kept as long as the pool.
  const std::string* Intern(std::string_view Name) { return FNames.Intern(Name); }

private:
  ~TDOMNodePool();
  static TDOMNodePool& Shared();
  static void* AllocateSlow(TDOMNodePool* Pool, std::size_t Size);
  // The size class of a block: its size in whole 8-byte units, at least one (a free block
  // holds the link of its free list).
  static std::size_t BlockBytes(std::size_t Size) { return Size <= 8 ? 8 : (Size + 7) / 8 * 8; }
  // A block of Bytes (a size class) off its free list or the current region.
  void* AllocateInPool(std::size_t Bytes) {
    assert(Bytes % 8 == 0 && Bytes >= 8 && Bytes <= MaxBlock && "a block is of a size class");
    void*& Free = FFree[Bytes / 8];
    void* Block;
    if (Free != nullptr) {
      Block = Free;
      pool_poison::Unpoison(Block, Bytes);
      Free = *static_cast<void**>(Block);
    } else {
      if (static_cast<std::size_t>(FEnd - FCursor) < Bytes)
        NextRegion();
      Block = FCursor;
      FCursor += Bytes;
      pool_poison::Unpoison(Block, Bytes);
    }
    ++FHolders;
    return Block;
  }
  void* AllocateLarge(std::size_t Size);
  void FreeInPool(void* Block, std::size_t Size);
  void NextRegion();
  bool TakesPageAhead() const;
  // Whether a page of Size after the pages there are ends beyond what ExpectBytes said.
  bool CrossesExpected(std::size_t Size) const;
  // What ExpectBytes said less the bytes of the pages there are, 0 once they reach it.
  std::size_t ExpectedBytesLeft() const {
    return FExpectedBytes - std::min(FExpectedBytes, FPageBytes);
  }

  // Larger blocks (nodes of large classes, arrays of maps with over 256 items) get a
  // region of their own.
  static constexpr std::size_t MaxBlock = tuning::PoolMaxBlock;
  std::vector<char*> FPages;
  char* FCursor = nullptr;
  char* FEnd = nullptr;       // of the current region
  char* FPageEnd = nullptr;   // of the current page
  char* FSparePage = nullptr; // the next page (of FNextPageSize), when taken ahead
  std::size_t FFirstPageSize = tuning::PoolFirstPageSize; // of FPages[0]; each later twice the last
  std::size_t FNextPageSize = tuning::PoolFirstPageSize;
  std::size_t FPageBytes = 0; // of FPages
  // What ExpectBytes was told; no bound until then.
  std::size_t FExpectedBytes = static_cast<std::size_t>(-1);
  void* FFree[MaxBlock / 8 + 1] = {};
  std::size_t FHolders = 1; // the document and every block in use
  std::size_t FLooseNodes = 0;
  // The regions of large blocks, linked through their headers; null when there are none.
  char* FLargeRegions = nullptr;
  // The input the pool keeps (KeepInput) and the pool it holds (HoldPool), or null.
  void* FInput = nullptr;
  void (*FFreeInput)(void*) = nullptr;
  TDOMNodePool* FHeldPool = nullptr;
  const char* FLayoutInput = nullptr; // SetLayoutInput's
  std::size_t FLayoutInputLength = 0;
  bool FShared = false;
  bool FDiscarding = false;
  bool FHeldOutside = false;
  TDOMNameTable FNames;
};

} // namespace tes
