#include <gtest/gtest.h>

#include <vector>

#include "base/memory.h"

namespace {

struct Report {
  uint32_t start, length;
  bool exact;
};
// Callbacks of CPU writes run inside the fault handler: record without allocating.
struct Reports {
  Report items[8];
  size_t count = 0;
  size_t size() const { return count; }
  void clear() { count = 0; }
  const Report& operator[](size_t i) const { return items[i]; }
};
std::pair<uint32_t, uint32_t> Record(void* context, uint32_t start, uint32_t length, bool exact) {
  auto* reports = static_cast<Reports*>(context);
  if (reports->count < 8) reports->items[reports->count++] = {start, length, exact};
  return {start, length};
}

TEST(PhysicalWriteWatch, EveryViewFaultsOnceThenWritesThrough) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  Reports reports;
  void* handle = memory.RegisterPhysicalMemoryInvalidationCallback(Record, &reports);
  ASSERT_NE(handle, nullptr);
  uint32_t page = ziv::memory::page_size();
  // The physical base and the three guest windows all reach the same page (each pointer is where physical
  // address 0 lies in that view; the 0xE0000000 window starts 0x1000 into physical memory).
  using ziv::memory::Memory;
  uint8_t* views[] = {memory.TranslatePhysical(0), memory.TranslateVirtual(0xA0000000u),
                      memory.TranslateVirtual(0xC0000000u),
                      memory.TranslateVirtual(0xE0000000u) - Memory::PhysicalAddress(0xE0000000u)};
  for (uint8_t* view : views) {
    reports.clear();
    memory.EnablePhysicalMemoryAccessCallbacks(5 * page + 10, 1, true, false);
    EXPECT_EQ(view[5 * page + 3], memory.TranslatePhysical(0)[5 * page + 3]) << "reads never fault";
    view[5 * page + 3] = 0x42;
    view[5 * page + 4] = 0x43;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].start, 5 * page);
    EXPECT_EQ(reports[0].length, page);
    EXPECT_FALSE(reports[0].exact);
    EXPECT_EQ(memory.TranslatePhysical(0)[5 * page + 3], 0x42);
  }
  // Host writers report exact ranges and leave the pages writable.
  reports.clear();
  memory.EnablePhysicalMemoryAccessCallbacks(0x100000, 2 * page, true, false);
  memory.TriggerPhysicalMemoryCallbacks(0x100010, 8);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].start, 0x100010u);
  EXPECT_EQ(reports[0].length, 8u);
  EXPECT_TRUE(reports[0].exact);
  memory.TranslatePhysical(0)[0x100010] = 1;
  EXPECT_EQ(reports.size(), 1u);
  // Notifications off arm nothing; an unregistered callback hears nothing.
  memory.EnablePhysicalMemoryAccessCallbacks(0x200000, page, false, false);
  memory.TranslatePhysical(0)[0x200000] = 1;
  memory.UnregisterPhysicalMemoryInvalidationCallback(handle);
  memory.EnablePhysicalMemoryAccessCallbacks(0x300000, page, true, false);
  memory.TranslatePhysical(0)[0x300000] = 1;
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
