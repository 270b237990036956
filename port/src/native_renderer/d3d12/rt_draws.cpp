/*
 * Turns the frame's draws into ray tracing geometry: world draws become bottom-level structures
 * cached by mesh key and placed as instances, while skinned and cape draws are run again through
 * stream output and built into one shared structure. BeginFrame stores the device, swap and
 * settings, UpdateFrame creates the host on first use, and the Capture methods return early
 * without that host. The host calls back into BuildCharacters and into the lambda that appends the
 * character instance. Stream-output counters, scratch buffer and build budget are shared between
 * the paths. EndFrame drops structures whose meshes the city no longer holds and passes on
 * released buffers.
 */
#include "native_renderer/d3d12/rt_draws.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/rt_capture.h"
#include "native_renderer/rt_geometry.h"
#include "native_renderer/rt_materials.h"
#include "native_renderer/rt_shadows.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

namespace {

constexpr uint32_t kUsagePosition = 0;
// Instanced draws carry each template vertex's position index in this element; CaptureInstanced
// looks for it next to the position.
constexpr uint32_t kUsageBlendWeight = 1;

// The structure's vertex format of a position element's guest type; UNKNOWN when refused.
DXGI_FORMAT RtPositionFormat(uint32_t type) {
  // FLOAT4 positions are read as three floats, since DXR accepts no four-float vertex format; the
  // vertex stride steps over w. Half-float positions keep their four components, a format DXR does
  // accept.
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

// The context has to be the settings and swap pair that NoteFrame puts in ab_context_. It travels
// as an untyped pointer, so a change to the pair's type must be made in both places.
bool RtAbHides(uint64_t vertex_shader, const void* context) {
  const auto* self = static_cast<const std::pair<const RtFrameSettings*, uint64_t>*>(context);
  return RtAbHidesVertexShader(*self->first, self->second, vertex_shader);
}

// A captured texture is current while its descriptor has not been freed since (bit 15 is the view's flag).
bool RtTextureCurrent(uint32_t texture, uint32_t generation, const void* allocator) {
  // The mask leaves the descriptor index: 0x8012 is looked up as 0x12.
  return RtDescriptorGeneration(texture & 0x7FFF, allocator) == generation;
}

}  // namespace

// Appends one mesh instance to the OBJ file, its vertices already transformed. The block between
// the lowest and highest index is written whole, then the faces are renumbered to it. Returns
// false when nothing was written, be it for bad input, a full file, a repeat or unreadable memory.
bool RtObjDump::Write(const uint8_t* guest_base, uint32_t first_vertex, uint32_t stride,
                      std::span<const uint32_t> indices, const float transform[12], uint64_t instance_key,
                      uint64_t vertex_shader) {
  if (indices.size() < 3 || stride == 0) return false;
  if (!opened_) {
    // Set before the open is tried, so a failed open is not repeated for each later mesh.
    opened_ = true;
    const std::string path = FLAGS_kx_native_dump_dir_storage_() + "/rt_city.obj";
    file_ = std::fopen(path.c_str(), "w");
  }
  // Tested before the mesh is added, so the last one may carry the total past kMaxVertices by up
  // to its own vertex count.
  if (!file_ || vertices_ >= kMaxVertices) return false;
  // The pair is remembered before the span and memory checks below, so a mesh they refuse is not
  // tried again.
  if (!written_.emplace(first_vertex, instance_key).second) return false;
  const auto [low, high] = std::minmax_element(indices.begin(), indices.end());
  // Two far-apart indices would make the block between them huge, although few of its vertices are
  // used.
  if (*high - *low > kMaxSpan) return false;
  const uint32_t count = *high - *low + 1;
  // The last vertex needs just its 12 position bytes, not a full stride: 3 vertices of stride 32
  // ask for 2 * 32 + 12 = 76 bytes. The products are formed in 64 bits before they are narrowed.
  const uint8_t* p = graphics::guest::ResolveCapturedAddress(
      guest_base, uint32_t(ziv::memory::Memory::kPhysicalWindowBase + first_vertex + uint64_t(*low) * stride),
      uint32_t(uint64_t(count - 1) * stride + 12));
  if (!p) return false;
  for (uint32_t v = 0; v < count; ++v) {
    float x[3];
    for (uint32_t k = 0; k < 3; ++k) {
      const uint8_t* q = p + uint64_t(v) * stride + 4 * k;
      // Guest floats are big-endian, so the bytes are put together by hand.
      x[k] = std::bit_cast<float>(uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3]);
    }
    double w[3];
    for (uint32_t r = 0; r < 3; ++r) {
      const float* row = transform + 4 * r;
      // Each row holds three factors and then the translation. Doubles keep precision where large
      // translations meet small offsets.
      w[r] = double(row[0]) * x[0] + double(row[1]) * x[1] + double(row[2]) * x[2] + double(row[3]);
    }
    std::fprintf(file_, "v %.3f %.3f %.3f\n", w[0], w[1], w[2]);
  }
  std::fprintf(file_, "g mesh_%u_vs_%016llX\n", meshes_++, static_cast<unsigned long long>(vertex_shader));
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    // OBJ indices start at 1 and run through the whole file: with 100 vertices written before and
    // a lowest index of 5, index 7 becomes 100 + 7 - 5 + 1 = 103.
    std::fprintf(file_, "f %u %u %u\n", uint32_t(vertices_ + indices[i] - *low + 1),
                 uint32_t(vertices_ + indices[i + 1] - *low + 1), uint32_t(vertices_ + indices[i + 2] - *low + 1));
  }
  std::fflush(file_);
  // Raised after the faces are written, since they still need the count from before this mesh.
  vertices_ += count;
  return true;
}

RtObjDump::~RtObjDump() {
  if (file_) std::fclose(file_);
}

// A single static object, so the callers share one file, one vertex count and one set of written
// instances. It is closed when the process ends.
RtObjDump& RtObjDump::Process() {
  static RtObjDump dump;
  return dump;
}

// The pointer must really be a DescriptorAllocator; NoteFrame passes device_.descriptors as the
// context for this check.
uint32_t RtDescriptorGeneration(uint32_t index, const void* allocator) {
  return static_cast<const DescriptorAllocator*>(allocator)->generation(index);
}

// The requested values are copied as they are; whether DXR can serve them is carried beside them
// in dxr.
RtFrameOptions RtOptionsOf(const GraphicsOptionsSnapshot& snapshot, bool dxr) {
  RtFrameOptions o;
  o.dxr = dxr;
  o.rt_shadows = snapshot.requested[kRowRtShadows];
  o.shadow_softness = snapshot.requested[1];
  o.character_shadows = snapshot.requested[2];
  o.rt_reflections = snapshot.requested[kRowRtReflections];
  return o;
}

// Hands in the DXR commands and buffer source from outside. Marking the query as done keeps
// BeginFrame from replacing them. Call it before the first UpdateFrame, because the host receives
// buffers_ once, in its constructor.
void RtDraws::UseDxrCommands(std::unique_ptr<DxrCommands> dxr, RtBufferSource* buffers) {
  dxr_ = std::move(dxr);
  buffers_ = buffers;
  injected_ = true;
  queried_ = true;
}

