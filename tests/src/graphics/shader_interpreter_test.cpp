/*
 * Runs small hand-assembled shader programs through the interpreter and compares the outcome with
 * expected values. A test writes constants into the register file, builds instruction words, and
 * has the fixture pack them behind a control-flow program and execute it. Results are read back
 * from the interpreter's temporary registers, or from a sink that records allocs and exports.
 * Registers, constants and recorded sink calls are shared by all runs within one test, so tests
 * reset what they depend on before running again.
 */
#include "graphics/shader_interpreter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "graphics/xenos.h"
#include "ucode_builder.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::test;

// Each pair takes three words and holds two control-flow entries, so 8 pairs are 24 words and 16
// entries. An instruction is also three words, so this number is at the same time the exec address
// of the first instruction: address 8 + n selects instruction n.
constexpr uint32_t kCodePairs = 8;  // instructions start after 8 control-flow pairs

struct Export {
  uint32_t index;
  float value[4];
  uint32_t mask;
};
// Keeps what the interpreter sends out, in order. The lists grow over successive runs, so a test
// that looks at element 0 after a second run has to clear them first.
class RecordingSink final : public ShaderInterpreter::ExportSink {
 public:
  void AllocExport(uint32_t type, uint32_t size) override { allocs.push_back({type, size}); }
  // Copies all four floats, including those whose mask bit is clear, so a test can also look at
  // unwritten components.
  void Export(uint32_t index, const float* value, uint32_t mask) override {
    ::Export e{index, {value[0], value[1], value[2], value[3]}, mask};
    exports.push_back(e);
  }
  std::vector<std::pair<uint32_t, uint32_t>> allocs;
  // Within this class the plain name Export finds the method, so the struct needs the leading
  // colons.
  std::vector<::Export> exports;
};

class ShaderInterpreterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    // The constant base is 0, so constant n in a test's instruction is the one that SetConstant(n)
    // writes.
    regs[reg::SQ_VS_CONST] = 0 | 255 << 12;
    interpreter.SetExportSink(&sink);
  }
  // Runs control flow over instruction words placed after the control-flow pairs.
  void Run(const std::vector<Cf>& cf, const std::vector<uint32_t>& instructions) {
    // Held in a member so that the pointer given to SetShader stays valid after this method
    // returns, until the next run replaces the words.
    ucode = PackControlFlow(cf);
    // Zero-fills up to word 24, where the instructions must start. A control-flow program of more
    // than 16 entries would be cut off here.
    ucode.resize(kCodePairs * 3, 0);
    ucode.insert(ucode.end(), instructions.begin(), instructions.end());
    interpreter.SetShader(0, ucode.data(), uint32_t(ucode.size()));
    interpreter.Execute();
  }
  void SetConstant(uint32_t index, float x, float y, float z, float w) {
    float v[4] = {x, y, z, w};
    // A constant takes four consecutive registers, so constant 3 occupies offsets 12 to 15 from
    // the first.
    for (int c = 0; c < 4; ++c) regs.SetFloat(reg::SHADER_CONSTANT_000_X + 4 * index + c, v[c]);
  }
  // Points into the interpreter's own register, so tests use it both to place inputs before a run
  // and to read results after it.
  float* R(uint32_t index) { return interpreter.temp_register(index); }
  // One ALU instruction in an ending exec.
  void RunAlu(const AluBuilder& alu) {
    std::vector<uint32_t> words;
    alu.Append(words);
    Run({Exec(2, kCodePairs, 1)}, words);
  }
  // c0 op c1 into r1 (vector), for a table of vector opcodes.
  float Vector(uint32_t opcode, float a, float b, float c = 0.0f) {
    // The same value goes to all four components, so a component-wise opcode gives one answer in
    // each and a dot product sums equal terms. Constants 0 to 2 are overwritten on every call.
    SetConstant(0, a, a, a, a);
    SetConstant(1, b, b, b, b);
    SetConstant(2, c, c, c, c);
    AluBuilder alu;
    alu.vector_opcode = opcode;
    alu.vector_dest = 1;
    alu.vector_mask = 15;
    alu.a = ::ziv::graphics::test::C(0);
    alu.b = ::ziv::graphics::test::C(1);
    alu.c = ::ziv::graphics::test::C(2);
    RunAlu(alu);
    return R(1)[0];
  }
  float Scalar(uint32_t opcode, float s, float t = 0.0f) {
    // The two operands share one constant: the swizzle takes the first from x and the second from
    // y. The result is read from r2.x.
    SetConstant(3, s, t, 0, 0);
    AluBuilder alu;
    alu.scalar_opcode = opcode;
    alu.scalar_dest = 2;
    alu.scalar_mask = 1;
    alu.c = ::ziv::graphics::test::C(3);
    alu.c.swizzle = ScalarSwizzle(0, 1);
    RunAlu(alu);
    return R(2)[0];
  }

  ziv::memory::Memory memory;
  RegisterFile regs;
  // Declared after the register file and the memory because members are constructed in that order
  // and the interpreter is built from both.
  ShaderInterpreter interpreter{regs, memory};
  RecordingSink sink;
  std::vector<uint32_t> ucode;
};

