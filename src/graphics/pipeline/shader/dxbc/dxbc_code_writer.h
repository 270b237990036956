// Writer of Direct3D 10/11 tokenized shader code (shader model 5.1 operand forms) into a caller's vector of
// words, keeping the counters of the container's statistics chunk. The translator, the render-target cache's
// transfer shaders and the generated geometry shaders each make their own writer over their own vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ziv::graphics {

// Opcodes of the tokenized program format.
enum class DxbcOpcode : uint32_t {
  // The values go unshifted into the low bits of an instruction's first word (see OpcodeToken), so
  // the format fixes them and they can't be renumbered. Gaps in the numbering are opcodes that
  // have no enumerator here.
  kAdd = 0,
  kAnd = 1,
  kBreak = 2,
  kBreakC = 3,
  kCase = 6,
  kContinue = 7,
  kContinueC = 8,
  kDefault = 10,
  kDerivRtx = 11,
  kDerivRty = 12,
  kDiscard = 13,
  kDiv = 14,
  kDp2 = 15,
  kDp3 = 16,
  kDp4 = 17,
  kElse = 18,
  kEndIf = 21,
  kEndLoop = 22,
  kEndSwitch = 23,
  kEq = 24,
  kExp = 25,
  kFrc = 26,
  kFToI = 27,
  kFToU = 28,
  kGE = 29,
  kIAdd = 30,
  kIf = 31,
  kIEq = 32,
  kIGE = 33,
  kILT = 34,
  kIMAd = 35,
  kIMax = 36,
  kIMin = 37,
  kIMul = 38,
  kINE = 39,
  kINeg = 40,
  kIShL = 41,
  kIShR = 42,
  kIToF = 43,
  kLd = 45,
  kLdMS = 46,
  kLog = 47,
  kLoop = 48,
  kLT = 49,
  kMAd = 50,
  kMin = 51,
  kMax = 52,
  kCustomData = 53,
  kMov = 54,
  kMovC = 55,
  kMul = 56,
  kNE = 57,
  kNot = 59,
  kOr = 60,
  kRet = 62,
  kRetC = 63,
  kRoundNE = 64,
  kRoundNI = 65,
  kRoundPI = 66,
  kRoundZ = 67,
  // Listed out of numeric order, as the stream opcodes further down are. The explicit values make
  // the order of the lines irrelevant.
  kResInfo = 61,
  kRSq = 68,
  kSampleL = 72,
  kSampleD = 73,
  kSqRt = 75,
  kSwitch = 76,
  kSinCos = 77,
  kUDiv = 78,
  kULT = 79,
  kUGE = 80,
  kUMul = 81,
  kUMAd = 82,
  kUMax = 83,
  kUMin = 84,
  kUShR = 85,
  kUToF = 86,
  kXOr = 87,
  kDclResource = 88,
  kDclConstantBuffer = 89,
  kDclSampler = 90,
  kDclMaxOutputVertexCount = 94,
  kDclInput = 95,
  kDclInputSgv = 96,
  kDclInputSiv = 97,
  kDclInputPs = 98,
  kDclInputPsSgv = 99,
  kDclInputPsSiv = 100,
  kDclOutput = 101,
  kDclOutputSiv = 103,
  kDclTemps = 104,
  kDclIndexableTemp = 105,
  kDclGlobalFlags = 106,
  kLod = 108,
  kEmitStream = 117,
  kCutStream = 118,
  kHsDecls = 113,
  kHsControlPointPhase = 114,
  kHsForkPhase = 115,
  kDerivRtxCoarse = 122,
  kDerivRtxFine = 123,
  kDerivRtyCoarse = 124,
  kDerivRtyFine = 125,
  kRcp = 129,
  kF32ToF16 = 130,
  kF16ToF32 = 131,
  kCountBits = 134,
  kFirstBitHi = 135,
  kFirstBitLo = 136,
  kUBfe = 138,
  kIBfe = 139,
  kBfi = 140,
  kBfRev = 141,
  kDclStream = 143,
  kDclInputControlPointCount = 147,
  kDclOutputControlPointCount = 148,
  kDclTessDomain = 149,
  kDclTessPartitioning = 150,
  kDclTessOutputPrimitive = 151,
  kDclHsMaxTessFactor = 152,
  kDclHsForkPhaseInstanceCount = 153,
  kDclThreadGroup = 155,
  kDclUavTyped = 156,
  kDclUavRaw = 157,
  kDclResourceRaw = 161,
  kLdUavTyped = 163,
  kStoreUavTyped = 164,
  kLdRaw = 165,
  kStoreRaw = 166,
  kAtomicAnd = 169,
  kAtomicOr = 170,
  kAtomicXor = 171,
  kAtomicIAdd = 173,
  kAtomicUMax = 176,
  kAtomicUMin = 177,
};

// Operand types of the tokenized program format.
enum class DxbcOperandType : uint32_t {
  // These numbers are part of the format too. The index token built in DxbcOperandIndex::Write
  // relies on kTemp being 0: it ORs in no type bits.
  kTemp = 0,
  kInput = 1,
  kOutput = 2,
  kIndexableTemp = 3,
  kImmediate32 = 4,
  kSampler = 6,
  kResource = 7,
  kConstantBuffer = 8,
  kLabel = 10,
  kInputPrimitiveID = 11,
  kOutputDepth = 12,
  kNull = 13,
  kOutputCoverageMask = 15,
  kStream = 16,
  kOutputControlPointID = 22,
  kInputControlPoint = 25,
  kInputDomainPoint = 28,
  kUnorderedAccessView = 30,
  kInputThreadID = 32,
  kInputThreadGroupID = 33,
  kInputThreadIDInGroup = 34,
  kInputCoverageMask = 35,
  kOutputDepthLessEqual = 39,
  kOutputStencilRef = 41,
};

