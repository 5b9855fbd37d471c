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
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace tes {
namespace test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<TXMLDocument> ReadText(const std::string& Text) {
  TMemoryStream input;
  input.WriteBuffer(Text.data(), static_cast<std::int64_t>(Text.size()));
  input.SetPosition(0);
  TXMLDocument* doc = nullptr;
  try {
    ReadDocumentFromStream(doc, input, "<written>");
  } catch (...) {
    delete doc;
    throw;
  }
  return std::unique_ptr<TXMLDocument>(doc);
}

std::string WriteText(TXMLDocument* Doc) {
  TMemoryStream output;
  WriteDocumentToStream(Doc, output);
  return output.DataString();
}

// The kind of a refusal: the error text without what was found, and whether what was
// found is a byte above 127 (which the grammar does not take in names and keywords).
std::string RefusalKind(const std::string& Detail) {
  const std::string found = ", found \"";
  std::string::size_type at = Detail.find(found);
  if (at == std::string::npos || Detail.compare(0, 10, "Unmatching") == 0)
    return Detail.substr(0, Detail.find(" ("));
  std::string kind = Detail.substr(0, at);
  if (at + found.size() < Detail.size() &&
      static_cast<unsigned char>(Detail[at + found.size()]) >= 128)
    kind += " (found a byte above 127)";
  return kind;
}

// Writes First, reads and writes again; empty when everything agrees, otherwise what went
// wrong.
std::string RoundTripFault(TXMLDocument* First) {
  const std::string written = WriteText(First);
  std::unique_ptr<TXMLDocument> second;
  try {
    second = ReadText(written);
  } catch (const EXMLReadError& e) {
    return "the written text does not read back: " + e.Message();
  }
  if (!second)
    return "the written text reads as no document";
  const std::string rewritten = WriteText(second.get());
  if (rewritten != written)
    return "the second write differs:\n" + written + "\n---\n" + rewritten;
  if (summary::Summarize(First) != summary::Summarize(second.get()))
    return "the content changed:\n" + summary::Summarize(First) + "\n---\n" +
           summary::Summarize(second.get());
  return "";
}

// Layouts where reading and writing have disagreed.
TEST(RoundTrip, KnownLayoutsAreStable) {
  const char* const cases[] = {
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
  for (const char* text : cases) {
    std::unique_ptr<TXMLDocument> doc = ReadText(text);
    EXPECT_EQ(RoundTripFault(doc.get()), "") << "input: " << text;
  }
}

TEST(RealWorld, FilesBelowUsrShareSurviveTheRoundTrip) {
#ifdef _WIN32
  GTEST_SKIP() << "the machine's own XML files are walked by the POSIX build";
#endif
  const fs::path root = "/usr/share";
  std::error_code error;
  if (!fs::is_directory(root, error))
    GTEST_SKIP() << root << " does not exist here";

  int accepted = 0, refused = 0, failed = 0;
  // Count and first example, by RefusalKind.
  std::map<std::string, std::pair<int, std::string>> refusals;
  auto refuse = [&](const std::string& Kind, const fs::path& Path, const std::string& Message) {
    ++refused;
    auto& entry = refusals[Kind];
    if (entry.first++ == 0)
      entry.second = Message.empty() ? Path.string() : Message;
  };
  auto options = fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(root, options, error), end; it != end;
       it.increment(error)) {
    if (error)
      break;
    const fs::path& path = it->path();
    if (path.extension() != ".xml" || !it->is_regular_file(error))
      continue;
    TXMLDocument* doc = nullptr;
    try {
      ReadDocumentFromFile(doc, path.string());
    } catch (const EXMLReadError& e) {
      delete doc;
      refuse(RefusalKind(e.Detail()), path, e.Message());
      continue;
    } catch (const EFOpenError& e) {
      refuse("cannot be opened", path, e.Message());
      continue;
    }
    std::unique_ptr<TXMLDocument> first(doc);
    if (!first) {
      refuse("empty file", path, "");
      continue;
    }
    ++accepted;
    std::string fault = RoundTripFault(first.get());
    if (!fault.empty()) {
      ++failed;
      if (failed <= 10)
        ADD_FAILURE() << path << ": " << fault.substr(0, 2000);
    }
  }
  std::cout << "[          ] " << accepted << " accepted, " << refused << " refused, " << failed
            << " failed\n";
  for (const auto& [kind, entry] : refusals)
    std::cout << "[          ]   refused " << entry.first << "x: " << kind
              << "; first: " << entry.second.substr(0, 300) << "\n";
  EXPECT_EQ(failed, 0);
}

} // namespace
} // namespace test
} // namespace tes
