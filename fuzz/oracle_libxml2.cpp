// Fuzz target: what libxml2 reads in a document (its document element wrapped in CONFIG)
// must be what it reads in the file after the store's edit, apart from the setting and the
// whitespace a rewrite drops (tests/Libxml2Oracle.h). Documents that libxml2 or the store
// refuse are passed over.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/FuzzSupport.h"
#include "tests/Libxml2Oracle.h"

using namespace tes;

namespace {

// One file in a directory of this process's own, removed at exit.
const std::string& EditedFile() {
  static const std::string Path = [] {
    std::error_code Error;
    std::filesystem::path Base = std::filesystem::temp_directory_path(Error);
    if (Error)
      Base = "/tmp";
    std::string Template = (Base / "dirpin-oracle-XXXXXX").string();
    if (mkdtemp(Template.data()) == nullptr)
      fuzz::Fail("cannot make a temporary directory below " + Base.string());
    static const std::string Directory = Template;
    std::atexit([] {
      std::error_code Ignored;
      std::filesystem::remove_all(Directory, Ignored);
    });
    return Directory + "/cfg.xml";
  }();
  return Path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, size_t Size) {
  const std::string Document =
      oracle::WrappedInConfig(std::string(reinterpret_cast<const char*>(Data), Size));
  if (Document.empty())
    return 0;
  const oracle::TComparison Result = oracle::Compare(EditedFile(), Document, "/opt/tessaly");
  if (Result.Verdict == oracle::TVerdict::Differs)
    fuzz::Fail("libxml2 reads other content after the edit\ndocument: " + fuzz::Quoted(Document) +
               "\n" + Result.Detail);
  return 0;
}