// Write masks and swizzles.
inline constexpr uint32_t kDxbcMaskX = 0b0001, kDxbcMaskY = 0b0010, kDxbcMaskZ = 0b0100, kDxbcMaskW = 0b1000;
// Bit i of a mask stands for component i, which is the same order as the lanes of a swizzle.
inline constexpr uint32_t kDxbcMaskAll = 0b1111;
// A swizzle holds two bits per lane with lane x lowest. 0xE4 is 11 10 01 00 in binary, so lane x
// reads component 0 and lane w reads component 3.
inline constexpr uint32_t kDxbcSwizzleXYZW = 0xE4;
inline constexpr uint32_t kDxbcSwizzleXXXX = 0x00, kDxbcSwizzleYYYY = 0x55, kDxbcSwizzleZZZZ = 0xAA,
                          kDxbcSwizzleWWWW = 0xFF;
// The swizzle that reads component c in every lane.
constexpr uint32_t DxbcSwizzleReplicate(uint32_t c) { return (c & 3) * 0x55; }
// Each argument is cut to two bits, so 4 wraps to x. For example (2, 1, 0, 3) gives 2 | 1 << 2 | 0
// << 4 | 3 << 6 = 0xC6, which swaps x and z.
constexpr uint32_t DxbcSwizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return (x & 3) | (y & 3) << 2 | (z & 3) << 4 | (w & 3) << 6;
}

// One index of an operand: an immediate plus, optionally, one component of a temporary register.
struct DxbcOperandIndex {
  // All ones would otherwise mean component w of register 0x3FFFFFFF, far beyond any real
  // temporary, so the marker can't collide with a usable index.
  static constexpr uint32_t kNoRelative = ~uint32_t(0);

  // The fixed part of the index. Without a relative part it is written even when 0; with one, a 0
  // is left out of the encoding.
  uint32_t immediate = 0;
  // register * 4 + component of the temporary added to the immediate, or kNoRelative.
  uint32_t relative = kNoRelative;

  // Left implicit on purpose of use: the factories below pass plain register numbers where an
  // index is expected, and this constructor converts them.
  constexpr DxbcOperandIndex(uint32_t immediate_value = 0, uint32_t relative_value = kNoRelative)
      : immediate(immediate_value), relative(relative_value) {}
  // Relative(5, 2, 3) means r5.z + 3. It stores relative = 5 * 4 + 2 = 22 and immediate = 3, and
  // Write turns that into three words: 3, 0x0010002A and 5.
  static constexpr DxbcOperandIndex Relative(uint32_t temp, uint32_t component, uint32_t offset = 0) {
    return DxbcOperandIndex(offset, temp * 4 + (component & 3));
  }

  // The sole test for a relative part. Testing relative against 0 would be wrong, because 0 is
  // component x of r0.
  bool HasRelative() const { return relative != kNoRelative; }
  // Representation of the index in the operand token (0 immediate, 2 relative, 3 immediate plus relative).
  uint32_t Representation() const { return HasRelative() ? (immediate ? 3 : 2) : 0; }
  // Must equal the number of words that Write produces for the same index, because instruction
  // lengths are summed and the space reserved before the words are written. Change the two
  // together.
  uint32_t Length() const { return HasRelative() ? (immediate ? 3 : 2) : 1; }
  // Inline: every operand of every instruction writes its indices.
  void Write(uint32_t*& out) const {
    // A plain index takes one word even when it is 0, since the operand token has promised an
    // index here.
    if (!HasRelative()) {
      *out++ = immediate;
      return;
    }
    // A zero offset is dropped to save a word. Representation and Length make the same test, so
    // the token says 2 instead of 3 and a reader doesn't expect the missing word.
    if (immediate) {
      *out++ = immediate;
    }
    // A temporary register, one index, one selected component.
    *out++ = 0x0010000Au | (relative & 3) << 4;
    *out++ = relative >> 2;
  }
};

// Operand helpers shared by the inline constructors below and the writer.
namespace dxbc_detail {
// Operand types that carry no components, or exactly one.
inline bool IsComponentless(DxbcOperandType type) {
  // These types have no lanes to mask or swizzle, so SourceReadMask reports 0 for them.
  return type == DxbcOperandType::kLabel || type == DxbcOperandType::kNull || type == DxbcOperandType::kStream;
}
// Lists the types whose value is one number. SourceReadMask answers x for them whatever write mask
// the operand carries, and a type that isn't listed counts as a vector.
inline bool IsScalarType(DxbcOperandType type) {
  switch (type) {
    case DxbcOperandType::kInputPrimitiveID:
    case DxbcOperandType::kOutputControlPointID:
    case DxbcOperandType::kOutputDepth:
    case DxbcOperandType::kOutputCoverageMask:
    case DxbcOperandType::kOutputDepthLessEqual:
    case DxbcOperandType::kOutputStencilRef:
      return true;
    default:
      return false;
  }
}

// Sums the first `dimension` entries and ignores the rest. Unused entries must not be counted,
// because even a default index reports a length of 1.
inline uint32_t IndexLength(uint32_t dimension, const DxbcOperandIndex* index) {
  uint32_t length = 0;
  for (uint32_t i = 0; i < dimension; ++i) {
    length += index[i].Length();
  }
  return length;
}

// Bits set in a 4-bit component mask (std::popcount is a library call without the POPCNT instruction).
constexpr uint32_t MaskBits(uint32_t mask) { return (0x4332322132212110ull >> ((mask & 0xF) * 4)) & 0xF; }

// Copies the bits instead of converting the number: 1.0f becomes 0x3F800000, not 1. Going through
// memcpy avoids the undefined behaviour of reading a float through an integer pointer.
inline uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}
}  // namespace dxbc_detail

