// The node tree core: DOM errors, reference-counted node lists, the base node (its name,
// its value, the refusals of a node without children) and the child list of
// TDOMNode_WithChildren (linking, unlinking, destroying and copying children).
//
// Invariants of what it holds:
// - A node's name is its pool's interned copy when a factory placed it in a pool
//   (FInPool), a heap string of its own (FOwnsName), or the Name of a TOwnNameAndValue of
//   its own once a node whose class keeps no value is given one (FOwnsValue); never two.
// - The children form a list linked both ways through FPreviousSibling and FNextSibling,
//   null at both ends; FFirstChild and FLastChild are both null or both set; every child's
//   FParentNode is the node (a part's prepared children excepted, see TDOMPart).
// - A parent owns its children: RemoveChild, ReplaceChild and the destructor destroy
//   them, in list order, without recursion (FDestroyingChildren hands a dying child's
//   children to the loop above it).
// - FChildState holds the child-name index or the state of a due one, nothing else.
// - Every change of a name, a value or a child list runs NoteChanged first (the layout
//   mark, see TDOMElement::KeepLayoutStart in xml/Tes_DOM.h); a detached child loses its mark.
#include "xml/Tes_DOM.h"

#include <cassert>
#include <memory>
#include <string>
#include <string_view>

#include "xml/Tes_DOMInternal.h"

