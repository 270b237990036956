// The ray-traced scene's records and builds: materials, the per-instance material records the shaders read at
// slot 32765, the city's instance list, the stale rule of captured instances, the test cube, and the one device
// interface the structure builds go through (DXR: prebuild sizes, builds, structure views), which a device without
// DXR does not have.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/native_rt.h"

namespace aerolith::native {

// The material of a captured draw (152 bytes, as the ray-tracing shaders read it).
struct RtMaterial {
  uint32_t colour_texture = 0xFFFFFF;
  uint32_t colour_generation = 0;
  uint32_t colour_identity = 0;
  int32_t texcoord_interpolant = -1;
  uint32_t texcoord_code = 0;
  float texcoord_transform[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  uint32_t blend_texture = 0xFFFFFF;
  uint32_t blend_generation = 0;
  uint32_t blend_identity = 0;
  uint32_t flags = 0;
  float tints[3][4] = {};
  float tint_extra[4] = {};
  float palette_register[4] = {};
  int32_t palette_codes[3] = {-1, -1, 0};
  float palette_scale = 0.0f;
  float alpha_reference = -1.0f;
};
static_assert(sizeof(RtMaterial) == 152);

// One material record per instance of the top-level structure, or per character draw (128 bytes).
struct RtInstanceMaterial {
  uint32_t first_texcoord_vertex = 0xFFFFFFFF;
  uint32_t colour_texture = 0xFFFFFF;
  uint32_t colour_identity_code = 0;
  uint32_t blend_texture = 0xFFFFFF;
  uint32_t blend_identity = 0;
  uint32_t flags = 0;
  uint32_t palette_codes = 0;
  float palette_scale = 0.0f;
  float texcoord_transform[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  float tints[4][4] = {};
  float palette_register[4] = {};  // [3] is the alpha reference of alpha-tested records
};
static_assert(sizeof(RtInstanceMaterial) == 128);
static_assert(sizeof(D3D12_RAYTRACING_INSTANCE_DESC) == 64);

inline constexpr uint32_t kRtMaterialBufferBytes = 0x400880;
inline constexpr uint32_t kRtPaletteOffset = 0x400080;
// The palette table at kRtPaletteOffset: 128 float4 entries, the first eight the building colours.
std::array<float, 512> RtPaletteTable();

// Stale rule of a captured instance at `swap`: after 3 swaps unseen when it was seen for fewer than 30 swaps, else
// after 900.
bool RtInstanceStale(int64_t first_seen, int64_t last_seen, int64_t swap);

// A captured mesh placement as the city list build reads it.
struct RtSceneInstance {
  float transform[12] = {};
  D3D12_GPU_VIRTUAL_ADDRESS structure = 0;
  int32_t texcoord_offset = -1;      // the mesh's
  int32_t texcoord_interpolant = -1;  // the mesh's
  int32_t texcoord_source = -1;      // the mesh's
  RtMaterial material;
  bool colour_current = false;  // the material's colour texture generation is still the descriptor's
  bool blend_current = false;
};
// The record and the instance description of one city instance (`record_index` its InstanceID); `alpha_test` is
// kx_rt_alpha_test with the hide-all flag off. Returns whether the instance counts as alpha-tested.
bool RtFillCityInstance(const RtSceneInstance& instance, uint32_t record_index, bool alpha_test,
                        RtInstanceMaterial& record, D3D12_RAYTRACING_INSTANCE_DESC& desc);

// The test cube: 8 vertices at centre +- 3, 36 16-bit indices and one identity instance.
struct RtTestCube {
  std::array<float, 24> vertices{};
  std::array<uint16_t, 36> indices{};
  D3D12_RAYTRACING_INSTANCE_DESC instance{};
};
RtTestCube MakeRtTestCube(const float centre[3]);

// The device's ray-tracing interface: what a device with DXR 1.1 offers through ID3D12Device5 and
// ID3D12GraphicsCommandList4, and nothing else of the device.
class DxrCommands {
 public:
  virtual ~DxrCommands() = default;
  virtual void GetPrebuildInfo(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs,
                               D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO& info) = 0;
  virtual void Build(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC& desc) = 0;
  // The acceleration-structure view of `address` written into `slot` of the shader-visible heap.
  virtual void WriteStructureView(uint32_t slot, D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
};

// The device's interface, queried from the renderer's device and command list; null when either lacks it.
std::unique_ptr<DxrCommands> QueryDxrCommands(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                                              D3D12_CPU_DESCRIPTOR_HANDLE heap_start, uint32_t descriptor_size);

// Which structure slot 32767 views: the city's top level and the test cube share it.
enum class RtSceneSource : uint8_t { kNone, kCity, kTestCube };
class RtSceneSlot {
 public:
  // Writes the view when the slot does not already view `address` for `source` (a growth, a rebuild, or the
  // other source since the last write).
  void Show(DxrCommands& dxr, RtSceneSource source, D3D12_GPU_VIRTUAL_ADDRESS address);
  RtSceneSource source() const { return source_; }

