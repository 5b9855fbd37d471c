// The document object model: errors, reference-counted node lists, the node classes with
// their child-list operations, attributes and named node maps, character data, documents
// and their factories, the child-name index kept by nodes with six or more children, and
// the name index of large attribute maps.
#include "xml/Tes_DOM.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "support/AVL_Tree.h"
#include "support/ByteScan.h"
#include "support/ZeroedTable.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace tes {

// --- Errors --------------------------------------------------------------------------

EDOMError::EDOMError(std::int32_t Code, const std::string& Situation)
    : EDOMError(Code, Situation, "EDOMError") {}

EDOMError::EDOMError(std::int32_t Code, const std::string& Situation, const char* ClassName)
    : Exception(std::string(ClassName) + " in " + Situation), FCode(Code) {}

// --- Reference-counted objects and node lists ----------------------------------------

std::int32_t TRefClass::AddRef() { return ++FRefCount; }

std::int32_t TRefClass::Release() {
  std::int32_t Count = --FRefCount;
  if (Count <= 0)
    delete this;
  return Count;
}

TDOMNodeList::TDOMNodeList(TDOMNode* BaseNode, const DOMString& Filter)
    : FBaseNode(BaseNode), FFilter(Filter), FFilterActive(Filter != "*") {}

namespace {

TDOMNodePool* PoolOf(const TDOMDocument* Doc) { return Doc != nullptr ? Doc->NodePool() : nullptr; }

// The fixed names of the node kinds that have one.
const DOMString& TextName() {
  static const DOMString Name("#text");
  return Name;
}
const DOMString& CDATASectionName() {
  static const DOMString Name("#cdata-section");
  return Name;
}
const DOMString& CommentName() {
  static const DOMString Name("#comment");
  return Name;
}
const DOMString& DocumentName() {
  static const DOMString Name("#document");
  return Name;
}

} // namespace

// --- TDOMNode ------------------------------------------------------------------------

TDOMNode::TDOMNode(TDOMDocument* AOwner)
    : FInPool(false), FOwnsName(false), FOwnsValue(false), FValueInClass(false),
      FDestroyingChildren(false), FSpecified(false), FIsElement(false), FInNamedMap(false),
      FHasChildList(false), FName(&EmptyDOMString()), FOwnerDocument(AOwner) {}

TDOMNode::~TDOMNode() {
  if (FOwnsValue)
    delete OwnNameAndValue();
  else if (FOwnsName)
    delete FName;
}

template <class T> std::unique_ptr<T> TDOMNode::NewInPool(TDOMDocument* Owner) {
  return NewInPool<T>(Owner, PoolOf(Owner));
}

template <class T> std::unique_ptr<T> TDOMNode::NewInPool(TDOMDocument* Owner, TDOMNodePool* Pool) {
  std::unique_ptr<T> Node(new (Pool) T(Owner));
  Node->FInPool = Pool != nullptr;
  return Node;
}

TDOMNodePool* TDOMNode::PartsPool() const {
  return FInPool ? TDOMNodePool::PoolOfBlock(this) : PoolOf(FOwnerDocument);
}

void TDOMNode::SetNodeName(std::string_view AName) {
  if (FInNamedMap)
    TDOMNamedNodeMap::NoteItemRenamed();
  auto* Parent = static_cast<TDOMNode_WithChildren*>(FParentNode);
  if (Parent != nullptr && Parent->FChildState != 0)
    Parent->NoteChildRenamed(this, AName);
  else
    AssignName(AName);
}

void TDOMNode::AssignName(std::string_view AName) {
  // A node that a factory placed names its document's pool by the region it lies in.
  TDOMNodePool* Pool = FInPool ? TDOMNodePool::PoolOfBlock(this) : nullptr;
  if (FOwnsValue) {
    OwnNameAndValue()->Name = AName;
  } else if (Pool != nullptr) {
    const DOMString* Name = Pool->Intern(AName);
    if (FOwnsName)
      delete FName;
    FOwnsName = false;
    FName = Name;
  } else if (FOwnsName) {
    const_cast<DOMString*>(FName)->assign(AName);
  } else {
    FName = new DOMString(AName);
    FOwnsName = true;
  }
}

void TDOMNode::SetFixedName(const DOMString& AName) {
  if (FInNamedMap)
    TDOMNamedNodeMap::NoteItemRenamed();
  if (FOwnsValue) {
    OwnNameAndValue()->Name = AName;
    return;
  }
  if (FOwnsName)
    delete FName;
  FOwnsName = false;
  FName = &AName;
}

DOMString TDOMNode::GetNodeValue() const { return NodeValue(); }

// A node whose class keeps no value gets storage of its own for name and value on the
// first value it is given.
void TDOMNode::SetNodeValue(const DOMString& AValue) {
  if (FOwnsValue) {
    OwnNameAndValue()->Value = AValue;
    return;
  }
  auto* Own = new TOwnNameAndValue{*FName, AValue};
  if (FOwnsName)
    delete FName;
  FOwnsName = false;
  FName = &Own->Name;
  FOwnsValue = true;
}

TDOMNode* TDOMNode::GetFirstChild() { return nullptr; }

TDOMNode* TDOMNode::GetLastChild() { return nullptr; }

TDOMNamedNodeMap* TDOMNode::GetAttributes() { return nullptr; }

TDOMNodeList* TDOMNode::GetChildNodes() { return new TDOMNodeList(this, "*"); }

TDOMNode* TDOMNode::InsertBefore(TDOMNode*, TDOMNode*) {
  throw EDOMHierarchyRequest("Node.InsertBefore");
}

TDOMNode* TDOMNode::ReplaceChild(TDOMNode*, TDOMNode*) {
  throw EDOMHierarchyRequest("Node.ReplaceChild");
}

TDOMNode* TDOMNode::RemoveChild(TDOMNode*) { throw EDOMHierarchyRequest("Node.RemoveChild"); }

TDOMNode* TDOMNode::AppendChild(TDOMNode*) { throw EDOMHierarchyRequest("Node.AppendChild"); }

bool TDOMNode::HasChildNodes() const { return false; }

bool TDOMNode::HasNoAttributes() const { return true; }

TDOMNode* TDOMNode::CloneNode(bool, TDOMDocument*) {
  throw EDOMNotSupported(std::string("CloneNode not implemented for ") + ClassName());
}

TDOMNode* TDOMNode::FindNode(const DOMString& Name) {
  for (TDOMNode* Child = GetFirstChild(); Child != nullptr; Child = Child->FNextSibling)
    if (Child->NodeName() == Name)
      return Child;
  return nullptr;
}

