// The game's device constant shadow (vertex c0..c255 at device + 0x700, pixel at + 0x1700, big-endian float4s) made
// whole while the command-stream mirror is off: ring constants that the game writes straight into its command ring
// and shader literals that it loads from a shader's definition table are copied into it. Inert with the mirror on.
// Every entry runs under the renderer's render lock, held by the caller.
#pragma once

#include <cstdint>
#include <vector>

namespace aerolith::native {

inline constexpr uint32_t kVertexConstantShadow = 0x700;
inline constexpr uint32_t kPixelConstantShadow = 0x1700;
inline constexpr uint32_t kConstantRegisters = 256;  // per stage

struct RingConstantRequest {
  uint8_t stage = 0;  // 0 vertex, any other value pixel
  uint8_t pad[3] = {};
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t ring_address = 0;
};
static_assert(sizeof(RingConstantRequest) == 16);

class ConstantShadow {
 public:
  struct Switches {
    bool pm4_mirror = true;      // kx_native_pm4_mirror
    bool ring_constants = true;  // kx_native_ring_constants
    bool trace = false;          // the frame trace is on and the "core" category logs info
    uint32_t pass = 0;           // for the trace
  };
  // The settings as they are now.
  static Switches Current(bool trace);

  // A ReserveInlineConstants that returned `ring_address`: kept when it is a run inside its bank.
  void NoteRingConstants(const Switches& switches, uint8_t stage, uint32_t first, uint32_t count,
                         uint32_t ring_address);
  // The kept runs copied from the ring into the shadow, oldest first; the list is emptied in every case.
  void FlushRingConstants(const Switches& switches, uint8_t* guest_base, uint32_t device);
  // Flushes the runs, then copies the literal constants of the shader at `shader` (its table read through the
  // capture view, its values from guest physical memory at `data_base` + offset) into the shadow.
  void NoteShaderLiterals(const Switches& switches, uint8_t* guest_base, uint32_t device, uint32_t shader,
                          uint32_t data_base);

  const std::vector<RingConstantRequest>& requests() const { return requests_; }

 private:
  std::vector<RingConstantRequest> requests_;
};

}  // namespace aerolith::native
