// The configuration store: loading, the path walk of SetValue, the modified flag and the
// write-back.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/TestProcess.h"
#include "xml/Tes_XMLCfg.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace tes {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileBytes;

const std::string CRLF = "\r\n";

class XMLConfig : public testing::Test {
protected:
  std::string File(const std::string& Bytes) {
    std::string path = Dir.File("cfg" + std::to_string(Counter++) + ".xml");
    WriteFileBytes(path, Bytes);
    return path;
  }

  // The document as the writer lays it out, without the declaration line.
  static std::string Body(const TXMLConfig& Config) {
    std::unique_ptr<TMemoryStream> text(WriteDocumentToMemory(Config.Document()));
    std::string all = text->DataString();
    return all.substr(all.find(CRLF) + CRLF.size());
  }

  test::TempDir Dir;
  int Counter = 0;
};

TEST_F(XMLConfig, MissingOrEmptyFileStartsNewDocument) {
  for (bool create : {false, true}) {
    std::string path = Dir.File(create ? "empty.xml" : "missing.xml");
    if (create)
      WriteFileBytes(path, "");
    TXMLConfig config(path);
    EXPECT_EQ(config.Filename(), path);
    EXPECT_FALSE(config.Modified());
    ASSERT_NE(config.Document()->DocumentElement(), nullptr);
    EXPECT_EQ(config.Document()->DocumentElement()->NodeName(), "CONFIG");
    EXPECT_EQ(Body(config), "<CONFIG/>" + CRLF);
  }
}

TEST_F(XMLConfig, PathWalkCreatesMissingElementsLast) {
  TXMLConfig config(File("<CONFIG><A><Keep/></A></CONFIG>"));
  config.SetValue("A/B/C/Value", "v");
  EXPECT_TRUE(config.Modified());
  EXPECT_EQ(Body(config), "<CONFIG>" + CRLF + "  <A>" + CRLF + "    <Keep/>" + CRLF + "    <B>" +
                              CRLF + "      <C Value=\"v\"/>" + CRLF + "    </B>" + CRLF +
                              "  </A>" + CRLF + "</CONFIG>" + CRLF);
}

TEST_F(XMLConfig, PathShapes) {
  struct Case {
    const char* Path;
    bool Modified;
    std::string Body;
  } cases[] = {
      {"Root", true, "<CONFIG Root=\"v\"/>" + CRLF},
      {"", false, "<CONFIG/>" + CRLF},
      {"A/", false, "<CONFIG>" + CRLF + "  <A/>" + CRLF + "</CONFIG>" + CRLF},
      {"a/value", true,
       "<CONFIG>" + CRLF + "  <A/>" + CRLF + "  <a value=\"v\"/>" + CRLF + "</CONFIG>" + CRLF},
  };
  for (const Case& c : cases) {
    TXMLConfig config(File(c.Path == std::string("a/value") ? "<CONFIG><A/></CONFIG>" : ""));
    config.SetValue(c.Path, "v");
    EXPECT_EQ(config.Modified(), c.Modified) << c.Path;
    EXPECT_EQ(Body(config), c.Body) << c.Path;
  }
}

TEST_F(XMLConfig, EqualValueIsNoChangeAndDifferentBytesAre) {
  TXMLConfig config(File("<CONFIG><E V=\"x\" Value=\"Dir\" W=\"y\"/></CONFIG>"));
  config.SetValue("E/Value", "Dir");
  EXPECT_FALSE(config.Modified());
  config.SetValue("E/value", "Dir"); // another attribute: names are case-sensitive
  EXPECT_TRUE(config.Modified());
  config.SetValue("E/Value", "dir");
  EXPECT_EQ(Body(config), "<CONFIG>" + CRLF + "  <E V=\"x\" Value=\"dir\" W=\"y\" value=\"Dir\"/>" +
                              CRLF + "</CONFIG>" + CRLF);
}

TEST_F(XMLConfig, UnchangedStoreNeverWrites) {
  const std::string original = "<CONFIG><E Value=\"x\"/></CONFIG>";
  std::string path = File(original);
  {
    TXMLConfig config(path);
    config.SetValue("E/Value", "x");
    // Prove no write is even tried: a writer would be refused by this holder.
    test::FileHolder reader(path, /*AsWriter=*/false);
  }
  EXPECT_EQ(ReadFileBytes(path), original);
}

