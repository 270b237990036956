/*
 * Turns the bytes of an XEX2 file into a checked header and then into an image in guest memory.
 * ParseXexHeader comes first: it walks the optional header table, gathers the fields and stops at
 * the first problem, leaving the reason in the result. LoadXexImage takes that header with the
 * same file bytes, compares it with what the translated code expects and copies the basefile.
 * Neither function keeps state between calls.
 */
#include "runtime/xex_image.h"

#include <fmt/format.h>

#include <cstring>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"

namespace ziv::xex {
namespace {

// Does no bounds check of its own, so the range has to be proved first. Widening each byte before
// the shift keeps the top byte out of the sign bit of int; bytes 00 01 02 00 give 0x00010200.
uint32_t ReadBe32(std::span<const uint8_t> bytes, size_t offset) {
  const uint8_t* p = bytes.data() + offset;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t ReadBe16(std::span<const uint8_t> bytes, size_t offset) {
  const uint8_t* p = bytes.data() + offset;
  return static_cast<uint16_t>((uint32_t(p[0]) << 8) | uint32_t(p[1]));
}

// Subtracts rather than adds, so a huge size cannot wrap round: offset 0x20 with limit 0x100
// leaves 0xE0 for size. The first test keeps the subtraction from going below zero.
bool Fits(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

const char* CompressionName(uint16_t type) {
  switch (type) {
    case 1: return "basic (zero-run)";
    case 2: return "normal (LZX)";
    case 3: return "delta patch";
    default: return "unknown";
  }
}

// One optional header's data: an inline word, or a block inside the header area.
struct HeaderData {
  bool inline_value = false;
  uint32_t value = 0;   // inline data, or the offset of the block
  uint32_t size = 0;    // bytes of the block
};

}  // namespace

ParseResult ParseXexHeader(std::span<const uint8_t> file) {
  ParseResult result;
  auto fail = [&](std::string why) {
    result.error = std::move(why);
    return result;
  };
  if (file.size() < 0x18) return fail("the file is too short for an XEX2 header");
  if (std::memcmp(file.data(), "XEX2", 4) != 0) return fail("not an XEX2 image (bad magic)");

  XexHeader header;
  header.module_flags = ReadBe32(file, 0x04);
  header.pe_data_offset = ReadBe32(file, 0x08);
  header.security_offset = ReadBe32(file, 0x10);
  uint32_t count = ReadBe32(file, 0x14);
  // Everything the header describes lies before the basefile.
  const uint64_t header_end = header.pe_data_offset;
  if (header_end > file.size()) return fail("the basefile offset lies past the end of the file");
  // The count is widened before the multiplication, since 0x20000000 entries of 8 bytes would wrap
  // to 0 in 32 bits. Passing also proves that header_end is at least 0x18, even with no entries.
  if (!Fits(0x18, uint64_t(count) * 8, header_end)) return fail("the optional header table does not fit the header");

  bool have_format = false, have_entry = false, have_base = false;
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 0x18 + size_t(i) * 8;
    uint32_t key = ReadBe32(file, at);
    uint32_t value = ReadBe32(file, at + 4);
    HeaderData data;
    // Key 0x00010100 ends in 00, so its value is the data itself; 0x00040006 ends in 06, so its
    // value is the offset of 6 * 4 = 24 bytes.
    uint32_t size_class = key & 0xFF;
    if (size_class == 0x00 || size_class == 0x01) {
      data.inline_value = true;
      data.value = value;
    } else if (size_class == 0xFF) {
      // The length word has to lie inside the header before it can be read; the whole block is
      // checked after the branches.
      if (!Fits(value, 4, header_end)) return fail(fmt::format("optional header {:08X} lies outside the header", key));
      data.value = value;
      data.size = ReadBe32(file, value);
    } else {
      data.value = value;
      data.size = size_class * 4;
    }
    if (!data.inline_value && !Fits(data.value, data.size, header_end)) {
      return fail(fmt::format("optional header {:08X} lies outside the header", key));
    }

    // A key that appears twice overwrites the earlier value, and an unknown key is passed over
    // once its range is checked.
    switch (key) {
      case kHeaderFileFormatInfo:
        // The block's size counts its own length word, so the two fields at +4 and +6 need 8
        // bytes.
        if (data.size < 8) return fail("the file format information is too short");
        header.encryption_type = ReadBe16(file, data.value + 4);
        header.compression_type = ReadBe16(file, data.value + 6);
        have_format = true;
        break;
      case kHeaderEntryPoint:
        header.entry_point = data.value;
        have_entry = true;
        break;
      case kHeaderImageBaseAddress:
        header.image_base = data.value;
        have_base = true;
        break;
      case kHeaderDefaultStackSize:
        header.default_stack_size = data.value;
        break;
      case kHeaderExecutionInfo:
        if (data.size < 24) return fail("the execution information is too short");
        header.title_id = ReadBe32(file, data.value + 12);
        break;
      default:
        break;
    }
  }

  if (!have_format) return fail("the image has no file format information");
  if (header.encryption_type != 0) {
    return fail(fmt::format("encrypted images are not supported (encryption type {})", header.encryption_type));
  }
  if (header.compression_type != 0) {
    return fail(fmt::format("compressed images are not supported (compression: {})",
                            CompressionName(header.compression_type)));
  }
  if (!have_entry) return fail("the image has no entry point");
  if (!Fits(header.security_offset, kSecurityMinimumSize, header_end)) {
    return fail("the security information lies outside the header");
  }
  // With 3 entries the table ends at 0x18 + 24 = 0x30, which is then the lowest security offset
  // accepted.
  const uint64_t table_end = 0x18 + uint64_t(count) * 8;
  if (header.security_offset < table_end) {
    return fail(fmt::format("the security information (at offset {:X}) overlaps the header's own fields, which end at {:X}",
                            header.security_offset, table_end));
  }
  header.image_size = ReadBe32(file, header.security_offset + kSecurityImageSizeOffset);
  if (!have_base) header.image_base = ReadBe32(file, header.security_offset + kSecurityLoadAddressOffset);
  if (header.image_size == 0) return fail("the image size is 0");
  // An image may end exactly at 4 GiB: base 0x82000000 with size 0x7E000000 passes. In 32 bits
  // that sum would wrap to 0.
  if (uint64_t(header.image_base) + header.image_size > 0x1'0000'0000ull) {
    return fail("the image runs past the end of guest memory");
  }
  // Testing the lower bound first keeps the unsigned difference from wrapping. For base 0x82000000
  // and size 0x1000, 0x82000FFF is the last entry point accepted.
  if (header.entry_point < header.image_base || header.entry_point - header.image_base >= header.image_size) {
    return fail(fmt::format("the entry point {:08X} lies outside the image ({:08X}, {:X} bytes)", header.entry_point,
                            header.image_base, header.image_size));
  }
  // A plain image's basefile is the whole image as it sits in memory.
  const uint64_t data = file.size() - header_end;
  if (data == 0) return fail(fmt::format("the file holds no image data (the image is {:X} bytes)", header.image_size));
  if (data < header.image_size) {
    return fail(fmt::format("the image data is cut short: the file holds {:X} of the image's {:X} bytes", data,
                            header.image_size));
  }
  result.header = header;
  return result;
}

std::string LoadXexImage(const XexHeader& header, std::span<const uint8_t> file, const PPCImageInfo& translated,
                         memory::Memory& memory) {
  // The base has to match exactly, while an image smaller than the translated one is accepted.
  if (header.image_base != translated.image_base || header.image_size > translated.image_size) {
    return fmt::format("the image ({:08X}, {:X} bytes) is not the one the code was translated from ({:08X}, {:X} bytes)",
                       header.image_base, header.image_size, translated.image_base, translated.image_size);
  }
  uint64_t code_end = uint64_t(translated.code_base) + translated.code_size;
  if (header.entry_point < translated.code_base || header.entry_point >= code_end) {
    return fmt::format("the entry point {:08X} lies outside the translated code", header.entry_point);
  }
  if (!memory.initialized()) return "guest memory is not set up";
  // Repeats the parser's length test because header and file arrive as separate arguments, and the
  // copy below reads image_size bytes from this offset.
  if (header.pe_data_offset > file.size() || file.size() - header.pe_data_offset < header.image_size) {
    return "the image data is cut short";
  }
  std::memcpy(memory.TranslateVirtual(header.image_base), file.data() + header.pe_data_offset, header.image_size);
  return {};
}

}  // namespace ziv::xex
