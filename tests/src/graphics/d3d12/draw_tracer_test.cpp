/*
 * Tests the diagnostic side of draw handling: parsing of skip rules and swap lists, recognition of
 * post-effect passes, register hashing, CSV tracing, the pass probe and image dumps. The free
 * functions are tested directly. The tracer tests then drive a DrawTracer by hand, calling
 * BeforeDraw or BeforeCopy, then AfterDraw for a draw that was not skipped, and AfterSwap to end
 * the frame. They check the return values, counters, log lines and written files. The last test
 * covers which command processor supplies the gamma ramp as processors are created and destroyed.
 */
#include "graphics/d3d12/draw_tracer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../../../support/child_process.h"
#include "../../../support/log_lines.h"
#include "graphics/d3d12/shader.h"
#include "graphics/d3d12/trace_graphics_system.h"

namespace ziv::graphics::d3d12 {
namespace {

// This pair also has to be one that MatchPostEffectPass recognises, because the fixture gives
// these hashes to its two shaders. The skip rules and probe settings below repeat them as hex
// text, so a change here must be made there too.
constexpr uint64_t kVs = 0x871A3860C63CB28D;
constexpr uint64_t kPs = 0x1E70EB9513D670C9;  // a post-effect pass with surface 0x04000140 or 0x05000140

// Semicolons separate rules and commas separate fields. A field that is absent or unusable keeps
// its wildcard, 0 for a hash and -1 for a number, so a rule with only bad hashes still exists and
// matches widely. Hex digits may be in either case, and a hash needs exactly 16 of them.
TEST(SkipRuleTextTest, ParsesRulesAndIgnoresWhatItCannotUse) {
  struct Case {
    const char* text;
    std::vector<SkipRule> expected;
  };
  const Case cases[] = {
      {"ps=1E70EB9513D670C9;copy=1,mode=4", {{0, kPs, -1, -1, -1, false}, {0, 0, 4, -1, -1, true}}},
      {"vs=871a3860c63cb28d,prim=13,surface=83886400", {{kVs, 0, -1, 13, 83886400, false}}},
      {"ps=1E70EB9513D670C", {{0, 0, -1, -1, -1, false}}},  // 15 digits: any
      {"ps=1E70EB9513D670C9X", {{0, 0, -1, -1, -1, false}}},
      {";;,=4,mode,colour=2,mode=-1;", {{0, 0, -1, -1, -1, false}}},  // only "mode=-1" counts
      {"copy=true", {{0, 0, -1, -1, -1, false}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSkipRules(c.text), c.expected);
  }
}

TEST(SkipRuleTextTest, AMalformedNumberDropsItsRuleWithALogLine) {
  test::LogLines log;
  struct Case {
    const char* text;
    const char* field;
  };
  // Numbers are stricter than hashes: one bad value discards the whole rule instead of widening
  // it. 3000000000 is all digits but exceeds the 32-bit signed maximum of 2147483647, and a
  // leading plus is refused although mode=-1 is accepted.
  const Case cases[] = {{"mode=4x", "mode=4x"},
                        {"prim=", "prim="},
                        {"surface=99999999999999999999", "surface=99999999999999999999"},
                        {"mode=3000000000", "mode=3000000000"},
                        {"ps=1E70EB9513D670C9,mode=+4", "mode=+4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<SkipRule> rules;
    // The appended mode=6 rule shows that parsing resumes at the next semicolon after a dropped
    // rule.
    ASSERT_NO_THROW(rules = ParseSkipRules(std::string(c.text) + ";mode=6"));
    ASSERT_EQ(rules.size(), 1u) << "the well-formed rule after it stays";
    EXPECT_EQ(rules[0].edram_mode, 6);
    EXPECT_TRUE(log.Contains(std::string("kx renderer: ignoring diagnostic skip rule '") + c.text + "': '" + c.field +
                             "' is not a decimal number"));
  }
}

TEST(SwapListTest, KeepsPositiveNumbersOnly) {
  EXPECT_EQ(ParseSwapList("3,x,0,10"), (std::vector<uint64_t>{3, 10}));
  // Unlike skip rules, a swap entry keeps its leading digits, so "5z" gives 5. The overlong number
  // is dropped, not wrapped or clamped.
  EXPECT_EQ(ParseSwapList(",7,,99999999999999999999999,-2,5z"), (std::vector<uint64_t>{7, 5}));
}

// The state links a matched pass to the resolve that follows it. A match sets active and stores
// the surface, a draw in mode 6 leaves both alone, and a mode 4 draw that fails to match clears
// active.
TEST(PostEffectTableTest, MatchesOnlyTheFixedPassesAndKeepsStateAcrossResolves) {
  PostPassState state;
  EXPECT_TRUE(MatchPostEffectPass(state, 4, 13, kVs, kPs, 0x05000140));
  EXPECT_TRUE(state.active);
  EXPECT_EQ(state.surface_info, 0x05000140u);
  EXPECT_FALSE(MatchPostEffectPass(state, 6, 4, 0, 0, 0));
  EXPECT_TRUE(state.active) << "edram mode 6 leaves the state";
  EXPECT_FALSE(MatchPostEffectPass(state, 4, 13, kVs, kPs, 0x00800050));
  EXPECT_FALSE(state.active);
  EXPECT_TRUE(MatchPostEffectPass(state, 4, 13, 0x118071C8F97830EA, 0xF9D7929DB6AD1126, 0x04000140));
  EXPECT_FALSE(MatchPostEffectPass(state, 4, 4, kVs, kPs, 0x05000140)) << "only rectangle lists";
  EXPECT_FALSE(state.active);
  // Only the two successful matches count; the draws that cleared the state do not reduce the
  // total.
  EXPECT_EQ(state.matched_passes, 2u);
}

TEST(RegisterHashTest, IsWordWiseFnv1a) {
  EXPECT_EQ(HashRegisterWords(nullptr, 0), 0xCBF29CE484222325ull);
  const uint32_t words[2] = {0x61, 0};
  // One word 0x61 is the same step as the byte "a" of the byte-wise FNV-1a-64.
  EXPECT_EQ(HashRegisterWords(words, 1), 0xAF63DC4C8601EC8Cull);
  // XOR with a zero word changes nothing, so the second step is just a multiplication by the FNV
  // prime, modulo 2^64. Byte-wise hashing would multiply four times per word.
  EXPECT_EQ(HashRegisterWords(words, 2), 0xAF63DC4C8601EC8Cull * 0x100000001B3ull);
}

class DrawTracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("draw_tracer_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    regs_.Clear();
    settings_.trace_enabled = true;
    settings_.trace_path = (dir_ / "trace.csv").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The rows of a CSV file as Python's csv module reads them, one "a|b|c" line per row.
  std::vector<std::string> ReadCsv(const std::string& path) {
    static const char* kScript =
        "import csv,sys\n"
        "with open(sys.argv[1], newline='') as f:\n"
        "    for row in csv.reader(f): print('|'.join(row))\n";
    // Using an independent CSV reader checks that the output is valid CSV, not merely that it
    // matches the writer's own idea of the format.
    test_support::ChildResult child = test_support::RunChild({"/usr/bin/python3", "-c", kScript, path});
    // This has to be EXPECT, since the ASSERT macros return without a value and cannot be used in
    // a function that returns rows.
    EXPECT_EQ(child.exit_code, 0) << child.error << child.err;
    std::vector<std::string> rows;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return rows;
  }
  DrawTracer::Shaders Shaders() const { return {&vs_, &ps_}; }

  std::filesystem::path dir_;
  RegisterFile regs_;
  DrawTracerSettings settings_;
  // Declared before the shaders because members are initialised in declaration order and both
  // constructors receive its address.
  uint32_t word_ = 0;
  D3D12Shader vs_{ShaderType::kVertex, kVs, &word_, 1};
  D3D12Shader ps_{ShaderType::kPixel, kPs, &word_, 1};
};

TEST_F(DrawTracerTest, TracesTheFrameWindowAsCsv) {
  settings_.trace_start_frame = 1;
  settings_.trace_frames = 1;
  settings_.skip_rules = "ps=1E70EB9513D670C9,prim=13;copy=1,mode=4";
  std::vector<std::string> rows;
  {
    // The inner scope destroys the tracer before the CSV is read, so the check does not depend on
    // when rows are flushed.
    DrawTracer tracer(settings_);
    regs_[reg::RB_MODECONTROL] = 4;
    regs_[reg::RB_SURFACE_INFO] = 0x05000140;
    regs_[reg::RB_COLORCONTROL] = 7;
    regs_[reg::RB_DEPTHCONTROL] = 8;
    regs_[reg::RB_COLOR_MASK] = 15;
    regs_[reg::RB_COPY_CONTROL] = 0x100;
    IndexBufferInfo indices;
    indices.format = xenos::IndexFormat::kInt32;
    // Frame 0 is outside the window.
    EXPECT_FALSE(tracer.BeforeDraw(regs_, Shaders(), 4, 6, &indices));
    tracer.AfterSwap(regs_, Shaders(), nullptr, {});
    // Frame 1: a draw, a skipped draw, a skipped resolve, a failed draw with no shaders, the swap.
    EXPECT_FALSE(tracer.BeforeDraw(regs_, Shaders(), 4, 6, &indices));
    tracer.AfterDraw(regs_, Shaders(), 4, 6, &indices, true);
    // True tells the caller to drop the draw. The tracer writes the "skipped" row itself, so no
    // AfterDraw follows.
    EXPECT_TRUE(tracer.BeforeDraw(regs_, Shaders(), 13, 3, nullptr));
    EXPECT_TRUE(tracer.BeforeCopy(regs_, Shaders()));
    // Without shaders the hashes are 0, so the rule's ps condition fails even though prim=13
    // matches, and the draw goes ahead.
    EXPECT_FALSE(tracer.BeforeDraw(regs_, {}, 13, 3, nullptr));
    tracer.AfterDraw(regs_, {}, 13, 3, nullptr, false);
    tracer.AfterSwap(regs_, Shaders(), nullptr, {});
    // The swap above closed the one-frame window, so this draw must leave no row.
    EXPECT_FALSE(tracer.BeforeDraw(regs_, Shaders(), 4, 6, &indices));
    tracer.AfterDraw(regs_, Shaders(), 4, 6, &indices, true);
    EXPECT_EQ(tracer.skipped_draws(), 1u);
    EXPECT_EQ(tracer.skipped_copies(), 1u);
  }
  rows = ReadCsv(settings_.trace_path);
  // The register columns are decimal: 0x05000140 becomes 83886400 and 0x100 becomes 256.
  const std::string regs = "|4|83886400|7|8|15|256";
  const std::vector<std::string> expected = {
      "frame|event|kind|accepted|primitive|index_count|index_format|vs_hash|ps_hash|rb_mode|rb_surface|rb_color|"
      "rb_depth|rb_color_mask|rb_copy",
      "1|0|draw|1|4|6|1|871A3860C63CB28D|1E70EB9513D670C9" + regs,
      "1|1|skipped|1|13|3|0|871A3860C63CB28D|1E70EB9513D670C9" + regs,
      "1|2|skipped_copy|1|0|0|0|871A3860C63CB28D|1E70EB9513D670C9" + regs,
      "1|3|draw|0|13|3|0|0000000000000000|0000000000000000" + regs,
      "1|4|swap|1|0|0|0|871A3860C63CB28D|1E70EB9513D670C9" + regs,
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(DrawTracerTest, FrameCountIsClamped) {
  struct Case {
    int32_t frames;
    uint64_t last_traced;
  };
  // The frame count is held between 1 and 10000. With frames numbered from 0, a setting of 0
  // traces frame 0 alone and 20000 stops after frame 9999.
  for (const Case& c : {Case{0, 0}, Case{20000, 9999}}) {
    SCOPED_TRACE(c.frames);
    settings_.trace_frames = c.frames;
    {
      DrawTracer tracer(settings_);
      // Two swaps more than the window needs, so rows written past its end would show up in the
      // count.
      for (uint64_t i = 0; i < c.last_traced + 3; ++i) tracer.AfterSwap(regs_, {}, nullptr, {});
    }
    std::ifstream file(settings_.trace_path);
    std::string line, last;
    size_t count = 0;
    while (std::getline(file, line)) last = line, ++count;
    // One header plus a swap row for frames 0 to last_traced: 2 lines in the first case, 10001 in
    // the second. Both cases use one path, so the count also requires the tracer to replace an
    // existing file.
    EXPECT_EQ(count, c.last_traced + 2);
    EXPECT_EQ(last.substr(0, last.find(',')), std::to_string(c.last_traced));
  }
}

TEST_F(DrawTracerTest, TheTriggerFileStartsRecordingAndAFailedCheckTurnsTracingOff) {
  test::LogLines log;
  settings_.trigger_path = (dir_ / "go").string();
  settings_.trace_frames = 2;
  {
    DrawTracer tracer(settings_);
    tracer.AfterSwap(regs_, {}, nullptr, {});
    EXPECT_FALSE(tracer.triggered());
    // The temporary stream closes at the end of this statement, so the file exists before the next
    // swap looks for it.
    std::ofstream(dir_ / "go").put('x');
    tracer.AfterSwap(regs_, {}, nullptr, {});  // frame 2 starts the window
    EXPECT_TRUE(tracer.triggered());
    // Frames 2 and 3 fill the two-frame window; the third swap falls outside it.
    for (int i = 0; i < 3; ++i) tracer.AfterSwap(regs_, {}, nullptr, {});
  }
  EXPECT_TRUE(log.Contains("kx renderer: trigger found; recording from frame 2"));
  EXPECT_TRUE(log.Contains("kx renderer: finished tracing 2 frames (2 events, 0 draws skipped)"));
  std::vector<std::string> rows = ReadCsv(settings_.trace_path);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].substr(0, 2), "2|");
  EXPECT_EQ(rows[2].substr(0, 2), "3|");

  // A name too long for the file system makes the existence test fail: logged, no exception, never triggered.
  settings_.trigger_path = (dir_ / std::string(5000, 'n')).string();
  DrawTracer tracer(settings_);
  ASSERT_NO_THROW(tracer.AfterSwap(regs_, {}, nullptr, {}));
  ASSERT_NO_THROW(tracer.AfterSwap(regs_, {}, nullptr, {}));
  EXPECT_FALSE(tracer.triggered());
  size_t errors = 0;
  // Each comparison adds 0 or 1, which counts the matching log lines.
  for (const std::string& text : log.Texts()) errors += text.starts_with("kx renderer: cannot check the trace trigger");
  EXPECT_EQ(errors, 1u) << "reported once, then the trigger is off";
}

// Skipping works with tracing disabled. The skipped pass remembers its surface, and a later copy
// is dropped only while RB_SURFACE_INFO still holds that value, here 0x04000140.
TEST_F(DrawTracerTest, PostEffectsOffSkipsThePassAndItsResolve) {
  settings_.trace_enabled = false;
  settings_.post_effects_off = true;
  DrawTracer tracer(settings_);
  regs_[reg::RB_MODECONTROL] = 4;
  regs_[reg::RB_SURFACE_INFO] = 0x04000140;
  EXPECT_TRUE(tracer.BeforeDraw(regs_, Shaders(), 13, 3, nullptr));
  regs_[reg::RB_MODECONTROL] = 6;
  EXPECT_TRUE(tracer.BeforeCopy(regs_, Shaders()));
  EXPECT_FALSE(tracer.BeforeDraw(regs_, Shaders(), 13, 3, nullptr)) << "a resolve-mode draw matches nothing";
  regs_[reg::RB_SURFACE_INFO] = 0x05000140;
  EXPECT_FALSE(tracer.BeforeCopy(regs_, Shaders())) << "another surface is resolved";
  EXPECT_EQ(tracer.skipped_post_resolves(), 1u);
  EXPECT_EQ(tracer.skipped_draws(), 1u);
}

TEST_F(DrawTracerTest, ProbeWritesTheShaderPairsDraws) {
  settings_.pass_probe_path = (dir_ / "probe.csv").string();
  settings_.probe_vs_hash = "871A3860C63CB28D";
  settings_.probe_ps_hash = "1E70EB9513D670C9";
  // The low two bits are set on purpose: the probe masks them off, giving 0x12345674, or
  // 305419892. The all-ones word next to it shows the upper limit, since only 0x03FFFFFC, or
  // 67108860, remains.
  regs_[reg::SHADER_CONSTANT_FETCH_00_0] = 0x12345677;
  regs_[reg::SHADER_CONSTANT_FETCH_00_0 + 1] = 0xFFFFFFFF;
  regs_[reg::RB_COLOR_INFO] = 5;
  regs_.SetFloat(reg::SHADER_CONSTANT_000_X + 3, 1.0f);
  // Offset 27 is the last of the 28 words hashed for c4 to c10 (7 constants of 4 words), so a
  // range that stops short gives a different hash.
  regs_.SetFloat(reg::SHADER_CONSTANT_004_X + 27, 2.0f);
  const uint64_t c0_3 = HashRegisterWords(&regs_.values[reg::SHADER_CONSTANT_000_X], 16);
  const uint64_t c4_10 = HashRegisterWords(&regs_.values[reg::SHADER_CONSTANT_004_X], 28);
  {
    DrawTracer tracer(settings_);
    IndexBufferInfo indices;
    indices.guest_base = 0x1000;
    indices.length = 12;
    tracer.BeforeDraw(regs_, Shaders(), 4, 6, &indices);
    tracer.BeforeDraw(regs_, {&vs_, nullptr}, 4, 6, &indices);  // not the pair
  }
  std::vector<std::string> rows = ReadCsv(settings_.pass_probe_path);
  ASSERT_EQ(rows.size(), 2u);
  char hashes[40];
  std::snprintf(hashes, sizeof(hashes), "%016llX|%016llX", static_cast<unsigned long long>(c0_3),
                static_cast<unsigned long long>(c4_10));
  EXPECT_EQ(rows[1], "0|0|4|6|4096|12|305419892|67108860|" + std::string(hashes) + "|5|0|0|0");

  test::LogLines log;
  settings_.probe_ps_hash = "";
  DrawTracer without_pair(settings_);
  EXPECT_TRUE(log.Contains("kx renderer: pass probe requires both shader hashes"));
}

TEST_F(DrawTracerTest, ChosenSwapsAreDumpedForAbComparison) {
  test::LogLines log;
  settings_.trace_enabled = false;
  settings_.ab_swaps = "2,x,0";
  settings_.dump_dir = dir_.string();
  // Static so that the observer can write to it without a capture. It is reset below because it
  // outlives a single run of the test.
  static uint64_t observed;
  observed = 0;
  DrawTracer tracer(settings_);
  bool capture_ok = true;
  auto capture = [&](ui::RawImage& image) {
    image = {2, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
    return capture_ok;
  };
  auto observer = [](uint64_t swap, const uint32_t*, uint32_t count) {
    EXPECT_EQ(count, RegisterFile::kRegisterCount);
    observed = swap;
  };
  // Swaps are numbered from 1, whereas trace frames start at 0, so this is swap 1 and is not in
  // the list.
  tracer.AfterSwap(regs_, {}, observer, capture);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s000001_xenos_output.raw"));
  tracer.AfterSwap(regs_, {}, observer, capture);
  EXPECT_EQ(observed, 2u);
  std::ifstream file(dir_ / "s000002_xenos_output.raw", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  // A 16-byte header of four little-endian words, then 8 pixel bytes. The explicit length of 24 is
  // needed because the zero bytes would otherwise end the string early.
  const std::string expected("\2\0\0\0\1\0\0\0\x1c\0\0\0\x08\0\0\0\1\2\3\4\5\6\7\x08", 24);
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(
      log.Contains("kx renderer: A/B Xenos output of swap 2 -> " + dir_.string() + "/s000002_xenos_output.raw"));

  // A new tracer counts swaps from 1 again. The first tracer's dump is still on disk, so the
  // failed capture is checked through the log.
  DrawTracer second(settings_);
  capture_ok = false;
  second.AfterSwap(regs_, {}, observer, capture);
  second.AfterSwap(regs_, {}, observer, capture);
  EXPECT_TRUE(log.Contains("kx renderer: could not capture the Xenos output at swap 2"));
  // Rows that do not fill the header's size would make a file whose pixels a reader misplaces.
  EXPECT_FALSE(WriteGuestOutputDump(dir_ / "short.raw", {2, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "short.raw"));
  for (const std::string& text : log.Texts()) {
    EXPECT_FALSE(text.starts_with("kx renderer: finished tracing")) << "nothing was traced";
  }
}

}  // namespace
}  // namespace ziv::graphics::d3d12

namespace ziv::graphics::d3d12 {
namespace {

// The newest processor is the published one. Destroying an older one must not withdraw it, while
// destroying the published one leaves nothing to read.
TEST(KxCommandProcessorTest, TheGammaRampIsReadFromTheProcessorStillPublished) {
  uint32_t ramp[256];
  EXPECT_FALSE(CopyGuestGammaRamp(ramp));
  DrawTracerSettings settings;
  auto first = std::make_unique<KxCommandProcessor>(nullptr, nullptr, D3D12CommandProcessorDependencies{}, settings);
  auto second = std::make_unique<KxCommandProcessor>(nullptr, nullptr, D3D12CommandProcessorDependencies{}, settings);
  EXPECT_FALSE(CopyGuestGammaRamp(nullptr));
  first.reset();  // not the published one: the newer processor stays readable
  // Overwrites the buffer with a marker so that old contents cannot pass for a copied ramp.
  // Checking entry 255 then shows that the copy reached the end of the table.
  std::fill(std::begin(ramp), std::end(ramp), 0xDEADu);
  EXPECT_TRUE(CopyGuestGammaRamp(ramp));
  EXPECT_EQ(ramp[255], second->gamma_ramp_table()[255]);
  second.reset();
  EXPECT_FALSE(CopyGuestGammaRamp(ramp));
}

}  // namespace
}  // namespace ziv::graphics::d3d12
