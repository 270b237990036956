/*
 * Turns packed shader microcode into parsed records: control-flow instructions by way of their
 * accessors, and fetch and ALU instructions by cutting bit fields out of three 32-bit words. Each
 * Parse function first resets its output, so a record can be reused and fields that do not apply
 * keep their defaults. Two opcode tables give the ALU parser names, operand counts and side-effect
 * flags. The queries at the end read only finished records and tell callers which components are
 * used, whether an operation does nothing, and which constant describes a memory export.
 */
#include "graphics/pipeline/shader/ucode.h"

#include "base/logging.h"

namespace ziv::graphics {

namespace ucode {

namespace {

// Indexed by the opcode value, so the order of rows is fixed and the unassigned opcodes 30 and 31
// need rows too. The three numbers are component masks, one per operand, with bit 0 for x: dp3 has
// 7 and 7 because it reads xyz of two operands, dp2add has 1 for the x of its third, and 0 marks
// an operand the opcode does not have.
constexpr AluVectorOpcodeInfo kAluVectorOpcodeInfos[32] = {
    {"add", {15, 15, 0}, 0},
    {"mul", {15, 15, 0}, 0},
    {"max", {15, 15, 0}, 0},
    {"min", {15, 15, 0}, 0},
    {"seq", {15, 15, 0}, 0},
    {"sgt", {15, 15, 0}, 0},
    {"sge", {15, 15, 0}, 0},
    {"sne", {15, 15, 0}, 0},
    {"frc", {15, 0, 0}, 0},
    {"trunc", {15, 0, 0}, 0},
    {"floor", {15, 0, 0}, 0},
    {"mad", {15, 15, 15}, 0},
    {"cndeq", {15, 15, 15}, 0},
    {"cndge", {15, 15, 15}, 0},
    {"cndgt", {15, 15, 15}, 0},
    {"dp4", {15, 15, 0}, 0},
    {"dp3", {7, 7, 0}, 0},
    {"dp2add", {3, 3, 1}, 0},
    {"cube", {15, 15, 0}, 0},
    {"max4", {15, 0, 0}, 0},
    {"setp_eq_push", {9, 9, 0}, kAluOpChangesPredicate},
    {"setp_ne_push", {9, 9, 0}, kAluOpChangesPredicate},
    {"setp_gt_push", {9, 9, 0}, kAluOpChangesPredicate},
    {"setp_ge_push", {9, 9, 0}, kAluOpChangesPredicate},
    {"kill_eq", {15, 15, 0}, kAluOpDisablesPixels},
    {"kill_gt", {15, 15, 0}, kAluOpDisablesPixels},
    {"kill_ge", {15, 15, 0}, kAluOpDisablesPixels},
    {"kill_ne", {15, 15, 0}, kAluOpDisablesPixels},
    {"dst", {6, 10, 0}, 0},
    {"maxa", {15, 15, 0}, kAluOpChangesAddressRegister},
    {"opcode_30", {0, 0, 0}, 0},
    {"opcode_31", {0, 0, 0}, 0},
};

// Indexed by the opcode value. The first number is the operand count and the second the components
// read from each operand: adds takes two components of one operand, while mulsc takes one
// component from each of two. The mulsc, addsc and subsc rows come in pairs because the lowest
// opcode bit is also part of a register number there, so both values must describe the same
// operation.
constexpr AluScalarOpcodeInfo kAluScalarOpcodeInfos[64] = {
    {"adds", 1, 2, 0},
    {"adds_prev", 1, 1, 0},
    {"muls", 1, 2, 0},
    {"muls_prev", 1, 1, 0},
    {"muls_prev2", 1, 2, 0},
    {"maxs", 1, 2, 0},
    {"mins", 1, 2, 0},
    {"seqs", 1, 1, 0},
    {"sgts", 1, 1, 0},
    {"sges", 1, 1, 0},
    {"snes", 1, 1, 0},
    {"frcs", 1, 1, 0},
    {"truncs", 1, 1, 0},
    {"floors", 1, 1, 0},
    {"exp", 1, 1, 0},
    {"logc", 1, 1, 0},
    {"log", 1, 1, 0},
    {"rcpc", 1, 1, 0},
    {"rcpf", 1, 1, 0},
    {"rcp", 1, 1, 0},
    {"rsqc", 1, 1, 0},
    {"rsqf", 1, 1, 0},
    {"rsq", 1, 1, 0},
    {"maxas", 1, 2, kAluOpChangesAddressRegister},
    {"maxasf", 1, 2, kAluOpChangesAddressRegister},
    {"subs", 1, 2, 0},
    {"subs_prev", 1, 1, 0},
    {"setp_eq", 1, 1, kAluOpChangesPredicate},
    {"setp_ne", 1, 1, kAluOpChangesPredicate},
    {"setp_gt", 1, 1, kAluOpChangesPredicate},
    {"setp_ge", 1, 1, kAluOpChangesPredicate},
    {"setp_inv", 1, 1, kAluOpChangesPredicate},
    {"setp_pop", 1, 1, kAluOpChangesPredicate},
    {"setp_clr", 0, 0, kAluOpChangesPredicate},
    {"setp_rstr", 1, 1, kAluOpChangesPredicate},
    {"kills_eq", 1, 1, kAluOpDisablesPixels},
    {"kills_gt", 1, 1, kAluOpDisablesPixels},
    {"kills_ge", 1, 1, kAluOpDisablesPixels},
    {"kills_ne", 1, 1, kAluOpDisablesPixels},
    {"kills_one", 1, 1, kAluOpDisablesPixels},
    {"sqrt", 1, 1, 0},
    {"opcode_41", 0, 0, 0},
    {"mulsc", 2, 1, 0},
    {"mulsc", 2, 1, 0},
    {"addsc", 2, 1, 0},
    {"addsc", 2, 1, 0},
    {"subsc", 2, 1, 0},
    {"subsc", 2, 1, 0},
    {"sin", 1, 1, 0},
    {"cos", 1, 1, 0},
    {"retain_prev", 0, 0, 0},
    {"opcode_51", 0, 0, 0},
    {"opcode_52", 0, 0, 0},
    {"opcode_53", 0, 0, 0},
    {"opcode_54", 0, 0, 0},
    {"opcode_55", 0, 0, 0},
    {"opcode_56", 0, 0, 0},
    {"opcode_57", 0, 0, 0},
    {"opcode_58", 0, 0, 0},
    {"opcode_59", 0, 0, 0},
    {"opcode_60", 0, 0, 0},
    {"opcode_61", 0, 0, 0},
    {"opcode_62", 0, 0, 0},
    {"opcode_63", 0, 0, 0},
};

}  // namespace

const AluVectorOpcodeInfo& GetAluVectorOpcodeInfo(AluVectorOpcode opcode) {
  // The mask keeps the index within the 32 rows whatever value was cast to the enum.
  return kAluVectorOpcodeInfos[uint32_t(opcode) & 31];
}
const AluScalarOpcodeInfo& GetAluScalarOpcodeInfo(AluScalarOpcode opcode) {
  return kAluScalarOpcodeInfos[uint32_t(opcode) & 63];
}

}  // namespace ucode

namespace {

LogCategoryId GpuLog() {
  static const LogCategoryId id = RegisterLogCategory("gpu");
  return id;
}

// Moves the field's top bit to bit 31, then relies on the signed right shift to copy it back down.
// With 6 bits, 0x3F becomes -1 and 0x20 becomes -32. Bits above the field are shifted out; the
// width must be from 1 to 32.
constexpr int32_t SignExtend(uint32_t value, uint32_t bits) {
  return int32_t(value << (32 - bits)) >> (32 - bits);
}

// Destination swizzle of a fetch: 3-bit selectors; 0-3 fetched components, 5 one, 4 and 6 zero, 7 unwritten.
void ParseFetchResult(uint32_t reg, bool relative, uint32_t swizzle, InstructionResult& result) {
  result.storage_target = ResultTarget::kRegister;
  result.storage_index = reg;
  result.storage_addressing_mode = relative ? AddressingMode::kLoopRelative : AddressingMode::kAbsolute;
  result.is_clamped = false;
  result.original_write_mask = 0;
  // Destination component i takes three bits. A swizzle of 0x978 holds the selectors 0, 7, 5 and
  // 4: x gets fetched x, y is left alone, z gets one and w gets zero, so the write mask ends as
  // 0b1101.
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t selector = (swizzle >> (3 * i)) & 7;
    // Starting from the component's own position leaves an unwritten component with an identity
    // entry, so the array stays well defined where the mask bit is clear.
    SwizzleSource component = SwizzleSource(i);
    if (selector <= 3) {
      component = SwizzleSource(selector);
    } else if (selector == 5) {
      component = SwizzleSource::k1;
    } else if (selector != 7) {
      component = SwizzleSource::k0;
    }
    result.components[i] = component;
    if (selector != 7) result.original_write_mask |= 1u << i;
  }
}

// Fills in only where the operand is stored. The reset wipes the components, so callers must set
// the component count and swizzle afterwards.
void ParseRegisterOperand(uint32_t reg, bool relative, InstructionOperand& operand) {
  operand = {};
  operand.storage_source = OperandSource::kRegister;
  operand.storage_index = reg;
  operand.storage_addressing_mode = relative ? AddressingMode::kLoopRelative : AddressingMode::kAbsolute;
}

const char* const kDimensionSuffixes[4] = {"1D", "2D", "3D", "Cube"};

}  // namespace

