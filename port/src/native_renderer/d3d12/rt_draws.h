// The ray-traced scene fed by the Direct3D 12 draw path: the device's DXR interface looked for when a frame first
// asks for RT, the per-draw frame update after the draw's constants are known, and the capture of indexed world
// draws into meshes and instances after the draw was recorded. Without the interface RT is not available: the frame
// update still keeps its constants block, nothing is built and the frames render as without RT. Replay thread under
// the render lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/frame_options.h"
#include "native_renderer/native_rt.h"
#include "native_renderer/replay/draw_state.h"
#include "native_renderer/rt_device.h"
#include "native_renderer/rt_geometry.h"
#include "native_renderer/rt_materials.h"
#include "native_renderer/rt_scene.h"

namespace aerolith::native {

// The frame's device objects the RT work records with.
struct RtDrawDevice {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE heap{};  // the shader-visible view heap's CPU start
  uint32_t descriptor_size = 0;
  RtUploadAllocator upload;
  std::function<void(Microsoft::WRL::ComPtr<ID3D12Resource>)> defer_release;  // kept until the frame's fence
  // The renderer's descriptors: a captured texture whose descriptor was freed since is retired. Null: none is.
  const DescriptorAllocator* descriptors = nullptr;
};

// The generation of descriptor `index` in the DescriptorAllocator `allocator` (RtDrawMaterialState::generation).
uint32_t RtDescriptorGeneration(uint32_t index, const void* allocator);

// One vertex stream of a draw as the capture reads it: the host copy's GPU address (0: none) and the plan's window.
struct RtStream {
  uint32_t address = 0;  // guest physical address of the window's first byte
  uint32_t stream = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t stride = 0;
  uint64_t key = 0;
  D3D12_GPU_VIRTUAL_ADDRESS gpu = 0;
};

// The draw's pipeline state as the stream-output capture re-runs its vertex shader.
struct RtSoDrawState {
  const uint8_t* guest_base = nullptr;
  ID3D12RootSignature* root_signature = nullptr;
  ID3D12PipelineState* pipeline = nullptr;  // the draw's own; null: nothing is captured
  std::function<const std::vector<uint8_t>*()> load_vertex_shader;  // the draw's bytecode, null when unavailable
  uint32_t declaration = 0;
  uint64_t pixel_shader = 0;
  uint32_t target_count = 0;
  DXGI_FORMAT target_formats[4] = {};
  DXGI_FORMAT depth_format = DXGI_FORMAT_UNKNOWN;
  uint32_t samples = 1;
  uint32_t strip_cut = 0;
  // Renderer::IsNoDrawFormat: the debug switch keeps draws of the colour target's format from being drawn, and
  // such draws are not captured either.
  bool no_draw_format = false;
  // What the material lookup reads of the draw (its pixel shader is `pixel_shader`).
  RtDrawMaterialState material;
};

// An indexed triangle-list or strip draw after it was recorded (Renderer::RtCaptureDraw).
struct RtIndexedDrawInput {
  const uint8_t* guest_base = nullptr;
  std::span<const RtStream> streams;
  std::span<const graphics::guest::DeclElement> elements;
  D3D12_GPU_VIRTUAL_ADDRESS index_gpu = 0;
  bool index_32bit = false;
  uint64_t index_key = 0;
  uint32_t index_address = 0;  // guest physical
  uint32_t index_size = 0;     // bytes of the captured index data
  uint32_t restart = 0xFFFFFFFF;
  uint32_t strip_cut = 0;  // the pipeline's strip-cut value (0 none, 1 0xFFFF, 2 0xFFFFFFFF)
  uint32_t start = 0, count = 0;
  int32_t base_vertex = 0;
  bool strip = false;
  const RtSoDrawState* so = nullptr;
};

struct RtCaptureCounters {
  uint64_t indexed = 0, not_receiver = 0, no_world = 0, no_position = 0, bad_args = 0, skinned = 0, cape = 0;
  uint64_t skipped_format = 0, captured = 0, full_scene = 0, strip_meshes = 0, budget = 0, new_meshes = 0;
  uint64_t characters = 0, characters_skipped = 0, capes = 0;
  uint64_t instanced_draws = 0, copies = 0, instanced_skipped = 0, texcoord_meshes = 0;
};

// The geometry dump of the dump swap (kx_rt_dump_obj_swap): captured meshes in world space, written to
// kx_native_dump_dir/rt_city.obj, a file opened once per process. Each (first vertex, instance) is written once.
class RtObjDump {
 public:
  static constexpr uint64_t kMaxVertices = 4000000;
  static constexpr uint32_t kMaxSpan = 199999;  // a mesh whose indices span more vertices is left out
  static RtObjDump& Process();
  // The vertices from the smallest to the largest index (three big-endian floats at `first_vertex` + index x
  // `stride`, guest physical) through `transform`, then the mesh's group and its triangles; false when nothing was
  // written.
  bool Write(const uint8_t* guest_base, uint32_t first_vertex, uint32_t stride, std::span<const uint32_t> indices,
             const float transform[12], uint64_t instance_key, uint64_t vertex_shader);
  ~RtObjDump();

