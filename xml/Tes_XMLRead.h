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
#include <vector>

#include "support/CharSet.h"
#include "support/Exception.h"
#include "support/FileTarget.h"
#include "support/Object.h"
#include "support/Streams.h"
#include "support/Tuning.h"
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

class TXMLReadPieces;

// A reader serves one parse at a time; SetInput starts the next one afresh, whatever the
// parse before left behind (also when it raised). Operations named Try... consume their construct
// and return true, or return false without consuming anything; Require... and Read... raise when
// the construct is missing; Skip... pass over input. Every scan stops at the zero byte that ends
// the buffer.
//
// Element content and attribute values are read once, with references to the five
// predefined entities joined into the text around them as they are met: the children an
// element ends up with are those of appending every piece as it comes and replacing the
// predefined references by text when the element ends. An element that an error leaves
// open keeps its pieces as they came (its text and references unjoined), and so does an
// attribute value that an error cuts short.
class TXMLReader : public TObject {
public:
  TXMLReader() = default;

  // The whole parse of ALength bytes at ABuffer, which must be followed by a zero byte.
  // A UTF-8 byte order mark as the first three bytes is skipped: offsets, lines and
  // columns count from the byte after it. TargetDocument holds the document afterwards,
  // also when this raises; the reader never frees it. When memory runs short while
  // helper threads read pieces, the parse is made again by the calling thread alone
  // (std::bad_alloc only when that fails too).
  void ReadDocument(const char* ABuffer, std::size_t ALength, const std::string& ASourceName);

  // The first steps of ReadDocument: points the reader at the input and creates
  // TargetDocument. Lets the single operations run on their own.
  void SetInput(const char* ABuffer, std::size_t ALength, const std::string& ASourceName);

  // Whether ReadDocument may read a large document element's content in pieces on helper
  // threads (the default, unless SetReadAheadEnabled switched it off for every reader);
  // the document is the same either way.
  void SetReadAhead(bool AReadAhead) { FReadAheadAllowed = AReadAhead; }
  // When ReadDocument reads in pieces: content of at least MinContent bytes, in pieces of
  // at least MinPiece bytes (both at least 1). The defaults are those of support/Tuning.h;
  // tests and fuzzers make pieces of small inputs with small sizes.
  void SetPieceSizes(std::size_t MinContent, std::size_t MinPiece);
  // Whether the input stays, unchanged, as long as TargetDocument (false by default): the
  // caller hands it to the document (TDOMDocument::KeepInput) or keeps it longer. Plain
  // attribute values are then views into the input (with tuning::AttributeValueViews),
  // not copies; the document reads the same either way.
  void SetInputKept(bool AKept) { FInputKept = AKept; }
  std::size_t PieceMinContent() const { return FPieceMinContent; }
  std::size_t PieceMinPiece() const { return FPieceMinPiece; }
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
  // SkipName at a byte already known to start a name.
  void SkipNameAfterStart();
  bool TryEquals();
  void RequireEquals();

  // References, values and literals. TryReference appends every reference as an entity
  // reference node; ReadAttributeValue leaves the value's text and predefined references
  // joined into text nodes, other references between them.
  bool TryReference(TDOMNode* AParent);
  bool TryParameterReference();
  void ReadAttributeValue(TDOMAttr* AAttr);
  void ReadPublicLiteral();
  void ReadSystemLiteral();
  bool TryEntityValue(TDOMEntity* AEntity);

  // Prolog and document sequence.
  // ReadDocument after SetInput: the prolog, the document element and what follows.
  void ReadDocumentAtInput();
  void ReadProlog();
  void ReadVersionValue();
  void ReadEncodingDecl();
  void ReadEncodingName();

  // Element content. TryCharData adds a run of text to the element's pending text, which
  // becomes a text node when anything else follows.
  void RequireElement(TDOMNode* AParent);
  bool TryElement(TDOMNode* AParent);
  TDOMElement* AppendElement(TDOMNode* AParent, std::string_view AName);
  bool TryCharData();
  bool ReadCharData(const char* AStart, const char* ASpacesEnd);
  // Whether the last item of the content is text that whitespace after it belongs to: a
  // reference or a CDATA section.
  bool AfterText() const {
    return FLastItem == TItem::PredefinedRef || FLastItem == TItem::OtherRef ||
           FLastItem == TItem::CData;
  }
  // Whether a CDATA section starts at P, within the input or at its terminating zero byte
  // (each byte is read only when the one before it matched, so no byte past the zero byte).
  static bool AtCDataSection(const char* P) {
    return P[0] == '<' && P[1] == '!' && P[2] == '[' && P[3] == 'C' && P[4] == 'D' && P[5] == 'A' &&
           P[6] == 'T' && P[7] == 'A' && P[8] == '[';
  }
  bool TryCDataSection(TDOMNode* AParent);
  // A null parent keeps nothing of the construct (in the internal subset, whose text the
  // document type keeps).
  bool TryComment(TDOMNode* AParent);
  bool TryProcessingInstruction(TDOMNode* AParent);
  void ReadMisc(TDOMNode* AParent);

