// Web UI update: URL and version rules, the file digest, and whole updates against a
// local HTTP server with the faults a real service or disk can produce.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/settings.h"
#include "http_fixture.h"
#include "pack_fixture.h"
#include "support/temp_home.h"
#include "webui/asset_store.h"
#include "webui/web_dist.h"
#include "webui/web_ota.h"

using namespace kvn::test;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(WebOtaRules, TransportOfUrls) {
  struct Case {
    const char* url;
    bool allowed;
    bool afterHttps = false;  // an earlier URL of the chain was https
  } cases[] = {
      {"https://updates.example.com/v1/manifest?native=1.0", true},
      {"HTTPS://updates.example.com/p.pack", true},
      {"http://127.0.0.1:8080/v1/manifest", true},
      {"http://[::1]:8080/p.pack", true},
      {"http://LocalHost/p.pack", true},
      {"http://10.0.0.1/p.pack", false},
      {"http://127.0.0.1.example.com/p.pack", false},
      {"http://localhost.example.com/p.pack", false},
      {"ftp://127.0.0.1/p.pack", false},
      {"file:///etc/passwd", false},
      {"/v1/manifest?native=1.0", false},
      {"https://", false},
      {"https://updates example.com/", false},
      {"", false},
      {"https://cdn.example.com/p.pack", true, true},
      {"http://127.0.0.1:8080/p.pack", false, true},
      {"http://localhost/p.pack", false, true},
      {"http://[::1]/p.pack", false, true},
  };
  for (const auto& c : cases) {
    std::string why;
    // The function fills the reason string exactly when it refuses. The next check holds both
    // directions of that rule.
    EXPECT_EQ(KVNWebOtaUrlAllowed(c.url, &why, c.afterHttps), c.allowed) << c.url;
    EXPECT_EQ(why.empty(), c.allowed) << c.url << ": " << why;
  }
}

// The version becomes part of file names, such as "webdist-3.0.0.pack". The cases accept letters,
// digits, ".", "-" and "_". They refuse empty strings, path separators, a leading dot, "..", an
// embedded NUL, and anything over 200 characters.
TEST(WebOtaRules, VersionsThatCanNameFiles) {
  std::pair<std::string, bool> cases[] = {
      {"2.0.0", true},           {"2.0.0.20250301", true}, {"2.0-beta_1", true}, {"", false},
      {"../../x", false},        {"a/b", false},           {"a\\b", false},      {".hidden", false},
      {"1..2", false},           {"..", false},            {std::string("1\0", 2), false},
      {std::string(200, '1'), true}, {std::string(201, '1'), false},
  };
  for (const auto& [v, safe] : cases) EXPECT_EQ(KVNIsSafeOtaVersion(v), safe) << v;
}

// A non-empty downloadPath wins over url. An absolute downloadPath is used as is. A relative one
// is appended to the base by plain concatenation, as the second case shows. An empty downloadPath
// falls back to url. No usable field, or a relative path with no base, gives no URL.
TEST(WebOtaRules, DownloadUrl) {
  struct Case {
    std::optional<std::string> downloadPath, url;
    std::string base;
    std::optional<std::string> expected;
  } cases[] = {
      {"/packs/x.pack", std::nullopt, "https://u.test", "https://u.test/packs/x.pack"},
      {"packs/x.pack", std::nullopt, "https://u.test", "https://u.testpacks/x.pack"},
      {"https://cdn.test/x.pack", "https://other.test/y", "https://u.test", "https://cdn.test/x.pack"},
      {"", "https://other.test/y.pack", "https://u.test", "https://other.test/y.pack"},
      {std::nullopt, "https://other.test/y.pack", "", "https://other.test/y.pack"},
      {std::nullopt, "", "https://u.test", std::nullopt},
      {std::nullopt, std::nullopt, "https://u.test", std::nullopt},
      {"/packs/x.pack", std::nullopt, "", std::nullopt},  // no base: not a URL
  };
  for (const auto& c : cases) {
    KVNOtaManifest m;
    m.downloadPath = c.downloadPath;
    m.url = c.url;
    EXPECT_EQ(KVNOtaDownloadURL(m, c.base), c.expected) << c.downloadPath.value_or("-") << " " << c.url.value_or("-");
  }
}

