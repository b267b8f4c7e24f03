// Publisher -> page throughput and latency of the realtime hub, side by side with a
// plain in-process fan-out relay of the same messages in the same run.
//
// Each source thread makes "rt.publish" payload texts (a frame of 1, 20 or 200
// channels; channel c0 carries the send time in nanoseconds of the steady clock).
//   hub:   the text is parsed (as the session layer does) and handed to
//          realtime::publish on its own Hub; the hub's page sink fans each "rt.batch"
//          text out to the pages.
//   relay: the text is handed unchanged to every page (a plain fan-out relay).
// Every page is a thread with its own queue that parses each text it receives and
// reads the send time of every message in it, so both paths pay the same page cost.
//
// Throughput: each source publishes its share as fast as it can; messages/s = all
// messages / time until every page received all of them. Latency: the sources together
// publish 1000 messages/s for about 0.4 s; p50 and p99 of receive - send over all pages.
//
//   bench_realtime_hub [--quick]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/hub.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

class Page {
 public:
  Page() : thread_([this] { run(); }) {}
  ~Page() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void deliver(const std::string& text) {
    {
      std::lock_guard<std::mutex> lk(m_);
      queue_.push_back(text);
    }
    cv_.notify_one();
  }
  void reset() {
    std::lock_guard<std::mutex> lk(m_);
    received_ = 0;
    latencies_.clear();
  }
  bool waitFor(size_t n, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lk(m_);
    return done_.wait_for(lk, timeout, [&] { return received_ >= n; });
  }
  std::vector<int64_t> latencies() {
    std::lock_guard<std::mutex> lk(m_);
    return latencies_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      const json j = json::parse(text);
      std::vector<int64_t> got;
      const int64_t at = nowNs();
      auto take = [&](const json& frame) { got.push_back(at - frame["channels"][0]["values"][0].get<int64_t>()); };
      if (j.contains("frames")) {
        for (const auto& m : j["frames"]) take(m["frame"]);
      } else {
        take(j["frame"]);
      }
      lk.lock();
      received_ += got.size();
      latencies_.insert(latencies_.end(), got.begin(), got.end());
      done_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_, done_;
  std::deque<std::string> queue_;
  size_t received_ = 0;
  std::vector<int64_t> latencies_;
  bool stop_ = false;
  std::thread thread_;
};

std::string payloadText(int64_t seq, int channels) {
  std::string s = "{\"seq\":" + std::to_string(seq) + ",\"frame\":{\"channels\":[{\"id\":\"c0\",\"values\":[" +
                  std::to_string(nowNs()) + "]}";
  for (int c = 1; c < channels; ++c) s += ",{\"id\":\"c" + std::to_string(c) + "\",\"values\":[" + std::to_string(c) + ".25]}";
  s += "]}}";
  return s;
}

struct Result {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
};

// Runs one path: `send(sourceIndex, text)` publishes one payload text.
template <class Send>
Result runPath(int sources, std::vector<std::unique_ptr<Page>>& pages, int channels, int perSource, Send send) {
  Result r;
  // Throughput.
  for (auto& p : pages) p->reset();
  std::atomic<int64_t> seqBase{0};
  (void)seqBase;
  const auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s)
      threads.emplace_back([&, s] {
        for (int i = 1; i <= perSource; ++i) send(s, payloadText(i, channels));
      });
    for (auto& t : threads) t.join();
  }
  const size_t total = size_t(sources) * perSource;
  for (auto& p : pages)
    if (!p->waitFor(total, std::chrono::seconds(60))) std::fprintf(stderr, "page missed messages\n");
  r.perSecond = total / std::chrono::duration<double>(Clock::now() - start).count();

  // Latency at 1000 messages/s from all sources together.
  for (auto& p : pages) p->reset();
  const int paced = std::max(50, 400 / sources);
  const auto interval = std::chrono::microseconds(1000 * sources);
  {
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s)
      threads.emplace_back([&, s] {
        auto next = Clock::now();
        for (int i = 1; i <= paced; ++i) {
          std::this_thread::sleep_until(next);
          send(s, payloadText(perSource + i, channels));
          next += interval;
        }
      });
    for (auto& t : threads) t.join();
  }
  std::vector<int64_t> all;
  for (auto& p : pages) {
    p->waitFor(size_t(sources) * paced, std::chrono::seconds(10));
    auto l = p->latencies();
    all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    r.p50us = all[all.size() / 2] / 1000.0;
    r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::printf("realtime hub vs plain fan-out relay (in-process), publisher -> page\n");
  std::printf("%7s %5s %8s | %12s %12s %6s | %10s %10s | %10s %10s\n", "sources", "pages", "channels", "hub msg/s",
              "relay msg/s", "ratio", "hub p50us", "hub p99us", "rly p50us", "rly p99us");
  for (int sources : {1, 8}) {
    for (int pagesCount : {1, 2, 4}) {
      for (int channels : {1, 20, 200}) {
        int total = channels == 1 ? 40000 : channels == 20 ? 16000 : 3000;
        if (quick) total /= 10;
        const int perSource = std::max(1, total / sources);
        std::vector<std::unique_ptr<Page>> pages;
        for (int i = 0; i < pagesCount; ++i) pages.push_back(std::make_unique<Page>());

        Result hubResult;
        {
          realtime::Hub hub;
          realtime::setPageSink(hub, [&pages](const std::string& text) {
            for (auto& p : pages) p->deliver(text);
          });
          std::vector<realtime::Claims> claims(sources);
          for (int s = 0; s < sources; ++s) {
            claims[s].pluginId = "src" + std::to_string(s);
            claims[s].packageSha256 = std::string(64, 'a');
            claims[s].cap = "realtime";
            claims[s].scopes = {"rt.publish:" + claims[s].pluginId};
          }
          hubResult = runPath(sources, pages, channels, perSource, [&](int s, const std::string& text) {
            auto r = realtime::publish(hub, claims[s], true, json::parse(text), 0);
            if (!r.error.empty()) std::fprintf(stderr, "publish refused: %s\n", r.error.c_str());
          });
          realtime::setPageSink(hub, nullptr);
        }
        Result relayResult;
        {
          std::mutex relayLock;  // the relay's list of pages, copied per message
          relayResult = runPath(sources, pages, channels, perSource, [&](int, const std::string& text) {
            std::vector<Page*> targets;
            {
              std::lock_guard<std::mutex> lk(relayLock);
              for (auto& p : pages) targets.push_back(p.get());
            }
            for (auto* p : targets) p->deliver(text);
          });
        }
        std::printf("%7d %5d %8d | %12.0f %12.0f %6.2f | %10.1f %10.1f | %10.1f %10.1f\n", sources, pagesCount,
                    channels, hubResult.perSecond, relayResult.perSecond, hubResult.perSecond / relayResult.perSecond,
                    hubResult.p50us, hubResult.p99us, relayResult.p50us, relayResult.p99us);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
