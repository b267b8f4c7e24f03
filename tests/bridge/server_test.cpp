// The bridge server over real loopback sockets, with fake handlers behind its slots.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "bridge/registry.h"
#include "bridge/server.h"
#include "ws_client.h"

using namespace kvn::bridge;
using kvn::test::WsClient;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "00112233445566778899aabbccddeeff";

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string leDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  return s;
}

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> types;
  std::vector<std::string> blobs;  // "decode:pid:req:data", "loader:...", "pending:req:data"
  std::vector<std::string> exports;
  std::vector<ResumeCallback> resumes;
  int stops = 0;
  void note(std::vector<std::string>& v, std::string s) {
    std::lock_guard<std::mutex> lk(m);
    v.push_back(std::move(s));
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVNBridgeResetRegistryForTesting();
    auto& h = KVNBridgeHandlers();
    h.dispatch.set([this](const json& msg, const BridgeConnectionPtr& c) {
      const std::string type = kvn::json::getString(msg, "type").value_or("?");
      rec.note(rec.types, type);
      if (type == "flood") {
        for (int i = 0; i < 200; ++i) c->sendText(std::string(1 << 20, 'x'));
      } else if (type == "burst") {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
          threads.emplace_back([c, t] {
            for (int i = 0; i < 300; ++i) KVNBridgeSendText(c, json{{"t", t}, {"i", i}}.dump());
          });
        for (auto& th : threads) th.join();
      } else {
        KVNBridgeSendText(c, json{{"echo", type}}.dump());
      }
    });
    h.stopAllPlugins.set([this] {
      std::lock_guard<std::mutex> lk(rec.m);
      ++rec.stops;
    });
    h.exportAudio.set([this](const BridgeConnectionPtr&, std::string payload, uint32_t rate, uint32_t ch,
                             ResumeCallback resume) {
      {
        std::lock_guard<std::mutex> lk(rec.m);
        rec.resumes.push_back(resume);
      }
      rec.note(rec.exports, "audio:" + std::to_string(rate) + ":" + std::to_string(ch) + ":" + payload);
    });
    h.exportVideo.set([this](const BridgeConnectionPtr&, std::string payload, double ts, const std::string& fmt,
                             uint32_t w, uint32_t hgt, ResumeCallback resume) {
      rec.note(rec.exports, "video:" + std::to_string(w) + "x" + std::to_string(hgt) + ":" +
                                std::to_string(static_cast<long long>(ts)) + ":" + fmt + ":" + payload);
      resume();
    });
    h.blobToDecodePlayer.set([this](uint32_t pid, uint32_t req, const std::string& data) {
      if (pid != 1) return false;
      rec.note(rec.blobs, "decode:" + std::to_string(req) + ":" + data);
      return true;
    });
    h.blobToPlayerLoader.set([this](uint32_t pid, uint32_t req, const std::string& data) {
      if (pid != 2) return false;
      rec.note(rec.blobs, "loader:" + std::to_string(req) + ":" + data);
      return true;
    });
    h.blobToPendingRequest.set(
        [this](uint32_t req, const std::string& data) { rec.note(rec.blobs, "pending:" + std::to_string(req) + ":" + data); });

    server = std::make_shared<KVNBridgeServer>(kToken, "app.test", "site.test");
    server->setOutputLimits(8u << 20, 1u << 20);
    std::promise<uint16_t> ready;
    ASSERT_TRUE(server->start([&](uint16_t p) { ready.set_value(p); }));
    port = ready.get_future().get();
  }
  void TearDown() override {
    if (server) server->stop();
    auto& h = KVNBridgeHandlers();
    h.dispatch.reset();
    h.stopAllPlugins.reset();
    h.exportAudio.reset();
    h.exportVideo.reset();
    h.blobToDecodePlayer.reset();
    h.blobToPlayerLoader.reset();
    h.blobToPendingRequest.reset();
    KVNBridgeResetRegistryForTesting();
  }

  // A page connection that has said hello.
  std::unique_ptr<WsClient> page() {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->connect(port, "null"));
    c->sendText(json{{"type", "hello"}, {"payload", {{"token", kToken}}}}.dump());
    auto reply = c->read();
    EXPECT_EQ(reply.value_or(""), R"({"echo":"hello"})");
    return c;
  }
  std::string echo(WsClient& c, const std::string& type) {
    c.sendText(json{{"type", type}}.dump());
    return c.read().value_or("<none>");
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lk(rec.m);
    return rec.cv.wait_for(lk, timeout, pred);
  }
  int stops() {
    std::lock_guard<std::mutex> lk(rec.m);
    return rec.stops;
  }

  Recorder rec;
  std::shared_ptr<KVNBridgeServer> server;
  uint16_t port = 0;
};

