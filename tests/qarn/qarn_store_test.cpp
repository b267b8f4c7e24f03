// The QARN store: registration of selected files and folders, descriptors, and the
// virtual videos inside zip containers made at test time (by code, by Info-ZIP's
// zip and by Python's zipfile).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "base/settings.h"
#include "qarn/qarn_range.h"
#include "qarn/qarn_store.h"
#include "qarn/zran_cache.h"
#include "qarn/store_fixture.h"
#include "qarn/zip_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qarn_fixture;

namespace {

// Builds the whole video by inflating it through the video's index, from offset 0 up to videoSize,
// and appends each piece the sink gets to out. It runs inside withIndex so the index stays
// available during the call. A non-zero return fails the current test and prints the filled error
// text.
std::string extractAll(KVNQarnVirtualVideo& v) {
  std::string out;
  v.withIndex([&](KVNQarnIndex* index) {
    // Zero-filled, so the message streamed on failure is an empty string if the extract call
    // writes nothing into it.
    char error[256] = {0};
    auto sink = [](const uint8_t* d, size_t n, void* ctx) {
      // ctx is the &out passed to the extract call, so each piece of inflated bytes is appended to
      // the result in the order it arrives.
      static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(d), n);
      return 1;
    };
    EXPECT_EQ(0, KVNQarnIndexExtract(v.fd.get(), v.dataOffset, v.compressedSize, index, 0, v.videoSize, nullptr, sink, &out,
                                     error, sizeof error))
        << error;
  });
  return out;
}

// Registers the fixture's container and prepares its video, then waits until the index
// is built and saved to the cache.
KVNQarnVirtualVideoPtr prepareIndexed(KVNQarnVirtualMediaStore& store, const DeflatedFixture& f) {
  // Registration must come first: prepare only finds containers that the store already holds, and
  // an unknown one is refused with "no sandbox grant for <name>".
  store.registerSelectedURLs({f.container});
  std::string error;
  auto video = store.prepareWithPayload(f.payload, error);
  EXPECT_TRUE(video) << error;
  // Returns null after the failed expectation, so callers can ASSERT on the result instead of
  // dereferencing it.
  if (!video) return nullptr;
  // Waiting for a ready prefix of videoSize means waiting until every byte of the video can be
  // served, that is, until the whole index is built.
  EXPECT_TRUE(video->waitReadable(video->videoSize, std::chrono::seconds(120), &error)) << error;
  // The empty task only runs after the work queued before it, so when sync returns the cache file
  // has been written and cacheFiles can count it.
  store.indexQueue().sync([] {});
  return video;
}

// Counts only files ending in .zran under <dir>/cache. The error_code overloads make a missing
// cache folder count as 0 instead of throwing.
size_t cacheFiles(const TempDir& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir.path() / "cache", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".zran") ++n;
  return n;
}

// Holds an index build inside the store's build observer at its Nth step, until released;
// a held build that is still waiting when the gate goes away is let go.
class StepHold {
 public:
  // atStep is 1-based: StepHold(3) lets the first two steps pass and parks the third.
  explicit StepHold(int atStep) : atStep_(atStep) {}
  // A test that fails an ASSERT while the build is parked still releases it here. release only
  // sets a flag, so calling it a second time is harmless.
  ~StepHold() { release(); }
  // The returned observer is called on the build's thread at each step. It captures this, so the
  // StepHold must outlive the store that calls it.
  std::function<void(const KVNQarnVirtualVideoPtr&)> observer() {
    return [this](const KVNQarnVirtualVideoPtr&) {
      // The atomic increment gives each call its own count, so exactly one call matches atStep
      // even if calls overlap. Every other step returns at once without taking the lock.
      if (++steps_ != atStep_) return;
      std::unique_lock<std::mutex> lk(m_);
      // held_ is set under the lock before notifying, so a waitHeld that starts late still sees it
      // through its predicate.
      held_ = true;
      cv_.notify_all();
      // The build thread stays parked here until release sets released_; the predicate also guards
      // against spurious wakeups.
      cv_.wait(lk, [this] { return released_; });
    };
  }
  // Returns once the observer has parked the build. If the build is already parked, the predicate
  // is already true and this returns at once.
  void waitHeld() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const int atStep_;
  std::atomic<int> steps_{0};
  std::mutex m_;
  std::condition_variable cv_;
  // Both flags are read and written only under m_; steps_ is atomic because it is bumped outside
  // the lock.
  bool held_ = false, released_ = false;
};

