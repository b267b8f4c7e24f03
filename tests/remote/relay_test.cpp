// The relay and the viewer session loop for real: admitted viewers subscribe and receive
// the verified messages handed to the relay, paced, merged under back-pressure, replayed
// from a sequence number; shares, revocation and kick; the session's replies.

#include <gtest/gtest.h>

#include "remote/websocket.h"
#include "remote_fixture.h"

using nlohmann::json;
using namespace remotetest;

namespace {

const std::string kOther = "com.test.b@4567";

class RemoteRelay : public RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped()) return;
    forgetSourcesAndRevocations();
  }

  struct Who {
    int n;
    std::string subject;
    std::string share;
  };
  json claimsOf(const Who& w) const {
    json c = claims(w.n, w.subject);
    if (!w.share.empty()) c["share"] = w.share;
    return c;
  }
  // Mints the tokens of the viewers a test admits, with one start of the signer.
  void prepare(const std::vector<Who>& who) {
    std::vector<json> list;
    for (auto& w : who) list.push_back(claimsOf(w));
    auto minted = mint(list);
    for (size_t i = 0; i < who.size(); ++i) tokens_[who[i].n] = minted[i];
  }
  // An admitted viewer from peer(n) (token n of `subject`, optionally of a share).
  Session viewer(int n, const std::string& subject, const std::string& share = "") {
    auto it = tokens_.find(n);
    std::string token = it != tokens_.end() ? it->second : mint({claimsOf({n, subject, share})})[0];
    Session s = open(peer(n), hello(token));
    EXPECT_EQ(json::parse(s.first.payload.empty() ? "{}" : s.first.payload)["type"], "hello-ok");
    return s;
  }
  // The next text message, parsed (null when none came within the client's time-out).
  static json next(Client& c) {
    Client::Frame f = c.readFrame();
    return f.opcode == 1 ? json::parse(f.payload) : json();
  }
  static json request(Client& c, const json& message) {
    c.sendText(message.dump());
    return next(c);
  }
  static json subscribe(Client& c, json payload = json::object()) {
    return request(c, {{"type", "live.subscribe"}, {"payload", std::move(payload)}});
  }
  // The relayed message of the next "rt.batch".
  static json relayed(Client& c) {
    json m = next(c);
    return m.is_object() && m["type"] == "rt.batch" ? m["frames"][0] : m;
  }
  // Nothing arrives within `ms`.
  static bool quiet(Client& c, int ms = 400) {
    timeval tv{0, ms * 1000};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c.readFrame().opcode == -1;
  }
  static uint64_t epochOf(const std::string& source) {
    auto& st = remote::state();
    std::lock_guard lock(st.relayMutex);
    return st.sources.count(source) ? st.sources[source].epoch : 0;
  }
  static std::shared_ptr<remote::Viewer> listed(const std::string& ip) {
    auto& st = remote::state();
    std::lock_guard lock(st.mutex);
    for (auto& v : st.viewers)
      if (v->ip == ip) return v;
    return nullptr;
  }
  std::map<int, std::string> tokens_;
  bool waitViewers(size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (remote::status()["viewers"].size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(RemoteRelay, VerifiedMessagesReplayAndSequenceGaps) {
  publish(declare(kOther, 1));  // not listening: the declaration is kept, not as history
  enable();
  EXPECT_NE(epochOf(kOther), 0u);
  remote::sourceEnded(kOther);  // the viewers below follow kSource alone
  prepare({{1, "user:a"}, {2, "user:r2"}, {3, "user:r3"}, {4, "user:r4"}, {9, "user:ahead"}});
  Session live = viewer(1, "user:a");
  EXPECT_EQ(subscribe(*live.client), (json{{"type", "subscribe-ok"}, {"payload", {{"maxHz", 20}, {"fromSeq", 0}}}}));
  publish(declare(kSource, 1));
  publish(frame(kSource, 2));
  json unverified = frame(kSource, 3);
  unverified["provenance"] = "unverified";
  json local = frame(kSource, 3);
  local["provenance"] = "local";
  json sourceless = frame(kSource, 3);
  sourceless.erase("source");
  for (auto& m : {unverified, local, sourceless}) publish(m);
  publish(frame(kSource, 3));
  std::vector<int64_t> seqs;
  for (int i = 0; i < 3; ++i) {
    json m = relayed(*live.client);
    EXPECT_EQ(m["provenance"], "verified");
    EXPECT_EQ(m["source"], kSource);
    seqs.push_back(m.value("seq", -1));
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3}));

  struct Case {
    const char* name;
    int64_t fromSeq;
    std::vector<int64_t> replayed;  // the declaration comes first whenever a frame needs it
    json gap;                       // on the first replayed message above fromSeq
  } cases[] = {
      {"whole history", 0, {1, 2, 3}, nullptr},
      {"from 2", 2, {1, 3}, nullptr},
      {"past the end", 3, {1}, nullptr},
  };
  int n = 2;
  for (auto& c : cases) {
    Session s = viewer(n, "user:r" + std::to_string(n));
    ++n;
    EXPECT_EQ(subscribe(*s.client, {{"fromSeq", c.fromSeq}})["payload"]["fromSeq"], c.fromSeq) << c.name;
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.replayed.size(); ++i) got.push_back(relayed(*s.client).value("seq", -1));
    EXPECT_EQ(got, c.replayed) << c.name;
    s.client.reset();
    ASSERT_TRUE(waitViewers(1));
  }
  // A subscriber ahead of the history is told what it missed on the first live message.
  Session ahead = viewer(9, "user:ahead");
  subscribe(*ahead.client, {{"fromSeq", 5}});
  EXPECT_EQ(relayed(*ahead.client)["seq"], 1);  // the current declaration
  publish(frame(kSource, 8));
  EXPECT_EQ(relayed(*ahead.client)["gap"],
            (json{{"reason", "sequence-skip"}, {"fromSeq", 6}, {"toSeq", 7}, {"missed", 2}}));
}

