// The sync-only ring consumer on fixtures in guest physical memory: batches and the read-pointer write-back, the
// handled packets, predication, indirect buffers, waits, and malformed or out-of-range guest data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "cpu/function_dispatcher.h"
#include "guest_device.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_presentation_double.h"

namespace {

using aerolith::native::CompareWaitFunction;
using aerolith::native::D3D12NativeGraphicsSystem;
namespace reg = aerolith::native::gpu_register;

constexpr uint32_t kRing = 0x00100000;

class Consumer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    gs.AttachMemory(&memory);
    gs.set_running(true);
    gs.InitializeRingBuffer(kRing, 9);  // 1024 dwords
    sink->set_pattern("%v");
    ziv::AddSink(sink);
  }
  void TearDown() override { ziv::RemoveSink(sink); }
  uint8_t* phys() { return memory.physical_membase(); }
  void PutBe(uint32_t physical, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(phys() + physical, &v, 4);
  }
  uint32_t GetBe(uint32_t physical) {
    uint32_t v;
    std::memcpy(&v, phys() + physical, 4);
    return __builtin_bswap32(v);
  }
  // Writes the words into the ring at the write position and kicks it.
  void Submit(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      PutBe(kRing + 4 * (next_ % 1024), w);
      next_ = (next_ + 1) % 1024;
    }
    gs.WriteMmioRegister(0x7FC80000 + 4 * reg::kCpRbWptr, next_);
    ASSERT_TRUE(gs.ConsumeRing());
  }
  size_t CountLines(const std::string& text) {
    size_t n = 0;
    for (auto& e : sink->TakeSnapshot().entries) n += e.text == text;
    return n;
  }

  test_support::PresentationDouble presentation;
  ziv::memory::Memory memory;
  D3D12NativeGraphicsSystem gs{0};
  uint32_t next_ = 0;
  std::shared_ptr<ziv::LogCaptureSink> sink = std::make_shared<ziv::LogCaptureSink>();
};

TEST_F(Consumer, ANeverWrittenPointerIsNotReadAndABatchWrapsWithWriteBack) {
  EXPECT_FALSE(gs.ConsumeRing());  // 0xBAADF00D
  gs.EnableReadPointerWriteBack(0x3000);
  next_ = 1000;
  gs.WriteMmioRegister(0x7FC80000 + 4 * reg::kCpRbWptr, 1000);
  for (uint32_t i = 0; i < 1000; ++i) PutBe(kRing + 4 * i, 0x80000000u);
  ASSERT_TRUE(gs.ConsumeRing());
  EXPECT_EQ(gs.read_pointer(), 1000u);
  // 32 dwords from 1000 that wrap to 0: fillers, then a MEM_WRITE whose data crosses the end of the ring.
  std::vector<uint32_t> words(21, 0x80000000u);
  words.insert(words.end(), {0xC0013D00, 0x00004000 | 2, 0xCAFEF00D});
  words.insert(words.end(), 8, 0u);
  for (size_t i = 0; i < words.size(); ++i) PutBe(kRing + 4 * ((1000 + i) % 1024), words[i]);
  gs.WriteMmioRegister(0x7FC80000 + 4 * reg::kCpRbWptr, 8);
  ASSERT_TRUE(gs.ConsumeRing());
  EXPECT_EQ(gs.read_pointer(), 8u);
  EXPECT_EQ(GetBe(0x3000), 8u);
  EXPECT_EQ(GetBe(0x4000), 0xCAFEF00Du);
}

TEST_F(Consumer, MemoryWordsFollowTheirEndianMode) {
  struct Case {
    uint32_t mode;
    uint8_t bytes[4];
  } cases[] = {{0, {0x44, 0x33, 0x22, 0x11}}, {1, {0x33, 0x44, 0x11, 0x22}}, {2, {0x11, 0x22, 0x33, 0x44}},
               {3, {0x22, 0x11, 0x44, 0x33}}};
  for (const Case& c : cases) {
    Submit({0xC0013D00, 0x1000 | c.mode, 0x11223344});
    EXPECT_EQ(std::memcmp(phys() + 0x1000, c.bytes, 4), 0) << c.mode;
    EXPECT_EQ(gs.ReadGpuMemory(0x1000 | c.mode), 0x11223344u) << c.mode;
  }
}

