// Sets of bytes: a table of 256 flags indexed by the unsigned byte value, for the
// character classes of the reader and the bytes the writer replaces.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tes {

using TCharSet = std::array<bool, 256>;

// The set of the bytes in Members and of every range in Ranges, each range given as its
// first and its last byte ("09AF" holds '0' to '9' and 'A' to 'F').
constexpr TCharSet MakeCharSet(std::string_view Members, std::string_view Ranges = {}) {
  TCharSet Set{};
  for (char C : Members)
    Set[static_cast<unsigned char>(C)] = true;
  for (std::size_t I = 0; I + 1 < Ranges.size(); I += 2)
    for (int C = static_cast<unsigned char>(Ranges[I]);
         C <= static_cast<unsigned char>(Ranges[I + 1]); ++C)
      Set[static_cast<std::size_t>(C)] = true;
  return Set;
}

inline bool InSet(const TCharSet& Set, char C) { return Set[static_cast<unsigned char>(C)]; }

} // namespace tes
