#include "kernel/xobject.h"

namespace ziv::system {

XObject::XObject(KernelState* kernel_state, Type type) : kernel_state_(kernel_state), type_(type) {}

XObject::~XObject() = default;

void XObject::Retain() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

void XObject::Release() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

uint32_t XObject::Wait(uint32_t, uint32_t, bool, const int64_t* opt_timeout) {
  std::unique_lock lock(signal_mutex_);
  if (!opt_timeout) {
    signal_cv_.wait(lock, [this] { return signalled_; });
    return wait_status::kSuccess;
  }
  int64_t ticks = *opt_timeout < 0 ? -*opt_timeout : *opt_timeout;
  auto timeout = std::chrono::nanoseconds(ticks * 100);
  return signal_cv_.wait_for(lock, timeout, [this] { return signalled_; }) ? wait_status::kSuccess
                                                                            : wait_status::kTimeout;
}

bool XObject::signalled() const {
  std::lock_guard lock(signal_mutex_);
  return signalled_;
}

void XObject::Signal() {
  {
    std::lock_guard lock(signal_mutex_);
    signalled_ = true;
  }
  signal_cv_.notify_all();
}

}  // namespace ziv::system
