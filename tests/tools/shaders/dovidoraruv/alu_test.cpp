// ALU translation: the expression of every opcode, operand forms, masks, exports and predication.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the shader text generated for ALU instructions by building them in memory, wrapping them
// in a pixel shader container, translating that and searching the resulting body. The searches are
// for substrings, so the tabs, line breaks and neighbouring statements in an expected text are
// what pin down order and block structure. In these texts constants 0 and 1 appear as gColor and
// gBlend, and constants from 8 on as gPalette entries, so constant 10 reads gPalette(2).
// Instructions that cannot be translated are expected to throw, not to produce text.
std::string body(const std::vector<Instruction>& instructions, ContainerPlan plan = pixelShaderPlan()) {
  return bodyOf(translate(pixelShader(instructions, plan)).out);
}

// A vector operation r5.<mask> = op(r1, r2.wzyx, gColor).
Alu vectorOp(uint32_t op, uint32_t m = 0xF) {
  // Three different sources make a mixed-up operand visible in the text, and the reversed swizzle
  // of the second shows whether components are picked by position: mask y has to read r2.z.
  return Alu{.vectorOp = op, .vectorDest = 5, .vectorMask = m, .src = {temp(1), temp(2, "wzyx"), constant(0)}};
}

// Operands are cut to what the operation reads, not only to the mask: the second source wzyx
// becomes wzy in the three-component dot product (16) and wz in the two-component one (17).
// Opcodes 12 to 14 test the first source against zero and choose between the other two. Opcodes 20
// to 29 also have a side effect on p0, the pixel or a0, and its statement comes before the result.
TEST(AluTranslation, VectorExpressions) {
  const struct {
    uint32_t op;
    const char* text;
  } cases[] = {
      {0, "\t\tr5.xyzw = r1.xyzw + r2.wzyx;\n"},
      {1, "\t\tr5.xyzw = r1.xyzw * r2.wzyx;\n"},
      {2, "\t\tr5.xyzw = max(r1.xyzw, r2.wzyx);\n"},
      {3, "\t\tr5.xyzw = min(r1.xyzw, r2.wzyx);\n"},
      {4, "\t\tr5.xyzw = r1.xyzw == r2.wzyx;\n"},
      {5, "\t\tr5.xyzw = r1.xyzw > r2.wzyx;\n"},
      {6, "\t\tr5.xyzw = r1.xyzw >= r2.wzyx;\n"},
      {7, "\t\tr5.xyzw = r1.xyzw != r2.wzyx;\n"},
      {8, "\t\tr5.xyzw = frac(r1.xyzw);\n"},
      {9, "\t\tr5.xyzw = trunc(r1.xyzw);\n"},
      {10, "\t\tr5.xyzw = floor(r1.xyzw);\n"},
      {11, "\t\tr5.xyzw = r1.xyzw * r2.wzyx + gColor.xyzw;\n"},
      {12, "\t\tr5.xyzw = select(r1.xyzw == 0.0, r2.wzyx, gColor.xyzw);\n"},
      {13, "\t\tr5.xyzw = select(r1.xyzw >= 0.0, r2.wzyx, gColor.xyzw);\n"},
      {14, "\t\tr5.xyzw = select(r1.xyzw > 0.0, r2.wzyx, gColor.xyzw);\n"},
      {15, "\t\tr5.xyzw = dot(r1.xyzw, r2.wzyx);\n"},
      {16, "\t\tr5.xyzw = dot(r1.xyz, r2.wzy);\n"},
      {17, "\t\tr5.xyzw = dot(r1.xy, r2.wz) + gColor.x;\n"},
      {18, "\t\tr5.xyzw = cube(r1.zwxx, cubeMapData);\n"},
      {19, "\t\tr5.xyzw = max4(r1.xyzw);\n"},
      // setp_*_push: the predicate tests the w components, the result the x components.
      {20, "\t\tp0 = r1.w == 0.0 && r2.x == 0.0;\n\t\tr5.xyzw = (r1.x == 0.0 && r2.w == 0.0) ? 0.0 : r1.x + 1.0;\n"},
      {21, "\t\tp0 = r1.w == 0.0 && r2.x != 0.0;\n\t\tr5.xyzw = (r1.x == 0.0 && r2.w != 0.0) ? 0.0 : r1.x + 1.0;\n"},
      {22, "\t\tp0 = r1.w == 0.0 && r2.x > 0.0;\n\t\tr5.xyzw = (r1.x == 0.0 && r2.w > 0.0) ? 0.0 : r1.x + 1.0;\n"},
      {23, "\t\tp0 = r1.w == 0.0 && r2.x >= 0.0;\n\t\tr5.xyzw = (r1.x == 0.0 && r2.w >= 0.0) ? 0.0 : r1.x + 1.0;\n"},
      {24, "\t\tclip(any(r1.xyzw == r2.wzyx) ? -1 : 1);\n\t\tr5.xyzw = any(r1.xyzw == r2.wzyx);\n"},
      {25, "\t\tclip(any(r1.xyzw > r2.wzyx) ? -1 : 1);\n\t\tr5.xyzw = any(r1.xyzw > r2.wzyx);\n"},
      {26, "\t\tclip(any(r1.xyzw >= r2.wzyx) ? -1 : 1);\n\t\tr5.xyzw = any(r1.xyzw >= r2.wzyx);\n"},
      {27, "\t\tclip(any(r1.xyzw != r2.wzyx) ? -1 : 1);\n\t\tr5.xyzw = any(r1.xyzw != r2.wzyx);\n"},
      {28, "\t\tr5.xyzw = dst(r1.xyzw, r2.wzyx);\n"},
      {29, "\t\ta0 = (int)clamp(floor(r1.w + 0.5), -256.0, 255.0);\n\t\tr5.xyzw = max(r1.xyzw, r2.wzyx);\n"},
  };
  for (const auto& c : cases) {
    // The declaration of aluAddress in front ties the expected text to the start of the operation,
    // so a stray statement before it fails the case.
    EXPECT_THAT(body({alu(vectorOp(c.op))}), HasSubstr(std::string("\t\tint aluAddress = a0;\n") + c.text)) << "opcode " << c.op;
  }
}

