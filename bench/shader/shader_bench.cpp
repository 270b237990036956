// Per new shader: AnalyzeUcode (decode, bindings, listing) and the listing alone, in microcode MB/s against a plain
// copy of the words. Per draw: pipeline lookup with 10^4 and 10^5 pipelines against hashing the description alone,
// and the repeat of the current pipeline. At start-up: loading a store of shaders and pipelines with 1, 4 and 15
// translation threads against only reading the files.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "base/string_buffer.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/pipeline/shader/shader.h"
#include "ucode_assembler.h"

namespace {

using namespace ziv::graphics;

// A long shader of every instruction kind: execs of four ALU instructions, a vertex and a texture fetch.
std::vector<uint32_t> BigShader(int exec_count = 400) {
  test::Program p;
  // The fixed seed gives the same microcode on every run, so rates from different runs can be
  // compared.
  std::mt19937 random(3);
  for (int e = 0; e < exec_count; ++e) {
    std::vector<test::Instruction> is;
    is.push_back(test::Fetch(test::VertexFetch{.src = 1, .dst = uint32_t(e % 32), .const_index = uint32_t(e % 8),
                                               .format = 57, .stride = 3}));
    is.push_back(test::Fetch(test::TextureFetch{.src = 2, .dst = 3, .const_index = uint32_t(e % 16), .mag = 1}));
    for (int k = 0; k < 4; ++k) {
      is.push_back(test::Op(test::Alu{.vector_op = uint32_t(random() % 20), .scalar_op = uint32_t(random() % 41),
                                      .vector_dest = uint32_t(random() % 64), .scalar_dest = uint32_t(random() % 64),
                                      .vector_mask = 0xF, .scalar_mask = 1,
                                      .src = {test::R(uint32_t(random() % 64)), test::C(uint32_t(random() % 256)),
                                              test::R(uint32_t(random() % 64), "yzwx")}}));
    }
    // The order within an exec is vertex fetch, texture fetch, four ALU operations. BM_Disassemble
    // picks its decoder by that order, so the two must change together.
    p.Exec(e == exec_count - 1 ? 2 : 1, std::move(is));
  }
  return p.Words();
}

void BM_CopyMicrocode(benchmark::State& state) {
  const std::vector<uint32_t> words = BigShader();
  std::vector<uint32_t> copy(words.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), words.data(), words.size() * 4);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words.size() * 4));
}
BENCHMARK(BM_CopyMicrocode);

void BM_AnalyzeUcode(benchmark::State& state) {
  const std::vector<uint32_t> words = BigShader();
  ziv::string::StringBuffer text(1 << 20);
  size_t text_size = 0;
  for (auto _ : state) {
    // A new Shader per iteration makes the analysis start from nothing; its construction is part
    // of the measured time. The words go in without the byte swap that GuestWords applies for
    // LoadShader.
    Shader shader(ShaderType::kVertex, 1, words.data(), words.size(), false);
    shader.AnalyzeUcode(text);
    text_size = shader.ucode_disassembly().size();
    benchmark::DoNotOptimize(shader.register_static_address_bound());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words.size() * 4));
  state.counters["text_bytes"] = double(text_size);
}
BENCHMARK(BM_AnalyzeUcode);

// The listing alone: every instruction decoded once beforehand, then only the text written.
void BM_Disassemble(benchmark::State& state) {
  const std::vector<uint32_t> words = BigShader();
  std::vector<ParsedAluInstruction> alus;
  std::vector<ParsedVertexFetchInstruction> vfetches;
  std::vector<ParsedTextureFetchInstruction> tfetches;
  const uint32_t zero[3] = {};
  // A slot is three words. The first 200 belong to the control flow of BigShader's default 400
  // execs, two to a slot, so instructions start at word 600. From there the kinds repeat in sixes:
  // slot 200 is a vertex fetch, 201 a texture fetch, 202 to 205 are ALU operations, 206 is a
  // vertex fetch again. Another exec count needs another start.
  for (size_t a = 200; (a + 1) * 3 <= words.size(); ++a) {
    const uint32_t* w = words.data() + a * 3;
    const size_t k = (a - 200) % 6;
    if (k == 0) ParseVertexFetchInstruction(w, zero, vfetches.emplace_back());
    else if (k == 1) ParseTextureFetchInstruction(w, tfetches.emplace_back());
    else ParseAluInstruction(w, ShaderType::kVertex, alus.emplace_back());
  }
  ziv::string::StringBuffer text(1 << 20);
  for (auto _ : state) {
    // Without the reset the text would grow with each iteration, and text_bytes would no longer be
    // the size of one listing.
    text.Reset();
    for (const auto& f : vfetches) f.Disassemble(&text);
    for (const auto& f : tfetches) f.Disassemble(&text);
    for (const auto& a : alus) a.Disassemble(&text);
    benchmark::DoNotOptimize(text.length());
  }
  // Leaves out the 600 control flow words, which this loop does not print.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t((words.size() - 600)) * 4);
  state.counters["text_bytes"] = double(text.length());
}
BENCHMARK(BM_Disassemble);

