#pragma once
// A page for player tests: the main queue on its own thread (support/main_loop_thread.h), a hello'd bridge
// connection that sends requests and sorts what comes back (replies, PixelFrames,
// "player.time" notices, blob requests, export events), and the page's blob answers.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json_util.h"
#include "base/queue.h"
#include "bridge/page_frame.h"
#include "bridge/ws_client.h"
#include "media/decode_player.h"
#include "support/main_loop_thread.h"

namespace player_page {

using namespace std::chrono_literals;
using kvn::test::WsClient;
using nlohmann::json;
using kvn::media::kPixelFrameHeaderSize;
using kvn::media::kPixelFrameTag;

inline const std::string kToken = "0123456789abcdef0123456789abcdef";

using kvn::test::MainLoopThread;

// A PixelFrame as the page reads it.
struct Frame {
  int32_t playerID = 0, width = 0, height = 0, epoch = 0;
  double pts = 0;
  std::string pixels;
};
inline std::optional<Frame> readFrame(const std::string& m) {
  if (m.size() < kPixelFrameHeaderSize) return std::nullopt;
  auto* p = reinterpret_cast<const uint8_t*>(m.data());
  if (kvn::readLE32(p) != kPixelFrameTag) return std::nullopt;
  Frame f;
  f.playerID = int32_t(kvn::readLE32(p + 4));
  f.width = int32_t(kvn::readLE32(p + 8));
  f.height = int32_t(kvn::readLE32(p + 12));
  const uint64_t bits = kvn::readLE64(p + 16);
  std::memcpy(&f.pts, &bits, 8);
  f.epoch = int32_t(kvn::readLE32(p + 24));
  f.pixels = m.substr(kPixelFrameHeaderSize);
  return f;
}

// A page: a hello'd connection that sends requests and sorts what comes back.
class Page {
 public:
  explicit Page(uint16_t port) {
    EXPECT_TRUE(ws_.connect(port, "null"));
    ws_.sendText(json{{"type", "hello"}, {"payload", {{"token", kToken}}}}.dump());
    auto hello = next();
    EXPECT_TRUE(hello && hello->value("id", 0) == 0);
  }
  // Sends a request; its reply comes back through reply().
  int send(const std::string& type, json payload) {
    const int id = ++lastId_;
    ws_.sendText(json{{"id", id}, {"type", type}, {"payload", std::move(payload)}}.dump());
    return id;
  }
  // Reads until the reply of `id` ("data" or {"error": text}); frames and events read
  // meanwhile are kept.
  json reply(int id) {
    while (!replies_.count(id)) {
      auto m = next();
      if (!m) return json{{"error", "no reply"}};
      if (!m->contains("id")) {
        notices.push_back(std::move(*m));
        continue;
      }
      replies_[m->value("id", -1)] = m->contains("error") ? json{{"error", (*m)["error"]}} : (*m)["data"];
    }
    return replies_[id];
  }
  json request(const std::string& type, json payload) { return reply(send(type, std::move(payload))); }
  // The next JSON message that is not a reply; frames are kept.
  std::optional<json> next(std::chrono::milliseconds timeout = 10s) {
    while (true) {
      auto m = ws_.read(timeout);
      if (!m) return std::nullopt;
      if (auto f = readFrame(*m)) {
        frames.push_back(std::move(*f));
        continue;
      }
      auto j = kvn::json::parse(*m);
      if (!j) continue;
      if (j->value("type", "") == "player.time") times.push_back(*j);
      else if (j->value("type", "") == "readBlobChunk" && onBlobRequest) onBlobRequest(*j);
      else if (j->value("type", "") == "player.exportEvent") events.push_back(*j);
      else return j;
    }
  }
  // Reads until `count` frames are held (or nothing more comes).
  bool waitFrames(size_t count) {
    while (frames.size() < count)
      if (!nextAny()) return false;
    return true;
  }
  // Reads until an export event is held.
  bool waitEvent() {
    while (events.empty())
      if (!nextAny()) return false;
    return true;
  }
  void sendBinary(const std::string& b) { ws_.sendBinary(b); }
  void close() { ws_.drop(); }

  std::vector<Frame> frames;
  std::vector<json> times, events;
  std::vector<json> notices;  // other messages without an id that came while waiting for a reply
  std::function<void(const json&)> onBlobRequest;

 private:
  bool nextAny() {
    auto m = ws_.read(10s);
    if (!m) return false;
    if (auto f = readFrame(*m)) frames.push_back(std::move(*f));
    else if (auto j = kvn::json::parse(*m)) {
      if (j->value("type", "") == "player.exportEvent") events.push_back(*j);
      else if (j->value("type", "") == "readBlobChunk" && onBlobRequest) onBlobRequest(*j);
      else if (j->value("type", "") == "player.time") times.push_back(*j);
    }
    return true;
  }
  WsClient ws_;
  int lastId_ = 0;
  std::map<int, json> replies_;  // by request id
};

inline std::string blobAnswer(uint32_t playerID, uint32_t reqId, std::string_view data) {
  std::string m;
  kvn::appendLE32(m, kvn::bridge::kBlobChunkTag);
  kvn::appendLE32(m, playerID);
  kvn::appendLE32(m, reqId);
  m.append(data);
  return m;
}

}  // namespace player_page
