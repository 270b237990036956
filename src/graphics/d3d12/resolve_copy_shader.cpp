#include "graphics/d3d12/resolve_copy_shader.h"

#include <algorithm>

#include "graphics/d3d12/render_target_dump.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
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

// r(reg).xy = r(reg).xy * 8 + the thread's (first) pixel, a thread covering 1 << pixels_log2 pixels across.
void EmitThreadPixel(UintOps& ops, uint32_t reg, uint32_t pixels_log2, uint32_t scratch) {
  if (pixels_log2) {
    ops.u2(Op::kIShL, D::R(scratch, kX | kY), S::VThreadID(), S::LU(pixels_log2, 0, 0, 0));
    ops.u3(Op::kIMAd, D::R(reg, kX | kY), S::R(reg), S::LU(8), S::R(scratch));
  } else {
    ops.u3(Op::kIMAd, D::R(reg, kX | kY), S::R(reg), S::LU(8), S::VThreadID());
  }
}

// The copy constants as the shaders read them.
struct CopyConstants {
  S edram, coordinate, dest_info, dest_coordinate, dest_base;
};

// The declarations of copy shader `shader`, then: threads right of the rectangle return; r1.xy = the (first) pixel
// relative to the first tile's origin; r1.z = the sample selection. Scaled (one thread a host pixel, pixels_log2 0):
// r1.xy in host pixels; r5.xy = scale x and y from the coordinate info, r5.zw = the EDRAM tile's elements across and
// rows at that scale; no dest base is declared.
CopyConstants EmitCopyShaderStart(UintOps& ops, uint32_t shader, uint32_t global_flags, uint32_t temps,
                                  uint32_t pixels_log2 = 0, bool scaled = false) {
  DxbcCodeWriter& a = ops.a;
  a.EmitDclGlobalFlags(global_flags);
  a.EmitDclConstantBuffer(0, 0, 0, scaled ? 1 : 2, false);
  a.EmitDclResource(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0);
  a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kX | kY, 0));
  a.EmitDclTemps(temps);
  a.EmitDclThreadGroup(8u << draw_util::kCopyShaderGroupWidthLog2[shader], 8, 1);

  const CopyConstants c = {S::CB(0, 0, 0).Select(0), S::CB(0, 0, 0).Select(1), S::CB(0, 0, 0).Select(2),
                           S::CB(0, 0, 0).Select(3), S::CB(0, 0, 1).Select(0)};
  const S& coordinate = c.coordinate;

  if (scaled) {
    const uint32_t tile_width = shader >= 2 ? 40 : 80;
    ops.ubfe(D::R(5, kX), 3, 16, coordinate);
    ops.ubfe(D::R(5, kY), 3, 19, coordinate);
    ops.u3(Op::kIMAd, D::R(5, kZ | kW), S::R(5, DxbcSwizzle(0, 1, 0, 1)), S::LU(0, 0, tile_width, 16), S::LU(0));
  }

  // Threads right of the rectangle copy nothing.
  ops.ubfe(D::R(0, kX), 11, 5, coordinate);
  ops.u2(Op::kIShL, D::R(0, kX), r(0, 0), S::LU(3));
  if (scaled) ops.u3(Op::kIMAd, D::R(0, kX), r(0, 0), r(5, 0), S::LU(0));
  if (pixels_log2) {
    ops.u2(Op::kIShL, D::R(0, kY), S::VThreadID().Select(0), S::LU(pixels_log2));
    ops.u2(Op::kULT, D::R(0, kX), r(0, 1), r(0, 0));
  } else {
    ops.u2(Op::kULT, D::R(0, kX), S::VThreadID().Select(0), r(0, 0));
  }
  a.EmitSingleSrc(Op::kRetC, r(0, 0), false);

  ops.ubfe(D::R(1, kX), 4, 0, coordinate);
  ops.ubfe(D::R(1, kY), 1, 4, coordinate);
  if (scaled) {
    ops.u2(Op::kIShL, D::R(1, kX | kY), S::R(1), S::LU(3));
    ops.u3(Op::kIMAd, D::R(1, kX | kY), S::R(1), S::R(5), S::VThreadID());
  } else {
    EmitThreadPixel(ops, 1, pixels_log2, 2);
  }
  ops.ubfe(D::R(1, kZ), 3, 28, c.dest_coordinate);
  return c;
}

