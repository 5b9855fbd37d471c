// Fuzz target: the input is decoded into a sequence of document-model operations that run
// both on real nodes and on a plain reference model of the same trees (each node a vector
// of children). After every operation the real trees must equal the model: links, names,
// values, attribute maps, the presence of the child-name index. Every refusal must come
// exactly when the model predicts it, with the predicted class and message.
//
// Operations whose outcome the model leaves open are not run: inserting a node that is
// still attached, and links that would make a node own one of its owners through an
// attribute (the cycle test only follows ParentNode).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"

using namespace tes;
using tes::fuzz::Check;
using tes::fuzz::Fail;

namespace {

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

bool HasChildList(Kind K) {
  return K == Kind::Document || K == Kind::Element || K == Kind::Attr || K == Kind::EntityRef ||
         K == Kind::Entity;
}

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
  const void* OwnerMap = nullptr; // set by SetNamedItem, never cleared
  MNode* InMapOf = nullptr;       // the element whose map holds it
  bool Alive = true;
  TDOMNode* Real = nullptr;
};

// Enough names for an element's attribute map to grow past the size that maps walk.
const char* const Names[] = {"a", "b", "x", "#text", "Value", "",  "bb", "#comment",
                             "c", "d", "e", "f",     "g",     "h", "i",  "j"};
constexpr size_t NameCount = sizeof Names / sizeof Names[0];
const char* const Values[] = {"", "v", "a&b", "<x>", "\xC3\xA9", "long value text"};
constexpr size_t MaxNodes = 256;

class Harness {
public:
  explicit Harness(const std::uint8_t* Data, size_t Size) : In(Data, Size) {
    for (int i = 0; i < 3; ++i) {
      Docs[i].reset(i < 2 ? new TXMLDocument : new TDOMDocument);
      MNode* doc = NewModel(Kind::Document, i, "#document");
      doc->Real = Docs[i].get();
    }
  }

  ~Harness() {
    // Free roots first (they may refer to their documents), then the documents.
    for (auto& m : Arena)
      if (m->Alive && IsFreeRoot(m.get()))
        delete m->Real;
    for (auto& doc : Docs)
      doc.reset();
  }

  void Run() {
    int steps = 0;
    while (In.remaining_bytes() > 0 && steps++ < 400) {
      Step();
      CheckAll();
    }
  }

private:
  // --- Model bookkeeping -------------------------------------------------------------

  MNode* NewModel(Kind K, int Doc, const std::string& Name) {
    Arena.push_back(std::make_unique<MNode>());
    MNode* m = Arena.back().get();
    m->K = K;
    m->Doc = Doc;
    m->Name = Name;
    Live.push_back(m);
    return m;
  }

  static bool IsFreeRoot(const MNode* M) {
    return M->K != Kind::Document && M->Parent == nullptr && M->InMapOf == nullptr;
  }

  TDOMDocument* DocOf(const MNode* M) const { return Docs[M->Doc].get(); }

  void Destroy(MNode* M) {
    M->Alive = false;
    for (MNode* c : M->Children)
      Destroy(c);
    for (MNode* a : M->Attrs)
      Destroy(a);
    LiveDirty = true;
  }

  std::vector<MNode*>& LiveNodes() {
    if (LiveDirty) {
      Live.erase(std::remove_if(Live.begin(), Live.end(), [](MNode* m) { return !m->Alive; }),
                 Live.end());
      LiveDirty = false;
    }
    return Live;
  }

  MNode* Pick() {
    std::vector<MNode*>& live = LiveNodes();
    return live[In.ConsumeIntegralInRange<size_t>(0, live.size() - 1)];
  }
  MNode* PickOrNull() { return In.ConsumeBool() ? nullptr : Pick(); }
  std::string PickName() { return Names[In.ConsumeIntegralInRange<size_t>(0, NameCount - 1)]; }
  std::string PickValue() { return Values[In.ConsumeIntegralInRange<size_t>(0, 5)]; }

