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
  std::vector<char> Block(static_cast<size_t>(std::min(Count, CopyBlockSize)));
  std::int64_t Remaining = Count;
  while (Remaining > 0) {
    const std::int64_t N = std::min(Remaining, CopyBlockSize);
    if (Source.Read(Block.data(), N) != N)
      throw EReadError(Source.ReadErrorMessage());
    WriteBuffer(Block.data(), N);
    Remaining -= N;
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
  const std::int64_t Length = platform::FileSize(FHandle);
  if (Length < 0)
    throw EReadError(ReadErrorMessage());
  return Length;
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
  const std::int64_t N = platform::ReadFile(FHandle, Buffer, Count);
  if (N < 0)
    throw EReadError(ReadErrorMessage());
  FPosition += N;
  return N;
}

std::int64_t TFileStream::Write(const void* Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  const std::int64_t N = platform::WriteFile(FHandle, Buffer, Count);
  if (N < 0)
    throw EWriteError(WriteErrorMessage());
  FPosition += N;
  return N;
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
  const platform::FileHandle Handle = FHandle;
  FHandle = platform::InvalidFile; // closed even when the close reports a failure
  if (!platform::CloseFile(Handle))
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
  const std::int64_t Length = Size();
  if (Count <= 0 || FPosition >= Length)
    return 0;
  const std::int64_t N = std::min(Count, Length - FPosition);
  std::memcpy(Buffer, FData.get() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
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
  const std::int64_t End = FPosition + Count;
  if (End > FCapacity)
    Grow(End);
  // Writing behind the end fills the gap with zero bytes.
  if (FPosition > FSize)
    std::memset(FData.get() + FSize, 0, static_cast<size_t>(FPosition - FSize));
  std::memcpy(FData.get() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = End;
  if (End > FSize)
    FSize = End;
  return Count;
}

void TMemoryStream::Clear() {
  FData.reset();
  FSize = 0;
  FCapacity = 0;
  FPosition = 0;
}

} // namespace tes
