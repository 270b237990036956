// The console GPU's shader microcode: the bit layouts of control-flow, fetch and ALU instructions, the opcode
// tables with the names the disassembly prints, and the decoded records every microcode consumer works on (the
// analysis, the translator driver and its translators, the disassembly, the vertex-shader interpreter). Decoding is
// pure bit extraction: nothing here reads guest memory or state beyond the words it is given.
#pragma once

#include <array>
#include <cstdint>

namespace ziv::string {
class StringBuffer;
}

namespace ziv::graphics {

enum class ShaderType : uint32_t { kVertex = 0, kPixel = 1 };

namespace ucode {

// ---- Control flow ---------------------------------------------------------------------------------------------

enum class ControlFlowOpcode : uint32_t {
  kNop = 0,
  kExec = 1,
  kExecEnd = 2,
  kCondExec = 3,
  kCondExecEnd = 4,
  kCondExecPred = 5,
  kCondExecPredEnd = 6,
  kLoopStart = 7,
  kLoopEnd = 8,
  kCondCall = 9,
  kReturn = 10,
  kCondJmp = 11,
  kAlloc = 12,
  kCondExecPredClean = 13,
  kCondExecPredCleanEnd = 14,
  kMarkVsFetchDone = 15,
};

constexpr bool IsControlFlowOpcodeExec(ControlFlowOpcode opcode) {
  switch (opcode) {
    case ControlFlowOpcode::kExec:
    case ControlFlowOpcode::kExecEnd:
    case ControlFlowOpcode::kCondExec:
    case ControlFlowOpcode::kCondExecEnd:
    case ControlFlowOpcode::kCondExecPred:
    case ControlFlowOpcode::kCondExecPredEnd:
    case ControlFlowOpcode::kCondExecPredClean:
    case ControlFlowOpcode::kCondExecPredCleanEnd:
      return true;
    default:
      return false;
  }
}

// One 48-bit control-flow instruction: lo is its low 32 bits, hi its high 16 bits.
struct ControlFlowInstruction {
  uint32_t lo = 0;
  uint32_t hi = 0;

  ControlFlowOpcode opcode() const { return ControlFlowOpcode((hi >> 12) & 0xF); }
  // Exec family.
  uint32_t exec_address() const { return lo & 0xFFF; }
  uint32_t exec_count() const { return (lo >> 12) & 0x7; }
  bool exec_yield() const { return (lo >> 15) & 1; }
  uint32_t exec_sequence() const { return (lo >> 16) & 0xFFF; }
  uint32_t exec_bool_address() const { return (hi >> 2) & 0xFF; }
  bool exec_predicate_clean_bit() const { return (hi >> 9) & 1; }
  bool condition() const { return (hi >> 10) & 1; }
  // Loop start and end, call and jump: a 13-bit address.
  uint32_t target_address() const { return lo & 0x1FFF; }
  bool loop_repeat() const { return (lo >> 13) & 1; }
  uint32_t loop_id() const { return (lo >> 16) & 0x1F; }
  bool loop_end_predicated_break() const { return (lo >> 21) & 1; }
  bool jump_unconditional() const { return (lo >> 13) & 1; }
  bool jump_predicated() const { return (lo >> 14) & 1; }
  uint32_t jump_bool_address() const { return (hi >> 2) & 0xFF; }
  // Alloc.
  uint32_t alloc_size() const { return lo & 0x7; }
  uint32_t alloc_type() const { return (hi >> 9) & 0x3; }

