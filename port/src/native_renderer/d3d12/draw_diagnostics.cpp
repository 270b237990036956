// The replay target's per-draw diagnostics: the tail of an issued draw (count, breadcrumb, FXAA trigger), the GPU
// breadcrumbs, the HDR watch and the mid-frame dump before a chosen draw.
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstring>

#include "base/logging.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_decoding.h"
#include "native_renderer/d3d12/frame_dumps.h"
#include "native_renderer/d3d12/frame_probes.h"
#include "native_renderer/d3d12/hdr_watch.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/replay/replay_target.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

namespace {
// Counts over the life of the process and is never reset here; DrawsIssued returns the running
// total.
std::atomic<uint64_t> g_draws_issued{0};

constexpr uint32_t kDeviceVertexShader = 0x3080;
constexpr uint32_t kDevicePixelShader = 0x3084;
constexpr uint64_t kGroundPixelKey = 0x1EFDCC2FE2C551A4ull;
// Component c of register r is at 0x1700 + 16 * r + 4 * c from the device, so c162 starts at
// 0x2120.
constexpr uint32_t kDevicePixelConstants = 0x1700;  // 16 bytes a register
constexpr uint32_t kFogTableSlot = 12;

// An unreadable address gives 0, the same as a word that holds 0; callers cannot tell the two
// apart.
uint32_t DeviceWord(uint8_t* guest_base, uint32_t device, uint32_t offset) {
  uint32_t value = 0;
  return ReadReplayedGuestBe32(guest_base, device + offset, value) ? value : 0;
}

// kx_native_dump_vs as a hexadecimal key; 0 when empty or not one.
uint64_t DumpVertexKey() {
  const std::string text = FLAGS_kx_native_dump_vs_storage_();
  uint64_t key = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key, 16);
  return error == std::errc() && end == text.data() + text.size() ? key : 0;
}
}  // namespace

uint64_t DrawsIssued() { return g_draws_issued.load(); }

// Completes a sample the caller has begun: adds the draw's pass, shader keys and buffers and
// stores it in the geometry observation. Does nothing unless a surface sequence is pending. `kind`
// steers what is added: 0 is a non-indexed draw, 1 an indexed one, and 2 takes no buffers from the
// command.
void D3D12ReplayTarget::SampleGeometry(GeometrySample sample, const graphics::guest::WorkBatch* batch,
                                       const graphics::guest::WorkCmd* cmd) {
  if (!surface_sequence_.pending) return;
  // The draw's own render-target binding was the last one the probe counted.
  sample.surface_draw = uint32_t(surface_sequence_.observed_draws == 0 ? 0 : surface_sequence_.observed_draws - 1);
  sample.pass = ReplayPassNumber.load(std::memory_order_relaxed);
  sample.vertex_shader = draws_.vertex_key();
  sample.pixel_shader = draws_.pixel_key();
  sample.suppressed = IsNoDrawFormat();
  // Fills the part that vertex and index buffers share. If no host buffer is found for the key,
  // the generation and version stay as the caller left them.
  auto host = [this](const BufferCapture& capture, GeometryBufferRecord& record) {
    record.declaration = capture.declaration;
    record.content_key = capture.key;
    record.address = capture.address;
    record.backing_bytes = capture.size;
    record.stride = capture.stride;
    record.action = uint32_t(capture.mode);
    if (const HostBuffer* buffer = vertex_streams_.Find(capture.key)) {
      record.host_generation = buffer->serial;
      record.version = buffer->upload_sequence;
    }
  };
  if (batch && cmd && sample.kind != 2) {
    // Holds the full number of plans although at most two are recorded below: with five plans,
    // stream_count is 5 and only streams[0] and streams[1] are filled.
    sample.stream_count = cmd->plan_count;
    for (uint32_t k = 0; k < std::min<uint32_t>(cmd->plan_count, 2); ++k) {
      // Added as size_t so that a large plan_first cannot wrap around and pass the bounds test.
      if (size_t(cmd->plan_first) + k >= batch->stream_plans.size()) break;
      const StreamPlan& plan = batch->stream_plans[cmd->plan_first + k];
      GeometryBufferRecord& record = sample.streams[k];
      host(plan.capture, record);
      record.slot = plan.stream;
      record.bytes = plan.fetch_size;
      // Replaces the stride that host() took from the capture with the one of the stream plan.
      record.stride = plan.stride;
      record.offset = plan.offset;
    }
    if (sample.kind == 1 && cmd->index_ok) {
      host(cmd->index_capture, sample.index);
      sample.index.bytes = cmd->index_size;
      sample.index.stride = cmd->index_32bit ? 4 : 2;
    }
  }
  // The probe samples only a non-indexed draw's first vertex, and only a FLOAT3 POSITION0.
  const GeometryProbe& probe = vertex_streams_.geometry_probe();
  if (sample.kind == 0 && probe.status != 0) {
    sample.position.layout = 6;  // float3_layout
    sample.position.type_word = 0x002A23B9;
    sample.position.value = probe.status;
    sample.position.vertex = probe.start_vertex;
    sample.position.local = {probe.x, probe.y, probe.z};
  }
  RecordGeometrySample(geometry_observation_, sample);
}

