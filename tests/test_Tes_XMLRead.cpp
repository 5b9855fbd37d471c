// Tests of the XML reader: every error text with its position, the shape of the trees it
// builds, document type declarations, the stream and file entry points, the nesting limit,
// and read-write-read round trips through the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/FileProcs.h"
#include "support/Parallel.h"
#include "support/Platform.h"
#include "support/Streams.h"
#include "tests/ReaderOracle.h"
#include "tests/TestProcess.h"
#include "tests/TrickleStream.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tes {
namespace {

using namespace std::string_literals;

// --- Helpers -------------------------------------------------------------------------

using test::Dump;
using test::DumpChildren;
using test::Parse;
using test::TParseResult;

std::string ExpectedChar(char C, char Found) {
  return "Expected \""s + C + "\", found \"" + Found + "\"";
}

std::string ExpectedKeyword(const std::string& S, const std::string& Found) {
  return "Expected \"" + S + "\", found \"" + Found + "\"";
}

std::string NameError(char Found) {
  return "Expected letter, \"_\" or \":\" for name, found \""s + Found + "\"";
}

std::string Write(TXMLDocument* Doc) {
  std::unique_ptr<TMemoryStream> Memory(WriteDocumentToMemory(Doc));
  return Memory->DataString();
}

std::string Nested(const std::string& Name, int Depth) {
  std::string S;
  for (int I = 0; I < Depth; ++I)
    S += "<" + Name + ">";
  for (int I = 0; I < Depth; ++I)
    S += "</" + Name + ">";
  return S;
}

// --- Error catalogue -----------------------------------------------------------------

struct TErrorCase {
  std::string Input;
  std::string Detail;
  std::int32_t Line;
  std::int32_t Column;
};

const std::string DT = "<!DOCTYPE a ["; // 13 bytes in front of every internal subset below

TEST(XMLReadErrors, CatalogueTextsAndPositions) {
  const TErrorCase Cases[] = {
      // A required byte is missing.
      {"<?xml version=\"1.0?><a/>", "Expected \"\"\", found \"?\"", 1, 19},
      {"<?xml version=\"1.0\" encoding=\"UTF 8\"?><a/>", ExpectedChar('"', ' '), 1, 34},
      {"<!DOCTYPE a PUBLIC \"a{b\" \"s\"><a/>", ExpectedChar('"', '{'), 1, 22},
      {"<!DOCTYPE a SYSTEM \"abc", "Expected \"\"\", found \"&#0;\"", 1, 24},
      {"<!DOCTYPE a x><a/>", ExpectedChar('>', 'x'), 1, 13},
      {DT + "<!ELEMENT e EMPTY x>]><a/>", ExpectedChar('>', 'x'), 1, 32},
      {DT + "<!ENTITY e \"v\" x>]><a/>", ExpectedChar('>', 'x'), 1, 29},
      {DT + "<!NOTATION n SYSTEM \"s\" x>]><a/>", ExpectedChar('>', 'x'), 1, 38},
      {"<a></a x>", ExpectedChar('>', 'x'), 1, 8},
      {"<a>&foo </a>", ExpectedChar(';', ' '), 1, 8},
      {"<a x=\"&amp b\"/>", ExpectedChar(';', ' '), 1, 11}, // also in a value read whole
      {"<a>&#X41;</a>", ExpectedChar(';', 'X'), 1, 6},
      {DT + "<!FOO>]><a/>", ExpectedChar(']', '<'), 1, 14},
      {DT + "<!ATTLIST e x NOTATION y>]><a/>", ExpectedChar('(', 'y'), 1, 37},
      {DT + "<!ATTLIST e x (p q) #IMPLIED>]><a/>", ExpectedChar('|', 'q'), 1, 31},
      {DT + "<!ELEMENT e (#PCDATA x)*>]><a/>", ExpectedChar('|', 'x'), 1, 35},
      {DT + "<!ELEMENT e (p|q,r)>]><a/>", ExpectedChar('|', ','), 1, 30},
      {DT + "<!ELEMENT e (#PCDATA)*>]><a/>", ExpectedChar('>', '*'), 1, 35},
      // Input that ends inside a quoted value: the closing quote finds the zero byte, shown
      // as a character reference, and the nodes built for the value so far are released.
      {"<a x=\"ab", "Expected \"\"\", found \"&#0;\"", 1, 9},
      {"<a x=\"a\0b\"/>"s, "Expected \"\"\", found \"&#0;\"", 1, 8},
      {DT + "<!ENTITY e '&x;ab", "Expected \"'\", found \"&#0;\"", 1, 31},
      {DT + "<!ATTLIST a x CDATA \"&y;", "Expected \"\"\", found \"&#0;\"", 1, 38},
      // Every other byte below 32, and 127, is shown the same way: a message is one line.
      {"<a>&foo\n</a>", "Expected \";\", found \"&#10;\"", 1, 8},
      {"<a \x01=\"1\"/>", "Expected letter, \"_\" or \":\" for name, found \"&#1;\"", 1, 4},
      {"<a><\t\x7f/a>", "Expected \"</\", found \"<&#9;\"", 1, 4},
      {"<a>&\x7f;</a>", "Expected letter, \"_\" or \":\" for name, found \"&#127;\"", 1, 5},
      // A keyword is missing; the found part stops before the end of the input.
      {"<?xml encoding=\"x\"?><a/>", ExpectedKeyword("version", "encodin"), 1, 7},
      {"<?xml?><a/>", ExpectedKeyword("version", "?><a/>"), 1, 6},
      {"<?xml version=\"1.0\" encoding=UTF-8?><a/>", ExpectedKeyword("?>", "UT"), 1, 30},
      {"<?xml version=\"1.0\"", "Expected \"?>\", found \"\"", 1, 20},
      {"<a><?t'x'?></a>", ExpectedKeyword("?>", "'x"), 1, 7},
      {"<a><!-- a--b --></a>", ExpectedKeyword("-->", "--b"), 1, 10},
      {"<!-- abc", ExpectedKeyword("-->", "c"), 1, 8},
      {DT + "<!ENTITY e SYSTEM \"s\" NOTX>]><a/>", ExpectedKeyword("NDATA", "NOTX>"), 1, 36},
      {"<a>< b</a>", ExpectedKeyword("</", "< "), 1, 4},
      {"<a>", ExpectedKeyword("</", ""), 1, 4},
      {"<a><b/>\r\n  ", ExpectedKeyword("</", ""), 2, 3}, // whitespace up to the end
      {"<a><![CDATA[x]]> ", ExpectedKeyword("</", ""), 1, 18},
      {"<a><![CDATA[ab", ExpectedKeyword("]]>", ""), 1, 15},
      // Names.
      {"<a></ a>", NameError(' '), 1, 6},
      {"<a>& b</a>", NameError(' '), 1, 5},
      {"<!DOCTYPE><a/>", NameError('>'), 1, 10},
      {"<ab\xC3\xA9/>", NameError('\xC3'), 1, 4},
      {"<a><? x?></a>", NameError(' '), 1, 6},
      // The fixed texts.
      {"<!DOCTYPE a PUBLIC \"p\"><a/>", "Expected whitespace", 1, 23},
      {"<!DOCTYPE a SYSTEM><a/>", "Expected whitespace", 1, 19},
      {DT + "<!ENTITY e SYSTEM \"s\">]><a/>", "Expected whitespace", 1, 35},
      {"<a x \"v\"/>", "Expected \"=\"", 1, 5},
      {"<?xml version=\"1.0\" encoding \"x\"?><a/>", "Expected \"=\"", 1, 29},
      {"<?xml version=\"1.0\" standalone \"yes\"?><a/>", "Expected \"=\"", 1, 31},
      {"<a x=v/>", "Expected quotation marks", 1, 6},
      {"<!DOCTYPE a PUBLIC p><a/>", "Expected quotation marks", 1, 20},
      {"<?xml version=1.0?><a/>", "Expected single or double quotation mark", 1, 15},
      {"<?xml version=\"1.0\" standalone='maybe'?><a/>", "Expected 'yes' or 'no'", 1, 33},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", "Expected \"yes\" or \"no\"", 1, 33},
      {"<?xml version=\"1.0\" encoding=\"8bit\"?><a/>", "Expected character (A-Z, a-z)", 1, 31},
      {" <?xml version=\"1.0\"?><a/>", "\"<?xml\" processing instruction not allowed here", 1, 4},
      {"<a><?XmL x?></a>", "\"<?xml\" processing instruction not allowed here", 1, 6},
      {DT + "<!ENTITY e x>]><a/>", "Expected external ID", 1, 25},
      {DT + "<!ENTITY % e x>]><a/>", "Expected entity value or external ID", 1, 27},
      {DT + "<!NOTATION n x>]><a/>", "Expected external or public ID", 1, 27},
      {DT + "<!ATTLIST e x STRING #IMPLIED>]><a/>", "Invalid tokenized type", 1, 28},
      {DT + "<!ELEMENT e x>]><a/>", "Invalid content specification", 1, 26},
      {DT + "<!ELEMENT e (p q)>]><a/>", "Expected \"|\" or \",\"", 1, 29},
      {"abc", "Expected element", 1, 1},
      {" ", "Expected element", 1, 2},
      {"<!-- c -->\r\n", "Expected element", 2, 1},
      // A byte order mark is taken only as the very first bytes; positions count from
      // the byte after it.
      {"\xEF\xBB\xBF<a>", ExpectedKeyword("</", ""), 1, 4},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<a/>", "Expected element", 1, 1},
      {"\xEF\xBB<a/>", "Expected element", 1, 1},
      {" \xEF\xBB\xBF<a/>", "Expected element", 1, 2},
      {"\xEF\xBB\xBF \xEF\xBB\xBF<a/>", "Expected element", 1, 2},
      {"<?xml version=\"1.0\"?>\xEF\xBB\xBF<a/>", "Expected element", 1, 22},
      {"<!--c-->\xEF\xBB\xBF<a/>", "Expected element", 1, 9},
      {"<a/>\xEF\xBB\xBF", "Text after end of document element found", 1, 5},
      {"<!DOCTYPE a><!DOCTYPE b><a/>", "Expected element", 1, 13},
      {"<a/><b/>", "Text after end of document element found", 1, 5},
      {"<a/>x", "Text after end of document element found", 1, 5},
      {"<a/>\x1a \x1a", "Text after end of document element found", 1, 6},
      // A zero byte before the end of the input is not taken as the end.
      {"<a/>\0<b/>"s, "Text after end of document element found", 1, 5},
      {"<a/>\x1a\0"s, "Text after end of document element found", 1, 6},
      {"<a></b>",
       "Unmatching element end tag (expected \"</a>\", found \"</b>\", start tag at 1,2)", 1, 7},
      {"<r>\r\n <a>\n\n</b></r>",
       "Unmatching element end tag (expected \"</a>\", found \"</b>\", start tag at 2,3)", 4, 4},
      // An attribute written twice, at the second one, whatever the values and the way
      // they are read; names differing in case are distinct.
      {"<a x=\"1\" y=\"2\" x=\"3\"/>", "Duplicate attribute \"x\"", 1, 16},
      {"<a x=\"1\" x=\"1\"/>", "Duplicate attribute \"x\"", 1, 10},
      {"<a x=''\r\n   x = '&foo;'/>", "Duplicate attribute \"x\"", 2, 4},
      {"<a x=\"&#65;\" X=\"\" x=\"", "Duplicate attribute \"x\"", 1, 19},
      {"<r><a b=\"1\"/><a b=\"&amp;\" b=\"&e;\"></a></r>", "Duplicate attribute \"b\"", 1, 27},
      // A repeated name is refused before its missing "=" is.
      {"<a x=\"1\" x/>", "Duplicate attribute \"x\"", 1, 10},
      {"<a x=\"1\" y=\"2\" x>", "Duplicate attribute \"x\"", 1, 16},
  };
  for (const TErrorCase& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    TParseResult R = Parse(Case.Input);
    ASSERT_TRUE(R.Failed);
    EXPECT_EQ(R.Detail, Case.Detail);
    EXPECT_EQ(R.Line, Case.Line);
    EXPECT_EQ(R.Column, Case.Column);
    EXPECT_EQ(R.Message, "t.xml(" + std::to_string(Case.Line) + "," + std::to_string(Case.Column) +
                             ") Error: " + Case.Detail);
  }
}

