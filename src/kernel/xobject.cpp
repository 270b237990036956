/*
 * Reference counting and a latched wait: an object starts with one reference, and once Signal has
 * run, later waits succeed at once because nothing resets the flag.
 */
#include "kernel/xobject.h"

namespace ziv::system {

XObject::XObject(KernelState* kernel_state, Type type)
    : kernel_state_(kernel_state), type_(type), wait_(std::make_unique<WaitState>()) {}

XObject::~XObject() = default;

void XObject::Retain() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

void XObject::Release() {
  // The acquire-release order makes other threads' earlier writes to the object visible to the one
  // that destroys it.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

uint32_t XObject::Wait(uint32_t, uint32_t, bool, const int64_t* opt_timeout) {
  std::unique_lock lock(wait_->mutex);
  if (!opt_timeout) {
    wait_->cv.wait(lock, [this] { return wait_->signalled; });
    return wait_status::kSuccess;
  }
  // The sign is dropped and a tick is 100 ns, so -10000 waits up to 1 ms.
  int64_t ticks = *opt_timeout < 0 ? -*opt_timeout : *opt_timeout;
  auto timeout = std::chrono::nanoseconds(ticks * 100);
  return wait_->cv.wait_for(lock, timeout, [this] { return wait_->signalled; }) ? wait_status::kSuccess
                                                                                 : wait_status::kTimeout;
}

bool XObject::signalled() const {
  std::lock_guard lock(wait_->mutex);
  return wait_->signalled;
}

void XObject::Signal() {
  {
    std::lock_guard lock(wait_->mutex);
    wait_->signalled = true;
  }
  wait_->cv.notify_all();
}

}  // namespace ziv::system
