// Frame dumps of the Direct3D 12 frame end: when a whole-frame dump is due, the guest swaps whose output the A/B
// comparison dumps, and the raw files the dumps write (rows of the GPU copy, row pitch removed, no header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

// The guest swap numbers of kx_native_ab_swaps: comma-separated items, each read as std::stoull does in base 10
// (leading blanks and a sign accepted, stopping at the first non-digit); items without a number or out of range
// are skipped, duplicates kept.
std::vector<uint64_t> ParseAbSwapList(const std::string& text);

struct FrameDumpSettings {
  int32_t dump_after_pass = -1;
  int32_t dump_swap = 0;
  int32_t dump_before_draw = -1;
  int32_t dump_before_resolve = -1;
  bool dump_vs = false;  // a vertex shader is named
  bool watch_blue = false;
  double dump_frame_at_s = 0.0;
};
FrameDumpSettings FrameDumpSettingsFromFlags();
// Milliseconds since the first guest swap; 0 before it.
double GetMsSinceFirstSwap();
// Whether kx_native_dump_frame_at_s (above 0) has passed since the first guest swap: the mid-frame dumps and the
// HDR watch may run.
bool DumpFrameTimeReached();

// Whether the frame that ended with guest swap `swap` takes the one whole-frame dump of the process.
bool WholeFrameDumpDue(const FrameDumpSettings& settings, bool dump_done, uint64_t swap, double ms_since_first_swap);

// The dump at the end of a render pass. With kx_native_dump_after_pass 99 a series: every pass from the first pass
// 4 after kx_native_dump_frame_at_s on, each under its own prefix, until the frame end closes it; any other pass
// number dumps once after that pass, unless another dump is chosen.
enum class PassEndDump { kNone, kSeries, kSingle };
inline constexpr int32_t kDumpEveryPass = 99;
inline constexpr uint32_t kFirstSeriesPass = 4;
PassEndDump PassEndDumpDue(const FrameDumpSettings& settings, bool dump_done, bool series_started, uint32_t pass,
                           double ms_since_first_swap);

// One texture read back into a buffer: its footprint and the mapped bytes.
struct ReadbackImage {
  std::span<const uint8_t> bytes;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  uint32_t rows = 0;
  uint64_t row_bytes = 0;
};

// The file stem of a surface, made unique among the stems of one dump: "surf_%08X_%ux%u_%s" (EDRAM base, size,
// "color" or "depth"); surfaces on the same tiles at one size get their guest format appended, and surfaces that
// differ only in what the name does not show (samples, scale) their table key as well.
std::string UniqueSurfaceDumpStem(std::set<std::string>& taken, uint32_t edram_base, uint32_t width, uint32_t height,
                                  bool depth, uint32_t format_code, uint64_t key);

// Writes dir/name whole (a reader never sees a part of it): the image's rows without their pitch. False, logged,
// when the rows do not lie inside the bytes or the file cannot be written.
bool WriteRawDump(const std::filesystem::path& dir, const std::string& name, const ReadbackImage& image);

}  // namespace aerolith::native
