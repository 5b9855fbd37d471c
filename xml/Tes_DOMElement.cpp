// Elements, attributes and named node maps, and the compact forms a reader leaves them
// in: a map's attributes as records of a name and a value (bytes of the map's pool or
// views into the input the document keeps, decoded or raw), and the name index of a
// large map.
//
// Invariants of what it holds:
// - An element holds its map or nothing (no attribute yet); the map, with its first
//   record inline, is one block of the element's pool, made at the first request.
// - A map's records (three words each) lie in FFirst while FCapacity is 1, then in
//   FGrown.Array (from the map's pool, doubled when full), in insertion order, with the
//   name index, if any, in FGrown.Index: a map of one record has none. A record without a node is
//   the attribute; once MakeItemNode, SetNamedItem or Add gives it a node, the node is the truth
//   for name and value and the record holds nothing else. Lookups find the first item of a name.
// - A record's name is its pool's interned copy, except in a map past MaxScannedItems
//   items, where the reader's records hold a string of their own (OwnNameFlag). Its bytes
//   are a block of the pool (OwnBytesFlag) or lie in the input the owner document keeps;
//   a raw value holds predefined references only, each checked by the reader. A node made
//   from a record copies the decoded value into its text child and never points at the
//   record or the input, as a detached attribute may outlive the document.
// - A map's name index, while current (no item renamed since it was built: ItemRenames),
//   holds the first position of every distinct name; items only join at the end, so a
//   first position stays first.
// - An attribute in a map has FOwnerMap set, whichever way it came in; one that a map hands
//   back as replaced has it cleared. A node that has been an item has FInNamedMap set, so
//   that renaming it makes every name index stale.
// - A map of the shared pool (a node of the heap's) reaches nothing of its document: its
//   records keep names of their own, and a pool's node it holds marks its pool held
//   outside.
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
#include "xml/Tes_DOMPredefinedEntities.h"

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
  TNameIndex* Index = NameIndex();
  return Index != nullptr && Index->IsCurrent() ? Index : nullptr;
}

void TDOMNamedNodeMap::DropNameIndex() {
  if (FCapacity == 1)
    return; // no index
  delete FGrown.Index;
  FGrown.Index = nullptr;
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
  assert(FCapacity != 1 && "an index only for a grown map");
  FGrown.Index = Index.release();
  return FGrown.Index;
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
  const TRecord* R = Records();
  for (std::uint32_t I = 0; I < FCount; ++I)
    if (R[I].ItemName() == Name)
      return static_cast<std::int32_t>(I);
  return -1;
}

std::int32_t TDOMNamedNodeMap::ScanForInterned(const DOMString* Interned) const {
  const TRecord* R = Records();
  for (std::uint32_t I = 0; I < FCount; ++I) {
    // A record of the map's own has no name of its own here (the map is walked): its name
    // is the same copy or another name.
    if (R[I].Node() == nullptr ? R[I].Name == Interned : R[I].Node()->NodeName() == *Interned)
      return static_cast<std::int32_t>(I);
  }
  return -1;
}

TDOMNamedNodeMap::TDOMNamedNodeMap(TDOMDocument* AOwner) : FOwnerDocument(AOwner) {}

namespace {
// The pool of a map's array and records: the one the map lies in (an element places its
// map in its own pool), null for a map of the shared pool. Such a map may outlive its
// document and reaches nothing of it: its records keep names of their own.
TDOMNodePool* PoolOfMap(const TDOMNamedNodeMap* Map) { return TDOMNodePool::PoolOfBlock(Map); }

} // namespace

void TDOMNamedNodeMap::DecodeValue(TAttributeValue Value, DOMString& Out) {
  std::string_view Rest = Value.Bytes;
  if (!Value.Raw) {
    Out.append(Rest);
    return;
  }
  for (;;) {
    const std::size_t Amp = Rest.find('&');
    Out.append(Rest.substr(0, Amp));
    if (Amp == std::string_view::npos)
      return;
    const std::size_t End = Rest.find(';', Amp);
    const char Byte = End == std::string_view::npos
                          ? '\0'
                          : PredefinedEntityChar(Rest.substr(Amp + 1, End - Amp - 1));
    // The reader checked every reference of a raw value: each is a predefined one.
    assert(Byte != '\0' && "a raw value holds predefined references only");
    if (Byte == '\0') {
      Out += '&';
      Rest.remove_prefix(Amp + 1);
      continue;
    }
    Out += Byte;
    Rest.remove_prefix(End + 1);
  }
}

