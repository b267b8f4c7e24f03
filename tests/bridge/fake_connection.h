/*
 * Records each text, binary and close frame sent on it in a mutex-guarded list; frames() returns a
 * copy, so tests can read it while background rows still send. A close keeps its reason in data
 * and its code in code and also marks the connection cancelled; cancel() alone sends nothing.
 */
#pragma once
// A BridgeConnection that records what is sent on it.

#include <mutex>
#include <string>
#include <vector>

#include "bridge/connection.h"

namespace kvn::test {

class FakeConnection : public BridgeConnection {
 public:
  struct Frame {
    enum Kind { text, binary, close } kind;
    std::string data;
    uint16_t code = 0;
  };
  void sendText(std::string text) override { push({Frame::text, std::move(text), 0}); }
  void sendBinary(std::string bytes) override { push({Frame::binary, std::move(bytes), 0}); }
  void sendClose(uint16_t code, std::string reason) override {
    push({Frame::close, std::move(reason), code});
    cancel();
  }
  void cancel() override {
    std::lock_guard<std::mutex> lk(lock_);
    cancelled_ = true;
  }
  std::vector<Frame> frames() const {
    std::lock_guard<std::mutex> lk(lock_);
    return frames_;
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> lk(lock_);
    return cancelled_;
  }

 private:
  void push(Frame f) {
    std::lock_guard<std::mutex> lk(lock_);
    frames_.push_back(std::move(f));
  }
  mutable std::mutex lock_;
  std::vector<Frame> frames_;
  bool cancelled_ = false;
};

}  // namespace kvn::test
