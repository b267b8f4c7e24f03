// Deflate checkpoint index: build, extraction, stored reads, live index.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "qarn/zran.h"
#include "zip_fixture.h"

using namespace qarn_fixture;

namespace {

struct Collect {
  // Every accepted piece, in order; tests compare it with the plain bytes.
  std::string data;
  size_t calls = 0;
  // Lets tests check that no piece handed to the sink exceeds 1 MiB.
  size_t largestPiece = 0;
  size_t stopAfter = 0;  // refuse the piece after this many calls (0 = never)
};

// Sink that gathers pieces into the Collect passed as ctx.
int collectSink(const uint8_t* data, size_t length, void* ctx) {
  auto* c = static_cast<Collect*>(ctx);
  // Checked before counting: with stopAfter = 1 the first piece is taken and the second is refused
  // by returning 0. Readers report such a refusal as -2, "cancelled".
  if (c->stopAfter && c->calls >= c->stopAfter) return 0;
  c->calls++;
  c->largestPiece = std::max(c->largestPiece, length);
  c->data.append(reinterpret_cast<const char*>(data), length);
  return 1;
}

// A deflated entry placed at a nonzero data offset inside a file.
struct DeflatedFile {
  TempDir dir;
  std::string plain;
  std::string compressed;
  uint64_t dataOffset = 0;
  std::filesystem::path path;
  // blockBytes is the deflate block size given to rawDeflate; SingleBlockEntryHasOnePoint passes 0
  // for one block.
  DeflatedFile(std::string data, size_t blockBytes, std::string prefix = std::string(1000, 'P'))
      : plain(std::move(data)) {
    compressed = rawDeflate(plain, blockBytes);
    dataOffset = prefix.size();
    path = dir.path() / "entry.bin";
    // The 1000-byte prefix makes dataOffset nonzero. The 77 trailing bytes mean that a read past
    // the compressed size would see bytes that are not the entry's.
    writeFile(path, prefix + compressed + std::string(77, 'T'));
  }
};

struct BuildResult {
  int rc;
  KVNQarnIndex* index;
  std::string error;
};

// Zero for expected or csize means the fixture's own sizes, so a test can override just one of
// them.
BuildResult build(int fd, const DeflatedFile& f, uint64_t span, uint64_t expected = 0, uint64_t csize = 0) {
  char err[256] = "untouched";
  // Non-null and "untouched" presets, so callers can see what the build writes on each outcome.
  KVNQarnIndex* index = reinterpret_cast<KVNQarnIndex*>(0x1);
  int rc = KVNQarnIndexBuild(fd, f.dataOffset, csize ? csize : f.compressed.size(),
                             expected ? expected : f.plain.size(), span, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &index, err, sizeof err);
  // The error text is kept only on failure.
  return {rc, index, rc == 0 ? std::string() : std::string(err)};
}

std::string extract(int fd, const DeflatedFile& f, const KVNQarnIndex* index, uint64_t start, uint64_t end,
                    int* rc = nullptr, std::string* error = nullptr, size_t* largest = nullptr) {
  Collect c;
  char err[256] = {0};
  int r = KVNQarnIndexExtract(fd, f.dataOffset, f.compressed.size(), index, start, end, nullptr, collectSink, &c, err,
                              sizeof err);
  if (rc) *rc = r;
  if (error) *error = err;
  if (largest) *largest = c.largestPiece;
  return c.data;
}

}  // namespace

