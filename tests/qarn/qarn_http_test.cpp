// Answers to QARN media requests: the Range header, statuses and header sets, CORS,
// Content-Disposition, and the streamed bodies (also while the index builds, when
// cancelled and when the video is disposed).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "qarn/qarn_http.h"
#include "qarn/store_fixture.h"

using namespace qarn_fixture;

namespace {

// The page origins every answer in this file is judged against; the CORS test expects exact
// matches, ignoring case, to get Access-Control headers and near misses such as a longer host to
// get none.
const std::vector<std::string> kOrigins = {"kvn://app.korvane.test", "kvn://site.korvane.test"};

// Leaves origin unset, so answers carry no CORS headers unless a test sets r.origin; an empty
// method is answered like GET, as a test below shows.
KVNQarnHttpRequest get(std::string path, std::optional<std::string> range = std::nullopt,
                       std::string method = "GET") {
  KVNQarnHttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.range = std::move(range);
  return r;
}

// Every answer here passes kOrigins explicitly, so Info.json hosts never matter except in the one
// test that calls KVNQarnAnswerRequest without origins.
KVNQarnHttpAnswer answer(KVNQarnVirtualMediaStore& store, const KVNQarnHttpRequest& r) {
  return KVNQarnAnswerRequest(store, r, kOrigins);
}

// What drain saw: body concatenates every piece in order, pieces counts receiver calls, and
// finished, ok and error come from the single finish callback.
struct Outcome {
  std::string body;
  bool finished = false;
  bool ok = false;
  std::string error;
  size_t pieces = 0;
};

// Runs a stream to its end and collects what it delivered.
Outcome drain(const std::shared_ptr<KVNQarnBodyStream>& stream) {
  // Both callbacks share one heap Outcome captured by value, so they stay valid however long the
  // stream keeps its copies; drain returns a copy once the stream reports finished.
  auto out = std::make_shared<Outcome>();
  stream->run(
      [out](const uint8_t* d, size_t n) {
        out->body.append(reinterpret_cast<const char*>(d), n);
        ++out->pieces;
        // Returning true asks for the next piece; the cancel tests show that returning false ends
        // the stream without a finish call.
        return true;
      },
      [out](bool ok, const std::string& error) {
        out->finished = true;
        out->ok = ok;
        out->error = error;
      });
  // A generous bound for large inflates on slow builds; if it runs out the test fails but the
  // partial Outcome is still returned.
  EXPECT_TRUE(stream->waitFinished(std::chrono::seconds(120)));
  return *out;
}

// A registered plain file of `bytes`, answered as a source.
struct SourceFixture {
  // Members are built in declaration order, so dir exists before store is built from
  // optionsIn(dir) and bytes is filled before it is written out.
  TempDir dir;
  std::string bytes;
  fs::path file;
  KVNQarnVirtualMediaStore store;
  KVNQarnSelectedMediaPtr media;
  explicit SourceFixture(std::string content) : bytes(std::move(content)), store(optionsIn(dir)) {
    // The name holds a space; requests address the file only by its source token, never by this
    // name.
    file = dir.path() / "lap data.csv";
    writeFile(file, bytes);
    store.registerSelectedURLs({file});
    // Null if registration refused the file, which is why the tests assert on media first.
    media = store.mediaForFilesystemPath(file);
  }
  // The token is percent-decoded and ends at the next slash, so anything after it in a path is
  // ignored.
  std::string path() const { return "__qarn_source__/" + media->sourceToken(); }
};

// A deflated video in a store whose build is held by `hold`.
struct HeldVideo {
  TempDir dir;
  std::string video;
  fs::path container;
  std::unique_ptr<KVNQarnVirtualMediaStore> store;
  KVNQarnVirtualVideoPtr v;
  // The observer holds a reference to hold, so the BuildHold must outlive this fixture; the tests
  // declare it first, so it is destroyed last.
  HeldVideo(size_t size, BuildHold& hold) {
    video = sampleData(size, 5);
    // Method 8 makes a deflated entry, the only kind whose reads must wait for the index build.
    container = makeContainer(dir, "held.qarn", video, 8, Maker::Code);
    auto options = optionsIn(dir);
    // The store reports its build to this observer, which is where the hold pauses the build until
    // the test releases it.
    options.buildObserver = [&hold](const KVNQarnVirtualVideoPtr& v) { hold.observe(*v); };
    store = std::make_unique<KVNQarnVirtualMediaStore>(options);
    store->registerSelectedURLs({container});
    std::string error;
    // prepareWithPayload starts the index build; gtest forbids ASSERT in a constructor, so the
    // tests assert on v themselves.
    v = store->prepareWithPayload(payloadFor(container, findEntry(container, "video.mp4")), error);
    EXPECT_TRUE(v) << error;
  }
  std::string path() const { return "__qarn_video__/" + v->token; }
};

}  // namespace