 private:
  std::FILE* file_ = nullptr;
  bool opened_ = false;
  uint64_t vertices_ = 0;
  uint32_t meshes_ = 0;
  std::set<std::pair<uint32_t, uint64_t>> written_;
};

// The frame's option rows read by RT (requested values): rt_shadows, shadow_softness, character_shadows and
// rt_reflections are rows 0 to 3.
RtFrameOptions RtOptionsOf(const GraphicsOptionsSnapshot& snapshot, bool dxr);

class RtDraws {
 public:
  // Tests: the interface the device lacks, and where structure buffers come from (null: the device's).
  void UseDxrCommands(std::unique_ptr<DxrCommands> dxr, RtBufferSource* buffers);

  // At the frame begin: the frame's options, settings and list; the interface is looked for once, when a frame
  // first asks for RT, and its absence logged then. `dxr11` is the device's DXR 1.1 support.
  void BeginFrame(const RtDrawDevice& device, const GraphicsOptionsSnapshot& options, uint64_t swap, bool dxr11);
  // Renderer::UpdateRtFrame: once per draw, with the draw's vertex shader and vertex constants.
  void UpdateFrame(uint64_t vertex_shader, const float* vertex_constants);
  // Renderer::RtCaptureDraw: an indexed triangle list or strip after it was recorded.
  void CaptureIndexedDraw(uint64_t vertex_shader, const float* vertex_constants, const RtIndexedDrawInput& draw);
  // A non-indexed triangle list or strip after it was recorded: the cape's vertex shader goes to the cape capture,
  // other triangle lists to the instanced capture (Renderer::RtCaptureInstanced) with their streams.
  void CaptureDraw(uint64_t vertex_shader, const float* vertex_constants, const RtSoDrawState& so, bool strip,
                   uint32_t start, uint32_t count, std::span<const RtStream> streams,
                   std::span<const graphics::guest::DeclElement> elements);
  // At the frame end: buffers released by the frame's builds go to the frame's deferred releases.
  void EndFrame();

  const RtFrameOptions& options() const { return options_; }
  const RtFrameUpdate& frame_update() const { return update_; }
  // Null until the first update of a frame.
  RtDeviceFrameHost* host() { return host_.get(); }
  const RtCaptureCounters& counters() const { return counters_; }
  // The upload buffer of an instanced mesh's template indices (null for other meshes).
  ID3D12Resource* mesh_index_buffer(uint64_t mesh_key) const {
    const auto it = mesh_buffers_.find(mesh_key);
    return it == mesh_buffers_.end() ? nullptr : it->second.indices.Get();
  }
  // The skinned characters' stream-output records: buffer 0 or 1 (null before the first capture), the frame's
  // captured draws and those the last character structure was built from.
  ID3D12Resource* character_buffer(uint32_t i) const { return characters_[i & 1].Get(); }
  D3D12_RESOURCE_STATES character_state(uint32_t i) const { return character_states_[i & 1]; }
  const std::vector<RtCharacterDraw>& captured_characters() const { return capture_list_; }
  const std::vector<RtCharacterDraw>& built_characters() const { return built_list_; }
  const RtCharacterBuffers& character_room() const { return character_room_; }
  bool characters_ready() const { return characters_ready_; }
  ID3D12Resource* texcoord_pool() const { return texcoord_pool_.Get(); }
  D3D12_RESOURCE_STATES texcoord_state() const { return texcoord_state_; }
  uint32_t texcoord_records() const { return texcoord_records_; }

