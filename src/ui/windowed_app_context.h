// The UI thread's side of a windowed application: functions posted to it from any thread, and the request to
// leave its message loop. The platform context (SDLWindowedAppContext) runs the loop.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ziv::ui {

class WindowedAppContext {
 public:
  virtual ~WindowedAppContext();
  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;

  bool IsInUIThread() const { return std::this_thread::get_id() == ui_thread_id_; }

  // Queues fn for the message loop, also when called on the UI thread.
  void CallInUIThreadDeferred(std::function<void()> fn);
  // Runs fn now on the UI thread, or queues it when called from another thread.
  void CallInUIThread(std::function<void()> fn);

  // Runs fn on the UI thread and returns once it has run: at once on the UI thread, otherwise queued and waited
  // for. False (fn not run) when the message loop has ended and will not run it.
  bool CallInUIThreadSynchronous(std::function<void()> fn);

  // Ends the message loop once it next looks (UI thread only); the loop then returns the exit code of the first
  // quit request.
  void QuitFromUIThread(int exit_code = 0);
  bool HasQuitFromUIThread() const { return has_quit_.load(); }
  int exit_code() const { return exit_code_; }

  // Runs the queued functions (UI thread only). Functions they post run in the same call, unless is_final is false:
  // then those wait for the loop's next turn.
  void ExecutePendingFunctionsFromUIThread(bool is_final = false);

 protected:
  // Records the constructing thread as the UI thread.
  WindowedAppContext();
  // Wakes the message loop so that it runs the queue.
  virtual void NotifyUILoopOfPendingFunctions() = 0;
  virtual void PlatformQuitFromUIThread() = 0;

 private:
  std::thread::id ui_thread_id_;
  std::mutex pending_mutex_;
  std::deque<std::function<void()>> pending_;
  std::atomic<bool> has_quit_{false};
  int exit_code_ = 0;
};

}  // namespace ziv::ui
