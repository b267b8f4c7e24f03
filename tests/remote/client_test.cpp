// The remote client against this copy's own remote-access server (in the same process, in
// the test's network namespace) and against scripted servers made by the test: what it
// connects to, its hello and subscriptions, the events it gives the pages, the retry and
// resume after a dropped connection, the server's close codes, and bounded stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "realtime/tokens.h"
#include "remote/websocket.h"
#include "remote_fixture.h"

using nlohmann::json;
using namespace remotetest;

namespace {

std::string base64Url(const std::string& bytes) {
  std::string b = kvn::base64Encode(std::string_view(bytes));
  for (char& ch : b) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// A token whose payload carries `payload` (unsigned: the client only looks into it).
std::string tokenWith(const json& payload) { return "eyJhbGciOiJFZERTQSJ9." + base64Url(payload.dump()) + ".c2ln"; }

// A listener of the test's own on one address of the namespace.
class Listener {
 public:
  Listener(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The next connection, or null after `ms`.
  std::unique_ptr<Client> accept(int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return nullptr;
    return std::make_unique<Client>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Plays the server's side of the opening handshake; returns the upgrade request.
std::string upgrade(Client& c) {
  std::string head = c.readHead();
  std::string key = remote::headerValue(head, "Sec-WebSocket-Key");
  c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         remote::websocketAccept(key) + "\r\n\r\n");
  return head;
}

std::string closePayload(int code, const std::string& reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

class RemoteClient : public RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped()) return;
    forgetSourcesAndRevocations();
  }

  // The "remote.connection" events of one connection so far, in order.
  std::vector<json> connectionEvents(const std::string& id) {
    std::lock_guard lock(eventsMutex_);
    std::vector<json> out;
    for (auto& e : events_)
      if (e["type"] == "remote.connection" && e["connectionId"] == id) out.push_back(e);
    return out;
  }
  json waitConnection(const std::string& id, const std::string& state, int ms = 8000, size_t nth = 1) {
    size_t seen = 0;
    return waitEvent(
        [&](const json& e) {
          if (e["type"] != "remote.connection" || e["connectionId"] != id || e["state"] != state) return false;
          return ++seen >= nth;
        },
        ms);
  }
  // Frames of every "remote.batch" of the connection so far, in order.
  std::vector<json> batchFrames(const std::string& id) {
    std::lock_guard lock(eventsMutex_);
    std::vector<json> out;
    for (auto& e : events_)
      if (e["type"] == "remote.batch" && e["connectionId"] == id)
        for (auto& f : e["frames"]) out.push_back(f);
    return out;
  }
  bool waitFrameSeq(const std::string& id, int64_t seq, int ms = 5000) {
    for (int i = 0; i < ms / 20; ++i) {
      for (auto& f : batchFrames(id))
        if (f.contains("frame") && f["seq"] == seq) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string onlyViewerId() {
    json viewers = remote::status()["viewers"];
    return viewers.size() == 1 ? viewers[0]["viewerId"].get<std::string>() : "";
  }
};

TEST(RemoteClientAddress, OnlyLanAndVpnAddressesWithAPortAreTaken) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"192.168.1.20:51515", true, "192.168.1.20", 51515},
      {"10.0.0.1:1", true, "10.0.0.1", 1},
      {"172.31.255.255:65535", true, "172.31.255.255", 65535},
      {"100.64.0.9:51515", true, "100.64.0.9", 51515},  // vpn
      {"[10.1.2.3]:51515", true, "10.1.2.3", 51515},
      {"10.1.2.3:051515", true, "10.1.2.3", 51515},
      {"192.168.1.20", false, "", 0},          // no port
      {"192.168.1.20:", false, "", 0},
      {"192.168.1.20:0", false, "", 0},
      {"192.168.1.20:65536", false, "", 0},
      {"192.168.1.20:99999999999999999999", false, "", 0},
      {"192.168.1.20:80a", false, "", 0},
      {"korvane.local:51515", false, "", 0},   // host name
      {"8.8.8.8:51515", false, "", 0},         // public
      {"127.0.0.1:51515", false, "", 0},       // loopback
      {"169.254.1.1:51515", false, "", 0},     // link-local
      {"172.32.0.1:51515", false, "", 0},
      {"100.128.0.1:51515", false, "", 0},
      {"010.1.2.3:51515", false, "", 0},       // leading zero
      {"10.1.2:51515", false, "", 0},
      {"10.1.2.3.4:51515", false, "", 0},
      {"10.1.2.256:51515", false, "", 0},
      {"[10.1.2.3]51515", false, "", 0},
      {"[10.1.2.3]:", false, "", 0},
      {"[::1]:51515", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(remote::parseAddress(c.text, host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(host, int(port)), std::make_pair(std::string(c.host), c.port)) << c.text;
    }
  }
  std::string host;
  EXPECT_FALSE(remote::parseAddress("10.1.2.3:" + std::string(100, '1'), host));
}

TEST(RemoteClientAddress, ConnectRefusesWithoutIdTokenOrUsableAddress) {
  const std::string noAddr = tokenWith({{"sub", "user:a"}, {"addr", json::array({"8.8.8.8:51515", 7})}});
  struct Case {
    std::string id, token;
    std::vector<std::string> addresses;
    std::string code;
  };
  const Case cases[] = {
      {"", "t", {"10.0.0.1:51515"}, "request_invalid"},
      {"c", "", {"10.0.0.1:51515"}, "request_invalid"},
      {"c", "t", {}, "E_REMOTE_UNREACHABLE"},  // no addresses, token not readable
      {"c", noAddr, {}, "E_REMOTE_UNREACHABLE"},
      {"c", "a.!!!.b", {}, "E_REMOTE_UNREACHABLE"},
      {"c", "t", {"8.8.8.8:51515", "host:1", "10.0.0.1"}, "E_REMOTE_UNREACHABLE"},
  };
  for (const Case& c : cases) EXPECT_EQ(remote::connect(c.id, c.token, c.addresses, json::object(), 20), c.code);
  EXPECT_EQ(remote::renew("", "t"), "request_invalid");
  EXPECT_EQ(remote::renew("nobody", "t"), "E_SHARE_UNKNOWN");
  EXPECT_EQ(remote::addressesFromToken(tokenWith({{"addr", json::array({"8.8.8.8:1", "192.168.3.4:5", "10.0.0.1:2"})}})),
            std::vector<std::string>{"192.168.3.4:5"});
  EXPECT_EQ(remote::closeCodeForError("E_TOKEN_REVOKED"), 4403);
  EXPECT_EQ(remote::closeCodeForError("E_VIEWER_LIMIT"), 4403);
  EXPECT_EQ(remote::closeCodeForError("E_TOKEN_EXPIRED"), 4401);
  EXPECT_EQ(remote::closeCodeForError("E_ROLE_DENIED"), 4401);
  EXPECT_EQ(remote::closeCodeForError("E_SCOPE_DENIED"), 4401);
  EXPECT_EQ(remote::closeCodeForError("E_RATE_LIMITED"), 0);
}

// The own server: hello with the viewer token, the relayed telemetry as "remote.batch", a
// restart of remote access reported with its close code and a new connection with the
// renewed token resumed after the last sequence received, and a kick seen with its code.
TEST_F(RemoteClient, WatchesTheServerResumesAfterARestartAndSeesTheKick) {
  enable();
  auto tokens = mint({claims(1, "user:alice"), claims(2, "user:alice")});
  publish(declare(kSource, 1));
  publish(frame(kSource, 2));
  ASSERT_EQ(remote::connect("c1", tokens[0], {kHost}, json::object(), 20), "");
  json connected = waitConnection("c1", "connected");
  ASSERT_FALSE(connected.is_null());
  EXPECT_EQ(connected, json({{"type", "remote.connection"}, {"connectionId", "c1"}, {"state", "connected"}, {"addr", kHost}}));
  ASSERT_TRUE(waitFrameSeq("c1", 2));
  publish(frame(kSource, 3));
  ASSERT_TRUE(waitFrameSeq("c1", 3));
  json batch = waitEvent([](const json& e) { return e["type"] == "remote.batch"; });
  EXPECT_EQ(batch["shareId"], "");

  // The first token's id is spent by its hello: the page renews it.
  ASSERT_EQ(remote::renew("c1", tokens[1]), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  remote::setEnabled(true, 0);  // restart: the viewer is closed with 4001, which is final
  json stopped = waitConnection("c1", "closed");
  EXPECT_EQ(std::make_pair(stopped["code"], stopped["reason"]), std::make_pair(json(4001), json("remote_access_disabled")));
  publish(frame(kSource, 4));
  publish(frame(kSource, 5));
  // The page connects again with the renewed token, resuming after the last sequence it got.
  ASSERT_EQ(remote::connect("c1", tokens[1], {kHost}, json{{kSource, 3}}, 20), "");
  ASSERT_FALSE(waitConnection("c1", "connected", 8000, 2).is_null());
  ASSERT_TRUE(waitFrameSeq("c1", 5));
  std::vector<int64_t> seqs;
  for (auto& f : batchFrames("c1"))
    if (f.contains("frame")) seqs.push_back(f["seq"]);
  EXPECT_EQ(seqs, (std::vector<int64_t>{2, 3, 4, 5}));  // nothing twice, nothing missing

  std::string id = onlyViewerId();
  ASSERT_FALSE(id.empty());
  remote::kick(id);
  json closed = waitEvent([](const json& e) {
    return e["type"] == "remote.connection" && e["connectionId"] == "c1" && e["state"] == "closed" && e["code"] == 4403;
  });
  EXPECT_EQ(closed, json({{"type", "remote.connection"},
                          {"connectionId", "c1"},
                          {"state", "closed"},
                          {"addr", kHost},
                          {"code", 4403},
                          {"reason", "kicked"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto events = connectionEvents("c1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "closed");  // a kick is final: nothing tried after it
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const json& e) { return e["state"] == "closed"; }), 2);
}

// Refusals the server answers with an error end the connection with the error's close
// code, and the other addresses are not tried; revocation closes with the server's code.
TEST_F(RemoteClient, RefusedTokenAndRevocationAreFinalWithTheirCodes) {
  enable();
  json expired = claims(3, "user:bob");
  expired["exp"] = now_ / 1000 - 600;
  auto tokens = mint({expired, claims(4, "user:bob")});
  const std::vector<std::string> both = {kHost, "172.20.0.5:51515"};
  ASSERT_EQ(remote::connect("x", tokens[0], both, json::object(), 20), "");
  json closed = waitConnection("x", "closed");
  EXPECT_EQ(closed["code"], 4401);
  EXPECT_EQ(closed["reason"], "E_TOKEN_EXPIRED");
  EXPECT_EQ(closed["addr"], kHost);
  for (auto& e : connectionEvents("x")) EXPECT_NE(e["addr"], both[1]);

  ASSERT_EQ(remote::connect("y", tokens[1], both, json::object(), 20), "");
  ASSERT_FALSE(waitConnection("y", "connected").is_null());
  EXPECT_EQ(remote::revoke({{"all", true}})["closed"], 1);
  closed = waitConnection("y", "closed");
  EXPECT_EQ(std::make_pair(closed["code"], closed["reason"]), std::make_pair(json(4403), json("revoked")));
}

TEST_F(RemoteClient, UnreachableAddressesAreTriedInOneOrderedPass) {
  const std::vector<std::string> addresses = {"192.168.7.9:6100", "172.20.0.5:6101"};  // nobody listens
  ASSERT_EQ(remote::connect("u", "t.e.s", addresses, json::object(), 20), "");
  ASSERT_FALSE(waitConnection("u", "closed").is_null());
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& e : connectionEvents("u")) seen.emplace_back(e["state"], e.value("addr", ""));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"connecting", addresses[0]},
                                                                    {"connecting", addresses[0]},
                                                                    {"connecting", addresses[1]},
                                                                    {"closed", addresses[0]}}));
  json closed = connectionEvents("u").back();
  EXPECT_EQ(closed["reason"], "E_REMOTE_UNREACHABLE");
  EXPECT_FALSE(closed.contains("code"));
}

