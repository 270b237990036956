/*
 * Builds D3D12 pixel shaders, word by word in DXBC, that redraw the contents of one render target
 * into another as if both were views of the same tiled EDRAM. Each shader turns the destination
 * pixel and sample into an EDRAM position, finds the source sample at that position, and either
 * copies it or takes it through the guest's packed bits into the destination format.
 * GenerateTransferPixelShader makes the shader and FillTransferPipelineDesc the matching pipeline
 * state; both need the same key and options, because sample numbering, output type and stencil
 * export depend on them. The rest is a shared pass-through vertex shader and a separate shader,
 * root signature and pipeline set that clears 32-bit float targets through integer views, keeping
 * the bits exact.
 */
#include "graphics/d3d12/render_target_transfer_shader.h"

#include <algorithm>

#include "graphics/d3d12/render_target_dump.h"
#include "graphics/format_info.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/util/draw.h"

namespace ziv::graphics::d3d12 {

namespace {

using Op = DxbcOpcode;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using C = DxbcComponentType;
using F = ColorRenderTargetFormat;

constexpr uint32_t kX = kDxbcMaskX, kY = kDxbcMaskY, kZ = kDxbcMaskZ, kW = kDxbcMaskW;
constexpr uint32_t kGlobalFlagRefactoringAllowed = 1u << 0;
constexpr uint32_t kNameDepth = 65, kNameStencilRef = 69;
constexpr uint64_t kFeatureStencilRef = 0x200;

// Integer views hand over the stored bits with no float conversion. The shader's declared output
// type follows this test while the target's view format comes from GetTransferColorOutputFormat,
// so the two must agree on which formats are integer.
bool IsColorReadAsUint(uint32_t format) { return (format >= 4 && format <= 7) || format >= 14; }
bool IsColor64bpp(uint32_t format) { return IsColorRenderTargetFormat64bpp(F(format)); }

// Formats whose host values carry the same bits, so a transfer copies components instead of going through the
// guest's packing.
uint32_t ColorRepresentation(uint32_t format) {
  switch (F(format)) {
    case F::k_2_10_10_10_AS_10_10_10_10:
      return uint32_t(F::k_2_10_10_10);
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return uint32_t(F::k_2_10_10_10_FLOAT);
    case F::k_16_16_FLOAT:
      return uint32_t(F::k_16_16);
    case F::k_16_16_16_16_FLOAT:
      return uint32_t(F::k_16_16_16_16);
    // A format that falls through stands only for itself. The gamma format is one of them, so a
    // transfer between it and plain 8_8_8_8 goes through the packed word.
    default:
      return format;
  }
}

// Emits one shader and wraps it in a container. Temporaries have fixed roles across the methods:
// r0 is the EDRAM position and the source sample index, r1 the source pixel, r2 and r3 loaded
// samples, r4 the guest words and r5 the result and scratch. a_ is given the addresses of code_
// and stat_, so a copied writer would go on emitting into the original.
class TransferShaderWriter {
 public:
  TransferShaderWriter(TransferKey key, const TransferShaderOptions& options)
      : key_(key), o_(options), a_(&code_, &stat_) {
    // A scale of 0 counts as 1, because the scales size the tiles and a zero tile width would
    // become a divisor in the shader.
    sx_ = std::max(o_.draw_resolution_scale_x, 1u);
    sy_ = std::max(o_.draw_resolution_scale_y, 1u);
    mode_ = key.mode();
    output_ = kTransferModes[uint32_t(mode_)].output;
    // The kind decides which bindings exist, so the draw has to use the root signature of the same
    // kind, picked with the same stencil reference option.
    kind_ = o_.use_stencil_reference_output ? kTransferModes[uint32_t(mode_)].root_signature_with_stencil_ref
                                            : kTransferModes[uint32_t(mode_)].root_signature_no_stencil_ref;
    mask_ = kTransferUsedRootParameters[uint32_t(kind_)];
    source_is_depth_ = mode_ == TransferMode::kDepthToDepth || mode_ == TransferMode::kDepthToColor ||
                       mode_ == TransferMode::kDepthToStencilBit || mode_ == TransferMode::kDepthAndHostDepthToDepth;
    // The mode is tested before the format number is read as a colour format, since for depth
    // outputs and depth sources the same key field holds a depth format.
    dest64_ = output_ == TransferOutput::kColor && IsColor64bpp(key.dest_format());
    src64_ = !source_is_depth_ && IsColor64bpp(key.source_format());
    // Colour and depth tiles hold the halves of their rows exchanged against each other.
    swap_halves_ = mode_ == TransferMode::kColorToDepth || mode_ == TransferMode::kDepthToColor ||
                   mode_ == TransferMode::kColorToStencilBit || mode_ == TransferMode::kColorAndHostDepthToDepth;
    writes_stencil_ref_ = o_.use_stencil_reference_output && output_ == TransferOutput::kDepth;
    // Binding ids are dense and counted separately for constant buffers and textures, while shader
    // registers stay fixed. With colour, address, host depth and host depth address in the mask,
    // the colour texture gets id 0, host depth id 1, the address buffer id 0 and the host depth
    // address buffer id 1, yet their registers are t0, t3, b1 and b2. A binding not in the mask
    // keeps ~0.
    uint32_t cb = 0, srv = 0;
    if (mask_ & kTransferBindingStencilMask) cb_stencil_mask_ = cb++;
    if (mask_ & kTransferBindingColor) srv_color_ = srv++;
    if (mask_ & kTransferBindingDepth) srv_depth_ = srv++;
    if (mask_ & kTransferBindingStencil) srv_stencil_ = srv++;
    if (mask_ & kTransferBindingAddress) cb_address_ = cb++;
    if (mask_ & kTransferBindingHostDepth) srv_host_depth_ = srv++;
    if (mask_ & kTransferBindingHostDepthAddress) cb_host_depth_address_ = cb++;
  }

  void Write(std::vector<uint32_t>& words);

 private:
  static S R(uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); }
  void U2(Op op, const D& d, const S& s0, const S& s1) {
    a_.EmitDestSrcSrc(op, d, s0, s1, false, 0b11);
    ++stat_.uint_instruction_count;
  }
  void U3(Op op, const D& d, const S& s0, const S& s1, const S& s2) {
    a_.EmitDestSrcSrcSrc(op, d, s0, s1, s2, false, 0b111);
    ++stat_.uint_instruction_count;
  }
  // Puts the low `width` bits of `insert` at bit `offset` and keeps all other bits of `base`, so
  // packing can chain calls with the output as its own base.
  void Bfi(const D& d, uint32_t width, uint32_t offset, const S& insert, const S& base) {
    a_.EmitDestSrcSrcSrcSrc(Op::kBfi, d, S::LU(width), S::LU(offset), insert, base, false, 0b1111);
    ++stat_.uint_instruction_count;
  }
  // vkd3d writes the quotient before it reads the sources for the remainder: no destination may be a source.
  void UDiv(const D& quotient, const D& remainder, const S& dividend, const S& divisor) {
    a_.EmitDestDestSrcSrc(Op::kUDiv, quotient, remainder, dividend, divisor, false, 0b11);
    ++stat_.uint_instruction_count;
  }
  // Converts in place: the values are clamped to 0..1, scaled, raised by 0.5 and truncated, which
  // rounds to the nearest code. With scale 255, 0.5 becomes 127.5 + 0.5 = 128. The float contents
  // of the masked components are lost.
  void Unorm(uint32_t reg, uint32_t mask, float scale) {
    a_.EmitMov(D::R(reg, mask), S::R(reg), true);
    a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(reg, mask), S::R(reg), S::LF(scale), S::LF(0.5f));
    a_.EmitDestSrc(Op::kFToU, D::R(reg, mask), S::R(reg));
    stat_.float_instruction_count += 1;
    stat_.conversion_instruction_count += 1;
  }

