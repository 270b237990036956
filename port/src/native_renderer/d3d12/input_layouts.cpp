/*
 * Turns guest vertex declarations and DXBC shader signatures into D3D12 input elements. Guest
 * fields are big-endian and come from the calling thread's capture view when it holds them,
 * otherwise from live memory. Decoding returns a parsed declaration that the thread keeps, while
 * layout building walks the same element records itself, drops those the vertex shader does not
 * read and adds fillers for float inputs that nothing feeds. Both clamp the guest's element count
 * and stop at the end marker. The shader blobs are little-endian, and malformed ones yield no
 * inputs or no match.
 */
#include "native_renderer/d3d12/input_layouts.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "base/fault_free_read.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/pipeline_cache.h"
#include "native_renderer/native_renderer.h"

namespace aerolith::native {

namespace {

using graphics::guest::DeclElement;
using graphics::guest::VertexDeclaration;

// An element with this stream number ends the list, even when the declaration's count claims more.
constexpr uint32_t kEndMarkerStream = 0x00FF;

uint32_t ReadField(const uint8_t* guest_base, uint32_t address, int bytes) {
  return ReadCapturedBe(guest_base, address, bytes);
}

// Out-of-range reads give 0, so a count read past the end makes the caller's loop run zero times.
// The offset is 64-bit, so sums of 32-bit file offsets do not wrap before the check.
uint32_t Le32(std::span<const uint8_t> b, uint64_t at) {
  if (at + 4 > b.size()) return 0;
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
bool FourCC(std::span<const uint8_t> b, uint64_t at, const char* code) {
  return at + 4 <= b.size() && std::memcmp(b.data() + at, code, 4) == 0;
}

// Flags are only ever added, so one matching element marks the whole declaration. The element's
// usage must be 3, 6 or 7; the same type under another usage leaves the flags alone.
void NotePackedNormal(VertexDeclaration& declaration, const DeclElement& e) {
  if (e.usage != 3 && e.usage != 6 && e.usage != 7) return;
  if (e.type == 0x2A2187) declaration.flags |= 0x40;
  if (e.type == 0x2A2190 || e.type == 0x2A2390) declaration.flags |= 0x01;
}

// One set per thread, so decoding takes no lock here. The scratch declaration is reused by each
// uncached decode, which clears it first.
struct ThreadDeclarations {
  graphics::guest::VertexDeclarationCache cache;
  VertexDeclaration scratch;
  std::shared_ptr<const VertexDeclaration> held;  // keeps the last returned cache entry alive
};
ThreadDeclarations& ThisThreadDeclarations() {
  thread_local ThreadDeclarations declarations;
  return declarations;
}

const VertexDeclaration& EmptyDeclaration() {
  static const VertexDeclaration empty;
  return empty;
}

}  // namespace

// Types outside the table keep DXGI_FORMAT_UNKNOWN, which makes BuildInputLayout drop the element.
// Types mapped to R32_UINT reach the shader as their raw 32 bits, so unpacking is left to it.
DeclTypeMapping MapDeclType(uint32_t type) {
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  switch (type) {
    case 0x182886: format = DXGI_FORMAT_B8G8R8A8_UNORM; break;
    case 0x1A2086:
    case 0x1A2186: format = DXGI_FORMAT_R8G8B8A8_UNORM; break;
    case 0x1A2286:
    case 0x1A2386: format = DXGI_FORMAT_R8G8B8A8_UINT; break;
    case 0x1A205A: format = DXGI_FORMAT_R16G16B16A16_UNORM; break;
    case 0x1A215A:
    case 0x1A235A: format = DXGI_FORMAT_R16G16B16A16_SNORM; break;
    case 0x1A2360: format = DXGI_FORMAT_R16G16B16A16_FLOAT; break;
    case 0x1A23A6: format = DXGI_FORMAT_R32G32B32A32_FLOAT; break;
    case 0x2A23B9: format = DXGI_FORMAT_R32G32B32_FLOAT; break;
    case 0x2A2187:
    case 0x2A2190:
    case 0x2A2390:
    case 0x2C82A1: format = DXGI_FORMAT_R32_UINT; break;
    case 0x2C2059:
    case 0x2C2259: format = DXGI_FORMAT_R16G16_UNORM; break;
    case 0x2C2159: format = DXGI_FORMAT_R16G16_SNORM; break;
    case 0x2C2359: format = DXGI_FORMAT_R16G16_SINT; break;
    case 0x2C235F: format = DXGI_FORMAT_R16G16_FLOAT; break;
    case 0x2C23A5: format = DXGI_FORMAT_R32G32_FLOAT; break;
    case 0x2C83A4: format = DXGI_FORMAT_R32_FLOAT; break;
    default: break;
  }
  return {format, graphics::guest::GetDeclTypeLayout(type)};
}

// Reads up to four big-endian bytes, the capture first. The length is clamped to the size of the
// local buffer, and a failed live read or a null base gives 0.
uint32_t ReadCapturedBe(const uint8_t* guest_base, uint32_t address, int bytes) {
  uint8_t field[4] = {};
  const auto length = uint32_t(std::clamp(bytes, 0, 4));
  // Live guest memory is read guarded, as the replay's other guest reads are: an unmapped page reads as zeros.
  if (const uint8_t* captured = graphics::guest::FindInCaptureView(address, length)) {
    std::memcpy(field, captured, length);
  } else if (!guest_base || !ziv::ReadWithoutFault(field, guest_base + address, length)) {
    return 0;
  }
  // The first byte ends up highest: bytes 12 34 read with length 2 give 0x1234, not a value
  // shifted to the top of the word.
  uint32_t v = 0;
  for (uint32_t i = 0; i < length; ++i) v = v << 8 | field[i];
  return v;
}

uint8_t ReadCapturedByte(const uint8_t* guest_base, uint32_t address) {
  return uint8_t(ReadField(guest_base, address, 1));
}

// Hashes the raw element bytes for the full clamped count, so bytes after an end marker change the
// result too. Address 0 hashes to 0.
uint64_t HashDeclarationElements(const uint8_t* guest_base, uint32_t declaration) {
  if (declaration == 0) return 0;
  const uint32_t count =
      std::min(ReadCapturedBe32(guest_base, declaration + kDeclarationCountOffset), kMaxDeclarationElements);
  const uint32_t length = count * kDeclarationElementBytes;
  const uint8_t* elements =
      graphics::guest::ResolveCapturedAddress(guest_base, declaration + kDeclarationElementsOffset, length);
  return XXH3_64bits(elements, length);
}

// The returned reference lasts only until the next decode on the same thread, which may replace
// the held entry or rewrite the scratch. Copy what must live longer.
const VertexDeclaration& DecodeVertexDeclaration(const uint8_t* guest_base, uint32_t address) {
  if (address == 0) return EmptyDeclaration();
  uint32_t count = ReadField(guest_base, address + kDeclarationCountOffset, 4);
  if (count == 0) return EmptyDeclaration();
  if (count > kMaxDeclarationElements) count = kMaxDeclarationElements;
  const uint32_t elements = address + kDeclarationElementsOffset;
  const uint32_t length = count * kDeclarationElementBytes;

  ThreadDeclarations& thread = ThisThreadDeclarations();
  const graphics::guest::CaptureView& view = graphics::guest::ThreadCaptureView();
  std::span<const uint8_t> span;
  // With command ranges present, live memory is not used for the whole span: the command's own
  // ranges are searched first, then those shared by the batch.
  if (view.command_range_count != 0) {
    const std::span<const uint8_t> bytes(view.bytes, size_t(view.byte_count));
    span = graphics::guest::FindCapturedRange({view.command_ranges, view.command_range_count}, bytes, elements,
                                              length);
    if (span.empty()) {
      span = graphics::guest::FindCapturedRange({view.batch_ranges, view.batch_range_count}, bytes, elements, length);
    }
  } else if (uint64_t(elements) + length <= 0x1'0000'0000ull) {
    // Taken only if the elements end within the 32-bit guest space. Elements at 0xFFFFFFF0 with
    // length 0x20 would pass its end, so they go field by field instead.
    span = {guest_base + elements, length};
  }
  if (!span.empty()) {
    // The parser reads up to the end marker; bytes past it do not matter.
    thread.held = graphics::guest::ParseVertexDeclaration(thread.cache, span);
    return *thread.held;
  }

  // Split across captured ranges: field by field, uncached.
  VertexDeclaration& scratch = thread.scratch;
  scratch.bytes.clear();
  scratch.elements.clear();
  scratch.stream_mask = 0;
  scratch.flags = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = elements + i * kDeclarationElementBytes;
    DeclElement e;
    e.stream = ReadField(guest_base, at, 2);
    if (e.stream == kEndMarkerStream) break;
    e.offset = ReadField(guest_base, at + 2, 2);
    e.type = ReadField(guest_base, at + 4, 4);
    e.usage = ReadField(guest_base, at + 9, 1);
    e.usage_index = ReadField(guest_base, at + 10, 1);
    scratch.elements.push_back(e);
    // Shifting a 32-bit value by 32 or more is undefined, so higher streams stay out of the mask
    // though their element is kept.
    if (e.stream <= 31) scratch.stream_mask |= 1u << e.stream;
    NotePackedNormal(scratch, e);
  }
  return scratch;
}

// Returns the names and semantic indices of the inputs in the first ISG1 chunk, leaving out system
// values. With float_only, inputs of other component types are left out as well.
std::vector<SignatureInput> ReadDxbcInputSignature(std::span<const uint8_t> b, bool float_only) {
  std::vector<SignatureInput> inputs;
  if (b.size() < 32 || !FourCC(b, 0, "DXBC")) return inputs;
  const uint32_t chunks = std::min<uint32_t>(Le32(b, 28), 64);
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint64_t header = Le32(b, 32 + 4ull * i);
    if (32 + 4ull * i + 4 > b.size() || header + 8 > b.size() || !FourCC(b, header, "ISG1")) continue;
    const uint64_t data = header + 8;
    const uint64_t end = std::min<uint64_t>(data + Le32(b, header + 4), b.size());
    // The view starts at the blob's first byte, so offsets stay absolute, but it ends with the
    // chunk, so reads beyond the chunk give 0.
    const std::span<const uint8_t> chunk = b.subspan(0, size_t(end));
    const uint32_t count = std::min<uint32_t>(Le32(chunk, data), 64);
    const uint64_t table = data + Le32(chunk, data + 4);
    for (uint32_t e = 0; e < count; ++e) {
      const uint64_t at = table + 32ull * e;
      if (at + 32 > end) break;
      const uint64_t name = data + Le32(chunk, at + 4);
      const uint32_t system_value = Le32(chunk, at + 12);
      const uint32_t component_type = Le32(chunk, at + 16);
      // Component type 3 is a 32-bit float in DXBC signatures.
      if (system_value != 0 || (float_only && component_type != 3) || name >= end) continue;
      uint64_t stop = name;
      while (stop < end && b[stop] != 0) ++stop;
      inputs.push_back({std::string(reinterpret_cast<const char*>(b.data() + name), size_t(stop - name)),
                        Le32(chunk, at + 8)});
    }
    break;
  }
  return inputs;
}

