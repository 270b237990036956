/*
 * Builds, as DXBC words, the compute shaders that copy host render targets and host depth into the
 * EDRAM buffer, and creates the root signatures they run with. Both generators take the same path:
 * a DxbcCodeWriter appends instructions to a local vector, the bindings are described again in a
 * DxbcRdef, and WriteShaderContainer joins both with the statistics into the caller's words. A
 * register slot therefore appears in the declarations, the RDEF and the root signature, and the
 * three must agree. The emitted code reuses a few temporaries for several values in turn, so the
 * order of the emitted instructions matters.
 */
#include "graphics/d3d12/render_target_dump.h"

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics::d3d12 {

namespace {

using Op = DxbcOpcode;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;

constexpr uint32_t kX = kDxbcMaskX, kY = kDxbcMaskY, kZ = kDxbcMaskZ, kW = kDxbcMaskW;
// Flags of dcl_globalFlags, counted from the bit where the token holds them.
constexpr uint32_t kGlobalFlagRefactoringAllowed = 1u << 0;

// Formats 4 to 7 and 14 upwards are loaded as raw integer bits, so the packing code must not scale
// them; 8 to 13 and 0 to 3 arrive as floats. The choice also sets the return type in both the
// declaration and the RDEF.
bool IsColorReadAsUint(uint32_t format) { return (format >= 4 && format <= 7) || format >= 14; }

}  // namespace

// The pointer and count pairs are copied as ranges, so a null pointer with a count of 0, as both
// generators here pass, gives an empty signature.
void WriteShaderContainer(std::vector<uint32_t>& words, const DxbcRdef& rdef, const DxbcSignatureElement* inputs,
                          size_t input_count, const DxbcSignatureElement* outputs, size_t output_count,
                          uint32_t version, const std::vector<uint32_t>& code, const DxbcStatistics& stat,
                          uint64_t feature_flags) {
  DxbcShaderParts parts;
  parts.version = version;
  parts.rdef = rdef;
  parts.inputs.assign(inputs, inputs + input_count);
  parts.outputs.assign(outputs, outputs + output_count);
  parts.code = code;
  parts.statistics = stat;
  if (feature_flags) parts.feature_flags = feature_flags;
  words = DxbcAssembleShader(parts);
}

void GenerateDumpShader(DumpPipelineKey key, const DumpShaderOptions& options, std::vector<uint32_t>& words_out) {
  // A scale of 0 is raised to 1, because the tile sizes derived from it become divisors in the
  // shader.
  const uint32_t sx = std::max(options.draw_resolution_scale_x, 1u);
  const uint32_t sy = std::max(options.draw_resolution_scale_y, 1u);
  const uint32_t msaa = key.msaa_samples();
  const bool is_depth = key.is_depth();
  const bool is_64bpp = key.Is64bpp();
  const uint32_t format = key.resource_format();
  const bool multisampled = msaa != 0;
  const bool read_as_uint = !is_depth && IsColorReadAsUint(format);
  // EDRAM elements of a tile, and host pixels of the render target a tile stands for.
  const uint32_t tile_width = (kEdramTileWidthSamples * sx) >> (is_64bpp ? 1 : 0);
  // Only the width is halved for 64bpp: such an element holds two 32-bit words, so an 80 x 16 tile
  // becomes 40 x 16 elements.
  const uint32_t tile_height = kEdramTileHeightSamples * sy;
  // Sample count code 1 (2x) stacks its samples vertically and code 2 (4x) uses both directions,
  // so an 80 x 16 sample tile is 80 x 8 pixels at 2x and 40 x 8 at 4x.
  const uint32_t tile_width_pixels = tile_width >> (msaa == 2 ? 1 : 0);
  const uint32_t tile_height_pixels = tile_height >> (multisampled ? 1 : 0);

  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  a.EmitDclGlobalFlags(kGlobalFlagRefactoringAllowed);
  // The two root constants are separate buffers, b0 and b1, so one can be changed between
  // dispatches without setting the other again.
  a.EmitDclConstantBuffer(0, 0, 0, 1, false);
  a.EmitDclConstantBuffer(1, 1, 1, 1, false);
  const auto dimension = multisampled ? DxbcResourceDimension::kTexture2DMS : DxbcResourceDimension::kTexture2D;
  a.EmitDclResource(dimension, read_as_uint ? DxbcReturnType::kUInt : DxbcReturnType::kFloat, 0, 0, 0);
  if (is_depth) a.EmitDclResource(dimension, DxbcReturnType::kUInt, 1, 1, 1);
  a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kX | kY, 0));
  // Covers r0 to r3. The register count written to the statistics near the end has to follow any
  // change here.
  a.EmitDclTemps(4);
  // One thread handles one element, so an unscaled 80 x 16 tile takes two groups at 32bpp and one
  // at 64bpp. Whoever computes the group counts of the dispatch relies on this size.
  a.EmitDclThreadGroup(40, 16, 1);

  const S offsets = S::CB(0, 0, 0).Select(0);
  const S pitches = S::CB(1, 1, 0).Select(0);
  auto r = [](uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); };
  auto uint_op2 = [&](Op op, const D& dest, const S& s0, const S& s1) {
    a.EmitDestSrcSrc(op, dest, s0, s1, false, 0b11);
    ++stat.uint_instruction_count;
  };
  auto uint_op3 = [&](Op op, const D& dest, const S& s0, const S& s1, const S& s2) {
    a.EmitDestSrcSrcSrc(op, dest, s0, s1, s2, false, 0b111);
    ++stat.uint_instruction_count;
  };
  // Puts the low `width` bits of `insert` at bit `offset` and keeps the other bits of `base`, so
  // fields can be packed one after another into the same register.
  auto bfi = [&](const D& dest, uint32_t width, uint32_t offset, const S& insert, const S& base) {
    a.EmitDestSrcSrcSrcSrc(Op::kBfi, dest, S::LU(width), S::LU(offset), insert, base, false, 0b1111);
    ++stat.uint_instruction_count;
  };
  auto udiv = [&](const D& quotient, const D& remainder, const S& dividend, const S& divisor) {
    a.EmitDestDestSrcSrc(Op::kUDiv, quotient, remainder, dividend, divisor, false, 0b11);
    ++stat.uint_instruction_count;
  };

  // r0 = (tile column, element x in the tile, tile row, element y in the tile) of the dispatch.
  udiv(D::R(0, kX), D::R(0, kY), S::VThreadID().Select(0), S::LU(tile_width));
  // With an 80 x 16 tile, thread (100, 20) gives column 1, x 20, row 1 and y 4.
  udiv(D::R(0, kZ), D::R(0, kW), S::VThreadID().Select(1), S::LU(tile_height));
  // r1.x = EDRAM tile = (first + row * EDRAM pitch + column) & 2047.
  uint_op2(Op::kAnd, D::R(1, kY), pitches, S::LU(0x3FF));
  // r1.y holds the pitch only up to this instruction; the next one reuses it for the first tile.
  uint_op3(Op::kIMAd, D::R(1, kX), r(0, 2), r(1, 1), r(0, 0));
  uint_op3(Op::kUBfe, D::R(1, kY), S::LU(11), S::LU(0), offsets);
  uint_op2(Op::kIAdd, D::R(1, kX), r(1, 0), r(1, 1));
  // The tile number wraps at the end of the EDRAM: first tile 2040, pitch 10, row 1 and column 1
  // give 2051, which becomes tile 3.
  uint_op2(Op::kAnd, D::R(1, kX), r(1, 0), S::LU(kEdramTileCount - 1));
  // r1.y = element index: tile * elements a tile + y * tile width + x.
  uint_op3(Op::kIMAd, D::R(1, kY), r(0, 3), S::LU(tile_width), r(0, 1));
  // Tile 3, y 4 and x 20 with 80 x 16 tiles give 3 * 1280 + 340 = 4180. This has to be finished
  // before r1.x is made relative to the base and before the depth path changes r0.y, since the
  // destination uses the absolute tile and the unexchanged x.
  uint_op3(Op::kIMAd, D::R(1, kY), r(1, 0), S::LU(tile_width * tile_height), r(1, 1));
  // r1.x = tile relative to the render target's base: (tile + (base ^ 2047) + 1) & 2047 = (tile - base) & 2047.
  uint_op3(Op::kUBfe, D::R(1, kZ), S::LU(11), S::LU(12), offsets);
  // XOR with 2047 and adding 1 negates the base modulo 2048, which keeps targets that wrap around
  // the EDRAM end working: tile 5 with base 2040 gives 5 + 7 + 1 = 13.
  uint_op2(Op::kXOr, D::R(1, kZ), r(1, 2), S::LU(kEdramTileCount - 1));
  uint_op2(Op::kIAdd, D::R(1, kX), r(1, 0), r(1, 2));
  uint_op2(Op::kIAdd, D::R(1, kX), r(1, 0), S::LU(1));
  uint_op2(Op::kAnd, D::R(1, kX), r(1, 0), S::LU(kEdramTileCount - 1));
  // r2.xy = render target tile row and column.
  uint_op3(Op::kUBfe, D::R(1, kZ), S::LU(10), S::LU(10), pitches);
  // Relative tile 13 in a target 5 tiles long is row 2, column 3. The row length comes from the
  // constants and must not be 0.
  udiv(D::R(2, kX), D::R(2, kY), r(1, 0), r(1, 2));

  if (is_depth) {
    // Depth tiles hold the two halves of each row exchanged against colour tiles.
    uint_op2(Op::kIAdd, D::R(0, kY), r(0, 1), S::LU(tile_width / 2));
    // Adding half a width and taking the remainder exchanges the halves: in an 80-wide tile x 10
    // reads from 50, and x 50 from (50 + 40) % 80 = 10. Only the place read changes, not the
    // element written.
    udiv(D::Null(), D::R(0, kY), r(0, 1), S::LU(tile_width));
  }

  // r3.xy = pixel in the render target, r3.zw = 0 (mip level); r0.x = host sample index.
  if (msaa == 2) {
    // At 4x the low bit of x picks the sample column and the rest the pixel: x 5 is pixel 2,
    // column bit 1. r0.x may be overwritten because the tile column in it has already been used.
    uint_op2(Op::kUShR, D::R(3, kX), r(0, 1), S::LU(1));
    uint_op2(Op::kAnd, D::R(0, kX), r(0, 1), S::LU(1));
  } else {
    a.EmitMov(D::R(3, kX), r(0, 1));
  }
  // r0.y changes here from the x in the tile to the sample row bit, so the horizontal split above
  // has to come first. At 4x, y 3 with column bit 1 gives pixel row 1 and sample 1 * 2 + 1 = 3.
  if (multisampled) {
    uint_op2(Op::kUShR, D::R(3, kY), r(0, 3), S::LU(1));
    uint_op2(Op::kAnd, D::R(0, kY), r(0, 3), S::LU(1));
    if (msaa == 2) {
      // 4x: row bit * 2 + column bit.
      uint_op3(Op::kIMAd, D::R(0, kX), r(0, 1), S::LU(2), r(0, 0));
    } else if (options.msaa_2x_supported) {
      // Real 2x: the guest's top sample is the host's sample 1.
      uint_op2(Op::kXOr, D::R(0, kX), r(0, 1), S::LU(1));
    } else {
      // 2x on 4x targets: samples 0 and 3.
      uint_op3(Op::kIMAd, D::R(0, kX), r(0, 1), S::LU(3), S::LU(0));
    }
  } else {
    a.EmitMov(D::R(3, kY), r(0, 3));
  }
  // Tile column 3 with 40-pixel tiles and x 2 gives pixel 122. Both tile coordinates in r2 must be
  // used up here, as the load that follows overwrites r2.
  uint_op3(Op::kIMAd, D::R(3, kX), r(2, 1), S::LU(tile_width_pixels), r(3, 0));
  uint_op3(Op::kIMAd, D::R(3, kY), r(2, 0), S::LU(tile_height_pixels), r(3, 1));
  a.EmitMov(D::R(3, kZ | kW), S::LU(0));

  // r2 = the sample; for depth r3.y = stencil.
  auto load = [&](const D& dest, uint32_t id) {
    // A multisampled load needs the sample index from r0.x as an extra operand, while the plain
    // one takes its mip level from the zeroed part of r3.
    if (multisampled) {
      a.EmitDxbcInstructionA(dest, S::R(3), S::T(id, id), r(0, 0));
    } else {
      a.EmitDxbcInstructionB(dest, S::R(3), S::T(id, id));
    }
  };
  load(D::R(2), 0);
  // The stencil replaces the pixel row in r3.y, so the depth has to be loaded first, while r3 is
  // still a whole coordinate.
  if (is_depth) load(D::R(3, kY), 1);

  // r2.x (r2.y for 64bpp) = the guest's bits.
  auto unorm = [&](uint32_t mask, float scale) {
    a.EmitMov(D::R(2, mask), S::R(2), true);
    // The conversion to integer truncates, so 0.5 is added to round to the nearest code: 0.5 at
    // scale 255 becomes 128.0 and then 128.
    a.EmitDestSrcSrcSrc(Op::kMAd, D::R(2, mask), S::R(2), S::LF(scale), S::LF(0.5f));
    ++stat.float_instruction_count;
    a.EmitDestSrc(Op::kFToU, D::R(2, mask), S::R(2));
    ++stat.conversion_instruction_count;
  };
  if (is_depth) {
    // Both branches leave the 24-bit depth above the 8-bit stencil: depth 0xFFFFFF and stencil
    // 0x80 pack to 0xFFFFFF80. r3.y must survive the conversion because it holds the stencil until
    // the bit insert.
    if (format == uint32_t(DepthRenderTargetFormat::kD24FS8)) {
      DxbcShaderTranslator::EmitFloat32To20e4(a, {2, 0}, {2, 0}, {2, 1}, true, true);
      bfi(D::R(2, kX), 24, 8, r(2, 0), r(3, 1));
    } else {
      DxbcShaderTranslator::EmitFloatToUnorm24(a, {3, 3}, {2, 0}, {3, 2});
      bfi(D::R(2, kX), 24, 8, r(3, 3), r(3, 1));
    }
  } else {
    switch (ColorRenderTargetFormat(format)) {
      case ColorRenderTargetFormat::k_8_8_8_8:
      case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
        if (format == uint32_t(ColorRenderTargetFormat::k_8_8_8_8_GAMMA)) {
          // Kept as 16-bit UNORM, linear: back to the guest's gamma codes. The encoding truncates, and a code's
          // linear value is stored rounded to the nearest 16-bit level, up to half a level below it: half a level
          // is added back so that the code comes out again.
          a.EmitMov(D::R(2, kX | kY | kZ), S::R(2), true);
          a.EmitDestSrcSrc(Op::kAdd, D::R(2, kX | kY | kZ), S::R(2), S::LF(0.5f / 65535.0f));
          ++stat.float_instruction_count;
          for (uint32_t c = 0; c < 3; ++c) {
            DxbcShaderTranslator::EmitLinearToPwlGamma(a, {2, c}, {2, c}, {3, 2}, {3, 3});
          }
        }
        unorm(kDxbcMaskAll, 255.0f);
        // Red already sits in the low byte, so three inserts are enough: codes 0x11, 0x22, 0x33
        // and 0x44 become 0x44332211.
        bfi(D::R(2, kX), 8, 8, r(2, 1), r(2, 0));
        bfi(D::R(2, kX), 8, 16, r(2, 2), r(2, 0));
        bfi(D::R(2, kX), 8, 24, r(2, 3), r(2, 0));
        break;
      case ColorRenderTargetFormat::k_2_10_10_10:
      case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
        // The colour channels have 10 bits and alpha has 2, hence the two scales. Codes 1, 2, 3
        // and alpha 3 pack to 1 | 2 << 10 | 3 << 20 | 3 << 30 = 0xC0300801.
        unorm(kX | kY | kZ, 1023.0f);
        unorm(kW, 3.0f);
        bfi(D::R(2, kX), 10, 10, r(2, 1), r(2, 0));
        bfi(D::R(2, kX), 10, 20, r(2, 2), r(2, 0));
        bfi(D::R(2, kX), 2, 30, r(2, 3), r(2, 0));
        break;
      case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
      case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
        for (uint32_t c = 0; c < 3; ++c) DxbcShaderTranslator::EmitClampTo7e3Range(a, {2, c}, {2, c}, {3, 2});
        unorm(kW, 3.0f);
        bfi(D::R(2, kX), 10, 10, r(2, 1), r(2, 0));
        bfi(D::R(2, kX), 10, 20, r(2, 2), r(2, 0));
        bfi(D::R(2, kX), 2, 30, r(2, 3), r(2, 0));
        break;
      case ColorRenderTargetFormat::k_16_16:
      case ColorRenderTargetFormat::k_16_16_FLOAT:
        bfi(D::R(2, kX), 16, 16, r(2, 1), r(2, 0));
        break;
      case ColorRenderTargetFormat::k_16_16_16_16:
      case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
        // The first insert writes only r2.x, leaving r2.z and r2.w intact for the second. Channels
        // 0x1111, 0x2222, 0x3333 and 0x4444 become the pair 0x22221111, 0x44443333.
        bfi(D::R(2, kX), 16, 16, r(2, 1), r(2, 0));
        bfi(D::R(2, kY), 16, 16, r(2, 3), r(2, 2));
        break;
      default:
        // 32-bit formats: the words as they are.
        break;
    }
  }
  // The same store serves both element sizes: all of r2 is passed, and the format of the bound
  // view decides how many components are kept.
  a.EmitStoreUavTyped(D::U(0, 0), r(1, 1), 1, S::R(2));
  ++stat.c_texture_store_instructions;
  a.EmitNoOperands(Op::kRet);

  // Container.
  static constexpr DxbcRdefType kTypes[] = {{0, 19, 1, 1, 0, "dword"}};
  static constexpr DxbcRdefVariable kOffsets[] = {{"ziv_edram_dump_offsets", 0, 4, 0, true}};
  static constexpr DxbcRdefVariable kPitches[] = {{"ziv_edram_dump_pitches", 0, 4, 0, true}};
  static constexpr DxbcRdefConstantBuffer kBuffers[] = {{"ziv_edram_dump_offsets", kOffsets, 1, 16},
                                                        {"ziv_edram_dump_pitches", kPitches, 1, 16}};
  const uint32_t srv_dimension = multisampled ? 6 : 4;
  const uint32_t srv_samples = multisampled ? 0 : ~0u;
  DxbcRdefBinding bindings[5];
  uint32_t count = 0;
  // The entries repeat what was declared above, including return type, dimension and register, so
  // a change to a declaration has to be made here too. The stencil entry exists only for depth,
  // which is why the entries are counted as they are added.
  bindings[count++] = {"ziv_edram_dump_source", 2, read_as_uint ? 4u : 5u, srv_dimension, srv_samples, 0, 1, 0xC, 0, 0};
  if (is_depth) bindings[count++] = {"ziv_edram_dump_stencil", 2, 4, srv_dimension, srv_samples, 1, 1, 0xC, 0, 1};
  bindings[count++] = {"ziv_edram", 4, 4, 1, ~0u, 0, 1, is_64bpp ? 4u : 0u, 0, 0};
  bindings[count++] = {"ziv_edram_dump_offsets", 0, 0, 0, 0, 0, 1, 0, 0, 0};
  bindings[count++] = {"ziv_edram_dump_pitches", 0, 0, 0, 0, 1, 1, 0, 0, 1};
  const DxbcRdef rdef = DxbcComputeRdef({kTypes, 1}, {kBuffers, 2}, {bindings, count});
  stat.temp_register_count = 4;
  WriteShaderContainer(words_out, rdef, nullptr, 0, nullptr, 0, kDxbcVersionCompute51, code, stat);
}

