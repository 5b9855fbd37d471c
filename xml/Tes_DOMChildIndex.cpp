// The child-name index that nodes with six or more children keep, FindNode that answers
// from it, and the name order it sorts by.
//
// Invariants of what it holds:
// - FChildState is 0 (no index), a built index (a TAVLTree whose tree nodes lie in the
//   node's own pool), IndexDueState or IndexDueScannedState (six or more children, only
//   appended since the sixth, index not built yet).
// - A built index holds every child and nothing else, in CompareDOMNames order (length
//   first, then bytes as unsigned values); an entry of a name already present goes to
//   its right. A due index, built from the list in list order, is the tree that adding
//   each child as it came would have given: which of equal names FindNode returns never
//   depends on when the index was built.
// - Without memory for an entry the index is dropped and due again; it only speeds
//   lookups up, and lookups stay true.
#include "xml/Tes_DOM.h"

#include <cassert>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "support/AVL_Tree.h"

namespace tes {

void TDOMNode_WithChildren::DropChildIndex() {
  delete BuiltIndex();
  FChildState = 0;
}

TDOMNode* TDOMNode_WithChildren::FindNode(const DOMString& Name) {
  UnfoldChildren();
  // A node whose index is still due answers its first lookup from the list: a name that
  // one child alone carries is the one the index would give (a program that looks up
  // one setting of a large file then needs no index). Only equal names need the index's
  // choice, and later lookups build the index.
  if (FChildState == IndexDueState) {
    FChildState = IndexDueScannedState;
    TDOMNode* Found = nullptr;
    for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling)
      if (Child->NodeName() == Name) {
        if (Found != nullptr)
          return FindNodeByIndex(Name);
        Found = Child;
      }
    return Found;
  }
  return FindNodeByIndex(Name);
}

TDOMNode* TDOMNode_WithChildren::FindNodeByIndex(const DOMString& Name) {
  BuildDeferredChildIndex();
  TAVLTree* Index = BuiltIndex();
  if (Index == nullptr)
    return TDOMNode::FindNode(Name);
  TAVLTreeNode* Entry = Index->FindKey(&Name, CompareNameWithNode);
  return Entry != nullptr ? static_cast<TDOMNode*>(Entry->Data) : nullptr;
}

// Runs when NewChild is linked already. Without memory for its entry the link stands and
// the index is dropped and due again: it is built from the list at its next use, so lookups
// stay true (the index only speeds them up).
void TDOMNode_WithChildren::AddToChildIndex(TDOMNode* NewChild) {
  try {
    AddToChildIndexOrFail(NewChild);
  } catch (const std::bad_alloc&) {
    delete BuiltIndex();
    FChildState = IndexDueState;
  }
}

void TDOMNode_WithChildren::AddToChildIndexOrFail(TDOMNode* NewChild) {
  if (TAVLTree* Index = BuiltIndex()) {
    Index->Add(NewChild);
    return;
  }
  // Appends after the sixth child only extend the list; the index waits for its first use.
  if (IndexDue() && NewChild == FLastChild)
    return;
  if (!HasIndexThresholdChildren())
    return;
  if (NewChild == FLastChild) {
    FChildState = IndexDueState;
    return;
  }
  BuildChildIndex();
}

namespace {

// The tree nodes of a child-name index, placed in the pool of the node that keeps the
// index: an index touches no memory but its node's pool (and the heap for the tree
// object), so a part of a document built on another thread keeps to its own pool.
class TPoolTreeNodes final : public TBaseAVLTreeNodeManager {
public:
  explicit TPoolTreeNodes(TDOMNodePool* Pool) : FPool(Pool) {}
  TAVLTreeNode* NewNode() override {
    return new (TDOMNodePool::Allocate(FPool, sizeof(TAVLTreeNode))) TAVLTreeNode;
  }
  void DisposeNode(TAVLTreeNode* Node) override {
    static_assert(std::is_trivially_destructible<TAVLTreeNode>::value, "nothing to destroy");
    TDOMNodePool::Free(Node, sizeof(TAVLTreeNode));
  }

private:
  TDOMNodePool* FPool;
};

// A child-name index with its node manager.
class TChildNameTree final : public TAVLTree {
public:
  explicit TChildNameTree(TDOMNodePool* Pool) : TAVLTree(CompareNodeNames, &FNodes), FNodes(Pool) {}
  ~TChildNameTree() override { Clear(); } // while FNodes lives

private:
  TPoolTreeNodes FNodes;
};

} // namespace

void TDOMNode_WithChildren::BuildChildIndex() {
  // Build into a local tree first, so that a failure leaves the node without an index
  // rather than with a partial one.
  std::unique_ptr<TAVLTree> Index(new TChildNameTree(PartsPool()));
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    Index->Add(Child);
  static_assert(alignof(TAVLTree) > StateTagBits, "the index leaves the state's tags clear");
  FChildState = reinterpret_cast<std::uintptr_t>(Index.release());
}

// The index is built first if it is due, so that a rename acts on the same tree whether or
// not the index had been built: the child leaves it under its old name and joins it under
// the new one. Without memory for that, the index is dropped and is due again, built from
// the list at its next use.
void TDOMNode_WithChildren::NoteChildRenamed(TDOMNode* Child, std::string_view NewName) {
  BuildDeferredChildIndex();
  TAVLTree* Index = BuiltIndex();
  assert(Index != nullptr && Child->FParentNode == this);
  Index->Remove(Child);
  auto IndexDueAgain = [this] {
    delete BuiltIndex();
    FChildState = IndexDueState;
  };
  try {
    Child->AssignName(NewName);
  } catch (...) {
    IndexDueAgain();
    throw;
  }
  try {
    Index->Add(Child);
  } catch (const std::bad_alloc&) {
    IndexDueAgain();
  }
}

void TDOMNode_WithChildren::RemoveFromChildIndex(TDOMNode* OldChild) {
  if (TAVLTree* Index = BuiltIndex())
    Index->Remove(OldChild);
}

// --- Name order ----------------------------------------------------------------------

std::int32_t CompareDOMNames(const DOMString& A, const DOMString& B) {
  if (A.size() != B.size()) {
    // The length difference, kept inside 32 bits without losing its sign.
    const long long Difference =
        static_cast<long long>(A.size()) - static_cast<long long>(B.size());
    if (Difference > std::numeric_limits<std::int32_t>::max())
      return std::numeric_limits<std::int32_t>::max();
    if (Difference < std::numeric_limits<std::int32_t>::min())
      return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(Difference);
  }
  for (DOMString::size_type I = 0; I < A.size(); ++I) {
    const auto ByteA = static_cast<unsigned char>(A[I]);
    const auto ByteB = static_cast<unsigned char>(B[I]);
    if (ByteA != ByteB)
      return static_cast<std::int32_t>(ByteA) - static_cast<std::int32_t>(ByteB);
  }
  return 0;
}

std::int32_t CompareNodeNames(const void* Node1, const void* Node2) {
  const DOMString& Name1 = static_cast<const TDOMNode*>(Node1)->NodeName();
  const DOMString& Name2 = static_cast<const TDOMNode*>(Node2)->NodeName();
  // Nodes of one pool share one string per name.
  return &Name1 == &Name2 ? 0 : CompareDOMNames(Name1, Name2);
}

std::int32_t CompareNameWithNode(const void* Name, const void* Node) {
  return CompareDOMNames(*static_cast<const DOMString*>(Name),
                         static_cast<const TDOMNode*>(Node)->NodeName());
}

} // namespace tes
