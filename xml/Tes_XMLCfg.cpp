// The configuration store: loading, the path walk of SetValue, and the write-back.
#include "xml/Tes_XMLCfg.h"

#include <cstdint>
#include <exception>
#include <string>

#include "support/FileProcs.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace tes {

namespace {

const char* const RootName = "CONFIG";

std::string Quoted(const std::string& Text) { return "\"" + Text + "\""; }

// Whether Name is a name as the reader reads one: a name start byte, then name bytes.
bool IsXMLName(const std::string& Name) {
  if (Name.empty() || !InSet(NameStartChars, Name[0]))
    return false;
  for (char C : Name)
    if (!InSet(NameChars, C))
      return false;
  return true;
}

// Raises EXMLConfigError when setting APath to AValue would write what the reader refuses.
void RefuseUnwritable(const DOMString& APath, const DOMString& AValue) {
  // The root element is level 1, and every piece before the last "/" one level deeper.
  std::int32_t Depth = 1;
  std::string::size_type Scan = 0;
  for (std::string::size_type Slash; (Slash = APath.find('/', Scan)) != std::string::npos;
       Scan = Slash + 1) {
    const DOMString Name = APath.substr(Scan, Slash - Scan);
    if (Name.empty())
      throw EXMLConfigError("Empty element name in path " + Quoted(APath));
    if (!IsXMLName(Name))
      throw EXMLConfigError("Path " + Quoted(APath) + " holds " + Quoted(Name) +
                            ", which is no element name");
    if (++Depth > MaxNestingDepth)
      throw EXMLConfigError("Path " + Quoted(APath) + " is nested more than " +
                            std::to_string(MaxNestingDepth) + " levels deep");
  }
  if (Scan >= APath.size())
    return; // no attribute named, so no value set
  const DOMString AttributeName = APath.substr(Scan);
  if (!IsXMLName(AttributeName))
    throw EXMLConfigError("Path " + Quoted(APath) + " ends in " + Quoted(AttributeName) +
                          ", which is no attribute name");
  if (AValue.find('\0') != DOMString::npos)
    throw EXMLConfigError("The value for path " + Quoted(APath) + " holds a zero byte");
}

} // namespace

TXMLConfig::TXMLConfig(const std::string& AFilename, TMissingFile Missing)
    : FMissing(Missing), FUncaughtAtCreation(std::uncaught_exceptions()) {
  // Without a name there would be no document to hold values.
  if (AFilename.empty())
    throw EXMLConfigError("A configuration store needs a file name");
  SetFilename(AFilename);
}

TXMLConfig::~TXMLConfig() {
  if (!FDocument)
    return;
  if (std::uncaught_exceptions() > FUncaughtAtCreation)
    return; // unwinding: release without writing
  // A destructor that raised would end the process wherever the store is held by an owner
  // that lets nothing through (std::unique_ptr, a container): a failed write leaves the
  // file as it was, and a caller that must know calls Flush first.
  try {
    Flush();
  } catch (...) {
  }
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
  // Everything the store writes must read back: refuse what the reader would refuse
  // before anything changes.
  RefuseUnwritable(APath, AValue);
  TDOMElement* Root = FDocument->DocumentElement();
  if (Root == nullptr)
    throw EXMLConfigError("The document of " + Quoted(FFilename) + " has no root element");

  TDOMNode* Node = Root;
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