// r2.x = the shared memory element (32 bits at least) of the destination pixel of this thread, the first of
// 1 << pixels_log2 (r1 and r2 are overwritten). Scaled (r5.xy the scale, one thread a host pixel): the element in the
// scaled memory viewed from the written area's start, of the thread's host pixel (r0 and r5.zw are overwritten).
void EmitDestElementIndex(UintOps& ops, const S& dest_info, const S& dest_coordinate, const S& dest_base,
                          uint32_t log2_bytes, uint32_t pixels_log2 = 0, bool scaled = false) {
  DxbcCodeWriter& a = ops.a;
  // The destination pixel relative to its 32 x 32 tile's origin at dest base: r1.xy. Scaled: the guest pixel of the
  // host pixel, r5.zw the host pixel's column and row within it.
  ops.ubfe(D::R(1, kX), 4, 20, dest_coordinate);
  ops.ubfe(D::R(1, kY), 4, 24, dest_coordinate);
  if (scaled) {
    ops.udiv(D::R(0, kZ), D::R(5, kZ), S::VThreadID().Select(0), r(5, 0));
    ops.udiv(D::R(0, kW), D::R(5, kW), S::VThreadID().Select(1), r(5, 1));
    ops.u3(Op::kIMAd, D::R(1, kX | kY), S::R(1), S::LU(8), S::R(0, DxbcSwizzle(2, 3, 2, 3)));
  } else {
    EmitThreadPixel(ops, 1, pixels_log2, 2);
  }
  const S x = r(1, 0), y = r(1, 1);
  // r2.x = tiled offset: macro tile, micro tile, then the bank and pipe bits.
  ops.ubfe(D::R(2, kX), 10, 0, dest_coordinate);
  ops.u2(Op::kUShR, D::R(2, kY), y, S::LU(5));
  ops.u2(Op::kUShR, D::R(2, kZ), x, S::LU(5));
  ops.u3(Op::kIMAd, D::R(2, kX), r(2, 1), r(2, 0), r(2, 2));
  if (log2_bytes < 2) {
    // With pixels under 4 bytes the first tile's low index bits land among the bank bits: dest base (that tile's
    // start, the destination 2 KB aligned) holds them at bits 9-10 (8bpp) or 10 (16bpp); they go into the tile
    // index here and out of dest base below.
    ops.ubfe(D::R(2, kY), 2 - log2_bytes, 9 + log2_bytes, dest_base);
    ops.u2(Op::kIAdd, D::R(2, kX), r(2, 0), r(2, 1));
  }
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
  if (log2_bytes >= 1) {
    // 3D destinations (dest info bit 3, the slice in bits 4-6) have tiles of 32 x 32 x 4, which from 16bpp up shift
    // with the tile: the pixel's offset less the tile origin's. Lanes x and y of r3 and r0 are
    // the pixel and the origin (r0 and r3 are overwritten).
    const uint32_t shift = log2_bytes + 6;
    a.EmitMov(D::R(3, kX | kZ), S::R(1, DxbcSwizzle(0, 0, 1, 1)));
    a.EmitMov(D::R(3, kY | kW), S::LU(0));
    ops.ubfe(D::R(2, kZ), 3, 4, dest_info);
    ops.ubfe(D::R(2, kW), 10, 10, dest_coordinate);
    ops.u2(Op::kIShL, D::R(2, kW), r(2, 3), S::LU(1));
    ops.ubfe(D::R(2, kX), 10, 0, dest_coordinate);
    // Macro: ((x >> 5) + ((y >> 4) + (z >> 2) * height tiles) * pitch tiles) << shift, even.
    ops.u2(Op::kUShR, D::R(0, kX | kY), S::R(3, DxbcSwizzle(2, 3, 2, 3)), S::LU(4));
    ops.u2(Op::kUShR, D::R(1, kZ), r(2, 2), S::LU(2));
    ops.u3(Op::kIMAd, D::R(1, kZ), r(1, 2), r(2, 3), S::LU(0));
    ops.u2(Op::kIAdd, D::R(0, kX | kY), S::R(0), r(1, 2));
    ops.u2(Op::kUShR, D::R(0, kZ | kW), S::R(3, DxbcSwizzle(0, 1, 0, 1)), S::LU(5));
    ops.u3(Op::kIMAd, D::R(0, kX | kY), S::R(0), r(2, 0), S::R(0, DxbcSwizzle(2, 3, 2, 3)));
    ops.u2(Op::kIShL, D::R(0, kX | kY), S::R(0), S::LU(shift));
    ops.u2(Op::kAnd, D::R(0, kX | kY), S::R(0), S::LU(0x0FFFFFFE));
    // Micro: (((x & 7) + ((y * 4) & 0x18)) << shift) >> 6.
    ops.u2(Op::kAnd, D::R(0, kZ | kW), S::R(3, DxbcSwizzle(0, 1, 0, 1)), S::LU(7));
    ops.u2(Op::kIShL, D::R(1, kZ | kW), S::R(3, DxbcSwizzle(2, 3, 2, 3)), S::LU(2));
    ops.u2(Op::kAnd, D::R(1, kZ | kW), S::R(1), S::LU(0x18));
    ops.u2(Op::kIAdd, D::R(0, kZ | kW), S::R(0), S::R(1));
    ops.u2(Op::kIShL, D::R(0, kZ | kW), S::R(0), S::LU(shift));
    ops.u2(Op::kUShR, D::R(0, kZ | kW), S::R(0), S::LU(6));
    // r0.xy = offset: ((micro & 0x3FF0) + 2 macro) * 2 + (micro & 15) + (y & 1) * 16 + (z & 3) << shift.
    ops.u2(Op::kAnd, D::R(1, kZ | kW), S::R(0), S::LU(0x3FF0));
    ops.u3(Op::kIMAd, D::R(0, kX | kY), S::R(0), S::LU(2), S::R(1, DxbcSwizzle(2, 3, 2, 3)));
    ops.u2(Op::kIShL, D::R(0, kX | kY), S::R(0), S::LU(1));
    ops.u2(Op::kAnd, D::R(1, kZ | kW), S::R(0), S::LU(15));
    ops.u2(Op::kIAdd, D::R(0, kX | kY), S::R(0), S::R(1, DxbcSwizzle(2, 3, 2, 3)));
    ops.u2(Op::kAnd, D::R(1, kZ | kW), S::R(3), S::LU(1));
    ops.u3(Op::kIMAd, D::R(0, kX | kY), S::R(1, DxbcSwizzle(2, 3, 2, 3)), S::LU(16), S::R(0));
    ops.u2(Op::kAnd, D::R(1, kZ), r(2, 2), S::LU(3));
    ops.u2(Op::kIShL, D::R(1, kZ), r(1, 2), S::LU(shift));
    ops.u2(Op::kIAdd, D::R(0, kX | kY), S::R(0), r(1, 2));
    // r0.zw = bank: ((y >> 3) + (z >> 2)) & 1.
    ops.u2(Op::kUShR, D::R(0, kZ | kW), S::R(3), S::LU(3));
    ops.u2(Op::kUShR, D::R(1, kZ), r(2, 2), S::LU(2));
    ops.u2(Op::kIAdd, D::R(0, kZ | kW), S::R(0), r(1, 2));
    ops.u2(Op::kAnd, D::R(0, kZ | kW), S::R(0), S::LU(1));
    // r1.zw = swizzle: ((offset >> 3) & 0x38) | bank << 6 | (((x >> 2) + 4 bank) & 6).
    ops.u2(Op::kUShR, D::R(1, kZ | kW), S::R(0, DxbcSwizzle(0, 1, 0, 1)), S::LU(3));
    ops.u2(Op::kAnd, D::R(1, kZ | kW), S::R(1), S::LU(0x38));
    ops.u2(Op::kIShL, D::R(2, kZ | kW), S::R(0), S::LU(6));
    ops.u2(Op::kOr, D::R(1, kZ | kW), S::R(1), S::R(2));
    ops.u2(Op::kUShR, D::R(2, kZ | kW), S::R(3, DxbcSwizzle(0, 1, 0, 1)), S::LU(2));
    ops.u3(Op::kIMAd, D::R(2, kZ | kW), S::R(0), S::LU(4), S::R(2));
    ops.u2(Op::kAnd, D::R(2, kZ | kW), S::R(2), S::LU(6));
    ops.u2(Op::kOr, D::R(1, kZ | kW), S::R(1), S::R(2));
    // r0.zw = ((offset & ~0x1FF) << 3) + (swizzle << 5) + (offset & 0x3F); the difference replaces the 2D offset.
    ops.u2(Op::kAnd, D::R(0, kZ | kW), S::R(0, DxbcSwizzle(0, 1, 0, 1)), S::LU(~0x1FFu));
    ops.u2(Op::kIShL, D::R(0, kZ | kW), S::R(0), S::LU(3));
    ops.u3(Op::kIMAd, D::R(0, kZ | kW), S::R(1), S::LU(32), S::R(0));
    ops.u2(Op::kAnd, D::R(2, kZ | kW), S::R(0, DxbcSwizzle(0, 1, 0, 1)), S::LU(0x3F));
    ops.u2(Op::kIAdd, D::R(0, kZ | kW), S::R(0), S::R(2));
    ops.u2(Op::kIAdd, D::R(0, kX), r(0, 2), -r(0, 3));
    ops.ubfe(D::R(1, kZ), 1, 3, dest_info);
    a.EmitDestSrcSrcSrc(Op::kMovC, D::R(2, kY), r(1, 2), r(0, 0), r(2, 1), false, 0b111);
    ++ops.stat.movc_instruction_count;
  }
  if (scaled) {
    // r2.x = the offset from dest base times the scale: the guest pixel's run of scale x * scale y host pixels, row
    // by row.
    ops.u3(Op::kIMAd, D::R(2, kZ), r(5, 3), r(5, 0), r(5, 2));
    ops.u3(Op::kIMAd, D::R(2, kW), r(5, 0), r(5, 1), S::LU(0));
    ops.u2(Op::kUShR, D::R(2, kX), r(2, 1), S::LU(log2_bytes));
    ops.u3(Op::kIMAd, D::R(2, kX), r(2, 0), r(2, 3), r(2, 2));
    return;
  }
  // r2.x = element index in the shared memory.
  if (log2_bytes < 2) {
    ops.u2(Op::kAnd, D::R(2, kX), dest_base, S::LU(~(0x600u & (0x600u << log2_bytes))));
    if (log2_bytes) {
      // 3D destinations (r1.z) need no index bits from dest base.
      a.EmitDestSrcSrcSrc(Op::kMovC, D::R(2, kX), r(1, 2), dest_base, r(2, 0), false, 0b111);
      ++ops.stat.movc_instruction_count;
    }
    ops.u2(Op::kIAdd, D::R(2, kX), r(2, 0), r(2, 1));
  } else {
    ops.u2(Op::kIAdd, D::R(2, kX), dest_base, r(2, 1));
  }
  ops.u2(Op::kUShR, D::R(2, kX), r(2, 0), S::LU(std::max(log2_bytes, 2u)));
}

