// Tests of the XML writer: escaping, output runs, indentation, the exact layout of every
// node kind, and the in-place file write-back with its failure paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/Parallel.h"
#include "tests/ReaderOracle.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace fs = std::filesystem;

namespace tes {
namespace {

// What the writer puts first for a document with neither version nor encoding set. Lines the
// writer adds end in CR LF on every platform, so the expected strings spell it out.
const std::string Declaration = "<?xml version=\"1.0\"?>\r\n";

// A memory stream that records every write it is given.
class TRecordingStream : public TMemoryStream {
public:
  std::vector<std::string> Writes;

  // A write of zero bytes is recorded as an empty string instead of being dropped, which lets a
  // test prove that no empty write reached the stream.
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    Writes.push_back(
        Count > 0 ? std::string(static_cast<const char*>(Buffer), static_cast<std::size_t>(Count))
                  : std::string());
    return TMemoryStream::Write(Buffer, Count);
  }
};

// A stream that never takes the last byte of a write.
class TShortStream : public TMemoryStream {
public:
  // The returned count is one less than asked, which is how a stream reports a partial write. Zero
  // is handled apart so that Count - 1 cannot become -1.
  std::int64_t Write(const void* Buffer, std::int64_t Count) override {
    return Count > 0 ? TMemoryStream::Write(Buffer, Count - 1) : 0;
  }
};

// A text node whose value cannot be read: serialization fails part-way.
class TFailingText : public TDOMText {
public:
  using TDOMText::TDOMText;
  // The exception comes only when the writer asks this node for its value, so markup before the
  // node has already been produced by then.
  DOMString GetNodeValue() const override { throw Exception("value unavailable"); }
};

std::string Serialize(TXMLDocument& D) {
  TMemoryStream Stream;
  WriteDocumentToStream(&D, Stream);
  return Stream.DataString();
}

// Writes through Body with a fresh writer; returns the bytes.
template <typename F> std::string Capture(F Body) {
  // The writer collects its output before passing it on, so Flush must come before the stream is
  // read; without it the result could lack the last bytes.
  TMemoryStream Stream;
  TXMLWriter Writer(Stream);
  Body(Writer);
  Writer.Flush();
  return Stream.DataString();
}

// Parses Text and hands the new document to the caller. The input stream must be rewound after it
// is filled, because writing leaves the position at the end and the reader would find nothing
// there.
std::unique_ptr<TXMLDocument> ReadText(const std::string& Text) {
  TMemoryStream Input;
  Input.WriteBuffer(Text.data(), static_cast<std::int64_t>(Text.size()));
  Input.SetPosition(0);
  TXMLDocument* Raw = nullptr;
  ReadDocumentFromStream(Raw, Input);
  return std::unique_ptr<TXMLDocument>(Raw);
}

// Binary mode keeps CR LF pairs as they are on Windows, so comparisons are byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadFileBytes(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

// Appends a new element named Name to Parent and returns it.
TDOMElement* AddElement(TXMLDocument& D, TDOMNode* Parent, const char* Name) {
  // The returned pointer is for further building only: the element is part of the tree from here
  // on, and callers do not delete it. Name may be empty.
  TDOMElement* E = D.CreateElement(Name);
  Parent->AppendChild(E);
  return E;
}

// --- Copying elements in the layout -----------------------------------------------------

// The document's output with the copying of elements in the layout switched off: every
// node written.
std::string SerializePlain(TXMLDocument& D) {
  SetLayoutCopyEnabled(false);
  std::string Bytes;
  try {
    Bytes = Serialize(D);
  } catch (...) {
    SetLayoutCopyEnabled(true);
    throw;
  }
  SetLayoutCopyEnabled(true);
  return Bytes;
}

// The names of the marked elements below N, in document order, each followed by a space.
std::string MarkedNames(const TDOMNode* N) {
  std::string Names;
  for (const TDOMNode* Child = N->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling()) {
    const TDOMElement* E = TDOMElement::Cast(Child);
    if (E != nullptr && E->InLayout())
      Names += E->NodeName() + " ";
    Names += MarkedNames(Child);
  }
  return Names;
}

// The names of the elements below N that a writer copies where it meets them (N at
// Level), in document order, each followed by a space.
std::string CopiedNames(const TDOMNode* N, std::int32_t Level = -1) {
  std::string Names;
  for (const TDOMNode* Child = N->StoredFirstChild(); Child != nullptr;
       Child = Child->NextSibling()) {
    if (Child->NodeType() != ELEMENT_NODE)
      continue;
    if (!CopiedLayout(Child, Level + 1).empty())
      Names += Child->NodeName() + " ";
    Names += CopiedNames(Child, Level + 1);
  }
  return Names;
}

// R holds every form the layout has: an empty element with attributes (values with the
// references the writer writes), one with a text, nested ones.
const std::string InLayout = Declaration +
                             "<R>\r\n"
                             "  <A V=\"1\" W=\"a&amp;b &lt;&gt; &quot;q&quot;'\t\"/>\r\n"
                             "  <B>t \"x\"</B>\r\n"
                             "  <C>\r\n"
                             "    <D/>\r\n"
                             "    <E X=\"\"/>\r\n"
                             "  </C>\r\n"
                             "</R>\r\n";

// Replaces the first Old in S by New.
std::string Replaced(std::string S, const std::string& Old, const std::string& New) {
  const std::size_t At = S.find(Old);
  EXPECT_NE(At, std::string::npos) << Old;
  return S.replace(At, Old.size(), New);
}

// The writer copies an element exactly when its bytes are the ones it would write: one
// byte off anywhere in it (a space, a line end, a quote, an escape, the empty-element
// form, content other than elements or one plain text) has it and everything above it
// written node by node, and the output is the plain writer's either way.
TEST(XMLOutputLayoutCopy, OnlyElementsInTheLayoutAreCopied) {
  if (!tuning::CopyElementsInLayout)
    GTEST_SKIP() << "built without copying elements in the layout";
  const struct {
    const char* Name;
    std::string Input;
    const char* Marked;
  } Cases[] = {
      {"in the layout", InLayout, "R A B C D E "},
      {"two spaces before an attribute", Replaced(InLayout, "<A V", "<A  V"), "B C D E "},
      {"a space before />", Replaced(InLayout, "<D/>", "<D />"), "A B E "},
      {"a space in an end tag", Replaced(InLayout, "</B>", "</B >"), "A C D E "},
      {"spaces around =", Replaced(InLayout, "V=\"1\"", "V = \"1\""), "B C D E "},
      {"single quotes", Replaced(InLayout, "V=\"1\"", "V='1'"), "B C D E "},
      // An element copied is one whose line has CR LF before its indentation.
      {"an LF line end", Replaced(InLayout, "<D/>\r\n", "<D/>\n"), "A B "},
      {"an LF after a start tag", Replaced(InLayout, "<C>\r\n", "<C>\n"), "A B E "},
      {"an indentation off", Replaced(InLayout, "    <E", "     <E"), "A B D "},
      {"an element after a comment on its line", Replaced(InLayout, "    <E", "    <!--c-->    <E"),
       "A B D "},
      {"a tab as indentation", Replaced(InLayout, "  <B>", "\t<B>"), "A C D E "},
      {"a blank line", Replaced(InLayout, "  <B>", "\r\n  <B>"), "A B C D E "},
      {"no line end at the end", InLayout.substr(0, InLayout.size() - 2), "A B C D E "},
      {"&apos; in a value", Replaced(InLayout, "V=\"1\"", "V=\"&apos;\""), "B C D E "},
      {"> in a value", Replaced(InLayout, "V=\"1\"", "V=\"1>\""), "B C D E "},
      {"< in a value", Replaced(InLayout, "V=\"1\"", "V=\"1<\""), "B C D E "},
      {"a character reference", Replaced(InLayout, "V=\"1\"", "V=\"&#49;\""), "B C D E "},
      {"references in text", Replaced(InLayout, "t \"x\"", "t&amp;x &lt;y&gt;"), "R A B C D E "},
      {"&quot; in text", Replaced(InLayout, "t \"x\"", "t&quot;x"), "A C D E "},
      {"&apos; in text", Replaced(InLayout, "t \"x\"", "t&apos;x"), "A C D E "},
      {"> in text", Replaced(InLayout, "t \"x\"", "t>x"), "A C D E "},
      {"an entity reference in text", Replaced(InLayout, "t \"x\"", "t&e;x"), "A C D E "},
      {"a space after a start tag", Replaced(InLayout, "<B>t", "<B> t"), "A C D E "},
      {"an element empty but for a line end", Replaced(InLayout, "<D/>", "<D>\r\n    </D>"),
       "A B E "},
      {"an element empty written with an end tag", Replaced(InLayout, "<D/>", "<D></D>"), "A B E "},
      {"a comment among children", Replaced(InLayout, "    <D/>", "    <!--c-->\r\n    <D/>"),
       "A B D E "},
      {"an instruction among children", Replaced(InLayout, "    <D/>", "    <?p d?>\r\n    <D/>"),
       "A B D E "},
      {"an instruction in text", Replaced(InLayout, "t \"x\"", "t<?p?>x"), "A C D E "},
      {"a CDATA section", Replaced(InLayout, "t \"x\"", "<![CDATA[t]]>"), "A C D E "},
      {"text and an element", Replaced(InLayout, "<B>t \"x\"</B>", "<B>t<D/></B>"), "A C D E "},
      {"a document type", Replaced(InLayout, "<R>", "<!DOCTYPE R>\r\n<R>"), "R A B C D E "},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::unique_ptr<TXMLDocument> D = ReadText(C.Input);
    EXPECT_EQ(CopiedNames(D.get()), C.Marked);
    const std::string Plain = SerializePlain(*D);
    EXPECT_EQ(Serialize(*D), Plain);
    if (std::string(C.Name) == "in the layout") {
      EXPECT_EQ(MarkedNames(D.get()), "R A B C D E ");
      EXPECT_EQ(Plain, C.Input);
    }
  }
}

// Every kind of change clears the mark of the element it changes and of every element
// above it, and of nothing else; the output is then the plain writer's.
TEST(XMLOutputLayoutCopy, EveryChangeUnmarksTheElementAndItsAncestors) {
  if (!tuning::CopyElementsInLayout)
    GTEST_SKIP() << "built without copying elements in the layout";
  const auto Element = [](TXMLDocument& D, const char* Name) {
    for (TDOMNode* N = D.DocumentElement(); N != nullptr;) {
      if (N->NodeName() == Name)
        return static_cast<TDOMElement*>(N);
      TDOMNode* Next = N->GetFirstChild();
      while (Next == nullptr && N != nullptr) {
        Next = N->NextSibling();
        N = N->ParentNode();
      }
      N = Next;
    }
    ADD_FAILURE() << "no element " << Name;
    return static_cast<TDOMElement*>(nullptr);
  };
  const struct {
    const char* Name;
    std::function<void(TXMLDocument&)> Change;
    const char* Marked;
  } Cases[] = {
      {"an attribute set", [&](TXMLDocument& D) { Element(D, "E")->SetAttribute("X", "2"); },
       "A B D "},
      {"an attribute added", [&](TXMLDocument& D) { Element(D, "D")->SetAttribute("Y", "2"); },
       "A B E "},
      {"an attribute node's value",
       [&](TXMLDocument& D) { Element(D, "A")->GetAttributeNode("V")->SetNodeValue("2"); },
       "B C D E "},
      {"an attribute node's text",
       [&](TXMLDocument& D) {
         TDOMAttr* V = Element(D, "A")->GetAttributeNode("V");
         static_cast<TDOMText*>(V->GetFirstChild())->AppendData("2");
       },
       "B C D E "},
      {"an attribute renamed",
       [&](TXMLDocument& D) { Element(D, "A")->GetAttributeNode("V")->SetNodeName("U"); },
       "B C D E "},
      {"an attribute replaced",
       [&](TXMLDocument& D) {
         TDOMAttr* New = D.CreateAttribute("V");
         delete Element(D, "A")->GetAttributes()->SetNamedItem(New);
       },
       "B C D E "},
      {"an element renamed", [&](TXMLDocument& D) { Element(D, "D")->SetNodeName("F"); }, "A B E "},
      {"a child appended",
       [&](TXMLDocument& D) { Element(D, "E")->AppendChild(D.CreateElement("F")); }, "A B D "},
      {"a child inserted",
       [&](TXMLDocument& D) {
         TDOMElement* C = Element(D, "C");
         C->InsertBefore(D.CreateElement("F"), Element(D, "E"));
       },
       "A B D E "},
      {"a child removed", [&](TXMLDocument& D) { Element(D, "C")->RemoveChild(Element(D, "D")); },
       "A B E "},
      {"a child moved within its parent",
       [&](TXMLDocument& D) { Element(D, "C")->InsertBefore(Element(D, "E"), Element(D, "D")); },
       "A B D "},
      {"a child moved to another parent",
       [&](TXMLDocument& D) { Element(D, "B")->AppendChild(Element(D, "D")); }, "A E "},
      {"a text changed",
       [&](TXMLDocument& D) { Element(D, "B")->GetFirstChild()->SetNodeValue("u"); }, "A C D E "},
      {"a text inserted into",
       [&](TXMLDocument& D) {
         static_cast<TDOMText*>(Element(D, "B")->GetFirstChild())->InsertData(0, "u");
       },
       "A C D E "},
      // E keeps its mark: the writer looks for text beside an element before it copies.
      {"a text added beside an element",
       [&](TXMLDocument& D) { Element(D, "C")->AppendChild(D.CreateTextNode("u")); }, "A B D E "},
      {"the map handed out", [&](TXMLDocument& D) { Element(D, "D")->GetAttributes(); }, "A B E "},
      {"the document element renamed", [&](TXMLDocument& D) { Element(D, "R")->SetNodeName("S"); },
       "A B C D E "},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::unique_ptr<TXMLDocument> D = ReadText(InLayout);
    C.Change(*D);
    EXPECT_EQ(MarkedNames(D.get()), C.Marked);
    EXPECT_EQ(Serialize(*D), SerializePlain(*D));
  }
  // A text beside a marked element has it written node by node.
  const std::unique_ptr<TXMLDocument> D = ReadText(InLayout);
  D->DocumentElement()->AppendChild(D->CreateTextNode("u"));
  EXPECT_EQ(CopiedNames(D.get()), "A B D E ");
}

// Marks stay below a node that moves: the writer copies a marked element only where its
// bytes have the indentation of the level it writes it at and no text is beside it, else
// it writes its nodes. A copy is not marked.
TEST(XMLOutputLayoutCopy, MarkedElementsAtAnotherDepthOrBesideTextAreWritten) {
  if (!tuning::CopyElementsInLayout)
    GTEST_SKIP() << "built without copying elements in the layout";
  const std::unique_ptr<TXMLDocument> D = ReadText(InLayout);
  TDOMNode* R = D->DocumentElement();
  TDOMNode* C = R->GetLastChild();
  // C moves into A, one level deeper, with D and E still marked below it; then a text
  // comes into R beside B.
  R->GetFirstChild()->AppendChild(C);
  EXPECT_EQ(MarkedNames(D.get()), "D E B ");
  EXPECT_EQ(CopiedNames(D.get()), "B ");
  EXPECT_EQ(Serialize(*D), SerializePlain(*D));
  R->InsertBefore(D->CreateTextNode("u"), R->GetLastChild());
  EXPECT_EQ(Serialize(*D), SerializePlain(*D));
  TDOMNode* Copy = R->GetLastChild()->CloneNode(true, D.get());
  R->AppendChild(Copy);
  EXPECT_EQ(MarkedNames(Copy), "");
  EXPECT_EQ(Serialize(*D), SerializePlain(*D));
}

// A subtree that a caller keeps past its document keeps its marks, and the input they
// point into lives on with the subtree's pool: the writer's look at them reads that input,
// never the document that is gone.
TEST(XMLOutputLayoutCopy, MarksOfASubtreeKeptPastItsDocumentPointIntoTheKeptInput) {
  if (!tuning::CopyElementsInLayout)
    GTEST_SKIP() << "built without copying elements in the layout";
  std::unique_ptr<TXMLDocument> D = ReadText(InLayout);
  std::unique_ptr<TDOMElement> Holder(D->CreateElement("holder"));
  Holder->AppendChild(D->DocumentElement()->GetLastChild()); // C, with D and E below it
  D.reset();
  EXPECT_EQ(MarkedNames(Holder.get()), "D E ");
  // Holder at the document element's level: C at 1, D and E at 2, where the input has them.
  EXPECT_EQ(CopiedNames(Holder.get(), 0), "D E ");
  EXPECT_EQ(TDOMElement::Cast(Holder->GetFirstChild()->GetLastChild())->GetAttribute("X"), "");
}

// Helpers reading the document element's content in pieces mark their elements as the
// main reader does, and writing in pieces copies as writing whole does.
TEST(XMLOutputLayoutCopy, PiecesReadAndWrittenCopyAsTheWhole) {
  if (!tuning::CopyElementsInLayout)
    GTEST_SKIP() << "built without copying elements in the layout";
  const std::string Input = Replaced(InLayout, "  <B>", "  <B/>\r\n  <B/>\r\n  <B>");
  const std::unique_ptr<TXMLDocument> Whole = ReadText(Input);
  for (std::size_t Piece : {std::size_t{1}, std::size_t{20}, std::size_t{60}}) {
    SCOPED_TRACE(Piece);
    const test::TParseResult Read =
        test::ParseInPieces(Input, 1, Piece, "in.xml", /*InputKept=*/true);
    ASSERT_FALSE(Read.Failed) << Read.Message;
    EXPECT_EQ(CopiedNames(Read.Doc.get()), CopiedNames(Whole.get()));
    Read.Doc->DocumentElement()->GetLastChild()->SetNodeName("F");
    std::string Joined;
    for (std::string_view Part : WriteDocumentInPieces(Read.Doc.get(), 3, 7, 0).Pieces)
      Joined += Part;
    EXPECT_EQ(Joined, SerializePlain(*Read.Doc));
  }
}

// A reader of a caller's buffer, which may go before the document, marks nothing.
TEST(XMLOutputLayoutCopy, ACallersBufferIsNotMarked) {
  TXMLReader Reader;
  Reader.ReadDocument(InLayout.c_str(), InLayout.size(), "<Buffer>");
  std::unique_ptr<TXMLDocument> D(Reader.TargetDocument());
  EXPECT_EQ(MarkedNames(D.get()), "");
  EXPECT_EQ(Serialize(*D), InLayout);
}

// --- Escaping and output runs ----------------------------------------------------------

TEST(XMLOutputEscaping, AttributeAndTextRules) {
  // Holds the 252 byte values left after the four markup characters are taken out. The double
  // quote is left out too, because one expected string serves both attributes and text and only
  // attributes escape it.
  std::string Ordinary;
  for (int B = 0; B < 256; ++B)
    if (B != '"' && B != '&' && B != '<' && B != '>')
      Ordinary += static_cast<char>(B);

  struct Case {
    std::string Input, Attribute, Text;
  };
  const Case Cases[] = {
      {"a\"b&c", "a&quot;b&amp;c", "a\"b&amp;c"},
      {"a<b>c", "a&lt;b&gt;c", "a&lt;b&gt;c"},
      {"'\t\r\n\xC3\xA9", "'\t\r\n\xC3\xA9", "'\t\r\n\xC3\xA9"},
      {"\"\"&&", "&quot;&quot;&amp;&amp;", "\"\"&amp;&amp;"},
      {Ordinary, Ordinary, Ordinary}, // every other byte, NUL and 128..255 included
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Input);
    // The same input goes through both rule sets. For a"b&c the attribute form escapes the quote
    // and the ampersand, while the text form escapes the ampersand alone.
    EXPECT_EQ(Capture([&](TXMLWriter& W) {
                W.WriteEscaped(C.Input, AttributeSpecialChars, &TXMLWriter::EscapeAttributeChar);
              }),
              C.Attribute);
    EXPECT_EQ(Capture([&](TXMLWriter& W) {
                W.WriteEscaped(C.Input, TextSpecialChars, &TXMLWriter::EscapeTextChar);
              }),
              C.Text);
  }
  // The replacement routines pass any other character through, so a set with members
  // besides the markup bytes writes those unchanged.
  EXPECT_EQ(Capture([](TXMLWriter& W) {
              W.EscapeAttributeChar('x');
              W.EscapeTextChar('"');
              // The set decides where a run of plain bytes stops, and the routine decides what is
              // written there. Here x, & and the quote all stop the run, but only & is replaced,
              // giving axb&amp;c".
              W.WriteEscaped("axb&c\"", MakeCharSet("x&\""), &TXMLWriter::EscapeTextChar);
            }),
            "x\"axb&amp;c\"");
}

