/*
 * Writes the swap's compute shaders instruction by instruction into a word vector, wraps each in a
 * DXBC container and fills the root signature layouts they are bound with. The two Make functions
 * emit declarations, then the bounds check, then the per-pixel work, and finally pass code,
 * statistics and a binding list to BuildContainer. The registers of the generated program are the
 * state shared between emit calls, so the order of the calls is the order of execution, and a
 * register may be reused only once its last reader has been emitted. The public getters cache the
 * finished bytes, and a caller has to pair each shader with its own layout.
 */
#include "graphics/d3d12/swap_shaders.h"

#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

namespace ziv::graphics::d3d12 {

namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;

constexpr uint32_t kX = kDxbcMaskX, kY = kDxbcMaskY, kZ = kDxbcMaskZ, kW = kDxbcMaskW;
constexpr uint32_t kXY = kX | kY, kYZ = kY | kZ, kZW = kZ | kW, kXYZ = kX | kY | kZ;

// D3D_SHADER_INPUT_TYPE, D3D_RESOURCE_RETURN_TYPE and D3D_SRV_DIMENSION values of the RDEF bindings.
constexpr uint32_t kInputCbuffer = 0, kInputTexture = 2, kInputUavTyped = 4;
constexpr uint32_t kReturnUNorm = 1, kReturnUInt = 4, kReturnFloat = 5;
constexpr uint32_t kDimensionBuffer = 1, kDimensionTexture2D = 4;
constexpr uint32_t kTextureComponents = 0xC;  // D3D_SIF_TEXTURE_COMPONENTS: four-component returns

// One resource as the container's reflection data describes it. For a constant buffer
// BuildContainer ignores return_type and dimension and writes zeros instead.
struct Binding {
  const char* name;
  uint32_t input_type, return_type, dimension, bind_point, id;
};

// Takes finished code and statistics, so everything must be emitted and the temp count set before
// the call. A constant_count of 0 means the shader declares no constant buffer.
std::vector<uint8_t> BuildContainer(const std::vector<uint32_t>& code, const DxbcStatistics& stat,
                                    std::span<const Binding> bindings, uint32_t constant_count) {
  // Room for four bindings, and the loop doesn't check the count; both callers pass three. A
  // longer list needs a larger array.
  DxbcRdefBinding rdef_bindings[4];
  uint32_t count = 0;
  for (const Binding& b : bindings) {
    const bool texture = b.input_type != kInputCbuffer;
    rdef_bindings[count++] = {b.name,
                              b.input_type,
                              texture ? b.return_type : 0,
                              texture ? b.dimension : 0,
                              texture ? UINT32_MAX : 0,
                              b.bind_point,
                              1,
                              texture ? kTextureComponents : 0,
                              0,
                              b.id};
  }
  DxbcRdefType type = {1, 19, 1, uint16_t(constant_count), 0, "uint4"};
  // Four bytes a constant: a count of 4 gives 16 bytes, which fills the 16-byte buffer described
  // next and fits the type name uint4.
  DxbcRdefVariable variable = {"constants", 0, constant_count * 4, 0, true};
  DxbcRdefConstantBuffer cb = {"constants", &variable, 1, 16};
  // The description only points at the locals above, so the container has to be built before this
  // function returns.
  DxbcRdef rdef;
  rdef.program_type = 0x4353;
  rdef.types = &type;
  // With no constants the type and buffer descriptions are still filled in, but zero counts keep
  // them out of the container.
  rdef.type_count = constant_count ? 1 : 0;
  rdef.constant_buffers = &cb;
  rdef.constant_buffer_count = constant_count ? 1 : 0;
  rdef.bindings = rdef_bindings;
  rdef.binding_count = count;
  const std::vector<uint32_t> words = DxbcBuildComputeContainer(rdef, code, stat);
  // The container comes as 32-bit words, while the callers keep bytes; the copy retains the words'
  // memory order.
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
  return std::vector<uint8_t>(bytes, bytes + words.size() * 4);
}

// Leaves the threads outside width x height (in r0.xy as integers); the thread's pixel goes to r0.xy.
void EmitPixelBoundsCheck(DxbcCodeWriter& a) {
  // Thread groups are 16x8, so a group at the right or bottom border can reach past the image.
  // With a width of 1000, the group spanning x 992 to 1007 has threads 1000 to 1007 return here.
  // The comparison is greater-or-equal because the last valid coordinate is size - 1.
  a.EmitDestSrcSrc(Op::kUGE, D::R(0, kXY), S::VThreadID(), S::R(0), false, 3);
  // Comparisons yield all ones or zero for each component, so a bitwise OR is enough to merge the
  // two axes into one condition.
  a.EmitDestSrcSrc(Op::kOr, D::R(0, kX), S::R(0).Select(0), S::R(0).Select(1), false, 3);
  a.EmitSingleSrc(Op::kRetC, S::R(0).Select(0), true);
  a.EmitMov(D::R(0, kXY), S::VThreadID());
}

// Both ramp kinds share the declarations, the texel load and the store; `pwl` picks the lookup in
// between and `luma_output` what goes into alpha. These are choices made while emitting, so the
// generated program has no branch for them.
std::vector<uint8_t> MakeGammaRampShader(bool pwl, bool luma_output) {
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  constexpr uint32_t kTemps = 6;
  // The same slot t0 is typed by ramp kind: the table is read as normalized fields that can be
  // output directly, the PWL ramp as raw integers that are converted to float after the lookup.
  a.EmitDclResource(DxbcResourceDimension::kBuffer, pwl ? DxbcReturnType::kUInt : DxbcReturnType::kUNorm, 0, 0, 0);
  a.EmitDclResource(DxbcResourceDimension::kTexture2D, DxbcReturnType::kFloat, 1, 1, 1);
  a.EmitDclUavTyped(DxbcResourceDimension::kTexture2D, DxbcReturnType::kFloat, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kXY, 0));
  a.EmitDclTemps(kTemps);
  a.EmitDclThreadGroup(kSwapThreadGroupWidth, kSwapThreadGroupHeight, 1);

