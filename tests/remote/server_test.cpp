// The remote-access server: addresses, settings, enabling, the upgrade checks, the hello,
// the viewer limits, the lock-out, slow peers and termination with viewers connected.

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "remote/websocket.h"
#include "remote_fixture.h"

using nlohmann::json;
using namespace remotetest;

namespace {

class RemoteServer : public RemoteFixture {};

TEST_F(RemoteServer, AddressListAndItsChanges) {
  std::vector<remote::LocalAddress> expected = {{kLan, "lan"},          {"172.20.0.5", "lan"},  {"192.168.7.9", "lan"},
                                                {"100.64.3.4", "vpn"},  {"172.31.255.1", "lan"}, {"100.127.0.1", "vpn"}};
  EXPECT_EQ(remote::listAddresses(), expected);
  enable();
  EXPECT_EQ(remote::status()["addresses"].size(), expected.size());
  // A new address is announced by the accept thread within its 5-second look.
  ASSERT_TRUE(remotetest::runIp("addr add 10.77.0.1/32 dev lo"));
  json e = waitEvent(
      [](const json& ev) { return ev["type"] == "remote.listener" && ev["addresses"].size() == 7; }, 12000);
  EXPECT_EQ(e["addresses"].back(), (json{{"ip", "10.77.0.1"}, {"kind", "lan"}}));
  // No more than 16 are listed.
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(remotetest::runIp("addr add 10.88.0." + std::to_string(i) + "/32 dev lo"));
  auto many = remote::listAddresses();
  EXPECT_EQ(many.size(), 16u);
  EXPECT_EQ(many.back().ip, "10.88.0.9");
  for (int i = 1; i <= 20; ++i) remotetest::runIp("addr del 10.88.0." + std::to_string(i) + "/32 dev lo");
  remotetest::runIp("addr del 10.77.0.1/32 dev lo");
}

TEST_F(RemoteServer, SettingsAtLaunch) {
  auto file = home_.path() / ".local/share/Korvane/remote-access.json";
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::string content;
    bool listens;
    std::string after;  // the file afterwards
  } cases[] = {
      {"port rewritten", R"({"enabled":true,"port":8080,"v":1})", true, R"({"enabled":true,"port":51515,"v":1})"},
      {"enabled text", R"({"enabled":"yes","port":8080})", false, R"({"enabled":"yes","port":8080})"},
      {"disabled, port fixed", R"({"enabled":false,"port":1})", false, R"({"enabled":false,"port":51515,"v":1})"},
      {"port text", R"({"enabled":true,"port":"x"})", true, R"({"enabled":true,"port":"x"})"},
      {"not an object", "[true]", false, "[true]"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), false,
       std::string(5000, '[') + std::string(5000, ']')},
      {"malformed", "{\"enabled\":true", false, "{\"enabled\":true"},
  };
  for (auto& c : cases) {
    { std::ofstream(file) << c.content; }
    size_t before = eventCount();
    remote::startFromSettings();
    json s = remote::status();
    EXPECT_EQ(s["port"] == 51515, c.listens) << c.name;
    EXPECT_EQ(eventCount() > before, c.listens) << c.name;
    std::string after;
    kvn::readFile(file, after);
    EXPECT_EQ(after, c.after) << c.name;
    remote::stop();
  }
}

