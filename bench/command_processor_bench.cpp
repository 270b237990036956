// The command processor on a recorded frame of PM4 packets (render-state writes, constant uploads, fetch
// constants, draws and events as a title's draw calls emit them) against a plain walk of the same dwords that
// only reads each header and steps over its payload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/memory.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "ui/presenter.h"

namespace {

using ziv::graphics::CommandProcessor;

// Stands in for a real backend: draws, copies and swaps succeed at once without touching a GPU, so
// the measured time is that of reading packets and applying them. The using-declaration for
// set_worker_running makes it callable from the fixture.
class NullCommandProcessor : public CommandProcessor {
 public:
  using CommandProcessor::CommandProcessor;
  using CommandProcessor::set_worker_running;
  void IssueSwap(uint32_t, uint32_t, uint32_t) override {}
  uint64_t draws = 0;

 protected:
  bool SetupContext() override { return true; }
  void ShutdownContext() override {}
  ziv::graphics::Shader* LoadShader(uint32_t, uint32_t, const uint32_t*, uint32_t) override { return nullptr; }
  bool IssueDraw(ziv::graphics::xenos::PrimitiveType, uint32_t, const ziv::graphics::IndexBufferInfo*,
                 bool) override {
    ++draws;
    return true;
  }
  bool IssueCopy() override { return true; }
};

// Exists to hand the processor its guest memory. The processor is constructed directly by the
// fixture, so both factories can return null.
class BenchGraphicsSystem : public ziv::graphics::GraphicsSystem {
 public:
  explicit BenchGraphicsSystem(ziv::memory::Memory* memory) { set_memory(memory); }
  std::string GetBackendName() const override { return "bench"; }

 protected:
  std::unique_ptr<ziv::ui::GraphicsProvider> CreateProvider(ziv::ui::WindowedAppContext*) override { return nullptr; }
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
};

// Offset from the physical memory base. The fixture writes the frame there and the plain walk
// reads it back from the same place.
constexpr uint32_t kRing = 0x00100000;
// The exponent counts 8-byte units: 2^17 of them are 2^18 dwords, or 1 MiB. RecordFrame emits 56
// dwords per draw, so 1000 draws take 56000 dwords and fit without wrapping.
constexpr uint32_t kRingSizeLog2 = 17;  // 1 MiB
constexpr uint32_t kRingDwords = 1u << (kRingSizeLog2 + 1);

// The header stores the payload length minus one, so count must be at least 1; zero would wrap and
// spill into the type bits. Type0(0x2000, 6) gives 0x00052000.
uint32_t Type0(uint32_t base, uint32_t count) { return ((count - 1) << 16) | base; }
// The top two bits mark type 3. Type3(0x2D, 33) gives 0xC0202D00, where the 0x20 is 33 - 1.
uint32_t Type3(uint32_t opcode, uint32_t count) { return 0xC0000000u | ((count - 1) << 16) | (opcode << 8); }

// One frame of draws, in host order; the fixture stores it big-endian in the ring.
std::vector<uint32_t> RecordFrame(uint32_t draws, uint32_t* packets) {
  std::vector<uint32_t> w;
  // The fixed seed gives the same frame on every run, so figures from different runs stay
  // comparable.
  std::mt19937 random(7);
  *packets = 0;
  for (uint32_t d = 0; d < draws; ++d) {
    // The count in a header must equal the number of dwords pushed after it; otherwise a reader
    // would take payload for the next header.
    w.push_back(Type0(0x2000 + random() % 0x100, 6));  // render state
    for (int i = 0; i < 6; ++i) w.push_back(random());
    w.push_back(Type3(0x2D, 33));  // 8 ALU constants
    // The upper half selects the kind of constant (0 here, 1 for the fetch constant below) and the
    // lower half the starting index. With it the payload is 1 + 8 x 4 = 33 dwords.
    w.push_back((0u << 16) | (random() % 0x200));
    for (int i = 0; i < 32; ++i) w.push_back(random());
    w.push_back(Type3(0x2D, 7));  // a vertex fetch constant
    w.push_back((1u << 16) | (random() % 0x40));
    for (int i = 0; i < 6; ++i) w.push_back(random());
    w.push_back(Type3(0x22, 4));  // indexed draw
    w.push_back(0);
    w.push_back((300u << 16) | 4);
    w.push_back(0x01000000);
    w.push_back(300);
    w.push_back(Type3(0x46, 1));  // event
    w.push_back(0x16);
    *packets += 5;
  }
  return w;
}

// Members are destroyed in reverse order of declaration, so the processor goes before the system
// it points to, and both before the memory. Keep that order when adding members.
struct Fixture {
  Fixture() {
    ziv::SetLogLevel(spdlog::level::warn);
    memory.Initialize();
    system = std::make_unique<BenchGraphicsSystem>(&memory);
    processor = std::make_unique<NullCommandProcessor>(system.get(), nullptr);
    // The benchmark calls ExecutePrimaryBuffer itself, on the measured thread.
    processor->set_worker_running(false);
    processor->InitializeRingBuffer(kRing, kRingSizeLog2);
    frame = RecordFrame(1000, &packets);
    auto* ring = reinterpret_cast<uint32_t*>(memory.physical_membase() + kRing);
    // The swap turns little-endian host words into the big-endian order the ring holds.
    for (size_t i = 0; i < frame.size(); ++i) ring[i] = __builtin_bswap32(frame[i]);
  }
  ziv::memory::Memory memory;
  std::unique_ptr<BenchGraphicsSystem> system;
  std::unique_ptr<NullCommandProcessor> processor;
  std::vector<uint32_t> frame;
  uint32_t packets = 0;
};

// Built on the first call and then shared, so both benchmarks read identical bytes and setup stays
// outside their timed loops.
Fixture& GetFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_CommandProcessorFrame(benchmark::State& state) {
  Fixture& f = GetFixture();
  for (auto _ : state) {
    // The same range is replayed in each iteration; registers keep the values left by the previous
    // pass.
    benchmark::DoNotOptimize(f.processor->ExecutePrimaryBuffer(0, uint32_t(f.frame.size())));
  }
  // One iteration covers 5000 packets, five for each of 1000 draws; kIsRate divides the total by
  // the elapsed time.
  state.counters["packets/s"] = benchmark::Counter(double(f.packets) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(f.frame.size()) * 4 * state.iterations());
}
BENCHMARK(BM_CommandProcessorFrame);

// Baseline: headers read and payloads summed, nothing executed.
void BM_PlainWalkFrame(benchmark::State& state) {
  Fixture& f = GetFixture();
  const auto* ring = reinterpret_cast<const uint32_t*>(f.memory.physical_membase() + kRing);
  const size_t n = f.frame.size();
  for (auto _ : state) {
    uint32_t sum = 0;
    size_t i = 0;
    while (i < n) {
      const uint32_t header = __builtin_bswap32(ring[i++]);
      // A type 2 header has no payload; for the others the 14-bit field plus one gives the length,
      // so 0xC0202D00 yields 33.
      const uint32_t count = header >> 30 == 2 ? 0 : ((header >> 16) & 0x3FFF) + 1;
      // The check on i keeps a payload length that runs past the end from reading beyond the
      // frame.
      for (uint32_t k = 0; k < count && i < n; ++k) sum += __builtin_bswap32(ring[i++]);
    }
    // Using the sum keeps the compiler from dropping the reads.
    benchmark::DoNotOptimize(sum);
  }
  state.counters["packets/s"] = benchmark::Counter(double(f.packets) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(n) * 4 * state.iterations());
}
BENCHMARK(BM_PlainWalkFrame);

}  // namespace
