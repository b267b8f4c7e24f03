/*
 * Sets up real plugin processes for tests. Before each test the fixture resets the capability
 * authority, the sessions, the hub and the issuer settings, and applies a signed revocation list.
 * It also routes the supervisor's state notices and the hub's page batches into two Collectors. A
 * test stages a package built by makeTestPackage and arms it with a token that the Node signer
 * makes from capabilityClaims. It then waits on the collectors or on report files in a temporary
 * home. TearDown stops all plugins and clears the sinks and test overrides, so one test's
 * processes and callbacks do not reach the next.
 */
#pragma once
// Real plugin processes for the supervisor, stdio and decode tests: a test package
// (tests/plugins/test_plugin/main.py run by the package's own "python", a shell script
// that runs /usr/bin/python3) staged and signed at test time, a capability token from
// the test signer armed with the capability authority, and collectors for the
// "rt.plugin" notices and the hub's batches.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/wiring.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "base/settings.h"
#include "fixtures.h"
#include "plugins/package_store.h"
#include "plugins/stdio.h"
#include "plugins/supervisor.h"
#include "realtime/authority.h"
#include "realtime/hub.h"
#include "realtime/page_sender.h"
#include "realtime/sessions.h"

namespace plugintest {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SetUp sets these as the install identity, and capabilityClaims also builds them into each
// token's audience, so both sides always use the same pair.
inline const std::string kInstall = "INSTALL0123456789abcdef";
inline const std::string kSession = "0123456789abcdef0123456789abcdef";

// Thread-safe list of texts with waiting.
class Collector {
 public:
  // Stamps each text with the steady-clock time and wakes every waiter, so each waitFor predicate
  // is checked again after each addition.
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    items_.push_back({Clock::now(), text});
    cv_.notify_all();
  }
  struct Item {
    Clock::time_point at;
    std::string text;
  };
  // Waits until `pred` holds for the items; returns whether it did within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool(const std::vector<Item>&)>& pred) {
    std::unique_lock<std::mutex> lk(m_);
    // wait_for with a predicate checks pred once before sleeping, so items already present satisfy
    // it at once. pred runs while m_ is held, so it must not call items(), add() or clear() on
    // this Collector, or it deadlocks on the non-recursive mutex.
    return cv_.wait_for(lk, timeout, [&] { return pred(items_); });
  }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> lk(m_);
    // Returns a copy taken under the lock, so callers can iterate over it while other threads keep
    // adding.
    return items_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m_);
    items_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

inline const char* kIssuerOrigin = "https://issuer.test.korvane";

