// The name table of a document's node pool: one string per distinct node name, found by
// the name's bytes, so that the many nodes of a document that share a name share one
// string and a reader can look a name up straight from its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "support/ZeroedTable.h"

namespace tes {

class TDOMNameTable {
public:
  // The table's string equal to Name, added on first use. The string stays where it is
  // as long as the table. Names of up to 16 bytes that the table holds already, which is
  // nearly every lookup a reader makes, are found inline.
  const std::string* Intern(std::string_view Name) {
    if (Name.size() <= KeyBytes && FSlots.Size() != 0) {
      const TKey Key = KeyOf(Name);
      for (std::size_t I = HashOf(Key, Name) & FMask;; I = (I + 1) & FMask) {
        const TSlot& Slot = FSlots[I];
        if (Slot.Name == nullptr)
          break;
        if (Slot.Key.Head == Key.Head && Slot.Key.Tail == Key.Tail && Slot.Key.Length == Key.Length)
          return Slot.Name;
      }
    }
    return InternSlow(Name);
  }
  std::size_t Count() const { return FNames.size(); }

private:
  // A name's length and two words of its bytes: the first and the last eight, or for a
  // shorter name its bytes packed into the first word. Up to 16 bytes the key is the
  // name itself, so most lookups compare keys and never touch a string.
  struct TKey {
    std::uint64_t Head = 0;
    std::uint64_t Tail = 0;
    std::size_t Length = 0;
  };
  struct TSlot {
    TKey Key;
    const std::string* Name = nullptr; // null: the slot is free
  };
  static constexpr std::size_t KeyBytes = 16;

  static std::uint64_t Load8(const char* P) {
    std::uint64_t Word;
    std::memcpy(&Word, P, 8);
    return Word;
  }
  static std::uint64_t Load4(const char* P) {
    std::uint32_t Word;
    std::memcpy(&Word, P, 4);
    return Word;
  }
  static TKey KeyOf(std::string_view Name) {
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
      Key.Head = static_cast<unsigned char>(P[0]) |
                 static_cast<std::uint64_t>(static_cast<unsigned char>(P[N / 2])) << 8 |
                 static_cast<std::uint64_t>(static_cast<unsigned char>(P[N - 1])) << 16;
    }
    return Key;
  }
  // The two key words are multiplied independently, so the common short names take one
  // multiplication's latency; longer names mix in their middle words as well.
  static std::uint64_t HashOf(const TKey& Key, std::string_view Name) {
    std::uint64_t H =
        (Key.Head ^ Key.Length) * 0x9E3779B97F4A7C15ull ^ Key.Tail * 0xC2B2AE3D27D4EB4Full;
    for (std::size_t I = 8; I + 8 < Name.size(); I += 8)
      H = ((H ^ Load8(Name.data() + I)) * 0xFF51AFD7ED558CCDull) ^ (H >> 32);
    return H ^ (H >> 29) ^ (H >> 47);
  }
  // Every other lookup: longer names, new names, the first lookup of the table.
  const std::string* InternSlow(std::string_view Name);
  void Grow();

  std::deque<std::string> FNames; // a deque keeps its strings in place as it grows
  TZeroedTable<TSlot> FSlots;     // open addressing, a power of two, at most half full
  std::size_t FMask = 0;          // the number of slots less one
};

} // namespace tes
