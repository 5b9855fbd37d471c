// Elements, attributes and named node maps, and the compact forms a reader leaves them
// in: an element's one attribute in place of its map, map items as a name and a value,
// an attribute's value as bytes (pending), and the name index of a large map.
//
// Invariants of what it holds:
// - An element holds in its one word either nothing, its map, or its one attribute as a
//   tagged name-and-value block (HoldsOnlyValue); the map is made at the first request.
// - A map's items lie in FFirst while FCapacity is 1, then in FArray (from the map's
//   pool, doubled when full), in insertion order. Each item is a node or a block tagged
//   ValueEntryTag (also OwnNameTag where the block holds its name itself), until
//   UnfoldItem makes it a TDOMAttr in the same place. Lookups find the first item of a
//   name.
// - A map's name index, while current (no item renamed since it was built: ItemRenames),
//   holds the first position of every distinct name; items only join at the end, so a
//   first position stays first.
// - An attribute in a map has FOwnerMap set; a node that has been an item has
//   FInNamedMap set, so that renaming it makes every name index stale.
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

#include "support/ByteScan.h"
#include "support/ZeroedTable.h"
#include "xml/Tes_DOMInternal.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace tes {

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
  if (!IsValueEntry(Entry)) {
    Entry->FInNamedMap = true;
    Entry->NoteHeld();
  }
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
    Replaced->NoteLoose();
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

// An attribute node whose children are leaves of the discarded pools is released with
// them in place; any other is destroyed as usual (its destructor keeps deep trees off the
// stack).
void TDOMElement::ReleaseAttributesInPlace() {
  if (HoldsOnlyValue() || FAttributes == nullptr)
    return; // blocks of the pool alone
  TDOMNamedNodeMap& Map = *FAttributes;
  Map.DropNameIndex();
  for (std::uint32_t I = 0; I < Map.FCount; ++I) {
    TDOMNode* Entry = Map.Items()[I];
    if (TDOMNamedNodeMap::IsValueEntry(Entry)) {
      if (TDOMNamedNodeMap::HasOwnName(Entry))
        std::destroy_at(std::launder(reinterpret_cast<DOMString*>(
            const_cast<char*>(TDOMNamedNodeMap::ValueBlockOf(Entry)))));
      continue;
    }
    bool InPlace = Entry->ReleasableInPlace() && !Entry->FIsElement;
    for (const TDOMNode* Child = Entry->StoredFirstChild(); InPlace && Child != nullptr;
         Child = Child->NextSibling())
      InPlace =
          Child->ReleasableInPlace() && !Child->FIsElement && Child->StoredFirstChild() == nullptr;
    if (!InPlace) {
      delete Entry;
      continue;
    }
    for (TDOMNode* Child = const_cast<TDOMNode*>(Entry->StoredFirstChild()); Child != nullptr;
         Child = Child->NextSibling())
      Child->ReleaseInPlace();
    Entry->ReleaseInPlace();
  }
  Map.FCount = 0;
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
  auto* Attr = PlaceInPool<TDOMAttr>(Pool, Owner);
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

} // namespace tes