TEST_F(RemoteRelay, SlowViewerGetsMergedFramesAndAHalvedRate) {
  enable();
  Session s = viewer(1, "user:a");
  publish(declare(kSource, 1));
  subscribe(*s.client, {{"maxHz", 10}});
  EXPECT_EQ(relayed(*s.client)["seq"], 1);
  const int frames = 12;
  for (int i = 0; i < frames; ++i) publish(frame(kSource, 2 + i));
  // Every frame is either received or counted in the gap of a received one.
  int accounted = 0;
  bool merged = false;
  while (accounted < frames) {
    json m = relayed(*s.client);
    ASSERT_TRUE(m.is_object() && m.contains("seq")) << m;
    accounted += 1;
    if (m.contains("gap")) {
      EXPECT_EQ(m["gap"]["reason"], "backpressure-merge");
      EXPECT_EQ(m["gap"]["toSeq"], m["seq"].get<int64_t>() - 1);
      accounted += m["gap"]["missed"].get<int>();
      merged = true;
    }
  }
  EXPECT_EQ(accounted, frames);
  EXPECT_TRUE(merged);
  auto v = listed(peer(1));
  ASSERT_TRUE(v);
  std::lock_guard lock(v->mutex);
  EXPECT_EQ(v->hz, 5);
}

TEST_F(RemoteRelay, OversizeMessageIsSkippedWithAGap) {
  enable();
  Session s = viewer(1, "user:a");
  subscribe(*s.client);
  publish(declare(kSource, 1));
  publish(frame(kSource, 2, 70000));
  publish(frame(kSource, 3));
  EXPECT_EQ(relayed(*s.client)["seq"], 1);
  json m = relayed(*s.client);
  EXPECT_EQ(m["seq"], 3);
  EXPECT_EQ(m["gap"], (json{{"reason", "sequence-skip"}, {"fromSeq", 2}, {"toSeq", 2}, {"missed", 1}}));
  publish(frame(kSource, 4));
  EXPECT_EQ(relayed(*s.client)["seq"], 4);  // the session goes on
}

