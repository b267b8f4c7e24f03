#include "base/thread_reaper.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace kvn {

namespace {

class Reaper {
 public:
  Reaper() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "com.kvn.reaper");
      run();
    });
  }
  // At exit: everything handed over still runs, then the thread is joined.
  ~Reaper() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lk(lock_);
      work_.push_back(std::move(work));
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
      changed_.wait(lk, [this] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;  // stopping, and nothing left
      std::function<void()> work = std::move(work_.front());
      work_.pop_front();
      lk.unlock();
      work();
      work = nullptr;  // what the work holds goes here too, never on a handing thread
      lk.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;  // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void finishElsewhere(std::function<void()> finish) {
  if (finish) reaper().post(std::move(finish));
}

void joinElsewhere(std::thread thread) {
  if (!thread.joinable()) return;
  auto owned = std::make_shared<std::thread>(std::move(thread));
  finishElsewhere([owned] { owned->join(); });
}

}  // namespace kvn
