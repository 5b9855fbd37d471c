// The XML writer: the writer object with its output primitives, escaping, the node writers
// with the one layout rule, and the entry points for streams, memory and files. Writing a
// large document in pieces on several threads lives in xml/XMLOutputPieces.cpp.
#include "xml/XMLOutput.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "support/ByteScan.h"
#include "support/FileProcs.h"
#include "xml/Tes_DOMPredefinedEntities.h"

namespace tes {

const TCharSet AttributeSpecialChars = MakeCharSet("\"&<>");
const TCharSet TextSpecialChars = MakeCharSet("&<>");

namespace {

std::atomic<bool> LayoutCopySwitch{true};

} // namespace

void SetLayoutCopyEnabled(bool AEnabled) { LayoutCopySwitch = AEnabled; }
bool LayoutCopyEnabled() { return tuning::CopyElementsInLayout && LayoutCopySwitch; }

TXMLWriter::TXMLWriter(TStream& Target)
    : FTarget(&Target), FBlock(new char[BlockSize]), FCopyLayout(LayoutCopyEnabled()) {}

void TXMLWriter::SetTargetStream(TStream& Target) {
  Flush();
  FTarget = &Target;
}

void TXMLWriter::Flush() {
  if (FUsed == 0)
    return;
  const std::size_t Length = FUsed;
  FUsed = 0;
  FTarget->WriteBuffer(FBlock.get(), static_cast<std::int64_t>(Length));
}

// --- Output primitives ---------------------------------------------------------------

inline void TXMLWriter::Emit(const char* Buffer, std::size_t Length) {
  if (Length < BlockSize - FUsed) {
    // Most pieces of output (names, short values, indentation) are short.
    CopyBytes(FBlock.get() + FUsed, Buffer, Length);
    FUsed += Length;
  } else {
    EmitSlow(Buffer, Length);
  }
}

inline void TXMLWriter::Emit(std::string_view S) { Emit(S.data(), S.size()); }

template <std::size_t N> inline void TXMLWriter::EmitLiteral(const char (&Text)[N]) {
  Emit(Text, N - 1);
}

void TXMLWriter::EmitSlow(const char* Buffer, std::size_t Length) {
  Flush();
  if (Length >= BlockSize) {
    FTarget->WriteBuffer(Buffer, static_cast<std::int64_t>(Length));
    return;
  }
  std::memcpy(FBlock.get(), Buffer, Length);
  FUsed = Length;
}

// Count copies of the byte C.
void TXMLWriter::EmitFill(char C, std::size_t Count) {
  if (Count < BlockSize - FUsed) {
    std::memset(FBlock.get() + FUsed, C, Count);
    FUsed += Count;
    return;
  }
  char Chunk[256];
  std::memset(Chunk, C, std::min(Count, sizeof Chunk));
  while (Count > 0) {
    const std::size_t Length = std::min(Count, sizeof Chunk);
    Emit(Chunk, Length);
    Count -= Length;
  }
}

void TXMLWriter::PutText(std::string_view S) { Emit(S); }

void TXMLWriter::PutLine(std::string_view S) {
  if (S.empty())
    return;
  Emit(S);
  PutLineEnd();
}

void TXMLWriter::PutChar(char C) {
  if (FUsed + 1 < BlockSize)
    FBlock[FUsed++] = C;
  else
    EmitSlow(&C, 1);
}

void TXMLWriter::PutLineEnd() { Emit(LineEnd, LineEndLength); }

void TXMLWriter::PutIndent() { EmitFill(' ', 2 * static_cast<std::size_t>(FIndentLevel)); }

void TXMLWriter::IndentMore() { ++FIndentLevel; }

void TXMLWriter::IndentLess() {
  if (FIndentLevel > 0)
    --FIndentLevel;
}

// --- Escaping ------------------------------------------------------------------------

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

} // namespace

