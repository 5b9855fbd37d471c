// Large inputs built so that the cuts of reading in pieces fall inside constructs that only
// look like children: a whole store edit (read, set the value, write back) with reading in
// pieces gives exactly what it gives with one thread, the same file or the same error,
// well-formed and with an error deep inside. Pieces start at 1 MB of content, so every
// input here is read in pieces wherever a second processor is to be had.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Exception.h"
#include "support/Parallel.h"
#include "tests/ReaderOracle.h"
#include "tests/TestProcess.h"
#include "xml/Tes_XMLCfg.h"
#include "xml/Tes_XMLRead.h"

namespace tes {
namespace test {
namespace {

constexpr std::size_t Mega = 1024 * 1024;

// A configuration file whose document element holds Body.
std::string Config(const std::string& Body) {
  return "<?xml version=\"1.0\"?>\n<CONFIG>\n  <a/>\n" + Body + "</CONFIG>\n";
}

std::string Repeat(const std::string& Line, std::size_t Size) {
  std::string Out;
  Out.reserve(Size + Line.size());
  while (Out.size() < Size)
    Out += Line;
  return Out;
}

// Lines that look like children of the document element, with references and six children
// each: what a cut inside a comment, a section or a value reads as markup.
const std::string ChildLike = "  <x>&amp;<b/><b/><b/><b/><b/><b/>&amp;\n";

struct TLargeCase {
  const char* Name;
  std::function<std::string()> Make;
};

const std::vector<TLargeCase>& Cases() {
  static const std::vector<TLargeCase> Table = {
      {"CommentedOutBlock4MB",
       [] { return Config("  <!--\n" + Repeat(ChildLike, 4 * Mega) + "  -->\n"); }},
      {"CDataSection",
       [] { return Config("  <![CDATA[\n" + Repeat(ChildLike, 2 * Mega) + "  ]]>\n  <c/>\n"); }},
      {"ProcessingInstruction",
       [] { return Config("  <?pi\n" + Repeat(ChildLike, 2 * Mega) + "  ?>\n  <c/>\n"); }},
      {"AttributeValueWithMarkup",
       [] {
         return Config("  <v t=\"\n" + Repeat("  <y z='1'>&lt;&amp;</y>\n", 2 * Mega) +
                       "  \"/>\n  <c/>\n");
       }},
      {"UnclosedElementWithChildren",
       [] {
         return "<?xml version=\"1.0\"?>\n<CONFIG>\n  <open>&amp;t\n" +
                Repeat("  <b>&lt;</b>\n  &gt;\n", 2 * Mega);
       }},
      {"ManyChildrenWithReferences",
       [] {
         return Config(Repeat("  <b k=\"&quot;\">t&amp;u<c/><c/><c/><c/><c/><c/></b>\n", 2 * Mega));
       }},
      {"TextBetweenChildren",
       [] { return Config(Repeat("  <b/>\n  t &lt; u\n  &amp;\n", 2 * Mega)); }},
  };
  return Table;
}

// The same input with an error at the start of a line about nine tenths in.
std::string WithDeepError(const std::string& Input, const std::string& Fault) {
  const std::size_t At = Input.rfind('\n', Input.size() / 10 * 9) + 1;
  return Input.substr(0, At) + Fault + Input.substr(At);
}

// What one store edit of Input gives: the file afterwards, or the error.
std::string EditOutcome(const TempDir& Dir, const std::string& Input) {
  const std::string File = Dir.File("c.xml");
  WriteFileBytes(File, Input);
  try {
    std::unique_ptr<TXMLConfig> Config(new TXMLConfig(File));
    Config->SetValue("EnvironmentOptions/TessalyDirectory/Value", "/opt/x");
    Config->Flush();
  } catch (const Exception& E) {
    return std::string(E.ClassName()) + ": " + E.Message();
  }
  return ReadFileBytes(File);
}

class XMLReadLarge : public ::testing::TestWithParam<TLargeCase> {};

TEST_P(XMLReadLarge, InPiecesAsWithOneThread) {
  const std::string Valid = GetParam().Make();
  TempDir Dir;
  for (const std::string& Input : {Valid, WithDeepError(Valid, "<d v=\"1\" v=\"2\"/>"),
                                   WithDeepError(Valid, "</X>"), WithDeepError(Valid, "--&")}) {
    SetReadAheadEnabled(false);
    const std::string Alone = EditOutcome(Dir, Input);
    SetReadAheadEnabled(true);
    const std::string InPieces = EditOutcome(Dir, Input);
    EXPECT_TRUE(InPieces == Alone)
        << "in pieces: " << InPieces.substr(0, 200) << "\none thread: " << Alone.substr(0, 200);
    // The reader's own view: the same error and the same partial document.
    const std::string Difference = test::Difference(Parse(Input), Parse(Input, "t.xml", false));
    EXPECT_TRUE(Difference.empty()) << Difference.substr(0, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Constructs, XMLReadLarge, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TLargeCase>& Info) {
                           return std::string(Info.param.Name);
                         });

} // namespace
} // namespace test
} // namespace tes
