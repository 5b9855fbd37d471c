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
  for (std::int32_t I = 0; I < Offset; ++I) {
    char C = Text[static_cast<size_t>(I)];
    if (C == '\r' || C == '\n') {
      ++Line;
      Column = 1;
      if (I + 1 < Offset) {
        char Next = Text[static_cast<size_t>(I + 1)];
        if ((Next == '\r' || Next == '\n') && Next != C)
          ++I;
      }
    } else {
      ++Column;
    }
  }
}

bool IsPrintableLine(const std::string& Text) {
  for (unsigned char C : Text)
    if (C < 32 || C == 127)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  const std::string Whole(reinterpret_cast<const char*>(Data), Size);
  // The text begins after a byte order mark and ends at its first zero byte.
  const std::string Mark = "\xEF\xBB\xBF";
  const std::string Text =
      Whole.compare(0, Mark.size(), Mark) == 0 ? Whole.substr(Mark.size()) : Whole;
  const std::int32_t End = static_cast<std::int32_t>(strnlen(Text.c_str(), Text.size()));
  TMemoryStream Input;
  Input.WriteBuffer(Data, static_cast<std::int64_t>(Size));
  Input.SetPosition(0);
  TXMLDocument* Doc = nullptr;
  std::string Outcome;
  try {
    ReadDocumentFromStream(Doc, Input, "in.xml");
    Check(Text.empty() ? Doc == nullptr : Doc != nullptr, "document after a successful read");
    if (Doc)
      Check(Doc->DocumentElement() != nullptr, "an accepted document has a document element");
  } catch (const EXMLReadError& E) {
    Check(Doc != nullptr, "a refused input still yields the partial document");
    Check(E.Offset() >= 0 && E.Offset() <= End,
          "error offset " + std::to_string(E.Offset()) + " outside the input");
    std::int32_t Line, Column;
    LineColumnOf(Text, E.Offset(), Line, Column);
    Check(E.Line() == Line && E.Column() == Column,
          "position " + std::to_string(E.Line()) + "," + std::to_string(E.Column()) +
              " where the rule gives " + std::to_string(Line) + "," + std::to_string(Column));
    Check(E.Message() == "in.xml(" + std::to_string(Line) + "," + std::to_string(Column) +
                             ") Error: " + E.Detail(),
          "message layout: " + E.Message());
    Check(IsPrintableLine(E.Message()),
          "message with a control byte: " + fuzz::Quoted(E.Message()));
    Outcome = E.Message();
  }
  // The document, complete or partial, as the writer puts it.
  fuzz::Record(Outcome + "\n" + (Doc != nullptr ? fuzz::WriteText(Doc) : "no document"));
  delete Doc;
  const std::string Difference =
      test::Difference(test::Parse(Whole, "in.xml"), test::ParseStepByStep(Whole, "in.xml"));
  Check(Difference.empty(), "the one pass and the step-by-step reading differ: " + Difference);
  return 0;
}
