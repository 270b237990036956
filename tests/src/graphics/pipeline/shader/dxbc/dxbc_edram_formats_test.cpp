// The EDRAM colour format switches and the blend-factor cases, executed on lavapipe against scalar references.
#include "graphics/pipeline/shader/dxbc/dxbc_edram_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "dxbc_harness.h"

namespace ziv::graphics::test {
namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;

// Copies the representation instead of casting, so tests can tell apart values that compare equal
// as floats, such as 0 and -0.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}
float Float(uint32_t b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

// Decodes a 16-bit half. Exponent 0 is a denormal, m * 2^-24; otherwise the hidden bit joins m, so
// 0x7BFF (e 30, m 1023) gives 2047 * 2^5 = 65504. Exponent 31 becomes infinity whatever the
// mantissa, so NaN codes have no faithful reference here.
float Half(uint32_t h) {
  uint32_t sign = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? INFINITY : std::ldexp(1024 + m, int(e) - 25);
  return float(sign ? -v : v);
}

// Piecewise linear curve whose slope doubles at codes 64, 96 and 192; the pieces meet, since code
// 96 gives 4 * 96 - 256 = 128.
double Gamma(uint32_t code) {
  uint32_t s, k;
  if (code < 64) s = code, k = 1024;
  else if (code < 96) s = 2 * code - 64, k = 512;
  else if (code < 192) s = 4 * code - 256, k = 256;
  else s = 8 * code - 1024, k = 128;
  // The integer division s / k stretches the top to exactly 1: code 255 gives s = 1016 and 1016 /
  // 128 = 7, hence 1023 / 1023. It adds nothing for codes below 96.
  return (s + s / k) / 1023.0;
}

// Unsigned float with 3 exponent and 7 mantissa bits. Code 0x3FF gives (1 + 127/128) * 2^4 =
// 31.875; exponent 0 has no hidden bit and runs linearly from 0 up to 0.25, where exponent 1
// starts.
double Value7e3(uint32_t code) {
  uint32_t e = code >> 7, m = code & 127;
  return e ? std::ldexp(1.0 + m / 128.0, int(e) - 3) : std::ldexp(m / 128.0, -2);
}

// The float RGBA a packed pair unpacks to, by format flags.
std::array<float, 4> Unpack(uint32_t flags, uint32_t c, uint32_t d) {
  // The width must stay below 32, or the shift would be undefined; the widest field read here is
  // 10 bits.
  auto field = [](uint32_t w, uint32_t offset, uint32_t width) { return (w >> offset) & ((1u << width) - 1); };
  // The int16_t cast restores the sign. The scale maps 32767 to 32.0, and -32768 goes slightly
  // past -32 because nothing clamps it.
  auto snorm = [](uint32_t bits16) { return float(int16_t(bits16)) * Float(0x3A800100); };
  switch (flags) {
    case kEdramFormatK8888:
      // Multiplies by the float nearest 1/255 rather than dividing: the test compares bits, and a
      // division can round differently.
      return {float(field(c, 0, 8)) * Float(0x3B808081), float(field(c, 8, 8)) * Float(0x3B808081),
              float(field(c, 16, 8)) * Float(0x3B808081), float(field(c, 24, 8)) * Float(0x3B808081)};
    case kEdramFormatK8888Gamma:
      return {float(Gamma(field(c, 0, 8))), float(Gamma(field(c, 8, 8))), float(Gamma(field(c, 16, 8))),
              float(field(c, 24, 8)) * Float(0x3B808081)};
    case kEdramFormatK2101010:
    case kEdramFormatK2101010AsK10101010:
      return {float(field(c, 0, 10)) * Float(0x3A802008), float(field(c, 10, 10)) * Float(0x3A802008),
              float(field(c, 20, 10)) * Float(0x3A802008), float(field(c, 30, 2)) * Float(0x3EAAAAAB)};
    case kEdramFormatK2101010Float:
    case kEdramFormatK2101010FloatAsK16161616:
      return {float(Value7e3(field(c, 0, 10))), float(Value7e3(field(c, 10, 10))),
              float(Value7e3(field(c, 20, 10))), float(field(c, 30, 2)) * Float(0x3EAAAAAB)};
    case kEdramFormatK1616:
      return {snorm(c & 0xFFFF), snorm(c >> 16), 0.0f, 1.0f};
    case kEdramFormatK16161616:
      return {snorm(c & 0xFFFF), snorm(c >> 16), snorm(d & 0xFFFF), snorm(d >> 16)};
    case kEdramFormatK1616Float:
      return {Half(c & 0xFFFF), Half(c >> 16), 0.0f, 1.0f};
    case kEdramFormatK16161616Float:
      return {Half(c & 0xFFFF), Half(c >> 16), Half(d & 0xFFFF), Half(d >> 16)};
    // Takes the raw float formats 0x04 and 0x15. For 0x04 the caller passes d as 0, so green is 0.
    default:
      return {Float(c), Float(d), 0.0f, 1.0f};
  }
}

// Tells whether the second word carries data; 0x15 is caught by its 0x10 bit.
bool SixtyFourBit(uint32_t flags) {
  return flags == kEdramFormatK16161616 || flags == kEdramFormatK16161616Float || (flags & 0x10);
}

bool HalfFormat(uint32_t flags) { return flags == kEdramFormatK1616Float || flags == kEdramFormatK16161616Float; }
bool FloatFormat(uint32_t flags) { return flags == 0x04 || flags == 0x15; }

// Random packed words the format holds exactly: no NaN or infinite halves or floats.
uint32_t RandomWord(std::mt19937& random, uint32_t flags) {
  uint32_t w = random();
  if (HalfFormat(flags)) {
    for (uint32_t shift : {0u, 16u}) {
      // Clearing the exponent's top bit turns 31 into 15 and keeps sign and mantissa: 0x7E00
      // becomes 0x3E00, which is 1.5.
      if (((w >> (shift + 10)) & 31) == 31) w &= ~(1u << (shift + 14));
    }
  } else if (FloatFormat(flags) && ((w >> 23) & 0xFF) == 0xFF) {
    // The same for a 32-bit float: exponent 0xFF drops to 0x7F, so 0x7FC00000 becomes 1.5.
    w &= ~(1u << 30);
  }
  return w;
}

// Each thread unpacks one input pair to floats and packs those floats again, so the run checks the
// unpacked colour against the scalar reference and the round trip against the input words. The
// format is read from the constant buffer, so one kernel serves the whole list.
TEST(DxbcEdramFormats, UnpackAndPackEveryFormat) {
  const uint32_t formats[] = {kEdramFormatK8888,          kEdramFormatK8888Gamma,
                              kEdramFormatK2101010,       kEdramFormatK2101010AsK10101010,
                              kEdramFormatK2101010Float,  kEdramFormatK2101010FloatAsK16161616,
                              kEdramFormatK1616,          kEdramFormatK16161616,
                              kEdramFormatK1616Float,     kEdramFormatK16161616Float,
                              0x04 /* 32 float */,       0x15 /* 32_32 float */};
  Kernel kernel;
  kernel.cbuffer_vectors = 1;
  kernel.emit = [](DxbcCodeWriter& a) {
    S tid = S::VThreadID(kDxbcSwizzleXXXX);
    // Byte offsets per thread: 8 in, 24 out, with the repacked pair 16 bytes after the colour.
    // Thread 2 reads at 16 and writes at 48 and 64, matching out[6 * i + k] below.
    a.EmitDestSrcSrc(DxbcOpcode::kIShL, D::R(0, kDxbcMaskX), tid, S::LU(3), false, 0b11);
    a.EmitDestSrcSrcSrc(DxbcOpcode::kIMAd, D::R(0, kDxbcMaskY), tid, S::LU(24), S::LU(0), false, 0b111);
    a.EmitDestSrcSrc(DxbcOpcode::kIAdd, D::R(0, kDxbcMaskZ), S::R(0, kDxbcSwizzleYYYY), S::LU(16), false, 0b11);
    a.EmitLdRaw(D::R(1, 0b0011), S::R(0, kDxbcSwizzleXXXX), S::T(0, 0));
    S flags = S::CB(0, 0, 0, kDxbcSwizzleXXXX);
    EmitEdramColorUnpack(a, flags, 1, 0, 2, {3, 0}, {3, 1});
    EmitEdramColorPack(a, flags, 2, 5, 0, 3, 4);
    a.EmitStoreRaw(D::U(0, 0), S::R(0, kDxbcSwizzleYYYY), S::R(2));
    a.EmitStoreRaw(D::U(0, 0, 0b0011), S::R(0, kDxbcSwizzleZZZZ), S::R(5));
  };
  for (uint32_t flags : formats) {
    // Seeding with the format makes a failing word reproducible.
    std::mt19937 random(flags);
    Dispatch dispatch;
    dispatch.threads = 256;
    dispatch.output_words = 256 * 6;
    dispatch.cbuffer = {flags, 0, 0, 0};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = RandomWord(random, flags), d = SixtyFourBit(flags) ? RandomWord(random, flags) : 0;
      if (i == 0) c = 0, d = 0;
      if (i == 1) {
        // The largest codes.
        c = HalfFormat(flags) ? 0x7BFF7BFFu : FloatFormat(flags) ? 0x7F7FFFFFu : ~0u;
        d = SixtyFourBit(flags) ? c : 0;
      }
      dispatch.input.push_back(c);
      dispatch.input.push_back(d);
    }
    std::vector<uint32_t> out = RunKernel(kernel, dispatch);
    // Must stop the test here, as the loop below indexes out without checking.
    ASSERT_EQ(out.size(), dispatch.output_words) << flags;
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = dispatch.input[2 * i], d = dispatch.input[2 * i + 1];
      std::array<float, 4> expected = Unpack(flags, c, d);
      for (uint32_t k = 0; k < 4; ++k) {
        float got = Float(out[6 * i + k]);
        if (flags == kEdramFormatK8888Gamma && k < 3) {
          // The tolerance is relative, so code 0 must still give exactly 0. Alpha is linear in
          // this format and takes the exact branch.
          ASSERT_NEAR(got, expected[k], 3e-7 * expected[k]) << "flags " << flags << " word " << std::hex << c;
        } else {
          ASSERT_EQ(Bits(got), Bits(expected[k])) << "flags " << flags << " word " << std::hex << c << " k " << k;
        }
      }
      // Every packed value comes back; a 32-bit format leaves the second word 0.
      ASSERT_EQ(out[6 * i + 4], c) << "flags " << flags << std::hex << " word " << c;
      ASSERT_EQ(out[6 * i + 5], SixtyFourBit(flags) ? d : 0u) << "flags " << flags;
    }
  }
}

