// Control flow: the structuring check, both output forms, execs and the exit sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture_corpus.h"
#include "test_support.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using K = ControlFlowNodeKind;

// A control-flow graph and what structurize() should record for it. The key in closes is the node
// before which blocks end, and the value is how many end there; elses holds the nodes where an
// else part begins. For a refused graph both stay empty and are not compared.
struct StructureCase {
  const char* name;
  std::vector<ControlFlowNode> nodes;
  std::vector<std::pair<uint32_t, uint32_t>> loops;  // loop start -> loop end
  bool structured;
  std::map<uint32_t, uint32_t> closes;
  std::set<uint32_t> elses;
};

TEST(Structurize, DecidesAndRecordsTheBlocks) {
  const ControlFlowNode P{K::Plain, 0};
  const auto cond = [](uint32_t t) { return ControlFlowNode{K::CondJump, t}; };
  const auto jump = [](uint32_t t) { return ControlFlowNode{K::Jump, t}; };
  const ControlFlowNode LS{K::LoopStart, 0}, LE{K::LoopEnd, 0};
  // In the plain if, node 1 jumps to 3, so the block is node 2 and one brace closes before node 3.
  // In the if/else, the jump at node 2 ends the first part, node 3 opens the else and node 4
  // closes it. A target equal to the node count is valid and means the end of the program. Refused
  // are jumps that cross a loop boundary or leave the construct they are in, and a loop end with
  // no start.
  const StructureCase cases[] = {
      {"straight", {P, P, P}, {}, true, {}, {}},
      {"if", {P, cond(3), P, P}, {}, true, {{3, 1}}, {}},
      {"if/else", {cond(3), P, jump(4), P, P}, {}, true, {{4, 1}}, {3}},
      {"if/else to the end", {cond(3), P, jump(5), P, P}, {}, true, {{5, 1}}, {3}},
      {"two blocks closing together", {cond(4), cond(4), P, P, P}, {}, true, {{4, 2}}, {}},
      {"loop with an if", {LS, cond(3), P, LE, P}, {{0, 3}}, true, {{3, 1}}, {}},
      {"loop end past the enclosing if", {cond(3), LS, P, P, LE, P}, {{1, 4}}, false, {}, {}},
      {"jump out of a loop", {LS, cond(4), P, LE, P}, {{0, 3}}, false, {}, {}},
      {"loop end without start", {P, LE, P}, {}, false, {}, {}},
      {"jump that is not last", {jump(2), P, P}, {}, false, {}, {}},
      {"else part ending early", {cond(3), P, jump(4), P, P, P}, {}, true, {{4, 1}}, {3}},
      {"jump leaving its construct", {cond(3), P, jump(5), P, jump(6), P, P}, {}, false, {}, {}},
  };
  for (const StructureCase& c : cases) {
    ShaderRecompiler r;
    r.nodes = c.nodes;
    // Loop nodes carry target 0 in these cases, so structurize() has to find the matching end
    // through loopEndOf, which must be filled before the call.
    for (const auto& [start, end] : c.loops) r.loopEndOf[start] = end;
    const uint32_t n = uint32_t(c.nodes.size());
    EXPECT_EQ(r.structurize(0, n, n), c.structured) << c.name;
    if (!c.structured) continue;
    const std::map<uint32_t, uint32_t> closes(r.blockCloseCounts.begin(), r.blockCloseCounts.end());
    EXPECT_EQ(closes, c.closes) << c.name;
    const std::set<uint32_t> elses(r.elseStarts.begin(), r.elseStarts.end());
    EXPECT_EQ(elses, c.elses) << c.name;
  }
}

TEST(Structurize, DeepNestingFallsBackInsteadOfRecursingOn) {
  for (const auto& [depth, structured] : {std::pair{60u, true}, std::pair{5000u, false}}) {
    ShaderRecompiler r;
    // Node i jumps to 2 * depth - i, so the blocks nest properly: for depth 60, node 0 jumps to
    // 120 and node 59 to 61. The shape is valid at both depths, which leaves the depth itself as
    // the reason for refusing 5000.
    for (uint32_t i = 0; i < depth; ++i) r.nodes.push_back({K::CondJump, 2 * depth - i});
    r.nodes.resize(2 * depth + 1);
    const uint32_t n = uint32_t(r.nodes.size());
    EXPECT_EQ(r.structurize(0, n, n), structured) << depth;
  }
}

