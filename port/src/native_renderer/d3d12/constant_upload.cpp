/*
 * Prepares the constant pages of a draw and binds them, copying as little as it can.
 * UploadConstants flushes the device shadow, brings the vertex and pixel stages up to date through
 * UploadStage, asks for the previous frame's vertex page, then rebuilds the shared block in
 * FillShared. Mirror generations and a saved copy of each bank decide whether a stage's last page
 * can be bound again, and ResolveSlot caches texture lookups per fetch slot. The order matters:
 * the previous-frame callback reads the vertex stage's staging copy, and the bindings are recorded
 * only once every allocation has succeeded.
 */
#include "native_renderer/d3d12/constant_upload.h"

#include <xxhash.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "base/logging.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/d3d12/constant_shadow.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {

namespace {

// Direct3D 12 requires constant buffer view addresses to be multiples of 256 bytes.
constexpr uint32_t kConstantAlignment = 256;
constexpr uint32_t kFetchRegisters = 0x4800;
constexpr uint32_t kBoolLoopRegisters = 0x4900;
constexpr uint32_t kDeviceFetch = 0x400;
constexpr uint32_t kDeviceDeclaration = 0x2D10;
constexpr uint32_t kDeviceColorControl = 0x28BC;
constexpr uint32_t kDeviceAlphaReference = 0x2884;
constexpr uint32_t kDeviceVteControl = 0x28CC;
constexpr uint32_t kDeviceHalfPixel = 0x2940;
constexpr uint32_t kDeviceViewportWidth = 0x3060;
constexpr uint32_t kDeviceViewportHeight = 0x3064;

// Shared block dwords.
constexpr uint32_t k3dViews = 16, kCubeViews = 32, kSamplers = 48, kBools = 64, kHalfPixel = 73, kAlphaReference = 75,
                   kLoops = 76, kScreenMapping = 108, kDrawFlags = 112, kInverseScale = 113, kShadowFactor = 114,
                   kHasPrevious = 122, kTargetFactors = 124, kElementTable = 128, kZeroedDwords = 128;

float DeviceFloat(const uint8_t* guest_base, uint32_t address) {
  return std::bit_cast<float>(ReadCapturedBe32(guest_base, address));
}

// The device's register for a bool or loop constant (0..39): vertex bools, pixel bools, vertex loops, pixel loops.
uint32_t DeviceBoolLoopOffset(uint32_t i) {
  // The four ranges follow one another without gaps. Loop constant 25 is the second pixel loop, at
  // 0x2764.
  if (i < 4) return 0x2700 + 4 * i;
  if (i < 8) return 0x2710 + 4 * (i - 4);
  if (i < 24) return 0x2720 + 4 * (i - 8);
  return 0x2760 + 4 * (i - 24);
}

// Warns once per function for the life of the process, since this is reached for every such draw;
// the mutex guards the shared set.
void NoteApproximatedAlphaTest(uint32_t function) {
  static std::mutex mutex;
  static std::set<uint32_t> seen;
  std::lock_guard lock(mutex);
  if (seen.insert(function).second) {
    ZIV_WARN(ziv::log::core(), "native: alpha test func {} approximated as GEQUAL", function);
  }
}

}  // namespace

// Packs the per-texture facts the shader needs into the unused high bits of the view index. For
// view 5, texture scale 2 and render scale 2, with no gamma, shadow or global bias, the word is 5
// | 512 << 16 | 1 << 28 and the LOD bias is 1. The bias is set before the early return, so a null
// view still gets its sampler bias but carries no flags.
FetchSlotFlags ApplyFetchSlotFlags(const FetchSlotFlagInputs& in) {
  FetchSlotFlags out{in.view, 0.0f};
  const bool scaled = in.texture_scale != 1.0f;
  const float render_bias = in.render_scale > 1.01f && scaled ? std::log2(in.render_scale) : 0.0f;
  out.lod_bias = render_bias + in.global_bias;
  if (in.view < kFirstAllocatedDescriptor) return out;
  if (scaled && !(in.point_shadow && in.pcf_mode != 1)) {
    // The cap of 4095 keeps the scale within its twelve bits; a larger value would spill into bit
    // 28 and the flags above it.
    out.view |= std::min<uint32_t>(4095, uint32_t(std::lround(in.texture_scale * 256.0f))) << 16;
  }
  // Bit 28 tells the shader the render scale's bias was applied; the global bias is the sampler's alone.
  if (render_bias != 0.0f) out.view |= 1u << 28;
  if (in.gamma) out.view |= 1u << 31;
  return out;
}

