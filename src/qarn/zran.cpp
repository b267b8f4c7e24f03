#include "qarn/zran.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

constexpr size_t kInputSize = 4u * 1024 * 1024;
constexpr size_t kOutputSize = 1u * 1024 * 1024;
constexpr uint64_t kNoticeStep = 1u * 1024 * 1024;

void setError(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", (text && *text) ? text : "deflate error");
}

bool cancelled(const KVNQarnCancelFlag* flag) { return flag && flag->load(std::memory_order_relaxed) != 0; }

// Frees the windows of `count` points and the array itself.
void freePoints(KVNQarnPoint* points, uint64_t count) {
  if (!points) return;
  for (uint64_t i = 0; i < count; ++i) std::free(points[i].window);
  std::free(points);
}

// Keeps the last min(32768, total) bytes of output in `window`.
void foldWindow(uint8_t* window, uint32_t& fill, const uint8_t* data, size_t produced) {
  if (produced == 0) return;
  if (produced >= kKVNQarnWindowSize) {
    std::memcpy(window, data + produced - kKVNQarnWindowSize, kKVNQarnWindowSize);
    fill = kKVNQarnWindowSize;
    return;
  }
  if (fill + produced > kKVNQarnWindowSize) {
    size_t keep = kKVNQarnWindowSize - produced;
    std::memmove(window, window + (fill - keep), keep);
    fill = static_cast<uint32_t>(keep);
  }
  std::memcpy(window + fill, data, produced);
  fill += static_cast<uint32_t>(produced);
}

struct Inflater {
  z_stream strm{};
  bool open = false;
  bool init() {
    std::memset(&strm, 0, sizeof strm);
    open = inflateInit2(&strm, -15) == Z_OK;
    return open;
  }
  ~Inflater() {
    if (open) inflateEnd(&strm);
  }
};

struct Buffers {
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  uint8_t* c = nullptr;
  ~Buffers() {
    std::free(a);
    std::free(b);
    std::free(c);
  }
};

}  // namespace

