#include "native_renderer/d3d12/rt_draws.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/rt_capture.h"
#include "native_renderer/rt_geometry.h"
#include "native_renderer/rt_shadows.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

namespace {

constexpr uint32_t kUsagePosition = 0;

// The structure's vertex format of a position element's guest type; UNKNOWN when refused.
DXGI_FORMAT RtPositionFormat(uint32_t type) {
  switch (MapDeclType(type).format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R32G32B32_FLOAT:
      return DXGI_FORMAT_R32G32B32_FLOAT;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return DXGI_FORMAT_R16G16B16A16_FLOAT;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

bool RtAbHides(uint64_t vertex_shader, const void* context) {
  const auto* self = static_cast<const std::pair<const RtFrameSettings*, uint64_t>*>(context);
  return RtAbHidesVertexShader(*self->first, self->second, vertex_shader);
}

}  // namespace

RtFrameOptions RtOptionsOf(const GraphicsOptionsSnapshot& snapshot, bool dxr) {
  RtFrameOptions o;
  o.dxr = dxr;
  o.rt_shadows = snapshot.requested[kRowRtShadows];
  o.shadow_softness = snapshot.requested[1];
  o.character_shadows = snapshot.requested[2];
  o.rt_reflections = snapshot.requested[kRowRtReflections];
  return o;
}

void RtDraws::UseDxrCommands(std::unique_ptr<DxrCommands> dxr, RtBufferSource* buffers) {
  dxr_ = std::move(dxr);
  buffers_ = buffers;
  injected_ = true;
  queried_ = true;
}

void RtDraws::NoteFrame() {
  RtCityFrame& frame = host_->city_frame();
  frame.swap = int64_t(swap_);
  frame.exclude_sources = FLAGS_kx_rt_exclude_sources;
  frame.ab_swap = RtIsAbSwap(settings_, swap_);
  frame.hide_all = RtIsAbHideSwap(settings_, swap_);
  frame.alpha_test = FLAGS_kx_rt_alpha_test && !frame.hide_all;
  ab_context_ = {&settings_, swap_};
  frame.ab_hides = &RtAbHides;
  frame.ab_context = &ab_context_;
}

void RtDraws::BeginFrame(const RtDrawDevice& device, const GraphicsOptionsSnapshot& options, uint64_t swap,
                         bool dxr11) {
  device_ = device;
  swap_ = swap;
  const bool requested = options.requested[kRowRtShadows] == 1 || options.requested[kRowRtReflections] == 1;
  if (requested && !queried_) {
    queried_ = true;
    if (dxr11) dxr_ = QueryDxrCommands(device.device, device.list, device.heap, device.descriptor_size);
    // Without the interface RT is not available: the frames render as without RT.
    if (!dxr_) ZIV_WARN(ziv::log::core(), "native: rt shadows: no DXR device/command list");
  }
  options_ = RtOptionsOf(options, dxr_ != nullptr);
  // Read once a frame: the update runs for every draw.
  settings_ = CurrentRtFrameSettings();
  if (host_) {
    host_->set_list(device.list);
    host_->set_dxr(dxr_.get());
    NoteFrame();
  }
}

void RtDraws::UpdateFrame(uint64_t vertex_shader, const float* vertex_constants) {
  if (!device_.device || !vertex_constants) return;
  if (!host_) {
    host_ = std::make_unique<RtDeviceFrameHost>(device_.device, device_.list, device_.heap, device_.descriptor_size,
                                                device_.upload, dxr_.get(), buffers_);
    host_->set_list(device_.list);
    NoteFrame();
  }
  update_.Update({vertex_shader, vertex_constants}, options_, settings_, swap_, *host_);
}

bool RtDraws::BuildMesh(const D3D12_RAYTRACING_GEOMETRY_DESC& geometry, uint64_t key) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs = {};
  inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
  inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
  inputs.NumDescs = 1;
  inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  inputs.pGeometryDescs = &geometry;
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info = {};
  dxr_->GetPrebuildInfo(inputs, info);
  if (info.ResultDataMaxSizeInBytes == 0) return false;
  RtBufferSource& buffers = host_->buffers();
  if (!scratch_ || scratch_size_ < info.ScratchDataSizeInBytes) {
    if (scratch_) buffers.DeferRelease(std::move(scratch_));
    scratch_size_ = std::max<uint64_t>(info.ScratchDataSizeInBytes, 4u << 20);
    scratch_ = buffers.Default(scratch_size_, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    if (!scratch_) {
      scratch_size_ = 0;
      return false;
    }
  }
  ComPtr<ID3D12Resource> structure =
      buffers.Default(info.ResultDataMaxSizeInBytes, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
  if (!structure) return false;
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build = {};
  build.Inputs = inputs;
  build.DestAccelerationStructureData = structure->GetGPUVirtualAddress();
  build.ScratchAccelerationStructureData = scratch_->GetGPUVirtualAddress();
  dxr_->Build(build);
  buffers.UavBarrier(structure.Get());
  MeshBuffers& kept = mesh_buffers_[key];
  if (kept.structure) buffers.DeferRelease(std::move(kept.structure));
  kept.structure = std::move(structure);
  return true;
}

void RtDraws::CaptureIndexedDraw(uint64_t vs, const float* c, const RtIndexedDrawInput& draw) {
  if (!options_.active() || !host_ || !c) return;
  ++counters_.indexed;
  if (last_diagnostic_swap_ < 0 || int64_t(swap_) >= last_diagnostic_swap_ + 600) {
    last_diagnostic_swap_ = int64_t(swap_);
    const RtCaptureCounters& n = counters_;
    ZIV_INFO(ziv::log::core(),
             "native: rt capture diag: indexed triangle draws {}, not receiver {}, no world {}, no position {}, bad "
             "args {}, skinned {}, format {}, captured {} (full scene {}, strip meshes {}), budget {}, meshes {}, "
             "instances {}",
             n.indexed, n.not_receiver, n.no_world, n.no_position, n.bad_args, n.skinned, n.skipped_format,
             n.captured, n.full_scene, n.strip_meshes, n.budget, host_->city().meshes().size(),
             host_->city().instances().size());
  }
  const RtIndexedDraw route =
      RtClassifyIndexedDraw(vs, draw.index_gpu != 0, draw.count, draw.base_vertex, draw.strip, FLAGS_kx_rt_full_scene);
  switch (route.route) {
    case RtDrawRoute::kBadArgs:
      ++counters_.bad_args;
      return;
    case RtDrawRoute::kCape:
      // The cape's stream-output capture is not built: the draw is only counted.
      ++counters_.cape;
      return;
    case RtDrawRoute::kNotReceiver:
      ++counters_.not_receiver;
      return;
    case RtDrawRoute::kNoWorld:
      ++counters_.no_world;
      return;
    case RtDrawRoute::kSkinned:
      ++counters_.skinned;
      return;
    case RtDrawRoute::kIgnored:
      return;
    case RtDrawRoute::kWorld:
      break;
  }
  if (route.full_scene) ++counters_.full_scene;

  // The position element of the first stream that has one.
  const graphics::guest::DeclElement* position = nullptr;
  const RtStream* stream = nullptr;
  for (const RtStream& s : draw.streams) {
    for (const auto& e : draw.elements) {
      if (e.stream == s.stream && e.usage == kUsagePosition && e.usage_index == 0) {
        position = &e;
        break;
      }
    }
    if (position) {
      stream = &s;
      break;
    }
  }
  if (!position) {
    ++counters_.no_position;
    return;
  }
  const DXGI_FORMAT format = RtPositionFormat(position->type);
  if (format == DXGI_FORMAT_UNKNOWN) {
    ++counters_.skipped_format;
    return;
  }
  ++counters_.captured;

  const uint64_t mesh_key = RtIndexedMeshKey(stream->key, stream->offset, stream->stride, position->offset,
                                             draw.index_key, draw.start, draw.count, draw.base_vertex, draw.strip);
  RtCityInstance instance;
  instance.mesh_key = mesh_key;
  std::memcpy(instance.transform, c + route.world_register * 4, sizeof(instance.transform));
  instance.vertex_shader = vs;
  instance.sources = route.sources;

  RtCityScene& city = host_->city();
  if (!city.meshes().count(mesh_key)) {
    if (build_swap_ != int64_t(swap_)) build_swap_ = int64_t(swap_), builds_in_swap_ = 0;
    if (int32_t(builds_in_swap_) >= FLAGS_kx_rt_builds_per_frame) {
      ++counters_.budget;
      return;
    }
    const uint64_t first = uint64_t(draw.base_vertex) * stream->stride + position->offset;
    if (stream->gpu == 0 || stream->stride == 0 || first >= stream->size) return;
    D3D12_RAYTRACING_GEOMETRY_DESC geometry = {};
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    geometry.Flags = D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
    D3D12_RAYTRACING_GEOMETRY_TRIANGLES_DESC& t = geometry.Triangles;
    t.VertexFormat = format;
    t.VertexBuffer.StartAddress = stream->gpu + stream->offset + first;
    t.VertexBuffer.StrideInBytes = stream->stride;
    t.VertexCount = uint32_t((stream->size - first) / stream->stride);
    const uint32_t index_bytes = draw.index_32bit ? 4 : 2;
    uint32_t triangles = 0;
    if (!draw.strip) {
      t.IndexFormat = draw.index_32bit ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
      t.IndexBuffer = draw.index_gpu + uint64_t(draw.start) * index_bytes;
      t.IndexCount = draw.count / 3 * 3;
      triangles = t.IndexCount / 3;
    } else {
      // The strip as a 32-bit list, read from the guest's (big-endian) index data.
      const uint64_t begin = uint64_t(draw.start) * index_bytes, bytes = uint64_t(draw.count) * index_bytes;
      if (begin + bytes > draw.index_size) return;
      const uint8_t* p = graphics::guest::ResolveCapturedAddress(
          draw.guest_base, uint32_t(ziv::memory::Memory::kPhysicalWindowBase + draw.index_address + begin),
          uint32_t(bytes));
      thread_local std::vector<uint32_t> strip;
      strip.resize(draw.count);
      for (uint32_t i = 0; i < draw.count; ++i) {
        const uint8_t* q = p + i * index_bytes;
        strip[i] = draw.index_32bit ? uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3]
                                    : uint32_t(q[0]) << 8 | q[1];
      }
      const std::vector<uint32_t> list =
          RtStripToList(strip, draw.index_32bit ? 0xFFFFFFFFu : 0xFFFFu, draw.restart);
      UploadAllocation slice;
      if (list.empty() || !device_.upload(list.size() * 4, 16, slice)) return;
      std::memcpy(slice.cpu, list.data(), list.size() * 4);
      t.IndexFormat = DXGI_FORMAT_R32_UINT;
      t.IndexBuffer = slice.gpu;
      t.IndexCount = uint32_t(list.size());
      triangles = t.IndexCount / 3;
      ++counters_.strip_meshes;
    }
    if (!dxr_ || !BuildMesh(geometry, mesh_key)) return;
    ++builds_in_swap_;
    ++counters_.new_meshes;
    RtCityMesh mesh;
    mesh.structure = mesh_buffers_[mesh_key].structure->GetGPUVirtualAddress();
    mesh.triangles = triangles;
    mesh.last_used = int64_t(swap_);
    city.AddMesh(mesh_key, mesh);
  }
  city.AddInstance(instance, nullptr, int64_t(swap_));
}

void RtDraws::EndFrame() {
  if (!host_) return;
  // Structures of meshes the city evicted go with the frame.
  if (mesh_buffers_.size() > host_->city().meshes().size()) {
    RtBufferSource& buffers = host_->buffers();
    for (auto it = mesh_buffers_.begin(); it != mesh_buffers_.end();) {
      if (host_->city().meshes().count(it->first)) {
        ++it;
        continue;
      }
      buffers.DeferRelease(std::move(it->second.structure));
      it = mesh_buffers_.erase(it);
    }
  }
  std::vector<ComPtr<ID3D12Resource>> released;
  host_->TakeReleased(released);
  if (device_.defer_release) {
    for (auto& r : released) device_.defer_release(std::move(r));
  }
}

}  // namespace aerolith::native
