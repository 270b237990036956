// The colour and depth conversion sequences, executed on lavapipe over whole code tables and compared with scalar
// references written from the encodings' definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "dxbc_harness.h"
#include "dxbc_translator_test_access.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics::test {
namespace {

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

constexpr DxbcTempComponent kInput{1, 0}, kTarget{2, 0}, kScratch1{3, 0}, kScratch2{3, 1};

// Runs `emit` once per input word: the word arrives in r1.x, the result is read from `result`.
std::vector<uint32_t> Convert(const std::vector<uint32_t>& input, DxbcTempComponent result,
                              const std::function<void(DxbcCodeWriter&)>& emit) {
  Kernel kernel;
  kernel.emit = [&](DxbcCodeWriter& a) {
    a.EmitDestSrcSrc(DxbcOpcode::kIShL, DxbcDestOperand::R(0, kDxbcMaskX),
                     DxbcSrcOperand::VThreadID(kDxbcSwizzleXXXX), DxbcSrcOperand::LU(2), false, 0b11);
    a.EmitLdRaw(DxbcDestOperand::R(1, kDxbcMaskX), DxbcSrcOperand::R(0, kDxbcSwizzleXXXX), DxbcSrcOperand::T(0, 0));
    emit(a);
    a.EmitStoreRaw(DxbcDestOperand::U(0, 0, kDxbcMaskX), DxbcSrcOperand::R(0, kDxbcSwizzleXXXX),
                   DxbcSrcOperand::R(result.reg, DxbcSwizzleReplicate(result.component)));
  };
  Dispatch dispatch;
  dispatch.input = input;
  dispatch.threads = uint32_t((input.size() + 63) / 64 * 64);
  dispatch.input.resize(dispatch.threads, 0);
  dispatch.output_words = dispatch.threads;
  std::vector<uint32_t> out = RunKernel(kernel, dispatch);
  out.resize(input.size());
  return out;
}

// ---- references from the definitions of the encodings -------------------------------------------------------------

// Linear -> gamma code (truncating within the segment), exact arithmetic.
uint32_t LinearToGammaCode(double x) {
  if (x < 64 / 1023.0) return uint32_t(x * 1023.0);
  if (x < 128 / 1023.0) return 64 + uint32_t((x * 1023.0 - 64) / 2);
  if (x < 512 / 1023.0) return 96 + uint32_t((x * 1023.0 - 128) / 4);
  return 192 + uint32_t((x * 1023.0 - 512) / 8);
}

double Value7e3(uint32_t code) {
  uint32_t e = code >> 7, m = code & 127;
  return e ? std::ldexp(1.0 + m / 128.0, int(e) - 3) : std::ldexp(m / 128.0, -2);
}

double Value20e4(uint32_t code, bool halved) {
  uint32_t e = code >> 20, m = code & 0xFFFFF;
  double v = e ? std::ldexp(1.0 + m / 1048576.0, int(e) - 15) : std::ldexp(m / 1048576.0, -14);
  return halved ? v / 2 : v;
}

// The code of a monotonic encoding for v: the largest code not above v (truncate), or the nearest with ties to
// the even code.
uint32_t EncodeMonotonic(double v, uint32_t code_count, const std::function<double(uint32_t)>& value, bool round) {
  uint32_t lo = 0, hi = code_count - 1;
  if (v <= value(0)) return 0;
  if (v >= value(hi)) return hi;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    (value(mid) <= v ? lo : hi) = mid;
  }
  if (!round) return lo;
  double below = v - value(lo), above = value(hi) - v;
  if (below < above) return lo;
  if (above < below) return hi;
  return (lo & 1) ? hi : lo;
}

// ---- PWL gamma ----------------------------------------------------------------------------------------------------

TEST(DxbcConversions, GammaToLinearAllCodes) {
  for (bool pre_saturated : {false, true}) {
    std::vector<uint32_t> input;
    for (uint32_t code = 0; code < 256; ++code) input.push_back(Bits(float(code) / 255.0f));
    std::vector<uint32_t> out = Convert(input, kTarget, [&](DxbcCodeWriter& a) {
      DxbcShaderTranslator::EmitPwlGammaToLinear(a, kTarget, kInput, pre_saturated, kScratch1, kScratch2);
    });
    ASSERT_EQ(out.size(), 256u);
    for (uint32_t code = 0; code < 256; ++code) {
      double expected = GammaToLinear(code);
      EXPECT_NEAR(Float(out[code]), expected, expected * 3e-7) << "code " << code;
    }
    EXPECT_EQ(Float(out[0]), 0.0f);
    EXPECT_EQ(Float(out[255]), 1.0f);
  }
  // The thresholds see the source as passed; the value is saturated first.
  std::vector<uint32_t> out = Convert({Bits(1.5f), Bits(-0.25f)}, kTarget, [](DxbcCodeWriter& a) {
    DxbcShaderTranslator::EmitPwlGammaToLinear(a, kTarget, kInput, false, kScratch1, kScratch2);
  });
  EXPECT_EQ(Float(out[0]), 1.0f);
  EXPECT_EQ(Float(out[1]), 0.0f);
}

