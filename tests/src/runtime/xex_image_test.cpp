/*
 * Tests reading a XEX file in two stages. ParseXexHeader checks the raw bytes and gives either the
 * header values or an error text, and LoadXexImage then copies the image into guest memory,
 * provided it matches the image the code was translated from. Files come from a writer with valid
 * defaults, so a test changes just the fields it is about. The refusal tests compare part of the
 * error text, which ties each case to its own reason.
 */
#include "runtime/xex_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"
#include "xex_writer.h"

namespace {

using aerolith::testing::WriteXex;
using aerolith::testing::XexLayout;

// Writes big-endian, the byte order of the header fields patched below. The caller must make sure
// that four bytes exist at the offset, as nothing is checked here.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  bytes[at] = uint8_t(v >> 24);
  bytes[at + 1] = uint8_t(v >> 16);
  bytes[at + 2] = uint8_t(v >> 8);
  bytes[at + 3] = uint8_t(v);
}

TEST(XexHeader, APlainImageGivesItsBaseSizeEntryStackAndTitle) {
  XexLayout layout;
  layout.title_id = 0x4D5307E6;
  layout.default_stack_size = 0x80000;
  layout.basefile = {'M', 'Z', 1, 2, 3};
  auto file = WriteXex(layout);
  auto parsed = ziv::xex::ParseXexHeader(file);
  ASSERT_TRUE(parsed.header) << parsed.error;
  EXPECT_EQ(parsed.header->image_base, 0x82000000u);
  EXPECT_EQ(parsed.header->image_size, 0x100000u);
  EXPECT_EQ(parsed.header->entry_point, 0x820F0100u);
  EXPECT_EQ(parsed.header->default_stack_size, 0x80000u);
  EXPECT_EQ(parsed.header->title_id, 0x4D5307E6u);
  // The basefile has five bytes, yet the file holds the full image size after the data offset, so
  // the writer pads the rest.
  EXPECT_EQ(file.size() - parsed.header->pe_data_offset, 0x100000u);
}

TEST(XexHeader, WithoutAnImageBaseHeaderTheSecurityLoadAddressCounts) {
  XexLayout layout;
  layout.write_image_base_header = false;
  layout.image_base = 0x82100000;
  // The entry point moves along with the base, because one left at 0x820F0100 would lie below the
  // image and be refused.
  layout.entry_point = 0x82100100;
  auto parsed = ziv::xex::ParseXexHeader(WriteXex(layout));
  ASSERT_TRUE(parsed.header) << parsed.error;
  EXPECT_EQ(parsed.header->image_base, 0x82100000u);
  // The layout sets no title id, and the parser reports that as 0 rather than as an error.
  EXPECT_EQ(parsed.header->title_id, 0u);
}

// The damage function changes a valid file in place or replaces it entirely; error_part has to
// appear somewhere in the resulting message.
struct BadCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* error_part;
};