// A scalar operation takes its operands from the third source, the first from w and the second
// from x, or from ps in the forms that use the previous result. Inputs smaller in magnitude than
// the smallest normal float get a fixed result instead of the function's own. The reciprocal picks
// that result by the sign bit through asuint, because -0.0 compares equal to 0.0. Opcode 32 counts
// down: 3.0 gives 2.0 with p0 false, and 1.0 gives 0.0 with p0 true.
TEST(AluTranslation, ScalarExpressions) {
  const struct {
    uint32_t op;
    const char* text;
  } cases[] = {
      {0, "ps = r3.w + r3.x;"}, {1, "ps = r3.w + ps;"}, {2, "ps = r3.w * r3.x;"}, {3, "ps = r3.w * ps;"},
      {4, "ps = r3.w * ps;"}, {5, "ps = max(r3.w, r3.x);"}, {6, "ps = min(r3.w, r3.x);"}, {7, "ps = r3.w == 0.0;"},
      {8, "ps = r3.w > 0.0;"}, {9, "ps = r3.w >= 0.0;"}, {10, "ps = r3.w != 0.0;"}, {11, "ps = frac(r3.w);"},
      {12, "ps = trunc(r3.w);"}, {13, "ps = floor(r3.w);"}, {14, "ps = exp2(r3.w);"},
      {15, "ps = select(abs(r3.w) < 1.17549435e-38, FLT_MIN, clamp(log2(r3.w), FLT_MIN, FLT_MAX));"},
      {16, "ps = select(abs(r3.w) < 1.17549435e-38, FLT_MIN, clamp(log2(r3.w), FLT_MIN, FLT_MAX));"},
      {17, "ps = select(abs(r3.w) < 1.17549435e-38, select((asuint(r3.w) >> 31) != 0, FLT_MIN, FLT_MAX), clamp(rcp(r3.w), FLT_MIN, FLT_MAX));"},
      {19, "ps = select(abs(r3.w) < 1.17549435e-38, select((asuint(r3.w) >> 31) != 0, FLT_MIN, FLT_MAX), clamp(rcp(r3.w), FLT_MIN, FLT_MAX));"},
      {20, "ps = select(abs(r3.w) < 1.17549435e-38, FLT_MAX, clamp(rsqrt(r3.w), FLT_MIN, FLT_MAX));"},
      {22, "ps = select(abs(r3.w) < 1.17549435e-38, FLT_MAX, clamp(rsqrt(r3.w), FLT_MIN, FLT_MAX));"},
      {23, "ps = max(r3.w, r3.x);\n\t\ta0 = (int)clamp(floor(r3.w + 0.5), -256.0, 255.0);"},
      {24, "ps = max(r3.w, r3.x);\n\t\ta0 = (int)clamp(floor(r3.w), -256.0, 255.0);"},
      {25, "ps = r3.w - r3.x;"}, {26, "ps = r3.w - ps;"},
      {27, "p0 = r3.w == 0.0;\n\t\tps = p0 ? 0.0 : 1.0;"}, {28, "p0 = r3.w != 0.0;\n\t\tps = p0 ? 0.0 : 1.0;"},
      {29, "p0 = r3.w > 0.0;\n\t\tps = p0 ? 0.0 : 1.0;"}, {30, "p0 = r3.w >= 0.0;\n\t\tps = p0 ? 0.0 : 1.0;"},
      {31, "p0 = r3.w == 1.0;\n\t\tps = r3.w == 1.0 ? 0.0 : (r3.w == 0.0 ? 1.0 : r3.w);"},
      {32, "p0 = r3.w - 1.0 <= 0.0;\n\t\tps = p0 ? 0.0 : (r3.w - 1.0);"}, {33, "p0 = false;\n\t\tps = FLT_MAX;"},
      {34, "p0 = r3.w == 0.0;\n\t\tps = p0 ? 0.0 : r3.w;"},
      {35, "ps = r3.w == 0.0;\n\t\tr6.y = ps;\n\t\tclip(ps != 0.0 ? -1 : 1);"}, {36, "ps = r3.w > 0.0;"},
      {37, "ps = r3.w >= 0.0;"}, {38, "ps = r3.w != 0.0;"}, {39, "ps = r3.w == 1.0;\n\t\tr6.y = ps;\n\t\tclip(ps"},
      {40, "ps = sqrt(r3.w);"}, {48, "ps = sin(r3.w);"}, {49, "ps = cos(r3.w);"},
  };
  for (const auto& c : cases) {
    const Alu a{.scalarOp = c.op, .scalarDest = 6, .scalarMask = mask("y"), .src = {temp(0), temp(0), temp(3)}};
    // Most texts end at the ps line. The two kill opcodes, 35 and 39, go on to show that the
    // destination is stored before clip runs.
    EXPECT_THAT(body({alu(a)}), HasSubstr(c.text)) << "opcode " << c.op;
  }
  // The constant-and-temporary forms spread the temporary's number over odd bits, including the opcode's low bit.
  for (const auto& [op, text] : {std::pair{42u, "ps = gBlend.w * r13.y;"}, std::pair{45u, "ps = gBlend.w + r6.y;"},
                                 std::pair{46u, "ps = gBlend.w - r13.y;"}}) {
    // The low opcode bit belongs to the register number here, so it is cleared before the call: 45
    // is passed as 44. The constant is read at w and the temporary at the component of the
    // swizzle.
    Alu a = scalarConstantTemp(op & ~1u, constant(1), op == 45 ? 6 : 13, swizzle("y"));
    a.scalarDest = 7;
    a.scalarMask = mask("x");
    EXPECT_THAT(body({alu(a)}), HasSubstr(text)) << "opcode " << op;
  }
}

