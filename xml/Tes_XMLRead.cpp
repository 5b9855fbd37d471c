// The reader's entry points and its input: the file and stream entry points and the
// buffer they read into, the start of a parse (SetInput, the reader of a helper thread),
// the whole parse with its second attempt on one thread, and the prolog and document
// sequence around the document element. The reader's other sources, by job:
// Tes_XMLReadContent.cpp (the content loop and elements, whitespace and names),
// Tes_XMLReadAttributes.cpp (attributes, their values, references and literals),
// Tes_XMLReadDoctype.cpp (the document type declaration), Tes_XMLReadErrors.cpp (errors
// and positions), Tes_XMLReadPieces.cpp (reading a large document element in pieces).
//
// Invariants of what it holds:
// - The input is an in-memory copy that ends in a zero byte, read in one forward pass with
//   a cursor; a byte order mark at its very start is no part of it.
// - The file and stream entry points hand that copy to the document they read, so that
//   plain attribute values can stay in it as views (SetInputKept); a reader of a caller's
//   buffer copies them.
// - SetInput starts a parse afresh: nothing of the parse before carries over.
// - TargetDocument is the caller's once a parse has begun, also when it raises; the
//   document of an attempt that is made again on one thread never is.
#include "xml/Tes_XMLRead.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "support/FileProcs.h"
#include "support/Platform.h"
#include "support/Tuning.h"
#include "xml/Tes_XMLReadInternal.h"

namespace tes {

namespace {

constexpr TCharSet LetterChars = MakeCharSet("", "AZaz");

// The length of a UTF-8 byte order mark at the start of the Length bytes at Buffer: 3, or
// 0 when there is none.
std::size_t ByteOrderMarkLength(const char* Buffer, std::size_t Length) {
  constexpr std::string_view Mark = "\xEF\xBB\xBF";
  return Length >= Mark.size() && std::memcmp(Buffer, Mark.data(), Mark.size()) == 0 ? Mark.size()
                                                                                     : 0;
}

} // namespace

// --- Input ---------------------------------------------------------------------------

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
