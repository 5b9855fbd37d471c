// The XML writer: serializes a document in the fixed layout (two spaces per level,
// CR LF line ends) to a stream, to memory, or safely over a file.
//
// Output state (target stream, output routines, indentation) is kept per thread, so
// serializations on different threads never interfere; the writer only reads the
// document, so several threads may write one document that nothing changes meanwhile.
// The primitives and node writers below are the building blocks of the entry points and
// are declared here for tests.
#pragma once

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

// Makes AStream the thread's target, installs the stream routines and writes ADoc. The
// state stays set afterwards. A short write on AStream raises EWriteError.
void WriteDocumentToStream(TXMLDocument* ADoc, TStream& AStream);

// Writes ADoc into a new memory stream and rewinds it to position 0. The stream is also
// left in TargetStream(); the caller owns it. Nothing leaks when serialization fails.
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
// fails, the old content then kept. Afterwards the thread has no target stream.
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
// only read, so it must not change meanwhile. Afterwards the calling thread has no target
// stream.
TDocumentPieces WriteDocumentInPieces(TXMLDocument* ADoc, unsigned Threads, std::size_t PieceCount,
                                      std::int64_t ExpectedSize);

// Unit shut-down: releases the calling thread's indentation string.
void XMLOutputShutDown();

// --- Per-thread output state ---------------------------------------------------------

// Writes Count bytes from Buffer (the text routine), or writes them and then the line
// end (the line routine).
using TPutProc = void (*)(const char* Buffer, std::int32_t Count);

// The line end the writer produces, on every platform.
inline constexpr char LineEnd[] = "\r\n";
inline constexpr std::int32_t LineEndLength = 2;

// Read access to the calling thread's state: none, empty and 0 until the thread first
// serializes something.
TStream* TargetStream();
TPutProc PutTextProc();
TPutProc PutLineProc();
const std::string& IndentUnit();
std::int32_t IndentLevel();

// Makes AStream the thread's target and installs the stream routines (the first step of
// WriteDocumentToStream).
void SetTargetStream(TStream& AStream);
// Indentation at the start of a document: two spaces per level, level 0.
void ResetIndentation();

// --- Output primitives ---------------------------------------------------------------

void PutText(const DOMString& S); // nothing for an empty string
void PutLine(const DOMString& S); // S, then the line end; nothing for an empty string
void PutChar(char C);
void PutLineEnd();
void PutIndent(); // IndentUnit, IndentLevel times
void IndentMore();
void IndentLess(); // never below 0

// --- Escaping ------------------------------------------------------------------------

// Writes the replacement of one special character.
using TEscapeCharProc = void (*)(char C);

extern const TCharSet AttributeSpecialChars; // '"', '&', '<', '>'
extern const TCharSet TextSpecialChars;      // '&', '<', '>'

// '"' -> "&quot;", '&' -> "&amp;", '<' -> "&lt;", '>' -> "&gt;"; any other byte unchanged.
void EscapeAttributeChar(char C);
// As EscapeAttributeChar, but '"' is written unchanged.
void EscapeTextChar(char C);

// Writes S: each run of bytes outside Set in one write, each byte in Set through Replace.
void WriteEscaped(const DOMString& S, const TCharSet& Set, TEscapeCharProc Replace);

// --- Node serialization --------------------------------------------------------------

// A node that the layout counts as text: a text node, a CDATA section or an entity
// reference (character references among them); false for null.
bool IsTextNode(const TDOMNode* N);
// N is a text node, or its parent is, or its previous (TextBefore) / next (TextAfter)
// sibling is.
bool TextBefore(const TDOMNode* N);
bool TextAfter(const TDOMNode* N);

// The declaration, the stylesheet instruction when the document has one, then every
// top-level node from level 0.
void WriteDocument(TXMLDocument* D);
// Selects the writer by node type; attribute, entity, document, document type, fragment
// and notation nodes write nothing.
void WriteNode(TDOMNode* N);
void WriteElement(TDOMNode* E);
// An attribute's value, child by child: text with the attribute escaping, entity
// references as "&name;".
void WriteAttributeValue(TDOMNode* A);
void WriteTextNode(TDOMNode* T);
void WriteCDATASection(TDOMNode* C);
void WriteEntityReference(TDOMNode* R);
void WriteProcessingInstruction(TDOMNode* P);
void WriteComment(TDOMNode* M);

} // namespace tes