void D3D12ReplayTarget::NoteBufferFigures(CpuProfileReportState& state) const {
  vertex_streams_.NoteBufferFigures(FLAGS_kx_native_buffer_heap_pool, state);
}

// Runs after a draw has been issued. The counts and the breadcrumb come first, because the FXAA
// tests below leave early for nearly any ordinary draw.
void D3D12ReplayTarget::NoteDrawIssued() {
  g_draws_issued.fetch_add(1);
  if (trace_.state() == 1) ++trace_draws_;
  RecordGpuBreadcrumb("draw");
  // FXAA is triggered by the draw with the marker pixel shader, and only when no DLSS mode is
  // active.
  if (!options_.fxaa_enabled || dlss_.ActiveMode() != 0 || draws_.pixel_key() != kBenchmarkMarkerPixelKey) return;
  Surface* colour = binding_.colour[0];
  // FXAA needs a bound colour surface to work on; a depth surface or a no-draw format is passed
  // over.
  if (!colour || colour->is_depth() || IsNoDrawFormat()) return;
  fxaa_applied_ = ApplyFxaa(*colour);
}

// Stores the draw in the CPU ring and queues a GPU copy of its number. The copies go to offset 0
// of one buffer, so that word holds a single number, which ReportHang looks up in the ring.
void D3D12ReplayTarget::RecordGpuBreadcrumb(const char* label) {
  if (!FLAGS_kx_native_gpu_breadcrumbs) return;
  DrawBreadcrumb context;
  context.pass = ReplayPassNumber.load(std::memory_order_relaxed);
  context.vertex_shader = draws_.vertex_key();
  context.pixel_shader = draws_.pixel_key();
  context.frame = slots_.frame_number();
  context.operation = label;
  context.primitive_type = last_draw_kind_;
  context.primitive_count = last_draw_count_;
  const uint32_t n = RecordBreadcrumb(*breadcrumbs_, context);
  // Without the word the ring alone is kept. The number is copied in from upload memory behind the work recorded
  // so far: the device's immediate buffer writes (ID3D12GraphicsCommandList2::WriteBufferImmediate) are a no-op in
  // vkd3d 1.2, measured.
  UploadAllocation value;
  // The ring entry is already made here, so a failed upload allocation or a closed list loses only
  // the GPU's mark for this draw.
  if (!breadcrumb_buffer_ || !slots_.list_open() || !slots_.AllocateUpload(sizeof(n), sizeof(n), value)) return;
  std::memcpy(value.cpu, &n, sizeof(n));
  slots_.list()->CopyBufferRegion(breadcrumb_buffer_.Get(), 0, value.resource, value.offset, sizeof(n));
}

