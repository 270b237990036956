/*
 * Decides for each guest draw and resolve whether it is skipped, and writes CSV lines about what
 * happened inside a window of frames. BeforeDraw probes the draw, tries the post-effect table and
 * then the skip rules. When it returns false, AfterDraw records the real result, and BeforeCopy
 * and AfterCopy do the same for resolves. AfterSwap closes a frame: it makes any requested image
 * dump, advances frame_ and looks for the trigger file that opens the window. The post-effect
 * state carries over from draws to later resolves, so calls must arrive in guest order.
 */
#include "graphics/d3d12/draw_tracer.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <system_error>

#include "cvar/cvar.h"
#include "filesystem/atomic_file.h"
#include "graphics/gpu_log.h"
#include "graphics/pipeline/shader/shader.h"

namespace ziv::graphics::d3d12 {

namespace {

// A draw matches a row only when all three values agree. The surface is part of the key because
// one shader pair can run on several: pixel shader 0x1E70EB9513D670C9 is listed for both
// 0x04000140 and 0x05000140.
struct PostEffectPass {
  uint64_t vs_hash;
  uint64_t ps_hash;
  uint32_t surface_info;
};
// The bloom and light-ray chain found in the gameplay trace (all 1280x720-derived surfaces).
constexpr PostEffectPass kPostEffectPasses[kPostEffectPassCount] = {
    {0x118071C8F97830EA, 0x1276813A772FDBFC, 0x028000A0}, {0x118071C8F97830EA, 0x7407441295D9968F, 0x028000A0},
    {0x118071C8F97830EA, 0xB8B3F881054E85FB, 0x05000140}, {0x118071C8F97830EA, 0xF9D7929DB6AD1126, 0x04000140},
    {0xD3A3A38DF63A3145, 0x040D6633B0AA5D6D, 0x00800050}, {0x871A3860C63CB28D, 0x059EEADD2781BA31, 0x0A000280},
    {0x871A3860C63CB28D, 0x1E70EB9513D670C9, 0x04000140}, {0x871A3860C63CB28D, 0x1E70EB9513D670C9, 0x05000140},
    {0x871A3860C63CB28D, 0x28113F6D03B7E996, 0x00800050}, {0x871A3860C63CB28D, 0xAA51172941D47B1B, 0x00800050},
    {0x871A3860C63CB28D, 0xB39672E79A9A31DA, 0x00800050}, {0x871A3860C63CB28D, 0x287160844A17DEA4, 0x05000140},
    {0x871A3860C63CB28D, 0x651FD4D1C0591654, 0x01000050},
};

// The 15 columns here must stay in step with the format string in TraceLine, which writes them by
// position.
constexpr const char* kTraceHeader =
    "frame,event,kind,accepted,primitive,index_count,index_format,vs_hash,ps_hash,rb_mode,rb_surface,rb_color,"
    "rb_depth,rb_color_mask,rb_copy\n";
// The 14 columns pair by position with the format string in ProbeLine.
constexpr const char* kProbeHeader =
    "frame,event,primitive,index_count,index_base,index_length,vf0_addr,vf0_size,c0_3_hash,c4_10_hash,"
    "rb_color_info,rb_depth_info,rb_blend0,rb_depth_control\n";

// An unbound shader hashes to 0, the value that means "any" in a rule. FindRule and BeforeCopy
// therefore test the pointer as well before they compare hashes.
uint64_t ShaderHash(const Shader* shader) { return shader ? shader->ucode_data_hash() : 0; }

// The whole text must be consumed: "12x" and "0x10" fail because from_chars stops at the x, and a
// leading space or plus sign fails too. A minus sign is accepted for signed types, so "mode=-1"
// can spell out "any". On failure out may already hold the leading digits, so the caller has to
// discard it.
template <typename T>
bool ParseDecimal(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Cuts the first token off text and leaves the remainder in it: "a;b" returns "a" and leaves "b".
// The last token leaves text empty, which ends the callers' loops, so a trailing separator adds no
// empty token. The views point into the caller's buffer.
std::string_view NextToken(std::string_view& text, char separator) {
  size_t position = text.find(separator);
  std::string_view token = text.substr(0, position);
  text = position == std::string_view::npos ? std::string_view() : text.substr(position + 1);
  return token;
}

}  // namespace

// A "0x" prefix also gives 0, since from_chars takes bare digits and stops at the x.
uint64_t ParseShaderHash(std::string_view text) {
  if (text.size() != 16) {
    return 0;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

// For example, "mode=4,prim=13;surface=x" gives one rule with mode 4, primitive 13 and the rest at
// "any"; the second is logged and dropped. Unknown keys and fields without a key or '=' are passed
// over without rejecting the rule.
std::vector<SkipRule> ParseSkipRules(std::string_view text) {
  std::vector<SkipRule> rules;
  while (!text.empty()) {
    std::string_view rule_text = NextToken(text, ';');
    SkipRule rule;
    bool any_field = false;
    std::string_view malformed;
    std::string_view fields = rule_text;
    // The first malformed number ends the scan of this rule, and the log names that field.
    while (!fields.empty() && malformed.empty()) {
      std::string_view field = NextToken(fields, ',');
      size_t equals = field.find('=');
      if (field.empty() || equals == std::string_view::npos || equals == 0) {
        continue;
      }
      std::string_view key = field.substr(0, equals);
      std::string_view value = field.substr(equals + 1);
      bool ok = true;
      if (key == "vs") {
        rule.vs_hash = ParseShaderHash(value);
      } else if (key == "ps") {
        rule.ps_hash = ParseShaderHash(value);
      } else if (key == "surface") {
        ok = ParseDecimal(value, rule.surface_info);
      } else if (key == "mode") {
        ok = ParseDecimal(value, rule.edram_mode);
      } else if (key == "prim") {
        ok = ParseDecimal(value, rule.primitive_type);
      } else if (key == "copy") {
        rule.copy = value == "1";
      } else {
        continue;
      }
      if (!ok) {
        malformed = field;
      }
      any_field = true;
    }
    if (!malformed.empty()) {
      ZIV_ERROR(GpuLog(), "kx renderer: ignoring diagnostic skip rule '{}': '{}' is not a decimal number", rule_text,
                malformed);
      continue;
    }
    // A rule in which no key was recognised still has every field at "any" and would match every
    // draw, so it is not added. "copy=1" alone does count as a field and matches every resolve.
    if (any_field) {
      rules.push_back(rule);
    }
  }
  return rules;
}

// Spaces are not trimmed and trailing characters are tolerated: "5, 7,0,12x" gives 5 and 12. Zero
// can be dropped because AfterSwap numbers swaps from 1.
std::vector<uint64_t> ParseSwapList(std::string_view text) {
  std::vector<uint64_t> swaps;
  while (!text.empty()) {
    std::string_view field = NextToken(text, ',');
    uint64_t value = 0;
    if (field.empty() || field[0] < '0' || field[0] > '9') {
      continue;
    }
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec == std::errc() && value != 0) {
      swaps.push_back(value);
    }
  }
  return swaps;
}

// Each step mixes in a whole 32-bit word, so the result differs from FNV-1a run over the same
// bytes. It depends on word order, and a count of 0 returns the starting value.
uint64_t HashRegisterWords(const uint32_t* words, size_t count) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < count; ++i) {
    hash = (hash ^ words[i]) * 0x100000001B3ull;
  }
  return hash;
}

// Works as a small state machine over successive draws. A listed pass arms state with its pixel
// shader and surface, mode 6 leaves state as it was, and any other draw disarms it. BeforeCopy
// reads the armed state to tell whether a resolve belongs to a pass that was skipped.
bool MatchPostEffectPass(PostPassState& state, uint32_t edram_mode, uint32_t primitive_type, uint64_t vs_hash,
                         uint64_t ps_hash, uint32_t surface_info) {
  if (edram_mode == 6) {
    return false;  // resolves between the passes keep the armed state
  }
  if (edram_mode == 4 && primitive_type == 13) {
    for (const PostEffectPass& pass : kPostEffectPasses) {
      if (pass.vs_hash == vs_hash && pass.ps_hash == ps_hash && pass.surface_info == surface_info) {
        state.active = true;
        state.pixel_shader_hash = ps_hash;
        state.surface_info = surface_info;
        ++state.matched_passes;
        return true;
      }
    }
  }
  state.active = false;
  return false;
}

bool WriteGuestOutputDump(const std::filesystem::path& path, const ui::RawImage& image) {
  // The stride is checked first so that the product cannot wrap: two values below 2^32 multiply to
  // less than 2^64.
  if (image.stride > UINT32_MAX || image.data.size() != image.stride * image.height) return false;
  // The 16 header bytes come before the rows. A 1280x720 image with a stride of 5120 gives 16 +
  // 3686400 = 3686416 bytes.
  std::vector<uint8_t> bytes(16 + image.data.size());
  const uint32_t header[4] = {image.width, image.height, 28, uint32_t(image.stride)};
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t b = 0; b < 4; ++b) {
      // Shifting bytes out keeps the file little-endian whatever the host order is: width 1280
      // (0x500) is stored as 00 05 00 00.
      bytes[4 * i + b] = uint8_t(header[i] >> (8 * b));
    }
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!image.data.empty()) {
    std::memcpy(bytes.data() + 16, image.data.data(), image.data.size());
  }
  return filesystem::WriteFileAtomic(path, bytes) == filesystem::AtomicWriteResult::kOk;
}

