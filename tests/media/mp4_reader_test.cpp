// MP4 reader core on crafted files: box walk, tables, limits, broken tables,
// edit lists and the start-sample search.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "media/mp4_builder.h"
#include "media/mp4_reader.h"

using namespace mp4test;

namespace {

struct Opened {
  int rc = -1;
  std::string msg;
  kvn_track track;
  ~Opened() { kvn_track_free(&track); }
};

void openBytes(const Bytes& bytes, Opened* o, uint32_t chunk = 0xFFFFFFFF) {
  MemSource src{bytes, chunk};
  char msg[256] = {0};
  o->rc = kvn_mp4_open(MemSource::read, &src, bytes.size(), &o->track, msg, sizeof msg);
  o->msg = msg;
}

Track simpleTrack(int n = 3) {
  Track t;
  for (int i = 0; i < n; i++) t.samples.push_back(i == 0 ? idr() : pslice());
  t.stss = std::vector<uint32_t>{1};
  return t;
}

}  // namespace

TEST(Mp4Reader, OpensSimpleTrackEvenWithShortReads) {
  for (uint32_t chunk : {0xFFFFFFFFu, 5u}) {
    Track t = simpleTrack(4);
    t.deltas = {40, 40, 40, 40};
    Bytes f = file({t});
    Opened o;
    openBytes(f, &o, chunk);
    ASSERT_EQ(o.rc, 0) << o.msg;
    const kvn_track& k = o.track;
    EXPECT_EQ(k.codec, kvn_codec_h264);
    EXPECT_EQ(k.width, 160);
    EXPECT_EQ(k.height, 90);
    EXPECT_EQ(k.length_size, 4);
    EXPECT_EQ(k.param_count, 2);
    EXPECT_EQ(k.params[0].nal_type, 7);
    EXPECT_EQ(k.params[1].nal_type, 8);
    EXPECT_EQ(k.sample_count, 4);
    EXPECT_DOUBLE_EQ(k.duration, 0.16);
    EXPECT_DOUBLE_EQ(k.fps, 25.0);
    // Samples follow each other in mdat after ftyp (16 bytes) and the mdat header.
    EXPECT_EQ(k.samples[0].offset, 24u);
    EXPECT_EQ(k.samples[1].offset, 24u + t.samples[0].size());
    EXPECT_EQ(k.samples[1].size, t.samples[1].size());
    EXPECT_DOUBLE_EQ(k.samples[2].pts, 0.08);
    EXPECT_DOUBLE_EQ(k.samples[2].duration, 0.04);
    EXPECT_EQ(k.samples[0].sync_kind, kvn_sync_idr);
    EXPECT_EQ(k.samples[1].sync_kind, kvn_sync_none);
    EXPECT_TRUE(k.presentation_ordered);
  }
}

TEST(Mp4Reader, HevcTrackStoresParameterSetArrays) {
  Track t;
  t.entry = "hev1";
  t.config = "hvcC";
  t.samples = {nal({0x26, 0x01, 0xAF, 0x00, 0x11, 0x22}), nal({0x02, 0x01, 0xD0, 0x11, 0x22, 0x33})};
  Opened o;
  openBytes(file({t}), &o);
  ASSERT_EQ(o.rc, 0) << o.msg;
  EXPECT_EQ(o.track.codec, kvn_codec_hevc);
  EXPECT_EQ(o.track.param_count, 3);
  EXPECT_EQ(o.track.params[0].nal_type, 32);
  EXPECT_EQ(o.track.params[2].nal_type, 34);
  EXPECT_EQ(o.track.samples[0].sync_kind, kvn_sync_idr);  // type 19 found without stss
  EXPECT_EQ(o.track.samples[1].sync_kind, kvn_sync_none);
}

