#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"

#include <bit>
#include <cstring>

namespace ziv::graphics {

using dxbc_detail::FloatBits;
using dxbc_detail::IsComponentless;
using dxbc_detail::IsScalarType;
using dxbc_detail::MaskBits;

namespace {

constexpr uint32_t kComponentsOne = 1, kComponentsFour = 2;
constexpr uint32_t kModeMask = 0, kModeSwizzle = 1, kModeSelect = 2;


uint32_t IndexRepresentations(uint32_t dimension, const DxbcOperandIndex* index) {
  uint32_t token = 0;
  for (uint32_t i = 0; i < dimension; ++i) {
    token |= index[i].Representation() << (22 + 3 * i);
  }
  return token;
}


// Inlined into each operand writer: a call per operand cost more than the indices it writes.
[[gnu::always_inline]] inline void WriteIndices(uint32_t*& out, uint32_t dimension, const DxbcOperandIndex* index) {
  for (uint32_t i = 0; i < dimension; ++i) {
    index[i].Write(out);
  }
}

uint32_t ApplyModifiers(uint32_t value, bool integer, bool absolute, bool negate) {
  if (integer) {
    if (absolute && int32_t(value) < 0) {
      value = 0u - value;
    }
    if (negate) {
      value = 0u - value;
    }
  } else {
    if (absolute) {
      value &= 0x7FFFFFFFu;
    }
    if (negate) {
      value ^= 0x80000000u;
    }
  }
  return value;
}

// A 4-bit component mask widened to the 2-bit lanes of a swizzle.
constexpr uint32_t SwizzleLanes(uint32_t mask) {
  return (mask & 1 ? 0x03u : 0u) | (mask & 2 ? 0x0Cu : 0u) | (mask & 4 ? 0x30u : 0u) | (mask & 8 ? 0xC0u : 0u);
}


}  // namespace

// ---- operands -----------------------------------------------------------------------------------------------------


void DxbcDestOperand::Write(uint32_t*& out, bool in_declaration) const {
  uint32_t token = uint32_t(type) << 12 | index_dimension << 20 | IndexRepresentations(index_dimension, index);
  bool four = true;
  if (IsComponentless(type) || (type == DxbcOperandType::kSampler && !in_declaration)) {
    four = false;
  } else if (IsScalarType(type) || (type == DxbcOperandType::kInputCoverageMask && in_declaration)) {
    token |= kComponentsOne;
    four = false;
  }
  if (four && write_mask) {
    token |= kComponentsFour | kModeMask << 2 | (write_mask & 0xF) << 4;
  }
  *out++ = token;
  WriteIndices(out, index_dimension, index);
}


void DxbcSrcOperand::Write(uint32_t*& out, bool integer, uint32_t read_mask, bool force_vector,
                           bool in_declaration) const {
  read_mask &= 0xF;
  bool single_or_empty = MaskBits(read_mask) <= 1;
  bool single = MaskBits(read_mask) == 1;
  uint32_t lowest = read_mask ? uint32_t(std::countr_zero(read_mask)) : 0;

  if (type == DxbcOperandType::kImmediate32) {
    if (single_or_empty && !force_vector) {
      *out++ = uint32_t(type) << 12 | kComponentsOne;
      *out++ = ApplyModifiers(immediate[(swizzle >> (2 * lowest)) & 3], integer, absolute, negate);
    } else {
      *out++ = uint32_t(type) << 12 | kComponentsFour | kModeSwizzle << 2 | kDxbcSwizzleXYZW << 4;
      for (uint32_t i = 0; i < 4; ++i) {
        // Unread lanes are written as zero.
        *out++ = (read_mask & (1u << i))
                     ? ApplyModifiers(immediate[(swizzle >> (2 * i)) & 3], integer, absolute, negate)
                     : 0;
      }
    }
    return;
  }

  uint32_t token = uint32_t(type) << 12 | index_dimension << 20 | IndexRepresentations(index_dimension, index);
  if (IsComponentless(type) || (type == DxbcOperandType::kSampler && !in_declaration)) {
    // No components.
  } else if (IsScalarType(type)) {
    token |= force_vector ? (kComponentsFour | kModeSwizzle << 2) : kComponentsOne;
  } else if (type == DxbcOperandType::kInputCoverageMask && in_declaration) {
    token |= kComponentsOne;
  } else if (single && !force_vector) {
    token |= kComponentsFour | kModeSelect << 2 | ((swizzle >> (2 * lowest)) & 3) << 4;
  } else if (!read_mask && !force_vector) {
    token |= kComponentsFour | kModeSelect << 2 | (swizzle & 3) << 4;
  } else {
    uint32_t written = swizzle & 0xFF;
    if (read_mask) {
      // Unread lanes repeat the lowest read lane, so no unread component is referenced.
      uint32_t fill = ((swizzle >> (2 * lowest)) & 3) * 0x55;
      uint32_t lanes = SwizzleLanes(read_mask);
      written = (written & lanes) | (fill & ~lanes & 0xFF);
    }
    token |= kComponentsFour | kModeSwizzle << 2 | written << 4;
  }
  bool modified = absolute || negate;
  if (modified) {
    token |= 1u << 31;
  }
  *out++ = token;
  if (modified) {
    *out++ = absolute ? (negate ? 0xC1u : 0x81u) : 0x41u;
  }
  WriteIndices(out, index_dimension, index);
}

// ---- writer -------------------------------------------------------------------------------------------------------

uint32_t DxbcCodeWriter::SampleControls(int32_t u, int32_t v, int32_t w) {
  return 1u | (uint32_t(u) & 0xF) << 9 | (uint32_t(v) & 0xF) << 13 | (uint32_t(w) & 0xF) << 17;
}

void DxbcCodeWriter::EmitDestSrc(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand& src,
                                 bool saturate, uint32_t integer) {
  uint32_t mask = dest.SourceReadMask();
  uint32_t length = 1 + dest.Length() + src.Length(integer & 1, mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, saturate);
  dest.Write(out);
  src.Write(out, integer & 1, mask);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitDestSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand& src0,
                                    const DxbcSrcOperand& src1, bool saturate, uint32_t integer) {
  uint32_t mask = dest.SourceReadMask();
  uint32_t length = 1 + dest.Length() + src0.Length(integer & 1, mask) + src1.Length(integer & 2, mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, saturate);
  dest.Write(out);
  src0.Write(out, integer & 1, mask);
  src1.Write(out, integer & 2, mask);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitDestSrcSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand& src0,
                                       const DxbcSrcOperand& src1, const DxbcSrcOperand& src2, bool saturate,
                                       uint32_t integer) {
  uint32_t mask = dest.SourceReadMask();
  uint32_t length = 1 + dest.Length() + src0.Length(integer & 1, mask) + src1.Length(integer & 2, mask) +
                    src2.Length(integer & 4, mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, saturate);
  dest.Write(out);
  src0.Write(out, integer & 1, mask);
  src1.Write(out, integer & 2, mask);
  src2.Write(out, integer & 4, mask);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitDestSrcSrcSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest,
                                          const DxbcSrcOperand& src0, const DxbcSrcOperand& src1,
                                          const DxbcSrcOperand& src2, const DxbcSrcOperand& src3, bool saturate,
                                          uint32_t integer) {
  uint32_t mask = dest.SourceReadMask();
  uint32_t length = 1 + dest.Length() + src0.Length(integer & 1, mask) + src1.Length(integer & 2, mask) +
                    src2.Length(integer & 4, mask) + src3.Length(integer & 8, mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, saturate);
  dest.Write(out);
  src0.Write(out, integer & 1, mask);
  src1.Write(out, integer & 2, mask);
  src2.Write(out, integer & 4, mask);
  src3.Write(out, integer & 8, mask);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitDestDestSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest0,
                                        const DxbcDestOperand& dest1, const DxbcSrcOperand& src0,
                                        const DxbcSrcOperand& src1, bool saturate, uint32_t integer) {
  uint32_t mask = dest0.SourceReadMask() | dest1.SourceReadMask();
  uint32_t length =
      1 + dest0.Length() + dest1.Length() + src0.Length(integer & 1, mask) + src1.Length(integer & 2, mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, saturate);
  dest0.Write(out);
  dest1.Write(out);
  src0.Write(out, integer & 1, mask);
  src1.Write(out, integer & 2, mask);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitDestDestSrc(DxbcOpcode opcode, const DxbcDestOperand& dest0, const DxbcDestOperand& dest1,
                                     const DxbcSrcOperand& src, bool saturate) {
  uint32_t mask = dest0.SourceReadMask() | dest1.SourceReadMask();
  uint32_t length = 1 + dest0.Length() + dest1.Length() + src.Length(false, mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, saturate);
  dest0.Write(out);
  dest1.Write(out);
  src.Write(out, false, mask);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitSingleSrc(DxbcOpcode opcode, const DxbcSrcOperand& src, bool test_nonzero, bool integer) {
  uint32_t length = 1 + src.Length(integer, 0);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, false, test_nonzero ? 1u << 18 : 0u);
  src.Write(out, integer, 0);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitNoOperands(DxbcOpcode opcode) {
  *Reserve(1) = OpcodeToken(opcode, 1);
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitMov(const DxbcDestOperand& dest, const DxbcSrcOperand& src, bool saturate) {
  EmitDestSrc(DxbcOpcode::kMov, dest, src, saturate);
  if (dest.type == DxbcOperandType::kIndexableTemp || src.type == DxbcOperandType::kIndexableTemp) {
    ++stat_->array_instruction_count;
  } else {
    ++stat_->mov_instruction_count;
  }
}

void DxbcCodeWriter::EmitDp2(const DxbcDestOperand& dest, const DxbcSrcOperand& a, const DxbcSrcOperand& b,
                             bool saturate) {
  uint32_t length = 1 + dest.Length() + a.Length(false, 0b0011) + b.Length(false, 0b0011);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kDp2, length, saturate);
  dest.Write(out);
  a.Write(out, false, 0b0011);
  b.Write(out, false, 0b0011);
  ++stat_->instruction_count;
  ++stat_->float_instruction_count;
}

void DxbcCodeWriter::EmitDp4(const DxbcDestOperand& dest, const DxbcSrcOperand& a, const DxbcSrcOperand& b,
                             bool saturate) {
  uint32_t length = 1 + dest.Length() + a.Length(false, 0b1111) + b.Length(false, 0b1111);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kDp4, length, saturate);
  dest.Write(out);
  a.Write(out, false, 0b1111);
  b.Write(out, false, 0b1111);
  ++stat_->instruction_count;
  ++stat_->float_instruction_count;
}

void DxbcCodeWriter::EmitFetch(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand* const* srcs,
                               const uint32_t* read_masks, const bool* integers, const bool* force,
                               uint32_t src_count, int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  bool offsets = offset_u || offset_v || offset_w;
  uint32_t length = 1 + (offsets ? 1 : 0) + dest.Length();
  for (uint32_t i = 0; i < src_count; ++i) {
    length += srcs[i]->Length(integers[i], read_masks[i], force[i]);
  }
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length) | (offsets ? 1u << 31 : 0u);
  if (offsets) {
    *out++ = SampleControls(offset_u, offset_v, offset_w);
  }
  dest.Write(out);
  for (uint32_t i = 0; i < src_count; ++i) {
    srcs[i]->Write(out, integers[i], read_masks[i], force[i]);
  }
  ++stat_->instruction_count;
}

void DxbcCodeWriter::EmitDxbcInstructionA(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                                          const DxbcSrcOperand& resource, const DxbcSrcOperand& sample_index,
                                          int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  const DxbcSrcOperand* srcs[] = {&address, &resource, &sample_index};
  const uint32_t masks[] = {kDxbcMaskAll, dest.write_mask, kDxbcMaskX};
  const bool integers[] = {true, false, true};
  const bool force[] = {true, true, false};
  EmitFetch(DxbcOpcode::kLdMS, dest, srcs, masks, integers, force, 3, offset_u, offset_v, offset_w);
  ++stat_->texture_load_instructions;
}

void DxbcCodeWriter::EmitDxbcInstructionB(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                                          const DxbcSrcOperand& resource, int32_t offset_u, int32_t offset_v,
                                          int32_t offset_w) {
  const DxbcSrcOperand* srcs[] = {&address, &resource};
  const uint32_t masks[] = {kDxbcMaskAll, dest.write_mask};
  const bool integers[] = {true, false};
  const bool force[] = {true, true};
  EmitFetch(DxbcOpcode::kLd, dest, srcs, masks, integers, force, 2, offset_u, offset_v, offset_w);
  ++stat_->texture_load_instructions;
}

void DxbcCodeWriter::EmitLdRaw(const DxbcDestOperand& dest, const DxbcSrcOperand& byte_address,
                               const DxbcSrcOperand& resource) {
  const DxbcSrcOperand* srcs[] = {&byte_address, &resource};
  const uint32_t masks[] = {kDxbcMaskX, dest.write_mask};
  const bool integers[] = {true, false};
  const bool force[] = {false, true};
  EmitFetch(DxbcOpcode::kLdRaw, dest, srcs, masks, integers, force, 2, 0, 0, 0);
  ++stat_->texture_load_instructions;
}

void DxbcCodeWriter::EmitLdUavTyped(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                                    uint32_t address_components, const DxbcSrcOperand& uav) {
  const DxbcSrcOperand* srcs[] = {&address, &uav};
  const uint32_t masks[] = {(1u << address_components) - 1, dest.write_mask};
  const bool integers[] = {true, false};
  const bool force[] = {true, true};
  EmitFetch(DxbcOpcode::kLdUavTyped, dest, srcs, masks, integers, force, 2, 0, 0, 0);
  ++stat_->texture_load_instructions;
}

void DxbcCodeWriter::EmitSampleL(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                                 uint32_t address_components, const DxbcSrcOperand& resource,
                                 const DxbcSrcOperand& sampler, const DxbcSrcOperand& lod, int32_t offset_u,
                                 int32_t offset_v, int32_t offset_w) {
  const DxbcSrcOperand* srcs[] = {&address, &resource, &sampler, &lod};
  const uint32_t masks[] = {(1u << address_components) - 1, dest.write_mask, 0, kDxbcMaskX};
  const bool integers[] = {false, false, false, false};
  const bool force[] = {true, true, false, false};
  EmitFetch(DxbcOpcode::kSampleL, dest, srcs, masks, integers, force, 4, offset_u, offset_v, offset_w);
  ++stat_->texture_normal_instructions;
}

void DxbcCodeWriter::EmitSampleD(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                                 uint32_t address_components, const DxbcSrcOperand& resource,
                                 const DxbcSrcOperand& sampler, const DxbcSrcOperand& ddx,
                                 const DxbcSrcOperand& ddy, uint32_t gradient_components, int32_t offset_u,
                                 int32_t offset_v, int32_t offset_w) {
  const DxbcSrcOperand* srcs[] = {&address, &resource, &sampler, &ddx, &ddy};
  uint32_t gradient_mask = (1u << gradient_components) - 1;
  const uint32_t masks[] = {(1u << address_components) - 1, dest.write_mask, 0, gradient_mask, gradient_mask};
  const bool integers[] = {false, false, false, false, false};
  const bool force[] = {true, true, false, true, true};
  EmitFetch(DxbcOpcode::kSampleD, dest, srcs, masks, integers, force, 5, offset_u, offset_v, offset_w);
  ++stat_->texture_gradient_instructions;
}

void DxbcCodeWriter::EmitLod(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                             uint32_t address_components, const DxbcSrcOperand& resource,
                             const DxbcSrcOperand& sampler) {
  const DxbcSrcOperand* srcs[] = {&address, &resource, &sampler};
  const uint32_t masks[] = {(1u << address_components) - 1, dest.write_mask, 0};
  const bool integers[] = {false, false, false};
  const bool force[] = {true, true, false};
  EmitFetch(DxbcOpcode::kLod, dest, srcs, masks, integers, force, 3, 0, 0, 0);
  ++stat_->lod_instructions;
}

void DxbcCodeWriter::EmitStoreUavTyped(const DxbcDestOperand& uav, const DxbcSrcOperand& address,
                                       uint32_t address_components, const DxbcSrcOperand& value) {
  uint32_t address_mask = (1u << address_components) - 1;
  uint32_t length = 1 + uav.Length() + address.Length(true, address_mask, true) +
                    value.Length(false, uav.write_mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kStoreUavTyped, length);
  uav.Write(out);
  address.Write(out, true, address_mask, true);
  value.Write(out, false, uav.write_mask);
  ++stat_->instruction_count;
  ++stat_->c_texture_store_instructions;
}

void DxbcCodeWriter::EmitStoreRaw(const DxbcDestOperand& uav, const DxbcSrcOperand& byte_address,
                                  const DxbcSrcOperand& value) {
  uint32_t length =
      1 + uav.Length() + byte_address.Length(true, kDxbcMaskX) + value.Length(false, uav.write_mask);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kStoreRaw, length);
  uav.Write(out);
  byte_address.Write(out, true, kDxbcMaskX);
  value.Write(out, false, uav.write_mask);
  ++stat_->instruction_count;
  ++stat_->c_texture_store_instructions;
}

