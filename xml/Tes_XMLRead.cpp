// The XML reader: one forward pass with a cursor over an in-memory copy of the input that
// ends in a zero byte. Bytes are classified by constant tables; line and column are
// computed only when an error is raised, by a rescan from the start.
#include "xml/Tes_XMLRead.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ByteScan.h"
#include "support/FileProcs.h"
#include "support/Parallel.h"
#include "support/Platform.h"

namespace tes {

namespace {

constexpr TCharSet MakeCharSet(std::string_view Members, std::string_view Ranges = {}) {
  TCharSet Set{};
  for (char C : Members)
    Set[static_cast<unsigned char>(C)] = true;
  for (std::size_t I = 0; I + 1 < Ranges.size(); I += 2)
    for (int C = static_cast<unsigned char>(Ranges[I]); C <= static_cast<unsigned char>(Ranges[I + 1]);
         ++C)
      Set[static_cast<std::size_t>(C)] = true;
  return Set;
}

constexpr TCharSet LetterChars = MakeCharSet("", "AZaz");
constexpr TCharSet DecimalDigits = MakeCharSet("", "09");
constexpr TCharSet HexDigits = MakeCharSet("", "09AFaf");
// Where a run of character data ends.
constexpr TCharSet CharDataStop = MakeCharSet(std::string_view("\0<&", 3));

inline bool InSet(const TCharSet& Set, char C) { return Set[static_cast<unsigned char>(C)]; }

// The first byte from P on that is the zero byte, A or B: the end of a run of text or of
// an attribute value. End is the terminating zero byte of the buffer.
inline const char* FindStop(const char* P, const char* End, char A, char B) {
  return FindAnyOf(P, End, '\0', A, B, B);
}

// Bounded exact comparison of at most N bytes; a zero byte on both sides ends it early.
bool SameBytes(const char* A, const char* B, std::size_t N) {
  for (std::size_t I = 0; I < N; ++I) {
    if (A[I] != B[I])
      return false;
    if (A[I] == '\0')
      return true;
  }
  return true;
}

inline char UpperAscii(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }

// As SameBytes, but bytes that differ are compared once more with a-z mapped onto A-Z.
bool SameBytesIgnoreCase(const char* A, const char* B, std::size_t N) {
  for (std::size_t I = 0; I < N; ++I) {
    if (A[I] != B[I] && UpperAscii(A[I]) != UpperAscii(B[I]))
      return false;
    if (A[I] == '\0')
      return true;
  }
  return true;
}

// The byte a predefined entity stands for, or 0 for any other name.
char PredefinedEntityChar(std::string_view Name) {
  if (Name == "amp")
    return '&';
  if (Name == "apos")
    return '\'';
  if (Name == "gt")
    return '>';
  if (Name == "lt")
    return '<';
  if (Name == "quot")
    return '"';
  return '\0';
}

std::string QuotedChar(char C) { return std::string("\"") + C + "\""; }

} // namespace

const TCharSet SpaceChars = MakeCharSet("\t\n\r ");
const TCharSet NameStartChars = MakeCharSet(":_", "AZaz");
const TCharSet NameChars = MakeCharSet("-.:_", "09AZaz");
const TCharSet PubidChars = MakeCharSet(" \r\n-'()+,./:=?;!*#@$_%", "azAZ09");
const TCharSet EncodingNameChars = MakeCharSet("-._", "09AZaz");

// --- Errors --------------------------------------------------------------------------

EXMLReadError::EXMLReadError(const std::string& Message, std::int32_t AOffset, std::int32_t AColumn,
                             std::int32_t ALine, const std::string& ADetail)
    : Exception(Message), FOffset(AOffset), FColumn(AColumn), FLine(ALine),
      FDetail(PrintableMessage(ADetail)) {}

// --- Documents -----------------------------------------------------------------------

void TXMLReaderDocument::AssignDoctype(TXMLReaderDocumentType* ADoctype) {
  if (FDoctype != ADoctype)
    delete FDoctype;
  FDoctype = ADoctype;
}

// --- Input, positions and errors -----------------------------------------------------

namespace {

// About the memory the nodes of Length bytes of input take: three times as much.
std::size_t NodeBytesFor(std::size_t Length) {
  return Length < std::numeric_limits<std::size_t>::max() / 3 ? 3 * Length : Length;
}

// The length of a UTF-8 byte order mark at the start of the Length bytes at Buffer: 3, or
// 0 when there is none.
std::size_t ByteOrderMarkLength(const char* Buffer, std::size_t Length) {
  constexpr std::string_view Mark = "\xEF\xBB\xBF";
  return Length >= Mark.size() && std::memcmp(Buffer, Mark.data(), Mark.size()) == 0 ? Mark.size()
                                                                                     : 0;
}

} // namespace

// A byte order mark at the very start is no part of the text: the input, and with it every
// offset, line and column, begins after it. Anywhere else its bytes are read as any others.
void TXMLReader::SetInput(const char* ABuffer, std::size_t ALength,
                          const std::string& ASourceName) {
  const std::size_t Mark = ByteOrderMarkLength(ABuffer, ALength);
  ABuffer += Mark;
  ALength -= Mark;
  FCursor = ABuffer;
  FInputStart = ABuffer;
  FInputEnd = ABuffer + ALength;
  FSourceName = ASourceName;
  FTargetDocument = new TXMLReaderDocument;
  FTargetDocument->NodePool()->ExpectBytes(NodeBytesFor(ALength));
}

void TXMLReader::ReportError(const std::string& ADetail) {
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  LineColumnAt(FCursor, Line, Column);
  const std::string Message = FSourceName + "(" + std::to_string(Line) + "," +
                              std::to_string(Column) + ") Error: " + ADetail;
  throw EXMLReadError(Message, static_cast<std::int32_t>(FCursor - FInputStart), Column, Line,
                      ADetail);
}

void TXMLReader::ReportExpectedChar(char C) {
  ReportError("Expected " + QuotedChar(C) + ", found " + QuotedChar(*FCursor));
}

void TXMLReader::RequireChar(char C) {
  if (*FCursor == C && C != '\0')
    ++FCursor;
  else
    ReportExpectedChar(C);
}

void TXMLReader::RequireKeyword(std::string_view S) {
  for (std::size_t I = 0; I < S.size(); ++I) {
    if (FCursor[I] != S[I]) {
      std::size_t Found = 0;
      while (Found < S.size() && FCursor[Found] != '\0')
        ++Found;
      ReportError("Expected \"" + std::string(S) + "\", found \"" + std::string(FCursor, Found) +
                  "\"");
    }
  }
  FCursor += S.size();
}

void TXMLReader::LineColumnAt(const char* P, std::int32_t& ALine, std::int32_t& AColumn) const {
  ALine = 1;
  AColumn = 1;
  for (const char* Q = FInputStart; Q < P; ++Q) {
    if (*Q == '\r' || *Q == '\n') {
      ++ALine;
      AColumn = 1;
      // CR LF and LF CR are one line end; CR CR and LF LF are two.
      if (Q + 1 < P && (Q[1] == '\r' || Q[1] == '\n') && Q[1] != *Q)
        ++Q;
    } else {
      ++AColumn;
    }
  }
}

std::string TXMLReader::PositionText(const char* P) const {
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  LineColumnAt(P, Line, Column);
  return std::to_string(Line) + "," + std::to_string(Column);
}

// --- Whitespace, matching and names --------------------------------------------------

// The scanning loops run on a local copy of the cursor: a store through the member could
// alias the bytes read, and the compiler would reload it after every byte.
bool TXMLReader::SkipSpaces() {
  const char* P = FCursor;
  while (InSet(SpaceChars, *P))
    ++P;
  const bool Skipped = P != FCursor;
  FCursor = P;
  return Skipped;
}

void TXMLReader::RequireSpaces() {
  if (!SkipSpaces())
    ReportError("Expected whitespace");
}

bool TXMLReader::TryKeyword(std::string_view S) {
  if (S.empty() || *FCursor == '\0' || *FCursor != S[0])
    return false;
  if (!SameBytes(FCursor, S.data(), S.size()))
    return false;
  FCursor += S.size();
  return true;
}

bool TXMLReader::TryChar(char C) {
  if (C == '\0' || *FCursor != C)
    return false;
  ++FCursor;
  return true;
}

void TXMLReader::SkipCharSet(const TCharSet& Set) {
  const char* P = FCursor;
  while (InSet(Set, *P))
    ++P;
  FCursor = P;
}

std::string TXMLReader::ReadCharSet(const TCharSet& Set) {
  const char* Start = FCursor;
  SkipCharSet(Set);
  return std::string(Start, FCursor);
}

bool TXMLReader::IsNameStart() const { return InSet(NameStartChars, *FCursor); }

bool TXMLReader::TryReadName(std::string& AName) {
  if (!IsNameStart()) {
    AName.clear();
    return false;
  }
  const char* Start = FCursor++;
  SkipCharSet(NameChars);
  AName.assign(Start, FCursor);
  return true;
}

void TXMLReader::ReadName(std::string& AName) {
  if (!TryReadName(AName))
    ReportError("Expected letter, \"_\" or \":\" for name, found " + QuotedChar(*FCursor));
}

void TXMLReader::SkipName() {
  if (!IsNameStart())
    ReportError("Expected letter, \"_\" or \":\" for name, found " + QuotedChar(*FCursor));
  ++FCursor;
  SkipCharSet(NameChars);
}

bool TXMLReader::TryEquals() {
  const char* Start = FCursor;
  SkipSpaces();
  if (*FCursor != '=') {
    FCursor = Start;
    return false;
  }
  ++FCursor;
  SkipSpaces();
  return true;
}

void TXMLReader::RequireEquals() {
  if (!TryEquals())
    ReportError("Expected \"=\"");
}

// --- References, values and literals -------------------------------------------------

// Entity references and character references alike become entity reference nodes named
// by the text between "&" and ";" ("amp", "#65", "#x41"), so that writing the document
// back reproduces them.
bool TXMLReader::TryReference(TDOMNode* AParent) {
  if (*FCursor != '&')
    return false;
  ++FCursor;
  std::string Name;
  if (*FCursor == '#') {
    const char* Start = FCursor++;
    if (*FCursor == 'x') {
      ++FCursor;
      SkipCharSet(HexDigits);
    } else {
      SkipCharSet(DecimalDigits);
    }
    Name.assign(Start, FCursor);
  } else {
    ReadName(Name);
  }
  AParent->AppendChild(FTargetDocument->CreateEntityReference(Name));
  RequireChar(';');
  return true;
}

bool TXMLReader::TryParameterReference() {
  if (*FCursor != '%')
    return false;
  ++FCursor;
  SkipName();
  RequireChar(';');
  return true;
}

void TXMLReader::ExpandPredefinedRefs(TDOMNode* ANode) {
  TDOMNode* Child = ANode->GetFirstChild();
  while (Child != nullptr) {
    TDOMNode* Next = Child->NextSibling();
    const char C = Child->NodeType() == ENTITY_REFERENCE_NODE
                       ? PredefinedEntityChar(Child->NodeName())
                       : '\0';
    if (C != '\0') {
      const std::string Text(1, C);
      TDOMNode* Previous = Child->PreviousSibling();
      if (Previous != nullptr && Previous->NodeType() == TEXT_NODE) {
        auto* PreviousText = static_cast<TDOMCharacterData*>(Previous);
        PreviousText->AppendData(Text);
        ANode->RemoveChild(Child);
        if (Next != nullptr && Next->NodeType() == TEXT_NODE) {
          PreviousText->AppendData(Next->NodeValue());
          TDOMNode* AfterNext = Next->NextSibling();
          ANode->RemoveChild(Next);
          Next = AfterNext;
        }
      } else if (Next != nullptr && Next->NodeType() == TEXT_NODE) {
        static_cast<TDOMCharacterData*>(Next)->InsertData(0, Text);
        ANode->RemoveChild(Child);
      } else {
        ANode->ReplaceChild(FTargetDocument->CreateTextNode(Text), Child);
      }
    }
    Child = Next;
  }
}

void TXMLReader::AppendTextRun(TDOMNode* AParent, const char* First, const char* Last) {
  if (First != Last)
    AParent->AppendChild(FTargetDocument->CreateTextNode(std::string(First, Last)));
}

void TXMLReader::ReadAttributeValue(TDOMAttr* AAttr) {
  if (FExpandWhileScanning) {
    ReadExpandedAttributeValue(AAttr);
    return;
  }
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    ReportError("Expected quotation marks");
  ++FCursor;
  const char* Run = FCursor;
  for (;;) {
    const char C = *FCursor;
    if (C == Quote || C == '\0')
      break;
    if (C == '&') {
      AppendTextRun(AAttr, Run, FCursor);
      TryReference(AAttr);
      Run = FCursor;
    } else {
      ++FCursor;
    }
  }
  AppendTextRun(AAttr, Run, FCursor);
  RequireChar(Quote); // at the end of the input this reports the zero byte
  ExpandPredefinedRefs(AAttr);
}

// Only the reading that expands references while scanning collects text, and there every
// parent is a node this reader made.
void TXMLReader::FlushText(TDOMNode* AParent, std::string& AText) {
  if (!AText.empty()) {
    static_cast<TDOMNode_WithChildren*>(AParent)->AppendNewChild(
        FTargetDocument->NewTextNode(AText));
    AText.clear();
  }
}

// At "&": a reference to a predefined entity adds its byte to AText; any other entity
// reference and every character reference first appends AText as a text node, then
// becomes an entity reference node. Errors are those of TryReference.
void TXMLReader::ReadExpandedReference(TDOMNode* AParent, std::string& AText) {
  ++FCursor;
  const char* NameStart = FCursor;
  if (*FCursor == '#') {
    ++FCursor;
    if (*FCursor == 'x') {
      ++FCursor;
      SkipCharSet(HexDigits);
    } else {
      SkipCharSet(DecimalDigits);
    }
  } else {
    SkipName();
    const char C = PredefinedEntityChar(
        std::string_view(NameStart, static_cast<std::size_t>(FCursor - NameStart)));
    if (C != '\0') {
      RequireChar(';');
      AText += C;
      FLastItem = TItem::PredefinedRef;
      return;
    }
  }
  FlushText(AParent, AText);
  FName.assign(NameStart, FCursor);
  AParent->AppendChild(FTargetDocument->CreateEntityReference(FName));
  FLastItem = TItem::OtherRef;
  RequireChar(';');
}

// The runs and predefined references of a value all join into one text child; other
// references stand between the texts, as ExpandPredefinedRefs leaves them.
void TXMLReader::ReadExpandedAttributeValue(TDOMAttr* AAttr) {
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    ReportError("Expected quotation marks");
  ++FCursor;
  const char* Run = FCursor;
  FCursor = FindStop(FCursor, FInputEnd, Quote, '&');
  if (*FCursor != '&') {
    // Most values hold no reference: their text comes straight from the input.
    if (FCursor != Run)
      AAttr->SetPendingValue(std::string_view(Run, static_cast<std::size_t>(FCursor - Run)));
  } else {
    FValue.assign(Run, FCursor);
    while (*FCursor == '&') {
      ReadExpandedReference(AAttr, FValue);
      Run = FCursor;
      FCursor = FindStop(FCursor, FInputEnd, Quote, '&');
      FValue.append(Run, FCursor);
    }
    // Predefined references alone leave one text, as a value without references does.
    if (!AAttr->HasChildNodes() && !FValue.empty())
      AAttr->SetPendingValue(FValue);
    else
      FlushText(AAttr, FValue);
  }
  RequireChar(Quote); // at the end of the input this reports the zero byte
}

bool TXMLReader::TryPlainAttributeValue(std::string_view& AValue) {
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    return false;
  const char* Run = FCursor + 1;
  const char* P = FindStop(Run, FInputEnd, Quote, '&');
  if (*P == Quote) {
    AValue = std::string_view(Run, static_cast<std::size_t>(P - Run));
    FCursor = P + 1;
    return true;
  }
  FValue.assign(Run, P);
  while (*P == '&') {
    const char* NameStart = P + 1;
    const char* NameEnd = NameStart;
    while (InSet(NameChars, *NameEnd))
      ++NameEnd;
    const char C = PredefinedEntityChar(
        std::string_view(NameStart, static_cast<std::size_t>(NameEnd - NameStart)));
    if (C == '\0' || *NameEnd != ';')
      return false;
    FValue += C;
    Run = NameEnd + 1;
    P = FindStop(Run, FInputEnd, Quote, '&');
    FValue.append(Run, P);
  }
  if (*P != Quote)
    return false;
  AValue = FValue;
  FCursor = P + 1;
  return true;
}

void TXMLReader::ReadPublicLiteral() {
  char Quote = '\'';
  if (!TryChar(Quote)) {
    Quote = '"';
    if (!TryChar(Quote))
      ReportError("Expected quotation marks");
  }
  while (*FCursor != Quote && InSet(PubidChars, *FCursor))
    ++FCursor;
  RequireChar(Quote);
}

void TXMLReader::ReadSystemLiteral() {
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    return;
  ++FCursor;
  while (*FCursor != Quote && *FCursor != '\0')
    ++FCursor;
  RequireChar(Quote);
}

bool TXMLReader::TryEntityValue(TDOMEntity* AEntity) {
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    return false;
  ++FCursor;
  while (!TryChar(Quote)) {
    if (*FCursor == '\0')
      ReportExpectedChar(Quote);
    if (!TryParameterReference() && !TryReference(AEntity))
      ++FCursor;
  }
  return true;
}

// --- Prolog and document sequence ----------------------------------------------------

void TXMLReader::ReadDocument(const char* ABuffer, std::size_t ALength,
                              const std::string& ASourceName) {
  SetInput(ABuffer, ALength, ASourceName);
  FExpandWhileScanning = true;
  try {
    ReadDocumentBody();
  } catch (const EXMLReadError&) {
    // Malformed input is read once more piece by piece, so that the partial document has
    // exactly the shape it has always had (the references of unfinished elements not yet
    // expanded). The grammar is the same, so the same error ends the second pass.
    delete FTargetDocument;
    FTargetDocument = nullptr;
    FExpandWhileScanning = false;
    FElementDepth = 0;
    FGroupDepth = 0;
    FLastItem = TItem::None;
    FText.clear();
    FValue.clear();
    SetInput(ABuffer, ALength, ASourceName);
    ReadDocumentBody();
    throw;
  }
  FExpandWhileScanning = false;
}

void TXMLReader::ReadDocumentBody() {
  ReadProlog();
  RequireElement(FTargetDocument);
  ReadMisc(FTargetDocument);
  while (*FCursor == '\x1a')
    ++FCursor;
  // A zero byte before the end of what was delivered is refused as well: accepting it
  // would drop everything after it at the next write-back.
  if (*FCursor != '\0' || FCursor < FInputEnd)
    ReportError("Text after end of document element found");
}

void TXMLReader::ReadProlog() {
  if (TryKeyword("<?xml")) {
    SkipSpaces();
    RequireKeyword("version");
    TryEquals();
    const char Quote = *FCursor;
    if (Quote != '"' && Quote != '\'')
      ReportError("Expected single or double quotation mark");
    ++FCursor;
    ReadVersionValue();
    RequireChar(Quote);
    ReadEncodingDecl();
    SkipSpaces();
    if (TryKeyword("standalone")) {
      RequireEquals();
      if (TryChar('\'')) {
        if (!TryKeyword("yes'") && !TryKeyword("no'"))
          ReportError("Expected 'yes' or 'no'");
      } else if (TryChar('"')) {
        if (!TryKeyword("yes\"") && !TryKeyword("no\""))
          ReportError("Expected \"yes\" or \"no\"");
      }
      SkipSpaces();
    }
    RequireKeyword("?>");
  }
  ReadMisc(FTargetDocument);
  if (TryKeyword("<!DOCTYPE")) {
    ReadDoctypeDecl();
    ReadMisc(FTargetDocument);
  }
}

void TXMLReader::ReadVersionValue() { FTargetDocument->SetXMLVersion(ReadCharSet(NameChars)); }

void TXMLReader::ReadEncodingDecl() {
  SkipSpaces();
  if (!TryKeyword("encoding"))
    return;
  RequireEquals();
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    return;
  ++FCursor;
  ReadEncodingName();
  RequireChar(Quote);
}

void TXMLReader::ReadEncodingName() {
  if (!InSet(LetterChars, *FCursor))
    ReportError("Expected character (A-Z, a-z)");
  ++FCursor;
  SkipCharSet(EncodingNameChars);
}

// --- Element content -----------------------------------------------------------------

void TXMLReader::RequireElement(TDOMNode* AParent) {
  if (!TryElement(AParent))
    ReportError("Expected element");
}

// TryElement recurses once per level of nesting, so it keeps its own frame small: the
// start tag's attributes, the end tag and the error texts are handled by functions of
// their own that are not part of the recursion.
bool TXMLReader::TryElement(TDOMNode* AParent) {
  const char* TagStart = FCursor;
  if (FCursor[0] != '<' || !InSet(NameStartChars, FCursor[1]))
    return false;
  if (FElementDepth >= MaxNestingDepth)
    ReportNestingTooDeep(TagStart, "Elements");
  ++FElementDepth;

  const char* NameStart = ++FCursor;
  SkipCharSet(NameChars);
  TDOMElement* Element = FTargetDocument->NewElement(
      std::string_view(NameStart, static_cast<std::size_t>(FCursor - NameStart)));
  if (FExpandWhileScanning) // the parent is the document or an element of this reader's
    static_cast<TDOMNode_WithChildren*>(AParent)->AppendNewChild(Element);
  else
    AParent->AppendChild(Element);
  SkipSpaces();

  if (ReadAttributeList(Element)) {
    SkipSpaces(); // whitespace right after the start tag never becomes text
    if (FExpandWhileScanning) {
      if (FElementDepth == 1 && FReadAheadAllowed)
        ReadDocumentElementContent(Element);
      else
        ReadExpandedContent(Element);
    }
    else
      for (;;) {
      if (TryProcessingInstruction()) {
        // A dropped instruction leaves no trace: while the element is still empty, the
        // whitespace after it is whitespace right after the start tag, as it will be when
        // the written document is read again.
        if (!Element->HasChildNodes())
          SkipSpaces();
        continue;
      }
      if (!(TryCharData(Element) || TryCDataSection(Element) || TryComment(Element) ||
            TryElement(Element) || TryReference(Element)))
        break;
    }
    ReadEndTag(Element->NodeName(), NameStart);
  }

  if (!FExpandWhileScanning)
    ExpandPredefinedRefs(Element);
  --FElementDepth;
  return true;
}

// The content loop of TryElement, dispatched on the bytes at the cursor. Text and
// predefined references collect in FText; it becomes a text node when anything else is
// appended, when a text run follows a text run (the two runs around a dropped
// instruction stay two nodes, as no reference joins them), and at the end.
void TXMLReader::ReadExpandedContent(TDOMElement* AElement) {
  FLastItem = TItem::None;
  ReadContentItems(AElement);
}

void TXMLReader::ReadContentItems(TDOMElement* AElement) {
  for (;;) {
    const char C = *FCursor;
    if (C == '<') {
      const char Next = FCursor[1];
      if (Next == '?') {
        TryProcessingInstruction();
        // A dropped instruction leaves no trace: while the element is still empty, the
        // whitespace after it is whitespace right after the start tag.
        if (FLastItem == TItem::None)
          SkipSpaces();
        continue;
      }
      if (InSet(NameStartChars, Next)) {
        if (FStopAt != nullptr && FElementDepth == 1 && FCursor >= FStopAt)
          return; // a helper's piece ends here; its FText and FLastItem go to the main reader
        FlushText(AElement, FText);
        if (FReadAheads != nullptr && FElementDepth == 1 && TakeReadAhead(AElement))
          continue;
        TryElement(AElement);
        FLastItem = TItem::Other;
        continue;
      }
      if (Next == '!') {
        FlushText(AElement, FText);
        if (TryCDataSection(AElement) || TryComment(AElement)) {
          FLastItem = TItem::Other;
          continue;
        }
      }
      break;
    }
    if (C == '&') {
      ReadExpandedReference(AElement, FText);
      continue;
    }
    if (C == '\0')
      break;
    ReadExpandedCharData(AElement);
  }
  FlushText(AElement, FText);
}

// --- Reading the document element's content in pieces --------------------------------
//
// A large document element's content is cut at lines that look like the start of one of
// its children, and a helper thread reads each piece but the first as if it were that:
// children of the document element, into a stand-in element, with nodes and names in a
// pool of the helper's own, up to the first child that starts at the next cut or later.
// The main reader reads on as always. Only where it reaches the start of a child of the
// document element exactly at a cut does it take that piece: the helper began in the very
// state the main reader is in there (element content of the document element, nothing
// pending but text, which the main reader appends first), and reading is a function of
// that state and the bytes, so the piece holds the children the main reader would have
// made. It takes them over, and the helper's cursor, pending text and last item with
// them. A cut that did not fall on such a start (it lay inside a child, a comment or a
// CDATA section) is never reached that way, and its piece is dropped; so is a piece
// whose helper met an error, which the main reader then meets itself, with its exact
// position. Only the first pass reads in pieces.

struct TXMLReader::TReadAhead {
  const char* Start = nullptr;  // a child's "<", as the cut guessed
  const char* StopAt = nullptr; // the next cut, or null for the last piece
  std::thread Helper;
  // What the helper read: a stand-in parent of the children in a pool of their own,
  // where it stopped, its pending text and its last item.
  TDOMNodePool* Pool = nullptr;
  TDOMElement* Parent = nullptr;
  bool Read = false;
  const char* Stop = nullptr;
  std::string Text;
  TItem LastItem = TItem::None;