// Looks for a float output on stream 0 that is no system value and has at least the components in
// mask. Mask 3 (x and y) matches an output with mask 7, since 7 & 3 is 3, but not one with mask 1.
bool FindDxbcOutput(std::span<const uint8_t> b, const char* name, uint32_t semantic_index, uint32_t mask) {
  if (mask < 1 || mask > 15 || name == nullptr || b.size() < 36 || !FourCC(b, 0, "DXBC")) return false;
  const uint32_t chunks = Le32(b, 28);
  if (chunks == 0 || chunks > 64 || b.size() < 32 + 4ull * chunks) return false;
  const size_t name_length = std::strlen(name);
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint64_t header = Le32(b, 32 + 4ull * i);
    // Sixteen bytes hold the chunk header plus the count and table offset read below, and they
    // keep the later size subtraction from wrapping.
    if (header > b.size() || b.size() - header < 16) continue;
    if (!FourCC(b, header, "OSG1")) continue;
    const uint64_t size = Le32(b, header + 4);
    const uint64_t data = header + 8;
    if (size < 8 || size > b.size() - data) return false;
    const uint32_t count = Le32(b, data);
    const uint64_t table = Le32(b, data + 4);
    // Table offsets count from the chunk data, whose first 8 bytes are the count and the offset
    // itself. Two entries at offset 8 therefore need a size of at least 72.
    if (count > 64 || table < 8 || table + 32ull * count > size) return false;
    for (uint32_t e = 0; e < count; ++e) {
      const uint64_t at = data + table + 32ull * e;
      const uint64_t name_at = data + Le32(b, at + 4);
      if (Le32(b, at) != 0 || Le32(b, at + 8) != semantic_index || Le32(b, at + 12) != 0 || Le32(b, at + 16) != 3 ||
          (b[at + 24] & mask) != mask) {
        continue;
      }
      // The name and its terminating zero must lie inside the chunk.
      if (name_at + name_length + 1 > data + size) continue;
      if (std::memcmp(b.data() + name_at, name, name_length) == 0 && b[name_at + name_length] == 0) return true;
    }
  }
  return false;
}