// Results: 1 is one satisfiable range with inclusive start and last, 0 is no or empty header
// meaning the whole file, -1 is malformed or unsatisfiable. With size 1000, "bytes=-500" gives
// 500-999, "bytes=-5000" clamps to 0-999 and "bytes=900-5000" clamps last to 999. Only outer
// whitespace is trimmed, "bytes" is case-sensitive, a size of 0 refuses every range, values past
// 64 bits fail, and up to 31 digits pass even with leading zeros.
TEST(QarnHttpRange, HeadersAreParsedAsSingleRangesOnly) {
  struct Case {
    const char* header;  // nullptr: no header
    uint64_t size;
    int result;
    uint64_t start, last;
  };
  const Case cases[] = {
      {nullptr, 1000, 0, 0, 0},
      {"", 1000, 0, 0, 0},
      {"bytes=0-", 1000, 1, 0, 999},
      {"bytes=-500", 1000, 1, 500, 999},
      {"bytes=-5000", 1000, 1, 0, 999},
      {"bytes=900-5000", 1000, 1, 900, 999},
      {"bytes=5-5", 1000, 1, 5, 5},
      {" \t bytes=0-9 \r\n", 1000, 1, 0, 9},
      {"bytes=0-18446744073709551615", 1000, 1, 0, 999},
      {"bytes=4294967296-4294967299", 5368709120ull, 1, 4294967296ull, 4294967299ull},
      {"bytes=1000-", 1000, -1, 0, 0},
      {"bytes=5-3", 1000, -1, 0, 0},
      {"bytes=0-1,5-9", 1000, -1, 0, 0},
      {"items=0-1", 1000, -1, 0, 0},
      {"bytes=-0", 1000, -1, 0, 0},
      {"bytes=", 1000, -1, 0, 0},
      {"bytes=-", 1000, -1, 0, 0},
      {"bytes= 0-9", 1000, -1, 0, 0},
      {"bytes=0 -9", 1000, -1, 0, 0},
      {"bytes=0-9", 0, -1, 0, 0},
      {"   ", 1000, -1, 0, 0},
      {"Bytes=0-9", 1000, -1, 0, 0},
      {"bytes=+1-9", 1000, -1, 0, 0},
      {"bytes=1", 1000, -1, 0, 0},
      {"bytes=18446744073709551616-", 1000, -1, 0, 0},  // past 64 bits
      {"bytes=-18446744073709551616", 1000, -1, 0, 0},
      {"bytes=00000000000000000000000000000001-", 1000, -1, 0, 0},  // 32 digits
      {"bytes=0000000000000000000000000000001-", 1000, 1, 1, 999},  // 31 digits
  };
  for (const Case& c : cases) {
    std::string text = c.header ? c.header : "";
    // Starting both outputs at 77 exposes a parser that forgets to write one; they are only
    // compared when the result is 1.
    uint64_t start = 77, last = 77;
    const int r = KVNQarnParseRange(c.header ? &text : nullptr, c.size, &start, &last);
    EXPECT_EQ(r, c.result) << (c.header ? c.header : "(none)");
    if (r == 1) {
      EXPECT_EQ(start, c.start) << c.header;
      EXPECT_EQ(last, c.last) << c.header;
    }
  }
}