// Compares whole runs of used registers rather than one at a time. Mask bits 0110 in the first
// word give first 1 and run 2, so 32 bytes are compared at offset 16. A present mask with no bits
// set compares nothing and returns true.
bool ConstantPageEqual(const uint8_t* a, const uint8_t* b, const UsedConstantMask& mask) {
  if (!mask.present || mask.relative) return std::memcmp(a, b, kConstantPageBytes) == 0;
  for (uint32_t w = 0; w < 4; ++w) {
    uint64_t bits;
    std::memcpy(&bits, mask.bits.data() + 8 * w, 8);  // registers 64 w .. 64 w + 63, lowest first
    while (bits != 0) {
      const uint32_t first = uint32_t(std::countr_zero(bits));
      const uint32_t run = uint32_t(std::countr_one(bits >> first));
      const size_t at = 1024 * w + 16 * first;
      if (std::memcmp(a + at, b + at, 16 * size_t(run)) != 0) return false;
      // A run reaching bit 63 leaves nothing above it, so the word is finished. The test also
      // avoids a shift by 64, which is undefined in C++, when all 64 bits are set.
      bits = run + first >= 64 ? 0 : bits & ~(((uint64_t(1) << run) - 1) << first);
    }
  }
  return true;
}

// Staging holds the floats last uploaded in host order, while page holds the mirror's bank as it
// was at that upload, for masked comparison. On reuse neither changes, so registers outside the
// mask may lag behind the mirror.
bool ConstantUpload::UploadStage(Stage& stage, uint32_t bank, uint32_t shadow_offset, const ConstantUploadInputs& in,
                                 const UsedConstantMask& mask, const UploadAllocator& allocate, bool& reused) {
  reused = false;
  const uint8_t* mirrored = nullptr;
  uint64_t generation = 0;
  if (in.mirror) {
    mirrored = reinterpret_cast<const uint8_t*>(in.mirror->FloatConstantBank(bank));
    generation = in.mirror->alu_generation[bank];
    // An address of 0 means this stage has never been uploaded, so there is no page to bind again.
    if (stage.address != 0) {
      if (generation == stage.uploaded_generation) {
        reused = true;
      } else if (mask.present && generation != 0 && stage.page_generation >= 1 &&
                 stage.page_generation <= generation) {
        if (stage.page_generation == generation ||
            (stage.compared_generation == generation && mask == stage.compared_mask)) {
          reused = true;
        } else if (ConstantPageEqual(stage.page.data(), mirrored, mask)) {
          // Remembers that this generation matched under this mask, so later draws skip the
          // comparison. The uploaded generation is deliberately left alone: the page may differ in
          // registers this shader does not read, and a shader with another mask must compare
          // again.
          stage.compared_generation = generation;
          stage.compared_mask = mask;
          reused = true;
        }
      }
    }
  }
  if (reused) return true;

  UploadAllocation allocation;
  // Nothing in the stage has been touched yet, so a failure leaves its last upload and its
  // bookkeeping consistent.
  if (!allocate(kConstantPageBytes, kConstantAlignment, allocation)) return false;
  if (mirrored) {
    std::memcpy(stage.staging.data(), mirrored, kConstantPageBytes);
  } else {
    // The device shadow: big-endian floats through the capture view.
    const uint8_t* source =
        graphics::guest::ResolveCapturedAddress(in.guest_base, in.device + shadow_offset, kConstantPageBytes);
    std::array<uint32_t, kConstantPageBytes / 4> words;
    std::memcpy(words.data(), source, kConstantPageBytes);
    std::string error;  // never set: the page holds the whole bank
    graphics::guest::ReadConstantBank(
        words, true, std::span<float, 1024>(reinterpret_cast<float*>(stage.staging.data()), 1024), error);
  }
  // Staging stays in ordinary memory because the float accessors and the previous-frame callback
  // read it back, and reading upload memory from the CPU is slow.
  std::memcpy(allocation.cpu, stage.staging.data(), kConstantPageBytes);
  stage.address = allocation.gpu;
  stage.uploaded_generation = generation;
  if (mirrored && mask.present) {
    std::memcpy(stage.page.data(), mirrored, kConstantPageBytes);
    stage.page_generation = generation;
  } else {
    // Generation 0 marks the saved page as unusable, which forces a fresh upload instead of a
    // masked comparison.
    stage.page_generation = 0;
  }
  // The remembered match was against the page just replaced, so it must not outlive it.
  stage.compared_generation = 0;
  return true;
}

