// Audio extraction from sources the QARN store opens: a video inside a deflated
// container entry (read through the store's waiting range reads), a registered
// source file, a "file:" URL and a path; a video whose index failed; and a read
// that waits for an index which never comes, ended by disposing the video.
// Fixtures: a tiny video made with ffmpeg and a zip container made by code.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "media/ffmpeg_cli.h"
#include "media/media_probe.h"
#include "media/probe_rows.h"
#include "qarn/qarn_store.h"
#include "qarn/store_fixture.h"

namespace qf = qarn_fixture;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace kvn::media;

namespace {

// The video is made once per build folder (shared by the test processes), its
// container once per process; every test has a store of its own with its own index
// cache folder, so no test finds another's index.
class MediaStoreSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kvn::test::FixtureFolder folder("media-store-source");
    if (!folder.locked()) return;
    movie_ = folder.path() / "lap-64x48-2s.mp4";
    if (!fs::exists(movie_)) {
      if (!kvn::test::haveFfmpegCli()) return;
      const fs::path tmp = folder.path() / "tmp-lap.mp4";
      int st = 0;
      kvn::test::runCommand("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=64x48:r=25:d=2 -f lavfi -i "
                            "'aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=2' -c:v libx264 -pix_fmt "
                            "yuv420p -c:a aac '" + tmp.string() + "' 2>&1",
                            &st);
      if (st != 0) return;
      fs::rename(tmp, movie_);
    }
    files_ = new qf::TempDir();
    container_ = qf::makeContainer(*files_, "session.qarn", qf::readWhole(movie_), 8, qf::Maker::Code);
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    if (container_.empty()) GTEST_SKIP() << "ffmpeg not available";
  }

  static json request(const std::string& url) { return json{{"url", url}, {"startSec", 0.4}, {"endSec", 1.6}}; }

  static qf::TempDir* files_;
  static fs::path movie_;
  static fs::path container_;
  qf::TempDir dir_;  // this test's index cache and files
};
qf::TempDir* MediaStoreSource::files_ = nullptr;
fs::path MediaStoreSource::movie_;
fs::path MediaStoreSource::container_;

