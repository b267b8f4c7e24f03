#pragma once
// The main queue on a thread of its own, for the whole test process: a test may block
// (on a socket, a future) while completions and request handlers run on the main queue.
// Every test of a process that needs the main queue running uses this one loop.

#include <glib.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/queue.h"

namespace kvn::test {

class MainLoopThread {
 public:
  static void ensure() { static MainLoopThread loop; }
  ~MainLoopThread() {
    stop_ = true;
    g_main_context_wakeup(nullptr);
    thread_.join();
  }

 private:
  MainLoopThread() {
    std::promise<void> started;
    thread_ = std::thread([this, &started] {
      kvn::MainQueue::init();
      started.set_value();
      while (!stop_) g_main_context_iteration(nullptr, TRUE);
    });
    started.get_future().wait();
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvn::test