FetchSlotBinding ConstantUpload::ResolveSlot(const ConstantUploadInputs& in, uint32_t slot,
                                             const std::array<uint32_t, 6>& fetch, uint64_t generation) {
  // The set: the top five bits of a hash of the words that tell textures apart.
  const uint32_t words[4] = {fetch[0], fetch[1], fetch[3], fetch[4]};
  // Shifting the 64-bit hash right by 59 leaves 0 to 31, one value per set. Words 2 and 5 are not
  // hashed, so constants differing only there share a set; the full comparison below still tells
  // them apart.
  const uint32_t set = uint32_t(XXH3_64bits(words, sizeof(words)) >> 59);
  SlotCache& cache = slot_caches_[slot];
  for (SlotEntry& way : cache.sets[set]) {
    if (way.valid && way.fetch == fetch && way.texture_epoch == in.texture_epoch &&
        way.fetch_generation == generation) {
      ++counters_.slot_hits;
      return way.binding;
    }
  }
  ++counters_.slot_misses;
  // The toggle moves only on a miss, so the ways are replaced in turn, not by last use. If A and
  // then B fill a set, C replaces A even when A was the last one hit.
  SlotEntry& replaced = cache.sets[set][cache.toggle[set] & 1];
  cache.toggle[set] ^= 1;
  // A binding with view 0 is cached too, and is not resolved again until the fetch words, epoch or
  // generation change or the entry is replaced.
  replaced = {fetch, in.fetch_slots(slot, fetch), in.texture_epoch, generation, true};
  return replaced.binding;
}

