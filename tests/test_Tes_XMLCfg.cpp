// The configuration store: loading, the path walk of SetValue, the modified flag and the
// write-back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <type_traits>

#include "tests/TestProcess.h"
#include "xml/Tes_XMLCfg.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace tes {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileBytes;

// The store's files are compared byte for byte, and the writer ends each line with these two
// bytes, so a bare newline in an expected text would not match.
const std::string CRLF = "\r\n";

// Each test gets its own fixture object, and with it a fresh directory and counter, so no test
// sees another's files.
class XMLConfig : public testing::Test {
protected:
  // Writes Bytes to a path not used before in this test and returns that path: cfg0.xml, then
  // cfg1.xml, and so on. Loops rely on this to give each case its own file. Empty Bytes still make
  // a file, which the store takes as a new document.
  std::string File(const std::string& Bytes) {
    std::string Path = Dir.File("cfg" + std::to_string(Counter++) + ".xml");
    WriteFileBytes(Path, Bytes);
    return Path;
  }

  // The document as the writer lays it out, without the declaration line.
  static std::string Body(const TXMLConfig& Config) {
    // The caller owns the returned stream, hence the unique_ptr.
    std::unique_ptr<TMemoryStream> Text(WriteDocumentToMemory(Config.Document()));
    std::string All = Text->DataString();
    // The text must begin with the declaration line, because the cut falls just after the first
    // line end: a declaration, CRLF, "<CONFIG/>", CRLF becomes "<CONFIG/>", CRLF.
    return All.substr(All.find(CRLF) + CRLF.size());
  }

  test::TempDir Dir;
  int Counter = 0;
};

TEST_F(XMLConfig, MissingOrEmptyFileStartsNewDocument) {
  // A missing file and one of zero bytes must give the same result, so both go through the same
  // checks.
  for (bool Create : {false, true}) {
    std::string Path = Dir.File(Create ? "empty.xml" : "missing.xml");
    if (Create)
      WriteFileBytes(Path, "");
    TXMLConfig Config(Path);
    EXPECT_EQ(Config.Filename(), Path);
    // The root that the store makes for itself does not count as a change.
    EXPECT_FALSE(Config.Modified());
    ASSERT_NE(Config.Document()->DocumentElement(), nullptr);
    EXPECT_EQ(Config.Document()->DocumentElement()->NodeName(), "CONFIG");
    EXPECT_EQ(Body(Config), "<CONFIG/>" + CRLF);
  }
}

TEST_F(XMLConfig, PathWalkCreatesMissingElementsLast) {
  TXMLConfig Config(File("<CONFIG><A><Keep/></A></CONFIG>"));
  // The last part of the path names an attribute and the parts before it name elements. A is found
  // and entered, B is appended behind Keep, C is made inside B, and Value is set on C.
  Config.SetValue("A/B/C/Value", "v");
  EXPECT_TRUE(Config.Modified());
  EXPECT_EQ(Body(Config), "<CONFIG>" + CRLF + "  <A>" + CRLF + "    <Keep/>" + CRLF + "    <B>" +
                              CRLF + "      <C Value=\"v\"/>" + CRLF + "    </B>" + CRLF +
                              "  </A>" + CRLF + "</CONFIG>" + CRLF);
}

TEST_F(XMLConfig, PathShapes) {
  // Modified follows the setting of an attribute, not the making of elements: "A/" makes A, but
  // its empty last part names no attribute, so the flag stays false although the body differs.
  struct Case {
    const char* Path;
    bool Modified;
    std::string Body;
  } Cases[] = {
      {"Root", true, "<CONFIG Root=\"v\"/>" + CRLF},
      {"", false, "<CONFIG/>" + CRLF},
      {"A/", false, "<CONFIG>" + CRLF + "  <A/>" + CRLF + "</CONFIG>" + CRLF},
      {"a/value", true,
       "<CONFIG>" + CRLF + "  <A/>" + CRLF + "  <a value=\"v\"/>" + CRLF + "</CONFIG>" + CRLF},
  };
  for (const Case& C : Cases) {
    // Only the "a/value" row needs an A in the file, to show that element names are matched by
    // case. Comparing with a std::string compares the characters; two const char pointers would
    // compare addresses.
    TXMLConfig Config(File(C.Path == std::string("a/value") ? "<CONFIG><A/></CONFIG>" : ""));
    Config.SetValue(C.Path, "v");
    EXPECT_EQ(Config.Modified(), C.Modified) << C.Path;
    EXPECT_EQ(Body(Config), C.Body) << C.Path;
  }
}

