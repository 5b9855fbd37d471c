// Fuzz target: the input is decoded into a sequence of document-model operations that run
// both on real nodes and on a plain reference model of the same trees (each node a vector
// of children). After every operation the real trees must equal the model: links, names,
// values, attribute maps, the presence of the child-name index. Every refusal must come
// exactly when the model predicts it, with the predicted class and message.
//
// Operations whose outcome the model leaves open are not run: inserting a node that is
// still attached, and links that would make a node own one of its owners through an
// attribute (the cycle test only follows ParentNode). Attributes, document types and
// documents are offered as children too, and are refused.
//
// Four operations stand apart from the model:
// - a document read from bytes of the input (from a stream, or in pieces on helper
//   threads), a subtree of it moved out into a node the caller holds, the document
//   destroyed, and the subtree read and copied into another document after it: it must
//   read as before;
// - one reader serving several parses, the first refused (now and then 900 levels deep):
//   each ends as a fresh reader's parse of the same input;
// - a stream that hands out a few bytes per read, from a position, announcing a size
//   larger or smaller than it holds: it reads as the delivered bytes read from memory;
// - TXMLConfig::SetValue with paths and values of every kind (pieces that are no XML
//   names, bytes 0x00 and 0xFF, paths near the level limit now and then): a refused call
//   raises EXMLConfigError and changes nothing, and the values of the accepted ones are
//   in the file that the store and the reader read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h> // mkdtemp

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/TreeSummary.h"
#include "tests/ReaderOracle.h"
#include "tests/TrickleStream.h"
#include "xml/Tes_XMLCfg.h"

using namespace tes;
using tes::fuzz::Check;
using tes::fuzz::Fail;

namespace {

// Input bytes become tree operations that are carried out twice, once on the library's nodes and
// once on MNode records, and the two results are compared. For each step the harness picks nodes
// from the live list, works out from the model whether the call must be refused, makes the call
// through Expect, and changes the model only when the call succeeded. A full walk from the root
// nodes then compares both sides. Predictions have to be made before the call, because they
// describe the state the call finds, while new real nodes are bound to their records after it.
enum class Kind { Document, Element, Attr, Text, CDATA, Comment, PI, EntityRef, Entity, DocType };

std::int32_t TypeOf(Kind K) {
  switch (K) {
  case Kind::Document:
    return DOCUMENT_NODE;
  case Kind::Element:
    return ELEMENT_NODE;
  case Kind::Attr:
    return ATTRIBUTE_NODE;
  case Kind::Text:
    return TEXT_NODE;
  case Kind::CDATA:
    return CDATA_SECTION_NODE;
  case Kind::Comment:
    return COMMENT_NODE;
  case Kind::PI:
    return PROCESSING_INSTRUCTION_NODE;
  case Kind::EntityRef:
    return ENTITY_REFERENCE_NODE;
  case Kind::Entity:
    return ENTITY_NODE;
  case Kind::DocType:
    return DOCUMENT_TYPE_NODE;
  }
  return 0;
}

// The kinds that may be a parent here. The others, DocType among them, are expected to refuse
// child operations with the "Node." situation texts and to report null as first and last child.
bool HasChildList(Kind K) {
  return K == Kind::Document || K == Kind::Element || K == Kind::Attr || K == Kind::EntityRef ||
         K == Kind::Entity;
}

// EditData casts exactly these kinds to TDOMCharacterData, and ModelCopy carries over the value of
// these alone. An element given a value through SetNodeValue is therefore expected to have an
// empty value in its copy.
bool IsCharacterData(Kind K) { return K == Kind::Text || K == Kind::CDATA || K == Kind::Comment; }

// The model of one node.
struct MNode {
  Kind K;
  int Doc; // index of the owner document
  std::string Name, Value;
  MNode* Parent = nullptr;
  std::vector<MNode*> Children;
  bool Indexed = false; // has had six children: the child-name index exists
  // Elements.
  bool HasMap = false;
  const void* RealMap = nullptr;
  std::vector<MNode*> Attrs;
  // Attributes.
  bool Specified = false;
  const void* OwnerMap = nullptr; // the map that holds it, null while none does
  MNode* InMapOf = nullptr;       // the element whose map holds it
  // Cleared by Destroy when the real node is gone. The record itself stays in the arena, but Real
  // must not be used any more.
  bool Alive = true;
  TDOMNode* Real = nullptr;
};

// Enough names for an element's attribute map to grow past the size that maps walk.
const char* const Names[] = {"a", "b", "x", "#text", "Value", "",  "bb", "#comment",
                             "c", "d", "e", "f",     "g",     "h", "i",  "j"};
// Sixteen names. "#text" and "#comment" are also the fixed names of text and comment nodes, so a
// search by name can meet such children beside elements that carry the same name.
constexpr size_t NameCount = sizeof Names / sizeof Names[0];
const char* const Values[] = {"", "v", "a&b", "<x>", "\xC3\xA9", "long value text"};
// A limit on Create only, documents included in the count. CloneNode may go up to twice this
// number, and the attribute operations add nodes without asking.
constexpr size_t MaxNodes = 256;

class Harness {
public:
  // Documents 0 and 1 are TXMLDocument, so that nodes of equal abilities can still belong to
  // different documents; document 2 is a plain TDOMDocument, which refuses some factories. Each
  // one also gets a model record, so documents can be picked like other nodes.
  explicit Harness(const std::uint8_t* Data, size_t Size) : In(Data, Size) {
    for (int I = 0; I < 3; ++I) {
      Docs[I].reset(I < 2 ? new TXMLDocument : new TDOMDocument);
      MNode* Doc = NewModel(Kind::Document, I, "#document");
      Doc->Real = Docs[I].get();
    }
  }

  ~Harness() {
    // Free roots first (they may refer to their documents), then the documents.
    for (auto& M : Arena)
      if (M->Alive && IsFreeRoot(M.get()))
        delete M->Real;
    for (auto& Doc : Docs)
      Doc.reset();
  }

  // Ends when the input is used up or after 400 steps, including steps that found unsuitable nodes
  // and did nothing. Checking after every single step ties a difference to the operation that
  // caused it. If the bytes run out within a step, the provider answers with the lowest value of
  // each range.
  void Run() {
    int Steps = 0;
    while (In.remaining_bytes() > 0 && Steps++ < 400) {
      Step();
      CheckAll();
    }
  }

private:
  // --- Model bookkeeping -------------------------------------------------------------

  MNode* NewModel(Kind K, int Doc, const std::string& Name) {
    // Records are allocated one by one so that the MNode pointers held in Parent, Children and
    // Attrs stay valid while the arena grows. The caller must set Real before the next CheckAll.
    Arena.push_back(std::make_unique<MNode>());
    MNode* M = Arena.back().get();
    M->K = K;
    M->Doc = Doc;
    M->Name = Name;
    Live.push_back(M);
    return M;
  }

  // An attribute in a map has no Parent either, hence the test of InMapOf. Documents are left out
  // because Docs owns them.
  static bool IsFreeRoot(const MNode* M) {
    return M->K != Kind::Document && M->Parent == nullptr && M->InMapOf == nullptr;
  }

  TDOMDocument* DocOf(const MNode* M) const { return Docs[M->Doc].get(); }

  // Mirrors what the real destructor did to a subtree and frees nothing itself. The node is not
  // taken out of its parent's list, so callers unlink it or clear that list. An attribute that was
  // replaced in a map is no longer in Attrs and so survives its former element.
  void Destroy(MNode* M) {
    M->Alive = false;
    for (MNode* C : M->Children)
      Destroy(C);
    for (MNode* A : M->Attrs)
      Destroy(A);
    LiveDirty = true;
  }