TEST_F(Consumer, RegisterPacketsGoThroughTheRegisterRules) {
  gs.WriteRegister(reg::kScratchAddr, 0x5000);
  gs.WriteRegister(reg::kScratchUmsk, 1u << 1);
  gs.WriteRegister(reg::kScratchReg0 + 1, 0x12345678);
  Submit({0xC0022100, 0x00000579, 0xFFFF0000, 0x00000001});  // REG_RMW
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0 + 1), 0x12340001u);
  EXPECT_EQ(GetBe(0x5004), 0x12340001u);
  Submit({0x00010578, 7, 8, 0x40000000 | (0x57A) | (0x57B << 11), 9, 10});  // type 0 run; type 1 pair
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0), 7u);
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0 + 1), 8u);
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0 + 2), 9u);
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0 + 3), 10u);
  Submit({0x00002200, 0xDEAD});  // render state by type 0: skipped
  EXPECT_EQ(gs.ReadRegister(0x2200), 0u);
  Submit({0xC0025500, 0x00000578, 1, 2});  // SET_CONSTANT2 into registers
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0 + 1), 2u);
  Submit({0xC0004600, 0x0000002A, 0xC0002300, 0x00000125, 0xC0002300, 0x00000003});  // EVENT_WRITE, VIZ end/begin
  EXPECT_EQ(gs.ReadRegister(reg::kPaScVizQueryStatus1), 1u << 5);
  EXPECT_EQ(gs.ReadRegister(reg::kVgtEventInitiator), 7u);
  Submit({0xC0003E00 | (1 << 16), reg::kScratchReg0, 0x6000 | 2});  // REG_TO_MEM
  EXPECT_EQ(GetBe(0x6000), 1u);  // SET_CONSTANT2 left 1 there
  gs.WriteRegister(reg::kScratchReg0 + 4, 3);
  Submit({0xC0054500, 0x00000003, reg::kScratchReg0 + 4, 3, 0xFFFFFFFF, reg::kScratchReg0 + 5, 0x77});  // COND_WRITE
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0 + 5), 0x77u);
}

TEST_F(Consumer, EventWritesAndQueryRecords) {
  Submit({0xC0006400, 0, 0xC0006400, 0});  // two swap packets
  EXPECT_EQ(gs.GetEventCounter(), 2u);
  Submit({0xC0025800, 0x80000004, 0x7000 | 2, 0x99, 0xC0025800, 0x00000004, 0x7004 | 2, 0x99});
  EXPECT_EQ(GetBe(0x7000), 2u);  // the event counter, not d2
  EXPECT_EQ(GetBe(0x7004), 0x99u);
  Submit({0xC0015A00, 0x00000005, 0x7100});
  const uint8_t extents[12] = {0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(phys() + 0x7100, extents, 12), 0);
  gs.WriteRegister(reg::kRbSampleCountAddr, 0x7200);
  PutBe(0x7200 + 12, 0xFFFFFEED);
  Submit({0xC0005B00, 0x00000001});
  uint32_t samples;
  std::memcpy(&samples, phys() + 0x7200 + 16, 4);
  EXPECT_EQ(samples, 1000u);
  EXPECT_EQ(GetBe(0x7200 + 12), 0u);
}

TEST_F(Consumer, PredicationSkipsByCountAndCountsSkippedInterrupts) {
  Submit({0xC0015000, 0, 0xF0, 0xC0015100, 0, 0x0F});  // mask & select = 0
  EXPECT_EQ(gs.bin_mask() & gs.bin_select(), 0u);
  gs.SetInterruptCallback(0x820F1800, 0);
  Submit({0xC0005401, 0x1, 0xC0013D01, 0x1000 | 2, 0x55});
  EXPECT_EQ(gs.interrupt_stats().predicated_skipped, 1u);
  EXPECT_NE(GetBe(0x1000), 0x55u);
  Submit({0xC0006000, 0x0F, 0xC0006401, 0});  // low mask half; a predicated swap never counts
  EXPECT_EQ(gs.bin_mask(), 0x0Fu);
  EXPECT_EQ(gs.GetEventCounter(), 0u);
  Submit({0xC0013D01, 0x1000 | 2, 0x66});  // mask & select != 0 now: runs
  EXPECT_EQ(GetBe(0x1000), 0x66u);
}

TEST_F(Consumer, AnInterruptMaskDeliversOneInterruptPerNamedCpu) {
  ziv::runtime::FunctionDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.Install(PPCImageConfig, memory));
  ziv::system::KernelState kernel(&memory, &dispatcher);
  gs.SetInterruptCallback(test_title::device::kInterruptCallback, 0);
  ASSERT_EQ(gs.SetupGuestGpu(&dispatcher, &kernel), 0u);
  std::memset(memory.virtual_membase() + test_title::device::kStats, 0, 8);
  for (uint32_t w : {0xC0005400u, 0x21u}) {
    PutBe(kRing + 4 * next_, w);
    ++next_;
  }
  // The consumer thread takes the batch and delivers on CPU 0 and CPU 5.
  ppc_mmio_store_u32(0x7FC80000 + 4 * reg::kCpRbWptr, next_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gs.interrupt_stats().command_stream < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(gs.interrupt_stats().command_stream, 2u);
  const uint32_t delivered = __atomic_load_n(
      reinterpret_cast<const uint32_t*>(memory.virtual_membase() + test_title::device::kStatCommandInterrupts),
      __ATOMIC_ACQUIRE);
  EXPECT_EQ(__builtin_bswap32(delivered), 2u);
  gs.Shutdown();
}

