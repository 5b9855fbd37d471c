// The writer's internals that writing in pieces (xml/XMLOutputPieces.cpp) builds on: the
// output state of one thread, and the procedures of the writer that take it explicitly.
// Nothing outside the writer includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xml/XMLOutput.h"

namespace tes {

// While a document is written, the output collects in one block that goes to the text
// routine whenever it is full and at the end: a few large writes instead of one per
// piece. Outside a document (Data null, Free 0) every piece goes to the routine at once.
inline constexpr std::size_t OutputBlockSize = 64 * 1024;

struct TOutputBlock {
  char* Data = nullptr;
  std::size_t Used = 0;
  std::size_t Free = 0;
};

// Everything a serialization changes as it goes. Each thread has one (ThreadOutputState);
// the public primitives of XMLOutput.h act on the calling thread's, and the writer hands
// it on explicitly, so that one serialization touches one state and nothing else.
struct TOutputState {
  TStream* Target = nullptr;
  TPutProc PutTextProc = nullptr;
  TPutProc PutLineProc = nullptr;
  std::string IndentUnit;
  std::int32_t IndentLevel = 0;
  TOutputBlock Block;
};

// The calling thread's state: none, empty and 0 until it first serializes something.
TOutputState& ThreadOutputState();

// SetTargetStream and ResetIndentation of XMLOutput.h, on Out.
void SetTargetStream(TOutputState& Out, TStream& AStream);
void ResetIndentation(TOutputState& Out);
void IndentMore(TOutputState& Out);
void IndentLess(TOutputState& Out);

// Hands what Out's block holds to the text routine.
void FlushBlock(TOutputState& Out);

// Collects Out's output in a block of its own while it lives, and puts back the block it
// found. What is still in the block when it goes is dropped: flush it first.
class TCollectOutput {
public:
  explicit TCollectOutput(TOutputState& Out);
  ~TCollectOutput();
  TCollectOutput(const TCollectOutput&) = delete;
  TCollectOutput& operator=(const TCollectOutput&) = delete;

private:
  TOutputState& FOut;
  TOutputBlock FSaved;
  std::unique_ptr<char[]> FData;
};

// The node writers of XMLOutput.h on Out, and the parts of a document that writing in
// pieces writes apart: the prologue (the declaration and the stylesheet instruction),
// and the start tag of an element that has children (up to its first child, one level
// deeper) and its end tag (from the indentation of its children).
void WritePrologue(TOutputState& Out, const TXMLDocument* D);
void WriteNode(TOutputState& Out, const TDOMNode* N);
void WriteStartTag(TOutputState& Out, const TDOMNode* E);
void WriteEndTag(TOutputState& Out, const TDOMNode* E);

} // namespace tes
