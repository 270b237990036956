// Host textures and samplers of the Direct3D 12 replay: a guest texture fetch constant becomes a shader resource view
// in the shader-visible heap over a device texture uploaded from the command's texture capture (or guest memory when
// the command has none), checked again when its content may have changed; its sampler fields become a sampler
// descriptor. Replay thread only, under the render lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/capture/texture_layout.h"
#include "native_renderer/capture/texture_tracking.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

class FrameSlots;
class PageWriteWatch;
class SurfaceTable;
struct DecodedTexture;
struct TextureCapture;

struct TextureBindingInfo {
  float scale = 1.0f;
  uint8_t resolve_flag = 0;
  uint8_t single_float_channel = 0;
};

struct HostTextureCounters {
  uint64_t created = 0, content_changes = 0, sampler_variant_reuses = 0, bytes_uploaded = 0;
  uint64_t checks = 0;  // content hashes of a known texture
  uint64_t failures = 0;
  uint64_t samplers_evicted = 0, samplers_refused = 0;
  uint64_t resource_reuses = 0, mips_skipped = 0;  // texture updates: in place, and subresources left as they were
};

// The sampler heap's slot 0 holds a fixed linear, wrapping sampler: a refused sampler binds it.
inline constexpr uint32_t kDefaultSamplerSlot = 0;

class HostTextures {
 public:
  struct Binding {
    ID3D12Device* device = nullptr;
    ID3D12DescriptorHeap* view_heap = nullptr;     // shader-visible CBV/SRV/UAV heap
    ID3D12DescriptorHeap* sampler_heap = nullptr;  // shader-visible, kSamplerSlots
    FrameSlots* slots = nullptr;                   // descriptors, uploads, releases, the open list
    SurfaceTable* surfaces = nullptr;              // resolve destinations
    const ziv::memory::Memory* memory = nullptr;   // live guest memory for commands without a capture
    const PageWriteWatch* watch = nullptr;         // null or inactive: no page watch
    uint32_t sampler_slots = 2048;
    int32_t tracking_mode = 0;  // texture write tracking: 0 off, 1 compare, 2 on
    bool texture_updates = false;  // KX_NATIVE_TEXTURE_UPDATES: releases wait for the frame end
  };

  struct Entry {
    Microsoft::WRL::ComPtr<ID3D12Resource> resource;
    uint32_t srv_index = 0;
    bool replaced = false;
    uint32_t srv_format = 0;
    uint32_t component_mapping = 0;
    uint32_t view_dimension = 0;
    std::array<uint32_t, 6> fetch{};
    uint32_t guest_base = 0;
    uint32_t base_level_bytes = 0;
    std::vector<MemoryRange> ranges;
    uint32_t guest_format = 0;
    uint64_t range_bytes = 0;
    uint64_t content_hash = 0;
    uint64_t last_checked_frame = UINT64_MAX;
    uint64_t last_hashed_frame = 0;
    uint32_t backoff_level = 0;
    uint64_t next_check_frame = 0;
    uint64_t prompt_until_frame = 0;
    uint32_t watch_generation = 0;
    std::shared_ptr<const TextureCapture> capture;  // the capture it was built or last checked from
    uint32_t costume_generation = 0;  // when made: a replaced texture is made again when the costume changes
    // The texture mods' key of the image as decoded, when the decode worked it out (the hidden-cape test).
    uint64_t mods_key = 0;
    bool mods_key_known = false;
    std::unique_ptr<TextureSnapshot> snapshot;  // texture updates: the bytes last uploaded
    std::unique_ptr<TextureProof> proof;             // live-memory textures with tracking on
    uint64_t proof_sequence = 0;  // of the proof whose baseline held when the texture was made, else 0
  };

  void Bind(const Binding& binding);
  // The live guest memory and page watch for commands without a capture (the renderer's).
  void SetGuestMemory(const ziv::memory::Memory* memory, const PageWriteWatch* watch) {
    binding_.memory = memory;
    binding_.watch = watch;
  }
  // The frame the lookups run in (revalidation runs at most once per frame per texture).
  void BeginFrame(uint64_t frame) { frame_ = frame; }

  // The SRV slot of the texture, 0 when none can be made. `capture`: the command's capture of this fetch, if any.
  uint32_t GetTextureSrvIndex(const uint32_t fetch[6], TextureBindingInfo& info,
                              const std::shared_ptr<const TextureCapture>& capture = nullptr);
  uint32_t GetSamplerIndex(const uint32_t fetch[6], bool force_linear, float lod_bias);

