// Range reads out of virtual videos (stored and deflated entries of containers made
// at test time), the waiting and streaming reads, the chunk cache and audio access.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "qarn/qarn_range.h"
#include "qarn/store_fixture.h"

using namespace qarn_fixture;

namespace {

constexpr uint64_t kChunk = kKVNQarnChunkBytes;

// A zip archive with one stored entry "video.mp4" of `size` zero bytes, written as a
// hole. Returns the entry's data offset.
uint64_t writeSparseStoredZip(const fs::path& path, uint64_t size) {
  // Builds the zip local header, central directory and end record by hand: the sizes go into
  // 32-bit fields, so `size` must stay below 4 GiB, and method 0 (stored) lets the entry's bytes
  // be read straight from the file.
  const std::string name = "video.mp4";
  std::string local;
  put32(local, 0x04034b50);
  put16(local, 10);
  put16(local, 0);
  put16(local, 0);
  put32(local, 0x00210000);
  put32(local, 0);  // the CRC of zeros is not needed to serve them
  put32(local, static_cast<uint32_t>(size));
  put32(local, static_cast<uint32_t>(size));
  put16(local, static_cast<uint32_t>(name.size()));
  put16(local, 0);
  local += name;
  // The local header sits at offset 0, so the data starts right after its 30 fixed bytes and the
  // 9-byte name, at offset 39.
  const uint64_t dataOffset = local.size();
  std::string central;
  put32(central, 0x02014b50);
  put16(central, 0x031e);
  put16(central, 10);
  put16(central, 0);
  put16(central, 0);
  put32(central, 0x00210000);
  put32(central, 0);
  put32(central, static_cast<uint32_t>(size));
  put32(central, static_cast<uint32_t>(size));
  put16(central, static_cast<uint32_t>(name.size()));
  // Extra length, comment length, start disk and internal attributes are all zero; the next two
  // words are the external attributes and the local header's offset, which is 0.
  for (int i = 0; i < 4; ++i) put16(central, 0);
  put32(central, 0);
  put32(central, 0);
  central += name;
  std::string end;
  put32(end, 0x06054b50);
  // Disk number and central-directory disk, both zero, written as one 32-bit word.
  put32(end, 0);
  put16(end, 1);
  put16(end, 1);
  put32(end, static_cast<uint32_t>(central.size()));
  // The central directory starts where the entry's data ends, at dataOffset + size.
  put32(end, static_cast<uint32_t>(dataOffset + size));
  put16(end, 0);
  std::fstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
  out.write(local.data(), static_cast<std::streamsize>(local.size()));
  // Seeking past the data without writing it leaves a hole that reads back as zeros, so a file of
  // over 128 MiB costs almost no disk space.
  out.seekp(static_cast<std::streamoff>(dataOffset + size));
  out << central << end;
  return dataOffset;
}

// A registered container holding `video` as "video.mp4", and its prepared video.
struct VideoFixture {
  TempDir dir;
  std::string video;
  fs::path container;
  std::unique_ptr<KVNQarnVirtualMediaStore> store;
  KVNQarnVirtualVideoPtr v;

