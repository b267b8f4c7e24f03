// Realtime sessions against the process-wide capability authority set up with the test
// issuer, a signed revocation list and plugins armed by the test; the hub's page sink
// records the "rt.batch" texts. Also the page-sender binding and the bridge registry's
// routing of plugin-socket messages.

#include <gtest/gtest.h>

#include <map>

#include "app/wiring.h"
#include "bridge/registry.h"
#include "hub_support.h"
#include "realtime/authority.h"
#include "realtime/page_sender.h"
#include "realtime/peers.h"
#include "realtime/sessions.h"
#include "token_fixture.h"

using nlohmann::json;
using namespace tokentest;

namespace {

// A recording connection: texts and closes collect what the code under test sends. The mutex
// matters because page batches can arrive from the hub's flush thread while the test reads.
class FakeConnection : public BridgeConnection {
 public:
  void sendText(std::string text) override {
    std::lock_guard<std::mutex> lk(m);
    texts.push_back(std::move(text));
  }
  // Binary frames and cancellation are not observed by these tests.
  void sendBinary(std::string) override {}
  void sendClose(uint16_t code, std::string reason) override {
    std::lock_guard<std::mutex> lk(m);
    closes.emplace_back(code, std::move(reason));
  }
  void cancel() override {}
  // Returns a copy taken under the lock, so the test reads a snapshot while a sender thread may
  // still append.
  std::vector<std::string> textsCopy() {
    std::lock_guard<std::mutex> lk(m);
    return texts;
  }
  std::mutex m;
  std::vector<std::string> texts;
  std::vector<std::pair<uint16_t, std::string>> closes;
};

// Tokens signed once for the whole suite, keyed by the names in SetUpTestSuite; tests look them up
// by name.
std::map<std::string, std::string> gTokens;

// Replaces the scope claim, narrowing the token to the listed scopes (used for the channel-only
// source).
json withScope(json claims, json scope) {
  claims["scope"] = std::move(scope);
  return claims;
}
// Marks the claims as a renewal of the token whose jti is given.
json renewing(json claims, const std::string& of) {
  claims["renewOf"] = of;
  return claims;
}

// Builds a hello message; the role defaults to source.
std::string hello(const std::string& token, const std::string& role = "source") {
  return json{{"type", "hello"}, {"payload", {{"role", role}, {"token", token}}}}.dump();
}
std::string publishText(const json& payload) { return json{{"type", "rt.publish"}, {"payload", payload}}.dump(); }
std::string renew(const std::string& token) { return json{{"type", "renew"}, {"payload", {{"token", token}}}}.dump(); }

class Sessions : public ::testing::Test {
 protected:
  // All tokens are signed in one batch, and out[i] matches wanted[i]. renew renews token A's
  // jti(1) for p1; renewBadOf names jti(99), which no session holds; renewOther is for p2 but
  // names p1's jti(1). gRevokeJti1 (rev 2) revokes token A, and gEmptyList (rev 1) revokes
  // nothing.
  static void SetUpTestSuite() {
    const std::vector<std::pair<std::string, json>> wanted = {
        {"A", capClaims("p1", "realtime", jti(1))},
        {"A2", capClaims("p1", "realtime", jti(2))},
        {"renew", renewing(capClaims("p1", "realtime", jti(3)), jti(1))},
        {"renewBadOf", renewing(capClaims("p1", "realtime", jti(4)), jti(99))},
        {"renewOther", renewing(capClaims("p2", "realtime", jti(5)), jti(1))},
        {"P2", capClaims("p2", "realtime", jti(6))},
        {"decode", capClaims("p3", "decode", jti(7))},
        {"decode2", capClaims("p3", "decode", jti(8))},
        {"unarmed", capClaims("p9", "realtime", jti(9))},
        {"channelOnly", withScope(capClaims("p4", "realtime", jti(10)), {"rt.publish:p4/a"})},
    };
    json items = json::array();
    for (auto& [name, claims] : wanted) items.push_back({{"command", "capability"}, {"input", claims}});
    auto out = kvn::test::signerBatch(items);
    for (size_t i = 0; i < wanted.size(); ++i) gTokens[wanted[i].first] = out[i];
    gRevokeJti1 = kvn::test::signerRun("revocations", {{"rev", 2}, {"jtis", {jti(1)}}});
    gEmptyList = kvn::test::signerRun("revocations", {{"rev", 1}});
  }

