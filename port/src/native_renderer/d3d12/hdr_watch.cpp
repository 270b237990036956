/*
 * Scans a read-back half-float image for two kinds of marker pixel and one probe texel, and keeps
 * the state that picks one frame to watch. BeforeDraw decides whether a draw belongs to that
 * frame; a ScanHdrWatch result then goes to Compare, which returns text only when it differs from
 * the stored result. Compare empties ops only when it reports, so a line carries what was noted
 * since the last reported change or restart.
 */
#include "native_renderer/d3d12/hdr_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/logging.h"

namespace aerolith::native {

namespace {
constexpr uint16_t kDashBlueBits = 0x4F80;  // 30.0
constexpr uint32_t kSentinelFirstRow = 400;
}  // namespace

float HalfBitsToFloat(uint16_t bits) {
  const uint32_t sign = uint32_t(bits >> 15) << 31;
  const uint32_t exponent = (bits >> 10) & 0x1F, mantissa = bits & 0x3FF;
  if (exponent == 0) {
    // Zero and subnormals have no implied leading one: the value is the mantissa times 2^-24.
    const float value = std::ldexp(float(mantissa), -24);
    return sign ? -value : value;
  }
  // 112 is the float bias 127 less the half bias 15. For 0x4F80 the exponent 19 becomes 131 and
  // the mantissa 0x380 adds 0.875, giving 16 x 1.875 = 30.0.
  const uint32_t out = exponent == 0x1F ? sign | 0x7F800000u | (mantissa << 13)
                                        : sign | ((exponent + 112) << 23) | (mantissa << 13);
  float value;
  std::memcpy(&value, &out, sizeof(value));
  return value;
}

HdrWatchScan ScanHdrWatch(std::span<const uint8_t> bytes, uint64_t row_pitch, uint32_t width, uint32_t height,
                          int32_t probe_x, int32_t probe_y) {
  HdrWatchScan scan;
  const uint64_t row_bytes = uint64_t(width) * 8;
  for (uint32_t y = 0; y < height; ++y) {
    const uint64_t start = uint64_t(y) * row_pitch;
    // The start is tested first, so the unsigned subtraction cannot wrap.
    if (start > bytes.size() || bytes.size() - start < row_bytes) break;
    const uint8_t* row = bytes.data() + start;
    for (uint32_t x = 0; x < width; ++x) {
      uint16_t h[4];
      std::memcpy(h, row + 8 * uint64_t(x), sizeof(h));
      const float r = HalfBitsToFloat(h[0]), g = HalfBitsToFloat(h[1]), b = HalfBitsToFloat(h[2]);
      // The upper bound of 29.5 keeps dash pixels, at 30.0, out of the sentinel count.
      if (height >= kSentinelFirstRow + 1 && y >= kSentinelFirstRow && b >= 2.0f && b <= 29.5f &&
          b > 8.0f * std::max(r, g)) {
        if (scan.sentinels++ == 0) scan.first_x = int32_t(x), scan.first_y = int32_t(y);
      }
      if (h[2] == kDashBlueBits && r == 0.0f && g == 0.0f) ++scan.dashes;
      // Compared as signed 64-bit values, so a probe of -1 matches no pixel.
      if (int64_t(x) == probe_x && int64_t(y) == probe_y) scan.probe = {r, g, b, HalfBitsToFloat(h[3])};
    }
  }
  return scan;
}

void ParseWatchXy(const std::string& text, int32_t& x, int32_t& y) {
  x = y = -1;
  std::sscanf(text.c_str(), "%d,%d", &x, &y);
}

bool HdrWatchState::BeforeDraw(int64_t current, int32_t draw_index) {
  if (finished) return false;
  if (frame >= 0 && frame != current) {
    if (draws < kHdrWatchSceneDraws) {
      frame = -1;
      probe = {-1.0f, -1.0f, -1.0f, -1.0f};
      ops.clear();
    } else {
      finished = true;
      ZIV_INFO(ziv::log::core(), "native watch: frame done ({} draws)", draws + 1);
      return false;
    }
  }
  // A watch begins only at draw 0, so a frame entered midway is passed over.
  if (frame < 0 && draw_index == 0) frame = current;
  if (frame != current) return false;
  draws = draw_index;
  return true;
}

std::string HdrWatchState::Compare(const HdrWatchScan& scan, int32_t draw_index, uint64_t previous_vs,
                                   uint64_t previous_ps) {
  if (scan.sentinels == sentinels && scan.dashes == dashes && scan.probe == probe) return {};
  std::string line = fmt::format(
      "native watch: before draw {} sentinel px {} -> {} dashes {} -> {} (first {},{}) probe ({:.3g} {:.3g} {:.3g} "
      "{:.3g}) -> ({:.3g} {:.3g} {:.3g} {:.3g}) ops since last read:{} | previous draw vs {:016X} ps {:016X}",
      draw_index, sentinels, scan.sentinels, dashes, scan.dashes, scan.first_x, scan.first_y, probe[0], probe[1],
      probe[2], probe[3], scan.probe[0], scan.probe[1], scan.probe[2], scan.probe[3], ops, previous_vs, previous_ps);
  sentinels = scan.sentinels;
  dashes = scan.dashes;
  probe = scan.probe;
  ops.clear();
  return line;
}

}  // namespace aerolith::native