  // Callers must check `v` themselves, since the constructor only records a failed prepare with
  // EXPECT_TRUE.
  VideoFixture(size_t size, int method, Maker maker, KVNQarnVirtualMediaStore::Options options = {}) {
    video = sampleData(size, 11);
    container = makeContainer(dir, "race.qarn", video, method, maker);
    // An empty cacheFolder means default options; a non-empty one marks caller options (such as
    // heldOptions) whose observer and span are kept, with only the folder moved into the temp dir.
    if (options.cacheFolder.empty()) options = optionsIn(dir);
    else options.cacheFolder = dir.path() / "cache";
    store = std::make_unique<KVNQarnVirtualMediaStore>(options);
    store->registerSelectedURLs({container});
    std::string error;
    v = store->prepareWithPayload(payloadFor(container, findEntry(container, "video.mp4")), error);
    EXPECT_TRUE(v) << error;
  }
  void waitReady() {
    std::string error;
    // Blocks until every byte up to videoSize is readable, failing after 120 s; the ASSERT ends
    // only this helper, so callers continue.
    ASSERT_TRUE(v->waitReadable(v->videoSize, std::chrono::seconds(120), &error)) << error;
  }
};

std::string readRange(const KVNQarnVirtualVideoPtr& v, uint64_t start, uint64_t end, bool* ok = nullptr,
                      std::string* error = nullptr) {
  std::string out;
  std::string e;
  // The sink appends each piece in order and returns true so the read goes on to the end of the
  // range.
  bool r = KVNQarnReadVideo(v, start, end, nullptr,
                            [&](const uint8_t* d, size_t n) {
                              out.append(reinterpret_cast<const char*>(d), n);
                              return true;
                            },
                            &e);
  if (ok) *ok = r;
  if (error) *error = e;
  // Passing `ok` makes the pointer non-null and silences this check, which lets tests that expect
  // a failure call the helper.
  EXPECT_TRUE(r || ok) << e;
  return out;
}

// Ranges at the edges of chunks and checkpoints (1 MiB apart in these fixtures),
// then random ones.
std::vector<std::pair<uint64_t, uint64_t>> rangesFor(uint64_t size, uint32_t seed) {
  // These fixed ranges need size > 5 MiB and > 2 * kChunk; {size - 1, size} reads the last byte
  // alone.
  std::vector<std::pair<uint64_t, uint64_t>> r = {
      {0, 1},          {0, size},        {kChunk - 1, kChunk + 1}, {kChunk - 10, 2 * kChunk + 10},
      {1048575, 1048577}, {3 * 1048576 + 5, 5 * 1048576 - 5}, {size - 1, size}, {2 * kChunk, size},
  };
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 24; ++i) {
    uint64_t a = rng() % size;
    // Every third range may reach two chunks (and may be empty when the length is 0), the rest are
    // 1 to 70000 bytes; the end is clipped to the size.
    uint64_t len = (i % 3 == 0) ? rng() % (2 * kChunk) : rng() % 70000 + 1;
    r.emplace_back(a, std::min(size, a + len));
  }
  return r;
}

// Options whose index builds wait at `hold`.
KVNQarnVirtualMediaStore::Options heldOptions(BuildHold& hold) {
  KVNQarnVirtualMediaStore::Options options;
  // Non-empty only so that VideoFixture keeps these options and replaces just the folder.
  options.cacheFolder = "set by the fixture";
  options.span = 1024 * 1024;
  // Captures `hold` by reference, so the hold must outlive the store whose builds it observes.
  options.buildObserver = [&hold](const KVNQarnVirtualVideoPtr& v) { hold.observe(*v); };
  return options;
}

struct RangeCase {
  // Used as the instance's test name suffix.
  const char* label;
  Maker maker;
  int method;
};
class QarnRangeReads : public testing::TestWithParam<RangeCase> {};

}  // namespace

TEST_P(QarnRangeReads, EveryRangeMatchesTheEntryBytesExactly) {
  const RangeCase c = GetParam();
  const size_t size = 2 * kChunk + 3 * 1048576 + 4321;  // three chunks, the last one partial
  VideoFixture f(size, c.method, c.maker);
  ASSERT_TRUE(f.v);
  f.waitReady();
  for (auto [a, b] : rangesFor(size, 7)) {
    // Each range is checked twice, through the callback reader and through the token read that
    // collects into a string.
    ASSERT_TRUE(readRange(f.v, a, b) == f.video.substr(a, b - a)) << a << "-" << b;
    std::string collected;
    std::string error;
    ASSERT_TRUE(KVNQarnReadVirtualVideoToken(*f.store, f.v->token, a, b, &collected, &error)) << error;
    ASSERT_TRUE(collected == f.video.substr(a, b - a)) << a << "-" << b;
  }
  // Cut to the size; at or past it nothing is read, successfully.
  EXPECT_TRUE(readRange(f.v, size - 5, size + 1000000) == f.video.substr(size - 5));
  EXPECT_TRUE(readRange(f.v, size, size + 10).empty());
  // A range at the very top of uint64_t must come back empty without its bounds wrapping around.
  EXPECT_TRUE(readRange(f.v, UINT64_MAX - 1, UINT64_MAX).empty());
  if (c.method == 8) {
    // Only deflated entries use the chunk cache, so its bound is checked for method 8 alone.
    EXPECT_LE(f.v->chunkOrder.size(), kKVNQarnChunkCacheCount);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, QarnRangeReads,
                         testing::Values(RangeCase{"code_stored", Maker::Code, 0},
                                         RangeCase{"code_deflated", Maker::Code, 8},
                                         RangeCase{"python_stored", Maker::Python, 0},
                                         RangeCase{"python_deflated", Maker::Python, 8}),
                         [](const testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.label); });