TEST(QarnHttpAnswers, StatusesAndHeadersFollowTheRangeHeader) {
  SourceFixture f(sampleData(1000, 2));
  ASSERT_TRUE(f.media);
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // nullptr: absent
    const char* contentLength;
    uint64_t from, to;  // the body
  };
  const Case cases[] = {
      {nullptr, 200, nullptr, "1000", 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", "1000", 0, 1000},
      {"bytes=-500", 206, "bytes 500-999/1000", "500", 500, 1000},
      {"bytes=900-5000", 206, "bytes 900-999/1000", "100", 900, 1000},
      {"bytes=10-10", 206, "bytes 10-10/1000", "1", 10, 11},
      {"bytes=1000-", 416, "bytes */1000", nullptr, 0, 0},
      {"bytes=0-1,5-9", 416, "bytes */1000", nullptr, 0, 0},
      {"bytes=abc", 416, "bytes */1000", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    auto a = answer(f.store, get(f.path(), c.range ? std::optional<std::string>(c.range) : std::nullopt));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Range"), c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt);
    EXPECT_EQ(a.header("content-length"),
              c.contentLength ? std::optional<std::string>(c.contentLength) : std::nullopt);
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // No origin was set on these requests, so no CORS header may appear.
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin"));
    if (c.status == 416) {
      EXPECT_FALSE(a.stream);
      EXPECT_TRUE(a.body.empty());
      continue;
    }
    ASSERT_TRUE(a.stream);
    Outcome o = drain(a.stream);
    EXPECT_TRUE(o.finished && o.ok) << o.error;
    EXPECT_TRUE(o.body == f.bytes.substr(c.from, c.to - c.from));
  }
  // Each answer with a stream holds a reader on the media until that stream finishes or is
  // destroyed; a leak would leave this above zero.
  EXPECT_EQ(f.media->readers(), 0);  // every stream gave its reader back
}

// HEAD gets exactly the GET headers without a stream; method names are compared case-sensitively,
// unknown ones get 405; unknown tokens get 404 and a failed video gets 500.
TEST(QarnHttpAnswers, HeadMethodsUnknownTokensAndFailedVideos) {
  SourceFixture f(sampleData(1000, 2));
  auto head = answer(f.store, get(f.path(), "bytes=-500", "HEAD"));
  auto full = answer(f.store, get(f.path(), "bytes=-500"));
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers, full.headers);
  EXPECT_FALSE(head.stream);
  EXPECT_TRUE(head.body.empty());
  // Dropping a stream that never ran still releases its reader, which the count below checks.
  full.stream.reset();  // an unstarted stream gives its reader back too
  EXPECT_EQ(f.media->readers(), 0);

  // Lowercase "get" is refused like the others, with only Cache-Control and no stream.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    auto a = answer(f.store, get(f.path(), std::nullopt, method));
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.headers, (KVNQarnHeaders{{"Cache-Control", "no-store"}})) << method;
    EXPECT_FALSE(a.stream);
  }
  // No method reads as GET.
  EXPECT_EQ(answer(f.store, get(f.path(), std::nullopt, "")).status, 200);

  // Unknown, empty and badly percent-encoded tokens all land on the same 404 text for their route.
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"__qarn_video__/NOPE", "QARN video not registered"},
      {"__qarn_video__/", "QARN video not registered"},
      {"__qarn_source__/NOPE", "QARN source not registered"},
      {"__qarn_source__/%zz", "QARN source not registered"},
  };
  for (const auto& [path, body] : missing) {
    auto a = answer(f.store, get(path));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, body);
    EXPECT_EQ(a.header("Content-Type"), "text/plain;charset=UTF-8");
    // HEAD: the same head, the body's length announced, no body.
    auto h = answer(f.store, get(path, std::nullopt, "HEAD"));
    EXPECT_EQ(h.status, 404) << path;
    EXPECT_TRUE(h.body.empty()) << path;
    // The HEAD head equals the GET head byte for byte, Content-Length of the omitted body
    // included.
    EXPECT_EQ(KVNQarnHttpResponseHead(h, false), KVNQarnHttpResponseHead(a, false)) << path;
  }
  // The source token ends at the next "/" and is percent-decoded.
  std::string encoded;
  // Every byte of the token is written as %XX, so the lookup succeeds only if the route decodes
  // it; the trailing "/lap.csv" lies past the token's end.
  for (char c : f.media->sourceToken()) encoded += KVNFormat("%%%02X", static_cast<unsigned char>(c));
  EXPECT_EQ(answer(f.store, get("__qarn_source__/" + encoded + "/lap.csv")).status, 200);

  // A failed video answers 500 with its error worded.
  TempDir dir;
  std::string broken = rawDeflate(sampleData(300000, 9));
  broken.resize(broken.size() / 2);
  Archive zip = buildZip({makeEntry("video.mp4", sampleData(300000, 9), 8)});
  // Overwrites 64 bytes of the deflate data 1000 bytes past its start, so inflating the entry
  // fails partway.
  zip.bytes.replace(zip.entries[0].dataOffset + 1000, 64, std::string(64, '\xFF'));
  const fs::path container = dir.path() / "broken.qarn";
  writeFile(container, zip.bytes);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});
  std::string error;
  auto v = store.prepareWithPayload(payloadFor(container, findEntry(container, "video.mp4")), error);
  ASSERT_TRUE(v) << error;
  std::string waitError;
  // Waiting for the whole video is what drives the build into Failed; answers check status, so
  // this must come first.
  EXPECT_FALSE(v->waitReadable(v->videoSize, std::chrono::seconds(60), &waitError));
  ASSERT_EQ(v->status(), KVNQarnVirtualVideo::Failed);
  auto failed = answer(store, get("__qarn_video__/" + v->token));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "qarn 视频读取失败：" + v->error());
  auto failedHead = answer(store, get("__qarn_video__/" + v->token, std::nullopt, "HEAD"));
  EXPECT_EQ(failedHead.status, 500);
  EXPECT_TRUE(failedHead.body.empty());
  // HEAD of the failed video announces the length of the error body it leaves out.
  EXPECT_EQ(failedHead.header("Content-Length"), std::to_string(failed.body.size()));
}

