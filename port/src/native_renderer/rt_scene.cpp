/*
 * Turns captured meshes, placements and character draws into the inputs of a DXR scene, and
 * records the builds of its top-level structures. RtCityScene keeps the captures by key, ages them
 * out by swap number and emits two parallel lists, instance descriptions and material records,
 * where a description's InstanceID is the index of its record. RtAppendCharacters can add the
 * characters to the same lists before RtCityTopLevel builds over the descriptions. RtTestScene
 * builds a separate one-cube scene, and both builders publish through one RtSceneSlot, so the last
 * one shown is what the slot views. Buffers that are replaced go through DeferRelease, because
 * commands already recorded may still refer to them.
 */
#include "native_renderer/rt_scene.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "native_renderer/native_rt.h"
#include "native_renderer/rt_geometry.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

// Each colour copies 12 bytes into a 16-byte entry, so the fourth float stays 0, as do entries 8
// to 127.
std::array<float, 512> RtPaletteTable() {
  static constexpr float kColours[8][3] = {{0.757f, 0.4f, 0.439f}, {0.6f, 0.4f, 0.6f},     {0.612f, 0.4f, 0.592f},
                                           {0.882f, 0.565f, 0.529f}, {0.384f, 0.529f, 0.604f},
                                           {0.439f, 0.435f, 0.561f}, {0.722f, 0.702f, 0.537f},
                                           {0.49f, 0.612f, 0.545f}};
  std::array<float, 512> table{};
  for (int i = 0; i < 8; ++i) std::memcpy(&table[i * 4], kColours[i], 12);
  return table;
}

// Seen first at swap 100 and last at 110, an instance is short-lived (110 < 130) and goes stale at
// swap 114. Last seen at 130 it counts as established and stays until swap 1030, going stale at
// 1031.
bool RtInstanceStale(int64_t first_seen, int64_t last_seen, int64_t swap) {
  if (last_seen < first_seen + 30) return last_seen + 3 < swap;
  return last_seen + 900 < swap;
}