// A destination operand as a plain value, normally made by one of the factories and then copied
// and adjusted. A default one is the null operand, with no indices and an empty mask.
struct DxbcDestOperand {
  DxbcOperandType type = DxbcOperandType::kNull;
  uint32_t index_dimension = 0;
  // The first index_dimension entries count; the others stay at their default and are not
  // measured. Three is the largest dimension, and nothing checks a bigger one.
  DxbcOperandIndex index[3];
  // Besides choosing the components written, this decides which lanes of the sources are read,
  // through SourceReadMask.
  uint32_t write_mask = 0;

  static DxbcDestOperand R(uint32_t reg, uint32_t mask = kDxbcMaskAll);
  static DxbcDestOperand O(uint32_t reg, uint32_t mask = kDxbcMaskAll);
  // The first index is the array and the second the element in it. The element may be relative,
  // which is how an array is addressed with a run-time value.
  static DxbcDestOperand X(uint32_t array, DxbcOperandIndex reg, uint32_t mask = kDxbcMaskAll);
  // Shader model 5.1 names a view by two indices, the id of its declared range and then the
  // register.
  static DxbcDestOperand U(uint32_t id, uint32_t reg, uint32_t mask = kDxbcMaskAll);
  // Takes the place of a result nobody wants, such as the remainder of a udiv.
  static DxbcDestOperand Null();
  static DxbcDestOperand ODepth();
  static DxbcDestOperand ODepthLE();
  static DxbcDestOperand OMask();
  // An operand of the given type and zero to three indices, as declarations use them.
  static DxbcDestOperand Indexed(DxbcOperandType type, uint32_t mask, uint32_t dimension, DxbcOperandIndex i0 = {},
                                 DxbcOperandIndex i1 = {}, DxbcOperandIndex i2 = {});

  // Replaces the mask, it does not intersect it: R(3, kDxbcMaskX).Mask(kDxbcMaskW) writes w. The
  // original operand is left unchanged.
  DxbcDestOperand Mask(uint32_t mask) const {
    DxbcDestOperand copy = *this;
    copy.write_mask = mask;
    return copy;
  }
  // The components the instruction's sources are read with when this is its destination.
  uint32_t SourceReadMask() const;
  // Counts the operand token and its index words. The write mask lives inside the token, so it
  // never changes the length.
  uint32_t Length() const;
  void Write(uint32_t*& out, bool in_declaration = false) const;
};

// A source operand is either a register with indices, swizzle and modifiers, or a literal whose
// four words sit in `immediate`. A default one is the literal 0, and the adjusting methods return
// changed copies.
struct DxbcSrcOperand {
  DxbcOperandType type = DxbcOperandType::kImmediate32;
  uint32_t index_dimension = 0;
  DxbcOperandIndex index[3];
  uint32_t swizzle = kDxbcSwizzleXYZW;
  // When both modifiers are set the absolute value is taken first, so the operand means -|x|.
  bool absolute = false;
  bool negate = false;
  // Raw bits, with no record of whether they were given as float, signed or unsigned. The
  // instruction that reads them decides how they are interpreted.
  uint32_t immediate[4] = {};

  static DxbcSrcOperand R(uint32_t reg, uint32_t swizzle = kDxbcSwizzleXYZW);
  static DxbcSrcOperand V(uint32_t reg, uint32_t swizzle = kDxbcSwizzleXYZW);
  static DxbcSrcOperand X(uint32_t array, DxbcOperandIndex reg, uint32_t swizzle = kDxbcSwizzleXYZW);
  // Constant buffer operand of shader model 5.1: range id, register in the range, vector index.
  static DxbcSrcOperand CB(uint32_t id, uint32_t reg, DxbcOperandIndex vector, uint32_t swizzle = kDxbcSwizzleXYZW);
  static DxbcSrcOperand T(uint32_t id, uint32_t reg, uint32_t swizzle = kDxbcSwizzleXYZW);
  static DxbcSrcOperand U(uint32_t id, uint32_t reg, uint32_t swizzle = kDxbcSwizzleXYZW);
  // Takes no swizzle because a sampler has no components to choose from.
  static DxbcSrcOperand S(uint32_t id, uint32_t reg);
  static DxbcSrcOperand VThreadID(uint32_t swizzle = kDxbcSwizzleXYZW);
  static DxbcSrcOperand LU(uint32_t x, uint32_t y, uint32_t z, uint32_t w);
  // Repeating the value in all lanes makes the literal independent of the destination mask:
  // whichever lane is read gives the same number.
  static DxbcSrcOperand LU(uint32_t value) { return LU(value, value, value, value); }
  // The casts keep the two's complement bits, so -1 is stored as 0xFFFFFFFF.
  static DxbcSrcOperand LI(int32_t x, int32_t y, int32_t z, int32_t w) {
    return LU(uint32_t(x), uint32_t(y), uint32_t(z), uint32_t(w));
  }
  static DxbcSrcOperand LI(int32_t value) { return LU(uint32_t(value)); }
  static DxbcSrcOperand LF(float x, float y, float z, float w);
  static DxbcSrcOperand LF(float value) { return LF(value, value, value, value); }
  static DxbcSrcOperand Indexed(DxbcOperandType type, uint32_t dimension, DxbcOperandIndex i0 = {},
                                DxbcOperandIndex i1 = {}, DxbcOperandIndex i2 = {},
                                uint32_t swizzle = kDxbcSwizzleXYZW);

