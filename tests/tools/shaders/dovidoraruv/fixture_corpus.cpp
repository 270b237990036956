#include "fixture_corpus.h"

#include <stdexcept>

namespace shadesmith::test {

namespace {

using C = ContainerPlan::Constant;

// Vector operation into a temporary.
Alu vec(uint32_t op, uint32_t dest, std::string_view m, Source a, Source b = temp(0), Source c = temp(0)) {
  Alu i;
  i.vectorOp = op;
  i.vectorDest = dest;
  i.vectorMask = m.empty() ? 0 : mask(m);
  i.src[0] = a;
  i.src[1] = b;
  i.src[2] = c;
  return i;
}

// Scalar operation into a temporary; W and X both come from the third source.
Alu sca(uint32_t op, uint32_t dest, std::string_view m, Source s) {
  Alu i;
  i.scalarOp = op;
  i.scalarDest = dest;
  i.scalarMask = m.empty() ? 0 : mask(m);
  i.src[2] = s;
  return i;
}

// "mov" the console's way: max of a source with itself, here into an export.
Alu exportMove(uint32_t exportNumber, Source s, std::string_view m = "xyzw") {
  Alu i = vec(2, exportNumber, m, s, s);
  i.isExport = true;
  return i;
}

Alu exportScalar(uint32_t exportNumber, uint32_t scalarOp, Source s, std::string_view m) {
  Alu i = sca(scalarOp, exportNumber, m, s);
  i.vectorDest = exportNumber;
  i.isExport = true;
  return i;
}

// The execs of a straight program: groups of at most six, the last one ending the shader.
void straight(Program& p, const std::vector<Instruction>& instructions) {
  for (size_t i = 0; i < instructions.size(); i += 6) {
    const size_t end = std::min(instructions.size(), i + 6);
    p.exec({instructions.begin() + i, instructions.begin() + end}, end == instructions.size() ? 2 : 1);
  }
}

std::vector<uint8_t> finish(ContainerPlan plan, const Program& p) {
  plan.microcode = p.microcode();
  return encode(plan).bytes;
}

std::vector<uint8_t> psMinimal() {
  Program p;
  p.exec({alu(exportMove(0, temp(1)))}, 2);
  return finish(pixelShaderPlan(), p);
}

// Every vector opcode, with the masks that matter for each.
std::vector<uint8_t> psAluVector() {
  const Source a = temp(1, "xyzw"), b = temp(2, "wzyx"), k = constant(0), arr = constant(9, "yxwz");
  std::vector<Instruction> is;
  for (uint32_t op = 0; op <= 14; ++op) is.push_back(alu(vec(op, 5 + op % 6, op % 3 == 0 ? "xyzw" : op % 3 == 1 ? "xz" : "y", a, op % 2 ? k : b, arr)));
  is.push_back(alu(vec(15, 6, "xyzw", a, b)));   // dp4
  is.push_back(alu(vec(16, 7, "x", a, k)));      // dp3
  is.push_back(alu(vec(17, 8, "zw", a, b, k)));  // dp2add
  is.push_back(alu(vec(18, 9, "xyzw", temp(1, "zzxy"), temp(1, "yxzz"))));  // cube
  is.push_back(alu(vec(18, 10, "yw", temp(2, "zzxy"), temp(2, "yxzz"))));   // cube, sliced to yw
  is.push_back(alu(vec(19, 11, "w", b)));        // max4
  for (uint32_t op = 20; op <= 23; ++op) is.push_back(alu(vec(op, 12, op == 22 ? "" : "x", a, b)));  // setp_*_push
  for (uint32_t op = 24; op <= 27; ++op) is.push_back(alu(vec(op, 13, op == 24 ? "" : "xy", a, k)));  // kill_*
  is.push_back(alu(vec(28, 14, "xyzw", a, b)));  // dst
  is.push_back(alu(vec(28, 15, "yw", a, b)));    // dst, sliced
  is.push_back(alu(vec(29, 16, "x", a, b)));     // maxa with one component
  is.push_back(alu(vec(29, 17, "", a, b)));      // maxa with an empty mask
  is.push_back(alu(vec(0, 18, "xyzw", constant(40), temp(16))));  // a register neither named nor defined
  Alu sum = vec(0, 0, "xyzw", temp(5), temp(14));
  sum.isExport = true;
  is.push_back(alu(sum));
  Program p;
  straight(p, is);
  return finish(pixelShaderPlan(), p);
}

// Every scalar opcode.
std::vector<uint8_t> psAluScalar() {
  std::vector<Instruction> is;
  const Source s = temp(1, "xyzw");
  for (uint32_t op = 0; op <= 50; ++op) {
    if (op == 41 || (op >= 42 && op <= 47)) continue;
    is.push_back(alu(sca(op, 5 + op % 4, op % 2 ? "x" : "yz", op % 3 ? s : temp(2, "wzyx", true))));
  }
  for (uint32_t base : {42u, 44u, 46u}) {
    for (uint32_t tempReg : {6u, 13u}) {
      Alu a = scalarConstantTemp(base, constant(1, "xyzw"), tempReg, swizzle("y"));
      a.scalarDest = 7;
      a.scalarMask = mask("w");
      is.push_back(alu(a));
    }
  }
  is.push_back(alu(exportMove(0, temp(5))));
  Program p;
  straight(p, is);
  return finish(pixelShaderPlan(), p);
}

// Saturation, negation, absolute values, predication, relative addressing, constant forms, export masks.
std::vector<uint8_t> psAluModifiers() {
  ContainerPlan plan = pixelShaderPlan();
  plan.floatDefinitions = {{256 + 20, 5, {floatBits(1.0f), 0, floatBits(0.5f), floatBits(2.0f), floatBits(-1.0f)}}};
  std::vector<Instruction> is;
  Alu sat = vec(0, 5, "xyzw", temp(1, "xyzw", true), temp(0x80 | 2, "xxyy"));  // -r1 + abs(r2)
  sat.vectorSaturate = true;
  sat.scalarOp = 14;  // exp, saturated, into r5.w
  sat.scalarMask = mask("w");
  sat.scalarDest = 5;
  sat.scalarSaturate = true;
  sat.src[2] = temp(3, "zzzz");
  is.push_back(alu(sat));
  Alu absConst = vec(1, 6, "xy", constant(0), constant(9, "xyzw", true));  // abs(gColor) * -abs(gPalette(1))
  absConst.absoluteConstants = true;
  is.push_back(alu(absConst));
  for (bool condition : {true, false}) {
    Alu pred = vec(3, 7, "xyzw", temp(5), temp(6));
    pred.predicated = true;
    pred.condition = condition;
    is.push_back(alu(pred));
  }
  // The scalar half reads the temporary the vector half writes: it must see the value from before.
  Alu shared = vec(0, 8, "xyzw", temp(8), temp(1));
  shared.scalarOp = 2;
  shared.scalarDest = 9;
  shared.scalarMask = mask("x");
  shared.src[2] = temp(8, "wxyz");
  is.push_back(alu(shared));
  is.push_back(alu(vec(29, 10, "xyzw", temp(1, "wwww"), temp(2))));  // maxa: a0 from r1.w
  Alu rel = vec(0, 11, "xyzw", constant(8), constant(0));  // gPalette relative to aL, gColor relative to a0
  rel.relativeFirst = true;
  is.push_back(alu(rel));
  Alu relA0 = vec(0, 12, "xyzw", temp(1), constant(8));  // first source a temporary: bit 31 names the constant
  relA0.relativeFirst = true;
  relA0.relativeUsesA0 = true;
  is.push_back(alu(relA0));
  Alu relScalar = sca(5, 13, "x", constant(8, "wwww"));  // scalar relative addressing reads aluAddress
  relScalar.relativeFirst = true;
  relScalar.relativeUsesA0 = true;
  is.push_back(alu(relScalar));
  is.push_back(alu(vec(0, 14, "xyzw", constant(20), constant(21))));  // c20 and c21 are defined by the shader
  is.push_back(alu(vec(0, 15, "xyzw", constant(10), constant(11))));  // gPalette(2), gPalette(3)
  Alu overlap = exportMove(0, temp(5));
  overlap.scalarOp = 0;  // adds into x: both units name x, so x becomes 1.0
  overlap.scalarMask = mask("xw");
  overlap.src[2] = temp(6);
  is.push_back(alu(overlap));
  Alu fill = exportMove(0, temp(7), "xy");
  fill.exportFill = true;
  is.push_back(alu(fill));
  Program p;
  straight(p, is);
  return finish(plan, p);
}

std::vector<uint8_t> psExports() {
  ContainerPlan plan = pixelShaderPlan();
  plan.outputMask = 0x1F;
  std::vector<Instruction> is;
  for (uint32_t n = 0; n < 4; ++n) is.push_back(alu(exportMove(n, temp(1 + n % 3))));
  is.push_back(alu(exportMove(61, temp(2), "xyzw")));  // depth takes x only
  is.push_back(alu(exportScalar(61, 11, temp(3), "xy")));
  is.push_back(alu(exportMove(5, temp(1))));  // no such output: dropped
  Alu dst = vec(28, 1, "xyzw", temp(1), temp(2));  // dst beside a scalar write to w: whole sources, sliced result
  dst.isExport = true;
  dst.scalarOp = 0;
  dst.scalarMask = mask("w");
  dst.src[2] = temp(3);
  is.push_back(alu(dst));
  Program p;
  straight(p, is);
  return finish(plan, p);
}

std::vector<uint8_t> psDepthOnly() {
  ContainerPlan plan = pixelShaderPlan();
  plan.outputMask = 0x10;
  Program p;
  p.exec({alu(exportMove(61, temp(1), "x")), alu(exportMove(0, temp(2)))}, 2);  // oC0 is not declared
  return finish(plan, p);
}

std::vector<uint8_t> psNoOutput() {
  ContainerPlan plan = pixelShaderPlan();
  plan.outputMask = 0;
  Program p;
  p.exec({alu(vec(25, 5, "", temp(1), constant(0)))}, 2);
  return finish(plan, p);
}

std::vector<uint8_t> psTexture() {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back(C{"gDiffuse", kSampler, 0});
  plan.constants.push_back(C{"gVolume", kSampler, 1});
  plan.constants.push_back(C{"gEnv", kSampler, 2});
  plan.constants.push_back(C{"gLut", kSampler, 4});
  std::vector<Instruction> is;
  is.push_back(fetch(TextureFetch{1, 5, 1, 0, "xy", selectors("xyzw"), 1, -3, 5, 1, 2, 1, 3}));
  is.push_back(fetch(TextureFetch{19, 6, 1, 0, "yx", selectors("xy__"), 1, 2, -1}));
  is.push_back(fetch(TextureFetch{1, 7, 2, 1, "xyz", selectors("zyx1"), 2}));
  is.push_back(fetch(TextureFetch{19, 8, 2, 1, "zyx", selectors("x0__"), 2}));
  is.push_back(alu(vec(18, 9, "xyzw", temp(2, "zzxy"), temp(2, "yxzz"))));
  is.push_back(fetch(TextureFetch{1, 10, 9, 2, "xyw", selectors("xyzw"), 3}));
  is.push_back(fetch(TextureFetch{19, 11, 9, 2, "xyw", selectors("_y__"), 3}));
  is.push_back(fetch(TextureFetch{1, 12, 1, 4, "x", selectors("xxxx"), 0}));
  is.push_back(fetch(TextureFetch{19, 13, 1, 4, "y", selectors("x___"), 0}));
  is.push_back(fetch(TextureFetch{1, 14, 1, 3, "xy", selectors("wzyx"), 1}));  // slot 3 has no sampler constant
  is.push_back(fetch(TextureFetch{1, 15, 1, 0, "xy", selectors("01__"), 1}));  // constants only
  is.push_back(fetch(TextureFetch{1, 16, 1, 0, "xy", selectors("____"), 1}));  // writes nothing
  TextureFetch predicated{1, 17, 1, 0, "xy", selectors("xyzw"), 1};
  predicated.predicated = true;
  is.push_back(fetch(predicated));
  predicated.condition = true;
  is.push_back(fetch(predicated));
  is.push_back(fetch(TextureFetch{2, 18, 1, 0, "xy", selectors("xyzw"), 1}));  // neither tfetch nor getWeights
  Alu sum = vec(0, 0, "xyzw", temp(5), temp(10));
  sum.isExport = true;
  is.push_back(alu(sum));
  Program p;
  straight(p, is);
  return finish(plan, p);
}

std::vector<uint8_t> psShadow() {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants = {C{"shadowMapOffsetScales", kFloat4, 10},
                    C{"depthBias_FadeRange_FalloffStart_FalloffRate", kFloat4, 11},
                    C{"g_ShadowMapTextureAtlas", kSampler, 0},
                    C{"samp_depth", kSampler, 1},
                    C{"env_map", kSampler, 2}};
  plan.floatDefinitions = {
      {256 + 4, 4, {floatBits(1.0f / 4096), floatBits(-2.0f / 4096), 0, 0}},  // a shadow sampling offset
      {256 + 5, 4, {floatBits(750.0f), floatBits(1.0f), 0, 0}},                // the fixed shadow range
      {256 + 6, 8, {floatBits(9.0f / 16384), 0, 0, 0, 0, 0, 0, 0}},            // too far for an offset; zeros
  };
  std::vector<Instruction> is;
  is.push_back(alu(vec(0, 5, "xyzw", constant(4), constant(5))));
  is.push_back(alu(vec(1, 6, "xyzw", constant(6), constant(10))));
  is.push_back(alu(vec(0, 7, "xyzw", constant(11), constant(7))));
  is.push_back(fetch(TextureFetch{1, 8, 1, 0, "xy", selectors("xyzw"), 1}));
  is.push_back(fetch(TextureFetch{1, 9, 1, 1, "xyz", selectors("xxxx"), 2}));
  is.push_back(fetch(TextureFetch{1, 10, 2, 2, "xyz", selectors("zyxw"), 3}));
  is.push_back(fetch(TextureFetch{1, 11, 2, 2, "xyz", selectors("xyzw"), 3}));
  Alu sum = vec(0, 0, "xyzw", temp(8), temp(10));
  sum.isExport = true;
  is.push_back(alu(sum));
  Program p;
  straight(p, is);
  return finish(plan, p);
}

std::vector<uint8_t> psWater(bool ownViewMatrix) {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants = {C{"gWaterSpec", kFloat4, 3}, C{"samp_env", kSampler, 5}};
  if (ownViewMatrix) plan.constants.push_back(C{"ViewInvMat", kFloat4, 12, 4});
  std::vector<Instruction> is;
  is.push_back(alu(vec(1, 5, "xyzw", temp(1), constant(3))));
  is.push_back(fetch(TextureFetch{1, 6, 5, 5, "xyz", selectors("zyxw"), 3}));
  is.push_back(fetch(TextureFetch{1, 7, 5, 5, "xyz", selectors("xyzw"), 3}));
  Alu sum = vec(0, 0, "xyzw", temp(6), temp(7));
  sum.isExport = true;
  is.push_back(alu(sum));
  Program p;
  straight(p, is);
  return finish(plan, p);
}

// Boolean constants, loop constants, definitions and an interpolator in the position register.
std::vector<uint8_t> psConstants() {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back(C{"gUseFog", kBool, 3});
  plan.constants.push_back(C{"gLoops", kInt4, 0});
  plan.positionRegister = 2;  // also Color0's register: the interpolator keeps it
  plan.interpolators.push_back(interpolator(5, 1, 2));  // a second interpolator into r2
  plan.floatDefinitions = {{256 + 30, 5, {floatBits(1), floatBits(2), floatBits(3), floatBits(4), floatBits(5), floatBits(6)}},
                           {256 + 30, 4, {floatBits(7), 0, 0, 0}}};  // c30 again: the later values win
  plan.integerDefinitions = {{8992, {0x00FF0A05u, 0x00010203u}}, {8992, {0x00000004u}}};
  Program p;
  p.exec({alu(vec(0, 5, "xyzw", constant(30), constant(31)))}, 3, 131, true);
  p.add(cfLoopStart(0));
  const uint32_t body = p.exec({alu(vec(0, 6, "xyzw", temp(6), constant(30)))});
  p.add(cfLoopEnd(0, body));
  p.exec({alu(exportMove(0, temp(5)))}, 2);
  return finish(plan, p);
}

std::vector<uint8_t> psNoTable() {
  ContainerPlan plan = pixelShaderPlan();
  plan.constantTable = false;
  plan.floatDefinitions = {{256, 4, {floatBits(0.25f), 0, 0, floatBits(1.0f)}}};
  Program p;
  p.exec({alu(vec(0, 5, "xyzw", temp(1), constant(0))), alu(exportMove(0, temp(5)))}, 2);
  return finish(plan, p);
}

Instruction step(uint32_t reg) { return alu(vec(0, reg, "xyzw", temp(reg), constant(0))); }

// if (!b) { A } B
std::vector<uint8_t> psIf() {
  Program p;
  p.exec({step(5)});
  p.add(cfJump(3, false, false, 128, true));
  p.exec({step(6)});
  p.exec({alu(exportMove(0, temp(5)))}, 2);
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back(C{"gFlag", kBool, 0});
  return finish(plan, p);
}

// if (...) { A } else { B } C, and a nested if whose block closes together with the outer one.
std::vector<uint8_t> psIfElse() {
  Program p;
  p.add(cfJump(3, false, false, 129, false));  // 0: to the else part
  p.exec({step(5)});                            // 1
  p.add(cfJump(6, true));                       // 2: over the else part
  p.add(cfJump(5, false, false, 130, true));    // 3: else part, nested if closing at 5
  p.exec({step(6)});                            // 4
  p.exec({step(7)});                            // 5
  p.exec({alu(exportMove(0, temp(5)))}, 2);     // 6
  return finish(pixelShaderPlan(), p);
}

std::vector<uint8_t> psNested() {
  Program p;
  p.add(cfJump(5, false, false, 128, false));  // 0: outer if, closes at 5
  p.add(cfJump(5, false, true));               // 1: inner if on the predicate, closes at 5 too
  p.exec({step(5)});                           // 2
  p.exec({step(6)}, 3, 131, false);            // 3: conditional exec inside
  p.exec({step(7)});                           // 4
  p.exec({alu(exportMove(0, temp(5)))}, 2);    // 5
  return finish(pixelShaderPlan(), p);
}

std::vector<uint8_t> psLoops() {
  ContainerPlan plan = pixelShaderPlan();
  plan.integerDefinitions = {{8992, {0x00020004u}}};  // loop constant 0: 4 iterations from 0, step 2
  Program p;
  p.add(cfLoopStart(0));                          // 0
  p.add(cfLoopStart(5));                          // 1: a loop constant the shader does not define
  const uint32_t inner = p.exec({alu(vec(0, 5, "xyzw", temp(5), constant(8)))});  // 2
  Alu setp = sca(27, 0, "", temp(5, "xxxx"));
  p.exec({alu(setp)});                            // 3
  p.add(cfLoopEnd(5, inner, true, true));         // 4: leaves when p0 is set
  p.add(cfLoopEnd(0, 1));                         // 5
  p.exec({alu(exportMove(0, temp(5)))}, 2);       // 6
  return finish(plan, p);
}

// Conditional execs, named and unnamed, and a conditional ending exec.
std::vector<uint8_t> psConditionalExec() {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back(C{"gAlt", kBool, 1});
  Program p;
  p.exec({step(5)}, 3, 129, true);
  p.exec({step(6)}, 13, 140, false);
  p.exec({alu(exportMove(0, temp(6)))}, 4, 129, false);
  p.exec({alu(exportMove(0, temp(5)))}, 14, 141, true);
  p.exec({alu(exportMove(0, temp(1)))}, 2);
  return finish(plan, p);
}

// Predicated execs whose instructions carry no predicate bits of their own.
std::vector<uint8_t> psPredicatedExec() {
  Program p;
  p.exec({alu(sca(29, 0, "", temp(1, "xxxx")))});
  p.exec({step(5)}, 5, 0, true);
  p.exec({step(6)}, 5, 0, false);
  p.add(cfJump(5, false, true, 0, true));  // 3: jump on the predicate
  p.exec({step(7)});                       // 4
  p.exec({alu(exportMove(0, temp(5)))}, 6, 0, false);  // 5
  p.exec({alu(exportMove(0, temp(6)))}, 2);
  return finish(pixelShaderPlan(), p);
}

// A backward jump forces the program-counter form; it carries loops with a step of 0 and nested loops.
std::vector<uint8_t> psFallback() {
  ContainerPlan plan = pixelShaderPlan();
  plan.integerDefinitions = {{8992, {0x00000003u, 0x00FF0502u, 0x00000000u}}};  // step 0; step -1; count 0
  Program p;
  p.exec({step(5)});                             // 0
  p.add(cfLoopStart(0));                         // 1
  p.add(cfLoopStart(1));                         // 2
  const uint32_t body = p.exec({step(6)});       // 3
  p.add(cfLoopEnd(1, body));                     // 4
  p.add(cfLoopEnd(0, 2, true, false));           // 5
  p.add(cfLoopStart(2));                         // 6: count 0, skipped
  const uint32_t skipped = p.exec({step(7)});    // 7
  p.add(cfLoopEnd(2, skipped));                  // 8
  p.add(cfJump(0, false, false, 128, true, true));  // 9: backward
  p.add(cfJump(12, false, false, 129, false));   // 10
  p.add(cfJump(12, true));                       // 11
  p.exec({alu(exportMove(0, temp(5)))}, 4, 128, true);  // 12
  p.exec({alu(exportMove(0, temp(6)))}, 2);      // 13
  return finish(plan, p);
}

// A jump out of a loop cannot be structured either.
std::vector<uint8_t> psEscapingLoop() {
  Program p;
  p.add(cfLoopStart(3));                     // 0
  p.exec({step(5)});                         // 1
  p.add(cfJump(4, false, true, 0, true));    // 2: leaves the loop
  p.add(cfLoopEnd(3, 1));                    // 3
  p.exec({alu(exportMove(0, temp(5)))}, 2);  // 4
  return finish(pixelShaderPlan(), p);
}

// Control-flow instructions that write nothing, and an exec with no instructions.
std::vector<uint8_t> psQuietControlFlow() {
  Program p;
  p.add(cfPlain(0));
  p.add(cfPlain(9));
  p.add(cfPlain(10));
  p.add(cfPlain(12));
  p.exec({});
  p.add(cfPlain(15));
  p.exec({alu(exportMove(0, temp(1)))}, 2);
  return finish(pixelShaderPlan(), p);
}

ContainerPlan vertexPlan() {
  ContainerPlan s;
  s.vertex = true;
  s.constants = {C{"gWorldViewProj", kFloat4, 0, 4}, C{"gLightDir", kFloat4, 4}, C{"gSkinning", kBool, 2}};
  s.interpolators = {interpolator(5, 0, 0), interpolator(10, 0, 0), interpolator(3, 0, 0)};
  return s;
}

// Fetch position, normal, texture coordinates and colour; transform; export position and interpolators.
std::vector<uint8_t> vsBasic() {
  ContainerPlan plan = vertexPlan();
  Program p;
  const uint32_t fetches = p.exec({fetch(VertexFetch{1, 0, 0, selectors("xyz1")}), fetch(VertexFetch{2, 0, 0}),
                                   fetch(VertexFetch{3, 0, 0, selectors("xy__")}), fetch(VertexFetch{4, 0, 0}),
                                   fetch(VertexFetch{5, 0, 0, selectors("yx01")})});
  std::vector<Instruction> is;
  for (uint32_t c = 0; c < 4; ++c) {
    Alu row = vec(15, 62, std::string_view("xyzw").substr(c, 1), temp(1), constant(c));
    row.isExport = true;
    is.push_back(alu(row));
  }
  Alu uv = exportMove(0, temp(3), "xy");
  uv.exportFill = true;
  is.push_back(alu(uv));
  is.push_back(alu(exportMove(1, temp(4))));
  is.push_back(alu(vec(16, 6, "x", temp(2), constant(4))));
  p.exec({is.begin(), is.begin() + 6});
  p.exec({is[6]});
  p.exec({alu(exportMove(2, temp(6)))}, 3, 2, true);
  p.exec({alu(exportMove(62, temp(1), "w"))}, 2);
  plan.vertexElements = {vertexElement(0, 0, p.instructionSlot(fetches, 0)), vertexElement(3, 0, p.instructionSlot(fetches, 1)),
                         vertexElement(5, 0, p.instructionSlot(fetches, 2)), vertexElement(10, 0, p.instructionSlot(fetches, 3)),
                         vertexElement(5, 0, p.instructionSlot(fetches, 4))};  // TexCoord0 again, another key
  return finish(plan, p);
}

// Dot products against the shadow-map axes feed the light output.
std::vector<uint8_t> vsLight() {
  ContainerPlan plan = vertexPlan();
  plan.constants.push_back(C{"shadowMapU", kFloat4, 8});
  plan.constants.push_back(C{"shadowMapV", kFloat4, 9});
  plan.constants.push_back(C{"shadowMapZ", kFloat4, 10});
  Program p;
  const uint32_t fetches = p.exec({fetch(VertexFetch{1, 0, 0})});
  std::vector<Instruction> is;
  for (uint32_t c = 0; c < 3; ++c) is.push_back(alu(vec(15, 5, std::string_view("xyz").substr(c, 1), temp(1), constant(8 + c))));
  Alu pos = exportMove(62, temp(1));
  is.push_back(alu(pos));
  p.exec(is, 2);
  plan.vertexElements = {vertexElement(0, 0, p.instructionSlot(fetches, 0))};
  return finish(plan, p);
}

// The shader fetches its own vertices.
std::vector<uint8_t> vsInstanced() {
  ContainerPlan plan = vertexPlan();
  plan.constants.push_back(C{"instance_data", kFloat4, 20, 4});
  Program p;
  VertexFetch position{1, 0, 0};
  position.rounded = true;
  VertexFetch normal{2, 0, 0, selectors("xyz_")};
  normal.reusesIndex = true;
  VertexFetch uv{3, 0, 1, selectors("xy__")};
  const uint32_t fetches = p.exec({fetch(position), fetch(normal), fetch(uv)});
  p.exec({alu(exportMove(62, temp(1))), alu(exportMove(0, temp(3))), alu(exportMove(2, temp(2)))}, 2);
  plan.vertexElements = {vertexElement(0, 0, p.instructionSlot(fetches, 0)), vertexElement(3, 0, p.instructionSlot(fetches, 1)),
                         vertexElement(5, 0, p.instructionSlot(fetches, 2))};
  return finish(plan, p);
}

// Every input usage the Vulkan buffer layout places, including the pair the plain layout puts on one location.
std::vector<uint8_t> vsInputs() {
  ContainerPlan plan = vertexPlan();
  const std::pair<uint32_t, uint32_t> inputs[] = {{0, 0}, {5, 7}, {0, 1}, {5, 4}, {5, 9}, {2, 0},
                                                  {1, 0}, {6, 0}, {7, 0}, {3, 1}, {10, 1}, {0, 3}};
  Program p;
  std::vector<uint32_t> execs;
  std::vector<Instruction> group;
  for (size_t i = 0; i < std::size(inputs); ++i) {
    group.push_back(fetch(VertexFetch{uint32_t(1 + i), 0, 0}));
    if (group.size() == 6 || i + 1 == std::size(inputs)) {
      execs.push_back(p.exec(group));
      group.clear();
    }
  }
  Alu sum = vec(0, 62, "xyzw", temp(1), temp(3));
  sum.isExport = true;
  p.exec({alu(sum), alu(exportMove(0, temp(12)))}, 2);
  for (size_t i = 0; i < std::size(inputs); ++i) {
    plan.vertexElements.push_back(vertexElement(inputs[i].first, inputs[i].second, p.instructionSlot(execs[i / 6], uint32_t(i % 6))));
  }
  return finish(plan, p);
}

std::vector<uint8_t> vsFallback() {
  ContainerPlan plan = vertexPlan();
  Program p;
  const uint32_t fetches = p.exec({fetch(VertexFetch{1, 0, 0})});  // 0
  p.add(cfLoopStart(4));                                          // 1
  const uint32_t body = p.exec({alu(vec(0, 1, "xyzw", temp(1), constant(4)))});  // 2
  p.add(cfLoopEnd(4, body));                                      // 3
  p.add(cfJump(2, false, false, 2, true, true));                 // 4: backward
  p.exec({alu(exportMove(62, temp(1)))}, 2);                      // 5
  plan.vertexElements = {vertexElement(0, 0, p.instructionSlot(fetches, 0))};
  return finish(plan, p);
}

// Vertex texture fetch: no pixel coordinate, but the cube state.
std::vector<uint8_t> vsTexture() {
  ContainerPlan plan = vertexPlan();
  plan.constants.push_back(C{"gHeight", kSampler, 0});
  plan.constants.push_back(C{"gSky", kSampler, 1});
  Program p;
  const uint32_t fetches = p.exec({fetch(VertexFetch{1, 0, 0})});
  p.exec({fetch(TextureFetch{1, 2, 1, 0, "xy", selectors("xxxx"), 1}),
          alu(vec(18, 3, "xyzw", temp(1, "zzxy"), temp(1, "yxzz"))),
          fetch(TextureFetch{1, 4, 3, 1, "xyw", selectors("xyzw"), 3}),
          alu(vec(0, 1, "xyzw", temp(1), temp(2))),
          alu(exportMove(62, temp(1))), alu(exportMove(1, temp(4)))}, 2);
  plan.vertexElements = {vertexElement(0, 0, p.instructionSlot(fetches, 0))};
  return finish(plan, p);
}

// Counted loops whose sum shows how often each ran: a step of 0, a count of 0, and an inner loop that must give
// the outer loop its aL back. With `fallback` a backward jump that is never taken forces the program-counter form.
std::vector<uint8_t> psLoopSum(bool fallback) {
  ContainerPlan plan = pixelShaderPlan();
  // 3 from 0 step 0; count 0; 2 from 1 step 2; 2 from 4 step 1.
  plan.integerDefinitions = {{8992, {0x00000003u, 0x00000000u, 0x00020102u, 0x00010402u}}};
  const auto accumulate = [](uint32_t reg, Source s, bool relative) {
    Alu a = vec(0, reg, "xyzw", temp(reg), s);
    a.relativeFirst = relative;  // the first source is a temporary, so bit 31 marks the second
    return alu(a);
  };
  Program p;
  p.add(cfLoopStart(0));                                    // 0
  const uint32_t first = p.exec({accumulate(5, constant(0), false)});  // 1
  p.add(cfLoopEnd(0, first));                               // 2
  p.add(cfLoopStart(1));                                    // 3
  const uint32_t never = p.exec({accumulate(5, constant(1), false)});  // 4
  p.add(cfLoopEnd(1, never));                               // 5
  p.add(cfLoopStart(3));                                    // 6
  p.add(cfLoopStart(2));                                    // 7
  const uint32_t inner = p.exec({accumulate(6, constant(8), true)});   // 8: c[8 + aL]
  p.add(cfLoopEnd(2, inner));                               // 9
  p.exec({accumulate(7, constant(8), true)});               // 10: c[8 + aL] with the outer aL
  p.add(cfLoopEnd(3, inner - 1));                           // 11
  if (fallback) p.add(cfJump(0, false, false, 128, true, true));  // never taken: the bool constants are clear
  Alu sum = vec(0, 5, "xyzw", temp(5), temp(6));
  Alu out = vec(0, 0, "xyzw", temp(5), temp(7));
  out.isExport = true;
  p.exec({alu(sum), alu(out)}, 2);
  return finish(plan, p);
}

// The predicate and the address register from partial masks: setp_eq_push sets p0 from the w components and its
// result from the x components; maxa with an x mask still takes a0 from w.
std::vector<uint8_t> psPredicateAndAddress() {
  Program p;
  Alu maxa = vec(29, 8, "x", constant(5), constant(5));
  Alu predicated = vec(0, 7, "xyzw", temp(7), constant(4));
  predicated.predicated = true;
  predicated.condition = true;
  Alu relative = vec(0, 9, "xyzw", temp(9), constant(8));
  relative.relativeFirst = true;
  relative.relativeUsesA0 = true;
  p.exec({alu(vec(20, 6, "xyzw", constant(2), constant(3))), alu(predicated), alu(maxa), alu(relative),
          alu(vec(0, 10, "xyzw", temp(6), temp(7)))});
  Alu out = vec(0, 0, "xyzw", temp(10), temp(9));
  out.isExport = true;
  p.exec({alu(out)}, 2);
  return finish(pixelShaderPlan(), p);
}

// A full-screen triangle from the vertex index: three clip positions in the vertex constants c0..c2.
std::vector<uint8_t> vsFullscreen() {
  ContainerPlan plan;
  plan.vertex = true;
  Alu position = vec(2, 62, "xyzw", constant(0), constant(0));
  position.isExport = true;
  position.relativeFirst = true;
  position.relativeSecond = true;
  position.relativeUsesA0 = true;
  Program p;
  p.exec({alu(vec(29, 1, "", temp(0, "xxxx"), temp(0))), alu(position)}, 2);  // a0 = vertex index
  return finish(plan, p);
}

std::vector<Fixture> buildCorpus() {
  return {
      {"ps_minimal", false, psMinimal()},
      {"ps_alu_vector", false, psAluVector()},
      {"ps_alu_scalar", false, psAluScalar()},
      {"ps_alu_modifiers", false, psAluModifiers()},
      {"ps_exports", false, psExports()},
      {"ps_depth_only", false, psDepthOnly()},
      {"ps_no_output", false, psNoOutput()},
      {"ps_texture", false, psTexture()},
      {"ps_shadow", false, psShadow()},
      {"ps_water", false, psWater(false)},
      {"ps_water_view_matrix", false, psWater(true)},
      {"ps_constants", false, psConstants()},
      {"ps_no_table", false, psNoTable()},
      {"ps_cf_if", false, psIf()},
      {"ps_cf_if_else", false, psIfElse()},
      {"ps_cf_nested", false, psNested()},
      {"ps_cf_loops", false, psLoops()},
      {"ps_cf_conditional_exec", false, psConditionalExec()},
      {"ps_cf_predicated_exec", false, psPredicatedExec()},
      {"ps_cf_fallback", false, psFallback()},
      {"ps_cf_escaping_loop", false, psEscapingLoop()},
      {"ps_cf_quiet", false, psQuietControlFlow()},
      {"ps_loop_sum", false, psLoopSum(false)},
      {"ps_loop_sum_fallback", false, psLoopSum(true)},
      {"ps_predicate_address", false, psPredicateAndAddress()},
      {"vs_basic", true, vsBasic()},
      {"vs_light", true, vsLight()},
      {"vs_instanced", true, vsInstanced()},
      {"vs_inputs", true, vsInputs()},
      {"vs_fallback", true, vsFallback()},
      {"vs_texture", true, vsTexture()},
      {"vs_fullscreen", true, vsFullscreen()},
  };
}

}  // namespace

ContainerPlan pixelShaderPlan() {
  ContainerPlan s;
  s.constants = {C{"gColor", kFloat4, 0}, C{"gBlend", kFloat4, 1}, C{"gPalette", kFloat4, 8, 4}};
  s.interpolators = {interpolator(5, 0, 1), interpolator(10, 0, 2), interpolator(3, 1, 3)};
  s.positionRegister = 4;
  s.outputMask = 1;
  return s;
}

const std::vector<Fixture>& fixtureCorpus() {
  static const std::vector<Fixture> corpus = buildCorpus();
  return corpus;
}

const Fixture& fixture(const std::string& name) {
  for (const Fixture& f : fixtureCorpus()) {
    if (f.name == name) return f;
  }
  throw std::invalid_argument("no fixture " + name);
}

}  // namespace shadesmith::test