TEST(Mp4Reader, Moov64BitSizeCo64AndUniformSize) {
  Track t = simpleTrack(5);
  t.co64 = true;
  t.uniformSize = true;
  t.samplesPerChunk = 2;
  FileOptions fo;
  fo.moov64 = true;
  Opened o;
  openBytes(file({t}, fo), &o);
  ASSERT_EQ(o.rc, 0) << o.msg;
  ASSERT_EQ(o.track.sample_count, 5);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(o.track.samples[size_t(i)].size, t.samples[0].size());
    EXPECT_EQ(o.track.samples[size_t(i)].offset, 24u + uint64_t(i) * t.samples[0].size());
  }
}

TEST(Mp4Reader, MoovOf64MiBIsReadAndOneByteMoreIsRefused) {
  Track t = simpleTrack();
  Bytes base = file({t});
  // moov size without padding: everything after ftyp + mdat.
  Bytes ftypMdat = cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0})});
  size_t mdatSize = 8;
  for (const Bytes& s : t.samples) mdatSize += s.size();
  size_t moovBare = base.size() - ftypMdat.size() - mdatSize;
  for (size_t extra : {size_t(0), size_t(1)}) {
    FileOptions fo;
    fo.moovPad = size_t(kvn_mp4_max_moov) - moovBare + extra;
    Bytes f = file({t}, fo);
    ASSERT_EQ(f.size() - ftypMdat.size() - mdatSize, size_t(kvn_mp4_max_moov) + extra);
    Opened o;
    openBytes(f, &o);
    if (extra == 0) {
      EXPECT_EQ(o.rc, 0) << o.msg;
    } else {
      EXPECT_EQ(o.rc, -1);
      EXPECT_EQ(o.msg, "mp4: moov too large");
    }
  }
}

TEST(Mp4Reader, RefusedFilesGiveTheirMessage) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* message;
  };
  auto withReplaced = [](const char* type, std::optional<Bytes> payload) {
    return [=]() {
      Track t = simpleTrack();
      t.replace[type] = payload;
      return file({t});
    };
  };
  auto table = [](std::initializer_list<uint32_t> words) {
    Bytes b = fullPayload(0, {});
    for (uint32_t w : words) put32(b, w);
    return b;
  };
  const std::vector<Case> cases = {
      {"tiny file", [] { return Bytes(15, 0); }, "mp4: empty source"},
      {"no moov", [] { return box("ftyp", Bytes(16, 0)); }, "mp4: moov not found"},
      {"size 0 box before moov",
       [] {
         Bytes f = box("ftyp", Bytes(8, 0));
         append(f, {0, 0, 0, 0, 'f', 'r', 'e', 'e'});
         append(f, file({simpleTrack()}));
         return f;
       },
       "mp4: moov not found"},
      {"less than 8 bytes after the last box",
       [] {
         Bytes f = box("ftyp", Bytes(8, 0));
         append(f, box("free", Bytes(8, 0)));
         append(f, {0, 0, 0, 9});
         return f;
       },
       "mp4: moov not found"},
      {"box past the end", [] { return cat({box("ftyp", Bytes(8, 0)), Bytes{0, 0, 1, 0, 'm', 'o', 'o', 'v'}}); },
       "mp4: moov not found"},
      {"no video track",
       [] {
         Track t = simpleTrack();
         t.handler = "soun";
         return file({t});
       },
       "mp4: no H.264/HEVC video track"},
      {"no mdhd", withReplaced("mdhd", std::nullopt), "mp4: no mdhd"},
      {"short version-1 mdhd", withReplaced("mdhd", fullPayload(1, Bytes(20, 0))), "mp4: no mdhd"},
      {"timescale 0",
       [] {
         Track t = simpleTrack();
         t.timescale = 0;
         return file({t});
       },
       "mp4: bad timescale"},
      {"no stbl", withReplaced("stbl", std::nullopt), "mp4: no stbl"},
      {"no stsd", withReplaced("stsd", std::nullopt), "mp4: incomplete sample table"},
      {"no chunk offsets", withReplaced("stco", std::nullopt), "mp4: incomplete sample table"},
      {"mp4v entry",
       [] {
         Track t = simpleTrack();
         t.entry = "mp4v";
         return file({t});
       },
       "mp4: no avc1/hvc1 sample entry"},
      {"avcC with one parameter set",
       [] {
         Track t = simpleTrack();
         t.config = "avcC";
         Bytes sd;
         put32(sd, 1);
         Bytes e(78, 0);
         Bytes c{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 0};
         append(e, box("avcC", c));
         append(sd, box("avc1", e));
         t.replace["stsd"] = fullPayload(0, sd);
         return file({t});
       },
       "mp4: no avc1/hvc1 sample entry"},
      {"short stts header", withReplaced("stts", Bytes{0, 0, 0, 0}), "mp4: incomplete sample table"},
      {"sample count 0", withReplaced("stsz", table({0, 0})), "mp4: bad sample count"},
      {"sample count above the limit", withReplaced("stsz", table({100, 5000001})), "mp4: bad sample count"},
      {"short size table", withReplaced("stsz", table({0, 3, 10, 10})), "mp4: truncated stsz"},
      {"truncated stsc", withReplaced("stsc", table({2, 1, 1, 1})), "mp4: truncated stsc"},
      {"truncated stco", withReplaced("stco", table({3, 24})), "mp4: truncated stco"},
      {"truncated stts", withReplaced("stts", table({0xFFFFFFFF, 1, 40})), "mp4: truncated stts"},
      {"chunks cover too few samples", withReplaced("stco", table({1, 24})),
       "mp4: sample table does not cover every sample"},
      {"stsc entries all invalid", withReplaced("stsc", table({1, 0, 1, 1})),
       "mp4: sample table does not cover every sample"},
      {"no random-access sample",
       [] {
         Track t;
         t.samples = {pslice(), pslice(), pslice()};
         return file({t});
       },
       "mp4: no random-access sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    openBytes(c.make(), &o);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.msg, c.message);
    EXPECT_EQ(o.track.sample_count, 0);
    EXPECT_TRUE(o.track.samples.empty());
  }
}