  // The list form of the translator's control-flow scan: lo in bits 0-31, hi in bits 32-47.
  uint64_t packed() const { return uint64_t(lo) | uint64_t(hi & 0xFFFF) << 32; }
};

// Splits the three words of a control-flow pair into its two instructions.
inline void SplitControlFlowPair(const uint32_t words[3], ControlFlowInstruction out[2]) {
  out[0].lo = words[0];
  out[0].hi = words[1] & 0xFFFF;
  out[1].lo = (words[1] >> 16) | (words[2] << 16);
  out[1].hi = words[2] >> 16;
}

enum class AllocType : uint32_t { kNone = 0, kVsPosition = 1, kVsInterpolators = 2, kMemory = 3 };

// ---- Fetch ---------------------------------------------------------------------------------------------------

enum class FetchOpcode : uint32_t {
  kVertexFetch = 0,
  kTextureFetch = 1,
  kGetTextureBorderColorFrac = 16,
  kGetTextureComputedLod = 17,
  kGetTextureGradients = 18,
  kGetTextureWeights = 19,
  kSetTextureLod = 24,
  kSetTextureGradientsHorz = 25,
  kSetTextureGradientsVert = 26,
};

inline FetchOpcode GetFetchOpcode(const uint32_t words[3]) { return FetchOpcode(words[0] & 0x1F); }

enum class FetchDimension : uint32_t { k1D = 0, k2D = 1, k3DOrStacked = 2, kCube = 3 };

enum class TextureFilter : uint32_t { kPoint = 0, kLinear = 1, kBaseMap = 2, kUseFetchConst = 3 };
enum class AnisoFilter : uint32_t {
  kDisabled = 0,
  kMax_1_1 = 1,
  kMax_2_1 = 2,
  kMax_4_1 = 3,
  kMax_8_1 = 4,
  kMax_16_1 = 5,
  kUseFetchConst = 7,
};

// ---- ALU -----------------------------------------------------------------------------------------------------

enum class AluVectorOpcode : uint32_t {
  kAdd = 0, kMul = 1, kMax = 2, kMin = 3, kSeq = 4, kSgt = 5, kSge = 6, kSne = 7,
  kFrc = 8, kTrunc = 9, kFloor = 10, kMad = 11, kCndEq = 12, kCndGe = 13, kCndGt = 14,
  kDp4 = 15, kDp3 = 16, kDp2Add = 17, kCube = 18, kMax4 = 19,
  kSetpEqPush = 20, kSetpNePush = 21, kSetpGtPush = 22, kSetpGePush = 23,
  kKillEq = 24, kKillGt = 25, kKillGe = 26, kKillNe = 27, kDst = 28, kMaxA = 29,
  kOpcode30 = 30, kOpcode31 = 31,
};

enum class AluScalarOpcode : uint32_t {
  kAdds = 0, kAddsPrev = 1, kMuls = 2, kMulsPrev = 3, kMulsPrev2 = 4, kMaxs = 5, kMins = 6,
  kSeqs = 7, kSgts = 8, kSges = 9, kSnes = 10, kFrcs = 11, kTruncs = 12, kFloors = 13,
  kExp = 14, kLogc = 15, kLog = 16, kRcpc = 17, kRcpf = 18, kRcp = 19, kRsqc = 20, kRsqf = 21, kRsq = 22,
  kMaxAs = 23, kMaxAsf = 24, kSubs = 25, kSubsPrev = 26,
  kSetpEq = 27, kSetpNe = 28, kSetpGt = 29, kSetpGe = 30, kSetpInv = 31, kSetpPop = 32, kSetpClr = 33,
  kSetpRstr = 34, kKillsEq = 35, kKillsGt = 36, kKillsGe = 37, kKillsNe = 38, kKillsOne = 39,
  kSqrt = 40, kOpcode41 = 41, kMulsc0 = 42, kMulsc1 = 43, kAddsc0 = 44, kAddsc1 = 45, kSubsc0 = 46,
  kSubsc1 = 47, kSin = 48, kCos = 49, kRetainPrev = 50,
};

// Flags of an ALU operation.
inline constexpr uint32_t kAluOpChangesAddressRegister = 1;
inline constexpr uint32_t kAluOpChangesPredicate = 2;
inline constexpr uint32_t kAluOpDisablesPixels = 4;

struct AluVectorOpcodeInfo {
  const char* name;
  uint8_t operand_components_used[3];  // x=1, y=2, z=4, w=8 per operand; 0 = no such operand
  uint32_t flags;
  uint32_t operand_count() const {
    for (uint32_t i = 3; i > 0; --i) {
      if (operand_components_used[i - 1]) return i;
    }
    return 0;
  }
};
struct AluScalarOpcodeInfo {
  const char* name;
  uint32_t operand_count;
  uint32_t single_operand_components;  // of the one operand; two-operand opcodes take one component each
  uint32_t flags;
};

const AluVectorOpcodeInfo& GetAluVectorOpcodeInfo(AluVectorOpcode opcode);
const AluScalarOpcodeInfo& GetAluScalarOpcodeInfo(AluScalarOpcode opcode);

// Export numbers of ALU results (word 0 bits 0-5 with the export bit set).
inline constexpr uint32_t kExportAddress = 32;
inline constexpr uint32_t kExportData0 = 33;
inline constexpr uint32_t kExportDataCount = 5;
inline constexpr uint32_t kVsExportPosition = 62;
inline constexpr uint32_t kVsExportPointSizeEdgeFlagKillVertex = 63;
inline constexpr uint32_t kPsExportDepth = 61;

}  // namespace ucode

// ---- Decoded records ------------------------------------------------------------------------------------------

enum class OperandSource : uint32_t {
  kRegister = 0,
  kConstantFloat = 1,
  kVertexFetchConstant = 2,
  kTextureFetchConstant = 3,
};

enum class AddressingMode : uint32_t { kAbsolute = 0, kAddressRegisterRelative = 1, kLoopRelative = 2 };

// 0-3 = x-w, 4 = the constant zero, 5 = the constant one.
enum class SwizzleSource : uint32_t { kX = 0, kY = 1, kZ = 2, kW = 3, k0 = 4, k1 = 5 };

struct InstructionOperand {
  OperandSource storage_source = OperandSource::kRegister;
  uint32_t storage_index = 0;
  AddressingMode storage_addressing_mode = AddressingMode::kAbsolute;
  bool is_negated = false;
  bool is_absolute_value = false;
  uint32_t component_count = 0;
  SwizzleSource components[4] = {SwizzleSource::kX, SwizzleSource::kY, SwizzleSource::kZ, SwizzleSource::kW};

