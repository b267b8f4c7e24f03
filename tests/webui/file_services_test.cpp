/*
 * Tests KVNPageFileServices and its free helpers against real files in a temporary tree, with the
 * fake panels and workspace standing in for the user's choices. The fixture builds
 * root/data/Korvane with a web-ota update folder and a sibling "outside" folder, and passes the
 * service a lambda that returns the fixture's `roots`. Save and share answer through completions,
 * which the tests collect by pumping the default GLib main context. Chunk appends return their
 * reply directly.
 */
#include "webui/file_services.h"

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
#include "support/fake_platform.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kvn::webui;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class FileServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn::MainQueue::init();
    char tmpl[] = "/tmp/kvn-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Canonicalised so that expected strings built from `root` match the resolved paths the
    // service compares and returns, even when /tmp is itself a symlink.
    root = fs::canonical(tmpl);
    data = root / "data" / "Korvane";
    fs::create_directories(data / "web-ota");
    fs::create_directories(root / "outside");
    roots.updateFolder = (data / "web-ota").string();
    // Only the data folder is listed as writable; the update folder inside it is reported
    // separately by KVNPageWriteAccess, as WriteAccessTable shows.
    roots.writable = {data.string()};
    services = std::make_shared<KVNPageFileServices>(panels, workspace, [this] { return roots; });
  }
  void TearDown() override {
    // With a zero limit the do-while body still runs once, so pending main-context work is drained
    // before the tree is removed.
    pumpUntil([] { return false; }, std::chrono::milliseconds(0));
    fs::remove_all(root);
  }
  // Runs the main queue until `done` or the time is up.
  template <class F>
  void pumpUntil(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      // FALSE makes each iteration non-blocking, so this inner loop runs every ready source and
      // stops as soon as none is left.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
  }
  // The bytes are base64-encoded as the page sends them; first=true makes the service start the
  // file over instead of appending.
  FileServiceReply append(const fs::path& path, const std::string& bytes, bool first = false) {
    return services->appendFileChunk({{"path", path.string()}, {"base64", kvn::base64Encode(bytes)}, {"first", first}});
  }
  FileServiceReply save(const json& options) {
    // The completion may run later on the main context, so the reply is caught in an optional and
    // the queue is pumped until it arrives. On timeout the expectation fails and a default reply
    // is returned.
    std::optional<FileServiceReply> got;
    services->promptSaveFile(options, [&got](const FileServiceReply& r) { got = r; });
    pumpUntil([&] { return got.has_value(); });
    EXPECT_TRUE(got.has_value());
    return got.value_or(FileServiceReply{});
  }

  fs::path root, data;
  PageWriteRoots roots;
  std::shared_ptr<kvn::test::FakeFilePanels> panels = std::make_shared<kvn::test::FakeFilePanels>();
  std::shared_ptr<kvn::test::FakeWorkspace> workspace = std::make_shared<kvn::test::FakeWorkspace>();
  std::shared_ptr<KVNPageFileServices> services;
};

// Dot-dot and symlinks in the parent folders are resolved, but the last component is kept as
// written, so final-link stays a link path. Parents that do not exist yet are kept as given, and
// empty or relative input gives "". The last case resolves to-outside first, so ".." leads from
// outside up to root, not back to data.
TEST_F(FileServicesTest, CanonicalPathResolvesTheParentFolderOnly) {
  fs::create_symlink(root / "outside", data / "to-outside");
  fs::create_symlink(root / "outside" / "target.txt", data / "final-link");
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"relative/file.txt", ""},
      {(data / "a" / ".." / "b.txt").string(), (data / "b.txt").string()},
      {(data / "to-outside" / "f.txt").string(), (root / "outside" / "f.txt").string()},
      {(data / "final-link").string(), (data / "final-link").string()},  // the last component stays
      {(data / "new" / "deeper" / "f.txt").string(), (data / "new" / "deeper" / "f.txt").string()},
      {(data / "to-outside" / "..").string(), root.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(KVNCanonicalPath(c.given), c.expected) << c.given;
}

