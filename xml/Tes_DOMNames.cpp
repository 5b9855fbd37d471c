// The name table of a document's node pool: open addressing with linear probing over a
// hash of the name's bytes, read eight at a time.
#include "xml/Tes_DOMNames.h"

#include <cstring>

namespace tes {
namespace {

std::uint64_t Mix(std::uint64_t H, std::uint64_t Word) {
  H = (H ^ Word) * 0xFF51AFD7ED558CCDull;
  return H ^ (H >> 32);
}

std::uint64_t HashName(std::string_view Name) {
  const char* P = Name.data();
  std::size_t N = Name.size();
  std::uint64_t H = 0x9E3779B97F4A7C15ull ^ N;
  for (; N >= 8; P += 8, N -= 8) {
    std::uint64_t Word;
    std::memcpy(&Word, P, 8);
    H = Mix(H, Word);
  }
  if (N != 0) {
    std::uint64_t Word = 0;
    std::memcpy(&Word, P, N);
    H = Mix(H, Word);
  }
  return Mix(H, 0);
}

constexpr std::size_t FirstSlotCount = 64;

} // namespace

const std::string* TDOMNameTable::Intern(std::string_view Name) {
  if (FSlots.empty())
    FSlots.resize(FirstSlotCount);
  const std::uint64_t Hash = HashName(Name);
  const std::size_t Mask = FSlots.size() - 1;
  for (std::size_t I = Hash & Mask;; I = (I + 1) & Mask) {
    TSlot& Slot = FSlots[I];
    if (Slot.Name == nullptr) {
      FNames.emplace_back(Name);
      Slot.Hash = Hash;
      Slot.Name = &FNames.back();
      if (FNames.size() * 2 > FSlots.size())
        Grow();
      return &FNames.back();
    }
    if (Slot.Hash == Hash && *Slot.Name == Name)
      return Slot.Name;
  }
}

void TDOMNameTable::Grow() {
  std::vector<TSlot> Slots(FSlots.size() * 2);
  const std::size_t Mask = Slots.size() - 1;
  for (const TSlot& Old : FSlots) {
    if (Old.Name == nullptr)
      continue;
    std::size_t I = Old.Hash & Mask;
    while (Slots[I].Name != nullptr)
      I = (I + 1) & Mask;
    Slots[I] = Old;
  }
  FSlots.swap(Slots);
}

} // namespace tes
