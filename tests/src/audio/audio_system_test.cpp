/*
 * Runs the audio system with a driver that plays nothing and checks that frames are produced in
 * step with its semaphore. For each permitted frame the system calls the guest's render callback,
 * which submits a frame address, directly or through the kernel import, and the driver stores it.
 * Nothing is released until the test calls Play, so production stops at the queue limit. The
 * callbacks are plain functions and share globals with the tests, which have to be set before a
 * client is registered.
 */
#include "audio/audio_system.h"
#include "audio/audio_exports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "cpu/function_dispatcher.h"
#include "kernel/kernel_state.h"
#include "memory/heap.h"

namespace {

using namespace std::chrono_literals;

// A driver that keeps the frames it gets and lets the test say when they have been played.
class HeldFramesDriver : public ziv::audio::AudioDriver {
 public:
  // The semaphore is borrowed and has to outlive the driver.
  HeldFramesDriver(ziv::memory::Memory* memory, ziv::thread::Semaphore* semaphore)
      : AudioDriver(memory), semaphore_(semaphore) {}
  // Stores the address without releasing the semaphore, so the frame counts as queued until Play.
  // The lock is needed because frames arrive while the test thread reads the list.
  void SubmitGuestFrame(uint32_t guest_address) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(guest_address);
  }
  void Play(int32_t count) { semaphore_->Release(count); }
  // Returns a copy, so the test can walk through it while more frames arrive.
  std::vector<uint32_t> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  ziv::thread::Semaphore* semaphore_;
  std::mutex mutex_;
  std::vector<uint32_t> frames_;
};

class HeldFramesAudioSystem : public ziv::audio::AudioSystem {
 public:
  using AudioSystem::AudioSystem;
  // Shuts down while this object is still whole: once the base destructor runs, a virtual call no
  // longer reaches the DestroyAudioDriver below.
  ~HeldFramesAudioSystem() override { Shutdown(); }
  uint32_t CreateAudioDriver(size_t, ziv::thread::Semaphore* semaphore, ziv::audio::AudioDriver** out) override {
    driver = new HeldFramesDriver(memory(), semaphore);
    *out = driver;
    return 0;
  }
  void DestroyAudioDriver(ziv::audio::AudioDriver* d) override {
    destroyed.store(true);
    delete d;
  }
  // The pointer is not cleared when the driver is deleted, so read its frames before the client is
  // unregistered.
  HeldFramesDriver* driver = nullptr;
  std::atomic<bool> destroyed{false};
};

HeldFramesAudioSystem* g_system = nullptr;
size_t g_index = 0;
// Advances by 0x1800 bytes, one frame of 6 channels with 256 four-byte samples: 0x40000000, then
// 0x40001800.
std::atomic<uint32_t> g_next_frame{0x40000000};
std::atomic<uint64_t> g_seen_r3{0};
std::atomic<uint64_t> g_seen_r1{0};

// The guest's render callback: produces the next frame and submits it.
PPC_FUNC(RenderCallback) {
  g_seen_r3.store(ctx.r3.u64);
  g_seen_r1.store(ctx.r1.u64);
  g_system->SubmitFrame(g_index, g_next_frame.fetch_add(0x1800));
}

const PPCFuncMapping kTable[] = {{0x82100000, RenderCallback}, {0, nullptr}};
const PPCImageInfo kImage = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kTable, {}};

// Polls for up to 400 * 5 ms = 2 seconds. The final comparison is for equality, so a frame too
// many fails as well.
bool WaitForFrames(HeldFramesDriver* driver, size_t count) {
  for (int i = 0; i < 400 && driver->frames().size() < count; ++i) std::this_thread::sleep_for(5ms);
  return driver->frames().size() == count;
}

TEST(AudioSystem, ClientsProduceFramesAsTheSemaphoreAllows) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  ziv::runtime::FunctionDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.Install(kImage, memory));
  ziv::system::KernelState kernel(&memory, &dispatcher);
  HeldFramesAudioSystem system(&dispatcher);
  g_system = &system;
  ASSERT_EQ(system.Setup(&kernel), 0u);
  ASSERT_EQ(system.Initialize(), 0u);
  EXPECT_EQ(kernel.audio_system(), &system);
  ASSERT_NE(system.xma_decoder()->context_array_address(), 0u);

  ASSERT_EQ(system.RegisterClient(0x82100000, 0x1234, &g_index), 0u);
  HeldFramesDriver* driver = system.driver;
  ASSERT_TRUE(WaitForFrames(driver, ziv::audio::AudioSystem::kMaximumQueuedFrames));
  // Gives a surplus frame time to show up; without the pause the next check could pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(driver->frames().size(), size_t(ziv::audio::AudioSystem::kMaximumQueuedFrames))
      << "no frame beyond what the semaphore allows";
  EXPECT_EQ(g_seen_r3.load(), 0x1234u);
  uint64_t r1 = g_seen_r1.load();
  EXPECT_GE(r1, 0x70000000u) << "in the guest stack area";
  EXPECT_LT(r1, 0x7F000000u);

  // Three frames played give three permits, so exactly three more frames must follow.
  driver->Play(3);
  ASSERT_TRUE(WaitForFrames(driver, ziv::audio::AudioSystem::kMaximumQueuedFrames + 3));
  auto frames = driver->frames();
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 0x1800) << "in order";

  system.UnregisterClient(g_index);
  EXPECT_TRUE(system.destroyed.load());
  system.Shutdown();
}