 private:
  RtSceneSource source_ = RtSceneSource::kNone;
  D3D12_GPU_VIRTUAL_ADDRESS address_ = 0;
};

// The buffers a scene build needs from the renderer: committed buffers and their GPU addresses.
class RtBufferSource {
 public:
  virtual ~RtBufferSource() = default;
  // An upload-heap buffer holding `bytes`; null on failure.
  virtual Microsoft::WRL::ComPtr<ID3D12Resource> Upload(const void* bytes, size_t size) = 0;
  // A default-heap buffer with unordered access in `state`; null on failure.
  virtual Microsoft::WRL::ComPtr<ID3D12Resource> Default(uint64_t size, D3D12_RESOURCE_STATES state) = 0;
  virtual void UavBarrier(ID3D12Resource* resource) = 0;
  virtual void DeferRelease(Microsoft::WRL::ComPtr<ID3D12Resource> resource) = 0;
  // The list the frame records on (barriers go there).
  virtual void set_list(ID3D12GraphicsCommandList*) {}
};

// One captured character or cape draw: its records in the character vertex buffer.
struct RtCharacterDraw {
  uint64_t offset = 0;        // of its first 32-byte record
  uint32_t vertex_count = 0;  // records, three per triangle
  RtMaterial material;
  bool material_found = false;
  bool has_transform = false;  // the cape: records hold camera - position
  float transform[12] = {};
  uint64_t vertex_shader = 0;
};

// The cape's geometry transform: a record holding camera - position lands in light space through the frame's
// light rows `light` (world-to-light, rows 0-2).
void RtCapeTransform(const float light[12], const float camera[3], float out[12]);

// The geometry descriptions of the frame's character structure (RtBuildSkinnedBlas step 3): the records' light-
// space positions at +16 of each record, stride 32, with the uploaded transform of each cape draw
// (`transforms`: the address of the first, 48 bytes apart in draw order). `hidden` names the draws an A/B swap
// leaves out (vertex count 0).
std::vector<D3D12_RAYTRACING_GEOMETRY_DESC> RtCharacterGeometry(const std::vector<RtCharacterDraw>& draws,
                                                                 D3D12_GPU_VIRTUAL_ADDRESS buffer,
                                                                 D3D12_GPU_VIRTUAL_ADDRESS transforms,
                                                                 const std::vector<bool>& hidden);

// The character draws an A/B swap leaves out of the character structure: on an A/B swap that does not hide the
// whole full scene, those whose vertex shader `kx_rt_ab_vs` names, when `max_vertices` (kx_rt_ab_max_vertices)
// is below 1 or not below their record count.
std::vector<bool> RtCharacterHidden(const std::vector<RtCharacterDraw>& draws, const RtFrameSettings& settings,
                                    uint64_t swap, int32_t max_vertices);

// The character instance and its material records appended to the city lists (RtBuildCityTlas step 9).
void RtAppendCharacters(const std::vector<RtCharacterDraw>& built, const float transform[12],
                        D3D12_GPU_VIRTUAL_ADDRESS structure, bool (*current)(uint32_t, uint32_t, const void*),
                        const void* context, std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                        std::vector<RtInstanceMaterial>& records);

// The city's top-level structure over the frame's instance descriptions (Renderer::RtBuildCityTlas, steps 12-13).
class RtCityTopLevel {
 public:
  bool Build(const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs, DxrCommands& dxr, RtBufferSource& buffers,
             RtSceneSlot& slot);
  bool ready() const { return ready_; }
  void ClearReady() { ready_ = false; }
  ID3D12Resource* buffer() const { return tlas_.Get(); }
  // The upload buffer of the last build's instance descriptions.
  ID3D12Resource* instances() const { return instances_.Get(); }