TEST(XMLReadErrors, ErrorObjectOfTheFirstByte) {
  TParseResult R = Parse("abc", "cfg.xml");
  ASSERT_TRUE(R.Failed);
  EXPECT_EQ(R.Message, "cfg.xml(1,1) Error: Expected element");
  EXPECT_EQ(R.Offset, 0);
  EXPECT_EQ(R.Line, 1);
  EXPECT_EQ(R.Column, 1);

  // Offset counts bytes, also across line ends and multi-byte characters.
  R = Parse("<a>\r\n\xC3\xA9</b>");
  ASSERT_TRUE(R.Failed);
  EXPECT_EQ(R.Offset, 10);
  EXPECT_EQ(R.Line, 2);
  EXPECT_EQ(R.Column, 6);

  // The class and what() as the tool's exception report sees them.
  TXMLReader Reader;
  const std::string Input = "x";
  try {
    Reader.ReadDocument(Input.c_str(), Input.size(), "n");
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.ClassName(), "EXMLReadError");
    EXPECT_STREQ(E.what(), "n(1,1) Error: Expected element");
  }
  delete Reader.TargetDocument();
}

// The refusal comes before the second value is read: the partial document holds the
// attributes up to the first of the name.
TEST(XMLReadErrors, DuplicateAttributeLeavesTheEarlierOnes) {
  TParseResult R = Parse("<a x=\"1\" y=\"&e;\" x=\"3\"/>");
  ASSERT_TRUE(R.Failed);
  EXPECT_EQ(R.Offset, 17);
  EXPECT_EQ(DumpChildren(R.Doc.get()), "a{x=(\"1\") y=(&e;)}");
}

TEST(XMLReadErrors, PositionRule) {
  const struct {
    std::string Input;
    std::int32_t Line, Column;
  } Cases[] = {
      {"", 1, 1},      {"x\r\n", 2, 1}, {"x\r\r", 3, 1},    {"x\n\r", 2, 1},
      {"x\n\n", 3, 1}, {"x\t", 1, 3},   {"\xC3\xA9", 1, 3}, {"ab\r\n\n\rc", 3, 2},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    TXMLReader Reader;
    Reader.SetInput(Case.Input.c_str(), Case.Input.size(), "t");
    std::unique_ptr<TXMLDocument> Doc(Reader.TargetDocument());
    std::int32_t Line = 0, Column = 0;
    Reader.LineColumnAt(Reader.InputStart() + Case.Input.size(), Line, Column);
    EXPECT_EQ(Line, Case.Line);
    EXPECT_EQ(Column, Case.Column);
    EXPECT_EQ(Reader.PositionText(Reader.InputStart() + Case.Input.size()),
              std::to_string(Case.Line) + "," + std::to_string(Case.Column));
  }
}

// --- Accepted input and the trees built from it ----------------------------------------

struct TShapeCase {
  std::string Input;
  std::string Shape; // Dump of the document's children
};