  // Dead records are removed here in one pass rather than in Destroy, which may mark a whole
  // subtree. Read Live through this method, as the vector can still hold dead nodes while
  // LiveDirty is set.
  std::vector<MNode*>& LiveNodes() {
    if (LiveDirty) {
      Live.erase(std::remove_if(Live.begin(), Live.end(), [](MNode* M) { return !M->Alive; }),
                 Live.end());
      LiveDirty = false;
    }
    return Live;
  }

  // Needs at least one live node, or the upper bound would wrap around. The three documents
  // guarantee that, since no operation destroys them.
  MNode* Pick() {
    std::vector<MNode*>& Live = LiveNodes();
    return Live[In.ConsumeIntegralInRange<size_t>(0, Live.size() - 1)];
  }
  MNode* PickOrNull() { return In.ConsumeBool() ? nullptr : Pick(); }
  std::string PickName() { return Names[In.ConsumeIntegralInRange<size_t>(0, NameCount - 1)]; }
  // The bound 5 is the last index of Values and has to follow when that array changes.
  std::string PickValue() { return Values[In.ConsumeIntegralInRange<size_t>(0, 5)]; }

  // C must have a parent whose list holds it: erasing the end iterator would be undefined.
  static void Unlink(MNode* C) {
    std::vector<MNode*>& Siblings = C->Parent->Children;
    Siblings.erase(std::find(Siblings.begin(), Siblings.end(), C));
    C->Parent = nullptr;
  }

  // Appends when Before is null. C is not taken from an earlier parent, so a node that moves must
  // be unlinked first. Reaching six children marks the index as built, even if the count drops
  // again in the same operation.
  static void Link(MNode* P, MNode* C, MNode* Before) {
    auto At =
        Before ? std::find(P->Children.begin(), P->Children.end(), Before) : P->Children.end();
    P->Children.insert(At, C);
    C->Parent = P;
    if (P->Children.size() >= 6)
      P->Indexed = true;
  }

  // True when C is P or one of P's ancestors along ParentNode (what AppendChild tests).
  static bool OnParentChain(const MNode* P, const MNode* C) {
    for (const MNode* X = P; X; X = X->Parent)
      if (X == C)
        return true;
    return false;
  }

  // True when C owns P by any path: parents, and elements owning their attributes.
  static bool OnOwnerChain(const MNode* P, const MNode* C) {
    // An attribute has no Parent, so the walk goes on to the element that holds it. For a text
    // inside an attribute of element E, this finds E, while OnParentChain stops at the attribute
    // and does not.
    for (const MNode* X = P; X; X = X->Parent ? X->Parent : X->InMapOf)
      if (X == C)
        return true;
    return false;
  }

  // An attribute, a document type and a document are never linked as children.
  static bool NeverAChild(const MNode* C) {
    return C->K == Kind::Document || C->K == Kind::Attr || C->K == Kind::DocType;
  }

  // With a text child "v" followed by a reference named b the result is "v&b;". Just the direct
  // children count, whatever lies below them.
  std::string AttrValue(const MNode* A) const {
    std::string Value;
    for (const MNode* C : A->Children)
      Value += C->K == Kind::EntityRef ? "&" + C->Name + ";" : C->Value;
    return Value;
  }

  // --- Expected outcomes ---------------------------------------------------------------

  struct Refusal {
    std::string Class; // empty: no refusal
    std::string Situation;
  };

  // Both class and full message must match, for example "EDOMWrongDocument in NodeWC.AppendChild".
  // Exceptions of other types are not caught and end the run as a crash. After an expected refusal
  // the method returns normally, so callers look at R.Class before they change the model.
  template <class F> void Expect(const Refusal& R, const char* Operation, F&& Call) {
    try {
      Call();
    } catch (const EDOMError& E) {
      if (R.Class.empty())
        Fail(std::string(Operation) + " raised " + E.ClassName() + ": " + E.Message());
      Check(E.ClassName() == R.Class && E.Message() == R.Class + " in " + R.Situation,
            std::string(Operation) + " raised " + E.ClassName() + " \"" + E.Message() +
                "\", expected " + R.Class + " \"" + R.Class + " in " + R.Situation + "\"");
      return;
    }
    if (!R.Class.empty())
      Fail(std::string(Operation) + " did not raise " + R.Class + " in " + R.Situation);
  }

  // --- Operations --------------------------------------------------------------------

  void Step() {
    int Operation = In.ConsumeIntegralInRange(0, 21);
    if (Trace)
      std::fprintf(stderr, "step: operation %d, %zu live nodes\n", Operation, LiveNodes().size());
    switch (Operation) {
    case 0:
      Create();
      break;
    case 1:
      AppendChild(Pick(), Pick(), "AppendChild", "Node.AppendChild");
      break;
    case 2:
      InsertBefore();
      break;
    case 3:
      ReplaceChild();
      break;
    case 4:
      RemoveChild();
      break;
    case 5:
      SetAttribute();
      break;
    case 6:
      GetAttribute();
      break;
    case 7:
      SetNamedItem();
      break;
    case 8:
      FindNode();
      break;
    case 9:
      CloneNode();
      break;
    case 10:
      EditData();
      break;
    case 11:
      SetNodeValue();
      break;
    case 12:
      GetAttributes();
      break;
    case 13:
      GetChildNodes();
      break;
    case 14:
      DeleteFreeRoot();
      break;
    case 15:
      CheckChildIndex();
      break;
    case 16:
      RenameAttribute();
      break;
    case 17:
      SetAttributes();
      break;
    case 18:
      KeepPastDocument();
      break;
    case 19:
      ReaderUsedAgain();
      break;
    case 20:
      ReadTrickled();
      break;
    case 21:
      StoreValues();
      break;
    }
  }

  void Create() {
    if (LiveNodes().size() >= MaxNodes)
      return;
    // Relies on the order of Kind: 1 to 9 are Element to DocType, and 0, Document, is left out
    // because the three documents are fixed.
    Kind NodeKind = static_cast<Kind>(In.ConsumeIntegralInRange(1, 9));
    int D = In.ConsumeIntegralInRange(0, 2);
    TDOMDocument* Doc = Docs[D].get();
    // Both are drawn for every kind, even where one goes unused, so the number of choices a
    // creation takes from the input does not depend on the kind.
    std::string Name = PickName(), Content = PickValue();
    TDOMNode* Real = nullptr;
    std::string FixedName = Name, FixedValue;
    const bool Plain = D == 2; // a TDOMDocument refuses three factories
    Refusal Expected;
    switch (NodeKind) {
    case Kind::CDATA:
      Expected = {"EDOMNotSupported", "DOMDocument.CreateCDATASection"};
      break;
    case Kind::PI:
      Expected = {"EDOMNotSupported", "DOMDocument.CreateProcessingInstruction"};
      break;
    case Kind::EntityRef:
      Expected = {"EDOMNotSupported", "DOMDocument.CreateEntityReference"};
      break;
    default:
      break;
    }
    if (!Plain)
      Expected = {};
    Expect(Expected, "Create", [&] {
      switch (NodeKind) {
      case Kind::Element:
        Real = Doc->CreateElement(Name);
        break;
      case Kind::Attr:
        Real = Doc->CreateAttribute(Name);
        break;
      case Kind::Text:
        Real = Doc->CreateTextNode(Content);
        break;
      case Kind::CDATA:
        Real = Doc->CreateCDATASection(Content);
        break;
      case Kind::Comment:
        Real = Doc->CreateComment(Content);
        break;
      case Kind::PI:
        Real = Doc->CreateProcessingInstruction(Name, Content);
        break;
      case Kind::EntityRef:
        Real = Doc->CreateEntityReference(Name);
        break;
      case Kind::Entity:
        Real = Doc->CreateEntity(Name);
        break;
      case Kind::DocType:
        Real = new TDOMDocumentType(Doc);
        Real->SetNodeName(Name);
        break;
      case Kind::Document:
        break;
      }
    });
    // Still null after an expected refusal, and then there is nothing to model.
    if (!Real)
      return;
    // Character data gets its fixed name in place of the drawn one. Elements, attributes and the
    // other named kinds keep the drawn name and start without a value, except a processing
    // instruction, which has both.
    switch (NodeKind) {
    case Kind::Text:
      FixedName = "#text";
      FixedValue = Content;
      break;
    case Kind::CDATA:
      FixedName = "#cdata-section";
      FixedValue = Content;
      break;
    case Kind::Comment:
      FixedName = "#comment";
      FixedValue = Content;
      break;
    case Kind::PI:
      FixedValue = Content;
      break;
    default:
      break;
    }
    MNode* M = NewModel(NodeKind, D, FixedName);
    M->Value = FixedValue;
    M->Real = Real;
  }

