// The "kvn" scheme handler: answers for assets, console, pending list, QARN
// hand-over, 404s, and the stopped-task rule.

#include <gtest/gtest.h>

#include <algorithm>

#include "pack_fixture.h"
#include "webui/scheme_handler.h"

using namespace kvn::test;

namespace {

// Records whatever the handler sends. answers counts every response or failure, so tests can tell
// an unanswered task (0) from one answered once. The body is copied out of the asset bytes into a
// string.
class FakeTask : public KVNSchemeTask {
 public:
  explicit FakeTask(std::string url) : url_(std::move(url)) {}
  std::string url() const override { return url_; }
  std::string method() const override { return "GET"; }
  KVNHeaders requestHeaders() const override { return {}; }
  void sendResponse(int status, const KVNHeaders& headers, const KVNAssetBytes& body) override {
    ++answers;
    this->status = status;
    this->headers = headers;
    this->body = body.str();
  }
  void sendFailure(const kvn::Error& e) override {
    ++answers;
    error = e;
  }
  int answers = 0;
  int status = 0;
  KVNHeaders headers;
  std::string body;
  kvn::Error error;

 private:
  std::string url_;
};

// Each test starts with a nine-entry pack in store_, a count the 404 log checks rely on. The QARN
// hooks are emptied before and after each test, so hooks one test installs do not reach the next.
class Scheme : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write("ui.pack", packV1({{"index.html", "text/html; charset=utf-8", "<html>ui</html>"},
                                          {"style.css", "text/css", "body{}"},
                                          {"app.js", "application/javascript", "run()"},
                                          {"data.json", "application/json", "{}"},
                                          {"logo.png", "image/png", "PNG"},
                                          {"latin.txt", "text/plain; charset=iso-8859-1", "t"},
                                          {"raw", "", "r"},
                                          {"__qarn_video__/abc", "text/plain", "must not be served"},
                                          {"__kvn_console__/x", "text/plain", "asset"}}));
    ASSERT_TRUE(store_.loadPackAtPath(path_));
    KVNSetQarnSchemeHooks({});
  }
  void TearDown() override { KVNSetQarnSchemeHooks({}); }

  // Calls answer() directly without a task, on the given store or on store_, and replaces log_
  // with only this call's stderr.
  KVNSchemeAnswer ask(const std::string& url, const KVNWebAssetStore* store = nullptr) {
    testing::internal::CaptureStderr();
    KVNSchemeAnswer a = KVNWebSchemeHandler::shared().answer({url, "GET", {}}, store ? store : &store_);
    log_ = testing::internal::GetCapturedStderr();
    return a;
  }

  ScratchDir dir_;
  std::string path_;
  KVNWebAssetStore store_;
  std::string log_;
};

}  // namespace

TEST_F(Scheme, AssetAnswers) {
  // The cases show that host, port, query and fragment are ignored and a bare host is served as
  // index.html. Percent-escapes are decoded. Text, JavaScript and JSON types that lack a charset
  // gain "; charset=utf-8", while an existing charset is kept. An empty mime is sent as
  // application/octet-stream, and "__kvn_console__/x" is served as a plain asset.
  struct Case {
    const char* url;
    const char* type;
    const char* body;
  } cases[] = {
      {"kvn://app.test/", "text/html; charset=utf-8", "<html>ui</html>"},
      {"kvn://app.test", "text/html; charset=utf-8", "<html>ui</html>"},
      {"kvn://app.test/index.html?v=1.2.3#top", "text/html; charset=utf-8", "<html>ui</html>"},
      {"kvn://any.other.host:8080/style.css", "text/css; charset=utf-8", "body{}"},
      {"kvn://app.test/app.js", "application/javascript; charset=utf-8", "run()"},
      {"kvn://app.test/data.json", "application/json; charset=utf-8", "{}"},
      {"kvn://app.test/logo.png", "image/png", "PNG"},
      {"kvn://app.test/latin.txt", "text/plain; charset=iso-8859-1", "t"},
      {"kvn://app.test/raw", "application/octet-stream", "r"},
      {"kvn://app.test/%6Cogo.png", "image/png", "PNG"},
      {"kvn://app.test/__kvn_console__/x", "text/plain; charset=utf-8", "asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    KVNSchemeAnswer a = ask(c.url);
    ASSERT_EQ(a.kind, KVNSchemeAnswer::Kind::Respond);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.str(), c.body);
    // Exactly these four headers, with Content-Length set to the body's byte count.
    EXPECT_EQ(a.headers, (KVNHeaders{{"Content-Type", c.type},
                                     {"Content-Length", std::to_string(std::string(c.body).size())},
                                     {"Access-Control-Allow-Origin", "*"},
                                     {"Cache-Control", "no-cache"}}));
  }
}