// Splits the work into two switches because the opcodes group differently: the first sets what the
// clause depends on, the second its printed name and whether it ends the shader. A predicated exec
// shares the plain "exec" name, so the type must be read to tell them apart. An opcode that is no
// exec form keeps the default type, name and end flag.
void ParseControlFlowExec(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedExecInstruction& out) {
  using ucode::ControlFlowOpcode;
  out = {};
  out.dword_index = cf_index;
  out.opcode = cf.opcode();
  out.instruction_address = cf.exec_address();
  out.instruction_count = cf.exec_count();
  out.is_yield = cf.exec_yield();
  out.sequence = cf.exec_sequence();
  switch (out.opcode) {
    case ControlFlowOpcode::kExec:
    case ControlFlowOpcode::kExecEnd:
      out.type = ParsedExecInstruction::Type::kUnconditional;
      out.is_predicate_clean = cf.exec_predicate_clean_bit();
      break;
    case ControlFlowOpcode::kCondExec:
    case ControlFlowOpcode::kCondExecEnd:
    case ControlFlowOpcode::kCondExecPredClean:
    case ControlFlowOpcode::kCondExecPredCleanEnd:
      out.type = ParsedExecInstruction::Type::kConditional;
      out.bool_constant_index = cf.exec_bool_address();
      out.condition = cf.condition();
      // For execs that test a bool constant the opcode itself tells whether the predicate is
      // clean; the other forms read a bit of the instruction.
      out.is_predicate_clean = out.opcode == ControlFlowOpcode::kCondExecPredClean ||
                               out.opcode == ControlFlowOpcode::kCondExecPredCleanEnd;
      break;
    case ControlFlowOpcode::kCondExecPred:
    case ControlFlowOpcode::kCondExecPredEnd:
      out.type = ParsedExecInstruction::Type::kPredicated;
      out.condition = cf.condition();
      out.is_predicate_clean = cf.exec_predicate_clean_bit();
      break;
    default:
      break;
  }
  switch (out.opcode) {
    case ControlFlowOpcode::kExec:
    case ControlFlowOpcode::kCondExecPred:
      out.opcode_name = "exec";
      break;
    case ControlFlowOpcode::kExecEnd:
    case ControlFlowOpcode::kCondExecPredEnd:
      out.opcode_name = "exece";
      out.is_end = true;
      break;
    case ControlFlowOpcode::kCondExec:
    case ControlFlowOpcode::kCondExecPredClean:
      out.opcode_name = "cexec";
      break;
    case ControlFlowOpcode::kCondExecEnd:
    case ControlFlowOpcode::kCondExecPredCleanEnd:
      out.opcode_name = "cexece";
      out.is_end = true;
      break;
    default:
      break;
  }
}

