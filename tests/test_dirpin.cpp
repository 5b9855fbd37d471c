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
  std::string Out;
  for (const std::string& Text : Texts)
    Out += Text + LineEnd;
  return Out;
}

class Dirpin : public testing::Test {
protected:
  ProcessResult Run(const std::vector<std::string>& Arguments) {
    ProcessResult Result = RunProcess(DIRPIN_EXE, Arguments);
    EXPECT_EQ(Result.Errors, "") << "dirpin never writes to standard error";
    return Result;
  }

  std::string Config(const std::string& Bytes, const std::string& Name = "cfg.xml") {
    return Dir.Write(Name, Bytes);
  }

  // Splits the exception report into its lines and checks its fixed layout; returns the
  // second line (class name and message).
  static std::string ReportedError(const std::string& Output) {
    std::vector<std::string> Lines;
    std::string::size_type Start = 0, End;
    while ((End = Output.find(LineEnd, Start)) != std::string::npos) {
      Lines.push_back(Output.substr(Start, End - Start));
      Start = End + LineEnd.size();
    }
    EXPECT_EQ(Start, Output.size()) << "every line ends with the line end";
    std::string Hex = "[0-9A-F]{" + std::to_string(sizeof(void*) * 2) + "}";
    EXPECT_GE(Lines.size(), 4u) << Output;
    if (Lines.size() < 4)
      return "";
    std::smatch First;
    EXPECT_TRUE(std::regex_match(
        Lines[0], First, std::regex("An unhandled exception occurred at \\$(" + Hex + ") :")))
        << Lines[0];
    EXPECT_EQ(Lines[2], "  $" + std::string(First.size() > 1 ? First[1].str() : ""));
    if (Lines.size() > 4) {
      EXPECT_NE(Lines[3], Lines[2]) << "the raise address starts the frame lines once";
    }
    EXPECT_LE(Lines.size(), 3u + 16u + 1u);
    // Every frame listed is a code address (a walk past the stack's end reads zeros).
    for (size_t I = 3; I + 1 < Lines.size(); ++I) {
      EXPECT_TRUE(std::regex_match(Lines[I], std::regex("  \\$" + Hex))) << Lines[I];
      EXPECT_NE(Lines[I], "  $" + std::string(sizeof(void*) * 2, '0'));
    }
    EXPECT_EQ(Lines.back(), "");
    return Lines[1];
  }

  TempDir Dir;
};

// Fewer than two arguments print the usage line; --version and --help (and their short
// forms) are options only as the one and only argument.
TEST_F(Dirpin, FewerThanTwoArgumentsPrintUsageVersionOrHelp) {
  const std::string Version = Lines({"dirpin " DIRPIN_VERSION});
  const std::string Help =
      Lines({UsageLine,
             "Records <tessalydir> as the Tessaly directory (the attribute Value of "
             "EnvironmentOptions/TessalyDirectory) in the existing XML configuration file "
             "<xmlfile>.",
#ifdef _WIN32
             "See README.txt beside dirpin.exe."});
#else
             "See the manual page: man dirpin"});
#endif
  const std::string Usage = Lines({UsageLine});
  const struct {
    std::vector<std::string> Arguments;
    const std::string& Output;
  } Cases[] = {
      {{}, Usage},
      {{"only-one"}, Usage},
      {{"--version"}, Version},
      {{"-V"}, Version},
      {{"--help"}, Help},
      {{"-h"}, Help},
      {{"/?"}, Help},
      // Only the exact spellings.
      {{"-v"}, Usage},
      {{"--VERSION"}, Usage},
      {{"--version=1"}, Usage},
      {{"-help"}, Usage},
      {{"-?"}, Usage},
      {{""}, Usage},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Arguments.empty() ? "(none)" : C.Arguments[0]);
    ProcessResult Result = Run(C.Arguments);
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Output, C.Output);
  }
}

// With two arguments the options are a file name and a directory like any other.
TEST_F(Dirpin, OptionsWithASecondArgumentAreAFileNameAndADirectory) {
  for (const std::string Option : {"--version", "-V", "--help", "-h", "/?"}) {
    SCOPED_TRACE(Option);
    ProcessResult Result = Run({Option, "/opt/tessaly"});
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Output, Lines({Option + " doesn't exist", UsageLine}));
    const std::string Path = Config("");
    Result = Run({Path, Option});
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(Option));
  }
}

TEST_F(Dirpin, MissingFileDirectoryAndEmptyNamePrintMissingFileLine) {
  std::string Missing = Dir.File("missing.xml");
  for (const std::string& Name : {Missing, Dir.Path(), std::string()}) {
    ProcessResult Result = Run({Name, "C:\\tessaly"});
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Output, Lines({Name + " doesn't exist", UsageLine}));
  }
  EXPECT_FALSE(fs::exists(Missing)) << "nothing is created";
}

