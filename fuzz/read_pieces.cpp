// Fuzz target: every input read in pieces by helper threads, with piece sizes small enough
// that even a short input is cut (its attribute values kept as views into the input), and
// read by one thread (the values copied). Both reads must give the same
// outcome, message and position, the same document (complete or partial), and the same
// bytes when written, as a whole and in pieces by several threads.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "tests/ReaderOracle.h"

using namespace tes;
using tes::fuzz::Check;
using tes::fuzz::Quoted;

namespace {

// The piece size follows from the input, so that the corpus holds plain documents and
// every input still meets cuts of its own.
std::size_t PieceSizeFor(const std::string& Text) {
  std::uint32_t Hash = 2166136261u;
  for (unsigned char C : Text)
    Hash = (Hash ^ C) * 16777619u;
  const std::size_t Largest = Text.size() / 2 > 0 ? Text.size() / 2 : 1;
  return 1 + Hash % Largest;
}

std::string Written(TXMLDocument* Doc) { return Doc != nullptr ? fuzz::WriteText(Doc) : ""; }

std::string WrittenInPieces(TXMLDocument* Doc) {
  std::string Joined;
  if (Doc != nullptr)
    for (std::string_view Piece : WriteDocumentInPieces(Doc, 3, 5, 0).Pieces)
      Joined += Piece;
  return Joined;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  // The pieces view the input (Text outlives both documents), the reading alone copies
  // its values: the two ways of keeping an attribute value meet here too.
  const test::TParseResult InPieces =
      test::ParseInPieces(Text, 1, PieceSizeFor(Text), "in.xml", /*InputKept=*/true);
  const test::TParseResult Alone = test::Parse(Text, "in.xml", /*ReadAhead=*/false);
  // Written first, while every record is as the reader left it (the comparison of the
  // trees makes nodes of them).
  const std::string Whole = Written(Alone.Doc.get());
  const std::string FromPieces = Written(InPieces.Doc.get());
  const std::string Joined = WrittenInPieces(InPieces.Doc.get());
  fuzz::Record(Alone.Message + "\n" + Whole);
  const std::string Difference = test::Difference(InPieces, Alone);
  Check(Difference.empty(), "reading in pieces and alone differ: " + Difference);
  Check(InPieces.Line == Alone.Line && InPieces.Column == Alone.Column &&
            InPieces.Detail == Alone.Detail,
        "the error positions differ: " + InPieces.Message + " / " + Alone.Message);
  Check(FromPieces == Whole, "the written documents differ\nin pieces: " + Quoted(FromPieces) +
                                 "\nalone:     " + Quoted(Whole));
  Check(Joined == Whole,
        "writing in pieces differs\nwhole:  " + Quoted(Whole) + "\npieces: " + Quoted(Joined));
  return 0;
}
