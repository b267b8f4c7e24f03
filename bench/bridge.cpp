// Bridge round trips and throughput, side by side with a minimal Boost.Beast WebSocket
// server (echo; for throughput, a write loop that sends its frames many to a write, as
// the bridge does) in the same process and run. For throughput both are read by the same
// client, which reads the socket in large reads and parses only frame headers, so each
// rate is the server's own and not the client's.
//
//   bench_bridge            prints Google Benchmark results with p50/p99 counters and,
//                           at the end, the bridge/peer ratios.

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/wiring.h"
#include "base/queue.h"
#include "bridge/registry.h"
#include "bridge/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
uint16_t gBridgePort = 0;
uint16_t gPeerPort = 0;
std::map<std::string, double> gMedians;  // name -> p50 in microseconds (or MB/s for throughput)

// --- the peer: a minimal Beast server, one thread per connection ------------
// One unmasked text frame as a server sends it.
std::string serverTextFrame(const std::string& payload) {
  std::string f(1, static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((uint64_t(payload.size()) >> shift) & 0xFF));
  }
  return f + payload;
}

void peerSession(tcp::socket socket) {
  try {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    ws.accept();
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf);
      std::string msg = beast::buffers_to_string(buf.data());
      if (msg.rfind("flood ", 0) == 0) {
        // The frames go out as the bridge sends queued frames: framed here and written
        // many at a time (up to 1 MiB a write), not one system call per frame.
        int n = 0, size = 0;
        std::sscanf(msg.c_str(), "flood %d %d", &n, &size);
        // Each message is made and framed on its own, as a server sending texts it is given.
        std::string batch;
        for (int i = 0; i < n; ++i) {
          batch += serverTextFrame(std::string(static_cast<size_t>(size), 'x'));
          if (batch.size() >= (1u << 20) || i == n - 1) {
            asio::write(ws.next_layer(), asio::buffer(batch));
            batch.clear();
          }
        }
      } else {
        ws.text(ws.got_text());
        ws.write(buf.data());
      }
    }
  } catch (const std::exception&) {
  }
}

void runPeer(std::promise<uint16_t> ready) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ready.set_value(acceptor.local_endpoint().port());
  for (;;) {
    tcp::socket s(io);
    acceptor.accept(s);
    s.set_option(tcp::no_delay(true));
    std::thread(peerSession, std::move(s)).detach();
  }
}

// --- client side -------------------------------------------------------------
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit Client(uint16_t port, bool origin = true) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, "null");
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
  std::string roundTrip(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  void drop() {
    boost::system::error_code ec;
    ws.next_layer().close(ec);
  }
};

const std::string& helloText() {
  static const std::string t = nlohmann::json{{"type", "hello"}, {"payload", {{"token", kToken}}}}.dump();
  return t;
}

void report(benchmark::State& state, std::vector<double>& us, const std::string& name) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, static_cast<size_t>(us.size() * 0.99))];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  gMedians[name] = p50;
}

void BM_HelloRoundTrip(benchmark::State& state) {
  const bool bridge = state.range(0) == 0;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Client c(bridge ? gBridgePort : gPeerPort);
    std::string reply = c.roundTrip(helloText());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(reply);
    c.drop();
  }
  state.SetLabel(bridge ? "bridge: connect+upgrade+hello+reply" : "peer: connect+upgrade+echo");
  report(state, us, bridge ? "hello/bridge" : "hello/peer");
}

void BM_RequestRoundTrip(benchmark::State& state) {
  const bool bridge = state.range(0) == 0;
  Client c(bridge ? gBridgePort : gPeerPort);
  if (bridge) c.roundTrip(helloText());
  const std::string req = R"({"id":1,"type":"setAppVersion","payload":{"version":"1.2.3"}})";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string reply = c.roundTrip(req);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(reply);
  }
  state.SetLabel(bridge ? "bridge: setAppVersion request/reply" : "peer: echo");
  report(state, us, bridge ? "request/bridge" : "request/peer");
  c.drop();
}

