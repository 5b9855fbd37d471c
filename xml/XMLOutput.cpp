// The XML writer: per-thread output state, the output primitives, escaping, the node
// writers that fix the output layout, and the entry points for streams, memory and files.
#include "xml/XMLOutput.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "support/ByteScan.h"
#include "support/FileProcs.h"
#include "support/Parallel.h"
#include "support/Platform.h"
#include "support/Tuning.h"

namespace tes {

namespace {

thread_local TStream* FTargetStream = nullptr;
thread_local TPutProc FPutTextProc = nullptr;
thread_local TPutProc FPutLineProc = nullptr;
thread_local std::string FIndentUnit;
thread_local std::int32_t FIndentLevel = 0;

// The stream routines. A short write raises EWriteError through WriteBuffer, so a
// stream that does not take everything is never reported as written.
void StreamPutText(const char* Buffer, std::int32_t Count) {
  if (Count > 0)
    FTargetStream->WriteBuffer(Buffer, Count);
}

void StreamPutLine(const char* Buffer, std::int32_t Count) {
  if (Count > 0) {
    FTargetStream->WriteBuffer(Buffer, Count);
    FTargetStream->WriteBuffer(LineEnd, LineEndLength);
  }
}

constexpr std::size_t MaxRun = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Hands Length bytes to the text routine as one run; a run longer than the routine's
// count can carry goes out in several.
void PutRun(const char* Buffer, std::size_t Length) {
  while (Length > MaxRun) {
    FPutTextProc(Buffer, static_cast<std::int32_t>(MaxRun));
    Buffer += MaxRun;
    Length -= MaxRun;
  }
  if (Length > 0)
    FPutTextProc(Buffer, static_cast<std::int32_t>(Length));
}

// While a document is written, the output collects in one block that goes to the text
// routine whenever it is full and at the end: a few large writes instead of one per
// piece. Outside a document (Data null, Free 0) every piece goes to the routine at once.
constexpr std::size_t OutputBlockSize = 64 * 1024;

struct TOutputBlock {
  char* Data = nullptr;
  std::size_t Used = 0;
  std::size_t Free = 0;
};

thread_local TOutputBlock FBlock;

void FlushBlock() {
  TOutputBlock& B = FBlock;
  if (B.Used == 0)
    return;
  const std::size_t Length = B.Used;
  B.Used = 0;
  B.Free = OutputBlockSize;
  PutRun(B.Data, Length);
}

void EmitSlow(const char* Buffer, std::size_t Length) {
  TOutputBlock& B = FBlock;
  if (B.Data == nullptr) {
    PutRun(Buffer, Length);
    return;
  }
  FlushBlock();
  if (Length >= OutputBlockSize) {
    PutRun(Buffer, Length);
    return;
  }
  std::memcpy(B.Data, Buffer, Length);
  B.Used = Length;
  B.Free = OutputBlockSize - Length;
}

inline void Emit(const char* Buffer, std::size_t Length) {
  TOutputBlock& B = FBlock;
  if (Length < B.Free) {
    // Most pieces of output (names, short values, indentation) are short.
    CopyBytes(B.Data + B.Used, Buffer, Length);
    B.Used += Length;
    B.Free -= Length;
  } else {
    EmitSlow(Buffer, Length);
  }
}

inline void Emit(const DOMString& S) { Emit(S.data(), S.size()); }

template <std::size_t N> inline void EmitLiteral(const char (&Text)[N]) { Emit(Text, N - 1); }

inline void EmitChar(char C) {
  TOutputBlock& B = FBlock;
  if (B.Free > 1) {
    B.Data[B.Used++] = C;
    --B.Free;
  } else {
    EmitSlow(&C, 1);
  }
}

// Count copies of the byte C.
void EmitFill(char C, std::size_t Count) {
  TOutputBlock& B = FBlock;
  if (Count < B.Free) {
    std::memset(B.Data + B.Used, C, Count);
    B.Used += Count;
    B.Free -= Count;
    return;
  }
  char Chunk[256];
  std::memset(Chunk, C, std::min(Count, sizeof Chunk));
  while (Count > 0) {
    const std::size_t N = std::min(Count, sizeof Chunk);
    Emit(Chunk, N);
    Count -= N;
  }
}

constexpr TCharSet MakeCharSet(const char* Members) {
  TCharSet Set{};
  for (; *Members != '\0'; ++Members)
    Set[static_cast<unsigned char>(*Members)] = true;
  return Set;
}

// WriteEscaped with the writer's own replacements, without a call per replaced byte.
// Set holds the bytes the writer replaces, all of them among '"', '&', '<' and '>'.
void EmitEscaped(std::string_view S, const TCharSet& Set) {
  const char* P = S.data();
  const char* const End = P + S.size();
  while (P != End) {
    const char* Run = P;
    P = FindAnyOf(P, End, '"', '&', '<', '>');
    while (P != End && !Set[static_cast<unsigned char>(*P)])
      P = FindAnyOf(P + 1, End, '"', '&', '<', '>');
    Emit(Run, static_cast<std::size_t>(P - Run));
    if (P == End)
      break;
    switch (*P) {
    case '"':
      EmitLiteral("&quot;");
      break;
    case '&':
      EmitLiteral("&amp;");
      break;
    case '<':
      EmitLiteral("&lt;");
      break;
    default: // '>'
      EmitLiteral("&gt;");
      break;
    }
    ++P;
  }
}

inline void EmitAttributeEscaped(std::string_view S) { EmitEscaped(S, AttributeSpecialChars); }

// ` Name="`: what stands before an attribute's value.
void WriteAttributeStart(const DOMString& Name) {
  EmitChar(' ');
  Emit(Name);
  EmitLiteral("=\"");
}

// What the layout counts as text: text, CDATA sections and entity references (character
// references among them). A line end or indentation next to any of them would become part
// of the text that the element holds for every reader.
inline bool IsText(const TDOMNode* N) {
  if (N == nullptr)
    return false;
  const std::int32_t Type = N->NodeType();
  return Type == TEXT_NODE || Type == CDATA_SECTION_NODE || Type == ENTITY_REFERENCE_NODE;
}

// The value GetNodeValue gives, read in place where the node's class keeps it as its
// NodeValue; any other class (one that computes its value) is asked through
// GetNodeValue, with Scratch holding the copy.
const DOMString& ValueOf(const TDOMNode* N, DOMString& Scratch) {
  const std::type_info& Class = typeid(*N);
  if (Class == typeid(TDOMText) || Class == typeid(TDOMCDATASection) ||
      Class == typeid(TDOMComment))
    return N->NodeValue();
  Scratch = N->GetNodeValue();
  return Scratch;
}

// Collects the output of one document in a block, and puts back the state it found.
class TCollectOutput {
public:
  TCollectOutput() : FSaved(FBlock), FData(new char[OutputBlockSize]) {
    FBlock.Data = FData.get();
    FBlock.Used = 0;
    FBlock.Free = OutputBlockSize;
  }
  ~TCollectOutput() { FBlock = FSaved; }
  TCollectOutput(const TCollectOutput&) = delete;
  TCollectOutput& operator=(const TCollectOutput&) = delete;

private:
  TOutputBlock FSaved;
  std::unique_ptr<char[]> FData;
};

} // namespace

// --- Per-thread output state ---------------------------------------------------------

TStream* TargetStream() { return FTargetStream; }
TPutProc PutTextProc() { return FPutTextProc; }
TPutProc PutLineProc() { return FPutLineProc; }
const std::string& IndentUnit() { return FIndentUnit; }
std::int32_t IndentLevel() { return FIndentLevel; }

void SetTargetStream(TStream& AStream) {
  FTargetStream = &AStream;
  FPutTextProc = StreamPutText;
  FPutLineProc = StreamPutLine;
}

void ResetIndentation() {
  FIndentUnit = "  ";
  FIndentLevel = 0;
}

// --- Output primitives ---------------------------------------------------------------

void PutText(const DOMString& S) { Emit(S); }

void PutLine(const DOMString& S) {
  if (S.empty())
    return;
  if (FBlock.Data != nullptr) {
    Emit(S);
    Emit(LineEnd, LineEndLength);
    return;
  }
  const char* Buffer = S.data();
  std::size_t Length = S.size();
  if (Length > MaxRun) {
    PutRun(Buffer, Length - MaxRun);
    Buffer += Length - MaxRun;
    Length = MaxRun;
  }
  FPutLineProc(Buffer, static_cast<std::int32_t>(Length));
}

void PutChar(char C) { EmitChar(C); }

void PutLineEnd() { Emit(LineEnd, LineEndLength); }

void PutIndent() {
  if (FIndentLevel <= 0)
    return;
  if (FBlock.Data != nullptr && FIndentUnit.size() == 2 && FIndentUnit[0] == ' ' &&
      FIndentUnit[1] == ' ') {
    EmitFill(' ', 2 * static_cast<std::size_t>(FIndentLevel));
    return;
  }
  for (std::int32_t I = 0; I < FIndentLevel; ++I)
    PutText(FIndentUnit);
}

void IndentMore() { ++FIndentLevel; }

void IndentLess() {
  if (FIndentLevel > 0)
    --FIndentLevel;
}

// --- Escaping ------------------------------------------------------------------------

const TCharSet AttributeSpecialChars = MakeCharSet("\"&<>");
const TCharSet TextSpecialChars = MakeCharSet("&<>");

void EscapeAttributeChar(char C) {
  switch (C) {
  case '"':
    PutText("&quot;");
    break;
  default:
    EscapeTextChar(C);
  }
}

void EscapeTextChar(char C) {
  switch (C) {
  case '&':
    PutText("&amp;");
    break;
  case '<':
    PutText("&lt;");
    break;
  case '>':
    PutText("&gt;");
    break;
  default:
    PutChar(C);
  }
}

void WriteEscaped(const DOMString& S, const TCharSet& Set, TEscapeCharProc Replace) {
  const char* Bytes = S.data();
  std::size_t Start = 0;
  for (std::size_t I = 0; I < S.size(); ++I) {
    if (Set[static_cast<unsigned char>(Bytes[I])]) {
      Emit(Bytes + Start, I - Start);
      Replace(Bytes[I]);
      Start = I + 1;
    }
  }
  Emit(Bytes + Start, S.size() - Start);
}

// --- Node serialization --------------------------------------------------------------

bool IsTextNode(const TDOMNode* N) { return IsText(N); }

bool TextBefore(const TDOMNode* N) {
  return IsText(N) || IsText(N->ParentNode()) || IsText(N->PreviousSibling());
}

bool TextAfter(const TDOMNode* N) {
  return IsText(N) || IsText(N->ParentNode()) || IsText(N->NextSibling());
}

namespace {

// The declaration, and the stylesheet instruction when the document has one.
void WritePrologue(TXMLDocument* D) {
  EmitLiteral("<?xml version=\"");
  if (!D->XMLVersion().empty())
    EmitAttributeEscaped(D->XMLVersion());
  else
    EmitLiteral("1.0");
  EmitChar('"');
  if (!D->Encoding().empty()) {
    EmitLiteral(" encoding=\"");
    EmitAttributeEscaped(D->Encoding());
    EmitChar('"');
  }
  PutLine("?>");
  if (!D->StylesheetType().empty()) {
    EmitLiteral("<?xml-stylesheet type=\"");
    EmitAttributeEscaped(D->StylesheetType());
    EmitLiteral("\" href=\"");
    EmitAttributeEscaped(D->StylesheetHRef());
    PutLine("\"?>");
  }
}

} // namespace

void WriteDocument(TXMLDocument* D) {
  WritePrologue(D);
  ResetIndentation();
  for (TDOMNode* Child = D->GetFirstChild(); Child != nullptr; Child = Child->NextSibling())
    WriteNode(Child);
}

void WriteNode(TDOMNode* N) {
  switch (N->NodeType()) {
  case ELEMENT_NODE:
    WriteElement(N);
    break;
  case TEXT_NODE:
    WriteTextNode(N);
    break;
  case CDATA_SECTION_NODE:
    WriteCDATASection(N);
    break;
  case ENTITY_REFERENCE_NODE:
    WriteEntityReference(N);
    break;
  case PROCESSING_INSTRUCTION_NODE:
    WriteProcessingInstruction(N);
    break;
  case COMMENT_NODE:
    WriteComment(N);
    break;
  default:
    // Attributes are written by their element, the document by WriteDocument; document
    // types, entities, fragments and notations are never written.
    break;
  }
}

namespace {

// Indentation, '<', the name and the attributes: what E's tag starts with.
void WriteTagOpening(TDOMNode* E, bool ParentIsText) {
  // E itself is an element here (not text), so only the parent and siblings decide.
  if (!(IsText(E) || ParentIsText || IsText(E->PreviousSibling())))
    PutIndent();
  EmitChar('<');
  Emit(E->NodeName());
  // An attribute the reader left as a name and a value is written as it stands, without
  // making its node (or, for an element's only one, the map).
  const DOMString* OnlyName;
  std::string_view Value;
  const TDOMElement* Element = TDOMElement::Cast(E);
  if (Element != nullptr && Element->PeekOnlyAttribute(OnlyName, Value)) {
    WriteAttributeStart(*OnlyName);
    EmitAttributeEscaped(Value);
    EmitChar('"');
  } else if (!E->HasNoAttributes()) {
    TDOMNamedNodeMap* Attributes = E->GetAttributes();
    const std::int32_t Count = Attributes->Length();
    for (std::int32_t I = 0; I < Count; ++I) {
      WriteAttributeStart(Attributes->ItemName(I));
      if (Attributes->PeekItem(I, Value))
        EmitAttributeEscaped(Value);
      else
        WriteAttributeValue(Attributes->Item(I));
      EmitChar('"');
    }
  }
}

// The start tag of an element that has children, up to its first child, which is one
// level deeper.
void WriteStartTag(TDOMNode* E) {
  const bool ParentIsText = IsText(E->ParentNode());
  WriteTagOpening(E, ParentIsText);
  EmitChar('>');
  if (!(IsText(E) || ParentIsText || IsText(E->GetFirstChild())))
    Emit(LineEnd, LineEndLength);
  IndentMore();
}

// The end tag of an element that has children, from the indentation of its children.
void WriteEndTag(TDOMNode* E) {
  const bool ParentIsText = IsText(E->ParentNode());
  IndentLess();
  if (!(IsText(E) || ParentIsText || IsText(E->GetLastChild())))
    PutIndent();
  EmitLiteral("</");
  Emit(E->NodeName());
  EmitChar('>');
  if (!(IsText(E) || ParentIsText || IsText(E->NextSibling())))
    Emit(LineEnd, LineEndLength);
}

} // namespace

void WriteElement(TDOMNode* E) {
  if (E->GetFirstChild() == nullptr) {
    const bool ParentIsText = IsText(E->ParentNode());
    WriteTagOpening(E, ParentIsText);
    EmitLiteral("/>");
    if (!(IsText(E) || ParentIsText || IsText(E->NextSibling())))
      Emit(LineEnd, LineEndLength);
    return;
  }
  WriteStartTag(E);
  for (TDOMNode* Child = E->GetFirstChild(); Child != nullptr; Child = Child->NextSibling())
    WriteNode(Child);
  WriteEndTag(E);
}

// Written child by child rather than as the joined value, so that an entity reference
// stays a reference instead of turning into the literal text "&amp;name;".
void WriteAttributeValue(TDOMNode* A) {
  // A value still pending is the one text child it stands for.
  if (A->NodeType() == ATTRIBUTE_NODE && static_cast<TDOMAttr*>(A)->ValuePending()) {
    EmitAttributeEscaped(static_cast<TDOMAttr*>(A)->PendingValue());
    return;
  }
  DOMString Scratch;
  for (TDOMNode* Child = A->GetFirstChild(); Child != nullptr; Child = Child->NextSibling()) {
    if (Child->NodeType() == ENTITY_REFERENCE_NODE)
      WriteEntityReference(Child);
    else
      EmitAttributeEscaped(ValueOf(Child, Scratch));
  }
}

void WriteTextNode(TDOMNode* T) {
  DOMString Scratch;
  EmitEscaped(ValueOf(T, Scratch), TextSpecialChars);
}

void WriteCDATASection(TDOMNode* C) {
  // A CDATA section stands on its own indented line, except beside text or a reference:
  // there the indentation and the line end would become part of that text when the file
  // is read again, and grow with every rewrite.
  if (!IsText(C->PreviousSibling()))
    PutIndent();
  DOMString Scratch;
  EmitLiteral("<![CDATA[");
  Emit(ValueOf(C, Scratch));
  EmitLiteral("]]>");
  if (!IsText(C->NextSibling()))
    Emit(LineEnd, LineEndLength);
}

void WriteEntityReference(TDOMNode* R) {
  EmitChar('&');
  Emit(R->NodeName());
  EmitChar(';');
}

void WriteProcessingInstruction(TDOMNode* P) {
  if (!TextBefore(P))
    PutIndent();
  EmitLiteral("<?");
  Emit(P->NodeName());
  EmitChar(' ');
  Emit(P->NodeValue());
  EmitLiteral("?>");
  if (!TextAfter(P))
    Emit(LineEnd, LineEndLength);
}

void WriteComment(TDOMNode* M) {
  if (!TextBefore(M))
    PutIndent();
  DOMString Scratch;
  EmitLiteral("<!--");
  Emit(ValueOf(M, Scratch));
  EmitLiteral("-->");
  if (!TextAfter(M))
    Emit(LineEnd, LineEndLength);
}

// --- Entry points --------------------------------------------------------------------

void WriteDocumentToStream(TXMLDocument* ADoc, TStream& AStream) {
  SetTargetStream(AStream);
  TCollectOutput Collect;
  try {
    WriteDocument(ADoc);
  } catch (...) {
    // What was produced before the failure still reaches the stream; should the stream
    // fail as well, the first failure is the one reported.
    try {
      FlushBlock();
    } catch (...) {
    }
    throw;
  }
  FlushBlock();
}

TMemoryStream* WriteDocumentToMemory(TXMLDocument* ADoc) {
  auto Memory = std::make_unique<TMemoryStream>();
  try {
    WriteDocumentToStream(ADoc, *Memory);
  } catch (...) {
    FTargetStream = nullptr; // the stream is about to go
    throw;
  }
  Memory->SetPosition(0);
  return Memory.release();
}

namespace {

// A part of a document's output that can be written apart from the rest: the prologue, a
// whole node, or the start or end tag of an element whose children are parts of their own.
struct TOutputPart {
  enum class TKind : std::uint8_t { Prologue, Node, StartTag, EndTag };
  TKind Kind;
  std::int32_t Level; // of the node, or of the element whose tag this is
  TDOMNode* Node;
};

// Cuts D's output into at least Target parts where it has that many: the top-level nodes
// first, then, level by level, elements are replaced by their tags and their children.
std::vector<TOutputPart> SplitIntoParts(TXMLDocument* D, std::size_t Target) {
  using TKind = TOutputPart::TKind;
  std::vector<TOutputPart> Parts{{TKind::Prologue, 0, D}};
  for (TDOMNode* Child = D->GetFirstChild(); Child != nullptr; Child = Child->NextSibling())
    Parts.push_back({TKind::Node, 0, Child});
  for (bool Expanded = true; Expanded && Parts.size() < Target;) {
    Expanded = false;
    std::vector<TOutputPart> Next;
    Next.reserve(2 * Parts.size());
    for (std::size_t I = 0; I < Parts.size(); ++I) {
      const TOutputPart Part = Parts[I];
      if (Part.Kind != TKind::Node || Part.Node->NodeType() != ELEMENT_NODE ||
          Part.Node->GetFirstChild() == nullptr || Next.size() + (Parts.size() - I) >= Target) {
        Next.push_back(Part);
        continue;
      }
      Next.push_back({TKind::StartTag, Part.Level, Part.Node});
      for (TDOMNode* Child = Part.Node->GetFirstChild(); Child != nullptr;
           Child = Child->NextSibling())
        Next.push_back({TKind::Node, Part.Level + 1, Child});
      Next.push_back({TKind::EndTag, Part.Level, Part.Node});
      Expanded = true;
    }
    Parts.swap(Next);
  }
  return Parts;
}

void WritePart(const TOutputPart& Part) {
  using TKind = TOutputPart::TKind;
  FIndentLevel = Part.Level;
  switch (Part.Kind) {
  case TKind::Prologue:
    WritePrologue(static_cast<TXMLDocument*>(Part.Node));
    break;
  case TKind::Node:
    WriteNode(Part.Node);
    break;
  case TKind::StartTag:
    WriteStartTag(Part.Node);
    break;
  case TKind::EndTag:
    FIndentLevel = Part.Level + 1;
    WriteEndTag(Part.Node);
    break;
  }
}

// Below tuning::ParallelWriteSize a document is written on one thread; a larger one on up
// to tuning::MaxWriterThreads, with tuning::PiecesPerThread pieces each.
using tuning::MaxWriterThreads;
using tuning::ParallelWriteSize;
using tuning::PiecesPerThread;

} // namespace

TDocumentPieces WriteDocumentInPieces(TXMLDocument* ADoc, unsigned Threads,
                                      std::size_t PieceCount, std::int64_t ExpectedSize) {
  Threads = std::max(Threads, 1u);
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
    Room = ExpectedSize / Threads + static_cast<std::int64_t>(OutputBlockSize);
    if (Room >= Huge) // a small document keeps to ordinary pages: a huge one is cleared whole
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
    ResetIndentation();
    TCollectOutput Collect;
    try {
      for (std::size_t P; (P = NextPiece++) < PieceCount;) {
        if (Buffers.empty() || Room - Buffers.back()->Size() < 2 * PieceEstimate) {
          Buffers.push_back(std::make_unique<TMemoryStream>());
          Buffers.back()->Reserve(Room);
          SetTargetStream(*Buffers.back());
        }
        TMemoryStream& Out = *Buffers.back();
        const std::int64_t Offset = Out.Size();
        const std::size_t First = P * Parts.size() / PieceCount;
        const std::size_t Last = (P + 1) * Parts.size() / PieceCount;
        for (std::size_t I = First; I < Last; ++I)
          WritePart(Parts[I]);
        FlushBlock();
        Spans[P] = {Thread, Buffers.size() - 1, Offset, Out.Size() - Offset};
      }
    } catch (...) {
      NextPiece = PieceCount; // the others stop after their current piece
      FTargetStream = nullptr;
      throw;
    }
    FTargetStream = nullptr;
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

void WriteDocumentToFile(TXMLDocument* ADoc, const std::string& AFileName) {
  TFileTarget File(Utf8ToSystemName(AFileName));
  WriteDocumentToFile(ADoc, File);
}

void WriteDocumentToFile(TXMLDocument* ADoc, TFileTarget& AFile) {
  // A file written back is about as long as it was: room for that and a little more at
  // once costs far fewer fresh pages than buffers that double their way there. A large
  // document is serialized on several threads.
  const std::int64_t OldSize = AFile.SizeEstimate();
  const std::int64_t ExpectedSize = OldSize > 0 ? OldSize + OldSize / 16 + 4096 : 0;
  const unsigned Threads = OldSize >= ParallelWriteSize ? UsefulThreads(MaxWriterThreads) : 1;
  const TDocumentPieces Output =
      WriteDocumentInPieces(ADoc, Threads, Threads > 1 ? Threads * PiecesPerThread : 1, ExpectedSize);
  AFile.Write(Output.Pieces);
}

void XMLOutputShutDown() { std::string().swap(FIndentUnit); }

} // namespace tes