// --- TDOMNode_WithChildren -----------------------------------------------------------

TDOMNode_WithChildren::TDOMNode_WithChildren(TDOMDocument* AOwner) : TDOMNode(AOwner) {
  FHasChildList = true;
}

// Children are destroyed in list order, each before the next sibling, as a recursive
// destruction would start them. To keep deeply nested trees off the call stack, a node
// whose parent is already destroying its children hands its own children to that parent's
// loop (in front of its remaining siblings) instead of destroying them itself, so only the
// topmost node of a destroyed subtree runs the loop.
TDOMNode_WithChildren::~TDOMNode_WithChildren() { DestroyChildren(); }

void TDOMNode_WithChildren::DropChildIndex() {
  assert(!HoldsPendingValue() && "an attribute's pending value goes before its children");
  delete BuiltIndex();
  FChildState = 0;
}

void TDOMNode_WithChildren::DestroyChildren() {
  DropChildIndex();

  auto* Parent = static_cast<TDOMNode_WithChildren*>(FParentNode);
  if (Parent != nullptr && Parent->FDestroyingChildren) {
    if (FFirstChild != nullptr) {
      for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling)
        Child->FParentNode = Parent;
      FLastChild->FNextSibling = Parent->FFirstChild;
      Parent->FFirstChild = FFirstChild;
      FFirstChild = FLastChild = nullptr;
    }
    return;
  }

  FDestroyingChildren = true;
  while (FFirstChild != nullptr) {
    TDOMNode* Child = FFirstChild;
    FFirstChild = Child->FNextSibling;
    delete Child;
  }
  FLastChild = nullptr;
  FDestroyingChildren = false;
}

TDOMNode* TDOMNode_WithChildren::InsertBefore(TDOMNode* NewChild, TDOMNode* RefChild) {
  if (RefChild == nullptr)
    return AppendChild(NewChild);
  if (NewChild->FOwnerDocument != FOwnerDocument)
    throw EDOMWrongDocument("NodeWC.InsertBefore");
  if (RefChild->FParentNode != this)
    throw EDOMHierarchyRequest("NodeWC.InsertBefore");
  for (TDOMNode* Node = this; Node != nullptr; Node = Node->FParentNode)
    if (Node == NewChild)
      throw EDOMHierarchyRequest("NodeWC.InsertBefore");
  if (NewChild->FNodeType == DOCUMENT_FRAGMENT_NODE)
    throw EDOMNotSupported("NodeWC.InsertBefore for DocumentFragment");
  // A node inserted before itself already stands where it is asked to go.
  if (NewChild == RefChild)
    return NewChild;

  // A link that is not an append ends the deferral: the index is built from the list as
  // it stands before the change.
  BuildDeferredChildIndex();
  if (NewChild->FParentNode != nullptr)
    static_cast<TDOMNode_WithChildren*>(NewChild->FParentNode)->DetachChild(NewChild);

  NewChild->FNextSibling = RefChild;
  if (RefChild == FFirstChild) {
    FFirstChild = NewChild;
  } else {
    RefChild->FPreviousSibling->FNextSibling = NewChild;
    NewChild->FPreviousSibling = RefChild->FPreviousSibling;
  }
  RefChild->FPreviousSibling = NewChild;
  NewChild->FParentNode = this;

  AddToChildIndex(NewChild);
  return NewChild;
}

TDOMNode* TDOMNode_WithChildren::ReplaceChild(TDOMNode* NewChild, TDOMNode* OldChild) {
  InsertBefore(NewChild, OldChild);
  // Replacing a node by itself keeps it: removing it would destroy the node returned.
  if (OldChild != nullptr && OldChild != NewChild)
    RemoveChild(OldChild);
  return NewChild;
}

TDOMNode* TDOMNode_WithChildren::RemoveChild(TDOMNode* OldChild) {
  if (OldChild->FParentNode != this)
    throw EDOMHierarchyRequest("NodeWC.RemoveChild");
  DetachChild(OldChild);
  delete OldChild;
  return nullptr;
}

TDOMNode* TDOMNode_WithChildren::AppendChild(TDOMNode* NewChild) {
  if (NewChild->FOwnerDocument != FOwnerDocument)
    throw EDOMWrongDocument("NodeWC.AppendChild");
  for (TDOMNode* Node = this; Node != nullptr; Node = Node->FParentNode)
    if (Node == NewChild)
      throw EDOMHierarchyRequest("NodeWC.AppendChild (cycle in tree)");
  if (NewChild->FParentNode != nullptr)
    static_cast<TDOMNode_WithChildren*>(NewChild->FParentNode)->DetachChild(NewChild);
  if (NewChild->FNodeType == DOCUMENT_FRAGMENT_NODE)
    throw EDOMNotSupported("NodeWC.AppendChild for DocumentFragments");
  AppendNewChild(NewChild);
  return NewChild;
}

void TDOMNode_WithChildren::AppendNewChild(TDOMNode* NewChild) {
  assert(NewChild->FOwnerDocument == FOwnerDocument && "a child comes from this document");
  assert(NewChild->FParentNode == nullptr && NewChild->FPreviousSibling == nullptr &&
         NewChild->FNextSibling == nullptr && "a new child is detached");
  UnfoldChildren();
  if (FFirstChild != nullptr) {
    FLastChild->FNextSibling = NewChild;
    NewChild->FPreviousSibling = FLastChild;
  } else {
    FFirstChild = NewChild;
  }
  FLastChild = NewChild;
  NewChild->FParentNode = this;
  AddToChildIndex(NewChild);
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

void TDOMNode_WithChildren::CloneChildren(TDOMNode* Copy, TDOMDocument* CloneOwner) {
  UnfoldChildren();
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling) {
    std::unique_ptr<TDOMNode> ChildCopy(Child->CloneNode(true, CloneOwner));
    Copy->AppendChild(ChildCopy.get());
    ChildCopy.release();
  }
}

