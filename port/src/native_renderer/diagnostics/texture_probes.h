// Diagnostics that measure texture capture without changing what is drawn: the source probe (what copying and hashing
// texture sources costs and whether their bytes stay stable while read) and the hash replay (hashing the spans the
// untiler reads against hashing the merged ranges). Both write only log lines; their state is per thread and both
// stop by themselves after a bounded amount of work.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "native_renderer/capture/texture_capture.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

// KX_NATIVE_TEXTURE_REPLAY_START_FRAME: a decimal frame number up to 1000000; anything else gives 1800.
uint64_t ParseTextureReplayStartFrame(const char* text);
uint64_t TextureReplayStartFrame();  // read once
// KX_NATIVE_TEXTURE_SOURCE_PROBE and KX_NATIVE_TEXTURE_REPLAY: set, not empty, not starting with "0"; read once.
bool TextureSourceProbeEnabled();
bool TextureHashReplayEnabled();

// The page protection of the host page holding `address`, in the values the probe reports (0x01 no access, 0x02
// read-only, 0x04 read-write, 0x10 execute, 0x20 read and execute, 0x40 all three), 0 when it is not mapped.
uint32_t PageProtection(const void* address);

// The probe: whether this texture (of `total` bytes) is measured; every 32nd check of 1 to 4 MiB within the limits
// of 256 MiB copied, 1024 textures and 120 frames from the start frame. Reaching a limit logs the summary once.
bool SelectTextureSourceProbe(std::string_view api, uint64_t frame, uint64_t total);
// Copies and hashes the ranges three ways (the capture's own hash `original`, guest bytes again, the copies) and
// counts whether they agree.
void MeasureTextureSource(std::string_view api, uint64_t frame, const ziv::memory::Memory& memory,
                          std::span<const MemoryRange> ranges, uint32_t base, uint64_t original);

struct RangeHashCase {
  std::vector<std::span<const uint8_t>> level_spans, union_spans;
};
struct RangeHashMeasurement {
  bool ok = false;
  double median_a_us = 0, median_b_us = 0;
  uint64_t digest_a = 0, digest_b = 0;
};
// Times hashing the cases' spans of list A (`use_union_a` false: level spans) against list B, `trials` (3 to 15)
// times with `repetitions` hashings each; medians in microseconds per repetition.
RangeHashMeasurement MeasureRangeHashCase(std::span<const RangeHashCase> cases, TextureHashFunction hash,
                                          uint32_t repetitions, uint32_t trials, bool use_union_a = false);

// The hash replay: collects cases from the textures it is shown (from the start frame, bounded) and, once a limit
// is reached, measures them and logs the result.
void MaybeReplayTextureHash(const uint32_t fetch[6], uint64_t frame, std::string_view api,
                            const std::shared_ptr<const TextureCapture>& capture, const ziv::memory::Memory& memory);
void FinishTextureHashReplay(std::string_view api, uint64_t frame);

}  // namespace aerolith::native