TEST(QarnRangeCache, AChunkIsInflatedOnceAndTheLeastRecentlyUsedOfSeventeenGoes) {
  // kChunk + 100000 bytes gives one full chunk and a 100000-byte second chunk.
  VideoFixture f(kChunk + 100000, 8, Maker::Code);
  ASSERT_TRUE(f.v);
  f.waitReady();
  readRange(f.v, 10, 20);
  auto first = KVNQarnCachedChunk(0, *f.v);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kChunk);
  readRange(f.v, kChunk - 50, kChunk + 50);  // chunk 0 again, and chunk 1 (the short tail)
  // shared_ptr equality compares the object, so an equal pointer shows that chunk 0 was served
  // from the cache and not inflated again.
  EXPECT_EQ(KVNQarnCachedChunk(0, *f.v), first);  // the same bytes: not inflated again
  ASSERT_TRUE(KVNQarnCachedChunk(1, *f.v));
  EXPECT_EQ(KVNQarnCachedChunk(1, *f.v)->size(), 100000u);

  // The cache's own policy, with small stand-in chunks: 16 kept, a hit counts as use.
  KVNQarnVirtualVideo v;
  // Chunks 0 to 15 fill the cache; 0 is then the least recently used until the lookup below.
  for (uint64_t n = 0; n < 16; ++n) KVNQarnStoreChunk(std::make_shared<const std::string>(1, 'a'), n, v);
  ASSERT_TRUE(KVNQarnCachedChunk(0, v));  // 0 becomes the most recently used
  // Storing a 17th chunk evicts the least recently used, which after the hit on 0 is chunk 1.
  KVNQarnStoreChunk(std::make_shared<const std::string>(1, 'b'), 16, v);
  EXPECT_TRUE(KVNQarnCachedChunk(0, v));
  EXPECT_FALSE(KVNQarnCachedChunk(1, v));
  // A null chunk is not stored, so the size stays at 16.
  KVNQarnStoreChunk(nullptr, 40, v);
  EXPECT_EQ(v.chunkCache.size(), 16u);
  // Storing under an existing number swaps its bytes without adding a second entry to chunkOrder.
  KVNQarnStoreChunk(std::make_shared<const std::string>(1, 'c'), 16, v);  // replaces
  EXPECT_EQ(*KVNQarnCachedChunk(16, v), "c");
  EXPECT_EQ(v.chunkOrder.size(), 16u);
}

TEST(QarnRangeReads, ARefusedPieceOrASetStopFlagEndsTheReadWithoutError) {
  for (int method : {0, 8}) {
    VideoFixture f(3 * 1048576, method, Maker::Code);
    ASSERT_TRUE(f.v);
    f.waitReady();
    int pieces = 0;
    std::string error;
    EXPECT_TRUE(KVNQarnReadVideo(f.v, 0, f.v->videoSize, nullptr,
                                 [&](const uint8_t*, size_t) { return ++pieces < 1; }, &error));
    EXPECT_EQ(pieces, 1);
    EXPECT_EQ(error, "");
    // With the flag already set no piece is handed over, so `pieces` stays at 1.
    KVNQarnCancelFlag stop{1};
    EXPECT_TRUE(KVNQarnReadVideo(f.v, 0, f.v->videoSize, &stop, [&](const uint8_t*, size_t) { return ++pieces; },
                                 &error));
    EXPECT_EQ(pieces, 1);
  }
}

