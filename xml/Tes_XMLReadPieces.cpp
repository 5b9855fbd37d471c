// Reading a large document element's content in pieces: helper threads read ahead, each
// into a part of the document with a stand-in parent and a node pool of its own, and the
// main reader takes over what they read where it reaches their start.
//
// Why this gives the document that reading alone gives. The content is cut at lines that
// look like the start of a child of the document element (the indentation of the first
// child, then "<" and a name); a cut is only a guess. A helper reads from its cut as the
// core's content loop reads the document element's content, up to the first child of its
// level that starts at the next cut or later. The core's content loop (ReadContentItems)
// makes of the bytes from a child's start tag on the same nodes whatever it read before:
// at a child's start the pending text has been appended and the last item becomes that
// child, and nothing else of the reader's state is consulted. So wherever the main reader
// stands at a child of the document element exactly at a cut, the helper's children are
// the ones it would make itself from there up to the helper's stop, and it takes them and
// moves on to that stop. A cut that lay inside a child, a comment, a CDATA section or an
// attribute value is never reached so, and its piece is dropped; so is a piece whose
// helper met an error (the main reader meets the error itself, with its position) or
// could not start. The main reader reads everything it does not take.
//
// Each helper builds a detached part (TDOMPart): a stand-in parent in a pool of its own,
// handed to the helper's reader, which places every node, name, map and child index
// there; nothing a helper reaches uses memory or state of the whole process (it never
// touches the shared tree-node recycler or another pool). Nodes name their pool by the
// memory they lie in, so one document can span several pools, and a pool lives as long as
// a node of it. A part is used by its helper until the helper has finished and by the
// main reader after that: taken over in constant time, or dropped once every helper has
// finished.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
#include <vector>

#include "support/Parallel.h"
#include "support/Tuning.h"
#include "xml/Tes_XMLReadInternal.h"

namespace tes {

namespace {

// At most tuning::ReadAheadMaxReaders readers work on one document, the main reader among
// them; the reader's piece sizes (SetPieceSizes) say from which content size on and in
// pieces of which size.
constexpr unsigned MaxReaders = tuning::ReadAheadMaxReaders;

std::atomic<bool> ReadAheadSwitch{true};

} // namespace

void SetReadAheadEnabled(bool AEnabled) { ReadAheadSwitch = AEnabled; }
bool ReadAheadEnabled() { return ReadAheadSwitch; }

void TXMLReader::SetPieceSizes(std::size_t MinContent, std::size_t MinPiece) {
  if (MinContent == 0 || MinPiece == 0)
    throw Exception("Piece sizes must be at least 1");
  FPieceMinContent = MinContent;
  FPieceMinPiece = MinPiece;
}

// What a helper read: the part that holds the children, where it stopped, the last item
// there and the predefined references it joined.
struct TXMLReadPieces::TPiece {
  const char* Start = nullptr;  // a child's "<", as the cut guessed
  const char* StopAt = nullptr; // the next cut, or null for the last piece
  TTaskThread Helper;
  std::unique_ptr<TDOMPart> Part;
  bool Read = false;
  const char* Stop = nullptr;
  TXMLReader::TItem LastItem = TXMLReader::TItem::None;
  std::vector<TXMLReader::TJoinedRef> JoinedRefs;
};

class TXMLReadPieces::TPieces {
public:
  // Cuts the content from the main reader's cursor and starts a helper on every piece but
  // the first; nothing for content too small to be worth it.
  TPieces(const TXMLReader& AMain, TDOMElement* ARoot) {
    const char* Start = AMain.FCursor;
    const std::size_t Length = static_cast<std::size_t>(AMain.FInputEnd - Start);
    if (!ReadAheadEnabled() || Length < AMain.FPieceMinContent)
      return;
    const unsigned Count = static_cast<unsigned>(
        std::min<std::size_t>(UsefulThreads(MaxReaders), Length / AMain.FPieceMinPiece));
    if (Count < 2)
      return;
    const std::vector<const char*> Cuts = CutsOf(AMain, Count);
    FPieces = std::make_unique<TPiece[]>(Cuts.size());
    FCount = Cuts.size();
    for (std::size_t I = 0; I < FCount; ++I) {
      FPieces[I].Start = Cuts[I];
      FPieces[I].StopAt = I + 1 < FCount ? Cuts[I + 1] : nullptr;
    }
    // A piece whose helper does not start (no thread to spare, or no memory for one) is
    // read by the main reader; so is every piece after a failure here, which must not
    // leave this constructor (the pieces already started would outlive their owner).
    try {
      for (std::size_t I = 0; I < FCount; ++I) {
        TPiece& Piece = FPieces[I];
        TDOMElement* Root = ARoot;
        Piece.Helper.Start([&Piece, &AMain, Root] { ReadPiece(Piece, AMain, Root); });
      }
    } catch (...) {
    }
  }

  // Waits for every helper, then drops what nobody took: no part is destroyed while a
  // helper still runs.
  ~TPieces() {
    for (std::size_t I = 0; I < FCount; ++I)
      FPieces[I].Helper.Wait(); // ReadPiece raises nothing
    for (std::size_t I = 0; I < FCount; ++I)
      FPieces[I].Part.reset();
  }

  TPieces(const TPieces&) = delete;
  TPieces& operator=(const TPieces&) = delete;

  std::size_t Count() const { return FCount; }

