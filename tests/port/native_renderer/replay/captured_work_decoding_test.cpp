// The captured-work decoders: one packet per op from a command's captured device object and the mirror, the
// draw-state rules they apply, and the refusals that leave the packet as it was (garbage counts and addresses never
// read outside what the command captured).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/replay/draw_state.h"
#include "native_renderer/replay/packet_targets.h"
#include "native_renderer/replay/render_packet.h"
#include "replay/packet_text.h"
#include "replay/replay_batch.h"

namespace {

using namespace aerolith::graphics;
using aerolith::native::Pm4Mirror;
using guest::WorkBatch;
using guest::WorkCmd;
using test_support::BatchBuilder;
using test_support::BeWords;
using test_support::PacketText;
using test_support::Pm4Stream;
using WorkOp = aerolith::native::WorkOp;

// ---- Draw state ----

TEST(DrawState, ViewportScissorSurfaceLayoutAndPrimitiveRules) {
  const struct {
    float width;
    float expected_width;
  } viewports[] = {{0.0f, 1280.0f}, {8192.0f, 8192.0f}, {8192.5f, 1280.0f}, {-4.0f, 1280.0f},
                   {std::numeric_limits<float>::quiet_NaN(), 1280.0f}};
  for (const auto& c : viewports) {
    guest::Viewport v{5.0f, 6.0f, c.width, 100.0f, -1.0f, 2.0f};
    const guest::Viewport out = guest::NormalizeViewport(v, 1280.0f, 720.0f, {}, 1.0f);
    EXPECT_EQ(out[2], c.expected_width) << c.width;
    EXPECT_EQ(out[0], c.width == 8192.0f ? 5.0f : 0.0f) << c.width;
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[5], 1.0f);
    EXPECT_EQ(v, out);
  }
  guest::Viewport scaled{1.0f, 2.0f, 3.0f, 4.0f, 0.5f, 0.5f};
  EXPECT_EQ(guest::NormalizeViewport(scaled, 1.0f, 1.0f, {10.0f, 20.0f, true}, 2.0f),
            (guest::Viewport{0.0f, 0.0f, 20.0f, 40.0f, 0.5f, 0.5f}));

  const guest::ScissorRect full{0, 0, 16384, 16384};
  const guest::ScissorRegisters regs{0x00100020u, 0x01000200u, 0x00040008u, 0, 0};
  EXPECT_EQ(guest::ComputeScissor(regs, false, false, 1.0f), full);
  EXPECT_EQ(guest::ComputeScissor(regs, true, true, 1.0f), full);  // a tiling draw
  EXPECT_EQ(guest::ComputeScissor({0, 0, 0, 0, 0}, true, false, 1.0f), full);
  // The window offset (8, 4) moves the rectangle; with TL bit 31 set it does not.
  EXPECT_EQ(guest::ComputeScissor(regs, true, false, 1.0f), (guest::ScissorRect{40, 20, 520, 260}));
  EXPECT_EQ(guest::ComputeScissor({0x80100020u, 0x01000200u, 0x00040008u, 0, 0}, true, false, 1.5f),
            (guest::ScissorRect{48, 24, 768, 384}));
  // A negative offset clamps at 0; the screen scissor intersects.
  EXPECT_EQ(guest::ComputeScissor({0x00100020u, 0x01000200u, 0x7FF87FC0u, 0x00020003u, 0x00800100u}, true, false,
                                  1.0f),
            (guest::ScissorRect{3, 8, 256, 128}));

  const uint32_t size = (1279u << 18) | (719u << 3);
  EXPECT_EQ(guest::ComputeSurfaceLayout(0, 0x00060010, size, false),
            (guest::SurfaceLayout{1280, 720, 0x10, 6, 0, 16 * 45}));  // pitch 0: the width
  EXPECT_EQ(guest::ComputeSurfaceLayout(0x20000 | 640, 0x00070000, size, false).tile_count,
            uint32_t(((1280 + 39) / 40) * ((1440 + 15) >> 4)));  // 4x, narrow tiles
  EXPECT_EQ(guest::ComputeSurfaceLayout(0x20000 | 640, 0x00070000, size, true).tile_count,
            uint32_t(((1280 + 79) / 80) * ((1440 + 15) >> 4)));

  const uint32_t primitives[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {6, 4}, {13, 5}, {8, 6}};
  for (const auto& p : primitives) {
    uint32_t code = 99;
    std::string error;
    EXPECT_TRUE(guest::MapPrimitiveType(p[0], code, error));
    EXPECT_EQ(code, p[1]);
  }
  uint32_t code = 99;
  std::string error;
  EXPECT_FALSE(guest::MapPrimitiveType(5, code, error));
  EXPECT_EQ(error, "Unsupported Xenos primitive 5");
  EXPECT_EQ(code, 99u);
}

// EDRAM ranges against the tiles they cover on the 2048-tile ring, counted one by one.
TEST(DrawState, EdramRangesOverlapWhereTheyShareATileOfTheRing) {
  const struct {
    uint32_t base_a, tiles_a, base_b, tiles_b;
    bool overlap;
  } cases[] = {
      {0, 0, 0, 10, false},         {0, 10, 0, 0, false},          // an empty range overlaps nothing
      {100, 2048, 900, 1, true},    {900, 1, 100, 5000, true},     // more than 2047 tiles cover everything
      {0, 2047, 2047, 1, false},    {0, 10, 10, 10, false},        // touching is not sharing
      {2040, 16, 4, 2, true},       {2040, 16, 8, 4, false},       // A runs past tile 2047 onto tile 4, not 8
      {4, 2, 2040, 16, true},       {2047, 2, 0, 1, true},         // the same with B wrapping
      {2048 + 5, 1, 5, 1, true},    {5, 1, 4096 + 6, 1, false},    // bases are taken modulo the ring
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guest::EdramRangesOverlap(c.base_a, c.tiles_a, c.base_b, c.tiles_b), c.overlap)
        << c.base_a << "+" << c.tiles_a << " " << c.base_b << "+" << c.tiles_b;
  }
  // Every pair of a grid of ranges, wrapping ones included, against the tiles they mark.
  const uint32_t bases[] = {0, 1, 700, 1500, 2000, 2047};
  const uint32_t counts[] = {1, 2, 48, 600, 1400, 2047};
  for (uint32_t a : bases) {
    for (uint32_t ta : counts) {
      std::vector<bool> marked(2048);
      for (uint32_t t = 0; t < ta; ++t) marked[(a + t) % 2048] = true;
      for (uint32_t b : bases) {
        for (uint32_t tb : counts) {
          bool shared = false;
          for (uint32_t t = 0; t < tb && !shared; ++t) shared = marked[(b + t) % 2048];
          EXPECT_EQ(guest::EdramRangesOverlap(a, ta, b, tb), shared) << a << "+" << ta << " " << b << "+" << tb;
        }
      }
    }
  }
}

TEST(DrawState, FoliageAntialiasingIsAnAlphaTestedUnblendedDrawOnAMultisampledTarget) {
  constexpr uint32_t kDevice = 0x100;
  std::vector<uint8_t> guest_memory(0x3000);
  const auto put = [&](uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) guest_memory[kDevice + offset + i] = uint8_t(value >> (24 - 8 * i));
  };
  const struct {
    const char* name;
    bool setting;
    uint32_t samples, color_control, blend_control;
    bool foliage;
  } cases[] = {
      {"alpha test GREATER, ONE ZERO ADD, 4x", true, 4, 0xC, 0x00010001, true},
      {"alpha test GEQUAL, 2x, other bits ignored", true, 2, 0xFFFF00FE, 0xE001E001, true},
      {"setting off", false, 4, 0xC, 0x00010001, false},
      {"one sample", true, 1, 0xC, 0x00010001, false},
      {"alpha test off", true, 4, 0x4, 0x00010001, false},
      {"alpha function 5", true, 4, 0xD, 0x00010001, false},
      {"alpha function 0", true, 4, 0x8, 0x00010001, false},
      {"colour blends", true, 4, 0xC, 0x00010101, false},
      {"alpha blends", true, 4, 0xC, 0x00050001, false},
      {"colour subtracts", true, 4, 0xC, 0x00010021, false},
  };
  for (const auto& c : cases) {
    put(0x28BC, c.color_control);
    put(0x28B8, c.blend_control);
    EXPECT_EQ(guest::UsesFoliageAntialiasing({c.setting, c.samples}, guest_memory.data(), kDevice), c.foliage)
        << c.name;
  }
}