// Reads the HDR scene surface back in the middle of a frame and logs a line when the comparison
// with earlier scans yields one. It splits the frame's submission and waits for the GPU, so it is
// costly on each watched draw.
void D3D12ReplayTarget::WatchHdr(int32_t draw_index) {
  Surface* scene = nullptr;
  // Takes the first single-sampled RGBA16F colour surface of the watched size that is not a
  // resolve destination. The walk itself goes on, and `!scene` keeps later matches from replacing
  // it.
  surfaces_.ForEach([&](uint64_t, Surface& s) {
    if (!scene && !s.resolve_destination && !s.is_depth() && s.samples == 1 && s.width == kHdrWatchWidth &&
        s.height == kHdrWatchHeight && s.format == DXGI_FORMAT_R16G16B16A16_FLOAT) {
      scene = &s;
    }
  });
  if (!scene) return;
  // The frame so far first, then the copy behind it on the queue, waited for.
  slots_.SubmitMidFrame();
  // Command list state does not carry over to a new list, so the remembered binding must go;
  // otherwise the next draw could take its targets as still bound.
  ForgetRenderTargetBinding();
  ComPtr<ID3D12Resource> readback;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  uint32_t rows = 0;
  uint64_t row_bytes = 0;
  if (!ReadBack(scene->resource.Get(), scene->state, readback, footprint, rows, row_bytes)) {
    // A failed readback ends the watch for good, as BeforeDrawDiagnostics tests this flag first.
    hdr_watch_.finished = true;
    return;
  }
  D3D12_RESOURCE_DESC desc;
  readback->GetDesc(&desc);
  void* mapped = nullptr;
  const D3D12_RANGE range{0, SIZE_T(desc.Width)};
  if (FAILED(readback->Map(0, &range, &mapped))) return;
  int32_t x = -1, y = -1;
  ParseWatchXy(FLAGS_kx_native_watch_xy_storage_(), x, y);
  // Begins at the image and runs to the end of the buffer, so the scan's row offsets count from
  // the first texel.
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(mapped) + footprint.Offset,
                                       size_t(desc.Width - footprint.Offset));
  const HdrWatchScan scan =
      ScanHdrWatch(bytes, footprint.Footprint.RowPitch, scene->width, std::min(rows, scene->height), x, y);
  const D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
  const std::string line = hdr_watch_.Compare(scan, draw_index, draws_.vertex_key(), draws_.pixel_key());
  if (!line.empty()) ZIV_INFO(ziv::log::core(), "{}", line);
}

// Logs the ground shader's constants and its fog table. The constants are read from live device
// memory, the texture from the command's capture. Without a batch or command only the constants
// line appears.
void D3D12ReplayTarget::TraceGroundShader(uint8_t* guest_base, uint32_t device, const graphics::guest::WorkBatch* batch,
                                          const graphics::guest::WorkCmd* cmd) {
  static std::atomic<uint32_t> traced{0};
  // The counter is tested last, so only matching draws in an active trace use up the three traces
  // allowed per process.
  if (trace_.state() != 1 || draws_.pixel_key() != kGroundPixelKey || traced.fetch_add(1) >= 3) return;
  std::string constants;
  auto register_text = [&](uint32_t r) {
    float v[4];
    for (uint32_t c = 0; c < 4; ++c) {
      v[c] = std::bit_cast<float>(DeviceWord(guest_base, device, kDevicePixelConstants + 16 * r + 4 * c));
    }
    constants += fmt::format(" c{}=({:.4g},{:.4g},{:.4g},{:.4g})", r, v[0], v[1], v[2], v[3]);
  };
  for (uint32_t r : {162u, 164u, 165u, 175u, 177u, 178u, 189u, 190u}) register_text(r);
  for (uint32_t r = 24; r <= 33; ++r) register_text(r);
  for (uint32_t r = 64; r <= 66; ++r) register_text(r);
  ZIV_INFO(ziv::log::core(), "trace ground ps consts (pre-flush, pending ring {}):{} psloop0 {:08X} psbools {:08X} {:08X}",
           constant_shadow_.requests().size(), constants, DeviceWord(guest_base, device, 0x2760),
           DeviceWord(guest_base, device, 0x2710), DeviceWord(guest_base, device, 0x2714));
  // The fog table as the command captured it (live guest memory may hold a later frame's).
  const TextureSlotCapture* capture = nullptr;
  // Starts at 0 when there is no command, but the loop then never runs. The second bound keeps a
  // command's range inside the batch, and if a slot occurs twice the later entry wins.
  for (uint32_t i = cmd ? cmd->texture_first : 0;
       batch && cmd && i < cmd->texture_first + cmd->texture_count && i < batch->textures.size(); ++i) {
    if (batch->textures[i].slot == kFogTableSlot) capture = &batch->textures[i];
  }
  DecodedTexture fog;
  if (!capture || !capture->capture || !DecodeTexture(*capture->capture, fog, nullptr)) return;
  uint32_t fetch[6];
  // Six words of 4 bytes make a 24-byte fetch entry; slot 12 begins at 0x400 + 288 = 0x520.
  for (uint32_t i = 0; i < 6; ++i) fetch[i] = DeviceWord(guest_base, device, 0x400 + 24 * kFogTableSlot + 4 * i);
  std::string data;
  if (fog.dxgi_format == DXGI_FORMAT_R16G16B16A16_FLOAT && !fog.levels.empty()) {
    const DecodedLevel& level = fog.levels[0];
    for (uint32_t y = 0; y < level.height; ++y) {
      for (uint32_t x : {0u, 64u, 128u, 256u, 512u, 768u, 1024u, 1536u, 2047u}) {
        // A texel is four 16-bit halves, 8 bytes: column 64 lies 512 bytes into its row.
        const uint64_t at = level.offset + uint64_t(y) * level.row_pitch + uint64_t(x) * 8;
        // The column list reaches to 2047, so columns beyond a narrower table are left out, as are
        // texels past the decoded data.
        if (x >= level.width || at + 8 > fog.data.size()) continue;
        float v[4];
        for (uint32_t c = 0; c < 4; ++c) {
          uint16_t bits;
          std::memcpy(&bits, fog.data.data() + at + 2 * c, 2);
          v[c] = HalfBitsToFloat(bits);
        }
        data += fmt::format(" r{}x{}=({:.3f},{:.3f},{:.3f},{:.3f})", y, x, v[0], v[1], v[2], v[3]);
      }
    }
  }
  ZIV_INFO(ziv::log::core(),
           "trace fog table fetch {:08X} {:08X} {:08X} {:08X} {:08X} {:08X}: {}x{} dxgi {} map {:X} data{}", fetch[0],
           fetch[1], fetch[2], fetch[3], fetch[4], fetch[5], fog.width, fog.height, fog.dxgi_format,
           fog.component_mapping, data);
}

