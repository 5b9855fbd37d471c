// Round trips of real XML: every *.xml file below /usr/share that the reader accepts is
// written, read back and written again. The two writes must be byte-identical, and both
// reads must hold the same elements, attributes, comments and non-whitespace text.
// Files the reader refuses are counted by the reason of the refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "fuzz/TreeSummary.h"
#include "support/Streams.h"
#include "tests/TestProcess.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace tes {
namespace test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<TXMLDocument> ReadText(const std::string& Text) {
  TMemoryStream Input;
  Input.WriteBuffer(Text.data(), static_cast<std::int64_t>(Text.size()));
  Input.SetPosition(0);
  TXMLDocument* Doc = nullptr;
  try {
    ReadDocumentFromStream(Doc, Input, "<written>");
  } catch (...) {
    delete Doc;
    throw;
  }
  return std::unique_ptr<TXMLDocument>(Doc);
}

std::string WriteText(TXMLDocument* Doc) {
  TMemoryStream Output;
  WriteDocumentToStream(Doc, Output);
  return Output.DataString();
}

// The kind of a refusal: the error text without what was found, and whether what was
// found is a byte above 127 (which the grammar does not take in names and keywords).
std::string RefusalKind(const std::string& Detail) {
  const std::string Found = ", found \"";
  std::string::size_type At = Detail.find(Found);
  if (At == std::string::npos || Detail.compare(0, 10, "Unmatching") == 0)
    return Detail.substr(0, Detail.find(" ("));
  std::string Kind = Detail.substr(0, At);
  if (At + Found.size() < Detail.size() &&
      static_cast<unsigned char>(Detail[At + Found.size()]) >= 128)
    Kind += " (found a byte above 127)";
  return Kind;
}

// Writes First, reads and writes again; empty when everything agrees, otherwise what went
// wrong.
std::string RoundTripFault(TXMLDocument* First) {
  const std::string Written = WriteText(First);
  std::unique_ptr<TXMLDocument> Second;
  try {
    Second = ReadText(Written);
  } catch (const EXMLReadError& E) {
    return "the written text does not read back: " + E.Message();
  }
  if (!Second)
    return "the written text reads as no document";
  const std::string Rewritten = WriteText(Second.get());
  if (Rewritten != Written)
    return "the second write differs:\n" + Written + "\n---\n" + Rewritten;
  if (summary::Summarize(First) != summary::Summarize(Second.get()))
    return "the content changed:\n" + summary::Summarize(First) + "\n---\n" +
           summary::Summarize(Second.get());
  return "";
}

// Layouts where reading and writing have disagreed.
TEST(RoundTrip, KnownLayoutsAreStable) {
  const char* const Cases[] = {
      "<CONFIG><EnvironmentOptions><Item Value=\"a&lt;b\"/></EnvironmentOptions>"
      "<Name>x&amp;y</Name><!-- note --><Empty/></CONFIG>",
      "<p>a<b/>c</p>",
      "<r>a<![CDATA[b]]></r>", // a CDATA section after text
      "<r><![CDATA[b]]>a</r>", // and before text
      "<r>> ></r>",            // whitespace between two characters written escaped
      "<r>a>\n</r>",           // whitespace after a character written escaped
      "<r><?p?>  x</r>",       // leading whitespace of text after an instruction
      "<r>x<!--c-->  y<e/>\tz</r>",
  };
  for (const char* Text : Cases) {
    std::unique_ptr<TXMLDocument> Doc = ReadText(Text);
    EXPECT_EQ(RoundTripFault(Doc.get()), "") << "input: " << Text;
  }
}

TEST(RealWorld, FilesBelowUsrShareSurviveTheRoundTrip) {
#ifdef _WIN32
  GTEST_SKIP() << "the machine's own XML files are walked by the POSIX build";
#endif
  const fs::path Root = "/usr/share";
  std::error_code Error;
  if (!fs::is_directory(Root, Error))
    GTEST_SKIP() << Root << " does not exist here";

  int Accepted = 0, Refused = 0, Failed = 0;
  // Count and first example, by RefusalKind.
  std::map<std::string, std::pair<int, std::string>> Refusals;
  auto Refuse = [&](const std::string& Kind, const fs::path& Path, const std::string& Message) {
    ++Refused;
    auto& Entry = Refusals[Kind];
    if (Entry.first++ == 0)
      Entry.second = Message.empty() ? Path.string() : Message;
  };
  for (const std::string& Name : XmlFilesBelow(Root.string())) {
    const fs::path Path = fs::u8path(Name);
    TXMLDocument* Doc = nullptr;
    try {
      ReadDocumentFromFile(Doc, Path.string());
    } catch (const EXMLReadError& E) {
      delete Doc;
      Refuse(RefusalKind(E.Detail()), Path, E.Message());
      continue;
    } catch (const EFOpenError& E) {
      Refuse("cannot be opened", Path, E.Message());
      continue;
    }
    std::unique_ptr<TXMLDocument> First(Doc);
    if (!First) {
      Refuse("empty file", Path, "");
      continue;
    }
    ++Accepted;
    std::string Fault = RoundTripFault(First.get());
    if (!Fault.empty()) {
      ++Failed;
      if (Failed <= 10)
        ADD_FAILURE() << Path << ": " << Fault.substr(0, 2000);
    }
  }
  std::cout << "[          ] " << Accepted << " accepted, " << Refused << " refused, " << Failed
            << " failed\n";
  for (const auto& [kind, entry] : Refusals)
    std::cout << "[          ]   refused " << entry.first << "x: " << kind
              << "; first: " << entry.second.substr(0, 300) << "\n";
  EXPECT_EQ(Failed, 0);
}

} // namespace
} // namespace test
} // namespace tes