void ConstantUpload::FillShared(const ConstantUploadInputs& in) {
  // Clears only the first 128 dwords. The element table takes up the other 896, 224 entries of 4,
  // and the loop below rewrites all of it.
  std::memset(shared_.data(), 0, kZeroedDwords * 4);
  const auto f = [](float v) { return std::bit_cast<uint32_t>(v); };

  // The vertex element table: where a fetching shader finds each (usage, usage index), and the type code of each
  // the declaration has.
  for (uint32_t e = 0; e < kVertexFetchEntries; ++e) {
    const VertexFetchEntry entry = in.fetch_table ? (*in.fetch_table)[e] : VertexFetchEntry{};
    shared_[kElementTable + 4 * e] = entry.descriptor;
    shared_[kElementTable + 4 * e + 1] = entry.offset;
    shared_[kElementTable + 4 * e + 2] = entry.stride;
    // Type is reset here and filled in from the declaration afterwards; otherwise an element
    // missing from this draw would keep an earlier draw's type.
    shared_[kElementTable + 4 * e + 3] = 0;
  }
  const auto& declaration =
      DecodeVertexDeclaration(in.guest_base, ReadCapturedBe32(in.guest_base, in.device + kDeviceDeclaration));
  for (const auto& e : declaration.elements) {
    // Usage 3 with index 1 is entry 49, whose type goes to dword 327. The bounds keep a stray
    // element from writing outside the table.
    if (e.usage < 14 && e.usage_index < 16) shared_[kElementTable + 4 * (e.usage * 16 + e.usage_index) + 3] = e.type;
  }
  // Only bits 0 and 6 come from the declaration. Bits 1 and 3 are decided further down by the
  // alpha test and foliage.
  uint32_t flags = declaration.flags & 0x41;

  textures_.mods_keys_known = 0;
  for (uint32_t slot = 0; slot < kFetchSlots; ++slot) {
    textures_.words[slot] = textures_.identities[slot] = 0;
    textures_.mods_keys[slot] = 0;
    shared_[slot] = 0;
    shared_[k3dViews + slot] = 1;   // the null 3D view
    shared_[kCubeViews + slot] = 2;  // the null cube view
    shared_[kSamplers + slot] = 0;
    if (!(in.used_texture_mask & (1u << slot))) continue;
    std::array<uint32_t, 6> fetch{};
    // 63 means that all six words of the slot were written to the mirror. Otherwise all six come
    // from the device, so the two sources are never mixed in one constant.
    if (in.mirror && in.mirror->fetch_written[slot] == 63) {
      for (uint32_t i = 0; i < 6; ++i) fetch[i] = in.mirror->reg(kFetchRegisters + 6 * slot + i);
    } else {
      for (uint32_t i = 0; i < 6; ++i) fetch[i] = ReadCapturedBe32(in.guest_base, in.device + kDeviceFetch + 24 * slot + 4 * i);
    }
    // A slot that fails here keeps the null views and sampler 0 set above.
    if ((fetch[0] & 3) != 2 || !in.fetch_slots) continue;
    const bool mirrored = in.mirror && in.mirror->fetch_written[slot] == 63;
    const FetchSlotBinding binding = ResolveSlot(in, slot, fetch, mirrored ? in.mirror->fetch_generation[slot] : 0);
    if (binding.view != 0) {
      // The view replaces the default of its own dimension only: a cube in slot 5 goes to dword
      // 37, and the slot's 2D and 3D words stay null.
      const uint32_t word = binding.dimension == 2 ? k3dViews : binding.dimension == 3 ? kCubeViews : 0;
      shared_[word + slot] = binding.view;
      textures_.words[slot] = binding.view;
      textures_.identities[slot] = binding.identity;
      textures_.mods_keys[slot] = binding.mods_key;
      textures_.mods_keys_known |= uint32_t(binding.mods_key_known) << slot;
    }
    shared_[kSamplers + slot] = binding.sampler;
  }

  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t reg = kBoolLoopRegisters + i;
    // The choice is made per register, so a partly written mirror is completed from the device.
    const uint32_t value = in.mirror && in.mirror->was_written(reg)
                               ? in.mirror->reg(reg)
                               : ReadCapturedBe32(in.guest_base, in.device + DeviceBoolLoopOffset(i));
    // Bools fill dwords 64 to 71 and loops 76 to 107, right up to the screen mapping at 108.
    shared_[i < 8 ? kBools + i : kLoops + (i - 8)] = value;
  }

  if (in.half_pixel_offset && !(ReadCapturedBe32(in.guest_base, in.device + kDeviceHalfPixel) & 1)) {
    uint32_t w = ReadCapturedBe32(in.guest_base, in.device + kDeviceViewportWidth);
    uint32_t h = ReadCapturedBe32(in.guest_base, in.device + kDeviceViewportHeight);
    if (w == 0 || w > 8192) w = 1280;
    if (h == 0 || h > 8192) h = 720;
    // Clip space is 2 units wide, so half a pixel is 1 / width; y is negative because clip space
    // points up. A 1280 x 720 viewport gives about 0.00078 and -0.00139.
    shared_[kHalfPixel] = f(1.0f / float(w));
    shared_[kHalfPixel + 1] = f(-1.0f / float(h));
  }

  const uint32_t color_control = ReadCapturedBe32(in.guest_base, in.device + kDeviceColorControl);
  const uint32_t alpha_function = (color_control >> 24) & 7;
  // These three record the draw's own alpha state, even when the shader's test below is skipped or
  // replaced by foliage coverage.
  textures_.alpha_test = (color_control & (1u << 27)) != 0;
  textures_.alpha_function = alpha_function;
  textures_.alpha_reference = DeviceFloat(in.guest_base, in.device + kDeviceAlphaReference);
  // Function 7 lets every pixel through, so it needs no test in the shader.
  if ((color_control & (1u << 27)) && alpha_function != 7) {
    // Function 0 must reject every pixel: with a greater-or-equal test, a reference of 2 is out of
    // reach for alpha values up to 1.
    shared_[kAlphaReference] =
        alpha_function == 0 ? f(2.0f) : f(DeviceFloat(in.guest_base, in.device + kDeviceAlphaReference));
    if (alpha_function != 0 && alpha_function != 4 && alpha_function != 6) NoteApproximatedAlphaTest(alpha_function);
    flags |= 0x2;
  }

  const bool screen_space = !(ReadCapturedBe32(in.guest_base, in.device + kDeviceVteControl) & 1);
  // Runs after the half-pixel pair is final, since the callback adjusts that pair in place.
  // Screen-space draws are left unmoved.
  if (!screen_space && in.jitter) {
    float x = std::bit_cast<float>(shared_[kHalfPixel]), y = std::bit_cast<float>(shared_[kHalfPixel + 1]);
    in.jitter(x, y);
    shared_[kHalfPixel] = f(x);
    shared_[kHalfPixel + 1] = f(y);
  }
  const float w = in.target_width != 0 ? float(in.target_width) : 1280.0f;
  const float h = in.target_height != 0 ? float(in.target_height) : 720.0f;
  // Two scales followed by two offsets. On a 1280 x 720 target, pixel (640, 720) maps to (0, -1),
  // the middle of the bottom edge; clip-space draws get the identity.
  const float mapping[4] = {screen_space ? 2.0f / w : 1.0f, screen_space ? -2.0f / h : 1.0f,
                            screen_space ? -1.0f : 0.0f, screen_space ? 1.0f : 0.0f};
  for (uint32_t i = 0; i < 4; ++i) shared_[kScreenMapping + i] = f(mapping[i]);
  // Foliage drawn with alpha to coverage leaves the hard alpha test to the coverage.
  if (in.foliage) {
    // Clears the alpha test bit and sets bit 3 in its place, so 0x43 becomes 0x49.
    flags = (flags & ~0xAu) | 0x8u;
    ++counters_.foliage_draws[in.pass & 31];
  } else if (flags & 0x2) {
    ++counters_.alpha_test_draws[in.pass & 31];
  }
  shared_[kDrawFlags] = flags;
  shared_[kInverseScale] = f(1.0f / in.render_scale);
  // A multiplier of 0.5 gives a factor of 2. In mode 1 the factor stays 1, because the view word
  // then carries the texture's scale.
  shared_[kShadowFactor] = f(in.shadow_pcf_mode == 1 ? 1.0f : 1.0f / in.shadow_multiplier);
  for (uint32_t i = 0; i < 4; ++i) shared_[kTargetFactors + i] = f(in.target_format_codes[i] == 4 ? 0.03125f : 1.0f);
}

