// The console kernel's video-driver calls the title makes: the display mode, and the hand-over of the command
// ring, the read-pointer write-back and the graphics interrupt callback to the graphics system.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace ziv::kernel {

// The console's video mode record; every word big-endian as guest code reads it.
struct X_VIDEO_MODE {
  uint32_t display_width;
  uint32_t display_height;
  uint32_t is_interlaced;
  uint32_t is_widescreen;
  uint32_t is_hi_def;
  uint32_t refresh_rate;  // float bits
  uint32_t video_standard;
  uint32_t unknown_0x8a;
  uint32_t unknown_0x01;
  uint32_t reserved[3];
};
static_assert(sizeof(X_VIDEO_MODE) == 48);

// The window the game renders for: 1280 x 720 at 60 Hz, progressive, widescreen.
void VdQueryVideoMode(X_VIDEO_MODE* mode);

}  // namespace ziv::kernel

// Guest-callable forms (r3 and r4 are the arguments, as the kernel's exports take them): the video mode into the
// record at r3; the ring at physical r3 of 2^(r4+3) bytes; the write-back of the read pointer to physical r3; the
// interrupt callback r3 with user data r4.
PPC_EXTERN_FUNC(__imp__VdQueryVideoMode);
PPC_EXTERN_FUNC(__imp__VdInitializeRingBuffer);
PPC_EXTERN_FUNC(__imp__VdEnableRingBufferRPtrWriteBack);
PPC_EXTERN_FUNC(__imp__VdSetGraphicsInterruptCallback);