TEST_F(RemoteServer, EnableDisableRestartAndStatus) {
  auto file = home_.path() / ".local/share/Korvane/remote-access.json";
  remote::setEnabled(true, 8080);
  json s = remote::status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["port"], 51515);
  EXPECT_EQ(s["networkCategory"], "unknown");
  EXPECT_FALSE(s.contains("error"));
  std::string saved;
  ASSERT_TRUE(kvn::readFile(file, saved));
  EXPECT_EQ(saved, R"({"enabled":true,"port":51515,"v":1})");
  EXPECT_FALSE(waitEvent([](const json& e) { return e["type"] == "remote.listener" && e["port"] == 51515; }).is_null());

  // A viewer is listed in the status and in an event.
  auto tokens = mint({claims(1, "user:alice")});
  Session v = open(peer(1), hello(tokens[0]));
  ASSERT_EQ(v.first.opcode, 1);
  json ok = json::parse(v.first.payload);
  EXPECT_EQ(ok, (json{{"type", "hello-ok"},
                      {"payload",
                       {{"protocol", 2},
                        {"role", "viewer"},
                        {"scopes", {"live.subscribe"}},
                        {"connId", ok["payload"]["connId"]},
                        {"capabilities", {"remoteShareSources"}},
                        {"shareId", ""}}}}));
  EXPECT_EQ(ok["payload"]["connId"].get<std::string>().rfind("rv", 0), 0u);
  json admittedEvent = waitEvent([](const json& e) { return e["viewers"].size() == 1; });
  EXPECT_EQ(admittedEvent["type"], "remote.listener");
  EXPECT_EQ(admittedEvent["viewers"][0]["ip"], peer(1));
  json listed = remote::status()["viewers"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["account"], "alice");
  EXPECT_EQ(listed[0]["ip"], peer(1));
  EXPECT_EQ(listed[0]["name"], "Viewer 1");
  EXPECT_EQ(listed[0]["sinceMs"], now_);

  // Enabling again restarts: the viewer is closed with 4001.
  remote::setEnabled(true, 51515);
  Client::Frame closing = v.client->readFrame();
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), 4001);
  EXPECT_EQ(closing.closeReason(), "remote_access_disabled");
  EXPECT_EQ(remote::status()["port"], 51515);

  // Disabling: port null, file saved, no error.
  remote::setEnabled(false, 0);
  s = remote::status();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_TRUE(s["port"].is_null());
  EXPECT_EQ(s["addresses"].size(), 6u);
  ASSERT_TRUE(kvn::readFile(file, saved));
  EXPECT_EQ(saved, R"({"enabled":false,"port":51515,"v":1})");
  Client refused(peer(2), kLan, 51515);
  EXPECT_FALSE(refused.connected());
}

TEST_F(RemoteServer, PortInUseIsABindErrorClearedByDisabling) {
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // connections of earlier tests may linger in TIME_WAIT
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(51515);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  remote::setEnabled(true, 0);
  json s = remote::status();
  EXPECT_EQ(s["error"], "E_REMOTE_BIND");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_TRUE(s["port"].is_null());
  ::close(blocker);
  remote::setEnabled(false, 0);
  EXPECT_FALSE(remote::status().contains("error"));
  remote::setEnabled(true, 0);
  EXPECT_EQ(remote::status()["port"], 51515);
}

TEST_F(RemoteServer, UpgradeChecks) {
  enable();
  struct Case {
    const char* name;
    std::string request;
    bool upgraded;
  } cases[] = {
      {"valid", upgradeRequest(kHost), true},
      {"vpn address", upgradeRequest("100.64.3.4:51515"), true},
      {"origin", upgradeRequest(kHost, "Origin: http://x\r\n"), false},
      {"origin any case", upgradeRequest(kHost, "oRiGiN: null\r\n"), false},
      {"localhost", upgradeRequest("localhost:51515"), false},
      {"loopback", upgradeRequest("127.0.0.1:51515"), false},
      {"listed address, other port", upgradeRequest(kLan + ":8080"), false},
      {"no port", upgradeRequest(kLan), false},
      {"unlisted address", upgradeRequest("198.51.100.7:51515"), false},
      {"post", upgradeRequest(kHost, "", "POST"), false},
      {"no key", "GET / HTTP/1.1\r\nHost: " + kHost + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"no upgrade", "GET / HTTP/1.1\r\nHost: " + kHost + "\r\n\r\n", false},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", false},
  };
  int n = 1;
  for (auto& c : cases) {
    Client client(peer(n++), kLan, 51515);
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.request);
    std::string head = client.readHead();
    EXPECT_EQ(upgraded(head), c.upgraded) << c.name << ": " << head;
    if (c.upgraded) EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    else EXPECT_EQ(head, "") << c.name;  // refused without any answer
  }
}

