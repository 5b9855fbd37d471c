// The document object model: errors, reference-counted node lists, the node classes with
// their child-list operations, attributes and named node maps, character data, documents
// and their factories, the child-name index kept by nodes with six or more children, and
// the name index of large attribute maps.
#include "xml/Tes_DOM.h"

#include <algorithm>
#include <atomic>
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
      FDestroyingChildren(false), FChildIndexDeferred(false), FScannedOnce(false),
      FSpecified(false), FValuePending(false), FIsElement(false), FInNamedMap(false),
      FName(&EmptyDOMString()), FOwnerDocument(AOwner) {}

TDOMNode::~TDOMNode() {
  if (FOwnsValue)
    delete OwnNameAndValue();
  else if (FOwnsName)
    delete FName;
}

template <class T> std::unique_ptr<T> TDOMNode::NewInPool(TDOMDocument* Owner) {
  TDOMNodePool* Pool = PoolOf(Owner);
  std::unique_ptr<T> Node(new (Pool) T(Owner));
  Node->FInPool = Pool != nullptr;
  return Node;
}

void TDOMNode::SetNodeName(std::string_view AName) {
  if (FInNamedMap)
    TDOMNamedNodeMap::NoteItemRenamed();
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

TDOMNode* TDOMNode::GetFirstChild() const { return nullptr; }

TDOMNode* TDOMNode::GetLastChild() const { return nullptr; }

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

TDOMNode* TDOMNode::FindNode(const DOMString& Name) const {
  for (TDOMNode* Child = GetFirstChild(); Child != nullptr; Child = Child->FNextSibling)
    if (Child->NodeName() == Name)
      return Child;
  return nullptr;
}

// --- TDOMNode_WithChildren -----------------------------------------------------------

TDOMNode_WithChildren::TDOMNode_WithChildren(TDOMDocument* AOwner) : TDOMNode(AOwner) {}

// Children are destroyed in list order, each before the next sibling, as a recursive
// destruction would start them. To keep deeply nested trees off the call stack, a node
// whose parent is already destroying its children hands its own children to that parent's
// loop (in front of its remaining siblings) instead of destroying them itself, so only the
// topmost node of a destroyed subtree runs the loop.
TDOMNode_WithChildren::~TDOMNode_WithChildren() { DestroyChildren(); }

void TDOMNode_WithChildren::DropChildIndex() {
  delete FChildNameIndex;
  FChildNameIndex = nullptr;
  FChildIndexDeferred = false;
  FScannedOnce = false;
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
  MakePendingChild();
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
  MakePendingChild();
  if (OldChild->FParentNode != this)
    throw EDOMHierarchyRequest("NodeWC.RemoveChild");
  DetachChild(OldChild);
  delete OldChild;
  return nullptr;
}

TDOMNode* TDOMNode_WithChildren::AppendChild(TDOMNode* NewChild) {
  MakePendingChild();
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

void TDOMNode_WithChildren::AdoptChildren(TDOMNode_WithChildren* Donor) {
  Donor->MakePendingChild();
  Donor->DropChildIndex();
  while (TDOMNode* Child = Donor->FFirstChild) {
    Donor->FFirstChild = Child->FNextSibling;
    Child->FPreviousSibling = nullptr;
    Child->FNextSibling = nullptr;
    AppendNewChild(Child);
  }
  Donor->FLastChild = nullptr;
}

void TDOMNode_WithChildren::AppendNewChild(TDOMNode* NewChild) {
  MakePendingChild();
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

TDOMNode* TDOMNode_WithChildren::FindNode(const DOMString& Name) const {
  MakePendingChild();
  // A node whose index is still due answers its first lookup from the list: a name that
  // one child alone carries is the one the index would give (a program that looks up
  // one setting of a large file then needs no index). Only equal names need the index's
  // choice, and later lookups build the index.
  if (FChildIndexDeferred && !FScannedOnce) {
    FScannedOnce = true;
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

TDOMNode* TDOMNode_WithChildren::FindNodeByIndex(const DOMString& Name) const {
  BuildDeferredChildIndex();
  if (FChildNameIndex == nullptr)
    return TDOMNode::FindNode(Name);
  TAVLTreeNode* Entry = FChildNameIndex->FindKey(&Name, CompareNameWithNode);
  return Entry != nullptr ? static_cast<TDOMNode*>(Entry->Data) : nullptr;
}

void TDOMNode_WithChildren::CloneChildren(TDOMNode* Copy, TDOMDocument* CloneOwner) {
  MakePendingChild();
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling) {
    std::unique_ptr<TDOMNode> ChildCopy(Child->CloneNode(true, CloneOwner));
    Copy->AppendChild(ChildCopy.get());
    ChildCopy.release();
  }
}

void TDOMNode_WithChildren::MakeValueChild() const {
  // Only attributes have pending values; making the child changes no observable state.
  const_cast<TDOMAttr*>(static_cast<const TDOMAttr*>(this))->MakeValueChildNow();
}

void TDOMNode_WithChildren::AddToChildIndex(TDOMNode* NewChild) {
  if (FChildNameIndex != nullptr) {
    FChildNameIndex->Add(NewChild);
    return;
  }
  // Appends after the sixth child only extend the list; the index waits for its first use.
  if (FChildIndexDeferred && NewChild == FLastChild)
    return;
  int Count = 0;
  for (TDOMNode* Child = FFirstChild; Child != nullptr && Count < tuning::ChildIndexThreshold;
       Child = Child->FNextSibling)
    ++Count;
  if (Count < tuning::ChildIndexThreshold)
    return;
  if (NewChild == FLastChild) {
    FChildIndexDeferred = true;
    return;
  }
  BuildChildIndex();
}

void TDOMNode_WithChildren::BuildChildIndex() const {
  // Build into a local tree first, so that a failure leaves the node without an index
  // rather than with a partial one.
  std::unique_ptr<TAVLTree> Index(new TAVLTree(CompareNodeNames));
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    Index->Add(Child);
  FChildNameIndex = Index.release();
  FChildIndexDeferred = false;
}

void TDOMNode_WithChildren::RemoveFromChildIndex(TDOMNode* OldChild) {
  if (FChildNameIndex != nullptr)
    FChildNameIndex->Remove(OldChild);
}

void TDOMNode_WithChildren::DetachChild(TDOMNode* Child) {
  MakePendingChild();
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
  if (FNameIndex != nullptr && !FNameIndex->IsCurrent())
    DropNameIndex();
  return FNameIndex;
}

void TDOMNamedNodeMap::DropNameIndex() const {
  delete FNameIndex;
  FNameIndex = nullptr;
}

TDOMNamedNodeMap::TNameIndex* TDOMNamedNodeMap::NameIndexForLookup() const {
  if (TNameIndex* Index = CurrentNameIndex())
    return Index;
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

std::int32_t TDOMNamedNodeMap::IndexOfName(std::string_view Name) const {
  if (const TNameIndex* Index = NameIndexForLookup())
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
        TDOMNodePool::Allocate(PoolOf(FOwnerDocument), Capacity * sizeof(TDOMNode*)));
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

TDOMNode* TDOMNamedNodeMap::Item(std::int32_t Index) const {
  if (Index < 0 || Index >= Length())
    throw EListError(FormatMessage("List index (%d) out of bounds", std::to_string(Index)));
  TDOMNode* Entry = Items()[static_cast<std::size_t>(Index)];
  return IsValueEntry(Entry) ? MakeItem(static_cast<std::size_t>(Index)) : Entry;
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

bool TDOMNamedNodeMap::PutNamedValue(std::string_view Name, std::string_view Value,
                                     bool Replace) {
  // A large map's item keeps its name itself, and the index's slot for the name loads
  // while the item is made: a large index is mostly out of the cache.
  TNameIndex* Index = NameIndexForLookup();
  const std::uint32_t Hash = Index != nullptr ? TNameIndex::HashOf(Name) : 0;
  TDOMNode* Entry;
  if (Index != nullptr) {
    Index->Prefetch(Hash);
    Entry = NewOwnNameEntry(PoolOf(FOwnerDocument), Name, Value);
  } else {
    Entry = NewValueEntry(PoolOf(FOwnerDocument), FOwnerDocument->InternName(Name), Value);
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

TDOMNode* TDOMNamedNodeMap::MakeItem(std::size_t Index) const {
  TDOMNode*& Entry = const_cast<TDOMNamedNodeMap*>(this)->Items()[Index];
  // The attribute lives where its block does: in the pool its name belongs to, or, for an
  // item with a name of its own, that pool's copy of it.
  TDOMNodePool* Pool = TDOMNodePool::PoolOfBlock(ValueBlockOf(Entry));
  const DOMString* Name = &NameOfEntry(Entry);
  if (HasOwnName(Entry) && Pool != nullptr)
    Name = Pool->Intern(*Name);
  std::unique_ptr<TDOMAttr> Attr(TDOMAttr::NewNamed(Pool, FOwnerDocument, Name));
  Attr->FOwnerMap = const_cast<TDOMNamedNodeMap*>(this);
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
  MakeAttributeMap();
  if (FAttributes == nullptr)
    FAttributes = new (PoolOf(FOwnerDocument)) TDOMNamedNodeMap(FOwnerDocument);
  return FAttributes;
}

void TDOMElement::MakeAttributeMapNow() const {
  auto* Map = new (PoolOf(FOwnerDocument)) TDOMNamedNodeMap(FOwnerDocument);
  Map->Add(FAttributesEntry); // the first item stays inside the map: nothing to fail
  FAttributes = Map;
}

void TDOMElement::SetNamedValue(std::string_view Name, std::string_view Value) {
  if (FAttributes == nullptr)
    FAttributesEntry = TDOMNamedNodeMap::NewValueEntry(PoolOf(FOwnerDocument),
                                                       FOwnerDocument->InternName(Name), Value);
  else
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

bool TDOMElement::HasNoAttributes() const {
  return FAttributes == nullptr || (!HoldsOnlyValue() && FAttributes->Length() == 0);
}

TDOMNode* TDOMElement::CloneNode(bool Deep, TDOMDocument* CloneOwner) {
  std::unique_ptr<TDOMElement> Copy = NewInPool<TDOMElement>(CloneOwner);
  Copy->SetNodeName(NodeName());
  MakeAttributeMap();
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
  if (HoldsOnlyValue())
    return TDOMNamedNodeMap::NameOfEntry(FAttributesEntry) == Name
               ? DOMString(TDOMNamedNodeMap::ValueOfEntry(FAttributesEntry))
               : DOMString();
  const std::int32_t Found = FAttributes != nullptr ? FAttributes->IndexOfName(Name) : -1;
  if (Found < 0)
    return DOMString();
  std::string_view Value;
  if (FAttributes->PeekItem(Found, Value))
    return DOMString(Value);
  return FAttributes->Item(Found)->GetNodeValue();
}

void TDOMElement::SetAttribute(const DOMString& Name, const DOMString& Value) {
  TDOMNamedNodeMap* Map = GetAttributes();
  const std::int32_t Found = Map->IndexOfName(Name);
  if (Found >= 0) {
    Map->Item(Found)->SetNodeValue(Value);
    return;
  }
  std::unique_ptr<TDOMAttr> Attr = NewInPool<TDOMAttr>(FOwnerDocument);
  Attr->SetNodeName(Name);
  Attr->SetNodeValue(Value);
  Map->Add(Attr.get());
  Attr.release();
}

TDOMAttr* TDOMElement::GetAttributeNode(const DOMString& Name) const {
  MakeAttributeMap();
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
  return FValuePending ? TDOMNamedNodeMap::ValueOfEntry(FPendingValue) : std::string_view();
}

void TDOMAttr::TakePendingValue(TDOMNode* Entry) {
  DropPendingValue();
  FPendingValue = Entry;
  FValuePending = true;
}

void TDOMAttr::SetPendingValue(std::string_view Value) {
  // An attribute that keeps a child index (it once had six children) keeps it, and gets
  // a real text child, as it always did.
  if (FValuePending || (FFirstChild == nullptr && FChildNameIndex == nullptr)) {
    // The block's name is never read for an attribute's own value.
    TakePendingValue(TDOMNamedNodeMap::NewValueEntry(
        FInPool ? TDOMNodePool::PoolOfBlock(this) : nullptr, FName, Value));
    return;
  }
  std::unique_ptr<TDOMText> Text = NewInPool<TDOMText>(FOwnerDocument);
  Text->FNodeValue.assign(Value);
  while (FFirstChild != nullptr)
    RemoveChild(FFirstChild);
  AppendChild(Text.get());
  Text.release();
}

void TDOMAttr::DropPendingValue() {
  if (!FValuePending)
    return;
  TDOMNamedNodeMap::FreeValueEntry(FPendingValue);
  FPendingValue = nullptr;
  FValuePending = false;
}

void TDOMAttr::MakeValueChildNow() {
  // From the attribute's own pool: a detached attribute may outlive its document.
  TDOMNodePool* Pool = FInPool ? TDOMNodePool::PoolOfBlock(this) : nullptr;
  auto* Text = new (Pool) TDOMText(FOwnerDocument);
  Text->FInPool = Pool != nullptr;
  try {
    Text->FNodeValue.assign(PendingValue());
  } catch (...) {
    delete Text;
    throw;
  }
  DropPendingValue();
  AppendNewChild(Text);
}

DOMString TDOMAttr::GetNodeValue() const {
  if (FValuePending)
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
  if (Deep && FValuePending)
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

const DOMString* TDOMDocument::InternName(std::string_view Name) { return NodePool()->Intern(Name); }

TDOMElement* TDOMDocument::NewElement(std::string_view TagName) {
  const DOMString* Interned = NodePool()->Intern(TagName); // first: a failure leaves no node
  auto Node = NewInPool<TDOMElement>(this);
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
  const DOMString* Interned = NodePool()->Intern(Name); // first: a failure leaves no node
  auto Node = NewInPool<TDOMAttr>(this);
  Node->FName = Interned;
  return Node.release();
}

TDOMEntityReference* TDOMDocument::CreateEntityReference(const DOMString&) {
  throw EDOMNotSupported("DOMDocument.CreateEntityReference");
}

TDOMText* TDOMDocument::CreateTextNode(const DOMString& Data) {
  auto Node = NewInPool<TDOMText>(this);
  Node->FNodeValue = Data;
  return Node.release();
}

TDOMText* TDOMDocument::NewTextNode(std::string_view Data) {
  auto Node = NewInPool<TDOMText>(this);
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

} // namespace tes
