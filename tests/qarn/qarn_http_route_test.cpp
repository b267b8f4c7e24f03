// The media route on handed-over sockets: a client that goes away ends its stream even
// while the stream waits for the index; stopping the route ends and joins every
// connection; connections beyond the limit are refused at once.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "qarn/qarn_http_route.h"
#include "qarn/store_fixture.h"

using namespace qarn_fixture;

namespace route_test {

struct Client {
  kvn::UniqueFd mine, theirs;
  Client() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine.reset(fds[0]);
    theirs.reset(fds[1]);
    timeval tv{20, 0};
    ::setsockopt(mine.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Reads until the end of the head (or of the connection).
  std::string head() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(mine.get(), &c, 1, 0) == 1) got += c;
    return got;
  }
  // Everything until the route closes the connection (or the timeout).
  std::string rest() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(mine.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

KVNQarnHttpRequest routeGet(const std::string& path, std::optional<std::string> range = std::nullopt) {
  return {"GET", path, std::move(range), std::nullopt};
}

bool routeEventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A deflated video whose build is held before its first checkpoint.
struct HeldStore {
  BuildHold hold;
  TempDir dir;
  std::unique_ptr<KVNQarnVirtualMediaStore> store;
  std::string path;
  HeldStore() {
    const std::string video = sampleData(3 * 1024 * 1024, 9);
    const fs::path container = makeContainer(dir, "held.qarn", video, 8, Maker::Code);
    hold.atPrefix = 1;
    auto options = optionsIn(dir);
    options.buildObserver = [this](const KVNQarnVirtualVideoPtr& v) { hold.observe(*v); };
    store = std::make_unique<KVNQarnVirtualMediaStore>(options);
    store->registerSelectedURLs({container});
    std::string error;
    auto v = store->prepareWithPayload(payloadFor(container, findEntry(container, "video.mp4")), error);
    EXPECT_TRUE(v) << error;
    path = "__qarn_video__/" + (v ? v->token : std::string());
    hold.waitHeld();
  }
  ~HeldStore() { hold.release(); }
};

}  // namespace route_test

using route_test::Client;
using route_test::HeldStore;

TEST(QarnHttpRoute, AClientThatGoesAwayEndsItsStreamWhileItWaitsForTheIndex) {
  HeldStore s;
  KVNQarnHttpRoute route(*s.store);
  Client c;
  route.serve(std::move(c.theirs), route_test::routeGet(s.path, "bytes=3000000-3000099"));
  const std::string head = c.head();
  EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 100\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(route.activeConnections(), 1u);  // waiting for the held build
  c.mine.reset();
  EXPECT_TRUE(route_test::routeEventually([&] { return route.activeConnections() == 0; }));
}

TEST(QarnHttpRoute, ShortAnswersCloseAndStopEndsWaitingConnectionsAndRefusesLaterOnes) {
  HeldStore s;
  KVNQarnHttpRoute route(*s.store);
  Client missing;
  route.serve(std::move(missing.theirs), route_test::routeGet("__qarn_video__/nope"));
  EXPECT_EQ(missing.head().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(missing.rest(), "QARN video not registered");  // then the connection ends

  std::vector<Client> waiting(KVNQarnHttpRoute::kMaxConnections);
  for (auto& c : waiting) route.serve(std::move(c.theirs), route_test::routeGet(s.path));
  for (auto& c : waiting) EXPECT_EQ(c.head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  Client busy;
  route.serve(std::move(busy.theirs), route_test::routeGet(s.path));
  EXPECT_EQ(busy.head().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  EXPECT_EQ(busy.rest(), "");

  route.stop();  // joins every connection although the build is still held
  EXPECT_EQ(route.activeConnections(), 0u);
  for (auto& c : waiting) EXPECT_EQ(c.rest(), "");  // ended without a byte of the body
  Client late;
  route.serve(std::move(late.theirs), route_test::routeGet(s.path));
  EXPECT_EQ(late.rest(), "");
}