  // The authority and sessions are reset before each test, and the clock is pinned to kNow seconds
  // (in ms). Plugins p1 to p4 are armed, while p9 is left unarmed so its token meets
  // E_TOKEN_AUDIENCE.
  void SetUp() override {
    kvn::test::installTestIssuer();
    realtime::resetCapabilityAuthority();
    realtime::setTestClockMs(kNow * 1000);
    realtime::setInstallIdentity(kInstall, kSession);
    // Applied after the authority reset, so every test starts with no jti revoked, even after a
    // previous test revoked jti(1).
    ASSERT_TRUE(realtime::applyRevocationList(gEmptyList).ok);
    realtime::resetSessionsForTesting();
    realtime::resetHubForTesting();
    realtime::setPageSink(rec.sink());
    realtime::setPublishListener(nullptr);
    KVNBridgeResetRegistryForTesting();
    ASSERT_EQ(realtime::armPluginToken("p1", kPkg, gTokens["A"]).error, "");
    ASSERT_EQ(realtime::armPluginToken("p2", kPkg, gTokens["P2"]).error, "");
    ASSERT_EQ(realtime::armPluginToken("p3", kPkg, gTokens["decode"]).error, "");
    ASSERT_EQ(realtime::armPluginToken("p4", kPkg, gTokens["channelOnly"]).error, "");
  }
  void TearDown() override {
    // The sink is cleared first, so no new batch targets the recorder during the wait below.
    realtime::setPageSink(nullptr);
    realtime::setPublishListener(nullptr);
    realtime::setPeers({});
    realtime::clearTestClock();
    KVNBridgeResetRegistryForTesting();
    // No batch formed with the recorder's sink may still be on its way when it goes.
    realtime::waitForSentBatchesForTesting(realtime::hub());
  }