TEST(Mp4Reader, FirstVideoTrackDecidesEvenWhenALaterOneIsH264) {
  Track first = simpleTrack();
  first.entry = "mp4v";
  Opened o;
  openBytes(file({first, simpleTrack()}), &o);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.msg, "mp4: no avc1/hvc1 sample entry");

  Track audio = simpleTrack();
  audio.handler = "soun";
  Opened a;
  openBytes(file({audio, simpleTrack(5)}), &a);
  ASSERT_EQ(a.rc, 0) << a.msg;
  EXPECT_EQ(a.track.sample_count, 5);
}

// Counts that claim far more than the table holds are bounded by the sample
// count and the moov size: the open ends at once without allocating for them.
TEST(Mp4Reader, CraftedCountsAreBounded) {
  auto table = [](std::initializer_list<uint32_t> words) {
    Bytes b = fullPayload(0, {});
    for (uint32_t w : words) put32(b, w);
    return b;
  };
  Track t = simpleTrack(3);
  t.replace["stts"] = table({2, 0xFFFFFFFF, 40, 0xFFFFFFFF, 7});
  t.ctts = std::vector<int32_t>{0};
  t.replace["ctts"] = table({2, 0xFFFFFFFF, 80, 0xFFFFFFFF, 1});
  t.replace["stsc"] = table({1, 1, 0xFFFFFFFF, 1});
  t.stss = std::vector<uint32_t>{0, 1, 4, 0xFFFFFFFF};
  auto begin = std::chrono::steady_clock::now();
  Opened o;
  openBytes(file({t}), &o);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(o.rc, 0) << o.msg;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(o.track.sample_count, 3);
  EXPECT_DOUBLE_EQ(o.track.samples[2].pts, 0.08 + 0.08);
  EXPECT_DOUBLE_EQ(o.track.duration, 0.12);
  // stss numbers 0, 4 and 2^32-1 are ignored; only sample 1 (index 0) is listed.
  EXPECT_NE(o.track.samples[0].sync_kind, kvn_sync_none);
  EXPECT_EQ(o.track.samples[1].sync_kind, kvn_sync_none);
  EXPECT_EQ(o.track.samples[2].sync_kind, kvn_sync_none);
}