  // Applies on top of the present swizzle instead of replacing it, unlike DxbcDestOperand::Mask.
  // To reach a raw component of a register, start from an operand that has the identity swizzle.
  DxbcSrcOperand Swizzle(uint32_t new_swizzle) const;
  // Counts lanes of the operand as already swizzled. On an operand with swizzle 0xC6 (z, y, x, w),
  // Select(0) yields z in all lanes.
  DxbcSrcOperand Select(uint32_t component) const { return Swizzle(DxbcSwizzleReplicate(component)); }
  DxbcSrcOperand Abs() const {
    DxbcSrcOperand copy = *this;
    copy.absolute = true;
    // An earlier negation has no effect inside an absolute value, so it is cleared; left set, it
    // would come out as -|x|. Negating after Abs() is the way to get -|x|.
    copy.negate = false;
    return copy;
  }
  DxbcSrcOperand operator-() const {
    DxbcSrcOperand copy = *this;
    // Toggles instead of setting, so negating twice gives back the original operand.
    copy.negate = !copy.negate;
    return copy;
  }

  // The length depends on read_mask and force_vector for literals, so Write has to be called with
  // the same arguments; otherwise the words written and the space reserved disagree.
  uint32_t Length(bool integer, uint32_t read_mask, bool force_vector = false, bool in_declaration = false) const;
  void Write(uint32_t*& out, bool integer, uint32_t read_mask, bool force_vector = false,
             bool in_declaration = false) const;
};

// Inline: the translator builds several operands for every instruction it emits.
inline DxbcDestOperand DxbcDestOperand::Indexed(DxbcOperandType type, uint32_t mask, uint32_t dimension,
                                         DxbcOperandIndex i0, DxbcOperandIndex i1, DxbcOperandIndex i2) {
  DxbcDestOperand operand;
  operand.type = type;
  // Stored as given. The callers in this header pass 0 to 3, which is what the array can hold.
  operand.index_dimension = dimension;
  operand.index[0] = i0;
  operand.index[1] = i1;
  operand.index[2] = i2;
  operand.write_mask = mask;
  return operand;
}
inline DxbcDestOperand DxbcDestOperand::R(uint32_t reg, uint32_t mask) {
  // The register number becomes a plain DxbcOperandIndex through the implicit constructor.
  return Indexed(DxbcOperandType::kTemp, mask, 1, reg);
}
inline DxbcDestOperand DxbcDestOperand::O(uint32_t reg, uint32_t mask) {
  return Indexed(DxbcOperandType::kOutput, mask, 1, reg);
}
inline DxbcDestOperand DxbcDestOperand::X(uint32_t array, DxbcOperandIndex reg, uint32_t mask) {
  return Indexed(DxbcOperandType::kIndexableTemp, mask, 2, array, reg);
}
inline DxbcDestOperand DxbcDestOperand::U(uint32_t id, uint32_t reg, uint32_t mask) {
  return Indexed(DxbcOperandType::kUnorderedAccessView, mask, 2, id, reg);
}
inline DxbcDestOperand DxbcDestOperand::Null() { return Indexed(DxbcOperandType::kNull, 0, 0); }
// Depth has no register number, so the dimension is 0 and the operand is a single word. The mask
// is x because the value is one number.
inline DxbcDestOperand DxbcDestOperand::ODepth() { return Indexed(DxbcOperandType::kOutputDepth, kDxbcMaskX, 0); }
inline DxbcDestOperand DxbcDestOperand::ODepthLE() {
  return Indexed(DxbcOperandType::kOutputDepthLessEqual, kDxbcMaskX, 0);
}
inline DxbcDestOperand DxbcDestOperand::OMask() { return Indexed(DxbcOperandType::kOutputCoverageMask, kDxbcMaskX, 0); }

inline uint32_t DxbcDestOperand::SourceReadMask() const {
  // A zero mask also makes a literal source shrink to its one-value form, see
  // DxbcSrcOperand::Length.
  if (dxbc_detail::IsComponentless(type) || type == DxbcOperandType::kSampler) {
    return 0;
  }
  // Forced to x even if the caller set a wider mask on the operand.
  if (dxbc_detail::IsScalarType(type)) {
    return kDxbcMaskX;
  }
  // Sources line up with the destination by lane: with mask yz, the y and z lanes of each source
  // swizzle are the ones that matter.
  return write_mask;
}

// Examples: O(1) takes 2 words, U(2, 5) takes 3, and X(0, DxbcOperandIndex::Relative(5, 2, 3))
// takes 1 + 1 + 3 = 5.
inline uint32_t DxbcDestOperand::Length() const { return 1 + dxbc_detail::IndexLength(index_dimension, index); }