// Publishes the swap's settings to the city frame. It runs from BeginFrame when the host exists
// and from UpdateFrame right after the host is made, so the first frame has them too.
void RtDraws::NoteFrame() {
  RtCityFrame& frame = host_->city_frame();
  frame.swap = int64_t(swap_);
  frame.exclude_sources = FLAGS_kx_rt_exclude_sources;
  frame.ab_swap = RtIsAbSwap(settings_, swap_);
  frame.hide_all = RtIsAbHideSwap(settings_, swap_);
  frame.alpha_test = FLAGS_kx_rt_alpha_test && !frame.hide_all;
  // A member rather than a local, because the frame keeps its address and uses it through ab_hides
  // later on.
  ab_context_ = {&settings_, swap_};
  frame.ab_hides = &RtAbHides;
  frame.ab_context = &ab_context_;
  // Without a descriptor allocator there are no generations to compare, so the check is left out
  // altogether.
  frame.current = device_.descriptors ? &RtTextureCurrent : nullptr;
  frame.current_context = device_.descriptors;
}

// Fills the material for a draw's pixel shader state. The output is reset first, so a false return
// leaves a default material and not one from an earlier draw.
bool RtDraws::LookupMaterial(const RtSoDrawState* so, int32_t interpolant, RtMaterial& out) {
  out = RtMaterial{};
  float palette[8];
  if (!so || !RtLookupMaterial(so->material, interpolant, FLAGS_kx_rt_alpha_test, out, palette)) return false;
  if (out.flags & 0x400) host_->set_palette(palette);
  return true;
}

void RtDraws::BeginFrame(const RtDrawDevice& device, const GraphicsOptionsSnapshot& options, uint64_t swap,
                         bool dxr11) {
  device_ = device;
  swap_ = swap;
  const bool requested = options.requested[kRowRtShadows] == 1 || options.requested[kRowRtReflections] == 1;
  // The device is asked once, and not before shadows or reflections are requested. A failure is
  // remembered as well, so the warning appears once and later frames do not query again.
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
    // The command list and DXR pointer are handed over anew each frame; the host would otherwise
    // go on recording into the list of an earlier one.
    host_->set_list(device.list);
    host_->set_dxr(dxr_.get());
    NoteFrame();
  }
}

// Feeds one draw's constants to the frame update. The host is created here and not in BeginFrame,
// so a session without usable constants never makes one.
void RtDraws::UpdateFrame(uint64_t vertex_shader, const float* vertex_constants) {
  if (!device_.device || !vertex_constants) return;
  if (!host_) {
    host_ = std::make_unique<RtDeviceFrameHost>(device_.device, device_.list, device_.heap, device_.descriptor_size,
                                                device_.upload, dxr_.get(), buffers_);
    host_->set_list(device_.list);
    // Both callbacks hold this object's address, so it must stay in place for as long as the host
    // lives.
    host_->build_characters = [this] { return BuildCharacters(); };
    host_->append_characters = [this](std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                                      std::vector<RtInstanceMaterial>& records) {
      // The flag is set at the end of a successful BuildCharacters, so past this test
      // character_structure_ is not null and built_list_ matches its contents.
      if (!characters_ready_) return;
      const RtCityFrame& frame = host_->city_frame();
      RtAppendCharacters(built_list_, character_transform_, character_structure_->GetGPUVirtualAddress(),
                         frame.current, frame.current_context, descs, records);
    };
    NoteFrame();
  }
  update_.Update({vertex_shader, vertex_constants}, options_, settings_, swap_, *host_);
}

// Describes a bottom-level build, asks for its sizes and makes sure the shared scratch buffer is
// large enough. The inputs keep the geometry pointer, so that array has to live until BuildInto
// has recorded the build.
bool RtDraws::PrepareBottomLevel(const D3D12_RAYTRACING_GEOMETRY_DESC* geometry, uint32_t count,
                                 D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags,
                                 D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs,
                                 D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO& info) {
  inputs = {};
  inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
  inputs.Flags = flags;
  inputs.NumDescs = count;
  inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  inputs.pGeometryDescs = geometry;
  info = {};
  dxr_->GetPrebuildInfo(inputs, info);
  // A result size of zero means the driver did not accept the inputs.
  if (info.ResultDataMaxSizeInBytes == 0) return false;
  RtBufferSource& buffers = host_->buffers();
  if (!scratch_ || scratch_size_ < info.ScratchDataSizeInBytes) {
    // Builds already recorded may still use the old scratch buffer, so its release is deferred.
    if (scratch_) buffers.DeferRelease(std::move(scratch_));
    // At least 4 MB, so that small meshes do not each force a new buffer: a need of 300 KB
    // allocates 4 MB, a need of 5 MB exactly 5 MB.
    scratch_size_ = std::max<uint64_t>(info.ScratchDataSizeInBytes, 4u << 20);
    scratch_ = buffers.Default(scratch_size_, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    if (!scratch_) {
      // With the size back at zero, the next call sees no usable buffer and tries again.
      scratch_size_ = 0;
      return false;
    }
  }
  return true;
}

// Records the build that PrepareBottomLevel sized; destination and scratch must come from those
// sizes. The barrier makes later reads of the structure wait until the build has finished.
void RtDraws::BuildInto(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs, ID3D12Resource* dest) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build = {};
  build.Inputs = inputs;
  build.DestAccelerationStructureData = dest->GetGPUVirtualAddress();
  build.ScratchAccelerationStructureData = scratch_->GetGPUVirtualAddress();
  dxr_->Build(build);
  host_->buffers().UavBarrier(dest);
}

// Builds a mesh's structure and stores it under its key. World geometry is built once and traced
// over many frames, hence the fast-trace flag. A failure returns before the map is touched, so no
// empty entry is left behind.
bool RtDraws::BuildMesh(const D3D12_RAYTRACING_GEOMETRY_DESC& geometry, uint64_t key) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs = {};
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info = {};
  if (!PrepareBottomLevel(&geometry, 1, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE, inputs,
                          info)) {
    return false;
  }
  // D3D12 wants such a resource created in the acceleration structure state, where it stays for
  // its whole life.
  RtBufferSource& buffers = host_->buffers();
  ComPtr<ID3D12Resource> structure =
      buffers.Default(info.ResultDataMaxSizeInBytes, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
  if (!structure) return false;
  BuildInto(inputs, structure.Get());
  MeshBuffers& kept = mesh_buffers_[key];
  // A structure already held under the key may still be read by the GPU, so its release is
  // deferred too.
  if (kept.structure) buffers.DeferRelease(std::move(kept.structure));
  kept.structure = std::move(structure);
  return true;
}

// A flag of 0 or below means off, so swap 0 itself cannot be dumped.
bool RtDraws::DumpSwap() const {
  return FLAGS_kx_rt_dump_obj_swap > 0 && uint64_t(FLAGS_kx_rt_dump_obj_swap) == swap_;
}

