#pragma once
// The remote-access server for real, inside a network namespace of the test's own with
// LAN, VPN, link-local and public-range addresses on lo; clients connect from addresses of
// 203.0.113.0/24 created there too, so each can be its own peer for the lock-out. Viewer
// tokens are minted at test time by the test signer.

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json_util.h"
#include "base/paths.h"
#include "netns.h"
#include "realtime/authority.h"
#include "remote/remote.h"
#include "support/temp_home.h"
#include "support/test_signer.h"

namespace remotetest {

using nlohmann::json;


const std::string kLan = "10.1.0.5";
const std::string kHost = kLan + ":51515";
const std::string kInstall = "INSTALL0123456789abcdef";
const std::string kSession = "0123456789abcdef0123456789abcdef";

inline std::vector<std::string> namespaceAddresses() {
  std::vector<std::string> a = {kLan,          "172.20.0.5", "192.168.7.9", "100.64.3.4",  "169.254.1.1",
                                "198.51.100.7", "172.32.0.1", "100.128.0.1", "172.31.255.1", "100.127.0.1"};
  for (int i = 1; i <= 60; ++i) a.push_back("203.0.113." + std::to_string(i));
  return a;
}

// Relayed messages of a source, as the hub hands them over.
const std::string kSource = "com.test.a@0123";

inline json declare(const std::string& source, int64_t seq) {
  return {{"source", source},
          {"provenance", "verified"},
          {"seq", seq},
          {"declare",
           {{"streamId", "s1"}, {"clock", "wall"}, {"epoch", 0}, {"channels", json::array({json{{"id", "speed"}}})}}}};
}

inline json frame(const std::string& source, int64_t seq, size_t pad = 0) {
  json channel = {{"id", "speed"}, {"values", json::array({seq})}};
  json m = {{"source", source}, {"provenance", "verified"}, {"seq", seq}};
  m["frame"] = {{"channels", json::array({channel})}};
  if (pad) m["frame"]["pad"] = std::string(pad, 'x');
  return m;
}

// Hands a message to the relay as the hub does: its compact text.
inline void publish(const json& message) { remote::publish(message.dump()); }

inline std::string peer(int n) { return "203.0.113." + std::to_string(n); }

inline std::string hello(const std::string& token, int protocol = 2, const std::string& role = "viewer",
                  const std::string& type = "hello") {
  return json{{"type", type}, {"payload", {{"token", token}, {"role", role}, {"protocol", protocol}}}}.dump();
}

class RemoteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!remotetest::enterNetworkNamespace(namespaceAddresses(), why)) GTEST_SKIP() << "no network namespace: " << why;
    kvn::test::installTestIssuer();
    realtime::resetCapabilityAuthority();
    realtime::setInstallIdentity(kInstall, kSession);
    auto r = realtime::applyRevocationList(kvn::test::signerRun("revocations", {{"rev", 1}, {"jtis", {jti(999)}}}));
    ASSERT_TRUE(r.ok) << r.code;
    // Every test starts an hour after the previous one: earlier locks and pauses have run out.
    static int64_t clock = 1'800'000'000'000;
    clock += 3'600'000;
    now_ = clock;
    realtime::setTestClockMs(now_);
    {
      // The settings path is found again under this test's home.
      auto& st = remote::state();
      std::lock_guard lock(st.mutex);
      st.settingsPath.clear();
    }
    remote::setEventSink([this](const std::string& text) {
      std::lock_guard lock(eventsMutex_);
      events_.push_back(json::parse(text));
      eventsCv_.notify_all();
    });
  }
  void TearDown() override {
    remote::shutdown();
    remote::setEventSink(nullptr);
    realtime::clearTestClock();
  }

  // Sources, shares and revocations of earlier tests are forgotten.
  static void forgetSourcesAndRevocations() {
    auto& st = remote::state();
    {
      std::lock_guard lock(st.mutex);
      st.revokedJtis.clear();
      st.revokedShareIds.clear();
      st.revocationWatermark = 0;
    }
    std::lock_guard relay(st.relayMutex);
    st.sources.clear();
    st.shareBindings.clear();
  }

  static std::string jti(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
  }
  json claims(int n, const std::string& subject) const {
    int64_t s = now_ / 1000;
    return {{"iss", kvn::test::kTestIssuerOrigin},
            {"cap", "view"},
            {"aud", "kvn-install:" + kInstall + "/" + kSession},
            {"sub", subject},
            {"name", "Viewer " + std::to_string(n)},
            {"nbf", s - 10},
            {"exp", s + 7200},
            {"iat", s - 10},
            {"jti", jti(n)},
            {"scope", json::array({"live.subscribe"})}};
  }
  std::vector<std::string> mint(const std::vector<json>& claimsList) {
    json batch = json::array();
    for (auto& c : claimsList) batch.push_back({{"command", "viewer"}, {"input", c}});
    return kvn::test::signerBatch(batch);
  }

  void enable() {
    remote::setEnabled(true, 0);
    ASSERT_EQ(remote::status()["port"], 51515);
  }

  // Upgrade and hello from `source`; returns the client after the server's first answer.
  struct Session {
    std::unique_ptr<Client> client;
    std::string head;
    Client::Frame first;
  };
  Session open(const std::string& source, const std::string& text) {
    Session s;
    s.client = std::make_unique<Client>(source, kLan, 51515);
    s.client->send(upgradeRequest(kHost));
    s.head = s.client->readHead();
    if (s.head.rfind("HTTP/1.1 101", 0) == 0) {
      s.client->sendText(text);
      s.first = s.client->readFrame();
    }
    return s;
  }
  static bool upgraded(const std::string& head) { return head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0; }

  // Waits for an event matching `pred`; returns it or null.
  json waitEvent(const std::function<bool(const json&)>& pred, int ms = 3000) {
    std::unique_lock lock(eventsMutex_);
    json found;
    eventsCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (auto& e : events_)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t eventCount() {
    std::lock_guard lock(eventsMutex_);
    return events_.size();
  }
  // Waits until n handshakes are in progress.
  static bool waitHandshakes(int n) {
    for (int i = 0; i < 200; ++i) {
      {
        auto& st = remote::state();
        std::lock_guard lock(st.mutex);
        if (st.handshakes == n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void refuseFrom(const std::string& source) {
    Client c(source, kLan, 51515);
    c.send(upgradeRequest("localhost:51515"));
    EXPECT_EQ(c.readHead(), "");
  }

  kvn::test::TempHome home_;
  int64_t now_ = 0;
  std::mutex eventsMutex_;
  std::condition_variable eventsCv_;
  std::vector<json> events_;
};

}  // namespace remotetest