TEST(WebOtaRules, ManifestFieldsOfTheWrongTypeAreAbsent) {
  // A field of the wrong JSON type reads as absent rather than failing the parse. Here the numeric
  // version, the null minNativeVersion and the array downloadPath are all dropped, while the
  // string fields are kept.
  std::string error;
  auto m = KVNParseOtaManifest(R"({"version":2,"sha256":"ab","minNativeVersion":null,"url":"u","downloadPath":[]})",
                               error);
  ASSERT_TRUE(m) << error;
  EXPECT_FALSE(m->version);
  EXPECT_EQ(m->sha256, "ab");
  EXPECT_FALSE(m->minNativeVersion);
  EXPECT_FALSE(m->downloadPath);
  EXPECT_EQ(m->url, "u");
  // Empty text, a top-level array, truncated JSON and 200 nested brackets are each rejected with a
  // non-empty error.
  for (std::string bad : {std::string(""), std::string("[1]"), std::string("{\"a\":"), std::string(200, '[')}) {
    error.clear();
    EXPECT_FALSE(KVNParseOtaManifest(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(WebOtaRules, FileDigestAcrossReadPieces) {
  ScratchDir dir;
  // The sizes sit at and just past multiples of 1048576 bytes, including zero. This exercises the
  // digest across read piece boundaries.
  for (size_t size : {size_t{0}, size_t{1048576}, size_t{1048577}, size_t{3 * 1048576 + 5}}) {
    std::string bytes(size, '\0');
    // A varying byte pattern makes a misplaced or repeated piece change the digest.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string path = dir.write("f" + std::to_string(size), bytes);
    EXPECT_EQ(KVNFileSha256Hex(path), kvn::sha256Hex(bytes)) << size;
  }
  // A missing file yields no digest rather than a digest of nothing.
  EXPECT_FALSE(KVNFileSha256Hex(dir.path() / "missing"));
}

namespace {

// Builds a v2 pack whose index.html holds the marker, so served() can tell installs apart.
std::string webPack(const std::string& marker) { return packV2({{"index.html", "text/html", marker}}); }

class WebOta : public testing::Test {
 protected:
  void SetUp() override {
    resources_ = scratch_.path() / "resources";
    kvn::paths::setResources(resources_);
    scratch_.write("resources/web.pack", webPack("bundle"));
    kvn::InfoPlist::shared().reset({{"CFBundleShortVersionString", "1.9.0"},
                                    {"KVNWebHost", "app.test"},
                                    {"KVNUpdateServiceBaseURL", server_.base() + "/"}});
    ota_ = home_.path() / ".local/share/Korvane/web-ota";
    // A fixed installation ID makes the manifest query string exact.
    settings_.installationId = [] { return std::string("ABCDEF0123456789"); };
  }
  void TearDown() override { kvn::paths::setResources({}); }

  // Offers `pack` as `version` at the service's manifest address.
  void offer(const std::string& version, const std::string& pack, json extra = json::object()) {
    json manifest = {{"version", version}, {"sha256", kvn::sha256Hex(pack)}, {"downloadPath", "/pack"}};
    manifest.update(extra);
    server_.route("/v1/manifest", {200, manifest.dump()});
    server_.route("/pack", {200, pack});
  }

  KVNWebOtaOutcome run(json options = json::object()) {
    testing::internal::CaptureStderr();
    // Downloads, checks and installs run synchronously here. Their [KVN-OTA] log lines go to
    // standard error and are kept in log_.
    KVNWebOtaOutcome outcome = KVNRunWebOtaUpdate(options, settings_);
    log_ = testing::internal::GetCapturedStderr();
    return outcome;
  }

  // Installs `marker` as version 2.0.0 through a whole update.
  void installFirst(const std::string& marker) {
    offer("2.0.0", webPack(marker));
    auto outcome = run();
    // A failing ASSERT here returns only from this helper. The calling test keeps running, though
    // its failure is recorded.
    ASSERT_TRUE(outcome.resolved && outcome.value["updated"] == true) << outcome.message << log_;
  }

  std::string served() {
    // Runs the selection first, so the store reflects what is on disk now.
    KVNCurrentWebDistInfo();
    auto b = KVNWebAssetPack::sharedStore().dataForRelativePath("index.html");
    return b ? b->str() : "<nil>";
  }
  std::string recordVersion() {
    std::string text;
    if (!kvn::readFile(ota_ / "current.json", text)) return "<none>";
    return json::parse(text, nullptr, false).value("version", "<none>");
  }
  std::vector<std::string> downloads() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing downloads folder yield an empty list instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(ota_ / "downloads", ec)) names.push_back(e.path().filename());
    return names;
  }
  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  TempHome home_;
  ScratchDir scratch_;
  LocalHttpServer server_;
  fs::path resources_;
  fs::path ota_;
  KVNWebOtaSettings settings_;
  std::string log_;
};

}  // namespace

TEST_F(WebOta, InstallRecordsTheUpdateAndServesIt) {
  const std::string pack = webPack("ota 2.0.0");
  // The digest may come in upper case.
  std::string upper = kvn::sha256Hex(pack);
  // The manifest digest is sent in upper case, and the install still succeeds, so the comparison
  // ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  offer("2.0.0", pack, {{"sha256", upper}});

  auto outcome = run();
  ASSERT_TRUE(outcome.resolved) << outcome.message << log_;
  EXPECT_EQ(outcome.value["updated"], true);
  EXPECT_EQ(outcome.value["reloadRequired"], true);
  EXPECT_EQ(outcome.value["remoteVersion"], "2.0.0");
  EXPECT_EQ(outcome.value["dist"]["distSource"], "ota-pack");
  EXPECT_EQ(outcome.value["dist"]["webVersion"], "2.0.0");
  EXPECT_EQ(served(), "ota 2.0.0");

  // The manifest request names the application and the installation; the base URL lost
  // its trailing "/".
  const auto targets = server_.targets();
  // Exactly two requests are made: the manifest, then the pack.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/v1/manifest?native=1.9.0&installId=ABCDEF0123456789");
  EXPECT_EQ(targets[1], "/pack");

  std::string text;
  ASSERT_TRUE(kvn::readFile(ota_ / "current.json", text));
  const json record = json::parse(text);
  EXPECT_EQ(record["version"], "2.0.0");
  EXPECT_EQ(record["sha256"], kvn::sha256Hex(pack));
  EXPECT_EQ(record["kind"], "full");
  // No minNativeVersion in the manifest is recorded as "0".
  EXPECT_EQ(record["minNativeVersion"], "0");
  EXPECT_EQ(record["manifestUrl"], server_.url("/v1/manifest?native=1.9.0&installId=ABCDEF0123456789"));
  EXPECT_EQ(record["attestBase"], server_.base());
  EXPECT_EQ(record["nativeVersionAtInstall"], "1.9.0");
  // installedAt is seconds since the epoch as a floating-point number. It is checked to within a
  // minute of now.
  EXPECT_TRUE(record["installedAt"].is_number_float());
  EXPECT_NEAR(record["installedAt"].get<double>(),
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);

  // A successful swap leaves neither staging folder and no download file behind.
  EXPECT_FALSE(fs::exists(ota_ / "active.next"));
  EXPECT_FALSE(fs::exists(ota_ / "active.prev"));
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(logged("[KVN-OTA] sha256 check: expect=" + kvn::sha256Hex(pack) + " got=" + kvn::sha256Hex(pack)));
  EXPECT_TRUE(logged("[KVN-OTA] pack OK, activating..."));
}

TEST_F(WebOta, FailedSwapPutsTheFormerUpdateBack) {
  installFirst("ota 2.0.0");
  const std::string pack = webPack("ota 3.0.0");
  offer("3.0.0", pack);
  std::vector<std::pair<std::string, std::string>> moves;
  // The hook records every folder move and fails only the move of the staged folder into place.
  // This forces the rollback path.
  settings_.moveFolder = [&moves](const fs::path& from, const fs::path& to, std::error_code& ec) {
    moves.push_back({from.filename(), to.filename()});
    if (from.filename() == "active.next") ec = std::make_error_code(std::errc::permission_denied);
    else fs::rename(from, to, ec);
  };
  auto outcome = run();
  EXPECT_FALSE(outcome.resolved);
  EXPECT_EQ(outcome.message, "activate failed");
  // The swap order is: current to active.prev, staged to active, and on failure active.prev back
  // to active. The earlier install stays served and recorded.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"active", "active.prev"}, {"active.next", "active"}, {"active.prev", "active"}};
  EXPECT_EQ(moves, expected);
  EXPECT_EQ(served(), "ota 2.0.0");
  EXPECT_EQ(recordVersion(), "2.0.0");
  // The staged pack and the download stay for a later look.
  EXPECT_TRUE(fs::exists(ota_ / "active.next" / "web.pack"));
  EXPECT_EQ(downloads(), std::vector<std::string>{"webdist-3.0.0.pack"});
}

TEST_F(WebOta, PackTheStoreCannotLoadIsRefusedBeforeTheSwap) {
  installFirst("ota 2.0.0");
  // Right digest, right magic, but a payload size of 0: the store refuses it.
  const std::string broken = rawHeader("KVNPACK2", 2, 0, 0) + "\x03\x00";
  offer("3.0.0", broken);
  auto outcome = run();
  EXPECT_FALSE(outcome.resolved);
  EXPECT_EQ(outcome.message, "pack invalid: load failed");
  EXPECT_EQ(served(), "ota 2.0.0");
  EXPECT_EQ(recordVersion(), "2.0.0");
  EXPECT_FALSE(fs::exists(ota_ / "active.next"));
  EXPECT_TRUE(downloads().empty());
}

TEST_F(WebOta, DownloadBeyondThePackLimitIsCutOff) {
  installFirst("ota 2.0.0");
  // The limit is 65536 bytes, and the pack is several hundred KiB, so it must be cut off.
  settings_.maxPackBytes = 64 * 1024;
  const std::string big = webPack(std::string(300 * 1024, 'x')) + std::string(300 * 1024, 'y');
  // The route's flag is set on one pass and cleared on the other. Both passes must give the same
  // refusal and leave no partial file.
  for (bool announced : {true, false}) {
    offer("3.0.0", big);
    server_.route("/pack", {200, big, {}, announced});
    auto outcome = run();
    // A refused download resolves with a reason instead of rejecting the call.
    ASSERT_TRUE(outcome.resolved) << announced << outcome.message;
    EXPECT_EQ(outcome.value["reason"], "download_failed") << announced;
    EXPECT_NE(outcome.value["error"].get<std::string>().find("larger than 65536"), std::string::npos)
        << outcome.value.dump();
    EXPECT_TRUE(logged("download refused: larger than 65536 bytes")) << log_;
    EXPECT_TRUE(downloads().empty()) << announced;  // no partial file left behind
    EXPECT_EQ(served(), "ota 2.0.0");
  }
}

TEST_F(WebOta, EveryRedirectTargetIsChecked) {
  const std::string pack = webPack("ota 2.0.0");
  offer("2.0.0", pack);
  // /moved is a relative redirect to the manifest, which stays on loopback. /away and /pack-away
  // redirect to plain http on a non-loopback host.
  server_.route("/moved", {302, "", {"Location: /v1/manifest"}});
  server_.route("/away", {302, "", {"Location: http://192.0.2.1/v1/manifest"}});
  server_.route("/pack-away", {307, "", {"Location: http://192.0.2.1/pack"}});

  // The redirect target is checked like the first URL. The manifest fetch fails with a reason that
  // mentions loopback.
  auto outcome = run({{"manifestUrl", server_.url("/away")}});
  ASSERT_TRUE(outcome.resolved);
  EXPECT_EQ(outcome.value["reason"], "manifest_unreachable");
  EXPECT_NE(outcome.value["error"].get<std::string>().find("loopback"), std::string::npos) << outcome.value.dump();

  server_.route("/v1/manifest",
                {200, json{{"version", "2.0.0"}, {"sha256", kvn::sha256Hex(pack)}, {"downloadPath", "/pack-away"}}.dump()});
  // The manifest is reached through the allowed redirect, but the pack's redirect is refused. The
  // failure is reported as a download failure.
  outcome = run({{"manifestUrl", server_.url("/moved")}});
  ASSERT_TRUE(outcome.resolved);
  EXPECT_EQ(outcome.value["reason"], "download_failed");
  EXPECT_NE(outcome.value["error"].get<std::string>().find("loopback"), std::string::npos) << outcome.value.dump();

  // Restoring downloadPath to /pack shows that an allowed redirect chain installs normally.
  offer("2.0.0", pack);
  outcome = run({{"manifestUrl", server_.url("/moved")}});
  ASSERT_TRUE(outcome.resolved) << outcome.message;
  EXPECT_EQ(outcome.value["updated"], true);
}

TEST_F(WebOta, StalledDownloadEndsAsFailed) {
  installFirst("ota 2.0.0");
  const std::string pack = webPack("ota 3.0.0");
  offer("3.0.0", pack);
  // The route is set to stall partway through the body. With a one-second idle timeout, the
  // download ends as failed. The HTTP status already received is still reported, and the former
  // install keeps being served.
  server_.route("/pack", {200, pack, {}, true, true});
  settings_.downloadIdleTimeout = std::chrono::seconds(1);
  auto outcome = run();
  ASSERT_TRUE(outcome.resolved);
  EXPECT_EQ(outcome.value["reason"], "download_failed");
  EXPECT_EQ(outcome.value["status"], 200);
  EXPECT_TRUE(downloads().empty());
  EXPECT_EQ(served(), "ota 2.0.0");
}

TEST_F(WebOta, ProgressIsLoggedEveryTenth) {
  // Incompressible assets keep the pack large enough for many reads.
  std::string noise(1 << 20, '\0');
  // A xorshift sequence fills the asset, so compression cannot shrink the pack. The download then
  // spans enough reads to log each tenth.
  uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  offer("2.0.0", packV2({{"index.html", "text/html", "p"}, {"noise.bin", "application/octet-stream", noise}}));
  auto outcome = run();
  ASSERT_TRUE(outcome.resolved) << outcome.message;
  // Every step from 10% to 100% must appear, so no step may be skipped between reads.
  for (int pct = 10; pct <= 100; pct += 10)
    EXPECT_TRUE(logged("[KVN-OTA] download progress: " + std::to_string(pct) + "% (")) << pct << log_;
}

TEST_F(WebOta, UpdatesAndClearsRunOneAfterTheOther) {
  offer("2.0.0", webPack("ota 2.0.0"));
  std::promise<json> updated, cleared;
  // The update is started first and the clear is queued behind it. Both error and success set the
  // same promise, so a rejection still ends the wait.
  KVNCheckAndInstallWebOta(
      json::object(), settings_, [&updated](const json& v) { updated.set_value(v); },
      [&updated](const std::string& code, const std::string& message) {
        updated.set_value({{"code", code}, {"message", message}});
      });
  KVNClearWebOta([&cleared](const json& v) { cleared.set_value(v); });
  auto u = updated.get_future();
  auto c = cleared.get_future();
  ASSERT_EQ(u.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(u.get()["updated"], true);
  // The clear ran after the whole update: nothing of it is left.
  EXPECT_EQ(c.get()["dist"]["distSource"], "bundle-pack");
  EXPECT_FALSE(fs::exists(ota_ / "active"));
  EXPECT_FALSE(fs::exists(ota_ / "current.json"));
  EXPECT_EQ(served(), "bundle");
}
