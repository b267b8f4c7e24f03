/*
 * Carries out HTTP(S) requests with libcurl's easy interface and follows redirects itself, one hop
 * per turn of the loop in httpPerform. Before each hop, httpPerform checks the scheme, any step
 * down from https to http, the caller's allowUrl and the time left. It then builds a new easy
 * handle and shares a Hop with two callbacks: onBody applies the body cap and sends each chunk to
 * the sink, to memory or to the capped error buffer, and onTick polls for cancellation. When the
 * transfer stops, the flags in Hop and the libcurl result together pick the HttpFailure.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace kvn::platform {

namespace {

// curl_global_init must run once before any other libcurl call; call_once makes the first caller
// run it, and both public entry points call this first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr own libcurl handles, so every early return in httpPerform frees
// them.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The state of one hop of a request, shared with libcurl's callbacks.
struct Hop {
  // Lives on httpPerform's stack while curl_easy_perform runs. libcurl reports only a write error
  // or an abort by callback, so the flags below record which limit stopped the transfer.
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* handle = nullptr;
  // Counts every body byte of this hop, whether it went to the sink, to memory or was dropped;
  // onBody checks it against maxBodyBytes.
  uint64_t received = 0;
  bool tooLarge = false;
  bool sinkFailed = false;
  bool cancelled = false;
};

// Returns 0 until a response line has arrived, because the status starts at 0 and getinfo leaves
// it unchanged.
long currentStatus(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  // This compares against the space left and so cannot underflow. For example, with a cap of
  // 4194304, 4194000 received and a chunk of 16384, only 304 bytes are left, so the transfer stops
  // as tooLarge; error bodies count against the cap too.
  if (n > hop->request->maxBodyBytes - std::min(hop->received, hop->request->maxBodyBytes)) {
    hop->tooLarge = true;
    return 0;  // any count other than n ends the transfer
  }
  hop->received += n;
  // The status is read for each chunk; the headers are complete by then, so it decides where this
  // chunk goes.
  const long status = currentStatus(hop->handle);
  if (hop->request->sink && status >= 200 && status < 300) {
    // Empty chunks are never passed to the sink, and progress is reported only on the sink path.
    if (n > 0 && !hop->request->sink(data, n)) {
      hop->sinkFailed = true;
      return 0;
    }
    if (hop->request->progress) {
      curl_off_t total = -1;
      curl_easy_getinfo(hop->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      hop->request->progress(hop->received, total >= 0 ? static_cast<int64_t>(total) : -1);
    }
  } else if (status >= 200 && status < 300) {
    hop->response->body.append(data, n);
  } else {
    // An error or redirect body: a few KiB for the log, the rest is dropped as it comes.
    std::string& kept = hop->response->body;
    // For example, with 8000 bytes already kept and a chunk of 1000, only 192 bytes are appended.
    // Later chunks add nothing but still return n, so the rest of the body is read and dropped.
    if (kept.size() < kHttpKeptErrorBodyBytes) kept.append(data, std::min(n, kHttpKeptErrorBodyBytes - kept.size()));
  }
  return n;
}

// A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK; the flag lets httpPerform
// report this as a cancellation rather than a transport error.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->request->cancelled && hop->request->cancelled()) {
    hop->cancelled = true;
    return 1;
  }
  return 0;
}

// 300 and 304 are not in this list, so they complete as ordinary responses; being outside 2xx,
// their bodies are capped like error bodies.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `code` is a CURLcode, or 1 when the request was refused before any transfer.
void fail(HttpResponse& r, HttpFailure failure, int code, std::string message) {
  r.completed = false;
  r.failure = failure;
  r.error = {"KVNHttp", code, std::move(message)};
}

// libcurl takes milliseconds as a long and treats 0 as no timeout, so the floor of 1 keeps every
// wait bounded; the ceiling of 86400000 (one day) fits a 32-bit long.
long clampMs(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<int64_t>(ms.count(), 1, 24LL * 3600 * 1000));
}

}  // namespace

std::optional<HttpUrlParts> httpParseUrl(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // An empty string, or text libcurl cannot parse as an absolute URL, gives nullopt.
  if (!u || url.empty() || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  HttpUrlParts parts;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) parts.scheme = asciiLowered(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) parts.host = host;
  curl_free(scheme);
  curl_free(host);
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  // Removes IPv6 brackets, for example "[::1]" becomes "::1", so that httpIsLoopbackHost can match
  // the literal.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

bool httpIsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || equalsIgnoringASCIICase(host, "localhost");
}

HttpResponse httpPerform(const HttpRequest& request) {
  globalInit();
  HttpResponse response;
  // One deadline covers the whole chain; each hop gets only the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + request.totalTimeout;
  std::string url = request.url;
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  // This is a copy so that a 303 can drop the body without touching the request.
  std::optional<std::string> body = request.body;
  // Set once a URL of the chain is https: from then on no request goes out in plain text,
  // so a server (or one it redirects to) cannot turn the client towards plain-http
  // services, such as those on the client's own machine.
  bool usedHttps = false;

  // `hops` counts the redirects already followed; each turn sends one request.
  for (int hops = 0;; ++hops) {
    // Reset for each hop, so the status, body and url that are returned belong to the last hop
    // only.
    response = HttpResponse{};
    response.url = url;
    const auto parts = httpParseUrl(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      fail(response, HttpFailure::refused, 1, "not an http(s) URL");
      return response;
    }
    if (usedHttps && parts->scheme == "http") {
      fail(response, HttpFailure::refused, 1, "redirect from https to http refused");
      return response;
    }
    usedHttps = usedHttps || parts->scheme == "https";
    std::string why;
    if (request.allowUrl && !request.allowUrl(url, why)) {
      fail(response, HttpFailure::refused, 1, why.empty() ? std::string("URL refused") : why);
      return response;
    }
    // For example, with totalTimeout 120000 ms and 119990 ms already spent on earlier hops, this
    // hop gets 10 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail(response, HttpFailure::timedOut, CURLE_OPERATION_TIMEDOUT, "request timed out");
      return response;
    }

    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) {
      fail(response, HttpFailure::transport, CURLE_FAILED_INIT, "HTTP client could not start");
      return response;
    }
    Hop hop;
    hop.request = &request;
    hop.response = &response;
    hop.handle = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& line : request.headers) {
      // curl_slist_append returns the new head or NULL and leaves the old list intact. release
      // then reset hands ownership to the new head without freeing the nodes it links. If an
      // append fails, the headers added so far are still sent.
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) break;
      headers.release();
      headers.reset(next);
    }
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl never follows redirects itself; each Location comes back to the loop, so the https
    // and allowUrl checks run on it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl here has a CA bundle built in, which hides OpenSSL's SSL_CERT_FILE: a bundle
    // named there replaces the built-in one, as it does for OpenSSL's own default paths.
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile)
      curl_easy_setopt(c, CURLOPT_CAINFO, caFile);
    // Stops libcurl from using signals for timeouts, which is needed when requests run on threads
    // other than the main one.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, clampMs(left));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, clampMs(std::min(left, request.idleTimeout)));
    // A rate below 1 byte per second for the idle period aborts the transfer. For example, an
    // idleTimeout of 45000 ms gives 45 s, and 500 ms would give 0, which the max raises to 1 s.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(request.idleTimeout.count() / 1000)));
    // Lets libcurl refuse an announced Content-Length above the cap with CURLE_FILESIZE_EXCEEDED.
    // The clamp is needed because curl_off_t is signed.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(
                                                       request.maxBodyBytes, static_cast<uint64_t>(INT64_MAX))));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onTick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    // The xferinfo callback (onTick) is called only when progress is enabled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // A loopback address never goes through a proxy from the environment.
    if (httpIsLoopbackHost(parts->host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // libcurl does not copy POSTFIELDS; the data stays alive in `body` until curl_easy_perform
      // returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }
    // POSTFIELDS alone would send POST. The custom method string sets the actual verb, for example
    // PUT with a body, or GET when a body is sent with GET.
    if (method != "GET" || body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());

    const CURLcode rc = curl_easy_perform(c);
    // The status is recorded before the failure check, so a failed response keeps whatever status
    // arrived.
    response.status = currentStatus(c);
    response.bodyBytes = hop.received;
    if (rc != CURLE_OK) {
      const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // The flags set by callbacks are checked before the generic codes, because libcurl reports
      // them only as write errors or callback aborts.
      if (hop.cancelled) fail(response, HttpFailure::cancelled, rc, "request cancelled");
      else if (hop.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        fail(response, HttpFailure::tooLarge, rc, "response larger than " + std::to_string(request.maxBodyBytes) + " bytes");
      else if (hop.sinkFailed) fail(response, HttpFailure::sink, rc, "response body could not be stored");
      else if (rc == CURLE_OPERATION_TIMEDOUT) fail(response, HttpFailure::timedOut, rc, detail);
      else fail(response, HttpFailure::transport, rc, detail);
      // On failure no partial body is returned.
      response.body.clear();
      return response;
    }
    char* location = nullptr;
    // A redirect status with no Location, or an empty one, completes as a normal response.
    // CURLINFO_REDIRECT_URL gives the target as an absolute URL.
    if (isRedirect(response.status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location && *location) {
      // With maxRedirects 5, hops 0 to 4 follow redirects, and the sixth redirect fails here.
      if (hops >= request.maxRedirects) {
        fail(response, HttpFailure::transport, CURLE_TOO_MANY_REDIRECTS, "too many redirects");
        response.body.clear();
        return response;
      }
      url = location;
      // A 303 turns into a GET without a body; 301, 302, 307 and 308 keep the method and the body.
      if (response.status == 303) {
        method = "GET";
        body.reset();
      }
      continue;
    }
    // This is the only place where completed becomes true.
    response.completed = true;
    return response;
  }
}

}  // namespace kvn::platform
