/*
 * Tests the installation id's validity rule and its storage, the start-up properties of the remote
 * web mode, and AppDelegate's launch and teardown. A FakeShell records each shell call as a short
 * tag, so a test can compare the whole sequence; the port hooks push their names into `order` in
 * the same way. Before each test the fixture sets up the main queue, an empty resources folder
 * inside the temporary home and an Info.plist with web and site hosts. It removes the folder
 * afterwards, so a main.jsbundle written by one test is gone for the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_delegate.h"
#include "app/installation_id.h"
#include "base/paths.h"
#include "base/queue.h"
#include "base/settings.h"
#include "bridge/server.h"
#include "support/temp_home.h"
#include "webui/web_dist.h"

namespace {

// Made before anything reads the user defaults.
kvn::test::TempHome gHome;

// Fresh ids are 32 characters, each a digit or an upper-case A to F; lower case fails.
bool isUpperHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The cases give the rule: 16 to 128 characters, each a letter, a digit, '-' or '_'; a dot, a
// space, a non-ASCII letter or the empty text makes the id invalid.
TEST(InstallationId, ValidityRule) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(128, 'Z'), true},
      {std::string(129, 'Z'), false},
      {"abc-DEF_0123456789", true},
      {"abcdefghijklmnop.q", false},
      {"abcdefghijklmnop q", false},
      {"abcdefghijklmnopé", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KVNIsValidInstallId(c.id), c.valid) << c.id;
}

// A stored id is kept only when it is a valid string. A short, malformed, too long, non-string or
// missing one is replaced by a fresh 32-character upper-case hex id, and in every case the result
// is written back to the defaults file.
TEST(InstallationId, StoredIdIsKeptOrReplacedAndAlwaysWrittenBack) {
  auto& defaults = kvn::UserDefaults::standard();
  struct Case {
    nlohmann::json stored;  // null: absent
    bool kept;
  } cases[] = {
      {"abc", false},
      {"abcdefghijklmnop.q", false},
      {std::string(129, 'x'), false},
      {42, false},
      {nullptr, false},
      {std::string(16, 'k'), true},
      {std::string(128, 'K'), true},
  };
  for (const auto& c : cases) {
    // Clears the id cached in the process, so that each case reads the defaults afresh.
    KVNResetInstallationIdForTesting();
    if (c.stored.is_null()) defaults.remove("KVNHostInstallationId");
    else defaults.set("KVNHostInstallationId", c.stored);
    // Remove the file so the write-back is visible even when the id is unchanged.
    std::filesystem::remove(defaults.file());
    const std::string id = KVNInstallationId();
    // get<std::string> runs only in the kept cases, whose stored values are all strings.
    if (c.kept) EXPECT_EQ(id, c.stored.get<std::string>());
    else EXPECT_TRUE(isUpperHex32(id)) << id;
    EXPECT_EQ(KVNInstallationId(), id);  // same text for the life of the process
    // Reading the file again shows that the id reached the disk and not only the defaults held in
    // memory.
    kvn::UserDefaults reread(defaults.file());
    EXPECT_EQ(reread.string("KVNHostInstallationId").value_or(""), id) << c.stored.dump();
  }
}

TEST(StartupProps, RemoteWebMode) {
  const nlohmann::json local = {{"distUrl", "file:///r/dist/index.html"}, {"distSource", "bundle"}, {"webVersion", "1.0"}};
  struct Case {
    nlohmann::json info;
    std::string distUrl, distSource;
  } cases[] = {
      {{{"KVNWebMode", "remote"}, {"KVNRemoteWebURL", "https://web.example/app"}}, "https://web.example/app", "remote"},
      {{{"KVNWebMode", "remote"}, {"KVNRemoteWebURL", "http://web.example/app"}}, "file:///r/dist/index.html", "bundle"},
      {{{"KVNWebMode", "remote"}, {"KVNRemoteWebURL", "HTTPS://web.example/"}}, "file:///r/dist/index.html", "bundle"},
      {{{"KVNWebMode", "remote"}, {"KVNRemoteWebURL", ""}, {"KVNSiteHost", "site.example"}},
       "https://site.example/index.html", "remote"},
      {{{"KVNWebMode", "remote"}, {"KVNRemoteWebURL", 7}, {"KVNSiteHost", "site.example"}},
       "https://site.example/index.html", "remote"},
      {{{"KVNWebMode", "local"}, {"KVNRemoteWebURL", "https://web.example/app"}}, "file:///r/dist/index.html", "bundle"},
  };
  for (const auto& c : cases) {
    kvn::InfoPlist::shared().reset(c.info);
    nlohmann::json props = local;
    KVNApplyRemoteWebMode(props);
    EXPECT_EQ(props["distUrl"], c.distUrl) << c.info.dump();
    EXPECT_EQ(props["distSource"], c.distSource) << c.info.dump();
    EXPECT_EQ(props["webVersion"], c.distSource == "remote" ? "remote" : "1.0");
  }
  // Leaves an empty Info.plist for whatever runs next.
  kvn::InfoPlist::shared().reset(nlohmann::json::object());
}

class FakeShell : public AppShellInterface {
 public:
  void setModuleName(const std::string& n) override { calls.push_back("module:" + n); }
  void setInitialProperties(const nlohmann::json& p) override {
    props = p;
    calls.push_back("props");
  }
  void disableAutomaticWindowTabbing() override { calls.push_back("tabbing"); }
  bool runsJavaScriptApplication() const override { return true; }
  bool launchJavaScriptApplication(const std::filesystem::path& b) override {
    calls.push_back("launch:" + b.filename().string());
    return true;
  }
  void configureMainWindow(const std::string& t) override { calls.push_back("title:" + t); }
  void buildMenus() override { calls.push_back("menus"); }
  std::vector<std::string> calls;
  nlohmann::json props;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn::MainQueue::init();
    resources = gHome.path() / "resources";
    std::filesystem::create_directories(resources);
    kvn::paths::setResources(resources);
    kvn::InfoPlist::shared().reset({{"KVNWebHost", "app.test"}, {"KVNSiteHost", "site.test"}});
  }
  void TearDown() override {
    std::filesystem::remove_all(resources);
  }
  std::filesystem::path resources;
  std::vector<std::string> order;
};

TEST_F(AppDelegateTest, TeardownOrderAtMainWindowCloseAndTermination) {
  FakeShell shell;
  AppDelegate app(shell);
  // Each port hook records its name, so the test sees which teardown steps ran and in what order.
  app.ports.bridge.stopAllPlugins = [this] { order.push_back("stopAllPlugins"); };
  app.ports.remoteShutdown = [this] { order.push_back("remoteShutdown"); };
  app.ports.realtimeShutdown = [this] { order.push_back("realtimeShutdown"); };
  app.windowWillClose(false);  // a pop-out window: nothing happens
  EXPECT_TRUE(order.empty());
  // Closing the main window stops only the plugins; termination then stops them again before the
  // remote and realtime shutdowns.
  app.windowWillClose(true);
  EXPECT_EQ(order, (std::vector<std::string>{"stopAllPlugins"}));
  order.clear();
  app.applicationWillTerminate();
  EXPECT_EQ(order, (std::vector<std::string>{"stopAllPlugins", "remoteShutdown", "realtimeShutdown"}));
  EXPECT_TRUE(app.applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(AppDelegateTest, LaunchWithoutScriptBundleEndsWithTheFatalReason) {
  FakeShell shell;
  AppDelegate app(shell);
  try {
    app.applicationDidFinishLaunching();
    FAIL() << "launch went on without main.jsbundle";
  } catch (const std::logic_error& e) {
    const std::string want = "Release build is missing main.jsbundle at " + (resources / "main.jsbundle").string() + ".";
    // rfind(want, 0) == 0 checks that the message begins with the reason and its path, and lets
    // more text follow it.
    EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
  }
}

TEST_F(AppDelegateTest, LaunchSetsUpTheBridgeBeforeTheJavaScriptApplication) {
  std::ofstream(resources / "main.jsbundle") << "// bundle";
  FakeShell shell;
  AppDelegate app(shell);
  app.applicationDidFinishLaunching();
  // setInitialProperties is called twice, once on each side of the tabbing call; shell.props keeps
  // the second set, which the checks below read.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"module:kvn_native", "props", "tabbing", "props",
                                                   "launch:main.jsbundle", "title:Korvane", "menus"}));
  const auto& p = shell.props;
  // The web UI source is chosen here, and its description is what the native module
  // answers later.
  const auto described = KVNDescribedWebDistInfo();
  ASSERT_TRUE(described);
  // The properties carry the same dist fields as the source description the native module gives
  // later.
  for (const char* key : {"distUrl", "distDirUrl", "distSource", "webVersion", "otaVersion", "useAssetPack"})
    EXPECT_EQ(p.value(key, nlohmann::json()), (*described)[key]) << key;
  // The chosen source is the bundled dist under the test's resources folder.
  EXPECT_EQ(p["distUrl"], "file://" + (resources / "dist" / "index.html").string());
  EXPECT_NE(p.value("localWSPort", 0), 0);
  // The port in the properties is non-zero and equals the one the delegate stores.
  EXPECT_EQ(p.value("localWSPort", 0), app.localWSPort.load());
  EXPECT_EQ(p.value("localWSToken", std::string()), app.wsToken);
  // The token handed to the web UI is 32 characters long.
  EXPECT_EQ(app.wsToken.size(), 32u);
  EXPECT_EQ(p.value("installationId", std::string()), KVNInstallationId());
  // Ends the bridge; this also stops the global queues, which the next line checks.
  app.shutdownBridge();
  // The orderly exit also ends the global queues' work; later tests need them again.
  EXPECT_TRUE(kvn::globalQueuesStopping());
  kvn::reopenGlobalQueuesForTesting();
}

}  // namespace
