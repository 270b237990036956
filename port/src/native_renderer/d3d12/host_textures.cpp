/*
 * Turns six-word guest texture fetches into descriptor slots and samplers for the shaders.
 * GetTextureSrvIndex prefers a resolved surface at the fetch address, then a cached entry, whose
 * guest bytes it checks at most once a frame; CreateTexture decodes and uploads new or changed
 * content. With tracking on, CaptureTextureProof ties a decode to unchanged tracking records,
 * which in mode 2 can spare later hashes. Bind has to run first, because the other paths use the
 * device, heaps and frame slots it stores. Replaced textures leave through Release, which parks
 * them for DrainPendingReleases while texture updates are enabled.
 */
#include "native_renderer/d3d12/host_textures.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "base/logging.h"
#include "base/memory.h"
#include "graphics/texture_mods/costume_slots.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_decoding.h"
#include "native_renderer/d3d12/frame_slots.h"
#include "native_renderer/d3d12/resolves.h"
#include "native_renderer/d3d12/surface_table.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"

namespace aerolith::native {

namespace {

// Textures whose base level is at most 4 MiB are hashed again even when no write was reported;
// larger ones need a reported write or, without a watch, the frame interval below.
constexpr uint64_t kSmallTextureBytes = 0x400000;
constexpr uint64_t kUnwatchedRecheckFrames = 30;
// Kinds stored in slot_owners_, telling whether a cached texture or a resolve view holds a
// descriptor slot.
constexpr uint32_t kOwnerTexture = 1, kOwnerResolve = 2;
// The state in which a cached texture rests between uploads. Barriers here name it as the state
// before or after a copy, so it has to stay the same value in all of them.
constexpr D3D12_RESOURCE_STATES kShaderResource =
    D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

// Clears the bits that only affect sampling, so fetches that differ just in their sampler settings
// compare and hash alike. Words whose low two bits are not 2 are returned whole, because the masks
// fit only that kind of fetch.
std::array<uint32_t, 6> Masked(const uint32_t fetch[6]) {
  std::array<uint32_t, 6> words;
  std::copy(fetch, fetch + 6, words.begin());
  if ((words[0] & 3) == 2) {
    words[0] &= 0xFFF803FEu;  // address modes
    words[3] &= 0xF007FFFFu;  // filters and anisotropy
    words[4] &= 0xFFC00FFCu;  // volume filters and LOD bias
  }
  return words;
}

void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  list->ResourceBarrier(1, &barrier);
}

// DXGI numbers 70 to 84 run from BC1_TYPELESS to BC5_SNORM. BC6H and BC7 have higher numbers and
// do not count as block formats here.
bool IsBlockFormat(uint32_t dxgi) { return dxgi >= 70 && dxgi <= 84; }

// The resource and view formats of a gamma texture: the resource typeless, the view sRGB.
bool GammaFormats(uint32_t dxgi, DXGI_FORMAT& resource, DXGI_FORMAT& view) {
  // A format without a case leaves both outputs untouched, so the caller's linear resource and
  // view formats stay in force.
  switch (dxgi) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      resource = DXGI_FORMAT_R8G8B8A8_TYPELESS, view = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
      return true;
    case DXGI_FORMAT_BC1_UNORM:
      resource = DXGI_FORMAT_BC1_TYPELESS, view = DXGI_FORMAT_BC1_UNORM_SRGB;
      return true;
    case DXGI_FORMAT_BC2_UNORM:
      resource = DXGI_FORMAT_BC2_TYPELESS, view = DXGI_FORMAT_BC2_UNORM_SRGB;
      return true;
    case DXGI_FORMAT_BC3_UNORM:
      resource = DXGI_FORMAT_BC3_TYPELESS, view = DXGI_FORMAT_BC3_UNORM_SRGB;
      return true;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      resource = DXGI_FORMAT_B8G8R8A8_TYPELESS, view = DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
      return true;
    default:
      return false;
  }
}

void LogDecodeFailure(const uint32_t fetch[6], const std::string& text) {
  LogUnsupportedOnce("texture", fetch[1] & 0x3F, text.c_str());
  static std::mutex mutex;
  static std::set<std::pair<uint32_t, uint32_t>> seen;
  std::lock_guard lock(mutex);
  // One warning for each distinct pair of words 1 and 5, and none after 200 pairs, which bounds
  // both the log and the set. The size test comes first, so a full set takes no further
  // insertions.
  if (seen.size() >= 200 || !seen.insert({fetch[1], fetch[5]}).second) return;
  ZIV_WARN(ziv::log::core(),
           "native: texture decode failed ({}): pass {} fetch {:08X} {:08X} {:08X} {:08X} {:08X} {:08X} dim {} fmt {}",
           text.empty() ? "?" : text, 0, fetch[0], fetch[1], fetch[2], fetch[3], fetch[4], fetch[5],
           (fetch[5] >> 9) & 3, fetch[1] & 0x3F);
}

// A stacked fetch of the shape whose resolves are volumes (no mips, at most 2048 x 2048) is read by the shaders
// from the volume table, so its layers become one volume. Other stacked 2D textures stay 2D and are refused.
void MakeStackedVolume(const uint32_t fetch[6], DecodedTexture& decoded) {
  // CreateTexture builds a volume for dimension 2 and a cube for 3; with dimension 1 and a depth
  // above 1 it refuses the texture. This has to run before that test, and again on a decode that
  // replaces the first.
  if (decoded.dimension == 1 && decoded.depth > 1 && decoded.levels.size() == 1 && IsStackedVolumeFetch(fetch)) {
    decoded.dimension = 2;
  }
}

}  // namespace

