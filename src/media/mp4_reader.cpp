// MP4 reader core: box walk, sample tables, random-access classification and
// the start-sample search. See mp4_reader.h.

#include "media/mp4_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/bytes.h"

namespace {

// Copies `text` into the caller's buffer with snprintf, so it is cut to fit and NUL-terminated.
// Nothing is written when the buffer is null or of size 0.
void setReaderMessage(char* msg, size_t size, const char* text) {
  if (msg && size > 0) std::snprintf(msg, size, "%s", text);
}

using kvn::readBE16;
using kvn::readBE32;
using kvn::readBE64;

// Compares a four-byte box type; both pointers must have at least 4 readable bytes.
bool typeIs(const uint8_t* p, const char* t) { return std::memcmp(p, t, 4) == 0; }

// One box inside a buffer: header at `at`, payload [payload, payload + length).
struct Box {
  // Every pointer here points into the buffer that was walked, so a Box is valid only as long as
  // that buffer is.
  const uint8_t* type = nullptr;
  const uint8_t* payload = nullptr;
  size_t length = 0;
  size_t total = 0;  // header + payload
};

// Reads the box header at `at` inside [0, end). `zeroRunsToEnd` selects what a
// size of 0 means: the box runs to `end`, or (false) the walk is over.
bool boxAt(const uint8_t* base, size_t at, size_t end, bool zeroRunsToEnd, Box* box) {
  // Testing `at > end` first keeps `end - at` from wrapping below zero. At least the 8-byte
  // compact header (32-bit size and type) must fit.
  if (at > end || end - at < 8) return false;
  const uint8_t* h = base + at;
  uint64_t size = readBE32(h);
  size_t header = 8;
  // A size of 1 means a 64-bit size follows the type, which gives a 16-byte header. For example,
  // 00 00 00 01 'mdat' followed by 0x100000000 is a 4 GiB box.
  if (size == 1) {
    if (end - at < 16) return false;
    size = readBE64(h + 8);
    header = 16;
  } else if (size == 0) {
    if (!zeroRunsToEnd) return false;
    size = end - at;
  }
  // The size must cover its own header and end within [at, end). For example, a declared size of 4
  // or one larger than what is left is refused, and the walk stops. This also makes the size_t
  // casts below lossless.
  if (size < header || size > end - at) return false;
  box->type = h + 4;
  box->payload = h + header;
  box->length = size_t(size) - header;
  box->total = size_t(size);
  return true;
}

// Frees the track on every early return from kvn_mp4_open, so a failed open never leaves
// half-filled tables. It is disarmed only once the open has succeeded.
struct TrackFreeGuard {
  kvn_track* track;
  bool armed = true;
  ~TrackFreeGuard() {
    if (armed) kvn_track_free(track);
  }
};

// `params` has a fixed capacity, and a unit beyond it fails the parse. The count is raised only
// after the bytes were copied, so a failed allocation leaves no half-stored entry.
bool storeParam(kvn_track* t, const uint8_t* unit, size_t length, int32_t nalType) {
  if (t->param_count >= int32_t(t->params.size())) return false;
  kvn_param& p = t->params[size_t(t->param_count)];
  try {
    p.bytes.assign(unit, unit + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  p.length = int32_t(length);
  p.nal_type = nalType;
  t->param_count++;
  return true;
}

// In the avcC record, byte 4's low two bits are the NAL length size minus one (0xFF gives 4), byte
// 5's low five bits count the first list, and a count byte starts the second list. Pass 0 reads
// the first list and pass 1 the second. The codec is set even when the check at the end fails.
bool parseAvcC(const uint8_t* p, size_t n, kvn_track* t) {
  if (n < 7) return false;
  t->length_size = (p[4] & 3) + 1;
  size_t q = 6;
  for (int pass = 0; pass < 2; pass++) {
    size_t count;
    if (pass == 0) {
      count = p[5] & 0x1F;
    } else {
      // The second list's count byte must be present. `q` never passes `n`, so `n - q` below
      // cannot wrap.
      if (q >= n) return false;
      count = p[q++];
    }
    for (size_t i = 0; i < count; i++) {
      if (n - q < 2) return false;
      size_t len = readBE16(p + q);
      q += 2;
      if (n - q < len) return false;
      // An empty unit is stored with NAL type 0, because it has no header byte to read.
      if (!storeParam(t, p + q, len, len > 0 ? (p[q] & 0x1F) : 0)) return false;
      q += len;
    }
  }
  t->codec = kvn_codec_h264;
  // Fewer than two parameter sets in total refuses the record; which types they are is not
  // checked.
  return t->param_count >= 2;
}

// The fixed hvcC header takes 23 bytes. Byte 21's low two bits are the length size minus one, and
// byte 22 counts the arrays. Each array is one byte whose low six bits give the NAL type, then a
// 16-bit unit count, then length-prefixed units.
bool parseHvcC(const uint8_t* p, size_t n, kvn_track* t) {
  if (n < 23) return false;
  t->length_size = (p[21] & 3) + 1;
  size_t arrays = p[22];
  size_t q = 23;
  for (size_t a = 0; a < arrays; a++) {
    if (n - q < 3) return false;
    int32_t nalType = p[q] & 0x3F;
    size_t units = readBE16(p + q + 1);
    q += 3;
    for (size_t i = 0; i < units; i++) {
      if (n - q < 2) return false;
      size_t len = readBE16(p + q);
      q += 2;
      if (n - q < len) return false;
      if (!storeParam(t, p + q, len, nalType)) return false;
      q += len;
    }
  }
  t->codec = kvn_codec_hevc;
  return t->param_count >= 3;
}

// Walks the SEI messages of one NAL unit (from byte 1). Returns true when a
// recovery point with a non-zero size was found.
bool findRecoveryPoint(const uint8_t* u, size_t n, int32_t* recovery) {
  // Starts at byte 1 to step over the NAL header. Payload type and size are each a run of 0xFF
  // bytes plus a final byte, all summed. For example, FF 05 gives 260.
  size_t pos = 1;
  while (pos < n) {
    uint64_t type = 0, size = 0;
    for (;;) {
      if (pos >= n) return false;
      uint8_t b = u[pos++];
      type += b;
      if (b != 0xFF) break;
    }
    for (;;) {
      if (pos >= n) return false;
      uint8_t b = u[pos++];
      size += b;
      if (b != 0xFF) break;
    }
    // A payload that runs past the unit ends the walk with no recovery point.
    if (size > n - pos) return false;
    // Payload type 6 is the H.264 recovery point SEI. Its first field, the recovery frame count,
    // is an Exp-Golomb code. A code that cannot be read (-1) gives 0, and values above INT32_MAX
    // are clamped.
    if (type == 6 && size > 0) {
      size_t bit = 0;
      int64_t v = kvn_read_ue(u + pos, size_t(size), &bit);
      *recovery = v < 0 ? 0 : int32_t(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
      return true;
    }
    pos += size_t(size);
  }
  return false;
}

// Classifies the samples in `indices` from their first bytes.
struct Classifier {
  kvn_track* t;
  kvn_read_fn read;
  void* context;
  // Scratch space reused for every sample. Only this prefix is read, so units that begin past it
  // are never classified.
  uint8_t buf[kvn_classify_prefix];

  enum class Outcome {
    classified,  // *kind and *recovery hold the sample's class
    tooSmall,    // too short to hold a NAL unit: no class (both 0)
    readFailed,  // the bytes could not be read (both 0)
  };
  Outcome classify(kvn_sample& s, int32_t* kind, int32_t* recovery) {
    *kind = 0;
    *recovery = 0;
    // Samples of 4 bytes or fewer are skipped without any read.
    if (s.size <= 4) return Outcome::tooSmall;
    // A sample shorter than the prefix is read whole.
    uint32_t n = std::min(s.size, kvn_classify_prefix);
    if (kvn_read_full(read, context, s.offset, buf, n) != kvn_ok) return Outcome::readFailed;
    *kind = kvn_sample_classify(t->codec, buf, n, t->length_size, recovery);
    return Outcome::classified;
  }
};

// The edit list's initial offset: an initial empty edit (media time -1,
// duration in the movie timescale) delays the track by `*delay` seconds; the
// first real edit's media time (`*mediaStart`, media ticks) is where
// presentation starts. Without a usable list both are 0.
void editOffset(const uint8_t* elst, size_t n, uint32_t movieTimescale, double* delay, int64_t* mediaStart) {
  *delay = 0;
  *mediaStart = 0;
  // The elst payload is a version byte, flags, and a 32-bit entry count. Each entry is 12 bytes in
  // version 0 (32-bit duration, 32-bit media time, rate) or 20 bytes in version 1 (64-bit fields).
  if (!elst || n < 8) return;
  int version = elst[0];
  uint64_t count = readBE32(elst + 4);
  size_t entrySize = version == 1 ? 20 : 12;
  // Dividing, rather than multiplying the count, keeps a huge count from overflowing; a list that
  // does not fit is ignored whole.
  if (count > (n - 8) / entrySize) return;
  double empty = 0;
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t* e = elst + 8 + i * entrySize;
    uint64_t segment;
    int64_t mediaTime;
    if (version == 1) {
      segment = readBE64(e);
      mediaTime = int64_t(readBE64(e + 8));
    } else {
      segment = readBE32(e);
      mediaTime = int32_t(readBE32(e + 4));
    }
    if (mediaTime == -1) {
      // Consecutive empty edits add up. For example, 600 and 300 at a movie timescale of 600 give
      // a delay of 1.5 s. With timescale 0 they add nothing.
      if (movieTimescale > 0) empty += double(segment) / movieTimescale;
      continue;
    }
    *delay = empty;
    // Media times beyond 2^40 ticks are nonsense; they are not applied.
    *mediaStart = (mediaTime > 0 && mediaTime < (int64_t(1) << 40)) ? mediaTime : 0;
    // Only the first real edit counts; later edits are not applied.
    return;
  }
  *delay = empty;
}

// The mvhd timescale sits after version/flags and the creation and modification times. That puts
// it at byte 12 in version 0 and at byte 20 in version 1, where the times are 64-bit. The result
// is 0 when it is missing.
uint32_t movieTimescale(const uint8_t* moovPayload, size_t n) {
  size_t len = 0;
  const uint8_t* mvhd = kvn_find_box(moovPayload, n, "mvhd", &len);
  if (!mvhd || len < 16) return 0;
  if (mvhd[0] == 1) return len >= 24 ? readBE32(mvhd + 20) : 0;
  return readBE32(mvhd + 12);
}

// Steps 4-11 of the open: one video track's tables into `t`.
int parseTrack(const uint8_t* trak, size_t trakLen, const uint8_t* mdia, size_t mdiaLen, uint32_t movieScale,
               kvn_track* t, char* msg, size_t msgSize) {
  size_t len = 0;
  // mdhd shares mvhd's layout, so the timescale is at byte 12, or at byte 20 for version 1 (which
  // needs 32 bytes).
  const uint8_t* mdhd = kvn_find_box(mdia, mdiaLen, "mdhd", &len);
  if (!mdhd || len < 16) {
    setReaderMessage(msg, msgSize, "mp4: no mdhd");
    return kvn_error;
  }
  uint32_t timescale;
  if (mdhd[0] == 1) {
    if (len < 32) {
      setReaderMessage(msg, msgSize, "mp4: no mdhd");
      return kvn_error;
    }
    timescale = readBE32(mdhd + 20);
  } else {
    timescale = readBE32(mdhd + 12);
  }
  // Every time below is divided by the timescale, so 0 is refused.
  if (timescale == 0) {
    setReaderMessage(msg, msgSize, "mp4: bad timescale");
    return kvn_error;
  }
  t->timescale = timescale;

  size_t minfLen = 0, stblLen = 0;
  const uint8_t* minf = kvn_find_box(mdia, mdiaLen, "minf", &minfLen);
  const uint8_t* stbl = minf ? kvn_find_box(minf, minfLen, "stbl", &stblLen) : nullptr;
  if (!stbl) {
    setReaderMessage(msg, msgSize, "mp4: no stbl");
    return kvn_error;
  }
  size_t stsdLen = 0, sttsLen = 0, stscLen = 0, stszLen = 0, coLen = 0, stssLen = 0, cttsLen = 0;
  const uint8_t* stsd = kvn_find_box(stbl, stblLen, "stsd", &stsdLen);
  const uint8_t* stts = kvn_find_box(stbl, stblLen, "stts", &sttsLen);
  const uint8_t* stsc = kvn_find_box(stbl, stblLen, "stsc", &stscLen);
  const uint8_t* stsz = kvn_find_box(stbl, stblLen, "stsz", &stszLen);
  // 32-bit offsets (stco) are used when present; co64 is looked for only without them.
  bool co64 = false;
  const uint8_t* co = kvn_find_box(stbl, stblLen, "stco", &coLen);
  if (!co) {
    co = kvn_find_box(stbl, stblLen, "co64", &coLen);
    co64 = co != nullptr;
  }
  const uint8_t* stss = kvn_find_box(stbl, stblLen, "stss", &stssLen);
  const uint8_t* ctts = kvn_find_box(stbl, stblLen, "ctts", &cttsLen);
  if (!stsd || !stts || !stsc || !stsz || !co) {
    setReaderMessage(msg, msgSize, "mp4: incomplete sample table");
    return kvn_error;
  }
  // This fills width, height, codec, length size and parameter sets from the first avc1/hvc1/hev1
  // entry.
  if (kvn_parse_sample_entry(stsd, stsdLen, t) != kvn_ok) {
    setReaderMessage(msg, msgSize, "mp4: no avc1/hvc1 sample entry");
    return kvn_error;
  }

  // Fixed table headers.
  if (sttsLen < 8 || stscLen < 8 || coLen < 8 || stszLen < 12) {
    setReaderMessage(msg, msgSize, "mp4: incomplete sample table");
    return kvn_error;
  }
  uint32_t uniform = readBE32(stsz + 4);
  uint32_t count = readBE32(stsz + 8);
  // The count is bounded before the table is allocated, and `count >= 1` keeps the division for
  // fps and every index below meaningful.
  if (count < 1 || count > uint32_t(kvn_mp4_max_samples)) {
    setReaderMessage(msg, msgSize, "mp4: bad sample count");
    return kvn_error;
  }
  // When no uniform size is given, one 4-byte size per sample must follow the 12-byte header.
  if (uniform == 0 && (stszLen - 12) / 4 < count) {
    setReaderMessage(msg, msgSize, "mp4: truncated stsz");
    return kvn_error;
  }
  try {
    t->samples.assign(count, kvn_sample{});
  } catch (const std::bad_alloc&) {
    setReaderMessage(msg, msgSize, "mp4: bad sample count");
    return kvn_error;
  }
  t->sample_count = int32_t(count);
  uint64_t stscCount = readBE32(stsc + 4);
  // stsc entries are 12 bytes each: first chunk (1-based), samples per chunk, description index.
  if ((stscLen - 8) / 12 < stscCount) {
    setReaderMessage(msg, msgSize, "mp4: truncated stsc");
    return kvn_error;
  }
  uint64_t chunkCount = readBE32(co + 4);
  // Chunk offsets are 4 bytes each, or 8 bytes for co64.
  if ((coLen - 8) / (co64 ? 8 : 4) < chunkCount) {
    setReaderMessage(msg, msgSize, "mp4: truncated stco");
    return kvn_error;
  }

  // Chunk mapping. Every chunk visited assigns at least one sample, so the
  // loop ends after at most (entries + samples) chunk steps.
  uint64_t assigned = 0;
  // Each stsc entry covers chunks up to the next entry's first chunk. For example, entries (1,2)
  // and (3,1) over 4 chunks put 2 samples in each of chunks 1 and 2 and 1 in each of chunks 3 and
  // 4, which is 6 samples. Samples of a chunk lie back to back from its offset.
  for (uint64_t e = 0; e < stscCount && assigned < count; e++) {
    const uint8_t* en = stsc + 8 + e * 12;
    uint64_t first = readBE32(en), perChunk = readBE32(en + 4);
    // The last entry runs through the last chunk.
    uint64_t nextFirst = e + 1 < stscCount ? readBE32(en + 12) : chunkCount + 1;
    // Entries with a zero field, chunks out of order or a first chunk past the table are skipped,
    // not refused.
    if (first == 0 || perChunk == 0 || first >= nextFirst || first > chunkCount) continue;
    uint64_t last = std::min(nextFirst - 1, chunkCount);
    for (uint64_t c = first; c <= last && assigned < count; c++) {
      // Chunk numbers are 1-based, hence `c - 1`.
      uint64_t offset = co64 ? readBE64(co + 8 + (c - 1) * 8) : readBE32(co + 8 + (c - 1) * 4);
      for (uint64_t k = 0; k < perChunk && assigned < count; k++) {
        kvn_sample& s = t->samples[assigned];
        s.offset = offset;
        s.size = uniform != 0 ? uniform : readBE32(stsz + 12 + assigned * 4);
        offset += s.size;
        assigned++;
      }
    }
  }
  // Mapping stops at `count`, so this catches only tables that map too few samples.
  if (assigned != count) {
    setReaderMessage(msg, msgSize, "mp4: sample table does not cover every sample");
    return kvn_error;
  }

  // Decode times (stts) and composition offsets (ctts) in one pass. Both
  // cursors only move forward and stop at the last sample, whatever counts the
  // entries claim.
  uint64_t sttsCount = readBE32(stts + 4);
  // stts entries are 8 bytes each: a sample count and a tick delta.
  if ((sttsLen - 8) / 8 < sttsCount) {
    setReaderMessage(msg, msgSize, "mp4: truncated stts");
    return kvn_error;
  }
  uint64_t cttsCount = 0;
  bool cttsSigned = false;
  // A non-zero ctts version marks signed offsets. In version 0 an offset with the top bit set is
  // taken as 0 below. A count that does not fit leaves ctts unused.
  if (ctts && cttsLen >= 8) {
    uint64_t n = readBE32(ctts + 4);
    if (n != 0 && (cttsLen - 8) / 8 >= n) {
      cttsCount = n;
      cttsSigned = ctts[0] != 0;
    }
  }
  // Edit list: every time moves by its initial offset, in ticks where it can
  // so that times are exact tick ratios.
  size_t edtsLen = 0, elstLen = 0;
  const uint8_t* edts = kvn_find_box(trak, trakLen, "edts", &edtsLen);
  const uint8_t* elst = edts ? kvn_find_box(edts, edtsLen, "elst", &elstLen) : nullptr;
  double delay = 0;
  int64_t mediaStart = 0;
  editOffset(elst, elstLen, movieScale, &delay, &mediaStart);
  // Example: no empty edit (delay 0), media start 3000 and timescale 90000 give an edit offset of
  // -3000/90000 ≈ -0.0333 s.
  t->edit_offset = delay - double(mediaStart) / double(timescale);
  // Negative composition offsets move decode times back so that no picture is
  // presented before it is decoded, as other players show them.
  int64_t minOffset = 0;
  // The most negative signed offset among entries that cover samples. For example, -1000 moves
  // every decode time back 1000 ticks.
  for (uint64_t e = 0; e < cttsCount; e++) {
    if (readBE32(ctts + 8 + e * 8) == 0) continue;
    uint32_t raw = readBE32(ctts + 8 + e * 8 + 4);
    if (cttsSigned) minOffset = std::min<int64_t>(minOffset, int32_t(raw));
  }
  uint64_t sttsEntry = 0, sttsLeft = 0, cttsEntry = 0, cttsLeft = 0;
  uint32_t delta = 0;
  int64_t offsetTicks = 0;
  uint64_t dtsTicks = 0;
  const double scale = double(timescale);
  for (uint64_t i = 0; i < count; i++) {
    kvn_sample& s = t->samples[i];
    // Entries with a count of 0 are skipped, and the next entry's delta takes over once one runs
    // out.
    while (sttsLeft == 0 && sttsEntry < sttsCount) {
      sttsLeft = readBE32(stts + 8 + sttsEntry * 8);
      delta = readBE32(stts + 8 + sttsEntry * 8 + 4);
      sttsEntry++;
    }
    bool timed = sttsLeft > 0;
    while (cttsLeft == 0 && cttsEntry < cttsCount) {
      cttsLeft = readBE32(ctts + 8 + cttsEntry * 8);
      uint32_t raw = readBE32(ctts + 8 + cttsEntry * 8 + 4);
      offsetTicks = cttsSigned ? int64_t(int32_t(raw)) : ((raw & 0x80000000u) ? 0 : int64_t(raw));
      cttsEntry++;
    }
    int64_t composition = 0;
    // Samples past the last ctts entry get no composition offset.
    if (cttsLeft > 0) {
      composition = offsetTicks;
      cttsLeft--;
    }
    // Samples past the last stts entry keep time 0 and duration 0.
    uint64_t decodeAt = timed ? dtsTicks : 0;
    // Example: a decode tick of 3000, composition 6000, media start 3000, minOffset 0, timescale
    // 90000 and delay 0 give dts = 0 and pts = 6000/90000 ≈ 0.0667 s.
    s.dts = double(int64_t(decodeAt) + minOffset - mediaStart) / scale + delay;
    s.pts = double(int64_t(decodeAt) + composition - mediaStart) / scale + delay;
    s.duration = timed ? double(delta) / scale : 0;
    if (timed) {
      dtsTicks += delta;
      sttsLeft--;
    }
  }
  // The duration is the sum of deltas, without the edit offset.
  t->duration = double(dtsTicks) / scale;
  // This is the average rate; for example, 300 samples over 10 s give 30 fps.
  t->fps = (count > 1 && t->duration > 0) ? double(count) / t->duration : 0;

  // A track whose presentation times never drop in decode order (no reordered pictures) is marked
  // ordered, which lets kvn_track_frame_index search it by bisection.
  double previousPts = -std::numeric_limits<double>::infinity();
  bool ordered = true;
  for (const kvn_sample& s : t->samples) {
    if (s.pts < previousPts) ordered = false;
    previousPts = s.pts;
  }
  t->presentation_ordered = ordered;

  // Listed sync samples: numbers outside 1..count (0 included) are ignored.
  if (stss && stssLen >= 8) {
    uint64_t n = readBE32(stss + 4);
    if (n != 0 && (stssLen - 8) / 4 >= n) {
      for (uint64_t i = 0; i < n; i++) {
        uint32_t number = readBE32(stss + 8 + i * 4);
        // Marks are provisional: kvn_mp4_open reclassifies every marked sample from its own bytes.
        if (number >= 1 && number <= count) t->samples[number - 1].sync_kind = kvn_sync_idr;
      }
    }
  }
  return kvn_ok;
}

}  // namespace

// Loops over partial reads. A return of 0, a negative count or more than was asked fails, so a
// source at its end cannot spin the loop. A count of 0 succeeds without calling `read`.
int kvn_read_full(kvn_read_fn read, void* context, uint64_t offset, uint8_t* dst, uint32_t count) {
  if (!read) return kvn_error;
  uint32_t done = 0;
  while (done < count) {
    int64_t got = read(context, offset + done, dst + done, count - done);
    if (got < 1 || uint64_t(got) > count - done) return kvn_error;
    done += uint32_t(got);
  }
  return kvn_ok;
}

// Searches only the direct children of the payload and returns the first of the type, with its
// payload length. A size-0 child runs to the end of the buffer, and a malformed child ends the
// search with null.
const uint8_t* kvn_find_box(const uint8_t* payload, size_t length, const char type[4], size_t* out_length) {
  if (!payload) return nullptr;
  size_t at = 0;
  Box box;
  while (boxAt(payload, at, length, true, &box)) {
    if (typeIs(box.type, type)) {
      if (out_length) *out_length = box.length;
      return box.payload;
    }
    at += box.total;
  }
  return nullptr;
}

// The stsd payload is version/flags, a 32-bit entry count, then whole boxes. Entries of other
// types are stepped over by their sizes, and an entry that does not fit fails.
int kvn_parse_sample_entry(const uint8_t* p, size_t n, kvn_track* t) {
  if (!p || !t || n < 16) return kvn_error;
  uint32_t entries = readBE32(p + 4);
  if (entries == 0) return kvn_error;
  size_t pos = 8;
  const uint8_t* entry = nullptr;
  size_t entrySize = 0;
  for (uint32_t e = 0; e < entries; e++) {
    if (n - pos < 8) return kvn_error;
    size_t size = readBE32(p + pos);
    if (size < 8 || size > n - pos) return kvn_error;
    const uint8_t* type = p + pos + 4;
    if (typeIs(type, "avc1") || typeIs(type, "hvc1") || typeIs(type, "hev1")) {
      entry = p + pos;
      entrySize = size;
      break;
    }
    pos += size;
  }
  if (!entry) return kvn_error;
  // In a visual sample entry, width and height are 16-bit fields at bytes 32 and 34. The child
  // boxes begin at byte 86, after the 8-byte header and 78 bytes of fixed fields.
  if (entrySize >= 86) {
    t->width = readBE16(entry + 32);
    t->height = readBE16(entry + 34);
  }
  size_t c = 86;
  // Children other than avcC/hvcC are stepped over, and one with a bad size ends the walk. A
  // config record that fails to parse fails the whole entry.
  while (c <= entrySize && entrySize - c >= 8) {
    size_t size = readBE32(entry + c);
    if (size < 8 || size > entrySize - c) break;
    const uint8_t* type = entry + c + 4;
    if (typeIs(type, "avcC")) {
      if (!parseAvcC(entry + c + 8, size - 8, t)) return kvn_error;
    } else if (typeIs(type, "hvcC")) {
      if (!parseHvcC(entry + c + 8, size - 8, t)) return kvn_error;
    }
    c += size;
  }
  // The codec is set only by the config parsers, so an entry without avcC/hvcC fails on a track
  // that started with no codec.
  return t->codec != kvn_codec_none ? kvn_ok : kvn_error;
}

// Reads one Exp-Golomb code MSB first: n leading zeros, a 1, then n suffix bits give 2^n - 1 +
// suffix. For example, bits 00101 give 3 + 1 = 4. The result is 0 without moving when already at
// the end, and -1 when the code is cut short, has 25 zeros or `bitpos` is null. The position moves
// only on success.
int64_t kvn_read_ue(const uint8_t* bytes, size_t count, size_t* bitpos) {
  if (!bitpos) return -1;
  const uint64_t limit = uint64_t(count) * 8;
  uint64_t pos = *bitpos;
  if (!bytes || pos >= limit) return 0;
  auto bit = [&](uint64_t at) { return (bytes[at >> 3] >> (7 - (at & 7))) & 1; };
  int zeros = 0;
  for (;;) {
    if (pos >= limit) return -1;
    if (bit(pos++)) break;
    if (++zeros == 25) return -1;
  }
  if (limit - pos < uint64_t(zeros)) return -1;
  uint64_t suffix = 0;
  for (int i = 0; i < zeros; i++) suffix = (suffix << 1) | bit(pos++);
  *bitpos = size_t(pos);
  return int64_t((uint64_t(1) << zeros) - 1 + suffix);
}

// True only for an H.264 sample whose length-prefixed units exactly fill it and that holds at
// least one slice (types 1-5), with every slice's nal_ref_idc bits (0x60) at zero. Any bad length
// gives false, so such a sample is still decoded.
bool kvn_sample_unreferenced(int32_t codec, const uint8_t* b, uint32_t n, int32_t ls) {
  if (codec != kvn_codec_h264 || !b || ls < 1 || ls > 4) return false;
  bool slice = false;
  size_t pos = 0;
  while (pos + size_t(ls) < n) {
    uint64_t len = 0;
    for (int i = 0; i < ls; i++) len = (len << 8) | b[pos + size_t(i)];
    pos += size_t(ls);
    if (len == 0 || len > n - pos) return false;
    const uint8_t header = b[pos];
    const int type = header & 0x1F;
    if (type >= 1 && type <= 5) {
      if ((header & 0x60) != 0) return false;
      slice = true;
    }
    pos += size_t(len);
  }
  // Trailing bytes too few for another length field plus one byte leave `pos` short of `n`, which
  // gives false.
  return slice && pos == n;
}

// The later of several units can change the class. IDR is never lowered, an intra slice replaces a
// recovery point, and a recovery point is taken only while nothing was found yet.
int32_t kvn_sample_classify(int32_t codec, const uint8_t* b, uint32_t n, int32_t ls, int32_t* recovery) {
  if (recovery) *recovery = 0;
  if (!b || n < 5 || ls < 1 || ls > 4 || uint32_t(ls) >= n) return 0;
  int32_t result = 0;
  int32_t rec = 0;
  size_t pos = 0;
  // A length field is read only when at least one byte follows it.
  while (pos + size_t(ls) < n) {
    uint64_t len = 0;
    for (int i = 0; i < ls; i++) len = (len << 8) | b[pos + size_t(i)];
    pos += size_t(ls);
    // A bad length ends the scan but keeps the class found so far, unlike kvn_sample_unreferenced.
    if (len == 0 || len > n - pos) break;
    const uint8_t* u = b + pos;
    if (codec == kvn_codec_hevc) {
      int type = (u[0] >> 1) & 0x3F;
      // HEVC NAL types 19-21 (IDR_W_RADL, IDR_N_LP, CRA) are all taken as IDR-class start points.
      if (type >= 19 && type <= 21) result = kvn_sync_idr;
    } else if (codec == kvn_codec_h264) {
      int type = u[0] & 0x1F;
      if (type == 5) {
        result = kvn_sync_idr;
      } else if (type == 1 && result != kvn_sync_idr && len > 1) {
        // Bit 8 skips the NAL header byte. The first code read is first_mb_in_slice, and the
        // second is slice_type, where 2 and 7 mean I.
        size_t bit = 8;
        if (kvn_read_ue(u, size_t(len), &bit) >= 0) {
          int64_t sliceType = kvn_read_ue(u, size_t(len), &bit);
          if (sliceType == 2 || sliceType == 7) result = kvn_sync_intra;
        }
      } else if (type == 6 && result == kvn_sync_none) {
        int32_t r = 0;
        if (findRecoveryPoint(u, size_t(len), &r)) {
          result = kvn_sync_recovery;
          rec = r;
        }
      }
    }
    pos += size_t(len);
  }
  // The recovery count of an SEI stays stored even when a later slice of the
  // same sample raises the class.
  if (recovery) *recovery = rec;
  return result;
}

// The track is freed first, so on failure it is left empty, and the guard below keeps it so.
int kvn_mp4_open(kvn_read_fn read, void* context, uint64_t fileSize, kvn_track* track, char* msg, size_t msgSize) {
  if (!track) return kvn_error;
  kvn_track_free(track);
  if (!read || fileSize < 16) {
    setReaderMessage(msg, msgSize, "mp4: empty source");
    return kvn_error;
  }

  // The sample tables all live in moov; the boxes before it (ftyp, media data) are
  // only stepped over, by their sizes, never read.
  uint64_t at = 0, moovSize = 0, moovHeader = 0;
  for (;;) {
    uint8_t h[16];
    // `at` never exceeds `fileSize`, since every step is bounded by `size <= fileSize - at`, so
    // these subtractions cannot wrap.
    if (fileSize - at < 8 || kvn_read_full(read, context, at, h, 8) != kvn_ok) {
      setReaderMessage(msg, msgSize, "mp4: moov not found");
      return kvn_error;
    }
    uint64_t size = readBE32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (fileSize - at < 16 || kvn_read_full(read, context, at + 8, h + 8, 8) != kvn_ok) {
        setReaderMessage(msg, msgSize, "mp4: moov not found");
        return kvn_error;
      }
      size = readBE64(h + 8);
      header = 16;
    } else if (size == 0) {
      // A top-level size of 0 means the box runs to the end of the file.
      size = fileSize - at;
    }
    if (size < header || size > fileSize - at) {
      setReaderMessage(msg, msgSize, "mp4: moov not found");
      return kvn_error;
    }
    if (typeIs(h + 4, "moov")) {
      moovSize = size;
      moovHeader = header;
      break;
    }
    at += size;
    if (fileSize - at < 8) {
      setReaderMessage(msg, msgSize, "mp4: moov not found");
      return kvn_error;
    }
  }

  // moov is read whole, within its bound, so that every table is parsed from memory
  // and checked against the box that holds it, never read piecemeal from the source.
  if (moovSize > kvn_mp4_max_moov) {
    setReaderMessage(msg, msgSize, "mp4: moov too large");
    return kvn_error;
  }
  std::unique_ptr<uint8_t[]> moov(new (std::nothrow) uint8_t[size_t(moovSize)]);
  if (!moov || kvn_read_full(read, context, at, moov.get(), uint32_t(moovSize)) != kvn_ok) {
    setReaderMessage(msg, msgSize, "mp4: moov read failed");
    return kvn_error;
  }
  const uint8_t* children = moov.get() + moovHeader;
  const size_t childrenLen = size_t(moovSize - moovHeader);
  const uint32_t movieScale = movieTimescale(children, childrenLen);

  // Only the first video track is played; other tracks are told apart by their handler.
  TrackFreeGuard guard{track};
  bool found = false;
  size_t pos = 0;
  Box box;
  while (boxAt(children, pos, childrenLen, false, &box)) {
    pos += box.total;
    if (!typeIs(box.type, "trak")) continue;
    size_t mdiaLen = 0, hdlrLen = 0;
    const uint8_t* mdia = kvn_find_box(box.payload, box.length, "mdia", &mdiaLen);
    const uint8_t* hdlr = mdia ? kvn_find_box(mdia, mdiaLen, "hdlr", &hdlrLen) : nullptr;
    // The hdlr payload holds version/flags and a pre-defined field before the handler type at byte
    // 8. Non-video tracks are skipped.
    if (!hdlr || hdlrLen < 12 || !typeIs(hdlr + 8, "vide")) continue;
    if (parseTrack(box.payload, box.length, mdia, mdiaLen, movieScale, track, msg, msgSize) != kvn_ok) return kvn_error;
    found = true;
    break;
  }
  if (!found) {
    setReaderMessage(msg, msgSize, "mp4: no H.264/HEVC video track");
    return kvn_error;
  }
  // Everything kept was copied into the track (samples and parameter bytes), so moov can go before
  // the sample reads.
  moov.reset();

  // stss is only a hint: sample 0 and the listed samples are classified from their own
  // NAL units, which say whether decoding can really start there.
  Classifier cl{track, read, context, {}};
  bool any = false;
  for (int32_t i = 0; i < track->sample_count; i++) {
    kvn_sample& s = track->samples[size_t(i)];
    // At this point the only marks come from stss, so non-zero means the sample was listed there.
    bool listed = s.sync_kind != 0;
    if (i != 0 && !listed) continue;
    int32_t kind = 0, recovery = 0;
    const Classifier::Outcome r = cl.classify(s, &kind, &recovery);
    if (r == Classifier::Outcome::readFailed) {
      // A listed sample that cannot be read stays a start point as intra, and sample 0 becomes
      // none.
      s.sync_kind = listed ? kvn_sync_intra : kvn_sync_none;
      s.recovery_frames = 0;
    } else if (r == Classifier::Outcome::tooSmall) {
      s.sync_kind = kvn_sync_none;
      s.recovery_frames = 0;
    } else {
      // A listed sample with nothing recognised in its prefix is still taken as intra. A class
      // that was found replaces the listed IDR: for example, one with only a recovery SEI becomes
      // kvn_sync_recovery.
      s.sync_kind = (listed && kind == 0) ? kvn_sync_intra : kind;
      s.recovery_frames = (listed && kind == 0) ? 0 : recovery;
    }
    if (s.sync_kind != 0) any = true;
  }
  // A file that lists no usable sample may still hold random-access pictures: then
  // every sample is looked at, in order, until a read fails.
  if (!any) {
    // Samples too small to classify give kind 0 and are passed over; only a failed read stops the
    // scan.
    for (int32_t i = 0; i < track->sample_count; i++) {
      kvn_sample& s = track->samples[size_t(i)];
      int32_t kind = 0, recovery = 0;
      if (cl.classify(s, &kind, &recovery) == Classifier::Outcome::readFailed) break;
      if (kind != 0) {
        s.sync_kind = kind;
        s.recovery_frames = recovery;
        any = true;
      }
    }
    if (!any) {
      setReaderMessage(msg, msgSize, "mp4: no random-access sample");
      return kvn_error;
    }
  }
  // Only here does the track survive the open.
  guard.armed = false;
  return kvn_ok;
}

void kvn_track_free(kvn_track* track) {
  if (!track) return;
  // Swapping with an empty vector also releases the samples' capacity before every field is reset.
  std::vector<kvn_sample>().swap(track->samples);
  *track = kvn_track{};
}

// Finds the first picture whose pts is at or after `time`, within kvn_time_tolerance, or the
// latest one when `time` is past them all. Example: pts 0, 0.04, 0.08 and time 0.05 give index 2.
int32_t kvn_track_frame_index(const kvn_track* t, double time) {
  if (!t || t->sample_count <= 0 || t->samples.size() != size_t(t->sample_count)) return -1;
  if (!(time > 0)) time = 0;  // negative and NaN behave as 0
  const auto& s = t->samples;
  const int32_t n = t->sample_count;
  if (t->presentation_ordered) {
    auto it = std::lower_bound(s.begin(), s.end(), time,
                               [](const kvn_sample& a, double v) { return a.pts + kvn_time_tolerance < v; });
    return it == s.end() ? n - 1 : int32_t(it - s.begin());
  }
  // Without ordering, a linear scan keeps the smallest qualifying pts. Ties go to the earlier
  // index, and `latest` is the largest pts.
  int32_t best = -1, latest = 0;
  for (int32_t i = 0; i < n; i++) {
    double p = s[size_t(i)].pts;
    if (p + kvn_time_tolerance >= time && (best < 0 || p < s[size_t(best)].pts)) best = i;
    if (p > s[size_t(latest)].pts) latest = i;
  }
  return best >= 0 ? best : latest;
}

// Walks back from the target picture to the nearest start point that is not presented after it and
// whose recovery window ends by it. For example, a recovery point at 10 with 5 frames does not
// serve target 12, since 10 + 5 > 12. Otherwise it returns the nearest start point seen, else 0;
// an invalid track also gives 0.
int32_t kvn_track_sync_index(const kvn_track* t, double time) {
  int32_t target = kvn_track_frame_index(t, time);
  if (target < 0) return 0;
  const auto& s = t->samples;
  const double targetPts = s[size_t(target)].pts;
  int32_t fallback = -1;
  for (int32_t i = target; i >= 0; i--) {
    const kvn_sample& c = s[size_t(i)];
    if (c.sync_kind == kvn_sync_none) continue;
    if (fallback < 0) fallback = i;
    // A picture presented before its start point is a leading picture that may
    // refer to the previous group; one inside a recovery point's pre-roll is
    // not right yet. Both are decoded from an earlier start point.
    if (c.pts > targetPts + 1e-9) continue;
    if (c.sync_kind == kvn_sync_recovery && int64_t(i) + c.recovery_frames > target) continue;
    return i;
  }
  return fallback >= 0 ? fallback : 0;
}

// A sample of size 0 or above `maxSize` is refused before any allocation. `out` is resized to
// exactly the sample size.
int kvn_read_sample(const kvn_track* t, int32_t index, kvn_read_fn read, void* context, std::vector<uint8_t>* out,
                    uint32_t maxSize) {
  if (!t || !out || index < 0 || index >= t->sample_count || size_t(index) >= t->samples.size()) return kvn_error;
  const kvn_sample& s = t->samples[size_t(index)];
  if (s.size < 1 || s.size > maxSize) return kvn_error;
  try {
    out->resize(s.size);
  } catch (const std::bad_alloc&) {
    return kvn_error;
  }
  return kvn_read_full(read, context, s.offset, out->data(), s.size);
}

// `file` is reset first, so it holds no descriptor on failure. Only regular files are accepted,
// since their size comes from fstat.
int kvn_file_open(const char* path, kvn_file* file, char* msg, size_t msgSize) {
  if (!file) return kvn_error;
  *file = kvn_file{};
  if (!path || !*path) {
    setReaderMessage(msg, msgSize, "cannot open source");
    return kvn_error;
  }
  kvn::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    setReaderMessage(msg, msgSize, "cannot open source");
    return kvn_error;
  }
  file->fd = std::move(fd);
  file->size = uint64_t(st.st_size);
  return kvn_ok;
}

void kvn_file_close(kvn_file* file) {
  if (file) *file = kvn_file{};
}

// A kvn_read_fn over a kvn_file. Reads are retried on EINTR, and the result is the byte count, 0
// at end of file or -1. pread leaves the descriptor's file position alone, and offsets past
// off_t's range are refused.
int64_t kvn_file_read(void* context, uint64_t offset, uint8_t* dst, uint32_t count) {
  auto* f = static_cast<kvn_file*>(context);
  if (!f || !f->fd || offset > uint64_t(std::numeric_limits<off_t>::max())) return -1;
  for (;;) {
    ssize_t n = ::pread(f->fd.get(), dst, count, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : int64_t(n);
  }
}
