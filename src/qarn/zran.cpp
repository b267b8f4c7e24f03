/*
 * Builds a random-access index over a raw deflate stream, such as a zip entry's data, and reads
 * any byte range of it back. KVNQarnIndexBuild inflates the whole stream once with Z_BLOCK and
 * records a checkpoint at block boundaries about every `span` output bytes; each checkpoint holds
 * the compressed offset, the unused bit count of the last input byte and up to 32 KiB of preceding
 * output. KVNQarnIndexExtract picks the last checkpoint at or before the start, opens a cursor
 * there (priming bits and dictionary), inflates and drops bytes up to the start, then streams the
 * range to a sink. Point arrays and their windows are malloc-owned by the index and freed by
 * KVNQarnIndexFree. All file access goes through KVNQarnReadFull's positioned reads.
 */
#include "qarn/zran.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

namespace {

// Compressed input is read in chunks of up to 4 MiB; inflated output is produced and handed to
// sinks in pieces of up to 1 MiB.
constexpr size_t kInputSize = 4u * 1024 * 1024;
constexpr size_t kOutputSize = 1u * 1024 * 1024;
// When no point is recorded, the build's checkpoint callback still gets a progress-only notice
// after each 1 MiB of new output.
constexpr uint64_t kNoticeStep = 1u * 1024 * 1024;

// snprintf truncates to `size` and always terminates; a null or empty text becomes the generic
// message.
void setError(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", (text && *text) ? text : "deflate error");
}

// Polled once per loop pass, so a cancel takes effect at the next chunk, not in the middle of an
// inflate call.
bool cancelled(const KVNQarnCancelFlag* flag) { return flag && flag->load(std::memory_order_relaxed) != 0; }

// Frees the windows of `count` points and the array itself.
void freePoints(KVNQarnPoint* points, uint64_t count) {
  // `count` must be the number of initialised points: a point beyond it may hold no valid window
  // pointer.
  if (!points) return;
  for (uint64_t i = 0; i < count; ++i) std::free(points[i].window);
  std::free(points);
}

// Keeps the last min(32768, total) bytes of output in `window`.
void foldWindow(uint8_t* window, uint32_t& fill, const uint8_t* data, size_t produced) {
  // Example: fill 32000 and 1000 new bytes give 33000 > 32768, so keep = 31768; the oldest 232
  // bytes are shifted out, then the 1000 are appended and fill becomes 32768.
  if (produced == 0) return;
  if (produced >= kKVNQarnWindowSize) {
    std::memcpy(window, data + produced - kKVNQarnWindowSize, kKVNQarnWindowSize);
    fill = kKVNQarnWindowSize;
    return;
  }
  // Only the part of the old window that still fits ahead of the new bytes is kept.
  if (fill + produced > kKVNQarnWindowSize) {
    size_t keep = kKVNQarnWindowSize - produced;
    std::memmove(window, window + (fill - keep), keep);
    fill = static_cast<uint32_t>(keep);
  }
  std::memcpy(window + fill, data, produced);
  fill += static_cast<uint32_t>(produced);
}

// Owns one raw inflater and ends it on every exit path once init succeeded.
struct Inflater {
  z_stream strm{};
  bool open = false;
  bool init() {
    std::memset(&strm, 0, sizeof strm);
    // Window bits of -15 select raw deflate with no zlib or gzip wrapper, as zip entries store it.
    open = inflateInit2(&strm, -15) == Z_OK;
    return open;
  }
  ~Inflater() {
    if (open) inflateEnd(&strm);
  }
};

// The working memory of one build, freed when the call returns.
struct Buffers {
  uint8_t* input = nullptr;   // kInputSize bytes of compressed data
  uint8_t* output = nullptr;  // kOutputSize bytes of inflated data
  uint8_t* window = nullptr;  // kKVNQarnWindowSize bytes: the last output
  // False when memory runs out (whatever was allocated is still freed).
  bool allocate() {
    // All three are attempted even if one fails, because the destructor frees whatever was
    // obtained.
    input = static_cast<uint8_t*>(std::malloc(kInputSize));
    output = static_cast<uint8_t*>(std::malloc(kOutputSize));
    window = static_cast<uint8_t*>(std::malloc(kKVNQarnWindowSize));
    return input && output && window;
  }
  ~Buffers() {
    std::free(input);
    std::free(output);
    std::free(window);
  }
};

// The last checkpoint at or before `offset`; the caller has made sure the first one is.
const KVNQarnPoint& lastPointAtOrBefore(const KVNQarnIndex& index, uint64_t offset) {
  // upper_bound finds the first point strictly past `offset`; stepping back one gives the match,
  // so the points must be sorted by uncompressed offset. Example: points at 0, 1M and 2M; offset
  // 1.5M or exactly 1M both yield the 1M point.
  const KVNQarnPoint* after =
      std::upper_bound(index.points, index.points + index.count, offset,
                       [](uint64_t o, const KVNQarnPoint& p) { return o < p.uncompressedOffset; });
  return *(after - 1);
}

}  // namespace

