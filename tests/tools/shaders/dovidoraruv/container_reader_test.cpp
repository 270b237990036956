// The container reader: the stage and tables it finds, and the containers it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixture_corpus.h"
#include "test_support.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Vector opcode 2 with r1 in both operands prints as max(r1, r1), a plain copy of r1 to an export.
// Callers vary the plan's tables and keep this one instruction, so a refusal or a changed text
// comes from the tables.
std::vector<uint8_t> minimalPixelShader(ContainerPlan plan = pixelShaderPlan()) {
  return pixelShader({alu(Alu{.vectorOp = 2, .vectorMask = 0xF, .isExport = true, .src = {temp(1), temp(1), temp(0)}})}, plan);
}

// Bit 0 of the flags picks the stage; the 24 bits above the low byte must be 0x102A11. 0x102A11FE
// has bit 0 clear and so is a pixel shader, whatever the other low bits say, while 0x102A1201
// differs above the low byte and is refused.
TEST(ContainerReader, FlagsSelectTheStageOrRefuseTheContainer) {
  const struct {
    uint32_t flags;
    bool accepted;
    bool pixel;
  } cases[] = {{0x102A1100, true, true}, {0x102A1101, true, false}, {0x102A11FE, true, true}, {0x102A1201, false, false},
               {0x00000000, false, false}};
  for (const auto& c : cases) {
    // The body is built for the stage the flags will name, without the pixel plan's interpolators
    // for a vertex shader, so that the flags word written over it below is the one thing under
    // test.
    std::vector<uint8_t> bytes = encode([&] {
      ContainerPlan plan = pixelShaderPlan();
      plan.vertex = (c.flags & 1) != 0;
      plan.interpolators = plan.vertex ? std::vector<uint32_t>{} : plan.interpolators;
      Program p;
      p.exec({}, 2);
      plan.microcode = p.microcode();
      return plan;
    }()).bytes;
    putU32(bytes, 0, c.flags);
    if (c.accepted) {
      const XenosShaderContainer container = XenosShaderContainer::read(bytes.data(), bytes.size());
      EXPECT_EQ(container.isPixelShader, c.pixel) << std::hex << c.flags;
    } else {
      EXPECT_THROW(XenosShaderContainer::read(bytes.data(), bytes.size()), TranslationError) << std::hex << c.flags;
    }
  }
}