// The one escaper: each run of bytes outside Set goes out as one piece, and each byte in
// Set through Replace.
template <typename TReplace>
inline void TXMLWriter::EscapeRuns(std::string_view S, const TCharSet& Set, bool WithinMarkupChars,
                                   TReplace Replace) {
  const char* P = S.data();
  const char* const End = P + S.size();
  while (P != End) {
    const char* Run = P;
    P = FindInSet(P, End, Set, WithinMarkupChars);
    Emit(Run, static_cast<std::size_t>(P - Run));
    if (P == End)
      break;
    Replace(*P);
    ++P;
  }
}

// EscapeAttributeChar, or with ReplaceQuote false EscapeTextChar.
inline void TXMLWriter::EscapeChar(char C, bool ReplaceQuote) {
  switch (C) {
  case '"':
    if (!ReplaceQuote)
      break;
    EmitLiteral("&quot;");
    return;
  case '&':
    EmitLiteral("&amp;");
    return;
  case '<':
    EmitLiteral("&lt;");
    return;
  case '>':
    EmitLiteral("&gt;");
    return;
  default:
    break;
  }
  PutChar(C);
}

void TXMLWriter::EscapeAttributeChar(char C) { EscapeChar(C, /*ReplaceQuote=*/true); }
void TXMLWriter::EscapeTextChar(char C) { EscapeChar(C, /*ReplaceQuote=*/false); }

void TXMLWriter::WriteEscaped(std::string_view S, const TCharSet& Set, TEscapeCharProc Replace) {
  EscapeRuns(S, Set, IsWithinMarkupChars(Set), [this, Replace](char C) { (this->*Replace)(C); });
}

// S with the writer's own replacements for the bytes of Set, a set within the markup
// bytes (a '"' is replaced only where Set holds it).
inline void TXMLWriter::EmitEscaped(std::string_view S, const TCharSet& Set) {
  EscapeRuns(S, Set, /*WithinMarkupChars=*/true,
             [this](char C) { EscapeChar(C, /*ReplaceQuote=*/true); });
}

// A raw value (runs and the predefined references the reader checked) as EmitEscaped
// writes it decoded, without decoding it: a reference that escaping its byte gives back
// (&lt; &gt; &amp; &quot;) goes out as it stands, &apos; as the byte it stands for (which
// is not escaped), and a byte that escaping replaces as its replacement. Anything else
// after a '&' is what decoding keeps: the '&' itself, escaped. With
// tuning::RawValuesTranscoded off, the value is decoded and escaped instead.
inline void TXMLWriter::EmitRawEscaped(std::string_view Raw) {
  if constexpr (!tuning::RawValuesTranscoded) {
    FDecoded.clear();
    TDOMNamedNodeMap::DecodeValue({Raw, true}, FDecoded);
    EmitEscaped(FDecoded, AttributeSpecialChars);
    return;
  }
  const char* P = Raw.data();
  const char* const End = P + Raw.size();
  while (P != End) {
    const char* Run = P;
    P = FindAnyOf(P, End, '"', '&', '<', '>');
    Emit(Run, static_cast<std::size_t>(P - Run));
    if (P == End)
      break;
    if (*P != '&') {
      EscapeChar(*P, /*ReplaceQuote=*/true);
      ++P;
      continue;
    }
    const auto* Semicolon =
        static_cast<const char*>(std::memchr(P, ';', static_cast<std::size_t>(End - P)));
    const std::string_view Name =
        Semicolon != nullptr ? std::string_view(P + 1, static_cast<std::size_t>(Semicolon - P - 1))
                             : std::string_view();
    const char Byte = PredefinedEntityChar(Name);
    if (Byte == '\0') {
      EmitLiteral("&amp;");
      ++P;
      continue;
    }
    if (Byte == '\'')
      PutChar(Byte);
    else
      Emit(P, static_cast<std::size_t>(Semicolon + 1 - P));
    P = Semicolon + 1;
  }
}

