/*
 * Tests how dropped paths are split between inline delivery and delivery by reference, and how a
 * drop is registered and delivered. KVNCollectDroppedFiles returns inline items ({"b64", "name"})
 * and large paths, within a per-file limit and a per-drop budget. KVNHandleFileDrop registers the
 * paths at once and later, on the main thread, evaluates the script that hands the inline items to
 * the web UI. Each test works in its own folder from mkdtemp, which is removed afterwards.
 */
#include "app/file_drops.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/queue.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class FileDropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn::MainQueue::init();
    char tmpl[] = "/tmp/kvn-drops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Makes a file of `size` bytes by resizing an empty one, so that files at the limit need not be
  // written out.
  fs::path sized(const std::string& name, uint64_t size) {
    const fs::path p = dir / name;
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  }
  fs::path withText(const std::string& name, const std::string& text) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir;
};

TEST_F(FileDropsTest, InlineLimitIsInclusive) {
  const fs::path atLimit = sized("at-limit.bin", kKVNInlineDropLimit);
  const fs::path over = sized("over.bin", kKVNInlineDropLimit + 1);
  // The length 6 keeps the NUL and the 0xff byte, which must survive the base64 round trip.
  const fs::path small = withText("lap.csv", std::string("t,v\n\0\xff", 6));
  const KVNDroppedFiles got = KVNCollectDroppedFiles({atLimit, over, small}, false);
  // The file of exactly the limit is inlined and the one a byte over goes by reference; inline
  // items keep the drop order.
  ASSERT_EQ(got.inlineItems.size(), 2u);
  EXPECT_EQ(got.inlineItems[0]["name"], "at-limit.bin");
  const auto decoded = kvn::base64Decode(got.inlineItems[0]["b64"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), kKVNInlineDropLimit);
  const json smallItem = {{"b64", kvn::base64Encode(std::string("t,v\n\0\xff", 6))}, {"name", "lap.csv"}};
  EXPECT_EQ(got.inlineItems[1], smallItem);
  EXPECT_EQ(got.large, std::vector<fs::path>{over});
  // A drop the web view handled itself still inlines small files but adopts no large one.
  const KVNDroppedFiles handled = KVNCollectDroppedFiles({over, small}, true);
  EXPECT_EQ(handled.inlineItems, json::array({smallItem}));
  EXPECT_TRUE(handled.large.empty());
}

// Files are taken in drop order. A file within the limit is inlined while it fits in what is left
// of the budget, and otherwise goes by reference; a file over the limit uses none of the budget.
// For example, {limit, limit - 1, 1, 1} inlines 2·limit - 1 bytes with the first two files, the
// third fills the budget exactly, and the fourth goes by reference. In a handled drop, a file that
// does not fit appears in neither list.
TEST_F(FileDropsTest, OneDropInlinesAtMostItsBudgetAndSendsTheRestByReference) {
  constexpr uint64_t MiB = 1 << 20;
  const uint64_t limit = kKVNInlineDropLimit;
  ASSERT_EQ(kKVNInlineDropBudget, 2 * limit);
  struct Case {
    const char* label;
    std::vector<uint64_t> sizes;  // the dropped files, in drop order
    bool handled;
    std::vector<size_t> inlined;  // indexes of the files delivered inline
    std::vector<size_t> large;    // indexes of the files delivered by reference
  } cases[] = {
      {"two files at the limit fill it exactly", {limit, limit, 1}, false, {0, 1}, {2}},
      {"one byte over the budget", {limit, limit - 1, 1, 1}, false, {0, 1, 2}, {3}},
      {"a later smaller file still fits", {20 * MiB, 30 * MiB, 20 * MiB, 14 * MiB}, false, {0, 1, 3}, {2}},
      {"a large file takes nothing of the budget", {limit + 1, limit, limit}, false, {1, 2}, {0}},
      {"forty files of 3 MiB", std::vector<uint64_t>(40, 3 * MiB), false,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
      {"over the budget in a handled drop is passed over", {limit, limit, 1}, true, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<fs::path> files;
    for (size_t i = 0; i < c.sizes.size(); ++i) files.push_back(sized("f" + std::to_string(i) + ".bin", c.sizes[i]));
    const KVNDroppedFiles got = KVNCollectDroppedFiles(files, c.handled);
    std::vector<std::string> inlinedNames, expectedInlined;
    uint64_t inlineBytes = 0;
    for (const auto& item : got.inlineItems) {
      inlinedNames.push_back(item["name"]);
      const std::string& b64 = item["b64"].get_ref<const std::string&>();
      // Decoded size from the base64 length: every four characters hold three bytes, less one for
      // each '=' of padding, so 8 characters ending in one "=" give 6 - 1 = 5 bytes.
      const size_t padding = b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
      inlineBytes += b64.size() / 4 * 3 - padding;  // the decoded size
    }
    for (size_t i : c.inlined) expectedInlined.push_back(files[i].filename().string());
    EXPECT_EQ(inlinedNames, expectedInlined);
    EXPECT_LE(inlineBytes, kKVNInlineDropBudget);
    std::vector<fs::path> expectedLarge;
    for (size_t i : c.large) expectedLarge.push_back(files[i]);
    EXPECT_EQ(got.large, expectedLarge);
    // The next case reuses the same names.
    for (const auto& f : files) fs::remove(f);
  }
}

// A folder, a named pipe, a dangling link and a missing path are all skipped; an empty regular
// file is still inlined, with empty base64.
TEST_F(FileDropsTest, FoldersAndWhatCannotBeReadAreSkipped) {
  fs::create_directories(dir / "session");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const fs::path empty = sized("empty.txt", 0);
  const KVNDroppedFiles got =
      KVNCollectDroppedFiles({dir / "session", dir / "pipe", dir / "dangling", dir / "missing", empty}, false);
  EXPECT_EQ(got.inlineItems, (json::array({{{"b64", ""}, {"name", "empty.txt"}}})));
  EXPECT_TRUE(got.large.empty());
}

TEST_F(FileDropsTest, DropRegistersAtOnceAndDeliversLater) {
  const fs::path small = withText("notes.txt", "pit stop");
  const fs::path large = sized("onboard.mp4", kKVNInlineDropLimit + 100);
  std::vector<fs::path> registered, adopted;
  std::optional<json> remembered;
  std::vector<std::string> scripts;
  KVNDropPort port;
  port.registerSelected = [&](const std::vector<fs::path>& p) { registered = p; };
  port.adoptExternal = [&](const std::vector<fs::path>& p) {
    adopted = p;
    return json::array({{{"name", "onboard.mp4"}}});
  };
  port.rememberDescriptors = [&](const json& d) { remembered = d; };
  port.evaluate = [&](const std::string& s) {
    EXPECT_TRUE(kvn::MainQueue::isMainThread());
    scripts.push_back(s);
  };
  // Registration happens within this call, before any delivery.
  KVNHandleFileDrop({small, large}, port);
  EXPECT_EQ(registered, (std::vector<fs::path>{small, large}));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scripts.empty() && std::chrono::steady_clock::now() < end) {
    // Runs every ready source of the default GLib context without blocking, which is where the
    // main-thread delivery arrives; the outer loop gives up after 10 s.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], KVNAcceptNativeFilesScript(json::array(
                            {{{"b64", kvn::base64Encode(std::string("pit stop"))}, {"name", "notes.txt"}}})));
  // Only the large file is adopted, and the descriptors that adoptExternal returns are what gets
  // remembered.
  EXPECT_EQ(adopted, (std::vector<fs::path>{large}));
  EXPECT_EQ(remembered, json::array({{{"name", "onboard.mp4"}}}));
}

}  // namespace