D3D12_SAMPLER_DESC SamplerDescOfFetch(const uint32_t fetch[6], bool force_linear, float lod_bias, int32_t anisotropy,
                                      uint64_t& key) {
  // The bias is stored in sixteenths above -8, so 0.5 becomes 136 and turns back into 0.5 below.
  // Values under -8 clamp to 0, and those above 7.9 become 254, which is 7.875. Rounding before
  // the key is built makes biases that yield the same sampler share one key.
  const uint32_t bias = uint32_t(std::lround(lod_bias > 7.9f ? 254.4f : (std::max(lod_bias, -8.0f) + 8.0f) * 16.0f));
  // The parts occupy separate bits: forced linear in 63, word 3's filter fields in 51 to 61, word
  // 0's bits in 10 to 22 and the bias in 1 to 8. A new input that changes the descriptor needs
  // bits of its own, or two different samplers would share a slot.
  key = (uint64_t(force_linear) << 63) | (fetch[0] & 0x7FFC00u) | (uint64_t(fetch[3] & 0x3FF80000u) << 32) |
        (uint64_t(bias) << 1);
  const uint32_t a = (fetch[3] >> 25) & 7;
  // The field is an exponent: 0 and 1 mean none, 2 gives 2, 3 gives 4 and 5 gives 16. Fields 6 and
  // 7 would give 32 and 64 and are held to 16, the Direct3D 12 maximum.
  uint32_t max_anisotropy = a < 2 ? 1 : std::min(1u << (a - 1), 16u);
  const bool mag_linear = ((fetch[3] >> 19) & 3) == 1 || force_linear;
  const bool min_linear = ((fetch[3] >> 21) & 3) == 1 || force_linear;
  const bool mip_linear = ((fetch[3] >> 23) & 3) == 1;
  // The setting replaces the fetch's own anisotropy, but a fetch with point magnification and
  // minification and no anisotropy keeps its point sampling.
  if (anisotropy > 0 && (a >= 2 || mag_linear || min_linear)) max_anisotropy = uint32_t(std::min(anisotropy, 16));
  D3D12_SAMPLER_DESC desc{};
  if (a < 2 && max_anisotropy == 1) {
    // Direct3D 12 keeps the mip filter in bit 0, magnification in bit 2 and minification in bit 4.
    // All three linear give 0x15, which is MIN_MAG_MIP_LINEAR.
    desc.Filter = D3D12_FILTER(uint32_t(mip_linear) | uint32_t(mag_linear) << 2 | uint32_t(min_linear) << 4);
  } else {
    // The maximum can be 1 here only when the setting is 1 and the fetch asked for anisotropy;
    // plain trilinear filtering then takes its place.
    desc.Filter = max_anisotropy > 1 ? D3D12_FILTER_ANISOTROPIC : D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  }
  // The selector has three bits, so eight entries cover each index. Selectors 2 and 4 both clamp,
  // and 3, 5 and 7 all mirror once.
  static constexpr D3D12_TEXTURE_ADDRESS_MODE kModes[8] = {
      D3D12_TEXTURE_ADDRESS_MODE_WRAP,        D3D12_TEXTURE_ADDRESS_MODE_MIRROR,
      D3D12_TEXTURE_ADDRESS_MODE_CLAMP,       D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE,
      D3D12_TEXTURE_ADDRESS_MODE_CLAMP,       D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE,
      D3D12_TEXTURE_ADDRESS_MODE_BORDER,      D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE};
  desc.AddressU = kModes[(fetch[0] >> 10) & 7];
  desc.AddressV = kModes[(fetch[0] >> 13) & 7];
  desc.AddressW = kModes[(fetch[0] >> 16) & 7];
  desc.MipLODBias = float(bias) * 0.0625f - 8.0f;
  desc.MaxAnisotropy = max_anisotropy;
  desc.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  desc.MinLOD = 0.0f;
  desc.MaxLOD = FLT_MAX;
  return desc;
}

void HostTextures::Bind(const Binding& binding) {
  // Memory and watch stick once they are set: a later Bind supplies them only while none is held.
  // Both are read before binding_ is overwritten and put back afterwards.
  const ziv::memory::Memory* memory = binding_.memory ? binding_.memory : binding.memory;
  const PageWriteWatch* watch = binding_.watch ? binding_.watch : binding.watch;
  binding_ = binding;
  binding_.memory = memory;
  binding_.watch = watch;
  view_size_ = binding.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  sampler_size_ = binding.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  sampler_slots_.assign(binding.sampler_slots, {});
  // Slots are handed out from one past kDefaultSamplerSlot, the slot GetSamplerIndex returns when
  // it has to refuse a sampler.
  sampler_next_ = kDefaultSamplerSlot + 1;
  D3D12_SAMPLER_DESC fallback{};
  fallback.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  fallback.AddressU = fallback.AddressV = fallback.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  fallback.MaxAnisotropy = 1;
  fallback.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  fallback.MaxLOD = FLT_MAX;
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  binding.sampler_heap->GetCPUDescriptorHandleForHeapStart(&handle);
  binding.device->CreateSampler(&fallback, handle);
}

D3D12_CPU_DESCRIPTOR_HANDLE HostTextures::ViewHandle(uint32_t slot) const {
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  binding_.view_heap->GetCPUDescriptorHandleForHeapStart(&handle);
  handle.ptr += uint64_t(slot) * view_size_;
  return handle;
}

// With storage reuse on, the key leaves out the sampling bits, so one texture serves all its
// sampler variants; otherwise all 24 bytes count. The key is only a hash, which is why
// GetTextureSrvIndex compares the masked words again under reuse.
uint64_t HostTextures::TextureKey(const uint32_t fetch[6]) const {
  if (TextureCaptureSwitches::FromEnvironment().storage_reuse) {
    const std::array<uint32_t, 6> masked = Masked(fetch);
    return XXH3_64bits(masked.data(), sizeof(masked));
  }
  return XXH3_64bits(fetch, 24);
}

const HostTextures::Entry* HostTextures::Find(const uint32_t fetch[6]) const {
  const auto found = entries_.find(TextureKey(fetch));
  return found == entries_.end() ? nullptr : &found->second;
}

// Gives up a texture and its slot. The ownership record goes at once, but with texture updates
// enabled the pair is parked, so the slot cannot be handed out again before DrainPendingReleases
// runs.
void HostTextures::Release(Microsoft::WRL::ComPtr<ID3D12Resource>& resource, uint32_t slot) {
  slot_owners_.erase(slot);
  if (binding_.texture_updates && resource) {
    // An in-place update may still be recorded against this slot in the open frame.
    pending_releases_.emplace_back(std::move(resource), slot);
    return;
  }
  // Slot 0 is the shared null view and is never given back.
  if (slot != 0) binding_.slots->FreeDescriptor(slot);
  binding_.slots->DeferRelease(resource);
}

