// The document object model: a tree of nodes after W3C DOM Level 1, with the departures
// this system relies on (RemoveChild and ReplaceChild destroy the node they take out,
// attributes hold their value as children, nodes with six or more children keep an index
// of their children by name, maps of more than eight attributes one of their names). A
// parent owns its children, an element its attributes, a document every node of its tree;
// factories return detached nodes that the caller owns until they are linked.
//
// The sources, one per job, each stating the invariants of what it holds:
// Tes_DOMNode.cpp (errors, node lists, the base node, the child list),
// Tes_DOMElement.cpp (elements, attributes, named node maps), Tes_DOMCharData.cpp
// (character data and leaf nodes), Tes_DOMDocument.cpp (documents, factories, parts),
// Tes_DOMChildIndex.cpp (the child-name index and FindNode).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/Exception.h"
#include "support/Tuning.h"
#include "xml/Tes_DOMPool.h"

namespace tes {

class TAVLTree;

using DOMString = std::string;

// --- Node type codes -----------------------------------------------------------------

constexpr std::int32_t ELEMENT_NODE = 1;
constexpr std::int32_t ATTRIBUTE_NODE = 2;
constexpr std::int32_t TEXT_NODE = 3;
constexpr std::int32_t CDATA_SECTION_NODE = 4;
constexpr std::int32_t ENTITY_REFERENCE_NODE = 5;
constexpr std::int32_t ENTITY_NODE = 6;
constexpr std::int32_t PROCESSING_INSTRUCTION_NODE = 7;
constexpr std::int32_t COMMENT_NODE = 8;
constexpr std::int32_t DOCUMENT_NODE = 9;
constexpr std::int32_t DOCUMENT_TYPE_NODE = 10;
constexpr std::int32_t DOCUMENT_FRAGMENT_NODE = 11;
constexpr std::int32_t NOTATION_NODE = 12;

// --- Errors --------------------------------------------------------------------------

// W3C DOM Level 1 exception codes carried by the EDOMError family.
constexpr std::int32_t INDEX_SIZE_ERR = 1;
constexpr std::int32_t HIERARCHY_REQUEST_ERR = 3;
constexpr std::int32_t WRONG_DOCUMENT_ERR = 4;
constexpr std::int32_t NOT_SUPPORTED_ERR = 9;
constexpr std::int32_t INUSE_ATTRIBUTE_ERR = 10;

// Message: the class name, " in ", the situation text.
class EDOMError : public Exception {
public:
  EDOMError(std::int32_t Code, const std::string& Situation);
  const char* ClassName() const override { return "EDOMError"; }
  std::int32_t Code() const { return FCode; }

protected:
  EDOMError(std::int32_t Code, const std::string& Situation, const char* ClassName);

private:
  std::int32_t FCode;
};

#define TES_DECLARE_DOM_ERROR(Name, CodeValue)                                                     \
  class Name : public EDOMError {                                                                  \
  public:                                                                                          \
    explicit Name(const std::string& Situation) : EDOMError(CodeValue, Situation, #Name) {}        \
    const char* ClassName() const override { return #Name; }                                       \
  }

TES_DECLARE_DOM_ERROR(EDOMIndexSize, INDEX_SIZE_ERR);
TES_DECLARE_DOM_ERROR(EDOMHierarchyRequest, HIERARCHY_REQUEST_ERR);
TES_DECLARE_DOM_ERROR(EDOMWrongDocument, WRONG_DOCUMENT_ERR);
TES_DECLARE_DOM_ERROR(EDOMNotSupported, NOT_SUPPORTED_ERR);
TES_DECLARE_DOM_ERROR(EDOMInUseAttribute, INUSE_ATTRIBUTE_ERR);

#undef TES_DECLARE_DOM_ERROR

// --- Reference-counted objects and node lists ----------------------------------------

class TRefClass {
public:
  TRefClass() = default;
  TRefClass(const TRefClass&) = delete;
  TRefClass& operator=(const TRefClass&) = delete;

  virtual std::int32_t AddRef();
  virtual std::int32_t Release(); // destroys the object when the count drops to 0 or below
  std::int32_t RefCount() const { return FRefCount; }

protected:
  virtual ~TRefClass() = default; // only Release destroys

private:
  std::int32_t FRefCount = 1;
};

class TDOMNode;

class TDOMNodeList : public TRefClass {
public:
  TDOMNodeList(TDOMNode* BaseNode, const DOMString& Filter);

  TDOMNode* BaseNode() const { return FBaseNode; }
  const DOMString& Filter() const { return FFilter; }
  bool FilterActive() const { return FFilterActive; }

private:
  TDOMNode* FBaseNode;
  DOMString FFilter;
  bool FFilterActive;
};

// --- Compact forms and the read rule -------------------------------------------------
//
// A node keeps some of its parts in a compact form until something asks for them:
//   - the child-name index of a node with six or more children, due but not built while
//     children are only appended (TDOMNode_WithChildren);
//   - a map's attributes as records (a name, a value cell, and the attribute node once
//     one is asked for), and the name index of a large map (TDOMNamedNodeMap). A value
//     cell holds bytes of the map's pool or of the input the document keeps, either
//     decoded or raw: text that still holds the predefined references "&lt;", "&gt;",
//     "&amp;", "&quot;" and "&apos;", decoded when the value is asked for.
// Each class turns its compact forms into the real ones in one step of its own, the only
// code that does: UnfoldChildren, MakeItemNode and NameIndexForLookup. Every non-const
// operation that hands out, looks up or changes those parts runs it first; no result
// depends on whether it has run.
//
// The read rule: const member functions never allocate and never change a node, a map or
// an index. A document that is only read through const functions (names, values,
// GetNodeValue, HasChildNodes, HasNoAttributes, GetAttribute, the stored child and the
// sibling walks, AttributeCount, AttributeView, ItemView, ItemName) may therefore be read
// by several threads at once; the parallel writer relies on it.
// A const function never answers otherwise than the non-const function of its name: where
// the answer needs a compact form unfolded (a map's record as a node), there is no const
// function of that name, and the const reader's accessor is named for what it gives
// (StoredFirstChild, ItemView).

// --- Nodes ---------------------------------------------------------------------------

class TDOMDocument;
class TDOMElement;
class TDOMNamedNodeMap;

class TDOMNode {
public:
  // Inline, as the constructors of the classes below, so that making a node is a few
  // stores the compiler can merge.
  explicit TDOMNode(TDOMDocument* AOwner) : TDOMNode(AOwner, &EmptyDOMString()) {}
  TDOMNode(const TDOMNode&) = delete;
  TDOMNode& operator=(const TDOMNode&) = delete;

  // The fourteen node operations, after the destructor, in their fixed order.
  virtual ~TDOMNode();
  virtual DOMString GetNodeValue() const;
  virtual void SetNodeValue(const DOMString& AValue);
  // These first unfold what a node keeps compact (see "Compact forms" below); a const
  // reader walks the children with StoredFirstChild and StoredLastChild.
  virtual TDOMNode* GetFirstChild();
  virtual TDOMNode* GetLastChild();
  virtual TDOMNamedNodeMap* GetAttributes();
  virtual TDOMNodeList* GetChildNodes(); // the caller releases the list
  virtual TDOMNode* InsertBefore(TDOMNode* NewChild, TDOMNode* RefChild);
  virtual TDOMNode* ReplaceChild(TDOMNode* NewChild, TDOMNode* OldChild);
  virtual TDOMNode* RemoveChild(TDOMNode* OldChild);
  virtual TDOMNode* AppendChild(TDOMNode* NewChild);
  virtual bool HasChildNodes() const;
  virtual bool HasNoAttributes() const;
  virtual TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner);
  virtual TDOMNode* FindNode(const DOMString& Name); // may build the child-name index

  // The name of the node's most derived class, as messages show it ("TDOMElement").
  virtual const char* ClassName() const { return "TDOMNode"; }

  // Nodes made with a plain new come from the heap; the document's factories place their
  // nodes in the document's pool. Either kind is destroyed with a plain delete.
  static void* operator new(std::size_t Size) { return TDOMNodePool::Allocate(nullptr, Size); }
  // A node its caller places in a pool is not counted among the pool's loose nodes, so
  // the pool can no longer be discarded whole.
  static void* operator new(std::size_t Size, TDOMNodePool* Pool) {
    if (Pool != nullptr)
      Pool->NoteHeldOutside();
    return TDOMNodePool::Allocate(Pool, Size);
  }
  static void operator delete(void* Block, std::size_t Size) { TDOMNodePool::Free(Block, Size); }
  static void operator delete(void* Block, TDOMNodePool*) { TDOMNodePool::Free(Block, 0); }

  const DOMString& NodeName() const { return *FName; }
  // Empty for a node that has no value.
  const DOMString& NodeValue() const;
  std::int32_t NodeType() const { return FNodeType; }
  TDOMNode* ParentNode() const { return FParentNode; }
  TDOMNode* PreviousSibling() const { return FPreviousSibling; }
  TDOMNode* NextSibling() const { return FNextSibling; }
  TDOMDocument* OwnerDocument() const { return FOwnerDocument; }
  // The children, for a const reader: what GetFirstChild and GetLastChild give, without
  // building a child-name index that is due. Null for a node that has no children.
  inline const TDOMNode* StoredFirstChild() const;
  inline const TDOMNode* StoredLastChild() const;

  // Written by the document factories and, for a document type's name, by the reader.
  // A node in its document's pool shares the pool's copy of the name; any other node
  // keeps a copy of its own. An attribute in a map is not given the name of another item
  // of that map: EDOMInUseAttribute "Attr.SetNodeName", the name unchanged.
  void SetNodeName(std::string_view AName);

  // Run by every change of this node or of anything below it, before or as it happens:
  // the nearest element at or above the node, and every element above that, lose their
  // layout mark (see TDOMElement::KeepLayoutStart). A node without the mark stops the walk:
  // the elements above an unmarked one are unmarked as well.
  void NoteChanged() {
    // Inline only the test for an element without the mark, the common case.
    if (FInLayout || !FIsElement)
      UnmarkLayout();
  }

  static const DOMString& EmptyDOMString() {
    static const DOMString Empty;
    return Empty;
  }

protected:
  friend class TDOMNode_WithChildren;
  friend class TDOMDocument;
  friend class TDOMPart;

  // A node named by AName, a string that outlives it (its pool's interned copy).
  TDOMNode(TDOMDocument* AOwner, const DOMString* AName)
      : FInPool(false), FOwnsName(false), FOwnsValue(false), FValueInClass(false),
        FDestroyingChildren(false), FSpecified(false), FIsElement(false), FInNamedMap(false),
        FHasChildList(false), FLoose(false), FInLayout(false), FName(AName),
        FOwnerDocument(AOwner) {}

  // A node of class T for Owner, placed in Pool (Owner's pool unless a part's is named)
  // and marked as living there. It is owned until the caller, done with everything that
  // may fail, releases it: a node that is filled in half way never stays behind (nor
  // keeps its pool alive).
  // A T for Owner in a block of Pool (null: the shared pool), as the system's own nodes
  // are placed (see operator new); no block stays behind when the constructor fails.
  // Args are those of T's constructor after Owner.
  template <class T, class... TArgs>
  static T* PlaceInPool(TDOMNodePool* Pool, TDOMDocument* Owner, TArgs... Args);
  template <class T> static std::unique_ptr<T> NewInPool(TDOMDocument* Owner);
  template <class T> static std::unique_ptr<T> NewInPool(TDOMDocument* Owner, TDOMNodePool* Pool);
  // A node of T named Name, the name interned in Pool first so that a failure leaves no node.
  template <class T>
  static std::unique_ptr<T> NewNamedInPool(TDOMDocument* Owner, TDOMNodePool* Pool,
                                           std::string_view Name);
  // The pool this node's parts (its attribute map, values, child index) are placed in:
  // the one it lies in when a factory placed it, a document's own; null (the shared pool)
  // for any other node of the heap, which may outlive its document and so reaches
  // nothing of it.
  TDOMNodePool* PartsPool() const;
  // Points the name at a string that outlives the node (the fixed names of node kinds),
  // for a node being constructed.
  void SetFixedName(const DOMString& AName);
  // A loose node (see FLoose) is now held by a parent, a map or its document, or is
  // handed to the caller again.
  void NoteHeld() {
    if (FLoose) {
      FLoose = false;
      TDOMNodePool::PoolOfBlock(this)->NoteLooseNodeHeld();
    }
  }
  // NoteHeld for a node that Parent now holds as a child. A parent of the heap other than
  // the document may outlive the document's tree.
  void NoteChildOf(const TDOMNode* Parent) {
    NoteHeld();
    if (FInPool && !Parent->FInPool && Parent->FNodeType != DOCUMENT_NODE)
      TDOMNodePool::PoolOfBlock(this)->NoteHeldOutside();
  }
  void NoteLoose() {
    if (FInPool && !FLoose) {
      FLoose = true;
      TDOMNodePool::PoolOfBlock(this)->NoteLooseNode();
    }
  }
  // Whether a document that discards its pools may release this node in place: the node
  // lies in one of them.
  bool ReleasableInPlace() const {
    return FInPool && TDOMNodePool::PoolOfBlock(this)->IsDiscarding();
  }
  // What the node's destructors would give back outside its pool (heap strings, a child
  // index, for an element its attributes), the node and its blocks left to the pool's
  // discarding; its children are not touched. The node is not used afterwards. Inline for
  // the common element, which holds no more than its attributes may.
  inline void ReleaseInPlace();
  void ReleaseAnyInPlace();

  // One of the type codes above; 16 bits leave room for FLayoutStart in the same word.
  std::int16_t FNodeType = 0;

private:
  friend class TDOMNode_WithValue;
  // SetNodeName after its check: the node and its parent's index.
  void RenameTo(std::string_view AName);
  // NoteChanged's walk.
  void UnmarkLayout();
  // SetNodeName's work on the node alone; changes nothing when it fails.
  void AssignName(std::string_view AName);
  friend class TDOMAttr;
  friend class TDOMElement;
  friend class TDOMNamedNodeMap;
  // The name and the value of a node whose class keeps no value, once it is given one.
  // FName then points at Name, the first member.
  struct TOwnNameAndValue {
    DOMString Name;
    DOMString Value;
  };
  static_assert(std::is_standard_layout<TOwnNameAndValue>::value,
                "a pointer to Name is a pointer to the whole");
  TOwnNameAndValue* OwnNameAndValue() const {
    return reinterpret_cast<TOwnNameAndValue*>(const_cast<DOMString*>(FName));
  }
  // Frees the name (and value) the node holds on the heap, if any.
  void FreeOwnName() {
    if (FOwnsValue)
      delete OwnNameAndValue();
    else if (FOwnsName)
      delete FName;
  }

  // Flags, kept together where they fill the space after the type. FInPool: the node was
  // placed in its document's pool by a factory. FOwnsName: the name is a heap string of
  // this node's own. FOwnsValue: the name is the Name of a TOwnNameAndValue of its own.
  // FValueInClass: the node is a TDOMNode_WithValue. FIsElement: the node is a
  // TDOMElement. FInNamedMap: the node has been an item of a named node map, whose name
  // index a change of its name must invalidate. Two flags belong to subclasses and stay
  // here only because a subclass has no spare byte of its own (a flag there would grow
  // every node of the class by 8 bytes): FDestroyingChildren (TDOMNode_WithChildren) and
  // FSpecified (TDOMAttr). FHasChildList: the node is a TDOMNode_WithChildren. FLoose: the
  // node lies in a pool and its caller owns it (no parent, map or document holds it);
  // its pool counts it (see TDOMNodePool).
  bool FInPool : 1;
  bool FOwnsName : 1;
  bool FOwnsValue : 1;
  bool FValueInClass : 1;
  bool FDestroyingChildren : 1;
  bool FSpecified : 1;
  bool FIsElement : 1;
  bool FInNamedMap : 1;
  bool FHasChildList : 1;
  bool FLoose : 1;
  // FInLayout: the layout mark of an element (see TDOMElement::KeepLayoutStart); false on
  // every other node.
  bool FInLayout : 1;
  // The offset of an element's "<" in its document's LayoutInput (TDOMElement's, see
  // KeepLayoutStart), valid while FInLayout is set; here because it fits the space after
  // the flags, where an element of its own would grow every element by 8 bytes.
  std::uint32_t FLayoutStart = 0;
  const DOMString* FName;

protected:
  TDOMNode* FParentNode = nullptr;
  TDOMNode* FPreviousSibling = nullptr;
  TDOMNode* FNextSibling = nullptr;
  TDOMDocument* FOwnerDocument;
};

class TDOMNode_WithChildren : public TDOMNode {
public:
  explicit TDOMNode_WithChildren(TDOMDocument* AOwner) : TDOMNode(AOwner) { FHasChildList = true; }
  ~TDOMNode_WithChildren() override;