// The fixed prefix is added once: an empty error gets a generic reason after it and text already
// carrying the prefix is passed through unchanged.
TEST(QarnHttpAnswers, ReadFailureWording) {
  EXPECT_EQ(KVNQarnReadFailureText(""), "qarn 视频读取失败：未知错误");
  EXPECT_EQ(KVNQarnReadFailureText("zran range truncated"), "qarn 视频读取失败：zran range truncated");
  EXPECT_EQ(KVNQarnReadFailureText("qarn 视频读取失败：x"), "qarn 视频读取失败：x");
}

TEST(QarnHttpAnswers, ThePagesOwnOriginsGetCorsHeadersAndPreflights) {
  SourceFixture f(sampleData(100, 2));
  for (const char* origin : {"kvn://app.korvane.test", "KVN://Site.Korvane.Test"}) {
    auto r = get(f.path(), "bytes=0-9");
    r.origin = origin;
    auto a = answer(f.store, r);
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(a.header("Access-Control-Expose-Headers"), "Content-Range, Content-Length, Accept-Ranges");
    // The same origin's OPTIONS request is a preflight answered 204 that allows the Range header.
    r.method = "OPTIONS";
    auto pre = answer(f.store, r);
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Range");
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), origin);
  }
  // Other origins, including a suffixed host and the literal "null", still get the bytes but no
  // CORS header, and their preflight gets 405.
  for (const char* origin : {"http://evil.example", "kvn://app.korvane.test.evil", "null"}) {
    auto r = get(f.path(), "bytes=0-9");
    r.origin = origin;
    auto a = answer(f.store, r);
    EXPECT_EQ(a.status, 206) << origin;  // served, but not readable by another page
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin")) << origin;
    r.method = "OPTIONS";
    EXPECT_EQ(answer(f.store, r).status, 405) << origin;
  }
  // Without explicit origins the hosts come from Info.json.
  kvn::InfoPlist::shared().reset({{"KVNWebHost", "web.test"}, {"KVNSiteHost", "site.test"}});
  EXPECT_EQ(KVNQarnPageOrigins(), (std::vector<std::string>{"kvn://web.test", "kvn://site.test"}));
  auto r = get(f.path());
  r.origin = "kvn://site.test";
  EXPECT_EQ(KVNQarnAnswerRequest(f.store, r).header("Access-Control-Allow-Origin"), "kvn://site.test");
  kvn::InfoPlist::shared().reset(json::object());
}