TEST(DrawState, AConstantBankZeroesNaNsKeepsInfinitiesAndRefusesFewerThan1024Words) {
  const struct {
    uint32_t bits, read;
  } words[] = {{0x3F800000, 0x3F800000}, {0x80000000, 0x80000000}, {0x7F800000, 0x7F800000},
               {0xFF800000, 0xFF800000}, {0x7F800001, 0},          {0x7FC00000, 0},
               {0xFFFFFFFF, 0},          {0x7F7FFFFF, 0x7F7FFFFF}, {0x00000001, 0x00000001}};
  for (const bool swap : {false, true}) {
    std::vector<uint32_t> bank(1025, 0x40000000u);  // a word past the bank is not read
    bank[1024] = 0x7FC00000;
    for (size_t i = 0; i < std::size(words); ++i) bank[7 * i] = swap ? __builtin_bswap32(words[i].bits) : words[i].bits;
    if (swap) bank[1] = __builtin_bswap32(0x40000000u);
    std::array<float, 1024> out{};
    std::string error;
    ASSERT_TRUE(guest::ReadConstantBank(bank, swap, out, error));
    for (size_t i = 0; i < std::size(words); ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(out[7 * i]), words[i].read) << std::hex << words[i].bits << " swap " << swap;
    }
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[1023], swap ? std::bit_cast<float>(0x00000040u) : 2.0f);
    EXPECT_TRUE(error.empty());
  }
  std::array<float, 1024> kept;
  kept.fill(3.0f);
  std::string error;
  EXPECT_FALSE(guest::ReadConstantBank(std::vector<uint32_t>(1023, 0x3F800000u), false, kept, error));
  EXPECT_EQ(error, "Constant bank is truncated");
  EXPECT_EQ(kept[0], 3.0f);
}

// 12-byte big-endian declaration elements.
std::vector<uint8_t> DeclBytes(const std::vector<std::array<uint32_t, 5>>& elements) {
  std::vector<uint8_t> bytes;
  for (const auto& e : elements) {
    const uint8_t element[12] = {uint8_t(e[0] >> 8), uint8_t(e[0]),       uint8_t(e[1] >> 8),  uint8_t(e[1]),
                                 uint8_t(e[2] >> 24), uint8_t(e[2] >> 16), uint8_t(e[2] >> 8),  uint8_t(e[2]),
                                 0,                   uint8_t(e[3]),       uint8_t(e[4]),       0};
    bytes.insert(bytes.end(), element, element + 12);
  }
  return bytes;
}

TEST(DrawState, DeclarationsParseOnceAndSwapTheirElementsInTheirUnits) {
  guest::VertexDeclarationCache cache;
  EXPECT_THROW(guest::ParseVertexDeclaration(cache, std::vector<uint8_t>(780)), std::invalid_argument);
  EXPECT_THROW(guest::ParseVertexDeclaration(cache, std::vector<uint8_t>(13)), std::invalid_argument);
  EXPECT_TRUE(guest::ParseVertexDeclaration(cache, DeclBytes({{0xFF, 0, 0, 0, 0}}))->elements.empty());
  const std::vector<uint8_t> bytes =
      DeclBytes({{0, 0, 0x2A23B9, 0, 0}, {0, 12, 0x2A2187, 3, 0}, {2, 0, 0x2C2159, 5, 1}, {0xFF, 0, 0, 0, 0},
                 {1, 0, 0x2A23B9, 0, 0}});
  const auto parsed = guest::ParseVertexDeclaration(cache, bytes);
  EXPECT_EQ(parsed->elements, (std::vector<guest::DeclElement>{
                                  {0, 0, 0x2A23B9, 0, 0}, {0, 12, 0x2A2187, 3, 0}, {2, 0, 0x2C2159, 5, 1}}));
  EXPECT_EQ(parsed->stream_mask, 0x5u);
  EXPECT_EQ(parsed->flags, 0x40u);  // a normal of the packed type
  EXPECT_EQ(guest::ParseVertexDeclaration(cache, DeclBytes({{0, 0, 0x2A23B9, 0, 0}}))->elements.size(), 1u);
  EXPECT_EQ(guest::ParseVertexDeclaration(cache, bytes), parsed);  // found again by its bytes

  EXPECT_EQ(guest::GetDeclTypeLayout(0x1A205A).unit, 2u);
  EXPECT_EQ(guest::GetDeclTypeLayout(0x1A23A6).size, 16u);
  EXPECT_TRUE(guest::GetDeclTypeLayout(0x2C83A4).is_float);
  EXPECT_EQ(guest::GetDeclTypeLayout(0x123456).size, 0u);

  // Two vertices of stride 8: a 4-byte element at 0 and 16-bit halves at 4; an element past the stride is left.
  std::vector<uint8_t> vertices = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<guest::DeclElement> elements = {
      {0, 0, 0x2A2187, 0, 0}, {0, 4, 0x2C2159, 0, 0}, {0, 6, 0x2A2187, 0, 1}};
  guest::ByteSwapVertexElements(vertices, 8, 0, 0xFFFFFFFF, elements);
  EXPECT_EQ(vertices, (std::vector<uint8_t>{4, 3, 2, 1, 6, 5, 8, 7, 12, 11, 10, 9, 14, 13, 16, 15}));
}

// ---- Decoding ----

constexpr uint32_t kDevice = 0x10000000;
constexpr uint32_t kColourSurface = 0x10010000;
constexpr uint32_t kDepthSurface = 0x10010040;
constexpr uint32_t kTexture = 0x10020000;
constexpr uint32_t kRects = 0x10030000;
constexpr uint32_t kVector = 0x10030100;
constexpr uint32_t kSurfaceSize = (1279u << 18) | (719u << 3);

void Put(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (24 - 8 * i));
}

// A device object with a colour and a depth target, a viewport, register shadows and fetch constants.
std::vector<uint8_t> DeviceBlock() {
  std::vector<uint8_t> device(0x3100);
  for (uint32_t slot = 0; slot < 32; ++slot) {
    for (uint32_t w = 0; w < 6; ++w) Put(device, 0x400 + 24 * slot + 4 * w, 0x1000 * slot + w + 1);
  }
  Put(device, 0x2700, 0xB0000001);                 // boolean word 0
  Put(device, 0x2720, 0x10000001);                 // loop 0
  Put(device, 0x2760, 0x10000010);                 // loop 16
  Put(device, 0x284C + 4 * (0x2104 - 0x2100), 0xF);  // RB_COLOR_MASK
  Put(device, 0x28B4 + 4 * (0x2205 - 0x2200), 0x800);  // polygon offset for front faces
  Put(device, 0x2F88, kColourSurface);
  Put(device, 0x2F98, kDepthSurface);
  const uint32_t viewport[] = {8, 4, 640, 360, std::bit_cast<uint32_t>(0.25f), std::bit_cast<uint32_t>(2.0f)};
  for (int i = 0; i < 6; ++i) Put(device, 0x3058 + 4 * i, viewport[i]);
  Put(device, 0x3080, 0x20000000);
  Put(device, 0x3084, 0x20000100);
  return device;
}