  // AppendChild, also as the path InsertBefore and ReplaceChild take without a reference
  // child; the situation texts are AppendChild's in every case.
  void AppendChild(MNode* P, MNode* C, const char* Operation, const char* LeafSituation) {
    Refusal R;
    bool Linked = false;
    if (!HasChildList(P->K))
      R = {"EDOMHierarchyRequest", LeafSituation};
    else if (C->Doc != P->Doc)
      R = {"EDOMWrongDocument", "NodeWC.AppendChild"};
    else if (OnParentChain(P, C))
      R = {"EDOMHierarchyRequest", "NodeWC.AppendChild (cycle in tree)"};
    else if (NeverAChild(C))
      R = {"EDOMHierarchyRequest", "NodeWC.AppendChild"};
    else if (OnOwnerChain(P, C))
      return;
    else
      Linked = true;
    TDOMNode* Result = nullptr;
    Expect(R, Operation, [&] {
      if (std::string(Operation) == "AppendChild")
        Result = P->Real->AppendChild(C->Real);
      else if (std::string(Operation) == "InsertBefore")
        Result = P->Real->InsertBefore(C->Real, nullptr);
      else
        Result = P->Real->ReplaceChild(C->Real, nullptr);
    });
    if (Linked) {
      Check(Result == C->Real, std::string(Operation) + " returns the new child");
      if (C->Parent)
        Unlink(C);
      Link(P, C, nullptr);
    }
  }

  void InsertBefore() {
    MNode* P = Pick();
    MNode* N = Pick();
    MNode* Ref = PickOrNull();
    if (!Ref)
      return AppendChild(P, N, "InsertBefore", "Node.InsertBefore");
    InsertOrReplace(P, N, Ref, false);
  }

  void ReplaceChild() {
    MNode* P = Pick();
    MNode* N = Pick();
    MNode* Old = PickOrNull();
    if (!Old)
      return AppendChild(P, N, "ReplaceChild", "Node.ReplaceChild");
    InsertOrReplace(P, N, Old, true);
  }

  void InsertOrReplace(MNode* P, MNode* N, MNode* Ref, bool Replace) {
    // The new child must be detached and must not own the parent; one that is never a
    // child (never attached either) is refused whatever it owns.
    if (!NeverAChild(N) && (N->Parent || OnOwnerChain(P, N)))
      return;
    Refusal R;
    const char* Name = Replace ? "ReplaceChild" : "InsertBefore";
    if (!HasChildList(P->K))
      R = {"EDOMHierarchyRequest", Replace ? "Node.ReplaceChild" : "Node.InsertBefore"};
    else if (N->Doc != P->Doc)
      R = {"EDOMWrongDocument", "NodeWC.InsertBefore"};
    else if (Ref->Parent != P || OnParentChain(P, N) || NeverAChild(N))
      R = {"EDOMHierarchyRequest", "NodeWC.InsertBefore"};
    TDOMNode* Result = nullptr;
    Expect(R, Name, [&] {
      Result = Replace ? P->Real->ReplaceChild(N->Real, Ref->Real)
                       : P->Real->InsertBefore(N->Real, Ref->Real);
    });
    if (!R.Class.empty())
      return;
    Check(Result == N->Real, std::string(Name) + " returns the new child");
    Link(P, N, Ref);
    if (Replace) {
      Unlink(Ref);
      Destroy(Ref);
    }
  }

  void RemoveChild() {
    MNode* P = Pick();
    MNode* Old = Pick();
    Refusal R;
    if (!HasChildList(P->K))
      R = {"EDOMHierarchyRequest", "Node.RemoveChild"};
    else if (Old->Parent != P)
      R = {"EDOMHierarchyRequest", "NodeWC.RemoveChild"};
    // Starts as a non-null pointer, so that the null test below proves the call returned null.
    TDOMNode* Result = P->Real;
    Expect(R, "RemoveChild", [&] { Result = P->Real->RemoveChild(Old->Real); });
    if (!R.Class.empty())
      return;
    Check(Result == nullptr, "RemoveChild returns null");
    // The parent's list must drop the node before it is marked dead, or the next comparison would
    // follow its freed real node.
    Unlink(Old);
    Destroy(Old);
  }

  // Call it only after an operation that creates the map on demand, as Attributes() just reports
  // the map and is expected to be null before that. Later calls change nothing.
  void NoteMap(MNode* E) {
    if (!E->HasMap) {
      E->HasMap = true;
      E->RealMap = static_cast<TDOMElement*>(E->Real)->Attributes();
    }
  }

  // The attribute's SetNodeValue: the whole value is replaced, every child goes and one
  // text child holding the value remains (so the value reads back as it was set).
  void SetAttrValue(MNode* A, const std::string& Value) {
    A->Specified = true;
    for (MNode* Old : A->Children)
      Destroy(Old);
    A->Children.clear();
    // Even an empty value leaves one text child, with an empty value. The real node must already
    // have its new value here, as the record is bound to the child that is now first.
    MNode* Text = NewModel(Kind::Text, A->Doc, "#text");
    Text->Value = Value;
    Text->Real = A->Real->GetFirstChild();
    Check(Text->Real != nullptr && Text->Real->NodeType() == TEXT_NODE,
          "SetNodeValue of an attribute leaves a text child");
    Link(A, Text, nullptr);
  }

  void SetAttribute() {
    MNode* E = Pick();
    if (E->K != Kind::Element)
      return;
    std::string Name = PickName(), Value = PickValue();
    SetAttributeOf(E, Name, Value);
  }

  // SetAttribute of a run of names on one element, so that maps grow past the size that
  // maps walk and answer from their name index.
  void SetAttributes() {
    MNode* E = Pick();
    if (E->K != Kind::Element)
      return;
    const size_t First = In.ConsumeIntegralInRange<size_t>(0, NameCount - 1);
    const size_t Count = In.ConsumeIntegralInRange<size_t>(1, NameCount);
    // The names wrap around: First 14 and Count 4 give "i", "j", "a", "b". Count is at most the
    // number of names, so no name comes twice in one run.
    for (size_t I = 0; I < Count; ++I)
      SetAttributeOf(E, Names[(First + I) % NameCount], PickValue());
  }

  void SetAttributeOf(MNode* E, const std::string& AttrName, const std::string& Value) {
    Expect({}, "SetAttribute",
           [&] { static_cast<TDOMElement*>(E->Real)->SetAttribute(AttrName, Value); });
    NoteMap(E);
    for (MNode* A : E->Attrs)
      if (A->Name == AttrName)
        return SetAttrValue(A, Value);
    MNode* A = NewModel(Kind::Attr, E->Doc, AttrName);
    A->InMapOf = E;
    A->OwnerMap = E->RealMap;
    A->Real = static_cast<TDOMElement*>(E->Real)->Attributes()->Item(
        static_cast<std::int32_t>(E->Attrs.size()));
    E->Attrs.push_back(A);
    SetAttrValue(A, Value);
  }

