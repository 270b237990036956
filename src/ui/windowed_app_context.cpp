#include "ui/windowed_app_context.h"

#include <cassert>

namespace ziv::ui {

WindowedAppContext::WindowedAppContext() : ui_thread_id_(std::this_thread::get_id()) {}

WindowedAppContext::~WindowedAppContext() = default;

void WindowedAppContext::CallInUIThreadDeferred(std::function<void()> fn) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_.push_back(std::move(fn));
  }
  NotifyUILoopOfPendingFunctions();
}

void WindowedAppContext::CallInUIThread(std::function<void()> fn) {
  if (IsInUIThread()) {
    fn();
    return;
  }
  CallInUIThreadDeferred(std::move(fn));
}

void WindowedAppContext::QuitFromUIThread(int exit_code) {
  assert(IsInUIThread());
  if (has_quit_) return;
  has_quit_ = true;
  exit_code_ = exit_code;
  PlatformQuitFromUIThread();
}

void WindowedAppContext::ExecutePendingFunctionsFromUIThread(bool is_final) {
  assert(IsInUIThread());
  size_t budget;
  {
    std::lock_guard lock(pending_mutex_);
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
    fn();
  }
}

}  // namespace ziv::ui
