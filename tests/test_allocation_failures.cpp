// Allocation failure at every allocation (operator new, and with the GNU C library malloc,
// calloc, realloc and posix_memalign too: the input buffer, slot tables, memory streams and
// the pool's pages): a read, a write-back and a whole store edit, each with its Nth
// allocation failing for every N until one runs through. Each either succeeds
// or raises; nothing leaks, a file that was to be written keeps its old bytes, and nothing
// crashes. The tool itself reports such a failure with exit status 217 (a copy of dirpin
// linked with the same failing allocator). POSIX only.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "support/AVL_Tree.h"
#include "support/Exception.h"
#include "support/Parallel.h"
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
  // Every page a pool needs is allocated, and may fail, as in a program that reads one
  // document: no page is kept from one pool for the next.
  TDOMNodePool::SetKeepPages(false);
  Prepare();
  Operation(); // once through, so that the caches left are filled
  const long Live = LiveAllocations();
  for (long N = 1;; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N));
    Prepare();
    std::exception_ptr Raised;
    FailAllocation(N);
    try {
      Operation();
    } catch (...) {
      Raised = std::current_exception();
    }
    const bool Failed = AllocationFailed();
    FailAllocation(0); // before anything else allocates
    std::string Message;
    try {
      if (Raised)
        std::rethrow_exception(Raised);
    } catch (const std::bad_alloc&) {
    } catch (const Exception& E) {
      Message = E.Message(); // a failure that a caught bad_alloc turned into its own
    } catch (const std::exception& E) {
      ADD_FAILURE() << "raised " << E.what();
    }
    EXPECT_TRUE(Failed || !Raised) << "raised without a failed allocation: " << Message;
    Check(Raised != nullptr);
    // Caches (the pool keeps a few pages for the next document) may hold a different
    // number of blocks after each run, but never more and more of them.
    EXPECT_LE(LiveAllocations(), Live + MaxCachedBlocks) << "allocations leaked";
    if (!Failed || testing::Test::HasFailure())
      return N - 1;
  }
}

// The C allocation functions fail on demand as operator new does, where they can.
TEST(AllocationFailure, TheCFunctionsFailToo) {
  if (!FailsCAllocation())
    GTEST_SKIP() << "only operator new fails here";
  FailAllocation(1);
  EXPECT_EQ(std::realloc(nullptr, 64), nullptr);
  FailAllocation(1);
  EXPECT_EQ(std::malloc(16), nullptr);
  void* Aligned = nullptr;
  FailAllocation(1);
  EXPECT_NE(posix_memalign(&Aligned, 4096, 4096), 0);
  FailAllocation(0);
}

// A document large enough to be read in pieces and written by several threads: their
// recovery from a failed allocation is exercised too.
std::string LargeDocument() {
  std::string Text = "<?xml version=\"1.0\"?>\r\n<CONFIG>\r\n";
  for (int I = 0; Text.size() < 1536 * 1024; ++I)
    Text += "  <Item" + std::to_string(I % 50) + " Name=\"" + std::string(60, 'n') + "\" Value=\"" +
            std::to_string(I) + "\"><Child>text &amp; more</Child></Item" + std::to_string(I % 50) +
            ">\r\n";
  return Text + "</CONFIG>\r\n";
}

class AllocationFailureOf : public testing::TestWithParam<bool> {
protected:
  const std::string& Text() const {
    static const std::string Large = LargeDocument();
    return GetParam() ? Large : Document;
  }
};

TEST_P(AllocationFailureOf, ReadingADocument) {
  const std::string& Content = Text();
  TMemoryStream Stream;
  const long Made = FailEveryAllocation(
      [&] {
        Stream.Clear();
        Stream.WriteBuffer(Content.data(), static_cast<std::int64_t>(Content.size()));
        Stream.SetPosition(0);
      },
      [&] {
        TXMLDocument* Doc = nullptr;
        try {
          ReadDocumentFromStream(Doc, Stream);
        } catch (...) {
          delete Doc;
          throw;
        }
        delete Doc;
      },
      [](bool) {});
  EXPECT_GT(Made, 3);
}

