// The diagnostic side of the trace graphics system: a per-draw CSV trace of a window of guest frames, rules that
// skip draws and resolves, a fixed table of post-effect passes to skip, a probe CSV of one shader pair's draws and
// the A/B dumps of the emulated output image. Kept apart from the command processor so that it runs without a
// device; the processor feeds it the register file and the active shaders' hashes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graphics/command_processor.h"
#include "graphics/register_file.h"
#include "ui/presenter.h"

namespace ziv::graphics::d3d12 {

struct SkipRule {
  uint64_t vs_hash = 0;         // 0: any
  uint64_t ps_hash = 0;         // 0: any
  int32_t edram_mode = -1;      // -1: any
  int32_t primitive_type = -1;  // -1: any
  int64_t surface_info = -1;    // -1: any
  bool copy = false;
  bool operator==(const SkipRule&) const = default;
};

// Exactly 16 hexadecimal digits, else 0 (any).
uint64_t ParseShaderHash(std::string_view text);
// Rules separated by ';', fields by ','. Never throws: a rule with a malformed number is logged and left out, so
// a typo cannot widen what a rule skips.
std::vector<SkipRule> ParseSkipRules(std::string_view text);
// Comma-separated swap numbers; fields not starting with a digit, overflowing or 0 are left out.
std::vector<uint64_t> ParseSwapList(std::string_view text);
// Word-wise FNV-1a over register values.
uint64_t HashRegisterWords(const uint32_t* words, size_t count);

struct PostPassState {
  bool active = false;
  uint64_t pixel_shader_hash = 0;
  uint32_t surface_info = 0;
  uint64_t matched_passes = 0;
};
inline constexpr uint32_t kPostEffectPassCount = 13;
// The fixed table of bloom and light-ray passes; true on a match (which also arms the following resolve skip).
bool MatchPostEffectPass(PostPassState& state, uint32_t edram_mode, uint32_t primitive_type, uint64_t vs_hash,
                         uint64_t ps_hash, uint32_t surface_info);

// Writes {width, height, 28, row pitch} as little-endian uint32 and the R8G8B8A8 rows of a captured guest output,
// whole (never a torn file). False, with nothing written, when the rows do not fill height x stride bytes or the
// stride does not fit the header.
bool WriteGuestOutputDump(const std::filesystem::path& path, const ui::RawImage& image);

struct DrawTracerSettings {
  bool trace_enabled = false;
  bool post_effects_off = false;
  int32_t render_scale = 100;
  std::string trace_path;
  int32_t trace_frames = 120;
  int32_t trace_start_frame = 0;
  std::string trigger_path;
  std::string skip_rules;
  std::string skip_vs_hash;
  std::string skip_ps_hash;
  int32_t skip_edram_mode = -1;
  std::string probe_vs_hash;
  std::string probe_ps_hash;
  std::string pass_probe_path;
  std::string ab_swaps;
  std::string dump_dir;
};
// The settings of the trace graphics system, read by name.
DrawTracerSettings ReadDrawTracerSettings(bool trace_enabled, bool post_effects_off);

class DrawTracer {
 public:
  struct Shaders {
    const Shader* vertex = nullptr;
    const Shader* pixel = nullptr;
  };
  using CaptureFunction = std::function<bool(ui::RawImage& image)>;
  using SwapObserver = void (*)(uint64_t swap, const uint32_t* registers, uint32_t count);

  explicit DrawTracer(const DrawTracerSettings& settings);
  ~DrawTracer();
  DrawTracer(const DrawTracer&) = delete;
  DrawTracer& operator=(const DrawTracer&) = delete;

  // True when the draw is skipped (traced already; the caller reports success without drawing).
  bool BeforeDraw(const RegisterFile& regs, Shaders shaders, uint32_t primitive_type, uint32_t index_count,
                  const IndexBufferInfo* index_buffer);
  void AfterDraw(const RegisterFile& regs, Shaders shaders, uint32_t primitive_type, uint32_t index_count,
                 const IndexBufferInfo* index_buffer, bool result);
  bool BeforeCopy(const RegisterFile& regs, Shaders shaders);
  void AfterCopy(const RegisterFile& regs, Shaders shaders, bool result);
  // After the backend's swap.
  void AfterSwap(const RegisterFile& regs, Shaders shaders, SwapObserver observer, const CaptureFunction& capture);

  const std::vector<SkipRule>& skip_rules() const { return skip_rules_; }
  bool triggered() const { return triggered_; }
  uint64_t frame() const { return frame_; }
  uint64_t skipped_draws() const { return skipped_draws_; }
  uint64_t skipped_copies() const { return skipped_copies_; }
  uint64_t skipped_post_resolves() const { return skipped_post_resolves_; }
  const PostPassState& post_pass_state() const { return post_pass_state_; }

 private:
  bool InTraceWindow() const;
  void TraceLine(const RegisterFile& regs, Shaders shaders, const char* kind, bool accepted, uint32_t primitive_type,
                 uint32_t index_count, uint32_t index_format);
  void ProbeLine(const RegisterFile& regs, Shaders shaders, uint32_t primitive_type, uint32_t index_count,
                 const IndexBufferInfo* index_buffer);
  const SkipRule* FindRule(const RegisterFile& regs, Shaders shaders, bool copy, uint32_t primitive_type) const;

  bool trace_enabled_ = false;
  bool post_effects_off_ = false;
  PostPassState post_pass_state_;
  uint64_t skipped_post_resolves_ = 0;
  std::FILE* trace_file_ = nullptr;
  std::FILE* probe_file_ = nullptr;
  uint32_t trace_start_frame_ = 0;
  uint32_t trace_frame_count_ = 1;
  std::filesystem::path trigger_path_;
  bool triggered_ = true;
  std::vector<SkipRule> skip_rules_;
  uint64_t skipped_copies_ = 0;
  uint64_t probe_vs_hash_ = 0;
  uint64_t probe_ps_hash_ = 0;
  uint64_t skipped_draws_ = 0;
  uint64_t frame_ = 0;
  uint64_t event_ = 0;
  std::vector<uint64_t> ab_swaps_;
  std::string dump_dir_;
};

}  // namespace ziv::graphics::d3d12