  // The size comes from the target, which is width x height: an 8-byte block of root constants is narrower than
  // the smallest constant buffer a shader can declare (16 bytes), which the host's push-constant range rejects.
  a.EmitDestSrcSrc(Op::kResInfo, D::R(0, kXY), S::LU(0), S::U(0, 0), false, 1);
  // The size query returns floats here, while the bounds check compares integers.
  a.EmitDestSrc(Op::kFToU, D::R(0, kXY), S::R(0));
  EmitPixelBoundsCheck(a);
  // r1 = the front-buffer texel (mip 0).
  a.EmitMov(D::R(0, kZW), S::LU(0));
  // The address register carries the pixel in xy and the zeros just written in zw, so the load
  // reads mip 0.
  a.EmitDxbcInstructionB(D::R(1), S::R(0), S::T(1, 1));
  // Saturating keeps the lookups inside the ramp: without it a channel above 1.0 would index past
  // entry 255 of the table or row 127 of the PWL ramp.
  a.EmitMov(D::R(1, kXYZ), S::R(1), true);
  if (!pwl) {
    // r2.xyz = the entry index of each channel.
    a.EmitDestSrcSrcSrc(Op::kMAd, D::R(2, kXYZ), S::R(1), S::LF(255.0f), S::LF(0.5f));
    // The conversion truncates, so the 0.5 added before it turns it into rounding to nearest: 0.5
    // gives 127.5 + 0.5 = 128, and 1.0 gives 255.5, which becomes 255.
    a.EmitDestSrc(Op::kFToU, D::R(2, kXYZ), S::R(2));
    // Red is the entry's bits 20-29 (z of the unorm view), green 10-19, blue 0-9.
    a.EmitDxbcInstructionB(D::R(1, kX), S::R(2).Select(0), S::T(0, 0).Select(2));
    a.EmitDxbcInstructionB(D::R(1, kY), S::R(2).Select(1), S::T(0, 0).Select(1));
    a.EmitDxbcInstructionB(D::R(1, kZ), S::R(2).Select(2), S::T(0, 0).Select(0));
  } else {
    // r2.xyz = the position among the 128 points (0 to 127), r3.xyz its row element (row * 3 + channel), r2.xyz
    // then the fraction to the next point.
    a.EmitDestSrcSrc(Op::kMul, D::R(2, kXYZ), S::R(1), S::LF(127.0f));
    // Rounding down separates row and fraction. A channel of 0.5 is position 63.5, so row 63 and
    // fraction 0.5; 1.0 is position 127 exactly, so the last row with fraction 0, and no row
    // beyond it is needed.
    a.EmitDestSrc(Op::kRoundNI, D::R(3, kXYZ), S::R(2));
    a.EmitDestSrcSrc(Op::kAdd, D::R(2, kXYZ), S::R(2), -S::R(3));
    a.EmitDestSrc(Op::kFToU, D::R(3, kXYZ), S::R(3));
    // A row is three consecutive elements, one a channel. Row 63 gives 189 for red, 190 for green
    // and 191 for blue.
    a.EmitDestSrcSrcSrc(Op::kIMAd, D::R(3, kXYZ), S::R(3), S::LU(3), S::LU(0, 1, 2, 0), false, 7);
    // {base, delta}: red in r4.xy, green in r4.zw, blue in r5.xy.
    a.EmitDxbcInstructionB(D::R(4, kXY), S::R(3).Select(0), S::T(0, 0));
    // The swizzle moves the element's x and y into the z and w lanes, which are the ones the mask
    // writes; green therefore shares r4 with red without overwriting it.
    a.EmitDxbcInstructionB(D::R(4, kZW), S::R(3).Select(1), S::T(0, 0).Swizzle(DxbcSwizzle(0, 0, 0, 1)));
    a.EmitDxbcInstructionB(D::R(5, kXY), S::R(3).Select(2), S::T(0, 0));
    // r3.xyz = bases, r1.xyz = deltas; (base + delta * fraction) / 0xFFC0, the 16-bit value of 1.0.
    a.EmitMov(D::R(3, kXY), S::R(4).Swizzle(DxbcSwizzle(0, 2, 0, 0)));
    a.EmitMov(D::R(3, kZ), S::R(5).Select(0));
    // r1 can take the deltas now because the colour it held lives on only as the row and fraction
    // computed above.
    a.EmitMov(D::R(1, kXY), S::R(4).Swizzle(DxbcSwizzle(1, 3, 1, 1)));
    a.EmitMov(D::R(1, kZ), S::R(5).Select(1));
    a.EmitDestSrc(Op::kUToF, D::R(3, kXYZ), S::R(3));
    a.EmitDestSrc(Op::kUToF, D::R(1, kXYZ), S::R(1));
    a.EmitDestSrcSrcSrc(Op::kMAd, D::R(1, kXYZ), S::R(1), S::R(2), S::R(3));
    // For the reset ramp at 0.5, row 63 has base 32448 and delta 512, so (32448 + 512 * 0.5) /
    // 65472 is about 0.4995. Saturation catches ramps whose base plus delta goes past 65472.
    a.EmitDestSrcSrc(Op::kMul, D::R(1, kXYZ), S::R(1), S::LF(1.0f / 65472.0f), true);
  }
  if (luma_output) {
    // The fourth lane repeats blue with weight 0. The source texel's alpha is still in r1.w at
    // this point and is kept out of the sum this way.
    a.EmitDp4(D::R(1, kW), S::R(1, DxbcSwizzle(0, 1, 2, 2)), S::LF(0.299f, 0.587f, 0.114f, 0.0f));
  } else {
    a.EmitMov(D::R(1, kW), S::LF(1.0f));
  }
  a.EmitStoreUavTyped(D::U(0, 0), S::R(0), 2, S::R(1));
  a.EmitNoOperands(Op::kRet);
  // The statistics need the same temp count as the declaration; r5 is the highest register used,
  // hence six.
  stat.temp_register_count = kTemps;

