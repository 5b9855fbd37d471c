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
#include "xml/Tes_XMLCfgUnits.h"
#include "xml/Tes_XMLRead.h"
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
  TMemoryStream Input;
  Input.WriteBuffer(Text.data(), static_cast<std::int64_t>(Text.size()));
  Input.SetPosition(0);
  TXMLDocument* Doc = nullptr;
  try {
    ReadDocumentFromStream(Doc, Input, SourceName);
  } catch (...) {
    delete Doc;
    throw;
  }
  return std::unique_ptr<TXMLDocument>(Doc);
}

inline std::string WriteText(TXMLDocument* Doc) {
  TMemoryStream Output;
  WriteDocumentToStream(Doc, Output);
  return Output.DataString();
}

// With DIRPIN_FUZZ_RECORD naming a file, a target appends to it what it made of each input,
// so that two builds run over the same inputs can be compared (fuzz/compare.sh).
inline void Record(const std::string& Outcome) {
  static const char* const Path = std::getenv("DIRPIN_FUZZ_RECORD");
  if (Path == nullptr)
    return;
  std::FILE* File = std::fopen(Path, "ab");
  Check(File != nullptr, std::string("cannot open the record ") + Path);
  const std::string Entry = std::to_string(Outcome.size()) + "\n" + Outcome + "\n";
  Check(std::fwrite(Entry.data(), 1, Entry.size(), File) == Entry.size() && std::fclose(File) == 0,
        std::string("cannot write the record ") + Path);
}

// Printable form of bytes for finding reports.
inline std::string Quoted(const std::string& Bytes) {
  std::string Out = "\"";
  for (unsigned char C : Bytes) {
    if (C == '\\' || C == '"') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C >= 32 && C < 127) {
      Out += static_cast<char>(C);
    } else {
      char Buffer[8];
      std::snprintf(Buffer, sizeof Buffer, "\\x%02X", C);
      Out += Buffer;
    }
  }
  return Out + "\"";
}

} // namespace fuzz
} // namespace tes

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tes::UnitsStartUp();
  return 0;
}
