/*
 * Lets other threads hand functions to the UI thread through one queue guarded by a mutex. Posting
 * wakes the platform's loop, which drains the queue; quitting sets has_quit_, which also releases
 * threads waiting in a synchronous call.
 */
#include "ui/windowed_app_context.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <memory>

namespace ziv::ui {

WindowedAppContext::WindowedAppContext() : ui_thread_id_(std::this_thread::get_id()) {}

WindowedAppContext::~WindowedAppContext() = default;

void WindowedAppContext::CallInUIThreadDeferred(std::function<void()> fn) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_.push_back(std::move(fn));
  }
  // Called after the lock is released, so the woken loop does not run into it.
  NotifyUILoopOfPendingFunctions();
}

void WindowedAppContext::CallInUIThread(std::function<void()> fn) {
  if (IsInUIThread()) {
    fn();
    return;
  }
  CallInUIThreadDeferred(std::move(fn));
}

bool WindowedAppContext::CallInUIThreadSynchronous(std::function<void()> fn) {
  if (IsInUIThread()) {
    fn();
    return true;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
  };
  // Shared, because the queued function may outlive a caller that has stopped waiting.
  auto done = std::make_shared<Done>();
  CallInUIThreadDeferred([fn = std::move(fn), done] {
    fn();
    std::lock_guard lock(done->mutex);
    done->ran = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  // A loop that has ended runs nothing more; looking every 50 ms keeps the caller from waiting forever.
  while (!done->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done->ran; })) {
    if (has_quit_.load()) return false;
  }
  return true;
}

void WindowedAppContext::QuitFromUIThread(int exit_code) {
  assert(IsInUIThread());
  if (has_quit_.load()) return;
  has_quit_.store(true);
  exit_code_ = exit_code;
  PlatformQuitFromUIThread();
}

void WindowedAppContext::ExecutePendingFunctionsFromUIThread(bool is_final) {
  assert(IsInUIThread());
  size_t budget;
  {
    std::lock_guard lock(pending_mutex_);
    // Limits a non-final call to what is queued now: if three functions each post another, three
    // run and three wait.
    budget = pending_.size();
  }
  while (is_final || budget > 0) {
    std::function<void()> fn;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_.empty()) break;
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
    if (budget) --budget;
    // Runs without the lock held, so fn can itself post functions without deadlock.
    fn();
  }
}

}  // namespace ziv::ui
