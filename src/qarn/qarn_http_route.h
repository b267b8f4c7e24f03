#pragma once
// The QARN media answers as plain HTTP/1.1 on loopback sockets: the bridge listener
// hands over each connection whose request asks for "/__qarn_video__/<token>" or
// "/__qarn_source__/<token>" (after its Host check), and the route answers it exactly
// as the kvn scheme does (qarn_http.h), then closes the connection.
//
// Every connection gets a thread of the route, so the caller never waits: the
// thread computes the answer, writes the head and short bodies, and watches the
// socket while the body stream writes a streamed body. A client that closes its
// side or resets the connection ends the stream at once, also while it waits for
// the index of a video. At most kMaxConnections are served at a time; more are
// answered 503 and closed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"
#include "qarn/qarn_http.h"

class KVNQarnHttpRoute {
 public:
  static constexpr size_t kMaxConnections = 32;

  // `store` must outlive the route.
  explicit KVNQarnHttpRoute(KVNQarnVirtualMediaStore& store);
  ~KVNQarnHttpRoute();  // stop()
  KVNQarnHttpRoute(const KVNQarnHttpRoute&) = delete;
  KVNQarnHttpRoute& operator=(const KVNQarnHttpRoute&) = delete;

  // Answers `request` on the connected socket `socket` (taken over) and returns at
  // once. Any thread.
  void serve(kvn::UniqueFd socket, KVNQarnHttpRequest request);
  // Ends every connection (streams cancelled, sockets closed) and joins their threads;
  // later requests are closed unanswered. Any thread but a connection's own.
  void stop();
  // Connections being served now.
  size_t activeConnections();

  struct Connection;

 private:
  void run(Connection& c);
  void reapLocked();

  KVNQarnVirtualMediaStore& store_;
  std::mutex lock_;
  bool stopped_ = false;                              // guarded
  std::vector<std::unique_ptr<Connection>> active_;   // guarded
};
