// The name table of a document's node pool: open addressing with linear probing over a
// hash of the name's bytes, read a word at a time.
#include "xml/Tes_DOMNames.h"

#include <utility>

#include "support/Tuning.h"

namespace tes {
namespace {

constexpr std::size_t FirstSlotCount = tuning::NameTableFirstSlots;

} // namespace

const std::string* TDOMNameTable::InternSlow(std::string_view Name) {
  if (FSlots.Size() == 0) {
    FSlots = TZeroedTable<TSlot>(FirstSlotCount);
    FMask = FirstSlotCount - 1;
  }
  const TKey Key = KeyOf(Name);
  std::size_t I = HashOf(Key, Name) & FMask;
  for (;; I = (I + 1) & FMask) {
    const TSlot& Slot = FSlots[I];
    if (Slot.Name == nullptr)
      break;
    if (Slot.Key.Head == Key.Head && Slot.Key.Tail == Key.Tail && Slot.Key.Length == Key.Length &&
        (Key.Length <= KeyBytes || *Slot.Name == Name))
      return Slot.Name;
  }
  FNames.emplace_back(Name);
  const std::string* Added = &FNames.back();
  FSlots[I].Key = Key;
  FSlots[I].Name = Added;
  if (FNames.size() * 2 > FSlots.Size())
    Grow();
  return Added;
}

void TDOMNameTable::Grow() {
  TZeroedTable<TSlot> Slots(FSlots.Size() * 2);
  const std::size_t Mask = Slots.Size() - 1;
  for (std::size_t J = 0; J < FSlots.Size(); ++J) {
    const TSlot& Old = FSlots[J];
    if (Old.Name == nullptr)
      continue;
    std::size_t I = HashOf(Old.Key, *Old.Name) & Mask;
    while (Slots[I].Name != nullptr)
      I = (I + 1) & Mask;
    Slots[I] = Old;
  }
  FSlots = std::move(Slots);
  FMask = Mask;
}

} // namespace tes