TEST_F(ServerTest, BinaryHeaderTableRoutesFramesAndKeepsReading) {
  auto c = page();
  // 3 bytes: ignored.
  c->sendBinary("abc");
  // Blob chunk for a decode player (the loader is asked too) and for nobody (pending request).
  c->sendBinary(le32(kBlobChunkTag) + le32(1) + le32(10) + "D1");
  c->sendBinary(le32(kBlobChunkTag) + le32(2) + le32(11) + "L2");
  c->sendBinary(le32(kBlobChunkTag) + le32(3) + le32(12) + "P3");
  // Older form (8 to 11 bytes): reqId at byte 4.
  c->sendBinary(le32(kBlobChunkTag) + le32(13) + "ab");
  // 7 bytes with the blob tag: shorter than any form, read as JSON and ignored.
  c->sendBinary(le32(kBlobChunkTag) + "xyz");
  EXPECT_EQ(echo(*c, "after"), R"({"echo":"after"})");
  std::lock_guard<std::mutex> lk(rec.m);
  EXPECT_EQ(rec.blobs, (std::vector<std::string>{"decode:10:D1", "loader:11:L2", "pending:12:P3", "pending:13:ab"}));
  EXPECT_EQ(rec.types, (std::vector<std::string>{"hello", "after"}));
}

TEST_F(ServerTest, ExportAudioPausesReadingUntilResumed) {
  auto c = page();
  c->sendBinary(le32(kExportAudioTag) + le32(48000) + le32(2) + le32(4) + "PCM!");
  c->sendText(R"({"type":"queued"})");
  ASSERT_TRUE(waitFor([&] { return rec.exports.size() == 1; }));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> lk(rec.m);
    EXPECT_EQ(rec.exports[0], "audio:48000:2:PCM!");
    EXPECT_EQ(rec.types.size(), 1u) << "the next message must wait for the resume callback";
  }
  ResumeCallback resume;
  {
    std::lock_guard<std::mutex> lk(rec.m);
    resume = rec.resumes[0];
  }
  resume();
  resume();  // a second call must not start a second receive
  EXPECT_EQ(c->read().value_or(""), R"({"echo":"queued"})");
  EXPECT_EQ(echo(*c, "still"), R"({"echo":"still"})");
}

TEST_F(ServerTest, ExportFramesWithWrongLengthAreDroppedAndVideoIsHandedOn) {
  auto c = page();
  // byteLength 4 but 5 bytes of payload: dropped, reading goes on at once.
  c->sendBinary(le32(kExportAudioTag) + le32(44100) + le32(1) + le32(4) + "12345");
  c->sendBinary(le32(kExportVideoTag) + le32(2) + le32(1) + leDouble(1500.0) + "RGBARGBA");
  EXPECT_EQ(echo(*c, "next"), R"({"echo":"next"})");
  std::lock_guard<std::mutex> lk(rec.m);
  EXPECT_EQ(rec.exports, (std::vector<std::string>{"video:2x1:1500:rgba:RGBARGBA"}));
}

TEST_F(ServerTest, ANewerPageTakesTheCurrentRoleAndStopsPlugins) {
  // The hello reply leaves before the role changes hands, so wait for the stop.
  auto first = page();
  EXPECT_TRUE(waitFor([&] { return rec.stops == 1; }));
  auto second = page();
  EXPECT_TRUE(waitFor([&] { return rec.stops == 2; }));
  // A repeated hello is an ordinary message: dispatched again, no plugin stop.
  EXPECT_EQ(echo(*second, "hello"), R"({"echo":"hello"})");
  EXPECT_EQ(echo(*second, "after"), R"({"echo":"after"})");
  EXPECT_EQ(stops(), 2);
  EXPECT_EQ(KVNBridgePageConnectionsSnapshot().size(), 2u);

  // Closing the older page stops nothing; closing the current one does.
  first.reset();
  ASSERT_TRUE(kvn::test::WsClient().connect(port, "null"));  // a round trip through the queue
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops(), 2);
  second.reset();
  EXPECT_TRUE(waitFor([&] { return rec.stops == 3; }));
  for (int i = 0; i < 50 && !KVNBridgePageConnectionsSnapshot().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(KVNBridgePageConnectionsSnapshot().empty());
}

TEST_F(ServerTest, FramesFromManyThreadsLeaveInCallOrderPerThread) {
  auto c = page();
  c->sendText(R"({"type":"burst"})");
  std::map<int, int> last;
  for (int n = 0; n < 1200; ++n) {
    auto m = c->read();
    ASSERT_TRUE(m) << "after " << n << " frames";
    auto j = json::parse(*m);
    int t = j["t"], i = j["i"];
    auto it = last.find(t);
    EXPECT_EQ(i, it == last.end() ? 0 : it->second + 1);
    last[t] = i;
  }
}

