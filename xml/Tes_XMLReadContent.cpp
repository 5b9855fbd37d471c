// Element content: the content loop and the elements it reads (start tag, content, end
// tag), the pending text, character data, CDATA sections, comments and processing
// instructions; and the reader's whitespace, matching and names, with the byte classes
// they test.
//
// Invariants of what it holds:
// - FText is the pending text of the element being read, text and predefined references
//   joined, appended as one text node before anything else is appended and at the end;
//   FTextRefs holds the offsets in it of the bytes that references stand for, FJoinedRefs
//   those in the text nodes of the elements still open, so that an element an error
//   leaves open gets its pieces back as they were read (UnjoinReferences).
// - FElementDepth counts the elements open, at most MaxNestingDepth; TryElement recurses
//   once per level and keeps its frame small.
// - FLastItem is the last item of the content being read: whitespace-only runs are layout
//   and dropped, except next to a reference or a CDATA section.
// - An element is marked in the layout (SetInLayout) only once it is complete.
// - Every scan stops at the zero byte that ends the input.
#include <cassert>
#include <cstdint>
#include <string>

#include "support/ByteScan.h"
#include "support/Tuning.h"
#include "xml/Tes_DOMPredefinedEntities.h"
#include "xml/Tes_XMLReadInternal.h"

namespace tes {

namespace {

// Where a run of character data ends.
constexpr TCharSet CharDataStop = MakeCharSet(std::string_view("\0<&", 3));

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

} // namespace

const TCharSet SpaceChars = MakeCharSet("\t\n\r ");
const TCharSet NameStartChars = MakeCharSet(":_", "AZaz");
const TCharSet NameChars = MakeCharSet("-.:_", "09AZaz");
const TCharSet PubidChars = MakeCharSet(" \r\n-'()+,./:=?;!*#@$_%", "azAZ09");
const TCharSet EncodingNameChars = MakeCharSet("-._", "09AZaz");

// --- Whitespace, matching and names --------------------------------------------------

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

std::string TXMLReader::ReadCharSet(const TCharSet& Set) {
  const char* Start = FCursor;
  SkipCharSet(Set);
  return std::string(Start, FCursor);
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

// --- Pending text --------------------------------------------------------------------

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

} // namespace tes
