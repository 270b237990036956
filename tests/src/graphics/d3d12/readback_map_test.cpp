#include "graphics/d3d12/readback_map.h"

#include <gtest/gtest.h>

#include <map>

namespace ziv::graphics::d3d12 {
namespace {

TEST(ReadbackMapTest, BufferSizesAreRoundedInSteps) {
  struct Case {
    uint32_t total;
    uint64_t size;
  };
  const Case cases[] = {{1, 0x40000},       {300000, 524288},      {0x100000 - 1, 0x100000},    {0x100000, 0x100000},
                        {3000000, 3145728}, {0x400000, 0x1000000}, {0xFFFFFFFF, 0x100000000ull}};
  for (const Case& c : cases) {
    EXPECT_EQ(MemExportReadbackBufferSize(c.total), c.size) << c.total;
  }
}

struct Entry {
  uint64_t last_used_frame;
};

TEST(ReadbackMapTest, TrimKeepsAtMost256EntriesAndDropsOldOnesFromTheFront) {
  std::map<uint64_t, Entry> map;
  for (uint64_t key = 0; key < 300; ++key) map[key] = {1000};
  size_t released = 0;
  auto release = [&](Entry&) { ++released; };
  TrimReadbackBufferMap(map, 1000, release);
  EXPECT_EQ(map.size(), 256u);
  EXPECT_EQ(map.begin()->first, 44u) << "the first 44 in map order go, whatever their age";
  EXPECT_EQ(released, 44u);

  // Old entries go from the front up to the first one still in use.
  map.clear();
  map[1] = {10};
  map[2] = {39};
  map[3] = {40};
  map[4] = {5};
  TrimReadbackBufferMap(map, 100, release);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, 3u);

  // Below frame 60 nothing is too old.
  map = {{1, {0}}};
  TrimReadbackBufferMap(map, 59, release);
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace ziv::graphics::d3d12