// Called ahead of a draw, so what it reads or dumps holds the work of the draws before it. The HDR
// watch runs first; the dump is then chosen by vertex shader key or by draw index.
void D3D12ReplayTarget::BeforeDrawDiagnostics(uint8_t* guest_base, uint32_t device, int32_t draw_index) {
  if (FLAGS_kx_native_watch_blue && !hdr_watch_.finished && slots_.frame_begun() && DumpFrameTimeReached() &&
      hdr_watch_.BeforeDraw(int64_t(slots_.frame_number()), draw_index)) {
    WatchHdr(draw_index);
  }
  bool vs_match = false;
  // Not looked up while an "after" dump is pending, since that one is due whatever shader comes
  // next.
  if (!dump_after_pending_ && !FLAGS_kx_native_dump_vs_storage_().empty()) {
    const uint64_t key = DumpVertexKey();
    const uint32_t vertex = DeviceWord(guest_base, device, kDeviceVertexShader);
    const uint32_t pixel = DeviceWord(guest_base, device, kDevicePixelShader);
    // Gives shaders that are not registered yet a chance to be found by the lookup below.
    TryRegisterInlineShaders(guest_base, vertex, pixel);
    // Both objects are checked but only a vertex-stage entry can match, so the slot an object sits
    // in does not decide its stage.
    for (uint32_t object : {vertex, pixel}) {
      const std::optional<ShaderRegistryEntry> entry = FindRegisteredShader(object);
      vs_match |= entry && entry->vertex == 1 && entry->key == key;
    }
  }
  // A negative setting turns the choice by index off.
  const bool by_index = FLAGS_kx_native_dump_before_draw >= 0 && FLAGS_kx_native_dump_before_draw == draw_index;
  if (!(vs_match || dump_after_pending_ || by_index) || dump_done_ || !slots_.frame_begun() ||
      !DumpFrameTimeReached()) {
    return;
  }
  // Kept in a local because the flag may change before the log line at the end needs it.
  const bool after = dump_after_pending_;
  DumpMidFrame(after ? "after_" : vs_match ? "before_" : fmt::format("d{}_", draw_index), 0);
  // A shader match takes two dumps: a match at draw 57 writes "before_" there, and draw 58, whose
  // start is the state after 57, writes "after_". Only then is dump_done_ set. A match by index
  // writes one dump and is done.
  if (vs_match) {
    dump_after_pending_ = true;
  } else {
    dump_done_ = true;
    dump_after_pending_ = false;
  }
  ZIV_INFO(ziv::log::core(), "native: dumped {} draw {}", after ? "after" : vs_match ? "before vs" : "before",
           draw_index);
}

}  // namespace aerolith::native
