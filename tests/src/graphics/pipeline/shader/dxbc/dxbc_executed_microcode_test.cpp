// Microcode pixel shaders translated, compiled by libvkd3d-shader and drawn on lavapipe, against the shader
// interpreter running the same words: the vector and scalar operations, the predicate they set, the kill forms,
// relative addressing (a0, aL, relative constants and registers) and the control flow around them (jumps,
// predicated execs, the predicated loop break). Calls are left out: the translation does not take them.
// Assembler first: the access header's TextureFetch function hides its fetch record.
#include "../ucode_assembler.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/string_buffer.h"
#include "dxbc_harness.h"
#include "dxbc_translator_test_access.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/dxbc_shader.h"
#include "graphics/register_file.h"
#include "graphics/shader_interpreter.h"

namespace ziv::graphics::test {
namespace {

constexpr uint32_t kConstants = 8;  // c0..c7 given by each case
constexpr float kClear = -1.0f;

struct Inputs {
  std::array<float, 4 * kConstants> c = {};
  uint32_t bools = 0;
  std::vector<uint32_t> loops;
};

struct Outcome {
  std::array<float, 4> color = {kClear, kClear, kClear, kClear};
  bool written = false;  // the interpreter's oC0 export ran
};

class ColorSink final : public ShaderInterpreter::ExportSink {
 public:
  void AllocExport(uint32_t, uint32_t) override {}
  void Export(uint32_t index, const float* value, uint32_t mask) override {
    if (index != 0) return;
    for (uint32_t c = 0; c < 4; ++c) {
      if ((mask >> c) & 1) outcome.color[c] = value[c];
    }
    outcome.written = true;
  }
  Outcome outcome;
};

// The interpreter over the same words, with the constants in the pixel shader's window at 0.
Outcome Interpret(const std::vector<uint32_t>& microcode, const Inputs& in, float (*registers)[4] = nullptr) {
  static memory::Memory* memory = [] {
    auto* m = new memory::Memory;
    EXPECT_TRUE(m->Initialize());
    return m;
  }();
  auto regs = std::make_unique<RegisterFile>();
  (*regs)[reg::SQ_PS_CONST] = 0 | 255u << 12;
  for (uint32_t i = 0; i < in.c.size(); ++i) regs->SetFloat(reg::SHADER_CONSTANT_000_X + i, in.c[i]);
  (*regs)[reg::SHADER_CONSTANT_BOOL_000_031] = in.bools;
  for (size_t i = 0; i < in.loops.size(); ++i) (*regs)[reg::SHADER_CONSTANT_LOOP_00 + uint32_t(i)] = in.loops[i];
  ShaderInterpreter interpreter(*regs, *memory);
  ColorSink sink;
  interpreter.SetExportSink(&sink);
  for (uint32_t r = 0; r < 64; ++r) std::memset(interpreter.temp_register(r), 0, 16);
  interpreter.SetShader(1, microcode.data(), uint32_t(microcode.size()));
  interpreter.Execute();
  if (registers) {
    for (uint32_t r = 0; r < 8; ++r) std::memcpy(registers[r], interpreter.temp_register(r), 16);
  }
  return sink.outcome;
}

// The translation drawn over one pixel; the float constants as the translation addresses them (all 256 when it
// indexes them dynamically, else packed by the used-constant map).
std::array<float, 4> Draw(const std::vector<uint32_t>& microcode, const Inputs& in, std::string* failure) {
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  DxbcShader shader(ShaderType::kPixel, 1, microcode.data(), microcode.size(), false);
  string::StringBuffer text;
  shader.AnalyzeUcode(text);
  Shader::Translation* translation =
      shader.GetOrCreateTranslation(translator.MakeDefaultPixelShaderModification(0) & ~uint64_t(0xFFFF));
  translator.TranslateAnalyzedShader(*translation);
  if (!translation->is_valid()) {
    *failure = "translation not valid";
    return {};
  }
  SpirvResult spirv = CompileDxbc(translation->translated_binary(), Stage::kPixel);
  if (!spirv.ok()) {
    *failure = spirv.messages + spirv.validation;
    return {};
  }
  static const std::vector<uint32_t> vs = VertexShader();
  test::Draw draw;
  const float bias[4] = {1, 1, 1, 1};
  draw.cbuffer = SystemConstants(7u << 7, 0.0f, bias);
  const Shader::ConstantRegisterMap& map = shader.constant_register_map();
  for (uint32_t i = 0; i < 256; ++i) {
    if (!map.float_dynamic_addressing && !((map.float_bitmap[i >> 6] >> (i & 63)) & 1)) continue;
    for (uint32_t c = 0; c < 4; ++c) {
      draw.float_constants.push_back(i < kConstants ? std::bit_cast<uint32_t>(in.c[4 * i + c]) : 0u);
    }
  }
  if (draw.float_constants.empty()) draw.float_constants.assign(4, 0);
  draw.bool_loop_constants.assign(40, 0);
  draw.bool_loop_constants[0] = in.bools;
  for (size_t i = 0; i < in.loops.size(); ++i) draw.bool_loop_constants[8 + i] = in.loops[i];
  std::fill(std::begin(draw.clear), std::end(draw.clear), kClear);
  DrawResult result;
  if (!DrawOnLavapipe(vs, spirv.spirv, draw, &result, failure) || result.color.size() < 4) {
    if (failure->empty()) *failure = "no colour read back";
    return {};
  }
  return {result.color[0], result.color[1], result.color[2], result.color[3]};
}

bool Same(float device, float expected, bool approximate) {
  if (std::isnan(expected)) return std::isnan(device);
  if (!approximate) return std::bit_cast<uint32_t>(device) == std::bit_cast<uint32_t>(expected) ||
                           (device == 0.0f && expected == 0.0f);
  if (std::isinf(expected)) return device == expected;
  return std::fabs(device - expected) <= 4e-6f * std::max(1.0f, std::fabs(expected));
}

// Draws and interprets; a program that kills reaches oC0 in the interpreter (which has no kill) but leaves the
// clear on the device.
void ExpectDeviceMatchesInterpreter(const std::string& name, const std::vector<uint32_t>& microcode,
                                    const Inputs& in, bool approximate = false, bool killed = false) {
  SCOPED_TRACE(name);
  Outcome expected = Interpret(microcode, in);
  ASSERT_TRUE(expected.written) << "the program exports no colour";
  if (killed) expected.color = {kClear, kClear, kClear, kClear};
  std::string failure;
  std::array<float, 4> device = Draw(microcode, in, &failure);
  ASSERT_TRUE(failure.empty()) << failure;
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_TRUE(Same(device[c], expected.color[c], approximate))
        << "component " << c << ": device " << device[c] << ", interpreter " << expected.color[c];
  }
}

// `vector_op r1 = a, b, c` and nothing in the scalar unit.
Alu VectorOp(uint32_t op, AluSource a, AluSource b, AluSource c = C(2), uint32_t dest = 1, uint32_t mask = 0xF) {
  Alu alu;
  alu.vector_op = op;
  alu.scalar_op = 50;  // retain_prev
  alu.vector_dest = dest;
  alu.vector_mask = mask;
  alu.src[0] = a;
  alu.src[1] = b;
  alu.src[2] = c;
  return alu;
}
// `scalar_op r<dest>.x = src` and no vector write.
Alu ScalarOp(uint32_t op, AluSource src, uint32_t dest = 1, uint32_t mask = 0x1) {
  Alu alu;
  alu.vector_op = 2;
  alu.scalar_op = op;
  alu.scalar_dest = dest;
  alu.scalar_mask = mask;
  alu.src[0] = R(7);
  alu.src[1] = R(7);
  alu.src[2] = src;
  return alu;
}
// `mov r<dest> = c<constant>` (max of a value with itself).
Alu Move(uint32_t dest, AluSource src) { return VectorOp(2, src, src, src, dest); }
Alu ExportRegister(uint32_t r) {
  Alu alu = Move(0, R(r));
  alu.is_export = true;
  return alu;
}
// Writes 42 into r1.w where the predicate is `condition`.
Alu PredicatedMark(bool condition) {
  Alu alu = Move(1, C(6, "wwww"));
  alu.vector_mask = 0x8;
  alu.predicated = true;
  alu.pred_cond = condition;
  return alu;
}

// exec { instructions }, exec_end { export r1 }.
std::vector<uint32_t> Straight(std::vector<Alu> alus) {
  Program program;
  std::vector<Instruction> body;
  for (const Alu& alu : alus) body.push_back(Op(alu));
  program.Exec(1, body);
  program.Exec(2, {Op(ExportRegister(1))});
  return program.Words();
}

// Three sets of operands: ordinary values, signed zeros and equal components, large magnitudes and fractions.
std::vector<Inputs> OperandSets() {
  std::vector<Inputs> sets(3);
  const std::array<float, 12> values[3] = {
      {1.5f, -2.25f, 0.75f, 3.0f, 1.5f, 4.0f, -0.5f, 3.0f, -4.0f, 5.0f, 6.0f, -8.0f},
      {0.0f, -0.0f, -1.0f, 0.0f, -0.0f, 0.0f, -1.0f, 2.0f, 0.25f, -0.25f, 0.0f, 1.0f},
      {1e30f, -7.75f, 2.5e-3f, -3.5f, -1e30f, 123.375f, 2.5e-3f, -3.5f, 0.5f, -0.0f, -2.0f, 9.0f},
  };
  for (size_t s = 0; s < sets.size(); ++s) {
    for (uint32_t i = 0; i < 12; ++i) sets[s].c[i] = values[s][i];
    // c3: the previous-scalar seed and register operands of the constant-register forms; c6.w the mark.
    sets[s].c[12] = 2.0f, sets[s].c[13] = -3.0f, sets[s].c[14] = 0.5f, sets[s].c[15] = 1.25f;
    sets[s].c[27] = 42.0f;
  }
  return sets;
}

TEST(DxbcExecutedMicrocode, VectorOperationsAndThePredicateTheyPush) {
  // add mul max min seq sgt sge sne frc trunc floor mad cndeq cndge cndgt dp4 dp3 dp2add max4 dst maxa; then the
  // four setp_*_push with the predicate they leave seen through a predicated write.
  const uint32_t plain[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 28, 29};
  const std::vector<Inputs> sets = OperandSets();
  for (size_t s = 0; s < sets.size(); ++s) {
    for (uint32_t op : plain) {
      ExpectDeviceMatchesInterpreter("vector op " + std::to_string(op) + " set " + std::to_string(s),
                                     Straight({VectorOp(op, C(0), C(1), C(2))}), sets[s]);
    }
    for (uint32_t op : {20u, 21u, 22u, 23u}) {
      for (bool condition : {false, true}) {
        ExpectDeviceMatchesInterpreter(
            "setp push " + std::to_string(op) + " set " + std::to_string(s) + " on " + std::to_string(condition),
            Straight({VectorOp(op, C(0), C(1)), PredicatedMark(condition)}), sets[s]);
      }
    }
  }
  // Swizzles, negation and absolute register operands on the way in, saturation on the way out.
  Alu swizzled = VectorOp(11, C(0, "wzyx"), R(2, "yxxw"), C(1, "zzzx"));
  swizzled.src[0].negate = true;
  swizzled.src[1].abs = true;
  swizzled.vector_clamp = true;
  ExpectDeviceMatchesInterpreter("swizzled mad", Straight({Move(2, C(2)), swizzled}), sets[0]);
}

TEST(DxbcExecutedMicrocode, ScalarOperationsAfterAPreviousScalar) {
  // Each runs after `adds` left c3.w + c3.x as the previous scalar; the setp forms also show the predicate.
  const std::vector<Inputs> sets = OperandSets();
  const AluSource operands[] = {C(0, "xyzw"), C(1, "wzyx"), C(2, "yyxx")};
  for (size_t s = 0; s < sets.size(); ++s) {
    for (uint32_t op = 0; op <= 40; ++op) {
      if (op >= 35 && op <= 39) continue;  // kills: below
      const bool approximate = (op >= 14 && op <= 22) || op == 40;
      const bool predicate = op >= 27 && op <= 34;
      for (const AluSource& operand : operands) {
        std::vector<Alu> alus = {ScalarOp(0, C(3), 3), ScalarOp(op, operand)};
        if (predicate) alus.push_back(PredicatedMark(true));
        ExpectDeviceMatchesInterpreter("scalar op " + std::to_string(op) + " set " + std::to_string(s) +
                                           " operand c" + std::to_string(operand.index),
                                       Straight(alus), sets[s], approximate);
      }
    }
    for (uint32_t op : {48u, 49u}) {  // sin, cos
      ExpectDeviceMatchesInterpreter("scalar op " + std::to_string(op), Straight({ScalarOp(op, C(0, "xxxx"))}),
                                     sets[0], true);
    }
    // mulsc, addsc, subsc: a constant component times (plus, minus) a register component. The register is r2
    // for the even opcode and r3 for the odd one (its low bit is the opcode's), its component in the swizzle's
    // low bits; the constant's component is swizzle field 3.
    for (uint32_t op = 42; op <= 47; ++op) {
      for (uint32_t component : {0u, 2u}) {
        Alu alu = ScalarOp(op, C(1));
        Words3 w = alu.Encode();
        w[1] = (w[1] & ~0xFFu) | 2u << 6 | component;
        w[2] |= 1u << 29;  // register bit 1
        Program program;
        program.Exec(1, {Op(Move(2, C(0))), Op(Move(3, C(2))), {w, false}});
        program.Exec(2, {Op(ExportRegister(1))});
        ExpectDeviceMatchesInterpreter("constant-register op " + std::to_string(op) + " component " +
                                           std::to_string(component) + " set " + std::to_string(s),
                                       program.Words(), sets[s]);
      }
    }
  }
}

TEST(DxbcExecutedMicrocode, EveryKillFormDiscardsExactlyWhenItsTestHolds) {
  const std::vector<Inputs> sets = OperandSets();
  for (size_t s = 0; s < sets.size(); ++s) {
    // kill_eq, kill_gt, kill_ge, kill_ne on c0 against c1 and against c0 itself.
    for (uint32_t op = 24; op <= 27; ++op) {
      for (const AluSource& against : {C(1), C(0, "yxwz")}) {
        std::vector<uint32_t> words = Straight({VectorOp(op, C(0), against, C(2), 4), Move(1, C(2))});
        float registers[8][4];
        Interpret(words, sets[s], registers);
        ExpectDeviceMatchesInterpreter("kill op " + std::to_string(op) + " set " + std::to_string(s), words,
                                       sets[s], false, registers[4][0] == 1.0f);
      }
    }
    // kills_eq, kills_gt, kills_ge, kills_ne, kills_one on each component of c0 and c1.
    for (uint32_t op = 35; op <= 39; ++op) {
      for (const char* swizzle : {"xxxx", "yyyy", "zzzz", "wwww"}) {
        for (uint32_t constant : {0u, 1u}) {
          std::vector<uint32_t> words = Straight({ScalarOp(op, C(constant, swizzle), 4), Move(1, C(2))});
          float registers[8][4];
          Interpret(words, sets[s], registers);
          ExpectDeviceMatchesInterpreter("scalar kill op " + std::to_string(op) + " " + swizzle + " c" +
                                             std::to_string(constant) + " set " + std::to_string(s),
                                         words, sets[s], false, registers[4][0] == 1.0f);
        }
      }
    }
  }
}

// Loop constant: count, start (aL's first value), step.
uint32_t LoopConstant(uint32_t count, int32_t start, int32_t step) {
  return (count & 0xFF) | (uint32_t(start) & 0xFF) << 8 | (uint32_t(step) & 0xFF) << 16;
}

TEST(DxbcExecutedMicrocode, RelativeAddressingThroughA0AndTheLoopRegister) {
  Inputs in = OperandSets()[0];
  for (uint32_t i = 0; i < 4 * kConstants; ++i) in.c[i] = float(i) * 0.5f - 3.0f;
  {
    // maxa sets a0 from its first operand's w (rounded, clamped); then r1 = c[a0 + 1] + c0 and a register write
    // through c[a0]. Each a0 case picks c0.w.
    for (float a0 : {0.0f, 2.0f, 3.4f, 4.6f}) {
      Inputs with = in;
      with.c[3] = a0;
      Alu set_a0 = VectorOp(29, C(0), C(0), C(0), 5);
      Alu read = VectorOp(0, C(1), C(0));
      read.rel_a0 = true;
      read.first_const_rel = true;
      ExpectDeviceMatchesInterpreter("a0 " + std::to_string(a0), Straight({set_a0, read}), with);
      // The second constant slot relative, the first not.
      Alu second = VectorOp(0, C(0), C(2));
      second.rel_a0 = true;
      second.second_const_rel = true;
      ExpectDeviceMatchesInterpreter("second constant a0 " + std::to_string(a0), Straight({set_a0, second}), with);
    }
  }
  {
    // loop i0 { r1 += c[aL]; r[aL + 2] = c[aL + 1] } over start/step pairs; then r1 += r2 + r3 + r4 + r5 (the
    // shader's registers end at the last one it names, so the sum names every register the loop can write).
    for (uint32_t loop : {LoopConstant(3, 0, 1), LoopConstant(2, 1, 2), LoopConstant(4, 3, -1), LoopConstant(0, 0, 1)}) {
      Program program;
      program.Add(CfLoopStart(3, 0));  // cf0; skips to cf3 when the count is 0
      Alu accumulate = VectorOp(0, R(1), C(0));
      accumulate.first_const_rel = true;  // relative to aL (not a0)
      Alu scatter = VectorOp(2, C(1), C(1), C(1), 2);
      scatter.first_const_rel = true;
      scatter.vector_rel = true;
      program.Exec(1, {Op(accumulate), Op(scatter)});  // cf1
      program.Add(CfLoopEnd(1, 0));                     // cf2
      Alu sum2 = VectorOp(0, R(1), R(2));
      Alu sum3 = VectorOp(0, R(1), R(3));
      Alu sum4 = VectorOp(0, R(1), R(4));
      Alu sum5 = VectorOp(0, R(1), R(5));
      program.Exec(1, {Op(sum2), Op(sum3), Op(sum4), Op(sum5)});  // cf3
      program.Exec(2, {Op(ExportRegister(1))});
      Inputs with = in;
      with.loops = {loop};
      ExpectDeviceMatchesInterpreter("aL loop " + std::to_string(loop), program.Words(), with);
    }
    // A register read relative to aL inside the loop.
    Program program;
    program.Exec(1, {Op(Move(2, C(2))), Op(Move(3, C(3))), Op(Move(4, C(4)))});  // cf0
    program.Add(CfLoopStart(4, 0));                                                // cf1
    AluSource relative = R(2);
    relative.rel = true;
    program.Exec(1, {Op(VectorOp(0, R(1), relative))});  // cf2
    program.Add(CfLoopEnd(2, 0));                        // cf3
    program.Exec(2, {Op(ExportRegister(1))});            // cf4
    Inputs with = in;
    with.loops = {LoopConstant(3, 0, 1)};
    ExpectDeviceMatchesInterpreter("relative register read", program.Words(), with);
  }
}

TEST(DxbcExecutedMicrocode, JumpsPredicatedExecsAndThePredicatedLoopBreak) {
  Inputs in = OperandSets()[0];
  in.c[0] = 1, in.c[1] = 10, in.c[2] = 100, in.c[3] = 1000;
  Alu add_c0 = VectorOp(0, R(1), C(0, "xxxx"));
  Alu add_c1 = VectorOp(0, R(1), C(0, "yyyy"));
  Alu add_c2 = VectorOp(0, R(1), C(0, "zzzz"));
  // Jumps: unconditional over an exec, on a boolean, on the predicate (set by setp_gt from c4.x).
  for (uint32_t bools : {0u, 1u}) {
    for (float p : {-1.0f, 1.0f}) {
      for (Branch kind : {Branch::kUnconditional, Branch::kBool, Branch::kPredicate}) {
        for (bool condition : {false, true}) {
          Program program;
          program.Exec(1, {Op(ScalarOp(29, C(4, "xxxx"), 5))});            // cf0: p0 = c4.x > 0
          program.Add(CfJump(3, kind, 0, condition));                       // cf1
          program.Exec(1, {Op(add_c0)});                                    // cf2: skipped when taken
          program.Exec(1, {Op(add_c1)});                                    // cf3
          program.Exec(2, {Op(ExportRegister(1))});                         // cf4
          Inputs with = in;
          with.bools = bools;
          with.c[16] = p;
          ExpectDeviceMatchesInterpreter("jump kind " + std::to_string(int(kind)) + " condition " +
                                             std::to_string(condition) + " b0 " + std::to_string(bools) + " p " +
                                             std::to_string(p),
                                         program.Words(), with);
        }
      }
    }
  }
  // Predicated execs (plain and clean-end forms) after setp_eq on c4.x, and a predicated instruction inside them.
  for (float p : {0.0f, 3.0f}) {
    for (bool condition : {false, true}) {
      Program program;
      program.Exec(1, {Op(ScalarOp(27, C(4, "xxxx"), 5))});  // p0 = c4.x == 0
      ExecFields fields;
      fields.condition = condition;
      program.Exec(5, {Op(add_c0), Op(PredicatedMark(!condition))}, fields);
      program.Exec(5, {Op(add_c2)}, ExecFields{0, !condition});
      program.Exec(2, {Op(ExportRegister(1))});
      Inputs with = in;
      with.c[16] = p;
      ExpectDeviceMatchesInterpreter("predicated exec p " + std::to_string(p) + " condition " +
                                         std::to_string(condition),
                                     program.Words(), with);
    }
  }
  // loop i0 { r1 += c0.x; p0 = r1.x >= c4.x } with a predicated break at the loop end.
  for (float limit : {2.0f, 4.0f, 100.0f}) {
    for (bool condition : {false, true}) {
      Program program;
      program.Add(CfLoopStart(3, 0));  // cf0
      program.Exec(1, {Op(add_c0), Op(VectorOp(0, R(1), C(4, "xxxx"), C(2), 6)),
                       Op(ScalarOp(30, R(6, "xxxx"), 5))});  // cf1: r6 = r1 - limit; p0 = r6.x >= 0
      program.Add(CfLoopEnd(1, 0, true, condition));  // cf2
      program.Exec(2, {Op(ExportRegister(1))});       // cf3
      Inputs with = in;
      with.c[16] = -limit;
      with.loops = {LoopConstant(8, 0, 1)};
      ExpectDeviceMatchesInterpreter("predicated break limit " + std::to_string(limit) + " condition " +
                                         std::to_string(condition),
                                     program.Words(), with);
    }
  }
}

// ---- the vertex epilogue, drawn --------------------------------------------------------------------------------

// A vertex shader of the triangle (-1, -1), (3, -1), (-1, 3) over the whole target (w = 1) whose epilogue the
// modification shapes: `planes` user clip planes (as cull distances with `cull`), the kill flag of the vertices in
// `killed` (bit per vertex index), combined by AND across the primitive with `kill_and`.
std::vector<uint32_t> EpilogueVertexShader(uint32_t planes, bool cull, uint32_t killed, bool kill_and) {
  using D = DxbcDestOperand;
  using S = DxbcSrcOperand;
  using Access = DxbcShaderTranslatorTestAccess;
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  DxbcShaderTranslator::ShaderAnalysis shader;
  shader.register_count = 1;
  shader.writes_point_size_edge_flag_kill_vertex = killed != 0;
  const uint64_t modification = (translator.MakeDefaultVertexShaderModification(0, 0) & ~uint64_t(0xFFFF) &
                                 ~(uint64_t(0x3F) << 16)) |
                                uint64_t(planes) << 16 | uint64_t(cull) << 19 | uint64_t(kill_and) << 20;
  translator.BeginTranslation(shader, modification, 1);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = Access::Code(translator);
  const uint32_t p = Access::Position(translator);
  const uint32_t t = translator.AllocateSystemTemps(0);
  EmitTriangleCorner(a, p, t, 4.0f, 4.0f);
  a.EmitMov(D::R(p, kDxbcMaskZ), S::LF(0.5f));
  a.EmitMov(D::R(p, kDxbcMaskW), S::LF(1.0f));
  if (killed) {
    // The kill flag (z of the point size / edge flag / kill register): non-zero for the killed indices.
    const uint32_t k = Access::PointSizeEdgeFlagKill(translator);
    a.EmitDestSrcSrc(DxbcOpcode::kUShR, D::R(t, kDxbcMaskW), S::LU(killed), S::R(t, kDxbcSwizzleXXXX), false, 0b11);
    a.EmitDestSrcSrc(DxbcOpcode::kAnd, D::R(t, kDxbcMaskW), S::R(t, kDxbcSwizzleWWWW), S::LU(1), false, 0b11);
    a.EmitDestSrc(DxbcOpcode::kUToF, D::R(k, kDxbcMaskZ), S::R(t, kDxbcSwizzleWWWW), false, 1);
  }
  translator.FreeSystemTemps();
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  SpirvResult spirv = CompileDxbc(bytes, Stage::kVertex);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  return spirv.spirv;
}

// A pixel shader writing 1.0 to colour 0.
std::vector<uint32_t> SolidPixelShader() {
  using D = DxbcDestOperand;
  using S = DxbcSrcOperand;
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  DxbcShaderTranslator::ShaderAnalysis shader;
  shader.is_pixel_shader = true;
  shader.color_targets_written = 1;
  translator.BeginTranslation(shader, 0, 0);
  translator.Reset();
  translator.StartTranslation();
  DxbcShaderTranslatorTestAccess::Code(translator).EmitMov(
      D::R(DxbcShaderTranslatorTestAccess::Color(translator, 0)), S::LF(1.0f));
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  return spirv.spirv;
}

// The epilogue's clip and cull distances and vertex kill decide on lavapipe which pixels of the triangle are drawn:
// clip planes cut it where the plane's distance (linear over the triangle) is negative, cull planes and the ANDed
// kill drop it only when every vertex is outside, and the kill without AND drops any triangle with a killed vertex.
TEST(DxbcExecutedMicrocode, TheVertexEpilogueClipsCullsAndKillsOnLavapipe) {
  constexpr uint32_t kSize = 16;
  struct Case {
    const char* name;
    std::vector<std::array<float, 4>> planes;
    bool cull;
    uint32_t killed;
    bool kill_and;
    // Whether the pixel whose centre is at NDC (x, y) is drawn.
    std::function<bool(float, float)> drawn;
  } cases[] = {
      {"no plane", {}, false, 0, false, [](float, float) { return true; }},
      {"clip x >= 0", {{1, 0, 0, 0}}, false, 0, false, [](float x, float) { return x >= 0; }},
      {"clip x >= 0 and y <= 0.5", {{1, 0, 0, 0}, {0, -1, 0, 0.5f}}, false, 0, false,
       [](float x, float y) { return x >= 0 && y <= 0.5f; }},
      {"cull where some vertex is inside", {{1, 0, 0, 0}}, true, 0, false, [](float, float) { return true; }},
      {"cull where every vertex is outside", {{-1, 0, 0, -2}}, true, 0, false, [](float, float) { return false; }},
      {"one vertex killed", {}, false, 0b010, false, [](float, float) { return false; }},
      {"one vertex killed, ANDed", {}, false, 0b010, true, [](float, float) { return true; }},
      {"every vertex killed, ANDed", {}, false, 0b111, true, [](float, float) { return false; }},
      {"a clip plane and an ANDed kill", {{1, 0, 0, 0}}, false, 0b001, true, [](float x, float) { return x >= 0; }},
  };
  static const std::vector<uint32_t> ps = SolidPixelShader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> vs = EpilogueVertexShader(uint32_t(c.planes.size()), c.cull, c.killed, c.kill_and);
    DxbcSystemConstants constants = {};
    constants.flags = 7u << 7;  // alpha test: always
    constants.ndc_scale[0] = constants.ndc_scale[1] = constants.ndc_scale[2] = 1.0f;
    constants.vertex_index_min_max[1] = 0xFFFFFF;
    for (uint32_t c4 = 0; c4 < 4; ++c4) constants.color_exp_bias[c4] = 1.0f;
    for (size_t i = 0; i < c.planes.size(); ++i) std::memcpy(constants.user_clip_planes[i], c.planes[i].data(), 16);
    test::Draw draw;
    draw.width = draw.height = kSize;
    draw.cbuffer.resize(sizeof(constants) / 4);
    std::memcpy(draw.cbuffer.data(), &constants, sizeof(constants));
    std::fill(std::begin(draw.clear), std::end(draw.clear), 0.0f);
    DrawResult result;
    std::string error;
    ASSERT_TRUE(DrawOnLavapipe(vs, ps, draw, &result, &error)) << error;
    ASSERT_EQ(result.color.size(), size_t(kSize * kSize * 4));
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        // The harness's viewport is Vulkan's: row 0 is NDC y -1.
        const float ndc_x = (x + 0.5f) / kSize * 2 - 1, ndc_y = (y + 0.5f) / kSize * 2 - 1;
        const bool expected = c.drawn(ndc_x, ndc_y);
        const bool got = result.color[(y * kSize + x) * 4] == 1.0f;
        ASSERT_EQ(got, expected) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::test
