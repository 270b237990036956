// The guest's audio render-driver calls (kernel imports of the title): a client registers a callback that produces
// frames, and submits each frame it produced to its driver. They reach the kernel state's audio system.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace ziv::audio {

// The handle a registered client gets: a tag in the high half, the client's index in the low half.
inline constexpr uint32_t kRenderDriverHandleTag = 0x41440000;

}  // namespace ziv::audio

// r3 = guest address of the client record {u32 callback, u32 callback argument} (big-endian), r4 = guest address
// where the driver handle is stored. r3 becomes 0, or a failure status with nothing stored.
PPC_EXTERN_FUNC(__imp__XAudioRegisterRenderDriverClient);
// r3 = driver handle. r3 becomes 0, or 0xC000000D for a handle no client has.
PPC_EXTERN_FUNC(__imp__XAudioUnregisterRenderDriverClient);
// r3 = driver handle, r4 = guest address of the frame (6 channels of 256 big-endian floats, channel after
// channel). r3 becomes 0, or 0xC000000D for a handle no client has.
PPC_EXTERN_FUNC(__imp__XAudioSubmitRenderDriverFrame);
