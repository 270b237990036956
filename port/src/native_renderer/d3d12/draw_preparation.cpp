/*
 * Decides whether a guest draw is issued and finds the shaders, captures and topology it needs.
 * PrepareDraw reads the settings on first use, applies the pass, range and shader filters,
 * resolves the bound shader objects to keys and captures, and maps the primitive type. The free
 * functions parse those settings and merge the captures' usage masks, falling back to an
 * unrestricted or empty mask when the captures are in doubt. Counters and the benchmark flag
 * gather over a frame, so EndFrame must run between frames.
 */
#include "native_renderer/d3d12/draw_preparation.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "graphics/texture_mods/costume_slots.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/replay/draw_state.h"
#include "native_renderer/replay/replay_target.h"
#include "native_renderer/shaders/shader_registry.h"
#include "title_benchmark.h"

namespace aerolith::native {

namespace {
// The bound shader objects, as the game's device keeps them for its own draws.
constexpr uint32_t kDeviceVertexShader = 0x3080;
constexpr uint32_t kDevicePixelShader = 0x3084;
constexpr uint32_t kDeviceDeclaration = 0x2D10;

// A word that cannot be read counts as 0, which PrepareDraw treats as no object bound.
uint32_t DeviceWord(uint8_t* guest_base, uint32_t device, uint32_t offset) {
  uint32_t value = 0;
  return ReadReplayedGuestBe32(guest_base, device + offset, value) ? value : 0;
}
}  // namespace

// Turns "3,5" into bits 3 and 5, 0x28. Empty text selects every pass, and so does a list with one
// bad entry, so a typing error never hides passes.
uint64_t ParsePassMask(const std::string& text) {
  if (text.empty()) return ~0ull;
  uint64_t mask = 0;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece(text.data() + start, comma - start);
    // An empty piece is allowed only at the end: "3," is accepted, "3,,5" is rejected. A space is
    // rejected as well, since from_chars does not skip it.
    if (!(piece.empty() && comma == text.size())) {
      int64_t n = 0;
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() || n < INT32_MIN ||
          n > UINT32_MAX) {
        ZIV_WARN(ziv::log::core(), "native: kx_native_pass_mask \"{}\" is not a list of pass numbers; every pass "
                 "is drawn", text);
        return ~0ull;
      }
      // Numbers wrap modulo 64, as the test in PrepareDraw does: 64 shares bit 0 with pass 0, and
      // -1 lands on bit 63 like 0xFFFFFFFF.
      mask |= 1ull << (uint64_t(n) & 63);
    }
    start = comma + 1;
  }
  return mask;
}

// Reads "pass:first-last"; "2:10-20" means draws 10 to 20 of pass 2, both included. Fields that
// sscanf does not reach keep the defaults of SkipDrawRange.
SkipDrawRange ParseSkipDraws(const std::string& text) {
  SkipDrawRange range;
  std::sscanf(text.c_str(), "%d:%d-%d", &range.pass, &range.first, &range.last);
  return range;
}

// Takes bare hexadecimal digits. "0x1A" is rejected because parsing stops at the x. A result of 0
// turns the filter off.
uint64_t ParseSkipPs(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t key = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key, 16);
  if (error != std::errc() || end != text.data() + text.size()) {
    ZIV_WARN(ziv::log::core(), "native: kx_native_skip_ps \"{}\" is not a hexadecimal key; no shader is skipped",
             text);
    return 0;
  }
  return key;
}

namespace {
// The two captures ordered vertex, pixel; false when they cannot be (same stage, or no vertex capture).
bool ByStage(const graphics::guest::ShaderCapture*& a, const graphics::guest::ShaderCapture*& b) {
  // Swaps the caller's pointers when only b is given or when b is the vertex capture and a is not.
  if (b && (!a || b->vertex > a->vertex)) std::swap(a, b);
  if (!a || !a->vertex) return false;
  return !(b && b->vertex == a->vertex);
}
}  // namespace

// Joins the texture slots used by both stages: 0x1 and 0x6 give 0x7. A lone vertex capture gives
// its own mask. In every doubtful case the result is -1, which has all bits set.
int32_t CombineUsedTextureMasks(const graphics::guest::ShaderCapture* a, const graphics::guest::ShaderCapture* b,
                                bool all_known, bool enabled) {
  if (!all_known || !enabled || !ByStage(a, b)) return -1;
  if (a->texture_mask_valid != 1) return -1;
  if (!b) return int32_t(a->texture_mask);
  if (b->texture_mask_valid != 1) return -1;
  return int32_t(a->texture_mask | b->texture_mask);
}

