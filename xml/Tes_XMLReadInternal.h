// Where the core of the reader (xml/Tes_XMLRead.cpp) and reading in pieces
// (xml/Tes_XMLReadPieces.cpp) meet: the one function through which the core enters the
// pieces, and what both sides size memory by. Nothing outside the reader includes this.
//
// Reading in pieces uses these internals of TXMLReader, and no others: the input's
// bounds, the cursor, the target document, the element depth, FNextCut (the one field the
// core's content loop checks for it), the pending text's last item and joined references,
// the helper's constructor and ReadContentItems; and it notes in FReadInPieces that it
// started helpers.
#pragma once

#include <cstddef>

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

} // namespace tes
