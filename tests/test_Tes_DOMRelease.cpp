// A document goes the same way whether it discards its node pools whole or destroys its
// nodes one by one: no pool and no heap memory stays behind (the sanitizer builds check
// the heap), and every node its caller keeps stays valid after the document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "ReaderOracle.h"
#include "support/Streams.h"
#include "xml/Tes_DOM.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

using namespace tes;
using namespace tes::test;

namespace {

class ReleaseByPages : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    FSaved = TDOMDocument::ReleaseByPages();
    TDOMDocument::SetReleaseByPages(GetParam());
    delete new TXMLDocument; // the shared pool, made at the first node, is there to stay
  }
  void TearDown() override { TDOMDocument::SetReleaseByPages(FSaved); }

  // What destroying Doc did: how many pools were discarded, and whether every pool made
  // since Baseline is gone.
  struct TOutcome {
    std::size_t Discarded;
    bool PoolsGone;
  };
  static TOutcome Destroy(std::unique_ptr<TXMLDocument>& Doc, std::size_t Baseline) {
    const std::size_t Before = TDOMNodePool::DiscardedCount();
    Doc.reset();
    return {TDOMNodePool::DiscardedCount() - Before, TDOMNodePool::LiveCount() == Baseline};
  }

private:
  bool FSaved = true;
};

// Every part a node can hold outside its pool: long names and values (heap strings), a
// map past its scanned size (its name index, items that keep their names), a value
// larger than a page block, an entity with its identifiers, character data of each kind,
// and children enough for a child-name index.
std::string RichDocument() {
  std::string Attributes;
  for (int I = 0; I < 12; ++I)
    Attributes += " AttributeNameLongerThanAString" + std::to_string(I) + "=\"v\"";
  std::string Children;
  for (int I = 0; I < 8; ++I)
    Children += "<ChildWithAVeryLongName" + std::to_string(I % 3) + "/>";
  return "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE root [<!ENTITY ent \"an entity value of some length to keep\">]>\n"
         "<root>\n"
         "  <Many" +
         Attributes + ">" + Children +
         "</Many>\n"
         "  <Big Value=\"" +
         std::string(5000, 'x') +
         "\" Refs=\"a &amp; b &lt; c\"/>\n"
         "  <Text>" +
         std::string(100, 't') + "<![CDATA[" + std::string(40, 'c') + "]]>" + "<!--" +
         std::string(40, 'm') + "--><?target " + std::string(40, 'p') +
         "?></Text>\n"
         "  <Ref Value=\"x&ent;y\">&ent;</Ref>\n"
         "</root>\n";
}

// Uses of the document that leave parts of their own: a built child-name index, an
// attribute asked for as a node, a renamed node.
void Touch(TXMLDocument& Doc) {
  TDOMElement* Root = Doc.DocumentElement();
  ASSERT_NE(Root, nullptr);
  auto* Many = TDOMElement::Cast(Root->FindNode("Many"));
  ASSERT_NE(Many, nullptr);
  Many->FindNode("ChildWithAVeryLongName1");
  Many->FindNode("ChildWithAVeryLongName2");
  ASSERT_NE(Many->GetAttributeNode("AttributeNameLongerThanAString3"), nullptr);
  auto* Big = TDOMElement::Cast(Root->FindNode("Big"));
  ASSERT_NE(Big, nullptr);
  ASSERT_NE(Big->GetAttributeNode("Refs"), nullptr);
  Big->SetNodeName("BigRenamedToANameOfItsOwnThatIsLong");
  Root->AppendChild(Doc.CreateTextNode(std::string(64, 'n')));
}

