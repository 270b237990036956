#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

namespace ziv::graphics {
namespace {

using Words = std::vector<uint32_t>;

struct Writer {
  Words code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a{&code, &stat};
};

uint32_t F(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

TEST(DxbcCodeWriter, InstructionEncodings) {
  struct Case {
    const char* name;
    void (*emit)(DxbcCodeWriter&);
    Words expected;
  };
  const Case cases[] = {
      // The reference compiler's encoding of a plain register move.
      {"mov r0.xyzw, r1.xyzw",
       [](DxbcCodeWriter& a) { a.EmitMov(DxbcDestOperand::R(0), DxbcSrcOperand::R(1)); },
       {0x05000036, 0x001000F2, 0, 0x00100E46, 1}},
      // Unread lanes of a four-component immediate are written as zero.
      {"mov r0.xy, l(1, 2, 3, 4)",
       [](DxbcCodeWriter& a) { a.EmitMov(DxbcDestOperand::R(0, 0b0011), DxbcSrcOperand::LF(1.0f, 2.0f, 3.0f, 4.0f)); },
       {0x08000036, 0x00100032, 0, 0x00004E46, F(1.0f), F(2.0f), 0, 0}},
      // One read component of swizzle wzyx: select-one of y.
      {"mov r0.z, r1.wzyx",
       [](DxbcCodeWriter& a) {
         a.EmitMov(DxbcDestOperand::R(0, kDxbcMaskZ), DxbcSrcOperand::R(1, DxbcSwizzle(3, 2, 1, 0)));
       },
       {0x05000036, 0x00100042, 0, 0x0010001A, 1}},
      // A single-component immediate: one value, the modifiers folded in (negating +0 sets the sign bit).
      {"mov r0.x, -l(0.0)",
       [](DxbcCodeWriter& a) { a.EmitMov(DxbcDestOperand::R(0, kDxbcMaskX), -DxbcSrcOperand::LF(0.0f)); },
       {0x05000036, 0x00100012, 0, 0x00004001, 0x80000000}},
      {"iadd r0.x, r1.x, -l(5)",
       [](DxbcCodeWriter& a) {
         a.EmitDestSrcSrc(DxbcOpcode::kIAdd, DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::R(1),
                          -DxbcSrcOperand::LI(5), false, 0b11);
       },
       {0x0700001E, 0x00100012, 0, 0x0010000A, 1, 0x00004001, 0xFFFFFFFB}},
      {"add r0.x, |r1.x|, -|r2.y|",
       [](DxbcCodeWriter& a) {
         a.EmitDestSrcSrc(DxbcOpcode::kAdd, DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::R(1).Abs(),
                          -DxbcSrcOperand::R(2, kDxbcSwizzleYYYY).Abs());
       },
       {0x09000000, 0x00100012, 0, 0x8010000A, 0x81, 1, 0x8010001A, 0xC1, 2}},
      // Unread lanes repeat the lowest read lane.
      {"mov r0.yw, r1.xyzw",
       [](DxbcCodeWriter& a) { a.EmitMov(DxbcDestOperand::R(0, 0b1010), DxbcSrcOperand::R(1)); },
       {0x05000036, 0x001000A2, 0, 0x00100D56, 1}},
      // Relative index with immediate 0: representation 2, no immediate word.
      {"mov r0.xyzw, x0[r3.z]",
       [](DxbcCodeWriter& a) {
         a.EmitMov(DxbcDestOperand::R(0), DxbcSrcOperand::X(0, DxbcOperandIndex::Relative(3, 2)));
       },
       {0x07000036, 0x001000F2, 0, 0x04203E46, 0, 0x0010002A, 3}},
      // Immediate plus relative: representation 3.
      {"mov r0.xyzw, cb1[0][r2.x + 5]",
       [](DxbcCodeWriter& a) {
         a.EmitMov(DxbcDestOperand::R(0), DxbcSrcOperand::CB(1, 0, DxbcOperandIndex::Relative(2, 0, 5)));
       },
       {0x09000036, 0x001000F2, 0, 0x30308E46, 1, 0, 5, 0x0010000A, 2}},
      // Sources of an instruction writing the null register select their x swizzle component.
      {"ne null, r1.yxzw, r2.wxyz",
       [](DxbcCodeWriter& a) {
         a.EmitDestSrcSrc(DxbcOpcode::kNE, DxbcDestOperand::Null(), DxbcSrcOperand::R(1, DxbcSwizzle(1, 0, 2, 3)),
                          DxbcSrcOperand::R(2, DxbcSwizzle(3, 0, 1, 2)));
       },
       {0x06000039, 0x0000D000, 0x0010001A, 1, 0x0010003A, 2}},
      {"if_nz r4.y",
       [](DxbcCodeWriter& a) { a.EmitSingleSrc(DxbcOpcode::kIf, DxbcSrcOperand::R(4, kDxbcSwizzleYYYY), true); },
       {0x0304001F, 0x0010001A, 4}},
      {"mov_sat oDepth, r0.z",
       [](DxbcCodeWriter& a) { a.EmitMov(DxbcDestOperand::ODepth(), DxbcSrcOperand::R(0, kDxbcSwizzleZZZZ), true); },
       {0x04002036, 0x0000C001, 0x0010002A, 0}},
      // Texel offsets go into a sample-controls token that counts in the length.
      {"ld r0.xyzw, r1.xyzw, t0[0].xyzw, offset(1, -1, 0)",
       [](DxbcCodeWriter& a) {
         a.EmitDxbcInstructionB(DxbcDestOperand::R(0), DxbcSrcOperand::R(1), DxbcSrcOperand::T(0, 0), 1, -1, 0);
       },
       {0x8900002D, 0x1 | 1u << 9 | 0xFu << 13, 0x001000F2, 0, 0x00100E46, 1, 0x00207E46, 0, 0}},
      {"dcl_constantbuffer CB2[2:2], 10, dynamicIndexed, space 0",
       [](DxbcCodeWriter& a) { a.EmitDclConstantBuffer(2, 2, 2, 10, true); },
       {0x07000859, 0x00308E46, 2, 2, 2, 10, 0}},
      {"dcl_resource_raw T0[0:0], space 0", [](DxbcCodeWriter& a) { a.EmitDclResourceRaw(0, 0, 0); },
       {0x060000A1, 0x00307000, 0, 0, 0, 0}},
      {"dcl_uav_typed_buffer (uint) U1[1:1], rasterizer ordered",
       [](DxbcCodeWriter& a) {
         a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 1, 1, 1, false, true);
       },
       {0x0702089C, 0x0031E000, 1, 1, 1, 0x4444, 0}},
      {"dcl_sampler S3[5:5], space 0", [](DxbcCodeWriter& a) { a.EmitDclSampler(3, 5, 5); },
       {0x0600005A, 0x00306000, 3, 5, 5, 0}},
      {"dcl_input_ps linear centroid v2.xyzw",
       [](DxbcCodeWriter& a) { a.EmitDclInputPs(DxbcInterpolationMode::kLinearCentroid, DxbcDestOperand::Indexed(DxbcOperandType::kInput, kDxbcMaskAll, 1, 2)); },
       {0x03001862, 0x001010F2, 2}},
      {"dcl_temps 7", [](DxbcCodeWriter& a) { a.EmitDclTemps(7); }, {0x02000068, 7}},
  };
  for (const Case& c : cases) {
    Writer w;
    c.emit(w.a);
    EXPECT_EQ(w.code, c.expected) << c.name;
  }
}

TEST(DxbcCodeWriter, StatisticsCounters) {
  Writer w;
  w.a.EmitMov(DxbcDestOperand::R(0), DxbcSrcOperand::R(1));
  w.a.EmitMov(DxbcDestOperand::X(0, 2), DxbcSrcOperand::R(1));
  w.a.EmitMov(DxbcDestOperand::R(0), DxbcSrcOperand::X(0, 1));
  w.a.EmitDp4(DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::R(1), DxbcSrcOperand::R(2));
  w.a.EmitLdRaw(DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::R(1, kDxbcSwizzleXXXX), DxbcSrcOperand::T(0, 0));
  w.a.EmitStoreRaw(DxbcDestOperand::U(0, 0, kDxbcMaskX), DxbcSrcOperand::R(1, kDxbcSwizzleXXXX),
                   DxbcSrcOperand::R(0));
  w.a.EmitAtomicOp(DxbcOpcode::kAtomicOr, DxbcDestOperand::U(0, 0, kDxbcMaskX), DxbcSrcOperand::R(1), 1,
                   DxbcSrcOperand::LU(1));
  w.a.EmitEmitStream(0);
  w.a.EmitCutStream(0);
  w.a.EmitDclInput(DxbcDestOperand::Indexed(DxbcOperandType::kInput, kDxbcMaskX, 1, 0));
  w.a.EmitDclIndexableTemp(0, 16, 4);
  w.a.EmitDclIndexableTemp(1, 4, 4);
  size_t temps_at = w.a.EmitDclTemps(3);
  size_t maxout_at = w.a.EmitDclMaxOutputVertexCount(6);
  EXPECT_EQ(w.code[temps_at], 3u);
  EXPECT_EQ(w.code[maxout_at], 6u);
  EXPECT_EQ(w.stat.instruction_count, 9u);
  EXPECT_EQ(w.stat.mov_instruction_count, 1u);
  EXPECT_EQ(w.stat.array_instruction_count, 2u);
  EXPECT_EQ(w.stat.float_instruction_count, 1u);
  EXPECT_EQ(w.stat.texture_load_instructions, 1u);
  EXPECT_EQ(w.stat.c_texture_store_instructions, 1u);
  EXPECT_EQ(w.stat.c_interlocked_instructions, 1u);
  EXPECT_EQ(w.stat.emit_instruction_count, 1u);
  EXPECT_EQ(w.stat.cut_instruction_count, 1u);
  EXPECT_EQ(w.stat.dcl_count, 1u);
  EXPECT_EQ(w.stat.temp_array_count, 20u);
  EXPECT_EQ(w.stat.temp_register_count, 3u);
  EXPECT_EQ(w.stat.gs_max_output_vertex_count, 6u);
  // Every emitter's length field matches the words it wrote.
  size_t at = 0;
  while (at < w.code.size()) {
    uint32_t length = (w.code[at] >> 24) & 0x7F;
    ASSERT_GT(length, 0u);
    at += length;
  }
  EXPECT_EQ(at, w.code.size());
}

TEST(DxbcCodeWriter, CommentIsPaddedText) {
  Writer w;
  w.a.EmitComment("alu", 3);
  ASSERT_EQ(w.code.size(), 3u);
  EXPECT_EQ(w.code[0], 53u);
  EXPECT_EQ(w.code[1], 3u);
  EXPECT_EQ(w.code[2], 0x00756C61u);
  w.code.clear();
  w.a.EmitComment("abcd", 4);
  ASSERT_EQ(w.code.size(), 4u);
  EXPECT_EQ(w.code[3], 0xABABAB00u);
}

// The transform with the standard padding gives the standard digests.
TEST(DxbcChecksum, TransformMatchesTheStandardDigest) {
  auto md5 = [](const std::string& message) {
    uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    std::vector<uint8_t> padded(message.begin(), message.end());
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    uint64_t bits = uint64_t(message.size()) * 8;
    for (int i = 0; i < 8; ++i) padded.push_back(uint8_t(bits >> (8 * i)));
    for (size_t at = 0; at < padded.size(); at += 64) DxbcMd5Transform(state, padded.data() + at);
    std::string hex;
    for (uint32_t s : state)
      for (int i = 0; i < 4; ++i) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", (s >> (8 * i)) & 0xFF);
        hex += b;
      }
    return hex;
  };
  EXPECT_EQ(md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(DxbcContainer, ChunksAndStrings) {
  Words words;
  DxbcContainerBuilder builder(&words);
  builder.Begin(2);
  builder.BeginChunk(DxbcFourCC('I', 'S', 'G', 'N'));
  DxbcSignatureElement elements[] = {
      {"TEXCOORD", 0, 0, DxbcComponentType::kFloat32, 0, 0xF, 0xF},
      {"TEXCOORD", 1, 0, DxbcComponentType::kFloat32, 1, 0xF, 0x0},
      {"SV_Position", 0, 1, DxbcComponentType::kFloat32, 2, 0xF, 0x3},
  };
  DxbcWriteSignature(words, elements, 3);
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('S', 'F', 'I', '0'));
  words.push_back(0);
  words.push_back(0);
  builder.EndChunk();
  builder.Finish();

  ASSERT_EQ(words.size(), 10u + 2 + 2 + 18 + 3 + 3 + 2 + 2);
  EXPECT_EQ(words[0], DxbcFourCC('D', 'X', 'B', 'C'));
  EXPECT_EQ(words[5], 1u);
  EXPECT_EQ(words[6], words.size() * 4);
  EXPECT_EQ(words[7], 2u);
  EXPECT_EQ(words[8], 40u);
  EXPECT_EQ(words[9], 40u + 8 + (2 + 18 + 3 + 3) * 4);
  const uint32_t* isgn = words.data() + 10;
  EXPECT_EQ(isgn[1], (2u + 18 + 3 + 3) * 4);
  const uint32_t* data = isgn + 2;
  EXPECT_EQ(data[0], 3u);
  EXPECT_EQ(data[1], 8u);
  // Equal names share one string; strings are padded with 0xAB.
  EXPECT_EQ(data[2 + 0], 8u + 72);
  EXPECT_EQ(data[2 + 6], 8u + 72);
  EXPECT_EQ(data[2 + 12], 8u + 72 + 12);
  EXPECT_EQ(data[2 + 12 + 5], 0x030Fu);
  const char* names = reinterpret_cast<const char*>(data) + 80;
  EXPECT_STREQ(names, "TEXCOORD");
  EXPECT_EQ(uint8_t(names[9]), 0xAB);
  EXPECT_STREQ(names + 12, "SV_Position");
  std::array<uint32_t, 4> checksum = ComputeDxbcChecksum(words.data(), words.size() * 4);
  EXPECT_TRUE(std::equal(checksum.begin(), checksum.end(), words.begin() + 1));
}

}  // namespace
}  // namespace ziv::graphics
