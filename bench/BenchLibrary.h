// The face every XML library shows the benchmarks: build a document from a buffer in
// memory, serialize it into memory with indentation, load a file the library's own way,
// and count elements (so that a run can check every library saw the same document).
// Our own stack and each peer have one adapter; peers are known by a neutral label.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

class TBenchLibrary {
public:
  virtual ~TBenchLibrary() = default;

  // "dirpin" for our stack, "A", "B", ... for the peers.
  virtual const char* Label() const = 0;

  // Unit start-up and shut-down where a library has them; each runs once per program.
  virtual void StartUp() {}
  virtual void ShutDown() {}

  // Untimed: makes Input (zero-terminated, as std::string is) the text the next Parse
  // calls read. Input outlives every Parse that reads it.
  virtual void SetInput(const std::string& Input) { FInput = &Input; }

  // Builds a document from the input, with comments kept; raises std::runtime_error when
  // the library rejects the input. The previous document must have been freed.
  virtual void Parse() = 0;
  // Serializes the current document into memory with indentation; returns its size.
  virtual std::size_t Serialize() = 0;
  // Destroys the current document (nothing when there is none).
  virtual void Free() = 0;
  // Number of element nodes of the current document.
  virtual std::size_t CountElements() = 0;

  // Reads the file at Path the way the library's own file entry point does and keeps the
  // document as the current one.
  virtual void LoadFile(const std::string& Path) = 0;

  // Writes the current document into the file at Path the way the tool writes its file
  // back; only our stack has this.
  virtual void WriteFile(const std::string& Path);

protected:
  const std::string* FInput = nullptr;
};

inline void TBenchLibrary::WriteFile(const std::string&) {
  throw std::runtime_error(std::string(Label()) + ": no safe write-back");
}

std::unique_ptr<TBenchLibrary> MakeDirpin();
std::unique_ptr<TBenchLibrary> MakePeerA();
std::unique_ptr<TBenchLibrary> MakePeerB();
std::unique_ptr<TBenchLibrary> MakePeerC();
std::unique_ptr<TBenchLibrary> MakePeerD();

} // namespace bench
