// Web UI source selection: version rule, choice among OTA and bundle sources,
// WebDistInfo and entry URLs.

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/settings.h"
#include "pack_fixture.h"
#include "support/temp_home.h"
#include "webui/asset_store.h"
#include "webui/version.h"
#include "webui/web_dist.h"

using namespace kvn::test;
namespace fs = std::filesystem;

// The cases show the rule: a last component of exactly eight digits from 20000101 to 20991231 is
// dropped, but only when another component comes before it. So "1.2.3.20240611" becomes "1.2.3".
// Seven or nine digits, a trailing letter, and values outside that range are all kept.
TEST(WebVersion, StripBuildDateSuffix) {
  std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"20240611", "20240611"},  // one component stays
      {"1.2.3.20240611", "1.2.3"},
      {"1.20000101", "1"},
      {"1.20991231", "1"},
      {"1.19991231", "1.19991231"},
      {"1.21000101", "1.21000101"},
      {"1.2.3.2024061", "1.2.3.2024061"},
      {"1.2.3.2024061a", "1.2.3.2024061a"},
      {"1.2.3.202406111", "1.2.3.202406111"},
  };
  // Streaming the input makes a failing case name the string that broke.
  for (auto [in, out] : cases) EXPECT_EQ(KVNStripBuildDateSuffix(in), out) << in;
}