const std::vector<TShapeCase>& ShapeCases() {
  static const std::vector<TShapeCase> Cases = {
      // Whitespace-only runs and whitespace right after a start tag never become text.
      {"<a>\r\n  <b/>\r\n</a>", "a(b)"},
      {"<a>\r\n  text\r\n</a>", "a(\"text\r\n\")"},
      {"<a> x </a>", "a(\"x \")"},
      {"<a><b/> x <c/>\t</a>", "a(b \" x \" c)"},
      {"<a/>", "a"},
      {"<a></a>", "a"},
      {"<a >  </a  >", "a"},
      // Attributes.
      {"<a x=\"1\"y='2'/>", "a{x=(\"1\") y=(\"2\")}"},
      {"<a x=\"\"/>", "a{x=()}"},
      {"<a x=\"\t\r\n<'\" y='  '/>", "a{x=(\"\t\r\n<'\") y=(\"  \")}"},
      {"<a x= \"1\" y =\"2\" z\r\n=\t'3'/>", "a{x=(\"1\") y=(\"2\") z=(\"3\")}"},
      // References to the predefined entities turn into text and merge with it; other
      // references stay.
      {"<a v=\"a&amp;b\"/>", "a{v=(\"a&b\")}"},
      {"<a v=\"&lt;&gt;\"/>", "a{v=(\"<>\")}"},
      {"<a v=\"&lt; &gt;\"/>", "a{v=(\"< >\")}"},
      {"<a v=\"x&foo;y\"/>", "a{v=(\"x\" &foo; \"y\")}"},
      {"<a v='&quot;&apos;'/>", "a{v=(\"\"'\")}"},
      {"<a>x &amp; y</a>", "a(\"x & y\")"},
      {"<a>&lt;b&gt;</a>", "a(\"<b>\")"},
      {"<a>&foo;</a>", "a(&foo;)"},
      {"<a>t<b/>&amp;</a>", "a(\"t\" b \"&\")"},
      {"<a><b/><b/><b/><b/><b/><b/>x&amp;y&lt;</a>", "a(b b b b b b \"x&y<\")"},
      // Whitespace next to a reference belongs to the text and is kept.
      {"<a>&lt; &gt;</a>", "a(\"< >\")"},
      {"<a>a&gt;\n</a>", "a(\"a>\n\")"},
      {"<a><b/>\n&amp;</a>", "a(b \"\n&\")"},
      {"<a>&#65; &#66;</a>", "a(&#65; \" \" &#66;)"},
      // Processing instructions are nodes: the whitespace after one is text like any other.
      {"<a><?p?>  x</a>", "a(?p\"\" \"  x\")"},
      {"<a><b/><?p  d ?>  x</a>", "a(b ?p\"d \" \"  x\")"},
      {"<a>x <?p?> y</a>", "a(\"x \" ?p\"\" \" y\")"},
      // Character references are kept as written.
      {"<a>&#65;&#x41;&#;&#x;</a>", "a(&#65; &#x41; &#; &#x;)"},
      {"<a>x&#10;&amp;</a>", "a(\"x\" &#10; \"&\")"},
      {"<a v=\"1&#38;2&amp;\"/>", "a{v=(\"1\" &#38; \"2&\")}"},
      // CDATA sections.
      {"<a><![CDATA[  ]]></a>", "a(C\"  \")"},
      {"<a><![CDATA[<x>&]]]></a>", "a(C\"<x>&]\")"},
      {"<a><b/><![CDATA[]]><c/></a>", "a(b C\"\" c)"},
      // Whitespace next to a CDATA section belongs to the text, as next to a reference.
      {"<a>x<![CDATA[y]]> <![CDATA[z]]></a>", "a(\"x\" C\"y\" \" \" C\"z\")"},
      {"<a><b/>\n<![CDATA[y]]>\t<b/>\n</a>", "a(b \"\n\" C\"y\" \"\t\" b)"},
      {"<a> <![CDATA[y]]></a>", "a(C\"y\")"},
      // Comments and processing instructions stand where they were written.
      {"<!--p--><a><!--c--></a><!--e-->", "!\"p\" a(!\"c\") !\"e\""},
      {"<a><!----><!-- a-b --></a>", "a(!\"\" !\" a-b \")"},
      {"<?pi data?><a><?t d?>x<?xml-stylesheet href=\"s\"?></a><?z?>",
       "?pi\"data\" a(?t\"d\" \"x\" ?xml-stylesheet\"href=\"s\"\") ?z\"\""},
      {"<a/>\r\n<!--e-->\r\n<?p x?>\r\n", "a !\"e\" ?p\"x\""},
      {"<a/>\x1a\x1a", "a"},
      // Names.
      {"<_:a.b-1 :x=\"1\"/>", "_:a.b-1{:x=(\"1\")}"},
      // XML declarations.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes'?><a/>", "a"},
      {"<?xml version='1.0' standalone=\"no\" ?>\r\n<a/>", "a"},
      {"<?xmlversion\"1.0\"?><a/>", "a"},
      // Document type declarations.
      {"<!DOCTYPE config><config/>", "config"},
      {"<!DOCTYPE a SYSTEM ><a/>", "a"},
      {"<!DOCTYPE a SYSTEM 'a.dtd'><a/>", "a"},
      {"<!DOCTYPE a PUBLIC \"-//X//EN\" 'u'><a/>", "a"},
      {"<!DOCTYPE a SYSTEM \"s\" [<!ELEMENT a ANY>] ><a/>", "a"},
      {DT + "<!ELEMENT a ( p | q | r ) ><!ELEMENT b (p,q,(r|s)*,t?)+><!ELEMENT c EMPTY>]><a/>",
       "a"},
      {DT + "<!ELEMENT a (#PCDATA)><!ELEMENT b ( #PCDATA | p | q )*>]><a/>", "a"},
      {DT + "<!ATTLIST a p IDREF #IMPLIED q IDREFS #REQUIRED r ENTITY #IMPLIED s ENTITIES "
            "#IMPLIED t NMTOKEN #IMPLIED u NMTOKENS #IMPLIED v ID #IMPLIED>]><a/>",
       "a"},
      {DT + "<!ATTLIST a w CDATA #FIXED \"x&amp;y\" n NOTATION ( p|q ) 'p' e ( x | y ) \"x\">]>"
            "<a/>",
       "a"},
      {DT + "<!ENTITY e \"v &foo; &#65; %pe; x\"><!ENTITY n SYSTEM \"n.gif\" NDATA gif>"
            "<!ENTITY % pe 'x'><!ENTITY % pf PUBLIC \"p\" \"s\">]><a/>",
       "a"},
      {DT + "<!NOTATION n PUBLIC \"p\"><!NOTATION m PUBLIC 'p' ><!NOTATION o SYSTEM \"s\">"
            "<!NOTATION q PUBLIC \"p\" \"s\">]><a/>",
       "a"},
      // What the internal subset holds stays in its text, comments too.
      {DT + "<!ELEMENT a ANY><!--i--> %pe; <?pi x?><!ENTITY e \"v\">]><!--after--><a/>",
       "!\"after\" a"},
      // The written layout of a configuration document.
      {"<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n  <EnvironmentOptions>\r\n"
       "    <Item Value=\"a&lt;b\"/>\r\n  </EnvironmentOptions>\r\n  <Name>x&amp;y</Name>\r\n"
       "  <!-- note -->\r\n  <Empty/>\r\n</CONFIG>\r\n",
       "CONFIG(EnvironmentOptions(Item{Value=(\"a<b\")}) Name(\"x&y\") !\" note \" Empty)"},
  };
  return Cases;
}

TEST(XMLReadTree, ShapeOfAcceptedInput) {
  for (const TShapeCase& Case : ShapeCases()) {
    SCOPED_TRACE(Case.Input);
    TParseResult R = Parse(Case.Input);
    ASSERT_FALSE(R.Failed) << R.Message;
    EXPECT_EQ(DumpChildren(R.Doc.get()), Case.Shape);
  }
}

// ReadDocument joins predefined references into the text around them as it scans; the
// document, complete or partial, and the error must be those of the step-by-step
// reading, for every mix of text, whitespace, references, instructions, sections,
// comments and elements, in content and in attribute values, and wherever an error cuts
// them short.
TEST(XMLReadTree, ExpandingWhileScanningBuildsTheSameTree) {
  const std::vector<std::string> Pieces = {
      "a",     " ",       "\r\n ", "&amp;",         "&lt;",     "&foo;",      "&#65;",
      "<?p?>", "<?p ?> ", "<b/>",  "<![CDATA[c]]>", "<!--m-->", "<b>&gt;</b>"};
  // Each ends the input or fails where it stands.
  const std::vector<std::string> Faults = {"&",        "&amp",     "&foo", "&#6",
                                           "<?xml ?>", "<!--a--b", "< "};
  // Every sequence of up to four pieces, by length.
  std::vector<std::vector<std::string>> ContentsOfLength = {{""}};
  for (int Length = 1; Length <= 4; ++Length) {
    ContentsOfLength.emplace_back();
    for (const std::string& Content : ContentsOfLength[Length - 1])
      for (const std::string& Piece : Pieces)
        ContentsOfLength.back().push_back(Content + Piece);
  }
  int Checked = 0;
  int Refused = 0;
  const auto Check = [&](const std::string& Input) {
    const test::TParseResult Read = Parse(Input);
    ASSERT_EQ(test::Difference(Read, test::ParseStepByStep(Input)), "") << Input;
    ++(Read.Failed ? Refused : Checked);
  };
  for (std::size_t Length = 0; Length < ContentsOfLength.size(); ++Length)
    for (const std::string& Content : ContentsOfLength[Length]) {
      for (const std::string& Input : {"<r>" + Content + "</r>", "<r v=\"" + Content + "\"/>"})
        Check(Input);
      if (Length <= 3)
        for (const std::string& Input :
             {"<r>" + Content, "<r><s>" + Content + "</r>", "<r w='1' v=\"" + Content})
          Check(Input);
      if (Length <= 2)
        for (const std::string& Fault : Faults)
          for (const std::string& Input :
               {"<r>" + Content + Fault + "</r>", "<r v=\"" + Content + Fault + "\"/>"})
            Check(Input);
    }
  EXPECT_GT(Checked, 10000);
  EXPECT_GT(Refused, 5000);
}

