// One page, publisher or remote viewer of bench/realtime_sockets.py and
// bench/remote_fanout.py, as its own process: a
// Boost.Beast WebSocket client whose socket work runs on one thread while the main
// thread reads the orchestrator's commands (one JSON object a line on standard input)
// and answers on standard output, one JSON object a line.
//
//   kvn-rt-bench-driver page   hub|relay PORT TOKEN
//   kvn-rt-bench-driver source hub|relay PORT TOKEN CHANNELS
//   kvn-rt-bench-driver viewer ADDRESS PORT TOKEN
//
// page:   connects (Origin "null"; path "/" for the hub, "/sub" for the relay), says the
//         page hello with TOKEN (hub), and parses every text it receives in full, as a
//         page does; frames ("rt.batch" frames or a relayed "rt.publish") are counted,
//         and the send time that channel c0 carries gives each one's latency.
//         Commands: {"cmd":"call","type":T,"payload":P}, {"cmd":"collect","count":N,
//         "timeout":S}, {"cmd":"quit"}.
// source: connects without Origin ("/pub" for the relay), says the capability hello
//         with TOKEN (hub) and sends "rt.publish" messages of CHANNELS channels; channel
//         c0 carries CLOCK_MONOTONIC in ns at the send. Acknowledgements are parsed and
//         counted. Commands: {"cmd":"run","count":N,"interval":S}, {"cmd":"quit"}; with
//         no interval, frames leave 64 to a write.
// viewer: a remote viewer of the host's remote access: connects to ADDRESS:PORT without
//         Origin (the Host header names ADDRESS), says the viewer hello with TOKEN and
//         subscribes with "live.subscribe" (maxHz 20, the most a viewer may ask for);
//         then counts the frames of every "rt.batch" as a page does, and the frames the
//         relay merged away ("gap" "missed"). Commands as for a page ("collect", "quit").

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <simdjson.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::mutex gOutLock;
void emit(const std::string& line) {
  std::lock_guard<std::mutex> lk(gOutLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A number of a parsed message as int64 (the send times are integers; a double is
// accepted too).
std::optional<int64_t> asInt(simdjson::dom::element e) {
  int64_t i;
  if (e.get_int64().get(i) == simdjson::SUCCESS) return i;
  double d;
  if (e.get_double().get(d) == simdjson::SUCCESS) return static_cast<int64_t>(d);
  return std::nullopt;
}

std::optional<int64_t> sendTimeOf(simdjson::dom::element frame) {
  simdjson::dom::array channels;
  if (frame["channels"].get_array().get(channels) != simdjson::SUCCESS || channels.size() == 0) return std::nullopt;
  simdjson::dom::array values;
  if (channels.at(0)["values"].get_array().get(values) != simdjson::SUCCESS || values.size() == 0)
    return std::nullopt;
  return asInt(values.at(0));
}

// The WebSocket client: connect and handshake synchronously, then everything on the
// io thread.
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::thread thread;

  void connect(int port, const std::string& path, bool withOrigin, const std::string& address = "127.0.0.1") {
    tcp::endpoint ep(asio::ip::make_address(address), static_cast<unsigned short>(port));
    ws.next_layer().connect(ep);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(256u << 20);
    ws.auto_fragment(false);
    if (withOrigin)
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.set(beast::http::field::origin, "null"); }));
    ws.handshake(address + ":" + std::to_string(port), path);
  }

  void start() {
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }

  void stop() {
    asio::post(io, [this] {
      beast::error_code ec;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws.next_layer().close(ec);
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }
};

// Writes queued texts one at a time, in order (io thread only).
struct Writer {
  Client& client;
  std::vector<std::string> queue;
  size_t head = 0;
  bool writing = false;
  std::function<void()> onIdle;

  void push(std::string text) {
    queue.push_back(std::move(text));
    if (!writing) next();
  }
  void next() {
    if (head == queue.size()) {
      queue.clear();
      head = 0;
      writing = false;
      if (onIdle) onIdle();
      return;
    }
    writing = true;
    client.ws.text(true);
    client.ws.async_write(asio::buffer(queue[head]), [this](beast::error_code ec, size_t) {
      if (ec) {
        writing = false;
        return;
      }
      ++head;
      next();
    });
  }
};

// Reads the orchestrator's commands until `handle` returns false or input ends.
template <class Handle>
void forEachCommand(Handle&& handle) {
  simdjson::dom::parser parser;
  std::string line;
  while (std::getline(std::cin, line)) {
    simdjson::dom::element cmd;
    std::string_view name;
    if (parser.parse(line).get(cmd) != simdjson::SUCCESS || cmd["cmd"].get_string().get(name) != simdjson::SUCCESS)
      continue;
    if (!handle(name, cmd)) return;
  }
}

// ---- page -------------------------------------------------------------------------------

struct Page {
  Client client;
  Writer writer{client};
  simdjson::dom::parser parser;
  std::mutex lock;
  std::condition_variable cv;
  // Under lock.
  int64_t count = 0, want = -1, last = 0;
  int64_t missed = 0;  // frames a remote relay merged away, as its gaps say
  std::vector<int64_t> lat;
  std::vector<int64_t> arrivals;  // of each frame, in the order of lat
  std::vector<std::pair<int64_t, std::string>> replies;  // id -> raw reply
  bool closed = false;

  void readNext() {
    client.ws.async_read(client.buffer, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard<std::mutex> lk(lock);
        closed = true;
        cv.notify_all();
        return;
      }
      const int64_t now = monotonicNs();
      const auto data = client.buffer.data();
      onText(now, std::string_view(static_cast<const char*>(data.data()), data.size()));
      client.buffer.consume(client.buffer.size());
      readNext();
    });
  }

  void onText(int64_t now, std::string_view text) {
    // A full parse of every text, as the page's JSON.parse does.
    simdjson::dom::element msg;
    if (parser.parse(text.data(), text.size()).get(msg) != simdjson::SUCCESS) return;
    std::string_view type;
    if (msg["type"].get_string().get(type) != simdjson::SUCCESS) type = {};
    std::vector<int64_t> sent;
    int64_t gapMissed = 0;
    if (type == "rt.batch") {
      simdjson::dom::array frames;
      if (msg["frames"].get_array().get(frames) == simdjson::SUCCESS)
        for (auto m : frames) {
          simdjson::dom::element frame;
          if (m["frame"].get(frame) != simdjson::SUCCESS) continue;
          if (auto t = sendTimeOf(frame)) sent.push_back(*t);
          simdjson::dom::element gap;
          if (m["gap"].get(gap) == simdjson::SUCCESS)
            if (auto n = asInt(gap["missed"])) gapMissed += *n;
        }
    } else if (type == "rt.publish") {
      simdjson::dom::element frame;
      if (msg["payload"]["frame"].get(frame) == simdjson::SUCCESS)
        if (auto t = sendTimeOf(frame)) sent.push_back(*t);
    } else {
      int64_t id;
      if (msg["id"].get_int64().get(id) != simdjson::SUCCESS) return;
      std::lock_guard<std::mutex> lk(lock);
      replies.emplace_back(id, std::string(text));
      cv.notify_all();
      return;
    }
    std::lock_guard<std::mutex> lk(lock);
    for (int64_t t : sent) {
      lat.push_back(now - t);
      arrivals.push_back(now);
    }
    count += static_cast<int64_t>(sent.size());
    missed += gapMissed;
    if (!sent.empty()) last = now;
    if (want >= 0 && count >= want) cv.notify_all();
  }

  std::string call(int64_t id, std::string_view type, std::string_view payload) {
    std::string text = "{\"id\":" + std::to_string(id) + ",\"type\":" + jsonString(type) + ",\"payload\":" +
                       std::string(payload) + "}";
    asio::post(client.io, [this, text = std::move(text)]() mutable { writer.push(std::move(text)); });
    std::unique_lock<std::mutex> lk(lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (auto it = replies.begin(); it != replies.end(); ++it)
        if (it->first == id) {
          std::string r = std::move(it->second);
          replies.erase(it);
          return r;
        }
      if (closed || cv.wait_until(lk, deadline) == std::cv_status::timeout) return "{}";
    }
  }
};