TEST_P(ReleaseByPages, ReadDocumentsLeaveNothingBehind) {
  const std::string Input = RichDocument();
  struct TCase {
    const char* Name;
    std::function<TParseResult()> Read;
  };
  const TCase Cases[] = {
      {"one thread", [&] { return Parse(Input); }},
      {"in pieces", [&] { return ParseInPieces(Input, 1, 16); }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::size_t Baseline = TDOMNodePool::LiveCount();
    TParseResult Result = Case.Read();
    ASSERT_FALSE(Result.Failed) << Result.Message;
    Touch(*Result.Doc);
    const TOutcome Outcome = Destroy(Result.Doc, Baseline);
    EXPECT_TRUE(Outcome.PoolsGone);
    if (GetParam())
      EXPECT_GE(Outcome.Discarded, 1u);
    else
      EXPECT_EQ(Outcome.Discarded, 0u);
  }
}

// Whatever the caller keeps holds its pool: the document then destroys its nodes one by
// one, and the kept node is whole after it.
TEST_P(ReleaseByPages, WhatTheCallerKeepsOutlivesTheDocument) {
  struct TCase {
    const char* Name;
    std::function<TDOMNode*(TXMLDocument&)> Keep;
  };
  const std::string LongValue(80, 'v');
  const TCase Cases[] = {
      {"a factory's node never linked",
       [&](TXMLDocument& Doc) -> TDOMNode* {
         TDOMElement* Kept = Doc.CreateElement("Kept");
         Kept->SetAttribute("Value", LongValue);
         Kept->AppendChild(Doc.CreateElement("Child"));
         return Kept;
       }},
      {"an attribute a map handed back",
       [&](TXMLDocument& Doc) -> TDOMNode* {
         TDOMElement* Root = Doc.DocumentElement();
         Root->SetAttribute("Value", LongValue);
         TDOMAttr* Other = Doc.CreateAttribute("Value");
         Other->SetNodeValue("other");
         TDOMNode* Replaced = Root->GetAttributes()->SetNamedItem(Other);
         EXPECT_NE(Replaced, nullptr);
         return Replaced;
       }},
      {"a deep copy",
       [&](TXMLDocument& Doc) -> TDOMNode* {
         auto* Many = TDOMElement::Cast(Doc.DocumentElement()->FindNode("Many"));
         Many->SetAttribute("Value", LongValue);
         return Many->CloneNode(true, &Doc);
       }},
      {"a node of the heap holding the document's nodes",
       [&](TXMLDocument& Doc) -> TDOMNode* {
         auto* Kept = new TDOMElement(&Doc);
         Kept->SetAttribute("Value", LongValue);
         Kept->AppendChild(Doc.CreateElement("Child"));
         return Kept;
       }},
      {"a node of the heap holding the document's attribute in its map",
       [&](TXMLDocument& Doc) -> TDOMNode* {
         auto* Kept = new TDOMElement(&Doc);
         TDOMAttr* Attribute = Doc.CreateAttribute("Value");
         Attribute->SetNodeValue(LongValue);
         Kept->GetAttributes()->SetNamedItem(Attribute);
         Kept->AppendChild(new TDOMText(&Doc));
         return Kept;
       }},
      {"a node its caller placed in the pool",
       [&](TXMLDocument& Doc) -> TDOMNode* {
         auto* Kept = new (Doc.NodePool()) TDOMElement(&Doc);
         Kept->SetAttribute("Value", LongValue);
         Kept->AppendChild(Doc.CreateElement("Child"));
         return Kept;
       }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::size_t Baseline = TDOMNodePool::LiveCount();
    TParseResult Result = Parse(RichDocument());
    ASSERT_FALSE(Result.Failed) << Result.Message;
    std::unique_ptr<TDOMNode> Kept(Case.Keep(*Result.Doc));
    const TOutcome Outcome = Destroy(Result.Doc, Baseline);
    EXPECT_EQ(Outcome.Discarded, 0u);
    EXPECT_FALSE(Outcome.PoolsGone);
    // Whole after its document: its name, its value, its attribute, its child.
    Kept->SetNodeName("Renamed");
    EXPECT_EQ(Kept->NodeName(), "Renamed");
    if (Kept->NodeType() == ATTRIBUTE_NODE) {
      EXPECT_EQ(Kept->GetNodeValue(), LongValue);
    } else {
      auto* Element = TDOMElement::Cast(Kept.get());
      ASSERT_NE(Element, nullptr);
      EXPECT_EQ(Element->GetAttribute("Value"), LongValue);
      ASSERT_NE(Element->GetFirstChild(), nullptr);
      EXPECT_FALSE(Element->GetFirstChild()->NodeName().empty());
    }
    Kept.reset();
    EXPECT_EQ(TDOMNodePool::LiveCount(), Baseline);
  }
}

// A node of the heap is the caller's whole: what it was given before its document went is
// there after it, and changing it then reaches nothing of the document.
TEST_P(ReleaseByPages, NodesOfTheHeapAreChangedAfterTheirDocument) {
  const std::size_t Baseline = TDOMNodePool::LiveCount();
  auto Doc = std::make_unique<TXMLDocument>();
  Doc->AppendChild(Doc->CreateElement("r"));
  std::unique_ptr<TDOMElement> Element(new TDOMElement(Doc.get()));
  Element->SetAttribute("Value", "before");
  Element->SetNamedValue("Record", "kept");
  std::unique_ptr<TDOMAttr> Attribute(new TDOMAttr(Doc.get()));
  Attribute->SetNodeValue("before");
  EXPECT_TRUE(Destroy(Doc, Baseline).PoolsGone);

  EXPECT_EQ(Element->GetAttribute("Value"), "before");
  EXPECT_EQ(Element->GetAttribute("Record"), "kept");
  Element->SetAttribute("Value", "after");
  EXPECT_TRUE(Element->AddNamedValue("Added", "1"));
  EXPECT_FALSE(Element->AddNamedValue("Added", "2"));
  Element->SetNodeName("renamed");
  for (int I = 0; I < 12; ++I) // enough for a child-name index and a map's name index
    Element->SetAttribute("n" + std::to_string(I), std::to_string(I));
  EXPECT_EQ(Element->GetAttribute("Value"), "after");
  EXPECT_EQ(Element->GetAttribute("Added"), "1");
  EXPECT_EQ(Element->GetAttribute("n11"), "11");
  EXPECT_EQ(Element->GetAttributeNode("Record")->GetNodeValue(), "kept");
  Attribute->SetNodeValue("after");
  EXPECT_EQ(Attribute->GetNodeValue(), "after");
  EXPECT_EQ(TDOMNodePool::LiveCount(), Baseline);
}

// Nodes that do not lie in the document's pools but stand in its tree are destroyed with
// it as usual, and so are the pool's nodes below them.
TEST_P(ReleaseByPages, NodesOfTheHeapInTheTreeGoWithIt) {
  const std::size_t Baseline = TDOMNodePool::LiveCount();
  TParseResult Result = Parse(RichDocument());
  ASSERT_FALSE(Result.Failed) << Result.Message;
  TXMLDocument& Doc = *Result.Doc;
  auto* FromHeap = new TDOMElement(&Doc);
  FromHeap->SetNodeName("FromTheHeap");
  FromHeap->AppendChild(Doc.CreateTextNode(std::string(64, 'h')));
  Doc.DocumentElement()->AppendChild(FromHeap);
  auto* Attribute = new TDOMAttr(&Doc);
  Attribute->SetNodeName("HeapAttribute");
  Attribute->SetNodeValue(std::string(64, 'a'));
  Doc.DocumentElement()->GetAttributes()->SetNamedItem(Attribute);
  EXPECT_TRUE(Destroy(Result.Doc, Baseline).PoolsGone);
}

// A node linked back into the tree is the tree's again: nothing is kept.
TEST_P(ReleaseByPages, ANodeLinkedBackIsTheTreesAgain) {
  const std::size_t Baseline = TDOMNodePool::LiveCount();
  TParseResult Result = Parse(RichDocument());
  ASSERT_FALSE(Result.Failed) << Result.Message;
  TXMLDocument& Doc = *Result.Doc;
  TDOMElement* Root = Doc.DocumentElement();
  TDOMElement* Made = Doc.CreateElement("Made");
  Made->SetAttribute("Value", "1");
  Root->InsertBefore(Made, Root->GetFirstChild());
  Root->AppendChild(Root->FindNode("Many")->CloneNode(true, &Doc));
  Root->SetAttribute("Value", "1");
  TDOMAttr* Other = Doc.CreateAttribute("Value");
  delete Root->GetAttributes()->SetNamedItem(Other);
  const TOutcome Outcome = Destroy(Result.Doc, Baseline);
  EXPECT_TRUE(Outcome.PoolsGone);
  EXPECT_EQ(Outcome.Discarded, GetParam() ? 1u : 0u);
}

// A document read as the entry points read it, keeping its input, which plain attribute
// values view: at once, or in pieces of a few bytes on helper threads (whose pools then
// hold the records).
std::unique_ptr<TXMLDocument> ReadKeepingInput(const std::string& Input, bool InPieces) {
  auto* Buffer = static_cast<char*>(std::malloc(Input.size() + 1));
  std::memcpy(Buffer, Input.data(), Input.size() + 1);
  TXMLReader Reader;
  Reader.SetInputKept(true);
  Reader.SetReadAhead(InPieces);
  if (InPieces)
    Reader.SetPieceSizes(1, 16);
  try {
    Reader.ReadDocument(Buffer, Input.size(), "kept.xml");
  } catch (...) {
    delete Reader.TargetDocument();
    std::free(Buffer);
    throw;
  }
  std::unique_ptr<TXMLDocument> Doc(Reader.TargetDocument());
  Doc->KeepInput(Buffer, std::free);
  return Doc;
}

// A subtree that leaves the tree of a document read from its kept input, into a node its
// caller holds, reads its values after the document as before it: they are its own, or
// the input lives on for it. So does a copy of it made for another document afterwards.
TEST_P(ReleaseByPages, ASubtreeMovedOutOfAReadTreeKeepsItsValues) {
  std::string Items;
  for (int I = 0; I < 40; ++I)
    Items += "<e a=\"value" + std::to_string(I) + "\" b=\"x &amp; y\"/>";
  const std::string Input = "<r>" + Items + "</r>";
  struct TMove {
    const char* Name;
    std::function<void(TDOMElement& Holder, TDOMNode* Moved)> Move;
  };
  const TMove Moves[] = {
      {"AppendChild", [](TDOMElement& Holder, TDOMNode* Moved) { Holder.AppendChild(Moved); }},
      {"InsertBefore",
       [](TDOMElement& Holder, TDOMNode* Moved) {
         Holder.AppendChild(Holder.OwnerDocument()->CreateTextNode("t"));
         Holder.InsertBefore(Moved, Holder.GetFirstChild());
       }},
      {"ReplaceChild",
       [](TDOMElement& Holder, TDOMNode* Moved) {
         Holder.AppendChild(Holder.OwnerDocument()->CreateTextNode("t"));
         Holder.ReplaceChild(Moved, Holder.GetFirstChild());
       }},
  };
  for (const bool InPieces : {false, true})
    for (const TMove& Move : Moves) {
      SCOPED_TRACE(std::string(Move.Name) + (InPieces ? ", read in pieces" : ""));
      const std::size_t Baseline = TDOMNodePool::LiveCount();
      std::unique_ptr<TXMLDocument> Doc = ReadKeepingInput(Input, InPieces);
      std::unique_ptr<TDOMElement> Holder(Doc->CreateElement("holder"));
      // The last element, which a piece's pool holds when read in pieces.
      Move.Move(*Holder, Doc->DocumentElement()->GetLastChild());
      Doc.reset();

      auto* Kept = TDOMElement::Cast(Holder->GetFirstChild());
      ASSERT_NE(Kept, nullptr);
      EXPECT_EQ(Kept->GetAttribute("a"), "value39");
      const TDOMNamedNodeMap::TItemView View = Kept->AttributeView(1);
      EXPECT_EQ(std::string(View.Bytes), "x &amp; y");
      {
        TXMLDocument Other;
        Other.AppendChild(Kept->CloneNode(true, &Other));
        std::unique_ptr<TMemoryStream> Written(WriteDocumentToMemory(&Other));
        EXPECT_NE(Written->DataString().find("<e a=\"value39\" b=\"x &amp; y\"/>"),
                  std::string::npos)
            << Written->DataString();
      }
      EXPECT_EQ(Kept->GetAttribute("b"), "x & y");
      Holder.reset();
      EXPECT_EQ(TDOMNodePool::LiveCount(), Baseline);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, ReleaseByPages, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Discarded" : "NodeByNode"; });

} // namespace
