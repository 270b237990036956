// The page write watch across threads: the runtime stamps pages on the writing thread while the replay reads them.
// Under the thread sanitizer this fails when the page entries are plain integers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "native_renderer/capture/page_watch.h"

namespace {

using aerolith::native::PageWriteWatch;

TEST(PageWriteWatch, WritesStampedOnOneThreadAreSeenInOrderOnAnother) {
  PageWriteWatch watch;
  watch.Start(nullptr);
  constexpr uint32_t kWrites = 20000;
  constexpr uint32_t kPage = 0x300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 0; i < kWrites; ++i) watch.NoteWrite(kPage << 12, 0x2000);  // two pages each time
    done.store(true, std::memory_order_release);
  });
  // The reader sees each page's generation only grow, and a write after its baseline as a write.
  uint32_t last = 0;
  uint64_t polls = 0;
  while (!done.load(std::memory_order_acquire) || polls == 0) {
    const uint32_t page = watch.page_generation(kPage);
    EXPECT_GE(page, last);
    last = page;
    const uint32_t baseline = watch.generation();
    if (baseline != 0) EXPECT_FALSE(watch.RangeWrittenSince(kPage << 12, 0x2000, baseline + 1000000));
    ++polls;
  }
  writer.join();
  EXPECT_EQ(watch.page_generation(kPage), kWrites);
  EXPECT_EQ(watch.page_generation(kPage + 1), kWrites);
  EXPECT_EQ(watch.page_generation(kPage + 2), 0u);
  EXPECT_TRUE(watch.RangeWrittenSince(kPage << 12, 1, kWrites - 1));
  EXPECT_FALSE(watch.RangeWrittenSince(kPage << 12, 0x2000, kWrites));
}

}  // namespace
