/*
 * Decides when a frame dump is due and turns read-back textures into raw files. The flags are
 * copied into a FrameDumpSettings, and the two "due" functions judge from that struct and their
 * arguments, so the caller has to keep `dump_done` and `series_started` between calls.
 * DumpFrameTimeReached instead reads its flag and the clock directly. For the output,
 * UniqueSurfaceDumpStem picks a name against the set of stems already taken, and WriteRawDump
 * builds the whole file in memory before anything reaches the disk.
 */
#include "native_renderer/d3d12/frame_dumps.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

#include "base/logging.h"
#include "filesystem/atomic_file.h"
#include "native_renderer/d3d12/diagnostic_reports.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer_settings.h"

namespace aerolith::native {

std::vector<uint64_t> ParseAbSwapList(const std::string& text) {
  std::vector<uint64_t> list;
  size_t position = 0;
  while (position < text.size()) {
    const size_t comma = text.find(',', position);
    // "1,,x,7" gives {1, 7}: the empty item and "x" both make std::stoull throw
    // std::invalid_argument, which like std::out_of_range is a std::logic_error. A minus sign
    // wraps, so "-1" becomes the largest uint64_t.
    const std::string item = text.substr(position, comma == std::string::npos ? std::string::npos : comma - position);
    try {
      list.push_back(std::stoull(item, nullptr, 10));
    } catch (const std::logic_error&) {
      // No number, or out of range: skipped.
    }
    if (comma == std::string::npos) break;
    position = comma + 1;
  }
  return list;
}

FrameDumpSettings FrameDumpSettingsFromFlags() {
  FrameDumpSettings s;
  s.dump_after_pass = FLAGS_kx_native_dump_after_pass;
  s.dump_swap = FLAGS_kx_native_dump_swap;
  s.dump_before_draw = FLAGS_kx_native_dump_before_draw;
  s.dump_before_resolve = FLAGS_kx_native_dump_before_resolve;
  s.dump_vs = !FLAGS_kx_native_dump_vs_storage_().empty();
  s.watch_blue = FLAGS_kx_native_watch_blue;
  s.dump_frame_at_s = FLAGS_kx_native_dump_frame_at_s;
  return s;
}

// A stored time of 0 stands for "no swap yet". The subtraction is done on integers, so converting
// to double loses no precision of the large clock values.
double GetMsSinceFirstSwap() {
  const int64_t first = FirstSwapTimeNs.load();
  if (first == 0) return 0.0;
  return double(GetSteadyNs() - first) / 1e6;
}

bool DumpFrameTimeReached() {
  return FLAGS_kx_native_dump_frame_at_s > 0 && GetMsSinceFirstSwap() >= FLAGS_kx_native_dump_frame_at_s * 1000.0;
}

bool WholeFrameDumpDue(const FrameDumpSettings& s, bool dump_done, uint64_t swap, double ms_since_first_swap) {
  // After a pass the pass-end replay dumps instead.
  if (s.dump_after_pass >= 0 || dump_done) return false;
  // The sign test precedes the cast, since a negative setting would turn into a huge swap number.
  // A swap chosen here wins over the time rule below, which applies with no other dump selected.
  if (s.dump_swap > 0 && uint64_t(s.dump_swap) == swap) return true;
  return s.dump_before_draw < 0 && s.dump_before_resolve < 0 && !s.dump_vs && !s.watch_blue && s.dump_frame_at_s > 0 &&
         ms_since_first_swap >= s.dump_frame_at_s * 1000.0;
}

PassEndDump PassEndDumpDue(const FrameDumpSettings& s, bool dump_done, bool series_started, uint32_t pass,
                           double ms_since_first_swap) {
  // Both modes need a positive dump time: with `dump_frame_at_s` at 0 a pass number alone dumps
  // nothing.
  if (dump_done || s.dump_frame_at_s <= 0 || ms_since_first_swap < s.dump_frame_at_s * 1000.0) {
    return PassEndDump::kNone;
  }
  if (s.dump_after_pass == kDumpEveryPass) {
    // If the time is reached during pass 6, nothing is dumped until pass 4 comes round again; from
    // then on `series_started` lets passes 5, 6 and so on through.
    return pass == kFirstSeriesPass || series_started ? PassEndDump::kSeries : PassEndDump::kNone;
  }
  // Compared wide: the default -1 (off) matches no pass number the guest sends.
  if (s.dump_before_draw >= 0 || s.dump_vs || s.dump_before_resolve >= 0 || s.watch_blue ||
      int64_t(pass) != int64_t(s.dump_after_pass)) {
    return PassEndDump::kNone;
  }
  return PassEndDump::kSingle;
}

// Three colour surfaces of format 6 at base 0 and 1280x720 get "surf_00000000_1280x720_color",
// then the same with "_f6", then with "_f6_k1A" for key 0x1A. The last form is not tested against
// the set, so its uniqueness rests on the key.
std::string UniqueSurfaceDumpStem(std::set<std::string>& taken, uint32_t edram_base, uint32_t width, uint32_t height,
                                  bool depth, uint32_t format_code, uint64_t key) {
  std::string stem = fmt::format("surf_{:08X}_{}x{}_{}", edram_base, width, height, depth ? "depth" : "color");
  if (taken.insert(stem).second) return stem;
  stem += fmt::format("_f{}", format_code);
  if (taken.insert(stem).second) return stem;
  stem += fmt::format("_k{:X}", key);
  taken.insert(stem);
  return stem;
}

bool WriteRawDump(const std::filesystem::path& dir, const std::string& name, const ReadbackImage& image) {
  std::ostringstream stream(std::ios::binary);
  const uint64_t pitch = image.footprint.Footprint.RowPitch;
  // Sizes and offsets are checked against 32 bits before they are narrowed for WriteStridedRows. A
  // row size of 0 fails, while 0 rows with a valid row size gives an empty file.
  bool rows = image.row_bytes > 0 && image.row_bytes <= UINT32_MAX;
  for (uint32_t y = 0; rows && y < image.rows; ++y) {
    // Each row is written by its own call, which drops the padding: with pitch 1024 and 1000 bytes
    // a row, row 2 starts 2048 bytes after the footprint's offset but lands at byte 2000 of the
    // file.
    const uint64_t offset = image.footprint.Offset + uint64_t(y) * pitch;
    rows = offset <= UINT32_MAX && WriteStridedRows(stream, image.bytes, uint32_t(offset), uint32_t(image.row_bytes),
                                                    uint32_t(image.row_bytes), 1);
  }
  if (!rows || !stream.good()) {
    ZIV_WARN(ziv::log::core(), "native: cannot write dump {}/{}", dir.string(), name);
    return false;
  }
  const std::string content = std::move(stream).str();
  if (ziv::filesystem::WriteFileAtomic(dir / name, {reinterpret_cast<const uint8_t*>(content.data()),
                                                    content.size()}) != ziv::filesystem::AtomicWriteResult::kOk) {
    ZIV_WARN(ziv::log::core(), "native: incomplete dump {}/{}", dir.string(), name);
    return false;
  }
  return true;
}

}  // namespace aerolith::native