  // An attribute, in a map or not, gets another name: a map that holds it must find it by
  // the new name from now on, and refuses a name another of its items has. (Attributes
  // are never children, so no child-name index holds them.)
  void RenameAttribute() {
    MNode* A = Pick();
    if (A->K != Kind::Attr)
      return;
    std::string Name = PickName();
    Refusal R;
    if (A->InMapOf != nullptr && A->Name != Name)
      for (const MNode* Other : A->InMapOf->Attrs)
        if (Other->Name == Name)
          R = {"EDOMInUseAttribute", "Attr.SetNodeName"};
    Expect(R, "SetNodeName", [&] { A->Real->SetNodeName(Name); });
    if (R.Class.empty())
      A->Name = Name;
  }

  void GetAttribute() {
    MNode* E = Pick();
    if (E->K != Kind::Element)
      return;
    std::string Name = PickName();
    TDOMElement* Element = static_cast<TDOMElement*>(E->Real);
    MNode* Found = nullptr;
    for (MNode* A : E->Attrs)
      if (A->Name == Name) {
        Found = A;
        break;
      }
    // The const read first: it answers from the compact forms as they are.
    Check(static_cast<const TDOMElement*>(Element)->GetAttribute(Name) ==
              (Found ? AttrValue(Found) : ""),
          "GetAttribute value");
    Check(Element->GetAttributeNode(Name) == (Found ? Found->Real : nullptr),
          "GetAttributeNode finds the first attribute of the name");
  }

  void SetNamedItem() {
    MNode* E = Pick();
    MNode* A = Pick();
    if (E->K != Kind::Element || A->K != Kind::Attr)
      return;
    // An element may not take an attribute that holds the element itself.
    if (OnOwnerChain(E, A))
      return;
    TDOMNamedNodeMap* Map = static_cast<TDOMElement*>(E->Real)->GetAttributes();
    NoteMap(E);
    Refusal R;
    if (A->Doc != E->Doc)
      R = {"EDOMWrongDocument", "NamedNodeMap.SetNamedItem"};
    else if (A->OwnerMap)
      R = {"EDOMInUseAttribute", "NamedNodeMap.SetNamedItem"};
    TDOMNode* Replaced = nullptr;
    Expect(R, "SetNamedItem", [&] { Replaced = Map->SetNamedItem(A->Real); });
    if (!R.Class.empty())
      return;
    A->OwnerMap = E->RealMap;
    A->InMapOf = E;
    for (MNode*& Slot : E->Attrs) {
      if (Slot->Name == A->Name) {
        Check(Replaced == Slot->Real, "SetNamedItem returns the attribute it replaced");
        Slot->InMapOf = nullptr; // the caller's from now on, free for a map again
        Slot->OwnerMap = nullptr;
        Slot = A;
        return;
      }
    }
    Check(Replaced == nullptr, "SetNamedItem of a new name returns null");
    E->Attrs.push_back(A);
  }

  void FindNode() {
    MNode* P = Pick();
    std::string Name = PickName();
    TDOMNode* Found = P->Real->FindNode(Name);
    // Children may share a name. Without an index the earliest must be found; with one the model
    // accepts whichever the index returns.
    std::vector<TDOMNode*> Matches;
    for (MNode* C : P->Children)
      if (C->Name == Name)
        Matches.push_back(C->Real);
    if (Matches.empty())
      Check(Found == nullptr, "FindNode finds no child named \"" + Name + "\"");
    else if (!P->Indexed)
      Check(Found == Matches.front(), "FindNode without index returns the earliest child");
    else
      Check(std::find(Matches.begin(), Matches.end(), Found) != Matches.end(),
            "FindNode through the index returns a child of that name");
  }

  // The class name in the refusal of a node that cannot be cloned, or empty.
  std::string CloneRefusal(const MNode* M, bool Deep) const {
    switch (M->K) {
    case Kind::Document:
      return M->Doc == 2 ? "TDOMDocument" : "TXMLDocument";
    case Kind::PI:
      return "TDOMProcessingInstruction";
    case Kind::Entity:
      return "TDOMEntity";
    case Kind::Element:
      for (const MNode* A : M->Attrs) // attributes are always copied with their children
        if (std::string R = CloneRefusal(A, true); !R.empty())
          return R;
      break;
    default:
      break;
    }
    if (Deep && CopiesChildren(M->K))
      for (const MNode* C : M->Children)
        if (std::string R = CloneRefusal(C, true); !R.empty())
          return R;
    return "";
  }

  // The kinds whose deep copy copies the children.
  static bool CopiesChildren(Kind K) {
    return K == Kind::Element || K == Kind::Attr || K == Kind::EntityRef;
  }

  // Counts the node itself, its children and its attributes at every depth. For a shallow clone
  // this is more than will be created, which only makes the size limit stricter.
  size_t SubtreeSize(const MNode* M) const {
    size_t N = 1;
    for (const MNode* C : M->Children)
      N += SubtreeSize(C);
    for (const MNode* A : M->Attrs)
      N += SubtreeSize(A);
    return N;
  }

  // Builds the model of the copy and binds it to the real copy, node by node.
  MNode* ModelCopy(const MNode* M, bool Deep, int Owner, TDOMNode* Real) {
    Check(Real != nullptr, "the copy has every node of the original");
    MNode* Copy = NewModel(M->K, Owner, M->Name);
    Copy->Real = Real;
    if (IsCharacterData(M->K))
      Copy->Value = M->Value;
    if (M->K == Kind::Attr)
      Copy->Specified = M->Specified;
    if (M->K == Kind::Element && M->HasMap) {
      Copy->HasMap = true;
      TDOMNamedNodeMap* Map = static_cast<TDOMElement*>(Real)->Attributes();
      Check(Map != nullptr, "the copy of an element with a map has a map");
      Copy->RealMap = Map;
      for (size_t I = 0; I < M->Attrs.size(); ++I) {
        Check(static_cast<size_t>(Map->Length()) > I, "the copy has every attribute");
        MNode* Attribute =
            ModelCopy(M->Attrs[I], true, Owner, Map->Item(static_cast<std::int32_t>(I)));
        Attribute->InMapOf = Copy;
        Attribute->OwnerMap = Map;
        Copy->Attrs.push_back(Attribute);
      }
    }
    if (Deep && CopiesChildren(M->K)) {
      TDOMNode* Child = Real->GetFirstChild();
      for (const MNode* Original : M->Children) {
        MNode* ChildCopy = ModelCopy(Original, true, Owner, Child);
        Link(Copy, ChildCopy, nullptr);
        Child = Child->NextSibling();
      }
    }
    return Copy;
  }

  void CloneNode() {
    MNode* N = Pick();
    bool Deep = In.ConsumeBool();
    // The owner is drawn independently of the source, so copies also cross documents. A CDATA
    // section may be cloned into document 2, although that document refuses to create one.
    int Owner = In.ConsumeIntegralInRange(0, 2);
    if (LiveNodes().size() + SubtreeSize(N) > 2 * MaxNodes)
      return;
    std::string Refused = CloneRefusal(N, Deep);
    Refusal R;
    if (!Refused.empty())
      R = {"EDOMNotSupported", "CloneNode not implemented for " + Refused};
    TDOMNode* Copy = nullptr;
    Expect(R, "CloneNode", [&] { Copy = N->Real->CloneNode(Deep, Docs[Owner].get()); });
    if (!R.Class.empty())
      return;
    Check(Copy != nullptr && Copy != N->Real, "CloneNode returns a new node");
    ModelCopy(N, Deep, Owner, Copy);
  }

