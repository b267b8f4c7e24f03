// The HTTP client against a local server: what it keeps of a response body.

#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "webui/http_fixture.h"

using kvn::platform::HttpRequest;
using kvn::platform::httpPerform;
using kvn::platform::kHttpKeptErrorBodyBytes;

TEST(HttpClient, ErrorAndRedirectBodiesKeepOnlyTheirFirstBytesAndNeverReachTheSink) {
  kvn::test::LocalHttpServer server;
  ASSERT_GT(server.port(), 0);
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  server.route("/error", {500, big});
  server.route("/unannounced", {503, big, {}, false});
  server.route("/moved", {302, big, {"Location: /gone"}});
  server.route("/gone", {404, big});
  server.route("/ok", {200, big});
  const struct {
    const char* path;
    bool sink;
    long status;
    size_t kept;  // bytes of the body kept in memory
  } cases[] = {
      {"/error", true, 500, kHttpKeptErrorBodyBytes},
      {"/error", false, 500, kHttpKeptErrorBodyBytes},
      {"/unannounced", true, 503, kHttpKeptErrorBodyBytes},
      {"/moved", true, 404, kHttpKeptErrorBodyBytes},  // the redirect's body and the last one's
      {"/ok", false, 200, big.size()},                 // a 2xx body without a sink is the result
      {"/ok", true, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.sink ? " with a sink" : ""));
    HttpRequest request;
    request.url = server.url(c.path);
    request.maxBodyBytes = 8u << 20;
    size_t sunk = 0;
    if (c.sink) request.sink = [&sunk](const char*, size_t n) {
      sunk += n;
      return true;
    };
    const auto response = httpPerform(request);
    EXPECT_TRUE(response.completed) << response.error.message;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.bodyBytes, big.size());  // read to its end all the same
    EXPECT_EQ(response.body.size(), c.kept);
    EXPECT_EQ(response.body, big.substr(0, c.kept));
    EXPECT_EQ(sunk, c.status == 200 && c.sink ? big.size() : 0u);
  }
}