std::vector<uint8_t> Surface(uint32_t info) {
  std::vector<uint8_t> surface(40);
  Put(surface, 24, 1280);
  Put(surface, 28, info);
  Put(surface, 36, kSurfaceSize);
  return surface;
}

// A command of `op` with the device captured and what its arguments point at.
WorkCmd& DeviceCommand(BatchBuilder& builder, WorkOp op, const Pm4Stream& pm4 = {}) {
  if (builder.batch().batch_ranges.empty()) {
    builder.CaptureForBatch(kColourSurface, Surface(0x00060010));
    builder.CaptureForBatch(kDepthSurface, Surface(0x00010200));
  }
  WorkCmd& cmd = builder.Command(op, pm4);
  cmd.device = kDevice;
  builder.Capture(kDevice, DeviceBlock());
  return cmd;
}

// Every command of the built batch decoded in order on `mirror`, sharing the batch.
std::vector<RenderPacket> DecodeAll(BatchBuilder& builder, Pm4Mirror& mirror) {
  std::shared_ptr<const WorkBatch> batch(builder.Take());
  std::vector<RenderPacket> packets(batch->commands.size());
  for (size_t j = 0; j < packets.size(); ++j) {
    std::string error;
    EXPECT_TRUE(DecodeReplayCommand(*batch, batch->commands[j], mirror, packets[j], error, batch, nullptr, nullptr))
        << j << ": " << error;
  }
  return packets;
}

struct Decoded {
  bool ok = false;
  std::string error;
  RenderPacket packet;
  std::shared_ptr<const WorkBatch> batch;
};

RenderPacket Untouched() {
  SwapPacket swap;
  swap.frontbuffer = 0x77;
  swap.frame = 77;
  return swap;
}

Decoded DecodeFirst(std::unique_ptr<WorkBatch> owned, const Pm4Stream& before = {}) {
  Pm4Mirror mirror;
  mirror.ExecutePackets(nullptr, before.bytes.data(), 0, uint32_t(before.bytes.size()), 0, {});
  std::shared_ptr<const WorkBatch> batch(std::move(owned));
  Decoded d;
  d.packet = Untouched();  // what a failure must leave
  d.ok = DecodeReplayCommand(*batch, batch->commands[0], mirror, d.packet, d.error, batch, nullptr,
                             nullptr);
  d.batch = batch;
  return d;
}

uint32_t StateWord(const DrawPacket& d, size_t word) {
  uint32_t v;
  std::memcpy(&v, &d.drawState[4 * word], 4);
  return v;
}

