// The game renderer's packet replay on the software device under the validation layer: draw packets with
// glslang-compiled game shaders (checked by spirv-val) drawn into the guest's targets, quad expansion, the range
// checks of indexed draws, and guest resolves planned from their destination fetch constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "graphics/vulkan/game_renderer.h"
#include "native_renderer/capture/texture_capture.h"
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

// KX_VULKAN_NO_STATE_FILTER keeps the filter on only when unset, empty or "0"; a text that merely starts with
// "0" turns it off like any other.
TEST(StateFilterSwitch, OnlyUnsetEmptyOrZeroKeepTheFilter) {
  const struct {
    const char* text;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"05", false}, {"00", false}, {"1", false}, {"off", false}};
  for (const auto& c : cases) EXPECT_EQ(StateFilterOn(c.text), c.on) << (c.text ? c.text : "(unset)");
}

class GameRendererTest : public VulkanDeviceTest {
 protected:
  // `globalResources`: the device and the renderer of the global (bindless) shader ABI.
  explicit GameRendererTest(bool globalResources = false)
      : VulkanDeviceTest({.globalResources = globalResources}), global(globalResources) {}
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
    provider = [this](const guest::ShaderCapture& capture) {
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
    };
    MakeRenderer(nullptr);
  }
  void MakeRenderer(TextureDecoder decoder) {
    renderer.reset();
    renderer = std::make_unique<GameRenderer>(ctx(), provider, std::move(decoder), AliasOptions{});
    Error error;
    ASSERT_TRUE(renderer->Initialize({}, error, global)) << error.message;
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
  std::vector<uint8_t> Pixels() { return Pixels(Target()); }
  std::vector<uint8_t> Pixels(const SurfaceDesc& surface) {
    auto target = renderer->targets().FindSurfaceTarget(surface);
    EXPECT_TRUE(target);
    if (!target) return {};
    return testing::ReadImage(*device, renderer->resources(), renderer->tracker(), target->image, 1,
                              VK_IMAGE_ASPECT_COLOR_BIT, kSize, kSize, 4, ++frames);
  }

  // A resolve of `source` into slice `slice` of a stacked texture of two layers in guest `format` at `page`, its
  // swizzle x y z w.
  static ResolvePacket IntoStackedSlice(const SurfaceDesc& source, uint32_t page, uint32_t slice, uint32_t format) {
    ResolvePacket resolve = testing::ResolveToTexture(source, page, kSize, kSize);
    resolve.destination_fetch[1] = (resolve.destination_fetch[1] & ~0x3Fu) | format | 1u << 10;  // stacked
    resolve.destination_fetch[2] |= 1u << 26;                                                     // two layers
    resolve.destination_fetch[3] = 0x688 << 1;
    resolve.slice = slice;
    return resolve;
  }

  // A pixel shader under `key` that returns the texel at `coordinates` (x, y, z) of the first texture of the 3D table.
  std::shared_ptr<guest::ShaderCapture> VolumeSampler(uint64_t key, const std::string& coordinates) {
    shaders[key] = testing::CompileGameShader(
        "[[vk::binding(1, 1)]] Texture3D Volumes[32];\n"
        "float4 PSMain([[vk::location(0)]] float4 colour : TEXCOORD0, float4 at : SV_Position) : SV_Target0 {\n"
        "  return Volumes[0].Load(int4(" + coordinates + ", 0)) + colour;  // the colour is 0\n}\n",
        1, "PSMain", {{0, "float4"}});
    auto sampling = std::make_shared<guest::ShaderCapture>();
    sampling->key = key;
    return sampling;
  }

  // A pixel shader under `key` that returns its pixel's texel of the first texture of the 2D table.
  std::shared_ptr<guest::ShaderCapture> TextureSampler(uint64_t key) {
    shaders[key] = testing::CompileGameShader(
        "[[vk::binding(0, 1)]] Texture2D Textures[32];\n"
        "float4 PSMain([[vk::location(0)]] float4 colour : TEXCOORD0, float4 at : SV_Position) : SV_Target0 {\n"
        "  return Textures[0].Load(int3(at.xy, 0)) + colour;  // the colour is 0\n}\n",
        1, "PSMain", {{0, "float4"}});
    auto sampling = std::make_shared<guest::ShaderCapture>();
    sampling->key = key;
    return sampling;
  }

  std::map<uint64_t, CompiledShader> shaders;
  ShaderProvider provider;
  std::shared_ptr<guest::ShaderCapture> vertexCapture, pixelCapture;
  std::unique_ptr<GameRenderer> renderer;
  // An instanced vertex shader's triangle from one stream (the shaders under kVertexKey and kPixelKey).
  void ExpectInstancedFetch();
  struct Fetched {
    float x, y, z, w;
    float r, g, b, a;
  };
  // The draw of `triangle` from one stream through the instanced vertex shader's vertex layout.
  DrawPacketOwner InstancedDraw(const Fetched (&triangle)[3]);

  uint64_t serial = 0, frames = 0;
  int lookups = 0;
  bool pending = false;
  const bool global;
};

// 32-bit host-order indices as an index update's payload carries them.
std::vector<uint8_t> Indices32(const std::vector<uint32_t>& indices) {
  std::vector<uint8_t> out(indices.size() * 4);
  if (!indices.empty()) std::memcpy(out.data(), indices.data(), out.size());
  return out;
}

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

// A co-op split marker as the replay hands it over.
RenderPacket SplitMarker(uint32_t step, uint64_t frame = 7, uint32_t generation = 0xC0000001) {
  PassPacket pass;
  pass.kind = 10;
  pass.value = step;
  pass.frame = frame;
  pass.generation = generation;
  return pass;
}

