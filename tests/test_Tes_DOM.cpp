// Tests of the document object model: refusals and their messages, ownership of nodes,
// the child-name index and its choice among equal names, attributes and named node maps,
// character data, document factories, cloning and node lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/AVL_Tree.h"
#include "xml/Tes_DOM.h"

namespace tes {
namespace {

// --- Helpers -------------------------------------------------------------------------

// Names of logged nodes in the order their destruction began.
std::vector<std::string> DestroyLog;

template <class Base> class TLogged : public Base {
public:
  using Base::Base;
  ~TLogged() override { DestroyLog.push_back(this->NodeName()); }
};

TLogged<TDOMElement>* LoggedElement(TDOMDocument& Doc, const std::string& Name) {
  auto* E = new TLogged<TDOMElement>(&Doc);
  E->SetNodeName(Name);
  return E;
}

// A node of type 11, which no class of the model carries.
class TFragment : public TDOMNode_WithChildren {
public:
  explicit TFragment(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
    FNodeType = DOCUMENT_FRAGMENT_NODE;
    SetNodeName("#document-fragment");
  }
  const char* ClassName() const override { return "TFragment"; }
};

// A document that can be given a Doctype, as the reader's document class does.
class TDocWithDoctype : public TXMLDocument {
public:
  void SetDoctype(TDOMDocumentType* D) { FDoctype = D; }
};

// The tree below N as "name(child,child)", checking every link on the way: a broken
// link shows up as "!" in the result.
std::string Shape(TDOMNode* N) {
  std::string S = N->NodeName();
  TDOMNode* First = N->GetFirstChild();
  if (First == nullptr)
    return N->GetLastChild() == nullptr ? S : S + "!";
  S += "(";
  const TDOMNode* Previous = nullptr;
  for (TDOMNode* C = First; C != nullptr; C = C->NextSibling()) {
    if (C->ParentNode() != N || C->PreviousSibling() != Previous)
      S += "!";
    if (Previous != nullptr)
      S += ",";
    S += Shape(C);
    Previous = C;
  }
  if (N->GetLastChild() != Previous)
    S += "!";
  return S + ")";
}

std::vector<TDOMNode*> Children(TDOMNode* N) {
  std::vector<TDOMNode*> Result;
  for (TDOMNode* C = N->GetFirstChild(); C != nullptr; C = C->NextSibling())
    Result.push_back(C);
  return Result;
}

TDOMElement* AppendElements(TDOMDocument& Doc, TDOMNode* Parent,
                            const std::vector<std::string>& Names) {
  TDOMElement* Last = nullptr;
  for (const std::string& Name : Names)
    Last = static_cast<TDOMElement*>(Parent->AppendChild(Doc.CreateElement(Name)));
  return Last;
}

// --- Errors and node lists -----------------------------------------------------------

TEST(DOMError, EachClassCarriesItsCodeAndNamesItselfInTheMessage) {
  struct Case {
    void (*Raise)();
    const char* ClassName;
    std::int32_t Code;
    const char* Message;
  };
  const Case Cases[] = {
      {[] { throw EDOMIndexSize("S"); }, "EDOMIndexSize", 1, "EDOMIndexSize in S"},
      {[] { throw EDOMHierarchyRequest("NodeWC.RemoveChild"); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.RemoveChild"},
      {[] { throw EDOMWrongDocument("S"); }, "EDOMWrongDocument", 4, "EDOMWrongDocument in S"},
      {[] { throw EDOMNotSupported("S"); }, "EDOMNotSupported", 9, "EDOMNotSupported in S"},
      {[] { throw EDOMInUseAttribute(""); }, "EDOMInUseAttribute", 10, "EDOMInUseAttribute in "},
      {[] { throw EDOMError(7, "S"); }, "EDOMError", 7, "EDOMError in S"},
  };
  for (const Case& C : Cases) {
    try {
      C.Raise();
    } catch (const Exception& E) {
      auto* DOMError = dynamic_cast<const EDOMError*>(&E);
      ASSERT_NE(DOMError, nullptr) << C.ClassName;
      EXPECT_STREQ(E.ClassName(), C.ClassName);
      EXPECT_EQ(DOMError->Code(), C.Code);
      EXPECT_STREQ(E.what(), C.Message);
    }
  }
}

TEST(DOMNodeList, GetChildNodesIsReferenceCountedAndUnfiltered) {
  TXMLDocument Doc;
  TDOMElement* E = AppendElements(Doc, &Doc, {"e"});
  TDOMNodeList* List = E->GetChildNodes();
  EXPECT_EQ(List->RefCount(), 1);
  EXPECT_EQ(List->BaseNode(), E);
  EXPECT_EQ(List->Filter(), "*");
  EXPECT_FALSE(List->FilterActive());
  EXPECT_EQ(List->AddRef(), 2);
  EXPECT_EQ(List->Release(), 1);
  EXPECT_EQ(List->Release(), 0); // destroyed here; the leak checker sees it go
  EXPECT_EQ(Doc.DocumentElement(), E);

  for (const char* Filter : {"", "x", "**"}) {
    auto* Filtered = new TDOMNodeList(E, Filter);
    EXPECT_TRUE(Filtered->FilterActive()) << '"' << Filter << '"';
    Filtered->Release();
  }
}

// --- Refusals ------------------------------------------------------------------------

// Doc: #document(R(A(A1),B,#text,#comment)) with R's attributes a="1" b="2" and a
// doctype, plus detached nodes of Doc and of Other.
struct TTree {
  TDocWithDoctype Doc;
  TXMLDocument Other;
  TDOMElement* R;
  TDOMElement* A;
  TDOMElement* A1;
  TDOMElement* B;
  TDOMText* Text;
  TDOMComment* Comment;
  std::unique_ptr<TDOMElement> Loose;
  std::unique_ptr<TDOMElement> Foreign;
  std::unique_ptr<TFragment> Fragment;
  std::unique_ptr<TDOMAttr> ForeignAttr;
  std::unique_ptr<TDOMAttr> LooseAttr;
  std::unique_ptr<TDOMDocumentType> LooseDoctype;

  TTree() {
    R = AppendElements(Doc, &Doc, {"R"});
    A = AppendElements(Doc, R, {"A"});
    A1 = AppendElements(Doc, A, {"A1"});
    B = AppendElements(Doc, R, {"B"});
    Text = static_cast<TDOMText*>(R->AppendChild(Doc.CreateTextNode("t")));
    Comment = static_cast<TDOMComment*>(R->AppendChild(Doc.CreateComment("c")));
    Loose.reset(Doc.CreateElement("L"));
    Foreign.reset(Other.CreateElement("F"));
    Fragment.reset(new TFragment(&Doc));
    ForeignAttr.reset(Other.CreateAttribute("n"));
    LooseAttr.reset(Doc.CreateAttribute("n"));
    LooseDoctype.reset(new TDOMDocumentType(&Doc));
    R->SetAttribute("a", "1");
    R->SetAttribute("b", "2");
    Doc.SetDoctype(new TDOMDocumentType(&Doc));
  }
};

TEST(DOMRefusal, RaisesTheExactErrorAndLeavesTheTreeAsItWas) {
  struct Case {
    const char* Operation;
    void (*Run)(TTree&);
    const char* ClassName;
    std::int32_t Code;
    const char* Message;
  };
  const Case Cases[] = {
      {"InsertBefore on text", [](TTree& T) { T.Text->InsertBefore(T.Loose.get(), nullptr); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in Node.InsertBefore"},
      {"ReplaceChild on text", [](TTree& T) { T.Text->ReplaceChild(T.Loose.get(), T.A); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in Node.ReplaceChild"},
      {"RemoveChild on text", [](TTree& T) { T.Text->RemoveChild(T.A); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in Node.RemoveChild"},
      {"AppendChild on text, argument ignored",
       [](TTree& T) { T.Text->AppendChild(T.Foreign.get()); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in Node.AppendChild"},
      {"AppendChild on comment", [](TTree& T) { T.Comment->AppendChild(T.Loose.get()); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in Node.AppendChild"},
      {"InsertBefore, node of another document",
       [](TTree& T) { T.R->InsertBefore(T.Foreign.get(), T.B); }, "EDOMWrongDocument", 4,
       "EDOMWrongDocument in NodeWC.InsertBefore"},
      {"InsertBefore, wrong document checked before the reference child",
       [](TTree& T) { T.R->InsertBefore(T.Foreign.get(), T.A1); }, "EDOMWrongDocument", 4,
       "EDOMWrongDocument in NodeWC.InsertBefore"},
      {"InsertBefore, reference child of another parent",
       [](TTree& T) { T.R->InsertBefore(T.Loose.get(), T.A1); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"InsertBefore, node itself", [](TTree& T) { T.A->InsertBefore(T.A, T.A1); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"InsertBefore, an ancestor", [](TTree& T) { T.A->InsertBefore(T.R, T.A1); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"InsertBefore, fragment", [](TTree& T) { T.R->InsertBefore(T.Fragment.get(), T.B); },
       "EDOMNotSupported", 9, "EDOMNotSupported in NodeWC.InsertBefore for DocumentFragment"},
      {"InsertBefore with null reference checks as AppendChild",
       [](TTree& T) { T.R->InsertBefore(T.Foreign.get(), nullptr); }, "EDOMWrongDocument", 4,
       "EDOMWrongDocument in NodeWC.AppendChild"},
      {"AppendChild, node of another document", [](TTree& T) { T.R->AppendChild(T.Foreign.get()); },
       "EDOMWrongDocument", 4, "EDOMWrongDocument in NodeWC.AppendChild"},
      {"AppendChild, node itself", [](TTree& T) { T.A->AppendChild(T.A); }, "EDOMHierarchyRequest",
       3, "EDOMHierarchyRequest in NodeWC.AppendChild (cycle in tree)"},
      {"AppendChild, its parent", [](TTree& T) { T.A1->AppendChild(T.A); }, "EDOMHierarchyRequest",
       3, "EDOMHierarchyRequest in NodeWC.AppendChild (cycle in tree)"},
      {"AppendChild, the document", [](TTree& T) { T.A1->AppendChild(&T.Doc); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.AppendChild (cycle in tree)"},
      {"AppendChild, fragment", [](TTree& T) { T.R->AppendChild(T.Fragment.get()); },
       "EDOMNotSupported", 9, "EDOMNotSupported in NodeWC.AppendChild for DocumentFragments"},
      {"RemoveChild, a grandchild", [](TTree& T) { T.R->RemoveChild(T.A1); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.RemoveChild"},
      {"RemoveChild, a detached node", [](TTree& T) { T.R->RemoveChild(T.Loose.get()); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.RemoveChild"},
      {"ReplaceChild, node of another document",
       [](TTree& T) { T.R->ReplaceChild(T.Foreign.get(), T.A); }, "EDOMWrongDocument", 4,
       "EDOMWrongDocument in NodeWC.InsertBefore"},
      {"ReplaceChild, old child of another parent",
       [](TTree& T) { T.R->ReplaceChild(T.Loose.get(), T.A1); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"ReplaceChild by an ancestor", [](TTree& T) { T.A->ReplaceChild(T.R, T.A1); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"CloneNode of a TXMLDocument", [](TTree& T) { T.Doc.CloneNode(true, &T.Other); },
       "EDOMNotSupported", 9, "EDOMNotSupported in CloneNode not implemented for TXMLDocument"},
      {"CloneNode of a processing instruction",
       [](TTree& T) {
         std::unique_ptr<TDOMNode> PI(T.Doc.CreateProcessingInstruction("t", "d"));
         PI->CloneNode(false, &T.Doc);
       },
       "EDOMNotSupported", 9,
       "EDOMNotSupported in CloneNode not implemented for TDOMProcessingInstruction"},
      {"CloneNode of an entity",
       [](TTree& T) {
         std::unique_ptr<TDOMNode> N(T.Doc.CreateEntity("e"));
         N->CloneNode(true, &T.Doc);
       },
       "EDOMNotSupported", 9, "EDOMNotSupported in CloneNode not implemented for TDOMEntity"},
      // An attribute, a document type and a document are no children, wherever they
      // are offered: each has its owner already, or is the owner.
      {"AppendChild, an attribute in its map",
       [](TTree& T) { T.B->AppendChild(T.R->GetAttributeNode("a")); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.AppendChild"},
      {"AppendChild, a detached attribute",
       [](TTree& T) { T.Loose->AppendChild(T.LooseAttr.get()); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.AppendChild"},
      {"AppendChild, the doctype", [](TTree& T) { T.R->AppendChild(T.Doc.Doctype()); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.AppendChild"},
      {"AppendChild, a detached document type",
       [](TTree& T) { T.Loose->AppendChild(T.LooseDoctype.get()); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.AppendChild"},
      {"AppendChild, the document into a detached node",
       [](TTree& T) { T.Loose->AppendChild(&T.Doc); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.AppendChild"},
      {"InsertBefore, an attribute in its map",
       [](TTree& T) { T.R->InsertBefore(T.R->GetAttributeNode("a"), T.B); }, "EDOMHierarchyRequest",
       3, "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"InsertBefore, the doctype", [](TTree& T) { T.R->InsertBefore(T.Doc.Doctype(), T.B); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"ReplaceChild by a detached attribute",
       [](TTree& T) { T.R->ReplaceChild(T.LooseAttr.get(), T.B); }, "EDOMHierarchyRequest", 3,
       "EDOMHierarchyRequest in NodeWC.InsertBefore"},
      {"ReplaceChild by the document", [](TTree& T) { T.Loose->ReplaceChild(&T.Doc, nullptr); },
       "EDOMHierarchyRequest", 3, "EDOMHierarchyRequest in NodeWC.AppendChild"},
      {"SetNamedItem, an attribute another element holds",
       [](TTree& T) { T.B->GetAttributes()->SetNamedItem(T.R->GetAttributeNode("a")); },
       "EDOMInUseAttribute", 10, "EDOMInUseAttribute in NamedNodeMap.SetNamedItem"},
      {"renaming an attribute to the name of another of its element",
       [](TTree& T) { T.R->GetAttributeNode("b")->SetNodeName("a"); }, "EDOMInUseAttribute", 10,
       "EDOMInUseAttribute in Attr.SetNodeName"},
      {"CloneNode names the most derived class",
       [](TTree& T) { T.Fragment->CloneNode(true, &T.Doc); }, "EDOMNotSupported", 9,
       "EDOMNotSupported in CloneNode not implemented for TFragment"},
      {"SetNamedItem, attribute of another document",
       [](TTree& T) { T.A->GetAttributes()->SetNamedItem(T.ForeignAttr.get()); },
       "EDOMWrongDocument", 4, "EDOMWrongDocument in NamedNodeMap.SetNamedItem"},
      {"InsertData beyond the end", [](TTree& T) { T.Text->InsertData(2, "x"); }, "EDOMIndexSize",
       1, "EDOMIndexSize in CharacterData.InsertData"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Operation);
    TTree T;
    const std::string Before = Shape(&T.Doc);
    try {
      C.Run(T);
      ADD_FAILURE() << "no exception";
    } catch (const EDOMError& E) {
      EXPECT_STREQ(E.ClassName(), C.ClassName);
      EXPECT_EQ(E.Code(), C.Code);
      EXPECT_STREQ(E.what(), C.Message);
    }
    EXPECT_EQ(Shape(&T.Doc), Before);
    EXPECT_EQ(T.Text->NodeValue(), "t");
    EXPECT_EQ(T.Loose->ParentNode(), nullptr);
    EXPECT_FALSE(T.Loose->HasChildNodes());
    EXPECT_EQ(T.R->Attributes()->Length(), 2);
    EXPECT_EQ(T.R->GetAttribute("a"), "1");
    EXPECT_EQ(T.R->GetAttribute("b"), "2");
    EXPECT_TRUE(T.B->HasNoAttributes());
  }
}

TEST(DOMRefusal, PlainDocumentRefusesThreeFactories) {
  TDOMDocument Doc;
  struct Case {
    void (*Run)(TDOMDocument&);
    const char* Message;
  };
  const Case Cases[] = {
      {[](TDOMDocument& D) { D.CreateCDATASection("x"); },
       "EDOMNotSupported in DOMDocument.CreateCDATASection"},
      {[](TDOMDocument& D) { D.CreateProcessingInstruction("t", "d"); },
       "EDOMNotSupported in DOMDocument.CreateProcessingInstruction"},
      {[](TDOMDocument& D) { D.CreateEntityReference("e"); },
       "EDOMNotSupported in DOMDocument.CreateEntityReference"},
      {[](TDOMDocument& D) { D.CloneNode(false, &D); },
       "EDOMNotSupported in CloneNode not implemented for TDOMDocument"},
  };
  for (const Case& C : Cases) {
    try {
      C.Run(Doc);
      ADD_FAILURE() << "no exception for " << C.Message;
    } catch (const EDOMNotSupported& E) {
      EXPECT_STREQ(E.what(), C.Message);
      EXPECT_EQ(E.Code(), NOT_SUPPORTED_ERR);
    }
  }
  EXPECT_FALSE(Doc.HasChildNodes());
}

// --- Ownership and moving ------------------------------------------------------------

TEST(DOMOwnership, RemoveChildDestroysTheChildWithItsSubtree) {
  DestroyLog.clear();
  TXMLDocument Doc;
  TDOMElement* R = AppendElements(Doc, &Doc, {"R"});
  TDOMNode* A = R->AppendChild(LoggedElement(Doc, "A"));
  A->AppendChild(LoggedElement(Doc, "A1"));
  R->AppendChild(LoggedElement(Doc, "B"));

  EXPECT_EQ(R->RemoveChild(A), nullptr);
  EXPECT_EQ(DestroyLog, (std::vector<std::string>{"A", "A1"}));
  EXPECT_EQ(Shape(&Doc), "#document(R(B))");
}

TEST(DOMOwnership, ReplaceChildPutsTheNewNodeInPlaceAndDestroysTheOld) {
  DestroyLog.clear();
  TXMLDocument Doc;
  TDOMElement* R = AppendElements(Doc, &Doc, {"R"});
  AppendElements(Doc, R, {"a"});
  TDOMNode* Old = R->AppendChild(LoggedElement(Doc, "old"));
  AppendElements(Doc, R, {"c"});

  TDOMElement* N = Doc.CreateElement("new");
  EXPECT_EQ(R->ReplaceChild(N, Old), N);
  EXPECT_EQ(DestroyLog, (std::vector<std::string>{"old"}));
  EXPECT_EQ(Shape(&Doc), "#document(R(a,new,c))");

  TDOMElement* M = Doc.CreateElement("m");
  EXPECT_EQ(R->ReplaceChild(M, nullptr), M);
  EXPECT_EQ(Shape(&Doc), "#document(R(a,new,c,m))");

  // A node replacing itself stays alive and in place.
  EXPECT_EQ(R->ReplaceChild(N, N), N);
  EXPECT_EQ(Shape(&Doc), "#document(R(a,new,c,m))");
}

TEST(DOMOwnership, AppendChildMovesAnAttachedNodeWithItsSubtree) {
  TXMLDocument Doc;
  TDOMElement* R = AppendElements(Doc, &Doc, {"R"});
  TDOMElement* P = AppendElements(Doc, R, {"P"});
  TDOMElement* Q = AppendElements(Doc, R, {"Q"});
  AppendElements(Doc, P, {"x"});
  TDOMElement* M = AppendElements(Doc, P, {"M"});
  AppendElements(Doc, M, {"m1", "m2"});
  AppendElements(Doc, P, {"y"});

  EXPECT_EQ(Q->AppendChild(M), M);
  EXPECT_EQ(Shape(&Doc), "#document(R(P(x,y),Q(M(m1,m2))))");
  // Moving within the same parent: to the end.
  R->AppendChild(P);
  EXPECT_EQ(Shape(&Doc), "#document(R(Q(M(m1,m2)),P(x,y)))");
}

TEST(DOMOwnership, InsertBeforeDetachesAnAttachedNodeFirst) {
  TXMLDocument Doc;
  TDOMElement* R = AppendElements(Doc, &Doc, {"R"});
  TDOMElement* P = AppendElements(Doc, R, {"P"});
  TDOMElement* Q = AppendElements(Doc, R, {"Q"});
  TDOMElement* X = AppendElements(Doc, P, {"x"});
  AppendElements(Doc, P, {"y"});
  TDOMElement* Z = AppendElements(Doc, Q, {"z"});

  EXPECT_EQ(Q->InsertBefore(X, Z), X);
  EXPECT_EQ(Shape(&Doc), "#document(R(P(y),Q(x,z)))");
  // Within one parent, in either direction, and before itself.
  EXPECT_EQ(Q->InsertBefore(Z, X), Z);
  EXPECT_EQ(Shape(&Doc), "#document(R(P(y),Q(z,x)))");
  Q->InsertBefore(Z, Z);
  EXPECT_EQ(Shape(&Doc), "#document(R(P(y),Q(z,x)))");
  R->InsertBefore(Q, P);
  EXPECT_EQ(Shape(&Doc), "#document(R(Q(z,x),P(y)))");
  // A detached node goes in front of the first child.
  R->InsertBefore(Doc.CreateComment(""), Q);
  EXPECT_EQ(Shape(&Doc), "#document(R(#comment,Q(z,x),P(y)))");
}

TEST(DOMOwnership, DocumentDestroysTreeAttributesAndDoctypeInOrder) {
  DestroyLog.clear();
  {
    TDocWithDoctype Doc;
    auto* Doctype = new TLogged<TDOMDocumentType>(&Doc);
    Doctype->SetNodeName("doctype");
    Doc.SetDoctype(Doctype);
    TDOMNode* A = Doc.AppendChild(LoggedElement(Doc, "a"));
    TDOMElement* A1 = static_cast<TDOMElement*>(A->AppendChild(LoggedElement(Doc, "a1")));
    A1->AppendChild(LoggedElement(Doc, "a11"));
    auto* Attr = new TLogged<TDOMAttr>(&Doc);
    Attr->SetNodeName("attr");
    A1->GetAttributes()->SetNamedItem(Attr);
    Attr->SetNodeValue("v");
    A->AppendChild(LoggedElement(Doc, "a2"));
    Doc.AppendChild(LoggedElement(Doc, "b"));
    EXPECT_TRUE(DestroyLog.empty());
  }
  // The doctype goes with the document; the tree goes in list order, parents first.
  auto Doctype = std::find(DestroyLog.begin(), DestroyLog.end(), "doctype");
  ASSERT_NE(Doctype, DestroyLog.end());
  DestroyLog.erase(Doctype);
  EXPECT_EQ(DestroyLog, (std::vector<std::string>{"a", "a1", "attr", "a11", "a2", "b"}));
}

// Counts its destruction and the deepest stack address a destructor ran at.
struct TMeasuredElement : TDOMElement {
  using TDOMElement::TDOMElement;
  ~TMeasuredElement() override {
    const char Here = 0;
    ++Destroyed;
    Deepest = std::min(Deepest, reinterpret_cast<std::uintptr_t>(&Here));
  }
  static inline std::size_t Destroyed = 0;
  static inline std::uintptr_t Deepest = UINTPTR_MAX;
};

// Every node of a deep chain is destroyed, and the destructors run at about the same stack
// depth: the topmost node's loop destroys them one after another, none inside another.
TEST(DOMOwnership, DeeplyNestedTreeIsDestroyedWithoutDeepRecursion) {
  using TMeasured = TMeasuredElement;
  constexpr int Depth = 300000;
  // Built from the bottom up, so that each append's cycle walk stays short.
  auto* Doc = new TXMLDocument;
  TDOMNode* Top = new TMeasured(Doc);
  for (int I = 0; I < Depth; ++I) {
    TDOMElement* Parent = new TMeasured(Doc);
    Parent->AppendChild(Top);
    Top = Parent;
  }
  Doc->AppendChild(Top);
  const char Start = 0;
  delete Doc;
  EXPECT_EQ(TMeasured::Destroyed, static_cast<std::size_t>(Depth) + 1);
  // A recursive destruction would reach hundreds of bytes per level below this frame.
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(&Start) - TMeasured::Deepest, 64u * 1024u);
}

// Nodes live in their document's memory; a detached node may still outlive the document.
TEST(DOMOwnership, DetachedNodesOutliveTheirDocument) {
  auto* Doc = new TXMLDocument;
  std::unique_ptr<TDOMElement> Kept(Doc->CreateElement("kept"));
  Kept->SetAttribute("a", "a value long enough to need memory of its own");
  Kept->AppendChild(Doc->CreateTextNode("text"));
  std::unique_ptr<TDOMNode> Copy(Kept->CloneNode(true, Doc));
  Doc->AppendChild(Doc->CreateElement("tree"))->AppendChild(Doc->CreateComment("c"));
  delete Doc;
  // Used and destroyed afterwards: the sanitizers see any memory that went with Doc.
  EXPECT_EQ(Kept->GetAttribute("a"), "a value long enough to need memory of its own");
  EXPECT_EQ(Kept->GetFirstChild()->NodeValue(), "text");
  Kept->AppendChild(Kept->GetFirstChild()); // moves within the node, allocates nothing
  Kept.reset();
  EXPECT_EQ(static_cast<TDOMElement*>(Copy.get())->GetAttribute("a"),
            "a value long enough to need memory of its own");
}

// A removed node's memory is taken by the next node of its size, and the new node is
// whole: its fields are its own, not those of the node destroyed before it.
TEST(DOMOwnership, MemoryOfDestroyedNodesIsReused) {
  TXMLDocument Doc;
  TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
  for (int Round = 0; Round < 3; ++Round) {
    std::vector<std::string> Names;
    for (int I = 0; I < 20; ++I)
      Names.push_back("e" + std::to_string(Round) + "_" + std::to_string(I));
    AppendElements(Doc, P, Names);
    for (TDOMNode* C : Children(P))
      static_cast<TDOMElement*>(C)->SetAttribute("v", C->NodeName());
    for (const std::string& Name : Names) {
      TDOMElement* E = static_cast<TDOMElement*>(P->FindNode(Name));
      ASSERT_NE(E, nullptr);
      EXPECT_EQ(E->GetAttribute("v"), Name);
      EXPECT_EQ(E->GetFirstChild(), nullptr);
    }
    while (P->GetFirstChild() != nullptr)
      P->RemoveChild(P->GetFirstChild());
  }
}

// Pools that start with larger pages (as the reader prepares them for its input) give
// every page back at its own size: documents made after them, in pages kept from them,
// fill those pages to the end. The content outgrows 5 MB, so that pool stops taking pages
// ahead and has a page of small pages where 5 MB end, while the one that expects 1 GiB
// takes huge pages ahead throughout: all hold the same tree.
TEST(DOMOwnership, PagesOfPoolsPreparedForTheirContentAreReused) {
  constexpr int Count = 60000;
  for (int Round = 0; Round < 2; ++Round)
    for (std::size_t Expected : {std::size_t{0}, std::size_t{40000}, std::size_t{700000},
                                 std::size_t{5000000}, std::size_t{1} << 30}) {
      SCOPED_TRACE(Expected);
      TXMLDocument Doc;
      Doc.NodePool()->ExpectBytes(Expected);
      TDOMElement* Root = AppendElements(Doc, &Doc, {"root"});
      for (int I = 0; I < Count; ++I)
        Root->AppendChild(Doc.CreateElement("e"))->AppendChild(Doc.CreateTextNode("t"));
      int Seen = 0;
      for (TDOMNode* C = Root->GetFirstChild(); C != nullptr; C = C->NextSibling(), ++Seen)
        ASSERT_EQ(C->GetFirstChild()->NodeValue(), "t");
      EXPECT_EQ(Seen, Count);
    }
}

// A node too large for the pool's pages, placed in the pool or made with new.
class TLargeElement : public TDOMElement {
public:
  using TDOMElement::TDOMElement;
  char Padding[4000] = {};
};

// Blocks find their way back from every page of a large document, large blocks from
// their own memory, in and out of a pool, before and after their document.
TEST(DOMOwnership, BlocksOfEverySizeAreGivenBack) {
  auto* Doc = new TXMLDocument;
  TDOMElement* Root = AppendElements(*Doc, Doc, {"root"});
  for (int I = 0; I < 20000; ++I) {
    TDOMElement* E = Doc->CreateElement("e");
    E->SetAttribute("Value", "a value long enough to need memory of its own");
    Root->AppendChild(E);
  }
  auto* InPool = new (Doc->NodePool()) TLargeElement(Doc);
  Root->AppendChild(InPool);
  std::unique_ptr<TDOMNode> Detached(new (Doc->NodePool()) TLargeElement(Doc));
  std::unique_ptr<TDOMNode> FromHeap(new TLargeElement(Doc));
  std::unique_ptr<TDOMNode> Small(new TDOMElement(Doc));
  for (int I = 0; I < 10000; ++I)
    Root->RemoveChild(Root->GetFirstChild());
  EXPECT_EQ(Root->GetLastChild(), InPool);
  delete Doc;
  Detached->SetNodeName("kept");
  EXPECT_EQ(Detached->NodeName(), "kept");
}

#if defined(TES_POOL_POISONING)
// An AddressSanitizer build sees inside the pools: a freed block is poisoned, and a pool
// that goes keeps no page for the next one, so either use is reported.
TEST(DOMOwnershipDeathTest, AUseAfterReleaseIsReported) {
  const auto Touch = [](const void* Block) { return *static_cast<const volatile char*>(Block); };
  EXPECT_DEATH(
      {
        TXMLDocument Doc;
        TDOMElement* E = Doc.CreateElement("e");
        delete E;
        Touch(E);
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        auto* Doc = new TXMLDocument;
        TDOMNode* E = Doc->AppendChild(Doc->CreateElement("e"));
        delete Doc;
        Touch(E);
      },
      "heap-use-after-free");
}
#endif

// Large blocks are linked both ways in their pool; freeing them in any order, the middle
// one of three among them, leaves the others' links true: each is freed once, and the
// pool, discarded with what is left, frees every remaining one.
TEST(DOMOwnership, LargeBlocksAreFreedInAnyOrder) {
  constexpr std::size_t Size = 8192;
  std::vector<int> Order{0, 1, 2};
  do {
    for (const bool DiscardLast : {false, true}) {
      auto* Pool = new TDOMNodePool;
      void* Blocks[3];
      for (void*& Block : Blocks) {
        Block = TDOMNodePool::Allocate(Pool, Size);
        std::memset(Block, 0x5a, Size);
      }
      const std::size_t Freed = DiscardLast ? 2 : 3;
      for (std::size_t I = 0; I < Freed; ++I)
        TDOMNodePool::Free(Blocks[Order[I]], Size);
      if (DiscardLast) {
        Pool->Discard();
      } else {
        Pool->Release();
      }
    }
  } while (std::next_permutation(Order.begin(), Order.end()));
}

// --- Child-name index ----------------------------------------------------------------

TEST(DOMChildIndex, NameOrderIsLengthFirstThenUnsignedBytes) {
  struct Case {
    const char* A;
    const char* B;
    std::int32_t Expected;
  };
  const Case Cases[] = {
      {"a", "bbb", -2}, {"bb", "a", 1},    {"ab", "ac", -1}, {"\xff", "\x01", 254},
      {"A", "a", -32},  {"abc", "abc", 0}, {"", "", 0},      {"", "z", -1},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(CompareDOMNames(C.A, C.B), C.Expected) << C.A << " vs " << C.B;

  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> Bb(Doc.CreateElement("bb")), A(Doc.CreateElement("a"));
  const DOMString Name = "bb";
  EXPECT_GT(CompareNodeNames(Bb.get(), A.get()), 0);
  EXPECT_EQ(CompareNameWithNode(&Name, Bb.get()), 0);
  EXPECT_GT(CompareNameWithNode(&Name, A.get()), 0);
}

TEST(DOMChildIndex, FindNodeChoosesAmongEqualNamesAsTheIndexDoes) {
  struct Case {
    std::vector<std::string> Names;
    std::string Query;
    int Expected; // 1-based position in the list, 0 for none
    bool Indexed;
  };
  const Case Cases[] = {
      {{"a", "b", "x", "x", "x"}, "x", 3, false},
      {{"a", "b", "x", "x", "x", "x"}, "x", 4, true},
      {{"x", "x", "x", "x", "x", "x"}, "x", 4, true},
      {{"x", "a", "b", "c", "d", "x"}, "x", 1, true},
      {{"a", "bb", "c", "d", "e", "f"}, "bb", 2, true},
      {{"a", "bb", "c", "d", "e", "f"}, "a", 1, true},
      {{"a", "bb", "c", "d", "e", "f"}, "B", 0, true},
      {{"a", "b", "c"}, "d", 0, false},
  };
  for (const Case& C : Cases) {
    std::string Label = C.Query + " among";
    for (const std::string& Name : C.Names)
      Label += " " + Name;
    SCOPED_TRACE(Label);
    TXMLDocument Doc;
    TDOMElement* Parent = AppendElements(Doc, &Doc, {"p"});
    AppendElements(Doc, Parent, C.Names);
    std::vector<TDOMNode*> Kids = Children(Parent);
    TDOMNode* Expected = C.Expected == 0 ? nullptr : Kids[C.Expected - 1];
    EXPECT_EQ(Parent->FindNode(C.Query), Expected);
    ASSERT_EQ(Parent->ChildNameIndex() != nullptr, C.Indexed);
    if (C.Indexed) {
      EXPECT_EQ(Parent->ChildNameIndex()->Count(), static_cast<std::int32_t>(Kids.size()));
    }
  }
}

TEST(DOMChildIndex, IsBuiltAtTheSixthChildAndKeptThroughRemovals) {
  TXMLDocument Doc;
  TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
  AppendElements(Doc, P, {"a", "b", "c", "d"});
  TDOMElement* E = Doc.CreateElement("e");
  // The fifth child, by InsertBefore: still no index.
  P->InsertBefore(E, P->GetFirstChild());
  EXPECT_EQ(P->ChildNameIndex(), nullptr);
  // The sixth, by InsertBefore in the middle: the index holds all six.
  TDOMElement* F = Doc.CreateElement("f");
  P->InsertBefore(F, P->FindNode("c"));
  ASSERT_NE(P->ChildNameIndex(), nullptr);
  EXPECT_EQ(P->ChildNameIndex()->Count(), 6);
  for (const char* Name : {"a", "b", "c", "d", "e", "f"})
    EXPECT_EQ(P->FindNode(Name)->NodeName(), Name);

  const TAVLTree* Index = P->ChildNameIndex();
  for (const char* Name : {"a", "e", "c", "f", "b"})
    P->RemoveChild(P->FindNode(Name));
  EXPECT_EQ(P->ChildNameIndex(), Index);
  EXPECT_EQ(Index->Count(), 1);
  EXPECT_EQ(P->FindNode("d"), P->GetFirstChild());
  EXPECT_EQ(P->FindNode("a"), nullptr);

  // Later links are indexed too, by ReplaceChild and AppendChild.
  P->ReplaceChild(Doc.CreateElement("r"), P->FindNode("d"));
  AppendElements(Doc, P, {"s"});
  EXPECT_EQ(Index->Count(), 2);
  EXPECT_EQ(P->FindNode("r"), P->GetFirstChild());
  EXPECT_EQ(P->FindNode("s"), P->GetLastChild());
  EXPECT_EQ(P->FindNode("d"), nullptr);
}

TEST(DOMChildIndex, RemovingEqualNamesRemovesExactlyThatEntry) {
  TXMLDocument Doc;
  TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
  AppendElements(Doc, P, {"x", "x", "x", "x", "x", "x", "x", "x"});
  for (int Left = 8; Left > 0; --Left) {
    TDOMNode* Found = P->FindNode("x");
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->ParentNode(), P);
    P->RemoveChild(Found);
    EXPECT_EQ(P->ChildNameIndex()->Count(), Left - 1);
  }
  EXPECT_EQ(P->FindNode("x"), nullptr);
}

TEST(DOMChildIndex, MovedChildLeavesItsFormerParentsIndex) {
  TXMLDocument Doc;
  TDOMElement* From = AppendElements(Doc, &Doc, {"from"});
  TDOMElement* To = AppendElements(Doc, From, {"to"});
  AppendElements(Doc, From, {"a", "b", "m", "c", "d"});
  ASSERT_NE(From->ChildNameIndex(), nullptr);

  TDOMNode* M = From->FindNode("m");
  To->AppendChild(M);
  EXPECT_EQ(From->FindNode("m"), nullptr);
  EXPECT_EQ(From->ChildNameIndex()->Count(), 5);
  EXPECT_EQ(To->FindNode("m"), M);

  // InsertBefore detaches from the index as well.
  AppendElements(Doc, From, {"m"});
  TDOMNode* M2 = From->FindNode("m");
  To->InsertBefore(M2, M);
  EXPECT_EQ(From->FindNode("m"), nullptr);
  EXPECT_EQ(To->GetFirstChild(), M2);
}

TEST(DOMChildIndex, HoldsChildrenOfEveryType) {
  TXMLDocument Doc;
  TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
  AppendElements(Doc, P, {"a"});
  TDOMNode* Text = P->AppendChild(Doc.CreateTextNode("1"));
  AppendElements(Doc, P, {"b"});
  P->AppendChild(Doc.CreateTextNode("2"));
  TDOMNode* Comment = P->AppendChild(Doc.CreateComment("c"));
  TDOMNode* PI = P->AppendChild(Doc.CreateProcessingInstruction("b2", "d"));
  ASSERT_NE(P->ChildNameIndex(), nullptr);
  EXPECT_EQ(P->FindNode("#text")->NodeType(), TEXT_NODE);
  EXPECT_EQ(P->FindNode("#comment"), Comment);
  EXPECT_EQ(P->FindNode("b2"), PI);
  // Without an index the list walk gives the earliest.
  TDOMElement* Q = AppendElements(Doc, &Doc, {"q"});
  TDOMNode* QText = Q->AppendChild(Doc.CreateTextNode("1"));
  Q->AppendChild(Doc.CreateTextNode("2"));
  EXPECT_EQ(Q->FindNode("#text"), QText);
  EXPECT_NE(Text, nullptr);
}

// The index is built on first use while only appends follow the sixth child. Whatever
// the mix of appends, inserts, moves, replacements and removals, and whenever FindNode is
// first asked, it must choose among equal names exactly as an index kept up to date at
// every link and removal does. The reference here is such an index, kept by hand.
// The first lookup of a node whose index is still due may read the list instead; it must
// find what the index finds, for a unique, a repeated and a missing name alike.
TEST(DOMChildIndex, FirstLookupOfADueIndexFindsWhatTheIndexFinds) {
  const std::vector<std::string> Names{"a", "d", "b", "d", "c", "d", "e", "f"};
  for (const std::string Query : {"b", "d", "zz"}) {
    SCOPED_TRACE(Query);
    TXMLDocument Doc;
    TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
    AppendElements(Doc, P, Names);
    TAVLTree Reference(CompareNodeNames);
    for (TDOMNode* C : Children(P))
      Reference.Add(C);
    TAVLTreeNode* Expected = Reference.FindKey(&Query, CompareNameWithNode);
    EXPECT_EQ(P->FindNode(Query), Expected ? static_cast<TDOMNode*>(Expected->Data) : nullptr);
    EXPECT_EQ(P->FindNode(Query), Expected ? static_cast<TDOMNode*>(Expected->Data) : nullptr);
  }
}

TEST(DOMChildIndex, DeferredIndexChoosesAsAnIndexKeptAtEveryChange) {
  for (unsigned Seed = 1; Seed <= 40; ++Seed) {
    SCOPED_TRACE("seed " + std::to_string(Seed));
    unsigned State = Seed;
    auto Random = [&State](unsigned Bound) {
      State = State * 1103515245u + 12345u;
      return (State >> 16) % Bound;
    };
    TXMLDocument Doc;
    TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
    TDOMElement* Other = AppendElements(Doc, &Doc, {"other"});
    std::unique_ptr<TAVLTree> Reference;
    auto Linked = [&](TDOMNode* Child) {
      if (Reference != nullptr) {
        Reference->Add(Child);
      } else if (Children(P).size() >= 6) {
        Reference.reset(new TAVLTree(CompareNodeNames));
        for (TDOMNode* C : Children(P))
          Reference->Add(C);
      }
    };
    auto Unlinking = [&](TDOMNode* Child) {
      if (Reference != nullptr)
        Reference->Remove(Child);
    };
    for (int Step = 0; Step < 60; ++Step) {
      std::vector<TDOMNode*> Kids = Children(P);
      TDOMNode* Some = Kids.empty() ? nullptr : Kids[Random(Kids.size())];
      const char* Name = Random(2) == 0 ? "x" : "y";
      switch (Kids.size() < 3 ? 0 : Random(8)) {
      case 1: // insert
        Linked(P->InsertBefore(Doc.CreateElement(Name), Some));
        break;
      case 2: // move a child to the end of its own list
        Unlinking(Some);
        Linked(P->AppendChild(Some));
        break;
      case 3: // move a child to another parent
        Unlinking(Some);
        Other->AppendChild(Some);
        break;
      case 4: { // replace
        TDOMElement* New = Doc.CreateElement(Name);
        P->InsertBefore(New, Some); // the first half of ReplaceChild, checked on its own
        Linked(New);
        Unlinking(Some);
        P->RemoveChild(Some);
        break;
      }
      case 5: // remove
        Unlinking(Some);
        P->RemoveChild(Some);
        break;
      case 6: // rename: the child leaves the index under its old name, joins under the new
        Unlinking(Some);
        Some->SetNodeName(Name);
        if (Reference != nullptr)
          Reference->Add(Some);
        break;
      default: // append, the most common case
        Linked(P->AppendChild(Doc.CreateElement(Name)));
        break;
      }
      if (Random(6) != 0)
        continue; // leave the index unasked for a while
      for (const DOMString Query : {"x", "y"}) {
        TDOMNode* Expected = nullptr;
        if (Reference != nullptr) {
          TAVLTreeNode* Entry = Reference->FindKey(&Query, CompareNameWithNode);
          Expected = Entry != nullptr ? static_cast<TDOMNode*>(Entry->Data) : nullptr;
        } else {
          for (TDOMNode* C : Children(P)) {
            if (C->NodeName() == Query && Expected == nullptr)
              Expected = C;
          }
        }
        ASSERT_EQ(P->FindNode(Query), Expected) << "step " << Step << ", name " << Query;
      }
      ASSERT_EQ(P->ChildNameIndex() != nullptr, Reference != nullptr);
      if (Reference != nullptr) {
        ASSERT_EQ(P->ChildNameIndex()->Count(), Reference->Count());
      }
    }
  }
}

TEST(DOMChildIndex, RenamedChildIsFoundUnderItsNewNameOnly) {
  for (const bool BuiltBefore : {false, true}) {
    SCOPED_TRACE(BuiltBefore ? "index built before the rename" : "index due at the rename");
    TXMLDocument Doc;
    TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
    AppendElements(Doc, P, {"a", "b", "c", "d", "e", "f"});
    TDOMNode* C = Children(P)[2];
    if (BuiltBefore) {
      ASSERT_NE(P->ChildNameIndex(), nullptr);
    }
    C->SetNodeName("z");
    for (int Lookup = 0; Lookup < 3; ++Lookup) { // from the list, then through the index
      EXPECT_EQ(P->FindNode("z"), C) << "lookup " << Lookup;
      EXPECT_EQ(P->FindNode("c"), nullptr) << "lookup " << Lookup;
      EXPECT_EQ(P->FindNode("d"), Children(P)[3]) << "lookup " << Lookup;
    }
    ASSERT_NE(P->ChildNameIndex(), nullptr);
    EXPECT_EQ(P->ChildNameIndex()->Count(), 6);
    P->RemoveChild(C); // its entry is found under the new name
    EXPECT_EQ(P->FindNode("z"), nullptr);
    EXPECT_EQ(P->ChildNameIndex()->Count(), 5);
  }
}

// A rename gives what it gives whether the index was built before it or was still due:
// six children named x, one of them renamed y, every one in turn.
TEST(DOMChildIndex, RenameWhileDueChoosesAsWhileBuilt) {
  const auto Positions = [](std::size_t Renamed, bool BuiltBefore) {
    TXMLDocument Doc;
    TDOMElement* P = AppendElements(Doc, &Doc, {"p"});
    AppendElements(Doc, P, {"x", "x", "x", "x", "x", "x"});
    if (BuiltBefore) {
      EXPECT_NE(P->ChildNameIndex(), nullptr);
    }
    const std::vector<TDOMNode*> Kids = Children(P);
    Kids[Renamed]->SetNodeName("y");
    const auto At = [&](TDOMNode* N) {
      return std::find(Kids.begin(), Kids.end(), N) - Kids.begin();
    };
    std::vector<std::ptrdiff_t> Found;
    for (int Lookup = 0; Lookup < 2; ++Lookup) {
      Found.push_back(At(P->FindNode("x")));
      Found.push_back(At(P->FindNode("y")));
    }
    return Found;
  };
  for (std::size_t Renamed = 0; Renamed < 6; ++Renamed) {
    SCOPED_TRACE("child " + std::to_string(Renamed) + " renamed");
    const std::vector<std::ptrdiff_t> Built = Positions(Renamed, true);
    EXPECT_EQ(Positions(Renamed, false), Built);
    EXPECT_NE(Built[0], static_cast<std::ptrdiff_t>(Renamed));
    EXPECT_EQ(Built[1], static_cast<std::ptrdiff_t>(Renamed));
  }
}

// --- Parts ---------------------------------------------------------------------------

// A part's children, built in a pool of their own and spliced in, are what appending them
// one by one gives: the same list, the same lookups (the index due from the sixth child,
// or kept up to date where it was built), and nodes that stay in the part's pool.
TEST(DOMPart, SplicingAppendsAsAppendingOneByOne) {
  const std::vector<std::string> PartNames{"x", "a", "x", "b", "x", "c", "x"};
  for (std::size_t Before : {0, 2, 5, 7})
    for (std::size_t InPart : {0, 1, 4, 7})
      for (bool Indexed : {false, true}) {
        SCOPED_TRACE(std::to_string(Before) + " before, " + std::to_string(InPart) +
                     " in the part" + (Indexed ? ", index built" : ""));
        const std::vector<std::string> Names(PartNames.begin(), PartNames.begin() + InPart);
        const std::vector<std::string> First(PartNames.rbegin(), PartNames.rbegin() + Before);
        TXMLDocument Expected, Doc;
        TDOMElement* ExpectedParent = AppendElements(Expected, &Expected, {"p"});
        TDOMElement* Parent = AppendElements(Doc, &Doc, {"p"});
        AppendElements(Expected, ExpectedParent, First);
        AppendElements(Doc, Parent, First);
        if (Indexed) {
          ExpectedParent->FindNode("x");
          Parent->FindNode("x");
        }
        AppendElements(Expected, ExpectedParent, Names);
        {
          TDOMPart Part(&Doc, 0);
          for (const std::string& Name : Names)
            Part.Parent()->AppendChild(Doc.NewElement(Name, Part.Pool()));
          Part.PrepareSplice(Parent);
          Part.SpliceInto(Parent);
          EXPECT_FALSE(Part.Parent()->HasChildNodes());
          const std::vector<TDOMNode*> Kids = Children(Parent);
          for (std::size_t I = Before; I < Kids.size(); ++I)
            EXPECT_EQ(TDOMNodePool::PoolOfBlock(Kids[I]), Part.Pool()) << I;
        } // the part goes; its children stay, in its pool
        EXPECT_EQ(Shape(Parent), Shape(ExpectedParent));
        EXPECT_EQ(Parent->ChildNameIndex() != nullptr, ExpectedParent->ChildNameIndex() != nullptr);
        const std::vector<TDOMNode*> Kids = Children(Parent);
        const std::vector<TDOMNode*> ExpectedKids = Children(ExpectedParent);
        for (const char* Name : {"x", "a", "c", "z"}) {
          const auto At = [](const std::vector<TDOMNode*>& List, TDOMNode* N) {
            return std::find(List.begin(), List.end(), N) - List.begin();
          };
          EXPECT_EQ(At(Kids, Parent->FindNode(Name)),
                    At(ExpectedKids, ExpectedParent->FindNode(Name)))
              << Name;
        }
      }
}

// The reader's one step gives what the factory and AppendNewChild give: the same tree,
// the same choice among equal names, the same pool, and the same release by pages (a
// parent of the heap holds the pool outside either way).
TEST(DOMDocument, AppendNewElementIsNewElementThenAppendNewChild) {
  const std::vector<std::string> Names{"x", "a", "x", "b", "x", "c", "x"};
  enum TParent { Document, Element, HeapElement, PartParent };
  for (TParent Kind : {Document, Element, HeapElement, PartParent}) {
    SCOPED_TRACE("parent kind " + std::to_string(Kind));
    std::size_t Discarded[2] = {};
    std::string Shapes[2];
    std::vector<std::ptrdiff_t> Found[2];
    for (int OneStep = 0; OneStep < 2; ++OneStep) {
      auto Doc = std::make_unique<TXMLDocument>();
      std::unique_ptr<TDOMPart> Part;
      TDOMNode_WithChildren* Parent = Doc.get();
      TDOMNodePool* Pool = Doc->NodePool();
      if (Kind == Element) {
        Parent = AppendElements(*Doc, Doc.get(), {"p"});
      } else if (Kind == HeapElement) {
        Parent = static_cast<TDOMElement*>(Doc->AppendChild(new TDOMElement(Doc.get())));
      } else if (Kind == PartParent) {
        Part = std::make_unique<TDOMPart>(Doc.get(), 0);
        Parent = Part->Parent();
        Pool = Part->Pool();
      }
      for (const std::string& Name : Names) {
        TDOMElement* Child;
        if (OneStep == 1) {
          Child = Parent->AppendNewElement(Name, Pool);
        } else {
          Child = Doc->NewElement(Name, Pool);
          Parent->AppendNewChild(Child);
        }
        EXPECT_EQ(TDOMNodePool::PoolOfBlock(Child), Pool);
        EXPECT_EQ(Child->OwnerDocument(), Doc.get());
        EXPECT_EQ(TDOMElement::Cast(static_cast<TDOMNode*>(Child)), Child);
      }
      if (Part != nullptr) {
        TDOMElement* Target = AppendElements(*Doc, Doc.get(), {"p"});
        Part->PrepareSplice(Target);
        Part->SpliceInto(Target);
        Part.reset();
        Parent = Target;
      }
      Shapes[OneStep] = Shape(Parent);
      const std::vector<TDOMNode*> Kids = Children(Parent);
      for (const char* Name : {"x", "a", "c", "z"})
        Found[OneStep].push_back(std::find(Kids.begin(), Kids.end(), Parent->FindNode(Name)) -
                                 Kids.begin());
      const std::size_t Before = TDOMNodePool::DiscardedCount();
      Doc.reset();
      Discarded[OneStep] = TDOMNodePool::DiscardedCount() - Before;
    }
    EXPECT_EQ(Shapes[1], Shapes[0]);
    EXPECT_EQ(Found[1], Found[0]);
    EXPECT_EQ(Discarded[1], Discarded[0]);
    if (Kind == Element || Kind == PartParent) {
      EXPECT_EQ(Discarded[0] != 0, TDOMDocument::ReleaseByPages());
    }
  }
}

// A part that is dropped unspliced takes its children with it and leaves the target as
// it was, also after they were prepared for it.
TEST(DOMPart, DroppedPartLeavesTheTargetAlone) {
  TXMLDocument Doc;
  TDOMElement* Parent = AppendElements(Doc, &Doc, {"p"});
  AppendElements(Doc, Parent, {"a", "b"});
  for (bool Prepared : {false, true}) {
    TDOMPart Part(&Doc, 0);
    for (const char* Name : {"x", "y", "z", "x", "y", "z", "x"})
      Part.Parent()->AppendChild(Doc.NewElement(Name, Part.Pool()));
    Part.Parent()->FindNode("x"); // an index of the part's own
    if (Prepared)
      Part.PrepareSplice(Parent);
  }
  EXPECT_EQ(Shape(Parent), "p(a,b)");
}

// --- Tree basics ---------------------------------------------------------------------

TEST(DOMNode, LeafNodesHaveNoChildrenAndFindNothing) {
  TXMLDocument Doc;
  std::vector<std::unique_ptr<TDOMNode>> Leaves;
  Leaves.emplace_back(Doc.CreateTextNode("t"));
  Leaves.emplace_back(Doc.CreateComment("c"));
  Leaves.emplace_back(Doc.CreateCDATASection("d"));
  Leaves.emplace_back(Doc.CreateProcessingInstruction("t", "d"));
  Leaves.emplace_back(new TDOMDocumentType(&Doc));
  for (const auto& Leaf : Leaves) {
    EXPECT_FALSE(Leaf->HasChildNodes());
    EXPECT_TRUE(Leaf->HasNoAttributes());
    EXPECT_EQ(Leaf->GetAttributes(), nullptr);
    EXPECT_EQ(Leaf->GetFirstChild(), nullptr);
    EXPECT_EQ(Leaf->FindNode("t"), nullptr);
    EXPECT_EQ(Leaf->FindNode(""), nullptr);
  }
  std::unique_ptr<TDOMElement> Empty(Doc.CreateElement("e"));
  EXPECT_FALSE(Empty->HasChildNodes());
  EXPECT_EQ(Empty->FindNode("#text"), nullptr);
  // An entity reference is a node with children.
  std::unique_ptr<TDOMEntityReference> Ref(Doc.CreateEntityReference("r"));
  Ref->AppendChild(Doc.CreateTextNode("x"));
  EXPECT_TRUE(Ref->HasChildNodes());
}

// Nodes of one document share one string per name: renaming one of them, by a factory's
// node, a clone or a node made with new, leaves the others as they were.
TEST(DOMNode, RenamingAndValuesAreThoseOfTheNodeAlone) {
  auto* Doc = new TXMLDocument;
  TDOMElement* Parent = AppendElements(*Doc, Doc, {"p"});
  AppendElements(*Doc, Parent, {"x", "a", "x", "b", "c", "d", "x"});
  std::vector<TDOMNode*> Kids = Children(Parent);
  std::unique_ptr<TDOMNode> Copy(Kids[0]->CloneNode(false, Doc));
  std::unique_ptr<TDOMElement> Own(new TDOMElement(Doc));
  Own->SetNodeName("x");
  const std::string Long = "a name long enough to need memory of its own";
  for (TDOMNode* N :
       {static_cast<TDOMNode*>(Copy.get()), Kids[2], static_cast<TDOMNode*>(Own.get())})
    N->SetNodeName(N->NodeName() + Long);
  EXPECT_EQ(Shape(Parent), "p(x,a,x" + Long + ",b,c,d,x)");
  EXPECT_EQ(Copy->NodeName(), "x" + Long);
  EXPECT_EQ(Own->NodeName(), "x" + Long);
  EXPECT_EQ(Parent->FindNode("x"), Kids[0]);
  // A value set on an element is its own; other elements stay without one.
  Kids[1]->SetNodeValue(Long);
  Own->SetNodeValue("v");
  Own->SetNodeValue(Long);
  Kids[1]->SetNodeName("a2");
  EXPECT_EQ(Kids[1]->NodeName(), "a2");
  EXPECT_EQ(Kids[1]->NodeValue(), Long);
  EXPECT_EQ(Kids[1]->GetNodeValue(), Long);
  EXPECT_EQ(Own->NodeValue(), Long);
  EXPECT_EQ(Kids[3]->NodeValue(), "");
  EXPECT_EQ(Doc->NodeName(), "#document");
  delete Doc;
  // The detached nodes keep their names and values after their document.
  EXPECT_EQ(Copy->NodeName(), "x" + Long);
  Copy->SetNodeName("y");
  EXPECT_EQ(Copy->NodeName(), "y");
  EXPECT_EQ(Own->NodeValue(), Long);
}

// --- Documents and factories ---------------------------------------------------------

TEST(DOMDocument, NewDocumentIsEmptyAndOwnsItself) {
  TXMLDocument Doc;
  EXPECT_EQ(Doc.NodeName(), "#document");
  EXPECT_EQ(Doc.NodeType(), DOCUMENT_NODE);
  EXPECT_EQ(Doc.OwnerDocument(), &Doc);
  EXPECT_EQ(Doc.ParentNode(), nullptr);
  EXPECT_FALSE(Doc.HasChildNodes());
  EXPECT_EQ(Doc.DocumentElement(), nullptr);
  EXPECT_EQ(Doc.Doctype(), nullptr);
  EXPECT_EQ(Doc.XMLVersion(), "");
  EXPECT_EQ(Doc.Encoding(), "");
  EXPECT_EQ(Doc.StylesheetType(), "");
  EXPECT_EQ(Doc.StylesheetHRef(), "");
}

TEST(DOMDocument, FactoriesMakeDetachedNodesOfTheirClass) {
  TXMLDocument Doc;
  struct Case {
    TDOMNode* Node;
    const char* ClassName;
    std::int32_t Type;
    const char* Name;
    const char* Value;
  };
  const Case Cases[] = {
      {Doc.CreateElement("Tag"), "TDOMElement", ELEMENT_NODE, "Tag", ""},
      {Doc.CreateElement(""), "TDOMElement", ELEMENT_NODE, "", ""},
      {Doc.CreateAttribute("Name"), "TDOMAttr", ATTRIBUTE_NODE, "Name", ""},
      {Doc.CreateTextNode("some text"), "TDOMText", TEXT_NODE, "#text", "some text"},
      {Doc.CreateComment(" c "), "TDOMComment", COMMENT_NODE, "#comment", " c "},
      {Doc.CreateCDATASection("<x>"), "TDOMCDATASection", CDATA_SECTION_NODE, "#cdata-section",
       "<x>"},
      {Doc.CreateProcessingInstruction("target", "data"), "TDOMProcessingInstruction",
       PROCESSING_INSTRUCTION_NODE, "target", "data"},
      {Doc.CreateEntityReference("ent"), "TDOMEntityReference", ENTITY_REFERENCE_NODE, "ent", ""},
      {Doc.CreateEntity("ent"), "TDOMEntity", ENTITY_NODE, "ent", ""},
  };
  for (const Case& C : Cases) {
    std::unique_ptr<TDOMNode> Node(C.Node);
    SCOPED_TRACE(C.ClassName);
    EXPECT_STREQ(Node->ClassName(), C.ClassName);
    EXPECT_EQ(Node->NodeType(), C.Type);
    EXPECT_EQ(Node->NodeName(), C.Name);
    EXPECT_EQ(Node->GetNodeValue(), C.Value);
    EXPECT_EQ(Node->OwnerDocument(), &Doc);
    EXPECT_EQ(Node->ParentNode(), nullptr);
    EXPECT_EQ(Node->PreviousSibling(), nullptr);
    EXPECT_EQ(Node->NextSibling(), nullptr);
  }
  EXPECT_FALSE(Doc.HasChildNodes());
  std::unique_ptr<TDOMAttr> Attr(Doc.CreateAttribute("a"));
  EXPECT_FALSE(Attr->Specified());
  EXPECT_FALSE(Attr->HasChildNodes());
  EXPECT_EQ(Attr->OwnerMap(), nullptr);
}

TEST(DOMDocument, DocumentElementIsTheFirstElementChild) {
  TXMLDocument Doc;
  Doc.AppendChild(Doc.CreateComment("c"));
  EXPECT_EQ(Doc.DocumentElement(), nullptr);
  TDOMElement* First = AppendElements(Doc, &Doc, {"first"});
  EXPECT_EQ(Doc.DocumentElement(), First);
  AppendElements(Doc, &Doc, {"second"});
  EXPECT_EQ(Doc.DocumentElement(), First);
  EXPECT_EQ(Shape(&Doc), "#document(#comment,first,second)");
}

// --- Attributes and named node maps --------------------------------------------------

TEST(DOMAttributes, ReadingNeverCreatesTheMap) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  EXPECT_EQ(E->GetAttribute("x"), "");
  EXPECT_EQ(E->GetAttributeNode("x"), nullptr);
  EXPECT_TRUE(E->HasNoAttributes());
  EXPECT_EQ(E->Attributes(), nullptr);
  TDOMNamedNodeMap* Map = E->GetAttributes();
  ASSERT_NE(Map, nullptr);
  EXPECT_EQ(Map, E->Attributes());
  EXPECT_EQ(Map->Length(), 0);
  EXPECT_EQ(Map->OwnerDocument(), &Doc);
  EXPECT_TRUE(E->HasNoAttributes());
}

TEST(DOMAttributes, SetAttributeAddsThenChangesInPlace) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  E->SetAttribute("Value", "one");
  E->SetAttribute("value", "lower");
  E->SetAttribute("Empty", "");
  ASSERT_NE(E->Attributes(), nullptr);
  EXPECT_FALSE(E->HasNoAttributes());
  TDOMAttr* Attr = E->GetAttributeNode("Value");
  ASSERT_NE(Attr, nullptr);
  EXPECT_TRUE(Attr->Specified());
  EXPECT_EQ(Attr->OwnerMap(), E->Attributes()); // in use: no other map takes it
  EXPECT_EQ(Attr->ParentNode(), nullptr);
  EXPECT_EQ(Shape(Attr), "Value(#text)");
  EXPECT_EQ(E->GetAttribute("Value"), "one");
  EXPECT_EQ(E->GetAttribute("value"), "lower");
  EXPECT_EQ(E->GetAttribute("Empty"), "");
  EXPECT_EQ(Shape(E->GetAttributeNode("Empty")), "Empty(#text)");

  E->SetAttribute("Value", "two");
  EXPECT_EQ(E->GetAttributeNode("Value"), Attr);
  EXPECT_EQ(E->Attributes()->Item(0), Attr);
  EXPECT_EQ(E->Attributes()->Length(), 3);
  EXPECT_EQ(E->GetAttribute("Value"), "two");
}

TEST(DOMAttributes, MapKeepsInsertionOrderAsItGrows) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  for (int I = 0; I < 300; ++I)
    E->SetAttribute("a" + std::to_string(I), std::to_string(I));
  TDOMNamedNodeMap* Map = E->Attributes();
  ASSERT_EQ(Map->Length(), 300);
  TDOMAttr* New = Doc.CreateAttribute("a7");
  std::unique_ptr<TDOMNode> Replaced(Map->SetNamedItem(New));
  ASSERT_NE(Replaced, nullptr);
  EXPECT_EQ(Replaced->GetNodeValue(), "7");
  EXPECT_EQ(Map->Item(7), New);
  for (int I = 0; I < 300; ++I)
    EXPECT_EQ(Map->Item(I)->NodeName(), "a" + std::to_string(I));
  EXPECT_EQ(E->GetAttribute("a299"), "299");
}

TEST(DOMAttributes, ValueIsReadFromTextAndEntityReferenceChildren) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  TDOMAttr* Attr = Doc.CreateAttribute("n");
  EXPECT_EQ(E->GetAttributes()->SetNamedItem(Attr), nullptr);
  Attr->AppendChild(Doc.CreateTextNode("a"));
  Attr->AppendChild(Doc.CreateEntityReference("e"));
  Attr->AppendChild(Doc.CreateTextNode("b"));
  EXPECT_EQ(Attr->GetNodeValue(), "a&e;b");
  EXPECT_FALSE(Attr->Specified());

  // Setting replaces the whole value; the attribute keeps its object and place.
  E->SetAttribute("n", "X");
  EXPECT_EQ(E->GetAttributeNode("n"), Attr);
  EXPECT_EQ(E->Attributes()->Item(0), Attr);
  EXPECT_EQ(E->GetAttribute("n"), "X");
  EXPECT_EQ(Shape(Attr), "n(#text)");
  EXPECT_TRUE(Attr->Specified());
  EXPECT_EQ(Attr->OwnerMap(), E->Attributes());

  // Also when the old value had enough children to be indexed.
  for (int I = 0; I < 7; ++I)
    Attr->AppendChild(Doc.CreateEntityReference("r"));
  ASSERT_NE(Attr->ChildNameIndex(), nullptr);
  Attr->SetNodeValue("Y");
  EXPECT_EQ(Attr->GetNodeValue(), "Y");
  EXPECT_EQ(Attr->FindNode("#text"), Attr->GetFirstChild());
  EXPECT_EQ(Attr->FindNode("r"), nullptr);
}

// An attribute's value is one text node from SetNodeValue on; every way of reaching the
// children, the const reader's too, must find that text node.
TEST(DOMAttributes, ValueSetIsItsTextChild) {
  const std::string Long(5000, 'x'); // beyond the pool's block sizes
  for (const std::string& Value : {std::string(), std::string("v"), Long}) {
    SCOPED_TRACE(Value.size());
    TXMLDocument Doc;
    auto Fresh = [&] {
      std::unique_ptr<TDOMAttr> A(Doc.CreateAttribute("n"));
      A->SetNodeValue(Value);
      EXPECT_NE(A->StoredFirstChild(), nullptr);
      EXPECT_TRUE(A->HasChildNodes());
      EXPECT_EQ(A->GetNodeValue(), Value);
      return A;
    };
    // Each use of the children meets the same one text node.
    auto A = Fresh();
    TDOMNode* Text = A->GetLastChild();
    ASSERT_NE(Text, nullptr);
    EXPECT_EQ(A->StoredFirstChild(), Text);
    EXPECT_EQ(Shape(A.get()), "n(#text)");
    EXPECT_EQ(Text->NodeValue(), Value);
    EXPECT_EQ(A->FindNode("#text"), Text);
    EXPECT_EQ(A->GetNodeValue(), Value);

    // Changes go after, before or in place of that text node.
    A = Fresh();
    A->SetNodeValue(Value + "2");
    EXPECT_EQ(Shape(A.get()), "n(#text)");
    EXPECT_EQ(A->GetFirstChild()->NodeValue(), Value + "2");
    A = Fresh();
    A->AppendChild(Doc.CreateEntityReference("r"));
    EXPECT_EQ(A->GetNodeValue(), Value + "&r;");
    A = Fresh();
    A->InsertBefore(Doc.CreateEntityReference("r"), A->GetFirstChild());
    EXPECT_EQ(A->GetNodeValue(), "&r;" + Value);
    A = Fresh();
    A->RemoveChild(A->GetFirstChild());
    EXPECT_FALSE(A->HasChildNodes());
    EXPECT_EQ(Shape(A.get()), "n");

    // A deep copy has its own text node of the same value; a shallow one has none.
    A = Fresh();
    std::unique_ptr<TDOMNode> Deep(A->CloneNode(true, &Doc));
    std::unique_ptr<TDOMNode> Shallow(A->CloneNode(false, &Doc));
    EXPECT_EQ(Deep->GetNodeValue(), Value);
    EXPECT_EQ(Shape(Deep.get()), "n(#text)");
    EXPECT_NE(Deep->GetFirstChild(), A->GetFirstChild());
    EXPECT_FALSE(Shallow->HasChildNodes());
  }
}

TEST(DOMAttributes, DetachedAttributeKeepsItsValueAfterTheDocument) {
  auto* Doc = new TXMLDocument;
  TDOMAttr* A = Doc->CreateAttribute("n");
  A->SetNodeValue("kept");
  delete Doc;
  EXPECT_EQ(A->GetNodeValue(), "kept");
  EXPECT_EQ(A->GetFirstChild()->NodeValue(), "kept");
  delete A;
}

TEST(DOMAttributes, SetNamedItemReplacesByNameAndRefusesAnAttributeInUse) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  TDOMNamedNodeMap* Map = E->GetAttributes();
  TDOMAttr* First = Doc.CreateAttribute("a");
  TDOMAttr* Other = Doc.CreateAttribute("b");
  EXPECT_EQ(Map->SetNamedItem(First), nullptr);
  EXPECT_EQ(Map->SetNamedItem(Other), nullptr);
  EXPECT_EQ(First->OwnerMap(), Map);

  TDOMAttr* Second = Doc.CreateAttribute("a");
  std::unique_ptr<TDOMNode> Replaced(Map->SetNamedItem(Second));
  EXPECT_EQ(Replaced.get(), First);
  EXPECT_EQ(Map->Length(), 2);
  EXPECT_EQ(Map->Item(0), Second);
  EXPECT_EQ(Map->Item(1), Other);
  EXPECT_EQ(First->OwnerMap(), nullptr);

  try {
    Map->SetNamedItem(Second);
    ADD_FAILURE() << "no exception";
  } catch (const EDOMInUseAttribute& Error) {
    EXPECT_STREQ(Error.what(), "EDOMInUseAttribute in NamedNodeMap.SetNamedItem");
    EXPECT_EQ(Error.Code(), INUSE_ATTRIBUTE_ERR);
  }
  EXPECT_EQ(Map->Length(), 2);
  EXPECT_EQ(Second->OwnerMap(), Map);

  // The replaced attribute is the caller's: another element takes it, once.
  std::unique_ptr<TDOMElement> Next(Doc.CreateElement("next"));
  EXPECT_EQ(Next->GetAttributes()->SetNamedItem(Replaced.get()), nullptr);
  TDOMAttr* Moved = static_cast<TDOMAttr*>(Replaced.release());
  EXPECT_EQ(Moved->OwnerMap(), Next->Attributes());
  EXPECT_THROW(Map->SetNamedItem(Moved), EDOMInUseAttribute);
  EXPECT_EQ(Map->Item(0), Second);
  EXPECT_EQ(Next->GetAttributeNode("a"), Moved);
}

// However an attribute came into its map (SetAttribute, a copy's plain append, a record
// asked for as a node), no other map takes it while it is there: each map would destroy it.
TEST(DOMAttributes, AnAttributeInAnyMapIsInUse) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  E->SetAttribute("set", "1");
  E->SetNamedValue("record", "2");
  std::unique_ptr<TDOMElement> Copy(static_cast<TDOMElement*>(E->CloneNode(false, &Doc)));
  std::unique_ptr<TDOMElement> Other(Doc.CreateElement("other"));
  for (TDOMElement* Holder : {E.get(), Copy.get()})
    for (const char* Name : {"set", "record"}) {
      SCOPED_TRACE(Name);
      TDOMAttr* Attr = Holder->GetAttributeNode(Name);
      ASSERT_NE(Attr, nullptr);
      EXPECT_EQ(Attr->OwnerMap(), Holder->Attributes());
      EXPECT_THROW(Other->GetAttributes()->SetNamedItem(Attr), EDOMInUseAttribute);
      EXPECT_EQ(Other->Attributes()->Length(), 0);
    }
}

TEST(DOMAttributes, SetNamedItemOfAnEntryAlreadyInTheMapReplacesNothing) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  E->SetAttribute("a", "1");
  TDOMAttr* Attr = E->GetAttributeNode("a");
  TDOMNamedNodeMap* Map = E->Attributes();
  EXPECT_THROW(Map->SetNamedItem(Attr), EDOMInUseAttribute);
  // A node of another kind already there under its name is not handed back as replaced.
  std::unique_ptr<TDOMNode> Text(Doc.CreateTextNode("t"));
  EXPECT_EQ(Map->SetNamedItem(Text.get()), nullptr);
  EXPECT_EQ(Map->SetNamedItem(Text.get()), nullptr);
  Text.release();
  EXPECT_EQ(Map->Length(), 2);
  EXPECT_EQ(Map->Item(0), Attr);
  EXPECT_EQ(E->GetAttribute("a"), "1");
}

TEST(DOMAttributes, ItemOutsideTheMapRaisesTheListError) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  E->SetAttribute("a", "1");
  std::unique_ptr<TDOMElement> InPlace(Doc.CreateElement("e")); // one record, inline
  InPlace->SetNamedValue("a", "1");
  std::unique_ptr<TDOMElement> Bare(Doc.CreateElement("e"));
  const std::function<void(std::int32_t)> Reads[] = {
      [&](std::int32_t I) { E->GetAttributes()->Item(I); },
      [&](std::int32_t I) {
        static_cast<const TDOMNamedNodeMap*>(E->GetAttributes())->ItemView(I);
      },
      [&](std::int32_t I) { E->AttributeView(I); },
      [&](std::int32_t I) { InPlace->AttributeView(I); },
      [&](std::int32_t I) { Bare->AttributeView(I); },
  };
  for (const auto& Read : Reads)
    for (std::int32_t Index : {-1, 1, 2147483647}) {
      try {
        Read(Index);
        ADD_FAILURE() << "no exception for " << Index;
      } catch (const EListError& Error) {
        EXPECT_EQ(Error.Message(), "List index (" + std::to_string(Index) + ") out of bounds");
        EXPECT_STREQ(Error.ClassName(), "EListError");
      }
    }
}

// Const reads see the whole tree. A const function of the name of a non-const one answers
// as it does, whatever compact form the node is in; where only the unfolding could give
// the answer (a map's record as a node), no const function of that name exists, and the const
// reader's accessors (StoredFirstChild, AttributeView, ItemView) give all of it.
template <class T, class = void> struct THasConstGetFirstChild : std::false_type {};
template <class T>
struct THasConstGetFirstChild<T, std::void_t<decltype(std::declval<const T&>().GetFirstChild())>>
    : std::true_type {};
template <class T, class = void> struct THasConstGetLastChild : std::false_type {};
template <class T>
struct THasConstGetLastChild<T, std::void_t<decltype(std::declval<const T&>().GetLastChild())>>
    : std::true_type {};
template <class T, class = void> struct THasConstItem : std::false_type {};
template <class T>
struct THasConstItem<T, std::void_t<decltype(std::declval<const T&>().Item(0))>> : std::true_type {
};
static_assert(!THasConstGetFirstChild<TDOMNode>::value &&
                  !THasConstGetFirstChild<TDOMAttr>::value &&
                  !THasConstGetFirstChild<TDOMElement>::value,
              "no const GetFirstChild: a const reader walks StoredFirstChild");
static_assert(!THasConstGetLastChild<TDOMNode>::value && !THasConstGetLastChild<TDOMAttr>::value,
              "no const GetLastChild");
static_assert(!THasConstItem<TDOMNamedNodeMap>::value && THasConstItem<TDOMNamedNodeMap&>::value,
              "Item makes a node: no const form");

// GetAttribute is const: on a map large enough for a name index it answers by walking
// and builds none (several threads may read one document).
TEST(DOMConstReads, GetAttributeBuildsNoNameIndex) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  for (int I = 0; I <= TDOMNamedNodeMap::MaxScannedItems; ++I)
    E->SetNamedValue("f" + std::to_string(I), std::to_string(I));
  ASSERT_FALSE(E->Attributes()->HasNameIndex());
  const TDOMElement& Reader = *E;
  EXPECT_EQ(Reader.GetAttribute("f3"), "3");
  EXPECT_EQ(Reader.GetAttribute("zz"), "");
  EXPECT_FALSE(E->Attributes()->HasNameIndex());
  EXPECT_EQ(E->Attributes()->IndexOfName("f3"), 3); // the non-const lookup builds it
  EXPECT_TRUE(E->Attributes()->HasNameIndex());
}

TEST(DOMConstReads, AnswerAsTheNonConstReadsInEveryCompactForm) {
  const struct {
    const char* Name;
    std::function<void(TXMLDocument&, TDOMElement*)> Build;
  } Cases[] = {
      {"no attributes", [](TXMLDocument&, TDOMElement*) {}},
      {"one record", [](TXMLDocument&, TDOMElement* E) { E->SetNamedValue("a", "1&<"); }},
      {"one empty record", [](TXMLDocument&, TDOMElement* E) { E->SetNamedValue("a", ""); }},
      {"raw records viewing bytes that outlive the document",
       [](TXMLDocument&, TDOMElement* E) {
         E->AddNamedView("a", {"1&amp;&lt;&gt;&quot;&apos;2", true});
         E->AddNamedView("b", {"&amp;", true});
         E->AddNamedView("c", {"plain", false});
         E->Attributes()->Item(1);
       }},
      {"records",
       [](TXMLDocument&, TDOMElement* E) {
         E->SetNamedValue("a", "1");
         E->SetNamedValue("b", "");
         E->SetNamedValue("c", "3");
       }},
      {"records made nodes",
       [](TXMLDocument&, TDOMElement* E) {
         E->SetNamedValue("a", "1");
         E->SetNamedValue("b", "2");
         E->Attributes()->Item(1);
       }},
      {"an attribute node whose value holds a reference",
       [](TXMLDocument& Doc, TDOMElement* E) {
         E->SetAttribute("a", "x");
         TDOMNode* A = E->GetAttributeNode("a");
         A->AppendChild(Doc.CreateEntityReference("r"));
         E->SetNamedValue("b", "2");
       }},
      {"a large map with a name index",
       [](TXMLDocument&, TDOMElement* E) {
         for (int I = 0; I <= TDOMNamedNodeMap::MaxScannedItems + 2; ++I)
           E->SetNamedValue("f" + std::to_string(I), std::to_string(I));
         E->SetNamedValue("a", "1");
         E->Attributes()->IndexOfName("a"); // builds the index
         E->SetNamedValue("b", "2");
         E->Attributes()->Item(3);
       }},
  };
  const std::vector<std::string> Names{"a", "b", "c", "f3", "zz"};

  // Everything the const functions tell of E, its attributes and its children.
  auto ConstReads = [&](const TDOMElement& E) {
    std::string S = E.HasNoAttributes() ? "none;" : "some;";
    S += E.HasChildNodes() ? "children;" : "leaf;";
    for (const std::string& Name : Names)
      S += Name + "=" + E.GetAttribute(Name) + ";";
    for (std::int32_t I = 0; I < E.AttributeCount(); ++I) {
      const TDOMNamedNodeMap::TItemView A = E.AttributeView(I);
      std::string Value;
      if (A.ValueIsBytes)
        TDOMNamedNodeMap::DecodeValue({A.Bytes, A.BytesRaw}, Value);
      else
        Value = A.Node->GetNodeValue();
      // A record becomes an attribute with a text child unless its value is empty.
      const bool HasChildren = A.Node != nullptr ? A.Node->HasChildNodes() : !A.Bytes.empty();
      S += *A.Name + ":" + Value + (HasChildren ? "+" : "-") + Value + ";";
    }
    for (const TDOMNode* C = E.StoredFirstChild(); C != nullptr; C = C->NextSibling())
      S += "<" + C->NodeName() + ">";
    return S;
  };
  // The same, told by the non-const functions (which unfold every compact form), in the
  // same layout: a value read from the attribute's children where it has a node.
  auto NonConstReads = [&](TDOMElement& E) {
    std::string S = E.HasNoAttributes() ? "none;" : "some;";
    S += E.HasChildNodes() ? "children;" : "leaf;";
    for (const std::string& Name : Names)
      S += Name + "=" + E.GetAttribute(Name) + ";";
    TDOMNamedNodeMap* Map = E.Attributes();
    for (std::int32_t I = 0; Map != nullptr && I < Map->Length(); ++I) {
      TDOMNode* A = Map->Item(I);
      EXPECT_EQ(Map->IndexOfName(A->NodeName()),
                static_cast<const TDOMNamedNodeMap*>(Map)->IndexOfName(A->NodeName()));
      std::string Value;
      for (TDOMNode* C = A->GetFirstChild(); C != nullptr; C = C->NextSibling())
        Value +=
            C->NodeType() == ENTITY_REFERENCE_NODE ? "&" + C->NodeName() + ";" : C->NodeValue();
      EXPECT_EQ(A->GetLastChild(), A->StoredLastChild());
      S += A->NodeName() + ":" + Value + (A->HasChildNodes() ? "+" : "-") + Value + ";";
    }
    for (TDOMNode* C = E.GetFirstChild(); C != nullptr; C = C->NextSibling())
      S += "<" + C->NodeName() + ">";
    return S;
  };

  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TXMLDocument Doc;
    std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
    E->AppendChild(Doc.CreateElement("k"));
    Case.Build(Doc, E.get());
    const std::string Before = ConstReads(*E);
    // Reading a view makes nothing: a record is no node afterwards either.
    const std::int32_t Count = E->AttributeCount();
    std::vector<bool> WasNode;
    for (std::int32_t I = 0; I < Count; ++I)
      WasNode.push_back(E->AttributeView(I).Node != nullptr);
    EXPECT_EQ(ConstReads(*E), Before);
    for (std::int32_t I = 0; I < Count; ++I)
      EXPECT_EQ(E->AttributeView(I).Node != nullptr, WasNode[I]) << I;
    // Everything unfolded: the same answers, by either kind of read.
    EXPECT_EQ(NonConstReads(*E), Before);
    EXPECT_EQ(ConstReads(*E), Before);
    EXPECT_EQ(E->AttributeCount(), Count);
  }
}

// Large maps look names up through an index, small ones walk their items. A script of
// changes runs on maps that stay small and on maps that are large from the start (filler
// items before the script's own); after every step the items, their order and every
// lookup must be what a walk of the items gives. Steps: "v:n=x" the reader's
// SetNamedValue, "s:n=x" SetAttribute, "n:n=x" SetNamedItem of a new attribute (which
// hands back the one it replaces), "r:a>b" renames the first item named a, "i:n" makes the
// first item named n a node, "c" continues on a copy of the element, "d" destroys every
// item.
TEST(DOMAttributes, LargeAndSmallMapsAnswerAlike) {
  using TItems = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* Name;
    const char* Steps;
  } Cases[] = {
      {"a repeated name replaces the value in place", "v:a=1 v:b=2 v:a=3 s:b=4 s:c=5"},
      {"SetNamedItem replaces by name", "v:a=1 n:a=2 n:b=3 n:b=4 s:b=5"},
      {"renaming to a name in use is refused, to a free one moves the item",
       "v:a=1 v:b=2 r:b>a r:a>c s:a=3 r:c>a"},
      {"renamed items keep their place", "s:a=1 r:a>b v:a=2 r:b>a v:a=3"},
      {"a copy has every item in order", "v:a=1 s:b=2 c s:a=3 v:d=4 c n:d=5"},
      {"items made nodes are still found", "v:a=1 v:b= i:a i:b s:a=2 n:b=3 v:a=4"},
      {"removal of every item", "v:a=1 s:b=2 d v:b=3 s:a=4 n:b=5"},
  };
  const int Fillers[] = {0, TDOMNamedNodeMap::MaxScannedItems + 1, 300};

  // Item I's value, read without making the item a node.
  auto ValueOfItem = [](const TDOMNamedNodeMap* Map, std::int32_t I) {
    const TDOMNamedNodeMap::TItemView Item = Map->ItemView(I);
    return Item.ValueIsBytes ? std::string(Item.Bytes) : Item.Node->GetNodeValue();
  };
  auto FirstIndex = [](const TItems& Items, const std::string& Name) {
    for (std::size_t I = 0; I < Items.size(); ++I)
      if (Items[I].first == Name)
        return static_cast<std::int32_t>(I);
    return -1;
  };
  auto CheckAgainst = [&](TDOMElement* E, const TItems& Items) {
    std::vector<std::string> Names{"a", "b", "c", "d", "f0", "f299", "zz"};
    for (const std::string& Name : Names) { // before the map is asked for: the lazy forms
      const std::int32_t I = FirstIndex(Items, Name);
      EXPECT_EQ(E->GetAttribute(Name), I < 0 ? "" : Items[I].second) << Name;
    }
    EXPECT_EQ(E->HasNoAttributes(), Items.empty());
    const TDOMNamedNodeMap* Map = E->GetAttributes();
    ASSERT_EQ(Map->Length(), static_cast<std::int32_t>(Items.size()));
    for (std::int32_t I = 0; I < Map->Length(); ++I) {
      EXPECT_EQ(Map->ItemName(I), Items[I].first) << I;
      EXPECT_EQ(ValueOfItem(Map, I), Items[I].second) << I;
    }
    for (const std::string& Name : Names)
      EXPECT_EQ(Map->IndexOfName(Name), FirstIndex(Items, Name)) << Name;
    EXPECT_EQ(E->GetAttributeNode("zz"), nullptr);
    EXPECT_EQ(Map->HasNameIndex(), Map->Length() > TDOMNamedNodeMap::MaxScannedItems);
  };

  for (const auto& Case : Cases) {
    for (int FillerCount : Fillers) {
      SCOPED_TRACE(std::string(Case.Name) + ", " + std::to_string(FillerCount) + " fillers");
      TXMLDocument Doc;
      std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
      TItems Items;
      for (int I = 0; I < FillerCount; ++I) {
        Items.emplace_back("f" + std::to_string(I), std::to_string(I));
        E->SetNamedValue(Items.back().first, Items.back().second);
      }
      std::istringstream Steps(Case.Steps);
      for (std::string Step; Steps >> Step;) {
        SCOPED_TRACE(Step);
        const std::size_t Equals = Step.find_first_of("=>");
        const std::string Name = Step.size() > 2 ? Step.substr(2, Equals - 2) : "";
        const std::string Arg = Equals == std::string::npos ? "" : Step.substr(Equals + 1);
        const std::int32_t Found = FirstIndex(Items, Name);
        switch (Step[0]) {
        case 'v':
        case 's':
        case 'n': {
          std::unique_ptr<TDOMNode> Replaced;
          if (Step[0] == 'v') {
            E->SetNamedValue(Name, Arg);
          } else if (Step[0] == 's') {
            E->SetAttribute(Name, Arg);
          } else {
            TDOMAttr* Attr = Doc.CreateAttribute(Name);
            Attr->SetNodeValue(Arg);
            Replaced.reset(E->GetAttributes()->SetNamedItem(Attr));
            ASSERT_EQ(Replaced != nullptr, Found >= 0);
            if (Replaced != nullptr) {
              EXPECT_EQ(Replaced->GetNodeValue(), Items[Found].second);
            }
          }
          if (Found >= 0)
            Items[Found].second = Arg;
          else
            Items.emplace_back(Name, Arg);
          break;
        }
        case 'r':
          ASSERT_GE(Found, 0);
          if (Arg != Name && FirstIndex(Items, Arg) >= 0) {
            EXPECT_THROW(E->GetAttributes()->Item(Found)->SetNodeName(Arg), EDOMInUseAttribute);
            break;
          }
          E->GetAttributes()->Item(Found)->SetNodeName(Arg);
          Items[Found].first = Arg;
          break;
        case 'i':
          ASSERT_GE(Found, 0);
          EXPECT_EQ(E->GetAttributeNode(Name), E->GetAttributes()->Item(Found));
          break;
        case 'c':
          E.reset(static_cast<TDOMElement*>(E->CloneNode(false, &Doc)));
          break;
        case 'd':
          E->GetAttributes()->DestroyItems();
          Items.clear();
          break;
        }
        CheckAgainst(E.get(), Items);
      }
    }
  }
}

// Two names of the same 32-bit hash in one large map are two names: the index compares
// the names, not only their hashes. The pair is found at test time.
TEST(DOMAttributes, NamesOfOneHashInALargeMapAreDistinct) {
  const auto Hash = [](const std::string& Name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>()(Name));
  };
  std::unordered_map<std::uint32_t, std::string> Seen;
  std::string First, Second;
  for (std::uint32_t I = 0; Second.empty(); ++I) {
    const std::string Name = "n" + std::to_string(I);
    const auto Placed = Seen.emplace(Hash(Name), Name);
    if (!Placed.second) {
      First = Placed.first->second;
      Second = Name;
    }
  }
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  for (int I = 0; I <= TDOMNamedNodeMap::MaxScannedItems; ++I)
    ASSERT_TRUE(E->AddNamedValue("f" + std::to_string(I), "v"));
  ASSERT_TRUE(E->AddNamedValue(First, "1"));
  EXPECT_TRUE(E->AddNamedValue(Second, "2")) << First << " and " << Second;
  TDOMNamedNodeMap* Map = E->GetAttributes();
  EXPECT_TRUE(Map->HasNameIndex());
  EXPECT_EQ(Map->IndexOfName(First), TDOMNamedNodeMap::MaxScannedItems + 1);
  EXPECT_EQ(Map->IndexOfName(Second), TDOMNamedNodeMap::MaxScannedItems + 2);
  EXPECT_EQ(E->GetAttribute(Second), "2");
}

// An attribute of a map takes any name but that of another item of its map, small or
// indexed; a refused rename changes nothing.
TEST(DOMAttributes, RenamingInAMapKeepsItsNamesDistinct) {
  TXMLDocument Doc;
  for (const int Count : {2, TDOMNamedNodeMap::MaxScannedItems + 4}) {
    SCOPED_TRACE(Count);
    std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
    for (int I = 0; I < Count; ++I)
      E->SetAttribute("n" + std::to_string(I), std::to_string(I));
    TDOMAttr* Last = E->GetAttributeNode("n" + std::to_string(Count - 1));
    EXPECT_THROW(Last->SetNodeName("n0"), EDOMInUseAttribute);
    EXPECT_EQ(Last->NodeName(), "n" + std::to_string(Count - 1));
    EXPECT_EQ(E->GetAttribute("n0"), "0");
    Last->SetNodeName(Last->NodeName()); // its own name: no other item has it
    Last->SetNodeName("free");
    EXPECT_EQ(E->GetAttribute("free"), std::to_string(Count - 1));
    EXPECT_EQ(E->Attributes()->Length(), Count);
  }
  // Outside a map, nothing to meet.
  std::unique_ptr<TDOMAttr> Detached(Doc.CreateAttribute("a"));
  Detached->SetNodeName("n0");
  EXPECT_EQ(Detached->NodeName(), "n0");
}

// --- Character data ------------------------------------------------------------------

TEST(DOMCharacterData, InsertDataPlacesTheTextAtTheOffset) {
  TXMLDocument Doc;
  struct Case {
    std::int32_t Offset;
    const char* Expected;
  };
  const Case Cases[] = {{0, "xabc"}, {1, "axbc"}, {3, "abcx"}, {-1, "xabc"}, {-100, "xabc"}};
  for (const Case& C : Cases) {
    std::unique_ptr<TDOMText> Text(Doc.CreateTextNode("abc"));
    Text->InsertData(C.Offset, "x");
    EXPECT_EQ(Text->NodeValue(), C.Expected) << C.Offset;
  }
  std::unique_ptr<TDOMComment> Comment(Doc.CreateComment("abc"));
  EXPECT_THROW(Comment->InsertData(4, "x"), EDOMIndexSize);
  EXPECT_EQ(Comment->NodeValue(), "abc");
}

TEST(DOMCharacterData, AppendDataAndLengthCountBytes) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMText> Text(Doc.CreateTextNode(""));
  Text->AppendData("\xc3\xa9");
  EXPECT_EQ(Text->NodeValue(), "\xc3\xa9");
  EXPECT_EQ(Text->Length(), 2);
  Text->AppendData("z");
  EXPECT_EQ(Text->GetNodeValue(), "\xc3\xa9z");
  Text->InsertData(Text->Length(), "!");
  EXPECT_EQ(Text->NodeValue(), "\xc3\xa9z!");
}

// --- Cloning -------------------------------------------------------------------------

TEST(DOMClone, ElementCopiesAttributesAlwaysAndChildrenOnlyWhenDeep) {
  TXMLDocument Doc, Target;
  TDOMElement* E = AppendElements(Doc, &Doc, {"e"});
  E->SetAttribute("a", "1");
  E->SetAttribute("b", "2");
  TDOMElement* Child = AppendElements(Doc, E, {"c"});
  Child->SetAttribute("x", "y");
  Child->AppendChild(Doc.CreateTextNode("t"));
  Child->AppendChild(Doc.CreateComment("m"));
  E->AppendChild(Doc.CreateCDATASection("d"));

  std::unique_ptr<TDOMNode> Shallow(E->CloneNode(false, &Target));
  auto* S = static_cast<TDOMElement*>(Shallow.get());
  EXPECT_EQ(Shape(S), "e");
  EXPECT_EQ(S->OwnerDocument(), &Target);
  EXPECT_EQ(S->ParentNode(), nullptr);
  ASSERT_EQ(S->Attributes()->Length(), 2);
  EXPECT_EQ(S->Attributes()->OwnerDocument(), &Target);
  EXPECT_EQ(S->GetAttribute("a"), "1");
  EXPECT_EQ(S->GetAttribute("b"), "2");
  TDOMAttr* CopiedAttr = S->GetAttributeNode("a");
  EXPECT_NE(CopiedAttr, E->GetAttributeNode("a"));
  EXPECT_TRUE(CopiedAttr->Specified());
  EXPECT_EQ(CopiedAttr->OwnerDocument(), &Target);
  EXPECT_EQ(CopiedAttr->GetFirstChild()->OwnerDocument(), &Target);

  std::unique_ptr<TDOMNode> Deep(E->CloneNode(true, &Target));
  EXPECT_EQ(Shape(Deep.get()), "e(c(#text,#comment),#cdata-section)");
  TDOMNode* DeepChild = Deep->GetFirstChild();
  EXPECT_EQ(DeepChild->OwnerDocument(), &Target);
  EXPECT_EQ(static_cast<TDOMElement*>(DeepChild)->GetAttribute("x"), "y");
  EXPECT_EQ(DeepChild->GetFirstChild()->NodeValue(), "t");
  EXPECT_EQ(DeepChild->GetLastChild()->NodeValue(), "m");
  EXPECT_EQ(Deep->GetLastChild()->NodeValue(), "d");
  // The copy is independent of its source.
  E->SetAttribute("a", "changed");
  EXPECT_EQ(static_cast<TDOMElement*>(Deep.get())->GetAttribute("a"), "1");
  // Target can take the copy into its own tree.
  Target.AppendChild(Deep.release());
  EXPECT_EQ(Target.DocumentElement()->NodeName(), "e");
}

TEST(DOMClone, EmptyMapIsCopiedAndMissingMapIsNot) {
  TXMLDocument Doc;
  std::unique_ptr<TDOMElement> WithMap(Doc.CreateElement("m")), Without(Doc.CreateElement("n"));
  WithMap->GetAttributes();
  std::unique_ptr<TDOMNode> A(WithMap->CloneNode(false, &Doc)), B(Without->CloneNode(true, &Doc));
  EXPECT_NE(static_cast<TDOMElement*>(A.get())->Attributes(), nullptr);
  EXPECT_EQ(static_cast<TDOMElement*>(B.get())->Attributes(), nullptr);
}

TEST(DOMClone, AttributeCopiesNameSpecifiedAndChildrenButNotItsMap) {
  TXMLDocument Doc, Target;
  std::unique_ptr<TDOMElement> E(Doc.CreateElement("e"));
  TDOMAttr* Attr = Doc.CreateAttribute("n");
  E->GetAttributes()->SetNamedItem(Attr);
  Attr->AppendChild(Doc.CreateTextNode("a"));
  Attr->AppendChild(Doc.CreateTextNode("b"));

  std::unique_ptr<TDOMNode> Deep(Attr->CloneNode(true, &Target));
  auto* D = static_cast<TDOMAttr*>(Deep.get());
  EXPECT_EQ(D->NodeName(), "n");
  EXPECT_EQ(Shape(D), "n(#text,#text)");
  EXPECT_EQ(D->GetNodeValue(), "ab");
  EXPECT_FALSE(D->Specified());
  EXPECT_EQ(D->OwnerMap(), nullptr);
  EXPECT_EQ(D->OwnerDocument(), &Target);

  Attr->SetNodeValue("v");
  std::unique_ptr<TDOMNode> Shallow(Attr->CloneNode(false, &Target));
  EXPECT_TRUE(static_cast<TDOMAttr*>(Shallow.get())->Specified());
  EXPECT_FALSE(Shallow->HasChildNodes());
}

TEST(DOMClone, LeafNodesCopyTheirContentForTheTargetDocument) {
  TXMLDocument Doc, Target;
  std::vector<std::unique_ptr<TDOMNode>> Sources;
  Sources.emplace_back(Doc.CreateTextNode("text"));
  Sources.emplace_back(Doc.CreateCDATASection("cdata"));
  Sources.emplace_back(Doc.CreateComment("comment"));
  auto* Doctype = new TDOMDocumentType(&Doc);
  Doctype->SetNodeName("root");
  Doctype->SetNodeValue("not copied");
  Sources.emplace_back(Doctype);
  for (const auto& Source : Sources) {
    std::unique_ptr<TDOMNode> Copy(Source->CloneNode(false, &Target));
    SCOPED_TRACE(Source->ClassName());
    EXPECT_STREQ(Copy->ClassName(), Source->ClassName());
    EXPECT_EQ(Copy->NodeType(), Source->NodeType());
    EXPECT_EQ(Copy->NodeName(), Source->NodeName());
    EXPECT_EQ(Copy->OwnerDocument(), &Target);
    EXPECT_EQ(Copy->ParentNode(), nullptr);
    const DOMString Value = Source->NodeType() == DOCUMENT_TYPE_NODE ? "" : Source->NodeValue();
    EXPECT_EQ(Copy->NodeValue(), Value);
  }
}

// References, in an attribute's value and in content, are copied as references, a
// character reference among them, deep or not.
TEST(DOMClone, ReferencesAreCopiedAsReferences) {
  TXMLDocument Doc, Target;
  TDOMElement* E = AppendElements(Doc, &Doc, {"e"});
  E->SetAttribute("a", "x");
  TDOMAttr* A = E->GetAttributeNode("a");
  A->AppendChild(Doc.CreateEntityReference("#65"));
  A->AppendChild(Doc.CreateEntityReference("ent"));
  E->AppendChild(Doc.CreateEntityReference("#x41"));
  for (const bool Deep : {false, true}) {
    SCOPED_TRACE(Deep ? "deep" : "shallow");
    std::unique_ptr<TDOMNode> Copy(E->CloneNode(Deep, &Target));
    auto* C = static_cast<TDOMElement*>(Copy.get());
    EXPECT_EQ(C->GetAttribute("a"), "x&#65;&ent;");
    EXPECT_EQ(C->GetAttributeNode("a")->GetLastChild()->OwnerDocument(), &Target);
    EXPECT_EQ(Shape(C), Deep ? "e(#x41)" : "e");
  }
  std::unique_ptr<TDOMNode> Ref(E->GetFirstChild()->CloneNode(false, &Target));
  EXPECT_EQ(Ref->NodeType(), ENTITY_REFERENCE_NODE);
  EXPECT_EQ(Ref->NodeName(), "#x41");
}

TEST(DOMClone, RefusedDescendantLeavesNoPartialCopy) {
  TXMLDocument Doc;
  TDOMElement* E = AppendElements(Doc, &Doc, {"e"});
  E->SetAttribute("a", "1");
  AppendElements(Doc, E, {"c"});
  E->AppendChild(Doc.CreateProcessingInstruction("pi", ""));
  EXPECT_THROW(E->CloneNode(true, &Doc), EDOMNotSupported); // the leak checker sees the rest
  std::unique_ptr<TDOMNode> Shallow(E->CloneNode(false, &Doc));
  EXPECT_EQ(Shape(Shallow.get()), "e");
}

} // namespace
} // namespace tes
