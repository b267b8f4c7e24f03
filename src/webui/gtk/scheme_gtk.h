#pragma once
// WebKitGTK adapter of the "kvn" URL scheme handler.
//
// Header-only: the GTK shell includes it in one of its source files, so the
// adapter builds with the shell and nowhere else.
//
// `KVNWebAssetPackAttachToContext` (`attachToConfiguration:`) registers the
// shared scheme handler for "kvn" on a web context, with the scheme marked
// secure and CORS-enabled; once per context (later calls do nothing). Main thread.

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/socket_write.h"
#include "base/unique_fd.h"
#include "webui/scheme_handler.h"
#include "webui/web_dist.h"

namespace kvn_gtk_scheme {

// WebKit objects are used on the main thread only; answers from other threads
// (the QARN scheme tasks) are posted there.
inline void onMain(std::function<void()> fn) {
  if (kvn::MainQueue::isMainThread()) fn();
  else kvn::mainQueue.async(std::move(fn));
}

inline void releaseOwner(gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }

// A streamed body: the writer's end of a socket pair whose other end WebKit reads as
// the response's input stream. When WebKit stops the load it closes its end, and the
// next write fails at once.
class SocketBodySink : public KVNSchemeBodySink {
 public:
  explicit SocketBodySink(int fd) : fd_(fd) {}
  ~SocketBodySink() override { finish(); }

  bool write(const uint8_t* data, size_t length) override {
    // No stall limit: a paused media element stops reading for as long as it likes.
    return kvn::sendAll(fd_.get(), data, length, [this] { return closed_.load(); });
  }
  void finish() override {
    std::lock_guard<std::mutex> lk(lock_);
    fd_.reset();
  }
  void close() override { closed_.store(true); }

 private:
  std::mutex lock_;  // `finish` from the stream's thread and the destructor
  kvn::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// One WebKit scheme request as a toolkit-free task. Answered at most once; a
// task dropped unanswered fails its request so the load does not hang.
class GtkSchemeTask : public KVNSchemeTask {
 public:
  explicit GtkSchemeTask(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        uri_(webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : ""),
        method_(webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request)
                                                                   : "GET") {
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer self) {
            static_cast<GtkSchemeTask*>(self)->headers_.emplace_back(name, value);
          },
          this);
    }
  }
  ~GtkSchemeTask() override {
    WebKitURISchemeRequest* request = request_;
    const bool answered = answered_.load();
    onMain([request, answered] {
      if (!answered) {
        GError* error = g_error_new_literal(g_quark_from_static_string("KVNWeb"), 1, "scheme task dropped");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      }
      g_object_unref(request);
    });
  }

  std::string url() const override { return uri_; }
  std::string method() const override { return method_; }
  KVNHeaders requestHeaders() const override { return headers_; }

  void sendResponse(int status, const KVNHeaders& headers, const KVNAssetBytes& body) override {
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    onMain([request, status, headers, body] {
      // The body is handed to WebKit without a copy; GBytes keeps its owner alive.
      GBytes* bytes = g_bytes_new_with_free_func(body.data ? body.data : reinterpret_cast<const uint8_t*>(""),
                                                 body.size, releaseOwner, new std::shared_ptr<const void>(body.owner));
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size));
      respond(request, response, status, headers);
      g_object_unref(stream);
      g_bytes_unref(bytes);
    });
  }

  std::shared_ptr<KVNSchemeBodySink> sendStreamedResponse(int status, const KVNHeaders& headers,
                                                          uint64_t length) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    if (answered_.exchange(true)) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
    auto sink = std::make_shared<SocketBodySink>(fds[1]);
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    const int readEnd = fds[0];
    onMain([request, status, headers, length, readEnd] {
      GInputStream* stream = g_unix_input_stream_new(readEnd, TRUE);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
      respond(request, response, status, headers);
      g_object_unref(stream);
    });
    return sink;
  }

  void sendFailure(const kvn::Error& e) override {
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    onMain([request, e] {
      GError* error = g_error_new_literal(g_quark_from_string(e.domain.c_str()), e.code, e.message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_object_unref(request);
    });
  }

 private:
  // Main thread: status and headers on the response, then the answer; lets go of both.
  static void respond(WebKitURISchemeRequest* request, WebKitURISchemeResponse* response, int status,
                      const KVNHeaders& headers) {
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soupHeaders = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
      soup_message_headers_append(soupHeaders, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(response, soupHeaders);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(request);
  }

  WebKitURISchemeRequest* request_;
  std::string uri_;
  std::string method_;
  KVNHeaders headers_;
  std::atomic<bool> answered_{false};
};

// WebKitGTK gives no per-request stop notice. A request whose web view is gone
// is stopped: the view keeps weak references to its open tasks and reports
// them to the handler when it is finalised.
struct ViewTasks {
  std::vector<std::weak_ptr<KVNSchemeTask>> tasks;
};

inline void viewGone(gpointer data) {
  auto* list = static_cast<ViewTasks*>(data);
  for (auto& weak : list->tasks) {
    if (auto task = weak.lock()) KVNWebSchemeHandler::shared().stopTask(task);
  }
  delete list;
}

inline void trackTask(WebKitWebView* view, const std::shared_ptr<KVNSchemeTask>& task) {
  if (!view) return;
  auto* list = static_cast<ViewTasks*>(g_object_get_data(G_OBJECT(view), "kvn-scheme-tasks"));
  if (!list) {
    list = new ViewTasks();
    g_object_set_data_full(G_OBJECT(view), "kvn-scheme-tasks", list, viewGone);
  }
  auto& v = list->tasks;
  v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
  v.push_back(task);
}

inline void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  auto task = std::make_shared<GtkSchemeTask>(request);
  trackTask(webkit_uri_scheme_request_get_web_view(request), task);
  KVNWebSchemeHandler::shared().startTask(task);
}

}  // namespace kvn_gtk_scheme

inline void KVNWebAssetPackAttachToContext(WebKitWebContext* context) {
  if (!context || g_object_get_data(G_OBJECT(context), "kvn-scheme-attached")) return;
  g_object_set_data(G_OBJECT(context), "kvn-scheme-attached", GINT_TO_POINTER(1));
  webkit_web_context_register_uri_scheme(context, kKVNWebScheme, kvn_gtk_scheme::onSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kKVNWebScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kKVNWebScheme);
}
