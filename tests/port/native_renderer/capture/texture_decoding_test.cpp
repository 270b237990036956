// Textures decoded for upload and their DDS dumps, read back by python3's standard library against the guest's
// own bytes.
#include "native_renderer/capture/texture_decoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/memory.h"
#include "child_process.h"
#include "d3d12/prelude.h"
#include "graphics/texture_util.h"
#include "native_renderer/capture/texture_capture.h"

namespace {

namespace native = aerolith::native;
namespace tu = ziv::graphics::texture_util;

// Reads the DDS file and checks every pixel of every layer and level against the guest bytes: the DX10 header as
// the format documents it, then layer by layer the levels of 8:8:8:8 texels that the guest stores linear, rows
// `pitch` bytes apart and layers `stride` apart, each 32-bit texel in 8-in-32 order.
constexpr char kDdsCheck[] = R"(import struct, sys
dds = open(sys.argv[1], 'rb').read()
guest = open(sys.argv[2], 'rb').read()
origin = int(sys.argv[3], 0)
layers = int(sys.argv[4])
levels = [tuple(int(v, 0) for v in a.split(':')) for a in sys.argv[5:]]
assert dds[:4] == b'DDS ', 'magic'
size, flags, height, width, pitch, depth, mips = struct.unpack_from('<7I', dds, 4)
assert (size, flags, pitch, depth) == (124, 0x21007, 0, 0), (size, flags, pitch, depth)
assert (width, height, mips) == (levels[0][1], levels[0][2], len(levels)), (width, height, mips)
pf_size, pf_flags, fourcc = struct.unpack_from('<II4s', dds, 76)
assert (pf_size, pf_flags, fourcc) == (32, 4, b'DX10'), (pf_size, pf_flags, fourcc)
assert struct.unpack_from('<I', dds, 108)[0] == 0x1000
dxgi, dim, misc, array, misc2 = struct.unpack_from('<5I', dds, 128)
assert (dxgi, dim, misc, array, misc2) == (28, 3, 0, layers, 0), (dxgi, dim, misc, array, misc2)
at = 148
for layer in range(layers):
    for address, w, h, row_pitch, stride in levels:
        for y in range(h):
            for x in range(w):
                s = address - origin + layer * stride + y * row_pitch + x * 4
                if dds[at:at + 4] != guest[s:s + 4][::-1]:
                    sys.exit('layer %d level %dx%d texel %d,%d differs' % (layer, w, h, x, y))
                at += 4
assert at == len(dds), (at, len(dds))
print('ok')
)";

TEST(WriteDdsFile, AStackedTexturesLayersAndLevelsReadBackAsTheGuestStoresThem) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  // The mips start 0x10000 past the base, so the 0x20000 bytes filled below and dumped to
  // guest.bin hold both.
  constexpr uint32_t kBase = 0x100000, kMips = 0x110000, kWidth = 16, kHeight = 8, kLayers = 2;
  uint8_t* physical = memory.TranslatePhysical(kBase);
  // The first term repeats every 256 bytes. The second makes places 0x2000 bytes apart differ by
  // 16, so a mixed-up layer or level shows.
  for (uint32_t i = 0; i < 0x20000; ++i) physical[i] = uint8_t(i * 7 + (i >> 9));
  uint32_t fetch[6] = {};
  // The pitch is twice the width, so guest rows carry padding that the decoder has to leave out.
  fetch[0] = 2 | (1u << 22);                     // linear, pitch 32 texels
  fetch[1] = 6 | (2u << 6) | (1u << 10) | kBase;  // k_8_8_8_8, 8-in-32, stacked
  // Width, height and layer count are stored minus one: 15, 7 and 1.
  fetch[2] = (kWidth - 1) | ((kHeight - 1) << 13) | ((kLayers - 1) << 26);
  fetch[3] = 0x688 << 1;
  fetch[4] = 2u << 6;  // levels 0-2
  fetch[5] = (1u << 9) | kMips;

  native::DecodedTexture texture;
  std::string error;
  ASSERT_TRUE(native::DecodeTexture(memory, fetch, texture, &error)) << error;
  EXPECT_EQ(texture.dxgi_format, 28u);
  // The fetch's swizzle 0x688 with bit 12 added, the bit that Direct3D 12 sets in every valid
  // component mapping.
  EXPECT_EQ(texture.component_mapping, 0x1688u);
  EXPECT_EQ(texture.guest_base, kBase);
  // The levels are 16 x 8, 8 x 4 and 4 x 2 texels.
  ASSERT_EQ(texture.levels.size(), 3u);
  ASSERT_EQ(texture.depth, kLayers);

  const auto dir = std::filesystem::path(::testing::TempDir()) / "dds_dump";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(native::WriteDdsFile(texture, dir / "tex.dds"));
  {
    // The inner scope closes the stream, so the bytes are on disk before the script opens the
    // file.
    std::ofstream raw(dir / "guest.bin", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(physical), 0x20000);
  }
  // With -c, Python's sys.argv[0] is "-c" itself, so the DDS path arrives as argv[1]. The base
  // address is passed as the origin because guest.bin starts at kBase.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", kDdsCheck, (dir / "tex.dds").string(),
                                   (dir / "guest.bin").string(), std::to_string(kBase), std::to_string(kLayers)};
  // The expected addresses come from texture_util's layout, not from the decoded texture, so an
  // error in the decoder's result cannot hide itself. The pitch of 1 means 32 texels and the last
  // argument is the highest level, both matching the fetch words above.
  const auto layout = tu::GetGuestTextureLayout(tu::DataDimension::k2DOrStacked, 1, kWidth, kHeight, kLayers, false,
                                                ziv::graphics::TextureFormat(6), false, true, 2);
  for (uint32_t level = 0; level < 3; ++level) {
    const auto& l = layout.levels[level];
    // Mip offsets count from the mip address, not from the base.
    const uint32_t address = level == 0 ? kBase : kMips + l.offset_bytes;
    // Builds one address:width:height:pitch:stride argument for the script, with sizes halved per
    // level and never below 1. Level 2 gives 4 x 2.
    args.push_back(std::to_string(address) + ":" + std::to_string(std::max(1u, kWidth >> level)) + ":" +
                   std::to_string(std::max(1u, kHeight >> level)) + ":" + std::to_string(l.row_pitch_bytes) + ":" +
                   std::to_string(l.array_slice_stride_bytes));
  }
  const test_support::ChildResult run = test_support::RunChild(args);
  ASSERT_TRUE(run.started) << run.error;
  // The script names the first differing texel through sys.exit, which prints to stderr and exits
  // with 1, so that text belongs in the message.
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(run.out, "ok\n");
}