// Only attributes have pending values; the text child lives in the attribute's own pool,
// as a detached attribute may outlive its document.
void TDOMNode_WithChildren::MakeValueChild() {
  assert(FNodeType == ATTRIBUTE_NODE && "a pending value implies an attribute");
  assert(FFirstChild == nullptr && "a pending value implies no children");
  TDOMNodePool* Pool = FInPool ? TDOMNodePool::PoolOfBlock(this) : nullptr;
  auto* Text = new (Pool) TDOMText(FOwnerDocument);
  Text->FInPool = Pool != nullptr;
  TDOMNode* Entry = PendingValueEntry();
  try {
    Text->FNodeValue.assign(TDOMNamedNodeMap::ValueOfEntry(Entry));
  } catch (...) {
    delete Text;
    throw;
  }
  TDOMNamedNodeMap::FreeValueEntry(Entry);
  FChildState = 0;
  AppendNewChild(Text);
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
  int Count = 0;
  for (TDOMNode* Child = FFirstChild; Child != nullptr && Count < tuning::ChildIndexThreshold;
       Child = Child->FNextSibling)
    ++Count;
  if (Count < tuning::ChildIndexThreshold)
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

void TDOMNode_WithChildren::DetachChild(TDOMNode* Child) {
  assert(Child->FParentNode == this && !HoldsPendingValue());
  BuildDeferredChildIndex();
  if (Child == FFirstChild)
    FFirstChild = Child->FNextSibling;
  else
    Child->FPreviousSibling->FNextSibling = Child->FNextSibling;
  if (Child == FLastChild)
    FLastChild = Child->FPreviousSibling;
  else
    Child->FNextSibling->FPreviousSibling = Child->FPreviousSibling;
  RemoveFromChildIndex(Child);
  Child->FParentNode = nullptr;
  Child->FPreviousSibling = nullptr;
  Child->FNextSibling = nullptr;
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

// --- Named node maps -----------------------------------------------------------------

namespace {

// Moves on whenever a node that has been a map's item is renamed; an index records the
// count it was built at.
std::atomic<std::uint64_t> ItemRenames{0};

} // namespace

// The position of the first item of every distinct name of a map: an open-addressing
// table keyed by a hash of the name's bytes, at most half full. It holds positions, not
// names, and compares the name of the item at a position, so an item that another of
// the same name replaces needs no change. Items only ever join at the end, so the first
// position of a name stays first until the items are destroyed.
class TDOMNamedNodeMap::TNameIndex {
public:
  explicit TNameIndex(std::uint64_t Renames) : FRenames(Renames) {}

  // True while no item has been renamed since the index was built.
  bool IsCurrent() const { return FRenames == ItemRenames.load(std::memory_order_relaxed); }

  static std::uint32_t HashOf(std::string_view Name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>()(Name));
  }

  // Starts loading the slot where the search for a name of this hash begins: a large
  // index is mostly out of the cache, and the load can go on while other work is done.
  void Prefetch(std::uint32_t Hash) const {
#if defined(__SSE2__)
    _mm_prefetch(reinterpret_cast<const char*>(&FSlots[Hash & FMask]), _MM_HINT_T0);
#else
    static_cast<void>(Hash);
#endif
  }

  // The position of the first item named Name, whose hash is Hash, or -1.
  std::int32_t Find(const TDOMNamedNodeMap& Map, std::string_view Name, std::uint32_t Hash) const {
    for (std::uint32_t Slot = Hash & FMask;; Slot = (Slot + 1) & FMask) {
      const TSlot& S = FSlots[Slot];
      if (S.Position == 0)
        return -1;
      const auto Position = static_cast<std::int32_t>(S.Position - 1);
      if (S.Hash == Hash && Map.ItemName(Position) == Name)
        return Position;
    }
  }

  // Room for Names distinct names; the only step that can fail.
  void Reserve(std::uint32_t Names) {
    if (Names <= FSlots.Size() / 2)
      return;
    std::uint32_t Capacity = tuning::NameIndexFirstSlots;
    while (Capacity / 2 < Names) {
      if (Capacity > std::numeric_limits<std::uint32_t>::max() / 2)
        throw std::bad_alloc();
      Capacity *= 2;
    }
    TZeroedTable<TSlot> Slots(Capacity);
    std::swap(FSlots, Slots); // Slots: the old table
    FMask = Capacity - 1;
    for (std::size_t I = 0; I < Slots.Size(); ++I)
      if (Slots[I].Position != 0)
        Place(Slots[I]);
  }

  // Notes item Position, just appended, whose name has the hash Hash, unless an earlier
  // item has its name. Needs room for one more name (Reserve).
  void Insert(const TDOMNamedNodeMap& Map, std::uint32_t Position, std::uint32_t Hash) {
    const DOMString& Name = Map.ItemName(static_cast<std::int32_t>(Position));
    std::uint32_t Slot = Hash & FMask;
    for (; FSlots[Slot].Position != 0; Slot = (Slot + 1) & FMask)
      if (FSlots[Slot].Hash == Hash &&
          Map.ItemName(static_cast<std::int32_t>(FSlots[Slot].Position - 1)) == Name)
        return;
    FSlots[Slot] = {Position + 1, Hash};
    ++FNames;
  }

  std::uint32_t Names() const { return FNames; }

private:
  struct TSlot {
    std::uint32_t Position; // of the item, plus one; 0 for an empty slot
    std::uint32_t Hash;
  };

  void Place(const TSlot& S) {
    std::uint32_t Slot = S.Hash & FMask;
    while (FSlots[Slot].Position != 0)
      Slot = (Slot + 1) & FMask;
    FSlots[Slot] = S;
  }

  TZeroedTable<TSlot> FSlots;
  std::uint32_t FMask = 0;
  std::uint32_t FNames = 0;
  std::uint64_t FRenames;
};

void TDOMNamedNodeMap::NoteItemRenamed() { ItemRenames.fetch_add(1, std::memory_order_relaxed); }

TDOMNamedNodeMap::TNameIndex* TDOMNamedNodeMap::CurrentNameIndex() const {
  return FNameIndex != nullptr && FNameIndex->IsCurrent() ? FNameIndex : nullptr;
}

void TDOMNamedNodeMap::DropNameIndex() {
  delete FNameIndex;
  FNameIndex = nullptr;
}

TDOMNamedNodeMap::TNameIndex* TDOMNamedNodeMap::NameIndexForLookup() {
  if (TNameIndex* Index = CurrentNameIndex())
    return Index;
  DropNameIndex(); // a stale one
  if (FCount <= static_cast<std::uint32_t>(MaxScannedItems))
    return nullptr;
  // Built into a local index first, so that a failure leaves the map without one.
  auto Index = std::make_unique<TNameIndex>(ItemRenames.load(std::memory_order_relaxed));
  Index->Reserve(FCount);
  for (std::uint32_t I = 0; I < FCount; ++I)
    Index->Insert(*this, I, TNameIndex::HashOf(ItemName(static_cast<std::int32_t>(I))));
  FNameIndex = Index.release();
  return FNameIndex;
}

std::int32_t TDOMNamedNodeMap::IndexOfName(std::string_view Name) {
  if (const TNameIndex* Index = NameIndexForLookup())
    return Index->Find(*this, Name, TNameIndex::HashOf(Name));
  return ScanForName(Name);
}

std::int32_t TDOMNamedNodeMap::IndexOfName(std::string_view Name) const {
  if (const TNameIndex* Index = CurrentNameIndex())
    return Index->Find(*this, Name, TNameIndex::HashOf(Name));
  return ScanForName(Name);
}

std::int32_t TDOMNamedNodeMap::ScanForName(std::string_view Name) const {
  for (std::int32_t I = 0; I < Length(); ++I)
    if (ItemName(I) == Name)
      return I;
  return -1;
}

TDOMNamedNodeMap::TDOMNamedNodeMap(TDOMDocument* AOwner) : FOwnerDocument(AOwner) {}

namespace {
// The pool of a map's array and items: the one the map lies in (an element places its map
// in its own pool), or its document's for a map of the shared pool.
TDOMNodePool* PoolOfMap(const TDOMNamedNodeMap* Map) {
  TDOMNodePool* Pool = TDOMNodePool::PoolOfBlock(Map);
  return Pool != nullptr ? Pool : PoolOf(Map->OwnerDocument());
}

// Name's copy in Pool, or in Owner's pool for a block of the shared pool.
const DOMString* InternIn(TDOMNodePool* Pool, TDOMDocument* Owner, std::string_view Name) {
  return Pool != nullptr ? Pool->Intern(Name) : Owner->InternName(Name);
}
} // namespace

TDOMNamedNodeMap::~TDOMNamedNodeMap() {
  DropNameIndex();
  if (FCapacity != 1)
    TDOMNodePool::Free(FArray, FCapacity * sizeof(TDOMNode*));
}

void TDOMNamedNodeMap::PutItem(std::uint32_t Index, TDOMNode* Entry) {
  if (!IsValueEntry(Entry))
    Entry->FInNamedMap = true;
  Items()[Index] = Entry;
}

void TDOMNamedNodeMap::Add(TDOMNode* Node) {
  TNameIndex* Index = CurrentNameIndex();
  Append(Node, Index,
         Index != nullptr
             ? TNameIndex::HashOf(IsValueEntry(Node) ? NameOfEntry(Node) : Node->NodeName())
             : 0);
}

void TDOMNamedNodeMap::Append(TDOMNode* Entry, TNameIndex* Index, std::uint32_t Hash) {
  // Room first, in the index too: once the item is in, nothing can fail.
  if (Index != nullptr)
    Index->Reserve(Index->Names() + 1);
  if (FCount == FCapacity) {
    if (FCapacity > std::numeric_limits<std::uint32_t>::max() / 2)
      throw std::bad_alloc();
    const std::uint32_t Capacity = FCapacity * 2;
    auto* Grown = static_cast<TDOMNode**>(
        TDOMNodePool::Allocate(PoolOfMap(this), Capacity * sizeof(TDOMNode*)));
    std::copy(Items(), Items() + FCount, Grown);
    if (FCapacity != 1)
      TDOMNodePool::Free(FArray, FCapacity * sizeof(TDOMNode*));
    FArray = Grown;
    FCapacity = Capacity;
  }
  PutItem(FCount++, Entry);
  if (Index != nullptr)
    Index->Insert(*this, FCount - 1, Hash);
}

TDOMNode* TDOMNamedNodeMap::Item(std::int32_t Index) {
  if (Index < 0 || Index >= Length())
    throw EListError(FormatMessage("List index (%d) out of bounds", std::to_string(Index)));
  TDOMNode* Entry = Items()[static_cast<std::size_t>(Index)];
  return IsValueEntry(Entry) ? UnfoldItem(static_cast<std::size_t>(Index)) : Entry;
}

TDOMNamedNodeMap::TItemView TDOMNamedNodeMap::ItemView(std::int32_t Index) const {
  if (Index < 0 || Index >= Length())
    throw EListError(FormatMessage("List index (%d) out of bounds", std::to_string(Index)));
  return ViewOfEntry(Items()[static_cast<std::size_t>(Index)]);
}

TDOMNamedNodeMap::TItemView TDOMNamedNodeMap::ViewOfEntry(const TDOMNode* Entry) {
  if (IsValueEntry(Entry))
    return {&NameOfEntry(Entry), nullptr, true, ValueOfEntry(Entry)};
  const TDOMAttr* Attr =
      Entry->NodeType() == ATTRIBUTE_NODE ? static_cast<const TDOMAttr*>(Entry) : nullptr;
  if (Attr != nullptr && Attr->ValuePending())
    return {&Entry->NodeName(), Entry, true, Attr->PendingValue()};
  return {&Entry->NodeName(), Entry, false, std::string_view()};
}

namespace {
// The layouts of a name-and-value item's block: the name (a reference to the interned
// one, or a string of the block's own), the value's length, the value's bytes.
constexpr std::size_t InternedNameHeader = sizeof(const DOMString*) + sizeof(std::size_t);
constexpr std::size_t OwnNameHeader = sizeof(DOMString) + sizeof(std::size_t);
static_assert(OwnNameHeader % alignof(std::size_t) == 0, "the length follows the name aligned");
} // namespace

std::size_t TDOMNamedNodeMap::HeaderOf(const TDOMNode* Entry) {
  return HasOwnName(Entry) ? OwnNameHeader : InternedNameHeader;
}

TDOMNode* TDOMNamedNodeMap::NewValueEntry(TDOMNodePool* Pool, const DOMString* Name,
                                          std::string_view Value) {
  auto* Block = static_cast<char*>(TDOMNodePool::Allocate(Pool, InternedNameHeader + Value.size()));
  const std::size_t Length = Value.size();
  std::memcpy(Block, &Name, sizeof Name);
  std::memcpy(Block + sizeof Name, &Length, sizeof Length);
  CopyBytes(Block + InternedNameHeader, Value.data(), Length);
  return reinterpret_cast<TDOMNode*>(reinterpret_cast<std::uintptr_t>(Block) | ValueEntryTag);
}

TDOMNode* TDOMNamedNodeMap::NewOwnNameEntry(TDOMNodePool* Pool, std::string_view Name,
                                            std::string_view Value) {
  const std::size_t Size = OwnNameHeader + Value.size();
  auto* Block = static_cast<char*>(TDOMNodePool::Allocate(Pool, Size));
  try {
    new (Block) DOMString(Name);
  } catch (...) {
    TDOMNodePool::Free(Block, Size);
    throw;
  }
  const std::size_t Length = Value.size();
  std::memcpy(Block + sizeof(DOMString), &Length, sizeof Length);
  CopyBytes(Block + OwnNameHeader, Value.data(), Length);
  return reinterpret_cast<TDOMNode*>(reinterpret_cast<std::uintptr_t>(Block) | ValueEntryTag |
                                     OwnNameTag);
}

const DOMString& TDOMNamedNodeMap::NameOfEntry(const TDOMNode* Entry) {
  if (HasOwnName(Entry))
    return *std::launder(reinterpret_cast<const DOMString*>(ValueBlockOf(Entry)));
  const DOMString* Name;
  std::memcpy(&Name, ValueBlockOf(Entry), sizeof Name);
  return *Name;
}

std::string_view TDOMNamedNodeMap::ValueOfEntry(const TDOMNode* Entry) {
  assert(IsValueEntry(Entry));
  const char* Block = ValueBlockOf(Entry);
  const std::size_t Header = HeaderOf(Entry);
  std::size_t Length;
  std::memcpy(&Length, Block + Header - sizeof Length, sizeof Length);
  return std::string_view(Block + Header, Length);
}

void TDOMNamedNodeMap::FreeValueEntry(const TDOMNode* Entry) {
  const std::size_t Size = HeaderOf(Entry) + ValueOfEntry(Entry).size();
  char* Block = const_cast<char*>(ValueBlockOf(Entry));
  if (HasOwnName(Entry))
    std::launder(reinterpret_cast<DOMString*>(Block))->~DOMString();
  TDOMNodePool::Free(Block, Size);
}

const DOMString& TDOMNamedNodeMap::ItemName(std::int32_t Index) const {
  const TDOMNode* Entry = Items()[static_cast<std::size_t>(Index)];
  return IsValueEntry(Entry) ? NameOfEntry(Entry) : Entry->NodeName();
}

bool TDOMNamedNodeMap::PeekItem(std::int32_t Index, std::string_view& Value) const {
  const TDOMNode* Entry = Items()[static_cast<std::size_t>(Index)];
  if (!IsValueEntry(Entry))
    return false;
  Value = ValueOfEntry(Entry);
  return true;
}

void TDOMNamedNodeMap::SetNamedValue(std::string_view Name, std::string_view Value) {
  PutNamedValue(Name, Value, /*Replace=*/true);
}

bool TDOMNamedNodeMap::AddNamedValue(std::string_view Name, std::string_view Value) {
  return PutNamedValue(Name, Value, /*Replace=*/false);
}

bool TDOMNamedNodeMap::PutNamedValue(std::string_view Name, std::string_view Value, bool Replace) {
  // A large map's item keeps its name itself, and the index's slot for the name loads
  // while the item is made: a large index is mostly out of the cache.
  TNameIndex* Index = NameIndexForLookup();
  const std::uint32_t Hash = Index != nullptr ? TNameIndex::HashOf(Name) : 0;
  TDOMNode* Entry;
  TDOMNodePool* Pool = PoolOfMap(this);
  if (Index != nullptr) {
    Index->Prefetch(Hash);
    Entry = NewOwnNameEntry(Pool, Name, Value);
  } else {
    Entry = NewValueEntry(Pool, InternIn(Pool, FOwnerDocument, Name), Value);
  }
  const std::int32_t Found = Index != nullptr ? Index->Find(*this, Name, Hash) : ScanForName(Name);
  if (Found >= 0 && !Replace) {
    FreeValueEntry(Entry);
    return false;
  }
  if (Found >= 0) {
    TDOMNode* Replaced = Items()[Found];
    if (IsValueEntry(Replaced))
      FreeValueEntry(Replaced);
    else
      delete Replaced;
    PutItem(static_cast<std::uint32_t>(Found), Entry);
    return true;
  }
  try {
    Append(Entry, Index, Hash);
  } catch (...) {
    FreeValueEntry(Entry);
    throw;
  }
  return true;
}

TDOMNode* TDOMNamedNodeMap::UnfoldItem(std::size_t Index) {
  TDOMNode*& Entry = Items()[Index];
  // The attribute lives where its block does: in the pool its name belongs to, or, for an
  // item with a name of its own, that pool's copy of it.
  TDOMNodePool* Pool = TDOMNodePool::PoolOfBlock(ValueBlockOf(Entry));
  const DOMString* Name = &NameOfEntry(Entry);
  if (HasOwnName(Entry) && Pool != nullptr)
    Name = Pool->Intern(*Name);
  std::unique_ptr<TDOMAttr> Attr(TDOMAttr::NewNamed(Pool, FOwnerDocument, Name));
  Attr->FOwnerMap = this;
  // The block becomes the attribute's pending value as it is; an empty value has no text
  // child.
  if (ValueOfEntry(Entry).empty())
    FreeValueEntry(Entry);
  else
    Attr->TakePendingValue(Entry);
  Attr->FInNamedMap = true;
  Entry = Attr.release();
  return Entry;
}

void TDOMNamedNodeMap::DestroyItems() {
  DropNameIndex();
  for (std::uint32_t I = 0; I < FCount; ++I) {
    TDOMNode* Entry = Items()[I];
    if (IsValueEntry(Entry))
      FreeValueEntry(Entry);
    else
      delete Entry;
  }
  FCount = 0;
}

TDOMNode* TDOMNamedNodeMap::SetNamedItem(TDOMNode* Arg) {
  if (Arg->OwnerDocument() != FOwnerDocument)
    throw EDOMWrongDocument("NamedNodeMap.SetNamedItem");
  if (Arg->NodeType() == ATTRIBUTE_NODE) {
    auto* Attr = static_cast<TDOMAttr*>(Arg);
    if (Attr->FOwnerMap != nullptr)
      throw EDOMInUseAttribute("NamedNodeMap.SetNamedItem");
    Attr->FOwnerMap = this;
  }
  const std::int32_t Found = IndexOfName(Arg->NodeName());
  if (Found >= 0) {
    // The replaced item goes back to the caller, as a node.
    TDOMNode* Replaced = Item(Found);
    // A node already in the map under its name replaces nothing: handing it back as
    // replaced would give the caller a node the map still holds.
    if (Replaced == Arg)
      return nullptr;
    PutItem(static_cast<std::uint32_t>(Found), Arg);
    return Replaced;
  }
  Add(Arg);
  return nullptr;
}

// --- Elements ------------------------------------------------------------------------

TDOMElement::TDOMElement(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
  FNodeType = ELEMENT_NODE;
  FIsElement = true;
}

TDOMElement::~TDOMElement() {
  if (HoldsOnlyValue()) {
    TDOMNamedNodeMap::FreeValueEntry(FAttributesEntry);
    FAttributes = nullptr;
  } else if (FAttributes != nullptr) {
    FAttributes->DestroyItems();
    delete FAttributes;
    FAttributes = nullptr;
  }
}

TDOMNamedNodeMap* TDOMElement::GetAttributes() {
  UnfoldAttributes();
  if (FAttributes == nullptr)
    FAttributes = new (PartsPool()) TDOMNamedNodeMap(FOwnerDocument);
  return FAttributes;
}

void TDOMElement::MakeAttributeMap() {
  auto* Map = new (PartsPool()) TDOMNamedNodeMap(FOwnerDocument);
  Map->Add(FAttributesEntry); // the first item stays inside the map: nothing to fail
  FAttributes = Map;
}

void TDOMElement::SetNamedValue(std::string_view Name, std::string_view Value) {
  if (FAttributes == nullptr) {
    TDOMNodePool* Pool = PartsPool();
    FAttributesEntry =
        TDOMNamedNodeMap::NewValueEntry(Pool, InternIn(Pool, FOwnerDocument, Name), Value);
  } else
    GetAttributes()->SetNamedValue(Name, Value);
}

bool TDOMElement::AddNamedValue(std::string_view Name, std::string_view Value) {
  if (FAttributes != nullptr)
    return GetAttributes()->AddNamedValue(Name, Value);
  SetNamedValue(Name, Value); // the first attribute: no name to meet
  return true;
}

bool TDOMElement::PeekOnlyAttribute(const DOMString*& Name, std::string_view& Value) const {
  if (!HoldsOnlyValue())
    return false;
  Name = &TDOMNamedNodeMap::NameOfEntry(FAttributesEntry);
  Value = TDOMNamedNodeMap::ValueOfEntry(FAttributesEntry);
  return true;
}

std::int32_t TDOMElement::AttributeCount() const {
  if (HoldsOnlyValue())
    return 1;
  return FAttributes != nullptr ? FAttributes->Length() : 0;
}

TDOMNamedNodeMap::TItemView TDOMElement::AttributeView(std::int32_t Index) const {
  if (HoldsOnlyValue() && Index == 0)
    return TDOMNamedNodeMap::ViewOfEntry(FAttributesEntry);
  if (HoldsOnlyValue() || FAttributes == nullptr)
    throw EListError(FormatMessage("List index (%d) out of bounds", std::to_string(Index)));
  return FAttributes->ItemView(Index);
}

bool TDOMElement::HasNoAttributes() const {
  return FAttributes == nullptr || (!HoldsOnlyValue() && FAttributes->Length() == 0);
}

TDOMNode* TDOMElement::CloneNode(bool Deep, TDOMDocument* CloneOwner) {
  std::unique_ptr<TDOMElement> Copy = NewInPool<TDOMElement>(CloneOwner);
  Copy->SetNodeName(NodeName());
  UnfoldAttributes();
  if (FAttributes != nullptr) {
    TDOMNamedNodeMap* CopyAttributes = Copy->GetAttributes();
    for (std::int32_t I = 0; I < FAttributes->Length(); ++I) {
      std::unique_ptr<TDOMNode> Attr(FAttributes->Item(I)->CloneNode(true, CloneOwner));
      CopyAttributes->Add(Attr.get());
      Attr.release();
    }
  }
  if (Deep)
    CloneChildren(Copy.get(), CloneOwner);
  return Copy.release();
}

DOMString TDOMElement::GetAttribute(const DOMString& Name) const {
  std::int32_t Found = -1;
  if (HoldsOnlyValue())
    Found = TDOMNamedNodeMap::NameOfEntry(FAttributesEntry) == Name ? 0 : -1;
  else if (FAttributes != nullptr)
    Found = FAttributes->IndexOfName(Name);
  if (Found < 0)
    return DOMString();
  const TDOMNamedNodeMap::TItemView Attribute = AttributeView(Found);
  return Attribute.ValueIsBytes ? DOMString(Attribute.Bytes) : Attribute.Node->GetNodeValue();
}

void TDOMElement::SetAttribute(const DOMString& Name, const DOMString& Value) {
  TDOMNamedNodeMap* Map = GetAttributes();
  const std::int32_t Found = Map->IndexOfName(Name);
  if (Found >= 0) {
    Map->Item(Found)->SetNodeValue(Value);
    return;
  }
  std::unique_ptr<TDOMAttr> Attr = NewInPool<TDOMAttr>(FOwnerDocument, PartsPool());
  Attr->SetNodeName(Name);
  Attr->SetNodeValue(Value);
  Map->Add(Attr.get());
  Attr.release();
}

TDOMAttr* TDOMElement::GetAttributeNode(const DOMString& Name) {
  UnfoldAttributes();
  const std::int32_t Found = FAttributes != nullptr ? FAttributes->IndexOfName(Name) : -1;
  return Found >= 0 ? dynamic_cast<TDOMAttr*>(FAttributes->Item(Found)) : nullptr;
}

// --- Attributes ----------------------------------------------------------------------

TDOMAttr::TDOMAttr(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
  FNodeType = ATTRIBUTE_NODE;
}

TDOMAttr::~TDOMAttr() { DropPendingValue(); }

TDOMAttr* TDOMAttr::NewNamed(TDOMNodePool* Pool, TDOMDocument* Owner, const DOMString* Name) {
  auto* Attr = new (Pool) TDOMAttr(Owner);
  Attr->FInPool = Pool != nullptr;
  if (Pool != nullptr)
    Attr->FName = Name;
  else
    Attr->SetNodeName(*Name);
  return Attr;
}

std::string_view TDOMAttr::PendingValue() const {
  return HoldsPendingValue() ? TDOMNamedNodeMap::ValueOfEntry(PendingValueEntry())
                             : std::string_view();
}

void TDOMAttr::TakePendingValue(TDOMNode* Entry) {
  assert(TDOMNamedNodeMap::IsValueEntry(Entry) && "a pending value is a name-and-value block");
  DropPendingValue();
  assert(FFirstChild == nullptr && FChildState == 0 && "a pending value implies no children");
  FChildState = reinterpret_cast<std::uintptr_t>(Entry);
}

void TDOMAttr::SetPendingValue(std::string_view Value) {
  // An attribute that keeps a child index (it once had six children) keeps it, and gets
  // a real text child, as it always did.
  if (HoldsPendingValue() || (FFirstChild == nullptr && FChildState == 0)) {
    // The block's name is never read for an attribute's own value.
    TakePendingValue(TDOMNamedNodeMap::NewValueEntry(
        FInPool ? TDOMNodePool::PoolOfBlock(this) : nullptr, FName, Value));
    return;
  }
  std::unique_ptr<TDOMText> Text = NewInPool<TDOMText>(FOwnerDocument, PartsPool());
  Text->FNodeValue.assign(Value);
  while (FFirstChild != nullptr)
    RemoveChild(FFirstChild);
  AppendChild(Text.get());
  Text.release();
}

void TDOMAttr::DropPendingValue() {
  if (!HoldsPendingValue())
    return;
  TDOMNamedNodeMap::FreeValueEntry(PendingValueEntry());
  FChildState = 0;
}

DOMString TDOMAttr::GetNodeValue() const {
  if (HoldsPendingValue())
    return DOMString(PendingValue());
  // The common case, one text child, is one copy of its value.
  if (FFirstChild != nullptr && FFirstChild == FLastChild &&
      FFirstChild->NodeType() != ENTITY_REFERENCE_NODE)
    return FFirstChild->GetNodeValue();
  DOMString Value;
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->NextSibling()) {
    if (Child->NodeType() == ENTITY_REFERENCE_NODE)
      Value += "&" + Child->NodeName() + ";";
    else
      Value += Child->GetNodeValue();
  }
  return Value;
}

