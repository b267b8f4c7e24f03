#pragma once
// Random access into the raw DEFLATE data of one zip entry.
//
// A checkpoint index records, at deflate block boundaries about every span of
// uncompressed output, where the inflater stands in the compressed data (byte
// offset plus the bits of the previous byte still unread) and the last 32 KiB of
// output, so that inflation can restart there. Extraction of any uncompressed range
// then starts from the checkpoint at or before it.
//
// Plain functions over plain records: no threads, no locks. Build, extraction and
// stored reads return kKVNQarnOK, kKVNQarnFailed or kKVNQarnCancelled, with a
// message written into the caller's text buffer (256 bytes by convention; a null
// buffer or a size of 0 gets no message). The descriptor is always the caller's:
// it is read with positioned reads only and never closed here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// One checkpoint. The window is owned by the index (or by a copied point).
struct KVNQarnPoint {
  uint64_t uncompressedOffset = 0;  // where inflation can resume in the entry's output
  uint64_t compressedOffset = 0;    // compressed bytes consumed at that point (from the data offset)
  uint32_t bits = 0;                // 0-7 high-order bits of the byte before compressedOffset still unread
  uint32_t windowLength = 0;        // 0-32768
  uint8_t* window = nullptr;        // the last windowLength bytes of output before the point
};

// The index of one entry. Released with KVNQarnIndexFree.
struct KVNQarnIndex {
  KVNQarnPoint* points = nullptr;  // ascending uncompressed offset
  uint64_t count = 0;
  uint64_t length = 0;  // total uncompressed length of the entry
};

// Results of KVNQarnIndexBuild, KVNQarnIndexExtract and KVNQarnStoreRead; the point
// functions use the first two.
inline constexpr int kKVNQarnOK = 0;          // done
inline constexpr int kKVNQarnFailed = -1;     // failed: bad arguments, a read, memory or damaged data
inline constexpr int kKVNQarnCancelled = -2;  // the cancel flag was set, or the sink asked to stop

constexpr uint32_t kKVNQarnWindowSize = 32768;
constexpr uint64_t kKVNQarnDefaultSpan = 8u * 1024 * 1024;

// A flag other threads may set to nonzero to cancel a build or a read; polled only.
using KVNQarnCancelFlag = std::atomic<int>;

// Fraction (0..1) of the compressed data read so far.
using KVNQarnProgressCallback = void (*)(void* context, double fraction);
// A new point (hasPoint 1, with its fields) or, between points, output progress
// (hasPoint 0, the point fields 0 and no window).
using KVNQarnCheckpointCallback = void (*)(uint64_t uncompressedTotal, int hasPoint, uint64_t pointUncompressedOffset,
                                           uint64_t pointCompressedOffset, int bits, const uint8_t* window,
                                           uint32_t windowLength, void* context);
// Receives data in order; returns nonzero to go on, 0 to stop the read.
using KVNQarnSink = int (*)(const uint8_t* data, size_t length, void* context);

// Builds the checkpoint index of the raw deflate data [dataOffset, dataOffset +
// compressedSize) of `fd` by inflating it once. A span of 0 means 8 MiB. `progress`
// and `checkpoint` (either may be null) are called on the calling thread; the window
// a checkpoint call sees is lent for that call only.
// kKVNQarnOK: *indexOut holds a new index that the caller owns (KVNQarnIndexFree).
// kKVNQarnFailed or kKVNQarnCancelled: *indexOut is null and nothing is left to free.
[[nodiscard]] int KVNQarnIndexBuild(int fd, uint64_t dataOffset, uint64_t compressedSize,
                                    uint64_t expectedUncompressedSize, uint64_t span, const KVNQarnCancelFlag* cancel,
                                    KVNQarnProgressCallback progress, void* progressContext,
                                    KVNQarnCheckpointCallback checkpoint, void* checkpointContext,
                                    KVNQarnIndex** indexOut, char* errorText, size_t errorSize);

// Delivers the uncompressed bytes [start, end) of an indexed deflated entry to
// `sink`, in pieces of at most 1 MiB lent for the call. The index stays the caller's
// and is only read. kKVNQarnOK once every byte is delivered (also for an empty
// range); kKVNQarnFailed or kKVNQarnCancelled (the sink returned 0) may come after a
// prefix was delivered.
[[nodiscard]] int KVNQarnIndexExtract(int fd, uint64_t dataOffset, uint64_t compressedSize,
                                      const KVNQarnIndex* index, uint64_t start, uint64_t end,
                                      const KVNQarnCancelFlag* cancel, KVNQarnSink sink, void* sinkContext,
                                      char* errorText, size_t errorSize);

