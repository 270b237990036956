/*
 * One atomic pointer publishes the most recently constructed kernel state to the process. Ending
 * the title raises a flag and then visits the live threads, passing over those that aren't guest
 * threads.
 */
#include "kernel/kernel_state.h"

#include <atomic>
#include <cstddef>

#include "kernel/xthread.h"

namespace ziv::system {
namespace {
std::atomic<KernelState*> g_kernel_state{nullptr};
}

struct KernelStateLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(KernelState, services_) == 0x00);
  static_assert(offsetof(KernelState, memory_) == 0x08);
  static_assert(offsetof(KernelState, object_table_) == 0x40);
  static_assert(offsetof(RuntimeServices, audio_system) == 0xF0);
#pragma GCC diagnostic pop
};

KernelState::KernelState(memory::Memory* memory, runtime::FunctionDispatcher* function_dispatcher)
    : services_(std::make_unique<RuntimeServices>()), memory_(memory), function_dispatcher_(function_dispatcher) {
  g_kernel_state.store(this);
}

KernelState::~KernelState() {
  KernelState* self = this;
  // Clears the pointer only while it still names this object, so destroying an older state leaves
  // a newer one published.
  g_kernel_state.compare_exchange_strong(self, nullptr);
}

KernelState* kernel_state() { return g_kernel_state.load(); }

void KernelState::TerminateTitle() {
  // Set before the requests go out, so a thread reacting to one already finds title_terminated()
  // true.
  title_terminated_.store(true);
  XThread::ForEachLiveThread([](XThread& thread) {
    if (thread.is_guest_thread()) thread.RequestTermination();
  });
}

}  // namespace ziv::system
