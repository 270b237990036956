// The DXBC container: chunk assembly, the signature and resource-definition chunks, and the container checksum.
// Used by the microcode translator and by every other part of the system that builds shaders of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"

namespace ziv::graphics {

constexpr uint32_t DxbcFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

inline constexpr uint32_t kDxbcContainerHeaderDwords = 8;  // magic, checksum[4], version, size, chunk count

// The checksum over container bytes [20, size): the MD5 block transform with the container's own final
// blocks (the bit length first, (bits >> 2) | 1 last). `size` is the whole container's size in bytes.
std::array<uint32_t, 4> ComputeDxbcChecksum(const void* container, size_t size);

// One MD5 block transform of the standard state (exposed for tests against the standard digest).
void DxbcMd5Transform(uint32_t state[4], const uint8_t block[64]);

// Appends a zero-terminated string padded with 0xAB to whole words; returns its byte offset from `base_dwords`.
uint32_t DxbcAppendString(std::vector<uint32_t>& words, size_t base_dwords, std::string_view text);

// Builds a container in a caller's word vector: Begin reserves the header and the offset table, each chunk is
// opened, filled by the caller (appending words to the vector) and closed, and Finish writes the header fields and
// the checksum.
class DxbcContainerBuilder {
 public:
  explicit DxbcContainerBuilder(std::vector<uint32_t>* words) : words_(words) {}

  void Begin(uint32_t chunk_count);
  // Appends the chunk header; the chunk data follows in the vector.
  void BeginChunk(uint32_t fourcc);
  void EndChunk();
  void Finish();

  // Index of the first data word of the open chunk.
  size_t chunk_data_start() const { return chunk_start_ + 2; }
  std::vector<uint32_t>& words() const { return *words_; }

 private:
  std::vector<uint32_t>* words_;
  uint32_t chunk_count_ = 0;
  uint32_t chunk_index_ = 0;
  size_t chunk_start_ = 0;
};

// Component types and signature elements of ISGN / OSGN / PCSG.
enum class DxbcComponentType : uint32_t { kUnknown = 0, kUInt32 = 1, kSInt32 = 2, kFloat32 = 3 };

struct DxbcSignatureElement {
  std::string_view name;
  uint32_t semantic_index = 0;
  uint32_t system_value = 0;
  DxbcComponentType component_type = DxbcComponentType::kFloat32;
  uint32_t reg = 0;
  uint8_t mask = 0;
  // Inputs: the components read; outputs: the components never written.
  uint8_t read_write_mask = 0;
};

// Appends the data of a signature chunk (element count, 8, the 24-byte elements, the names).
void DxbcWriteSignature(std::vector<uint32_t>& words, const DxbcSignatureElement* elements, size_t count);

// Resource definitions ("RDEF", shader model 5.1 layout).
struct DxbcRdefType {
  uint16_t variable_class;  // 0 scalar, 1 vector
  uint16_t variable_type;   // 3 float, 19 uint
  uint16_t rows;
  uint16_t columns;
  uint16_t elements;  // 0 = not an array
  std::string_view name;
};

struct DxbcRdefVariable {
  std::string_view name;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t type = 0;  // index into the type table
  bool used = false;
};

struct DxbcRdefConstantBuffer {
  std::string_view name;
  const DxbcRdefVariable* variables = nullptr;
  uint32_t variable_count = 0;
  uint32_t size = 0;  // bytes
};

struct DxbcRdefBinding {
  std::string_view name;
  uint32_t input_type = 0;     // D3D_SHADER_INPUT_TYPE
  uint32_t return_type = 0;    // D3D_RESOURCE_RETURN_TYPE (0 where none)
  uint32_t dimension = 0;      // D3D_SRV_DIMENSION
  uint32_t sample_count = 0;
  uint32_t bind_point = 0;
  uint32_t bind_count = 1;     // 0 = unbounded
  uint32_t flags = 0;
  uint32_t space = 0;
  uint32_t id = 0;
};

struct DxbcRdef {
  // 0xFFFF pixel, 0xFFFE vertex, 0x4853 hull, 0x4453 domain, 0x4353 compute, 0x4753 geometry.
  uint16_t program_type = 0;
  // Five characters, as the translator's container lays it out (the text is ours).
  std::string_view creator = "ziv51";
  const DxbcRdefType* types = nullptr;
  uint32_t type_count = 0;
  const DxbcRdefConstantBuffer* constant_buffers = nullptr;
  uint32_t constant_buffer_count = 0;
  const DxbcRdefBinding* bindings = nullptr;
  uint32_t binding_count = 0;
};

// The reflection of a compute shader (program type 0x4353) over its type, constant buffer and binding tables.
inline DxbcRdef DxbcComputeRdef(std::span<const DxbcRdefType> types, std::span<const DxbcRdefConstantBuffer> buffers,
                                std::span<const DxbcRdefBinding> bindings) {
  DxbcRdef rdef;
  rdef.program_type = 0x4353;
  rdef.types = types.data();
  rdef.type_count = uint32_t(types.size());
  rdef.constant_buffers = buffers.data();
  rdef.constant_buffer_count = uint32_t(buffers.size());
  rdef.bindings = bindings.data();
  rdef.binding_count = uint32_t(bindings.size());
  return rdef;
}

// Appends the data of an RDEF chunk.
void DxbcWriteRdef(std::vector<uint32_t>& words, const DxbcRdef& rdef);

// A shader built outside the translator, as one container: chunks RDEF, ISGN, OSGN, PCSG (only with patch
// constants, that is for hull shaders), SHEX (the version token, the length, the code), SFI0 (only when feature
// flags are given, which may be none) and STAT.
struct DxbcShaderParts {
  uint32_t version = 0;
  DxbcRdef rdef;
  std::vector<DxbcSignatureElement> inputs, outputs, patch_constants;
  std::vector<uint32_t> code;
  DxbcStatistics statistics = {};
  std::optional<uint64_t> feature_flags;
};
std::vector<uint32_t> DxbcAssembleShader(const DxbcShaderParts& parts);

// Shader-code version tokens (shader model 5.1).
inline constexpr uint32_t kDxbcVersionPixel51 = 0x00000051;
inline constexpr uint32_t kDxbcVersionVertex51 = 0x00010051;
inline constexpr uint32_t kDxbcVersionGeometry51 = 0x00020051;
inline constexpr uint32_t kDxbcVersionHull51 = 0x00030051;
inline constexpr uint32_t kDxbcVersionDomain51 = 0x00040051;
inline constexpr uint32_t kDxbcVersionCompute51 = 0x00050051;

// A compute shader (shader model 5.1): RDEF, empty input and output signatures, the code, SFI0 without feature bits
// and the statistics.
std::vector<uint32_t> DxbcBuildComputeContainer(const DxbcRdef& rdef, const std::vector<uint32_t>& code,
                                                const DxbcStatistics& statistics);

// SFI0 feature bits.
inline constexpr uint64_t kDxbcFeatureUavsAtEveryStage = 1ull << 2;
inline constexpr uint64_t kDxbcFeatureRasterizerOrderedViews = 1ull << 12;

}  // namespace ziv::graphics