void HostTextures::DrainPendingReleases() {
  for (auto& [resource, slot] : pending_releases_) {
    binding_.slots->DeferRelease(resource);
    if (slot != 0) binding_.slots->FreeDescriptor(slot);
  }
  pending_releases_.clear();
}

// Hashes the capture when there is one, else the entry's guest ranges. It returns false when there
// is neither a capture nor guest memory, or when the hashing itself fails.
bool HostTextures::HashContent(const Entry& entry, const TextureCapture* capture, uint64_t& hash) const {
  if (capture) return HashTextureCapture(*capture, hash);
  return binding_.memory && HashTextureRanges(*binding_.memory, entry.ranges, hash);
}

// Returns the descriptor slot for a fetch, or 0 when nothing can be bound. info is cleared first
// and filled in only for resolved surfaces.
uint32_t HostTextures::GetTextureSrvIndex(const uint32_t fetch[6], TextureBindingInfo& info,
                                          const std::shared_ptr<const TextureCapture>& capture) {
  info = {};
  // The address is bits 12 to 28 of word 1, plus one 0x1000 page when the top three bits are all
  // set: 0xE0001000 gives 0x2000. Resolve destinations are looked up by this adjusted address.
  const uint32_t base = (fetch[1] & 0x1FFFF000u) + ((fetch[1] >> 29) == 7 ? 0x1000u : 0u);
  // A resolve destination wins over the cache, so the fetch reads the host surface and not a
  // decode of the guest bytes at that address.
  if (binding_.surfaces && binding_.surfaces->FindByDestination(base)) return ResolveBinding(fetch, base, info);

  const bool reuse = TextureCaptureSwitches::FromEnvironment().storage_reuse;
  const uint64_t key = TextureKey(fetch);
  auto found = entries_.find(key);
  const uint32_t costume = texture_mods::CustomCostumeGeneration();
  // Two cases make a cached entry unusable whatever its bytes: a replaced texture from an older
  // costume generation, and, under reuse, a key shared by a different texture. Either way the
  // entry is released and built anew below.
  if (found != entries_.end() && ((found->second.replaced && found->second.costume_generation != costume) ||
                                  (reuse && Masked(found->second.fetch.data()) != Masked(fetch)))) {
    Release(found->second.resource, found->second.srv_index);
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    // The entry is inserted before it is built, so a failed build has to take it out again.
    // Otherwise a slot of 0 would be found as a cached texture on the next bind instead of the
    // build being tried again.
    Entry& entry = entries_[key];
    entry.costume_generation = costume;
    if (CreateTexture(fetch, entry, capture) == 0) {
      entries_.erase(key);
      return 0;
    }
    return entry.srv_index;
  }

  Entry& entry = found->second;
  // The first bind in a frame does the check, and later binds in that frame reuse its outcome. An
  // entry without ranges has nothing to compare and is left alone.
  if (entry.last_checked_frame != frame_ && !entry.ranges.empty()) {
    entry.last_checked_frame = frame_;
    const PageWriteWatch* watch = binding_.watch && binding_.watch->active() ? binding_.watch : nullptr;
    bool check = false, written = false, proved = false;
    const bool tracking_on = binding_.tracking_mode == 2;
    if (capture) {
      // The capture cache reads a texture again only when its pages were written or its hash came due: a new
      // capture is the one sign of new content.
      check = capture != entry.capture;
    } else {
      // Only mode 2 lets the tracking stand in for a hash. In the other non-zero modes the hash is
      // still taken and compared with the proof further down.
      proved = tracking_on && entry.proof &&
               ProofFastTest(entry.proof.get(), entry.proof_sequence, TextureFastProofSwitch(),
                             SkipUnpublishedTextureQuerySwitch(), tracking_);
      // The page watch is asked only when the proof did not settle the matter, and the loop stops
      // querying once one range was written.
      if (watch && !proved) {
        for (const MemoryRange& range : entry.ranges) {
          written = written || watch->RangeWrittenSince(range.start, range.length, entry.watch_generation);
        }
      }
      // Small textures are candidates each frame. A large one waits for a reported write or,
      // without an active watch, for 30 frames since its last hash.
      const bool small = entry.base_level_bytes <= kSmallTextureBytes;
      const bool want =
          small || (watch ? written : frame_ - entry.last_hashed_frame >= kUnwatchedRecheckFrames);
      // Backoff thins out the checks of small, watched textures without a reported write: they are
      // hashed only inside the prompt window or once next_check_frame has come. A reported write
      // gets past it at once.
      check = want && (!FLAGS_kx_native_texture_hash_backoff || !watch || !small || written ||
                       frame_ <= entry.prompt_until_frame || frame_ >= entry.next_check_frame);
    }
    if (check && proved) {
      // The tracking proves the bytes unchanged: no hash.
      check = false;
      ++tracking_.skipped_checks;
      tracking_.skipped_bytes += entry.range_bytes;
    }
    if (check) {
      ++counters_.checks;
      entry.last_hashed_frame = frame_;
      // The generation is read and the callbacks are enabled again before the bytes are hashed, so
      // a write that lands during the hash counts as newer than this check. written is only ever
      // set with a watch present, so watch is not null here.
      if (written && binding_.memory) {
        entry.watch_generation = watch->generation();
        for (const MemoryRange& range : entry.ranges) {
          const_cast<ziv::memory::Memory*>(binding_.memory)
              ->EnablePhysicalMemoryAccessCallbacks(range.start, range.length, true, false);
        }
      }
      uint64_t hash = 0;
      const bool hashed = HashContent(entry, capture.get(), hash);
      // A capture's hash describes the captured copy and not guest memory as it is now, so only
      // direct hashes are held against the proof.
      if (!capture && binding_.tracking_mode != 0) {
        ++tracking_.checks;
        tracking_.bytes += entry.range_bytes;
        CheckTextureProof(entry.proof.get(), hash, entry.range_bytes, entry.guest_base, tracking_);
      }
      // Unchanged content doubles the wait to the next check: levels 1, 2 and 3 wait 2, 4 and 8
      // frames, and 3 is the highest. The new capture is stored although its bytes are the same,
      // or its pointer would differ again in the next frame and force another hash.
      if (hashed && hash == entry.content_hash) {
        entry.backoff_level = std::min(entry.backoff_level + 1, 3u);
        entry.capture = capture;
      } else {
        entry.backoff_level = 0;
        // The bytes changed or could not be hashed although the watch reported no write, so for
        // the next 120 frames the entry is checked without backoff.
        if (watch && !written) entry.prompt_until_frame = frame_ + 120;
      }
      entry.next_check_frame = frame_ + (uint64_t(1) << entry.backoff_level);
      if (!hashed || hash != entry.content_hash) {
        ++counters_.content_changes;
        const uint32_t backoff = entry.backoff_level;
        const uint64_t next = entry.next_check_frame, prompt = entry.prompt_until_frame;
        // The entry still holds the old texture during the rebuild, so CreateTexture can update it
        // or copy from it. If the rebuild fails, the old texture is dropped too, so that outdated
        // content is not bound.
        if (CreateTexture(fetch, entry, capture) == 0) {
          Release(entry.resource, entry.srv_index);
          entries_.erase(key);
          return 0;
        }
        entry.backoff_level = backoff;
        entry.next_check_frame = next;
        entry.prompt_until_frame = prompt;
      }
    }
  }
  // Counts binds that a cached texture served although the fetch differed in its sampling bits.
  if (reuse && entry.srv_index != 0 && !std::equal(fetch, fetch + 6, entry.fetch.begin())) {
    ++counters_.sampler_variant_reuses;
  }
  ReportTextureTracking();
  // Notes the fence value and frame of this use. CreateTexture reads the record to tell whether
  // the GPU may still be reading the texture.
  if (binding_.texture_updates && entry.srv_index >= 3) {
    texture_updates_[entry.srv_index] = {binding_.slots->fence_value(), frame_};
  }
  return entry.srv_index;
}

