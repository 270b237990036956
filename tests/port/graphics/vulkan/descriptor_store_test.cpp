// The descriptor cache of the per-draw ABI on the recording dispatch table: hits, pruning, stale entries, pages
// and arena-slice streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "graphics/vulkan/descriptor_store.h"
#include "recording_device.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::RecordingDevice;

class DescriptorCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(descriptors.Initialize(error)) << error.message; }
  // One draw with a 2D texture of key `key` (uploaded when new) in slot 0 and buffer `stream` as stream 0.
  bool Draw(uint64_t serial, uint32_t textureAddress, uint64_t stream = 500) {
    if (store.recordingSerial() != serial && !store.BeginSubmission(cmd, serial, error)) return false;
    if (!store.EnsureDummyResources(error)) return false;
    DrawPacket p;
    FetchConstant f{};
    f[0] = 2;
    f[1] = textureAddress;
    f[5] = 1u << 9;
    p.fetchConstants[0] = f;
    p.fetchConstants[1] = f;  // two slots with the same filter bits share one sampler
    if (!store.FindTexture(HashFetchConstant(f))) {
      LinearTexture t;
      t.width = t.height = 1;
      t.format = 3;
      t.subresources = {{1, 1, 4, 1, 0}};
      t.data.assign(4, 1);
      if (!store.UploadTexture(HashFetchConstant(f), t, 1, error)) return false;
    }
    p.streams = {{0, 0, 0, 16, stream}};
    DrawConstantBlock block;
    DescriptorRemap remap;
    if (!PlanDrawBindings(p, block, remap, error, 3)) return false;
    BufferSlice constants;
    if (!store.MapTransient(kDrawConstantBlockSize, constants, error)) return false;
    DrawDescriptorSets sets;
    return descriptors.BindDrawDescriptors(remap, p.fetchConstants, store, serial, constants, sets, error);
  }
  void Complete(uint64_t serial) {
    store.Retire(serial);
    descriptors.Retire(serial);
  }
  RecordingDevice device;
  ResourceStore store{*device.context};
  DescriptorStore descriptors{*device.context};
  VkCommandBuffer cmd = reinterpret_cast<VkCommandBuffer>(0x77);
  Error error;
};

TEST_F(DescriptorCacheTest, RepeatsHitAndOldEntriesArePruned) {
  ASSERT_TRUE(store.BeginSubmission(cmd, 4, error));
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(64, 0), 1, error));
  ASSERT_TRUE(Draw(4, 0x10)) << error.message;  // A
  ASSERT_TRUE(Draw(4, 0x11)) << error.message;  // B
  ASSERT_TRUE(Draw(4, 0x11)) << error.message;
  EXPECT_EQ(descriptors.statistics().built, 2u);
  EXPECT_EQ(descriptors.statistics().hits, 1u);
  Complete(4);
  ASSERT_TRUE(Draw(5, 0x11));  // B used again at 5
  Complete(5);
  ASSERT_TRUE(Draw(8, 0x12));  // a prune at 8: nothing old enough
  Complete(8);
  EXPECT_EQ(descriptors.statistics().evicted, 0u);
  ASSERT_TRUE(Draw(12, 0x13));  // a prune at 12: A (8 serials ago) goes, B (7 ago) stays
  Complete(12);
  EXPECT_EQ(descriptors.statistics().evicted, 1u);
  EXPECT_EQ(descriptors.statistics().entries, 3u);
  const uint64_t hits = descriptors.statistics().hits;
  ASSERT_TRUE(Draw(13, 0x11));
  EXPECT_EQ(descriptors.statistics().hits, hits + 1);
  Complete(13);
}

TEST_F(DescriptorCacheTest, AnEntryOverADeadStreamIsFoundStaleAndSliceStreamsGetASetPerDraw) {
  ASSERT_TRUE(store.BeginSubmission(cmd, 1, error));
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(64, 0), 1, error));
  const BufferResource* first = store.FindBuffer(500)->get();
  ASSERT_TRUE(Draw(1, 0x10));
  Complete(1);
  // Two new versions: the first frees the entry's stream object, the second is made in its memory. The entry's
  // identity (object addresses) then matches again, and only its expired weak reference tells it is stale.
  ASSERT_TRUE(store.BeginSubmission(cmd, 2, error));
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(64, 1), 2, error));
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(64, 2), 3, error));
#if defined(__SANITIZE_ADDRESS__)
  if (store.FindBuffer(500)->get() != first) GTEST_SKIP() << "the sanitizer's quarantine keeps the freed stream's address from reuse";