TEST(XMLOutputEscaping, EmptyValuesNeverReachTheStream) {
  TRecordingStream Stream;
  TXMLWriter Writer(Stream);
  Writer.PutText("");
  Writer.PutLine("");
  Writer.WriteEscaped("", AttributeSpecialChars, &TXMLWriter::EscapeAttributeChar);
  Writer.Flush();
  EXPECT_TRUE(Stream.Writes.empty());

  // A document made of empty values: each empty part writes nothing, yet an empty text
  // node still counts as text for its parent and neighbours.
  TXMLDocument D;
  D.SetStylesheetType("text/xsl");
  TDOMElement* Root = D.CreateElement("");
  D.AppendChild(Root);
  Root->SetAttribute("a", "");
  Root->AppendChild(D.CreateTextNode(""));
  Root->AppendChild(D.CreateComment(""));
  Root->AppendChild(D.CreateProcessingInstruction("t", ""));
  Root->AppendChild(D.CreateCDATASection(""));
  TRecordingStream DocStream;
  WriteDocumentToStream(&D, DocStream);
  EXPECT_EQ(DocStream.DataString(), Declaration +
                                        "<?xml-stylesheet type=\"text/xsl\" href=\"\"?>\r\n"
                                        "< a=\"\"><!---->\r\n"
                                        "  <?t ?><![CDATA[]]></>\r\n");
  for (const std::string& W : DocStream.Writes)
    EXPECT_FALSE(W.empty());
}