// Keys in fileOrder start with the file name and continue after a '|'. The name is cut at the
// first '|', and a key without one is kept whole. The set drops duplicate names and sorts them.
std::set<std::string> registeredNames(const KVNQarnVirtualMediaStore& store) {
  std::set<std::string> names;
  for (const auto& key : store.fileOrder()) names.insert(key.substr(0, key.find('|')));
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration

TEST(QarnStoreFiles, FolderRegistersListedExtensionsSkippingHiddenAndChosenFilesWhateverTheirExtension) {
  TempDir dir;
  const fs::path folder = dir.path() / "session";
  fs::create_directories(folder / "sub");
  fs::create_directories(folder / ".hidden-folder");
  writeFile(folder / "a.mp4", "a");
  writeFile(folder / "b.CSV", "b");
  writeFile(folder / "c.txt", "c");
  writeFile(folder / ".d.mp4", "d");
  writeFile(folder / ".hidden-folder" / "e.mp4", "e");
  writeFile(folder / "sub" / "f.qarn", "f");
  writeFile(folder / "sub" / "g.ld", "g");
  const fs::path lone = dir.path() / "notes.weird";
  writeFile(lone, "chosen directly");

  KVNQarnVirtualMediaStore store(optionsIn(dir));
  // The store logs to stderr, so capturing it lets the test check the log lines as well as the
  // registry.
  testing::internal::CaptureStderr();
  store.registerSelectedURLs({folder, lone});
  const std::string log = testing::internal::GetCapturedStderr();

  // Only the listed extensions are taken from the folder, matched regardless of case (b.CSV) and
  // recursing into sub. c.txt, the hidden .d.mp4 and everything under .hidden-folder are left out.
  // The lone file chosen directly is taken despite its extension.
  EXPECT_EQ(registeredNames(store), (std::set<std::string>{"a.mp4", "b.CSV", "f.qarn", "g.ld", "notes.weird"}));
  EXPECT_EQ(store.holdCount(), 1u);
  // size=15 is the length of "chosen directly": 6 + 1 + 8 bytes.
  EXPECT_NE(log.find("[KVN-QARN] registered file notes.weird size=15 scoped=1 bookmark=0"), std::string::npos) << log;

  auto media = store.mediaForFilesystemPath(folder / "sub" / "f.qarn");
  ASSERT_TRUE(media);
  // The token leads back to the same shared record, not to a copy.
  EXPECT_EQ(store.mediaForSourceToken(media->sourceToken()), media);
  // The size is the one byte written, "f".
  EXPECT_EQ(media->size(), 1);
  EXPECT_TRUE(media->securityScoped());
  EXPECT_TRUE(media->bookmark().empty());
  // An empty token never matches a record.
  EXPECT_FALSE(store.mediaForSourceToken(""));
  // c.txt was never registered, so asking for its path finds nothing.
  EXPECT_FALSE(store.mediaForFilesystemPath(folder / "c.txt"));
}

// 70 files lap00..lap69 are written, but one call collects only 64, which the log shows as 64
// "registered file" lines. The registry then keeps the last 16 of these: lap63 - 16 + 1 = lap48 up
// to lap63.
TEST(QarnStoreFiles, OneCallCollectsAtMost64FilesAndTheRegistryKeepsTheNewest16) {
  TempDir dir;
  const fs::path folder = dir.path() / "many";
  fs::create_directories(folder);
  for (int i = 0; i < 70; ++i) writeFile(folder / KVNFormat("lap%02d.csv", i), std::to_string(i));
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  testing::internal::CaptureStderr();
  store.registerSelectedURLs({folder});
  const std::string log = testing::internal::GetCapturedStderr();
  size_t registered = 0;
  // at is moved one past each match so the same log line is not counted twice.
  for (size_t at = 0; (at = log.find("[KVN-QARN] registered file", at)) != std::string::npos; ++at) ++registered;
  EXPECT_EQ(registered, 64u);
  const auto names = registeredNames(store);
  ASSERT_EQ(names.size(), 16u);
  // The names are zero-padded, so the sorted set's first and last entries are also the lowest and
  // highest numbers.
  EXPECT_EQ(*names.begin(), "lap48.csv");
  EXPECT_EQ(*names.rbegin(), "lap63.csv");
}

// Registering 16 files fills the registry. Each later registration must drop one record, and it
// picks the oldest one that is neither read nor shown as a video.
TEST(QarnStoreFiles, TrimDropsTheOldestIdleFileAndNeverAFileInUse) {
  TempDir dir;
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  std::vector<KVNQarnSelectedMediaPtr> held;
  for (int i = 0; i < 16; ++i) {
    const fs::path p = dir.path() / KVNFormat("f%02d.csv", i);
    writeFile(p, "x");
    store.registerSelectedURLs({p});
    held.push_back(store.mediaForFilesystemPath(p));
    ASSERT_TRUE(held.back());
  }
  // One beginRead makes f00 busy. That makes f01 the oldest idle record when f16 arrives.
  held[0]->beginRead();  // the oldest file is in use
  const fs::path p16 = dir.path() / "f16.csv";
  writeFile(p16, "x");
  store.registerSelectedURLs({p16});
  EXPECT_TRUE(store.mediaForFilesystemPath(dir.path() / "f00.csv"));
  EXPECT_FALSE(store.mediaForFilesystemPath(dir.path() / "f01.csv"));  // oldest idle one went
  EXPECT_TRUE(store.mediaForFilesystemPath(p16));

  // Every older file in use: the file just registered is the oldest idle one.
  for (auto& m : held) {
    // f01 was already dropped; its record stays alive through held, so calling beginRead on it
    // does not touch the registry.
    if (m != held[0]) m->beginRead();
  }
  // beginVideo also counts as in use, so f16 cannot be the record that is dropped either.
  store.mediaForFilesystemPath(p16)->beginVideo();
  const fs::path p17 = dir.path() / "f17.csv";
  writeFile(p17, "x");
  store.registerSelectedURLs({p17});
  // The only idle record is f17, so it is dropped at once and the registry stays at 16.
  EXPECT_FALSE(store.mediaForFilesystemPath(p17));
  EXPECT_EQ(store.fileOrder().size(), 16u);

  // Counters never go below zero, and the access is given back when idle.
  held[0]->endRead();
  // Only one beginRead was made on f00, so this second endRead would take readers to -1 without
  // the floor at zero.
  held[0]->endRead();
  EXPECT_EQ(held[0]->readers(), 0);
  EXPECT_FALSE(held[0]->securityScoped());
  held[0]->beginVideo();
  EXPECT_TRUE(held[0]->securityScoped());
}

// Registering a path again replaces its record with a new token. Lookups by the old token fail,
// and the registry still holds a single entry for the path.
TEST(QarnStoreFiles, SameFileTwiceGetsANewTokenAndTheOldOneNamesNothing) {
  TempDir dir;
  const fs::path p = dir.path() / "run.qarn";
  writeFile(p, "zip");
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({p});
  const std::string first = store.mediaForFilesystemPath(p)->sourceToken();
  store.registerSelectedURLs({p});
  const std::string second = store.mediaForFilesystemPath(p)->sourceToken();
  EXPECT_NE(first, second);
  EXPECT_FALSE(store.mediaForSourceToken(first));
  EXPECT_TRUE(store.mediaForSourceToken(second));
  EXPECT_EQ(store.fileOrder().size(), 1u);
}

// pipe.mp4 has a listed extension but is a fifo. The fifos, /dev/null, a missing path and a
// relative path are all refused without opening anything that could block, so the call returns.
TEST(QarnStoreFiles, FifosDevicesAndMissingPathsAreNeverRegisteredAndNeverBlock) {
  TempDir dir;
  const fs::path folder = dir.path() / "drop";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "pipe.mp4").c_str(), 0600), 0);
  const fs::path loneFifo = dir.path() / "lone.qarn";
  ASSERT_EQ(::mkfifo(loneFifo.c_str(), 0600), 0);
  writeFile(folder / "real.mp4", "ok");
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  testing::internal::CaptureStderr();
  store.registerSelectedURLs({folder, loneFifo, "/dev/null", dir.path() / "missing.mp4", "relative.mp4"});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(registeredNames(store), (std::set<std::string>{"real.mp4"}));
  // A missing path and a lone fifo both log the same "skip unreadable" line with the file name.
  EXPECT_NE(log.find("[KVN-QARN] skip unreadable missing.mp4"), std::string::npos) << log;
  EXPECT_NE(log.find("[KVN-QARN] skip unreadable lone.qarn"), std::string::npos) << log;
}