void DxbcCodeWriter::EmitAtomicOp(DxbcOpcode opcode, const DxbcDestOperand& uav, const DxbcSrcOperand& address,
                                  uint32_t address_components, const DxbcSrcOperand& value) {
  uint32_t address_mask = (1u << address_components) - 1;
  uint32_t length =
      1 + uav.Length() + address.Length(true, address_mask, address_components > 1) + value.Length(true, kDxbcMaskX);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length);
  uav.Write(out);
  address.Write(out, true, address_mask, address_components > 1);
  value.Write(out, true, kDxbcMaskX);
  ++stat_->instruction_count;
  ++stat_->c_interlocked_instructions;
}

void DxbcCodeWriter::EmitEmitStream(uint32_t stream) {
  DxbcDestOperand operand = DxbcDestOperand::Indexed(DxbcOperandType::kStream, 0, 1, stream);
  uint32_t length = 1 + operand.Length();
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kEmitStream, length);
  operand.Write(out);
  ++stat_->instruction_count;
  ++stat_->emit_instruction_count;
}

void DxbcCodeWriter::EmitCutStream(uint32_t stream) {
  DxbcDestOperand operand = DxbcDestOperand::Indexed(DxbcOperandType::kStream, 0, 1, stream);
  uint32_t length = 1 + operand.Length();
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kCutStream, length);
  operand.Write(out);
  ++stat_->instruction_count;
  ++stat_->cut_instruction_count;
}