TEST_F(MediaStoreSource, EverySourceKindGivesThePcmOfThePlainFile) {
  KVNQarnVirtualMediaStore store(qf::optionsIn(dir_));
  store.registerSelectedURLs({container_, movie_});
  std::string error;
  KVNQarnVirtualVideoPtr video = store.prepareWithPayload(qf::payloadFor(container_, qf::findEntry(container_, "video.mp4")),
                                                          error);
  ASSERT_TRUE(video) << error;
  ASSERT_EQ(video->compressionMethod, 8);
  KVNQarnSelectedMediaPtr registered = store.mediaForFilesystemPath(movie_);
  ASSERT_TRUE(registered);

  const KVNMediaReply plain = extractAudioNative(request(movie_.string()));
  ASSERT_TRUE(plain.ok) << plain.message;
  ASSERT_GT(plain.reply["byteLength"].get<uint64_t>(), 0u);

  // Counts the readers of the registered file while the access is held.
  const KVNMediaSourceOpener real = KVNMediaStoreOpener(store);
  int64_t readersWhileOpen = -1;
  const KVNMediaSourceOpener opener = [&](const std::string& ref, KVNMediaSourceAccess& out, std::string& e) {
    const bool ok = real(ref, out, e);
    readersWhileOpen = registered->readers();
    return ok;
  };
  struct Case {
    std::string url;
    int64_t readers;  // of the registered file while the job runs
  };
  const Case cases[] = {
      // Read while the index may still be building: the reads wait for it.
      {store.videoURL(video->token) + "?t=1", 0},
      {store.sourceURL(registered->sourceToken()), 1},
      {"file://" + movie_.string(), 1},
      {movie_.string(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const KVNMediaReply r = extractAudioNative(request(c.url), opener);
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(r.reply, plain.reply);
    EXPECT_EQ(readersWhileOpen, c.readers);
    EXPECT_EQ(registered->readers(), 0) << "the access is given back when the job ends";
  }
  EXPECT_EQ(video->status(), KVNQarnVirtualVideo::Ready);
}

TEST_F(MediaStoreSource, RefusedSourcesCarryTheStoreMessage) {
  // A container whose deflated data is damaged after its headers: the index fails.
  std::string bytes = qf::readWhole(container_);
  const KVNQarnZipEntry entry = qf::findEntry(container_, "video.mp4");
  for (uint64_t i = entry.dataOffset; i < entry.dataOffset + entry.compressedSize; i++) bytes[i] = char(0xff);
  const fs::path broken = dir_.path() / "broken.qarn";
  qf::writeFile(broken, bytes);

  KVNQarnVirtualMediaStore store(qf::optionsIn(dir_));
  store.registerSelectedURLs({broken});
  std::string error;
  KVNQarnVirtualVideoPtr video = store.prepareWithPayload(qf::payloadFor(broken, entry), error);
  ASSERT_TRUE(video) << error;
  ASSERT_FALSE(video->waitReadable(video->videoSize, std::chrono::seconds(60), &error));
  ASSERT_FALSE(video->error().empty());

  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {store.videoURL(video->token), "qarn 视频读取失败：" + video->error()},
      {store.videoURL("nosuchtoken"), "qarn 视频读取失败：virtual video not found"},
      {store.sourceURL("nosuchtoken"), "source file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const KVNMediaReply r = extractAudioNative(request(c.url), KVNMediaStoreOpener(store));
    EXPECT_EQ(r.code, "source");
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(MediaStoreSource, DisposingTheVideoEndsAWaitingExtraction) {
  KVNQarnVirtualMediaStore store(qf::optionsIn(dir_));
  store.registerSelectedURLs({container_});
  qf::QueueGate gate(store.indexQueue());  // the index build never starts: every read waits
  std::string error;
  KVNQarnVirtualVideoPtr video = store.prepareWithPayload(qf::payloadFor(container_, qf::findEntry(container_, "video.mp4")),
                                                          error);
  ASSERT_TRUE(video) << error;
  const std::string token = video->token;
  video.reset();

  std::promise<void> reading;
  std::once_flag once;
  const KVNMediaSourceOpener real = KVNMediaStoreOpener(store);
  const KVNMediaSourceOpener opener = [&](const std::string& ref, KVNMediaSourceAccess& out, std::string& e) {
    if (!real(ref, out, e)) return false;
    auto read = out.read;
    out.read = [&, read](uint64_t offset, uint8_t* buf, size_t n, std::string& err) {
      std::call_once(once, [&] { reading.set_value(); });
      return read(offset, buf, n, err);
    };
    return true;
  };
  auto job = std::async(std::launch::async, [&] { return extractAudioNative(request(store.videoURL(token)), opener); });
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  store.disposeToken(token);
  ASSERT_EQ(job.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the job did not end";
  const KVNMediaReply r = job.get();
  EXPECT_EQ(r.code, "read_failed");
  EXPECT_EQ(r.message, "qarn 视频读取失败：virtual video not found");
}

TEST_F(MediaStoreSource, AStopEndsAWaitingRead) {
  KVNQarnVirtualMediaStore store(qf::optionsIn(dir_));
  store.registerSelectedURLs({container_});
  qf::QueueGate gate(store.indexQueue());
  std::string error;
  KVNQarnVirtualVideoPtr video = store.prepareWithPayload(qf::payloadFor(container_, qf::findEntry(container_, "video.mp4")),
                                                          error);
  ASSERT_TRUE(video) << error;
  // The stop is asked while the read waits; once it says stop, the read fails.
  std::atomic<int> asked{0};
  const KVNMediaReply r =
      extractAudioNative(request(store.videoURL(video->token)), KVNMediaStoreOpener(store, [&] { return ++asked > 3; }));
  EXPECT_EQ(r.code, "read_failed");
  EXPECT_EQ(r.message, std::string("qarn 视频读取失败：") + kKVNMediaReadCancelled);
}

}  // namespace
