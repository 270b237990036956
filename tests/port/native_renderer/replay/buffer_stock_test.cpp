/*
 * Drives a stock of reusable device buffers, kept in power-of-two size classes, with a counting
 * fake in place of real buffers. Take hands out a ready buffer or creates one. GiveBack parks a
 * buffer under a fence value until Retire reaches that value, and it then becomes ready again or
 * is released. A refill thread works once Start has run, so checks on its progress poll instead of
 * reading once. The shared live count shows whether buffers are really released.
 */
#include "native_renderer/replay/buffer_stock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace native = aerolith::native;
using namespace std::chrono_literals;

std::atomic<int> g_live{0};

// A device buffer stand-in: counts live buffers, so releases show.
class FakeBuffer {
 public:
  FakeBuffer() = default;
  // bytes must not be 0: zero marks an empty buffer, which Reset does not count down.
  explicit FakeBuffer(uint64_t bytes) : bytes_(bytes) { ++g_live; }
  FakeBuffer(FakeBuffer&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  FakeBuffer& operator=(FakeBuffer&& other) noexcept {
    Reset();
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
  }
  ~FakeBuffer() { Reset(); }
  explicit operator bool() const { return bytes_ != 0; }
  uint64_t bytes() const { return bytes_; }

 private:
  void Reset() {
    if (bytes_ != 0) --g_live;
    bytes_ = 0;
  }
  uint64_t bytes_ = 0;
};

class BufferStockTest : public ::testing::Test {
 protected:
  using Stock = native::NativeBufferStock<FakeBuffer>;
  void SetUp() override { g_live = 0; }
  // Creation can run on the refill thread as well as in Take, hence the atomic members. With
  // can_create off it returns an empty buffer, which stands for a failed device allocation.
  std::unique_ptr<Stock> MakeStock() {
    return std::make_unique<Stock>(
        [this](uint32_t, uint64_t bytes) {
          ++creations;
          return can_create.load() ? FakeBuffer(bytes) : FakeBuffer();
        },
        [](const FakeBuffer& b) { return b.bytes(); });
  }
  static bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::atomic<bool> can_create{true};
  std::atomic<int> creations{0};
};

// Class n holds 256 << n bytes and sizes round up, so 300 lands in class 1 (512 bytes) and 16 MiB
// in class 16.
TEST(StockSizeClass, PowersOfTwoFrom256BytesTo16MiB) {
  EXPECT_EQ(native::StockSizeClass(1), 0u);
  EXPECT_EQ(native::StockSizeClass(256), 0u);
  EXPECT_EQ(native::StockSizeClass(257), 1u);
  EXPECT_EQ(native::StockSizeClass(300), 1u);
  EXPECT_EQ(native::StockSizeClass(16u << 20), 16u);
  EXPECT_EQ(native::StockSizeClass((16u << 20) + 1), native::kStockNotKept);
}

TEST_F(BufferStockTest, AMissCreatesAClassBufferAndTheRefillThreadFillsTheTarget) {
  auto stock = MakeStock();
  stock->Start();
  FakeBuffer first = stock->Take(1, 300);
  EXPECT_EQ(first.bytes(), 512u);
  EXPECT_EQ(stock->target(1, 1), 64u);
  EXPECT_TRUE(Eventually([&] { return stock->ready(1, 1) == 64; }));
  // Gives the refill thread time to overshoot, which the wait for 64 alone would not show.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stock->ready(1, 1), 64u) << "no more than the target";
  EXPECT_EQ(stock->held_bytes(1), 64u * 512);
  // A hit takes a ready buffer and asks for a refill.
  FakeBuffer second = stock->Take(1, 400);
  EXPECT_EQ(second.bytes(), 512u);
  EXPECT_TRUE(Eventually([&] { return stock->ready(1, 1) == 64; }));
  stock->Stop();
  stock->Stop();
  stock.reset();
  first = FakeBuffer();
  second = FakeBuffer();
  EXPECT_EQ(g_live, 0) << "destruction releases every held buffer";
}

TEST_F(BufferStockTest, LargeBuffersAreMadeOutsideTheStockAndDestroyedAfterTheirFence) {
  auto stock = MakeStock();
  stock->Start();
  FakeBuffer big = stock->Take(2, (20u << 20) + 1);
  // Too big for a class, the size is rounded up to a multiple of 256: 20 MiB + 1 becomes 20 MiB +
  // 256.
  EXPECT_EQ(big.bytes(), (20u << 20) + 256);
  stock->GiveBack(2, std::move(big), 5);
  EXPECT_EQ(g_live, 1);
  stock->Retire(4);
  EXPECT_EQ(g_live, 1);
  stock->Retire(5);
  EXPECT_TRUE(Eventually([] { return g_live == 0; })) << "released on the refill thread";
  EXPECT_EQ(stock->held_bytes(2), 0u);
}

TEST_F(BufferStockTest, ReturnedBuffersWaitForTheirFence) {
  can_create = false;  // the refill thread adds nothing
  auto stock = MakeStock();
  stock->GiveBack(0, FakeBuffer(2048), 10);
  stock->GiveBack(0, FakeBuffer(), 11);  // empty: ignored
  EXPECT_EQ(stock->pending(), 1u);
  stock->Retire(9);
  EXPECT_EQ(stock->ready(0, 3), 0u);
  // The refill thread has not been started, so Retire itself moves the buffer to the ready list of
  // class 3 (256 << 3 = 2048).
  stock->Retire(10);
  EXPECT_EQ(stock->ready(0, 3), 1u);
  stock->Start();
  // 1,000 bytes served from the 2,048-byte list double the 1,024-byte class's target.
  FakeBuffer taken = stock->Take(0, 1000);
  EXPECT_EQ(taken.bytes(), 2048u);
  EXPECT_EQ(stock->target(0, 2), 64u);
  // A size the stock does not keep goes to the release list.
  stock->GiveBack(0, FakeBuffer(3000), 12);
  stock->Retire(12);
  // The one left alive is taken, which the test still holds.
  EXPECT_TRUE(Eventually([] { return g_live == 1; }));
}

TEST_F(BufferStockTest, TargetsAndTheBudgetAreCapped) {
  can_create = false;
  auto stock = MakeStock();
  stock->Start();
  // A target that doubles from 64 reaches 512 after three more misses, so ten misses show that it
  // stops there.
  for (int i = 0; i < 10; ++i) stock->Take(2, 256);
  EXPECT_EQ(stock->target(2, 0), 512u);
  // 65 buffers of 16 MiB: the 65th would pass 1 GiB and is released.
  for (int i = 0; i < 65; ++i) stock->GiveBack(1, FakeBuffer(16u << 20), 1);
  stock->Retire(1);
  EXPECT_EQ(stock->ready(1, 16), 64u);
  EXPECT_EQ(stock->held_bytes(1), native::kStockBudgetBytes);
  EXPECT_TRUE(Eventually([] { return g_live == 64; }));
  // A failing device is not asked in a loop: once the wake-ups are answered, the refill thread sleeps.
  std::this_thread::sleep_for(20ms);
  const int before = creations.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(creations.load(), before);
}

TEST_F(BufferStockTest, ConcurrentTakersAndReturnsWithTheRefillThread) {
  auto stock = MakeStock();
  stock->Start();
  std::atomic<uint64_t> fence{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        FakeBuffer b = stock->Take(t % 3, 256u << (i % 4));
        ASSERT_TRUE(b);
        // Another thread can retire this fence value before the buffer is given back under it, so
        // only the final Retire after the joins is sure to empty the pending list.
        stock->GiveBack(t % 3, std::move(b), fence.fetch_add(1) + 1);
        if (i % 16 == 0) stock->Retire(fence.load());
      }
    });
  }
  for (auto& t : threads) t.join();
  stock->Retire(fence.load());
  EXPECT_EQ(stock->pending(), 0u);
  // Ready buffers still count as live, so the stock has to go before the count can be 0.
  stock.reset();
  EXPECT_EQ(g_live, 0);
}

}  // namespace