// The structure builds a swap may start (kx_rt_builds_per_frame); a draw over the budget is counted and waits.
bool RtDraws::BuildBudgetLeft() {
  // The count belongs to one swap and restarts with the first question of the next. Callers raise
  // it after a successful build, so failed builds cost nothing. A flag of 0 or below refuses every
  // build.
  if (build_swap_ != int64_t(swap_)) build_swap_ = int64_t(swap_), builds_in_swap_ = 0;
  if (int32_t(builds_in_swap_) < FLAGS_kx_rt_builds_per_frame) return true;
  ++counters_.budget;
  return false;
}

// Classifies an indexed draw and takes it down its route. A world draw gets a structure on first
// sight, found again by its mesh key, and then an instance; skinned and cape draws go through
// stream output.
void RtDraws::CaptureIndexedDraw(uint64_t vs, const float* c, const RtIndexedDrawInput& draw) {
  if (!options_.active() || !host_ || !c) return;
  ++counters_.indexed;
  // Logged with the first capture and then at most once in 600 swaps.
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
    case RtDrawRoute::kCape: {
      ++counters_.cape;
      if (!draw.so) return;
      // An incomplete last triangle is dropped: 100 indices count as 99. For a strip this value is
      // replaced below, as its cuts decide how many triangles it holds.
      uint32_t list_index_count = draw.count / 3 * 3;
      // Kept per thread so that its memory is reused from draw to draw.
      thread_local std::vector<uint32_t> indices;
      if (draw.strip) {
        if (!ReadIndices(draw, indices)) return;
        list_index_count =
            RtListIndexCount(true, indices, draw.index_32bit ? 0xFFFFFFFFu : 0xFFFFu, draw.restart);
      }
      CaptureCape(c, *draw.so, true, draw.start, draw.count, draw.base_vertex, list_index_count, vs);
      return;
    }
    case RtDrawRoute::kNotReceiver:
      ++counters_.not_receiver;
      return;
    case RtDrawRoute::kNoWorld:
      ++counters_.no_world;
      return;
    case RtDrawRoute::kSkinned:
      ++counters_.skinned;
      CaptureSkinned(c, route.light_rows, draw, vs);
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
  // Streams form the outer loop, so the order of the streams, not of the elements, decides which
  // position is used.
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
  // Counted before the build, so draws still waiting for the budget are included.
  ++counters_.captured;

  // Names the geometry by its vertex data, index range and topology. The transform is left out, so
  // draws of one mesh at several places share a structure.
  const uint64_t mesh_key = RtIndexedMeshKey(stream->key, stream->offset, stream->stride, position->offset,
                                             draw.index_key, draw.start, draw.count, draw.base_vertex, draw.strip);
  RtCityInstance instance;
  instance.mesh_key = mesh_key;
  // A register is four floats, so world register 8 starts at c[32].
  std::memcpy(instance.transform, c + route.world_register * 4, sizeof(instance.transform));
  instance.vertex_shader = vs;
  instance.sources = route.sources;

  RtCityScene& city = host_->city();
  if (!city.meshes().count(mesh_key)) {
    if (!BuildBudgetLeft()) return;
    // DXR geometry has no base vertex, so it goes into the start address instead and the indices
    // stay as they are.
    const uint64_t first = uint64_t(draw.base_vertex) * stream->stride + position->offset;
    // This must come before the vertex count below: it rules out a division by zero and keeps size
    // - first from wrapping.
    if (stream->gpu == 0 || stream->stride == 0 || first >= stream->size) return;
    D3D12_RAYTRACING_GEOMETRY_DESC geometry = {};
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    geometry.Flags = D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
    D3D12_RAYTRACING_GEOMETRY_TRIANGLES_DESC& t = geometry.Triangles;
    t.VertexFormat = format;
    t.VertexBuffer.StartAddress = stream->gpu + stream->offset + first;
    t.VertexBuffer.StrideInBytes = stream->stride;
    // Counts whole strides from the first position: a size of 1000, first at 12 and stride 32 give
    // 988 / 32 = 30 vertices.
    t.VertexCount = uint32_t((stream->size - first) / stream->stride);
    const uint32_t index_bytes = draw.index_32bit ? 4 : 2;
    uint32_t triangles = 0;
    if (!draw.strip) {
      t.IndexFormat = draw.index_32bit ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
      t.IndexBuffer = draw.index_gpu + uint64_t(draw.start) * index_bytes;
      // A triangle geometry takes a multiple of three indices, so leftovers are cut off.
      t.IndexCount = draw.count / 3 * 3;
      triangles = t.IndexCount / 3;
    } else {
      // The strip as a 32-bit list, read from the guest's (big-endian) index data.
      thread_local std::vector<uint32_t> strip;
      // DXR builds from lists and not from strips, so a strip has to be unrolled on the CPU.
      if (!ReadIndices(draw, strip)) return;
      const std::vector<uint32_t> list =
          RtStripToList(strip, draw.index_32bit ? 0xFFFFFFFFu : 0xFFFFu, draw.restart);
      UploadAllocation slice;
      // Upload memory is enough for the list, since a finished structure no longer reads its index
      // data.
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
    // The city keeps just the GPU address; the resource itself is owned by mesh_buffers_. The two
    // entries must therefore go together, which EndFrame sees to.
    mesh.structure = mesh_buffers_[mesh_key].structure->GetGPUVirtualAddress();
    mesh.triangles = triangles;
    mesh.last_used = int64_t(swap_);
    city.AddMesh(mesh_key, mesh);
  }
  // The dump reads three 32-bit floats per vertex, so half-float positions are left out.
  if (DumpSwap() && format == DXGI_FORMAT_R32G32B32_FLOAT) {
    thread_local std::vector<uint32_t> dumped;
    if (ReadIndices(draw, dumped)) {
      if (draw.strip) {
        dumped = RtStripToList(dumped, draw.index_32bit ? 0xFFFFFFFFu : 0xFFFFu, draw.restart);
      } else {
        // Trimmed to whole triangles, as in the build.
        dumped.resize(dumped.size() / 3 * 3);
      }
      const uint32_t first = uint32_t(stream->address + int64_t(draw.base_vertex) * stream->stride + position->offset);
      RtObjDump::Process().Write(draw.guest_base, first, stream->stride, dumped, instance.transform,
                                 RtInstanceKey(mesh_key, instance.transform), vs);
    }
  }
  if (options_.rt_reflections == 1 && draw.so) {
    RtCityMesh* mesh = city.FindMesh(mesh_key);
    const bool palette = draw.so->pixel_shader == kRtBuildingPalettePixelShader && FLAGS_kx_rt_reflection_palette;
    thread_local std::vector<uint32_t> indices;
    uint32_t list_index_count = 0;
    if (draw.strip && ReadIndices(draw, indices)) {
      list_index_count = RtListIndexCount(true, indices, draw.index_32bit ? 0xFFFFFFFFu : 0xFFFFu, draw.restart);
    }
    // A strip whose indices could not be read has a count of zero, which CaptureTexcoords would
    // take as a plain list and size its output wrongly.
    if (mesh && (!draw.strip || list_index_count != 0)) {
      CaptureTexcoords(*mesh, *draw.so, vs, RtMaterialInterpolant(draw.so->pixel_shader), palette ? 5 : -1, true,
                       draw.count, draw.start, draw.base_vertex, list_index_count);
    }
  }
  // Comes after the texture coordinates, because the material lookup uses the interpolant they
  // store on the mesh.
  AddInstance(instance, draw.so);
}

// Adds the instance if its mesh exists. The material follows the interpolant captured for the
// mesh, so it fits the coordinates in the pool; without a match the instance is added with a null
// material.
void RtDraws::AddInstance(const RtCityInstance& instance, const RtSoDrawState* so) {
  RtCityScene& city = host_->city();
  const RtCityMesh* mesh = city.FindMesh(instance.mesh_key);
  if (!mesh) return;
  RtMaterial material;
  const bool found = LookupMaterial(so, mesh->texcoord_interpolant, material);
  city.AddInstance(instance, found ? &material : nullptr, int64_t(swap_));
}

// Reads the draw's indices in host byte order, strip cuts included and without the base vertex.
// Returns false when the range goes past the index buffer.
bool RtDraws::ReadIndices(const RtIndexedDrawInput& draw, std::vector<uint32_t>& out) {
  const uint32_t index_bytes = draw.index_32bit ? 4 : 2;
  // Computed in 64 bits so that a large start or count cannot wrap past the size test. Start 6
  // with 16-bit indices begins at byte 12.
  const uint64_t begin = uint64_t(draw.start) * index_bytes, bytes = uint64_t(draw.count) * index_bytes;
  if (begin + bytes > draw.index_size) return false;
  const uint8_t* p = graphics::guest::ResolveCapturedAddress(
      draw.guest_base, uint32_t(ziv::memory::Memory::kPhysicalWindowBase + draw.index_address + begin),
      uint32_t(bytes));
  out.resize(draw.count);
  for (uint32_t i = 0; i < draw.count; ++i) {
    const uint8_t* q = p + i * index_bytes;
    // Big-endian as well: the bytes 01 02 give index 258.
    out[i] = draw.index_32bit ? uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3]
                              : uint32_t(q[0]) << 8 | q[1];
  }
  return true;
}

