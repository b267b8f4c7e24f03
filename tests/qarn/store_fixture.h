#pragma once
// Stores, containers and payloads for the QARN store tests: a store whose cache lives
// in a test folder, containers made by code, Info-ZIP's zip or Python's zipfile, and
// the payload the page would send for one of their entries.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/queue.h"
#include "qarn/qarn_store.h"
#include "qarn/zip_fixture.h"
#include "qarn/zip_directory.h"
#include "qarn/zran_cache.h"

namespace qarn_fixture {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint16_t kPort = 47123;

inline KVNQarnVirtualMediaStore::Options optionsIn(const TempDir& dir) {
  KVNQarnVirtualMediaStore::Options o;
  o.cacheFolder = dir.path() / "cache";
  o.span = 1024 * 1024;  // many checkpoints from small fixtures
  o.bridgePort = kPort;
  return o;
}

inline int64_t modifiedMsOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The payload the page would send for an entry of a registered container.
inline json payloadFor(const fs::path& container, const KVNQarnZipEntry& e) {
  return json{{"sourceName", container.filename().string()},
              {"sourceSize", static_cast<int64_t>(fs::file_size(container))},
              {"sourceModifiedMs", modifiedMsOf(container)},
              {"videoName", "video.mp4"},
              {"mime", "video/mp4"},
              {"videoSize", e.uncompressedSize},
              {"compressedSize", e.compressedSize},
              {"dataOffset", e.dataOffset},
              {"compressionMethod", e.method}};
}

inline KVNQarnZipEntry findEntry(const fs::path& container, const std::string& name) {
  Fd fd(container);
  KVNQarnZipEntry e;
  EXPECT_TRUE(KVNQarnZipFindEntry(fd.get(), name, &e)) << container;
  return e;
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// How a container is made.
enum class Maker { Code, ZipCli, ZipCliStreamed, Python };

// Writes `video` as the entry "video.mp4" of a new container and returns its path.
inline fs::path makeContainer(const TempDir& dir, const std::string& name, const std::string& video, int method,
                       Maker maker) {
  const fs::path out = dir.path() / name;
  if (maker == Maker::Code) {
    writeFile(out, buildZip({makeEntry("video.mp4", video, method, 64 * 1024)}).bytes);
    return out;
  }
  const fs::path work = dir.path() / ("src-" + name);
  fs::create_directories(work);
  writeFile(work / "video.mp4", video);
  bool ok = false;
  const std::string level = method == 0 ? "-0" : "-6";
  if (maker == Maker::ZipCli) {
    ok = run("cd '" + work.string() + "' && zip -q -X " + level + " '" + out.string() + "' video.mp4");
  } else if (maker == Maker::ZipCliStreamed) {
    // Written to a pipe, zip puts CRC and sizes in a data descriptor after the data.
    ok = run("cd '" + work.string() + "' && zip -q -X " + level + " - video.mp4 | cat > '" + out.string() + "'");
  } else {
    const std::string kind = method == 0 ? "ZIP_STORED" : "ZIP_DEFLATED";
    ok = run("/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w', zipfile." + kind +
             "); z.writestr('notes.txt', 'lap times'); z.write(sys.argv[2], 'video.mp4'); z.close()\" '" +
             out.string() + "' '" + (work / "video.mp4").string() + "'");
  }
  EXPECT_TRUE(ok) << "could not make " << name;
  return out;
}

// Holds the index queue until released, so that a build waits at a known point. The
// queued wait owns its state, so the gate may go away before the queue has run it.
class QueueGate {
 public:
  explicit QueueGate(kvn::SerialQueue& q) : state_(std::make_shared<State>()) {
    q.async([state = state_] {
      std::unique_lock<std::mutex> lk(state->m);
      state->cv.wait(lk, [&] { return state->open; });
    });
  }
  ~QueueGate() { release(); }
  void release() {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// A build held, the first time its ready prefix reaches `atPrefix`, until released.
struct BuildHold {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  uint64_t atPrefix = 0;
  void observe(const KVNQarnVirtualVideo& v) {
    if (v.readyPrefix() < atPrefix) return;
    std::unique_lock<std::mutex> lk(m);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
  void waitHeld() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(m);
    released = true;
    cv.notify_all();
  }
};

// A registered container with one deflated entry "video.mp4".
struct DeflatedFixture {
  TempDir dir;
  std::string video;
  fs::path container;
  KVNQarnZipEntry entry;
  json payload;

  explicit DeflatedFixture(size_t size, uint32_t seed = 3) {
    video = sampleData(size, seed);
    container = makeContainer(dir, "session.qarn", video, 8, Maker::Code);
    entry = findEntry(container, "video.mp4");
    payload = payloadFor(container, entry);
  }
};

}  // namespace qarn_fixture
