// The WebSocket layer over a socket pair: a raw peer on one end, the server's stream on the other.

#include <sys/eventfd.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "netns.h"
#include "remote/remote.h"
#include "remote/websocket.h"

using remotetest::Client;

namespace {

// A connected pair: `peer` is a Client-like raw end, `ws` the server's stream.
struct Pair {
  int fds[2] = {-1, -1};
  int wake = -1;
  std::unique_ptr<remote::WsStream> ws;
  Pair() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ws = std::make_unique<remote::WsStream>(fds[0], wake);
    remote::configureServerStream(*ws);
    // The server's side after its accept: the stream must be open for frames.
    std::string request = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send(request);
    ws->next_layer().setDeadline(remote::steadyMs() + 1000);
    boost::beast::http::request<boost::beast::http::empty_body> req;
    bool oversize, malformed;
    EXPECT_TRUE(remote::readUpgradeRequest(ws->next_layer(), req, oversize, malformed));
    EXPECT_TRUE(remote::isAcceptableUpgrade(req));
    EXPECT_TRUE(remote::acceptUpgrade(*ws, req));
    EXPECT_EQ(readPeer(1000), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  }
  ~Pair() {
    ws.reset();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    ::close(wake);
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string readPeer(int ms) {
    std::string out;
    pollfd p{fds[1], POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buf[70000];
      ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      ms = 50;
    }
    return out;
  }
};

}  // namespace

TEST(RemoteWebSocket, HeaderValue) {
  const std::string req = "GET / HTTP/1.1\r\nhOsT:   10.0.0.2:51515 \r\nHostname: x\r\nX: 1\r\n\r\n";
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"Host", "10.0.0.2:51515 "}, {"HOST", "10.0.0.2:51515 "}, {"Hos", ""}, {"x", "1"}, {"Origin", ""}};
  for (auto& c : cases) EXPECT_EQ(remote::headerValue(req, c.name), c.value) << c.name;
  EXPECT_EQ(remote::headerValue("Hostname: a\r\nHost: b\r\n", "Host"), "b");
}

TEST(RemoteWebSocket, AcceptValueOfTheSampleKey) {
  EXPECT_EQ(remote::websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RemoteWebSocket, ClassifyAddress) {
  struct Case {
    uint8_t a, b;
    const char* kind;
  } cases[] = {{10, 0, "lan"},   {10, 255, "lan"}, {172, 15, ""},    {172, 16, "lan"}, {172, 31, "lan"},
               {172, 32, ""},    {192, 168, "lan"}, {192, 169, ""},   {100, 63, ""},    {100, 64, "vpn"},
               {100, 127, "vpn"}, {100, 128, ""},   {127, 0, ""},     {169, 254, ""},   {8, 8, ""}};
  for (auto& c : cases) {
    uint8_t bytes[4] = {c.a, c.b, 1, 2};
    EXPECT_EQ(remote::classifyAddress(bytes), c.kind) << int(c.a) << "." << int(c.b);
  }
}

TEST(RemoteWebSocket, HeaderSizesOfSentTexts) {
  Pair p;
  struct Case {
    size_t size;
    bool sent;
    std::string head;
  } cases[] = {{125, true, std::string("\x81\x7d", 2)},
               {126, true, std::string("\x81\x7e\x00\x7e", 4)},
               {65535, true, std::string("\x81\x7e\xff\xff", 4)},
               {65536, false, ""}};
  for (auto& c : cases) {
    std::string text(c.size, 'x');
    std::string got;
    std::thread reader([&] { got = p.readPeer(500); });
    EXPECT_EQ(remote::sendText(*p.ws, text), c.sent) << c.size;
    reader.join();
    if (!c.sent) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), c.head.size() + c.size) << c.size;
    EXPECT_EQ(got.substr(0, c.head.size()), c.head) << c.size;
  }
}

