// The step-by-step reading of element content, written from the grammar as it reads: one
// small operation per construct, each appending what it read at once.
#include "tests/ReaderOracle.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace tes {
namespace test {

namespace {

// The cast to unsigned char is needed because char may be signed: a UTF-8 byte such as 0xC3 would
// otherwise index the table with a negative number.
TCharSet SetOf(std::string_view Members) {
  TCharSet Set{};
  for (char C : Members)
    Set[static_cast<unsigned char>(C)] = true;
  return Set;
}

TCharSet AllBut(std::string_view Excluded) {
  TCharSet Set;
  Set.fill(true);
  for (char C : Excluded)
    Set[static_cast<unsigned char>(C)] = false;
  return Set;
}

// The explicit length of 3 makes the leading NUL count as a member; built from the literal alone,
// the view would be empty and exclude nothing. With NUL excluded, a run stops at the terminator of
// the input. Both quoted sets still hold '<', so an attribute value may contain it as plain text.
const TCharSet TextChars = AllBut(std::string_view("\0<&", 3));
const TCharSet DoubleQuotedChars = AllBut(std::string_view("\0&\"", 3));
const TCharSet SingleQuotedChars = AllBut(std::string_view("\0&'", 3));
const TCharSet DecimalDigits = SetOf("0123456789");
const TCharSet HexDigits = SetOf("0123456789ABCDEFabcdef");

bool In(const TCharSet& Set, char C) { return Set[static_cast<unsigned char>(C)]; }

// The byte a predefined entity stands for, or 0 for any other name.
char PredefinedEntityChar(const DOMString& Name) {
  static const std::pair<const char*, char> Entities[] = {
      {"amp", '&'}, {"apos", '\''}, {"gt", '>'}, {"lt", '<'}, {"quot", '"'}};
  for (const auto& [EntityName, C] : Entities)
    if (Name == EntityName)
      return C;
  return '\0';
}

class TStepByStepReader : public TXMLReader {
public:
  void ReadWholeDocument(const std::string& Input, const std::string& SourceName) {
    SetInput(Input.c_str(), Input.size(), SourceName);
    const char* End = Input.c_str() + Input.size();
    ReadProlog();
    if (!TryElementStepByStep(TargetDocument()))
      ReportError("Expected element");
    ReadMisc(TargetDocument());
    // Bytes 0x1A after the last markup are passed over.
    while (TryChar('\x1a')) {
    }
    // A NUL ends the input only when it is the terminator at End. A NUL byte inside the input, as
    // in "<a/>", NUL, "x", leaves the cursor before End and is reported as trailing text.
    if (*Cursor() != '\0' || Cursor() < End)
      ReportError("Text after end of document element found");
  }

private:
  bool TryElementStepByStep(TDOMNode* AParent) {
    if (Cursor()[0] != '<' || !In(NameStartChars, Cursor()[1]))
      return false;
    if (FDepth >= MaxNestingDepth)
      ReportError("Elements nested more than " + std::to_string(MaxNestingDepth) + " levels deep");
    ++FDepth;
    TryChar('<');
    const char* NameStart = Cursor();
    std::string Name;
    ReadName(Name);
    TDOMElement* Element = TargetDocument()->CreateElement(Name);
    AParent->AppendChild(Element);
    SkipSpaces();
    if (ReadAttributesStepByStep(Element)) {
      SkipSpaces();
      while (TryCharDataStepByStep(Element) || TryCDataSection(Element) ||
             TryProcessingInstruction(Element) || TryComment(Element) ||
             TryElementStepByStep(Element) || TryReferenceStepByStep(Element)) {
      }
      RequireKeyword("</");
      std::string EndName;
      ReadName(EndName);
      if (EndName != Name)
        ReportError("Unmatching element end tag (expected \"</" + Name + ">\", found \"</" +
                    EndName + ">\", start tag at " + PositionText(NameStart) + ")");
      SkipSpaces();
      RequireChar('>');
    }
    ExpandPredefinedRefs(Element);
    --FDepth;
    return true;
  }

  // False for an empty-element tag.
  bool ReadAttributesStepByStep(TDOMElement* AElement) {
    for (;;) {
      if (TryKeyword("/>"))
        return false;
      if (TryChar('>'))
        return true;
      if (IsNameStart()) {
        // Looks ahead over the name without moving the cursor, so that a duplicate is reported
        // with the cursor still at the start of the name and before a second attribute node is
        // made.
        const char* NameEnd = Cursor();
        while (In(NameChars, *NameEnd))
          ++NameEnd;
        const std::string Name(Cursor(), NameEnd);
        if (AElement->GetAttributeNode(Name) != nullptr)
          ReportError("Duplicate attribute \"" + Name + "\"");
      }
      std::string Name;
      ReadName(Name);
      TDOMAttr* Attr = TargetDocument()->CreateAttribute(Name);
      // Attached before its value is read, so that a faulty value leaves the attribute, with the
      // pieces read so far, in the partial document.
      AElement->GetAttributes()->SetNamedItem(Attr);
      RequireEquals();
      ReadAttributeValueStepByStep(Attr);
      SkipSpaces();
    }
  }