  static std::string gRevokeJti1, gEmptyList;
  hubtest::Recorder rec;
};
std::string Sessions::gRevokeJti1, Sessions::gEmptyList;

// Parses the in-band reply text, so comparisons do not depend on member order.
json reply(const realtime::SessionReply& r) { return json::parse(r.reply); }

// Every refusal fails the hello, sends no reply and leaves no session behind. Unparseable or
// misshapen text and bad tokens give E_TOKEN_SIGNATURE; a wrong role or a non-object payload gives
// E_ROLE_DENIED.
TEST_F(Sessions, HelloRefusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello there", "E_TOKEN_SIGNATURE"},
      {"not an object", "[1,2]", "E_TOKEN_SIGNATURE"},
      {"renew first", renew(gTokens["A"]), "E_TOKEN_SIGNATURE"},
      {"type of another JSON type", R"({"type":5,"payload":{}})", "E_TOKEN_SIGNATURE"},
      {"viewer role", hello(gTokens["A"], "viewer"), "E_ROLE_DENIED"},
      {"role of another JSON type", R"({"type":"hello","payload":{"role":1,"token":"x"}})", "E_ROLE_DENIED"},
      {"payload not an object", R"({"type":"hello","payload":"source"})", "E_ROLE_DENIED"},
      {"token of another JSON type", R"({"type":"hello","payload":{"role":"source","token":["a"]}})",
       "E_TOKEN_SIGNATURE"},
      {"garbage token", hello("garbage.token.text"), "E_TOKEN_SIGNATURE"},
      {"plugin never armed", hello(gTokens["unarmed"]), "E_TOKEN_AUDIENCE"},
      {"decode token as source", hello(gTokens["decode"]), "E_ROLE_DENIED"},
      {"realtime token as plugin", hello(gTokens["A"], "plugin"), "E_ROLE_DENIED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = realtime::handleHello("c1", c.text);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, c.code);
    EXPECT_EQ(r.reply, "");
  }
  // The refused hellos on c1 recorded no plugin for the connection.
  EXPECT_EQ(realtime::sessionPluginId("c1"), "");
}

TEST_F(Sessions, HelloPublishAndPageBatches) {
  auto h = realtime::handleHello("c1", hello(gTokens["A"]));
  ASSERT_FALSE(h.failed) << h.error;
  EXPECT_EQ(h.reply, R"({"payload":{"protocol":2,"role":"source","scopes":["rt.publish:p1"]},"type":"hello-ok"})");
  EXPECT_EQ(h.pluginId, "p1");
  EXPECT_EQ(realtime::sessionPluginId("c1"), "p1");
  // The same token cannot open a second session.
  EXPECT_EQ(realtime::handleHello("c2", hello(gTokens["A"])).error, "E_TOKEN_REPLAY");

  // The declaration is accepted even though rpm is rejected; the rejection is reported inside
  // publish-ok.
  auto d = realtime::handleSessionMessage(
      "c1", publishText(hubtest::declare(1, {hubtest::channel("speed"), hubtest::channel("rpm", "cubic")})));
  ASSERT_FALSE(d.failed);
  EXPECT_EQ(d.reply, R"({"payload":{"rejectedChannels":[{"id":"rpm","reason":"invalid-interpolation"}],"seq":1},)"
                     R"("type":"publish-ok"})");
  // An invalid frame is reported in-band and keeps the session. Seq 2 is then accepted below, so
  // the refused frame did not use up its seq.
  auto bad = realtime::handleSessionMessage("c1", publishText({{"seq", 2}, {"frame", {{"channels", {1}}}}}));
  EXPECT_FALSE(bad.failed);
  EXPECT_EQ(bad.reply, R"({"code":"E_FRAME_INVALID","type":"error"})");
  auto f = realtime::handleSessionMessage("c1", publishText(hubtest::frame(2, {"speed"})));
  EXPECT_EQ(f.reply, R"({"payload":{"seq":2},"type":"publish-ok"})");

  // The declaration and the frame may land in different batches, so waiting continues until both
  // frames are recorded or the wait gives up.
  ASSERT_TRUE(rec.waitFor(1));
  auto frames = rec.frames();
  while (frames.size() < 2 && rec.waitFor(rec.count() + 1)) frames = rec.frames();
  ASSERT_EQ(frames.size(), 2u);
  for (auto& m : frames) {
    EXPECT_EQ(m["source"], "p1@" + kPkg);
    // The publisher has not yet been marked verified, so both messages are unverified.
    EXPECT_EQ(m["provenance"], "unverified");
  }
  EXPECT_TRUE(frames[0].contains("declare"));
  EXPECT_EQ(frames[1]["frame"]["channels"][0]["id"], "speed");

  // A running plugin's messages are verified.
  realtime::setPublisherVerified("p1", true);
  rec.clear();
  realtime::handleSessionMessage("c1", publishText(hubtest::frame(3, {"speed"})));
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.frames().at(0)["provenance"], "verified");
}

// Each case gets an in-band error and the session continues. Unknown types and malformed publish
// payloads (non-object, missing, string seq, seq 2^63) give E_SCOPE_DENIED; a plugin method from a
// source gives E_ROLE_DENIED.
TEST_F(Sessions, InBandErrorsKeepTheSession) {
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"setAlwaysOnTop"})", "E_SCOPE_DENIED"},
      {R"({"type":"whatever","payload":5})", "E_SCOPE_DENIED"},
      {R"({"type":7})", "E_SCOPE_DENIED"},
      {R"({"type":"plugin.job.next"})", "E_ROLE_DENIED"},
      {R"({"type":"rt.publish","payload":"x"})", "E_SCOPE_DENIED"},
      {R"({"type":"rt.publish"})", "E_SCOPE_DENIED"},
      {R"({"type":"rt.publish","payload":{"seq":"1","frame":{"channels":[]}}})", "E_SCOPE_DENIED"},
      {R"({"type":"rt.publish","payload":{"seq":9223372036854775808,"frame":{"channels":[]}}})", "E_SCOPE_DENIED"},
      {R"({"type":"rt.publish","payload":{"seq":1,"frame":{"channels":[{"id":{"x":1}}]}}})", "E_FRAME_INVALID"},
      {R"({"type":"rt.publish","payload":{"seq":1,"declare":{"kind":["timing"],"streamId":1}}})", "E_DECLARE_INVALID"},
  };
  for (auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    auto r = realtime::handleSessionMessage("c1", text);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(reply(r), json({{"code", code}, {"type", "error"}}));
  }
  EXPECT_EQ(realtime::handleSessionMessage("c1", publishText(hubtest::frame(1))).reply,
            R"({"payload":{"seq":1},"type":"publish-ok"})");
  // Seq 1 was just accepted, so sending it again is a replay, answered in-band.
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", publishText(hubtest::frame(1))))["code"], "E_TOKEN_REPLAY");
  // Text that is not JSON ends the session.
  auto r = realtime::handleSessionMessage("c1", "{nope");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "E_TOKEN_SIGNATURE");
  // No session at all.
  EXPECT_EQ(realtime::handleSessionMessage("c9", publishText(hubtest::frame(1))).error, "E_TOKEN_SIGNATURE");
  EXPECT_FALSE(realtime::revalidateSession("c9").failed);
}

