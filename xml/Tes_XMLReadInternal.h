// What the sources of the reader share, and nothing outside the reader includes: the
// scans and steps that the content loop (xml/Tes_XMLReadContent.cpp) and the reading of
// attributes (xml/Tes_XMLReadAttributes.cpp) both inline, and where the core of the reader
// and reading in pieces (xml/Tes_XMLReadPieces.cpp) meet: the one function through which
// the core enters the pieces, and what both sides size memory by.
//
// Reading in pieces uses these internals of TXMLReader, and no others: the input's
// bounds, the cursor, the target document, the element depth, FNextCut (the one field the
// core's content loop checks for it), the pending text's last item and joined references,
// the helper's constructor and ReadContentItems; and it notes in FReadInPieces that it
// started helpers.
#pragma once

#include <cassert>
#include <cstddef>
#include <string_view>

#include "support/ByteScan.h"
#include "support/CharSet.h"
#include "xml/Tes_XMLRead.h"

namespace tes {

class TXMLReadPieces {
public:
  // Reads ARoot's content, ARoot being the document element at the reader's cursor just
  // after its start tag: what ReadContentItems(ARoot) reads, in pieces that helper
  // threads read ahead when the content is large and reading in pieces is allowed, and
  // by the calling thread alone otherwise. The children and the cursor afterwards are
  // the same either way, and so is an error, which the calling thread meets itself.
  static void ReadRootContent(TXMLReader& AReader, TDOMElement* ARoot);

private:
  struct TPiece;
  class TPieces;
  static void ReadPiece(TPiece& APiece, const TXMLReader& AMain, TDOMElement* ARoot);
};

inline constexpr TCharSet DecimalDigits = MakeCharSet("", "09");
inline constexpr TCharSet HexDigits = MakeCharSet("", "09AFaf");

// The first byte from P on that is the zero byte, A or B: the end of a run of text or of
// an attribute value. End is the terminating zero byte of the buffer.
inline const char* FindStop(const char* P, const char* End, char A, char B) {
  return FindAnyOf(P, End, '\0', A, B, B);
}

// Bounded exact comparison of at most N bytes; a zero byte on both sides ends it early.
inline bool SameBytes(const char* A, const char* B, std::size_t N) {
  for (std::size_t I = 0; I < N; ++I) {
    if (A[I] != B[I])
      return false;
    if (A[I] == '\0')
      return true;
  }
  return true;
}

// AParent as the node with children that it is: the reader appends only to its own
// document and to elements, attributes and entities of it.
inline TDOMNode_WithChildren* WithChildren(TDOMNode* AParent) {
  assert(dynamic_cast<TDOMNode_WithChildren*>(AParent) != nullptr);
  return static_cast<TDOMNode_WithChildren*>(AParent);
}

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

inline void TXMLReader::AppendReference(TDOMNode* AParent, std::string_view AName) {
  WithChildren(AParent)->AppendNewChild(FTargetDocument->NewEntityReference(AName, FPool));
}

inline void TXMLReader::FlushText(TDOMNode* AParent) {
  if (!FText.empty())
    AppendPendingText(AParent);
}

} // namespace tes
