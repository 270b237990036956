// The kernel's state: guest memory, the handle table and the runtime services the kernel reaches. Host code of the
// port reads some of it at fixed offsets (the memory object second, the object table at 0x40, and, through the
// first member, the audio system at 0xF0), so the layout is asserted in kernel_state.cpp; new members go into the
// marked section at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kernel/achievement_manager.h"
#include "kernel/object_table.h"

namespace ziv::memory {
class Memory;
}
namespace ziv::runtime {
class FunctionDispatcher;
}
namespace ziv::audio {
class AudioSystem;
}

namespace ziv::system {

// The runtime services that the kernel state's first member points to. Only the audio system is reached by offset
// from outside; the slots before it are kept for the services that will sit there.
struct RuntimeServices {
  void* unused[30];
  audio::AudioSystem* audio_system;  // 0xF0
};

class KernelState {
 public:
  // Becomes the process's kernel state (kernel_state()) until it is destroyed.
  KernelState(memory::Memory* memory, runtime::FunctionDispatcher* function_dispatcher);
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  util::ObjectTable* object_table() { return &object_table_; }
  // Held while kernel objects are created or looked up together with their handles.
  std::recursive_mutex& global_lock() { return global_lock_; }

  audio::AudioSystem* audio_system() const { return services_->audio_system; }
  void set_audio_system(audio::AudioSystem* audio_system) { services_->audio_system = audio_system; }

  // ---- Title, termination and guest thread state (application shell) ----
  // The loaded title's id; 0 when it has none.
  uint32_t title_id() const { return title_id_.load(); }
  void set_title_id(uint32_t title_id) { title_id_.store(title_id); }
  // Ends the title: every guest thread is asked to terminate, and waits of the runtime they are in return.
  void TerminateTitle();
  bool title_terminated() const { return title_terminated_.load(); }
  AchievementManager* achievement_manager() { return &achievement_manager_; }

 private:
  friend struct KernelStateLayout;

  std::unique_ptr<RuntimeServices> services_;       // 0x00
  memory::Memory* memory_;                           // 0x08
  runtime::FunctionDispatcher* function_dispatcher_;  // 0x10
  std::recursive_mutex global_lock_;                  // 0x18
  util::ObjectTable object_table_;                    // 0x40

  // ---- Title, termination and guest thread state (application shell): add members below. ----
  std::atomic<uint32_t> title_id_{0};
  std::atomic<bool> title_terminated_{false};
  AchievementManager achievement_manager_;
};

// The process's kernel state, or null when none exists.
KernelState* kernel_state();

}  // namespace ziv::system