// Decodes the fetch, records its upload and fills the entry; returns the slot, or 0 on failure.
// The entry may be empty or hold an earlier texture, which is let go only after the copies are
// recorded. Each failure return comes before the first command is recorded, so no half-finished
// upload stays in the list. Keep new failure checks above that point.
uint32_t HostTextures::CreateTexture(const uint32_t fetch[6], Entry& entry,
                                     const std::shared_ptr<const TextureCapture>& capture) {
  FrameSlots& slots = *binding_.slots;
  entry.proof.reset();
  entry.proof_sequence = 0;
  std::vector<MemoryRange> ranges;
  std::string error;
  if (!GetTextureMemoryRanges(fetch, ranges, error) || !slots.list_open()) return 0;
  const PageWriteWatch* watch = binding_.watch && binding_.watch->active() ? binding_.watch : nullptr;
  // The generation is taken and the callbacks are enabled before the bytes are read, so a write
  // during the hash or decode shows up at a later check.
  const uint32_t generation = watch ? watch->generation() : 0;
  if (watch && !capture && binding_.memory) {
    for (const MemoryRange& range : ranges) {
      const_cast<ziv::memory::Memory*>(binding_.memory)
          ->EnablePhysicalMemoryAccessCallbacks(range.start, range.length, true, false);
    }
  }
  // HashContent reads only the ranges, so a temporary entry carries them and the real entry keeps
  // its old state until the upload has succeeded. The hash comes before the decode: if the guest
  // writes in between, the stored hash is the older one, and the next hash differs and brings a
  // new upload.
  Entry probe;
  probe.ranges = ranges;
  uint64_t hash = 0;
  HashContent(probe, capture.get(), hash);

  DecodedTexture decoded;
  bool ok = capture ? DecodeTexture(*capture, decoded, &error)
                    : binding_.memory && DecodeTexture(*binding_.memory, fetch, decoded, &error);
  if (!capture && !binding_.memory) error = "no guest memory";
  if (ok) {
    const std::string base_text = fmt::format("{:08X}", decoded.guest_base);
    const std::string dir = FLAGS_kx_native_dump_dir_storage_();
    const std::string addresses = FLAGS_kx_native_dump_texture_addr_storage_();
    // A dump needs a directory and either the chosen guest format at a width of at most 512, or a
    // base address whose eight hex digits occur in the address setting. The frame number in the
    // file name keeps successive uploads apart.
    const bool format_dump = FLAGS_kx_native_debug_texture_format >= 0 &&
                             uint32_t(FLAGS_kx_native_debug_texture_format) == decoded.guest_format &&
                             decoded.width <= 512 && !dir.empty();
    if (format_dump || (!dir.empty() && addresses.find(base_text) != std::string::npos)) {
      const std::string path = fmt::format("{}/tex_{}_{}.dds", dir, base_text, frame_);
      if (WriteDdsFile(decoded, path)) {
        ZIV_INFO(ziv::log::core(), "native: dumped texture {} fmt {} endian {} -> {}", base_text,
                 decoded.guest_format, (fetch[1] >> 6) & 3, path);
      }
    }
    MakeStackedVolume(fetch, decoded);
    // More than one layer is accepted only as a volume or a cube. Format 0 is DXGI_FORMAT_UNKNOWN,
    // for which no texture can be made.
    if (decoded.depth > 1 && decoded.dimension != 2 && decoded.dimension != 3) {
      ok = false;
      error = "stacked 2D array";
    } else if (decoded.dxgi_format == 0) {
      ok = false;
      error = "unsupported format";
    }
  }
  if (!ok) {
    ++counters_.failures;
    LogDecodeFailure(fetch, error);
    return 0;
  }
  // Each non-zero tracking mode builds the proof, but only mode 2 uploads the proved decode and
  // keeps its hash, so that picture, hash and proof describe the same bytes. A failed proof leaves
  // the first decode in use.
  if (!capture && binding_.tracking_mode != 0) {
    DecodedTexture proved;
    uint64_t proved_hash = 0;
    if (CaptureTextureProof(fetch, entry, proved, proved_hash) && binding_.tracking_mode == 2) {
      decoded = std::move(proved);
      MakeStackedVolume(fetch, decoded);
      hash = proved_hash;
    }
  }

  const bool is_3d = decoded.dimension == 2;
  const uint32_t layers = decoded.depth, levels = uint32_t(decoded.levels.size());
  DXGI_FORMAT resource_format = DXGI_FORMAT(decoded.dxgi_format), view_format = resource_format;
  // The sRGB view is used only when bits 2 to 7 of word 0 are all set. The resource becomes
  // typeless, which lets it be viewed as sRGB.
  if (FLAGS_kx_native_texture_gamma == 1 && (fetch[0] & 0xFC) == 0xFC) {
    GammaFormats(decoded.dxgi_format, resource_format, view_format);
  }
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = is_3d ? D3D12_RESOURCE_DIMENSION_TEXTURE3D : D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  // Block formats store whole 4 x 4 blocks, so their size rounds up to a multiple of four: a width
  // of 30 becomes 32.
  desc.Width = IsBlockFormat(decoded.dxgi_format) ? (decoded.width + 3) & ~3u : decoded.width;
  desc.Height = IsBlockFormat(decoded.dxgi_format) ? (decoded.height + 3) & ~3u : decoded.height;
  desc.DepthOrArraySize = uint16_t(layers);
  desc.MipLevels = uint16_t(levels);
  desc.Format = resource_format;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;

  const uint32_t view_dimension = decoded.dimension == 3 ? D3D12_SRV_DIMENSION_TEXTURECUBE
                                  : is_3d                ? D3D12_SRV_DIMENSION_TEXTURE3D
                                                         : D3D12_SRV_DIMENSION_TEXTURE2D;
  // A texture that keeps its description, view and mapping may be updated in its old resource (in place, when the
  // GPU is done with the last frame that used it) or copy what did not change from there.
  bool compatible = false;
  if (binding_.texture_updates && !is_3d && entry.resource) {
    D3D12_RESOURCE_DESC old_desc;
    entry.resource->GetDesc(&old_desc);
    // Format, mapping and view dimension are compared as well as the resource description, because
    // an in-place update keeps the old slot and its view without writing a new one. Volumes do not
    // take this path.
    compatible = old_desc.Dimension == desc.Dimension && old_desc.Width == desc.Width &&
                 old_desc.Height == desc.Height && old_desc.DepthOrArraySize == desc.DepthOrArraySize &&
                 old_desc.MipLevels == desc.MipLevels && old_desc.Format == desc.Format &&
                 entry.srv_format == uint32_t(view_format) && entry.component_mapping == decoded.component_mapping &&
                 entry.view_dimension == view_dimension;
  }
  bool in_place = false;
  if (compatible && entry.snapshot) {
    const auto record = texture_updates_.find(entry.srv_index);
    // Overwriting is allowed only when the last recorded use was in an earlier frame and the GPU
    // has passed its fence. With a use at 41 and the open frame at 43, a completed value of 41
    // allows it and 40 does not; a new resource is then made.
    in_place = record != texture_updates_.end() && record->second.frame < frame_ && record->second.fence != 0 &&
               record->second.fence < slots.fence_value() &&
               slots.fence()->GetCompletedValue() >= record->second.fence;
  }

  // A volume has one subresource for each level, other textures one for each level of each layer.
  // A cube with 3 levels has 18, and number 7 is level 1 of layer 2.
  const uint32_t count = (is_3d ? 1 : layers) * levels;
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(count);
  std::vector<UINT> rows(count);
  std::vector<UINT64> row_bytes(count);
  UINT64 total = 0;
  binding_.device->GetCopyableFootprints(&desc, 0, count, 0, footprints.data(), rows.data(), row_bytes.data(),
                                         &total);
  // GetCopyableFootprints reports a description it cannot lay out as a total of UINT64_MAX.
  if (total == UINT64_MAX) return 0;
  // Subresource s is level s % levels of layer s / levels; the decoded bytes hold a level's layers back to back.
  auto source_of = [&](uint32_t s) { return decoded.levels[s % levels].offset + uint64_t(s / levels) *
                                                decoded.levels[s % levels].row_pitch *
                                                decoded.levels[s % levels].row_count; };
  bool consistent = !is_3d;
  for (uint32_t s = 0; consistent && s < count; ++s) {
    const DecodedLevel& level = decoded.levels[s % levels];
    // The comparison and the snapshot treat a subresource as one run of row_pitch x row_count
    // bytes. That holds only when the decoded layout matches the device's row count and row size
    // and lies inside the decoded data.
    consistent = rows[s] == level.row_count && row_bytes[s] == level.row_pitch &&
                 source_of(s) + uint64_t(level.row_pitch) * level.row_count <= decoded.data.size();
  }
  // Everything counts as changed until its bytes are shown to be equal, so a missing snapshot or a
  // changed layout leads to a full upload.
  std::vector<uint8_t> dirty(count, 1);
  if (compatible && consistent && entry.snapshot) {
    const std::vector<DecodedLevel>& before = entry.snapshot->records();
    for (uint32_t s = 0; s < count; ++s) {
      const DecodedLevel& now = decoded.levels[s % levels];
      if (s % levels >= before.size()) continue;
      const DecodedLevel& then = before[s % levels];
      if (now.width == 0 || now.width != then.width || now.height != then.height ||
          now.row_pitch != then.row_pitch || now.row_count != then.row_count) {
        continue;
      }
      const uint64_t bytes = uint64_t(now.row_pitch) * now.row_count;
      const uint64_t at = then.offset + uint64_t(s / levels) * bytes;
      // A position past the end of the snapshot counts as changed before memcmp would read there.
      // The decoded side was bounds-checked by the consistency test.
      dirty[s] = at + bytes > entry.snapshot->bytes().size() ||
                 std::memcmp(entry.snapshot->bytes().data() + at, decoded.data.data() + source_of(s), bytes) != 0;
    }
  }
  std::vector<uint64_t> upload_at(count, 0);
  uint64_t upload_total = 0;
  for (uint32_t s = 0; s < count; ++s) {
    if (!dirty[s]) continue;
    // The space a subresource takes is the distance to the next footprint, or to the total for the
    // last one.
    const uint64_t next = s + 1 < count ? footprints[s + 1].Offset : total;
    // Only changed subresources get upload space, packed at multiples of 512 as Direct3D 12
    // requires of placed footprints. If the first takes 700 bytes, the next starts at 1024.
    upload_at[s] = (upload_total + 511) & ~uint64_t(511);
    upload_total = upload_at[s] + (next - footprints[s].Offset);
  }
  UploadAllocation upload;
  // When nothing changed the total is 0, and no upload memory is requested.
  if (upload_total != 0 && !slots.AllocateUpload(upload_total, 512, upload)) return 0;

  ID3D12GraphicsCommandList* list = slots.list();
  Microsoft::WRL::ComPtr<ID3D12Resource> resource;
  uint32_t slot = 0;
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  // An in-place update keeps resource, slot and view, and has to bring the texture out of its
  // shader state. A new resource is created as a copy destination and needs no first barrier.
  if (in_place) {
    resource = entry.resource;
    slot = entry.srv_index;
    barrier.Transition.pResource = resource.Get();
    barrier.Transition.StateBefore = kShaderResource;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
    list->ResourceBarrier(1, &barrier);
  } else {
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    if (FAILED(binding_.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                        D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                        IID_PPV_ARGS(&resource)))) {
      return 0;
    }
    slot = slots.AllocateDescriptor();
    // Slot 0 means that no descriptor was available. The new resource is handed over for release,
    // and the entry keeps what it had.
    if (slot == 0) {
      slots.DeferRelease(resource);
      return 0;
    }
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = view_format;
    view.Shader4ComponentMapping = decoded.component_mapping;
    view.ViewDimension = D3D12_SRV_DIMENSION(view_dimension);
    if (view_dimension == D3D12_SRV_DIMENSION_TEXTURECUBE) {
      view.TextureCube.MipLevels = levels;
    } else if (is_3d) {
      view.Texture3D.MipLevels = levels;
    } else if (layers > 1) {
      view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
      view.Texture2DArray.MipLevels = levels;
      view.Texture2DArray.ArraySize = layers;
    } else {
      view.Texture2D.MipLevels = levels;
    }
    binding_.device->CreateShaderResourceView(resource.Get(), &view, ViewHandle(slot));
    slot_owners_[slot] = kOwnerTexture;
  }

  bool old_as_source = false;
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t level = s % levels, layer = s / levels;
    D3D12_TEXTURE_COPY_LOCATION dst{};
    dst.pResource = resource.Get();
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    dst.SubresourceIndex = is_3d ? level : level + layer * levels;
    // A subresource is clean only if the old texture was compatible, so entry.resource is present
    // here. In place its texels are already right; otherwise they are copied on the GPU from the
    // old texture.
    if (!dirty[s]) {
      ++counters_.mips_skipped;
      if (in_place) continue;
      // A new resource takes what did not change from the one it replaces.
      if (!old_as_source) {
        // The old texture changes state once, at the first clean subresource, and the flag makes
        // sure it is changed back after the loop.
        old_as_source = true;
        Transition(list, entry.resource.Get(), kShaderResource, D3D12_RESOURCE_STATE_COPY_SOURCE);
      }
      D3D12_TEXTURE_COPY_LOCATION from{};
      from.pResource = entry.resource.Get();
      from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      from.SubresourceIndex = dst.SubresourceIndex;
      list->CopyTextureRegion(&dst, 0, 0, 0, &from, nullptr);
      continue;
    }
    const DecodedLevel& source = decoded.levels[level];
    // The footprint keeps the device's size and row pitch, but its offset is replaced by the
    // packed one, since the original counts the skipped subresources too.
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = footprints[s];
    footprint.Offset = upload_at[s];
    const uint64_t source_layer_bytes = uint64_t(source.row_pitch) * source.row_count;
    // Rows and bytes are limited to the smaller of the device's and the decoder's figures, so a
    // copy runs past neither layout.
    const uint32_t copied_rows = std::min<uint32_t>(rows[s], source.row_count);
    const uint64_t copied_bytes = std::min<uint64_t>(row_bytes[s], source.row_pitch);
    const uint32_t slices = is_3d ? layers : 1;
    for (uint32_t z = 0; z < slices; ++z) {
      // A volume's slices are read one after another in this single subresource, while other
      // textures read just the layer that the subresource stands for.
      const uint64_t from = source.offset + uint64_t(is_3d ? z : layer) * source_layer_bytes;
      if (from + source_layer_bytes > decoded.data.size()) break;
      uint8_t* to = upload.cpu + footprint.Offset + uint64_t(z) * footprint.Footprint.RowPitch * rows[s];
      // Copied row by row because upload rows are spaced at multiples of 256 bytes. With a decoded
      // pitch of 64 and an upload pitch of 256, row 2 is read at 128 and written at 512.
      for (uint32_t r = 0; r < copied_rows; ++r) {
        std::memcpy(to + uint64_t(r) * footprint.Footprint.RowPitch,
                    decoded.data.data() + from + uint64_t(r) * source.row_pitch, copied_bytes);
      }
      counters_.bytes_uploaded += copied_bytes * copied_rows;
    }
    D3D12_TEXTURE_COPY_LOCATION src{};
    src.pResource = upload.resource;
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint = footprint;
    // upload.cpu already points at the allocation, so the writes above used the offset inside it.
    // The GPU copy counts from the start of the upload resource and needs the allocation's own
    // offset added.
    src.PlacedFootprint.Offset += upload.offset;
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  }
  if (old_as_source) {
    Transition(list, entry.resource.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, kShaderResource);
  }
  barrier.Transition.pResource = resource.Get();
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
  barrier.Transition.StateAfter = kShaderResource;
  list->ResourceBarrier(1, &barrier);

  const bool made = !in_place;
  if (in_place) {
    ++counters_.resource_reuses;
  } else {
    // The old texture is released only here, because the copies recorded above may read from it.
    if (entry.resource || entry.srv_index) Release(entry.resource, entry.srv_index);
    entry.resource = std::move(resource);
    entry.srv_index = slot;
  }
  entry.snapshot.reset();
  // The snapshot is what the next change is compared with. Without one, the next upload goes whole
  // into a new resource.
  if (binding_.texture_updates && consistent) {
    entry.snapshot = MakeTextureSnapshot(snapshot_budget_, decoded.data, decoded.levels);
    // Counts as a use in the open frame, so a second change within this frame cannot overwrite the
    // texture in place.
    texture_updates_[slot] = {slots.fence_value(), frame_};
  }
  entry.replaced = decoded.replaced;
  entry.mods_key = decoded.mods_key;
  entry.mods_key_known = decoded.mods_key_known;
  entry.srv_format = uint32_t(view_format);
  entry.component_mapping = decoded.component_mapping;
  entry.view_dimension = view_dimension;
  std::copy(fetch, fetch + 6, entry.fetch.begin());
  entry.guest_base = decoded.guest_base;
  entry.base_level_bytes = decoded.base_level_bytes;
  entry.guest_format = decoded.guest_format;
  entry.range_bytes = 0;
  for (const MemoryRange& range : ranges) entry.range_bytes += range.length;
  entry.ranges = std::move(ranges);
  entry.watch_generation = generation;
  entry.content_hash = hash;
  // The upload counts as this frame's check, and the first backoff wait is one frame.
  entry.last_checked_frame = entry.last_hashed_frame = frame_;
  entry.backoff_level = 0;
  entry.next_check_frame = frame_ + 1;
  entry.capture = capture;
  // The proof is confirmed once more after the upload: only when the records still equal the
  // baseline does proof_sequence become non-zero, which the quick test in GetTextureSrvIndex is
  // given. A baseline sequence of 0 means that the proof was never completed.
  if (binding_.tracking_mode == 2 && entry.proof && entry.proof->baseline.sequence != 0) {
    TextureProof& proof = *entry.proof;
    std::vector<TrackingRecord> records(proof.ranges.size());
    // Read before the query, so the stored number is never newer than the records kept with it.
    const uint64_t published = PublishedSequence(tracking_client_.fast_view());
    if (tracking_client_.Query(proof.handle, records) && CaptureRangesEqual(records, proof.baseline.records)) {
      entry.proof_sequence = proof.sequence;
      proof.fast = {proof.handle, std::move(records), proof.sequence, published};
    }
  }
  if (made) ++counters_.created;
  return slot;
}

