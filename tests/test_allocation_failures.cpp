// Allocation failure at every allocation: a read, a write-back and a whole store edit, each
// with its Nth allocation failing for every N until one runs through. Each either succeeds
// or raises; nothing leaks, a file that was to be written keeps its old bytes, and nothing
// crashes. The tool itself reports such a failure with exit status 217 (a copy of dirpin
// linked with the same failing allocator). POSIX only.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/AVL_Tree.h"
#include "support/Exception.h"
#include "support/Streams.h"
#include "support/Tuning.h"
#include "tests/DirpinOutput.h"
#include "tests/FailingAllocation.h"
#include "tests/TestProcess.h"
#include "xml/Tes_DOM.h"
#include "xml/Tes_XMLCfg.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace tes {
namespace test {
namespace {

const std::string Document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<!DOCTYPE CONFIG [<!ENTITY e \"x\"><!ELEMENT CONFIG ANY>]>\r\n"
                             "<CONFIG a=\"1\" b=\"&amp;&#65;\">\r\n"
                             "  <!-- a comment -->\r\n"
                             "  <EnvironmentOptions>\r\n"
                             "    <TessalyDirectory Value=\"old\"/>\r\n"
                             "  </EnvironmentOptions>\r\n"
                             "  <Text>some &e; text<![CDATA[<raw>]]></Text>\r\n"
                             "  <?pi data?>\r\n"
                             "</CONFIG>\r\n";

// Blocks that the caches of the node pool may hold beyond what they held after a run.
constexpr long MaxCachedBlocks = 16;

// Runs Operation (after Prepare, whose allocations do not count) with its Nth allocation
// failing, for N = 1, 2, ... until it runs through
// without reaching the failing one; Check then looks at what it left, told whether the
// operation raised. (An operation may also succeed despite the failure, where the
// allocation was only an optimisation that it does without.) Returns the number of
// allocations the operation makes.
long FailEveryAllocation(const std::function<void()>& Prepare,
                         const std::function<void()>& Operation,
                         const std::function<void(bool Raised)>& Check) {
  Prepare();
  Operation(); // once through, so that caches (the pool's pages) are filled
  const long live = LiveAllocations();
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Prepare();
    std::exception_ptr raised;
    FailAllocation(n);
    try {
      Operation();
    } catch (...) {
      raised = std::current_exception();
    }
    const bool failed = AllocationFailed();
    FailAllocation(0); // before anything else allocates
    std::string message;
    try {
      if (raised)
        std::rethrow_exception(raised);
    } catch (const std::bad_alloc&) {
    } catch (const Exception& E) {
      message = E.Message(); // a failure that a caught bad_alloc turned into its own
    } catch (const std::exception& E) {
      ADD_FAILURE() << "raised " << E.what();
    }
    EXPECT_TRUE(failed || !raised) << "raised without a failed allocation: " << message;
    Check(raised != nullptr);
    // Caches (the pool keeps a few pages for the next document) may hold a different
    // number of blocks after each run, but never more and more of them.
    EXPECT_LE(LiveAllocations(), live + MaxCachedBlocks) << "allocations leaked";
    if (!failed || testing::Test::HasFailure())
      return n - 1;
  }
}

// A document large enough to be read in pieces and written by several threads: their
// recovery from a failed allocation is exercised too.
std::string LargeDocument() {
  std::string text = "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n";
  for (int i = 0; text.size() < 1536 * 1024; ++i)
    text += "  <Item" + std::to_string(i % 50) + " Name=\"" + std::string(60, 'n') + "\" Value=\"" +
            std::to_string(i) + "\"><Child>text &amp; more</Child></Item" + std::to_string(i % 50) +
            ">\r\n";
  return text + "</CONFIG>\r\n";
}

class AllocationFailureOf : public testing::TestWithParam<bool> {
protected:
  const std::string& Text() const {
    static const std::string large = LargeDocument();
    return GetParam() ? large : Document;
  }
};

TEST_P(AllocationFailureOf, ReadingADocument) {
  const std::string& text = Text();
  TMemoryStream stream;
  const long made = FailEveryAllocation(
      [&] {
        stream.Clear();
        stream.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
        stream.SetPosition(0);
      },
      [&] {
        TXMLDocument* doc = nullptr;
        try {
          ReadDocumentFromStream(doc, stream);
        } catch (...) {
          delete doc;
          throw;
        }
        delete doc;
      },
      [](bool) {});
  EXPECT_GT(made, 3);
}

TEST_P(AllocationFailureOf, WritingADocumentBack) {
  TempDir dir;
  const std::string path = dir.File("cfg.xml");
  const std::string& text = Text();
  // As long as the document, so that the writer takes as many threads as for it.
  const std::string old(text.size(), 'o');
  TXMLDocument* read = nullptr;
  {
    TMemoryStream stream;
    stream.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    stream.SetPosition(0);
    ReadDocumentFromStream(read, stream);
  }
  std::unique_ptr<TXMLDocument> doc(read);
  std::string written;
  FailEveryAllocation([&] { WriteFileBytes(path, old); },
                      [&] { WriteDocumentToFile(doc.get(), path); },
                      [&](bool Raised) {
                        const std::string bytes = ReadFileBytes(path);
                        if (Raised) {
                          EXPECT_TRUE(bytes == old) << "the old file must stay";
                        } else {
                          EXPECT_TRUE(bytes != old) << "the write must have happened";
                        }
                      });
}

INSTANTIATE_TEST_SUITE_P(Documents, AllocationFailureOf, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "Large" : "Small";
                         });

TEST(AllocationFailure, EditingThroughTheStore) {
  TempDir dir;
  const std::string path = dir.File("cfg.xml");
  FailEveryAllocation([&] { WriteFileBytes(path, Document); },
                      [&] {
                        // Released while a failure unwinds, the store writes nothing.
                        std::unique_ptr<TXMLConfig> config(new TXMLConfig(path));
                        config->SetValue("EnvironmentOptions/TessalyDirectory/Value", "new");
                        config->Flush();
                      },
                      [&](bool Raised) {
                        if (Raised) {
                          EXPECT_EQ(ReadFileBytes(path), Document);
                        } else {
                          EXPECT_NE(ReadFileBytes(path).find("Value=\"new\""), std::string::npos);
                        }
                      });
}

// A pool that fills page after page, up to huge ones and the page it takes ahead of need:
// a page that cannot be had fails the node that needed it, the page taken ahead is only
// left out.
TEST(AllocationFailure, FillingThePagesOfAPool) {
  // Pages double from the first up to a huge page; the pool takes one ahead once the next
  // is huge. Elements for a few megabytes reach both.
  const int elements = static_cast<int>(4 * tuning::HugePageSize / sizeof(TDOMElement));
  const long made =
      FailEveryAllocation([] {},
                          [&] {
                            std::unique_ptr<TXMLDocument> doc(new TXMLDocument);
                            std::unique_ptr<TDOMElement> root(doc->CreateElement("r"));
                            doc->AppendChild(root.get());
                            TDOMElement* parent = root.release();
                            for (int i = 0; i < elements; ++i) {
                              std::unique_ptr<TDOMElement> child(doc->CreateElement("e"));
                              parent->AppendChild(child.get());
                              child.release();
                            }
                          },
                          [](bool) {});
  EXPECT_GT(made, 8) << "the pages and their list";
}

// A parent with a due child-name index builds it into a tree of its own first: when that
// fails, the parent has no index, and the next lookup builds it and answers as always.
TEST(AllocationFailure, BuildingTheChildIndex) {
  std::unique_ptr<TXMLDocument> doc;
  TDOMElement* parent = nullptr;
  std::vector<TDOMNode*> kids;
  const std::vector<std::string> names{"a", "x", "b", "x", "c", "x", "d", "e"};
  FailEveryAllocation(
      [&] {
        doc.reset(new TXMLDocument);
        parent = doc->CreateElement("p");
        doc->AppendChild(parent);
        kids.clear();
        for (const std::string& name : names)
          kids.push_back(parent->AppendChild(doc->CreateElement(name)));
      },
      [&] {
        parent->FindNode("x"); // a repeated name: the answer needs the index
        std::unique_ptr<TDOMElement> inserted(doc->CreateElement("f"));
        parent->InsertBefore(inserted.get(), kids[0]);
        inserted.release();
        kids[4]->SetNodeName("y");
      },
      [&](bool) {
        // Each change happened whole or not at all, and lookups agree with the children.
        std::vector<TDOMNode*> children;
        for (TDOMNode* c = parent->GetFirstChild(); c != nullptr; c = c->NextSibling())
          children.push_back(c);
        for (const DOMString name : {"a", "x", "c", "f", "y", "z"}) {
          TDOMNode* found = parent->FindNode(name);
          bool exists = false;
          for (TDOMNode* c : children)
            exists = exists || c->NodeName() == name;
          EXPECT_EQ(found != nullptr, exists) << name;
          if (found != nullptr) {
            EXPECT_EQ(found->NodeName(), name);
          }
        }
        ASSERT_NE(parent->ChildNameIndex(), nullptr);
        EXPECT_EQ(parent->ChildNameIndex()->Count(), static_cast<std::int32_t>(children.size()));
      });
  doc.reset();
}

// The tool: every run either edits the file (exit status 0, nothing printed) or reports
// the failure with status 217 and keeps the file.
TEST(AllocationFailure, TheToolReportsItWithStatus217) {
  TempDir dir;
  const std::string path = dir.File("cfg.xml");
  int reported = 0;
  for (long n = 1; n < 100000; ++n) {
    WriteFileBytes(path, Document);
    const ProcessResult result =
        RunProcess("/usr/bin/env", {"DIRPIN_FAIL_ALLOCATION=" + std::to_string(n),
                                    DIRPIN_FAILING_NEW_EXE, path, "new"});
    SCOPED_TRACE("allocation " + std::to_string(n) + ": " + result.Output);
    if (result.ExitCode == 0) {
      EXPECT_EQ(result.Output, "");
      EXPECT_NE(ReadFileBytes(path).find("Value=\"new\""), std::string::npos);
      break; // the run made fewer allocations than n
    }
    ASSERT_EQ(result.ExitCode, 217) << "a crash or another end";
    EXPECT_EQ(ReadFileBytes(path), Document);
    ++reported;
  }
  EXPECT_GT(reported, 10);
}

} // namespace
} // namespace test
} // namespace tes

#endif
