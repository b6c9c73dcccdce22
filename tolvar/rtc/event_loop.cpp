#include "tolvar/rtc/event_loop.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <glib.h>
#include <pthread.h>

namespace tolvar::rtc {

struct EventLoop::Shared {
  ~Shared() {
    if (loop != nullptr) g_main_loop_unref(loop);
  }
  void stop() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    g_main_loop_quit(loop);
  }
  std::mutex mutex;
  bool stopped = false;
  GMainLoop* loop = nullptr;  // owned
  std::thread::id threadId;
  std::function<std::shared_ptr<void>()> keepAlive;
};

namespace {

using Task = std::function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

// Signals the waiter of call() when the task has run or has been dropped
// unrun (its source destroyed with the context).
struct CallLatch {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ran = false;
};

struct LatchGuard {
  explicit LatchGuard(std::shared_ptr<CallLatch> l) : latch(std::move(l)) {}
  LatchGuard(const LatchGuard&) = delete;
  LatchGuard& operator=(const LatchGuard&) = delete;
  std::shared_ptr<CallLatch> latch;
  ~LatchGuard() {
    std::lock_guard lock(latch->mutex);
    latch->finished = true;
    latch->done.notify_all();
  }
};

// A source that is never ready: GLib calls its prepare() before every poll,
// which is the moment a hook wants.
struct HookSource {
  GSource base;
  Task* hook;
};

gboolean prepareHook(GSource* source, gint* timeout) {
  *timeout = -1;
  (*reinterpret_cast<HookSource*>(source)->hook)();
  return FALSE;
}

gboolean neverReady(GSource*) { return FALSE; }

gboolean dispatchNothing(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

void finalizeHook(GSource* source) { delete reinterpret_cast<HookSource*>(source)->hook; }

GSourceFuncs hookFunctions = {prepareHook, neverReady, dispatchNothing, finalizeHook, nullptr, nullptr};

void destroySource(GMainContext* context, unsigned int id) {
  if (id == 0) return;
  if (GSource* source = g_main_context_find_source_by_id(context, id)) g_source_destroy(source);
}

}  // namespace

EventLoop::EventLoop(std::string threadName)
    : shared_(std::make_shared<Shared>()), context_(g_main_context_new()) {
  shared_->loop = g_main_loop_new(context_, FALSE);
  GMainContext* context = g_main_context_ref(context_);
  thread_ = std::thread([context, shared = shared_, threadName = std::move(threadName)] {
    GMainLoop* loop = shared->loop;
    pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // Work queued before stop() still runs: teardown tasks rely on it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  // Read only by tasks of this loop and by callers, all after this store
  // (posting goes through GLib's locks).
  shared_->threadId = thread_.get_id();
}

EventLoop::~EventLoop() {
  stop();
  if (thread_.joinable()) {
    if (onLoopThread()) {
      thread_.detach();  // the loop thread ends by itself after this dispatch
    } else {
      thread_.join();
    }
  }
  g_main_context_unref(context_);
}

bool EventLoop::onLoopThread() const noexcept { return std::this_thread::get_id() == shared_->threadId; }

void EventLoop::post(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopped) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Task(guarded(std::move(task))), deleteTask);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void EventLoop::setKeepAlive(std::function<std::shared_ptr<void>()> keepAlive) {
  shared_->keepAlive = std::move(keepAlive);
}

std::function<void()> EventLoop::guarded(std::function<void()> task) const {
  if (!shared_->keepAlive) return task;
  return [keepAlive = shared_->keepAlive, task = std::move(task)] {
    auto hold = keepAlive();
    task();
  };
}

bool EventLoop::call(const std::function<void()>& task) {
  if (onLoopThread()) {
    task();
    return true;
  }
  auto latch = std::make_shared<CallLatch>();
  {
    auto guard = std::make_shared<LatchGuard>(latch);
    post([guard, &task] {
      task();
      guard->latch->ran = true;
    });
  }
  std::unique_lock lock(latch->mutex);
  latch->done.wait(lock, [&] { return latch->finished; });
  return latch->ran;
}

unsigned int EventLoop::addTimer(std::chrono::milliseconds delay, std::function<void()> task) {
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delay.count())));
  g_source_set_callback(source, runOnce, new Task(guarded(std::move(task))), deleteTask);
  unsigned int id = g_source_attach(source, context_);
  g_source_unref(source);
  return id;
}

unsigned int EventLoop::addBeforeWaitHook(std::function<void()> hook) {
  GSource* source = g_source_new(&hookFunctions, sizeof(HookSource));
  reinterpret_cast<HookSource*>(source)->hook = new Task(std::move(hook));
  // Highest priority: GLib stops preparing lower ones once a source is ready.
  g_source_set_priority(source, G_PRIORITY_HIGH);
  unsigned int id = g_source_attach(source, context_);
  g_source_unref(source);
  return id;
}

void EventLoop::cancelTimer(unsigned int id) { destroySource(context_, id); }

void EventLoop::removeBeforeWaitHook(unsigned int id) { destroySource(context_, id); }

void EventLoop::join() {
  if (thread_.joinable() && !onLoopThread()) thread_.join();
}

void EventLoop::stop() { shared_->stop(); }

std::function<void()> EventLoop::stopper() const {
  // Weak: a stopper waits in the loop's own sources (a bound on a close),
  // and a strong hold there would keep the GMainLoop, hence the context,
  // hence the source itself alive for ever: an eventfd and a context lost
  // with every connection. The loop runs only while its thread holds the
  // shared state, so a stopper that finds it gone has nothing to stop.
  return [weak = std::weak_ptr<Shared>(shared_)] {
    if (auto shared = weak.lock()) shared->stop();
  };
}

}  // namespace tolvar::rtc