  void ReadAttributeValueStepByStep(TDOMAttr* AAttr) {
    const char Quote = *Cursor();
    if (Quote != '"' && Quote != '\'')
      ReportError("Expected quotation marks");
    TryChar(Quote);
    // Text runs and references alternate, and an empty run makes no node. The value "a&lt;b" first
    // becomes text "a", reference lt and text "b", then the single text "a<b"; an empty value
    // leaves the attribute without children.
    do {
      const std::string Run = ReadCharSet(Quote == '"' ? DoubleQuotedChars : SingleQuotedChars);
      if (!Run.empty())
        AAttr->AppendChild(TargetDocument()->CreateTextNode(Run));
    } while (TryReferenceStepByStep(AAttr));
    RequireChar(Quote);
    ExpandPredefinedRefs(AAttr);
  }

  // Whitespace-only runs are dropped, unless a reference or a CDATA section stands before
  // or after them.
  bool TryCharDataStepByStep(TDOMNode* AParent) {
    const std::string Run = ReadCharSet(TextChars);
    if (Run.empty())
      return false;
    bool OnlySpaces = true;
    for (char C : Run)
      OnlySpaces = OnlySpaces && In(SpaceChars, C);
    const TDOMNode* Last = AParent->GetLastChild();
    const bool AfterText = Last != nullptr && (Last->NodeType() == ENTITY_REFERENCE_NODE ||
                                               Last->NodeType() == CDATA_SECTION_NODE);
    if (!OnlySpaces || *Cursor() == '&' || std::strncmp(Cursor(), "<![CDATA[", 9) == 0 || AfterText)
      AParent->AppendChild(TargetDocument()->CreateTextNode(Run));
    return true;
  }

  bool TryReferenceStepByStep(TDOMNode* AParent) {
    if (!TryChar('&'))
      return false;
    std::string Name;
    // Character references are not decoded here: "&#65;" makes a node named "#65" and "&#x41;" one
    // named "#x41". ExpandPredefinedRefs leaves both as they are, as it does any name outside the
    // five predefined ones.
    if (TryChar('#'))
      Name = TryChar('x') ? "#x" + ReadCharSet(HexDigits) : "#" + ReadCharSet(DecimalDigits);
    else
      ReadName(Name);
    AParent->AppendChild(TargetDocument()->CreateEntityReference(Name));
    RequireChar(';');
    return true;
  }

  // Each stretch of text nodes and predefined references between other children becomes
  // one text node.
  void ExpandPredefinedRefs(TDOMNode* ANode) {
    TDOMNode* Child = ANode->GetFirstChild();
    while (Child != nullptr) {
      // Taken before Child can be removed from the list.
      TDOMNode* Next = Child->NextSibling();
      const char C = Child->NodeType() == ENTITY_REFERENCE_NODE
                         ? PredefinedEntityChar(Child->NodeName())
                         : '\0';
      if (C != '\0') {
        const std::string Text(1, C);
        TDOMNode* Previous = Child->PreviousSibling();
        // For "a", &lt;, "b" the first text grows to "a<", the reference goes, then "b" is joined
        // on and its node removed, leaving "a<b".
        if (Previous != nullptr && Previous->NodeType() == TEXT_NODE) {
          auto* PreviousText = static_cast<TDOMCharacterData*>(Previous);
          PreviousText->AppendData(Text);
          ANode->RemoveChild(Child);
          if (Next != nullptr && Next->NodeType() == TEXT_NODE) {
            PreviousText->AppendData(Next->NodeValue());
            TDOMNode* AfterNext = Next->NextSibling();
            ANode->RemoveChild(Next);
            // Next has just been removed, so the walk must continue from the node behind it.
            Next = AfterNext;
          }
        } else if (Next != nullptr && Next->NodeType() == TEXT_NODE) {
          // No text stands before the reference, so its character goes to the front of the text
          // that follows. That node is visited next, and a reference behind it then finds it as
          // its previous text.
          static_cast<TDOMCharacterData*>(Next)->InsertData(0, Text);
          ANode->RemoveChild(Child);
        } else {
          // With no text on either side the reference becomes a text node of its own. In
          // "&lt;&gt;" the first turns into "<", and the second is then appended to it, giving
          // "<>".
          ANode->ReplaceChild(TargetDocument()->CreateTextNode(Text), Child);
        }
      }
      Child = Next;
    }
  }

