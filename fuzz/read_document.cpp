// Fuzz target: any bytes through ReadDocumentFromStream. The document, complete or
// partial, is destroyed; a refusal must be an EXMLReadError whose position lies inside
// the input and agrees with the line and column rule.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"

using namespace tes;
using tes::fuzz::Check;

namespace {

// Line and column of Offset: CR LF and LF CR are one line end, CR CR and LF LF two.
void LineColumnOf(const std::string& Text, std::int32_t Offset, std::int32_t& Line,
                  std::int32_t& Column) {
  Line = 1;
  Column = 1;
  for (std::int32_t i = 0; i < Offset; ++i) {
    char c = Text[static_cast<size_t>(i)];
    if (c == '\r' || c == '\n') {
      ++Line;
      Column = 1;
      if (i + 1 < Offset) {
        char next = Text[static_cast<size_t>(i + 1)];
        if ((next == '\r' || next == '\n') && next != c)
          ++i;
      }
    } else {
      ++Column;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  // The input ends at the first zero byte.
  const std::int32_t end = static_cast<std::int32_t>(strnlen(text.c_str(), Size));
  TMemoryStream input;
  input.WriteBuffer(Data, static_cast<std::int64_t>(Size));
  input.SetPosition(0);
  TXMLDocument* doc = nullptr;
  try {
    ReadDocumentFromStream(doc, input, "in.xml");
    Check(Size == 0 ? doc == nullptr : doc != nullptr, "document after a successful read");
    if (doc)
      Check(doc->DocumentElement() != nullptr, "an accepted document has a document element");
  } catch (const EXMLReadError& e) {
    Check(doc != nullptr, "a refused input still yields the partial document");
    Check(e.Offset() >= 0 && e.Offset() <= end,
          "error offset " + std::to_string(e.Offset()) + " outside the input");
    std::int32_t line, column;
    LineColumnOf(text, e.Offset(), line, column);
    Check(e.Line() == line && e.Column() == column,
          "position " + std::to_string(e.Line()) + "," + std::to_string(e.Column()) +
              " where the rule gives " + std::to_string(line) + "," + std::to_string(column));
    Check(e.Message() == "in.xml(" + std::to_string(line) + "," + std::to_string(column) +
                             ") Error: " + e.Detail(),
          "message layout: " + e.Message());
  }
  delete doc;
  return 0;
}
