#include "graphics/shared_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/threading.h"

namespace {

using ziv::graphics::SharedMemory;
constexpr uint32_t kShadowSize = 64u << 20;  // the tests stay in the first 64 MiB

// Uploads into a host copy of guest memory, marking the pages valid before copying as the real buffer does.
class CopyingSharedMemory final : public SharedMemory {
 public:
  explicit CopyingSharedMemory(ziv::memory::Memory& memory) : SharedMemory(memory), shadow(kShadowSize) {
    SetUpTracking();
  }
  ~CopyingSharedMemory() override { TearDownTracking(); }

  bool UploadRanges(const std::vector<UploadRange>& ranges) override {
    for (const UploadRange& range : ranges) {
      uploads.push_back(range);
      uint32_t start = range.first << page_size_log2(), size = range.second << page_size_log2();
      MarkRangeValid(start, size, false);
      if (start + size <= shadow.size()) std::memcpy(&shadow[start], memory().TranslatePhysical(start), size);
    }
    return true;
  }

  std::vector<uint8_t> shadow;
  std::vector<UploadRange> uploads;
};

struct WatchLog {
  int fired = 0;
  bool by_gpu = false;
};
void RecordWatch(SharedMemory::GlobalLock&, void* context, void*, uint64_t, bool by_gpu) {
  auto* log = static_cast<WatchLog*>(context);
  ++log->fired;
  log->by_gpu = by_gpu;
}

class SharedMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    shared = std::make_unique<CopyingSharedMemory>(memory);
  }
  // A guest CPU store through the physical window, as translated code makes it.
  void CpuWrite(uint32_t physical, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(memory.TranslateVirtual(0xA0000000u + physical)) = value;
  }
  bool Valid(uint32_t page) {
    std::lock_guard lock(ziv::thread::global_critical_region::mutex());
    return shared->IsPageValid(page);
  }

  ziv::memory::Memory memory;
  std::unique_ptr<CopyingSharedMemory> shared;
};

TEST_F(SharedMemoryTest, RequestsUploadInvalidRunsOnceAndMergeTouchingRanges) {
  SharedMemory::Range ranges[] = {{0x3000, 0x1000}, {0x1000, 0x2000}, {0x9000, 0x10}, {0x5000, 0}};
  ASSERT_TRUE(shared->RequestRanges(ranges, 4));
  ASSERT_EQ(shared->uploads.size(), 2u);
  EXPECT_EQ(shared->uploads[0], (SharedMemory::UploadRange{1, 3}));  // [0x1000, 0x4000) as one run
  EXPECT_EQ(shared->uploads[1], (SharedMemory::UploadRange{9, 1}));
  shared->uploads.clear();
  ASSERT_TRUE(shared->RequestRanges(ranges, 4));
  EXPECT_TRUE(shared->uploads.empty()) << "valid pages are not uploaded again";

  EXPECT_TRUE(shared->RequestRange(SharedMemory::kBufferSize, 0));
  EXPECT_FALSE(shared->RequestRange(SharedMemory::kBufferSize, 1));
  EXPECT_FALSE(shared->RequestRange(SharedMemory::kBufferSize - 4, 8));
  EXPECT_TRUE(shared->RequestRanges(nullptr, 3));
}

TEST_F(SharedMemoryTest, CpuWriteInvalidatesItsPageAndFiresWatchesOnce) {
  ASSERT_TRUE(shared->RequestRange(0x10000, 0x4000));
  WatchLog log;
  ASSERT_NE(shared->WatchMemoryRange(0x11000, 0x10, RecordWatch, &log, nullptr, 0), nullptr);
  CpuWrite(0x11008, 0x5A);
  EXPECT_EQ(log.fired, 1);
  EXPECT_FALSE(log.by_gpu);
  EXPECT_FALSE(Valid(0x11));
  // The page is writable again; a second write fires nothing.
  CpuWrite(0x11009, 0x5B);
  EXPECT_EQ(log.fired, 1);
  shared->uploads.clear();
  ASSERT_TRUE(shared->RequestRange(0x11000, 0x10));
  ASSERT_EQ(shared->uploads.size(), 1u);
  EXPECT_EQ(shared->shadow[0x11008], 0x5A);
  EXPECT_EQ(shared->shadow[0x11009], 0x5B);

  EXPECT_EQ(shared->WatchMemoryRange(SharedMemory::kBufferSize, 4, RecordWatch, &log, nullptr, 0), nullptr);
  EXPECT_EQ(shared->WatchMemoryRange(0, 0, RecordWatch, &log, nullptr, 0), nullptr);
}

