// libFuzzer target: the embedded shader pack. The input is taken as a pack and every entry it lists is looked up
// in both shader profiles; a lookup may only hand out bytes inside the pack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "native_renderer/shaders/precompiled_shaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace aerolith::native;
  const std::vector<uint8_t> input(data, data + size);
  const EmbeddedShaderPack pack = ParseEmbeddedShaderPack(input.data(), input.size());
  for (uint32_t i = 0; i < pack.count; ++i) {
    const uint8_t* entry = pack.data + 12 + size_t(i) * 20;
    uint64_t key = 0;
    for (int b = 7; b >= 0; --b) key = key << 8 | entry[b];
    for (bool dxr : {false, true}) {
      for (bool vertex : {false, true}) {
        const uint8_t* bytes = nullptr;
        size_t length = 0;
        if (FindPrecompiledShaderIn(nullptr, pack, dxr, key, vertex, &bytes, &length) &&
            (bytes < pack.data || bytes + length > pack.data + pack.size)) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