  TDOMNode* GetFirstChild() override {
    UnfoldChildren();
    return FFirstChild;
  }
  TDOMNode* GetLastChild() override {
    UnfoldChildren();
    return FLastChild;
  }
  TDOMNode* InsertBefore(TDOMNode* NewChild, TDOMNode* RefChild) override;
  TDOMNode* ReplaceChild(TDOMNode* NewChild, TDOMNode* OldChild) override;
  TDOMNode* RemoveChild(TDOMNode* OldChild) override;
  TDOMNode* AppendChild(TDOMNode* NewChild) override;
  bool HasChildNodes() const override { return FFirstChild != nullptr; }
  TDOMNode* FindNode(const DOMString& Name) override;
  const char* ClassName() const override { return "TDOMNode_WithChildren"; }

  // The child-name index; null until the node has had six children. An index that is due
  // is built here.
  const TAVLTree* ChildNameIndex() {
    UnfoldChildren(/*WithIndex=*/true);
    return BuiltIndex();
  }

  // AppendChild for a node that a factory of this node's document has just made: with
  // nothing to check, only the linking and the index are left.
  void AppendNewChild(TDOMNode* NewChild);
  // For readers: AppendNewChild(OwnerDocument()->NewElement(TagName, Pool)) in one step,
  // Pool being the document's or one of its parts'. The element is linked before anything
  // else can fail, so it is never loose (never the caller's, nor counted by its pool).
  // This node is one being read, which has no layout mark yet.
  TDOMElement* AppendNewElement(std::string_view TagName, TDOMNodePool* Pool);

