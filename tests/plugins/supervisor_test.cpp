// The plugin supervisor with real plugin processes: start, stdio publishes, the restart
// ladder, clean exits, stops during a restart delay and with an escaped descendant,
// the 60 s restart-count reset, starting a running plugin again, hellos of plugins at
// the instant they run and with expired tokens, stale stdio publishes, decode plugins
// that are never restarted and starts whose exec fails.

#include <signal.h>

#include "plugin_fixture.h"

namespace plugintest {
namespace {

using namespace std::chrono_literals;

int64_t ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST_F(PluginTest, StdioPluginPublishesAndGetsOneReplyPerPublish) {
  auto pkg = makeTestPackage("com.test.stdio", "stdio");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "stdio", {{"mode", "stdio-publish"}, {"count", 3}}).dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "running", 1));
  const json running = noticesOf(pkg.id).at(0);
  EXPECT_GT(running["pid"].get<int64_t>(), 0);
  EXPECT_EQ(running["restarts"], 0);
  EXPECT_EQ(running["provenance"], "verified");
  EXPECT_NE(plugins::pluginGeneration(pkg.id), 0u);
  EXPECT_TRUE(plugins::isPluginAlive(pkg.id));

  auto text = waitReport("replies.json", 20s);
  ASSERT_TRUE(text) << "the plugin got no replies";
  const json replies = json::parse(*text);
  // Skipped lines got no reply; the publishes got theirs in order, the one whose
  // payload was not an object was published as {} and refused by the hub.
  const json want = json::array({
      {{"payload", {{"seq", 1}, {"rejectedChannels", json::array({{{"id", ""}, {"reason", "empty-id"}}})}}},
       {"type", "publish-ok"}},
      {{"payload", {{"seq", 2}}}, {"type", "publish-ok"}},
      {{"payload", {{"seq", 3}}}, {"type", "publish-ok"}},
      {{"payload", {{"seq", 4}}}, {"type", "publish-ok"}},
      {{"code", "E_SCOPE_DENIED"}, {"type", "error"}},
      {{"payload", {{"seq", 5}}}, {"type", "publish-ok"}},
      {{"payload", {{"seq", 6}}}, {"type", "publish-ok"}},
  });
  EXPECT_EQ(replies, want);
  // The messages reached the pages as verified messages of this plugin.
  ASSERT_TRUE(batches.waitFor(5s, [&](const auto& items) {
    int frames = 0;
    for (const auto& b : items) {
      const json batch = json::parse(b.text);
      for (const auto& m : batch["frames"])
        if (m.contains("frame")) ++frames;
    }
    return frames == 5;
  })) << [&] {
    std::string all;
    for (const auto& b : batches.items()) all += b.text + "\n";
    return all;
  }();
  const json first = json::parse(batches.items().at(0).text)["frames"][0];
  EXPECT_EQ(first["source"], pkg.id + "@" + pkg.sha);
  EXPECT_EQ(first["provenance"], "verified");

  plugins::stopPlugin(pkg.id);
  const auto notes = noticesOf(pkg.id);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["state"], "stopped");
  EXPECT_EQ(notes[1]["pid"], running["pid"]);
  EXPECT_FALSE(plugins::isPluginAlive(pkg.id));
  EXPECT_EQ(plugins::pluginGeneration(pkg.id), 0u);
  EXPECT_EQ(plugins::registeredPluginCountForTesting(), 0u);
  // Stopped with its grant revoked: a new start is refused.
  EXPECT_NE(plugins::startPlugin(startPayload(pkg, "stdio", {{"mode", "exit"}}).dump()), "");
}