// Both outputs are written in full, so nothing from an earlier use survives. Textures, palette and
// texture coordinates each enter the record only when their own condition holds; otherwise the
// record's defaults, such as 0xFFFFFF for no texture, tell that the part is absent.
bool RtFillCityInstance(const RtSceneInstance& instance, uint32_t record_index, bool alpha_test,
                        RtInstanceMaterial& record, D3D12_RAYTRACING_INSTANCE_DESC& desc) {
  record = RtInstanceMaterial{};
  const RtMaterial& m = instance.material;
  const bool has_colour = instance.colour_current && m.colour_texture != 0xFFFFFF;
  // Only these three bits are taken from the material. 0x200 and 0x1000 are decided below from
  // what is really usable in this frame.
  uint32_t flags = m.flags & (0x80 | 0x100 | 0x400);
  if (has_colour) record.colour_texture = m.colour_texture;
  record.colour_identity_code = (m.colour_identity << 8) | m.texcoord_code;
  const bool tinted = instance.blend_current && m.blend_texture != 0xFFFFFF;
  if (tinted) {
    record.blend_texture = m.blend_texture;
    record.blend_identity = m.blend_identity;
    // Without a current colour texture the blend stands alone, so 0x100 must not reach the record.
    if (!has_colour) flags &= ~uint32_t(0x100 | 0x200);
    flags |= 0x200;
    std::memcpy(record.tints, m.tints, sizeof(m.tints));
    // The record has four tint rows where the material has three; the extra tint becomes the last
    // row.
    std::memcpy(record.tints[3], m.tint_extra, sizeof(m.tint_extra));
  }
  // The palette applies only if the mesh's coordinates came from the source the material names in
  // code 1. Codes 0 and 2 are then packed into one word, code 2 shifted up by 8 bits: codes 3 and
  // 5 give 0x503. On a mismatch the flag is cleared, since the palette fields would be left unset.
  if ((flags & 0x400) && m.palette_codes[1] == instance.texcoord_source) {
    record.palette_codes = uint32_t(m.palette_codes[0]) | (uint32_t(m.palette_codes[2]) << 8);
    record.palette_scale = 8.0f;
    std::memcpy(record.palette_register, m.palette_register, sizeof(m.palette_register));
  } else {
    flags &= ~uint32_t(0x400);
  }
  // The mesh's coordinates must come from the same interpolant the material samples. An
  // interpolant of -1 or a negative offset means there are none, and first_texcoord_vertex then
  // keeps 0xFFFFFFFF.
  const bool texcoords = m.texcoord_interpolant >= 0 && m.texcoord_interpolant == instance.texcoord_interpolant &&
                         instance.texcoord_offset >= 0;
  if (texcoords) {
    record.first_texcoord_vertex = uint32_t(instance.texcoord_offset);
    std::memcpy(record.texcoord_transform, m.texcoord_transform, sizeof(m.texcoord_transform));
  }
  std::memcpy(desc.Transform, instance.transform, sizeof(desc.Transform));
  // D3D12 stores InstanceID in 24 bits, so the record index has to stay below 16777216;
  // kMaxInstances keeps the city's indices far under that.
  desc.InstanceID = record_index;
  // An instance with neither a colour texture nor a tint gets mask 2 instead of 1. DXR ANDs this
  // with the mask of the ray, so a ray traced with mask 1 passes it by and one with mask 3 meets
  // both kinds.
  desc.InstanceMask = !has_colour && !(flags & 0x200) ? 2 : 1;
  desc.InstanceContributionToHitGroupIndex = 0;
  desc.Flags = D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE;
  desc.AccelerationStructure = instance.structure;
  // A tinted instance is never alpha-tested, even with a valid reference, and neither is one
  // without coordinates to sample the alpha at. A negative reference means the material has no
  // alpha test.
  const bool alpha_tested = alpha_test && has_colour && texcoords && m.alpha_reference >= 0.0f && !tinted;
  if (alpha_tested) {
    // Overrides an opaque flag on the geometry, so that hits are offered to the shader as
    // candidates it can reject.
    desc.Flags |= D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_NON_OPAQUE;
    flags |= 0x1000;
    // The reference takes over the last palette register component, replacing the value the
    // palette branch may have copied there. Flag 0x1000 tells which meaning holds.
    record.palette_register[3] = m.alpha_reference;
  }
  record.flags = flags;
  return alpha_tested;
}

// Vertices hold final positions: for a centre of (10, 0, 0) the first corner is (7, -3, -3). The
// instance's structure address stays 0 here, because the bottom level does not exist yet;
// RtTestScene::Ensure fills it in.
RtTestCube MakeRtTestCube(const float p[3]) {
  static constexpr int kSigns[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                       {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  static constexpr uint16_t kIndices[36] = {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1,
                                            1, 5, 6, 1, 6, 2, 2, 6, 7, 2, 7, 3, 3, 7, 4, 3, 4, 0};
  RtTestCube cube;
  for (int v = 0; v < 8; ++v) {
    for (int a = 0; a < 3; ++a) cube.vertices[v * 3 + a] = p[a] + 3.0f * float(kSigns[v][a]);
  }
  std::copy(std::begin(kIndices), std::end(kIndices), cube.indices.begin());
  // Only the diagonal is set. The translation column must stay 0, as the centre is already part of
  // the vertices and would otherwise be added twice.
  cube.instance.Transform[0][0] = cube.instance.Transform[1][1] = cube.instance.Transform[2][2] = 1.0f;
  cube.instance.InstanceID = 0;
  cube.instance.InstanceMask = 0xFF;
  cube.instance.Flags = 0;
  return cube;
}

namespace {

// Owns a reference to the device and the list through its ComPtrs. The heap is held only as a
// start handle and a descriptor size, so the heap itself must outlive this object.
class DeviceDxrCommands final : public DxrCommands {
 public:
  DeviceDxrCommands(ComPtr<ID3D12Device5> device, ComPtr<ID3D12GraphicsCommandList4> list,
                    D3D12_CPU_DESCRIPTOR_HANDLE heap, uint32_t size)
      : device_(std::move(device)), list_(std::move(list)), heap_(heap), size_(size) {}
  void GetPrebuildInfo(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs,
                       D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO& info) override {
    device_->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &info);
  }
  void Build(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC& desc) override {
    list_->BuildRaytracingAccelerationStructure(&desc, 0, nullptr);
  }
  void WriteStructureView(uint32_t slot, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
    view.ViewDimension = D3D12_SRV_DIMENSION_RAYTRACING_ACCELERATION_STRUCTURE;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.RaytracingAccelerationStructure.Location = address;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = heap_;
    handle.ptr += size_t(slot) * size_;
    // D3D12 wants a null resource for an acceleration-structure view; the structure is named by
    // the GPU address in the description alone.
    device_->CreateShaderResourceView(nullptr, &view, handle);
  }

 private:
  ComPtr<ID3D12Device5> device_;
  ComPtr<ID3D12GraphicsCommandList4> list_;
  D3D12_CPU_DESCRIPTOR_HANDLE heap_;
  uint32_t size_;
};

}  // namespace

std::unique_ptr<DxrCommands> QueryDxrCommands(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                                              D3D12_CPU_DESCRIPTOR_HANDLE heap_start, uint32_t descriptor_size) {
  if (!device || !list) return nullptr;
  ComPtr<ID3D12Device5> device5;
  ComPtr<ID3D12GraphicsCommandList4> list4;
  // If the second query fails, the ComPtr filled by the first gives its reference back on return.
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&device5))) || FAILED(list->QueryInterface(IID_PPV_ARGS(&list4)))) {
    return nullptr;
  }
  return std::make_unique<DeviceDxrCommands>(std::move(device5), std::move(list4), heap_start, descriptor_size);
}

