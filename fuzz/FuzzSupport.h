// Shared pieces of the fuzz targets: unit start-up, reading and writing documents through
// memory streams, and the report of a finding (printed, then abort so the fuzzer keeps
// the input).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/Streams.h"
#include "xml/Tes_DOM.h"
#include "xml/Tes_XMLRead.h"
#include "xml/Units.h"
#include "xml/XMLOutput.h"

namespace tes {
namespace fuzz {

[[noreturn]] inline void Fail(const std::string& What) {
  std::fprintf(stderr, "FINDING: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool Condition, const std::string& What) {
  if (!Condition)
    Fail(What);
}

// Reads Text as a document; raises what the reader raises (the partial document is then
// released).
inline std::unique_ptr<TXMLDocument> ReadText(const std::string& Text,
                                              const std::string& SourceName = "<Stream>") {
  TMemoryStream input;
  input.WriteBuffer(Text.data(), static_cast<std::int64_t>(Text.size()));
  input.SetPosition(0);
  TXMLDocument* doc = nullptr;
  try {
    ReadDocumentFromStream(doc, input, SourceName);
  } catch (...) {
    delete doc;
    throw;
  }
  return std::unique_ptr<TXMLDocument>(doc);
}

inline std::string WriteText(TXMLDocument* Doc) {
  TMemoryStream output;
  WriteDocumentToStream(Doc, output);
  return output.DataString();
}

// Printable form of bytes for finding reports.
inline std::string Quoted(const std::string& Bytes) {
  std::string out = "\"";
  for (unsigned char c : Bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    }
  }
  return out + "\"";
}

} // namespace fuzz
} // namespace tes

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tes::UnitsStartUp();
  return 0;
}