TEST_F(PluginTest, CrashingPluginIsRestartedAfter500And1000And2000MsThenReportedCrashed) {
  auto pkg = makeTestPackage("com.test.crash", "ws");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "ws", {{"mode", "exit"}, {"code", 3}}).dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "crashed", 1, 60s));
  std::vector<std::pair<Clock::time_point, json>> seq;
  for (const auto& item : notices.items()) {
    json j = json::parse(item.text);
    if (j["pluginId"] == pkg.id) seq.emplace_back(item.at, j);
  }
  std::vector<std::string> states;
  for (auto& [at, j] : seq) states.push_back(j["state"].get<std::string>() + ":" + std::to_string(j["restarts"].get<int>()));
  const std::vector<std::string> want = {"running:0", "restarting:1", "running:1", "restarting:2",
                                         "running:2", "restarting:3", "running:3", "crashed:3"};
  ASSERT_EQ(states, want);
  // Each respawn came after its delay (a little early is the clock's rounding; late is
  // tolerated generously for loaded machines and sanitizers).
  const int delays[] = {500, 1000, 2000};
  for (int i = 0; i < 3; ++i) {
    const int64_t waited = ms(seq[2 + 2 * i].first - seq[1 + 2 * i].first);
    EXPECT_GE(waited, delays[i] - 20) << "restart " << i + 1;
    EXPECT_LT(waited, delays[i] + 3000) << "restart " << i + 1;
  }
  EXPECT_EQ(seq.back().second["pid"], seq[6].second["pid"]);  // the last process's pid
  EXPECT_FALSE(plugins::isPluginAlive(pkg.id));
  // Given up: the grant was revoked with the plugin's token.
  EXPECT_EQ(realtime::pluginEnvironment(pkg.id).token, "");
}

TEST_F(PluginTest, CleanExitIsReportedStoppedWithoutRestart) {
  auto pkg = makeTestPackage("com.test.clean", "ws");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "ws", {{"mode", "exit"}, {"code", 0}}).dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "stopped", 1));
  std::this_thread::sleep_for(700ms);  // past the first restart delay
  const auto notes = noticesOf(pkg.id);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["state"], "stopped");
  EXPECT_EQ(notes[1]["pid"], notes[0]["pid"]);
  EXPECT_EQ(notes[1]["restarts"], 0);
}

TEST_F(PluginTest, StopDuringRestartDelayEndsTheRestartWithoutSpawning) {
  auto pkg = makeTestPackage("com.test.delay", "ws");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "ws", {{"mode", "exit"}, {"code", 1}}).dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "restarting", 1));
  const auto before = Clock::now();
  plugins::stopPlugin(pkg.id);
  // The 500 ms delay was cut short (it is checked every 50 ms); the bound leaves room
  // for sanitizer builds and still lies far below what waiting out the delay takes.
  EXPECT_LT(ms(Clock::now() - before), 250);
  std::this_thread::sleep_for(700ms);
  const auto notes = noticesOf(pkg.id);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1]["state"], "restarting");
  EXPECT_EQ(notes[2]["state"], "stopped");
}

TEST_F(PluginTest, RestartCountFallsBackAfterSixtySecondsOfRunning) {
  // The supervisor's clock runs 61 s ahead: every process has "run" 60 s when it crashes.
  plugins::setSupervisorClockOffsetForTesting(61s);
  auto pkg = makeTestPackage("com.test.reset", "ws");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "ws", {{"mode", "run-then-exit"}, {"seconds", 0.2}}).dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "restarting", 4, 30s));
  plugins::stopPlugin(pkg.id);
  for (const auto& n : noticesOf(pkg.id)) {
    if (n["state"] == "restarting") { EXPECT_EQ(n["restarts"], 1); }
  }
  for (const auto& n : noticesOf(pkg.id)) EXPECT_NE(n["state"], "crashed");
}

TEST_F(PluginTest, StartingARunningPluginStopsTheOldProcessAndKeepsItsGrant) {
  auto pkg = makeTestPackage("com.test.again", "ws");
  stageAndArm(pkg);
  const std::string payload = startPayload(pkg, "ws", {{"mode", "run-then-exit"}, {"seconds", 30}}).dump();
  ASSERT_EQ(plugins::startPlugin(payload), "");
  const uint64_t g1 = plugins::pluginGeneration(pkg.id);
  ASSERT_EQ(plugins::startPlugin(payload), "");
  const uint64_t g2 = plugins::pluginGeneration(pkg.id);
  EXPECT_GT(g2, g1);
  const auto notes = noticesOf(pkg.id);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1]["state"], "stopped");
  EXPECT_EQ(notes[1]["pid"], notes[0]["pid"]);
  EXPECT_EQ(notes[2]["state"], "running");
  EXPECT_NE(notes[2]["pid"], notes[0]["pid"]);
  EXPECT_NE(realtime::pluginEnvironment(pkg.id).token, "");
}