TEST(Mp4Reader, HugeSampleCountWithTinyTablesEndsQuickly) {
  // 5,000,000 samples of uniform size in one chunk: a legal table that points
  // past the end of the file. Allocation is bounded by the sample limit and
  // the scan stops at the first failed read.
  auto table = [](std::initializer_list<uint32_t> words) {
    Bytes b = fullPayload(0, {});
    for (uint32_t w : words) put32(b, w);
    return b;
  };
  Track t;
  t.samples = {pslice()};
  t.stss = std::nullopt;
  t.replace["stsz"] = table({1000, 5000000});
  t.replace["stsc"] = table({1, 1, 5000000, 1});
  t.replace["stts"] = table({1, 5000000, 40});
  Opened o;
  openBytes(file({t}), &o);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.msg, "mp4: no random-access sample");
}

TEST(Mp4Reader, CompositionOffsetsByVersion) {
  struct Case {
    int version;
    int32_t offset;
    double pts1;
  };
  // Sample 1 decodes at 0.040 s (timescale 1000).
  const Case cases[] = {{0, 20, 0.060}, {0, int32_t(0x80000000), 0.040}, {1, -20, 0.020}, {1, 20, 0.060}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Track t = simpleTrack(2);
    t.ctts = std::vector<int32_t>{0, c.offset};
    t.cttsVersion = c.version;
    Opened o;
    openBytes(file({t}), &o);
    ASSERT_EQ(o.rc, 0) << o.msg;
    EXPECT_NEAR(o.track.samples[1].pts, c.pts1, 1e-12);
    EXPECT_LE(o.track.samples[1].dts, o.track.samples[1].pts + 1e-12);
  }
}

TEST(Mp4Reader, EditListInitialOffsetMovesTimes) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> edits;
    double pts0;
  };
  // Pictures: decode order I(0) P(40) B(80) B(120), presented I B B P with a
  // composition shift of 40: media times 40, 160, 80, 120.
  const Case cases[] = {
      {{}, 0.040},
      {{{2000, 40}}, 0.0},                // media time 40: the first picture at 0
      {{{500, -1}, {2000, 40}}, 0.5},     // empty edit of 0.5 s (movie timescale 1000) first
      {{{500, -1}}, 0.540},               // only an empty edit
  };
  for (const Case& c : cases) {
    Track t;
    t.samples = {idr(), pslice(), pslice(), pslice()};
    t.stss = std::vector<uint32_t>{1};
    t.ctts = std::vector<int32_t>{40, 120, 0, 0};
    if (!c.edits.empty()) t.elst = c.edits;
    Opened o;
    openBytes(file({t}), &o);
    ASSERT_EQ(o.rc, 0) << o.msg;
    EXPECT_NEAR(o.track.samples[0].pts, c.pts0, 1e-12);
    EXPECT_NEAR(o.track.samples[1].pts, c.pts0 + 0.120, 1e-12);
    EXPECT_NEAR(o.track.samples[2].pts, c.pts0 + 0.040, 1e-12);
    EXPECT_FALSE(o.track.presentation_ordered);
  }
}

TEST(Mp4Reader, SyncSampleScanLimitsAndPasses) {
  // An IDR longer than the scanned prefix is not seen: listed in stss it gets
  // class 2, not listed it gets 0 (and pass 2 then finds the I slice).
  Track listed;
  listed.samples = {idr(2000), pslice()};
  listed.stss = std::vector<uint32_t>{1};
  Opened a;
  openBytes(file({listed}), &a);
  ASSERT_EQ(a.rc, 0) << a.msg;
  EXPECT_EQ(a.track.samples[0].sync_kind, kvn_sync_intra);

  Track unlisted;
  unlisted.samples = {idr(2000), pslice(), islice()};
  Opened b;
  openBytes(file({unlisted}), &b);
  ASSERT_EQ(b.rc, 0) << b.msg;
  EXPECT_EQ(b.track.samples[0].sync_kind, kvn_sync_none);
  EXPECT_EQ(b.track.samples[2].sync_kind, kvn_sync_intra);

  // A recovery point with an I slice after it: class 2, count kept.
  Track rec;
  rec.samples = {cat({recoverySei(4), pslice()}), pslice(), cat({recoverySei(4), islice()})};
  Opened c;
  openBytes(file({rec}), &c);
  ASSERT_EQ(c.rc, 0) << c.msg;
  EXPECT_EQ(c.track.samples[0].sync_kind, kvn_sync_recovery);
  EXPECT_EQ(c.track.samples[0].recovery_frames, 4);
  EXPECT_EQ(c.track.samples[2].sync_kind, kvn_sync_none);  // pass 1 found sample 0, pass 2 did not run
}

