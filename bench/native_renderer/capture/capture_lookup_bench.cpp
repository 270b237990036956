// Costs of capturing a command's PM4 dependencies and reading captured bytes back: the dependency capture against a
// memcpy of the same bytes, the capture view's lookup by number of captured ranges, and the register mirror's walk
// of a constant-heavy stream in dwords per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/capture/pm4_dependency_capture.h"
#include "native_renderer/capture/pm4_mirror.h"

namespace {

namespace guest = aerolith::graphics::guest;
using aerolith::native::Pm4Mirror;

void PutBe(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
uint32_t Type3(uint32_t op, uint32_t body_dwords) { return 0xC0000000u | ((body_dwords - 1) << 16) | (op << 8); }

// A draw's worth of PM4: `buffers` indirect buffers of `dwords` each (register writes), and as many ALU-constant
// loads of 64 constants, all served from one block of guest bytes.
struct Pm4Scene {
  std::vector<uint8_t> guest;  // physical 0x100000 on
  std::vector<uint8_t> primary;
  uint64_t dependency_bytes = 0;
  Pm4Scene(uint32_t buffers, uint32_t dwords) {
    for (uint32_t b = 0; b < buffers; ++b) {
      const uint32_t at = uint32_t(guest.size());
      PutBe(guest, ((dwords - 2) << 16) | 0x2000);  // one type-0 run filling the buffer
      for (uint32_t i = 1; i < dwords; ++i) PutBe(guest, b * 1000 + i);
      PutBe(primary, Type3(0x3F, 2));
      PutBe(primary, 0x100000 + at);
      PutBe(primary, dwords);
      const uint32_t constants = uint32_t(guest.size());
      for (uint32_t i = 0; i < 256; ++i) PutBe(guest, 0x3F800000u + b + i);
      PutBe(primary, Type3(0x2F, 3));
      PutBe(primary, 0x100000 + constants);
      PutBe(primary, 0);
      PutBe(primary, 256);
      dependency_bytes += 4ull * dwords + 1024;
    }
  }
  guest::Pm4Reader Reader() const {
    return [this](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
      const uint64_t at = (address & 0x1FFFFFFFu) - 0x100000u;
      if (at + length > guest.size()) return {};
      return {guest.data() + at, length};
    };
  }
};

void BM_CapturePm4Dependencies(benchmark::State& state) {
  const Pm4Scene scene(uint32_t(state.range(0)), uint32_t(state.range(1)));
  const guest::Pm4Reader reader = scene.Reader();
  guest::WorkBatch batch;
  batch.bytes = scene.primary;
  guest::WorkCmd cmd;
  cmd.pm4_size = uint32_t(scene.primary.size());
  Pm4Mirror mirror;
  std::string error;
  for (auto _ : state) {
    batch.bytes.resize(scene.primary.size());
    batch.command_ranges.clear();
    if (!guest::CapturePm4Dependencies(batch, cmd, reader, error, &mirror, nullptr)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(batch.bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * scene.dependency_bytes));
}
BENCHMARK(BM_CapturePm4Dependencies)->Args({16, 256})->Args({64, 1024})->Args({8, 0x10000});

// The baseline: the same dependency bytes copied once into the batch, nothing walked.
void BM_CapturePm4DependenciesMemcpy(benchmark::State& state) {
  const Pm4Scene scene(uint32_t(state.range(0)), uint32_t(state.range(1)));
  std::vector<uint8_t> batch;
  batch.reserve(scene.primary.size() + scene.dependency_bytes);
  for (auto _ : state) {
    batch.resize(scene.primary.size());
    batch.insert(batch.end(), scene.guest.begin(), scene.guest.begin() + int64_t(scene.dependency_bytes));
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * scene.dependency_bytes));
}
BENCHMARK(BM_CapturePm4DependenciesMemcpy)->Args({16, 256})->Args({64, 1024})->Args({8, 0x10000});

// A batch of `ranges` captured ranges, half of them the command's and half the batch's, 64 bytes each at scattered
// addresses; the lookups ask for a word of a random range, so on average half of each list is walked.
void BM_ResolveCapturedAddress(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  guest::WorkBatch batch;
  std::vector<uint32_t> addresses;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t address = 0x10000000u + i * 0x1000u;
    auto& list = i % 2 ? batch.batch_ranges : batch.command_ranges;
    list.push_back({address, 64, uint32_t(batch.bytes.size())});
    batch.bytes.resize(batch.bytes.size() + 64, uint8_t(i));
    addresses.push_back(address + 8 * (i % 8));
  }
  std::mt19937 random(1);
  std::shuffle(addresses.begin(), addresses.end(), random);
  guest::WorkCmd cmd;
  cmd.range_count = uint32_t(batch.command_ranges.size());
  std::vector<uint8_t> live(16);
  const guest::ScopedCaptureView view(batch, cmd);
  size_t i = 0;
  for (auto _ : state) {
    const uint8_t* p = guest::ResolveCapturedAddress(live.data() - 0x10000000u, addresses[i], 4);
    benchmark::DoNotOptimize(p);
    if (++i == addresses.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ResolveCapturedAddress)->Arg(10)->Arg(100)->Arg(1000);

// A constant-heavy stream: per draw 64 vertex and 32 pixel constants that change, six fetch constants, a few render
// registers and a draw packet.
std::vector<uint8_t> ConstantStream() {
  std::vector<uint8_t> stream;
  for (uint32_t draw = 0; draw < 256; ++draw) {
    PutBe(stream, (63u << 16) | 0x4000 | (draw % 8) * 64);
    for (uint32_t i = 0; i < 64; ++i) PutBe(stream, 0x3F800000u + draw * 64 + i);
    PutBe(stream, Type3(0x2D, 33));
    PutBe(stream, 0x400 + (draw % 4) * 32);
    for (uint32_t i = 0; i < 32; ++i) PutBe(stream, 0x40000000u + draw + i);
    PutBe(stream, Type3(0x2D, 7));
    PutBe(stream, 0x00010000u | (draw % 16) * 6);
    for (uint32_t i = 0; i < 6; ++i) PutBe(stream, draw * 6 + i + 2);
    PutBe(stream, (3u << 16) | 0x2200);
    for (uint32_t i = 0; i < 4; ++i) PutBe(stream, draw + i);
    PutBe(stream, Type3(0x22, 2));
    PutBe(stream, 4);
    PutBe(stream, draw);
  }
  return stream;
}

void BM_Pm4MirrorExecutePackets(benchmark::State& state) {
  const std::vector<uint8_t> stream = ConstantStream();
  Pm4Mirror mirror;
  for (auto _ : state) {
    mirror.ExecutePackets(nullptr, stream.data(), 0, uint32_t(stream.size()), 0, {});
    benchmark::DoNotOptimize(mirror.FloatConstantBank(0));
    benchmark::DoNotOptimize(mirror.FloatConstantBank(1));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * (stream.size() / 4)));
}
BENCHMARK(BM_Pm4MirrorExecutePackets);

// The baseline: the same dwords byte-swapped into a register-sized array, nothing compared or counted.
void BM_Pm4MirrorExecutePacketsSwapOnly(benchmark::State& state) {
  const std::vector<uint8_t> stream = ConstantStream();
  std::vector<uint32_t> words(stream.size() / 4);
  std::memcpy(words.data(), stream.data(), stream.size());
  std::vector<uint32_t> registers(Pm4Mirror::kRegisterCount);
  for (auto _ : state) {
    for (size_t i = 0; i < words.size(); ++i) registers[i % 4096] = __builtin_bswap32(words[i]);
    benchmark::DoNotOptimize(registers.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * words.size()));
}
BENCHMARK(BM_Pm4MirrorExecutePacketsSwapOnly);

}  // namespace