UsedConstantMask SelectUsedConstantMask(const graphics::guest::ShaderCapture* a,
                                        const graphics::guest::ShaderCapture* b, bool want_vertex, bool all_known,
                                        bool enabled) {
  UsedConstantMask mask;
  // Two captures of the same stage leave it open which one is bound, so the default mask is
  // returned.
  if (!all_known || !enabled || (a && b && a->vertex == b->vertex)) return mask;
  const graphics::guest::ShaderCapture* capture = nullptr;
  for (const auto* c : {a, b}) {
    if (c && (c->vertex != 0) == want_vertex) capture = c;
  }
  if (!capture) return mask;
  for (size_t i = 0; i < 4; ++i) {
    // Spreads four 64-bit words over 32 bytes, lowest byte first, so bit r is found at byte r / 8,
    // bit r % 8: bit 70 is bit 6 of word 1 and ends up in byte 8, bit 6.
    for (size_t byte = 0; byte < 8; ++byte) mask.bits[i * 8 + byte] = uint8_t(capture->constant_mask[i] >> (8 * byte));
  }
  mask.present = capture->constant_mask_valid;
  mask.relative = capture->constant_mask_relative;
  return mask;
}

DrawMaskUse CurrentDrawMaskUse(EnvironmentReader getenv_fn, bool traced) {
  DrawMaskUse use;
  use.traced = traced;
  use.texture_mask = UsedTextureMaskEffective(getenv_fn);
  const char* constant_mask = getenv_fn("KX_NATIVE_USED_CONSTANT_MASK");
  // The constant mask is opt-in: the variable must be set, not empty and not start with 0, so "1"
  // enables it and "01" does not. Any one of the shader directory, preshader, shader tools, debug
  // constant or packet check settings turns it off again.
  use.constant_mask = constant_mask && constant_mask[0] != '\0' && constant_mask[0] != '0' &&
                      FLAGS_kx_native_shader_dir_storage_().empty() &&
                      ziv::cvar::Query<std::string>("kx_native_preshaders_path").empty() &&
                      ziv::cvar::Query<std::string>("kx_native_shader_tools_dir").empty() &&
                      FLAGS_kx_native_debug_ps_const_storage_().empty() && !FLAGS_kx_native_packet_check;
  return use;
}

// A traced draw gets no masks: -1 for the textures and default masks for both constant sets.
DrawMasks SelectDrawMasks(const graphics::guest::ShaderCapture* a, const graphics::guest::ShaderCapture* b,
                          bool all_known, const DrawMaskUse& use) {
  DrawMasks masks;
  masks.textures = CombineUsedTextureMasks(a, b, all_known, use.texture_mask && !use.traced);
  const bool constants = use.constant_mask && !use.traced;
  masks.vertex = SelectUsedConstantMask(a, b, true, all_known, constants);
  masks.pixel = SelectUsedConstantMask(a, b, false, all_known, constants);
  return masks;
}

bool SamplesHiddenCape(const ConstantUpload::DrawTextures& textures) {
  for (uint32_t slot = 0; slot < kFetchSlots; ++slot) {
    // A key is looked at only if its bit in mods_keys_known is set; the shift binds tighter than
    // the &.
    if ((textures.mods_keys_known >> slot & 1) && texture_mods::IsHiddenCapeTexture(textures.mods_keys[slot])) {
      return true;
    }
  }
  return false;
}

void DrawPreparation::ReadSettings() {
  // Read once: changing these settings at run time does not change draw preparation.
  settings_read_ = true;
  pass_mask_ = ParsePassMask(FLAGS_kx_native_pass_mask_storage_());
  skip_ = ParseSkipDraws(FLAGS_kx_native_skip_draws_storage_());
  skip_ps_ = ParseSkipPs(FLAGS_kx_native_skip_ps_storage_());
}