std::string fixtureBody(const std::string& name) { return bodyOf(translate(fixture(name).bytes).out); }

TEST(StructuredForm, IfElseAndNestedBlocks) {
  // A conditional jump skips the code behind it, so the block is guarded by the opposite of the
  // jump's condition. A boolean named in the constant table is printed by that name, others as
  // BOOL_BIT.
  EXPECT_THAT(fixtureBody("ps_cf_if"), HasSubstr("\t}\n\tif (!gFlag)\n\t{\n\t\t{\n\t\t\tfloat4 aluVectorSource = r6;\n"));
  EXPECT_THAT(fixtureBody("ps_cf_if"), HasSubstr("r6.xyzw = r6.xyzw + gColor.xyzw;\n\t\t}\n\t}\n\t{\n"));
  const std::string ifElse = fixtureBody("ps_cf_if_else");
  EXPECT_THAT(ifElse, HasSubstr("\n\tif (BOOL_BIT(129))\n\t{\n\t\t{\n"));
  EXPECT_THAT(ifElse, HasSubstr("\t\t}\n\t}\n\telse\n\t{\n\t\tif (!BOOL_BIT(130))\n\t\t{\n"));
  const std::string nested = fixtureBody("ps_cf_nested");
  EXPECT_THAT(nested, HasSubstr("\tif (BOOL_BIT(128))\n\t{\n\t\tif (p0)\n\t\t{\n"));
  EXPECT_THAT(nested, HasSubstr("\t\t\tif (!BOOL_BIT(131))\n\t\t\t{\n"));
  // Three blocks end at the same node, so three braces come in a row, innermost first, before the
  // final export.
  EXPECT_THAT(nested, HasSubstr("\t\t\t}\n\t\t}\n\t}\n\t{\n\t\tint aluAddress = a0;\n\t\toC0.xyzw"));
}

TEST(StructuredForm, CountedLoopsKeepAL) {
  const std::string text = fixtureBody("ps_cf_loops");
  // aL is computed from the loop counter at the top of each pass, so nothing the body or an inner
  // loop leaves in aL can change the sequence. Names are numbered by loop depth to keep the saved
  // values apart. The outer constant is defined in the container and becomes a literal; constant 5
  // is read at run time.
  EXPECT_THAT(text, HasSubstr("\n\tint aLSave0 = aL;\n\tuint loopConst0 = 0x20004u;\n"
                              "\t[loop] for (uint loopIt0 = 0; loopIt0 < LOOP_COUNT(loopConst0); loopIt0++)\n\t{\n"
                              "\t\taL = LOOP_START(loopConst0) + int(loopIt0) * LOOP_STEP(loopConst0);\n"
                              "\t\tint aLSave1 = aL;\n\t\tuint loopConst1 = g_LoopConstant(5);\n"));
  // The predicated exit is tested at the end of the body, after the pass has run, and aL gets its
  // old value back behind each loop, whether it ended by count or by break.
  EXPECT_THAT(text, HasSubstr("\t\t\tif (p0) break;\n\t\t}\n\t\taL = aLSave1;\n\t}\n\taL = aLSave0;\n"));
  EXPECT_THAT(translate(fixture("ps_cf_loops").bytes).out, Not(HasSubstr("switch (pc)")));
}

