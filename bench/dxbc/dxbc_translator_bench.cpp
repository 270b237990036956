// Translation through the translator driver of a synthetic microcode corpus (50 to 500 ALU instructions, plain,
// loop-heavy and fetch-heavy, vertex and pixel shaders) against libvkd3d-shader compiling the same containers
// to SPIR-V.
#include <benchmark/benchmark.h>
#include <vkd3d/vkd3d_shader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "base/string_buffer.h"
#include "container_encoder.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/dxbc_shader.h"

namespace {
// Shared by all threads; BM_Translate takes the difference of two readings, so allocations from
// setup do not matter.
std::atomic<uint64_t> g_allocations{0};
}

// Counts every allocation of the process; the pair is malloc/free on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter guards no other data. The default array form of
  // operator new calls this function, so array allocations are counted too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here; asking for one byte keeps
  // null meaning out of memory.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ziv::graphics {

namespace {

using T = DxbcShaderTranslator;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;

namespace enc = shadesmith::test;

// A synthetic program: `alu` ALU instructions in execs of six, with loops around groups of execs (loop-heavy)
// and vertex fetches between them (fetch-heavy).
std::vector<uint32_t> SyntheticProgram(uint32_t alu, bool loops, bool fetches, std::mt19937& random) {
  // Cuts the requested count into execs of at most six: 50 instructions become eight execs of six
  // and one of two. The caller's generator is advanced, so the order of calls decides which
  // programs come out.
  enc::Program program;
  uint32_t remaining = alu;
  uint32_t loop = 0;
  while (remaining) {
    // With at least 12 instructions left, six or more remain after this exec, so the program's
    // last exec is never inside a loop.
    bool open_loop = loops && remaining >= 12 && (random() & 1);
    if (open_loop) {
      program.add(enc::cfLoopStart(loop & 31));
    }
    std::vector<enc::Instruction> instructions;
    uint32_t n = std::min(remaining, 6u);
    for (uint32_t i = 0; i < n; ++i) {
      // Every second slot becomes a fetch and still counts toward the requested size, so a
      // fetch-heavy program of 50 has 25 fetches and 25 ALU instructions.
      if (fetches && (i & 1)) {
        enc::VertexFetch f;
        f.dest = random() % 16;
        f.source = random() % 16;
        instructions.push_back(enc::fetch(f));
        continue;
      }
      enc::Alu a;
      a.vectorOp = random() % 20;
      a.scalarOp = random() % 2 ? 50 : random() % 41;
      a.vectorDest = random() % 16;
      a.scalarDest = random() % 16;
      a.vectorMask = random() % 16;
      a.scalarMask = random() % 2;
      for (auto& src : a.src) {
        // About two sources in three are temporaries, the rest constants.
        src = random() % 3 ? enc::temp(random() % 16) : enc::constant(random() % 32);
        src.swizzle = uint8_t(random());
      }
      instructions.push_back(enc::alu(a));
    }
    remaining -= n;
    // The second argument is 2 for the last exec and 1 while more follow. The returned position is
    // what the loop end needs to name its body.
    uint32_t body = program.exec(instructions, remaining ? 1 : 2);
    if (open_loop) {
      // The loop number is advanced only after the end is written, so start and end carry the same
      // one. The mask wraps it to 0 after 31.
      program.add(enc::cfLoopEnd(loop & 31, body));
      ++loop;
    }
  }
  return program.microcode();
}

// The translation is obtained from the shader and held as a plain pointer, so the shader must
// outlive it. Holding the shader by unique_ptr keeps its address fixed while the corpus vector
// grows.
struct CorpusShader {
  std::unique_ptr<DxbcShader> shader;
  uint64_t modification;
  Shader::Translation* translation;
};

std::vector<CorpusShader>& Corpus(T& translator) {
  // Built on the first call and reused by both benchmarks. The translator passed in matters only
  // for that call, where it supplies the default modifications.
  static std::vector<CorpusShader> corpus;
  if (!corpus.empty()) return corpus;
  std::mt19937 random(19);
  const uint32_t sizes[] = {50, 120, 250, 500};
  for (uint32_t i = 0; i < 48; ++i) {
    bool vertex = i % 2 == 0;
    // Even i are vertex shaders, and i / 2 cycles through plain, loops and fetches; pixel shaders
    // in the fetch turn stay plain. For i = 4 this gives a fetch-heavy vertex shader of sizes[0] =
    // 50. Since i % 4 follows the parity, vertex shaders have 50 or 250 instructions and pixel
    // shaders 120 or 500.
    bool loops = (i / 2) % 3 == 1, fetches = (i / 2) % 3 == 2 && vertex;
    std::vector<uint32_t> words = SyntheticProgram(sizes[i % 4], loops, fetches, random);
    CorpusShader s;
    s.shader = std::make_unique<DxbcShader>(vertex ? ShaderType::kVertex : ShaderType::kPixel, i, words.data(),
                                            words.size(), false);
    string::StringBuffer text;
    s.shader->AnalyzeUcode(text);
    // The | binds tighter than the conditional, so the random value in bits 46 and 47 goes into
    // pixel modifications only.
    s.modification = vertex ? translator.MakeDefaultVertexShaderModification(0, 0)
                            : translator.MakeDefaultPixelShaderModification(0) | uint64_t(random() % 4) << 46;
    s.translation = s.shader->GetOrCreateTranslation(s.modification);
    corpus.push_back(std::move(s));
  }
  return corpus;
}

// Returns a reference to the binary held by the translation, so a caller that needs to keep the
// bytes must copy them, as BM_Vkd3dCompile does.
const std::vector<uint8_t>& Translate(T& translator, CorpusShader& s) {
  translator.TranslateAnalyzedShader(*s.translation);
  return s.translation->translated_binary();
}

// Argument: the adapter vendor, 0x10005 for the switch dispatch, 0x8086 for the if chain.
void BM_Translate(benchmark::State& state) {
  T translator(uint32_t(state.range(0)), false, false, true, true, 1, 1);
  auto& corpus = Corpus(translator);
  for (auto& s : corpus) Translate(translator, s);  // warm-up: every vector reaches its size
  std::vector<double> times;
  // Reserved before the allocation counter is read, and the size check in the loop stops the
  // vector from growing, so keeping the samples adds no allocations to the result. Past the
  // capacity, later samples are left out of the percentile.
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
  // Read before the counters are filled in, since inserting them may allocate.
  uint64_t allocations = g_allocations.load() - allocations_before;
  std::sort(times.begin(), times.end());
  state.counters["shaders_per_s"] = benchmark::Counter(double(translations), benchmark::Counter::kIsRate);
  // With 1000 samples this picks index 990 of the sorted times; no samples give 0.
  state.counters["p99_us"] = times.empty() ? 0.0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
  state.counters["allocs_per_translation"] = double(allocations) / double(std::max<uint64_t>(translations, 1));
}
BENCHMARK(BM_Translate)->Arg(0x10005)->Arg(0x8086);

// The baseline: libvkd3d-shader turning the same containers into SPIR-V.
void BM_Vkd3dCompile(benchmark::State& state) {
  T translator(0x10005, false, false, true, true, 1, 1);
  std::vector<std::vector<uint8_t>> containers;
  // Translation happens before the timed loop, and push_back copies each container, so the loop
  // measures the compiler alone.
  for (auto& s : Corpus(translator)) containers.push_back(Translate(translator, s));
  std::vector<double> times;
  times.reserve(1 << 16);
  uint64_t compiled = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto& dxbc = containers[i];
    // Zeroing leaves the fields not set below, such as the chain pointer and the options, null or
    // empty.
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
    // On success the caller owns the output and must release it. This comes after the end time, so
    // it is left out of the percentile but counts toward the overall rate.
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
