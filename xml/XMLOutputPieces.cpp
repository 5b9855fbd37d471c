// Writing a document in pieces: the output of a large document is cut into parts that
// several threads write at once into buffers of their own, and the pieces, joined in
// order, are the output that one thread would have written. This is the writer's one
// place with threads; they come from RunOnThreads (support/Parallel.h).
//
// Why cutting is safe:
// - The layout of a node depends only on its indentation level (its depth) and on
//   whether its parent and its two siblings are text (WriteElement and the node writers
//   read nothing else), and the bytes of a start tag or an end tag depend on the same
//   things of their element. A part written alone from the right level is therefore the
//   very text that the whole document has at its place; WritePart sets that level. The
//   layout rule is the writer's one (TXMLWriter::PutMarkup), for whole nodes and tags.
// - The threads only read the document: the writer uses const accessors that make
//   nothing and change nothing (see "Reading the document" in xml/XMLOutput.cpp, and the
//   rule for const accessors in xml/Tes_DOM.h). Nodes kept in a compact form are read as
//   they stand, so no thread allocates from the document's pool, which two threads must
//   never share. The document must not change while it is written.
// - Everything a serialization changes is held by its writer (TXMLWriter), and each
//   thread has writers of its own that write into buffers that only it touches.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "support/Parallel.h"
#include "support/Platform.h"
#include "support/Tuning.h"
#include "xml/XMLOutput.h"