// Components compare as numbers, so 10 beats 9, and a missing component counts as 0. Text after a
// component's digits is ignored, so "1.2.x" equals "1.2.0" and "1.2.3a" equals "1.2.3". A leading
// space or plus sign is accepted, "-1" sorts below 0, and a component too large for an integer
// still compares as larger.
TEST(WebVersion, CompareAndNewer) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"1.10", "1.9", 1},     {"1.2", "1.2.0", 0},       {"1.2.x", "1.2.0", 0}, {"1.9.0", "1.10", -1},
      {"2", "10", -1},        {" 3.1", "3.1", 0},        {"+4", "4", 0},        {"1.-1", "1.0", -1},
      {"", "0", 0},           {"1.2.3a", "1.2.3", 0},    {"1..2", "1.0.2", 0},  {"99999999999999999999", "1", 1},
  };
  // Each case is also checked with its arguments swapped, so the order must be antisymmetric:
  // swapping the arguments negates the result.
  for (const auto& c : cases) {
    EXPECT_EQ(KVNCompareVersions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(KVNCompareVersions(c.b, c.a), -c.cmp) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(KVNIsVersionNewer("1.10", "1.9"));
  // KVNIsVersionNewer strips the date suffix first, so both sides become "1.2.3" and neither is
  // newer.
  EXPECT_FALSE(KVNIsVersionNewer("1.2.3.20240611", "1.2.3"));
  EXPECT_FALSE(KVNIsVersionNewer("1.2.3.20240611", "1.2.3.20230101"));
  // Once stripped, 1.2.4 beats 1.2.3, even though its date is older.
  EXPECT_TRUE(KVNIsVersionNewer("1.2.4.20230101", "1.2.3.20240611"));
  // Without stripping, the date counts.
  EXPECT_EQ(KVNCompareVersions("1.2.3.20240611", "1.2.3"), 1);
}

TEST(WebVersion, NativeVersion) {
  // The short version string is read from the shared plist each time. These resets show its
  // fallback.
  kvn::InfoPlist::shared().reset({{"CFBundleShortVersionString", "3.4.5"}});
  EXPECT_EQ(KVNNativeVersion(), "3.4.5");
  // An empty string and a non-string value both fall back to "0".
  kvn::InfoPlist::shared().reset({{"CFBundleShortVersionString", ""}});
  EXPECT_EQ(KVNNativeVersion(), "0");
  kvn::InfoPlist::shared().reset({{"CFBundleShortVersionString", 7}});
  EXPECT_EQ(KVNNativeVersion(), "0");
}

namespace {

class WebSource : public testing::Test {
 protected:
  void SetUp() override {
    resources_ = scratch_.path() / "resources";
    fs::create_directories(resources_);
    kvn::paths::setResources(resources_);
    kvn::InfoPlist::shared().reset(
        {{"CFBundleShortVersionString", "1.9.0"}, {"KVNWebHost", "app.test"}, {"KVNUpdateServiceBaseURL", "https://u.test"}});
    // The OTA folder lives under the temporary home, so tests never touch a real update.
    ota_ = home_.path() / ".local/share/Korvane/web-ota";
  }
  // Clears the resources path set in SetUp so it does not carry over into other tests.
  void TearDown() override { kvn::paths::setResources({}); }

  void bundlePack(const std::string& marker) {
    // The bundle pack carries logo.png, which the OTA packs lack. An overlay can then be shown to
    // fall through to the base for that file.
    scratch_.write("resources/web.pack", packV1({{"index.html", "text/html", marker}, {"logo.png", "image/png", "L"}}));
  }
  // The name parameter lets overlay tests write "ota.pack" in place of the full pack's "web.pack".
  void otaPack(const std::string& marker, const std::string& name = "web.pack") {
    fs::create_directories(ota_ / "active");
    kvn::writeFileAtomic(ota_ / "active" / name, packV2({{"index.html", "text/html", marker}}));
  }
  // Writes current.json, the record whose version and kind steer the choice.
  void record(const nlohmann::json& j) { kvn::writeFileAtomic(ota_ / "current.json", j.dump(2)); }

  // Runs the selection with its log captured.
  WebDistInfo run() {
    // The selection logs its reasoning as [KVN-PACK] lines on standard error. Capturing them lets
    // tests check why a source won, not just which one.
    testing::internal::CaptureStderr();
    WebDistInfo info = KVNCurrentWebDistInfo();
    log_ = testing::internal::GetCapturedStderr();
    return info;
  }
  std::string served(const std::string& path = "index.html") {
    // Reads through the shared store, so this shows what the last selection actually loaded.
    // "<nil>" means the path is absent.
    auto b = KVNWebAssetPack::sharedStore().dataForRelativePath(path);
    return b ? b->str() : "<nil>";
  }
  bool logged(const std::string& line) const { return log_.find(line) != std::string::npos; }

  TempHome home_;
  ScratchDir scratch_;
  fs::path resources_;
  fs::path ota_;
  std::string log_;
};

}  // namespace

TEST_F(WebSource, OnlyBundlePack) {
  bundlePack("bundle");
  WebDistInfo info = run();
  // With only the bundle, webVersion is the native version and otaVersion is null. distUrl appends
  // "?v=" plus webVersion to the entry URL, giving "index.html?v=1.9.0".
  EXPECT_EQ(info, (WebDistInfo{{"distUrl", "kvn://app.test/index.html?v=1.9.0"},
                               {"distDirUrl", "kvn://app.test/"},
                               {"distSource", "bundle-pack"},
                               {"webVersion", "1.9.0"},
                               {"otaVersion", nullptr},
                               {"useAssetPack", true}}));
  EXPECT_TRUE(logged("[KVN-PACK] choose bundle pack (no OTA pack)")) << log_;
  EXPECT_TRUE(logged("[KVN-PACK] entry kvn://app.test/index.html?v=1.9.0 source=bundle")) << log_;
  EXPECT_EQ(served(), "bundle");
  EXPECT_TRUE(fs::is_directory(ota_));  // the update folder is made when asked for
}

TEST_F(WebSource, NewerOtaPackWins) {
  bundlePack("bundle");
  otaPack("ota");
  record({{"version", "2.0.0"}, {"kind", "full"}});
  WebDistInfo info = run();
  EXPECT_EQ(info["distSource"], "ota-pack");
  EXPECT_EQ(info["webVersion"], "2.0.0");
  EXPECT_EQ(info["otaVersion"], "2.0.0");
  EXPECT_EQ(info["distUrl"], "kvn://app.test/index.html?v=2.0.0");
  // The log shows each version beside its stripped base. 2.0.0 is newer than 1.9.0, so OTA wins.
  EXPECT_TRUE(logged("[KVN-PACK] version compare ota=2.0.0 (base=2.0.0) local=1.9.0 (base=1.9.0) \u2192 OTA")) << log_;
  EXPECT_EQ(served(), "ota");
}

TEST_F(WebSource, OtaWithOnlyNewerBuildDateLoses) {
  bundlePack("bundle");
  otaPack("ota");
  // Stripped, "1.9.0.20250101" is 1.9.0, equal to native. An equal version goes to the bundle, and
  // otaVersion stays null.
  record({{"version", "1.9.0.20250101"}});
  WebDistInfo info = run();
  EXPECT_EQ(info["distSource"], "bundle-pack");
  EXPECT_EQ(info["otaVersion"], nullptr);
  EXPECT_TRUE(logged("\u2192 bundle")) << log_;
  EXPECT_EQ(served(), "bundle");
}

TEST_F(WebSource, WithoutRecordTheLaterPackWinsAndTiesGoToBundle) {
  bundlePack("bundle");
  otaPack("ota");
  // Both files get explicit times from one clock reading, so the result does not depend on how
  // fast the files were written.
  const auto t = fs::file_time_type::clock::now();
  fs::last_write_time(resources_ / "web.pack", t);
  fs::last_write_time(ota_ / "active/web.pack", t + std::chrono::seconds(5));
  WebDistInfo info = run();
  EXPECT_EQ(info["distSource"], "ota-pack");
  // With no record, the OTA pack is chosen by modification time, and no OTA version is known to
  // report.
  EXPECT_EQ(info["webVersion"], "1.9.0");  // no record: the native version
  EXPECT_EQ(info["otaVersion"], nullptr);
  EXPECT_TRUE(logged("[KVN-PACK] mtime compare ota=")) << log_;
  EXPECT_TRUE(logged("\u2192 OTA")) << log_;
  EXPECT_EQ(served(), "ota");

  // Equal times go to the bundle.
  fs::last_write_time(ota_ / "active/web.pack", t);
  info = run();
  EXPECT_EQ(info["distSource"], "bundle-pack");
  EXPECT_EQ(served(), "bundle");

  // A record that is not JSON counts as none.
  record({{"version", "9.0"}});
  // current.json now exists but fails to parse. It is treated as absent, so the choice falls back
  // to the time comparison.
  kvn::writeFileAtomic(ota_ / "current.json", "{not json");
  fs::last_write_time(ota_ / "active/web.pack", t + std::chrono::seconds(5));
  info = run();
  EXPECT_EQ(info["distSource"], "ota-pack");
  EXPECT_EQ(info["otaVersion"], nullptr);
}

TEST_F(WebSource, StaleOverlayIgnored) {
  bundlePack("bundle");
  // An overlay is stored as ota.pack, next to no web.pack.
  otaPack("overlay", "ota.pack");
  record({{"version", "1.8.0"}, {"kind", "overlay"}});
  WebDistInfo info = run();
  // 1.8.0 is older than native 1.9.0, so the overlay is dropped. The log then says no OTA pack,
  // since active/ holds no web.pack.
  EXPECT_TRUE(logged("[KVN-PACK] stale OTA overlay ignored (version 1.8.0)")) << log_;
  EXPECT_TRUE(logged("[KVN-PACK] choose bundle pack (no OTA pack)")) << log_;
  EXPECT_EQ(info["distSource"], "bundle-pack");
  EXPECT_EQ(served(), "bundle");
}

TEST_F(WebSource, OverlayOnBundlePack) {
  bundlePack("bundle");
  otaPack("overlay", "ota.pack");
  record({{"version", "2.1.0"}, {"kind", "overlay"}});
  WebDistInfo info = run();
  EXPECT_EQ(info["distSource"], "ota-pack");
  EXPECT_EQ(info["webVersion"], "2.1.0");
  EXPECT_EQ(info["otaVersion"], "2.1.0");
  EXPECT_EQ(served(), "overlay");
  // The overlay lacks logo.png, so it comes from the bundle pack. The store's snapshot names that
  // bundle pack as its base.
  EXPECT_EQ(served("logo.png"), "L");  // from the base
  EXPECT_EQ(KVNWebAssetPack::sharedStore().snapshot().packPath, (resources_ / "web.pack").string());

  // Kind "full" does not make an overlay of ota.pack.
  record({{"version", "2.1.0"}, {"kind", "full"}});
  // Under kind "full", ota.pack is not read at all, and active/ has no web.pack. The bundle wins
  // without any stale-overlay message.
  info = run();
  EXPECT_EQ(info["distSource"], "bundle-pack");
  EXPECT_FALSE(logged("stale OTA overlay")) << log_;
}

TEST_F(WebSource, CorruptNewerOtaPackFallsBackToBundle) {
  bundlePack("bundle");
  fs::create_directories(ota_ / "active");
  // The file's first bytes look like a pack, but its contents do not load.
  kvn::writeFileAtomic(ota_ / "active/web.pack", "KVNPACK2 but not really a pack at all");
  record({{"version", "5.0.0"}});
  WebDistInfo info = run();
  // The version comparison still picks OTA (5.0.0 beats 1.9.0). The load failure then makes the
  // selection fall back to the bundle.
  EXPECT_TRUE(logged("\u2192 OTA")) << log_;
  EXPECT_EQ(info["distSource"], "bundle-pack");
  EXPECT_EQ(served(), "bundle");
}

TEST_F(WebSource, OnlyOtaPack) {
  otaPack("ota");
  record({{"version", "2.0.0"}});
  WebDistInfo info = run();
  // Without a bundle pack, no comparison is made and the OTA pack is taken directly.
  EXPECT_TRUE(logged("[KVN-PACK] choose OTA pack (no bundle pack)")) << log_;
  EXPECT_EQ(info["distSource"], "ota-pack");
  EXPECT_EQ(info["otaVersion"], "2.0.0");
}

TEST_F(WebSource, Folders) {
  // A loose dist/ folder is reported as "bundle-pack" with useAssetPack true: it is still served
  // through the store.
  scratch_.write("resources/dist/index.html", "dist");
  WebDistInfo info = run();
  EXPECT_TRUE(logged("[KVN-PACK] choose bundle dist/")) << log_;
  EXPECT_EQ(info["distSource"], "bundle-pack");
  EXPECT_EQ(info["useAssetPack"], true);
  EXPECT_EQ(served(), "dist");

  fs::create_directories(ota_ / "active");
  // An OTA directory holding index.html is reported as "ota-pack" too. The record's 3.0.0 becomes
  // webVersion.
  kvn::writeFileAtomic(ota_ / "active/index.html", "ota-dir");
  record({{"version", "3.0.0"}});
  info = run();
  EXPECT_TRUE(logged("[KVN-PACK] choose OTA directory")) << log_;
  EXPECT_EQ(info["distSource"], "ota-pack");
  EXPECT_EQ(info["webVersion"], "3.0.0");
  EXPECT_EQ(served(), "ota-dir");
}

TEST_F(WebSource, NothingToLoadPointsAtTheBundleFile) {
  WebDistInfo info = run();
  const std::string dist = "file://" + (resources_ / "dist").string();
  EXPECT_EQ(info, (WebDistInfo{{"distUrl", dist + "/index.html"},
                               {"distDirUrl", dist + "/"},
                               {"distSource", "bundle"},
                               {"webVersion", "1.9.0"},
                               {"otaVersion", nullptr},
                               {"useAssetPack", false}}));
}

TEST_F(WebSource, VersionIsPercentEncodedInEntryURL) {
  bundlePack("bundle");
  otaPack("ota");
  // A version with a space, "%", "&", "=" and "#" shows which characters the query encoding
  // changes.
  record({{"version", "9.0 beta%1&x=y#z"}});
  WebDistInfo info = run();
  EXPECT_EQ(info["distSource"], "ota-pack");
  // Space becomes %20, "%" becomes %25 and "#" becomes %23. "&" and "=" are left as they are.
  EXPECT_EQ(info["distUrl"], "kvn://app.test/index.html?v=9.0%20beta%251&x=y%23z");
  // An empty version adds no query at all.
  EXPECT_EQ(KVNWebAssetPack::entryURLStringWithVersion(""), "kvn://app.test/index.html");
  EXPECT_EQ(KVNWebAssetPack::entryURLString(), "kvn://app.test/index.html");
}

TEST_F(WebSource, DescriptionIsTheLatestChoice) {
  bundlePack("bundle");
  const WebDistInfo first = run();
  // KVNDescribedWebDistInfo returns the info of the most recent selection.
  ASSERT_EQ(KVNDescribedWebDistInfo(), first);
  // Reading the description chooses nothing: a newer OTA pack installed since is not
  // loaded until the next choice, which then describes it.
  otaPack("ota");
  record({{"version", "2.0.0"}});
  EXPECT_EQ(KVNDescribedWebDistInfo(), first);
  EXPECT_EQ(served(), "bundle");
  const WebDistInfo second = run();
  EXPECT_EQ(second["distSource"], "ota-pack");
  EXPECT_EQ(KVNDescribedWebDistInfo(), second);
  EXPECT_EQ(served(), "ota");
}