inline DxbcSrcOperand DxbcSrcOperand::Indexed(DxbcOperandType type, uint32_t dimension, DxbcOperandIndex i0,
                                       DxbcOperandIndex i1, DxbcOperandIndex i2, uint32_t swizzle) {
  DxbcSrcOperand operand;
  operand.type = type;
  operand.index_dimension = dimension;
  operand.index[0] = i0;
  operand.index[1] = i1;
  operand.index[2] = i2;
  operand.swizzle = swizzle;
  return operand;
}
inline DxbcSrcOperand DxbcSrcOperand::R(uint32_t reg, uint32_t swizzle) {
  return Indexed(DxbcOperandType::kTemp, 1, reg, {}, {}, swizzle);
}
inline DxbcSrcOperand DxbcSrcOperand::V(uint32_t reg, uint32_t swizzle) {
  return Indexed(DxbcOperandType::kInput, 1, reg, {}, {}, swizzle);
}
inline DxbcSrcOperand DxbcSrcOperand::X(uint32_t array, DxbcOperandIndex reg, uint32_t swizzle) {
  return Indexed(DxbcOperandType::kIndexableTemp, 2, array, reg, {}, swizzle);
}
inline DxbcSrcOperand DxbcSrcOperand::CB(uint32_t id, uint32_t reg, DxbcOperandIndex vector, uint32_t swizzle) {
  // Three indices in this fixed order. CB(1, 4, 6) is 4 words; with Relative(2, 0, 6) as the
  // vector the last index takes 3 words and the operand 6.
  return Indexed(DxbcOperandType::kConstantBuffer, 3, id, reg, vector, swizzle);
}
inline DxbcSrcOperand DxbcSrcOperand::T(uint32_t id, uint32_t reg, uint32_t swizzle) {
  return Indexed(DxbcOperandType::kResource, 2, id, reg, {}, swizzle);
}
inline DxbcSrcOperand DxbcSrcOperand::U(uint32_t id, uint32_t reg, uint32_t swizzle) {
  return Indexed(DxbcOperandType::kUnorderedAccessView, 2, id, reg, {}, swizzle);
}
inline DxbcSrcOperand DxbcSrcOperand::S(uint32_t id, uint32_t reg) {
  // The swizzle is a fixed filler, as nothing is selected from a sampler.
  return Indexed(DxbcOperandType::kSampler, 2, id, reg, {}, kDxbcSwizzleXXXX);
}
inline DxbcSrcOperand DxbcSrcOperand::VThreadID(uint32_t swizzle) {
  // There is one thread id per invocation, so the operand needs no index and fits in one word.
  return Indexed(DxbcOperandType::kInputThreadID, 0, {}, {}, {}, swizzle);
}
inline DxbcSrcOperand DxbcSrcOperand::LU(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  // Dimension and swizzle keep their defaults, no indices and the identity, so lane i of the
  // literal is immediate[i].
  DxbcSrcOperand operand;
  operand.type = DxbcOperandType::kImmediate32;
  operand.immediate[0] = x;
  operand.immediate[1] = y;
  operand.immediate[2] = z;
  operand.immediate[3] = w;
  return operand;
}
inline DxbcSrcOperand DxbcSrcOperand::LF(float x, float y, float z, float w) {
  return LU(dxbc_detail::FloatBits(x), dxbc_detail::FloatBits(y), dxbc_detail::FloatBits(z), dxbc_detail::FloatBits(w));
}

inline DxbcSrcOperand DxbcSrcOperand::Swizzle(uint32_t new_swizzle) const {
  // Composes: lane i reads what lane (new_swizzle >> 2i) of this operand reads.
  DxbcSrcOperand copy = *this;
  // Built up from zero, two bits per lane, while `swizzle` of the unchanged operand is still being
  // read.
  uint32_t composed = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // With swizzle 0xC6 and new_swizzle 0x00, the lane is 0 for each i; lane 0 of 0xC6 holds 2, so
    // the result is 2 in all four places, 0xAA.
    uint32_t lane = (new_swizzle >> (2 * i)) & 3;
    composed |= ((swizzle >> (2 * lane)) & 3) << (2 * i);
  }
  copy.swizzle = composed;
  return copy;
}

// Measures the operand before it is written. Literals depend on how many lanes are read, register
// operands on their modifiers and indices.
inline uint32_t DxbcSrcOperand::Length(bool integer, uint32_t read_mask, bool force_vector, bool in_declaration) const {
  if (type == DxbcOperandType::kImmediate32) {
    // An empty mask counts as single as well, which is the case when the destination is null. A
    // mask of 0b0101 has two bits and needs the full vector.
    bool single = dxbc_detail::MaskBits(read_mask) <= 1;
    // Two words are the token and one value; five are the token and four values. force_vector is
    // for places that need four values even though fewer are read.
    return (single && !force_vector) ? 2 : 5;
  }
  // Absolute and negate share one extra token, so -|r3| costs no more than -r3: 1 + 1 + 1 = 3
  // words.
  return 1 + ((absolute || negate) ? 1 : 0) + dxbc_detail::IndexLength(index_dimension, index);
}

