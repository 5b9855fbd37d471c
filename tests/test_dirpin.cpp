// End-to-end tests: the built dirpin runs as a child process; its standard output, exit
// status and the configuration file's bytes afterwards are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/DirpinOutput.h"
#include "tests/TestProcess.h"

namespace tes {
namespace test {
namespace {

namespace fs = std::filesystem;

std::string Lines(const std::vector<std::string>& Texts) {
  std::string out;
  for (const std::string& text : Texts)
    out += text + LineEnd;
  return out;
}

class Dirpin : public testing::Test {
protected:
  ProcessResult Run(const std::vector<std::string>& Arguments) {
    ProcessResult result = RunProcess(DIRPIN_EXE, Arguments);
    EXPECT_EQ(result.Errors, "") << "dirpin never writes to standard error";
    return result;
  }

  std::string Config(const std::string& Bytes, const std::string& Name = "cfg.xml") {
    std::string path = Dir.File(Name);
    WriteFileBytes(path, Bytes);
    return path;
  }

  // Splits the exception report into its lines and checks its fixed layout; returns the
  // second line (class name and message).
  static std::string ReportedError(const std::string& Output) {
    std::vector<std::string> lines;
    std::string::size_type start = 0, end;
    while ((end = Output.find(LineEnd, start)) != std::string::npos) {
      lines.push_back(Output.substr(start, end - start));
      start = end + LineEnd.size();
    }
    EXPECT_EQ(start, Output.size()) << "every line ends with the line end";
    std::string hex = "[0-9A-F]{" + std::to_string(sizeof(void*) * 2) + "}";
    EXPECT_GE(lines.size(), 4u) << Output;
    if (lines.size() < 4)
      return "";
    std::smatch first;
    EXPECT_TRUE(std::regex_match(
        lines[0], first, std::regex("An unhandled exception occurred at \\$(" + hex + ") :")))
        << lines[0];
    EXPECT_EQ(lines[2], "  $" + std::string(first.size() > 1 ? first[1].str() : ""));
    if (lines.size() > 4) {
      EXPECT_NE(lines[3], lines[2]) << "the raise address starts the frame lines once";
    }
    EXPECT_LE(lines.size(), 3u + 16u + 1u);
    for (size_t i = 3; i + 1 < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex("  \\$" + hex))) << lines[i];
    EXPECT_EQ(lines.back(), "");
    return lines[1];
  }

  TempDir Dir;
};

TEST_F(Dirpin, FewerThanTwoArgumentsPrintUsage) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"only-one"}}) {
    ProcessResult result = Run(arguments);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output, Lines({UsageLine}));
  }
}

TEST_F(Dirpin, MissingFileDirectoryAndEmptyNamePrintMissingFileLine) {
  std::string missing = Dir.File("missing.xml");
  for (const std::string& name : {missing, Dir.Path(), std::string()}) {
    ProcessResult result = Run({name, "C:\\tessaly"});
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output, Lines({name + " doesn't exist", UsageLine}));
  }
  EXPECT_FALSE(fs::exists(missing)) << "nothing is created";
}

