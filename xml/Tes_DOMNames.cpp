// The name table of a document's node pool: open addressing with linear probing over a
// hash of the name's bytes, read a word at a time.
#include "xml/Tes_DOMNames.h"

#include <cstring>

namespace tes {
namespace {

constexpr std::size_t KeyBytes = 16; // names up to this long are their own key
constexpr std::size_t FirstSlotCount = 64;

std::uint64_t Load8(const char* P) {
  std::uint64_t Word;
  std::memcpy(&Word, P, 8);
  return Word;
}

std::uint64_t Load4(const char* P) {
  std::uint32_t Word;
  std::memcpy(&Word, P, 4);
  return Word;
}

std::uint64_t Byte(const char* P) { return static_cast<unsigned char>(*P); }

std::uint64_t Mix(std::uint64_t H, std::uint64_t Word) {
  H = (H ^ Word) * 0xFF51AFD7ED558CCDull;
  return H ^ (H >> 32);
}

} // namespace

TDOMNameTable::TKey TDOMNameTable::KeyOf(std::string_view Name) {
  const char* P = Name.data();
  const std::size_t N = Name.size();
  TKey Key;
  Key.Length = N;
  if (N >= 8) {
    Key.Head = Load8(P);
    Key.Tail = Load8(P + N - 8);
  } else if (N >= 4) {
    Key.Head = Load4(P) | Load4(P + N - 4) << 32;
  } else if (N > 0) {
    Key.Head = Byte(P) | Byte(P + N / 2) << 8 | Byte(P + N - 1) << 16;
  }
  return Key;
}

std::uint64_t TDOMNameTable::HashOf(const TKey& Key, std::string_view Name) {
  // The two key words are multiplied independently, so the common short names take one
  // multiplication's latency; longer names mix in their middle words as well.
  std::uint64_t H = (Key.Head ^ Key.Length) * 0x9E3779B97F4A7C15ull ^
                    Key.Tail * 0xC2B2AE3D27D4EB4Full;
  for (std::size_t I = 8; I + 8 < Name.size(); I += 8)
    H = Mix(H, Load8(Name.data() + I));
  return H ^ (H >> 29) ^ (H >> 47);
}

const std::string* TDOMNameTable::Intern(std::string_view Name) {
  if (FSlots.empty()) {
    FSlots.resize(FirstSlotCount);
    FMask = FirstSlotCount - 1;
  }
  const TKey Key = KeyOf(Name);
  for (std::size_t I = HashOf(Key, Name) & FMask;; I = (I + 1) & FMask) {
    TSlot& Slot = FSlots[I];
    if (Slot.Name == nullptr)
      return Add(Slot, Key, Name);
    if (Slot.Key.Head == Key.Head && Slot.Key.Tail == Key.Tail &&
        Slot.Key.Length == Key.Length && (Key.Length <= KeyBytes || *Slot.Name == Name))
      return Slot.Name;
  }
}

const std::string* TDOMNameTable::Add(TSlot& Slot, const TKey& Key, std::string_view Name) {
  FNames.emplace_back(Name);
  const std::string* Added = &FNames.back();
  Slot.Key = Key;
  Slot.Name = Added;
  if (FNames.size() * 2 > FSlots.size())
    Grow();
  return Added;
}

void TDOMNameTable::Grow() {
  std::vector<TSlot> Slots(FSlots.size() * 2);
  const std::size_t Mask = Slots.size() - 1;
  for (const TSlot& Old : FSlots) {
    if (Old.Name == nullptr)
      continue;
    std::size_t I = HashOf(Old.Key, *Old.Name) & Mask;
    while (Slots[I].Name != nullptr)
      I = (I + 1) & Mask;
    Slots[I] = Old;
  }
  FSlots.swap(Slots);
  FMask = Mask;
}

} // namespace tes