// Runs the Node test signer (tools/test-signer/sign.js).
inline std::string sign(const std::string& command, const json& input) {
  // The claims JSON is dumped and handed to run together with the signer command. A nonzero exit
  // code fails the current test through EXPECT, but the output is still returned to the caller.
  int rc = 0;
  std::string out = kvn::test::run("node " + kvn::test::sourceDir() + "/tools/test-signer/sign.js " + command,
                                   input.dump(), &rc);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

inline std::string testPluginScript() {
  return kvn::test::slurp(fs::path(kvn::test::sourceDir()) / "tests" / "plugins" / "test_plugin" / "main.py");
}

inline kvn::test::Package makeTestPackage(const std::string& id, const std::string& transport,
                                          const std::string& version = "1.0.0") {
  // The realtime launch names a transport and the decode launch does not. Both run main.py through
  // the package's own python wrapper, so each capability's native.execute permission lists
  // "python" as its resource.
  json launchRt = {{"interpreter", "python"}, {"script", "main.py"}, {"transport", transport}};
  json launchDecode = {{"interpreter", "python"}, {"script", "main.py"}};
  json exec = json::array({{{"kind", "native.execute"}, {"resources", json::array({"python"})}}});
  json pj = kvn::test::basePluginJson(id, version);
  pj["entry"] = "main.py";
  pj["launch"] = {{"linux", {{"realtime", launchRt}, {"decode", launchDecode}}}};
  pj["permissions"] = {{"realtime", exec}, {"decode", exec}};
  // The package holds two files: a shell wrapper named python that execs /usr/bin/python3 with all
  // its arguments, and the test plugin script read from the source tree.
  return kvn::test::makePackage(id, version,
                                {{"python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n"},
                                 {"main.py", testPluginScript()}},
                                pj);
}

inline json capabilityClaims(const std::string& pluginId, const std::string& sha, const std::string& cap,
                             int64_t lifetime = 3600) {
  // Times are in wall-clock seconds. nbf is set ten seconds back, so a freshly signed token is
  // already valid. exp is now plus lifetime, so the default 3600 gives a token that lasts one
  // hour.
  const int64_t now = std::time(nullptr);
  // The scope follows the capability: "decode" gets decode.job:<id> and any other capability gets
  // rt.publish:<id>. The jti is freshly random for every call.
  return {{"iss", kIssuerOrigin},
          {"aud", "kvn-install:" + kInstall + "/" + kSession},
          {"sub", "user:u1/plugin:" + pluginId},
          {"pkg", sha},
          {"nbf", now - 10},
          {"exp", now + lifetime},
          {"jti", kvn::randomHex(16)},
          {"cap", cap},
          {"scope", json::array({cap == "decode" ? "decode.job:" + pluginId : "rt.publish:" + pluginId})}};
}

// Everything a plugin start needs, with collectors in the supervisor's and hub's slots.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initializer runs KVNWireSubsystems once per process, however many tests use this
    // fixture.
    static bool wired = (KVNWireSubsystems(), true);
    (void)wired;
    // The issuer origin and both test public keys are reset into the shared settings before each
    // test, so tokens and package signatures are checked against the test keys.
    kvn::InfoPlist::shared().reset(json{{"KVNIssuerOrigin", kIssuerOrigin},
                                        {"KVNIssuerPublicKey", kvn::test::testKeyHex("issuer")},
                                        {"KVNPackageSigningKey", kvn::test::testKeyHex("packageSigning")}});
    plugins::setPluginsRootOverride("");
    realtime::resetCapabilityAuthority();
    realtime::resetSessionsForTesting();
    realtime::resetHubForTesting();
    realtime::setInstallIdentity(kInstall, kSession);
    realtime::setRpcPort(45999);
    // A signed revocation list with rev 1 is applied before anything is armed. If it is refused,
    // the test stops and reports the returned code.
    auto applied = realtime::applyRevocationList(sign("revocations", json{{"rev", 1}}));
    ASSERT_TRUE(applied.ok) << applied.code;
    // State notices and page batches land in the two collectors. The publisher-state sink and the
    // session closer are cleared.
    plugins::setStateSink([this](const std::string& t) { notices.add(t); });
    plugins::setPublisherStateSink(nullptr);
    plugins::setGenerationSink(KVNRealtimeGenerationChanged);
    plugins::setSessionCloser(nullptr);
    plugins::setStdioPublishHandler(plugins::stdioPublish);
    realtime::setPageSink([this](const std::string& t) { batches.add(t); });
    reports = fs::path(home_.path()) / "reports";
    fs::create_directories(reports);
  }
  void TearDown() override {
    plugins::stopAllPlugins();
    plugins::setStateSink(nullptr);
    plugins::setGenerationSink(nullptr);
    plugins::setStdioPublishHandler(nullptr);
    realtime::setPageSink(nullptr);
    plugins::setSupervisorClockOffsetForTesting(std::chrono::milliseconds(0));
    plugins::setDecodeJobTimeoutForTesting(std::chrono::milliseconds(0));
    kvn::InfoPlist::shared().reset(json::object());
  }

  // Stages the package and arms a token of `cap` for it.
  void stageAndArm(const kvn::test::Package& p, const std::string& cap = "realtime") {
    // stagePackage returns an empty string on success, so any other text is the error. ASSERT
    // returns only from this helper, so the calling test keeps running after a failure here.
    ASSERT_EQ(plugins::stagePackage(p.stageRequest().dump()), "");
    arm(p, cap);
  }
  void arm(const kvn::test::Package& p, const std::string& cap) {
    const std::string token = sign("capability", capabilityClaims(p.id, p.sha, cap));
    auto armed = realtime::armPluginToken(p.id, p.sha, token);
    ASSERT_EQ(armed.error, "");
    // After a successful arm, the grant is recorded at the token clock's current second.
    plugins::notePluginGrant(p.id, static_cast<uint64_t>(realtime::tokenNowSeconds()));
  }

  json startPayload(const kvn::test::Package& p, const std::string& transport, json settings) {
    // Every plugin is given the same reports directory as its dir setting, and waitReport polls
    // that directory.
    settings["dir"] = reports.string();
    return {{"pluginId", p.id},
            {"packageSha256", p.sha},
            {"capability", "realtime"},
            {"launch", {{"interpreter", "python"}, {"script", "main.py"}, {"transport", transport}}},
            {"pluginSettings", settings}};
  }

  // The notices of one plugin, parsed.
  std::vector<json> noticesOf(const std::string& id) {
    std::vector<json> out;
    for (const auto& item : notices.items()) {
      json j = json::parse(item.text);
      // Notices of other plugins are skipped. Every notice text must be valid JSON, or json::parse
      // throws.
      if (j["pluginId"] == id) out.push_back(j);
    }
    return out;
  }
  bool waitNotice(const std::string& id, const std::string& state, int count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Matches are recounted over all items on every check, including notices recorded before the
    // call. With count 2, it returns once the second notice with that state has arrived.
    return notices.waitFor(timeout, [&](const std::vector<Collector::Item>& items) {
      int n = 0;
      for (const auto& item : items) {
        json j = json::parse(item.text);
        if (j["pluginId"] == id && j["state"] == state) ++n;
      }
      return n >= count;
    });
  }
  // Waits for a report file of the plugin; its content, or nullopt.
  std::optional<std::string> waitReport(const std::string& name, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      std::string text;
      // Polls every 20 ms until readFile succeeds or the timeout passes.
      if (kvn::readFile(reports / name, text)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  kvn::test::TempHome home_;
  fs::path reports;
  Collector notices;
  Collector batches;
};

}  // namespace plugintest