TEST_F(FileServicesTest, WriteAccessTable) {
  const std::string chosen = (root / "outside" / "chosen.csv").string();
  std::string upperOta = roots.updateFolder;
  // Replaces the trailing seven characters "web-ota" with "WEB-OTA"; the update folder is still
  // recognised in that different case.
  upperOta.replace(upperOta.size() - 7, 7, "WEB-OTA");
  const struct {
    std::string path;
    PageWriteAccess expected;
  } cases[] = {
      {roots.updateFolder, PageWriteAccess::updateFolder},
      {roots.updateFolder + "/active/index.html", PageWriteAccess::updateFolder},
      {upperOta + "/pending", PageWriteAccess::updateFolder},
      {roots.updateFolder + "-old/x.bin", PageWriteAccess::allowed},  // a sibling that only shares the prefix
      {(data / "exports" / "x.bin").string(), PageWriteAccess::allowed},
      {data.string(), PageWriteAccess::notAllowed},  // the folder itself is no file to write
      {data.string() + "x/y.bin", PageWriteAccess::notAllowed},
      {chosen, PageWriteAccess::allowed},
      {(root / "outside" / "other.csv").string(), PageWriteAccess::notAllowed},
      {"relative.bin", PageWriteAccess::notAllowed},
      {"", PageWriteAccess::notAllowed},
  };
  // The third argument lists the files the user chose; only that exact path becomes allowed, while
  // other.csv beside it stays notAllowed. "datax/y.bin" and the "-old" sibling show that a plain
  // string prefix is not enough to match a folder.
  for (const auto& c : cases) EXPECT_EQ(KVNPageWriteAccess(c.path, roots, {chosen}), c.expected) << c.path;
}

TEST_F(FileServicesTest, ChunksAppendAndFirstStartsOver) {
  const fs::path file = data / "out.bin";
  // Trace: "abc" with first=true, then "\0de" appended, gives the six bytes "abc\0de", with the
  // NUL kept. Then "one" and "two", both sent with first=true, leave only "two".
  EXPECT_TRUE(append(file, "abc", true).ok);
  EXPECT_TRUE(append(file, std::string("\0de", 3)).ok);
  EXPECT_EQ(readAll(file), std::string("abc\0de", 6));
  EXPECT_TRUE(append(file, "one", true).ok);
  EXPECT_TRUE(append(file, "two", true).ok);
  EXPECT_EQ(readAll(file), "two");
  // An empty chunk creates the file and writes nothing.
  EXPECT_TRUE(append(data / "empty.bin", "").ok);
  EXPECT_TRUE(fs::exists(data / "empty.bin"));
}