  void Declare();
  // r1.xy = source pixel (r1.zw = 0), r0.w = its sample: for the EDRAM column r0.y + column_offset and the row
  // r0.z of destination tile r0.x, through the address constant `cb`.
  void SourceAddress(uint32_t cb, uint32_t msaa, bool is_64bpp, bool swap_halves, uint32_t column_offset);
  void Load(uint32_t dest_reg, uint32_t mask, uint32_t srv, uint32_t msaa);
  // The guest's bits of the source sample in `reg` (depth: x depth, y stencil) into r4.<component>.
  void PackSource(uint32_t reg, uint32_t component, uint32_t format, bool is_depth);
  // Depth (host float) of a guest depth format into guest 24-bit depth in dest.
  void PackDepth(uint32_t format, DxbcTempComponent dest, DxbcTempComponent source, DxbcTempComponent scratch);
  // The source's guest word(s) for this destination sample: r4.x (and r4.y for a 64bpp destination).
  void SourceWords();
  void ColorOutput();
  void DepthOutput();
  void StencilBitOutput();
  void Container(std::vector<uint32_t>& words);

  TransferKey key_;
  TransferShaderOptions o_;
  std::vector<uint32_t> code_;
  DxbcStatistics stat_ = {};
  DxbcCodeWriter a_;
  uint32_t sx_ = 1, sy_ = 1;
  TransferMode mode_;
  TransferOutput output_;
  TransferRootSignatureKind kind_;
  uint32_t mask_ = 0;
  bool source_is_depth_ = false, dest64_ = false, src64_ = false, swap_halves_ = false, writes_stencil_ref_ = false;
  // ~0 marks a binding this shader doesn't have; Declare and Container skip those, and SourceWords
  // uses the stencil one to decide whether to load stencil.
  uint32_t cb_stencil_mask_ = ~0u, cb_address_ = ~0u, cb_host_depth_address_ = ~0u;
  uint32_t srv_color_ = ~0u, srv_depth_ = ~0u, srv_stencil_ = ~0u, srv_host_depth_ = ~0u;
};

// Declares what the emitted code may touch. Ids, registers and types here have to match what
// Container writes into the reflection data and signatures.
void TransferShaderWriter::Declare() {
  a_.EmitDclGlobalFlags(kGlobalFlagRefactoringAllowed);
  const uint32_t cb_registers[3] = {0, 1, 2};
  const uint32_t cb_ids[3] = {cb_stencil_mask_, cb_address_, cb_host_depth_address_};
  for (uint32_t i = 0; i < 3; ++i) {
    if (cb_ids[i] != ~0u) a_.EmitDclConstantBuffer(cb_ids[i], cb_registers[i], cb_registers[i], 1, false);
  }
  auto texture = [&](uint32_t id, uint32_t reg, uint32_t msaa, DxbcReturnType type) {
    if (id == ~0u) return;
    a_.EmitDclResource(msaa ? DxbcResourceDimension::kTexture2DMS : DxbcResourceDimension::kTexture2D, type, id, reg,
                       reg);
  };
  texture(srv_color_, 0, key_.source_msaa_samples(),
          IsColorReadAsUint(key_.source_format()) ? DxbcReturnType::kUInt : DxbcReturnType::kFloat);
  texture(srv_depth_, 1, key_.source_msaa_samples(), DxbcReturnType::kFloat);
  texture(srv_stencil_, 2, key_.source_msaa_samples(), DxbcReturnType::kUInt);
  if (srv_host_depth_ != ~0u) {
    if (key_.host_depth_source_is_copy()) {
      // The copied host depth is a buffer of raw 32-bit values. It is read as integers so the
      // float bits arrive unchanged, and DepthOutput then uses them directly as a float.
      a_.EmitDclResource(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, srv_host_depth_, 3, 3);
    } else {
      texture(srv_host_depth_, 3, key_.host_depth_source_msaa_samples(), DxbcReturnType::kFloat);
    }
  }
  a_.EmitDclInputPsSiv(DxbcInterpolationMode::kLinearNoPerspective, D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0),
                       DxbcName::kPosition);
  // Reading the sample index makes the hardware run the shader once per sample, which a
  // multisampled destination needs because each sample has its own EDRAM position. A
  // single-sampled target leaves it out, and Container drops it from the signature in the same
  // case.
  if (key_.dest_msaa_samples()) {
    a_.EmitDclInputPsSgv(D::Indexed(DxbcOperandType::kInput, kX, 1, 1), DxbcName::kSampleIndex);
  }
  if (output_ == TransferOutput::kColor) {
    a_.EmitDclOutput(D::O(0));
  } else if (output_ == TransferOutput::kDepth) {
    a_.EmitDclOutput(D::ODepth());
    if (writes_stencil_ref_) a_.EmitDclOutput(D::Indexed(DxbcOperandType::kOutputStencilRef, kX, 0));
  }
  // The code uses r0 to r5. Container reports the same number in the statistics, so both change
  // together if a register is added.
  a_.EmitDclTemps(6);
}