// The 37 counters of the statistics chunk, in chunk order.
struct DxbcStatistics {
  // The order of the fields is the layout in the container, because DxbcAssembleShader copies the
  // struct out as an array of words. There are no initialisers, so begin with a value-initialised
  // object or the counters start with arbitrary contents.
  uint32_t instruction_count;
  uint32_t temp_register_count;
  uint32_t def_count;
  uint32_t dcl_count;
  uint32_t float_instruction_count;
  uint32_t int_instruction_count;
  uint32_t uint_instruction_count;
  uint32_t static_flow_control_count;
  uint32_t dynamic_flow_control_count;
  uint32_t macro_instruction_count;
  uint32_t temp_array_count;
  uint32_t array_instruction_count;
  uint32_t cut_instruction_count;
  uint32_t emit_instruction_count;
  uint32_t texture_normal_instructions;
  uint32_t texture_load_instructions;
  uint32_t texture_comp_instructions;
  uint32_t texture_bias_instructions;
  uint32_t texture_gradient_instructions;
  uint32_t mov_instruction_count;
  uint32_t movc_instruction_count;
  uint32_t conversion_instruction_count;
  // The number in a reserved field's name is its zero-based word position in the chunk, handy for
  // checking that nothing has shifted.
  uint32_t reserved_22;
  uint32_t reserved_23;
  uint32_t reserved_24;
  uint32_t gs_max_output_vertex_count;
  uint32_t reserved_26;
  uint32_t lod_instructions;
  uint32_t reserved_28;
  uint32_t reserved_29;
  uint32_t c_control_points;
  uint32_t hs_output_primitive;
  uint32_t hs_partitioning;
  uint32_t tessellator_domain;
  uint32_t reserved_34;
  uint32_t c_interlocked_instructions;
  uint32_t c_texture_store_instructions;
};
// Catches a field added or removed. It can't notice two fields that have swapped places, since the
// size stays the same.
static_assert(sizeof(DxbcStatistics) == 37 * sizeof(uint32_t), "the statistics chunk is 148 bytes");

// Interpolation modes of dcl_input_ps.
enum class DxbcInterpolationMode : uint32_t {
  kConstant = 1,
  kLinear = 2,
  kLinearCentroid = 3,
  kLinearNoPerspective = 4,
  kLinearNoPerspectiveCentroid = 5,
  kLinearSample = 6,
  kLinearNoPerspectiveSample = 7,
};

// Resource dimensions of dcl_resource / dcl_uav_typed.
enum class DxbcResourceDimension : uint32_t {
  // This is the numbering of the tokenized program. It differs from D3D_SRV_DIMENSION, where a 2D
  // texture is 4 and not 3, so the two must not be mixed.
  kBuffer = 1,
  kTexture1D = 2,
  kTexture2D = 3,
  kTexture2DMS = 4,
  kTexture3D = 5,
  kTextureCube = 6,
  kTexture1DArray = 7,
  kTexture2DArray = 8,
  kTexture2DMSArray = 9,
  kTextureCubeArray = 10,
};

// Return types (one per component, 4 bits each) of typed resources.
enum class DxbcReturnType : uint32_t { kUNorm = 1, kSNorm = 2, kSInt = 3, kUInt = 4, kFloat = 5 };
// The multiplication copies the type into four nibbles: kFloat gives 0x5555. It holds because each
// type fits in 4 bits.
constexpr uint32_t DxbcReturnTypeWord(DxbcReturnType type) { return uint32_t(type) * 0x1111; }

// System-value names of the signatures and the siv/sgv declarations.
enum class DxbcName : uint32_t {
  kUndefined = 0,
  kPosition = 1,
  kClipDistance = 2,
  kCullDistance = 3,
  kVertexID = 6,
  kIsFrontFace = 9,
  kSampleIndex = 10,
  kFinalQuadEdgeTessFactor = 11,
  kFinalQuadInsideTessFactor = 12,
  kFinalTriEdgeTessFactor = 13,
  kFinalTriInsideTessFactor = 14,
};

// Appends instructions to the code vector and counts them in the statistics. Both belong to the
// caller, are held by pointer and must outlive the writer. Its state is those two pointers, so the
// caller may look at or patch the code between two emits.
class DxbcCodeWriter {
 public:
  DxbcCodeWriter(std::vector<uint32_t>* code, DxbcStatistics* statistics) : code_(code), stat_(statistics) {}

  // A mutable reference even from a const writer. Keep positions into it and not pointers, because
  // the next emit may move the storage.
  std::vector<uint32_t>& code() const { return *code_; }
  DxbcStatistics& statistics() const { return *stat_; }