  // Appends a deep copy, made for CloneOwner, of every child to Copy.
  void CloneChildren(TDOMNode* Copy, TDOMDocument* CloneOwner);

protected:
  friend class TDOMNode; // SetNodeName keeps its parent's index true
  friend class TDOMPart; // splices its children in
  TDOMNode_WithChildren(TDOMDocument* AOwner, const DOMString* AName) : TDOMNode(AOwner, AName) {
    FHasChildList = true;
  }
  // The one step from the compact form of the children to the real one (see "Compact
  // forms"): with WithIndex an index that is due is built. Every non-const operation that
  // looks children up by name runs it first; const ones never do.
  void UnfoldChildren(bool WithIndex = false) {
    if (WithIndex && IndexDue())
      BuildChildIndex();
  }
  TDOMNode* FindNodeByIndex(const DOMString& Name);
  // Links NewChild, detached, after the last child; its index entry is left to the caller.
  void LinkLast(TDOMNode* NewChild) {
    if (FFirstChild != nullptr) {
      FLastChild->FNextSibling = NewChild;
      NewChild->FPreviousSibling = FLastChild;
    } else {
      FFirstChild = NewChild;
    }
    FLastChild = NewChild;
    NewChild->FParentNode = this;
  }
  void AddToChildIndex(TDOMNode* NewChild);
  void AddToChildIndexOrFail(TDOMNode* NewChild);
  // AddToChildIndex for NewChild just appended, inline where no index is built: the append
  // of the sixth child makes one due, later appends leave it due.
  void AddAppendedToChildIndex(TDOMNode* NewChild) {
    if (FChildState == 0) {
      if (HasIndexThresholdChildren())
        FChildState = IndexDueState;
    } else if (!IndexDue()) {
      AddToChildIndex(NewChild);
    }
  }
  // Whether the node has tuning::ChildIndexThreshold children or more, counted from the
  // last up to that many.
  bool HasIndexThresholdChildren() const {
    int Count = 0;
    for (const TDOMNode* Child = FLastChild;
         Child != nullptr && Count < tuning::ChildIndexThreshold; Child = Child->FPreviousSibling)
      ++Count;
    return Count >= tuning::ChildIndexThreshold;
  }
  void RemoveFromChildIndex(TDOMNode* OldChild);
  // Takes Child out of this node's list and index without destroying it.
  void DetachChild(TDOMNode* Child);
  // Builds an index that is due, from the list in list order. Adding the children one by
  // one in list order gives the very tree that building it at the sixth child and adding
  // each later append would have given, so the choice among equal names is kept.
  void BuildDeferredChildIndex() {
    if (IndexDue())
      BuildChildIndex();
  }
  void BuildChildIndex();
  // A renamed child changes its place in the index: it leaves and joins it again.
  void NoteChildRenamed(TDOMNode* Child, std::string_view NewName);
  // Drops the child-name index, built or due; the children stay.
  void DropChildIndex();
  // Destroys the index, then the children (the destructor's work, also run early by a
  // document, whose pool must outlive its nodes).
  void DestroyChildren();
  // DestroyChildren for a document that discards its pools: every descendant that lies in
  // one of them is released in place (ReleaseInPlace), any other destroyed as usual, in
  // one walk without recursion. The node has no children afterwards.
  void ReleaseChildrenInPlace();

