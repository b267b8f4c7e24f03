#pragma once
// Writing a whole buffer to a socket from a thread that must stay stoppable: the
// socket is never blocked on for longer than a short poll step, so a stop request is
// seen within that step, and a peer that is gone (EPIPE, ECONNRESET) ends the write
// at once without a signal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kvn {

// How long one wait for the socket to take more lasts before `stop` is asked again.
inline constexpr std::chrono::milliseconds kSendPollStep{100};

// Writes all `length` bytes. False when `stop` (may be empty) returns true, the socket
// fails, or it takes nothing for longer than `stallLimit` (zero: no limit).
bool sendAll(int fd, const uint8_t* data, size_t length, const std::function<bool()>& stop,
             std::chrono::milliseconds stallLimit = std::chrono::milliseconds(0));

}  // namespace kvn