TEST(StructuredForm, ExecsByKind) {
  const std::string conditional = fixtureBody("ps_cf_conditional_exec");
  EXPECT_THAT(conditional, HasSubstr("\tif (gAlt)\n\t{\n\t\t{\n"));
  EXPECT_THAT(conditional, HasSubstr("\tif (!BOOL_BIT(140))\n\t{\n"));
  // A conditional ending exec ends the shader only when its condition holds.
  EXPECT_THAT(conditional, HasSubstr("\tif (!gAlt)\n\t{\n\t\t{\n\t\t\tint aluAddress = a0;\n\t\t\toC0.xyzw = max(r6.xyzw, r6.xyzw);\n\t\t}\n"
                                     "\t\t[branch] if (g_SpecConstants()"));
  // The return sits inside the condition's braces, and the next exec follows them. Outside, it
  // would cut off the rest of the shader.
  EXPECT_THAT(conditional, HasSubstr("\t\toC0 *= g_ColorOutputScale[0];\n\t\treturn;\n\t}\n\tif (BOOL_BIT(141))\n"));
  // A predicated exec runs only when p0 matches its condition, though its instructions carry no predicate.
  const std::string predicated = fixtureBody("ps_cf_predicated_exec");
  EXPECT_THAT(predicated, HasSubstr("\tif (p0)\n\t{\n\t\t{\n\t\t\tfloat4 aluVectorSource = r5;\n"));
  EXPECT_THAT(predicated, HasSubstr("\tif (!p0)\n\t{\n\t\t{\n\t\t\tfloat4 aluVectorSource = r6;\n"));
  // Jump on the predicate, structured: the block runs when the jump is not taken.
  EXPECT_THAT(predicated, HasSubstr("\t}\n\tif (!p0)\n\t{\n\t\t{\n\t\t\tfloat4 aluVectorSource = r7;\n"));
  // Calls, returns, allocations, nops and an empty exec write nothing.
  const std::string quiet = fixtureBody("ps_cf_quiet");
  // Position 1 is directly behind the body's first character, so the export block comes first and
  // the quiet entries before it left no text.
  EXPECT_EQ(quiet.find("\t{\n\t\tint aluAddress = a0;\n\t\toC0.xyzw = max(r1.xyzw, r1.xyzw);\n\t}\n"), 1u) << quiet;
}

