#include "audio/audio_system.h"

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
  HeldFramesDriver(ziv::memory::Memory* memory, ziv::thread::Semaphore* semaphore)
      : AudioDriver(memory), semaphore_(semaphore) {}
  void SubmitGuestFrame(uint32_t guest_address) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(guest_address);
  }
  void Play(int32_t count) { semaphore_->Release(count); }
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
  HeldFramesDriver* driver = nullptr;
  std::atomic<bool> destroyed{false};
};

HeldFramesAudioSystem* g_system = nullptr;
size_t g_index = 0;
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
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(driver->frames().size(), size_t(ziv::audio::AudioSystem::kMaximumQueuedFrames))
      << "no frame beyond what the semaphore allows";
  EXPECT_EQ(g_seen_r3.load(), 0x1234u);
  uint64_t r1 = g_seen_r1.load();
  EXPECT_GE(r1, 0x70000000u) << "in the guest stack area";
  EXPECT_LT(r1, 0x7F000000u);

  driver->Play(3);
  ASSERT_TRUE(WaitForFrames(driver, ziv::audio::AudioSystem::kMaximumQueuedFrames + 3));
  auto frames = driver->frames();
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 0x1800) << "in order";

  system.UnregisterClient(g_index);
  EXPECT_TRUE(system.destroyed.load());
  system.Shutdown();
}

}  // namespace
