// The readers of guest-supplied shader containers and vertex declarations under libFuzzer: the container check, the
// input and output signature readers, and the declaration decoder and input-layout builder over the same bytes laid
// out as guest memory. None may read outside its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/shaders/shader_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace aerolith::native;
  // An exact-size copy, so that a read past the end is caught.
  const std::vector<uint8_t> bytes(data, data + size);
  (void)IsRasterUsableDxil(bytes.data(), bytes.size());
  (void)ReadDxbcInputSignature(bytes, false);
  (void)ReadDxbcInputSignature(bytes, true);
  const uint32_t index = size > 0 ? data[0] % 4 : 0;
  const uint32_t mask = size > 1 ? data[1] % 17 : 7;
  (void)FindDxbcOutput(bytes, "TEXCOORD", index, mask);

  // Guest memory holding the bytes at a declaration's address; no element reaches past it (64 at most).
  constexpr uint32_t kAddress = 0x40;
  std::vector<uint8_t> guest(kAddress + kDeclarationElementsOffset + kMaxDeclarationElements * kDeclarationElementBytes,
                             0);
  std::memcpy(guest.data() + kAddress, data, std::min(size, guest.size() - kAddress));
  const auto& declaration = DecodeVertexDeclaration(guest.data(), kAddress);
  if (declaration.elements.size() > kMaxDeclarationElements) __builtin_trap();
  std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
  PipelineRecord record = DefaultPipelineRecord();
  BuildInputLayout(guest.data(), kAddress, bytes, layout, &record);
  if (record.input_element_count > kMaxLayoutEntries) __builtin_trap();
  return 0;
}