// Unlike the dump shader, this one takes the resolution scale from its constants at run time, so a
// sample count code alone selects the shader: 0 for 1x, 1 for 2x, 2 for 4x.
void GenerateHostDepthStoreShader(uint32_t msaa_samples, std::vector<uint32_t>& words_out) {
  const bool multisampled = msaa_samples != 0;
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  auto r = [](uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); };
  auto u2 = [&](Op op, const D& dest, const S& s0, const S& s1) { a.EmitDestSrcSrc(op, dest, s0, s1, false, 0b11); };
  auto u3 = [&](Op op, const D& dest, const S& s0, const S& s1, const S& s2) {
    a.EmitDestSrcSrcSrc(op, dest, s0, s1, s2, false, 0b111);
  };
  a.EmitDclGlobalFlags(kGlobalFlagRefactoringAllowed);
  a.EmitDclConstantBuffer(0, 0, 0, 1, false);
  a.EmitDclResource(multisampled ? DxbcResourceDimension::kTexture2DMS : DxbcResourceDimension::kTexture2D,
                    DxbcReturnType::kFloat, 0, 0, 0);
  a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kX | kY, 0));
  a.EmitDclTemps(5);
  a.EmitDclThreadGroup(16, 8, 1);
  const S rect = S::CB(0, 0, 0).Select(0);
  const S target = S::CB(0, 0, 0).Select(1);
  // r0.zw = scale; r0.x = first sample column of this thread, r0.y = sample row (render target samples).
  u3(Op::kUBfe, D::R(0, kZ), S::LU(3), S::LU(10), target);
  u3(Op::kUBfe, D::R(0, kW), S::LU(3), S::LU(13), target);
  // The 3 turns units of 8 pixels into pixels. One more bit is needed where samples double a
  // direction: rows at 2x and 4x, columns at 4x only.
  const uint32_t column_shift = 3 + (msaa_samples == 2 ? 1 : 0), row_shift = 3 + (multisampled ? 1 : 0);
  // Rectangle start and width in samples: 8-pixel units times the scale, shifted for the sample layout.
  u3(Op::kUBfe, D::R(1, kX), S::LU(10), S::LU(0), rect);
  u3(Op::kUBfe, D::R(1, kY), S::LU(10), S::LU(10), rect);
  u3(Op::kUBfe, D::R(1, kZ), S::LU(10), S::LU(20), rect);
  // The width is stored less one, so a field of 0 means one unit of 8 pixels and an empty
  // rectangle cannot be expressed.
  u2(Op::kIAdd, D::R(1, kZ), r(1, 2), S::LU(1));
  // The swizzle pairs start x and width with the horizontal scale and start y with the vertical
  // one.
  u3(Op::kIMAd, D::R(1, kX | kY | kZ), S::R(1), S::R(0, DxbcSwizzle(2, 3, 2, 2)), S::LU(0));
  // At 4x and scale 1, a start of 2 units becomes column 32, and a width field of 3 becomes 4
  // units or 64 samples.
  u2(Op::kIShL, D::R(1, kX | kZ), S::R(1), S::LU(column_shift));
  u2(Op::kIShL, D::R(1, kY), r(1, 1), S::LU(row_shift));
  // Threads past the rectangle's end store nothing.
  u2(Op::kIShL, D::R(2, kX), S::VThreadID().Select(0), S::LU(2));
  // The width is a multiple of 8 samples, so a thread's four are all inside or all outside. With a
  // width of 40, threads 0 to 9 go on and thread 10, starting at 40, returns.
  u2(Op::kULT, D::R(2, kY), r(2, 0), r(1, 2));
  a.EmitSingleSrc(Op::kRetC, r(2, 1), false);
  u2(Op::kIAdd, D::R(0, kX), r(1, 0), r(2, 0));
  u2(Op::kIAdd, D::R(0, kY), r(1, 1), S::VThreadID().Select(1));
  // r1.xy = tile size in samples; r2 = (tile column, column in tile, tile row, row in tile).
  u3(Op::kIMAd, D::R(1, kX | kY), S::R(0, DxbcSwizzle(2, 3, 2, 2)), S::LU(80, 16, 0, 0), S::LU(0));
  a.EmitDestDestSrcSrc(Op::kUDiv, D::R(2, kX), D::R(2, kY), r(0, 0), r(1, 0), false, 0b11);
  // The thread's column offset in r2.x has been added into r0.x by now, so r2 is free for the tile
  // split.
  a.EmitDestDestSrcSrc(Op::kUDiv, D::R(2, kZ), D::R(2, kW), r(0, 1), r(1, 1), false, 0b11);
  // r3.x = element: (tile row * pitch + tile column) * samples a tile + row * tile width + column.
  u2(Op::kAnd, D::R(3, kY), target, S::LU(0x3FF));
  // At scale 1 with a pitch of 10, column 100 and row 20 lie in tile 11 at column 20 and row 4.
  u3(Op::kIMAd, D::R(3, kX), r(2, 2), r(3, 1), r(2, 0));
  u3(Op::kIMAd, D::R(3, kY), r(1, 0), r(1, 1), S::LU(0));
  u3(Op::kIMAd, D::R(3, kZ), r(2, 3), r(1, 0), r(2, 1));
  u3(Op::kIMAd, D::R(3, kX), r(3, 0), r(3, 1), r(3, 2));
  // An element of the view holds four samples. The index is a multiple of 4, since columns start
  // on a multiple of 4 and tile widths are one too, so nothing is lost: 11 * 1280 + 4 * 80 + 20 =
  // 14420 becomes element 3605.
  u2(Op::kUShR, D::R(3, kX), r(3, 0), S::LU(2));
  // Four samples: r4 gets their depths.
  for (uint32_t i = 0; i < 4; ++i) {
    // r1.xy = pixel, r1.zw = 0; r2.x = sample.
    u2(Op::kIAdd, D::R(1, kX), r(0, 0), S::LU(i));
    // From here r1 and r2 are scratch and are rebuilt for each sample, while r0.xy, the first
    // sample's position, and r3.x, the element, must stay untouched through the loop.
    if (msaa_samples == 2) {
      u2(Op::kAnd, D::R(2, kY), r(1, 0), S::LU(1));
      u2(Op::kUShR, D::R(1, kX), r(1, 0), S::LU(1));
    }
    if (multisampled) {
      u2(Op::kAnd, D::R(2, kZ), r(0, 1), S::LU(1));
      u2(Op::kUShR, D::R(1, kY), r(0, 1), S::LU(1));
      if (msaa_samples == 2) {
        u3(Op::kIMAd, D::R(2, kX), r(2, 2), S::LU(2), r(2, 1));
      } else {
        // 2x: host sample 1 - row (real) or row * 3 (emulated on 4x), by bit 16 of the target word.
        u3(Op::kUBfe, D::R(2, kW), S::LU(1), S::LU(16), target);
        u2(Op::kXOr, D::R(2, kX), r(2, 2), S::LU(1));
        u3(Op::kIMAd, D::R(2, kY), r(2, 2), S::LU(3), S::LU(0));
        // Both sample numbers are computed and the constant's bit picks one, set meaning real 2x:
        // row 0 reads sample 1 or 0, and row 1 reads sample 0 or 3.
        a.EmitDestSrcSrcSrc(Op::kMovC, D::R(2, kX), r(2, 3), r(2, 0), r(2, 1));
      }
    } else {
      a.EmitMov(D::R(1, kY), r(0, 1));
    }
    a.EmitMov(D::R(1, kZ | kW), S::LU(0));
    // The depth is the first component; the load's swizzle moves it into component i.
    const S depth = S::T(0, 0, kDxbcSwizzleXXXX);
    if (multisampled) {
      a.EmitDxbcInstructionA(D::R(4, 1u << i), S::R(1), depth, r(2, 0));
    } else {
      a.EmitDxbcInstructionB(D::R(4, 1u << i), S::R(1), depth);
    }
  }
  // One store writes all four depths, so r4 has to be complete, each pass of the loop having
  // filled one component.
  a.EmitStoreUavTyped(D::U(0, 0), r(3, 0), 1, S::R(4));
  a.EmitNoOperands(Op::kRet);

  static constexpr DxbcRdefType kTypes[] = {{1, 19, 1, 2, 0, "uint2"}};
  static constexpr DxbcRdefVariable kVariables[] = {{"ziv_host_depth_store_constants", 0, 8, 0, true}};
  static constexpr DxbcRdefConstantBuffer kBuffers[] = {{"ziv_host_depth_store_cbuffer", kVariables, 1, 16}};
  const DxbcRdefBinding bindings[] = {
      {"ziv_host_depth_store_source", 2, 5, multisampled ? 6u : 4u, multisampled ? 0u : ~0u, 0, 1, 0xC, 0, 0},
      {"ziv_edram", 4, 4, 1, ~0u, 0, 1, 0xC, 0, 0},
      {"ziv_host_depth_store_cbuffer", 0, 0, 0, 0, 0, 1, 0, 0, 0},
  };
  const DxbcRdef rdef = DxbcComputeRdef({kTypes, 1}, {kBuffers, 1}, {bindings, 3});
  stat.temp_register_count = 5;
  WriteShaderContainer(words_out, rdef, nullptr, 0, nullptr, 0, kDxbcVersionCompute51, code, stat);
}

