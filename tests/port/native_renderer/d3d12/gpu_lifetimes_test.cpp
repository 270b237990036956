// Fenced reuse of descriptor indices, the invalidation of cached texture bindings and the upload rings with their
// overflow buffer; the upload memory is checked by copying what was written through it on the device.
#include "native_renderer/d3d12/gpu_lifetimes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "d3d12_test_device.h"

namespace {

using aerolith::native::DeferredReleases;
using aerolith::native::DescriptorAllocator;
using aerolith::native::UploadAllocation;
using aerolith::native::UploadRings;
using ziv::test::ComPtr;

// Pins down how GPU resources are recycled, by exact indices, offsets and counts. The allocator
// gives fresh indices from 3 upwards, while a freed index queues with its stamp until that fence
// value has completed; two of its cases pass a null fence and set `completed` by hand, a third
// uses a real one. Upload requests go to the current ring or, if they do not fit, to an overflow
// buffer, and a replaced overflow buffer sits in the deferred releases until retired. The binding
// cache case needs no device.
constexpr uint64_t kMiB = 1024 * 1024;

TEST(DescriptorAllocatorTest, FreedIndicesComeBackInFreeOrderOnlyAfterTheirFence) {
  DescriptorAllocator allocator;
  uint64_t completed = 0;
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 3u);
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 4u);
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 5u);
  // 4 is freed before 3, so the order in which they return tells a queue from a pool sorted by
  // index.
  allocator.Free(4, /*stamp=*/7);
  allocator.Free(3, /*stamp=*/7);
  allocator.Free(2, /*stamp=*/1);  // a null view: its generation moves, it is never handed out
  EXPECT_EQ(allocator.generation(2), 1u);
  EXPECT_EQ(allocator.generation(4), 1u);
  EXPECT_EQ(allocator.generation(5), 0u);

  completed = 6;
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 6u) << "fresh while the GPU has not passed the stamp";
  completed = 7;
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 4u);
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 3u);
  // The queue is empty again, so the fresh range resumes at 7, after the 6 handed out above; had
  // index 2 been queued, it would have come back here.
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 7u);
  EXPECT_EQ(allocator.queued(), 0u);
}

TEST(DescriptorAllocatorTest, ExhaustionGivesZeroAndNeverAReservedIndex) {
  DescriptorAllocator allocator;
  uint64_t completed = 0;
  std::set<uint32_t> seen;
  // 0 is the failure value and ends the loop; the set's insert fails if an index is handed out
  // twice.
  for (uint32_t index; (index = allocator.Allocate(nullptr, completed)) != 0;) {
    ASSERT_TRUE(seen.insert(index).second);
  }
  // 3 to 32761 inclusive makes 32759 indices. With uniqueness already asserted, this count and the
  // two bounds prove that the range has no gap.
  EXPECT_EQ(seen.size(), size_t(32761 - 3 + 1));
  EXPECT_EQ(*seen.begin(), 3u);
  EXPECT_EQ(*seen.rbegin(), 32761u);
  allocator.Free(100, 1);
  EXPECT_EQ(allocator.Allocate(nullptr, completed), 0u) << "queued behind fence 1";
}

// Supplies the device, command list and fence; the descriptor case below uses it too, because it
// needs a fence that can really be signalled.
class UploadRingsTest : public ziv::test::D3D12DeviceTest {};

TEST_F(UploadRingsTest, TheFenceIsReadOnlyOnceTheFreshRangeIsUsedUp) {
  DescriptorAllocator allocator;
  uint64_t completed = 0;
  // Drains the fresh range, so that the next index can only come from the queue.
  while (allocator.Allocate(fence.Get(), completed) != 0) {
  }
  allocator.Free(500, /*stamp=*/5);
  ASSERT_EQ(fence->Signal(5), S_OK);
  EXPECT_EQ(allocator.Allocate(fence.Get(), completed), 500u);
  // `completed` is passed by reference: the allocator refreshed it from the fence, from 0 to 5, to
  // find that stamp 5 had passed.
  EXPECT_EQ(completed, 5u);
}

TEST(TextureBindingCacheTest, APageInvalidatesTheEntriesOfTexturesStartingInIt) {
  auto cache = std::make_unique<aerolith::native::TextureBindingCache>();
  struct Entry {
    size_t slot, index;
    uint32_t base_word;
    bool invalidated;
  };
  const Entry entries[] = {
      {0, 0, 0x00010000, true},   {3, 7, 0x00010ABC, true},  // low bits of the word are not part of the page
      {15, 63, 0xE000F000, true},  // 0xE0000000 + 61,440 lies 0x1000 higher in physical memory
      {5, 1, 0x00011000, false},  {9, 2, 0x8000F000, false},  // masked to 0xF000
  };
  for (const Entry& e : entries) {
    (*cache)[e.slot][e.index].fetch[aerolith::native::kFetchBaseAddressWord] = e.base_word;
    (*cache)[e.slot][e.index].binding_key = 42;
  }
  // Only the key is reset to -1; the fetch words stay as they were, for matching and non-matching
  // entries alike.
  aerolith::native::InvalidateDescriptorBindings(*cache, 0x10000);
  for (const Entry& e : entries) {
    EXPECT_EQ((*cache)[e.slot][e.index].binding_key, e.invalidated ? -1 : 42) << std::hex << e.base_word;
    EXPECT_EQ((*cache)[e.slot][e.index].fetch[aerolith::native::kFetchBaseAddressWord], e.base_word);
  }
  // -1 in place of a page address drops every binding, whatever its base word.
  aerolith::native::InvalidateDescriptorBindings(*cache, -1);
  for (const Entry& e : entries) EXPECT_EQ((*cache)[e.slot][e.index].binding_key, -1);
}