// Creates the two character buffers and their shader views, both or neither: if one fails, both
// are reset and the next skinned draw tries again.
bool RtDraws::EnsureCharacterBuffers() {
  if (characters_[0] && characters_[1]) return true;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(RtCharacterBuffers::kBufferBytes);
  for (uint32_t i = 0; i < 2; ++i) {
    // The state is kept per buffer, because capture and build move each one between writing and
    // reading.
    character_states_[i] = D3D12_RESOURCE_STATE_STREAM_OUT;
    if (FAILED(device_.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, character_states_[i],
                                                       nullptr, IID_PPV_ARGS(&characters_[i])))) {
      characters_[0].Reset();
      characters_[1].Reset();
      return false;
    }
    D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
    view.Format = DXGI_FORMAT_R32_TYPELESS;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // A raw view counts 4-byte words, not records or bytes.
    view.Buffer.NumElements = uint32_t(RtCharacterBuffers::kBufferBytes / 4);
    view.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = device_.heap;
    handle.ptr += size_t(i == 0 ? kRtSlotCharacterBuffer0 : kRtSlotCharacterBuffer1) * device_.descriptor_size;
    device_.device->CreateShaderResourceView(characters_[i].Get(), &view, handle);
  }
  return true;
}

// Returns a variant of the draw's pipeline that writes two vertex shader outputs to a buffer
// instead of rasterizing. It is cached by shader, source pipeline, target formats, sample count,
// strip cut and the two semantics.
ID3D12PipelineState* RtDraws::SoPipeline(const RtSoDrawState& state, uint64_t vs, const char* name1, uint32_t index1,
                                         const char* name2, uint32_t index2) {
  uint64_t key = vs;
  key = RtHashCombine(key, uint64_t(reinterpret_cast<uintptr_t>(state.pipeline)));
  key = RtHashCombine(key, state.target_count);
  for (DXGI_FORMAT f : state.target_formats) key = RtHashCombine(key, uint64_t(f));
  key = RtHashCombine(key, uint64_t(state.depth_format));
  key = RtHashCombine(key, state.samples);
  key = RtHashCombine(key, state.strip_cut);
  const char* names[2] = {name1, name2};
  const uint32_t indices[2] = {index1, index2};
  for (uint32_t i = 0; i < 2; ++i) {
    // The characters are hashed, not the pointer, so equal names from different call sites find
    // the same pipeline.
    for (const char* p = names[i]; *p; ++p) key = RtHashCombine(key, uint8_t(*p));
    key = RtHashCombine(key, (uint64_t(indices[i]) << 8) | 4);
  }
  if (auto it = so_pipelines_.find(key); it != so_pipelines_.end()) return it->second.Get();
  const std::vector<uint8_t>* shader = state.load_vertex_shader ? state.load_vertex_shader() : nullptr;
  if (!shader) return nullptr;  // nothing remembered: tried again with the next draw
  std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
  BuildInputLayout(state.guest_base, state.declaration, *shader, layout, nullptr);
  // Four floats per output, in this order; readers of the records rely on the first name coming
  // first.
  const D3D12_SO_DECLARATION_ENTRY entries[2] = {{0, name1, index1, 0, 4, 0}, {0, name2, index2, 0, 4, 0}};
  const UINT stride = uint32_t(RtCharacterBuffers::kRecordBytes);
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = state.root_signature;
  desc.VS = {shader->data(), shader->size()};
  // Without a rasterized stream the repeated draw leaves the render targets untouched. Their
  // formats are still filled in below, to match the targets that stay bound.
  desc.StreamOutput = {entries, 2, &stride, 1, D3D12_SO_NO_RASTERIZED_STREAM};
  desc.SampleMask = 0xFFFFFFFF;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
  desc.InputLayout = {layout.data(), uint32_t(layout.size())};
  desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE(state.strip_cut);
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = std::min<uint32_t>(state.target_count, 4);
  for (uint32_t i = 0; i < desc.NumRenderTargets; ++i) {
    // An unknown format takes that of the first target.
    desc.RTVFormats[i] = state.target_formats[i] != DXGI_FORMAT_UNKNOWN ? state.target_formats[i]
                                                                         : state.target_formats[0];
  }
  desc.DSVFormat = state.depth_format;
  desc.SampleDesc = {std::max<uint32_t>(state.samples, 1), 0};
  const auto started = std::chrono::steady_clock::now();
  // The entry is made before the pipeline is. When creation fails it stays null, and later calls
  // get that null from the cache instead of repeating a slow failure.
  ComPtr<ID3D12PipelineState>& entry = so_pipelines_[key];
  const HRESULT hr = device_.device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&entry));
  if (FAILED(hr)) {
    ZIV_ERROR(ziv::log::core(), "native: rt stream-output pipeline for vs {:016X} {}{} failed ({:08X})", vs, name1,
              index1, uint32_t(hr));
    entry.Reset();
    return nullptr;
  }
  ZIV_INFO(ziv::log::core(), "native: rt stream-output pipeline for vs {:016X} {}{} ({} pipelines) in {:.1f} ms", vs,
           name1, index1, so_pipelines_.size(),
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  return entry.Get();
}

