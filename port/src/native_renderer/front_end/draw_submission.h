// Host-side draw submission: for DrawVertices and DrawIndexedVertices, the host does what the game's device
// library would: reads the pending state of the guest device block, writes the changed state and the draw as PM4
// packets into the guest ring, advances the device's write pointer and clears its dirty masks. Anything it does
// not reproduce, or a ring without room, makes it decline with guest memory unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::native {

struct DrawArguments {
  bool indexed = false;
  uint32_t primitive_type = 0;
  uint32_t index_offset = 0;
  uint32_t count = 0;
  uint32_t start_index = 0;
  uint32_t index_buffer_word0 = 0;
  uint32_t index_buffer_address = 0;
};

inline constexpr uint32_t kDeviceBlockSize = 0x5700;
inline constexpr size_t kDrawStagingBytes = 12288;

enum class DrawOutcome : uint8_t { kSubmitted = 0, kUnsupportedState = 1, kRingFull = 2 };

// Builds the stream for the device block (host pointer to its guest bytes) and commits it into the ring span
// (host pointer of write + 4, hard limit - write bytes). guest_base/guest_limit: the view shader objects are read
// through (guest address a at guest_base + a, a + size <= guest_limit). reason: 1..16 on a refusal, 0 written.
DrawOutcome BuildDrawPackets(uint8_t* device, uint8_t* ring, uint32_t ring_bytes, const DrawArguments& args,
                             uint8_t* guest_base, uint32_t guest_limit, uint8_t& reason);

// Gates, ring checks and the build for the draw in the context (r3 the device); true when the draw went into the
// ring and the game's function must not run.
bool TryNativeDrawSubmission(PPCContext& ctx, uint8_t* base, bool indexed);

struct XdkDrawStats {
  uint64_t outcomes[3] = {};
  uint64_t reasons[17] = {};
  // Histograms of unsupported draws.
  uint64_t shader_masks[16] = {};  // by group A bits 52..49
  uint64_t large_count = 0;        // count >= 65536
  uint64_t device_flags = 0;       // +0x2A38 bit 1
  // Bit histograms in ascending bit order (so the lowest bit wins a tie): group A bit 8 then 49..63, group B
  // bit 0 then 60..63, group C 46..63.
  uint64_t state_bits[16] = {};
  uint64_t context_bits[5] = {};
  uint64_t misc_bits[18] = {};
  struct ShaderBranches {
    uint64_t simple = 0, cache = 0, direct = 0, unreadable = 0;
    uint64_t hit = 0, miss = 0, ps_alt = 0, program = 0;
  } branches[2];  // shader mask values D and F
  uint64_t mask3_signatures[256] = {};
  uint64_t mask3_modes[8] = {};
  uint64_t mask3_metadata_same = 0, mask3_metadata_diff = 0, mask3_ps_primary = 0, mask3_ps_alt = 0,
           mask3_unreadable = 0, mask3_rt_simple = 0, mask3_rt_complex = 0;
  bool ring_logged = false;
};
// This thread's statistics.
const XdkDrawStats& ThreadXdkDrawStats();

}  // namespace aerolith::native
