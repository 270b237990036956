// Reports that read back what the GPU left behind: which draw it finished last when a frame fence stalls (the draw
// breadcrumbs), and the results of the ray-tracing validation probes of a finished frame slot, with the captured
// visibility image written to a raw file. Replay thread only, under the render lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "d3d12/prelude.h"

namespace aerolith::native {

// Writes `rows` rows of `row_bytes` bytes, `stride` bytes apart from `offset` in `bytes`, each padded with zero
// bytes to `stride`. False, with nothing written, unless every byte to be read lies inside `bytes`; otherwise
// whether the stream is still good.
bool WriteStridedRows(std::ostream& stream, std::span<const uint8_t> bytes, uint32_t offset, uint32_t row_bytes,
                      uint32_t stride, uint32_t rows);

struct DrawBreadcrumb {
  uint32_t number = 0;  // 0: empty
  int32_t pass = 0;
  uint64_t vertex_shader = 0;
  uint64_t pixel_shader = 0;
  uint64_t frame = 0;
  const char* operation = "";
  uint32_t primitive_type = 0;
  uint32_t primitive_count = 0;
};

// What the draw path keeps while breadcrumbs are on: the record of draw n sits at n mod kRing, and the GPU writes
// the number of each completed draw into `word` (null until breadcrumbs started).
struct DrawBreadcrumbs {
  static constexpr uint32_t kRing = 4096;
  uint32_t recorded = 0;  // number of the last recorded draw; the first is 1
  std::array<DrawBreadcrumb, kRing> ring{};
  const volatile uint32_t* word = nullptr;
};
// Records the next breadcrumb (number `recorded` + 1, at that number AND kRing - 1 of the ring, so the 4097th
// takes the first one's entry) with its label (a literal of static lifetime) and context; returns its number.
uint32_t RecordBreadcrumb(DrawBreadcrumbs& crumbs, const DrawBreadcrumb& context);

// The frame fence stalled: logs the last completed draw and up to four pending ones after it, then watches the
// GPU six times, `sleep_ms(500)` apart. Nothing without breadcrumbs. The default sleep is the real one.
void ReportHang(const DrawBreadcrumbs& crumbs, ID3D12Device* device, ID3D12Fence* frame_fence,
                const std::function<void(uint32_t ms)>& sleep_ms = nullptr);

// Results of the ray-tracing validation probes recorded in one frame slot; each is read once (its marker or
// count is cleared before the readback is mapped).
struct RayProbeReadbacks {
  struct Visibility {
    uint64_t pending_bytes = 0;  // 0: nothing pending
    Microsoft::WRL::ComPtr<ID3D12Resource> readback;
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};  // one R32_FLOAT image
    uint64_t swap = 0;                               // guest swap it was recorded at
  } visibility;
  struct DepthAgreement {
    uint32_t samples = 0;  // 32-byte records: valid u32 @0, hit u32 @4, relative error f32 @28
    Microsoft::WRL::ComPtr<ID3D12Resource> readback;
  } depth_agreement;
  struct Rays {
    uint32_t count = 0;  // 32-byte records: hit u32 @0, instance u32 @4, primitive u32 @8, distance f32 @16
    Microsoft::WRL::ComPtr<ID3D12Resource> readback;
  } rays;
};

inline constexpr uint32_t kProbeRecordBytes = 32;
inline constexpr uint32_t kVisibilityDumpHeaderBytes = 16;

// The slot's fence has completed: logs what its probes found and, when `dump_dir` (UTF-8) is not empty, writes
// the visibility image to "rt_visibility_s{swap}.raw" there (whole or not at all).
void ReportCapturedRayProbe(RayProbeReadbacks& probes, const std::string& dump_dir);

}  // namespace aerolith::native