TEST(QarnIndex, BuildKeepsInvariantsAndEveryBitOffsetOccurs) {
  // 3 MiB in 3000-byte blocks with a span of 16384 gives far more than 50 points.
  DeflatedFile f(sampleData(3 << 20, 7), 3000);
  Fd fd(f.path);
  const uint64_t span = 16384;
  BuildResult b = build(fd.get(), f, span);
  ASSERT_EQ(b.rc, 0) << b.error;
  KVNQarnIndex* idx = b.index;
  EXPECT_EQ(idx->length, f.plain.size());
  ASSERT_GT(idx->count, 50u);
  // The first point is the stream's start: no bit offset and no window.
  const KVNQarnPoint& p0 = idx->points[0];
  EXPECT_EQ(p0.uncompressedOffset, 0u);
  EXPECT_EQ(p0.compressedOffset, 0u);
  EXPECT_EQ(p0.bits, 0u);
  EXPECT_EQ(p0.windowLength, 0u);
  std::set<uint32_t> bits;
  for (uint64_t i = 1; i < idx->count; ++i) {
    const KVNQarnPoint& p = idx->points[i];
    const KVNQarnPoint& prev = idx->points[i - 1];
    // Points are at least a span apart, though they may land further on.
    EXPECT_GE(p.uncompressedOffset - prev.uncompressedOffset, span);
    EXPECT_GT(p.compressedOffset, prev.compressedOffset);
    EXPECT_LT(p.compressedOffset, f.compressed.size());
    EXPECT_LE(p.bits, 7u);
    bits.insert(p.bits);
    // The window is the plain output just before the point, capped at 32 KiB: a point at 20000
    // carries 20000 bytes, and later ones carry 32768.
    ASSERT_EQ(p.windowLength, std::min<uint64_t>(32768, p.uncompressedOffset));
    EXPECT_EQ(0, std::memcmp(p.window, f.plain.data() + p.uncompressedOffset - p.windowLength, p.windowLength));
  }
  // With this many points, block ends fall on every bit position, so resuming in the middle of a
  // byte is exercised.
  EXPECT_EQ(bits.size(), 8u) << "every bit offset 0-7 should occur among the checkpoints";
  KVNQarnIndexFree(idx);
}

TEST(QarnIndex, RangesThroughTheIndexEqualThePlainBytes) {
  DeflatedFile f(sampleData(3 << 20, 11), 2500);
  Fd fd(f.path);
  BuildResult b = build(fd.get(), f, 20000);
  ASSERT_EQ(b.rc, 0) << b.error;
  const uint64_t len = f.plain.size();
  // Covers the first byte, the whole entry, the last byte and a single byte at 1 MiB.
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 1}, {0, len}, {len - 1, len}, {0, 100000}, {len - 5000, len}, {1 << 20, (1 << 20) + 1},
      {100, (2 << 20) + 77},  // more than one 1 MiB piece
  };
  // Around checkpoints: at, just before and just after a point, and across one.
  for (uint64_t i = 1; i < b.index->count; i += 9) {
    uint64_t at = b.index->points[i].uncompressedOffset;
    ranges.push_back({at, at + 1});
    ranges.push_back({at - 1, at + 1});
    ranges.push_back({at + 1, std::min(len, at + 40000)});
  }
  // A fixed seed keeps the random ranges the same on every run.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 60; ++i) {
    uint64_t s = rng() % len;
    // e is at least s + 1 and is clamped to len below, so every range is nonempty.
    uint64_t e = s + 1 + rng() % 300000;
    ranges.push_back({s, std::min(e, len)});
  }
  for (auto [s, e] : ranges) {
    int rc = 0;
    std::string error;
    size_t largest = 0;
    std::string got = extract(fd.get(), f, b.index, s, e, &rc, &error, &largest);
    ASSERT_EQ(rc, 0) << error << " range " << s << "-" << e;
    ASSERT_EQ(got.size(), e - s) << "range " << s << "-" << e;
    ASSERT_TRUE(got == f.plain.substr(s, e - s)) << "range " << s << "-" << e;
    // The range 100 to 2 MiB + 77 needs at least three pieces of at most 1 MiB each.
    EXPECT_LE(largest, 1u << 20);
  }
  KVNQarnIndexFree(b.index);
}