TEST_F(Scheme, MissingAssetsAnswer404) {
  // %2E%2E is decoded to ".." before the check, so it is refused just like the literal form.
  for (const char* url : {"kvn://app.test/missing.js", "kvn://app.test/x/../index.html", "kvn://app.test/%2E%2E/etc"}) {
    SCOPED_TRACE(url);
    KVNSchemeAnswer a = ask(url);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body.str(), "404 Not Found");
    // The 404 header set differs from the 200 one: it has no Content-Length and a fixed plain-text
    // type.
    EXPECT_EQ(a.headers, (KVNHeaders{{"Access-Control-Allow-Origin", "*"},
                                     {"Cache-Control", "no-cache"},
                                     {"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_NE(log_.find("[KVN-PACK] 404 missing asset path="), std::string::npos) << log_;
    // The log line names the decoded path, the full URL, the loaded pack and its nine entries.
    EXPECT_NE(log_.find(std::string("fullURL=") + url + " pack=" + path_ + " entries=9"), std::string::npos) << log_;
  }
  // A path the page chose that holds a line break stays on one log line.
  EXPECT_EQ(ask("kvn://app.test/a%0A%5BKVN%5D%20forged").status, 404);
  // The line feed is written as backslash-n, which keeps the forged text on the 404 line.
  EXPECT_NE(log_.find("path=a\\n[KVN] forged fullURL="), std::string::npos) << log_;
  EXPECT_EQ(log_.find("\n[KVN] forged"), std::string::npos) << log_;

  KVNWebAssetStore empty;
  // With no pack loaded, the log says pack=(none) and entries=0.
  KVNSchemeAnswer a = ask("kvn://app.test/missing.js", &empty);
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(log_.find("[KVN-PACK] 404 missing asset path=missing.js fullURL=kvn://app.test/missing.js pack=(none) "
                      "entries=0"),
            std::string::npos)
      << log_;
}

TEST_F(Scheme, ConsoleChannel) {
  struct Case {
    const char* query;
    const char* logged;
  } cases[] = {
      {"?l=&m=hello", "[WebView][log] hello\n"},
      {"?l=warn", "[WebView][warn] \n"},
      {"", "[WebView][log] \n"},
      {"?m=a&m=b&l=info&l=error", "[WebView][error] b\n"},
      {"?m=first&m", "[WebView][log] first\n"},
      {"?m=two%20words%26more", "[WebView][log] two words&more\n"},
      {"?m=line1%0Aline2", "[WebView][log] line1\\nline2\n"},
  };
  // l sets the level, which is log when missing or empty, and m sets the message. For repeated
  // keys the last one wins, but a bare m without "=" does not replace an earlier value. Escapes
  // are decoded after splitting on "&", so %26 becomes a literal "&", and a decoded line feed is
  // logged as backslash-n.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    KVNSchemeAnswer a = ask(std::string("kvn://app.test/__kvn_console__") + c.query);
    EXPECT_EQ(a.status, 204);
    // The console answers 204 through the finish path, with an empty body and no-store caching,
    // and logs exactly one line.
    EXPECT_TRUE(a.viaFinish);
    EXPECT_EQ(a.body.size, 0u);
    EXPECT_EQ(a.headers, (KVNHeaders{{"Access-Control-Allow-Origin", "*"},
                                     {"Cache-Control", "no-store"},
                                     {"Content-Type", "text/plain"},
                                     {"Content-Length", "0"}}));
    EXPECT_EQ(log_, c.logged);
  }
  std::string longMessage(2000, 'x');
  ask("kvn://app.test/__kvn_console__?m=" + longMessage);
  // A 2000-byte ASCII message keeps only its first 1500 bytes.
  EXPECT_EQ(log_, "[WebView][log] " + std::string(1500, 'x') + "\n");
  // Characters, not bytes: 1600 two-byte characters are cut to 1500 characters.
  std::string wide;
  for (int i = 0; i < 1600; ++i) wide += "%C3%A9";
  ask("kvn://app.test/__kvn_console__?m=" + wide);
  std::string expect;
  // 1500 of these characters are 3000 bytes, so the cut falls between characters.
  for (int i = 0; i < 1500; ++i) expect += "\xC3\xA9";
  EXPECT_EQ(log_, "[WebView][log] " + expect + "\n");
}

TEST_F(Scheme, PendingListAndQarnPaths) {
  KVNSchemeAnswer a = ask("kvn://app.test/__qarn_pending__");
  // With no hooks, the pending list is an empty JSON array, "[]", with Content-Length 2.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.str(), "[]");
  EXPECT_EQ(a.headers, (KVNHeaders{{"Content-Type", "application/json; charset=utf-8"},
                                   {"Content-Length", "2"},
                                   {"Access-Control-Allow-Origin", "*"},
                                   {"Cache-Control", "no-store"}}));

  std::vector<std::string> noted;
  KVNQarnSchemeHooks hooks;
  hooks.noteSchemeURL = [&](const std::string& url) { noted.push_back(url); };
  hooks.externalDescriptors = [] { return nlohmann::json::array({{{"name", "a.qarn"}, {"size", 5}}}); };
  KVNSetQarnSchemeHooks(hooks);
  a = ask("kvn://site.test/__qarn_pending__");
  // The descriptors come back as compact JSON, and Content-Length follows the body size.
  EXPECT_EQ(a.body.str(), R"([{"name":"a.qarn","size":5}])");
  EXPECT_EQ(*KVNHeaderValue(a.headers, "Content-Length"), std::to_string(a.body.size));

  // Paths under "__qarn_video__/" or "__qarn_source__/" are handed over without an asset lookup,
  // even though the pack holds a "__qarn_video__/abc" entry.
  for (const char* url : {"kvn://app.test/__qarn_video__/abc", "kvn://app.test/__qarn_source__/t/1"}) {
    a = ask(url);
    EXPECT_EQ(a.kind, KVNSchemeAnswer::Kind::HandOverQarn) << url;
    EXPECT_EQ(log_, "") << "never looked up as an asset";
  }
  // qarnPath is the URL path without its leading slash.
  EXPECT_EQ(a.qarnPath, "__qarn_source__/t/1");
  // noteSchemeURL received the full URL of the pending-list request and of both hand-overs, in
  // order.
  EXPECT_EQ(noted, (std::vector<std::string>{"kvn://site.test/__qarn_pending__", "kvn://app.test/__qarn_video__/abc",
                                             "kvn://app.test/__qarn_source__/t/1"}));
  // "__qarn_video__" without the slash is an ordinary asset path.
  EXPECT_EQ(ask("kvn://app.test/__qarn_video__").status, 404);
}

TEST_F(Scheme, TaskWithoutURLFails) {
  // An empty string, text that is not a URL, and a path with no scheme all fail with domain KVNWeb
  // and code 1, and each logs one line.
  for (const char* url : {"", "not a url", "/relative/path"}) {
    KVNSchemeAnswer a = ask(url);
    EXPECT_EQ(a.kind, KVNSchemeAnswer::Kind::Fail) << url;
    EXPECT_EQ(a.error.domain, "KVNWeb");
    EXPECT_EQ(a.error.code, 1);
    EXPECT_EQ(log_, "[KVN-PACK] scheme task missing URL\n");
  }
}

TEST_F(Scheme, StartTaskHandsQarnPathsToTheirTasks) {
  std::shared_ptr<KVNSchemeTask> handed;
  std::string handedPath;
  std::shared_ptr<KVNSchemeTask> stopped;
  KVNQarnSchemeHooks hooks;
  hooks.startTask = [&](const std::shared_ptr<KVNSchemeTask>& t, const std::string& p) {
    handed = t;
    handedPath = p;
  };
  hooks.stopTask = [&](const std::shared_ptr<KVNSchemeTask>& t) { stopped = t; };
  KVNSetQarnSchemeHooks(hooks);
  auto task = std::make_shared<FakeTask>("kvn://app.test/__qarn_video__/v1?x=1");
  // With hooks set, startTask passes the task and its path, query removed, to hooks.startTask and
  // sends nothing itself.
  KVNWebSchemeHandler::shared().startTask(task);
  EXPECT_EQ(handed, task);
  EXPECT_EQ(handedPath, "__qarn_video__/v1");
  EXPECT_EQ(task->answers, 0) << "the QARN tasks answer it";
  // stopTask hands the same task on to hooks.stopTask.
  KVNWebSchemeHandler::shared().stopTask(task);
  EXPECT_EQ(stopped, task);

  // Without QARN tasks installed, the page gets a plain 404 instead of a hanging load.
  KVNSetQarnSchemeHooks({});
  auto lone = std::make_shared<FakeTask>("kvn://app.test/__qarn_source__/s");
  KVNWebSchemeHandler::shared().startTask(lone);
  EXPECT_EQ(lone->answers, 1);
  EXPECT_EQ(lone->status, 404);
}

TEST_F(Scheme, FinishingSendsNothingToAStoppedTask) {
  auto& handler = KVNWebSchemeHandler::shared();
  auto stoppedTask = std::make_shared<FakeTask>("kvn://app.test/__qarn_video__/a");
  auto liveTask = std::make_shared<FakeTask>("kvn://app.test/__qarn_video__/b");
  // stopTask records the task as stopped even with no hooks installed, and finishSchemeTask then
  // sends that task nothing.
  handler.stopTask(stoppedTask);
  KVNAssetBytes body;
  auto text = std::make_shared<std::string>("bytes");
  // owner keeps the string alive while data and size point into it.
  body.owner = text;
  body.data = reinterpret_cast<const uint8_t*>(text->data());
  body.size = text->size();
  const KVNHeaders extra = {{"content-type", "video/mp4"}, {"Content-Length", "999"}};
  handler.finishSchemeTask(stoppedTask, body, 206, "text/plain", &extra);
  EXPECT_EQ(stoppedTask->answers, 0);
  handler.finishSchemeTask(liveTask, body, 206, "text/plain", &extra);
  EXPECT_EQ(liveTask->answers, 1);
  EXPECT_EQ(liveTask->status, 206);
  EXPECT_EQ(liveTask->body, "bytes");
  // The given lower-case content-type wins over the type argument, and Content-Length is
  // recomputed from the 5-byte body instead of the given 999.
  EXPECT_EQ(liveTask->headers, (KVNHeaders{{"content-type", "video/mp4"}, {"Content-Length", "5"}}));
  handler.finishSchemeTask(nullptr, body, 200, "", nullptr);  // nothing happens

  handler.finishSchemeTask(liveTask, {}, 200, "text/plain", nullptr);
  // Without extra headers, the type argument becomes Content-Type, and an empty body gets
  // Content-Length 0.
  EXPECT_EQ(liveTask->headers, (KVNHeaders{{"Content-Type", "text/plain"}, {"Content-Length", "0"}}));

  // The set holds its tasks weakly.
  std::weak_ptr<FakeTask> weak = stoppedTask;
  // Dropping the last strong reference frees the task, even though it was recorded as stopped.
  stoppedTask.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(Scheme, StartTaskAnswersAssetsAndConsoleThroughTheTask) {
  // startTask reads the shared store; put this pack there.
  ASSERT_TRUE(KVNWebAssetPack::sharedStore().loadPackAtPath(path_));
  auto task = std::make_shared<FakeTask>("kvn://app.test/style.css");
  // Through startTask, an asset is answered once via the task's sendResponse.
  KVNWebSchemeHandler::shared().startTask(task);
  EXPECT_EQ(task->answers, 1);
  EXPECT_EQ(task->status, 200);
  EXPECT_EQ(task->body, "body{}");
  auto console = std::make_shared<FakeTask>("kvn://app.test/__kvn_console__?m=hi");
  testing::internal::CaptureStderr();
  KVNWebSchemeHandler::shared().startTask(console);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WebView][log] hi\n");
  EXPECT_EQ(console->status, 204);
  auto bad = std::make_shared<FakeTask>("");
  testing::internal::CaptureStderr();
  // A task with no URL is failed through sendFailure; its log line is captured and dropped.
  KVNWebSchemeHandler::shared().startTask(bad);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad->error.domain, "KVNWeb");
}

TEST_F(Scheme, PageTextCannotForgeLogLines) {
  ask("kvn://app.test/a%0A%5BKVN-OTA%5D%20forged");
  // The whole 404 log is one line: the decoded line feed is escaped, so the forged [KVN-OTA] text
  // stays inside it.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1) << log_;
  EXPECT_NE(log_.find("path=a\\n[KVN-OTA] forged"), std::string::npos) << log_;
  ask("kvn://app.test/__kvn_console__?l=x%0Dy&m=a%0A%5BKVN%5D%20b");
  // Both level and message are escaped: a carriage return becomes backslash-r and a line feed
  // becomes backslash-n.
  EXPECT_EQ(log_, "[WebView][x\\ry] a\\n[KVN] b\n");
}