TEST_F(RemoteServer, HelloRefusals) {
  enable();
  json expired = claims(2, "user:bob");
  expired["exp"] = now_ / 1000 - 100;
  json wrongAudience = claims(3, "user:bob");
  wrongAudience["aud"] = "kvn-install:other/x";
  auto tokens = mint({claims(1, "user:bob"), expired, wrongAudience, claims(999, "user:bob"), claims(4, "user:bob")});
  // The first token is used once, so its second presentation is a replay.
  Session used = open(peer(30), hello(tokens[4]));
  ASSERT_EQ(json::parse(used.first.payload)["type"], "hello-ok");
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  } cases[] = {
      {"type", hello(tokens[0], 2, "viewer", "hi"), "E_ROLE_DENIED"},
      {"role", hello(tokens[0], 2, "source"), "E_ROLE_DENIED"},
      {"protocol 1", hello(tokens[0], 1), "E_ROLE_DENIED"},
      {"protocol absent", json{{"type", "hello"}, {"payload", {{"token", tokens[0]}, {"role", "viewer"}}}}.dump(),
       "E_ROLE_DENIED"},
      {"not JSON", "hello", "E_ROLE_DENIED"},
      {"array", "[1,2]", "E_ROLE_DENIED"},
      {"deep nesting", "{\"type\":\"hello\",\"x\":" + std::string(30000, '[') + std::string(30000, ']') + "}",
       "E_ROLE_DENIED"},
      {"token number", json{{"type", "hello"}, {"payload", {{"token", 5}, {"role", "viewer"}, {"protocol", 2}}}}.dump(),
       "E_TOKEN_SIGNATURE"},
      {"bad signature", hello(tokens[0].substr(0, tokens[0].size() - 4) + "AAAA"), "E_TOKEN_SIGNATURE"},
      {"expired", hello(tokens[1]), "E_TOKEN_EXPIRED"},
      {"audience", hello(tokens[2]), "E_TOKEN_AUDIENCE"},
      {"revoked jti", hello(tokens[3]), "E_TOKEN_REVOKED"},
      {"replay", hello(tokens[4]), "E_TOKEN_REPLAY"},
  };
  int n = 1;
  for (auto& c : cases) {
    Session s = open(peer(n++), c.text);
    ASSERT_TRUE(upgraded(s.head)) << c.name;
    ASSERT_EQ(s.first.opcode, 1) << c.name;
    EXPECT_EQ(json::parse(s.first.payload), (json{{"type", "error"}, {"code", c.code}})) << c.name;
    Client::Frame close = s.client->readFrame();
    EXPECT_EQ(close.opcode, 8) << c.name;
    EXPECT_EQ(close.closeCode(), 4401) << c.name;
    EXPECT_EQ(close.closeReason(), c.code) << c.name;
    EXPECT_TRUE(s.client->closedByPeer()) << c.name;
  }
  // A valid hello after the deadline is too late.
  Client late(peer(40), kLan, 51515);
  late.send(upgradeRequest(kHost));
  ASSERT_TRUE(upgraded(late.readHead()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  late.sendText(hello(tokens[0]));
  EXPECT_EQ(late.readFrame().opcode, -1);
}

// Frames sent instead of a hello hold nothing: binary data ends the handshake at once and
// pings do not move the hello's deadline, one second after the 101 reply. Both count as
// failed handshakes, so five such connections lock their address.
TEST_F(RemoteServer, FramesBeforeTheHelloNeitherHoldTheConnectionNorGoUncounted) {
  enable();
  auto tokens = mint({claims(1, "user:a")});
  struct Case {
    const char* name;
    uint8_t opcode;
    int source;
  } cases[] = {{"binary", 2, 5}, {"ping", 9, 6}};
  for (auto& c : cases) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      Client client(peer(c.source), kLan, 51515);
      client.send(upgradeRequest(kHost));
      ASSERT_TRUE(upgraded(client.readHead())) << c.name;
      // A frame every 0.4 s; the server must have closed by the fourth (1.6 s after the 101).
      bool closed = false;
      for (int k = 0; k < 4 && !closed; ++k) {
        if (!client.send(Client::frame(c.opcode, "x"))) {
          closed = true;  // the server has already gone
          break;
        }
        pollfd p{client.fd(), POLLIN, 0};
        for (int64_t until = remote::steadyMs() + 400; !closed && ::poll(&p, 1, 400) > 0;) {
          Client::Frame f = client.readFrame();  // pongs, until the end of the stream
          closed = f.opcode == -1;
          if (remote::steadyMs() >= until) break;
        }
      }
      EXPECT_TRUE(closed) << c.name << " " << attempt;
    }
    Session locked = open(peer(c.source), hello(tokens[0]));
    EXPECT_EQ(locked.head, "") << c.name;
  }
}