TEST_F(RemoteRelay, SourceEndedAndTheNextIncarnation) {
  enable();
  prepare({{1, "user:a"}, {2, "user:b"}});
  Session s = viewer(1, "user:a");
  publish(declare(kSource, 1));
  subscribe(*s.client);
  EXPECT_EQ(relayed(*s.client)["seq"], 1);
  publish(frame(kSource, 2));
  EXPECT_EQ(relayed(*s.client)["seq"], 2);
  uint64_t firstEpoch = epochOf(kSource);
  remote::sourceEnded("com.test.a");  // the plugin id: every source of the instance
  EXPECT_EQ(next(*s.client), (json{{"type", "rt.source"},
                                   {"payload", {{"source", kSource}, {"state", "ended"}, {"shareId", ""}, {"lastSeq", 2}}}}));
  // The new incarnation has a new epoch; the viewer followed the old one and sees nothing of it.
  publish(declare(kSource, 1));
  EXPECT_GT(epochOf(kSource), firstEpoch);
  EXPECT_TRUE(quiet(*s.client));
  // A share waiting for a source is not ended by the removal that precedes its start.
  EXPECT_EQ(remote::shareSources({{"shareId", "waiting"}, {"sources", {"com.test.c"}}}), (json{{"ok", true}}));
  remote::sourceEnded("com.test.c");
  publish(declare("com.test.c@89", 1));
  {
    auto& st = remote::state();
    std::lock_guard relay(st.relayMutex);
    EXPECT_EQ(st.shareBindings["waiting"][0].sourceId, "com.test.c@89");
  }
  // A new subscriber follows the new incarnation.
  Session fresh = viewer(2, "user:b");
  subscribe(*fresh.client);
  EXPECT_EQ(relayed(*fresh.client)["seq"], 1);
}