// The token allows only channel p4/a, so a frame that also carries b is refused as a whole.
TEST_F(Sessions, ChannelScopedSource) {
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["channelOnly"])).failed);
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", publishText(hubtest::frame(1, {"a"}))))["type"], "publish-ok");
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", publishText(hubtest::frame(2, {"a", "b"}))))["code"],
            "E_SCOPE_DENIED");
}

TEST_F(Sessions, RevocationEndsTheSession) {
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  ASSERT_FALSE(realtime::handleHello("c2", hello(gTokens["A2"])).failed);
  // Revokes jti(1), which is token A on c1; A2 on c2 keeps working.
  ASSERT_TRUE(realtime::applyRevocationList(gRevokeJti1).ok);
  // At the next message...
  auto r = realtime::handleSessionMessage("c1", publishText(hubtest::frame(1)));
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "E_TOKEN_REVOKED");
  EXPECT_EQ(realtime::sessionPluginId("c1"), "");
  // ...or at the 5 s check; other tokens are unaffected.
  EXPECT_FALSE(realtime::revalidateSession("c2").failed);
  EXPECT_EQ(reply(realtime::handleSessionMessage("c2", publishText(hubtest::frame(1))))["type"], "publish-ok");
  // A revoked token cannot open a session.
  EXPECT_EQ(realtime::handleHello("c4", hello(gTokens["A"])).error, "E_TOKEN_REVOKED");
}

TEST_F(Sessions, RevalidationFindsRevocation) {
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  EXPECT_FALSE(realtime::revalidateSession("c1").failed);
  ASSERT_TRUE(realtime::applyRevocationList(gRevokeJti1).ok);
  auto r = realtime::revalidateSession("c1");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "E_TOKEN_REVOKED");
  EXPECT_EQ(realtime::sessionPluginId("c1"), "");
}

// The failed renewals are reported as failures, yet the renew at the end still succeeds on c1, so
// they left the session in place.
TEST_F(Sessions, RenewAndItsRefusals) {
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  auto wrongOf = realtime::handleSessionMessage("c1", renew(gTokens["renewBadOf"]));
  EXPECT_TRUE(wrongOf.failed);
  EXPECT_EQ(wrongOf.error, "E_TOKEN_SIGNATURE");
  auto other = realtime::handleSessionMessage("c1", renew(gTokens["renewOther"]));
  EXPECT_TRUE(other.failed);
  EXPECT_EQ(other.error, "E_TOKEN_AUDIENCE");
  EXPECT_EQ(realtime::handleSessionMessage("c1", renew("not-a-token")).error, "E_TOKEN_SIGNATURE");
  EXPECT_EQ(realtime::handleSessionMessage("c1", R"({"type":"renew"})").error, "E_TOKEN_SIGNATURE");

  auto ok = realtime::handleSessionMessage("c1", renew(gTokens["renew"]));
  ASSERT_FALSE(ok.failed) << ok.error;
  EXPECT_EQ(ok.reply, R"({"payload":{"scopes":["rt.publish:p1"]},"type":"renew-ok"})");
  realtime::Session s;
  ASSERT_TRUE(realtime::sessionForTesting("c1", s));
  // After renewal, the session carries the renewal token's jti(3).
  EXPECT_EQ(s.claims.jti, jti(3));
  // A renewal token is presented once.
  EXPECT_EQ(realtime::handleSessionMessage("c1", renew(gTokens["renew"])).error, "E_TOKEN_REPLAY");
  // The renewed session is no longer touched by revoking the old jti.
  ASSERT_TRUE(realtime::applyRevocationList(gRevokeJti1).ok);
  // The session now holds jti(3), so revoking jti(1) no longer reaches it.
  EXPECT_FALSE(realtime::revalidateSession("c1").failed);
}