  void EditData() {
    MNode* T = Pick();
    if (!IsCharacterData(T->K))
      return;
    TDOMCharacterData* Data = static_cast<TDOMCharacterData*>(T->Real);
    std::string Arg = PickValue();
    if (In.ConsumeBool()) {
      Data->AppendData(Arg);
      T->Value += Arg;
      return;
    }
    std::int32_t Length = static_cast<std::int32_t>(T->Value.size());
    // Covers both ends: a negative offset inserts at 0, and one past the length is refused. For a
    // value of 3 bytes the range is -2 to 5, of which 4 and 5 must be refused.
    std::int32_t Offset = In.ConsumeIntegralInRange<std::int32_t>(-2, Length + 2);
    Refusal R;
    if (Offset > Length)
      R = {"EDOMIndexSize", "CharacterData.InsertData"};
    Expect(R, "InsertData", [&] { Data->InsertData(Offset, Arg); });
    if (R.Class.empty())
      T->Value.insert(static_cast<size_t>(std::max(Offset, 0)), Arg);
  }

  void SetNodeValue() {
    MNode* N = Pick();
    std::string Value = PickValue();
    // Accepted by every kind of node. An attribute turns the value into a text child; the others
    // simply have to read it back.
    Expect({}, "SetNodeValue", [&] { N->Real->SetNodeValue(Value); });
    if (N->K == Kind::Attr)
      SetAttrValue(N, Value);
    else
      N->Value = Value;
  }

  void GetAttributes() {
    MNode* N = Pick();
    TDOMNamedNodeMap* Map = N->Real->GetAttributes();
    if (N->K != Kind::Element) {
      Check(Map == nullptr, "GetAttributes of a node that is not an element is null");
      return;
    }
    Check(Map != nullptr, "GetAttributes of an element is a map");
    NoteMap(N);
    Check(Map == N->RealMap, "an element keeps its map");
    // The two nearest indexes outside the map. With two attributes they are -1 and 2, and the
    // message must contain the index as given.
    std::int32_t Index = In.ConsumeBool() ? -1 : Map->Length();
    try {
      Map->Item(Index);
      Fail("Item outside the map did not raise");
    } catch (const EListError& E) {
      Check(E.Message() == "List index (" + std::to_string(Index) + ") out of bounds",
            "Item message: " + E.Message());
    }
  }

  void GetChildNodes() {
    MNode* N = Pick();
    TDOMNodeList* List = N->Real->GetChildNodes();
    Check(List->BaseNode() == N->Real && List->Filter() == "*" && !List->FilterActive() &&
              List->RefCount() == 1,
          "GetChildNodes gives a fresh unfiltered list");
    // The list starts with one reference, which belongs to the caller. The second Release gives
    // that one back, after which List must not be touched.
    Check(List->AddRef() == 2 && List->Release() == 1, "node list reference count");
    Check(List->Release() == 0, "the last Release destroys the list");
  }

  // Asked for, the index may be built at that moment; so this is a step of its own, and
  // between such steps the model leaves the index in whatever state the node keeps it.
  void CheckChildIndex() {
    MNode* N = Pick();
    if (!HasChildList(N->K))
      return;
    TDOMNode_WithChildren* Node = static_cast<TDOMNode_WithChildren*>(N->Real);
    Check((Node->ChildNameIndex() != nullptr) == N->Indexed,
          "the child-name index exists exactly from the sixth child on");
  }

  void DeleteFreeRoot() {
    MNode* N = Pick();
    if (!IsFreeRoot(N))
      return;
    // The real node goes first, while N->Real is still valid; Destroy then marks the whole subtree
    // in the model.
    delete N->Real;
    Destroy(N);
  }

  // --- A subtree kept past its document ----------------------------------------------

  // A small document from the input: a root with a few children, each with attributes
  // (values that need references among them) and text, some nested one deeper.
  std::string ReadableDocument() {
    static const char* const Escaped[] = {"",          "v",        "a&amp;b",
                                          "&lt;x&gt;", "\xC3\xA9", "long value text"};
    std::string Text = "<r>";
    const int Count = In.ConsumeIntegralInRange(1, 24);
    for (int I = 0; I < Count; ++I) {
      const std::string Name = "e" + std::to_string(In.ConsumeIntegralInRange(0, 3));
      Text += "<" + Name;
      const int Attributes = In.ConsumeIntegralInRange(0, 3);
      for (int A = 0; A < Attributes; ++A)
        Text += " n" + std::to_string(A) + "=\"" + Escaped[In.ConsumeIntegralInRange(0, 5)] + "\"";
      Text += ">t" + std::to_string(I);
      if (In.ConsumeBool())
        Text += "<d k=\"" + std::string(Escaped[In.ConsumeIntegralInRange(0, 5)]) + "\"/>";
      Text += "</" + Name + ">";
    }
    return Text + "</r>";
  }

  // Read as the entry points read: the document keeps the input, which its plain
  // attribute values view; in pieces, the nodes lie in the pools of the pieces.
  std::unique_ptr<TXMLDocument> ReadKeepingInput(const std::string& Text, bool InPieces) {
    if (!InPieces)
      return fuzz::ReadText(Text);
    auto* Buffer = static_cast<char*>(std::malloc(Text.size() + 1));
    if (Buffer == nullptr)
      return nullptr;
    std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
    TXMLReader Reader;
    Reader.SetInputKept(true);
    Reader.SetPieceSizes(1, In.ConsumeIntegralInRange<std::size_t>(1, 64));
    try {
      Reader.ReadDocument(Buffer, Text.size(), "<pieces>");
    } catch (...) {
      delete Reader.TargetDocument();
      std::free(Buffer);
      Fail("the generated document is refused: " + Text);
    }
    std::unique_ptr<TXMLDocument> Doc(Reader.TargetDocument());
    Doc->KeepInput(Buffer, std::free);
    return Doc;
  }

  // What a const reader sees of an element's attributes: names and values, decoded.
  static std::string ConstReads(const TDOMElement* E) {
    std::string Out;
    for (std::int32_t I = 0; I < E->AttributeCount(); ++I) {
      const TDOMNamedNodeMap::TItemView A = E->AttributeView(I);
      std::string Value;
      if (A.ValueIsBytes)
        TDOMNamedNodeMap::DecodeValue({A.Bytes, A.BytesRaw}, Value);
      else
        Value = A.Node->GetNodeValue();
      Out += *A.Name + "=" + Value + ";" + E->GetAttribute(*A.Name) + ";";
    }
    return Out;
  }

