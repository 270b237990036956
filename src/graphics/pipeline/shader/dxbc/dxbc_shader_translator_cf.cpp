// Guest control flow flattened into one loop that dispatches on a program counter (control temp 1 y): labels
// are cases (or an if chain), jumps set the counter and continue the loop.
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {
using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;
}  // namespace

// The constant buffer index is claimed on first use, so a shader that reads no bool or loop
// constant takes none. Callers place bool constants from vector 0, 128 bits to a vector, and loop
// constants from vector 2, four to a vector.
DxbcSrcOperand DxbcShaderTranslator::BoolLoopConstant(uint32_t vector, uint32_t component) {
  if (cbuffer_index_bool_loop_constants_ == ~0u) {
    cbuffer_index_bool_loop_constants_ = cbuffer_count_++;
  }
  return S::CB(cbuffer_index_bool_loop_constants_, 2, vector, DxbcSwizzleReplicate(component));
}

// Unconditional continue and break as their conditional forms on a constant: the shader compiler here (vkd3d 1.2)
// fails on the unreachable code that may follow a plain one.
void DxbcShaderTranslator::EmitContinue() {
  a_.EmitSingleSrc(Op::kContinueC, S::LU(0xFFFFFFFFu), true);
  ++statistics_.dynamic_flow_control_count;
}
void DxbcShaderTranslator::EmitLoopBreak() {
  a_.EmitSingleSrc(Op::kBreakC, S::LU(0xFFFFFFFFu), true);
  ++statistics_.dynamic_flow_control_count;
}

// Strips the leading spaces and trailing line breaks through a view, leaving the buffer itself
// unchanged. A buffer that is empty or holds only spaces emits nothing.
void DxbcShaderTranslator::EmitSourceMapComment() {
  std::string_view text = instruction_disassembly_buffer_.view();
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return;
  text.remove_prefix(first);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  a_.EmitComment(text.data(), text.size());
}

// The counter has to be written before the continue, because the next iteration dispatches on it.
// Inside an open conditional the jump is taken only when that condition holds.
void DxbcShaderTranslator::JumpToLabel(uint32_t label) {
  a_.EmitMov(D::R(system_temps_control_[1], kDxbcMaskY), S::LU(label));
  EmitContinue();
}

// Emits at most one endif, since a single exec conditional can be open at a time. Resetting the
// state makes a second call harmless and forces the next conditional exec to open its own block.
void DxbcShaderTranslator::CloseExecConditionals() {
  if (cf_exec_kind_ != ExecCondition::kNone) {
    a_.EmitEndIf();
  }
  cf_exec_kind_ = ExecCondition::kNone;
  cf_exec_bool_constant_ = ~0u;
  cf_exec_predicate_written_ = false;
}

// Consecutive execs under the same condition stay in one if block. Otherwise the open block is
// closed and a new one started, so code emitted after this call runs under exactly the requested
// condition.
void DxbcShaderTranslator::UpdateExecConditionals(ExecCondition kind, uint32_t bool_constant, bool condition) {
  if (kind == cf_exec_kind_) {
    if (kind == ExecCondition::kNone) return;
    if (kind == ExecCondition::kBool && bool_constant == cf_exec_bool_constant_ && condition == cf_exec_condition_) {
      return;
    }
    // A predicate written since the block was opened may have changed, so the same condition must
    // be tested again. Bool constants can't change while the shader runs and need no such check.
    if (kind == ExecCondition::kPredicate && condition == cf_exec_condition_ && !cf_exec_predicate_written_) {
      return;
    }
  }
  CloseExecConditionals();
  if (kind == ExecCondition::kBool) {
    uint32_t t = AllocateSystemTemps(0);
    // The index splits into vector, component and bit: constant 170 is vector 1, component 1 (y),
    // bit 10.
    a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskX), BoolLoopConstant(bool_constant >> 7, (bool_constant >> 5) & 3),
                      S::LU(1u << (bool_constant & 31)), false, 0b11);
    ++statistics_.uint_instruction_count;
    a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), condition);
    ++statistics_.dynamic_flow_control_count;
    FreeSystemTemps();
  } else if (kind == ExecCondition::kPredicate) {
    a_.EmitSingleSrc(Op::kIf, S::R(system_temps_control_[1], kDxbcSwizzleZZZZ), condition);
    ++statistics_.dynamic_flow_control_count;
  }
  cf_exec_kind_ = kind;
  cf_exec_bool_constant_ = bool_constant;
  cf_exec_condition_ = condition;
  cf_exec_predicate_written_ = false;
}