// decode2 is a p3 decode token presented as plugin. Plugin methods get an in-band
// E_UNKNOWN_METHOD, but publishing ends the session with E_ROLE_DENIED.
TEST_F(Sessions, PluginRoleSessions) {
  auto h = realtime::handleHello("c1", hello(gTokens["decode2"], "plugin"));
  ASSERT_FALSE(h.failed) << h.error;
  EXPECT_EQ(reply(h)["payload"]["role"], "plugin");
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", R"({"type":"plugin.job.next"})"))["code"], "E_UNKNOWN_METHOD");
  auto r = realtime::handleSessionMessage("c1", publishText(hubtest::frame(1)));
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "E_ROLE_DENIED");
}

// The peers port reports generation 3 for p1, so the session records 3. When the generation moves
// to 4, the next message fails as stale.
TEST_F(Sessions, RestartedPluginsOldSessionIsStale) {
  realtime::Peers port;
  port.pluginGeneration = [](const std::string& id) -> uint64_t { return id == "p1" ? 3 : 0; };
  realtime::setPeers(std::move(port));
  realtime::resetSource("p1", 3);
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  realtime::Session s;
  ASSERT_TRUE(realtime::sessionForTesting("c1", s));
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", publishText(hubtest::frame(1))))["type"], "publish-ok");
  // The supervisor restarts the plugin: generation 4.
  KVNRealtimeGenerationChanged("p1", 4);
  auto r = realtime::handleSessionMessage("c1", publishText(hubtest::frame(2)));
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "stale");
}

// At kNow+899 s nothing is noted; at kNow+901 s, each message or revalidation of the aged session
// calls noteNeedsOnline (three calls). The stopped notice is emitted once per session while
// noteNeedsOnline returns false.
TEST_F(Sessions, NeedsOnlineNoticeOncePerSession) {
  std::vector<std::string> noted, emitted;
  bool registered = false;
  realtime::Peers port;
  port.noteNeedsOnline = [&](const std::string& id) {
    noted.push_back(id);
    return registered;
  };
  port.emitStoppedNeedsOnline = [&](const std::string& id) { emitted.push_back(id); };
  realtime::setPeers(std::move(port));
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  ASSERT_FALSE(realtime::handleHello("c2", hello(gTokens["A2"])).failed);
  realtime::setTestClockMs((kNow + 899) * 1000);
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", publishText(hubtest::frame(1))))["type"], "publish-ok");
  EXPECT_TRUE(noted.empty());
  realtime::setTestClockMs((kNow + 901) * 1000);
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", publishText(hubtest::frame(2))))["type"], "publish-ok");
  EXPECT_FALSE(realtime::revalidateSession("c1").failed);
  EXPECT_EQ(reply(realtime::handleSessionMessage("c1", publishText(hubtest::frame(3))))["type"], "publish-ok");
  EXPECT_EQ(emitted, std::vector<std::string>{"p1"});
  EXPECT_EQ(noted.size(), 3u);
  // A plugin the supervisor runs gets its notice from the supervisor instead.
  registered = true;
  // c2 also belongs to p1 and is aged too. Since noteNeedsOnline now returns true, it is noted but
  // no second notice is emitted.
  realtime::revalidateSession("c2");
  EXPECT_EQ(emitted.size(), 1u);
  EXPECT_EQ(noted.back(), "p1");
  // Revocation still ends the aged session.
  ASSERT_TRUE(realtime::applyRevocationList(gRevokeJti1).ok);
  EXPECT_EQ(realtime::handleSessionMessage("c1", publishText(hubtest::frame(4))).error, "E_TOKEN_REVOKED");
}