  void Wait() {
    if (Helper.joinable())
      Helper.join();
  }
};

class TXMLReader::TReadAheads {
public:
  // Cuts the content from the main reader's cursor and starts a helper on every piece but
  // the first; nothing for content too small to be worth it.
  explicit TReadAheads(const TXMLReader& AMain) {
    const char* Start = AMain.FCursor;
    const std::size_t Length = static_cast<std::size_t>(AMain.FInputEnd - Start);
    if (Length < MinContent)
      return;
    const unsigned Count =
        static_cast<unsigned>(std::min<std::size_t>(UsefulThreads(MaxReaders), Length / MinPiece));
    if (Count < 2)
      return;
    // The children begin lines indented as the first one is.
    const char* LineStart = Start;
    while (LineStart > AMain.FInputStart && (LineStart[-1] == ' ' || LineStart[-1] == '\t'))
      --LineStart;
    const std::string_view Indent(LineStart, static_cast<std::size_t>(Start - LineStart));
    FPieces.reserve(Count - 1);
    for (unsigned I = 1; I < Count; ++I) {
      const char* Cut = FindChildStart(Start + Length / Count * I, AMain.FInputEnd, Indent);
      if (Cut == nullptr)
        break;
      if (FPieces.empty() || Cut > FPieces.back().Start) {
        FPieces.emplace_back();
        FPieces.back().Start = Cut;
      }
    }
    for (std::size_t I = 0; I + 1 < FPieces.size(); ++I)
      FPieces[I].StopAt = FPieces[I + 1].Start;
    for (TReadAhead& Piece : FPieces) {
      try {
        Piece.Helper = std::thread(ReadAhead, std::ref(Piece), std::cref(AMain));
      } catch (const std::system_error&) {
        // No thread for this piece: the main reader reads it.
      }
    }
  }

