// Malformed microcode: random words and damaged fixture programs translate to a finished container with its own
// checksum, never a crash (run under the sanitizers in CI). The libFuzzer target explores the same input further.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/string_buffer.h"
#include "fixture_corpus.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/dxbc_shader.h"

namespace ziv::graphics {
namespace {

// Runs random and damaged programs through analysis and translation and checks the container that
// comes out, not what its code would compute. Two translators, one using switches and one using
// ifs for control flow, serve the whole run, so state left over from one program would meet the
// next. Random programs are built as host words, while fixture bytes are big-endian and are
// decoded here before they are damaged.
uint32_t BigEndian(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// A failed assertion returns from this helper alone, so the caller goes on with its next program.
void TranslateChecked(DxbcShaderTranslator& translator, bool vertex, const std::vector<uint32_t>& words,
                      uint64_t modification) {
  DxbcShader shader(vertex ? ShaderType::kVertex : ShaderType::kPixel, 0, words.data(), words.size(), false);
  string::StringBuffer text;
  shader.AnalyzeUcode(text);
  Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
  translator.TranslateAnalyzedShader(*translation);
  ASSERT_TRUE(translation->is_translated());
  const std::vector<uint8_t>& bytes = translation->translated_binary();
  ASSERT_GE(bytes.size(), 32u);
  uint32_t size;
  // A DXBC header keeps its checksum in bytes 4 to 19 and its total size at byte 24.
  std::memcpy(&size, bytes.data() + 24, 4);
  ASSERT_EQ(size, bytes.size());
  std::array<uint32_t, 4> checksum = ComputeDxbcChecksum(bytes.data(), bytes.size());
  ASSERT_EQ(std::memcmp(checksum.data(), bytes.data() + 4, 16), 0);
}

TEST(DxbcRandomMicrocode, TranslatesWithoutFaults) {
  std::mt19937 random(2026);
  DxbcShaderTranslator switch_form(0x10005, false, false, true, true, 1, 1);
  DxbcShaderTranslator if_form(0x8086, true, false, true, true, 2, 2);
  // Random words.
  for (uint32_t i = 0; i < 150; ++i) {
    std::vector<uint32_t> words(3 * (1 + random() % 40));
    for (auto& w : words) w = random();
    uint64_t modification = uint64_t(random()) << 32 | random();
    TranslateChecked(i & 1 ? if_form : switch_form, random() & 1, words, modification);
  }
  // Fixture programs with words flipped.
  for (const auto& fixture : shadesmith::test::fixtureCorpus()) {
    uint32_t data = BigEndian(fixture.bytes, 4), shader = BigEndian(fixture.bytes, 24);
    // The shader header's first word is relative to the data start and its second is a byte size:
    // data 0x100 and offset 0x20 put the microcode at 0x120.
    uint32_t offset = data + BigEndian(fixture.bytes, shader), size = BigEndian(fixture.bytes, shader + 4);
    std::vector<uint32_t> words(size / 4);
    for (size_t w = 0; w < words.size(); ++w) words[w] = BigEndian(fixture.bytes, offset + w * 4);
    for (uint32_t round = 0; round < 4; ++round) {
      std::vector<uint32_t> damaged = words;
      // Up to three bits flip. An empty program is left alone, since the modulo would divide by
      // zero.
      for (uint32_t k = 0; k < 3 && !damaged.empty(); ++k) damaged[random() % damaged.size()] ^= 1u << (random() % 32);
      TranslateChecked(round & 1 ? if_form : switch_form, fixture.vertex, damaged, uint64_t(random()) << 20);
    }
  }
}

}  // namespace
}  // namespace ziv::graphics