// ---- declarations -------------------------------------------------------------------------------------------------

void DxbcCodeWriter::EmitDclConstantBuffer(uint32_t id, uint32_t lower, uint32_t upper, uint32_t size_vectors,
                                           bool dynamic_indexed, uint32_t space) {
  DxbcSrcOperand operand = DxbcSrcOperand::Indexed(DxbcOperandType::kConstantBuffer, 3, id, lower, upper);
  uint32_t length = 1 + operand.Length(false, kDxbcMaskAll, false, true) + 2;
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kDclConstantBuffer, length, false, dynamic_indexed ? 1u << 11 : 0u);
  operand.Write(out, false, kDxbcMaskAll, false, true);
  *out++ = size_vectors;
  *out++ = space;
}

void DxbcCodeWriter::EmitDclResourceLike(DxbcOpcode opcode, DxbcOperandType type, uint32_t controls, uint32_t id,
                                         uint32_t lower, uint32_t upper, const uint32_t* extra,
                                         uint32_t extra_count) {
  // Resource, sampler and UAV ranges carry no components in their declarations.
  DxbcDestOperand operand = DxbcDestOperand::Indexed(type, 0, 3, id, lower, upper);
  uint32_t length = 1 + operand.Length() + extra_count;
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, false, controls);
  operand.Write(out, true);
  for (uint32_t i = 0; i < extra_count; ++i) {
    *out++ = extra[i];
  }
}

