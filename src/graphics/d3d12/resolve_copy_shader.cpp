#include "graphics/d3d12/resolve_copy_shader.h"

#include "graphics/d3d12/render_target_dump.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/util/draw.h"

namespace ziv::graphics::d3d12 {

namespace {

using Op = DxbcOpcode;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;

constexpr uint32_t kX = kDxbcMaskX, kY = kDxbcMaskY, kZ = kDxbcMaskZ, kW = kDxbcMaskW;

// A component of a temporary, replicated.
S r(uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); }

// The unsigned integer instructions the copy and clear shaders are made of, each counted in the statistics.
struct UintOps {
  DxbcCodeWriter& a;
  DxbcStatistics& stat;
  void u2(Op op, const D& dest, const S& s0, const S& s1) {
    a.EmitDestSrcSrc(op, dest, s0, s1, false, 0b11);
    ++stat.uint_instruction_count;
  }
  void u3(Op op, const D& dest, const S& s0, const S& s1, const S& s2) {
    a.EmitDestSrcSrcSrc(op, dest, s0, s1, s2, false, 0b111);
    ++stat.uint_instruction_count;
  }
  void ubfe(const D& dest, uint32_t width, uint32_t offset, const S& src) {
    u3(Op::kUBfe, dest, S::LU(width), S::LU(offset), src);
  }
  void udiv(const D& quotient, const D& remainder, const S& dividend, const S& divisor) {
    a.EmitDestDestSrcSrc(Op::kUDiv, quotient, remainder, dividend, divisor, false, 0b11);
    ++stat.uint_instruction_count;
  }
};

}  // namespace

bool IsResolveCopyShaderAvailable(uint32_t shader, bool scaled) { return shader < 4 && !scaled; }