TDOMNamedNodeMap::~TDOMNamedNodeMap() {
  DropNameIndex();
  if (FCapacity != 1)
    TDOMNodePool::Free(FGrown.Array, FCapacity * sizeof(TRecord));
}

// Most records are an interned name with a view of the input or a copy in the pool, made
// inline; a name of its own (GiveOwnName) is the rare part.
inline TDOMNamedNodeMap::TRecord TDOMNamedNodeMap::NewRecord(TDOMNodePool* Pool,
                                                             const DOMString* Interned,
                                                             TAttributeValue Value, bool Copy) {
  if (Value.Bytes.size() > LengthMask)
    throw std::bad_alloc();
  TRecord Record{Interned, Value.Bytes.data(),
                 Value.Bytes.size() | (Value.Raw ? RawFlag : std::size_t(0))};
  if (Copy && Value.Bytes.empty()) {
    Record.Bytes = nullptr; // nothing of the caller's stays behind
  } else if (Copy) {
    auto* Bytes = static_cast<char*>(TDOMNodePool::Allocate(Pool, Value.Bytes.size()));
    CopyBytes(Bytes, Value.Bytes.data(), Value.Bytes.size());
    Record.Bytes = Bytes;
    Record.LengthAndFlags |= OwnBytesFlag;
  }
  return Record;
}

void TDOMNamedNodeMap::GiveOwnName(TDOMNodePool* Pool, TRecord& Record, std::string_view Name) {
  void* Block = TDOMNodePool::Allocate(Pool, sizeof(DOMString));
  try {
    Record.Name = new (Block) DOMString(Name);
  } catch (...) {
    TDOMNodePool::Free(Block, sizeof(DOMString));
    if (Record.OwnsBytes())
      TDOMNodePool::Free(const_cast<char*>(Record.Bytes), Record.Length());
    throw;
  }
  Record.LengthAndFlags |= OwnNameFlag;
}

inline void TDOMNamedNodeMap::DestroyRecord(const TRecord& Record) {
  if ((Record.LengthAndFlags & (OwnBytesFlag | OwnNameFlag | NodeFlag)) != 0)
    DestroyRecordParts(Record);
}

void TDOMNamedNodeMap::DestroyRecordParts(const TRecord& Record) {
  if (Record.OwnsBytes())
    TDOMNodePool::Free(const_cast<char*>(Record.Bytes), Record.Length());
  if (Record.OwnsName()) {
    const_cast<DOMString*>(Record.Name)->~DOMString();
    TDOMNodePool::Free(const_cast<DOMString*>(Record.Name), sizeof(DOMString));
  }
  delete Record.Node();
}

TDOMNamedNodeMap* TDOMNamedNodeMap::NewWithFirst(TDOMNodePool* Pool, TDOMDocument* Owner,
                                                 const DOMString* Interned, TAttributeValue Value,
                                                 bool Copy) {
  assert(Pool != nullptr && Pool->Intern(*Interned) == Interned && "the name's copy in the pool");
  // The map's block first: a view's record then needs nothing kept across a call.
  void* Block = TDOMNodePool::Allocate(Pool, sizeof(TDOMNamedNodeMap));
  TRecord Record;
  try {
    Record = NewRecord(Pool, Interned, Value, Copy);
  } catch (...) {
    TDOMNodePool::Free(Block, sizeof(TDOMNamedNodeMap));
    throw;
  }
  auto* Map = ::new (Block) TDOMNamedNodeMap(Owner);
  Map->FFirst = Record;
  Map->FCount = 1;
  return Map;
}