  // What FChildState holds, one of:
  // - 0: no index;
  // - a TAVLTree* (8-byte aligned): the child-name index, built;
  // - IndexDueState: the sixth child was appended and since then children were only
  //   appended, so the index is due but not built yet;
  // - IndexDueScannedState: the same, and FindNode has answered one lookup from the list.
  static constexpr std::uintptr_t IndexDueState = 2;
  static constexpr std::uintptr_t IndexDueScannedState = 4;
  static constexpr std::uintptr_t StateTagBits = 7;
  bool IndexDue() const {
    return FChildState == IndexDueState || FChildState == IndexDueScannedState;
  }
  TAVLTree* BuiltIndex() const {
    return (FChildState & StateTagBits) == 0 ? reinterpret_cast<TAVLTree*>(FChildState) : nullptr;
  }

  TDOMNode* FFirstChild = nullptr;
  TDOMNode* FLastChild = nullptr;
  std::uintptr_t FChildState = 0;

  // FDestroyingChildren (in TDOMNode's flags): set while the destructor destroys the
  // children; a child destroyed meanwhile hands its own children to this node's loop, which
  // keeps the destruction of deep trees iterative.
};

inline const TDOMNode* TDOMNode::StoredFirstChild() const {
  return FHasChildList ? static_cast<const TDOMNode_WithChildren*>(this)->FFirstChild : nullptr;
}

inline const TDOMNode* TDOMNode::StoredLastChild() const {
  return FHasChildList ? static_cast<const TDOMNode_WithChildren*>(this)->FLastChild : nullptr;
}

// Name order of the child-name index: shorter names first, then bytes as unsigned values.
std::int32_t CompareDOMNames(const DOMString& A, const DOMString& B);
// Tree compare of two nodes (Item1, Item2 are TDOMNode*).
std::int32_t CompareNodeNames(const void* Node1, const void* Node2);
// Key compare: Name is a const DOMString*, Node a TDOMNode*.
std::int32_t CompareNameWithNode(const void* Name, const void* Node);

// --- Named node maps -----------------------------------------------------------------

class TDOMAttr;

// An attribute value as bytes, either decoded or raw: text as the input has it between
// the quotes, holding only the predefined references "&lt;", "&gt;", "&amp;", "&quot;"
// and "&apos;" besides plain bytes, to be decoded (DecodeValue) where the value is used.
struct TAttributeValue {
  std::string_view Bytes;
  bool Raw = false;
};

// A list of node references in insertion order; owns nothing but its records. A reader
// adds most attributes as a record of a name and a value instead of a node: such an item
// becomes a TDOMAttr the first time anything asks for it as a node, and until then costs
// a fraction of one. Lookups by name find the first item of that name, in a large map
// through an index.
class TDOMNamedNodeMap {
public:
  explicit TDOMNamedNodeMap(TDOMDocument* AOwner);
  virtual ~TDOMNamedNodeMap();
  TDOMNamedNodeMap(const TDOMNamedNodeMap&) = delete;
  TDOMNamedNodeMap& operator=(const TDOMNamedNodeMap&) = delete;

  // Raises EListError "List index (%d) out of bounds" outside 0..Length-1. The item as a
  // node: a record becomes its TDOMAttr here. A const reader, which makes no node, reads
  // the item with ItemView.
  TDOMNode* Item(std::int32_t Index);
  // Item Index as it is stored, all of it, for a const reader: its name, the node when
  // the item is one already, and the value: as bytes (decoded or raw, see
  // TAttributeValue) where no node holds it, otherwise as the children of Node. Raises
  // EListError as Item does.
  struct TItemView {
    const DOMString* Name;
    const TDOMNode* Node; // null for an item that is a record only
    bool ValueIsBytes;    // the value is Bytes, not the children of Node
    std::string_view Bytes;
    bool BytesRaw; // Bytes still hold predefined references to decode
  };
  inline TItemView ItemView(std::int32_t Index) const;
  // Raises EListError "List index (%d) out of bounds" for Index.
  [[noreturn]] static void ReportIndexOutOfBounds(std::int32_t Index);
  std::int32_t Length() const { return static_cast<std::int32_t>(FCount); }
  // Adds or replaces by name after its checks; returns the replaced node (now the
  // caller's: an attribute's OwnerMap is null again, so it may go into a map anew) or
  // null. An attribute whose OwnerMap is set, this map's or another's, is refused with
  // EDOMInUseAttribute; a refused call changes nothing.
  TDOMNode* SetNamedItem(TDOMNode* Arg);
  // The plain list append, without checks; an attribute's OwnerMap becomes this map.
  void Add(TDOMNode* Node);
  // The position of the first item named Name, or -1. Maps of up to MaxScannedItems items
  // walk their items; a larger one answers from an index of its names, built at its first
  // lookup and kept up to date from then on. The const form uses an index that is there
  // and walks otherwise: it builds nothing.
  std::int32_t IndexOfName(std::string_view Name);
  std::int32_t IndexOfName(std::string_view Name) const;
  static constexpr std::int32_t MaxScannedItems = tuning::MaxScannedItems;
  // True while the map keeps its name index.
  bool HasNameIndex() const { return NameIndex() != nullptr; }
  // Run when a node that has been an item of a map gets another name: every name index
  // built before is dropped at its next use.
  static void NoteItemRenamed();