TEST(QarnRangeReads, OneReaderServesRangesInAnyOrderAcrossCachedAndInflatedChunks) {
  VideoFixture f(4 * kChunk + 5000, 8, Maker::Code);
  ASSERT_TRUE(f.v);
  f.waitReady();
  const uint64_t size = f.v->videoSize;
  // One reader serves every range below in turn, so the ranges test its handling of jumps back,
  // forward and past the end.
  KVNQarnVideoReader reader(f.v);
  // In order chunk by chunk, within a chunk, back to a cached chunk, then on past it
  // (its successor is not cached), back to the start after the cache was emptied, a
  // jump forward, and past the end.
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, kChunk},         {kChunk, 2 * kChunk},       {2 * kChunk + 7, 2 * kChunk + 9}, {kChunk + 1, kChunk + 2},
      {2 * kChunk + 9, 3 * kChunk + 3}, {3 * kChunk + 3, size}, {0, 10},                 {3 * kChunk - 1, size + 9},
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [a, b] = ranges[i];
    if (i == 6) {
      // The cache is emptied under the video's lock, so the read of {0, 10} has to inflate chunk 0
      // again.
      std::lock_guard<std::mutex> lk(f.v->lock);
      f.v->chunkCache.clear();
      f.v->chunkOrder.clear();
    }
    std::string got;
    std::string error;
    ASSERT_TRUE(reader.read(a, b, nullptr,
                            [&](const uint8_t* d, size_t n) {
                              got.append(reinterpret_cast<const char*>(d), n);
                              return true;
                            },
                            &error))
        << error;
    // Ranges past the end are clipped, so the expected bytes stop at the size.
    ASSERT_TRUE(got == f.video.substr(a, std::min(b, size) - a)) << a << "-" << b;
  }
  EXPECT_LE(f.v->chunkOrder.size(), kKVNQarnChunkCacheCount);
}

TEST(QarnRangeReads, WaitingReadsFailWithTheirTexts) {
  // 300 * 1024 * 1024 / 1024 is 307200 bytes.
  VideoFixture f(300 * 1024 * 1024 / 1024, 0, Maker::Code);  // 300 KiB stored: never waits
  ASSERT_TRUE(f.v);
  std::string out, error;
  // A null output string is refused before the token is looked up.
  EXPECT_FALSE(KVNQarnReadVirtualVideoToken(*f.store, f.v->token, 0, 10, nullptr, &error));
  EXPECT_EQ(error, "missing read buffer");
  EXPECT_FALSE(KVNQarnReadVirtualVideoToken(*f.store, "NOPE", 0, 10, &out, &error));
  EXPECT_EQ(error, "virtual video not found");
  // 500000 lies past the 307200-byte video, so the range is clipped to nothing and the read still
  // succeeds.
  EXPECT_TRUE(KVNQarnReadVirtualVideoToken(*f.store, f.v->token, 500000, 600000, &out, &error));
  EXPECT_TRUE(out.empty());

  // Over 128 MiB in one waiting read is refused (a sparse stored entry is cheap).
  TempDir dir;
  const fs::path sparse = dir.path() / "sparse.qarn";
  const uint64_t dataOffset = writeSparseStoredZip(sparse, kKVNQarnMaxWaitingRead + 2);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({sparse});
  json payload = payloadFor(sparse, findEntry(sparse, "video.mp4"));
  // Checks that the hand-written offset agrees with the one the payload reports for the entry.
  ASSERT_EQ(payload["dataOffset"], dataOffset);
  auto big = store.prepareWithPayload(payload, error);
  ASSERT_TRUE(big) << error;
  // The range 1 to max + 2 holds max + 1 bytes, one over the limit, so it is refused before
  // anything is read.
  EXPECT_FALSE(KVNQarnReadVirtualVideoToken(store, big->token, 1, kKVNQarnMaxWaitingRead + 2, &out, &error));
  EXPECT_EQ(error, "virtual video range too large");
  // This range asks for 9 bytes but the entry ends at max + 2, so only 2 bytes, both from the
  // hole, are returned.
  EXPECT_TRUE(KVNQarnReadVirtualVideoToken(store, big->token, kKVNQarnMaxWaitingRead, kKVNQarnMaxWaitingRead + 9,
                                           &out, &error))
      << error;
  EXPECT_EQ(out, std::string(2, '\0'));
  // An empty sink is refused with the same text as a missing buffer.
  EXPECT_FALSE(KVNQarnStreamVirtualVideoToken(*f.store, f.v->token, 0, 10, 0, {}, {}, &error));
  EXPECT_EQ(error, "missing read buffer");
}