  // Waits for every helper, then drops what nobody took.
  ~TReadAheads() {
    for (TReadAhead& Piece : FPieces) {
      Piece.Wait();
      delete Piece.Parent;
      if (Piece.Pool != nullptr)
        Piece.Pool->Release(); // nodes taken over keep it as long as they live
    }
  }

  TReadAheads(const TReadAheads&) = delete;
  TReadAheads& operator=(const TReadAheads&) = delete;

  bool Empty() const { return FPieces.empty(); }

  // The piece that starts at Cursor, once; pieces that start before it are of no use.
  TReadAhead* PieceAt(const char* Cursor) {
    while (FNext < FPieces.size() && FPieces[FNext].Start < Cursor)
      ++FNext;
    if (FNext < FPieces.size() && FPieces[FNext].Start == Cursor)
      return &FPieces[FNext++];
    return nullptr;
  }

private:
  // Content below this size is read by the main reader alone, and no piece is smaller.
  static constexpr std::size_t MinContent = 1024 * 1024;
  static constexpr std::size_t MinPiece = 256 * 1024;
  static constexpr unsigned MaxReaders = 8;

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

  std::vector<TReadAhead> FPieces;
  std::size_t FNext = 0;
};

void TXMLReader::ReadAhead(TReadAhead& APiece, const TXMLReader& AMain) {
  try {
    APiece.Pool = new TDOMNodePool;
    APiece.Pool->ExpectBytes(NodeBytesFor(static_cast<std::size_t>(
        (APiece.StopAt != nullptr ? APiece.StopAt : AMain.FInputEnd) - APiece.Start)));
    const TDOMDocument::TPoolOverride Override(AMain.FTargetDocument, APiece.Pool);
    TXMLReader Helper;
    Helper.FInputStart = AMain.FInputStart;
    Helper.FInputEnd = AMain.FInputEnd;
    Helper.FTargetDocument = AMain.FTargetDocument;
    Helper.FExpandWhileScanning = true;
    Helper.FReadAheadAllowed = false; // a helper reads its piece alone
    Helper.FStopAt = APiece.StopAt;
    Helper.FCursor = APiece.Start;
    Helper.FElementDepth = 1;
    Helper.FLastItem = TItem::Other;
    APiece.Parent = AMain.FTargetDocument->NewElement(std::string_view());
    Helper.ReadContentItems(APiece.Parent);
    APiece.Stop = Helper.FCursor;
    APiece.Text.swap(Helper.FText);
    APiece.LastItem = Helper.FLastItem;
    APiece.Read = true;
  } catch (...) {
    // Malformed there, or the cut was no child's start, or memory ran out: the main
    // reader reads this stretch itself.
  }
}

void TXMLReader::ReadDocumentElementContent(TDOMElement* ARoot) {
  TReadAheads Pieces(*this);
  struct TDetach {
    TXMLReader& Reader;
    ~TDetach() { Reader.FReadAheads = nullptr; }
  } Detach{*this};
  FReadAheads = Pieces.Empty() ? nullptr : &Pieces;
  ReadExpandedContent(ARoot);
}

bool TXMLReader::TakeReadAhead(TDOMElement* ARoot) {
  TReadAhead* Piece = FReadAheads->PieceAt(FCursor);
  if (Piece == nullptr)
    return false;
  Piece->Wait();
  if (!Piece->Read)
    return false;
  ARoot->AdoptChildren(Piece->Parent);
  FCursor = Piece->Stop;
  FText.swap(Piece->Text); // FText is empty here: the text before the piece is appended
  FLastItem = Piece->LastItem;
  return true;
}

void TXMLReader::ReadExpandedCharData(TDOMElement* AElement) {
  const char* Start = FCursor;
  const char* P = FCursor;
  while (InSet(SpaceChars, *P))
    ++P;
  // Most runs are the layout between two tags: dropped, unless a reference stands before.
  if (*P == '<' && FLastItem != TItem::PredefinedRef && FLastItem != TItem::OtherRef) {
    FCursor = P;
    return;
  }
  const bool OnlySpaces = InSet(CharDataStop, *P);
  P = FindStop(P, FInputEnd, '<', '&');
  FCursor = P;
  // Whitespace-only runs are layout and are dropped, except next to a reference.
  if (OnlySpaces && *P != '&' && FLastItem != TItem::PredefinedRef &&
      FLastItem != TItem::OtherRef)
    return;
  if (FLastItem == TItem::Text)
    FlushText(AElement, FText);
  FText.append(Start, P);
  FLastItem = TItem::Text;
}

bool TXMLReader::ReadAttributeList(TDOMElement* AElement) {
  for (;;) {
    if (FCursor[0] == '/' && FCursor[1] == '>') {
      FCursor += 2;
      return false;
    }
    if (*FCursor == '>') {
      ++FCursor;
      return true;
    }
    const char* NameStart = FCursor;
    SkipName();
    const DOMString* Name = FTargetDocument->InternName(
        std::string_view(NameStart, static_cast<std::size_t>(FCursor - NameStart)));
    RefuseDuplicateAttribute(AElement, *Name, NameStart);
    if (FExpandWhileScanning) {
      // Most attributes become a name and a value of the map, not yet a node.
      if (FCursor[0] == '=' && !InSet(SpaceChars, FCursor[1])) // the common form
        ++FCursor;
      else
        RequireEquals();
      std::string_view Value;
      if (TryPlainAttributeValue(Value)) {
        AElement->SetNamedValue(Name, Value);
        SkipSpaces();
        continue;
      }
    }
    TDOMAttr* Attr = FTargetDocument->NewAttribute(*Name);
    AElement->GetAttributes()->SetNamedItem(Attr); // a new name: nothing is replaced
    if (!FExpandWhileScanning)
      RequireEquals();
    ReadAttributeValue(Attr);
    SkipSpaces();
  }
}

// An element's attributes have distinct names: a second one of a name would leave one of
// the two values unread. Found through the element's own lookup, which does not make a
// node of a name-and-value attribute that differs.
void TXMLReader::RefuseDuplicateAttribute(TDOMElement* AElement, const DOMString& AName,
                                          const char* ANameStart) {
  if (AElement->GetAttributeNode(AName) == nullptr)
    return;
  FCursor = ANameStart;
  ReportError("Duplicate attribute \"" + AName + "\"");
}

void TXMLReader::ReadEndTag(const DOMString& AName, const char* ANameStart) {
  RequireKeyword("</");
  const char* EndName = FCursor;
  SkipName();
  if (std::string_view(EndName, static_cast<std::size_t>(FCursor - EndName)) != AName)
    ReportError("Unmatching element end tag (expected \"</" + AName + ">\", found \"</" +
                std::string(EndName, FCursor) + ">\", start tag at " + PositionText(ANameStart) +
                ")");
  SkipSpaces();
  RequireChar('>');
}

void TXMLReader::ReportNestingTooDeep(const char* AStart, const char* AWhat) {
  FCursor = AStart;
  ReportError(std::string(AWhat) + " nested more than " + std::to_string(MaxNestingDepth) +
              " levels deep");
}

bool TXMLReader::TryCharData(TDOMNode* AParent) {
  const char* Start = FCursor;
  bool OnlySpaces = true;
  while (!InSet(CharDataStop, *FCursor)) {
    if (!InSet(SpaceChars, *FCursor))
      OnlySpaces = false;
    ++FCursor;
  }
  if (FCursor == Start)
    return false;
  // Whitespace-only runs are layout and are dropped, except next to a reference: there
  // they belong to the text (the space in "&lt; &gt;"), and dropping them would lose it.
  if (!OnlySpaces || *FCursor == '&' ||
      (AParent->GetLastChild() != nullptr &&
       AParent->GetLastChild()->NodeType() == ENTITY_REFERENCE_NODE))
    AParent->AppendChild(FTargetDocument->CreateTextNode(std::string(Start, FCursor)));
  return true;
}

bool TXMLReader::TryCDataSection(TDOMNode* AParent) {
  if (!TryKeyword("<![CDATA["))
    return false;
  const char* Start = FCursor;
  const char* End = FCursor;
  while (!TryKeyword("]]>")) {
    if (*FCursor == '\0')
      RequireKeyword("]]>"); // the section is still open at the end of the input
    End = ++FCursor;
  }
  AParent->AppendChild(FTargetDocument->CreateCDATASection(std::string(Start, End)));
  return true;
}

bool TXMLReader::TryComment(TDOMNode* AParent) {
  if (!TryKeyword("<!--"))
    return false;
  const char* Start = FCursor;
  while (FCursor[0] != '\0' && FCursor[1] != '\0' && !(FCursor[0] == '-' && FCursor[1] == '-'))
    ++FCursor;
  AParent->AppendChild(FTargetDocument->CreateComment(std::string(Start, FCursor)));
  RequireKeyword("-->");
  return true;
}

bool TXMLReader::TryProcessingInstruction() {
  if (!TryKeyword("<?"))
    return false;
  if (SameBytesIgnoreCase(FCursor, "xml ", 4))
    ReportError("\"<?xml\" processing instruction not allowed here");
  SkipName();
  if (SkipSpaces()) {
    while (FCursor[0] != '\0' && FCursor[1] != '\0' && !(FCursor[0] == '?' && FCursor[1] == '>'))
      ++FCursor;
  }
  RequireKeyword("?>");
  return true;
}

void TXMLReader::ReadMisc(TDOMNode* AParent) {
  do {
    SkipSpaces();
  } while (TryComment(AParent) || TryProcessingInstruction());
}

// --- Document type declaration -------------------------------------------------------

void TXMLReader::ReadDoctypeDecl() {
  auto* Doctype = new TXMLReaderDocumentType(FTargetDocument);
  FTargetDocument->AssignDoctype(Doctype);
  SkipSpaces();
  std::string Name;
  ReadName(Name);
  Doctype->SetNodeName(Name);
  SkipSpaces();
  if (TryChar('[')) {
    ReadInternalSubset();
    SkipSpaces();
    RequireChar('>');
  } else if (!TryChar('>')) {
    TryExternalId();
    SkipSpaces();
    if (TryChar('[')) {
      ReadInternalSubset();
      SkipSpaces();
    }
    RequireChar('>');
  }
}

bool TXMLReader::TryExternalId() {
  if (TryKeyword("SYSTEM")) {
    RequireSpaces();
    ReadSystemLiteral();
    return true;
  }
  if (TryKeyword("PUBLIC")) {
    RequireSpaces();
    ReadPublicLiteral();
    RequireSpaces();
    ReadSystemLiteral();
    return true;
  }
  return false;
}

void TXMLReader::RequireExternalId() {
  if (!TryExternalId())
    ReportError("Expected external ID");
}

void TXMLReader::ReadInternalSubset() {
  do {
    SkipSpaces();
  } while (TryMarkupDecls() || TryParameterReference());
  RequireChar(']');
}

bool TXMLReader::TryMarkupDecls() {
  bool Any = false;
  while (TryElementDecl() || TryAttlistDecl() || TryEntityDecl() || TryNotationDecl() ||
         TryProcessingInstruction() || TryComment(FTargetDocument) || SkipSpaces())
    Any = true;
  return Any;
}

void TXMLReader::SkipOptionalOccurrence() {
  if (!TryChar('?') && !TryChar('*'))
    TryChar('+');
}

bool TXMLReader::TryElementDecl() {
  if (!TryKeyword("<!ELEMENT"))
    return false;
  RequireSpaces();
  SkipName();
  RequireSpaces();
  if (TryKeyword("EMPTY") || TryKeyword("ANY")) {
    // nothing more
  } else if (TryChar('(')) {
    SkipSpaces();
    if (TryKeyword("#PCDATA")) {
      SkipSpaces();
      if (!TryChar(')')) {
        do {
          RequireChar('|');
          SkipSpaces();
          SkipName();
          SkipSpaces();
        } while (!TryKeyword(")*"));
      }
    } else {
      FGroupDepth = 1;
      ReadContentGroup();
      SkipOptionalOccurrence();
    }
  } else {
    ReportError("Invalid content specification");
  }
  SkipSpaces();
  RequireChar('>');
  return true;
}

void TXMLReader::ReadContentGroup() {
  SkipSpaces();
  ReadContentParticle();
  SkipSpaces();
  char Delimiter = '\0';
  while (!TryChar(')')) {
    if (Delimiter == '\0') {
      if (*FCursor != '|' && *FCursor != ',')
        ReportError("Expected \"|\" or \",\"");
      Delimiter = *FCursor;
    } else if (*FCursor != Delimiter) {
      ReportExpectedChar(Delimiter);
    }
    ++FCursor;
    SkipSpaces();
    ReadContentParticle();
    SkipSpaces();
  }
}

void TXMLReader::ReadContentParticle() {
  const char* GroupStart = FCursor;
  if (TryChar('(')) {
    if (FGroupDepth >= MaxNestingDepth)
      ReportNestingTooDeep(GroupStart, "Content model groups");
    ++FGroupDepth;
    ReadContentGroup();
    --FGroupDepth;
  } else {
    SkipName();
  }
  SkipOptionalOccurrence();
}

bool TXMLReader::TryAttlistDecl() {
  if (!TryKeyword("<!ATTLIST"))
    return false;
  RequireSpaces();
  SkipName();
  SkipSpaces();
  while (!TryChar('>')) {
    SkipName();
    RequireSpaces();
    if (TryKeyword("CDATA") || TryKeyword("IDREFS") || TryKeyword("IDREF") || TryKeyword("ID") ||
        TryKeyword("ENTITY") || TryKeyword("ENTITIES") || TryKeyword("NMTOKENS") ||
        TryKeyword("NMTOKEN")) {
      // a plain type
    } else if (TryKeyword("NOTATION")) {
      RequireSpaces();
      RequireChar('(');
      SkipSpaces();
      SkipName();
      SkipSpaces();
      while (!TryChar(')')) {
        RequireChar('|');
        SkipSpaces();
        SkipName();
        SkipSpaces();
      }
    } else if (TryChar('(')) {
      SkipSpaces();
      SkipCharSet(NameChars);
      SkipSpaces();
      while (!TryChar(')')) {
        RequireChar('|');
        SkipSpaces();
        SkipCharSet(NameChars);
        SkipSpaces();
      }
    } else {
      ReportError("Invalid tokenized type");
    }
    RequireSpaces();
    if (!TryKeyword("#REQUIRED") && !TryKeyword("#IMPLIED")) {
      if (TryKeyword("#FIXED"))
        SkipSpaces();
      // The default value is checked, not kept.
      std::unique_ptr<TDOMAttr> Default(FTargetDocument->CreateAttribute(""));
      ReadAttributeValue(Default.get());
    }
    SkipSpaces();
  }
  return true;
}

bool TXMLReader::TryEntityDecl() {
  if (!TryKeyword("<!ENTITY"))
    return false;
  RequireSpaces();
  std::string Name;
  // The entity node only collects the references of the value while it is checked; the
  // declaration is not kept.
  std::unique_ptr<TDOMEntity> Entity;
  if (TryChar('%')) {
    RequireSpaces();
    ReadName(Name);
    Entity.reset(FTargetDocument->CreateEntity(Name));
    RequireSpaces();
    if (!TryEntityValue(Entity.get()) && !TryExternalId())
      ReportError("Expected entity value or external ID");
  } else {
    ReadName(Name);
    Entity.reset(FTargetDocument->CreateEntity(Name));
    RequireSpaces();
    if (!TryEntityValue(Entity.get())) {
      RequireExternalId();
      RequireSpaces();
      RequireKeyword("NDATA");
      RequireSpaces();
      SkipName();
    }
  }
  SkipSpaces();
  RequireChar('>');
  return true;
}

bool TXMLReader::TryNotationDecl() {
  if (!TryKeyword("<!NOTATION"))
    return false;
  RequireSpaces();
  SkipName();
  RequireSpaces();
  if (TryKeyword("SYSTEM")) {
    RequireSpaces();
    ReadSystemLiteral();
  } else if (TryKeyword("PUBLIC")) {
    RequireSpaces();
    ReadPublicLiteral();
    if (SkipSpaces())
      ReadSystemLiteral();
  } else {
    ReportError("Expected external or public ID");
  }
  SkipSpaces();
  RequireChar('>');
  return true;
}

// --- Entry points --------------------------------------------------------------------

namespace {


struct TFreeInputBuffer {
  void operator()(char* Buffer) const { std::free(Buffer); }
};
using TInputBuffer = std::unique_ptr<char, TFreeInputBuffer>;

// A buffer for Size bytes of input and the zero byte behind them, not zero-filled.
TInputBuffer NewInputBuffer(std::int64_t Size) {
  // The input and its zero byte must fit into one buffer of this address space.
  if (static_cast<std::uint64_t>(Size) >= std::numeric_limits<std::size_t>::max())
    throw std::bad_alloc();
  void* Buffer = platform::AllocateHugePageBlock(static_cast<std::size_t>(Size) + 1);
  if (Buffer == nullptr)
    throw std::bad_alloc();
  return TInputBuffer(static_cast<char*>(Buffer));
}

// Parses Length bytes at Buffer (followed by a zero byte); ADoc receives the document,
// also when the parse raises. Input that is nothing but a byte order mark is empty, as a
// file of zero bytes is: no document.
void ParseBuffer(TXMLDocument*& ADoc, const char* Buffer, std::size_t Length,
                 const std::string& ASourceName) {
  if (Length != 0 && ByteOrderMarkLength(Buffer, Length) == Length)
    return;
  TXMLReader Reader;
  try {
    Reader.ReadDocument(Buffer, Length, ASourceName);
  } catch (...) {
    ADoc = Reader.TargetDocument();
    throw;
  }
  ADoc = Reader.TargetDocument();
}

} // namespace

void ReadDocumentFromStream(TXMLDocument*& ADoc, TStream& AStream,
                            const std::string& ASourceName) {
  ADoc = nullptr;
  const std::int64_t Size = AStream.Size();
  if (Size <= 0)
    return;
  TInputBuffer Buffer = NewInputBuffer(Size);
  const std::int64_t Read = AStream.Read(Buffer.get(), Size);
  // Only what the stream delivered is input, whatever its size announced.
  const std::size_t Length = Read > 0 ? static_cast<std::size_t>(Read < Size ? Read : Size) : 0;
  Buffer.get()[Length] = '\0';
  ParseBuffer(ADoc, Buffer.get(), Length, ASourceName);
}

void ReadDocumentFromStream(TXMLDocument*& ADoc, TStream& AStream) {
  ReadDocumentFromStream(ADoc, AStream, "<Stream>");
}

void ReadDocumentFromFile(TXMLDocument*& ADoc, const std::string& AFilename) {
  TFileTarget File(Utf8ToSystemName(AFilename));
  ReadDocumentFromFile(ADoc, AFilename, File);
}

void ReadDocumentFromFile(TXMLDocument*& ADoc, const std::string& AFilename, TFileTarget& AFile) {
  ADoc = nullptr;
  // The file stays open, and other writers locked out, until the parse has finished.
  const std::unique_ptr<TFileStream> File = AFile.OpenForReading();
  File->SetPosition(0);
  const std::int64_t Size = File->Size();
  if (Size <= 0)
    return;
  // Straight into the reader's buffer; a file that delivers fewer bytes than its size
  // raises EReadError.
  TInputBuffer Buffer = NewInputBuffer(Size);
  File->ReadBuffer(Buffer.get(), Size);
  Buffer.get()[static_cast<std::size_t>(Size)] = '\0';
  ParseBuffer(ADoc, Buffer.get(), static_cast<std::size_t>(Size), AFilename);
}

} // namespace tes