#endif
  ASSERT_EQ(store.FindBuffer(500)->get(), first) << "the allocator did not reuse the freed stream's memory";
  const uint64_t built = descriptors.statistics().built;
  const uint64_t entries = descriptors.statistics().entries;
  ASSERT_TRUE(Draw(2, 0x10)) << error.message;
  EXPECT_EQ(descriptors.statistics().hits, 0u);
  EXPECT_EQ(descriptors.statistics().built, built + 1);
  EXPECT_EQ(descriptors.statistics().entries, entries);  // the stale entry left the cache, the rebuilt one took its place
  ASSERT_TRUE(Draw(2, 0x10));
  EXPECT_EQ(descriptors.statistics().hits, 1u);  // the rebuilt entry is the one found now

  // Streams in transient memory (a slice per draw, as inline vertices are): the texture and sampler sets are
  // cached as for any draw, and each draw gets a stream set of its own that names its slice.
  std::vector<std::shared_ptr<BufferResource>> slices;
  for (uint64_t id : {900, 901}) {
    slices.push_back(store.UploadTransient(id, std::vector<uint8_t>(64, uint8_t(id)), 0, error));
    ASSERT_NE(slices.back(), nullptr);
    device.writes.clear();
    ASSERT_TRUE(Draw(2, 0x10, id)) << error.message;
    const bool named = std::any_of(device.writes.begin(), device.writes.end(), [&](const testing::RecordedWrite& w) {
      return w.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && w.element == 0 && w.buffer == slices.back()->buffer &&
             w.offset == slices.back()->offset && w.range == slices.back()->size;
    });
    EXPECT_TRUE(named) << id;
  }
  EXPECT_EQ(descriptors.statistics().built, built + 2);
  EXPECT_EQ(descriptors.statistics().hits, 2u);
  EXPECT_EQ(descriptors.statistics().entries, entries + 1);
  EXPECT_EQ(descriptors.statistics().streamSets, 2u);
  Complete(2);
}

TEST_F(DescriptorCacheTest, The65thEntryOpensANewPage) {
  ASSERT_TRUE(store.BeginSubmission(cmd, 1, error));
  ASSERT_TRUE(store.UploadBuffer(500, std::vector<uint8_t>(64, 0), 1, error));
  for (uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(Draw(1, 0x100 + i)) << error.message;
  EXPECT_EQ(descriptors.pageCount(), 1u);
  ASSERT_TRUE(Draw(1, 0x200));
  EXPECT_EQ(descriptors.pageCount(), 2u);
  Complete(1);
}

TEST_F(DescriptorCacheTest, RefusalsBeforeAnyWork) {
  ASSERT_TRUE(store.BeginSubmission(cmd, 1, error));
  DescriptorRemap remap;
  std::array<FetchConstant, 32> fetch{};
  DrawDescriptorSets sets;
  BufferSlice constants;
  ASSERT_TRUE(store.MapTransient(kDrawConstantBlockSize, constants, error));
  EXPECT_FALSE(descriptors.BindDrawDescriptors(remap, fetch, store, 2, constants, sets, error));
  EXPECT_EQ(error.message, "Missing layouts or recording submission");
  for (uint32_t i = 0; i < 32; ++i) remap.samplerMap[i] = i;
  remap.slotWords[3] = 1u << 5;
  EXPECT_FALSE(descriptors.BindDrawDescriptors(remap, fetch, store, 1, constants, sets, error));
  EXPECT_EQ(error.message, "Descriptor index was not remapped into the draw arrays");
  remap.slotWords[3] = 0;
  constants.size = 4096;
  EXPECT_FALSE(descriptors.BindDrawDescriptors(remap, fetch, store, 1, constants, sets, error));
  EXPECT_EQ(error.message, "Constant block is missing or has the wrong size");
  Complete(1);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