// Captures and decodes the texture so that its bytes are known to belong to one tracked state. The
// records are queried before the capture, after it and again after decoding and hashing, and all
// three have to agree. On false, decoded and hash are untouched and the caller keeps its own
// decode.
bool HostTextures::CaptureTextureProof(const uint32_t fetch[6], Entry& entry, DecodedTexture& decoded,
                                       uint64_t& hash) {
  auto* memory = const_cast<ziv::memory::Memory*>(binding_.memory);
  if (!memory) return false;
  // A session that is not open is tried at most once a frame, however many textures are built. The
  // warning appears only in frames 0 and 1, so a lasting failure does not fill the log.
  if (!tracking_client_.is_open() && tracking_.last_session_attempt != frame_) {
    tracking_.last_session_attempt = frame_;
    if (!tracking_client_.Open(memory) && frame_ <= 1) {
      ZIV_WARN(ziv::log::core(), "native texture tracking: session unavailable status={}", tracking_client_.status());
    }
  }
  std::vector<MemoryRange> ranges;
  std::string error;
  if (!GetTextureMemoryRanges(fetch, ranges, error)) return false;
  auto proof = std::make_unique<TextureProof>();
  proof->client = &tracking_client_;
  for (const MemoryRange& range : ranges) proof->ranges.push_back({range.start, range.length});
  proof->handle = tracking_client_.Watch(proof->ranges);
  if (proof->handle == 0) return false;
  proof->baseline_records.resize(proof->ranges.size());
  proof->current_records.resize(proof->ranges.size());
  proof->sequence = ++tracking_.proof_sequence;
  // Stored in the entry before it is proved. A later failure therefore leaves an unfinished proof
  // there, recognised by its baseline, which is filled in only at the end.
  entry.proof = std::move(proof);
  TextureProof& p = *entry.proof;
  p.published_sequence = PublishedSequence(tracking_client_.fast_view());
  if (!tracking_client_.Query(p.handle, p.baseline_records)) return false;
  for (const TrackingRecord& record : p.baseline_records) {
    // One invalid record ends the attempt, since equal but invalid records would prove nothing.
    if (!TrackingRecordValid(record)) return false;
  }
  std::shared_ptr<const TextureCapture> captured;
  const TextureReader reader = [memory](uint32_t address, uint32_t size) { return memory->GuestSpan(address, size); };
  if (!CaptureTexture(fetch, p.sequence, reader, captured, error)) return false;
  if (!tracking_client_.Query(p.handle, p.current_records) ||
      !CaptureRangesEqual(p.current_records, p.baseline_records)) {
    return false;
  }
  DecodedTexture candidate;
  uint64_t captured_hash = 0;
  // Picture and hash both come from the captured copy, so guest writes from here on cannot make
  // them disagree.
  if (!DecodeTexture(*captured, candidate, &error) || !HashTextureCapture(*captured, captured_hash)) return false;
  std::vector<TrackingRecord> third(p.ranges.size());
  if (!tracking_client_.Query(p.handle, third) || !CaptureRangesEqual(p.baseline_records, p.current_records) ||
      !CaptureRangesEqual(p.current_records, third)) {
    return false;
  }
  p.baseline = {p.sequence, captured_hash, p.baseline_records};
  ++tracking_.candidates;
  decoded = std::move(candidate);
  hash = captured_hash;
  return true;
}