// The guest's render callback of the import test: submits its frame through the kernel import with the handle
// that registration stored at 0x82000608.
PPC_FUNC(ImportRenderCallback) {
  // Has to be saved first, since r3 is about to take the handle for the import call.
  g_seen_r3.store(ctx.r3.u64);
  ctx.r3.u64 = ppc_load_u32(base, 0x82000608);
  ctx.r4.u64 = g_next_frame.fetch_add(0x1800);
  __imp__XAudioSubmitRenderDriverFrame(ctx, base);
}

const PPCFuncMapping kImportTable[] = {{0x82100000, ImportRenderCallback}, {0, nullptr}};
const PPCImageInfo kImportImage = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kImportTable, {}};

// The guest's side: a client registered through the kernel import gets a handle, its callback's frames reach its
// driver through the submit import, and handles that no client has are refused.
TEST(AudioSystem, GuestRegistersAndSubmitsThroughTheKernelImports) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  ziv::runtime::FunctionDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.Install(kImportImage, memory));
  ziv::system::KernelState kernel(&memory, &dispatcher);
  HeldFramesAudioSystem system(&dispatcher);
  ASSERT_EQ(system.Setup(&kernel), 0u);
  uint8_t* base = memory.virtual_membase();
  ASSERT_NE(memory.LookupHeap(0x82000000), nullptr);
  ppc_store_u32(base, 0x82000600, 0x82100000);  // the callback
  ppc_store_u32(base, 0x82000604, 0x5678);      // its argument
  // The counter is shared with the other test, so it is reset for the first frame's address to be
  // known.
  g_next_frame.store(0x40000000);

  PPCContext ctx{};
  ctx.r3.u64 = 0x82000600;
  ctx.r4.u64 = 0x82000608;
  __imp__XAudioRegisterRenderDriverClient(ctx, base);
  ASSERT_EQ(ctx.r3.u64, 0u);
  const uint32_t handle = ppc_load_u32(base, 0x82000608);
  // The upper 16 bits are the tag and the lower 16 the client's index.
  EXPECT_EQ(handle & 0xFFFF0000u, ziv::audio::kRenderDriverHandleTag);
  ASSERT_TRUE(WaitForFrames(system.driver, ziv::audio::AudioSystem::kMaximumQueuedFrames));
  EXPECT_EQ(g_seen_r3.load(), 0x5678u);
  EXPECT_EQ(system.driver->frames().front(), 0x40000000u);

  struct Refused {
    const char* name;
    uint32_t handle;
  };
  const uint32_t tag = ziv::audio::kRenderDriverHandleTag;
  // Each handle breaks one part: the tag with a good index, index 8 where 0 to 7 are in range, and
  // the next slot, where & 7 wraps index 7 to 0 and nobody is registered.
  for (const Refused& c : {Refused{"another tag", 0x12340000u | (handle & 0xFFFF)}, Refused{"index out of range", tag | 8},
                           Refused{"no client there", tag | ((handle + 1) & 7)}}) {
    SCOPED_TRACE(c.name);
    // The import returns its status in r3, so the handle has to be loaded again before each call.
    ctx.r3.u64 = c.handle;
    ctx.r4.u64 = 0x40000000;
    __imp__XAudioSubmitRenderDriverFrame(ctx, base);
    EXPECT_EQ(ctx.r3.u64, 0xC000000Du);
  }
  // A client record that is no guest word is refused before anything is read.
  ctx.r3.u64 = 0xFFFFFFFE;
  ctx.r4.u64 = 0x82000608;
  __imp__XAudioRegisterRenderDriverClient(ctx, base);
  EXPECT_EQ(ctx.r3.u64, 0xC000000Du);

  ctx.r3.u64 = handle;
  __imp__XAudioUnregisterRenderDriverClient(ctx, base);
  EXPECT_EQ(ctx.r3.u64, 0u);
  EXPECT_TRUE(system.destroyed.load());
  ctx.r3.u64 = handle;
  __imp__XAudioSubmitRenderDriverFrame(ctx, base);
  EXPECT_EQ(ctx.r3.u64, 0xC000000Du) << "the client is gone";
}

}  // namespace