// --- Reading the document ------------------------------------------------------------
//
// The writer reads the document through const accessors that make nothing and change
// nothing (the rule that xml/Tes_DOM.h states for them), so that several threads can
// write parts of one document at once (xml/XMLOutputPieces.cpp). Where the DOM keeps
// something in a compact form until it is asked for as a node (a map's attribute still a
// record of a name and a value), the writer reads that form as it stands: the stored
// children (StoredFirstChild), and each attribute as the element's AttributeView gives
// it, its value as bytes (a raw one decoded into the writer's own buffer) or as the
// children of its node.

namespace {

// What the layout counts as text: text, CDATA sections and entity references (character
// references among them); false for null.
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

} // namespace

// --- Node serialization --------------------------------------------------------------

// The layout, for every piece of markup the writer puts out (a tag, a comment, a
// processing instruction): it stands on a line of its own, indented
// before and ended by a line end after, except on a side where text is next to it: there
// the indentation or the line end would become part of that text for every reader and
// grow with every rewrite. Before and After are the nodes beside the markup (its
// siblings; for the inside of an element's tags, the first and the last child); text
// that holds the markup (Parent) keeps it inline on both sides.
template <typename TMarkup>
inline void TXMLWriter::PutMarkup(const TDOMNode* Parent, const TDOMNode* Before,
                                  const TDOMNode* After, TMarkup Markup) {
  const bool InText = IsText(Parent);
  if (!InText && !IsText(Before))
    PutIndent();
  Markup();
  if (!InText && !IsText(After))
    PutLineEnd();
}

void TXMLWriter::WriteDocument(const TXMLDocument* D) {
  WritePrologue(D);
  FIndentLevel = 0;
  const TDOMNode* DoctypePlace = DocumentTypePlace(D);
  for (const TDOMNode* Child = D->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling()) {
    if (Child == DoctypePlace)
      WriteDocumentType(D->Doctype());
    WriteNode(Child);
  }
  if (D->Doctype() != nullptr && DoctypePlace == nullptr)
    WriteDocumentType(D->Doctype());
}

// The document type goes where it was read, after as many children as stood before it,
// but never after the document element, which it must precede.
const TDOMNode* TXMLWriter::DocumentTypePlace(const TXMLDocument* D) {
  const TDOMDocumentType* Doctype = D->Doctype();
  if (Doctype == nullptr)
    return nullptr;
  std::int32_t Index = 0;
  const TDOMNode* Child = D->StoredFirstChild();
  for (; Child != nullptr && Child->NodeType() != ELEMENT_NODE && Index < Doctype->ChildrenBefore();
       Child = Child->NextSibling())
    ++Index;
  return Child;
}

// On a line of its own: the name, the external identifier and the internal subset as
// they were read, nothing escaped.
void TXMLWriter::WriteDocumentType(const TDOMDocumentType* T) {
  EmitLiteral("<!DOCTYPE ");
  Emit(T->NodeName());
  if (!T->ExternalId().empty()) {
    PutChar(' ');
    Emit(T->ExternalId());
  }
  if (T->HasInternalSubset()) {
    // An identifier whose system literal is missing ends in the spaces read after it: they
    // stay its separator, since one more would be read back as part of it and grow with
    // every rewrite.
    const DOMString& Id = T->ExternalId();
    const char Last = Id.empty() ? '\0' : Id.back();
    if (Last != ' ' && Last != '\t' && Last != '\r' && Last != '\n')
      PutChar(' ');
    PutChar('[');
    Emit(T->InternalSubset());
    PutChar(']');
  }
  PutChar('>');
  PutLineEnd();
}

void TXMLWriter::WritePrologue(const TXMLDocument* D) {
  EmitLiteral("<?xml version=\"");
  if (!D->XMLVersion().empty())
    EmitEscaped(D->XMLVersion(), AttributeSpecialChars);
  else
    EmitLiteral("1.0");
  PutChar('"');
  if (!D->Encoding().empty()) {
    EmitLiteral(" encoding=\"");
    EmitEscaped(D->Encoding(), AttributeSpecialChars);
    PutChar('"');
  }
  PutLine("?>");
  if (!D->StylesheetType().empty()) {
    EmitLiteral("<?xml-stylesheet type=\"");
    EmitEscaped(D->StylesheetType(), AttributeSpecialChars);
    EmitLiteral("\" href=\"");
    EmitEscaped(D->StylesheetHRef(), AttributeSpecialChars);
    PutLine("\"?>");
  }
}

