#pragma once
// A callback slot that one module fills and another calls, possibly from several
// threads. The function is copied under the slot's own lock and called after the
// lock is released, so a slot never takes part in a lock cycle.

#include <functional>
#include <mutex>
#include <utility>

namespace kvn {

template <class Signature>
class Slot {
 public:
  using Function = std::function<Signature>;

  void set(Function fn) {
    std::lock_guard<std::mutex> lk(lock_);
    fn_ = std::move(fn);
  }
  void reset() { set(nullptr); }
  Function get() const {
    std::lock_guard<std::mutex> lk(lock_);
    return fn_;
  }
  explicit operator bool() const {
    std::lock_guard<std::mutex> lk(lock_);
    return static_cast<bool>(fn_);
  }

 private:
  mutable std::mutex lock_;
  Function fn_;
};

}  // namespace kvn
