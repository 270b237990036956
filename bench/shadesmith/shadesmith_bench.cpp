// Translation throughput of shadesmith on the fixture corpus, and glslang's compile time for the same outputs
// (SPIR-V with the Vulkan buffer layout) as the baseline: the compile is what follows every translation.
#include <benchmark/benchmark.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fixture_corpus.h"
#include "shader_recompiler.h"
#include "test_support.h"

namespace {

// Reads the shared header on the first call and returns the same string afterwards. The define
// comes first so that it already holds for the header's own conditionals.
const std::string& include() {
  static const std::string text = [] {
    std::ifstream file(SHADESMITH_SHARED_HEADER, std::ios::binary);
    std::ostringstream header;
    header << file.rdbuf();
    return "#define VAREK_RECOMP 1\n" + header.str();
  }();
  return text;
}

struct Output {
  std::string hlsl;
  bool vertex;
};

// Translates the corpus once and keeps the text, so that the compile benchmark times glslang
// alone. The vertex flag is kept with it because the compile needs the stage.
const std::vector<Output>& outputs() {
  static const std::vector<Output> all = [] {
    std::vector<Output> v;
    for (const auto& f : shadesmith::test::fixtureCorpus()) {
      shadesmith::ShaderRecompiler r;
      r.recompile(f.bytes.data(), f.bytes.size(), include());
      v.push_back({std::move(r.out), f.vertex});
    }
    return v;
  }();
  return all;
}

void BM_ShadesmithTranslateCorpus(benchmark::State& state) {
  const auto& corpus = shadesmith::test::fixtureCorpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : corpus) {
      shadesmith::ShaderRecompiler r;
      r.recompile(f.bytes.data(), f.bytes.size(), include());
      bytes += r.out.size();
      benchmark::DoNotOptimize(r.out.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * corpus.size()));
  // kAvgIterations divides the sum by the number of passes, leaving the HLSL size of one pass over
  // the corpus.
  state.counters["hlsl_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShadesmithTranslateCorpus)->Unit(benchmark::kMillisecond);

// The command line on a batch of 2,000 containers (the corpus over and over under distinct names), as the runtime
// shader script hands them over: start-up, prelude reading, every read and every written file count. The baseline
// is the in-process translation above.
void BM_ShadesmithCommandLineBatch(benchmark::State& state) {
  constexpr int kBatch = 2000;
  const auto& corpus = shadesmith::test::fixtureCorpus();
  shadesmith::test::TempDir folder;
  std::vector<std::string> argv = {shadesmith::test::shadesmithPath().string(),
                                   shadesmith::test::sharedHeaderPath().string(), (folder / "out").string()};
  // The containers are written before the timed loop; the index in the name keeps repeated corpus
  // entries from overwriting each other.
  for (int i = 0; i < kBatch; ++i) {
    const auto path = folder / ("c" + std::to_string(i) + ".bin");
    shadesmith::test::writeFile(path, corpus[size_t(i) % corpus.size()].bytes);
    argv.push_back(path.string());
  }
  for (auto _ : state) {
    const auto result = shadesmith::test::runProcess(argv);
    size_t ok = 0;
    // The first match may stand at the very start of the output, with no newline before it; later
    // ones must begin a line. "OK a\nOK b" matches at 0 and at 4, so ok is 2.
    for (size_t at = result.out.find("OK "); at != std::string::npos; at = result.out.find("\nOK ", at + 1)) ++ok;
    // The count is checked besides the exit code, so a run that reports fewer containers ends in
    // an error, not in a rate that looks too good.
    if (result.exitCode != 0 || ok != kBatch) {
      state.SkipWithError(("shadesmith failed on the batch: " + result.err).c_str());
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
// Real time, because the work happens in a child process.
BENCHMARK(BM_ShadesmithCommandLineBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

bool compileWithGlslang(const Output& output) {
  const EShLanguage stage = output.vertex ? EShLangVertex : EShLangFragment;
  glslang::TShader shader(stage);
  // setStrings stores the address of this pointer and does not copy the text, so both text and
  // output must outlive the parse.
  const char* text = output.hlsl.c_str();
  shader.setStrings(&text, 1);
  shader.setEntryPoint("main");
  shader.setSourceEntryPoint("main");
  shader.setPreamble("#define __spirv__ 1\n#define KX_VULKAN_BUFFERS 1\n");
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
  const EShMessages messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl);
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) return false;
  // Declared after shader so that it is destroyed first: glslang requires a linked program to go
  // before its shaders.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) return false;
  std::vector<uint32_t> spirv;
  glslang::GlslangToSpv(*program.getIntermediate(stage), spirv);
  benchmark::DoNotOptimize(spirv.data());
  return !spirv.empty();
}

void BM_GlslangCompileCorpus(benchmark::State& state) {
  // Must come before the first TShader. Together with the call to outputs() it stays outside the
  // timed loop.
  glslang::InitializeProcess();
  const auto& corpus = outputs();
  for (auto _ : state) {
    for (const Output& output : corpus) {
      if (!compileWithGlslang(output)) {
        state.SkipWithError("glslang refused a shadesmith output");
        return;
      }
    }
  }
  // Counts containers, as BM_ShadesmithTranslateCorpus does, so the two rates compare directly.
  state.SetItemsProcessed(int64_t(state.iterations() * corpus.size()));
  glslang::FinalizeProcess();
}
BENCHMARK(BM_GlslangCompileCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