void TDOMNamedNodeMap::PutNode(std::uint32_t Index, TDOMNode* Node) {
  NoteItem(Node);
  Records()[Index] = NodeRecord(Node);
}

void TDOMNamedNodeMap::Add(TDOMNode* Node) {
  TNameIndex* Index = CurrentNameIndex();
  Append(NodeRecord(Node), Index, Index != nullptr ? TNameIndex::HashOf(Node->NodeName()) : 0);
  NoteItem(Node);
}

void TDOMNamedNodeMap::NoteItem(TDOMNode* Node) {
  Node->FInNamedMap = true;
  Node->NoteHeld();
  if (Node->NodeType() == ATTRIBUTE_NODE)
    static_cast<TDOMAttr*>(Node)->FOwnerMap = this;
  // A map of the shared pool (a node of the heap's) may outlive the document's tree.
  if (Node->FInPool && PoolOfMap(this) == nullptr)
    TDOMNodePool::PoolOfBlock(Node)->NoteHeldOutside();
}

void TDOMNamedNodeMap::Append(const TRecord& Record, TNameIndex* Index, std::uint32_t Hash) {
  // Room first, in the index too: once the item is in, nothing can fail.
  if (Index != nullptr)
    Index->Reserve(Index->Names() + 1);
  if (FCount == FCapacity) {
    if (FCapacity > std::numeric_limits<std::uint32_t>::max() / 2)
      throw std::bad_alloc();
    const std::uint32_t Capacity = FCapacity * 2;
    auto* Grown =
        static_cast<TRecord*>(TDOMNodePool::Allocate(PoolOfMap(this), Capacity * sizeof(TRecord)));
    std::copy(Records(), Records() + FCount, Grown);
    // A map with one record has no index yet; a grown one keeps its own.
    TNameIndex* Kept = NameIndex();
    if (FCapacity != 1)
      TDOMNodePool::Free(FGrown.Array, FCapacity * sizeof(TRecord));
    FGrown = TGrown{Grown, Kept};
    FCapacity = Capacity;
  }
  Records()[FCount++] = Record;
  if (Index != nullptr)
    Index->Insert(*this, FCount - 1, Hash);
}

TDOMNode* TDOMNamedNodeMap::Item(std::int32_t Index) {
  if (Index < 0 || Index >= Length())
    throw EListError(FormatMessage("List index (%d) out of bounds", std::to_string(Index)));
  TDOMNode* Node = Records()[static_cast<std::size_t>(Index)].Node();
  return Node != nullptr ? Node : MakeItemNode(static_cast<std::size_t>(Index));
}

void TDOMNamedNodeMap::ReportIndexOutOfBounds(std::int32_t Index) {
  throw EListError(FormatMessage("List index (%d) out of bounds", std::to_string(Index)));
}

const DOMString& TDOMNamedNodeMap::ItemName(std::int32_t Index) const {
  return Records()[static_cast<std::size_t>(Index)].ItemName();
}

void TDOMNamedNodeMap::SetNamedValue(std::string_view Name, std::string_view Value) {
  PutNamedValue(Name, {Value, false}, /*Copy=*/true, /*Replace=*/true);
}

bool TDOMNamedNodeMap::AddNamedValue(std::string_view Name, std::string_view Value) {
  return PutNamedValue(Name, {Value, false}, /*Copy=*/true, /*Replace=*/false);
}

bool TDOMNamedNodeMap::AddNamedView(std::string_view Name, TAttributeValue Value) {
  return PutNamedValue(Name, Value, /*Copy=*/false, /*Replace=*/false);
}

bool TDOMNamedNodeMap::AddNamed(std::string_view Name, TAttributeValue Value, bool Copy) {
  return PutNamedValue(Name, Value, Copy, /*Replace=*/false);
}