namespace tes {

// --- Errors --------------------------------------------------------------------------

EDOMError::EDOMError(std::int32_t Code, const std::string& Situation)
    : EDOMError(Code, Situation, "EDOMError") {}

EDOMError::EDOMError(std::int32_t Code, const std::string& Situation, const char* ClassName)
    : Exception(std::string(ClassName) + " in " + Situation), FCode(Code) {}

// --- Reference-counted objects and node lists ----------------------------------------

std::int32_t TRefClass::AddRef() { return ++FRefCount; }

std::int32_t TRefClass::Release() {
  std::int32_t Count = --FRefCount;
  if (Count <= 0)
    delete this;
  return Count;
}

TDOMNodeList::TDOMNodeList(TDOMNode* BaseNode, const DOMString& Filter)
    : FBaseNode(BaseNode), FFilter(Filter), FFilterActive(Filter != "*") {}

// --- TDOMNode ------------------------------------------------------------------------

TDOMNode::~TDOMNode() {
  NoteHeld(); // a loose node that its caller destroys
  FreeOwnName();
}

TDOMNodePool* TDOMNode::PartsPool() const {
  if (FInPool)
    return TDOMNodePool::PoolOfBlock(this);
  // Any other node of the heap may outlive its document: its parts lie in the shared
  // pool, so that changing it after the document never reaches back into it.
  return FNodeType == DOCUMENT_NODE ? static_cast<const TDOMDocument*>(this)->NodePool() : nullptr;
}

void TDOMNode::UnmarkLayout() {
  TDOMNode* Node = FIsElement ? this : FParentNode;
  while (Node != nullptr && Node->FInLayout) {
    Node->FInLayout = false;
    Node = Node->FParentNode;
  }
}

void TDOMNode::SetNodeName(std::string_view AName) {
  // An attribute in a map keeps a name no other item of the map has: the writer would put
  // out both, and no reader takes an element with a repeated attribute name.
  if (FNodeType == ATTRIBUTE_NODE && FInNamedMap)
    static_cast<TDOMAttr*>(this)->CheckRenameInMap(AName);
  RenameTo(AName);
}

void TDOMNode::RenameTo(std::string_view AName) {
  NoteChanged();
  if (FInNamedMap)
    TDOMNamedNodeMap::NoteItemRenamed();
  auto* Parent = static_cast<TDOMNode_WithChildren*>(FParentNode);
  if (Parent != nullptr && Parent->FChildState != 0)
    Parent->NoteChildRenamed(this, AName);
  else
    AssignName(AName);
}

void TDOMNode::AssignName(std::string_view AName) {
  // A node that a factory placed names its document's pool by the region it lies in.
  TDOMNodePool* Pool = FInPool ? TDOMNodePool::PoolOfBlock(this) : nullptr;
  if (FOwnsValue) {
    OwnNameAndValue()->Name = AName;
  } else if (Pool != nullptr) {
    const DOMString* Name = Pool->Intern(AName);
    if (FOwnsName)
      delete FName;
    FOwnsName = false;
    FName = Name;
  } else if (FOwnsName) {
    const_cast<DOMString*>(FName)->assign(AName);
  } else {
    FName = new DOMString(AName);
    FOwnsName = true;
  }
}

void TDOMNode::SetFixedName(const DOMString& AName) {
  if (FInNamedMap)
    TDOMNamedNodeMap::NoteItemRenamed();
  if (FOwnsValue) {
    OwnNameAndValue()->Name = AName;
    return;
  }
  if (FOwnsName)
    delete FName;
  FOwnsName = false;
  FName = &AName;
}

DOMString TDOMNode::GetNodeValue() const { return NodeValue(); }

// A node whose class keeps no value gets storage of its own for name and value on the
// first value it is given.
void TDOMNode::SetNodeValue(const DOMString& AValue) {
  NoteChanged();
  if (FOwnsValue) {
    OwnNameAndValue()->Value = AValue;
    return;
  }
  auto* Own = new TOwnNameAndValue{*FName, AValue};
  if (FOwnsName)
    delete FName;
  FOwnsName = false;
  FName = &Own->Name;
  FOwnsValue = true;
}

TDOMNode* TDOMNode::GetFirstChild() { return nullptr; }

TDOMNode* TDOMNode::GetLastChild() { return nullptr; }

TDOMNamedNodeMap* TDOMNode::GetAttributes() { return nullptr; }

TDOMNodeList* TDOMNode::GetChildNodes() { return new TDOMNodeList(this, "*"); }

TDOMNode* TDOMNode::InsertBefore(TDOMNode*, TDOMNode*) {
  throw EDOMHierarchyRequest("Node.InsertBefore");
}

TDOMNode* TDOMNode::ReplaceChild(TDOMNode*, TDOMNode*) {
  throw EDOMHierarchyRequest("Node.ReplaceChild");
}

TDOMNode* TDOMNode::RemoveChild(TDOMNode*) { throw EDOMHierarchyRequest("Node.RemoveChild"); }

TDOMNode* TDOMNode::AppendChild(TDOMNode*) { throw EDOMHierarchyRequest("Node.AppendChild"); }

bool TDOMNode::HasChildNodes() const { return false; }

bool TDOMNode::HasNoAttributes() const { return true; }

TDOMNode* TDOMNode::CloneNode(bool, TDOMDocument*) {
  throw EDOMNotSupported(std::string("CloneNode not implemented for ") + ClassName());
}

TDOMNode* TDOMNode::FindNode(const DOMString& Name) {
  for (TDOMNode* Child = GetFirstChild(); Child != nullptr; Child = Child->FNextSibling)
    if (Child->NodeName() == Name)
      return Child;
  return nullptr;
}

// --- TDOMNode_WithChildren -----------------------------------------------------------

namespace {
// An attribute (its element's map holds it), a document type (its document holds it) and
// a document are no node's children: linking one would give it two owners.
bool IsNeverAChild(const TDOMNode* Node) {
  const std::int32_t Type = Node->NodeType();
  return Type == ATTRIBUTE_NODE || Type == DOCUMENT_TYPE_NODE || Type == DOCUMENT_NODE;
}
} // namespace

// Children are destroyed in list order, each before the next sibling, as a recursive
// destruction would start them. To keep deeply nested trees off the call stack, a node
// whose parent is already destroying its children hands its own children to that parent's
// loop (in front of its remaining siblings) instead of destroying them itself, so only the
// topmost node of a destroyed subtree runs the loop.
TDOMNode_WithChildren::~TDOMNode_WithChildren() { DestroyChildren(); }

void TDOMNode_WithChildren::DestroyChildren() {
  DropChildIndex();

  auto* Parent = static_cast<TDOMNode_WithChildren*>(FParentNode);
  if (Parent != nullptr && Parent->FDestroyingChildren) {
    if (FFirstChild != nullptr) {
      for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling)
        Child->FParentNode = Parent;
      FLastChild->FNextSibling = Parent->FFirstChild;
      Parent->FFirstChild = FFirstChild;
      FFirstChild = FLastChild = nullptr;
    }
    return;
  }