bool ConstantUpload::UploadConstants(const ConstantUploadInputs& in, const UploadAllocator& allocate,
                                     ID3D12GraphicsCommandList* list) {
  // Must come first: with the mirror off, UploadStage reads the shadow, and queued ring constants
  // would be missing from this draw.
  if (in.shadow) in.shadow->FlushRingConstants(ConstantShadow::Current(false), in.guest_base, in.device);
  UploadAllocation shared_allocation;
  // Without the cache a page is always needed, so it is reserved before any other work. With the
  // cache it is allocated only once the block proves different.
  if (!in.shared_cache && !allocate(kConstantPageBytes, kConstantAlignment, shared_allocation)) {
    ++counters_.allocation_failures;
    return false;
  }
  bool reused = false;
  if (!UploadStage(vertex_, 0, kVertexConstantShadow, in, in.vertex_mask, allocate, reused)) {
    ++counters_.allocation_failures;
    return false;
  }
  ++(reused ? counters_.vs_reuses : counters_.vs_uploads);
  if (!reused) counters_.vs_bytes += kConstantPageBytes;
  if (!UploadStage(pixel_, 1, kPixelConstantShadow, in, in.pixel_mask, allocate, reused)) {
    ++counters_.allocation_failures;
    return false;
  }
  ++(reused ? counters_.ps_reuses : counters_.ps_uploads);
  if (!reused) counters_.ps_bytes += kConstantPageBytes;

  bool has_previous = false;
  const uint64_t previous =
      in.previous_vertex ? in.previous_vertex(vertex_.staging.data(), vertex_.address, has_previous) : 0;
  FillShared(in);
  // Written after FillShared, which zeroes this dword.
  shared_[kHasPrevious] = has_previous ? 1 : 0;
  uint64_t shared_address = shared_allocation.gpu;
  if (in.shared_cache) {
    // Compares the whole block with the last one uploaded, so a run of draws with equal contents
    // shares one page.
    if (last_shared_address_ != 0 && last_shared_ == shared_) {
      ++counters_.shared_hits;
      shared_address = last_shared_address_;
    } else {
      if (!allocate(kConstantPageBytes, kConstantAlignment, shared_allocation)) {
        ++counters_.allocation_failures;
        return false;
      }
      std::memcpy(shared_allocation.cpu, shared_.data(), kConstantPageBytes);
      last_shared_ = shared_;
      shared_address = last_shared_address_ = shared_allocation.gpu;
      ++counters_.shared_uploads;
    }
  } else {
    std::memcpy(shared_allocation.cpu, shared_.data(), kConstantPageBytes);
  }

  // Without a previous page the current vertex page is bound in its place, so root view 9 always
  // has a valid address and the draw shows no motion of its own.
  bound_ = {vertex_.address, pixel_.address, shared_address, previous != 0 ? previous : vertex_.address};
  if (list) {
    list->SetGraphicsRootConstantBufferView(0, bound_.vertex);
    list->SetGraphicsRootConstantBufferView(1, bound_.pixel);
    list->SetGraphicsRootConstantBufferView(2, bound_.shared);
    list->SetGraphicsRootConstantBufferView(9, bound_.previous_vertex);
  }
  return true;
}

}  // namespace aerolith::native
