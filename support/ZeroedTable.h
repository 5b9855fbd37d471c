// The slot array of a hash table: a fixed number of zeroed objects in one block of the C
// heap, which huge pages back once it is large. Such an array is read at random and
// replaced whole when the table grows, so a large one costs a page walk per lookup and a
// page fault per 4 KiB when fresh; huge pages cut both by a factor of 512.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "support/Platform.h"

namespace tes {

// T is a plain type whose all-zero bytes are its empty value.
template <class T> class TZeroedTable {
  static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                "slots are copied and released as bytes");

public:
  TZeroedTable() = default;
  // Count zeroed slots; raises std::bad_alloc when memory is short.
  explicit TZeroedTable(std::size_t Count) : FSize(Count) {
    if (Count == 0)
      return;
    if (Count > std::numeric_limits<std::size_t>::max() / sizeof(T))
      throw std::bad_alloc();
    FSlots = static_cast<T*>(platform::AllocateHugePageBlock(Count * sizeof(T)));
    if (FSlots == nullptr)
      throw std::bad_alloc();
    std::memset(static_cast<void*>(FSlots), 0, Count * sizeof(T));
  }
  ~TZeroedTable() { std::free(FSlots); }
  TZeroedTable(const TZeroedTable&) = delete;
  TZeroedTable& operator=(const TZeroedTable&) = delete;
  TZeroedTable(TZeroedTable&& Other) noexcept
      : FSlots(std::exchange(Other.FSlots, nullptr)), FSize(std::exchange(Other.FSize, 0)) {}
  TZeroedTable& operator=(TZeroedTable&& Other) noexcept {
    std::swap(FSlots, Other.FSlots);
    std::swap(FSize, Other.FSize);
    return *this;
  }

  std::size_t Size() const { return FSize; }
  T& operator[](std::size_t I) { return FSlots[I]; }
  const T& operator[](std::size_t I) const { return FSlots[I]; }

private:
  T* FSlots = nullptr;
  std::size_t FSize = 0;
};

} // namespace tes
