// libFuzzer target: the pre-shader library file and the shader containers in it. A file is parsed and, when
// accepted, indexed and searched with its own containers and with the raw input as guest bytes; every container
// goes through the microcode scans and every DXIL through the raster check. Nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native_renderer/shaders/shader_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace aerolith::native;
  // Copies, so that a read past the end lands outside the allocation the sanitizer watches.
  const std::vector<uint8_t> input(data, data + size);
  ScanTextureFetchMask(input.data(), input.size());
  ScanConstantMask(input.data(), input.size());
  PreShaderLibrary library;
  std::string error;
  if (!library.LoadFromBytes(input.data(), input.size(), error)) return 0;
  for (const PreShaderEntry& e : library.entries) {
    ScanConstantMask(e.container.data(), e.container.size());
    IsRasterUsableDxil(e.dxil.data(), e.dxil.size());
    uint32_t match = 0;
    library.FindByContainer(e.container.data(), e.container.size(), &match);
    library.FindByMicrocode(e.container.data(), e.container.size(), e.vertex != 0, &match);
    library.Find(e.key, e.vertex != 0);
  }
  uint32_t match = 0;
  library.FindByContainer(input.data(), input.size(), &match);
  library.FindByMicrocode(input.data(), input.size(), true, &match);
  return 0;
}