DrawTracerSettings ReadDrawTracerSettings(bool trace_enabled, bool post_effects_off) {
  DrawTracerSettings s;
  s.trace_enabled = trace_enabled;
  s.post_effects_off = post_effects_off;
  // These three are read even with tracing off, because the image dumps and the post-effect
  // warning do not depend on it.
  s.render_scale = cvar::Query<int>("kx_render_scale");
  s.ab_swaps = cvar::Query<std::string>("kx_native_ab_swaps");
  s.dump_dir = cvar::Query<std::string>("kx_native_dump_dir");
  if (trace_enabled) {
    s.trace_path = cvar::Query<std::string>("kx_gpu_trace_path");
    s.trace_frames = cvar::Query<int>("kx_gpu_trace_frames");
    s.trace_start_frame = cvar::Query<int>("kx_gpu_trace_start_frame");
    s.trigger_path = cvar::Query<std::string>("kx_gpu_trace_trigger_path");
    s.skip_rules = cvar::Query<std::string>("kx_gpu_skip_rules");
    s.skip_vs_hash = cvar::Query<std::string>("kx_gpu_skip_vs_hash");
    s.skip_ps_hash = cvar::Query<std::string>("kx_gpu_skip_ps_hash");
    s.skip_edram_mode = cvar::Query<int>("kx_gpu_skip_edram_mode");
    s.probe_vs_hash = cvar::Query<std::string>("kx_gpu_probe_vs_hash");
    s.probe_ps_hash = cvar::Query<std::string>("kx_gpu_probe_ps_hash");
    s.pass_probe_path = cvar::Query<std::string>("kx_gpu_pass_probe_path");
  }
  return s;
}