// The adopted folder is walked again, so late.csv, which was written after the earlier
// registration and sits in a subfolder, is also described. drop-sibling.mp4 shares the "drop"
// prefix but lies outside the folder, so it is left out.
TEST(QarnStoreFiles, AdoptedFolderDescribesEveryFileUnderItAndPendingKeepsTheNewest16) {
  TempDir dir;
  const fs::path folder = dir.path() / "drop";
  fs::create_directories(folder / "deep");
  writeFile(folder / "early.mp4", "12345");
  writeFile(dir.path() / "drop-sibling.mp4", "not under the folder");
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({folder / "early.mp4", dir.path() / "drop-sibling.mp4"});
  writeFile(folder / "deep" / "late.csv", "1,2");

  json descriptors = store.adoptExternalFileURLs({folder});
  ASSERT_TRUE(descriptors.is_array());
  std::set<std::string> names;
  for (const auto& d : descriptors) {
    names.insert(d["name"].get<std::string>());
    // Only two names are expected, so the descriptor's name is enough to pick which path to look
    // up.
    auto media = store.mediaForFilesystemPath(d["name"] == "early.mp4" ? folder / "early.mp4"
                                                                        : folder / "deep" / "late.csv");
    ASSERT_TRUE(media);
    // Each descriptor holds exactly these four fields. The url joins the bridge's loopback
    // address, 47123 here until setBridgePort changes it, with the __qarn_source__ route and the
    // record's token.
    EXPECT_EQ(d, (json{{"name", media->name()},
                       {"size", media->size()},
                       {"modifiedMs", media->modifiedMs()},
                       {"url", "http://127.0.0.1:47123/__qarn_source__/" + media->sourceToken()}}));
  }
  EXPECT_EQ(names, (std::set<std::string>{"early.mp4", "late.csv"}));

  // Adopting files does not queue them as pending descriptors.
  EXPECT_EQ(KVNQarnPendingDescriptors(store), json::array());
  store.rememberExternalDescriptors(json::array());
  // An empty array and a value that is not an array both leave the pending list unchanged.
  store.rememberExternalDescriptors(json("not a list"));
  EXPECT_EQ(KVNQarnPendingDescriptors(store), json::array());
  // 20 one-item batches go in and only the newest 16 are kept: items 0..3 are dropped, so the list
  // runs from "4" to "19".
  for (int i = 0; i < 20; ++i) store.rememberExternalDescriptors(json::array({json{{"name", std::to_string(i)}}}));
  json pending = KVNQarnPendingDescriptors(store);
  ASSERT_EQ(pending.size(), 16u);
  EXPECT_EQ(pending.front()["name"], "4");
  EXPECT_EQ(pending.back()["name"], "19");

  store.setBridgePort(50001);
  // rfind(prefix, 0) == 0 is a starts-with test. Descriptors made after setBridgePort carry the
  // new port.
  EXPECT_EQ(store.descriptorForMedia(store.mediaForFilesystemPath(folder / "early.mp4"))["url"].get<std::string>().rfind(
                "http://127.0.0.1:50001/__qarn_source__/", 0),
            0u);
}

// ---------------------------------------------------------------------------
// Payloads

TEST(QarnStorePayload, ReadsTextsAndNumbersWithBounds) {
  struct Case {
    json payload;
    int64_t videoSize;
    std::string mime;
    std::string sourceName;
  };
  const std::string longText(5000, 'x');
  // Whole numbers and decimal texts with spaces around them are taken, and a negative value is
  // kept here as -7. Trailing junk, any value past INT64_MAX (the 20-digit text, 1e300, the
  // unsigned maximum), booleans and arrays give 0. 12.9 is cut down to 12. A mime with CR LF,
  // fields that are not strings and a 5000-character name fall back to the defaults, and so does a
  // payload that is not an object.
  const Case cases[] = {
      {json{{"videoSize", 42}}, 42, "video/mp4", ""},
      {json{{"videoSize", "  1234 "}}, 1234, "video/mp4", ""},
      {json{{"videoSize", "-7"}}, -7, "video/mp4", ""},
      {json{{"videoSize", "12abc"}}, 0, "video/mp4", ""},
      {json{{"videoSize", "99999999999999999999"}}, 0, "video/mp4", ""},
      {json{{"videoSize", "9223372036854775807"}}, INT64_MAX, "video/mp4", ""},
      {json{{"videoSize", 1e300}}, 0, "video/mp4", ""},
      {json{{"videoSize", 12.9}}, 12, "video/mp4", ""},
      {json{{"videoSize", 18446744073709551615ull}}, 0, "video/mp4", ""},
      {json{{"videoSize", true}}, 0, "video/mp4", ""},
      {json{{"videoSize", json::array({1})}}, 0, "video/mp4", ""},
      {json{{"mime", "video/quicktime"}, {"sourceName", "a.qarn"}}, 0, "video/quicktime", "a.qarn"},
      {json{{"mime", "video/mp4\r\nX-Evil: 1"}}, 0, "video/mp4", ""},
      {json{{"mime", 5}, {"sourceName", 7}}, 0, "video/mp4", ""},
      {json{{"sourceName", longText}}, 0, "video/mp4", ""},
      {json::array({1, 2}), 0, "video/mp4", ""},
      {json(nullptr), 0, "video/mp4", ""},
  };
  for (const auto& c : cases) {
    KVNQarnPreparePayload p = KVNQarnParsePreparePayload(c.payload);
    EXPECT_EQ(p.videoSize, c.videoSize) << c.payload.dump();
    EXPECT_EQ(p.mime, c.mime) << c.payload.dump();
    EXPECT_EQ(p.sourceName, c.sourceName) << c.payload.dump();
    // No case sets a video name, so every parse gives the same default.
    EXPECT_EQ(p.videoName, "video.mp4");
  }
}

// ---------------------------------------------------------------------------
// Virtual videos

struct PrepareCase {
  const char* label;
  Maker maker;
  int method;
};

class QarnStorePrepare : public testing::TestWithParam<PrepareCase> {};