// A large configuration-like document whose lines invite wrong cuts: comments, CDATA
// sections and attribute values hold lines that look like children of the document
// element, and the document element holds text and references between its children.
std::string LargeTrickyDocument(unsigned Seed) {
  std::mt19937 Random(Seed);
  const auto Below = [&](unsigned N) { return static_cast<unsigned>(Random() % N); };
  std::string Doc = "<?xml version=\"1.0\"?>\r\n<CONFIG Version=\"1\">\r\n";
  std::function<void(int)> Child = [&](int Depth) {
    const std::string Indent(2 * static_cast<std::size_t>(Depth), ' ');
    switch (Below(12)) {
    case 0:
      Doc += Indent + "<!-- old:\r\n  <Fake Value=\"x\"/>\r\n" + Indent + "-->\r\n";
      break;
    case 1:
      Doc += Indent + "<T><![CDATA[\r\n  <Inner a=\"b\">\r\n  ]]></T>\r\n";
      break;
    case 2:
      Doc += Indent + "<V a=\"line\n  &lt;NotAChild/&gt;\"/>\r\n";
      break;
    case 3:
      Doc += Indent + "text &amp; more &ent;\r\n";
      break;
    case 4:
      Doc += Indent + "&lt; &gt;\r\n" + Indent + "<?pi data?>\r\n";
      break;
    case 5:
    case 6:
      if (Depth < 5) {
        Doc += Indent + "<Section" + std::to_string(Depth) + ">\r\n";
        for (unsigned I = Below(8); I > 0; --I)
          Child(Depth + 1);
        Doc += Indent + "</Section" + std::to_string(Depth) + ">\r\n";
        break;
      }
      [[fallthrough]];
    default:
      Doc += Indent + "<Item" + std::to_string(Below(40)) + " Value=\"v" +
             std::to_string(Below(1000)) + "&amp;&quot;\"/>\r\n";
    }
  };
  while (Doc.size() < 1536 * 1024)
    Child(1);
  return Doc + "</CONFIG>\r\n";
}

// Reading a large document element's content ahead on helper threads gives the very
// document, error and partial document that reading it alone gives, wherever the cuts
// fall and wherever an error stands.
TEST(XMLReadTree, ReadingAheadBuildsTheSameDocument) {
  const auto ReadBothWays = [](const std::string& Input) {
    TParseResult Ahead = Parse(Input);
    TParseResult Alone = Parse(Input, "t.xml", false);
    EXPECT_EQ(Ahead.Failed, Alone.Failed);
    EXPECT_EQ(Ahead.Message, Alone.Message);
    EXPECT_EQ(Ahead.Offset, Alone.Offset);
    const std::string Tree = DumpChildren(Alone.Doc.get());
    EXPECT_TRUE(DumpChildren(Ahead.Doc.get()) == Tree);
    // Both as the step-by-step reading reads it.
    const TParseResult StepByStep = test::ParseStepByStep(Input);
    EXPECT_EQ(StepByStep.Message, Alone.Message);
    EXPECT_EQ(StepByStep.Offset, Alone.Offset);
    EXPECT_TRUE(DumpChildren(StepByStep.Doc.get()) == Tree);
    return Ahead;
  };
  for (unsigned Seed = 1; Seed <= 3; ++Seed) {
    SCOPED_TRACE(Seed);
    const std::string Valid = LargeTrickyDocument(Seed);
    const TParseResult Read = ReadBothWays(Valid);
    ASSERT_FALSE(Read.Failed) << Read.Message;
    if (Seed > 1)
      continue;
    // Errors early, in the middle and late, inside children and between them.
    for (const char* Fault : {"<", "</X>", "<a b=>", "&", "<d v=\"\" v=\"\"/>"})
      for (std::size_t Where : {Valid.size() / 5, Valid.size() / 2, Valid.size() - 100}) {
        SCOPED_TRACE(std::string(Fault) + " at " + std::to_string(Where));
        const std::size_t LineStart = Valid.rfind('\n', Where) + 1;
        ReadBothWays(Valid.substr(0, LineStart) + Fault + Valid.substr(LineStart));
        ReadBothWays(Valid.substr(0, Where) + Fault + Valid.substr(Where));
      }
    // Behind a byte order mark the pieces are the same, and so are the positions.
    const std::size_t Middle = Valid.rfind('\n', Valid.size() / 2) + 1;
    const std::string Faulty = Valid.substr(0, Middle) + "</X>" + Valid.substr(Middle);
    const TParseResult Plain = ReadBothWays(Faulty);
    const TParseResult Marked = ReadBothWays("\xEF\xBB\xBF" + Faulty);
    ASSERT_TRUE(Marked.Failed);
    EXPECT_EQ(Marked.Message, Plain.Message);
    EXPECT_EQ(Marked.Offset, Plain.Offset);
    EXPECT_EQ(ReadBothWays("\xEF\xBB\xBF" + Valid).Failed, false);
    // The document element's end missing, or followed by another element.
    ReadBothWays(Valid.substr(0, Valid.size() - 12));
    ReadBothWays(Valid + "<Second/>");
  }
}

// The pieces are really read ahead, not only read alone to the same document: where a
// second thread is to be had, the children at the end of a large document element are the
// nodes a helper made, in a pool of its own, not in the pool of the document's nodes.
TEST(XMLReadTree, ReadingAheadTakesOverTheHelpersChildren) {
  if (UsefulThreads(8) < 2)
    GTEST_SKIP() << "one processor: nothing is read ahead";
  std::string Doc = "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n";
  for (int I = 0; Doc.size() < 2 * 1024 * 1024; ++I)
    Doc += "  <Item" + std::to_string(I) + " Value=\"v\"/>\r\n";
  Doc += "</CONFIG>\r\n";
  for (bool Ahead : {true, false}) {
    SCOPED_TRACE(Ahead);
    TParseResult R = Parse(Doc, "t.xml", Ahead);
    ASSERT_FALSE(R.Failed) << R.Message;
    const TDOMNode* Root = R.Doc->DocumentElement();
    const TDOMNodePool* Own = TDOMNodePool::PoolOfBlock(Root);
    EXPECT_EQ(TDOMNodePool::PoolOfBlock(Root->StoredFirstChild()), Own);
    EXPECT_EQ(TDOMNodePool::PoolOfBlock(Root->StoredLastChild()) != Own, Ahead);
  }
}

// The piece sizes are the reader's: small ones cut a small document into pieces, which
// give what one thread gives, wherever the cuts fall; a size of 0 is refused.
TEST(XMLReadTree, SmallPiecesBuildTheSameDocument) {
  std::string Body;
  for (int I = 0; I < 12; ++I)
    Body += "  <i" + std::to_string(I % 3) + " v=\"&amp;" + std::to_string(I) + "\">t&lt;</i" +
            std::to_string(I % 3) + ">\n  &gt;\n";
  const std::string Valid = "<r>\n" + Body + "  <!--\n  <c/>\n  -->\n  <e/>\n</r>\n";
  bool Taken = false;
  for (const std::string& Input :
       {Valid, Valid.substr(0, Valid.size() / 2) + "</x>" + Valid.substr(Valid.size() / 2)}) {
    const TParseResult Alone = Parse(Input, "t.xml", false);
    for (std::size_t Piece = 1; Piece < Input.size(); Piece += 7) {
      SCOPED_TRACE("pieces of " + std::to_string(Piece));
      TParseResult InPieces = test::ParseInPieces(Input, 1, Piece);
      EXPECT_EQ(test::Difference(InPieces, Alone), "");
      for (const TDOMNode* N = InPieces.Doc->DocumentElement()->GetFirstChild(); N != nullptr;
           N = N->NextSibling())
        Taken = Taken || TDOMNodePool::PoolOfBlock(N) != InPieces.Doc->NodePool();
    }
  }
  EXPECT_EQ(Taken, UsefulThreads(8) >= 2) << "pieces were taken over";
  TXMLReader Reader;
  EXPECT_THROW(Reader.SetPieceSizes(0, 1), Exception);
  EXPECT_THROW(Reader.SetPieceSizes(1, 0), Exception);
}