// The quoted filename is an ASCII fallback where quotes, backslashes, CR, LF, percent, semicolons
// and each non-ASCII character become "_", so "赛道 ü" becomes "__ _"; filename* carries the exact
// UTF-8, percent-encoded; an empty name falls back to video.mp4.
TEST(QarnHttpAnswers, ContentDispositionCannotBreakOrInjectHeaders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "inline; filename=\"video.mp4\"; filename*=UTF-8''video.mp4"},
      {"lap 1.mp4", "inline; filename=\"lap 1.mp4\"; filename*=UTF-8''lap%201.mp4"},
      {"say \"hi\"\\.mp4", "inline; filename=\"say _hi__.mp4\"; filename*=UTF-8''say%20%22hi%22%5C.mp4"},
      {"赛道 ü.mp4", "inline; filename=\"__ _.mp4\"; filename*=UTF-8''%E8%B5%9B%E9%81%93%20%C3%BC.mp4"},
      {"a\r\nSet-Cookie: x=1.mp4",
       "inline; filename=\"a__Set-Cookie: x=1.mp4\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1.mp4"},
      {"50%;x.mp4", "inline; filename=\"50__x.mp4\"; filename*=UTF-8''50%25%3Bx.mp4"},
  };
  for (const auto& [name, value] : cases) {
    const std::string d = KVNQarnContentDisposition(name);
    EXPECT_EQ(d, value) << name;
    // Every byte must be printable ASCII, so no name can end the header line and start a new
    // header.
    for (char c : d) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << name;
  }
}

// With false the head is for a short answer: Content-Length of the body, 25 here, and Connection:
// close are appended; with true the streamed answer's headers go out as given.
TEST(QarnHttpAnswers, ResponseHeadFramesShortAndStreamedAnswers) {
  KVNQarnHttpAnswer a;
  a.status = 404;
  a.headers = {{"Cache-Control", "no-store"}};
  a.body = "QARN video not registered";
  EXPECT_EQ(KVNQarnHttpResponseHead(a, false),
            "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 25\r\nConnection: close\r\n\r\n");
  a.status = 206;
  a.headers = {{"Content-Length", "10"}};
  a.body.clear();
  EXPECT_EQ(KVNQarnHttpResponseHead(a, true), "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n");
}

TEST(QarnHttpStreams, VideoBodiesMatchTheEntryForRandomRanges) {
  // 0 stores the entry and 8 deflates it; both must give identical bodies.
  for (int method : {0, 8}) {
    SCOPED_TRACE(method);
    TempDir dir;
    // More than two chunks, so ranges cross chunk boundaries.
    const std::string video = sampleData(2 * kKVNQarnChunkBytes + 777777, 21);
    const fs::path container = makeContainer(dir, "clip.qarn", video, method, Maker::Python);
    KVNQarnVirtualMediaStore store(optionsIn(dir));
    store.registerSelectedURLs({container});
    std::string error;
    auto v = store.prepareWithPayload(payloadFor(container, findEntry(container, "video.mp4")), error);
    ASSERT_TRUE(v) << error;
    ASSERT_TRUE(v->waitReadable(v->videoSize, std::chrono::seconds(120), &error)) << error;
    const std::string path = "__qarn_video__/" + v->token;
    auto whole = answer(store, get(path));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(whole.header("Content-Disposition"), "inline; filename=\"video.mp4\"; filename*=UTF-8''video.mp4");
    Outcome all = drain(whole.stream);
    EXPECT_TRUE(all.ok) << all.error;
    EXPECT_TRUE(all.body == video);
    // Seeded per method, so the ranges are reproducible and differ between the two runs.
    std::mt19937_64 rng(method + 1);
    for (int i = 0; i < 12; ++i) {
      const uint64_t a = rng() % video.size();
      // The end is clamped to the last byte; odd rounds draw short ranges up to 64 KiB, even
      // rounds spans of up to three chunks.
      const uint64_t b = std::min<uint64_t>(video.size() - 1, a + rng() % (i % 2 ? 65536 : 3 * kKVNQarnChunkBytes));
      auto part = answer(store, get(path, KVNFormat("bytes=%llu-%llu", static_cast<unsigned long long>(a),
                                                    static_cast<unsigned long long>(b))));
      ASSERT_EQ(part.status, 206);
      Outcome o = drain(part.stream);
      ASSERT_TRUE(o.ok) << o.error;
      ASSERT_TRUE(o.body == video.substr(a, b - a + 1)) << a << "-" << b;
    }
  }
}