void GenerateResolveCopyShader(uint32_t shader, std::vector<uint32_t>& words_out, bool scaled) {
  const bool is_64bpp = shader >= 2;
  const bool four_samples = shader & 1;
  const uint32_t log2_bytes = is_64bpp ? 3 : 2;
  // EDRAM elements across a tile: 80 samples of 32 bits, or 40 of 64 bits.
  const uint32_t tile_width = is_64bpp ? 40 : 80;

  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  UintOps ops{a, stat};

  const uint32_t temp_count = scaled ? 6 : 5;
  a.EmitDclGlobalFlags(1);
  a.EmitDclConstantBuffer(0, 0, 0, scaled ? 1 : 2, false);
  a.EmitDclResource(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0);
  a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kX | kY, 0));
  a.EmitDclTemps(temp_count);
  a.EmitDclThreadGroup(8u << draw_util::kCopyShaderGroupWidthLog2[shader], 8, 1);

  const S edram = S::CB(0, 0, 0).Select(0);
  const S coordinate = S::CB(0, 0, 0).Select(1);
  const S dest_info = S::CB(0, 0, 0).Select(2);
  const S dest_coordinate = S::CB(0, 0, 0).Select(3);
  const S dest_base = S::CB(0, 0, 1).Select(0);

  // Scaled: one thread a host pixel; r5.xy = scale x and y from the coordinate info, r5.zw = the EDRAM tile's
  // elements across and rows at that scale.
  if (scaled) {
    ops.ubfe(D::R(5, kX), 3, 16, coordinate);
    ops.ubfe(D::R(5, kY), 3, 19, coordinate);
    ops.u3(Op::kIMAd, D::R(5, kZ | kW), S::R(5, DxbcSwizzle(0, 1, 0, 1)), S::LU(0, 0, tile_width, 16), S::LU(0));
  }

  // Threads right of the rectangle copy nothing.
  ops.ubfe(D::R(0, kX), 11, 5, coordinate);
  ops.u2(Op::kIShL, D::R(0, kX), r(0, 0), S::LU(3));
  if (scaled) ops.u3(Op::kIMAd, D::R(0, kX), r(0, 0), r(5, 0), S::LU(0));
  ops.u2(Op::kULT, D::R(0, kX), S::VThreadID().Select(0), r(0, 0));
  a.EmitSingleSrc(Op::kRetC, r(0, 0), false);

  // r1.xy = pixel relative to the first tile's origin (host pixels when scaled); r1.z = sample; r1.w =
  // multisampled mask.
  ops.ubfe(D::R(1, kX), 4, 0, coordinate);
  ops.ubfe(D::R(1, kY), 1, 4, coordinate);
  if (scaled) {
    ops.u2(Op::kIShL, D::R(1, kX | kY), S::R(1), S::LU(3));
    ops.u3(Op::kIMAd, D::R(1, kX | kY), S::R(1), S::R(5), S::VThreadID());
  } else {
    ops.u3(Op::kIMAd, D::R(1, kX | kY), S::R(1), S::LU(8), S::VThreadID());
  }
  ops.ubfe(D::R(1, kZ), 3, 28, dest_coordinate);
  // Samples 4-6 stand for averages, which are not made here: their first sample is taken.
  ops.u2(Op::kAnd, D::R(1, kZ), r(1, 2), S::LU(3));
  // r0.xy = sample column and row in the EDRAM surface.
  if (four_samples) {
    ops.u2(Op::kAnd, D::R(0, kX), r(1, 2), S::LU(1));
    ops.ubfe(D::R(0, kY), 1, 1, r(1, 2));
    ops.u3(Op::kIMAd, D::R(0, kX | kY), S::R(1), S::LU(2), S::R(0));
  } else {
    // Two samples lie one above the other; one sample is the pixel itself.
    ops.ubfe(D::R(1, kW), 2, 10, edram);
    ops.u2(Op::kINE, D::R(1, kW), r(1, 3), S::LU(0));
    ops.u2(Op::kAnd, D::R(0, kY), r(1, 2), S::LU(1));
    ops.u2(Op::kAnd, D::R(0, kY), r(0, 1), r(1, 3));
    ops.u2(Op::kAnd, D::R(0, kZ), r(1, 3), S::LU(1));
    ops.u2(Op::kIShL, D::R(0, kZ), r(1, 1), r(0, 2));
    ops.u2(Op::kIAdd, D::R(0, kY), r(0, 2), r(0, 1));
    a.EmitMov(D::R(0, kX), r(1, 0));
  }
  // r2 = (tile column, element in the tile row, tile row, row in the tile).
  const S across = scaled ? r(5, 2) : S::LU(tile_width), rows = scaled ? r(5, 3) : S::LU(16);
  ops.udiv(D::R(2, kX), D::R(2, kY), r(0, 0), across);
  ops.udiv(D::R(2, kZ), D::R(2, kW), r(0, 1), rows);
  if (!is_64bpp) {
    // Depth tiles hold the two halves of each row exchanged against colour tiles.
    ops.ubfe(D::R(3, kX), 1, 12, edram);
    if (scaled) {
      ops.u2(Op::kUShR, D::R(3, kZ), r(5, 2), S::LU(1));
      ops.u3(Op::kIMAd, D::R(2, kY), r(3, 0), r(3, 2), r(2, 1));
    } else {
      ops.u3(Op::kIMAd, D::R(2, kY), r(3, 0), S::LU(40), r(2, 1));
    }
    ops.udiv(D::Null(), D::R(2, kY), r(2, 1), across);
  }
  // r3.x = tile = (base + row * pitch + column) & 2047; r3.y = element index.
  ops.ubfe(D::R(3, kY), 10, 0, edram);
  ops.u3(Op::kIMAd, D::R(3, kX), r(2, 2), r(3, 1), r(2, 0));
  ops.ubfe(D::R(3, kY), 11, 13, edram);
  ops.u2(Op::kIAdd, D::R(3, kX), r(3, 0), r(3, 1));
  ops.u2(Op::kAnd, D::R(3, kX), r(3, 0), S::LU(2047));
  ops.u3(Op::kIMAd, D::R(3, kY), r(2, 3), across, r(2, 1));
  if (scaled) {
    ops.u3(Op::kIMAd, D::R(3, kZ), r(5, 2), r(5, 3), S::LU(0));
    ops.u3(Op::kIMAd, D::R(3, kY), r(3, 0), r(3, 2), r(3, 1));
  } else {
    ops.u3(Op::kIMAd, D::R(3, kY), r(3, 0), S::LU(tile_width * 16), r(3, 1));
  }
  a.EmitDxbcInstructionB(D::R(4, is_64bpp ? kX | kY : kX), r(3, 1), S::T(0, 0));
  ++stat.texture_load_instructions;

  // The destination pixel relative to its 32 x 32 tile's origin at dest base: r1.xy. Scaled: the guest pixel of
  // the host pixel, r5.zw the host pixel's column and row within it.
  ops.ubfe(D::R(1, kX), 4, 20, dest_coordinate);
  ops.ubfe(D::R(1, kY), 4, 24, dest_coordinate);
  if (scaled) {
    ops.udiv(D::R(0, kZ), D::R(5, kZ), S::VThreadID().Select(0), r(5, 0));
    ops.udiv(D::R(0, kW), D::R(5, kW), S::VThreadID().Select(1), r(5, 1));
    ops.u3(Op::kIMAd, D::R(1, kX | kY), S::R(1), S::LU(8), S::R(0, DxbcSwizzle(2, 3, 2, 3)));
  } else {
    ops.u3(Op::kIMAd, D::R(1, kX | kY), S::R(1), S::LU(8), S::VThreadID());
  }
  const S x = r(1, 0), y = r(1, 1);
  // r2.x = tiled offset: macro tile, micro tile, then the bank and pipe bits.
  ops.ubfe(D::R(2, kX), 10, 0, dest_coordinate);
  ops.u2(Op::kUShR, D::R(2, kY), y, S::LU(5));
  ops.u2(Op::kUShR, D::R(2, kZ), x, S::LU(5));
  ops.u3(Op::kIMAd, D::R(2, kX), r(2, 1), r(2, 0), r(2, 2));
  ops.u2(Op::kIShL, D::R(2, kX), r(2, 0), S::LU(log2_bytes + 7));
  ops.u2(Op::kAnd, D::R(2, kY), x, S::LU(7));
  ops.u2(Op::kAnd, D::R(2, kZ), y, S::LU(14));
  ops.u3(Op::kIMAd, D::R(2, kY), r(2, 2), S::LU(4), r(2, 1));
  ops.u2(Op::kIShL, D::R(2, kY), r(2, 1), S::LU(log2_bytes));
  ops.u2(Op::kAnd, D::R(2, kZ), r(2, 1), S::LU(~15u));
  ops.u3(Op::kIMAd, D::R(2, kX), r(2, 2), S::LU(2), r(2, 0));
  ops.u2(Op::kAnd, D::R(2, kZ), r(2, 1), S::LU(15));
  ops.u2(Op::kIAdd, D::R(2, kX), r(2, 0), r(2, 2));
  ops.u2(Op::kAnd, D::R(2, kZ), y, S::LU(1));
  ops.u3(Op::kIMAd, D::R(2, kX), r(2, 2), S::LU(16), r(2, 0));
  ops.u2(Op::kAnd, D::R(2, kY), r(2, 0), S::LU(~0x1FFu));
  ops.u2(Op::kIShL, D::R(2, kY), r(2, 1), S::LU(3));
  ops.u2(Op::kAnd, D::R(2, kZ), r(2, 0), S::LU(0x1C0));
  ops.u3(Op::kIMAd, D::R(2, kY), r(2, 2), S::LU(4), r(2, 1));
  ops.u2(Op::kAnd, D::R(2, kZ), r(2, 0), S::LU(0x3F));
  ops.u2(Op::kIAdd, D::R(2, kY), r(2, 1), r(2, 2));
  ops.u2(Op::kAnd, D::R(2, kZ), y, S::LU(16));
  ops.u3(Op::kIMAd, D::R(2, kY), r(2, 2), S::LU(128), r(2, 1));
  ops.u2(Op::kAnd, D::R(2, kZ), y, S::LU(8));
  ops.u2(Op::kUShR, D::R(2, kZ), r(2, 2), S::LU(2));
  ops.u2(Op::kUShR, D::R(2, kW), x, S::LU(3));
  ops.u2(Op::kIAdd, D::R(2, kZ), r(2, 2), r(2, 3));
  ops.u2(Op::kAnd, D::R(2, kZ), r(2, 2), S::LU(3));
  ops.u3(Op::kIMAd, D::R(2, kY), r(2, 2), S::LU(64), r(2, 1));
  if (scaled) {
    // r2.x = element index in the scaled memory from the written start times the scale: the guest pixel's run of
    // scale x * scale y host pixels, row by row.
    ops.u3(Op::kIMAd, D::R(2, kZ), r(5, 3), r(5, 0), r(5, 2));
    ops.u3(Op::kIMAd, D::R(2, kW), r(5, 0), r(5, 1), S::LU(0));
    ops.u2(Op::kUShR, D::R(2, kX), r(2, 1), S::LU(log2_bytes));
    ops.u3(Op::kIMAd, D::R(2, kX), r(2, 0), r(2, 3), r(2, 2));
  } else {
    // r2.x = element index in the shared memory.
    ops.u2(Op::kIAdd, D::R(2, kX), dest_base, r(2, 1));
    ops.u2(Op::kUShR, D::R(2, kX), r(2, 0), S::LU(log2_bytes));
  }

  // The destination's byte order (dest info bits 0-2): 8-in-16, 8-in-32 and 8-in-64 swap bytes within 16-bit
  // halves; 8-in-32, 16-in-32 and 8-in-64 swap the halves; 8-in-64 also exchanges the two words.
  const uint32_t value_mask = is_64bpp ? kX | kY : kX;
  ops.ubfe(D::R(3, kX), 3, 0, dest_info);
  ops.u2(Op::kIEq, D::R(3, kY | kZ | kW), r(3, 0), S::LU(0, 1, 2, 4));
  ops.u2(Op::kOr, D::R(0, kX), r(3, 1), r(3, 2));
  ops.u2(Op::kOr, D::R(0, kX), r(0, 0), r(3, 3));
  ops.u2(Op::kIEq, D::R(0, kY), r(3, 0), S::LU(3));
  ops.u2(Op::kOr, D::R(0, kY), r(0, 1), r(3, 2));
  ops.u2(Op::kOr, D::R(0, kY), r(0, 1), r(3, 3));
  // r0.z = exchange the words (r3 is overwritten below).
  if (is_64bpp) a.EmitMov(D::R(0, kZ), r(3, 3));
  ops.u2(Op::kAnd, D::R(1, value_mask), S::R(4), S::LU(0x00FF00FF));
  ops.u2(Op::kIShL, D::R(1, value_mask), S::R(1), S::LU(8));
  ops.u2(Op::kUShR, D::R(3, value_mask), S::R(4), S::LU(8));
  ops.u2(Op::kAnd, D::R(3, value_mask), S::R(3), S::LU(0x00FF00FF));
  ops.u2(Op::kOr, D::R(1, value_mask), S::R(1), S::R(3));
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(4, value_mask), r(0, 0), S::R(1), S::R(4));
  ops.u2(Op::kIShL, D::R(1, value_mask), S::R(4), S::LU(16));
  ops.u2(Op::kUShR, D::R(3, value_mask), S::R(4), S::LU(16));
  ops.u2(Op::kOr, D::R(1, value_mask), S::R(1), S::R(3));
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(4, value_mask), r(0, 1), S::R(1), S::R(4));
  if (is_64bpp) {
    a.EmitDestSrcSrcSrc(Op::kMovC, D::R(4, kX | kY), r(0, 2), S::R(4, DxbcSwizzle(1, 0, 1, 0)), S::R(4));
  }
  stat.movc_instruction_count += is_64bpp ? 3 : 2;
  a.EmitStoreUavTyped(D::U(0, 0), r(2, 0), 1, S::R(4));
  ++stat.c_texture_store_instructions;
  a.EmitNoOperands(Op::kRet);

  static constexpr DxbcRdefType kTypes[] = {{0, 19, 1, 1, 0, "dword"}};
  static constexpr DxbcRdefVariable kVariables[] = {{"ziv_resolve_edram_info", 0, 4, 0, true},
                                                    {"ziv_resolve_coordinate_info", 4, 4, 0, true},
                                                    {"ziv_resolve_dest_info", 8, 4, 0, true},
                                                    {"ziv_resolve_dest_coordinate_info", 12, 4, 0, true},
                                                    {"ziv_resolve_dest_base", 16, 4, 0, true}};
  // Scaled: no destination base, the scaled memory is bound from it.
  const DxbcRdefConstantBuffer buffers[] = {
      {"ziv_resolve_constants", kVariables, scaled ? 4u : 5u, scaled ? 16u : 32u}};
  const uint32_t element_flags = is_64bpp ? 4u : 0u;
  const DxbcRdefBinding bindings[] = {{"ziv_resolve_source", 2, 4, 1, ~0u, 0, 1, element_flags, 0, 0},
                                      {"ziv_resolve_dest", 4, 4, 1, ~0u, 0, 1, element_flags, 0, 0},
                                      {"ziv_resolve_constants", 0, 0, 0, 0, 0, 1, 0, 0, 0}};
  DxbcRdef rdef;
  rdef.program_type = 0x4353;
  rdef.types = kTypes;
  rdef.type_count = 1;
  rdef.constant_buffers = buffers;
  rdef.constant_buffer_count = 1;
  rdef.bindings = bindings;
  rdef.binding_count = 3;
  stat.temp_register_count = temp_count;
  WriteShaderContainer(words_out, rdef, nullptr, 0, nullptr, 0, kDxbcVersionCompute51, code, stat);
}