TEST(XMLOutputEscaping, ShortWriteOnACallersStreamIsAnError) {
  // Even a document without children produces the declaration, so at least one non-empty write
  // comes up short.
  TXMLDocument D;
  TShortStream Stream;
  EXPECT_THROW(WriteDocumentToStream(&D, Stream), EWriteError);
}

// --- Indentation -----------------------------------------------------------------------

TEST(XMLOutputIndentation, LevelsAndTheirSpaces) {
  EXPECT_EQ(Capture([](TXMLWriter& W) {
              EXPECT_EQ(W.IndentLevel(), 0);
              // Going below level 0 has no effect and leaves no debt: the three IndentMore calls
              // that follow lead to level 3, not 2.
              W.IndentLess();
              EXPECT_EQ(W.IndentLevel(), 0);
              W.IndentMore();
              W.IndentMore();
              W.IndentMore();
              // Level 3 gives six spaces, two for each level. PutLine below adds no indentation of
              // its own, so x follows directly even though the level has dropped to 2.
              W.PutIndent();
              W.IndentLess();
              EXPECT_EQ(W.IndentLevel(), 2);
              W.PutLine("x");
              // A negative level can be set directly, and PutIndent then writes nothing, so y
              // starts its line.
              W.SetIndentLevel(-1);
              W.PutIndent();
              W.PutChar('y');
            }),
            "      x\r\ny");

  // A document starts from level 0 whatever the writer's level was.
  TXMLDocument D;
  AddElement(D, &D, "r");
  EXPECT_EQ(Capture([&](TXMLWriter& W) {
              // If level 5 carried over into the document, ten spaces would stand before the root
              // element.
              W.SetIndentLevel(5);
              W.WriteDocument(&D);
            }),
            Declaration + "<r/>\r\n");
}

