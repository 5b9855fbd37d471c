// The XML writer: serializes a document in the fixed layout (two spaces per level,
// CR LF line ends) to a stream, to memory, or safely over a file; a large one in pieces
// on several threads. Each serialization is a TXMLWriter of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/CharSet.h"
#include "support/FileTarget.h"
#include "support/Streams.h"
#include "support/Tuning.h"
#include "xml/Tes_DOM.h"

namespace tes {

// --- Entry points --------------------------------------------------------------------

// Writes ADoc into AStream. A short write on AStream raises EWriteError; what was produced
// before a failure still reaches the stream.
void WriteDocumentToStream(TXMLDocument* ADoc, TStream& AStream);

// Writes ADoc into a new memory stream and rewinds it to position 0; the caller owns the
// stream. Nothing leaks when serialization fails.
TMemoryStream* WriteDocumentToMemory(TXMLDocument* ADoc);

// When and how finely a document written for a file is cut into pieces that several
// threads write at once. The defaults are the product's (support/Tuning.h); tests and
// fuzzers give small values so that small documents are written in pieces too. The
// values change speed and memory only, never the bytes.
struct TWriterPieces {
  // A document for a file of at least this many bytes (its output is about as long) is
  // written in pieces, a smaller one whole on one thread; 0 cuts every document.
  std::int64_t ParallelWriteSize = tuning::ParallelWriteSize;
  // The most threads that write pieces; fewer where the process may use fewer
  // processors. On one thread the document is written whole.
  unsigned MaxWriterThreads = tuning::MaxWriterThreads;
  // The pieces each thread writes: a piece is about the output's length divided by the
  // threads times this.
  std::size_t PiecesPerThread = tuning::PiecesPerThread;
};

// Serializes ADoc in memory (in pieces on several threads as APieces says), then makes it
// the content of the file AFileName (UTF-8), created when it does not exist: the file
// holds its old content or the complete new one at every moment, and the data reaches the
// disk before the call returns (TFileTarget::Write, which says how). EFCreateError when
// the file cannot be opened or created for writing; EWriteError when any later step
// fails, the old content then kept.
void WriteDocumentToFile(TXMLDocument* ADoc, const std::string& AFileName,
                         const TWriterPieces& APieces = TWriterPieces());
// The same for the file that AFile read (or names): a file replaced, changed or removed
// since it was read is not written (EWriteError).
void WriteDocumentToFile(TXMLDocument* ADoc, TFileTarget& AFile,
                         const TWriterPieces& APieces = TWriterPieces());

// A document's output in pieces: the buffers the threads wrote into, and the pieces in
// the order of the output, each a stretch of one buffer.
struct TDocumentPieces {
  std::vector<std::unique_ptr<TMemoryStream>> Buffers;
  std::vector<std::string_view> Pieces;
};

// ADoc's output for a file that is about OldSize bytes long now (0 when unknown): in
// pieces on several threads as APieces says, else whole. WriteDocumentToFile writes it.
TDocumentPieces WriteDocumentForFile(TXMLDocument* ADoc, std::int64_t OldSize,
                                     const TWriterPieces& APieces = TWriterPieces());

// Serializes ADoc as WriteDocumentToMemory does, cut into at most PieceCount pieces (whole
// nodes, and the start and end tags of elements whose children are cut apart) that up to
// Threads threads write at once; ExpectedSize (0 when unknown) is about the length of the
// whole output. The pieces, joined in order, are the document's output. The document is
// only read, so it must not change meanwhile. When memory runs short while several
// threads write, the document is written again whole, on the calling thread alone
// (std::bad_alloc only when that fails too).
TDocumentPieces WriteDocumentInPieces(TXMLDocument* ADoc, unsigned Threads, std::size_t PieceCount,
                                      std::int64_t ExpectedSize);

// Whether writers copy the input's bytes of an element that nothing changed since it was
// read (TDOMElement::KeepLayoutStart) where they are the bytes the writer would write, for
// the whole process (true unless switched off; tuning::CopyElementsInLayout off makes it
// false for good). Off, every node is written: the same bytes. A writer takes the choice
// when it is made.
void SetLayoutCopyEnabled(bool AEnabled);
bool LayoutCopyEnabled();
// What a writer copies for E, written at indentation level Level: the input's bytes of E
// from its indentation to the line end after it, where they are exactly what writing E
// node by node there would give and (below the top level) follow a CR LF; empty where E
// is written node by node. Then, where E's
// start tag and its first children are such bytes but a later child that is no text is
// not, Prefix (when given) gets that child and the bytes of the children before it (empty
// when there are none), which are what writing them one by one would give.
struct TLayoutPrefix {
  const TDOMNode* Child = nullptr;
  std::string_view Bytes;
};
std::string_view CopiedLayout(const TDOMNode* E, std::int32_t Level,
                              TLayoutPrefix* Prefix = nullptr);

// Unit shut-down: the writer keeps nothing between calls, so there is nothing to release.
void XMLOutputShutDown();

// The line end the writer produces, on every platform.
inline constexpr char LineEnd[] = "\r\n";
inline constexpr std::int32_t LineEndLength = 2;

extern const TCharSet AttributeSpecialChars; // '"', '&', '<', '>'
extern const TCharSet TextSpecialChars;      // '&', '<', '>'

// One serialization into a stream of the writer's own (a piece writer moves on from one
// buffer to the next): a document, or the parts of one that writing in pieces writes
// apart, in the fixed layout. The writer holds everything a serialization
// changes as it goes (its output block and its indentation level) and touches nothing
// else, so writers on different threads never interfere; the document is only read
// (through const accessors that make nothing), so several writers may read one document
// that nothing changes meanwhile.
//
// Output collects in the writer's block and goes to the stream in large writes: whenever
// the block is full, and on Flush. The stream is never given an empty write. What the
// block still holds when the writer goes is dropped: Flush first.
class TXMLWriter {
public:
  // The size of the output block: the stream gets writes of up to this size, and a run
  // at least this long in one write of its own.
  static constexpr std::size_t BlockSize = 64 * 1024;

