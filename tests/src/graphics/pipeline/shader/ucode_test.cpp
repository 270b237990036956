// Decoding of shader microcode into the parsed records.
#include "graphics/pipeline/shader/ucode.h"

#include <gtest/gtest.h>

#include "log_lines.h"
#include "ucode_assembler.h"

namespace ziv::graphics {
namespace {

using test::Alu;
using test::AluSource;
using test::C;
using test::R;

// Builds instruction words with the test assembler, or from literals, runs the microcode parsers
// over them and compares the parsed records field by field. ALU checks mostly go through one
// helper, which encodes a description into three words and parses them into a fresh record, as a
// pixel shader unless told otherwise. Checks that need hand-set bits, a reused record or a
// preceding fetch call the parsers directly. Many inputs also carry decoy values in fields the
// parser has to ignore, so a changed input can quietly weaken a check.
ParsedAluInstruction DecodeAlu(const Alu& alu, ShaderType type = ShaderType::kPixel) {
  const test::Words3 w = alu.Encode();
  ParsedAluInstruction parsed;
  ParseAluInstruction(w.data(), type, parsed);
  return parsed;
}

TEST(Ucode, TheSecondInstructionOfAPairStraddlesTheMiddleWord) {
  // Six different half-words, so a half that lands in the wrong place shows up in the value that
  // fails.
  const uint32_t words[3] = {0x11112222, 0x33334444, 0x55556666};
  ucode::ControlFlowInstruction cf[2];
  ucode::SplitControlFlowPair(words, cf);
  EXPECT_EQ(cf[0].lo, 0x11112222u);
  EXPECT_EQ(cf[0].hi, 0x4444u);
  EXPECT_EQ(cf[1].lo, 0x66663333u);  // high half of word 1, low half of word 2
  EXPECT_EQ(cf[1].hi, 0x5555u);
  // The packed form puts hi above the 32 bits of lo: 0x5555 << 32 | 0x66663333, 48 bits in all.
  EXPECT_EQ(cf[1].packed(), 0x555566663333ull);
}

TEST(Ucode, ExecFamily) {
  // The printed name does not identify the opcode: 1 and 5 are both "exec", 3 and 13 both "cexec".
  // In this table the even opcodes are the ones that end the program.
  const struct {
    uint32_t opcode;
    const char* name;
    ParsedExecInstruction::Type type;
    bool is_end;
    // The raw bit is the same in each case, so the false for opcodes 3 and 4 comes from the
    // opcode: there bit 9 counts only as the top bit of the bool index. Opcodes 13 and 14 read it
    // both ways.
    bool predicate_clean;  // with hi bit 9 set
  } cases[] = {
      {1, "exec", ParsedExecInstruction::Type::kUnconditional, false, true},
      {2, "exece", ParsedExecInstruction::Type::kUnconditional, true, true},
      {3, "cexec", ParsedExecInstruction::Type::kConditional, false, false},
      {4, "cexece", ParsedExecInstruction::Type::kConditional, true, false},
      {5, "exec", ParsedExecInstruction::Type::kPredicated, false, true},
      {6, "exece", ParsedExecInstruction::Type::kPredicated, true, true},
      {13, "cexec", ParsedExecInstruction::Type::kConditional, false, true},
      {14, "cexece", ParsedExecInstruction::Type::kConditional, true, true},
  };
  for (const auto& c : cases) {
    // address 0x123, count 5, yield, sequence 0xABC; bool 0xDA (hi bits 2-9, bit 9 doubling as predicate clean),
    // condition.
    const test::Cf raw = test::CfRaw(c.opcode, 0x123 | 5u << 12 | 1u << 15 | 0xABCu << 16, 0xDAu << 2 | 1u << 10);
    // A new record for each opcode, so that no value left by the previous case can satisfy a
    // check.
    ParsedExecInstruction e;
    ParseControlFlowExec({raw.lo, raw.hi}, 7, e);
    EXPECT_STREQ(e.opcode_name, c.name) << c.opcode;
    EXPECT_EQ(e.type, c.type) << c.opcode;
    EXPECT_EQ(e.is_end, c.is_end) << c.opcode;
    EXPECT_EQ(e.is_predicate_clean, c.predicate_clean) << c.opcode;
    EXPECT_EQ(e.instruction_address, 0x123u);
    // Count and yield share one hex digit of the first raw word, 0x0ABCD123: D is binary 1101,
    // yield in the top bit and 5 in the three bits below. Reading four bits as the count would
    // give 13.
    EXPECT_EQ(e.instruction_count, 5u);
    EXPECT_EQ(e.sequence, 0xABCu);
    EXPECT_TRUE(e.is_yield);
    EXPECT_EQ(e.dword_index, 7u);
    // The raw bits hold 0xDA for each opcode, but the index has a meaning for conditional types
    // only, and the others must report 0.
    EXPECT_EQ(e.bool_constant_index, c.type == ParsedExecInstruction::Type::kConditional ? 0xDAu : 0u);
    // The condition bit is also set in each raw word, so the unconditional types show that it is
    // dropped, not merely absent.
    EXPECT_EQ(e.condition, c.type != ParsedExecInstruction::Type::kUnconditional) << c.opcode;
  }
}

TEST(Ucode, LoopsCallsJumpsAndAlloc) {
  // The address 0x1ABC needs 13 bits, so a field read only 12 bits wide would come back as 0xABC.
  test::Cf raw = test::CfLoopEnd(0x1ABC, 17, true, true);
  ParsedLoopEndInstruction end;
  ParseControlFlowLoopEnd({raw.lo, raw.hi}, 3, end);
  EXPECT_EQ(end.loop_body_address, 0x1ABCu);
  EXPECT_EQ(end.loop_constant_index, 17u);
  EXPECT_TRUE(end.is_predicated_break);
  EXPECT_TRUE(end.predicate_condition);

  // The bool index 200 needs all eight bits of its field (0xC8), and the branch kind must come
  // back as the conditional type.
  raw = test::CfCall(0x800, test::Branch::kBool, 200, false);
  ParsedCallInstruction call;
  ParseControlFlowCall({raw.lo, raw.hi}, 1, call);
  EXPECT_EQ(call.type, ParsedCallInstruction::Type::kConditional);
  EXPECT_EQ(call.bool_constant_index, 200u);
  EXPECT_EQ(call.target_address, 0x800u);

  // The branch kind now selects the predicate, and the last argument is the value the predicate is
  // compared with.
  raw = test::CfJump(9, test::Branch::kPredicate, 0, true);
  ParsedJumpInstruction jump;
  ParseControlFlowJump({raw.lo, raw.hi}, 1, jump);
  EXPECT_EQ(jump.type, ParsedJumpInstruction::Type::kPredicated);
  EXPECT_TRUE(jump.condition);

  raw = test::CfAlloc(3, 5);
  ParsedAllocInstruction alloc;
  ParseControlFlowAlloc({raw.lo, raw.hi}, 0, true, alloc);
  // The raw type 3 has to map to memory, separately from the count of 5.
  EXPECT_EQ(alloc.type, ucode::AllocType::kMemory);
  EXPECT_EQ(alloc.count, 5u);
}

TEST(Ucode, MiniVertexFetchBorrowsFromTheLastFullFetch) {
  // These source, constant and stride values are the ones the mini fetch below must report as its
  // own.
  const test::VertexFetch full{.src = 7, .dst = 2, .const_index = 30, .const_slot = 2, .src_component = 1, .src_rel = true,
                               .round_index = true, .format = 57, .stride = 12, .offset = -3};
  // The source 9, constant index 1 and stride 99 are decoys: a mini fetch that used its own bits
  // for them would fail the checks below.
  const test::VertexFetch mini{.src = 9, .dst = 4, .const_index = 1, .dst_swizzle = "zy1_", .mini = true, .format = 6,
                               .stride = 99, .offset = 5};
  const test::Words3 fw = full.Encode(), mw = mini.Encode();
  ParsedVertexFetchInstruction f, m;
  const uint32_t zero[3] = {};
  // The result tells full fetches (true) from mini ones (false). The second argument supplies the
  // words of the full fetch to borrow from, which a full fetch does not need, so zeros do here.
  EXPECT_TRUE(ParseVertexFetchInstruction(fw.data(), zero, f));
  EXPECT_FALSE(ParseVertexFetchInstruction(mw.data(), fw.data(), m));
  EXPECT_STREQ(m.opcode_name, "vfetch_mini");
  // The constant number is index times three plus slot: 30 * 3 + 2 = 92, both parts taken from the
  // full fetch.
  EXPECT_EQ(m.fetch_constant(), 30u * 3 + 2);
  EXPECT_EQ(m.operands[0].storage_index, 7u);
  EXPECT_EQ(m.operands[0].storage_addressing_mode, AddressingMode::kLoopRelative);
  EXPECT_EQ(m.operands[0].components[0], SwizzleSource::kY);
  EXPECT_EQ(m.attributes.stride, 12u);
  EXPECT_TRUE(m.attributes.is_index_rounded);
  // Its own: destination, swizzle, format, offset.
  EXPECT_EQ(m.result.storage_index, 4u);
  // In "zy1_" only the last component is masked out, giving binary 0111. The constant 1 in third
  // place still counts as a write.
  EXPECT_EQ(m.result.original_write_mask, 0x7u);
  EXPECT_EQ(m.result.components[2], SwizzleSource::k1);
  EXPECT_EQ(m.attributes.data_format, 6u);
  EXPECT_EQ(m.attributes.offset, 5);
  // The offset is a signed field: -3 must not come back as a large positive number.
  EXPECT_EQ(f.attributes.offset, -3);

  // At the start of a scan the borrowed fields are all zero.
  ParsedVertexFetchInstruction first;
  ParseVertexFetchInstruction(mw.data(), zero, first);
  // The mini fetch still encodes source 9, constant index 1 and stride 99. With no earlier full
  // fetch these bits stay unused, and the zeros passed in are reported.
  EXPECT_EQ(first.operands[0].storage_index, 0u);
  EXPECT_EQ(first.fetch_constant(), 0u);
  EXPECT_EQ(first.attributes.stride, 0u);
}

TEST(Ucode, TextureFetchFieldsAndDefaults) {
  // The source swizzle has two bits per component, lowest first: 0b100001 reads 01, 00, 10, that
  // is y, x, z. Opcode 1 with dimension 2 is the 3D fetch, hence three source components.
  const test::TextureFetch t{.opcode = 1, .src = 3, .dst = 5, .const_index = 9, .fetch_valid_only = false,
                             .src_swizzle = 0b100001, .dst_swizzle = "wzyx", .mag = 1, .aniso = 4, .lod_bias = -8,
                             .dimension = 2, .offset_x = -3, .offset_z = 5};
  const test::Words3 w = t.Encode();
  ParsedTextureFetchInstruction p;
  ParseTextureFetchInstruction(w.data(), p);
  EXPECT_STREQ(p.opcode_name, "tfetch3D");
  EXPECT_EQ(p.operands[0].component_count, 3u);
  EXPECT_EQ(p.operands[0].components[0], SwizzleSource::kY);
  EXPECT_EQ(p.operands[0].components[2], SwizzleSource::kZ);
  EXPECT_EQ(p.fetch_constant(), 9u);
  EXPECT_FALSE(p.attributes.fetch_valid_only);
  EXPECT_EQ(p.attributes.mag_filter, ucode::TextureFilter::kLinear);
  EXPECT_EQ(p.attributes.aniso_filter, ucode::AnisoFilter::kMax_8_1);
  // The bias is stored in sixteenths, so -8 is -0.5. The offsets are stored in halves, so -3 is
  // -1.5 and 5 is 2.5.
  EXPECT_FLOAT_EQ(p.attributes.lod_bias, -0.5f);
  EXPECT_FLOAT_EQ(p.attributes.offset_x, -1.5f);
  EXPECT_FLOAT_EQ(p.attributes.offset_z, 2.5f);

  // Opcodes without a meaning keep every default.
  test::TextureFetch unknown = t;
  unknown.opcode = 7;
  const test::Words3 uw = unknown.Encode();
  // The record still holds the 3D fetch, and the new words differ only in the opcode. The checks
  // therefore also show that parsing resets the record before filling it.
  ParseTextureFetchInstruction(uw.data(), p);
  EXPECT_TRUE(p.attributes.fetch_valid_only);
  EXPECT_EQ(p.attributes.aniso_filter, ucode::AnisoFilter::kUseFetchConst);
  EXPECT_EQ(p.result.storage_target, ResultTarget::kNone);

  // Used components by opcode: getWeights2D gives x, y and w, without w under point mip filtering.
  test::TextureFetch weights{.opcode = 19, .dst_swizzle = "xyzw", .dimension = 1};
  test::Words3 ww = weights.Encode();
  ParseTextureFetchInstruction(ww.data(), p);
  // Bit 0 is x, so 0xB (binary 1011) is x, y and w.
  EXPECT_EQ(p.GetUsedResultComponents(), 0xBu);
  weights.mip = 0;
  // The words are a snapshot of the description, so the changed mip filter has no effect until it
  // is encoded again.
  ww = weights.Encode();
  ParseTextureFetchInstruction(ww.data(), p);
  EXPECT_EQ(p.GetUsedResultComponents(), 0x3u);
  test::TextureFetch lod{.opcode = 24, .src = 2};
  const test::Words3 lw = lod.Encode();
  ParseTextureFetchInstruction(lw.data(), p);
  // Opcode 24 reads a register but writes none, so it has an operand and no result.
  EXPECT_EQ(p.operand_count, 1u);
  EXPECT_EQ(p.result.storage_target, ResultTarget::kNone);
  EXPECT_EQ(p.GetUsedResultComponents(), 0u);
}

TEST(Ucode, AluConstantsAreCountedInOperandOrder) {
  // Operands 1 and 2 constants, operand 3 a constant: operand 3 is the second constant (w1 bit 30).
  Alu a{.vector_op = 11, .vector_mask = 0xF, .src = {C(1), C(2), C(3)}, .rel_a0 = true, .second_const_rel = true};
  ParsedAluInstruction p = DecodeAlu(a);
  EXPECT_EQ(p.vector_operand_count, 3u);
  // The flag for the first constant is clear, so operand 1 stays absolute, while operands 2 and 3
  // share the second flag. They use a0 because rel_a0 is set.
  EXPECT_EQ(p.vector_operands[0].storage_addressing_mode, AddressingMode::kAbsolute);
  EXPECT_EQ(p.vector_operands[1].storage_addressing_mode, AddressingMode::kAddressRegisterRelative);
  EXPECT_EQ(p.vector_operands[2].storage_addressing_mode, AddressingMode::kAddressRegisterRelative);
  // Operands 1 and 2 registers: operand 3 is the first constant (w1 bit 31), relative to aL without bit 29.
  a = Alu{.vector_op = 11, .vector_mask = 0xF, .src = {R(1), R(2), C(3)}, .first_const_rel = true};
  // The same operand 3 now obeys the other flag: registers are not counted, which makes C(3) the
  // first constant.
  p = DecodeAlu(a);
  EXPECT_EQ(p.vector_operands[2].storage_addressing_mode, AddressingMode::kLoopRelative);
  // Absolute value of constants comes from w0 bit 7, of registers from their own byte.
  a = Alu{.vector_op = 0, .vector_mask = 1, .abs_constants = true, .src = {C(4, "wzyx"), AluSource{true, 5, false, true}}};
  p = DecodeAlu(a);
  EXPECT_TRUE(p.vector_operands[0].is_absolute_value);
  EXPECT_TRUE(p.vector_operands[1].is_absolute_value);
  EXPECT_EQ(p.vector_operands[0].components[0], SwizzleSource::kW);
  EXPECT_EQ(p.vector_operands[0].components[3], SwizzleSource::kX);
  // dp2add uses three operands, dst two, frc one.
  EXPECT_EQ(DecodeAlu(Alu{.vector_op = 17}).vector_operand_count, 3u);
  // These descriptions set nothing but the vector opcode, so the counts 3, 1 and 0 follow from the
  // opcode alone.
  EXPECT_EQ(DecodeAlu(Alu{.vector_op = 8}).vector_operand_count, 1u);
  EXPECT_EQ(DecodeAlu(Alu{.vector_op = 30}).vector_operand_count, 0u);
}

TEST(Ucode, ScalarOperands) {
  // A two-component scalar operand takes field 3 plus 3, then field 0 as it is.
  Alu a{.scalar_op = 0, .scalar_mask = 1, .src = {R(0), R(0), R(6, "y??x")}};
  ParsedAluInstruction p = DecodeAlu(a);
  EXPECT_EQ(p.scalar_operand_count, 1u);
  EXPECT_EQ(p.scalar_operands[0].component_count, 2u);
  EXPECT_EQ(p.scalar_operands[0].storage_index, 6u);
  // Field 3 holds 1 here, and 1 + 3 wraps to 0, which is x. Field 0 holds 1, which is y. The
  // component from the last position thus comes first.
  EXPECT_EQ(p.scalar_operands[0].components[0], SwizzleSource::kX);
  EXPECT_EQ(p.scalar_operands[0].components[1], SwizzleSource::kY);
  // mulsc: a constant and a register assembled from three places (bit 0 = the opcode's low bit).
  a = Alu{.scalar_op = 43, .scalar_mask = 1, .src = {C(0), C(0), C(77)}};
  // The register number is spread over bits that otherwise belong to the third source, so it is
  // patched into the encoded words.
  test::Words3 w = a.Encode();
  w[2] |= 1u << 29;               // register bit 1
  // Only the low six bits are replaced; the rest of the word stays as encoded.
  w[1] = (w[1] & ~0x3Fu) | 0x2Du;  // bits 2-5 = 0b1011 (register bits 2-5), bits 0-1 = 1 (y)
  ParseAluInstruction(w.data(), ShaderType::kPixel, p);
  EXPECT_STREQ(p.scalar_opcode_name, "mulsc");
  EXPECT_EQ(p.scalar_operand_count, 2u);
  EXPECT_EQ(p.scalar_operands[0].storage_source, OperandSource::kConstantFloat);
  EXPECT_EQ(p.scalar_operands[0].storage_index, 77u);
  // Opcode 43 is odd and gives 1, word 2 gives 2, and 0xB << 2 gives 44: register 47.
  EXPECT_EQ(p.scalar_operands[1].storage_index, 1u | 2u | 0xBu << 2);
  EXPECT_EQ(p.scalar_operands[1].components[0], SwizzleSource::kY);
}

TEST(Ucode, AluExports) {
  // Opened before the decodes, so that the message about export 4 can be found in it.
  test::LogLines log;
  // Pixel shader: 61 is depth, 4 is nothing.
  EXPECT_EQ(DecodeAlu(Alu{.vector_dest = 61, .vector_mask = 1, .is_export = true}).vector_and_constant_result.storage_target,
            ResultTarget::kDepth);
  const ParsedAluInstruction bad = DecodeAlu(Alu{.vector_dest = 4, .vector_mask = 1, .is_export = true});
  EXPECT_EQ(bad.vector_and_constant_result.storage_target, ResultTarget::kNone);
  EXPECT_TRUE(log.Contains("ShaderTranslator::ParseAluInstruction: Unsupported write to export 4"));
  // Vertex shader targets.
  EXPECT_EQ(DecodeAlu(Alu{.vector_dest = 15, .is_export = true}, ShaderType::kVertex).vector_and_constant_result.storage_target,
            ResultTarget::kInterpolator);
  EXPECT_EQ(DecodeAlu(Alu{.vector_dest = 63, .is_export = true}, ShaderType::kVertex).vector_and_constant_result.storage_target,
            ResultTarget::kPointSizeEdgeFlagKillVertex);
  // Memory export data counts from export 33, so 35 is index 2.
  EXPECT_EQ(DecodeAlu(Alu{.vector_dest = 35, .is_export = true}).vector_and_constant_result.storage_index, 2u);
  // Both masks cover x: x takes the constant one through the vector result only; with bit 14, w (in neither) is 0.
  const ParsedAluInstruction both =
      DecodeAlu(Alu{.vector_dest = 0, .vector_mask = 0x3, .scalar_mask = 0x5, .scalar_rel = true, .is_export = true});
  // The vector mask covers x and y, the scalar mask x and z. The vector result keeps y and also
  // takes the constants for x and w: 1 + 2 + 8 = 0xB. The scalar result is left with z, 0x4, so no
  // component is written twice.
  EXPECT_EQ(both.vector_and_constant_result.original_write_mask, 0xBu);
  EXPECT_EQ(both.vector_and_constant_result.components[0], SwizzleSource::k1);
  EXPECT_EQ(both.vector_and_constant_result.components[1], SwizzleSource::kY);
  EXPECT_EQ(both.vector_and_constant_result.components[3], SwizzleSource::k0);
  EXPECT_EQ(both.scalar_result.original_write_mask, 0x4u);
  // Point size has three components: a w write counts for nothing.
  const ParsedAluInstruction pts = DecodeAlu(Alu{.vector_dest = 63, .vector_mask = 0x8, .is_export = true}, ShaderType::kVertex);
  // Bit 3 lies outside the three components of the target: 0x8 & 0x7 is 0.
  EXPECT_EQ(pts.vector_and_constant_result.GetUsedWriteMask(), 0u);
}

TEST(Ucode, NopsAndMemExportStreams) {
  const ParsedAluInstruction nop = DecodeAlu(Alu{});
  EXPECT_TRUE(nop.IsVectorOpDefaultNop());
  EXPECT_TRUE(nop.IsScalarOpDefaultNop());
  EXPECT_TRUE(nop.IsNop());
  // A destination other than the default is enough to lose this status, even though nothing else
  // differs.
  EXPECT_FALSE(DecodeAlu(Alu{.vector_dest = 1}).IsVectorOpDefaultNop());
  EXPECT_FALSE(DecodeAlu(Alu{.vector_op = 24}).IsNop());  // a kill has flags
  // An export with both parts empty keeps its vector part, so that the export is printed.
  const ParsedAluInstruction empty_export = DecodeAlu(Alu{.is_export = true});
  EXPECT_FALSE(empty_export.IsVectorOpDefaultNop());
  EXPECT_TRUE(empty_export.IsScalarOpDefaultNop());

  // The accepted shape: a multiply-add to export 32 whose third operand is a constant in plain
  // xyzw order. The result is that constant's index, or -1 when there is none. Each variant below
  // changes one property of this instruction, so each -1 has a single cause.
  Alu mad{.vector_op = 11, .vector_dest = 32, .vector_mask = 0xF, .is_export = true, .src = {R(0, "xxxx"), C(1), C(9)}};
  EXPECT_EQ(DecodeAlu(mad).FindMemExportStreamConstant(), 9);
  Alu clamped = mad;
  clamped.vector_clamp = true;
  EXPECT_EQ(DecodeAlu(clamped).FindMemExportStreamConstant(), -1);
  Alu swizzled = mad;
  swizzled.src[2] = C(9, "yxzw");
  EXPECT_EQ(DecodeAlu(swizzled).FindMemExportStreamConstant(), -1);
  Alu mul = mad;
  mul.vector_op = 1;
  EXPECT_EQ(DecodeAlu(mul).FindMemExportStreamConstant(), -1);
}

}  // namespace
}  // namespace ziv::graphics