void ParseControlFlowLoopStart(const ucode::ControlFlowInstruction& cf, uint32_t cf_index,
                               ParsedLoopStartInstruction& out) {
  out = {};
  out.dword_index = cf_index;
  out.loop_constant_index = cf.loop_id();
  out.is_repeat = cf.loop_repeat();
  // The same address field serves both ends of a loop: here it is where control goes when the loop
  // is skipped, in the loop end it is the body to repeat.
  out.loop_skip_address = cf.target_address();
}

void ParseControlFlowLoopEnd(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedLoopEndInstruction& out) {
  out = {};
  out.dword_index = cf_index;
  // The break flag says whether the predicate can end the loop early; the condition below matters
  // only when it is set.
  out.is_predicated_break = cf.loop_end_predicated_break();
  out.predicate_condition = cf.condition();
  out.loop_constant_index = cf.loop_id();
  out.loop_body_address = cf.target_address();
}

namespace {
// Calls and jumps share one encoding, so one template fills either record; Parsed must offer the
// three Type values and the fields set here.
template <typename Parsed>
void ParseCallOrJump(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, Parsed& out) {
  out = {};
  out.dword_index = cf_index;
  out.target_address = cf.target_address();
  // The unconditional bit is tested first and overrides the predicated bit. Only the conditional
  // form reads a bool constant index, and an unconditional record keeps its default condition.
  if (cf.jump_unconditional()) {
    out.type = Parsed::Type::kUnconditional;
  } else if (cf.jump_predicated()) {
    out.type = Parsed::Type::kPredicated;
    out.condition = cf.condition();
  } else {
    out.type = Parsed::Type::kConditional;
    out.bool_constant_index = cf.jump_bool_address();
    out.condition = cf.condition();
  }
}
}  // namespace

void ParseControlFlowCall(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedCallInstruction& out) {
  ParseCallOrJump(cf, cf_index, out);
}

void ParseControlFlowReturn(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedReturnInstruction& out) {
  out = {};
  out.dword_index = cf_index;
}

void ParseControlFlowJump(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedJumpInstruction& out) {
  ParseCallOrJump(cf, cf_index, out);
}

void ParseControlFlowAlloc(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, bool is_vertex_shader,
                           ParsedAllocInstruction& out) {
  out = {};
  out.dword_index = cf_index;
  out.type = ucode::AllocType(cf.alloc_type());
  out.count = cf.alloc_size();
  // Passed in by the caller because the shader stage is not read from the instruction; the record
  // carries it along for later users.
  out.is_vertex_shader = is_vertex_shader;
}

