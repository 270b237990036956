/*
 * Runs guest shader microcode on the CPU, one invocation per Execute call. SetShader must come
 * first, as it keeps the pointer to the words and works out how many control-flow instructions
 * Execute may walk. Execute resets its state, then steps through control flow and hands the
 * instructions of exec blocks to the ALU, vertex fetch and texture fetch methods. These work on
 * the temporary registers and take constants from the register file, while exports go to an
 * optional sink. The predicate, a0, the previous scalar result and the last full vertex fetch
 * carry over from one instruction to later ones.
 */
#include "graphics/shader_interpreter.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "graphics/pipeline/shader/ucode.h"
#include "graphics/xenos.h"

namespace ziv::graphics {

using interpreter_ucode::Alu;
using interpreter_ucode::Fetch;
using ucode::ControlFlowInstruction;
using ucode::ControlFlowOpcode;
using ucode::IsControlFlowOpcodeExec;
using ucode::SplitControlFlowPair;
using Op = ControlFlowOpcode;

namespace {

// Two control-flow instructions share three dwords, so a caller finds instruction n at word (n >>
// 1) * 3 with i = n & 1. Instruction 5, for example, is the second half of words 6 to 8.
ControlFlowInstruction ControlFlowAt(const uint32_t* pair_words, uint32_t i) {
  ControlFlowInstruction pair[2];
  SplitControlFlowPair(pair_words, pair);
  return pair[i];
}

// The guest's multiplication: a zero factor gives +0, even against infinity and NaN.
inline float MulZero(float a, float b) { return (a == 0.0f || b == 0.0f) ? 0.0f : a * b; }

// Zero and denormal operands read as a zero of their sign.
inline float FlushDenormal(float v) {
  uint32_t bits = std::bit_cast<uint32_t>(v);
  return (bits & 0x7F800000u) ? v : std::bit_cast<float>(bits & 0x80000000u);
}

inline float Saturate(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0

// floor(min(max(v, -256), 255) + round), NaN as -256.
inline int32_t ClampToA0(float v, float round) {
  // NaN fails this comparison and so takes the lower bound. After rounding the result still lies
  // in -256 to 255, since 255 + 0.5 floors back to 255.
  float clamped = v >= -256.0f ? v : -256.0f;
  clamped = clamped <= 255.0f ? clamped : 255.0f;
  return int32_t(std::floor(clamped + round));
}

float HalfToFloat(uint32_t half) {
  // No infinities or NaNs, and exponent 0 is a signed zero.
  float sign = (half & 0x8000) ? -1.0f : 1.0f;
  uint32_t exponent = (half >> 10) & 31, mantissa = half & 1023;
  if (!exponent) return sign * 0.0f;
  // Exponent 31 is an ordinary exponent here: 0x7C00 gives 2^16 = 65536, where an IEEE half would
  // be infinity.
  return sign * std::ldexp(1.0f + float(mantissa) / 1024.0f, int(exponent) - 15);
}

// The raw value may still carry neighbouring fields above its low bits; the signed path shifts
// them out and the unsigned path masks them. For 8 signed bits holding -128, signed_range gives
// (-128 + 0.5) * 2 / 255 = -1, while the other form gives -128 / 127 and needs the clamp to -1.
float NormalizePacked(uint32_t raw, uint32_t bits, const Fetch& fetch) {
  int64_t value;
  if (fetch.is_signed()) {
    value = int64_t(int32_t(raw << (32 - bits)) >> (32 - bits));
  } else {
    value = int64_t(raw & ((uint64_t(1) << bits) - 1));
  }
  if (fetch.is_integer()) return float(value);
  double max_unsigned = double((uint64_t(1) << bits) - 1);
  if (!fetch.is_signed()) return float(double(value) / max_unsigned);
  if (fetch.signed_range()) return float((double(value) + 0.5) * 2.0 / max_unsigned);
  return std::max(float(double(value) / double((uint64_t(1) << (bits - 1)) - 1)), -1.0f);
}

// Scales by a power of two instead of the largest value, so signed 0x80000000 gives exactly -1 and
// needs no clamp. The arithmetic is in double because a float cannot hold all 32 bits.
float Normalize32(uint32_t raw, const Fetch& fetch) {
  if (fetch.is_signed()) {
    double value = double(int32_t(raw));
    if (fetch.is_integer()) return float(value);
    return float((fetch.signed_range() ? value + 0.5 : value) * std::ldexp(1.0, -31));
  }
  if (fetch.is_integer()) return float(raw);
  return float(double(raw) * std::ldexp(1.0, -32));
}

}  // namespace

// The words are referenced, not copied, so they must stay valid for as long as Execute may run. A
// null pointer leaves no control flow, and Execute then only resets its state.
void ShaderInterpreter::SetShader(uint32_t type, const uint32_t* ucode, uint32_t dword_count) {
  shader_type_ = type;
  ucode_ = ucode;
  ucode_dwords_ = ucode ? dword_count : 0;
  // The control-flow program ends where the first exec's instruction data begins (or the words end).
  uint32_t pair_limit = ucode_dwords_ / 3;
  for (uint32_t pair = 0; pair < pair_limit; ++pair) {
    for (uint32_t i = 0; i < 2; ++i) {
      ControlFlowInstruction cf = ControlFlowAt(ucode_ + pair * 3, i);
      if (IsControlFlowOpcodeExec(cf.opcode()) && cf.exec_count()) pair_limit = std::min(pair_limit, cf.exec_address());
    }
  }
  control_flow_count_ = pair_limit * 2;
}

// Gives the innermost loop's index, or 0 outside loops. The constant holds the count in bits 0-7,
// the start in bits 8-15 and a signed step in bits 16-23. For 0x00FF0A04 (count 4, start 10, step
// -1) the third pass has iteration 2 and gives 8.
int32_t ShaderInterpreter::GetLoopAddress() const {
  if (!loop_stack_depth_) return 0;
  uint32_t level = loop_stack_depth_ - 1;
  uint32_t constant = loop_constants_[level];
  int32_t start = int32_t((constant >> 8) & 0xFF);
  int32_t step = int32_t(int8_t((constant >> 16) & 0xFF));
  int32_t address = step * int32_t(loop_iterations_[level]) + start;
  return std::clamp(address, -256, 256);
}

// The index wraps within 0 to 63, also below zero: register 2 with a loop address of -5 becomes
// -3, which wraps to 61.
uint32_t ShaderInterpreter::TempIndex(uint32_t index, bool relative) const {
  int32_t i = int32_t(index) + (relative ? GetLoopAddress() : 0);
  return uint32_t(i) & 63;
}

// The shader type selects a window register with a base in bits 0-8 and the highest allowed index,
// inclusive, in bits 12-20. With base 256 and limit 255, index 3 reads constant 259, which starts
// 1036 registers after the first. An index outside the window or past constant 511 reads as four
// zeros.
void ShaderInterpreter::GetFloatConstant(uint32_t index, bool relative, bool relative_to_a0, float out[4]) const {
  int32_t i = int32_t(index);
  if (relative) i += relative_to_a0 ? a0_ : GetLoopAddress();
  uint32_t window = register_file_[shader_type_ ? reg::SQ_PS_CONST : reg::SQ_VS_CONST];
  uint32_t base = window & 0x1FF, size = (window >> 12) & 0x1FF;
  if (i < 0 || uint32_t(i) > size || base + uint32_t(i) >= 512) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    return;
  }
  uint32_t first = reg::SHADER_CONSTANT_000_X + 4 * (base + uint32_t(i));
  for (uint32_t c = 0; c < 4; ++c) out[c] = register_file_.GetFloat(first + c);
}

// The temporary registers are not cleared, so values stored in them before the call are visible to
// the shader. The loop counts must be, because a loop start with the repeat bit uses the count
// already held at its level.
void ShaderInterpreter::Execute() {
  std::memset(&last_full_fetch_, 0, sizeof(last_full_fetch_));
  vertex_fetch_base_ = 0;
  previous_scalar_ = 0.0f;
  call_stack_depth_ = 0;
  loop_stack_depth_ = 0;
  std::memset(call_stack_, 0, sizeof(call_stack_));
  std::memset(loop_constants_, 0, sizeof(loop_constants_));
  std::memset(loop_iterations_, 0, sizeof(loop_iterations_));
  a0_ = 0;
  predicate_ = false;
  last_steps_ = 0;

  // Bool constants are packed 32 to a register: index 37 is bit 5 of the second one.
  auto bool_constant = [&](uint32_t index) {
    return (register_file_[reg::SHADER_CONSTANT_BOOL_000_031 + (index >> 5)] >> (index & 31)) & 1;
  };
  uint32_t cf_index = 0;
  // The step limit ends shaders whose jumps never terminate. It counts control-flow instructions,
  // not the ALU and fetch instructions inside an exec.
  while (cf_index < control_flow_count_ && last_steps_ < kMaxControlFlowSteps) {
    ++last_steps_;
    ControlFlowInstruction cf = ControlFlowAt(ucode_ + (cf_index >> 1) * 3, cf_index & 1);
    uint32_t next = cf_index + 1;
    switch (cf.opcode()) {
      case Op::kExec:
      case Op::kExecEnd:
      case Op::kCondExec:
      case Op::kCondExecEnd:
      case Op::kCondExecPred:
      case Op::kCondExecPredEnd:
      case Op::kCondExecPredClean:
      case Op::kCondExecPredCleanEnd: {
        ControlFlowOpcode opcode = cf.opcode();
        bool run = true;
        // These four test a bool constant, the two CondExecPred forms test the predicate, and
        // plain execs run unconditionally.
        if (opcode == Op::kCondExec || opcode == Op::kCondExecEnd || opcode == Op::kCondExecPredClean ||
            opcode == Op::kCondExecPredCleanEnd) {
          run = bool(bool_constant(cf.exec_bool_address())) == cf.condition();
        } else if (opcode == Op::kCondExecPred || opcode == Op::kCondExecPredEnd) {
          run = predicate_ == cf.condition();
        }
        // A skipped exec also skips the return below, so an End form whose condition fails does
        // not end the shader; control moves on to the next instruction.
        if (!run) break;
        uint32_t sequence = cf.exec_sequence();
        for (uint32_t i = 0; i < cf.exec_count(); ++i) {
          uint64_t word = (uint64_t(cf.exec_address()) + i) * 3;
          // Instructions past the end of the words are not there to run.
          if (word + 3 > ucode_dwords_) break;
          const uint32_t* words = ucode_ + word;
          // The sequence holds two bits per instruction, and the lower one marks a fetch. A
          // sequence of 4 makes instruction 0 an ALU operation and instruction 1 a fetch.
          if ((sequence >> (2 * i)) & 1) {
            Fetch fetch{words[0], words[1], words[2]};
            // The predicate is tested per instruction, so one that changes it affects later
            // instructions of the same exec.
            if (fetch.predicated() && predicate_ != fetch.predicate_condition()) continue;
            if (fetch.opcode() == 0) {
              ExecuteVertexFetchInstruction(fetch);
            } else {
              ExecuteTextureFetchInstruction(fetch);
            }
          } else {
            Alu alu{words[0], words[1], words[2]};
            if (alu.predicated() && predicate_ != alu.predicate_condition()) continue;
            ExecuteAluInstruction(alu);
          }
        }
        if (opcode == Op::kExecEnd || opcode == Op::kCondExecEnd || opcode == Op::kCondExecPredEnd ||
            opcode == Op::kCondExecPredCleanEnd) {
          return;
        }
        break;
      }
      case Op::kLoopStart: {
        // Four levels can be open at once. A deeper loop is skipped whole by jumping to its
        // target, as is a loop with a count of 0.
        if (loop_stack_depth_ >= 4) {
          next = cf.target_address();
          break;
        }
        uint32_t level = loop_stack_depth_;
        uint32_t constant = register_file_[reg::SHADER_CONSTANT_LOOP_00 + cf.loop_id()];
        // The constant is latched per level, so the loop end and GetLoopAddress use the value seen
        // at entry.
        loop_constants_[level] = constant;
        if (!cf.loop_repeat()) loop_iterations_[level] = 0;
        if (loop_iterations_[level] < (constant & 0xFF)) {
          ++loop_stack_depth_;
        } else {
          next = cf.target_address();
        }
        break;
      }
      case Op::kLoopEnd: {
        if (!loop_stack_depth_) break;
        uint32_t level = loop_stack_depth_ - 1;
        // The count rises before the test, so a count of 3 runs the body with iterations 0, 1 and
        // 2 and leaves when it reaches 3. The jump back has to land after the loop start, as
        // passing through that again would open another level.
        ++loop_iterations_[level];
        bool done = loop_iterations_[level] >= (loop_constants_[level] & 0xFF) ||
                    (cf.loop_end_predicated_break() && predicate_ == cf.condition());
        if (done) {
          --loop_stack_depth_;
        } else {
          next = cf.target_address();
        }
        break;
      }
      case Op::kCondCall:
      case Op::kCondJmp: {
        // An unconditional jump ignores both conditions; otherwise the predicated flag chooses
        // between the predicate and a bool constant.
        bool taken = cf.jump_unconditional() ||
                     (cf.jump_predicated() ? predicate_ == cf.condition()
                                         : bool(bool_constant(cf.jump_bool_address())) == cf.condition());
        if (!taken) break;
        if (cf.opcode() == Op::kCondCall) {
          // With four calls already open, the call is not taken and control falls through to the
          // next instruction. A return with an empty stack falls through likewise.
          if (call_stack_depth_ >= 4) break;
          call_stack_[call_stack_depth_++] = cf_index + 1;
        }
        next = cf.target_address();
        break;
      }
      case Op::kReturn:
        if (call_stack_depth_) next = call_stack_[--call_stack_depth_];
        break;
      case Op::kAlloc:
        if (export_sink_) export_sink_->AllocExport(cf.alloc_type(), cf.alloc_size());
        break;
      default:
        break;
    }
    cf_index = next;
  }
}

// Each destination component has a three-bit selector: 0-3 pick a fetched value, 4 and 6 store 0,
// 5 stores 1, and 7 keeps the register's old component. The swizzle 0x688 therefore copies the
// four values in order.
void ShaderInterpreter::StoreFetchResult(uint32_t dest, bool relative, uint32_t swizzle, const float values[4]) {
  float* r = temp_registers_[TempIndex(dest, relative)];
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t selector = (swizzle >> (3 * c)) & 7;
    if (selector < 4) {
      r[c] = values[selector];
    } else if (selector == 5) {
      r[c] = 1.0f;
    } else if (selector != 7) {
      r[c] = 0.0f;
    }
  }
}