  // The texture key of a fetch (sampler fields left out while storage reuse is on).
  uint64_t TextureKey(const uint32_t fetch[6]) const;
  // Frees the views made of the resolve destination at guest `base` (its red-blue swap changed).
  void ForgetResolveViews(uint32_t base);
  const Entry* Find(const uint32_t fetch[6]) const;
  // Every texture made so far, with its key (the frame dumps read them).
  void ForEachTexture(const std::function<void(uint64_t key, const Entry&)>& visit) const {
    for (const auto& [key, entry] : entries_) visit(key, entry);
  }
  const HostTextureCounters& counters() const { return counters_; }
  // Which view slots this cache wrote, and for what (1 texture, 2 resolve binding).
  const std::unordered_map<uint32_t, uint32_t>& slot_owners() const { return slot_owners_; }
  size_t samplers() const { return sampler_cache_.size(); }
  const TextureTrackingCounters& tracking_counters() const { return tracking_; }
  MemoryTrackingClient& tracking_client() { return tracking_client_; }
  // At frame end, after the frame was submitted: the textures released during it go to the deferred release and
  // their slots back to the heap.
  void DrainPendingReleases();
  size_t pending_releases() const { return pending_releases_.size(); }
  // The tracking report, at most once every 120 frames while tracking is not off.
  void ReportTextureTracking();

 private:
  uint32_t CreateTexture(const uint32_t fetch[6], Entry& entry, const std::shared_ptr<const TextureCapture>& capture);
  // The proof of a live-memory texture: its ranges watched, captured and decoded between queries that must all
  // agree; on success `decoded` and `hash` are the captured texture's.
  bool CaptureTextureProof(const uint32_t fetch[6], Entry& entry, DecodedTexture& decoded, uint64_t& hash);
  uint32_t ResolveBinding(const uint32_t fetch[6], uint32_t base, TextureBindingInfo& info);
  void Release(Microsoft::WRL::ComPtr<ID3D12Resource>& resource, uint32_t slot);
  bool HashContent(const Entry& entry, const TextureCapture* capture, uint64_t& hash) const;
  D3D12_CPU_DESCRIPTOR_HANDLE ViewHandle(uint32_t slot) const;

  Binding binding_;
  uint32_t view_size_ = 0, sampler_size_ = 0;
  uint64_t frame_ = 0;
  // Before the entries: their proofs end their watches through it.
  MemoryTrackingClient tracking_client_;
  std::unordered_map<uint64_t, Entry> entries_;
  struct SamplerSlot {
    uint64_t key = 0;
    uint64_t last_use = 0;  // fence value of the frame that last bound it
    bool used = false;
  };
  std::unordered_map<uint64_t, uint32_t> sampler_cache_;
  std::vector<SamplerSlot> sampler_slots_;
  uint32_t sampler_next_ = 1;
  // Resolve bindings: per destination resource and mapping, the view slot made for it.
  struct ResolveView {
    ID3D12Resource* resource = nullptr;  // the identity the slot was made for
    uint32_t mapping = 0;
    uint32_t slot = 0;
  };
  std::unordered_map<uint32_t, std::vector<ResolveView>> resolve_views_;  // by guest base
  std::unordered_map<uint32_t, uint32_t> slot_owners_;
  HostTextureCounters counters_;
  TextureTrackingCounters tracking_;
  std::vector<std::pair<Microsoft::WRL::ComPtr<ID3D12Resource>, uint32_t>> pending_releases_;
  // Texture updates: per view slot, the fence value and frame of its last use or upload.
  struct TextureUpdate {
    uint64_t fence = 0;
    uint64_t frame = 0;
  };
  std::unordered_map<uint32_t, TextureUpdate> texture_updates_;
  std::shared_ptr<D3DTextureSnapshotBudget> snapshot_budget_ = std::make_shared<D3DTextureSnapshotBudget>();
};

// The D3D12 sampler description of a fetch constant's sampler fields, with the renderer's anisotropy setting
// (-1 or 0: as the game asks) and the key it is cached by.
D3D12_SAMPLER_DESC SamplerDescOfFetch(const uint32_t fetch[6], bool force_linear, float lod_bias, int32_t anisotropy,
                                      uint64_t& key);

}  // namespace aerolith::native
