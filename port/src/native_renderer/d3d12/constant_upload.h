// The constants of one Direct3D 12 draw: vertex and pixel float constants (from the command-stream mirror, or the
// game's device constant shadow with the mirror off), and the shared block (texture and sampler indices per fetch
// slot, bool and loop constants, derived values, the declaration's element types), each 4 KiB in upload memory,
// bound as root constant-buffer views 0, 1, 2 and 9. A bank that did not change, or changed only in registers the
// shader does not read, is bound again without a copy. Replay thread under the render lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/gpu_lifetimes.h"
#include "native_renderer/d3d12/used_constant_mask.h"

namespace aerolith::native {

class Pm4Mirror;
class ConstantShadow;

inline constexpr uint32_t kConstantPageBytes = 4096;
inline constexpr uint32_t kFetchSlots = 16;

// Byte equality of two 4 KiB banks over the registers of the mask: all of them without a valid mask or when the
// shader addresses its constants relatively (the mask's second byte).
bool ConstantPageEqual(const uint8_t* a, const uint8_t* b, const UsedConstantMask& mask);

// Upload memory of `size` bytes at `alignment` (the frame's upload ring); false when exhausted.
using UploadAllocator = std::function<bool(uint32_t size, uint32_t alignment, UploadAllocation& out)>;

// The shader view and sampler of a used fetch slot's texture; a view of 0 keeps the slot's null view.
struct FetchSlotBinding {
  uint32_t view = 0;
  uint32_t sampler = 0;
  uint32_t dimension = 1;  // 1 1D/2D, 2 3D, 3 cube
  uint32_t identity = 0;   // which texture: the guest page its data starts in
  // The texture mods' key of the host texture's decoded image, when known (none for a resolve destination).
  uint64_t mods_key = 0;
  bool mods_key_known = false;
};
// What a used slot's view index carries above the index of a real texture (3 or more), and the LOD bias of its
// sampler: bits 16..27 the texture's resolution scale x 256 (rounded, at most 4095) when it is not 1, except for a
// point-sampled shadow map unless kx_native_shadow_pcf_mode is 1 (the shadow factor of the shared block then stands
// for its scale); bit 28 when, drawing at a render scale above 1.01, a scaled texture is read with a LOD bias of
// log2 of the render scale; bit 31 when it is read with gamma conversion.
struct FetchSlotFlagInputs {
  uint32_t view = 0;
  float texture_scale = 1.0f;
  bool point_shadow = false;  // a shadow-scaled resolve
  bool gamma = false;
  float render_scale = 1.0f;
  int32_t pcf_mode = 0;  // kx_native_shadow_pcf_mode
  float global_bias = 0.0f;  // added to every sampler's bias: DLSS's texture mip bias while it upscales
};
struct FetchSlotFlags {
  uint32_t view = 0;
  float lod_bias = 0.0f;
};
FetchSlotFlags ApplyFetchSlotFlags(const FetchSlotFlagInputs& in);

using FetchSlotResolver = std::function<FetchSlotBinding(uint32_t slot, const std::array<uint32_t, 6>& fetch)>;

// Where a fetching shader finds one (usage, usage index) element: index usage * 16 + usage index. The vertex
// streams fill it for such a draw; the shared block carries it with each entry's type from the declaration.
struct VertexFetchEntry {
  uint32_t descriptor = 0;  // the raw view of the element's buffer
  uint32_t offset = 0;      // byte offset of the element from the buffer start
  uint32_t stride = 0;      // 0 when the buffer has no view
  uint32_t type = 0;        // guest element type
};
inline constexpr uint32_t kVertexFetchEntries = 224;  // 14 usages x 16 usage indices
using VertexFetchTable = std::array<VertexFetchEntry, kVertexFetchEntries>;

struct ConstantUploadInputs {
  uint8_t* guest_base = nullptr;
  uint32_t device = 0;
  uint32_t used_texture_mask = 0;
  UsedConstantMask vertex_mask, pixel_mask;
  Pm4Mirror* mirror = nullptr;  // null: the mirror is off and the device shadow is read
  ConstantShadow* shadow = nullptr;  // flushed first
  FetchSlotResolver fetch_slots;
  uint64_t texture_epoch = 0;  // the renderer's: cached slot entries of another epoch are misses
  float render_scale = 1.0f;
  uint32_t target_width = 0, target_height = 0;  // the bound colour target; 0: none (1280 x 720)
  std::array<uint32_t, 4> target_format_codes{};  // guest format codes of colour targets 0..3
  bool half_pixel_offset = false;  // kx_native_half_pixel_offset
  bool shared_cache = false;       // KX_NATIVE_SHARED_CONSTANTS_CACHE
  float shadow_multiplier = 1.0f;  // kx_native_shadow_scale_mul clamped to 0.25..1
  int32_t shadow_pcf_mode = 0;     // kx_native_shadow_pcf_mode
  const VertexFetchTable* fetch_table = nullptr;  // a draw whose shader fetches its vertices: where they are
  // The draw's foliage anti-aliasing holds (alpha to coverage in place of the alpha test) and its pass.
  bool foliage = false;
  uint32_t pass = 0;
  // Moves the half-pixel offset pair (dwords 73-74) of a clip-space draw: DLSS's sub-pixel jitter.
  std::function<void(float& x, float& y)> jitter;
  // The address bound as root view 9, the previous frame's vertex constants of this draw, given the draw's vertex
  // constants (4 KiB as uploaded) and their address; unset or 0: the current ones. `has_previous` (shared dword 122)
  // tells the shaders the draw was seen in the previous frame (possibly unmoved, at the current address).
  std::function<uint64_t(const uint8_t* vertex, uint64_t address, bool& has_previous)> previous_vertex;
};

class ConstantUpload {
 public:
  struct Counters {
    uint64_t vs_uploads = 0, vs_reuses = 0, ps_uploads = 0, ps_reuses = 0;
    uint64_t shared_hits = 0, shared_uploads = 0, allocation_failures = 0;
    uint64_t vs_bytes = 0, ps_bytes = 0;
    uint64_t slot_hits = 0, slot_misses = 0;
    // Per pass (modulo 32): draws whose alpha test foliage anti-aliasing replaced, and alpha-tested draws.
    std::array<uint64_t, 32> foliage_draws{}, alpha_test_draws{};
  };
  struct Bound {
    uint64_t vertex = 0, pixel = 0, shared = 0, previous_vertex = 0;
  };