TEST_F(Consumer, IndirectBuffersRunNestedUpToTheirDepthLimit) {
  // Buffer k at 0x10000 * (k + 1) writes word k, then calls buffer k + 1.
  for (uint32_t k = 0; k < 7; ++k) {
    const uint32_t at = 0x10000 * (k + 1);
    const uint32_t words[] = {0xC0013D00, (0x8000 + 4 * k) | 2, k + 1, 0xC0013F00, 0x10000 * (k + 2), 6};
    for (uint32_t i = 0; i < 6; ++i) PutBe(at + 4 * i, words[i]);
  }
  Submit({0xC0013F00, 0x10000, 6, 0xC0013F00, 0x90000, 0});  // the second has length 0
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(GetBe(0x8000 + 4 * k), k + 1) << k;  // depths 1 .. 4
  EXPECT_EQ(GetBe(0x8000 + 4 * 4), 0u);  // depth 5 is not run
}

TEST_F(Consumer, MalformedPacketsAndGuestRangesOutsidePhysicalMemoryAreReportedNotFollowed) {
  Submit({0xC0053D00, 0x1000 | 2});  // six data dwords announced, one left
  EXPECT_EQ(CountLines("native graphics: bad PM4 packet in the ring at 00100004"), 1u);
  EXPECT_EQ(gs.read_pointer(), next_);
  Submit({0xC0013F00, 0x1FFFFF00, 0x1000});  // 16 KiB from 0x1FFFFF00 leaves the 512 MiB
  EXPECT_EQ(CountLines("native graphics: indirect buffer 1FFFFF00 (4096 dwords) lies outside guest physical memory"), 1u);
  PutBe(0x9000, 0xC0053D00);
  Submit({0xC0013F00, 0x9000, 1});
  EXPECT_EQ(CountLines("native graphics: bad PM4 packet in the indirect buffer 00009000"), 1u);
  Submit({0xC0015A00, 0, 0x1FFFFFFC});  // 12 bytes from the last word: not written
  // A ring the guest placed at the end of physical memory is dropped, not read.
  gs.InitializeRingBuffer(0x1FFFF000, 13);
  gs.WriteMmioRegister(0x7FC80000 + 4 * reg::kCpRbWptr, 4);
  EXPECT_TRUE(gs.ConsumeRing());
  EXPECT_EQ(gs.read_pointer(), 4u);
  EXPECT_EQ(CountLines("native graphics: ring buffer 1FFFF000 (16384 dwords) lies outside guest physical memory"), 1u);
}

TEST_F(Consumer, WaitsPassOnTheirCompareReleaseTheThrottleAndEndAtShutdown) {
  const auto start = std::chrono::steady_clock::now();
  Submit({0xC0043C00, 7, reg::kScratchReg0, 0, 0, 0});  // function 7 on a register: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The present throttle: a memory wait on SCRATCH_ADDR + 4 for 0 that nobody releases.
  gs.WriteRegister(reg::kScratchAddr, 0xA000);
  PutBe(0xA004, 1);
  Submit({0xC0043C00, 0x13, 0xA004 | 2, 0, 0xFFFFFFFF, 0});
  EXPECT_EQ(GetBe(0xA004), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Function 0 never passes: the wait ends when the system stops.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gs.set_running(false);
  });
  Submit({0xC0043C00, 0, reg::kScratchReg0, 0, 0, 0});
  stopper.join();
}

TEST(CompareWaitFunction, AllEightFunctions) {
  struct Case {
    uint32_t function, value, reference;
    bool holds;
  } cases[] = {{0, 1, 1, false}, {1, 1, 2, true}, {1, 2, 2, false}, {2, 2, 2, true}, {3, 2, 2, true},
               {3, 1, 2, false}, {4, 1, 2, true}, {5, 2, 2, true}, {5, 1, 2, false}, {6, 3, 2, true},
               {6, 2, 2, false}, {7, 0, 9, true}, {1, 0xFFFFFFFF, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(CompareWaitFunction(c.function, c.value, c.reference), c.holds) << c.function;
}

}  // namespace