  void KeepPastDocument() {
    const std::string Text = ReadableDocument();
    std::unique_ptr<TXMLDocument> Doc = ReadKeepingInput(Text, In.ConsumeBool());
    Check(Doc != nullptr && Doc->DocumentElement() != nullptr, "the generated document reads");
    TDOMElement* Root = Doc->DocumentElement();
    TDOMNode* Moved = Root->GetFirstChild();
    for (int Skip = In.ConsumeIntegralInRange(0, 23); Skip > 0 && Moved->NextSibling(); --Skip)
      Moved = Moved->NextSibling();
    auto* Element = static_cast<TDOMElement*>(Moved);
    // Some values asked for as nodes first, one of them replaced: the replaced attribute
    // is the caller's and outlives the document as well.
    std::unique_ptr<TDOMNode> Replaced;
    if (Element->AttributeCount() > 0 && In.ConsumeBool()) {
      TDOMAttr* New = Doc->CreateAttribute(Element->AttributeView(0).Name->c_str());
      New->SetNodeValue(PickValue());
      Replaced.reset(Element->GetAttributes()->SetNamedItem(New));
      Check(Replaced != nullptr && Replaced->NodeType() == ATTRIBUTE_NODE &&
                static_cast<TDOMAttr*>(Replaced.get())->OwnerMap() == nullptr,
            "SetNamedItem hands back the replaced attribute, in no map");
    }
    std::string Before;
    summary::SummarizeNode(Moved, Before);
    const std::string BeforeConst = ConstReads(Element);
    const std::string ReplacedValue = Replaced ? Replaced->GetNodeValue() : "";

    std::unique_ptr<TDOMElement> Holder(In.ConsumeBool() ? Doc->CreateElement("holder")
                                                         : new TDOMElement(Doc.get()));
    switch (In.ConsumeIntegralInRange(0, 2)) {
    case 0:
      Holder->AppendChild(Moved);
      break;
    case 1:
      Holder->AppendChild(Doc->CreateTextNode("t"));
      Holder->InsertBefore(Moved, Holder->GetFirstChild());
      break;
    default:
      Holder->AppendChild(Doc->CreateTextNode("t"));
      Holder->ReplaceChild(Moved, Holder->GetFirstChild());
      break;
    }
    Doc.reset();

    Check(ConstReads(Element) == BeforeConst, "a kept element's attributes read as before");
    std::string After;
    summary::SummarizeNode(Moved, After);
    Check(After == Before, "a kept subtree reads as before: " + After + " against " + Before);
    if (Replaced)
      Check(Replaced->GetNodeValue() == ReplacedValue, "a kept replaced attribute reads as before");
    // Copied into another document, and written there.
    TDOMDocument* Target = Docs[In.ConsumeIntegralInRange(0, 1)].get();
    std::unique_ptr<TDOMNode> Copy(Moved->CloneNode(true, Target));
    std::string Copied;
    summary::SummarizeNode(Copy.get(), Copied);
    Check(Copied == Before, "a copy of a kept subtree reads as the subtree");
    TXMLDocument Written;
    Written.AppendChild(Moved->CloneNode(true, &Written));
    const std::string Output = fuzz::WriteText(&Written);
    Check(Output.find("<" + Moved->NodeName()) != std::string::npos, "a kept subtree is written");
  }

  // --- A reader used again, and streams that hand out a few bytes per read -----------

  // Whether the next document or path may be one near the level limit: now and then, and
  // twice per input at most, so that an input stays cheap.
  bool DeepAllowed() {
    if (DeepMade >= 2 || In.ConsumeIntegralInRange(0, 15) != 0)
      return false;
    ++DeepMade;
    if (Trace)
      std::fprintf(stderr, "step: near the level limit\n");
    return true;
  }

  // A readable document, now and then inside a chain of elements and after content models
  // nested up to 200 levels (what a parse that failed deep must not leave counted).
  std::string ReadableNested() {
    std::string Text = ReadableDocument();
    if (!DeepAllowed())
      return Text;
    const int Depth = In.ConsumeIntegralInRange(0, 200);
    std::string Open, Close;
    for (int I = 0; I < Depth; ++I) {
      Open += "<w>";
      Close += "</w>";
    }
    const int Groups = In.ConsumeIntegralInRange(0, 200);
    const std::string Subset = "<!DOCTYPE w [<!ELEMENT w " + std::string(Groups, '(') + "w" +
                               std::string(Groups, ')') + ">]>";
    return Subset + Open + Text + Close;
  }

  // An input the reader refuses: a readable document cut short, or now and then one that
  // fails 900 levels deep in elements or content models, or nests too deep.
  std::string RefusedDocument() {
    switch (DeepAllowed() ? In.ConsumeIntegralInRange(0, 2) : 3) {
    case 0: {
      std::string Open;
      for (int I = 0; I < 900; ++I)
        Open += "<a>";
      return Open + "<a x";
    }
    case 1:
      return "<!DOCTYPE a [<!ELEMENT a " + std::string(900, '(') + "b|";
    case 2: {
      std::string Open;
      for (int I = 0; I <= MaxNestingDepth; ++I)
        Open += "<a>";
      return Open;
    }
    default: {
      const std::string Text = ReadableDocument();
      return Text.substr(0, In.ConsumeIntegralInRange<size_t>(0, Text.size() - 1));
    }
    }
  }

  // One reader serves several parses, the first of them refused: each must end as a
  // fresh reader's parse of the same input ends, in outcome, error and document.
  void ReaderUsedAgain() {
    TXMLReader Reader;
    const bool InPieces = In.ConsumeBool();
    const std::size_t MinPiece = In.ConsumeIntegralInRange<std::size_t>(1, 64);
    if (InPieces)
      Reader.SetPieceSizes(1, MinPiece);
    const int Parses = In.ConsumeIntegralInRange(2, 3);
    for (int I = 0; I < Parses; ++I) {
      const std::string Text =
          I == 0 || (I + 1 < Parses && In.ConsumeBool()) ? RefusedDocument() : ReadableNested();
      test::TParseResult Again;
      try {
        Reader.ReadDocument(Text.c_str(), Text.size(), "t.xml");
      } catch (const EXMLReadError& E) {
        Again.Failed = true;
        Again.Message = E.Message();
        Again.Offset = E.Offset();
      }
      Again.Doc.reset(Reader.TargetDocument());
      const test::TParseResult Fresh =
          InPieces ? test::ParseInPieces(Text, 1, MinPiece) : test::Parse(Text);
      const std::string Difference = test::Difference(Again, Fresh);
      Check(Difference.empty(),
            "parse " + std::to_string(I + 1) +
                " of a reader used again differs from a fresh reader's: " + Difference);
    }
  }

  static test::TParseResult ReadStream(TStream& Stream) {
    test::TParseResult Result;
    TXMLDocument* Doc = nullptr;
    try {
      ReadDocumentFromStream(Doc, Stream, "s.xml");
    } catch (const EXMLReadError& E) {
      Result.Failed = true;
      Result.Message = E.Message();
      Result.Offset = E.Offset();
    }
    Result.Doc.reset(Doc);
    return Result;
  }

  // What the stream delivers up to the size it announced reads as the same bytes read
  // from memory.
  void ReadTrickled() {
    const std::string Text =
        In.ConsumeIntegralInRange(0, 3) == 0 ? RefusedDocument() : ReadableNested();
    const std::string Skipped(In.ConsumeIntegralInRange<size_t>(0, 3), 'z');
    std::vector<std::int64_t> Reads(In.ConsumeIntegralInRange<size_t>(1, 4));
    for (std::int64_t& Read : Reads)
      Read = In.ConsumeIntegralInRange<std::int64_t>(1, 9);
    // The size a stream announces counts from its start; one that holds less ends early.
    // A stream without bytes before its position may announce less than it holds: only
    // the bytes up to that size are read.
    const std::int64_t Whole = static_cast<std::int64_t>(Skipped.size() + Text.size());
    const std::int64_t Announced =
        In.ConsumeBool()
            ? Whole
            : In.ConsumeIntegralInRange<std::int64_t>(Skipped.empty() ? 1 : Whole, Whole + 8);
    const std::string Delivered = Text.substr(0, static_cast<size_t>(Announced));
    if (Delivered.empty())
      return; // no document to compare: nothing was delivered
    test::TTrickleStream Trickle(Skipped + Text, Announced, Reads);
    Trickle.SetPosition(static_cast<std::int64_t>(Skipped.size()));
    TMemoryStream Memory;
    Memory.WriteBuffer(Delivered.data(), static_cast<std::int64_t>(Delivered.size()));
    Memory.SetPosition(0);
    const test::TParseResult FromTrickle = ReadStream(Trickle), FromMemory = ReadStream(Memory);
    Check(FromTrickle.Doc != nullptr && FromMemory.Doc != nullptr, "a delivered stream is read");
    const std::string Difference = test::Difference(FromTrickle, FromMemory);
    Check(Difference.empty(),
          "a stream read a few bytes at a time differs from memory: " + Difference);
  }

  // --- Store paths and names of every kind -------------------------------------------

