// The game renderer's packet replay on the software device under the validation layer: draw packets with
// glslang-compiled game shaders (checked by spirv-val) drawn into the guest's targets, quad expansion, the range
// checks of indexed draws, and guest resolves planned from their destination fetch constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "graphics/vulkan/game_renderer.h"
#include "native_renderer/shaders/shader_registry.h"
#include "render_test_support.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

constexpr uint32_t kSize = 16;
constexpr uint64_t kVertexKey = 0x1111, kPixelKey = 0x2222;

// Position (float2) and colour (float4) per vertex, as the title's inline draws carry them in stream 0.
struct Vertex {
  float x, y;
  float r, g, b, a;
};

SurfaceDesc Target() { return {0x3000, 0, kSize, kSize, 0, 0, 0, 1, 0}; }

class GameRendererTest : public VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shaders[kVertexKey] = testing::InlineColourVertexShader("float2");
    shaders[kPixelKey] = testing::InlineColourPixelShader(true);
    vertexCapture = std::make_shared<guest::ShaderCapture>();
    vertexCapture->key = kVertexKey;
    vertexCapture->vertex = 1;
    pixelCapture = std::make_shared<guest::ShaderCapture>();
    pixelCapture->key = kPixelKey;
    renderer = std::make_unique<GameRenderer>(
        ctx(),
        [this](const guest::ShaderCapture& capture) {
          ShaderStoreResult result;
          ++lookups;
          if (auto it = shaders.find(capture.key); it != shaders.end()) {
            result.status = pending ? 0 : 1;
            result.shader = it->second;
          } else {
            result.status = 2;
            result.message = "no such shader";
          }
          return result;
        },
        nullptr, AliasOptions{});
    Error error;
    ASSERT_TRUE(renderer->Initialize({}, error, false)) << error.message;
  }
  void TearDown() override {
    renderer.reset();
    VulkanDeviceTest::TearDown();
  }

  // An inline draw of `vertices` into the target with the title's declaration and pixel constant 0 = `add`.
  DrawPacketOwner Draw(uint32_t primitive, const std::vector<Vertex>& vertices, std::array<float, 4> add = {}) {
    auto draw = std::make_shared<DrawPacket>();
    draw->colorTargets[0] = Target();
    draw->rbColorMask = draw->colorWriteMask = 0xF;
    draw->rbBlendControl0 = 0x00010001;  // one, zero: no blending
    draw->primitiveType = primitive;
    draw->inlineVertices = 1;
    draw->inlineVertexStride = sizeof(Vertex);
    draw->count = uint32_t(vertices.size());
    draw->inlineVertexData.resize(vertices.size() * sizeof(Vertex));
    if (!vertices.empty()) std::memcpy(draw->inlineVertexData.data(), vertices.data(), draw->inlineVertexData.size());
    draw->fetchElements = {{0, 0, 0x2C23A5, 0, 0}, {0, 8, 0x1A23A6, 10, 0}};
    auto constants = std::make_shared<ShaderConstants>();
    std::memcpy(constants->data(), add.data(), 16);
    draw->pixelConstantsShared = constants;
    draw->viewport = {0, 0, float(kSize), float(kSize), 0, 1};
    draw->vertexShader = vertexCapture;
    draw->pixelShader = pixelCapture;
    draw->vertexShaderCaptured = draw->pixelShaderCaptured = true;
    draw->serial = ++serial;
    return draw;
  }

  ClearPacket Clear(std::array<float, 4> colour) {
    ClearPacket clear;
    clear.flags = 1;
    clear.color = colour;
    clear.colorTargets[0] = Target();
    return clear;
  }

  // Records the packets in one submission (no separate upload buffer); false with the first failure's error.
  bool Replay(const std::vector<RenderPacket>& packets, Error& error) {
    VkCommandBuffer cmd = device->Begin();
    const uint64_t frame = ++frames;
    bool ok = renderer->BeginFrame(cmd, frame, error, VK_NULL_HANDLE);
    for (size_t i = 0; ok && i < packets.size(); ++i) ok = renderer->RecordPacket(packets[i], cmd, error);
    Error failure = error;
    renderer->EndFrame();
    device->SubmitAndWait();
    renderer->Retire(frame);
    error = failure;
    return ok;
  }

  // The target's RGBA8 pixels.
  std::vector<uint8_t> Pixels() {
    auto target = renderer->targets().FindSurfaceTarget(Target());
    EXPECT_TRUE(target);
    if (!target) return {};
    return testing::ReadImage(*device, renderer->resources(), renderer->tracker(), target->image, 1,
                              VK_IMAGE_ASPECT_COLOR_BIT, kSize, kSize, 4, ++frames);
  }

  std::map<uint64_t, CompiledShader> shaders;
  std::shared_ptr<guest::ShaderCapture> vertexCapture, pixelCapture;
  std::unique_ptr<GameRenderer> renderer;
  uint64_t serial = 0, frames = 0;
  int lookups = 0;
  bool pending = false;
};