TEST_P(AllocationFailureOf, WritingADocumentBack) {
  TempDir Dir;
  const std::string Path = Dir.File("cfg.xml");
  const std::string& Content = Text();
  // As long as the document, so that the writer takes as many threads as for it.
  const std::string Old(Content.size(), 'o');
  TXMLDocument* Read = nullptr;
  {
    TMemoryStream Stream;
    Stream.WriteBuffer(Content.data(), static_cast<std::int64_t>(Content.size()));
    Stream.SetPosition(0);
    ReadDocumentFromStream(Read, Stream);
  }
  std::unique_ptr<TXMLDocument> Doc(Read);
  std::string Written;
  FailEveryAllocation([&] { WriteFileBytes(Path, Old); },
                      [&] { WriteDocumentToFile(Doc.get(), Path); },
                      [&](bool Raised) {
                        const std::string Bytes = ReadFileBytes(Path);
                        if (Raised) {
                          EXPECT_TRUE(Bytes == Old) << "the old file must stay";
                        } else {
                          EXPECT_TRUE(Bytes != Old) << "the write must have happened";
                        }
                      });
}

INSTANTIATE_TEST_SUITE_P(Documents, AllocationFailureOf, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "Large" : "Small";
                         });

// Threads change speed and memory, never a result: when no helper thread can allocate
// (each has a heap of its own, which an address-space limit may not leave room for), a
// large document reads and writes as on one thread.
TEST(AllocationFailure, HelperThreadsWithoutMemoryChangeNoResult) {
  const std::string Content = LargeDocument();
  const auto Read = [&] {
    TMemoryStream Stream;
    Stream.WriteBuffer(Content.data(), static_cast<std::int64_t>(Content.size()));
    Stream.SetPosition(0);
    TXMLDocument* Doc = nullptr;
    ReadDocumentFromStream(Doc, Stream);
    return std::unique_ptr<TXMLDocument>(Doc);
  };
  const auto Whole = [](TXMLDocument* Doc) {
    return std::unique_ptr<TMemoryStream>(WriteDocumentToMemory(Doc))->DataString();
  };
  const std::unique_ptr<TXMLDocument> Doc = Read();
  const std::string Expected = Whole(Doc.get());

  FailOtherThreadsAllocations(true);
  std::string Joined;
  std::unique_ptr<TXMLDocument> ReadAgain;
  try {
    const TDocumentPieces Output =
        WriteDocumentInPieces(Doc.get(), 4, 16, static_cast<std::int64_t>(Content.size()));
    for (std::string_view Piece : Output.Pieces)
      Joined += Piece;
    ReadAgain = Read();
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "a helper's failure reached the caller";
  }
  FailOtherThreadsAllocations(false);
  EXPECT_TRUE(Joined == Expected) << "the document written in pieces differs";
  ASSERT_NE(ReadAgain, nullptr);
  EXPECT_TRUE(Whole(ReadAgain.get()) == Expected) << "the document read in pieces differs";

  // The calling thread finds no memory once the helpers took some, at any of its
  // allocations from then on: the read is made again by it alone, after the helpers have
  // given theirs back.
  if (!ThreadsEnabled || UsefulThreads(2) < 2)
    return; // no helpers to take memory here
  for (long N = 1;; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N) + " after the helpers' first");
    FailThisThreadAfterOthers(N);
    std::unique_ptr<TXMLDocument> ReadAlone;
    try {
      ReadAlone = Read();
    } catch (const std::bad_alloc&) {
    }
    const bool Failed = AllocationFailed();
    FailThisThreadAfterOthers(0);
    ASSERT_NE(ReadAlone, nullptr) << "the failure while helpers read reached the caller";
    EXPECT_TRUE(Whole(ReadAlone.get()) == Expected) << "the document read again differs";
    if (!Failed)
      break;
  }
}

TEST(AllocationFailure, EditingThroughTheStore) {
  TempDir Dir;
  const std::string Path = Dir.File("cfg.xml");
  FailEveryAllocation([&] { WriteFileBytes(Path, Document); },
                      [&] {
                        // Released while a failure unwinds, the store writes nothing.
                        std::unique_ptr<TXMLConfig> Config(new TXMLConfig(Path));
                        Config->SetValue("EnvironmentOptions/TessalyDirectory/Value", "new");
                        Config->Flush();
                      },
                      [&](bool Raised) {
                        if (Raised) {
                          EXPECT_EQ(ReadFileBytes(Path), Document);
                        } else {
                          EXPECT_NE(ReadFileBytes(Path).find("Value=\"new\""), std::string::npos);
                        }
                      });
}