TEST_F(SharedMemoryTest, CpuWriteWidensOnlyUpToGpuWrittenNeighbours) {
  // Pages 64-127 form one bitmap word. The GPU wrote 70 and 90; the CPU writes 80.
  ASSERT_TRUE(shared->RequestRange(64 << 12, 64 << 12));
  shared->RangeWrittenByGpu(70 << 12, 1 << 12);
  shared->RangeWrittenByGpu(90 << 12, 1 << 12);
  CpuWrite((80 << 12) + 1, 1);
  for (uint32_t page = 64; page < 128; ++page) {
    bool expected = page <= 70 || page >= 90;
    EXPECT_EQ(Valid(page), expected) << page;
  }
}

TEST_F(SharedMemoryTest, GpuWritesAndClearCache) {
  WatchLog gpu_log, other_log;
  shared->WatchMemoryRange(0x20000, 0x100, RecordWatch, &gpu_log, nullptr, 0);
  shared->WatchMemoryRange(0x900000, 0x100, RecordWatch, &other_log, nullptr, 0);
  shared->RangeWrittenByGpu(0x20000, 0x2000);
  EXPECT_EQ(gpu_log.fired, 1);
  EXPECT_TRUE(gpu_log.by_gpu);
  ASSERT_TRUE(shared->RequestRange(0x30000, 0x1000));
  shared->ClearCache();
  EXPECT_EQ(other_log.fired, 1);
  EXPECT_TRUE(other_log.by_gpu);
  EXPECT_TRUE(Valid(0x20));
  EXPECT_TRUE(Valid(0x21));
  EXPECT_FALSE(Valid(0x30));
  shared->RangeWrittenByGpu(0x900000, 0x100);
  EXPECT_EQ(other_log.fired, 1) << "ClearCache removed every watch";
}

// A watch callback may release the lock; meanwhile another thread can fire and free every watch. The walk must
// not go on from a node it read before the callback (under ASan a stale node is a use-after-free).
struct Meddler {
  SharedMemory* shared;
  int fired = 0;
};
void MeddlingWatch(SharedMemory::GlobalLock& lock, void* context, void*, uint64_t, bool) {
  auto* meddler = static_cast<Meddler*>(context);
  ++meddler->fired;
  lock.unlock();
  std::thread other([&] { meddler->shared->ClearCache(); });
  other.join();
  lock.lock();
}

TEST_F(SharedMemoryTest, CallbackThatReleasesTheLockKeepsTheWalkSound) {
  WatchLog next_log, unrelated_log;
  Meddler meddler{shared.get()};
  // Pushed first, so the next node after the meddler in the bucket.
  shared->WatchMemoryRange(0x1000, 4, RecordWatch, &next_log, nullptr, 0);
  shared->WatchMemoryRange(0x2000, 4, MeddlingWatch, &meddler, nullptr, 0);
  shared->RangeWrittenByGpu(0x0, 0x3000);
  EXPECT_EQ(meddler.fired, 1);
  EXPECT_EQ(next_log.fired, 1) << "fired once, by whichever walk reached it";
  // The storage is usable afterwards.
  shared->WatchMemoryRange(0x1000, 4, RecordWatch, &unrelated_log, nullptr, 0);
  shared->RangeWrittenByGpu(0x1000, 4);
  EXPECT_EQ(unrelated_log.fired, 1);
}

TEST_F(SharedMemoryTest, WatchSpanningBucketsFiresFromEitherAndOnlyOnce) {
  WatchLog log;
  uint32_t boundary = 4u << 20;
  shared->WatchMemoryRange(boundary - 0x100, 0x200, RecordWatch, &log, nullptr, 0);
  shared->RangeWrittenByGpu(boundary + 0x10, 4);
  shared->RangeWrittenByGpu(boundary - 0x10, 4);
  EXPECT_EQ(log.fired, 1);
}

// Guest threads write while the GPU thread requests: no write may be lost, so once the writers stop, one more
// request must bring the GPU copy up to date with guest memory.
TEST_F(SharedMemoryTest, ConcurrentCpuWritersLoseNoWrite) {
  constexpr uint32_t kPages = 64;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      uint32_t value = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (uint32_t page = t; page < kPages; page += 2) {
          auto* word = reinterpret_cast<volatile uint32_t*>(memory.TranslateVirtual(0xA0000000u + page * 4096));
          *word = ++value;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(shared->RequestRange(0, kPages * 4096));
  stop = true;
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(shared->RequestRange(0, kPages * 4096));
  EXPECT_EQ(std::memcmp(shared->shadow.data(), memory.TranslatePhysical(0), kPages * 4096), 0);
}

}  // namespace