// Loops over pread until `length` bytes arrive, the file ends, or an error other than EINTR
// occurs. A short count means end of file; -1 means an error.
ssize_t KVNQarnReadFull(int fd, void* buffer, size_t length, uint64_t offset) {
  if (fd < 0 || (length > 0 && !buffer)) return -1;
  // The offset must fit off_t and the length must fit the signed return value.
  if (offset > static_cast<uint64_t>(LLONG_MAX) || length > static_cast<size_t>(SSIZE_MAX)) return -1;
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < length) {
    uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(LLONG_MAX)) return -1;
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// calloc leaves `points` null and `count` 0, so the index can be freed or appended to at once.
KVNQarnIndex* KVNQarnIndexNew(uint64_t length) {
  auto* index = static_cast<KVNQarnIndex*>(std::calloc(1, sizeof(KVNQarnIndex)));
  if (index) index->length = length;
  return index;
}

void KVNQarnIndexFree(KVNQarnIndex* index) {
  if (!index) return;
  freePoints(index->points, index->count);
  std::free(index);
}

// Only one inflate call runs per loop pass, stopping at each deflate block boundary. On failure no
// index is returned and any collected points are freed.
int KVNQarnIndexBuild(int fd, uint64_t dataOffset, uint64_t compressedSize, uint64_t expectedUncompressedSize,
                      uint64_t span, const KVNQarnCancelFlag* cancel, KVNQarnProgressCallback progress,
                      void* progressContext, KVNQarnCheckpointCallback checkpoint, void* checkpointContext,
                      KVNQarnIndex** indexOut, char* errorText, size_t errorSize) {
  if (indexOut) *indexOut = nullptr;
  // A zero expected size is refused, since an empty entry has no checkpoint to make.
  if (fd < 0 || compressedSize == 0 || expectedUncompressedSize == 0) {
    setError(errorText, errorSize, "invalid deflate descriptor");
    return kKVNQarnFailed;
  }
  if (span == 0) span = kKVNQarnDefaultSpan;

  Buffers buf;
  if (!buf.allocate()) {
    setError(errorText, errorSize, "out of memory");
    return kKVNQarnFailed;
  }
  uint8_t* input = buf.input;
  uint8_t* output = buf.output;
  uint8_t* window = buf.window;

  Inflater inf;
  if (!inf.init()) {
    setError(errorText, errorSize, "inflateInit2(-15) failed");
    return kKVNQarnFailed;
  }
  z_stream& strm = inf.strm;

  uint64_t readTotal = 0;
  uint64_t produced = 0;
  KVNQarnPoint* points = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  uint64_t lastPoint = 0;
  uint64_t lastNotice = 0;
  uint32_t fill = 0;
  bool first = true;
  const char* failure = nullptr;
  int result = kKVNQarnOK;

  // The 1 MiB output buffer is reused circularly; foldWindow keeps the last 32 KiB that a
  // checkpoint needs.
  strm.next_out = output;
  strm.avail_out = kOutputSize;

  for (;;) {
    if (cancelled(cancel)) {
      failure = "deflate index build cancelled";
      result = kKVNQarnCancelled;
      break;
    }
    // Running out of compressed bytes before the stream's end or the expected size is reached
    // means the data is truncated or damaged.
    if (strm.avail_in == 0) {
      if (readTotal >= compressedSize) {
        failure = "deflate stream ended prematurely";
        result = kKVNQarnFailed;
        break;
      }
      uint64_t want = std::min<uint64_t>(kInputSize, compressedSize - readTotal);
      // Refuses a file offset that would wrap past 2^64.
      if (dataOffset > UINT64_MAX - readTotal) {
        failure = "deflate input read failed";
        result = kKVNQarnFailed;
        break;
      }
      ssize_t n = KVNQarnReadFull(fd, input, static_cast<size_t>(want), dataOffset + readTotal);
      if (n <= 0) {
        failure = "deflate input read failed";
        result = kKVNQarnFailed;
        break;
      }
      readTotal += static_cast<uint64_t>(n);
      strm.next_in = input;
      strm.avail_in = static_cast<uInt>(n);
      // Progress is the fraction of compressed bytes read, reported after each chunk.
      if (progress) progress(progressContext, static_cast<double>(readTotal) / static_cast<double>(compressedSize));
    }
    // Each inflate call writes contiguously, so `next_out - made` below always points at just this
    // call's output.
    if (strm.avail_out == 0) {
      strm.next_out = output;
      strm.avail_out = kOutputSize;
    }

    int ret = Z_OK;
    size_t made = 0;
    bool inflated = !first;
    bool boundary;
    int bits;
    // The first pass does no inflation, so it always records a point at uncompressed 0 and
    // compressed 0 with an empty window.
    if (first) {
      // Act as if the inflater stopped at a block boundary without output, so
      // that the first point lands at offset 0 before any inflation.
      first = false;
      boundary = true;
      bits = 0;
    } else {
      uInt before = strm.avail_out;
      ret = inflate(&strm, Z_BLOCK);
      made = before - strm.avail_out;
      // Bit 128 marks a stop right after an end-of-block code. Bit 64 marks the last block, so no
      // point is placed after the final block. The low 3 bits count unused bits in the last
      // consumed byte.
      boundary = (strm.data_type & 128) && !(strm.data_type & 64);
      bits = strm.data_type & 7;
    }
    foldWindow(window, fill, strm.next_out - made, made);
    produced += made;

    // The first point is always taken; later ones need at least `span` bytes since the previous
    // point.
    if (boundary && (count == 0 || produced - lastPoint >= span)) {
      if (count == capacity) {
        // Capacity doubles from 8, so growth is amortised over many points.
        uint64_t newCapacity = capacity ? capacity * 2 : 8;
        auto* grown = static_cast<KVNQarnPoint*>(std::realloc(points, newCapacity * sizeof(KVNQarnPoint)));
        if (!grown) {
          failure = "out of memory";
          result = kKVNQarnFailed;
          break;
        }
        points = grown;
        capacity = newCapacity;
      }
      KVNQarnPoint& p = points[count];
      p = KVNQarnPoint{};
      p.uncompressedOffset = produced;
      // The next unread compressed byte, counted from the entry's data offset; `bits` of the byte
      // before it are still unread.
      p.compressedOffset = readTotal - strm.avail_in;
      p.bits = static_cast<uint32_t>(bits);
      p.windowLength = fill;
      if (fill > 0) {
        p.window = static_cast<uint8_t*>(std::malloc(fill));
        if (!p.window) {
          failure = "out of memory";
          result = kKVNQarnFailed;
          break;
        }
        std::memcpy(p.window, window, fill);
      }
      ++count;
      // The window passed belongs to the point just stored and is freed along with the points if
      // the build later fails.
      if (checkpoint)
        checkpoint(produced, 1, p.uncompressedOffset, p.compressedOffset, bits, p.window, p.windowLength,
                   checkpointContext);
      lastPoint = produced;
      lastNotice = produced;
    } else if (checkpoint && produced - lastNotice >= kNoticeStep) {
      checkpoint(produced, 0, 0, 0, 0, nullptr, 0, checkpointContext);
      lastNotice = produced;
    }

    // With Z_BLOCK the inflater stops after the last block's end code and would only
    // report the stream's end on one more call; that stop is the end of the stream.
    if (ret == Z_OK && inflated && (strm.data_type & 192) == 192) break;
    // Reaching the expected size stops the build even before the stream's end marker is seen.
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      if (produced >= expectedUncompressedSize) break;
      continue;
    }
    // Any other return, such as a data or memory error, fails the build.
    if (ret == Z_STREAM_END) break;
    failure = "deflate inflate failed";
    result = kKVNQarnFailed;
    break;
  }

  if (!failure) {
    // An early stop with more output than expected also fails, e.g. expected 100 but 120 produced.
    if (count == 0) failure = "deflate index is empty";
    else if (produced != expectedUncompressedSize) failure = "deflate length mismatch";
    if (failure) result = kKVNQarnFailed;
  }
  if (failure) {
    freePoints(points, count);
    setError(errorText, errorSize, failure);
    return result;
  }

  // The index length is the produced size, which equals the expected size here.
  KVNQarnIndex* index = KVNQarnIndexNew(produced);
  if (!index) {
    freePoints(points, count);
    setError(errorText, errorSize, "out of memory");
    return kKVNQarnFailed;
  }
  index->points = points;
  index->count = count;
  if (progress) progress(progressContext, 1.0);
  // With no output pointer, the index is freed: the build was run only for its callbacks.
  if (indexOut) *indexOut = index;
  else KVNQarnIndexFree(index);
  return kKVNQarnOK;
}