// Decodes a vertex fetch and returns true for a full one, which tells the caller to keep these
// words for the mini fetches that follow. A mini fetch takes its source register, fetch constant,
// stride and index rounding from previous_full_words, and its destination, format, offset and
// predicate from its own words. With no full fetch before it, the caller passes zeros, which
// decode to register 0, component x, constant 0 and stride 0.
bool ParseVertexFetchInstruction(const uint32_t words[3], const uint32_t previous_full_words[3],
                                 ParsedVertexFetchInstruction& out) {
  out = {};
  const bool is_mini = (words[1] >> 30) & 1;
  // Fields a mini fetch takes from the last full fetch.
  const uint32_t* full = is_mini ? previous_full_words : words;
  out.opcode = ucode::FetchOpcode::kVertexFetch;
  out.opcode_name = is_mini ? "vfetch_mini" : "vfetch_full";
  out.is_mini_fetch = is_mini;
  out.is_predicated = (words[1] >> 31) & 1;
  out.predicate_condition = (words[2] >> 31) & 1;

  ParseFetchResult((words[0] >> 12) & 0x3F, (words[0] >> 18) & 1, words[1] & 0xFFF, out.result);

  out.operand_count = 2;
  InstructionOperand& source = out.operands[0];
  ParseRegisterOperand((full[0] >> 5) & 0x3F, (full[0] >> 11) & 1, source);
  // A vertex fetch is addressed by a single index, so just one component is read; its two-bit
  // selector is absolute, not relative to the position.
  source.component_count = 1;
  source.components[0] = SwizzleSource((full[0] >> 30) & 3);
  InstructionOperand& constant = out.operands[1];
  constant = {};
  constant.storage_source = OperandSource::kVertexFetchConstant;
  // Three vertex fetch constants fit in one group, so the group number is scaled by 3 before the
  // selector is added: group 5 with selector 2 is constant 17.
  constant.storage_index = ((full[0] >> 20) & 0x1F) * 3 + ((full[0] >> 25) & 3);
  constant.component_count = 0;

  auto& a = out.attributes;
  a.data_format = (words[1] >> 16) & 0x3F;
  // The offset comes from the instruction's own words, since each mini fetch reads a different
  // place in the vertex. It is signed, from -4194304 to 4194303.
  a.offset = SignExtend((words[2] >> 8) & 0x7FFFFF, 23);
  a.stride = full[2] & 0xFF;
  // A signed power-of-two adjustment in 6 bits, from -32 to 31.
  a.exp_adjust = SignExtend((words[1] >> 24) & 0x3F, 6);
  a.prefetch_count = (words[0] >> 27) & 7;
  a.is_index_rounded = (full[1] >> 15) & 1;
  a.is_signed = (words[1] >> 12) & 1;
  a.is_integer = (words[1] >> 13) & 1;
  a.signed_rf_mode = (words[1] >> 14) & 1;
  return !is_mini;
}