TEST(FallbackForm, ProgramCounterLoopWithSeparateLoopCounters) {
  const ShaderRecompiler r = translate(fixture("ps_cf_fallback").bytes);
  EXPECT_FALSE(r.structuredOutput);
  const std::string text = bodyOf(r.out);
  // The four components of each vector serve as a stack for nested loops, with the innermost loop
  // in x. Case labels are control-flow node numbers, and pc holds the next one to run.
  EXPECT_THAT(text, HasSubstr("\n\tuint pc = 0;\n\tuint4 loopItStack = 0;\n\tint4 aLStack = 0;\n\twhile (true)\n\t{\n\t\tswitch (pc)\n\t\t{\n\t\tcase 0:\n"));
  // Loop starts skip a zero count, save aL and start a counter; loop ends count iterations, not aL steps.
  EXPECT_THAT(text, HasSubstr("\t\tcase 1:\n\t\t\tif (LOOP_COUNT(0x3u) == 0)\n\t\t\t{\n\t\t\t\tpc = 6;\n\t\t\t\tcontinue;\n\t\t\t}\n"
                              "\t\t\tloopItStack = uint4(0, loopItStack.xyz);\n\t\t\taLStack = int4(aL, aLStack.xyz);\n"
                              "\t\t\taL = LOOP_START(0x3u);\n\t\tcase 2:\n"));
  // The loop starts at node 1, so another pass resumes at 2, behind the set-up; returning to 1
  // would push a second time and reset the counter. When the loop is done, the code pops both
  // stacks and falls through to case 6.
  EXPECT_THAT(text, HasSubstr("\t\tcase 5:\n\t\t\taL += LOOP_STEP(0x3u);\n\t\t\tloopItStack.x += 1;\n"
                              "\t\t\tif (loopItStack.x < LOOP_COUNT(0x3u) && p0)\n\t\t\t{\n\t\t\t\tpc = 2;\n\t\t\t\tcontinue;\n\t\t\t}\n"
                              "\t\t\taL = aLStack.x;\n\t\t\tloopItStack = uint4(loopItStack.yzw, 0);\n\t\t\taLStack = int4(aLStack.yzw, 0);\n\t\tcase 6:\n"));
  EXPECT_THAT(text, HasSubstr("\t\tcase 9:\n\t\t\tif (BOOL_BIT(128))\n\t\t\t{\n\t\t\t\tpc = 0;\n\t\t\t\tcontinue;\n\t\t\t}\n"
                              "\t\tcase 10:\n\t\t\tif (!BOOL_BIT(129))\n\t\t\t{\n\t\t\t\tpc = 12;\n\t\t\t\tcontinue;\n\t\t\t}\n"
                              "\t\tcase 11:\n\t\t\tpc = 12;\n\t\t\tcontinue;\n\t\tcase 12:\n\t\t\tif (BOOL_BIT(128))\n\t\t\t{\n"));
  EXPECT_THAT(text, HasSubstr("\t\t\t\toC0 *= g_ColorOutputScale[0];\n\t\t\tbreak;\n\t\t\t}\n\t\tcase 13:\n"));
  // A break inside the switch leaves only the switch and meets the break behind it, which ends the
  // while loop and so the shader. A jump must therefore set pc and use continue to go round again.
  EXPECT_TRUE(text.ends_with("\t\t\tbreak;\n\t\t\tbreak;\n\t\t}\n\t\tbreak;\n\t}\n}")) << text.substr(text.size() - 80);
  EXPECT_THAT(translate(fixture("vs_fallback").bytes).out, HasSubstr("switch (pc)"));
  // A loop-less fallback keeps no loop state.
  Program p;
  p.exec({alu(Alu{.vectorOp = 0, .vectorDest = 5, .vectorMask = 1, .src = {temp(5), temp(1), temp(0)}})});
  // Jumping back to entry 0 cannot be written as an if block, so this program takes the fallback
  // form although it has no loop.
  p.add(cfJump(0, false, false, 128, true, true));
  p.exec({alu(Alu{.vectorOp = 2, .vectorMask = 0xF, .isExport = true, .src = {temp(5), temp(5), temp(0)}})}, 2);
  ContainerPlan plan = pixelShaderPlan();
  plan.microcode = p.microcode();
  const std::string loopless = translate(encode(plan).bytes).out;
  EXPECT_THAT(loopless, HasSubstr("\n\tuint pc = 0;\n\twhile (true)\n"));
  EXPECT_THAT(loopless, Not(HasSubstr("loopItStack")));
}

TEST(ControlFlow, ProgramEndsAtTheFirstInstructionSlot) {
  // Three control-flow slots, then the instructions: the walk reads exactly the six control-flow entries.
  Program p;
  for (int i = 0; i < 5; ++i) p.exec({alu(Alu{.vectorOp = 0, .vectorDest = 5, .vectorMask = 1, .src = {temp(5), temp(1), temp(0)}})});
  p.exec({alu(Alu{.vectorOp = 2, .vectorMask = 0xF, .isExport = true, .src = {temp(5), temp(5), temp(0)}})}, 2);
  ContainerPlan plan = pixelShaderPlan();
  plan.microcode = p.microcode();
  const ShaderRecompiler r = translate(encode(plan).bytes);
  // Two entries share a slot, so five execs and the ending one fill three slots with no padding
  // between them and the instructions. Reading a seventh entry would take instruction bits for
  // control flow.
  EXPECT_EQ(r.nodes.size(), 6u);
}

