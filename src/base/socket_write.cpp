/*
 * Writes a whole buffer with non-blocking, signal-free sends; when the socket takes nothing the
 * loop waits one poll step, then checks `stop` and the stall limit again before retrying.
 */
#include "base/socket_write.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kvn {

bool sendAll(int fd, const uint8_t* data, size_t length, const std::function<bool()>& stop,
             std::chrono::milliseconds stallLimit) {
  auto lastProgress = std::chrono::steady_clock::now();
  while (length > 0) {
    if (stop && stop()) return false;
    const ssize_t n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The stall clock restarts after every partial send, so with a 500 ms limit only 500 ms with
    // no byte taken ends the write.
    if (stallLimit.count() > 0 && std::chrono::steady_clock::now() - lastProgress > stallLimit) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(kSendPollStep.count()));
  }
  return true;
}

}  // namespace kvn
