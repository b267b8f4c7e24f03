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
// stored reads return 0 on success, -1 on failure and -2 when cancelled, with a
// message written into the caller's text buffer (256 bytes by convention).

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
// compressedSize) of `fd` by inflating it once. A span of 0 means 8 MiB.
// On success *indexOut owns a new index; on failure it is null.
int KVNQarnIndexBuild(int fd, uint64_t dataOffset, uint64_t compressedSize, uint64_t expectedUncompressedSize,
                      uint64_t span, const KVNQarnCancelFlag* cancel, KVNQarnProgressCallback progress,
                      void* progressContext, KVNQarnCheckpointCallback checkpoint, void* checkpointContext,
                      KVNQarnIndex** indexOut, char* errorText, size_t errorSize);

// Delivers the uncompressed bytes [start, end) of an indexed deflated entry to
// `sink`, in pieces of at most 1 MiB. A failed or cancelled call may already have
// delivered a prefix.
int KVNQarnIndexExtract(int fd, uint64_t dataOffset, uint64_t compressedSize, const KVNQarnIndex* index,
                        uint64_t start, uint64_t end, const KVNQarnCancelFlag* cancel, KVNQarnSink sink,
                        void* sinkContext, char* errorText, size_t errorSize);

// Delivers bytes [start, end) of a stored entry (or of a whole plain file with data
// offset 0) to `sink`, in pieces of at most 1 MiB.
int KVNQarnStoreRead(int fd, uint64_t dataOffset, uint64_t entrySize, uint64_t start, uint64_t end,
                     const KVNQarnCancelFlag* cancel, KVNQarnSink sink, void* sinkContext, char* errorText,
                     size_t errorSize);

// A new empty index of the given length (no points), or null when out of memory.
KVNQarnIndex* KVNQarnIndexNew(uint64_t length);
// Frees every window, the point array and the index; nothing for null.
void KVNQarnIndexFree(KVNQarnIndex* index);

// Appends a copy of a point (the live index filled while a build runs). -1 for a
// null index, a window longer than 32768 or a nonzero length without window, or
// when memory runs out (the count is then unchanged).
int KVNQarnIndexAppendPoint(KVNQarnIndex* index, uint64_t uncompressedOffset, uint64_t compressedOffset,
                            uint32_t bits, const uint8_t* window, uint32_t windowLength);

// Copies the last point at or before `offset`, with its own copy of the window.
// *pointOut is zeroed first; -1 when the index is null or empty, the offset lies
// before the first point or the window cannot be copied.
int KVNQarnIndexCopyPoint(const KVNQarnIndex* index, uint64_t offset, KVNQarnPoint* pointOut);

// Frees a copied point's window and sets its window length to 0.
void KVNQarnPointFreeWindow(KVNQarnPoint* point);

// Reads `length` bytes at absolute `offset` with positioned reads, retrying reads
// interrupted by a signal. Returns the count read (shorter at end of file) or -1.
ssize_t KVNQarnReadFull(int fd, void* buffer, size_t length, uint64_t offset);