// Each case is refused with its own code and message: missing or non-string arguments, base64
// containing a newline or '*', a path inside the update folder, and paths whose parent resolves
// outside data. A final-link write with first=true is refused even though it would truncate. The
// remaining cases pass those checks but cannot be opened: a fifo, a folder, and a missing parent.
TEST_F(FileServicesTest, RefusalsLeaveEverythingAsItWas) {
  writeText(root / "outside" / "target.txt", "keep");
  fs::create_symlink(root / "outside", data / "to-outside");
  fs::create_symlink(root / "outside" / "target.txt", data / "final-link");
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
  fs::create_directories(data / "folder");
  const std::string good = kvn::base64Encode(std::string("xyz"));
  const struct {
    json options;
    std::string code;
    std::string message;
  } cases[] = {
      {{{"base64", good}}, "invalid_args", "path and base64 are required"},
      {{{"path", (data / "a").string()}}, "invalid_args", "path and base64 are required"},
      {{{"path", 7}, {"base64", good}}, "invalid_args", "path and base64 are required"},
      {{{"path", (data / "a").string()}, {"base64", "eHl6\n"}}, "invalid_data", "Failed to decode base64 chunk"},
      {{{"path", (data / "a").string()}, {"base64", "eH*6"}}, "invalid_data", "Failed to decode base64 chunk"},
      {{{"path", (data / "web-ota" / "current.json").string()}, {"base64", good}}, "forbidden_path",
       "OTA install directory is not writable from the page"},
      {{{"path", (data / "to-outside" / "target.txt").string()}, {"base64", good}}, "forbidden_path",
       "Path is not writable from the page"},
      {{{"path", (data / "final-link").string()}, {"base64", good}, {"first", true}}, "forbidden_path",
       "Path is not writable from the page"},
      {{{"path", (root / "outside" / "target.txt").string()}, {"base64", good}}, "forbidden_path",
       "Path is not writable from the page"},
      {{{"path", "target.txt"}, {"base64", good}}, "forbidden_path", "Path is not writable from the page"},
      {{{"path", ""}, {"base64", good}}, "file_error", "Failed to open file for writing"},
      {{{"path", (data / "pipe").string()}, {"base64", good}}, "file_error", "Failed to open file for writing"},
      {{{"path", (data / "folder").string()}, {"base64", good}}, "file_error", "Failed to open file for writing"},
      {{{"path", (data / "missing" / "f.bin").string()}, {"base64", good}}, "file_error",
       "Failed to open file for writing"},
  };
  for (const auto& c : cases) {
    const FileServiceReply r = services->appendFileChunk(c.options);
    EXPECT_FALSE(r.ok) << c.options;
    EXPECT_EQ(r.code, c.code) << c.options;
    EXPECT_EQ(r.message, c.message) << c.options;
  }
  // After all the refusals the link target still holds "keep", the link is still a link, the
  // bad-base64 cases created no file "a", and web-ota is still empty.
  EXPECT_EQ(readAll(root / "outside" / "target.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(data / "final-link"));
  EXPECT_FALSE(fs::exists(data / "a"));
  EXPECT_TRUE(fs::is_empty(data / "web-ota"));
}

// The save panel grants write access to exactly the chosen path. Before the choice it is
// forbidden; a cancel answers {cancelled: true, success: false}; after the choice, chunked appends
// to it succeed while lap2.csv beside it is still refused.
TEST_F(FileServicesTest, SavePanelChoiceMakesTheFileWritable) {
  const fs::path chosen = root / "outside" / "lap.csv";
  EXPECT_EQ(append(chosen, "x").code, "forbidden_path");

  panels->chosenSave = std::nullopt;
  EXPECT_EQ(save({{"suggestedName", "lap.csv"}}).result, (json{{"cancelled", true}, {"success", false}}));
  panels->chosenSave = chosen.string();
  const FileServiceReply r = save({{"suggestedName", "lap.csv"}});
  EXPECT_EQ(r.result, (json{{"path", chosen.string()}, {"success", true}}));
  EXPECT_EQ(panels->saveNames, (std::vector<std::string>{"lap.csv", "lap.csv"}));
  EXPECT_EQ(services->exportSecurityScopedURL(), chosen.string());  // kept for the export
  EXPECT_TRUE(append(chosen, "a,b\n", true).ok);
  EXPECT_TRUE(append(chosen, "1,2\n").ok);
  EXPECT_EQ(readAll(chosen), "a,b\n1,2\n");
  // Its neighbours stay out of reach.
  EXPECT_EQ(append(root / "outside" / "lap2.csv", "x").code, "forbidden_path");

  // A save without suggestedName is refused with invalid_args.
  const FileServiceReply missing = save({});
  EXPECT_EQ(missing.code, "invalid_args");
  EXPECT_EQ(missing.message, "suggestedName is required");
}

TEST_F(FileServicesTest, SaveCopiesAFinishedFileIntoPlace) {
  const fs::path source = root / "export.mp4";
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // About 3 MiB of varying bytes, so a truncated or misordered copy would not compare equal to
  // body.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 31 + (i >> 12));
  writeText(source, body);
  const fs::path target = root / "outside" / "clip.mp4";
  writeText(target, "old");
  panels->chosenSave = target.string();
  const FileServiceReply r = save({{"suggestedName", "clip.mp4"}, {"path", source.string()}});
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.result, (json{{"path", target.string()}, {"success", true}}));
  EXPECT_EQ(readAll(target), body);
  // The copy into place clears the export URL, unlike a save without "path", which keeps it.
  EXPECT_FALSE(services->exportSecurityScopedURL().has_value());  // the copy ended its access

  // A place the copy cannot replace: the failure is reported and nothing is left behind.
  fs::create_directories(root / "outside" / "taken");
  writeText(root / "outside" / "taken" / "inside", "x");
  panels->chosenSave = (root / "outside" / "taken").string();
  // The chosen path is a non-empty folder that the copy cannot replace; the reply is copy_failed
  // with a message.
  const FileServiceReply failed = save({{"suggestedName", "taken"}, {"path", source.string()}});
  EXPECT_EQ(failed.code, "copy_failed");
  EXPECT_FALSE(failed.message.empty());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "outside")) ++entries;
  // Only clip.mp4 and taken remain, so the failed copy left no extra file in the folder.
  EXPECT_EQ(entries, 2u);  // clip.mp4 and taken: no temporary file stays
}