// Compares bits because -0.0f == 0.0f is true, which would hide a result with the wrong sign.
bool IsPlusZero(float v) { return std::bit_cast<uint32_t>(v) == 0; }

// A product with a zero factor of either sign must be +0, even against infinity or NaN, where IEEE
// arithmetic gives NaN. Likewise -0 * 5 must be +0, not -0.
TEST_F(ShaderInterpreterTest, ZeroProductRuleInEveryMultiplication) {
  const float inf = INFINITY, nan = std::nanf("");
  EXPECT_TRUE(IsPlusZero(Vector(1, 0.0f, inf)));       // mul
  EXPECT_TRUE(IsPlusZero(Vector(1, -0.0f, nan)));
  EXPECT_TRUE(IsPlusZero(Vector(1, -0.0f, 5.0f)));
  EXPECT_TRUE(IsPlusZero(Vector(11, 0.0f, inf, -0.0f)));  // mad: +0 + -0
  EXPECT_TRUE(IsPlusZero(Vector(15, -0.0f, nan)));     // dp4
  EXPECT_TRUE(IsPlusZero(Scalar(2, 0.0f, inf)));       // muls
  EXPECT_TRUE(IsPlusZero(Scalar(2, nan, -0.0f)));
  // With equal components the sums are easy to follow: four products of 6 give 24, three give 18,
  // and two plus the added 1 give 13.
  EXPECT_EQ(Vector(15, 2.0f, 3.0f), 24.0f);
  EXPECT_EQ(Vector(16, 2.0f, 3.0f), 18.0f);
  EXPECT_EQ(Vector(17, 2.0f, 3.0f, 1.0f), 13.0f);
}

// The NaN rows pin down operand order. Opcode 2 gives 1 for (NaN, 1) but NaN for (1, NaN), as "a
// >= b ? a : b" does, since a comparison with NaN is false. Opcode 8 gives the distance to the
// floor, so -1.25 becomes -1.25 + 2 = 0.75, while 9 truncates and 10 rounds down.
TEST_F(ShaderInterpreterTest, VectorOpTable) {
  const float nan = std::nanf("");
  struct Row {
    uint32_t opcode;
    float a, b, c, expected;
  } rows[] = {
      {0, 1.5f, 2.0f, 0, 3.5f},    {2, nan, 1.0f, 0, 1.0f},   {2, 1.0f, nan, 0, nan},   {3, nan, 1.0f, 0, 1.0f},
      {4, nan, nan, 0, 0.0f},      {7, nan, nan, 0, 1.0f},    {5, 2.0f, 1.0f, 0, 1.0f}, {6, 1.0f, 1.0f, 0, 1.0f},
      {8, -1.25f, 0, 0, 0.75f},    {9, -1.75f, 0, 0, -1.0f},  {10, -1.25f, 0, 0, -2.0f},
      {12, -0.0f, 2.0f, 3.0f, 2.0f}, {13, -1.0f, 2.0f, 3.0f, 3.0f}, {14, 0.0f, 2.0f, 3.0f, 3.0f},
      {24, 1.0f, 1.0f, 0, 1.0f},   {27, nan, nan, 0, 1.0f},   {26, 0.0f, 1.0f, 0, 0.0f}, {30, 5.0f, 5.0f, 0, 0.0f},
  };
  for (const Row& row : rows) {
    float result = Vector(row.opcode, row.a, row.b, row.c);
    // NaN never equals itself, so this row cannot go through EXPECT_EQ.
    if (std::isnan(row.expected)) {
      EXPECT_TRUE(std::isnan(result)) << "opcode " << row.opcode;
    } else {
      EXPECT_EQ(result, row.expected) << "opcode " << row.opcode << " a " << row.a << " b " << row.b;
    }
  }
}