// The outer block is the predicate's and the inner one the operation's own, which gives the two
// saved copies a scope of their own. The flag predicated alone runs the operation when p0 is
// false; condition turns the test round.
TEST(AluTranslation, PredicationOpensTwoBlocksAndClosesBoth) {
  Alu a = vectorOp(0);
  a.predicated = true;
  EXPECT_THAT(body({alu(a)}), HasSubstr("\tif (!p0)\n\t{\n\t\t{\n\t\t\tfloat4 aluVectorSource = r5;\n\t\t\tint aluAddress = a0;\n"
                                        "\t\t\tr5.xyzw = r1.xyzw + r2.wzyx;\n\t\t}\n\t}\n"));
  a.condition = true;
  EXPECT_THAT(body({alu(a)}), HasSubstr("\tif (p0)\n\t{\n"));
}

TEST(AluTranslation, OperandForms) {
  ContainerPlan plan = pixelShaderPlan();
  // Constant 20 of the pixel shader is defined under index 276, and has to be read back under its
  // own number as c20.
  plan.floatDefinitions = {{256 + 20, 4, {0, 0, 0, 0}}};
  Alu named{.vectorOp = 0, .vectorDest = 5, .vectorMask = mask("xy"),
            .src = {constant(10, "xyzw", true), constant(1), constant(0)}};
  // The absolute value covers both constants while the negation stays with the first, and it is
  // applied outside: -abs(x), not abs(-x).
  named.absoluteConstants = true;
  EXPECT_THAT(body({alu(named)}, plan), HasSubstr("r5.xy = -abs(gPalette(2).xy) + abs(gBlend.xy);"));
  const Alu local{.vectorOp = 0, .vectorDest = 5, .vectorMask = mask("x"), .src = {constant(20), temp(0x80 | 3, "yyyy"), constant(0)}};
  // Bit 7 of a temporary's number asks for its absolute value, so 0x80 | 3 is abs(r3), here with
  // yyyy cut to one letter by the mask.
  EXPECT_THAT(body({alu(local)}, plan), HasSubstr("r5.x = c20.x + abs(r3.y);"));
  // A register neither named nor defined by the shader reads the register file.
  const Alu unnamed{.vectorOp = 0, .vectorDest = 5, .vectorMask = mask("x"), .src = {constant(40), temp(1), constant(0)}};
  EXPECT_THAT(body({alu(unnamed)}, plan), HasSubstr("r5.x = CONST_REL(40).x + r1.x;"));
}