TEST(CapturedWorkDecoding, ADrawTakesItsStateFromTheCapturedDeviceAndTheMirror) {
  BatchBuilder builder;
  Pm4Stream pm4;
  pm4.Type0(0x4800 + 6, {0xABC});                   // fetch slot 1 word 0, written: the mirror wins
  pm4.Type0(0x4901, {0x55});                        // boolean word 1
  pm4.Type0(0x2380, {std::bit_cast<uint32_t>(0.5f), std::bit_cast<uint32_t>(-0.25f), 0, 0});
  pm4.Type0(0x4000, {std::bit_cast<uint32_t>(3.0f)});
  WorkCmd& cmd = DeviceCommand(builder, WorkOp::kDrawIndexedVertices, pm4);
  cmd.args = {4, 7, 12, 36};
  cmd.texture_mask = 0x3;
  cmd.pass = 2;
  cmd.index_capture.restart = 0xFFFF;
  cmd.index_ok = 1;  // the replay already holds the buffer: no bytes
  const Decoded r = DecodeFirst(builder.Take());
  ASSERT_TRUE(r.ok) << r.error;
  const DrawPacket& d = *std::get<DrawPacketOwner>(r.packet);
  EXPECT_EQ(d.primitiveType, 3u);
  EXPECT_TRUE(d.indexed);
  EXPECT_TRUE(d.primitiveReset);
  EXPECT_EQ(d.baseVertex, 7u);
  EXPECT_EQ(d.first, 12u);
  EXPECT_EQ(d.count, 36u);
  EXPECT_TRUE(d.capturedIndices.empty());
  EXPECT_EQ(d.indexUpdate.kind, 0u);
  EXPECT_TRUE(d.indexUpdate.bytes.empty());
  EXPECT_EQ(d.pass, 2u);
  EXPECT_EQ(d.serial, 1u);
  EXPECT_EQ(d.viewport, (std::array<float, 6>{8.0f, 4.0f, 640.0f, 360.0f, 0.25f, 1.0f}));
  EXPECT_EQ(d.colorTargets[0].identity, kColourSurface);
  EXPECT_EQ(d.colorTargets[0].width, 1280u);
  EXPECT_EQ(d.colorTargets[0].format, 6u);
  EXPECT_EQ(d.colorTargets[0].edramTiles, 720u);
  EXPECT_EQ(d.colorTargets[1].identity, 0u);
  EXPECT_EQ(d.depthTarget.identity, kDepthSurface);
  EXPECT_EQ(d.depthTarget.depth, 1u);
  EXPECT_EQ(d.depthTarget.edramBase, 0x200u);
  EXPECT_EQ(d.rbColorMask, 0xFu);
  EXPECT_EQ(d.contextRegisters[0x104], 0xFu);
  EXPECT_EQ(d.deviceWords, (std::array<uint64_t, 2>{0x20000000, 0x20000100}));
  EXPECT_TRUE(d.fetchConstantsValid);
  EXPECT_EQ(d.fetchConstants[0], (FetchConstant{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(d.fetchConstants[1], (FetchConstant{0xABC, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006}));
  EXPECT_EQ(d.fetchConstants[2], FetchConstant{});  // outside the used mask though the device holds it
  EXPECT_EQ(StateWord(d, 0), 0xB0000001u);         // boolean 0 from the device, 1 from the mirror
  EXPECT_EQ(StateWord(d, 1), 0x55u);
  EXPECT_EQ(StateWord(d, 12), 0x10000001u);  // loop 0 and loop 16
  EXPECT_EQ(StateWord(d, 12 + 16), 0x10000010u);
  // Front polygon offset: ceil(0.25 * (2^24 - 1)), negative; slope 0.5 / 16.
  EXPECT_EQ(d.depthBiasUnits, -4194304);
  EXPECT_EQ(d.depthBiasSlope, 0.5f / 16.0f);
  ASSERT_TRUE(d.vertexConstantsShared);
  float c0;
  std::memcpy(&c0, d.vertexConstantsShared->data(), 4);
  EXPECT_EQ(c0, 3.0f);
  EXPECT_EQ(d.scissor, (std::array<uint32_t, 4>{0, 0, 16384, 16384}));  // no window scissor set
  // Given the owning batch, the draw's memory reads the batch's own bytes instead of a copy of them.
  EXPECT_EQ(d.memory.bytes().data(), r.batch->bytes.data());
  EXPECT_EQ(d.memory.ranges().data(), r.batch->command_ranges.data() + r.batch->commands[0].first_range);
}

// A draw's float banks are the mirror's shared copies: draws share one until a constant changes, and an earlier
// packet keeps the values it was made with.
TEST(CapturedWorkDecoding, DrawsShareTheMirrorsFloatBankUntilItChanges) {
  BatchBuilder builder;
  builder.Command(WorkOp::kDrawVertices, Pm4Stream().Type0(0x4000, {std::bit_cast<uint32_t>(3.0f)})).args = {4, 0, 3};
  builder.Command(WorkOp::kDrawVertices, Pm4Stream().Type0(0x4000, {std::bit_cast<uint32_t>(3.0f)})).args = {4, 0, 3};
  builder.Command(WorkOp::kDrawVertices, Pm4Stream().Type0(0x4000, {0x7FC00000})).args = {4, 0, 3};  // a NaN
  Pm4Mirror mirror;
  std::vector<RenderPacket> packets = DecodeAll(builder, mirror);
  const auto bank = [&](size_t j) { return std::get<DrawPacketOwner>(packets[j])->vertexConstantsShared; };
  const auto c0 = [&](size_t j) {
    float v;
    std::memcpy(&v, bank(j)->data(), 4);
    return v;
  };
  EXPECT_EQ(bank(0), bank(1));
  EXPECT_NE(bank(1), bank(2));
  EXPECT_EQ(static_cast<const void*>(bank(2)->data()), mirror.SharedFloatConstantBank(0)->data());
  EXPECT_EQ(c0(1), 3.0f);
  EXPECT_EQ(c0(2), 0.0f);  // NaN patterns read as 0
}

TEST(CapturedWorkDecoding, EveryOtherOpMakesItsPacket) {
  BatchBuilder builder;
  // Clear: two rectangles, flags, colour, stencil and depth.
  WorkCmd& clear = DeviceCommand(builder, WorkOp::kClear);
  clear.args = {2, kRects, 0x31, 0, 0, 0, 0, 9};
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  std::memcpy(&clear.args[3], colour, 16);
  clear.farg = 0.5f;
  builder.Capture(kRects, BeWords({1, 2, 3, 4, 5, 6, 7, 8}));
  // Resolve of slot 4 (depth), also clearing colour, with its rectangle, point, colour and destination texture.
  WorkCmd& resolve = DeviceCommand(builder, WorkOp::kResolve);
  resolve.args = {0x104, kRects, kTexture, kRects + 16, kVector, 3, 1, 2};
  resolve.farg = 1.0f;
  resolve.resolve_copy_seen = 1;
  resolve.resolve_dest_info = 1u << 24;  // the copy swaps red and blue
  builder.Capture(kRects, BeWords({10, 20, 30, 40, 50, 60}));
  builder.Capture(kVector, BeWords({0xA, 0xB, 0xC, 0xD}));
  std::vector<uint32_t> texture(16);
  for (uint32_t w = 0; w < 6; ++w) texture[7 + w] = 0xF00 + w;
  builder.Capture(kTexture, BeWords(texture));
  // Begin tiling with a tile rectangle and a clear colour.
  WorkCmd& tiling = DeviceCommand(builder, WorkOp::kBeginTiling);
  tiling.args = {1, kRects, kVector, 0x80};
  tiling.farg = 1.0f;
  tiling.pass = 3;
  builder.Capture(kRects, BeWords({0, 0, 640, 360}));
  builder.Capture(kVector, BeWords({1, 2, 3, 4}));
  WorkCmd& swap = builder.Command(WorkOp::kSwap);
  swap.args[0] = 0x10040000;
  swap.wide_arg = 42;
  builder.Command(WorkOp::kOnPassEnd).args[0] = 6;
  builder.Command(WorkOp::kEndTiling).pass = 3;
  builder.Command(WorkOp::kRingMirror).pass = 3;

  Pm4Mirror mirror;
  std::vector<RenderPacket> packets = DecodeAll(builder, mirror);
  const auto& c = std::get<ClearPacket>(packets[0]);
  EXPECT_EQ(c.flags, 0x31u);
  EXPECT_EQ(c.color, (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(c.depth, 0.5f);
  EXPECT_EQ(c.stencil, 9u);
  ASSERT_EQ(c.rects.size(), 2u);
  EXPECT_EQ(c.rects[1].left, 5);
  EXPECT_EQ(c.rects[1].bottom, 8);
  EXPECT_EQ(c.colorTargets[0].identity, kColourSurface);
  EXPECT_EQ(c.depthTarget.identity, kDepthSurface);

  const auto& r = std::get<ResolvePacket>(packets[1]);
  EXPECT_EQ(r.serial, 2u);
  EXPECT_TRUE(r.has_source_rect && r.has_dest_point && r.copy_in_pm4);
  EXPECT_FALSE(r.has_channel_swap);  // the copy's swap is a colour one: a depth source carries none
  EXPECT_FALSE(r.source_origin_as_destination);  // not tiling
  EXPECT_EQ(r.source_rect, (PacketRect{10, 20, 30, 40}));
  EXPECT_EQ(r.dest_point, (std::array<uint32_t, 2>{50, 60}));
  EXPECT_EQ(r.clear_colour, (std::array<uint32_t, 4>{0xA, 0xB, 0xC, 0xD}));
  EXPECT_EQ(r.clear_depth, 1.0f);
  EXPECT_EQ(r.clear_stencil, 3u);
  EXPECT_EQ(r.level, 1u);
  EXPECT_EQ(r.slice, 2u);
  EXPECT_EQ(r.source.identity, kDepthSurface);  // slot 4 is the depth surface
  EXPECT_EQ(r.source.depth, 1u);
  EXPECT_EQ(r.colour.identity, kColourSurface);  // bit 8
  EXPECT_EQ(r.depth.identity, 0u);               // bit 9 clear
  EXPECT_EQ(r.destination_fetch, (std::array<uint32_t, 6>{0xF00, 0xF01, 0xF02, 0xF03, 0xF04, 0xF05}));

  const auto& t = std::get<PassPacket>(packets[2]);
  EXPECT_EQ(t.kind, 4u);
  EXPECT_EQ(t.value, 3u);
  EXPECT_EQ(t.rects, (std::vector<PacketRect>{{0, 0, 640, 360}}));
  EXPECT_TRUE(t.has_clear_colour);
  EXPECT_EQ(t.clear_colour, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(t.clear_depth_bits, 0x3F800000u);
  EXPECT_EQ(t.clear_stencil, 0x80u);
  EXPECT_EQ(t.colour.identity, kColourSurface);
  EXPECT_EQ(t.depth.identity, kDepthSurface);

  EXPECT_EQ(packets[3].index(), kSwapPacketIndex);
  EXPECT_EQ(std::get<SwapPacket>(packets[3]).frontbuffer, 0x10040000u);
  EXPECT_EQ(std::get<SwapPacket>(packets[3]).frame, 42u);
  const uint32_t kinds[][2] = {{7, 6}, {5, 3}, {8, 3}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = std::get<PassPacket>(packets[4 + i]);
    EXPECT_EQ(p.kind, kinds[i][0]);
    EXPECT_EQ(p.value, kinds[i][1]);
    EXPECT_TRUE(p.rects.empty());
  }
}

// A resolve carries the channel swap of the copy its PM4 walk met (bit 24 of the copy's destination info) when its
// source is a colour target; without a copy, or from the depth slot, it carries none.
TEST(CapturedWorkDecoding, AColourResolveCarriesTheChannelSwapOfTheCopyItsPm4Met) {
  const struct {
    const char* name;
    uint32_t slot;
    bool copy;
    uint32_t dest_info;
    bool carried;
    uint8_t swap;
  } cases[] = {{"colour, swapping copy", 0, true, 1u << 24, true, 1},
               {"colour target 3, copy in order", 3, true, 0xFEFFFFFFu, true, 0},
               {"colour, no copy", 0, false, 1u << 24, false, 0},
               {"depth, swapping copy", 4, true, 1u << 24, false, 0}};
  BatchBuilder builder;
  for (const auto& c : cases) {
    WorkCmd& resolve = DeviceCommand(builder, WorkOp::kResolve);
    resolve.args = {c.slot, 0, 0, 0, 0, 0, 0, 0};
    resolve.resolve_copy_seen = c.copy;
    resolve.resolve_dest_info = c.dest_info;
  }
  Pm4Mirror mirror;
  const std::vector<RenderPacket> packets = DecodeAll(builder, mirror);
  ASSERT_EQ(packets.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = std::get<ResolvePacket>(packets[i]);
    EXPECT_EQ(r.copy_in_pm4, cases[i].copy);
    EXPECT_EQ(r.has_channel_swap, cases[i].carried);
    EXPECT_EQ(r.channel_swap, cases[i].swap);
  }
}

// What the Vulkan packets add to a decoded clear, resolve and swap: the resolve's destination page and size from its
// fetch constant and the front buffer's page from the swap's captured memory. The decoded targets stay: draws name
// the same surfaces by the same identities.
TEST(CapturedWorkDecoding, VulkanTargetsKeepTheDecodedSurfacesAndAddThePagesOfResolvesAndSwaps) {
  BatchBuilder builder;
  WorkCmd& clear = DeviceCommand(builder, WorkOp::kClear);
  clear.args = {0, 0, 0x1, 0, 0, 0, 0, 0};
  WorkCmd& resolve = DeviceCommand(builder, WorkOp::kResolve);
  resolve.args = {0, 0, kTexture, 0, 0, 0, 0, 0};
  resolve.in_tiling = 1;  // a tile: resolved to the origin, it keeps its place; no copy draw, no channel swap
  std::vector<uint32_t> texture(16);
  texture[7] = 2;
  texture[8] = 0x1F020006;                 // base (format bits below the page)
  texture[9] = 255u | (127u << 13);        // 256 x 128
  builder.Capture(kTexture, BeWords(texture));
  WorkCmd& swap = builder.Command(WorkOp::kSwap);
  swap.args[0] = kTexture + 0x100;
  std::vector<uint32_t> front(9);
  front[8] = 0xE0004000;  // in the top window: one page further
  builder.Capture(kTexture + 0x100, BeWords(front));

  Pm4Mirror mirror;
  std::vector<RenderPacket> packets = DecodeAll(builder, mirror);
  for (RenderPacket& packet : packets) DescribePacketTargets(packet);
  const auto& c = std::get<ClearPacket>(packets[0]);
  EXPECT_EQ(c.colorTargets[0].identity, kColourSurface);
  EXPECT_EQ(c.colorTargets[0].width, 1280u);
  const auto& r = std::get<ResolvePacket>(packets[1]);
  EXPECT_EQ(r.source.identity, kColourSurface);
  EXPECT_EQ(r.source.width, 1280u);
  EXPECT_EQ(r.destination_page, 0x1F020000u);
  EXPECT_EQ(r.destination_width, 256u);
  EXPECT_EQ(r.destination_height, 128u);
  EXPECT_TRUE(r.source_origin_as_destination);
  EXPECT_FALSE(r.has_channel_swap);
  EXPECT_EQ(std::get<SwapPacket>(packets[2]).frontbuffer_page, 0x5000u);
}

// Refusals, each leaving the packet as it was: what the command's own fields, its PM4 or its guest words name
// outside what it captured is never read.
// An indexed draw whose index buffer (physical kIndexPhysical, 4 KiB) was captured in [begin, end), without the
// bytes: the caller captures them (or not). Primitive 13 makes the capture's window empty (the expansion carries it).
constexpr uint32_t kIndexPhysical = 0x00080000, kIndexWindow = 0xA0000000 + kIndexPhysical;
WorkCmd& IndexedDraw(BatchBuilder& b, uint32_t primitive, std::array<uint32_t, 8> args, bool index_32bit,
                     uint32_t endian, uint32_t begin, uint32_t end, uint32_t restart = 0xFFFFFFFFu) {
  WorkCmd& cmd = b.Command(WorkOp::kDrawIndexedVertices);
  args[0] = primitive;
  cmd.args = args;
  cmd.index_ok = 1;
  cmd.index_32bit = index_32bit;
  cmd.index_capture.address = kIndexPhysical;
  cmd.index_capture.size = 0x1000;
  cmd.index_capture.format = 1 + (index_32bit ? 1 : 0) + 4 * endian;
  cmd.index_capture.restart = restart;
  cmd.index_capture.mode = end > begin ? aerolith::native::CaptureMode::kRange : aerolith::native::CaptureMode::kNothing;
  cmd.index_capture.begin = begin;
  cmd.index_capture.end = end;
  return cmd;
}

// A planned vertex stream of the batch's last command: its buffer at guest physical `address` of `size` bytes with
// the stream's first vertex at `offset`, read through the declaration object at `declaration`; the window
// [begin, end) came with the command (the whole buffer when it is all of it, nothing when it is empty).
aerolith::native::StreamPlan& PlanStream(BatchBuilder& b, uint32_t stream, uint32_t address, uint32_t size,
                                         uint32_t offset, uint32_t stride, uint32_t declaration, uint32_t begin,
                                         uint32_t end, uint32_t endian = 2) {
  using aerolith::native::CaptureMode;
  WorkCmd& cmd = b.batch().commands.back();
  if (cmd.plan_count++ == 0) cmd.plan_first = uint32_t(b.batch().stream_plans.size());
  aerolith::native::StreamPlan& plan = b.batch().stream_plans.emplace_back();
  plan.stream = stream;
  plan.offset = offset;
  plan.fetch_size = size - offset;
  plan.stride = stride;
  plan.endian = endian;
  plan.capture.key = 0x5000 + stream;
  plan.capture.address = address;
  plan.capture.size = size;
  plan.capture.declaration = declaration;
  plan.capture.stride = stride;
  plan.capture.format = stream * 256 | (endian & 3) << 2;  // as the recorder words it
  plan.capture.phase = stride ? offset % stride : 0;
  plan.capture.mode = end <= begin ? CaptureMode::kNothing
                      : begin == 0 && end == size ? CaptureMode::kWhole
                                                  : CaptureMode::kRange;
  plan.capture.begin = begin;
  plan.capture.end = end;
  return plan;
}

// A declaration object (count at +24, elements from +52) the batch captured at `address`.
void CaptureDeclaration(BatchBuilder& b, uint32_t address, const std::vector<std::array<uint32_t, 5>>& elements) {
  std::vector<uint8_t> declaration(52);
  Put(declaration, 24, uint32_t(elements.size()));
  const std::vector<uint8_t> bytes = DeclBytes(elements);
  declaration.insert(declaration.end(), bytes.begin(), bytes.end());
  b.CaptureForBatch(address, declaration);
}

constexpr uint32_t kStreamDeclaration = 0x10060000;
constexpr uint32_t kStreamBuffer = 0x00090000, kStreamWindow = 0xA0000000 + kStreamBuffer;

TEST(CapturedWorkDecoding, RefusedCommandsLeaveThePacketUnchangedWithTheirReason) {
  const auto draw = [](BatchBuilder& b, WorkOp op, std::array<uint32_t, 8> args) -> WorkCmd& {
    WorkCmd& cmd = DeviceCommand(b, op);
    cmd.args = args;
    return cmd;
  };
  const struct {
    const char* name;
    std::function<void(BatchBuilder&)> build;
    const char* error;
  } cases[] = {
      {"not captured", [](BatchBuilder& b) { b.Command(WorkOp::kSwap).capture_pm4 = 0; },
       "PM4 dependency capture failed"},
      {"primary past the batch",
       [](BatchBuilder& b) { b.Command(WorkOp::kSwap, Pm4Stream().Type0(0x2000, {1})).pm4_size = 4096; },
       "Captured primary PM4 range exceeds batch"},
      {"ranges past the list",
       [](BatchBuilder& b) { b.Command(WorkOp::kSwap).range_count = 3; }, "Command capture range exceeds batch"},
      {"indirect buffer not captured",
       [](BatchBuilder& b) { b.Command(WorkOp::kSwap, Pm4Stream().Indirect(0xA0001000, 4)); },
       "Guest bytes absent from captured command"},
      {"unknown op", [](BatchBuilder& b) { b.Command(WorkOp(11)); }, "Unknown captured render operation"},
      {"triangle fan", [&](BatchBuilder& b) { draw(b, WorkOp::kDrawVertices, {5, 0, 3}); },
       "Unsupported Xenos primitive 5"},
      {"garbage rectangle count",
       [&](BatchBuilder& b) {
         draw(b, WorkOp::kClear, {0xFFFFFFFF, kRects, 1});
         b.Capture(kRects, BeWords({1, 2, 3, 4}));  // one of the 64 it would read
       },
       "Guest bytes absent from captured command"},
      {"rectangles past 2^32", [&](BatchBuilder& b) { draw(b, WorkOp::kClear, {0xFFFFFFFF, 0xFFFFFF00, 1}); },
       "Guest address overflow"},
      {"tile rectangles past 2^32", [&](BatchBuilder& b) { draw(b, WorkOp::kBeginTiling, {1000, 0xFFFFFFF8}); },
       "Guest address overflow"},
      {"inline vertex range past 32 bits",
       [&](BatchBuilder& b) { draw(b, WorkOp::kDrawInlineVertices, {4, kRects, 0x10000, 0x10000}); },
       "Inline vertex range overflow"},
      {"inline vertices not captured",
       [&](BatchBuilder& b) { draw(b, WorkOp::kDrawInlineVertices, {4, kRects, 3, 16}); },
       "Guest bytes absent from captured command"},
      {"index buffer not captured", [&](BatchBuilder& b) { draw(b, WorkOp::kDrawIndexedVertices, {4, 0, 0, 3}); },
       "Guest index capture failed"},
      {"index window shorter than recorded",
       [](BatchBuilder& b) {
         IndexedDraw(b, 4, {0, 0, 0, 3}, false, 1, 0, 6);
         b.Capture(kIndexWindow, {0, 1, 0, 2});  // four of its six bytes
       },
       "Guest bytes absent from captured command"},
      {"odd index window",
       [](BatchBuilder& b) {
         IndexedDraw(b, 4, {0, 0, 0, 1}, false, 1, 0, 3);
         b.Capture(kIndexWindow, {0, 1, 0});
       },
       "Unaligned captured indices"},
      {"32-bit window at a 16-bit boundary",
       [](BatchBuilder& b) {
         IndexedDraw(b, 4, {0, 0, 0, 1}, true, 2, 2, 6);
         b.Capture(kIndexWindow + 2, {0, 0, 0, 1});
       },
       "Unaligned captured indices"},
      {"window past the buffer", [](BatchBuilder& b) { IndexedDraw(b, 4, {0, 0, 0, 1}, false, 1, 0, 0x2000); },
       "Invalid buffer update range"},
      {"window past physical memory",
       [](BatchBuilder& b) { IndexedDraw(b, 4, {0, 0, 0, 1}, false, 1, 4, 8).index_capture.address = 0x5FFFFFFC; },
       "Guest address overflow"},
      {"indexed quads without their expansion",
       [](BatchBuilder& b) { IndexedDraw(b, 13, {13, 0, 0, 4}, false, 1, 0, 0); },
       "Indexed quads have no captured expansion"},
      {"expanded quads past the batch",
       [](BatchBuilder& b) {
         WorkCmd& cmd = IndexedDraw(b, 13, {13, 0, 0, 4}, false, 1, 0, 0);
         cmd.args[4] = uint32_t(b.batch().bytes.size()) - 8;
         cmd.args[5] = 6;
       },
       "Captured expanded quads exceed batch"},
      {"resolve slot 5", [&](BatchBuilder& b) { draw(b, WorkOp::kResolve, {5}); }, "Unsupported resolve source slot"},
      {"resolve texture not captured", [&](BatchBuilder& b) { draw(b, WorkOp::kResolve, {0, 0, kTexture}); },
       "Guest bytes absent from captured command"},
      {"surface object not captured",
       [](BatchBuilder& b) {
         WorkCmd& cmd = b.Command(WorkOp::kClear);
         cmd.device = kDevice;
         b.Capture(kDevice, DeviceBlock());
       },
       "Guest bytes absent from captured command"},
      {"garbage declaration count",
       [](BatchBuilder& b) {
         WorkCmd& cmd = b.Command(WorkOp::kDrawInlineVertices);
         cmd.device = kDevice;
         cmd.args = {4, 0, 0, 16};
         std::vector<uint8_t> device = DeviceBlock();
         Put(device, 0x2F88, 0);
         Put(device, 0x2F98, 0);
         Put(device, 0x2D10, 0x10040000);
         b.Capture(kDevice, device);
         std::vector<uint8_t> declaration(52 + 24);
         Put(declaration, 24, 0xFFFFFFFF);  // 64 elements read, two captured
         b.Capture(0x10040000, declaration);
       },
       "Guest bytes absent from captured command"},
      {"stream records past the batch's list",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         b.batch().commands.back().plan_first = 1;
         b.batch().commands.back().plan_count = 1;
         b.batch().stream_plans.resize(1);
       },
       "Command stream range exceeds batch"},
      {"streams not captured",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         b.batch().commands.back().streams_ok = 0;
       },
       "Guest stream capture failed"},
      {"stream of stride 0 with bytes",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         PlanStream(b, 0, kStreamBuffer, 16, 0, 0, 0, 0, 16);
         b.Capture(kStreamWindow, std::vector<uint8_t>(16));
       },
       "Captured vertex update has zero stride"},
      {"stream window past its buffer",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         PlanStream(b, 0, kStreamBuffer, 16, 0, 16, 0, 0, 32);
       },
       "Invalid buffer update range"},
      {"stream update of an unknown kind",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         PlanStream(b, 0, kStreamBuffer, 16, 0, 16, 0, 0, 16).capture.mode = aerolith::native::CaptureMode(3);
         b.Capture(kStreamWindow, std::vector<uint8_t>(16));
       },
       "Invalid buffer update range"},
      {"stream bytes not captured",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         PlanStream(b, 0, kStreamBuffer, 64, 0, 16, 0, 16, 48);
         b.Capture(kStreamWindow + 16, std::vector<uint8_t>(16));  // half of the window
       },
       "Guest bytes absent from captured command"},
      {"stream window past physical memory",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         PlanStream(b, 0, 0x5FFFFFF0, 64, 0, 16, 0, 16, 32);
       },
       "Guest address overflow"},
      {"stream declaration not captured",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         PlanStream(b, 0, kStreamBuffer, 16, 0, 16, kStreamDeclaration, 0, 0);
       },
       "Guest bytes absent from captured command"},
      {"device at the top of the address space",
       [](BatchBuilder& b) {
         b.Command(WorkOp::kDrawVertices).args = {4, 0, 3};
         b.batch().commands.back().device = 0xFFFFF000;
       },
       "Guest address overflow"},
  };
  for (const auto& c : cases) {
    BatchBuilder builder;
    c.build(builder);
    const Decoded r = DecodeFirst(builder.Take());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(PacketText(r.packet), PacketText(Untouched())) << c.name;
  }
}