  // The start of the first piece at Cursor or after it, or NoCut when there is none;
  // pieces that start before Cursor are of no use any more.
  const char* NextStart(const TXMLReader& AReader) {
    while (FNext < FCount && FPieces[FNext].Start < AReader.FCursor)
      ++FNext;
    return FNext < FCount ? FPieces[FNext].Start : AReader.NoCut();
  }

  // At a child of ARoot that starts at NextStart or later: takes the piece that starts
  // exactly there, if its helper read it, and moves the reader to the piece's stop.
  void TakeAt(TXMLReader& AReader, TDOMElement* ARoot) {
    assert(AReader.FElementDepth == 1 && AReader.FText.empty());
    assert(FNext < FCount && FPieces[FNext].Start <= AReader.FCursor);
    TPiece& Piece = FPieces[FNext++];
    if (Piece.Start != AReader.FCursor)
      return; // the cut was inside something the main reader has read since
    Piece.Helper.Wait();
    if (!Piece.Read)
      return;
    assert(Piece.Part->Parent()->OwnerDocument() == ARoot->OwnerDocument());
    assert(Piece.Stop > Piece.Start && Piece.Stop <= AReader.FInputEnd);
    Piece.Part->SpliceInto(ARoot);
    assert(!Piece.Part->Parent()->HasChildNodes());
    AReader.FCursor = Piece.Stop;
    AReader.FLastItem = Piece.LastItem;
    AReader.FJoinedRefs.insert(AReader.FJoinedRefs.end(), Piece.JoinedRefs.begin(),
                               Piece.JoinedRefs.end());
  }

private:
  // Up to Count - 1 cuts, in increasing order, at the starts of lines indented as the
  // first child's line is, then "<" and a name.
  static std::vector<const char*> CutsOf(const TXMLReader& AMain, unsigned Count) {
    const char* Start = AMain.FCursor;
    const std::size_t Length = static_cast<std::size_t>(AMain.FInputEnd - Start);
    const char* LineStart = Start;
    while (LineStart > AMain.FInputStart && (LineStart[-1] == ' ' || LineStart[-1] == '\t'))
      --LineStart;
    const std::string_view Indent(LineStart, static_cast<std::size_t>(Start - LineStart));
    std::vector<const char*> Cuts;
    Cuts.reserve(Count - 1);
    for (unsigned I = 1; I < Count; ++I) {
      const char* Cut = FindChildStart(Start + Length / Count * I, AMain.FInputEnd, Indent);
      if (Cut == nullptr)
        break;
      if (Cuts.empty() || Cut > Cuts.back())
        Cuts.push_back(Cut);
    }
    return Cuts;
  }

  // The first "<" of a name at the start of a line with the given indentation, from P on.
  static const char* FindChildStart(const char* P, const char* End, std::string_view Indent) {
    for (;;) {
      P = static_cast<const char*>(std::memchr(P, '\n', static_cast<std::size_t>(End - P)));
      if (P == nullptr)
        return nullptr;
      ++P;
      if (static_cast<std::size_t>(End - P) > Indent.size() + 1 &&
          std::memcmp(P, Indent.data(), Indent.size()) == 0 && P[Indent.size()] == '<' &&
          InSet(NameStartChars, P[Indent.size() + 1]))
        return P + Indent.size();
    }
  }

  std::unique_ptr<TPiece[]> FPieces;
  std::size_t FCount = 0;
  std::size_t FNext = 0;
};

// Reads only the input, the main reader's fixed fields (bounds, source name, document) and
// its piece; writes only its piece and the part's memory.
void TXMLReadPieces::ReadPiece(TPiece& APiece, const TXMLReader& AMain, TDOMElement* ARoot) {
  try {
    APiece.Part = std::make_unique<TDOMPart>(
        AMain.FTargetDocument,
        tuning::NodeBytesFor(static_cast<std::size_t>(
            (APiece.StopAt != nullptr ? APiece.StopAt : AMain.FInputEnd) - APiece.Start)));
    TXMLReader Helper(AMain, *APiece.Part, APiece.Start, APiece.StopAt);
    Helper.ReadContentItems(APiece.Part->Parent());
    assert(Helper.FElementDepth == 1 && Helper.FText.empty());
    APiece.Part->PrepareSplice(ARoot);
    APiece.Stop = Helper.FCursor;
    APiece.LastItem = Helper.FLastItem;
    APiece.JoinedRefs.swap(Helper.FJoinedRefs);
    APiece.Read = true;
  } catch (...) {
    // Malformed there, or the cut was no child's start, or memory ran out: the main
    // reader reads this stretch itself.
  }
}

void TXMLReadPieces::ReadRootContent(TXMLReader& AReader, TDOMElement* ARoot) {
  assert(AReader.FElementDepth == 1);
  TPieces Pieces(AReader, ARoot);
  AReader.FReadInPieces = AReader.FReadInPieces || Pieces.Count() > 0;
  struct TNoCutAfterwards {
    TXMLReader& Reader;
    ~TNoCutAfterwards() { Reader.FNextCut = Reader.NoCut(); }
  } NoCutAfterwards{AReader};
  for (;;) {
    AReader.FNextCut = Pieces.NextStart(AReader);
    if (!AReader.ReadContentItems(ARoot))
      return;
    Pieces.TakeAt(AReader, ARoot);
  }
}

} // namespace tes