// Works on r0.xyz without changing it, so it can run again for a second column or for the host
// depth. It overwrites r1, r5.zw and, for a multisampled source, r0.w; values that must survive a
// call belong elsewhere, such as r5.x.
void TransferShaderWriter::SourceAddress(uint32_t cb, uint32_t msaa, bool is_64bpp, bool swap_halves,
                                         uint32_t column_offset) {
  // The address constant packs three fields: destination pitch in tiles in bits 0-9, source pitch
  // in bits 10-19 and the signed tile offset from bit 20 up.
  const S address = S::CB(cb, cb == cb_address_ ? 1 : 2, 0).Select(0);
  if (column_offset) {
    U2(Op::kIAdd, D::R(1, kX), R(0, 1), S::LU(column_offset));
  } else {
    a_.EmitMov(D::R(1, kX), R(0, 1));
  }
  // A 64bpp sample covers two 32-bit columns, so this halving has to come before the sample bit is
  // taken from the column. Write applies the same steps in the opposite order for the destination.
  if (is_64bpp) U2(Op::kUShR, D::R(1, kX), R(1, 0), S::LU(1));
  // At 4x, neighbouring columns are the left and right samples of one pixel, and neighbouring rows
  // the upper and lower ones. Column 11 and row 5 give pixel (5, 2) and sample 1 * 2 + 1 = 3.
  if (msaa == 2) {
    U2(Op::kAnd, D::R(0, kW), R(1, 0), S::LU(1));
    U2(Op::kUShR, D::R(1, kX), R(1, 0), S::LU(1));
  }
  if (msaa) {
    U2(Op::kAnd, D::R(1, kZ), R(0, 2), S::LU(1));
    U2(Op::kUShR, D::R(1, kY), R(0, 2), S::LU(1));
    if (msaa == 2) {
      U3(Op::kIMAd, D::R(0, kW), R(1, 2), S::LU(2), R(0, 3));
    } else if (o_.msaa_2x_supported) {
      // The upper row of a 2x pixel is host sample 1 and the lower one sample 0, the same mapping
      // Write uses for the destination.
      U2(Op::kXOr, D::R(0, kW), R(1, 2), S::LU(1));
    } else {
      // A 2x source emulated on a 4x target uses samples 0 and 3, so the row bit is multiplied by
      // 3.
      U3(Op::kIMAd, D::R(0, kW), R(1, 2), S::LU(3), S::LU(0));
    }
  } else {
    a_.EmitMov(D::R(1, kY), R(0, 2));
  }
  // Tile size in source pixels, not samples. At scale 1 a 32bpp tile is 80x16 without
  // multisampling, 80x8 at 2x and 40x8 at 4x; a 64bpp tile at 4x is 20x8.
  const uint32_t tile_width = ((80 * sx_) >> (is_64bpp ? 1 : 0)) >> (msaa == 2 ? 1 : 0);
  const uint32_t tile_height = (16 * sy_) >> (msaa ? 1 : 0);
  // Rotates the column by half a tile within the tile: with a width of 80, column 10 reads from 50
  // and column 50 from (50 + 40) % 80 = 10. The column must still be relative to the tile here, so
  // this comes before the tile's own position is added.
  if (swap_halves) {
    U2(Op::kIAdd, D::R(1, kX), R(1, 0), S::LU(tile_width / 2));
    UDiv(D::Null(), D::R(1, kX), R(1, 0), S::LU(tile_width));
  }
  // Source tile = (destination tile + source_to_dest) & 2047, as row and column of the source's pitch.
  a_.EmitDestSrcSrc(Op::kIShR, D::R(1, kZ), address, S::LU(20), false, 0b11);
  ++stat_.int_instruction_count;
  U2(Op::kIAdd, D::R(1, kZ), R(1, 2), R(0, 0));
  U2(Op::kAnd, D::R(1, kZ), R(1, 2), S::LU(kEdramTileCount - 1));
  U3(Op::kUBfe, D::R(1, kW), S::LU(10), S::LU(10), address);
  // Row goes to r5.z and column to r5.w, away from r1, which holds both operands. The source pitch
  // in the constant must not be 0, as it is the divisor.
  UDiv(D::R(5, kZ), D::R(5, kW), R(1, 2), R(1, 3));
  U3(Op::kIMAd, D::R(1, kX), R(5, 3), S::LU(tile_width), R(1, 0));
  U3(Op::kIMAd, D::R(1, kY), R(5, 2), S::LU(tile_height), R(1, 1));
  // The texture load takes its coordinates from all of r1, and for a single-sampled texture w is
  // the mip level, so the leftover tile number and pitch must be cleared.
  a_.EmitMov(D::R(1, kZ | kW), S::LU(0));
}

// Expects SourceAddress to have run for the same texture and sample count: r1 holds the pixel and,
// for a multisampled texture, r0.w the sample. The fixed register is recovered from the binding
// id, with host depth as the remaining case.
void TransferShaderWriter::Load(uint32_t dest_reg, uint32_t mask, uint32_t srv, uint32_t msaa) {
  const uint32_t reg = srv == srv_color_ ? 0 : srv == srv_depth_ ? 1 : srv == srv_stencil_ ? 2 : 3;
  if (msaa) {
    a_.EmitDxbcInstructionA(D::R(dest_reg, mask), S::R(1), S::T(srv, reg), R(0, 3));
  } else {
    a_.EmitDxbcInstructionB(D::R(dest_reg, mask), S::R(1), S::T(srv, reg));
  }
}

void TransferShaderWriter::PackDepth(uint32_t format, DxbcTempComponent dest, DxbcTempComponent source,
                                     DxbcTempComponent scratch) {
  // This must give the same code the guest would hold, since DepthOutput compares its result with
  // the guest's bits. Rounding is used only when the option asks for it and the conversion isn't
  // already done in the pixel shader.
  if (format == uint32_t(DepthRenderTargetFormat::kD24FS8)) {
    bool round = o_.depth_float24_round && !o_.depth_float24_convert_in_pixel_shader;
    DxbcShaderTranslator::EmitFloat32To20e4(a_, dest, source, scratch, round, true);
  } else {
    DxbcShaderTranslator::EmitFloatToUnorm24(a_, dest, source, scratch);
  }
}

