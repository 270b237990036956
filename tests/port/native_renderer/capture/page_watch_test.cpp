// The page write watch: which pages a write stamps, which ranges then count as written, and its registration with
// real guest memory.
#include "native_renderer/capture/page_watch.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/memory.h"

namespace {

using aerolith::native::PageWriteWatch;

// Pages are 4 KiB, so a 4-byte write at 0x1FFE ends at 0x2001 and touches pages 1 and 2. Precision
// stops at the page: a write at 0x1010 also marks 0x1FF0 as written.
TEST(PageWriteWatch, AWriteStampsItsPagesAndRangesOverThemCountAsWritten) {
  const struct Case {
    const char* name;
    uint32_t write, length;
    uint32_t range, size;
    bool written;
  } cases[] = {
      {"same page", 0x1010, 4, 0x1FF0, 4, true},
      {"a write of length 0 still stamps its page", 0x1010, 0, 0x1000, 1, true},
      {"the neighbouring page is not stamped", 0x1010, 4, 0x2000, 0x100, false},
      {"a write across two pages stamps both", 0x1FFE, 4, 0x2000, 1, true},
      {"a range given in the 0xA0000000 window", 0x5000, 8, 0xA0005000, 8, true},
      {"the last page is clamped, not wrapped", 0x1FFFF000, 0x10000, 0x1FFFF000, 0x1000, true},
      {"a write past physical memory stamps nothing", 0x20000000, 0x1000, 0x0, 0x1000, false},
      {"an empty range is never written", 0x1010, 4, 0x1000, 0, false},
  };
  for (const Case& c : cases) {
    // A fresh watch for each row keeps stamps left by an earlier row from satisfying a later one.
    PageWriteWatch watch;
    ASSERT_FALSE(watch.Start(nullptr)) << "no memory, no registration; the table is made";
    ASSERT_TRUE(watch.allocated());
    const uint32_t before = watch.generation();
    watch.NoteWrite(c.write, c.length);
    // The generation advances once per call, even for the row whose write lies past physical
    // memory and stamps no page.
    EXPECT_EQ(watch.generation(), before + 1) << c.name;
    EXPECT_EQ(watch.RangeWrittenSince(c.range, c.size, before), c.written) << c.name;
    EXPECT_FALSE(watch.RangeWrittenSince(c.range, c.size, watch.generation())) << c.name << ": not since the write";
  }
}

TEST(PageWriteWatch, GuestWritesToArmedPagesReachTheWatchUntilItStops) {
  auto memory = std::make_unique<ziv::memory::Memory>();
  ASSERT_TRUE(memory->Initialize());
  PageWriteWatch watch;
  ASSERT_TRUE(watch.Start(memory.get()));
  EXPECT_TRUE(watch.active());
  // Arms write callbacks on the two pages from 0x00300000. Without this the store below would
  // raise no notification.
  memory->EnablePhysicalMemoryAccessCallbacks(0x00300000, 0x2000, true, false);
  const uint32_t before = watch.generation();
  memory->TranslateVirtual(0xA0300000u)[0x1004] = 7;  // the second armed page, through the physical window
  EXPECT_EQ(watch.notifications(), 1u);
  EXPECT_TRUE(watch.RangeWrittenSince(0x00301000, 4, before));
  // The store landed at 0x00301004, so the first armed page must stay unstamped although it
  // belongs to the same armed range.
  EXPECT_FALSE(watch.RangeWrittenSince(0x00300000, 0x1000, before));

  watch.Stop();
  // Armed again, so that silence after the next store comes from the removed registration and not
  // from pages that were no longer watched.
  memory->EnablePhysicalMemoryAccessCallbacks(0x00300000, 0x2000, true, false);
  memory->TranslateVirtual(0xA0300000u)[4] = 7;
  EXPECT_EQ(watch.notifications(), 1u) << "no callback after the stop";

  // A watch outliving its memory stops without touching it.
  ASSERT_TRUE(watch.Start(memory.get()));
  memory.reset();
  watch.Stop();
  EXPECT_FALSE(watch.active());
}

}  // namespace