// The inflater of an open cursor and the compressed input it reads ahead.
struct KVNQarnCursorState {
  // Raw inflater primed at a checkpoint; `inflaterOpen` tells the destructor whether to end it.
  z_stream strm{};
  bool inflaterOpen = false;
  uint8_t* input = nullptr;    // kInputSize bytes
  uint8_t* discard = nullptr;  // kKVNQarnWindowSize bytes for skipped output, made on first use
  int fd = -1;
  uint64_t dataOffset = 0;
  uint64_t compressedSize = 0;
  // The offset of the next compressed read, relative to the data offset; input already buffered is
  // counted.
  uint64_t position = 0;  // compressed bytes read so far, from the data offset
  // Once set, reads return success with zero bytes.
  bool ended = false;     // the deflate data has ended: nothing more comes
  ~KVNQarnCursorState() {
    if (inflaterOpen) inflateEnd(&strm);
    std::free(input);
    std::free(discard);
  }
};

// Deleting the state ends the inflater and frees its buffers; a second call finds null and does
// nothing.
void KVNQarnCursorClose(KVNQarnCursor* cursor) {
  if (!cursor) return;
  delete cursor->state;
  cursor->state = nullptr;
}

// Any state the cursor already holds is closed first, so a cursor can be reopened at another
// point. On failure the cursor is left closed.
int KVNQarnCursorOpen(KVNQarnCursor* cursor, int fd, uint64_t dataOffset, uint64_t compressedSize,
                      const KVNQarnPoint* point, char* errorText, size_t errorSize) {
  if (!cursor || !point) {
    setError(errorText, errorSize, "missing deflate index");
    return kKVNQarnFailed;
  }
  KVNQarnCursorClose(cursor);
  // The cursor's public position counts uncompressed bytes, starting at the point's offset.
  cursor->position = point->uncompressedOffset;
  auto* state = new (std::nothrow) KVNQarnCursorState;
  if (state) state->input = static_cast<uint8_t*>(std::malloc(kInputSize));
  if (!state || !state->input) {
    delete state;
    setError(errorText, errorSize, "out of memory");
    return kKVNQarnFailed;
  }
  cursor->state = state;
  const auto fail = [&](const char* text) {
    KVNQarnCursorClose(cursor);
    setError(errorText, errorSize, text);
    return kKVNQarnFailed;
  };
  z_stream& strm = state->strm;
  state->inflaterOpen = inflateInit2(&strm, -15) == Z_OK;
  if (!state->inflaterOpen) return fail("inflateInit2(-15) failed");

  // A point can only say that up to 7 bits of the previous byte are unread; more
  // would be a damaged point and cannot be primed.
  if (point->bits > 7) return fail("inflatePrime failed");
  if (point->windowLength > kKVNQarnWindowSize || (point->windowLength > 0 && !point->window))
    return fail("inflateSetDictionary failed");
  // Unread bits lie in the byte before the point's compressed offset, so that byte must exist.
  if (point->bits != 0 && point->compressedOffset == 0) return fail("deflate input empty");
  // With unread bits, reading starts one byte early so the partial byte can be primed.
  uint64_t position = point->compressedOffset - (point->bits ? 1 : 0);
  if (position >= compressedSize || dataOffset > UINT64_MAX - position) return fail("deflate input empty");
  const uint64_t want = std::min<uint64_t>(kInputSize, compressedSize - position);
  const ssize_t n = KVNQarnReadFull(fd, state->input, static_cast<size_t>(want), dataOffset + position);
  if (n <= 0) return fail("deflate input empty");
  position += static_cast<uint64_t>(n);
  strm.next_in = state->input;
  strm.avail_in = static_cast<uInt>(n);
  if (point->bits != 0) {
    // The unread bits are the byte's high bits. Example: bits 3 and byte 0xB5 give 0xB5 >> 5 = 5,
    // fed as 3 bits; the byte is then skipped.
    const int value = state->input[0] >> (8 - point->bits);
    if (inflatePrime(&strm, static_cast<int>(point->bits), value) != Z_OK) return fail("inflatePrime failed");
    strm.next_in += 1;
    strm.avail_in -= 1;
  }
  if (point->windowLength > 0 && inflateSetDictionary(&strm, point->window, point->windowLength) != Z_OK)
    return fail("inflateSetDictionary failed");
  state->fd = fd;
  state->dataOffset = dataOffset;
  state->compressedSize = compressedSize;
  state->position = position;
  return kKVNQarnOK;
}

