/*
 * Tests the page bookkeeping of guest heaps without running guest code. The small-heap tests
 * allocate, release and query on a 16-page heap and compare exact addresses, so every expected
 * value depends on the allocations made earlier in the same test. The last test builds the full
 * guest memory and checks that allocations through one physical window block the same pages in
 * another, with both windows reaching the same bytes.
 */
#include "memory/heap.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/memory.h"

namespace {

using namespace ziv::memory;

// Queries report this same value as the state of pages allocated with it, so the tests compare
// region states against it directly.
constexpr uint32_t kType = kMemoryAllocationReserve | kMemoryAllocationCommit;
constexpr uint32_t kRW = kMemoryProtectRead | kMemoryProtectWrite;

// A heap of 16 pages of 4 KiB at 0x10000000; its host memory is never touched.
class SmallHeapTest : public ::testing::Test {
 protected:
  VirtualHeap heap{HeapType::kGuestVirtual, nullptr, 0x10000000, 0x10000, 0x1000};

  // A failed allocation is recorded without ending the test, because EXPECT_TRUE is not fatal; the
  // caller then sees whatever address the heap left, starting from 0.
  uint32_t Alloc(uint32_t size, uint32_t alignment, bool top_down) {
    uint32_t address = 0;
    EXPECT_TRUE(heap.Alloc(size, alignment, kType, kRW, top_down, &address));
    return address;
  }
  // The regions from the heap base, as (base, size, state) in order.
  std::vector<std::vector<uint32_t>> Regions() {
    std::vector<std::vector<uint32_t>> regions;
    HeapAllocationInfo info;
    // Each step jumps to the end of the region just reported. The walk ends when the query fails
    // at 0x10010000, the first address past the heap.
    for (uint32_t at = heap.heap_base(); heap.QueryRegionInfo(at, &info); at = info.base_address + info.region_size) {
      regions.push_back({info.base_address, info.region_size, info.state});
    }
    return regions;
  }
};

TEST_F(SmallHeapTest, AllocatesLowestOrHighestAlignedFreeBlock) {
  EXPECT_EQ(Alloc(0x1000, 0, false), 0x10000000u);
  // 0x1800 bytes take two pages, 0x10001000 to 0x10002FFF.
  EXPECT_EQ(Alloc(0x1800, 0, false), 0x10001000u) << "sizes round up to pages";
  // The next free page is 0x10003000, but alignment moves the block to 0x10004000 and leaves a
  // one-page hole that the range allocation below fills.
  EXPECT_EQ(Alloc(0x1000, 0x4000, false), 0x10004000u) << "aligned";
  EXPECT_EQ(Alloc(0x1000, 0, true), 0x1000F000u) << "top-down";
  // Below the page at 0x1000F000, the highest 0x4000-aligned start with room for two pages is
  // 0x1000C000, so page 0x1000E000 stays free.
  EXPECT_EQ(Alloc(0x2000, 0x4000, true), 0x1000C000u);

  uint32_t address = 0;
  EXPECT_TRUE(heap.AllocRange(0x10003000, 0x10007FFF, 0x1000, 0, kType, kRW, false, &address));
  EXPECT_EQ(address, 0x10003000u);
  EXPECT_FALSE(heap.AllocRange(0x10004000, 0x10005FFF, 0x3000, 0, kType, kRW, false, &address))
      << "does not fit in the range";
  // The address held 0x10003000 from the call before, so this shows that a failed allocation
  // resets it to 0.
  EXPECT_EQ(address, 0u);

  // Neighbouring allocations stay separate regions even with equal state, as at 0x10003000 and
  // 0x10004000, while adjacent free pages merge into one.
  EXPECT_EQ(Regions(), (std::vector<std::vector<uint32_t>>{{0x10000000, 0x1000, kType},
                                                          {0x10001000, 0x2000, kType},
                                                          {0x10003000, 0x1000, kType},
                                                          {0x10004000, 0x1000, kType},
                                                          {0x10005000, 0x7000, 0},
                                                          {0x1000C000, 0x2000, kType},
                                                          {0x1000E000, 0x1000, 0},
                                                          {0x1000F000, 0x1000, kType}}));
}

TEST_F(SmallHeapTest, ReleaseFreesWholeAllocationsOnly) {
  uint32_t a = Alloc(0x3000, 0, false);
  uint32_t size = 0;
  EXPECT_FALSE(heap.Release(a + 0x1000)) << "not the start of an allocation";
  EXPECT_TRUE(heap.Release(a, &size));
  EXPECT_EQ(size, 0x3000u);
  EXPECT_FALSE(heap.Release(a)) << "already free";
  // This asks for all 16 pages at once, so it would fail if even one page were still taken.
  EXPECT_EQ(Alloc(0x10000, 0, false), 0x10000000u) << "the whole heap is free again";
}

TEST_F(SmallHeapTest, QueryReportsTheAllocationAroundAnAddress) {
  uint32_t a = Alloc(0x3000, 0, false);
  HeapAllocationInfo info;
  ASSERT_TRUE(heap.QueryRegionInfo(a + 0x1234, &info));
  // The address is rounded down to its page, 0x1234 to 0x1000. The region runs from there to the
  // end of the allocation, 0x3000 - 0x1000 = 0x2000 bytes, while the allocation fields still
  // describe the whole block.
  EXPECT_EQ(info.base_address, a + 0x1000);
  EXPECT_EQ(info.allocation_base, a);
  EXPECT_EQ(info.allocation_size, 0x3000u);
  EXPECT_EQ(info.region_size, 0x2000u);
  EXPECT_EQ(info.state, kType);
  EXPECT_EQ(info.protect, kRW);
  EXPECT_FALSE(heap.QueryRegionInfo(0x10010000, &info)) << "outside the heap";
}

TEST(GuestHeaps, PhysicalWindowsShareThePhysicalPages) {
  Memory memory;
  ASSERT_TRUE(memory.Initialize());
  auto* window64k = static_cast<PhysicalHeap*>(memory.LookupHeapByType(true, 0x10000));
  auto* window4k = static_cast<PhysicalHeap*>(memory.LookupHeapByType(true, 0x1000));
  auto* window16m = static_cast<PhysicalHeap*>(memory.LookupHeapByType(true, 0x1000000));
  ASSERT_NE(window64k, nullptr);
  EXPECT_EQ(window64k->heap_base(), 0xA0000000u);
  EXPECT_EQ(window4k->heap_base(), 0xE0000000u);
  EXPECT_EQ(window16m->heap_base(), 0xC0000000u);
  EXPECT_EQ(memory.LookupHeapByType(false, 0x1000)->heap_base(), 0x00000000u);
  EXPECT_EQ(memory.LookupHeapByType(false, 0x10000)->heap_base(), 0x40000000u);
  EXPECT_EQ(memory.LookupHeapByType(true, 0x2000), nullptr);
  EXPECT_EQ(memory.LookupHeap(0xE0001234), window4k);
  EXPECT_EQ(memory.LookupHeap(0xE0001234)->host_address_offset(), 0u) << "the window's shift is in the mapping";
  EXPECT_EQ(memory.LookupHeap(0x82000000)->heap_base(), 0x80000000u);
  EXPECT_EQ(memory.LookupHeap(0x7F000000), nullptr);

  uint32_t a = 0, e = 0;
  // The order matters: this block takes physical 0x0 to 0xFFFF first, which pushes the 4 KiB
  // allocation below up to physical 0x10000.
  ASSERT_TRUE(window64k->Alloc(0x10000, 0, kType, kRW, false, &a));
  ASSERT_TRUE(window4k->Alloc(0x1000, 0, kType, kRW, false, &e));
  EXPECT_EQ(a, 0xA0000000u);
  EXPECT_EQ(e, 0xE000F000u) << "physical 0x0-0xFFFF is taken through the other window; the window starts at 0x1000";
  EXPECT_EQ(window4k->GetPhysicalAddress(e), 0x10000u);
  // The window's first byte is physical 0x1000, so an offset of 0xF000 in it gives physical
  // 0x10000.
  EXPECT_EQ(window4k->GetPhysicalAddress(0xE0000000), 0x1000u);

  // The same physical byte through both windows and the physical base.
  *window4k->TranslateRelative(e) = 0x5A;
  // The 0xA0000000 window starts at physical 0, so physical 0x10000 is 0xA0010000 there.
  EXPECT_EQ(*memory.TranslateVirtual(0xA0010000), 0x5A);
  EXPECT_EQ(memory.physical_membase()[0x10000], 0x5A);

  HeapAllocationInfo info;
  ASSERT_TRUE(memory.GetPhysicalHeap()->QueryRegionInfo(0, &info));
  EXPECT_EQ(info.region_size, 0x10000u);
  EXPECT_NE(info.state, 0u);
  ASSERT_TRUE(window64k->Release(a));
  ASSERT_TRUE(memory.GetPhysicalHeap()->QueryRegionInfo(0, &info));
  EXPECT_EQ(info.state, 0u) << "released in the physical heap too";
  // The free region still ends at 0x10000, because the page there belongs to the allocation made
  // through the other window.
  EXPECT_EQ(info.region_size, 0x10000u);
}

}  // namespace