void DxbcCodeWriter::EmitDclResource(DxbcResourceDimension dimension, DxbcReturnType return_type, uint32_t id,
                                     uint32_t lower, uint32_t upper, uint32_t space) {
  const uint32_t extra[] = {DxbcReturnTypeWord(return_type), space};
  EmitDclResourceLike(DxbcOpcode::kDclResource, DxbcOperandType::kResource, uint32_t(dimension) << 11, id, lower,
                      upper, extra, 2);
}

void DxbcCodeWriter::EmitDclResourceRaw(uint32_t id, uint32_t lower, uint32_t upper, uint32_t space) {
  EmitDclResourceLike(DxbcOpcode::kDclResourceRaw, DxbcOperandType::kResource, 0, id, lower, upper, &space, 1);
}

void DxbcCodeWriter::EmitDclSampler(uint32_t id, uint32_t lower, uint32_t upper, uint32_t mode, uint32_t space) {
  EmitDclResourceLike(DxbcOpcode::kDclSampler, DxbcOperandType::kSampler, (mode & 1) << 11, id, lower, upper,
                      &space, 1);
}

void DxbcCodeWriter::EmitDclUavTyped(DxbcResourceDimension dimension, DxbcReturnType return_type, uint32_t id,
                                     uint32_t lower, uint32_t upper, bool globally_coherent,
                                     bool rasterizer_ordered, uint32_t space) {
  const uint32_t extra[] = {DxbcReturnTypeWord(return_type), space};
  uint32_t controls = uint32_t(dimension) << 11 | (globally_coherent ? 1u << 16 : 0u) |
                      (rasterizer_ordered ? 1u << 17 : 0u);
  EmitDclResourceLike(DxbcOpcode::kDclUavTyped, DxbcOperandType::kUnorderedAccessView, controls, id, lower, upper,
                      extra, 2);
}