// The whole value is replaced: every child goes, one text node holding AValue remains.
void TDOMAttr::SetNodeValue(const DOMString& AValue) {
  SetPendingValue(AValue);
  FSpecified = true;
}

TDOMNode* TDOMAttr::CloneNode(bool Deep, TDOMDocument* CloneOwner) {
  std::unique_ptr<TDOMAttr> Copy = NewInPool<TDOMAttr>(CloneOwner);
  Copy->SetNodeName(NodeName());
  Copy->FSpecified = FSpecified;
  if (Deep && HoldsPendingValue())
    Copy->SetPendingValue(PendingValue());
  else if (Deep)
    CloneChildren(Copy.get(), CloneOwner);
  return Copy.release();
}

// --- Character data and leaf nodes ---------------------------------------------------

void TDOMCharacterData::AppendData(const DOMString& Arg) { FNodeValue += Arg; }

void TDOMCharacterData::InsertData(std::int32_t Offset, const DOMString& Arg) {
  if (Offset > Length())
    throw EDOMIndexSize("CharacterData.InsertData");
  FNodeValue.insert(Offset < 0 ? 0 : static_cast<std::size_t>(Offset), Arg);
}

template <class T> TDOMNode* TDOMCharacterData::CloneWithData(TDOMDocument* CloneOwner) const {
  auto Copy = NewInPool<T>(CloneOwner);
  Copy->FNodeValue = FNodeValue;
  return Copy.release();
}

