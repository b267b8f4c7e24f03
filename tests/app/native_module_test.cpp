/*
 * Tests the native module the web page calls by method name, where each call settles through a
 * resolve or a reject callback. The call helper turns those callbacks into an Outcome for methods
 * that answer before returning; the media methods and the export session answer later, so their
 * tests wait on promises instead. Cases cover the log-line length limit, the fixed method table,
 * connecting and disconnecting handlers, and the web-UI source chosen at launch. Others cover the
 * shared media bridge made once across threads and which output paths an export may write.
 * Handlers and the shared bridge outlive a test, so several tests disconnect or reset them at the
 * end.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/native_module.h"
#include "base/paths.h"
#include "base/settings.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "webui/asset_store.h"
#include "webui/file_services.h"
#include "webui/pack_fixture.h"
#include "webui/web_dist.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// How one call settled. calls counts both callbacks together, so a test can check the call was
// answered exactly once.
struct Outcome {
  std::optional<json> resolved;
  std::optional<std::pair<std::string, std::string>> rejected;
  int calls = 0;
};
// The callbacks capture the Outcome by reference, so this helper only sees answers given before
// KVNNativeModuleCall returns.
Outcome call(const std::string& name, const json& args = json::array()) {
  Outcome o;
  KVNNativeModuleCall(
      name, args,
      [&](const json& r) {
        ++o.calls;
        o.resolved = r;
      },
      [&](const std::string& code, const std::string& message) {
        ++o.calls;
        o.rejected = std::make_pair(code, message);
      });
  return o;
}
}  // namespace

TEST(NativeModule, WebViewLogLineLevelsAndLimit) {
  // An empty level becomes log, and the message follows one space after the tag, even when it is
  // empty.
  EXPECT_EQ(KVNWebViewLogLine("", "hi"), "[WebView][log] hi");
  EXPECT_EQ(KVNWebViewLogLine("warn", ""), "[WebView][warn] ");
  const std::string exact(4000, 'a');
  EXPECT_EQ(KVNWebViewLogLine("log", exact), "[WebView][log] " + exact);
  // The limit is 4000 units: exactly 4000 characters pass unchanged, while 4001 are cut to 4000
  // and end with an ellipsis.
  EXPECT_EQ(KVNWebViewLogLine("log", exact + "b"), "[WebView][log] " + exact + "\u2026");
  // Characters outside the BMP count as two UTF-16 units; one that would straddle the
  // limit is left out whole.
  const std::string emoji = "\U0001F3CE";
  std::string near(3999, 'a');
  // 3999 + 2 = 4001 units is over the limit, so the emoji is dropped whole and the ellipsis added;
  // 3998 + 2 = 4000 fits exactly, as the next check shows.
  EXPECT_EQ(KVNWebViewLogLine("log", near + emoji), "[WebView][log] " + near + "\u2026");
  std::string fits(3998, 'a');
  EXPECT_EQ(KVNWebViewLogLine("log", fits + emoji), "[WebView][log] " + fits + emoji);
  // Multi-byte characters of the BMP count once.
  const std::string e4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "é";
    return s;
  }();
  // 4000 two-byte é characters take 8000 bytes but count as 4000 units, so nothing is cut.
  EXPECT_EQ(KVNWebViewLogLine("log", e4000), "[WebView][log] " + e4000);
}

TEST(NativeModule, MethodTableAndUnconnectedMethodsReject) {
  std::vector<std::string> names;
  // The whole ordered list is compared, so adding, removing or moving a method fails this test.
  for (const auto& m : KVNNativeModuleMethods()) names.push_back(m.name);
  const std::vector<std::string> expected = {"getWebDistInfo",     "checkAndInstallWebOta", "clearWebOta",
                                             "logFromWebView",     "probeVideoMetadata",    "extractAudioNative",
                                             "decodeFrameNative",  "startNativeExport",     "finishNativeExport",
                                             "promptSaveFile",     "appendFileChunk",       "shareFile"};
  EXPECT_EQ(names, expected);

  // An unknown name and known but unconnected methods answer the same way: one not_available
  // reject with the name in the message.
  for (const auto& name : {"probeVideoMetadata", "promptSaveFile", "checkAndInstallWebOta", "noSuchMethod"}) {
    SCOPED_TRACE(name);
    Outcome o = call(name, json::array({"/tmp/x.mp4"}));
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(o.rejected);
    EXPECT_EQ(o.rejected->first, "not_available");
    EXPECT_EQ(o.rejected->second, std::string(name) + " is not available");
  }
}

TEST(NativeModule, ConnectedMethodsServeAndDisconnect) {
  // Connecting fails for an unknown name and for logFromWebView, which cannot be replaced.
  EXPECT_FALSE(KVNNativeModuleSetMethod("noSuchMethod", [](const json&, const NativeResolve&, const NativeReject&) {}));
  EXPECT_FALSE(KVNNativeModuleSetMethod("logFromWebView", [](const json&, const NativeResolve&, const NativeReject&) {}));
  ASSERT_TRUE(KVNNativeModuleSetMethod("shareFile", [](const json& args, const NativeResolve& resolve,
                                                       const NativeReject& reject) {
    // The handler answers before returning, which the call helper needs.
    if (args.size() == 1 && args[0].is_object()) resolve({{"path", args[0].value("path", "")}});
    else reject("invalid_args", "path is required");
  }));
  Outcome ok = call("shareFile", json::array({{{"path", "/tmp/a"}}}));
  ASSERT_TRUE(ok.resolved);
  EXPECT_EQ((*ok.resolved)["path"], "/tmp/a");
  Outcome bad = call("shareFile", json::array());
  ASSERT_TRUE(bad.rejected);
  EXPECT_EQ(bad.rejected->first, "invalid_args");

  // A handler that throws still settles the call once.
  KVNNativeModuleSetMethod("clearWebOta", [](const json&, const NativeResolve&, const NativeReject&) {
    throw std::runtime_error("boom");
  });
  Outcome thrown = call("clearWebOta");
  EXPECT_EQ(thrown.calls, 1);
  ASSERT_TRUE(thrown.rejected);
  EXPECT_EQ(thrown.rejected->second, "boom");

  // Passing nullptr disconnects the method, so it answers not_available again; clearing both keeps
  // these handlers out of later tests.
  KVNNativeModuleSetMethod("shareFile", nullptr);
  KVNNativeModuleSetMethod("clearWebOta", nullptr);
  EXPECT_EQ(call("shareFile").rejected->first, "not_available");
}

TEST(NativeModule, MediaMethodsTakeTheirArgumentsAsTheRequest) {
  // Connects the media handlers. Each case then gives bad or missing input and expects one exact
  // reject code and message.
  KVNConnectMediaMethods();
  struct Case {
    const char* method;
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"probeVideoMetadata", json::array({""}), "invalid_path", "File path is empty"},
      {"probeVideoMetadata", json::array({"/nonexistent/lap.mp4"}), "asset_error", "Failed to create AVURLAsset"},
      {"decodeFrameNative", json::array(), "invalid_path", "File path is empty"},
      {"decodeFrameNative", json::array({"/nonexistent/lap.mp4", 1.5}), "reader_error", "No such file or directory"},
      {"extractAudioNative", json::array({"not a payload"}), "invalid_args", "path or url is required"},
      {"extractAudioNative", json::array({{{"path", "/nonexistent/lap.mp4"}, {"startSec", 2}, {"endSec", 1}}}),
       "invalid_range", "invalid audio range"},
      {"extractAudioNative", json::array({{{"path", "/nonexistent/lap.mp4"}, {"endSec", 1}}}), "source",
       "missing audio source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.args.dump()));
    // Answered later, from a background queue.
    std::promise<std::pair<std::string, std::string>> rejected;
    KVNNativeModuleCall(
        c.method, c.args, [&](const json& r) { rejected.set_value({"resolved", r.dump()}); },
        [&](const std::string& code, const std::string& message) { rejected.set_value({code, message}); });
    EXPECT_EQ(rejected.get_future().get(), std::make_pair(std::string(c.code), std::string(c.message)));
  }
  // Disconnects the media methods so later tests find them unavailable.
  for (const char* name : {"probeVideoMetadata", "extractAudioNative", "decodeFrameNative"})
    KVNNativeModuleSetMethod(name, nullptr);
}

// The application's path: the bridge set-up at launch chooses the web UI source
// (KVNCurrentWebDistInfo); getWebDistInfo and the constants the JavaScript application
// reads answer from that choice and never choose again (which would reload and inflate
// the pack on the main thread).
TEST(NativeModule, WebDistInfoAndConstantsAnswerFromTheLaunchChoice) {
  kvn::test::TempHome home;
  kvn::test::ScratchDir scratch;
  // A dist/index.html in the resource folder makes the folder the source chosen at launch.
  scratch.write("resources/dist/index.html", "folder");
  // A relative resource folder (a command line may give one): the constant is absolute.
  const fs::path resources = scratch.path() / "resources";
  // Asserted to be relative, so the test really passes a relative resource path.
  const fs::path relative = fs::relative(resources, fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  kvn::paths::setResources(relative);
  kvn::InfoPlist::shared().reset({{"CFBundleShortVersionString", "2.1.0"},
                                  {"KVNWebHost", "app.test"},
                                  {"KVNUpdateServiceBaseURL", "https://updates.example.test"}});
  // Captured to keep the launch choice's output out of the test log; the second capture below is
  // searched for a new choice.
  testing::internal::CaptureStderr();
  const json launch = KVNCurrentWebDistInfo();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(launch["distSource"], "bundle-pack");  // the folder, served through the scheme

  // A pack that appears later would win a new choice.
  scratch.write("resources/web.pack", kvn::test::packV1({{"index.html", "text/html", "pack"}}));
  testing::internal::CaptureStderr();
  Outcome info = call("getWebDistInfo");
  const json constants = KVNMediaNativeBridge::constantsToExport();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info.resolved);
  EXPECT_EQ(info.calls, 1);
  // getWebDistInfo answers with the same JSON as the launch choice, even though a pack now exists.
  EXPECT_EQ(*info.resolved, launch);
  // bundleResourcePath is the absolute form of the relative path, and the manifest URL is the
  // update base URL with /v1/manifest appended.
  EXPECT_EQ(constants, (json{{"bundleResourcePath", resources.string()},
                             {"nativeVersion", "2.1.0"},
                             {"distSource", "bundle-pack"},
                             {"webVersion", "2.1.0"},
                             {"otaManifestURL", "https://updates.example.test/v1/manifest"}}));
  // No [KVN-PACK] line was logged, so no new choice was made.
  EXPECT_EQ(log.find("[KVN-PACK]"), std::string::npos) << log;  // nothing was chosen again
  // The asset store still serves the folder and has no pack path.
  const auto served = KVNWebAssetPack::sharedStore().snapshot();
  EXPECT_TRUE(served.dirPath);
  EXPECT_FALSE(served.packPath);

  kvn::InfoPlist::shared().reset(json::object());
  // With an empty plist, nativeVersion becomes "0".
  EXPECT_EQ(KVNMediaNativeBridge::constantsToExport()["nativeVersion"], "0");
  EXPECT_EQ(KVNMediaNativeBridge::supportedEvents(), (std::vector<std::string>{"onEncodingProgress", "onDecodeProgress"}));
  // Clears the resource path for later tests.
  kvn::paths::setResources({});
}

// Page requests (bridge queue) and the JavaScript application (main thread) may ask for
// the instance at the same moment: they must end up with one and the same.
TEST(NativeModule, SharedInstanceMadeOnceWhenThreadsAskTogether) {
  // Starts with no instance, so the eight threads race to create one.
  KVNResetSharedMediaBridgeForTesting();
  constexpr int kThreads = 8;
  // A countdown barrier: each thread decrements and spins until the count reaches zero, so the
  // ensure calls start as close together as possible.
  std::atomic<int> waiting{kThreads};
  std::vector<std::shared_ptr<KVNMediaNativeBridge>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      if (KVNEnsureSharedMediaBridge()) seen[i] = KVNSharedMediaBridge();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(seen[0]);
  // Every thread saw the same pointer as thread 0, and it is still the stored instance.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]) << i;
  EXPECT_EQ(KVNSharedMediaBridge(), seen[0]);
}

// A second ensure must return the instance already made, not a new one.
TEST(NativeModule, SharedInstanceMadeOnceOnDemand) {
  ASSERT_TRUE(KVNEnsureSharedMediaBridge());
  auto first = KVNSharedMediaBridge();
  ASSERT_TRUE(first);
  ASSERT_TRUE(KVNEnsureSharedMediaBridge());
  EXPECT_EQ(KVNSharedMediaBridge(), first);
  EXPECT_TRUE(first->nativePlayers().empty());
  // A new bridge has no players, -1 as its last video timestamp, and no active export.
  EXPECT_EQ(first->lastVideoPtsSec, -1.0);
  EXPECT_FALSE(first->exportActive.load());
  EXPECT_EQ(first->encodeQueue().label(), "com.kvn.nativeEncode");
  bool ran = false;
  // sync runs the block before it returns, so ran is already true on the next line.
  first->encodeQueue().sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

namespace {
struct ExportAnswer {
  bool ok = false;
  json result;
  std::string code, message;
};
// Starts a 16x16 export and blocks until either callback fires. The promise lives on this stack
// frame, and the wait keeps it alive while the callbacks use it.
ExportAnswer startExportTo(kvn::media::KVNExportSession& session, const std::string& path) {
  std::promise<ExportAnswer> p;
  session.startNativeExport({{"outputPath", path}, {"width", 16}, {"height", 16}, {"bitrate", 200000}},
                            [&p](const json& r) { p.set_value({true, r, {}, {}}); },
                            [&p](const std::string& c, const std::string& m) { p.set_value({false, {}, c, m}); });
  return p.get_future().get();
}
ExportAnswer finishExport(kvn::media::KVNExportSession& session) {
  std::promise<ExportAnswer> p;
  session.finishNativeExport([&p](const json& r) { p.set_value({true, r, {}, {}}); },
                             [&p](const std::string& c, const std::string& m) { p.set_value({false, {}, c, m}); });
  return p.get_future().get();
}
// Creates the parent folders, writes the text and sets an exact mode, so the test can later check
// that content and mode were kept.
void writeFileWithMode(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  // Returns only the permission bits, or 0 when stat fails.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}
// Counts entries, to check that an export leaves no extra file beside its target.
size_t entriesIn(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}
}  // namespace

// The native module's export writes only where the page's file services may write: a
// file chosen in the save panel during this run, or below the data and cache folders;
// never anywhere else, never in the update folder. A replaced file keeps its mode.
TEST(NativeModule, ExportTargetFollowsThePageWriteRule) {
  kvn::test::TempHome home;
  kvn::MainQueue::init();
  KVNResetSharedMediaBridgeForTesting();
  ASSERT_TRUE(KVNEnsureSharedMediaBridge());
  auto session = KVNSharedMediaBridge()->exportSession();
  // The data folder in the local-share layout under the temporary home.
  const fs::path data = home.path() / ".local" / "share" / "Korvane";

  const fs::path bashrc = home.path() / ".bashrc";
  const fs::path installed = data / "web-ota" / "active" / "web.pack";
  writeFileWithMode(bashrc, "alias ls='ls -l'\n", 0600);
  writeFileWithMode(installed, "KVNPACK2 the installed web UI", 0644);
  // Each refused target must get invalid_output with the matching message: a file outside the
  // allowed folders, a file never chosen, the installed pack, and the update folder with its name
  // in different case.
  const struct {
    fs::path target;
    std::string message;
  } refused[] = {
      {bashrc, "Path is not writable from the page"},
      {home.path() / "Videos" / "lap.mp4", "Path is not writable from the page"},
      {installed, "OTA install directory is not writable from the page"},
      {data / "Web-OTA" / "active" / "web.pack", "OTA install directory is not writable from the page"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target.string());
    const ExportAnswer a = startExportTo(*session, c.target.string());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, "invalid_output");
    EXPECT_EQ(a.message, c.message);
  }
  // The refused targets are untouched: content and mode kept, the update folder still holds one
  // entry, and Videos was never created.
  EXPECT_EQ(contentOf(bashrc), "alias ls='ls -l'\n");
  EXPECT_EQ(modeOf(bashrc), mode_t(0600));
  EXPECT_EQ(contentOf(installed), "KVNPACK2 the installed web UI");
  EXPECT_EQ(entriesIn(installed.parent_path()), 1u);
  EXPECT_FALSE(fs::exists(home.path() / "Videos"));

  // Chosen in the save panel of the page's file services: the export may replace it,
  // and the private file stays private.
  const fs::path chosen = home.path() / "Videos" / "lap.mp4";
  writeFileWithMode(chosen, "the user's old lap", 0600);
  // The fake save panel returns this path as the user's choice.
  auto panels = std::make_shared<kvn::test::FakeFilePanels>();
  panels->chosenSave = chosen.string();
  auto services = std::make_shared<kvn::webui::KVNPageFileServices>(panels, nullptr,
                                                                    kvn::webui::KVNPageWriteRule::shared());
  std::optional<kvn::webui::FileServiceReply> saved;
  services->promptSaveFile({{"suggestedName", "lap.mp4"}}, [&saved](const kvn::webui::FileServiceReply& r) {
    saved = r;
  });
  // The reply arrives through the GLib main context, so each round drains pending events and
  // sleeps 1 ms; 5000 rounds wait about five seconds.
  for (int i = 0; i < 5000 && !saved; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(saved && saved->ok);

  const ExportAnswer started = startExportTo(*session, chosen.string());
  ASSERT_TRUE(started.ok) << started.code << ": " << started.message;
  EXPECT_EQ(started.result["outputPath"], chosen.string());
  // 16 * 16 * 4 = 1024 bytes, one RGBA frame filled with a single byte value.
  std::vector<uint8_t> pixels(16 * 16 * 4, 0x80);
  for (int i = 0; i < 3; ++i) {
    std::promise<void> resumed;
    // Timestamps are 0, 33333 and 66666. Each frame waits for its resume callback before the next
    // one is queued.
    session->enqueueNativeFrameData(pixels.data(), pixels.size(), i * 33333.0, "rgba", 16, 16,
                                    [&resumed] { resumed.set_value(); });
    resumed.get_future().wait();
  }
  const ExportAnswer finished = finishExport(*session);
  ASSERT_TRUE(finished.ok) << finished.code << ": " << finished.message;
  EXPECT_EQ(finished.result["outputPath"], chosen.string());
  // Bytes 4 to 7 read ftyp, the type of the first box in an ISO base media file.
  EXPECT_EQ(contentOf(chosen).substr(4, 4), "ftyp");
  // The replaced file keeps mode 0600, and no temporary file is left in its folder.
  EXPECT_EQ(modeOf(chosen), mode_t(0600));
  EXPECT_EQ(entriesIn(chosen.parent_path()), 1u);
  // Drops the bridge so later tests start without this export session.
  KVNResetSharedMediaBridgeForTesting();
}
