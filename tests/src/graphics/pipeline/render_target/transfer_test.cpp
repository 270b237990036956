// Transfer keys, the mode table and the address constant.
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "graphics/pipeline/render_target/transfer.h"

namespace {

using namespace ziv::graphics;

// Random field values are packed into transfer keys and address constants, read back through the
// accessors and compared with a layout or formula written out by hand. The mode table is checked
// row by row against a literal copy. These are pure value checks that need no cache, and fixed
// seeds make the random ones repeatable.
TEST(TransferKeys, FieldsRoundTripAndStayInTheirBits) {
  std::mt19937 random(5);
  std::unordered_set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t dest_msaa = random() % 3, dest_format = random() % 16, source_msaa = random() % 3,
             host_msaa = random() % 3, source_format = random() % 16, mode = random() % 8;
    bool copy = random() % 2;
    TransferKey key = TransferKey::Make(dest_msaa, dest_format, source_msaa, host_msaa, source_format, copy,
                                        TransferMode(mode));
    // The fields take 2 + 4 + 2 + 2 + 4 + 1 + 3 = 18 bits, so everything above must stay clear.
    EXPECT_EQ(key.key >> 18, 0u);
    EXPECT_EQ(key.dest_msaa_samples(), dest_msaa);
    EXPECT_EQ(key.dest_format(), dest_format);
    EXPECT_EQ(key.source_msaa_samples(), source_msaa);
    EXPECT_EQ(key.host_depth_source_msaa_samples(), host_msaa);
    EXPECT_EQ(key.source_format(), source_format);
    EXPECT_EQ(key.host_depth_source_is_copy(), copy);
    EXPECT_EQ(uint32_t(key.mode()), mode);
    // Spelled out separately because the accessors alone could agree with Make on a different
    // layout.
    uint32_t packed = dest_msaa | dest_format << 2 | source_msaa << 6 | host_msaa << 8 | source_format << 10 |
                      uint32_t(copy) << 14 | mode << 15;
    EXPECT_EQ(key.key, packed);
  }
  // Bits a mode does not read still make a distinct key.
  TransferKey a = TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kColorToColor);
  TransferKey b = TransferKey::Make(0, 0, 0, 2, 0, false, TransferMode::kColorToColor);
  EXPECT_NE(a, b);
  // Stronger than a hash has to promise in general: these two keys, which differ only in the
  // host-depth sample field, must not collide.
  EXPECT_NE(TransferKeyHasher()(a), TransferKeyHasher()(b));
}

TEST(TransferKeys, ModeTable) {
  // Rows are indexed by the numeric value of the mode, so their order is part of what is tested.
  struct Row {
    TransferOutput output;
    uint32_t no_ref, with_ref;
    bool stencil_bit;
  } rows[kTransferModeCount] = {
      {TransferOutput::kDepth, 0, 0, false},      {TransferOutput::kColor, 0, 0, false},
      {TransferOutput::kDepth, 1, 2, false},      {TransferOutput::kColor, 2, 2, false},
      {TransferOutput::kStencilBit, 3, 3, true},  {TransferOutput::kStencilBit, 4, 4, true},
      {TransferOutput::kDepth, 5, 5, false},      {TransferOutput::kDepth, 6, 7, false},
  };
  for (uint32_t mode = 0; mode < kTransferModeCount; ++mode) {
    EXPECT_EQ(kTransferModes[mode].output, rows[mode].output) << mode;
    EXPECT_EQ(uint32_t(kTransferModes[mode].root_signature_no_stencil_ref), rows[mode].no_ref) << mode;
    EXPECT_EQ(uint32_t(kTransferModes[mode].root_signature_with_stencil_ref), rows[mode].with_ref) << mode;
    EXPECT_EQ(IsTransferModeStencilBit(TransferMode(mode)), rows[mode].stencil_bit) << mode;
    // Ties the two columns of this table together: a mode counts as a stencil-bit mode exactly
    // when that is its output.
    EXPECT_EQ(rows[mode].stencil_bit, rows[mode].output == TransferOutput::kStencilBit);
  }
  // One mask per root signature kind, in the order of the kinds' numeric values.
  const uint32_t masks[kTransferRootSignatureKindCount] = {18, 20, 28, 19, 25, 114, 116, 124};
  for (uint32_t kind = 0; kind < kTransferRootSignatureKindCount; ++kind) {
    EXPECT_EQ(kTransferUsedRootParameters[kind], masks[kind]) << kind;
  }
}

TEST(TransferKeys, AddressConstantWrapsAroundTheEdram) {
  std::mt19937 random(9);
  for (int i = 0; i < 2000; ++i) {
    uint32_t dest_base = random() % 2048, source_base = random() % 2048;
    uint32_t dest_pitch = random() % 1024, source_pitch = random() % 1024;
    // Lies between -2047 and 2047, which fits the signed 12-bit field at the top of the constant.
    int32_t source_to_dest = int32_t(dest_base) - int32_t(source_base);
    TransferAddressConstant constant = TransferAddressConstant::Make(dest_pitch, source_pitch, source_to_dest);
    ASSERT_EQ(constant.dest_pitch(), dest_pitch);
    ASSERT_EQ(constant.source_pitch(), source_pitch);
    ASSERT_EQ(constant.source_to_dest(), source_to_dest);
    uint32_t t = random() % 2048;
    uint32_t absolute = (dest_base + t) & 2047;
    // The same absolute tile, counted from the source's base. With destination base 100, source
    // base 2000 and t = 5, the absolute tile is 105 and the index is 105 + 2048 - 2000 = 153.
    ASSERT_EQ(constant.GetSourceTileIndex(t), (absolute + 2048 - source_base) & 2047)
        << dest_base << " " << source_base << " " << t;
  }
  // Source above the destination: a negative field, sign-extended from bit 31.
  TransferAddressConstant negative = TransferAddressConstant::Make(1, 2, -2030);
  EXPECT_EQ(negative.value >> 20, uint32_t(-2030) & 0xFFF);
  // -2030 wraps to -2030 + 2048 = 18.
  EXPECT_EQ(negative.GetSourceTileIndex(0), 18u);
}

}  // namespace