// Decodes every texture fetch form. The opcode switch comes first because it decides the name, how
// many coordinates are read and whether a register is written; the rest of the record depends on
// these. The set operations only change sampling state, so they have one operand and an empty
// result.
void ParseTextureFetchInstruction(const uint32_t words[3], ParsedTextureFetchInstruction& out) {
  using ucode::FetchOpcode;
  out = {};
  const FetchOpcode opcode = FetchOpcode(words[0] & 0x1F);
  out.opcode = opcode;
  const ucode::FetchDimension dimension = ucode::FetchDimension((words[2] >> 14) & 3);
  // Indexed by dimension in the order 1D, 2D, 3D, cube; a cube lookup needs three coordinates,
  // like a 3D one.
  const uint32_t dimension_components[4] = {1, 2, 3, 3};
  // Has no initial value: each case that goes on to the code below must set it, as a new opcode
  // case must too.
  uint32_t source_components;
  bool has_result = true;
  static const char* const kFetchNames[4] = {"tfetch1D", "tfetch2D", "tfetch3D", "tfetchCube"};
  static const char* const kBorderNames[4] = {"getBCF1D", "getBCF2D", "getBCF3D", "getBCFCube"};
  static const char* const kLodNames[4] = {"getCompTexLOD1D", "getCompTexLOD2D", "getCompTexLOD3D", "getCompTexLODCube"};
  static const char* const kWeightsNames[4] = {"getWeights1D", "getWeights2D", "getWeights3D", "getWeightsCube"};
  switch (opcode) {
    case FetchOpcode::kTextureFetch:
      out.opcode_name = kFetchNames[uint32_t(dimension)];
      source_components = dimension_components[uint32_t(dimension)];
      break;
    case FetchOpcode::kGetTextureBorderColorFrac:
      out.opcode_name = kBorderNames[uint32_t(dimension)];
      source_components = dimension_components[uint32_t(dimension)];
      break;
    case FetchOpcode::kGetTextureComputedLod:
      out.opcode_name = kLodNames[uint32_t(dimension)];
      source_components = dimension_components[uint32_t(dimension)];
      break;
    case FetchOpcode::kGetTextureGradients:
      out.opcode_name = "getGradients";
      source_components = 2;
      break;
    case FetchOpcode::kGetTextureWeights:
      out.opcode_name = kWeightsNames[uint32_t(dimension)];
      source_components = dimension_components[uint32_t(dimension)];
      break;
    case FetchOpcode::kSetTextureLod:
      out.opcode_name = "setTexLOD";
      source_components = 1;
      has_result = false;
      break;
    case FetchOpcode::kSetTextureGradientsHorz:
      out.opcode_name = "setGradientH";
      source_components = 3;
      has_result = false;
      break;
    case FetchOpcode::kSetTextureGradientsVert:
      out.opcode_name = "setGradientV";
      source_components = 3;
      has_result = false;
      break;
    default:
      // Not decoded: the record keeps its defaults.
      return;
  }
  out.dimension = dimension;
  out.is_predicated = (words[1] >> 31) & 1;
  out.predicate_condition = (words[2] >> 31) & 1;
  if (has_result) {
    ParseFetchResult((words[0] >> 12) & 0x3F, (words[0] >> 18) & 1, words[1] & 0xFFF, out.result);
  } else {
    out.result = {};
  }

  // Operations that set state have no texture fetch constant, so operand 1 exists only along with
  // a result.
  out.operand_count = has_result ? 2 : 1;
  InstructionOperand& source = out.operands[0];
  ParseRegisterOperand((words[0] >> 5) & 0x3F, (words[0] >> 11) & 1, source);
  source.component_count = source_components;
  // Unlike an ALU swizzle, each two-bit field here names the source component directly, so
  // 0b100100 selects x, y, z. Only three fields are encoded, and the fourth component is fixed to
  // w.
  const uint32_t source_swizzle = (words[0] >> 26) & 0x3F;
  // All three fields are stored even when fewer coordinates are used; component_count tells how
  // many matter, so a 2D fetch ignores the third.
  for (uint32_t i = 0; i < 3; ++i) source.components[i] = SwizzleSource((source_swizzle >> (2 * i)) & 3);
  source.components[3] = SwizzleSource::kW;
  if (has_result) {
    InstructionOperand& constant = out.operands[1];
    constant = {};
    constant.storage_source = OperandSource::kTextureFetchConstant;
    constant.storage_index = (words[0] >> 20) & 0x1F;
    constant.component_count = 0;
  }

  auto& a = out.attributes;
  a.fetch_valid_only = (words[0] >> 19) & 1;
  a.unnormalized_coordinates = (words[0] >> 25) & 1;
  a.mag_filter = ucode::TextureFilter((words[1] >> 12) & 3);
  a.min_filter = ucode::TextureFilter((words[1] >> 14) & 3);
  a.mip_filter = ucode::TextureFilter((words[1] >> 16) & 3);
  a.aniso_filter = ucode::AnisoFilter((words[1] >> 18) & 7);
  a.vol_mag_filter = ucode::TextureFilter((words[1] >> 24) & 3);
  a.vol_min_filter = ucode::TextureFilter((words[1] >> 26) & 3);
  a.use_computed_lod = (words[1] >> 28) & 1;
  a.use_register_lod = (words[1] >> 29) & 1;
  a.use_register_gradients = words[2] & 1;
  // Fixed point with four fraction bits: the raw range -64 to 63 becomes -4.0 to 3.9375, and 0x08
  // means a bias of 0.5.
  a.lod_bias = float(SignExtend((words[2] >> 2) & 0x7F, 7)) / 16.0f;
  // Texel offsets are stored in half texels: five signed bits give -8.0 to 7.5, so 0x1F is -0.5.
  a.offset_x = float(SignExtend((words[2] >> 16) & 0x1F, 5)) * 0.5f;
  a.offset_y = float(SignExtend((words[2] >> 21) & 0x1F, 5)) * 0.5f;
  a.offset_z = float(SignExtend((words[2] >> 26) & 0x1F, 5)) * 0.5f;
}

namespace {

// Component j of a four-component ALU operand is swizzle field j plus j.
void ParseAluOperandSwizzle(uint32_t swizzle, uint32_t component_count, InstructionOperand& operand) {
  // Fields are relative to their position, so a zero swizzle is the identity xyzw, while 0xFF
  // gives w, x, y, z.
  operand.component_count = component_count;
  if (component_count == 4) {
    for (uint32_t j = 0; j < 4; ++j) operand.components[j] = SwizzleSource((((swizzle >> (2 * j)) & 3) + j) & 3);
  } else {
    // One- and two-component operands use the last field first and then the first field. A zero
    // swizzle therefore reads w, and x as the second component.
    operand.components[0] = SwizzleSource((((swizzle >> 6) & 3) + 3) & 3);
    if (component_count >= 2) operand.components[1] = SwizzleSource(swizzle & 3);
  }
}

// Operand n (1-3) of an ALU instruction, with its constant counted among the instruction's constants.
void ParseAluOperand(const uint32_t w[3], uint32_t n, uint32_t component_count, InstructionOperand& operand) {
  // Operand n sits at a place that moves down as n grows. Operand 1 uses bits 16-23 of both w[2]
  // and w[1], register flag 31 and negation bit 26; operand 3 uses bits 0-7, register flag 29 and
  // negation bit 24.
  operand = {};
  const uint32_t byte = (w[2] >> (8 * (3 - n))) & 0xFF;
  const bool is_register = (w[2] >> (32 - n)) & 1;
  const uint32_t swizzle = (w[1] >> (8 * (3 - n))) & 0xFF;
  operand.is_negated = (w[1] >> (27 - n)) & 1;
  if (is_register) {
    operand.storage_source = OperandSource::kRegister;
    // A register needs six bits, which leaves the upper two of the byte for relative addressing
    // and absolute value. A constant uses all eight bits as its index, so its modifiers must come
    // from bits shared by the whole instruction.
    operand.storage_index = byte & 0x3F;
    operand.storage_addressing_mode = (byte >> 6) & 1 ? AddressingMode::kLoopRelative : AddressingMode::kAbsolute;
    operand.is_absolute_value = (byte >> 7) & 1;
  } else {
    operand.storage_source = OperandSource::kConstantFloat;
    operand.storage_index = byte;
    operand.is_absolute_value = (w[0] >> 7) & 1;
    // Operand 1 is always the first constant; operand 2 is the first when operand 1 is a register; operand 3 is
    // the first when both others are registers.
    bool first_constant;
    if (n == 1) {
      first_constant = true;
    } else if (n == 2) {
      first_constant = (w[2] >> 31) & 1;
    } else {
      first_constant = ((w[2] >> 31) & 1) && ((w[2] >> 30) & 1);
    }
    // The instruction has two relative-addressing bits, for the first constant and for a later
    // one. With constants in operands 1 and 2, operand 1 reads bit 31 and operand 2 reads bit 30.
    // Bit 29 then picks the address register or the loop index for either.
    const bool relative = first_constant ? (w[1] >> 31) & 1 : (w[1] >> 30) & 1;
    if (relative) {
      operand.storage_addressing_mode =
          (w[1] >> 29) & 1 ? AddressingMode::kAddressRegisterRelative : AddressingMode::kLoopRelative;
    }
  }
  ParseAluOperandSwizzle(swizzle, component_count, operand);
}

}  // namespace