// Between a split's markers each view (its clear and its draws, made for the whole target) lands in its own half:
// each half equals that view drawn alone over the whole target, squeezed horizontally on the CPU.
TEST_F(GameRendererTest, EachSplitViewIsDrawnIntoItsOwnHalf) {
  Error error;
  const std::vector<Vertex> p1 = {{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}};
  const std::vector<Vertex> p2 = {{-0.5f, -1, 0, 1, 0, 1}, {0.5f, -1, 0, 1, 0, 1}, {-0.5f, 1, 0, 1, 0, 1},
                                  {0.5f, 1, 0, 1, 0, 1}};
  const std::vector<RenderPacket> view0 = {Clear({0, 0, 1, 1}), Draw(3, p1)};
  const std::vector<RenderPacket> view1 = {Clear({1, 1, 0, 1}), Draw(4, p2)};
  std::vector<uint8_t> reference[2];
  for (int v = 0; v < 2; ++v) {
    ASSERT_TRUE(Replay(v == 0 ? view0 : view1, error)) << error.message;
    reference[v] = Pixels();
    ASSERT_EQ(reference[v].size(), kSize * kSize * 4);
  }
  std::vector<RenderPacket> split = {Clear({0, 0, 0, 1}), SplitMarker(0)};
  split.insert(split.end(), view0.begin(), view0.end());
  split.push_back(SplitMarker(1));
  split.push_back(SplitMarker(2));
  split.insert(split.end(), view1.begin(), view1.end());
  split.push_back(SplitMarker(3));
  ASSERT_TRUE(Replay(split, error)) << error.message;
  EXPECT_EQ(renderer->split().completed(), 1u);
  EXPECT_EQ(renderer->split().half(), -1);
  const auto pixels = Pixels();
  ASSERT_EQ(pixels.size(), kSize * kSize * 4);
  // Output pixel x of a half covers source columns 2x and 2x + 1; where those agree the half must show them.
  uint32_t compared = 0;
  for (uint32_t v = 0; v < 2; ++v) {
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize / 2; ++x) {
        const auto a = At(reference[v], 2 * x, y), b = At(reference[v], 2 * x + 1, y);
        if (a != b) continue;
        ++compared;
        EXPECT_EQ(At(pixels, v * kSize / 2 + x, y), a) << "view " << v << " at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(compared, kSize * kSize * 3 / 4);
  // A marker out of order ends the split: what follows is drawn over the whole target again.
  ASSERT_TRUE(Replay({SplitMarker(0), SplitMarker(2), Clear({1, 0, 0, 1})}, error)) << error.message;
  EXPECT_EQ(renderer->split().completed(), 1u);
  const auto whole = Pixels();
  EXPECT_EQ(At(whole, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(At(whole, 14, 14), (std::array<uint8_t, 4>{255, 0, 0, 255}));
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
      {"buffer above the capture limit", draw(2, 0, 0, red, kStreamBuffer, 0x20000001), "Game renderer",
       "Buffer update exceeds capture limit"},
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

// An indexed draw reads the index buffer its updates built: the whole buffer with the first draw, a window of it
// (16-bit indices widened to 32 bits) with a later one, nothing when it is held; the first index counts from the
// buffer's start.
TEST_F(GameRendererTest, AnIndexedDrawReadsTheIndexBufferItsUpdatesBuilt) {
  // The corners of the target, red; then the indices of the top-left and of the bottom-right triangle.
  const std::vector<Vertex> corners = {{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1}};
  std::vector<uint8_t> vertices(corners.size() * sizeof(Vertex));
  std::memcpy(vertices.data(), corners.data(), vertices.size());
  const auto draw = [&](uint32_t stream_kind, uint32_t index_kind, uint32_t first, uint32_t end,
                        std::vector<uint32_t> widened) {
    DrawPacketOwner d = Draw(3, {});
    d->inlineVertices = 0;
    d->inlineVertexStride = 0;
    d->indexed = 1;
    d->first = 1;  // index 0 of the buffer is not drawn
    d->count = 3;
    StreamRecord stream{0, 0, uint32_t(vertices.size()), sizeof(Vertex), kStreamBuffer + 2, 0x00100000};
    stream.update = {0x00100000, uint32_t(vertices.size()), stream_kind, 0,
                     stream_kind ? uint32_t(vertices.size()) : 0u, 2, stream_kind ? vertices : std::vector<uint8_t>{}};
    d->streams = {stream};
    d->indexBufferId = 0x1D;
    d->indexFormat = 1;
    d->indexUpdate = {0x00200000, 8, index_kind, first, end, 1, Indices32(widened)};
    return RenderPacket(d);
  };
  Error error;
  ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), draw(2, 2, 0, 8, {3, 0, 1, 2})}, error)) << error.operation << ": " << error.message;
  auto pixels = Pixels();
  EXPECT_EQ(At(pixels, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(At(pixels, 14, 14), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // A window over indices 1 to 3: 1, 3, 2, the bottom-right triangle.
  ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), draw(0, 1, 2, 8, {1, 3, 2})}, error)) << error.operation << ": " << error.message;
  pixels = Pixels();
  EXPECT_EQ(At(pixels, 1, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(At(pixels, 14, 14), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), draw(0, 0, 0, 0, {})}, error)) << error.operation << ": " << error.message;
  pixels = Pixels();
  EXPECT_EQ(At(pixels, 1, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(At(pixels, 14, 14), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

// Draws a triangle with an instanced vertex shader, which fetches its own vertices from the draw's only stream: the
// words it reads are the host-order bytes the stream's update carried (8 bytes before the first vertex), so the
// triangle lands where the floats say, in their colour.
void GameRendererTest::ExpectInstancedFetch() {
  const Fetched triangle[3] = {{-1, -1, 0, 1, 1, 0, 1, 1}, {1, -1, 0, 1, 1, 0, 1, 1}, {-1, 1, 0, 1, 1, 0, 1, 1}};
  Error error;
  ASSERT_TRUE(Replay({Clear({0, 0, 0, 1}), InstancedDraw(triangle)}, error)) << error.operation << ": " << error.message;
  EXPECT_EQ(renderer->draws, 1u);
  const auto pixels = Pixels();
  ASSERT_EQ(pixels.size(), kSize * kSize * 4);
  EXPECT_EQ(At(pixels, 1, 1), (std::array<uint8_t, 4>{255, 0, 255, 255}));
  EXPECT_EQ(At(pixels, 10, 3), (std::array<uint8_t, 4>{255, 0, 255, 255}));
  EXPECT_EQ(At(pixels, 14, 14), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

DrawPacketOwner GameRendererTest::InstancedDraw(const Fetched (&triangle)[3]) {
  std::vector<uint8_t> bytes(8 + sizeof(triangle), 0xEE);
  std::memcpy(bytes.data() + 8, triangle, sizeof(triangle));
  DrawPacketOwner d = Draw(3, {});
  d->inlineVertices = 0;
  d->inlineVertexStride = 0;
  d->count = 3;
  d->fetchElements.clear();
  const uint32_t size = uint32_t(bytes.size());
  StreamRecord stream{0, 8, size - 8, sizeof(Fetched), kStreamBuffer + 1, 0x00100008};
  stream.update = {0x00100000, size, 2, 0, size, 2, bytes};
  d->streams = {stream};
  d->vertexMetadata[0] = {0, 8, sizeof(Fetched), 0x1A23A6};        // position 0
  d->vertexMetadata[10 * 16] = {0, 24, sizeof(Fetched), 0x1A23A6};  // colour 0
  return d;
}

// Through the shared header from set 3's first stream, at the element offsets and stride of the draw block.
TEST_F(GameRendererTest, AnInstancedShaderFetchesTheStreamsHostOrderWordsAsTheyAre) {
  shaders[kVertexKey] = testing::InstancedColourVertexShader(AEROLITH_SHADER_HEADER_DIR);
  shaders[kPixelKey] = testing::InlineColourPixelShader(false);
  ExpectInstancedFetch();
}

// Through the global heap: the element comes from the draw's vertex layout table, the stream's heap index, offset and
// stride from its stream block, and the words from the heap's storage buffer of that index.
class GlobalGameRendererTest : public GameRendererTest {
 protected:
  GlobalGameRendererTest() : GameRendererTest(true) {}
};

TEST_F(GlobalGameRendererTest, AnInstancedShaderFetchesItsStreamThroughTheHeap) {
  shaders[kVertexKey] = testing::GlobalInstancedColourVertexShader(AEROLITH_SHADER_HEADER_DIR, AEROLITH_SHADER_SCRIPT,
                                                                   AEROLITH_PYTHON3);
  auto pixel = std::make_shared<ShaderResult>(*testing::InlineColourPixelShader(false));
  pixel->abi = 2;  // it binds nothing: the same module serves the global layout
  shaders[kPixelKey] = pixel;
  ExpectInstancedFetch();
}

// A global shader whose descriptors are not the heap's (one from an old cache or a library made for another
// layout) is refused before any pipeline is made from it: the draw fails and the next draw still draws.
TEST_F(GlobalGameRendererTest, AShaderWhoseDescriptorsAreNotTheHeapsIsRefused) {
  const Fetched triangle[3] = {{-1, -1, 0, 1, 1, 0, 1, 1}, {1, -1, 0, 1, 1, 0, 1, 1}, {-1, 1, 0, 1, 1, 0, 1, 1}};
  auto global = [](const CompiledShader& shader) {
    auto copy = std::make_shared<ShaderResult>(*shader);
    copy->abi = 2;
    return CompiledShader(copy);
  };
  shaders[kVertexKey] = testing::GlobalInstancedColourVertexShader(AEROLITH_SHADER_HEADER_DIR, AEROLITH_SHADER_SCRIPT,
                                                                   AEROLITH_PYTHON3);
  const struct {
    const char* declaration;
    std::string problem;
  } cases[] = {
      {"[[vk::binding(0, 1)]] StructuredBuffer<float4> Words;", "PS: descriptor set 1 binding 0"},
      {"[[vk::binding(5, 0)]] StructuredBuffer<float4> Words;", "PS: descriptor set 0 binding 5"},
      // The heap's samplers and 3D images, read as buffers of words.
      {"[[vk::binding(2, 0)]] StructuredBuffer<float4> Words;", "PS: descriptor set 0 binding 2"},
      {"[[vk::binding(3, 0)]] Buffer<float4> Words;", "PS: descriptor set 0 binding 3"},
  };
  uint64_t key = 0x7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    auto capture = std::make_shared<guest::ShaderCapture>();
    capture->key = ++key;
    shaders[key] = global(testing::CompileGameShader(
        std::string(c.declaration) +
            "\nfloat4 PSMain([[vk::location(0)]] float4 colour : TEXCOORD0) : SV_Target0 { return colour + Words[0]; }\n",
        1, "PSMain", {{0, "float4"}}));
    DrawPacketOwner draw = InstancedDraw(triangle);
    draw->pixelShader = capture;
    Error error;
    EXPECT_FALSE(Replay({Clear({0, 0, 0, 0}), draw}, error));
    EXPECT_EQ(error.operation, "Game pipeline requirements");
    EXPECT_EQ(error.message.substr(0, c.problem.size()), c.problem) << error.message;
    EXPECT_NE(error.message.find("does not fit the global descriptor heap"), std::string::npos) << error.message;
    EXPECT_EQ(renderer->failedDraws, 1u);
    EXPECT_EQ(renderer->pipelines().counters().attempts, 0u);
  }
  shaders[kPixelKey] = global(testing::InlineColourPixelShader(false));
  ExpectInstancedFetch();
}

// Draws that cannot be drawn say why; a pending shader is code 1 and no failed packet.
// With the constant bank cache, a draw whose constant pages read as the last written ones under its shaders'
// used registers binds those again: it still draws with its own constants.
TEST_F(GameRendererTest, TheConstantBankCacheBindsAnEqualPageAgainAndWritesAnotherOne) {
  renderer->constantBankCache = true;
  renderer->profile = true;
  // The pixel shader reads c0 only.
  pixelCapture->constant_mask = {1, 0, 0, 0};
  pixelCapture->constant_mask_valid = 1;
  const auto quarter = [](float x, float y) {
    return std::vector<Vertex>{{x, y, 0, 1, 0, 1}, {x + 1, y, 0, 1, 0, 1}, {x, y + 1, 0, 1, 0, 1},
                               {x + 1, y, 0, 1, 0, 1}, {x + 1, y + 1, 0, 1, 0, 1}, {x, y + 1, 0, 1, 0, 1}};
  };
  auto withRegister5 = [&](DrawPacketOwner draw) {
    auto page = std::make_shared<ShaderConstants>(*draw->pixelConstantsShared);
    (*page)[5 * 16] = 0x7F;  // a register the shader does not read
    std::const_pointer_cast<DrawPacket>(draw)->pixelConstantsShared = page;
    return draw;
  };
  Error error;
  // Red, red again (hit), blue (miss), blue with another unread register (hit).
  ASSERT_TRUE(Replay({Clear({0, 0, 0, 1}), Draw(3, quarter(-1, -1), {1, 0, 0, 0}), Draw(3, quarter(0, -1), {1, 0, 0, 0}),
                      Draw(3, quarter(-1, 0), {0, 0, 1, 0}), withRegister5(Draw(3, quarter(0, 0), {0, 0, 1, 0}))},
                     error))
      << error.message;
  EXPECT_EQ(renderer->profiled.pixelConstantHits, 2u);
  EXPECT_EQ(renderer->profiled.vertexConstantHits, 3u);  // no vertex constants: one zero page
  const auto pixels = Pixels();
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(At(pixels, 3, 3), (std::array<uint8_t, 4>{255, 255, 0, 255}));
  EXPECT_EQ(At(pixels, 12, 3), (std::array<uint8_t, 4>{255, 255, 0, 255}));
  EXPECT_EQ(At(pixels, 3, 12), (std::array<uint8_t, 4>{0, 255, 255, 255}));
  EXPECT_EQ(At(pixels, 12, 12), (std::array<uint8_t, 4>{0, 255, 255, 255}));
  // A new submission starts empty.
  ASSERT_TRUE(Replay({Draw(3, quarter(-1, -1), {1, 0, 0, 0})}, error)) << error.message;
  EXPECT_EQ(renderer->profiled.pixelConstantHits, 2u);
}

// A texture fetch constant names its upload; the capture's serial says whether the upload is current (not the
// capture's address, which a later capture may reuse), and a decode that a costume slot replaced is made again
// when the costume generation changes. With storage reuse, a fetch constant that differs only in how it samples takes the
// upload of the very same capture.
TEST_F(GameRendererTest, CapturedTexturesAreDecodedOncePerCaptureAndStampAndSharedBySamplingVariants) {
  std::vector<std::pair<uint64_t, uint32_t>> decoded;  // capture serial, colour
  bool dependent = false;
  uint32_t colour = 0;
  MakeRenderer([&](const native::TextureCapture& capture, LinearTexture& out, std::string&) {
    decoded.emplace_back(capture.serial, colour);
    out.width = out.height = 2;
    out.format = 3;
    out.subresources = {{2, 2, 8, 2, 0}};
    out.data.resize(16);
    for (size_t i = 0; i < 16; i += 4) std::memcpy(&out.data[i], &colour, 4);
    out.costumeDependent = dependent;
    return true;
  });
  uint32_t stamp = 0;
  renderer->costumeGeneration = [&] { return stamp; };
  const FetchConstant clamped{2 | (2u << 10), 0x4000 | 6, 1 | (1u << 13), 1u << 19, 0, 1u << 9};
  FetchConstant wrapped = clamped;
  wrapped[0] = 2;
  // One storage for every capture: each new capture lies where the last one did.
  auto storage = std::make_shared<std::optional<native::TextureCapture>>();
  auto capture = [&](uint64_t serial) {
    storage->emplace().serial = serial;
    return std::shared_ptr<const native::TextureCapture>(storage, &**storage);
  };
  const std::vector<Vertex> triangle = {{-1, -1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
  auto sampling = [&](const std::shared_ptr<const native::TextureCapture>& texture, bool both) {
    DrawPacketOwner draw = Draw(3, triangle);
    auto d = std::const_pointer_cast<DrawPacket>(draw);
    d->fetchConstants[0] = clamped;
    d->textureCaptures[0] = texture;
    if (both) {
      d->fetchConstants[1] = wrapped;
      d->textureCaptures[1] = texture;
    }
    return draw;
  };
  const auto textureOf = [&](const FetchConstant& fetch) {
    const auto* found = renderer->resources().FindTexture(HashFetchConstant(fetch));
    return found ? found->get() : nullptr;
  };
  using Decodes = std::vector<std::pair<uint64_t, uint32_t>>;
  Error error;

  colour = 0xFF0000FF;
  std::shared_ptr<const native::TextureCapture> first = capture(1);
  ASSERT_TRUE(Replay({sampling(first, false)}, error)) << error.message;
  ASSERT_TRUE(Replay({sampling(first, false)}, error)) << error.message;
  EXPECT_EQ(decoded, (Decodes{{1, 0xFF0000FF}}));
  // The memory changed: a new capture with a newer serial, at the same address.
  first.reset();
  colour = 0xFF00FF00;
  std::shared_ptr<const native::TextureCapture> second = capture(2);
  ASSERT_TRUE(Replay({sampling(second, false)}, error)) << error.message;
  EXPECT_EQ(decoded, (Decodes{{1, 0xFF0000FF}, {2, 0xFF00FF00}}));
  // A decode no costume slot replaced ignores the generation; a replaced one is decoded again for another only.
  stamp = 1;
  ASSERT_TRUE(Replay({sampling(second, false)}, error)) << error.message;
  EXPECT_EQ(decoded.size(), 2u);
  dependent = true;
  colour = 0xFFFF0000;
  std::shared_ptr<const native::TextureCapture> third = capture(3);
  ASSERT_TRUE(Replay({sampling(third, false)}, error)) << error.message;
  colour = 0xFFFFFFFF;
  stamp = 2;
  // The replaced decode takes the cached descriptors of the old one out of the cache at once.
  const DescriptorStoreStatistics before = renderer->descriptors().statistics();
  ASSERT_TRUE(Replay({sampling(third, false)}, error)) << error.message;
  EXPECT_EQ(renderer->descriptors().statistics().evicted, before.evicted + 1);
  ASSERT_TRUE(Replay({sampling(third, false)}, error)) << error.message;
  EXPECT_EQ(decoded, (Decodes{{1, 0xFF0000FF}, {2, 0xFF00FF00}, {3, 0xFFFF0000}, {3, 0xFFFFFFFF}}));

  // Two sampling variants of one capture: two decodes without storage reuse, one upload under both with it.
  dependent = false;
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    decoded.clear();
    MakeRenderer([&](const native::TextureCapture& capture, LinearTexture& out, std::string&) {
      decoded.emplace_back(capture.serial, colour);
      out.width = out.height = 2;
      out.format = 3;
      out.subresources = {{2, 2, 8, 2, 0}};
      out.data.assign(16, 0x40);
      return true;
    });
    renderer->textureStorageReuse = reuse;
    std::shared_ptr<const native::TextureCapture> shared = capture(4);
    ASSERT_TRUE(Replay({sampling(shared, true)}, error)) << error.message;
    EXPECT_EQ(decoded.size(), reuse ? 1u : 2u);
    EXPECT_EQ(renderer->storageReuseHits, reuse ? 1u : 0u);
    EXPECT_EQ(textureOf(clamped) == textureOf(wrapped), reuse);
    // Another capture for the second variant is decoded on its own.
    auto other = std::make_shared<native::TextureCapture>();
    other->serial = 5;
    DrawPacketOwner draw = sampling(shared, true);
    std::const_pointer_cast<DrawPacket>(draw)->textureCaptures[1] = other;
    decoded.clear();
    ASSERT_TRUE(Replay({draw}, error)) << error.message;
    EXPECT_EQ(decoded.size(), 1u);
    EXPECT_NE(textureOf(clamped), textureOf(wrapped));
  }
}

// Two targets over the same EDRAM: a draw into one after the other was drawn starts from the other's contents
// repacked into its own format (same base and size), or from a clear (overlapping tiles of another layout).
TEST_F(GameRendererTest, AliasedTargetsStartFromTheOtherLayoutsContents) {
  const auto in = [&](DrawPacketOwner draw, const SurfaceDesc& target) {
    std::const_pointer_cast<DrawPacket>(draw)->colorTargets[0] = target;
    return draw;
  };
  const auto read = [&](const SurfaceDesc& s) {
    auto target = renderer->targets().FindSurfaceTarget(s);
    EXPECT_TRUE(target);
    if (!target) return std::vector<uint32_t>{};
    const auto bytes = testing::ReadImage(*device, renderer->resources(), renderer->tracker(), target->image, 1,
                                          VK_IMAGE_ASPECT_COLOR_BIT, kSize, kSize, 4, ++frames);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  };
  const float half = 128.0f / 255.0f;
  const std::vector<Vertex> whole = {{-1, -1, 0, half, 1, 1}, {3, -1, 0, half, 1, 1}, {-1, 3, 0, half, 1, 1}};
  // The top-left half of the target (pixels with x + y < 15), red.
  const std::vector<Vertex> corner = {{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}};
  const auto covered = [](uint32_t x, uint32_t y) { return x + y < 15; };
  Error error;

  // 8:8:8:8, then 2:10:10:10 at the same base and size: 0x80 becomes 0x80 / 255 x 1023 (513.5).
  const SurfaceDesc rgba8{0x5000, 0, kSize, kSize, 0, 0, 0, 1, 0}, rgb10{0x5001, 0, kSize, kSize, 0, 2, 0, 1, 0};
  ASSERT_TRUE(Replay({in(Draw(3, whole), rgba8), in(Draw(3, corner), rgb10)}, error)) << error.message;
  EXPECT_EQ(renderer->draws, 2u);
  std::vector<uint32_t> words = read(rgb10);
  ASSERT_EQ(words.size(), size_t(kSize * kSize));
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const uint32_t w = words[y * kSize + x];
      const uint32_t r = w & 0x3FF, g = (w >> 10) & 0x3FF, b = (w >> 20) & 0x3FF, a = w >> 30;
      SCOPED_TRACE(::testing::Message() << x << "," << y << " " << std::hex << w);
      if (covered(x, y)) {
        ASSERT_TRUE(r == 1023 && g == 0 && b == 0 && a == 3);
      } else {
        ASSERT_TRUE(r == 0 && (g == 513 || g == 514) && b == 1023 && a == 3);
      }
    }
  }

  // A target whose tiles another layout drew over since starts cleared (the alias options' alpha: 0).
  const SurfaceDesc kept{0x6000, 0, kSize, kSize, 0x11, 0, 0, 1, 0}, over{0x6001, 0, kSize, kSize, 0x10, 0, 0, 2, 0};
  ASSERT_TRUE(Replay({in(Draw(3, whole), kept), in(Draw(3, whole), over), in(Draw(3, corner), kept)}, error))
      << error.message;
  words = read(kept);
  ASSERT_EQ(words.size(), size_t(kSize * kSize));
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      ASSERT_EQ(words[y * kSize + x], covered(x, y) ? 0xFF0000FFu : 0u) << x << "," << y;
    }
  }
}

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
      // An index buffer's 16-bit indices are held as 32-bit ones; the first index counts from its start.
      {"index range past the index buffer",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.indexBufferId = 0x77;
         d.indexFormat = 1;
         d.indexUpdate = {0x00200000, 6, 2, 0, 6, 1, Indices32({0, 1, 2})};
         d.first = 1;
         d.count = 3;
       },
       "Index draw", "Draw exceeds captured buffer: first=1, count=3, bytes=12, plan=1, format=1, action=2", -3},
      {"32-bit index update of a 16-bit size",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.indexBufferId = 0x78;
         d.indexFormat = 2;
         d.indexUpdate = {0x00200000, 6, 2, 0, 6, 2, Indices32({0, 1})};
         d.count = 1;
       },
       "Game renderer", "Invalid index update alignment", -3},
      {"index window of a buffer never uploaded",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.indexBufferId = 0x79;
         d.indexFormat = 1;
         d.indexUpdate = {0x00200000, 6, 1, 2, 4, 1, Indices32({1})};
         d.count = 3;
       },
       "Game renderer", "Partial buffer update has no captured base version", -3},
      // 16-bit indices held as 32-bit ones: the host copy is twice the guest buffer.
      {"index buffer widened above the capture limit",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.indexBufferId = 0x7B;
         d.indexFormat = 1;
         d.indexUpdate = {0x00200000, 0x10000002, 2, 0, 0, 1, {}};
         d.count = 3;
       },
       "Game renderer", "Buffer update exceeds capture limit", -3},
      {"index update whose widened payload is short",
       [](DrawPacket& d) {
         d.indexed = 1;
         d.indexBufferId = 0x7A;
         d.indexFormat = 1;
         d.indexUpdate = {0x00200000, 6, 2, 0, 6, 1, Indices32({0, 1})};
         d.count = 3;
       },
       "Game renderer", "Buffer update payload length differs from range", -3},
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

  // Without a provider nothing can be looked up: a failed draw, not one waiting for its shaders.
  provider = nullptr;
  MakeRenderer(nullptr);
  EXPECT_FALSE(Replay({Clear({0, 0, 0, 0}), Draw(3, triangle)}, error));
  EXPECT_EQ(error.operation, "Game renderer");
  EXPECT_EQ(error.message, "Captured vertex shader/lookup absent");
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(renderer->pendingDraws, 0u);
  EXPECT_EQ(renderer->failedDraws, 1u);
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
  // Another page holds no resolve; an object whose texture word cannot be in guest memory has no page at all.
  const struct {
    uint64_t object;
    uint32_t page;
    std::string message;
  } missing[] = {{0x1000, kPage + 0x1000, "Frontbuffer has no completed native resolve"},
                 {0, 0, "Invalid captured frontbuffer object"},
                 {0xFFFFFFDD, 0, "Invalid captured frontbuffer object"},
                 {0xFFFFFFDC, 0, "Frontbuffer has no completed native resolve"}};
  for (const auto& m : missing) {
    SCOPED_TRACE(m.object);
    SwapPacket other;
    other.frontbuffer = m.object;
    other.frontbuffer_page = m.page;
    Error refused;
    EXPECT_FALSE(renderer->FindFrontBuffer(other, refused));
    EXPECT_EQ(refused.operation, "Game renderer");
    EXPECT_EQ(refused.code, -3);
    EXPECT_EQ(refused.message, m.message);
  }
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

