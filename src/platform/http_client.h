#pragma once
// One HTTP(S) request at a time over libcurl, with every wait and size bounded.
//
// TLS certificates and host names are always verified, against the system's CA bundle or
// the one that OpenSSL's SSL_CERT_FILE names. Redirects are followed here, not by libcurl,
// so that every URL of the chain (the first one and each redirect target) passes the
// caller's `allowUrl` check before anything is sent to it; and a chain that has used https
// never steps down: a redirect to plain http after an https URL is refused. Bodies of
// responses other than 2xx (errors and redirects) are never handed to a sink: their
// first kHttpKeptErrorBodyBytes bytes are kept in memory for the caller's log and the
// rest is read and dropped, so a server cannot make the client hold a large error body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kvn::platform {

// How much of a non-2xx (error or redirect) body is kept: enough for a server's error
// text or JSON error object, far too little to matter however large the body is.
inline constexpr size_t kHttpKeptErrorBodyBytes = 8192;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // The whole request, redirects included, ends after `totalTimeout`; a connection that
  // brings no byte for `idleTimeout` (connecting included) ends it too.
  std::chrono::milliseconds totalTimeout{120000};
  std::chrono::milliseconds idleTimeout{45000};
  // A body larger than this ends the transfer (an announced length is refused before
  // any of the body is read).
  uint64_t maxBodyBytes = 4u << 20;
  int maxRedirects = 5;
  // Checked for the first URL and every redirect target; false (with a reason) refuses
  // the URL before any request is made to it. Absent: every http(s) URL is allowed (but
  // never plain http after https).
  std::function<bool(const std::string& url, std::string& why)> allowUrl;
  // When set, a successful (2xx) response's body goes here as it arrives instead of into
  // memory; false ends the transfer.
  std::function<bool(const char* data, size_t size)> sink;
  // Told of the body bytes received so far and the announced length (-1 when unknown).
  std::function<void(uint64_t received, int64_t total)> progress;
  // Polled while the transfer runs (several times a second); true ends it.
  std::function<bool()> cancelled;
};

enum class HttpFailure { none, refused, tooLarge, timedOut, cancelled, sink, transport };

struct HttpResponse {
  // The transfer completed: a body came back (possibly empty). False for every failure.
  bool completed = false;
  long status = 0;           // the last response's status; 0 when none came
  std::string body;          // the body kept in memory: a 2xx body without a sink, or the
                             // first kHttpKeptErrorBodyBytes of any other body
  uint64_t bodyBytes = 0;    // body bytes received from the last response
  std::string url;           // the URL the last request went to
  HttpFailure failure = HttpFailure::none;
  kvn::Error error;          // domain "KVNHttp" when failure != none
};

// Runs the request on the calling thread; never throws.
HttpResponse httpPerform(const HttpRequest& request);

struct HttpUrlParts {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
};
// The scheme and host of an absolute URL, or nullopt when `url` is not one (relative,
// no host, spaces or other characters a URL cannot hold).
std::optional<HttpUrlParts> httpParseUrl(const std::string& url);
// 127.0.0.1, ::1 and localhost (any case).
bool httpIsLoopbackHost(const std::string& host);

}  // namespace kvn::platform
