// The tool as shipped against dirpin_plain, the same tool built with every mechanism added
// for speed off (no threads, no huge pages, every switch of support/Tuning.h off): on
// generated documents, small ones and ones large enough to be read and written in pieces,
// well-formed and cut short, both must print the same, end with the same status and leave
// the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/DirpinOutput.h"
#include "tests/TestProcess.h"

namespace tes {
namespace test {
namespace {

// Builds a configuration document from a seed, with every construct the reader keeps or
// drops: declarations, entities and references of every kind, comments, processing
// instructions, CDATA, repeated and case-varied names, many attributes and deep nesting.
class TDocumentMaker {
public:
  explicit TDocumentMaker(std::uint32_t Seed) : FRandom(Seed) {}

  std::string Make(std::size_t Bytes) {
    std::string Text;
    if (Chance(2))
      Text += Pick({"<?xml version=\"1.0\"?>\r\n", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
                    "\xEF\xBB\xBF<?xml version='1.0' standalone='yes'?>"});
    const bool Entities = Chance(2);
    if (Entities)
      Text += "<!DOCTYPE CONFIG [<!ENTITY e \"ent &amp; text\"><!ELEMENT CONFIG ANY>"
              "<!ATTLIST CONFIG a CDATA #IMPLIED>]>\r\n";
    Text += "<CONFIG" + Attributes(Entities) + ">";
    if (Chance(2))
      Text += "<EnvironmentOptions><TessalyDirectory Value=\"" +
              Pick({"C:\\Tessaly", "same", "x &amp; y", ""}) + "\"/></EnvironmentOptions>";
    while (Text.size() < Bytes)
      Text += Element(Entities, 0);
    Text += "</CONFIG>";
    if (Chance(3))
      Text += "\r\n<!-- after -->\r\n";
    return Text;
  }

  std::size_t Below(std::size_t Limit) { return FRandom() % Limit; }
  bool Chance(unsigned OneIn) { return FRandom() % OneIn == 0; }
  std::string Pick(std::vector<std::string> Choices) { return Choices[Below(Choices.size())]; }

private:
  std::string Name() {
    static const std::vector<std::string> Names = {"Item", "item", "Property0001", "Property0002",
                                                   "a",    "_x",   "ns:e",         "Long.Name-1"};
    return Names[Below(Names.size())];
  }

  std::string Value(bool Entities) {
    std::string Value;
    for (std::size_t I = Below(5); I > 0; --I)
      Value += Pick({"text", " ", "&amp;", "&lt;&gt;", "&quot;", "&apos;", "&#65;", "&#x42;",
                     "\xC3\xA4", "\t", Entities ? "&e;" : "plain"});
    return Value;
  }

  std::string Attributes(bool Entities) {
    std::string Text;
    const std::size_t Count = Chance(8) ? 12 : Below(4);
    for (std::size_t I = 0; I < Count; ++I)
      Text += " " + std::string(I == 0 ? Pick({"Value", "Name", "a"}) : "A" + std::to_string(I)) +
              "=" + (Chance(2) ? "\"" + Value(Entities) + "\"" : "'" + Value(Entities) + "'");
    return Text;
  }

  std::string Element(bool Entities, int Depth) {
    switch (Below(Depth > 6 ? 6 : 9)) {
    case 0:
      return "<!-- comment " + std::to_string(Below(100)) + " -->";
    case 1:
      return "<?pi data?>";
    case 2:
      return "<![CDATA[<raw> & ]]>";
    case 3:
      return "\r\n  " + Value(Entities);
    case 4:
    case 5: {
      const std::string N = Name();
      return "<" + N + Attributes(Entities) + "/>";
    }
    default: {
      const std::string N = Name();
      std::string Text = "<" + N + Attributes(Entities) + ">";
      for (std::size_t I = Below(6); I > 0; --I)
        Text += Element(Entities, Depth + 1);
      return Text + "</" + N + ">";
    }
    }
  }

  std::mt19937 FRandom;
};

struct TRun {
  int ExitCode;
  std::string Output;
  std::string Bytes;
};

TRun RunOn(const std::string& Program, const std::string& Document, const std::string& Value) {
  TempDir Dir;
  const std::string Path = Dir.Write("cfg.xml", Document);
  const ProcessResult Result = RunProcess(Program, {Path, Value});
  // Messages name the file: the same name for both.
  std::string Output = ReportedError(Result.Output);
  for (std::string::size_type At; (At = Output.find(Dir.Path())) != std::string::npos;)
    Output.replace(At, Dir.Path().size(), "<dir>");
  return {Result.ExitCode, Output, ReadFileBytes(Path)};
}

TEST(PlainPeer, GivesTheSameResultsAsTheToolAsShipped) {
  int Edited = 0;
  int Refused = 0;
  for (std::uint32_t Seed = 1; Seed <= 40; ++Seed) {
    TDocumentMaker Maker(Seed);
    // Every fifth large enough for reading ahead (over 1 MiB of content) and writing in
    // pieces on several threads.
    std::string Document = Maker.Make(Seed % 5 == 0 ? 3 * 1024 * 1024 : 200 + Maker.Below(20000));
    if (Seed % 3 == 0) // cut short somewhere: an error at the same place
      Document.resize(Maker.Below(Document.size()));
    const std::string Value = Maker.Pick({"same", "C:\\Tessaly", "a&b<c>\"d'", "\xC3\xA4"});
    SCOPED_TRACE("seed " + std::to_string(Seed) + ", " + std::to_string(Document.size()) +
                 " bytes");
    const TRun Shipped = RunOn(DIRPIN_EXE, Document, Value);
    const TRun Plain = RunOn(DIRPIN_PLAIN_EXE, Document, Value);
    EXPECT_EQ(Plain.ExitCode, Shipped.ExitCode);
    EXPECT_EQ(Plain.Output, Shipped.Output);
    EXPECT_TRUE(Plain.Bytes == Shipped.Bytes) << "the files differ";
    (Shipped.ExitCode == 0 ? Edited : Refused)++;
  }
  // Both sides of the comparison were reached.
  EXPECT_GT(Edited, 10);
  EXPECT_GT(Refused, 5);
}

} // namespace
} // namespace test
} // namespace tes