// Colour conversions work in place, so `reg` no longer holds the loaded sample afterwards. r5
// serves as scratch.
void TransferShaderWriter::PackSource(uint32_t reg, uint32_t component, uint32_t format, bool is_depth) {
  const D out = D::R(4, 1u << component);
  const S out_s = R(4, component);
  if (is_depth) {
    PackDepth(format, {5, 0}, {reg, 0}, {5, 1});
    // Depth fills bits 8-31 and the stencil stays in bits 0-7: depth 0xFFFFFF with stencil 0x12
    // gives 0xFFFFFF12.
    Bfi(out, 24, 8, R(5, 0), R(reg, 1));
    return;
  }
  switch (F(format)) {
    case F::k_8_8_8_8:
    case F::k_8_8_8_8_GAMMA:
      if (F(format) == F::k_8_8_8_8_GAMMA && o_.gamma_render_target_as_unorm16) {
        a_.EmitMov(D::R(reg, kX | kY | kZ), S::R(reg), true);
        // Half a 16-bit level back: the stored linear value of a code may lie that far below it, and the encoding
        // truncates.
        a_.EmitDestSrcSrc(Op::kAdd, D::R(reg, kX | kY | kZ), S::R(reg), S::LF(0.5f / 65535.0f));
        ++stat_.float_instruction_count;
        // Alpha is left out because it is stored linearly; it joins the colours again in the
        // conversion to bytes below.
        for (uint32_t c = 0; c < 3; ++c)
          DxbcShaderTranslator::EmitLinearToPwlGamma(a_, {reg, c}, {reg, c}, {5, 2}, {5, 3});
      }
      Unorm(reg, kDxbcMaskAll, 255.0f);
      // Red is the lowest byte and each insertion builds on the word so far: bytes 0x11, 0x22,
      // 0x33 and 0x44 for red to alpha give 0x44332211.
      a_.EmitMov(out, R(reg, 0));
      Bfi(out, 8, 8, R(reg, 1), out_s);
      Bfi(out, 8, 16, R(reg, 2), out_s);
      Bfi(out, 8, 24, R(reg, 3), out_s);
      break;
    case F::k_2_10_10_10:
    case F::k_2_10_10_10_AS_10_10_10_10:
      Unorm(reg, kX | kY | kZ, 1023.0f);
      Unorm(reg, kW, 3.0f);
      a_.EmitMov(out, R(reg, 0));
      Bfi(out, 10, 10, R(reg, 1), out_s);
      Bfi(out, 10, 20, R(reg, 2), out_s);
      Bfi(out, 2, 30, R(reg, 3), out_s);
      break;
    case F::k_2_10_10_10_FLOAT:
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (uint32_t c = 0; c < 3; ++c) DxbcShaderTranslator::EmitClampTo7e3Range(a_, {reg, c}, {reg, c}, {5, 2});
      // Alpha is a 2-bit unorm in this format too, so it is converted like in the fixed-point one.
      Unorm(reg, kW, 3.0f);
      a_.EmitMov(out, R(reg, 0));
      Bfi(out, 10, 10, R(reg, 1), out_s);
      Bfi(out, 10, 20, R(reg, 2), out_s);
      Bfi(out, 2, 30, R(reg, 3), out_s);
      break;
    case F::k_16_16:
    case F::k_16_16_FLOAT:
      // The components come from an integer view and need no conversion. Red is the base and keeps
      // the low half, green takes the high half.
      Bfi(out, 16, 16, R(reg, 1), R(reg, 0));
      break;
    case F::k_16_16_16_16:
    case F::k_16_16_16_16_FLOAT:
      // A 64bpp sample fills both r4.x and r4.y whatever `component` says, so its callers pass 0.
      Bfi(D::R(4, kX), 16, 16, R(reg, 1), R(reg, 0));
      Bfi(D::R(4, kY), 16, 16, R(reg, 3), R(reg, 2));
      break;
    case F::k_32_32_FLOAT:
      a_.EmitMov(D::R(4, kX | kY), S::R(reg));
      break;
    default:
      a_.EmitMov(out, R(reg, 0));
      break;
  }
}

// Brings every source to the guest's packed form so that the output methods need to know only the
// destination format. The column r0.y counts 32-bit units even for a 64bpp destination, which lets
// 32bpp and 64bpp surfaces line up.
void TransferShaderWriter::SourceWords() {
  const uint32_t source_msaa = key_.source_msaa_samples();
  if (source_is_depth_) {
    SourceAddress(cb_address_, source_msaa, false, swap_halves_, 0);
    Load(2, kX, srv_depth_, source_msaa);
    // Without a stencil binding nothing reads the stencil bits.
    if (srv_stencil_ != ~0u) {
      Load(2, kY, srv_stencil_, source_msaa);
    } else {
      a_.EmitMov(D::R(2, kY), S::LU(0));
    }
    PackSource(2, 0, key_.source_format(), true);
    return;
  }
  SourceAddress(cb_address_, source_msaa, src64_, swap_halves_, 0);
  Load(2, kDxbcMaskAll, srv_color_, source_msaa);
  // Destination pixel 5 of a tile has r0.y = 10, so its low word comes from source column 10 and
  // its high word from column 11. Both samples are loaded before packing, into r2 and r3, because
  // the second address calculation overwrites r1 and r0.w.
  if (dest64_ && !src64_) {
    // Two 32-bit source samples: the columns 2c and 2c + 1.
    SourceAddress(cb_address_, source_msaa, false, swap_halves_, 1);
    Load(3, kDxbcMaskAll, srv_color_, source_msaa);
    PackSource(2, 0, key_.source_format(), false);
    PackSource(3, 1, key_.source_format(), false);
    return;
  }
  PackSource(2, 0, key_.source_format(), false);
  if (src64_ && !dest64_) {
    // The half of the 64-bit sample this 32-bit column holds.
    U2(Op::kAnd, D::R(5, kX), R(0, 1), S::LU(1));
    // An even column takes the low word and an odd one the high word: column 7 lies in 64-bit
    // sample 3, and 7 & 1 selects r4.y.
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(4, kX), R(5, 0), R(4, 1), R(4, 0));
    ++stat_.movc_instruction_count;
  }
}

// Copies the sample when both formats hold the same bits at the same width; otherwise it unpacks
// the guest words from r4 into r5, reversing PackSource for the destination format.
void TransferShaderWriter::ColorOutput() {
  const uint32_t dest = key_.dest_format();
  const uint32_t source_msaa = key_.source_msaa_samples();
  if (!source_is_depth_ && dest64_ == src64_ &&
      ColorRepresentation(dest) == ColorRepresentation(key_.source_format())) {
    // The same bits on the host: copied.
    SourceAddress(cb_address_, source_msaa, src64_, false, 0);
    Load(2, kDxbcMaskAll, srv_color_, source_msaa);
    uint32_t components = draw_util::GetColorFormatComponentCount(dest);
    // Components the destination format lacks are zeroed so the output is fully defined. With two
    // components the mask is 0b1111 & ~0b0011, which is zw.
    if (components < 4) a_.EmitMov(D::R(2, kDxbcMaskAll & ~((1u << components) - 1)), S::LU(0));
    a_.EmitMov(D::O(0), S::R(2));
    return;
  }
  SourceWords();
  switch (F(dest)) {
    case F::k_8_8_8_8:
    case F::k_8_8_8_8_GAMMA:
      // One instruction cuts out all four bytes: each component of r5 uses its own offset on the
      // same replicated r4.x.
      U3(Op::kUBfe, D::R(5), S::LU(8), S::LU(0, 8, 16, 24), R(4, 0));
      a_.EmitDestSrc(Op::kUToF, D::R(5), S::R(5));
      a_.EmitDestSrcSrc(Op::kMul, D::R(5), S::R(5), S::LU(0x3B808081));
      if (F(dest) == F::k_8_8_8_8_GAMMA && o_.gamma_render_target_as_unorm16) {
        // Only red, green and blue are decoded, matching the encoding in PackSource. r3.zw can be
        // scratch because any sample loaded into r3 has been packed by now.
        for (uint32_t c = 0; c < 3; ++c) {
          DxbcShaderTranslator::EmitPwlGammaToLinear(a_, {5, c}, {5, c}, true, {3, 2}, {3, 3});
        }
      }
      break;
    case F::k_2_10_10_10:
    case F::k_2_10_10_10_AS_10_10_10_10:
      U3(Op::kUBfe, D::R(5), S::LU(10, 10, 10, 2), S::LU(0, 10, 20, 30), R(4, 0));
      a_.EmitDestSrc(Op::kUToF, D::R(5), S::R(5));
      a_.EmitDestSrcSrc(Op::kMul, D::R(5), S::R(5), S::LU(0x3A802008, 0x3A802008, 0x3A802008, 0x3EAAAAAB));
      break;
    case F::k_2_10_10_10_FLOAT:
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (uint32_t c = 0; c < 3; ++c) {
        // The three colour codes start at bits 0, 10 and 20 of r4.x. Each is expanded separately,
        // and alpha comes from the top two bits below.
        DxbcShaderTranslator::EmitFloat7e3To32(a_, D::R(5, 1u << c), {4, 0}, 10 * c, {3, 2}, {3, 3});
      }
      U2(Op::kUShR, D::R(5, kW), R(4, 0), S::LU(30));
      a_.EmitDestSrc(Op::kUToF, D::R(5, kW), R(5, 3));
      a_.EmitDestSrcSrc(Op::kMul, D::R(5, kW), R(5, 3), S::LU(0x3EAAAAAB));
      break;
    case F::k_16_16:
    case F::k_16_16_FLOAT:
      // The target is an integer one, so the 16-bit halves are written as they are, whether the
      // guest reads them as fixed point or float.
      U3(Op::kUBfe, D::R(5, kX | kY), S::LU(16), S::LU(0, 16, 0, 0), R(4, 0));
      a_.EmitMov(D::R(5, kZ | kW), S::LU(0));
      break;
    case F::k_16_16_16_16:
    case F::k_16_16_16_16_FLOAT:
      // The swizzle feeds r4.x to red and green and r4.y to blue and alpha, while the offsets pick
      // the low and high half of each.
      U3(Op::kUBfe, D::R(5), S::LU(16), S::LU(0, 16, 0, 16), S::R(4, DxbcSwizzle(0, 0, 1, 1)));
      break;
    case F::k_32_32_FLOAT:
      a_.EmitMov(D::R(5, kX | kY), S::R(4));
      a_.EmitMov(D::R(5, kZ | kW), S::LU(0));
      break;
    default:
      a_.EmitMov(D::R(5, kX), R(4, 0));
      a_.EmitMov(D::R(5, kY | kZ | kW), S::LU(0));
      break;
  }
  a_.EmitMov(D::O(0), S::R(5));
}