TEST(ContainerReader, ReadsTablesAndDefinitions) {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back({"gFlag", kBool, 3});
  // Pixel float registers are numbered from 256, so 256 + 4 becomes c4 in the generated text. The
  // middle number counts words, not registers: a count of 1 still comes back as a whole register,
  // {9, 0, 0, 0}.
  plan.floatDefinitions = {{256 + 4, 5, {1, 2, 3, 4, 5, 6, 7, 8}}, {256 + 9, 1, {9}}};
  // Both definitions reach loop constant 2: three values from 8992 fill constants 0 to 2, and 9000
  // is (9000 - 8992) / 4 = 2. The reader keeps them as separate entries; the overlap is settled
  // when the text is written.
  plan.integerDefinitions = {{8992, {0x11, 0x22, 0x33}}, {9000, {0x44}}};
  const std::vector<uint8_t> bytes = minimalPixelShader(plan);
  const XenosShaderContainer c = XenosShaderContainer::read(bytes.data(), bytes.size());
  ASSERT_EQ(c.constants.size(), 4u);
  EXPECT_EQ(c.constants[2].name, "gPalette");
  EXPECT_EQ(c.constants[2].registerSet, RegisterSet::Float4);
  EXPECT_EQ(c.constants[2].registerIndex, 8);
  EXPECT_EQ(c.constants[2].registerCount, 4);
  EXPECT_EQ(c.constants[3].registerSet, RegisterSet::Bool);
  // A count of 5 covers two registers: the second takes the three words that follow the first five.
  ASSERT_EQ(c.floatDefinitions.size(), 2u);
  EXPECT_EQ(c.floatDefinitions[0].words, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(c.floatDefinitions[1].words, (std::vector<uint32_t>{9, 0, 0, 0}));
  ASSERT_EQ(c.integerDefinitions.size(), 2u);
  EXPECT_EQ(c.integerDefinitions[0].values, (std::vector<uint32_t>{0x11, 0x22, 0x33}));
  EXPECT_EQ(c.integerDefinitions[1].firstRegister, 9000);
  EXPECT_EQ(c.interpolatorWords, plan.interpolators);
  EXPECT_EQ(c.positionRegister, 4);
  EXPECT_EQ(c.outputMask, 1);
}

TEST(ContainerReader, ZeroTableOffsetsMeanEmptyTables) {
  ContainerPlan plan = pixelShaderPlan();
  // With no constant table and no definitions in the plan, both offsets are 0. Taken as a real
  // offset, 0 would point at the flags word and the header would be parsed as a table.
  plan.constantTable = false;
  const std::vector<uint8_t> bytes = minimalPixelShader(plan);
  const XenosShaderContainer c = XenosShaderContainer::read(bytes.data(), bytes.size());
  EXPECT_TRUE(c.constants.empty());
  EXPECT_TRUE(c.floatDefinitions.empty());
}

// Every strict prefix of every fixture is a damaged container: refused with a reason, and (under ASan) never read
// past its end.
TEST(ContainerReader, EveryTruncationIsRefused) {
  for (const Fixture& f : fixtureCorpus()) {
    for (size_t length = 0; length < f.bytes.size(); ++length) {
      // A copy of exactly this length lets ASan see the cut, because a read past it leaves the
      // heap block. Passing the whole fixture with a smaller size would hide such a read in valid
      // memory.
      const std::vector<uint8_t> prefix(f.bytes.begin(), f.bytes.begin() + length);
      ShaderRecompiler recompiler;
      EXPECT_THROW(recompiler.recompile(prefix.data(), prefix.size(), kTestInclude), TranslationError)
          << f.name << " cut at " << length;
    }
  }
}

TEST(ContainerReader, DamagedFieldsAreRefusedWithTheirReason) {
  const EncodedContainer base = [] {
    ContainerPlan plan = pixelShaderPlan();
    plan.floatDefinitions = {{256 + 4, 4, {1, 2, 3, 4}}};
    plan.integerDefinitions = {{8992, {7}}};
    Program p;
    p.exec({alu(Alu{.vectorOp = 2, .vectorMask = 0xF, .isExport = true, .src = {temp(1), temp(1), temp(0)}})}, 2);
    plan.microcode = p.microcode();
    return encode(plan);
  }();
  const uint32_t table = base.constantTableOffset + 4;  // offsets inside the table count from here
  // The float record starts here, with a big-endian 16-bit register at +0 and the offset of its
  // values at +4. The integer record follows 12 bytes on, with its register at +0 and its count at
  // +2.
  const uint32_t definitions = base.definitionTableOffset + 20;
  // Constant records take 20 bytes, so +40 is the third record and +60 the first name. Some values
  // sit right at a limit: a microcode size of 13 holds slot 0 in 12 bytes and one byte of slot 1;
  // register 8988 (0x231C) gives (8988 - 8992) / 4 = -1, where 8989 still truncates to 0; 0x1FFF
  // has 4095 in its low 12 bits. Offsets such as 0xFFFFFFF0 would pass a bounds check whose 32-bit
  // sum wraps.
  const struct {
    const char* reason;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"constant table outside", [&](auto& b) { putU32(b, 16, 0xFFFFFFF0); }},
      {"constant records outside", [&](auto& b) { putU32(b, table + 12, 0xFFFFFFFF); }},
      {"constant records outside", [&](auto& b) { putU32(b, table + 16, 0x7FFFFFFF); }},
      {"name of constant 0 outside", [&](auto& b) { putU32(b, table + 20, 0xFFFFFF00); }},
      {"name of constant 2 not terminated", [&](auto& b) { putU32(b, table + 20 + 40, uint32_t(b.size() - 2 - table)); b.back() = 'x'; }},
      {"not an identifier", [&](auto& b) { b[table + 20 + 60] = '\n'; }},  // first byte of the first name
      {"float constant gColor at register 300", [&](auto& b) { b[table + 20 + 6] = 1; b[table + 20 + 7] = 44; }},
      {"float definition values outside", [&](auto& b) { putU32(b, definitions + 4, 0xFFFFFFF0); }},
      {"pixel float definition at register 4", [&](auto& b) { b[definitions] = 0; b[definitions + 1] = 4; }},
      {"integer definition outside", [&](auto& b) { b[definitions + 12 + 2] = 0xFF; b[definitions + 12 + 3] = 0xFF; }},
      {"integer definition at register 8988", [&](auto& b) { b[definitions + 12] = 0x23; b[definitions + 12 + 1] = 0x1C; }},
      {"shader header outside", [&](auto& b) { putU32(b, 24, 0xFFFFFFFF); }},
      {"interpolators outside", [&](auto& b) { putU32(b, base.shaderOffset + 20, 31u << 5); }},
      {"interpolator 0 has usage 0", [&](auto& b) { putU32(b, base.shaderOffset + 32, 0x00000100); }},
      {"microcode outside", [&](auto& b) { putU32(b, base.shaderOffset + 4, 0xFFFFFF00); }},
      {"microcode outside", [&](auto& b) { putU32(b, base.shaderOffset, 0xFFFFFFFF); }},
      {"microcode slot 1 outside", [&](auto& b) { putU32(b, base.shaderOffset + 4, 13); }},
      {"microcode slot 4095 outside", [&](auto& b) { putU32(b, base.dataOffset + base.microcodeOffset, 0x1FFF); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = base.bytes;
    c.damage(bytes);
    try {
      translate(bytes);
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const TranslationError& e) {
      // The reason is compared as well, since another check might refuse the same bytes and leave
      // the intended one untested.
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

// What the generated text has no use for is skipped, not refused: constants of register sets above 3 (even with a
// name that is no identifier), and vertex interpolators outside the signature list that the shader never exports.
TEST(ContainerReader, SkipsWhatTheTextDoesNotUse) {
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back({"not a name", 4, 7});
  plan.constants.push_back({"gOther", 9, 1});
  const std::string text = translate(minimalPixelShader(plan)).out;
  EXPECT_THAT(text, Not(HasSubstr("not a name")));
  EXPECT_THAT(text, Not(HasSubstr("gOther")));

  // The export number is a position in the interpolator list: export 0 reaches TexCoord0 and
  // export 1 reaches Fog0. The declarations are the same in both calls, so the refusal below comes
  // from using Fog0, not from declaring it.
  const auto vertexShader = [](uint32_t exported) {
    ContainerPlan vs;
    vs.vertex = true;
    vs.interpolators = {interpolator(5, 0, 0), interpolator(11, 0, 0)};  // TexCoord0, then Fog0 (not in the list)
    Program p;
    p.exec({alu(Alu{.vectorOp = 2, .vectorDest = exported, .vectorMask = 0xF, .isExport = true, .src = {temp(1), temp(1), temp(0)}})}, 2);
    vs.microcode = p.microcode();
    return encode(vs).bytes;
  };
  EXPECT_THAT(translate(vertexShader(0)).out, HasSubstr("\toTexCoord0.xyzw = max(r1.xyzw, r1.xyzw);\n"));
  try {
    translate(vertexShader(1));
    ADD_FAILURE() << "an export to Fog0 was accepted";
  } catch (const TranslationError& e) {
    EXPECT_THAT(e.what(), HasSubstr("vertex export 1 has no declared output"));
  }
}

TEST(ContainerReader, RefusesLayoutsTheGeneratedTextCannotExpress) {
  const auto refused = [](ContainerPlan plan, const char* reason) {
    try {
      translate(minimalPixelShader(plan));
      ADD_FAILURE() << "accepted: " << reason;
    } catch (const TranslationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(reason));
    }
  };
  // The plan is rebuilt before each new case so that one bad entry is present at a time. The
  // numbers are the first ones past the limit: sampler slots end at 15 and a stage's booleans at
  // bit 127.
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back({"gShadow", kSampler, 16});
  refused(plan, "sampler gShadow at slot 16");
  plan = pixelShaderPlan();
  plan.constants.push_back({"gFlag", kBool, 128});
  refused(plan, "bool constant gFlag at bit 128");
  plan = pixelShaderPlan();
  plan.constants.push_back({"bad name", kFloat4, 5});
  refused(plan, "not an identifier");
  plan = pixelShaderPlan();
  plan.constants.push_back({std::string(257, 'n'), kFloat4, 5});
  refused(plan, "constant 3 has a name of 257 characters");
  plan = pixelShaderPlan();
  // The plan already holds interpolators 0 to 2, so this one is number 3 and the next is 4. The
  // message names 4, which shows that index 15 of usage 5 was accepted.
  plan.interpolators.push_back(interpolator(5, 16 - 1, 4));
  plan.interpolators.push_back(interpolator(11, 0, 5));  // Fog is not among the 20 interpolators
  refused(plan, "interpolator 4 has usage 11 index 0");

  ContainerPlan vertex;
  vertex.vertex = true;
  vertex.vertexElements = {vertexElement(14, 0, 1)};
  Program p;
  p.exec({}, 2);
  vertex.microcode = p.microcode();
  EXPECT_THROW(translate(encode(vertex).bytes), TranslationError);
}

}  // namespace
}  // namespace shadesmith::test