void TXMLWriter::WriteNode(const TDOMNode* N) {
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
    // Attributes are written by their element, the document and its document type by
    // WriteDocument; entities, fragments and notations are never written.
    break;
  }
}

// '<', the name and the attributes: what E's tag starts with.
void TXMLWriter::WriteTagOpening(const TDOMNode* E) {
  PutChar('<');
  Emit(E->NodeName());
  // Attributes still kept as a name and a value are read as such, never made nodes (see
  // "Reading the document" above). Only elements carry attributes.
  const TDOMElement* Element = TDOMElement::Cast(E);
  if (Element == nullptr)
    return;
  const std::int32_t Count = Element->AttributeCount();
  for (std::int32_t Index = 0; Index < Count; ++Index) {
    const TDOMNamedNodeMap::TItemView Attribute = Element->AttributeView(Index);
    PutChar(' ');
    Emit(*Attribute.Name);
    EmitLiteral("=\"");
    if (Attribute.ValueIsBytes && Attribute.BytesRaw) {
      EmitRawEscaped(Attribute.Bytes);
    } else if (Attribute.ValueIsBytes)
      EmitEscaped(Attribute.Bytes, AttributeSpecialChars);
    else
      WriteAttributeValue(Attribute.Node);
    PutChar('"');
  }
}

void TXMLWriter::WriteStartTag(const TDOMNode* E) {
  PutMarkup(E->ParentNode(), E->PreviousSibling(), E->StoredFirstChild(), [this, E] {
    WriteTagOpening(E);
    PutChar('>');
  });
  IndentMore();
}

void TXMLWriter::WriteEndTag(const TDOMNode* E) {
  IndentLess();
  PutMarkup(E->ParentNode(), E->StoredLastChild(), E->NextSibling(), [this, E] {
    EmitLiteral("</");
    Emit(E->NodeName());
    PutChar('>');
  });
}

// --- Elements copied from the input ---------------------------------------------------
//
// A marked element is, with everything below it, what the reader made of the input from
// its "<" on (TDOMElement::KeepLayoutStart). Where those bytes are the very ones that
// WriteElement would write for it (at the writer's level, with no text beside it), the
// writer copies them. The comparison follows the document, not the text: each part the
// writer would put out is looked for where it must stand, so that the bytes between the
// parts are known too. Names are the reader's from those places (the element is as it
// made it), and a value that is a view of the input is found there by its address, so
// neither is compared byte by byte; only a text is, escaped as the writer escapes it. Anything that
// WriteElement would write otherwise (another indentation or line end, other whitespace or quotes
// in a tag, a reference or byte that escaping changes, content other than elements or one text, a
// value kept as a copy or as nodes) ends the comparison, and the element is written node
// by node, its children again compared one by one.

