// A text summary of what a read document holds for its user: the element tree with
// attribute names and values in order, comments, and the text between them with all
// whitespace removed. Two reads of the same content must give equal summaries, whatever
// layout the writer gave the text in between. Shared by the round-trip fuzz target and
// the test over real-world files.
#pragma once

#include <string>

#include "xml/Tes_DOM.h"

namespace tes {
namespace summary {

inline bool IsXMLSpace(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

inline void AppendWithoutSpaces(std::string& Out, const std::string& Text) {
  for (char c : Text)
    if (!IsXMLSpace(c))
      Out += c;
}

// Text, CDATA sections and entity references next to each other form one run: the
// reader may split or join them differently from one read to the next.
inline bool IsTextLike(TDOMNode* N) {
  std::int32_t type = N->NodeType();
  return type == TEXT_NODE || type == CDATA_SECTION_NODE || type == ENTITY_REFERENCE_NODE;
}

inline void SummarizeChildren(TDOMNode* Parent, std::string& Out);

inline void SummarizeNode(TDOMNode* N, std::string& Out) {
  switch (N->NodeType()) {
  case ELEMENT_NODE: {
    TDOMElement* element = static_cast<TDOMElement*>(N);
    Out += '<';
    Out += N->NodeName();
    if (TDOMNamedNodeMap* map = element->Attributes()) {
      for (std::int32_t i = 0; i < map->Length(); ++i) {
        TDOMNode* attribute = map->Item(i);
        Out += ' ';
        Out += attribute->NodeName();
        Out += "=\"";
        Out += attribute->GetNodeValue();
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
  default:
    break; // nothing else is part of what the document holds
  }
}

inline void SummarizeChildren(TDOMNode* Parent, std::string& Out) {
  std::string run;
  for (TDOMNode* child = Parent->GetFirstChild(); child; child = child->NextSibling()) {
    if (IsTextLike(child)) {
      if (child->NodeType() == ENTITY_REFERENCE_NODE)
        run += "&" + child->NodeName() + ";";
      else
        AppendWithoutSpaces(run, child->NodeValue());
      continue;
    }
    if (!run.empty()) {
      Out += "{" + run + "}";
      run.clear();
    }
    SummarizeNode(child, Out);
  }
  if (!run.empty())
    Out += "{" + run + "}";
}

inline std::string Summarize(TDOMDocument* Doc) {
  std::string out;
  SummarizeChildren(Doc, out);
  return out;
}

} // namespace summary
} // namespace tes