// Both source and address are compared, so repeated calls from the scene already shown cost no
// descriptor write. Any write to this slot that bypasses Show would leave the remembered pair
// wrong and later calls might skip a needed update.
void RtSceneSlot::Show(DxrCommands& dxr, RtSceneSource source, D3D12_GPU_VIRTUAL_ADDRESS address) {
  if (source_ == source && address_ == address) return;
  dxr.WriteStructureView(kRtSlotScene, address);
  source_ = source;
  address_ = address;
}

// With r = c - position, the position is c - r, so the rotation part is negated and the rows
// applied to c go into the translation. With identity rows, c = (10, 0, 0) and r = (3, 0, 0), x
// becomes -3 + 10 = 7, the original position.
void RtCapeTransform(const float l[12], const float c[3], float out[12]) {
  for (int i = 0; i < 3; ++i) {
    const float* row = l + i * 4;
    out[i * 4 + 0] = -row[0];
    out[i * 4 + 1] = -row[1];
    out[i * 4 + 2] = -row[2];
    out[i * 4 + 3] = row[0] * c[0] + row[1] * c[1] + row[2] * c[2] + row[3];
  }
}

// Emits one entry per draw, in draw order, and drops none. The vertices are not indexed: each
// three records form a triangle.
std::vector<D3D12_RAYTRACING_GEOMETRY_DESC> RtCharacterGeometry(const std::vector<RtCharacterDraw>& draws,
                                                                 D3D12_GPU_VIRTUAL_ADDRESS buffer,
                                                                 D3D12_GPU_VIRTUAL_ADDRESS transforms,
                                                                 const std::vector<bool>& hidden) {
  std::vector<D3D12_RAYTRACING_GEOMETRY_DESC> geometry;
  uint32_t transform = 0;
  for (size_t i = 0; i < draws.size(); ++i) {
    const RtCharacterDraw& d = draws[i];
    D3D12_RAYTRACING_GEOMETRY_DESC g = {};
    g.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    g.Flags = D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
    // The counter moves on only for draws with a transform, hidden ones included. For plain, cape,
    // plain, cape the two capes read at offsets 0 and 48, so the transforms must be uploaded
    // packed and in that order.
    g.Triangles.Transform3x4 = d.has_transform ? transforms + 48ull * transform++ : 0;
    g.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    g.Triangles.IndexFormat = DXGI_FORMAT_UNKNOWN;
    // A hidden draw keeps its entry with no vertices, which leaves the geometry indices of the
    // draws after it unchanged. A `hidden` shorter than `draws` shows the remainder.
    g.Triangles.VertexCount = i < hidden.size() && hidden[i] ? 0 : d.vertex_count;
    g.Triangles.VertexBuffer = {buffer + d.offset + 16, 32};
    geometry.push_back(g);
  }
  return geometry;
}