TEST(DxbcConversions, LinearToGammaEdgesAndEveryCodeRoundTrips) {
  auto encode = [](DxbcCodeWriter& a) { DxbcShaderTranslator::EmitLinearToPwlGamma(a, kTarget, kInput, kScratch1, kScratch2); };
  const float edges[] = {0.0f, 1.0f, 64 / 1023.0f, 128 / 1023.0f, 512 / 1023.0f, 0.5f};
  const uint32_t edge_codes[] = {0, 255, 64, 96, 192, 191};
  std::vector<uint32_t> input;
  for (float v : edges) input.push_back(Bits(v));
  std::vector<uint32_t> out = Convert(input, kTarget, encode);
  for (size_t i = 0; i < std::size(edges); ++i) {
    EXPECT_EQ(std::lround(Float(out[i]) * 255.0), long(edge_codes[i])) << edges[i];
    EXPECT_NEAR(Float(out[i]), float(edge_codes[i]) / 255.0f, 1.2e-7f) << edges[i];
  }

  // Decode then encode on the device: every one of the 256 codes comes back.
  input.clear();
  for (uint32_t code = 0; code < 256; ++code) input.push_back(Bits(float(code) / 255.0f));
  out = Convert(input, kTarget, [](DxbcCodeWriter& a) {
    DxbcShaderTranslator::EmitPwlGammaToLinear(a, {4, 0}, kInput, false, kScratch1, kScratch2);
    DxbcShaderTranslator::EmitLinearToPwlGamma(a, kTarget, {4, 0}, kScratch1, kScratch2);
  });
  for (uint32_t code = 0; code < 256; ++code) {
    EXPECT_NEAR(Float(out[code]) * 255.0f, float(code), 1e-3f) << "code " << code;
  }

  // Arbitrary linear values land on the code the segments give.
  std::mt19937 random(23);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  input.clear();
  for (int i = 0; i < 1024; ++i) input.push_back(Bits(unit(random)));
  out = Convert(input, kTarget, encode);
  int moved = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    double x = Float(input[i]);
    uint32_t code = uint32_t(std::lround(Float(out[i]) * 255.0));
    uint32_t expected = LinearToGammaCode(x);
    // The encoder's bias only moves values within 1/256 of a code step below the next code.
    if (code != expected) {
      ++moved;
      EXPECT_EQ(code, expected + 1) << x;
      EXPECT_EQ(LinearToGammaCode(x + 1.0 / 1023.0 * 8 / 256), code) << x;
    }
  }
  EXPECT_LT(moved, 32);
}

// ---- 7e3 ----------------------------------------------------------------------------------------------------------

TEST(DxbcConversions, Float7e3AllCodesUnpackAtEveryOffset) {
  for (uint32_t offset : {0u, 10u, 20u}) {
    for (bool scratch_is_source : {false, true}) {
      std::vector<uint32_t> input;
      for (uint32_t code = 0; code < 1024; ++code) {
        // Neighbouring fields hold other codes, which must not leak in.
        input.push_back((code << offset) | ((code ^ 0x2AA) << ((offset + 10) % 30)));
      }
      DxbcTempComponent s1 = scratch_is_source ? kInput : kScratch1;
      std::vector<uint32_t> out = Convert(input, kTarget, [&](DxbcCodeWriter& a) {
        DxbcShaderTranslator::EmitFloat7e3To32(a, DxbcDestOperand::R(kTarget.reg, kDxbcMaskX), kInput, offset, s1, kScratch2);
      });
      for (uint32_t code = 0; code < 1024; ++code) {
        ASSERT_EQ(out[code], Bits(float(Value7e3(code)))) << "code " << code << " offset " << offset;
      }
    }
  }
}

