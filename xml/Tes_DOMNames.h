// The name table of a document's node pool: one string per distinct node name, found by
// the name's bytes, so that the many nodes of a document that share a name share one
// string and a reader can look a name up straight from its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/ZeroedTable.h"

namespace tes {

class TDOMNameTable {
public:
  // The table's string equal to Name, added on first use. The string stays where it is
  // as long as the table. A name of up to 16 bytes that the table holds already, which
  // is nearly every lookup a reader makes, is found inline by its key alone.
  const std::string* Intern(std::string_view Name) {
    if (Name.size() > KeyBytes)
      return InternLong(Name);
    const TKey Key = KeyOf(Name);
    std::size_t I;
    if (const std::string* Found = Find(Name, Key, I))
      return Found;
    return Add(Name, Key, I);
  }
  std::size_t Count() const { return FCount; }

private:
  // A name's length and two words of its bytes: the first and the last eight, or for a
  // shorter name its bytes packed into the first word. Up to 16 bytes the key is the
  // name itself, so most lookups compare keys and never touch a string.
  struct TKey {
    std::uint64_t Head = 0;
    std::uint64_t Tail = 0;
    std::size_t Length = 0;
    bool operator==(const TKey& Other) const {
      return Head == Other.Head && Tail == Other.Tail && Length == Other.Length;
    }
  };
  // A name with its key. Entries never move: they live in chunks that are allocated
  // whole and filled in order, and each slot points to one.
  struct TEntry {
    TEntry(const TKey& Key, std::string_view Name) : Key(Key), Name(Name) {}
    TKey Key;
    std::string Name;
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
  // multiplication's latency; longer names mix in their middle words as well. The high
  // bits of a product depend on all bits of its factor, so a slot is found by those.
  static std::uint64_t HashOf(const TKey& Key, std::string_view Name) {
    std::uint64_t H =
        (Key.Head ^ Key.Length) * 0x9E3779B97F4A7C15ull ^ Key.Tail * 0xC2B2AE3D27D4EB4Full;
    for (std::size_t I = 8; I + 8 < Name.size(); I += 8)
      H = ((H ^ Load8(Name.data() + I)) * 0xFF51AFD7ED558CCDull) ^ (H >> 32);
    return H;
  }
  // The first slot to probe for Hash in a table of 2^(64 - Shift) slots.
  static std::size_t HomeOf(std::uint64_t Hash, unsigned Shift) {
    return static_cast<std::size_t>(Hash >> Shift);
  }
  // The table's string equal to Name, or null with I the free slot where Name goes (any
  // I while the table has no slots yet). Up to 16 bytes the keys alone decide.
  const std::string* Find(std::string_view Name, const TKey& Key, std::size_t& I) const {
    I = HomeOf(HashOf(Key, Name), FShift);
    if (FSlots.Size() == 0)
      return nullptr;
    for (;; I = (I + 1) & FMask) {
      const TEntry* Entry = FSlots[I];
      if (Entry == nullptr)
        return nullptr;
      if (Entry->Key == Key && (Name.size() <= KeyBytes || Entry->Name == Name))
        return &Entry->Name;
    }
  }
  // A name over 16 bytes, whose key does not hold all its bytes.
  const std::string* InternLong(std::string_view Name);
  // A name the table lacks, whose probe ended at the free slot I. When memory is short it
  // raises std::bad_alloc with the table holding the names it held (its slots perhaps
  // grown), which takes the name on a later call.
  const std::string* Add(std::string_view Name, const TKey& Key, std::size_t I);
  void Grow();

  // The entries: each chunk is reserved whole (at twice the size of the one before) and
  // never reallocates, so an entry stays where it is as long as the table.
  std::vector<std::vector<TEntry>> FChunks;
  // Open addressing with linear probing, a power of two of slots, at most half of them
  // in use; a slot points to its entry, null when free.
  TZeroedTable<const TEntry*> FSlots;
  std::size_t FMask = 0; // the number of slots less one
  unsigned FShift = 63;  // 64 less the slots' bits (no slots yet: any valid shift)
  std::size_t FCount = 0;
};

} // namespace tes