// Applies the destination's byte order to r4 (x, xy for 64bpp, xyzw for 128bpp) and stores it at element r2.x
// (r0, r1 and r3 are overwritten). 128bpp destinations also take 8-in-128 (5): every byte reversed.
void EmitByteOrderAndStore(UintOps& ops, const S& dest_info, uint32_t log2_bytes) {
  DxbcCodeWriter& a = ops.a;
  DxbcStatistics& stat = ops.stat;
  const bool is_64bpp = log2_bytes == 3, is_128bpp = log2_bytes == 4;
  // The destination's byte order (dest info bits 0-2): 8-in-16, 8-in-32 and 8-in-64 swap bytes within 16-bit
  // halves; 8-in-32, 16-in-32 and 8-in-64 swap the halves; 8-in-64 also exchanges the two words.
  const uint32_t value_mask = is_128bpp ? kX | kY | kZ | kW : is_64bpp ? kX | kY : kX;
  ops.ubfe(D::R(3, kX), 3, 0, dest_info);
  ops.u2(Op::kIEq, D::R(3, kY | kZ | kW), r(3, 0), S::LU(0, 1, 2, 4));
  if (is_128bpp) {
    // 8-in-128 swaps as 8-in-64 does, then exchanges the halves.
    ops.u2(Op::kIEq, D::R(0, kW), r(3, 0), S::LU(5));
    ops.u2(Op::kOr, D::R(3, kW), r(3, 3), r(0, 3));
  }
  ops.u2(Op::kOr, D::R(0, kX), r(3, 1), r(3, 2));
  ops.u2(Op::kOr, D::R(0, kX), r(0, 0), r(3, 3));
  ops.u2(Op::kIEq, D::R(0, kY), r(3, 0), S::LU(3));
  ops.u2(Op::kOr, D::R(0, kY), r(0, 1), r(3, 2));
  ops.u2(Op::kOr, D::R(0, kY), r(0, 1), r(3, 3));
  // r0.z = exchange the words of each 64 bits (r3 is overwritten below).
  if (is_64bpp || is_128bpp) a.EmitMov(D::R(0, kZ), r(3, 3));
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
  if (is_128bpp) {
    a.EmitDestSrcSrcSrc(Op::kMovC, D::R(4), r(0, 2), S::R(4, DxbcSwizzle(1, 0, 3, 2)), S::R(4));
    a.EmitDestSrcSrcSrc(Op::kMovC, D::R(4), r(0, 3), S::R(4, DxbcSwizzle(2, 3, 0, 1)), S::R(4));
  }
  stat.movc_instruction_count += is_128bpp ? 4 : is_64bpp ? 3 : 2;
  a.EmitStoreUavTyped(D::U(0, 0), r(2, 0), 1, S::R(4));
  ++stat.c_texture_store_instructions;
}

