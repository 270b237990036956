// shadesmith reads the same microcode as the emulation path with a reader of its own (the tool links nothing of
// the system). Both must decode the fixture corpus identically: the end of the control-flow program and every
// field of every control-flow instruction either side uses. The vertex-shader interpreter reads fetch and ALU words
// with accessors of its own; those must give every field the shared decoder's records give, over the corpus and
// over generated words.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/string_buffer.h"
#include "fixture_corpus.h"
#include "graphics/pipeline/shader/shader.h"
#include "graphics/pipeline/shader/ucode.h"
#include "graphics/shader_interpreter_ucode.h"
#include "shader_recompiler.h"
#include "test_support.h"
#include "xenos_shader_container.h"

namespace {

namespace g = ziv::graphics;
namespace iu = ziv::graphics::interpreter_ucode;

// ALU operand n (1-3) as the interpreter reads it against the decoder's operand with `count` components.
void ExpectOperandAlike(const iu::Alu& alu, uint32_t n, uint32_t count, const g::InstructionOperand& op) {
  SCOPED_TRACE(n);
  // For a register the byte packs the index in bits 0-5, loop-relative addressing in bit 6 and
  // absolute value in bit 7: 0xC5 is register 5, relative and absolute. For a constant all eight
  // bits are the index, so its modifiers have to come from flags elsewhere in the instruction.
  const uint32_t byte = alu.operand_byte(n);
  EXPECT_EQ(op.is_negated, alu.negate(n));
  EXPECT_EQ(op.component_count, count);
  if (alu.operand_is_register(n)) {
    EXPECT_EQ(op.storage_source, g::OperandSource::kRegister);
    EXPECT_EQ(op.storage_index, byte & 63);
    EXPECT_EQ(op.storage_addressing_mode,
              (byte >> 6) & 1 ? g::AddressingMode::kLoopRelative : g::AddressingMode::kAbsolute);
    EXPECT_EQ(op.is_absolute_value, bool(byte & 0x80));
  } else {
    EXPECT_EQ(op.storage_source, g::OperandSource::kConstantFloat);
    EXPECT_EQ(op.storage_index, byte);
    EXPECT_EQ(op.is_absolute_value, alu.abs_constants());
    // The instruction has two relative flags for up to three constants. The first constant in
    // operand order takes the first flag and later ones share the second. With operand 1 a
    // register and 2 and 3 constants, operand 2 takes the first flag and operand 3 the second.
    const bool first = n == 1 || (n == 2 && alu.operand_is_register(1)) ||
                       (n == 3 && alu.operand_is_register(1) && alu.operand_is_register(2));
    const bool relative = first ? alu.first_constant_relative() : alu.second_constant_relative();
    EXPECT_EQ(op.storage_addressing_mode, !relative             ? g::AddressingMode::kAbsolute
                                          : alu.relative_to_a0() ? g::AddressingMode::kAddressRegisterRelative
                                                                 : g::AddressingMode::kLoopRelative);
  }
  const uint32_t swizzle = alu.swizzle(n);
  if (count == 4) {
    // Each two-bit field is an offset from the component's own position, so swizzle 0 reads xyzw
    // in order. 0x1B holds offsets 3, 2, 1, 0 and so reads w four times: 0+3, 1+2, 2+1, 3+0.
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(uint32_t(op.components[c]), (((swizzle >> (2 * c)) & 3) + c) & 3);
  } else {
    // Operands with one or two components take the first from the w field and the second from the
    // x field, with the same offset coding. Swizzle 0x41 gives (1 + 3) & 3 = 0, so x first, then
    // 1, so y.
    if (count >= 1) {
      EXPECT_EQ(uint32_t(op.components[0]), (((swizzle >> 6) & 3) + 3) & 3);
    }
    if (count >= 2) {
      EXPECT_EQ(uint32_t(op.components[1]), swizzle & 3);
    }
  }
}

// Decodes one ALU instruction both ways and compares the records field by field. The shader type
// goes only to the decoder; the interpreter's view is built from the three words alone.
void ExpectAluAlike(const uint32_t w[3], g::ShaderType type) {
  const iu::Alu alu{w[0], w[1], w[2]};
  g::ParsedAluInstruction p;
  g::ParseAluInstruction(w, type, p);
  EXPECT_EQ(uint32_t(p.vector_opcode), alu.vector_opcode());
  EXPECT_EQ(uint32_t(p.scalar_opcode), alu.scalar_opcode());
  EXPECT_EQ(p.is_predicated, alu.predicated());
  EXPECT_EQ(p.predicate_condition, alu.predicate_condition());
  const g::InstructionResult& vr = p.vector_and_constant_result;
  const g::InstructionResult& sr = p.scalar_result;
  EXPECT_EQ(vr.is_clamped, alu.vector_clamp());
  EXPECT_EQ(sr.is_clamped, alu.scalar_clamp());
  // An export has no destination register, so only the kind of target and the scalar mask are
  // compared here. With vector mask 0b0011 and scalar mask 0b0110 the decoder must report 0b0100
  // for the scalar result, as the vector result wins the shared component.
  if (alu.is_export()) {
    EXPECT_NE(vr.storage_target, g::ResultTarget::kRegister);
    // The interpreter writes the vector value where only the vector mask writes, the scalar value likewise.
    EXPECT_EQ(sr.original_write_mask, alu.scalar_write_mask() & ~alu.vector_write_mask());
  } else {
    const auto mode = [](bool relative) {
      return relative ? g::AddressingMode::kLoopRelative : g::AddressingMode::kAbsolute;
    };
    EXPECT_EQ(vr.storage_target, g::ResultTarget::kRegister);
    EXPECT_EQ(vr.storage_index, alu.vector_dest());
    EXPECT_EQ(vr.storage_addressing_mode, mode(alu.vector_dest_relative()));
    EXPECT_EQ(vr.original_write_mask, alu.vector_write_mask());
    EXPECT_EQ(sr.storage_target, g::ResultTarget::kRegister);
    EXPECT_EQ(sr.storage_index, alu.scalar_dest());
    EXPECT_EQ(sr.storage_addressing_mode, mode(alu.scalar_dest_relative()));
    EXPECT_EQ(sr.original_write_mask, alu.scalar_write_mask());
  }
  // The decoder's operand array counts from 0, the interpreter's operands from 1.
  for (uint32_t i = 0; i < p.vector_operand_count; ++i) ExpectOperandAlike(alu, i + 1, 4, p.vector_operands[i]);
  const uint32_t scalar_op = alu.scalar_opcode();
  if (scalar_op >= 42 && scalar_op <= 47) {
    // A constant and a register, one component each, both negated by operand 3's bit.
    ASSERT_EQ(p.scalar_operand_count, 2u);
    // The decoder lists the constant first and the register second, though both are packed into
    // the fields of operand 3.
    const g::InstructionOperand& constant = p.scalar_operands[0];
    const g::InstructionOperand& reg = p.scalar_operands[1];
    EXPECT_EQ(constant.storage_source, g::OperandSource::kConstantFloat);
    EXPECT_EQ(constant.storage_index, alu.operand_byte(3));
    EXPECT_EQ(uint32_t(constant.components[0]), (((alu.swizzle(3) >> 6) & 3) + 3) & 3);
    EXPECT_EQ(constant.is_negated, alu.negate(3));
    // This constant sits in third place, so it takes the first flag only when operands 1 and 2 are
    // both registers, the same rule as in ExpectOperandAlike.
    const bool relative = alu.operand_is_register(1) && alu.operand_is_register(2) ? alu.first_constant_relative()
                                                                                    : alu.second_constant_relative();
    EXPECT_EQ(constant.storage_addressing_mode, !relative             ? g::AddressingMode::kAbsolute
                                                : alu.relative_to_a0() ? g::AddressingMode::kAddressRegisterRelative
                                                                       : g::AddressingMode::kLoopRelative);
    EXPECT_EQ(reg.storage_source, g::OperandSource::kRegister);
    // The constant's index fills the operand byte, so the register number is gathered from three
    // places: bit 0 is the opcode's low bit, bit 1 is bit 29 of w2, and bits 2-5 are bits 2-5 of
    // w1. Opcode 43 with bit 29 set and 3 in the w1 field gives 1 | 2 | 12 = 15.
    EXPECT_EQ(reg.storage_index, (scalar_op & 1) | ((alu.w2 >> 29) & 1) << 1 | ((alu.w1 >> 2) & 15) << 2);
    EXPECT_EQ(uint32_t(reg.components[0]), alu.w1 & 3);
    EXPECT_EQ(reg.is_negated, alu.negate(3));
    // With the operand byte taken by the constant there is no bit 7 for the register, so the flag
    // for constants covers it too.
    EXPECT_EQ(reg.is_absolute_value, alu.abs_constants());
  } else if (p.scalar_operand_count) {
    // Outside that opcode range a scalar operation with operands reads operand 3, and the opcode
    // table says how many of its components are worth comparing.
    ExpectOperandAlike(alu, 3, g::ucode::GetAluScalarOpcodeInfo(p.scalar_opcode).single_operand_components,
                       p.scalar_operands[0]);
  }
}

// The destination of either fetch kind: the interpreter's selectors 0-3 fetched, 5 one, 7 unchanged, else zero.
void ExpectFetchResultAlike(const iu::Fetch& fetch, const g::InstructionResult& result) {
  EXPECT_EQ(result.storage_index, fetch.dest_register());
  EXPECT_EQ(result.storage_addressing_mode,
            fetch.dest_relative() ? g::AddressingMode::kLoopRelative : g::AddressingMode::kAbsolute);
  for (uint32_t c = 0; c < 4; ++c) {
    // Three bits per destination component, x lowest. 0xE88 holds 0, 1, 2, 7: x, y and z are
    // fetched and w is kept, so the write mask is 0b0111.
    const uint32_t selector = (fetch.dest_swizzle() >> (3 * c)) & 7;
    EXPECT_EQ(bool((result.original_write_mask >> c) & 1), selector != 7);
    // An unwritten component has no source to compare.
    if (selector == 7) continue;
    // Selectors 4 and 6 both fall through to zero.
    const g::SwizzleSource expected = selector <= 3   ? g::SwizzleSource(selector)
                                      : selector == 5 ? g::SwizzleSource::k1
                                                      : g::SwizzleSource::k0;
    EXPECT_EQ(result.components[c], expected);
  }
}

// A fetch; a vertex fetch's words become `last_full` when it is a full fetch.
void ExpectFetchAlike(const uint32_t w[3], uint32_t last_full[3]) {
  const iu::Fetch fetch{w[0], w[1], w[2]};
  if (g::ucode::GetFetchOpcode(w) != g::ucode::FetchOpcode::kVertexFetch) {
    g::ParsedTextureFetchInstruction p;
    g::ParseTextureFetchInstruction(w, p);
    EXPECT_EQ(uint32_t(p.opcode), fetch.opcode());
    if (p.opcode_name[0] == 0) return;  // not decoded
    EXPECT_EQ(p.is_predicated, fetch.predicated());
    EXPECT_EQ(p.predicate_condition, fetch.predicate_condition());
    // The destination fields are compared only when the decoder reports a register as the target.
    if (p.result.storage_target == g::ResultTarget::kRegister) ExpectFetchResultAlike(fetch, p.result);
    return;
  }
  g::ParsedVertexFetchInstruction p;
  // last_full must still hold the previous full fetch here, since a mini fetch is decoded against
  // it.
  const bool full = g::ParseVertexFetchInstruction(w, last_full, p);
  EXPECT_EQ(full, !fetch.is_mini());
  EXPECT_EQ(p.is_mini_fetch, fetch.is_mini());
  EXPECT_EQ(p.is_predicated, fetch.predicated());
  EXPECT_EQ(p.predicate_condition, fetch.predicate_condition());
  ExpectFetchResultAlike(fetch, p.result);
  EXPECT_EQ(p.attributes.data_format, fetch.data_format());
  EXPECT_EQ(p.attributes.offset, fetch.offset());
  EXPECT_EQ(p.attributes.exp_adjust, fetch.exponent_adjust());
  EXPECT_EQ(p.attributes.is_signed, fetch.is_signed());
  EXPECT_EQ(p.attributes.is_integer, fetch.is_integer());
  EXPECT_EQ(p.attributes.signed_rf_mode, fetch.signed_range());
  // A mini fetch addresses through the last full fetch's source, constant, rounding and stride.
  const iu::Fetch base = full ? fetch : iu::Fetch{last_full[0], last_full[1], last_full[2]};
  // Format, offset and the sign fields above come from the instruction's own words even in a mini
  // fetch; the fields from here on come from base. A mini fetch after a full one with stride 8
  // must therefore report stride 8.
  EXPECT_EQ(p.operands[0].storage_index, base.source_register());
  EXPECT_EQ(p.operands[0].storage_addressing_mode,
            base.source_relative() ? g::AddressingMode::kLoopRelative : g::AddressingMode::kAbsolute);
  EXPECT_EQ(uint32_t(p.operands[0].components[0]), base.source_component());
  EXPECT_EQ(p.fetch_constant(), base.fetch_constant());
  EXPECT_EQ(p.attributes.is_index_rounded, base.round_index());
  EXPECT_EQ(p.attributes.stride, base.stride());
  // Stored only after the comparisons, and only for full fetches, so a run of mini fetches keeps
  // resolving against the same full one.
  if (full) std::copy(w, w + 3, last_full);
}

// Runs each fixture through both readers in two passes: first the control-flow slots, then the
// instructions that the exec entries point to. The counters only prove at the end that something
// was compared.
TEST(UcodeDifferential, BothReadersDecodeTheCorpusAlike) {
  size_t compared = 0, alus = 0, fetches = 0;
  for (const shadesmith::test::Fixture& f : shadesmith::test::fixtureCorpus()) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> bytes = f.bytes;
    bytes.resize(bytes.size() + 4096);
    const shadesmith::XenosShaderContainer container = shadesmith::XenosShaderContainer::read(bytes.data(), bytes.size());
    // The shader is given a count of words, so a remainder would be lost in the division by 4
    // below.
    ASSERT_EQ(container.microcodeSize % 4, 0u);
    // The system takes the guest's big-endian words and swaps them itself.
    ziv::graphics::Shader shader(f.vertex ? ziv::graphics::ShaderType::kVertex : ziv::graphics::ShaderType::kPixel, 0,
                                 reinterpret_cast<const uint32_t*>(container.microcode), container.microcodeSize / 4,
                                 true);
    ziv::string::StringBuffer text;
    shader.AnalyzeUcode(text);

    const shadesmith::ShaderRecompiler recompiler = shadesmith::test::translate(f.bytes);
    // Each three-word slot packs two control-flow instructions, so a bound of 3 slots means 6
    // nodes.
    EXPECT_EQ(recompiler.nodes.size(), size_t(shader.cf_pair_index_bound()) * 2);

    for (uint32_t p = 0; p < shader.cf_pair_index_bound(); ++p) {
      uint32_t words[3];
      container.microcodeSlot(p, words);
      // Here "theirs" is what shadesmith reads and "ours" what the system's shared decoder reads.
      shadesmith::ControlFlowInstruction theirs[2];
      shadesmith::splitControlFlowSlot(words, theirs);
      ziv::graphics::ucode::ControlFlowInstruction ours[2];
      ziv::graphics::ucode::SplitControlFlowPair(shader.ucode_dwords() + p * 3, ours);
      for (int i = 0; i < 2; ++i) {
        const auto& a = theirs[i];
        const auto& b = ours[i];
        // Fields are compared whatever the opcode is, so the readers must agree even on bits the
        // opcode doesn't use.
        EXPECT_EQ(a.opcode(), uint32_t(b.opcode()));
        EXPECT_EQ(a.execAddress(), b.exec_address());
        EXPECT_EQ(a.execCount(), b.exec_count());
        EXPECT_EQ(a.execSequence(), b.exec_sequence());
        EXPECT_EQ(a.boolConstant(), b.exec_bool_address());
        EXPECT_EQ(a.condition(), b.condition());
        EXPECT_EQ(a.target(), b.target_address());
        EXPECT_EQ(a.unconditional(), b.jump_unconditional());
        EXPECT_EQ(a.onPredicate(), b.jump_predicated());
        EXPECT_EQ(a.loopConstant(), b.loop_id());
        EXPECT_EQ(a.predicatedBreak(), b.loop_end_predicated_break());
        ++compared;
      }
    }
    // Each exec's instruction slots hold the same words for both readers, and the interpreter's accessors read
    // the fields the decoder's records hold.
    uint32_t last_full[3] = {};
    // last_full starts at zero for each fixture and carries over from one exec to the next, so the
    // walk has to follow slot order for mini fetches to find their full fetch.
    for (uint32_t p = 0; p < shader.cf_pair_index_bound(); ++p) {
      ziv::graphics::ucode::ControlFlowInstruction cf[2];
      ziv::graphics::ucode::SplitControlFlowPair(shader.ucode_dwords() + p * 3, cf);
      for (const auto& c : cf) {
        if (!ziv::graphics::ucode::IsControlFlowOpcodeExec(c.opcode())) continue;
        for (uint32_t k = 0; k < c.exec_count(); ++k) {
          uint32_t words[3];
          // Exec addresses count three-word slots from the start of the microcode, the same unit
          // as the control-flow slots.
          container.microcodeSlot(c.exec_address() + k, words);
          const uint32_t* ours = shader.instruction_words(c.exec_address() + k);
          // Fatal, because the pointer is dereferenced just below.
          ASSERT_NE(ours, nullptr);
          EXPECT_EQ(std::vector<uint32_t>(words, words + 3), std::vector<uint32_t>(ours, ours + 3));
          SCOPED_TRACE(c.exec_address() + k);
          // The sequence holds two bits per instruction, and the lower one marks a fetch. 0b0100
          // makes instruction 0 an ALU operation and instruction 1 a fetch.
          if ((c.exec_sequence() >> (2 * k)) & 1) {
            ExpectFetchAlike(ours, last_full);
            ++fetches;
          } else {
            ExpectAluAlike(ours, shader.type());
            ++alus;
          }
        }
      }
    }
  }
  // Without these bounds an empty corpus, or one lacking ALU or fetch instructions, would pass
  // with nothing checked.
  EXPECT_GT(compared, 100u);
  EXPECT_GT(alus, 0u);
  EXPECT_GT(fetches, 0u);
}

// Words the corpus never holds: every bit pattern of every field, both shader kinds (exports differ by kind).
TEST(UcodeDifferential, InterpreterFieldsMatchTheDecoderOnGeneratedWords) {
  // The fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 random(0x5eed);
  uint32_t last_full[3] = {};
  for (int i = 0; i < 4096; ++i) {
    uint32_t w[3] = {uint32_t(random()), uint32_t(random()), uint32_t(random())};
    // The message is built before the low bits of w[0] may be cleared below, so it shows the words
    // as the ALU check sees them.
    SCOPED_TRACE(::testing::Message() << std::hex << w[0] << ' ' << w[1] << ' ' << w[2]);
    ExpectAluAlike(w, i & 1 ? g::ShaderType::kPixel : g::ShaderType::kVertex);
    // Bit 1 of i is independent of bit 0, which picks the shader kind. The clearing must stay
    // after the ALU check, which wants the full random word.
    if (i & 2) w[0] &= ~31u;  // half of them vertex fetches
    ExpectFetchAlike(w, last_full);
    // One bad field would likely fail for many words, so the loop stops at the first failing set.
    if (HasFailure()) break;
  }
}

}  // namespace