// Prepares the buffer of filled-size counters and tells whether one is free. The GPU appends
// behind the size stored in a counter, so they are zeroed once a swap. 16 KB at 16 bytes each is
// room for 1024 draws.
bool RtDraws::SoCountersReady() {
  constexpr uint64_t kBytes = 16 << 10;
  if (!so_counters_) {
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(kBytes);
    if (FAILED(device_.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                       D3D12_RESOURCE_STATE_STREAM_OUT, nullptr,
                                                       IID_PPV_ARGS(&so_counters_)))) {
      return false;
    }
  }
  if (so_counters_swap_ != int64_t(swap_)) {
    UploadAllocation slice;
    if (!device_.upload(kBytes, 256, slice)) return false;
    std::memset(slice.cpu, 0, kBytes);
    // A local state is enough, since the buffer is returned to stream output before this block
    // ends.
    D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_STREAM_OUT;
    TransitionResource(device_.list, so_counters_.Get(), state, D3D12_RESOURCE_STATE_COPY_DEST);
    device_.list->CopyBufferRegion(so_counters_.Get(), 0, slice.resource, slice.offset, kBytes);
    TransitionResource(device_.list, so_counters_.Get(), state, D3D12_RESOURCE_STATE_STREAM_OUT);
    so_counters_swap_ = int64_t(swap_);
    so_draws_ = 0;
    return true;
  }
  // One more draw would put its counter past the end of the buffer.
  return so_draws_ < 1024;
}

// Captures a skinned draw as the vertices its own shader produces. Nothing is recorded until the
// stream-output draw has been issued, so an early return leaves both list and buffer room
// unchanged.
void RtDraws::CaptureSkinned(const float* c, const std::array<uint32_t, 3>& rows, const RtIndexedDrawInput& draw,
                             uint64_t vs) {
  // Light rows from an earlier swap would place the character wrongly, so the frame update has to
  // have run in this one.
  if (!options_.active() || options_.character_shadows != 1 || !draw.so || draw.so->no_draw_format ||
      update_.last_update_swap() != int64_t(swap_) || !draw.so->pipeline) {
    return;
  }
  // Its light-space output matches the frame's cascade only with the frame's light rows.
  const float* frame_rows = update_.frame_light_rows();
  for (uint32_t r = 0; r < 3; ++r) {
    for (uint32_t k = 0; k < 4; ++k) {
      // The tolerance is absolute and applies to each of the twelve values; one mismatch skips the
      // draw.
      if (std::fabs(c[rows[r] * 4 + k] - frame_rows[r * 4 + k]) > 0.0001f) {
        ++counters_.characters_skipped;
        return;
      }
    }
  }
  thread_local std::vector<uint32_t> indices;
  uint32_t list_index_count = draw.count / 3 * 3;
  if (draw.strip) {
    if (!ReadIndices(draw, indices)) return;
    list_index_count = RtListIndexCount(true, indices, draw.index_32bit ? 0xFFFFFFFFu : 0xFFFFu, draw.restart);
  }
  // Reserve gives an offset without claiming it; Commit below does that once the draw is recorded.
  const RtCharacterBuffers::Room room = character_room_.Reserve(list_index_count);
  if (!room.ok) {
    ++counters_.characters_skipped;
    return;
  }
  if (!EnsureCharacterBuffers()) return;
  const int32_t h = RtMaterialInterpolant(draw.so->pixel_shader);
  // A pixel shader without a known texture coordinate stores the screen position in that place, so
  // the light-space output stays second in the record.
  ID3D12PipelineState* pipeline = h >= 0 ? SoPipeline(*draw.so, vs, "TEXCOORD", uint32_t(h), "KXLIGHT", 0)
                                         : SoPipeline(*draw.so, vs, "SV_Position", 0, "KXLIGHT", 0);
  if (!pipeline || !SoCountersReady()) return;
  CharacterSoDraw(pipeline, room, *draw.so, true, draw.count, draw.start, draw.base_vertex);
  RtCharacterDraw record;
  record.offset = room.offset;
  record.vertex_count = list_index_count;
  record.material_found = LookupMaterial(draw.so, h, record.material);
  record.vertex_shader = vs;
  capture_list_.push_back(record);
  character_room_.Commit(room);
  ++counters_.characters;
  if (logged_character_shaders_.size() < 16 && logged_character_shaders_.insert(draw.so->pixel_shader).second) {
    ZIV_INFO(ziv::log::core(), "native: rt character ps {:016X}: uv interpolant {}, material {} (texture {:X} uv {})",
             draw.so->pixel_shader, h, record.material_found, record.material.colour_texture,
             record.material.texcoord_interpolant);
  }
}

// Draws into the character buffer now being filled. The transform back to the world is saved with
// the first draw of a list, so this must run before the caller appends its record.
void RtDraws::CharacterSoDraw(ID3D12PipelineState* pipeline, const RtCharacterBuffers::Room& room,
                              const RtSoDrawState& so, bool indexed, uint32_t count, uint32_t start,
                              int32_t base_vertex) {
  const uint32_t next = character_room_.next();
  TransitionResource(device_.list, characters_[next].Get(), character_states_[next], D3D12_RESOURCE_STATE_STREAM_OUT);
  if (capture_list_.empty()) std::memcpy(character_transform_, update_.light_to_world(), sizeof(character_transform_));
  SoDraw(pipeline, characters_[next]->GetGPUVirtualAddress() + room.offset, room.size, so, indexed, count, start,
         base_vertex);
}

