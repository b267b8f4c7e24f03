// The bridge server over real loopback sockets, with fake handlers behind its slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "bridge/admission.h"
#include "bridge/message_buffer.h"
#include "bridge/peer_identity.h"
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

const size_t kFrameSizes[] = {0, 1, 125, 126, 127, 2047, 2048, 65535, 65536, 65537, 3u << 20};

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> types;
  int stops = 0;
  // Replaces the fixture's dispatcher for one test (guarded by m).
  std::function<void(const json&, const BridgeConnectionPtr&)> dispatchOverride;
  // Export frames taken (their tag) with the resume each came with, and the
  // connections that ended, when the fixture has an export taker.
  std::vector<uint32_t> exportTags;
  std::vector<std::function<void()>> resumes;
  std::vector<BridgeConnectionPtr> closed;
  void note(std::vector<std::string>& v, std::string s) {
    std::lock_guard<std::mutex> lk(m);
    v.push_back(std::move(s));
    cv.notify_all();
  }
};

// Sends `count` texts of 1 MiB from each of `threads` threads at once.
void floodFromThreads(const BridgeConnectionPtr& c, int threads, int count) {
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([c, count] {
      for (int i = 0; i < count; ++i) KVNBridgeSendText(c, std::string(1 << 20, 'x'));
    });
  for (auto& th : senders) th.join();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVNBridgeResetRegistryForTesting();
    BridgeServerPorts ports;
    ports.dispatch = [this](const json& msg, const BridgeConnectionPtr& c) { dispatch(msg, c); };
    ports.stopAllPlugins = [this] {
      std::lock_guard<std::mutex> lk(rec.m);
      ++rec.stops;
      rec.cv.notify_all();
    };
    if (withExportTaker) {
      ports.exportFrame = [this](std::string_view message, const BridgeConnectionPtr&, std::function<void()> resume) {
        uint32_t tag = 0;
        for (int i = 3; i >= 0; --i) tag = (tag << 8) | static_cast<uint8_t>(message[i]);
        std::lock_guard<std::mutex> lk(rec.m);
        rec.exportTags.push_back(tag);
        rec.resumes.push_back(std::move(resume));
        rec.cv.notify_all();
      };
      ports.connectionClosed = [this](const BridgeConnectionPtr& c) {
        std::lock_guard<std::mutex> lk(rec.m);
        rec.closed.push_back(c);
        rec.cv.notify_all();
      };
    }
    if (keepExports) {
      ports.exportFrame = [this](MessageBytes message, const BridgeConnectionPtr&, std::function<void()> resume) {
        std::lock_guard<std::mutex> lk(rec.m);
        kept.push_back(std::move(message));
        resume();
        rec.cv.notify_all();
      };
    }
    server = std::make_shared<KVNBridgeServer>(kToken, "app.test", "site.test", std::move(ports));
    server->setOutputLimits(8u << 20, 1u << 20);
    std::promise<uint16_t> ready;
    ASSERT_TRUE(server->start([&](uint16_t p) { ready.set_value(p); }));
    port = ready.get_future().get();
  }
  void TearDown() override {
    if (server) server->stop();
    KVNBridgeResetRegistryForTesting();
  }

  void dispatch(const json& msg, const BridgeConnectionPtr& c) {
    decltype(rec.dispatchOverride) replaced;
    {
      std::lock_guard<std::mutex> lk(rec.m);
      replaced = rec.dispatchOverride;
    }
    if (replaced) return replaced(msg, c);
    const std::string type = kvn::json::getString(msg, "type").value_or("?");
    rec.note(rec.types, type);
    if (type == "flood") {
      for (int i = 0; i < 200; ++i) c->sendText(std::string(1 << 20, 'x'));
    } else if (type == "flood4") {
      floodFromThreads(c, 4, 100);
    } else if (type == "burst") {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([c, t] {
          for (int i = 0; i < 300; ++i) KVNBridgeSendText(c, json{{"t", t}, {"i", i}}.dump());
        });
      for (auto& th : threads) th.join();
    } else if (type == "handoff") {
      // Another thread sends first and then hands over to this one (the bridge queue)
      // without going through the queue, as a batch outbox does: its frame is still on
      // its way to the queue when this one sends.
      for (int i = 0; i < 50; ++i) {
        std::thread([c, i] { c->sendText("a" + std::to_string(i)); }).join();
        c->sendText("b" + std::to_string(i));
      }
    } else if (type == "sizes") {
      // Every length class of a frame header, small frames and large ones, both kinds.
      for (size_t n : kFrameSizes) {
        c->sendText(std::string(n, static_cast<char>('a' + n % 26)));
        c->sendBinary(std::string(n, static_cast<char>(n % 251)));
      }
    } else {
      KVNBridgeSendText(c, json{{"echo", type}}.dump());
    }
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
  bool withExportTaker = false;  // set before SetUp
  bool keepExports = false;      // set before SetUp: export frames are kept in `kept`
  std::vector<MessageBytes> kept;  // guarded by rec.m
  std::shared_ptr<KVNBridgeServer> server;
  uint16_t port = 0;
};

