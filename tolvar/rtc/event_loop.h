#pragma once

// One GLib main context driven by a thread of its own. Every layer of a peer
// connection (libnice, DTLS timers, SCTP event handling) runs on its loop, so
// the connection's state needs no lock; other threads hand work over with
// post() or call().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _GMainContext GMainContext;

namespace tolvar::rtc {

class EventLoop {
 public:
  explicit EventLoop(std::string threadName);
  ~EventLoop();  // stops and joins, or detaches when run on the loop itself
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const noexcept { return context_; }
  bool onLoopThread() const noexcept;

  // Runs `task` on the loop later. Tasks posted after stop() are dropped.
  void post(std::function<void()> task);

  // Runs `task` on the loop and waits for it; runs it inline when called on
  // the loop. Returns false when the loop has stopped and `task` did not run.
  bool call(const std::function<void()>& task);

  // A one-shot timer on the loop; the returned id cancels it (on the loop).
  unsigned int addTimer(std::chrono::milliseconds delay, std::function<void()> task);
  void cancelTimer(unsigned int id);

  // Runs `hook` on the loop each time the loop is about to wait for events,
  // until removed (on the loop) with its id. Work gathered while one round of events
  // is dispatched is finished there once. The hook is not guarded by the
  // keep-alive: its owner removes it before going away.
  unsigned int addBeforeWaitHook(std::function<void()> hook);
  void removeBeforeWaitHook(unsigned int id);

  // Every task and timer of this loop holds what `keepAlive` returns while
  // it runs, so that its owner cannot be destroyed under its feet (a user
  // callback may drop the last reference). Set once, before any task.
  void setKeepAlive(std::function<std::shared_ptr<void>()> keepAlive);

  // Ends the loop after the tasks already queued. Safe from any thread.
  void stop();

  // stop() as a function that stays valid after this object is gone.
  std::function<void()> stopper() const;

  // Waits for the loop to end by itself (after stop()); does nothing on the
  // loop thread.
  void join();

 private:
  struct Shared;
  std::function<void()> guarded(std::function<void()> task) const;

  std::shared_ptr<Shared> shared_;
  GMainContext* context_;
  std::thread thread_;
};

}  // namespace tolvar::rtc
