// Runtime shader translation: jobs per second through the translation service at 1 to 8 workers, on the test
// title's two created shaders and on shadesmith's fixture corpus, against running the same two tools by hand from
// a shell loop, one container after the other. Each run starts from an empty disk cache. The tools are the ones
// the build lays out beside the program (shader_tools/).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "fixture_corpus.h"
#include "native_renderer/shaders/shader_translator.h"
#include "title_shaders.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;

struct Shader {
  bool vertex;
  std::vector<uint8_t> bytes;
};

const std::vector<Shader>& Set(int64_t which) {
  static const std::vector<Shader> title = {{true, test_title::shaders::VertexContainer()},
                                            {false, test_title::shaders::UiPixelContainer()}};
  static const std::vector<Shader> corpus = [] {
    std::vector<Shader> s;
    for (const auto& f : shadesmith::test::fixtureCorpus()) s.push_back({f.vertex, f.bytes});
    return s;
  }();
  return which == 0 ? title : corpus;
}

// Removed when the program ends.
fs::path Scratch() {
  struct Root {
    fs::path path = fs::temp_directory_path() / ("shader_translator_bench_" + std::to_string(getpid()));
    ~Root() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Root root;
  return root.path;
}

void BM_ServiceJobs(benchmark::State& state) {
  const std::vector<Shader>& shaders = Set(state.range(0));
  RuntimeShaderServiceOptions options;
  options.threads = int32_t(state.range(1));
  options.tools.tools_dir = AEROLITH_SHADER_TOOLS;
  options.tools.cache_dir = (Scratch() / "cache").string();
  options.tools.executable_folder = Scratch();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Scratch() / "cache");
    state.ResumeTiming();
    RuntimeShaderService service(false, options);
    if (!service.Available()) {
      state.SkipWithError(service.tools().reason.c_str());
      return;
    }
    for (size_t i = 0; i < shaders.size(); ++i) {
      service.Request(i + 1, shaders[i].vertex, shaders[i].bytes.data(), shaders[i].bytes.size());
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < shaders.size(); ++i) benchmark::DoNotOptimize(service.WaitForDxil(i + 1, shaders[i].vertex, out, 600000));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * shaders.size()));
  state.SetLabel(state.range(0) == 0 ? "test title" : "shadesmith corpus");
}
BENCHMARK(BM_ServiceJobs)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->ArgNames({"set", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The baseline: the translator and the compiler by hand, from a shell loop over the container files.
void BM_ShellLoop(benchmark::State& state) {
  const std::vector<Shader>& shaders = Set(state.range(0));
  const fs::path in = Scratch() / "loop_in", out = Scratch() / "loop_out";
  fs::create_directories(in);
  for (size_t i = 0; i < shaders.size(); ++i) {
    std::ofstream(in / (std::to_string(i) + (shaders[i].vertex ? ".vs.bin" : ".ps.bin")), std::ios::binary)
        .write(reinterpret_cast<const char*>(shaders[i].bytes.data()), std::streamsize(shaders[i].bytes.size()));
  }
  const std::string tools = AEROLITH_SHADER_TOOLS;
  const std::string script =
      "for f in \"$1\"/*.bin; do n=$(basename \"$f\" .bin); case \"$n\" in *.vs) s=vert;; *) s=frag;; esac; "
      "\"$3/shadesmith\" \"$3/shader_common.h\" \"$2\" \"$f\" >/dev/null || exit 1; "
      "\"$3/glslangValidator\" -V -D -S $s -e main --target-env vulkan1.1 -D__spirv__ -o \"$2/$n.spv\" "
      "\"$2/$n.hlsl\" >/dev/null || exit 1; done";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    ziv::process::ProcessRequest request;
    request.argv = {"/bin/sh", "-c", script, "sh", in.string(), out.string(), tools};
    const ziv::process::ProcessResult result = ziv::process::RunProcess(request);
    if (!result.Succeeded()) {
      state.SkipWithError(("shell loop failed: " + result.err).c_str());
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * shaders.size()));
  state.SetLabel(state.range(0) == 0 ? "test title" : "shadesmith corpus");
}
BENCHMARK(BM_ShellLoop)->Arg(0)->Arg(1)->ArgName("set")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
