// The XML reader: turns one complete XML text, held in memory with a terminating zero
// byte, into a document in a single recursive-descent pass, and stops at the first
// malformed construct with an EXMLReadError that names the source, line and column.
// Also the entry points that load a stream or a file and run the reader over it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/Exception.h"
#include "support/FileTarget.h"
#include "support/Object.h"
#include "support/Streams.h"
#include "xml/Tes_DOM.h"

namespace tes {

// --- Errors --------------------------------------------------------------------------

// Message: "<source>(<line>,<column>) Error: <detail>". Message and detail show the bytes
// taken from the input and the source name as PrintableMessage does.
class EXMLReadError : public Exception {
public:
  EXMLReadError(const std::string& Message, std::int32_t AOffset, std::int32_t AColumn,
                std::int32_t ALine, const std::string& ADetail);
  const char* ClassName() const override { return "EXMLReadError"; }

  std::int32_t Offset() const { return FOffset; } // bytes from the start, 0-based
  std::int32_t Column() const { return FColumn; } // 1-based
  std::int32_t Line() const { return FLine; }     // 1-based
  const std::string& Detail() const { return FDetail; }

private:
  std::int32_t FOffset;
  std::int32_t FColumn;
  std::int32_t FLine;
  std::string FDetail;
};

// --- The reader's document classes ---------------------------------------------------

class TXMLReaderDocumentType : public TDOMDocumentType {
public:
  explicit TXMLReaderDocumentType(TDOMDocument* AOwner) : TDOMDocumentType(AOwner) {}
  const char* ClassName() const override { return "TXMLReaderDocumentType"; }
};

class TXMLReaderDocument : public TXMLDocument {
public:
  const char* ClassName() const override { return "TXMLReaderDocument"; }

  // Makes ADoctype the document's Doctype (not a child); the document owns it from now
  // on and destroys a document type it held before.
  void AssignDoctype(TXMLReaderDocumentType* ADoctype);
};

// --- Character classes ---------------------------------------------------------------

// A set of bytes, indexed by the unsigned byte value.
using TCharSet = std::array<bool, 256>;

extern const TCharSet SpaceChars;        // tab, LF, CR, space
extern const TCharSet NameStartChars;    // ':', 'A'-'Z', '_', 'a'-'z'
extern const TCharSet NameChars;         // NameStartChars and '-', '.', '0'-'9'
extern const TCharSet PubidChars;        // the PubidChar class of XML 1.0
extern const TCharSet EncodingNameChars; // NameChars without ':'

// Elements may be nested this deep (the document element is level 1), and content models
// of element declarations may nest groups this deep. Deeper input is refused, so that
// reading, writing and destroying a document stay well inside a 1 MB stack.
constexpr std::int32_t MaxNestingDepth = 1000;

// --- The reader ----------------------------------------------------------------------

// One reader serves one parse. Operations named Try... consume their construct and
// return true, or return false without consuming anything; Require... and Read... raise
// when the construct is missing; Skip... pass over input. Every scan stops at the zero
// byte that ends the buffer.
class TXMLReader : public TObject {
public:
  // The whole parse of ALength bytes at ABuffer, which must be followed by a zero byte.
  // A UTF-8 byte order mark as the first three bytes is skipped: offsets, lines and
  // columns count from the byte after it. TargetDocument holds the document afterwards,
  // also when this raises; the reader never frees it.
  void ReadDocument(const char* ABuffer, std::size_t ALength, const std::string& ASourceName);

  // The first steps of ReadDocument: points the reader at the input and creates
  // TargetDocument. Lets the single operations run on their own.
  void SetInput(const char* ABuffer, std::size_t ALength, const std::string& ASourceName);

  // Whether ReadDocument may read a large document element's content in pieces on helper
  // threads (the default); the document is the same either way.
  void SetReadAhead(bool AReadAhead) { FReadAheadAllowed = AReadAhead; }
  const char* Cursor() const { return FCursor; }
  const char* InputStart() const { return FInputStart; }
  const std::string& SourceName() const { return FSourceName; }
  TXMLReaderDocument* TargetDocument() const { return FTargetDocument; }

  // Errors and positions.
  [[noreturn]] void ReportError(const std::string& ADetail);
  [[noreturn]] void ReportExpectedChar(char C);
  void RequireChar(char C);
  void RequireKeyword(std::string_view S);
  void LineColumnAt(const char* P, std::int32_t& ALine, std::int32_t& AColumn) const;
  std::string PositionText(const char* P) const;

  // Whitespace, matching and names.
  bool SkipSpaces();
  void RequireSpaces();
  bool TryKeyword(std::string_view S);
  bool TryChar(char C);
  void SkipCharSet(const TCharSet& Set);
  std::string ReadCharSet(const TCharSet& Set);
  bool IsNameStart() const;
  bool TryReadName(std::string& AName);
  void ReadName(std::string& AName);
  void SkipName();
  bool TryEquals();
  void RequireEquals();

  // References, values and literals.
  bool TryReference(TDOMNode* AParent);
  bool TryParameterReference();
  void ExpandPredefinedRefs(TDOMNode* ANode);
  void ReadAttributeValue(TDOMAttr* AAttr);
  void ReadPublicLiteral();
  void ReadSystemLiteral();
  bool TryEntityValue(TDOMEntity* AEntity);