// Label 0 emits nothing here. An open conditional must be closed first: it can't span two blocks,
// and a jump straight to this label would bypass its test.
void DxbcShaderTranslator::ProcessLabel(uint32_t cf_index) {
  if (cf_index == 0 || !control_flow_open_) {
    return;
  }
  CloseExecConditionals();
  if (UseSwitchForControlFlow()) {
    // Falling into the next block: the counter moves on and the loop dispatches to it.
    JumpToLabel(cf_index);
    a_.EmitSingleSrc(Op::kCase, S::LU(cf_index));
    ++statistics_.static_flow_control_count;
  } else {
    // Closes the if of the preceding block, which must therefore still be open here. With the
    // counter at 5, the block of label 2 is skipped while those of 5 and 9 run.
    a_.EmitEndIf();
    uint32_t t = AllocateSystemTemps(0);
    // A block runs when its label is at or past the counter, so falling through runs the following blocks.
    a_.EmitDestSrcSrc(Op::kUGE, D::R(t, kDxbcMaskX), S::LU(cf_index),
                      S::R(system_temps_control_[1], kDxbcSwizzleYYYY), false, 0b11);
    ++statistics_.uint_instruction_count;
    a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), true);
    ++statistics_.dynamic_flow_control_count;
    FreeSystemTemps();
  }
}

void DxbcShaderTranslator::ProcessExecInstructionBegin(const ParsedExecInstruction& instr) {
  if (!control_flow_open_) return;
  SourceMap(instr);
  switch (instr.type) {
    case ParsedExecInstruction::Type::kConditional:
      UpdateExecConditionals(ExecCondition::kBool, instr.bool_constant_index, instr.condition);
      break;
    case ParsedExecInstruction::Type::kPredicated:
      UpdateExecConditionals(ExecCondition::kPredicate, 0, instr.condition);
      break;
    default:
      UpdateExecConditionals(ExecCondition::kNone, 0, false);
      break;
  }
}

// The exec's conditional is deliberately still open here, so a conditional end finishes the shader
// only when its condition holds; otherwise execution goes on with the following code.
void DxbcShaderTranslator::ProcessExecInstructionEnd(const ParsedExecInstruction& instr) {
  if (!control_flow_open_ || !instr.is_end) return;
  if (UseSwitchForControlFlow()) {
    // No label matches: the dispatch falls out of the switch and the loop ends.
    a_.EmitMov(D::R(system_temps_control_[1], kDxbcMaskY), S::LU(0xFFFFFFFFu));
    // A break would leave only the enclosing switch, so the loop is continued instead.
    EmitContinue();
  } else {
    EmitLoopBreak();
  }
}

// The loop constant holds the count in bits 0 to 7, the initial aL in bits 8 to 15 and a signed
// step in bits 16 to 23. Counts and aL values live in two four-component stacks with the innermost
// loop in x, so four nested loops fit.
void DxbcShaderTranslator::ProcessLoopStartInstruction(const ParsedLoopStartInstruction& instr) {
  if (!control_flow_open_) return;
  CloseExecConditionals();
  SourceMap(instr);
  uint32_t i = instr.loop_constant_index & 31;
  // Loop constant 6 is read from vector 3, component 2 (z).
  S loop = BoolLoopConstant(2 + i / 4, i & 3);
  uint32_t t = AllocateSystemTemps(0);
  uint32_t aL = system_temps_control_[2], counter = system_temps_control_[3];
  a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskX), loop, S::LU(0xFF), false, 0b11);
  ++statistics_.uint_instruction_count;
  // A count of 0 skips the loop without touching the stacks.
  a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), false);
  ++statistics_.dynamic_flow_control_count;
  JumpToLabel(instr.loop_skip_address);
  a_.EmitEndIf();
  // Push: x, y and z move to y, z and w in one instruction, which reads its source before writing.
  // The new count then goes into x; the other order would lose the outer loop's count.
  a_.EmitMov(D::R(counter, 0b1110), S::R(counter, DxbcSwizzle(0, 0, 1, 2)));
  a_.EmitMov(D::R(counter, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX));
  FreeSystemTemps();
  // A repeat loop also writes x, with its own old value, so it starts with the aL of the enclosing
  // loop. Otherwise x is left for the extraction below.
  a_.EmitMov(D::R(aL, instr.is_repeat ? 0b1111u : 0b1110u), S::R(aL, DxbcSwizzle(0, 0, 1, 2)));
  if (!instr.is_repeat) {
    a_.EmitDestSrcSrcSrc(Op::kUBfe, D::R(aL, kDxbcMaskX), S::LU(8), S::LU(8), loop, false, 0b111);
    ++statistics_.uint_instruction_count;
  }
}