TEST_P(QarnStorePrepare, EntryBecomesAReadyVideoWhoseIndexReadsTheOriginalBytes) {
  const PrepareCase c = GetParam();
  // The Info-ZIP cases run the zip command, so they are skipped when it is not on the PATH instead
  // of failing.
  if ((c.maker == Maker::ZipCli || c.maker == Maker::ZipCliStreamed) && std::system("command -v zip >/dev/null") != 0)
    GTEST_SKIP() << "Info-ZIP zip is not installed";
  TempDir dir;
  // 3 MiB + 777 bytes, so the video does not end on a round boundary; 7 is the seed for the sample
  // data.
  const std::string video = sampleData(3 * 1024 * 1024 + 777, 7);
  const fs::path container = makeContainer(dir, std::string(c.label) + ".qarn", video, c.method, c.maker);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});
  const KVNQarnZipEntry entry = findEntry(container, "video.mp4");
  // Checks that the maker really wrote the method the case asks for, so a stored case cannot pass
  // by being deflated, or the reverse.
  ASSERT_EQ(entry.method, c.method);

  KVNQarnRequestResult r = KVNQarnHandlePrepare(store, payloadFor(container, entry));
  ASSERT_TRUE(r.ok) << r.error;
  const std::string token = r.reply["token"];
  EXPECT_EQ(r.reply["success"], true);
  EXPECT_EQ(r.reply["url"], "http://127.0.0.1:47123/__qarn_video__/" + token);
  auto v = store.videoForToken(token);
  ASSERT_TRUE(v);
  // A live video holds its source record as in use; the count returns to 0 only when the last user
  // lets go.
  EXPECT_EQ(v->sourceMedia->liveVideos(), 1);

  std::string error;
  ASSERT_TRUE(v->waitReadable(v->videoSize, std::chrono::seconds(120), &error)) << error;
  // Lets the queued cache write finish before the probe and before cacheFiles are checked.
  store.indexQueue().sync([] {});
  KVNQarnRequestResult probe = KVNQarnHandleProbe(store, json{{"token", token}});
  ASSERT_TRUE(probe.ok);
  // Once the whole index is built, a probe reports status 1, progress 1.0, a ready prefix equal to
  // the video's size, and an empty error.
  EXPECT_EQ(probe.reply, (json{{"success", true},
                               {"status", 1},
                               {"progress", 1.0},
                               {"readyPrefix", video.size()},
                               {"error", ""}}));
  if (c.method == 0) {
    // A stored entry is ready at once, so the prepare reply itself already reports the full ready
    // prefix and no index points are built.
    EXPECT_EQ(r.reply["status"], 1);  // stored: ready at once, no index
    EXPECT_EQ(r.reply["readyPrefix"], video.size());
    EXPECT_EQ(v->indexPointCount(), 0u);
  } else {
    // At least 3 points for about 3 MiB of deflated data, and the CRC recorded from the entry must
    // match the sample bytes.
    EXPECT_GE(v->indexPointCount(), 3u);
    EXPECT_EQ(v->entryCrc, crc32Of(video));
    EXPECT_TRUE(extractAll(*v) == video);
    EXPECT_EQ(cacheFiles(dir), 1u);
  }

  // Dispose removes the token at once: lookups and probes by it fail even though v still holds the
  // video.
  ASSERT_TRUE(KVNQarnHandleDispose(store, json{{"token", token}}).ok);
  EXPECT_FALSE(store.videoForToken(token));
  EXPECT_FALSE(KVNQarnHandleProbe(store, json{{"token", token}}).ok);
  v.reset();  // the last user lets go: the record's count goes back
  EXPECT_EQ(store.mediaForFilesystemPath(container)->liveVideos(), 0);
}

// The labels become the gtest parameter names, so each container kind shows up as its own named
// test.
INSTANTIATE_TEST_SUITE_P(Containers, QarnStorePrepare,
                         testing::Values(PrepareCase{"code_stored", Maker::Code, 0},
                                         PrepareCase{"code_deflated", Maker::Code, 8},
                                         PrepareCase{"zip_stored", Maker::ZipCli, 0},
                                         PrepareCase{"zip_deflated", Maker::ZipCli, 8},
                                         PrepareCase{"zip_streamed_deflated", Maker::ZipCliStreamed, 8},
                                         PrepareCase{"python_stored", Maker::Python, 0},
                                         PrepareCase{"python_deflated", Maker::Python, 8}),
                         [](const testing::TestParamInfo<PrepareCase>& i) { return std::string(i.param.label); });