// Export frames and blob chunks have no taker: each is dropped and the next message is
// read at once. A binary message without a tag is read as JSON.
TEST_F(ServerTest, BinaryFramesAreDroppedAndReadingGoesOn) {
  auto c = page();
  c->sendBinary("abc");                                                       // no tag
  c->sendBinary(le32(kBlobChunkTag) + le32(1) + le32(10) + "D1");             // blob chunk
  c->sendBinary(le32(kBlobChunkTag) + le32(13) + "ab");                       // older blob form
  c->sendBinary(le32(kBlobChunkTag) + "xyz");                                 // too short: JSON, unparsable
  c->sendBinary(le32(kExportAudioTag) + le32(48000) + le32(2) + le32(4) + "PCM!");
  c->sendBinary(le32(kExportVideoTag) + le32(2) + le32(1) + leDouble(1500.0) + "RGBARGBA");
  c->sendBinary(R"({"type":"binaryJson"})");
  EXPECT_EQ(c->read().value_or(""), R"({"echo":"binaryJson"})");
  EXPECT_EQ(echo(*c, "after"), R"({"echo":"after"})");
  std::lock_guard<std::mutex> lk(rec.m);
  EXPECT_EQ(rec.types, (std::vector<std::string>{"hello", "binaryJson", "after"}));
}

class ExportTakerTest : public ServerTest {
 protected:
  void SetUp() override {
    withExportTaker = true;
    ServerTest::SetUp();
  }
  std::function<void()> resumeOf(size_t frame) {
    std::lock_guard<std::mutex> lk(rec.m);
    return rec.resumes.at(frame);
  }
  std::vector<std::string> types() {
    std::lock_guard<std::mutex> lk(rec.m);
    return rec.types;
  }
  // Calls a resume from a thread of its own, as the export's queue does.
  static void resumeElsewhere(const std::function<void()>& resume) { std::thread(resume).join(); }
};

// After an export frame the connection is not read until that frame's resume runs;
// a resume called twice, or one called again during a later pause, reads nothing
// twice and ends no other pause. Blob chunks still bypass the taker.
TEST_F(ExportTakerTest, ExportFramesPauseReadingUntilTheirResume) {
  auto c = page();
  c->sendBinary(le32(kBlobChunkTag) + le32(1) + le32(10) + "D1");
  c->sendBinary(le32(kExportVideoTag) + le32(2) + le32(1) + leDouble(1500.0) + "RGBARGBA");
  c->sendText(json{{"type", "first"}}.dump());
  ASSERT_TRUE(waitFor([&] { return rec.exportTags.size() == 1; }));
  // Paused: the request behind the frame stays unread.
  EXPECT_FALSE(waitFor([&] { return rec.types.size() > 1; }, 300ms));

  auto firstResume = resumeOf(0);
  resumeElsewhere(firstResume);
  resumeElsewhere(firstResume);
  EXPECT_EQ(c->read().value_or(""), R"({"echo":"first"})");

  c->sendBinary(le32(kExportAudioTag) + le32(48000) + le32(1) + le32(4) + "PCM!");
  c->sendText(json{{"type", "second"}}.dump());
  ASSERT_TRUE(waitFor([&] { return rec.exportTags.size() == 2; }));
  resumeElsewhere(firstResume);  // stale: the audio frame's pause goes on
  EXPECT_FALSE(waitFor([&] { return rec.types.size() > 2; }, 300ms));
  resumeElsewhere(resumeOf(1));
  EXPECT_EQ(c->read().value_or(""), R"({"echo":"second"})");
  EXPECT_EQ(echo(*c, "third"), R"({"echo":"third"})");

  EXPECT_EQ(types(), (std::vector<std::string>{"hello", "first", "second", "third"}));
  std::lock_guard<std::mutex> lk(rec.m);
  EXPECT_EQ(rec.exportTags, (std::vector<uint32_t>{kExportVideoTag, kExportAudioTag}));
}

