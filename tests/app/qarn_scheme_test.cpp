// The kvn scheme's QARN paths: short answers in one response, streamed bodies through
// the task's sink (byte-exact), a task without streaming failed, and a task stopped
// while its stream waits for the index ends without any further call on it.

#include <gtest/gtest.h>

#include <thread>

#include "app/qarn_wiring.h"
#include "qarn/store_fixture.h"

using namespace qarn_fixture;

namespace qarn_scheme_test {

// Records what the scheme writes to the body. The mutex is needed because writes come from a
// background thread while the test reads. After close, each write is counted and refused with
// false.
struct Sink : KVNSchemeBodySink {
  std::mutex m;
  std::string body;
  bool finished = false, closed = false;
  size_t writesAfterClose = 0;
  bool write(const uint8_t* d, size_t n) override {
    std::lock_guard<std::mutex> lk(m);
    if (closed) {
      ++writesAfterClose;
      return false;
    }
    body.append(reinterpret_cast<const char*>(d), n);
    return true;
  }
  void finish() override {
    std::lock_guard<std::mutex> lk(m);
    finished = true;
  }
  void close() override {
    std::lock_guard<std::mutex> lk(m);
    closed = true;
  }
  bool isFinished() {
    std::lock_guard<std::mutex> lk(m);
    return finished;
  }
};

// A fake request. A non-empty range becomes a Range header, and streams decides whether
// sendStreamedResponse returns the sink or null. answers counts every response and failure, so a
// test can check the task was answered once.
class Task : public KVNSchemeTask {
 public:
  Task(std::string range, bool streams) : range_(std::move(range)), streams_(streams) {}
  std::string url() const override { return "kvn://app.test/x"; }
  std::string method() const override { return "GET"; }
  KVNHeaders requestHeaders() const override {
    if (range_.empty()) return {};
    return {{"Range", range_}};
  }
  void sendResponse(int s, const KVNHeaders& h, const KVNAssetBytes& b) override {
    ++answers;
    status = s;
    headers = h;
    body = b.str();
  }
  void sendFailure(const kvn::Error& e) override {
    ++answers;
    error = e;
  }
  std::shared_ptr<KVNSchemeBodySink> sendStreamedResponse(int s, const KVNHeaders& h, uint64_t length) override {
    if (!streams_) return nullptr;
    ++answers;
    status = s;
    headers = h;
    streamedLength = length;
    return sink;
  }
  int answers = 0, status = 0;
  KVNHeaders headers;
  std::string body;
  kvn::Error error;
  uint64_t streamedLength = 0;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();

 private:
  std::string range_;
  bool streams_;
};

// Polls up to 2000 times at 10 ms, about 20 seconds, then reports the final state.
bool schemeEventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace qarn_scheme_test

using qarn_scheme_test::Task;

TEST(QarnSchemeTasks, ShortAnswersStreamedBodiesAndTasksThatCannotStream) {
  // A payload 123 bytes over 5 MiB, so the video spans more than one 4 MiB chunk.
  DeflatedFixture f(5 * 1024 * 1024 + 123);
  KVNQarnVirtualMediaStore store(optionsIn(f.dir));
  store.registerSelectedURLs({f.container});
  std::string error;
  auto video = store.prepareWithPayload(f.payload, error);
  ASSERT_TRUE(video) << error;
  KVNQarnSchemeTasks tasks(store);

  auto missing = std::make_shared<Task>("", true);
  tasks.start(missing, "__qarn_video__/nope");
  // An unknown token gets a short 404 with a text body in one response, not a stream.
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "QARN video not registered");

  // Across the first 4 MiB chunk's end, read while the index may still be building.
  const uint64_t a = 4 * 1024 * 1024 - 1000, b = a + 300000;
  auto ranged = std::make_shared<Task>("bytes=" + std::to_string(a) + "-" + std::to_string(b), true);
  tasks.start(ranged, "__qarn_video__/" + video->token);
  EXPECT_EQ(ranged->status, 206);
  // The range is inclusive, so a to b is b - a + 1 = 300001 bytes, and this length is announced
  // before any byte is sent.
  EXPECT_EQ(ranged->streamedLength, b - a + 1);
  ASSERT_TRUE(qarn_scheme_test::schemeEventually([&] { return ranged->sink->isFinished(); }));
  // The streamed bytes must equal the same slice of the source video.
  EXPECT_EQ(ranged->sink->body, f.video.substr(a, b - a + 1));
  EXPECT_EQ(ranged->answers, 1);
  EXPECT_TRUE(qarn_scheme_test::schemeEventually([&] { return tasks.running() == 0; }));

  // A task that cannot stream gets a failure in the KVNQarnVideo domain and is not left counted as
  // running.
  auto plain = std::make_shared<Task>("bytes=0-9", false);
  tasks.start(plain, "__qarn_video__/" + video->token);
  EXPECT_EQ(plain->error.domain, "KVNQarnVideo");
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(QarnSchemeTasks, AStoppedTaskEndsItsWaitingStreamWithoutFurtherCalls) {
  BuildHold hold;
  hold.atPrefix = 1;
  DeflatedFixture f(3 * 1024 * 1024);
  auto options = optionsIn(f.dir);
  // The build observer hands each video to the hold, which parks its index build at the point
  // atPrefix selects until release.
  options.buildObserver = [&hold](const KVNQarnVirtualVideoPtr& v) { hold.observe(*v); };
  KVNQarnVirtualMediaStore store(options);
  store.registerSelectedURLs({f.container});
  std::string error;
  auto video = store.prepareWithPayload(f.payload, error);
  ASSERT_TRUE(video) << error;
  hold.waitHeld();
  {
    KVNQarnSchemeTasks tasks(store);
    auto task = std::make_shared<Task>("", true);
    tasks.start(task, "__qarn_video__/" + video->token);
    // Without a range the answer is 200, sent while the bytes cannot yet be read.
    EXPECT_EQ(task->status, 200);
    EXPECT_EQ(tasks.running(), 1u);
    tasks.stop(task);
    EXPECT_EQ(tasks.running(), 0u);
    hold.release();  // the bytes become readable; the stopped task must get none
    ASSERT_TRUE(qarn_scheme_test::schemeEventually([&] { return video->status() == KVNQarnVirtualVideo::Ready; }));
    // Leaves time for any late write to reach the sink before it is inspected.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Takes the sink's own lock so all its fields are read in one consistent state.
    std::lock_guard<std::mutex> lk(task->sink->m);
    EXPECT_TRUE(task->sink->closed);
    EXPECT_EQ(task->sink->body, "");
    EXPECT_FALSE(task->sink->finished);
    // Only the first response was counted: no failure and no second answer came after the stop.
    EXPECT_EQ(task->answers, 1);
  }
}