bool TDOMNamedNodeMap::PutNamedValue(std::string_view Name, TAttributeValue Value, bool Copy,
                                     bool Replace) {
  TDOMNodePool* Pool = PoolOfMap(this);
  if (Pool != nullptr && NameIndex() == nullptr &&
      FCount <= static_cast<std::uint32_t>(MaxScannedItems)) {
    // The common case: a small map, walked for the interned name.
    const DOMString* Interned = Pool->Intern(Name);
    const std::int32_t Found = ScanForInterned(Interned);
    if (Found >= 0 && !Replace)
      return false;
    return PutRecordAt(Found, NewRecord(Pool, Interned, Value, Copy), nullptr, 0, Replace);
  }
  // A large map's record keeps its name itself, as does every record of a map of the
  // shared pool, and the index's slot for the name loads while the record is made: a
  // large index is mostly out of the cache.
  TNameIndex* Index = NameIndexForLookup();
  const DOMString* Interned = nullptr;
  std::uint32_t Hash = 0;
  std::int32_t Found;
  if (Index != nullptr) {
    Hash = TNameIndex::HashOf(Name);
    Index->Prefetch(Hash);
    Found = Index->Find(*this, Name, Hash);
  } else if (Pool != nullptr) {
    Interned = Pool->Intern(Name);
    Found = ScanForInterned(Interned);
  } else {
    Found = ScanForName(Name);
  }
  if (Found >= 0 && !Replace)
    return false;
  TRecord Record = NewRecord(Pool, Interned, Value, Copy);
  if (Interned == nullptr)
    GiveOwnName(Pool, Record, Name);
  return PutRecordAt(Found, Record, Index, Hash, Replace);
}

bool TDOMNamedNodeMap::PutRecordAt(std::int32_t Found, const TRecord& Record, TNameIndex* Index,
                                   std::uint32_t Hash, bool Replace) {
  if (Found >= 0) {
    assert(Replace && "a kept name adds nothing");
    static_cast<void>(Replace);
    TRecord& Replaced = Records()[Found];
    DestroyRecord(Replaced);
    Replaced = Record;
    return true;
  }
  try {
    Append(Record, Index, Hash);
  } catch (...) {
    DestroyRecord(Record);
    throw;
  }
  return true;
}

TDOMNode* TDOMNamedNodeMap::MakeItemNode(std::size_t Index) {
  // The attribute and its text lie in the map's pool; the text holds a copy of the value,
  // decoded, so that the attribute owes nothing to the record or the document's input.
  TRecord& R = Records()[Index];
  TDOMNodePool* Pool = PoolOfMap(this);
  const DOMString* Name = R.Name;
  if (R.OwnsName() && Pool != nullptr)
    Name = Pool->Intern(*Name);
  std::unique_ptr<TDOMAttr> Attr(TDOMAttr::NewNamed(Pool, FOwnerDocument, Name));
  if (R.Length() != 0) {
    std::unique_ptr<TDOMText> Text = TDOMNode::NewInPool<TDOMText>(FOwnerDocument, Pool);
    DecodeValue(R.Value(), Text->FNodeValue);
    Attr->AppendNewChild(Text.release());
  }
  Attr->FOwnerMap = this;
  Attr->FInNamedMap = true;
  DestroyRecord(R);
  R = NodeRecord(Attr.release());
  return R.Node();
}

void TDOMNamedNodeMap::DestroyItems() {
  DropNameIndex();
  for (std::uint32_t I = 0; I < FCount; ++I)
    DestroyRecord(Records()[I]);
  FCount = 0;
}

// Arg is marked as this map's (NoteItem) once it is in: a call that fails changes nothing.
TDOMNode* TDOMNamedNodeMap::SetNamedItem(TDOMNode* Arg) {
  if (Arg->OwnerDocument() != FOwnerDocument)
    throw EDOMWrongDocument("NamedNodeMap.SetNamedItem");
  if (Arg->NodeType() == ATTRIBUTE_NODE && static_cast<TDOMAttr*>(Arg)->FOwnerMap != nullptr)
    throw EDOMInUseAttribute("NamedNodeMap.SetNamedItem");
  const std::int32_t Found = IndexOfName(Arg->NodeName());
  if (Found >= 0) {
    // The replaced item goes back to the caller, as a node.
    TDOMNode* Replaced = Item(Found);
    // A node already in the map under its name replaces nothing: handing it back as
    // replaced would give the caller a node the map still holds.
    if (Replaced == Arg)
      return nullptr;
    PutNode(static_cast<std::uint32_t>(Found), Arg);
    // The caller's now, free to go into a map again.
    if (Replaced->NodeType() == ATTRIBUTE_NODE)
      static_cast<TDOMAttr*>(Replaced)->FOwnerMap = nullptr;
    Replaced->NoteLoose();
    return Replaced;
  }
  Add(Arg);
  return nullptr;
}

