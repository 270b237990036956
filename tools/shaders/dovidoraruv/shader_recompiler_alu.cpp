// ALU translation: one co-issued vector and scalar operation becomes a block of HLSL statements.
#include "shader_recompiler.h"

namespace shadesmith {

namespace {

constexpr std::string_view kMaskLetters = "xyzw";

std::string maskLetters(uint32_t mask) {
  std::string letters;
  for (uint32_t c = 0; c < 4; ++c) {
    if ((mask >> c) & 1) letters += kMaskLetters[c];
  }
  return letters;
}

// The opcode field is 5 bits wide, so this turns away only 30 and 31, which have no case in the
// vector switch.
bool knownVectorOpcode(uint32_t op) { return op <= 29; }
// 41 is a gap in the numbering and has no case in the scalar switch. Letting it through would
// leave the expression empty and emit "ps = ;".
bool knownScalarOpcode(uint32_t op) { return op <= 50 && op != 41; }

}  // namespace

// Takes three host-order words. The emitted order matters: vector-side clip, p0 and a0 first, then
// the vector write, then ps, then the scalar write, export constants and the scalar clip. The
// opcode and export checks throw before anything is appended to out. A vertex shader needs
// interpolators filled beforehand, a pixel shader outputMask.
void ShaderRecompiler::translateAlu(const uint32_t* w) {
  const uint32_t vectorDest = w[0] & 0x3F;
  const uint32_t scalarDest = (w[0] >> 8) & 0x3F;
  const bool exportFill = (w[0] >> 14) & 1;
  const bool isExport = (w[0] >> 15) & 1;
  uint32_t vectorMask = (w[0] >> 16) & 0xF;
  uint32_t scalarMask = (w[0] >> 20) & 0xF;
  const bool vectorSaturate = (w[0] >> 24) & 1;
  const bool scalarSaturate = (w[0] >> 25) & 1;
  const uint32_t scalarOp = w[0] >> 26;
  const bool condition = (w[1] >> 27) & 1;
  const bool predicated = (w[1] >> 28) & 1;
  const uint32_t vectorOp = (w[2] >> 24) & 0x1F;
  // The console's compiler never emits these; there is nothing faithful to translate them into.
  if (!knownVectorOpcode(vectorOp)) throw TranslationError(fmt::format("unknown vector ALU opcode {}", vectorOp));
  if (!knownScalarOpcode(scalarOp)) throw TranslationError(fmt::format("unknown scalar ALU opcode {}", scalarOp));

  // Export naming. Outputs the signature does not declare have no name and their writes are dropped: writing the
  // temporary of the same number would clobber live data, and an empty name does not compile.
  std::string exportName;
  // Only the stores to the export are suppressed. Updates to ps, p0 and a0 and the clip statements
  // are still emitted, because later instructions or the pixel's fate can depend on them.
  bool dropWrites = false;
  if (isExport) {
    if (isPixelShader) {
      // Colour 0 always has a name: the output, or the local that stands in for it.
      if (vectorDest <= 3 && (vectorDest == 0 || ((outputMask >> vectorDest) & 1))) {
        exportName = fmt::format("oC{}", vectorDest);
      } else if (vectorDest == 61 && ((outputMask >> 4) & 1)) {
        // Bits 0 to 3 of outputMask stand for the colours and bit 4 for depth. With 0x13, oC0, oC1
        // and oDepth are written and exports 2 and 3 are dropped.
        exportName = "oDepth";
        // Depth is one component; only x of either unit reaches it.
        vectorMask &= 1;
        scalarMask &= 1;
      } else {
        dropWrites = true;
      }
    } else if (vectorDest == 62) {
      exportName = "oPos";
    } else {
      const auto found = interpolators.find(vectorDest);
      if (found == interpolators.end()) throw TranslationError(fmt::format("vertex export {} has no declared output", vectorDest));
      exportName = found->second;
    }
  }
  uint32_t words[3] = {w[0], w[1], w[2]};
  // Operand text is built from this copy, so it must carry the masks as narrowed for depth: a
  // vector mask of 0xF becomes 1 in bits 16 to 19. In the other cases the word comes out
  // unchanged.
  words[0] = (words[0] & ~0x00FF0000u) | vectorMask << 16 | scalarMask << 20;
  const uint32_t* iw = words;

  if (predicated) {
    line("if ({}p0)", condition ? "" : "!");
    // Doubled braces are the fmt escape for a single brace in the output.
    line("{{");
    ++indentLevel;
  }
  // A block per instruction keeps the locals declared below from clashing with those of the next
  // instruction.
  line("{{");
  ++indentLevel;
  aluVectorSource_ = false;
  // The scalar half is emitted after the vector write but must read registers as they stood before
  // the instruction, so the old destination is saved. An export overwrites no register and needs
  // no copy.
  if (!isExport && vectorMask != 0) {
    line("float4 aluVectorSource = r{};", vectorDest);
    aluVectorSource_ = true;
  }
  // Snapshot of a0, because opcode 29 below changes a0 before the remaining operands are read.
  line("int aluAddress = a0;");

  const auto A = [&] { return aluOperand(iw, AluOperandKind::VectorSrc1); };
  const auto B = [&] { return aluOperand(iw, AluOperandKind::VectorSrc2); };
  const auto C = [&] { return aluOperand(iw, AluOperandKind::VectorSrc3); };
  // The two opcode families order their comparisons differently, so the tables can't be merged:
  // index 2 is ">=" for opcode 26 but ">" for opcode 22.
  static constexpr const char* kCompare[4] = {"==", ">", ">=", "!="};
  static constexpr const char* kPushCompare[4] = {"==", "!=", ">", ">="};

  // clip discards the pixel on a negative argument. This sits ahead of the register write so that
  // both sources still hold their old values, and outside the mask test so that it happens even
  // when nothing is stored.
  if (vectorOp >= 24 && vectorOp <= 27) line("clip(any({} {} {}) ? -1 : 1);", A(), kCompare[vectorOp - 24], B());
  if (vectorOp >= 20 && vectorOp <= 23) {
    // The predicate comes from the w components of both sources, the result from their x components.
    line("p0 = {} == 0.0 && {} {} 0.0;", aluOperand(iw, AluOperandKind::VectorSrc1, 8),
         aluOperand(iw, AluOperandKind::VectorSrc2, 8), kPushCompare[vectorOp - 20]);
  } else if (vectorOp == 29) {
    // Adding 0.5 before floor rounds to the nearest integer: 2.5 gives 3, and 300 is held at 255.
    // It is emitted before the vector result, which may overwrite the source register.
    line("a0 = (int)clamp(floor({} + 0.5), -256.0, 255.0);", aluOperand(iw, AluOperandKind::VectorSrc1, 8));
  }

  // For an export, a component set in both masks means the constant 1.0, so neither unit stores it
  // here; the loop near the end does. For registers the masks are independent, since each unit has
  // its own destination.
  const uint32_t vectorSet = isExport ? vectorMask & ~scalarMask : vectorMask;
  if (vectorSet != 0 && !dropWrites) {
    std::string expression;
    // Results that are not component-wise in the sources are sliced to the written components, so that a mask
    // such as yw takes the y and w of the result rather than its first two.
    const std::string slice = vectorSet == 0xF ? "" : "." + maskLetters(vectorSet);
    switch (vectorOp) {
      case 0: expression = fmt::format("{} + {}", A(), B()); break;
      case 1: expression = fmt::format("{} * {}", A(), B()); break;
      case 2: expression = fmt::format("max({}, {})", A(), B()); break;
      case 3: expression = fmt::format("min({}, {})", A(), B()); break;
      case 4: expression = fmt::format("{} == {}", A(), B()); break;
      case 5: expression = fmt::format("{} > {}", A(), B()); break;
      case 6: expression = fmt::format("{} >= {}", A(), B()); break;
      case 7: expression = fmt::format("{} != {}", A(), B()); break;
      case 8: expression = fmt::format("frac({})", A()); break;
      case 9: expression = fmt::format("trunc({})", A()); break;
      case 10: expression = fmt::format("floor({})", A()); break;
      case 11: expression = fmt::format("{} * {} + {}", A(), B(), C()); break;
      case 12: expression = fmt::format("select({} == 0.0, {}, {})", A(), B(), C()); break;
      case 13: expression = fmt::format("select({} >= 0.0, {}, {})", A(), B(), C()); break;
      case 14: expression = fmt::format("select({} > 0.0, {}, {})", A(), B(), C()); break;
      // Same text as 15; any difference in operand width has to come from aluOperand, which is
      // given the same instruction words. The dot product is a single value that HLSL spreads over
      // the written components, so no slice is added.
      case 15: expression = fmt::format("dot({}, {})", A(), B()); break;
      case 16: expression = fmt::format("dot({}, {})", A(), B()); break;
      case 17: expression = fmt::format("dot({}, {}) + {}", A(), B(), C()); break;
      case 18: {
        const uint32_t swizzle = (w[1] >> 16) & 0xFF;
        // Swizzle fields are relative to their position: the 2-bit field is added to p modulo 4. A
        // field of 0 therefore means the component itself, and field 2 at position 3 selects y.
        const auto letter = [&](uint32_t p) { return kMaskLetters[(p + ((swizzle >> (2 * p)) & 3)) & 3]; };
        const bool abs = (w[2] >> 23) & 1;
        // The direction is taken from positions 2, 3 and 0 of the first source, with position 0
        // repeated as a fourth letter. A swizzle byte of 0xA6 gives xyzz. Negation is applied
        // outside abs.
        expression = fmt::format("cube({}{}r{}.{}{}{}{}{}, cubeMapData){}", (w[1] >> 26) & 1 ? "-" : "", abs ? "abs(" : "",
                                 (w[2] >> 16) & 0x3F, letter(2), letter(3), letter(0), letter(0), abs ? ")" : "", slice);
        break;
      }
      case 19: expression = fmt::format("max4({})", A()); break;
      case 20: case 21: case 22: case 23:
        // Uses the x components only, matching the w test that set p0 above. For opcode 20, A.x =
        // 0 with B.x = 0 gives 0, while A.x = 2 gives 3.
        expression = fmt::format("({} == 0.0 && {} {} 0.0) ? 0.0 : {} + 1.0", aluOperand(iw, AluOperandKind::VectorSrc1, 1),
                                 aluOperand(iw, AluOperandKind::VectorSrc2, 1), kPushCompare[vectorOp - 20],
                                 aluOperand(iw, AluOperandKind::VectorSrc1, 1));
        break;
      case 24: case 25: case 26: case 27:
        expression = fmt::format("any({} {} {})", A(), kCompare[vectorOp - 24], B());
        break;
      case 28: expression = fmt::format("dst({}, {}){}", A(), B(), slice); break;
      case 29: expression = fmt::format("max({}, {})", A(), B()); break;
    }
    indent();
    if (isExport) {
      out += exportName;
      out += '.';
    } else {
      fmt::format_to(std::back_inserter(out), "r{}.", vectorDest);
    }
    out += maskLetters(vectorSet);
    out += " = ";
    if (vectorSaturate) out += "saturate(";
    out += expression;
    if (vectorSaturate) out += ')';
    out += ";\n";
  }

  // Opcode 50 emits nothing and leaves ps alone, so a scalar mask on such an instruction stores
  // the ps of an earlier one.
  if (scalarOp != 50) {
    const auto W = [&] { return aluOperand(iw, AluOperandKind::ScalarSrcW); };
    const auto X = [&] { return aluOperand(iw, AluOperandKind::ScalarSrcX); };
    const auto K = [&] { return aluOperand(iw, AluOperandKind::ScalarConstOperand); };
    const auto T = [&] { return aluOperand(iw, AluOperandKind::ScalarTempOperand); };
    // p0 has to be assigned before ps, because several of the ps expressions below read the new
    // p0. For opcode 32, a source of 3 gives p0 false and ps 2; a source of 1 gives p0 true and ps
    // 0.
    switch (scalarOp) {
      case 27: line("p0 = {} == 0.0;", W()); break;
      case 28: line("p0 = {} != 0.0;", W()); break;
      case 29: line("p0 = {} > 0.0;", W()); break;
      case 30: line("p0 = {} >= 0.0;", W()); break;
      case 31: line("p0 = {} == 1.0;", W()); break;
      case 32: line("p0 = {} - 1.0 <= 0.0;", W()); break;
      case 33: line("p0 = false;"); break;
      case 34: line("p0 = {} == 0.0;", W()); break;
      default: break;
    }
    std::string expression;
    switch (scalarOp) {
      case 0: expression = fmt::format("{} + {}", W(), X()); break;
      // ps on the right-hand side is still the previous scalar result, as the assignment is
      // emitted after the expression is built.
      case 1: expression = fmt::format("{} + ps", W()); break;
      case 2: expression = fmt::format("{} * {}", W(), X()); break;
      case 3: case 4: expression = fmt::format("{} * ps", W()); break;
      case 5: expression = fmt::format("max({}, {})", W(), X()); break;
      case 6: expression = fmt::format("min({}, {})", W(), X()); break;
      case 7: expression = fmt::format("{} == 0.0", W()); break;
      case 8: expression = fmt::format("{} > 0.0", W()); break;
      case 9: expression = fmt::format("{} >= 0.0", W()); break;
      case 10: expression = fmt::format("{} != 0.0", W()); break;
      case 11: expression = fmt::format("frac({})", W()); break;
      case 12: expression = fmt::format("trunc({})", W()); break;
      case 13: expression = fmt::format("floor({})", W()); break;
      case 14: expression = fmt::format("exp2({})", W()); break;
      case 15: case 16:
        // The threshold is the smallest normal float. Zero and denormal inputs get a fixed bound,
        // and the clamp keeps infinities out of ps.
        expression = fmt::format("select(abs({0}) < 1.17549435e-38, FLT_MIN, clamp(log2({0}), FLT_MIN, FLT_MAX))", W());
        break;
      case 17: case 18: case 19:
        // The sign is read from the raw bits because -0.0 compares equal to 0.0: -0.0 selects
        // FLT_MIN and +0.0 selects FLT_MAX.
        expression = fmt::format(
            "select(abs({0}) < 1.17549435e-38, select((asuint({0}) >> 31) != 0, FLT_MIN, FLT_MAX), clamp(rcp({0}), "
            "FLT_MIN, FLT_MAX))",
            W());
        break;
      case 20: case 21: case 22:
        expression = fmt::format("select(abs({0}) < 1.17549435e-38, FLT_MAX, clamp(rsqrt({0}), FLT_MIN, FLT_MAX))", W());
        break;
      case 23: case 24: expression = fmt::format("max({}, {})", W(), X()); break;
      case 25: expression = fmt::format("{} - {}", W(), X()); break;
      case 26: expression = fmt::format("{} - ps", W()); break;
      case 27: case 28: case 29: case 30: expression = "p0 ? 0.0 : 1.0"; break;
      case 31: expression = fmt::format("{0} == 1.0 ? 0.0 : ({0} == 0.0 ? 1.0 : {0})", W()); break;
      case 32: expression = fmt::format("p0 ? 0.0 : ({} - 1.0)", W()); break;
      case 33: expression = "FLT_MAX"; break;
      case 34: expression = fmt::format("p0 ? 0.0 : {}", W()); break;
      case 35: expression = fmt::format("{} == 0.0", W()); break;
      case 36: expression = fmt::format("{} > 0.0", W()); break;
      case 37: expression = fmt::format("{} >= 0.0", W()); break;
      case 38: expression = fmt::format("{} != 0.0", W()); break;
      case 39: expression = fmt::format("{} == 1.0", W()); break;
      case 40: expression = fmt::format("sqrt({})", W()); break;
      case 42: case 43: expression = fmt::format("{} * {}", K(), T()); break;
      case 44: case 45: expression = fmt::format("{} + {}", K(), T()); break;
      case 46: case 47: expression = fmt::format("{} - {}", K(), T()); break;
      case 48: expression = fmt::format("sin({})", W()); break;
      case 49: expression = fmt::format("cos({})", W()); break;
    }
    indent();
    out += "ps = ";
    if (scalarSaturate) out += "saturate(";
    out += expression;
    if (scalarSaturate) out += ')';
    out += ";\n";
    // Opcode 24 rounds down and 23 to nearest, so 2.7 gives 2 or 3. Both must come before the
    // scalar store below, which may overwrite the source register.
    if (scalarOp == 24) line("a0 = (int)clamp(floor({}), -256.0, 255.0);", W());
    if (scalarOp == 23) line("a0 = (int)clamp(floor({} + 0.5), -256.0, 255.0);", W());
  }

  // When both units write the same component of one register, this later store wins.
  const uint32_t scalarSet = isExport ? scalarMask & ~vectorMask : scalarMask;
  if (scalarSet != 0 && !dropWrites) {
    indent();
    if (isExport) {
      out += exportName;
      out += '.';
    } else {
      fmt::format_to(std::back_inserter(out), "r{}.", scalarDest);
    }
    out += maskLetters(scalarSet);
    out += " = ps;\n";
  }
  if (isExport && !dropWrites) {
    // Adds the components neither unit stored. With vector mask xyz, scalar mask z and exportFill
    // set, x and y come from the vector unit, z becomes 1.0 and w becomes 0.0. Without exportFill,
    // w keeps its earlier value.
    for (uint32_t c = 0; c < 4; ++c) {
      const bool inVector = (vectorMask >> c) & 1, inScalar = (scalarMask >> c) & 1;
      // Depth has a single component, so a fill of y, z or w would not compile.
      if (exportName == "oDepth" && c > 0) break;
      if (exportFill && !inVector && !inScalar) {
        line("{}.{} = 0.0;", exportName, kMaskLetters[c]);
      } else if (inVector && inScalar) {
        line("{}.{} = 1.0;", exportName, kMaskLetters[c]);
      }
    }
  }
  // These opcodes leave their comparison result in ps, so the test must follow the ps assignment.
  // It applies whatever the scalar mask is.
  if (scalarOp >= 35 && scalarOp <= 39) line("clip(ps != 0.0 ? -1 : 1);");

  --indentLevel;
  line("}}");
  if (predicated) {
    --indentLevel;
    line("}}");
  }
  // The saved copy went out of scope with the block just closed, so later operand text must not
  // refer to it.
  aluVectorSource_ = false;
}

}  // namespace shadesmith