 private:
  bool BuildMesh(const D3D12_RAYTRACING_GEOMETRY_DESC& geometry, uint64_t key);
  // The inputs and prebuild sizes of a bottom level over `count` geometries, the shared scratch grown to fit; false
  // for a size of 0 or no scratch.
  bool PrepareBottomLevel(const D3D12_RAYTRACING_GEOMETRY_DESC* geometry, uint32_t count,
                          D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags,
                          D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs,
                          D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO& info);
  // The build into `dest` with the shared scratch, then its UAV barrier.
  void BuildInto(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs, ID3D12Resource* dest);
  // The city list build's view of the frame (swap, settings, A/B state).
  void NoteFrame();
  // The draw's indices (host order) read from the guest's big-endian data; false past the captured data.
  static bool ReadIndices(const RtIndexedDrawInput& draw, std::vector<uint32_t>& out);
  // Renderer::RtCaptureSkinned and its stream-output helpers.
  void CaptureSkinned(const float* c, const std::array<uint32_t, 3>& rows, const RtIndexedDrawInput& draw,
                      uint64_t vs);
  bool EnsureCharacterBuffers();
  ID3D12PipelineState* SoPipeline(const RtSoDrawState& state, uint64_t vs, const char* name1, uint32_t index1,
                                  const char* name2, uint32_t index2);
  bool SoCountersReady();
  // Renderer::RtCaptureCape: `list_index_count` records of a cape draw, indexed or not.
  void CaptureCape(const float* c, const RtSoDrawState& so, bool indexed, uint32_t start, uint32_t count,
                   int32_t base_vertex, uint32_t list_index_count, uint64_t vs);
  // Renderer::RtSoDraw: the draw again through `pipeline`, its records written to `size` bytes at `output`.
  void SoDraw(ID3D12PipelineState* pipeline, D3D12_GPU_VIRTUAL_ADDRESS output, uint64_t size,
              const RtSoDrawState& so, bool indexed, uint32_t count, uint32_t start, int32_t base_vertex);
  // The same into `room` of the next character buffer (the frame's first one takes the character transform).
  void CharacterSoDraw(ID3D12PipelineState* pipeline, const RtCharacterBuffers::Room& room, const RtSoDrawState& so,
                       bool indexed, uint32_t count, uint32_t start, int32_t base_vertex);
  // Renderer::RtCaptureTexcoords: a world mesh's texture coordinates (interpolant `a`, second element `b` or the
  // position) into the reflection pool, once per mesh.
  void CaptureTexcoords(RtCityMesh& mesh, const RtSoDrawState& so, uint64_t vs, int32_t a, int32_t b, bool indexed,
                        uint32_t count, uint32_t start, int32_t base_vertex, uint32_t list_index_count);
  // Renderer::RtBuildSkinnedBlas.
  bool BuildCharacters();
  void CaptureInstanced(uint64_t vs, const float* c, const RtSoDrawState& so, uint32_t start, uint32_t count,
                        std::span<const RtStream> streams, std::span<const graphics::guest::DeclElement> elements);
  // Renderer::RtLookupMaterial for the draw of `so` (none: no material); the building-palette shader's parameters
  // become the frame's.
  bool LookupMaterial(const RtSoDrawState* so, int32_t interpolant, RtMaterial& out);
  // Renderer::RtAddInstance with the draw's material (steps 1-4; the mesh must exist).
  void AddInstance(const RtCityInstance& instance, const RtSoDrawState* so);

  RtDrawDevice device_;
  RtFrameOptions options_;
  RtFrameSettings settings_;
  uint64_t swap_ = 0;
  bool queried_ = false;
  bool injected_ = false;
  std::unique_ptr<DxrCommands> dxr_;
  RtBufferSource* buffers_ = nullptr;  // injected; else the host's device buffers
  std::pair<const RtFrameSettings*, uint64_t> ab_context_{};
  std::unique_ptr<RtDeviceFrameHost> host_;
  RtFrameUpdate update_;
  RtCaptureCounters counters_;
  // Each captured mesh's bottom-level structure and its stream-converted index list (strips), by mesh key.
  struct MeshBuffers {
    Microsoft::WRL::ComPtr<ID3D12Resource> structure, indices;
  };
  std::unordered_map<uint64_t, MeshBuffers> mesh_buffers_;
  Microsoft::WRL::ComPtr<ID3D12Resource> scratch_;
  uint64_t scratch_size_ = 0;
  bool BuildBudgetLeft();
  // The swap kx_rt_dump_obj_swap names: captured geometry goes to the dump.
  bool DumpSwap() const;
  int64_t build_swap_ = -1;
  uint32_t builds_in_swap_ = 0;
  int64_t last_diagnostic_swap_ = -1;
  // Characters.
  std::array<Microsoft::WRL::ComPtr<ID3D12Resource>, 2> characters_;
  std::array<D3D12_RESOURCE_STATES, 2> character_states_{D3D12_RESOURCE_STATE_STREAM_OUT,
                                                         D3D12_RESOURCE_STATE_STREAM_OUT};
  RtCharacterBuffers character_room_;
  std::vector<RtCharacterDraw> capture_list_, built_list_;
  float character_transform_[12] = {};
  Microsoft::WRL::ComPtr<ID3D12Resource> character_structure_;
  uint64_t character_capacity_ = 0;
  bool characters_ready_ = false;
  Microsoft::WRL::ComPtr<ID3D12Resource> so_counters_;
  int64_t so_counters_swap_ = -1;
  uint32_t so_draws_ = 0;
  std::unordered_map<uint64_t, Microsoft::WRL::ComPtr<ID3D12PipelineState>> so_pipelines_;
  bool cape_logged_ = false;
  std::unordered_set<uint64_t> logged_character_shaders_;  // pixel shaders of the first 16 logged characters
  int64_t last_character_log_swap_ = -1;
  // The reflection texcoord pool (slot 32764): 32-byte records, each a texture coordinate and its second element.
  Microsoft::WRL::ComPtr<ID3D12Resource> texcoord_pool_;
  D3D12_RESOURCE_STATES texcoord_state_ = D3D12_RESOURCE_STATE_STREAM_OUT;
  uint32_t texcoord_records_ = 0;
  int64_t texcoord_swap_ = -1;
  uint32_t texcoord_attempts_ = 0;
};

}  // namespace aerolith::native