 private:
  bool ready_ = false;
  uint64_t capacity_ = 0;
  uint64_t scratch_size_ = 0;
  Microsoft::WRL::ComPtr<ID3D12Resource> tlas_, scratch_, instances_;
};

// The test scene (one cube on the sun line, Renderer::EnsureRtScene) and its six buffers.
class RtTestScene {
 public:
  // `depth` = kx_rt_test_cube; `light_to_world` rows 0-2 of the frame's inverse cascade matrix.
  bool Ensure(double depth, const float light_to_world[12], DxrCommands* dxr, RtBufferSource& buffers,
              RtSceneSlot& slot);
  bool ready() const { return ready_; }
  const float* centre() const { return centre_; }
  ID3D12Resource* vertices() const { return vertices_.Get(); }
  ID3D12Resource* indices() const { return indices_.Get(); }
  ID3D12Resource* instance() const { return instance_.Get(); }
  ID3D12Resource* top_level() const { return tlas_.Get(); }

 private:
  void Release(RtBufferSource& buffers);

  bool exists_ = false;
  bool ready_ = false;
  bool building_ = false;
  float centre_[3] = {};
  Microsoft::WRL::ComPtr<ID3D12Resource> vertices_, indices_, blas_, tlas_, instance_, scratch_;
};

}  // namespace aerolith::native

namespace aerolith::native {

// One captured mesh (its bottom-level structure is built once and kept).
struct RtCityMesh {
  D3D12_GPU_VIRTUAL_ADDRESS structure = 0;
  int64_t last_used = 0;
  uint32_t triangles = 0;
  int32_t texcoord_offset = -1;
  int32_t texcoord_interpolant = -1;
  int32_t texcoord_source = -1;
  bool texcoords_attempted = false;
  RtMaterial material;
};

// One placement of a mesh.
struct RtCityInstance {
  uint64_t mesh_key = 0;
  float transform[12] = {};
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  uint64_t vertex_shader = 0;
  uint64_t transform_hash = 0;
  uint8_t sources = 0;  // 1 indexed receiver, 2 caster pass, 4 instanced copy, 8 full-scene only
  RtMaterial material;
};

// What the list build reads besides the maps.
struct RtCityFrame {
  int64_t swap = 0;
  float centre[3] = {};      // the cascade centre
  int32_t exclude_sources = 0;  // kx_rt_exclude_sources
  bool alpha_test = true;    // kx_rt_alpha_test
  bool ab_swap = false;
  bool hide_all = false;
  // Whether an A/B swap leaves out the geometry of this vertex shader.
  bool (*ab_hides)(uint64_t vertex_shader, const void* context) = nullptr;
  const void* ab_context = nullptr;
  // Whether a texture descriptor's generation is still the one captured.
  bool (*current)(uint32_t descriptor, uint32_t generation, const void* context) = nullptr;
  const void* current_context = nullptr;
};

// The captured meshes and instances and the per-frame lists the city's top level is built from.
class RtCityScene {
 public:
  static constexpr size_t kMaxInstances = 31744;

  void AddMesh(uint64_t key, const RtCityMesh& mesh) { meshes_[key] = mesh; }
  RtCityMesh* FindMesh(uint64_t key) {
    const auto it = meshes_.find(key);
    return it == meshes_.end() ? nullptr : &it->second;
  }
  // Stores or refreshes a placement of an existing mesh (Renderer::RtAddInstance); false without the mesh.
  bool AddInstance(const RtCityInstance& capture, const RtMaterial* material, int64_t swap);
  // Eviction (steps 2-4 of the city build): the creation queue, and on every 32nd swap the sweep of stale
  // instances and of meshes unused for 1800 swaps, which are handed back.
  std::vector<RtCityMesh> Evict(int64_t swap);
  // The instance descriptions and material records of the frame's city instances (steps 7-8).
  void BuildLists(const RtCityFrame& frame, std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                  std::vector<RtInstanceMaterial>& records) const;
  // The frame's lists: built anew on even swaps, every 32nd swap and A/B swaps, otherwise (an odd swap right after
  // a build) the previous build's lists again.
  void FrameLists(const RtCityFrame& frame, std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descs,
                  std::vector<RtInstanceMaterial>& records);
  // The mesh a visible instance places, or null.
  const RtCityMesh* Visible(const RtCityInstance& instance, const RtCityFrame& frame) const;

  const std::unordered_map<uint64_t, RtCityMesh>& meshes() const { return meshes_; }
  const std::unordered_map<uint64_t, RtCityInstance>& instances() const { return instances_; }
  uint64_t hulls() const { return hulls_; }

 private:
  std::unordered_map<uint64_t, RtCityMesh> meshes_;
  std::unordered_map<uint64_t, RtCityInstance> instances_;
  std::deque<std::pair<uint64_t, int64_t>> created_;
  mutable uint64_t hulls_ = 0;
  int64_t last_build_swap_ = -2;
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> built_descs_;
  std::vector<RtInstanceMaterial> built_records_;
};

}  // namespace aerolith::native