std::vector<bool> RtCharacterHidden(const std::vector<RtCharacterDraw>& draws, const RtFrameSettings& settings,
                                    uint64_t swap, int32_t max_vertices) {
  std::vector<bool> hidden(draws.size(), false);
  if (!RtIsAbSwap(settings, swap) || RtIsAbHideSwap(settings, swap)) return hidden;
  for (size_t i = 0; i < draws.size(); ++i) {
    hidden[i] = RtAbHidesVertexShader(settings, swap, draws[i].vertex_shader) &&
                (max_vertices < 1 || uint32_t(max_vertices) >= draws[i].vertex_count);
  }
  return hidden;
}

// All characters share one instance, whose InstanceID is the index of the first record added here.
// Since one record follows per draw, draw g's record lies at InstanceID + g, provided `built` has
// the order used for the geometry.
void RtAppendCharacters(const std::vector<RtCharacterDraw>& built, const float transform[12],
                        D3D12_GPU_VIRTUAL_ADDRESS structure, bool (*current)(uint32_t, uint32_t, const void*),
                        const void* context, std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                        std::vector<RtInstanceMaterial>& records) {
  D3D12_RAYTRACING_INSTANCE_DESC desc = {};
  std::memcpy(desc.Transform, transform, sizeof(desc.Transform));
  desc.InstanceID = uint32_t(records.size());
  desc.InstanceMask = 1;
  desc.Flags = D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE;
  desc.AccelerationStructure = structure;
  descs.push_back(desc);
  for (const RtCharacterDraw& d : built) {
    RtInstanceMaterial record;
    const RtMaterial& m = d.material;
    // The generation check keeps a record from naming a descriptor that has since been given to
    // another texture. A draw that fails it still gets a default record, because skipping it would
    // shift the records of later draws. Without a callback every named texture passes.
    if (d.material_found && m.colour_texture != 0xFFFFFF &&
        (!current || current(m.colour_texture, m.colour_generation, context))) {
      record.colour_texture = m.colour_texture;
      record.colour_identity_code = (m.colour_identity << 8) | m.texcoord_code;
      record.flags = 0x800;
      if (m.texcoord_interpolant >= 0) {
        // Converts the byte offset to a record index: offset 640 is record 20.
        record.first_texcoord_vertex = uint32_t(d.offset / 32);
        std::memcpy(record.texcoord_transform, m.texcoord_transform, sizeof(record.texcoord_transform));
      }
    }
    records.push_back(record);
  }
}