namespace {

// Whether the Count bytes before End hold only spaces; the eight bytes before End are
// readable where End is at least eight bytes after Begin.
inline bool SpacesBefore(const char* End, std::size_t Count, const char* Begin) {
  constexpr std::uint64_t EightSpaces = 0x2020202020202020;
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (Count - 1 < 8 && End - Begin >= 8) {
    std::uint64_t Word;
    std::memcpy(&Word, End - 8, 8);
    // The last Count bytes in memory are the word's high ones.
    const auto Shift = static_cast<unsigned>(8 * (8 - Count));
    return (Word >> Shift) == (EightSpaces >> Shift);
  }
#endif
  for (const char* P = End - Count; P != End; ++P)
    if (*P != ' ')
      return false;
  return true;
}

// Whether the writer writes the value [P, End) of the input, raw or not, as it stands:
// no '<' or '>' (which it replaces) and no "&apos;" (which it writes as the byte). A '"'
// does not occur: the value is the input's between two of them. Scanned up to InputEnd,
// where the value's closing quote stops the scan at the latest.
bool ValueAsWritten(const char* P, const char* End, const char* InputEnd) {
  for (;;) {
    P = FindAnyOf(P, InputEnd, '<', '>', '&', '"');
    if (P >= End)
      return true;
    if (*P != '&' || (End - P >= 6 && std::memcmp(P, "&apos;", 6) == 0))
      return false;
    ++P;
  }
}

// Where the input from P on holds Text as the writer writes it, escaped ('&', '<' and '>'
// replaced), ends; null where it does not (or where InputEnd comes first).
const char* TextAsWritten(std::string_view Text, const char* P, const char* InputEnd) {
  const char* T = Text.data();
  const char* const TextEnd = T + Text.size();
  while (T != TextEnd) {
    const char* Run = T;
    T = FindAnyOf(T, TextEnd, '&', '<', '>', '>');
    const auto RunLength = static_cast<std::size_t>(T - Run);
    if (static_cast<std::size_t>(InputEnd - P) < RunLength || std::memcmp(P, Run, RunLength) != 0)
      return nullptr;
    P += RunLength;
    if (T == TextEnd)
      break;
    const std::string_view Replacement = *T == '&' ? "&amp;" : *T == '<' ? "&lt;" : "&gt;";
    if (static_cast<std::size_t>(InputEnd - P) < Replacement.size() ||
        std::memcmp(P, Replacement.data(), Replacement.size()) != 0)
      return nullptr;
    P += Replacement.size();
    ++T;
  }
  return P;
}

// The input as the document keeps it.
struct TKeptInput {
  const char* Begin;
  const char* End;
};

} // namespace

namespace {

// Where the bytes of E end when, from Indent spaces before its "<" on, they are what
// WriteElement writes for E at that indentation with no text beside it; null otherwise.
// Where E's start tag and its first children are such bytes but a child that is no text
// is not, Prefix (when given) gets that child and the bytes of the children before it.
const char* LayoutEnd(const TKeptInput& Input, const TDOMElement* E, std::size_t Indent,
                      TLayoutPrefix* Prefix = nullptr) {
  if (!E->InLayout())
    return nullptr;
  const char* Tag = Input.Begin + E->LayoutStart();
  if (static_cast<std::size_t>(Tag - Input.Begin) < Indent ||
      !SpacesBefore(Tag, Indent, Input.Begin))
    return nullptr;
  const std::size_t NameLength = E->NodeName().size();
  const char* P = Tag + 1 + NameLength; // '<' and the name, as the reader read them
  const std::int32_t Count = E->AttributeCount();
  for (std::int32_t Index = 0; Index < Count; ++Index) {
    const TDOMNamedNodeMap::TItemView Attribute = E->AttributeView(Index);
    if (!Attribute.ValueIsBytes)
      return nullptr;
    // ' ', the name, '=', '"', the value, '"'.
    const std::size_t AttributeNameLength = Attribute.Name->size();
    const char* Value = Attribute.Bytes.data();
    if (static_cast<std::size_t>(Input.End - P) < AttributeNameLength + 4 ||
        Value != P + AttributeNameLength + 3)
      return nullptr;
    const char* ValueEnd = Value + Attribute.Bytes.size();
    if (P[0] != ' ' || P[AttributeNameLength + 1] != '=' || P[AttributeNameLength + 2] != '"' ||
        ValueEnd >= Input.End || *ValueEnd != '"' || !ValueAsWritten(Value, ValueEnd, Input.End))
      return nullptr;
    P = ValueEnd + 1;
  }
  const TDOMNode* Child = E->StoredFirstChild();
  if (Child == nullptr)
    return Input.End - P >= 4 && std::memcmp(P, "/>\r\n", 4) == 0 ? P + 4 : nullptr;
  if (Input.End - P < 3 || *P != '>')
    return nullptr;
  ++P;
  if (Child->NodeType() == TEXT_NODE) {
    // One text, escaped.
    if (Child->NextSibling() != nullptr)
      return nullptr;
    P = TextAsWritten(Child->NodeValue(), P, Input.End);
    if (P == nullptr)
      return nullptr;
  } else {
    // Child elements, each on lines of its own one level deeper, then the end tag's
    // indentation.
    if (P[0] != '\r' || P[1] != '\n')
      return nullptr;
    P += 2;
    const char* First = P;
    for (; Child != nullptr; Child = Child->NextSibling()) {
      const TDOMElement* Element = TDOMElement::Cast(Child);
      const char* End = Element != nullptr && Element->InLayout() &&
                                Input.Begin + Element->LayoutStart() == P + Indent + 2
                            ? LayoutEnd(Input, Element, Indent + 2)
                            : nullptr;
      if (End == nullptr) {
        // The children before it were compared with no text after them.
        if (Prefix != nullptr && !IsText(Child))
          *Prefix = {Child, std::string_view(First, static_cast<std::size_t>(P - First))};
        return nullptr;
      }
      P = End;
    }
    if (static_cast<std::size_t>(Input.End - P) < Indent ||
        !SpacesBefore(P + Indent, Indent, Input.Begin))
      return nullptr;
    P += Indent;
  }
  // "</", the name (the end tag the reader matched with it), '>', the line end.
  if (static_cast<std::size_t>(Input.End - P) < NameLength + 5 || P[0] != '<' || P[1] != '/' ||
      P[NameLength + 2] != '>' || P[NameLength + 3] != '\r' || P[NameLength + 4] != '\n')
    return nullptr;
  return P + NameLength + 5;
}

} // namespace

