// The sixteen-byte scans give what their byte-by-byte loops give, for every byte at every
// place of a run and every distance from the end, and the byte classes are the reader's.
#include <gtest/gtest.h>

#include <string>

#include "support/ByteScan.h"
#include "xml/Tes_XMLRead.h"

using namespace tes;

namespace {

TEST(ByteScan, ClassesAreTheReadersOwn) {
  for (int Byte = 0; Byte < 256; ++Byte) {
    const char C = static_cast<char>(Byte);
    EXPECT_EQ(IsSpaceByte(C), InSet(SpaceChars, C)) << Byte;
  }
}

// A run of Length member bytes, then Byte, then filler to the end: each scan stops where
// its plain loop stops, also when the run reaches the end.
TEST(ByteScan, VectorScansMatchThePlainLoops) {
  for (int Length = 0; Length <= 40; ++Length)
    for (int Tail = 0; Tail <= 20; ++Tail)
      for (int Byte = 0; Byte < 256; ++Byte) {
        std::string Spaces(static_cast<std::size_t>(Length), " \n\r\t"[Length % 4]);
        std::string Text(static_cast<std::size_t>(Length), 'a');
        for (std::string* Run : {&Spaces, &Text}) {
          Run->push_back(static_cast<char>(Byte));
          Run->append(static_cast<std::size_t>(Tail), 'x');
        }
        const char* S = Spaces.data();
        const char* SEnd = S + Spaces.size();
        ASSERT_EQ(SkipSpaceBytes(S, SEnd), SkipSpaceBytesPlain(S, SEnd)) << Length << " " << Byte;
        const char* T = Text.data();
        const char* TEnd = T + Text.size();
        const char Stop = static_cast<char>(Byte);
        const char* Plain = T;
        while (Plain != TEnd && *Plain != Stop && *Plain != '<' && *Plain != '&' && *Plain != '"')
          ++Plain;
        ASSERT_EQ(FindAnyOf(T, TEnd, Stop, '<', '&', '"'), Plain) << Length << " " << Byte;
      }
}

} // namespace