TEST_F(PluginTest, StopEndsWhenAnEscapedDescendantKeepsThePipesOpen) {
  auto pkg = makeTestPackage("com.test.escape", "stdio");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "stdio", {{"mode", "escape"}}).dump()), "");
  auto escaped = waitReport("escaped", 20s);
  ASSERT_TRUE(escaped);
  const pid_t grandchild = std::stoi(*escaped);
  const auto before = Clock::now();
  plugins::stopPlugin(pkg.id);
  EXPECT_LT(ms(Clock::now() - before), 5000);
  EXPECT_EQ(::kill(grandchild, 0), 0);  // it really had escaped the group kill
  ::kill(grandchild, SIGKILL);
}

TEST_F(PluginTest, ReaderKeepsReadingWhenThePluginNeverReadsItsReplies) {
  auto pkg = makeTestPackage("com.test.nostdin", "stdio");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "stdio", {{"mode", "no-stdin"}, {"count", 20000}}).dump()), "");
  // 20000 replies are far more than a pipe holds: the plugin can only finish writing
  // its publishes when the reader never blocks on replies.
  EXPECT_TRUE(waitReport("done", 60s));
  const auto before = Clock::now();
  plugins::stopPlugin(pkg.id);
  EXPECT_LT(ms(Clock::now() - before), 5000);
}

TEST_F(PluginTest, AStdioLineOfMoreThanOneMebibyteEndsReading) {
  auto pkg = makeTestPackage("com.test.bigline", "stdio");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "stdio", {{"mode", "big-line"}}).dump()), "");
  // The reader stops after 1 MiB, so the rest of the line never leaves the plugin and
  // its declaration after it is never published; the process itself runs on.
  EXPECT_FALSE(waitReport("done", 1500ms));
  EXPECT_TRUE(batches.items().empty());
  EXPECT_TRUE(plugins::isPluginAlive(pkg.id));
}

TEST_F(PluginTest, RestartIsGivenUpWhenTheGrantOrThePackageNoLongerHolds) {
  struct Case {
    const char* what;
    std::function<void(const kvn::test::Package&)> breakIt;
    std::string state;
    int64_t pid;
    bool needsOnline;
  } cases[] = {
      {"grant revoked", [](const auto& p) { realtime::revokePluginGrant(p.id); }, "stopped", 0, true},
      {"package tampered",
       [](const auto& p) {
         std::ofstream(fs::path(plugins::pluginsRoot()) / p.id / p.version / "main.py", std::ios::app) << "\n#x\n";
       },
       "crashed", -1, false},
  };
  int n = 0;
  std::vector<kvn::test::Package> packages;
  for (const auto& c : cases) {
    packages.push_back(makeTestPackage("com.test.giveup" + std::to_string(n++), "ws"));
    const auto& pkg = packages.back();
    stageAndArm(pkg);
    ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "ws", {{"mode", "exit"}, {"code", 3}}).dump()), "") << c.what;
    ASSERT_TRUE(waitNotice(pkg.id, "restarting", 1)) << c.what;
    c.breakIt(pkg);  // within the 500 ms delay
    ASSERT_TRUE(waitNotice(pkg.id, c.state, 1)) << c.what;
    const json last = noticesOf(pkg.id).back();
    EXPECT_EQ(last["state"], c.state) << c.what;
    EXPECT_EQ(last["pid"], c.pid) << c.what;
    EXPECT_EQ(last["restarts"], 1) << c.what;
    EXPECT_EQ(last.value("needsOnline", false), c.needsOnline) << c.what;
    EXPECT_EQ(plugins::pluginGeneration(pkg.id), 0u) << c.what;
  }
  // The check restored the tampered file.
  plugins::InstalledPackage installed;
  ASSERT_TRUE(plugins::packagePresent(packages[1].id, packages[1].sha, installed));
  EXPECT_EQ(plugins::verifyInstalledFiles(installed), "");
}

TEST_F(PluginTest, StopAllWithoutPluginsStillClearsGrants) {
  auto pkg = makeTestPackage("com.test.grants", "ws");
  stageAndArm(pkg);
  ASSERT_NE(realtime::pluginEnvironment(pkg.id).token, "");
  plugins::stopAllPlugins();
  EXPECT_EQ(realtime::pluginEnvironment(pkg.id).token, "");
}

std::string helloText(const std::string& token) {
  return json{{"type", "hello"}, {"payload", {{"role", "source"}, {"token", token}}}}.dump();
}

std::string declareText() {
  return json{{"type", "rt.publish"},
              {"payload",
               {{"seq", 1},
                {"declare",
                 {{"streamId", "s1"},
                  {"clock", "wall"},
                  {"epoch", 0},
                  {"channels", json::array({{{"id", "speed"}, {"interpolation", "linear"}}})}}}}}}
      .dump();
}

