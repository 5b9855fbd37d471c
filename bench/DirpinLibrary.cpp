// The benchmark adapter of our own XML stack: the reader's stream and file entry points
// and the writer's serialization into memory, exactly as the tool uses them.
#include <stdexcept>

#include "bench/BenchLibrary.h"
#include "support/Streams.h"
#include "xml/Tes_XMLCfgUnits.h"
#include "xml/Tes_XMLRead.h"
#include "xml/XMLOutput.h"

namespace bench {
namespace {

class TDirpinLibrary : public TBenchLibrary {
public:
  ~TDirpinLibrary() override { Free(); }

  const char* Label() const override { return "dirpin"; }
  void StartUp() override { tes::UnitsStartUp(); }
  void ShutDown() override {
    Free();
    tes::UnitsShutDown();
  }

  // The reader takes a stream; filling it is setup, as the buffer is for the peers.
  void SetInput(const std::string& Input) override {
    TBenchLibrary::SetInput(Input);
    FStream.Clear();
    FStream.Write(Input.data(), static_cast<std::int64_t>(Input.size()));
  }

  void Parse() override {
    FStream.SetPosition(0);
    tes::ReadDocumentFromStream(FDoc, FStream);
    if (!FDoc)
      throw std::runtime_error("dirpin: no document");
  }

  std::size_t Serialize() override {
    tes::TMemoryStream* Output = tes::WriteDocumentToMemory(FDoc);
    std::size_t Size = static_cast<std::size_t>(Output->Size());
    delete Output;
    return Size;
  }

  void Free() override {
    delete FDoc;
    FDoc = nullptr;
  }

  std::size_t CountElements() override {
    std::size_t Count = 0;
    // Depth-first along the sibling links, without recursion.
    tes::TDOMNode* N = FDoc ? FDoc->GetFirstChild() : nullptr;
    while (N) {
      if (N->NodeType() == tes::ELEMENT_NODE)
        ++Count;
      if (tes::TDOMNode* Child = N->GetFirstChild()) {
        N = Child;
        continue;
      }
      while (N && !N->NextSibling())
        N = N->ParentNode() == FDoc ? nullptr : N->ParentNode();
      if (N)
        N = N->NextSibling();
    }
    return Count;
  }

  void LoadFile(const std::string& Path) override {
    Free();
    tes::ReadDocumentFromFile(FDoc, Path);
    if (!FDoc)
      throw std::runtime_error("dirpin: no document in " + Path);
  }

  void WriteFile(const std::string& Path) override { tes::WriteDocumentToFile(FDoc, Path); }

private:
  tes::TMemoryStream FStream;
  tes::TXMLDocument* FDoc = nullptr;
};

} // namespace

std::unique_ptr<TBenchLibrary> MakeDirpin() { return std::make_unique<TDirpinLibrary>(); }

} // namespace bench