// Returns as soon as any output is produced, so *made may be less than `room`; *made 0 with
// success means the stream has ended.
int KVNQarnCursorRead(KVNQarnCursor* cursor, uint8_t* out, size_t room, size_t* made,
                      const KVNQarnCancelFlag* cancel, char* errorText, size_t errorSize) {
  if (made) *made = 0;
  if (!cursor || !cursor->state || !out || room == 0 || !made) {
    setError(errorText, errorSize, "deflate extraction stuck");
    return kKVNQarnFailed;
  }
  KVNQarnCursorState& st = *cursor->state;
  z_stream& strm = st.strm;
  // avail_out is an unsigned int, so one call yields at most UINT_MAX bytes.
  room = std::min<size_t>(room, UINT_MAX);
  while (!st.ended) {
    if (cancelled(cancel)) {
      setError(errorText, errorSize, "deflate read cancelled");
      return kKVNQarnCancelled;
    }
    bool inputExhausted = false;
    // Input is refilled only when empty, and never past the entry's compressed size.
    if (strm.avail_in == 0) {
      if (st.position < st.compressedSize) {
        const uint64_t want = std::min<uint64_t>(kInputSize, st.compressedSize - st.position);
        const ssize_t n = (st.dataOffset > UINT64_MAX - st.position)
                              ? -1
                              : KVNQarnReadFull(st.fd, st.input, static_cast<size_t>(want),
                                                st.dataOffset + st.position);
        if (n < 0) {
          setError(errorText, errorSize, "deflate input read failed");
          return kKVNQarnFailed;
        }
        if (n == 0) {
          // The file ends before the entry does: nothing more will ever come.
          inputExhausted = true;
        } else {
          st.position += static_cast<uint64_t>(n);
          strm.next_in = st.input;
          strm.avail_in = static_cast<uInt>(n);
        }
      } else {
        inputExhausted = true;
      }
    }
    strm.next_out = out;
    strm.avail_out = static_cast<uInt>(room);
    // Called even with no new input, so output the inflater still holds can be flushed.
    const int ret = inflate(&strm, Z_NO_FLUSH);
    const size_t produced = room - strm.avail_out;
    if (ret == Z_STREAM_END) st.ended = true;
    // On Z_STREAM_END the final bytes are still returned; the next call then reports the end.
    if (produced > 0) {
      *made = produced;
      cursor->position += produced;
      return kKVNQarnOK;
    }
    if (st.ended) break;
    // No output, no input left and none to come: the data ends here, and success with 0 bytes
    // tells the caller.
    if (strm.avail_in == 0 && inputExhausted) {
      st.ended = true;
      break;
    }
    // No progress without an error: try again with refilled input. Other codes mean damaged data.
    if (ret == Z_OK || ret == Z_BUF_ERROR) continue;
    setError(errorText, errorSize, "deflate extraction stuck");
    return kKVNQarnFailed;
  }
  return kKVNQarnOK;
}

