#include "base/queue.h"

#include <glib.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/thread_reaper.h"

namespace kvn {

void Timer::cancel() {
  cancelled_ = true;
  // steady_timer is not thread-safe; cancelling on the owning context is done by the
  // flag check in the handler, which is enough for correctness.
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), work_(boost::asio::make_work_guard(io_)) {
  std::promise<std::thread::id> started;
  auto idFuture = started.get_future();
  thread_ = std::thread([this, &started] {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    started.set_value(std::this_thread::get_id());
    run();
  });
  threadId_ = idFuture.get();
}

// The queue's loop in turns: every job that is ready (up to kTurnLimit), then what was
// left for the end of the turn, then a wait for the next job when there was none.
void SerialQueue::run() {
  std::vector<std::function<void()>> due;
  while (!io_.stopped()) {
    int ran = 0;
    while (ran < kTurnLimit && io_.poll_one()) ++ran;
    if (!endOfTurn_.empty()) {
      due.swap(endOfTurn_);
      for (auto& fn : due) fn();
      due.clear();
      continue;
    }
    if (ran == 0) io_.run_one();
  }
  // What a stopped queue was left holding goes now (it may hold what owns the queue).
  endOfTurn_.clear();
}

SerialQueue::~SerialQueue() { stop(); }

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == threadId_; }

void SerialQueue::async(std::function<void()> fn) {
  if (stopped_) return;
  boost::asio::post(io_, std::move(fn));
}

bool SerialQueue::sync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return true;
  }
  if (stopped_) return false;
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  boost::asio::post(io_, [state, &fn] {
    fn();
    std::lock_guard<std::mutex> lk(state->m);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(state->m);
  // The queue may stop before our work runs; poll the flag so we never wait forever.
  while (!state->done) {
    if (state->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return state->done; })) break;
    if (stopped_ && io_.stopped()) return state->done;
  }
  return true;
}

TimerPtr SerialQueue::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<Timer>(io_);
  if (stopped_) {
    timer->cancelled_ = true;
    return timer;
  }
  // The steady_timer must be touched only on the queue's thread.
  auto arm = [timer, delay, fn = std::move(fn)]() mutable {
    timer->timer_.expires_after(delay);
    timer->timer_.async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec || timer->cancelled_) return;
      fn();
    });
  };
  if (isCurrent()) arm();
  else boost::asio::post(io_, std::move(arm));
  return timer;
}

void SerialQueue::stop() {
  if (stopped_.exchange(true)) {
    if (thread_.joinable() && !isCurrent()) thread_.join();
    return;
  }
  work_.reset();
  io_.stop();
  if (thread_.joinable()) {
    // A queue stopped by one of its own tasks ends once that task returns; its thread
    // cannot join itself, so the reaper joins it then.
    if (isCurrent()) kvn::joinElsewhere(std::move(thread_));
    else thread_.join();
  }
}

// ---------------------------------------------------------------------------
namespace {
std::atomic<bool> gMainInit{false};
std::thread::id gMainThread;
std::atomic<bool> gMainAlive{true};

struct MainWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
};
std::mutex gWaitersLock;
std::set<std::shared_ptr<MainWaiter>> gWaiters;

struct Posted {
  std::function<void()> fn;
};

gboolean runPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  if (gMainAlive) p->fn();
  return G_SOURCE_REMOVE;
}
void freePosted(gpointer data) { delete static_cast<Posted*>(data); }

void postToMain(std::function<void()> fn, guint delayMs) {
  auto* p = new Posted{std::move(fn)};
  GSource* src = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runPosted, p, freePosted);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}
}  // namespace

void MainQueue::init() {
  gMainThread = std::this_thread::get_id();
  gMainAlive = true;
  gMainInit = true;
}

bool MainQueue::isMainThread() { return gMainInit && std::this_thread::get_id() == gMainThread; }

bool MainQueue::alive() { return gMainAlive; }

void MainQueue::async(std::function<void()> fn) {
  if (!gMainAlive) return;
  postToMain(std::move(fn), 0);
}

void MainQueue::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (!gMainAlive) return;
  postToMain(std::move(fn), static_cast<guint>(std::max<int64_t>(1, delay.count())));
}