  // Fills and binds the draw's constants on `list` (no binding calls without one); false, with nothing bound, when
  // upload memory is exhausted.
  bool UploadConstants(const ConstantUploadInputs& in, const UploadAllocator& allocate,
                       ID3D12GraphicsCommandList* list);

  const Counters& counters() const { return counters_; }
  const Bound& bound() const { return bound_; }
  // The vertex float constants of the last upload (256 registers of four floats, host order).
  const float* vertex_constants() const { return reinterpret_cast<const float*>(vertex_.staging.data()); }
  // The pixel float constants of the last upload (as vertex_constants).
  const float* pixel_constants() const { return reinterpret_cast<const float*>(pixel_.staging.data()); }
  // The shared block of the last upload.
  const std::array<uint32_t, kConstantPageBytes / 4>& shared_block() const { return shared_; }
  // What the last upload bound per fetch slot (0 for a slot without a texture: the null views) and its alpha test,
  // as the ray-traced capture reads a draw's material.
  struct DrawTextures {
    std::array<uint32_t, kFetchSlots> words{};       // the shader's view word: index in bits 0-14, flags above
    std::array<uint32_t, kFetchSlots> identities{};  // FetchSlotBinding::identity
    std::array<uint64_t, kFetchSlots> mods_keys{};   // FetchSlotBinding::mods_key
    uint32_t mods_keys_known = 0;                    // per slot: FetchSlotBinding::mods_key_known
    bool alpha_test = false;
    uint32_t alpha_function = 7;  // 0 never ... 7 always
    float alpha_reference = 0.0f;
  };
  const DrawTextures& draw_textures() const { return textures_; }

 private:
  struct Stage {
    uint64_t address = 0;
    uint64_t uploaded_generation = 0;
    std::array<uint8_t, kConstantPageBytes> page{};
    uint64_t page_generation = 0;
    uint64_t compared_generation = 0;
    UsedConstantMask compared_mask;
    // Read as floats by the ray-tracing frame update.
    alignas(16) std::array<uint8_t, kConstantPageBytes> staging{};
  };
  // False only when the allocation failed.
  bool UploadStage(Stage& stage, uint32_t bank, uint32_t shadow_offset, const ConstantUploadInputs& in,
                   const UsedConstantMask& mask, const UploadAllocator& allocate, bool& reused);
  void FillShared(const ConstantUploadInputs& in);

  // Per fetch slot: 32 sets of two ways of resolved fetch constants; a set's toggle names the way to replace.
  struct SlotEntry {
    std::array<uint32_t, 6> fetch{};
    FetchSlotBinding binding;
    uint64_t texture_epoch = 0;
    uint64_t fetch_generation = 0;
    bool valid = false;
  };
  struct SlotCache {
    std::array<std::array<SlotEntry, 2>, 32> sets{};
    std::array<uint8_t, 32> toggle{};
  };
  FetchSlotBinding ResolveSlot(const ConstantUploadInputs& in, uint32_t slot, const std::array<uint32_t, 6>& fetch,
                               uint64_t generation);

  Stage vertex_, pixel_;
  std::array<SlotCache, kFetchSlots> slot_caches_{};
  std::array<uint32_t, kConstantPageBytes / 4> shared_{};
  DrawTextures textures_;
  std::array<uint32_t, kConstantPageBytes / 4> last_shared_{};
  uint64_t last_shared_address_ = 0;
  Counters counters_;
  Bound bound_;
};

}  // namespace aerolith::native