// Writes depth, and stencil when the shader can export it. Equal depth formats skip the 24-bit
// form, so no host precision is lost; other sources are rebuilt from the guest's bits, with the
// host depth preferred where the mode supplies one.
void TransferShaderWriter::DepthOutput() {
  const uint32_t dest = key_.dest_format();
  const uint32_t source_msaa = key_.source_msaa_samples();
  if (source_is_depth_ && key_.source_format() == dest) {
    // The same depth format: the host depth itself.
    SourceAddress(cb_address_, source_msaa, false, false, 0);
    Load(2, kX, srv_depth_, source_msaa);
    a_.EmitMov(D::ODepth(), R(2, 0));
    if (writes_stencil_ref_) {
      Load(2, kY, srv_stencil_, source_msaa);
      a_.EmitMov(D::Indexed(DxbcOperandType::kOutputStencilRef, kX, 0), R(2, 1));
    }
    return;
  }
  SourceWords();
  // r5.x = the depth of the guest's 24 bits (r4.x bits 8-31) in the destination's host form.
  if (dest == uint32_t(DepthRenderTargetFormat::kD24FS8)) {
    DxbcShaderTranslator::EmitFloat20e4To32(a_, D::R(5, kX), {4, 0}, 8, {5, 2}, {5, 3}, true);
  } else {
    // Adding the top bit to the 24-bit value stretches 0..0xFFFFFF to 0..0x1000000 before scaling
    // by 2^-24. That makes 0xFFFFFF exactly 1.0 and leaves 0 at 0.0, and every sum still fits a
    // float exactly.
    U2(Op::kUShR, D::R(5, kX), R(4, 0), S::LU(8));
    U2(Op::kUShR, D::R(5, kY), R(5, 0), S::LU(23));
    U2(Op::kIAdd, D::R(5, kX), R(5, 0), R(5, 1));
    a_.EmitDestSrc(Op::kUToF, D::R(5, kX), R(5, 0));
    a_.EmitDestSrcSrc(Op::kMul, D::R(5, kX), R(5, 0), S::LU(0x33800000));
  }
  if (mode_ == TransferMode::kColorAndHostDepthToDepth || mode_ == TransferMode::kDepthAndHostDepthToDepth) {
    // The host depth, where it still is the guest's depth, keeps its precision.
    if (key_.host_depth_source_is_copy()) {
      // The copy is a linear buffer in EDRAM order: tile by tile, then row by row, addressed by
      // the destination's own position with no offset. At scale 1, tile 2, row 3, column 5 is
      // element 2 * 1280 + 3 * 80 + 5 = 2805.
      U3(Op::kIMAd, D::R(3, kX), R(0, 2), S::LU(80 * sx_), R(0, 1));
      U3(Op::kIMAd, D::R(3, kX), R(0, 0), S::LU(80 * sx_ * 16 * sy_), R(3, 0));
      a_.EmitDxbcInstructionB(D::R(3, kX), R(3, 0), S::T(srv_host_depth_, 3));
    } else {
      // Runs the address calculation again with the host depth's own constant and sample count.
      // The converted depth in r5.x and the guest word in r4.x are not touched by it.
      SourceAddress(cb_host_depth_address_, key_.host_depth_source_msaa_samples(), false, false, 0);
      Load(3, kX, srv_host_depth_, key_.host_depth_source_msaa_samples());
    }
    // Packs the host depth the way the guest would store it and compares that with the guest's
    // current 24 bits. If they match, the guest hasn't changed the value and the more precise r3.x
    // is used; if other data was written there, the codes differ and r5.x stays. The packing comes
    // first because it uses r5.z as scratch, which the next instruction fills with the guest's
    // code.
    PackDepth(dest, {5, 1}, {3, 0}, {5, 2});
    U2(Op::kUShR, D::R(5, kZ), R(4, 0), S::LU(8));
    U2(Op::kIEq, D::R(5, kY), R(5, 1), R(5, 2));
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(5, kX), R(5, 1), R(3, 0), R(5, 0));
    ++stat_.movc_instruction_count;
  }
  a_.EmitMov(D::ODepth(), R(5, 0));
  if (writes_stencil_ref_) {
    U2(Op::kAnd, D::Indexed(DxbcOperandType::kOutputStencilRef, kX, 0), R(4, 0), S::LU(0xFF));
  }
}

// Transfers one stencil bit per draw for devices where the shader can't export stencil. Samples
// whose selected bit is 0 are discarded and keep their old stencil; the survivors have the bit
// written by the fixed-function replace set up in FillTransferPipelineDesc.
void TransferShaderWriter::StencilBitOutput() {
  if (source_is_depth_) {
    SourceAddress(cb_address_, key_.source_msaa_samples(), false, swap_halves_, 0);
    Load(4, kY, srv_stencil_, key_.source_msaa_samples());
    // The stencil is loaded through y, as in SourceWords, and moved to x, where the test expects
    // the word from either kind of source.
    a_.EmitMov(D::R(4, kX), R(4, 1));
  } else {
    SourceWords();
  }
  U2(Op::kAnd, D::R(4, kX), R(4, 0), S::CB(cb_stencil_mask_, 0, 0).Select(0));
  a_.EmitSingleSrc(Op::kDiscard, R(4, 0), false);
}