TEST(DxbcConversions, Float7e3PackRoundsToNearestEven) {
  std::vector<uint32_t> input;
  for (uint32_t code = 0; code < 1024; ++code) input.push_back(Bits(float(Value7e3(code))));
  for (uint32_t code = 0; code + 1 < 1024; ++code) {
    input.push_back(Bits(float((Value7e3(code) + Value7e3(code + 1)) / 2)));
  }
  std::mt19937 random(7);
  std::uniform_real_distribution<float> range(0.0f, 31.875f);
  for (int i = 0; i < 2048; ++i) input.push_back(Bits(range(random)));
  std::vector<uint32_t> out = Convert(input, kTarget, [](DxbcCodeWriter& a) {
    DxbcShaderTranslator::EmitPreClampedFloat32To7e3(a, kTarget, kInput, kScratch1);
  });
  for (size_t i = 0; i < input.size(); ++i) {
    uint32_t expected = EncodeMonotonic(Float(input[i]), 1024, Value7e3, true);
    ASSERT_EQ(out[i], expected) << Float(input[i]);
  }
  EXPECT_EQ(out[0x3FF], 0x3FFu);
  EXPECT_EQ(out[0x080], 0x080u);

  // The clamping form: out of range and NaN.
  const uint32_t clamped_inputs[] = {Bits(40.0f), Bits(-1.0f), 0x7FC00000u, 0x7F800000u, Bits(-0.0f), Bits(0.25f)};
  const uint32_t clamped_codes[] = {0x3FF, 0, 0, 0x3FF, 0, 0x080};
  out = Convert(std::vector<uint32_t>(std::begin(clamped_inputs), std::end(clamped_inputs)), kTarget,
                [](DxbcCodeWriter& a) { DxbcShaderTranslator::EmitClampTo7e3Range(a, kTarget, kInput, kScratch1); });
  for (size_t i = 0; i < std::size(clamped_inputs); ++i) EXPECT_EQ(out[i], clamped_codes[i]) << i;
}

// ---- 20e4 ---------------------------------------------------------------------------------------------------------

TEST(DxbcConversions, Float20e4SampledCodes) {
  std::vector<uint32_t> codes = {0, 1, 2, 0xFFFFF, 0x100000, 0xF00000, 0xFFFFFF, 0xFFFFFE, 0x7FFFFF};
  for (uint32_t code = 0; code < (1u << 24); code += 4093) codes.push_back(code);
  for (bool halved : {false, true}) {
    auto value = [&](uint32_t c) { return Value20e4(c, halved); };
    // Unpack, with the field at bit 8 and garbage around it.
    std::vector<uint32_t> input;
    for (uint32_t c : codes) input.push_back(c << 8 | 0xA5);
    std::vector<uint32_t> out = Convert(input, kTarget, [&](DxbcCodeWriter& a) {
      DxbcShaderTranslator::EmitFloat20e4To32(a, DxbcDestOperand::R(kTarget.reg, kDxbcMaskX), kInput, 8, kInput, kScratch2, halved);
    });
    for (size_t i = 0; i < codes.size(); ++i) {
      ASSERT_EQ(out[i], Bits(float(value(codes[i])))) << std::hex << codes[i] << " halved " << halved;
    }
    EXPECT_EQ(Float(out[6]), halved ? float(1.0 - std::ldexp(1.0, -21)) : float(2.0 - std::ldexp(1.0, -20)));

    // Pack: exact code values, midpoints between neighbours, and arbitrary values, truncating and rounding.
    input.clear();
    for (uint32_t c : codes) input.push_back(Bits(float(value(c))));
    for (uint32_t c : codes) {
      if (c + 1 < (1u << 24)) input.push_back(Bits(float((value(c) + value(c + 1)) / 2)));
    }
    std::mt19937 random(20);
    std::uniform_real_distribution<float> range(0.0f, halved ? 1.0f : 2.0f);
    for (int i = 0; i < 4096; ++i) input.push_back(Bits(range(random)));
    for (bool round : {false, true}) {
      out = Convert(input, kTarget, [&](DxbcCodeWriter& a) {
        DxbcShaderTranslator::EmitFloat32To20e4(a, kTarget, kInput, kScratch1, round, halved);
      });
      for (size_t i = 0; i < input.size(); ++i) {
        uint32_t expected = EncodeMonotonic(Float(input[i]), 1u << 24, value, round);
        ASSERT_EQ(out[i], expected) << Float(input[i]) << " round " << round << " halved " << halved;
      }
    }
  }
  std::vector<uint32_t> out = Convert({Bits(1.0f), Bits(0.5f)}, kTarget, [](DxbcCodeWriter& a) {
    DxbcShaderTranslator::EmitFloat32To20e4(a, kTarget, kInput, kScratch1, false, false);
  });
  EXPECT_EQ(out[0], 0xF00000u);
  out = Convert({Bits(0.5f)}, kTarget, [](DxbcCodeWriter& a) {
    DxbcShaderTranslator::EmitFloat32To20e4(a, kTarget, kInput, kScratch1, true, true);
  });
  EXPECT_EQ(out[0], 0xF00000u);
}

TEST(DxbcConversions, StatisticsCountEveryClass) {
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  DxbcShaderTranslator::EmitPwlGammaToLinear(a, kTarget, kInput, false, kScratch1, kScratch2);
  // 17 instructions: 10 float (ge x3, mul x3, mad, round_z, add... ), 4 movc, 1 if, else, endif, 1 mov.
  EXPECT_EQ(stat.instruction_count, 17u);
  EXPECT_EQ(stat.movc_instruction_count, 4u);
  EXPECT_EQ(stat.dynamic_flow_control_count, 1u);
  EXPECT_EQ(stat.mov_instruction_count, 1u);
  EXPECT_EQ(stat.float_instruction_count, 9u);
}

}  // namespace
}  // namespace ziv::graphics::test