TEST(QarnRangeReads, AWaitingReadInsideTheReadyPrefixReturnsAtOnceAndOneBeyondItWaitsForTheBuild) {
  BuildHold hold;
  // The build pauses once its ready prefix reaches 2 MiB, leaving the rest of the 3-chunk video
  // unready.
  hold.atPrefix = 2 * 1048576;
  VideoFixture f(3 * kChunk, 8, Maker::Code, heldOptions(hold));
  ASSERT_TRUE(f.v);
  hold.waitHeld();
  const uint64_t prefix = f.v->readyPrefix();
  ASSERT_GT(prefix, 100u);
  ASSERT_LT(prefix, f.video.size());
  std::string inside, error;
  // The range ends exactly at the ready prefix, so it must be served without waiting.
  ASSERT_TRUE(KVNQarnReadVirtualVideoToken(*f.store, f.v->token, prefix - 100, prefix, &inside, &error)) << error;
  EXPECT_TRUE(inside == f.video.substr(prefix - 100, 100));

  auto beyond = std::async(std::launch::async, [&] {
    std::string out, e;
    bool ok = KVNQarnReadVirtualVideoToken(*f.store, f.v->token, f.video.size() - 1000, f.video.size(), &out, &e);
    return std::make_tuple(ok, out, e);
  });
  // After 100 ms the read of the last 1000 bytes must still be blocked on the unfinished build.
  EXPECT_EQ(beyond.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Letting the build go on makes the waiting read finish with the right bytes.
  hold.release();
  auto [ok, out, e] = beyond.get();
  EXPECT_TRUE(ok) << e;
  EXPECT_TRUE(out == f.video.substr(f.video.size() - 1000));
}

TEST(QarnRangeReads, DisposeEndsAWaitingReadAndAWaitingStreamAtOnceWithAnError) {
  BuildHold hold;
  VideoFixture f(2 * kChunk, 8, Maker::Code, heldOptions(hold));
  ASSERT_TRUE(f.v);
  hold.waitHeld();
  auto read = std::async(std::launch::async, [&] {
    std::string out, e;
    bool ok = KVNQarnReadVirtualVideoToken(*f.store, f.v->token, 0, f.video.size(), &out, &e);
    return std::make_pair(ok, e);
  });
  auto stream = std::async(std::launch::async, [&] {
    std::string e;
    // The stream starts past the held build's progress, never asks to stop and accepts every
    // piece, so only disposal can end it.
    bool ok = KVNQarnStreamVirtualVideoToken(*f.store, f.v->token, f.video.size() - 10, f.video.size(), 0,
                                             [] { return false; }, [](const uint8_t*, size_t) { return true; }, &e);
    return std::make_pair(ok, e);
  });
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Disposing the token while the build is still held must wake both waiters with an error.
  f.store->disposeToken(f.v->token);
  // Both end long before the 180 s a waiting read may take.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [ok, error] = read.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "virtual video not found");
  ASSERT_EQ(stream.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [streamOk, streamError] = stream.get();
  EXPECT_FALSE(streamOk);
  EXPECT_EQ(streamError, "virtual video not found");
  // Lets the held build go before the fixture and store are destroyed.
  hold.release();
}

TEST(QarnRangeReads, StreamingHandsOverPiecesInOrderAndStopsWhenAsked) {
  VideoFixture f(kChunk + 300000, 8, Maker::Code);
  ASSERT_TRUE(f.v);
  std::string out, error;
  std::vector<size_t> sizes;
  // Reads from 1000 to past the end in pieces of at most 1000000 bytes; the end is clipped to the
  // size.
  ASSERT_TRUE(KVNQarnStreamVirtualVideoToken(*f.store, f.v->token, 1000, f.video.size() + 5000, 1000000, {},
                                             [&](const uint8_t* d, size_t n) {
                                               out.append(reinterpret_cast<const char*>(d), n);
                                               sizes.push_back(n);
                                               return true;
                                             },
                                             &error))
      << error;
  EXPECT_TRUE(out == f.video.substr(1000));
  // kChunk + 300000 - 1000 bytes split at 1000000 yields five pieces here, the first one full.
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes[0], 1000000u);

  int sent = 0;
  std::atomic<bool> stop{false};
  // The stop check is made before each piece, so setting it while the second piece is sent ends
  // the stream after exactly two pieces, still with success.
  EXPECT_TRUE(KVNQarnStreamVirtualVideoToken(*f.store, f.v->token, 0, f.video.size(), 100000,
                                             [&] { return stop.load(); },
                                             [&](const uint8_t*, size_t) {
                                               if (++sent == 2) stop = true;
                                               return true;
                                             },
                                             &error));
  EXPECT_EQ(sent, 2);
}

TEST(QarnAudioAccess, ReferencesResolveToVideosSourcesAndFilesAndCountAReader) {
  VideoFixture f(kChunk + 5000, 8, Maker::Code);
  ASSERT_TRUE(f.v);
  KVNQarnSelectedMediaPtr media = f.store->mediaForFilesystemPath(f.container);
  ASSERT_TRUE(media);
  std::string error;
  {
    // A whole URL with a query: the token alone counts.
    auto access = KVNQarnBeginAudioAccess(*f.store, f.store->videoURL(f.v->token) + "?t=3#x", &error);
    ASSERT_TRUE(access) << error;
    EXPECT_EQ(access->virtualToken, f.v->token);
    EXPECT_EQ(access->virtualSize, f.video.size());
    EXPECT_EQ(access->mime, "video/mp4");
    EXPECT_EQ(access->media, media);
    // Each live access counts as one reader of the selected media until it is destroyed.
    EXPECT_EQ(media->readers(), 1);
    std::string bytes;
    ASSERT_TRUE(KVNQarnReadVirtualVideoToken(*f.store, access->virtualToken, kChunk - 7, kChunk + 7, &bytes, &error))
        << error;
    EXPECT_TRUE(bytes == f.video.substr(kChunk - 7, 14));
  }
  // Leaving the scope destroyed the access and dropped the count back to zero.
  EXPECT_EQ(media->readers(), 0);

  // A source reference resolves to the container file itself, with the media's size and no virtual
  // token.
  auto source = KVNQarnBeginAudioAccess(*f.store, "kvn://app/__qarn_source__/" + media->sourceToken() + "/x", &error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(source->fileURL, f.container);
  EXPECT_EQ(source->virtualSize, static_cast<uint64_t>(media->size()));
  EXPECT_TRUE(source->virtualToken.empty());

  std::string encoded = "file://" + f.container.string();
  // A file URL for a registered path resolves to the same media and adds a second reader alongside
  // `source`.
  auto byURL = KVNQarnBeginAudioAccess(*f.store, encoded, &error);
  ASSERT_TRUE(byURL) << error;
  EXPECT_EQ(byURL->media, media);
  EXPECT_EQ(byURL->fileURL, f.container);
  EXPECT_EQ(media->readers(), 2);
  source.reset();
  byURL.reset();
  EXPECT_EQ(media->readers(), 0);

  // A plain absolute path is taken as it is, percent signs included, and needs no registered
  // media.
  auto unregistered = KVNQarnBeginAudioAccess(*f.store, "/tmp/some%20file.wav", &error);
  ASSERT_TRUE(unregistered);
  EXPECT_FALSE(unregistered->media);
  EXPECT_EQ(unregistered->fileURL, fs::path("/tmp/some%20file.wav"));
  // A file URL is percent-decoded, so %20 becomes a space.
  auto decoded = KVNQarnBeginAudioAccess(*f.store, "file:///tmp/some%20file.wav", &error);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->fileURL, fs::path("/tmp/some file.wav"));

  // Each refused reference and the exact error text it must give: unknown tokens, other schemes, a
  // host in a file URL, a bad or NUL escape, a relative path and an overlong path.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "missing audio source"},
      {"kvn://app/__qarn_video__/NOPE", "virtual video not found"},
      {"kvn://app/__qarn_source__/NOPE", "source file not found"},
      {"https://example.com/a.wav", "unsupported audio source"},
      {"file://otherhost/a.wav", "unsupported audio source"},
      {"file:///a%zz.wav", "unsupported audio source"},
      {"file:///a%00.wav", "unsupported audio source"},
      {"relative/a.wav", "unsupported audio source"},
      {std::string(20000, '/'), "unsupported audio source"},
  };
  for (const auto& [reference, text] : refused) {
    error.clear();
    EXPECT_FALSE(KVNQarnBeginAudioAccess(*f.store, reference, &error)) << reference;
    EXPECT_EQ(error, text) << reference;
  }
}