TEST(AluTranslation, RelativeAddressingAndTheAddressRegister) {
  Alu first{.vectorOp = 0, .vectorDest = 5, .vectorMask = 0xF, .src = {constant(8), constant(0), constant(0)}};
  first.relativeFirst = true;
  // A relative constant goes through CONST_REL with its register number even though constant 8
  // lies in the named palette.
  EXPECT_THAT(body({alu(first)}), HasSubstr("r5.xyzw = CONST_REL(8 + aL).xyzw + gColor.xyzw;"));
  // With a temporary first source the second source is the first constant operand.
  Alu second{.vectorOp = 0, .vectorDest = 5, .vectorMask = 0xF, .src = {temp(1), constant(8), constant(0)}};
  second.relativeFirst = true;
  // This picks a0 in place of aL as the index register.
  second.relativeUsesA0 = true;
  EXPECT_THAT(body({alu(second)}), HasSubstr("r5.xyzw = r1.xyzw + CONST_REL(8 + a0).xyzw;"));
  // maxa sets a0 before the vector line; scalar operands address through the copy taken before it.
  Alu maxa{.vectorOp = 29, .scalarOp = 5, .vectorDest = 5, .scalarDest = 6, .vectorMask = 0xF, .scalarMask = mask("x"),
           .src = {constant(8), temp(2), constant(9)}};
  maxa.relativeFirst = true;
  maxa.relativeUsesA0 = true;
  // Here relativeFirst applies to constant 8, the first constant among the sources, so constant 9
  // keeps its fixed name gPalette(1).
  EXPECT_THAT(body({alu(maxa)}),
              HasSubstr("\t\tint aluAddress = a0;\n\t\ta0 = (int)clamp(floor(CONST_REL(8 + a0).w + 0.5), -256.0, 255.0);\n"
                        "\t\tr5.xyzw = max(CONST_REL(8 + a0).xyzw, r2.xyzw);\n\t\tps = max(gPalette(1).w, gPalette(1).x);\n"));
  Alu scalar{.scalarOp = 5, .scalarDest = 6, .scalarMask = mask("x"), .src = {temp(0), temp(0), constant(9)}};
  scalar.relativeFirst = true;
  scalar.relativeUsesA0 = true;
  // With two temporaries in front, constant 9 is the first constant operand and becomes relative.
  // It is indexed with aluAddress, the copy of a0 from before the vector operation, so a change of
  // a0 in the same instruction cannot reach it.
  EXPECT_THAT(body({alu(scalar)}), HasSubstr("ps = max(CONST_REL(9 + aluAddress).w, CONST_REL(9 + aluAddress).x);"));
}