// Emits declarations, the destination's EDRAM position, the output code and the return, then wraps
// the finished code. Code and statistics accumulate in the object, so one writer serves one call.
void TransferShaderWriter::Write(std::vector<uint32_t>& words) {
  Declare();
  // r0.xy = destination pixel; r1.xy = position in its tile; r0.x = tile, r0.y = EDRAM 32-bit column, r0.z = row.
  a_.EmitDestSrc(Op::kFToU, D::R(2, kX | kY), S::V(0));
  const uint32_t dest_msaa = key_.dest_msaa_samples();
  const uint32_t tile_width = ((80 * sx_) >> (dest64_ ? 1 : 0)) >> (dest_msaa == 2 ? 1 : 0);
  const uint32_t tile_height = (16 * sy_) >> (dest_msaa ? 1 : 0);
  UDiv(D::R(0, kX), D::R(1, kX), R(2, 0), S::LU(tile_width));
  UDiv(D::R(0, kY), D::R(1, kY), R(2, 1), S::LU(tile_height));
  // r0.z holds the destination pitch just long enough to turn the tile row and column into a tile
  // number; the row within the tile replaces it below.
  U2(Op::kAnd, D::R(0, kZ), S::CB(cb_address_, 1, 0).Select(0), S::LU(0x3FF));
  U3(Op::kIMAd, D::R(0, kX), R(0, 1), R(0, 2), R(0, 0));
  const S sample = S::V(1).Select(0);
  // Sample bit 0 is the horizontal half and bit 1 the vertical one: sample 3 of pixel (5, 2) in a
  // tile is column 11, row 5. SourceAddress undoes this for a 4x source.
  if (dest_msaa == 2) {
    U2(Op::kAnd, D::R(0, kW), sample, S::LU(1));
    U3(Op::kIMAd, D::R(0, kY), R(1, 0), S::LU(2), R(0, 3));
    U2(Op::kUShR, D::R(0, kW), sample, S::LU(1));
    U3(Op::kIMAd, D::R(0, kZ), R(1, 1), S::LU(2), R(0, 3));
  } else if (dest_msaa == 1) {
    // The guest's top sample is the host's sample 1 on real 2x targets, 0 of samples 0 and 3 on emulated ones.
    U2(o_.msaa_2x_supported ? Op::kXOr : Op::kUShR, D::R(0, kW), sample, S::LU(1));
    a_.EmitMov(D::R(0, kY), R(1, 0));
    U3(Op::kIMAd, D::R(0, kZ), R(1, 1), S::LU(2), R(0, 3));
  } else {
    // The swizzle shifts the pair by one component, giving r0.y = r1.x and r0.z = r1.y in a single
    // move.
    a_.EmitMov(D::R(0, kY | kZ), S::R(1, DxbcSwizzle(0, 0, 1, 1)));
  }
  // Comes after the sample bit was added, because samples of a 64bpp target are interleaved in
  // 64-bit units, two columns each.
  if (dest64_) U2(Op::kIShL, D::R(0, kY), R(0, 1), S::LU(1));
  switch (output_) {
    case TransferOutput::kColor:
      ColorOutput();
      break;
    case TransferOutput::kDepth:
      DepthOutput();
      break;
    case TransferOutput::kStencilBit:
      StencilBitOutput();
      break;
  }
  a_.EmitNoOperands(Op::kRet);
  Container(words);
}

// Describes the finished code to the runtime: resources, constant buffers and signatures. It uses
// the same ids and registers as Declare, and the same conditions for leaving a binding out.
void TransferShaderWriter::Container(std::vector<uint32_t>& words) {
  static constexpr DxbcRdefType kTypes[] = {{0, 19, 1, 1, 0, "dword"}};
  static constexpr DxbcRdefVariable kStencilMask[] = {{"ziv_transfer_stencil_mask", 0, 4, 0, true}};
  static constexpr DxbcRdefVariable kAddress[] = {{"ziv_transfer_address", 0, 4, 0, true}};
  static constexpr DxbcRdefVariable kHostDepthAddress[] = {{"ziv_transfer_host_depth_address", 0, 4, 0, true}};
  DxbcRdefConstantBuffer buffers[3];
  DxbcRdefBinding bindings[7];
  uint32_t buffer_count = 0, binding_count = 0;
  auto texture = [&](const char* name, uint32_t id, uint32_t reg, uint32_t msaa, bool uint_type, bool buffer) {
    if (id == ~0u) return;
    uint32_t dimension = buffer ? 1 : (msaa ? 6 : 4);
    // The type, dimension and sample count fields follow D3D's reflection numbering, where a plain
    // 2D texture has a sample count of ~0 and a multisampled one or a buffer 0.
    bindings[binding_count++] = {name, 2, uint_type ? 4u : 5u, dimension, buffer || msaa ? 0u : ~0u,
                                 reg,  1, buffer ? 0u : 0xCu,  0,         id};
  };
  texture("ziv_transfer_color", srv_color_, 0, key_.source_msaa_samples(), IsColorReadAsUint(key_.source_format()),
          false);
  texture("ziv_transfer_depth", srv_depth_, 1, key_.source_msaa_samples(), false, false);
  texture("ziv_transfer_stencil", srv_stencil_, 2, key_.source_msaa_samples(), true, false);
  texture("ziv_transfer_host_depth", srv_host_depth_, 3, key_.host_depth_source_msaa_samples(),
          key_.host_depth_source_is_copy(), key_.host_depth_source_is_copy());
  auto cbuffer = [&](const char* name, const DxbcRdefVariable* variable, uint32_t id, uint32_t reg) {
    if (id == ~0u) return;
    // Each buffer holds a single dword but is described with 16 bytes, the size of one whole
    // constant register.
    buffers[buffer_count++] = {name, variable, 1, 16};
    bindings[binding_count++] = {name, 0, 0, 0, 0, reg, 1, 0, 0, id};
  };
  cbuffer("ziv_transfer_stencil_mask", kStencilMask, cb_stencil_mask_, 0);
  cbuffer("ziv_transfer_address", kAddress, cb_address_, 1);
  cbuffer("ziv_transfer_host_depth_address", kHostDepthAddress, cb_host_depth_address_, 2);
  DxbcRdef rdef;
  rdef.program_type = 0xFFFF;
  rdef.types = kTypes;
  rdef.type_count = 1;
  rdef.constant_buffers = buffers;
  rdef.constant_buffer_count = buffer_count;
  rdef.bindings = bindings;
  rdef.binding_count = binding_count;
  DxbcSignatureElement inputs[2] = {
      {"SV_Position", 0, uint32_t(DxbcName::kPosition), C::kFloat32, 0, kDxbcMaskAll, kX | kY},
      {"SV_SampleIndex", 0, uint32_t(DxbcName::kSampleIndex), C::kUInt32, 1, kX, kX},
  };
  DxbcSignatureElement outputs[2];
  size_t count = 0;
  if (output_ == TransferOutput::kColor) {
    outputs[count++] = {"SV_Target",  0, 0, IsColorReadAsUint(key_.dest_format()) ? C::kUInt32 : C::kFloat32, 0,
                        kDxbcMaskAll, 0};
  } else if (output_ == TransferOutput::kDepth) {
    // Depth and stencil reference are not numbered outputs, so their register is ~0, and the last
    // field marks the three components that are not written.
    outputs[count++] = {"SV_Depth", 0, kNameDepth, C::kFloat32, ~0u, kX, 0b1110};
    if (writes_stencil_ref_) outputs[count++] = {"SV_StencilRef", 0, kNameStencilRef, C::kUInt32, ~0u, kX, 0b1110};
  }
  stat_.temp_register_count = 6;
  WriteShaderContainer(words, rdef, inputs, key_.dest_msaa_samples() ? 2 : 1, outputs, count, kDxbcVersionPixel51,
                       code_, stat_, writes_stencil_ref_ ? kFeatureStencilRef : 0);
}

}  // namespace

