// Fuzz target: any bytes through ReadDocumentFromStream. The document, complete or
// partial, is destroyed; a refusal must be an EXMLReadError whose position lies inside
// the input and agrees with the line and column rule (counted after a leading byte order
// mark), and whose message is one printable line. The reader's one pass must give the
// outcome, the error and the document (complete or partial) of the step-by-step reading.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "tests/ReaderOracle.h"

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

bool IsPrintableLine(const std::string& Text) {
  for (unsigned char c : Text)
    if (c < 32 || c == 127)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  const std::string whole(reinterpret_cast<const char*>(Data), Size);
  // The text begins after a byte order mark and ends at its first zero byte.
  const std::string mark = "\xEF\xBB\xBF";
  const std::string text =
      whole.compare(0, mark.size(), mark) == 0 ? whole.substr(mark.size()) : whole;
  const std::int32_t end = static_cast<std::int32_t>(strnlen(text.c_str(), text.size()));
  TMemoryStream input;
  input.WriteBuffer(Data, static_cast<std::int64_t>(Size));
  input.SetPosition(0);
  TXMLDocument* doc = nullptr;
  try {
    ReadDocumentFromStream(doc, input, "in.xml");
    Check(text.empty() ? doc == nullptr : doc != nullptr, "document after a successful read");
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
    Check(IsPrintableLine(e.Message()),
          "message with a control byte: " + fuzz::Quoted(e.Message()));
  }
  delete doc;
  const std::string difference =
      test::Difference(test::Parse(whole, "in.xml"), test::ParseStepByStep(whole, "in.xml"));
  Check(difference.empty(), "the one pass and the step-by-step reading differ: " + difference);
  return 0;
}