TEST_F(XMLConfig, FlushWritesOnceAndDestructionWritesChanges) {
  std::string path = File("");
  {
    TXMLConfig config(path);
    config.SetValue("E/Value", "1");
    config.Flush();
    EXPECT_FALSE(config.Modified());
    EXPECT_EQ(ReadFileBytes(path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                       "  <E Value=\"1\"/>" + CRLF + "</CONFIG>" + CRLF);
    const fs::file_time_type written = fs::last_write_time(path);
    config.Flush(); // nothing modified: the file is not touched
    EXPECT_EQ(fs::last_write_time(path), written);
    config.SetValue("E/Value", "2");
  }
  EXPECT_EQ(ReadFileBytes(path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                     "  <E Value=\"2\"/>" + CRLF + "</CONFIG>" + CRLF);
}

// What the store wrote is what its next write must find: a file that another program
// changed meanwhile is kept, and the write fails.
TEST_F(XMLConfig, AFileChangedSinceTheLastWriteIsNotOverwritten) {
  std::string path = File("");
  auto* config = new TXMLConfig(path);
  config->SetValue("E/Value", "1");
  config->Flush();
  WriteFileBytes(path, "another program's text");
  config->SetValue("E/Value", "2");
  try {
    config->Flush();
    ADD_FAILURE() << "the changed file was overwritten";
  } catch (const EWriteError& E) {
    EXPECT_EQ(std::string(E.what()), "Unable to write file \"" + path +
                                         "\": another program replaced, changed or removed it "
                                         "since it was read");
  }
  EXPECT_TRUE(config->Modified());
  EXPECT_THROW(delete config, EWriteError); // its last flush fails the same way
  EXPECT_EQ(ReadFileBytes(path), "another program's text");
}

TEST_F(XMLConfig, FailedWriteKeepsModifiedAndPropagates) {
  std::string path = File("<CONFIG/>");
  TXMLConfig config(path);
  config.SetValue("Value", "x");
  {
    test::FileHolder reader(path, /*AsWriter=*/false);
    EXPECT_THROW(config.Flush(), EFCreateError);
  }
  EXPECT_TRUE(config.Modified());
  EXPECT_EQ(ReadFileBytes(path), "<CONFIG/>");
}

TEST_F(XMLConfig, ReadErrorsPropagateWithoutWriting) {
  const std::string original = "<CONFIG><open></CONFIG>";
  std::string path = File(original);
  EXPECT_THROW(TXMLConfig config(path), EXMLReadError);
  EXPECT_EQ(ReadFileBytes(path), original);
}

TEST_F(XMLConfig, ForeignRootIsRefused) {
  std::string path = File("<!-- c --><Settings/>");
  try {
    TXMLConfig config(path);
    FAIL() << "a foreign root must be refused";
  } catch (const EXMLConfigError& E) {
    EXPECT_EQ(E.Message(), "The root element of \"" + path + "\" is \"Settings\", not \"CONFIG\"");
  }
}

TEST_F(XMLConfig, UnwalkablePathsAreRefusedBeforeAnyChange) {
  TXMLConfig config(File("<CONFIG><A>text</A>&R;</CONFIG>"));
  const std::string before = Body(config);
  const struct {
    const char* Path;
    const char* Message;
  } cases[] = {
      {"/A", "Empty element name in path \"/A\""},
      {"A//Value", "Empty element name in path \"A//Value\""},
      {"B//Value", "Empty element name in path \"B//Value\""},
      {"A/#text/Value", "Path \"A/#text/Value\" meets the non-element node \"#text\""},
      {"R/S/Value", "Path \"R/S/Value\" meets the non-element node \"R\""},
  };
  for (const auto& c : cases) {
    try {
      config.SetValue(c.Path, "v");
      ADD_FAILURE() << c.Path << " was walked";
    } catch (const EXMLConfigError& E) {
      EXPECT_EQ(E.Message(), c.Message);
    }
  }
  EXPECT_FALSE(config.Modified());
  EXPECT_EQ(Body(config), before);
}

TEST_F(XMLConfig, DestructionDuringUnwindingDoesNotWrite) {
  std::string path = File("<CONFIG/>");
  try {
    TXMLConfig config(path);
    config.SetValue("Value", "x");
    throw std::runtime_error("failure elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ReadFileBytes(path), "<CONFIG/>");
}

TEST_F(XMLConfig, RepeatedNamesFollowFindNode) {
  // Without an index the first match is edited.
  TXMLConfig config(File("<CONFIG><x/><x/></CONFIG>"));
  config.SetValue("x/V", "1");
  EXPECT_EQ(Body(config),
            "<CONFIG>" + CRLF + "  <x V=\"1\"/>" + CRLF + "  <x/>" + CRLF + "</CONFIG>" + CRLF);
}

} // namespace
} // namespace tes