// The container of a copy shader: its constants and bindings as the root signature names them. Scaled: no dest base,
// the scaled memory is bound from it.
void WriteCopyShaderContainer(uint32_t log2_bytes, const std::vector<uint32_t>& code, const DxbcStatistics& stat,
                              std::vector<uint32_t>& words_out, bool scaled = false) {
  static constexpr DxbcRdefType kTypes[] = {{0, 19, 1, 1, 0, "dword"}};
  static constexpr DxbcRdefVariable kVariables[] = {{"ziv_resolve_edram_info", 0, 4, 0, true},
                                                    {"ziv_resolve_coordinate_info", 4, 4, 0, true},
                                                    {"ziv_resolve_dest_info", 8, 4, 0, true},
                                                    {"ziv_resolve_dest_coordinate_info", 12, 4, 0, true},
                                                    {"ziv_resolve_dest_base", 16, 4, 0, true}};
  const DxbcRdefConstantBuffer buffers[] = {
      {"ziv_resolve_constants", kVariables, scaled ? 4u : 5u, scaled ? 16u : 32u}};
  // The components of the elements: one, two or four.
  const uint32_t element_flags = log2_bytes == 4 ? 0xCu : log2_bytes == 3 ? 4u : 0u;
  const DxbcRdefBinding bindings[] = {{"ziv_resolve_source", 2, 4, 1, ~0u, 0, 1, element_flags, 0, 0},
                                      {"ziv_resolve_dest", 4, 4, 1, ~0u, 0, 1, element_flags, 0, 0},
                                      {"ziv_resolve_constants", 0, 0, 0, 0, 0, 1, 0, 0, 0}};
  const DxbcRdef rdef = DxbcComputeRdef({kTypes, 1}, {buffers, 1}, {bindings, 3});
  WriteShaderContainer(words_out, rdef, nullptr, 0, nullptr, 0, kDxbcVersionCompute51, code, stat);
}

// The source formats (EDRAM colour formats) and destination formats of the converting copies.
bool IsConvertingSource(uint32_t format) {
  return format <= 7 || format == 10 || format == 12 || format == 14 || format == 15;
}
bool IsConvertingDest(uint32_t log2_bytes, uint32_t format) {
  switch (log2_bytes) {
    case 2:
      return format == 6 || format == 7 || format == 16 || format == 17 || format == 25 || format == 31 ||
             format == 36 || format == 50 || format == 54;
    case 3:
      return format == 26 || format == 32 || format == 37;
    case 4:
      return format == 38;
    case 1:
      return format == 3 || format == 4 || format == 5 || format == 10 || format == 15 || format == 24 ||
             format == 30;
    default:
      return format == 2;
  }
}