bool MainQueue::sync(const std::function<void()>& fn) {
  if (isMainThread()) {
    fn();
    return true;
  }
  if (!gMainAlive) return false;
  auto w = std::make_shared<MainWaiter>();
  {
    std::lock_guard<std::mutex> lk(gWaitersLock);
    if (!gMainAlive) return false;
    gWaiters.insert(w);
  }
  postToMain(
      [w, &fn] {
        {
          std::lock_guard<std::mutex> lk(w->m);
          if (w->abandoned) return;
        }
        fn();
        std::lock_guard<std::mutex> lk(w->m);
        w->done = true;
        w->cv.notify_all();
      },
      0);
  bool ran;
  {
    std::unique_lock<std::mutex> lk(w->m);
    w->cv.wait(lk, [&] { return w->done || w->abandoned; });
    ran = w->done;
  }
  std::lock_guard<std::mutex> lk(gWaitersLock);
  gWaiters.erase(w);
  return ran;
}

void MainQueue::loopEnded() {
  std::lock_guard<std::mutex> lk(gWaitersLock);
  gMainAlive = false;
  for (auto& w : gWaiters) {
    std::lock_guard<std::mutex> wl(w->m);
    if (!w->done) w->abandoned = true;
    w->cv.notify_all();
  }
}

// ---------------------------------------------------------------------------
namespace {
// Work of the global queues that was posted and has not finished (queued or running).
struct GlobalWork {
  std::mutex m;
  std::condition_variable cv;
  size_t inFlight = 0;
  bool stopping = false;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};
GlobalWork& globalWork() {
  static auto* w = new GlobalWork();  // lives until the process ends
  return *w;
}
}  // namespace

boost::asio::thread_pool& globalQueue(QoS qos) {
  // Never destroyed: a job still running at exit must not meet a pool that is going
  // away; the exit waits for the work instead (shutdownGlobalQueues).
  static auto* userInitiated = new boost::asio::thread_pool(4);
  static auto* utility = new boost::asio::thread_pool(2);
  return qos == QoS::userInitiated ? *userInitiated : *utility;
}

void globalAsync(QoS qos, std::function<void()> fn) {
  auto& w = globalWork();
  {
    std::lock_guard<std::mutex> lk(w.m);
    if (w.stopping) return;
    ++w.inFlight;
  }
  boost::asio::post(globalQueue(qos), [fn = std::move(fn)]() mutable {
    auto& w = globalWork();
    std::function<void()> job = std::move(fn);
    bool run;
    {
      std::lock_guard<std::mutex> lk(w.m);
      run = !w.stopping;
    }
    if (run) job();
    job = nullptr;  // what the job holds goes before the exit stops waiting
    std::lock_guard<std::mutex> lk(w.m);
    --w.inFlight;
    w.cv.notify_all();
  });
}

void GlobalLane::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    jobs_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
  }
  globalAsync(qos_, [this] { drain(); });
}

void GlobalLane::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

bool shutdownGlobalQueues(std::chrono::milliseconds limit) {
  auto& w = globalWork();
  {
    std::lock_guard<std::mutex> lk(w.m);
    w.stopping = true;
  }
  if (w.stopFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(w.stopFd, &one, sizeof one);
  }
  std::unique_lock<std::mutex> lk(w.m);
  if (w.cv.wait_for(lk, limit, [&w] { return w.inFlight == 0; })) return true;
  KVNLog("[KVN] %zu background jobs still running at exit", w.inFlight);
  return false;
}

bool globalQueuesStopping() {
  auto& w = globalWork();
  std::lock_guard<std::mutex> lk(w.m);
  return w.stopping;
}

int globalQueuesStopFd() { return globalWork().stopFd; }

void reopenGlobalQueuesForTesting() {
  auto& w = globalWork();
  std::lock_guard<std::mutex> lk(w.m);
  w.stopping = false;
  uint64_t value;
  if (w.stopFd >= 0) {
    [[maybe_unused]] ssize_t n = ::read(w.stopFd, &value, sizeof value);  // readable no more
  }
}

}  // namespace kvn