  // Each resource is described twice, here for reflection and above in the code's declarations.
  // Slot, id, return type and dimension have to be changed in both places together.
  const Binding bindings[] = {
      {"gamma_ramp", kInputTexture, pwl ? kReturnUInt : kReturnUNorm, kDimensionBuffer, 0, 0},
      {"source", kInputTexture, kReturnFloat, kDimensionTexture2D, 1, 1},
      {"dest", kInputUavTyped, kReturnFloat, kDimensionTexture2D, 0, 0},
  };
  return BuildContainer(code, stat, bindings, 0);
}

// FXAA registers.
enum : uint32_t {
  // Has to stay register 0: EmitPixelBoundsCheck reads the size from r0 and leaves the pixel
  // there.
  kRPixel = 0,      // xy: the pixel
  kRCenter = 1,     // the centre texel, then the result
  kRSides = 2,      // lumas N, S, W, E
  kRCorners = 3,    // lumas NW, NE, SW, SE
  kRRange = 4,      // x max, y min, z range, w scratch
  kREdge = 5,       // orientation sums
  kRTwoM = 6,       // 2M, scratch
  kRDirection = 7,  // x horizontal, y neighbour before, z neighbour after, w before is steeper
  kRSide = 8,       // x side luma, y gradient, z edge luma, w quarter gradient
  kRSteps = 9,      // xy along the edge, zw across it (integers)
  kRLoop = 10,      // x step, y before ended, z after ended
  kREnds = 11,      // x before distance, y after distance, z before luma delta, w after luma delta
  kROffsets = 12,   // xy before offset, zw after offset (integers)
  kRLoad = 13,      // xy clamped address, zw 0
  kRMax = 14,       // xy the largest coordinates
  kRScratch = 15,
  kRScratch2 = 16,
  // One more than the highest register above. It feeds both the declaration and the statistics, so
  // a new register has to raise it.
  kFxaaTemps = 17,
};

