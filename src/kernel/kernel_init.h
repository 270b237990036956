// The kernel's start within the runtime's set-up.
#pragma once

namespace ziv {
class Runtime;
}
namespace ziv::system {
class KernelState;
}

namespace ziv::kernel {

// Mounts the guest's devices on the runtime's folders: "game:" on the game data root, "d:" as a link to it, and
// "update:" and "cache:" when those folders are given.
void InitializeKernel(Runtime* runtime, system::KernelState* kernel_state);

}  // namespace ziv::kernel