  // Prolog and document sequence.
  void ReadProlog();
  void ReadVersionValue();
  void ReadEncodingDecl();
  void ReadEncodingName();

  // Element content.
  void RequireElement(TDOMNode* AParent);
  bool TryElement(TDOMNode* AParent);
  bool TryCharData(TDOMNode* AParent);
  bool TryCDataSection(TDOMNode* AParent);
  bool TryComment(TDOMNode* AParent);
  bool TryProcessingInstruction();
  void ReadMisc(TDOMNode* AParent);

  // Document type declaration.
  void ReadDoctypeDecl();
  bool TryExternalId();
  void RequireExternalId();
  void ReadInternalSubset();
  bool TryMarkupDecls();
  bool TryElementDecl();
  bool TryAttlistDecl();
  bool TryEntityDecl();
  bool TryNotationDecl();
  void ReadContentGroup();
  void ReadContentParticle();

private:
  // Item kinds of element content, as the step-by-step reading would append them, for
  // expanding predefined references while scanning.
  enum class TItem : unsigned char { None, Text, PredefinedRef, OtherRef, Other };

  void ReadDocumentBody();
  // Content of AElement with predefined references expanded as they are met: the same
  // children as appending every piece and ExpandPredefinedRefs afterwards.
  void ReadExpandedContent(TDOMElement* AElement);
  // The loop of ReadExpandedContent, from the state FLastItem and FText hold.
  void ReadContentItems(TDOMElement* AElement);
  // The document element's content, in pieces that helper threads read ahead when it is
  // large (see the source); the same children as ReadExpandedContent.
  struct TReadAhead;
  class TReadAheads;
  void ReadDocumentElementContent(TDOMElement* ARoot);
  // At the start of a child of the document element: appends the children of a piece
  // read ahead from exactly here, if there is one, and moves on to its end.
  bool TakeReadAhead(TDOMElement* ARoot);
  static void ReadAhead(TReadAhead& APiece, const TXMLReader& AMain);
  void ReadExpandedCharData(TDOMElement* AElement);
  void ReadExpandedReference(TDOMNode* AParent, std::string& AText);
  void ReadExpandedAttributeValue(TDOMAttr* AAttr);
  // At the quote of a value without references other than predefined ones: reads it,
  // expanded, into AValue (which may point into the input) and returns true. Otherwise
  // consumes nothing and returns false.
  bool TryPlainAttributeValue(std::string_view& AValue);
  void FlushText(TDOMNode* AParent, std::string& AText);
  void AppendTextRun(TDOMNode* AParent, const char* First, const char* Last);
  // The rest of a start tag after the name; false for an empty-element tag.
  bool ReadAttributeList(TDOMElement* AElement);
  // Raises "Duplicate attribute" for the attribute AName that starts at ANameStart.
  [[noreturn]] void ReportDuplicateAttribute(std::string_view AName, const char* ANameStart);
  void ReadEndTag(const DOMString& AName, const char* ANameStart);
  [[noreturn]] void ReportNestingTooDeep(const char* AStart, const char* AWhat);
  void SkipOptionalOccurrence();

  const char* FCursor = nullptr;
  const char* FInputStart = nullptr;
  std::string FSourceName;
  TXMLReaderDocument* FTargetDocument = nullptr;
  // One past the last byte delivered (where the terminating zero byte stands).
  const char* FInputEnd = nullptr;
  std::int32_t FElementDepth = 0;
  std::int32_t FGroupDepth = 0;
  // Set by ReadDocument for its first pass: element content and attribute values expand
  // predefined references while scanning.
  bool FExpandWhileScanning = false;
  // The last item of the element content being read, and the text not yet appended.
  TItem FLastItem = TItem::None;
  std::string FText;
  // Reused for names and attribute values, so that scanning allocates no strings.
  std::string FName;
  std::string FValue;
  // The main reader's pieces read ahead, while it reads the document element's content.
  TReadAheads* FReadAheads = nullptr;
  // A helper's reader stops before the first child of the document element that starts
  // at FStopAt or later (never, when null).
  const char* FStopAt = nullptr;
  // SetReadAhead's choice.
  bool FReadAheadAllowed = true;
};

// --- Entry points --------------------------------------------------------------------

// Reads the whole stream from its position and parses it. ADoc is null for a stream of
// size 0; after an EXMLReadError it holds the partial document. The caller owns ADoc.
// Only the bytes the stream actually delivers are parsed.
void ReadDocumentFromStream(TXMLDocument*& ADoc, TStream& AStream, const std::string& ASourceName);
// The same with the source name "<Stream>".
void ReadDocumentFromStream(TXMLDocument*& ADoc, TStream& AStream);
// AFilename is UTF-8; messages show it as given. EFOpenError "Unable to open file \"%s\""
// (with the system name) when the file cannot be opened for reading.
void ReadDocumentFromFile(TXMLDocument*& ADoc, const std::string& AFilename);
// The same, reading through AFile, which then knows which file was read (for a safe
// write-back of the same file). AFilename names the source in messages.
void ReadDocumentFromFile(TXMLDocument*& ADoc, const std::string& AFilename, TFileTarget& AFile);

} // namespace tes