// --- Layout ----------------------------------------------------------------------------

struct LayoutCase {
  const char* Name;
  // A plain function pointer, so the lambdas in the table must not capture anything. Build
  // receives an empty document and only adds to it.
  void (*Build)(TXMLDocument& D);
  std::string Expected;
};

const LayoutCase LayoutCases[] = {
    {"configuration document",
     [](TXMLDocument& D) {
       // Setting the default version explicitly gives the same declaration as leaving it empty.
       D.SetXMLVersion("1.0");
       TDOMElement* Config = AddElement(D, &D, "CONFIG");
       TDOMElement* Options = AddElement(D, Config, "EnvironmentOptions");
       AddElement(D, Options, "Item")->SetAttribute("Value", "a<b");
       AddElement(D, Config, "Name")->AppendChild(D.CreateTextNode("x&y"));
       Config->AppendChild(D.CreateComment(" note "));
       AddElement(D, Config, "Empty");
     },
     "<?xml version=\"1.0\"?>\r\n"
     "<CONFIG>\r\n"
     "  <EnvironmentOptions>\r\n"
     "    <Item Value=\"a&lt;b\"/>\r\n"
     "  </EnvironmentOptions>\r\n"
     "  <Name>x&amp;y</Name>\r\n"
     "  <!-- note -->\r\n"
     "  <Empty/>\r\n"
     "</CONFIG>\r\n"},
    {"element between texts stays on the line",
     [](TXMLDocument& D) {
       TDOMElement* P = AddElement(D, &D, "p");
       // Text on either side suppresses the line end and indentation that an element would
       // otherwise get, since added white space would become part of the text when the file is
       // read again.
       P->AppendChild(D.CreateTextNode("a"));
       AddElement(D, P, "b");
       P->AppendChild(D.CreateTextNode("c"));
     },
     Declaration + "<p>a<b/>c</p>\r\n"},
    {"end tag follows trailing text",
     [](TXMLDocument& D) {
       // The inner call runs first: r goes into the document, then p into r. Several cases below
       // nest their elements this way.
       TDOMElement* P = AddElement(D, AddElement(D, &D, "r"), "p");
       AddElement(D, P, "b");
       P->AppendChild(D.CreateTextNode("c"));
     },
     Declaration + "<r>\r\n  <p>\r\n    <b/>c</p>\r\n</r>\r\n"},
    // A CDATA section is text for the layout: nothing is added inside the element's text.
    {"CDATA alone in an element",
     [](TXMLDocument& D) {
       // The content of a CDATA section is written without escaping. Its parent treats it as text,
       // so there is no line end after the start tag and no indentation before the end tag, while
       // the section itself adds four spaces for level 2 and a line end.
       AddElement(D, AddElement(D, &D, "r"), "a")->AppendChild(D.CreateCDATASection("x<&"));
     },
     Declaration + "<r>\r\n  <a><![CDATA[x<&]]></a>\r\n</r>\r\n"},
    {"CDATA beside text",
     [](TXMLDocument& D) {
       TDOMElement* R = AddElement(D, &D, "r");
       TDOMElement* A = AddElement(D, R, "a");
       // In a, the text comes before the section and removes its indentation; in b, the text comes
       // after it and removes its line end. Each side is decided by the neighbour on that side
       // alone.
       A->AppendChild(D.CreateTextNode("t"));
       A->AppendChild(D.CreateCDATASection("c"));
       TDOMElement* B = AddElement(D, R, "b");
       B->AppendChild(D.CreateCDATASection("c"));
       B->AppendChild(D.CreateTextNode("t"));
     },
     Declaration + "<r>\r\n  <a>t<![CDATA[c]]></a>\r\n  <b><![CDATA[c]]>t</b>\r\n</r>\r\n"},
    {"CDATA between elements",
     [](TXMLDocument& D) {
       TDOMElement* P = AddElement(D, AddElement(D, &D, "r"), "p");
       AddElement(D, P, "a");
       P->AppendChild(D.CreateCDATASection("c"));
       AddElement(D, P, "b");
     },
     Declaration + "<r>\r\n  <p>\r\n    <a/><![CDATA[c]]><b/>\r\n  </p>\r\n</r>\r\n"},
    {"entity reference inline, LF in text kept",
     [](TXMLDocument& D) {
       TDOMElement* E = AddElement(D, &D, "e");
       // Only the line ends the writer adds are CR LF. A lone LF inside a value is data and is not
       // converted.
       E->AppendChild(D.CreateTextNode("a\n"));
       E->AppendChild(D.CreateEntityReference("ent"));
       E->AppendChild(D.CreateTextNode("b"));
     },
     Declaration + "<e>a\n&ent;b</e>\r\n"},
    // A reference is text for the layout: nothing is added beside it.
    {"character reference alone in an element",
     [](TXMLDocument& D) {
       AddElement(D, AddElement(D, &D, "r"), "A")->AppendChild(D.CreateEntityReference("#65"));
     },
     Declaration + "<r>\r\n  <A>&#65;</A>\r\n</r>\r\n"},
    // A reference is written as such: markup that DOM code placed inside it is not
    // written, nor does it change the layout around it.
    {"markup inside an entity reference",
     [](TXMLDocument& D) {
       TDOMElement* P = AddElement(D, AddElement(D, &D, "r"), "p");
       TDOMNode* Ref = P->AppendChild(D.CreateEntityReference("ent"));
       AddElement(D, AddElement(D, Ref, "inside"), "deeper");
       Ref->AppendChild(D.CreateComment("c"));
     },
     Declaration + "<r>\r\n  <p>&ent;</p>\r\n</r>\r\n"},
    {"entity reference alone in an element",
     [](TXMLDocument& D) { AddElement(D, &D, "A")->AppendChild(D.CreateEntityReference("ent")); },
     Declaration + "<A>&ent;</A>\r\n"},
    {"reference between two elements",
     [](TXMLDocument& D) {
       TDOMElement* P = AddElement(D, AddElement(D, &D, "r"), "p");
       // The first element keeps its indentation but loses its line end to the reference after it.
       // The second loses its indentation but keeps its line end, so the end tag of p stands on
       // its own line.
       AddElement(D, P, "a");
       P->AppendChild(D.CreateEntityReference("ent"));
       AddElement(D, P, "b");
     },
     Declaration + "<r>\r\n  <p>\r\n    <a/>&ent;<b/>\r\n  </p>\r\n</r>\r\n"},
    {"comment and CDATA beside references",
     [](TXMLDocument& D) {
       TDOMElement* P = AddElement(D, AddElement(D, &D, "r"), "p");
       P->AppendChild(D.CreateEntityReference("#x41"));
       P->AppendChild(D.CreateComment("c"));
       P->AppendChild(D.CreateEntityReference("ent"));
       P->AppendChild(D.CreateCDATASection("d"));
       P->AppendChild(D.CreateEntityReference("#x41"));
     },
     Declaration + "<r>\r\n  <p>&#x41;<!--c-->&ent;<![CDATA[d]]>&#x41;</p>\r\n</r>\r\n"},
    {"processing instructions with and without data",
     [](TXMLDocument& D) {
       D.AppendChild(D.CreateProcessingInstruction("t", "d"));
       // With empty data the space after the target is still written, giving <?t ?>.
       D.AppendChild(D.CreateProcessingInstruction("t", ""));
     },
     Declaration + "<?t d?>\r\n<?t ?>\r\n"},
    {"empty version with an encoding, no children", [](TXMLDocument& D) { D.SetEncoding("UTF-8"); },
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"},
    {"declaration values use the attribute escaping",
     [](TXMLDocument& D) {
       D.SetXMLVersion("1.1\"");
       D.SetEncoding("<x>");
     },
     "<?xml version=\"1.1&quot;\" encoding=\"&lt;x&gt;\"?>\r\n"},
    {"stylesheet line with an empty reference",
     [](TXMLDocument& D) { D.SetStylesheetType("text/xsl"); },
     Declaration + "<?xml-stylesheet type=\"text/xsl\" href=\"\"?>\r\n"},
    {"stylesheet line with a reference",
     [](TXMLDocument& D) {
       D.SetStylesheetType("text/css");
       D.SetStylesheetHRef("a&b.css");
       AddElement(D, &D, "r");
     },
     Declaration + "<?xml-stylesheet type=\"text/css\" href=\"a&amp;b.css\"?>\r\n<r/>\r\n"},
    // Document types and attributes are no children (AppendChild refuses them).
    {"an entity node writes nothing",
     [](TXMLDocument& D) {
       TDOMElement* R = AddElement(D, &D, "r");
       R->AppendChild(D.CreateEntity("ent"));
     },
     Declaration + "<r>\r\n</r>\r\n"},
    {"every top-level node from level 0",
     [](TXMLDocument& D) {
       D.AppendChild(D.CreateComment("c"));
       AddElement(D, AddElement(D, &D, "a"), "x");
       AddElement(D, &D, "b");
     },
     Declaration + "<!--c-->\r\n<a>\r\n  <x/>\r\n</a>\r\n<b/>\r\n"},
    {"empty element name", [](TXMLDocument& D) { AddElement(D, &D, ""); }, Declaration + "</>\r\n"},
    {"attributes in map order, entity references kept as references",
     [](TXMLDocument& D) {
       TDOMElement* X = AddElement(D, &D, "x");
       TDOMAttr* V = D.CreateAttribute("v");
       V->AppendChild(D.CreateTextNode("a"));
       V->AppendChild(D.CreateEntityReference("e"));
       V->AppendChild(D.CreateTextNode("b\"<"));
       X->GetAttributes()->SetNamedItem(V);
       X->SetAttribute("w", "1&2");
     },
     Declaration + "<x v=\"a&e;b&quot;&lt;\" w=\"1&amp;2\"/>\r\n"},
};

// A document type comes back as the first rewrite wrote it: an external identifier that
// ends in the spaces its missing literal left gains none before the subset.
TEST(XMLOutputLayout, DocumentTypesAreStableAcrossRewrites) {
  for (const char* Input : {"<!DOCTYPE r PUBLIC '-//td' [<!ATTLIST r a NMTOKENS #IMPLIED>]><r/>",
                            "<!DOCTYPE r SYSTEM ><r/>", "<!DOCTYPE r SYSTEM \t[]><r/>",
                            "<!DOCTYPE r SYSTEM 's'[<!--c-->]><r/>"}) {
    SCOPED_TRACE(Input);
    const std::unique_ptr<TXMLDocument> First = ReadText(Input);
    const std::string Written = Serialize(*First);
    const std::unique_ptr<TXMLDocument> Second = ReadText(Written);
    EXPECT_EQ(Serialize(*Second), Written);
  }
}

TEST(XMLOutputLayout, ExactBytes) {
  for (const LayoutCase& C : LayoutCases) {
    SCOPED_TRACE(C.Name);
    // Each case gets a new document, so no version, stylesheet or node carries over to the next.
    TXMLDocument D;
    C.Build(D);
    EXPECT_EQ(Serialize(D), C.Expected);
  }
}

// The layout before references counted as text put a line end before a reference and
// indentation after it. Such a file keeps the text it has for this reader (the line end
// after a start tag was never text) from its first rewrite on.
TEST(XMLOutputLayout, FileOfTheEarlierLayoutKeepsItsTextFromItsFirstRewriteOn) {
  std::string Text = Declaration + "<r>\r\n  <A>\r\n&#65;  </A>\r\n  <p>\r\n    <a/>\r\n&ent;    "
                                   "<b/>\r\n  </p>\r\n</r>\r\n";
  // The line end after <A> is gone, but the two spaces after &#65; were read as text and stay. In
  // p, the line end and four spaces around &ent; are text too, so the writer adds nothing beside
  // them.
  const std::string Rewritten =
      Declaration +
      "<r>\r\n  <A>&#65;  </A>\r\n  <p>\r\n    <a/>\r\n&ent;    <b/>\r\n  </p>\r\n</r>\r\n";
  // The first pass reads the earlier layout and the second reads the result of the first. Equal
  // output both times shows that repeated saving does not add or lose white space.
  for (int Rewrite = 1; Rewrite <= 2; ++Rewrite) {
    SCOPED_TRACE(Rewrite);
    // The temporary document lives until the end of this full statement, so it outlasts the call
    // that writes it.
    Text = Serialize(*ReadText(Text));
    EXPECT_EQ(Text, Rewritten);
  }
}

// The output of a document collects in blocks: values of every length, escaped bytes on
// both sides of a block boundary, and a text far larger than a block all come out whole.
TEST(XMLOutputLayout, LargeOutputAcrossBlockBoundaries) {
  TXMLDocument D;
  TDOMElement* Root = AddElement(D, &D, "r");
  std::string Expected = Declaration + "<r>\r\n";
  for (int I = 0; I < 700; ++I) {
    // Because 7 and 300 share no factor, the first 300 rounds give every length from 0 to 299
    // once, which moves the escaped pair to ever new offsets. For I = 43 the value is one v, the
    // pair and three w.
    const std::string Value = std::string(static_cast<std::size_t>(I * 7 % 300), 'v') + "&\"" +
                              std::string(static_cast<std::size_t>(I % 5), 'w');
    AddElement(D, Root, "e")->SetAttribute("a", Value);
    Expected += "  <e a=\"" + std::string(static_cast<std::size_t>(I * 7 % 300), 'v') +
                "&amp;&quot;" + std::string(static_cast<std::size_t>(I % 5), 'w') + "\"/>\r\n";
  }
  const std::string Long(200000, 't');
  AddElement(D, Root, "t")->AppendChild(D.CreateTextNode(Long + "<"));
  Expected += "  <t>" + Long + "&lt;</t>\r\n</r>\r\n";
  // Makes sure the document is long enough to mean something here: more than 196608 bytes, which
  // the long text alone exceeds.
  ASSERT_GT(Expected.size(), 3u * 64 * 1024);

  TRecordingStream Stream;
  WriteDocumentToStream(&D, Stream);
  EXPECT_EQ(Stream.DataString(), Expected);
  for (const std::string& W : Stream.Writes)
    EXPECT_FALSE(W.empty());
  std::unique_ptr<TMemoryStream> Memory(WriteDocumentToMemory(&D));
  EXPECT_EQ(Memory->DataString(), Expected);
}

TEST(XMLOutputLayout, WriteDocumentToMemoryHandsOverARewoundStream) {
  TXMLDocument D;
  AddElement(D, &D, "r");
  std::unique_ptr<TMemoryStream> Memory(WriteDocumentToMemory(&D));
  // A caller can read the result at once, without setting the position first.
  EXPECT_EQ(Memory->Position(), 0);
  EXPECT_EQ(Memory->DataString(), Declaration + "<r/>\r\n");
}

// Puts the pieces together in the order they are stored, which must be document order whichever
// thread wrote them.
std::string Joined(const TDocumentPieces& Output) {
  std::string Bytes;
  for (std::string_view Piece : Output.Pieces)
    Bytes += Piece;
  return Bytes;
}

// Cut into pieces down to single tags and leaves, on one thread or several, every layout
// comes out as the whole document does.
TEST(XMLOutputPieces, JoinedPiecesAreTheDocument) {
  // Buffers with room for everything, for nearly nothing, and grown on the way.
  const struct {
    unsigned Threads;
    std::size_t Pieces;
    // The expected size affects only how much room is set aside. A wrong value, such as 1 for a
    // whole document, must not change the bytes.
    std::int64_t ExpectedSize;
  } Cuts[] = {{1, 1, 0}, {1, 3, 100000}, {2, 5, 1}, {4, 64, 0}};
  for (const LayoutCase& C : LayoutCases) {
    TXMLDocument D;
    C.Build(D);
    for (const auto& Cut : Cuts) {
      SCOPED_TRACE(std::string(C.Name) + ", " + std::to_string(Cut.Threads) + " threads, " +
                   std::to_string(Cut.Pieces) + " pieces");
      const TDocumentPieces Output =
          WriteDocumentInPieces(&D, Cut.Threads, Cut.Pieces, Cut.ExpectedSize);
      // The requested number is an upper limit: a small document has fewer places to cut than the
      // 64 pieces asked for.
      EXPECT_LE(Output.Pieces.size(), Cut.Pieces);
      EXPECT_EQ(Joined(Output), C.Expected);
    }
  }
}

// With thresholds small enough for any document, the output for a file comes in pieces
// from 1 to 4 threads and joins to the whole document's for every layout; the product's
// thresholds write a small document whole.
TEST(XMLOutputPieces, SmallThresholdsCutEveryLayout) {
  for (const LayoutCase& C : LayoutCases) {
    TXMLDocument D;
    C.Build(D);
    const auto OldSize = static_cast<std::int64_t>(C.Expected.size());
    // Without a third argument the normal thresholds apply, and a document this small is not worth
    // dividing.
    EXPECT_EQ(WriteDocumentForFile(&D, OldSize).Pieces.size(), 1u);
    for (unsigned Threads = 1; Threads <= 4; ++Threads) {
      for (std::int64_t Size : {std::int64_t{0}, OldSize}) {
        SCOPED_TRACE(std::string(C.Name) + ", " + std::to_string(Threads) + " threads, size " +
                     std::to_string(Size));
        TWriterPieces Small;
        // With a threshold of zero, even an old size of 0 counts as large enough for writing in
        // pieces.
        Small.ParallelWriteSize = 0;
        Small.MaxWriterThreads = Threads;
        Small.PiecesPerThread = 3;
        const TDocumentPieces Output = WriteDocumentForFile(&D, Size, Small);
        EXPECT_EQ(Joined(Output), C.Expected);
        // UsefulThreads can allow fewer threads than asked for, so the expected piece count
        // follows its answer. With one useful thread the output stays whole. A document without
        // children has nothing to divide, so with more threads no count is checked for it.
        if (UsefulThreads(Threads) == 1) {
          EXPECT_EQ(Output.Pieces.size(), 1u);
        } else if (D.GetFirstChild() != nullptr) {
          EXPECT_GT(Output.Pieces.size(), 1u);
        }
      }
    }
  }
}

// A node that cannot be written fails the whole serialization, whichever thread meets it.
TEST(XMLOutputPieces, AFailingPieceFailsTheWhole) {
  TXMLDocument D;
  TDOMElement* Root = AddElement(D, &D, "r");
  for (int I = 0; I < 200; ++I)
    AddElement(D, AddElement(D, Root, "s"), "e")->SetAttribute("a", "v");
  // The failing node sits in the last of 200 sections, so the pieces before it can be written
  // without error and must not hide the failure.
  Root->GetLastChild()->AppendChild(new TFailingText(&D));
  try {
    WriteDocumentInPieces(&D, 4, 50, 0);
    FAIL() << "no exception";
  } catch (const Exception& E) {
    // The exception must reach the caller with its type and message intact, even when another
    // thread raised it.
    EXPECT_STREQ(E.what(), "value unavailable");
  }
}

// Writer threads share the document, so writing must make no node: attributes the reader
// kept as records (a raw one among them, decoded by the writer) stay as they are, and a
// node's value stays its one text child.
TEST(XMLOutputPieces, WritingMakesNothing) {
  // The text already has the writer's own layout, so reading and writing it must give the same
  // bytes back.
  const std::string Text = Declaration + "<r a=\"1\" b=\"&amp;2\">\r\n  <e c=\"3\"/>\r\n</r>\r\n";
  const std::unique_ptr<TXMLDocument> D = ReadText(Text);
  TDOMElement* Root = D->DocumentElement();
  // Asking for the item turns the first attribute from a record into a node, while b stays a
  // record. The root therefore covers both forms in one write.
  auto* First = static_cast<TDOMAttr*>(Root->Attributes()->Item(0)); // a node now
  TDOMElement* Child = TDOMElement::Cast(Root->GetFirstChild());
  ASSERT_NE(Child, nullptr);
  const TDOMNode* FirstText = First->StoredFirstChild();
  ASSERT_NE(FirstText, nullptr);

  EXPECT_EQ(Joined(WriteDocumentInPieces(D.get(), 4, 8, 0)), Text);
  // The same pointer, with no sibling after it, shows that the writer neither replaced the text
  // child nor added another.
  EXPECT_EQ(First->StoredFirstChild(), FirstText);
  EXPECT_EQ(FirstText->NextSibling(), nullptr);
  EXPECT_EQ(Root->AttributeView(1).Node, nullptr);
  // The stored bytes are still the undecoded ones from the input. The writer has to decode and
  // escape them for output without storing the result.
  EXPECT_EQ(Root->AttributeView(1).Bytes, "&amp;2");
  EXPECT_TRUE(Root->AttributeView(1).BytesRaw);
  EXPECT_EQ(Child->AttributeView(0).Node, nullptr);
}

// --- Writing files ---------------------------------------------------------------------

class XMLOutputFile : public testing::Test {
protected:
  void SetUp() override {
    std::random_device Random;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's directories.
    Dir = fs::temp_directory_path() /
          ("dirpin_xmloutput_" + std::to_string(Random()) + "_" + std::to_string(Random()));
    fs::create_directory(Dir);
    Target = Dir / "config.xml";
    AddElement(Doc, &Doc, "CONFIG")->SetAttribute("Value", "new");
    NewText = Declaration + "<CONFIG Value=\"new\"/>\r\n";
  }

  // Permissions are restored before removal because the read-only test leaves a file that some
  // systems refuse to delete. Errors go into Ignored so that a failed cleanup call does not count
  // as a test failure.
  void TearDown() override {
    std::error_code Ignored;
    for (const auto& Entry : fs::directory_iterator(Dir, Ignored))
      fs::permissions(Entry.path(), fs::perms::owner_all, Ignored);
    fs::remove_all(Dir, Ignored);
  }

  fs::path Dir, Target;
  TXMLDocument Doc;
  std::string NewText;
};

TEST_F(XMLOutputFile, CreatesAMissingFile) {
  WriteDocumentToFile(&Doc, Target.string());
  EXPECT_EQ(ReadFileBytes(Target), NewText);
}

TEST_F(XMLOutputFile, LongerFileEndsWithExactlyTheNewTextAndKeepsItsIdentity) {
  // The old content is far longer than the 46 bytes of the new text, so a missing truncation would
  // leave a tail of o characters.
  WriteFileBytes(Target, std::string(5000, 'o'));
  const fs::path Link = Dir / "link.xml";
  // Both names refer to one file. Writing a new file and renaming it over the target would leave
  // the link with the old content.
  fs::create_hard_link(Target, Link);

  WriteDocumentToFile(&Doc, Target.string());
  EXPECT_EQ(ReadFileBytes(Target), NewText);
  EXPECT_EQ(ReadFileBytes(Link), NewText); // the same file, rewritten in place
}

TEST_F(XMLOutputFile, MissingDirectoryRaisesCreateErrorAndCreatesNothing) {
  const fs::path Missing = Dir / "missing" / "config.xml";
  try {
    WriteDocumentToFile(&Doc, Missing.string());
    FAIL() << "no exception";
  } catch (const EFCreateError& E) {
    // The message carries the path exactly as the caller passed it.
    EXPECT_STREQ(E.what(), ("Unable to create file \"" + Missing.string() + "\"").c_str());
  }
  EXPECT_FALSE(fs::exists(Dir / "missing"));
}

TEST_F(XMLOutputFile, ReadOnlyFileRaisesCreateErrorAndStaysUnchanged) {
  WriteFileBytes(Target, "old content");
  // The test needs a system that refuses to open this file for writing. On POSIX systems
  // permission bits do not hold back a superuser, so it has to run as an ordinary user.
  fs::permissions(Target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_THROW(WriteDocumentToFile(&Doc, Target.string()), EFCreateError);
  EXPECT_EQ(ReadFileBytes(Target), "old content");
}

TEST_F(XMLOutputFile, SerializationFailureLeavesTheFileUntouched) {
  WriteFileBytes(Target, "old content");
  // The writer meets this node after the declaration and the start tag. The old content can
  // survive only if the file is left alone until the whole document has been serialized.
  Doc.DocumentElement()->AppendChild(new TFailingText(&Doc));
  EXPECT_THROW(WriteDocumentToFile(&Doc, Target.string()), Exception);
  EXPECT_EQ(ReadFileBytes(Target), "old content");
}

// A file large enough to be serialized on several threads gets exactly the document's
// bytes; a failure on the way still leaves it untouched.
TEST_F(XMLOutputFile, LargeFileGetsTheWholeDocumentOrStaysUntouched) {
  TDOMElement* Root = Doc.DocumentElement();
  // Each section takes at least 53 bytes in the output, so 20000 of them make more than a million
  // bytes.
  for (int I = 0; I < 20000; ++I) {
    TDOMElement* Section = AddElement(Doc, Root, "Section");
    AddElement(Doc, Section, "Item")->SetAttribute("Value", "v&" + std::to_string(I));
    Section->AppendChild(Doc.CreateTextNode("t"));
  }
  std::unique_ptr<TMemoryStream> Memory(WriteDocumentToMemory(&Doc));
  const std::string Expected = Memory->DataString();
  // The old file is 100 bytes longer than the new text, so one file serves two purposes: it is
  // large enough for writing on several threads, and it shows any tail left behind.
  const std::string Old(Expected.size() + 100, 'o');
  ASSERT_GT(Old.size(), 512u * 1024);

  WriteFileBytes(Target, Old);
  WriteDocumentToFile(&Doc, Target.string());
  EXPECT_EQ(ReadFileBytes(Target), Expected);

  // The first write replaced the old content, so it must be put back before the failure is tried.
  WriteFileBytes(Target, Old);
  // This time the failing node is in the first section, so the failure can come while other
  // threads are still writing later pieces.
  Root->GetFirstChild()->AppendChild(new TFailingText(&Doc));
  EXPECT_THROW(WriteDocumentToFile(&Doc, Target.string()), Exception);
  EXPECT_EQ(ReadFileBytes(Target), Old);
}

#ifndef _WIN32
TEST_F(XMLOutputFile, FileSizeLimitRaisesWriteErrorAndKeepsTheOldBytes) {
  const std::string Old(100, 'o');
  WriteFileBytes(Target, Old);
  // The comment alone is 8000 bytes, which takes the new text past the 4096-byte limit set below,
  // while the old 100 bytes fit well within it.
  Doc.DocumentElement()->AppendChild(Doc.CreateComment(std::string(8000, 'c')));

  // The size limit and the signal setting apply to a whole process, and an ordinary process cannot
  // raise a hard limit again. A child process keeps both away from the remaining tests.
  const pid_t Child = fork();
  ASSERT_NE(Child, -1);
  if (Child == 0) {
    // Exit status: 0 for the expected error, 1 for a success, 2 for anything else.
    std::signal(SIGXFSZ, SIG_IGN);
    // Exceeding this limit normally ends the process with SIGXFSZ. With the signal ignored, the
    // write call fails instead, and the writer can report it as an exception.
    rlimit Limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &Limit) != 0)
      _exit(3);
    try {
      WriteDocumentToFile(&Doc, Target.string());
    } catch (const EWriteError& E) {
      // The child must leave through _exit: a normal return would continue into TearDown and the
      // remaining tests, and would delete the directory the parent still has to check.
      _exit(std::string(E.what()) == "Unable to write file \"" + Target.string() + "\"" ? 0 : 2);
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  // A child ended by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  // Checked in the parent, after the child has ended, so it sees what the failed write really left
  // on disk.
  EXPECT_EQ(ReadFileBytes(Target), Old);
}
#endif

} // namespace
} // namespace tes