// Returns true only when the draw should go ahead, and writes `topology` only then. Vertex and
// pixel keys and captures are stored in members for later steps, but a draw dropped by the pass or
// range filter leaves the previous draw's values in place.
bool DrawPreparation::PrepareDraw(uint8_t* guest_base, uint32_t device, uint32_t primitive_type, uint32_t pass,
                                  HostTopology& topology) {
  if (!settings_read_) ReadSettings();
  // Counted before any filter, so skipping draws does not shift the index of later ones.
  ++frame_draw_index_;
  if (!(pass_mask_ >> (pass & 63) & 1)) return false;
  // Zero-based and counted even for draws that are then skipped, which keeps the range stable:
  // 2:10-20 drops the 11th to the 21st draw of pass 2. The 32 counters are shared modulo 32, while
  // the range test compares the full pass number.
  const int32_t n = pass_draw_counts_[pass & 31]++;
  if (int32_t(pass) == skip_.pass && skip_.first <= n && n <= skip_.last) return false;

  const uint32_t vertex_object = DeviceWord(guest_base, device, kDeviceVertexShader);
  const uint32_t pixel_object = DeviceWord(guest_base, device, kDevicePixelShader);
  // Each object is probed as its own stage; the keys still go by the stage the captures say.
  TryRegisterInlineShaders(guest_base, vertex_object, pixel_object);
  uint64_t vertex_key = 0, pixel_key = 0;
  captures_known_ = true;
  const uint32_t objects[2] = {vertex_object, pixel_object};
  for (uint32_t i = 0; i < 2; ++i) {
    captures_[i] = objects[i] ? FindShaderCapture(objects[i]) : nullptr;
    // An object without a capture makes the set incomplete; an object of 0 does not, as nothing is
    // bound there.
    if (objects[i] != 0 && !captures_[i]) captures_known_ = false;
    // The key is filed under the stage the capture names, not the slot the object came from.
    if (captures_[i]) (captures_[i]->vertex ? vertex_key : pixel_key) = captures_[i]->key;
  }
  vertex_key_ = vertex_key;
  pixel_key_ = pixel_key;
  const uint32_t declaration = DeviceWord(guest_base, device, kDeviceDeclaration);
  if (skip_ps_ != 0 && skip_ps_ == pixel_key) return false;

  if (benchmark::IsActive()) {
    // The marker draw itself still goes through. It sets the flag, and the draws after it are
    // dropped until EndFrame clears it.
    if (pixel_key == kBenchmarkMarkerPixelKey && !benchmark_ui_hidden_) {
      benchmark_ui_hidden_ = true;
    } else if (benchmark_ui_hidden_) {
      return false;
    }
  }

  // A draw without pixel shader object is depth-only; any other draw needs both keys and a declaration.
  if (vertex_key == 0 || declaration == 0 || (pixel_key == 0 && pixel_object != 0)) {
    ++shader_failures_;
    pass_failure_reason_[pass & 31] = kReasonShader;
    LogUnsupportedOnce("draw without registered shaders or declaration", vertex_key ^ (pixel_key * 2),
                       "shader object not seen by the CreateShader hooks");
    return false;
  }
  uint32_t neutral = 0;
  std::string error;
  // Two steps, guest type to neutral type to host topology; a failure in either leaves `host`
  // empty.
  const auto host = graphics::guest::MapPrimitiveType(primitive_type, neutral, error)
                        ? MapNeutralPrimitive(neutral)
                        : std::nullopt;
  if (!host) {
    ++primitive_failures_;
    pass_failure_reason_[pass & 31] = kReasonPrimitive;
    LogUnsupportedOnce("primitive type", primitive_type, nullptr);
    return false;
  }
  topology = *host;
  return true;
}

void DrawPreparation::NoteRenderTargetFailure(uint32_t pass) {
  ++render_target_failures_;
  pass_failure_reason_[pass & 31] = kReasonRenderTarget;
  LogUnsupportedOnce("render target bind", 0, nullptr);
}

// Besides the total, failures are counted per pass and shader pair, so one broken pipeline can be
// told from many.
void DrawPreparation::NotePipelineFailure(uint32_t pass, uint64_t vertex_key, uint64_t pixel_key) {
  ++pipeline_failures_;
  ++pipeline_failure_counts_[{pass, vertex_key, pixel_key}];
  pass_failure_reason_[pass & 31] = kReasonPipeline;
  LogUnsupportedOnce("pipeline", (pixel_key * 2) ^ vertex_key, nullptr);
}

// Returns whether the benchmark marker was seen in the frame just ended, then resets the flag and
// the per-pass counts. Without this call later frames would stay hidden and the skip ranges would
// count on across frames.
bool DrawPreparation::EndFrame() {
  const bool reached = benchmark_ui_hidden_;
  benchmark_ui_hidden_ = false;
  pass_draw_counts_.fill(0);
  return reached;
}

}  // namespace aerolith::native
