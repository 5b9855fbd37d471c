// Every tuning constant of the system in one place: the thresholds, sizes and thread caps
// that the mechanisms added for speed use. Each says what it sets and the measurement
// that chose it (figures of bench/analysis.md and docs/BENCHMARKS.md, on the 15-core
// x86-64 development machine); where no measurement was recorded, it says so. Changing one
// changes speed and memory only, never a result. Nothing here depends on the XML layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tes {
namespace tuning {

// The value of every switch below that turns a mechanism added for speed on: true as
// shipped; false in a build with DIRPIN_SPEED_SWITCHES=OFF (the compile definition
// DIRPIN_NO_SPEED_SWITCHES), which CI builds and compares with the shipped one, so that
// the plain side of each switch is run and keeps giving the same results.
#if defined(DIRPIN_NO_SPEED_SWITCHES)
inline constexpr bool SpeedSwitchesOn = false;
#else
inline constexpr bool SpeedSwitchesOn = true;
#endif

// --- Threads -------------------------------------------------------------------------

// The most threads that reading or writing one document in pieces uses. Serializing the
// 8 MB file: 17 ms to 22 ms on one thread, 4 ms to 5 ms on eight; parse of 8 MB about
// 15 ms to about 6 ms with eight readers. More than eight was not measured.
inline constexpr unsigned MaxPieceThreads = 8;

// --- Reading in pieces ---------------------------------------------------------------

// Content of the document element below this size is read by the main reader alone
// (1 MB, cut into four pieces, still gained: about 1.9 ms to about 1.4 ms).
inline constexpr std::size_t ReadAheadMinContent = 1024 * 1024;
// No piece of a read is smaller: eight pieces at 1 MiB. Parse of the 1 MB benchmark input
// from memory, all cores: about 1.0 ms to 1.1 ms in pieces of 128 KiB (or 64 KiB), 1.0 ms
// to 1.5 ms in four of 256 KiB; 8 MB and more take eight pieces either way. Content
// below 1 MiB gained nothing from pieces of 64 KiB or 128 KiB (256 KB to 768 KB inputs).
inline constexpr std::size_t ReadAheadMinPiece = 128 * 1024;
inline constexpr unsigned ReadAheadMaxReaders = MaxPieceThreads;

// --- Writing in pieces ---------------------------------------------------------------
// The defaults of the writer's parameters of the same names (TWriterPieces).

// Below this size a document is written on one thread: starting more costs about what
// they would save (the break-even was recorded only as this figure).
inline constexpr std::int64_t ParallelWriteSize = 512 * 1024;
inline constexpr unsigned MaxWriterThreads = MaxPieceThreads;
// Pieces per writing thread, so that threads that finish early find more work: about 16
// pieces per thread gave the 4 ms to 5 ms above; other counts were not recorded.
inline constexpr std::size_t PiecesPerThread = 16;

// --- Huge pages and the C heap -------------------------------------------------------

// The huge pages of the processors we build for (x86-64). Large blocks start on a
// boundary of this size so that huge pages cover all of them: reading the 8 MB file into
// its buffer went from 4.8 ms to 1.4 ms; the tool's page faults on it from 1,124 to 570.
inline constexpr std::size_t HugePageSize = 2 * 1024 * 1024;
// A writer's buffer of at least this size is rounded up to whole huge pages: one fault
// that clears 2 MiB costs less than the 4 KiB faults of half as much (2.2 us each here).
// Whole tool on the 8 MB input, all cores (eight writers of about 1.1 MiB each): page
// faults 4,260 at HugePageSize, 2,228 at half of it (the C floor of the edit: 2,102);
// median 36.5 ms to 35.0 ms; its peak resident size 43 MiB to 51 MiB.
inline constexpr std::size_t WriterBufferHugeFrom = HugePageSize / 2;

// glibc maps blocks of this size and more on their own, always (mallopt
// M_MMAP_THRESHOLD): freeing the large input buffer would otherwise raise the threshold
// (up to 32 MiB), and the serialized document would then grow on the heap and be copied
// when it outgrows it instead of being remapped. A fresh page costs 3.25 us here; the
// value itself was not compared with others.
inline constexpr std::size_t MallocMmapThreshold = 1024 * 1024;

// Whether the byte scans of support/ByteScan.h look at sixteen bytes at a time where the
// processor can (off: byte by byte, the same results).
inline constexpr bool VectorScans = SpeedSwitchesOn;

// --- The node pool -------------------------------------------------------------------

// Pages are aligned to regions of this size, each starting with a reference to its pool,
// which is how a block finds its pool without a header of its own. Not measured against
// other sizes.
inline constexpr std::size_t PoolRegionSize = 64 * 1024;
// A pool's first page, unless the reader says how large the document is; later pages
// double up to HugePageSize. Not measured against other sizes.
inline constexpr std::size_t PoolFirstPageSize = 16 * 1024;
// Blocks above this size (nodes of large classes, arrays of maps with over 256 items)
// get a region of their own. Not measured against other sizes.
inline constexpr std::size_t PoolMaxBlock = 2048;
// Whether a document discards its node pools whole when nothing outside its tree holds a
// block of them, instead of destroying its nodes one by one (TDOMDocument::SetReleaseByPages
// switches it at run time).
inline constexpr bool ReleaseByPages = SpeedSwitchesOn;
// Whether the reader makes each element already linked as the last child of its parent
// (TDOMNode_WithChildren::AppendNewElement) instead of by the factory and AppendNewChild
// (off: the two steps, the same tree). Parse of the 50 KB file: 1,000,514 instructions
// off, 970,342 on.
inline constexpr bool ReaderAppendsElements = SpeedSwitchesOn;
// Pools with this many pages (the last few of them huge) take their next page ahead and
// have it mapped in the background while the current one fills (part of the fall from
// 1,124 to 570 page faults above; the count 4 itself was not compared with others).
inline constexpr std::size_t PoolSparePagesAfter = 4;
// Whether a pool that was told how many bytes to expect (TDOMNodePool::ExpectBytes, which
// the reader calls with NodeBytesFor of its input) takes a page ahead only while its pages
// and that page stay within those bytes (off: ahead whatever it expects). A page taken
// ahead is populated whole, so the one taken when the content is nearly all placed was
// slack: 2 MiB in each helper's pool of a read in pieces. Peak of the 64 MB benchmark
// input: 290,196 KiB off, 275,900 KiB on (the 8 MB input takes no page ahead either way);
// parse times unchanged within the noise.
inline constexpr bool PoolSpareWithinExpected = SpeedSwitchesOn;
// Whether the page of such a pool in which the expected bytes end is left to small pages
// instead of being advised as huge pages (off: every page of HugePageSize advised). A huge
// page is resident whole from its first write; the last one of each pool is mostly unused.
// Peak of the 8 MB benchmark input (each helper's pool: one huge page, then the page where
// its expected bytes end, about 0.85 MiB of it used): 45,184 KiB off, 36,284 KiB on; 64 MB:
// 275,900 KiB off, 272,604 KiB on. Parse times of both unchanged within the noise.
inline constexpr bool PoolLastPageNotHuge = SpeedSwitchesOn;
// Pages of a destroyed pool kept for the next one: this many of each size from
// PoolFirstPageSize up to HugePageSize (at most about 8 MiB). Without them every document
// had its pages mapped and zeroed anew by the system, which cost more than reading a small
// document (whole tool on 50 KB: 1.02x cp). Other counts were not recorded.
inline constexpr std::size_t PageCacheSizeClasses = 8;
inline constexpr std::size_t PageCachePagesPerClass = 2;
static_assert(PoolFirstPageSize << (PageCacheSizeClasses - 1) == HugePageSize,
              "every page size has a class of the page cache");
static_assert(HugePageSize % PoolRegionSize == 0, "a huge page holds whole regions");

// The nodes of N bytes of input take about three times as much memory: the reader
// prepares a document's pool (and each piece's) for that, so that a large document's
// nodes lie in huge pages from its first node on (a helper's piece of 1 MB: 5.6 ms to
// 8.9 ms before, about 4.3 ms after).
inline constexpr std::size_t NodeBytesPerInputByte = 3;
constexpr std::size_t NodeBytesFor(std::size_t InputBytes) {
  return InputBytes < std::numeric_limits<std::size_t>::max() / NodeBytesPerInputByte
             ? NodeBytesPerInputByte * InputBytes
             : InputBytes;
}

// --- Lookup structures ---------------------------------------------------------------

// A node with this many children or more keeps an index of its children by name (fixed
// by the system's own rules, not by measurement: FindNode among 100,000 children is
// 2223x the list walk).
inline constexpr int ChildIndexThreshold = 6;
// Attribute maps of up to this many items are walked; a larger one answers lookups from
// an index of its names (1,000,000 attributes on one element read, edited and written:
// 1.39x 1,000,000 siblings). The cut-off itself was not compared with others.
inline constexpr std::int32_t MaxScannedItems = 8;

// Whether a reader whose input the document keeps (the file and stream entry points)
// stores plain attribute values as views into that input instead of copies in the
// document's pool. Off, every value is copied, as a reader of a caller's buffer does.
// Instructions per parse (callgrind, 3 parses less 1, halved; no threads) of the 50 KB
// benchmark input: 919,698 with views, 959,272 copied; 8 MB: 130.61 M against 137.39 M.
inline constexpr bool AttributeValueViews = SpeedSwitchesOn;
// Whether the writer puts a raw attribute value (one that still holds predefined
// references) out straight from its bytes, as escaping the decoded value would, instead
// of decoding it into a buffer and escaping that. Instructions of the whole tool on the
// 8 MB benchmark input (one thread, callgrind): 231.83 M, against 243.20 M decoding.
inline constexpr bool RawValuesTranscoded = SpeedSwitchesOn;
// Whether the reader keeps the name of an element's first attribute with its copy in the
// pool's name table, and meets the next element's first attribute name by comparing its
// bytes with it, before it scans the name and looks it up (the same copy either way).
// Instructions per parse (callgrind, 3 parses less 1, halved; no threads) of the 50 KB
// benchmark input: 921,151 kept, 993,793 scanned and looked up (keeping the two names read
// last instead of one: 917,348).
inline constexpr bool KeepFirstAttributeName = SpeedSwitchesOn;
// Whether the reader marks the elements it reads from an input the document keeps with
// where they start, and the writer copies the bytes of an element that nothing changed
// since where they are exactly what it would write for it (the fixed layout), instead of
// writing its nodes (TDOMElement::KeepLayoutStart; off: every node written, the same
// bytes). Instructions (callgrind, no threads) of the whole tool, off against on: 50 KB
// benchmark input 1,490,358 / 1,279,769; 8 MB 201.29 M / 162.56 M; the 50 KB input shaped
// like the IDE's files 2,071,768 / 1,742,441; the 8 MB input with LF line ends and tabs
// 201.94 M / 203.16 M. A parse costs the same either way (3 parses less 1, halved: 50 KB
// 764,070 / 764,127; 8 MB 116.31 M both).
inline constexpr bool CopyElementsInLayout = SpeedSwitchesOn;
// The first slot count of a map's name index. Not measured.
inline constexpr std::uint32_t NameIndexFirstSlots = 16;
// The first slot count of a document's name table (a power of two; 8 bytes a slot, and
// its first chunk of entries holds half as many names). Instructions per parse (callgrind,
// 3 parses less 1, halved; no threads) of the 50 KB benchmark input, which has about 250
// names, with a first chunk of 64 names: 256 slots 761,704, 512 slots 758,014 (no
// growing), 1024 slots 760,779; 8 MB: 115.07 M, 115.07 M, 115.05 M. 512 slots with a
// first chunk of 256 names: 755,680; 8 MB: 115.06 M.
inline constexpr std::size_t NameTableFirstSlots = 512;

// --- Waiting for a file another program holds ---------------------------------------

// How long in all a run waits for a file that another program holds (a lock at the open; on
// Windows also a sharing violation or a refused rename), and the first and the longest of
// the pauses between tries, which double in between. Another run of this tool holds a file
// for a few milliseconds (8 MB: about 40 ms); a scanner or an indexer that opens a file
// just written usually lets it go within a second. Three seconds covers both with room and
// keeps a run that meets a file held for good from seeming to hang.
inline constexpr int HeldFileWaitMilliseconds = 3000;
inline constexpr int HeldFileFirstPauseMilliseconds = 5;
inline constexpr int HeldFileLongestPauseMilliseconds = 250;

} // namespace tuning
} // namespace tes