// Values kept as views into the input (raw where they hold predefined references) read,
// write and become nodes as the copied values do, whatever the shape of the value and
// wherever the pieces are cut. Each shape is read from its own document, with every
// attribute of it on many elements so that cuts fall all around them.
TEST(XMLReadTree, ValueViewsReadAsCopies) {
  const std::string Shapes[] = {
      "",
      "plain",
      "&lt;&gt;&amp;&quot;&apos;",
      "a&amp;b&lt;c",
      "x&e;y&amp;",
      "&#60;&#x3e;&amp;",
      "&amp;&#38;&e;",
      "'\"'>\t\r\n",
      std::string(3000, 'v') + "&amp;",
  };
  for (const std::string& Shape : Shapes) {
    const char Quote = Shape.find('"') == std::string::npos ? '"' : '\'';
    std::string Value = Shape;
    if (Quote == '\'')
      for (std::size_t At = 0; (At = Value.find('\'', At)) != std::string::npos;)
        Value.replace(At, 1, "&apos;");
    const std::string Attribute = std::string("v=") + Quote + Value + Quote;
    std::string Input = "<!DOCTYPE r [<!ENTITY e \"E\">]>\n<r " + Attribute + ">\n";
    for (int I = 0; I < 6; ++I)
      Input += "  <i" + std::to_string(I) + " " + Attribute + " w=\"" + std::to_string(I) + "\" " +
               std::string("u") + "=" + Quote + Value + Quote + "/>\n";
    Input += "</r>\n";
    for (std::size_t Piece : {std::size_t(0), std::size_t(1), std::size_t(9), std::size_t(40)}) {
      SCOPED_TRACE(Attribute + " in pieces of " + std::to_string(Piece));
      const TParseResult Copied =
          Piece == 0 ? Parse(Input, "t.xml", false) : test::ParseInPieces(Input, 1, Piece);
      TParseResult Viewed =
          test::ParseInPieces(Input, Piece == 0 ? Input.size() + 1 : 1, Piece == 0 ? 1 : Piece,
                              "t.xml", /*InputKept=*/true);
      ASSERT_FALSE(Copied.Failed) << Copied.Message;
      ASSERT_FALSE(Viewed.Failed) << Viewed.Message;
      // Read as they are stored first (no node made), then as nodes.
      EXPECT_EQ(Write(Viewed.Doc.get()), Write(Copied.Doc.get()));
      for (const TDOMNode* N = Viewed.Doc->DocumentElement(); N != nullptr;
           N = N == Viewed.Doc->DocumentElement() ? N->StoredFirstChild() : N->NextSibling()) {
        const TDOMElement* E = TDOMElement::Cast(N);
        if (E == nullptr)
          continue;
        EXPECT_EQ(E->GetAttribute("v"), Copied.Doc->DocumentElement()->GetAttribute("v"));
        for (std::int32_t I = 0; I < E->AttributeCount(); ++I) {
          // A view is exactly what stands between the quotes.
          const TDOMNamedNodeMap::TItemView View = E->AttributeView(I);
          if (View.ValueIsBytes && *View.Name != "w") {
            EXPECT_EQ(std::string(View.Bytes), Value);
          }
        }
      }
      EXPECT_EQ(test::Difference(Viewed, Copied), "");
      EXPECT_EQ(Write(Viewed.Doc.get()), Write(Copied.Doc.get()));
    }
  }
}

// The reader meets an element's first attribute name by comparing it with the one of the
// element before (tuning::KeepFirstAttributeName): the record must name itself by the
// very copy that looking the name up in its element's pool gives, for a name that
// repeats, that begins or extends the one before, that is longer than what is kept, and
// at the end of the input; the documents and errors are those of the step-by-step
// reading, alone, in pieces and with values viewed.
TEST(XMLReadTree, FirstAttributeNamesAreThePoolsCopies) {
  const std::string Names[] = {"Value",     "Value",     "Valu",     "ValueX",   "Value:x",
                               "V",         "Value",     "abcdefgh", "abcdefgh", "abcdefg",
                               "abcdefghi", "abcdefghi", "Value"};
  std::string Body;
  for (std::size_t I = 0; I < std::size(Names); ++I)
    Body += "<e" + std::to_string(I) + " " + Names[I] + (I % 3 == 0 ? " =" : "=") + "\"" +
            std::to_string(I) + "\" w=\"&amp;\"/>\n";
  const std::string Valid = "<r Value=\"0\">\n" + Body + "</r>";
  const auto CheckNames = [&](const TParseResult& R) {
    for (const TDOMNode* N = R.Doc->DocumentElement(); N != nullptr;
         N = N == R.Doc->DocumentElement() ? N->StoredFirstChild() : N->NextSibling()) {
      const TDOMElement* E = TDOMElement::Cast(N);
      if (E == nullptr || E->AttributeCount() == 0)
        continue;
      const DOMString* Name = E->AttributeView(0).Name;
      EXPECT_EQ(Name, TDOMNodePool::PoolOfBlock(E)->Intern(*Name)) << *Name;
    }
  };
  for (std::size_t Length = Valid.size() - 40; Length <= Valid.size(); ++Length) {
    const std::string Input = Valid.substr(0, Length);
    SCOPED_TRACE(Input);
    const TParseResult Oracle = test::ParseStepByStep(Input);
    for (std::size_t Piece : {std::size_t(0), std::size_t(1), std::size_t(30)}) {
      for (bool Kept : {false, true}) {
        const TParseResult R = test::ParseInPieces(Input, Piece == 0 ? Input.size() + 1 : 1,
                                                   Piece == 0 ? 1 : Piece, "t.xml", Kept);
        EXPECT_EQ(test::Difference(R, Oracle), "");
        CheckNames(R);
      }
    }
  }
  const TParseResult R = Parse(Valid);
  ASSERT_FALSE(R.Failed) << R.Message;
  const TDOMNode* N = R.Doc->DocumentElement()->StoredFirstChild();
  for (const std::string& Name : Names) {
    while (TDOMElement::Cast(N) == nullptr)
      N = N->NextSibling();
    EXPECT_EQ(*TDOMElement::Cast(N)->AttributeView(0).Name, Name);
    N = N->NextSibling();
  }
}

// A reader that reads a second document keeps no name of the first one's pool, which may
// be gone by then.
TEST(XMLReadTree, AReaderUsedAgainNamesFromTheNewPool) {
  const std::string Input = "<r Value=\"1\"><e Value=\"2\"/></r>";
  TXMLReader Reader;
  for (int Round = 0; Round < 2; ++Round) {
    Reader.ReadDocument(Input.c_str(), Input.size(), "t.xml");
    std::unique_ptr<TXMLDocument> Doc(Reader.TargetDocument());
    for (const TDOMNode* N = Doc->DocumentElement(); N != nullptr; N = N->StoredFirstChild()) {
      const TDOMElement* E = TDOMElement::Cast(N);
      ASSERT_NE(E, nullptr);
      const DOMString* Name = E->AttributeView(0).Name;
      EXPECT_EQ(Name, TDOMNodePool::PoolOfBlock(E)->Intern("Value"));
    }
  }
}

// A reader used again starts afresh, whatever the parse before left open when it failed:
// its depths, its pending text and the attribute value it was reading.
TEST(XMLReadTree, AReaderUsedAgainForgetsTheFailedParse) {
  const std::string Groups =
      DT + "<!ELEMENT a " + std::string(200, '(') + "b" + std::string(200, ')') + ">]>";
  const std::string Good = Groups + Nested("a", 200);
  const std::string Failed[] = {
      Nested("a", 900).substr(0, 900 * 3) + "<a x", // 900 elements open
      DT + "<!ELEMENT a " + std::string(900, '(') + "b|",
      "<a>text &amp; more <b x=\"1 &amp; 2 &",
  };
  const std::string Expected = DumpChildren(Parse(Good).Doc.get());
  for (const std::string& Before : Failed) {
    TXMLReader Reader;
    EXPECT_THROW(Reader.ReadDocument(Before.c_str(), Before.size(), "t.xml"), EXMLReadError);
    delete Reader.TargetDocument();
    Reader.ReadDocument(Good.c_str(), Good.size(), "t.xml");
    std::unique_ptr<TXMLDocument> Doc(Reader.TargetDocument());
    EXPECT_EQ(DumpChildren(Doc.get()), Expected) << Before.substr(0, 40);
  }
}

// Pieces read ahead keep their nodes in pools of their own, which shows whether a parse
// read ahead: a reader's SetReadAhead and SetReadAheadEnabled (for every reader) switch
// it off.
TEST(XMLReadTree, ReadingAheadCanBeSwitchedOff) {
  const std::string Input = LargeTrickyDocument(4);
  const auto ReadAhead = [&](bool ReaderMay) {
    const TParseResult R = Parse(Input, "t.xml", ReaderMay);
    EXPECT_FALSE(R.Failed) << R.Message;
    for (const TDOMNode* N = R.Doc->DocumentElement()->GetFirstChild(); N != nullptr;
         N = N->NextSibling())
      if (TDOMNodePool::PoolOfBlock(N) != R.Doc->NodePool())
        return true;
    return false;
  };
  const bool Threads = UsefulThreads(8) >= 2;
  EXPECT_EQ(ReadAhead(true), Threads);
  EXPECT_FALSE(ReadAhead(false));
  SetReadAheadEnabled(false);
  EXPECT_FALSE(ReadAheadEnabled());
  EXPECT_FALSE(ReadAhead(true));
  SetReadAheadEnabled(true);
  EXPECT_EQ(ReadAhead(true), Threads);
}

TEST(XMLReadTree, DocumentClassesAndDeclaration) {
  TParseResult R = Parse("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes'?><a/>");
  ASSERT_FALSE(R.Failed);
  EXPECT_STREQ(R.Doc->ClassName(), "TXMLReaderDocument");
  EXPECT_EQ(R.Doc->XMLVersion(), "1.0");
  EXPECT_EQ(R.Doc->Encoding(), "UTF-8");
  EXPECT_EQ(R.Doc->Doctype(), nullptr);
  EXPECT_EQ(Parse("<?xml version='1.0' encoding='iso-8859-1'?><a/>").Doc->Encoding(), "iso-8859-1");
  EXPECT_EQ(Parse("<?xml version='1.0'?><a/>").Doc->Encoding(), "");

  EXPECT_EQ(Parse("<?xml version='ab_c'?><a/>").Doc->XMLVersion(), "ab_c");
  EXPECT_EQ(Parse("<?xml version=''?><a/>").Doc->XMLVersion(), "");
  EXPECT_EQ(Parse("<a/>").Doc->XMLVersion(), "");

  // An xml-stylesheet instruction is an instruction like any other: it sets nothing.
  R = Parse("<!--c--><?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?><a/>");
  ASSERT_FALSE(R.Failed) << R.Message;
  EXPECT_EQ(R.Doc->StylesheetType(), "");
  EXPECT_EQ(R.Doc->StylesheetHRef(), "");
}

