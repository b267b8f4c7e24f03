#pragma once
// A recording page sink for hub tests: every text with the time and thread it arrived
// on, plus helpers to wait for texts and read the batches back.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/hub.h"
#include "realtime/tokens.h"
#include "token_fixture.h"

namespace hubtest {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The token tests' package hash, so that a file using both helpers sees one kPkg.
using tokentest::kPkg;

inline realtime::Claims claims(const std::string& pluginId = "p1", std::vector<std::string> scopes = {}) {
  realtime::Claims c;
  c.pluginId = pluginId;
  c.packageSha256 = kPkg;
  c.cap = "realtime";
  c.scopes = scopes.empty() ? std::vector<std::string>{"rt.publish:" + pluginId} : std::move(scopes);
  return c;
}

inline json frame(int64_t seq, std::vector<std::string> ids = {"a"}) {
  json channels = json::array();
  for (auto& id : ids) channels.push_back({{"id", id}, {"values", {1}}});
  return {{"seq", seq}, {"frame", {{"channels", channels}}}};
}

inline json channel(const std::string& id, const std::string& interpolation = "linear") {
  return {{"id", id}, {"interpolation", interpolation}};
}

// `channels` is a JSON array; a single channel goes in as json::array({channel("a")}),
// since a braced {channel("a")} is the object itself under one compiler and an array
// under another.
inline json declare(int64_t seq, json channels) {
  return {{"seq", seq},
          {"declare", {{"streamId", "s1"}, {"epoch", 0}, {"clock", "sim"}, {"channels", std::move(channels)}}}};
}

struct Delivery {
  std::string text;
  Clock::time_point at;
  std::thread::id thread;
};

class Recorder {
 public:
  realtime::PageSink sink() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lk(m_);
      got_.push_back({text, Clock::now(), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // Waits until at least n texts arrived; false on timeout.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<Delivery> all() {
    std::lock_guard<std::mutex> lk(m_);
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m_);
    return got_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m_);
    got_.clear();
  }
  // Every accepted message of every batch, in arrival order.
  std::vector<json> frames() {
    std::vector<json> out;
    for (auto& d : all()) {
      json batch = json::parse(d.text);
      for (auto& f : batch["frames"]) out.push_back(f);
    }
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
};

}  // namespace hubtest
