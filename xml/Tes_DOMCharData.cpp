// Character data (text, CDATA sections, comments) and the leaf nodes: processing
// instructions, document types, entities and entity references.
//
// Invariants of what it holds:
// - A TDOMNode_WithValue keeps its value in FNodeValue (FValueInClass is set).
// - Text, CDATA sections and comments are named by one fixed string per kind ("#text",
//   "#cdata-section", "#comment"), shared by every node of the kind.
// - Length and the offsets of InsertData count bytes.
#include "xml/Tes_DOM.h"

#include <cstddef>
#include <string>

#include "xml/Tes_DOMInternal.h"

namespace tes {

namespace {

// The fixed names of the character data kinds.
const DOMString& TextName() {
  static const DOMString Name("#text");
  return Name;
}
const DOMString& CDATASectionName() {
  static const DOMString Name("#cdata-section");
  return Name;
}
const DOMString& CommentName() {
  static const DOMString Name("#comment");
  return Name;
}

} // namespace

// --- Character data and leaf nodes ---------------------------------------------------

void TDOMNode_WithValue::SetNodeValue(const DOMString& AValue) {
  NoteChanged();
  FNodeValue = AValue;
}

void TDOMCharacterData::AppendData(const DOMString& Arg) {
  NoteChanged();
  FNodeValue += Arg;
}

void TDOMCharacterData::InsertData(std::int32_t Offset, const DOMString& Arg) {
  if (Offset > Length())
    throw EDOMIndexSize("CharacterData.InsertData");
  NoteChanged();
  FNodeValue.insert(Offset < 0 ? 0 : static_cast<std::size_t>(Offset), Arg);
}

template <class T> TDOMNode* TDOMCharacterData::CloneWithData(TDOMDocument* CloneOwner) const {
  auto Copy = NewInPool<T>(CloneOwner);
  Copy->FNodeValue = FNodeValue;
  return Copy.release();
}

TDOMText::TDOMText(TDOMDocument* AOwner) : TDOMCharacterData(AOwner) {
  FNodeType = TEXT_NODE;
  SetFixedName(TextName());
}

TDOMNode* TDOMText::CloneNode(bool, TDOMDocument* CloneOwner) {
  return CloneWithData<TDOMText>(CloneOwner);
}

TDOMCDATASection::TDOMCDATASection(TDOMDocument* AOwner) : TDOMText(AOwner) {
  FNodeType = CDATA_SECTION_NODE;
  SetFixedName(CDATASectionName());
}

TDOMNode* TDOMCDATASection::CloneNode(bool, TDOMDocument* CloneOwner) {
  return CloneWithData<TDOMCDATASection>(CloneOwner);
}

TDOMComment::TDOMComment(TDOMDocument* AOwner) : TDOMCharacterData(AOwner) {
  FNodeType = COMMENT_NODE;
  SetFixedName(CommentName());
}

TDOMNode* TDOMComment::CloneNode(bool, TDOMDocument* CloneOwner) {
  return CloneWithData<TDOMComment>(CloneOwner);
}

TDOMProcessingInstruction::TDOMProcessingInstruction(TDOMDocument* AOwner)
    : TDOMNode_WithValue(AOwner) {
  FNodeType = PROCESSING_INSTRUCTION_NODE;
}

TDOMDocumentType::TDOMDocumentType(TDOMDocument* AOwner) : TDOMNode(AOwner) {
  FNodeType = DOCUMENT_TYPE_NODE;
}

TDOMNode* TDOMDocumentType::CloneNode(bool, TDOMDocument* CloneOwner) {
  auto Copy = NewInPool<TDOMDocumentType>(CloneOwner);
  Copy->SetNodeName(NodeName());
  Copy->FExternalId = FExternalId;
  Copy->FInternalSubset = FInternalSubset;
  Copy->FHasInternalSubset = FHasInternalSubset;
  Copy->FChildrenBefore = FChildrenBefore;
  return Copy.release();
}

TDOMEntity::TDOMEntity(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
  FNodeType = ENTITY_NODE;
}

TDOMEntityReference::TDOMEntityReference(TDOMDocument* AOwner) : TDOMNode_WithChildren(AOwner) {
  FNodeType = ENTITY_REFERENCE_NODE;
}

TDOMNode* TDOMEntityReference::CloneNode(bool Deep, TDOMDocument* CloneOwner) {
  auto Copy = NewInPool<TDOMEntityReference>(CloneOwner);
  Copy->SetNodeName(NodeName());
  if (Deep)
    CloneChildren(Copy.get(), CloneOwner);
  return Copy.release();
}

} // namespace tes