TDOMText::TDOMText(TDOMDocument* AOwner) : TDOMCharacterData(AOwner) {
  FNodeType = TEXT_NODE;
  SetFixedName(TextName());
}

TDOMNode* TDOMText::CloneNode(bool, TDOMDocument* CloneOwner) {
  return CloneWithData<TDOMText>(CloneOwner);
}

TDOMCDATASection::TDOMCDATASection(TDOMDocument* AOwner) : TDOMText(AOwner) {
  FNodeType = CDATA_SECTION_NODE;
  SetFixedName(CDATASectionName());
}

TDOMNode* TDOMCDATASection::CloneNode(bool, TDOMDocument* CloneOwner) {
  return CloneWithData<TDOMCDATASection>(CloneOwner);
}

TDOMComment::TDOMComment(TDOMDocument* AOwner) : TDOMCharacterData(AOwner) {
  FNodeType = COMMENT_NODE;
  SetFixedName(CommentName());
}

TDOMNode* TDOMComment::CloneNode(bool, TDOMDocument* CloneOwner) {
  return CloneWithData<TDOMComment>(CloneOwner);
}

TDOMProcessingInstruction::TDOMProcessingInstruction(TDOMDocument* AOwner)
    : TDOMNode_WithValue(AOwner) {
  FNodeType = PROCESSING_INSTRUCTION_NODE;
}