// The decoder is handed the frozen batch it shares the command's memory with; handed another one, it refuses the
// command rather than share the wrong bytes, yet the mirror still takes the command's primary register writes, as
// the recording side did.
TEST(CapturedWorkDecoding, ACommandWhoseOwnerIsAnotherBatchIsRefusedAndItsPrimaryWritesStillReachTheMirror) {
  const auto make = [] {
    BatchBuilder builder;
    builder.Command(WorkOp::kSwap, Pm4Stream().Type0(0x4900, {0x1234}));
    return std::shared_ptr<const WorkBatch>(builder.Take());
  };
  const std::shared_ptr<const WorkBatch> batch = make(), other = make();
  Pm4Mirror mirror;
  RenderPacket packet = Untouched();
  std::string error;
  EXPECT_FALSE(DecodeReplayCommand(*batch, batch->commands[0], mirror, packet, error, other, nullptr, nullptr));
  EXPECT_EQ(error, "Capture owner does not match replay batch");
  EXPECT_EQ(PacketText(packet), PacketText(Untouched()));
  EXPECT_EQ(mirror.reg(0x4900), 0x1234u);
  // Its own batch as the owner decodes it.
  EXPECT_TRUE(DecodeReplayCommand(*batch, batch->commands[0], mirror, packet, error, batch, nullptr, nullptr))
      << error;
  EXPECT_EQ(packet.index(), kSwapPacketIndex);
}