TEST(QarnAudioAccess, TokenAfterMarkerIsCutAndDecoded) {
  // The token ends at '?', '#' or '/', and a valid escape is decoded; an incomplete escape leaves
  // the token unchanged, and no marker gives an empty token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/__qarn_video__/AB-12?x=1", "AB-12"},
      {"__qarn_video__/A%42C/rest", "ABC"},
      {"__qarn_video__/A%4", "A%4"},  // does not decode: kept as it is
      {"__qarn_video__/#frag", ""},
      {"no marker", ""},
  };
  for (const auto& [reference, token] : cases)
    EXPECT_EQ(KVNQarnTokenAfterMarker(reference, "__qarn_video__/"), token) << reference;
}

TEST(QarnRangeReads, AnEntryThatInflatesShorterThanItsSizeFailsInsteadOfSendingWrongBytes) {
  TempDir dir;
  // The real entry inflates to 1 MiB, less than the kChunk + 4096 bytes the record below claims.
  const std::string real = sampleData(1048576, 4);
  Archive zip = buildZip({makeEntry("video.mp4", real, 8)});
  const fs::path path = dir.path() / "short.qarn";
  writeFile(path, zip.bytes);
  // A video record claiming more bytes than the stream holds, with a checkpoint at 0.
  auto v = std::make_shared<KVNQarnVirtualVideo>();
  v->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(v->fd);
  v->compressionMethod = 8;
  v->dataOffset = zip.entries[0].dataOffset;
  v->compressedSize = zip.entries[0].compressedSize;
  v->videoSize = kChunk + 4096;
  KVNQarnIndex* index = KVNQarnIndexNew(v->videoSize);
  // A single checkpoint at 0, so every chunk must be inflated from the start of the stream.
  ASSERT_EQ(KVNQarnIndexAppendPoint(index, 0, 0, 0, nullptr, 0), 0);
  v->replaceIndex(index);
  // A range in chunk 0 and one in chunk 1 both need more inflated bytes than the stream holds.
  for (auto [a, b] : std::vector<std::pair<uint64_t, uint64_t>>{{10, 20}, {kChunk + 1, kChunk + 2}}) {
    bool ok = true;
    std::string error;
    // Passing `ok` suppresses readRange's own check so the failure can be asserted here.
    const std::string got = readRange(v, a, b, &ok, &error);
    EXPECT_FALSE(ok) << a;
    EXPECT_EQ(error, "deflate range truncated") << a;  // the extraction's own text
    EXPECT_TRUE(got.empty()) << a;
  }
  EXPECT_FALSE(KVNQarnCachedChunk(0, *v));  // a failed chunk is not kept

  // Without any checkpoint nothing can be inflated.
  v->replaceIndex(KVNQarnIndexNew(v->videoSize));
  bool ok = true;
  std::string error;
  readRange(v, 0, 10, &ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "missing zran checkpoint");
}