// Inflates and drops `count` bytes through a 32 KiB scratch buffer kept in the state until close.
int KVNQarnCursorSkip(KVNQarnCursor* cursor, uint64_t count, const KVNQarnCancelFlag* cancel, char* errorText,
                      size_t errorSize) {
  if (count == 0) return kKVNQarnOK;
  if (!cursor || !cursor->state) {
    setError(errorText, errorSize, "deflate extraction stuck");
    return kKVNQarnFailed;
  }
  KVNQarnCursorState& st = *cursor->state;
  // Allocated on first skip only; plain reads never need it.
  if (!st.discard) st.discard = static_cast<uint8_t*>(std::malloc(kKVNQarnWindowSize));
  if (!st.discard) {
    setError(errorText, errorSize, "out of memory");
    return kKVNQarnFailed;
  }
  while (count > 0) {
    size_t made = 0;
    const int rc = KVNQarnCursorRead(cursor, st.discard, static_cast<size_t>(std::min<uint64_t>(count, kKVNQarnWindowSize)),
                                     &made, cancel, errorText, errorSize);
    if (rc != kKVNQarnOK) return rc;
    // The stream ended before the skip target was reached.
    if (made == 0) {
      setError(errorText, errorSize, "deflate range truncated");
      return kKVNQarnFailed;
    }
    count -= made;
  }
  return kKVNQarnOK;
}