TEST_F(RemoteServer, ViewerLimitsAreAtomicAndNotCounted) {
  enable();
  std::vector<json> list;
  for (int i = 1; i <= 8; ++i) list.push_back(claims(i, "user:u" + std::to_string(i)));
  list.push_back(claims(20, "user:same"));
  list.push_back(claims(21, "user:same"));
  list.push_back(claims(22, "user:same"));
  for (int i = 30; i < 35; ++i) list.push_back(claims(i, "user:x" + std::to_string(i)));
  auto tokens = mint(list);
  // Eight hellos at once from eight addresses: exactly four are admitted.
  std::vector<std::future<Session>> running;
  for (int i = 0; i < 8; ++i)
    running.push_back(std::async(std::launch::async, [&, i] { return open(peer(i + 1), hello(tokens[i])); }));
  std::vector<Session> sessions;
  int admitted = 0, limited = 0;
  for (auto& f : running) {
    sessions.push_back(f.get());
    json m = json::parse(sessions.back().first.payload);
    if (m["type"] == "hello-ok") ++admitted;
    if (m == json{{"type", "error"}, {"code", "E_VIEWER_LIMIT"}}) {
      ++limited;
      Client::Frame close = sessions.back().client->readFrame();
      EXPECT_EQ(close.closeCode(), 4403);
      EXPECT_EQ(close.closeReason(), "E_VIEWER_LIMIT");
    }
  }
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(limited, 4);
  EXPECT_EQ(remote::status()["viewers"].size(), 4u);
  // The limit is not a counted failure: one address refused five times is not locked.
  int limitedSource = 50;
  for (int i = 0; i < 5; ++i) {
    Session s = open(peer(limitedSource), hello(tokens[11 + i]));
    EXPECT_EQ(json::parse(s.first.payload)["code"], "E_VIEWER_LIMIT");
  }
  sessions.clear();  // every viewer leaves
  for (int tries = 0; tries < 50 && !remote::status()["viewers"].empty(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two viewers of one subject; the third gets the limit.
  Session a = open(peer(limitedSource), hello(tokens[8]));
  Session b = open(peer(51), hello(tokens[9]));
  Session c = open(peer(52), hello(tokens[10]));
  EXPECT_EQ(json::parse(a.first.payload)["type"], "hello-ok");
  EXPECT_EQ(json::parse(b.first.payload)["type"], "hello-ok");
  EXPECT_EQ(json::parse(c.first.payload)["code"], "E_VIEWER_LIMIT");
  // Viewer ids keep rising.
  std::string idA = json::parse(a.first.payload)["payload"]["connId"], idB = json::parse(b.first.payload)["payload"]["connId"];
  EXPECT_GE(std::stoi(idA.substr(2)), 5);
  EXPECT_EQ(std::stoi(idB.substr(2)), std::stoi(idA.substr(2)) + 1);
}

TEST_F(RemoteServer, LockOutAndGlobalPause) {
  enable();
  auto tokens = mint({claims(1, "user:a"), claims(2, "user:b"), claims(3, "user:c")});
  // Five counted refusals lock the address; a valid handshake from it is then refused.
  for (int i = 0; i < 5; ++i) refuseFrom(peer(1));
  Session locked = open(peer(1), hello(tokens[0]));
  EXPECT_EQ(locked.head, "");
  // An oversize request is neither answered nor counted.
  {
    Client big(peer(2), kLan, 51515);
    big.send("GET / HTTP/1.1\r\nHost: " + kHost + "\r\nX: " + std::string(9000, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.readHead(), "");
  }
  for (int i = 0; i < 4; ++i) refuseFrom(peer(2));
  Session notLocked = open(peer(2), hello(tokens[0]));
  EXPECT_EQ(json::parse(notLocked.first.payload)["type"], "hello-ok");
  // Ten minutes later the lock has run out.
  realtime::setTestClockMs(now_ + 600001);
  Session unlocked = open(peer(1), hello(tokens[1]));
  EXPECT_TRUE(upgraded(unlocked.head));
  realtime::setTestClockMs(now_ + 700000);
  // Twenty refusals from twenty addresses pause every handshake for a minute.
  for (int i = 0; i < 20; ++i) refuseFrom(peer(10 + i));
  Session paused = open(peer(45), hello(tokens[2]));
  EXPECT_EQ(paused.head, "");
  realtime::setTestClockMs(now_ + 760001);
  Session resumed = open(peer(45), hello(tokens[2]));
  EXPECT_EQ(json::parse(resumed.first.payload)["type"], "hello-ok");
}

TEST_F(RemoteServer, SlowPeersAndBoundedHandshakes) {
  enable();
  // A request sent one byte at a time is cut off at the upgrade deadline.
  {
    Client slow(peer(1), kLan, 51515, 10000);
    std::string req = upgradeRequest(kHost);
    bool cut = false;
    for (size_t i = 0; i < req.size() && !cut; ++i) {
      if (!slow.send(req.substr(i, 1))) cut = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      pollfd p{slow.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && slow.closedByPeer()) cut = true;
    }
    EXPECT_TRUE(cut);
  }
  // Idle connections from one address take its handshake slots; the next one is closed at once.
  std::vector<std::unique_ptr<Client>> idle;
  // Each connection is let in only once the one before is being served: the listen backlog
  // is short, and a connection left in it would be served late.
  auto connectIdle = [&](const std::string& source) {
    idle.push_back(std::make_unique<Client>(source, kLan, 51515));
    ASSERT_TRUE(waitHandshakes(static_cast<int>(idle.size())));
  };
  for (int i = 0; i < remote::kMaxHandshakesPerAddress; ++i) connectIdle(peer(2));
  {
    Client extra(peer(2), kLan, 51515);
    extra.send(upgradeRequest(kHost));
    EXPECT_EQ(extra.readHead(), "");
  }
  // Other addresses fill the total.
  for (int i = 0; i < remote::kMaxHandshakes - remote::kMaxHandshakesPerAddress; ++i) connectIdle(peer(3 + i / 4));
  {
    Client extra(peer(40), kLan, 51515);
    extra.send(upgradeRequest(kHost));
    EXPECT_EQ(extra.readHead(), "");
  }
  // The idle ones are dropped at their deadline; then handshakes are served again.
  for (auto& c : idle) EXPECT_TRUE(c->readHead().empty());
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client again(peer(41), kLan, 51515);
  again.send(upgradeRequest(kHost));
  EXPECT_TRUE(upgraded(again.readHead()));
}

TEST_F(RemoteServer, OutOfDescriptorsBacksOffAndRecovers) {
  enable();
  {
    // One answered upgrade first: the accept thread and a viewer thread have then run,
    // so nothing starts while descriptors are out (the sanitizers' own checks need one).
    Client warm(peer(2), kLan, 51515);
    warm.send(upgradeRequest(kHost));
    ASSERT_TRUE(upgraded(warm.readHead()));
  }
  // Its session has ended and been joined (the accept thread reaps it at its next
  // address poll): a descriptor of that session freed once the limit is down would
  // let the accept through while its wake descriptor still cannot be made.
  const auto reapDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      auto& st = remote::state();
      std::lock_guard lock(st.mutex);
      if (st.sessions.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), reapDeadline) << "the warm-up session was never reaped";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The client's socket exists before the limit drops to the lowest free descriptor number,
  // so the server's accept fails with EMFILE while the connection waits in the backlog.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, peer(1).c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, kLan.c_str(), &dst.sin_addr);
  dst.sin_port = htons(51515);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  int probe = ::eventfd(0, EFD_CLOEXEC);
  ::close(probe);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(connected, 0);
  std::string req = upgradeRequest(kHost);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(upgraded(std::string(buf, size_t(n))));
}

TEST_F(RemoteServer, CloseViewerAndTerminationWithViewers) {
  enable();
  auto tokens = mint({claims(1, "user:a"), claims(2, "user:b")});
  Session a = open(peer(1), hello(tokens[0]));
  Session b = open(peer(2), hello(tokens[1]));
  ASSERT_EQ(json::parse(b.first.payload)["type"], "hello-ok");
  std::shared_ptr<remote::Viewer> first;
  {
    auto& st = remote::state();
    std::lock_guard lock(st.mutex);
    for (auto& v : st.viewers)
      if (v->ip == peer(1)) first = v;
  }
  ASSERT_TRUE(first);
  remote::closeViewer(first, 4403, "kicked");
  Client::Frame kicked = a.client->readFrame();
  EXPECT_EQ(kicked.closeCode(), 4403);
  EXPECT_EQ(kicked.closeReason(), "kicked");
  // A second close of the same viewer does nothing.
  remote::closeViewer(first, 4403, "kicked");
  // One client is mid-handshake while the server ends.
  Client pending(peer(3), kLan, 51515);
  pending.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  remote::shutdown();
  Client::Frame closing = b.client->readFrame();
  EXPECT_EQ(closing.closeCode(), 4001);
  EXPECT_EQ(closing.closeReason(), "remote_access_disabled");
  EXPECT_TRUE(pending.readHead().empty());
  EXPECT_TRUE(remote::status()["viewers"].empty());
  EXPECT_TRUE(remote::state().sessions.empty());
}

}  // namespace
