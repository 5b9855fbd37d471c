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

TXMLConfig::TXMLConfig(const std::string& AFilename, TMissingFile Missing)
    : FMissing(Missing), FUncaughtAtCreation(std::uncaught_exceptions()) {
  // Without a name there would be no document to hold values.
  if (AFilename.empty())
    throw EXMLConfigError("A configuration store needs a file name");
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
  Load();
}

void TXMLConfig::Load() {
  // One open decides: a file that exists but cannot be opened is an error, never a new
  // document.
  std::unique_ptr<TXMLDocument> Document;
  if (FFile->OpenIfPresent()) {
    TXMLDocument* Loaded = nullptr;
    try {
      ReadDocumentFromFile(Loaded, FFilename, *FFile);
    } catch (...) {
      delete Loaded; // the partly built document
      throw;
    }
    Document.reset(Loaded);
  } else if (FMissing == TMissingFile::Refuse) {
    throw EXMLConfigMissing(Quoted(FFilename) + " doesn't exist");
  }
  FDocument = std::move(Document);
  if (!FDocument)
    FDocument.reset(new TXMLDocument);

  if (!FDocument->FindNode(RootName)) {
    if (TDOMElement* Root = FDocument->DocumentElement())
      // Adding a second root would make the file unreadable; editing the foreign root
      // would change the wrong document.
      throw EXMLConfigError("The root element of " + Quoted(FFilename) + " is " +
                            Quoted(Root->NodeName()) + ", not " + Quoted(RootName));
    FDocument->AppendChild(FDocument->CreateElement(RootName));
  }
  FModified = false;
}

void TXMLConfig::SetValue(const DOMString& APath, const DOMString& AValue) {
  // Every piece before the last "/" names an element; refuse empty ones before any change.
  std::string::size_type LastSlash = APath.rfind('/');
  if (LastSlash != std::string::npos) {
    std::string::size_type Start = 0;
    while (Start <= LastSlash) {
      std::string::size_type Slash = APath.find('/', Start);
      if (Slash == Start)
        throw EXMLConfigError("Empty element name in path " + Quoted(APath));
      Start = Slash + 1;
    }
  }

  TDOMNode* Node = FDocument->DocumentElement();
  std::string::size_type Scan = 0;
  for (std::string::size_type Slash; (Slash = APath.find('/', Scan)) != std::string::npos;
       Scan = Slash + 1) {
    DOMString Name = APath.substr(Scan, Slash - Scan);
    TDOMNode* Child = Node->FindNode(Name);
    if (!Child) {
      Child = Node->AppendChild(FDocument->CreateElement(Name));
    } else if (Child->NodeType() != ELEMENT_NODE) {
      // Only existing nodes can be non-elements, so nothing has been created yet.
      throw EXMLConfigError("Path " + Quoted(APath) + " meets the non-element node " +
                            Quoted(Child->NodeName()));
    }
    Node = Child;
  }
  if (Scan >= APath.size())
    return; // empty path or trailing "/": no attribute named

  DOMString AttributeName = APath.substr(Scan);
  auto* Element = static_cast<TDOMElement*>(Node);
  if (!Element->GetAttributeNode(AttributeName) || Element->GetAttribute(AttributeName) != AValue) {
    Element->SetAttribute(AttributeName, AValue);
    FModified = true;
    FEdits.emplace_back(APath, AValue);
  }
}

void TXMLConfig::Flush() {
  if (!FModified || FFilename.empty())
    return;
  for (;;) {
    try {
      WriteDocumentToFile(FDocument.get(), *FFile);
      break;
    } catch (const EWriteError&) {
      // Another program saved the file while the write waited for it: its change is kept
      // and this store's values are set on it. The waits are bounded, so this ends.
      if (!FFile->ChangedAfterWait())
        throw;
    }
    std::vector<std::pair<DOMString, DOMString>> Edits;
    Edits.swap(FEdits);
    Load();
    for (const auto& Edit : Edits)
      SetValue(Edit.first, Edit.second);
    if (!FModified)
      return; // the file holds these values already
  }
  FModified = false;
  FEdits.clear();
}

} // namespace tes
