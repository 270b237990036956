// Kernel objects that guest code and the runtime share: reference counted, and waitable once signalled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ziv::system {

class KernelState;

// Wait results, as the console's kernel gives them.
namespace wait_status {
inline constexpr uint32_t kSuccess = 0x00000000;
inline constexpr uint32_t kTimeout = 0x00000102;
}  // namespace wait_status

class XObject {
 public:
  enum class Type : uint32_t {
    kUndefined = 0,
    kEvent = 1,
    kThread = 2,
    kFile = 3,
    kModule = 4,
  };

  XObject(KernelState* kernel_state, Type type);
  virtual ~XObject();
  XObject(const XObject&) = delete;
  XObject& operator=(const XObject&) = delete;

  KernelState* kernel_state() const { return kernel_state_; }
  Type type() const { return type_; }

  void Retain();
  // Drops one reference; the object is destroyed with the last one.
  void Release();
  uint32_t reference_count() const { return ref_count_.load(); }

  // Blocks until the object is signalled. The timeout (host 100 ns units as the console counts them; negative is
  // relative, which is all the runtime uses) is absent for an unbounded wait. Alertable waits are not interrupted
  // here: nothing queues guest APCs.
  uint32_t Wait(uint32_t wait_reason, uint32_t processor_mode, bool alertable, const int64_t* opt_timeout);
  bool signalled() const;

 protected:
  void Signal();

 private:
  struct WaitState {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
  };

  // The base stays 0x20 bytes: host code reads members of derived objects at fixed offsets (XFile's open file at
  // 0x60), so the wait state lives outside.
  KernelState* kernel_state_;
  Type type_;
  std::atomic<uint32_t> ref_count_{1};
  std::unique_ptr<WaitState> wait_;
};

// A counted reference: Retain on copy, Release on destruction.
template <typename T>
class object_ref {
 public:
  object_ref() = default;
  // Takes over a reference the caller already holds.
  explicit object_ref(T* adopted) : value_(adopted) {}
  object_ref(const object_ref& other) : value_(other.value_) {
    if (value_) value_->Retain();
  }
  object_ref(object_ref&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  object_ref& operator=(object_ref other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~object_ref() { reset(); }

  void reset() {
    if (value_) value_->Release();
    value_ = nullptr;
  }
  // Hands the reference to the caller, who must Release it.
  T* release() {
    T* v = value_;
    value_ = nullptr;
    return v;
  }
  T* get() const { return value_; }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  T* value_ = nullptr;
};

template <typename T>
object_ref<T> retain_object(T* value) {
  if (value) value->Retain();
  return object_ref<T>(value);
}

}  // namespace ziv::system