// Writes the mesh's texture coordinates to a shared pool, one 32-byte record per list vertex, and
// notes where they start. The mesh is changed for good by the first real attempt, whether it
// succeeds or not.
void RtDraws::CaptureTexcoords(RtCityMesh& mesh, const RtSoDrawState& so, uint64_t vs, int32_t a, int32_t b,
                               bool indexed, uint32_t count, uint32_t start, int32_t base_vertex,
                               uint32_t list_index_count) {
  // At 32 bytes a record this makes a pool of 192 MB, allocated when the first mesh needs it.
  constexpr uint32_t kPoolRecords = 6291456;
  if (a < 0 || mesh.texcoords_attempted || !so.pipeline || so.no_draw_format) return;
  if (texcoord_swap_ != int64_t(swap_)) texcoord_swap_ = int64_t(swap_), texcoord_attempts_ = 0;
  // Refused past 64 a swap without marking the mesh: it is tried again on a later frame.
  if (texcoord_attempts_ >= 64) return;
  ++texcoord_attempts_;
  // Marked before the checks that follow, so a mesh that does not fit or has no pipeline is not
  // tried with every draw.
  mesh.texcoords_attempted = true;
  const uint32_t n = list_index_count != 0 ? list_index_count : count / 3 * 3;
  // Space is handed out in one direction and not given back here, so once the pool is full new
  // meshes go without coordinates.
  if (n == 0 || uint64_t(texcoord_records_) + n > kPoolRecords) return;
  if (!texcoord_pool_) {
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(uint64_t(kPoolRecords) * 32);
    texcoord_state_ = D3D12_RESOURCE_STATE_STREAM_OUT;
    if (FAILED(device_.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, texcoord_state_, nullptr,
                                                       IID_PPV_ARGS(&texcoord_pool_)))) {
      return;
    }
    D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
    view.Format = DXGI_FORMAT_R32_TYPELESS;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // Eight 4-byte words a record.
    view.Buffer.NumElements = kPoolRecords * 8;
    view.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = device_.heap;
    handle.ptr += size_t(kRtSlotTexcoordPool) * device_.descriptor_size;
    device_.device->CreateShaderResourceView(texcoord_pool_.Get(), &view, handle);
  }
  // Without a second coordinate the screen position fills its place and keeps the record at 32
  // bytes.
  ID3D12PipelineState* pipeline = b < 0 ? SoPipeline(so, vs, "TEXCOORD", uint32_t(a), "SV_Position", 0)
                                        : SoPipeline(so, vs, "TEXCOORD", uint32_t(a), "TEXCOORD", uint32_t(b));
  if (!pipeline || !SoCountersReady()) return;
  TransitionResource(device_.list, texcoord_pool_.Get(), texcoord_state_, D3D12_RESOURCE_STATE_STREAM_OUT);
  SoDraw(pipeline, texcoord_pool_->GetGPUVirtualAddress() + uint64_t(texcoord_records_) * 32, uint64_t(n) * 32, so,
         indexed, count, start, base_vertex);
  // Returned to a readable state after each capture, so that shaders can use the pool later in the
  // same list.
  TransitionResource(device_.list, texcoord_pool_.Get(), texcoord_state_,
                     D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // Counted in records, not bytes, and set on success alone.
  mesh.texcoord_offset = int32_t(texcoord_records_);
  mesh.texcoord_interpolant = a;
  mesh.texcoord_source = b;
  texcoord_records_ += n;
  ++counters_.texcoord_meshes;
}

// Repeats the draw with a stream-output target. Buffers, constants and topology are those already
// bound, since just the target and pipeline are set here. SoCountersReady must have returned true
// immediately before.
void RtDraws::SoDraw(ID3D12PipelineState* pipeline, D3D12_GPU_VIRTUAL_ADDRESS output, uint64_t size,
                     const RtSoDrawState& so, bool indexed, uint32_t count, uint32_t start, int32_t base_vertex) {
  // Each draw has its own counter, the fourth one at byte 48, so it starts writing at the
  // beginning of its own range.
  const D3D12_STREAM_OUTPUT_BUFFER_VIEW target = {output, size,
                                                  so_counters_->GetGPUVirtualAddress() + uint64_t(so_draws_) * 16};
  device_.list->SOSetTargets(0, 1, &target);
  device_.list->SetPipelineState(pipeline);
  if (indexed) {
    device_.list->DrawIndexedInstanced(count, 1, start, base_vertex, 0);
  } else {
    device_.list->DrawInstanced(count, 1, start, 0);
  }
  // Target and pipeline are put back so that the draws after this one behave as if nothing had
  // come between.
  device_.list->SOSetTargets(0, 0, nullptr);
  device_.list->SetPipelineState(so.pipeline);
  ++so_draws_;
}

// Entry for draws without indices. The cape shader may use strips or lists; other shaders are
// taken as instanced draws, and their strips are ignored.
void RtDraws::CaptureDraw(uint64_t vs, const float* c, const RtSoDrawState& so, bool strip, uint32_t start,
                          uint32_t count, std::span<const RtStream> streams,
                          std::span<const graphics::guest::DeclElement> elements) {
  if (!options_.active() || !host_ || !c) return;
  if (vs != kRtCapeVertexShader) {
    if (!strip) CaptureInstanced(vs, c, so, start, count, streams, elements);
    return;
  }
  // A strip of n vertices holds n - 2 triangles: 10 vertices give 10 * 3 - 6 = 24 list vertices.
  // Below 3 the subtraction would wrap, hence the zero.
  const uint32_t list_index_count = strip ? (count >= 3 ? count * 3 - 6 : 0) : count / 3 * 3;
  CaptureCape(c, so, false, start, count, 0, list_index_count, vs);
}

