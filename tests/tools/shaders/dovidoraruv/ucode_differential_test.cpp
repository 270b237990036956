// shadesmith reads the same microcode as the emulation path with a reader of its own (the tool links nothing of
// the system). Both must decode the fixture corpus identically: the end of the control-flow program and every
// field of every control-flow instruction either side uses.
#include <gtest/gtest.h>

#include "base/string_buffer.h"
#include "fixture_corpus.h"
#include "graphics/pipeline/shader/shader.h"
#include "shader_recompiler.h"
#include "test_support.h"
#include "xenos_shader_container.h"

namespace {

TEST(UcodeDifferential, BothReadersDecodeTheCorpusAlike) {
  size_t compared = 0;
  for (const shadesmith::test::Fixture& f : shadesmith::test::fixtureCorpus()) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> bytes = f.bytes;
    bytes.resize(bytes.size() + 4096);
    const shadesmith::XenosShaderContainer container = shadesmith::XenosShaderContainer::read(bytes.data(), bytes.size());
    ASSERT_EQ(container.microcodeSize % 4, 0u);
    // The system takes the guest's big-endian words and swaps them itself.
    ziv::graphics::Shader shader(f.vertex ? ziv::graphics::ShaderType::kVertex : ziv::graphics::ShaderType::kPixel, 0,
                                 reinterpret_cast<const uint32_t*>(container.microcode), container.microcodeSize / 4,
                                 true);
    ziv::string::StringBuffer text;
    shader.AnalyzeUcode(text);

    const shadesmith::ShaderRecompiler recompiler = shadesmith::test::translate(f.bytes);
    EXPECT_EQ(recompiler.nodes.size(), size_t(shader.cf_pair_index_bound()) * 2);

    for (uint32_t p = 0; p < shader.cf_pair_index_bound(); ++p) {
      uint32_t words[3];
      container.microcodeSlot(p, words);
      shadesmith::ControlFlowInstruction theirs[2];
      shadesmith::splitControlFlowSlot(words, theirs);
      ziv::graphics::ucode::ControlFlowInstruction ours[2];
      ziv::graphics::ucode::SplitControlFlowPair(shader.ucode_dwords() + p * 3, ours);
      for (int i = 0; i < 2; ++i) {
        const auto& a = theirs[i];
        const auto& b = ours[i];
        EXPECT_EQ(a.opcode(), uint32_t(b.opcode()));
        EXPECT_EQ(a.execAddress(), b.exec_address());
        EXPECT_EQ(a.execCount(), b.exec_count());
        EXPECT_EQ(a.execSequence(), b.exec_sequence());
        EXPECT_EQ(a.boolConstant(), b.exec_bool_address());
        EXPECT_EQ(a.condition(), b.condition());
        EXPECT_EQ(a.target(), b.target_address());
        EXPECT_EQ(a.unconditional(), b.jump_unconditional());
        EXPECT_EQ(a.onPredicate(), b.jump_predicated());
        EXPECT_EQ(a.loopConstant(), b.loop_id());
        EXPECT_EQ(a.predicatedBreak(), b.loop_end_predicated_break());
        ++compared;
      }
    }
    // Each exec's instruction slots hold the same words for both readers.
    for (uint32_t p = 0; p < shader.cf_pair_index_bound(); ++p) {
      ziv::graphics::ucode::ControlFlowInstruction cf[2];
      ziv::graphics::ucode::SplitControlFlowPair(shader.ucode_dwords() + p * 3, cf);
      for (const auto& c : cf) {
        if (!ziv::graphics::ucode::IsControlFlowOpcodeExec(c.opcode())) continue;
        for (uint32_t k = 0; k < c.exec_count(); ++k) {
          uint32_t words[3];
          container.microcodeSlot(c.exec_address() + k, words);
          const uint32_t* ours = shader.instruction_words(c.exec_address() + k);
          ASSERT_NE(ours, nullptr);
          EXPECT_EQ(std::vector<uint32_t>(words, words + 3), std::vector<uint32_t>(ours, ours + 3));
        }
      }
    }
  }
  EXPECT_GT(compared, 100u);
}

}  // namespace