TEST_F(RemoteRelay, SharesRevocationAndKick) {
  enable();
  struct Case {
    const char* name;
    json request;
    json answer;
  } cases[] = {
      {"duplicates collapse", {{"shareId", "s1"}, {"sources", {"com.test.a", "com.test.a"}}}, {{"ok", true}}},
      {"same set again", {{"shareId", "s1"}, {"sources", {"com.test.a"}}}, {{"ok", true}}},
      {"another set", {{"shareId", "s1"}, {"sources", {"com.test.b"}}}, {{"ok", false}, {"error", "E_SHARE_SOURCES_LOCKED"}}},
      {"id too long", {{"shareId", std::string(65, 'a')}, {"sources", {"x"}}}, {{"ok", false}, {"error", "E_SHARE_SOURCES_INVALID"}}},
      {"space in id", {{"shareId", "a b"}, {"sources", {"x"}}}, {{"ok", false}, {"error", "E_SHARE_SOURCES_INVALID"}}},
      {"no sources", {{"shareId", "s2"}, {"sources", json::array()}}, {{"ok", false}, {"error", "E_SHARE_SOURCES_INVALID"}}},
      {"33 sources", {{"shareId", "s2"}, {"sources", std::vector<std::string>(33, "x")}}, {{"ok", false}, {"error", "E_SHARE_SOURCES_INVALID"}}},
      {"slash", {{"shareId", "s2"}, {"sources", {"a/b"}}}, {{"ok", false}, {"error", "E_SHARE_SOURCES_INVALID"}}},
      {"long source", {{"shareId", "s2"}, {"sources", {std::string(257, 'a')}}}, {{"ok", false}, {"error", "E_SHARE_SOURCES_INVALID"}}},
      {"not an object", json::array(), {{"ok", false}, {"error", "E_SHARE_SOURCES_INVALID"}}},
  };
  for (auto& c : cases) EXPECT_EQ(remote::shareSources(c.request), c.answer) << c.name;

  // A share's viewer sees its sources only; a share without bindings sees nothing.
  prepare({{1, "user:a", "s1"}, {2, "user:b", "s9"}, {3, "user:c"}, {4, "user:d"}});
  Session shared = viewer(1, "user:a", "s1");
  Session unbound = viewer(2, "user:b", "s9");
  Session own = viewer(3, "user:c");
  EXPECT_EQ(subscribe(*unbound.client)["code"], "E_SHARE_SOURCES_REQUIRED");
  EXPECT_EQ(subscribe(*shared.client, {{"source", kOther}})["code"], "E_SCOPE_DENIED");
  publish(declare(kOther, 1));
  publish(declare(kSource, 1));  // the share's binding resolves now
  EXPECT_EQ(subscribe(*shared.client)["type"], "subscribe-ok");
  json first = relayed(*shared.client);
  EXPECT_EQ(first["source"], kSource);
  publish(frame(kOther, 2));
  publish(frame(kSource, 2));
  EXPECT_EQ(relayed(*shared.client)["source"], kSource);

  // A revoked jti leaves its viewer connected; a revoked share closes its viewers.
  EXPECT_EQ(remote::revoke({{"jtis", {RemoteFixture::jti(3)}}}), (json{{"ok", true}, {"closed", 0}}));
  EXPECT_EQ(remote::revoke({{"shareIds", {"s1", 5, ""}}}), (json{{"ok", true}, {"closed", 1}}));
  Client::Frame closed = shared.client->readFrame();
  EXPECT_EQ(closed.closeCode(), 4403);
  EXPECT_EQ(closed.closeReason(), "revoked");
  EXPECT_EQ(remote::shareSources({{"shareId", "s1"}, {"sources", {"com.test.a"}}})["error"], "E_TOKEN_REVOKED");

  // Kick: an unknown id does nothing, a listed one is closed.
  std::string ownId = listed(peer(3))->viewerId;
  remote::kick("rv0");
  EXPECT_EQ(subscribe(*own.client)["type"], "subscribe-ok");
  remote::kick(ownId);
  Client::Frame kicked = own.client->readFrame();
  while (kicked.opcode == 1) kicked = own.client->readFrame();
  EXPECT_EQ(kicked.closeCode(), 4403);
  EXPECT_EQ(kicked.closeReason(), "kicked");

  ASSERT_TRUE(waitViewers(1));
  // Revoking everything closes the rest and refuses tokens issued before now.
  EXPECT_EQ(remote::revoke({{"all", true}}), (json{{"ok", true}, {"closed", 1}}));
  EXPECT_EQ(unbound.client->readFrame().closeReason(), "revoked");
  Session late = open(peer(4), hello(tokens_[4]));
  EXPECT_EQ(json::parse(late.first.payload)["code"], "E_TOKEN_REVOKED");
  // Shares can be made again.
  EXPECT_EQ(remote::shareSources({{"shareId", "s3"}, {"sources", {"x"}}}), (json{{"ok", true}}));
}

