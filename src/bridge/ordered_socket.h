#pragma once
// The stream under a bridge connection's WebSocket: a TCP socket whose writes never
// interleave and whose reads take in what has arrived in one go (inside the bridge
// module only).
//
// A connection writes its data frames itself, many at a time in one gathered write
// (`writeAll`), while the WebSocket stream writes its own control frames (the pong to a
// ping, the close handshake) and the HTTP layer its handshake answer through
// `async_write_some`. Both kinds go through one queue of writes: each write leaves in
// full before the next one starts, in the order they were asked for, so a pong can
// never land in the middle of a batch of frames.
//
// Everything runs on the socket's executor (one thread). The queue's state is shared
// with the pending completions, so a write in flight when the socket object goes away
// ends with operation_aborted instead of touching freed memory.

#include <sys/socket.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kvn::bridge {

class OrderedSocket {
 public:
  static constexpr std::size_t kReadAhead = 64 * 1024;
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using Done = std::function<void(const boost::system::error_code&, std::size_t)>;

  explicit OrderedSocket(socket_type socket) : state_(std::make_shared<State>(std::move(socket))) {}
  ~OrderedSocket() {
    // Ends what is queued or in flight: their completions run with an error.
    boost::system::error_code ignored;
    if (state_) state_->socket.close(ignored);
  }
  OrderedSocket(OrderedSocket&&) = default;
  OrderedSocket& operator=(OrderedSocket&&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }
  socket_type& socket() { return state_->socket; }
  socket_type::native_handle_type native_handle() { return state_->socket.native_handle(); }
  void close(boost::system::error_code& ec) { state_->socket.close(ec); }
  void shutdown(socket_type::shutdown_type what, boost::system::error_code& ec) { state_->socket.shutdown(what, ec); }

  // Reads through a buffer of its own once `readAhead(true)` was called: one system call
  // takes in what is there (up to 64 KiB), and the WebSocket stream's many small reads
  // (a frame header, then its payload) are served from it. A read that asks for at least
  // as much as the buffer holds, while it is empty, goes to the socket directly (the rest
  // of a large frame's payload, which the stream asks for whole): the socket then reports
  // itself readable only once that much, up to kLargeReadWake bytes, has arrived, so a
  // peer that writes a large frame in small pieces is still read in large reads.
  void readAhead(bool on) { state_->readAhead = on; }
  static constexpr std::size_t kLargeReadWake = 1u << 20;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const MutableBuffers& b) {
          State& st = *state;
          const std::size_t wanted = boost::asio::buffer_size(b);
          if (!st.readAhead || (st.aheadSize == st.aheadAt && wanted >= kReadAhead)) {
            if (st.readAhead) st.wakeAt(wanted < kLargeReadWake ? wanted : kLargeReadWake);
            st.socket.async_read_some(b, std::move(handler));
            return;
          }
          if (st.aheadAt < st.aheadSize || wanted == 0) {
            const std::size_t n = st.takeAhead(b);
            boost::asio::post(st.socket.get_executor(),
                              [h = std::move(handler), n]() mutable { h(boost::system::error_code(), n); });
            return;
          }
          if (!st.ahead) st.ahead = std::make_unique<char[]>(kReadAhead);
          st.wakeAt(1);
          st.socket.async_read_some(
              boost::asio::buffer(st.ahead.get(), kReadAhead),
              [state, b, h = std::move(handler)](const boost::system::error_code& ec, std::size_t got) mutable {
                state->aheadAt = 0;
                state->aheadSize = ec ? 0 : got;
                const std::size_t n = ec ? 0 : state->takeAhead(b);
                h(ec, n);
              });
        },
        token, buffers);
  }

  // Queues the whole of `buffers`; completes once every byte is written (never with a
  // partial count), after every write queued before it.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const ConstBuffers& b) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          state->push(std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(b),
                                                             boost::asio::buffer_sequence_end(b)),
                      [h](const boost::system::error_code& ec, std::size_t n) { (*h)(ec, n); });
        },
        token, buffers);
  }

  // The same for the connection's own frames: the memory `buffers` points at stays
  // valid until `done` runs. `done` is never called from within this function.
  void writeAll(std::vector<boost::asio::const_buffer> buffers, Done done) {
    state_->push(std::move(buffers), std::move(done));
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    explicit State(socket_type s) : socket(std::move(s)) {}
    struct Job {
      std::vector<boost::asio::const_buffer> buffers;
      Done done;
    };
    socket_type socket;
    std::deque<Job> jobs;  // front is in flight while `busy`
    bool busy = false;
    bool readAhead = false;
    std::unique_ptr<char[]> ahead;  // kReadAhead bytes once used: [aheadAt, aheadSize) not taken yet
    std::size_t aheadAt = 0, aheadSize = 0;

    int lowWater = 1;  // the socket's receive low-water mark
    // Makes the socket readable only once `bytes` have arrived (1: as soon as any has).
    void wakeAt(std::size_t bytes) {
      const int v = static_cast<int>(bytes);
      if (v == lowWater) return;
      lowWater = v;
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
    }

    template <class MutableBuffers>
    std::size_t takeAhead(const MutableBuffers& b) {
      const std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(ahead.get() + aheadAt, aheadSize - aheadAt));
      aheadAt += n;
      return n;
    }

    void push(std::vector<boost::asio::const_buffer> buffers, Done done) {
      jobs.push_back(Job{std::move(buffers), std::move(done)});
      if (!busy) next();
    }
    void next() {
      if (jobs.empty()) {
        busy = false;
        return;
      }
      busy = true;
      boost::asio::async_write(socket, jobs.front().buffers,
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                 Job job = std::move(self->jobs.front());
                                 self->jobs.pop_front();
                                 // The next write starts before this one's owner hears of
                                 // it, so what the owner queues now goes after the rest.
                                 self->next();
                                 job.done(ec, n);
                               });
    }
  };
  std::shared_ptr<State> state_;
};

// What the WebSocket stream calls to drop the connection at once (a timeout).
inline void beast_close_socket(OrderedSocket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

// The WebSocket close handshake ends with the TCP teardown of the socket underneath.
inline void teardown(boost::beast::role_type role, OrderedSocket& s, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.socket(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, OrderedSocket& s, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, s.socket(), std::forward<TeardownHandler>(handler));
}

}  // namespace kvn::bridge
