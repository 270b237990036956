// libFuzzer target: the shader and pipeline store readers on arbitrary file contents. Every read must stay inside
// the bytes and no count may size a buffer beyond them.
#include <cstddef>
#include <cstdint>

#include "graphics/pipeline/shader/pipeline_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ziv::graphics::pipeline_store;
  const ShaderStoreContents shaders = ReadShaderStore(data, size);
  if (shaders.valid_size > size) __builtin_trap();
  const PipelineStoreContents pipelines = ReadPipelineStore(data, size, kPipelineStorePathTagRtv);
  if (kPipelineStoreHeaderSize + pipelines.records.size() * sizeof(ziv::graphics::StoredPipelineDescription) > size &&
      !pipelines.records.empty()) {
    __builtin_trap();
  }
  return 0;
}
