#pragma once
// Who may hold a connection that has not said a valid hello yet (inside the bridge module
// only). Such a connection costs the host memory before anyone knows who it is, so their
// number is bounded in all and per peer; one beyond either bound is closed as soon as it is
// accepted. A connection leaves the count when its hello passes or when it ends.
//
// A peer is the user that owns the other end of the loopback connection when that can be
// learnt (every local process connects from the same loopback address), else its address.
// Peers other than the host's own user share less than the whole bound, so another
// user's processes can never take the room the host's own pages and plugins need.

#include <cstddef>
#include <map>
#include <string>

namespace kvn::bridge {

class HelloAdmission {
 public:
  HelloAdmission(size_t total, size_t perPeer) : total_(total), perPeer_(perPeer) {}

  // Counts one more connection of `peer` and returns true, or returns false (nothing
  // counted) when that would pass a bound.
  [[nodiscard]] bool tryAdd(const std::string& peer, bool ownUser) {
    auto it = byPeer_.find(peer);
    const size_t held = it == byPeer_.end() ? 0 : it->second;
    if (held >= perPeer_ || count_ >= total_) return false;
    if (!ownUser && others_ >= othersLimit()) return false;
    byPeer_[peer] = held + 1;
    ++count_;
    if (!ownUser) ++others_;
    return true;
  }
  // One connection counted for `peer` has said its hello or ended.
  void remove(const std::string& peer, bool ownUser) {
    auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return;
    if (--it->second == 0) byPeer_.erase(it);
    --count_;
    if (!ownUser) --others_;
  }
  void clear() {
    byPeer_.clear();
    count_ = others_ = 0;
  }
  size_t count() const { return count_; }

 private:
  // Other users together keep one peer's share free for the host's own user.
  size_t othersLimit() const { return total_ > perPeer_ ? total_ - perPeer_ : 0; }

  const size_t total_, perPeer_;
  std::map<std::string, size_t> byPeer_;
  size_t count_ = 0, others_ = 0;
};

}  // namespace kvn::bridge
