// The title's executable image: an XEX2 file. Only plain images (neither compressed nor encrypted) are loaded:
// their basefile is the image as it sits in guest memory. The parser checks every offset and size against the
// file before it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct PPCImageInfo;

namespace ziv::memory {
class Memory;
}

namespace ziv::xex {

// Optional header keys; the low byte says where the data is (0x00/0x01 inline, 0xFF sized block, else words).
inline constexpr uint32_t kHeaderFileFormatInfo = 0x000003FF;
inline constexpr uint32_t kHeaderEntryPoint = 0x00010100;
inline constexpr uint32_t kHeaderImageBaseAddress = 0x00010201;
inline constexpr uint32_t kHeaderDefaultStackSize = 0x00020200;
inline constexpr uint32_t kHeaderExecutionInfo = 0x00040006;

inline constexpr uint32_t kSecurityImageSizeOffset = 0x004;
inline constexpr uint32_t kSecurityLoadAddressOffset = 0x110;
inline constexpr uint32_t kSecurityMinimumSize = 0x114;

struct XexHeader {
  uint32_t module_flags = 0;
  uint32_t pe_data_offset = 0;  // where the basefile starts in the file
  uint32_t security_offset = 0;
  uint32_t image_base = 0;
  uint32_t image_size = 0;
  uint32_t entry_point = 0;
  uint32_t default_stack_size = 0;  // 0: not given
  uint32_t title_id = 0;            // 0: no execution information
  uint16_t encryption_type = 0;
  uint16_t compression_type = 0;
};

struct ParseResult {
  std::optional<XexHeader> header;
  std::string error;  // why the file is not a loadable image, when header is empty
};

// Reads and checks the header of a plain XEX2 file: every part inside the file, the entry point inside the image
// and the image data complete.
ParseResult ParseXexHeader(std::span<const uint8_t> file);

// Copies the basefile of a parsed image (the whole image) into guest memory at its base. The image has to lie
// where the translated code expects it. Empty on success, else the reason.
std::string LoadXexImage(const XexHeader& header, std::span<const uint8_t> file, const PPCImageInfo& translated,
                         memory::Memory& memory);

}  // namespace ziv::xex