TEST_F(XMLConfig, EqualValueIsNoChangeAndDifferentBytesAre) {
  TXMLConfig Config(File("<CONFIG><E V=\"x\" Value=\"Dir\" W=\"y\"/></CONFIG>"));
  Config.SetValue("E/Value", "Dir");
  EXPECT_FALSE(Config.Modified());
  Config.SetValue("E/value", "Dir"); // another attribute: names are case-sensitive
  EXPECT_TRUE(Config.Modified());
  Config.SetValue("E/Value", "dir");
  // A replaced value keeps its place, here between V and W, while the new attribute goes last.
  EXPECT_EQ(Body(Config), "<CONFIG>" + CRLF + "  <E V=\"x\" Value=\"dir\" W=\"y\" value=\"Dir\"/>" +
                              CRLF + "</CONFIG>" + CRLF);
}

TEST_F(XMLConfig, UnchangedStoreNeverWrites) {
  const std::string Original = "<CONFIG><E Value=\"x\"/></CONFIG>";
  std::string Path = File(Original);
  {
    TXMLConfig Config(Path);
    Config.SetValue("E/Value", "x");
    // Prove no write is even tried: a writer would be refused by this holder.
    test::FileHolder Reader(Path, /*AsWriter=*/false);
  }
  // The original has neither a declaration nor line breaks, both of which the writer adds, so even
  // a write of the unchanged document would show here.
  EXPECT_EQ(ReadFileBytes(Path), Original);
}