// Damaging every checkpoint but the first proves a stream that starts in the first chunk keeps its
// inflate state across chunks instead of reopening at later checkpoints.
TEST(QarnHttpStreams, AStreamInflatesOnFromChunkToChunkWithoutGoingBackToCheckpoints) {
  TempDir dir;
  const std::string video = sampleData(3 * kKVNQarnChunkBytes + 4321, 5);
  const fs::path container = makeContainer(dir, "clip.qarn", video, 8, Maker::Code);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});
  std::string error;
  auto v = store.prepareWithPayload(payloadFor(container, findEntry(container, "video.mp4")), error);
  ASSERT_TRUE(v) << error;
  ASSERT_TRUE(v->waitReadable(v->videoSize, std::chrono::seconds(120), &error)) << error;
  // Every checkpoint after the first now points at the start of the deflate data: a
  // read that restarts at one of them inflates the entry's first bytes in place of
  // the bytes it asked for. A stream that starts at the first point never uses them.
  uint64_t damaged = 0;
  v->withIndex([&](KVNQarnIndex* index) {
    for (uint64_t i = 1; i < index->count; ++i) {
      // The point loses its window and is set to offset 0, bit 0, so a restart there would inflate
      // the entry's opening bytes.
      KVNQarnPointFreeWindow(&index->points[i]);
      index->points[i].compressedOffset = 0;
      index->points[i].bits = 0;
      ++damaged;
    }
  });
  // At least three damaged points, so a stream over all four chunks passes several of them.
  ASSERT_GE(damaged, 3u);
  const std::string path = "__qarn_video__/" + v->token;
  for (const char* range : {"bytes=0-", "bytes=10-"}) {
    auto a = answer(store, get(path, std::string(range)));
    ASSERT_EQ(a.status, 206) << range;
    Outcome o = drain(a.stream);
    ASSERT_TRUE(o.ok) << o.error;
    const size_t from = std::string(range) == "bytes=0-" ? 0 : 10;
    EXPECT_TRUE(o.body == video.substr(from)) << range;
    // The chunk cache is cleared under the video's lock, so the second range inflates again rather
    // than being served from cache.
    std::lock_guard<std::mutex> lk(v->lock);
    v->chunkCache.clear();  // the second stream inflates again
    v->chunkOrder.clear();
  }
}

TEST(QarnHttpStreams, ALargeSourceIsAnswered206WithSixtyFourBitRanges) {
  TempDir dir;
  const fs::path file = dir.path() / "big.bin";
  // truncate extends the file as a hole, so 5 GiB cost no writes; only the marker at 2^32 is real
  // data.
  const uint64_t size = 5ull * 1024 * 1024 * 1024;  // a hole: nothing is written
  {
    writeFile(file, "");
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(4294967296ull));
    out << "KVN!";
  }
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({file});
  auto media = store.mediaForFilesystemPath(file);
  ASSERT_TRUE(media);
  const std::string path = "__qarn_source__/" + media->sourceToken();
  auto a = answer(store, get(path, "bytes=4294967296-4294967299"));
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header("Content-Range"), "bytes 4294967296-4294967299/5368709120");
  EXPECT_EQ(a.header("Content-Length"), "4");
  Outcome o = drain(a.stream);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "KVN!");
  auto whole = answer(store, get(path, std::nullopt, "HEAD"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "5368709120");
  // A start equal to the size is unsatisfiable, so Content-Range carries only the total.
  EXPECT_EQ(answer(store, get(path, "bytes=5368709120-")).header("Content-Range"), "bytes */5368709120");
}

