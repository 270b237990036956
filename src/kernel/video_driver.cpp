/*
 * Answers the video mode query with fixed values and forwards the other three guest calls to the
 * current runtime's graphics system. Those three do nothing when there is no runtime or graphics
 * system.
 */
#include "kernel/video_driver.h"

#include <cstring>

#include "runtime/graphics_system.h"
#include "runtime/runtime.h"

namespace ziv::kernel {

void VdQueryVideoMode(X_VIDEO_MODE* mode) {
  if (!mode) return;
  std::memset(mode, 0, sizeof(*mode));
  // Swapped because the guest reads big-endian words: 1280 is 0x500 and lies in memory as 00 00 05
  // 00.
  mode->display_width = __builtin_bswap32(1280);
  mode->display_height = __builtin_bswap32(720);
  mode->is_interlaced = 0;
  mode->is_widescreen = __builtin_bswap32(1);
  mode->is_hi_def = __builtin_bswap32(1);
  mode->refresh_rate = __builtin_bswap32(0x42700000);  // 60.0f
  mode->video_standard = __builtin_bswap32(1);
  mode->unknown_0x8a = __builtin_bswap32(0x8A);
  mode->unknown_0x01 = __builtin_bswap32(1);
}

namespace {
system::IGraphicsSystem* CurrentGraphicsSystem() {
  Runtime* runtime = Runtime::current();
  return runtime ? runtime->graphics_system() : nullptr;
}
}  // namespace

}  // namespace ziv::kernel

PPC_FUNC(__imp__VdQueryVideoMode) {
  const uint32_t address = ctx.r3.u32;
  // The record must lie in ordinary guest memory; a bad pointer gets nothing written.
  if (address != 0 && uint64_t(address) + sizeof(ziv::kernel::X_VIDEO_MODE) <= 0x7F000000u) {
    // Filled on the host and then copied as bytes, so the guest address needs no alignment. With
    // 48 bytes to write, the highest address accepted is 0x7EFFFFD0.
    ziv::kernel::X_VIDEO_MODE mode;
    ziv::kernel::VdQueryVideoMode(&mode);
    std::memcpy(base + address, &mode, sizeof(mode));
  }
}

PPC_FUNC(__imp__VdInitializeRingBuffer) {
  if (auto* gs = ziv::kernel::CurrentGraphicsSystem()) gs->InitializeRingBuffer(ctx.r3.u32, ctx.r4.u32);
}

PPC_FUNC(__imp__VdEnableRingBufferRPtrWriteBack) {
  if (auto* gs = ziv::kernel::CurrentGraphicsSystem()) gs->EnableReadPointerWriteBack(ctx.r3.u32);
}

PPC_FUNC(__imp__VdSetGraphicsInterruptCallback) {
  if (auto* gs = ziv::kernel::CurrentGraphicsSystem()) gs->SetInterruptCallback(ctx.r3.u32, ctx.r4.u32);
}