// A draw's planned streams as the recorder captured them: each with its buffer update, the bytes of its window in
// host order (swapped element by element from the stream's first whole vertex, left as they are when the fetch
// constant says the GPU's own order), its elements in the element list and the stream table at their offsets in the
// stream's buffer; a stream the replay already holds brings no bytes.
TEST(CapturedWorkDecoding, ADrawCarriesItsStreamsWithTheirCapturedBytesInHostOrder) {
  BatchBuilder builder;
  CaptureDeclaration(builder, kStreamDeclaration,
                     {{0, 0, 0x2A23B9, 0, 0}, {0, 12, 0x182886, 10, 0}, {1, 0, 0x2C83A4, 5, 0},
                      {2, 0, 0x2C23A5, 5, 1}, {0xFF, 0, 0, 0, 0}});
  WorkCmd& cmd = builder.Command(WorkOp::kDrawVertices);
  cmd.args = {4, 0, 2};
  // Stream 0: the whole buffer of two vertices (position, colour) after 8 bytes of something else, 8-in-32.
  PlanStream(builder, 0, kStreamBuffer, 40, 8, 16, kStreamDeclaration, 0, 40);
  std::vector<uint8_t> whole = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11};
  const std::vector<uint8_t> vertices =
      BeWords({std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(2.0f), std::bit_cast<uint32_t>(0.5f),
               0xFF102030, std::bit_cast<uint32_t>(-1.0f), 0, 0, 0x80405060});
  whole.insert(whole.end(), vertices.begin(), vertices.end());
  builder.Capture(kStreamWindow, whole);
  // Stream 1: a window of its buffer (one float4 vertex from byte 32) in the GPU's own order.
  PlanStream(builder, 1, kStreamBuffer + 0x1000, 64, 0, 16, kStreamDeclaration, 32, 48, 0);
  const std::vector<uint8_t> own = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  builder.Capture(kStreamWindow + 0x1000 + 32, own);
  // Stream 2: held by the replay already.
  PlanStream(builder, 2, kStreamBuffer + 0x2000, 64, 4, 8, kStreamDeclaration, 0, 0);
  const Decoded r = DecodeFirst(builder.Take());
  ASSERT_TRUE(r.ok) << r.error;
  const DrawPacket& d = *std::get<DrawPacketOwner>(r.packet);
  ASSERT_EQ(d.streams.size(), 3u);
  const StreamRecord& s0 = d.streams[0];
  EXPECT_EQ(s0.slot, 0u);
  EXPECT_EQ(s0.baseOffset, 8u);
  EXPECT_EQ(s0.third, 32u);
  EXPECT_EQ(s0.stride, 16u);
  EXPECT_EQ(s0.bufferId, 0x5000u);
  EXPECT_EQ(s0.address, kStreamBuffer + 8);
  EXPECT_EQ(s0.update.kind, 2u);
  EXPECT_EQ(s0.update.size, 40u);
  EXPECT_EQ(s0.update.endian, 2u);
  ASSERT_EQ(s0.update.bytes.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(s0.update.bytes.begin(), s0.update.bytes.begin() + 8),
            std::vector<uint8_t>(whole.begin(), whole.begin() + 8));  // before the first vertex: left
  float position[3];
  uint32_t colour;
  std::memcpy(position, s0.update.bytes.data() + 8, 12);
  std::memcpy(&colour, s0.update.bytes.data() + 20, 4);
  EXPECT_EQ(position[0], 1.0f);
  EXPECT_EQ(position[2], 0.5f);
  EXPECT_EQ(colour, 0xFF102030u);
  std::memcpy(position, s0.update.bytes.data() + 24, 12);
  std::memcpy(&colour, s0.update.bytes.data() + 36, 4);
  EXPECT_EQ(position[0], -1.0f);
  EXPECT_EQ(colour, 0x80405060u);
  const StreamRecord& s1 = d.streams[1];
  EXPECT_EQ(s1.update.kind, 1u);
  EXPECT_EQ(s1.update.first, 32u);
  EXPECT_EQ(s1.update.end, 48u);
  EXPECT_EQ(s1.update.bytes, own);
  EXPECT_EQ(d.streams[2].update.kind, 0u);
  EXPECT_TRUE(d.streams[2].update.bytes.empty());
  EXPECT_EQ(d.streams[2].baseOffset, 4u);
  ASSERT_TRUE(d.vertexElements);
  EXPECT_EQ(d.vertexElements->size(), 4u);
  EXPECT_EQ(d.fetchElements.size(), 4u);
  EXPECT_EQ(d.fetchElements[1].stream, 0u);
  EXPECT_EQ(d.fetchElements[1].offset, 12u);
  EXPECT_EQ(d.fetchElements[2].stream, 1u);
  EXPECT_EQ(d.vertexMetadata[0].streamSlot, 0u);
  EXPECT_EQ(d.vertexMetadata[0].offset, 8u);  // in the stream's buffer
  EXPECT_EQ(d.vertexMetadata[0].third, 16u);
  EXPECT_EQ(d.vertexMetadata[10 * 16].offset, 20u);  // the colour: usage 10
  EXPECT_EQ(d.vertexMetadata[10 * 16].format, 0x182886u);
  EXPECT_EQ(d.vertexMetadata[5 * 16 + 1].streamSlot, 2u);
  EXPECT_EQ(d.vertexMetadata[5 * 16 + 1].offset, 4u);
}

