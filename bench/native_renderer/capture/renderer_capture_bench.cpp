// Recording-side capture costs of the native renderer against their baselines: the checked guest copy against a
// plain memcpy, the tracked-buffer decision for an unchanged buffer against hashing its key (what the caches
// avoid) and against copying the buffer every draw.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/memory.h"
#include "native_renderer/capture/buffer_capture.h"
#include "native_renderer/capture/guest_capture.h"
#include "native_renderer/capture/index_capture.h"

namespace {

namespace native = aerolith::native;

// The magic statics run in declaration order on the first call alone, so the memory is constructed
// before Initialize and every benchmark here shares one guest mapping.
ziv::memory::Memory& GuestMemory() {
  static ziv::memory::Memory memory;
  static const bool ready = memory.Initialize();
  (void)ready;
  return memory;
}

// Empty callbacks keep the host's work out of the timing, leaving the tracker's own decision.
// WriteWatchOk answers false, so that decision is the one taken without a usable write watch.
class NullHost : public native::BufferCaptureHost {
 public:
  void AppendCapturedBytes(uint32_t, uint32_t) override {}
  void CheckBufferContent(native::TrackedBuffer&) override {}
  bool WriteWatchOk() const override { return false; }
  void ArmWriteWatch(native::TrackedBuffer&) override {}
  void HashSmallBuffer(native::TrackedBuffer&) override {}
  void ComputeRange(native::VertexRange&) override {}
};

// About the device block a draw copies: 8 + 128 + 464 + 8 + 288 bytes in five ranges.
void BM_DeviceBlockCapture(benchmark::State& state) {
  auto& memory = GuestMemory();
  std::vector<uint8_t> bytes;
  std::vector<native::CapturedRange> ranges;
  bytes.reserve(1 << 20);
  // Offset and length pairs, 896 bytes in total. The memcpy baseline repeats this table, and the
  // two must stay equal for the times to compare.
  const uint32_t spans[5][2] = {{0, 8}, {1664, 128}, {10240, 464}, {11532, 8}, {12152, 288}};
  for (auto _ : state) {
    // Clearing keeps the capacity, so once the first iteration has grown the range list, later
    // ones time the capture and not vector growth.
    bytes.clear();
    ranges.clear();
    for (const auto& s : spans) {
      native::AppendCapturedBytes(memory, {bytes, ranges}, 0, 0xA0100000 + s[0], s[1]);
    }
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_DeviceBlockCapture);

void BM_BaselineMemcpyDeviceBlock(benchmark::State& state) {
  auto& memory = GuestMemory();
  std::vector<uint8_t> bytes(1 << 20);
  const uint32_t spans[5][2] = {{0, 8}, {1664, 128}, {10240, 464}, {11532, 8}, {12152, 288}};
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& s : spans) {
      // The running offset packs the spans end to end: they land at 0, 8, 136, 600 and 608, and n
      // ends at 896.
      std::memcpy(bytes.data() + n, memory.physical_membase() + 0x00100000 + s[0], s[1]);
      n += s[1];
    }
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineMemcpyDeviceBlock);

// An unchanged index buffer: index cache hit, then the capture decision with the cached record.
void BM_UnchangedIndexBufferDecision(benchmark::State& state) {
  NullHost host;
  native::BufferTracker tracker;
  native::IndexCache cache;
  native::CaptureRequest request;
  request.address = 0x00200000;
  request.size = 0x10000;
  request.format = 1;
  request.end = 0x1000;
  bool ok = false;
  // This untimed capture yields the key that the cache entry needs. The lookup from Find must come
  // before Store, which fills that same slot with the key and the tracker's record.
  const auto first = tracker.CaptureBufferRange(host, request, ok);
  auto lookup = cache.Find(request.address, request.size, request.restart, request.format, false);
  cache.Store(lookup, request.address, request.size, request.restart, request.format, first.key,
              tracker.Find(first.key));
  for (auto _ : state) {
    auto hit = cache.Find(request.address, request.size, request.restart, request.format, false);
    native::CaptureRequest cached = request;
    // The entry is used without a test because the Store above used the same address, size,
    // restart and format. Handing over its record and key spares the tracker from working them out
    // from the request.
    cached.record = hit.entry->record;
    cached.key = hit.entry->key;
    benchmark::DoNotOptimize(tracker.CaptureBufferRange(host, cached, ok));
  }
}
BENCHMARK(BM_UnchangedIndexBufferDecision);

void BM_BaselineCaptureKeyPerDraw(benchmark::State& state) {
  uint32_t address = 0x00200000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(native::CaptureKey(address, 0x10000, 0, 0, 1, 0, 0xFFFFFFFF));
    // Marks the address as possibly changed, so the compiler cannot hash the otherwise constant
    // arguments once and lift the result out of the loop.
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_BaselineCaptureKeyPerDraw);

void BM_BaselineCopyIndexBufferPerDraw(benchmark::State& state) {
  auto& memory = GuestMemory();
  std::vector<uint8_t> bytes(0x10000);
  for (auto _ : state) {
    // Same address and 64 KiB size as the request in the unchanged-buffer benchmark.
    std::memcpy(bytes.data(), memory.physical_membase() + 0x00200000, bytes.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineCopyIndexBufferPerDraw);

}  // namespace