DrawTracer::DrawTracer(const DrawTracerSettings& settings)
    : trace_enabled_(settings.trace_enabled), post_effects_off_(settings.post_effects_off) {
  ab_swaps_ = ParseSwapList(settings.ab_swaps);
  dump_dir_ = settings.dump_dir;
  if (post_effects_off_) {
    ZIV_INFO(GpuLog(),
             "kx renderer: post effects off, skipping {} bloom/light-ray passes derived from the gameplay trace "
             "(post_effects)",
             kPostEffectPassCount);
    if (settings.render_scale != 100) {
      ZIV_WARN(GpuLog(),
               "kx renderer: kx_post_effects=false only matches the 1280x720 surfaces; with kx_render_scale != 100 "
               "the post effects will probably stay on");
    }
  }
  // With tracing off there are no rules, no files and no trigger. BeforeDraw and BeforeCopy can
  // then skip only through the post-effect table.
  if (!settings.trace_enabled) {
    return;
  }
  // At least one frame is recorded, and negative settings cannot wrap when converted to unsigned.
  trace_frame_count_ = uint32_t(std::clamp(settings.trace_frames, 1, 10000));
  trace_start_frame_ = uint32_t(std::clamp(settings.trace_start_frame, 0, 1000000));
  trigger_path_ = settings.trigger_path;
  // Without a trigger file the window is decided by frame numbers alone; with one, nothing is
  // recorded until AfterSwap finds it.
  triggered_ = settings.trigger_path.empty();
  skip_rules_ = ParseSkipRules(settings.skip_rules);
  uint64_t skip_vs = ParseShaderHash(settings.skip_vs_hash);
  uint64_t skip_ps = ParseShaderHash(settings.skip_ps_hash);
  // The separate hash settings add one more draw rule, and only when a pixel shader is given. A
  // vertex hash or mode on its own adds nothing. Primitive and surface stay at "any".
  if (skip_ps) {
    skip_rules_.push_back({skip_vs, skip_ps, settings.skip_edram_mode, -1, -1, false});
  }
  probe_vs_hash_ = ParseShaderHash(settings.probe_vs_hash);
  probe_ps_hash_ = ParseShaderHash(settings.probe_ps_hash);
  for (const SkipRule& rule : skip_rules_) {
    ZIV_INFO(GpuLog(), "kx renderer: diagnostic skip rule vs={:016X} ps={:016X} mode={} prim={} surface={} copy={}",
             rule.vs_hash, rule.ps_hash, rule.edram_mode, rule.primitive_type, rule.surface_info, rule.copy);
  }

  if (!settings.trace_path.empty()) {
    // Mode "w" empties an existing file. If opening fails, trace_file_ stays null and TraceLine
    // does nothing, while the skip rules keep working.
    trace_file_ = std::fopen(settings.trace_path.c_str(), "w");
    if (!trace_file_) {
      ZIV_ERROR(GpuLog(), "kx renderer: cannot open GPU trace at '{}'", settings.trace_path);
    } else {
      std::fputs(kTraceHeader, trace_file_);
      if (triggered_) {
        ZIV_INFO(GpuLog(), "kx renderer: recording {} guest frames starting at {} to '{}'", trace_frame_count_,
                 trace_start_frame_, settings.trace_path);
      } else {
        ZIV_INFO(GpuLog(), "kx renderer: waiting for '{}' before recording {} frames to '{}'", settings.trigger_path,
                 trace_frame_count_, settings.trace_path);
      }
    }
  }

  if (!settings.pass_probe_path.empty()) {
    // ProbeLine compares both hashes for equality and has no "any", so a missing one would never
    // match a bound pair.
    if (!probe_vs_hash_ || !probe_ps_hash_) {
      ZIV_ERROR(GpuLog(), "kx renderer: pass probe requires both shader hashes");
    } else {
      probe_file_ = std::fopen(settings.pass_probe_path.c_str(), "w");
      if (!probe_file_) {
        ZIV_ERROR(GpuLog(), "kx renderer: cannot open pass probe at '{}'", settings.pass_probe_path);
      } else {
        std::fputs(kProbeHeader, probe_file_);
        ZIV_INFO(GpuLog(), "kx renderer: probing VS {:016X}, PS {:016X} to '{}'", probe_vs_hash_, probe_ps_hash_,
                 settings.pass_probe_path);
      }
    }
  }
}