ID3D12RootSignature* CreateResolveCopyRootSignature(ID3D12Device* device, uint32_t constant_count) {
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0] = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
  ranges[1] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[3] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // vkd3d reads the constant buffer in whole 16-byte vectors from the push constants, so the parameter is padded.
  parameters[0].Constants = {0, 0, (constant_count + 3) & ~3u};
  for (uint32_t i = 0; i < 2; ++i) {
    parameters[1 + i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[1 + i].DescriptorTable = {1, &ranges[i]};
  }
  for (D3D12_ROOT_PARAMETER& p : parameters) p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC desc = {3, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  return CreateRootSignatureOnDevice(device, desc);
}

}  // namespace ziv::graphics::d3d12

namespace ziv::graphics::d3d12 {

void GenerateResolveClearShader(bool is_64bpp, std::vector<uint32_t>& words_out) {
  const uint32_t samples_per_thread = is_64bpp ? 2 : 4;
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  UintOps ops{a, stat};
  a.EmitDclGlobalFlags(1);
  a.EmitDclConstantBuffer(0, 0, 0, 1, false);
  a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kX | kY, 0));
  a.EmitDclTemps(4);
  a.EmitDclThreadGroup(64 / samples_per_thread, 8, 1);
  const S value_low = S::CB(0, 0, 0).Select(0);
  const S edram = S::CB(0, 0, 0).Select(1);
  const S coordinate = S::CB(0, 0, 0).Select(2);
  const S value_high = S::CB(0, 0, 0).Select(3);

  // r0.zw = scale; r1.x = 4x (wide), r1.y = multisampled (tall), 0 or 1.
  ops.ubfe(D::R(0, kZ), 3, 16, coordinate);
  ops.ubfe(D::R(0, kW), 3, 19, coordinate);
  ops.ubfe(D::R(1, kX), 2, 10, edram);
  ops.u2(Op::kIEq, D::R(1, kX), r(1, 0), S::LU(2));
  ops.u2(Op::kAnd, D::R(1, kX), r(1, 0), S::LU(1));
  ops.ubfe(D::R(1, kY), 2, 10, edram);
  ops.u2(Op::kINE, D::R(1, kY), r(1, 1), S::LU(0));
  ops.u2(Op::kAnd, D::R(1, kY), r(1, 1), S::LU(1));
  // r2.x = the rectangle's width in samples; threads right of it write nothing.
  ops.ubfe(D::R(2, kX), 11, 5, coordinate);
  ops.u2(Op::kIShL, D::R(2, kX), r(2, 0), S::LU(3));
  ops.u2(Op::kIShL, D::R(2, kX), r(2, 0), r(1, 0));
  ops.u3(Op::kIMAd, D::R(2, kX), r(2, 0), r(0, 2), S::LU(0));
  ops.u2(Op::kIShL, D::R(2, kY), S::VThreadID().Select(0), S::LU(samples_per_thread == 4 ? 2 : 1));
  ops.u2(Op::kULT, D::R(2, kX), r(2, 1), r(2, 0));
  a.EmitSingleSrc(Op::kRetC, r(2, 0), false);
  // r0.xy = sample column and row from the first tile's origin, host samples.
  ops.ubfe(D::R(0, kX), 4, 0, coordinate);
  ops.ubfe(D::R(0, kY), 1, 4, coordinate);
  ops.u2(Op::kIShL, D::R(0, kX | kY), S::R(0), S::LU(3));
  ops.u2(Op::kIShL, D::R(0, kX | kY), S::R(0), S::R(1));
  ops.u3(Op::kIMAd, D::R(0, kX | kY), S::R(0), S::R(0, DxbcSwizzle(2, 3, 2, 2)), S::LU(0));
  ops.u2(Op::kIAdd, D::R(0, kX), r(0, 0), r(2, 1));
  ops.u2(Op::kIAdd, D::R(0, kY), r(0, 1), S::VThreadID().Select(1));
  // r1.xy = tile width (elements) and height; r2 = (tile column, column, tile row, row).
  ops.u3(Op::kIMAd, D::R(1, kX | kY), S::R(0, DxbcSwizzle(2, 3, 2, 2)), S::LU(is_64bpp ? 40 : 80, 16, 0, 0), S::LU(0));
  ops.udiv(D::R(2, kX), D::R(2, kY), r(0, 0), r(1, 0));
  ops.udiv(D::R(2, kZ), D::R(2, kW), r(0, 1), r(1, 1));
  if (!is_64bpp) {
    // Depth tiles hold the two halves of each row exchanged; a thread's 4 samples stay within one half.
    ops.ubfe(D::R(3, kX), 1, 12, edram);
    ops.u2(Op::kUShR, D::R(3, kY), r(1, 0), S::LU(1));
    ops.u3(Op::kIMAd, D::R(2, kY), r(3, 0), r(3, 1), r(2, 1));
    ops.udiv(D::Null(), D::R(2, kY), r(2, 1), r(1, 0));
  }
  // r3.x = tile; r3.y = element of 16 bytes.
  ops.ubfe(D::R(3, kY), 10, 0, edram);
  ops.u3(Op::kIMAd, D::R(3, kX), r(2, 2), r(3, 1), r(2, 0));
  ops.ubfe(D::R(3, kY), 11, 13, edram);
  ops.u2(Op::kIAdd, D::R(3, kX), r(3, 0), r(3, 1));
  ops.u2(Op::kAnd, D::R(3, kX), r(3, 0), S::LU(2047));
  ops.u3(Op::kIMAd, D::R(3, kY), r(2, 3), r(1, 0), r(2, 1));
  ops.u3(Op::kIMAd, D::R(3, kZ), r(1, 0), r(1, 1), S::LU(0));
  ops.u3(Op::kIMAd, D::R(3, kY), r(3, 0), r(3, 2), r(3, 1));
  ops.u2(Op::kUShR, D::R(3, kY), r(3, 1), S::LU(samples_per_thread == 4 ? 2 : 1));
  if (is_64bpp) {
    a.EmitMov(D::R(2, kX | kZ), value_low);
    a.EmitMov(D::R(2, kY | kW), value_high);
  } else {
    a.EmitMov(D::R(2), value_low);
  }
  a.EmitStoreUavTyped(D::U(0, 0), r(3, 1), 1, S::R(2));
  ++stat.c_texture_store_instructions;
  a.EmitNoOperands(Op::kRet);

  static constexpr DxbcRdefType kTypes[] = {{0, 19, 1, 1, 0, "dword"}};
  static constexpr DxbcRdefVariable kVariables[] = {{"ziv_resolve_clear_value_low", 0, 4, 0, true},
                                                    {"ziv_resolve_edram_info", 4, 4, 0, true},
                                                    {"ziv_resolve_coordinate_info", 8, 4, 0, true},
                                                    {"ziv_resolve_clear_value_high", 12, 4, 0, true}};
  static constexpr DxbcRdefConstantBuffer kBuffers[] = {{"ziv_resolve_clear_constants", kVariables, 4, 16}};
  const DxbcRdefBinding bindings[] = {{"ziv_edram", 4, 4, 1, ~0u, 0, 1, 0xC, 0, 0},
                                      {"ziv_resolve_clear_constants", 0, 0, 0, 0, 0, 1, 0, 0, 0}};
  DxbcRdef rdef;
  rdef.program_type = 0x4353;
  rdef.types = kTypes;
  rdef.type_count = 1;
  rdef.constant_buffers = kBuffers;
  rdef.constant_buffer_count = 1;
  rdef.bindings = bindings;
  rdef.binding_count = 2;
  stat.temp_register_count = 4;
  WriteShaderContainer(words_out, rdef, nullptr, 0, nullptr, 0, kDxbcVersionCompute51, code, stat);
}

ID3D12RootSignature* CreateResolveClearRootSignature(ID3D12Device* device) {
  D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[2] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, kResolveClearConstantCount};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable = {1, &range};
  for (D3D12_ROOT_PARAMETER& p : parameters) p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC desc = {2, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  return CreateRootSignatureOnDevice(device, desc);
}

void GetResolveClearGroups(uint32_t edram_info, uint32_t coordinate_info, uint32_t height_div_8, uint32_t& groups_x,
                           uint32_t& groups_y) {
  const uint32_t msaa = (edram_info >> 10) & 3;
  const uint32_t wide = msaa == 2 ? 1 : 0, tall = msaa ? 1 : 0;
  const uint32_t scale_x = (coordinate_info >> 16) & 7, scale_y = (coordinate_info >> 19) & 7;
  groups_x = ((((coordinate_info >> 5) & 2047) << wide) * scale_x + 7) >> 3;
  groups_y = (height_div_8 << tall) * scale_y;
}

}  // namespace ziv::graphics::d3d12
