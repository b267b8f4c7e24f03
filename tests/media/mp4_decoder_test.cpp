// Decoder core pieces that need no fixture file: picture sizes, the picture
// buffer pool and creation failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

TEST(Mp4Decoder, PoolHandsOutOnlyBuffersNothingHolds) {
  auto pool = std::make_shared<kvn_image_pool>();
  kvn_image_ref a = kvn_image_from_pool(pool, 16, 8);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 16);
  EXPECT_EQ(a->height, 8);
  EXPECT_EQ(a->stride, 64);
  EXPECT_EQ(a->bytes, 512);
  const uint8_t* const aData = a->data;
  std::memset(a->data, 0x5A, size_t(a->bytes));

  // The pixels alone, held as a layer picture holds them, keep the buffer out of the pool.
  std::shared_ptr<const uint8_t> pixels(a, a->data);
  a.reset();
  EXPECT_TRUE(pool->free.empty());
  kvn_image_ref b = kvn_image_from_pool(pool, 16, 8);
  ASSERT_TRUE(b);
  EXPECT_NE(b->data, aData);
  std::memset(b->data, 0x11, size_t(b->bytes));
  EXPECT_TRUE(std::all_of(pixels.get(), pixels.get() + 512, [](uint8_t v) { return v == 0x5A; }));

  // Once nothing holds it, the next picture of that size gets it back.
  pixels.reset();
  ASSERT_EQ(pool->free.size(), 1u);
  kvn_image_ref c = kvn_image_from_pool(pool, 16, 8);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, aData);
  EXPECT_TRUE(pool->free.empty());
}

TEST(Mp4Decoder, PoolKeepsFewBuffersOfTheCurrentSize) {
  struct Case {
    const char* what;
    int32_t take;     // pictures of 16x8 taken and let go of
    int32_t resizeW;  // then one picture of this width (0: none) while they are held
    size_t kept;      // buffers in the pool afterwards
  };
  const Case cases[] = {
      {"one", 1, 0, 1},
      {"as many as it keeps", int32_t(kvn_image_pool::kKeep), 0, kvn_image_pool::kKeep},
      {"more than it keeps", int32_t(kvn_image_pool::kKeep) + 3, 0, kvn_image_pool::kKeep},
      // Buffers of the old size coming back after the size changed are freed.
      {"size changed while held", 3, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = std::make_shared<kvn_image_pool>();
    std::vector<kvn_image_ref> held;
    for (int32_t i = 0; i < c.take; ++i) held.push_back(kvn_image_from_pool(pool, 16, 8));
    kvn_image_ref other = c.resizeW ? kvn_image_from_pool(pool, c.resizeW, 8) : nullptr;
    held.clear();
    other.reset();
    EXPECT_EQ(pool->free.size(), c.kept);
    if (c.resizeW) {
      EXPECT_EQ(pool->bytes, int64_t(c.resizeW) * 4 * 8);
    }
  }
  // A picture that outlives its pool frees its buffer (the sanitizer builds see a leak or a
  // double free otherwise), and a size that does not fit gives no picture.
  auto pool = std::make_shared<kvn_image_pool>();
  kvn_image_ref late = kvn_image_from_pool(pool, 16, 8);
  pool.reset();
  late.reset();
  EXPECT_FALSE(kvn_image_from_pool(std::make_shared<kvn_image_pool>(), 0, 8));
}

TEST(Mp4Decoder, PoolTakesPicturesBackFromOtherThreads) {
  auto pool = std::make_shared<kvn_image_pool>();
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    std::vector<kvn_image_ref> batch;
    for (int j = 0; j < 50; ++j) {
      kvn_image_ref image = kvn_image_from_pool(pool, 16, 8);
      ASSERT_TRUE(image);
      std::memset(image->data, i, size_t(image->bytes));
      batch.push_back(std::move(image));
    }
    readers.emplace_back([batch = std::move(batch), i]() mutable {
      for (auto& image : batch) {
        EXPECT_EQ(image->data[image->bytes - 1], uint8_t(i));
        image.reset();
      }
    });
  }
  for (auto& t : readers) t.join();
  std::lock_guard<std::mutex> lk(pool->lock);
  EXPECT_EQ(pool->free.size(), kvn_image_pool::kKeep);
}