// The converting copy into 8 to 128bpp destinations: every sample the selection names (one, or the average of two or
// four) is unpacked to four floats, scaled by the exponent bias, red and blue exchanged when the destination asks for
// it, and packed into the destination format. Averages are summed in pairs, ((s0 + s2) + (s1 + s3)) / 4, so that one
// sample repeated and two samples each repeated come out exact.
void GenerateResolveConvertShader(uint32_t log2_bytes, std::vector<uint32_t>& words_out) {
  const uint32_t shader = 4 + log2_bytes;
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  UintOps ops{a, stat};
  auto f2 = [&](Op op, const D& dest, const S& s0, const S& s1, bool saturate = false) {
    a.EmitDestSrcSrc(op, dest, s0, s1, saturate);
    ++stat.float_instruction_count;
  };
  auto convert = [&](Op op, const D& dest, const S& src) {
    a.EmitDestSrc(op, dest, src, false, op == Op::kUToF || op == Op::kF16ToF32 ? 1 : 0);
    ++stat.conversion_instruction_count;
  };
  auto movc = [&](const D& dest, const S& condition, const S& if_true, const S& if_false) {
    a.EmitDestSrcSrcSrc(Op::kMovC, dest, condition, if_true, if_false, false, 0b001);
    ++stat.movc_instruction_count;
  };

  // dest = the 16-bit signed normalized values of the four floats of src, rounded to the nearest even, in the low
  // bits of each component.
  auto snorm16 = [&](uint32_t reg, uint32_t mask, const S& src) {
    const D dest = D::R(reg, mask);
    f2(Op::kMax, dest, src, S::LF(-1.0f));
    f2(Op::kMin, dest, S::R(reg), S::LF(1.0f));
    f2(Op::kMul, dest, S::R(reg), S::LF(32767.0f));
    a.EmitDestSrc(Op::kRoundNE, dest, S::R(reg), false, 0);
    ++stat.float_instruction_count;
    convert(Op::kFToI, dest, S::R(reg));
    ops.u2(Op::kAnd, dest, S::R(reg), S::LU(0xFFFF));
  };

  // 8 and 16bpp destinations: a thread writes the 4 or 2 pixels of one 32-bit element.
  const uint32_t pixels_log2 = log2_bytes < 2 ? 2 - log2_bytes : 0;
  const CopyConstants c = EmitCopyShaderStart(ops, shader, 0, 17, pixels_log2);
  const S &edram = c.edram, &dest_info = c.dest_info, &dest_coordinate = c.dest_coordinate, &dest_base = c.dest_base;
  // The four loads take samples first + (i & mask): 0-3 one sample (mask 0), 4 samples 0 and 1, 5 samples 2 and 3
  // (mask 1), 6 all four (mask 3). r1.w = first, r5.w = mask.
  ops.u2(Op::kULT, D::R(5, kX), r(1, 2), S::LU(4));
  ops.u2(Op::kIEq, D::R(5, kY), r(1, 2), S::LU(5));
  ops.u2(Op::kIEq, D::R(5, kZ), r(1, 2), S::LU(6));
  movc(D::R(1, kW), r(5, 0), r(1, 2), S::LU(0));
  movc(D::R(1, kW), r(5, 1), S::LU(2), r(1, 3));
  movc(D::R(5, kW), r(5, 2), S::LU(3), S::LU(1));
  movc(D::R(5, kW), r(5, 0), S::LU(0), r(5, 3));
  // r11 = the channels of pixel (r2.x, r1.y); r0, r5.xyz and r6-r16 are overwritten.
  auto emit_pixel = [&]() {
    ops.u2(Op::kAnd, D::R(6), S::LU(0, 1, 2, 3), r(5, 3));
    ops.u2(Op::kIAdd, D::R(6), S::R(6), r(1, 3));
    // r5.y = 4x (samples side by side, 0 or 1), r5.z = multisampled (rows doubled).
    ops.ubfe(D::R(5, kX), 2, 10, edram);
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(2));
    ops.u2(Op::kINE, D::R(5, kZ), r(5, 0), S::LU(0));
    ops.u2(Op::kAnd, D::R(5, kY | kZ), S::R(5), S::LU(1));
    // r7 = sample columns: (x << 4x) + (4x ? sample & 1 : 0); r9 = sample rows: (y << msaa) + (4x ? sample >> 1 :
    // sample & 1) when multisampled.
    ops.u2(Op::kAnd, D::R(8), S::R(6), S::LU(1));
    ops.u2(Op::kIShL, D::R(7), r(2, 0), r(5, 1));
    ops.u3(Op::kIMAd, D::R(7), S::R(8), r(5, 1), S::R(7));
    ops.u2(Op::kUShR, D::R(10), S::R(6), S::LU(1));
    movc(D::R(10), r(5, 1), S::R(10), S::R(8));
    ops.u2(Op::kIShL, D::R(9), r(1, 1), r(5, 2));
    ops.u3(Op::kIMAd, D::R(9), S::R(10), r(5, 2), S::R(9));
    // r10 = element of each sample: tile (base + row * pitch + column) & 2047, then the place in the tile.
    // r0.y = 64bpp source; r0.zw = its samples across a tile and in a tile.
    ops.ubfe(D::R(0, kY), 1, 28, edram);
    ops.u2(Op::kUShR, D::R(0, kZ | kW), S::LU(0, 0, 80, 80 * 16), r(0, 1));
    ops.udiv(D::R(10), D::R(11), S::R(7), r(0, 2));
    ops.udiv(D::R(12), D::R(13), S::R(9), S::LU(16));
    ops.ubfe(D::R(14, kX), 10, 0, edram);
    ops.u3(Op::kIMAd, D::R(10), S::R(12), r(14, 0), S::R(10));
    ops.ubfe(D::R(14, kX), 11, 13, edram);
    ops.u2(Op::kIAdd, D::R(10), S::R(10), r(14, 0));
    ops.u2(Op::kAnd, D::R(10), S::R(10), S::LU(2047));
    ops.u3(Op::kIMAd, D::R(11), S::R(13), r(0, 2), S::R(11));
    ops.u3(Op::kIMAd, D::R(10), S::R(10), r(0, 3), S::R(11));
    // r15 and r16 = the four samples' low and high words (the high word only of 64bpp sources).
    if (log2_bytes == 4) {
      // Elements of 128 bits: a sample's words are one or two of the four.
      ops.u2(Op::kIShL, D::R(10), S::R(10), r(0, 1));
      ops.u2(Op::kAnd, D::R(14), S::R(10), S::LU(3));
      ops.u2(Op::kUShR, D::R(10), S::R(10), S::LU(2));
      for (uint32_t i = 0; i < 4; ++i) {
        a.EmitDxbcInstructionB(D::R(11), r(10, i), S::T(0, 0));
        ++stat.texture_load_instructions;
        ops.u2(Op::kIEq, D::R(12, kX | kY | kZ), r(14, i), S::LU(1, 2, 3, 0));
        movc(D::R(15, 1u << i), r(12, 0), r(11, 1), r(11, 0));
        movc(D::R(15, 1u << i), r(12, 1), r(11, 2), r(15, i));
        movc(D::R(15, 1u << i), r(12, 2), r(11, 3), r(15, i));
        movc(D::R(16, 1u << i), r(12, 1), r(11, 3), r(11, 1));
      }
    } else if (log2_bytes == 3) {
      // Elements of 64 bits: a 64bpp sample is one, a 32bpp sample the low or high half of one.
      ops.u2(Op::kAnd, D::R(14), S::R(10), S::LU(1));
      movc(D::R(14), r(0, 1), S::LU(0), S::R(14));
      ops.u2(Op::kUShR, D::R(12), S::R(10), S::LU(1));
      movc(D::R(10), r(0, 1), S::R(10), S::R(12));
      for (uint32_t i = 0; i < 4; ++i) {
        a.EmitDxbcInstructionB(D::R(11, kX | kY), r(10, i), S::T(0, 0));
        ++stat.texture_load_instructions;
        movc(D::R(15, 1u << i), r(14, i), r(11, 1), r(11, 0));
        a.EmitMov(D::R(16, 1u << i), r(11, 1));
      }
    } else {
      // Elements of 32 bits: a 64bpp sample is two.
      ops.u2(Op::kIShL, D::R(10), S::R(10), r(0, 1));
      ops.u2(Op::kIAdd, D::R(12), S::R(10), S::LU(1));
      for (uint32_t i = 0; i < 4; ++i) {
        a.EmitDxbcInstructionB(D::R(15, 1u << i), r(10, i), S::T(0, 0).Select(0));
        a.EmitDxbcInstructionB(D::R(16, 1u << i), r(12, i), S::T(0, 0).Select(0));
        stat.texture_load_instructions += 2;
      }
    }

    // r6-r9 = red, green, blue and alpha of the four samples, by the source format (r5.x).
    ops.ubfe(D::R(5, kX), 4, 24, edram);
    // 8:8:8:8.
    for (uint32_t c = 0; c < 3; ++c) ops.ubfe(D::R(6 + c), 8, 8 * c, S::R(15));
    ops.u2(Op::kUShR, D::R(9), S::R(15), S::LU(24));
    for (uint32_t c = 0; c < 4; ++c) {
      convert(Op::kUToF, D::R(6 + c), S::R(6 + c));
      f2(Op::kMul, D::R(6 + c), S::R(6 + c), S::LF(1.0f / 255.0f));
    }
    // 2:10:10:10, and the same bits as 10:10:10:10.
    for (uint32_t c = 0; c < 3; ++c) ops.ubfe(D::R(10 + c), 10, 10 * c, S::R(15));
    ops.u2(Op::kUShR, D::R(13), S::R(15), S::LU(30));
    for (uint32_t c = 0; c < 4; ++c) {
      convert(Op::kUToF, D::R(10 + c), S::R(10 + c));
      f2(Op::kMul, D::R(10 + c), S::R(10 + c), S::LF(c < 3 ? 1.0f / 1023.0f : 1.0f / 3.0f));
    }
    ops.u2(Op::kIEq, D::R(5, kY | kZ), r(5, 0), S::LU(2, 2, 10, 10));
    ops.u2(Op::kOr, D::R(5, kY), r(5, 1), r(5, 2));
    for (uint32_t c = 0; c < 4; ++c) movc(D::R(6 + c), r(5, 1), S::R(10 + c), S::R(6 + c));
    // 2:10:10:10 with 7e3 float colour (also as 16:16:16:16): the alpha above.
    for (uint32_t i = 0; i < 4; ++i) {
      for (uint32_t c = 0; c < 3; ++c) {
        DxbcShaderTranslator::EmitFloat7e3To32(a, D::R(10 + c, 1u << i), {15, i}, 10 * c, {14, 0}, {14, 1});
      }
    }
    ops.u2(Op::kIEq, D::R(5, kY | kZ), r(5, 0), S::LU(3, 3, 12, 12));
    ops.u2(Op::kOr, D::R(5, kY), r(5, 1), r(5, 2));
    for (uint32_t c = 0; c < 4; ++c) movc(D::R(6 + c), r(5, 1), S::R(10 + c), S::R(6 + c));
    // 16:16 float: blue 0, alpha 1.
    ops.u2(Op::kAnd, D::R(10), S::R(15), S::LU(0xFFFF));
    ops.u2(Op::kUShR, D::R(11), S::R(15), S::LU(16));
    convert(Op::kF16ToF32, D::R(10), S::R(10));
    convert(Op::kF16ToF32, D::R(11), S::R(11));
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(6));
    movc(D::R(6), r(5, 1), S::R(10), S::R(6));
    movc(D::R(7), r(5, 1), S::R(11), S::R(7));
    movc(D::R(8), r(5, 1), S::LU(0), S::R(8));
    movc(D::R(9), r(5, 1), S::LU(0x3F800000), S::R(9));
    // 32 float: green and blue 0, alpha 1.
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(14));
    movc(D::R(6), r(5, 1), S::R(15), S::R(6));
    movc(D::R(7), r(5, 1), S::LU(0), S::R(7));
    movc(D::R(8), r(5, 1), S::LU(0), S::R(8));
    movc(D::R(9), r(5, 1), S::LU(0x3F800000), S::R(9));
    // 16:16:16:16 float.
    ops.u2(Op::kAnd, D::R(10), S::R(15), S::LU(0xFFFF));
    ops.u2(Op::kUShR, D::R(11), S::R(15), S::LU(16));
    ops.u2(Op::kAnd, D::R(12), S::R(16), S::LU(0xFFFF));
    ops.u2(Op::kUShR, D::R(13), S::R(16), S::LU(16));
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(7));
    for (uint32_t c = 0; c < 4; ++c) {
      convert(Op::kF16ToF32, D::R(10 + c), S::R(10 + c));
      movc(D::R(6 + c), r(5, 1), S::R(10 + c), S::R(6 + c));
    }
    // 32:32 float: blue 0, alpha 1.
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(15));
    movc(D::R(6), r(5, 1), S::R(15), S::R(6));
    movc(D::R(7), r(5, 1), S::R(16), S::R(7));
    movc(D::R(8), r(5, 1), S::LU(0), S::R(8));
    movc(D::R(9), r(5, 1), S::LU(0x3F800000), S::R(9));

    // 16:16 and 16:16:16:16 signed normalized: -32768 is -1 as -32767 is; blue 0 and alpha 1 for 16:16.
    for (uint32_t c = 0; c < 4; ++c) {
      ops.u3(Op::kIBfe, D::R(10 + c), S::LU(16), S::LU(c & 1 ? 16 : 0), S::R(c < 2 ? 15 : 16));
      convert(Op::kIToF, D::R(10 + c), S::R(10 + c));
      f2(Op::kMul, D::R(10 + c), S::R(10 + c), S::LF(1.0f / 32767.0f));
      f2(Op::kMax, D::R(10 + c), S::R(10 + c), S::LF(-1.0f));
    }
    ops.u2(Op::kIEq, D::R(5, kY | kZ), r(5, 0), S::LU(0, 4, 5, 0));
    ops.u2(Op::kOr, D::R(5, kZ), r(5, 1), r(5, 2));
    movc(D::R(6), r(5, 2), S::R(10), S::R(6));
    movc(D::R(7), r(5, 2), S::R(11), S::R(7));
    movc(D::R(8), r(5, 1), S::LU(0), S::R(8));
    movc(D::R(9), r(5, 1), S::LU(0x3F800000), S::R(9));
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(5));
    movc(D::R(8), r(5, 1), S::R(12), S::R(8));
    movc(D::R(9), r(5, 1), S::R(13), S::R(9));

    // r11 = the selected samples' average; one sample is taken as it is (sums of large floats would overflow).
    for (uint32_t c = 0; c < 4; ++c) {
      f2(Op::kAdd, D::R(10, kX | kY), S::R(6 + c, DxbcSwizzle(0, 1, 0, 1)), S::R(6 + c, DxbcSwizzle(2, 3, 2, 3)));
      f2(Op::kAdd, D::R(11, 1u << c), r(10, 0), r(10, 1));
    }
    f2(Op::kMul, D::R(11), S::R(11), S::LF(0.25f));
    for (uint32_t c = 0; c < 4; ++c) a.EmitMov(D::R(12, 1u << c), r(6 + c, 0));
    ops.u2(Op::kIEq, D::R(5, kZ), r(5, 3), S::LU(0));
    movc(D::R(11), r(5, 2), S::R(12), S::R(11));
    // Exponent bias (dest info bits 16-21, signed): times 2 to its power.
    ops.u3(Op::kIBfe, D::R(5, kY), S::LU(6), S::LU(16), dest_info);
    ops.u2(Op::kIAdd, D::R(5, kY), r(5, 1), S::LU(127));
    ops.u2(Op::kIShL, D::R(5, kY), r(5, 1), S::LU(23));
    f2(Op::kMul, D::R(11), S::R(11), r(5, 1));
    // Red and blue exchanged (dest info bit 24).
    ops.ubfe(D::R(5, kY), 1, 24, dest_info);
    movc(D::R(11, kX | kZ), r(5, 1), S::R(11, DxbcSwizzle(2, 1, 0, 3)), S::R(11));
  };

  if (pixels_log2) {
    // r4.x = the pixels from the lowest bits up: k_8 (8bpp); k_8_8, the 5- and 6-bit formats, k_4_4_4_4, k_16 or
    // k_16_FLOAT (16bpp). The unsigned normalized ones by their channels' maximums (r13) and places (r14).
    struct Packed {
      uint32_t format;
      float scale[4];
      uint32_t shift[4];
    };
    static constexpr Packed kPacked16[] = {
        {3, {31, 31, 31, 1}, {0, 5, 10, 15}},
        {4, {31, 63, 31, 0}, {0, 5, 11, 0}},
        {5, {31, 31, 63, 0}, {0, 5, 10, 0}},
        {15, {15, 15, 15, 15}, {0, 4, 8, 12}},
    };
    for (uint32_t p = 0; p < (1u << pixels_log2); ++p) {
      ops.u2(Op::kIAdd, D::R(2, kX), r(1, 0), S::LU(p));
      emit_pixel();
      ops.ubfe(D::R(5, kX), 6, 7, dest_info);
      if (log2_bytes == 1) {
        a.EmitMov(D::R(13), S::LF(255.0f, 255.0f, 0.0f, 0.0f));
        a.EmitMov(D::R(14), S::LU(0, 8, 0, 0));
        for (const Packed& packed : kPacked16) {
          ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(packed.format));
          movc(D::R(13), r(5, 1), S::LF(packed.scale[0], packed.scale[1], packed.scale[2], packed.scale[3]),
               S::R(13));
          movc(D::R(14), r(5, 1), S::LU(packed.shift[0], packed.shift[1], packed.shift[2], packed.shift[3]),
               S::R(14));
        }
      } else {
        a.EmitMov(D::R(13), S::LF(255.0f, 0.0f, 0.0f, 0.0f));
        a.EmitMov(D::R(14), S::LU(0));
      }
      a.EmitMov(D::R(12), S::R(11), true);
      f2(Op::kMul, D::R(12), S::R(12), S::R(13));
      f2(Op::kAdd, D::R(12), S::R(12), S::LF(0.5f));
      convert(Op::kFToU, D::R(12), S::R(12));
      ops.u2(Op::kIShL, D::R(12), S::R(12), S::R(14));
      ops.u2(Op::kOr, D::R(12, kX | kY), S::R(12), S::R(12, DxbcSwizzle(2, 3, 2, 3)));
      ops.u2(Op::kOr, D::R(12, kX), r(12, 0), r(12, 1));
      if (log2_bytes == 1) {
        convert(Op::kF32ToF16, D::R(13, kX), r(11, 0));
        ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(30));
        movc(D::R(12, kX), r(5, 1), r(13, 0), r(12, 0));
        snorm16(13, kX, r(11, 0));
        ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(24));
        movc(D::R(12, kX), r(5, 1), r(13, 0), r(12, 0));
      }
      if (p) {
        const uint32_t bits = 8u << log2_bytes;
        a.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(4, kX), S::LU(bits), S::LU(bits * p), r(12, 0), r(4, 0), false, 0b1111);
        ++stat.uint_instruction_count;
      } else {
        a.EmitMov(D::R(4, kX), r(12, 0));
      }
    }
    EmitDestElementIndex(ops, dest_info, dest_coordinate, dest_base, log2_bytes, pixels_log2);
    EmitByteOrderAndStore(ops, dest_info, 2);
    a.EmitNoOperands(Op::kRet);
    stat.temp_register_count = 17;
    WriteCopyShaderContainer(2, code, stat, words_out);
    return;
  }
  ops.u2(Op::kIAdd, D::R(2, kX), r(1, 0), S::LU(0));
  emit_pixel();

  ops.ubfe(D::R(5, kX), 6, 7, dest_info);
  if (log2_bytes == 4) {
    // r4 = the destination words: the four channels as 32 float.
    a.EmitMov(D::R(4), S::R(11));
    EmitDestElementIndex(ops, dest_info, dest_coordinate, dest_base, 4);
    EmitByteOrderAndStore(ops, dest_info, 4);
    a.EmitNoOperands(Op::kRet);
    stat.temp_register_count = 17;
    WriteCopyShaderContainer(4, code, stat, words_out);
    return;
  }
  if (log2_bytes == 3) {
    // r4.xy = the destination words: red and green as 32 float, or the four channels as 16 float.
    convert(Op::kF32ToF16, D::R(12), S::R(11));
    ops.u2(Op::kIShL, D::R(12, kY | kW), S::R(12), S::LU(16));
    ops.u2(Op::kOr, D::R(12, kX | kY), S::R(12, DxbcSwizzle(0, 2, 0, 2)), S::R(12, DxbcSwizzle(1, 3, 1, 3)));
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(37));
    movc(D::R(4, kX | kY), r(5, 1), S::R(11), S::R(12));
    // k_16_16_16_16: signed normalized.
    snorm16(13, kX | kY | kZ | kW, S::R(11));
    ops.u2(Op::kIShL, D::R(13, kY | kW), S::R(13), S::LU(16));
    ops.u2(Op::kOr, D::R(13, kX | kY), S::R(13, DxbcSwizzle(0, 2, 0, 2)), S::R(13, DxbcSwizzle(1, 3, 1, 3)));
    ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(26));
    movc(D::R(4, kX | kY), r(5, 1), S::R(13), S::R(4));
    EmitDestElementIndex(ops, dest_info, dest_coordinate, dest_base, 3);
    EmitByteOrderAndStore(ops, dest_info, 3);
    a.EmitNoOperands(Op::kRet);
    stat.temp_register_count = 17;
    WriteCopyShaderContainer(3, code, stat, words_out);
    return;
  }
  // r4.x = the destination word, by the destination format (r5.x): unsigned normalized channels (the 16:16:16:16
  // views of 8:8:8:8 and 2:10:10:10 have their bits), two 16 float or a 32 float.
  ops.u2(Op::kIEq, D::R(5, kY | kZ), r(5, 0), S::LU(0, 7, 54, 0));
  ops.u2(Op::kOr, D::R(5, kY), r(5, 1), r(5, 2));
  movc(D::R(12), r(5, 1), S::LF(1023.0f, 1023.0f, 1023.0f, 3.0f), S::LF(255.0f));
  movc(D::R(13), r(5, 1), S::LU(0, 10, 20, 30), S::LU(0, 8, 16, 24));
  // 10:11:11 and 11:11:10 (fields named from the top bit down: red lowest).
  ops.u2(Op::kIEq, D::R(5, kY | kZ), r(5, 0), S::LU(0, 16, 17, 0));
  movc(D::R(12), r(5, 1), S::LF(2047.0f, 2047.0f, 1023.0f, 0.0f), S::R(12));
  movc(D::R(13), r(5, 1), S::LU(0, 11, 22, 0), S::R(13));
  movc(D::R(12), r(5, 2), S::LF(1023.0f, 2047.0f, 2047.0f, 0.0f), S::R(12));
  movc(D::R(13), r(5, 2), S::LU(0, 10, 21, 0), S::R(13));
  a.EmitMov(D::R(14), S::R(11), true);
  f2(Op::kMul, D::R(14), S::R(14), S::R(12));
  f2(Op::kAdd, D::R(14), S::R(14), S::LF(0.5f));
  convert(Op::kFToU, D::R(14), S::R(14));
  ops.u2(Op::kIShL, D::R(14), S::R(14), S::R(13));
  ops.u2(Op::kOr, D::R(14, kX | kY), S::R(14), S::R(14, DxbcSwizzle(2, 3, 2, 3)));
  ops.u2(Op::kOr, D::R(4, kX), r(14, 0), r(14, 1));
  convert(Op::kF32ToF16, D::R(14, kX | kY), S::R(11));
  a.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(14, kX), S::LU(16), S::LU(16), r(14, 1), r(14, 0), false, 0b1111);
  ++stat.uint_instruction_count;
  ops.u2(Op::kIEq, D::R(5, kY | kZ), r(5, 0), S::LU(0, 31, 36, 0));
  movc(D::R(4, kX), r(5, 1), r(14, 0), r(4, 0));
  movc(D::R(4, kX), r(5, 2), r(11, 0), r(4, 0));
  // k_16_16: signed normalized.
  snorm16(14, kX | kY, S::R(11));
  a.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(14, kX), S::LU(16), S::LU(16), r(14, 1), r(14, 0), false, 0b1111);
  ++stat.uint_instruction_count;
  ops.u2(Op::kIEq, D::R(5, kY), r(5, 0), S::LU(25));
  movc(D::R(4, kX), r(5, 1), r(14, 0), r(4, 0));

  EmitDestElementIndex(ops, dest_info, dest_coordinate, dest_base, 2);
  EmitByteOrderAndStore(ops, dest_info, 2);
  a.EmitNoOperands(Op::kRet);
  stat.temp_register_count = 17;
  WriteCopyShaderContainer(2, code, stat, words_out);
}

}  // namespace

