// Guest threads: each is a host thread with its own register record and guest stack. A guest thread runs the
// translated function at its start address; a host thread (XHostThread) runs host code that may call guest code
// on its own record.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cpu/ppc/guest_abi.h"
#include "kernel/xobject.h"

namespace ziv::system {

class XThread : public XObject {
 public:
  static constexpr uint32_t kCreateSuspended = 0x1;
  static constexpr uint32_t kDefaultStackSize = 0x10000;

  XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t xapi_thread_startup, uint32_t start_address,
          uint32_t start_context, uint32_t creation_flags, bool guest_thread, bool main_thread);
  ~XThread() override;

  // Creates the host thread (held before the first guest instruction while suspended). A status of the runtime:
  // failures at 0x40000000 and above.
  uint32_t Create();
  // Lowers the suspend count; the thread runs when it reaches 0.
  uint32_t Resume(uint32_t* out_suspend_count = nullptr);
  uint32_t Suspend(uint32_t* out_suspend_count = nullptr);

  // Asks the thread to end: waits of the runtime that it is in return, and it runs no further guest code that the
  // runtime starts. Translated code itself is not interrupted.
  void RequestTermination();
  bool termination_requested() const { return termination_requested_.load(); }

  PPCContext* context() const { return context_.get(); }
  uint32_t start_address() const { return start_address_; }
  uint32_t stack_base() const { return stack_base_; }
  uint32_t stack_limit() const { return stack_limit_; }
  bool is_guest_thread() const { return guest_thread_; }
  bool main_thread() const { return main_thread_; }
  uint32_t thread_id() const { return thread_id_; }
  uint32_t exit_code() const { return exit_code_.load(); }
  bool running() const { return running_.load(); }

  void set_name(std::string name);
  // The guest processor the thread runs on (0..5), as the kernel reports it to guest code.
  void SetActiveCpu(uint8_t cpu) { active_cpu_.store(cpu); }
  uint8_t active_cpu() const { return active_cpu_.load(); }
  const std::string& name() const { return name_; }

  // The thread object of the calling thread, or null on a thread the runtime did not create.
  static XThread* GetCurrentThread();
  // Calls fn for every thread object that has not ended.
  static void ForEachLiveThread(const std::function<void(XThread&)>& fn);

 protected:
  // What the thread runs; returns its exit code. The default runs the translated function at the start address
  // with r3 = start context.
  virtual uint32_t Execute();

 private:
  void ThreadMain();

  uint32_t stack_size_;
  uint32_t xapi_thread_startup_;
  uint32_t start_address_;
  uint32_t start_context_;
  uint32_t creation_flags_;
  bool guest_thread_;
  bool main_thread_;
  uint32_t thread_id_;
  std::string name_;

  std::unique_ptr<PPCContext> context_;
  uint32_t stack_base_ = 0;   // lowest address
  uint32_t stack_limit_ = 0;  // one past the highest

  std::mutex suspend_mutex_;
  std::condition_variable suspend_cv_;
  uint32_t suspend_count_ = 0;

  std::thread host_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> termination_requested_{false};
  std::atomic<uint32_t> exit_code_{0};
  std::atomic<uint8_t> active_cpu_{0};
};

class XHostThread : public XThread {
 public:
  XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags, std::function<int()> host_fn);

 protected:
  uint32_t Execute() override;

 private:
  std::function<int()> host_fn_;
};

}  // namespace ziv::system