TEST(RemoteWebSocket, ReaderPaths) {
  Pair p;
  std::string text;
  // Idle: time-out; a frame that then arrives in pieces is still read whole.
  EXPECT_EQ(remote::readFrame(*p.ws, text, 50), remote::ReadResult::timeout);
  std::string f = Client::frame(1, "{\"a\":1}");
  p.send(f.substr(0, 3));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.send(f.substr(3));
  });
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000), remote::ReadResult::text);
  late.join();
  EXPECT_EQ(text, "{\"a\":1}");
  // Two frames in one write: two reads, the second without waiting.
  p.send(Client::frame(1, "one") + Client::frame(1, "two"));
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000), remote::ReadResult::text);
  EXPECT_EQ(text, "one");
  EXPECT_EQ(remote::readFrame(*p.ws, text, 0), remote::ReadResult::text);
  EXPECT_EQ(text, "two");
  // A binary frame is dropped; a ping is answered with an unmasked pong of the same payload.
  p.send(Client::frame(2, "bin") + Client::frame(9, "png") + Client::frame(1, "three"));
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000), remote::ReadResult::text);
  EXPECT_EQ(text, "three");
  EXPECT_EQ(p.readPeer(200), std::string("\x8a\x03png", 5));
  // An unmasked frame from a client ends the connection.
  p.send(Client::frame(1, "x", false));
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000), remote::ReadResult::closed);
}

TEST(RemoteWebSocket, OversizeMessageEndsTheConnection) {
  Pair p;
  std::string text;
  // The server gives up before the whole frame is written: the write may end short.
  std::string big = Client::frame(1, std::string(70000, 'y'));
  std::thread writer([&] { (void)::send(p.fds[1], big.data(), big.size(), MSG_NOSIGNAL); });
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000), remote::ReadResult::closed);
  ::shutdown(p.fds[0], SHUT_RDWR);
  writer.join();
}

TEST(RemoteWebSocket, PingFloodIsCutOff) {
  Pair p;
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += Client::frame(9, "p");
  std::thread writer([&] {
    ::send(p.fds[1], flood.data(), flood.size(), MSG_NOSIGNAL);
  });
  std::string text;
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000), remote::ReadResult::closed);
  writer.join();
  std::string pongs = p.readPeer(200);
  EXPECT_LE(pongs.size(), size_t(3 * (remote::kMaxPingsPerSecond + 1)));
  EXPECT_GE(pongs.size(), size_t(3));
}

TEST(RemoteWebSocket, StalledFrameEndsAtItsDeadline) {
  Pair p;
  std::string text;
  p.send(Client::frame(1, "partial").substr(0, 4));
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000, 200), remote::ReadResult::closed);
}

TEST(RemoteWebSocket, WakeEndsAWait) {
  Pair p;
  std::string text;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t one = 1;
    EXPECT_EQ(::write(p.wake, &one, sizeof one), 8);
  });
  EXPECT_EQ(remote::readFrame(*p.ws, text, 60000), remote::ReadResult::closed);
  waker.join();
  // The close frame still goes out after the wake.
  remote::sendClose(*p.ws, 4001, "remote_access_disabled");
  std::string got = p.readPeer(500);
  EXPECT_EQ(got, std::string("\x88\x18\x0f\xa1", 4) + "remote_access_disabled");
}

// A ping is answered and the wait goes on: the read ends as a time-out, and the
// connection still reads the next text.
TEST(RemoteWebSocket, APingLeavesATimeOutATimeOut) {
  Pair p;
  std::string text;
  p.send(Client::frame(9, "a"));
  EXPECT_EQ(remote::readFrame(*p.ws, text, 200), remote::ReadResult::timeout);
  EXPECT_EQ(p.readPeer(200), std::string("\x8a\x01" "a", 3));
  p.send(Client::frame(1, "after"));
  EXPECT_EQ(remote::readFrame(*p.ws, text, 1000), remote::ReadResult::text);
  EXPECT_EQ(text, "after");
}

// Frames that are not texts, arriving all the time, never extend a read's wait: it ends
// while they still come.
TEST(RemoteWebSocket, FramesOtherThanTextsDoNotExtendTheWait) {
  struct Case {
    const char* name;
    uint8_t opcode;
  } cases[] = {{"binary", 2}, {"pong", 10}, {"ping", 9}};
  for (auto& c : cases) {
    Pair p;
    std::atomic<bool> sending{true};
    std::thread peer([&] {
      for (int i = 0; i < 15; ++i) {
        p.send(Client::frame(c.opcode, "x"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sending = false;
    });
    std::string text;
    EXPECT_EQ(remote::readFrame(*p.ws, text, 300), remote::ReadResult::timeout) << c.name;
    EXPECT_TRUE(sending) << c.name;
    peer.join();
  }
}