// Decodes one ALU instruction, which runs a vector and a scalar operation side by side. The
// destination fields mean different things for registers and exports, so results are settled first
// and operands after them. Export numbers depend on the shader type, which is why the caller must
// pass it. The scalar operation takes its operand from the third operand slot, which a
// three-operand vector operation reads as well.
void ParseAluInstruction(const uint32_t w[3], ShaderType shader_type, ParsedAluInstruction& out) {
  using ucode::AluScalarOpcode;
  out = {};
  out.vector_opcode = ucode::AluVectorOpcode((w[2] >> 24) & 0x1F);
  out.scalar_opcode = AluScalarOpcode(w[0] >> 26);
  const ucode::AluVectorOpcodeInfo& vector_info = ucode::GetAluVectorOpcodeInfo(out.vector_opcode);
  const ucode::AluScalarOpcodeInfo& scalar_info = ucode::GetAluScalarOpcodeInfo(out.scalar_opcode);
  out.vector_opcode_name = vector_info.name;
  out.scalar_opcode_name = scalar_info.name;
  out.is_predicated = (w[1] >> 28) & 1;
  out.predicate_condition = (w[1] >> 27) & 1;

  const uint32_t vector_dest = w[0] & 0x3F;
  const bool vector_relative = (w[0] >> 6) & 1;
  const uint32_t scalar_dest = (w[0] >> 8) & 0x3F;
  const bool scalar_relative = (w[0] >> 14) & 1;
  const bool is_export = (w[0] >> 15) & 1;
  uint32_t vector_mask = (w[0] >> 16) & 0xF;
  uint32_t scalar_mask = (w[0] >> 20) & 0xF;

  InstructionResult& vr = out.vector_and_constant_result;
  InstructionResult& sr = out.scalar_result;
  vr.is_clamped = (w[0] >> 24) & 1;
  sr.is_clamped = (w[0] >> 25) & 1;
  if (!is_export) {
    vr.storage_target = ResultTarget::kRegister;
    vr.storage_index = vector_dest;
    vr.storage_addressing_mode = vector_relative ? AddressingMode::kLoopRelative : AddressingMode::kAbsolute;
    sr.storage_target = ResultTarget::kRegister;
    sr.storage_index = scalar_dest;
    sr.storage_addressing_mode = scalar_relative ? AddressingMode::kLoopRelative : AddressingMode::kAbsolute;
    vr.original_write_mask = vector_mask;
    sr.original_write_mask = scalar_mask;
  } else {
    // An export number selects a target: the memory export address and data are the same for both
    // stages, while the remaining numbers are split by stage. Number 2 is an interpolator in a
    // vertex shader but a colour in a pixel shader.
    ResultTarget target = ResultTarget::kNone;
    uint32_t index = 0;
    if (vector_dest == ucode::kExportAddress) {
      target = ResultTarget::kExportAddress;
    } else if (vector_dest >= ucode::kExportData0 && vector_dest < ucode::kExportData0 + ucode::kExportDataCount) {
      target = ResultTarget::kExportData;
      index = vector_dest - ucode::kExportData0;
    } else if (shader_type == ShaderType::kVertex) {
      if (vector_dest <= 15) {
        target = ResultTarget::kInterpolator;
        index = vector_dest;
      } else if (vector_dest == ucode::kVsExportPosition) {
        target = ResultTarget::kPosition;
      } else if (vector_dest == ucode::kVsExportPointSizeEdgeFlagKillVertex) {
        target = ResultTarget::kPointSizeEdgeFlagKillVertex;
      }
    } else {
      if (vector_dest <= 3) {
        target = ResultTarget::kColor;
        index = vector_dest;
      } else if (vector_dest == ucode::kPsExportDepth) {
        target = ResultTarget::kDepth;
      }
    }
    // An unknown number is logged but does not stop the parse: the target stays kNone and the
    // operands are still decoded.
    if (target == ResultTarget::kNone) {
      ZIV_ERROR(GpuLog(), "ShaderTranslator::ParseAluInstruction: Unsupported write to export {}", vector_dest);
    }
    // An export has a single destination, so both results point at it and the scalar destination
    // field goes unused.
    vr.storage_target = target;
    vr.storage_index = index;
    sr.storage_target = target;
    sr.storage_index = index;
    // Components written by both units take the constant one; with bit 14, those written by neither take zero.
    const uint32_t constant_one = vector_mask & scalar_mask;
    // Exports have no use for relative scalar addressing, so its bit 14 is read here as the
    // request for zeros.
    const uint32_t constant_zero = scalar_relative ? (~(vector_mask | scalar_mask) & 0xF) : 0;
    for (uint32_t i = 0; i < 4; ++i) {
      if ((constant_one >> i) & 1) vr.components[i] = SwizzleSource::k1;
      if ((constant_zero >> i) & 1) vr.components[i] = SwizzleSource::k0;
    }
    // The two masks end up disjoint, so the order of the writes does not matter. With vector mask
    // 0b0011, scalar mask 0b0110 and bit 14 set, y becomes one and w zero; the vector result then
    // has mask 0b1011 and the scalar result 0b0100.
    vr.original_write_mask = (vector_mask & ~scalar_mask) | constant_one | constant_zero;
    sr.original_write_mask = scalar_mask & ~vector_mask;
  }

  out.vector_operand_count = vector_info.operand_count();
  for (uint32_t i = 0; i < out.vector_operand_count; ++i) ParseAluOperand(w, i + 1, 4, out.vector_operands[i]);

  const uint32_t scalar_op = uint32_t(out.scalar_opcode);
  // These opcodes combine a constant and a register that are packed differently from every other
  // operand. The range test needs the enum values from kMulsc0 to kSubsc1 to be contiguous.
  if (scalar_op >= uint32_t(AluScalarOpcode::kMulsc0) && scalar_op <= uint32_t(AluScalarOpcode::kSubsc1)) {
    out.scalar_operand_count = 2;
    InstructionOperand& constant = out.scalar_operands[0];
    constant = {};
    constant.storage_source = OperandSource::kConstantFloat;
    constant.storage_index = w[2] & 0xFF;
    constant.component_count = 1;
    constant.components[0] = SwizzleSource((((w[1] >> 6) & 3) + 3) & 3);
    constant.is_negated = (w[1] >> 24) & 1;
    constant.is_absolute_value = (w[0] >> 7) & 1;
    // The constant occupies the third operand slot, so it counts as the first constant only when
    // operands 1 and 2 are both registers, as in ParseAluOperand.
    const bool first_constant = ((w[2] >> 31) & 1) && ((w[2] >> 30) & 1);
    if (first_constant ? (w[1] >> 31) & 1 : (w[1] >> 30) & 1) {
      constant.storage_addressing_mode =
          (w[1] >> 29) & 1 ? AddressingMode::kAddressRegisterRelative : AddressingMode::kLoopRelative;
    }
    InstructionOperand& reg = out.scalar_operands[1];
    reg = {};
    reg.storage_source = OperandSource::kRegister;
    // The register number is gathered from three places: bit 0 is the opcode's lowest bit, bit 1
    // is the otherwise unneeded register flag of operand 3, and bits 2-5 come from the swizzle.
    // Opcode 43 with that flag clear and a swizzle part of 3 gives 1 + 0 + 12, register 13.
    reg.storage_index = ((w[0] >> 26) & 1) | ((w[2] >> 29) & 1) << 1 | ((w[1] >> 2) & 0xF) << 2;
    reg.component_count = 1;
    reg.components[0] = SwizzleSource(w[1] & 3);
    // The constant and the register share one negation bit and one absolute-value bit, so the
    // modifiers always apply to both.
    reg.is_negated = (w[1] >> 24) & 1;
    reg.is_absolute_value = (w[0] >> 7) & 1;
  } else {
    out.scalar_operand_count = scalar_info.operand_count;
    if (out.scalar_operand_count) {
      ParseAluOperand(w, 3, scalar_info.single_operand_components, out.scalar_operands[0]);
    }
  }
}