TEST(QarnStoreVideos, TheLogNamesAVirtualVideoByItsTokenPrefixOnly) {
  // The token is all a local process needs to read the video from the loopback route.
  TempDir dir;
  const fs::path container = makeContainer(dir, "log.qarn", sampleData(64 * 1024, 3), 0, Maker::Code);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});
  testing::internal::CaptureStderr();
  KVNQarnRequestResult r = KVNQarnHandlePrepare(store, payloadFor(container, findEntry(container, "video.mp4")));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  const std::string token = r.reply["token"];
  // A token longer than 8 characters makes its 8-character prefix a strict part of it, so the
  // search for the full token below means something.
  ASSERT_GT(token.size(), 8u);
  EXPECT_NE(log.find("[KVN-QARN] virtual video.mp4 method=0 "), std::string::npos) << log;
  // The log line ends with the first 8 characters of the token followed by a newline, and the full
  // token appears nowhere in the log.
  EXPECT_NE(log.find(" token=" + token.substr(0, 8) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(QarnStoreVideos, ProbeShowsAGrowingReadyPrefixWhileIndexingAndReadersInsideItDoNotWait) {
  // 12 MiB gives the build enough ready-prefix advances to park it at the third one, in the middle
  // of the video.
  DeflatedFixture f(12 * 1024 * 1024);
  // Hold the build once, at its third ready-prefix advance.
  StepHold hold(3);
  auto options = optionsIn(f.dir);
  options.buildObserver = hold.observer();
  KVNQarnVirtualMediaStore store(options);
  store.registerSelectedURLs({f.container});
  std::string error;
  auto v = store.prepareWithPayload(f.payload, error);
  ASSERT_TRUE(v) << error;
  hold.waitHeld();
  // Probed while the build is parked: status 0, and a ready prefix strictly between 0 and the
  // video size.
  auto mid = store.probeResultForToken(v->token);
  ASSERT_TRUE(mid);
  const uint64_t prefix = (*mid)["readyPrefix"];
  EXPECT_EQ((*mid)["status"], 0);
  EXPECT_GT(prefix, 0u);
  EXPECT_LT(prefix, f.video.size());
  EXPECT_GE((*mid)["progress"].get<double>(), 0.0);
  EXPECT_LT((*mid)["progress"].get<double>(), 1.0);
  // A read inside the ready prefix returns true at once, even with a zero timeout.
  EXPECT_TRUE(v->waitReadable(prefix, std::chrono::milliseconds(0), &error)) << error;
  // A read past the prefix waits its 20 ms and then fails with the index text.
  EXPECT_FALSE(v->waitReadable(f.video.size(), std::chrono::milliseconds(20), &error));
  EXPECT_EQ(error, "virtual video index not ready");
  hold.release();
  // Poll like the page until ready: the prefix only grows, progress stays in [0, 1].
  uint64_t last = prefix;
  // Each probe's prefix must be at least the last one seen, and progress must stay within [0, 1].
  // The loop ends on the first status other than 0, which must be 1 with the full size.
  for (;;) {
    auto p = store.probeResultForToken(v->token);
    ASSERT_TRUE(p);
    const uint64_t now = (*p)["readyPrefix"];
    const double progress = (*p)["progress"];
    EXPECT_GE(now, last);
    EXPECT_GE(progress, 0.0);
    EXPECT_LE(progress, 1.0);
    last = now;
    if ((*p)["status"] != 0) {
      EXPECT_EQ((*p)["status"], 1);
      EXPECT_EQ(now, f.video.size());
      EXPECT_EQ(progress, 1.0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(QarnStoreVideos, SecondPrepareLoadsTheIndexFromTheCacheAndAChangedFileBuildsAgain) {
  DeflatedFixture f(4 * 1024 * 1024);
  KVNQarnVirtualMediaStore store(optionsIn(f.dir));
  auto first = prepareIndexed(store, f);
  ASSERT_TRUE(first);
  std::string error;
  ASSERT_EQ(cacheFiles(f.dir), 1u);
  const uint64_t points = first->indexPointCount();
  // Disposing first keeps the second prepare from returning the same live video, which is why the
  // new token must differ at 467.
  store.disposeToken(first->token);

  testing::internal::CaptureStderr();
  auto again = store.prepareResultForPayload(f.payload, error);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << error;
  EXPECT_EQ((*again)["status"], 1);
  EXPECT_EQ((*again)["readyPrefix"], f.video.size());
  EXPECT_NE((*again)["token"], first->token);
  // The cache hit is logged with the same number of index points that the first build made.
  EXPECT_NE(log.find(KVNFormat("[KVN-QARN] zran cache hit video.mp4 points=%lu", static_cast<unsigned long>(points))),
            std::string::npos)
      << log;
  auto cached = store.videoForToken((*again)["token"]);
  EXPECT_TRUE(extractAll(*cached) == f.video);

  // The same container touched to another time is another identity: no cache hit.
  store.disposeToken(cached->token);
  // Both the access and modification times are set to the same fixed instant. The modification
  // time is part of the identity, so the cache file for the old identity no longer matches.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.container.c_str(), times, 0), 0);
  // Registering again reads the container's new modification time, so the payload built at 480
  // agrees with the record.
  store.registerSelectedURLs({f.container});
  QueueGate gate(store.indexQueue());
  auto rebuilt = store.prepareResultForPayload(payloadFor(f.container, f.entry), error);
  ASSERT_TRUE(rebuilt) << error;
  // Status 0 shows the index is being built for the new identity, not loaded from the cache.
  EXPECT_EQ((*rebuilt)["status"], 0);
}

// A cached index whose checksum holds but whose checkpoint does not inflate (its
// compressed offset one byte off) is dropped with its file and built again; the read
// that hit it waits for the new index and returns the entry's bytes.
TEST(QarnStoreVideos, ACachedIndexThatDoesNotInflateIsBuiltAgainAndTheReadGetsTheEntryBytes) {
  DeflatedFixture f(10 * 1024 * 1024);
  KVNQarnVirtualMediaStore store(optionsIn(f.dir));
  auto first = prepareIndexed(store, f);
  ASSERT_TRUE(first);
  std::string error;
  // The good cache file is kept so that its rebuilt copy can be compared with it at 533.
  const fs::path cache = store.indexCachePath(*first);
  const std::string good = readWhole(cache);
  store.disposeToken(first->token);

  // The record of the last point at or before the second chunk, which that chunk is
  // inflated from.
  const auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(good[at + i]);
    return v;
  };
  const uint64_t chunk = kKVNQarnChunkBytes;
  size_t record = 0;
  // Walks the records the way the loop reads them: the count comes from the 4 bytes at 24, the
  // first record starts at 28, and each step moves 24 bytes plus the 4-byte length found at record
  // + 20. It keeps the last record whose first 8-byte field is at most one chunk.
  for (size_t at = 28, i = 0; i < le(24, 4); ++i) {
    if (le(at, 8) <= chunk) record = at;
    at += 24 + le(at + 20, 4);
  }
  // A record past 28 means the point is not the first one, so the damaged point is one that the
  // second chunk is inflated from.
  ASSERT_GT(record, 28u);
  std::string damaged = good;
  // The 8-byte field after the one the walk compared is increased by one and written back
  // little-endian, leaving every other byte unchanged.
  const uint64_t shifted = le(record + 8, 8) + 1;
  for (int i = 0; i < 8; ++i) damaged[record + 8 + i] = static_cast<char>(shifted >> (8 * i));
  // The last 4 bytes of the file are a zlib crc32 of everything before them. Writing the new crc
  // there means the file still passes its checksum and only fails when a checkpoint is inflated.
  const size_t body = damaged.size() - 4;
  const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(damaged.data()), body));
  for (int i = 0; i < 4; ++i) damaged[body + i] = static_cast<char>(crc >> (8 * i));
  writeFile(cache, damaged);

  auto again = store.prepareWithPayload(f.payload, error);
  ASSERT_TRUE(again) << error;
  ASSERT_EQ(again->status(), KVNQarnVirtualVideo::Ready);  // taken from the cache
  std::string got;
  // The arguments are a start and an end offset, so this asks for chunk + 100 up to chunk +
  // 300000: 299900 bytes, matching the substr length of 300000 - 100.
  ASSERT_TRUE(KVNQarnReadVirtualVideoToken(store, again->token, chunk + 100, chunk + 300000, &got, &error)) << error;
  EXPECT_TRUE(got == f.video.substr(chunk + 100, 300000 - 100));
  // The rebuilt index serves every byte, and its file replaced the damaged one.
  ASSERT_TRUE(again->waitReadable(again->videoSize, std::chrono::seconds(120), &error)) << error;
  EXPECT_EQ(again->status(), KVNQarnVirtualVideo::Ready);
  got.clear();
  ASSERT_TRUE(KVNQarnReadVirtualVideoToken(store, again->token, 0, again->videoSize, &got, &error)) << error;
  EXPECT_TRUE(got == f.video);
  store.indexQueue().sync([] {});
  // The rebuilt file matches the good one byte for byte, which shows the damaged file was
  // replaced.
  EXPECT_TRUE(readWhole(cache) == good);
}

TEST(QarnStoreVideos, DisposeDuringABuildEndsWaitingReadersAtOnceAndLeavesNoCacheFile) {
  DeflatedFixture f(8 * 1024 * 1024);
  // Parks the build at its very first step, so nothing is ready yet when dispose comes.
  StepHold hold(1);
  auto options = optionsIn(f.dir);
  options.buildObserver = hold.observer();
  KVNQarnVirtualMediaStore store(options);
  store.registerSelectedURLs({f.container});
  std::string error;
  auto v = store.prepareWithPayload(f.payload, error);
  ASSERT_TRUE(v) << error;
  hold.waitHeld();
  // A reader waiting for the whole video, with the full waiting time of a real read.
  auto reader = std::async(std::launch::async, [v] {
    std::string e;
    bool ok = v->waitReadable(v->videoSize, std::chrono::seconds(180), &e);
    return std::make_pair(ok, e);
  });
  // After 50 ms the reader must still be blocked, which proves it is waiting on the parked build.
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(KVNQarnHandleDispose(store, json{{"token", v->token}}).ok);
  // Dispose wakes the reader at once with the not-found text, long before its 180-second limit
  // runs out.
  auto [ok, readerError] = reader.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(readerError, "virtual video not found");
  // The build is only let go after the dispose. The empty sync then waits for any queued work, so
  // the checks below see the final state.
  hold.release();
  store.indexQueue().sync([] {});
  const std::string log = testing::internal::GetCapturedStderr();
  // A build whose video was disposed never logs "zran ready" and writes no cache file.
  EXPECT_EQ(log.find("zran ready"), std::string::npos) << log;
  EXPECT_EQ(cacheFiles(f.dir), 0u);
  EXPECT_NE(v->status(), KVNQarnVirtualVideo::Ready);
  EXPECT_FALSE(store.probeResultForToken(v->token));
  std::string late;
  // Waiting on the disposed video fails at once, even for a single byte.
  EXPECT_FALSE(v->waitReadable(1, std::chrono::seconds(180), &late));
  EXPECT_EQ(late, "virtual video not found");
}

TEST(QarnStoreVideos, ParallelPreparesOfOneEntryGiveOneVideo) {
  DeflatedFixture f(2 * 1024 * 1024);
  KVNQarnVirtualMediaStore store(optionsIn(f.dir));
  store.registerSelectedURLs({f.container});
  // All 8 threads block on the shared future and are released together by set_value, so the
  // prepares overlap as much as possible.
  constexpr int kThreads = 8;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&store, &f, start] {
      start.wait();
      std::string error;
      auto r = store.prepareResultForPayload(f.payload, error);
      return r ? (*r)["token"].get<std::string>() : "error: " + error;
    }));
  }
  go.set_value();
  std::set<std::string> tokens;
  for (auto& r : results) tokens.insert(r.get());
  // Each thread returns its token or an error text. A single distinct value means every prepare
  // got the same video, and the message prints that value if any thread failed.
  ASSERT_EQ(tokens.size(), 1u) << *tokens.begin();
  EXPECT_EQ(store.videoOrder().size(), 1u);
  EXPECT_EQ(store.mediaForFilesystemPath(f.container)->liveVideos(), 1);
  auto v = store.videoForToken(*tokens.begin());
  std::string error;
  EXPECT_TRUE(v->waitReadable(v->videoSize, std::chrono::seconds(120), &error)) << error;
}