// An extraction kept open between calls, for readers that go forward: bytes asked
// right after the ones delivered last come from the same inflater, without going back
// to a checkpoint and inflating again what lies between it and them. Opened at a point
// (which it copies what it needs from), read forward only, closed by its owner with
// KVNQarnCursorClose (also after a failure; closing a closed cursor does nothing).
// Messages as for KVNQarnIndexExtract.
struct KVNQarnCursorState;
struct KVNQarnCursor {
  uint64_t position = 0;                  // uncompressed offset of the next byte it delivers
  KVNQarnCursorState* state = nullptr;    // the inflater and its input while open
};

// Opens `cursor` at `point` of the raw deflate data [dataOffset, dataOffset +
// compressedSize) of `fd`: kKVNQarnOK, or kKVNQarnFailed ("out of memory",
// "inflateInit2(-15) failed", "deflate input empty", "inflatePrime failed",
// "inflateSetDictionary failed") with the cursor closed.
[[nodiscard]] int KVNQarnCursorOpen(KVNQarnCursor* cursor, int fd, uint64_t dataOffset, uint64_t compressedSize,
                                    const KVNQarnPoint* point, char* errorText, size_t errorSize);
// Inflates the next bytes into `out` (at most `room`, which must not be 0) and sets
// *made: kKVNQarnOK with *made > 0, or with *made = 0 once the deflate data has ended;
// kKVNQarnFailed ("deflate input read failed", "deflate extraction stuck") or
// kKVNQarnCancelled ("deflate read cancelled") otherwise.
[[nodiscard]] int KVNQarnCursorRead(KVNQarnCursor* cursor, uint8_t* out, size_t room, size_t* made,
                                    const KVNQarnCancelFlag* cancel, char* errorText, size_t errorSize);
// Inflates and drops the next `count` bytes: results as KVNQarnCursorRead, and
// kKVNQarnFailed "deflate range truncated" when the data ends first.
[[nodiscard]] int KVNQarnCursorSkip(KVNQarnCursor* cursor, uint64_t count, const KVNQarnCancelFlag* cancel,
                                    char* errorText, size_t errorSize);
void KVNQarnCursorClose(KVNQarnCursor* cursor);

// Delivers bytes [start, end) of a stored entry (or of a whole plain file with data
// offset 0) to `sink`, in pieces of at most 1 MiB. Results as KVNQarnIndexExtract;
// a file shorter than the entry fails ("STORE short read").
[[nodiscard]] int KVNQarnStoreRead(int fd, uint64_t dataOffset, uint64_t entrySize, uint64_t start, uint64_t end,
                                   const KVNQarnCancelFlag* cancel, KVNQarnSink sink, void* sinkContext,
                                   char* errorText, size_t errorSize);

// A new empty index of the given length (no points), owned by the caller
// (KVNQarnIndexFree), or null when out of memory.
[[nodiscard]] KVNQarnIndex* KVNQarnIndexNew(uint64_t length);
// Frees every window, the point array and the index; nothing for null.
void KVNQarnIndexFree(KVNQarnIndex* index);

// Appends a copy of a point (the live index filled while a build runs); the index
// owns the copy of the window, the caller keeps `window`. kKVNQarnOK, or
// kKVNQarnFailed for a null index, a window longer than 32768 or a nonzero length
// without window, or when memory runs out (the count is then unchanged).
[[nodiscard]] int KVNQarnIndexAppendPoint(KVNQarnIndex* index, uint64_t uncompressedOffset,
                                          uint64_t compressedOffset, uint32_t bits, const uint8_t* window,
                                          uint32_t windowLength);

// Copies the last point at or before `offset`, with its own copy of the window,
// which the caller then owns (KVNQarnPointFreeWindow). *pointOut is zeroed first;
// kKVNQarnOK, or kKVNQarnFailed when the index is null or empty, the offset lies
// before the first point or the window cannot be copied (nothing to free then).
[[nodiscard]] int KVNQarnIndexCopyPoint(const KVNQarnIndex* index, uint64_t offset, KVNQarnPoint* pointOut);

// Frees a copied point's window and sets its window length to 0.
void KVNQarnPointFreeWindow(KVNQarnPoint* point);

// Reads `length` bytes at absolute `offset` with positioned reads, retrying reads
// interrupted by a signal. Returns the count read (shorter at end of file) or -1.
[[nodiscard]] ssize_t KVNQarnReadFull(int fd, void* buffer, size_t length, uint64_t offset);