void DxbcCodeWriter::EmitDclUavRaw(uint32_t id, uint32_t lower, uint32_t upper, bool globally_coherent,
                                   bool rasterizer_ordered, uint32_t space) {
  uint32_t controls = (globally_coherent ? 1u << 16 : 0u) | (rasterizer_ordered ? 1u << 17 : 0u);
  EmitDclResourceLike(DxbcOpcode::kDclUavRaw, DxbcOperandType::kUnorderedAccessView, controls, id, lower, upper,
                      &space, 1);
}

void DxbcCodeWriter::EmitDclOperandName(DxbcOpcode opcode, uint32_t controls, const DxbcDestOperand& operand,
                                        bool name, DxbcName name_value) {
  uint32_t length = 1 + operand.Length() + (name ? 1 : 0);
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(opcode, length, false, controls);
  operand.Write(out, true);
  if (name) {
    *out++ = uint32_t(name_value);
  }
  ++stat_->dcl_count;
}

void DxbcCodeWriter::EmitDclInput(const DxbcDestOperand& operand) {
  EmitDclOperandName(DxbcOpcode::kDclInput, 0, operand, false, DxbcName::kUndefined);
}
void DxbcCodeWriter::EmitDclOutput(const DxbcDestOperand& operand) {
  EmitDclOperandName(DxbcOpcode::kDclOutput, 0, operand, false, DxbcName::kUndefined);
}
void DxbcCodeWriter::EmitDclInputSgv(const DxbcDestOperand& operand, DxbcName name) {
  EmitDclOperandName(DxbcOpcode::kDclInputSgv, 0, operand, true, name);
}
void DxbcCodeWriter::EmitDclInputSiv(const DxbcDestOperand& operand, DxbcName name) {
  EmitDclOperandName(DxbcOpcode::kDclInputSiv, 0, operand, true, name);
}
void DxbcCodeWriter::EmitDclOutputSiv(const DxbcDestOperand& operand, DxbcName name) {
  EmitDclOperandName(DxbcOpcode::kDclOutputSiv, 0, operand, true, name);
}
void DxbcCodeWriter::EmitDclInputPs(DxbcInterpolationMode mode, const DxbcDestOperand& operand) {
  EmitDclOperandName(DxbcOpcode::kDclInputPs, uint32_t(mode) << 11, operand, false, DxbcName::kUndefined);
}
void DxbcCodeWriter::EmitDclInputPsSgv(const DxbcDestOperand& operand, DxbcName name) {
  EmitDclOperandName(DxbcOpcode::kDclInputPsSgv, 0, operand, true, name);
}
void DxbcCodeWriter::EmitDclInputPsSiv(DxbcInterpolationMode mode, const DxbcDestOperand& operand, DxbcName name) {
  EmitDclOperandName(DxbcOpcode::kDclInputPsSiv, uint32_t(mode) << 11, operand, true, name);
}