// Handles draws that hold many copies of a template in one run of vertices. The template is built
// once from its index values and the position stream, then each copy in range gets an instance
// from its own registers.
void RtDraws::CaptureInstanced(uint64_t vs, const float* c, const RtSoDrawState& so, uint32_t start,
                               uint32_t count, std::span<const RtStream> streams,
                               std::span<const graphics::guest::DeclElement> elements) {
  const uint8_t* guest_base = so.guest_base;
  const std::optional<RtInstancedShader> shader = RtInstancedShaderOf(vs);
  if (!shader || !RtLightRows(vs)) return;
  ++counters_.instanced_draws;
  const float* data = c + shader->data_register * 4;
  static uint32_t skips_logged = 0;
  const auto skip = [&](const char* reason) {
    ++counters_.instanced_skipped;
    // The limit of 12 lines holds for the whole process, while the counter goes on counting.
    if (skips_logged < 12) {
      ++skips_logged;
      ZIV_INFO(ziv::log::core(), "native: rt instanced skip ({}): vs {:016X} instance_data ({} {} {} {}) start {} vertices {}",
               reason, vs, data[0], data[1], data[2], data[3], start, count);
    }
  };
  const std::optional<RtCopyRange> range = RtInstancedCopies(data[0], start, count, *shader);
  // A vertex count that gives no range of copies ends here, before it is used as a divisor.
  if (!range) return skip("vertices per copy");
  const uint32_t per_copy = uint32_t(data[0]);
  // Converting a negative or non-finite float to an unsigned integer is undefined, so these start
  // at template vertex 0.
  const uint32_t first_template = std::isfinite(data[1]) && data[1] >= 0.0f ? uint32_t(data[1]) : 0;

  // The position element and the element holding each template vertex's index into the positions.
  const graphics::guest::DeclElement *position = nullptr, *index = nullptr;
  const RtStream *position_stream = nullptr, *index_stream = nullptr;
  for (const auto& e : elements) {
    if (e.usage_index != 0 || (e.usage != kUsagePosition && e.usage != kUsageBlendWeight)) continue;
    const RtStream* in = nullptr;
    for (const RtStream& s : streams) {
      if (s.stream == e.stream) in = &s;
    }
    if (!in) continue;
    // The first match of each kind is kept.
    if (e.usage == kUsagePosition && !position) position = &e, position_stream = in;
    if (e.usage == kUsageBlendWeight && !index) index = &e, index_stream = in;
  }
  if (!position || !index) return skip("formats");
  const DXGI_FORMAT format = RtPositionFormat(position->type);
  const DXGI_FORMAT index_format = MapDeclType(index->type).format;
  const bool index_uint = index_format == DXGI_FORMAT_R32_UINT;
  // For the float formats just the first component is read as the index, which is why their width
  // does not matter.
  if (format == DXGI_FORMAT_UNKNOWN ||
      !(index_uint || index_format == DXGI_FORMAT_R32G32B32A32_FLOAT || index_format == DXGI_FORMAT_R32G32B32_FLOAT ||
        index_format == DXGI_FORMAT_R32G32_FLOAT || index_format == DXGI_FORMAT_R32_FLOAT)) {
    return skip("formats");
  }
  // The draw's start and count are left out, so draws that show different copies of one template
  // share its structure.
  uint64_t mesh_key = RtHashCombine(position_stream->key, position_stream->offset);
  mesh_key = RtHashCombine(mesh_key, (uint64_t(index->offset) << 32) | position->offset);
  mesh_key = RtHashCombine(mesh_key, RtHashCombine(index_stream->key, index_stream->offset));
  mesh_key = RtHashCombine(mesh_key, (uint64_t(first_template) << 32) | per_copy);

  // Where copy k stands, and whether it is within the instance range of the camera.
  const double range_limit = FLAGS_kx_rt_instance_range;
  const auto copy_position = [&](uint32_t k) {
    // With four registers a copy the position is the last of them, otherwise the first. With first
    // register 20 and four a copy, copy 2 has its position in register 20 + 8 + 3 = 31.
    return c + (shader->first_register + shader->registers_per_copy * k + (shader->registers_per_copy == 4 ? 3 : 0)) * 4;
  };
  const auto in_range = [&](uint32_t k) {
    // A limit of 0 or below, or a camera not yet known, lets every copy through.
    if (range_limit <= 0.0 || !update_.camera_valid()) return true;
    const float* p = copy_position(k);
    const float* cam = update_.camera();
    const double dx = p[0] - cam[0], dy = p[1] - cam[1], dz = p[2] - cam[2];
    return dx * dx + dy * dy + dz * dz <= range_limit * range_limit;
  };
  bool any = false;
  // A draw whose copies are all too far away stops here and spends none of the build budget.
  for (uint32_t k = range->first; k < range->end && !any; ++k) any = in_range(k);
  if (!any) return;

  RtCityScene& city = host_->city();
  const bool fresh = !city.meshes().count(mesh_key);
  const bool dump = DumpSwap() && format == DXGI_FORMAT_R32G32B32_FLOAT;
  if (fresh && !BuildBudgetLeft()) return;
  std::vector<uint32_t> template_indices;
  uint32_t vertices = 0;
  // The dump needs the template's indices even when the structure was built in an earlier swap.
  if (fresh || dump) {
    if ((fresh && position_stream->gpu == 0) || position_stream->stride == 0 || index_stream->stride == 0 ||
        position->offset >= position_stream->size) {
      return;
    }
    vertices = (position_stream->size - position->offset) / position_stream->stride;
    template_indices.resize(per_copy);
    for (uint32_t i = 0; i < per_copy; ++i) {
      // With template start 8, i = 2, stride 16 and offset 12 the index lies at 10 * 16 + 12 =
      // 172.
      const uint64_t at = uint64_t(first_template + i) * index_stream->stride + index->offset;
      if (at + 4 > index_stream->size) return skip("index stream size");
      const uint8_t* p = graphics::guest::ResolveCapturedAddress(
          guest_base, uint32_t(ziv::memory::Memory::kPhysicalWindowBase + index_stream->address + at), 4);
      const uint32_t bits = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      const double value = index_uint ? double(bits) : double(std::bit_cast<float>(bits));
      // Written as a negation so that NaN fails too. An index beyond the position stream would
      // make the build read foreign memory.
      if (!(value >= 0.0 && value < double(vertices))) return skip("index out of range");
      template_indices[i] = uint32_t(value);
    }
  }
  if (fresh) {
    if (!dxr_) return;
    ComPtr<ID3D12Resource> index_buffer = host_->buffers().Upload(template_indices.data(), per_copy * 4);
    if (!index_buffer) return;
    D3D12_RAYTRACING_GEOMETRY_DESC geometry = {};
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    geometry.Flags = D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
    geometry.Triangles.VertexFormat = format;
    geometry.Triangles.VertexBuffer.StartAddress = position_stream->gpu + position_stream->offset + position->offset;
    geometry.Triangles.VertexBuffer.StrideInBytes = position_stream->stride;
    geometry.Triangles.VertexCount = vertices;
    geometry.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
    geometry.Triangles.IndexBuffer = index_buffer->GetGPUVirtualAddress();
    geometry.Triangles.IndexCount = per_copy;
    if (!BuildMesh(geometry, mesh_key)) return;
    // The recorded build reads the index buffer when the GPU gets to it, so the buffer is kept
    // beside the structure.
    mesh_buffers_[mesh_key].indices = std::move(index_buffer);
    ++builds_in_swap_;
    ++counters_.new_meshes;
    RtCityMesh mesh;
    mesh.structure = mesh_buffers_[mesh_key].structure->GetGPUVirtualAddress();
    mesh.triangles = per_copy / 3;
    mesh.last_used = int64_t(swap_);
    city.AddMesh(mesh_key, mesh);
  }
  // The texture coordinates of the first whole copy after a copy boundary, as the template's.
  const uint32_t boundary = (start + per_copy - 1) / per_copy * per_copy;
  // With start 100 and 36 vertices a copy the boundary is 108, and the draw must reach 144. A
  // whole copy is needed so that the records line up with the template's triangles. Otherwise the
  // mesh stays unmarked and a later draw can supply them.
  if (options_.rt_reflections == 1 && uint64_t(start) + count >= uint64_t(boundary) + per_copy) {
    if (RtCityMesh* mesh = city.FindMesh(mesh_key)) {
      const bool palette = so.pixel_shader == kRtBuildingPalettePixelShader && FLAGS_kx_rt_reflection_palette;
      CaptureTexcoords(*mesh, so, vs, RtMaterialInterpolant(so.pixel_shader), palette ? 5 : -1, false, per_copy,
                       boundary, 0, 0);
    }
  }
  for (uint32_t k = range->first; k < range->end; ++k) {
    RtCityInstance instance;
    instance.mesh_key = mesh_key;
    // A copy without a usable transform is passed over; the others are counted before the range
    // test, so the counter includes distant ones.
    if (!RtCopyTransform(c, shader->first_register, shader->registers_per_copy, k, instance.transform)) continue;
    ++counters_.copies;
    if (!in_range(k)) continue;
    if (dump) {
      RtObjDump::Process().Write(guest_base, position_stream->address + position->offset, position_stream->stride,
                                 template_indices, instance.transform, RtInstanceKey(mesh_key, instance.transform),
                                 vs);
    }
    instance.vertex_shader = vs;
    instance.sources = 4;
    AddInstance(instance, &so);
  }
}

