// UniqueFd: every path that ends ownership closes the descriptor exactly once, and
// the paths that hand it on close nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/unique_fd.h"

using kvn::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe; the test owns them through UniqueFds or closes them.
std::pair<int, int> makePipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

}  // namespace

TEST(UniqueFd, DestructionResetAndMoveCloseTheOwnedDescriptorOnce) {
  auto [a, b] = makePipe();
  {
    UniqueFd owner(a);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), a);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.get(), -1);
    EXPECT_TRUE(isOpen(a));  // a move hands the descriptor on and closes nothing
    moved.reset(b);
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(isOpen(b));
    assigned.reset(b);  // resetting to the descriptor already held keeps it
    EXPECT_TRUE(isOpen(b));
  }
  EXPECT_FALSE(isOpen(b));

  auto [c, d] = makePipe();
  UniqueFd first(c), second(d);
  first = std::move(second);  // the descriptor first held closes, the moved one stays
  EXPECT_FALSE(isOpen(c));
  EXPECT_TRUE(isOpen(d));
  EXPECT_EQ(first.close(), 0);
  EXPECT_FALSE(isOpen(d));
  EXPECT_EQ(first.close(), 0);  // nothing held: nothing to close
}

TEST(UniqueFd, ReleaseHandsTheDescriptorBackWithoutClosingIt) {
  auto [a, b] = makePipe();
  int taken;
  {
    UniqueFd owner(a);
    taken = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(taken, a);
  EXPECT_TRUE(isOpen(a));
  ::close(a);
  ::close(b);
}

TEST(UniqueFd, ClosingBehindAReturnKeepsTheCallersErrno) {
  auto [a, b] = makePipe();
  ::close(b);
  {
    UniqueFd owner(a);
    errno = EISDIR;
  }
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(isOpen(a));
  UniqueFd none(-5);  // any negative number holds nothing
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
}