namespace {

// Whether E is marked and, below the top level, starts a line of the input (CR LF, the
// indentation of Level, then its "<"): the quick look that most elements out of the
// layout (other line ends or indentation) fail, before their bytes are compared.
inline bool StartsALineInLayout(const TDOMNode* E, std::int32_t Level) {
  const TDOMElement* Element = TDOMElement::Cast(E);
  if (Element == nullptr || !Element->InLayout())
    return false;
  if (Level <= 0)
    return true;
  const char* Begin = Element->LayoutInput().data();
  const char* Tag = Begin + Element->LayoutStart();
  const std::ptrdiff_t Indent = 2 * static_cast<std::ptrdiff_t>(Level);
  return Tag - Begin >= Indent + 2 && Tag[-1] == ' ' && Tag[-Indent - 1] == '\n' &&
         Tag[-Indent - 2] == '\r';
}

// CopiedLayout for an element that StartsALineInLayout.
std::string_view CopiedLayoutOfLine(const TDOMNode* E, std::int32_t Level, TLayoutPrefix* Prefix) {
  if (IsText(E->ParentNode()) || IsText(E->PreviousSibling()) || IsText(E->NextSibling()))
    return std::string_view();
  const TDOMElement* Element = TDOMElement::Cast(E);
  const std::string_view Kept = Element->LayoutInput();
  const TKeptInput Input{Kept.data(), Kept.data() + Kept.size()};
  const auto Indent = 2 * static_cast<std::size_t>(Level < 0 ? 0 : Level);
  const char* End = LayoutEnd(Input, Element, Indent, Prefix);
  if (End == nullptr)
    return std::string_view();
  const char* Start = Input.Begin + Element->LayoutStart() - Indent;
  return std::string_view(Start, static_cast<std::size_t>(End - Start));
}

} // namespace

std::string_view CopiedLayout(const TDOMNode* E, std::int32_t Level, TLayoutPrefix* Prefix) {
  return StartsALineInLayout(E, Level) ? CopiedLayoutOfLine(E, Level, Prefix) : std::string_view();
}