TEST(ExitSequence, PixelShadersByOutputs) {
  const ShaderRecompiler colour = translate(fixture("ps_minimal").bytes);
  EXPECT_EQ(colour.specConstantsMask, 0xAu);
  EXPECT_THAT(colour.out, HasSubstr(
      "\t}\n\t[branch] if (g_SpecConstants() & (SPEC_CONSTANT_SOFT_PARTICLE_RGBA | SPEC_CONSTANT_SOFT_PARTICLE_ALPHA))\t{\t\tfloat varekSceneZ"));
  EXPECT_THAT(colour.out, HasSubstr("\t}\telse if (g_SpecConstants() & SPEC_CONSTANT_ALPHA_TO_COVERAGE)\t{\t\toC0.w *= 1.0 + "
                                    "computeMipLevel(pixelCoord) * 0.25;\n"));
  EXPECT_TRUE(colour.out.ends_with("\t}\toC0 *= g_ColorOutputScale[0];\n\treturn;\n}"));
  // Without colour output 0 the fading, alpha-test and coverage blocks stay and act on a local colour 0; the
  // debug views and the output scale have no output to change.
  for (const char* name : {"ps_depth_only", "ps_no_output"}) {
    const ShaderRecompiler r = translate(fixture(name).bytes);
    EXPECT_EQ(r.specConstantsMask, 0xAu) << name;
    // The exit code names oC0 whether or not the shader has that output, so a local of the same
    // name keeps it compiling and gives the alpha test a defined value, 0.0, when nothing was
    // exported.
    EXPECT_THAT(r.out, HasSubstr("\toKxMotion = kxMotionNdc(iKxMotionPrev, iKxMotionCur);\n\tfloat4 oC0 = 0.0;\n")) << name;
    EXPECT_THAT(r.out, HasSubstr("[branch] if (g_SpecConstants() & SPEC_CONSTANT_ALPHA_TEST)\t{\t\tclip(oC0.w - g_AlphaThreshold);\n")) << name;
    EXPECT_THAT(r.out, Not(HasSubstr("SV_Target0"))) << name;
    EXPECT_THAT(r.out, Not(HasSubstr("g_ColorOutputScale"))) << name;
    EXPECT_TRUE(r.out.ends_with("oC0.w = 0.5 + (oC0.w - g_AlphaThreshold) / max(fwidth(oC0.w), 1e-6);\n\t}\treturn;\n}")) << name;
  }
  // The depth-only shader's colour-0 export reaches the local, which the alpha test then reads.
  EXPECT_THAT(translate(fixture("ps_depth_only").bytes).out, HasSubstr("\toC0.xyzw = max(r2.xyzw, r2.xyzw);\n"));
  const std::string all = translate(fixture("ps_exports").bytes).out;
  EXPECT_THAT(all, HasSubstr("\toC0 *= g_ColorOutputScale[0];\n\toC1 *= g_ColorOutputScale[1];\n\toC2 *= g_ColorOutputScale[2];\n"
                             "\toC3 *= g_ColorOutputScale[3];\n\treturn;\n"));
  // The debug views depend on what the shader is: mode 1 for the shadow fixture, modes 6 to 8 for
  // the water one, and none for a shader that is neither.
  EXPECT_THAT(translate(fixture("ps_shadow").bytes).out,
              HasSubstr("\t}\t[branch] if (kxRtDebug() == 1) { oC0 = float4(frac(kxRtWorldPos(iKxLight.xyz) / 10.0), 1.0); }"));
  EXPECT_THAT(translate(fixture("ps_water").bytes).out,
              HasSubstr("\t}\t[branch] if (kxRtDebug() == 6 || kxRtDebug() == 7 || kxRtDebug() == 8) {"));
  EXPECT_THAT(all, Not(HasSubstr("kxRtDebug")));
}

TEST(ExitSequence, VertexShaders) {
  // Both offsets are multiplied by oPos.w because the hardware divides by w afterwards; without
  // the factor the shift on screen would vary with depth. This code has to stand before the
  // return, after the last export to oPos.
  EXPECT_THAT(translate(fixture("vs_basic").bytes).out,
              HasSubstr("\t}\n#ifdef VAREK_RECOMP\n\toPos.xy = oPos.xy * g_ScreenXform.xy + g_ScreenXform.zw * oPos.w;\n#endif\n"
                        "\toPos.xy += g_HalfPixelOffset * oPos.w;\n\toKxLight = float4(kxLight, 0.0);\n\treturn;\n}\n\n"));
}

}  // namespace
}  // namespace shadesmith::test
