// What another parser reads after dirpin's edit: libxml2 reads each document before and
// after the store set the setting, and finds the same content apart from the setting and
// the whitespace a rewrite drops (tests/Libxml2Oracle.h). The documents: one of each kind
// of content that a rewrite once changed, and every XML file below /usr/share, its
// document element wrapped in CONFIG.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "tests/TestProcess.h"
#ifdef DIRPIN_HAVE_LIBXML2
#include "tests/Libxml2Oracle.h"
#endif

namespace tes {
namespace test {
namespace {

#ifndef DIRPIN_HAVE_LIBXML2

constexpr const char* NoOracle = "libxml2 is not installed for this build";
TEST(Libxml2Oracle, SeesWhatARewriteMustNotChange) { GTEST_SKIP() << NoOracle; }
TEST(Libxml2Oracle, EachKindOfContentReadsTheSameAfterTheEdit) { GTEST_SKIP() << NoOracle; }
TEST(Libxml2Oracle, FilesBelowUsrShareReadTheSameAfterTheEdit) { GTEST_SKIP() << NoOracle; }

#else

namespace fs = std::filesystem;
using oracle::TVerdict;

std::string ContentOf(const std::string& Text) {
  std::string Content;
  std::string Error;
  if (!oracle::ReadContent(Text, nullptr, Content, Error))
    return "refused: " + Error;
  return Content;
}

// The oracle must tell apart what a rewrite may change from what it must not: otherwise
// the tests below would pass whatever the writer did.
TEST(Libxml2Oracle, SeesWhatARewriteMustNotChange) {
  const struct {
    const char* Before;
    const char* After;
    bool Same;
  } Cases[] = {
      // Layout: whitespace-only text between markup, whitespace after a start tag.
      {"<a>\n  <b/>\n  <!--c-->\n</a>", "<a><b/><!--c--></a>", true},
      {"<a> x</a>", "<a>x</a>", true},
      {"<a><b/> x</a>", "<a><b/>x</a>", false},
      {"<a>x&amp;y</a>", "<a>x&amp;y</a>", true},
      // Content.
      {"<a><![CDATA[x]]></a>", "<a>    <![CDATA[x]]>\n</a>", false},
      {"<a>x<![CDATA[y]]> <![CDATA[z]]></a>", "<a>x<![CDATA[y]]><![CDATA[z]]></a>", false},
      {"<a>x <?p?> y</a>", "<a>x  y</a>", false},
      {"<!DOCTYPE a [<!--b-->]><a/>", "<!--b--><!DOCTYPE a []><a/>", false},
      {"<!DOCTYPE a [<!ATTLIST a t NMTOKENS #IMPLIED>]><a t=' x  y '/>", "<a t=' x  y '/>", false},
      {"<a x='1' y='2'/>", "<a y='2' x='1'/>", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Before) + " / " + Case.After);
    EXPECT_EQ(ContentOf(Case.Before) == ContentOf(Case.After), Case.Same)
        << ContentOf(Case.Before) << "\n"
        << ContentOf(Case.After);
  }
  EXPECT_EQ(ContentOf("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>").rfind("refused", 0),
            std::string::npos);
  EXPECT_EQ(ContentOf("<a>&e;</a>").rfind("refused", 0), 0u);
}

TEST(Libxml2Oracle, EachKindOfContentReadsTheSameAfterTheEdit) {
  const char* const Documents[] = {
      // The document type: entities, attribute declarations with defaults and tokens,
      // comments, instructions and parameter-entity references of the internal subset,
      // comments on both sides of the declaration, external identifiers.
      "<!DOCTYPE CONFIG [<!ENTITY e \"x\">]><CONFIG>&e;</CONFIG>",
      "<?xml version=\"1.0\"?>\n<!--before-->\n<!DOCTYPE CONFIG [\n"
      "  <!ATTLIST a t NMTOKENS #IMPLIED u CDATA \"d\" v (p|q) 'q'>\n"
      "  <!--in the subset--> <?pi in the subset?>\n"
      "  <!ENTITY % pe \"<!ENTITY f 'y'>\"> %pe;\n"
      "  <!ELEMENT CONFIG ANY>\n]>\n<!--after-->\n<CONFIG><a t=\" x  y \"/>&f;</CONFIG>\n",
      "<!DOCTYPE CONFIG SYSTEM \"none.dtd\"><CONFIG>&undeclared;</CONFIG>",
      "<!DOCTYPE CONFIG PUBLIC \"-//X//DTD C//EN\" 'none.dtd' [<!ENTITY g \"&#60;z/&#62;\">]>"
      "<CONFIG>&g;</CONFIG>",
      // Processing instructions in content, around the document element, in the prolog.
      "<?xml version=\"1.0\"?><?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?><CONFIG>"
      "<a>x <?p?> y</a><?q d?><b><?r?>  z</b></CONFIG><?after it?>",
      // CDATA sections: alone, beside text, between other sections, with whitespace.
      "<CONFIG><a><![CDATA[x]]></a><b>x<![CDATA[y]]> <![CDATA[z]]></b>"
      "<c>\n  <![CDATA[ <k> ]]>\n</c><d><e/> <![CDATA[v]]> <e/></d></CONFIG>",
      // A declared encoding other than UTF-8: the bytes stay as they are, and so must the
      // declaration.
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CONFIG a=\"\xE9\">caf\xE9</CONFIG>",
      // Everything else that a rewrite keeps: attribute order, namespaces, comments,
      // character references, special characters, an existing value.
      "<CONFIG xmlns=\"urn:d\" xmlns:p=\"urn:p\" p:b=\"1\" a=\"&lt;&amp;&quot;\"><!-- c -->"
      "<p:x>&#65;&#x42;&gt;</p:x><EnvironmentOptions><TessalyDirectory Value=\"/old\"/>"
      "</EnvironmentOptions></CONFIG>",
  };
  TempDir Dir;
  for (const char* Document : Documents) {
    SCOPED_TRACE(Document);
    const oracle::TComparison Result = oracle::Compare(Dir.File("cfg.xml"), Document, "/opt/t");
    EXPECT_EQ(Result.Verdict, TVerdict::Same) << Result.Detail;
  }
}

TEST(Libxml2Oracle, FilesBelowUsrShareReadTheSameAfterTheEdit) {
  const fs::path Root = "/usr/share";
  std::error_code Error;
  if (!fs::is_directory(Root, Error))
    GTEST_SKIP() << Root << " does not exist here";
  TempDir Dir;
  int Same = 0, OracleRefused = 0, StoreRefused = 0, Differs = 0;
  for (const std::string& Path : XmlFilesBelow(Root.string())) {
    const std::string Document = oracle::WrappedInConfig(oracle::FileBytes(Path));
    if (Document.empty()) {
      ++OracleRefused;
      continue;
    }
    const oracle::TComparison Result = oracle::Compare(Dir.File("cfg.xml"), Document, "/opt/t");
    switch (Result.Verdict) {
    case TVerdict::OracleRefused:
      ++OracleRefused;
      break;
    case TVerdict::StoreRefused:
      ++StoreRefused;
      break;
    case TVerdict::Same:
      ++Same;
      break;
    case TVerdict::Differs:
      if (++Differs <= 10)
        ADD_FAILURE() << Path << ": " << Result.Detail.substr(0, 3000);
      break;
    }
  }
  std::cout << "[          ] " << Same << " the same, " << Differs << " different, " << StoreRefused
            << " refused by the store, " << OracleRefused << " refused by libxml2\n";
  EXPECT_EQ(Differs, 0);
}

#endif

} // namespace
} // namespace test
} // namespace tes