// ---- Queries --------------------------------------------------------------------------------------------------

bool InstructionOperand::IsStandardSwizzle() const {
  if (component_count != 4) return false;
  for (uint32_t i = 0; i < 4; ++i) {
    if (components[i] != SwizzleSource(i)) return false;
  }
  return true;
}

bool InstructionResult::IsStandardSwizzle() const {
  // All four components must be written, each from its own position; a constant zero or one in any
  // place also fails the loop below.
  if (GetUsedWriteMask() != 0xF) return false;
  for (uint32_t i = 0; i < 4; ++i) {
    if (components[i] != SwizzleSource(i)) return false;
  }
  return true;
}

uint32_t InstructionResult::GetUsedResultComponents() const {
  const uint32_t mask = GetUsedWriteMask();
  uint32_t used = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // Collects source components, not destinations: values above 3 are the constants zero and one,
    // which need nothing from the source. Writing x, x, one, w to all four components gives 0x9.
    if (((mask >> i) & 1) && uint32_t(components[i]) <= 3) used |= 1u << uint32_t(components[i]);
  }
  return used;
}

// Narrows the components the result asks for to those the opcode really produces, so a translator
// need not compute the others. Weights fill x, y and z by dimension and keep the weight between
// mip levels in w: 0x9 is x and w for 1D, 0xB adds y for 2D and cube.
uint32_t ParsedTextureFetchInstruction::GetUsedResultComponents() const {
  uint32_t limit;
  switch (opcode) {
    case ucode::FetchOpcode::kTextureFetch:
    case ucode::FetchOpcode::kGetTextureGradients:
      limit = 0xF;
      break;
    case ucode::FetchOpcode::kGetTextureBorderColorFrac:
    case ucode::FetchOpcode::kGetTextureComputedLod:
      limit = 0x1;
      break;
    case ucode::FetchOpcode::kGetTextureWeights:
      switch (dimension) {
        case ucode::FetchDimension::k1D:
          limit = 0x9;
          break;
        case ucode::FetchDimension::k2D:
        case ucode::FetchDimension::kCube:
          limit = 0xB;
          break;
        default:
          limit = 0xF;
          break;
      }
      // Without mip filtering there is no weight between levels.
      if (attributes.mip_filter == ucode::TextureFilter::kPoint ||
          attributes.mip_filter == ucode::TextureFilter::kBaseMap) {
        limit &= ~0x8u;
      }
      break;
    default:
      limit = 0;
      break;
  }
  return result.GetUsedResultComponents() & limit;
}