// Both units belong to one instruction, but their text runs one after the other. When the vector
// unit overwrites r5, a scalar operand reading r5 has to use the copy saved before, or it would
// see the new value. The swizzle zyxw gives z at x and w at w, hence the operands w and z.
TEST(AluTranslation, ScalarOperandsSeeTheVectorDestinationAsItWas) {
  Alu a{.vectorOp = 0, .scalarOp = 0, .vectorDest = 5, .scalarDest = 6, .vectorMask = 0xF, .scalarMask = mask("x"),
        .src = {temp(5), temp(1), temp(5, "zyxw")}};
  EXPECT_THAT(body({alu(a)}), HasSubstr("\t\tfloat4 aluVectorSource = r5;\n\t\tint aluAddress = a0;\n\t\tr5.xyzw = r5.xyzw + r1.xyzw;\n"
                                        "\t\tps = aluVectorSource.w + aluVectorSource.z;\n\t\tr6.x = ps;\n"));
}

TEST(AluTranslation, MasksThatAreEmptyOrPartial) {
  // An empty mask writes nothing but keeps the side effects; its operands still get one letter.
  EXPECT_THAT(body({alu(vectorOp(25, 0))}), HasSubstr("\t\tint aluAddress = a0;\n\t\tclip(any(r1.x > r2.w) ? -1 : 1);\n\t}\n"));
  // The result line disappears with the mask, but the predicate is still set for the instructions
  // that follow.
  EXPECT_THAT(body({alu(vectorOp(20, 0))}), HasSubstr("\t\tint aluAddress = a0;\n\t\tp0 = r1.w == 0.0 && r2.x == 0.0;\n\t}\n"));
  // maxa reads w itself, whatever the mask: a one-component or empty operand has no w to swizzle.
  EXPECT_THAT(body({alu(vectorOp(29, mask("x")))}),
              HasSubstr("a0 = (int)clamp(floor(r1.w + 0.5), -256.0, 255.0);\n\t\tr5.x = max(r1.x, r2.w);\n"));
  // With no component to write, the max is dropped and the update of a0 remains.
  EXPECT_THAT(body({alu(vectorOp(29, 0))}), HasSubstr("a0 = (int)clamp(floor(r1.w + 0.5), -256.0, 255.0);\n\t}\n"));
  // Results that are not per component are sliced to the mask, so yw takes the y and w of the result.
  EXPECT_THAT(body({alu(vectorOp(18, mask("yw")))}), HasSubstr("r5.yw = cube(r1.zwxx, cubeMapData).yw;"));
  // Cutting the sources of dst to yw would change what it computes, so they stay whole and the
  // slice follows the call.
  EXPECT_THAT(body({alu(vectorOp(28, mask("yw")))}), HasSubstr("r5.yw = dst(r1.xyzw, r2.wzyx).yw;"));
  // Addition works per component, so its operands can be narrowed instead: y and w of wzyx are z
  // and x.
  EXPECT_THAT(body({alu(vectorOp(0, mask("yw")))}), HasSubstr("r5.yw = r1.yw + r2.zx;"));
  // retain_prev writes no ps line, but its mask still stores the previous value.
  const Alu keep{.scalarOp = 50, .scalarDest = 6, .scalarMask = mask("zw")};
  const std::string kept = body({alu(keep)});
  EXPECT_THAT(kept, HasSubstr("\t\tint aluAddress = a0;\n\t\tr6.zw = ps;\n"));
  // The store reads "= ps;" and does not match this pattern, so the check catches an assignment to
  // ps alone.
  EXPECT_THAT(kept, Not(HasSubstr("ps = ")));
}

TEST(AluTranslation, ExportsSplitComponentsBetweenTheUnits) {
  // Both units name x: neither writes it and it becomes 1.0; the vector operands follow the components it keeps.
  Alu overlap{.vectorOp = 2, .scalarOp = 0, .vectorDest = 0, .vectorMask = 0xF, .scalarMask = mask("xw"), .isExport = true,
              .src = {temp(1), temp(1, "wzyx"), temp(2)}};
  // The scalar mask xw overlaps the full vector mask in x and w, so both become 1.0 and the vector
  // unit keeps y and z, where wzyx reads z and y. The scalar sum is still computed into ps
  // although no output takes it.
  EXPECT_THAT(body({alu(overlap)}), HasSubstr("\t\toC0.yz = max(r1.yz, r1.zy);\n\t\tps = r2.w + r2.x;\n\t\toC0.x = 1.0;\n"
                                              "\t\toC0.w = 1.0;\n"));
  Alu fill{.vectorOp = 2, .scalarOp = 14, .vectorDest = 0, .vectorMask = mask("xy"), .scalarMask = mask("w"), .isExport = true,
           .exportFill = true, .src = {temp(1), temp(1), temp(2)}};
  // No unit names z here, and exportFill makes it 0.0 instead of leaving it unwritten.
  EXPECT_THAT(body({alu(fill)}), HasSubstr("\t\toC0.xy = max(r1.xy, r1.xy);\n\t\tps = exp2(r2.w);\n\t\toC0.w = ps;\n\t\toC0.z = 0.0;\n"));
  // dst takes whole sources whatever the scalar unit leaves it; only its result is sliced.
  Alu dst{.vectorOp = 28, .scalarOp = 0, .vectorMask = 0xF, .scalarMask = mask("w"), .isExport = true,
          .src = {temp(1), temp(2), temp(3)}};
  EXPECT_THAT(body({alu(dst)}), HasSubstr("\t\toC0.xyz = dst(r1.xyzw, r2.xyzw).xyz;\n\t\tps = r3.w + r3.x;\n\t\toC0.w = 1.0;\n"));
}