  // What SetNamedItem of a new attribute named Name with the value Value does, followed
  // by destroying the item it replaces: the attribute, made when first asked for, is not
  // specified, and its value is one text child, or no child when Value is empty. The
  // record names itself by the owner document's interned copy of Name, or, in a map past
  // MaxScannedItems items, by a copy of its own. Value is copied into the map's pool.
  void SetNamedValue(std::string_view Name, std::string_view Value);
  // The same for a name that no item has yet; false, changing nothing, when an item has it
  // (one lookup for a reader that refuses a repeated name).
  bool AddNamedValue(std::string_view Name, std::string_view Value);
  // AddNamedValue of a value the record keeps as it is given, not copied: its bytes must
  // stay as long as the owner document (the input a document keeps), and a raw one holds
  // no reference but the predefined ones.
  bool AddNamedView(std::string_view Name, TAttributeValue Value);
  // AddNamedView, or with Copy of a value copied into the map's pool, raw or not.
  bool AddNamed(std::string_view Name, TAttributeValue Value, bool Copy);
  // The name of item Index (0 <= Index < Length), without making it a node; valid while
  // the item stays in the map as it is.
  const DOMString& ItemName(std::int32_t Index) const;
  // Destroys every item (the owning element's work) and empties the map.
  void DestroyItems();

  // Appends the decoded form of Value to Out.
  static void DecodeValue(TAttributeValue Value, DOMString& Out);

  TDOMDocument* OwnerDocument() const { return FOwnerDocument; }

  static void* operator new(std::size_t Size) { return TDOMNodePool::Allocate(nullptr, Size); }
  static void* operator new(std::size_t Size, TDOMNodePool* Pool) {
    return TDOMNodePool::Allocate(Pool, Size);
  }
  static void operator delete(void* Block, std::size_t Size) { TDOMNodePool::Free(Block, Size); }
  static void operator delete(void* Block, TDOMNodePool*) { TDOMNodePool::Free(Block, 0); }

private:
  // One attribute of the map, three words. Without NodeFlag the record is the attribute:
  // its name (interned, or, with OwnNameFlag, a string of the map's pool of its own) and
  // its value cell (Bytes and the length with the flags). With NodeFlag, Bytes holds the
  // item's node (Node), which is the truth for name and value; the name is unused.
  struct TRecord {
    const DOMString* Name;
    const char* Bytes;
    std::size_t LengthAndFlags;

    std::size_t Length() const { return LengthAndFlags & LengthMask; }
    bool Raw() const { return (LengthAndFlags & RawFlag) != 0; }
    bool OwnsBytes() const { return (LengthAndFlags & OwnBytesFlag) != 0; }
    bool OwnsName() const { return (LengthAndFlags & OwnNameFlag) != 0; }
    TDOMNode* Node() const {
      return (LengthAndFlags & NodeFlag) != 0
                 ? reinterpret_cast<TDOMNode*>(const_cast<char*>(Bytes))
                 : nullptr;
    }
    TAttributeValue Value() const { return {std::string_view(Bytes, Length()), Raw()}; }
    const DOMString& ItemName() const { return Node() != nullptr ? Node()->NodeName() : *Name; }
  };
  static constexpr std::size_t RawFlag = std::size_t(1) << (sizeof(std::size_t) * 8 - 1);
  static constexpr std::size_t OwnBytesFlag = RawFlag >> 1; // Bytes are a block of the pool
  static constexpr std::size_t OwnNameFlag = RawFlag >> 2;  // Name is a string of the pool
  static constexpr std::size_t NodeFlag = RawFlag >> 3;     // Bytes is the item's node
  static constexpr std::size_t LengthMask = NodeFlag - 1;
  static_assert(std::is_trivially_copyable<TRecord>::value, "records move by copying");
  // The record of an item that is a node.
  static TRecord NodeRecord(TDOMNode* Node) {
    return TRecord{nullptr, reinterpret_cast<const char*>(Node), NodeFlag};
  }

  // The records: FFirst while the capacity is one, then FGrown.Array, from the map's
  // pool, which doubles when full. Only a grown map can have a name index (it needs more
  // than MaxScannedItems items), kept beside the array in FFirst's place.
  const TRecord* Records() const { return FCapacity == 1 ? &FFirst : FGrown.Array; }
  TRecord* Records() { return FCapacity == 1 ? &FFirst : FGrown.Array; }
  class TNameIndex;
  TNameIndex* NameIndex() const { return FCapacity == 1 ? nullptr : FGrown.Index; }
  // The record of the name Interned (null for a record that is to get a name of its own)
  // and Value; Copy puts the value's bytes in Pool.
  static TRecord NewRecord(TDOMNodePool* Pool, const DOMString* Interned, TAttributeValue Value,
                           bool Copy);
  // Makes Name a string of Pool that Record owns; on failure frees what Record owns.
  static void GiveOwnName(TDOMNodePool* Pool, TRecord& Record, std::string_view Name);
  // True for a map of one record in place that holds nothing outside the pool.
  bool OnlyFirstRecordInPool() const {
    return FCapacity == 1 && (FFirst.LengthAndFlags & (NodeFlag | OwnNameFlag)) == 0;
  }
  // Gives back what a record owns, and destroys its node.
  static void DestroyRecord(const TRecord& Record);
  static void DestroyRecordParts(const TRecord& Record);
  friend class TDOMElement;
  // A map of Pool (null: the shared pool) holding the one record of a name and Value: an
  // element's first attribute, with no name to meet. Interned is the name's copy in Pool
  // (in Owner's pool for the shared pool).
  static TDOMNamedNodeMap* NewWithFirst(TDOMNodePool* Pool, TDOMDocument* Owner,
                                        const DOMString* Interned, TAttributeValue Value,
                                        bool Copy);
  // The compact form's one step for a map (see "Compact forms"): makes record Index the
  // attribute it stands for, the value its text child.
  TDOMNode* MakeItemNode(std::size_t Index);
  // Marks Node as an item and puts it at Index, in place of an item of the same name.
  void PutNode(std::uint32_t Index, TDOMNode* Node);
  // Marks Node, just placed, as this map's item (an attribute's OwnerMap among it).
  void NoteItem(TDOMNode* Node);
  // The name index, when the map keeps one that is still true; null otherwise.
  TNameIndex* CurrentNameIndex() const;
  // The index a lookup uses: the current one, or a new one for a map grown past
  // MaxScannedItems (a stale one is dropped first); null for a map that is walked.
  TNameIndex* NameIndexForLookup();
  void DropNameIndex();
  std::int32_t ScanForName(std::string_view Name) const;
  // ScanForName for a name interned in the map's pool: a record of the map's own names
  // it by the same copy.
  std::int32_t ScanForInterned(const DOMString* Interned) const;
  // SetNamedValue (Replace), AddNamedValue and AddNamedView: false when the name was
  // there and is kept.
  bool PutNamedValue(std::string_view Name, TAttributeValue Value, bool Copy, bool Replace);
  // PutNamedValue where the record goes to Found (-1: appended).
  bool PutRecordAt(std::int32_t Found, const TRecord& Record, TNameIndex* Index, std::uint32_t Hash,
                   bool Replace);
  // Appends Record; Hash is its name's hash when Index (the current index) is not null.
  void Append(const TRecord& Record, TNameIndex* Index, std::uint32_t Hash);
  struct TGrown {
    TRecord* Array;
    TNameIndex* Index;
  };
  union {
    TRecord FFirst = {};
    TGrown FGrown;
  };
  std::uint32_t FCount = 0;
  std::uint32_t FCapacity = 1;
  TDOMDocument* FOwnerDocument;
};

// Inline: the writer reads every attribute through it.
inline TDOMNamedNodeMap::TItemView TDOMNamedNodeMap::ItemView(std::int32_t Index) const {
  if (Index < 0 || Index >= Length())
    ReportIndexOutOfBounds(Index);
  const TRecord& R = Records()[static_cast<std::size_t>(Index)];
  if (const TDOMNode* Node = R.Node())
    return {&Node->NodeName(), Node, false, std::string_view(), false};
  return {R.Name, nullptr, true, std::string_view(R.Bytes, R.Length()), R.Raw()};
}

// --- Elements and attributes ---------------------------------------------------------

class TDOMElement : public TDOMNode_WithChildren {
public:
  // Inline, so that a factory's placing of an element is a few stores.
  explicit TDOMElement(TDOMDocument* AOwner) : TDOMElement(AOwner, &EmptyDOMString()) {}
  ~TDOMElement() override;

