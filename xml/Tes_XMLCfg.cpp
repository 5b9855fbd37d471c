// The configuration store: loading, the path walk of SetValue, and the write-back.
#include "xml/Tes_XMLCfg.h"

#include <exception>

#include "support/FileProcs.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace tes {

namespace {

const char* const RootName = "CONFIG";

std::string Quoted(const std::string& Text) { return "\"" + Text + "\""; }

} // namespace

TXMLConfig::TXMLConfig(const std::string& AFilename)
    : FUncaughtAtCreation(std::uncaught_exceptions()) {
  SetFilename(AFilename);
}

TXMLConfig::~TXMLConfig() noexcept(false) {
  if (!FDocument)
    return;
  if (std::uncaught_exceptions() > FUncaughtAtCreation)
    return; // unwinding: release without writing
  // On a failed flush the document is still released (by FDocument) as the exception leaves.
  Flush();
}

void TXMLConfig::SetFilename(const std::string& AFilename) {
  if (AFilename == FFilename)
    return;
  if (FDocument)
    throw EXMLConfigError("The configuration store is already bound to " + Quoted(FFilename));
  FFilename = AFilename;
  FFile = std::make_unique<TFileTarget>(Utf8ToSystemName(AFilename));

  if (Utf8FileExists(AFilename)) {
    TXMLDocument* loaded = nullptr;
    try {
      ReadDocumentFromFile(loaded, AFilename, *FFile);
    } catch (...) {
      delete loaded; // the partly built document
      throw;
    }
    FDocument.reset(loaded);
  }
  if (!FDocument)
    FDocument.reset(new TXMLDocument);

  if (!FDocument->FindNode(RootName)) {
    if (TDOMElement* root = FDocument->DocumentElement())
      // Adding a second root would make the file unreadable; editing the foreign root
      // would change the wrong document.
      throw EXMLConfigError("The root element of " + Quoted(AFilename) + " is " +
                            Quoted(root->NodeName()) + ", not " + Quoted(RootName));
    FDocument->AppendChild(FDocument->CreateElement(RootName));
  }
}

void TXMLConfig::SetValue(const DOMString& APath, const DOMString& AValue) {
  // Every piece before the last "/" names an element; refuse empty ones before any change.
  std::string::size_type lastSlash = APath.rfind('/');
  if (lastSlash != std::string::npos) {
    std::string::size_type start = 0;
    while (start <= lastSlash) {
      std::string::size_type slash = APath.find('/', start);
      if (slash == start)
        throw EXMLConfigError("Empty element name in path " + Quoted(APath));
      start = slash + 1;
    }
  }

  TDOMNode* node = FDocument->DocumentElement();
  std::string::size_type scan = 0;
  for (std::string::size_type slash; (slash = APath.find('/', scan)) != std::string::npos;
       scan = slash + 1) {
    DOMString name = APath.substr(scan, slash - scan);
    TDOMNode* child = node->FindNode(name);
    if (!child) {
      child = node->AppendChild(FDocument->CreateElement(name));
    } else if (child->NodeType() != ELEMENT_NODE) {
      // Only existing nodes can be non-elements, so nothing has been created yet.
      throw EXMLConfigError("Path " + Quoted(APath) + " meets the non-element node " +
                            Quoted(child->NodeName()));
    }
    node = child;
  }
  if (scan >= APath.size())
    return; // empty path or trailing "/": no attribute named

  DOMString attributeName = APath.substr(scan);
  auto* element = static_cast<TDOMElement*>(node);
  if (!element->GetAttributeNode(attributeName) || element->GetAttribute(attributeName) != AValue) {
    element->SetAttribute(attributeName, AValue);
    FModified = true;
  }
}

void TXMLConfig::Flush() {
  if (!FModified || FFilename.empty())
    return;
  WriteDocumentToFile(FDocument.get(), *FFile);
  FModified = false;
}

} // namespace tes