TEST(AluTranslation, PixelExportsToUndeclaredOutputsAreDropped) {
  ContainerPlan plan = pixelShaderPlan();
  // Bits 0, 1 and 4 are set. Bit 2 is clear, which makes oC2 undeclared for the export below.
  plan.outputMask = 0x13;  // oC0, oC1, oDepth
  // A scalar mask switches the scalar unit to frac, which leaves a ps line to look for; without
  // one it gets retain_prev, which writes none.
  const auto exportTo = [](uint32_t n, uint32_t vectorMask, uint32_t scalarMask = 0) {
    return alu(Alu{.vectorOp = 2, .scalarOp = scalarMask ? 11u : 50u, .vectorDest = n, .vectorMask = vectorMask,
                   .scalarMask = scalarMask, .isExport = true, .exportFill = true, .src = {temp(3), temp(3), temp(4)}});
  };
  // The four destinations are a declared colour, an undeclared one, a number with no output name,
  // and depth at 61.
  const std::string text = body({exportTo(1, 0xF), exportTo(2, 0xF), exportTo(7, 0xF, mask("x")), exportTo(61, 0xF)}, plan);
  EXPECT_THAT(text, HasSubstr("oC1.xyzw = max(r3.xyzw, r3.xyzw);"));
  EXPECT_THAT(text, Not(HasSubstr("oC2")));
  // No name: neither the results nor the fill may land in a temporary or an unnamed target.
  EXPECT_THAT(text, Not(HasSubstr("r7.")));
  // An empty target name would leave a line that begins with the dot of its mask.
  EXPECT_THAT(text, Not(HasSubstr("\t.")));
  // The export is dropped but its ps line stays, directly before the closing brace, since a later
  // instruction can read ps as the previous result.
  EXPECT_THAT(text, HasSubstr("\t\tps = frac(r4.w);\n\t}\n"));
  // Depth is one component.
  EXPECT_THAT(text, HasSubstr("\t\toDepth.x = max(r3.x, r3.x);\n\t}\n"));
}

// An opcode without a translation has to stop the whole shader with an exception: vector 30 is
// just past the last one in the vector table, and scalar 51 just past retain_prev. The vertex
// shader uses a valid opcode but exports to a number that its container declares no output for,
// which is refused as well.
TEST(AluTranslation, UntranslatableInstructionsRefuseTheShader) {
  EXPECT_THROW(translate(pixelShader({alu(vectorOp(30))})), TranslationError);
  EXPECT_THROW(translate(pixelShader({alu(Alu{.scalarOp = 41})})), TranslationError);
  EXPECT_THROW(translate(pixelShader({alu(Alu{.scalarOp = 51})})), TranslationError);
  ContainerPlan vertex;
  vertex.vertex = true;
  vertex.interpolators = {interpolator(5, 0, 0)};
  Program p;
  p.exec({alu(Alu{.vectorOp = 2, .vectorDest = 1, .vectorMask = 0xF, .isExport = true})}, 2);
  vertex.microcode = p.microcode();
  // EXPECT_THROW checks the type alone; catching the exception here lets the test compare its
  // message too.
  try {
    translate(encode(vertex).bytes);
    // Reached only when translate returns normally, which would otherwise let the test pass
    // without a check.
    ADD_FAILURE() << "accepted an export without output";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(), "vertex export 1 has no declared output");
  }
}

}  // namespace
}  // namespace shadesmith::test