// Lines may sit in the stdio buffers until fclose writes them out. The class cannot be copied, so
// each file is closed once.
DrawTracer::~DrawTracer() {
  if (trace_file_) {
    std::fclose(trace_file_);
  }
  if (probe_file_) {
    std::fclose(probe_file_);
  }
}

// The range is half open: start 10 and count 3 cover frames 10, 11 and 12. The sum is made in 64
// bits because a triggered start may be as high as UINT32_MAX.
bool DrawTracer::InTraceWindow() const {
  return triggered_ && frame_ >= trace_start_frame_ && frame_ < uint64_t(trace_start_frame_) + trace_frame_count_;
}

// event_ grows only when a line is written and is not reset between frames, so it numbers the
// lines of the whole trace. After a write error ferror stays set and the trace stops.
void DrawTracer::TraceLine(const RegisterFile& regs, Shaders shaders, const char* kind, bool accepted,
                           uint32_t primitive_type, uint32_t index_count, uint32_t index_format) {
  if (!trace_file_ || std::ferror(trace_file_) || !InTraceWindow()) {
    return;
  }
  std::fprintf(trace_file_, "%" PRIu64 ",%" PRIu64 ",%s,%u,%u,%u,%u,%016" PRIX64 ",%016" PRIX64 ",%u,%u,%u,%u,%u,%u\n",
               frame_, event_++, kind, accepted ? 1u : 0u, primitive_type, index_count, index_format,
               ShaderHash(shaders.vertex), ShaderHash(shaders.pixel), regs[reg::RB_MODECONTROL],
               regs[reg::RB_SURFACE_INFO], regs[reg::RB_COLORCONTROL], regs[reg::RB_DEPTHCONTROL],
               regs[reg::RB_COLOR_MASK], regs[reg::RB_COPY_CONTROL]);
}