  // Generic emitters: the caller gives the opcode and counts its class; `integer` has one bit per source.
  void EmitDestSrc(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand& src, bool saturate = false,
                   uint32_t integer = 0);
  void EmitDestSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand& src0,
                      const DxbcSrcOperand& src1, bool saturate = false, uint32_t integer = 0);
  void EmitDestSrcSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand& src0,
                         const DxbcSrcOperand& src1, const DxbcSrcOperand& src2, bool saturate = false,
                         uint32_t integer = 0);
  // For instructions such as bfi, which reads width, offset, the bits to insert and the value to
  // insert them into.
  void EmitDestSrcSrcSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand& src0,
                            const DxbcSrcOperand& src1, const DxbcSrcOperand& src2, const DxbcSrcOperand& src3,
                            bool saturate = false, uint32_t integer = 0);
  // For imul and umul, dest0 receives the high half and dest1 the low half; for udiv, they are
  // quotient and remainder. Pass DxbcDestOperand::Null() for a half that isn't needed.
  void EmitDestDestSrcSrc(DxbcOpcode opcode, const DxbcDestOperand& dest0, const DxbcDestOperand& dest1,
                          const DxbcSrcOperand& src0, const DxbcSrcOperand& src1, bool saturate = false,
                          uint32_t integer = 0);
  // Suits sincos, whose first destination is the sine and whose second is the cosine.
  void EmitDestDestSrc(DxbcOpcode opcode, const DxbcDestOperand& dest0, const DxbcDestOperand& dest1,
                       const DxbcSrcOperand& src, bool saturate = false);
  // if, breakc, continuec, retc, discard (test-nonzero selects the _nz form), switch, case.
  void EmitSingleSrc(DxbcOpcode opcode, const DxbcSrcOperand& src, bool test_nonzero = false, bool integer = true);
  // An instruction without operands (else, endif, break, default, endswitch, loop, endloop, continue, ret).
  void EmitNoOperands(DxbcOpcode opcode);

  void EmitMov(const DxbcDestOperand& dest, const DxbcSrcOperand& src, bool saturate = false);
  void EmitElse() { EmitNoOperands(DxbcOpcode::kElse); }
  void EmitEndIf() { EmitNoOperands(DxbcOpcode::kEndIf); }
  void EmitBreak() { EmitNoOperands(DxbcOpcode::kBreak); }
  void EmitDefault() { EmitNoOperands(DxbcOpcode::kDefault); }
  void EmitEndSwitch() { EmitNoOperands(DxbcOpcode::kEndSwitch); }
  // A dot product reads a fixed set of source components whatever the destination mask is: with
  // mask x, dp2 still needs a.x * b.x + a.y * b.y. The destination's SourceReadMask would name too
  // few lanes.
  void EmitDp2(const DxbcDestOperand& dest, const DxbcSrcOperand& a, const DxbcSrcOperand& b, bool saturate = false);
  void EmitDp4(const DxbcDestOperand& dest, const DxbcSrcOperand& a, const DxbcSrcOperand& b, bool saturate = false);

  // ld_ms: dest, address, resource, sample index.
  void EmitDxbcInstructionA(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                            const DxbcSrcOperand& resource, const DxbcSrcOperand& sample_index,
                            int32_t offset_u = 0, int32_t offset_v = 0, int32_t offset_w = 0);
  // ld: dest, address, resource.
  void EmitDxbcInstructionB(const DxbcDestOperand& dest, const DxbcSrcOperand& address,
                            const DxbcSrcOperand& resource, int32_t offset_u = 0, int32_t offset_v = 0,
                            int32_t offset_w = 0);
  // ld_raw: dest, byte address (x), raw buffer read with the dest mask.
  void EmitLdRaw(const DxbcDestOperand& dest, const DxbcSrcOperand& byte_address, const DxbcSrcOperand& resource);
  // ld_uav_typed: dest, address (integer, the first `address_components` components), UAV.
  void EmitLdUavTyped(const DxbcDestOperand& dest, const DxbcSrcOperand& address, uint32_t address_components,
                      const DxbcSrcOperand& uav);
  // The level is given explicitly, so no screen-space derivatives are needed and the instruction
  // also works outside pixel shaders and inside varying control flow.
  void EmitSampleL(const DxbcDestOperand& dest, const DxbcSrcOperand& address, uint32_t address_components,
                   const DxbcSrcOperand& resource, const DxbcSrcOperand& sampler, const DxbcSrcOperand& lod,
                   int32_t offset_u = 0, int32_t offset_v = 0, int32_t offset_w = 0);
  // Address and gradients have separate component counts because a slice index has no gradient: a
  // 2D array uses 3 address components but 2 gradient components.
  void EmitSampleD(const DxbcDestOperand& dest, const DxbcSrcOperand& address, uint32_t address_components,
                   const DxbcSrcOperand& resource, const DxbcSrcOperand& sampler, const DxbcSrcOperand& ddx,
                   const DxbcSrcOperand& ddy, uint32_t gradient_components, int32_t offset_u = 0,
                   int32_t offset_v = 0, int32_t offset_w = 0);
  // The instruction returns the level clamped to the resource's range in x and the unclamped one
  // in y. It derives them from neighbouring pixels, as implicit sampling does.
  void EmitLod(const DxbcDestOperand& dest, const DxbcSrcOperand& address, uint32_t address_components,
               const DxbcSrcOperand& resource, const DxbcSrcOperand& sampler);
  // store_uav_typed: u#, address (integer, the first `address_components` components, four written), value.
  void EmitStoreUavTyped(const DxbcDestOperand& uav, const DxbcSrcOperand& address, uint32_t address_components,
                         const DxbcSrcOperand& value);
  // The byte address has to be a multiple of 4, and the mask of the view must be x, xy, xyz or
  // xyzw without gaps, as store_raw writes consecutive words.
  void EmitStoreRaw(const DxbcDestOperand& uav, const DxbcSrcOperand& byte_address, const DxbcSrcOperand& value);
  // The atomic opcodes listed above return nothing, so there is no destination for the old value,
  // and the view itself is the first operand.
  void EmitAtomicOp(DxbcOpcode opcode, const DxbcDestOperand& uav, const DxbcSrcOperand& address,
                    uint32_t address_components, const DxbcSrcOperand& value);
  void EmitEmitStream(uint32_t stream);
  // Ends the current strip on that stream, so the next emitted vertex starts a new one.
  void EmitCutStream(uint32_t stream);

  // Declarations (shader model 5.1 operand forms: range id, lower bound, upper bound, then the space).
  void EmitDclConstantBuffer(uint32_t id, uint32_t lower, uint32_t upper, uint32_t size_vectors,
                             bool dynamic_indexed, uint32_t space = 0);
  // The id is the first index that operands made by T(id, reg) carry. The bounds are inclusive, so
  // a single register has lower equal to upper.
  void EmitDclResource(DxbcResourceDimension dimension, DxbcReturnType return_type, uint32_t id, uint32_t lower,
                       uint32_t upper, uint32_t space = 0);
  // A raw buffer is addressed in bytes and has no element format, hence no dimension or return
  // type here.
  void EmitDclResourceRaw(uint32_t id, uint32_t lower, uint32_t upper, uint32_t space = 0);
  // Mode 0 is an ordinary sampler, and 1 is a comparison sampler.
  void EmitDclSampler(uint32_t id, uint32_t lower, uint32_t upper, uint32_t mode = 0, uint32_t space = 0);
  void EmitDclUavTyped(DxbcResourceDimension dimension, DxbcReturnType return_type, uint32_t id, uint32_t lower,
                       uint32_t upper, bool globally_coherent, bool rasterizer_ordered, uint32_t space = 0);
  void EmitDclUavRaw(uint32_t id, uint32_t lower, uint32_t upper, bool globally_coherent, bool rasterizer_ordered,
                     uint32_t space = 0);
  void EmitDclInput(const DxbcDestOperand& operand);
  void EmitDclOutput(const DxbcDestOperand& operand);
  // An sgv is a value the hardware generates, such as the vertex id. An siv is one the hardware
  // interprets, such as the position. The name has to go with the matching form.
  void EmitDclInputSgv(const DxbcDestOperand& operand, DxbcName name);
  void EmitDclInputSiv(const DxbcDestOperand& operand, DxbcName name);
  void EmitDclOutputSiv(const DxbcDestOperand& operand, DxbcName name);
  void EmitDclInputPs(DxbcInterpolationMode mode, const DxbcDestOperand& operand);
  void EmitDclInputPsSgv(const DxbcDestOperand& operand, DxbcName name);
  void EmitDclInputPsSiv(DxbcInterpolationMode mode, const DxbcDestOperand& operand, DxbcName name);
  // Returns the position of the count word so that it can be patched.
  size_t EmitDclTemps(uint32_t count);
  // Here `reg` is the number of the array, the first index of X(array, ...), and `size` is its
  // number of registers.
  void EmitDclIndexableTemp(uint32_t reg, uint32_t size, uint32_t components);
  // Compute shader 5.x allows at most 1024 in x and y, 64 in z, and a product of at most 1024.
  void EmitDclThreadGroup(uint32_t x, uint32_t y, uint32_t z);
  void EmitDclStream(uint32_t stream);
  size_t EmitDclMaxOutputVertexCount(uint32_t count);
  void EmitDclGlobalFlags(uint32_t flags);
  void EmitDclInputControlPointCount(uint32_t count);
  // 1 isolines, 2 triangles, 3 quads.
  void EmitDclTessDomain(uint32_t domain);
  void EmitDclOutputControlPointCount(uint32_t count);
  // 1 integer, 2 power of two, 3 fractional odd, 4 fractional even.
  void EmitDclTessPartitioning(uint32_t partitioning);
  // 1 point, 2 line, 3 triangle clockwise, 4 triangle counter-clockwise.
  void EmitDclTessOutputPrimitive(uint32_t primitive);
  // The runtime accepts factors from 1 to 64.
  void EmitDclHsMaxTessFactor(float factor);
  // The fork phase runs once per instance, so one body can compute several factors, for example
  // three instances for the edges of a triangle.
  void EmitDclHsForkPhaseInstanceCount(uint32_t count);
  // customdata comment: the text, zero-terminated and padded with 0xAB to whole words.
  void EmitComment(const char* text, size_t length);

 private:
  // Inline: every emitter grows the code by its instruction's length first.
  uint32_t* Reserve(uint32_t length) {
    // Taken before the resize, since the old end is where the new instruction starts.
    size_t at = code_->size();
    // May move the whole vector, so a pointer from an earlier Reserve is dead after this. The
    // added words start as 0.
    code_->resize(at + length);
    return code_->data() + at;
  }
  // `length` counts all words of the instruction including this one, and `controls` must already
  // be shifted into place. mov r0, r1 is 1 + 2 + 2 = 5 words, giving 54 | 5 << 24 = 0x05000036, or
  // 0x05002036 when saturated. The length field has 7 bits; 128 would spill into bit 31, which
  // marks an extended token.
  static uint32_t OpcodeToken(DxbcOpcode opcode, uint32_t length, bool saturate = false, uint32_t controls = 0) {
    return uint32_t(opcode) | controls | (saturate ? 1u << 13 : 0u) | length << 24;
  }
  // Texel offsets are 4-bit signed fields in the format, so each has to lie between -8 and 7.
  static uint32_t SampleControls(int32_t u, int32_t v, int32_t w);
  // The four pointers are parallel arrays, entry i of each describing source i, so all need
  // src_count entries. Sources are passed by address to spare copying the operands.
  void EmitFetch(DxbcOpcode opcode, const DxbcDestOperand& dest, const DxbcSrcOperand* const* srcs,
                 const uint32_t* read_masks, const bool* integers, const bool* force, uint32_t src_count,
                 int32_t offset_u, int32_t offset_v, int32_t offset_w);
  void EmitDclResourceLike(DxbcOpcode opcode, DxbcOperandType type, uint32_t controls, uint32_t id, uint32_t lower,
                           uint32_t upper, const uint32_t* extra, uint32_t extra_count);
  void EmitDclOperandName(DxbcOpcode opcode, uint32_t controls, const DxbcDestOperand& operand, bool name,
                          DxbcName name_value);

  // Not owned and not checked for null.
  std::vector<uint32_t>* code_;
  DxbcStatistics* stat_;
};

}  // namespace ziv::graphics