TEST(QarnHttpStreams, AWholeReadOfAVideoStillIndexingStreamsTheReadyPrefixAsItGrows) {
  BuildHold hold;
  // The build is held once its ready prefix passes the first 4 MiB chunk.
  hold.atPrefix = kKVNQarnChunkBytes + 1;  // the first 4 MiB chunk is covered
  HeldVideo f(3 * kKVNQarnChunkBytes, hold);
  ASSERT_TRUE(f.v);
  hold.waitHeld();
  ASSERT_GE(f.v->readyPrefix(), kKVNQarnChunkBytes);
  ASSERT_LT(f.v->readyPrefix(), f.video.size());

  auto a = answer(*f.store, get(f.path(), "bytes=0-"));
  // The head, with the full length, goes out before the rest of the video is indexed.
  ASSERT_EQ(a.status, 206);  // the head goes out at once
  EXPECT_EQ(a.header("Content-Length"), std::to_string(f.video.size()));
  std::mutex m;
  std::condition_variable cv;
  std::string body;
  std::atomic<bool> finished{false}, ok{false};
  a.stream->run(
      [&](const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lk(m);
        body.append(reinterpret_cast<const char*>(d), n);
        cv.notify_all();
        return true;
      },
      [&](bool success, const std::string&) {
        ok = success;
        finished = true;
      });
  {
    // The covered prefix arrives while the build is still held.
    std::unique_lock<std::mutex> lk(m);
    // The ready prefix arrives while the build is still held; the rest must wait.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return body.size() >= kKVNQarnChunkBytes; }));
    EXPECT_TRUE(body == f.video.substr(0, body.size()));
  }
  // The stream neither finishes nor fails while the build is held; it waits for more of the index.
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(f.v->status(), KVNQarnVirtualVideo::Indexing);
  // Releasing the hold lets the build go on, and the stream delivers the remainder as it becomes
  // ready.
  hold.release();
  ASSERT_TRUE(a.stream->waitFinished(std::chrono::seconds(120)));
  EXPECT_TRUE(finished && ok);
  EXPECT_TRUE(body == f.video);
}

TEST(QarnHttpStreams, CancellingAWaitingOrRunningStreamStopsItWithoutFurtherCalls) {
  BuildHold hold;
  HeldVideo f(2 * kKVNQarnChunkBytes, hold);
  ASSERT_TRUE(f.v);
  hold.waitHeld();
  // Waiting for the index: cancel ends the wait at once and nothing is called.
  auto a = answer(*f.store, get(f.path(), "bytes=7000000-"));
  std::atomic<int> calls{0};
  // Both callbacks bump calls, so a count of zero proves neither ran after the cancel.
  a.stream->run([&](const uint8_t*, size_t) { return ++calls > 0; }, [&](bool, const std::string&) { ++calls; });
  // Still waiting after 100 ms; only the cancel ends it.
  EXPECT_FALSE(a.stream->waitFinished(std::chrono::milliseconds(100)));
  a.stream->cancel();
  EXPECT_TRUE(a.stream->cancelled());
  EXPECT_TRUE(a.stream->waitFinished(std::chrono::seconds(20)));
  EXPECT_EQ(calls.load(), 0);
  hold.release();
  std::string error;
  // The whole video is made ready first, so the next two streams run rather than wait.
  ASSERT_TRUE(f.v->waitReadable(f.v->videoSize, std::chrono::seconds(120), &error)) << error;

  // Running: a cancel from inside the first piece is the last piece.
  auto b = answer(*f.store, get(f.path()));
  // Kept in a local so the receiver can cancel the stream it is being called by.
  std::shared_ptr<KVNQarnBodyStream> stream = b.stream;
  std::atomic<int> pieces{0}, finishes{0};
  stream->run(
      [&](const uint8_t*, size_t) {
        ++pieces;
        // Cancelling from inside the receiver ends the stream after this piece and suppresses the
        // finish call.
        stream->cancel();
        return true;
      },
      [&](bool, const std::string&) { ++finishes; });
  EXPECT_TRUE(stream->waitFinished(std::chrono::seconds(20)));
  EXPECT_EQ(pieces.load(), 1);
  EXPECT_EQ(finishes.load(), 0);

  // A receiver that refuses a piece ends the stream the same way.
  auto c = answer(*f.store, get(f.path()));
  pieces = 0;
  // ++pieces is never negative, so the first piece is refused and the stream ends without
  // finishing.
  c.stream->run([&](const uint8_t*, size_t) { return ++pieces < 0; }, [&](bool, const std::string&) { ++finishes; });
  EXPECT_TRUE(c.stream->waitFinished(std::chrono::seconds(20)));
  EXPECT_EQ(pieces.load(), 1);
  EXPECT_EQ(finishes.load(), 0);
}

