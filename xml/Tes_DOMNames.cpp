// The name table of a document's node pool: open addressing with linear probing over a
// hash of the name's bytes, read a word at a time; the slots point to entries kept in chunks.
#include "xml/Tes_DOMNames.h"

#include <utility>

#include "support/Tuning.h"

namespace tes {
namespace {

constexpr std::size_t FirstSlotCount = tuning::NameTableFirstSlots;
static_assert(FirstSlotCount >= 2 && (FirstSlotCount & (FirstSlotCount - 1)) == 0,
              "the first slot count is a power of two");

constexpr unsigned SlotBits(std::size_t Count) {
  unsigned Bits = 0;
  while ((std::size_t{1} << Bits) < Count)
    ++Bits;
  return Bits;
}
// The first chunk holds as many names as the first slots do.
constexpr std::size_t FirstChunkEntries = FirstSlotCount / 2;

} // namespace

const std::string* TDOMNameTable::InternLong(std::string_view Name) {
  const TKey Key = KeyOf(Name);
  std::size_t I;
  if (const std::string* Found = Find(Name, Key, I))
    return Found;
  return Add(Name, Key, I);
}

const std::string* TDOMNameTable::Add(std::string_view Name, const TKey& Key, std::size_t I) {
  if ((FCount + 1) * 2 > FSlots.Size()) {
    Grow();
    I = HomeOf(HashOf(Key, Name), FShift);
    while (FSlots[I] != nullptr)
      I = (I + 1) & FMask;
  }
  if (FChunks.empty() || FChunks.back().size() == FChunks.back().capacity()) {
    std::vector<TEntry> Chunk;
    Chunk.reserve(FChunks.empty() ? FirstChunkEntries : FChunks.back().capacity() * 2);
    FChunks.reserve(FChunks.size() + 1);
    FChunks.push_back(std::move(Chunk));
  }
  FChunks.back().emplace_back(Key, Name);
  const TEntry* Added = &FChunks.back().back();
  FSlots[I] = Added;
  ++FCount;
  return &Added->Name;
}

void TDOMNameTable::Grow() {
  TZeroedTable<const TEntry*> Slots(FSlots.Size() == 0 ? FirstSlotCount : FSlots.Size() * 2);
  const std::size_t Mask = Slots.Size() - 1;
  const unsigned Shift = FSlots.Size() == 0 ? 64 - SlotBits(FirstSlotCount) : FShift - 1;
  for (std::size_t J = 0; J < FSlots.Size(); ++J) {
    const TEntry* Entry = FSlots[J];
    if (Entry == nullptr)
      continue;
    std::size_t I = HomeOf(HashOf(Entry->Key, Entry->Name), Shift);
    while (Slots[I] != nullptr)
      I = (I + 1) & Mask;
    Slots[I] = Entry;
  }
  FSlots = std::move(Slots);
  FMask = Mask;
  FShift = Shift;
}

} // namespace tes