ssize_t KVNQarnReadFull(int fd, void* buffer, size_t length, uint64_t offset) {
  if (fd < 0 || (length > 0 && !buffer)) return -1;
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

int KVNQarnIndexBuild(int fd, uint64_t dataOffset, uint64_t compressedSize, uint64_t expectedUncompressedSize,
                      uint64_t span, const KVNQarnCancelFlag* cancel, KVNQarnProgressCallback progress,
                      void* progressContext, KVNQarnCheckpointCallback checkpoint, void* checkpointContext,
                      KVNQarnIndex** indexOut, char* errorText, size_t errorSize) {
  if (indexOut) *indexOut = nullptr;
  if (fd < 0 || compressedSize == 0 || expectedUncompressedSize == 0) {
    setError(errorText, errorSize, "invalid deflate descriptor");
    return -1;
  }
  if (span == 0) span = kKVNQarnDefaultSpan;

  Buffers buf;
  buf.a = static_cast<uint8_t*>(std::malloc(kInputSize));
  buf.b = static_cast<uint8_t*>(std::malloc(kOutputSize));
  buf.c = static_cast<uint8_t*>(std::malloc(kKVNQarnWindowSize));
  if (!buf.a || !buf.b || !buf.c) {
    setError(errorText, errorSize, "out of memory");
    return -1;
  }
  uint8_t* input = buf.a;
  uint8_t* output = buf.b;
  uint8_t* window = buf.c;

  Inflater inf;
  if (!inf.init()) {
    setError(errorText, errorSize, "inflateInit2(-15) failed");
    return -1;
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
  int result = 0;

  strm.next_out = output;
  strm.avail_out = kOutputSize;

  for (;;) {
    if (cancelled(cancel)) {
      failure = "deflate index build cancelled";
      result = -2;
      break;
    }
    if (strm.avail_in == 0) {
      if (readTotal >= compressedSize) {
        failure = "deflate stream ended prematurely";
        result = -1;
        break;
      }
      uint64_t want = std::min<uint64_t>(kInputSize, compressedSize - readTotal);
      if (dataOffset > UINT64_MAX - readTotal) {
        failure = "deflate input read failed";
        result = -1;
        break;
      }
      ssize_t n = KVNQarnReadFull(fd, input, static_cast<size_t>(want), dataOffset + readTotal);
      if (n <= 0) {
        failure = "deflate input read failed";
        result = -1;
        break;
      }
      readTotal += static_cast<uint64_t>(n);
      strm.next_in = input;
      strm.avail_in = static_cast<uInt>(n);
      if (progress) progress(progressContext, static_cast<double>(readTotal) / static_cast<double>(compressedSize));
    }
    if (strm.avail_out == 0) {
      strm.next_out = output;
      strm.avail_out = kOutputSize;
    }

    int ret = Z_OK;
    size_t made = 0;
    bool inflated = !first;
    bool boundary;
    int bits;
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
      boundary = (strm.data_type & 128) && !(strm.data_type & 64);
      bits = strm.data_type & 7;
    }
    foldWindow(window, fill, strm.next_out - made, made);
    produced += made;

    if (boundary && (count == 0 || produced - lastPoint >= span)) {
      if (count == capacity) {
        uint64_t newCapacity = capacity ? capacity * 2 : 8;
        auto* grown = static_cast<KVNQarnPoint*>(std::realloc(points, newCapacity * sizeof(KVNQarnPoint)));
        if (!grown) {
          failure = "out of memory";
          result = -1;
          break;
        }
        points = grown;
        capacity = newCapacity;
      }
      KVNQarnPoint& p = points[count];
      p = KVNQarnPoint{};
      p.uncompressedOffset = produced;
      p.compressedOffset = readTotal - strm.avail_in;
      p.bits = static_cast<uint32_t>(bits);
      p.windowLength = fill;
      if (fill > 0) {
        p.window = static_cast<uint8_t*>(std::malloc(fill));
        if (!p.window) {
          failure = "out of memory";
          result = -1;
          break;
        }
        std::memcpy(p.window, window, fill);
      }
      ++count;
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
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      if (produced >= expectedUncompressedSize) break;
      continue;
    }
    if (ret == Z_STREAM_END) break;
    failure = "deflate inflate failed";
    result = -1;
    break;
  }

  if (!failure) {
    if (count == 0) failure = "deflate index is empty";
    else if (produced != expectedUncompressedSize) failure = "deflate length mismatch";
    if (failure) result = -1;
  }
  if (failure) {
    freePoints(points, count);
    setError(errorText, errorSize, failure);
    return result;
  }

  KVNQarnIndex* index = KVNQarnIndexNew(produced);
  if (!index) {
    freePoints(points, count);
    setError(errorText, errorSize, "out of memory");
    return -1;
  }
  index->points = points;
  index->count = count;
  if (progress) progress(progressContext, 1.0);
  if (indexOut) *indexOut = index;
  else KVNQarnIndexFree(index);
  return 0;
}

int KVNQarnIndexExtract(int fd, uint64_t dataOffset, uint64_t compressedSize, const KVNQarnIndex* index,
                        uint64_t start, uint64_t end, const KVNQarnCancelFlag* cancel, KVNQarnSink sink,
                        void* sinkContext, char* errorText, size_t errorSize) {
  if (!index || !sink) {
    setError(errorText, errorSize, "missing deflate index");
    return -1;
  }
  start = std::min(start, index->length);
  end = std::min(std::max(end, start), index->length);
  if (start >= end) return 0;

  if (index->count == 0 || !index->points || start < index->points[0].uncompressedOffset) {
    setError(errorText, errorSize, "no deflate checkpoint");
    return -1;
  }
  // Last point at or before start.
  uint64_t lo = 0, hi = index->count;
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (index->points[mid].uncompressedOffset <= start) lo = mid;
    else hi = mid;
  }
  const KVNQarnPoint& point = index->points[lo];

  Buffers buf;
  buf.a = static_cast<uint8_t*>(std::malloc(kInputSize));
  buf.b = static_cast<uint8_t*>(std::malloc(kKVNQarnWindowSize));
  buf.c = static_cast<uint8_t*>(std::malloc(kOutputSize));
  if (!buf.a || !buf.b || !buf.c) {
    setError(errorText, errorSize, "out of memory");
    return -1;
  }
  uint8_t* input = buf.a;
  uint8_t* discard = buf.b;
  uint8_t* output = buf.c;

  Inflater inf;
  if (!inf.init()) {
    setError(errorText, errorSize, "inflateInit2(-15) failed");
    return -1;
  }
  z_stream& strm = inf.strm;

  // A point can only say that up to 7 bits of the previous byte are unread; more
  // would be a damaged point and cannot be primed.
  if (point.bits > 7) {
    setError(errorText, errorSize, "inflatePrime failed");
    return -1;
  }
  if (point.windowLength > kKVNQarnWindowSize || (point.windowLength > 0 && !point.window)) {
    setError(errorText, errorSize, "inflateSetDictionary failed");
    return -1;
  }
  if (point.bits != 0 && point.compressedOffset == 0) {
    setError(errorText, errorSize, "deflate input empty");
    return -1;
  }
  uint64_t position = point.compressedOffset - (point.bits ? 1 : 0);
  if (position >= compressedSize || dataOffset > UINT64_MAX - position) {
    setError(errorText, errorSize, "deflate input empty");
    return -1;
  }
  {
    uint64_t want = std::min<uint64_t>(kInputSize, compressedSize - position);
    ssize_t n = KVNQarnReadFull(fd, input, static_cast<size_t>(want), dataOffset + position);
    if (n <= 0) {
      setError(errorText, errorSize, "deflate input empty");
      return -1;
    }
    position += static_cast<uint64_t>(n);
    strm.next_in = input;
    strm.avail_in = static_cast<uInt>(n);
  }
  if (point.bits != 0) {
    int value = input[0] >> (8 - point.bits);
    if (inflatePrime(&strm, static_cast<int>(point.bits), value) != Z_OK) {
      setError(errorText, errorSize, "inflatePrime failed");
      return -1;
    }
    strm.next_in += 1;
    strm.avail_in -= 1;
  }
  if (point.windowLength > 0) {
    if (inflateSetDictionary(&strm, point.window, point.windowLength) != Z_OK) {
      setError(errorText, errorSize, "inflateSetDictionary failed");
      return -1;
    }
  }

  uint64_t skip = start - point.uncompressedOffset;
  uint64_t remaining = end - start;
  while (remaining > 0) {
    if (cancelled(cancel)) {
      setError(errorText, errorSize, "deflate read cancelled");
      return -2;
    }
    bool inputExhausted = false;
    if (strm.avail_in == 0) {
      if (position < compressedSize) {
        uint64_t want = std::min<uint64_t>(kInputSize, compressedSize - position);
        ssize_t n = (dataOffset > UINT64_MAX - position)
                        ? -1
                        : KVNQarnReadFull(fd, input, static_cast<size_t>(want), dataOffset + position);
        if (n < 0) {
          setError(errorText, errorSize, "deflate input read failed");
          return -1;
        }
        if (n == 0) {
          // The file ends before the entry does: nothing more will ever come.
          inputExhausted = true;
        } else {
          position += static_cast<uint64_t>(n);
          strm.next_in = input;
          strm.avail_in = static_cast<uInt>(n);
        }
      } else {
        inputExhausted = true;
      }
    }
    uint8_t* target;
    uInt room;
    if (skip > 0) {
      target = discard;
      room = static_cast<uInt>(std::min<uint64_t>(skip, kKVNQarnWindowSize));
    } else {
      target = output;
      room = static_cast<uInt>(std::min<uint64_t>(remaining, kOutputSize));
    }
    strm.next_out = target;
    strm.avail_out = room;
    int ret = inflate(&strm, Z_NO_FLUSH);
    size_t made = room - strm.avail_out;
    if (made > 0) {
      if (skip > 0) {
        skip -= made;
      } else {
        if (!sink(target, made, sinkContext)) {
          setError(errorText, errorSize, "deflate read cancelled");
          return -2;
        }
        remaining -= made;
      }
      if (ret == Z_STREAM_END) break;
      continue;
    }
    if (ret == Z_STREAM_END) break;
    if (strm.avail_in == 0 && inputExhausted) break;
    if (ret == Z_OK || ret == Z_BUF_ERROR) continue;
    setError(errorText, errorSize, "deflate extraction stuck");
    return -1;
  }
  if (remaining > 0) {
    setError(errorText, errorSize, "deflate range truncated");
    return -1;
  }
  return 0;
}