TEST(CapturedWorkDecoding, AnInlineDrawTakesItsDeclarationAsStreamZeroAndItsVerticesInHostOrder) {
  constexpr uint32_t kDeclaration = 0x10040000, kVertices = 0x10050000;
  BatchBuilder builder;
  WorkCmd& cmd = builder.Command(WorkOp::kDrawInlineVertices);
  cmd.device = kDevice;
  cmd.args = {6, kVertices, 2, 16};
  std::vector<uint8_t> device = DeviceBlock();
  Put(device, 0x2F88, 0);
  Put(device, 0x2F98, 0);
  Put(device, 0x2D10, kDeclaration);
  builder.Capture(kDevice, device);
  std::vector<uint8_t> declaration(52);
  Put(declaration, 24, 3);
  const std::vector<uint8_t> elements =
      DeclBytes({{0, 0, 0x2A23B9, 0, 0}, {0, 12, 0x2A2190, 3, 0}, {0xFF, 0, 0, 0, 0}});
  declaration.insert(declaration.end(), elements.begin(), elements.end());
  builder.Capture(kDeclaration, declaration);
  builder.Capture(kVertices, BeWords({std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(2.0f),
                                      std::bit_cast<uint32_t>(3.0f), 0xAABBCCDD, std::bit_cast<uint32_t>(4.0f),
                                      std::bit_cast<uint32_t>(5.0f), std::bit_cast<uint32_t>(6.0f), 0x11223344}));
  const Decoded r = DecodeFirst(builder.Take());
  ASSERT_TRUE(r.ok) << r.error;
  const DrawPacket& d = *std::get<DrawPacketOwner>(r.packet);
  EXPECT_EQ(d.primitiveType, 4u);
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.inlineVertexStride, 16u);
  // The id the replay uploads the vertices under, which the global draw bindings look up.
  EXPECT_EQ(d.inlineVertexBufferId, d.serial);
  EXPECT_NE(d.serial, 0u);
  ASSERT_EQ(d.inlineVertexData.size(), 32u);
  float position[3];
  std::memcpy(position, d.inlineVertexData.data() + 16, 12);
  EXPECT_EQ(position[0], 4.0f);
  EXPECT_EQ(position[2], 6.0f);
  uint32_t colour;
  std::memcpy(&colour, d.inlineVertexData.data() + 12, 4);
  EXPECT_EQ(colour, 0xAABBCCDDu);
  ASSERT_TRUE(d.vertexElements);
  ASSERT_EQ(d.vertexElements->size(), 2u);
  EXPECT_EQ((*d.vertexElements)[1].format, 0x2A2190u);
  EXPECT_EQ(StateWord(d, 48), 0x01u);  // the feature word: a packed normal
  EXPECT_EQ(d.fetchElements.size(), 2u);
  EXPECT_EQ(d.vertexMetadata[0].offset, kVertices);  // position: usage 0
  EXPECT_EQ(d.vertexMetadata[3 * 16].offset, kVertices + 12);  // the normal: usage 3
  EXPECT_EQ(d.vertexMetadata[3 * 16].third, 16u);
  EXPECT_EQ(d.vertexMetadata[3 * 16].format, 0x2A2190u);
  EXPECT_EQ(d.vertexMetadata[1].format, 0u);
}