// A page that goes away while its reading is paused is cleaned up once the resume
// comes: the end is reported once and the connection leaves the server. A resume held
// past the server's stop does nothing.
TEST_F(ExportTakerTest, AConnectionThatEndsWhilePausedIsCleanedUp) {
  auto c = page();
  auto other = page();
  c->sendBinary(le32(kExportVideoTag) + le32(1) + le32(1) + leDouble(0.0) + "RGBA");
  ASSERT_TRUE(waitFor([&] { return rec.resumes.size() == 1; }));
  c.reset();
  resumeElsewhere(resumeOf(0));
  ASSERT_TRUE(waitFor([&] { return rec.closed.size() == 1; }));
  EXPECT_EQ(server->connectionCount(), 1u);
  EXPECT_EQ(echo(*other, "still"), R"({"echo":"still"})");

  other->sendBinary(le32(kExportVideoTag) + le32(1) + le32(1) + leDouble(0.0) + "RGBA");
  ASSERT_TRUE(waitFor([&] { return rec.resumes.size() == 2; }));
  server->stop();
  resumeElsewhere(resumeOf(1));
  std::lock_guard<std::mutex> lk(rec.m);
  EXPECT_EQ(rec.closed.size(), 1u);
}

// An export frame leaves the connection with the memory it was read into: the taker
// may keep it past the call and past the next messages, and its bytes stay as sent.
// Once the taker lets a picture go, its memory is what the next picture is read into.
class KeptExportTest : public ServerTest {
 protected:
  void SetUp() override {
    keepExports = true;
    ServerTest::SetUp();
  }
};

TEST_F(KeptExportTest, ExportFramesKeepTheMemoryTheyWereReadIntoAndGiveItBack) {
  MessagePool::shared().trim();
  auto c = page();
  auto picture = [](int n) {
    std::string pixels(3u << 20, '\0');
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 7 + size_t(n)) & 0xff);
    return le32(kExportVideoTag) + le32(1024) + le32(768) + leDouble(n * 1000.0) + pixels;
  };
  const std::string first = picture(1), second = picture(2);
  c->sendBinary(first);
  c->sendBinary(second);
  EXPECT_EQ(echo(*c, "after"), R"({"echo":"after"})");
  const uint8_t* firstMemory = nullptr;
  {
    std::lock_guard<std::mutex> lk(rec.m);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].view(), first);
    EXPECT_EQ(kept[1].view(), second);
    firstMemory = kept[0].data();
    kept[0].reset();  // the picture has been written
  }
  EXPECT_EQ(MessagePool::shared().idleBlocks(), 1u);
  const std::string third = picture(3);
  c->sendBinary(third);
  ASSERT_TRUE(waitFor([&] { return kept.size() == 3; }));
  std::lock_guard<std::mutex> lk(rec.m);
  EXPECT_EQ(kept[2].view(), third);
  EXPECT_EQ(kept[2].data(), firstMemory);
  EXPECT_EQ(MessagePool::shared().idleBlocks(), 0u);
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

// Frames queued together leave in one write; each keeps its length, kind and bytes, and a
// pong the stream sends while a batch is being written lands between frames, never inside one.
TEST_F(ServerTest, BatchedFramesKeepTheirBoundariesAndPongsLandBetweenThem) {
  auto c = page();
  c->sendText(R"({"type":"sizes"})");
  c->sendText(R"({"type":"burst"})");
  for (int i = 0; i < 20; ++i) c->ping("p" + std::to_string(i));
  for (size_t n : kFrameSizes) {
    auto text = c->read();
    ASSERT_TRUE(text) << n;
    EXPECT_TRUE(c->lastWasText());
    EXPECT_EQ(*text, std::string(n, static_cast<char>('a' + n % 26)));
    auto binary = c->read();
    ASSERT_TRUE(binary) << n;
    EXPECT_FALSE(c->lastWasText());
    EXPECT_EQ(*binary, std::string(n, static_cast<char>(n % 251)));
  }
  for (int n = 0; n < 1200; ++n) ASSERT_TRUE(c->read()) << "burst frame " << n;
  EXPECT_EQ(echo(*c, "after"), R"({"echo":"after"})");
  EXPECT_EQ(c->pongs(), 20);
}