int KVNQarnStoreRead(int fd, uint64_t dataOffset, uint64_t entrySize, uint64_t start, uint64_t end,
                     const KVNQarnCancelFlag* cancel, KVNQarnSink sink, void* sinkContext, char* errorText,
                     size_t errorSize) {
  if (fd < 0 || !sink) {
    setError(errorText, errorSize, "invalid store read");
    return -1;
  }
  end = std::min(end, entrySize);
  if (start >= end) return 0;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kOutputSize));
  if (!buffer) {
    setError(errorText, errorSize, "out of memory");
    return -1;
  }
  uint64_t position = start;
  int result = 0;
  while (position < end) {
    if (cancelled(cancel)) {
      setError(errorText, errorSize, "store read cancelled");
      result = -2;
      break;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(end - position, kOutputSize));
    ssize_t n = (dataOffset > UINT64_MAX - position) ? -1 : KVNQarnReadFull(fd, buffer, want, dataOffset + position);
    if (n <= 0) {
      setError(errorText, errorSize, "STORE short read");
      result = -1;
      break;
    }
    if (!sink(buffer, static_cast<size_t>(n), sinkContext)) {
      setError(errorText, errorSize, "store read cancelled");
      result = -2;
      break;
    }
    position += static_cast<uint64_t>(n);
  }
  std::free(buffer);
  return result;
}

