// The XML writer: per-thread output state, the output primitives, escaping, the node
// writers that fix the output layout, and the entry points for streams, memory and files.
#include "xml/XMLOutput.h"

#include <limits>
#include <memory>

#include "support/FileProcs.h"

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

constexpr TCharSet MakeCharSet(const char* Members) {
  TCharSet Set{};
  for (; *Members != '\0'; ++Members)
    Set[static_cast<unsigned char>(*Members)] = true;
  return Set;
}

void PutAttributeEscaped(const DOMString& S) {
  WriteEscaped(S, AttributeSpecialChars, EscapeAttributeChar);
}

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

void PutText(const DOMString& S) { PutRun(S.data(), S.size()); }

void PutLine(const DOMString& S) {
  if (S.empty())
    return;
  const char* Buffer = S.data();
  std::size_t Length = S.size();
  if (Length > MaxRun) {
    PutRun(Buffer, Length - MaxRun);
    Buffer += Length - MaxRun;
    Length = MaxRun;
  }
  FPutLineProc(Buffer, static_cast<std::int32_t>(Length));
}

void PutChar(char C) { FPutTextProc(&C, 1); }

void PutLineEnd() { FPutTextProc(LineEnd, LineEndLength); }

void PutIndent() {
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
      PutRun(Bytes + Start, I - Start);
      Replace(Bytes[I]);
      Start = I + 1;
    }
  }
  PutRun(Bytes + Start, S.size() - Start);
}

// --- Node serialization --------------------------------------------------------------

bool IsTextNode(const TDOMNode* N) { return dynamic_cast<const TDOMText*>(N) != nullptr; }

bool TextBefore(const TDOMNode* N) {
  return IsTextNode(N) || IsTextNode(N->ParentNode()) || IsTextNode(N->PreviousSibling());
}

bool TextAfter(const TDOMNode* N) {
  return IsTextNode(N) || IsTextNode(N->ParentNode()) || IsTextNode(N->NextSibling());
}

void WriteDocument(TXMLDocument* D) {
  PutText("<?xml version=\"");
  if (!D->XMLVersion().empty())
    PutAttributeEscaped(D->XMLVersion());
  else
    PutText("1.0");
  PutChar('"');
  if (!D->Encoding().empty()) {
    PutText(" encoding=\"");
    PutAttributeEscaped(D->Encoding());
    PutText("\"");
  }
  PutLine("?>");
  if (!D->StylesheetType().empty()) {
    PutText("<?xml-stylesheet type=\"");
    PutAttributeEscaped(D->StylesheetType());
    PutText("\" href=\"");
    PutAttributeEscaped(D->StylesheetHRef());
    PutLine("\"?>");
  }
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

void WriteElement(TDOMNode* E) {
  if (!TextBefore(E))
    PutIndent();
  PutChar('<');
  PutText(E->NodeName());
  if (!E->HasNoAttributes()) {
    TDOMNamedNodeMap* Attributes = E->GetAttributes();
    const std::int32_t Count = Attributes->Length();
    for (std::int32_t I = 0; I < Count; ++I) {
      TDOMNode* A = Attributes->Item(I);
      PutChar(' ');
      PutText(A->NodeName());
      PutChar('=');
      PutChar('"');
      WriteAttributeValue(A);
      PutChar('"');
    }
  }
  TDOMNode* Child = E->GetFirstChild();
  if (Child == nullptr) {
    PutChar('/');
    PutChar('>');
    if (!TextAfter(E))
      PutLineEnd();
    return;
  }
  PutChar('>');
  if (!(IsTextNode(E) || IsTextNode(E->ParentNode()) || IsTextNode(Child)))
    PutLineEnd();
  IndentMore();
  for (; Child != nullptr; Child = Child->NextSibling())
    WriteNode(Child);
  IndentLess();
  if (!(IsTextNode(E) || IsTextNode(E->ParentNode()) || IsTextNode(E->GetLastChild())))
    PutIndent();
  PutChar('<');
  PutChar('/');
  PutText(E->NodeName());
  PutChar('>');
  if (!TextAfter(E))
    PutLineEnd();
}

// Written child by child rather than as the joined value, so that an entity reference
// stays a reference instead of turning into the literal text "&amp;name;".
void WriteAttributeValue(TDOMNode* A) {
  for (TDOMNode* Child = A->GetFirstChild(); Child != nullptr; Child = Child->NextSibling()) {
    if (Child->NodeType() == ENTITY_REFERENCE_NODE)
      WriteEntityReference(Child);
    else
      PutAttributeEscaped(Child->GetNodeValue());
  }
}

void WriteTextNode(TDOMNode* T) {
  WriteEscaped(T->GetNodeValue(), TextSpecialChars, EscapeTextChar);
}

void WriteCDATASection(TDOMNode* C) {
  // A CDATA section stands on its own indented line, except beside text: there the
  // indentation and the line end would become part of that text when the file is read
  // again, and grow with every rewrite.
  if (!IsTextNode(C->PreviousSibling()))
    PutIndent();
  PutText("<![CDATA[" + C->GetNodeValue() + "]]>");
  if (!IsTextNode(C->NextSibling()))
    PutLineEnd();
}

void WriteEntityReference(TDOMNode* R) {
  PutChar('&');
  PutText(R->NodeName());
  PutChar(';');
}

void WriteProcessingInstruction(TDOMNode* P) {
  if (!TextBefore(P))
    PutIndent();
  PutText("<?");
  PutText(P->NodeName());
  PutChar(' ');
  PutText(P->NodeValue());
  PutText("?>");
  if (!TextAfter(P))
    PutLineEnd();
}

void WriteComment(TDOMNode* M) {
  if (!TextBefore(M))
    PutIndent();
  PutText("<!--");
  PutText(M->GetNodeValue());
  PutText("-->");
  if (!TextAfter(M))
    PutLineEnd();
}

// --- Entry points --------------------------------------------------------------------

void WriteDocumentToStream(TXMLDocument* ADoc, TStream& AStream) {
  SetTargetStream(AStream);
  WriteDocument(ADoc);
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

void WriteDocumentToFile(TXMLDocument* ADoc, const std::string& AFileName) {
  std::unique_ptr<TMemoryStream> Memory(WriteDocumentToMemory(ADoc));
  // The memory stream ends with this call; leave no reference to it behind.
  FTargetStream = nullptr;

  const std::string SystemName = Utf8ToSystemName(AFileName);
  // Opens the file without emptying it, so that the old content stays intact until the
  // new length is known to fit.
  TFileStream File(SystemName, TFileMode::Create);
  const std::int64_t Length = Memory->Size();
  File.Reserve(Length);
  File.SetPosition(0);
  if (Length > 0)
    File.WriteBuffer(Memory->Memory(), Length);
  File.Truncate(Length);
  File.FlushToDisk();
  File.Close();
}

void XMLOutputShutDown() { std::string().swap(FIndentUnit); }

} // namespace tes