TEST_F(ServerTest, APageThatStopsReadingIsDisconnectedAtTheOutputBound) {
  auto c = page();
  c->sendText(R"({"type":"flood"})");
  // 200 MiB are offered against an 8 MiB bound: the connection must end long before.
  ASSERT_TRUE(waitFor([&] { return rec.types.size() == 2; }));
  std::this_thread::sleep_for(300ms);
  int frames = 0;
  while (c->read(5s)) ++frames;
  EXPECT_LT(frames, 100);
  EXPECT_LT(server->connectionCount(), 2u);
}

TEST_F(ServerTest, MessageLimitsCloseOnlyTheOffendingConnection) {
  auto good = page();
  WsClient early;
  ASSERT_TRUE(early.connect(port, "null"));
  early.trySendText(std::string(kHelloMessageLimit + 1, ' '));  // before the hello only the hello fits
  EXPECT_FALSE(early.read());
  WsClient plugin;
  ASSERT_TRUE(plugin.connect(port, ""));
  plugin.trySendText(std::string(kPluginMessageLimit + 1, ' '));
  EXPECT_FALSE(plugin.read());
  // The close frame (1009, too big) may be lost when the server ends the socket while
  // the rest of the message is still arriving; the connection is gone either way.
  // A page takes a large message (package uploads, 4K frames) and stays usable.
  good->sendText(json{{"type", "big"}, {"pad", std::string(24u << 20, 'a')}}.dump());
  EXPECT_EQ(good->read(120s).value_or(""), R"({"echo":"big"})");  // slow under sanitizers
}

TEST_F(ServerTest, PluginSocketIsRefusedWith4401WithoutSessionCode) {
  WsClient plugin;
  std::string header;
  ASSERT_TRUE(plugin.connect(port, "", nullptr, &header));
  EXPECT_EQ(header, "plugin");
  plugin.sendText(R"({"type":"hello","payload":{"role":"source","token":"t"}})");
  EXPECT_FALSE(plugin.read());
  EXPECT_EQ(plugin.closeReason().code, 4401);
  EXPECT_EQ(std::string(plugin.closeReason().reason.c_str()), "E_TOKEN_SIGNATURE");
}

TEST_F(ServerTest, AuthorizedPluginMessagesReachTheSessionAndGrantWatchCloses) {
  auto& rt = KVNBridgeRealtime();
  std::atomic<int> revalidations{0};
  rt.handleHello.set([](const std::string&, const std::string&) { return BridgeSessionReply{false, "", "welcome", "p"}; });
  rt.handleSessionMessage.set(
      [](const std::string&, const std::string& text) { return BridgeSessionReply{false, "", "got " + text, "p"}; });
  rt.revalidateSession.set([&](const std::string&) {
    ++revalidations;
    return BridgeSessionReply{true, "", "", "p"};  // no reason: closed as expired
  });
  WsClient plugin;
  ASSERT_TRUE(plugin.connect(port, ""));
  plugin.sendText("hello");
  EXPECT_EQ(plugin.read().value_or(""), "welcome");
  plugin.sendText("m1");
  EXPECT_EQ(plugin.read().value_or(""), "got m1");
  // Stays past the 1 s capability deadline, then the 5 s grant watch ends it.
  EXPECT_FALSE(plugin.read(15s));
  EXPECT_EQ(plugin.closeReason().code, 4401);
  EXPECT_EQ(std::string(plugin.closeReason().reason.c_str()), "E_TOKEN_EXPIRED");
  EXPECT_EQ(revalidations.load(), 1);
  rt.handleHello.reset();
  rt.handleSessionMessage.reset();
  rt.revalidateSession.reset();
}