int KVNQarnIndexAppendPoint(KVNQarnIndex* index, uint64_t uncompressedOffset, uint64_t compressedOffset,
                            uint32_t bits, const uint8_t* window, uint32_t windowLength) {
  if (!index || windowLength > kKVNQarnWindowSize || (windowLength > 0 && !window)) return -1;
  auto* grown = static_cast<KVNQarnPoint*>(std::realloc(index->points, (index->count + 1) * sizeof(KVNQarnPoint)));
  if (!grown) return -1;
  index->points = grown;
  KVNQarnPoint p{};
  p.uncompressedOffset = uncompressedOffset;
  p.compressedOffset = compressedOffset;
  p.bits = bits;
  p.windowLength = windowLength;
  if (windowLength > 0) {
    p.window = static_cast<uint8_t*>(std::malloc(windowLength));
    if (!p.window) return -1;
    std::memcpy(p.window, window, windowLength);
  }
  index->points[index->count] = p;
  index->count += 1;
  return 0;
}

int KVNQarnIndexCopyPoint(const KVNQarnIndex* index, uint64_t offset, KVNQarnPoint* pointOut) {
  if (!pointOut) return -1;
  *pointOut = KVNQarnPoint{};
  if (!index || index->count == 0 || !index->points || offset < index->points[0].uncompressedOffset) return -1;
  uint64_t lo = 0, hi = index->count;
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (index->points[mid].uncompressedOffset <= offset) lo = mid;
    else hi = mid;
  }
  const KVNQarnPoint& src = index->points[lo];
  KVNQarnPoint copy = src;
  copy.window = nullptr;
  if (src.windowLength > 0) {
    if (!src.window) return -1;
    copy.window = static_cast<uint8_t*>(std::malloc(src.windowLength));
    if (!copy.window) return -1;
    std::memcpy(copy.window, src.window, src.windowLength);
  }
  *pointOut = copy;
  return 0;
}

void KVNQarnPointFreeWindow(KVNQarnPoint* point) {
  if (!point) return;
  std::free(point->window);
  point->window = nullptr;
  point->windowLength = 0;
}
