#pragma once
// Serial queues, the main queue and the global queues.
//
// - The main queue is the GLib default main context. `async` posts; `sync` runs
//   inline on the main thread, else posts and waits; once the main loop has ended
//   `sync` returns false instead of waiting forever.
// - A SerialQueue is one thread running a boost::asio::io_context.
// - Global queues are asio thread pools of two qualities of service.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kvn {

// A one-shot delayed call that can be cancelled until it has started.
class Timer {
 public:
  explicit Timer(boost::asio::io_context& io) : timer_(io) {}
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  friend class SerialQueue;
  boost::asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};
using TimerPtr = std::shared_ptr<Timer>;

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  boost::asio::io_context& context() { return io_; }
  bool isCurrent() const;

  void async(std::function<void()> fn);
  // Runs `fn` on the queue and waits for it; inline when called on the queue itself.
  // Returns false when the queue has stopped and `fn` did not run.
  bool sync(const std::function<void()>& fn);
  // Runs `fn` on the queue after `delay`, unless the timer is cancelled first.
  TimerPtr after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Queue thread only: runs `fn` once the work that is ready now has run (at most
  // kTurnLimit jobs), before the queue waits for more. Output gathered during a turn
  // leaves in one write at its end instead of one write per job.
  void atEndOfTurn(std::function<void()> fn) { endOfTurn_.push_back(std::move(fn)); }
  static constexpr int kTurnLimit = 64;

  // Stops the queue and joins its thread (from one of the queue's own tasks: the thread
  // is joined by the reaper once that task returns). Work not yet started is dropped.
  void stop();

 private:
  std::string label_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id threadId_;
  std::atomic<bool> stopped_{false};
  std::vector<std::function<void()>> endOfTurn_;  // queue thread only
  void run();
};

class MainQueue {
 public:
  // Marks the calling thread as the main thread. Call once, before the main loop runs.
  static void init();
  static bool isMainThread();
  static void async(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it. Inline on the main thread.
  // Returns false (without running `fn`) once the main loop has ended.
  static bool sync(const std::function<void()>& fn);
  // Posts `fn` to run on the main thread after `delay`.
  static void after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Called by the host after its main loop has returned: waiting `sync` callers return false.
  static void loopEnded();
  static bool alive();
};

// Convenience instance so code reads `mainQueue.async(...)`.
inline constexpr struct MainQueueRef {
  void async(std::function<void()> fn) const { MainQueue::async(std::move(fn)); }
  bool sync(const std::function<void()>& fn) const { return MainQueue::sync(fn); }
  void after(std::chrono::milliseconds d, std::function<void()> fn) const { MainQueue::after(d, std::move(fn)); }
  bool isCurrent() const { return MainQueue::isMainThread(); }
} mainQueue{};

enum class QoS { userInitiated, utility };
// A process-wide thread pool for background work of the given quality of service. The
// pools are never destroyed; post to them through globalAsync, so that the exit can
// wait for the work.
boost::asio::thread_pool& globalQueue(QoS qos);
void globalAsync(QoS qos, std::function<void()> fn);

// Runs jobs one at a time, in order, on a global queue: a job starts when the one
// before it has ended. No thread of its own, so the exit's wait for background work
// covers a running job too. Owners keep a lane for the life of the process (a drain
// may still run at exit).
class GlobalLane {
 public:
  explicit GlobalLane(QoS qos) : qos_(qos) {}
  GlobalLane(const GlobalLane&) = delete;
  GlobalLane& operator=(const GlobalLane&) = delete;
  void submit(std::function<void()> job);

 private:
  void drain();
  QoS qos_;
  std::mutex lock_;
  std::deque<std::function<void()>> jobs_;  // guarded
  bool running_ = false;                    // guarded: a drain is posted or running
};

// How long the exit waits for running background work.
inline constexpr auto kGlobalQueueExitWait = std::chrono::milliseconds(10000);
// Ends the global queues' work for an orderly process exit, before the process-wide
// objects that jobs use are destroyed: work posted from now on is dropped, work not
// started yet is skipped, running work is asked to stop (globalQueuesStopFd becomes
// readable) and the call waits up to `limit` until none runs. False (logged) when some
// still runs then.
bool shutdownGlobalQueues(std::chrono::milliseconds limit = kGlobalQueueExitWait);
// True once shutdownGlobalQueues has begun; long jobs check it between steps.
bool globalQueuesStopping();
// A descriptor that becomes readable when shutdownGlobalQueues begins, for jobs that
// wait in poll(); -1 when it could not be made.
int globalQueuesStopFd();
// Tests: lets the global queues take work again after shutdownGlobalQueues.
void reopenGlobalQueuesForTesting();

}  // namespace kvn