  FDestroyingChildren = true;
  while (FFirstChild != nullptr) {
    TDOMNode* Child = FFirstChild;
    FFirstChild = Child->FNextSibling;
    delete Child;
  }
  FLastChild = nullptr;
  FDestroyingChildren = false;
}

void TDOMNode::ReleaseAnyInPlace() {
  assert(ReleasableInPlace() && "only a node of a discarded pool is released in place");
  FreeOwnName();
  if (FValueInClass)
    std::destroy_at(&static_cast<TDOMNode_WithValue*>(this)->FNodeValue);
  if (FHasChildList) {
    auto* Node = static_cast<TDOMNode_WithChildren*>(this);
    if (Node->BuiltIndex() != nullptr)
      Node->DropChildIndex();
  }
  if (FIsElement) {
    static_cast<TDOMElement*>(this)->ReleaseAttributesInPlace();
  } else if (FNodeType == ENTITY_NODE) {
    auto* Entity = static_cast<TDOMEntity*>(this);
    std::destroy_at(&Entity->FPublicId);
    std::destroy_at(&Entity->FSystemId);
    std::destroy_at(&Entity->FNotationName);
  } else if (FNodeType == DOCUMENT_TYPE_NODE) {
    auto* Doctype = static_cast<TDOMDocumentType*>(this);
    std::destroy_at(&Doctype->FExternalId);
    std::destroy_at(&Doctype->FInternalSubset);
  }
}

// Depth first through the links, which stay intact: a node released in place keeps its
// memory until its pool is discarded, so the walk climbs back through it.
void TDOMNode_WithChildren::ReleaseChildrenInPlace() {
  // The node after Node in the walk, once Node's subtree is done.
  auto Following = [this](TDOMNode* Node) -> TDOMNode* {
    while (Node != this && Node->FNextSibling == nullptr)
      Node = Node->FParentNode;
    return Node == this ? nullptr : Node->FNextSibling;
  };
  TDOMNode* Node = FFirstChild;
  while (Node != nullptr) {
    if (!Node->ReleasableInPlace()) {
      // Its own destructor takes its subtree: this node is not destroying its children,
      // so the subtree is not handed back to this walk.
      TDOMNode* Next = Following(Node);
      delete Node;
      Node = Next;
      continue;
    }
    Node->ReleaseInPlace();
    const TDOMNode* First = Node->StoredFirstChild();
    Node = First != nullptr ? const_cast<TDOMNode*>(First) : Following(Node);
  }
  FFirstChild = FLastChild = nullptr;
}

TDOMNode* TDOMNode_WithChildren::InsertBefore(TDOMNode* NewChild, TDOMNode* RefChild) {
  if (RefChild == nullptr)
    return AppendChild(NewChild);
  if (NewChild->FOwnerDocument != FOwnerDocument)
    throw EDOMWrongDocument("NodeWC.InsertBefore");
  if (RefChild->FParentNode != this)
    throw EDOMHierarchyRequest("NodeWC.InsertBefore");
  for (TDOMNode* Node = this; Node != nullptr; Node = Node->FParentNode)
    if (Node == NewChild)
      throw EDOMHierarchyRequest("NodeWC.InsertBefore");
  if (IsNeverAChild(NewChild))
    throw EDOMHierarchyRequest("NodeWC.InsertBefore");
  if (NewChild->FNodeType == DOCUMENT_FRAGMENT_NODE)
    throw EDOMNotSupported("NodeWC.InsertBefore for DocumentFragment");
  // A node inserted before itself already stands where it is asked to go.
  if (NewChild == RefChild)
    return NewChild;

  // A link that is not an append ends the deferral: the index is built from the list as
  // it stands before the change.
  BuildDeferredChildIndex();
  if (NewChild->FParentNode != nullptr)
    static_cast<TDOMNode_WithChildren*>(NewChild->FParentNode)->DetachChild(NewChild);

  NoteChanged();
  NewChild->FNextSibling = RefChild;
  if (RefChild == FFirstChild) {
    FFirstChild = NewChild;
  } else {
    RefChild->FPreviousSibling->FNextSibling = NewChild;
    NewChild->FPreviousSibling = RefChild->FPreviousSibling;
  }
  RefChild->FPreviousSibling = NewChild;
  NewChild->FParentNode = this;
  NewChild->NoteChildOf(this);

  AddToChildIndex(NewChild);
  return NewChild;
}