  TDOMNamedNodeMap* GetAttributes() override; // creates the map on first use
  bool HasNoAttributes() const override;
  TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner) override;
  const char* ClassName() const override { return "TDOMElement"; }

  DOMString GetAttribute(const DOMString& Name) const;
  void SetAttribute(const DOMString& Name, const DOMString& Value);
  TDOMAttr* GetAttributeNode(const DOMString& Name);

  // The attribute map: null until GetAttributes, SetAttribute or a reader needs it. A
  // const reader, which makes no node, reads the attributes with AttributeCount and
  // AttributeView (and GetAttribute).
  TDOMNamedNodeMap* Attributes() {
    NoteChanged();
    return FAttributes;
  }
  // The number of attributes, and attribute Index as TDOMNamedNodeMap::ItemView gives it.
  // AttributeView raises EListError "List index (%d) out of bounds" outside
  // 0..AttributeCount-1.
  std::int32_t AttributeCount() const;
  TDOMNamedNodeMap::TItemView AttributeView(std::int32_t Index) const {
    if (FAttributes == nullptr)
      TDOMNamedNodeMap::ReportIndexOutOfBounds(Index);
    return FAttributes->ItemView(Index);
  }

  // N as an element, or null when N is no TDOMElement.
  static TDOMElement* Cast(TDOMNode* N) {
    return N != nullptr && N->FIsElement ? static_cast<TDOMElement*>(N) : nullptr;
  }
  static const TDOMElement* Cast(const TDOMNode* N) {
    return N != nullptr && N->FIsElement ? static_cast<const TDOMElement*>(N) : nullptr;
  }

  // For readers: what GetAttributes()->SetNamedValue(Name, Value), AddNamedValue,
  // AddNamedView and AddNamed do.
  void SetNamedValue(std::string_view Name, std::string_view Value);
  bool AddNamedValue(std::string_view Name, std::string_view Value);
  bool AddNamedView(std::string_view Name, TAttributeValue Value);
  bool AddNamed(std::string_view Name, TAttributeValue Value, bool Copy);
  // What AddNamed does for the first attribute of an element
  // that has none: Pool is the element's pool (PartsPool()), which a reader knows, and
  // Interned the name's copy in it (Pool->Intern). The element is one being read, which
  // has no layout mark yet.
  void AddFirstNamed(TDOMNodePool* Pool, const DOMString* Interned, TAttributeValue Value,
                     bool Copy);

  // --- The layout mark ---------------------------------------------------------------
  // A reader whose input the document keeps marks each element it makes, once complete,
  // with the offset of its "<" in that input (LayoutInput). While the mark
  // stays, the element and everything below it are what the reader made of the bytes from
  // there on, so the writer may compare those bytes with what it would write for the
  // element and, where they are the same (the fixed layout at the writer's depth, with no
  // text beside the element), copy them instead of writing its nodes
  // (tuning::CopyElementsInLayout; xml/XMLOutput.cpp, "Elements copied from the input").
  //
  // Invariant: a marked element and everything below it are as the reader made them.
  // Every change that could alter what the writer writes for an element runs
  // TDOMNode::NoteChanged on the changed node (or, for a child list, its parent), which
  // clears the mark on the nearest element and on all the elements above it: names
  // (SetNodeName), values (SetNodeValue, AppendData, InsertData), the child lists
  // (AppendNewChild, InsertBefore, DetachChild, TDOMPart::SpliceInto), and every way to an
  // element's attributes that can change them (Attributes, GetAttributes,
  // GetAttributeNode, SetNamedValue, AddNamed): an attribute has no parent, so its element
  // is unmarked when it hands out its map or a node of it. AppendNewElement and
  // AddFirstNamed, which only readers use, change elements that are still being read and
  // so not marked yet (asserted).
  // A node taken out of its parent loses its own mark; the marks below it stay (their
  // bytes are still theirs; the writer compares them at the depth where it meets them).
  // So every element below a marked one is marked, the elements above an unmarked one are
  // unmarked, and NoteChanged stops at the first unmarked one. The offset is into the
  // input the element's pool keeps (TDOMNodePool::LayoutInput), which lives as long as the
  // element, also when a caller keeps it past its document; nodes never move to another
  // document (InsertBefore and AppendChild refuse them), and a copy (CloneNode) is never
  // marked.
  bool InLayout() const { return FInLayout; }
  // For readers: the element's "<" is Start bytes into its pool's LayoutInput; once
  // the element is complete, SetInLayout(true) marks it (false leaves it unmarked).
  void KeepLayoutStart(std::uint32_t Start) { FLayoutStart = Start; }
  void SetInLayout(bool Marked) { FInLayout = Marked; }
  // The offset of a marked element's "<" in LayoutInput.
  std::uint32_t LayoutStart() const { return FLayoutStart; }
  // The input of a marked element's LayoutStart: its pool's (empty for an element that no
  // reader marked).
  std::string_view LayoutInput() const;

private:
  friend class TDOMNode; // ReleaseInPlace, PlaceInPool
  // An element named by AName, a string that outlives it (its pool's interned copy).
  TDOMElement(TDOMDocument* AOwner, const DOMString* AName) : TDOMNode_WithChildren(AOwner, AName) {
    FNodeType = ELEMENT_NODE;
    FIsElement = true;
  }
  // ReleaseInPlace's part for the attributes; inline for the common map that holds
  // nothing outside its pool (one record of an interned name, no node, no index).
  void ReleaseAttributesInPlace() {
    if (FAttributes != nullptr && !FAttributes->OnlyFirstRecordInPool())
      ReleaseAttributeRecordsInPlace();
  }
  void ReleaseAttributeRecordsInPlace();

