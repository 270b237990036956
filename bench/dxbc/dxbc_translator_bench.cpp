// Translation of a synthetic corpus (vertex, domain and pixel shaders of many modifications with bodies of 50 to
// 500 instructions) against libvkd3d-shader compiling the same containers to SPIR-V. The body stands in for the
// microcode walk: it is written through the translator's own code writer between start and completion.
#include <benchmark/benchmark.h>
#include <vkd3d/vkd3d_shader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// Counts every allocation of the process; the pair is malloc/free on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ziv::graphics {

struct DxbcShaderTranslatorTestAccess {
  static DxbcCodeWriter& Code(DxbcShaderTranslator& t) { return t.a_; }
};

namespace {

using T = DxbcShaderTranslator;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;

struct CorpusShader {
  T::ShaderAnalysis analysis;
  uint64_t modification;
  uint32_t body;  // instructions
  uint32_t textures;
  uint32_t seed;
};

std::vector<CorpusShader> MakeCorpus() {
  std::vector<CorpusShader> corpus;
  std::mt19937 random(19);
  for (uint32_t i = 0; i < 96; ++i) {
    CorpusShader s = {};
    uint32_t kind = i % 3;
    s.analysis.is_pixel_shader = kind == 2;
    s.analysis.register_count = 4 + random() % 28;
    s.body = 50 + random() % 451;
    s.seed = uint32_t(random());
    if (kind == 2) {
      s.analysis.color_targets_written = 1 | (random() % 16);
      s.analysis.writes_depth = (i % 7) == 0;
      s.textures = random() % 8;
      s.modification = (random() & 0xFFFF) | uint64_t(random() % 4) << 46;
    } else {
      uint32_t type = kind == 0 ? 0 : 3 + random() % 4;
      s.modification = (random() & 0xFFFF) | uint64_t(random() % 7) << 16 | uint64_t(random() % 2) << 20 |
                       uint64_t(random() % 2) << 21 | uint64_t(type) << 32;
      s.analysis.writes_point_size_edge_flag_kill_vertex = (i % 5) == 0;
    }
    corpus.push_back(s);
  }
  return corpus;
}

const std::vector<CorpusShader>& Corpus() {
  static const std::vector<CorpusShader> corpus = MakeCorpus();
  return corpus;
}

const std::vector<uint8_t>& Translate(T& translator, const CorpusShader& s) {
  static thread_local std::vector<uint8_t> bytes;
  translator.BeginTranslation(s.analysis, s.modification, s.analysis.register_count);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = DxbcShaderTranslatorTestAccess::Code(translator);
  uint32_t n = s.analysis.register_count;
  uint32_t x = s.seed;
  for (uint32_t i = 0; i < s.body; ++i) {
    x = x * 1664525u + 1013904223u;
    uint32_t d = (x >> 8) % n, r0 = (x >> 13) % n, r1 = (x >> 18) % n;
    D dest = D::R(d, 1 + (x >> 24) % 15);
    switch ((x >> 28) & 7) {
      case 0: a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, dest, S::R(r0), S::R(r1, 0x1B), S::LF(0.5f)); break;
      case 1: a.EmitDestSrcSrc(DxbcOpcode::kMul, dest, S::R(r0).Abs(), -S::R(r1)); break;
      case 2: a.EmitDp4(D::R(d, 1), S::R(r0), S::R(r1)); break;
      case 3: a.EmitDestSrcSrcSrc(DxbcOpcode::kMovC, dest, S::R(r0), S::R(r1), S::LF(1.0f, 2.0f, 3.0f, 4.0f)); break;
      case 4: a.EmitDestSrcSrc(DxbcOpcode::kMax, dest, S::R(r0), S::R(r1, 0xE1)); break;
      case 5: a.EmitMov(dest, S::R(r0, 0x39), true); break;
      case 6: a.EmitDestSrcSrc(DxbcOpcode::kIAdd, dest, S::R(r0), S::LI(-1), false, 0b11); break;
      default: a.EmitDestSrc(DxbcOpcode::kRoundNI, dest, S::R(r1)); break;
    }
  }
  for (uint32_t t = 0; t < s.textures; ++t) {
    translator.FindOrAddTextureBinding(t * 3, 1 + t % 3, t & 1);
    translator.FindOrAddSamplerBinding(t * 3, t % 4, 1, 0, t % 6);
  }
  bytes = translator.CompleteTranslation();
  return bytes;
}

void BM_Translate(benchmark::State& state) {
  T translator(0x10005, false, false, true, true, 1, 1);
  const auto& corpus = Corpus();
  for (const auto& s : corpus) Translate(translator, s);  // warm-up: every vector reaches its size
  std::vector<double> times;
  times.reserve(1 << 16);
  uint64_t allocations_before = g_allocations.load();
  uint64_t translations = 0;
  size_t i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Translate(translator, corpus[i]).data());
    auto end = std::chrono::steady_clock::now();
    if (times.size() < times.capacity()) times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    i = (i + 1) % corpus.size();
    ++translations;
  }
  uint64_t allocations = g_allocations.load() - allocations_before;
  std::sort(times.begin(), times.end());
  state.counters["shaders_per_s"] = benchmark::Counter(double(translations), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = times.empty() ? 0.0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
  state.counters["allocs_per_translation"] = double(allocations) / double(std::max<uint64_t>(translations, 1));
}
BENCHMARK(BM_Translate);

// The baseline: libvkd3d-shader turning the same containers into SPIR-V.
void BM_Vkd3dCompile(benchmark::State& state) {
  T translator(0x10005, false, false, true, true, 1, 1);
  std::vector<std::vector<uint8_t>> containers;
  for (const auto& s : Corpus()) containers.push_back(Translate(translator, s));
  std::vector<double> times;
  times.reserve(1 << 16);
  uint64_t compiled = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto& dxbc = containers[i];
    vkd3d_shader_compile_info info = {};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.source.code = dxbc.data();
    info.source.size = dxbc.size();
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_NONE;
    vkd3d_shader_code out = {};
    auto start = std::chrono::steady_clock::now();
    int result = vkd3d_shader_compile(&info, &out, nullptr);
    auto end = std::chrono::steady_clock::now();
    if (result == 0) vkd3d_shader_free_shader_code(&out);
    if (times.size() < times.capacity()) times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    i = (i + 1) % containers.size();
    ++compiled;
  }
  std::sort(times.begin(), times.end());
  state.counters["shaders_per_s"] = benchmark::Counter(double(compiled), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = times.empty() ? 0.0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
}
BENCHMARK(BM_Vkd3dCompile);

}  // namespace
}  // namespace ziv::graphics
