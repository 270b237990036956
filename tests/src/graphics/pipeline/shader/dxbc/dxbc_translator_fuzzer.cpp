// libFuzzer target: a shader container of the shader tool's format (the fixture corpus gives the seeds) whose
// microcode is translated by the DXBC translator for a modification taken from the input. Whatever the words
// say, the translation finishes and the container's checksum is its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/string_buffer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/dxbc_shader.h"

namespace {

uint32_t BigEndian(const uint8_t* data, size_t size, size_t at, bool* ok) {
  if (at > size || size - at < 4) {
    *ok = false;
    return 0;
  }
  return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | uint32_t(data[at + 3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ziv::graphics;
  bool ok = true;
  uint32_t flags = BigEndian(data, size, 0, &ok);
  uint32_t data_offset = BigEndian(data, size, 4, &ok);
  uint32_t shader_offset = BigEndian(data, size, 24, &ok);
  uint32_t microcode_offset = BigEndian(data, size, shader_offset, &ok);
  uint32_t microcode_size = BigEndian(data, size, size_t(shader_offset) + 4, &ok);
  uint64_t start = uint64_t(data_offset) + microcode_offset;
  if (!ok || start > size || microcode_size > size - start || microcode_size > 65536) {
    return 0;
  }
  std::vector<uint32_t> words(microcode_size / 4);
  if (!words.empty()) std::memcpy(words.data(), data + start, words.size() * 4);
  bool vertex = flags & 1;
  // The modification comes from the last bytes of the input.
  uint64_t modification = 0;
  for (size_t i = 0; i < 8 && i < size; ++i) modification = modification << 8 | data[size - 1 - i];
  static DxbcShaderTranslator switch_translator(0x10005, false, false, true, true, 1, 1);
  static DxbcShaderTranslator if_translator(0x8086, true, false, true, true, 2, 2);
  DxbcShaderTranslator& translator = (modification & 1) ? if_translator : switch_translator;
  DxbcShader shader(vertex ? ShaderType::kVertex : ShaderType::kPixel, 0, words.data(), words.size(), true);
  ziv::string::StringBuffer disassembly;
  shader.AnalyzeUcode(disassembly);
  Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
  translator.TranslateAnalyzedShader(*translation);
  const std::vector<uint8_t>& bytes = translation->translated_binary();
  if (bytes.size() < 32) std::abort();
  std::array<uint32_t, 4> checksum = ComputeDxbcChecksum(bytes.data(), bytes.size());
  if (std::memcmp(checksum.data(), bytes.data() + 4, 16) != 0) std::abort();
  return 0;
}