std::array<uint8_t, 4> At(const std::vector<uint8_t>& pixels, uint32_t x, uint32_t y) {
  const size_t i = (size_t(y) * kSize + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

TEST_F(GameRendererTest, ATrianglePacketDrawsItsColourPlusThePixelConstant) {
  Error error;
  // The top-left half of the target: green from the stream plus red from the pixel constant.
  const std::vector<Vertex> triangle = {{-1, -1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
  ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), Draw(3, triangle, {1, 0, 0, 0})}, error)) << error.message;
  EXPECT_EQ(renderer->draws, 1u);
  const auto pixels = Pixels();
  ASSERT_EQ(pixels.size(), kSize * kSize * 4);
  EXPECT_EQ(At(pixels, 1, 1), (std::array<uint8_t, 4>{255, 255, 0, 255}));
  EXPECT_EQ(At(pixels, 14, 14), (std::array<uint8_t, 4>{0, 0, 255, 255}));  // the clear
  EXPECT_EQ(At(pixels, 10, 3), (std::array<uint8_t, 4>{255, 255, 0, 255}));
  EXPECT_EQ(At(pixels, 3, 14), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

TEST_F(GameRendererTest, AQuadListDrawsWholeQuadsAStripItsTrianglesAndARectangleItsFourthCorner) {
  Error error;
  // Six quad vertices: one whole quad over the target, the last two ignored. Then a strip over the left column.
  const std::vector<Vertex> quad = {{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1},
                                    {-1, 1, 1, 0, 0, 1},  {0, 0, 0, 1, 0, 1},  {1, 1, 0, 1, 0, 1}};
  const std::vector<Vertex> strip = {{-1, -1, 0, 0, 1, 1}, {-0.5f, -1, 0, 0, 1, 1}, {-1, 1, 0, 0, 1, 1},
                                     {-0.5f, 1, 0, 0, 1, 1}};
  // Three corners of the bottom-right quarter, the right angle listed second: the fourth corner is made.
  const std::vector<Vertex> rectangle = {{1, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}, {9, 9, 0, 0, 0, 0}};
  ASSERT_TRUE(Replay({Clear({0, 0, 0, 0}), Draw(5, quad), Draw(4, strip), Draw(6, rectangle)}, error)) << error.message;
  EXPECT_EQ(renderer->draws, 3u);
  const auto pixels = Pixels();
  ASSERT_FALSE(pixels.empty());
  for (uint32_t y : {0u, 7u, 15u}) {
    EXPECT_EQ(At(pixels, 1, y), (std::array<uint8_t, 4>{0, 0, 255, 255})) << y;
  }
  EXPECT_EQ(At(pixels, 15, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(At(pixels, 15, 7), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  for (const auto [x, y] : {std::pair{8, 8}, {15, 15}, {9, 14}, {14, 9}}) {
    EXPECT_EQ(At(pixels, x, y), (std::array<uint8_t, 4>{255, 255, 255, 255})) << x << "," << y;
  }
}

// A draw from a guest vertex stream: its buffer comes whole with the first draw (8 bytes before the stream's first
// vertex), a later draw's window of it is written over the host copy, and a draw whose update brings nothing draws
// what the renderer holds. Updates that cannot be applied say why and fail the draw.
constexpr uint64_t kStreamBuffer = 0x4242;

TEST_F(GameRendererTest, AStreamDrawTakesItsVerticesFromTheBufferItsUpdatesBuilt) {
  const auto bytes = [](const std::vector<Vertex>& vertices) {
    std::vector<uint8_t> out(8 + vertices.size() * sizeof(Vertex), 0xEE);
    std::memcpy(out.data() + 8, vertices.data(), vertices.size() * sizeof(Vertex));
    return out;
  };
  const std::vector<uint8_t> green = bytes({{-1, -1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}});
  const std::vector<uint8_t> red = bytes({{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}});
  const uint32_t size = uint32_t(green.size());
  const auto draw = [&](uint32_t kind, uint32_t first, uint32_t end, const std::vector<uint8_t>& from,
                        uint64_t id = kStreamBuffer, uint32_t update_size = 0) {
    DrawPacketOwner d = Draw(3, {});
    d->inlineVertices = 0;
    d->inlineVertexStride = 0;
    d->count = 3;
    StreamRecord stream{0, 8, size - 8, sizeof(Vertex), id, 0x00100008};
    stream.update = {0x00100000, update_size ? update_size : size, kind, first, end, 2, {}};
    // A window past the buffer carries what the buffer has of it.
    if (end > first) stream.update.bytes.assign(from.begin() + first, from.begin() + std::min<size_t>(end, size));
    d->streams = {stream};
    return RenderPacket(d);
  };
  Error error;
  ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), draw(2, 0, size, green)}, error)) << error.operation << ": " << error.message;
  EXPECT_EQ(At(Pixels(), 1, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), draw(1, 8, size, red)}, error)) << error.operation << ": " << error.message;
  EXPECT_EQ(At(Pixels(), 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), draw(0, 0, 0, red)}, error)) << error.operation << ": " << error.message;
  EXPECT_EQ(At(Pixels(), 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(At(Pixels(), 14, 14), (std::array<uint8_t, 4>{0, 0, 255, 255}));

  const struct {
    const char* name;
    RenderPacket draw;
    std::string operation, message;
  } refusals[] = {
      {"window past the buffer", draw(1, 8, size + 4, red), "Game renderer", "Invalid guest buffer update"},
      {"kind 3", draw(3, 8, size, red), "Game renderer", "Invalid guest buffer update"},
      {"no buffer id", draw(2, 0, size, red, 0), "Game renderer", "Invalid guest buffer update"},
      {"window of a buffer never uploaded", draw(1, 8, size, red, 0x99), "Game renderer",
       "Partial buffer update has no captured base version"},
      {"window of a buffer of another size", draw(1, 8, size, red, kStreamBuffer, size + 8), "Game renderer",
       "Partial buffer update has no captured base version"},
      {"nothing for a buffer never uploaded", draw(0, 0, 0, red, 0x98), "Buffer binding",
       "Buffer has no captured upload"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Replay({c.draw}, error));
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(renderer->draws, 0u);
  }
  RenderPacket short_payload = draw(2, 0, size, red);
  std::get<DrawPacketOwner>(short_payload)->streams[0].update.bytes.pop_back();
  EXPECT_FALSE(Replay({short_payload}, error));
  EXPECT_EQ(error.message, "Buffer update payload length differs from range");
}

// Draws that cannot be drawn say why; a pending shader is code 1 and no failed packet.
TEST_F(GameRendererTest, DrawsOutsideTheirRangesOrWithoutShadersAreRefused) {
  const std::vector<Vertex> triangle = {{-1, -1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
  struct Case {
    const char* name;
    std::function<void(DrawPacket&)> change;
    std::string operation, message;
    int32_t code;
  } cases[] = {
      // (first + count) x 4 passes 32 bits: it must not wrap to a small size that the buffer seems to hold.
      {"index range wraps",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.capturedIndices = {0, 1, 2, 0};
         d.first = 0xFFFFFFFFu;
         d.count = 2;
       },
       "Index draw", "Draw exceeds captured buffer: first=4294967295, count=2, bytes=16, plan=0, format=2, action=0",
       -3},
      {"index range past the buffer",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.capturedIndices = {0, 1, 2};
         d.first = 1;
         d.count = 3;
       },
       "Index draw", "Draw exceeds captured buffer: first=1, count=3, bytes=12, plan=0, format=2, action=0", -3},
      // Captured indices that start inside the guest buffer: the first index counts from the buffer's start.
      {"index range past a window inside the buffer",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.capturedIndices = {0, 1, 2};
         d.capturedIndexBase = 2;
         d.first = 3;
         d.count = 3;
       },
       "Index draw", "Draw exceeds captured buffer: first=1, count=3, bytes=12, plan=0, format=2, action=0", -3},
      {"first index before the window",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.capturedIndices = {0, 1, 2};
         d.capturedIndexBase = 4;
         d.first = 2;
         d.count = 3;
       },
       "Game renderer", "Indexed draw starts before its captured indices", -3},
      {"indexed without indices", [](DrawPacket& d) { d.indexed = 1; }, "Game renderer",
       "Indexed draw has no captured indices", -3},
      // first + count of a quad list passes 32 bits.
      {"quad range wraps",
       [](DrawPacket& d) {
         d.primitiveType = 5;
         d.first = 0xFFFFFFFCu;
         d.count = 8;
       },
       "Game renderer", "Quad expansion range invalid", -3},
      // A rectangle list whose stride is 0 is refused before its vertex count is worked out.
      {"rectangle list of stride 0",
       [](DrawPacket& d) {
         d.primitiveType = 6;
         d.inlineVertexStride = 0;
       },
       "Rectangle expansion", "Rectangle vertex range invalid", -3},
      {"no vertex shader", [](DrawPacket& d) { d.vertexShader.reset(); }, "Game renderer",
       "Captured vertex shader/lookup absent", -3},
      {"failed shader",
       [](DrawPacket& d) {
         auto unknown = std::make_shared<guest::ShaderCapture>();
         unknown->key = 0x9999;
         d.pixelShader = unknown;
       },
       "Game shader", "no such shader", -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawPacketOwner draw = Draw(3, triangle);
    c.change(*draw);
    Error error;
    EXPECT_FALSE(Replay({Clear({0, 0, 0, 0}), draw}, error));
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(renderer->draws, 0u);
    EXPECT_EQ(renderer->failedDraws, 1u);
  }
  pending = true;
  Error error;
  EXPECT_FALSE(Replay({Clear({0, 0, 0, 0}), Draw(3, triangle)}, error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.message, "Captured shader compilation pending");
  EXPECT_EQ(renderer->pendingDraws, 1u);
  EXPECT_EQ(renderer->failedDraws, 0u);
}

// A drawn target resolved through the packet path: the rectangle lands at the destination point of the texture
// the fetch constant names, the texture is recorded under its page for the swap, and the resolve's clear follows.
TEST_F(GameRendererTest, AResolveCopiesTheRectangleToItsPointAndThenClears) {
  const std::vector<Vertex> quad = {{-1, -1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}, {1, 1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
  constexpr uint32_t kPage = 0x7000;
  ResolvePacket resolve = testing::ResolveToTexture(Target(), kPage, 32, 32);
  resolve.has_source_rect = true;
  resolve.source_rect = {0, 0, 8, 8};
  resolve.has_dest_point = true;
  resolve.dest_point = {20, 4};
  resolve.flags = 0x100;
  resolve.colour = Target();
  resolve.clear_colour = {0, 0, 0x3F800000u, 0x3F800000u};  // blue
  Error error;
  ASSERT_TRUE(Replay({Clear({0, 0, 0, 0}), Draw(5, quad), resolve}, error)) << error.message;
  EXPECT_EQ(renderer->clears, 2u);
  SwapPacket swap;
  swap.frontbuffer_page = kPage;
  const std::shared_ptr<TextureResource> front = renderer->FindFrontBuffer(swap, error);
  ASSERT_TRUE(front) << error.message;
  EXPECT_EQ(front->width, 32u);
  const auto copied = testing::ReadImage(*device, renderer->resources(), renderer->tracker(), front->image, 1,
                                         VK_IMAGE_ASPECT_COLOR_BIT, 32, 32, 4, ++frames);
  ASSERT_EQ(copied.size(), 32u * 32 * 4);
  for (const auto [x, y] : {std::pair{20, 4}, {27, 11}}) {
    const size_t i = (size_t(y) * 32 + x) * 4;
    EXPECT_EQ(copied[i + 1], 255) << x << "," << y;
    EXPECT_EQ(copied[i + 2], 0) << x << "," << y;
  }
  // The clear covers the resolved rectangle only.
  const auto target = Pixels();
  EXPECT_EQ(At(target, 3, 3), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(At(target, 12, 12), (std::array<uint8_t, 4>{0, 255, 0, 255}));

  // A source that was never drawn or cleared has nothing to resolve.
  ResolvePacket unknown = testing::ResolveToTexture({0x9000, 0, 8, 8, 0x200, 0, 0, 1, 0}, kPage, 8, 8);
  EXPECT_FALSE(Replay({unknown}, error));
  EXPECT_EQ(error.operation, "Guest resolve source");
  EXPECT_EQ(error.message, "Captured source has no rendered target");
}

// A draw whose fetch constant names the page a resolve wrote samples that texture, through a view with the fetch
// constant's component swizzle.
TEST_F(GameRendererTest, ADrawSamplesWhatAResolveWroteThroughItsFetchSwizzle) {
  constexpr uint64_t kSamplingKey = 0x3333;
  shaders[kSamplingKey] = testing::CompileGameShader(R"(
[[vk::binding(0, 1)]] Texture2D Textures[32];
float4 PSMain([[vk::location(0)]] float4 colour : TEXCOORD0, float4 at : SV_Position) : SV_Target0 {
  return Textures[0].Load(int3(at.xy, 0)) + colour;  // the colour is 0
}
)",
                                                     1, "PSMain", {{0, "float4"}});
  auto sampling = std::make_shared<guest::ShaderCapture>();
  sampling->key = kSamplingKey;
  constexpr uint32_t kPage = 0x9000;
  const SurfaceDesc other{0x4000, 0, kSize, kSize, 0x40, 0, 0, 1, 0};
  const std::vector<Vertex> cover = {{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}};
  struct Case {
    uint32_t x, y, z, w;  // selectors
    std::array<uint8_t, 4> expected;
  } cases[] = {{0, 1, 2, 3, {255, 128, 0, 255}}, {2, 1, 0, 5, {0, 128, 255, 255}}, {4, 4, 1, 3, {0, 0, 128, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x * 1000 + c.y * 100 + c.z * 10 + c.w);
    DrawPacketOwner draw = Draw(3, cover);
    draw->colorTargets[0] = other;
    draw->pixelShader = sampling;
    ResolvePacket resolve = testing::ResolveToTexture(Target(), kPage, kSize, kSize);
    FetchConstant fetch = resolve.destination_fetch;
    fetch[3] = (c.x << 1) | (c.y << 4) | (c.z << 7) | (c.w << 10);
    draw->fetchConstants[0] = fetch;
    Error error;
    ASSERT_TRUE(Replay({Clear({1, 0.5f, 0, 1}), resolve, draw}, error)) << error.message;
    auto target = renderer->targets().FindSurfaceTarget(other);
    ASSERT_TRUE(target);
    const auto pixels = testing::ReadImage(*device, renderer->resources(), renderer->tracker(), target->image, 1,
                                           VK_IMAGE_ASPECT_COLOR_BIT, kSize, kSize, 4, ++frames);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(At(pixels, 5, 9), c.expected);
  }
}

// A plan whose region does not fit the destination's mip is refused before any copy is recorded: the copy would
// write outside the image.
TEST_F(GameRendererTest, AResolveLargerThanTheDestinationMipIsRefused) {
  Error error;
  ASSERT_TRUE(Replay({Clear({0, 0, 0, 0})}, error)) << error.message;
  auto source = renderer->targets().FindSurfaceTarget(Target());
  ASSERT_TRUE(source);
  ResolvePlan plan;
  plan.source = source->id;
  plan.destination = 0x51;
  plan.format = source->format;
  plan.textureExtent = {16, 16, 1};
  plan.mips = 2;
  plan.level = 1;  // 8 x 8
  plan.copyExtent = {12, 8, 1};
  plan.empty = false;
  for (const auto& [offset, extent] : {std::pair{VkOffset3D{0, 0, 0}, VkExtent3D{12, 8, 1}},
                                       {VkOffset3D{4, 0, 0}, VkExtent3D{8, 8, 1}},
                                       {VkOffset3D{0, 0, 0}, VkExtent3D{8, 9, 1}}}) {
    plan.destinationOffset = offset;
    plan.copyExtent = extent;
    VkCommandBuffer cmd = device->Begin();
    ASSERT_TRUE(renderer->BeginFrame(cmd, ++frames, error, VK_NULL_HANDLE));
    EXPECT_FALSE(ExecuteResolve(ctx(), cmd, plan, renderer->targets(), renderer->resources(), renderer->tracker(), error));
    EXPECT_EQ(error.message, "Resolve region exceeds source or destination extent");
    renderer->EndFrame();
    device->SubmitAndWait();
    renderer->Retire(frames);
  }
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