// Captures the cape into the same buffer as the skinned draws, but with a transform of its own.
// The buffers are created by CaptureSkinned, so a cape that comes before the first skinned draw is
// not captured.
void RtDraws::CaptureCape(const float* c, const RtSoDrawState& so, bool indexed, uint32_t start, uint32_t count,
                          int32_t base_vertex, uint32_t list_index_count, uint64_t vs) {
  if (!options_.active() || options_.character_shadows != 1 || !FLAGS_kx_rt_cape || so.no_draw_format ||
      update_.last_update_swap() != int64_t(swap_) || !so.pipeline || !characters_[0]) {
    return;
  }
  // Stream output writes every triangle vertex: the room goes by the list index count.
  const RtCharacterBuffers::Room room = character_room_.Reserve(list_index_count);
  if (!room.ok) return;
  // The camera is read from the fourth component of the first three registers.
  const float camera[3] = {c[3], c[7], c[11]};
  const int32_t l = RtMaterialInterpolant(so.pixel_shader);
  // The second output takes the place where skinned records hold their light-space position; the
  // cape's transform makes up for the difference.
  ID3D12PipelineState* pipeline = SoPipeline(so, vs, "TEXCOORD", l >= 1 ? uint32_t(l) : 0, "TEXCOORD", 1);
  if (!pipeline || !SoCountersReady()) return;
  CharacterSoDraw(pipeline, room, so, indexed, count, start, base_vertex);
  RtCharacterDraw record;
  record.offset = room.offset;
  record.vertex_count = list_index_count;
  record.material_found = LookupMaterial(&so, l, record.material);
  record.has_transform = true;
  // Its records hold camera - position: the transform lands them in light space.
  RtCapeTransform(update_.frame_light_rows(), camera, record.transform);
  // The shader key is kept with the record, as for skinned draws, next to the transform that
  // BuildCharacters uploads.
  record.vertex_shader = vs;
  capture_list_.push_back(record);
  character_room_.Commit(room);
  ++counters_.capes;
  if (!cape_logged_) {
    cape_logged_ = true;
    ZIV_INFO(ziv::log::core(),
             "native: rt cape: {} vertices, ps {:016X}, uv interpolant {}, material {} (texture {:X}), camera {:.1f} "
             "{:.1f} {:.1f}",
             list_index_count, so.pixel_shader, l, record.material_found, record.material.colour_texture, camera[0],
             camera[1], camera[2]);
  }
}

// Builds the captured character and cape draws into one structure and hands their buffer to the
// host. The ready flag is cleared first, so that after a failure the append callback does not add
// the structure of an earlier frame.
bool RtDraws::BuildCharacters() {
  characters_ready_ = false;
  if (capture_list_.empty() || !characters_[0] || !dxr_) return false;
  // Cape records carry their own transform; skinned records are in light space already.
  std::vector<float> transforms;
  for (const RtCharacterDraw& d : capture_list_) {
    // Draws without a transform add nothing, so the matrix of the n-th draw that has one, counted
    // from 0, lies at byte 48 * n.
    if (d.has_transform) transforms.insert(transforms.end(), d.transform, d.transform + 12);
  }
  D3D12_GPU_VIRTUAL_ADDRESS transform_address = 0;
  if (!transforms.empty()) {
    UploadAllocation slice;
    // The 16-byte alignment is what DXR demands of a geometry transform; 48-byte matrices keep it
    // from one to the next.
    if (!device_.upload(transforms.size() * 4, 16, slice)) return false;
    std::memcpy(slice.cpu, transforms.data(), transforms.size() * 4);
    transform_address = slice.gpu;
  }
  // Still the buffer the draws were captured into, because Built is called further down.
  const uint32_t from = character_room_.next();
  const std::vector<D3D12_RAYTRACING_GEOMETRY_DESC> geometry = RtCharacterGeometry(
      capture_list_, characters_[from]->GetGPUVirtualAddress(), transform_address,
      RtCharacterHidden(capture_list_, settings_, swap_, FLAGS_kx_rt_ab_max_vertices));
  // The captured list becomes the one the append callback reads, and the old one is emptied for
  // new draws. The geometry above had to be made first, as it reads the captured list.
  std::swap(built_list_, capture_list_);
  capture_list_.clear();
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs = {};
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info = {};
  // Characters change shape every frame, so build speed counts for more here than trace speed.
  if (!PrepareBottomLevel(geometry.data(), uint32_t(geometry.size()),
                          D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_BUILD, inputs, info)) {
    return false;
  }
  RtBufferSource& buffers = host_->buffers();
  if (!character_structure_ || character_capacity_ < info.ResultDataMaxSizeInBytes) {
    if (character_structure_) buffers.DeferRelease(std::move(character_structure_));
    // Half as much again as needed, so that a few more characters do not force a new buffer: 2 MB
    // allocates 3 MB.
    character_capacity_ = info.ResultDataMaxSizeInBytes * 3 / 2;
    character_structure_ = buffers.Default(character_capacity_, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
    if (!character_structure_) {
      character_capacity_ = 0;
      return false;
    }
  }
  // The build reads its vertices as a non-pixel shader resource, so this has to come before
  // BuildInto.
  TransitionResource(device_.list, characters_[from].Get(), character_states_[from],
                     D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  BuildInto(inputs, character_structure_.Get());
  // Built comes first, so that built() then names the buffer just used, which is the one the host
  // needs.
  character_room_.Built();
  host_->set_character_buffer(character_room_.built());
  characters_ready_ = true;
  if (last_character_log_swap_ < 0 || int64_t(swap_) >= last_character_log_swap_ + 600) {
    last_character_log_swap_ = int64_t(swap_);
    uint64_t capes = 0, triangles = 0;
    // The records are lists, so three vertices make a triangle.
    for (const RtCharacterDraw& d : built_list_) capes += d.has_transform, triangles += d.vertex_count / 3;
    ZIV_INFO(ziv::log::core(),
             "native: rt characters: {} draws ({} cape), {} triangles in one BLAS ({} KB); captured {} (capes {}) "
             "skipped {}",
             built_list_.size(), capes, triangles, info.ResultDataMaxSizeInBytes / 1024, counters_.characters,
             counters_.capes, counters_.characters_skipped);
  }
  return true;
}

// Ends the frame's captures: structures of evicted meshes are given up, then the buffers the host
// has released move to the device.
void RtDraws::EndFrame() {
  if (!host_) return;
  // Structures of meshes the city evicted go with the frame.
  if (mesh_buffers_.size() > host_->city().meshes().size()) {
    // Each successful build is followed by AddMesh, so more structures than meshes means that the
    // city evicted some. The comparison spares the walk through the map in other frames.
    RtBufferSource& buffers = host_->buffers();
    for (auto it = mesh_buffers_.begin(); it != mesh_buffers_.end();) {
      if (host_->city().meshes().count(it->first)) {
        ++it;
        continue;
      }
      // Instances in recorded work may still point at the structure, so it is released later;
      // erase then gives the next entry to look at.
      buffers.DeferRelease(std::move(it->second.structure));
      it = mesh_buffers_.erase(it);
    }
  }
  std::vector<ComPtr<ID3D12Resource>> released;
  // Comes after the loop above, so the structures deferred there can be collected in the same
  // call.
  host_->TakeReleased(released);
  // Without this callback the vector drops its references when the function returns.
  if (device_.defer_release) {
    for (auto& r : released) device_.defer_release(std::move(r));
  }
}

}  // namespace aerolith::native
