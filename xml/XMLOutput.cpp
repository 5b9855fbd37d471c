// The XML writer: the output state, the output primitives, escaping, the node writers
// that fix the output layout, and the entry points for streams, memory and files. Writing
// a large document in pieces on several threads lives in xml/XMLOutputPieces.cpp.
#include "xml/XMLOutput.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "support/ByteScan.h"
#include "support/FileProcs.h"
#include "xml/XMLOutputInternal.h"

namespace tes {

TOutputState& ThreadOutputState() {
  thread_local TOutputState State;
  return State;
}

namespace {

// The stream routines. A short write raises EWriteError through WriteBuffer, so a
// stream that does not take everything is never reported as written.
void StreamPutText(const char* Buffer, std::int32_t Count) {
  if (Count > 0)
    ThreadOutputState().Target->WriteBuffer(Buffer, Count);
}

void StreamPutLine(const char* Buffer, std::int32_t Count) {
  if (Count > 0) {
    TStream* Target = ThreadOutputState().Target;
    Target->WriteBuffer(Buffer, Count);
    Target->WriteBuffer(LineEnd, LineEndLength);
  }
}

constexpr std::size_t MaxRun = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Hands Length bytes to the text routine as one run; a run longer than the routine's
// count can carry goes out in several.
void PutRun(TOutputState& Out, const char* Buffer, std::size_t Length) {
  while (Length > MaxRun) {
    Out.PutTextProc(Buffer, static_cast<std::int32_t>(MaxRun));
    Buffer += MaxRun;
    Length -= MaxRun;
  }
  if (Length > 0)
    Out.PutTextProc(Buffer, static_cast<std::int32_t>(Length));
}

void EmitSlow(TOutputState& Out, const char* Buffer, std::size_t Length) {
  TOutputBlock& Block = Out.Block;
  if (Block.Data == nullptr) {
    PutRun(Out, Buffer, Length);
    return;
  }
  FlushBlock(Out);
  if (Length >= OutputBlockSize) {
    PutRun(Out, Buffer, Length);
    return;
  }
  std::memcpy(Block.Data, Buffer, Length);
  Block.Used = Length;
  Block.Free = OutputBlockSize - Length;
}

inline void Emit(TOutputState& Out, const char* Buffer, std::size_t Length) {
  TOutputBlock& Block = Out.Block;
  if (Length < Block.Free) {
    // Most pieces of output (names, short values, indentation) are short.
    CopyBytes(Block.Data + Block.Used, Buffer, Length);
    Block.Used += Length;
    Block.Free -= Length;
  } else {
    EmitSlow(Out, Buffer, Length);
  }
}

inline void Emit(TOutputState& Out, std::string_view S) { Emit(Out, S.data(), S.size()); }

template <std::size_t N> inline void EmitLiteral(TOutputState& Out, const char (&Text)[N]) {
  Emit(Out, Text, N - 1);
}

inline void EmitLineEnd(TOutputState& Out) { Emit(Out, LineEnd, LineEndLength); }

inline void EmitChar(TOutputState& Out, char C) {
  TOutputBlock& Block = Out.Block;
  if (Block.Free > 1) {
    Block.Data[Block.Used++] = C;
    --Block.Free;
  } else {
    EmitSlow(Out, &C, 1);
  }
}

// Count copies of the byte C.
void EmitFill(TOutputState& Out, char C, std::size_t Count) {
  TOutputBlock& Block = Out.Block;
  if (Count < Block.Free) {
    std::memset(Block.Data + Block.Used, C, Count);
    Block.Used += Count;
    Block.Free -= Count;
    return;
  }
  char Chunk[256];
  std::memset(Chunk, C, std::min(Count, sizeof Chunk));
  while (Count > 0) {
    const std::size_t Length = std::min(Count, sizeof Chunk);
    Emit(Out, Chunk, Length);
    Count -= Length;
  }
}

void PutLine(TOutputState& Out, const DOMString& S) {
  if (S.empty())
    return;
  if (Out.Block.Data != nullptr) {
    Emit(Out, S);
    EmitLineEnd(Out);
    return;
  }
  const char* Buffer = S.data();
  std::size_t Length = S.size();
  if (Length > MaxRun) {
    PutRun(Out, Buffer, Length - MaxRun);
    Buffer += Length - MaxRun;
    Length = MaxRun;
  }
  Out.PutLineProc(Buffer, static_cast<std::int32_t>(Length));
}

void PutIndent(TOutputState& Out) {
  if (Out.IndentLevel <= 0)
    return;
  const std::string& Unit = Out.IndentUnit;
  if (Out.Block.Data != nullptr && Unit.size() == 2 && Unit[0] == ' ' && Unit[1] == ' ') {
    EmitFill(Out, ' ', 2 * static_cast<std::size_t>(Out.IndentLevel));
    return;
  }
  for (std::int32_t Level = 0; Level < Out.IndentLevel; ++Level)
    Emit(Out, Unit);
}

// --- Escaping ------------------------------------------------------------------------

} // namespace

const TCharSet AttributeSpecialChars = MakeCharSet("\"&<>");
const TCharSet TextSpecialChars = MakeCharSet("&<>");

namespace {

// True when every member of Set has a replacement: when it lies within the bytes that
// AttributeSpecialChars holds, the markup bytes.
bool IsWithinMarkupChars(const TCharSet& Set) {
  for (std::size_t Byte = 0; Byte < Set.size(); ++Byte)
    if (Set[Byte] && !AttributeSpecialChars[Byte])
      return false;
  return true;
}

// The first byte of [P, End) in Set. A set within the markup bytes is searched for
// sixteen bytes at a time.
inline const char* FindInSet(const char* P, const char* End, const TCharSet& Set,
                             bool WithinMarkupChars) {
  if (!WithinMarkupChars) {
    while (P != End && !InSet(Set, *P))
      ++P;
    return P;
  }
  P = FindAnyOf(P, End, '"', '&', '<', '>');
  while (P != End && !InSet(Set, *P))
    P = FindAnyOf(P + 1, End, '"', '&', '<', '>');
  return P;
}

// The one escaper (WriteEscaped): each run of bytes outside Set goes out as one piece, and
// each byte in Set through Replace.
template <typename TReplace>
inline void EscapeRuns(TOutputState& Out, std::string_view S, const TCharSet& Set,
                       bool WithinMarkupChars, TReplace Replace) {
  const char* P = S.data();
  const char* const End = P + S.size();
  while (P != End) {
    const char* Run = P;
    P = FindInSet(P, End, Set, WithinMarkupChars);
    Emit(Out, Run, static_cast<std::size_t>(P - Run));
    if (P == End)
      break;
    Replace(*P);
    ++P;
  }
}

// EscapeAttributeChar, or with ReplaceQuote false EscapeTextChar, on Out.
inline void EscapeChar(TOutputState& Out, char C, bool ReplaceQuote) {
  switch (C) {
  case '"':
    if (!ReplaceQuote)
      break;
    EmitLiteral(Out, "&quot;");
    return;
  case '&':
    EmitLiteral(Out, "&amp;");
    return;
  case '<':
    EmitLiteral(Out, "&lt;");
    return;
  case '>':
    EmitLiteral(Out, "&gt;");
    return;
  default:
    break;
  }
  EmitChar(Out, C);
}

// S with the writer's own replacements for the bytes of Set, a set within the markup bytes.
inline void EmitEscaped(TOutputState& Out, std::string_view S, const TCharSet& Set) {
  EscapeRuns(Out, S, Set, /*WithinMarkupChars=*/true,
             [&Out](char C) { EscapeChar(Out, C, /*ReplaceQuote=*/true); });
}

inline void EmitAttributeEscaped(TOutputState& Out, std::string_view S) {
  EmitEscaped(Out, S, AttributeSpecialChars);
}

// --- Reading the document ------------------------------------------------------------
//
// The writer reads the document through const accessors that make nothing and change
// nothing (the rule that xml/Tes_DOM.h states for them), so that several threads can
// write parts of one document at once (xml/XMLOutputPieces.cpp). Where the DOM keeps
// something in a compact form until it is asked for as a node (an element's one
// attribute or a map item still a name and a value, an attribute's value still pending),
// the writer reads that form as it stands (PeekOnlyAttribute, PeekItem, PendingValue)
// and asks for the node only where the node already exists: these peeks are the way to
// read such a form without making its node.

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

// ` Name="`: what stands before an attribute's value.
void WriteAttributeStart(TOutputState& Out, const DOMString& Name) {
  EmitChar(Out, ' ');
  Emit(Out, Name);
  EmitLiteral(Out, "=\"");
}

void WriteDocument(TOutputState& Out, const TXMLDocument* D);
void WriteElement(TOutputState& Out, const TDOMNode* E);
void WriteAttributeValue(TOutputState& Out, const TDOMNode* A);
void WriteTextNode(TOutputState& Out, const TDOMNode* T);
void WriteCDATASection(TOutputState& Out, const TDOMNode* C);
void WriteEntityReference(TOutputState& Out, const TDOMNode* R);
void WriteProcessingInstruction(TOutputState& Out, const TDOMNode* P);
void WriteComment(TOutputState& Out, const TDOMNode* M);

} // namespace

// --- Output state --------------------------------------------------------------------

void SetTargetStream(TOutputState& Out, TStream& AStream) {
  Out.Target = &AStream;
  Out.PutTextProc = StreamPutText;
  Out.PutLineProc = StreamPutLine;
}

void ResetIndentation(TOutputState& Out) {
  Out.IndentUnit = "  ";
  Out.IndentLevel = 0;
}

void IndentMore(TOutputState& Out) { ++Out.IndentLevel; }

void IndentLess(TOutputState& Out) {
  if (Out.IndentLevel > 0)
    --Out.IndentLevel;
}

void FlushBlock(TOutputState& Out) {
  TOutputBlock& Block = Out.Block;
  if (Block.Used == 0)
    return;
  const std::size_t Length = Block.Used;
  Block.Used = 0;
  Block.Free = OutputBlockSize;
  PutRun(Out, Block.Data, Length);
}

TCollectOutput::TCollectOutput(TOutputState& Out)
    : FOut(Out), FSaved(Out.Block), FData(new char[OutputBlockSize]) {
  FOut.Block.Data = FData.get();
  FOut.Block.Used = 0;
  FOut.Block.Free = OutputBlockSize;
}

TCollectOutput::~TCollectOutput() { FOut.Block = FSaved; }

// The public procedures act on the calling thread's state.

TStream* TargetStream() { return ThreadOutputState().Target; }
TPutProc PutTextProc() { return ThreadOutputState().PutTextProc; }
TPutProc PutLineProc() { return ThreadOutputState().PutLineProc; }
const std::string& IndentUnit() { return ThreadOutputState().IndentUnit; }
std::int32_t IndentLevel() { return ThreadOutputState().IndentLevel; }

void SetTargetStream(TStream& AStream) { SetTargetStream(ThreadOutputState(), AStream); }
void ResetIndentation() { ResetIndentation(ThreadOutputState()); }

// --- Output primitives ---------------------------------------------------------------

void PutText(const DOMString& S) { Emit(ThreadOutputState(), S); }
void PutLine(const DOMString& S) { PutLine(ThreadOutputState(), S); }
void PutChar(char C) { EmitChar(ThreadOutputState(), C); }
void PutLineEnd() { EmitLineEnd(ThreadOutputState()); }
void PutIndent() { PutIndent(ThreadOutputState()); }
void IndentMore() { IndentMore(ThreadOutputState()); }
void IndentLess() { IndentLess(ThreadOutputState()); }

// --- Escaping ------------------------------------------------------------------------

void EscapeAttributeChar(char C) { EscapeChar(ThreadOutputState(), C, /*ReplaceQuote=*/true); }
void EscapeTextChar(char C) { EscapeChar(ThreadOutputState(), C, /*ReplaceQuote=*/false); }

void WriteEscaped(const DOMString& S, const TCharSet& Set, TEscapeCharProc Replace) {
  EscapeRuns(ThreadOutputState(), S, Set, IsWithinMarkupChars(Set), Replace);
}

// --- Node serialization --------------------------------------------------------------

bool IsTextNode(const TDOMNode* N) { return IsText(N); }

bool TextBefore(const TDOMNode* N) {
  return IsText(N) || IsText(N->ParentNode()) || IsText(N->PreviousSibling());
}

bool TextAfter(const TDOMNode* N) {
  return IsText(N) || IsText(N->ParentNode()) || IsText(N->NextSibling());
}

void WriteDocument(TXMLDocument* D) { WriteDocument(ThreadOutputState(), D); }
void WriteNode(TDOMNode* N) { WriteNode(ThreadOutputState(), N); }
void WriteElement(TDOMNode* E) { WriteElement(ThreadOutputState(), E); }
void WriteAttributeValue(TDOMNode* A) { WriteAttributeValue(ThreadOutputState(), A); }
void WriteTextNode(TDOMNode* T) { WriteTextNode(ThreadOutputState(), T); }
void WriteCDATASection(TDOMNode* C) { WriteCDATASection(ThreadOutputState(), C); }
void WriteEntityReference(TDOMNode* R) { WriteEntityReference(ThreadOutputState(), R); }
void WriteProcessingInstruction(TDOMNode* P) { WriteProcessingInstruction(ThreadOutputState(), P); }
void WriteComment(TDOMNode* M) { WriteComment(ThreadOutputState(), M); }

void WritePrologue(TOutputState& Out, const TXMLDocument* D) {
  EmitLiteral(Out, "<?xml version=\"");
  if (!D->XMLVersion().empty())
    EmitAttributeEscaped(Out, D->XMLVersion());
  else
    EmitLiteral(Out, "1.0");
  EmitChar(Out, '"');
  if (!D->Encoding().empty()) {
    EmitLiteral(Out, " encoding=\"");
    EmitAttributeEscaped(Out, D->Encoding());
    EmitChar(Out, '"');
  }
  PutLine(Out, "?>");
  if (!D->StylesheetType().empty()) {
    EmitLiteral(Out, "<?xml-stylesheet type=\"");
    EmitAttributeEscaped(Out, D->StylesheetType());
    EmitLiteral(Out, "\" href=\"");
    EmitAttributeEscaped(Out, D->StylesheetHRef());
    PutLine(Out, "\"?>");
  }
}

void WriteNode(TOutputState& Out, const TDOMNode* N) {
  switch (N->NodeType()) {
  case ELEMENT_NODE:
    WriteElement(Out, N);
    break;
  case TEXT_NODE:
    WriteTextNode(Out, N);
    break;
  case CDATA_SECTION_NODE:
    WriteCDATASection(Out, N);
    break;
  case ENTITY_REFERENCE_NODE:
    WriteEntityReference(Out, N);
    break;
  case PROCESSING_INSTRUCTION_NODE:
    WriteProcessingInstruction(Out, N);
    break;
  case COMMENT_NODE:
    WriteComment(Out, N);
    break;
  default:
    // Attributes are written by their element, the document by WriteDocument; document
    // types, entities, fragments and notations are never written.
    break;
  }
}

namespace {

// Indentation, '<', the name and the attributes: what E's tag starts with.
void WriteTagOpening(TOutputState& Out, const TDOMNode* E, bool ParentIsText) {
  // E itself is an element here (not text), so only the parent and siblings decide.
  if (!(IsText(E) || ParentIsText || IsText(E->PreviousSibling())))
    PutIndent(Out);
  EmitChar(Out, '<');
  Emit(Out, E->NodeName());
  // Attributes still kept as a name and a value are read as such, never made nodes: the
  // one attribute an element holds in place of a map, then each map item that is not a
  // node yet (see "Reading the document" above). Only elements carry attributes.
  const TDOMElement* Element = TDOMElement::Cast(E);
  if (Element == nullptr)
    return;
  const DOMString* OnlyName;
  std::string_view Value;
  if (Element->PeekOnlyAttribute(OnlyName, Value)) {
    WriteAttributeStart(Out, *OnlyName);
    EmitAttributeEscaped(Out, Value);
    EmitChar(Out, '"');
    return;
  }
  const TDOMNamedNodeMap* Attributes = Element->AttributeMap();
  if (Attributes == nullptr)
    return;
  const std::int32_t Count = Attributes->Length();
  for (std::int32_t Index = 0; Index < Count; ++Index) {
    WriteAttributeStart(Out, Attributes->ItemName(Index));
    if (Attributes->PeekItem(Index, Value))
      EmitAttributeEscaped(Out, Value);
    else
      WriteAttributeValue(Out, Attributes->Item(Index)); // a node already
    EmitChar(Out, '"');
  }
}

} // namespace

void WriteStartTag(TOutputState& Out, const TDOMNode* E) {
  const bool ParentIsText = IsText(E->ParentNode());
  WriteTagOpening(Out, E, ParentIsText);
  EmitChar(Out, '>');
  if (!(IsText(E) || ParentIsText || IsText(E->GetFirstChild())))
    EmitLineEnd(Out);
  IndentMore(Out);
}

void WriteEndTag(TOutputState& Out, const TDOMNode* E) {
  const bool ParentIsText = IsText(E->ParentNode());
  IndentLess(Out);
  if (!(IsText(E) || ParentIsText || IsText(E->GetLastChild())))
    PutIndent(Out);
  EmitLiteral(Out, "</");
  Emit(Out, E->NodeName());
  EmitChar(Out, '>');
  if (!(IsText(E) || ParentIsText || IsText(E->NextSibling())))
    EmitLineEnd(Out);
}

namespace {

void WriteDocument(TOutputState& Out, const TXMLDocument* D) {
  WritePrologue(Out, D);
  ResetIndentation(Out);
  for (const TDOMNode* Child = D->GetFirstChild(); Child != nullptr; Child = Child->NextSibling())
    WriteNode(Out, Child);
}

void WriteElement(TOutputState& Out, const TDOMNode* E) {
  if (E->GetFirstChild() == nullptr) {
    const bool ParentIsText = IsText(E->ParentNode());
    WriteTagOpening(Out, E, ParentIsText);
    EmitLiteral(Out, "/>");
    if (!(IsText(E) || ParentIsText || IsText(E->NextSibling())))
      EmitLineEnd(Out);
    return;
  }
  WriteStartTag(Out, E);
  for (const TDOMNode* Child = E->GetFirstChild(); Child != nullptr; Child = Child->NextSibling())
    WriteNode(Out, Child);
  WriteEndTag(Out, E);
}

// Written child by child rather than as the joined value, so that an entity reference
// stays a reference instead of turning into the literal text "&amp;name;".
void WriteAttributeValue(TOutputState& Out, const TDOMNode* A) {
  // A value still pending is the one text child it stands for, read as it is.
  if (A->NodeType() == ATTRIBUTE_NODE && static_cast<const TDOMAttr*>(A)->ValuePending()) {
    EmitAttributeEscaped(Out, static_cast<const TDOMAttr*>(A)->PendingValue());
    return;
  }
  DOMString Scratch;
  for (const TDOMNode* Child = A->GetFirstChild(); Child != nullptr; Child = Child->NextSibling()) {
    if (Child->NodeType() == ENTITY_REFERENCE_NODE)
      WriteEntityReference(Out, Child);
    else
      EmitAttributeEscaped(Out, ValueOf(Child, Scratch));
  }
}

void WriteTextNode(TOutputState& Out, const TDOMNode* T) {
  DOMString Scratch;
  EmitEscaped(Out, ValueOf(T, Scratch), TextSpecialChars);
}

void WriteCDATASection(TOutputState& Out, const TDOMNode* C) {
  // A CDATA section stands on its own indented line, except beside text or a reference:
  // there the indentation and the line end would become part of that text when the file
  // is read again, and grow with every rewrite.
  if (!IsText(C->PreviousSibling()))
    PutIndent(Out);
  DOMString Scratch;
  EmitLiteral(Out, "<![CDATA[");
  Emit(Out, ValueOf(C, Scratch));
  EmitLiteral(Out, "]]>");
  if (!IsText(C->NextSibling()))
    EmitLineEnd(Out);
}

void WriteEntityReference(TOutputState& Out, const TDOMNode* R) {
  EmitChar(Out, '&');
  Emit(Out, R->NodeName());
  EmitChar(Out, ';');
}

void WriteProcessingInstruction(TOutputState& Out, const TDOMNode* P) {
  if (!TextBefore(P))
    PutIndent(Out);
  EmitLiteral(Out, "<?");
  Emit(Out, P->NodeName());
  EmitChar(Out, ' ');
  Emit(Out, P->NodeValue());
  EmitLiteral(Out, "?>");
  if (!TextAfter(P))
    EmitLineEnd(Out);
}

void WriteComment(TOutputState& Out, const TDOMNode* M) {
  if (!TextBefore(M))
    PutIndent(Out);
  DOMString Scratch;
  EmitLiteral(Out, "<!--");
  Emit(Out, ValueOf(M, Scratch));
  EmitLiteral(Out, "-->");
  if (!TextAfter(M))
    EmitLineEnd(Out);
}

} // namespace

// --- Entry points --------------------------------------------------------------------

void WriteDocumentToStream(TXMLDocument* ADoc, TStream& AStream) {
  TOutputState& Out = ThreadOutputState();
  SetTargetStream(Out, AStream);
  TCollectOutput Collect(Out);
  try {
    WriteDocument(Out, ADoc);
  } catch (...) {
    // What was produced before the failure still reaches the stream; should the stream
    // fail as well, the first failure is the one reported.
    try {
      FlushBlock(Out);
    } catch (...) {
    }
    throw;
  }
  FlushBlock(Out);
}

TMemoryStream* WriteDocumentToMemory(TXMLDocument* ADoc) {
  auto Memory = std::make_unique<TMemoryStream>();
  try {
    WriteDocumentToStream(ADoc, *Memory);
  } catch (...) {
    ThreadOutputState().Target = nullptr; // the stream is about to go
    throw;
  }
  Memory->SetPosition(0);
  return Memory.release();
}

void WriteDocumentToFile(TXMLDocument* ADoc, const std::string& AFileName,
                         const TWriterPieces& APieces) {
  TFileTarget File(Utf8ToSystemName(AFileName));
  WriteDocumentToFile(ADoc, File, APieces);
}

void WriteDocumentToFile(TXMLDocument* ADoc, TFileTarget& AFile, const TWriterPieces& APieces) {
  const TDocumentPieces Output = WriteDocumentForFile(ADoc, AFile.SizeEstimate(), APieces);
  AFile.Write(Output.Pieces);
}

void XMLOutputShutDown() { std::string().swap(ThreadOutputState().IndentUnit); }

} // namespace tes
