// Draws of the bindless ABI on the recording dispatch table, with a resource store over fake host memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "graphics/vulkan/global_draw_bindings.h"
#include "recording_device.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::RecordingDevice;

// Checks how draws are packed into blocks of records, which packets are refused, and when the
// texture fetch cache hits. The fixture opens submission 1 on the store and then on the bindings;
// a test uploads the buffers and textures a packet names, calls PrepareDraw with the same serial,
// and looks at the returned reference, the error message or the running statistics. The constant
// built here serves both as upload key and as the draw's binding, so a texture is found only if it
// was uploaded under the constant the packet carries.
FetchConstant Texture2D(uint32_t address) {
  FetchConstant f{};
  f[0] = 2 | 0xFC;  // gamma
  f[1] = address;
  // Dimension field 1 means two-dimensional. Word 2 stays zero, and since sizes are stored minus
  // one that reads as 1 x 1, the size UploadTexture makes.
  f[5] = 1u << 9;
  return f;
}

class GlobalDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hit and miss counts below need the fetch cache on, and a value starting with 0 inherited
    // from the caller's environment would turn it off.
    unsetenv("KX_VULKAN_TEXTURE_BINDING_CACHE");
    ASSERT_TRUE(bindings.Initialize(error)) << error.message;
    Begin(1);
  }
  // The store must have begun the submission before its dummies are made, and the bindings come
  // last because they are handed the store. An ASSERT here leaves only this helper, but a fatal
  // failure during SetUp still keeps the test body from running.
  void Begin(uint64_t serial) {
    ASSERT_TRUE(store.BeginSubmission(cmd, serial, error)) << error.message;
    ASSERT_TRUE(store.EnsureDummyResources(error)) << error.message;
    ASSERT_TRUE(bindings.BeginSubmission(store, serial, error)) << error.message;
  }
  void UploadTexture(const FetchConstant& f, uint64_t version = 1) {
    LinearTexture t;
    t.width = t.height = 1;
    t.format = 3;
    t.subresources = {{1, 1, 4, 1, 0}};
    t.data.assign(4, 9);
    // Keyed by the hash of the whole constant, so changing a single word of it names a different
    // texture.
    ASSERT_TRUE(store.UploadTexture(HashFetchConstant(f), t, version, error)) << error.message;
  }
  // A draw that passes every check once buffer 500 exists: stream 3 starts at byte 16 and the
  // metadata offset 20 lies behind that start. The refusal tests each spoil one thing in it.
  DrawPacket Draw() {
    DrawPacket p;
    p.streams = {{3, 16, 0, 32, 500}};
    p.vertexMetadata[0] = {3, 20, 0, 0x2C23A5};
    return p;
  }
  // Declared first so that it is destroyed last: the store and the bindings are both built on its
  // context.
  RecordingDevice device;
  ResourceStore store{*device.context};
  GlobalDrawBindings bindings{*device.context};
  // No command buffer is allocated; the handle is a made-up number that is only passed along.
  VkCommandBuffer cmd = reinterpret_cast<VkCommandBuffer>(0x77);
  Error error;
};

TEST_F(GlobalDrawTest, DummiesOccupySlotZeroAndDrawsFillBlocksOf128) {
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(256, 1), 1, error));
  const FetchConstant f = Texture2D(0x1000);
  UploadTexture(f);
  DrawPacket p = Draw();
  p.fetchConstants[7] = f;
  auto vs = std::make_shared<ShaderConstants>();
  (*vs)[0] = 0x42;
  p.vertexConstantsShared = vs;
  std::vector<uint64_t> references;
  bindings.SetProfiling(true);
  // One draw more than a block holds, to see the step into the second block.
  for (int i = 0; i < 129; ++i) {
    uint64_t reference = 0;
    ASSERT_TRUE(bindings.PrepareDraw(p, store, 1, reference, error)) << error.message;
    references.push_back(reference);
  }
  // The low 32 bits are the draw's index within its block, the high 32 bits tell the blocks apart.
  // Draw 127 is the last of the first block, and draw 128 starts again at 0.
  EXPECT_EQ(references[0] & 0xFFFFFFFF, 0u);
  EXPECT_EQ(references[127] & 0xFFFFFFFF, 127u);
  EXPECT_EQ(references[128] & 0xFFFFFFFF, 0u);  // the 129th opens a second block
  EXPECT_NE(references[128] >> 32, references[0] >> 32);
  EXPECT_EQ(bindings.statistics().blocks, 2u);
  EXPECT_EQ(bindings.statistics().draws, 129u);
  // Only the first draw has to look the texture up; the other 128 carry the same constant in slot
  // 7 and hit.
  EXPECT_EQ(bindings.statistics().fetchMisses, 1u);
  EXPECT_EQ(bindings.statistics().fetchHits, 128u);
  uint64_t profiled = 0;
  for (uint64_t t : bindings.stageTimers()) profiled += t;
  EXPECT_GT(profiled, 0u);
  // The last draw's record and blocks, read back through the records range the reference names.
  const auto& writes = device.writes;
  // Searches from the newest write backwards for binding 1 at the array element given by the
  // reference's high half, with the full records range. Finding it shows that this half is a
  // descriptor array index.
  const auto records = std::find_if(writes.rbegin(), writes.rend(), [&](const testing::RecordedWrite& w) {
    return w.binding == 1 && w.element == uint32_t(references[128] >> 32) && w.range == GlobalDrawBindings::kRecordsBytes;
  });
  ASSERT_NE(records, writes.rend());
}