TEST_F(FileServicesTest, ReplacedFilesKeepTheirMode) {
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    // Masking with 0777 drops the file-type bits. A failed stat gives 0, which matches no expected
    // mode.
    return ::stat(p.c_str(), &st) == 0 ? mode_t(st.st_mode & 0777) : mode_t(0);
  };
  const fs::path source = root / "export.mp4";
  writeText(source, "finished export");
  const struct {
    const char* name;
    std::optional<mode_t> before;  // nullopt: no file there yet
    mode_t after;
  } cases[] = {
      {"private.mp4", mode_t(0600), mode_t(0600)},
      {"group.mp4", mode_t(0640), mode_t(0640)},
      {"new.mp4", std::nullopt, mode_t(0644)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The save panel's copy over the chosen file.
    const fs::path copied = root / "outside" / c.name;
    if (c.before) {
      writeText(copied, "old");
      ASSERT_EQ(::chmod(copied.c_str(), *c.before), 0);
    }
    panels->chosenSave = copied.string();
    EXPECT_TRUE(save({{"suggestedName", c.name}, {"path", source.string()}}).ok);
    EXPECT_EQ(readAll(copied), "finished export");
    EXPECT_EQ(modeOf(copied), c.after);
    // A chunked file started over.
    const fs::path chunked = data / c.name;
    if (c.before) {
      writeText(chunked, "old");
      ASSERT_EQ(::chmod(chunked.c_str(), *c.before), 0);
    }
    EXPECT_TRUE(append(chunked, "new", true).ok);
    EXPECT_EQ(readAll(chunked), "new");
    EXPECT_EQ(modeOf(chunked), c.after);
  }
}

// KVNCopyFileReplacing rejects a fifo, a directory and a missing source, and none of the three
// attempts creates the destination.
TEST_F(FileServicesTest, CopyRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  std::string error;
  EXPECT_FALSE(KVNCopyFileReplacing((root / "pipe").string(), (root / "out").string(), error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(KVNCopyFileReplacing(root.string(), (root / "out").string(), error));
  EXPECT_FALSE(KVNCopyFileReplacing((root / "none").string(), (root / "out").string(), error));
  EXPECT_FALSE(fs::exists(root / "out"));
}

TEST_F(FileServicesTest, ShareShowsOnlyExistingFiles) {
  const fs::path file = root / "outside" / "done.mp4";
  writeText(file, "12345");
  auto share = [&](const json& options) {
    std::optional<FileServiceReply> got;
    services->shareFile(options, [&got](const FileServiceReply& r) { got = r; });
    pumpUntil([&] { return got.has_value(); });
    return got.value_or(FileServiceReply{});
  };
  // A successful share reports completed and the path, and hands the file to the workspace to be
  // shown.
  EXPECT_EQ(share({{"path", file.string()}}).result,
            (json{{"completed", true}, {"path", file.string()}, {"success", true}}));
  EXPECT_EQ(workspace->shown, (std::vector<std::string>{file.string()}));
  fs::remove(file);
  const FileServiceReply gone = share({{"path", file.string()}});
  EXPECT_EQ(gone.code, "not_found");
  EXPECT_EQ(gone.message, "Export file not found on disk");
  for (const json& bad : {json::object(), json{{"path", ""}}, json{{"path", 3}}}) {
    const FileServiceReply r = share(bad);
    EXPECT_EQ(r.code, "invalid_args") << bad;
    EXPECT_EQ(r.message, "path is required") << bad;
  }
  // Neither the missing file nor the bad arguments reached the workspace, so it still holds only
  // the first path.
  EXPECT_EQ(workspace->shown.size(), 1u);
}

}  // namespace
