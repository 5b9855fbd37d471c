// The XML reader: one forward pass with a cursor over an in-memory copy of the input that
// ends in a zero byte. Bytes are classified by constant tables; line and column are
// computed only when an error is raised, by a rescan from the start. The file and stream
// entry points hand that copy to the document they read, so that plain attribute values
// can stay in it as views (SetInputKept); a reader of a caller's buffer copies them.
#include "xml/Tes_XMLRead.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "support/ByteScan.h"
#include "support/FileProcs.h"
#include "support/Platform.h"
#include "support/Tuning.h"
#include "xml/Tes_DOMPredefinedEntities.h"
#include "xml/Tes_XMLReadInternal.h"

namespace tes {

namespace {

constexpr TCharSet LetterChars = MakeCharSet("", "AZaz");
constexpr TCharSet DecimalDigits = MakeCharSet("", "09");
constexpr TCharSet HexDigits = MakeCharSet("", "09AFaf");
// Where a run of character data ends.
constexpr TCharSet CharDataStop = MakeCharSet(std::string_view("\0<&", 3));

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

inline char UpperAscii(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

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

// The predefined entity that stands for C, one of their bytes.
std::string PredefinedEntityName(char C) {
  for (const TPredefinedEntity& Entity : PredefinedEntities)
    if (Entity.Byte == C)
      return std::string(Entity.Name);
  assert(false && "no predefined entity stands for this byte");
  return std::string();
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

// The length of a UTF-8 byte order mark at the start of the Length bytes at Buffer: 3, or
// 0 when there is none.
std::size_t ByteOrderMarkLength(const char* Buffer, std::size_t Length) {
  constexpr std::string_view Mark = "\xEF\xBB\xBF";
  return Length >= Mark.size() && std::memcmp(Buffer, Mark.data(), Mark.size()) == 0 ? Mark.size()
                                                                                     : 0;
}

// AParent as the node with children that it is: the reader appends only to its own
// document and to elements, attributes and entities of it.
TDOMNode_WithChildren* WithChildren(TDOMNode* AParent) {
  assert(dynamic_cast<TDOMNode_WithChildren*>(AParent) != nullptr);
  return static_cast<TDOMNode_WithChildren*>(AParent);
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
  FNextCut = NoCut();
  FSourceName = ASourceName;
  // Nothing of a parse before, which may have stopped anywhere, carries over.
  FReadInPieces = false;
  FElementDepth = 0;
  FGroupDepth = 0;
  FLastItem = TItem::None;
  FText.clear();
  FTextRefs.clear();
  FJoinedRefs.clear();
  FValueForm = TValueForm::OneRun;
  FValueParts.clear();
  FValueFirst = nullptr;
  FValueLast = nullptr;
  FName.clear();
  FTargetDocument = new TXMLReaderDocument;
  FPool = FTargetDocument->NodePool();
  FKeptName = TKeptName(); // the name kept was another pool's
  FPool->ExpectBytes(tuning::NodeBytesFor(ALength));
  // Elements note where they start as offsets of 32 bits into an input that lives as long
  // as the document. An input whose first line does not end in CR LF is taken to be out of
  // the writer's layout as a whole: its elements are not marked, so that the writer does
  // not look at them one by one.
  const auto* FirstLineEnd = static_cast<const char*>(std::memchr(ABuffer, '\n', ALength));
  FMarkLayout = tuning::CopyElementsInLayout && FInputKept &&
                ALength < std::numeric_limits<std::uint32_t>::max() && FirstLineEnd != nullptr &&
                FirstLineEnd != ABuffer && FirstLineEnd[-1] == '\r';
  if (FMarkLayout)
    FPool->SetLayoutInput(FInputStart, ALength);
}

// The helper starts where the main reader would be at that child: inside the document
// element's content, nothing pending, the child next. Its nodes go to the part's pool.
TXMLReader::TXMLReader(const TXMLReader& AMain, TDOMPart& APart, const char* AStart,
                       const char* AStopAt)
    : FCursor(AStart), FInputStart(AMain.FInputStart), FSourceName(AMain.FSourceName),
      FTargetDocument(AMain.FTargetDocument), FPool(APart.Pool()), FInputEnd(AMain.FInputEnd),
      FElementDepth(1), FLastItem(TItem::Other), FReadAheadAllowed(false),
      FInputKept(AMain.FInputKept), FMarkLayout(AMain.FMarkLayout) {
  assert(AStart[0] == '<' && InSet(NameStartChars, AStart[1]));
  assert(AStopAt == nullptr || AStopAt > AStart);
  FNextCut = AStopAt != nullptr ? AStopAt : NoCut();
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
// Byte by byte: inside tags runs are mostly one space, shorter than a sixteen-byte scan
// pays for.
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

void TXMLReader::SkipName() {
  if (!IsNameStart())
    ReportNameExpected();
  SkipNameAfterStart();
}

void TXMLReader::SkipNameAfterStart() {
  const char* P = FCursor + 1;
  while (InSet(NameChars, *P))
    ++P;
  FCursor = P;
}

void TXMLReader::ReportNameExpected() {
  ReportError("Expected letter, \"_\" or \":\" for name, found " + QuotedChar(*FCursor));
}

bool TXMLReader::TryReadName(std::string& AName) {
  if (!IsNameStart()) {
    AName.clear();
    return false;
  }
  const char* Start = FCursor;
  SkipName();
  AName.assign(Start, FCursor);
  return true;
}

void TXMLReader::ReadName(std::string& AName) {
  if (!TryReadName(AName))
    ReportNameExpected();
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

// --- References ----------------------------------------------------------------------

// Entity references and character references alike are named by the text between "&" and
// ";" ("amp", "#65", "#x41"), so that writing the document back reproduces them. OnName
// runs before the ";" is required: a reference cut short still counts as read.
template <class TOnName> void TXMLReader::ReadReference(TOnName OnName) {
  assert(*FCursor == '&');
  const char* NameStart = ++FCursor;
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
  }
  OnName(std::string_view(NameStart, static_cast<std::size_t>(FCursor - NameStart)));
  RequireChar(';');
}

bool TXMLReader::TryReference(TDOMNode* AParent) {
  if (*FCursor != '&')
    return false;
  ReadReference([&](std::string_view Name) { AppendReference(AParent, Name); });
  return true;
}

void TXMLReader::AppendReference(TDOMNode* AParent, std::string_view AName) {
  WithChildren(AParent)->AppendNewChild(FTargetDocument->NewEntityReference(AName, FPool));
}

bool TXMLReader::TryParameterReference() {
  if (*FCursor != '%')
    return false;
  ++FCursor;
  SkipName();
  RequireChar(';');
  return true;
}

// --- Pending text --------------------------------------------------------------------

inline void TXMLReader::FlushText(TDOMNode* AParent) {
  if (!FText.empty())
    AppendPendingText(AParent);
}

void TXMLReader::AppendPendingText(TDOMNode* AParent) {
  TDOMText* Text = FTargetDocument->NewTextNode(FText, FPool);
  WithChildren(AParent)->AppendNewChild(Text);
  FText.clear();
  if (!FTextRefs.empty()) {
    for (std::size_t Offset : FTextRefs)
      FJoinedRefs.push_back({Text, Offset});
    FTextRefs.clear();
  }
}

void TXMLReader::UnjoinReferences(TDOMElement* AElement, std::size_t AMark) {
  for (std::size_t I = AMark; I < FJoinedRefs.size();) {
    TDOMText* Text = FJoinedRefs[I].Text;
    assert(Text->ParentNode() == AElement);
    const DOMString Data = Text->NodeValue();
    const auto InsertRun = [&](std::size_t From, std::size_t To) {
      if (To > From)
        AElement->InsertBefore(
            FTargetDocument->NewTextNode(std::string_view(Data).substr(From, To - From), FPool),
            Text);
    };
    std::size_t RunStart = 0;
    for (; I < FJoinedRefs.size() && FJoinedRefs[I].Text == Text; ++I) {
      const std::size_t At = FJoinedRefs[I].Offset;
      assert(At >= RunStart && At < Data.size());
      InsertRun(RunStart, At);
      AElement->InsertBefore(
          FTargetDocument->NewEntityReference(PredefinedEntityName(Data[At]), FPool), Text);
      RunStart = At + 1;
    }
    InsertRun(RunStart, Data.size());
    AElement->RemoveChild(Text);
  }
  FJoinedRefs.resize(AMark);
}

// --- Attribute values and literals ---------------------------------------------------

// Nearly every value holds no reference: one scan finds its end, and it keeps no parts.
void TXMLReader::ScanAttributeValue() {
  FValueForm = TValueForm::OneRun;
  FValueFirst = FValueLast = FCursor; // an error at the quote leaves no value
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    ReportError("Expected quotation marks");
  FValueFirst = ++FCursor;
  FCursor = FindStop(FCursor, FInputEnd, Quote, '&');
  if (*FCursor == '&')
    ScanValueParts(Quote);
  FValueLast = FCursor;
  if (*FCursor == Quote)
    ++FCursor;
  else
    ReportExpectedChar(Quote); // the input ends inside the value: the zero byte is found
}

void TXMLReader::ScanValueParts(char Quote) {
  FValueForm = TValueForm::PredefinedRefs;
  FValueParts.clear();
  const char* Run = FValueFirst;
  for (;;) {
    if (FCursor != Run)
      FValueParts.push_back({Run, FCursor, false, '\0'});
    if (*FCursor != '&')
      return;
    ScanValueReference();
    Run = FCursor;
    FCursor = FindStop(FCursor, FInputEnd, Quote, '&');
  }
}

void TXMLReader::ScanValueReference() {
  ReadReference([&](std::string_view Name) {
    const char Predefined = PredefinedEntityChar(Name);
    if (Predefined == '\0')
      FValueForm = TValueForm::OtherRefs;
    FValueParts.push_back({Name.data(), Name.data() + Name.size(), true, Predefined});
  });
}

inline bool TXMLReader::PlainAttributeValue(TAttributeValue& AValue) const {
  AValue.Bytes = std::string_view(FValueFirst, static_cast<std::size_t>(FValueLast - FValueFirst));
  AValue.Raw = FValueForm == TValueForm::PredefinedRefs;
  return FValueForm != TValueForm::OtherRefs;
}

// Joined, every stretch of runs and predefined references between other references is one
// text node, as in element content.
void TXMLReader::AppendValueParts(TDOMAttr* AAttr, bool AJoin) {
  assert(FText.empty() && FTextRefs.empty());
  if (FValueForm == TValueForm::OneRun) {
    FText.assign(FValueFirst, FValueLast);
    FlushText(AAttr);
    return;
  }
  for (const TValuePart& Part : FValueParts) {
    if (!Part.IsReference) {
      FText.append(Part.First, Part.Last);
    } else if (AJoin && Part.Predefined != '\0') {
      FText += Part.Predefined;
    } else {
      FlushText(AAttr);
      AppendReference(
          AAttr, std::string_view(Part.First, static_cast<std::size_t>(Part.Last - Part.First)));
    }
  }
  FlushText(AAttr);
}

void TXMLReader::ReadAttributeValue(TDOMAttr* AAttr) {
  try {
    ScanAttributeValue();
  } catch (const EXMLReadError&) {
    AppendValueParts(AAttr, false);
    throw;
  }
  AppendValueParts(AAttr, true);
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
  try {
    ReadDocumentAtInput();
  } catch (const std::bad_alloc&) {
    if (!FReadInPieces)
      throw;
    // Memory ran short while helper threads held memory of their own (pools, and heaps
    // of their threads): the same parse by this thread alone needs only its own. The
    // document of the attempt was never the caller's.
    delete FTargetDocument;
    FTargetDocument = nullptr;
    const bool ReadAheadAllowed = FReadAheadAllowed;
    FReadAheadAllowed = false;
    try {
      SetInput(ABuffer, ALength, ASourceName);
      ReadDocumentAtInput();
    } catch (...) {
      FReadAheadAllowed = ReadAheadAllowed;
      throw;
    }
    FReadAheadAllowed = ReadAheadAllowed;
  }
}

void TXMLReader::ReadDocumentAtInput() {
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

// Whether the input starts with the XML declaration: "<?xml" ending the target there, or
// followed directly by "version" (the space before it may be left out). A longer target
// that starts with xml, such as xml-stylesheet, is a processing instruction.
static bool AtXMLDeclaration(const char* P) {
  if (!SameBytes(P, "<?xml", 5))
    return false;
  if (!InSet(NameChars, P[5]))
    return true;
  return SameBytes(P + 5, "version", 7) && !InSet(NameChars, P[12]);
}

void TXMLReader::ReadProlog() {
  if (AtXMLDeclaration(FCursor)) {
    FCursor += 5;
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

// The declared encoding is kept and written back: the bytes are never converted, so a
// file in another encoding than UTF-8 reads the same for other parsers only with it.
void TXMLReader::ReadEncodingDecl() {
  SkipSpaces();
  if (!TryKeyword("encoding"))
    return;
  RequireEquals();
  const char Quote = *FCursor;
  if (Quote != '"' && Quote != '\'')
    return;
  ++FCursor;
  const char* NameStart = FCursor;
  ReadEncodingName();
  FTargetDocument->SetEncoding(std::string(NameStart, FCursor));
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

// The element of AName, made and appended to AParent. With tuning::ReaderAppendsElements
// in one step, never loose; otherwise by the factory and AppendNewChild, the same tree.
inline TDOMElement* TXMLReader::AppendElement(TDOMNode* AParent, std::string_view AName) {
  if constexpr (tuning::ReaderAppendsElements)
    return WithChildren(AParent)->AppendNewElement(AName, FPool);
  TDOMElement* Element = FTargetDocument->NewElement(AName, FPool);
  WithChildren(AParent)->AppendNewChild(Element);
  return Element;
}

// TryElement recurses once per level of nesting, so it keeps its own frame small: the
// start tag's attributes, the content items, the end tag and the error texts are handled
// by functions of their own that are not part of the recursion.
bool TXMLReader::TryElement(TDOMNode* AParent) {
  const char* TagStart = FCursor;
  if (FCursor[0] != '<' || !InSet(NameStartChars, FCursor[1]))
    return false;
  if (FElementDepth >= MaxNestingDepth)
    ReportNestingTooDeep(TagStart, "Elements");
  ++FElementDepth;

  const char* NameStart = ++FCursor;
  SkipNameAfterStart();
  TDOMElement* Element = AppendElement(
      AParent, std::string_view(NameStart, static_cast<std::size_t>(FCursor - NameStart)));
  // Kept whether or not the element is to be marked: a store costs less than the test.
  Element->KeepLayoutStart(static_cast<std::uint32_t>(TagStart - FInputStart));
  SkipSpaces();

  if (ReadAttributeList(Element)) {
    SkipSpaces(); // whitespace right after the start tag never becomes text
    FLastItem = TItem::None;
    const std::size_t JoinedMark = FJoinedRefs.size();
    try {
      if (FElementDepth == 1 && FReadAheadAllowed) {
        TXMLReadPieces::ReadRootContent(*this, Element);
      } else {
        [[maybe_unused]] const bool AtCut = ReadContentItems(Element);
        assert(!AtCut);
      }
      ReadEndTag(Element->NodeName(), NameStart);
    } catch (const EXMLReadError&) {
      // The element stays open: its pieces as they were read.
      FlushText(Element);
      UnjoinReferences(Element, JoinedMark);
      throw;
    }
    FJoinedRefs.resize(JoinedMark); // closed: its joined text is final
  }
  // Marked once complete: reading its attributes and children changed it.
  Element->SetInLayout(FMarkLayout);
  --FElementDepth;
  return true;
}

// Whitespace-only runs are layout and are dropped, except next to a reference or a CDATA
// section: there they belong to the text (the space in "&lt; &gt;"), and dropping them
// would lose it. Inline for the layout between two tags, the most common run.
inline bool TXMLReader::TryCharData() {
  const char* Start = FCursor;
  // A line end and an indentation, mostly: sixteen bytes at a time.
  const char* P = SkipSpaceBytes(FCursor, FInputEnd);
  if (*P == '<' && !AfterText() && !AtCDataSection(P)) {
    FCursor = P;
    return P != Start;
  }
  return ReadCharData(Start, P);
}

// TryCharData for the run from AStart whose leading spaces end at ASpacesEnd.
bool TXMLReader::ReadCharData(const char* AStart, const char* ASpacesEnd) {
  const bool OnlySpaces = InSet(CharDataStop, *ASpacesEnd);
  const char* P = FindStop(ASpacesEnd, FInputEnd, '<', '&');
  FCursor = P;
  if (P == AStart)
    return false;
  if (OnlySpaces && *P != '&' && !AfterText() && !AtCDataSection(P))
    return true;
  FText.append(AStart, P);
  FLastItem = TItem::Text;
  return true;
}

// The content loop, dispatched on the bytes at the cursor. Text and predefined references
// collect in FText; it becomes a text node when anything else is appended, and at the end.
//
// What this loop makes of the bytes from a child's start tag on depends on nothing read
// before it but the element it reads into: the pending text has been appended, and the
// last item, which decides about whitespace, becomes the child. That is what lets reading
// in pieces start a helper at a child's start (see xml/Tes_XMLReadPieces.cpp).
bool TXMLReader::ReadContentItems(TDOMElement* AElement) {
  for (;;) {
    const char C = *FCursor;
    if (C == '<') {
      const char Next = FCursor[1];
      FlushText(AElement);
      if (InSet(NameStartChars, Next)) {
        if (FCursor >= FNextCut && FElementDepth == 1)
          return true;
        TryElement(AElement);
        FLastItem = TItem::Other;
        continue;
      }
      if (Next == '!' && TryCDataSection(AElement)) {
        FLastItem = TItem::CData;
        continue;
      }
      if ((Next == '!' && TryComment(AElement)) ||
          (Next == '?' && TryProcessingInstruction(AElement))) {
        FLastItem = TItem::Other;
        continue;
      }
      return false;
    }
    if (C == '&') {
      ReadContentReference(AElement);
      continue;
    }
    if (C == '\0') {
      FlushText(AElement);
      return false;
    }
    TryCharData();
  }
}

void TXMLReader::ReadContentReference(TDOMElement* AElement) {
  ReadReference([&](std::string_view Name) {
    const char C = PredefinedEntityChar(Name);
    if (C != '\0') {
      FTextRefs.push_back(FText.size());
      FText += C;
      FLastItem = TItem::PredefinedRef;
    } else {
      FlushText(AElement);
      AppendReference(AElement, Name);
      FLastItem = TItem::OtherRef;
    }
  });
}

// Most attributes become a record of the map, not a node: those whose value refers to no
// entity but the predefined ones. The record holds the value as it is written (raw where
// it holds predefined references): where the input stays with the document, as a view of
// it; otherwise as a copy. An attribute whose "=" or value fails is left as a node holding
// the parts read so far.
// A repeated name is refused before anything of the attribute is added or any other error
// of it is reported; a plain value is added with the one lookup that also finds a repeat.
inline void TXMLReader::ReadAttribute(TDOMElement* AElement, std::string_view AName,
                                      const char* ANameStart, const DOMString* AFirst) {
  if (FCursor[0] == '=' && !InSet(SpaceChars, FCursor[1])) { // the common form
    ++FCursor;
  } else if (!TryEquals()) {
    RefuseDuplicateAttribute(AElement, AName, ANameStart);
    AddAttributeNode(AElement, AName);
    ReportError("Expected \"=\"");
  }
  try {
    ScanAttributeValue();
  } catch (const EXMLReadError&) {
    RefuseDuplicateAttribute(AElement, AName, ANameStart);
    AppendValueParts(AddAttributeNode(AElement, AName), false);
    throw;
  }
  TAttributeValue Value;
  if (PlainAttributeValue(Value)) {
    const bool Copy = !ValueViews();
    if (AFirst != nullptr)
      AElement->AddFirstNamed(FPool, AFirst, Value, Copy);
    else if (!AElement->AddNamed(AName, Value, Copy))
      ReportDuplicateAttribute(AName, ANameStart);
    return;
  }
  RefuseDuplicateAttribute(AElement, AName, ANameStart);
  AppendValueParts(AddAttributeNode(AElement, AName), true);
}

// The first attribute makes the element's map: it needs no look for a repeated name.
bool TXMLReader::ReadAttributeList(TDOMElement* AElement) {
  for (bool First = true;; First = false) {
    if (FCursor[0] == '/' && FCursor[1] == '>') {
      FCursor += 2;
      return false;
    }
    if (*FCursor == '>') {
      ++FCursor;
      return true;
    }
    const char* NameStart = FCursor;
    if (First) {
      const DOMString* Interned = ReadFirstAttributeName();
      ReadAttribute(AElement, *Interned, NameStart, Interned);
    } else {
      SkipName();
      const std::string_view Name(NameStart, static_cast<std::size_t>(FCursor - NameStart));
      ReadAttribute(AElement, Name, NameStart, nullptr);
    }
    SkipSpaces();
  }
}

// Elements mostly begin with the first attribute name of the element before: the bytes
// at the cursor are compared with it, eight at a time, and only another name is scanned
// and looked up. A name of more than eight bytes is not kept.
const DOMString* TXMLReader::ReadFirstAttributeName() {
  if (tuning::KeepFirstAttributeName && FKeptName.Interned != nullptr && FInputEnd - FCursor >= 8) {
    std::uint64_t Word;
    std::memcpy(&Word, FCursor, 8);
    // The byte after the name is at most the eighth from the cursor: inside the input.
    const std::size_t Length = FKeptName.Interned->size();
    if (((Word ^ FKeptName.Bytes) & FKeptName.Mask) == 0 && !InSet(NameChars, FCursor[Length])) {
      FCursor += Length;
      return FKeptName.Interned;
    }
  }
  const char* NameStart = FCursor;
  SkipName();
  const std::string_view Name(NameStart, static_cast<std::size_t>(FCursor - NameStart));
  const DOMString* Interned = FPool->Intern(Name);
  if (Name.size() <= sizeof(FKeptName.Bytes)) {
    FKeptName.Interned = Interned;
    FKeptName.Bytes = 0;
    std::memcpy(&FKeptName.Bytes, Name.data(), Name.size());
    FKeptName.Mask = 0;
    std::memset(&FKeptName.Mask, 0xFF, Name.size());
  }
  return Interned;
}

TDOMAttr* TXMLReader::AddAttributeNode(TDOMElement* AElement, std::string_view AName) {
  TDOMAttr* Attr = FTargetDocument->NewAttribute(AName, FPool);
  AElement->GetAttributes()->SetNamedItem(Attr); // a new name: nothing is replaced
  return Attr;
}

// An element's attributes have distinct names: a second one of a name would leave one of
// the two values unread. Found through the element's own lookup, which does not make a
// node of a name-and-value attribute that differs.
void TXMLReader::RefuseDuplicateAttribute(TDOMElement* AElement, std::string_view AName,
                                          const char* ANameStart) {
  if (!AElement->HasNoAttributes() && AElement->GetAttributes()->IndexOfName(AName) >= 0)
    ReportDuplicateAttribute(AName, ANameStart);
}

void TXMLReader::ReportDuplicateAttribute(std::string_view AName, const char* ANameStart) {
  FCursor = ANameStart;
  ReportError("Duplicate attribute \"" + std::string(AName) + "\"");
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
  WithChildren(AParent)->AppendNewChild(FTargetDocument->NewCDATASection(
      std::string_view(Start, static_cast<std::size_t>(End - Start)), FPool));
  return true;
}

bool TXMLReader::TryComment(TDOMNode* AParent) {
  if (!TryKeyword("<!--"))
    return false;
  const char* Start = FCursor;
  while (FCursor[0] != '\0' && FCursor[1] != '\0' && !(FCursor[0] == '-' && FCursor[1] == '-'))
    ++FCursor;
  if (AParent != nullptr)
    AParent->AppendChild(FTargetDocument->NewComment(
        std::string_view(Start, static_cast<std::size_t>(FCursor - Start)), FPool));
  RequireKeyword("-->");
  return true;
}

// The target and the data (what follows the whitespace after the target) become a node;
// with the whitespace left out, the data is what every parser reads as the instruction's.
bool TXMLReader::TryProcessingInstruction(TDOMNode* AParent) {
  if (!TryKeyword("<?"))
    return false;
  if (SameBytesIgnoreCase(FCursor, "xml ", 4))
    ReportError("\"<?xml\" processing instruction not allowed here");
  const char* TargetStart = FCursor;
  SkipName();
  const std::string_view Target(TargetStart, static_cast<std::size_t>(FCursor - TargetStart));
  const char* DataStart = FCursor;
  if (SkipSpaces()) {
    DataStart = FCursor;
    while (FCursor[0] != '\0' && FCursor[1] != '\0' && !(FCursor[0] == '?' && FCursor[1] == '>'))
      ++FCursor;
  }
  const std::string_view Data(DataStart, static_cast<std::size_t>(FCursor - DataStart));
  RequireKeyword("?>");
  if (AParent != nullptr)
    WithChildren(AParent)->AppendNewChild(
        FTargetDocument->NewProcessingInstruction(Target, Data, FPool));
  return true;
}

void TXMLReader::ReadMisc(TDOMNode* AParent) {
  do {
    SkipSpaces();
  } while (TryComment(AParent) || TryProcessingInstruction(AParent));
}

// --- Document type declaration -------------------------------------------------------

// The declaration is kept as it was written (name, external identifier, internal subset),
// so that it is written back as every parser read it; none of it changes how the rest is
// read, and nothing it names is ever loaded.
void TXMLReader::ReadDoctypeDecl() {
  auto* Doctype = new TXMLReaderDocumentType(FTargetDocument);
  FTargetDocument->AssignDoctype(Doctype);
  std::int32_t ChildrenBefore = 0;
  for (const TDOMNode* Child = FTargetDocument->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling())
    ++ChildrenBefore;
  Doctype->SetChildrenBefore(ChildrenBefore);
  SkipSpaces();
  std::string Name;
  ReadName(Name);
  Doctype->SetNodeName(Name);
  SkipSpaces();
  if (TryChar('[')) {
    ReadInternalSubset(Doctype);
    SkipSpaces();
    RequireChar('>');
  } else if (!TryChar('>')) {
    const char* IdStart = FCursor;
    TryExternalId();
    Doctype->SetExternalId(std::string_view(IdStart, static_cast<std::size_t>(FCursor - IdStart)));
    SkipSpaces();
    if (TryChar('[')) {
      ReadInternalSubset(Doctype);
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

void TXMLReader::ReadInternalSubset(TDOMDocumentType* ADoctype) {
  const char* Start = FCursor;
  do {
    SkipSpaces();
  } while (TryMarkupDecls() || TryParameterReference());
  ADoctype->SetInternalSubset(std::string_view(Start, static_cast<std::size_t>(FCursor - Start)));
  RequireChar(']');
}

bool TXMLReader::TryMarkupDecls() {
  bool Any = false;
  // Comments and instructions stay in the subset's text: they are no nodes of their own.
  while (TryElementDecl() || TryAttlistDecl() || TryEntityDecl() || TryNotationDecl() ||
         TryProcessingInstruction(nullptr) || TryComment(nullptr) || SkipSpaces())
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

void FreeInputBuffer(void* Buffer) { std::free(Buffer); }

// Parses Length bytes at Buffer (followed by a zero byte); ADoc receives the document,
// also when the parse raises, and with it the buffer, which its attribute values may
// view (tuning::AttributeValueViews). Input that is nothing but a byte order mark is
// empty, as a file of zero bytes is: no document.
void ParseBuffer(TXMLDocument*& ADoc, TInputBuffer& Buffer, std::size_t Length,
                 const std::string& ASourceName) {
  if (Length != 0 && ByteOrderMarkLength(Buffer.get(), Length) == Length)
    return;
  constexpr bool Keep = tuning::AttributeValueViews;
  TXMLReader Reader;
  Reader.SetInputKept(Keep);
  const auto TakeDocument = [&] {
    ADoc = Reader.TargetDocument();
    if (Keep && ADoc != nullptr)
      ADoc->KeepInput(Buffer.release(), FreeInputBuffer);
  };
  try {
    Reader.ReadDocument(Buffer.get(), Length, ASourceName);
  } catch (...) {
    TakeDocument();
    throw;
  }
  TakeDocument();
}

} // namespace

void ReadDocumentFromStream(TXMLDocument*& ADoc, TStream& AStream, const std::string& ASourceName) {
  ADoc = nullptr;
  const std::int64_t Size = AStream.Size();
  if (Size <= 0)
    return;
  TInputBuffer Buffer = NewInputBuffer(Size);
  // A stream may hand out its bytes a few at a time: read until it has no more or the
  // size it announced is reached. Only what it delivered is input.
  std::int64_t Length = 0;
  while (Length < Size) {
    const std::int64_t Read = AStream.Read(Buffer.get() + Length, Size - Length);
    if (Read <= 0)
      break;
    Length += Read < Size - Length ? Read : Size - Length;
  }
  Buffer.get()[Length] = '\0';
  ParseBuffer(ADoc, Buffer, static_cast<std::size_t>(Length), ASourceName);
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
  ParseBuffer(ADoc, Buffer, static_cast<std::size_t>(Size), AFilename);
}

} // namespace tes
