// The microcode listing: one text per decoded record, in the assembler-like form the shader dumps carry.
#include "base/string_buffer.h"
#include "graphics/pipeline/shader/ucode.h"

namespace ziv::graphics {

namespace {

// Indexed by the numeric value of a SwizzleSource, so the order must match that enum: 0-3 give x
// to w, 4 gives the digit 0 and 5 the digit 1. An index above 5 would run past the letters.
constexpr char kComponentLetters[] = "xyzw01";

// The three possible prefixes are all six characters wide, so opcode names line up whether or not
// an instruction is predicated. A new form has to keep that width.
void AppendPredicatePrefix(string::StringBuffer* out, bool predicated, bool condition) {
  if (!predicated) {
    out->Append("      ");
  } else {
    out->Append(condition ? " (p0) " : "(!p0) ");
  }
}

// A plain index is printed bare, as in r5, while a relative one carries its own brackets, as in
// r[5+a0] or r[5+aL]. Callers therefore add the register letter first and no brackets of their own
// for the relative modes.
void AppendIndex(string::StringBuffer* out, uint32_t index, AddressingMode mode) {
  switch (mode) {
    case AddressingMode::kAbsolute:
      out->AppendFormat("{}", index);
      break;
    case AddressingMode::kAddressRegisterRelative:
      out->AppendFormat("[{}+a0]", index);
      break;
    case AddressingMode::kLoopRelative:
      out->AppendFormat("[{}+aL]", index);
      break;
  }
}

const char* FilterName(ucode::TextureFilter filter) {
  static const char* const kNames[4] = {"point", "linear", "basemap", "keep"};
  // The mask keeps the index within the four entries. The texture fetch listing skips
  // kUseFetchConst before calling, so "keep" does not appear there.
  return kNames[uint32_t(filter) & 3];
}

const char* AnisoName(ucode::AnisoFilter filter) {
  static const char* const kNames[8] = {"disabled", "max1to1", "max2to1", "max4to1", "max8to1", "max16to1", "keep", ""};
  return kNames[uint32_t(filter) & 7];
}

// Maps the raw format number of a vertex fetch to its listed name. A number outside the table
// yields an empty string rather than null, so the caller can format the result without a check.
const char* VertexFormatName(uint32_t format) {
  switch (format) {
    case 6: return "FMT_8_8_8_8";
    case 7: return "FMT_2_10_10_10";
    case 16: return "FMT_10_11_11";
    case 17: return "FMT_11_11_10";
    case 25: return "FMT_16_16";
    case 26: return "FMT_16_16_16_16";
    case 31: return "FMT_16_16_FLOAT";
    case 32: return "FMT_16_16_16_16_FLOAT";
    case 33: return "FMT_32";
    case 34: return "FMT_32_32";
    case 35: return "FMT_32_32_32_32";
    case 36: return "FMT_32_FLOAT";
    case 37: return "FMT_32_32_FLOAT";
    case 38: return "FMT_32_32_32_32_FLOAT";
    case 57: return "FMT_32_32_32_FLOAT";
    default: return "";
  }
}

// A template because the call and jump records each nest their own Type enum, although both have
// the same fields and enumerators. A jump to address 12 taken when b3 is false prints as "cjmp
// !b3, L12"; one predicated on a false predicate prints as "(!p0) jmp L12".
template <typename Parsed>
void AppendCallOrJump(string::StringBuffer* out, const Parsed& p, const char* name, const char* conditional_name) {
  switch (p.type) {
    case Parsed::Type::kPredicated:
      // The predicated form keeps the plain name, since the prefix already shows the condition;
      // only the bool constant form switches to the conditional name.
      AppendPredicatePrefix(out, true, p.condition);
      out->Append(name);
      out->Append(' ');
      break;
    case Parsed::Type::kConditional:
      out->Append("      ");
      out->Append(conditional_name);
      out->Append(' ');
      if (!p.condition) out->Append('!');
      out->AppendFormat("b{}, ", p.bool_constant_index);
      break;
    case Parsed::Type::kUnconditional:
      out->Append("      ");
      out->Append(name);
      out->Append(' ');
      break;
  }
  out->AppendFormat("L{}\n", p.target_address);
}

}  // namespace

// Prints the target, then a suffix with one character for each of the four destination positions.
// Targets with a single instance, such as oPos or oDepth, carry no index. With no target nothing
// at all is written, so separators are up to the caller.
void InstructionResult::Disassemble(string::StringBuffer* out) const {
  switch (storage_target) {
    case ResultTarget::kNone:
      return;
    case ResultTarget::kRegister:
      out->Append('r');
      AppendIndex(out, storage_index, storage_addressing_mode);
      break;
    case ResultTarget::kInterpolator:
      out->Append('o');
      AppendIndex(out, storage_index, storage_addressing_mode);
      break;
    case ResultTarget::kPosition:
      out->Append("oPos");
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      out->Append("oPts");
      break;
    case ResultTarget::kExportAddress:
      out->Append("eA");
      break;
    case ResultTarget::kExportData:
      out->Append("eM");
      AppendIndex(out, storage_index, storage_addressing_mode);
      break;
    case ResultTarget::kColor:
      out->Append("oC");
      AppendIndex(out, storage_index, storage_addressing_mode);
      break;
    case ResultTarget::kDepth:
      out->Append("oDepth");
      break;
  }
  if (IsStandardSwizzle()) return;
  const uint32_t mask = GetUsedWriteMask();
  // A missing suffix means a full identity write, so a result that writes nothing needs its own
  // mark.
  if (!mask) {
    out->Append("._");
    return;
  }
  out->Append('.');
  // The position in the suffix is the destination component and the letter is its source. A mask
  // of 0b0101 with sources y, x, w, z prints as ".y_w_".
  for (uint32_t i = 0; i < 4; ++i) out->Append((mask >> i) & 1 ? kComponentLetters[uint32_t(components[i])] : '_');
}

// Sign first, then the storage letter, the absolute-value mark, the index and the swizzle, for
// example "-c_abs[7].xy". Every source other than a register is printed with the letter c.
void InstructionOperand::Disassemble(string::StringBuffer* out) const {
  if (is_negated) out->Append('-');
  out->Append(storage_source == OperandSource::kRegister ? 'r' : 'c');
  if (is_absolute_value) out->Append("_abs");
  // After "_abs" the number needs brackets to stay readable. Relative modes already get theirs
  // from AppendIndex, so adding them here as well would double them.
  if (is_absolute_value && storage_addressing_mode == AddressingMode::kAbsolute) {
    out->AppendFormat("[{}]", storage_index);
  } else {
    AppendIndex(out, storage_index, storage_addressing_mode);
  }
  if (IsStandardSwizzle()) return;
  out->Append('.');
  // Prints just the components the operand has, so a one-component operand reads ".x". It is not
  // counted as standard, because that takes four components, and so its swizzle stays visible.
  for (uint32_t i = 0; i < component_count; ++i) out->Append(kComponentLetters[uint32_t(components[i])]);
}

void ParsedExecInstruction::Disassemble(string::StringBuffer* out) const {
  switch (type) {
    case Type::kUnconditional:
      out->AppendFormat("      {}", opcode_name);
      break;
    case Type::kPredicated:
      AppendPredicatePrefix(out, true, condition);
      out->Append(opcode_name);
      break;
    case Type::kConditional:
      out->AppendFormat("      {} {}b{}", opcode_name, condition ? "" : "!", bool_constant_index);
      // The comma separates the bool constant from the yield attribute appended below, giving
      // "!b5, Yield=true". The other two forms have no operand to separate.
      if (is_yield) out->Append(',');
      break;
  }
  if (is_yield) out->Append(" Yield=true");
  // This text is itself a comment in the listing, so it has to come last on the line; an attribute
  // appended after it would become part of that comment.
  if (!is_predicate_clean) out->Append("    // PredicateClean=false");
  out->Append('\n');
}

void ParsedLoopStartInstruction::Disassemble(string::StringBuffer* out) const {
  out->AppendFormat("      loop i{}, L{}", loop_constant_index, loop_skip_address);
  if (is_repeat) out->Append(", Repeat=true");
  out->Append('\n');
}

void ParsedLoopEndInstruction::Disassemble(string::StringBuffer* out) const {
  // The loop end is predicated only when it has a predicated break; otherwise the prefix is blank
  // and the condition is ignored.
  AppendPredicatePrefix(out, is_predicated_break, predicate_condition);
  out->AppendFormat("endloop i{}, L{}\n", loop_constant_index, loop_body_address);
}

void ParsedCallInstruction::Disassemble(string::StringBuffer* out) const { AppendCallOrJump(out, *this, "call", "ccall"); }

void ParsedReturnInstruction::Disassemble(string::StringBuffer* out) const { out->Append("      ret\n"); }

void ParsedJumpInstruction::Disassemble(string::StringBuffer* out) const { AppendCallOrJump(out, *this, "jmp", "cjmp"); }

void ParsedAllocInstruction::Disassemble(string::StringBuffer* out) const {
  out->Append("      alloc ");
  switch (type) {
    case ucode::AllocType::kVsPosition:
      out->Append("position");
      break;
    case ucode::AllocType::kVsInterpolators:
      // Both shader types share this allocation type, so the shader type recorded at decoding
      // picks the word. The count is listed for memory exports alone.
      out->Append(is_vertex_shader ? "interpolators" : "colors");
      break;
    case ucode::AllocType::kMemory:
      out->AppendFormat("export = {}", count);
      break;
    default:
      break;
  }
  out->Append('\n');
}

void ParsedVertexFetchInstruction::Disassemble(string::StringBuffer* out) const {
  out->Append("   ");
  AppendPredicatePrefix(out, is_predicated, predicate_condition);
  out->Append(opcode_name);
  out->Append(' ');
  result.Disassemble(out);
  // A mini fetch borrows its source, fetch constant, index rounding and stride from the last full
  // fetch, so the listing leaves them out here and at the stride below.
  if (!is_mini_fetch) {
    out->Append(", ");
    operands[0].Disassemble(out);
    // Vertex fetch constants are numbered downwards in the listing: storage index 0 prints as vf95
    // and index 95 as vf0. The subtraction is unsigned, so it relies on the index staying within
    // 0-95.
    out->AppendFormat(", vf{}", 95 - operands[1].storage_index);
    if (attributes.is_index_rounded) out->Append(", RoundIndex=true");
  }
  if (attributes.exp_adjust) out->AppendFormat(", ExpAdjust={}", attributes.exp_adjust);
  if (attributes.offset) out->AppendFormat(", Offset={}", attributes.offset);
  if (attributes.data_format) out->AppendFormat(", DataFormat={}", VertexFormatName(attributes.data_format));
  if (!is_mini_fetch && attributes.stride) out->AppendFormat(", Stride={}", attributes.stride);
  if (attributes.is_signed) out->Append(", Signed=true");
  if (attributes.is_integer) out->Append(", NumFormat=integer");
  // The printed count is one above the stored field: a stored 3 prints as 4, and a stored 0 is
  // left out.
  if (attributes.prefetch_count) out->AppendFormat(", PrefetchCount={}", attributes.prefetch_count + 1);
  out->Append('\n');
}

void ParsedTextureFetchInstruction::Disassemble(string::StringBuffer* out) const {
  out->Append("   ");
  AppendPredicatePrefix(out, is_predicated, predicate_condition);
  out->Append(opcode_name);
  out->Append(' ');
  // Without a result target the source operand comes first, so it is written with no leading
  // comma, and the fetch constant is not listed.
  if (result.storage_target != ResultTarget::kNone) {
    result.Disassemble(out);
    out->Append(", ");
    operands[0].Disassemble(out);
    if (operand_count > 1) out->AppendFormat(", tf{}", operands[1].storage_index);
  } else {
    operands[0].Disassemble(out);
  }
  const Attributes& a = attributes;
  // From here on an attribute is printed only when it differs from its default in Attributes.
  // Changing a default there means changing the matching test here, or the listing would hide a
  // meaningful value.
  if (!a.fetch_valid_only) out->Append(", FetchValidOnly=false");
  if (a.unnormalized_coordinates) out->Append(", UnnormalizedTextureCoords=true");
  if (a.mag_filter != ucode::TextureFilter::kUseFetchConst) out->AppendFormat(", MagFilter={}", FilterName(a.mag_filter));
  if (a.min_filter != ucode::TextureFilter::kUseFetchConst) out->AppendFormat(", MinFilter={}", FilterName(a.min_filter));
  if (a.mip_filter != ucode::TextureFilter::kUseFetchConst) out->AppendFormat(", MipFilter={}", FilterName(a.mip_filter));
  if (a.aniso_filter != ucode::AnisoFilter::kUseFetchConst) out->AppendFormat(", AnisoFilter={}", AnisoName(a.aniso_filter));
  if (a.vol_mag_filter != ucode::TextureFilter::kUseFetchConst) {
    out->AppendFormat(", VolMagFilter={}", FilterName(a.vol_mag_filter));
  }
  if (a.vol_min_filter != ucode::TextureFilter::kUseFetchConst) {
    out->AppendFormat(", VolMinFilter={}", FilterName(a.vol_min_filter));
  }
  if (!a.use_computed_lod) out->Append(", UseComputedLOD=false");
  if (a.use_register_lod) out->Append(", UseRegisterLOD=true");
  if (a.use_register_gradients) out->Append(", UseRegisterGradients=true");
  if (a.lod_bias != 0.0f) out->AppendFormat(", LODBias={:g}", a.lod_bias);
  if (a.offset_x != 0.0f) out->AppendFormat(", OffsetX={:g}", a.offset_x);
  // Offsets are listed only for axes the dimension has: Y for everything but 1D, Z for 3D or
  // stacked and for cube. A nonzero offset on another axis is dropped from the text.
  if (dimension != ucode::FetchDimension::k1D && a.offset_y != 0.0f) out->AppendFormat(", OffsetY={:g}", a.offset_y);
  if ((dimension == ucode::FetchDimension::k3DOrStacked || dimension == ucode::FetchDimension::kCube) &&
      a.offset_z != 0.0f) {
    out->AppendFormat(", OffsetZ={:g}", a.offset_z);
  }
  out->Append('\n');
}

void ParsedAluInstruction::Disassemble(string::StringBuffer* out) const {
  const bool vector_nop = IsVectorOpDefaultNop();
  const bool scalar_nop = IsScalarOpDefaultNop();
  // One ALU instruction holds a vector and a scalar operation. Each idle half is omitted, but when
  // both are idle a single nop line keeps the instruction visible in the listing.
  if (vector_nop && scalar_nop) {
    out->Append("   ");
    AppendPredicatePrefix(out, is_predicated, predicate_condition);
    out->Append("nop\n");
    return;
  }
  if (!vector_nop) {
    out->Append("   ");
    AppendPredicatePrefix(out, is_predicated, predicate_condition);
    out->Append(vector_opcode_name);
    if (vector_and_constant_result.is_clamped) out->Append("_sat");
    out->Append(' ');
    vector_and_constant_result.Disassemble(out);
    for (uint32_t i = 0; i < vector_operand_count; ++i) {
      out->Append(", ");
      vector_operands[i].Disassemble(out);
    }
    out->Append('\n');
  }
  if (!scalar_nop) {
    // The plus sign marks a scalar operation as issued together with the vector line above it.
    // When the vector half was omitted, the scalar line takes the normal indent and stands alone.
    out->Append(vector_nop ? "   " : "              + ");
    // The predicate belongs to the whole instruction, so it is repeated on the scalar line.
    AppendPredicatePrefix(out, is_predicated, predicate_condition);
    out->Append(scalar_opcode_name);
    if (scalar_result.is_clamped) out->Append("_sat");
    out->Append(' ');
    scalar_result.Disassemble(out);
    for (uint32_t i = 0; i < scalar_operand_count; ++i) {
      out->Append(", ");
      scalar_operands[i].Disassemble(out);
    }
    out->Append('\n');
  }
}

}  // namespace ziv::graphics
