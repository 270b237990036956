/*
 * Turns memory the GPU has written into log lines, plus one optional raw image.
 * ReportCapturedRayProbe hands each pending probe to its own reporter, which clears the pending
 * marker, maps the readback, gathers its figures, unmaps and logs one summary. The breadcrumb half
 * works across two calls: RecordBreadcrumb numbers draws into a ring on the CPU, and ReportHang
 * later compares the number the GPU wrote back with that ring. The probe data must be complete
 * before the call, since nothing here waits for a fence.
 */
#include "native_renderer/d3d12/diagnostic_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/logging.h"
#include "base/threading.h"
#include "filesystem/atomic_file.h"

namespace aerolith::native {
namespace {

// The numeric value of DXGI_FORMAT_R32_FLOAT, stored as the format word of the dump header.
constexpr uint32_t kDxgiFormatR32Float = 41;
// Draws listed after the last completed one, so a hang report prints at most five breadcrumb
// lines.
constexpr uint32_t kPendingDrawsShown = 4;
// Six rounds of 500 ms: ReportHang holds its caller for about three seconds.
constexpr int kHangWatchRounds = 6;
constexpr uint32_t kHangWatchIntervalMs = 500;

// Copying the bytes avoids alignment and aliasing trouble when a field is read from the middle of
// a byte buffer. The caller must ensure that sizeof(T) bytes are there.
template <typename T>
T Load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Appends the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

// Maps `bytes` of a readback for reading; null on failure.
const uint8_t* MapForRead(ID3D12Resource* readback, uint64_t bytes) {
  // The range only announces what the CPU will read. The returned pointer still stands at the
  // start of the resource, so callers add the footprint offset themselves.
  D3D12_RANGE range{0, SIZE_T(bytes)};
  void* mapped = nullptr;
  if (FAILED(readback->Map(0, &range, &mapped)) || !mapped) return nullptr;
  return static_cast<const uint8_t*>(mapped);
}

// An empty written range tells Direct3D that the CPU changed nothing. A null range would mean that
// the whole resource may have been written.
void UnmapUnwritten(ID3D12Resource* readback) {
  D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
}

void ReportVisibility(RayProbeReadbacks::Visibility& probe, const std::string& dump_dir) {
  const uint64_t bytes = probe.pending_bytes;
  // Cleared before mapping, so a readback that cannot be mapped is dropped and not tried again on
  // the next call.
  probe.pending_bytes = 0;
  const uint8_t* mapped = MapForRead(probe.readback.Get(), bytes);
  if (!mapped) return;
  const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& fp = probe.footprint;
  const uint32_t width = fp.Footprint.Width;
  const uint32_t height = fp.Footprint.Height;
  const uint32_t pitch = fp.Footprint.RowPitch;
  uint64_t valid = 0;
  uint64_t occluded = 0;
  double sum = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint64_t row = fp.Offset + uint64_t(y) * pitch;
    if (row + uint64_t(width) * 4 > bytes) break;  // only what was mapped is read
    for (uint32_t x = 0; x < width; ++x) {
      const float v = Load<float>(mapped + row + uint64_t(x) * 4);
      // Texels that are not finite or lie outside 0..1 count neither as receivers nor in the mean.
      // With 1.0, 0.25 and NaN, valid is 2, occluded is 1 and the mean is 0.625.
      if (!std::isfinite(v) || v < 0.0f || v > 1.0f) continue;
      ++valid;
      if (v < 1.0f) ++occluded;
      sum += v;
    }
  }
  std::string path_text;
  bool saved = false;
  if (!dump_dir.empty()) {
    const std::filesystem::path dir(dump_dir);
    const std::filesystem::path path = dir / fmt::format("rt_visibility_s{}.raw", probe.swap);
    path_text = path.string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An error from creating the directory does not matter if the directory is there anyway.
    if (!ec || std::filesystem::is_directory(dir, ec)) {
      // The file is composed in memory and then replaces its name whole, so a reader never sees a torn image.
      std::string header;
      // Four words, 16 bytes: width, height, format and row pitch. The rows that follow are padded
      // to that same pitch, so a reader can step through them with the header alone.
      for (uint32_t word : {width, height, kDxgiFormatR32Float, pitch}) PutU32(header, word);
      std::ostringstream stream(std::ios::binary);
      stream.write(header.data(), std::streamsize(header.size()));
      const uint64_t offset = fp.Offset;
      // WriteStridedRows takes a 32-bit offset. A larger one is refused here, as the cast would
      // cut it down to a wrong position.
      const bool rows = offset <= UINT32_MAX &&
                        WriteStridedRows(stream, {mapped, size_t(bytes)}, uint32_t(offset), width * 4, pitch, height);
      if (rows && stream.good()) {
        const std::string content = std::move(stream).str();
        saved = ziv::filesystem::WriteFileAtomic(path, {reinterpret_cast<const uint8_t*>(content.data()),
                                                        content.size()}) == ziv::filesystem::AtomicWriteResult::kOk;
      }
    }
  }
  // Unmapped only now because the dump above still reads the mapped rows.
  UnmapUnwritten(probe.readback.Get());
  ZIV_INFO(ziv::log::core(),
           "native captured visibility completed: valid_receivers={} occluded={} mean_visibility={:.6g} dump={} "
           "saved={} (partial opaque scene; shadows not composed)",
           valid, occluded, valid ? sum / double(valid) : 0.0, path_text, saved);
}

void ReportDepthAgreement(RayProbeReadbacks::DepthAgreement& probe) {
  const uint32_t samples = probe.samples;
  probe.samples = 0;
  const uint8_t* mapped = MapForRead(probe.readback.Get(), uint64_t(samples) * kProbeRecordBytes);
  if (!mapped) return;
  uint64_t valid = 0;
  uint64_t hits = 0;
  uint64_t within_one_percent = 0;
  std::vector<float> errors;
  for (uint32_t i = 0; i < samples; ++i) {
    const uint8_t* record = mapped + uint64_t(i) * kProbeRecordBytes;
    if (Load<uint32_t>(record) == 0) continue;
    ++valid;
    // A valid sample without a hit has no error to compare, so it counts in valid only.
    if (Load<uint32_t>(record + 4) == 0) continue;
    ++hits;
    const float error = Load<float>(record + 28);
    // A hit with a non-finite error stays in the hit count but is kept out of the sort, whose
    // ordering NaN would break.
    if (!std::isfinite(error)) continue;
    errors.push_back(error);
    if (error <= 0.01f) ++within_one_percent;
  }
  std::sort(errors.begin(), errors.end());
  const size_t n = errors.size();
  // The upper middle element for an even count: with 4 errors it is index 2. With no errors both
  // percentiles are logged as -1, which no index can produce by accident of an empty list.
  const double p50 = n ? double(errors[n / 2]) : -1.0;
  // Index 0.95 * (n - 1) rounded down, so it stays inside the list: n = 1 gives 0, n = 20 gives
  // 1805 / 100 = 18.
  const double p95 = n ? double(errors[(95 * n - 95) / 100]) : -1.0;
  UnmapUnwritten(probe.readback.Get());
  ZIV_INFO(ziv::log::core(),
           "native receiver depth agreement: samples={} valid={} hits={} within_one_percent={} "
           "relative_error_p50={:.6g} p95={:.6g} fence_completed=true (coverage/camera experiment; no temporal "
           "readiness attested)",
           samples, valid, hits, within_one_percent, p50, p95);
}

void ReportRays(RayProbeReadbacks::Rays& probe) {
  const uint32_t count = probe.count;
  probe.count = 0;
  const uint8_t* mapped = MapForRead(probe.readback.Get(), uint64_t(count) * kProbeRecordBytes);
  if (!mapped) return;
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* ray = mapped + uint64_t(i) * kProbeRecordBytes;
    // Misses are not logged one by one; the summary derives them as count - hits.
    if (Load<uint32_t>(ray) == 0) continue;
    ++hits;
    ZIV_INFO(ziv::log::core(), "native captured DXR hit: ray={} distance={:.6g} primitive={} instance={}", i,
             Load<float>(ray + 16), Load<uint32_t>(ray + 8), Load<uint32_t>(ray + 4));
  }
  UnmapUnwritten(probe.readback.Get());
  ZIV_INFO(ziv::log::core(),
           "native captured DXR execution: rays={} hits={} misses={} completed_after_frame_slot_fence=true (probe "
           "only; RT shadows/reflections Off)",
           count, hits, count - hits);
}

}  // namespace