TDOMDocumentType::TDOMDocumentType(TDOMDocument* AOwner) : TDOMNode(AOwner) {
  FNodeType = DOCUMENT_TYPE_NODE;
}

TDOMNode* TDOMDocumentType::CloneNode(bool, TDOMDocument* CloneOwner) {
  auto Copy = NewInPool<TDOMDocumentType>(CloneOwner);
  Copy->SetNodeName(NodeName());
  return Copy.release();
}

TDOMEntity::TDOMEntity(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
  FNodeType = ENTITY_NODE;
}

TDOMEntityReference::TDOMEntityReference(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
  FNodeType = ENTITY_REFERENCE_NODE;
}

// --- Documents -----------------------------------------------------------------------

TDOMDocument::TDOMDocument() : TDOMNode_WithChildren(nullptr), FNodePool(new TDOMNodePool) {
  FNodeType = DOCUMENT_NODE;
  SetFixedName(DocumentName());
  FOwnerDocument = this;
}

TDOMDocument::~TDOMDocument() {
  delete FDoctype;
  FDoctype = nullptr;
  // The tree goes before the pool that holds it.
  DestroyChildren();
  FNodePool->Release();
}

TDOMElement* TDOMDocument::CreateElement(const DOMString& TagName) { return NewElement(TagName); }

