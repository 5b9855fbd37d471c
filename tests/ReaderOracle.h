// The reader's tests and fuzz targets check its single pass against the step-by-step
// reading of a document that this oracle does: every piece of element content appended
// as it comes (text runs as text nodes, every reference as an entity reference node,
// attribute values as text and reference children), and the predefined references of an
// element or an attribute value replaced by text when it ends (ExpandPredefinedRefs).
// The prolog, the document type declaration, comments, CDATA sections and processing
// instructions are read by the reader's own operations. Also the parse helpers and the
// compact picture of a tree that the comparisons use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xml/Tes_XMLRead.h"

namespace tes {
namespace test {

struct TParseResult {
  std::unique_ptr<TXMLDocument> Doc; // complete, or partial after an error
  bool Failed = false;
  std::string Message;
  std::string Detail;
  std::int32_t Offset = -1;
  std::int32_t Line = -1;
  std::int32_t Column = -1;
};

// TXMLReader::ReadDocument of Input, reading ahead in pieces or not.
TParseResult Parse(const std::string& Input, const std::string& SourceName = "t.xml",
                   bool ReadAhead = true);
// TXMLReader::ReadDocument of Input in pieces of the given sizes (TXMLReader::SetPieceSizes).
// With InputKept (TXMLReader::SetInputKept) the document views Input, which must outlive it.
TParseResult ParseInPieces(const std::string& Input, std::size_t MinContent, std::size_t MinPiece,
                           const std::string& SourceName = "t.xml", bool InputKept = false);
// The step-by-step reading of Input.
TParseResult ParseStepByStep(const std::string& Input, const std::string& SourceName = "t.xml");

// A compact picture of a subtree: elements as name{attr=(value children)}(children),
// text as "...", CDATA as C"...", comments as !"...", entity references as &name;.
std::string Dump(TDOMNode* N);
std::string DumpChildren(TDOMNode* N);

// Empty when the two results agree in outcome, message, position and document (complete
// or partial); otherwise what differs.
std::string Difference(const TParseResult& A, const TParseResult& B);

} // namespace test
} // namespace tes
