// GPU emulation core hot paths: index conversion against memcpy of the same bytes, the guest memory mirror's
// request when every page is valid, and the vertex-shader interpreter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/memory.h"
#include "graphics/index_conversion.h"
#include "graphics/primitive_processor.h"
#include "graphics/shader_interpreter.h"
#include "graphics/shared_memory.h"

namespace {

using namespace ziv::graphics;
namespace ic = index_conversion;
// The largest count the 16-bit field at bit 16 of VGT_DRAW_INITIATOR can hold: 65536 << 16 would
// wrap to 0 in 32 bits.
constexpr uint32_t kIndices = 65535;

// Source and destination buffers for the index benches. The indices start 16 bytes in, so of the
// 64 spare bytes 16 lie before them and 48 after the longest, 32-bit, form.
struct IndexData {
  explicit IndexData(bool with_resets) : bytes(kIndices * 4 + 64) {
    // A fixed seed gives the scalar and SIMD runs of a bench the same input, so that their times
    // can be compared.
    std::mt19937 random(1);
    auto* i16 = reinterpret_cast<uint16_t*>(bytes.data() + 16);
    auto* i32 = reinterpret_cast<uint32_t*>(bytes.data() + 16);
    for (uint32_t i = 0; i < kIndices; ++i) {
      bool reset = with_resets && random() % 64 == 0;
      // About one index in 64 becomes a reset. Ordinary values are drawn below 0x1000, so 0x1234
      // cannot turn up by chance and the reset rate stays as chosen.
      i16[i] = reset ? 0x1234 : uint16_t(random() % 0x1000);
      i32[i] = reset ? 0x00123456 : (random() % 0x100000);
    }
    // The resize also zero-fills the destination, so its memory has been written once before
    // timing starts.
    out.resize(kIndices * 4 + 64);
  }
  // Both regenerate the i16/i32 views as one buffer; the benches use one at a time.
  const uint16_t* i16() const { return reinterpret_cast<const uint16_t*>(bytes.data() + 16); }
  const uint32_t* i32() const { return reinterpret_cast<const uint32_t*>(bytes.data() + 16); }
  std::vector<uint8_t> bytes, out;
};

// Baseline for the conversions. The argument is the index size in bytes: 2 copies 131,070 bytes
// and 4 copies 262,140, to set beside the 16-bit and 32-bit benches.
void BM_Memcpy(benchmark::State& state) {
  IndexData data(false);
  size_t size = kIndices * size_t(state.range(0));
  for (auto _ : state) {
    std::memcpy(data.out.data() + 16, data.bytes.data() + 16, size);
    // Makes the compiler treat the copied bytes as observed; otherwise it could drop a copy that
    // nothing reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)->Arg(2)->Arg(4);

// The first argument picks the SIMD or scalar path, the second whether the input holds resets.
// Throughput counts the input bytes, as BM_Memcpy/2 does.
void BM_ReplaceReset16(benchmark::State& state) {
  IndexData data(state.range(1));
  auto path = state.range(0) ? ic::Path::kSimd : ic::Path::kScalar;
  for (auto _ : state) {
    ic::ReplaceReset16(reinterpret_cast<uint16_t*>(data.out.data() + 16), data.i16(), kIndices, 0x1234, path);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kIndices * 2);
}
BENCHMARK(BM_ReplaceReset16)->ArgNames({"simd", "resets"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// The 32-bit form, laid out as the 16-bit one; its byte rate compares with BM_Memcpy/4.
void BM_ReplaceReset32(benchmark::State& state) {
  IndexData data(state.range(1));
  auto path = state.range(0) ? ic::Path::kSimd : ic::Path::kScalar;
  for (auto _ : state) {
    ic::ReplaceReset32(reinterpret_cast<uint32_t*>(data.out.data() + 16), data.i32(), kIndices, 0x00FFFFFF,
                       0x00123456, true, xenos::Endian::k8in32, path);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kIndices * 4);
}
BENCHMARK(BM_ReplaceReset32)->ArgNames({"simd", "resets"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

void BM_Scan16(benchmark::State& state) {
  IndexData data(state.range(1));
  auto path = state.range(0) ? ic::Path::kSimd : ic::Path::kScalar;
  // The scan writes no output buffer here, so keeping its return value alive is what stops the
  // call from being removed.
  for (auto _ : state) benchmark::DoNotOptimize(ic::Scan16(data.i16(), kIndices, 0x1234, path));
  state.SetBytesProcessed(int64_t(state.iterations()) * kIndices * 2);
}
BENCHMARK(BM_Scan16)->ArgNames({"simd", "resets"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// A memory mirror without a GPU copy behind it: an upload only marks pages valid, so the benches
// measure the tracking and not the data transfer.
class BenchSharedMemory final : public SharedMemory {
 public:
  explicit BenchSharedMemory(ziv::memory::Memory& memory) : SharedMemory(memory) { SetUpTracking(); }
  // Tracking ends here and not in the base destructor, where a virtual call would no longer reach
  // this class's UploadRanges.
  ~BenchSharedMemory() override { TearDownTracking(); }
  bool UploadRanges(const std::vector<UploadRange>& ranges) override {
    // Ranges arrive as first page and page count and are shifted to bytes: with a page log2 of 12,
    // {3, 2} becomes address 0x3000 and length 0x2000.
    for (auto& r : ranges) MarkRangeValid(r.first << page_size_log2(), r.second << page_size_log2(), false);
    return true;
  }
};

// Supplies index buffers from host vectors, so that Process can run without a graphics device.
class BenchPrimitiveProcessor final : public PrimitiveProcessor {
 public:
  using PrimitiveProcessor::PrimitiveProcessor;
  bool Initialize() { return InitializeCommon(true, false, false, true, true, true); }
  bool InitializeBuiltinIndexBuffer(uint64_t size, std::function<void(void*)> fill) override {
    // The vector must have its full size before fill writes through the raw pointer.
    builtin.resize(size);
    fill(builtin.data());
    return true;
  }
  // Each request gets the same storage, so a later conversion overwrites an earlier one; that does
  // no harm while nothing draws from the results. The count is not checked: the buffer holds 65535
  // 32-bit indices plus the alignment shift.
  void* RequestConvertedIndexBuffer(bool index_32bit, uint32_t count, bool coalign, uint32_t guest,
                                    uint64_t& handle) override {
    handle = 0;
    uint8_t* p = converted.data();
    // Moves the pointer on by 0 to 15 bytes until it matches the guest address modulo 16. With p
    // ending in 8 and guest in 4, (4 - 8) & 15 is 12, and 8 + 12 = 20 ends in 4 as well.
    if (coalign) p += (guest - reinterpret_cast<uintptr_t>(p)) & 15;
    return p;
  }
  std::vector<uint8_t> builtin;
  std::vector<uint8_t> converted = std::vector<uint8_t>(kIndices * 4 + 64);
};

// A whole draw through Process: a 16-bit strip with a reset index other than 0xFFFF, converted every time (the
// cache is off) or found in the per-frame cache.
void BM_ProcessStripWithReset(benchmark::State& state) {
  ziv::memory::Memory memory;
  if (!memory.Initialize()) {
    state.SkipWithError("no guest memory");
    return;
  }
  // Declared after the memory and before the processor that refers to it, so destruction runs in
  // the reverse order and no object outlives what it was built on.
  BenchSharedMemory shared(memory);
  RegisterFile regs;
  BenchPrimitiveProcessor processor(regs, memory, shared);
  processor.Initialize();
  IndexData data(true);
  std::memcpy(memory.TranslatePhysical(0x100000), data.i16(), kIndices * 2);
  // Primitive type 6, the strip, is in the low bits and the index count starts at bit 16.
  regs[reg::VGT_DRAW_INITIATOR] = 6 | 0 << 6 | kIndices << 16;
  regs[reg::VGT_DMA_BASE] = 0x100000;
  regs[reg::VGT_DMA_SIZE] = kIndices;
  regs[reg::PA_SU_SC_MODE_CNTL] = 1 << 21;
  // Must equal the reset value IndexData writes, or the strip would contain no resets.
  regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] = 0x1234;
  // The threshold is compared with the draw's index count: 1,000,000 is above 65535 and keeps this
  // draw out of the cache, while 0 admits it.
  FLAGS_primitive_processor_cache_min_indices = state.range(0) ? 0 : 1000000;
  PrimitiveProcessingResult result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(processor.Process(result));
  }
  // The flag is global, so it is put back for the benchmarks that run later.
  FLAGS_primitive_processor_cache_min_indices = 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * kIndices * 2);
}
BENCHMARK(BM_ProcessStripWithReset)->ArgNames({"cached"})->Arg(0)->Arg(1);

// Invalidation cost with many cached conversions: N 16-bit fans of 64 indices spread over guest memory, one
// reported write in the middle of them; the cache is refilled outside the timing.
void BM_CacheInvalidation(benchmark::State& state) {
  ziv::memory::Memory memory;
  if (!memory.Initialize()) {
    state.SkipWithError("no guest memory");
    return;
  }
  BenchSharedMemory shared(memory);
  RegisterFile regs;
  BenchPrimitiveProcessor processor(regs, memory, shared);
  processor.Initialize();
  const uint32_t entries = uint32_t(state.range(0));
  // Division binds before the mask: 0x10000000 / 1000 = 268435, rounded down to 268432 to keep
  // addresses 4-byte aligned. At 100,000 entries the spacing is 2684, still well above a fan's 128
  // bytes, so the fans do not overlap.
  const uint32_t spacing = 0x10000000u / entries & ~3u;
  uint16_t fan[64];
  // Resets fall at 4, 13, 22 and so on up to 58: seven of them, cutting the 64 indices into eight
  // runs.
  for (uint32_t i = 0; i < 64; ++i) fan[i] = i % 9 == 4 ? 0x1234 : uint16_t(i);
  regs[reg::VGT_DRAW_INITIATOR] = 5 | 0 << 6 | 64 << 16;
  regs[reg::VGT_DMA_SIZE] = 64;
  regs[reg::PA_SU_SC_MODE_CNTL] = 1 << 21;
  regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] = 0x1234;
  for (uint32_t e = 0; e < entries; ++e) std::memcpy(memory.TranslatePhysical(e * spacing), fan, sizeof(fan));
  PrimitiveProcessingResult result;
  auto fill = [&] {
    for (uint32_t e = 0; e < entries; ++e) {
      // The base address is the one register that changes between these draws, which makes each a
      // separate conversion.
      regs[reg::VGT_DMA_BASE] = e * spacing;
      processor.Process(result);
    }
  };
  fill();
  uint32_t middle = (entries / 2) * spacing;
  for (auto _ : state) {
    // Only this callback is timed. It reports a write of two bytes, the first index of the middle
    // fan.
    memory.TriggerPhysicalMemoryCallbacks(middle, 2);
    state.PauseTiming();
    // Converts the middle fan again while the clock is stopped, so that the next iteration has an
    // entry to drop.
    regs[reg::VGT_DMA_BASE] = middle;
    processor.Process(result);
    state.ResumeTiming();
  }
  state.counters["entries"] = double(processor.cache_entry_count());
}
BENCHMARK(BM_CacheInvalidation)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_RequestRangesAllValid(benchmark::State& state) {
  ziv::memory::Memory memory;
  if (!memory.Initialize()) {
    state.SkipWithError("no guest memory");
    return;
  }
  BenchSharedMemory shared(memory);
  // Sixteen ranges of a draw's vertex and index data, 64 KiB apart.
  std::vector<SharedMemory::Range> ranges;
  // At 4096 bytes the ranges have gaps between them; at 65536 each one ends where the next begins.
  for (uint32_t i = 0; i < 16; ++i) ranges.push_back({0x1000000 + i * 0x10000, uint32_t(state.range(0))});
  // The untimed first request goes through UploadRanges and marks the pages valid, which leaves
  // the loop with nothing to upload.
  shared.RequestRanges(ranges.data(), uint32_t(ranges.size()));
  for (auto _ : state) benchmark::DoNotOptimize(shared.RequestRanges(ranges.data(), uint32_t(ranges.size())));
  state.SetItemsProcessed(int64_t(state.iterations()) * 16);
}
BENCHMARK(BM_RequestRangesAllValid)->Arg(4096)->Arg(65536);

// The baseline of the request: copying the same range list, which every request does at least.
void BM_CopyRangeList(benchmark::State& state) {
  std::vector<SharedMemory::Range> ranges(16), copy;
  for (auto _ : state) {
    // After the first pass the destination already has the capacity, so this measures copying and
    // not allocation.
    copy = ranges;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 16);
}
BENCHMARK(BM_CopyRangeList);

// Appends one three-word ALU instruction. Opcode 15 into r1 gives 0xC80F0001, 0, 0x8F000000;
// opcode 0 into export 62 sets bit 15 as well and gives 0xC80F803E, 0, 0x80000000.
void AppendAlu(std::vector<uint32_t>& words, uint32_t vector_opcode, uint32_t dest, bool is_export) {
  // vector op of r0 and c0 into dest, write mask xyzw.
  uint32_t w0 = dest | uint32_t(is_export) << 15 | 15u << 16 | 50u << 26;
  uint32_t w1 = 0;
  uint32_t w2 = 0 | 0 << 8 | 0 << 16 | vector_opcode << 24 | 1u << 31;  // operand 1 register r0, 2 constant c0
  words.insert(words.end(), {w0, w1, w2});
}

class NullSink final : public ShaderInterpreter::ExportSink {
 public:
  void AllocExport(uint32_t, uint32_t) override {}
  // Adding up one component gives the exports a visible effect, which the bench reads after its
  // loop.
  void Export(uint32_t, const float* value, uint32_t) override { sum += value[1]; }
  float sum = 0;
};

// A vertex shader of a typical transform: 4 dp4 and an export, per vertex.
void BM_InterpreterVertices(benchmark::State& state) {
  ziv::memory::Memory memory;
  RegisterFile regs;
  regs[reg::SQ_VS_CONST] = 255 << 12;
  ShaderInterpreter interpreter(regs, memory);
  std::vector<uint32_t> ucode = {0, uint32_t(2u << 12 | 0) , 0};  // pair 0: exece at address 1 with 5 ALUs
  // Addresses count three-word units, so address 1 is ucode[3], where the first appended ALU
  // lands. The 5 must match the number of AppendAlu calls below.
  ucode[0] = 1 | 5 << 12;
  ucode[1] = 2u << 12;
  for (int i = 0; i < 4; ++i) AppendAlu(ucode, 15, 1 + i, false);
  AppendAlu(ucode, 0, 62, true);
  NullSink sink;
  interpreter.SetExportSink(&sink);
  interpreter.SetShader(0, ucode.data(), uint32_t(ucode.size()));
  uint32_t index = 0;
  for (auto _ : state) {
    // A new r0.x per vertex; the mask keeps it at 65535 or less, which a float holds exactly.
    interpreter.temp_register(0)[0] = float(index++ & 0xFFFF);
    interpreter.Execute();
  }
  benchmark::DoNotOptimize(sink.sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["vertices/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpreterVertices);

// The baseline: the same arithmetic written in C++.
void BM_NativeTransform(benchmark::State& state) {
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, v[4] = {0, 0, 0, 1}, out[4];
  uint32_t index = 0;
  for (auto _ : state) {
    v[0] = float(index++ & 0xFFFF);
    for (int r = 0; r < 4; ++r) out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2] + m[4 * r + 3] * v[3];
    benchmark::DoNotOptimize(out);
  }
  // Reported under the same counter name as the interpreter's, so the two rates can be read
  // against each other.
  state.counters["vertices/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeTransform);

}  // namespace
