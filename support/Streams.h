// Byte streams: the abstract TStream, a file stream over a platform file, and a growable
// in-memory stream. Counts and positions are 64-bit byte counts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/Exception.h"
#include "support/Object.h"
#include "support/Platform.h"

namespace tes {

// The messages of failing file operations; %s is the file's name.
inline constexpr const char* OpenErrorFormat = "Unable to open file \"%s\"";
inline constexpr const char* CreateErrorFormat = "Unable to create file \"%s\"";
inline constexpr const char* ReadErrorFormat = "Unable to read file \"%s\"";
inline constexpr const char* WriteErrorFormat = "Unable to write file \"%s\"";

// A message naming a file: the system name shown as UTF-8, like every other message.
std::string FileMessage(const char* Format, const std::string& SystemName);

class TStream : public TObject {
public:
  virtual std::int64_t Size() = 0;
  virtual std::int64_t Position() = 0;
  virtual void SetPosition(std::int64_t NewPosition) = 0;
  // Reads up to Count bytes at the position; returns how many were read.
  virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
  // Writes Count bytes at the position; returns how many were written.
  virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;

  // Write that raises EWriteError (with the stream's message) unless every byte went out.
  void WriteBuffer(const void* Buffer, std::int64_t Count);
  // Read that raises EReadError (with the stream's message) unless Count bytes came in.
  void ReadBuffer(void* Buffer, std::int64_t Count);
  // Copies Count bytes from Source's position (the whole of Source from its start when
  // Count is 0 or less) in blocks; raises EReadError on a short read and EWriteError on a
  // short write. Returns the bytes copied.
  std::int64_t CopyFrom(TStream& Source, std::int64_t Count);

protected:
  // Message used by WriteBuffer when a write falls short.
  virtual std::string WriteErrorMessage() const;
  // Message used when a read fails or falls short ("Unable to read file \"%s\"" for files).
  virtual std::string ReadErrorMessage() const;
};

enum class TFileMode {
  OpenRead, // existing file, others may read but not write; EFOpenError on failure
  Create    // exclusive read/write, created when missing, content kept until written
            // over and cut to length; EFCreateError on failure
};

class TFileStream : public TStream {
public:
  // SystemName is the name as the file system takes it (already converted).
  TFileStream(const std::string& SystemName, TFileMode Mode);
  // Takes over a file opened elsewhere (as Mode would have opened it); closes it at the end.
  TFileStream(platform::FileHandle Opened, const std::string& SystemName, TFileMode Mode);
  ~TFileStream() override; // closes the file if still open; never raises

  std::int64_t Size() override;
  std::int64_t Position() override { return FPosition; }
  void SetPosition(std::int64_t NewPosition) override;
  // A failing read raises EReadError; a failing write raises EWriteError (a short one
  // returns the count, and WriteBuffer raises). A failing SetPosition or Size raises too.
  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;

  // Safe replacement of the content (all raise EWriteError "Unable to write file \"%s\""):
  void Reserve(std::int64_t Length);  // make sure Length bytes fit before writing any
  void Truncate(std::int64_t Length); // cut the file to Length bytes
  void FlushToDisk();                 // data reaches the disk
  void Close();                       // checked close

  const std::string& FileName() const { return FFileName; }
  platform::FileHandle Handle() const { return FHandle; }

protected:
  std::string WriteErrorMessage() const override;
  std::string ReadErrorMessage() const override;

private:
  std::string FFileName;
  bool FReadOnly; // opened with TFileMode::OpenRead
  platform::FileHandle FHandle = platform::InvalidFile;
  std::int64_t FPosition = 0;
};

// Grows geometrically; only a gap left by writing behind the end is zero-filled.
class TMemoryStream : public TStream {
public:
  std::int64_t Size() override { return FSize; }
  std::int64_t Position() override { return FPosition; }
  void SetPosition(std::int64_t NewPosition) override;
  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;

  const char* Memory() const { return FData.get(); }
  // Makes room for Capacity bytes at once, for a writer that knows about how much it will
  // write: one block, advised as huge pages, instead of a block that grows and moves.
  void Reserve(std::int64_t Capacity);
  // The content as a string (a copy), for tests and small callers.
  std::string DataString() const {
    return FSize > 0 ? std::string(FData.get(), static_cast<std::size_t>(FSize)) : std::string();
  }
  void Clear();

private:
  struct TFreeBlock {
    void operator()(char* P) const { std::free(P); }
  };
  // Makes room for at least NewSize bytes.
  void Grow(std::int64_t NewSize);
  // Moves the content into a block of exactly Capacity bytes.
  void Reallocate(std::int64_t Capacity);

  // A block from malloc, so that growing a large one can remap it instead of copying.
  std::unique_ptr<char, TFreeBlock> FData;
  std::int64_t FSize = 0;
  std::int64_t FCapacity = 0;
  std::int64_t FPosition = 0;
};

} // namespace tes