  static void Unlink(MNode* C) {
    std::vector<MNode*>& siblings = C->Parent->Children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), C));
    C->Parent = nullptr;
  }

  static void Link(MNode* P, MNode* C, MNode* Before) {
    auto at =
        Before ? std::find(P->Children.begin(), P->Children.end(), Before) : P->Children.end();
    P->Children.insert(at, C);
    C->Parent = P;
    if (P->Children.size() >= 6)
      P->Indexed = true;
  }

  // True when C is P or one of P's ancestors along ParentNode (what AppendChild tests).
  static bool OnParentChain(const MNode* P, const MNode* C) {
    for (const MNode* x = P; x; x = x->Parent)
      if (x == C)
        return true;
    return false;
  }

  // True when C owns P by any path: parents, and elements owning their attributes.
  static bool OnOwnerChain(const MNode* P, const MNode* C) {
    for (const MNode* x = P; x; x = x->Parent ? x->Parent : x->InMapOf)
      if (x == C)
        return true;
    return false;
  }

  static bool Insertable(const MNode* C) { return C->K != Kind::Document && C->K != Kind::Attr; }

  std::string AttrValue(const MNode* A) const {
    std::string value;
    for (const MNode* c : A->Children)
      value += c->K == Kind::EntityRef ? "&" + c->Name + ";" : c->Value;
    return value;
  }

  // --- Expected outcomes ---------------------------------------------------------------

  struct Refusal {
    std::string Class; // empty: no refusal
    std::string Situation;
  };

  template <class F> void Expect(const Refusal& R, const char* Operation, F&& Call) {
    try {
      Call();
    } catch (const EDOMError& e) {
      if (R.Class.empty())
        Fail(std::string(Operation) + " raised " + e.ClassName() + ": " + e.Message());
      Check(e.ClassName() == R.Class && e.Message() == R.Class + " in " + R.Situation,
            std::string(Operation) + " raised " + e.ClassName() + " \"" + e.Message() +
                "\", expected " + R.Class + " \"" + R.Class + " in " + R.Situation + "\"");
      return;
    }
    if (!R.Class.empty())
      Fail(std::string(Operation) + " did not raise " + R.Class + " in " + R.Situation);
  }

  // --- Operations --------------------------------------------------------------------

  void Step() {
    int operation = In.ConsumeIntegralInRange(0, 17);
    if (Trace)
      std::fprintf(stderr, "step: operation %d, %zu live nodes\n", operation, LiveNodes().size());
    switch (operation) {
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
    }
  }

  void Create() {
    if (LiveNodes().size() >= MaxNodes)
      return;
    Kind k = static_cast<Kind>(In.ConsumeIntegralInRange(1, 9));
    int d = In.ConsumeIntegralInRange(0, 2);
    TDOMDocument* doc = Docs[d].get();
    std::string name = PickName(), value = PickValue();
    TDOMNode* real = nullptr;
    std::string fixedName = name, fixedValue;
    const bool plain = d == 2; // a TDOMDocument refuses three factories
    Refusal refusal;
    switch (k) {
    case Kind::CDATA:
      refusal = {"EDOMNotSupported", "DOMDocument.CreateCDATASection"};
      break;
    case Kind::PI:
      refusal = {"EDOMNotSupported", "DOMDocument.CreateProcessingInstruction"};
      break;
    case Kind::EntityRef:
      refusal = {"EDOMNotSupported", "DOMDocument.CreateEntityReference"};
      break;
    default:
      break;
    }
    if (!plain)
      refusal = {};
    Expect(refusal, "Create", [&] {
      switch (k) {
      case Kind::Element:
        real = doc->CreateElement(name);
        break;
      case Kind::Attr:
        real = doc->CreateAttribute(name);
        break;
      case Kind::Text:
        real = doc->CreateTextNode(value);
        break;
      case Kind::CDATA:
        real = doc->CreateCDATASection(value);
        break;
      case Kind::Comment:
        real = doc->CreateComment(value);
        break;
      case Kind::PI:
        real = doc->CreateProcessingInstruction(name, value);
        break;
      case Kind::EntityRef:
        real = doc->CreateEntityReference(name);
        break;
      case Kind::Entity:
        real = doc->CreateEntity(name);
        break;
      case Kind::DocType:
        real = new TDOMDocumentType(doc);
        real->SetNodeName(name);
        break;
      case Kind::Document:
        break;
      }
    });
    if (!real)
      return;
    switch (k) {
    case Kind::Text:
      fixedName = "#text";
      fixedValue = value;
      break;
    case Kind::CDATA:
      fixedName = "#cdata-section";
      fixedValue = value;
      break;
    case Kind::Comment:
      fixedName = "#comment";
      fixedValue = value;
      break;
    case Kind::PI:
      fixedValue = value;
      break;
    default:
      break;
    }
    MNode* m = NewModel(k, d, fixedName);
    m->Value = fixedValue;
    m->Real = real;
  }

  // AppendChild, also as the path InsertBefore and ReplaceChild take without a reference
  // child; the situation texts are AppendChild's in every case.
  void AppendChild(MNode* P, MNode* C, const char* Operation, const char* LeafSituation) {
    if (!Insertable(C))
      return;
    Refusal r;
    bool link = false;
    if (!HasChildList(P->K))
      r = {"EDOMHierarchyRequest", LeafSituation};
    else if (C->Doc != P->Doc)
      r = {"EDOMWrongDocument", "NodeWC.AppendChild"};
    else if (OnParentChain(P, C))
      r = {"EDOMHierarchyRequest", "NodeWC.AppendChild (cycle in tree)"};
    else if (OnOwnerChain(P, C))
      return;
    else
      link = true;
    TDOMNode* result = nullptr;
    Expect(r, Operation, [&] {
      if (std::string(Operation) == "AppendChild")
        result = P->Real->AppendChild(C->Real);
      else if (std::string(Operation) == "InsertBefore")
        result = P->Real->InsertBefore(C->Real, nullptr);
      else
        result = P->Real->ReplaceChild(C->Real, nullptr);
    });
    if (link) {
      Check(result == C->Real, std::string(Operation) + " returns the new child");
      if (C->Parent)
        Unlink(C);
      Link(P, C, nullptr);
    }
  }

  void InsertBefore() {
    MNode* p = Pick();
    MNode* n = Pick();
    MNode* ref = PickOrNull();
    if (!ref)
      return AppendChild(p, n, "InsertBefore", "Node.InsertBefore");
    InsertOrReplace(p, n, ref, false);
  }

  void ReplaceChild() {
    MNode* p = Pick();
    MNode* n = Pick();
    MNode* old = PickOrNull();
    if (!old)
      return AppendChild(p, n, "ReplaceChild", "Node.ReplaceChild");
    InsertOrReplace(p, n, old, true);
  }

  void InsertOrReplace(MNode* P, MNode* N, MNode* Ref, bool Replace) {
    if (!Insertable(N) || N->Parent || OnOwnerChain(P, N))
      return; // the new child must be detached and must not own the parent
    Refusal r;
    const char* name = Replace ? "ReplaceChild" : "InsertBefore";
    if (!HasChildList(P->K))
      r = {"EDOMHierarchyRequest", Replace ? "Node.ReplaceChild" : "Node.InsertBefore"};
    else if (N->Doc != P->Doc)
      r = {"EDOMWrongDocument", "NodeWC.InsertBefore"};
    else if (Ref->Parent != P)
      r = {"EDOMHierarchyRequest", "NodeWC.InsertBefore"};
    TDOMNode* result = nullptr;
    Expect(r, name, [&] {
      result = Replace ? P->Real->ReplaceChild(N->Real, Ref->Real)
                       : P->Real->InsertBefore(N->Real, Ref->Real);
    });
    if (!r.Class.empty())
      return;
    Check(result == N->Real, std::string(name) + " returns the new child");
    Link(P, N, Ref);
    if (Replace) {
      Unlink(Ref);
      Destroy(Ref);
    }
  }

  void RemoveChild() {
    MNode* p = Pick();
    MNode* old = Pick();
    Refusal r;
    if (!HasChildList(p->K))
      r = {"EDOMHierarchyRequest", "Node.RemoveChild"};
    else if (old->Parent != p)
      r = {"EDOMHierarchyRequest", "NodeWC.RemoveChild"};
    TDOMNode* result = p->Real;
    Expect(r, "RemoveChild", [&] { result = p->Real->RemoveChild(old->Real); });
    if (!r.Class.empty())
      return;
    Check(result == nullptr, "RemoveChild returns null");
    Unlink(old);
    Destroy(old);
  }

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
    for (MNode* old : A->Children)
      Destroy(old);
    A->Children.clear();
    MNode* text = NewModel(Kind::Text, A->Doc, "#text");
    text->Value = Value;
    text->Real = A->Real->GetFirstChild();
    Check(text->Real != nullptr && text->Real->NodeType() == TEXT_NODE,
          "SetNodeValue of an attribute leaves a text child");
    Link(A, text, nullptr);
  }

  void SetAttribute() {
    MNode* e = Pick();
    if (e->K != Kind::Element)
      return;
    std::string name = PickName(), value = PickValue();
    SetAttributeOf(e, name, value);
  }

  // SetAttribute of a run of names on one element, so that maps grow past the size that
  // maps walk and answer from their name index.
  void SetAttributes() {
    MNode* e = Pick();
    if (e->K != Kind::Element)
      return;
    const size_t first = In.ConsumeIntegralInRange<size_t>(0, NameCount - 1);
    const size_t count = In.ConsumeIntegralInRange<size_t>(1, NameCount);
    for (size_t i = 0; i < count; ++i)
      SetAttributeOf(e, Names[(first + i) % NameCount], PickValue());
  }

  void SetAttributeOf(MNode* e, const std::string& name, const std::string& value) {
    Expect({}, "SetAttribute",
           [&] { static_cast<TDOMElement*>(e->Real)->SetAttribute(name, value); });
    NoteMap(e);
    for (MNode* a : e->Attrs)
      if (a->Name == name)
        return SetAttrValue(a, value);
    MNode* a = NewModel(Kind::Attr, e->Doc, name);
    a->InMapOf = e;
    a->Real = static_cast<TDOMElement*>(e->Real)->Attributes()->Item(
        static_cast<std::int32_t>(e->Attrs.size()));
    e->Attrs.push_back(a);
    SetAttrValue(a, value);
  }

  // An attribute, in a map or not, gets another name: a map that holds it must find it by
  // the new name from now on, and among equal names still the first. (Attributes are
  // never children, so no child-name index holds them.)
  void RenameAttribute() {
    MNode* a = Pick();
    if (a->K != Kind::Attr)
      return;
    std::string name = PickName();
    a->Real->SetNodeName(name);
    a->Name = name;
  }

  void GetAttribute() {
    MNode* e = Pick();
    if (e->K != Kind::Element)
      return;
    std::string name = PickName();
    TDOMElement* element = static_cast<TDOMElement*>(e->Real);
    MNode* found = nullptr;
    for (MNode* a : e->Attrs)
      if (a->Name == name) {
        found = a;
        break;
      }
    // The const read first: it answers from the compact forms as they are.
    Check(static_cast<const TDOMElement*>(element)->GetAttribute(name) ==
              (found ? AttrValue(found) : ""),
          "GetAttribute value");
    Check(element->GetAttributeNode(name) == (found ? found->Real : nullptr),
          "GetAttributeNode finds the first attribute of the name");
  }

  void SetNamedItem() {
    MNode* e = Pick();
    MNode* a = Pick();
    if (e->K != Kind::Element || a->K != Kind::Attr)
      return;
    // An attribute held by a map without being marked would end up in two maps.
    if (a->Doc == e->Doc && a->OwnerMap == nullptr && a->InMapOf != nullptr)
      return;
    // Nor may an element take an attribute that holds the element itself.
    if (OnOwnerChain(e, a))
      return;
    TDOMNamedNodeMap* map = static_cast<TDOMElement*>(e->Real)->GetAttributes();
    NoteMap(e);
    Refusal r;
    if (a->Doc != e->Doc)
      r = {"EDOMWrongDocument", "NamedNodeMap.SetNamedItem"};
    else if (a->OwnerMap)
      r = {"EDOMInUseAttribute", "NamedNodeMap.SetNamedItem"};
    TDOMNode* replaced = nullptr;
    Expect(r, "SetNamedItem", [&] { replaced = map->SetNamedItem(a->Real); });
    if (!r.Class.empty())
      return;
    a->OwnerMap = e->RealMap;
    a->InMapOf = e;
    for (MNode*& slot : e->Attrs) {
      if (slot->Name == a->Name) {
        Check(replaced == slot->Real, "SetNamedItem returns the attribute it replaced");
        slot->InMapOf = nullptr; // the caller's from now on
        slot = a;
        return;
      }
    }
    Check(replaced == nullptr, "SetNamedItem of a new name returns null");
    e->Attrs.push_back(a);
  }

  void FindNode() {
    MNode* p = Pick();
    std::string name = PickName();
    TDOMNode* found = p->Real->FindNode(name);
    std::vector<TDOMNode*> matches;
    for (MNode* c : p->Children)
      if (c->Name == name)
        matches.push_back(c->Real);
    if (matches.empty())
      Check(found == nullptr, "FindNode finds no child named \"" + name + "\"");
    else if (!p->Indexed)
      Check(found == matches.front(), "FindNode without index returns the earliest child");
    else
      Check(std::find(matches.begin(), matches.end(), found) != matches.end(),
            "FindNode through the index returns a child of that name");
  }

  // The class name in the refusal of a node that cannot be cloned, or empty.
  std::string CloneRefusal(const MNode* M, bool Deep) const {
    switch (M->K) {
    case Kind::Document:
      return M->Doc == 2 ? "TDOMDocument" : "TXMLDocument";
    case Kind::PI:
      return "TDOMProcessingInstruction";
    case Kind::EntityRef:
      return "TDOMEntityReference";
    case Kind::Entity:
      return "TDOMEntity";
    case Kind::Element:
      for (const MNode* a : M->Attrs) // attributes are always copied with their children
        if (std::string r = CloneRefusal(a, true); !r.empty())
          return r;
      break;
    default:
      break;
    }
    if (Deep && (M->K == Kind::Element || M->K == Kind::Attr))
      for (const MNode* c : M->Children)
        if (std::string r = CloneRefusal(c, true); !r.empty())
          return r;
    return "";
  }

  size_t SubtreeSize(const MNode* M) const {
    size_t n = 1;
    for (const MNode* c : M->Children)
      n += SubtreeSize(c);
    for (const MNode* a : M->Attrs)
      n += SubtreeSize(a);
    return n;
  }

  // Builds the model of the copy and binds it to the real copy, node by node.
  MNode* ModelCopy(const MNode* M, bool Deep, int Owner, TDOMNode* Real) {
    Check(Real != nullptr, "the copy has every node of the original");
    MNode* m = NewModel(M->K, Owner, M->Name);
    m->Real = Real;
    if (IsCharacterData(M->K))
      m->Value = M->Value;
    if (M->K == Kind::Attr)
      m->Specified = M->Specified;
    if (M->K == Kind::Element && M->HasMap) {
      m->HasMap = true;
      TDOMNamedNodeMap* map = static_cast<TDOMElement*>(Real)->Attributes();
      Check(map != nullptr, "the copy of an element with a map has a map");
      m->RealMap = map;
      for (size_t i = 0; i < M->Attrs.size(); ++i) {
        Check(static_cast<size_t>(map->Length()) > i, "the copy has every attribute");
        MNode* a = ModelCopy(M->Attrs[i], true, Owner, map->Item(static_cast<std::int32_t>(i)));
        a->InMapOf = m;
        m->Attrs.push_back(a);
      }
    }
    if (Deep && (M->K == Kind::Element || M->K == Kind::Attr)) {
      TDOMNode* child = Real->GetFirstChild();
      for (const MNode* c : M->Children) {
        MNode* copy = ModelCopy(c, true, Owner, child);
        Link(m, copy, nullptr);
        child = child->NextSibling();
      }
    }
    return m;
  }

  void CloneNode() {
    MNode* n = Pick();
    bool deep = In.ConsumeBool();
    int owner = In.ConsumeIntegralInRange(0, 2);
    if (LiveNodes().size() + SubtreeSize(n) > 2 * MaxNodes)
      return;
    std::string refused = CloneRefusal(n, deep);
    Refusal r;
    if (!refused.empty())
      r = {"EDOMNotSupported", "CloneNode not implemented for " + refused};
    TDOMNode* copy = nullptr;
    Expect(r, "CloneNode", [&] { copy = n->Real->CloneNode(deep, Docs[owner].get()); });
    if (!r.Class.empty())
      return;
    Check(copy != nullptr && copy != n->Real, "CloneNode returns a new node");
    ModelCopy(n, deep, owner, copy);
  }

  void EditData() {
    MNode* t = Pick();
    if (!IsCharacterData(t->K))
      return;
    TDOMCharacterData* data = static_cast<TDOMCharacterData*>(t->Real);
    std::string arg = PickValue();
    if (In.ConsumeBool()) {
      data->AppendData(arg);
      t->Value += arg;
      return;
    }
    std::int32_t length = static_cast<std::int32_t>(t->Value.size());
    std::int32_t offset = In.ConsumeIntegralInRange<std::int32_t>(-2, length + 2);
    Refusal r;
    if (offset > length)
      r = {"EDOMIndexSize", "CharacterData.InsertData"};
    Expect(r, "InsertData", [&] { data->InsertData(offset, arg); });
    if (r.Class.empty())
      t->Value.insert(static_cast<size_t>(std::max(offset, 0)), arg);
  }

  void SetNodeValue() {
    MNode* n = Pick();
    std::string value = PickValue();
    Expect({}, "SetNodeValue", [&] { n->Real->SetNodeValue(value); });
    if (n->K == Kind::Attr)
      SetAttrValue(n, value);
    else
      n->Value = value;
  }

  void GetAttributes() {
    MNode* n = Pick();
    TDOMNamedNodeMap* map = n->Real->GetAttributes();
    if (n->K != Kind::Element) {
      Check(map == nullptr, "GetAttributes of a node that is not an element is null");
      return;
    }
    Check(map != nullptr, "GetAttributes of an element is a map");
    NoteMap(n);
    Check(map == n->RealMap, "an element keeps its map");
    std::int32_t index = In.ConsumeBool() ? -1 : map->Length();
    try {
      map->Item(index);
      Fail("Item outside the map did not raise");
    } catch (const EListError& e) {
      Check(e.Message() == "List index (" + std::to_string(index) + ") out of bounds",
            "Item message: " + e.Message());
    }
  }

  void GetChildNodes() {
    MNode* n = Pick();
    TDOMNodeList* list = n->Real->GetChildNodes();
    Check(list->BaseNode() == n->Real && list->Filter() == "*" && !list->FilterActive() &&
              list->RefCount() == 1,
          "GetChildNodes gives a fresh unfiltered list");
    Check(list->AddRef() == 2 && list->Release() == 1, "node list reference count");
    Check(list->Release() == 0, "the last Release destroys the list");
  }

  // Asked for, the index may be built at that moment; so this is a step of its own, and
  // between such steps the model leaves the index in whatever state the node keeps it.
  void CheckChildIndex() {
    MNode* n = Pick();
    if (!HasChildList(n->K))
      return;
    TDOMNode_WithChildren* node = static_cast<TDOMNode_WithChildren*>(n->Real);
    Check((node->ChildNameIndex() != nullptr) == n->Indexed,
          "the child-name index exists exactly from the sixth child on");
  }

  void DeleteFreeRoot() {
    MNode* n = Pick();
    if (!IsFreeRoot(n))
      return;
    delete n->Real;
    Destroy(n);
  }

  // --- Comparison of the real trees with the model -----------------------------------

  void CheckAll() {
    for (MNode* m : LiveNodes())
      if (m->K == Kind::Document || IsFreeRoot(m))
        CheckNode(m);
  }

  void CheckNode(const MNode* M) {
    TDOMNode* r = M->Real;
    // The message is built only for a finding: this runs for every node after every step.
    auto Check = [M](bool Condition, const char* What) {
      if (!Condition)
        Fail(std::string(What) + " of a node named \"" + M->Name + "\" (type " +
             std::to_string(TypeOf(M->K)) + ")");
    };
    Check(r->NodeType() == TypeOf(M->K), "NodeType");
    Check(r->NodeName() == M->Name, "NodeName");
    Check(r->OwnerDocument() == DocOf(M), "OwnerDocument");
    Check(r->ParentNode() == (M->Parent ? M->Parent->Real : nullptr), "ParentNode");
    if (M->K == Kind::Attr) {
      const TDOMAttr* attr = static_cast<const TDOMAttr*>(r);
      if (r->GetNodeValue() != AttrValue(M)) {
        std::string real, model;
        for (const TDOMNode* c = r->GetFirstChild(); c; c = c->NextSibling())
          real += " " + c->NodeName() + "=" + fuzz::Quoted(c->NodeValue());
        for (const MNode* c : M->Children)
          model += " " + c->Name + "=" + fuzz::Quoted(c->Value);
        Fail("attribute \"" + M->Name + "\" reads " + fuzz::Quoted(r->GetNodeValue()) +
             ", the model holds " + fuzz::Quoted(AttrValue(M)) + "\nchildren:" + real +
             "\nmodel children:" + model);
      }
      Check(attr->Specified() == M->Specified, "Specified");
      Check(attr->OwnerMap() == M->OwnerMap, "OwnerMap");
    } else {
      Check(r->NodeValue() == M->Value, "NodeValue");
    }
    Check(r->HasChildNodes() == !M->Children.empty(), "HasChildNodes");
    if (HasChildList(M->K)) {
      const TDOMNode* previous = nullptr;
      TDOMNode* child = r->GetFirstChild();
      for (const MNode* c : M->Children) {
        Check(child == c->Real, "child list");
        Check(child->PreviousSibling() == previous, "PreviousSibling in the child list");
        CheckNode(c);
        previous = child;
        child = child->NextSibling();
      }
      Check(child == nullptr, "no further children");
      Check(r->GetLastChild() == previous, "GetLastChild");
    } else {
      Check(r->GetFirstChild() == nullptr && r->GetLastChild() == nullptr, "leaf");
    }
    if (M->K == Kind::Element) {
      TDOMElement* element = static_cast<TDOMElement*>(r);
      Check((element->Attributes() != nullptr) == M->HasMap, "attribute map exists");
      Check(element->HasNoAttributes() == M->Attrs.empty(), "HasNoAttributes");
      if (M->HasMap) {
        TDOMNamedNodeMap* map = element->Attributes();
        Check(map == M->RealMap, "the element keeps its map");
        Check(map->Length() == static_cast<std::int32_t>(M->Attrs.size()), "map Length");
        for (size_t i = 0; i < M->Attrs.size(); ++i) {
          Check(map->Item(static_cast<std::int32_t>(i)) == M->Attrs[i]->Real, "attribute order");
          CheckNode(M->Attrs[i]);
        }
      }
    } else {
      Check(r->HasNoAttributes(), "HasNoAttributes");
    }
    if (M->K == Kind::Document) {
      const TDOMNode* first = nullptr;
      for (const MNode* c : M->Children)
        if (c->K == Kind::Element) {
          first = c->Real;
          break;
        }
      Check(static_cast<const TDOMDocument*>(r)->DocumentElement() == first, "DocumentElement");
    }
  }

  FuzzedDataProvider In;
  // DOM_OPS_TRACE=1 prints each step, for reading a finding.
  const bool Trace = std::getenv("DOM_OPS_TRACE") != nullptr;
  std::unique_ptr<TDOMDocument> Docs[3];
  std::vector<std::unique_ptr<MNode>> Arena;
  std::vector<MNode*> Live;
  bool LiveDirty = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  Harness harness(Data, Size);
  harness.Run();
  return 0;
}