// Uses event_ without advancing it. BeforeDraw calls this first, so while a trace is being written
// the number equals that of the trace line the same draw gets next.
void DrawTracer::ProbeLine(const RegisterFile& regs, Shaders shaders, uint32_t primitive_type, uint32_t index_count,
                           const IndexBufferInfo* index_buffer) {
  if (!probe_file_ || std::ferror(probe_file_) || !InTraceWindow() || !shaders.vertex || !shaders.pixel ||
      ShaderHash(shaders.vertex) != probe_vs_hash_ || ShaderHash(shaders.pixel) != probe_ps_hash_) {
    return;
  }
  const uint32_t* fetch = &regs.values[reg::SHADER_CONSTANT_FETCH_00_0];
  // The masks drop the two low bits of the first fetch word and keep bits 2 to 25 of the second,
  // so 0x10000102 gives 0x100. The hashed ranges are 16 words for constants 0 to 3 and 28 words
  // for constants 4 to 10, four words each.
  std::fprintf(probe_file_,
               "%" PRIu64 ",%" PRIu64 ",%u,%u,%u,%" PRIu64 ",%u,%u,%016" PRIX64 ",%016" PRIX64 ",%u,%u,%u,%u\n", frame_,
               event_, primitive_type, index_count, index_buffer ? index_buffer->guest_base : 0u,
               index_buffer ? index_buffer->length : uint64_t(0), fetch[0] & 0xFFFFFFFCu, fetch[1] & 0x3FFFFFCu,
               HashRegisterWords(&regs.values[reg::SHADER_CONSTANT_000_X], 16),
               HashRegisterWords(&regs.values[reg::SHADER_CONSTANT_004_X], 28), regs[reg::RB_COLOR_INFO],
               regs[reg::RB_DEPTH_INFO], regs[reg::RB_BLENDCONTROL0], regs[reg::RB_DEPTHCONTROL]);
}

// Returns the first rule that matches, or null. The copy flag must agree, so a draw rule never
// affects a resolve. The pointer refers into skip_rules_.
const SkipRule* DrawTracer::FindRule(const RegisterFile& regs, Shaders shaders, bool copy,
                                     uint32_t primitive_type) const {
  int32_t edram_mode = int32_t(regs[reg::RB_MODECONTROL] & 7);
  // Widened to 64 bits so that a register with its top bit set stays positive and cannot be
  // mistaken for the -1 that means "any".
  int64_t surface_info = regs[reg::RB_SURFACE_INFO];
  for (const SkipRule& rule : skip_rules_) {
    if (rule.copy != copy || (rule.edram_mode >= 0 && rule.edram_mode != edram_mode) ||
        (rule.surface_info >= 0 && rule.surface_info != surface_info)) {
      continue;
    }
    // Resolves are matched by mode and surface only; a primitive or shader hash in a copy rule has
    // no effect.
    if (!copy) {
      if ((rule.primitive_type >= 0 && uint32_t(rule.primitive_type) != primitive_type) ||
          (rule.vs_hash && (!shaders.vertex || ShaderHash(shaders.vertex) != rule.vs_hash)) ||
          (rule.ps_hash && (!shaders.pixel || ShaderHash(shaders.pixel) != rule.ps_hash))) {
        continue;
      }
    }
    return &rule;
  }
  return nullptr;
}

bool DrawTracer::BeforeDraw(const RegisterFile& regs, Shaders shaders, uint32_t primitive_type, uint32_t index_count,
                            const IndexBufferInfo* index_buffer) {
  // Probed before the skip decision, so draws that are then skipped still appear in the probe
  // file.
  ProbeLine(regs, shaders, primitive_type, index_count, index_buffer);
  uint32_t index_format = index_buffer ? uint32_t(index_buffer->format) : 0;
  bool skip = false;
  // The table comes before the rules because MatchPostEffectPass must see every draw, including
  // those a rule would skip: an unlisted draw has to disarm the state.
  if (post_effects_off_ &&
      MatchPostEffectPass(post_pass_state_, regs[reg::RB_MODECONTROL] & 7, primitive_type, ShaderHash(shaders.vertex),
                          ShaderHash(shaders.pixel), regs[reg::RB_SURFACE_INFO])) {
    skip = true;
  } else if (FindRule(regs, shaders, false, primitive_type)) {
    skip = true;
  }
  if (skip) {
    ++skipped_draws_;
    TraceLine(regs, shaders, "skipped", true, primitive_type, index_count, index_format);
  }
  return skip;
}

void DrawTracer::AfterDraw(const RegisterFile& regs, Shaders shaders, uint32_t primitive_type, uint32_t index_count,
                           const IndexBufferInfo* index_buffer, bool result) {
  TraceLine(regs, shaders, "draw", result, primitive_type, index_count,
            index_buffer ? uint32_t(index_buffer->format) : 0);
}

