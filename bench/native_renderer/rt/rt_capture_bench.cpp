// Ray-tracing and DLSS work per replayed draw, over a 3,000-draw frame generated from the game's shader tables
// (receivers, world shaders, instanced and unlisted shaders in a fixed mix; the same frame every run):
// - the frame update alone (what every draw costs with RT off) against the frame update plus the capture's
//   classification, mesh key and instance refresh of known meshes (RT on);
// - strip-to-list conversion in indices per second, against copying the same indices;
// - DLSS draw keys per draw, against the draw loop with DLSS off (no keys).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "native_renderer/dlss.h"
#include "native_renderer/native_rt.h"
#include "native_renderer/rt_capture.h"
#include "native_renderer/rt_geometry.h"
#include "native_renderer/rt_scene.h"

namespace {

using namespace aerolith::native;

constexpr uint64_t kShaders[] = {0x019F34AB2939340Dull, 0x03E9CAA785D883F6ull, 0x16EFD47CCBF2F8BEull,
                                 0x5F7299BBF4390BA3ull, 0x008A68F78E2E3502ull, 0x1111111111111111ull,
                                 0x2222222222222222ull, 0xC63F6F22679609F0ull};

struct Draw {
  uint64_t vertex_shader;
  uint64_t stream_key;
  uint32_t start, count;
  float transform[12];
};

struct Frame {
  std::vector<Draw> draws;
  std::vector<float> constants = std::vector<float>(256 * 4, 0.0f);
  Frame() {
    std::mt19937 random(42);
    const float rows[12] = {0.01f, 0, 0, 0.5f, 0, 0.01f, 0, 0.5f, 0, 0, 0.002f, 0.3f};
    for (uint32_t r : {5u, 9u, 15u, 18u, 19u, 22u}) std::memcpy(&constants[r * 4], rows, sizeof(rows));
    for (int i = 0; i < 3000; ++i) {
      Draw d{};
      d.vertex_shader = kShaders[random() % 8];
      d.stream_key = random() % 400;  // meshes repeat across the frame
      d.start = uint32_t(random() % 1000) * 3;
      d.count = 3 * (1 + random() % 500);
      const float t[12] = {1, 0, 0, float(random() % 4000), 0, 1, 0, float(random() % 50), 0, 0, 1,
                           float(random() % 4000)};
      std::memcpy(d.transform, t, sizeof(t));
      draws.push_back(d);
    }
  }
};
const Frame& TheFrame() {
  static const Frame frame;
  return frame;
}

class CountingHost final : public RtFrameHost {
 public:
  bool EnsureRtFrameConstants() override { return true; }
  bool UploadRtFrameConstants(const RtFrameConstants& block) override {
    last = block;
    return true;
  }
  bool RtBuildSkinnedBlas() override { return false; }
  bool RtBuildCityTlas(const float*) override { return false; }
  bool EnsureRtScene(const float*) override { return false; }
  bool CitySceneReady() const override { return false; }
  bool TestSceneReady() const override { return false; }
  uint32_t CharacterBuffer() const override { return 0; }
  const float* PaletteParameters() const override { return palette; }
  RtFrameConstants last{};
  float palette[8] = {};
};

void RunFrame(benchmark::State& state, bool rt_on) {
  const Frame& frame = TheFrame();
  CountingHost host;
  RtFrameUpdate update;
  RtFrameOptions options;
  options.dxr = true;
  options.rt_shadows = rt_on ? 1 : 0;
  const RtFrameSettings settings;
  // The frame's meshes were built on an earlier frame: a capture costs the classification, the mesh key, the
  // mesh lookup and the instance refresh.
  RtCityScene city;
  for (const Draw& d : frame.draws) {
    city.AddMesh(RtIndexedMeshKey(d.stream_key, 0, 32, 0, d.stream_key, d.start, d.count, 0, false), {0x1000});
  }
  int64_t swap = 0;
  for (auto _ : state) {
    ++swap;
    for (const Draw& d : frame.draws) {
      update.Update({d.vertex_shader, frame.constants.data()}, options, settings, uint64_t(swap), host);
      if (!rt_on) continue;
      const RtIndexedDraw draw = RtClassifyIndexedDraw(d.vertex_shader, true, d.count, 0, false, false);
      if (draw.route != RtDrawRoute::kWorld) continue;
      RtCityInstance instance;
      instance.mesh_key = RtIndexedMeshKey(d.stream_key, 0, 32, 0, d.stream_key, d.start, d.count, 0, false);
      std::memcpy(instance.transform, d.transform, sizeof(d.transform));
      instance.vertex_shader = d.vertex_shader;
      instance.sources = draw.sources;
      city.AddInstance(instance, nullptr, swap);
    }
    benchmark::DoNotOptimize(host.last);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frame.draws.size()));
  state.counters["ns_per_draw"] = benchmark::Counter(double(state.iterations()) * double(frame.draws.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RtPerDrawOff(benchmark::State& state) { RunFrame(state, false); }
void BM_RtPerDrawOn(benchmark::State& state) { RunFrame(state, true); }
BENCHMARK(BM_RtPerDrawOff);
BENCHMARK(BM_RtPerDrawOn);

std::vector<uint32_t> Strip(size_t count) {
  std::vector<uint32_t> strip;
  std::mt19937 random(7);
  for (size_t i = 0; i < count; ++i) strip.push_back(random() % 97 == 0 ? 0xFFFFFFFFu : uint32_t(i & 0xFFFF));
  return strip;
}

void BM_StripToList(benchmark::State& state) {
  const std::vector<uint32_t> strip = Strip(size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<uint32_t> list = RtStripToList(strip, 0xFFFFFFFF, 0xFFFFFFFF);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_StripCopyBaseline(benchmark::State& state) {
  const std::vector<uint32_t> strip = Strip(size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<uint32_t> copy(strip);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StripToList)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_StripCopyBaseline)->Arg(1 << 10)->Arg(1 << 16);

void BM_DlssDrawKeys(benchmark::State& state) {
  const Frame& frame = TheFrame();
  DlssDrawKeys keys;
  for (auto _ : state) {
    for (const Draw& d : frame.draws) {
      keys.Note(d.vertex_shader, 0x77, d.stream_key, d.start, d.count);
      benchmark::DoNotOptimize(keys.draw_key());
    }
    keys.EndFrame();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frame.draws.size()));
}
// Draw keys plus the previous-frame constants of every draw (4 KiB compare, and a copy for a fifth of the draws
// whose constants changed), with the frame end's page bookkeeping.
void BM_DlssBookkeeping(benchmark::State& state) {
  const Frame& frame = TheFrame();
  DlssDrawKeys keys;
  DlssConstantHistory history;
  std::vector<uint8_t> constants(4096, 7), upload(4096);
  const DlssConstantHistory::Upload allocate = [&](uint8_t*& cpu, uint64_t& gpu) {
    cpu = upload.data();
    gpu = 0x1000;
    return true;
  };
  uint32_t n = 0;
  for (auto _ : state) {
    for (const Draw& d : frame.draws) {
      keys.Note(d.vertex_shader, 0x77, d.stream_key, d.start, d.count);
      constants[0] = uint8_t(++n % 5 == 0 ? n : 0);
      benchmark::DoNotOptimize(history.Previous(keys.draw_key(), keys.mesh_key(), constants.data(), 0x2000, allocate));
    }
    keys.EndFrame();
    history.EndFrame();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frame.draws.size()));
}
BENCHMARK(BM_DlssBookkeeping);

void BM_DlssOffBaseline(benchmark::State& state) {
  const Frame& frame = TheFrame();
  for (auto _ : state) {
    for (const Draw& d : frame.draws) benchmark::DoNotOptimize(d.vertex_shader);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frame.draws.size()));
}
BENCHMARK(BM_DlssDrawKeys);
BENCHMARK(BM_DlssOffBaseline);

}  // namespace