TEST_F(ShaderInterpreterTest, DenormalsActAsSignedZeros) {
  // The smallest positive denormal, with only the lowest bit set. If it were not treated as zero,
  // the sum below would keep that bit and fail the bitwise check.
  float denormal = std::bit_cast<float>(0x00000001u);
  // -denormal negated: a zero of its sign (-0), then negated: +0.
  SetConstant(0, -denormal, 0, 0, 0);
  AluBuilder alu;
  alu.vector_opcode = 0;  // add
  alu.vector_dest = 1;
  alu.vector_mask = 1;
  alu.a = ::ziv::graphics::test::C(0);
  alu.a.negate = true;
  alu.b = ::ziv::graphics::test::C(5);  // zeros... +0 + +0
  SetConstant(5, -0.0f, 0, 0, 0);
  alu.b.negate = true;
  RunAlu(alu);
  EXPECT_TRUE(IsPlusZero(R(1)[0]));
  EXPECT_EQ(Vector(5, denormal, 0.0f), 0.0f) << "denormal > 0 is false";
  EXPECT_EQ(Vector(4, -denormal, 0.0f), 1.0f) << "-denormal == 0";
}

TEST_F(ShaderInterpreterTest, MaxaSetsTheAddressRegister) {
  // maxa with aw, then a constant read relative to a0 shows where a0 points: c[a0] (c[i].x = i).
  regs[reg::SQ_VS_CONST] = 0 | 511 << 12;
  for (uint32_t i = 0; i < 512; ++i) SetConstant(i, float(i), 0, 0, 0);
  // These two constants lose their index value in x, so no row may expect a0 to be 250 or 251.
  constexpr uint32_t kInput = 250, kZero = 251;
  struct Row {
    float w;
    int32_t a0;
  } rows[] = {{300.0f, 255}, {-1000.0f, -256}, {1.5f, 2}, {std::nanf(""), -256}, {2.49f, 2}};
  for (const Row& row : rows) {
    SetConstant(kInput, 0, 0, 0, row.w);
    std::vector<uint32_t> words;
    AluBuilder maxa;
    maxa.vector_opcode = 29;
    maxa.a = ::ziv::graphics::test::C(kInput);
    maxa.b = ::ziv::graphics::test::C(kInput);
    maxa.Append(words);
    AluBuilder read;
    read.vector_opcode = 0;
    read.vector_dest = 3;
    read.vector_mask = 1;
    read.a = ::ziv::graphics::test::C(0);
    read.relative_a0 = true;
    // Only the first operand moves with a0. The second stays at the zero constant, so the sum is
    // exactly the x of the constant that a0 selects.
    read.first_constant_relative = true;
    read.b = ::ziv::graphics::test::C(kZero);
    SetConstant(kZero, 0, 0, 0, 0);
    read.Append(words);
    // Both instructions sit in one exec, with maxa first, so the read already sees the new
    // address.
    Run({Exec(2, kCodePairs, 2)}, words);
    // A negative constant index reads zeros.
    EXPECT_EQ(R(3)[0], row.a0 < 0 ? 0.0f : float(row.a0)) << row.w;
  }
}