TEST(DecodeTexture, AFailedDecodeLeavesTheTextureWithTheReason) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint32_t fetch[6] = {2 | (1u << 22), 6 | 0x100000, 31 | (31 << 13), 0x688 << 1, 0, 1u << 9};
  native::DecodedTexture texture;
  // The error pointer may be null.
  ASSERT_TRUE(native::DecodeTexture(memory, fetch, texture, nullptr));
  // Copied before the failing call, since that call is given the same texture object as its
  // output.
  const std::vector<uint8_t> before = texture.data;
  fetch[5] = 3u << 9;  // a cube whose depth field is not 5
  std::string error;
  EXPECT_FALSE(native::DecodeTexture(memory, fetch, texture, &error));
  EXPECT_EQ(error, "invalid texture fetch layout");
  EXPECT_EQ(texture.width, 32u);
  EXPECT_EQ(texture.data, before);

  // From a capture: the same texture from its copied bytes alone.
  fetch[5] = 1u << 9;
  std::shared_ptr<const native::TextureCapture> capture;
  // The reader hands out a span of live guest memory; the capture keeps its own copy.
  const native::TextureReader reader = [&memory](uint32_t address, uint32_t size) {
    return memory.GuestSpan(address, size);
  };
  ASSERT_TRUE(native::CaptureTexture(fetch, 1, reader, capture, error)) << error;
  native::DecodedTexture captured;
  // This overload gets no Memory, so matching data shows that the capture holds what the decode
  // needs.
  ASSERT_TRUE(native::DecodeTexture(*capture, captured, &error)) << error;
  EXPECT_EQ(captured.data, before);
}

TEST(DxgiFormatOfGuestFormat, TheHostFormatsAreTheDeviceHeadersOwn) {
  // The expected values come from the DXGI enum, so a wrong number in the mapping cannot be
  // repeated here. The last two rows are guest formats without a host format and give UNKNOWN.
  const std::pair<uint32_t, DXGI_FORMAT> table[] = {
      {2, DXGI_FORMAT_R8_UNORM},          {3, DXGI_FORMAT_B5G5R5A1_UNORM},     {4, DXGI_FORMAT_B5G6R5_UNORM},
      {6, DXGI_FORMAT_R8G8B8A8_UNORM},    {7, DXGI_FORMAT_R10G10B10A2_UNORM},  {10, DXGI_FORMAT_R8G8_UNORM},
      {15, DXGI_FORMAT_B4G4R4A4_UNORM},   {18, DXGI_FORMAT_BC1_UNORM},         {19, DXGI_FORMAT_BC2_UNORM},
      {20, DXGI_FORMAT_BC3_UNORM},        {22, DXGI_FORMAT_R32_UINT},          {24, DXGI_FORMAT_R16_UNORM},
      {25, DXGI_FORMAT_R16G16_UNORM},     {26, DXGI_FORMAT_R16G16B16A16_UNORM}, {27, DXGI_FORMAT_R16_FLOAT},
      {31, DXGI_FORMAT_R16G16_FLOAT},     {32, DXGI_FORMAT_R16G16B16A16_FLOAT}, {36, DXGI_FORMAT_R32_FLOAT},
      {37, DXGI_FORMAT_R32G32_FLOAT},     {38, DXGI_FORMAT_R32G32B32A32_FLOAT}, {49, DXGI_FORMAT_BC5_UNORM},
      {0, DXGI_FORMAT_UNKNOWN},           {50, DXGI_FORMAT_UNKNOWN},
  };
  for (const auto& [guest, dxgi] : table) EXPECT_EQ(native::DxgiFormatOfGuestFormat(guest), uint32_t(dxgi)) << guest;
}

}  // namespace