size_t DxbcCodeWriter::EmitDclTemps(uint32_t count) {
  uint32_t* out = Reserve(2);
  out[0] = OpcodeToken(DxbcOpcode::kDclTemps, 2);
  out[1] = count;
  stat_->temp_register_count = count;
  return code_->size() - 1;
}

void DxbcCodeWriter::EmitDclIndexableTemp(uint32_t reg, uint32_t size, uint32_t components) {
  uint32_t* out = Reserve(4);
  out[0] = OpcodeToken(DxbcOpcode::kDclIndexableTemp, 4);
  out[1] = reg;
  out[2] = size;
  out[3] = components;
  stat_->temp_array_count += size;
}

void DxbcCodeWriter::EmitDclThreadGroup(uint32_t x, uint32_t y, uint32_t z) {
  uint32_t* out = Reserve(4);
  out[0] = OpcodeToken(DxbcOpcode::kDclThreadGroup, 4);
  out[1] = x;
  out[2] = y;
  out[3] = z;
}

void DxbcCodeWriter::EmitDclStream(uint32_t stream) {
  DxbcDestOperand operand = DxbcDestOperand::Indexed(DxbcOperandType::kStream, 0, 1, stream);
  uint32_t length = 1 + operand.Length();
  uint32_t* out = Reserve(length);
  *out++ = OpcodeToken(DxbcOpcode::kDclStream, length);
  operand.Write(out, true);
}