void HostTextures::ReportTextureTracking() {
  if (binding_.tracking_mode == 0) return;
  // At most one report in 120 frames: after one at frame 300 the next comes at 420 or later.
  // UINT64_MAX means none was made yet, and testing for it first avoids the overflow of the
  // addition.
  if (tracking_.last_report != UINT64_MAX && frame_ < tracking_.last_report + 120) return;
  tracking_.last_report = frame_;
  uint64_t stats[8];
  tracking_client_.Stats(stats);
  ZIV_INFO(ziv::log::core(), "{}", FormatTextureTrackingReport(frame_, tracking_, stats));
}

// Gives back the descriptor slots of all views made for one destination address; an address
// without views is ignored.
void HostTextures::ForgetResolveViews(uint32_t base) {
  const auto it = resolve_views_.find(base);
  if (it == resolve_views_.end()) return;
  for (const ResolveView& view : it->second) {
    slot_owners_.erase(view.slot);
    binding_.slots->FreeDescriptor(view.slot);
  }
  resolve_views_.erase(it);
}

// Binds a resolved surface directly, with one view for each destination and component mapping. The
// lookup cannot return null here, because GetTextureSrvIndex has just found a surface at the same
// address.
uint32_t HostTextures::ResolveBinding(const uint32_t fetch[6], uint32_t base, TextureBindingInfo& info) {
  Surface* surface = binding_.surfaces->FindByDestination(base);
  if (!surface->resource) return 0;
  // A volume is read only by a fetch of its own stacked shape.
  if (surface->volume && (!IsStackedVolumeFetch(fetch) || (fetch[2] & 0x1FFF) + 1 != surface->width ||
                          ((fetch[2] >> 13) & 0x1FFF) + 1 != surface->height ||
                          ((fetch[2] >> 26) & 0x3F) + 1 != surface->layers)) {
    // Word 2 holds width, height and layer count, each less one, in bits 0 to 12, 13 to 25 and 26
    // to 31. A mismatch in one of them refuses the binding.
    LogUnsupportedOnce("stacked resolve binding", base, "fetch does not match the host volume");
    return 0;
  }
  info.scale = surface->scale;
  info.resolve_flag = 1;
  info.single_float_channel = surface->format == DXGI_FORMAT_R32_FLOAT;
  const bool single_channel =
      surface->format == DXGI_FORMAT_R32_FLOAT || surface->format == DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
  // Bit 12 is set in each valid Direct3D 12 component mapping; four selectors of three bits follow
  // below it.
  uint32_t mapping = 0x1000;
  for (uint32_t c = 0; c < 4; ++c) {
    // The guest's selectors start at bits 1, 4, 7 and 10 of word 3. Values 0 to 3 name a
    // component, 4 is constant zero, and those above give constant one.
    const uint32_t selector = (fetch[3] >> (1 + 3 * c)) & 7;
    uint32_t value = selector < 4    ? selector
                     : selector == 4 ? uint32_t(D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0)
                                     : uint32_t(D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_1);
    // A one-channel surface has its data only in the first component, so each component selector
    // reads that one; the constants stay.
    if (single_channel && value < 4) value = 0;
    // A destination the guest's copy wrote with red and blue exchanged reads them back exchanged.
    if (surface->swapped && (value == 0 || value == 2)) value ^= 2;
    // For a surface with several channels, selectors 0, 1, 2, 3 give 0x1688, the default mapping.
    // With red and blue exchanged they become 2, 1, 0, 3 and give 0x160A.
    mapping |= value << (3 * c);
  }
  std::vector<ResolveView>& views = resolve_views_[base];
  for (auto it = views.begin(); it != views.end();) {
    // The resource is compared as well as the mapping, because the surface at this address may
    // have been replaced since the view was made.
    if (it->resource == surface->resource.Get() && it->mapping == mapping) return it->slot;
    if (it->resource != surface->resource.Get()) {
      // Made for a destination texture that has been replaced since.
      slot_owners_.erase(it->slot);
      binding_.slots->FreeDescriptor(it->slot);
      it = views.erase(it);
    } else {
      ++it;
    }
  }
  // Slot 0 is the shared null view every missing texture reads: a binding without a slot of its own gets nothing.
  const uint32_t slot = binding_.slots->AllocateDescriptor();
  if (slot == 0) return 0;
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = surface->format;
  view.Shader4ComponentMapping = mapping;
  // Stacked resolves are one volume, a slice a resolve.
  view.ViewDimension = surface->volume ? D3D12_SRV_DIMENSION_TEXTURE3D : D3D12_SRV_DIMENSION_TEXTURE2D;
  if (surface->volume) {
    view.Texture3D.MipLevels = 1;
  } else {
    view.Texture2D.MipLevels = 1;
  }
  binding_.device->CreateShaderResourceView(surface->resource.Get(), &view, ViewHandle(slot));
  slot_owners_[slot] = kOwnerResolve;
  views.push_back({surface->resource.Get(), mapping, slot});
  return slot;
}