TEST(QarnStoreVideos, NinthVideoDisposesTheOldestAndTheSameDescriptorGivesTheSameToken) {
  TempDir dir;
  std::vector<Entry> entries;
  // Nine stored entries, with sizes 1000 + i and seeds i, in one archive, so each gets its own
  // descriptor.
  for (int i = 0; i < 9; ++i) entries.push_back(makeEntry(KVNFormat("cam%d.mp4", i), sampleData(1000 + i, i), 0));
  Archive a = buildZip(entries);
  const fs::path container = dir.path() / "multi.qarn";
  writeFile(container, a.bytes);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) {
    KVNQarnZipEntry e = findEntry(container, KVNFormat("cam%d.mp4", i));
    auto r = KVNQarnHandlePrepare(store, payloadFor(container, e));
    ASSERT_TRUE(r.ok) << r.error;
    tokens.push_back(r.reply["token"]);
    auto again = KVNQarnHandlePrepare(store, payloadFor(container, e));
    // Preparing the same descriptor again returns the live video's token instead of making a new
    // one.
    EXPECT_EQ(again.reply["token"], tokens.back());
  }
  // At most 8 videos are kept, so the ninth prepare disposes cam0's video, the oldest one.
  EXPECT_EQ(store.videoOrder().size(), 8u);
  EXPECT_FALSE(store.videoForToken(tokens[0]));
  EXPECT_TRUE(store.videoForToken(tokens[8]));
}