// Arming a renewal that names a live session's jti rotates that session and returns its
// connection, along with the rt.token message to send: exp is kNow+600, plus the new jti and the
// token. A renewal for another plugin, or one naming no live session, rotates nothing.
TEST_F(Sessions, ArmingARenewalRotatesTheLiveSession) {
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  // A renewal for another plugin naming this session's jti is refused and registers nothing.
  auto other = realtime::armPluginToken("p2", kPkg, gTokens["renewOther"]);
  EXPECT_EQ(other.error, "E_TOKEN_AUDIENCE");
  EXPECT_EQ(other.connectionId, "");
  // A renewal naming no live session only registers the grant.
  auto none = realtime::armPluginToken("p1", kPkg, gTokens["renewBadOf"]);
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(none.connectionId, "");
  EXPECT_EQ(none.message, "");

  auto armed = realtime::armPluginToken("p1", kPkg, gTokens["renew"]);
  EXPECT_EQ(armed.error, "");
  EXPECT_EQ(armed.connectionId, "c1");
  EXPECT_EQ(armed.message, json({{"payload", {{"exp", kNow + 600}, {"jti", jti(3)}, {"token", gTokens["renew"]}}},
                                 {"type", "rt.token"}})
                               .dump());
  realtime::Session s;
  ASSERT_TRUE(realtime::sessionForTesting("c1", s));
  EXPECT_EQ(s.claims.jti, jti(3));
  // A bad token is refused before anything changes.
  EXPECT_EQ(realtime::armPluginToken("p1", kPkg, "x.y.z").error, "E_TOKEN_SIGNATURE");
}

// ---- the bridge registry's routing and the page-sender binding ---------------------------

TEST_F(Sessions, RegistryRoutesPluginMessages) {
  KVNWireSubsystems();
  // The recorder's sink is installed again after wiring the subsystems.
  realtime::setPageSink(rec.sink());
  auto good = std::make_shared<FakeConnection>();
  auto bad = std::make_shared<FakeConnection>();
  KVNBridgeAddPluginSocket(good);
  KVNBridgeAddPluginSocket(bad);
  bool now = true;
  std::string error;
  // A failed hello returns false, sets now to false, reports the code and sends nothing to that
  // connection.
  EXPECT_FALSE(KVNBridgeHandlePluginMessage(bad, hello("garbage"), now, error));
  EXPECT_FALSE(now);
  EXPECT_EQ(error, "E_TOKEN_SIGNATURE");
  EXPECT_TRUE(bad->textsCopy().empty());

  EXPECT_TRUE(KVNBridgeHandlePluginMessage(good, hello(gTokens["A"]), now, error));
  EXPECT_TRUE(now);
  EXPECT_TRUE(KVNBridgeIsPluginAuthorized(good));
  EXPECT_FALSE(KVNBridgeIsPluginAuthorized(bad));
  // The hello left now true and this publish sets it false. Each accepted message sends its reply
  // as a text on the connection.
  EXPECT_TRUE(KVNBridgeHandlePluginMessage(good, publishText(hubtest::frame(1)), now, error));
  EXPECT_FALSE(now);
  auto texts = good->textsCopy();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json::parse(texts[0])["type"], "hello-ok");
  EXPECT_EQ(texts[1], R"({"payload":{"seq":1},"type":"publish-ok"})");

  ASSERT_TRUE(realtime::applyRevocationList(gRevokeJti1).ok);
  std::string reason;
  // The grant check reports the revocation reason and deauthorizes the connection.
  EXPECT_TRUE(KVNBridgeCheckPluginGrant(good, reason));
  EXPECT_EQ(reason, "E_TOKEN_REVOKED");
  EXPECT_FALSE(KVNBridgeIsPluginAuthorized(good));
  // Removing the connection ends any session it had.
  auto c2 = std::make_shared<FakeConnection>();
  KVNBridgeAddPluginSocket(c2);
  EXPECT_TRUE(KVNBridgeHandlePluginMessage(c2, hello(gTokens["A2"]), now, error));
  // Removing the connection drops its session.
  KVNBridgeRemoveConnection(c2);
  EXPECT_EQ(realtime::sessionPluginId(c2->connectionId()), "");
}

