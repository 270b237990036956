// Guest vertex declarations read through the thread's capture view, turned into Direct3D 12 input layouts that feed
// a vertex shader's inputs (those no element feeds come from slot 16 as four floats), and the input and output
// signatures of a shader container. Guest objects and containers are outside input: every read is bounded.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/pipeline_record_file.h"
#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {

// Guest declaration objects: the element count at +24, the 12-byte elements from +52.
inline constexpr uint32_t kDeclarationCountOffset = 24;
inline constexpr uint32_t kDeclarationElementsOffset = 52;
inline constexpr uint32_t kDeclarationElementBytes = 12;
// What a declaration decodes at most (the recorder captures no more).
inline constexpr uint32_t kMaxDeclarationElements = 64;
// Shader inputs that no element feeds are bound to this slot, one past the guest's streams.
inline constexpr uint32_t kMissingInputSlot = 16;
// The input elements a pipeline record keeps.
inline constexpr uint32_t kMaxLayoutEntries = 16;
static_assert(sizeof(PipelineRecord::input_elements) / sizeof(PipelineInputElement) == kMaxLayoutEntries);

struct DeclTypeMapping {
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;  // UNKNOWN: not mapped
  graphics::guest::DeclTypeLayout layout;
};
DeclTypeMapping MapDeclType(uint32_t type);
// One byte through the thread's capture view (the newest command range holding it, then batch range), else live.
uint8_t ReadCapturedByte(const uint8_t* guest_base, uint32_t address);
// A big-endian field of 1 to 4 bytes the same way: the newest range holding all of it, else live memory read guarded
// (0 when it cannot be read).
uint32_t ReadCapturedBe(const uint8_t* guest_base, uint32_t address, int bytes);
inline uint32_t ReadCapturedBe32(const uint8_t* guest_base, uint32_t address) {
  return ReadCapturedBe(guest_base, address, 4);
}

// XXH3-64 of the declaration's elements as the replayed command saw them, the guest's count bounded at 64 (a
// garbage count must not hash megabytes); 0 for address 0. The pipeline key and the last draw's state both use it.
uint64_t HashDeclarationElements(const uint8_t* guest_base, uint32_t declaration);

// The declaration at `address`: a shared empty one for address 0 or count 0; at most 64 elements. Valid until the
// next call on the same thread.
const graphics::guest::VertexDeclaration& DecodeVertexDeclaration(const uint8_t* guest_base, uint32_t address);

struct SignatureInput {
  std::string name;
  uint32_t semantic_index = 0;
  bool operator==(const SignatureInput&) const = default;
};
// The non-system-value inputs of the container's ISG1 chunk (only 32-bit float ones with `float_only`); empty for a
// container without one or that is malformed.
std::vector<SignatureInput> ReadDxbcInputSignature(std::span<const uint8_t> container, bool float_only);
// Whether the OSG1 chunk holds a float output of stream 0 with that name and index writing every component of `mask`.
bool FindDxbcOutput(std::span<const uint8_t> container, const char* name, uint32_t semantic_index, uint32_t mask);

// Appends the draw's input elements (semantic names are the program's constant strings) and, with `record`, the
// first 16 of them as the pipeline record's input elements (offsets of slot-16 inputs keep the record's).
void BuildInputLayout(const uint8_t* guest_base, uint32_t declaration, std::span<const uint8_t> vertex_shader,
                      std::vector<D3D12_INPUT_ELEMENT_DESC>& out, PipelineRecord* record);

}  // namespace aerolith::native
