// libFuzzer target: the input is a guest ring of PM4 packets (big-endian words) that the command processor runs
// from its start to its end, with guest memory behind it for the packets' addresses. Nothing may crash, read
// outside guest memory or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/logging.h"
#include "base/memory.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "ui/presenter.h"

namespace {

using ziv::graphics::CommandProcessor;

class NullCommandProcessor : public CommandProcessor {
 public:
  using CommandProcessor::CommandProcessor;
  using CommandProcessor::set_worker_running;
  void IssueSwap(uint32_t, uint32_t, uint32_t) override {}

 protected:
  bool SetupContext() override { return true; }
  void ShutdownContext() override {}
  ziv::graphics::Shader* LoadShader(uint32_t, uint32_t, const uint32_t* words, uint32_t count) override {
    // Touch every word handed over, so that a span past the buffer shows up under the address sanitizer.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += words[i];
    last_sum = sum;
    return nullptr;
  }
  bool IssueDraw(ziv::graphics::xenos::PrimitiveType, uint32_t, const ziv::graphics::IndexBufferInfo*,
                 bool) override {
    return true;
  }
  bool IssueCopy() override { return true; }

 public:
  uint32_t last_sum = 0;
};

class FuzzGraphicsSystem : public ziv::graphics::GraphicsSystem {
 public:
  explicit FuzzGraphicsSystem(ziv::memory::Memory* memory) { set_memory(memory); }
  std::string GetBackendName() const override { return "fuzz"; }
  void DispatchInterruptCallback(uint32_t, int) override {}

 protected:
  std::unique_ptr<ziv::ui::GraphicsProvider> CreateProvider(ziv::ui::WindowedAppContext*) override { return nullptr; }
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
};

constexpr uint32_t kRing = 0x00100000;
constexpr uint32_t kRingSizeLog2 = 13;  // 64 KiB
constexpr size_t kRingBytes = size_t(1) << (kRingSizeLog2 + 3);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ziv::memory::Memory* memory = [] {
    ziv::SetLogLevel(spdlog::level::off);
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    return m;
  }();
  static FuzzGraphicsSystem* system = new FuzzGraphicsSystem(memory);

  size = std::min(size, kRingBytes - 4) & ~size_t(3);
  uint8_t* ring = memory->physical_membase() + kRing;
  std::memset(ring, 0, kRingBytes);
  std::memcpy(ring, data, size);

  NullCommandProcessor processor(system, nullptr);
  processor.set_worker_running(false);  // waits give up at once instead of spinning
  processor.InitializeRingBuffer(kRing, kRingSizeLog2);
  processor.ExecutePrimaryBuffer(0, uint32_t(size / 4));
  return 0;
}