// Reads uncompressed bytes [start, end) of a deflate entry into `sink`. Example: points at 0 and
// 4M with start 5M and end 6M open at 4M, skip 1M and deliver 1M.
int KVNQarnIndexExtract(int fd, uint64_t dataOffset, uint64_t compressedSize, const KVNQarnIndex* index,
                        uint64_t start, uint64_t end, const KVNQarnCancelFlag* cancel, KVNQarnSink sink,
                        void* sinkContext, char* errorText, size_t errorSize) {
  if (!index || !sink) {
    setError(errorText, errorSize, "missing deflate index");
    return kKVNQarnFailed;
  }
  // Both ends are clamped to the index length and end is raised to at least start, so an empty or
  // out-of-range request succeeds without reading the file.
  start = std::min(start, index->length);
  end = std::min(std::max(end, start), index->length);
  if (start >= end) return kKVNQarnOK;

  // The lookup below needs a first point at or before `start`.
  if (index->count == 0 || !index->points || start < index->points[0].uncompressedOffset) {
    setError(errorText, errorSize, "no deflate checkpoint");
    return kKVNQarnFailed;
  }
  const KVNQarnPoint& point = lastPointAtOrBefore(*index, start);

  // Closes the cursor and frees the output buffer on every return path.
  struct Closer {
    KVNQarnCursor cursor;
    uint8_t* output = nullptr;
    ~Closer() {
      KVNQarnCursorClose(&cursor);
      std::free(output);
    }
  } own;
  int rc = KVNQarnCursorOpen(&own.cursor, fd, dataOffset, compressedSize, &point, errorText, errorSize);
  if (rc != kKVNQarnOK) return rc;
  // The bytes between the point and start are inflated and dropped.
  rc = KVNQarnCursorSkip(&own.cursor, start - point.uncompressedOffset, cancel, errorText, errorSize);
  if (rc != kKVNQarnOK) return rc;
  own.output = static_cast<uint8_t*>(std::malloc(kOutputSize));
  if (!own.output) {
    setError(errorText, errorSize, "out of memory");
    return kKVNQarnFailed;
  }
  // Each read asks for at most what is left, so the sink never receives bytes past `end`.
  uint64_t remaining = end - start;
  while (remaining > 0) {
    size_t made = 0;
    rc = KVNQarnCursorRead(&own.cursor, own.output, static_cast<size_t>(std::min<uint64_t>(remaining, kOutputSize)),
                           &made, cancel, errorText, errorSize);
    if (rc != kKVNQarnOK) return rc;
    // The stream ended early; the check after the loop reports the shortfall.
    if (made == 0) break;
    if (!sink(own.output, made, sinkContext)) {
      setError(errorText, errorSize, "deflate read cancelled");
      return kKVNQarnCancelled;
    }
    remaining -= made;
  }
  // Fewer bytes than the index promised means the file or index does not match the data.
  if (remaining > 0) {
    setError(errorText, errorSize, "deflate range truncated");
    return kKVNQarnFailed;
  }
  return kKVNQarnOK;
}