// Appends to out without clearing it. The optional record receives the same elements in the same
// order, up to kMaxLayoutEntries; those beyond it still go to out.
void BuildInputLayout(const uint8_t* guest_base, uint32_t declaration, std::span<const uint8_t> vertex_shader,
                      std::vector<D3D12_INPUT_ELEMENT_DESC>& out, PipelineRecord* record) {
  // Entries already in out before this call must not count as feeding this shader's inputs.
  const size_t first = out.size();
  const auto record_entry = [&](uint32_t usage, uint32_t index, uint32_t slot, DXGI_FORMAT format,
                                std::optional<uint32_t> offset) {
    if (!record || record->input_element_count >= kMaxLayoutEntries) return;
    PipelineInputElement& entry = record->input_elements[record->input_element_count++];
    entry.usage = uint8_t(usage);
    entry.usage_index = uint8_t(index);
    entry.input_slot = uint8_t(slot);
    entry.format = uint32_t(format);
    if (offset) entry.offset = *offset;
  };

  uint32_t count = declaration != 0 ? ReadField(guest_base, declaration + kDeclarationCountOffset, 4) : 0;
  // The same bound as decoding: a garbage count must not walk guest memory.
  count = std::min(count, kMaxDeclarationElements);
  // All component types are wanted here, since an integer input can also be fed by a declared
  // element.
  const std::vector<SignatureInput> inputs = ReadDxbcInputSignature(vertex_shader, false);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = declaration + kDeclarationElementsOffset + i * kDeclarationElementBytes;
    const uint32_t stream = ReadField(guest_base, at, 2);
    if (stream == kEndMarkerStream) break;
    const uint32_t offset = ReadField(guest_base, at + 2, 2);
    const uint32_t type = ReadField(guest_base, at + 4, 4);
    const uint32_t usage = ReadField(guest_base, at + 9, 1);
    const uint32_t usage_index = ReadField(guest_base, at + 10, 1);
    const DeclTypeMapping mapping = MapDeclType(type);
    if (mapping.format == DXGI_FORMAT_UNKNOWN) {
      LogUnsupportedOnce("vertex element type", type, "not in MapDeclType (the element is dropped)");
      continue;
    }
    const char* name = DeclUsageName(uint8_t(usage));
    // Without a readable signature there is nothing to filter by, so every mappable element stays.
    if (!inputs.empty()) {
      bool read = false;
      for (const SignatureInput& input : inputs) read |= input.name == name && input.semantic_index == usage_index;
      if (!read) continue;
    }
    out.push_back({name, usage_index, mapping.format, stream, offset, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0});
    record_entry(usage, usage_index, stream, mapping.format, offset);
  }

  // D3D12 rejects a pipeline whose vertex shader input has no layout element, so float inputs
  // still unfed get one from the slot for missing inputs.
  for (const SignatureInput& input : ReadDxbcInputSignature(vertex_shader, true)) {
    bool fed = false;
    for (size_t i = first; i < out.size(); ++i) {
      fed |= input.name == out[i].SemanticName && input.semantic_index == out[i].SemanticIndex;
    }
    if (fed) continue;
    // Searches usages 0 to 13 for the input's name; reaching 14 means none matched, and the input
    // is left out.
    uint32_t usage = 0;
    while (usage < 14 && input.name != DeclUsageName(uint8_t(usage))) ++usage;
    if (usage == 14) continue;
    out.push_back({DeclUsageName(uint8_t(usage)), input.semantic_index, DXGI_FORMAT_R32G32B32A32_FLOAT, kMissingInputSlot, 0,
                   D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0});
    // No offset is passed, so the record entry keeps the offset it already had.
    record_entry(usage, input.semantic_index, kMissingInputSlot, DXGI_FORMAT_R32G32B32A32_FLOAT, std::nullopt);
  }
}

}  // namespace aerolith::native
