// What another XML parser reads in a file that dirpin edited: libxml2, a test oracle only
// (linked into the oracle test and its fuzz target, never into the product), reads the
// document before and after the edit, and the two readings must hold the same content
// apart from the setting and the whitespace that a rewrite is documented to drop. The
// edit is the store's own (TXMLConfig) on a file; libxml2 reads with no DTD loading and
// no network, so nothing outside the document is ever read.
//
// The content as compared: the document's children in order, the internal subset as
// libxml2 serializes its declarations, elements with their namespace declarations and
// attributes in order (values with entity references as written), comments, processing
// instructions, and character data as runs of text, CDATA sections and entity references.
// A run of nothing but whitespace text is layout and is left out; so is the whitespace at
// the start of an element's content.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "xml/Tes_XMLCfg.h"
#include "xml/Tes_XMLRead.h"

namespace tes {
namespace oracle {

// The path and value of the setting that the edit sets.
inline const char* SettingPath() { return "EnvironmentOptions/TessalyDirectory/Value"; }

inline bool IsXMLSpace(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

inline std::string Utf8(const xmlChar* S) {
  return S != nullptr ? std::string(reinterpret_cast<const char*>(S)) : std::string();
}

inline std::string QualifiedName(xmlNodePtr N) {
  if (N->ns != nullptr && N->ns->prefix != nullptr)
    return Utf8(N->ns->prefix) + ":" + Utf8(N->name);
  return Utf8(N->name);
}

inline std::string QualifiedName(xmlAttrPtr A) {
  if (A->ns != nullptr && A->ns->prefix != nullptr)
    return Utf8(A->ns->prefix) + ":" + Utf8(A->name);
  return Utf8(A->name);
}

inline bool IsCharacterData(xmlNodePtr N) {
  return N->type == XML_TEXT_NODE || N->type == XML_CDATA_SECTION_NODE ||
         N->type == XML_ENTITY_REF_NODE;
}

// A run of character data: adjacent text nodes joined, the whitespace after a start tag
// left out (AtContentStart), nothing when only whitespace text is left.
inline std::string RunContent(xmlNodePtr First, xmlNodePtr End, bool AtContentStart) {
  std::string Out;
  std::string Text;
  bool Significant = false;
  bool Leading = AtContentStart;
  auto FlushText = [&] {
    if (Text.empty())
      return;
    for (char C : Text)
      Significant = Significant || !IsXMLSpace(C);
    Out += "T\"" + Text + "\"";
    Text.clear();
  };
  for (xmlNodePtr N = First; N != End; N = N->next) {
    if (N->type == XML_TEXT_NODE) {
      std::string Content = Utf8(N->content);
      if (Leading) {
        std::size_t Start = 0;
        while (Start < Content.size() && IsXMLSpace(Content[Start]))
          ++Start;
        Content.erase(0, Start);
        Leading = Content.empty();
      }
      Text += Content;
      continue;
    }
    Leading = false;
    FlushText();
    Significant = true;
    if (N->type == XML_CDATA_SECTION_NODE)
      Out += "C\"" + Utf8(N->content) + "\"";
    else
      Out += "&" + Utf8(N->name) + ";";
  }
  FlushText();
  return Significant ? "{" + Out + "}" : std::string();
}

inline void AppendChildren(xmlDocPtr Doc, xmlNodePtr First, bool InElement, std::string& Out);

inline void AppendNode(xmlDocPtr Doc, xmlNodePtr N, std::string& Out) {
  switch (N->type) {
  case XML_ELEMENT_NODE:
    Out += "<" + QualifiedName(N);
    for (xmlNsPtr Ns = N->nsDef; Ns != nullptr; Ns = Ns->next)
      Out += " xmlns" + (Ns->prefix != nullptr ? ":" + Utf8(Ns->prefix) : "") + "=\"" +
             Utf8(Ns->href) + "\"";
    for (xmlAttrPtr A = N->properties; A != nullptr; A = A->next) {
      Out += " " + QualifiedName(A) + "=\"";
      for (xmlNodePtr V = A->children; V != nullptr; V = V->next)
        Out += V->type == XML_ENTITY_REF_NODE ? "&" + Utf8(V->name) + ";" : Utf8(V->content);
      Out += "\"";
    }
    Out += ">";
    AppendChildren(Doc, N->children, true, Out);
    Out += "</>";
    break;
  case XML_COMMENT_NODE:
    Out += "<!--" + Utf8(N->content) + "-->";
    break;
  case XML_PI_NODE:
    Out += "<?" + Utf8(N->name) + " " + Utf8(N->content) + "?>";
    break;
  case XML_DTD_NODE: {
    xmlBufferPtr Buffer = xmlBufferCreate();
    xmlNodeDump(Buffer, Doc, N, 0, 0);
    Out += Utf8(xmlBufferContent(Buffer));
    xmlBufferFree(Buffer);
    break;
  }
  default:
    Out += "?" + std::to_string(static_cast<int>(N->type));
    break;
  }
}

inline void AppendChildren(xmlDocPtr Doc, xmlNodePtr First, bool InElement, std::string& Out) {
  for (xmlNodePtr N = First; N != nullptr;) {
    if (!IsCharacterData(N)) {
      AppendNode(Doc, N, Out);
      N = N->next;
      continue;
    }
    xmlNodePtr End = N;
    while (End != nullptr && IsCharacterData(End))
      End = End->next;
    Out += RunContent(N, End, InElement && N == First);
    N = End;
  }
}

// The first child of Parent that a path walk of the store finds under Name (the store
// compares node names; only elements matter here), or a new last child element.
inline xmlNodePtr FindOrAppendElement(xmlNodePtr Parent, const char* Name) {
  for (xmlNodePtr N = Parent->children; N != nullptr; N = N->next)
    if (N->type == XML_ELEMENT_NODE && QualifiedName(N) == Name)
      return N;
  return xmlNewChild(Parent, nullptr, reinterpret_cast<const xmlChar*>(Name), nullptr);
}

// What libxml2 reads in Text, with the setting set to Value first when Value is not null;
// false when libxml2 refuses the text (Error then says why).
inline bool ReadContent(const std::string& Text, const char* Value, std::string& Content,
                        std::string& Error) {
  xmlResetLastError();
  xmlDocPtr Doc = xmlReadMemory(Text.data(), static_cast<int>(Text.size()), "doc.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (Doc == nullptr) {
    const xmlError* Last = xmlGetLastError();
    Error = Last != nullptr && Last->message != nullptr ? Last->message : "not well-formed";
    while (!Error.empty() && IsXMLSpace(Error.back()))
      Error.pop_back();
    return false;
  }
  if (Value != nullptr) {
    xmlNodePtr Node = xmlDocGetRootElement(Doc);
    Node = FindOrAppendElement(Node, "EnvironmentOptions");
    Node = FindOrAppendElement(Node, "TessalyDirectory");
    xmlSetProp(Node, reinterpret_cast<const xmlChar*>("Value"),
               reinterpret_cast<const xmlChar*>(Value));
  }
  Content.clear();
  AppendChildren(Doc, Doc->children, false, Content);
  xmlFreeDoc(Doc);
  return true;
}

// Where the document element of Text starts: after the byte order mark, the XML
// declaration, comments, processing instructions, whitespace and the document type
// declaration; npos when no element follows them.
inline std::size_t DocumentElementStart(const std::string& Text) {
  std::size_t P = Text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  auto SkipPast = [&](std::size_t From, const char* Close) {
    const std::size_t At = Text.find(Close, From);
    return At == std::string::npos ? At : At + std::char_traits<char>::length(Close);
  };
  while (P < Text.size()) {
    if (IsXMLSpace(Text[P])) {
      ++P;
    } else if (Text.compare(P, 4, "<!--") == 0) {
      P = SkipPast(P + 4, "-->");
    } else if (Text.compare(P, 2, "<?") == 0) {
      P = SkipPast(P + 2, "?>");
    } else if (Text.compare(P, 9, "<!DOCTYPE") == 0) {
      // To its ">": outside literals and the internal subset, whose comments and
      // instructions may hold anything.
      char Quote = 0;
      int Depth = 0;
      for (P += 9; P < Text.size(); ++P) {
        const char C = Text[P];
        if (Quote != 0) {
          if (C == Quote)
            Quote = 0;
        } else if (Depth > 0 &&
                   (Text.compare(P, 4, "<!--") == 0 || Text.compare(P, 2, "<?") == 0)) {
          const bool Comment = Text[P + 1] == '!';
          const std::size_t End = SkipPast(P + 2, Comment ? "-->" : "?>");
          if (End == std::string::npos)
            return End;
          P = End - 1;
        } else if (C == '"' || C == '\'') {
          Quote = C;
        } else if (C == '[') {
          ++Depth;
        } else if (C == ']') {
          --Depth;
        } else if (C == '>' && Depth <= 0) {
          break;
        }
      }
      if (P < Text.size())
        ++P;
    } else {
      return Text[P] == '<' ? P : std::string::npos;
    }
    if (P == std::string::npos)
      return P;
  }
  return std::string::npos;
}

// Text made a configuration document: its document element wrapped in CONFIG. Empty when
// no document element was found.
inline std::string WrappedInConfig(const std::string& Text) {
  const std::size_t Start = DocumentElementStart(Text);
  if (Start == std::string::npos)
    return std::string();
  return Text.substr(0, Start) + "<CONFIG>" + Text.substr(Start) + "</CONFIG>";
}

inline std::string FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The edit that dirpin makes, on a file at Path holding Text: the store sets the setting
// to Value. The bytes of the file afterwards; raises what the store raises.
inline std::string EditedByStore(const std::string& Path, const std::string& Text,
                                 const std::string& Value) {
  {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  }
  {
    TXMLConfig Config(Path, TMissingFile::Refuse);
    Config.SetValue(SettingPath(), Value);
  }
  return FileBytes(Path);
}

// The outcome of one document.
enum class TVerdict { OracleRefused, StoreRefused, Same, Differs };

struct TComparison {
  TVerdict Verdict = TVerdict::OracleRefused;
  std::string Detail; // for StoreRefused and Differs
};

// Text (a configuration document) read by libxml2, edited by the store in the file at
// Path, and read by libxml2 again.
inline TComparison Compare(const std::string& Path, const std::string& Text,
                           const std::string& Value) {
  TComparison Result;
  std::string Before;
  std::string Error;
  if (!ReadContent(Text, Value.c_str(), Before, Error))
    return Result;
  std::string Written;
  try {
    Written = EditedByStore(Path, Text, Value);
  } catch (const Exception& E) {
    Result.Verdict = TVerdict::StoreRefused;
    Result.Detail = E.what();
    return Result;
  }
  std::string After;
  if (!ReadContent(Written, nullptr, After, Error)) {
    Result.Verdict = TVerdict::Differs;
    Result.Detail = "the written file is refused: " + Error + "\nwritten: " + Written;
    return Result;
  }
  if (After != Before) {
    Result.Verdict = TVerdict::Differs;
    Result.Detail = "before: " + Before + "\nafter:  " + After + "\nwritten: " + Written;
    return Result;
  }
  Result.Verdict = TVerdict::Same;
  return Result;
}

} // namespace oracle
} // namespace tes