// Copies bytes [start, min(end, entrySize)) of a stored (uncompressed) entry straight from the
// file to `sink`, up to 1 MiB at a time.
int KVNQarnStoreRead(int fd, uint64_t dataOffset, uint64_t entrySize, uint64_t start, uint64_t end,
                     const KVNQarnCancelFlag* cancel, KVNQarnSink sink, void* sinkContext, char* errorText,
                     size_t errorSize) {
  if (fd < 0 || !sink) {
    setError(errorText, errorSize, "invalid store read");
    return kKVNQarnFailed;
  }
  // A start at or past the clamped end is an empty range and succeeds without reading.
  end = std::min(end, entrySize);
  if (start >= end) return kKVNQarnOK;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kOutputSize));
  if (!buffer) {
    setError(errorText, errorSize, "out of memory");
    return kKVNQarnFailed;
  }
  uint64_t position = start;
  int result = kKVNQarnOK;
  while (position < end) {
    if (cancelled(cancel)) {
      setError(errorText, errorSize, "store read cancelled");
      result = kKVNQarnCancelled;
      break;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(end - position, kOutputSize));
    ssize_t n = (dataOffset > UINT64_MAX - position) ? -1 : KVNQarnReadFull(fd, buffer, want, dataOffset + position);
    // Zero bytes means the file ended before the entry did.
    if (n <= 0) {
      setError(errorText, errorSize, "STORE short read");
      result = kKVNQarnFailed;
      break;
    }
    if (!sink(buffer, static_cast<size_t>(n), sinkContext)) {
      setError(errorText, errorSize, "store read cancelled");
      result = kKVNQarnCancelled;
      break;
    }
    position += static_cast<uint64_t>(n);
  }
  std::free(buffer);
  return result;
}

// Adds one point with its own copy of the window. Lookups need points appended in ascending
// uncompressed-offset order; that order is not checked here.
int KVNQarnIndexAppendPoint(KVNQarnIndex* index, uint64_t uncompressedOffset, uint64_t compressedOffset,
                            uint32_t bits, const uint8_t* window, uint32_t windowLength) {
  if (!index || windowLength > kKVNQarnWindowSize || (windowLength > 0 && !window)) return kKVNQarnFailed;
  // The array grows by exactly one per call.
  auto* grown = static_cast<KVNQarnPoint*>(std::realloc(index->points, (index->count + 1) * sizeof(KVNQarnPoint)));
  if (!grown) return kKVNQarnFailed;
  index->points = grown;
  KVNQarnPoint p{};
  p.uncompressedOffset = uncompressedOffset;
  p.compressedOffset = compressedOffset;
  p.bits = bits;
  p.windowLength = windowLength;
  if (windowLength > 0) {
    p.window = static_cast<uint8_t*>(std::malloc(windowLength));
    if (!p.window) return kKVNQarnFailed;
    std::memcpy(p.window, window, windowLength);
  }
  // The count is raised only after the window copy succeeds, so a failed append leaves the index
  // usable.
  index->points[index->count] = p;
  index->count += 1;
  return kKVNQarnOK;
}

int KVNQarnIndexCopyPoint(const KVNQarnIndex* index, uint64_t offset, KVNQarnPoint* pointOut) {
  // The output is zeroed first, so on any failure it holds no window to free.
  if (!pointOut) return kKVNQarnFailed;
  *pointOut = KVNQarnPoint{};
  if (!index || index->count == 0 || !index->points || offset < index->points[0].uncompressedOffset)
    return kKVNQarnFailed;
  // Same lookup as extraction; the copy's window is a separate allocation for
  // KVNQarnPointFreeWindow.
  const KVNQarnPoint& src = lastPointAtOrBefore(*index, offset);
  KVNQarnPoint copy = src;
  copy.window = nullptr;
  if (src.windowLength > 0) {
    if (!src.window) return kKVNQarnFailed;
    copy.window = static_cast<uint8_t*>(std::malloc(src.windowLength));
    if (!copy.window) return kKVNQarnFailed;
    std::memcpy(copy.window, src.window, src.windowLength);
  }
  *pointOut = copy;
  return kKVNQarnOK;
}

// Also zeroes the length, so a second call, or a cursor opened from the point, sees no window.
void KVNQarnPointFreeWindow(KVNQarnPoint* point) {
  if (!point) return;
  std::free(point->window);
  point->window = nullptr;
  point->windowLength = 0;
}
