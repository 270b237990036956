// Recorded pipeline descriptions ("ZQPS" files): one fixed-size record per Direct3D 12 graphics pipeline the
// renderer has needed, holding the shader keys and the fixed-function state in Direct3D 12's own layout. The
// embedded base and the local file aerolith_pipelines.bin feed the pipeline cache at start; the cache appends every
// pipeline the renderer had to create itself to the local file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

#pragma pack(push, 1)
struct PipelineInputElement {
  uint8_t usage;  // Direct3D 9 vertex-declaration usage code
  uint8_t usage_index;
  uint8_t input_slot;
  uint8_t reserved;
  uint32_t format;  // DXGI_FORMAT
  uint32_t offset;  // aligned byte offset within the vertex
};
#pragma pack(pop)

// Plain data without initializers, so that it is copied to and from the file as bytes; DefaultPipelineRecord()
// makes one.
struct PipelineRecord {
  uint64_t key;
  uint64_t vertex_shader;
  uint64_t pixel_shader;  // 0: no pixel shader
  D3D12_BLEND_DESC blend;
  D3D12_RASTERIZER_DESC rasterizer;
  D3D12_DEPTH_STENCIL_DESC depth_stencil;
  uint32_t render_target_formats[8];
  uint32_t depth_stencil_format;
  uint32_t render_target_count;
  uint32_t sample_count;
  uint32_t topology_type;
  uint32_t strip_cut;
  uint32_t input_element_count;
  PipelineInputElement input_elements[16];
  uint32_t pixel_shader_variant;  // version 2 only
  uint32_t reserved;              // version 2 only
};

inline constexpr uint32_t kPipelineRecordSize = 704;
inline constexpr uint32_t kPipelineRecordSizeV1 = 696;
inline constexpr uint32_t kPipelineFileHeaderSize = 16;

// All zero (padding included) but a sample count of 1: every record starts from it.
PipelineRecord DefaultPipelineRecord();
bool IsValidPipelineRecord(const PipelineRecord& record);
// The hash of everything but the key (and the padding): two records describe the same pipeline exactly when it
// is equal.
uint64_t DescriptionHash(const PipelineRecord& record);

using SemanticNameFunction = std::function<const char*(uint8_t usage)>;
// The record as a Direct3D 12 description. `elements` receives the input layout and must outlive the creation
// that uses the description.
D3D12_GRAPHICS_PIPELINE_STATE_DESC BuildGraphicsDesc(const PipelineRecord& record, ID3D12RootSignature* root,
                                                     D3D12_SHADER_BYTECODE vertex_shader,
                                                     const D3D12_SHADER_BYTECODE* pixel_shader,
                                                     const SemanticNameFunction& semantic_name,
                                                     std::vector<D3D12_INPUT_ELEMENT_DESC>& elements);

// The version a 16-byte header announces (1 or 2), or 0 when it is not a valid header.
uint32_t PipelineFileVersion(const uint8_t* header, size_t size);
// Appends the valid records of an embedded base.
void ReadRecords(const uint8_t* bytes, size_t size, std::vector<PipelineRecord>& records);
// Appends the valid records of the local file; a partial last record is never read.
void LoadFile(const std::filesystem::path& path, std::vector<PipelineRecord>& records);
// After the records are read: migrates a version 1 file (keeping a ".v1.bak" copy), cuts a partial last record,
// or creates a header-only file. A file that exists but cannot be opened, or whose header is not one of ours
// (a newer version, say), is never overwritten: the latter is moved aside to a ".rejected" name first, the former
// stays and appending is off. Returns whether appending stays enabled.
bool MaintainLocalFile(const std::filesystem::path& path, const std::vector<PipelineRecord>& local_records);

}  // namespace aerolith::native
