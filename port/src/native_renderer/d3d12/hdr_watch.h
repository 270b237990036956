// The HDR watch of the Direct3D 12 replay: before every draw of one watched frame the 1280x720 16-bit float scene
// target is read back and scanned for the title's marker pixels (sentinels below row 400, blue dashes of exactly
// 30.0) and a probe pixel; a change is logged with the operations seen since the last read, which names the draw
// that damaged the picture. The scan and the frame bookkeeping are here; the replay target reads the surface back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace aerolith::native {

inline constexpr uint32_t kHdrWatchWidth = 1280;
inline constexpr uint32_t kHdrWatchHeight = 720;
// A watched frame of fewer draws is not the scene: the next frame is watched instead.
inline constexpr int32_t kHdrWatchSceneDraws = 800;

// IEEE half-precision bits as a float.
float HalfBitsToFloat(uint16_t bits);

struct HdrWatchScan {
  int32_t sentinels = 0;
  int32_t first_x = -1, first_y = -1;  // of the first sentinel
  int32_t dashes = 0;
  std::array<float, 4> probe = {-1.0f, -1.0f, -1.0f, -1.0f};
};
// Scans `height` rows of `width` RGBA16F texels, row y at `bytes` + y x `row_pitch`. Sentinels only when the height
// is at least 401, from row 400 on: blue between 2 and 29.5 and above 8 times the larger of red and green. Dashes
// in every row: blue exactly 30.0 (0x4F80) with red and green 0. The probe texel when (probe_x, probe_y) lies inside.
// Rows that do not lie inside `bytes` are not scanned.
HdrWatchScan ScanHdrWatch(std::span<const uint8_t> bytes, uint64_t row_pitch, uint32_t width, uint32_t height,
                          int32_t probe_x, int32_t probe_y);

// kx_native_watch_xy as "%d,%d"; a field that does not match keeps -1 (no probe).
void ParseWatchXy(const std::string& text, int32_t& x, int32_t& y);

struct HdrWatchState {
  int64_t frame = -1;  // the watched frame, -1 none yet
  bool finished = false;
  int32_t sentinels = 0, dashes = 0;
  int32_t draws = 0;  // of the watched frame
  std::array<float, 4> probe = {-1.0f, -1.0f, -1.0f, -1.0f};
  std::string ops;  // noted since the last read

  // Before draw `draw_index` of frame `frame` (the watch's time has come): whether this draw is watched. A watched
  // frame that is over with fewer than kHdrWatchSceneDraws draws starts the watch again; with more it finishes it
  // (logging "native watch: frame done").
  bool BeforeDraw(int64_t frame, int32_t draw_index);
  // The scan of the draw about to be prepared: when it differs from the last one, the log line (with the shader
  // keys of the previous draw), and the scan becomes the last one. Empty when nothing changed.
  std::string Compare(const HdrWatchScan& scan, int32_t draw_index, uint64_t previous_vs, uint64_t previous_ps);
};

}  // namespace aerolith::native