// Results that would be infinite are clamped in some opcodes and zeroed in others: the reciprocal
// of -0 is -FLT_MAX with opcode 17, while opcode 18 gives 0 for a zero input.
TEST_F(ShaderInterpreterTest, ScalarOpTableAndPredicates) {
  const float inf = INFINITY;
  struct Row {
    uint32_t opcode;
    float s, t, expected;
  } rows[] = {
      {0, 1, 2, 3},          {25, 5, 2, 3},       {5, 1, 2, 2},         {6, 1, 2, 1},        {7, 0, 0, 1},
      {14, 3, 0, 8},         {16, 8, 0, 3},       {15, 0, 0, -FLT_MAX}, {17, -0.0f, 0, -FLT_MAX},
      {18, 0.0f, 0, 0.0f},   {19, 4, 0, 0.25f},   {22, 4, 0, 0.5f},     {21, 0.0f, 0, 0.0f}, {40, 9, 0, 3},
      {32, 0.5f, 0, 0.0f},   {32, 3, 0, 2},       {33, 7, 0, FLT_MAX},  {31, 0, 0, 1},       {31, 5, 0, 5},
      {34, -0.0f, 0, 0.0f},  {39, 1, 0, 1},       {36, -1, 0, 0},       {4, 2, -1, -FLT_MAX},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Scalar(row.opcode, row.s, row.t), row.expected) << "opcode " << row.opcode;
  }
  (void)inf;
  // setp_pop with 0.5 sets the predicate, with 3 clears it: a predicated ALU then runs or not.
  for (float s : {0.5f, 3.0f}) {
    SetConstant(3, s, 0, 0, 0);
    SetConstant(4, 42, 42, 42, 42);
    // A skipped ALU leaves the register alone, so it has to hold a known 0 before the run.
    R(6)[0] = 0;
    std::vector<uint32_t> words;
    AluBuilder pop;
    // Subtracts 1 from the operand. 0.5 falls below zero, which returns 0 and sets the predicate;
    // 3 leaves 2 and clears it.
    pop.scalar_opcode = 32;
    pop.c = ::ziv::graphics::test::C(3);
    pop.c.swizzle = ScalarSwizzle(0);
    pop.Append(words);
    AluBuilder when_set;
    when_set.vector_opcode = 0;
    when_set.vector_dest = 6;
    when_set.vector_mask = 1;
    when_set.a = ::ziv::graphics::test::C(4);
    when_set.b = ::ziv::graphics::test::C(5);
    SetConstant(5, 0, 0, 0, 0);
    when_set.predicated = true;
    when_set.predicate_condition = true;
    when_set.Append(words);
    Run({Exec(2, kCodePairs, 2)}, words);
    EXPECT_EQ(R(6)[0], s == 0.5f ? 42.0f : 0.0f);
  }
}

TEST_F(ShaderInterpreterTest, ExportsCombineVectorAndScalarMasks) {
  SetConstant(0, 1, 2, 3, 4);
  SetConstant(1, 9, 0, 0, 0);
  AluBuilder alu;
  alu.is_export = true;
  alu.vector_dest = 62;
  alu.vector_mask = 15;
  // Bit 3 is also set in the vector mask, so both halves of the instruction claim w.
  alu.scalar_mask = 8;
  alu.vector_opcode = 0;
  alu.a = ::ziv::graphics::test::C(0);
  alu.b = ::ziv::graphics::test::C(2);
  SetConstant(2, 0, 0, 0, 0);
  alu.scalar_opcode = 0;
  alu.c = ::ziv::graphics::test::C(1);
  alu.c.swizzle = ScalarSwizzle(0, 1);
  RunAlu(alu);
  ASSERT_EQ(sink.exports.size(), 1u);
  EXPECT_EQ(sink.exports[0].index, 62u);
  EXPECT_EQ(sink.exports[0].mask, 15u);
  // Where both masks select a component the export gets the constant 1. So w is neither the vector
  // sum 4 nor the scalar sum 9.
  EXPECT_EQ(std::vector<float>(sink.exports[0].value, sink.exports[0].value + 4),
            (std::vector<float>{1, 2, 3, 1.0f}));
  // Scalar only to w and vector only to x: y and z are 0 and not written unless the fill bit is set.
  sink.exports.clear();
  alu.vector_mask = 1;
  RunAlu(alu);
  // x from the vector half and w from the scalar half: 1 | 8 = 9.
  EXPECT_EQ(sink.exports[0].mask, 9u);
  EXPECT_EQ(sink.exports[0].value[3], 9.0f);
  alu.export_fill = true;
  sink.exports.clear();
  RunAlu(alu);
  EXPECT_EQ(sink.exports[0].mask, 15u);
}