// Reads `frames` data frames (server frames: unmasked) straight from the socket in large
// reads, parsing only their headers, so that neither server's rate is bounded by how
// fast its client reads (a WebSocket stream reading frame by frame takes in at most
// 1536 bytes a system call). Control frames are skipped. Returns false on an error.
bool readFramesRaw(tcp::socket& socket, int frames) {
  static thread_local std::vector<uint8_t> buf(256u << 10);
  uint8_t header[14];
  size_t have = 0;        // bytes of the current header collected so far
  uint64_t skip = 0;      // payload bytes of the current frame still to pass
  bool data = false;      // the current frame is a data frame
  int seen = 0;
  while (seen < frames) {
    boost::system::error_code ec;
    const size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    size_t at = 0;
    while (at < n) {
      if (skip > 0) {
        const size_t take = size_t(std::min<uint64_t>(skip, n - at));
        skip -= take;
        at += take;
        if (skip == 0 && data) ++seen;
        continue;
      }
      header[have++] = buf[at++];
      if (have < 2) continue;
      const uint8_t len7 = header[1] & 0x7f;
      const size_t need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (have < need) continue;
      uint64_t len = len7;
      if (len7 == 126) len = (uint64_t(header[2]) << 8) | header[3];
      if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | header[i];
      }
      data = (header[0] & 0x0f) == 1 || (header[0] & 0x0f) == 2 || (header[0] & 0x0f) == 0;
      have = 0;
      skip = len;
      if (skip == 0 && data) ++seen;
    }
  }
  return true;
}

void BM_TextThroughput(benchmark::State& state) {
  const bool bridge = state.range(0) == 0;
  const int frames = 20000;
  const size_t size = 256;
  Client c(bridge ? gBridgePort : gPeerPort);
  BridgeConnectionPtr page;
  if (bridge) {
    c.roundTrip(helloText());
    page = KVNBridgePageConnectionsSnapshot().back();
  }
  const std::string frame(size, 'x');
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (bridge) {
      for (int i = 0; i < frames; ++i) KVNBridgeSendText(page, frame);
    } else {
      c.ws.text(true);
      c.ws.write(asio::buffer("flood " + std::to_string(frames) + " " + std::to_string(size)));
    }
    if (!readFramesRaw(c.ws.next_layer(), frames)) state.SkipWithError("read failed");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * frames * static_cast<int64_t>(size));
  state.SetLabel(bridge ? "bridge: KVNBridgeSendText to one page" : "peer: write loop");
  gMedians[bridge ? "throughput/bridge" : "throughput/peer"] =
      static_cast<double>(state.iterations()) * frames / seconds;  // frames per second
  c.drop();
}

BENCHMARK(BM_HelloRoundTrip)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_TextThroughput)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Private folders: the hello reply reads and stores the installation id.
  char tmpl[] = "/tmp/kvn-bench-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  ::setenv("HOME", home, 1);
  ::unsetenv("XDG_CONFIG_HOME");

  // A main loop thread, as in the application (the hello asks the main thread).
  std::promise<void> mainReady;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread mainThread([&] {
    g_main_context_acquire(g_main_context_default());
    kvn::MainQueue::init();
    mainReady.set_value();
    g_main_loop_run(loop);
  });
  mainReady.get_future().wait();

  KVNWireSubsystems();
  auto server =
      std::make_shared<kvn::bridge::KVNBridgeServer>(kToken, "app.bench", "site.bench", KVNAppDelegatePorts().bridge);
  std::promise<uint16_t> bridgeReady;
  server->start([&](uint16_t p) { bridgeReady.set_value(p); });
  gBridgePort = bridgeReady.get_future().get();
  std::promise<uint16_t> peerReady;
  auto peerPort = peerReady.get_future();
  std::thread(runPeer, std::move(peerReady)).detach();
  gPeerPort = peerPort.get();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nratios (bridge / minimal Beast server):\n");
  for (const char* what : {"hello", "request"}) {
    auto b = gMedians.find(std::string(what) + "/bridge"), p = gMedians.find(std::string(what) + "/peer");
    if (b != gMedians.end() && p != gMedians.end())
      std::printf("  %-10s p50 latency %.1f us vs %.1f us: %.2fx\n", what, b->second, p->second, b->second / p->second);
  }
  auto tb = gMedians.find("throughput/bridge"), tp = gMedians.find("throughput/peer");
  if (tb != gMedians.end() && tp != gMedians.end())
    std::printf("  throughput %.0f vs %.0f frames/s (256 B): %.2fx\n", tb->second, tp->second, tb->second / tp->second);

  server->stop();
  kvn::MainQueue::loopEnded();
  g_main_loop_quit(loop);
  mainThread.join();
  g_main_loop_unref(loop);
  std::filesystem::remove_all(home);
  std::fflush(stdout);
  std::_Exit(0);  // the peer's threads are detached and blocked in accept/read
}
