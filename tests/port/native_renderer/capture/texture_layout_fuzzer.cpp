// libFuzzer target: a texture fetch constant (the first 24 input bytes, six little-endian words) laid over guest
// memory. The rest of the input is the guest physical memory from the fetch's base page on; every other address
// reads as unavailable. The ranges, the untiler and the capture must never crash, read past what the reader handed
// out, or give an image whose records leave its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graphics/guest_draw_data.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_layout.h"

namespace {

namespace native = aerolith::native;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  uint32_t fetch[6];
  std::memcpy(fetch, data, 24);
  const std::span<const uint8_t> memory(data + 24, size - 24);
  const uint32_t origin = fetch[1] & 0x1FFFF000u;
  // A copy of exactly the bytes handed out, so that a read past a span is a heap overflow.
  std::vector<std::unique_ptr<uint8_t[]>> handed;
  const native::TextureReader reader = [&](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
    const uint32_t physical = address & 0x1FFFFFFFu;
    if (physical < origin || uint64_t(physical - origin) + length > memory.size()) return {};
    auto copy = std::make_unique<uint8_t[]>(length ? length : 1);
    std::memcpy(copy.get(), memory.data() + (physical - origin), length);
    handed.push_back(std::move(copy));
    return {handed.back().get(), length};
  };

  std::string error;
  std::vector<native::MemoryRange> ranges;
  if (native::GetTextureMemoryRanges(fetch, ranges, error)) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      Check(ranges[i].length != 0 && uint64_t(ranges[i].start) + ranges[i].length <= 0x20000000u);
      if (i) Check(ranges[i].start > uint64_t(ranges[i - 1].start) + ranges[i - 1].length);
    }
  }

  aerolith::graphics::LinearTexture texture;
  if (native::UntileTexture(fetch, reader, texture, error)) {
    Check(!texture.subresources.empty());
    uint64_t end = 0;
    for (const auto& record : texture.subresources) {
      Check(record.offset == end);
      end += uint64_t(record.rowPitch) * record.rowCount;
    }
    Check(end == texture.data.size());
  } else {
    Check(!error.empty() && texture.subresources.empty());
  }

  std::shared_ptr<const native::TextureCapture> capture;
  if (native::CaptureTexture(fetch, 1, reader, capture, error)) {
    Check(capture != nullptr);
    aerolith::graphics::LinearTexture from_capture;
    std::string capture_error;
    const bool decoded = native::DecodeTextureLayout(fetch, *capture, from_capture, capture_error);
    // The capture holds every level's bytes: it decodes exactly as live memory does.
    const bool live = native::UntileTexture(fetch, reader, texture, error);
    Check(decoded == live);
    if (decoded) Check(from_capture.data == texture.data);
  }
  return 0;
}