TEST_F(GlobalDrawTest, StreamAndLayoutRefusals) {
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(256, 1), 1, error));
  uint64_t reference = 0;
  DrawPacket duplicate = Draw();
  duplicate.streams.push_back({3, 0, 0, 16, 500});
  EXPECT_FALSE(bindings.PrepareDraw(duplicate, store, 1, reference, error));
  EXPECT_EQ(error.message, "Invalid or duplicate global vertex stream");
  DrawPacket inlineDraw = Draw();
  inlineDraw.inlineVertices = 1;
  inlineDraw.inlineVertexBufferId = 600;
  inlineDraw.vertexElements = std::vector<VertexElement>{{1, 0, 0x2C23A5, 5, 0}};
  // Inline vertices are stored as a transient under the packet's buffer id with bit 63 set, which
  // keeps them apart from an ordinary buffer 600.
  ASSERT_NE(store.UploadTransient(600 | (1ull << 63), std::vector<uint8_t>(64, 0), 0, error), nullptr);
  EXPECT_TRUE(bindings.PrepareDraw(inlineDraw, store, 1, reference, error)) << error.message;  // inline: stream 0
  DrawPacket missing = Draw();
  // The same element list the inline draw was accepted with; this draw offers stream 3 only, so it
  // is refused.
  missing.vertexElements = std::vector<VertexElement>{{1, 0, 0x2C23A5, 5, 0}};
  EXPECT_FALSE(bindings.PrepareDraw(missing, store, 1, reference, error));
  EXPECT_EQ(error.message, "Global vertex layout references a missing stream");
  DrawPacket below = Draw();
  // Byte 8 lies before the stream's start at 16.
  below.vertexMetadata[0].offset = 8;
  EXPECT_FALSE(bindings.PrepareDraw(below, store, 1, reference, error));
  EXPECT_EQ(error.message, "Vertex metadata references an invalid stream offset");
  DrawPacket far = Draw();
  // The base of 300 is past the 256 bytes of buffer 500. The metadata offset moves along to 320,
  // otherwise the check for offsets before the base would answer first.
  far.streams[0].baseOffset = 300;
  far.vertexMetadata[0].offset = 320;
  EXPECT_FALSE(bindings.PrepareDraw(far, store, 1, reference, error));
  EXPECT_EQ(error.message, "Global vertex stream offset exceeds buffer");
  DrawPacket untextured = Draw();
  untextured.fetchConstants[0] = Texture2D(0x9999);
  EXPECT_FALSE(bindings.PrepareDraw(untextured, store, 1, reference, error));
  EXPECT_EQ(error.message, "Texture has no upload or resolve");
  // A sound packet, refused only because serial 2 is not the submission that was begun.
  EXPECT_FALSE(bindings.PrepareDraw(Draw(), store, 2, reference, error));
  EXPECT_EQ(error.message, "Draw differs from global recording submission");
}

TEST_F(GlobalDrawTest, FetchCacheKeepsTwoTexturesPerSlotAndMissesOnANewObject) {
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(256, 1), 1, error));
  const FetchConstant a = Texture2D(0x1000), b = Texture2D(0x2000), c = Texture2D(0x3000);
  for (const auto& f : {a, b, c}) UploadTexture(f);
  uint64_t reference = 0;
  auto drawWith = [&](const FetchConstant& f) {
    DrawPacket p = Draw();
    // Always slot 0, so that the three textures compete for the same two cache entries.
    p.fetchConstants[0] = f;
    EXPECT_TRUE(bindings.PrepareDraw(p, store, 1, reference, error)) << error.message;
  };
  drawWith(a);
  drawWith(b);
  drawWith(a);
  drawWith(b);
  // The first a and the first b miss; the second round finds both still held.
  EXPECT_EQ(bindings.statistics().fetchMisses, 2u);
  EXPECT_EQ(bindings.statistics().fetchHits, 2u);
  drawWith(c);  // evicts a
  drawWith(a);
  // Two misses from the first round, one for c, and one for a, whose entry c had taken.
  EXPECT_EQ(bindings.statistics().fetchMisses, 4u);
  UploadTexture(b, 2);  // same bytes, another texture object under the key
  drawWith(b);
  EXPECT_EQ(bindings.statistics().fetchMisses, 5u);
}

TEST(GlobalDrawBindingsSwitch, AZeroFirstCharacterTurnsTheFetchCacheOff) {
  // The second and third characters are letters, so the result depends on the leading digit alone.
  // It is set before the bindings are constructed and initialised.
  setenv("KX_VULKAN_TEXTURE_BINDING_CACHE", "0ff", 1);
  RecordingDevice device;
  GlobalDrawBindings bindings(*device.context);
  Error error;
  ASSERT_TRUE(bindings.Initialize(error));
  EXPECT_FALSE(bindings.fetchCacheEnabled());
  unsetenv("KX_VULKAN_TEXTURE_BINDING_CACHE");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