// The address from the token is used when the request names none; a scripted server sees
// the upgrade and hello, subscribes per source without the share capability, and its
// frames reach the pages only when verified.
TEST_F(RemoteClient, ScriptedServerSeesTheProtocolAndOnlyVerifiedFramesPass) {
  Listener server("192.168.7.9", 6001);
  ASSERT_TRUE(server.ok());
  const std::string token = tokenWith({{"addr", json::array({"8.8.8.8:51515", "192.168.7.9:6001"})}});
  json resume = {{"srcA", 57}, {"srcB", "x"}};
  ASSERT_EQ(remote::connect("f", token, {}, resume, 5), "");
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  std::string head = upgrade(*peer);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET / HTTP/1.1");
  EXPECT_EQ(remote::headerValue(head, "Host"), "192.168.7.9:6001");
  EXPECT_EQ(remote::headerValue(head, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(remote::headerValue(head, "Origin"), "");
  auto key = realtime::base64UrlDecode(remote::headerValue(head, "Sec-WebSocket-Key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);

  Client::Frame hello = peer->readFrame();
  EXPECT_TRUE(hello.masked);
  EXPECT_EQ(hello.payload, R"({"payload":{"protocol":2,"role":"viewer","token":")" + token + R"("},"type":"hello"})");
  peer->send(Client::frame(1, R"({"type":"hello-ok","payload":{"protocol":2,"shareId":"sh","capabilities":[]}})", false));
  EXPECT_EQ(peer->readFrame().payload, R"({"payload":{"fromSeq":57,"maxHz":5,"source":"srcA"},"type":"live.subscribe"})");
  EXPECT_EQ(peer->readFrame().payload, R"({"payload":{"maxHz":5,"source":"srcB"},"type":"live.subscribe"})");
  ASSERT_FALSE(waitConnection("f", "connected").is_null());

  json unverified = {{"type", "rt.batch"}, {"frames", json::array({{{"source", "srcA"}, {"seq", 90}, {"provenance", "page"}}})}};
  json mixed = {{"type", "rt.batch"},
                {"frames", json::array({{{"source", "srcA"}, {"seq", 41}, {"provenance", "verified"}},
                                        {{"source", "srcC"}, {"seq", 7}, {"provenance", "verified"}},
                                        "not an object"})}};
  for (const json& m : {unverified, json::array({1, 2}), json({{"type", 5}}), mixed})
    peer->send(Client::frame(1, m.dump(), false));
  peer->send(Client::frame(1, R"({"type":"rt.source","payload":{"source":"srcA","state":"ended","lastSeq":57}})", false));
  json ended = waitEvent([](const json& e) { return e["type"] == "remote.source"; });
  EXPECT_EQ(ended, json({{"type", "remote.source"},
                         {"connectionId", "f"},
                         {"shareId", "sh"},
                         {"source", "srcA"},
                         {"state", "ended"},
                         {"lastSeq", 57}}));
  auto frames = batchFrames("f");
  ASSERT_EQ(frames.size(), 2u);  // the unverified frame and the non-object never reach the page
  EXPECT_EQ(frames[0]["seq"], 41);
  {
    auto& st = remote::state();
    std::lock_guard lock(st.mutex);
    ASSERT_EQ(st.outConns.size(), 1u);
    std::lock_guard c(st.outConns[0]->mutex);
    EXPECT_EQ(st.outConns[0]->resume, json({{"srcA", 57}, {"srcB", "x"}, {"srcC", 7}}));
  }
  // The server's close frame is reported with its code and reason and is final.
  peer->send(Client::frame(8, closePayload(4403, "kicked"), false));
  json closed = waitConnection("f", "closed");
  EXPECT_EQ(std::make_pair(closed["code"], closed["reason"]), std::make_pair(json(4403), json("kicked")));
  EXPECT_FALSE(server.accept(1500));
}

// A server that accepts and never answers holds nothing: the hello deadline ends the
// session, and a disconnect in the middle of a wait returns at once with "closed".
TEST_F(RemoteClient, SilentServersNeitherHoldTheThreadNorTheDisconnect) {
  Listener mute("192.168.7.9", 6002);
  ASSERT_TRUE(mute.ok());
  ASSERT_EQ(remote::connect("m", "t.e.s", {"192.168.7.9:6002"}, json::object(), 20), "");
  auto peer = mute.accept();
  ASSERT_TRUE(peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waiting for the 101 reply
  auto t0 = std::chrono::steady_clock::now();
  remote::disconnect("m");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(connectionEvents("m").back()["state"], "closed");

  // Upgraded, then silent after the hello: the session ends by itself.
  Listener quiet("192.168.7.9", 6003);
  ASSERT_TRUE(quiet.ok());
  ASSERT_EQ(remote::connect("q", "t.e.s", {"192.168.7.9:6003"}, json::object(), 20), "");
  auto p2 = quiet.accept();
  ASSERT_TRUE(p2);
  upgrade(*p2);
  EXPECT_EQ(p2->readFrame().opcode, 1);
  json closed = waitConnection("q", "closed", 6000);
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["reason"], "E_REMOTE_UNREACHABLE");
}

// The server stopping its remote access (close code 4001) ends the connection like a
// refusal: "closed" with the code and the reason, and no second try.
TEST_F(RemoteClient, CloseCode4001IsFinal) {
  Listener server("192.168.7.9", 6005);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(remote::connect("s", "t.e.s", {"192.168.7.9:6005"}, json::object(), 20), "");
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  upgrade(*peer);
  EXPECT_EQ(peer->readFrame().opcode, 1);
  peer->send(Client::frame(1, R"({"type":"hello-ok","payload":{"capabilities":["remoteShareSources"]}})", false));
  EXPECT_EQ(peer->readFrame().opcode, 1);
  ASSERT_FALSE(waitConnection("s", "connected").is_null());
  peer->send(Client::frame(8, closePayload(4001, "remote_access_disabled"), false));
  json closed = waitConnection("s", "closed");
  EXPECT_EQ(closed, json({{"type", "remote.connection"},
                          {"connectionId", "s"},
                          {"state", "closed"},
                          {"addr", "192.168.7.9:6005"},
                          {"code", 4001},
                          {"reason", "remote_access_disabled"}}));
  EXPECT_FALSE(server.accept(2500));
  auto events = connectionEvents("s");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const json& e) { return e["state"] == "connecting"; }), 2);
}

// A server that upgrades, takes the hello and then sends only binary frames does not hold
// the client past its wait for the hello-ok.
TEST_F(RemoteClient, FramesOtherThanTheHelloOkDoNotExtendItsWait) {
  Listener server("192.168.7.9", 6006);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(remote::connect("b", "t.e.s", {"192.168.7.9:6006"}, json::object(), 20), "");
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  upgrade(*peer);
  EXPECT_EQ(peer->readFrame().opcode, 1);
  const int64_t start = remote::steadyMs();
  bool dropped = false;
  while (!dropped && remote::steadyMs() - start < 6000) {
    if (!peer->send(Client::frame(2, "x", false))) {
      dropped = true;
      break;
    }
    pollfd p{peer->fd(), POLLIN, 0};
    if (::poll(&p, 1, 30) > 0) dropped = peer->closedByPeer();
  }
  EXPECT_TRUE(dropped);  // the client closed while the frames still came
  json closed = waitConnection("b", "closed");
  EXPECT_EQ(closed["reason"], "E_REMOTE_UNREACHABLE");
}

// Plays a server up to the client's subscription (with the share capability), which goes
// to `subscription`.
std::unique_ptr<Client> subscribed(Listener& server, std::string* subscription = nullptr) {
  auto peer = server.accept();
  if (!peer) return nullptr;
  upgrade(*peer);
  if (peer->readFrame().opcode != 1) return nullptr;
  peer->send(Client::frame(1, R"({"type":"hello-ok","payload":{"capabilities":["remoteShareSources"]}})", false));
  Client::Frame subscribe = peer->readFrame();
  if (subscribe.opcode != 1) return nullptr;
  if (subscription) *subscription = subscribe.payload;
  return peer;
}

// A server that sends "rt.batch" texts as fast as it can is held to the rate the client
// asked for: the pages get at most maxHz batches a second (and a few at once), fewer when
// the frames are large (the server's own volume bound), frames merged to the latest of each
// source with what they replace marked as a "backpressure-merge" gap, every declare in its
// place before the frames that follow it, the latest frame of each source in the end, and
// the resume point at the last sequence number the pages were given: the subscription of
// the next session resumes from there.
TEST_F(RemoteClient, AFloodingServerIsHeldToTheRateWithTheLatestFramePerSource) {
  struct Case {
    const char* id;
    int port;
    size_t pad;  // frame size
  };
  for (const Case& k : {Case{"large", 6007, 60000}, Case{"small", 6009, 100}}) {
    SCOPED_TRACE(k.id);
    Listener server("192.168.7.9", k.port);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(remote::connect(k.id, "t.e.s", {"192.168.7.9:" + std::to_string(k.port)}, json::object(), 20), "");
    auto peer = subscribed(server);
    ASSERT_TRUE(peer);
    ASSERT_FALSE(waitConnection(k.id, "connected").is_null());

    // Sources A and B in turn; every 40th message of A is a declare, which A's later frames name.
    const std::string pad(k.pad, 'x');
    std::map<std::string, int64_t> lastSeq;
    std::map<std::string, std::vector<int64_t>> sentFrames;
    std::vector<int64_t> sentDeclares;
    int64_t declareId = 0;
    // At least 0.8 s, and until the flood is several times what maxHz lets through (a
    // sanitizer build on a busy machine reads it more slowly), up to 5 s.
    const size_t enough = 5u * 20 * 800 / 1000;
    const int64_t start = remote::steadyMs();
    for (int i = 0; remote::steadyMs() - start < 800 ||
                    (sentFrames["A"].size() + sentFrames["B"].size() <= enough && remote::steadyMs() - start < 5000);
         ++i) {
      const std::string source = i % 2 ? "B" : "A";
      const int64_t seq = ++lastSeq[source];
      json element = {{"source", source}, {"provenance", "verified"}, {"seq", seq}};
      if (source == "A" && seq % 40 == 1) {
        element["declare"] = {{"id", ++declareId}};
        sentDeclares.push_back(seq);
      } else {
        element["frame"] = {{"decl", declareId}, {"pad", pad}};
        sentFrames[source].push_back(seq);
      }
      json batch = {{"type", "rt.batch"}, {"frames", json::array({element})}};
      ASSERT_TRUE(peer->send(Client::frame(1, batch.dump(), false)));
    }
    // A flood indeed: several times what maxHz lets through (in sanitizer builds too).
    ASSERT_GT(sentFrames["A"].size() + sentFrames["B"].size(), enough);
    for (auto& [source, frames] : sentFrames) ASSERT_TRUE(waitFrameSeq(k.id, frames.back(), 3000)) << source;
    const int64_t elapsed = remote::steadyMs() - start;

    size_t batches = 0;
    {
      std::lock_guard lock(eventsMutex_);
      for (auto& e : events_) batches += e["type"] == "remote.batch" && e["connectionId"] == k.id;
    }
    EXPECT_LE(batches, static_cast<size_t>(20 * elapsed / 1000 + remote::kOutBurstEvents + 1)) << elapsed << " ms";

    std::map<std::string, int64_t> given;  // the last seq per source the pages got
    std::map<std::string, int64_t> givenFrame;
    std::vector<int64_t> declares;
    int64_t currentDeclare = 0;
    for (const json& f : batchFrames(k.id)) {
      const std::string source = f["source"];
      const int64_t seq = f["seq"];
      ASSERT_GT(seq, given[source]) << source;  // in order, nothing twice
      given[source] = seq;
      if (f.contains("declare")) {
        declares.push_back(seq);
        currentDeclare = f["declare"]["id"];
        continue;
      }
      if (source == "A") {
        EXPECT_EQ(f["frame"]["decl"], currentDeclare) << seq;
      }
      // The frames of this source between the previous one given and this one were merged:
      // the gap runs from the first of them to just before this one.
      std::vector<int64_t> skipped;
      for (int64_t s : sentFrames[source])
        if (s > givenFrame[source] && s < seq) skipped.push_back(s);
      givenFrame[source] = seq;
      const json* gap = f.contains("gap") ? &f["gap"] : nullptr;
      if (skipped.empty()) {
        EXPECT_EQ(gap, nullptr) << seq;
      } else {
        ASSERT_NE(gap, nullptr) << source << " " << seq;
        EXPECT_EQ(*gap, json({{"reason", "backpressure-merge"},
                              {"fromSeq", skipped.front()},
                              {"toSeq", seq - 1},
                              {"missed", seq - skipped.front()}}));
      }
    }
    EXPECT_EQ(declares, sentDeclares);  // declares are never merged away
    EXPECT_EQ(given, lastSeq);
    // Dropped by the network: the client comes back resuming after what the pages got.
    peer.reset();
    std::string subscription;
    ASSERT_TRUE(subscribed(server, &subscription));
    EXPECT_EQ(json::parse(subscription), json({{"type", "live.subscribe"},
                                               {"payload", {{"maxHz", 20}, {"resume", lastSeq}}}}));
    remote::disconnect(k.id);
  }
}

// A server that floods with what cannot be merged (declares) is not held without bound:
// past what a pacing server could have sent, the client ends the session.
TEST_F(RemoteClient, AServerFloodingDeclaresIsDropped) {
  Listener server("192.168.7.9", 6008);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(remote::connect("fd", "t.e.s", {"192.168.7.9:6008"}, json::object(), 20), "");
  auto peer = subscribed(server);
  ASSERT_TRUE(peer);
  const std::string pad(60000, 'x');
  bool dropped = false;
  const int64_t start = remote::steadyMs();
  for (int64_t seq = 1; !dropped && remote::steadyMs() - start < 3000; ++seq) {
    json element = {{"source", "A"}, {"provenance", "verified"}, {"seq", seq}, {"declare", {{"pad", pad}}}};
    dropped = !peer->send(Client::frame(1, json({{"type", "rt.batch"}, {"frames", json::array({element})}}).dump(), false));
    pollfd p{peer->fd(), POLLIN, 0};
    if (!dropped && ::poll(&p, 1, 0) > 0) dropped = peer->closedByPeer();
  }
  EXPECT_TRUE(dropped);
  // At most the burst, a second's volume and what was held when the session ended.
  EXPECT_LE(batchFrames("fd").size() * pad.size(), remote::kOutBurstBytes + remote::kWindowBytes + remote::kOutHeldBytes);
  remote::disconnect("fd");
}

// A renew asked for before the hello-ok is not sent, but the next hello carries it; one
// asked for while connected goes out as "renew".
TEST_F(RemoteClient, RenewGoesToTheNextHelloOrToTheRunningSession) {
  Listener server("192.168.7.9", 6004);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(remote::connect("r", "old.t.k", {"192.168.7.9:6004"}, json::object(), 20), "");
  auto first = server.accept();
  ASSERT_TRUE(first);
  upgrade(*first);
  EXPECT_NE(first->readFrame().payload.find("old.t.k"), std::string::npos);
  ASSERT_EQ(remote::renew("r", "new.t.k"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  first->send(Client::frame(1, R"({"type":"hello-ok","payload":{"capabilities":["remoteShareSources"]}})", false));
  EXPECT_EQ(first->readFrame().payload, R"({"payload":{"maxHz":20,"resume":{}},"type":"live.subscribe"})");
  ASSERT_FALSE(waitConnection("r", "connected").is_null());
  ASSERT_EQ(remote::renew("r", "newer.t.k"), "");
  EXPECT_EQ(first->readFrame().payload, R"({"payload":{"token":"newer.t.k"},"type":"renew"})");
  first.reset();  // dropped by the network: tried again with the newest token
  auto second = server.accept();
  ASSERT_TRUE(second);
  upgrade(*second);
  EXPECT_NE(second->readFrame().payload.find("newer.t.k"), std::string::npos);
  remote::disconnect("r");
  json closed = connectionEvents("r").back();
  EXPECT_EQ(closed["state"], "closed");
}

}  // namespace
