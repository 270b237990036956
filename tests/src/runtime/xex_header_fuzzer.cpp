// Any bytes: the header parser either returns a header whose basefile offset lies inside the input, or an error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/xex_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = ziv::xex::ParseXexHeader(std::span<const uint8_t>(data, size));
  if (result.header && (result.header->pe_data_offset > size || result.header->image_size == 0)) std::abort();
  if (!result.header && result.error.empty()) std::abort();
  return 0;
}