  // Document type declaration.
  void ReadDoctypeDecl();
  bool TryExternalId();
  void RequireExternalId();
  // Keeps the subset's text in ADoctype.
  void ReadInternalSubset(TDOMDocumentType* ADoctype);
  bool TryMarkupDecls();
  bool TryElementDecl();
  bool TryAttlistDecl();
  bool TryEntityDecl();
  bool TryNotationDecl();
  void ReadContentGroup();
  void ReadContentParticle();

private:
  // Reading the document element's content in pieces (xml/Tes_XMLReadPieces.cpp) works
  // with the reader's internals, as xml/Tes_XMLReadInternal.h describes.
  friend class TXMLReadPieces;

  // The reader of a helper thread: reads the document element's content from AStart, a
  // child's "<", into APart's stand-in parent, up to the first child that starts at
  // AStopAt or later (to the end of the content when AStopAt is null). Every node it
  // makes lies in APart's pool.
  TXMLReader(const TXMLReader& AMain, TDOMPart& APart, const char* AStart, const char* AStopAt);

  // The last item of the element content being read, as the pending text sees it.
  enum class TItem : unsigned char { None, Text, PredefinedRef, OtherRef, CData, Other };
  // A predefined reference joined into a text node: the node and the offset of the byte
  // in its data.
  struct TJoinedRef {
    TDOMText* Text;
    std::size_t Offset;
  };
  // What the attribute value read last holds: no reference (one run, or none), predefined
  // references only, or another reference as well; for the last two it has parts.
  enum class TValueForm : unsigned char { OneRun, PredefinedRefs, OtherRefs };
  // A part of an attribute value: a run of text, or a reference (the name between "&"
  // and ";"), as bytes of the input; for a predefined reference also its byte.
  struct TValuePart {
    const char* First;
    const char* Last;
    bool IsReference;
    char Predefined; // 0 for a run and any other reference
  };

  // Where no cut is: beyond every position of the input.
  const char* NoCut() const { return FInputEnd + 1; }

  // Reads AElement's content items up to what is no content item (the end tag, or what
  // fails as one), with the pending text appended. Returns true instead when it meets a
  // child of the document element that starts at FNextCut or later.
  bool ReadContentItems(TDOMElement* AElement);
  // At "&" in element content: a predefined reference joins the pending text, any other
  // becomes an entity reference node after it.
  void ReadContentReference(TDOMElement* AElement);
  // At "&": passes over the name (or the digits of a character reference), hands it to
  // OnName, then requires the ";".
  template <class TOnName> void ReadReference(TOnName OnName);
  // An entity reference node named AName, appended to AParent.
  void AppendReference(TDOMNode* AParent, std::string_view AName);
  // Appends the pending text, if any, to AParent as a text node.
  void FlushText(TDOMNode* AParent);
  void AppendPendingText(TDOMNode* AParent);
  // For an element that an error leaves open: splits the text nodes into which its
  // predefined references were joined (those recorded from AMark on) back into the runs
  // and references they were read from.
  void UnjoinReferences(TDOMElement* AElement, std::size_t AMark);

  // The quoted value at the cursor: FValueFirst to FValueLast, and for a value with a
  // reference also as FValueParts. An error leaves the parts read so far.
  void ScanAttributeValue();
  // From the value's first "&" on: its runs and references as FValueParts.
  void ScanValueParts(char Quote);
  // At "&" in an attribute value: the reference, as a part.
  void ScanValueReference();
  // The value as a view of the input between the quotes, raw where it holds predefined
  // references, when it refers to no entity but the predefined ones.
  bool PlainAttributeValue(TAttributeValue& AValue) const;
  // Whether plain values are stored as views into the input, not copied.
  bool ValueViews() const { return tuning::AttributeValueViews && FInputKept; }
  // The children of the value: its parts as read (AJoin false) or with the predefined
  // references joined into the text around them.
  void AppendValueParts(TDOMAttr* AAttr, bool AJoin);
  // An attribute node named AName in AElement's map.
  TDOMAttr* AddAttributeNode(TDOMElement* AElement, std::string_view AName);
  // The rest of a start tag after the name; false for an empty-element tag.
  bool ReadAttributeList(TDOMElement* AElement);
  // The attribute AName that starts at ANameStart, from its "=" on. AFirst is, for the
  // element's first attribute, AName's copy in FPool's name table, and null for the others.
  void ReadAttribute(TDOMElement* AElement, std::string_view AName, const char* ANameStart,
                     const DOMString* AFirst);
  // The name of the element's first attribute, at the cursor: its copy in FPool's table.
  const DOMString* ReadFirstAttributeName();
  // Raises "Duplicate attribute" at ANameStart when AElement has an attribute AName.
  void RefuseDuplicateAttribute(TDOMElement* AElement, std::string_view AName,
                                const char* ANameStart);
  [[noreturn]] void ReportDuplicateAttribute(std::string_view AName, const char* ANameStart);
  void ReadEndTag(const DOMString& AName, const char* ANameStart);
  [[noreturn]] void ReportNestingTooDeep(const char* AStart, const char* AWhat);
  [[noreturn]] void ReportNameExpected();
  void SkipOptionalOccurrence();

