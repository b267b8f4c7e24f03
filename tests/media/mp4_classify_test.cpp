// Random-access classification of samples and Exp-Golomb reading.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/mp4_builder.h"
#include "media/mp4_reader.h"

using namespace mp4test;

namespace {

// Bytes from a string of '0'/'1' bits (padded with zeros to whole bytes).
Bytes bits(const std::string& s) {
  // Rounds the bit count up to whole bytes, so "00100" (5 bits) gives one byte and the 49-bit case
  // gives seven. Bit i is set most-significant first: "010" becomes 0x40.
  Bytes b((s.size() + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == '1') b[i / 8] |= uint8_t(0x80 >> (i % 8));
  return b;
}

}  // namespace

// Each case reads one Exp-Golomb number: n leading zeros, a one, then n suffix bits, giving 2^n -
// 1 + suffix. For example, "00100" has two zeros and suffix 00, so it reads 3 and stops at bit 5.
// A failed read must return -1 and leave the position at start.
TEST(Mp4Classify, ReadUe) {
  struct Case {
    std::string bitText;
    size_t start;
    int64_t value;
    size_t end;  // position after the read (unchanged on -1)
  };
  // 24 zeros, a one and 24 ones read 2^24 - 1 + (2^24 - 1) = 2^25 - 2 and end at bit 49. Adding
  // one more zero must be refused.
  const std::string z24(24, '0'), o24(24, '1');
  const std::vector<Case> cases = {
      {"1", 0, 0, 1},
      {"010", 0, 1, 3},
      {"011", 0, 2, 3},
      {"00100", 0, 3, 5},
      {"0001000", 0, 7, 7},
      {"11000", 1, 0, 2},
      {z24 + "1" + o24, 0, (int64_t(1) << 25) - 2, 49},  // 24 zeros with a full suffix
      {z24 + "0" + "1" + o24, 0, -1, 0},                   // a 25th zero
      {"00000011", 0, -1, 0},                              // suffix runs past the end
      {"00000000", 0, -1, 0},                              // zeros run out
      {"10000000", 8, 0, 8},                               // already at the limit: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitText);
    Bytes b = bits(c.bitText);
    // The limit passed is the byte count, so the zero bits that pad the last byte can be read.
    // That is why "00000011" and "00000000" fail only when they run out of the byte. It is also
    // why start 8 in a one-byte buffer gives 0 rather than -1.
    size_t count = b.size();
    size_t pos = c.start;
    EXPECT_EQ(kvn_read_ue(b.data(), count, &pos), c.value);
    EXPECT_EQ(pos, c.value < 0 ? c.start : c.end);
  }
}

TEST(Mp4Classify, SampleClasses) {
  struct Case {
    const char* name;
    int32_t codec;
    Bytes bytes;
    int32_t kind;
    int32_t recovery;
  };
  // The HEVC NAL type sits above the low bit of the first header byte, so type 19 becomes 0x26.
  // The second byte 0x01 completes the two-byte header.
  auto hevc = [](int type) { return nal({uint8_t(type << 1), 0x01, 0xAF, 0x11, 0x22}); };
  Bytes truncatedIdr = idr();
  truncatedIdr[3] = 40;  // length runs past the bytes
  const std::vector<Case> cases = {
      {"IDR", kvn_codec_h264, idr(), kvn_sync_idr, 0},
      {"I slice", kvn_codec_h264, islice(), kvn_sync_intra, 0},
      {"P slice", kvn_codec_h264, pslice(), kvn_sync_none, 0},
      {"recovery point", kvn_codec_h264, cat({recoverySei(4), pslice()}), kvn_sync_recovery, 4},
      {"recovery point then I slice", kvn_codec_h264, cat({recoverySei(4), islice()}), kvn_sync_intra, 4},
      {"I slice then IDR", kvn_codec_h264, cat({islice(), idr()}), kvn_sync_idr, 0},
      {"IDR then recovery point", kvn_codec_h264, cat({idr(), recoverySei(2)}), kvn_sync_idr, 0},
      {"SEI of another type", kvn_codec_h264, cat({nal({0x06, 0x05, 0x01, 0x00, 0x80}), pslice()}), kvn_sync_none, 0},
      {"SEI running past its unit", kvn_codec_h264, cat({nal({0x06, 0x06, 0x09, 0x28}), pslice()}), kvn_sync_none, 0},
      {"zero length ends the scan", kvn_codec_h264, cat({Bytes{0, 0, 0, 0}, idr()}), kvn_sync_none, 0},
      {"unit past the bytes", kvn_codec_h264, truncatedIdr, kvn_sync_none, 0},
      {"too short", kvn_codec_h264, Bytes{0, 0, 0, 0}, kvn_sync_none, 0},
      {"HEVC IDR_W_RADL", kvn_codec_hevc, hevc(19), kvn_sync_idr, 0},
      {"HEVC IDR_N_LP", kvn_codec_hevc, hevc(20), kvn_sync_idr, 0},
      {"HEVC CRA", kvn_codec_hevc, hevc(21), kvn_sync_idr, 0},
      {"HEVC BLA", kvn_codec_hevc, hevc(16), kvn_sync_none, 0},
      {"HEVC trailing", kvn_codec_hevc, cat({hevc(1), hevc(19)}), kvn_sync_idr, 0},
      {"no codec", kvn_codec_none, idr(), kvn_sync_none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from -7 shows that the classifier writes recovery in every case, including 0 when
    // no recovery SEI decides the class.
    int32_t recovery = -7;
    EXPECT_EQ(kvn_sample_classify(c.codec, c.bytes.data(), uint32_t(c.bytes.size()), 4, &recovery), c.kind);
    EXPECT_EQ(recovery, c.recovery);
  }
}

TEST(Mp4Classify, LengthSizeMustFitTheBytes) {
  // Two-byte lengths: 0x0006 covers the six bytes from 0x65, whose low five bits give H.264 type
  // 5, an IDR.
  Bytes two{0x00, 0x06, 0x65, 0x88, 0x11, 0x11, 0x11, 0x11};
  EXPECT_EQ(kvn_sample_classify(kvn_codec_h264, two.data(), uint32_t(two.size()), 2, nullptr), kvn_sync_idr);
  // With the same bytes, length sizes 0, 5 and 8 must each give kvn_sync_none.
  for (int32_t ls : {0, 5, 8}) {
    SCOPED_TRACE(ls);
    EXPECT_EQ(kvn_sample_classify(kvn_codec_h264, two.data(), uint32_t(two.size()), ls, nullptr), kvn_sync_none);
  }
  // Null data with a nonzero size must give kvn_sync_none, and a null recovery pointer is accepted
  // throughout.
  EXPECT_EQ(kvn_sample_classify(kvn_codec_h264, nullptr, 100, 4, nullptr), kvn_sync_none);
}

TEST(Mp4Classify, FindBox) {
  Bytes payload = cat({box("free", Bytes(3, 0)), box("abcd", Bytes{1, 2, 3}), box("abcd", Bytes{9})});
  size_t len = 0;
  // The first matching child wins, so the later "abcd" holding {9} is never reached. len is the
  // payload length, the box size minus its 8-byte header.
  const uint8_t* p = kvn_find_box(payload.data(), payload.size(), "abcd", &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(p[0], 1);
  // A 64-bit size child, and a size-0 child running to the end of the payload.
  Bytes wide = cat({box64("wide", Bytes{7, 7}), Bytes{0, 0, 0, 0, 'l', 'a', 's', 't', 5, 6}});
  p = kvn_find_box(wide.data(), wide.size(), "wide", &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 2u);
  p = kvn_find_box(wide.data(), wide.size(), "last", &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 2u);
  // A child running past the payload ends the scan.
  Bytes broken = cat({Bytes{0, 0, 0, 40, 'b', 'a', 'd', '!'}, box("abcd", {})});
  EXPECT_EQ(kvn_find_box(broken.data(), broken.size(), "abcd", &len), nullptr);
  Bytes tooSmall = cat({Bytes{0, 0, 0, 4, 'b', 'a', 'd', '!'}, box("abcd", {})});
  EXPECT_EQ(kvn_find_box(tooSmall.data(), tooSmall.size(), "abcd", &len), nullptr);
}

// In an H.264 header byte, bits 5-6 are the reference indicator and the low five bits are the
// type. 0x01 is an unreferenced slice, 0x21 and 0x41 are referenced ones, and 0x65 is an IDR. The
// result is true only when the units exactly fill the bytes, at least one slice is present and
// every slice is unreferenced.
TEST(Mp4Classify, UnreferencedPictures) {
  // Length-prefixed NAL units (4-byte lengths unless the case says otherwise).
  auto nals = [](std::initializer_list<Bytes> units, int ls = 4) {
    Bytes out;
    for (const Bytes& u : units) {
      // Writes each unit's size big-endian in ls bytes, so a two-byte unit with ls 2 is prefixed
      // 00 02.
      for (int i = ls - 1; i >= 0; i--) out.push_back(uint8_t(u.size() >> (8 * i)));
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  };
  struct Case {
    const char* what;
    int32_t codec;
    Bytes bytes;
    int32_t ls;
    bool unreferenced;
  };
  // "length size 5" keeps the default 4-byte prefixes but declares 5, and it must be refused. A
  // single trailing zero byte after the last unit also makes the answer false.
  const Case cases[] = {
      {"non-reference slice", kvn_codec_h264, nals({{0x01, 0x9A}}), 4, true},
      {"SEI then non-reference slices", kvn_codec_h264, nals({{0x06, 0x05}, {0x01, 0x9A}, {0x01, 0x9B}}), 4, true},
      {"2-byte lengths", kvn_codec_h264, nals({{0x01, 0x9A}}, 2), 2, true},
      {"reference slice", kvn_codec_h264, nals({{0x21, 0x9A}}), 4, false},
      {"one of two slices referenced", kvn_codec_h264, nals({{0x01, 0x9A}, {0x41, 0x9A}}), 4, false},
      {"IDR", kvn_codec_h264, nals({{0x65, 0x88}}), 4, false},
      {"no slice", kvn_codec_h264, nals({{0x06, 0x05}}), 4, false},
      {"length past the end", kvn_codec_h264, {0, 0, 0, 9, 0x01, 0x9A}, 4, false},
      {"zero length", kvn_codec_h264, {0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0x9A}, 4, false},
      {"trailing bytes", kvn_codec_h264, {0, 0, 0, 2, 0x01, 0x9A, 0}, 4, false},
      {"length size 5", kvn_codec_h264, nals({{0x01, 0x9A}}), 5, false},
      {"HEVC", kvn_codec_hevc, nals({{0x02, 0x01, 0x9A}}), 4, false},
      {"empty", kvn_codec_h264, {}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kvn_sample_unreferenced(c.codec, c.bytes.data(), uint32_t(c.bytes.size()), c.ls), c.unreferenced);
  }
}