void ShaderInterpreter::ExecuteTextureFetchInstruction(const Fetch& fetch) {
  // setTexLOD and the gradient setters have no result.
  uint32_t opcode = fetch.opcode();
  if (opcode == 24 || opcode == 25 || opcode == 26) return;
  // No texture data is read here, so selectors for fetched components store 0, while 5 and 7 act
  // as in StoreFetchResult.
  float* r = temp_registers_[TempIndex(fetch.dest_register(), fetch.dest_relative())];
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t selector = (fetch.dest_swizzle() >> (3 * c)) & 7;
    if (selector == 5) {
      r[c] = 1.0f;
    } else if (selector != 7) {
      r[c] = 0.0f;
    }
  }
}

// A full fetch computes the element's address and is remembered. Mini fetches that follow reuse
// its address and fetch constant but apply their own offset, format and swizzle, so they depend on
// the last full fetch executed, not on the one written before them.
void ShaderInterpreter::ExecuteVertexFetchInstruction(const Fetch& fetch) {
  if (!fetch.is_mini()) {
    last_full_fetch_ = fetch;
    const float* source = temp_registers_[TempIndex(fetch.source_register(), fetch.source_relative())];
    float value = source[fetch.source_component()] + (fetch.round_index() ? 0.5f : 0.0f);
    float floored = std::floor(value);
    // Out-of-range indices (and NaN) wrap like any 32-bit word address would.
    int64_t index = floored == floored ? int64_t(std::clamp(floored, -2147483648.0f, 2147483520.0f)) : 0;
    uint32_t constant_index = fetch.fetch_constant();
    uint32_t word0 = constant_index < 96 ? register_file_[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * constant_index] : 0;
    // The base is a dword address, computed in 64 bits and cut to 32. With stride 8, index 3 and a
    // buffer at dword 0x1000 it is 0x1018.
    vertex_fetch_base_ = uint32_t(int64_t(fetch.stride()) * index) + (word0 >> 2);
  }
  uint32_t constant_index = last_full_fetch_.fetch_constant();
  uint32_t word0 = 0, word1 = 0;
  // A constant index of 96 or more leaves the size at 0, so every word fails the range test below
  // and reads as 0.
  if (constant_index < 96) {
    word0 = register_file_[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * constant_index];
    word1 = register_file_[reg::SHADER_CONSTANT_FETCH_00_0 + 2 * constant_index + 1];
  }
  uint32_t constant_address = word0 >> 2;
  uint32_t constant_size = (word1 >> 2) & 0xFFFFFF;
  auto endian = xenos::Endian(word1 & 3);
  uint32_t word_address = vertex_fetch_base_ + uint32_t(fetch.offset());

  // Only words that feed a component named by the swizzle are read; the others stay 0.
  uint32_t used = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t selector = (fetch.dest_swizzle() >> (3 * c)) & 7;
    if (selector < 4) used |= 1u << selector;
  }
  uint32_t format = fetch.data_format();
  uint32_t word_mask = xenos::GetVertexFormatUsedWordMask(format, used);
  uint32_t words[4] = {};
  const uint8_t* physical = memory_.physical_membase();
  for (uint32_t j = 0; j < 4; ++j) {
    if (!((word_mask >> j) & 1)) continue;
    // The sum is 64-bit so that it cannot wrap past the range test. Words are tested one by one,
    // so an element that crosses the end of its buffer keeps the words inside and gets 0 for the
    // rest.
    uint64_t address = uint64_t(word_address) + j;
    // Inside the fetch constant's range and inside guest physical memory, or 0.
    if (address < constant_address || address >= uint64_t(constant_address) + constant_size) continue;
    if (address * 4 + 4 > xenos::kPhysicalMemorySize || !physical) continue;
    uint32_t raw;
    std::memcpy(&raw, physical + address * 4, 4);
    words[j] = xenos::GpuSwap32(raw, endian);
  }

  float values[4] = {};
  // Fields are taken from the lowest bit upwards. Widths 10, 10, 10, 2 give shifts of 0, 10, 20
  // and 30, and NormalizePacked drops whatever remains above each field.
  auto packed = [&](uint32_t word, const uint32_t* widths, uint32_t count, uint32_t first) {
    uint32_t shift = 0;
    for (uint32_t c = 0; c < count; ++c) {
      values[first + c] = NormalizePacked(word >> shift, widths[c], fetch);
      shift += widths[c];
    }
  };
  switch (format) {
    case 6: {
      const uint32_t w[] = {8, 8, 8, 8};
      packed(words[0], w, 4, 0);
      break;
    }
    case 7: {
      const uint32_t w[] = {10, 10, 10, 2};
      packed(words[0], w, 4, 0);
      break;
    }
    case 16: {
      const uint32_t w[] = {11, 11, 10};
      packed(words[0], w, 3, 0);
      break;
    }
    case 17: {
      const uint32_t w[] = {10, 11, 11};
      packed(words[0], w, 3, 0);
      break;
    }
    case 25:
    case 26: {
      const uint32_t w[] = {16, 16};
      packed(words[0], w, 2, 0);
      if (format == 26) packed(words[1], w, 2, 2);
      break;
    }
    case 31:
    case 32:
      values[0] = HalfToFloat(words[0] & 0xFFFF);
      values[1] = HalfToFloat(words[0] >> 16);
      if (format == 32) {
        values[2] = HalfToFloat(words[1] & 0xFFFF);
        values[3] = HalfToFloat(words[1] >> 16);
      }
      break;
    case 33:
    case 34:
    case 35: {
      uint32_t count = format == 33 ? 1 : format == 34 ? 2 : 4;
      for (uint32_t c = 0; c < count; ++c) values[c] = Normalize32(words[c], fetch);
      break;
    }
    case 36:
    case 37:
    case 38:
    case 57: {
      uint32_t count = format == 36 ? 1 : format == 37 ? 2 : format == 57 ? 3 : 4;
      for (uint32_t c = 0; c < count; ++c) values[c] = std::bit_cast<float>(words[c]);
      break;
    }
    default:
      break;
  }
  // The scaling covers integer formats too: an adjustment of 2 multiplies by 4. It comes before
  // the swizzle, so a constant 1 chosen there is not scaled.
  if (int32_t adjust = fetch.exponent_adjust()) {
    for (float& v : values) v = std::ldexp(v, adjust);
  }
  StoreFetchResult(fetch.dest_register(), fetch.dest_relative(), fetch.dest_swizzle(), values);
}