TEST_F(UploadRingsTest, RequestsThatDoNotFitTakeTheOverflowBufferForTheFrame) {
  UploadRings rings;
  DeferredReleases releases;
  ASSERT_TRUE(rings.Create(device.Get()));
  UploadAllocation a;

  // Ring 0 is current straight after Create, without a BeginFrame.
  ASSERT_TRUE(rings.Allocate(40 * kMiB, 256, 1, releases, a));
  EXPECT_EQ(a.resource, rings.ring(0));
  EXPECT_EQ(a.offset, 0u);
  ASSERT_TRUE(rings.Allocate(100 * kMiB, 256, 1, releases, a));
  EXPECT_NE(a.resource, rings.ring(0));
  EXPECT_EQ(rings.overflow_capacity(), 100 * kMiB + 256);
  ASSERT_TRUE(rings.Allocate(10 * kMiB, 256, 1, releases, a));
  EXPECT_EQ(a.resource, rings.ring(0)) << "the ring's count did not move for the request it could not take";
  EXPECT_EQ(a.offset, 40 * kMiB);
  // A second big request no longer fits the overflow buffer: a new one, the old one deferred.
  ASSERT_TRUE(rings.Allocate(90 * kMiB, 256, 1, releases, a));
  EXPECT_EQ(rings.overflow_buffers_made(), 2u);
  EXPECT_EQ(releases.size(), 1u);

  // Moving to ring 1 also gives up the second overflow buffer, which joins the first in the
  // deferred releases. The peak is 40 + 10 MiB: bytes served from overflow buffers do not count
  // towards it.
  rings.BeginFrame(1, 2, releases);
  EXPECT_EQ(rings.overflow_capacity(), 0u);
  EXPECT_EQ(releases.size(), 2u);
  EXPECT_EQ(rings.peak(), 50 * kMiB);
  // Exactly the ring's remaining bytes fit; one more goes to a fresh overflow buffer of the minimum size.
  ASSERT_TRUE(rings.Allocate(aerolith::native::kUploadRingBytes - 64, 64, 2, releases, a));
  EXPECT_EQ(a.resource, rings.ring(1));
  ASSERT_TRUE(rings.Allocate(64, 64, 2, releases, a));
  EXPECT_EQ(a.resource, rings.ring(1));
  ASSERT_TRUE(rings.Allocate(1, 64, 2, releases, a));
  EXPECT_NE(a.resource, rings.ring(1));
  EXPECT_EQ(rings.overflow_capacity(), aerolith::native::kMinimumOverflowBytes);
  // Both deferred buffers go at value 2; the overflow buffer made since BeginFrame is still in use
  // and was never on the list.
  releases.Retire(2);
  EXPECT_EQ(releases.size(), 0u);
}

TEST_F(UploadRingsTest, WhatIsWrittenThroughAnAllocationReachesTheGpuAtItsAddress) {
  UploadRings rings;
  DeferredReleases releases;
  ASSERT_TRUE(rings.Create(device.Get()));
  UploadAllocation skipped, ring_part, overflow_part;
  // Leaves the ring at byte 100, so the next request must be rounded up to its alignment, 256, to
  // pass.
  ASSERT_TRUE(rings.Allocate(100, 1, 1, releases, skipped));
  ASSERT_TRUE(rings.Allocate(256, 256, 1, releases, ring_part));
  EXPECT_EQ(ring_part.offset, 256u);
  // A whole ring's worth cannot fit behind the 512 bytes already taken, which forces the overflow
  // buffer.
  ASSERT_TRUE(rings.Allocate(aerolith::native::kUploadRingBytes, 256, 1, releases, overflow_part));
  std::vector<uint8_t> expected(512);
  // 7 is odd, so any 256 consecutive bytes all differ and a copy from a shifted offset would show.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i * 7 + 3);
  std::memcpy(ring_part.cpu, expected.data(), 256);
  std::memcpy(overflow_part.cpu, expected.data() + 256, 256);

  // The CPU cannot map a default heap buffer, so its contents can only come from the GPU copies
  // out of the two allocations.
  ComPtr<ID3D12Resource> target = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 512, D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyBufferRegion(target.Get(), 0, ring_part.resource, ring_part.offset, 256);
  list->CopyBufferRegion(target.Get(), 256, overflow_part.resource, overflow_part.offset, 256);
  auto to_read =
      CD3DX12_RESOURCE_BARRIER::Transition(target.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
  list->ResourceBarrier(1, &to_read);
  EXPECT_EQ(ReadBuffer(target.Get(), D3D12_RESOURCE_STATE_COMMON), expected);
  EXPECT_EQ(ring_part.gpu, rings.ring(0)->GetGPUVirtualAddress() + 256);
}

}  // namespace