  // Writes into Target from indentation level 0, two spaces per level.
  explicit TXMLWriter(TStream& Target);
  TXMLWriter(const TXMLWriter&) = delete;
  TXMLWriter& operator=(const TXMLWriter&) = delete;

  // Hands what the block holds to the stream. A short write raises EWriteError.
  void Flush();

  TStream& TargetStream() const { return *FTarget; }
  // Hands what the block holds to the stream, then writes into Target.
  void SetTargetStream(TStream& Target);
  std::int32_t IndentLevel() const { return FIndentLevel; }
  // The level a part written apart starts from (its depth in the document).
  void SetIndentLevel(std::int32_t Level) { FIndentLevel = Level < 0 ? 0 : Level; }

  // --- Output primitives -------------------------------------------------------------
  void PutText(std::string_view S); // nothing for an empty string
  void PutLine(std::string_view S); // S, then the line end; nothing for an empty string
  void PutChar(char C);
  void PutLineEnd();
  void PutIndent(); // two spaces per level
  void IndentMore();
  void IndentLess(); // never below 0

  // --- Escaping ----------------------------------------------------------------------
  // '"' -> "&quot;", '&' -> "&amp;", '<' -> "&lt;", '>' -> "&gt;"; any other byte unchanged.
  void EscapeAttributeChar(char C);
  // As EscapeAttributeChar, but '"' is written unchanged.
  void EscapeTextChar(char C);
  using TEscapeCharProc = void (TXMLWriter::*)(char C);
  // Writes S: each run of bytes outside Set in one piece, each byte in Set through Replace.
  void WriteEscaped(std::string_view S, const TCharSet& Set, TEscapeCharProc Replace);

  // --- Node serialization ------------------------------------------------------------
  // The declaration, the stylesheet instruction when the document has one, then every
  // top-level node from level 0, with the document type declaration, when the document
  // has one, at its place among them.
  void WriteDocument(const TXMLDocument* D);
  // Selects the writer by node type; attribute, entity, document, document type, fragment
  // and notation nodes write nothing.
  void WriteNode(const TDOMNode* N);
  // The parts of a document that writing in pieces writes apart: the prologue (the
  // declaration and the stylesheet instruction), the start tag of an element that has
  // children (up to its first child, one level deeper) and its end tag (from the
  // indentation of its children).
  void WritePrologue(const TXMLDocument* D);
  // The top-level node before which D's document type is written; null when D has none or
  // when it comes after every child.
  static const TDOMNode* DocumentTypePlace(const TXMLDocument* D);
  void WriteDocumentType(const TDOMDocumentType* T);
  void WriteStartTag(const TDOMNode* E);
  void WriteEndTag(const TDOMNode* E);

private:
  // The inline ones are defined in xml/XMLOutput.cpp and used only there.
  inline void Emit(const char* Buffer, std::size_t Length);
  inline void Emit(std::string_view S);
  void EmitSlow(const char* Buffer, std::size_t Length);
  template <std::size_t N> void EmitLiteral(const char (&Text)[N]);
  void EmitFill(char C, std::size_t Count);
  inline void EscapeChar(char C, bool ReplaceQuote);
  inline void EmitEscaped(std::string_view S, const TCharSet& Set);
  inline void EmitRawEscaped(std::string_view Raw);
  template <typename TReplace>
  void EscapeRuns(std::string_view S, const TCharSet& Set, bool WithinMarkupChars,
                  TReplace Replace);
  template <typename TMarkup>
  void PutMarkup(const TDOMNode* Parent, const TDOMNode* Before, const TDOMNode* After,
                 TMarkup Markup);

  void WriteTagOpening(const TDOMNode* E);
  void WriteElement(const TDOMNode* E);
  bool WriteCopyingLayout(const TDOMNode* E);
  void WriteAttributeValue(const TDOMNode* A);
  void WriteTextNode(const TDOMNode* T);
  void WriteCDATASection(const TDOMNode* C);
  void WriteEntityReference(const TDOMNode* R);
  void WriteProcessingInstruction(const TDOMNode* P);
  void WriteComment(const TDOMNode* M);

  TStream* FTarget;
  std::unique_ptr<char[]> FBlock;
  std::size_t FUsed = 0; // bytes of FBlock that wait for the stream
  std::int32_t FIndentLevel = 0;
  bool FCopyLayout; // LayoutCopyEnabled when the writer was made
  // The decoded form of an attribute value that the document keeps raw, where raw values
  // are not transcoded (tuning::RawValuesTranscoded).
  DOMString FDecoded;
};

} // namespace tes
