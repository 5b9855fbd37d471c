// Fuzz target: any bytes that the reader accepts are written, read back and written
// again. The second read must succeed, the two writes must be byte-identical, and both
// reads must hold the same elements, attributes, comments and non-whitespace text. The
// first document written in pieces must join to the first write.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "fuzz/TreeSummary.h"

using namespace tes;
using tes::fuzz::Fail;
using tes::fuzz::Quoted;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  std::unique_ptr<TXMLDocument> first;
  try {
    first = fuzz::ReadText(text);
  } catch (const EXMLReadError&) {
    return 0; // refused input: the other target covers it
  }
  if (!first)
    return 0; // empty input: no document
  const std::string written = fuzz::WriteText(first.get());
  std::string joined;
  for (std::string_view piece : WriteDocumentInPieces(first.get(), 1, 7, 0).Pieces)
    joined += piece;
  if (joined != written)
    Fail("the pieces differ from the whole\nwhole:  " + Quoted(written) +
         "\npieces: " + Quoted(joined));

  std::unique_ptr<TXMLDocument> second;
  try {
    second = fuzz::ReadText(written);
  } catch (const EXMLReadError& e) {
    Fail("the written text does not read back: " + e.Message() + "\nwritten: " + Quoted(written));
  }
  if (!second)
    Fail("the written text reads as no document");
  const std::string rewritten = fuzz::WriteText(second.get());
  if (rewritten != written)
    Fail("the second write differs\nfirst:  " + Quoted(written) + "\nsecond: " + Quoted(rewritten));
  const std::string before = summary::Summarize(first.get());
  const std::string after = summary::Summarize(second.get());
  if (before != after)
    Fail("the content changed on the way\nfirst read:  " + Quoted(before) +
         "\nsecond read: " + Quoted(after));
  return 0;
}
