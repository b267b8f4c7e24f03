#pragma once
// The holder of a port: a struct of functions that the wiring hands to a module once
// at start-up and that the module's threads read at any time. Readers get a snapshot
// (shared, immutable) and keep it for the length of one call, so a port handed over
// later never changes under a call in progress.

#include <memory>
#include <mutex>
#include <utility>

namespace kvn {

template <class Port>
class SharedPort {
 public:
  void set(Port port) {
    auto next = std::make_shared<const Port>(std::move(port));
    std::lock_guard<std::mutex> lk(lock_);
    current_.swap(next);
  }
  // The port as last set; every entry empty before that.
  std::shared_ptr<const Port> get() const {
    std::lock_guard<std::mutex> lk(lock_);
    return current_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Port> current_ = std::make_shared<const Port>();
};

// The one holder of a port type in the process. Never destroyed: threads still running
// at exit may ask for the port.
template <class Port>
SharedPort<Port>& sharedPort() {
  static auto* holder = new SharedPort<Port>();
  return *holder;
}

}  // namespace kvn