bool RtCityTopLevel::Build(const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs, DxrCommands& dxr,
                           RtBufferSource& buffers, RtSceneSlot& slot) {
  // Cleared first and set only at the end, so every early return leaves the structure marked as
  // not ready, even if an earlier build succeeded.
  ready_ = false;
  if (descs.empty()) return false;
  // A new upload buffer is used for each build instead of overwriting the old one, which the GPU
  // may still be reading.
  if (instances_) buffers.DeferRelease(std::move(instances_));
  instances_ = buffers.Upload(descs.data(), descs.size() * sizeof(descs[0]));
  if (!instances_) return false;
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS top = {};
  top.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  top.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_BUILD;
  top.NumDescs = uint32_t(descs.size());
  top.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  top.InstanceDescs = instances_->GetGPUVirtualAddress();
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info = {};
  dxr.GetPrebuildInfo(top, info);
  if (info.ResultDataMaxSizeInBytes == 0) return false;
  // Scratch memory only grows, and starts at no less than 4 MiB. The contents do not matter
  // between builds, so the old buffer can simply be replaced.
  if (!scratch_ || scratch_size_ < info.ScratchDataSizeInBytes) {
    if (scratch_) buffers.DeferRelease(std::move(scratch_));
    scratch_size_ = std::max<uint64_t>(info.ScratchDataSizeInBytes, 4u << 20);
    scratch_ = buffers.Default(scratch_size_, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    if (!scratch_) return false;
  }
  if (!tlas_ || capacity_ < info.ResultDataMaxSizeInBytes) {
    if (tlas_) buffers.DeferRelease(std::move(tlas_));
    // Allocates twice the need so that a slowly growing city does not reallocate on every build: a
    // need of 1 MB reserves 2 MB, and the next growth comes only beyond that.
    capacity_ = info.ResultDataMaxSizeInBytes * 2;
    tlas_ = buffers.Default(capacity_, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
    if (!tlas_) {
      // Keeps the recorded capacity in step with the missing buffer.
      capacity_ = 0;
      return false;
    }
  }
  // Shown on every build, not only on growth: the test cube may have taken the slot in between.
  slot.Show(dxr, RtSceneSource::kCity, tlas_->GetGPUVirtualAddress());
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build = {};
  build.Inputs = top;
  build.DestAccelerationStructureData = tlas_->GetGPUVirtualAddress();
  build.ScratchAccelerationStructureData = scratch_->GetGPUVirtualAddress();
  dxr.Build(build);
  // Makes later commands, such as rays traced on this list, wait until the structure has been
  // written.
  buffers.UavBarrier(tlas_.Get());
  ready_ = true;
  return true;
}

// Brings the scene back to its unbuilt state from any stage of Ensure, including one where only
// some of the buffers were created.
void RtTestScene::Release(RtBufferSource& buffers) {
  // std::addressof: the COM pointer's own operator& releases what it holds.
  ComPtr<ID3D12Resource>* all[] = {std::addressof(vertices_), std::addressof(indices_), std::addressof(blas_),
                                   std::addressof(tlas_),     std::addressof(instance_), std::addressof(scratch_)};
  for (ComPtr<ID3D12Resource>* buffer : all) {
    if (*buffer) buffers.DeferRelease(std::move(*buffer));
    buffer->Reset();
  }
  exists_ = false;
  ready_ = false;
}

// Returns true when a cube is in place, whether kept or newly built. A depth of 0 turns it off and
// leaves an existing cube untouched.
bool RtTestScene::Ensure(double depth, const float l[12], DxrCommands* dxr, RtBufferSource& buffers,
                         RtSceneSlot& slot) {
  if (building_ || depth == 0.0) return false;
  const float z = float(depth);
  // Applies the rows to the point (0.5, 0.5, z, 1), so the cube sits at `depth` along the light's
  // axis.
  const float p[3] = {l[0] * 0.5f + l[1] * 0.5f + l[2] * z + l[3], l[4] * 0.5f + l[5] * 0.5f + l[6] * z + l[7],
                      l[8] * 0.5f + l[9] * 0.5f + l[10] * z + l[11]};
  if (exists_) {
    const float dx = p[0] - centre_[0], dy = p[1] - centre_[1], dz = p[2] - centre_[2];
    // Compares squared distances, 2500 being 50 squared. A shift of (30, 40, 0) gives exactly 2500
    // and rebuilds; anything shorter keeps the old cube, although the wanted centre has moved.
    if (dx * dx + dy * dy + dz * dz < 2500.0f) {
      // The city may have taken the slot since the cube was built.
      if (dxr && ready_) slot.Show(*dxr, RtSceneSource::kTestCube, tlas_->GetGPUVirtualAddress());
      return true;
    }
    Release(buffers);
  }
  // From here on every exit must clear this flag, or all later calls would return false at the
  // top.
  building_ = true;
  if (!dxr) {
    ZIV_WARN(ziv::log::core(), "native: rt shadows: no DXR device/command list");
    building_ = false;
    return false;
  }
  std::memcpy(centre_, p, sizeof(centre_));
  const RtTestCube cube = MakeRtTestCube(p);
  vertices_ = buffers.Upload(cube.vertices.data(), sizeof(cube.vertices));
  indices_ = buffers.Upload(cube.indices.data(), sizeof(cube.indices));
  instance_ = buffers.Upload(&cube.instance, sizeof(cube.instance));
  // Shared exit for failures after the uploads: drops whatever was created and clears the flag, so
  // that a later call starts afresh.
  auto fail = [&] {
    Release(buffers);
    building_ = false;
    return false;
  };
  if (!vertices_ || !indices_ || !instance_) return fail();
  exists_ = true;

  D3D12_RAYTRACING_GEOMETRY_DESC geometry = {};
  geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
  geometry.Flags = D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
  geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
  geometry.Triangles.VertexBuffer = {vertices_->GetGPUVirtualAddress(), 12};
  geometry.Triangles.VertexCount = 8;
  geometry.Triangles.IndexFormat = DXGI_FORMAT_R16_UINT;
  geometry.Triangles.IndexBuffer = indices_->GetGPUVirtualAddress();
  geometry.Triangles.IndexCount = 36;
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS bottom = {};
  bottom.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
  bottom.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
  bottom.NumDescs = 1;
  bottom.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  // Points at a local variable that is read while the build is recorded, so `geometry` has to live
  // until the bottom-level Build call below.
  bottom.pGeometryDescs = &geometry;
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS top = {};
  top.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  top.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
  top.NumDescs = 1;
  top.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  top.InstanceDescs = instance_->GetGPUVirtualAddress();
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO bottom_info = {}, top_info = {};
  dxr->GetPrebuildInfo(bottom, bottom_info);
  // The size query depends on the number of instances and not on their contents, so the structure
  // address still missing from the instance does no harm here.
  dxr->GetPrebuildInfo(top, top_info);
  if (bottom_info.ResultDataMaxSizeInBytes == 0 || top_info.ResultDataMaxSizeInBytes == 0) return fail();
  // One scratch buffer serves both builds and so takes the larger need: 2000 and 600 bytes give
  // 2000.
  scratch_ = buffers.Default(std::max(bottom_info.ScratchDataSizeInBytes, top_info.ScratchDataSizeInBytes),
                             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  blas_ = buffers.Default(bottom_info.ResultDataMaxSizeInBytes,
                          D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
  tlas_ = buffers.Default(top_info.ResultDataMaxSizeInBytes, D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
  if (!scratch_ || !blas_ || !tlas_) return fail();
  // The instance points at the bottom level, known only now.
  RtTestCube placed = cube;
  placed.instance.AccelerationStructure = blas_->GetGPUVirtualAddress();
  void* mapped = nullptr;
  if (FAILED(instance_->Map(0, nullptr, &mapped))) return fail();
  // Rewrites the instance in the buffer that top.InstanceDescs already addresses. This has to
  // happen before the GPU runs the top-level build, which reads the bottom level's address from
  // it.
  std::memcpy(mapped, &placed.instance, sizeof(placed.instance));
  instance_->Unmap(0, nullptr);

  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build = {};
  build.Inputs = bottom;
  build.DestAccelerationStructureData = blas_->GetGPUVirtualAddress();
  build.ScratchAccelerationStructureData = scratch_->GetGPUVirtualAddress();
  dxr->Build(build);
  // The top-level build reads the bottom level, so its writes have to be finished first.
  buffers.UavBarrier(blas_.Get());
  build.Inputs = top;
  build.DestAccelerationStructureData = tlas_->GetGPUVirtualAddress();
  dxr->Build(build);
  buffers.UavBarrier(tlas_.Get());
  slot.Show(*dxr, RtSceneSource::kTestCube, tlas_->GetGPUVirtualAddress());
  building_ = false;
  ready_ = true;
  ZIV_INFO(ziv::log::core(), "native: rt shadows: test cube at ({:.1f} {:.1f} {:.1f}), blas {} B, tlas {} B", p[0],
           p[1], p[2], bottom_info.ResultDataMaxSizeInBytes, top_info.ResultDataMaxSizeInBytes);
  return true;
}

}  // namespace aerolith::native

namespace aerolith::native {

// The key combines mesh and transform, so capturing the same placement again refreshes one entry
// instead of adding another. The mesh has to be registered first through AddMesh.
bool RtCityScene::AddInstance(const RtCityInstance& capture, const RtMaterial* material, int64_t swap) {
  auto mesh = meshes_.find(capture.mesh_key);
  if (mesh == meshes_.end()) return false;
  // Every placement seen also keeps its mesh from being evicted.
  mesh->second.last_used = swap;
  const uint64_t key = RtInstanceKey(capture.mesh_key, capture.transform);
  // For a known key this leaves the stored entry as it is: first_seen, the vertex shader and,
  // apart from the case below, the sources of the first capture remain.
  auto [it, fresh] = instances_.try_emplace(key, capture);
  RtCityInstance& stored = it->second;
  if (fresh) {
    stored.first_seen = swap;
    stored.transform_hash = HashTransform(capture.transform);
    // Entries are queued in order of creation, which lets Evict stop at the first one that is too
    // young.
    created_.emplace_back(key, swap);
  } else if ((stored.sources & 8) && !(capture.sources & 8)) {
    // Seen now without full-scene capture: no longer full-scene only.
    stored.sources = capture.sources;
  }
  stored.last_seen = swap;
  // A null material keeps the earlier one. The copy on the mesh is the latest seen on any of its
  // placements and is BuildLists' fallback.
  if (material) {
    stored.material = *material;
    mesh->second.material = *material;
  }
  return true;
}

std::vector<RtCityMesh> RtCityScene::Evict(int64_t swap) {
  // Gives each new instance one early check: created at swap 100, it is examined at 104 and erased
  // if it was not seen again. One that was seen again leaves the queue and is left to the periodic
  // sweep.
  while (!created_.empty() && created_.front().second + 3 < swap) {
    const uint64_t key = created_.front().first;
    created_.pop_front();
    // The entry may be gone already, or have been created again under the same key, so its current
    // times are looked up.
    auto it = instances_.find(key);
    if (it != instances_.end() && RtInstanceStale(it->second.first_seen, it->second.last_seen, swap)) {
      instances_.erase(it);
    }
  }
  std::vector<RtCityMesh> evicted;
  if (swap % 32 != 0) return evicted;
  for (auto it = instances_.begin(); it != instances_.end();) {
    it = RtInstanceStale(it->second.first_seen, it->second.last_seen, swap) ? instances_.erase(it) : std::next(it);
  }
  for (auto it = meshes_.begin(); it != meshes_.end();) {
    // Instances were swept first and live at most 900 swaps unseen, so a placement last seen no
    // later than its mesh was used is gone before the mesh is erased.
    if (it->second.last_used + 1800 < swap) {
      evicted.push_back(it->second);
      it = meshes_.erase(it);
    } else {
      ++it;
    }
  }
  return evicted;
}

void RtCityScene::FrameLists(const RtCityFrame& frame, std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                             std::vector<RtInstanceMaterial>& records) {
  // A build at swap 10 is reused at 11, and 12 builds again. If swap 10 was skipped, 11 builds for
  // itself.
  const bool reuse = (frame.swap & 1) && frame.swap % 32 != 0 && !frame.ab_swap && last_build_swap_ == frame.swap - 1;
  if (!reuse) {
    built_descs_.clear();
    built_records_.clear();
    BuildLists(frame, built_descs_, built_records_);
    last_build_swap_ = frame.swap;
  }
  // Handed out as copies, so a caller can append character entries without changing the lists kept
  // for the next swap.
  descs = built_descs_;
  records = built_records_;
}

const RtCityMesh* RtCityScene::Visible(const RtCityInstance& instance, const RtCityFrame& frame) const {
  // One shared bit is enough to exclude: a mask of 2 drops an instance with sources 3 as well.
  if (instance.sources & frame.exclude_sources) return nullptr;
  if (RtInstanceStale(instance.first_seen, instance.last_seen, frame.swap)) return nullptr;
  // Full-scene instances can be hidden on any A/B swap, caster-pass ones only while hide_all is
  // off.
  const bool ab_candidate = (instance.sources & 8) || ((instance.sources & 2) && !frame.hide_all);
  if (frame.ab_swap && ab_candidate && frame.ab_hides && frame.ab_hides(instance.vertex_shader, frame.ab_context)) {
    return nullptr;
  }
  const float dx = instance.transform[3] - frame.centre[0], dy = instance.transform[7] - frame.centre[1],
              dz = instance.transform[11] - frame.centre[2];
  // 16000000 is 4000 squared. Elements 3, 7 and 11 are the translation, so the distance is to the
  // placement's origin and not to the mesh's bounds.
  if (dx * dx + dy * dy + dz * dz > 16000000.0f) return nullptr;
  auto mesh = meshes_.find(instance.mesh_key);
  // A structure address of 0 means the mesh has no bottom level to trace, so it is left out.
  if (mesh == meshes_.end() || mesh->second.structure == 0) return nullptr;
  return &mesh->second;
}

// Works in two passes: the first collects the transforms of alpha-tested instances, the second
// emits entries and drops caster-pass copies at those transforms. An opaque copy in the same place
// would block rays through the cut-out parts.
void RtCityScene::BuildLists(const RtCityFrame& frame, std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                             std::vector<RtInstanceMaterial>& records) const {
  auto current = [&](uint32_t texture, uint32_t generation) {
    return texture != 0xFFFFFF && (!frame.current || frame.current(texture, generation, frame.current_context));
  };
  const bool alpha_test = frame.alpha_test && !frame.hide_all;
  std::unordered_set<uint64_t> hull;
  // Above the limit the second pass can stop before it reaches an alpha-tested instance. Dropping
  // its caster copy could then leave no geometry there at all, so no copies are dropped.
  if (alpha_test && instances_.size() <= kMaxInstances) {
    for (const auto& [key, instance] : instances_) {
      const RtMaterial& m = instance.material;
      // Colour current, blend not current and a reference of at least 0 are what
      // RtFillCityInstance also asks for before it alpha-tests. A looser test here would remove
      // the caster copy of an instance that ends up opaque.
      if ((instance.sources & 2) || m.alpha_reference < 0.0f || !current(m.colour_texture, m.colour_generation) ||
          current(m.blend_texture, m.blend_generation)) {
        continue;
      }
      const RtCityMesh* mesh = Visible(instance, frame);
      if (mesh && m.texcoord_interpolant == mesh->texcoord_interpolant && mesh->texcoord_offset >= 0) {
        hull.insert(instance.transform_hash);
      }
    }
  }
  for (const auto& [key, instance] : instances_) {
    // The map has no fixed order, so which instances are left out beyond the limit is unspecified.
    if (descs.size() >= kMaxInstances) break;
    if ((instance.sources & 2) && hull.count(instance.transform_hash)) {
      ++hulls_;  // the opaque shadow-pass copy of an alpha-tested instance
      continue;
    }
    const RtCityMesh* mesh = Visible(instance, frame);
    if (!mesh) continue;
    // A material that names a colour texture is judged by that alone; its blend texture counts
    // only when there is no colour texture.
    auto usable = [&](const RtMaterial& m) {
      return m.colour_texture != 0xFFFFFF ? current(m.colour_texture, m.colour_generation)
                                          : current(m.blend_texture, m.blend_generation);
    };
    RtSceneInstance scene;
    std::memcpy(scene.transform, instance.transform, sizeof(scene.transform));
    scene.structure = mesh->structure;
    scene.texcoord_offset = mesh->texcoord_offset;
    scene.texcoord_interpolant = mesh->texcoord_interpolant;
    scene.texcoord_source = mesh->texcoord_source;
    // Falls back from the placement's own material to the mesh's latest, then to a default without
    // textures, which ends up with instance mask 2.
    scene.material = usable(instance.material) ? instance.material
                     : usable(mesh->material)  ? mesh->material
                                               : RtMaterial{};
    // Checked on the chosen material, which may not be the instance's own.
    scene.colour_current = current(scene.material.colour_texture, scene.material.colour_generation);
    scene.blend_current = current(scene.material.blend_texture, scene.material.blend_generation);
    RtInstanceMaterial record;
    D3D12_RAYTRACING_INSTANCE_DESC desc{};
    // The record index is taken before the push below; both lists have to grow together for
    // InstanceID to keep pointing at the right record.
    RtFillCityInstance(scene, uint32_t(records.size()), alpha_test, record, desc);
    records.push_back(record);
    descs.push_back(desc);
  }
}

}  // namespace aerolith::native