TEST(QarnStoreVideos, BadPayloadsAreRefusedWithTheirTexts) {
  TempDir dir;
  const std::string video = sampleData(200000, 5);
  const fs::path container = makeContainer(dir, "run.qarn", video, 8, Maker::Code);
  const KVNQarnZipEntry e = findEntry(container, "video.mp4");
  const json good = payloadFor(container, e);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});
  const int64_t fileSize = static_cast<int64_t>(fs::file_size(container));

  // Copies the good payload and overrides one key, so each case breaks exactly one field.
  auto with = [&](const char* key, json value) {
    json p = good;
    p[key] = std::move(value);
    return p;
  };
  struct Case {
    const char* label;
    json payload;
    std::string error;
  };
  const std::string invalid = "invalid virtual video descriptor";
  // Each case is checked against the archive itself: offsets must land exactly on the entry's
  // data, sizes must fit both the entry and the file, and the method must match the local header.
  // Only method 12 and an unknown container give their own texts; every other failure gives the
  // generic invalid text.
  const Case cases[] = {
      {"method 12", with("compressionMethod", 12), "only ZIP STORE and DEFLATE are supported"},
      {"no video size", with("videoSize", 0), invalid},
      {"deflate without compressed size", with("compressedSize", 0), invalid},
      {"negative offset", with("dataOffset", -1), invalid},
      {"empty payload", json::object(), invalid},
      {"not an object", json::array({1}), invalid},
      {"unknown container", with("sourceName", "other.qarn"), "no sandbox grant for other.qarn"},
      {"offset off the header", with("dataOffset", e.dataOffset + 1), invalid},
      {"offset inside the header", with("dataOffset", e.dataOffset - 4), invalid},
      {"offset beyond the file", with("dataOffset", fileSize + 100), invalid},
      {"compressed size past the entry", with("compressedSize", e.compressedSize + 1), invalid},
      {"compressed size past the file", with("compressedSize", fileSize), invalid},
      {"video size larger than the entry", with("videoSize", e.uncompressedSize + 1), invalid},
      {"stored method for a deflated entry", with("compressionMethod", 0), invalid},
  };
  for (const auto& c : cases) {
    KVNQarnRequestResult r = KVNQarnHandlePrepare(store, c.payload);
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
  }
  // No refused payload leaves a video behind or a use counted on the container.
  EXPECT_TRUE(store.videoOrder().empty());
  EXPECT_EQ(store.mediaForFilesystemPath(container)->liveVideos(), 0);

  // Numbers as decimal texts are taken like numbers.
  json texts = good;
  for (const char* key : {"videoSize", "compressedSize", "dataOffset", "sourceSize"})
    texts[key] = std::to_string(good[key].get<int64_t>());
  // Sizes and offsets given as decimal texts are accepted like numbers.
  EXPECT_TRUE(KVNQarnHandlePrepare(store, texts).ok);

  // Probe and dispose with unknown or missing tokens.
  EXPECT_EQ(KVNQarnHandleProbe(store, json{{"token", "nope"}}).error, "QARN virtual video not found");
  EXPECT_EQ(KVNQarnHandleProbe(store, json{{"token", 5}}).error, "QARN virtual video not found");
  EXPECT_EQ(KVNQarnHandleProbe(store, json("x")).error, "QARN virtual video not found");
  // Dispose answers success even for a payload that is not an object and names no token.
  EXPECT_EQ(KVNQarnHandleDispose(store, json(nullptr)).reply, (json{{"success", true}}));
}

TEST(QarnStoreVideos, AContainerReplacedByAFolderOrAFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string video = sampleData(5000, 9);
  const fs::path container = makeContainer(dir, "swap.qarn", video, 0, Maker::Code);
  const KVNQarnZipEntry e = findEntry(container, "video.mp4");
  const json payload = payloadFor(container, e);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});

  // The container is swapped for a directory, then a fifo, then nothing. Each prepare reopens the
  // path and reports the errno it met, without blocking on the fifo.
  fs::remove(container);
  fs::create_directory(container);
  std::string error;
  EXPECT_FALSE(store.prepareWithPayload(payload, error));
  EXPECT_EQ(error, KVNFormat("open swap.qarn failed (errno %d)", EISDIR));

  fs::remove(container);
  ASSERT_EQ(::mkfifo(container.c_str(), 0600), 0);
  EXPECT_FALSE(store.prepareWithPayload(payload, error));
  EXPECT_EQ(error, KVNFormat("open swap.qarn failed (errno %d)", EINVAL));

  fs::remove(container);
  EXPECT_FALSE(store.prepareWithPayload(payload, error));
  EXPECT_EQ(error, KVNFormat("open swap.qarn failed (errno %d)", ENOENT));
  // Failed opens leave the record registered with no live videos.
  EXPECT_EQ(store.mediaForSourceToken(store.mediaForFilesystemPath(container)->sourceToken())->liveVideos(), 0);
}

TEST(QarnStoreVideos, AContainerFoundByNameAndSizeWhenItsTimeDiffers) {
  TempDir dir;
  const std::string video = sampleData(3000, 4);
  const fs::path container = makeContainer(dir, "moved.qarn", video, 0, Maker::Code);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({container});
  json payload = payloadFor(container, findEntry(container, "video.mp4"));
  // A different modification time alone does not stop the lookup; the container is still found by
  // its name and size.
  payload["sourceModifiedMs"] = 1;
  std::string error;
  EXPECT_TRUE(store.prepareWithPayload(payload, error)) << error;
  payload["sourceSize"] = payload["sourceSize"].get<int64_t>() + 1;
  // With the same descriptor, the earlier video would be returned again. Changing the offset means
  // the size mismatch must be caught by the lookup itself.
  payload["dataOffset"] = 0;  // no dedupe hit: the lookup itself must fail now
  EXPECT_FALSE(store.prepareWithPayload(payload, error));
  EXPECT_EQ(error, "no sandbox grant for moved.qarn");
}