// Only sockets with a p1 session are closed, with code 4401 and reason stale. The p2 socket and
// the socket without a session are untouched, and an empty plugin id closes nothing.
TEST_F(Sessions, SessionCloserClosesOnlyThePluginsSockets) {
  auto a = std::make_shared<FakeConnection>();
  auto b = std::make_shared<FakeConnection>();
  auto silent = std::make_shared<FakeConnection>();
  for (auto& c : {a, b, silent}) KVNBridgeAddPluginSocket(c);
  ASSERT_FALSE(realtime::handleHello(a->connectionId(), hello(gTokens["A"])).failed);
  ASSERT_FALSE(realtime::handleHello(b->connectionId(), hello(gTokens["P2"])).failed);
  KVNRealtimeCloseSessionsOf("p1");
  EXPECT_EQ(a->closes, (std::vector<std::pair<uint16_t, std::string>>{{4401, "stale"}}));
  EXPECT_TRUE(b->closes.empty());
  EXPECT_TRUE(silent->closes.empty());
  EXPECT_EQ(realtime::sessionPluginId(a->connectionId()), "");
  EXPECT_EQ(realtime::sessionPluginId(b->connectionId()), "p2");
  KVNRealtimeCloseSessionsOf("");
  EXPECT_TRUE(silent->closes.empty());
}

TEST_F(Sessions, BroadcastToPages) {
  KVNRealtimeBroadcastToPages("nobody listens");  // no page: dropped
  auto p1 = std::make_shared<FakeConnection>();
  auto p2 = std::make_shared<FakeConnection>();
  KVNBridgeAddPageConnection(p1);
  KVNBridgeAddPageConnection(p2);
  KVNRealtimeBroadcastToPages("one");
  // Text with invalid UTF-8 is not delivered; the valid texts still reach both pages in order.
  KVNRealtimeBroadcastToPages(std::string("bad \xC3\x28 utf8"));
  KVNRealtimeBroadcastToPages("two");
  EXPECT_EQ(p1->textsCopy(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(p2->textsCopy(), (std::vector<std::string>{"one", "two"}));
}

// Binding installs the state, publisher-state, generation and closer sinks in that order, then the
// stdio publish handler.
TEST_F(Sessions, BindPageSenderInstallsInOrder) {
  std::vector<std::string> order;
  realtime::TextSink stateSink;
  realtime::PublisherStateSink publisherState;
  realtime::GenerationSink generationSink;
  realtime::SessionCloser closer;
  realtime::Peers p;
  p.setStateSink = [&](realtime::TextSink s) { order.push_back("state"); stateSink = s; };
  p.setPublisherStateSink = [&](realtime::PublisherStateSink s) { order.push_back("publisher"); publisherState = s; };
  p.setGenerationSink = [&](realtime::GenerationSink s) { order.push_back("generation"); generationSink = s; };
  p.setSessionCloser = [&](realtime::SessionCloser s) { order.push_back("closer"); closer = s; };
  p.installStdioPublishHandler = [&] { order.push_back("stdio"); };
  realtime::setPeers(std::move(p));
  KVNRealtimeBindPageSender();
  EXPECT_EQ(order, (std::vector<std::string>{"state", "publisher", "generation", "closer", "stdio"}));

  auto page = std::make_shared<FakeConnection>();
  KVNBridgeAddPageConnection(page);
  // Only the state text and the batch reach the page, so the publisher-state and generation sinks
  // send no page text themselves.
  stateSink("state text");
  publisherState("p1", true);
  generationSink("p1", 7);
  ASSERT_FALSE(realtime::handleHello("c1", hello(gTokens["A"])).failed);
  realtime::handleSessionMessage("c1", publishText(hubtest::frame(1)));
  // The batch comes from the flush thread, so this polls for up to about one second.
  for (int i = 0; i < 100 && page->textsCopy().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto texts = page->textsCopy();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "state text");
  auto batch = json::parse(texts[1]);
  EXPECT_EQ(batch["type"], "rt.batch");
  // The publisher-state sink marked p1 verified.
  EXPECT_EQ(batch["frames"][0]["provenance"], "verified");
}

}  // namespace