TEST_F(Dirpin, ZeroByteFileBecomesNewConfiguration) {
  std::string path = Config("");
  ProcessResult result = Run({path, "C:\\tessaly\\"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, "");
  EXPECT_EQ(ReadFileBytes(path), WrittenConfig("C:\\tessaly\\"));
}

TEST_F(Dirpin, ArgumentsAfterTheSecondAreIgnored) {
  std::string path = Config("");
  ProcessResult result = Run({path, "/opt/tessaly", "extra", "more"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), WrittenConfig("/opt/tessaly"));
}

TEST_F(Dirpin, EqualValueLeavesFileUntouched) {
  // A layout the writer would change: proof that nothing was written.
  const std::string original = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG>\n"
                               "<EnvironmentOptions><TessalyDirectory Value=\"/opt/t\"/>"
                               "</EnvironmentOptions>\n</CONFIG>\n";
  std::string path = Config(original);
  auto before = fs::last_write_time(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProcessResult result = Run({path, "/opt/t"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, "");
  EXPECT_EQ(ReadFileBytes(path), original);
  EXPECT_EQ(fs::last_write_time(path), before);
}

TEST_F(Dirpin, ValuesDifferingInCaseOrEmptyAreWritten) {
  struct Case {
    std::string Stored, Given;
  } cases[] = {{"/opt/T", "/opt/t"}, {"/opt/t", ""}};
  for (const Case& c : cases) {
    std::string path = Config("<CONFIG><EnvironmentOptions><TessalyDirectory Value=\"" + c.Stored +
                              "\"/></EnvironmentOptions></CONFIG>");
    ProcessResult result = Run({path, c.Given});
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(ReadFileBytes(path), WrittenConfig(c.Given));
  }
  // An empty value for a setting the file does not hold yet is written all the same.
  std::string path = Config("<CONFIG/>", "without.xml");
  EXPECT_EQ(Run({path, ""}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), WrittenConfig(""));
  EXPECT_NE(ReadFileBytes(path).find("Value=\"\""), std::string::npos);
}

TEST_F(Dirpin, MissingElementsAreAppendedLast) {
  std::string path = Config("<CONFIG><Other/><EnvironmentOptions><Last/></EnvironmentOptions>"
                            "</CONFIG>");
  EXPECT_EQ(Run({path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                     "  <Other/>" + CRLF + "  <EnvironmentOptions>" + CRLF +
                                     "    <Last/>" + CRLF + "    <TessalyDirectory Value=\"d\"/>" +
                                     CRLF + "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF);

  path = Config("<CONFIG><First a=\"1\"/></CONFIG>", "second.xml");
  EXPECT_EQ(Run({path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                     "  <First a=\"1\"/>" + CRLF + "  <EnvironmentOptions>" + CRLF +
                                     "    <TessalyDirectory Value=\"d\"/>" + CRLF +
                                     "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF);
}

TEST_F(Dirpin, RewriteKeepsCommentsAndReferencesAndDropsDeclarations) {
  std::string path = Config(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<!DOCTYPE CONFIG [<!ENTITY e \"x\">]>\n"
      "<?app data?>\n"
      "<!-- top -->\n"
      "<CONFIG Version=\"2\">\n"
      "  <!-- inside -->\n"
      "  <Paths Search=\"a&#38;b&#13;&#10;c\" Sep=\"&lt;&amp;&gt;\">x&#x41;y &amp; z</Paths>\n"
      "  <Letter>&#65;</Letter>\n"
      "  <Word>&e;</Word>\n"
      "  <?skip me?>\n"
      "  <EnvironmentOptions><TessalyDirectory Value=\"old\"/></EnvironmentOptions>\n"
      "</CONFIG>\n");
  ProcessResult result = Run({path, "new"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(ReadFileBytes(path),
            "<?xml version=\"1.0\"?>" + CRLF + "<!-- top -->" + CRLF + "<CONFIG Version=\"2\">" +
                CRLF + "  <!-- inside -->" + CRLF +
                "  <Paths Search=\"a&#38;b&#13;&#10;c\" Sep=\"&lt;&amp;&gt;\">x&#x41;y &amp; "
                "z</Paths>" +
                CRLF + "  <Letter>&#65;</Letter>" + CRLF + "  <Word>&e;</Word>" + CRLF +
                "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"new\"/>" + CRLF +
                "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF);
}

// A file that an earlier dirpin wrote, with a line end before a reference alone in its
// element and indentation after it, keeps its text from the first rewrite on: the second
// changes nothing but the value.
TEST_F(Dirpin, ReferenceAloneInAnElementKeepsItsTextOverRewrites) {
  auto File = [](const std::string& Letter, const std::string& Value) {
    return "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF + "  <Letter>" + Letter +
           "</Letter>" + CRLF + "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"" +
           Value + "\"/>" + CRLF + "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF;
  };
  std::string path = Config(File(CRLF + "&#65;  ", "old"));
  ASSERT_EQ(Run({path, "one"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), File("&#65;  ", "one"));
  ASSERT_EQ(Run({path, "two"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), File("&#65;  ", "two"));
}

TEST_F(Dirpin, MalformedFileIsReportedAndKept) {
  // Behind a byte order mark, positions count from the byte after it.
  for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
    const std::string original = mark + "<CONFIG>\n  <EnvironmentOptions>\n</CONFIG>\n";
    std::string path = Config(original);
    ProcessResult result = Run({path, "d"});
    EXPECT_EQ(result.ExitCode, 217);
    EXPECT_EQ(ReportedError(result.Output),
              "EXMLReadError : " + path +
                  "(3,9) Error: Unmatching element end tag (expected \"</EnvironmentOptions>\", "
                  "found \"</CONFIG>\", start tag at 2,4)");
    EXPECT_EQ(ReadFileBytes(path), original);
  }
}

// Editors on Windows start UTF-8 files with a byte order mark. It is read past, and a
// rewrite writes no mark.
TEST_F(Dirpin, ByteOrderMarkIsAcceptedAndNotWrittenBack) {
  const std::string Mark = "\xEF\xBB\xBF";
  const std::string equal = Mark + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CONFIG>"
                                   "<EnvironmentOptions><TessalyDirectory Value=\"d\"/>"
                                   "</EnvironmentOptions></CONFIG>\r\n";
  std::string path = Config(equal);
  EXPECT_EQ(Run({path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), equal) << "an equal value leaves the file as it is";
  ProcessResult result = Run({path, "C:\\Tessaly\\"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(ReadFileBytes(path), WrittenConfig("C:\\Tessaly\\"));

  path = Config(Mark, "only-mark.xml"); // an empty file, as an editor saves it
  EXPECT_EQ(Run({path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(path), WrittenConfig("d"));
}

TEST_F(Dirpin, DuplicateAttributeIsRefusedAndKept) {
  const std::string original = "<CONFIG>\r\n  <EnvironmentOptions>\r\n    <TessalyDirectory "
                               "Value=\"C:\\a\" Value=\"C:\\b\"/>\r\n";
  std::string path = Config(original + "  </EnvironmentOptions>\r\n</CONFIG>\r\n");
  ProcessResult result = Run({path, "C:\\a"});
  EXPECT_EQ(result.ExitCode, 217);
  EXPECT_EQ(ReportedError(result.Output),
            "EXMLReadError : " + path + "(3,36) Error: Duplicate attribute \"Value\"");
  EXPECT_EQ(ReadFileBytes(path), original + "  </EnvironmentOptions>\r\n</CONFIG>\r\n");
}

// Bytes below 32 (and 127) from the file or its name are shown as character references:
// every message stays one printable line.
TEST_F(Dirpin, ControlBytesInMessagesAreCharacterReferences) {
  std::string path = Config("<CONFIG a=\"x" + std::string(1, '\0') + "\"/>");
  ProcessResult result = Run({path, "d"});
  EXPECT_EQ(result.ExitCode, 217);
  EXPECT_EQ(ReportedError(result.Output),
            "EXMLReadError : " + path + "(1,13) Error: Expected \"\"\", found \"&#0;\"");

  const std::string missing = Dir.File("new\nline\tand\x7f.xml");
  result = Run({missing, "d"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output,
            Lines({Dir.File("new&#10;line&#9;and&#127;.xml") + " doesn't exist", UsageLine}));
#ifndef _WIN32 // Windows file names cannot hold these bytes
  path = Config("<settings/>", "two\nlines.xml");
  result = Run({path, "d"});
  EXPECT_EQ(result.ExitCode, 217);
  EXPECT_EQ(ReportedError(result.Output), "EXMLConfigError : The root element of \"" +
                                              Dir.File("two&#10;lines.xml") +
                                              "\" is \"settings\", not \"CONFIG\"");
  path = Config("<a", "two\rlines.xml");
  result = Run({path, "d"});
  EXPECT_EQ(ReportedError(result.Output),
            "EXMLReadError : " + Dir.File("two&#13;lines.xml") +
                "(1,3) Error: Expected letter, \"_\" or \":\" for name, found \"&#0;\"");
#endif
}

TEST_F(Dirpin, ForeignRootIsRefusedAndKept) {
  const std::string original = "<settings><EnvironmentOptions/></settings>";
  std::string path = Config(original);
  ProcessResult result = Run({path, "d"});
  EXPECT_EQ(result.ExitCode, 217);
  EXPECT_EQ(ReportedError(result.Output), "EXMLConfigError : The root element of \"" + path +
                                              "\" is \"settings\", not \"CONFIG\"");
  EXPECT_EQ(ReadFileBytes(path), original);
}

// An entity reference named like a step of the setting's path is no element to walk into.
TEST_F(Dirpin, NonElementOnThePathIsRefusedAndKept) {
  const struct {
    std::string Original, Node;
  } cases[] = {
      {"<CONFIG>&EnvironmentOptions;</CONFIG>", "EnvironmentOptions"},
      {"<CONFIG><EnvironmentOptions>&TessalyDirectory;</EnvironmentOptions></CONFIG>",
       "TessalyDirectory"},
  };
  for (const auto& c : cases) {
    std::string path = Config(c.Original);
    ProcessResult result = Run({path, "d"});
    EXPECT_EQ(result.ExitCode, 217);
    EXPECT_EQ(ReportedError(result.Output),
              "EXMLConfigError : Path \"EnvironmentOptions/TessalyDirectory/Value\" meets the "
              "non-element node \"" +
                  c.Node + "\"");
    EXPECT_EQ(ReadFileBytes(path), c.Original);
  }
}

TEST_F(Dirpin, ReadOnlyFile) {
  const std::string original = "<CONFIG><EnvironmentOptions><TessalyDirectory Value=\"same\"/>"
                               "</EnvironmentOptions></CONFIG>";
  std::string path = Config(original);
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  ProcessResult equal = Run({path, "same"});
  EXPECT_EQ(equal.ExitCode, 0) << "no write is tried for an equal value";
  EXPECT_EQ(equal.Output, "");

  ProcessResult differing = Run({path, "other"});
  EXPECT_EQ(differing.ExitCode, 217);
  EXPECT_EQ(ReportedError(differing.Output),
            "EFCreateError : Unable to create file \"" + path + "\"");
  EXPECT_EQ(ReadFileBytes(path), original);
}

TEST_F(Dirpin, FileHeldByAnotherProgram) {
  const std::string original = "<CONFIG/>";
  std::string path = Config(original);
  {
    FileHolder writer(path, /*AsWriter=*/true);
    ASSERT_TRUE(writer.Holding());
    ProcessResult result = Run({path, "d"});
    EXPECT_EQ(result.ExitCode, 217);
    EXPECT_EQ(ReportedError(result.Output), "EFOpenError : Unable to open file \"" + path + "\"");
  }
  {
    FileHolder reader(path, /*AsWriter=*/false);
    ASSERT_TRUE(reader.Holding());
    ProcessResult result = Run({path, "d"});
    EXPECT_EQ(result.ExitCode, 217);
    EXPECT_EQ(ReportedError(result.Output),
              "EFCreateError : Unable to create file \"" + path + "\"");
  }
  EXPECT_EQ(ReadFileBytes(path), original);
  EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"}) << "a stray file";
}

#ifdef _WIN32
// Windows takes the arguments from the wide command line as UTF-8 and converts file names
// to the ANSI code page (1252 under the test's wine prefix) only for the file system.
TEST_F(Dirpin, NonAsciiNamesAndValuesOnWindows) {
  const std::string folder = Dir.Path() + "/Ren\xC3\xA9";
  fs::create_directory(fs::u8path(folder));
  const std::string path = folder + "/cfg.xml";
  WriteFileBytes(path, "");
  ProcessResult result = Run({path, "C:\\Users\\Ren\xC3\xA9\\Tessaly"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(ReadFileBytes(path), WrittenConfig("C:\\Users\\Ren\xC3\xA9\\Tessaly"))
      << "the value lands as UTF-8";

  // A name the code page cannot express is reported as missing, never as another file.
  const std::string unknown = Dir.Path() + "/\xE4\xB8\xAD.xml";
  WriteFileBytes(unknown, "");
  result = Run({unknown, "d"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, Lines({unknown + " doesn't exist", UsageLine}));
  EXPECT_EQ(ReadFileBytes(unknown), "");
}
#endif

#ifdef _WIN32
// An installer runs dirpin from a batch file through cmd and quotes the directories it
// passes, which often end in a backslash ("%~dp0"). The batch file stands beside a copy of
// dirpin in a folder with spaces and characters beyond ASCII in its name, which is what
// %~dp0 gives.
TEST_F(Dirpin, ArgumentsFromABatchFileKeepTheirBackslashes) {
  const std::string folder = Dir.File("Tessaly Setup Ren\xC3\xA9 \xE2\x82\xAC");
  fs::create_directory(fs::u8path(folder));
  fs::copy_file(fs::u8path(DIRPIN_EXE), fs::u8path(folder + "/dirpin.exe"));
  const std::string batchFolder = fs::u8path(folder).make_preferred().u8string() + "\\";
  const struct {
    const char* Arguments; // after the configuration file's name
    std::string Value;
  } cases[] = {
      {"\"C:\\Program Files\\Tessaly\\\"", "C:\\Program Files\\Tessaly\\"},
      {"\"%~dp0\"", batchFolder},
      {"\"C:\\T\\\" extra", "C:\\T\\"},
      {"C:\\T\\", "C:\\T\\"},
      {"\"a b\"c", "a bc"},
      {"\"\"", ""},
      {"\"%~dp0Tessaly\\\"  \"D:\\more\\\" last\\", batchFolder + "Tessaly\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments);
    WriteFileBytes(folder + "/cfg.xml", "<CONFIG><EnvironmentOptions><TessalyDirectory "
                                        "Value=\"old\"/></EnvironmentOptions></CONFIG>");
    WriteFileBytes(folder + "/run.bat",
                   "@\"%~dp0dirpin.exe\" \"%~dp0cfg.xml\" " + std::string(c.Arguments) + "\r\n");
    ProcessResult result = RunCommandLine("cmd.exe /c \"" + batchFolder + "run.bat\"");
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(result.Output, "");
    EXPECT_EQ(ReadFileBytes(folder + "/cfg.xml"), WrittenConfig(c.Value));
  }
}
#endif

} // namespace
} // namespace test
} // namespace tes