size_t DxbcCodeWriter::EmitDclMaxOutputVertexCount(uint32_t count) {
  uint32_t* out = Reserve(2);
  out[0] = OpcodeToken(DxbcOpcode::kDclMaxOutputVertexCount, 2);
  out[1] = count;
  stat_->gs_max_output_vertex_count = count;
  return code_->size() - 1;
}

void DxbcCodeWriter::EmitDclGlobalFlags(uint32_t flags) {
  *Reserve(1) = OpcodeToken(DxbcOpcode::kDclGlobalFlags, 1, false, (flags & 0x1FFF) << 11);
}

void DxbcCodeWriter::EmitDclInputControlPointCount(uint32_t count) {
  *Reserve(1) = OpcodeToken(DxbcOpcode::kDclInputControlPointCount, 1, false, (count & 0x3F) << 11);
}

void DxbcCodeWriter::EmitDclTessDomain(uint32_t domain) {
  *Reserve(1) = OpcodeToken(DxbcOpcode::kDclTessDomain, 1, false, (domain & 3) << 11);
}

void DxbcCodeWriter::EmitDclOutputControlPointCount(uint32_t count) {
  *Reserve(1) = OpcodeToken(DxbcOpcode::kDclOutputControlPointCount, 1, false, (count & 0x3F) << 11);
}

void DxbcCodeWriter::EmitDclTessPartitioning(uint32_t partitioning) {
  *Reserve(1) = OpcodeToken(DxbcOpcode::kDclTessPartitioning, 1, false, (partitioning & 7) << 11);
}

void DxbcCodeWriter::EmitDclTessOutputPrimitive(uint32_t primitive) {
  *Reserve(1) = OpcodeToken(DxbcOpcode::kDclTessOutputPrimitive, 1, false, (primitive & 7) << 11);
}

void DxbcCodeWriter::EmitDclHsMaxTessFactor(float factor) {
  uint32_t* out = Reserve(2);
  out[0] = OpcodeToken(DxbcOpcode::kDclHsMaxTessFactor, 2);
  out[1] = FloatBits(factor);
}

void DxbcCodeWriter::EmitDclHsForkPhaseInstanceCount(uint32_t count) {
  uint32_t* out = Reserve(2);
  out[0] = OpcodeToken(DxbcOpcode::kDclHsForkPhaseInstanceCount, 2);
  out[1] = count;
}

void DxbcCodeWriter::EmitComment(const char* text, size_t length) {
  uint32_t text_words = uint32_t((length + 1 + 3) / 4);
  uint32_t total = 2 + text_words;
  uint32_t* out = Reserve(total);
  // customdata of class 0 (comment): the second word is the length of the whole block in words.
  out[0] = uint32_t(DxbcOpcode::kCustomData);
  out[1] = total;
  auto* bytes = reinterpret_cast<uint8_t*>(out + 2);
  std::memset(bytes, 0xAB, size_t(text_words) * 4);
  std::memcpy(bytes, text, length);
  bytes[length] = 0;
}

}  // namespace ziv::graphics
