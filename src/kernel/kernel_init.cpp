/*
 * Registers the guest's device names with the runtime's file system; without a runtime it does
 * nothing, and an empty update or cache root leaves that name unregistered.
 */
#include "kernel/kernel_init.h"

#include "runtime/runtime.h"

namespace ziv::kernel {

void InitializeKernel(Runtime* runtime, system::KernelState* kernel_state) {
  if (!runtime) return;
  auto& vfs = runtime->file_system();
  vfs.RegisterDevice("game:", runtime->game_data_root());
  vfs.RegisterSymbolicLink("d:", "game:");
  if (!runtime->update_data_root().empty()) vfs.RegisterDevice("update:", runtime->update_data_root());
  if (!runtime->cache_root().empty()) vfs.RegisterDevice("cache:", runtime->cache_root());
}

}  // namespace ziv::kernel