  // Four components with the identity swizzle.
  bool IsStandardSwizzle() const;
  void Disassemble(string::StringBuffer* out) const;
};

enum class ResultTarget : uint32_t {
  kNone = 0,
  kRegister = 1,
  kInterpolator = 2,
  kPosition = 3,
  kPointSizeEdgeFlagKillVertex = 4,
  kExportAddress = 5,
  kExportData = 6,
  kColor = 7,
  kDepth = 8,
};

// Components a result target has; write-mask bits at or above the count write nothing.
constexpr uint32_t GetResultTargetComponentCount(ResultTarget target) {
  switch (target) {
    case ResultTarget::kNone:
      return 0;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      return 3;
    case ResultTarget::kDepth:
      return 1;
    default:
      return 4;
  }
}

struct InstructionResult {
  ResultTarget storage_target = ResultTarget::kNone;
  uint32_t storage_index = 0;
  AddressingMode storage_addressing_mode = AddressingMode::kAbsolute;
  bool is_clamped = false;
  uint32_t original_write_mask = 0;
  SwizzleSource components[4] = {SwizzleSource::kX, SwizzleSource::kY, SwizzleSource::kZ, SwizzleSource::kW};

  // The write mask limited to the components the target has.
  uint32_t GetUsedWriteMask() const {
    return original_write_mask & ((1u << GetResultTargetComponentCount(storage_target)) - 1);
  }
  // The fetched or computed components (selectors 0-3) that written components take.
  uint32_t GetUsedResultComponents() const;
  // All four components written, each with its own component.
  bool IsStandardSwizzle() const;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedExecInstruction {
  enum class Type : uint32_t { kUnconditional = 0, kConditional = 1, kPredicated = 2 };
  uint32_t dword_index = 0;  // control-flow index
  ucode::ControlFlowOpcode opcode = ucode::ControlFlowOpcode::kExec;
  const char* opcode_name = "";
  uint32_t instruction_address = 0;
  uint32_t instruction_count = 0;
  Type type = Type::kUnconditional;
  uint32_t bool_constant_index = 0;
  bool condition = false;
  bool is_end = false;
  bool is_predicate_clean = false;
  bool is_yield = false;
  uint32_t sequence = 0;

  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedLoopStartInstruction {
  uint32_t dword_index = 0;
  uint32_t loop_constant_index = 0;
  bool is_repeat = false;
  uint32_t loop_skip_address = 0;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedLoopEndInstruction {
  uint32_t dword_index = 0;
  bool is_predicated_break = false;
  bool predicate_condition = false;
  uint32_t loop_constant_index = 0;
  uint32_t loop_body_address = 0;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedCallInstruction {
  enum class Type : uint32_t { kUnconditional = 0, kConditional = 1, kPredicated = 2 };
  uint32_t dword_index = 0;
  uint32_t target_address = 0;
  Type type = Type::kUnconditional;
  uint32_t bool_constant_index = 0;
  bool condition = false;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedReturnInstruction {
  uint32_t dword_index = 0;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedJumpInstruction {
  enum class Type : uint32_t { kUnconditional = 0, kConditional = 1, kPredicated = 2 };
  uint32_t dword_index = 0;
  uint32_t target_address = 0;
  Type type = Type::kUnconditional;
  uint32_t bool_constant_index = 0;
  bool condition = false;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedAllocInstruction {
  uint32_t dword_index = 0;
  ucode::AllocType type = ucode::AllocType::kNone;
  uint32_t count = 0;
  bool is_vertex_shader = false;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedVertexFetchInstruction {
  ucode::FetchOpcode opcode = ucode::FetchOpcode::kVertexFetch;
  const char* opcode_name = "";
  bool is_mini_fetch = false;
  bool is_predicated = false;
  bool predicate_condition = false;
  InstructionResult result;
  uint32_t operand_count = 0;
  InstructionOperand operands[2];

  struct Attributes {
    uint32_t data_format = 0;
    int32_t offset = 0;
    uint32_t stride = 0;  // in words
    int32_t exp_adjust = 0;
    uint32_t prefetch_count = 0;
    bool is_index_rounded = false;
    bool is_signed = false;
    bool is_integer = false;
    bool signed_rf_mode = false;
  } attributes;

  // The vertex fetch constant: index times 3 plus the slot (0-95).
  uint32_t fetch_constant() const { return operands[1].storage_index; }
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedTextureFetchInstruction {
  ucode::FetchOpcode opcode = ucode::FetchOpcode::kTextureFetch;
  const char* opcode_name = "";
  ucode::FetchDimension dimension = ucode::FetchDimension::k1D;
  bool is_predicated = false;
  bool predicate_condition = false;
  InstructionResult result;
  uint32_t operand_count = 0;
  InstructionOperand operands[2];

  struct Attributes {
    bool fetch_valid_only = true;
    bool unnormalized_coordinates = false;
    ucode::TextureFilter mag_filter = ucode::TextureFilter::kUseFetchConst;
    ucode::TextureFilter min_filter = ucode::TextureFilter::kUseFetchConst;
    ucode::TextureFilter mip_filter = ucode::TextureFilter::kUseFetchConst;
    ucode::AnisoFilter aniso_filter = ucode::AnisoFilter::kUseFetchConst;
    ucode::TextureFilter vol_mag_filter = ucode::TextureFilter::kUseFetchConst;
    ucode::TextureFilter vol_min_filter = ucode::TextureFilter::kUseFetchConst;
    bool use_computed_lod = true;
    bool use_register_lod = false;
    bool use_register_gradients = false;
    float lod_bias = 0.0f;
    float offset_x = 0.0f;
    float offset_y = 0.0f;
    float offset_z = 0.0f;
  } attributes;

  uint32_t fetch_constant() const { return operands[1].storage_index; }
  // Result components whose value can vary (fetched components 0-3 that written components take), by opcode.
  uint32_t GetUsedResultComponents() const;
  void Disassemble(string::StringBuffer* out) const;
};

struct ParsedAluInstruction {
  ucode::AluVectorOpcode vector_opcode = ucode::AluVectorOpcode::kAdd;
  ucode::AluScalarOpcode scalar_opcode = ucode::AluScalarOpcode::kAdds;
  const char* vector_opcode_name = "";
  const char* scalar_opcode_name = "";
  bool is_predicated = false;
  bool predicate_condition = false;
  InstructionResult vector_and_constant_result;
  InstructionResult scalar_result;
  uint32_t vector_operand_count = 0;
  InstructionOperand vector_operands[3];
  uint32_t scalar_operand_count = 0;
  InstructionOperand scalar_operands[2];

  bool IsVectorOpDefaultNop() const;
  bool IsScalarOpDefaultNop() const;
  bool IsNop() const;
  // The float constant of a memory-export stream written by this instruction's `mad` to eA, or -1.
  int32_t FindMemExportStreamConstant() const;
  void Disassemble(string::StringBuffer* out) const;
};

// ---- Decoders -------------------------------------------------------------------------------------------------

void ParseControlFlowExec(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedExecInstruction& out);
void ParseControlFlowLoopStart(const ucode::ControlFlowInstruction& cf, uint32_t cf_index,
                               ParsedLoopStartInstruction& out);
void ParseControlFlowLoopEnd(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedLoopEndInstruction& out);
void ParseControlFlowCall(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedCallInstruction& out);
void ParseControlFlowReturn(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedReturnInstruction& out);
void ParseControlFlowJump(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, ParsedJumpInstruction& out);
void ParseControlFlowAlloc(const ucode::ControlFlowInstruction& cf, uint32_t cf_index, bool is_vertex_shader,
                           ParsedAllocInstruction& out);

// Decodes a vertex fetch; a mini fetch borrows its source, fetch constant, index rounding and stride from the last
// full fetch's words. Returns true for a full fetch, whose words the caller then keeps as the last full fetch.
bool ParseVertexFetchInstruction(const uint32_t words[3], const uint32_t previous_full_words[3],
                                 ParsedVertexFetchInstruction& out);
void ParseTextureFetchInstruction(const uint32_t words[3], ParsedTextureFetchInstruction& out);
void ParseAluInstruction(const uint32_t words[3], ShaderType shader_type, ParsedAluInstruction& out);

}  // namespace ziv::graphics