const DOMString* TDOMDocument::InternName(std::string_view Name) {
  return NodePool()->Intern(Name);
}

TDOMElement* TDOMDocument::NewElement(std::string_view TagName) {
  return NewElement(TagName, FNodePool);
}

TDOMElement* TDOMDocument::NewElement(std::string_view TagName, TDOMNodePool* Pool) {
  const DOMString* Interned = Pool->Intern(TagName); // first: a failure leaves no node
  auto Node = NewInPool<TDOMElement>(this, Pool);
  Node->FName = Interned;
  return Node.release();
}

TDOMCDATASection* TDOMDocument::CreateCDATASection(const DOMString&) {
  throw EDOMNotSupported("DOMDocument.CreateCDATASection");
}

TDOMProcessingInstruction* TDOMDocument::CreateProcessingInstruction(const DOMString&,
                                                                     const DOMString&) {
  throw EDOMNotSupported("DOMDocument.CreateProcessingInstruction");
}

TDOMAttr* TDOMDocument::CreateAttribute(const DOMString& Name) { return NewAttribute(Name); }

TDOMAttr* TDOMDocument::NewAttribute(std::string_view Name) {
  return NewAttribute(Name, FNodePool);
}

TDOMAttr* TDOMDocument::NewAttribute(std::string_view Name, TDOMNodePool* Pool) {
  const DOMString* Interned = Pool->Intern(Name); // first: a failure leaves no node
  auto Node = NewInPool<TDOMAttr>(this, Pool);
  Node->FName = Interned;
  return Node.release();
}