TEST(QarnIndex, EmptyAndClampedRanges) {
  DeflatedFile f(sampleData(200000, 3), 5000);
  Fd fd(f.path);
  BuildResult b = build(fd.get(), f, 10000);
  ASSERT_EQ(b.rc, 0) << b.error;
  const uint64_t len = f.plain.size();
  struct Case {
    uint64_t start, end;
    std::string expect;
    size_t calls;
  } cases[] = {
      {50, 50, "", 0}, {60, 50, "", 0}, {len, len + 10, "", 0}, {len + 5, len + 100, "", 0},
      {len - 10, len + 1000, f.plain.substr(len - 10), 1},
  };
  // An empty or reversed range, or one starting at or past len, succeeds with no sink call. An end
  // past len is clamped, delivering the last 10 bytes in one call.
  for (const Case& c : cases) {
    Collect col;
    char err[256] = {0};
    int rc = KVNQarnIndexExtract(fd.get(), f.dataOffset, f.compressed.size(), b.index, c.start, c.end, nullptr,
                                 collectSink, &col, err, sizeof err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(col.data, c.expect);
    EXPECT_EQ(col.calls, c.calls);
  }
  KVNQarnIndexFree(b.index);
}

TEST(QarnIndex, SingleBlockEntryHasOnePoint) {
  std::string data = sampleData(12000, 4);
  DeflatedFile f(data, 0);
  Fd fd(f.path);
  BuildResult b = build(fd.get(), f, 1000);
  ASSERT_EQ(b.rc, 0) << b.error;
  // With a single block, the index holds only the start point despite the span of 1000, so the
  // read below inflates from offset 0.
  EXPECT_EQ(b.index->count, 1u);
  EXPECT_EQ(extract(fd.get(), f, b.index, 11000, 12000), data.substr(11000));
  KVNQarnIndexFree(b.index);
}

TEST(QarnIndex, SpanZeroMeansEightMiB) {
  DeflatedFile f(sampleData(18 << 20, 9), 256 << 10);
  Fd fd(f.path);
  BuildResult b = build(fd.get(), f, 0);
  ASSERT_EQ(b.rc, 0) << b.error;
  // 18 MiB with 8 MiB spans gives points at 0, after 8 MiB and after 16 MiB.
  ASSERT_EQ(b.index->count, 3u);
  EXPECT_GE(b.index->points[1].uncompressedOffset, 8u << 20);
  // The second point falls within one block after 8 MiB; 300 KiB allows for a 256 KiB block.
  EXPECT_LT(b.index->points[1].uncompressedOffset, (8u << 20) + (300u << 10));
  EXPECT_GE(b.index->points[2].uncompressedOffset - b.index->points[1].uncompressedOffset, 8u << 20);
  KVNQarnIndexFree(b.index);
}

TEST(QarnIndex, ProgressAndCheckpointNotices) {
  DeflatedFile f(sampleData(5 << 20, 13), 20000);
  Fd fd(f.path);
  struct Seen {
    std::vector<double> fractions;
    std::vector<uint64_t> pointOffsets;
    std::vector<uint64_t> totals;
    uint64_t largestGap = 0;
  } seen;
  auto progress = [](void* ctx, double fr) { static_cast<Seen*>(ctx)->fractions.push_back(fr); };
  auto checkpoint = [](uint64_t total, int has, uint64_t uoff, uint64_t, int, const uint8_t* window, uint32_t wl,
                       void* ctx) {
    auto* s = static_cast<Seen*>(ctx);
    // Tracks the largest gap in output between successive notices.
    if (!s->totals.empty()) s->largestGap = std::max(s->largestGap, total - s->totals.back());
    s->totals.push_back(total);
    if (has) {
      s->pointOffsets.push_back(uoff);
      // A notice with a point reports the point's offset equal to the output so far, and a window
      // capped at 32 KiB.
      EXPECT_EQ(uoff, total);
      EXPECT_EQ(wl, std::min<uint64_t>(32768, uoff));
      EXPECT_TRUE(wl == 0 || window != nullptr);
    } else {
      // A notice without a point passes 0 and a null window.
      EXPECT_EQ(uoff, 0u);
      EXPECT_EQ(window, nullptr);
    }
  };
  KVNQarnIndex* idx = nullptr;
  char err[256] = {0};
  ASSERT_EQ(KVNQarnIndexBuild(fd.get(), f.dataOffset, f.compressed.size(), f.plain.size(), 2u << 20, nullptr,
                              progress, &seen, checkpoint, &seen, &idx, err, sizeof err),
            0)
      << err;
  ASSERT_FALSE(seen.fractions.empty());
  // The fractions end at exactly 1.0 and never go down.
  EXPECT_EQ(seen.fractions.back(), 1.0);
  for (size_t i = 1; i < seen.fractions.size(); ++i) EXPECT_GE(seen.fractions[i], seen.fractions[i - 1]);
  // One point notice for each index point, in the same order, including the first point at 0.
  ASSERT_EQ(seen.pointOffsets.size(), idx->count);
  for (size_t i = 0; i < idx->count; ++i) EXPECT_EQ(seen.pointOffsets[i], idx->points[i].uncompressedOffset);
  // Notices come at least every 1 MiB of output (plus at most one block).
  EXPECT_LT(seen.largestGap, (1u << 20) + (64u << 10));
  // With 2 MiB spans and notices at least every 1 MiB, notices without points must outnumber the
  // points.
  EXPECT_GT(seen.totals.size(), idx->count + 2);
  KVNQarnIndexFree(idx);
}

TEST(QarnIndex, BuildFailuresLeaveNothing) {
  DeflatedFile f(sampleData(400000, 21), 7000);
  Fd fd(f.path);
  std::string corrupt = f.compressed;
  // 600 bytes of 0xFF in the middle of the stream make inflation fail.
  for (size_t i = 2000; i < 2600; ++i) corrupt[i] = static_cast<char>(0xFF);
  TempDir d2;
  writeFile(d2.path() / "corrupt", std::string(1000, 'P') + corrupt);
  Fd corruptFd(d2.path() / "corrupt");
  // Only the first 5000 compressed bytes are present, so the file ends inside the entry.
  writeFile(d2.path() / "short", std::string(1000, 'P') + f.compressed.substr(0, 5000));
  Fd shortFd(d2.path() / "short");

  struct Case {
    const char* name;
    int fd;
    uint64_t csize, expected;
    const char* error;
  } cases[] = {
      {"negative descriptor", -1, f.compressed.size(), f.plain.size(), "invalid deflate descriptor"},
      {"no compressed size", fd.get(), 0, f.plain.size(), "invalid deflate descriptor"},
      {"no expected size", fd.get(), f.compressed.size(), 0, "invalid deflate descriptor"},
      {"stream longer than its data", fd.get(), f.compressed.size() - 100, f.plain.size(),
       "deflate stream ended prematurely"},
      {"stream ends before the expected size", fd.get(), f.compressed.size(), f.plain.size() + 1,
       "deflate length mismatch"},
      {"stream yields more than expected", fd.get(), f.compressed.size(), f.plain.size() - 3,
       "deflate length mismatch"},
      {"corrupt data", corruptFd.get(), f.compressed.size(), f.plain.size(), "deflate inflate failed"},
      {"file ends inside the entry", shortFd.get(), f.compressed.size(), f.plain.size(), "deflate input read failed"},
  };
  for (const Case& c : cases) {
    char err[256] = {0};
    // Preset non-null: each failure must set the output to nullptr.
    KVNQarnIndex* idx = reinterpret_cast<KVNQarnIndex*>(0x1);
    int rc = KVNQarnIndexBuild(c.fd, f.dataOffset, c.csize, c.expected, 8192, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &idx, err, sizeof err);
    EXPECT_EQ(rc, -1) << c.name;
    // Each failure has its own text. A compressed size 100 bytes short ends the stream early, and
    // an expected size that is too big or too small gives a length mismatch.
    EXPECT_STREQ(err, c.error) << c.name;
    EXPECT_EQ(idx, nullptr) << c.name;
  }
}

TEST(QarnIndex, CancellationOfBuildAndExtraction) {
  DeflatedFile f(sampleData(2 << 20, 23), 4000);
  Fd fd(f.path);
  // The build notices a flag set from its own checkpoint callback (as another
  // thread would set it) at its next step.
  struct Ctx {
    // Written by the callback in the same thread; the build reads it at its next step.
    KVNQarnCancelFlag flag{0};
    int points = 0;
  } ctx;
  auto checkpoint = [](uint64_t, int has, uint64_t, uint64_t, int, const uint8_t*, uint32_t, void* c) {
    auto* x = static_cast<Ctx*>(c);
    // Set only on the third point notice.
    if (has && ++x->points == 3) x->flag.store(1);
  };
  KVNQarnIndex* idx = nullptr;
  char err[256] = {0};
  EXPECT_EQ(KVNQarnIndexBuild(fd.get(), f.dataOffset, f.compressed.size(), f.plain.size(), 10000, &ctx.flag, nullptr,
                              nullptr, checkpoint, &ctx, &idx, err, sizeof err),
            -2);
  EXPECT_STREQ(err, "deflate index build cancelled");
  EXPECT_EQ(idx, nullptr);
  // The build stopped before a fourth point, so the flag was noticed right after the third.
  EXPECT_EQ(ctx.points, 3);

  BuildResult b = build(fd.get(), f, 10000);
  ASSERT_EQ(b.rc, 0);
  // Already set before the read, so nothing is delivered.
  KVNQarnCancelFlag set{1};
  Collect c;
  EXPECT_EQ(KVNQarnIndexExtract(fd.get(), f.dataOffset, f.compressed.size(), b.index, 0, 1000, &set, collectSink, &c,
                                err, sizeof err),
            -2);
  EXPECT_STREQ(err, "deflate read cancelled");
  EXPECT_TRUE(c.data.empty());
  // A sink that refuses stops the read with the same result, after the prefix it took.
  Collect refusing;
  // Takes the first piece of the 2 MiB read, then refuses the second.
  refusing.stopAfter = 1;
  EXPECT_EQ(KVNQarnIndexExtract(fd.get(), f.dataOffset, f.compressed.size(), b.index, 0, 2u << 20, nullptr,
                                collectSink, &refusing, err, sizeof err),
            -2);
  EXPECT_STREQ(err, "deflate read cancelled");
  // Whatever was taken before the refusal is a correct prefix of the plain bytes.
  EXPECT_EQ(refusing.data, f.plain.substr(0, refusing.data.size()));
  KVNQarnIndexFree(b.index);
}

TEST(QarnIndex, ExtractionFailures) {
  DeflatedFile f(sampleData(600000, 29), 6000);
  Fd fd(f.path);
  BuildResult b = build(fd.get(), f, 50000);
  ASSERT_EQ(b.rc, 0);
  ASSERT_GT(b.index->count, 3u);
  char err[256];
  Collect c;

  EXPECT_EQ(KVNQarnIndexExtract(fd.get(), f.dataOffset, f.compressed.size(), nullptr, 0, 10, nullptr, collectSink, &c,
                                err, sizeof err),
            -1);
  EXPECT_STREQ(err, "missing deflate index");
  // A null sink fails with the same text as a null index.
  EXPECT_EQ(KVNQarnIndexExtract(fd.get(), f.dataOffset, f.compressed.size(), b.index, 0, 10, nullptr, nullptr, &c,
                                err, sizeof err),
            -1);
  EXPECT_STREQ(err, "missing deflate index");

  // An index made with a length but no points has no point to start from.
  KVNQarnIndex* empty = KVNQarnIndexNew(f.plain.size());
  EXPECT_EQ(KVNQarnIndexExtract(fd.get(), f.dataOffset, f.compressed.size(), empty, 0, 10, nullptr, collectSink, &c,
                                err, sizeof err),
            -1);
  EXPECT_STREQ(err, "no deflate checkpoint");
  KVNQarnIndexFree(empty);

  // A compressed size that ends before the checkpoint's position.
  uint64_t at = b.index->points[2].uncompressedOffset;
  // The compressed size ends one byte before the point's compressed offset, so there is no input
  // at the point.
  EXPECT_EQ(KVNQarnIndexExtract(fd.get(), f.dataOffset, b.index->points[2].compressedOffset - 1, b.index, at, at + 10,
                                nullptr, collectSink, &c, err, sizeof err),
            -1);
  EXPECT_STREQ(err, "deflate input empty");

  // The file ends inside the entry: the read reports a truncated range (and does
  // not wait for bytes that will never come).
  TempDir d;
  std::string cut = std::string(1000, 'P') + f.compressed.substr(0, f.compressed.size() / 2);
  writeFile(d.path() / "cut", cut);
  Fd cutFd(d.path() / "cut");
  Collect partial;
  // Half the stream is in the file, but the full compressed size is claimed; the read fails
  // instead of waiting.
  EXPECT_EQ(KVNQarnIndexExtract(cutFd.get(), f.dataOffset, f.compressed.size(), b.index, 0, f.plain.size(), nullptr,
                                collectSink, &partial, err, sizeof err),
            -1);
  EXPECT_STREQ(err, "deflate range truncated");
  // The bytes delivered before the failure are still a correct prefix.
  EXPECT_EQ(partial.data, f.plain.substr(0, partial.data.size()));

  // The compressed size given ends before the stream does.
  EXPECT_EQ(KVNQarnIndexExtract(fd.get(), f.dataOffset, f.compressed.size() / 2, b.index, 0, f.plain.size(), nullptr,
                                collectSink, &c, err, sizeof err),
            -1);
  EXPECT_STREQ(err, "deflate range truncated");
  KVNQarnIndexFree(b.index);
}

TEST(QarnIndex, LiveIndexFilledByCallbacksServesReads) {
  DeflatedFile f(sampleData(1500000, 31), 3500);
  Fd fd(f.path);
  // Starts with no points; the checkpoint callback fills it while the build runs.
  KVNQarnIndex* live = KVNQarnIndexNew(f.plain.size());
  auto checkpoint = [](uint64_t, int has, uint64_t uoff, uint64_t coff, int bits, const uint8_t* window, uint32_t wl,
                       void* ctx) {
    // Only notices that carry a point are appended, so live ends with the same points as built.
    if (has) {
      ASSERT_EQ(KVNQarnIndexAppendPoint(static_cast<KVNQarnIndex*>(ctx), uoff, coff, static_cast<uint32_t>(bits),
                                        window, wl),
                0);
    }
  };
  KVNQarnIndex* built = nullptr;
  char err[256] = {0};
  ASSERT_EQ(KVNQarnIndexBuild(fd.get(), f.dataOffset, f.compressed.size(), f.plain.size(), 30000, nullptr, nullptr,
                              nullptr, checkpoint, live, &built, err, sizeof err),
            0)
      << err;
  ASSERT_EQ(live->count, built->count);
  // Each read copies one point out and extracts through a one-point index.
  std::mt19937_64 rng(8);
  for (int i = 0; i < 20; ++i) {
    uint64_t s = rng() % f.plain.size();
    uint64_t e = std::min<uint64_t>(f.plain.size(), s + 1 + rng() % 200000);
    KVNQarnPoint p;
    // Copies the last point at or before s, with its own copy of the window, so the read needs no
    // lock on live.
    ASSERT_EQ(KVNQarnIndexCopyPoint(live, s, &p), 0);
    EXPECT_LE(p.uncompressedOffset, s);
    // An index on the stack of {points, count, length} holding just the copied point.
    KVNQarnIndex one{&p, 1, f.plain.size()};
    EXPECT_EQ(extract(fd.get(), f, &one, s, e), f.plain.substr(s, e - s));
    // Frees the copied window and sets the window pointer and length to null and zero.
    KVNQarnPointFreeWindow(&p);
    EXPECT_EQ(p.window, nullptr);
    EXPECT_EQ(p.windowLength, 0u);
  }
  KVNQarnIndexFree(live);
  KVNQarnIndexFree(built);
}

TEST(QarnIndex, AppendAndCopyPointRules) {
  std::string window(40000, 'w');
  KVNQarnIndex* idx = KVNQarnIndexNew(1000000);
  const auto* w = reinterpret_cast<const uint8_t*>(window.data());
  // A null index, a window over 32768 bytes and a null window with a nonzero length are all
  // refused, and nothing is appended.
  EXPECT_EQ(KVNQarnIndexAppendPoint(nullptr, 0, 0, 0, nullptr, 0), -1);
  EXPECT_EQ(KVNQarnIndexAppendPoint(idx, 10, 5, 0, w, 32769), -1);
  EXPECT_EQ(KVNQarnIndexAppendPoint(idx, 10, 5, 0, nullptr, 3), -1);
  EXPECT_EQ(idx->count, 0u);
  KVNQarnPoint p;
  // Preset so the test can see that a failed copy resets the window length to 0.
  p.windowLength = 7;
  EXPECT_EQ(KVNQarnIndexCopyPoint(idx, 5, &p), -1);  // empty index
  EXPECT_EQ(p.windowLength, 0u);
  EXPECT_EQ(KVNQarnIndexCopyPoint(nullptr, 5, &p), -1);

  // Points need not start at offset 0: AppendPoint accepts 100 as the first.
  ASSERT_EQ(KVNQarnIndexAppendPoint(idx, 100, 0, 0, nullptr, 0), 0);
  ASSERT_EQ(KVNQarnIndexAppendPoint(idx, 50000, 900, 3, w, 32768), 0);
  ASSERT_EQ(KVNQarnIndexAppendPoint(idx, 90000, 1800, 0, w + 5, 32768), 0);
  EXPECT_EQ(idx->count, 3u);
  // The index keeps its own copy of the window, not the caller's buffer.
  EXPECT_NE(idx->points[1].window, w);  // a copy

  struct Case {
    uint64_t offset;
    int rc;
    uint64_t expectOffset;
  } cases[] = {{99, -1, 0}, {100, 0, 100}, {49999, 0, 100}, {50000, 0, 50000}, {89999, 0, 50000}, {~0ull, 0, 90000}};
  for (const Case& c : cases) {
    KVNQarnPoint q;
    EXPECT_EQ(KVNQarnIndexCopyPoint(idx, c.offset, &q), c.rc) << c.offset;
    EXPECT_EQ(q.uncompressedOffset, c.expectOffset) << c.offset;
    if (c.rc == 0 && q.windowLength) {
      EXPECT_NE(q.window, nullptr);
      // The copied window is separate from the index's own storage.
      EXPECT_NE(q.window, idx->points[1].window);
    }
    KVNQarnPointFreeWindow(&q);
  }
  KVNQarnIndexFree(idx);
  // A null index is accepted.
  KVNQarnIndexFree(nullptr);
}

TEST(QarnStoreRead, RangesShortReadsAndCancellation) {
  TempDir d;
  std::string body = sampleData(3 << 20, 41);
  // The stored entry starts after a 123-byte header, which is passed as the data offset.
  writeFile(d.path() / "f", std::string(123, 'H') + body);
  Fd fd(d.path() / "f");
  const uint64_t size = body.size();
  struct Case {
    uint64_t start, end;
  } cases[] = {{0, size}, {0, 1}, {size - 1, size}, {5, (1u << 20) + 9}, {size - 10, size + 500}, {7, 7}, {size, size + 1}};
  for (const Case& c : cases) {
    Collect col;
    char err[256] = {0};
    ASSERT_EQ(KVNQarnStoreRead(fd.get(), 123, size, c.start, c.end, nullptr, collectSink, &col, err, sizeof err), 0)
        << err;
    uint64_t e = std::min(c.end, size);
    EXPECT_EQ(col.data, c.start < e ? body.substr(c.start, e - c.start) : std::string());
    EXPECT_LE(col.largestPiece, 1u << 20);
  }
  // A plain file: data offset 0, whole file.
  Collect whole;
  char err[256];
  // An end of ~0 is clamped to the whole file.
  ASSERT_EQ(KVNQarnStoreRead(fd.get(), 0, size + 123, 0, ~0ull, nullptr, collectSink, &whole, err, sizeof err), 0);
  EXPECT_EQ(whole.data.size(), size + 123);

  Collect col;
  // An invalid descriptor or a null sink is refused with the same text.
  EXPECT_EQ(KVNQarnStoreRead(-1, 0, 10, 0, 10, nullptr, collectSink, &col, err, sizeof err), -1);
  EXPECT_STREQ(err, "invalid store read");
  EXPECT_EQ(KVNQarnStoreRead(fd.get(), 0, 10, 0, 10, nullptr, nullptr, &col, err, sizeof err), -1);
  EXPECT_STREQ(err, "invalid store read");
  // An entry said to be longer than the file: what exists is delivered, then the read fails.
  Collect shortRead;
  // The entry is claimed to be 1000 bytes longer than the file; the 10 bytes that exist are
  // delivered, then the read fails.
  EXPECT_EQ(KVNQarnStoreRead(fd.get(), 123, size + 1000, size - 10, size + 1000, nullptr, collectSink, &shortRead, err,
                             sizeof err),
            -1);
  EXPECT_STREQ(err, "STORE short read");
  EXPECT_EQ(shortRead.data, body.substr(size - 10));
  KVNQarnCancelFlag flag{1};
  EXPECT_EQ(KVNQarnStoreRead(fd.get(), 123, size, 0, 10, &flag, collectSink, &col, err, sizeof err), -2);
  EXPECT_STREQ(err, "store read cancelled");
  Collect refusing;
  refusing.stopAfter = 1;
  EXPECT_EQ(KVNQarnStoreRead(fd.get(), 123, size, 0, size, nullptr, collectSink, &refusing, err, sizeof err), -2);
  EXPECT_STREQ(err, "store read cancelled");
  // Exactly one 1 MiB piece was taken before the refusal, so pieces are 1 MiB here.
  EXPECT_EQ(refusing.data.size(), 1u << 20);
}

TEST(QarnIndex, ErrorTextBufferRules) {
  // No buffer, or a zero-sized one, is left alone; a short one gets a cut text.
  KVNQarnIndex* idx = nullptr;
  // Every call fails on the descriptor -1 before any other input matters.
  EXPECT_EQ(KVNQarnIndexBuild(-1, 0, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &idx, nullptr, 0), -1);
  char zero[4] = "abc";
  EXPECT_EQ(KVNQarnIndexBuild(-1, 0, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &idx, zero, 0), -1);
  EXPECT_STREQ(zero, "abc");
  char small[8];
  EXPECT_EQ(KVNQarnIndexBuild(-1, 0, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &idx, small, sizeof small),
            -1);
  // An 8-byte buffer holds 7 characters and the terminator, so "invalid deflate descriptor" is cut
  // to "invalid".
  EXPECT_STREQ(small, "invalid");
}

TEST(QarnIndex, CancelFlagSetFromAnotherThread) {
  DeflatedFile f(sampleData(6 << 20, 43), 8000);
  Fd fd(f.path);
  // The first progress notice hands over to a thread that sets the flag; the
  // build then stops at its next step.
  struct Handshake {
    KVNQarnCancelFlag flag{0};
    std::atomic<int> started{0};
  } h;
  // Waits for the first progress notice, sets the flag, then releases the waiting build by storing
  // 2.
  std::thread canceller([&] {
    while (h.started.load() == 0) std::this_thread::yield();
    h.flag.store(1);
    h.started.store(2);
  });
  auto progress = [](void* ctx, double) {
    auto* x = static_cast<Handshake*>(ctx);
    int expected = 0;
    // Only the first call wins the exchange from 0 to 1 and blocks until the flag is set; later
    // calls see a nonzero value and return at once.
    if (x->started.compare_exchange_strong(expected, 1))
      while (x->started.load() != 2) std::this_thread::yield();
  };
  KVNQarnIndex* idx = nullptr;
  char err[256] = {0};
  int rc = KVNQarnIndexBuild(fd.get(), f.dataOffset, f.compressed.size(), f.plain.size(), 65536, &h.flag, progress, &h,
                             nullptr, nullptr, &idx, err, sizeof err);
  // Joined before the checks so the thread has finished.
  canceller.join();
  EXPECT_EQ(rc, -2);
  EXPECT_STREQ(err, "deflate index build cancelled");
  EXPECT_EQ(idx, nullptr);
}

TEST(QarnCursor, ReadsGoOnWhereTheLastEndedAndEndAtTheEntrysEnd) {
  DeflatedFile f(sampleData(2 << 20, 13), 4000);
  Fd fd(f.path);
  BuildResult b = build(fd.get(), f, 100000);
  ASSERT_EQ(b.rc, 0) << b.error;
  ASSERT_GT(b.index->count, 4u);
  char err[256] = {0};
  // From the first point and from a later one (with its bit offset and window), in
  // reads of uneven sizes, with a skip between them: the bytes are the entry's.
  for (uint64_t i : {uint64_t{0}, b.index->count / 2}) {
    const KVNQarnPoint& p = b.index->points[i];
    KVNQarnCursor cursor;
    ASSERT_EQ(KVNQarnCursorOpen(&cursor, fd.get(), f.dataOffset, f.compressed.size(), &p, err, sizeof err), 0) << err;
    // A new cursor stands at its point's uncompressed offset.
    EXPECT_EQ(cursor.position, p.uncompressedOffset);
    ASSERT_EQ(KVNQarnCursorSkip(&cursor, 12345, nullptr, err, sizeof err), 0) << err;
    std::string got;
    std::vector<uint8_t> buffer(70001);
    size_t made = 0;
    // Read sizes 1, 4, 13, 40 and so on, capped at the 70001-byte buffer; made = 0 marks the end
    // of the entry.
    for (size_t n = 1; ; n = n * 3 + 1) {
      ASSERT_EQ(KVNQarnCursorRead(&cursor, buffer.data(), std::min(n, buffer.size()), &made, nullptr, err, sizeof err),
                0)
          << err;
      if (made == 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), made);
    }
    EXPECT_TRUE(got == f.plain.substr(p.uncompressedOffset + 12345)) << i;
    // After the last read the position equals the entry's length.
    EXPECT_EQ(cursor.position, f.plain.size());
    // At the end a skip finds nothing more.
    EXPECT_EQ(KVNQarnCursorSkip(&cursor, 1, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "deflate range truncated");
    KVNQarnCursorClose(&cursor);
    KVNQarnCursorClose(&cursor);  // closing twice does nothing
  }
  // A set cancel flag stops a read; a point past the data cannot be opened.
  KVNQarnCursor cursor;
  ASSERT_EQ(KVNQarnCursorOpen(&cursor, fd.get(), f.dataOffset, f.compressed.size(), &b.index->points[0], err,
                              sizeof err),
            0);
  KVNQarnCancelFlag cancel{1};
  uint8_t byte = 0;
  // Preset so the test can see that a cancelled read reports 0 bytes made.
  size_t made = 7;
  EXPECT_EQ(KVNQarnCursorRead(&cursor, &byte, 1, &made, &cancel, err, sizeof err), -2);
  EXPECT_STREQ(err, "deflate read cancelled");
  EXPECT_EQ(made, 0u);
  KVNQarnPoint past = b.index->points[1];
  // A compressed offset one past the entry gives no input, so the open fails and leaves state
  // null.
  past.compressedOffset = f.compressed.size() + 1;
  EXPECT_EQ(KVNQarnCursorOpen(&cursor, fd.get(), f.dataOffset, f.compressed.size(), &past, err, sizeof err), -1);
  EXPECT_STREQ(err, "deflate input empty");
  EXPECT_EQ(cursor.state, nullptr);
  KVNQarnIndexFree(b.index);
}