TEST_F(ShaderInterpreterTest, ControlFlow) {
  SetConstant(0, 1, 1, 1, 1);
  SetConstant(1, 0, 0, 0, 0);
  // Builds "r[dest].x += c0.x". In the relative form both the destination and the source register
  // move with the loop index, so the addition still works on a single register.
  auto add_to = [](uint32_t dest, bool relative = false) {
    AluBuilder alu;
    alu.vector_opcode = 0;
    alu.vector_dest = dest;
    alu.vector_dest_relative = relative;
    alu.vector_mask = 1;
    alu.a = ::ziv::graphics::test::R(dest);
    alu.a.relative = relative;
    alu.b = ::ziv::graphics::test::C(0);
    return alu;
  };
  std::vector<uint32_t> words;
  for (uint32_t r = 10; r < 14; ++r) add_to(r).Append(words);  // instructions 0-3: r10..r13 += 1
  auto clear = [&] {
    for (uint32_t r = 0; r < 64; ++r) R(r)[0] = 0;
  };

  // An exece of two runs exactly those two.
  clear();
  // The second exec would raise r12 and r13, so their zeros show that nothing runs after the
  // ending one.
  Run({Exec(2, kCodePairs, 2), Exec(1, kCodePairs + 2, 2)}, words);
  EXPECT_EQ(std::vector<float>({R(10)[0], R(11)[0], R(12)[0], R(13)[0]}), (std::vector<float>{1, 1, 0, 0}));

  // A cexece whose boolean constant does not match does not end the run.
  clear();
  regs[reg::SHADER_CONSTANT_BOOL_000_031] = 0;
  // The exec wants boolean constant 5 to be true while all of them are 0. Its body is skipped and
  // its end does not count, so the next exec still runs.
  Run({Exec(4, kCodePairs, 1, 0, 5, true), Exec(2, kCodePairs + 1, 1)}, words);
  EXPECT_EQ(R(10)[0], 0.0f);
  EXPECT_EQ(R(11)[0], 1.0f);

  // Loops: count 0 skips the body; count 3, start 2, step -1 gives aL = 2, 1, 0 to a relative write at r10 + aL.
  std::vector<uint32_t> relative_words;
  add_to(10, true).Append(relative_words);
  regs[reg::SHADER_CONSTANT_LOOP_00 + 1] = 0;
  clear();
  // The loop start names entry 3, just past the loop end, as its exit, and the loop end names
  // entry 1, the body, to repeat. Both use loop constant 1.
  Run({LoopStart(3, 1), Exec(1, kCodePairs, 1), LoopEnd(1, 1), Exec(2, kCodePairs, 0)}, relative_words);
  EXPECT_EQ(R(10)[0] + R(11)[0] + R(12)[0], 0.0f);
  // Count in the low byte, start in the next and a signed step in the third: 0xFF0203. The cast to
  // uint8_t keeps -1 to one byte; without it the sign bits would spill into the top byte.
  regs[reg::SHADER_CONSTANT_LOOP_00 + 1] = 3 | 2 << 8 | uint32_t(uint8_t(-1)) << 16;
  clear();
  Run({LoopStart(3, 1), Exec(1, kCodePairs, 1), LoopEnd(1, 1), Exec(2, kCodePairs, 0)}, relative_words);
  EXPECT_EQ(std::vector<float>({R(9)[0], R(10)[0], R(11)[0], R(12)[0], R(13)[0]}),
            (std::vector<float>{0, 1, 1, 1, 0}));

  // Call and return: the subroutine at 4 runs r13 += 1, twice.
  clear();
  // Each call goes to entry 4 and comes back to the entry after the call. Entry 2 ends the run, so
  // the subroutine is never entered by falling through.
  Run({CallOrJump(9, 4, 0), CallOrJump(9, 4, 0), Exec(2, kCodePairs, 1), Nop(), Exec(1, kCodePairs + 3, 1),
       Return()},
      words);
  EXPECT_EQ(R(13)[0], 2.0f);
  EXPECT_EQ(R(10)[0], 1.0f);

  // A predicated jump over an exec (predicate false, condition false: taken).
  clear();
  Run({CallOrJump(11, 2, 2, 0, false), Exec(1, kCodePairs, 1), Exec(2, kCodePairs + 1, 1)}, words);
  EXPECT_EQ(R(10)[0], 0.0f);
  EXPECT_EQ(R(11)[0], 1.0f);

  // A jump to itself ends at the step bound; running off the control-flow program ends too.
  Run({CallOrJump(11, 0, 0)}, words);
  // The bound is what keeps a shader that never ends from hanging the interpreter, and the count
  // must stop exactly on it.
  EXPECT_EQ(interpreter.last_control_flow_steps(), ShaderInterpreter::kMaxControlFlowSteps);
  Run({Exec(1, kCodePairs, 1)}, words);
  // No entry ends this program, so the limit is the 16 entries that fit before the instructions.
  EXPECT_LE(interpreter.last_control_flow_steps(), 2 * kCodePairs);

  // Allocs reach the sink.
  sink.allocs.clear();
  Run({Alloc(1, 0), Alloc(2, 3), Exec(2, kCodePairs, 0)}, words);
  EXPECT_EQ(sink.allocs, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 3}}));
}