TDOMEntityReference* TDOMDocument::CreateEntityReference(const DOMString&) {
  throw EDOMNotSupported("DOMDocument.CreateEntityReference");
}

TDOMEntityReference* TDOMDocument::NewEntityReference(std::string_view Name, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMEntityReference>(this, Pool);
  Node->SetNodeName(Name);
  return Node.release();
}

TDOMText* TDOMDocument::CreateTextNode(const DOMString& Data) {
  auto Node = NewInPool<TDOMText>(this);
  Node->FNodeValue = Data;
  return Node.release();
}

TDOMText* TDOMDocument::NewTextNode(std::string_view Data) { return NewTextNode(Data, FNodePool); }

TDOMText* TDOMDocument::NewTextNode(std::string_view Data, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMText>(this, Pool);
  Node->FNodeValue.assign(Data);
  return Node.release();
}

TDOMText* TDOMDocument::CreateTextNode(DOMString&& Data) {
  auto Node = NewInPool<TDOMText>(this);
  Node->FNodeValue = std::move(Data);
  return Node.release();
}

TDOMComment* TDOMDocument::CreateComment(DOMString&& Data) {
  auto Node = NewInPool<TDOMComment>(this);
  Node->FNodeValue = std::move(Data);
  return Node.release();
}

TDOMComment* TDOMDocument::CreateComment(const DOMString& Data) {
  auto Node = NewInPool<TDOMComment>(this);
  Node->FNodeValue = Data;
  return Node.release();
}

TDOMComment* TDOMDocument::NewComment(std::string_view Data, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMComment>(this, Pool);
  Node->FNodeValue.assign(Data);
  return Node.release();
}

TDOMCDATASection* TDOMDocument::NewCDATASection(std::string_view Data, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMCDATASection>(this, Pool);
  Node->FNodeValue.assign(Data);
  return Node.release();
}

TDOMEntity* TDOMDocument::CreateEntity(const DOMString& Name) {
  auto Node = NewInPool<TDOMEntity>(this);
  Node->SetNodeName(Name);
  return Node.release();
}

TDOMElement* TDOMDocument::DocumentElement() const {
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    if (Child->FNodeType == ELEMENT_NODE)
      return static_cast<TDOMElement*>(Child);
  return nullptr;
}

TDOMCDATASection* TXMLDocument::CreateCDATASection(const DOMString& Data) {
  auto Node = NewInPool<TDOMCDATASection>(this);
  Node->SetNodeValue(Data);
  return Node.release();
}

TDOMProcessingInstruction* TXMLDocument::CreateProcessingInstruction(const DOMString& Target,
                                                                     const DOMString& Data) {
  auto Node = NewInPool<TDOMProcessingInstruction>(this);
  Node->SetNodeName(Target);
  Node->SetNodeValue(Data);
  return Node.release();
}

TDOMEntityReference* TXMLDocument::CreateEntityReference(const DOMString& Name) {
  auto Node = NewInPool<TDOMEntityReference>(this);
  Node->SetNodeName(Name);
  return Node.release();
}

// --- Parts ---------------------------------------------------------------------------

TDOMPart::TDOMPart(TDOMDocument* Owner, std::size_t ExpectedBytes) : FPool(new TDOMNodePool) {
  FPool->ExpectBytes(ExpectedBytes);
  try {
    FParent = Owner->NewElement(std::string_view(), FPool);
  } catch (...) {
    FPool->Release();
    throw;
  }
}

TDOMPart::~TDOMPart() {
  // Children prepared for a target but not spliced belong to the stand-in again, so that
  // destroying them consults nothing outside the part.
  for (TDOMNode* Child = FParent->FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    Child->FParentNode = FParent;
  delete FParent;
  FPool->Release(); // nodes spliced into the document keep it as long as they live
}

void TDOMPart::PrepareSplice(TDOMNode_WithChildren* Target) {
  assert(Target->FOwnerDocument == FParent->FOwnerDocument && "a part of Target's document");
  FParent->DropChildIndex();
  for (TDOMNode* Child = FParent->FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    Child->FParentNode = Target;
  FTarget = Target;
}

void TDOMPart::SpliceInto(TDOMNode_WithChildren* Target) {
  assert(Target == FTarget && !Target->HoldsPendingValue() && "prepared for this target");
  TDOMNode* First = FParent->FFirstChild;
  if (First == nullptr)
    return;
  if (Target->FLastChild != nullptr) {
    Target->FLastChild->FNextSibling = First;
    First->FPreviousSibling = Target->FLastChild;
  } else {
    Target->FFirstChild = First;
  }
  Target->FLastChild = FParent->FLastChild;
  FParent->FFirstChild = FParent->FLastChild = nullptr;
  // Children were only appended: an index is due from the sixth child on, as appending
  // them one by one would have left it. A target that keeps a built index (the reader
  // builds none while it reads) takes them into it.
  if (Target->IndexDue())
    return;
  if (Target->BuiltIndex() != nullptr) {
    // Without memory the index is due again, built from the whole list at its next use.
    for (TDOMNode* Child = First; Child != nullptr && Target->BuiltIndex() != nullptr;
         Child = Child->FNextSibling)
      Target->AddToChildIndex(Child);
    return;
  }
  int Count = 0;
  for (TDOMNode* Child = Target->FFirstChild;
       Child != nullptr && Count < tuning::ChildIndexThreshold; Child = Child->FNextSibling)
    ++Count;
  if (Count >= tuning::ChildIndexThreshold)
    Target->FChildState = TDOMNode_WithChildren::IndexDueState;
}

} // namespace tes