TEST(CapturedWorkDecoding, ATilingDrawHasTheFullScissorAndADrawWithoutADeviceTakesTheMirrorsConstants) {
  Pm4Stream pm4;
  pm4.Type0(0x2080, {0x00040008u, 0x00100020u, 0x01000200u});  // offset, window TL, BR
  pm4.Type0(0x4900, {0x11}).Type0(0x4908, {0x22});
  for (bool tiling : {false, true}) {
    BatchBuilder builder;
    WorkCmd& cmd = builder.Command(WorkOp::kDrawVertices, pm4);
    cmd.args = {4, 5, 6};
    cmd.in_tiling = tiling;
    const Decoded r = DecodeFirst(builder.Take());
    ASSERT_TRUE(r.ok) << r.error;
    const DrawPacket& d = *std::get<DrawPacketOwner>(r.packet);
    EXPECT_EQ(d.scissor, tiling ? (std::array<uint32_t, 4>{0, 0, 16384, 16384})
                                : (std::array<uint32_t, 4>{40, 20, 520, 260}));
    EXPECT_EQ(d.first, 5u);
    EXPECT_EQ(d.count, 6u);
    EXPECT_EQ(StateWord(d, 0), 0x11u);
    EXPECT_EQ(StateWord(d, 12), 0x22u);
    EXPECT_FALSE(d.fetchConstantsValid);
    EXPECT_EQ(d.viewport, (std::array<float, 6>{0, 0, tiling ? 1280.0f : 0.0f, tiling ? 720.0f : 0.0f, 0, 1}));
    EXPECT_EQ(d.colorTargets[0].identity, 0u);
  }
}

std::vector<uint32_t> Widened(const CapturedBufferUpdate& update) {
  std::vector<uint32_t> out(update.bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), update.bytes.data(), out.size() * 4);
  return out;
}

// The captured index window in host order for each guest endian mode, widened to 32 bits at its offset in the buffer; strips
// turn the restart index into the host's; indexed quads draw the triangles the recorder appended.
TEST(CapturedWorkDecoding, AnIndexedDrawCarriesItsCapturedIndicesInHostOrder) {
  const struct {
    const char* name;
    uint32_t primitive;
    bool index_32bit;
    uint32_t endian;
    uint32_t restart;
    std::vector<uint8_t> guest;  // the window's bytes as the guest wrote them, from byte 8 of the buffer
    std::vector<uint32_t> host;
  } cases[] = {
      {"16-bit, no swap", 4, false, 0, 0xFFFFFFFF, {0x01, 0x00, 0x02, 0x00}, {1, 2}},
      {"16-bit, 8 in 16", 4, false, 1, 0xFFFFFFFF, {0x00, 0x01, 0x12, 0x34}, {1, 0x1234}},
      {"16-bit, 8 in 32", 4, false, 2, 0xFFFFFFFF, {0x00, 0x05, 0x00, 0x07}, {7, 5}},
      {"16-bit, 16 in 32", 4, false, 3, 0xFFFFFFFF, {0x05, 0x00, 0x07, 0x00}, {7, 5}},
      {"32-bit, 8 in 32 keeps 24 bits", 4, true, 2, 0xFFFFFFFF, {0xFF, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x09},
       {0x010203, 9}},
      {"32-bit, 16 in 32", 4, true, 3, 0xFFFFFFFF, {0x01, 0x00, 0x03, 0x02}, {0x010203}},
      {"16-bit strip restart", 6, false, 1, 0xFFFF, {0x00, 0x03, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x05},
       {3, 0xFFFFFFFF, 4, 5}},
  };
  for (const auto& c : cases) {
    BatchBuilder builder;
    const uint32_t size = c.index_32bit ? 4 : 2;
    const uint32_t count = uint32_t(c.guest.size()) / size;
    IndexedDraw(builder, c.primitive, {0, 0, 8 / size, count}, c.index_32bit, c.endian, 8,
                8 + uint32_t(c.guest.size()), c.restart);
    builder.Capture(kIndexWindow + 8, c.guest);
    const Decoded r = DecodeFirst(builder.Take());
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    const DrawPacket& d = *std::get<DrawPacketOwner>(r.packet);
    EXPECT_EQ(Widened(d.indexUpdate), c.host) << c.name;
    EXPECT_TRUE(d.capturedIndices.empty()) << c.name;
    EXPECT_EQ(d.indexFormat, c.index_32bit ? 2u : 1u) << c.name;
    EXPECT_EQ(d.indexUpdate.first, 8u) << c.name;
    EXPECT_EQ(d.indexUpdate.endian, c.endian) << c.name;
    EXPECT_EQ(d.first, 8 / size) << c.name;
    EXPECT_EQ(d.count, count) << c.name;
  }

  // Quads: the expansion in the batch bytes replaces the window, drawn from 0 as a triangle list.
  BatchBuilder builder;
  WorkCmd& cmd = IndexedDraw(builder, 13, {0, 2, 4, 4}, false, 1, 8, 16);
  builder.Capture(kIndexWindow + 8, {0, 1, 0, 2, 0, 3, 0, 4});
  const std::vector<uint32_t> expanded = {1, 2, 3, 1, 3, 4};
  cmd.args[4] = uint32_t(builder.batch().bytes.size());
  cmd.args[5] = uint32_t(expanded.size());
  const auto* raw = reinterpret_cast<const uint8_t*>(expanded.data());
  builder.batch().bytes.insert(builder.batch().bytes.end(), raw, raw + 4 * expanded.size());
  const Decoded r = DecodeFirst(builder.Take());
  ASSERT_TRUE(r.ok) << r.error;
  const DrawPacket& d = *std::get<DrawPacketOwner>(r.packet);
  EXPECT_EQ(d.capturedIndices, expanded);
  EXPECT_EQ(Widened(d.indexUpdate), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(d.primitiveType, 3u);
  EXPECT_EQ(d.first, 0u);
  EXPECT_EQ(d.count, 6u);
  EXPECT_EQ(d.baseVertex, 2u);
}

}  // namespace