namespace {
// Matches register 0 unmodified in xyzw order, the operand form a default no-op must have.
bool IsDefaultNopOperand(const InstructionOperand& operand) {
  return operand.storage_source == OperandSource::kRegister && operand.storage_index == 0 &&
         operand.storage_addressing_mode == AddressingMode::kAbsolute && !operand.is_negated &&
         !operand.is_absolute_value && operand.IsStandardSwizzle();
}
}  // namespace

bool ParsedAluInstruction::IsVectorOpDefaultNop() const {
  const InstructionResult& r = vector_and_constant_result;
  if (vector_opcode != ucode::AluVectorOpcode::kMax || r.original_write_mask || r.is_clamped ||
      !IsDefaultNopOperand(vector_operands[0]) || !IsDefaultNopOperand(vector_operands[1])) {
    return false;
  }
  // A register destination must be the default one too, or the printed text would lose bits of the
  // instruction.
  if (r.storage_target == ResultTarget::kRegister) {
    return r.storage_index == 0 && r.storage_addressing_mode == AddressingMode::kAbsolute;
  }
  // An export with both parts empty must still print one of them, to say where the instruction exports.
  return !IsScalarOpDefaultNop();
}

bool ParsedAluInstruction::IsScalarOpDefaultNop() const {
  const InstructionResult& r = scalar_result;
  if (scalar_opcode != ucode::AluScalarOpcode::kRetainPrev || r.original_write_mask || r.is_clamped) return false;
  if (r.storage_target == ResultTarget::kRegister) {
    return r.storage_index == 0 && r.storage_addressing_mode == AddressingMode::kAbsolute;
  }
  return true;
}

// Tests for effects rather than for the default encoding, so operands and destination numbers do
// not matter. An operation with empty write masks still counts when its vector opcode has flags,
// such as a kill or a predicate push, or when its scalar opcode is anything but kRetainPrev.
bool ParsedAluInstruction::IsNop() const {
  return scalar_opcode == ucode::AluScalarOpcode::kRetainPrev && !scalar_result.GetUsedWriteMask() &&
         !vector_and_constant_result.GetUsedWriteMask() && !ucode::GetAluVectorOpcodeInfo(vector_opcode).flags;
}

// Returns the float constant that a memory export takes its stream description from, or -1 when
// the instruction does not fit the pattern. It must be an unclamped mad that writes all of the
// export address in order, with the constant as its third operand.
int32_t ParsedAluInstruction::FindMemExportStreamConstant() const {
  const InstructionResult& r = vector_and_constant_result;
  if (vector_opcode != ucode::AluVectorOpcode::kMad || r.storage_target != ResultTarget::kExportAddress ||
      !r.IsStandardSwizzle() || r.is_clamped) {
    return -1;
  }
  const InstructionOperand& operand = vector_operands[2];
  // The constant must be addressed absolutely, since a relative index is not known until the
  // shader runs, and read unmodified so its contents reach the address as they are. The first two
  // operands are not checked.
  if (operand.storage_source != OperandSource::kConstantFloat ||
      operand.storage_addressing_mode != AddressingMode::kAbsolute || !operand.IsStandardSwizzle() ||
      operand.is_negated || operand.is_absolute_value) {
    return -1;
  }
  return int32_t(operand.storage_index);
}

}  // namespace ziv::graphics
