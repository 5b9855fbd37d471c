// The reader's errors and positions: EXMLReadError, the reports that raise it at the
// cursor, and the line and column of a position in the input.
//
// Invariants of what it holds:
// - Nothing here runs before an error: a position is computed only when a report needs it,
//   by a rescan from the start of the input.
// - A report raises at the cursor; the report of something that began before it (a repeated
//   attribute, nesting too deep) first moves the cursor there.
// - Offsets, lines and columns count from the byte after a leading byte order mark; CR LF
//   and LF CR are one line end, CR CR and LF LF two.
#include <cstdint>
#include <string>

#include "xml/Tes_XMLRead.h"

namespace tes {

namespace {

std::string QuotedChar(char C) { return std::string("\"") + C + "\""; }

} // namespace

// --- Errors --------------------------------------------------------------------------

EXMLReadError::EXMLReadError(const std::string& Message, std::int32_t AOffset, std::int32_t AColumn,
                             std::int32_t ALine, const std::string& ADetail)
    : Exception(Message), FOffset(AOffset), FColumn(AColumn), FLine(ALine),
      FDetail(PrintableMessage(ADetail)) {}

// --- Reports -------------------------------------------------------------------------

void TXMLReader::ReportError(const std::string& ADetail) {
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  LineColumnAt(FCursor, Line, Column);
  const std::string Message = FSourceName + "(" + std::to_string(Line) + "," +
                              std::to_string(Column) + ") Error: " + ADetail;
  throw EXMLReadError(Message, static_cast<std::int32_t>(FCursor - FInputStart), Column, Line,
                      ADetail);
}

void TXMLReader::ReportExpectedChar(char C) {
  ReportError("Expected " + QuotedChar(C) + ", found " + QuotedChar(*FCursor));
}

void TXMLReader::ReportNameExpected() {
  ReportError("Expected letter, \"_\" or \":\" for name, found " + QuotedChar(*FCursor));
}

void TXMLReader::ReportDuplicateAttribute(std::string_view AName, const char* ANameStart) {
  FCursor = ANameStart;
  ReportError("Duplicate attribute \"" + std::string(AName) + "\"");
}

void TXMLReader::ReportNestingTooDeep(const char* AStart, const char* AWhat) {
  FCursor = AStart;
  ReportError(std::string(AWhat) + " nested more than " + std::to_string(MaxNestingDepth) +
              " levels deep");
}

// --- Positions -----------------------------------------------------------------------

void TXMLReader::LineColumnAt(const char* P, std::int32_t& ALine, std::int32_t& AColumn) const {
  ALine = 1;
  AColumn = 1;
  for (const char* Q = FInputStart; Q < P; ++Q) {
    if (*Q == '\r' || *Q == '\n') {
      ++ALine;
      AColumn = 1;
      // CR LF and LF CR are one line end; CR CR and LF LF are two.
      if (Q + 1 < P && (Q[1] == '\r' || Q[1] == '\n') && Q[1] != *Q)
        ++Q;
    } else {
      ++AColumn;
    }
  }
}

std::string TXMLReader::PositionText(const char* P) const {
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  LineColumnAt(P, Line, Column);
  return std::to_string(Line) + "," + std::to_string(Column);
}

} // namespace tes