TEST_F(RemoteRelay, SessionReplies) {
  enable();
  json otherShare = claims(50, "user:a");
  otherShare["share"] = "elsewhere";
  auto tokens = mint({claims(1, "user:a"), claims(51, "user:a"), otherShare, claims(2, "user:b")});
  Session s = open(peer(1), hello(tokens[0]));
  ASSERT_EQ(json::parse(s.first.payload)["type"], "hello-ok");
  auto error = [](const char* code) { return json{{"type", "error"}, {"code", code}}; };
  struct Case {
    const char* name;
    std::string text;
    json reply;
  } cases[] = {
      {"hello again", hello(tokens[0]), error("E_TRANSPORT_DENIED")},
      {"not an object", "[1]", error("E_TRANSPORT_DENIED")},
      {"fractional rate", R"({"type":"live.subscribe","payload":{"maxHz":10.5}})", error("E_SUBSCRIBE_INVALID")},
      {"negative fromSeq", R"({"type":"live.subscribe","payload":{"fromSeq":-1}})", error("E_SUBSCRIBE_INVALID")},
      {"source number", R"({"type":"live.subscribe","payload":{"source":5}})", error("E_SUBSCRIBE_INVALID")},
      {"resume array", R"({"type":"live.subscribe","payload":{"resume":[]}})", error("E_SUBSCRIBE_INVALID")},
      {"rate clamped", R"({"type":"live.subscribe","payload":{"maxHz":50}})",
       {{"type", "subscribe-ok"}, {"payload", {{"maxHz", 20}, {"fromSeq", 0}}}}},
      {"rate at least 1", R"({"type":"live.subscribe","payload":{"maxHz":-3,"fromSeq":4}})",
       {{"type", "subscribe-ok"}, {"payload", {{"maxHz", 1}, {"fromSeq", 4}}}}},
      {"unsubscribe", R"({"type":"live.unsubscribe","payload":7})", {{"type", "unsubscribe-ok"}}},
      {"renew", json{{"type", "renew"}, {"payload", {{"token", tokens[1]}}}}.dump(),
       {{"type", "renew-ok"}, {"payload", {{"scopes", {"live.subscribe"}}}}}},
  };
  for (auto& c : cases) EXPECT_EQ(request(*s.client, json::parse(c.text)), c.reply) << c.name;
  // More than 20 messages within a second: the rest are refused and the session goes on.
  for (int i = 0; i < 25; ++i) s.client->sendText(R"({"type":"x"})");
  int limited = 0;
  for (int i = 0; i < 25; ++i) limited += next(*s.client) == error("E_RATE_LIMITED");
  EXPECT_GE(limited, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(request(*s.client, {{"type", "x"}}), error("E_TRANSPORT_DENIED"));
  // A renewal for another share ends the session with 4401.
  EXPECT_EQ(request(*s.client, {{"type", "renew"}, {"payload", {{"token", tokens[2]}}}}), error("E_TOKEN_AUDIENCE"));
  Client::Frame close = s.client->readFrame();
  EXPECT_EQ(close.closeCode(), 4401);
  EXPECT_EQ(close.closeReason(), "E_TOKEN_AUDIENCE");
  // A text that is not JSON ends the session without a reply.
  Session t = open(peer(2), hello(tokens[3]));
  t.client->sendText("not json");
  Client::Frame after = t.client->readFrame();
  EXPECT_NE(after.opcode, 1);
}

TEST_F(RemoteRelay, ViewerThatStopsReadingIsEndedAndNeverHoldsPublishers) {
  enable();
  Session s = viewer(1, "user:a");
  subscribe(*s.client);
  ASSERT_TRUE(waitViewers(1));
  // Declarations are never merged away: a viewer that reads nothing while they pile up
  // passes its queue's bound and is ended; every publish returns meanwhile.
  const size_t pad = 60000;
  int published = 0;
  for (int i = 1; i <= 200; ++i, ++published) {
    json d = declare(kSource, i);
    d["declare"]["pad"] = std::string(pad, 'd');
    publish(d);
  }
  EXPECT_EQ(published, 200);
  EXPECT_TRUE(waitViewers(0));
  EXPECT_FALSE(waitEvent([](const json& e) { return e["type"] == "remote.listener" && e["viewers"].empty(); })
                   .is_null());
}

TEST_F(RemoteRelay, ClosingAnEndedViewerLeavesTheConnectionThatReusedItsDescriptor) {
  enable();
  prepare({{1, "user:a"}, {2, "user:b"}});
  Session a = viewer(1, "user:a");
  auto ended = listed(peer(1));
  ASSERT_TRUE(ended);
  int descriptor;
  {
    std::lock_guard lock(ended->mutex);
    descriptor = ended->socket;
  }
  std::string endedId = ended->viewerId;
  a.client.reset();
  ASSERT_TRUE(waitViewers(0));
  Session b = viewer(2, "user:b");
  auto current = listed(peer(2));
  ASSERT_TRUE(current);
  {
    std::lock_guard lock(current->mutex);
    EXPECT_EQ(current->socket, descriptor);  // the number was taken over
  }
  remote::closeViewer(ended, 4403, "kicked");
  remote::kick(endedId);
  EXPECT_EQ(subscribe(*b.client)["type"], "subscribe-ok");
}

// A viewer whose share is revoked while its subscribe is on its way is told "revoked" and
// nothing else: a share error first would make its client connect again with a token that
// is already spent, and be refused as a replay instead of being told why it was closed.
TEST_F(RemoteRelay, AViewerRevokedDuringItsSubscribeIsToldOnlyThatItWasRevoked) {
  enable();
  publish(declare(kSource, 1));
  const std::string subscribeText = json{{"type", "live.subscribe"}, {"payload", json::object()}}.dump();
  // Replies to the subscribe may come first, but never an error; then the close.
  auto expectOnlyRevoked = [](Client& c, const std::string& share) {
    Client::Frame f = c.readFrame();
    for (; f.opcode == 1; f = c.readFrame()) EXPECT_NE(json::parse(f.payload)["type"], "error") << f.payload;
    EXPECT_EQ(std::make_tuple(f.opcode, f.closeCode(), f.closeReason()), std::make_tuple(8, 4403, std::string("revoked")))
        << share;
  };
  std::vector<Who> who;
  for (int i = 1; i <= 5; ++i) who.push_back({i, "user:r" + std::to_string(i), "r" + std::to_string(i)});
  prepare(who);
  for (size_t i = 0; i < who.size(); ++i) {
    const Who& w = who[i];
    ASSERT_EQ(remote::shareSources({{"shareId", w.share}, {"sources", {"com.test.a"}}}), (json{{"ok", true}}));
    Session s = viewer(w.n, w.subject, w.share);
    if (i + 1 < who.size()) {
      // Through the revocation itself, racing the subscribe.
      ASSERT_TRUE(s.client->sendText(subscribeText));
      EXPECT_EQ(remote::revoke({{"shareIds", {w.share}}})["closed"], 1);
    } else {
      // The same order made certain: the session has read the subscribe and waits for the
      // relay while the viewer is flagged and its share's bindings are dropped.
      auto v = listed(peer(w.n));
      ASSERT_TRUE(v);
      std::unique_lock relay(remote::state().relayMutex);
      ASSERT_TRUE(s.client->sendText(subscribeText));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      remote::closeViewer(v, 4403, "revoked");
      remote::state().shareBindings.erase(w.share);
    }
    expectOnlyRevoked(*s.client, w.share);
    s.client.reset();
    ASSERT_TRUE(waitViewers(0));
  }
}

// A viewer's ping is answered and the wait goes on: a viewer that pinged and then stayed
// silent for five seconds is still served. A frame the viewer has only begun holds neither
// the messages queued for it nor a close from another thread.
TEST_F(RemoteRelay, PingsAndUnfinishedFramesNeitherEndNorHoldTheSession) {
  enable();
  Session s = viewer(1, "user:a");
  ASSERT_EQ(subscribe(*s.client)["type"], "subscribe-ok");
  ASSERT_TRUE(s.client->send(Client::frame(9, "hi")));
  Client::Frame pong = s.client->readFrame();
  EXPECT_EQ(std::make_pair(pong.opcode, pong.payload), std::make_pair(10, std::string("hi")));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  publish(declare(kSource, 1));
  EXPECT_EQ(relayed(*s.client)["seq"], 1);
  EXPECT_EQ(request(*s.client, {{"type", "live.unsubscribe"}}), (json{{"type", "unsubscribe-ok"}}));

  ASSERT_EQ(subscribe(*s.client)["type"], "subscribe-ok");
  EXPECT_EQ(relayed(*s.client)["seq"], 1);  // the current declaration
  const std::string unsubscribe = Client::frame(1, json{{"type", "live.unsubscribe"}}.dump());
  ASSERT_TRUE(s.client->send(unsubscribe.substr(0, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  publish(frame(kSource, 2));
  EXPECT_EQ(relayed(*s.client)["seq"], 2);  // sent while the viewer's frame is unfinished
  ASSERT_TRUE(s.client->send(unsubscribe.substr(3)));
  EXPECT_EQ(next(*s.client), (json{{"type", "unsubscribe-ok"}}));

  // A close asked for while a frame is unfinished goes out at once, not after the frame's
  // own deadline.
  ASSERT_TRUE(s.client->send(unsubscribe.substr(0, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  timeval oneSecond{1, 0};
  ::setsockopt(s.client->fd(), SOL_SOCKET, SO_RCVTIMEO, &oneSecond, sizeof oneSecond);
  auto v = listed(peer(1));
  ASSERT_TRUE(v);
  remote::closeViewer(v, 4403, "kicked");
  Client::Frame kicked = s.client->readFrame();
  EXPECT_EQ(std::make_pair(kicked.opcode, kicked.closeCode()), std::make_pair(8, 4403));
}

// A plugin's session started while remote access was off: once it is switched on, a
// viewer's subscribe replays the declaration and the timing declaration kept meanwhile
// (frames of that time are not kept), before the first live frame. Viewers of a share
// see the same.
TEST_F(RemoteRelay, ASessionStartedBeforeRemoteAccessIsDeclaredToItsViewers) {
  json timing = {{"source", kSource},
                 {"provenance", "verified"},
                 {"seq", 2},
                 {"declare", {{"kind", "timing"}, {"clock", "wall"}, {"channels", json::array()}}}};
  publish(declare(kSource, 1));
  publish(timing);
  publish(frame(kSource, 3));
  publish(declare(kOther, 7));
  publish(frame(kOther, 8));
  enable();
  EXPECT_EQ(remote::shareSources({{"shareId", "team"}, {"sources", {kOther}}}), (json{{"ok", true}}));
  prepare({{1, "user:a"}, {2, "user:b", "team"}});
  struct Case {
    int n;
    std::string subject, share, source;
    std::vector<json> first;  // what the subscribe replays, in order
    int64_t liveSeq;
  } cases[] = {
      {1, "user:a", "", kSource, {declare(kSource, 1), timing}, 4},
      {2, "user:b", "team", kOther, {declare(kOther, 7)}, 9},
  };
  for (auto& c : cases) {
    Session s = viewer(c.n, c.subject, c.share);
    ASSERT_EQ(subscribe(*s.client)["type"], "subscribe-ok") << c.n;
    for (auto& m : c.first) EXPECT_EQ(relayed(*s.client), m) << c.n;
    publish(frame(c.source, c.liveSeq));
    EXPECT_EQ(relayed(*s.client), frame(c.source, c.liveSeq)) << c.n;
  }
}

// While remote access is off, a frame handed over by the hub with what it says of itself
// moves its source's state exactly as the same frame's text would, and an unverified one
// moves nothing.
TEST(RemoteHistory, FramesTheHubDescribesKeepTheSameStateAsTheirTexts) {
  auto& st = remote::state();
  auto kept = [&](bool described) {
    {
      std::lock_guard relay(st.relayMutex);
      st.sources.clear();
    }
    st.relayActive = false;
    remote::publish(declare(kSource, 1).dump());
    json unverified = frame(kOther, 5);
    unverified["provenance"] = "unverified";
    for (const json& m : {frame(kSource, 2), frame(kSource, 4), unverified, frame(kOther, 9)}) {
      if (!described) {
        remote::publish(m.dump());
        continue;
      }
      realtime::AcceptedMessage accepted{m["source"], m.dump(), m["seq"], true, m["provenance"] == "verified"};
      remote::publish(accepted);
    }
    std::lock_guard relay(st.relayMutex);
    std::vector<std::tuple<std::string, std::string, int64_t, std::string>> out;
    for (auto& [id, s] : st.sources)
      out.emplace_back(id, s.instanceId, s.lastSeq, s.declareRef ? s.declareRef->text : "");
    return out;
  };
  const auto fromTexts = kept(false);
  ASSERT_EQ(fromTexts.size(), 2u);
  EXPECT_EQ(std::get<2>(fromTexts[0]) + std::get<2>(fromTexts[1]), 4 + 9);
  EXPECT_EQ(kept(true), fromTexts);
}

// The relay's own state, without a server: the history's bounds, the source limit and a
// replay that starts before the history does.
TEST(RemoteHistory, BoundsSourceLimitAndReplayGap) {
  auto& st = remote::state();
  auto reset = [&] {
    std::lock_guard relay(st.relayMutex);
    st.sources.clear();
  };
  reset();
  st.relayActive = true;
  auto history = [&](const std::string& source) {
    std::lock_guard relay(st.relayMutex);
    std::vector<int64_t> seqs;
    auto it = st.sources.find(source);
    if (it != st.sources.end())
      for (auto& e : it->second.history) seqs.push_back(e.seq);
    return seqs;
  };
  // 6 MB within an instant: the newest entries within 4 MiB stay.
  for (int i = 1; i <= 5; ++i) publish(frame(kSource, i, 1200000));
  EXPECT_EQ(history(kSource), (std::vector<int64_t>{3, 4, 5}));
  // One entry above the byte bound stays until it is 10 s old.
  publish(frame(kOther, 1, 5000000));
  EXPECT_EQ(history(kOther), (std::vector<int64_t>{1}));
  remote::trimHistory(remote::steadyMs() + 10001);
  EXPECT_TRUE(history(kOther).empty());
  EXPECT_TRUE(history(kSource).empty());

  // A replay from before the history marks what it no longer holds.
  for (int seq = 150; seq <= 152; ++seq) publish(frame(kSource, seq));
  remote::ShareBinding b;
  {
    std::lock_guard relay(st.relayMutex);
    b.sourceId = kSource;
    b.epoch = st.sources[kSource].epoch;
  }
  bool cursorFlag;
  int64_t cursor;
  auto replay = remote::replayHistory(b, 100, cursorFlag, cursor);
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[0].gap, (json{{"reason", "sequence-skip"}, {"fromSeq", 101}, {"toSeq", 149}, {"missed", 49}}));
  EXPECT_FALSE(cursorFlag);

  // 128 live sources: a new one is dropped until one of them has ended.
  reset();
  for (int i = 0; i < 128; ++i) publish(declare("p" + std::to_string(i) + "@x", 1));
  publish(declare("late@x", 1));
  EXPECT_TRUE(history("late@x").empty());
  remote::sourceEnded("p7");
  publish(declare("late@x", 1));
  EXPECT_EQ(history("late@x"), (std::vector<int64_t>{1}));
  {
    std::lock_guard relay(st.relayMutex);
    EXPECT_FALSE(st.sources.count("p7@x"));
  }
  reset();
  st.relayActive = false;
}

// The history's byte bound holds for what it really keeps: the texts of ~6 KB telemetry
// messages, one source, far more of them than fit.
TEST(RemoteHistory, KeepsAtMostItsBoundOfMessageTextPerSource) {
  auto& st = remote::state();
  {
    std::lock_guard relay(st.relayMutex);
    st.sources.clear();
  }
  st.relayActive = true;
  const int count = 1200;  // about 7 MB
  for (int i = 1; i <= count; ++i) publish(frame(kSource, i, 6000));
  {
    std::lock_guard relay(st.relayMutex);
    const remote::SourceState& s = st.sources.at(kSource);
    uint64_t stored = 0;
    for (const remote::HistoryEntry& e : s.history) {
      EXPECT_EQ(e.size, e.message->text.size());
      stored += e.message->text.size();
    }
    EXPECT_EQ(stored, s.historyBytes);
    EXPECT_LE(stored, remote::kHistoryBytes);
    EXPECT_GT(stored, remote::kHistoryBytes - 2 * 6100);
    EXPECT_EQ(s.history.back().seq, count);
    st.sources.clear();
  }
  st.relayActive = false;
}

}  // namespace
