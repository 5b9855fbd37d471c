// Fuzz target: any bytes that the reader accepts are written, read back and written
// again. The second read must succeed, the two writes must be byte-identical, and both
// reads must hold the same elements, attributes, comments and non-whitespace text. The
// first document written in pieces, on several threads and on one, must join to the first
// write.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "fuzz/TreeSummary.h"

using namespace tes;
using tes::fuzz::Fail;
using tes::fuzz::Quoted;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  std::unique_ptr<TXMLDocument> First;
  try {
    First = fuzz::ReadText(Text);
  } catch (const EXMLReadError& E) {
    fuzz::Record(E.Message());
    return 0; // refused input: the other target covers it
  }
  if (!First)
    return 0; // empty input: no document
  const std::string Written = fuzz::WriteText(First.get());
  fuzz::Record(Written);
  // Thresholds small enough that every input is written in pieces on several threads, and
  // many pieces on one thread.
  TWriterPieces Small;
  Small.ParallelWriteSize = 0;
  Small.MaxWriterThreads = 4;
  Small.PiecesPerThread = 4;
  const TDocumentPieces Cuts[] = {
      WriteDocumentForFile(First.get(), static_cast<std::int64_t>(Written.size()), Small),
      WriteDocumentInPieces(First.get(), 1, 7, 0)};
  for (const TDocumentPieces& Output : Cuts) {
    std::string Joined;
    for (std::string_view Piece : Output.Pieces)
      Joined += Piece;
    if (Joined != Written)
      Fail("the pieces differ from the whole\nwhole:  " + Quoted(Written) +
           "\npieces: " + Quoted(Joined));
  }

  std::unique_ptr<TXMLDocument> Second;
  try {
    Second = fuzz::ReadText(Written);
  } catch (const EXMLReadError& E) {
    Fail("the written text does not read back: " + E.Message() + "\nwritten: " + Quoted(Written));
  }
  if (!Second)
    Fail("the written text reads as no document");
  const std::string Rewritten = fuzz::WriteText(Second.get());
  if (Rewritten != Written)
    Fail("the second write differs\nfirst:  " + Quoted(Written) + "\nsecond: " + Quoted(Rewritten));
  const std::string Before = summary::Summarize(First.get());
  const std::string After = summary::Summarize(Second.get());
  if (Before != After)
    Fail("the content changed on the way\nfirst read:  " + Quoted(Before) +
         "\nsecond read: " + Quoted(After));
  return 0;
}