// A connected page or viewer: answers the orchestrator's commands until "quit".
int servePage(Page& p, int64_t nextId) {
  forEachCommand([&](std::string_view name, simdjson::dom::element cmd) {
    if (name == "call") {
      std::string_view type;
      if (cmd["type"].get_string().get(type) != simdjson::SUCCESS) type = {};
      emit(p.call(nextId++, type, simdjson::minify(cmd["payload"])));
    } else if (name == "collect") {
      int64_t want = 0;
      double timeout = 30;
      if (cmd["count"].get_int64().get(want) != simdjson::SUCCESS) want = 0;
      if (auto t = asInt(cmd["timeout"])) timeout = static_cast<double>(*t);
      {
        std::lock_guard<std::mutex> lk(p.lock);
        p.count = 0;
        p.last = 0;
        p.missed = 0;
        p.lat.clear();
        p.arrivals.clear();
        p.want = want;
      }
      emit("{\"armed\":true}");
      std::unique_lock<std::mutex> lk(p.lock);
      p.cv.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return p.count >= p.want || p.closed; });
      std::string out = "{\"count\":" + std::to_string(p.count) + ",\"last\":" + std::to_string(p.last) +
                        ",\"missed\":" + std::to_string(p.missed) + ",\"lat\":[";
      for (size_t i = 0; i < p.lat.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(p.lat[i]);
      }
      out += "],\"at\":[";
      for (size_t i = 0; i < p.arrivals.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(p.arrivals[i]);
      }
      out += "]}";
      p.want = -1;
      lk.unlock();
      emit(out);
    }
    return name != "quit";
  });
  p.client.stop();
  return 0;
}

