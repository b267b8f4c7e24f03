/*
 * Tests the process-wide bridge registry: page and plugin connection collections, routing of
 * plugin messages through the realtime port, grant revalidation, connection ids, the session
 * handle, install identity and the send helpers on a real server connection. A plugin socket's
 * messages go to handleHello until one succeeds and authorizes it, then to handleSessionMessage;
 * removing any connection, even one in no collection, ends its session. Because the registry and
 * its port are global, the fixture resets both around each test and reinstalls the whole port
 * after each change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/registry.h"
#include "bridge/server.h"
#include "fake_connection.h"
#include "ws_client.h"

using kvn::test::FakeConnection;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVNBridgeResetRegistryForTesting();
    port.replayDeclares = [this] { ++replays; };
    port.endSession = [this](const std::string& id) { ended.push_back(id); };
    KVNBridgeSetRealtimePort(port);
  }
  void TearDown() override {
    // An empty port goes in first: this fixture's port functions capture this, which is gone after
    // the test.
    KVNBridgeSetRealtimePort({});
    KVNBridgeResetRegistryForTesting();
  }
  // Replaces one function of the realtime port and hands the registry the whole port.
  template <class M, class F>
  void setPort(M BridgeRealtimePort::*member, F&& fn) {
    // KVNBridgeSetRealtimePort takes the whole port, so a change is made on the member and the
    // whole port is sent again, keeping the functions set earlier.
    port.*member = std::forward<F>(fn);
    KVNBridgeSetRealtimePort(port);
  }
  BridgeRealtimePort port;
  int replays = 0;
  std::vector<std::string> ended;
};

TEST_F(RegistryTest, AddingAPageTwiceKeepsOneEntryAndReplaysDeclaresEachTime) {
  auto a = std::make_shared<FakeConnection>();
  auto b = std::make_shared<FakeConnection>();
  KVNBridgeAddPageConnection(a);
  KVNBridgeAddPageConnection(b);
  // Adding a again keeps it in its first place but still calls replayDeclares, so three adds give
  // three replays.
  KVNBridgeAddPageConnection(a);
  auto pages = KVNBridgePageConnectionsSnapshot();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], a);  // order of the first hellos
  EXPECT_EQ(pages[1], b);
  EXPECT_EQ(replays, 3);
  // A null connection is ignored and replays nothing.
  KVNBridgeAddPageConnection(nullptr);
  EXPECT_EQ(replays, 3);
}

TEST_F(RegistryTest, RemovingLeavesEveryCollectionAndAlwaysEndsTheSession) {
  auto page = std::make_shared<FakeConnection>();
  auto plugin = std::make_shared<FakeConnection>();
  auto stranger = std::make_shared<FakeConnection>();
  KVNBridgeAddPageConnection(page);
  KVNBridgeAddPluginSocket(plugin);
  // A default BridgeSessionReply counts as a successful hello, which authorizes the plugin socket.
  setPort(&BridgeRealtimePort::handleHello, [](const std::string&, const std::string&) { return BridgeSessionReply{}; });
  bool now = false;
  std::string err;
  ASSERT_TRUE(KVNBridgeHandlePluginMessage(plugin, "{}", now, err));
  ASSERT_TRUE(KVNBridgeIsPluginAuthorized(plugin));

  KVNBridgeRemoveConnection(page);
  KVNBridgeRemoveConnection(plugin);
  KVNBridgeRemoveConnection(stranger);  // in no collection: its session still ends
  EXPECT_TRUE(KVNBridgePageConnectionsSnapshot().empty());
  EXPECT_FALSE(KVNBridgeIsPluginSocket(plugin));
  EXPECT_FALSE(KVNBridgeIsPluginAuthorized(plugin));
  // endSession runs once per removal, in removal order, with each connection's id.
  EXPECT_EQ(ended, (std::vector<std::string>{page->connectionId(), plugin->connectionId(), stranger->connectionId()}));
}

// No handleHello is set in the port, so the hello fails with E_TOKEN_SIGNATURE, clears now and
// sends no frame.
TEST_F(RegistryTest, WithoutSessionCodeAPluginHelloIsRefusedWithTokenSignature) {
  auto plugin = std::make_shared<FakeConnection>();
  KVNBridgeAddPluginSocket(plugin);
  bool now = true;
  std::string err;
  EXPECT_FALSE(KVNBridgeHandlePluginMessage(plugin, R"({"type":"hello"})", now, err));
  EXPECT_FALSE(now);
  EXPECT_EQ(err, "E_TOKEN_SIGNATURE");
  EXPECT_TRUE(plugin->frames().empty());
  EXPECT_FALSE(KVNBridgeIsPluginAuthorized(plugin));
}

TEST_F(RegistryTest, PluginMessagesGoToHelloThenToTheSession) {
  std::vector<std::pair<std::string, std::string>> hellos, messages;
  setPort(&BridgeRealtimePort::handleHello, [&](const std::string& id, const std::string& text) {
    hellos.emplace_back(id, text);
    // A failed reply's text is never sent; only its code reaches err.
    if (text == "bad") return BridgeSessionReply{true, "E_TOKEN_EXPIRED", "ignored", ""};
    return BridgeSessionReply{false, "", R"({"type":"hello.ok"})", "p1"};
  });
  setPort(&BridgeRealtimePort::handleSessionMessage, [&](const std::string& id, const std::string& text) {
    messages.emplace_back(id, text);
    return BridgeSessionReply{false, "", "", "p1"};
  });
  auto refused = std::make_shared<FakeConnection>();
  auto good = std::make_shared<FakeConnection>();
  KVNBridgeAddPluginSocket(refused);
  KVNBridgeAddPluginSocket(good);

  bool now = false;
  std::string err;
  EXPECT_FALSE(KVNBridgeHandlePluginMessage(refused, "bad", now, err));
  EXPECT_EQ(err, "E_TOKEN_EXPIRED");
  EXPECT_FALSE(now);
  EXPECT_TRUE(refused->frames().empty());  // a failed reply sends nothing

  // Bytes are handed on with their exact length, embedded NUL included.
  const std::string withNul("he\0llo", 6);
  EXPECT_TRUE(KVNBridgeHandlePluginMessage(good, withNul, now, err));
  // now is true only for the message that authorized the socket; the next message sets it back to
  // false.
  EXPECT_TRUE(now);
  ASSERT_EQ(good->frames().size(), 1u);
  EXPECT_EQ(good->frames()[0].data, R"({"type":"hello.ok"})");
  EXPECT_EQ(hellos.back().second, withNul);
  EXPECT_FALSE(KVNBridgeIsPluginAuthorized(refused));

  // After the hello succeeded, messages go to handleSessionMessage with the connection's id
  // instead of handleHello.
  EXPECT_TRUE(KVNBridgeHandlePluginMessage(good, "publish", now, err));
  EXPECT_FALSE(now);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::make_pair(good->connectionId(), std::string("publish")));
  EXPECT_EQ(good->frames().size(), 1u);  // empty reply text: nothing sent
}

// KVNBridgeCheckPluginGrant returns false while revalidateSession succeeds and true, with the code
// in reason, once it fails; the failure removes only the authorization, not the socket.
TEST_F(RegistryTest, FailedGrantCheckLeavesOnlyTheAuthorizedSet) {
  auto plugin = std::make_shared<FakeConnection>();
  KVNBridgeAddPluginSocket(plugin);
  setPort(&BridgeRealtimePort::handleHello, [](const std::string&, const std::string&) { return BridgeSessionReply{}; });
  bool now;
  std::string err;
  ASSERT_TRUE(KVNBridgeHandlePluginMessage(plugin, "hello", now, err));

  bool expired = false;
  setPort(&BridgeRealtimePort::revalidateSession, [&](const std::string&) {
    return expired ? BridgeSessionReply{true, "E_TOKEN_REVOKED", "", ""} : BridgeSessionReply{};
  });
  std::string reason;
  EXPECT_FALSE(KVNBridgeCheckPluginGrant(plugin, reason));
  EXPECT_TRUE(KVNBridgeIsPluginAuthorized(plugin));
  expired = true;
  EXPECT_TRUE(KVNBridgeCheckPluginGrant(plugin, reason));
  EXPECT_EQ(reason, "E_TOKEN_REVOKED");
  EXPECT_FALSE(KVNBridgeIsPluginAuthorized(plugin));
  EXPECT_TRUE(KVNBridgeIsPluginSocket(plugin));
}

// Text and close frames on a real bridge connection, read by an independent client: an
// empty text is skipped, the close carries 4401 and the reason, and the connection is
// then cancelled (it leaves the server and its realtime session ends).
TEST_F(RegistryTest, SendsUseCloseCode4401AndSkipEmptyText) {
  std::promise<BridgeConnectionPtr> accepted;
  kvn::bridge::BridgeServerPorts ports;
  // Fulfils the promise with the connection of the first dispatched message, the server side of
  // the client's socket.
  ports.dispatch = [&](const nlohmann::json&, const BridgeConnectionPtr& c) { accepted.set_value(c); };
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> endedHere;
  setPort(&BridgeRealtimePort::replayDeclares, nullptr);
  // Called on another thread than the test, so the list is guarded by m and the waiting test is
  // woken through cv.
  setPort(&BridgeRealtimePort::endSession, [&](const std::string& id) {
    std::lock_guard<std::mutex> lk(m);
    endedHere.push_back(id);
    cv.notify_all();
  });
  const std::string token(32, 'a');
  auto server = std::make_shared<kvn::bridge::KVNBridgeServer>(token, "app.test", "site.test", ports);
  std::promise<uint16_t> ready;
  // start reports the bound port through the callback, which the test waits on before connecting.
  ASSERT_TRUE(server->start([&](uint16_t p) { ready.set_value(p); }));
  const uint16_t port = ready.get_future().get();

  kvn::test::WsClient client;
  ASSERT_TRUE(client.connect(port, "null"));
  client.sendText(nlohmann::json{{"type", "hello"}, {"payload", {{"token", token}}}}.dump());
  auto future = accepted.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const BridgeConnectionPtr c = future.get();

  // The empty text is skipped and both null-connection calls do nothing, so the client reads only
  // "a" and then the close.
  KVNBridgeSendText(c, "");
  KVNBridgeSendText(c, "a");
  KVNBridgeSendClose(c, "stale");
  KVNBridgeSendText(c, "after the close");  // dropped: the close was the last frame
  KVNBridgeSendText(nullptr, "x");
  KVNBridgeSendClose(nullptr, "x");
  EXPECT_EQ(client.read().value_or("<none>"), "a");
  EXPECT_FALSE(client.read());
  EXPECT_EQ(client.closeReason().code, 4401);  // on the wire 0x11 0x31
  EXPECT_EQ(std::string(client.closeReason().reason.c_str()), "stale");
  {
    std::unique_lock<std::mutex> lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::find(endedHere.begin(), endedHere.end(), c->connectionId()) != endedHere.end();
    })) << "the connection was not cancelled after its close frame";
  }
  // Once cancelled, the connection is no longer counted by the server.
  EXPECT_EQ(server->connectionCount(), 0u);
  server->stop();
}

// Ids are fixed per connection object, unique over 1000 short-lived ones, and empty for null.
TEST(RegistryIds, IdsAreStableAndNeverReused) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_shared<FakeConnection>();  // freed each round: addresses repeat, ids must not
    EXPECT_EQ(KVNBridgeConnectionId(c), KVNBridgeConnectionId(c));
    EXPECT_TRUE(seen.insert(KVNBridgeConnectionId(c)).second);
  }
  EXPECT_EQ(KVNBridgeConnectionId(nullptr), "");
}

TEST(RegistryIds, SessionHandleIsMadeOncePerProcess) {
  const std::string h = KVNBridgeSessionHandle();
  ASSERT_EQ(h.size(), 32u);
  // 32 lowercase hex characters, and the same handle on every later call.
  EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
  EXPECT_EQ(KVNBridgeSessionHandle(), h);
}

TEST(RegistryIds, InstallIdentityNeedsBothParts) {
  std::vector<std::pair<std::string, std::string>> got;
  BridgeRealtimePort port;
  port.setInstallIdentity = [&](const std::string& a, const std::string& b) { got.emplace_back(a, b); };
  KVNBridgeSetRealtimePort(port);
  // Calls with an empty part are dropped; only the call with both parts reaches
  // setInstallIdentity.
  KVNBridgeSetInstallIdentity("", "h");
  KVNBridgeSetInstallIdentity("i", "");
  KVNBridgeSetInstallIdentity("i", "h");
  // The port is cleared before got goes out of scope, since its function captures got.
  KVNBridgeSetRealtimePort({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(std::string("i"), std::string("h")));
}

}  // namespace