// A resolve that copies nothing still clears: one without destination clears the whole target, one whose
// rectangle starts beyond the destination's mip clears its rectangle; neither leaves a texture under a page.
TEST_F(GameRendererTest, AResolveThatCopiesNothingStillClears) {
  constexpr uint32_t kPage = 0xE000;
  ResolvePacket clearOnly;
  clearOnly.source = Target();
  ResolvePacket beyond = testing::ResolveToTexture(Target(), kPage, 8, 8);
  beyond.has_source_rect = true;
  beyond.source_rect = {10, 10, 14, 14};
  constexpr std::array<uint8_t, 4> kBlue{0, 0, 255, 255}, kGreen{0, 255, 0, 255};
  const struct {
    const char* name;
    ResolvePacket resolve;
    std::array<uint32_t, 2> inside, outside;  // a pixel of the cleared rectangle, one outside it
    std::array<uint8_t, 4> outsideColour;
  } cases[] = {{"no destination", clearOnly, {1, 1}, {15, 15}, kBlue},
               {"beyond the mip", beyond, {12, 12}, {4, 4}, kGreen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvePacket resolve = c.resolve;
    resolve.flags = 0x100;
    resolve.colour = Target();
    resolve.clear_colour = {0, 0, 0x3F800000u, 0x3F800000u};  // blue
    Error error;
    ASSERT_TRUE(Replay({Clear({0, 1, 0, 1}), resolve}, error)) << error.message;
    EXPECT_EQ(renderer->clears, 2u);
    const auto pixels = Pixels();
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(At(pixels, c.inside[0], c.inside[1]), kBlue);
    EXPECT_EQ(At(pixels, c.outside[0], c.outside[1]), c.outsideColour);
    EXPECT_EQ(renderer->resolved().count(kPage), 0u);
  }
}

// A tile resolved to (0, 0) by a packet asking for the source origin as destination keeps its place in a texture
// that holds the whole source; without the request, or into a narrower texture, it lands at the origin.
TEST_F(GameRendererTest, ATileResolvedToTheOriginKeepsItsPlaceWhenThePacketAsksForIt) {
  const struct {
    const char* name;
    bool asked;
    uint32_t width;
    std::array<uint32_t, 2> green, blue;  // a texel the tile covers, one it leaves
  } cases[] = {{"asked", true, kSize, {8, 8}, {0, 0}},
               {"not asked", false, kSize, {0, 0}, {8, 8}},
               {"asked, destination narrower than the source", true, 12, {0, 0}, {8, 8}}};
  uint32_t page = 0xC000;
  uint64_t resolves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page += 0x1000;
    resolves += 2;
    // The whole blue target first, so that every texel of the destination is known.
    const ResolvePacket whole = testing::ResolveToTexture(Target(), page, c.width, kSize);
    ClearPacket tile = Clear({0, 1, 0, 1});
    tile.rects = {{8, 8, 16, 16}};
    ResolvePacket resolve = whole;
    resolve.has_source_rect = true;
    resolve.source_rect = {8, 8, 16, 16};
    resolve.has_dest_point = true;
    resolve.dest_point = {0, 0};
    resolve.source_origin_as_destination = c.asked;
    Error error;
    ASSERT_TRUE(Replay({Clear({0, 0, 1, 1}), whole, tile, resolve}, error)) << error.message;
    const auto record = renderer->resolved().find(page);
    ASSERT_NE(record, renderer->resolved().end());
    ASSERT_TRUE(record->second.texture);
    EXPECT_EQ(record->second.sequence, resolves);  // the page's last completed resolve of the renderer's
    const auto texels = testing::ReadImage(*device, renderer->resources(), renderer->tracker(),
                                           record->second.texture->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, c.width,
                                           kSize, 4, ++frames);
    ASSERT_EQ(texels.size(), size_t(c.width) * kSize * 4);
    const auto texel = [&](std::array<uint32_t, 2> at) {
      const size_t i = (size_t(at[1]) * c.width + at[0]) * 4;
      return std::array<uint8_t, 4>{texels[i], texels[i + 1], texels[i + 2], texels[i + 3]};
    };
    EXPECT_EQ(texel(c.green), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    EXPECT_EQ(texel({c.green[0] + 3, c.green[1] + 7}), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    EXPECT_EQ(texel(c.blue), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  }
}

// A draw whose fetch constant names the page a resolve wrote samples that texture, through a view with the fetch
// constant's component swizzle.
TEST_F(GameRendererTest, ADrawSamplesWhatAResolveWroteThroughItsFetchSwizzle) {
  auto sampling = TextureSampler(0x3333);
  constexpr uint32_t kPage = 0x9000;
  const SurfaceDesc other{0x4000, 0, kSize, kSize, 0x40, 0, 0, 1, 0};
  const std::vector<Vertex> cover = {{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}};
  // The resolve's channel swap exchanges red and blue on top of the selectors.
  struct Case {
    uint32_t x, y, z, w;  // selectors
    uint8_t swap;
    std::array<uint8_t, 4> expected;
  } cases[] = {{0, 1, 2, 3, 0, {255, 128, 0, 255}},
               {2, 1, 0, 5, 0, {0, 128, 255, 255}},
               {4, 4, 1, 3, 0, {0, 0, 128, 255}},
               {0, 1, 2, 3, 1, {0, 128, 255, 255}},
               {2, 1, 0, 5, 1, {255, 128, 0, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x * 10000 + c.y * 1000 + c.z * 100 + c.w * 10 + c.swap);
    DrawPacketOwner draw = Draw(3, cover);
    draw->colorTargets[0] = other;
    draw->pixelShader = sampling;
    ResolvePacket resolve = testing::ResolveToTexture(Target(), kPage, kSize, kSize);
    resolve.has_channel_swap = true;
    resolve.channel_swap = c.swap;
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

// A draw sampling a depth resolve's page as 8:8:8:8 reads the stencil plane in red as the helper wrote it: a
// channel swap the packet carries, or one an earlier colour resolve left on the page, never exchanges its channels.
TEST_F(GameRendererTest, TheStencilPlaneOfADepthResolveIsSampledWithoutChannelSwap) {
  constexpr uint32_t kPage = 0xD000;
  const SurfaceDesc depth{0x5000, 1, kSize, kSize, 100, 0, 0, 4, 0};
  const SurfaceDesc other{0x4000, 0, kSize, kSize, 0x40, 0, 0, 1, 0};
  const std::vector<Vertex> cover = {{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}};
  ClearPacket clear;
  clear.flags = 0x30;
  clear.depth = 0.25f;
  clear.stencil = 0x5A;
  clear.depthTarget = depth;
  ResolvePacket colour = testing::ResolveToTexture(Target(), kPage, kSize, kSize);
  colour.has_channel_swap = true;
  colour.channel_swap = 1;
  ResolvePacket resolve = testing::ResolveToTexture(depth, kPage, kSize, kSize);
  resolve.flags = 4;  // the depth slot
  resolve.destination_fetch[3] = 0x688 << 1;  // x y z w
  for (const bool carried : {true, false}) {
    SCOPED_TRACE(carried);
    resolve.has_channel_swap = carried;
    resolve.channel_swap = carried ? 1 : 0;
    DrawPacketOwner draw = Draw(3, cover);
    draw->colorTargets[0] = other;
    draw->pixelShader = TextureSampler(0x3334);
    draw->fetchConstants[0] = resolve.destination_fetch;  // format 6: the stencil plane
    Error error;
    ASSERT_TRUE(Replay({Clear({1, 0, 0, 1}), colour, clear, resolve, draw}, error)) << error.message;
    const auto pixels = Pixels(other);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(At(pixels, 5, 9), (std::array<uint8_t, 4>{0x5A, 0, 0, 0}));
  }
}

// Resolves into the slices of a stacked texture fill the depth slices of one volume, which a draw samples through
// the 3D table: each slice holds its own resolve.
TEST_F(GameRendererTest, ResolvesIntoAStackedTextureAreSlicesOfTheVolumeADrawSamples) {
  constexpr uint32_t kPage = 0xA000;
  const SurfaceDesc other{0x4000, 0, kSize, kSize, 0x40, 0, 0, 1, 0};
  const std::vector<Vertex> cover = {{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}};
  auto into_slice = [&](uint32_t slice) { return IntoStackedSlice(Target(), kPage, slice, 6); };
  const struct Case {
    uint32_t z;
    std::array<uint8_t, 4> expected;
  } cases[] = {{0, {255, 0, 0, 255}}, {1, {0, 0, 255, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    const uint64_t key = 0x4440 + c.z;
    auto sampling = VolumeSampler(key, "at.xy, " + std::to_string(c.z));
    DrawPacketOwner draw = Draw(3, cover);
    draw->colorTargets[0] = other;
    draw->pixelShader = sampling;
    draw->fetchConstants[0] = into_slice(0).destination_fetch;
    Error error;
    ASSERT_TRUE(Replay({Clear({1, 0, 0, 1}), into_slice(0), Clear({0, 0, 1, 1}), into_slice(1), draw}, error))
        << error.message;
    const auto* volume = renderer->resources().FindTexture(HashFetchConstant(draw->fetchConstants[0]));
    ASSERT_TRUE(volume && *volume);
    EXPECT_EQ((*volume)->viewType, VK_IMAGE_VIEW_TYPE_3D);
    EXPECT_EQ((*volume)->depth, 2u);
    const auto pixels = Pixels(other);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(At(pixels, 5, 9), c.expected);
  }
}

// Depth resolves into a stacked texture are slices of one volume as well: a draw samples each slice's depth
// through the 3D table.
TEST_F(GameRendererTest, DepthResolvesIntoAStackedTextureAreSlicesOfTheVolumeADrawSamples) {
  constexpr uint32_t kPage = 0xB000;
  const SurfaceDesc depth{0x5000, 1, kSize, kSize, 100, 0, 0, 4, 0};
  const SurfaceDesc other{0x4000, 0, kSize, kSize, 0x40, 0, 0, 1, 0};
  const std::vector<Vertex> cover = {{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}};
  auto clear_depth = [&](float value) {
    ClearPacket clear;
    clear.flags = 0x30;
    clear.depth = value;
    clear.depthTarget = depth;
    return clear;
  };
  auto into_slice = [&](uint32_t slice) { return IntoStackedSlice(depth, kPage, slice, 36); };  // k_32_FLOAT
  // Depth 0.25 and 0.75 as the red channel of an RGBA8 target.
  const struct Case {
    uint32_t z;
    uint8_t red;
  } cases[] = {{0, 64}, {1, 191}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    auto sampling = VolumeSampler(0x4460 + c.z, "at.xy, " + std::to_string(c.z));
    DrawPacketOwner draw = Draw(3, cover);
    draw->colorTargets[0] = other;
    draw->pixelShader = sampling;
    draw->fetchConstants[0] = into_slice(0).destination_fetch;
    Error error;
    ASSERT_TRUE(Replay({Clear({0, 0, 0, 0}), clear_depth(0.25f), into_slice(0), clear_depth(0.75f), into_slice(1),
                        draw},
                       error))
        << error.message;
    const auto pixels = Pixels(other);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(At(pixels, 5, 9)[0], c.red);
  }
}

// A decoded stacked texture is a volume too: its layers are the depth slices the draw samples.
TEST_F(GameRendererTest, ADecodedStackedTextureIsAVolumeTheDrawSamples) {
  MakeRenderer([&](const native::TextureCapture&, LinearTexture& out, std::string&) {
    out.width = out.height = 2;
    out.slices = 2;
    out.format = 3;
    out.subresources = {{2, 2, 8, 2, 0}, {2, 2, 8, 2, 16}};
    out.data.resize(32);
    const uint32_t colours[2] = {0xFF0000FFu, 0xFFFF0000u};  // red, blue (R8G8B8A8 in memory order)
    for (size_t i = 0; i < 32; i += 4) std::memcpy(&out.data[i], &colours[i / 16], 4);
    return true;
  });
  const FetchConstant stacked{2, 0x4000 | 6 | (1u << 10), 1 | (1u << 13) | (1u << 26), 0x688 << 1, 0, 1u << 9};
  auto capture = std::make_shared<native::TextureCapture>();
  capture->serial = 1;
  const std::vector<Vertex> cover = {{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}};
  for (const uint32_t z : {0u, 1u}) {
    SCOPED_TRACE(z);
    const uint64_t key = 0x4450 + z;
    auto sampling = VolumeSampler(key, "0, 0, " + std::to_string(z));
    DrawPacketOwner draw = Draw(3, cover);
    auto d = std::const_pointer_cast<DrawPacket>(draw);
    d->pixelShader = sampling;
    d->fetchConstants[0] = stacked;
    d->textureCaptures[0] = capture;
    Error error;
    ASSERT_TRUE(Replay({Clear({0, 0, 0, 0}), draw}, error)) << error.message;
    const auto* volume = renderer->resources().FindTexture(HashFetchConstant(stacked));
    ASSERT_TRUE(volume && *volume);
    EXPECT_EQ((*volume)->viewType, VK_IMAGE_VIEW_TYPE_3D);
    EXPECT_EQ(At(Pixels(), 5, 9), z == 0 ? (std::array<uint8_t, 4>{255, 0, 0, 255})
                                          : (std::array<uint8_t, 4>{0, 0, 255, 255}));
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

// A plan the colour copy cannot carry out is refused before its destination texture is made: a depth plan (the
// depth helper's), no command buffer, a source of another format or a depth source.
TEST_F(GameRendererTest, AResolvePlanTheColourCopyCannotCarryOutIsRefused) {
  const SurfaceDesc depth{0x5000, 1, kSize, kSize, 100, 0, 0, 4, 0};
  ClearPacket clearDepth;
  clearDepth.flags = 0x30;
  clearDepth.depthTarget = depth;
  Error error;
  ASSERT_TRUE(Replay({Clear({0, 0, 0, 0}), clearDepth}, error)) << error.message;
  auto source = renderer->targets().FindSurfaceTarget(Target());
  auto depthSource = renderer->targets().FindSurfaceTarget(depth);
  ASSERT_TRUE(source && depthSource);
  ResolvePlan copy;
  copy.source = source->id;
  copy.destination = 0x52;
  copy.format = source->format;
  copy.textureExtent = copy.copyExtent = {kSize, kSize, 1};
  copy.empty = false;
  const struct {
    const char* name;
    std::function<void(ResolvePlan&)> change;
    bool command;
    std::string message;
  } cases[] = {
      {"depth plan", [](ResolvePlan& p) { p.kind = 2; }, true, "Resolve requires a color copy or MSAA operation"},
      {"no command buffer", [](ResolvePlan&) {}, false, "Resolve requires a color copy or MSAA operation"},
      {"another format", [](ResolvePlan& p) { p.format = VK_FORMAT_R16G16B16A16_SFLOAT; }, true,
       "Color resolve format differs from source"},
      {"depth source", [&](ResolvePlan& p) { p.source = depthSource->id; }, true,
       "Color resolve format differs from source"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvePlan plan = copy;
    c.change(plan);
    VkCommandBuffer cmd = device->Begin();
    ASSERT_TRUE(renderer->BeginFrame(cmd, ++frames, error, VK_NULL_HANDLE));
    EXPECT_FALSE(ExecuteResolve(ctx(), c.command ? cmd : VK_NULL_HANDLE, plan, renderer->targets(),
                                renderer->resources(), renderer->tracker(), error));
    EXPECT_EQ(error.operation, "Resolve execution");
    EXPECT_EQ(error.code, -11);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(renderer->resources().FindTexture(0x52), nullptr);
    renderer->EndFrame();
    device->SubmitAndWait();
    renderer->Retire(frames);
  }
}

// Packets the replay does not record: one on a command buffer other than the frame's, a draw without its payload
// and a swap (the frame worker keeps swaps for itself). The last two count as failed packets of their frame.
TEST_F(GameRendererTest, PacketsOutsideTheFrameOrWithoutAReplayAreRefused) {
  Error error;
  VkCommandBuffer outside = device->Begin();
  EXPECT_FALSE(renderer->RecordPacket(Clear({0, 0, 0, 0}), outside, error));
  EXPECT_EQ(error.operation, "Game renderer");
  EXPECT_EQ(error.message, "Packet command buffer differs from active submission");
  EXPECT_EQ(renderer->failedDraws, 0u);
  EXPECT_EQ(renderer->clears, 0u);
  device->SubmitAndWait();
  const struct {
    const char* name;
    RenderPacket packet;
    std::string message;
  } cases[] = {{"draw without payload", DrawPacketOwner{}, "Packet has empty draw payload"},
               {"swap", SwapPacket{}, "Resolve/presentation consumer is not integrated yet"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Replay({c.packet}, error));
    EXPECT_EQ(error.operation, "Game renderer");
    EXPECT_EQ(error.code, -3);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(renderer->failedDraws, 1u);  // the frame's
  }
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