// Decrements the innermost count, then either leaves the loop or advances aL and jumps back to the
// body. The count is tested after the body, so a count of 3 gives three passes: 2, 1, then 0 ends
// it.
void DxbcShaderTranslator::ProcessLoopEndInstruction(const ParsedLoopEndInstruction& instr) {
  if (!control_flow_open_) return;
  CloseExecConditionals();
  SourceMap(instr);
  uint32_t i = instr.loop_constant_index & 31;
  uint32_t aL = system_temps_control_[2], counter = system_temps_control_[3];
  S count = S::R(counter, kDxbcSwizzleXXXX);
  a_.EmitDestSrcSrc(Op::kIAdd, D::R(counter, kDxbcMaskX), count, S::LI(-1), false, 0b11);
  ++statistics_.int_instruction_count;
  if (instr.is_predicated_break) {
    uint32_t t = AllocateSystemTemps(0);
    S p0 = S::R(system_temps_control_[1], kDxbcSwizzleZZZZ);
    // Both exits are merged into one test: the temporary becomes 0 if the predicate asks for a
    // break, and holds the remaining count otherwise. The stored count isn't altered by this.
    if (instr.predicate_condition) {
      a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t, kDxbcMaskX), p0, S::LU(0), count, false, 0b111);
    } else {
      a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t, kDxbcMaskX), p0, count, S::LU(0), false, 0b111);
    }
    ++statistics_.movc_instruction_count;
    a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), false);
    FreeSystemTemps();
  } else {
    a_.EmitSingleSrc(Op::kIf, count, false);
  }
  ++statistics_.dynamic_flow_control_count;
  // Done: pop both stacks.
  a_.EmitMov(D::R(counter, 0b0111), S::R(counter, DxbcSwizzle(1, 2, 3, 3)));
  // The pop moves y, z and w down to x, y and z, and the vacated w is cleared. Falling out of this
  // branch continues with the code after the loop.
  a_.EmitMov(D::R(counter, kDxbcMaskW), S::LU(0));
  a_.EmitMov(D::R(aL, 0b0111), S::R(aL, DxbcSwizzle(1, 2, 3, 3)));
  a_.EmitMov(D::R(aL, kDxbcMaskW), S::LU(0));
  a_.EmitElse();
  uint32_t t = AllocateSystemTemps(0);
  // The step is sign-extended, so a byte of 0xFF adds -1 and aL can count down.
  a_.EmitDestSrcSrcSrc(Op::kIBfe, D::R(t, kDxbcMaskX), S::LU(8), S::LU(16), BoolLoopConstant(2 + i / 4, i & 3),
                       false, 0b111);
  ++statistics_.int_instruction_count;
  a_.EmitDestSrcSrc(Op::kIAdd, D::R(aL, kDxbcMaskX), S::R(aL, kDxbcSwizzleXXXX), S::R(t, kDxbcSwizzleXXXX), false,
                    0b11);
  ++statistics_.int_instruction_count;
  FreeSystemTemps();
  JumpToLabel(instr.loop_body_address);
  a_.EmitEndIf();
}

// A jump shares the conditional of a preceding exec when the condition matches. The conditional is
// set up first so that the counter write and the continue both land inside it; if it fails,
// execution goes on past the jump.
void DxbcShaderTranslator::ProcessJumpInstruction(const ParsedJumpInstruction& instr) {
  if (!control_flow_open_) return;
  switch (instr.type) {
    case ParsedJumpInstruction::Type::kConditional:
      UpdateExecConditionals(ExecCondition::kBool, instr.bool_constant_index, instr.condition);
      break;
    case ParsedJumpInstruction::Type::kPredicated:
      UpdateExecConditionals(ExecCondition::kPredicate, 0, instr.condition);
      break;
    default:
      UpdateExecConditionals(ExecCondition::kNone, 0, false);
      break;
  }
  SourceMap(instr);
  JumpToLabel(instr.target_address);
}

}  // namespace ziv::graphics
