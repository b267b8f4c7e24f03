// The export's page requests and frames over a real bridge server: a page that sends
// pictures faster than they can be written is held back (its own sends stall) and loses
// nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "bridge/registry.h"
#include "bridge/server.h"
#include "bridge/ws_client.h"
#include "media/export_rows.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace export_bridge_test {

const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string videoFrame(int width, int height, double micros, uint8_t shade) {
  std::string m(20 + size_t(width) * height * 4, char(shade));
  const uint32_t head[3] = {0x4B564E46, uint32_t(width), uint32_t(height)};
  std::memcpy(m.data(), head, 12);  // little-endian host
  std::memcpy(m.data() + 12, &micros, 8);
  return m;
}

class ExportBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVNBridgeResetRegistryForTesting();
    char tmpl[] = "/tmp/kvn-export-bridge-XXXXXX";
    dir = ::mkdtemp(tmpl);
    kvn::media::KVNExportLimits limits;
    limits.maxPendingPictures = 4;
    limits.noAudioSeconds = 60;  // the test ends the audio itself
    limits.preset = "ultrafast";
    session = kvn::media::KVNExportSession::create(limits);
    auto source = [s = session] { return s; };
    dispatcher = std::make_shared<BridgeDispatcher>(BridgeDispatcherPort{});
    kvn::media::registerExportRows(*dispatcher, source);

    kvn::bridge::BridgeServerPorts ports;
    ports.dispatch = [d = dispatcher](const json& message, const BridgeConnectionPtr& c) {
      if (message.value("type", "") == "hello") c->sendText(R"({"hello":true})");
      else d->dispatch(message, c);
    };
    kvn::media::connectExportPorts(ports, source);
    server = std::make_shared<kvn::bridge::KVNBridgeServer>(kToken, "app.test", "site.test", std::move(ports));
    std::promise<uint16_t> ready;
    ASSERT_TRUE(server->start([&](uint16_t p) { ready.set_value(p); }));
    port = ready.get_future().get();
  }
  void TearDown() override {
    server->stop();
    session.reset();
    KVNBridgeResetRegistryForTesting();
    fs::remove_all(dir);
  }

  std::unique_ptr<kvn::test::WsClient> page() {
    auto c = std::make_unique<kvn::test::WsClient>();
    EXPECT_TRUE(c->connect(port, "null"));
    c->sendText(json{{"type", "hello"}, {"payload", {{"token", kToken}}}}.dump());
    EXPECT_EQ(c->read().value_or(""), R"({"hello":true})");
    return c;
  }
  static json request(kvn::test::WsClient& c, const std::string& type, const json& payload = json::object()) {
    c.sendText(json{{"id", type}, {"type", type}, {"payload", payload}}.dump());
    return json::parse(c.read(60s).value_or("null"));
  }
  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 3000; ++i) {  // 30 s: sanitizer builds are slow
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir;
  std::shared_ptr<kvn::media::KVNExportSession> session;
  std::shared_ptr<BridgeDispatcher> dispatcher;
  std::shared_ptr<kvn::bridge::KVNBridgeServer> server;
  uint16_t port = 0;
};

// With audio configured and none sent, pictures more than a second ahead of the audio
// cannot be written: the queue fills, the page's connection stops being read and the
// page's own sends stall (far more bytes than the socket buffers hold). The audio's end,
// said on a second connection, lets everything flow: every picture arrives, once.
TEST_F(ExportBridgeTest, APageSendingAheadIsHeldBackAndLosesNothing) {
  // 6 s at 10 frames/s, 18 MB in all: about 16 pictures are read before the pause,
  // and the socket buffers hold at most about 10 MB more.
  constexpr int kW = 320, kH = 240, kPictures = 60, kFps = 10;
  auto c = page();
  const std::string target = (dir / "out.mp4").string();
  json started = request(*c, "startNativeExport",
                         {{"outputPath", target}, {"width", kW}, {"height", kH}, {"audioChannels", 1}});
  ASSERT_EQ(started.value("data", json::object()).value("status", ""), "started") << started.dump();

  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kPictures; ++i) {
      c->sendBinary(videoFrame(kW, kH, i * 1e6 / kFps, uint8_t(i * 4)));
      sent = i + 1;
    }
  });
  ASSERT_TRUE(eventually([&] { return session->stats().heldResumes == 1; }));
  // Held back: once the socket buffers are full the sender stays stuck short of its
  // last picture.
  int stuckAt = -1;
  for (int i = 0; i < 100 && sent.load() != stuckAt; ++i) {
    stuckAt = sent.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(sent.load(), stuckAt);
  EXPECT_LT(stuckAt, kPictures);
  const auto held = session->stats();
  EXPECT_EQ(held.pendingVideo, 4u);
  EXPECT_GE(held.ingressPauses, 1);

  auto other = page();
  other->sendText(json{{"type", "audioEnd"}}.dump());
  sender.join();
  json done = request(*c, "finishNativeExport");
  ASSERT_TRUE(done.contains("data")) << done.dump();
  EXPECT_EQ(done["data"]["frames"], kPictures);
  EXPECT_EQ(done["data"]["fileSize"], fs::file_size(target));
}

}  // namespace export_bridge_test
