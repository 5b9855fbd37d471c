// Documents and their factories, and the detached parts of a document that a reader on
// another thread builds.
//
// Invariants of what it holds:
// - A document owns its node pool, every node of its tree and its Doctype node; the tree
//   goes before the document releases its pool, and the pool lives on while any block in
//   it does (a detached node that its caller keeps among them). The document holds the
//   pool of every part spliced into it as well.
// - Where no pool of the document has a loose node or is held outside (see
//   TDOMNodePool), the document releases its tree in place and discards the pools whole;
//   otherwise it destroys the tree node by node. Either way nothing stays behind.
// - The input a document keeps (KeepInput) belongs to its pool, which every part pool
//   spliced in holds: the records of maps in any of them may view it, also those of a
//   subtree that a caller keeps past the document (it then keeps the pools, and so the
//   input). A record that becomes a node copies its value out.
// - Every factory returns a detached node of its document, owned by the caller until it
//   is linked; a factory that fails leaves no node behind.
// - A part's nodes lie in the part's own pool and nothing of the document points at them
//   until SpliceInto links them after the target's last child.
#include "xml/Tes_DOM.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <string_view>
#include <utility>

#include "xml/Tes_DOMInternal.h"

namespace tes {

namespace {

const DOMString& DocumentName() {
  static const DOMString Name("#document");
  return Name;
}

} // namespace

// --- Documents -----------------------------------------------------------------------

TDOMDocument::TDOMDocument() : TDOMNode_WithChildren(nullptr), FNodePool(new TDOMNodePool) {
  FNodeType = DOCUMENT_NODE;
  SetFixedName(DocumentName());
  FOwnerDocument = this;
}

namespace {
std::atomic<bool> ReleasingByPages{tuning::ReleaseByPages};
} // namespace

void TDOMDocument::SetReleaseByPages(bool Enabled) {
  ReleasingByPages.store(Enabled, std::memory_order_relaxed);
}

bool TDOMDocument::ReleaseByPages() { return ReleasingByPages.load(std::memory_order_relaxed); }

void TDOMDocument::AdoptPartPool(TDOMNodePool* Pool) {
  FPartPools.push_back(Pool);
  Pool->AddHolder();
  // The part's records may view the input the document's pool keeps.
  Pool->HoldPool(FNodePool);
}

bool TDOMDocument::PoolsDiscardable() const {
  auto Discardable = [](const TDOMNodePool* Pool) {
    return !Pool->HasLooseNodes() && !Pool->HeldOutside();
  };
  return std::all_of(FPartPools.begin(), FPartPools.end(), Discardable) && Discardable(FNodePool);
}

TDOMDocument::~TDOMDocument() {
  delete FDoctype;
  FDoctype = nullptr;
  // The tree goes before the pools that hold it: released in place and the pools
  // discarded whole where nothing outside the tree holds a block of them, node by node
  // otherwise.
  if (ReleaseByPages() && PoolsDiscardable()) {
    FNodePool->MarkDiscarding();
    for (TDOMNodePool* Pool : FPartPools)
      Pool->MarkDiscarding();
    DropChildIndex();
    ReleaseChildrenInPlace();
    for (TDOMNodePool* Pool : FPartPools)
      Pool->Discard();
    FNodePool->Discard();
    return;
  }
  DestroyChildren();
  for (TDOMNodePool* Pool : FPartPools)
    Pool->Release();
  FNodePool->Release();
}

void TDOMDocument::KeepInput(void* Block, void (*Free)(void*)) {
  if (FNodePool->KeepsInput())
    throw EDOMNotSupported("DOMDocument.KeepInput of a second input");
  FNodePool->KeepInput(Block, Free);
}

TDOMElement* TDOMDocument::CreateElement(const DOMString& TagName) { return NewElement(TagName); }

const DOMString* TDOMDocument::InternName(std::string_view Name) {
  return NodePool()->Intern(Name);
}

TDOMElement* TDOMDocument::NewElement(std::string_view TagName) {
  return NewElement(TagName, FNodePool);
}

TDOMElement* TDOMDocument::NewElement(std::string_view TagName, TDOMNodePool* Pool) {
  return NewNamedInPool<TDOMElement>(this, Pool, TagName).release();
}

TDOMElement* TDOMNode_WithChildren::AppendNewElement(std::string_view TagName, TDOMNodePool* Pool) {
  assert(Pool != nullptr && "a reader places its nodes in a pool");
  const DOMString* Name = Pool->Intern(TagName);
  TDOMElement* Element = PlaceInPool<TDOMElement>(Pool, FOwnerDocument, Name);
  Element->FInPool = true;
  assert(!FInLayout && "a reader appends to elements it has not marked yet");
  LinkLast(Element);
  Element->NoteChildOf(this);
  AddAppendedToChildIndex(Element);
  return Element;
}

TDOMCDATASection* TDOMDocument::CreateCDATASection(const DOMString&) {
  throw EDOMNotSupported("DOMDocument.CreateCDATASection");
}

TDOMProcessingInstruction* TDOMDocument::CreateProcessingInstruction(const DOMString&,
                                                                     const DOMString&) {
  throw EDOMNotSupported("DOMDocument.CreateProcessingInstruction");
}

TDOMAttr* TDOMDocument::CreateAttribute(const DOMString& Name) { return NewAttribute(Name); }

TDOMAttr* TDOMDocument::NewAttribute(std::string_view Name) {
  return NewAttribute(Name, FNodePool);
}

TDOMAttr* TDOMDocument::NewAttribute(std::string_view Name, TDOMNodePool* Pool) {
  return NewNamedInPool<TDOMAttr>(this, Pool, Name).release();
}

TDOMEntityReference* TDOMDocument::CreateEntityReference(const DOMString&) {
  throw EDOMNotSupported("DOMDocument.CreateEntityReference");
}

TDOMEntityReference* TDOMDocument::NewEntityReference(std::string_view Name, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMEntityReference>(this, Pool);
  Node->SetNodeName(Name);
  return Node.release();
}

TDOMProcessingInstruction* TDOMDocument::NewProcessingInstruction(std::string_view Target,
                                                                  std::string_view Data,
                                                                  TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMProcessingInstruction>(this, Pool);
  Node->SetNodeName(Target);
  Node->FNodeValue.assign(Data);
  return Node.release();
}

TDOMText* TDOMDocument::CreateTextNode(const DOMString& Data) {
  auto Node = NewInPool<TDOMText>(this);
  Node->FNodeValue = Data;
  return Node.release();
}

TDOMText* TDOMDocument::NewTextNode(std::string_view Data) { return NewTextNode(Data, FNodePool); }

TDOMText* TDOMDocument::NewTextNode(std::string_view Data, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMText>(this, Pool);
  Node->FNodeValue.assign(Data);
  return Node.release();
}

TDOMText* TDOMDocument::CreateTextNode(DOMString&& Data) {
  auto Node = NewInPool<TDOMText>(this);
  Node->FNodeValue = std::move(Data);
  return Node.release();
}

TDOMComment* TDOMDocument::CreateComment(DOMString&& Data) {
  auto Node = NewInPool<TDOMComment>(this);
  Node->FNodeValue = std::move(Data);
  return Node.release();
}

TDOMComment* TDOMDocument::CreateComment(const DOMString& Data) {
  auto Node = NewInPool<TDOMComment>(this);
  Node->FNodeValue = Data;
  return Node.release();
}

TDOMComment* TDOMDocument::NewComment(std::string_view Data, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMComment>(this, Pool);
  Node->FNodeValue.assign(Data);
  return Node.release();
}

TDOMCDATASection* TDOMDocument::NewCDATASection(std::string_view Data, TDOMNodePool* Pool) {
  auto Node = NewInPool<TDOMCDATASection>(this, Pool);
  Node->FNodeValue.assign(Data);
  return Node.release();
}

TDOMEntity* TDOMDocument::CreateEntity(const DOMString& Name) {
  auto Node = NewInPool<TDOMEntity>(this);
  Node->SetNodeName(Name);
  return Node.release();
}

TDOMElement* TDOMDocument::DocumentElement() const {
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    if (Child->FNodeType == ELEMENT_NODE)
      return static_cast<TDOMElement*>(Child);
  return nullptr;
}

TDOMCDATASection* TXMLDocument::CreateCDATASection(const DOMString& Data) {
  auto Node = NewInPool<TDOMCDATASection>(this);
  Node->SetNodeValue(Data);
  return Node.release();
}

TDOMProcessingInstruction* TXMLDocument::CreateProcessingInstruction(const DOMString& Target,
                                                                     const DOMString& Data) {
  auto Node = NewInPool<TDOMProcessingInstruction>(this);
  Node->SetNodeName(Target);
  Node->SetNodeValue(Data);
  return Node.release();
}

TDOMEntityReference* TXMLDocument::CreateEntityReference(const DOMString& Name) {
  auto Node = NewInPool<TDOMEntityReference>(this);
  Node->SetNodeName(Name);
  return Node.release();
}

// --- Parts ---------------------------------------------------------------------------

TDOMPart::TDOMPart(TDOMDocument* Owner, std::size_t ExpectedBytes) : FPool(new TDOMNodePool) {
  FPool->ExpectBytes(ExpectedBytes);
  try {
    FParent = Owner->NewElement(std::string_view(), FPool);
  } catch (...) {
    FPool->Release();
    throw;
  }
}

TDOMPart::~TDOMPart() {
  // Children prepared for a target but not spliced belong to the stand-in again, so that
  // destroying them consults nothing outside the part.
  for (TDOMNode* Child = FParent->FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    Child->FParentNode = FParent;
  delete FParent;
  FPool->Release(); // nodes spliced into the document keep it as long as they live
}

void TDOMPart::PrepareSplice(TDOMNode_WithChildren* Target) {
  assert(Target->FOwnerDocument == FParent->FOwnerDocument && "a part of Target's document");
  FParent->DropChildIndex();
  for (TDOMNode* Child = FParent->FFirstChild; Child != nullptr; Child = Child->FNextSibling)
    Child->FParentNode = Target;
  FTarget = Target;
}

void TDOMPart::SpliceInto(TDOMNode_WithChildren* Target) {
  assert(Target == FTarget && "prepared for this target");
  TDOMNode* First = FParent->FFirstChild;
  if (First == nullptr)
    return;
  // The document holds the pool from now on (the only step that can fail), so that it
  // can discard it with its own.
  Target->FOwnerDocument->AdoptPartPool(FPool);
  Target->NoteChanged();
  if (Target->FLastChild != nullptr) {
    Target->FLastChild->FNextSibling = First;
    First->FPreviousSibling = Target->FLastChild;
  } else {
    Target->FFirstChild = First;
  }
  Target->FLastChild = FParent->FLastChild;
  FParent->FFirstChild = FParent->FLastChild = nullptr;
  // Children were only appended: an index is due from the sixth child on, as appending
  // them one by one would have left it. A target that keeps a built index (the reader
  // builds none while it reads) takes them into it.
  if (Target->IndexDue())
    return;
  if (Target->BuiltIndex() != nullptr) {
    // Without memory the index is due again, built from the whole list at its next use.
    for (TDOMNode* Child = First; Child != nullptr && Target->BuiltIndex() != nullptr;
         Child = Child->FNextSibling)
      Target->AddToChildIndex(Child);
    return;
  }
  if (Target->HasIndexThresholdChildren())
    Target->FChildState = TDOMNode_WithChildren::IndexDueState;
}

} // namespace tes