// Messages that arrive together are taken in with few reads and split apart again:
// frames cut at any point by the read buffer, and a large one between small ones.
TEST_F(ServerTest, MessagesArrivingTogetherAreReadWholeAndInOrder) {
  auto c = page();
  std::vector<std::string> types;
  for (int i = 0; i < 600; ++i) types.push_back("m" + std::to_string(i) + std::string(i % 97, 'p'));
  types.insert(types.begin() + 300, std::string(300000, 'L'));
  for (const auto& t : types) c->sendText(json{{"type", t}}.dump());
  for (const auto& t : types) ASSERT_EQ(c->read().value_or("<none>"), (json{{"echo", t}}.dump()));
}

TEST_F(ServerTest, AFrameSentOnTheBridgeQueueNeverOvertakesOneStillOnItsWayThere) {
  auto c = page();
  c->sendText(R"({"type":"handoff"})");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(c->read().value_or("<none>"), "a" + std::to_string(i));
    EXPECT_EQ(c->read().value_or("<none>"), "b" + std::to_string(i));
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

// Connections that have not said their hello are bounded per peer: one beyond the bound
// is closed as soon as it is accepted, long before any hello deadline, and costs the
// connections already there nothing. A connection that said its hello does not count.
// Once the silent ones have gone (here at their hello deadlines), a page and a plugin
// socket connect again.
TEST_F(ServerTest, ConnectionsWithoutAHelloAreBoundedAndOneMoreIsRefusedAtOnce) {
  auto first = page();
  std::vector<std::unique_ptr<WsClient>> silent;
  for (size_t i = 0; i < kUnauthenticatedPerPeerLimit; ++i) {
    silent.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(silent.back()->connect(port, i % 2 ? "" : "null")) << i;
  }
  EXPECT_EQ(server->unauthenticatedCount(), kUnauthenticatedPerPeerLimit);
  for (const char* origin : {"null", ""}) {
    WsClient refused;  // closed unread: no upgrade answer at all
    EXPECT_FALSE(refused.connect(port, origin)) << origin;
  }
  EXPECT_EQ(server->connectionCount(), kUnauthenticatedPerPeerLimit + 1);
  EXPECT_EQ(echo(*first, "still"), R"({"echo":"still"})");

  for (auto& c : silent) EXPECT_FALSE(c->read(10s));  // each at its hello deadline
  EXPECT_EQ(server->unauthenticatedCount(), 0u);
  auto again = page();
  EXPECT_EQ(echo(*again, "back"), R"({"echo":"back"})");
  WsClient plugin;
  std::string header;
  ASSERT_TRUE(plugin.connect(port, "", nullptr, &header));
  EXPECT_EQ(header, "plugin");
}

// Before its hello a connection may send only a hello-sized message: a frame that
// announces more ends the connection (close 1009) as soon as its header arrives, though
// its payload never comes. The largest real hello, a plugin's with a 4096-character
// token, still passes, and after it the plugin socket's own limit applies.
TEST_F(ServerTest, BeforeItsHelloAConnectionMaySendOnlyAHelloSizedMessage) {
  for (const char* origin : {"null", ""}) {
    WsClient c;
    ASSERT_TRUE(c.connect(port, origin));
    (void)c.sendPartialFrame(1u << 20, 100);
    EXPECT_FALSE(c.read(10s)) << origin;
    EXPECT_EQ(c.closeReason().code, 1009) << origin;
  }
  for (int i = 0; i < 250 && server->unauthenticatedCount() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->unauthenticatedCount(), 0u);

  BridgeRealtimePort rt;
  rt.handleHello = [](const std::string&, const std::string& text) {
    return BridgeSessionReply{false, "", "welcome " + std::to_string(text.size()), "p"};
  };
  rt.handleSessionMessage = [](const std::string&, const std::string& text) {
    return BridgeSessionReply{false, "", "got " + std::to_string(text.size()), "p"};
  };
  KVNBridgeSetRealtimePort(std::move(rt));
  WsClient plugin;
  ASSERT_TRUE(plugin.connect(port, ""));
  const std::string hello =
      json{{"type", "hello"}, {"payload", {{"role", "source"}, {"token", std::string(4096, 'T')}}}}.dump();
  plugin.sendText(hello);
  EXPECT_EQ(plugin.read().value_or(""), "welcome " + std::to_string(hello.size()));
  plugin.sendText(std::string(1u << 20, 'm'));
  EXPECT_EQ(plugin.read(60s).value_or(""), "got 1048576");
  KVNBridgeSetRealtimePort({});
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
  BridgeRealtimePort rt;
  std::atomic<int> revalidations{0};
  rt.handleHello = [](const std::string&, const std::string&) { return BridgeSessionReply{false, "", "welcome", "p"}; };
  rt.handleSessionMessage = [](const std::string&, const std::string& text) {
    return BridgeSessionReply{false, "", "got " + text, "p"};
  };
  rt.revalidateSession = [&](const std::string&) {
    ++revalidations;
    return BridgeSessionReply{true, "", "", "p"};  // no reason: closed as expired
  };
  KVNBridgeSetRealtimePort(std::move(rt));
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
  KVNBridgeSetRealtimePort({});
}

// A job that answers after the bridge stopped, even after the server is gone, finds
// every output queue closed: its reply is dropped and logged, its cancel does nothing, and releasing the connection touches no freed memory (ASan).
TEST_F(ServerTest, LateRepliesAfterStopAreDroppedAndLogged) {
  std::promise<BridgeConnectionPtr> held;
  {
    std::lock_guard<std::mutex> lk(rec.m);
    rec.dispatchOverride = [&](const json& msg, const BridgeConnectionPtr& c) {
      if (kvn::json::getString(msg, "type").value_or("") == "slowJob") held.set_value(c);
      else KVNBridgeSendText(c, json{{"echo", "hello"}}.dump());
    };
  }
  auto c = page();
  c->sendText(R"({"type":"queued"})");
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

// Several threads send at once to a page that does not read: the byte count stops them
// at the bound, the connection is closed once (one state line, one overflow line), and
// every text that never left is logged.
TEST_F(ServerTest, ConcurrentSendersPassingTheBoundCloseTheConnectionOnce) {
  auto c = page();
  testing::internal::CaptureStderr();
  c->sendText(R"({"type":"flood4"})");
  ASSERT_TRUE(waitFor([&] { return rec.types.size() == 2; }));
  for (int i = 0; i < 250 && server->connectionCount() != 0; ++i) std::this_thread::sleep_for(20ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(server->connectionCount(), 0u);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("passed 8388608 bytes; closing"), 1u) << log;
  EXPECT_EQ(count("[KVN] WS connection state changed to 4 (err: output queue passed 8388608 bytes)"), 1u) << log;
  EXPECT_GE(count("[KVN] WS IPC send error: "), 1u) << log;
  int frames = 0;
  while (c->read(5s)) ++frames;
  EXPECT_LT(frames, 100);
}

// A connection whose write is still pending when the bridge stops (its peer reads
// nothing) is freed with the server: the pending operation must not keep it, and with
// it the bridge queue, alive.
TEST(ServerLifetime, AConnectionWithAPendingWriteIsFreedAtStop) {
  KVNBridgeResetRegistryForTesting();
  std::promise<BridgeConnectionPtr> accepted;
  BridgeServerPorts ports;
  ports.dispatch = [&](const json&, const BridgeConnectionPtr& c) { accepted.set_value(c); };
  auto server = std::make_shared<KVNBridgeServer>(kToken, "app.test", "site.test", std::move(ports));
  std::promise<uint16_t> ready;
  ASSERT_TRUE(server->start([&](uint16_t p) { ready.set_value(p); }));
  WsClient client;
  ASSERT_TRUE(client.connect(ready.get_future().get(), "null"));
  client.sendText(json{{"type", "hello"}, {"payload", {{"token", kToken}}}}.dump());
  auto future = accepted.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  BridgeConnectionPtr connection = future.get();
  std::weak_ptr<BridgeConnection> weak = connection;
  // 64 MiB, far more than loopback socket buffers hold, far less than the bound.
  for (int i = 0; i < 64; ++i) connection->sendText(std::string(1 << 20, 'x'));
  connection.reset();
  ASSERT_EQ(server->connectionCount(), 1u);  // a round trip: the first write has started
  server->stop();
  server.reset();
  EXPECT_TRUE(weak.expired());
  KVNBridgeResetRegistryForTesting();
}

// --- pure pieces -------------------------------------------------------------
// One line per classified frame: its kind, its named fields and where its payload starts.
std::string describe(const PageFrame& f) {
  struct Describe {
    std::string operator()(const IgnoredFrame&) const { return "ignored"; }
    std::string operator()(const JsonFrame&) const { return "json"; }
    std::string operator()(const ExportAudioFrame& a) const {
      return "audio rate=" + std::to_string(a.sampleRate) + " channels=" + std::to_string(a.channels) +
             " bytes=" + std::to_string(a.byteLength);
    }
    std::string operator()(const ExportVideoFrame& v) const {
      return "video " + std::to_string(v.width) + "x" + std::to_string(v.height) + " t=" + std::to_string(v.timestampMicros);
    }
    std::string operator()(const BlobChunkFrame& b) const {
      return "blob player=" + std::to_string(b.playerID) + " req=" + std::to_string(b.reqId);
    }
    std::string operator()(const OldBlobChunkFrame& b) const { return "oldBlob req=" + std::to_string(b.reqId); }
  };
  return std::visit(Describe{}, f.header) + " @" + std::to_string(f.payloadOffset);
}

TEST(BridgeRules, PageFrameTable) {
  const std::string audio = le32(kExportAudioTag) + le32(48000) + le32(2) + le32(4) + "PCM!";
  const std::string video = le32(kExportVideoTag) + le32(1920) + le32(1080) + leDouble(1500.25) + "RGBA";
  struct Case {
    std::string message, want;
  } cases[] = {
      {le32(kBlobChunkTag) + le32(7) + le32(9) + "data", "blob player=7 req=9 @12"},
      {le32(kBlobChunkTag) + le32(7) + le32(9), "blob player=7 req=9 @12"},
      {le32(kBlobChunkTag) + le32(13) + "ab", "oldBlob req=13 @8"},
      {audio, "audio rate=48000 channels=2 bytes=4 @16"},
      {video, "video 1920x1080 t=1500.250000 @20"},
      // Shorter than its kind's header: read as JSON. Shorter than a tag: ignored.
      {le32(kBlobChunkTag) + "xyz", "json @0"},
      {audio.substr(0, 15), "json @0"},
      {video.substr(0, 19), "json @0"},
      {R"({"type":"x"})", "json @0"},
      {"abc", "ignored @0"},
      {"", "ignored @0"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(classifyPageFrame(c.message)), c.want) << c.message;
}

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

// The bounds of connections without a hello, in the order they are tried: per peer, in
// all, and the share of the other users, which leaves one peer's room to the host's own.
TEST(BridgeRules, HelloAdmissionTable) {
  HelloAdmission a(6, 2);
  struct Step {
    char op;  // '+' add, '-' remove
    std::string peer;
    bool own;
    bool want;  // for '+'
  } steps[] = {
      {'+', "uid 5", false, true},  {'+', "uid 5", false, true},  {'+', "uid 5", false, false},  // per peer
      {'+', "uid 6", false, true},  {'+', "uid 6", false, true},
      {'+', "uid 7", false, false},                               // others hold 6 - 2
      {'+', "uid 0", true, true},   {'+', "uid 0", true, true},   {'+', "uid 0", true, false},  // own share, then per peer
      {'-', "uid 5", false, false}, {'+', "uid 7", false, true},  {'+', "uid 7", false, false},
      {'-', "uid 0", true, false},  {'+', "uid 0", true, true},   {'+', "uid 8", false, false},  // in all
      {'-', "nobody", false, false},  // a peer without connections changes nothing
  };
  size_t i = 0;
  for (const auto& s : steps) {
    if (s.op == '+') EXPECT_EQ(a.tryAdd(s.peer, s.own), s.want) << "step " << i;
    else a.remove(s.peer, s.own);
    ++i;
  }
  EXPECT_EQ(a.count(), 6u);
}

// The owner of the other end of a loopback connection is the user who opened it; replies
// cut short or of another kind give nothing.
TEST(BridgeRules, LoopbackPeerUidIsTheOwnerOfTheOtherEnd) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  const auto uid = loopbackPeerUid(server.local_endpoint(), server.remote_endpoint());
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(parseSockDiagReply(""));
  EXPECT_FALSE(parseSockDiagReply(std::string(16, '\0')));
  EXPECT_FALSE(parseSockDiagReply(std::string(200, '\xff')));
}

// The connection's unmasking gives what the WebSocket stream's own does, for pieces of
// every length and alignment, the key carried from one piece of a frame to the next.
TEST(BridgeRules, UnmaskMatchesTheStreamsOwnForEveryPieceLength) {
  std::string original(4099, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 31 + 7);
  const size_t pieces[][4] = {{4099, 0, 0, 0}, {1, 2, 3, 4093}, {31, 33, 64, 3971}, {4096, 3, 0, 0}, {5, 0, 7, 4087}};
  for (const auto& split : pieces) {
    std::string ours = original.substr(1), theirs = original.substr(1);  // odd alignment
    boost::beast::websocket::detail::prepared_key k1, k2;
    boost::beast::websocket::detail::prepare_key(k1, 0xA1B2C3D4u);
    k2 = k1;
    size_t at = 0;
    for (size_t n : split) {
      n = std::min(n, ours.size() - at);
      unmaskInPlace(ours.data() + at, n, k1);
      boost::beast::websocket::detail::mask_inplace(boost::asio::mutable_buffer(theirs.data() + at, n), k2);
      at += n;
    }
    EXPECT_EQ(ours, theirs) << split[0] << " " << split[1];
    EXPECT_EQ(k1, k2);
  }
}

// The pool keeps a few blocks of large messages and nothing else: small or huge blocks
// are freed, a fifth idle block is freed, a block is handed out again only for a message
// it fits without wasting more than half, and trim() frees every idle block.
TEST(BridgeRules, MessagePoolKeepsAFewLargeBlocks) {
  auto& pool = MessagePool::shared();
  pool.trim();
  pool.give(pool.take(MessagePool::kMinBlock / 2));
  pool.give(pool.take(MessagePool::kMaxBlock + 1));
  EXPECT_EQ(pool.idleBlocks(), 0u);
  std::vector<MessageBlock> blocks;
  for (size_t i = 0; i < MessagePool::kMaxIdleBlocks + 1; ++i) blocks.push_back(pool.take(1u << 20));
  const uint8_t* one = blocks[0].bytes.get();
  for (auto& b : blocks) pool.give(std::move(b));
  EXPECT_EQ(pool.idleBlocks(), MessagePool::kMaxIdleBlocks);
  EXPECT_EQ(pool.idleBytes(), MessagePool::kMaxIdleBlocks * (1u << 20));
  MessageBlock big = pool.take(3u << 20);  // no idle block fits
  EXPECT_EQ(big.capacity, 3u << 20);
  EXPECT_EQ(pool.idleBlocks(), MessagePool::kMaxIdleBlocks);
  MessageBlock tiny = pool.take(100);  // would waste more than half of any
  EXPECT_EQ(tiny.capacity, 100u);
  MessageBlock again = pool.take((1u << 20) - 10);
  EXPECT_EQ(again.capacity, 1u << 20);
  EXPECT_EQ(pool.idleBlocks(), MessagePool::kMaxIdleBlocks - 1);
  (void)one;
  pool.trim();
  EXPECT_EQ(pool.idleBlocks(), 0u);
}

// An idle block goes once it has been idle for the pool's idle time, though nothing is
// given to the pool or taken from it afterwards.
TEST(BridgeRules, MessagePoolFreesIdleBlocksOnItsOwn) {
  MessagePool pool(50ms);
  pool.give(pool.take(MessagePool::kMinBlock));
  pool.give(pool.take(2 * MessagePool::kMinBlock));
  EXPECT_EQ(pool.idleBlocks(), 2u);
  for (int i = 0; i < 200 && pool.idleBlocks() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.idleBlocks(), 0u);
  pool.give(pool.take(MessagePool::kMinBlock));  // and again after the pool was empty
  for (int i = 0; i < 200 && pool.idleBlocks() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.idleBlocks(), 0u);
}

// A frame that announces a huge message costs memory only as its bytes arrive: each
// prepare() offers at most what the grown block holds, the block at least doubles, and
// what was read stays in place. A message whose size an idle pooled block fits is read
// into that block whole, without growing.
TEST(BridgeRules, MessageBufferGrowsWithTheBytesThatArrive) {
  MessagePool::shared().trim();
  MessageBuffer b;
  const size_t announced = kPageMessageLimit;
  std::string sent;
  size_t lastCapacity = 0;
  while (b.size() < 5 * MessageBuffer::kGrowFrom) {
    auto span = b.prepare(announced - b.size());
    const auto room = *span.begin();
    ASSERT_GT(room.size(), 0u);
    EXPECT_LE(b.capacity(), std::max<size_t>(2 * b.size(), MessageBuffer::kGrowFrom)) << b.size();
    EXPECT_TRUE(lastCapacity == 0 || b.capacity() == lastCapacity || b.capacity() >= 2 * lastCapacity);
    lastCapacity = b.capacity();
    const size_t n = std::min<size_t>(room.size(), 60000);  // what one read brings
    std::string piece(n, static_cast<char>('a' + sent.size() % 26));
    std::memcpy(room.data(), piece.data(), n);
    b.commit(n);
    sent += piece;
  }
  EXPECT_LT(b.capacity(), 16 * MessageBuffer::kGrowFrom);
  EXPECT_EQ(b.view(), sent);
  b.clear();

  // A message of many small frames (each asks for its own size only) grows by doubling.
  int grown = 0;
  const uint8_t* at = nullptr;
  for (size_t i = 0; i < 2048; ++i) {
    auto span = b.prepare(4096);
    ASSERT_EQ(span.begin()->size(), 4096u);
    std::memset(span.begin()->data(), int(i & 0xff), 4096);
    b.commit(4096);
    if (b.view().data() != reinterpret_cast<const char*>(at)) ++grown, at = reinterpret_cast<const uint8_t*>(b.view().data());
  }
  EXPECT_LE(grown, 12);
  EXPECT_EQ(static_cast<uint8_t>(b.view()[4096 * 1000]), 1000 & 0xff);
  b.clear();

  const size_t picture = 3 * MessageBuffer::kGrowFrom;
  MessageBlock pooled = MessagePool::shared().take(picture);
  const uint8_t* memory = pooled.bytes.get();
  MessagePool::shared().give(std::move(pooled));
  auto whole = b.prepare(picture);
  EXPECT_EQ(whole.begin()->size(), picture);
  EXPECT_EQ(whole.begin()->data(), memory);
  MessagePool::shared().trim();
}

// In a child process: limits the address space to 64 MiB more than is mapped now and
// reads one huge message until the buffer gives up; exits 0 when that was a length error
// after a good part of the room had been used.
[[noreturn]] void fillBufferUnderAnAddressSpaceLimit() {
  size_t mappedKiB = 0;
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  while (f && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmSize: %zu kB", &mappedKiB) == 1) break;
  if (f) std::fclose(f);
  const rlim_t limit = (rlim_t(mappedKiB) << 10) + (64u << 20);
  const rlimit r{limit, limit};
  if (mappedKiB == 0 || setrlimit(RLIMIT_AS, &r) != 0) _exit(2);
  MessageBuffer b;
  try {
    for (;;) {
      auto span = b.prepare(kPageMessageLimit);
      b.commit(span.begin()->size());
    }
  } catch (const std::length_error&) {
    _exit(b.size() >= (16u << 20) ? 0 : 3);
  } catch (...) {
    _exit(4);
  }
}

// Memory that cannot be had for a message is the buffer's length error (which the
// WebSocket stream turns into an error of that read alone), never std::bad_alloc.
TEST(BridgeRules, MessageBufferWithoutMemoryReportsALengthError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit a limited address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit a limited address space";
#endif
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fillBufferUnderAnAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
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
