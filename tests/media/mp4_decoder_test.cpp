// Decoder core pieces that need no fixture file: picture sizes and creation
// failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "media/mp4_decoder.h"

TEST(Mp4Decoder, PictureSizesAreComputedIn64Bits) {
  struct Case {
    int64_t width, height;
    int rc;
    int64_t stride, bytes;
  };
  const Case cases[] = {
      {160, 90, 0, 640, 57600},
      {1920, 1080, 0, 7680, 8294400},
      {23170, 23170, 0, 92680, 2147395600},         // just fits
      {46341, 46341, -1, 0, 0},                     // 8.6 GB: would wrap a 32-bit product
      {65536, 65536, -1, 0, 0},                     // wraps to exactly 0 in 32 bits
      {536870911, 1, 0, 2147483644, 2147483644},    // widest row that fits
      {536870912, 1, -1, 0, 0},
      {INT64_MAX, INT64_MAX, -1, 0, 0},
      {0, 90, -1, 0, 0},
      {160, 0, -1, 0, 0},
      {-160, -90, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    int64_t stride = 0, bytes = 0;
    EXPECT_EQ(kvn_image_layout(c.width, c.height, &stride, &bytes), c.rc);
    EXPECT_EQ(stride, c.stride);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(Mp4Decoder, CreationNeedsParameterSets) {
  char msg[256] = {0};
  kvn_track empty;
  EXPECT_EQ(kvn_vt_create(&empty, msg, sizeof msg), nullptr);
  EXPECT_STREQ(msg, "vt: no parameter sets");

  kvn_track unknown;
  unknown.codec = 7;
  unknown.param_count = 1;
  unknown.params[0].bytes = {0x67};
  unknown.params[0].length = 1;
  msg[0] = 0;
  EXPECT_EQ(kvn_vt_create(&unknown, msg, sizeof msg), nullptr);
  EXPECT_EQ(std::string(msg).rfind("vt: session failed (", 0), 0u) << msg;

  // The message is cut at the caller's buffer size; no buffer, no message.
  char small[8];
  EXPECT_EQ(kvn_vt_create(&empty, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "vt: no ");
  EXPECT_EQ(kvn_vt_create(&empty, nullptr, 0), nullptr);
}

TEST(Mp4Decoder, DecodeRefusesWithoutSession) {
  std::vector<kvn_picture> out;
  int32_t status = 5;
  uint8_t bytes[8] = {0, 0, 0, 4, 0x65, 0x88, 0, 0};
  EXPECT_EQ(kvn_vt_decode(nullptr, bytes, 8, true, 0, 0, 0, &status, &out), -1);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(out.empty());
}