int runPage(bool hub, int port, const std::string& token) {
  Page p;
  p.client.connect(port, hub ? "/" : "/sub", true);
  p.readNext();
  p.client.start();
  int64_t nextId = 1;
  std::string hello = "{}";
  if (hub) hello = p.call(nextId++, "hello", "{\"token\":" + jsonString(token) + "}");
  emit("{\"ready\":true,\"reply\":" + hello + "}");
  return servePage(p, nextId);
}

// ---- viewer -----------------------------------------------------------------------------

// The hello and the subscription are synchronous exchanges: the server answers each before
// it sends anything else.
int runViewer(const std::string& address, int port, const std::string& token) {
  Page p;
  p.client.connect(port, "/", false, address);
  auto exchange = [&](const std::string& text) {
    p.client.ws.text(true);
    p.client.ws.write(asio::buffer(text));
    beast::flat_buffer b;
    p.client.ws.read(b);
    return beast::buffers_to_string(b.data());
  };
  const std::string hello = exchange("{\"type\":\"hello\",\"payload\":{\"token\":" + jsonString(token) +
                                     ",\"role\":\"viewer\",\"protocol\":2}}");
  const std::string subscribed = hello.find("\"hello-ok\"") == std::string::npos
                                     ? std::string()
                                     : exchange("{\"type\":\"live.subscribe\",\"payload\":{\"maxHz\":20}}");
  if (subscribed.find("\"subscribe-ok\"") == std::string::npos) {
    emit("{\"ready\":false,\"reply\":" + jsonString(hello + subscribed) + "}");
    return 1;
  }
  p.readNext();
  p.client.start();
  emit("{\"ready\":true,\"reply\":" + hello + ",\"subscribed\":" + subscribed + "}");
  return servePage(p, 1);
}

// ---- source -----------------------------------------------------------------------------

// Frames per write when a publisher sends as fast as it can.
constexpr int kBurst = 64;

// One client text frame, whole and unfragmented. Clients must mask; the key is zero,
// which leaves the payload as it is (the peers do not care which key is used).
void appendClientFrame(std::string& out, const std::string& text) {
  const uint64_t n = text.size();
  out.push_back(static_cast<char>(0x81));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(4, '\0');
  out += text;
}

struct Source {
  Client client;
  Writer writer{client};
  simdjson::dom::parser parser;
  std::string tail;  // the channels after c0
  int64_t seq = 0;
  std::atomic<int64_t> acks{0};
  std::mutex lock;
  std::vector<std::string> errors;  // under lock, the first 5
  std::string closed = "null";      // under lock

  void readNext() {
    client.ws.async_read(client.buffer, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard<std::mutex> lk(lock);
        const auto reason = client.ws.reason();
        closed = "[" + std::to_string(reason.code) + "," + jsonString(std::string(reason.reason.c_str())) + "]";
        return;
      }
      const auto data = client.buffer.data();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      simdjson::dom::element msg;
      std::string_view type;
      if (parser.parse(text.data(), text.size()).get(msg) == simdjson::SUCCESS &&
          msg["type"].get_string().get(type) == simdjson::SUCCESS && type == "publish-ok") {
        acks.fetch_add(1);
      } else {
        std::lock_guard<std::mutex> lk(lock);
        if (errors.size() < 5) errors.emplace_back(text);
      }
      client.buffer.consume(client.buffer.size());
      readNext();
    });
  }

  std::string message() {
    return "{\"type\":\"rt.publish\",\"payload\":{\"seq\":" + std::to_string(++seq) +
           ",\"frame\":{\"channels\":[{\"id\":\"c0\",\"values\":[" + std::to_string(monotonicNs()) + "]}" + tail;
  }
};

