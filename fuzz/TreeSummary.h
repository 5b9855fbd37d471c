// A text summary of what a read document holds for its user: the document type
// declaration, the element tree with attribute names and values in order, comments,
// processing instructions, and the text between them with all whitespace removed. Two reads of the
// same content must give equal summaries, whatever layout the writer gave the text in between.
// Shared by the round-trip fuzz target and the test over real-world files.
#pragma once

#include <string>

#include "xml/Tes_DOM.h"

namespace tes {
namespace summary {

inline bool IsXMLSpace(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

inline void AppendWithoutSpaces(std::string& Out, const std::string& Text) {
  for (char C : Text)
    if (!IsXMLSpace(C))
      Out += C;
}

// Text, CDATA sections and entity references next to each other form one run: the
// reader may split or join them differently from one read to the next.
inline bool IsTextLike(TDOMNode* N) {
  std::int32_t Type = N->NodeType();
  return Type == TEXT_NODE || Type == CDATA_SECTION_NODE || Type == ENTITY_REFERENCE_NODE;
}

inline void SummarizeChildren(TDOMNode* Parent, std::string& Out);

inline void SummarizeNode(TDOMNode* N, std::string& Out) {
  switch (N->NodeType()) {
  case ELEMENT_NODE: {
    TDOMElement* Element = static_cast<TDOMElement*>(N);
    Out += '<';
    Out += N->NodeName();
    if (TDOMNamedNodeMap* Map = Element->Attributes()) {
      for (std::int32_t I = 0; I < Map->Length(); ++I) {
        TDOMNode* Attribute = Map->Item(I);
        Out += ' ';
        Out += Attribute->NodeName();
        Out += "=\"";
        Out += Attribute->GetNodeValue();
        Out += '"';
      }
    }
    Out += '>';
    SummarizeChildren(N, Out);
    Out += "</>";
    break;
  }
  case COMMENT_NODE:
    Out += "<!--" + N->NodeValue() + "-->";
    break;
  case PROCESSING_INSTRUCTION_NODE:
    Out += "<?" + N->NodeName() + " " + N->NodeValue() + "?>";
    break;
  default:
    break; // nothing else is part of what the document holds
  }
}

inline void SummarizeChildren(TDOMNode* Parent, std::string& Out) {
  std::string Run;
  for (TDOMNode* Child = Parent->GetFirstChild(); Child; Child = Child->NextSibling()) {
    if (IsTextLike(Child)) {
      if (Child->NodeType() == ENTITY_REFERENCE_NODE)
        Run += "&" + Child->NodeName() + ";";
      else
        AppendWithoutSpaces(Run, Child->NodeValue());
      continue;
    }
    if (!Run.empty()) {
      Out += "{" + Run + "}";
      Run.clear();
    }
    SummarizeNode(Child, Out);
  }
  if (!Run.empty())
    Out += "{" + Run + "}";
}

inline std::string Summarize(TDOMDocument* Doc) {
  std::string Out;
  if (const TDOMDocumentType* Doctype = Doc->Doctype())
    Out += "<!DOCTYPE " + Doctype->NodeName() + " " + Doctype->ExternalId() + " [" +
           Doctype->InternalSubset() + "] after " + std::to_string(Doctype->ChildrenBefore()) + ">";
  SummarizeChildren(Doc, Out);
  return Out;
}

} // namespace summary
} // namespace tes