  const char* FCursor = nullptr;
  const char* FInputStart = nullptr;
  std::string FSourceName;
  TXMLReaderDocument* FTargetDocument = nullptr;
  // Where this reader places the nodes it makes: the document's pool, or a part's.
  TDOMNodePool* FPool = nullptr;
  // One past the last byte delivered (where the terminating zero byte stands).
  const char* FInputEnd = nullptr;
  // Where reading the document element's content stops to look up, at a child's start:
  // the next cut of the reading in pieces, or the end of a helper's piece. NoCut
  // otherwise.
  const char* FNextCut = nullptr;
  std::int32_t FElementDepth = 0;
  std::int32_t FGroupDepth = 0;
  // The element content being read: its last item, its text not yet appended, the
  // offsets in that text of the bytes that predefined references stand for, and the
  // joined references of the elements still open.
  TItem FLastItem = TItem::None;
  std::string FText;
  std::vector<std::size_t> FTextRefs;
  std::vector<TJoinedRef> FJoinedRefs;
  // The attribute value being read: its form, its parts (with a reference) and the input
  // between its quotes.
  TValueForm FValueForm = TValueForm::OneRun;
  std::vector<TValuePart> FValueParts;
  const char* FValueFirst = nullptr;
  const char* FValueLast = nullptr;
  // The last first attribute name of at most eight bytes that was read, with its copy in
  // FPool's name table; with tuning::KeepFirstAttributeName the next first attribute
  // name is compared with it before anything else. Invariant: Interned is null or
  // FPool->Intern of the name (the table keeps it as long as the pool), Bytes holds the
  // name's bytes and zeros after them, Mask 0xFF in the name's bytes and zeros after them.
  struct TKeptName {
    const DOMString* Interned = nullptr;
    std::uint64_t Bytes = 0;
    std::uint64_t Mask = 0;
  };
  TKeptName FKeptName;
  // Reused for reference names, so that scanning allocates no strings.
  std::string FName;
  // SetReadAhead's and SetPieceSizes's choices.
  bool FReadAheadAllowed = true;
  bool FInputKept = false; // SetInputKept's choice
  // Whether helper threads were started on pieces of this parse.
  bool FReadInPieces = false;
  // Whether this read marks its elements with where they start in the input
  // (TDOMElement::KeepLayoutStart): with tuning::CopyElementsInLayout, for an input the
  // document keeps whose offsets fit the marks.
  bool FMarkLayout = false;
  std::size_t FPieceMinContent = tuning::ReadAheadMinContent;
  std::size_t FPieceMinPiece = tuning::ReadAheadMinPiece;
};

// --- The reader's small steps --------------------------------------------------------

// Inline here: the content loop and the reading of attributes, in sources of their own,
// run them at every tag. The scanning loops run on a local copy of the cursor: a store
// through the member could alias the bytes read, and the compiler would reload it after
// every byte.

// Byte by byte: inside tags runs are mostly one space, shorter than a sixteen-byte scan
// pays for.
inline bool TXMLReader::SkipSpaces() {
  const char* P = FCursor;
  while (InSet(SpaceChars, *P))
    ++P;
  const bool Skipped = P != FCursor;
  FCursor = P;
  return Skipped;
}

inline void TXMLReader::SkipCharSet(const TCharSet& Set) {
  const char* P = FCursor;
  while (InSet(Set, *P))
    ++P;
  FCursor = P;
}

inline bool TXMLReader::IsNameStart() const { return InSet(NameStartChars, *FCursor); }

inline void TXMLReader::SkipName() {
  if (!IsNameStart())
    ReportNameExpected();
  SkipNameAfterStart();
}

inline void TXMLReader::SkipNameAfterStart() {
  const char* P = FCursor + 1;
  while (InSet(NameChars, *P))
    ++P;
  FCursor = P;
}

inline void TXMLReader::RequireChar(char C) {
  if (*FCursor == C && C != '\0')
    ++FCursor;
  else
    ReportExpectedChar(C);
}

// Whether readers may read in pieces at all (true unless switched off): for the whole
// process, on top of each reader's SetReadAhead.
void SetReadAheadEnabled(bool AEnabled);
bool ReadAheadEnabled();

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