// A job that answers after the bridge stopped, even after the server is gone, finds
// every output queue closed: its reply is dropped and logged, its resume callback and
// cancel do nothing, and releasing the connection touches no freed memory (ASan).
TEST_F(ServerTest, LateRepliesAfterStopAreDroppedAndLogged) {
  std::promise<BridgeConnectionPtr> held;
  KVNBridgeHandlers().dispatch.set([&](const json& msg, const BridgeConnectionPtr& c) {
    if (kvn::json::getString(msg, "type").value_or("") == "slowJob") held.set_value(c);
    else KVNBridgeSendText(c, json{{"echo", "hello"}}.dump());
  });
  auto c = page();
  // An export frame leaves its resume callback behind, as export ingress would.
  c->sendBinary(le32(kExportAudioTag) + le32(48000) + le32(2) + le32(4) + "PCM!");
  ASSERT_TRUE(waitFor([&] { return rec.resumes.size() == 1; }));
  c->sendText(R"({"type":"queued"})");  // waits for the resume
  ResumeCallback resume;
  {
    std::lock_guard<std::mutex> lk(rec.m);
    resume = rec.resumes[0];
  }
  resume();
  c->sendText(R"({"type":"slowJob"})");
  auto future = held.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  BridgeConnectionPtr connection = future.get();

  server->stop();
  server.reset();  // the headless host's exit: the server is gone
  int unread = 0;  // the echo of "queued" may still be on its way
  while (c->read(5s)) ASSERT_LT(++unread, 2);
  testing::internal::CaptureStderr();
  connection->sendText(R"({"id":7,"data":{}})");
  connection->sendBinary("frame");
  connection->sendClose(4401, "late");
  connection->cancel();
  resume();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[KVN] WS IPC send error: connection closed"), std::string::npos) << log;
  connection.reset();
}

// A connection ended by its output bound says why in its state line, and the texts
// that never left are logged as send errors.
TEST_F(ServerTest, DroppedRepliesAndClosedStatesCarryTheirErrorText) {
  auto c = page();
  testing::internal::CaptureStderr();
  c->sendText(R"({"type":"flood"})");
  ASSERT_TRUE(waitFor([&] { return rec.types.size() == 2; }));
  for (int i = 0; i < 250 && server->connectionCount() != 0; ++i) std::this_thread::sleep_for(20ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[KVN] WS IPC send error: output queue passed 8388608 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("[KVN] WS connection state changed to 4 (err: output queue passed 8388608 bytes)"),
            std::string::npos)
      << log;
}

// --- pure pieces -------------------------------------------------------------
TEST(BridgeRules, UpgradeCheckTable) {
  struct Case {
    std::string host, origin;
    uint16_t port;
    UpgradeDecision want;
  } cases[] = {
      {"127.0.0.1:500", "null", 500, UpgradeDecision::acceptPage},
      {"", "null", 500, UpgradeDecision::acceptPage},
      {"localhost:500", "null", 500, UpgradeDecision::reject},
      {"127.0.0.1:501", "null", 500, UpgradeDecision::reject},
      {"127.0.0.1:0", "null", 0, UpgradeDecision::reject},  // listener not ready
      {"", "null", 0, UpgradeDecision::acceptPage},
      {"127.0.0.1:500", "kvn://app.test", 500, UpgradeDecision::acceptPage},
      {"127.0.0.1:500", "kvn://site.test", 500, UpgradeDecision::acceptPage},
      {"127.0.0.1:500", "https://site.test", 500, UpgradeDecision::acceptPage},
      {"127.0.0.1:500", "https://app.test", 500, UpgradeDecision::reject},
      {"127.0.0.1:500", "KVN://app.test", 500, UpgradeDecision::reject},
      {"127.0.0.1:500", "kvn://app.test/", 500, UpgradeDecision::reject},
      {"127.0.0.1:500", "https://evil.example", 500, UpgradeDecision::reject},
      {"127.0.0.1:500", "", 500, UpgradeDecision::acceptPlugin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkUpgrade(c.host, c.origin, c.port, "app.test", "site.test"), c.want) << c.host << " " << c.origin;
  // A missing host setting does not allow the bare scheme.
  EXPECT_EQ(checkUpgrade("", "kvn://", 1, "", ""), UpgradeDecision::reject);
}

TEST(BridgeRules, PageHelloTable) {
  const std::string t = kToken;
  struct Case {
    std::string message;
    bool valid;
  } cases[] = {
      {json{{"type", "hello"}, {"payload", {{"token", t}}}}.dump(), true},
      {json{{"type", "hello"}, {"payload", {{"token", t.substr(1)}}}}.dump(), false},
      {json{{"type", "hello"}, {"payload", {{"token", t + "0"}}}}.dump(), false},
      {json{{"type", "hello"}, {"payload", {{"token", std::string(32, '0')}}}}.dump(), false},
      {json{{"type", "hi"}, {"payload", {{"token", t}}}}.dump(), false},
      {json{{"type", "hello"}, {"payload", "x"}}.dump(), false},
      {json{{"type", "hello"}, {"payload", {{"token", 5}}}}.dump(), false},
      {json::array({"hello"}).dump(), false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPageHello(c.message, t), c.valid) << c.message;
  EXPECT_FALSE(isValidPageHello(json{{"type", "hello"}, {"payload", {{"token", ""}}}}.dump(), ""));
}

}  // namespace