TEST_F(ShaderInterpreterTest, ExecPastTheEndOfTheWordsReadsNothing) {
  // Seven instructions claimed, one present: the run must stop at the end of the words.
  std::vector<uint32_t> words;
  AluBuilder alu;
  alu.vector_opcode = 0;
  alu.vector_dest = 20;
  alu.vector_mask = 1;
  alu.a = ::ziv::graphics::test::C(0);
  alu.b = ::ziv::graphics::test::C(0);
  SetConstant(0, 1, 0, 0, 0);
  alu.Append(words);
  // Seven instructions from address 8 would reach word 45, but the buffer holds only 24 + 3 = 27
  // words.
  ucode = PackControlFlow({Exec(2, kCodePairs, 7)});
  ucode.resize(kCodePairs * 3, 0);
  ucode.insert(ucode.end(), words.begin(), words.end());
  // A copy in a buffer of exactly that size, so a read past it is an ASan error.
  std::vector<uint32_t> exact(ucode);
  exact.shrink_to_fit();
  interpreter.SetShader(0, exact.data(), uint32_t(exact.size()));
  interpreter.Execute();
  // 1 + 1 = 2 shows that the instruction that is present still ran.
  EXPECT_EQ(R(20)[0], 2.0f);
}

// Vertex fetch: formats by endian, against values written independently.
TEST_F(ShaderInterpreterTest, VertexFetchFormatsAndEndian) {
  uint8_t* physical = memory.TranslatePhysical(0);
  const uint32_t base_words = 0x40000;  // byte address 0x100000
  // For 0x80FF0001 the components come from the lowest byte up: 1, 0, -1, -128 when signed. The
  // plain signed scale divides by 127 and clamps -128 to -1, while signed_range maps v to (v +
  // 0.5) * 2 / 255. Components that a format lacks read as 0, w included.
  struct Row {
    uint32_t format;
    std::vector<uint32_t> words;  // host values before the guest's swap
    bool is_signed, integer, signed_range;
    std::vector<float> expected;
  } rows[] = {
      {6, {0x80FF0001}, true, false, true, {(1 + 0.5f) * 2 / 255, 0.5f * 2 / 255, (-1 + 0.5f) * 2 / 255, (-128 + 0.5f) * 2 / 255}},
      {6, {0x80FF0001}, false, false, false, {1.0f / 255, 0, 1, 128.0f / 255}},
      {6, {0x80FF0001}, true, false, false, {1.0f / 127, 0, -1.0f / 127, -1.0f}},
      {6, {0x80FF0001}, false, true, false, {1, 0, 255, 128}},
      {7, {0xC00003FF}, false, false, false, {1, 0, 0, 1}},
      {16, {0xFFC007FF}, false, true, false, {2047, 0, 1023, 0}},
      {17, {0xFFE003FF}, false, true, false, {1023, 0, 2047, 0}},
      {25, {0xFFFF8000}, true, true, false, {-32768, -1, 0, 0}},
      {26, {0x00010002, 0x00030004}, false, true, false, {2, 1, 4, 3}},
      {31, {0x7C00BC00}, false, false, false, {-1.0f, 65536.0f, 0, 0}},
      {32, {0x00003C00, 0x40004200}, false, false, false, {1.0f, 0.0f, 3.0f, 2.0f}},
      {33, {0x80000000}, true, false, false, {-1.0f, 0, 0, 0}},
      {34, {0xFFFFFFFF, 7}, false, true, false, {4294967295.0f, 7, 0, 0}},
      {35, {0x80000000, 0, 0, 0}, false, false, false, {0.5f, 0, 0, 0}},
      {38, {0x3F800000, 0x40000000, 0x40400000, 0x40800000}, false, false, false, {1, 2, 3, 4}},
      {57, {0x3F800000, 0x40000000, 0x40400000}, false, false, false, {1, 2, 3, 0}},
      {8, {0xFFFFFFFF}, false, false, false, {0, 0, 0, 0}},  // not a vertex format
  };
  for (uint32_t endian = 0; endian < 4; ++endian) {
    for (const Row& row : rows) {
      for (size_t j = 0; j < row.words.size(); ++j) {
        uint32_t stored = xenos::GpuSwap32(row.words[j], xenos::Endian(endian));  // the swap is its own inverse
        std::memcpy(physical + base_words * 4 + 4 * j, &stored, 4);
      }
      // A vertex fetch constant takes two registers, so constant 4 starts at offset 8. The word
      // address sits above two low bits, which makes the field equal to the byte address.
      regs[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * 4] = base_words << 2 | 3;
      // The endian code fills the low two bits and the size in words starts at bit 2, here 16
      // words.
      regs[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * 4 + 1] = endian | 16 << 2;
      VertexFetchBuilder fetch;
      fetch.dest = 7;
      fetch.constant = 1;
      // Three vertex constants share one fetch constant group, so 3 * 1 + 1 = 4.
      fetch.slot = 1;  // constant 4
      fetch.format = row.format;
      fetch.is_signed = row.is_signed;
      fetch.integer = row.integer;
      fetch.signed_range = row.signed_range;
      fetch.stride = 4;
      R(0)[0] = 0;
      std::vector<uint32_t> words;
      fetch.Append(words);
      // The fourth argument, left out for ALU instructions, is 1 for this one fetch and 3 for the
      // two below.
      Run({Exec(2, kCodePairs, 1, 1)}, words);
      // Compared without a tolerance, so decoding must round exactly as the expressions in the
      // table do.
      EXPECT_EQ(std::vector<float>(R(7), R(7) + 4), row.expected) << "format " << row.format << " endian " << endian;
    }
  }
  // Exponent adjust, a mini fetch borrowing the last full fetch's constant and index, and words outside the
  // constant's range reading as 0.
  uint32_t words4[] = {0x3F800000, 0x40000000, 0x40400000, 0x40800000, 0x40A00000};
  std::memcpy(physical + base_words * 4, words4, sizeof(words4));
  // The fifth word, 5.0, is in memory but beyond this size, so reading it must give 0.
  regs[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * 4 + 1] = 0 | 4 << 2;  // four words only
  std::vector<uint32_t> words;
  VertexFetchBuilder full;
  full.dest = 8;
  full.constant = 1;
  full.slot = 1;
  full.format = 36;
  full.exponent_adjust = -1;
  full.stride = 1;
  full.Append(words);
  VertexFetchBuilder mini;
  mini.mini = true;
  mini.dest = 9;
  mini.format = 37;
  mini.offset = 3;  // words 3 and 4: the second is outside the constant
  // Must come after the full fetch, because it takes its constant and index from there.
  mini.Append(words);
  R(0)[0] = 0;
  Run({Exec(2, kCodePairs, 2, 3)}, words);
  EXPECT_EQ(R(8)[0], 0.5f);
  EXPECT_EQ(R(9)[0], 4.0f);
  EXPECT_EQ(R(9)[1], 0.0f);
  // An index that points past guest physical memory reads 0.
  regs[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * 4] = 0x1FFFFFF0u << 2 | 3;
  // The size is large enough to cover index 1000 * 255 = 255000 words, so the constant's own range
  // does not reject the read. The 0 has to come from the limit of physical memory.
  regs[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * 4 + 1] = 0 | 0xFFFFFF << 2;
  R(0)[0] = 1000.0f;
  words.clear();
  full.exponent_adjust = 0;
  full.stride = 255;
  full.Append(words);
  Run({Exec(2, kCodePairs, 1, 1)}, words);
  // The register held 0.5 from the earlier run, so 0 also shows that the fetch did write its
  // result.
  EXPECT_EQ(R(8)[0], 0.0f);
}

}  // namespace