// r13.xy = clamp(r0.xy + offset); then loads the source's components picked by `swizzle` into dest.
void EmitFxaaLoad(DxbcCodeWriter& a, const D& dest, const S& offset, uint32_t swizzle) {
  // Needs kRMax and the zeros in kRLoad.zw set beforehand, and overwrites kRLoad.xy on each call.
  // The arithmetic is signed: at x = 0 an offset of -1 gives -1, which the maximum brings back to
  // 0, so border pixels see their own row or column repeated.
  a.EmitDestSrcSrc(Op::kIAdd, D::R(kRLoad, kXY), S::R(kRPixel), offset, false, 3);
  a.EmitDestSrcSrc(Op::kIMax, D::R(kRLoad, kXY), S::R(kRLoad), S::LI(0), false, 3);
  a.EmitDestSrcSrc(Op::kIMin, D::R(kRLoad, kXY), S::R(kRLoad), S::R(kRMax), false, 3);
  // With the WWWW swizzle the luma is present in each lane, so the mask of `dest` alone decides
  // which component receives it.
  a.EmitDxbcInstructionB(dest, S::R(kRLoad), S::T(0, 0).Swizzle(swizzle));
}

// Emits a single pass that reads the source by integer coordinates. The quality setting changes
// just the loop limit, which is a literal in the code, so each quality is a shader of its own.
std::vector<uint8_t> MakeFxaaShader(bool extreme_quality) {
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  const uint32_t search_steps = extreme_quality ? kFxaaExtremeSearchSteps : kFxaaSearchSteps;
  a.EmitDclConstantBuffer(0, 0, 0, 1, false);
  a.EmitDclResource(DxbcResourceDimension::kTexture2D, DxbcReturnType::kFloat, 0, 0, 0);
  a.EmitDclUavTyped(DxbcResourceDimension::kTexture2D, DxbcReturnType::kFloat, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kXY, 0));
  a.EmitDclTemps(kFxaaTemps);
  a.EmitDclThreadGroup(kSwapThreadGroupWidth, kSwapThreadGroupHeight, 1);

  // Unlike the gamma shader, this one reads its size from b0, whose four constants fill a whole
  // 16-byte vector.
  a.EmitMov(D::R(0, kXY), S::CB(0, 0, 0));
  EmitPixelBoundsCheck(a);
  // Comes after the bounds check, so a zero size has already ended each thread before size - 1
  // could turn negative.
  a.EmitDestSrcSrc(Op::kIAdd, D::R(kRMax, kXY), S::CB(0, 0, 0), S::LI(-1), false, 3);
  a.EmitMov(D::R(kRLoad, kZW), S::LU(0));
  const uint32_t luma = kDxbcSwizzleWWWW;
  EmitFxaaLoad(a, D::R(kRCenter), S::LI(0), kDxbcSwizzleXYZW);
  EmitFxaaLoad(a, D::R(kRSides, kX), S::LI(0, -1, 0, 0), luma);
  EmitFxaaLoad(a, D::R(kRSides, kY), S::LI(0, 1, 0, 0), luma);
  EmitFxaaLoad(a, D::R(kRSides, kZ), S::LI(-1, 0, 0, 0), luma);
  EmitFxaaLoad(a, D::R(kRSides, kW), S::LI(1, 0, 0, 0), luma);

  // Local contrast; too little: the pixel stays.
  const S m = S::R(kRCenter).Select(3);
  // Folds pairwise: x = max(N, S) and y = max(W, E), then both into x, then M. The minimum below
  // works the same way in y and z, and z is free for the range afterwards.
  a.EmitDestSrcSrc(Op::kMax, D::R(kRRange, kXY), S::R(kRSides, DxbcSwizzle(0, 2, 0, 0)),
                   S::R(kRSides, DxbcSwizzle(1, 3, 0, 0)));
  a.EmitDestSrcSrc(Op::kMax, D::R(kRRange, kX), S::R(kRRange).Select(0), S::R(kRRange).Select(1));
  a.EmitDestSrcSrc(Op::kMax, D::R(kRRange, kX), S::R(kRRange).Select(0), m);
  a.EmitDestSrcSrc(Op::kMin, D::R(kRRange, kYZ), S::R(kRSides, DxbcSwizzle(0, 0, 2, 0)),
                   S::R(kRSides, DxbcSwizzle(0, 1, 3, 0)));
  a.EmitDestSrcSrc(Op::kMin, D::R(kRRange, kY), S::R(kRRange).Select(1), S::R(kRRange).Select(2));
  a.EmitDestSrcSrc(Op::kMin, D::R(kRRange, kY), S::R(kRRange).Select(1), m);
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRRange, kZ), S::R(kRRange).Select(0), -S::R(kRRange).Select(1));
  // The threshold scales with brightness but has a floor: a largest luma of 0.8 asks for a range
  // of 0.1, while 0.3 would give 0.0375 and gets 0.0625 instead.
  a.EmitDestSrcSrc(Op::kMul, D::R(kRRange, kW), S::R(kRRange).Select(0), S::LF(0.125f));
  a.EmitDestSrcSrc(Op::kMax, D::R(kRRange, kW), S::R(kRRange).Select(3), S::LF(0.0625f));
  a.EmitDestSrcSrc(Op::kLT, D::R(kRRange, kW), S::R(kRRange).Select(2), S::R(kRRange).Select(3));
  // Pixels past this block have a range of at least 1/16, which the sub-pixel blend relies on when
  // it divides by the range.
  a.EmitSingleSrc(Op::kIf, S::R(kRRange).Select(3), true);
  // `m` is an operand that names kRCenter.w, not a saved value. Alpha may be written only once
  // nothing more reads the luma, which holds here because the thread returns straight after the
  // store.
  a.EmitMov(D::R(kRCenter, kW), S::LF(1.0f));
  a.EmitStoreUavTyped(D::U(0, 0), S::R(kRPixel), 2, S::R(kRCenter));
  a.EmitNoOperands(Op::kRet);
  a.EmitEndIf();

  // The corners are loaded only after the early return, which spares flat areas four loads.
  EmitFxaaLoad(a, D::R(kRCorners, kX), S::LI(-1, -1, 0, 0), luma);
  EmitFxaaLoad(a, D::R(kRCorners, kY), S::LI(1, -1, 0, 0), luma);
  EmitFxaaLoad(a, D::R(kRCorners, kZ), S::LI(-1, 1, 0, 0), luma);
  EmitFxaaLoad(a, D::R(kRCorners, kW), S::LI(1, 1, 0, 0), luma);

  // Orientation. x/y: |N + S - 2M|, |W + E - 2M|; z/w: |NW + SW - 2W|, |NW + NE - 2N|; then
  // |NE + SE - 2E|, |SW + SE - 2S|.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRTwoM), m, m);
  a.EmitDestSrcSrc(Op::kAdd, D::R(kREdge, kXY), S::R(kRSides, DxbcSwizzle(0, 2, 0, 0)),
                   S::R(kRSides, DxbcSwizzle(1, 3, 0, 0)));
  // Uses up 2M, so the next instruction can refill kRTwoM with the doubled side lumas.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kREdge, kXY), S::R(kREdge), -S::R(kRTwoM));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRTwoM), S::R(kRSides), S::R(kRSides));  // 2N, 2S, 2W, 2E
  a.EmitDestSrcSrc(Op::kAdd, D::R(kREdge, kZW), S::R(kRCorners, DxbcSwizzle(0, 0, 0, 0)),
                   S::R(kRCorners, DxbcSwizzle(0, 0, 2, 1)));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kREdge, kZW), S::R(kREdge), -S::R(kRTwoM, DxbcSwizzle(0, 0, 2, 0)));
  a.EmitDestSrcSrc(Op::kMul, D::R(kREdge, kXY), S::R(kREdge).Abs(), S::LF(2.0f));
  // x collects the second differences between rows and y those between columns. With the row above
  // M at luma 1 and the rest at 0, x becomes 2 + 1 + 1 = 4 and y stays 0, so the edge is
  // horizontal.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kREdge, kXY), S::R(kREdge), S::R(kREdge, DxbcSwizzle(2, 3, 0, 0)).Abs());
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kXY), S::R(kRCorners, DxbcSwizzle(1, 2, 0, 0)),
                   S::R(kRCorners, DxbcSwizzle(3, 3, 0, 0)));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kXY), S::R(kRScratch), -S::R(kRTwoM, DxbcSwizzle(3, 1, 0, 0)));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kREdge, kXY), S::R(kREdge), S::R(kRScratch).Abs());
  // A tie counts as horizontal. The result is a mask of all ones or zero that the conditional
  // moves below take as their condition.
  a.EmitDestSrcSrc(Op::kGE, D::R(kRDirection, kX), S::R(kREdge).Select(0), S::R(kREdge).Select(1));

  // The neighbours across the edge (N and S, or W and E) and the steeper side.
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kRDirection, kYZ), S::R(kRDirection).Select(0),
                      S::R(kRSides, DxbcSwizzle(0, 0, 1, 0)), S::R(kRSides, DxbcSwizzle(0, 2, 3, 0)), false, 1);
  // Scratch y and z hold the luma steps from M to the neighbour before and after. They have to
  // survive until the larger one is copied into kRSide.y.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kYZ), S::R(kRDirection), -m);
  a.EmitMov(D::R(kRScratch, kYZ), S::R(kRScratch).Abs());
  // With equal steps the neighbour before wins, that is N or W.
  a.EmitDestSrcSrc(Op::kGE, D::R(kRDirection, kW), S::R(kRScratch).Select(1), S::R(kRScratch).Select(2));
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kRSide, kX), S::R(kRDirection).Select(3), S::R(kRDirection).Select(1),
                      S::R(kRDirection).Select(2), false, 1);
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kRSide, kY), S::R(kRDirection).Select(3), S::R(kRScratch).Select(1),
                      S::R(kRScratch).Select(2), false, 1);
  // The average of M and the chosen neighbour is the reference for the end search. For M = 0 and a
  // neighbour of 1 it is 0.5, and the quarter gradient that ends a side is 0.25.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRSide, kZ), m, S::R(kRSide).Select(0));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRSide, kZ), S::R(kRSide).Select(2), S::LF(0.5f));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRSide, kW), S::R(kRSide).Select(1), S::LF(0.25f));

  // Steps: along (1, 0) or (0, 1); across (0, side) or (side, 0), side -1 when the neighbour before is steeper.
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kRSteps, kXY), S::R(kRDirection).Select(0), S::LI(1, 0, 0, 0), S::LI(0, 1, 0, 0),
                      false, 7);
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kRScratch, kX), S::R(kRDirection).Select(3), S::LI(-1), S::LI(1), false, 7);
  // Builds (0, side, side, 0) so that one register serves both directions: its x and y read as (0,
  // side) for a horizontal edge, its z and w as (side, 0) for a vertical one.
  a.EmitMov(D::R(kRScratch2), S::LU(0));
  a.EmitMov(D::R(kRScratch2, kYZ), S::R(kRScratch).Select(0));
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kRSteps, kZW), S::R(kRDirection).Select(0),
                      S::R(kRScratch2, DxbcSwizzle(0, 0, 0, 1)), S::R(kRScratch2), false, 7);

  // End search.
  a.EmitMov(D::R(kRLoop), S::LU(1, 0, 0, 0));
  a.EmitMov(D::R(kREnds), S::LU(0));
  a.EmitMov(D::R(kROffsets), S::LU(0));
  a.EmitNoOperands(Op::kLoop);
  // The step counter starts at 1 and the test comes first, so a limit of 4 runs steps 1 to 4 and
  // leaves at 5.
  a.EmitDestSrcSrc(Op::kILT, D::R(kRScratch, kX), S::LI(int32_t(search_steps)), S::R(kRLoop).Select(0), false, 3);
  a.EmitSingleSrc(Op::kBreakC, S::R(kRScratch).Select(0), true);
  // Both offsets advance on each step, even for a side that has ended. Its loads still happen, but
  // the conditional moves below discard what they return.
  a.EmitDestSrcSrc(Op::kIAdd, D::R(kROffsets, kXY), S::R(kROffsets), -S::R(kRSteps), false, 3);
  a.EmitDestSrcSrc(Op::kIAdd, D::R(kROffsets, kZW), S::R(kROffsets), S::R(kRSteps, DxbcSwizzle(0, 0, 0, 1)), false, 3);
  // r15 = lumas before, before across, after, after across.
  EmitFxaaLoad(a, D::R(kRScratch, kX), S::R(kROffsets), luma);
  a.EmitDestSrcSrc(Op::kIAdd, D::R(kRScratch2, kXY), S::R(kROffsets), S::R(kRSteps, DxbcSwizzle(2, 3, 0, 0)), false, 3);
  EmitFxaaLoad(a, D::R(kRScratch, kY), S::R(kRScratch2), luma);
  EmitFxaaLoad(a, D::R(kRScratch, kZ), S::R(kROffsets, DxbcSwizzle(2, 3, 0, 0)), luma);
  a.EmitDestSrcSrc(Op::kIAdd, D::R(kRScratch2, kXY), S::R(kROffsets, DxbcSwizzle(2, 3, 0, 0)),
                   S::R(kRSteps, DxbcSwizzle(2, 3, 0, 0)), false, 3);
  EmitFxaaLoad(a, D::R(kRScratch, kW), S::R(kRScratch2), luma);
  // The pairs' averages less the one at M, for the sides still searching; the step count as their distance.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kXY), S::R(kRScratch, DxbcSwizzle(0, 2, 0, 0)),
                   S::R(kRScratch, DxbcSwizzle(1, 3, 0, 0)));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch, kXY), S::R(kRScratch), S::LF(0.5f));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kXY), S::R(kRScratch), -S::R(kRSide).Select(2));
  // A side that has ended keeps its old delta and distance. The ended flags are updated only
  // further down, so the step at which a side ends is still recorded.
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kREnds, kZW), S::R(kRLoop, DxbcSwizzle(0, 0, 1, 2)), S::R(kREnds),
                      S::R(kRScratch, DxbcSwizzle(0, 0, 0, 1)), false, 1);
  // Scratch x can be overwritten because its luma delta has just gone to kREnds.
  a.EmitDestSrc(Op::kIToF, D::R(kRScratch, kX), S::R(kRLoop).Select(0));
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kREnds, kXY), S::R(kRLoop, DxbcSwizzle(1, 2, 0, 0)), S::R(kREnds),
                      S::R(kRScratch).Select(0), false, 1);
  a.EmitDestSrcSrc(Op::kGE, D::R(kRScratch, kYZ), S::R(kREnds, DxbcSwizzle(0, 2, 3, 0)).Abs(), S::R(kRSide).Select(3));
  // The flags accumulate by OR, so an ended side can't reopen when a later pair happens to lie
  // close to the reference again.
  a.EmitDestSrcSrc(Op::kOr, D::R(kRLoop, kYZ), S::R(kRLoop), S::R(kRScratch), false, 3);
  a.EmitDestSrcSrc(Op::kAnd, D::R(kRScratch, kX), S::R(kRLoop).Select(1), S::R(kRLoop).Select(2), false, 3);
  a.EmitSingleSrc(Op::kBreakC, S::R(kRScratch).Select(0), true);
  a.EmitDestSrcSrc(Op::kIAdd, D::R(kRLoop, kX), S::R(kRLoop).Select(0), S::LI(1), false, 3);
  a.EmitNoOperands(Op::kEndLoop);

  // Edge blend: r15.x the nearer side is before, y nearer distance, z both, w nearer luma delta.
  a.EmitDestSrcSrc(Op::kGE, D::R(kRScratch, kX), S::R(kREnds).Select(1), S::R(kREnds).Select(0));
  a.EmitDestSrcSrc(Op::kMin, D::R(kRScratch, kY), S::R(kREnds).Select(0), S::R(kREnds).Select(1));
  // The loop runs at least once, so each distance is 1 or more and this sum, the divisor below, is
  // at least 2.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kZ), S::R(kREnds).Select(0), S::R(kREnds).Select(1));
  a.EmitDestSrcSrcSrc(Op::kMovC, D::R(kRScratch, kW), S::R(kRScratch).Select(0), S::R(kREnds).Select(2),
                      S::R(kREnds).Select(3), false, 1);
  // r16.x: M below the edge luma differs from the end's delta being negative; r16.y the blend.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch2, kX), m, -S::R(kRSide).Select(2));
  a.EmitDestSrcSrc(Op::kLT, D::R(kRScratch2, kX), S::R(kRScratch2).Select(0), S::LF(0.0f));
  a.EmitDestSrcSrc(Op::kLT, D::R(kRScratch2, kY), S::R(kRScratch).Select(3), S::LF(0.0f));
  // Compares two masks, so the result is all ones exactly when M and the nearer end lie on
  // different sides of the reference.
  a.EmitDestSrcSrc(Op::kINE, D::R(kRScratch2, kX), S::R(kRScratch2).Select(0), S::R(kRScratch2).Select(1), false, 3);
  a.EmitDestSrcSrc(Op::kDiv, D::R(kRScratch2, kY), S::R(kRScratch).Select(1), S::R(kRScratch).Select(2));
  // Distances 1 and 3 give 0.5 - 1/4 = 0.25; equal distances give 0. The blend thus grows towards
  // the nearer end and stays below 0.5.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch2, kY), S::LF(0.5f), -S::R(kRScratch2).Select(1));
  // A bitwise AND with the mask either keeps the float's bits or leaves zero bits, which read as
  // 0.0.
  a.EmitDestSrcSrc(Op::kAnd, D::R(kRScratch2, kY), S::R(kRScratch2).Select(1), S::R(kRScratch2).Select(0), false, 3);

  // Sub-pixel blend into r16.z: the 3x3 average (sides twice) against M.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kXY), S::R(kRSides, DxbcSwizzle(0, 2, 0, 0)),
                   S::R(kRSides, DxbcSwizzle(1, 3, 0, 0)));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kX), S::R(kRScratch).Select(0), S::R(kRScratch).Select(1));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch, kX), S::R(kRScratch).Select(0), S::LF(2.0f));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kYZ), S::R(kRCorners, DxbcSwizzle(0, 0, 2, 0)),
                   S::R(kRCorners, DxbcSwizzle(0, 1, 3, 0)));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kY), S::R(kRScratch).Select(1), S::R(kRScratch).Select(2));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kX), S::R(kRScratch).Select(0), S::R(kRScratch).Select(1));
  // The weights add up to 12: four sides counted twice and four corners once.
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch, kX), S::R(kRScratch).Select(0), S::LF(1.0f / 12.0f));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kX), S::R(kRScratch).Select(0), -m);
  a.EmitDestSrcSrc(Op::kDiv, D::R(kRScratch, kX), S::R(kRScratch).Select(0).Abs(), S::R(kRRange).Select(2), true);
  // Evaluates s * s * (3 - 2s) step by step, then squares it. For s = 0.5 the curve gives 0.5, its
  // square 0.25, and the blend is 0.1875; the largest possible value is 0.75.
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch, kY), S::R(kRScratch).Select(0), S::LF(-2.0f));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kY), S::R(kRScratch).Select(1), S::LF(3.0f));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch, kY), S::R(kRScratch).Select(1), S::R(kRScratch).Select(0));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch, kY), S::R(kRScratch).Select(1), S::R(kRScratch).Select(0));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch2, kZ), S::R(kRScratch).Select(1), S::R(kRScratch).Select(1));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch2, kZ), S::R(kRScratch2).Select(2), S::LF(0.75f));
  a.EmitDestSrcSrc(Op::kMax, D::R(kRScratch2, kY), S::R(kRScratch2).Select(1), S::R(kRScratch2).Select(2));

  // M + (across - M) * blend.
  EmitFxaaLoad(a, D::R(kRScratch, kXYZ), S::R(kRSteps, DxbcSwizzle(2, 3, 0, 0)), kDxbcSwizzleXYZW);
  // Loads into scratch x to z overwrite the sub-pixel terms, which are no longer needed; the blend
  // itself sits in kRScratch2.y. The centre colour is still unmodified here.
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRScratch, kXYZ), S::R(kRScratch), -S::R(kRCenter));
  a.EmitDestSrcSrc(Op::kMul, D::R(kRScratch, kXYZ), S::R(kRScratch), S::R(kRScratch2).Select(1));
  a.EmitDestSrcSrc(Op::kAdd, D::R(kRCenter, kXYZ), S::R(kRCenter), S::R(kRScratch));
  a.EmitMov(D::R(kRCenter, kW), S::LF(1.0f));
  a.EmitStoreUavTyped(D::U(0, 0), S::R(kRPixel), 2, S::R(kRCenter));
  a.EmitNoOperands(Op::kRet);
  stat.temp_register_count = kFxaaTemps;

  const Binding bindings[] = {
      {"source", kInputTexture, kReturnFloat, kDimensionTexture2D, 0, 0},
      {"dest", kInputUavTyped, kReturnFloat, kDimensionTexture2D, 0, 0},
      {"constants", kInputCbuffer, 0, 0, 0, 0},
  };
  // The count matches the four root constants of the FXAA layout and the one vector declared for
  // b0.
  return BuildContainer(code, stat, bindings, 4);
}