TEST_F(PluginTest, PluginSayingHelloTheInstantItRunsGetsItsNewGeneration) {
  auto pkg = makeTestPackage("com.test.fast", "ws");
  stageAndArm(pkg);
  const std::string token = realtime::pluginEnvironment(pkg.id).token;
  // Acting as the plugin: hello and a publish the moment each process is resumed.
  struct Seen {
    uint64_t sessionGeneration;
    uint64_t pluginGeneration;
    realtime::SessionReply hello, publish;
  };
  std::mutex m;
  std::vector<Seen> seen;
  int resumes = 0;
  plugins::setResumeHookForTesting([&](const std::string& id) {
    std::string conn;
    {
      std::lock_guard<std::mutex> lk(m);
      conn = "conn" + std::to_string(resumes++);
    }
    Seen s;
    s.hello = realtime::handleHello(conn, helloText(token));
    realtime::Session session;
    s.sessionGeneration = realtime::sessionForTesting(conn, session) ? session.generation : 0;
    s.pluginGeneration = plugins::pluginGeneration(id);
    s.publish = realtime::handleSessionMessage(conn, declareText());
    std::lock_guard<std::mutex> lk(m);
    seen.push_back(s);
  });
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "ws", {{"mode", "idle"}}).dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "running", 1));
  plugins::killPluginGroup(pkg.id);  // a crash: the restart resumes a new process
  ASSERT_TRUE(waitNotice(pkg.id, "running", 2));
  plugins::setResumeHookForTesting(nullptr);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].hello.failed) << i << " " << seen[i].hello.error;
    EXPECT_NE(seen[i].sessionGeneration, 0u) << i;
    EXPECT_EQ(seen[i].sessionGeneration, seen[i].pluginGeneration) << i;
    // Not stale: the hub already runs the generation the session was given.
    EXPECT_FALSE(seen[i].publish.failed) << i << " " << seen[i].publish.error;
    EXPECT_EQ(json::parse(seen[i].publish.reply)["type"], "publish-ok") << i;
  }
  EXPECT_GT(seen[1].sessionGeneration, seen[0].sessionGeneration);
}

TEST_F(PluginTest, HelloWithAnExpiredTokenIsAcceptedOnceOnlyFromARestartedSupervisedPlugin) {
  // presented: the plugin said hello before its crash; supervised: still run by the
  // supervisor when it says hello again.
  struct Case {
    const char* id;
    bool presented;
    bool supervised;
    std::vector<std::string> hellos;  // results of two hellos with the expired token
  } cases[] = {
      {"com.test.expired-restarted", true, true, {"", "E_TOKEN_EXPIRED"}},
      {"com.test.expired-never-presented", false, true, {"E_TOKEN_EXPIRED", "E_TOKEN_EXPIRED"}},
      {"com.test.expired-unsupervised", true, false, {"E_TOKEN_EXPIRED", "E_TOKEN_EXPIRED"}},
  };
  std::vector<kvn::test::Package> packages;
  for (const auto& c : cases) {
    packages.push_back(makeTestPackage(c.id, "ws"));
    const auto& pkg = packages.back();
    stageAndArm(pkg);
    ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "ws", {{"mode", "idle"}}).dump()), "") << c.id;
    ASSERT_TRUE(waitNotice(pkg.id, "running", 1)) << c.id;
    if (c.presented) {
      ASSERT_FALSE(realtime::handleHello(std::string(c.id) + "/before", helloText(
                                             realtime::pluginEnvironment(pkg.id).token)).failed) << c.id;
    }
    plugins::killPluginGroup(pkg.id);
    ASSERT_TRUE(waitNotice(pkg.id, "running", 2)) << c.id;  // restarted: the token was re-armed
    if (!c.supervised) plugins::stopPluginProcess(pkg.id, false);  // the grant stays
  }
  // The token clock moves two hours on: every token (valid for one hour) has expired.
  const int64_t ahead = realtime::systemNowMs() + 2 * 3600 * 1000;
  ASSERT_TRUE(realtime::applyRevocationList(sign("revocations", json{{"rev", 2}, {"serverNowMs", ahead}})).ok);
  for (size_t i = 0; i < packages.size(); ++i) {
    const std::string token = realtime::pluginEnvironment(packages[i].id).token;
    ASSERT_NE(token, "") << cases[i].id;
    for (size_t n = 0; n < cases[i].hellos.size(); ++n) {
      auto reply = realtime::handleHello(std::string(cases[i].id) + "/" + std::to_string(n), helloText(token));
      EXPECT_EQ(reply.error, cases[i].hellos[n]) << cases[i].id << " hello " << n;
      EXPECT_EQ(reply.failed, !cases[i].hellos[n].empty()) << cases[i].id << " hello " << n;
    }
  }
}