// --- Elements ------------------------------------------------------------------------

TDOMElement::~TDOMElement() {
  if (FAttributes != nullptr) {
    FAttributes->DestroyItems();
    delete FAttributes;
    FAttributes = nullptr;
  }
}

// An attribute node whose children are leaves of the discarded pools is released with
// them in place; any other is destroyed as usual (its destructor keeps deep trees off the
// stack).
void TDOMElement::ReleaseAttributeRecordsInPlace() {
  TDOMNamedNodeMap& Map = *FAttributes;
  Map.DropNameIndex();
  const TDOMNamedNodeMap::TRecord* Records = Map.Records();
  for (std::uint32_t I = 0; I < Map.FCount; ++I) {
    const TDOMNamedNodeMap::TRecord& Record = Records[I];
    if ((Record.LengthAndFlags & (TDOMNamedNodeMap::NodeFlag | TDOMNamedNodeMap::OwnNameFlag)) == 0)
      continue; // a view or bytes of the pool: nothing outside it
    if (Record.OwnsName())
      std::destroy_at(const_cast<DOMString*>(Record.Name)); // its block and the bytes: the pool's
    TDOMNode* Node = Record.Node();
    if (Node == nullptr)
      continue;
    bool InPlace = Node->ReleasableInPlace() && !Node->FIsElement;
    for (const TDOMNode* Child = Node->StoredFirstChild(); InPlace && Child != nullptr;
         Child = Child->NextSibling())
      InPlace =
          Child->ReleasableInPlace() && !Child->FIsElement && Child->StoredFirstChild() == nullptr;
    if (!InPlace) {
      delete Node;
      continue;
    }
    for (TDOMNode* Child = const_cast<TDOMNode*>(Node->StoredFirstChild()); Child != nullptr;
         Child = Child->NextSibling())
      Child->ReleaseInPlace();
    Node->ReleaseInPlace();
  }
  Map.FCount = 0;
}

TDOMNamedNodeMap* TDOMElement::GetAttributes() {
  NoteChanged(); // the map is handed out: what it holds may change
  if (FAttributes == nullptr)
    FAttributes = new (PartsPool()) TDOMNamedNodeMap(FOwnerDocument);
  return FAttributes;
}

// The first attribute makes the map with its record in one step: no name to meet. A node
// of the heap's map is of the shared pool, whose records name themselves (the map's own
// steps).
void TDOMElement::SetNamedValue(std::string_view Name, std::string_view Value) {
  NoteChanged();
  TDOMNodePool* Pool = FAttributes == nullptr ? PartsPool() : nullptr;
  if (Pool == nullptr) {
    GetAttributes()->SetNamedValue(Name, Value);
    return;
  }
  AddFirstNamed(Pool, Pool->Intern(Name), {Value, false}, /*Copy=*/true);
}

bool TDOMElement::AddNamedValue(std::string_view Name, std::string_view Value) {
  return AddNamed(Name, {Value, false}, /*Copy=*/true);
}

bool TDOMElement::AddNamedView(std::string_view Name, TAttributeValue Value) {
  return AddNamed(Name, Value, /*Copy=*/false);
}

// The first attribute makes the map with its record in one step: no name to meet.
bool TDOMElement::AddNamed(std::string_view Name, TAttributeValue Value, bool Copy) {
  NoteChanged();
  TDOMNodePool* Pool = FAttributes == nullptr ? PartsPool() : nullptr;
  if (Pool == nullptr)
    return GetAttributes()->AddNamed(Name, Value, Copy);
  AddFirstNamed(Pool, Pool->Intern(Name), Value, Copy);
  return true;
}

