// Any bytes: the header parser either returns a header whose whole image and entry point lie inside the input and
// the image, or an error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/xex_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = ziv::xex::ParseXexHeader(std::span<const uint8_t>(data, size));
  if (result.header) {
    const auto& h = *result.header;
    if (h.pe_data_offset > size || h.image_size == 0 || size - h.pe_data_offset < h.image_size) std::abort();
    if (h.entry_point < h.image_base || h.entry_point - h.image_base >= h.image_size) std::abort();
  }
  if (!result.header && result.error.empty()) std::abort();
  return 0;
}