TEST(XexHeader, EveryDamagedOrUnsupportedHeaderIsRefusedWithItsReason) {
  // The patched offsets are header fields: 0x08 the basefile offset, 0x10 the security information
  // offset, 0x14 the optional header count. The table starts at 0x18 with eight bytes per entry, a
  // key and then a value, so 0x18 + 4 is the first entry's value and 0x18 + 8 the second entry's
  // key, which marks the entry point.
  const std::vector<BadCase> cases = {
      {"short", [](auto& f) { f.resize(0x10); }, "too short"},
      {"magic", [](auto& f) { f[3] = '1'; }, "bad magic"},
      {"basefile offset past end", [](auto& f) { Put32(f, 0x08, uint32_t(f.size()) + 1); }, "basefile offset"},
      {"table too long", [](auto& f) { Put32(f, 0x14, 0x10000000); }, "optional header table"},
      {"block outside header", [](auto& f) { Put32(f, 0x18 + 4, 0xFFFFFFF0); }, "outside the header"},
      {"security outside header", [](auto& f) { Put32(f, 0x10, 0xFFFFFF00); }, "security information"},
      {"no entry point", [](auto& f) { Put32(f, 0x18 + 8, 0x00000001); }, "no entry point"},
      {"encrypted",
       [](auto& f) {
         auto layout = XexLayout();
         layout.encryption_type = 1;
         f = WriteXex(layout);
       },
       "encrypted images are not supported (encryption type 1)"},
      {"compressed",
       [](auto& f) {
         auto layout = XexLayout();
         layout.compression_type = 2;
         f = WriteXex(layout);
       },
       "compressed images are not supported (compression: normal (LZX))"},
      {"zero size",
       [](auto& f) {
         auto layout = XexLayout();
         layout.image_size = 0;
         f = WriteXex(layout);
       },
       "image size is 0"},
      {"no image data", [](auto& f) { f.resize(0x1000); }, "the file holds no image data (the image is 100000 bytes)"},
      {"image data cut short", [](auto& f) { f.pop_back(); },
       "the image data is cut short: the file holds FFFFF of the image's 100000 bytes"},
      {"security information at offset 0", [](auto& f) { Put32(f, 0x10, 0); },
       "the security information (at offset 0) overlaps the header's own fields"},
      {"entry point outside the image",
       [](auto& f) {
         auto layout = XexLayout();
         // This is the first address past the image: 0x82000000 + 0x100000.
         layout.entry_point = 0x82100000;
         f = WriteXex(layout);
       },
       "the entry point 82100000 lies outside the image (82000000, 100000 bytes)"},
      {"past 4 GiB",
       [](auto& f) {
         auto layout = XexLayout();
         // 0xFFFF0000 + 0x20000 exceeds 32 bits. The default entry point is outside this image as
         // well, so the range error has to be the one reported.
         layout.image_base = 0xFFFF0000;
         layout.image_size = 0x20000;
         f = WriteXex(layout);
       },
       "past the end of guest memory"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh valid file, so damage does not carry over.
    auto file = WriteXex(XexLayout());
    c.damage(file);
    auto parsed = ziv::xex::ParseXexHeader(file);
    EXPECT_FALSE(parsed.header) << c.name;
    EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << c.name << ": " << parsed.error;
  }
}

class XexLoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory.Initialize()); }
  ziv::memory::Memory memory;
  // Code occupies 0x820F0000 to 0x820F0FFF in an image of 0x100000 bytes at 0x82000000, which
  // matches the writer's default layout.
  PPCImageInfo translated{0x820F0000, 0x1000, 0x82000000, 0x100000, nullptr, {}};
};

TEST_F(XexLoad, TheWholeBasefileLandsAtTheImageBase) {
  uint8_t* image = memory.TranslateVirtual(0x82000000);
  // The fill runs 0x1000 bytes past the image. Zeros inside it then prove that the padding was
  // written, and a surviving 0xCC after it that the copy stopped in time.
  std::memset(image, 0xCC, 0x101000);
  XexLayout layout;
  layout.basefile = {'M', 'Z', 0x12, 0x34};
  auto file = WriteXex(layout);
  auto parsed = ziv::xex::ParseXexHeader(file);
  ASSERT_TRUE(parsed.header);
  EXPECT_EQ(ziv::xex::LoadXexImage(*parsed.header, file, translated, memory), "");
  EXPECT_EQ(image[0], 'M');
  EXPECT_EQ(image[3], 0x34);
  EXPECT_EQ(image[4], 0);
  EXPECT_EQ(image[0xFFFFF], 0);
  EXPECT_EQ(image[0x100000], 0xCC);  // past the image: untouched

  file.pop_back();  // a header checked against another file
  // The load measures the file it is given again, so a header that passed with a longer file does
  // not lead to a read past the end.
  EXPECT_EQ(ziv::xex::LoadXexImage(*parsed.header, file, translated, memory), "the image data is cut short");
}

TEST_F(XexLoad, AnImageOtherThanTheTranslatedOneIsRefused) {
  struct Case {
    uint32_t base, size, entry;
    const char* error_part;
  };
  // All three files parse without error, so the refusal comes from the load. The last entry point
  // is inside the image but is the first address after the translated code, 0x820F0000 + 0x1000.
  const Case cases[] = {
      {0x82010000, 0x100000, 0x820F0100, "not the one the code was translated from"},
      {0x82000000, 0x200000, 0x820F0100, "not the one the code was translated from"},
      {0x82000000, 0x100000, 0x820F1000, "entry point 820F1000 lies outside"},
  };
  for (const auto& c : cases) {
    XexLayout layout;
    layout.image_base = c.base;
    layout.image_size = c.size;
    layout.entry_point = c.entry;
    auto file = WriteXex(layout);
    auto parsed = ziv::xex::ParseXexHeader(file);
    ASSERT_TRUE(parsed.header);
    EXPECT_NE(ziv::xex::LoadXexImage(*parsed.header, file, translated, memory).find(c.error_part), std::string::npos)
        << c.error_part;
  }
}

}  // namespace