void TDOMElement::AddFirstNamed(TDOMNodePool* Pool, const DOMString* Interned,
                                TAttributeValue Value, bool Copy) {
  assert(FAttributes == nullptr && "an element without attributes");
  assert(Pool == PartsPool() && "the element's pool");
  assert(!FInLayout && "a reader adds to elements it has not marked yet");
  FAttributes = TDOMNamedNodeMap::NewWithFirst(Pool, FOwnerDocument, Interned, Value, Copy);
}

std::string_view TDOMElement::LayoutInput() const {
  const TDOMNodePool* Pool = FInPool ? PartsPool() : nullptr;
  return Pool != nullptr ? Pool->LayoutInput() : std::string_view();
}

std::int32_t TDOMElement::AttributeCount() const {
  return FAttributes != nullptr ? FAttributes->Length() : 0;
}

bool TDOMElement::HasNoAttributes() const {
  return FAttributes == nullptr || FAttributes->Length() == 0;
}

TDOMNode* TDOMElement::CloneNode(bool Deep, TDOMDocument* CloneOwner) {
  std::unique_ptr<TDOMElement> Copy = NewInPool<TDOMElement>(CloneOwner);
  Copy->SetNodeName(NodeName());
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
  const std::int32_t Found =
      FAttributes != nullptr ? static_cast<const TDOMNamedNodeMap*>(FAttributes)->IndexOfName(Name)
                             : -1;
  if (Found < 0)
    return DOMString();
  const TDOMNamedNodeMap::TItemView Attribute = FAttributes->ItemView(Found);
  if (!Attribute.ValueIsBytes)
    return Attribute.Node->GetNodeValue();
  DOMString Value;
  TDOMNamedNodeMap::DecodeValue({Attribute.Bytes, Attribute.BytesRaw}, Value);
  return Value;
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
  NoteChanged(); // the node handed out may be changed
  const std::int32_t Found = FAttributes != nullptr ? FAttributes->IndexOfName(Name) : -1;
  return Found >= 0 ? dynamic_cast<TDOMAttr*>(FAttributes->Item(Found)) : nullptr;
}

// --- Attributes ----------------------------------------------------------------------

TDOMAttr::TDOMAttr(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
  FNodeType = ATTRIBUTE_NODE;
}

TDOMAttr* TDOMAttr::NewNamed(TDOMNodePool* Pool, TDOMDocument* Owner, const DOMString* Name) {
  std::unique_ptr<TDOMAttr> Attr(PlaceInPool<TDOMAttr>(Pool, Owner));
  Attr->FInPool = Pool != nullptr;
  if (Pool != nullptr)
    Attr->FName = Name;
  else
    Attr->SetNodeName(*Name);
  return Attr.release();
}

void TDOMAttr::CheckRenameInMap(std::string_view Name) {
  if (FOwnerMap == nullptr || NodeName() == Name)
    return;
  if (FOwnerMap->IndexOfName(Name) >= 0)
    throw EDOMInUseAttribute("Attr.SetNodeName");
}

void TDOMAttr::ReplaceValue(std::string_view Value) {
  std::unique_ptr<TDOMText> Text = NewInPool<TDOMText>(FOwnerDocument, PartsPool());
  Text->FNodeValue.assign(Value);
  while (FFirstChild != nullptr)
    RemoveChild(FFirstChild);
  AppendChild(Text.get());
  Text.release();
}

DOMString TDOMAttr::GetNodeValue() const {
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
  ReplaceValue(AValue);
  FSpecified = true;
}

TDOMNode* TDOMAttr::CloneNode(bool Deep, TDOMDocument* CloneOwner) {
  std::unique_ptr<TDOMAttr> Copy = NewInPool<TDOMAttr>(CloneOwner);
  Copy->SetNodeName(NodeName());
  Copy->FSpecified = FSpecified;
  if (Deep)
    CloneChildren(Copy.get(), CloneOwner);
  return Copy.release();
}

} // namespace tes