void GenerateTransferPixelShader(TransferKey key, const TransferShaderOptions& options,
                                 std::vector<uint32_t>& words_out) {
  TransferShaderWriter(key, options).Write(words_out);
}

namespace {

// Turns the guest's sample setting into the host's sample count: 0, 1 and 2 become 1, 2 and 4
// samples, except for 2x without host support.
void SetDestinationSamples(D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc, uint32_t msaa_samples, bool msaa_2x_supported) {
  desc.SampleMask = UINT_MAX;
  desc.SampleDesc.Count = 1u << msaa_samples;
  if (msaa_samples == 1 && !msaa_2x_supported) {
    // Samples 0 and 3 of a 4x target stand for the guest's two.
    desc.SampleDesc.Count = 4;
    // Masking off samples 1 and 2 keeps the shader's invocations for them from writing; only 0 and
    // 3 carry guest data, and the shader's sample >> 1 turns those into rows 0 and 1.
    desc.SampleMask = 0b1001;
  }
}

}  // namespace

// Gives the view format that the shader's output has to match. Formats moved as raw bits use
// integer views, so float bit patterns, NaNs included, pass unchanged; a format not listed gives
// DXGI_FORMAT_UNKNOWN.
DXGI_FORMAT GetTransferColorOutputFormat(uint32_t dest_format, bool gamma_render_target_as_unorm16) {
  switch (F(dest_format)) {
    case F::k_8_8_8_8:
      return DXGI_FORMAT_R8G8B8A8_UNORM;
    case F::k_8_8_8_8_GAMMA:
      // The 16-bit target holds linear values and the 8-bit one the gamma codes, so the option
      // must be the one the shader was generated with.
      return gamma_render_target_as_unorm16 ? DXGI_FORMAT_R16G16B16A16_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM;
    case F::k_2_10_10_10:
    case F::k_2_10_10_10_AS_10_10_10_10:
      return DXGI_FORMAT_R10G10B10A2_UNORM;
    case F::k_2_10_10_10_FLOAT:
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case F::k_16_16:
    case F::k_16_16_FLOAT:
      return DXGI_FORMAT_R16G16_UINT;
    case F::k_16_16_16_16:
    case F::k_16_16_16_16_FLOAT:
      return DXGI_FORMAT_R16G16B16A16_UINT;
    case F::k_32_FLOAT:
      return DXGI_FORMAT_R32_UINT;
    case F::k_32_32_FLOAT:
      return DXGI_FORMAT_R32G32_UINT;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// Replaces all of `desc`, which afterwards points into `pixel_shader` and `position_element`; both
// must stay alive and unchanged until the pipeline is created. The vertex shader is a static and
// outlives it.
void FillTransferPipelineDesc(TransferKey key, const TransferShaderOptions& options, bool depth_not_equal_test,
                              ID3D12RootSignature* root_signature, const std::vector<uint32_t>& pixel_shader,
                              const D3D12_INPUT_ELEMENT_DESC* position_element, uint32_t stencil_bit,
                              D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
  desc = {};
  const std::vector<uint32_t>& vertex_shader = GetTransferVertexShader();
  desc.pRootSignature = root_signature;
  desc.VS = {vertex_shader.data(), vertex_shader.size() * 4};
  desc.PS = {pixel_shader.data(), pixel_shader.size() * 4};
  desc.InputLayout = {position_element, 1};
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  SetDestinationSamples(desc, key.dest_msaa_samples(), options.msaa_2x_supported);
  const TransferOutput output = kTransferModes[uint32_t(key.mode())].output;
  const DXGI_FORMAT depth_format = key.dest_format() == uint32_t(DepthRenderTargetFormat::kD24FS8)
                                       ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT
                                       : DXGI_FORMAT_D24_UNORM_S8_UINT;
  D3D12_DEPTH_STENCIL_DESC& ds = desc.DepthStencilState;
  auto stencil_faces = [&](D3D12_STENCIL_OP depth_fail) {
    // With culling off a triangle may face either way, so both faces get the same operations. The
    // comparison always passes, and replace writes the reference from the shader or from the
    // command list.
    for (D3D12_DEPTH_STENCILOP_DESC* face : {&ds.FrontFace, &ds.BackFace}) {
      face->StencilFailOp = D3D12_STENCIL_OP_KEEP;
      face->StencilDepthFailOp = depth_fail;
      face->StencilPassOp = D3D12_STENCIL_OP_REPLACE;
      face->StencilFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    }
  };
  switch (output) {
    case TransferOutput::kColor:
      desc.NumRenderTargets = 1;
      desc.RTVFormats[0] = GetTransferColorOutputFormat(key.dest_format(), options.gamma_render_target_as_unorm16);
      desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
      break;
    case TransferOutput::kDepth:
      desc.DSVFormat = depth_format;
      ds.DepthEnable = TRUE;
      ds.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
      // The not-equal test drops samples that already have the right depth and thereby leaves
      // their stored depth alone.
      ds.DepthFunc = depth_not_equal_test ? D3D12_COMPARISON_FUNC_NOT_EQUAL : D3D12_COMPARISON_FUNC_ALWAYS;
      if (options.use_stencil_reference_output) {
        ds.StencilEnable = TRUE;
        ds.StencilReadMask = 0;
        ds.StencilWriteMask = 0xFF;
        // Samples whose depth is already equal still take the stencil.
        stencil_faces(depth_not_equal_test ? D3D12_STENCIL_OP_REPLACE : D3D12_STENCIL_OP_KEEP);
      }
      break;
    case TransferOutput::kStencilBit:
      desc.DSVFormat = depth_format;
      ds.StencilEnable = TRUE;
      ds.StencilReadMask = 0;
      // `stencil_bit` has to be 0 to 7, as a larger value is cut off to a write mask of 0. Bit 3
      // gives 0x08, and the other seven bits stay as they are. Depth stays disabled from the
      // zeroed description, so these passes don't change it.
      ds.StencilWriteMask = uint8_t(1u << stencil_bit);
      stencil_faces(D3D12_STENCIL_OP_KEEP);
      break;
  }
}

const std::vector<uint32_t>& GetFloat32ClearVertexShader() {
  // Built on the first call and kept for the life of the process; the language makes this
  // initialisation run once even if several threads arrive together.
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kGlobalFlagRefactoringAllowed);
    a.EmitDclInputSgv(D::Indexed(DxbcOperandType::kInput, kX, 1, 0), DxbcName::kVertexID);
    a.EmitDclOutputSiv(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 0), DxbcName::kPosition);
    a.EmitDclTemps(1);
    // Vertices 0, 1, 2 at (-1, -1), (3, -1), (-1, 3): the viewport and more.
    a.EmitDestSrcSrc(Op::kIShL, D::R(0, kX), S::V(0, kDxbcSwizzleXXXX), S::LU(1), false, 0b11);
    a.EmitMov(D::R(0, kY), S::V(0, kDxbcSwizzleXXXX));
    a.EmitDestSrcSrc(Op::kAnd, D::R(0, kX | kY), S::R(0), S::LU(2), false, 0b11);
    a.EmitDestSrc(Op::kUToF, D::R(0, kX | kY), S::R(0));
    a.EmitDestSrcSrcSrc(Op::kMAd, D::O(0, kX | kY), S::R(0), S::LF(2.0f), S::LF(-1.0f));
    a.EmitMov(D::O(0, kZ | kW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
    a.EmitNoOperands(Op::kRet);
    stat.temp_register_count = 1;
    const DxbcSignatureElement input = {"SV_VertexID", 0, uint32_t(DxbcName::kVertexID), C::kUInt32, 0, kX, kX};
    const DxbcSignatureElement output = {"SV_Position", 0, uint32_t(DxbcName::kPosition), C::kFloat32, 0,
                                         kDxbcMaskAll,  0};
    DxbcRdef rdef;
    rdef.program_type = 0xFFFE;
    std::vector<uint32_t> words;
    WriteShaderContainer(words, rdef, &input, 1, &output, 1, kDxbcVersionVertex51, code, stat);
    return words;
  }();
  return shader;
}

const std::vector<uint32_t>& GetFloat32ClearPixelShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kGlobalFlagRefactoringAllowed);
    a.EmitDclConstantBuffer(0, 0, 0, 1, false);
    a.EmitDclOutput(D::O(0));
    // The clear value is two integers copied to the integer target, so the float bits written are
    // exactly those in the constants. A one-component target ignores the second.
    a.EmitMov(D::O(0, kX | kY), S::CB(0, 0, 0, DxbcSwizzle(0, 1, 0, 0)));
    a.EmitMov(D::O(0, kZ | kW), S::LU(0));
    a.EmitNoOperands(Op::kRet);
    static constexpr DxbcRdefType kTypes[] = {{1, 19, 1, 2, 0, "uint2"}};
    static constexpr DxbcRdefVariable kValue[] = {{"ziv_clear_value", 0, 8, 0, true}};
    static constexpr DxbcRdefConstantBuffer kBuffers[] = {{"ziv_clear_cbuffer", kValue, 1, 16}};
    static constexpr DxbcRdefBinding kBindings[] = {{"ziv_clear_cbuffer", 0, 0, 0, 0, 0, 1, 0, 0, 0}};
    DxbcRdef rdef;
    rdef.program_type = 0xFFFF;
    rdef.types = kTypes;
    rdef.type_count = 1;
    rdef.constant_buffers = kBuffers;
    rdef.constant_buffer_count = 1;
    rdef.bindings = kBindings;
    rdef.binding_count = 1;
    // The position is listed to match the vertex shader's output, with no component marked as
    // read.
    const DxbcSignatureElement input = {"SV_Position", 0, uint32_t(DxbcName::kPosition), C::kFloat32, 0,
                                        kDxbcMaskAll,  0};
    const DxbcSignatureElement output = {"SV_Target", 0, 0, C::kUInt32, 0, kDxbcMaskAll, 0};
    std::vector<uint32_t> words;
    WriteShaderContainer(words, rdef, &input, 1, &output, 1, kDxbcVersionPixel51, code, stat);
    return words;
  }();
  return shader;
}