namespace tes {

namespace {

// A part of a document's output that can be written apart from the rest: the prologue, the
// document type declaration, a whole node, or the start or end tag of an element whose
// children are parts of their own.
struct TOutputPart {
  enum class TKind : std::uint8_t { Prologue, DocumentType, Node, StartTag, EndTag };
  TKind Kind;
  std::int32_t Level; // of the node, or of the element whose tag this is
  const TDOMNode* Node;
};

// Cuts D's output into at least Target parts where it has that many: the top-level nodes
// first, then, level by level, elements are replaced by their tags and their children.
std::vector<TOutputPart> SplitIntoParts(const TXMLDocument* D, std::size_t Target) {
  using TKind = TOutputPart::TKind;
  std::vector<TOutputPart> Parts{{TKind::Prologue, 0, D}};
  const TDOMNode* DoctypePlace = TXMLWriter::DocumentTypePlace(D);
  for (const TDOMNode* Child = D->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling()) {
    if (Child == DoctypePlace)
      Parts.push_back({TKind::DocumentType, 0, D->Doctype()});
    Parts.push_back({TKind::Node, 0, Child});
  }
  if (D->Doctype() != nullptr && DoctypePlace == nullptr)
    Parts.push_back({TKind::DocumentType, 0, D->Doctype()});
  for (bool Expanded = true; Expanded && Parts.size() < Target;) {
    Expanded = false;
    std::vector<TOutputPart> Next;
    Next.reserve(2 * Parts.size());
    for (std::size_t Index = 0; Index < Parts.size(); ++Index) {
      const TOutputPart Part = Parts[Index];
      if (Part.Kind != TKind::Node || Part.Node->NodeType() != ELEMENT_NODE ||
          Part.Node->StoredFirstChild() == nullptr ||
          Next.size() + (Parts.size() - Index) >= Target) {
        Next.push_back(Part);
        continue;
      }
      Next.push_back({TKind::StartTag, Part.Level, Part.Node});
      for (const TDOMNode* Child = Part.Node->StoredFirstChild(); Child != nullptr;
           Child = Child->NextSibling())
        Next.push_back({TKind::Node, Part.Level + 1, Child});
      Next.push_back({TKind::EndTag, Part.Level, Part.Node});
      Expanded = true;
    }
    Parts.swap(Next);
  }
  return Parts;
}

// Writes Part as the whole document's output has it there: from the part's own level.
void WritePart(TXMLWriter& Writer, const TOutputPart& Part) {
  using TKind = TOutputPart::TKind;
  Writer.SetIndentLevel(Part.Level);
  switch (Part.Kind) {
  case TKind::Prologue:
    Writer.WritePrologue(static_cast<const TXMLDocument*>(Part.Node));
    break;
  case TKind::DocumentType:
    Writer.WriteDocumentType(static_cast<const TDOMDocumentType*>(Part.Node));
    break;
  case TKind::Node:
    Writer.WriteNode(Part.Node);
    break;
  case TKind::StartTag:
    Writer.WriteStartTag(Part.Node);
    break;
  case TKind::EndTag:
    Writer.SetIndentLevel(Part.Level + 1); // the end tag starts from its children's level
    Writer.WriteEndTag(Part.Node);
    break;
  }
}

} // namespace

namespace {

TDocumentPieces WriteOnThreads(TXMLDocument* ADoc, unsigned Threads, std::size_t PieceCount,
                               std::int64_t ExpectedSize) {
  PieceCount = std::max<std::size_t>(PieceCount, 1);
  // Four parts a piece, so that pieces come out about even; one piece needs no cutting.
  const std::vector<TOutputPart> Parts = SplitIntoParts(ADoc, PieceCount > 1 ? 4 * PieceCount : 1);
  PieceCount = std::min(PieceCount, Parts.size());

  // Each thread writes its pieces one after the other into buffers of its own, each with
  // room for about its share (in whole huge pages, when it is that large). A thread that
  // finds more work than its share (threads start at different times) takes a new buffer
  // when the room left looks too small for another piece, rather than moving a full one
  // into ordinary pages.
  std::int64_t Room = 0;
  std::int64_t PieceEstimate = 0;
  if (ExpectedSize > 0) {
    constexpr auto Huge = static_cast<std::int64_t>(tuning::HugePageSize);
    Room = ExpectedSize / Threads + static_cast<std::int64_t>(TXMLWriter::BlockSize);
    // A small document keeps to ordinary pages: a huge one is cleared whole.
    if (Room >= static_cast<std::int64_t>(tuning::WriterBufferHugeFrom))
      Room = (Room + Huge - 1) / Huge * Huge;
    PieceEstimate = ExpectedSize / static_cast<std::int64_t>(PieceCount);
  }
  using TBuffers = std::vector<std::unique_ptr<TMemoryStream>>;
  std::vector<TBuffers> ThreadBuffers(Threads);
  struct TSpan {
    unsigned Thread = 0;
    std::size_t Buffer = 0;
    std::int64_t Offset = 0, Length = 0;
  };
  std::vector<TSpan> Spans(PieceCount);

  std::atomic<unsigned> NextThread{0};
  std::atomic<std::size_t> NextPiece{0};
  RunOnThreads(Threads, [&] {
    const unsigned Thread = NextThread++;
    TBuffers& Buffers = ThreadBuffers[Thread];
    std::unique_ptr<TXMLWriter> Writer; // one block for all the thread's buffers
    try {
      for (std::size_t Piece; (Piece = NextPiece++) < PieceCount;) {
        if (Buffers.empty() || Room - Buffers.back()->Size() < 2 * PieceEstimate) {
          auto Next = std::make_unique<TMemoryStream>();
          if (Writer)
            Writer->SetTargetStream(*Next);
          else
            Writer = std::make_unique<TXMLWriter>(*Next);
          Next->Reserve(Room);
          Buffers.push_back(std::move(Next));
        }
        TMemoryStream& Buffer = *Buffers.back();
        const std::int64_t Offset = Buffer.Size();
        const std::size_t First = Piece * Parts.size() / PieceCount;
        const std::size_t Last = (Piece + 1) * Parts.size() / PieceCount;
        for (std::size_t Index = First; Index < Last; ++Index)
          WritePart(*Writer, Parts[Index]);
        Writer->Flush();
        Spans[Piece] = {Thread, Buffers.size() - 1, Offset, Buffer.Size() - Offset};
      }
    } catch (...) {
      NextPiece = PieceCount; // the others stop after their current piece
      throw;
    }
  });

  // Only now that the buffers are complete do their places stay put.
  TDocumentPieces Result;
  for (const TSpan& Span : Spans)
    Result.Pieces.emplace_back(ThreadBuffers[Span.Thread][Span.Buffer]->Memory() + Span.Offset,
                               static_cast<std::size_t>(Span.Length));
  for (TBuffers& Buffers : ThreadBuffers)
    for (std::unique_ptr<TMemoryStream>& Buffer : Buffers)
      Result.Buffers.push_back(std::move(Buffer));
  return Result;
}

} // namespace

TDocumentPieces WriteDocumentInPieces(TXMLDocument* ADoc, unsigned Threads, std::size_t PieceCount,
                                      std::int64_t ExpectedSize) {
  Threads = std::max(Threads, 1u);
  if (Threads == 1)
    return WriteOnThreads(ADoc, 1, PieceCount, ExpectedSize);
  // Threads change speed and memory, never a result: when memory runs short on any of
  // them (a helper thread's heap is one of its own), everything they wrote is given back
  // and the document is written whole on this thread, as a small one is.
  try {
    return WriteOnThreads(ADoc, Threads, PieceCount, ExpectedSize);
  } catch (const std::bad_alloc&) {
  }
  return WriteOnThreads(ADoc, 1, 1, ExpectedSize);
}

TDocumentPieces WriteDocumentForFile(TXMLDocument* ADoc, std::int64_t OldSize,
                                     const TWriterPieces& APieces) {
  // A file written back is about as long as it was: room for that and a little more at
  // once costs far fewer fresh pages than buffers that double their way there. A large
  // document is serialized on several threads.
  const std::int64_t ExpectedSize = OldSize > 0 ? OldSize + OldSize / 16 + 4096 : 0;
  const unsigned Threads =
      OldSize >= APieces.ParallelWriteSize ? UsefulThreads(APieces.MaxWriterThreads) : 1;
  return WriteDocumentInPieces(ADoc, Threads, Threads > 1 ? Threads * APieces.PiecesPerThread : 1,
                               ExpectedSize);
}

} // namespace tes