TEST(Mp4Reader, StartSampleSearchInPresentationOrder) {
  // Decode order with presentation times (ticks of 1/1000 s, 40 per picture):
  //  0 I  0    1 P 120   2 B 40   3 B 80  | 4 I 240 (leading B pictures follow)
  //  5 B 160   6 B 200   7 P 360  8 B 280  9 B 320
  Track t;
  t.samples = {idr(), pslice(), pslice(), pslice(), islice(), pslice(), pslice(), pslice(), pslice(), pslice()};
  t.stss = std::vector<uint32_t>{1, 5};
  const int32_t dts[] = {0, 40, 80, 120, 160, 200, 240, 280, 320, 360};
  const int32_t pts[] = {0, 120, 40, 80, 240, 160, 200, 360, 280, 320};
  std::vector<int32_t> offsets;
  for (int i = 0; i < 10; i++) offsets.push_back(pts[i] - dts[i] + 40);
  t.ctts = offsets;
  t.elst = std::vector<std::pair<int64_t, int64_t>>{{400, 40}};
  Opened o;
  openBytes(file({t}), &o);
  ASSERT_EQ(o.rc, 0) << o.msg;
  struct Case {
    double time;
    int32_t frame;
    int32_t start;
  };
  const Case cases[] = {
      {-1.0, 0, 0},     // negative time behaves as 0
      {0.040, 2, 0},    // a B picture decoded after the P that follows it
      {0.0796, 3, 0},   // within 0.5 ms before a picture selects it
      {0.0794, 3, 0},   // 0.6 ms before: still the next picture at or after the time
      {0.081, 1, 0},
      {0.160, 5, 0},    // leading picture of the second group: decoded from the first
      {0.240, 4, 4},
      {0.280, 8, 4},
      {0.360, 7, 4},
      {9.0, 7, 4},      // past the end: the latest picture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(kvn_track_frame_index(&o.track, c.time), c.frame);
    EXPECT_EQ(kvn_track_sync_index(&o.track, c.time), c.start);
  }
  kvn_track empty;
  EXPECT_EQ(kvn_track_sync_index(&empty, 1.0), 0);
  EXPECT_EQ(kvn_track_sync_index(nullptr, 1.0), 0);
  EXPECT_EQ(kvn_track_frame_index(&empty, 1.0), -1);
}

TEST(Mp4Reader, StartSearchSkipsRecoveryPointsWhosePreRollIsNotOver) {
  Track t;
  t.samples = {idr(), pslice(), pslice(), cat({recoverySei(3), pslice()}), pslice(), pslice(), pslice(), pslice()};
  t.stss = std::vector<uint32_t>{1, 4};
  Opened o;
  openBytes(file({t}), &o);
  ASSERT_EQ(o.rc, 0) << o.msg;
  ASSERT_EQ(o.track.samples[3].sync_kind, kvn_sync_recovery);
  EXPECT_EQ(kvn_track_sync_index(&o.track, 0.120), 0);  // the recovery point's own picture needs pre-roll
  EXPECT_EQ(kvn_track_sync_index(&o.track, 0.200), 0);  // 2 pictures after it: not recovered yet
  EXPECT_EQ(kvn_track_sync_index(&o.track, 0.240), 3);  // 3 pictures after it: recovered
}
