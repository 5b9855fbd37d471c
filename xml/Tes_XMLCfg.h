// The configuration store: one XML document bound to one file, values addressed by
// slash-separated paths below the root element CONFIG, written back on destruction only
// when a value changed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/Exception.h"
#include "support/FileTarget.h"
#include "xml/Tes_DOM.h"

namespace tes {

// A configuration file the store refuses to edit, or a path it cannot walk.
TES_DECLARE_EXCEPTION(EXMLConfigError, Exception);
// The file is missing, for a store that may not start a new document.
TES_DECLARE_EXCEPTION(EXMLConfigMissing, EXMLConfigError);

// What a store does when no file has its name.
enum class TMissingFile {
  NewDocument, // starts a new document, written as a new file (never over one that appeared)
  Refuse       // raises EXMLConfigMissing, and nothing is written
};

class TXMLConfig {
public:
  // Binds the store to AFilename (UTF-8, not empty: EXMLConfigError) and loads the
  // document, deciding from one open of the file whether it exists; reader errors
  // propagate after everything built so far has been released.
  explicit TXMLConfig(const std::string& AFilename,
                      TMissingFile Missing = TMissingFile::NewDocument);
  // Flushes, then releases the document. While another exception is unwinding it only
  // releases: a failed run never writes. It raises nothing: when that last flush fails,
  // the file keeps what it held, and the changes are lost with the store. A caller that
  // must know whether its changes reached the file calls Flush before, which raises.
  ~TXMLConfig();
  TXMLConfig(const TXMLConfig&) = delete;
  TXMLConfig& operator=(const TXMLConfig&) = delete;

  void SetFilename(const std::string& AFilename);
  // Sets the attribute addressed by APath to AValue, creating missing elements; marks the
  // store modified only when the attribute was missing or held another value. Refuses,
  // with EXMLConfigError and nothing changed, what the reader could not read back: a
  // piece that is no XML name, a path deeper than MaxNestingDepth levels (the root
  // element is level 1), a value holding a zero byte, a walk that meets a node that is no
  // element, and a document left without root element.
  void SetValue(const DOMString& APath, const DOMString& AValue);
  // Writes the document when it is modified and bound to a name. When another program
  // changed the file while the write waited for it, the file is read again, the values
  // set since the last write are set again, and the result is written.
  void Flush();

  const std::string& Filename() const { return FFilename; }
  TXMLDocument* Document() const { return FDocument.get(); }
  bool Modified() const { return FModified; }

private:
  void Load();

  std::string FFilename;
  TMissingFile FMissing;
  // The bound file, reached the same way from the read to the write-back: what is written
  // is the file that was read, or nothing.
  std::unique_ptr<TFileTarget> FFile;
  std::unique_ptr<TXMLDocument> FDocument;
  bool FModified = false;
  // The values set since the last write, in order: what is set again on a file read anew.
  std::vector<std::pair<DOMString, DOMString>> FEdits;
  int FUncaughtAtCreation;
};

} // namespace tes