  TDOMNamedNodeMap* FAttributes = nullptr;
};

inline void TDOMNode::ReleaseInPlace() {
  // An element named by its pool's copy, without a built index: only its attributes may
  // hold something outside the pool.
  if (FIsElement && !FOwnsName && !FOwnsValue) {
    auto* Element = static_cast<TDOMElement*>(this);
    if (Element->BuiltIndex() == nullptr) {
      Element->ReleaseAttributesInPlace();
      return;
    }
  }
  ReleaseAnyInPlace();
}

// An attribute holds its value as children: text, and references other than the
// predefined ones.
class TDOMAttr : public TDOMNode_WithChildren {
public:
  explicit TDOMAttr(TDOMDocument* AOwner);

  DOMString GetNodeValue() const override; // from the children: text, and &name; refs
  // Leaves exactly one text child holding AValue; Specified becomes true.
  void SetNodeValue(const DOMString& AValue) override;
  TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner) override;
  const char* ClassName() const override { return "TDOMAttr"; }

  bool Specified() const { return FSpecified; }
  // The map that holds the attribute, or null while none does.
  TDOMNamedNodeMap* OwnerMap() const { return FOwnerMap; }

private:
  friend class TDOMNode; // CheckRenameInMap
  friend class TDOMNamedNodeMap;
  // Raises EDOMInUseAttribute when another item of the attribute's map is named Name.
  void CheckRenameInMap(std::string_view Name);
  // An attribute named by an interned Name, placed in Pool (null: the shared pool).
  static TDOMAttr* NewNamed(TDOMNodePool* Pool, TDOMDocument* Owner, const DOMString* Name);
  // SetNodeValue without making the attribute specified.
  void ReplaceValue(std::string_view Value);

  TDOMNamedNodeMap* FOwnerMap = nullptr;
};

// --- Character data and leaf nodes ---------------------------------------------------

// The nodes whose class keeps a value: character data and processing instructions.
class TDOMNode_WithValue : public TDOMNode {
public:
  explicit TDOMNode_WithValue(TDOMDocument* AOwner) : TDOMNode(AOwner) { FValueInClass = true; }
  void SetNodeValue(const DOMString& AValue) override;
  const char* ClassName() const override { return "TDOMNode_WithValue"; }

protected:
  friend class TDOMNode;
  friend class TDOMNode_WithChildren;
  friend class TDOMDocument;
  friend class TDOMAttr;
  friend class TDOMNamedNodeMap;
  DOMString FNodeValue;
};

inline const DOMString& TDOMNode::NodeValue() const {
  if (FValueInClass)
    return static_cast<const TDOMNode_WithValue*>(this)->FNodeValue;
  return FOwnsValue ? OwnNameAndValue()->Value : EmptyDOMString();
}

class TDOMCharacterData : public TDOMNode_WithValue {
public:
  explicit TDOMCharacterData(TDOMDocument* AOwner) : TDOMNode_WithValue(AOwner) {}
  const char* ClassName() const override { return "TDOMCharacterData"; }

  std::int32_t Length() const { return static_cast<std::int32_t>(FNodeValue.size()); }
  void AppendData(const DOMString& Arg);
  // Raises EDOMIndexSize "CharacterData.InsertData" when Offset > Length; a negative
  // Offset inserts at the start.
  void InsertData(std::int32_t Offset, const DOMString& Arg);

protected:
  // A detached copy of class T owned by CloneOwner, with this node's data.
  template <class T> TDOMNode* CloneWithData(TDOMDocument* CloneOwner) const;
};

class TDOMText : public TDOMCharacterData {
public:
  explicit TDOMText(TDOMDocument* AOwner);
  TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner) override;
  const char* ClassName() const override { return "TDOMText"; }
};

class TDOMCDATASection : public TDOMText {
public:
  explicit TDOMCDATASection(TDOMDocument* AOwner);
  TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner) override;
  const char* ClassName() const override { return "TDOMCDATASection"; }
};

class TDOMComment : public TDOMCharacterData {
public:
  explicit TDOMComment(TDOMDocument* AOwner);
  TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner) override;
  const char* ClassName() const override { return "TDOMComment"; }
};

class TDOMProcessingInstruction : public TDOMNode_WithValue {
public:
  explicit TDOMProcessingInstruction(TDOMDocument* AOwner);
  const char* ClassName() const override { return "TDOMProcessingInstruction"; }
};

// What a DOCTYPE declaration says, kept so that writing the document back gives every
// parser the same declarations: the name (NodeName), the external identifier and the
// internal subset as they were written, and where the declaration stood among the
// document's children.
class TDOMDocumentType : public TDOMNode {
public:
  explicit TDOMDocumentType(TDOMDocument* AOwner);
  TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner) override;
  const char* ClassName() const override { return "TDOMDocumentType"; }

  // "SYSTEM" or "PUBLIC" with what follows them up to the end of the last literal, as
  // written; empty when there is none.
  const DOMString& ExternalId() const { return FExternalId; }
  // The bytes between "[" and "]", as written: declarations, comments, processing
  // instructions and parameter-entity references in their places.
  const DOMString& InternalSubset() const { return FInternalSubset; }
  bool HasInternalSubset() const { return FHasInternalSubset; }
  // How many of the document's children stood before the declaration.
  std::int32_t ChildrenBefore() const { return FChildrenBefore; }
  void SetExternalId(std::string_view AExternalId) { FExternalId.assign(AExternalId); }
  void SetInternalSubset(std::string_view ASubset) {
    FInternalSubset.assign(ASubset);
    FHasInternalSubset = true;
  }
  void SetChildrenBefore(std::int32_t ACount) { FChildrenBefore = ACount; }

private:
  friend class TDOMNode; // ReleaseInPlace
  DOMString FExternalId;
  DOMString FInternalSubset;
  bool FHasInternalSubset = false;
  std::int32_t FChildrenBefore = 0;
};

class TDOMEntity : public TDOMNode_WithChildren {
public:
  explicit TDOMEntity(TDOMDocument* AOwner);
  const char* ClassName() const override { return "TDOMEntity"; }

  const DOMString& PublicId() const { return FPublicId; }
  const DOMString& SystemId() const { return FSystemId; }
  const DOMString& NotationName() const { return FNotationName; }

private:
  friend class TDOMNode; // ReleaseInPlace
  DOMString FPublicId;
  DOMString FSystemId;
  DOMString FNotationName;
};

class TDOMEntityReference : public TDOMNode_WithChildren {
public:
  explicit TDOMEntityReference(TDOMDocument* AOwner);
  // A reference of the same name (a character reference among them), with copies of the
  // children when Deep.
  TDOMNode* CloneNode(bool Deep, TDOMDocument* CloneOwner) override;
  const char* ClassName() const override { return "TDOMEntityReference"; }
};