// WriteElement for an element that StartsALineInLayout, where its bytes, or those of its
// first children, can be copied; false, having written nothing, where they cannot. Apart
// from WriteElement, so that the recursion keeps its small frame.
bool TXMLWriter::WriteCopyingLayout(const TDOMNode* E) {
  TLayoutPrefix Prefix;
  const std::string_view Copied = CopiedLayoutOfLine(E, FIndentLevel, &Prefix);
  if (!Copied.empty()) {
    Emit(Copied);
    return true;
  }
  if (Prefix.Child == nullptr)
    return false;
  // The children compared already are copied, the others written one by one.
  WriteStartTag(E);
  Emit(Prefix.Bytes);
  for (const TDOMNode* Child = Prefix.Child; Child != nullptr; Child = Child->NextSibling())
    WriteNode(Child);
  WriteEndTag(E);
  return true;
}

void TXMLWriter::WriteElement(const TDOMNode* E) {
  if (FCopyLayout && StartsALineInLayout(E, FIndentLevel) && WriteCopyingLayout(E))
    return;
  if (E->StoredFirstChild() == nullptr) {
    PutMarkup(E->ParentNode(), E->PreviousSibling(), E->NextSibling(), [this, E] {
      WriteTagOpening(E);
      EmitLiteral("/>");
    });
    return;
  }
  WriteStartTag(E);
  for (const TDOMNode* Child = E->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling())
    WriteNode(Child);
  WriteEndTag(E);
}

// Written child by child rather than as the joined value, so that an entity reference
// stays a reference instead of turning into the literal text "&amp;name;". A value kept
// as bytes in a record is written by WriteTagOpening from the attribute's view.
void TXMLWriter::WriteAttributeValue(const TDOMNode* A) {
  DOMString Scratch;
  for (const TDOMNode* Child = A->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling()) {
    if (Child->NodeType() == ENTITY_REFERENCE_NODE)
      WriteEntityReference(Child);
    else
      EmitEscaped(ValueOf(Child, Scratch), AttributeSpecialChars);
  }
}

void TXMLWriter::WriteTextNode(const TDOMNode* T) {
  DOMString Scratch;
  EmitEscaped(ValueOf(T, Scratch), TextSpecialChars);
}

// Text to the layout, as a text node is: no indentation and no line end, whatever
// surrounds it. Its value is never escaped.
void TXMLWriter::WriteCDATASection(const TDOMNode* C) {
  DOMString Scratch;
  EmitLiteral("<![CDATA[");
  Emit(ValueOf(C, Scratch));
  EmitLiteral("]]>");
}

void TXMLWriter::WriteEntityReference(const TDOMNode* R) {
  PutChar('&');
  Emit(R->NodeName());
  PutChar(';');
}

// The space is written also when the data is empty; target and data are not escaped.
void TXMLWriter::WriteProcessingInstruction(const TDOMNode* P) {
  PutMarkup(P->ParentNode(), P->PreviousSibling(), P->NextSibling(), [this, P] {
    EmitLiteral("<?");
    Emit(P->NodeName());
    PutChar(' ');
    Emit(P->NodeValue());
    EmitLiteral("?>");
  });
}

void TXMLWriter::WriteComment(const TDOMNode* M) {
  PutMarkup(M->ParentNode(), M->PreviousSibling(), M->NextSibling(), [this, M] {
    DOMString Scratch;
    EmitLiteral("<!--");
    Emit(ValueOf(M, Scratch));
    EmitLiteral("-->");
  });
}

// --- Entry points --------------------------------------------------------------------

void WriteDocumentToStream(TXMLDocument* ADoc, TStream& AStream) {
  TXMLWriter Writer(AStream);
  try {
    Writer.WriteDocument(ADoc);
  } catch (...) {
    // What was produced before the failure still reaches the stream; should the stream
    // fail as well, the first failure is the one reported.
    try {
      Writer.Flush();
    } catch (...) {
    }
    throw;
  }
  Writer.Flush();
}

TMemoryStream* WriteDocumentToMemory(TXMLDocument* ADoc) {
  auto Memory = std::make_unique<TMemoryStream>();
  WriteDocumentToStream(ADoc, *Memory);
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

void XMLOutputShutDown() {}

} // namespace tes