TEST_F(XMLConfig, FlushWritesOnceAndDestructionWritesChanges) {
  std::string Path = File("");
  {
    TXMLConfig Config(Path);
    Config.SetValue("E/Value", "1");
    Config.Flush();
    EXPECT_FALSE(Config.Modified());
    EXPECT_EQ(ReadFileBytes(Path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                       "  <E Value=\"1\"/>" + CRLF + "</CONFIG>" + CRLF);
    const fs::file_time_type Written = fs::last_write_time(Path);
    Config.Flush(); // nothing modified: the file is not touched
    EXPECT_EQ(fs::last_write_time(Path), Written);
    // No flush follows: the destructor at the end of this block has to write the 2, which is why
    // the file is read only after it.
    Config.SetValue("E/Value", "2");
  }
  EXPECT_EQ(ReadFileBytes(Path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                     "  <E Value=\"2\"/>" + CRLF + "</CONFIG>" + CRLF);
}

// What the store wrote is what its next write must find: a file that another program
// changed meanwhile is kept, and the write fails.
TEST_F(XMLConfig, AFileChangedSinceTheLastWriteIsNotOverwritten) {
  std::string Path = File("");
  auto* Config = new TXMLConfig(Path);
  Config->SetValue("E/Value", "1");
  Config->Flush();
  WriteFileBytes(Path, "another program's text");
  Config->SetValue("E/Value", "2");
  try {
    Config->Flush();
    ADD_FAILURE() << "the changed file was overwritten";
  } catch (const EWriteError& E) {
    EXPECT_EQ(std::string(E.what()), "Unable to write file \"" + Path +
                                         "\": another program replaced, changed or removed it "
                                         "since it was read");
  }
  EXPECT_TRUE(Config->Modified());
  delete Config; // its last flush fails the same way, and raises nothing
  EXPECT_EQ(ReadFileBytes(Path), "another program's text");
}

// A store without a file name holds no document: it is refused when it is made.
TEST_F(XMLConfig, AStoreNeedsAFileName) {
  try {
    // The exception has to come from the constructor, so SetValue is not reached and no destructor
    // runs.
    TXMLConfig Config("");
    Config.SetValue("E/Value", "1");
    ADD_FAILURE() << "a store without a name was made";
  } catch (const EXMLConfigError& E) {
    EXPECT_EQ(std::string(E.what()), "A configuration store needs a file name");
  }
}

// A missing file: a new document, whose file is only ever created, never written over a
// file that appeared meanwhile; or, for a caller that refuses that, EXMLConfigMissing.
TEST_F(XMLConfig, AMissingFileIsOnlyEverCreated) {
  const std::string Path = Dir.File("missing.xml");
  EXPECT_THROW(TXMLConfig(Path, TMissingFile::Refuse), EXMLConfigMissing);
  EXPECT_FALSE(fs::exists(Path));
  auto* Config = new TXMLConfig(Path);
  Config->SetValue("E/Value", "1");
  WriteFileBytes(Path, "another program's file");
  EXPECT_THROW(Config->Flush(), EFCreateError);
  delete Config;
  EXPECT_EQ(ReadFileBytes(Path), "another program's file");
  EXPECT_EQ(test::DirectoryEntries(Dir.Path()), std::set<std::string>{"missing.xml"});
}

// A store on a file that does not exist yet creates it at its first flush; from then on
// the file is the store's own: later flushes replace it, and so does the destructor.
TEST_F(XMLConfig, AFileCreatedByAFlushIsWrittenByTheNextOnes) {
  const std::string Path = Dir.File("new.xml");
  {
    TXMLConfig Config(Path);
    Config.SetValue("E/Value", "1");
    Config.Flush();
    EXPECT_NE(ReadFileBytes(Path).find("<E Value=\"1\"/>"), std::string::npos);
    Config.SetValue("E/Value", "2");
    EXPECT_NO_THROW(Config.Flush());
    EXPECT_NE(ReadFileBytes(Path).find("<E Value=\"2\"/>"), std::string::npos);
    Config.SetValue("E/Value", "3");
  } // the destructor writes the last value
  EXPECT_NE(ReadFileBytes(Path).find("<E Value=\"3\"/>"), std::string::npos);
  EXPECT_EQ(test::DirectoryEntries(Dir.Path()), std::set<std::string>{"new.xml"});
}

#ifndef _WIN32
// Another program holds the file while it saves its own change: the write waits for it,
// finds the file changed, reads it again and sets its value on it, so that neither change
// is lost.
TEST_F(XMLConfig, AChangeSavedWhileTheWriteWaitsIsKept) {
  const std::string Path = File("<CONFIG><Theirs Value=\"old\"/></CONFIG>");
  TXMLConfig Config(Path);
  Config.SetValue("Mine/Value", "1");
  std::atomic<bool> Holding{false};
  std::thread Other([&] {
    test::FileHolder Hold(Path, /*AsWriter=*/true);
    Holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteFileBytes(Path, "<CONFIG><Theirs Value=\"new\"/></CONFIG>");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  while (!Holding) {
  }
  Config.Flush();
  Other.join();
  EXPECT_FALSE(Config.Modified());
  EXPECT_EQ(ReadFileBytes(Path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                     "  <Theirs Value=\"new\"/>" + CRLF + "  <Mine Value=\"1\"/>" +
                                     CRLF + "</CONFIG>" + CRLF);
}
#endif

TEST_F(XMLConfig, FailedWriteKeepsModifiedAndPropagates) {
  std::string Path = File("<CONFIG/>");
  TXMLConfig Config(Path);
  Config.SetValue("Value", "x");
  {
    test::FileHolder Reader(Path, /*AsWriter=*/false);
    EXPECT_THROW(Config.Flush(), EWriteError); // another program is using it
  }
  EXPECT_TRUE(Config.Modified());
  EXPECT_EQ(ReadFileBytes(Path), "<CONFIG/>");
}

TEST_F(XMLConfig, ReadErrorsPropagateWithoutWriting) {
  const std::string Original = "<CONFIG><open></CONFIG>";
  std::string Path = File(Original);
  // The variable needs a name: TXMLConfig(Path) alone as a statement would declare a new variable
  // called Path instead of loading the file.
  EXPECT_THROW(TXMLConfig config(Path), EXMLReadError);
  EXPECT_EQ(ReadFileBytes(Path), Original);
}

TEST_F(XMLConfig, ForeignRootIsRefused) {
  // The comment before the root shows that the document element is checked, not simply the first
  // node.
  std::string Path = File("<!-- c --><Settings/>");
  try {
    TXMLConfig Config(Path);
    FAIL() << "a foreign root must be refused";
  } catch (const EXMLConfigError& E) {
    EXPECT_EQ(E.Message(), "The root element of \"" + Path + "\" is \"Settings\", not \"CONFIG\"");
  }
}

TEST_F(XMLConfig, UnwalkablePathsAreRefusedBeforeAnyChange) {
  TXMLConfig Config(File("<CONFIG><A>text</A>&R;</CONFIG>"));
  const std::string Before = Body(Config);
  const struct {
    const char* Path;
    const char* Message;
  } Cases[] = {
      {"/A", "Empty element name in path \"/A\""},
      {"A//Value", "Empty element name in path \"A//Value\""},
      {"B//Value", "Empty element name in path \"B//Value\""},
      {"A/#text/Value", "Path \"A/#text/Value\" holds \"#text\", which is no element name"},
      {"R/S/Value", "Path \"R/S/Value\" meets the non-element node \"R\""},
      // What the reader would refuse is never written.
      {"a b/Value", "Path \"a b/Value\" holds \"a b\", which is no element name"},
      {"x=y/Value", "Path \"x=y/Value\" holds \"x=y\", which is no element name"},
      {"B/1a/Value", "Path \"B/1a/Value\" holds \"1a\", which is no element name"},
      {"\xFF/Value", "Path \"\xFF/Value\" holds \"\xFF\", which is no element name"},
      {"B/a\xC3\xA4/Value",
       "Path \"B/a\xC3\xA4/Value\" holds \"a\xC3\xA4\", which is no element name"},
      {"B/Val ue", "Path \"B/Val ue\" ends in \"Val ue\", which is no attribute name"},
      {"B/-x", "Path \"B/-x\" ends in \"-x\", which is no attribute name"},
      {"B/Value\n", "Path \"B/Value&#10;\" ends in \"Value&#10;\", which is no attribute name"},
  };
  for (const auto& C : Cases) {
    try {
      Config.SetValue(C.Path, "v");
      ADD_FAILURE() << C.Path << " was walked";
    } catch (const EXMLConfigError& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
  EXPECT_FALSE(Config.Modified());
  EXPECT_EQ(Body(Config), Before);
}

// Values and depths the reader refuses are refused before any change; the deepest path
// the reader accepts is written and reads back.
TEST_F(XMLConfig, WhatTheReaderRefusesIsNeverWritten) {
  const std::string Path = File("<CONFIG/>");
  TXMLConfig Config(Path);
  const std::string Before = Body(Config);
  const auto Levels = [](int Count) {
    std::string Pieces;
    for (int Level = 2; Level <= Count; ++Level) // the root element is level 1
      Pieces += "e/";
    return Pieces + "Value";
  };
  const std::string TooDeep = " is nested more than 1000 levels deep";
  const struct {
    std::string Path;
    std::string Value;
    std::string Message;
  } Cases[] = {
      {"E/Value", std::string("a\0b", 3), "The value for path \"E/Value\" holds a zero byte"},
      {Levels(MaxNestingDepth + 1), "v", "Path \"" + Levels(MaxNestingDepth + 1) + "\"" + TooDeep},
      {Levels(200000), "v", "Path \"" + Levels(200000) + "\"" + TooDeep},
  };
  for (const auto& C : Cases) {
    try {
      Config.SetValue(C.Path, C.Value);
      ADD_FAILURE() << C.Path.substr(0, 20) << " was set";
    } catch (const EXMLConfigError& E) {
      EXPECT_TRUE(E.Message() == C.Message) << E.Message().substr(0, 60);
    }
  }
  EXPECT_FALSE(Config.Modified());
  EXPECT_EQ(Body(Config), Before);

  Config.SetValue(Levels(MaxNestingDepth), "v");
  Config.Flush();
  TXMLConfig Again(Path);
  EXPECT_EQ(Body(Again), Body(Config));
}

// A caller that takes the root element away through Document() is told so by SetValue.
TEST_F(XMLConfig, ADocumentWithoutRootIsRefused) {
  const std::string Path = File("<CONFIG/>");
  TXMLConfig Config(Path);
  Config.Document()->RemoveChild(Config.Document()->DocumentElement());
  try {
    Config.SetValue("E/Value", "v");
    ADD_FAILURE() << "a value was set without a root";
  } catch (const EXMLConfigError& E) {
    EXPECT_EQ(E.Message(), "The document of \"" + Path + "\" has no root element");
  }
  EXPECT_FALSE(Config.Modified());
}

// A store whose last write fails can be held like any other object: destroying it raises
// nothing (std::unique_ptr would end the process), and the file keeps what it held.
TEST_F(XMLConfig, AFailedLastWriteRaisesNothingFromTheDestructor) {
  static_assert(std::is_nothrow_destructible<TXMLConfig>::value, "a store is destroyed quietly");
  const std::string Path = File("<CONFIG/>");
  auto Config = std::make_unique<TXMLConfig>(Path);
  Config->SetValue("Value", "x");
  WriteFileBytes(Path, "another program's text");
  Config.reset();
  EXPECT_EQ(ReadFileBytes(Path), "another program's text");
}

TEST_F(XMLConfig, DestructionDuringUnwindingDoesNotWrite) {
  std::string Path = File("<CONFIG/>");
  try {
    TXMLConfig Config(Path);
    Config.SetValue("Value", "x");
    // Config is destroyed while this exception is in flight, with its change still unwritten. That
    // change is dropped, unlike at a normal end of scope.
    throw std::runtime_error("failure elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ReadFileBytes(Path), "<CONFIG/>");
}

TEST_F(XMLConfig, RepeatedNamesFollowFindNode) {
  // Without an index the first match is edited.
  TXMLConfig Config(File("<CONFIG><x/><x/></CONFIG>"));
  Config.SetValue("x/V", "1");
  EXPECT_EQ(Body(Config),
            "<CONFIG>" + CRLF + "  <x V=\"1\"/>" + CRLF + "  <x/>" + CRLF + "</CONFIG>" + CRLF);
}

} // namespace
} // namespace tes
