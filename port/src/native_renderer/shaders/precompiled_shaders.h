// DXIL by content key and stage without compiling anything: from the pre-shader library, then from the shader pack
// embedded in the program, then from the runtime translator's disk cache. The results point into memory that lives
// as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aerolith::native {

class PreShaderLibrary;

// The embedded pack: "ZQSH", version 1, a count, then entries {u64 key, u32 stage (0 vertex, 1 pixel), u32 offset,
// u32 size} sorted by (key, stage), all little-endian; the DXIL lies at the offsets from the pack's start.
struct EmbeddedShaderPack {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t count = 0;  // 0: no usable pack
};
// The view of a pack's bytes; empty for bytes that are not a whole pack header and entry table.
EmbeddedShaderPack ParseEmbeddedShaderPack(const uint8_t* bytes, size_t size);
// The program's own pack, looked for once. This build embeds none, so the view is empty.
const EmbeddedShaderPack& LoadEmbeddedShaderPack();

// The lookup over given sources: the library's first entry of the key with that stage, then the pack's entry; in
// the raster profile only DXIL without inline ray tracing counts.
bool FindPrecompiledShaderIn(const PreShaderLibrary* library, const EmbeddedShaderPack& pack, bool dxr_profile,
                             uint64_t key, bool vertex, const uint8_t** bytes, size_t* size);
// The lookup over the process's sources; false for every key while kx_native_shader_dir is set, and the pack is
// skipped while kx_native_ignore_pack is on.
bool FindPrecompiledShader(uint64_t key, bool vertex, const uint8_t** bytes, size_t* size);

}  // namespace aerolith::native