class BenchTranslator : public ShaderTranslator {
 protected:
  std::vector<uint8_t> CompleteTranslation() override { return {1}; }
};

// Answers the cache without a device: the pointers are plain numbers that must not be
// dereferenced, and pipeline creation returns at once, which keeps driver time out of the results.
class BenchHost : public d3d12::PipelineCacheHost {
 public:
  ID3D12RootSignature* GetRootSignature(const d3d12::D3D12Shader*, const d3d12::D3D12Shader* ps, bool) override {
    return reinterpret_cast<ID3D12RootSignature*>(uintptr_t(ps ? 2 : 1));
  }
  ID3D12PipelineState* CreateD3D12Pipeline(const d3d12::PipelineRuntimeDescription&) override {
    return reinterpret_cast<ID3D12PipelineState*>(uintptr_t(0x1000));
  }
  std::unique_ptr<ShaderTranslator> CreateTranslator() override { return std::make_unique<BenchTranslator>(); }
  uint32_t GetLogicalProcessorCount() override { return processors; }
  uint32_t processors = 2;
};

// One exporting ALU operation, byte-swapped for LoadShader. The seed is also appended as a word
// because seed % 60 repeats: seeds 1 and 61 both name register 1, but their last words differ.
std::vector<uint32_t> GuestWords(uint32_t seed) {
  test::Program p;
  p.Exec(2, {test::Op(test::Alu{.vector_dest = 0, .vector_mask = 0xF, .is_export = true, .src = {test::R(seed % 60), test::R(1)}})});
  std::vector<uint32_t> words = p.Words();
  words.push_back(seed);
  for (uint32_t& w : words) w = __builtin_bswap32(w);
  return words;
}

// Only the depth bias depends on n, so different n give different descriptions and a repeated n
// describes an existing pipeline.
PipelineDescription State(uint32_t n) {
  PipelineDescription d;
  d.depth_bias = int32_t(n);
  d.render_targets[0] = pipeline_state::MakeRenderTarget(0, 1, 0, 0, 1, 0, 0, 0xF);
  return d;
}

struct LookupFixture {
  explicit LookupFixture(uint32_t count) : cache(host, false, false, false) {
    FLAGS_d3d12_pipeline_creation_threads = 0;
    cache.Initialize();
    const auto vw = GuestWords(1), pw = GuestWords(2);
    vs = cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()))->GetOrCreateTranslation(0);
    ps = cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()))->GetOrCreateTranslation(0);
    d3d12::PipelineCache::Pipeline* p;
    // Afterwards the cache knows State(0) to State(count - 1) for this shader pair, and the last
    // one is current.
    for (uint32_t i = 0; i < count; ++i) cache.ConfigurePipeline(vs, ps, State(i), false, &p);
  }
  // Must stay declared before cache: members are constructed in this order and destroyed in
  // reverse, and the cache is handed the host when it is constructed.
  BenchHost host;
  d3d12::PipelineCache cache;
  Shader::Translation* vs;
  Shader::Translation* ps;
};

void BM_HashDescription(benchmark::State& state) {
  PipelineDescription d = State(7);
  for (auto _ : state) {
    // A changed input each time keeps the compiler from computing the hash once and reusing it.
    d.depth_bias++;
    benchmark::DoNotOptimize(HashPipelineDescription(d));
  }
}
BENCHMARK(BM_HashDescription);

