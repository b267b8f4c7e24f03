#pragma once
// UniqueFd: the one owner of a file descriptor.
//
// Ownership: a UniqueFd owns the descriptor it was given (or reset to) and closes it
// exactly once: when it is destroyed, reset to another descriptor, assigned from
// another UniqueFd, or closed with close(). It is move-only; a moved-from UniqueFd
// holds nothing (-1). release() gives the descriptor back to the caller without
// closing it. get() lends the number; the borrower must not close it.
//
// Closing: close(2) is never retried. On Linux the descriptor is released even when
// close reports EINTR, so a retry could close a descriptor another thread has just
// been given; EINTR therefore counts as closed (close() returns 0). Other close errors
// (EIO from a deferred write) are reported by close() and ignored by the destructor
// and reset(), which leave errno as it was, so a function may set errno and return
// while its descriptors close behind it.
//
// A UniqueFd does not make descriptors close-on-exec: open them with O_CLOEXEC,
// SOCK_CLOEXEC, EFD_CLOEXEC and the like, as everywhere in this code.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kvn {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { closeKeepingErrno(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when none is held. Still owned by this object.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing: the caller now owns the returned
  // descriptor (-1 when none was held).
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes ownership of `fd` (-1: none).
  void reset(int fd = -1) {
    if (fd == fd_) return;
    closeKeepingErrno();
    fd_ = fd < 0 ? -1 : fd;
  }

  // Closes the held descriptor now. 0 when it closed cleanly (or none was held,
  // or close reported EINTR: the descriptor is gone either way); -1 with errno
  // set otherwise. The object holds nothing afterwards in every case.
  int close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return -1;
  }

 private:
  void closeKeepingErrno() {
    const int saved = errno;
    (void)close();
    errno = saved;
  }

  int fd_ = -1;
};

}  // namespace kvn
