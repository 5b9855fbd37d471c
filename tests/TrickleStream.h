// A stream for the tests and fuzz targets of stream readers: it hands out its bytes a few
// per read, in read sizes that repeat, and announces a size of the caller's choice, which
// may be larger or smaller than what it holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/Streams.h"

namespace tes {
namespace test {

class TTrickleStream : public TStream {
public:
  // Reads hand out at most Reads[0], Reads[1], ... bytes, starting again after the last.
  TTrickleStream(std::string AData, std::int64_t AAnnounced, std::vector<std::int64_t> AReads)
      : FData(std::move(AData)), FAnnounced(AAnnounced), FReads(std::move(AReads)) {}
  std::int64_t Size() override { return FAnnounced; }
  std::int64_t Position() override { return FPosition; }
  void SetPosition(std::int64_t NewPosition) override { FPosition = NewPosition; }
  std::int64_t Read(void* Buffer, std::int64_t Count) override {
    const std::int64_t Left = static_cast<std::int64_t>(FData.size()) - FPosition;
    const std::int64_t N = std::min({Count, Left, FReads[FNextRead++ % FReads.size()]});
    if (N <= 0)
      return 0;
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<std::size_t>(N));
    FPosition += N;
    return N;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }

private:
  std::string FData;
  std::int64_t FAnnounced;
  std::vector<std::int64_t> FReads;
  std::size_t FNextRead = 0;
  std::int64_t FPosition = 0;
};

} // namespace test
} // namespace tes