D3D12_DESCRIPTOR_RANGE Range(D3D12_DESCRIPTOR_RANGE_TYPE type, uint32_t base_register) {
  return {type, 1, base_register, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
}

// Keeps the pointer to the range instead of copying it, so the range must stay in place for as
// long as the parameter is used.
D3D12_ROOT_PARAMETER Table(const D3D12_DESCRIPTOR_RANGE* range) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable = {1, range};
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return parameter;
}

D3D12_ROOT_PARAMETER Constants(uint32_t count) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameter.Constants = {0, 0, count};
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return parameter;
}

}  // namespace

// All four variants are built on the first call, and C++ makes that initialization run once even
// with concurrent callers. The returned span views static storage, so callers needn't copy it.
std::span<const uint8_t> GetGammaRampShader(bool pwl, bool luma_output) {
  static const std::vector<uint8_t> shaders[4] = {MakeGammaRampShader(false, false), MakeGammaRampShader(false, true),
                                                  MakeGammaRampShader(true, false), MakeGammaRampShader(true, true)};
  // The index repeats the order of the initializer: a PWL ramp without luma is 2, with luma 3.
  return shaders[(pwl ? 2 : 0) + (luma_output ? 1 : 0)];
}

// The first call builds both qualities, whichever one is asked for.
std::span<const uint8_t> GetFxaaShader(bool extreme_quality) {
  static const std::vector<uint8_t> normal = MakeFxaaShader(false);
  static const std::vector<uint8_t> extreme = MakeFxaaShader(true);
  return extreme_quality ? extreme : normal;
}