TEST(DxbcEdramFormats, BlendFactorCases) {
  // All twelve values differ, so a factor taken from the wrong source or component shows up in the
  // result.
  const float s[4] = {0.25f, 0.5f, 0.75f, 0.125f}, t[4] = {0.0625f, 0.375f, 1.0f, 0.625f},
              k[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  Kernel kernel;
  kernel.cbuffer_vectors = 3;
  kernel.srv = false;
  kernel.emit = [](DxbcCodeWriter& a) {
    S tid = S::VThreadID(kDxbcSwizzleXXXX);
    a.EmitDestSrcSrc(DxbcOpcode::kIShL, D::R(0, kDxbcMaskX), tid, S::LU(4), false, 0b11);
    a.EmitMov(D::R(1), S::CB(0, 0, 0));
    a.EmitMov(D::R(2), S::CB(0, 0, 1));
    // No expected factor is negative, so a -1 left in the output means that no case wrote that
    // component.
    a.EmitMov(D::R(3), S::LF(-1.0f));
    // The thread index is the factor code. The emitter adds only the cases, so the switch has to
    // be opened and closed around it.
    a.EmitSingleSrc(DxbcOpcode::kSwitch, tid);
    EmitColorBlendFactorCases(a, 1, 2, 3, S::CB(0, 0, 2));
    a.EmitEndSwitch();
    a.EmitSingleSrc(DxbcOpcode::kSwitch, tid);
    EmitAlphaBlendFactorCases(a, 1, 2, {3, 3}, S::CB(0, 0, 2));
    a.EmitEndSwitch();
    a.EmitStoreRaw(D::U(0, 0), S::R(0, kDxbcSwizzleXXXX), S::R(3));
  };
  Dispatch dispatch;
  // The push order fixes the constant vectors: s is 0, t is 1 and k is 2, as the kernel reads
  // them.
  for (const float* v : {s, t, k})
    for (int i = 0; i < 4; ++i) dispatch.cbuffer.push_back(Bits(v[i]));
  dispatch.output_words = 64 * 4;
  std::vector<uint32_t> out = RunKernel(kernel, dispatch);
  ASSERT_EQ(out.size(), 256u);
  // Codes 17 to 19 lie past the last handled factor and exercise the default.
  for (uint32_t factor = 0; factor < 20; ++factor) {
    float colour[3], alpha;
    for (int i = 0; i < 3; ++i) {
      switch (factor) {
        case 1: colour[i] = 1.0f; break;
        case 4: colour[i] = s[i]; break;
        case 5: colour[i] = 1.0f - s[i]; break;
        case 6: colour[i] = s[3]; break;
        case 7: colour[i] = 1.0f - s[3]; break;
        case 8: colour[i] = t[i]; break;
        case 9: colour[i] = 1.0f - t[i]; break;
        case 10: colour[i] = t[3]; break;
        case 11: colour[i] = 1.0f - t[3]; break;
        case 12: colour[i] = k[i]; break;
        case 13: colour[i] = 1.0f - k[i]; break;
        case 14: colour[i] = k[3]; break;
        case 15: colour[i] = 1.0f - k[3]; break;
        // Source alpha saturate: min(0.125, 1 - 0.625) = 0.125 for colour, while the alpha factor
        // is 1.
        case 16: colour[i] = std::min(s[3], 1.0f - t[3]); break;
        default: colour[i] = 0.0f; break;  // 0, 2, 3 and unknown codes
      }
    }
    // For alpha, the colour and alpha variants of a factor coincide, so codes pair up, such as 4
    // with 6.
    switch (factor) {
      case 1: case 16: alpha = 1.0f; break;
      case 4: case 6: alpha = s[3]; break;
      case 5: case 7: alpha = 1.0f - s[3]; break;
      case 8: case 10: alpha = t[3]; break;
      case 9: case 11: alpha = 1.0f - t[3]; break;
      case 12: case 14: alpha = k[3]; break;
      case 13: case 15: alpha = 1.0f - k[3]; break;
      default: alpha = 0.0f; break;
    }
    // Compares as floats, so unlike the format test a -0 passes for 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Float(out[4 * factor + i]), colour[i]) << "factor " << factor;
    EXPECT_EQ(Float(out[4 * factor + 3]), alpha) << "factor " << factor;
  }
}

}  // namespace
}  // namespace ziv::graphics::test