  // A directory of its own for the store's file, removed when the move ends; a finding
  // leaves it with the file as the store wrote it.
  struct TStoreDirectory {
    TStoreDirectory() {
      Path = (std::filesystem::temp_directory_path() / "dom_ops.XXXXXX").string();
      Check(mkdtemp(&Path[0]) != nullptr, "cannot make a directory for the store");
    }
    ~TStoreDirectory() { std::filesystem::remove_all(Path); }
    TStoreDirectory(const TStoreDirectory&) = delete;
    TStoreDirectory& operator=(const TStoreDirectory&) = delete;
    std::string Path;
  };

  // A piece of a path: names the store can write and pieces that are no XML name, among
  // them names the starting document holds; or bytes of the input.
  std::string PathPiece() {
    static const std::string Pieces[] = {
        "e0",       "e1",    "d",  "n0",  "k",   "CONFIG", "_x",   ":a",    "a.b-c",
        "Value",    "",      "1a", "a b", "x=y", "-a",     "\xFF", "a\xFF", std::string("a\0b", 3),
        "\xC3\xA9", "#text", "a>", "a\""};
    constexpr size_t Count = sizeof Pieces / sizeof Pieces[0];
    if (In.ConsumeIntegralInRange(0, 4) == 0)
      return In.ConsumeRandomLengthString(4);
    return Pieces[In.ConsumeIntegralInRange<size_t>(0, Count - 1)];
  }

  // A path for a finding report: a path near the level limit shortened to its ends.
  static std::string ShownPath(const std::string& Path) {
    if (Path.size() <= 80)
      return fuzz::Quoted(Path);
    return fuzz::Quoted(Path.substr(0, 20)) + "..." + fuzz::Quoted(Path.substr(Path.size() - 40)) +
           " (" + std::to_string(std::count(Path.begin(), Path.end(), '/')) + " slashes)";
  }

  static bool IsName(const std::string& Name) {
    auto Start = [](char C) {
      return C == ':' || C == '_' || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
    };
    auto Inner = [&](char C) { return Start(C) || C == '-' || C == '.' || (C >= '0' && C <= '9'); };
    return !Name.empty() && Start(Name[0]) && std::all_of(Name.begin(), Name.end(), Inner);
  }

  static std::vector<std::string> SplitPath(const std::string& Path) {
    std::vector<std::string> Pieces(1);
    for (char C : Path)
      if (C == '/')
        Pieces.emplace_back();
      else
        Pieces.back() += C;
    return Pieces; // the elements, then the attribute (empty: none)
  }

  // The value at Path in Doc, walked as a reader of the file would find it; false when an
  // element or the attribute is missing.
  static bool ValueAt(TXMLDocument* Doc, const std::string& Path, std::string& Value) {
    const std::vector<std::string> Pieces = SplitPath(Path);
    TDOMNode* Node = Doc->DocumentElement();
    for (size_t I = 0; Node != nullptr && I + 1 < Pieces.size(); ++I)
      Node = Node->FindNode(Pieces[I]);
    if (Node == nullptr || Node->NodeType() != ELEMENT_NODE)
      return false;
    auto* Element = static_cast<TDOMElement*>(Node);
    if (Element->GetAttributeNode(Pieces.back()) == nullptr)
      return false;
    Value = Element->GetAttribute(Pieces.back());
    return true;
  }

  // Whether SetValue must refuse Path with Value on Doc: a piece that is no name, too many
  // levels, a zero byte in a value that is set, or a walk that meets a node that is no
  // element.
  static bool StoreRefuses(TXMLDocument* Doc, const std::string& Path, const std::string& Value) {
    const std::vector<std::string> Pieces = SplitPath(Path);
    const std::string& Attribute = Pieces.back();
    const size_t Elements = Pieces.size() - 1;
    if (Elements + 1 > static_cast<size_t>(MaxNestingDepth))
      return true;
    for (size_t I = 0; I < Elements; ++I)
      if (!IsName(Pieces[I]))
        return true;
    if (!Attribute.empty() && (!IsName(Attribute) || Value.find('\0') != std::string::npos))
      return true;
    TDOMNode* Node = Doc->DocumentElement();
    for (size_t I = 0; I < Elements; ++I) {
      Node = Node->FindNode(Pieces[I]);
      if (Node == nullptr)
        return false;
      if (Node->NodeType() != ELEMENT_NODE)
        return true;
    }
    return false;
  }

  std::string StorePath() {
    std::string Path;
    // Now and then, once per input, a path near the level limit, with a bad piece or not.
    if (DeepAllowed()) {
      const int Levels = MaxNestingDepth - 3 + In.ConsumeIntegralInRange(0, 5);
      const int Bad = In.ConsumeBool() ? In.ConsumeIntegralInRange(0, Levels - 1) : -1;
      for (int I = 0; I < Levels - 1; ++I)
        Path += (I == Bad ? PathPiece() : "a") + "/";
    } else {
      for (int I = In.ConsumeIntegralInRange(0, 3); I > 0; --I)
        Path += PathPiece() + "/";
    }
    // The attribute; now and then none (a path ending in "/", or the empty path).
    if (In.ConsumeIntegralInRange(0, 7) != 0)
      Path += PathPiece();
    return Path;
  }

  // SetValue with paths and values of every kind on a new file or a small document: a
  // refused call raises EXMLConfigError and changes nothing; the values of the accepted
  // ones are in the file that the store and the reader read back.
  void StoreValues() {
    // Every write of the store reaches the disk before it counts: a few per input.
    if (StoreRuns++ >= 2)
      return;
    const TStoreDirectory Directory;
    const std::string File = Directory.Path + "/config.xml";
    const bool Existing = In.ConsumeBool();
    if (Existing) {
      // The reader's document below CONFIG, now and then after an instruction whose
      // target a path may walk into.
      const std::string Body = ReadableDocument();
      const std::string Text = "<CONFIG>" + std::string(In.ConsumeBool() ? "<?e1 x?>" : "") +
                               Body.substr(3, Body.size() - 7) + "</CONFIG>";
      std::FILE* Out = std::fopen(File.c_str(), "wb");
      Check(Out != nullptr && std::fwrite(Text.data(), 1, Text.size(), Out) == Text.size() &&
                std::fclose(Out) == 0,
            "cannot write the store's file");
    }
    std::map<std::string, std::string> Set; // the paths accepted with an attribute
    bool Written = Existing;
    {
      TXMLConfig Store(File);
      for (int Call = In.ConsumeIntegralInRange(1, 3); Call > 0; --Call) {
        const std::string Path = StorePath();
        std::string Value = PickValue();
        if (In.ConsumeIntegralInRange(0, 3) == 0)
          Value = In.ConsumeRandomLengthString(6);
        const bool Refused = StoreRefuses(Store.Document(), Path, Value);
        const std::string Before = fuzz::WriteText(Store.Document());
        const bool WasModified = Store.Modified();
        std::string Old;
        const bool Changes = !SplitPath(Path).back().empty() &&
                             (!ValueAt(Store.Document(), Path, Old) || Old != Value);
        try {
          Store.SetValue(Path, Value);
        } catch (const EXMLConfigError& E) {
          Check(Refused, "SetValue refused " + ShownPath(Path) + ": " + E.Message());
          Check(fuzz::WriteText(Store.Document()) == Before && Store.Modified() == WasModified,
                "a refused SetValue changed the document: " + ShownPath(Path));
          continue;
        }
        Check(!Refused, "SetValue accepted " + ShownPath(Path) + " = " + fuzz::Quoted(Value));
        Check(Store.Modified() == (WasModified || Changes),
              "Modified after SetValue of " + ShownPath(Path));
        if (SplitPath(Path).back().empty())
          continue;
        std::string Now;
        Check(ValueAt(Store.Document(), Path, Now) && Now == Value,
              "SetValue placed no value at " + ShownPath(Path));
        Set[Path] = Value;
        Written = Written || Changes;
      }
      Store.Flush();
    }
    Check(std::filesystem::exists(File) == Written, "the store wrote a file exactly on a change");
    if (!Written)
      return;
    TXMLDocument* Read = nullptr;
    try {
      ReadDocumentFromFile(Read, File);
    } catch (const Exception& E) {
      delete Read;
      Fail("the store's file does not read back: " + E.Message());
    }
    std::unique_ptr<TXMLDocument> ReadBack(Read);
    TXMLConfig Again(File);
    for (const auto& Value : Set) {
      std::string InStore, InFile;
      Check(ValueAt(Again.Document(), Value.first, InStore) && InStore == Value.second,
            "the store reads back no value at " + ShownPath(Value.first));
      Check(ValueAt(ReadBack.get(), Value.first, InFile) && InFile == Value.second,
            "the reader reads back no value at " + ShownPath(Value.first));
    }
  }