TEST_F(PluginTest, StdioPublishOfAnOlderGenerationIsAnsweredEGeneration) {
  auto pkg = makeTestPackage("com.test.generation", "stdio");
  stageAndArm(pkg);
  ASSERT_EQ(plugins::startPlugin(startPayload(pkg, "stdio", {{"mode", "idle"}}).dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "running", 1));
  EXPECT_EQ(json::parse(plugins::handleStdioLine(pkg.id, declareText()))["type"], "publish-ok");
  // The hub moves on to a newer generation of the plugin (as a restart tells it) while
  // the process the supervisor holds still publishes.
  KVNRealtimeGenerationChanged(pkg.id, plugins::pluginGeneration(pkg.id) + 1);
  EXPECT_EQ(plugins::handleStdioLine(pkg.id, declareText()), R"({"code":"E_GENERATION","type":"error"})");
}

TEST_F(PluginTest, DecodePluginIsNeverRestarted) {
  auto pkg = makeTestPackage("com.test.decodecrash", "stdio");
  ASSERT_EQ(plugins::stagePackage(pkg.stageRequest().dump()), "");
  arm(pkg, "decode");
  json payload = startPayload(pkg, "stdio", {{"mode", "exit"}, {"code", 3}});
  payload["capability"] = "decode";
  payload["launch"] = {{"interpreter", "python"}, {"script", "main.py"}};
  ASSERT_EQ(plugins::startPlugin(payload.dump()), "");
  ASSERT_TRUE(waitNotice(pkg.id, "crashed", 1));
  std::this_thread::sleep_for(1200ms);  // past the first restart delay and a respawn
  std::vector<std::string> states;
  for (const auto& n : noticesOf(pkg.id)) states.push_back(n["state"].get<std::string>() + ":" + n["restarts"].dump());
  EXPECT_EQ(states, (std::vector<std::string>{"running:0", "crashed:0"}));
  EXPECT_EQ(noticesOf(pkg.id).back()["pid"], noticesOf(pkg.id).front()["pid"]);
}

TEST_F(PluginTest, StartWhoseExecFailsLeavesNoEntryAndNoNotice) {
  // The base manifest launches "bin/run", here a script whose interpreter does not exist.
  auto pkg = kvn::test::makePackage("com.test.badexec", "1.0.0", {{"bin/run", "#!/nonexistent/interpreter\n"}});
  stageAndArm(pkg);
  std::vector<std::pair<std::string, bool>> published;
  plugins::setPublisherStateSink([&](const std::string& id, bool running) { published.emplace_back(id, running); });
  json payload = {{"pluginId", pkg.id},
                  {"packageSha256", pkg.sha},
                  {"capability", "realtime"},
                  {"launch", {{"executable", "bin/run"}}}};
  EXPECT_EQ(plugins::startPlugin(payload.dump()), "CreateProcess failed");
  plugins::setPublisherStateSink(nullptr);
  EXPECT_EQ(plugins::registeredPluginCountForTesting(), 0u);
  EXPECT_EQ(plugins::pluginGeneration(pkg.id), 0u);
  EXPECT_TRUE(noticesOf(pkg.id).empty());
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), std::make_pair(pkg.id, false));
}

TEST(PluginStateText, MembersInByteOrderAndNeedsOnline) {
  EXPECT_EQ(plugins::pluginStateText("p", "running", 12, 1, false),
            R"({"pid":12,"pluginId":"p","provenance":"verified","restarts":1,"state":"running","type":"rt.plugin"})");
  EXPECT_EQ(plugins::pluginStateText("p", "stopped", 0, 0, true),
            R"({"detail":"needs to be online to continue","needsOnline":true,"pid":0,"pluginId":"p",)"
            R"("provenance":"verified","restarts":0,"state":"stopped","type":"rt.plugin"})");
}

}  // namespace
}  // namespace plugintest