// The declaration is "<?xml" ending the target (or followed directly by version); a longer
// target that starts with xml is an instruction, also as the very first bytes.
TEST(XMLReadTree, OnlyTheTargetXmlStartsTheDeclaration) {
  const struct {
    std::string Input, Shape, Version;
  } Cases[] = {
      {"<?xml-stylesheet type=\"text/xsl\" href=\"a.xsl\"?><CONFIG/>",
       "?xml-stylesheet\"type=\"text/xsl\" href=\"a.xsl\"\" CONFIG", ""},
      {"<?xmlfoo?><a/>", "?xmlfoo\"\" a", ""},
      {"<?xml-x\r\n?>\r\n<?xml-y d?><a/>", "?xml-x\"\" ?xml-y\"d\" a", ""},
      {"<?xml version=\"1.0\"?><?xml-stylesheet href=\"s\"?><a/>",
       "?xml-stylesheet\"href=\"s\"\" a", "1.0"},
      {"<?xml\tversion='1.1'?><a/>", "a", "1.1"},
      {"<?xmlversion\"1.0\"?><a/>", "a", "1.0"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    TParseResult R = Parse(Case.Input);
    ASSERT_FALSE(R.Failed) << R.Message;
    EXPECT_EQ(DumpChildren(R.Doc.get()), Case.Shape);
    EXPECT_EQ(R.Doc->XMLVersion(), Case.Version);
  }
}

TEST(XMLReadTree, DoctypeNodeIsNotAChild) {
  const struct {
    const char* Input;
    const char* ExternalId;
    const char* Subset; // null: none
  } Cases[] = {
      {"<!DOCTYPE config><config/>", "", nullptr},
      {"<!DOCTYPEconfig [ ]><config/>", "", " "},
      {"<!DOCTYPE config SYSTEM \"c.dtd\"><config/>", "SYSTEM \"c.dtd\"", nullptr},
      {"<!DOCTYPE config PUBLIC '-//p'\n\"c\" [<!--x-->\n%p;]><config/>", "PUBLIC '-//p'\n\"c\"",
       "<!--x-->\n%p;"},
      {"<!DOCTYPE config PUBLIC '-//p' [<!--y-->]><config/>", "PUBLIC '-//p' ", "<!--y-->"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    TParseResult R = Parse(Case.Input);
    ASSERT_FALSE(R.Failed) << R.Message;
    ASSERT_NE(R.Doc->Doctype(), nullptr);
    EXPECT_EQ(R.Doc->Doctype()->NodeName(), "config");
    EXPECT_EQ(R.Doc->Doctype()->NodeType(), DOCUMENT_TYPE_NODE);
    EXPECT_STREQ(R.Doc->Doctype()->ClassName(), "TXMLReaderDocumentType");
    EXPECT_EQ(R.Doc->Doctype()->ParentNode(), nullptr);
    EXPECT_EQ(R.Doc->GetFirstChild(), R.Doc->DocumentElement());
    EXPECT_EQ(R.Doc->GetFirstChild()->NextSibling(), nullptr);
    EXPECT_EQ(R.Doc->Doctype()->ExternalId(), Case.ExternalId);
    EXPECT_EQ(R.Doc->Doctype()->HasInternalSubset(), Case.Subset != nullptr);
    EXPECT_EQ(R.Doc->Doctype()->InternalSubset(), Case.Subset ? Case.Subset : "");
    EXPECT_EQ(R.Doc->Doctype()->ChildrenBefore(), 0);
  }
}

TEST(XMLReadTree, AttributeValues) {
  TParseResult R = Parse("<a v=\"1&#38;2&amp;\" w=\"x&e;y\" z=\"&lt;\"/>");
  ASSERT_FALSE(R.Failed);
  TDOMElement* A = R.Doc->DocumentElement();
  ASSERT_EQ(A->Attributes()->Length(), 3);
  EXPECT_EQ(A->GetAttribute("v"), "1&#38;2&");
  EXPECT_EQ(A->GetAttribute("w"), "x&e;y");
  EXPECT_EQ(A->GetAttribute("z"), "<");
  EXPECT_EQ(A->Attributes()->Item(0)->NodeName(), "v");
  EXPECT_EQ(static_cast<TDOMAttr*>(A->Attributes()->Item(0))->OwnerMap(), A->Attributes());

  R = Parse("<a v=\"1&#38;2\"/>");
  EXPECT_EQ(R.Doc->DocumentElement()->GetAttribute("v"), "1&#38;2");
}

// The reader leaves most attributes in the map as records of a name and a value; each becomes the
// attribute node the piece-by-piece reading would have made as soon as it is asked for.
TEST(XMLReadTree, AttributesKeptAsNameAndValueBecomeTheSameNodes) {
  TParseResult R = Parse("<a v=\"1\" e=\"\" d=\"y&amp;\"/>");
  ASSERT_FALSE(R.Failed) << R.Message;
  TDOMElement* A = R.Doc->DocumentElement();
  TDOMNamedNodeMap* Map = A->Attributes();
  ASSERT_EQ(Map->Length(), 3);
  EXPECT_EQ(Map->ItemView(0).Node, nullptr);
  EXPECT_EQ(Map->ItemView(0).Bytes, "1");
  EXPECT_EQ(Map->ItemName(2), "d");
  EXPECT_EQ(A->GetAttribute("d"), "y&");
  EXPECT_EQ(Map->ItemView(2).Node, nullptr); // reading the value made no node

  auto* V = static_cast<TDOMAttr*>(Map->Item(0));
  EXPECT_EQ(Map->ItemView(0).Node, V);
  EXPECT_EQ(Map->Item(0), V);
  EXPECT_EQ(V->NodeName(), "v");
  EXPECT_EQ(V->OwnerMap(), Map);
  EXPECT_FALSE(V->Specified());
  ASSERT_NE(V->GetFirstChild(), nullptr);
  EXPECT_EQ(V->GetFirstChild()->NodeValue(), "1");
  EXPECT_EQ(V->GetFirstChild()->ParentNode(), V);
  EXPECT_FALSE(Map->Item(1)->HasChildNodes()); // an empty value has no text child
  EXPECT_EQ(A->GetAttributeNode("d"), Map->Item(2));

  // An element's only attribute is its map's inline record, made no node by reads.
  R = Parse("<a v=\"1\"><b v=\"2\"/></a>");
  A = R.Doc->DocumentElement();
  EXPECT_EQ(A->AttributeCount(), 1);
  EXPECT_EQ(A->AttributeView(0).Node, nullptr);
  EXPECT_EQ(*A->AttributeView(0).Name, "v");
  EXPECT_EQ(A->AttributeView(0).Bytes, "1");
  EXPECT_FALSE(A->HasNoAttributes());
  EXPECT_EQ(A->GetAttribute("v"), "1");
  EXPECT_EQ(A->GetAttribute("w"), "");
  ASSERT_NE(A->Attributes(), nullptr);
  EXPECT_EQ(A->AttributeView(0).Node, nullptr);
  EXPECT_EQ(A->Attributes()->Length(), 1);
  EXPECT_EQ(A->Attributes()->Item(0)->GetNodeValue(), "1");
  auto* B = static_cast<TDOMElement*>(A->GetFirstChild());
  EXPECT_EQ(B->GetAttributeNode("v")->GetNodeValue(), "2");

  // Replacing hands the old attribute to the caller as a node; setting makes it specified.
  R = Parse("<a v=\"1\" w=\"2\"/>");
  A = R.Doc->DocumentElement();
  std::unique_ptr<TDOMNode> Old(A->Attributes()->SetNamedItem(R.Doc->CreateAttribute("v")));
  ASSERT_NE(Old, nullptr);
  EXPECT_EQ(Old->GetNodeValue(), "1");
  EXPECT_EQ(A->GetAttribute("v"), "");
  A->SetAttribute("w", "3");
  EXPECT_TRUE(A->GetAttributeNode("w")->Specified());
  EXPECT_EQ(A->GetAttribute("w"), "3");
  std::unique_ptr<TDOMNode> Copy(R.Doc->DocumentElement()->CloneNode(true, R.Doc.get()));
  EXPECT_EQ(static_cast<TDOMElement*>(Copy.get())->GetAttribute("w"), "3");
}

// --- Entry points --------------------------------------------------------------------

struct TReadOutcome {
  std::unique_ptr<TXMLDocument> Doc;
  std::string ErrorClass; // empty when nothing was raised
  std::string Message;
  std::int32_t Line = 0, Column = 0;
};

TReadOutcome ReadFile(const std::string& Name) {
  TReadOutcome Out;
  TXMLDocument* Doc = nullptr;
  try {
    ReadDocumentFromFile(Doc, Name);
  } catch (const EXMLReadError& E) {
    Out.ErrorClass = E.ClassName();
    Out.Message = E.Message();
    Out.Line = E.Line();
    Out.Column = E.Column();
  } catch (const Exception& E) {
    Out.ErrorClass = E.ClassName();
    Out.Message = E.Message();
  }
  Out.Doc.reset(Doc);
  return Out;
}

TEST(XMLReadEntry, EmptyFileAndOneSpace) {
  test::TempDir Dir;
  // A file of nothing but a byte order mark is as empty as one of zero bytes.
  for (const char* Bytes : {"", "\xEF\xBB\xBF"}) {
    test::WriteFileBytes(Dir.File("empty.xml"), Bytes);
    TReadOutcome Out = ReadFile(Dir.File("empty.xml"));
    EXPECT_EQ(Out.ErrorClass, "") << Out.Message;
    EXPECT_EQ(Out.Doc, nullptr);
  }
  TReadOutcome Out;
  test::WriteFileBytes(Dir.File("marked.xml"), "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>");
  Out = ReadFile(Dir.File("marked.xml"));
  EXPECT_EQ(Out.ErrorClass, "") << Out.Message;
  ASSERT_NE(Out.Doc, nullptr);
  EXPECT_EQ(DumpChildren(Out.Doc.get()), "a");

  test::WriteFileBytes(Dir.File("space.xml"), " ");
  Out = ReadFile(Dir.File("space.xml"));
  EXPECT_EQ(Out.ErrorClass, "EXMLReadError");
  EXPECT_EQ(Out.Message, Dir.File("space.xml") + "(1,2) Error: Expected element");
  EXPECT_NE(Out.Doc, nullptr); // the document had been created when the parse failed
}

TEST(XMLReadEntry, WellFormedFileAndPartialDocumentAfterAnError) {
  test::TempDir Dir;
  test::WriteFileBytes(Dir.File("ok.xml"), "<CONFIG><A Value=\"x\"/></CONFIG>");
  TReadOutcome Out = ReadFile(Dir.File("ok.xml"));
  EXPECT_EQ(Out.ErrorClass, "");
  ASSERT_NE(Out.Doc, nullptr);
  EXPECT_EQ(DumpChildren(Out.Doc.get()), "CONFIG(A{Value=(\"x\")})");

  test::WriteFileBytes(Dir.File("bad.xml"), "<a>\r\n  <b x=\"1\"/>\r\n</c>");
  Out = ReadFile(Dir.File("bad.xml"));
  EXPECT_EQ(Out.ErrorClass, "EXMLReadError");
  EXPECT_EQ(Out.Line, 3);
  ASSERT_NE(Out.Doc, nullptr);
  EXPECT_EQ(DumpChildren(Out.Doc.get()), "a(b{x=(\"1\")})");

  // References of the elements still open at the error are not expanded yet.
  test::WriteFileBytes(Dir.File("refs.xml"), "<a v=\"1&amp;\">x&lt;<b>&gt;y</b>&amp;z<c></a>");
  Out = ReadFile(Dir.File("refs.xml"));
  EXPECT_EQ(Out.ErrorClass, "EXMLReadError");
  ASSERT_NE(Out.Doc, nullptr);
  EXPECT_EQ(DumpChildren(Out.Doc.get()), "a{v=(\"1&\")}(\"x\" &lt; b(\">y\") &amp; \"z\" c)");
}

#if defined(__linux__)
// A file that announces more bytes than it delivers (a kernel attribute file) fails the
// read instead of being parsed short.
TEST(XMLReadEntry, FileShorterThanItsSizeRaisesReadError) {
  const std::string Name = "/sys/kernel/mm/transparent_hugepage/enabled";
  std::int64_t Size = -1;
  try {
    TFileStream Probe(Name, TFileMode::OpenRead);
    Size = Probe.Size();
  } catch (const Exception&) {
    GTEST_SKIP() << Name << " cannot be opened here";
  }
  if (Size <= static_cast<std::int64_t>(test::ReadFileBytes(Name).size()))
    GTEST_SKIP() << Name << " does not announce more than it holds here";
  TReadOutcome Out = ReadFile(Name);
  EXPECT_EQ(Out.ErrorClass, "EReadError");
  EXPECT_EQ(Out.Message, "Unable to read file \"" + Name + "\"");
  EXPECT_EQ(Out.Doc, nullptr);
}
#endif

TEST(XMLReadEntry, NonAsciiFileNameAndMissingFile) {
  test::TempDir Dir;
  const std::string Name = Dir.File("t\xC3\xABst.xml");
  test::WriteFileBytes(Name, "<a>");
  TReadOutcome Out = ReadFile(Name);
  EXPECT_EQ(Out.ErrorClass, "EXMLReadError");
  EXPECT_EQ(Out.Message, Name + "(1,4) Error: Expected \"</\", found \"\"");

  const std::string Missing = Dir.File("m\xC3\xABssing.xml");
  Out = ReadFile(Missing);
  EXPECT_EQ(Out.ErrorClass, "EFOpenError");
  // The message names the converted name, shown as UTF-8 like every message.
  EXPECT_EQ(Out.Message, "Unable to open file \"" +
                             platform::SystemCodePageToUtf8(Utf8ToSystemName(Missing)) + "\"");
  EXPECT_EQ(Out.Doc, nullptr);
}

#if !defined(_WIN32)
TEST(XMLReadEntry, FileHeldForWritingByAnotherProcess) {
  test::TempDir Dir;
  const std::string Name = Dir.File("locked.xml");
  test::WriteFileBytes(Name, "<a/>");

  int Ready[2], Release[2];
  ASSERT_EQ(pipe(Ready), 0);
  ASSERT_EQ(pipe(Release), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // The other process: hold the file for writing until told to let go.
    close(Ready[0]);
    close(Release[1]);
    int Fd = open(Name.c_str(), O_RDWR);
    char Flag = (Fd >= 0 && flock(Fd, LOCK_EX) == 0) ? '1' : '0';
    if (write(Ready[1], &Flag, 1) != 1)
      _exit(2);
    char Byte;
    while (read(Release[0], &Byte, 1) > 0) {
    }
    _exit(0);
  }
  close(Ready[1]);
  close(Release[0]);
  char Flag = '0';
  ASSERT_EQ(read(Ready[0], &Flag, 1), 1);
  EXPECT_EQ(Flag, '1');

  TReadOutcome Out = ReadFile(Name);
  EXPECT_EQ(Out.ErrorClass, "EFOpenError");
  EXPECT_EQ(Out.Message,
            "Unable to open file \"" + Utf8ToSystemName(Name) + "\": another program is using it");
  EXPECT_EQ(Out.Doc, nullptr);

  close(Release[1]);
  close(Ready[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);

  // Once the other process has let go the file reads normally.
  Out = ReadFile(Name);
  EXPECT_EQ(Out.ErrorClass, "");
  ASSERT_NE(Out.Doc, nullptr);
}
#endif

// A stream that announces more bytes than it delivers, or hands them out at most Chunk
// bytes per read.
test::TTrickleStream ShortStream(std::string Data, std::int64_t Announced,
                                 std::int64_t Chunk = INT64_MAX) {
  return test::TTrickleStream(std::move(Data), Announced, {Chunk});
}

TEST(XMLReadEntry, StreamsDeliverWhatTheyHold) {
  TXMLDocument* Doc = nullptr;

  TMemoryStream Empty;
  ReadDocumentFromStream(Doc, Empty);
  EXPECT_EQ(Doc, nullptr);

  // Only the delivered bytes are parsed, whatever the size announced.
  test::TTrickleStream Short = ShortStream("<a>x</a>", 4096);
  ReadDocumentFromStream(Doc, Short, "s");
  ASSERT_NE(Doc, nullptr);
  EXPECT_EQ(DumpChildren(Doc), "a(\"x\")");
  delete Doc;

  test::TTrickleStream Cut = ShortStream("<a>", 4096);
  try {
    ReadDocumentFromStream(Doc, Cut, "s");
    ADD_FAILURE() << "no error";
  } catch (const EXMLReadError& E) {
    EXPECT_EQ(E.Message(), "s(1,4) Error: Expected \"</\", found \"\"");
  }
  delete Doc;

  // The one-argument form names the source "<Stream>".
  TMemoryStream Memory;
  const std::string Text = "<skipped/>x";
  Memory.Write(Text.data(), static_cast<std::int64_t>(Text.size()));
  Memory.SetPosition(0);
  try {
    ReadDocumentFromStream(Doc, Memory);
    ADD_FAILURE() << "no error";
  } catch (const EXMLReadError& E) {
    EXPECT_EQ(E.Message(), "<Stream>(1,11) Error: Text after end of document element found");
  }
  delete Doc;
}

// A stream read in many calls is read whole: the same document as from one read, and an
// error names the same place.
TEST(XMLReadEntry, StreamsThatHandOutAFewBytesPerReadAreReadWhole) {
  std::string Text = "<r>";
  for (int I = 0; Text.size() < 3 * 4096; ++I)
    Text += "<e a=\"" + std::to_string(I) + "\">t&amp;x</e>";
  const std::string Whole = DumpChildren(Parse(Text + "</r>").Doc.get());
  for (std::int64_t Chunk : {4096, 4097, 7, 1}) {
    SCOPED_TRACE("bytes per read: " + std::to_string(Chunk));
    const std::string Good = Text + "</r>";
    test::TTrickleStream Stream = ShortStream(Good, static_cast<std::int64_t>(Good.size()), Chunk);
    TXMLDocument* Doc = nullptr;
    ReadDocumentFromStream(Doc, Stream, "s");
    std::unique_ptr<TXMLDocument> Owned(Doc);
    ASSERT_NE(Doc, nullptr);
    EXPECT_EQ(DumpChildren(Doc), Whole);

    // Announced longer than it is: what it delivers, up to its end.
    test::TTrickleStream Cut =
        ShortStream(Text, static_cast<std::int64_t>(Text.size()) + 100, Chunk);
    try {
      ReadDocumentFromStream(Doc, Cut, "s");
      ADD_FAILURE() << "no error";
    } catch (const EXMLReadError& E) {
      EXPECT_EQ(E.Offset(), static_cast<std::int32_t>(Text.size()));
      EXPECT_EQ(E.Detail(), "Expected \"</\", found \"\"");
    }
    delete Doc;
  }
}

// --- Nesting limit -------------------------------------------------------------------

TEST(XMLReadLimits, ElementNesting) {
  TParseResult R = Parse(Nested("e", MaxNestingDepth));
  ASSERT_FALSE(R.Failed) << R.Message;

  R = Parse(Nested("e", MaxNestingDepth + 1));
  ASSERT_TRUE(R.Failed);
  EXPECT_EQ(R.Detail,
            "Elements nested more than " + std::to_string(MaxNestingDepth) + " levels deep");
  EXPECT_EQ(R.Offset, 3 * MaxNestingDepth); // at the "<" of the start tag that goes too deep
  // The partial document holds the levels that were accepted.
  int Depth = 0;
  for (TDOMNode* N = R.Doc->DocumentElement(); N != nullptr; N = N->GetFirstChild())
    ++Depth;
  EXPECT_EQ(Depth, MaxNestingDepth);
}

TEST(XMLReadLimits, ContentModelNesting) {
  auto Decl = [](int Depth) {
    return DT + "<!ELEMENT a " + std::string(static_cast<std::size_t>(Depth), '(') + "b" +
           std::string(static_cast<std::size_t>(Depth), ')') + ">]><a/>";
  };
  TParseResult R = Parse(Decl(MaxNestingDepth));
  ASSERT_FALSE(R.Failed) << R.Message;

  R = Parse(Decl(MaxNestingDepth + 1));
  ASSERT_TRUE(R.Failed);
  EXPECT_EQ(R.Detail, "Content model groups nested more than " + std::to_string(MaxNestingDepth) +
                          " levels deep");
  EXPECT_EQ(R.Offset, 13 + 12 + MaxNestingDepth);
}

// Reading, writing and destroying the deepest accepted document on a 1 MB stack, the
// default of the main thread on Windows.
void ReadWriteDestroyDeepest(std::string* Failure) {
  TParseResult R = Parse(Nested("element", MaxNestingDepth));
  if (R.Failed) {
    *Failure = R.Message;
    return;
  }
  if (Write(R.Doc.get()).empty())
    *Failure = "nothing written";
}

TEST(XMLReadLimits, DeepestDocumentFitsIntoOneMegabyteOfStack) {
  std::string Failure;
#if defined(_WIN32)
  ReadWriteDestroyDeepest(&Failure); // the main thread has a 1 MB stack
#else
  pthread_attr_t Attr;
  pthread_attr_init(&Attr);
  ASSERT_EQ(pthread_attr_setstacksize(&Attr, 1024 * 1024), 0);
  pthread_t Thread;
  auto Run = [](void* Arg) -> void* {
    ReadWriteDestroyDeepest(static_cast<std::string*>(Arg));
    XMLOutputShutDown(); // the thread's indentation string
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&Thread, &Attr, Run, &Failure), 0);
  pthread_join(Thread, nullptr);
  pthread_attr_destroy(&Attr);
#endif
  EXPECT_EQ(Failure, "");
}

// --- Round trip through the writer ---------------------------------------------------

TEST(XMLReadRoundTrip, WrittenDocumentsReadBackUnchanged) {
  std::vector<std::string> Inputs;
  for (const TShapeCase& Case : ShapeCases())
    Inputs.push_back(Case.Input);
  Inputs.push_back(Nested("e", 40));
  // CDATA beside text: the writer's layout must not leak into that text.
  for (const char* Input : {"<a>t<![CDATA[c]]></a>", "<a><![CDATA[c]]>t</a>",
                            "<a>x<![CDATA[c]]>y<![CDATA[d]]><b/>z</a>"})
    Inputs.push_back(Input);
  for (const std::string& Input : Inputs) {
    SCOPED_TRACE(Input);
    TParseResult First = Parse(Input);
    ASSERT_FALSE(First.Failed) << First.Message;
    const std::string Written = Write(First.Doc.get());
    TParseResult Second = Parse(Written);
    ASSERT_FALSE(Second.Failed) << Second.Message << "\n" << Written;
    // Indentation never comes back as text: the tree read back is the tree written.
    EXPECT_EQ(DumpChildren(Second.Doc.get()), DumpChildren(First.Doc.get()));
    EXPECT_EQ(Write(Second.Doc.get()), Written);
  }
}

// What other parsers read must survive the rewrite: the document type declaration with its
// internal subset at its place, instructions where they stood, CDATA sections inside text.
TEST(XMLReadRoundTrip, DeclarationsInstructionsAndSectionsAreWrittenWhereTheyStood) {
  const std::string Declaration = "<?xml version=\"1.0\"?>\r\n";
  const struct {
    const char* Input;
    std::string Written;
  } Cases[] = {
      {"<!--a--><!DOCTYPE CONFIG PUBLIC \"-//X//EN\" 'c.dtd' [\n<!ENTITY e \"x\">\n<!--b--> %pe;"
       " <?pi d?>\n<!ATTLIST CONFIG t NMTOKENS #IMPLIED>]>\n<!--c--><CONFIG t=\" x  y "
       "\">&e;</CONFIG>",
       Declaration +
           "<!--a-->\r\n<!DOCTYPE CONFIG PUBLIC \"-//X//EN\" 'c.dtd' [\n<!ENTITY e \"x\">\n"
           "<!--b--> %pe; <?pi d?>\n<!ATTLIST CONFIG t NMTOKENS #IMPLIED>]>\r\n<!--c-->\r\n"
           "<CONFIG t=\" x  y \">&e;</CONFIG>\r\n"},
      {"<!DOCTYPE a SYSTEM ><a/>", Declaration + "<!DOCTYPE a SYSTEM >\r\n<a/>\r\n"},
      {"<!DOCTYPE a[]><a/>", Declaration + "<!DOCTYPE a []>\r\n<a/>\r\n"},
      {"<?xml version=\"1.0\"?><?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?><a><?p?></a><?q "
       "d?>",
       Declaration + "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\r\n<a>\r\n  <?p ?>\r\n"
                     "</a>\r\n<?q d?>\r\n"},
      {"<a>x <?p?> y<?q d?></a>", Declaration + "<a>x <?p ?> y<?q d?>\r\n</a>\r\n"},
      {"<a>x<![CDATA[y]]> <![CDATA[z]]></a>",
       Declaration + "<a>x<![CDATA[y]]> <![CDATA[z]]></a>\r\n"},
      {"<r>\n  <a>\n    <![CDATA[x]]>\n  </a>\n</r>",
       Declaration + "<r>\r\n  <a><![CDATA[x]]>\n  </a>\r\n</r>\r\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    TParseResult First = Parse(Case.Input);
    ASSERT_FALSE(First.Failed) << First.Message;
    EXPECT_EQ(Write(First.Doc.get()), Case.Written);
    TParseResult Second = Parse(Case.Written);
    ASSERT_FALSE(Second.Failed) << Second.Message;
    EXPECT_EQ(Write(Second.Doc.get()), Case.Written);
  }
}

} // namespace
} // namespace tes