// Runs the vector operation, then the scalar one, and writes registers only at the end, so both
// see the register values from before the instruction. Changes to a0 and the predicate take effect
// at once.
void ShaderInterpreter::ExecuteAluInstruction(const Alu& alu) {
  // Constant slots: operand 1 is always the first constant; later operands are the first only when every earlier
  // one is a register.
  auto read_operand = [&](uint32_t n, float out[4]) {
    uint32_t byte = alu.operand_byte(n);
    uint32_t swizzle = alu.swizzle(n);
    float raw[4];
    if (alu.operand_is_register(n)) {
      // For a register the operand byte holds the number in bits 0-5, loop-relative addressing in
      // bit 6 and absolute value in bit 7. For a constant all eight bits are the index.
      const float* r = temp_registers_[TempIndex(byte & 63, (byte >> 6) & 1)];
      for (uint32_t c = 0; c < 4; ++c) raw[c] = r[c];
      if (byte & 0x80) {
        for (float& v : raw) v = std::fabs(v);
      }
    } else {
      bool first = n == 1 || (n == 2 && alu.operand_is_register(1)) ||
                   (n == 3 && alu.operand_is_register(1) && alu.operand_is_register(2));
      bool relative = first ? alu.first_constant_relative() : alu.second_constant_relative();
      GetFloatConstant(byte, relative, alu.relative_to_a0(), raw);
    }
    for (uint32_t c = 0; c < 4; ++c) {
      // Swizzle fields are offsets from the component's own position, so 0 is the identity, and
      // broadcasting the first component takes 0x6C (fields 0, 3, 2, 1). Negation comes after the
      // absolute value, so using both gives -|v|.
      float v = FlushDenormal(raw[(((swizzle >> (2 * c)) & 3) + c) & 3]);
      out[c] = alu.negate(n) ? -v : v;
    }
  };

  uint32_t vector_opcode = alu.vector_opcode();
  uint32_t scalar_opcode = alu.scalar_opcode();
  uint32_t vector_mask = alu.vector_write_mask();
  uint32_t scalar_mask = alu.scalar_write_mask();
  // In an export, a component set in both masks is the constant 1, so the vector result is not
  // needed there.
  uint32_t vector_effective_mask = alu.is_export() ? (vector_mask & ~scalar_mask) : vector_mask;
  // Opcodes 20 to 23 set the predicate and 29 sets a0, so they have to run even when no component
  // is written.
  bool vector_has_flags = (vector_opcode >= 20 && vector_opcode <= 27) || vector_opcode == 29;

  float v[4] = {};
  if (vector_effective_mask || vector_has_flags) {
    float a[4] = {}, b[4] = {}, c[4] = {};
    // Operand counts by opcode: one for frc/trunc/floor/max4 (and cube reads a only), three for mad/cnd*/dp2add.
    uint32_t operands = 2;
    if ((vector_opcode >= 8 && vector_opcode <= 10) || vector_opcode == 19) operands = 1;
    if ((vector_opcode >= 11 && vector_opcode <= 14) || vector_opcode == 17) operands = 3;
    if (vector_opcode == 30 || vector_opcode == 31) operands = 0;
    if (operands >= 1) read_operand(1, a);
    if (operands >= 2) read_operand(2, b);
    if (operands >= 3) read_operand(3, c);
    auto all = [&](float value) { v[0] = v[1] = v[2] = v[3] = value; };
    switch (vector_opcode) {
      case 0:
        for (int i = 0; i < 4; ++i) v[i] = a[i] + b[i];
        break;
      case 1:
        for (int i = 0; i < 4; ++i) v[i] = MulZero(a[i], b[i]);
        break;
      case 2:
        // The form of the comparison decides what NaN does: if either side is NaN the test fails
        // and b is the result, whereas std::fmax would return the other number. The minimum below
        // behaves the same way.
        for (int i = 0; i < 4; ++i) v[i] = b[i] <= a[i] ? a[i] : b[i];
        break;
      case 3:
        for (int i = 0; i < 4; ++i) v[i] = a[i] < b[i] ? a[i] : b[i];
        break;
      case 4:
        for (int i = 0; i < 4; ++i) v[i] = a[i] == b[i] ? 1.0f : 0.0f;
        break;
      case 5:
        for (int i = 0; i < 4; ++i) v[i] = a[i] > b[i] ? 1.0f : 0.0f;
        break;
      case 6:
        for (int i = 0; i < 4; ++i) v[i] = a[i] >= b[i] ? 1.0f : 0.0f;
        break;
      case 7:
        for (int i = 0; i < 4; ++i) v[i] = a[i] != b[i] ? 1.0f : 0.0f;
        break;
      case 8:
        for (int i = 0; i < 4; ++i) v[i] = a[i] - std::floor(a[i]);
        break;
      case 9:
        for (int i = 0; i < 4; ++i) v[i] = std::trunc(a[i]);
        break;
      case 10:
        for (int i = 0; i < 4; ++i) v[i] = std::floor(a[i]);
        break;
      case 11:
        for (int i = 0; i < 4; ++i) v[i] = MulZero(a[i], b[i]) + c[i];
        break;
      case 12:
        for (int i = 0; i < 4; ++i) v[i] = a[i] == 0.0f ? b[i] : c[i];
        break;
      case 13:
        for (int i = 0; i < 4; ++i) v[i] = a[i] >= 0.0f ? b[i] : c[i];
        break;
      case 14:
        for (int i = 0; i < 4; ++i) v[i] = a[i] > 0.0f ? b[i] : c[i];
        break;
      case 15:
        // The parentheses fix the order of the additions, as float addition is not associative and
        // another grouping can round differently.
        all(((MulZero(a[0], b[0]) + MulZero(a[1], b[1])) + MulZero(a[2], b[2])) + MulZero(a[3], b[3]));
        break;
      case 16:
        all((MulZero(a[0], b[0]) + MulZero(a[1], b[1])) + MulZero(a[2], b[2]));
        break;
      case 17:
        all((MulZero(a[0], b[0]) + MulZero(a[1], b[1])) + c[0]);
        break;
      // The largest magnitude among a[0], a[2] and a[3] picks the face; on ties a[0] wins, then
      // a[3]. The major value is doubled, so dividing the first two results by its magnitude gives
      // -0.5 to 0.5. For a[0] = 0.5, a[2] = -2, a[3] = 1 the result is (-1, 0.5, -4, 1).
      case 18: {
        float ax = std::fabs(a[0]), az = std::fabs(a[2]), aw = std::fabs(a[3]);
        float tc, sc, major, face;
        if (ax >= az && ax >= aw) {
          face = a[0] >= 0.0f ? 4.0f : 5.0f;
          tc = -a[3];
          sc = a[0] < 0.0f ? -a[2] : a[2];
          major = a[0];
        } else if (az <= aw) {
          face = a[3] >= 0.0f ? 2.0f : 3.0f;
          tc = a[3] < 0.0f ? -a[0] : a[0];
          sc = a[2];
          major = a[3];
        } else {
          face = a[2] >= 0.0f ? 0.0f : 1.0f;
          tc = -a[3];
          sc = a[2] < 0.0f ? a[0] : -a[0];
          major = a[2];
        }
        v[0] = tc;
        v[1] = sc;
        v[2] = 2.0f * major;
        v[3] = face;
        break;
      }
      case 19: {
        float m = a[0];
        for (int i = 1; i < 4; ++i) {
          if (a[i] > m) m = a[i];
        }
        all(m);
        break;
      }
      case 20:
      case 21:
      case 22:
      case 23: {
        // The last components decide the predicate, while the first ones produce a nesting
        // counter. The counter is 0 when a[0] is 0 and the test passes; otherwise it is a[0] + 1,
        // so an inactive level 2 becomes 3 whatever b holds.
        auto test = [&](float x) {
          switch (vector_opcode) {
            case 20: return x == 0.0f;
            case 21: return x != 0.0f;
            case 22: return x > 0.0f;
            default: return x >= 0.0f;
          }
        };
        predicate_ = a[3] == 0.0f && test(b[3]);
        all(a[0] == 0.0f && test(b[0]) ? 0.0f : a[0] + 1.0f);
        break;
      }
      case 24:
      case 25:
      case 26:
      case 27: {
        bool any = false;
        for (int i = 0; i < 4; ++i) {
          switch (vector_opcode) {
            case 24: any |= a[i] == b[i]; break;
            case 25: any |= a[i] > b[i]; break;
            case 26: any |= a[i] >= b[i]; break;
            default: any |= a[i] != b[i]; break;
          }
        }
        all(any ? 1.0f : 0.0f);
        break;
      }
      case 28:
        v[0] = 1.0f;
        v[1] = MulZero(a[1], b[1]);
        v[2] = a[2];
        v[3] = b[3];
        break;
      case 29:
        // This a0 already applies to a constant that the scalar half of the same instruction
        // reads.
        a0_ = ClampToA0(a[3], 0.5f);
        for (int i = 0; i < 4; ++i) v[i] = b[i] <= a[i] ? a[i] : b[i];
        break;
      default:
        all(0.0f);
        break;
    }
    // Clamping touches only the result; a0 and the predicate were set from unclamped operands.
    if (alu.vector_clamp()) {
      for (float& x : v) x = Saturate(x);
    }
  }

  // The scalar operand, read after the vector operation (which may have changed a0 and the predicate).
  float s = 0.0f, t = 0.0f;
  // These opcodes combine one constant with one temporary register. Operand 3's byte is the
  // constant index, so the register number is gathered from other bits.
  if (scalar_opcode >= 42 && scalar_opcode <= 47) {
    float constant[4];
    bool both_registers = alu.operand_is_register(1) && alu.operand_is_register(2);
    bool relative = both_registers ? alu.first_constant_relative() : alu.second_constant_relative();
    GetFloatConstant(alu.operand_byte(3), relative, alu.relative_to_a0(), constant);
    s = FlushDenormal(constant[(((alu.swizzle(3) >> 6) & 3) + 3) & 3]);
    if (alu.negate(3)) s = -s;
    // The opcode's low bit is bit 0 of the register number, which is why the opcodes come in pairs
    // doing the same operation. Opcode 43 with bit 29 of w2 clear and 0x0A in the low six bits of
    // w1 reads component 2 of register 1 + 8 = 9.
    uint32_t reg = (scalar_opcode & 1) | ((alu.w2 >> 29) & 1) << 1 | ((alu.w1 >> 2) & 15) << 2;
    float r = temp_registers_[reg][alu.w1 & 3];
    if (alu.abs_constants()) r = std::fabs(r);
    t = FlushDenormal(r);
    if (alu.negate(3)) t = -t;
  } else {
    float operand[4];
    read_operand(3, operand);
    // The first component is swizzle field 3 plus 3 (operand[3]); the second is field 0 as it is (operand[0]).
    s = operand[3];
    t = operand[0];
  }

  constexpr float kMax = FLT_MAX;
  float ps = previous_scalar_;
  switch (scalar_opcode) {
    case 0: ps = s + t; break;
    case 1: ps = s + ps; break;
    case 2: ps = MulZero(s, t); break;
    case 3: ps = MulZero(s, ps); break;
    // -FLT_MAX acts as a sticky marker: once the previous result is that value or not finite, or t
    // is not a positive finite number, the product is replaced by it. Opcode 15 yields the same
    // value for the logarithm of zero.
    case 4:
      ps = (ps == -kMax || !std::isfinite(ps) || !(std::isfinite(t) && t > 0.0f)) ? -kMax : MulZero(s, ps);
      break;
    case 5: ps = s >= t ? s : t; break;
    case 6: ps = s < t ? s : t; break;
    case 7: ps = s == 0.0f ? 1.0f : 0.0f; break;
    case 8: ps = s > 0.0f ? 1.0f : 0.0f; break;
    case 9: ps = s >= 0.0f ? 1.0f : 0.0f; break;
    case 10: ps = s != 0.0f ? 1.0f : 0.0f; break;
    case 11: ps = s - std::floor(s); break;
    case 12: ps = std::trunc(s); break;
    case 13: ps = std::floor(s); break;
    case 14: ps = std::exp2(s); break;
    case 15:
      ps = std::log2(s);
      if (ps == -INFINITY) ps = -kMax;
      break;
    case 16: ps = std::log2(s); break;
    // Opcodes 17 to 19 differ only in how they treat an infinite result: replaced by FLT_MAX of
    // its sign, replaced by a zero of its sign, or kept. Denormal operands get here too, having
    // been flushed to zero. Opcodes 20 to 22 repeat the pattern for the reciprocal square root.
    case 17:
      ps = 1.0f / s;
      if (ps == -INFINITY) ps = -kMax;
      else if (ps == INFINITY) ps = kMax;
      break;
    case 18:
      ps = 1.0f / s;
      if (ps == -INFINITY) ps = -0.0f;
      else if (ps == INFINITY) ps = 0.0f;
      break;
    case 19: ps = 1.0f / s; break;
    case 20:
      ps = 1.0f / std::sqrt(s);
      if (ps == -INFINITY) ps = -kMax;
      else if (ps == INFINITY) ps = kMax;
      break;
    case 21:
      ps = 1.0f / std::sqrt(s);
      if (ps == -INFINITY) ps = -0.0f;
      else if (ps == INFINITY) ps = 0.0f;
      break;
    case 22: ps = 1.0f / std::sqrt(s); break;
    // Opcode 23 rounds to nearest and 24 rounds down, so 1.5 gives 2 or 1. The operands were read
    // beforehand, so the new a0 first matters to the next instruction.
    case 23:
      a0_ = ClampToA0(s, 0.5f);
      ps = s >= t ? s : t;
      break;
    case 24:
      a0_ = ClampToA0(s, 0.0f);
      ps = s >= t ? s : t;
      break;
    case 25: ps = s - t; break;
    case 26: ps = s - ps; break;
    // The result is 0 when the predicate is true, the reverse of the comparisons in opcodes 7 to
    // 10, so that it can serve as a counter of inactive levels for opcodes 31 to 34.
    case 27:
      predicate_ = s == 0.0f;
      ps = predicate_ ? 0.0f : 1.0f;
      break;
    case 28:
      predicate_ = s != 0.0f;
      ps = predicate_ ? 0.0f : 1.0f;
      break;
    case 29:
      predicate_ = s > 0.0f;
      ps = predicate_ ? 0.0f : 1.0f;
      break;
    case 30:
      predicate_ = s >= 0.0f;
      ps = predicate_ ? 0.0f : 1.0f;
      break;
    // Swaps the branches of the innermost level: 1 becomes 0 and active, 0 becomes 1 and inactive,
    // and a deeper count such as 2 stays inactive and unchanged.
    case 31:
      predicate_ = s == 1.0f;
      ps = s == 1.0f ? 0.0f : s == 0.0f ? 1.0f : s;
      break;
    // Leaves one level: 2 becomes 1 and stays inactive, while 1 becomes 0 and sets the predicate.
    case 32: {
      float r = s - 1.0f;
      predicate_ = r <= 0.0f;
      ps = r <= 0.0f ? 0.0f : r;
      break;
    }
    // FLT_MAX minus 1 rounds back to FLT_MAX, so no number of opcode 32 steps makes this counter
    // active again.
    case 33:
      predicate_ = false;
      ps = kMax;
      break;
    case 34:
      predicate_ = s == 0.0f;
      ps = s == 0.0f ? 0.0f : s;
      break;
    case 35: ps = s == 0.0f ? 1.0f : 0.0f; break;
    case 36: ps = s > 0.0f ? 1.0f : 0.0f; break;
    case 37: ps = s >= 0.0f ? 1.0f : 0.0f; break;
    case 38: ps = s != 0.0f ? 1.0f : 0.0f; break;
    case 39: ps = s == 1.0f ? 1.0f : 0.0f; break;
    case 40: ps = std::sqrt(s); break;
    case 42:
    case 43: ps = MulZero(s, t); break;
    case 44:
    case 45: ps = s + t; break;
    case 46:
    case 47: ps = s - t; break;
    case 48: ps = std::sin(s); break;
    case 49: ps = std::cos(s); break;
    default: break;  // 41, 50-63 keep the previous result
  }
  // The unclamped result is kept, so a later instruction that uses the previous scalar does not
  // see the clamp.
  previous_scalar_ = ps;
  float scalar = alu.scalar_clamp() ? Saturate(ps) : ps;

  if (alu.is_export()) {
    if (!export_sink_) return;
    float values[4];
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
      bool vector_writes = (vector_mask >> c) & 1, scalar_writes = (scalar_mask >> c) & 1;
      // With vector mask 0111 and scalar mask 1100, the first two components come from the vector
      // result, the third is 1 and the fourth is the scalar.
      values[c] = vector_writes ? (scalar_writes ? 1.0f : v[c]) : (scalar_writes ? scalar : 0.0f);
      if (vector_writes || scalar_writes) mask |= 1u << c;
    }
    // This bit marks all four components as written, and those in neither mask go out as 0.
    if ((alu.w0 >> 14) & 1) mask = 15;
    export_sink_->Export(alu.vector_dest(), values, mask);
    return;
  }
  // The scalar result is stored second, so it wins where both halves write the same component of
  // the same register.
  float* vector_dest = temp_registers_[TempIndex(alu.vector_dest(), alu.vector_dest_relative())];
  for (uint32_t c = 0; c < 4; ++c) {
    if ((vector_mask >> c) & 1) vector_dest[c] = v[c];
  }
  float* scalar_dest = temp_registers_[TempIndex(alu.scalar_dest(), alu.scalar_dest_relative())];
  for (uint32_t c = 0; c < 4; ++c) {
    if ((scalar_mask >> c) & 1) scalar_dest[c] = scalar;
  }
}

}  // namespace ziv::graphics