// Returns the heap slot of the sampler for a fetch, creating it on first use. Samplers are shared
// by key, and a slot is overwritten only after the GPU has finished the last frame that used it.
uint32_t HostTextures::GetSamplerIndex(const uint32_t fetch[6], bool force_linear, float lod_bias) {
  uint64_t key = 0;
  const D3D12_SAMPLER_DESC desc =
      SamplerDescOfFetch(fetch, force_linear, lod_bias, FLAGS_kx_native_anisotropic_filtering, key);
  FrameSlots& slots = *binding_.slots;
  const auto found = sampler_cache_.find(key);
  if (found != sampler_cache_.end()) {
    // Refreshing the last use on a hit keeps a sampler the open frame needs from being evicted
    // later in that frame.
    sampler_slots_[found->second].last_use = slots.fence_value();
    return found->second;
  }
  uint32_t slot = 0;
  if (sampler_next_ < sampler_slots_.size()) {
    slot = sampler_next_++;
  } else {
    // The heap is full: the slot whose last use the GPU has finished longest ago takes the new sampler; while
    // every slot may still be read, the sampler is refused and the fixed one binds.
    const uint64_t completed = slots.fence()->GetCompletedValue();
    uint64_t oldest = UINT64_MAX;
    for (uint32_t i = kDefaultSamplerSlot + 1; i < sampler_slots_.size(); ++i) {
      const SamplerSlot& candidate = sampler_slots_[i];
      // With a completed value of 50 and last uses of 48, 45 and 51, the slot last used at 45 is
      // taken; the one at 51 may still be read.
      if (candidate.used && candidate.last_use <= completed && candidate.last_use < oldest) {
        oldest = candidate.last_use;
        slot = i;
      }
    }
    if (slot == 0) {
      ++counters_.samplers_refused;
      LogUnsupportedOnce("sampler heap full", sampler_slots_.size(), "sampler refused until a frame completes");
      return kDefaultSamplerSlot;
    }
    // The old key has to go before the slot is refilled, or its fetches would keep finding this
    // slot and get the new sampler.
    sampler_cache_.erase(sampler_slots_[slot].key);
    ++counters_.samplers_evicted;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  binding_.sampler_heap->GetCPUDescriptorHandleForHeapStart(&handle);
  handle.ptr += uint64_t(slot) * sampler_size_;
  binding_.device->CreateSampler(&desc, handle);
  sampler_slots_[slot] = {key, slots.fence_value(), true};
  sampler_cache_[key] = slot;
  return slot;
}

}  // namespace aerolith::native