bool IsResolveCopyShaderAvailable(uint32_t shader, bool scaled) { return scaled ? shader < 4 : shader < 9; }

bool IsResolveConversionAvailable(uint32_t shader, uint32_t source_format, uint32_t dest_format) {
  return shader < 4 ||
         (shader >= 4 && shader < 9 && IsConvertingSource(source_format) && IsConvertingDest(shader - 4, dest_format));
}

void GenerateResolveCopyShader(uint32_t shader, std::vector<uint32_t>& words_out, bool scaled) {
  if (shader >= 4 && shader < 9) {
    GenerateResolveConvertShader(shader - 4, words_out);
    return;
  }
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
  const CopyConstants c = EmitCopyShaderStart(ops, shader, 1, temp_count, 0, scaled);
  const S &edram = c.edram, &dest_info = c.dest_info, &dest_coordinate = c.dest_coordinate, &dest_base = c.dest_base;
  // Samples 4-6 stand for averages, which the converting copies make; here (scaled, or a compressed destination)
  // their first sample is taken.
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
  // r2 = (tile column, element in the tile row, tile row, row in the tile); the tile is r5.zw large when scaled.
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

  EmitDestElementIndex(ops, dest_info, dest_coordinate, dest_base, log2_bytes, 0, scaled);
  EmitByteOrderAndStore(ops, dest_info, log2_bytes);
  a.EmitNoOperands(Op::kRet);

  stat.temp_register_count = temp_count;
  WriteCopyShaderContainer(log2_bytes, code, stat, words_out, scaled);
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
  const DxbcRdef rdef = DxbcComputeRdef({kTypes, 1}, {kBuffers, 1}, {bindings, 2});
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