  std::int32_t FDepth = 0;
};

// Only read errors become part of the result; other exceptions, such as std::bad_alloc, pass
// through to the caller.
template <class TRead> TParseResult Run(TXMLReader& Reader, TRead Read) {
  TParseResult Result;
  try {
    Read();
  } catch (const EXMLReadError& E) {
    Result.Failed = true;
    Result.Message = E.Message();
    Result.Detail = E.Detail();
    Result.Offset = E.Offset();
    Result.Line = E.Line();
    Result.Column = E.Column();
  }
  // Done after success and failure alike: the result takes ownership of the document, complete or
  // partial.
  Result.Doc.reset(Reader.TargetDocument());
  return Result;
}

} // namespace

namespace {

// Input in a buffer of exactly its bytes and the zero byte, so that the sanitizers see any
// read past the zero byte (a string's spare capacity would hide it).
std::unique_ptr<char[]> ExactCopy(const std::string& Input) {
  auto Buffer = std::make_unique<char[]>(Input.size() + 1);
  std::memcpy(Buffer.get(), Input.c_str(), Input.size() + 1);
  return Buffer;
}

} // namespace

TParseResult Parse(const std::string& Input, const std::string& SourceName, bool ReadAhead) {
  TXMLReader Reader;
  Reader.SetReadAhead(ReadAhead);
  const std::unique_ptr<char[]> Buffer = ExactCopy(Input);
  return Run(Reader, [&] { Reader.ReadDocument(Buffer.get(), Input.size(), SourceName); });
}

TParseResult ParseInPieces(const std::string& Input, std::size_t MinContent, std::size_t MinPiece,
                           const std::string& SourceName, bool InputKept) {
  TXMLReader Reader;
  // Both settings must be made before ReadDocument, which does the whole reading in one call.
  Reader.SetPieceSizes(MinContent, MinPiece);
  Reader.SetInputKept(InputKept);
  return Run(Reader, [&] { Reader.ReadDocument(Input.c_str(), Input.size(), SourceName); });
}

TParseResult ParseStepByStep(const std::string& Input, const std::string& SourceName) {
  TStepByStepReader Reader;
  return Run(Reader, [&] { Reader.ReadWholeDocument(Input, SourceName); });
}

std::string DumpChildren(TDOMNode* N) {
  std::string S;
  // Adjacent text nodes stay apart in the picture, "a" "b" as against "ab", so a comparison also
  // notices text that was split differently.
  for (TDOMNode* C = N->GetFirstChild(); C != nullptr; C = C->NextSibling()) {
    if (!S.empty())
      S += ' ';
    S += Dump(C);
  }
  return S;
}

std::string Dump(TDOMNode* N) {
  switch (N->NodeType()) {
  case ELEMENT_NODE: {
    std::string S = N->NodeName();
    // The picture shows the attributes as nodes: it unfolds the compact forms to see them.
    TDOMNamedNodeMap* Map = static_cast<TDOMElement*>(N)->Attributes();
    if (Map != nullptr && Map->Length() > 0) {
      S += '{';
      for (std::int32_t I = 0; I < Map->Length(); ++I) {
        if (I > 0)
          S += ' ';
        S += Map->Item(I)->NodeName() + "=(" + DumpChildren(Map->Item(I)) + ")";
      }
      S += '}';
    }
    if (N->GetFirstChild() != nullptr)
      S += "(" + DumpChildren(N) + ")";
    return S;
  }
  case TEXT_NODE:
    return "\"" + N->NodeValue() + "\"";
  case CDATA_SECTION_NODE:
    return "C\"" + N->NodeValue() + "\"";
  case COMMENT_NODE:
    return "!\"" + N->NodeValue() + "\"";
  case PROCESSING_INSTRUCTION_NODE:
    return "?" + N->NodeName() + "\"" + N->NodeValue() + "\"";
  case ENTITY_REFERENCE_NODE:
    return "&" + N->NodeName() + ";" +
           (N->GetFirstChild() != nullptr ? "(" + DumpChildren(N) + ")" : "");
  default:
    return "?" + std::to_string(N->NodeType());
  }
}

std::string Difference(const TParseResult& A, const TParseResult& B) {
  if (A.Failed != B.Failed)
    return A.Failed ? "only the first failed: " + A.Message
                    : "only the second failed: " + B.Message;
  // Checked before the trees, so that a differing error is reported as such and not as the
  // differing partial documents it leads to.
  if (A.Message != B.Message || A.Offset != B.Offset)
    return "errors differ: " + A.Message + " at " + std::to_string(A.Offset) + " / " + B.Message +
           " at " + std::to_string(B.Offset);
  const std::string TreeA = DumpChildren(A.Doc.get());
  const std::string TreeB = DumpChildren(B.Doc.get());
  if (TreeA != TreeB)
    return "documents differ:\n" + TreeA + "\n---\n" + TreeB;
  // The version does not show in the picture of the children, so it needs a check of its own.
  if (A.Doc->XMLVersion() != B.Doc->XMLVersion())
    return "versions differ";
  return "";
}

} // namespace test
} // namespace tes