// A resolve is dropped when it follows a skipped pass with the same pixel shader and surface, or
// when a copy rule matches. The armed state is left alone, so several resolves in a row can be
// dropped after one pass.
bool DrawTracer::BeforeCopy(const RegisterFile& regs, Shaders shaders) {
  bool post_resolve = post_effects_off_ && post_pass_state_.active && shaders.pixel &&
                      ShaderHash(shaders.pixel) == post_pass_state_.pixel_shader_hash &&
                      regs[reg::RB_SURFACE_INFO] == post_pass_state_.surface_info;
  if (!post_resolve && !FindRule(regs, shaders, true, 0)) {
    return false;
  }
  if (post_resolve) {
    ++skipped_post_resolves_;
  }
  // Counts both reasons, so skipped_post_resolves_ is a subset of this total.
  ++skipped_copies_;
  TraceLine(regs, shaders, "skipped_copy", true, 0, 0, 0);
  return true;
}

void DrawTracer::AfterCopy(const RegisterFile& regs, Shaders shaders, bool result) {
  TraceLine(regs, shaders, "copy", result, 0, 0, 0);
}

void DrawTracer::AfterSwap(const RegisterFile& regs, Shaders shaders, SwapObserver observer,
                           const CaptureFunction& capture) {
  // Swaps count from 1 and frames from 0: the swap that ends frame 0 is swap 1.
  uint64_t swap = frame_ + 1;
  // Image dumps are made only while an observer is set, after it has seen the same swap.
  if (observer) {
    observer(swap, regs.values, RegisterFile::kRegisterCount);
    if (!dump_dir_.empty() && std::find(ab_swaps_.begin(), ab_swaps_.end(), swap) != ab_swaps_.end()) {
      ui::RawImage image;
      if (capture && capture(image)) {
        // The longest name needs 40 bytes: 2 for "/s", 20 digits, 17 for the suffix and the
        // terminator. Swap 42 becomes "/s000042_xenos_output.raw".
        char name[48];
        std::snprintf(name, sizeof(name), "/s%06" PRIu64 "_xenos_output.raw", swap);
        if (WriteGuestOutputDump(dump_dir_ + name, image)) {
          ZIV_INFO(GpuLog(), "kx renderer: A/B Xenos output of swap {} -> {}{}", swap, dump_dir_, name);
        } else {
          ZIV_WARN(GpuLog(), "kx renderer: could not write the Xenos output of swap {} to {}{}", swap, dump_dir_, name);
        }
      } else {
        ZIV_WARN(GpuLog(), "kx renderer: could not capture the Xenos output at swap {}", swap);
      }
    }
  }
  // Written before frame_ advances, so the swap line belongs to the frame it ends.
  TraceLine(regs, shaders, "swap", true, 0, 0, 0);
  ++frame_;
  if (!triggered_ && !trigger_path_.empty()) {
    std::error_code error;
    bool exists = std::filesystem::exists(trigger_path_, error);
    if (error) {
      // Checked on the command thread: an exception here would end the process, so tracing stays off instead.
      ZIV_ERROR(GpuLog(), "kx renderer: cannot check the trace trigger '{}' ({}); tracing stays off",
                trigger_path_.string(), error.message());
      trigger_path_.clear();
    } else if (exists) {
      triggered_ = true;
      // The window now starts at the next frame and replaces the configured start. A file found at
      // the end of frame 99 starts recording at frame 100.
      trace_start_frame_ = uint32_t(std::min<uint64_t>(frame_, UINT32_MAX));
      ZIV_INFO(GpuLog(), "kx renderer: trigger found; recording from frame {}", frame_);
    }
  }
  // Equality holds at one swap, so this is logged once. trace_enabled_ is needed because the
  // defaults, start 0 and count 1, would otherwise satisfy it after the first frame.
  if (trace_enabled_ && triggered_ && uint64_t(trace_start_frame_) + trace_frame_count_ == frame_) {
    ZIV_INFO(GpuLog(), "kx renderer: finished tracing {} frames ({} events, {} draws skipped)", trace_frame_count_,
             event_, skipped_draws_);
  }
  if (!skip_rules_.empty() && frame_ % 120 == 0) {
    ZIV_INFO(GpuLog(), "kx renderer: skipped {} draws, {} copies through frame {}", skipped_draws_, skipped_copies_,
             frame_);
  }
  if (post_effects_off_ && frame_ % 600 == 0) {
    ZIV_INFO(GpuLog(), "kx renderer: post effects off: skipped {} passes, {} resolves through frame {}",
             post_pass_state_.matched_passes, skipped_post_resolves_, frame_);
  }
}

}  // namespace ziv::graphics::d3d12
