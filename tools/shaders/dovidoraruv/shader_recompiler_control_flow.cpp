// Control flow: the structured form (nested if/else and counted for loops) where the program allows it, else a
// program-counter interpreter; then the instructions of every exec and the exit sequence at each ending exec.
#include "shader_recompiler.h"

namespace shadesmith {

namespace {

// Deeper nesting than any compiled shader has; beyond it the program-counter form is used instead of recursing
// further on crafted control flow.
constexpr uint32_t kMaxStructureDepth = 64;

std::string conditionText(const ShaderRecompiler& recompiler, uint32_t boolConstant, bool negate) {
  const auto named = recompiler.boolConstants.find(boolConstant);
  if (named != recompiler.boolConstants.end()) return fmt::format("{}{}", negate ? "!" : "", named->second);
  return fmt::format("{}BOOL_BIT({})", negate ? "!" : "", boolConstant);
}

}  // namespace

// Reads the leading control-flow slots into nodes, two per slot, then tries the structured form.
// Where that part ends is not known beforehand: controlFlowSize_ starts at the whole microcode and
// shrinks as execs are read. scanExecInstructions and writeBody stop at the same size, so this has
// to run before them.
void ShaderRecompiler::buildControlFlowNodes() {
  controlFlowSize_ = container_->microcodeSize;
  bool structurable = true;
  std::vector<uint32_t> loopStartStack;
  uint32_t cfIndex = 0;
  for (uint64_t offset = 0; offset < controlFlowSize_; offset += XenosShaderContainer::kMicrocodeSlotBytes) {
    uint32_t words[3];
    container_->microcodeSlot(offset / XenosShaderContainer::kMicrocodeSlotBytes, words);
    ControlFlowInstruction pair[2];
    splitControlFlowSlot(words, pair);
    for (const ControlFlowInstruction& cf : pair) {
      ControlFlowNode node;
      switch (cf.opcode()) {
        case 7:
          loopStartStack.push_back(cfIndex);
          node.kind = ControlFlowNodeKind::LoopStart;
          break;
        case 8:
          // The stack pairs a loop end with the innermost open start: starts at 2 and 4 with ends
          // at 6 and 8 give 4 to 6 and 2 to 8. An end with no open start rules out the structured
          // form.
          if (loopStartStack.empty()) {
            structurable = false;
          } else {
            loopEndOf.emplace(loopStartStack.back(), cfIndex);
            loopStartStack.pop_back();
          }
          node.kind = ControlFlowNodeKind::LoopEnd;
          break;
        case 11:
          // Nested blocks can express forward jumps only, so a single jump backward or to itself
          // sends the whole shader to the program-counter form.
          structurable = structurable && !cf.backward() && cf.target() > cfIndex;
          node.kind = cf.unconditional() ? ControlFlowNodeKind::Jump : ControlFlowNodeKind::CondJump;
          node.target = cf.target();
          break;
        default:
          // The lowest instruction address named by an exec marks the end of control flow: address
          // 3 leaves slots 0 to 2, which is six nodes. Address 0 is passed over, as slot 0 holds
          // control flow itself.
          if (cf.isExec() && cf.execAddress() != 0 &&
              uint64_t(cf.execAddress()) * XenosShaderContainer::kMicrocodeSlotBytes < controlFlowSize_) {
            controlFlowSize_ = cf.execAddress() * XenosShaderContainer::kMicrocodeSlotBytes;
          }
          break;
      }
      nodes.push_back(node);
      ++cfIndex;
    }
  }
  // The exec that lowers the size can sit in a slot beyond the new end, and its nodes are in the
  // list by then. They are cut off so that node indices stay below n.
  const uint32_t n = controlFlowSize_ / XenosShaderContainer::kMicrocodeSlotBytes * 2;
  if (nodes.size() > n) nodes.resize(n);

  structuredOutput = false;
  if (loopStartStack.empty() && structurable && structurize(0, n, n)) {
    structuredOutput = true;
  } else {
    blockCloseCounts.clear();
    elseStarts.clear();
  }
}

// Checks that nodes [begin, end) form nested blocks, and records where writeBody closes braces
// (blockCloseCounts) or starts an else (elseStarts). exit is the index where control goes on after
// the region; it lies past end when a then branch is followed by its jump over the else. After a
// false result the recorded entries are incomplete and must be dropped.
bool ShaderRecompiler::structurize(uint32_t begin, uint32_t end, uint32_t exit) {
  if (structurizeDepth_ >= kMaxStructureDepth) return false;
  ++structurizeDepth_;
  struct DepthGuard {
    uint32_t& depth;
    ~DepthGuard() { --depth; }
  } guard{structurizeDepth_};

  uint32_t a = begin;
  while (a < end) {
    const ControlFlowNode node = nodes[a];
    switch (node.kind) {
      case ControlFlowNodeKind::Plain:
        a += 1;
        break;
      case ControlFlowNodeKind::LoopEnd:
        return false;
      case ControlFlowNodeKind::LoopStart: {
        const auto found = loopEndOf.find(a);
        // The loop has to close inside this region. Its body is checked with the loop end as exit,
        // so a jump there means running to the bottom of the body and into the next iteration
        // test.
        if (found == loopEndOf.end() || found->second >= end) return false;
        const uint32_t h = found->second;
        if (!structurize(a + 1, h, h)) return false;
        a = h + 1;
        break;
      }
      case ControlFlowNodeKind::Jump:
        // An unconditional jump fits only as the last node and only to where control would go
        // anyway, which is why writeControlFlowText writes nothing for it in the structured form.
        if (a + 1 != end || (node.target != exit && node.target != end)) return false;
        a = end;
        break;
      case ControlFlowNodeKind::CondJump: {
        const uint32_t f = node.target;
        if (f > end) {
          // A jump out of the region may only go to its exit, skipping the rest of the region.
          // Take a then branch over nodes 1 to 3, its jump at 4 and an else over 5 and 6: a
          // conditional jump from 1 to 7 becomes an if closed at 4.
          if (f != exit) return false;
          blockCloseCounts[end] += 1;
          if (!structurize(a + 1, end, exit)) return false;
          a = end;
        } else if (f == end || f <= a + 1 || nodes[f - 1].kind != ControlFlowNodeKind::Jump || nodes[f - 1].target == f) {
          // A plain if without an else. When it reaches the end of the region, leaving the block
          // also leaves the region, so the outer exit stays a valid target inside it.
          blockCloseCounts[f] += 1;
          if (!structurize(a + 1, f, f == end ? exit : f)) return false;
          a = f;
        } else {
          // The node before the target jumps over an else. With a conditional jump at 0 to 3 and a
          // jump at 2 to 5, node 1 is the then branch, nodes 3 and 4 are the else, and the brace
          // closes at 5.
          const uint32_t g = nodes[f - 1].target;
          if (g != exit && g != end) {
            if (g >= end) return false;
            elseStarts.insert(f);
            blockCloseCounts[g] += 1;
            if (!structurize(a + 1, f - 1, g)) return false;
            if (!structurize(f, g, g)) return false;
            a = g;
          } else {
            // This jump leaves the region, so the else takes all that remains of it and closes at
            // end.
            elseStarts.insert(f);
            blockCloseCounts[end] += 1;
            if (!structurize(a + 1, f - 1, g == exit ? exit : end)) return false;
            if (!structurize(f, end, exit)) return false;
            a = end;
          }
        }
        break;
      }
    }
  }
  return true;
}

// Decodes the instructions of the execs without writing text, to collect facts about the texture
// fetches and cube map use. Each instruction has two execSequence bits, and the lower one tells a
// fetch from an ALU operation, the same test as in writeExecInstructions.
void ShaderRecompiler::scanExecInstructions() {
  for (uint64_t offset = 0; offset < controlFlowSize_; offset += XenosShaderContainer::kMicrocodeSlotBytes) {
    uint32_t words[3];
    container_->microcodeSlot(offset / XenosShaderContainer::kMicrocodeSlotBytes, words);
    ControlFlowInstruction pair[2];
    splitControlFlowSlot(words, pair);
    for (const ControlFlowInstruction& cf : pair) {
      if (!cf.isExec()) continue;
      for (uint32_t k = 0; k < cf.execCount(); ++k) {
        uint32_t w[3];
        container_->microcodeSlot(uint64_t(cf.execAddress()) + k, w);
        const bool fetch = (cf.execSequence() >> (2 * k)) & 1;
        if (!fetch) {
          if (((w[2] >> 24) & 0x1F) == 18) usesCubeMapData_ = true;
          continue;
        }
        const uint32_t opcode = w[0] & 0x1F;
        if (opcode != 1 && opcode != 19) continue;
        const uint32_t slot = (w[0] >> 20) & 0x1F;
        // The slot field has five bits and can reach 31, so values from 16 up have to be refused
        // here.
        if (slot >= 16) throw TranslationError(fmt::format("texture fetch from slot {}, beyond the 16 descriptor slots", slot));
        bool named = false;
        for (const ConstantInfo& c : container_->constants) {
          if (c.registerSet == RegisterSet::Sampler && c.registerIndex == slot) named = true;
        }
        if (!named) unnamedTextureSlots_.insert(slot);
        if (((w[2] >> 14) & 3) == 3) usesCubeMapData_ = true;
      }
    }
  }
}

void ShaderRecompiler::leaveBlock() {
  if (indentLevel > 0) --indentLevel;
  line("}}");
}

// In the structured form the braces follow the recorded closes. Otherwise each instruction is a
// case of one switch in an endless loop: setting pc and continuing makes a jump, and a case
// without one falls into the next instruction.
void ShaderRecompiler::writeBody() {
  const uint32_t n = uint32_t(nodes.size());
  if (structuredOutput) {
    out += "\n";
    indentLevel = 1;
  } else {
    out += "\n\tuint pc = 0;\n";
    // Loop counters and saved loop registers, four levels as on the console.
    bool hasLoops = false;
    for (const ControlFlowNode& node : nodes) {
      if (node.kind == ControlFlowNodeKind::LoopStart || node.kind == ControlFlowNodeKind::LoopEnd) hasLoops = true;
    }
    if (hasLoops) out += "\tuint4 loopItStack = 0;\n\tint4 aLStack = 0;\n";
    out += "\twhile (true)\n\t{\n\t\tswitch (pc)\n\t\t{\n";
  }
  uint32_t cfIndex = 0;
  for (uint64_t offset = 0; offset < controlFlowSize_; offset += XenosShaderContainer::kMicrocodeSlotBytes) {
    uint32_t words[3];
    container_->microcodeSlot(offset / XenosShaderContainer::kMicrocodeSlotBytes, words);
    ControlFlowInstruction pair[2];
    splitControlFlowSlot(words, pair);
    for (const ControlFlowInstruction& cf : pair) {
      if (structuredOutput) {
        // Closes come before the instruction's own text: an if that ends at a loop end must be
        // shut before that loop end closes the brace of the loop.
        const auto closes = blockCloseCounts.find(cfIndex);
        if (closes != blockCloseCounts.end()) {
          for (uint32_t i = 0; i < closes->second; ++i) leaveBlock();
        }
        if (elseStarts.count(cfIndex)) {
          leaveBlock();
          line("else");
          line("{{");
          ++indentLevel;
        }
      } else {
        indentLevel = 3;
        fmt::format_to(std::back_inserter(out), "\t\tcase {}:\n", cfIndex);
      }
      bool openedCondition = false;
      writeControlFlowText(cf, cfIndex, openedCondition);
      ++cfIndex;
      if (cf.isExec()) writeExecInstructions(cf);
      if (cf.isEndingExec()) writeExitSequence();
      // Closed only now, so that the exit sequence of a conditional ending exec, with its return
      // or break, stays inside the condition.
      if (openedCondition) leaveBlock();
    }
  }
  if (structuredOutput) {
    // Blocks that run to the end close at index n, which has no instruction and is not met in the
    // loop above.
    const auto closes = blockCloseCounts.find(n);
    if (closes != blockCloseCounts.end()) {
      for (uint32_t i = 0; i < closes->second; ++i) leaveBlock();
    }
  } else {
    // The first break leaves the switch and the second the loop. A pc that matches no case, such
    // as one past the last instruction, ends the same way.
    out += "\t\t\tbreak;\n\t\t}\n\t\tbreak;\n\t}\n";
  }
}

void ShaderRecompiler::writeControlFlowText(const ControlFlowInstruction& cf, uint32_t cfIndex, bool& openedCondition) {
  switch (cf.opcode()) {
    case 3: case 4: case 13: case 14:
      line("if ({})", conditionText(*this, cf.boolConstant(), !cf.condition()));
      line("{{");
      ++indentLevel;
      openedCondition = true;
      break;
    case 5: case 6:
      // A predicated exec runs only when p0 matches its condition, whatever its instructions' own predicate bits.
      line("if ({}p0)", cf.condition() ? "" : "!");
      line("{{");
      ++indentLevel;
      openedCondition = true;
      break;
    case 7: {
      const std::string constant = loopConstantText(cf.loopConstant());
      if (structuredOutput) {
        // A fresh number for each loop keeps variable names apart when loops nest. The stack hands
        // it to the matching loop end, which restores aL from it.
        const uint32_t s = loopSaveCounter++;
        loopSaveStack.push_back(s);
        line("int aLSave{} = aL;", s);
        line("uint loopConst{} = {};", s, constant);
        line("[loop] for (uint loopIt{0} = 0; loopIt{0} < LOOP_COUNT(loopConst{0}); loopIt{0}++)", s);
        line("{{");
        ++indentLevel;
        // aL is worked out from the iteration number at the top of each pass: start 2 and step 3
        // give 2, 5, 8.
        line("aL = LOOP_START(loopConst{0}) + int(loopIt{0}) * LOOP_STEP(loopConst{0});", s);
      } else {
        // A loop with a count of 0 is skipped, as in the structured form; the skip needs its loop end.
        const auto end = loopEndOf.find(cfIndex);
        // The skip must come before the push below, because it lands after the loop end and misses
        // the pop. For a loop end at 9, pc becomes 10.
        if (end != loopEndOf.end()) {
          fmt::format_to(std::back_inserter(out), "\t\t\tif (LOOP_COUNT({}) == 0)\n\t\t\t{{\n\t\t\t\tpc = {};\n\t\t\t\tcontinue;\n\t\t\t}}\n",
                         constant, end->second + 1);
        }
        // Shifting the components pushes a level: the new count is in x and the enclosing loop's
        // moves to y, with room for four levels.
        out += "\t\t\tloopItStack = uint4(0, loopItStack.xyz);\n";
        out += "\t\t\taLStack = int4(aL, aLStack.xyz);\n";
        fmt::format_to(std::back_inserter(out), "\t\t\taL = LOOP_START({});\n", constant);
      }
      break;
    }
    case 8: {
      const std::string constant = loopConstantText(cf.loopConstant());
      if (structuredOutput) {
        // The break is the last statement of the body and aL is restored after the brace, so both
        // ways out of the loop reach the restore.
        if (cf.predicatedBreak()) line("if ({}p0) break;", cf.condition() ? "" : "!");
        leaveBlock();
        if (!loopSaveStack.empty()) {
          line("aL = aLSave{};", loopSaveStack.back());
          loopSaveStack.pop_back();
        }
      } else {
        // The iteration count is kept apart from aL: a step of 0 or a negative step must not decide it.
        fmt::format_to(std::back_inserter(out), "\t\t\taL += LOOP_STEP({});\n", constant);
        out += "\t\t\tloopItStack.x += 1;\n";
        // The generated test says when to go on, so it reverses the break: a loop end that breaks
        // on p0 continues only while p0 is false.
        const char* breakCondition = !cf.predicatedBreak() ? "" : cf.condition() ? " && !p0" : " && p0";
        fmt::format_to(std::back_inserter(out), "\t\t\tif (loopItStack.x < LOOP_COUNT({}){})\n", constant, breakCondition);
        out += "\t\t\t{\n";
        fmt::format_to(std::back_inserter(out), "\t\t\t\tpc = {};\n", cf.target());
        out += "\t\t\t\tcontinue;\n";
        out += "\t\t\t}\n";
        out += "\t\t\taL = aLStack.x;\n";
        out += "\t\t\tloopItStack = uint4(loopItStack.yzw, 0);\n";
        out += "\t\t\taLStack = int4(aLStack.yzw, 0);\n";
      }
      break;
    }
    case 11:
      if (cf.unconditional()) {
        if (!structuredOutput) fmt::format_to(std::back_inserter(out), "\t\t\tpc = {};\n\t\t\tcontinue;\n", cf.target());
      } else {
        // The structured if encloses what the jump would skip, so it tests the opposite. A jump
        // taken when p0 is true becomes if (!p0) around the block, but if (p0) with a new pc in
        // the other form.
        const bool negate = cf.condition() == structuredOutput;
        if (cf.onPredicate()) {
          line("if ({}p0)", negate ? "!" : "");
        } else {
          line("if ({})", conditionText(*this, cf.boolConstant(), negate));
        }
        if (structuredOutput) {
          line("{{");
          ++indentLevel;
        } else {
          fmt::format_to(std::back_inserter(out), "\t\t\t{{\n\t\t\t\tpc = {};\n\t\t\t\tcontinue;\n\t\t\t}}\n", cf.target());
        }
      }
      break;
    default:
      break;
  }
}

void ShaderRecompiler::writeExecInstructions(const ControlFlowInstruction& cf) {
  for (uint32_t k = 0; k < cf.execCount(); ++k) {
    const uint32_t address = cf.execAddress() + k;
    uint32_t w[3];
    container_->microcodeSlot(address, w);
    if (((cf.execSequence() >> (2 * k)) & 1) == 0) {
      translateAlu(w);
    } else if ((w[0] & 0x1F) != 0) {
      translateTextureFetch(w);
    } else {
      translateVertexFetch(w, address);
    }
  }
}

void ShaderRecompiler::writeExitSequence() {
  if (!isPixelShader) {
    out += "#ifdef VAREK_RECOMP\n\toPos.xy = oPos.xy * g_ScreenXform.xy + g_ScreenXform.zw * oPos.w;\n#endif\n";
    // The offset is multiplied by w because the later perspective divide takes w out again,
    // leaving a fixed shift on screen.
    out += "\toPos.xy += g_HalfPixelOffset * oPos.w;\n";
    out += "\toKxLight = float4(kxLight, 0.0);\n";
  } else {
    const auto statement = [&](std::string_view text) {
      indent();
      out += text;
    };
    // Soft particles, alpha test and alpha to coverage act on colour 0. A shader that declares no colour output
    // still has them (alpha test can discard its depth writes): it computes colour 0 into a local (see the
    // register set-up), so the blocks compile and the variants it reports are real.
    {
      // The fade is applied before the alpha test, so the test sees the faded alpha.
      statement("[branch] if (g_SpecConstants() & (SPEC_CONSTANT_SOFT_PARTICLE_RGBA | SPEC_CONSTANT_SOFT_PARTICLE_ALPHA))");
      statement("{");
      statement("\tfloat varekSceneZ = g_Texture2DDescriptorHeap[g_SoftParticleDepth].Load(int3(iPos.xy * g_SoftParticleTexelScale, 0)).x;\n");
      statement("\tfloat varekFade = saturate((rcp(varekSceneZ * g_SoftParticleW.x + g_SoftParticleW.y) - rcp(iPos.z * g_SoftParticleW.x + g_SoftParticleW.y)) / g_SoftParticleDistance);\n");
      statement("\tif (g_SpecConstants() & SPEC_CONSTANT_SOFT_PARTICLE_RGBA) oC0 *= varekFade; else oC0.w *= varekFade;\n");
      statement("}");
      specConstantsMask |= 2;
      statement("[branch] if (g_SpecConstants() & SPEC_CONSTANT_ALPHA_TEST)");
      statement("{");
      statement("\tclip(oC0.w - g_AlphaThreshold);\n");
      statement("}");
      specConstantsMask |= 8;
      statement("else if (g_SpecConstants() & SPEC_CONSTANT_ALPHA_TO_COVERAGE)");
      statement("{");
      statement("\toC0.w *= 1.0 + computeMipLevel(pixelCoord) * 0.25;\n");
      // Alpha is rescaled so that the threshold lands on 0.5: with threshold 0.5 and fwidth 0.1,
      // 0.55 becomes 1 and 0.45 becomes 0. The lower bound avoids a division by zero where alpha
      // is constant.
      statement("\toC0.w = 0.5 + (oC0.w - g_AlphaThreshold) / max(fwidth(oC0.w), 1e-6);\n");
      statement("}");
      if (!(outputMask & 1)) {
        // The debug views replace a colour the shader does not output.
      } else if (namesShadowMapOffsetScales) {
        statement("[branch] if (kxRtDebug() == 1) { oC0 = float4(frac(kxRtWorldPos(iKxLight.xyz) / 10.0), 1.0); } else if "
              "(kxRtDebug() == 2) { oC0 = float4(kxRtVisibility(kxRtWorldPos(iKxLight.xyz)).xxx, 1.0); } else if "
              "(kxRtDebug() == 4) { float d = kxRtHitDistance(kxRtWorldPos(iKxLight.xyz)); oC0 = float4(max(d, 0.0) / "
              "100.0, d >= 0.0 ? 1.0 : 0.0, all(iKxLight.xyz == saturate(iKxLight.xyz)) ? 1.0 : 0.0, 1.0); } else if "
              "(kxRtDebug() == 6 || kxRtDebug() == 7) { oC0 = float4(g_kxRtReflectSeen, 1.0); } else if (kxRtDebug() "
              "== 9) { oC0 = float4(frac(kxRtWorldPos(iKxLight.xyz) / 1000.0), 1.0); }");
      } else if (hasWaterSpec) {
        statement("[branch] if (kxRtDebug() == 6 || kxRtDebug() == 7 || kxRtDebug() == 8) { oC0 = "
              "float4(g_kxRtReflectSeen, 1.0); } else if (kxRtDebug() == 1) { oC0 = float4(frac(g_kxRtPixelPos / "
              "10.0), 1.0); } else if (kxRtDebug() == 9) { oC0 = float4(frac(g_kxRtPixelPos / 1000.0), 1.0); } else "
              "if (kxRtDebug() == 10) { oC0 = float4(frac(g_kxRtCameraPos / 1000.0), 1.0); }");
      }
    }
    for (uint32_t i = 0; i < 4; ++i) {
      // Scaling comes last, so the alpha threshold above is compared with unscaled alpha.
      if ((outputMask >> i) & 1) line("oC{0} *= g_ColorOutputScale[{0}];", i);
    }
  }
  if (structuredOutput) {
    line("return;");
  } else {
    out += "\t\t\tbreak;\n";
  }
}

}  // namespace shadesmith
