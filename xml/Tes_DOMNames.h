// The name table of a document's node pool: one string per distinct node name, found by
// the name's bytes, so that the many nodes of a document that share a name share one
// string and a reader can look a name up straight from its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tes {

class TDOMNameTable {
public:
  // The table's string equal to Name, added on first use. The string stays where it is
  // as long as the table.
  const std::string* Intern(std::string_view Name);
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
  static TKey KeyOf(std::string_view Name);
  static std::uint64_t HashOf(const TKey& Key, std::string_view Name);
  // The lookup's rare path: a name met for the first time goes into Slot.
  const std::string* Add(TSlot& Slot, const TKey& Key, std::string_view Name);
  void Grow();

  std::deque<std::string> FNames; // a deque keeps its strings in place as it grows
  std::vector<TSlot> FSlots;      // open addressing, a power of two, at most half full
  std::size_t FMask = 0;          // the number of slots less one
};

} // namespace tes