TDOMNode* TDOMNode_WithChildren::ReplaceChild(TDOMNode* NewChild, TDOMNode* OldChild) {
  InsertBefore(NewChild, OldChild);
  // Replacing a node by itself keeps it: removing it would destroy the node returned.
  if (OldChild != nullptr && OldChild != NewChild)
    RemoveChild(OldChild);
  return NewChild;
}

TDOMNode* TDOMNode_WithChildren::RemoveChild(TDOMNode* OldChild) {
  if (OldChild->FParentNode != this)
    throw EDOMHierarchyRequest("NodeWC.RemoveChild");
  DetachChild(OldChild);
  delete OldChild;
  return nullptr;
}

TDOMNode* TDOMNode_WithChildren::AppendChild(TDOMNode* NewChild) {
  if (NewChild->FOwnerDocument != FOwnerDocument)
    throw EDOMWrongDocument("NodeWC.AppendChild");
  for (TDOMNode* Node = this; Node != nullptr; Node = Node->FParentNode)
    if (Node == NewChild)
      throw EDOMHierarchyRequest("NodeWC.AppendChild (cycle in tree)");
  if (IsNeverAChild(NewChild))
    throw EDOMHierarchyRequest("NodeWC.AppendChild");
  if (NewChild->FParentNode != nullptr)
    static_cast<TDOMNode_WithChildren*>(NewChild->FParentNode)->DetachChild(NewChild);
  if (NewChild->FNodeType == DOCUMENT_FRAGMENT_NODE)
    throw EDOMNotSupported("NodeWC.AppendChild for DocumentFragments");
  AppendNewChild(NewChild);
  return NewChild;
}

void TDOMNode_WithChildren::AppendNewChild(TDOMNode* NewChild) {
  assert(NewChild->FOwnerDocument == FOwnerDocument && "a child comes from this document");
  assert(NewChild->FParentNode == nullptr && NewChild->FPreviousSibling == nullptr &&
         NewChild->FNextSibling == nullptr && "a new child is detached");
  UnfoldChildren();
  NoteChanged();
  LinkLast(NewChild);
  NewChild->NoteChildOf(this);
  AddAppendedToChildIndex(NewChild);
}

void TDOMNode_WithChildren::CloneChildren(TDOMNode* Copy, TDOMDocument* CloneOwner) {
  UnfoldChildren();
  for (TDOMNode* Child = FFirstChild; Child != nullptr; Child = Child->FNextSibling) {
    std::unique_ptr<TDOMNode> ChildCopy(Child->CloneNode(true, CloneOwner));
    Copy->AppendChild(ChildCopy.get());
    ChildCopy.release();
  }
}

void TDOMNode_WithChildren::DetachChild(TDOMNode* Child) {
  assert(Child->FParentNode == this);
  NoteChanged();
  Child->FInLayout = false; // its depth may change
  BuildDeferredChildIndex();
  if (Child == FFirstChild)
    FFirstChild = Child->FNextSibling;
  else
    Child->FPreviousSibling->FNextSibling = Child->FNextSibling;
  if (Child == FLastChild)
    FLastChild = Child->FPreviousSibling;
  else
    Child->FNextSibling->FPreviousSibling = Child->FPreviousSibling;
  RemoveFromChildIndex(Child);
  Child->FParentNode = nullptr;
  Child->FPreviousSibling = nullptr;
  Child->FNextSibling = nullptr;
}

} // namespace tes