int runSource(bool hub, int port, const std::string& token, int channels) {
  Source s;
  for (int c = 1; c < channels; ++c) s.tail += ",{\"id\":\"c" + std::to_string(c) + "\",\"values\":[" + std::to_string(c) + ".25]}";
  s.tail += "]}}}";
  s.client.connect(port, hub ? "/" : "/pub", false);
  if (hub) {
    s.client.ws.text(true);
    s.client.ws.write(asio::buffer("{\"type\":\"hello\",\"payload\":{\"role\":\"source\",\"token\":" + jsonString(token) + "}}"));
    beast::flat_buffer b;
    s.client.ws.read(b);
    std::string reply = beast::buffers_to_string(b.data());
    if (reply.find("\"hello-ok\"") == std::string::npos) {
      emit("{\"ready\":false,\"reply\":" + jsonString(reply) + "}");
      return 1;
    }
  }
  s.readNext();
  s.client.start();
  emit("{\"ready\":true}");

  forEachCommand([&](std::string_view name, simdjson::dom::element cmd) {
    if (name == "run") {
      int64_t count = 0;
      double interval = 0;
      if (cmd["count"].get_int64().get(count) != simdjson::SUCCESS) count = 0;
      if (cmd["interval"].get_double().get(interval) != simdjson::SUCCESS)
        if (auto i = asInt(cmd["interval"])) interval = static_cast<double>(*i);
      const int64_t start = monotonicNs();
      std::promise<void> done;
      auto finished = done.get_future();
      if (interval <= 0) {
        // As fast as the socket takes them: each write carries up to kBurst frames, so the
        // publisher's own system calls do not bound what either peer is offered.
        auto left = std::make_shared<int64_t>(count);
        auto burst = std::make_shared<std::string>();
        auto step = std::make_shared<std::function<void()>>();
        *step = [&, left, burst, step] {
          if (*left == 0) {
            done.set_value();
            *step = nullptr;  // ends the cycle of shared pointers
            return;
          }
          burst->clear();
          for (int i = 0; i < kBurst && *left > 0; ++i, --*left) appendClientFrame(*burst, s.message());
          asio::async_write(s.client.ws.next_layer(), asio::buffer(*burst), [&, step](beast::error_code ec, size_t) {
            if (ec) {
              {
                std::lock_guard<std::mutex> lk(s.lock);
                if (s.errors.size() < 5) s.errors.emplace_back("write: " + ec.message());
              }
              done.set_value();
              *step = nullptr;
              return;
            }
            if (*step) (*step)();
          });
        };
        asio::post(s.client.io, [step] { (*step)(); });
      } else {
        // Paced: one text every `interval` seconds on a deadline timer.
        auto timer = std::make_shared<asio::steady_timer>(s.client.io);
        auto left = std::make_shared<int64_t>(count);
        auto at = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(interval));
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [&, timer, left, at, step, tick] {
          if (*left == 0) {
            done.set_value();
            *tick = nullptr;  // ends the cycle of shared pointers
            return;
          }
          --*left;
          s.writer.push(s.message());
          *at += step;
          timer->expires_at(*at);
          timer->async_wait([tick](beast::error_code) {
            if (*tick) (*tick)();
          });
        };
        asio::post(s.client.io, [tick] { (*tick)(); });
      }
      finished.wait();
      const int64_t end = monotonicNs();
      std::string out = "{\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) +
                        ",\"acks\":" + std::to_string(s.acks.load()) + ",\"errors\":[";
      {
        std::lock_guard<std::mutex> lk(s.lock);
        for (size_t i = 0; i < s.errors.size(); ++i) out += (i ? "," : "") + jsonString(s.errors[i]);
        out += "],\"closed\":" + s.closed + "}";
      }
      emit(out);
    }
    return name != "quit";
  });
  s.client.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s page|source hub|relay PORT TOKEN [CHANNELS]\n       %s viewer ADDRESS PORT TOKEN\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string role = argv[1];
  const bool hub = std::string(argv[2]) == "hub";
  const int port = std::atoi(argv[3]);
  const std::string token = argv[4];
  try {
    if (role == "page") return runPage(hub, port, token);
    if (role == "source") return runSource(hub, port, token, argc > 5 ? std::atoi(argv[5]) : 1);
    if (role == "viewer") return runViewer(argv[2], port, token);
  } catch (const std::exception& ex) {
    emit("{\"ready\":false,\"reply\":" + jsonString(ex.what()) + "}");
    return 1;
  }
  return 2;
}