TEST(QarnStoreVideos, TheEntryLocationComesFromTheArchiveItself) {
  // Each container holds "video.mp4"; `cutDirectory` drops the central directory so
  // only the local header can describe the entry.
  struct Case {
    const char* label;
    int method;
    bool dataDescriptor;
    bool cutDirectory;
    bool accepted;
  };
  const Case cases[] = {
      {"stored", 0, false, false, true},
      {"deflated", 8, false, false, true},
      {"deflated with data descriptor", 8, true, false, true},
      {"stored, local header only", 0, false, true, true},
      {"deflated, local header only", 8, false, true, true},
      {"data descriptor, local header only", 8, true, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Entry e = makeEntry("video.mp4", sampleData(150000, 2), c.method, 4096);
    e.dataDescriptor = c.dataDescriptor;
    Archive a = buildZip({makeEntry("first.txt", "lap 1", 0), e});
    // Truncating at centralOffset drops the central directory and everything after it.
    if (c.cutDirectory) a.bytes.resize(a.centralOffset);
    const fs::path container = dir.path() / "cut.qarn";
    writeFile(container, a.bytes);
    // entries[1] is video.mp4; entries[0] is the small first.txt.
    const Located& loc = a.entries[1];
    KVNQarnZipEntry entry;
    entry.dataOffset = loc.dataOffset;
    entry.compressedSize = loc.compressedSize;
    entry.uncompressedSize = loc.uncompressedSize;
    entry.method = static_cast<uint16_t>(c.method);
    KVNQarnVirtualMediaStore store(optionsIn(dir));
    store.registerSelectedURLs({container});
    KVNQarnRequestResult r = KVNQarnHandlePrepare(store, payloadFor(container, entry));
    EXPECT_EQ(r.ok, c.accepted) << c.label << ": " << r.error;
    if (!c.accepted) {
      EXPECT_EQ(r.error, "invalid virtual video descriptor") << c.label;
    }
    // The first entry's data is not a video entry of this size.
    entry.dataOffset = a.entries[0].dataOffset;
    EXPECT_FALSE(KVNQarnHandlePrepare(store, payloadFor(container, entry)).ok) << c.label;
    if (r.ok) {
      auto v = store.videoForToken(r.reply["token"]);
      std::string error;
      EXPECT_TRUE(v->waitReadable(v->videoSize, std::chrono::seconds(120), &error)) << c.label << ": " << error;
    }
  }
}

TEST(QarnStoreVideos, AWholePlainFileIsAStoredVideoAtOffsetZero) {
  TempDir dir;
  const std::string bytes = sampleData(300000, 13);
  const fs::path plain = dir.path() / "onboard.mp4";
  writeFile(plain, bytes);
  // A zip archive registered the same way: offset 0 is its first local header, never
  // entry data.
  const fs::path container = makeContainer(dir, "session.qarn", sampleData(5000, 3), 0, Maker::Code);
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  store.registerSelectedURLs({plain, container});
  // Builds a descriptor for a whole file from its size and modification time, with offset 0 and
  // method 0, and then applies the case's changes on top.
  const auto payload = [](const fs::path& file, json changes) {
    json p{{"sourceName", file.filename().string()},
           {"sourceSize", static_cast<int64_t>(fs::file_size(file))},
           {"sourceModifiedMs", modifiedMsOf(file)},
           {"videoSize", static_cast<int64_t>(fs::file_size(file))},
           {"dataOffset", 0},
           {"compressionMethod", 0}};
    for (auto& [k, v] : changes.items()) p[k] = v;
    return p;
  };
  const std::string invalid = "invalid virtual video descriptor";
  const int64_t size = static_cast<int64_t>(bytes.size());
  struct Case {
    const char* label;
    json payload;
    std::string error;  // empty: a ready video of the file's first videoSize bytes
  };
  // A plain file is accepted only as a stored video at offset 0, no longer than the file, with a
  // compressed size, if given, equal to the file size. A zip archive is refused because offset 0
  // holds its first local header.
  const Case cases[] = {
      {"the whole file", payload(plain, json::object()), ""},
      {"with its compressed size", payload(plain, {{"compressedSize", size}}), ""},
      {"a video shorter than the file", payload(plain, {{"videoSize", size - 1000}}), ""},
      {"a video longer than the file", payload(plain, {{"videoSize", size + 1}}), invalid},
      {"a compressed size of another length", payload(plain, {{"compressedSize", size - 1}}), invalid},
      {"deflated at offset 0", payload(plain, {{"compressionMethod", 8}, {"compressedSize", size}}), invalid},
      {"past offset 0", payload(plain, {{"dataOffset", 1}, {"videoSize", size - 1}}), invalid},
      {"a zip archive read as one plain file", payload(container, json::object()), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KVNQarnRequestResult r = KVNQarnHandlePrepare(store, c.payload);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply["status"], 1);
    // The video is the first videoSize bytes of the file, and it is ready at once with that
    // prefix.
    const uint64_t videoSize = c.payload["videoSize"].get<uint64_t>();
    EXPECT_EQ(r.reply["readyPrefix"], videoSize);
    std::string got, error;
    ASSERT_TRUE(KVNQarnReadVirtualVideoToken(store, r.reply["token"], 0, videoSize, &got, &error)) << error;
    EXPECT_TRUE(got == bytes.substr(0, videoSize));
  }
}

TEST(QarnStoreFiles, SchemeHostFollowsTheLastKnownHostOfAKvnRequest) {
  // The default host comes from the KVNWebHost setting until a kvn URL names a known host.
  kvn::InfoPlist::shared().reset({{"KVNWebHost", "app.korvane.test"}, {"KVNSiteHost", "site.korvane.test"}});
  TempDir dir;
  KVNQarnVirtualMediaStore store(optionsIn(dir));
  EXPECT_EQ(store.schemeHost(), "app.korvane.test");
  // The scheme and host are matched regardless of case and stored in lower case.
  store.noteSchemeURL("KVN://Site.Korvane.Test/index.html");
  EXPECT_EQ(store.schemeHost(), "site.korvane.test");
  // A host that is not known, another scheme, an empty host and a bare host without a scheme all
  // leave the host unchanged.
  for (const char* ignored : {"kvn://elsewhere.test/x", "https://app.korvane.test/", "kvn:///x", "site.korvane.test"}) {
    store.noteSchemeURL(ignored);
    EXPECT_EQ(store.schemeHost(), "site.korvane.test") << ignored;
  }
  store.noteSchemeURL("kvn://app.korvane.test/__qarn_pending__");
  EXPECT_EQ(store.schemeHost(), "app.korvane.test");
  // Clears the settings so later tests do not see these hosts.
  kvn::InfoPlist::shared().reset(json::object());
}

TEST(QarnStoreVideos, ABrokenDeflateStreamLeavesAFailedVideoWithItsErrorAndNoCacheFile) {
  DeflatedFixture f(2 * 1024 * 1024, 11);
  // Damage the compressed data in the middle of the entry; headers stay intact.
  std::string bytes = readWhole(f.container);
  // XOR-ing 64 bytes in the middle of the compressed data leaves the zip headers valid, so prepare
  // succeeds and only the build fails.
  for (size_t i = 0; i < 64; ++i) bytes[f.entry.dataOffset + f.entry.compressedSize / 2 + i] ^= 0x5A;
  writeFile(f.container, bytes);
  KVNQarnVirtualMediaStore store(optionsIn(f.dir));
  store.registerSelectedURLs({f.container});
  std::string error;
  auto v = store.prepareWithPayload(payloadFor(f.container, f.entry), error);
  ASSERT_TRUE(v) << error;
  std::string readerError;
  EXPECT_FALSE(v->waitReadable(v->videoSize, std::chrono::seconds(120), &readerError));
  store.indexQueue().sync([] {});
  auto probe = store.probeResultForToken(v->token);
  ASSERT_TRUE(probe);
  // Status 2 with a non-empty error text. The waiting reader got that same text, and no cache file
  // was written.
  EXPECT_EQ((*probe)["status"], 2);
  EXPECT_FALSE((*probe)["error"].get<std::string>().empty());
  EXPECT_EQ(readerError, (*probe)["error"]);
  EXPECT_EQ(cacheFiles(f.dir), 0u);
  // The same descriptor gives the same failed video until it is disposed.
  auto again = store.prepareWithPayload(payloadFor(f.container, f.entry), error);
  // The failed video is still live, so the same descriptor dedupes to the same object.
  EXPECT_EQ(again, v);
}