TEST_F(Dirpin, ZeroByteFileBecomesNewConfiguration) {
  std::string Path = Config("");
  ProcessResult Result = Run({Path, "C:\\tessaly\\"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("C:\\tessaly\\"));
}

TEST_F(Dirpin, ArgumentsAfterTheSecondAreIgnored) {
  std::string Path = Config("");
  ProcessResult Result = Run({Path, "/opt/tessaly", "extra", "more"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("/opt/tessaly"));
}

TEST_F(Dirpin, EqualValueLeavesFileUntouched) {
  // A layout the writer would change: proof that nothing was written.
  const std::string Original = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG>\n"
                               "<EnvironmentOptions><TessalyDirectory Value=\"/opt/t\"/>"
                               "</EnvironmentOptions>\n</CONFIG>\n";
  std::string Path = Config(Original);
  auto Before = fs::last_write_time(Path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProcessResult Result = Run({Path, "/opt/t"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(ReadFileBytes(Path), Original);
  EXPECT_EQ(fs::last_write_time(Path), Before);
}

TEST_F(Dirpin, ValuesDifferingInCaseOrEmptyAreWritten) {
  struct Case {
    std::string Stored, Given;
  } Cases[] = {{"/opt/T", "/opt/t"}, {"/opt/t", ""}};
  for (const Case& C : Cases) {
    std::string Path = Config("<CONFIG><EnvironmentOptions><TessalyDirectory Value=\"" + C.Stored +
                              "\"/></EnvironmentOptions></CONFIG>");
    ProcessResult Result = Run({Path, C.Given});
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(C.Given));
  }
  // An empty value for a setting the file does not hold yet is written all the same.
  std::string Path = Config("<CONFIG/>", "without.xml");
  EXPECT_EQ(Run({Path, ""}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), WrittenConfig(""));
  EXPECT_NE(ReadFileBytes(Path).find("Value=\"\""), std::string::npos);
}

TEST_F(Dirpin, MissingElementsAreAppendedLast) {
  std::string Path = Config("<CONFIG><Other/><EnvironmentOptions><Last/></EnvironmentOptions>"
                            "</CONFIG>");
  EXPECT_EQ(Run({Path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                     "  <Other/>" + CRLF + "  <EnvironmentOptions>" + CRLF +
                                     "    <Last/>" + CRLF + "    <TessalyDirectory Value=\"d\"/>" +
                                     CRLF + "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF);

  Path = Config("<CONFIG><First a=\"1\"/></CONFIG>", "second.xml");
  EXPECT_EQ(Run({Path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), "<?xml version=\"1.0\"?>" + CRLF + "<CONFIG>" + CRLF +
                                     "  <First a=\"1\"/>" + CRLF + "  <EnvironmentOptions>" + CRLF +
                                     "    <TessalyDirectory Value=\"d\"/>" + CRLF +
                                     "  </EnvironmentOptions>" + CRLF + "</CONFIG>" + CRLF);
}

TEST_F(Dirpin, RewriteKeepsTheDocumentTypeCommentsInstructionsAndReferences) {
  std::string Path = Config(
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
  ProcessResult Result = Run({Path, "new"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_EQ(
      ReadFileBytes(Path),
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + CRLF +
          "<!DOCTYPE CONFIG [<!ENTITY e \"x\">]>" + CRLF + "<?app data?>" + CRLF + "<!-- top -->" +
          CRLF + "<CONFIG Version=\"2\">" + CRLF + "  <!-- inside -->" + CRLF +
          "  <Paths Search=\"a&#38;b&#13;&#10;c\" Sep=\"&lt;&amp;&gt;\">x&#x41;y &amp; "
          "z</Paths>" +
          CRLF + "  <Letter>&#65;</Letter>" + CRLF + "  <Word>&e;</Word>" + CRLF + "  <?skip me?>" +
          CRLF + "  <EnvironmentOptions>" + CRLF + "    <TessalyDirectory Value=\"new\"/>" + CRLF +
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
  std::string Path = Config(File(CRLF + "&#65;  ", "old"));
  ASSERT_EQ(Run({Path, "one"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), File("&#65;  ", "one"));
  ASSERT_EQ(Run({Path, "two"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), File("&#65;  ", "two"));
}

TEST_F(Dirpin, MalformedFileIsReportedAndKept) {
  // Behind a byte order mark, positions count from the byte after it.
  for (const std::string Mark : {"", "\xEF\xBB\xBF"}) {
    const std::string Original = Mark + "<CONFIG>\n  <EnvironmentOptions>\n</CONFIG>\n";
    std::string Path = Config(Original);
    ProcessResult Result = Run({Path, "d"});
    EXPECT_EQ(Result.ExitCode, 217);
    EXPECT_EQ(ReportedError(Result.Output),
              "EXMLReadError : " + Path +
                  "(3,9) Error: Unmatching element end tag (expected \"</EnvironmentOptions>\", "
                  "found \"</CONFIG>\", start tag at 2,4)");
    EXPECT_EQ(ReadFileBytes(Path), Original);
  }
}

// Editors on Windows start UTF-8 files with a byte order mark. It is read past, and a
// rewrite writes no mark.
TEST_F(Dirpin, ByteOrderMarkIsAcceptedAndNotWrittenBack) {
  const std::string Mark = "\xEF\xBB\xBF";
  const std::string Equal = Mark + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CONFIG>"
                                   "<EnvironmentOptions><TessalyDirectory Value=\"d\"/>"
                                   "</EnvironmentOptions></CONFIG>\r\n";
  std::string Path = Config(Equal);
  EXPECT_EQ(Run({Path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), Equal) << "an equal value leaves the file as it is";
  ProcessResult Result = Run({Path, "C:\\Tessaly\\"});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  std::string Written = WrittenConfig("C:\\Tessaly\\");
  Written.insert(Written.find("?>"), " encoding=\"UTF-8\"");
  EXPECT_EQ(ReadFileBytes(Path), Written);

  Path = Config(Mark, "only-mark.xml"); // an empty file, as an editor saves it
  EXPECT_EQ(Run({Path, "d"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path), WrittenConfig("d"));
}

TEST_F(Dirpin, DuplicateAttributeIsRefusedAndKept) {
  const std::string Original = "<CONFIG>\r\n  <EnvironmentOptions>\r\n    <TessalyDirectory "
                               "Value=\"C:\\a\" Value=\"C:\\b\"/>\r\n";
  std::string Path = Config(Original + "  </EnvironmentOptions>\r\n</CONFIG>\r\n");
  ProcessResult Result = Run({Path, "C:\\a"});
  EXPECT_EQ(Result.ExitCode, 217);
  EXPECT_EQ(ReportedError(Result.Output),
            "EXMLReadError : " + Path + "(3,36) Error: Duplicate attribute \"Value\"");
  EXPECT_EQ(ReadFileBytes(Path), Original + "  </EnvironmentOptions>\r\n</CONFIG>\r\n");
}

// Bytes below 32 (and 127) from the file or its name are shown as character references:
// every message stays one printable line.
TEST_F(Dirpin, ControlBytesInMessagesAreCharacterReferences) {
  std::string Path = Config("<CONFIG a=\"x" + std::string(1, '\0') + "\"/>");
  ProcessResult Result = Run({Path, "d"});
  EXPECT_EQ(Result.ExitCode, 217);
  EXPECT_EQ(ReportedError(Result.Output),
            "EXMLReadError : " + Path + "(1,13) Error: Expected \"\"\", found \"&#0;\"");

  const std::string Missing = Dir.File("new\nline\tand\x7f.xml");
  Result = Run({Missing, "d"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output,
            Lines({Dir.File("new&#10;line&#9;and&#127;.xml") + " doesn't exist", UsageLine}));
#ifndef _WIN32 // Windows file names cannot hold these bytes
  Path = Config("<settings/>", "two\nlines.xml");
  Result = Run({Path, "d"});
  EXPECT_EQ(Result.ExitCode, 217);
  EXPECT_EQ(ReportedError(Result.Output), "EXMLConfigError : The root element of \"" +
                                              Dir.File("two&#10;lines.xml") +
                                              "\" is \"settings\", not \"CONFIG\"");
  Path = Config("<a", "two\rlines.xml");
  Result = Run({Path, "d"});
  EXPECT_EQ(ReportedError(Result.Output),
            "EXMLReadError : " + Dir.File("two&#13;lines.xml") +
                "(1,3) Error: Expected letter, \"_\" or \":\" for name, found \"&#0;\"");
#endif
}

TEST_F(Dirpin, ForeignRootIsRefusedAndKept) {
  const std::string Original = "<settings><EnvironmentOptions/></settings>";
  std::string Path = Config(Original);
  ProcessResult Result = Run({Path, "d"});
  EXPECT_EQ(Result.ExitCode, 217);
  EXPECT_EQ(ReportedError(Result.Output), "EXMLConfigError : The root element of \"" + Path +
                                              "\" is \"settings\", not \"CONFIG\"");
  EXPECT_EQ(ReadFileBytes(Path), Original);
}

// An entity reference named like a step of the setting's path is no element to walk into.
TEST_F(Dirpin, NonElementOnThePathIsRefusedAndKept) {
  const struct {
    std::string Original, Node;
  } Cases[] = {
      {"<CONFIG>&EnvironmentOptions;</CONFIG>", "EnvironmentOptions"},
      {"<CONFIG><EnvironmentOptions>&TessalyDirectory;</EnvironmentOptions></CONFIG>",
       "TessalyDirectory"},
  };
  for (const auto& C : Cases) {
    std::string Path = Config(C.Original);
    ProcessResult Result = Run({Path, "d"});
    EXPECT_EQ(Result.ExitCode, 217);
    EXPECT_EQ(ReportedError(Result.Output),
              "EXMLConfigError : Path \"EnvironmentOptions/TessalyDirectory/Value\" meets the "
              "non-element node \"" +
                  C.Node + "\"");
    EXPECT_EQ(ReadFileBytes(Path), C.Original);
  }
}

TEST_F(Dirpin, ReadOnlyFile) {
  const std::string Original = "<CONFIG><EnvironmentOptions><TessalyDirectory Value=\"same\"/>"
                               "</EnvironmentOptions></CONFIG>";
  std::string Path = Config(Original);
  fs::permissions(Path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  ProcessResult Equal = Run({Path, "same"});
  EXPECT_EQ(Equal.ExitCode, 0) << "no write is tried for an equal value";
  EXPECT_EQ(Equal.Output, "");

  ProcessResult Differing = Run({Path, "other"});
  EXPECT_EQ(Differing.ExitCode, 217);
  EXPECT_EQ(ReportedError(Differing.Output),
            "EFCreateError : Unable to create file \"" + Path + "\"");
  EXPECT_EQ(ReadFileBytes(Path), Original);
}

TEST_F(Dirpin, FileHeldByAnotherProgram) {
  const std::string Original = "<CONFIG/>";
  std::string Path = Config(Original);
  {
    FileHolder Writer(Path, /*AsWriter=*/true);
    ASSERT_TRUE(Writer.Holding());
    ProcessResult Result = Run({Path, "d"});
    EXPECT_EQ(Result.ExitCode, 217);
    EXPECT_EQ(ReportedError(Result.Output),
              "EFOpenError : Unable to open file \"" + Path + "\": another program is using it");
  }
  {
    FileHolder Reader(Path, /*AsWriter=*/false);
    ASSERT_TRUE(Reader.Holding());
    ProcessResult Result = Run({Path, "d"});
    EXPECT_EQ(Result.ExitCode, 217);
    EXPECT_EQ(ReportedError(Result.Output),
              "EWriteError : Unable to write file \"" + Path + "\": another program is using it");
  }
  EXPECT_EQ(ReadFileBytes(Path), Original);
  EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"cfg.xml"}) << "a stray file";
}

#ifdef _WIN32
// An installer runs dirpin from a batch file through cmd and quotes the directories it
// passes, which often end in a backslash ("%~dp0"). The batch file stands beside a copy of
// dirpin in a folder with spaces and characters beyond ASCII in its name, which is what
// %~dp0 gives.
TEST_F(Dirpin, ArgumentsFromABatchFileKeepTheirBackslashes) {
  const std::string Folder = Dir.File("Tessaly Setup Ren\xC3\xA9 \xE2\x82\xAC");
  fs::create_directory(fs::u8path(Folder));
  fs::copy_file(fs::u8path(DIRPIN_EXE), fs::u8path(Folder + "/dirpin.exe"));
  const std::string BatchFolder = fs::u8path(Folder).make_preferred().u8string() + "\\";
  const struct {
    const char* Arguments; // after the configuration file's name
    std::string Value;
  } Cases[] = {
      {"\"C:\\Program Files\\Tessaly\\\"", "C:\\Program Files\\Tessaly\\"},
      {"\"%~dp0\"", BatchFolder},
      {"\"C:\\T\\\" extra", "C:\\T\\"},
      {"C:\\T\\", "C:\\T\\"},
      {"\"a b\"c", "a bc"},
      {"\"\"", ""},
      {"\"%~dp0Tessaly\\\"  \"D:\\more\\\" last\\", BatchFolder + "Tessaly\\"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Arguments);
    WriteFileBytes(Folder + "/cfg.xml", "<CONFIG><EnvironmentOptions><TessalyDirectory "
                                        "Value=\"old\"/></EnvironmentOptions></CONFIG>");
    WriteFileBytes(Folder + "/run.bat",
                   "@\"%~dp0dirpin.exe\" \"%~dp0cfg.xml\" " + std::string(C.Arguments) + "\r\n");
    ProcessResult Result = RunCommandLine("cmd.exe /c \"" + BatchFolder + "run.bat\"");
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(ReadFileBytes(Folder + "/cfg.xml"), WrittenConfig(C.Value));
  }
}
#endif

} // namespace
} // namespace test
} // namespace tes