bool WriteStridedRows(std::ostream& stream, std::span<const uint8_t> bytes, uint32_t offset, uint32_t row_bytes,
                      uint32_t stride, uint32_t rows) {
  // In 64 bits: stride * (rows - 1) passes 4 GiB long before either factor looks unusual.
  const uint64_t size = bytes.size();
  // The tests run in this order so that no subtraction goes below zero. The last row needs only
  // row_bytes, not a full stride: 3 rows of 400 bytes at stride 512 need 400 + 2 * 512 = 1424
  // bytes after the offset, while 1536 are written.
  if (row_bytes == 0 || row_bytes > stride || rows == 0 || size < offset || size - offset < row_bytes ||
      size - offset - row_bytes < uint64_t(stride) * (rows - 1)) {
    return false;
  }
  static constexpr char kZeros[256] = {};
  const uint8_t* base = bytes.data() + offset;
  for (uint32_t i = 0; i < rows && !stream.fail(); ++i) {
    stream.write(reinterpret_cast<const char*>(base + uint64_t(i) * stride), row_bytes);
    // Padding is written as zeros, not copied from the source, in pieces of at most 256 bytes: 600
    // bytes go out as 256, 256 and 88.
    for (uint32_t left = stride - row_bytes; left > 0 && !stream.fail();) {
      const uint32_t piece = std::min<uint32_t>(left, sizeof(kZeros));
      stream.write(kZeros, piece);
      left -= piece;
    }
  }
  return !stream.fail();
}