ID3D12RootSignature* CreateFloat32ClearRootSignature(ID3D12Device* device) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Two values are used; vkd3d gives the shader's whole 16-byte buffer to the push constants.
  parameter.Constants = {0, 0, 4};
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  // No input layout flag is set, because the vertex shader takes nothing but the vertex index.
  D3D12_ROOT_SIGNATURE_DESC desc = {1, &parameter, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  return CreateRootSignatureOnDevice(device, desc);
}

// Needs a root signature with the layout made by CreateFloat32ClearRootSignature and a draw of
// three vertices. Depth and stencil stay off from the zeroed description.
ID3D12PipelineState* CreateFloat32ClearPipeline(ID3D12Device* device, ID3D12RootSignature* root_signature,
                                                bool is_32_32, uint32_t msaa_samples, bool msaa_2x_supported) {
  const std::vector<uint32_t>& vs = GetFloat32ClearVertexShader();
  const std::vector<uint32_t>& ps = GetFloat32ClearPixelShader();
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_signature;
  desc.VS = {vs.data(), vs.size() * 4};
  desc.PS = {ps.data(), ps.size() * 4};
  desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = 1;
  desc.RTVFormats[0] = is_32_32 ? DXGI_FORMAT_R32G32_UINT : DXGI_FORMAT_R32_UINT;
  SetDestinationSamples(desc, msaa_samples, msaa_2x_supported);
  ID3D12PipelineState* pipeline = nullptr;
  // Failure is reported as a null pointer; on success the caller holds the reference to the new
  // pipeline.
  if (FAILED(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) return nullptr;
  return pipeline;
}

// Passes two-component positions straight through, so the vertex buffer must already be in clip
// space.
const std::vector<uint32_t>& GetTransferVertexShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kGlobalFlagRefactoringAllowed);
    a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0));
    a.EmitDclOutputSiv(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 0), DxbcName::kPosition);
    a.EmitMov(D::O(0, kX | kY), S::V(0));
    a.EmitMov(D::O(0, kZ | kW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
    a.EmitNoOperands(Op::kRet);
    DxbcRdef rdef;
    rdef.program_type = 0xFFFE;
    // The input element given to FillTransferPipelineDesc has to carry this semantic, POSITION
    // with index 0, or the pipeline can't link its layout to the shader.
    const DxbcSignatureElement input = {"POSITION", 0, 0, C::kFloat32, 0, kX | kY, kX | kY};
    const DxbcSignatureElement output = {"SV_Position", 0, uint32_t(DxbcName::kPosition), C::kFloat32, 0,
                                         kDxbcMaskAll,  0};
    std::vector<uint32_t> words;
    WriteShaderContainer(words, rdef, &input, 1, &output, 1, kDxbcVersionVertex51, code, stat);
    return words;
  }();
  return shader;
}

}  // namespace ziv::graphics::d3d12
