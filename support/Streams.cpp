// Byte streams: the checked write and the block copy of every stream, the file stream over
// a platform file, and the growable in-memory stream.
#include "support/Streams.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace tes {

namespace {

// Block size of CopyFrom: large enough that copying a file costs few system calls, small
// enough to live on the heap without notice.
constexpr std::int64_t CopyBlockSize = 64 * 1024;

} // namespace

// --- TStream -------------------------------------------------------------------------

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count) {
  if (Count <= 0)
    return;
  if (Write(Buffer, Count) != Count)
    throw EWriteError(WriteErrorMessage());
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count) {
  if (Count <= 0)
    return;
  if (Read(Buffer, Count) != Count)
    throw EReadError(ReadErrorMessage());
}

std::int64_t TStream::CopyFrom(TStream& Source, std::int64_t Count) {
  if (Count <= 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  std::vector<char> block(static_cast<size_t>(std::min(Count, CopyBlockSize)));
  std::int64_t remaining = Count;
  while (remaining > 0) {
    const std::int64_t n = std::min(remaining, CopyBlockSize);
    if (Source.Read(block.data(), n) != n)
      throw EReadError(Source.ReadErrorMessage());
    WriteBuffer(block.data(), n);
    remaining -= n;
  }
  return Count;
}

std::string TStream::WriteErrorMessage() const { return "Stream write error"; }

std::string TStream::ReadErrorMessage() const { return "Stream read error"; }

std::string FileMessage(const char* Format, const std::string& SystemName) {
  return FormatMessage(Format, platform::SystemCodePageToUtf8(SystemName));
}

// --- TFileStream ---------------------------------------------------------------------

TFileStream::TFileStream(const std::string& SystemName, TFileMode Mode)
    : FFileName(SystemName), FReadOnly(Mode == TFileMode::OpenRead) {
  if (FReadOnly) {
    FHandle = platform::OpenFileForReading(SystemName);
    if (FHandle == platform::InvalidFile)
      throw EFOpenError(FileMessage(OpenErrorFormat, SystemName));
  } else {
    FHandle = platform::OpenFileForWriting(SystemName);
    if (FHandle == platform::InvalidFile)
      throw EFCreateError(FileMessage(CreateErrorFormat, SystemName));
  }
}

TFileStream::TFileStream(platform::FileHandle Opened, const std::string& SystemName, TFileMode Mode)
    : FFileName(SystemName), FReadOnly(Mode == TFileMode::OpenRead), FHandle(Opened) {}

TFileStream::~TFileStream() {
  if (FHandle != platform::InvalidFile)
    platform::CloseFile(FHandle); // a failure here has nobody left to report to
}

std::int64_t TFileStream::Size() {
  const std::int64_t size = platform::FileSize(FHandle);
  if (size < 0)
    throw EReadError(ReadErrorMessage());
  return size;
}

void TFileStream::SetPosition(std::int64_t NewPosition) {
  if (NewPosition < 0 || !platform::SeekFile(FHandle, NewPosition)) {
    // A stream opened for writing fails as a write: the file is being replaced.
    if (FReadOnly)
      throw EReadError(ReadErrorMessage());
    throw EWriteError(WriteErrorMessage());
  }
  FPosition = NewPosition;
}

std::int64_t TFileStream::Read(void* Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  const std::int64_t n = platform::ReadFile(FHandle, Buffer, Count);
  if (n < 0)
    throw EReadError(ReadErrorMessage());
  FPosition += n;
  return n;
}

std::int64_t TFileStream::Write(const void* Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  const std::int64_t n = platform::WriteFile(FHandle, Buffer, Count);
  if (n < 0)
    throw EWriteError(WriteErrorMessage());
  FPosition += n;
  return n;
}

void TFileStream::Reserve(std::int64_t Length) {
  if (!platform::ReserveFileSize(FHandle, Length))
    throw EWriteError(WriteErrorMessage());
}

void TFileStream::Truncate(std::int64_t Length) {
  if (Length < 0 || !platform::TruncateFile(FHandle, Length))
    throw EWriteError(WriteErrorMessage());
}

void TFileStream::FlushToDisk() {
  if (!platform::FlushFileToDisk(FHandle))
    throw EWriteError(WriteErrorMessage());
}

void TFileStream::Close() {
  if (FHandle == platform::InvalidFile)
    return;
  const platform::FileHandle handle = FHandle;
  FHandle = platform::InvalidFile; // closed even when the close reports a failure
  if (!platform::CloseFile(handle))
    throw EWriteError(WriteErrorMessage());
}

std::string TFileStream::WriteErrorMessage() const {
  return FileMessage(WriteErrorFormat, FFileName);
}

std::string TFileStream::ReadErrorMessage() const {
  return FileMessage(ReadErrorFormat, FFileName);
}

// --- TMemoryStream -------------------------------------------------------------------

void TMemoryStream::SetPosition(std::int64_t NewPosition) {
  if (NewPosition < 0)
    throw EStreamError("Invalid stream position");
  FPosition = NewPosition;
}

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
  const std::int64_t size = Size();
  if (Count <= 0 || FPosition >= size)
    return 0;
  const std::int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, FData.get() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

// Smallest block a memory stream allocates; growth doubles from there.
constexpr std::int64_t MinCapacity = 256;
// Largest size a memory stream can hold: offsets must fit into a signed size.
constexpr std::int64_t MaxCapacity = std::numeric_limits<std::ptrdiff_t>::max();

void TMemoryStream::Reserve(std::int64_t Capacity) {
  if (Capacity <= FCapacity)
    return;
  if (FData == nullptr) {
    // A fresh block can start where huge pages do.
    void* Block = platform::AllocateHugePageBlock(static_cast<std::size_t>(Capacity));
    if (Block == nullptr)
      throw std::bad_alloc();
    FData.reset(static_cast<char*>(Block));
    FCapacity = Capacity;
    return;
  }
  Reallocate(Capacity);
  platform::AdviseHugePages(FData.get(), static_cast<std::size_t>(Capacity));
}

void TMemoryStream::Grow(std::int64_t NewSize) {
  std::int64_t Capacity = std::max(FCapacity, MinCapacity);
  while (Capacity < NewSize)
    Capacity = Capacity > MaxCapacity / 2 ? MaxCapacity : Capacity * 2;
  Reallocate(Capacity);
}

void TMemoryStream::Reallocate(std::int64_t Capacity) {
  void* Block = std::realloc(FData.get(), static_cast<std::size_t>(Capacity));
  if (Block == nullptr)
    throw std::bad_alloc();
  FData.release(); // realloc has taken over (or freed) the old block
  FData.reset(static_cast<char*>(Block));
  FCapacity = Capacity;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  if (FPosition > MaxCapacity - Count)
    throw EWriteError(WriteErrorMessage());
  const std::int64_t end = FPosition + Count;
  if (end > FCapacity)
    Grow(end);
  // Writing behind the end fills the gap with zero bytes.
  if (FPosition > FSize)
    std::memset(FData.get() + FSize, 0, static_cast<size_t>(FPosition - FSize));
  std::memcpy(FData.get() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  if (end > FSize)
    FSize = end;
  return Count;
}

void TMemoryStream::Clear() {
  FData.reset();
  FSize = 0;
  FCapacity = 0;
  FPosition = 0;
}

} // namespace tes