  // --- Comparison of the real trees with the model -----------------------------------

  void CheckAll() {
    // Starting at the roots is enough, because CheckNode descends into children and mapped
    // attributes and so reaches each live node once.
    for (MNode* M : LiveNodes())
      if (M->K == Kind::Document || IsFreeRoot(M))
        CheckNode(M);
  }

  // What a const reader sees, before the non-const walks of CheckNode unfold anything:
  // the stored children are the children, and an element's attribute views are its
  // attributes (a record's value as bytes, decoded where it is raw).
  template <class TCheck> void CheckConstReads(const MNode* M, const TCheck& Check) {
    const TDOMNode* R = M->Real;
    const TDOMNode* Child = R->StoredFirstChild();
    for (const MNode* C : M->Children) {
      Check(Child == C->Real, "stored child list");
      Child = Child != nullptr ? Child->NextSibling() : nullptr;
    }
    Check(Child == nullptr, "no further stored children");
    Check(R->StoredLastChild() == (M->Children.empty() ? nullptr : M->Children.back()->Real),
          "StoredLastChild");
    if (M->K != Kind::Element)
      return;
    const auto* Element = static_cast<const TDOMElement*>(R);
    Check(Element->AttributeCount() == static_cast<std::int32_t>(M->Attrs.size()),
          "AttributeCount");
    for (size_t I = 0; I < M->Attrs.size(); ++I) {
      const TDOMNamedNodeMap::TItemView A = Element->AttributeView(static_cast<std::int32_t>(I));
      Check(*A.Name == M->Attrs[I]->Name && A.Node == M->Attrs[I]->Real, "AttributeView");
      std::string Value;
      if (A.ValueIsBytes)
        TDOMNamedNodeMap::DecodeValue({A.Bytes, A.BytesRaw}, Value);
      else
        Value = A.Node->GetNodeValue();
      Check(Value == AttrValue(M->Attrs[I]), "AttributeView value");
    }
  }

  void CheckNode(const MNode* M) {
    TDOMNode* R = M->Real;
    // The message is built only for a finding: this runs for every node after every step.
    auto Check = [M](bool Condition, const char* What) {
      if (!Condition)
        Fail(std::string(What) + " of a node named \"" + M->Name + "\" (type " +
             std::to_string(TypeOf(M->K)) + ")");
    };
    Check(R->NodeType() == TypeOf(M->K), "NodeType");
    Check(R->NodeName() == M->Name, "NodeName");
    Check(R->OwnerDocument() == DocOf(M), "OwnerDocument");
    Check(R->ParentNode() == (M->Parent ? M->Parent->Real : nullptr), "ParentNode");
    if (M->K == Kind::Attr) {
      const TDOMAttr* Attr = static_cast<const TDOMAttr*>(R);
      // Compared by hand so that a finding can list the children on both sides: the same value may
      // come from differently split children.
      if (R->GetNodeValue() != AttrValue(M)) {
        std::string Real, Model;
        for (const TDOMNode* C = R->GetFirstChild(); C; C = C->NextSibling())
          Real += " " + C->NodeName() + "=" + fuzz::Quoted(C->NodeValue());
        for (const MNode* C : M->Children)
          Model += " " + C->Name + "=" + fuzz::Quoted(C->Value);
        Fail("attribute \"" + M->Name + "\" reads " + fuzz::Quoted(R->GetNodeValue()) +
             ", the model holds " + fuzz::Quoted(AttrValue(M)) + "\nchildren:" + Real +
             "\nmodel children:" + Model);
      }
      Check(Attr->Specified() == M->Specified, "Specified");
      Check(Attr->OwnerMap() == M->OwnerMap, "OwnerMap");
    } else {
      Check(R->NodeValue() == M->Value, "NodeValue");
    }
    Check(R->HasChildNodes() == !M->Children.empty(), "HasChildNodes");
    CheckConstReads(M, Check);
    if (HasChildList(M->K)) {
      const TDOMNode* Previous = nullptr;
      TDOMNode* Child = R->GetFirstChild();
      for (const MNode* C : M->Children) {
        // Identity is checked before Child is used, so a real list that is too short is reported
        // here and not followed through a null pointer.
        Check(Child == C->Real, "child list");
        Check(Child->PreviousSibling() == Previous, "PreviousSibling in the child list");
        CheckNode(C);
        Previous = Child;
        Child = Child->NextSibling();
      }
      Check(Child == nullptr, "no further children");
      // After the loop Previous is the last child, or null if there were none, which covers the
      // empty list too.
      Check(R->GetLastChild() == Previous, "GetLastChild");
    } else {
      Check(R->GetFirstChild() == nullptr && R->GetLastChild() == nullptr, "leaf");
    }
    if (M->K == Kind::Element) {
      TDOMElement* Element = static_cast<TDOMElement*>(R);
      Check((Element->Attributes() != nullptr) == M->HasMap, "attribute map exists");
      Check(Element->HasNoAttributes() == M->Attrs.empty(), "HasNoAttributes");
      if (M->HasMap) {
        TDOMNamedNodeMap* Map = Element->Attributes();
        Check(Map == M->RealMap, "the element keeps its map");
        // The length is compared first, which keeps the Item calls below within the map.
        Check(Map->Length() == static_cast<std::int32_t>(M->Attrs.size()), "map Length");
        for (size_t I = 0; I < M->Attrs.size(); ++I) {
          Check(Map->Item(static_cast<std::int32_t>(I)) == M->Attrs[I]->Real, "attribute order");
          CheckNode(M->Attrs[I]);
        }
      }
    } else {
      Check(R->HasNoAttributes(), "HasNoAttributes");
    }
    if (M->K == Kind::Document) {
      // The model lets a document have several element children or none; the first one in order
      // must be the document element, otherwise null.
      const TDOMNode* First = nullptr;
      for (const MNode* C : M->Children)
        if (C->K == Kind::Element) {
          First = C->Real;
          break;
        }
      Check(static_cast<const TDOMDocument*>(R)->DocumentElement() == First, "DocumentElement");
    }
  }

  FuzzedDataProvider In;
  // DOM_OPS_TRACE=1 prints each step, for reading a finding.
  const bool Trace = std::getenv("DOM_OPS_TRACE") != nullptr;
  std::unique_ptr<TDOMDocument> Docs[3];
  std::vector<std::unique_ptr<MNode>> Arena;
  std::vector<MNode*> Live;
  bool LiveDirty = false;
  int DeepMade = 0;
  int StoreRuns = 0;
};

} // namespace

// Every input gets a new harness with new documents, so nothing carries over and a finding can be
// repeated from its input alone. Differences abort inside Fail, hence the constant result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  Harness Harness(Data, Size);
  Harness.Run();
  return 0;
}