ID3D12RootSignature* CreateHostDepthStoreRootSignature(ID3D12Device* device) {
  static const D3D12_DESCRIPTOR_RANGE kSrv = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  static const D3D12_DESCRIPTOR_RANGE kUav = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
  // Zeroing leaves ShaderVisibility at D3D12_SHADER_VISIBILITY_ALL, which compute needs. Callers
  // bind by position: 0 constants, 1 source table, 2 EDRAM table.
  D3D12_ROOT_PARAMETER parameters[3] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, 4};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable = {1, &kSrv};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[2].DescriptorTable = {1, &kUav};
  D3D12_ROOT_SIGNATURE_DESC desc = {3, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  return CreateRootSignatureOnDevice(device, desc);
}

// The stencil table is inserted in the middle, so later root parameters move: b1 is parameter 2
// for colour and 3 for depth, and u0 is 3 or 4. Code that binds them has to make the same
// distinction.
ID3D12RootSignature* CreateDumpRootSignature(ID3D12Device* device, bool is_depth) {
  D3D12_DESCRIPTOR_RANGE ranges[3] = {};
  ranges[0] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  ranges[1] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 1, 0, 0};
  ranges[2] = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[5] = {};
  uint32_t count = 0;
  // One value each is used; vkd3d places root constants one after another in the push constants while the shader
  // reads each as a whole 16-byte buffer, so each is given 4 values to start on a 16-byte boundary.
  auto constants = [&](uint32_t reg) {
    D3D12_ROOT_PARAMETER& p = parameters[count++];
    p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    p.Constants = {reg, 0, 4};
    p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  };
  auto table = [&](const D3D12_DESCRIPTOR_RANGE* range) {
    D3D12_ROOT_PARAMETER& p = parameters[count++];
    p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    p.DescriptorTable = {1, range};
    p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  };
  constants(0);
  table(&ranges[0]);
  // Tables point into `ranges` without copying it, so the array has to live until the signature is
  // serialised at the end of this function.
  if (is_depth) table(&ranges[1]);
  constants(1);
  table(&ranges[2]);
  D3D12_ROOT_SIGNATURE_DESC desc = {count, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  return CreateRootSignatureOnDevice(device, desc);
}

ID3D12RootSignature* CreateRootSignatureOnDevice(ID3D12Device* device, const D3D12_ROOT_SIGNATURE_DESC& desc) {
  ID3DBlob* blob = nullptr;
  ID3DBlob* error = nullptr;
  if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error))) {
    // The error text is dropped, so a caller learns of a failure only from the null result.
    if (error) error->Release();
    return nullptr;
  }
  ID3D12RootSignature* root_signature = nullptr;
  HRESULT result =
      device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&root_signature));
  // The serialised blob is needed only for the creation call and is released whether that
  // succeeded or not. The returned signature carries one reference, which the caller owns.
  blob->Release();
  return SUCCEEDED(result) ? root_signature : nullptr;
}

}  // namespace ziv::graphics::d3d12