// A pool that fills page after page, up to huge ones and the page it takes ahead of need:
// a page that cannot be had fails the node that needed it, the page taken ahead is only
// left out.
TEST(AllocationFailure, FillingThePagesOfAPool) {
  // Pages double from the first up to a huge page; the pool takes one ahead once the next
  // is huge. Elements for a few megabytes reach both.
  const int Elements = static_cast<int>(4 * tuning::HugePageSize / sizeof(TDOMElement));
  const long Made =
      FailEveryAllocation([] {},
                          [&] {
                            std::unique_ptr<TXMLDocument> Doc(new TXMLDocument);
                            std::unique_ptr<TDOMElement> Root(Doc->CreateElement("r"));
                            Doc->AppendChild(Root.get());
                            TDOMElement* Parent = Root.release();
                            for (int I = 0; I < Elements; ++I) {
                              std::unique_ptr<TDOMElement> Child(Doc->CreateElement("e"));
                              Parent->AppendChild(Child.get());
                              Child.release();
                            }
                          },
                          [](bool) {});
  EXPECT_GT(Made, 8) << "the pages and their list";
}

// A parent with a due child-name index builds it into a tree of its own first: when that
// fails, the parent has no index, and the next lookup builds it and answers as always.
TEST(AllocationFailure, BuildingTheChildIndex) {
  std::unique_ptr<TXMLDocument> Doc;
  TDOMElement* Parent = nullptr;
  std::vector<TDOMNode*> Kids;
  const std::vector<std::string> Names{"a", "x", "b", "x", "c", "x", "d", "e"};
  FailEveryAllocation(
      [&] {
        Doc.reset(new TXMLDocument);
        Parent = Doc->CreateElement("p");
        Doc->AppendChild(Parent);
        Kids.clear();
        for (const std::string& Name : Names)
          Kids.push_back(Parent->AppendChild(Doc->CreateElement(Name)));
      },
      [&] {
        Parent->FindNode("x"); // a repeated name: the answer needs the index
        std::unique_ptr<TDOMElement> Inserted(Doc->CreateElement("f"));
        Parent->InsertBefore(Inserted.get(), Kids[0]);
        Inserted.release();
        Kids[4]->SetNodeName("y");
      },
      [&](bool) {
        // Each change happened whole or not at all, and lookups agree with the children.
        std::vector<TDOMNode*> Children;
        for (TDOMNode* C = Parent->GetFirstChild(); C != nullptr; C = C->NextSibling())
          Children.push_back(C);
        for (const DOMString Name : {"a", "x", "c", "f", "y", "z"}) {
          TDOMNode* Found = Parent->FindNode(Name);
          bool Exists = false;
          for (TDOMNode* C : Children)
            Exists = Exists || C->NodeName() == Name;
          EXPECT_EQ(Found != nullptr, Exists) << Name;
          if (Found != nullptr) {
            EXPECT_EQ(Found->NodeName(), Name);
          }
        }
        ASSERT_NE(Parent->ChildNameIndex(), nullptr);
        EXPECT_EQ(Parent->ChildNameIndex()->Count(), static_cast<std::int32_t>(Children.size()));
      });
  Doc.reset();
}

// The tool: every run either edits the file (exit status 0, nothing printed) or reports
// the failure with status 217 and keeps the file.
TEST(AllocationFailure, TheToolReportsItWithStatus217) {
  TempDir Dir;
  const std::string Path = Dir.File("cfg.xml");
  int Reported = 0;
  for (long N = 1; N < 100000; ++N) {
    WriteFileBytes(Path, Document);
    const ProcessResult Result =
        RunProcess("/usr/bin/env", {"DIRPIN_FAIL_ALLOCATION=" + std::to_string(N),
                                    DIRPIN_FAILING_NEW_EXE, Path, "new"});
    SCOPED_TRACE("allocation " + std::to_string(N) + ": " + Result.Output);
    if (Result.ExitCode == 0) {
      EXPECT_EQ(Result.Output, "");
      EXPECT_NE(ReadFileBytes(Path).find("Value=\"new\""), std::string::npos);
      // Done when the run made fewer allocations than n; a failure that a library met
      // and went on without (a cache of its own left out) ends nothing.
      if (Result.Errors.find("DIRPIN_FAIL_ALLOCATION not reached") != std::string::npos)
        break;
      continue;
    }
    ASSERT_EQ(Result.ExitCode, 217) << "a crash or another end";
    EXPECT_EQ(ReadFileBytes(Path), Document);
    ++Reported;
  }
  EXPECT_GT(Reported, 10);
}

} // namespace
} // namespace test
} // namespace tes

#endif