// --- Documents -----------------------------------------------------------------------

class TDOMDocument : public TDOMNode_WithChildren {
public:
  TDOMDocument();
  ~TDOMDocument() override; // destroys the tree and the Doctype node
  const char* ClassName() const override { return "TDOMDocument"; }

  // The five virtual factories, after the node operations, in their fixed order.
  virtual TDOMElement* CreateElement(const DOMString& TagName);
  virtual TDOMCDATASection* CreateCDATASection(const DOMString& Data);
  virtual TDOMProcessingInstruction* CreateProcessingInstruction(const DOMString& Target,
                                                                 const DOMString& Data);
  virtual TDOMAttr* CreateAttribute(const DOMString& Name);
  virtual TDOMEntityReference* CreateEntityReference(const DOMString& Name);

  TDOMText* CreateTextNode(const DOMString& Data);
  TDOMText* CreateTextNode(DOMString&& Data);
  TDOMComment* CreateComment(const DOMString& Data);
  TDOMComment* CreateComment(DOMString&& Data);
  TDOMEntity* CreateEntity(const DOMString& Name);

  // This document's one copy of Name, as its nodes' names use it.
  const DOMString* InternName(std::string_view Name);
  // The work of CreateElement, CreateAttribute and CreateTextNode for a name or data given
  // as bytes, for a reader that knows this document's factories are its own.
  TDOMElement* NewElement(std::string_view TagName);
  TDOMAttr* NewAttribute(std::string_view Name);
  TDOMText* NewTextNode(std::string_view Data);

  // The first child of type ELEMENT_NODE, or null.
  TDOMElement* DocumentElement() const;
  // The document type node of a DOCTYPE declaration (not a child); the document owns it.
  TDOMDocumentType* Doctype() const { return FDoctype; }

  // The pool that the factories place this document's nodes in.
  TDOMNodePool* NodePool() const { return FNodePool; }
  // Holds Pool, a part's, as long as the document lives (a part spliced into it).
  void AdoptPartPool(TDOMNodePool* Pool);

  // Whether a document that goes discards its pools whole, where nothing outside its tree
  // holds a block of them, instead of destroying its nodes one by one (on unless switched
  // off; the tree is the same either way).
  static void SetReleaseByPages(bool Enabled);
  static bool ReleaseByPages();

  // Makes the document the owner of Block, the input it is read from, which the records
  // of its attribute maps may view: Free(Block) runs when the document's pool goes, after
  // the tree and after every node a caller kept of it (a subtree moved out of the tree
  // goes on reading its values there). A document keeps one input: a second raises
  // EDOMNotSupported "DOMDocument.KeepInput of a second input", and Block stays the caller's.
  void KeepInput(void* Block, void (*Free)(void*));

  // The reader's factories with the pool named: the node and its name are placed in
  // Pool, this document's own or that of a TDOMPart of this document. A reader on another
  // thread so builds a part of the document in memory of its own.
  TDOMElement* NewElement(std::string_view TagName, TDOMNodePool* Pool);
  TDOMAttr* NewAttribute(std::string_view Name, TDOMNodePool* Pool);
  TDOMText* NewTextNode(std::string_view Data, TDOMNodePool* Pool);
  TDOMComment* NewComment(std::string_view Data, TDOMNodePool* Pool);
  TDOMCDATASection* NewCDATASection(std::string_view Data, TDOMNodePool* Pool);
  TDOMEntityReference* NewEntityReference(std::string_view Name, TDOMNodePool* Pool);
  TDOMProcessingInstruction* NewProcessingInstruction(std::string_view Target,
                                                      std::string_view Data, TDOMNodePool* Pool);

protected:
  TDOMDocumentType* FDoctype = nullptr;

private:
  // Whether every pool of the document may be discarded: no loose node, nothing outside
  // the tree holding a block.
  bool PoolsDiscardable() const;
  TDOMNodePool* FNodePool;
  std::vector<TDOMNodePool*> FPartPools; // of the parts spliced in
};

// A detached part of a document: a node pool of its own and a stand-in parent placed
// there, for a reader on another thread to build children into (with the factories that
// name the part's pool). Nothing of it touches the document's memory; the document's
// nodes only point at the part's nodes once it is spliced in. A part is used by one
// thread at a time: the one that builds it, then, once that thread has finished, the
// one that splices or drops it.
//
// Splicing is in two halves: PrepareSplice (on the building thread, linear in the
// part's top-level children) makes the target their parent while they stay in the
// stand-in's list; SpliceInto (on the target's thread, constant time) links that list
// after the target's last child.
class TDOMPart {
public:
  // ExpectedBytes sizes the pool's first pages (see TDOMNodePool::ExpectBytes).
  TDOMPart(TDOMDocument* Owner, std::size_t ExpectedBytes);
  // Destroys the stand-in and every child not spliced; spliced nodes keep the pool alive.
  ~TDOMPart();
  TDOMPart(const TDOMPart&) = delete;
  TDOMPart& operator=(const TDOMPart&) = delete;

  TDOMNodePool* Pool() const { return FPool; }
  TDOMElement* Parent() const { return FParent; }

  // Makes Target the parent of the stand-in's children; the stand-in is not used after.
  void PrepareSplice(TDOMNode_WithChildren* Target);
  // Appends the children, in order, to Target (the one of PrepareSplice) as AppendChild
  // would one by one; Target's child-name index is left due. The part has no children
  // afterwards.
  void SpliceInto(TDOMNode_WithChildren* Target);

private:
  TDOMNodePool* FPool;
  TDOMElement* FParent = nullptr;
  TDOMNode_WithChildren* FTarget = nullptr;
};

class TXMLDocument : public TDOMDocument {
public:
  const char* ClassName() const override { return "TXMLDocument"; }

  TDOMCDATASection* CreateCDATASection(const DOMString& Data) override;
  TDOMProcessingInstruction* CreateProcessingInstruction(const DOMString& Target,
                                                         const DOMString& Data) override;
  TDOMEntityReference* CreateEntityReference(const DOMString& Name) override;

  const DOMString& XMLVersion() const { return FXMLVersion; }
  const DOMString& Encoding() const { return FEncoding; }
  const DOMString& StylesheetType() const { return FStylesheetType; }
  const DOMString& StylesheetHRef() const { return FStylesheetHRef; }
  void SetXMLVersion(const DOMString& Value) { FXMLVersion = Value; }
  void SetEncoding(const DOMString& Value) { FEncoding = Value; }
  void SetStylesheetType(const DOMString& Value) { FStylesheetType = Value; }
  void SetStylesheetHRef(const DOMString& Value) { FStylesheetHRef = Value; }

private:
  DOMString FXMLVersion;
  DOMString FEncoding;
  DOMString FStylesheetType;
  DOMString FStylesheetHRef;
};

} // namespace tes