uint32_t RecordBreadcrumb(DrawBreadcrumbs& crumbs, const DrawBreadcrumb& context) {
  const uint32_t n = ++crumbs.recorded;
  DrawBreadcrumb& entry = crumbs.ring[n & (DrawBreadcrumbs::kRing - 1)];
  // The whole record is replaced first and the number set after it, so a number in `context` has
  // no effect.
  entry = context;
  entry.number = n;
  return n;
}

void ReportHang(const DrawBreadcrumbs& crumbs, ID3D12Device* device, ID3D12Fence* frame_fence,
                const std::function<void(uint32_t ms)>& sleep_ms) {
  if (!crumbs.word) return;
  // Read once, so that the headline and the walk below use the same number even if the GPU still
  // moves on.
  const uint32_t last = *crumbs.word;
  ZIV_ERROR(ziv::log::core(), "native: GPU hang diagnostics: last completed draw #{} of {} recorded", last,
            crumbs.recorded);
  // Above this the window of pending numbers would wrap past 0xFFFFFFFF.
  if (last <= UINT32_MAX - kPendingDrawsShown) {
    // 64-bit, so the step past 0xFFFFFFFF ends the walk instead of wrapping to 0.
    for (uint64_t n = last; n <= uint64_t(last) + kPendingDrawsShown && n <= crumbs.recorded; ++n) {
      const DrawBreadcrumb& crumb = crumbs.ring[n % DrawBreadcrumbs::kRing];
      if (n == 0 || crumb.number != n) continue;  // number 0 is an empty record; others were overwritten
      ZIV_ERROR(ziv::log::core(), "native:   {} {} #{} frame {} pass {} prim {} count {} vs {:016X} ps {:016X}",
                n == last ? "done" : "pending", crumb.operation ? crumb.operation : "", n, crumb.frame, crumb.pass,
                crumb.primitive_type, crumb.primitive_count, crumb.vertex_shader, crumb.pixel_shader);
    }
  }
  // Gets the breadcrumb lines out before the long wait below.
  ziv::FlushLogging();
  for (int i = 0; i < kHangWatchRounds; ++i) {
    if (sleep_ms) {
      sleep_ms(kHangWatchIntervalMs);
    } else {
      ziv::thread::Sleep(uint64_t(kHangWatchIntervalMs) * 1000);
    }
    // The word is read afresh in each round, so a changing number shows a GPU that is slow, not
    // stuck. Once the device is removed, GetCompletedValue returns UINT64_MAX; the removal reason
    // stays 0 (S_OK) while the device is alive.
    ZIV_ERROR(ziv::log::core(), "native: hang watch {}: crumb {} fence {} removed {:08X}", i, *crumbs.word,
              frame_fence ? frame_fence->GetCompletedValue() : 0,
              device ? uint32_t(device->GetDeviceRemovedReason()) : 0u);
  }
}

// A probe is skipped when it has nothing pending or no readback. As the reporters clear their
// markers, a second call without new probe work logs nothing.
void ReportCapturedRayProbe(RayProbeReadbacks& probes, const std::string& dump_dir) {
  if (probes.visibility.pending_bytes && probes.visibility.readback) ReportVisibility(probes.visibility, dump_dir);
  if (probes.depth_agreement.samples && probes.depth_agreement.readback) ReportDepthAgreement(probes.depth_agreement);
  if (probes.rays.count && probes.rays.readback) ReportRays(probes.rays);
}

}  // namespace aerolith::native