// Parameter 0 holds the constants, 1 the target u0, 2 the front buffer t1 and 3 the ramp t0; the
// ramp comes last although its register is lower. The parameters and the description point into
// `layout` itself, so a filled layout must not be copied or moved and then used through the copy.
void FillGammaRampRootSignatureLayout(RootSignatureLayout& layout) {
  layout.ranges[0] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  layout.ranges[1] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1);
  layout.ranges[2] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  layout.parameters[0] = Constants(2);
  for (uint32_t i = 0; i < 3; ++i) layout.parameters[1 + i] = Table(&layout.ranges[i]);
  layout.desc = {4, layout.parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
}

// Parameter 0 holds the constants, 1 the output u0 and 2 the source t0. As with the gamma layout,
// the pointers lead back into `layout`, which has to stay where it is while in use.
void FillFxaaRootSignatureLayout(RootSignatureLayout& layout) {
  layout.ranges[0] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  layout.ranges[1] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  layout.parameters[0] = Constants(4);
  layout.parameters[1] = Table(&layout.ranges[0]);
  layout.parameters[2] = Table(&layout.ranges[1]);
  D3D12_STATIC_SAMPLER_DESC& sampler = layout.samplers[0];
  // Clearing first puts the sampler at register s0 in space 0 and zeroes the LOD fields that
  // aren't set below.
  sampler = {};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MaxAnisotropy = 1;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  layout.desc = {3, layout.parameters, 1, layout.samplers, D3D12_ROOT_SIGNATURE_FLAG_NONE};
}

}  // namespace ziv::graphics::d3d12