TEST(QarnHttpStreams, DisposingAVideoWhileItsStreamWaitsEndsTheStreamWithAnError) {
  BuildHold hold;
  HeldVideo f(2 * kKVNQarnChunkBytes, hold);
  ASSERT_TRUE(f.v);
  hold.waitHeld();
  // A range inside the second chunk, which waits for the held build.
  auto a = answer(*f.store, get(f.path(), "bytes=6000000-6000010"));
  ASSERT_EQ(a.status, 206);
  // Shared by the finish callback so the result outlives this scope whichever thread sets it.
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  a.stream->run([](const uint8_t*, size_t) { return true; },
                [done](bool ok, const std::string& error) { done->set_value({ok, error}); });
  auto result = done->get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Disposing the token wakes the waiting stream, which finishes with a failure instead of waiting
  // for the build.
  f.store->disposeToken(f.v->token);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [ok, error] = result.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "qarn 视频读取失败：virtual video not found");
  // Released only now, so the failure above cannot come from the build ending.
  hold.release();
  EXPECT_TRUE(a.stream->waitFinished(std::chrono::seconds(20)));
  // Later requests find nothing.
  EXPECT_EQ(answer(*f.store, get(f.path())).status, 404);
}

TEST(QarnHttpStreams, ASourceThatCannotBeOpenedFailsTheStream) {
  SourceFixture f(sampleData(1000, 2));
  auto a = answer(f.store, get(f.path()));
  ASSERT_TRUE(a.stream);
  // The file is removed after the answer but before the stream runs, so the open inside the stream
  // fails with ENOENT.
  fs::remove(f.file);
  Outcome o = drain(a.stream);
  EXPECT_TRUE(o.finished);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, KVNFormat("open failed (errno %d)", ENOENT));
  // A failed stream releases its reader as well.
  EXPECT_EQ(f.media->readers(), 0);
}

TEST(QarnHttpStreams, DestroyingAStreamCancelsAndJoinsItsThreadSoNothingRunsAfterwards) {
  SourceFixture f(sampleData(4 * 1048576, 3));  // four pieces of 1 MiB
  auto a = answer(f.store, get(f.path()));
  ASSERT_TRUE(a.stream);
  // Both callbacks hold a copy, so use_count shows whether the stream still keeps them.
  auto held = std::make_shared<int>(0);  // held by both callbacks
  std::promise<void> firstPiece;
  auto first = firstPiece.get_future();
  std::atomic<int> pieces{0}, finishes{0};
  a.stream->run(
      [held, &pieces, &firstPiece](const uint8_t*, size_t) {
        if (pieces++ == 0) firstPiece.set_value();
        // A slow receiver: the piece is still being handed over when the stream goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
      },
      [held, &finishes](bool, const std::string&) { ++finishes; });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Dropping the last reference cancels the stream and joins its thread before reset returns.
  a.stream.reset();  // the last reference
  // The thread has ended: it let go of its callbacks and of the file's reader count,
  // and the piece being handed over was the last.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(f.media->readers(), 0);
  EXPECT_EQ(pieces.load(), 1);
  EXPECT_EQ(finishes.load(), 0);
}

TEST(QarnHttpStreams, AStreamReleasedFromItsOwnFinishEndsCleanly) {
  SourceFixture f(sampleData(1000, 5));
  auto a = answer(f.store, get(f.path()));
  ASSERT_TRUE(a.stream);
  // The receiver keeps the only reference and drops it when the body is complete,
  // on the stream's own thread, which cannot join itself.
  auto owner = std::make_shared<std::shared_ptr<KVNQarnBodyStream>>(std::move(a.stream));
  auto released = std::make_shared<std::promise<bool>>();
  auto result = released->get_future();
  (*owner)->run([](const uint8_t*, size_t) { return true; },
                [owner, released](bool ok, const std::string&) {
                  // Drops the stream on its own thread, which must not try to join itself.
                  owner->reset();
                  released->set_value(ok);
                });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // ok is true, so the body ran to its end before the stream was released.
  EXPECT_TRUE(result.get());
}