void BM_PipelineLookup(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  LookupFixture f(count);
  // Numbers are taken modulo count, so each lookup finds a pipeline that the fixture made and the
  // timed loop creates none.
  std::mt19937 random(1);
  d3d12::PipelineCache::Pipeline* p;
  for (auto _ : state) {
    // Alternate between two random existing pipelines, so that the current-pipeline shortcut never applies.
    f.cache.ConfigurePipeline(f.vs, f.ps, State(random() % count), false, &p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PipelineLookup)->Arg(10000)->Arg(100000);

void BM_PipelineRepeat(benchmark::State& state) {
  LookupFixture f(uint32_t(state.range(0)));
  d3d12::PipelineCache::Pipeline* p;
  for (auto _ : state) {
    // State(5) exists at both sizes. The first pass has to look it up, as the fixture left its
    // last pipeline current; later passes repeat it, so the time should not depend on the count.
    f.cache.ConfigurePipeline(f.vs, f.ps, State(5), false, &p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PipelineRepeat)->Arg(10000)->Arg(100000);

// A store of 1000 shaders of 60 to 360 instructions and 10^4 pipelines.
struct StoreFixture {
  StoreFixture() {
    // mkdtemp replaces the six X in place, so this has to be a writable array.
    char name[] = "/tmp/shader_bench_XXXXXX";
    root = mkdtemp(name);
    FLAGS_d3d12_pipeline_creation_threads = 0;
    BenchHost host;
    d3d12::PipelineCache cache(host, false, false, false);
    cache.Initialize();
    cache.InitializeShaderStorage(root, 1, true);
    std::vector<std::vector<uint32_t>> programs;
    // 50 programs of 10 to 59 execs, which is 60 to 354 instructions. The loop below uses each of
    // them 20 times.
    for (int n = 10; n < 60; ++n) programs.push_back(BigShader(n));
    std::vector<Shader::Translation*> vs;
    for (uint32_t i = 0; i < 1000; ++i) {
      std::vector<uint32_t> words = programs[i % programs.size()];
      words.push_back(i);  // distinct content after the last whole slot
      for (uint32_t& w : words) w = __builtin_bswap32(w);
      vs.push_back(cache.LoadShader(ShaderType::kVertex, words.data(), uint32_t(words.size()))->GetOrCreateTranslation(0));
    }
    const auto pw = GuestWords(2);
    Shader::Translation* ps = cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()))->GetOrCreateTranslation(0);
    d3d12::PipelineCache::Pipeline* p;
    // Ten pipelines per vertex shader: i = 234, 1234 and so on to 9234 all use vs[234], with ten
    // different depth biases.
    for (uint32_t i = 0; i < 10000; ++i) cache.ConfigurePipeline(vs[i % 1000], ps, State(i), false, &p);
    // Follows the last pipeline. The cache is then destroyed as the constructor ends, so it is
    // gone before a benchmark opens the files.
    cache.EndSubmission();
  }
  ~StoreFixture() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

// Built on the first call, which both benchmarks make before their timed loop. The folder is
// deleted when the program ends.
StoreFixture& Store() {
  static StoreFixture fixture;
  return fixture;
}

void BM_ReadStoreFiles(benchmark::State& state) {
  const std::filesystem::path folder = Store().root / "shaders" / "shareable";
  for (auto _ : state) {
    std::FILE* s = std::fopen((folder / "00000001.xsh").c_str(), "rb");
    std::FILE* p = std::fopen((folder / "00000001.rtv.d3d12.xpso").c_str(), "rb");
    benchmark::DoNotOptimize(pipeline_store::ReadShaderStore(s).shaders.size());
    benchmark::DoNotOptimize(pipeline_store::ReadPipelineStore(p, pipeline_store::kPipelineStorePathTagRtv).records.size());
    std::fclose(s);
    std::fclose(p);
  }
}
BENCHMARK(BM_ReadStoreFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadStore(benchmark::State& state) {
  const std::filesystem::path root = Store().root;
  for (auto _ : state) {
    FLAGS_d3d12_pipeline_creation_threads = 0;
    BenchHost host;
    host.processors = uint32_t(state.range(0)) + 1;  // translation threads: processors - 1
    // A new cache per iteration has nothing in memory, so the shaders and pipelines must come from
    // the store again.
    d3d12::PipelineCache cache(host, false, false, false);
    cache.Initialize();
    cache.InitializeShaderStorage(root, 1, true);
    benchmark::DoNotOptimize(cache.pipeline_count());
    state.PauseTiming();
    // An explicit call while the timer is paused keeps this tear-down out of the load time.
    cache.Shutdown();
    state.ResumeTiming();
  }
}
// Real time, because the calling thread's CPU time would miss the work of the translation threads.
BENCHMARK(BM_LoadStore)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
