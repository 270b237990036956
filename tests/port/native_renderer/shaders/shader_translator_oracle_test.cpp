// Runtime shader translation through shadesmith and glslangValidator themselves, with spirv-val checking what
// lands in the disk cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture_corpus.h"
#include "native_renderer/shaders/shader_translator.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;
using Bytes = std::vector<uint8_t>;

// shadesmith, its header and glslangValidator in one tool folder, as the build lays out shader_tools/.
struct RealTools {
  explicit RealTools(const std::string& name) {
    // The folder is named after the test, so the cache below it stays apart from those of tests
    // using other names.
    root = test_support::TempFolder("shader_translator_tests", name);
    fs::create_directories(root / "tools");
    fs::create_symlink(AEROLITH_SHADESMITH_PATH, root / "tools" / kCorpusTranslator);
    fs::copy_file(AEROLITH_SHADER_HEADER, root / "tools" / kShaderHeader);
    fs::create_symlink("/usr/bin/glslangValidator", root / "tools" / kShaderCompiler);
  }
  // The same root gives the same tools and cache each time, which is what lets a second service
  // find the shaders stored by the first.
  RuntimeShaderServiceOptions Options() const {
    RuntimeShaderServiceOptions options;
    options.threads = 2;
    options.tools.tools_dir = (root / "tools").string();
    options.tools.cache_dir = (root / "cache").string();
    options.tools.executable_folder = root;
    return options;
  }
  fs::path root;
};

TEST(ShaderTranslationOracleTest, CorpusShadersBecomeValidSpirvAndAreServedFromDisk) {
  RealTools real("real");
  std::vector<const shadesmith::test::Fixture*> fixtures;
  for (const char* name : {"ps_minimal", "ps_texture", "ps_cf_loops"}) fixtures.push_back(&shadesmith::test::fixture(name));
  // Adds the first vertex shader of the corpus and stops, so both stages are covered without
  // translating the whole corpus.
  for (const auto& f : shadesmith::test::fixtureCorpus()) {
    if (f.vertex) {
      fixtures.push_back(&f);
      break;
    }
  }
  // The counter belongs to the process, not to a service, so the test compares against this
  // starting value.
  const auto started = RuntimeShaders::Counters()[kTranslationsStarted];
  {
    RuntimeShaderService service(true, real.Options());
    ASSERT_TRUE(service.Available()) << service.tools().reason;
    // The requests all go in before the first wait, so the two workers can overlap. Keys are 1, 2,
    // 3 and so on, and the waits below must use the same numbering.
    for (size_t i = 0; i < fixtures.size(); ++i) {
      service.Request(i + 1, fixtures[i]->vertex, fixtures[i]->bytes.data(), fixtures[i]->bytes.size());
    }
    for (size_t i = 0; i < fixtures.size(); ++i) {
      Bytes spirv;
      // A result of 2 means the shader is ready. The assertion ends the test here, so spirv-val is
      // not run on an empty buffer.
      ASSERT_EQ(service.WaitForDxil(i + 1, fixtures[i]->vertex, spirv, 60000), 2) << fixtures[i]->name;
      const fs::path file = real.root / (fixtures[i]->name + ".spv");
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(spirv.data()), std::streamsize(spirv.size()));
      const test_support::ChildResult r =
          test_support::RunChild({"/usr/bin/spirv-val", "--target-env", "vulkan1.1", file.string()});
      EXPECT_EQ(r.exit_code, 0) << fixtures[i]->name << ": " << r.out << r.err;
    }
  }
  EXPECT_EQ(RuntimeShaders::Counters()[kTranslationsStarted], started + fixtures.size());
  RuntimeShaderService next(true, real.Options());
  for (size_t i = 0; i < fixtures.size(); ++i) {
    next.Request(i + 1, fixtures[i]->vertex, fixtures[i]->bytes.data(), fixtures[i]->bytes.size());
    Bytes spirv;
    // A wait of 0 ms leaves no time to run the tools, so 2 has to come from the cache folder. The
    // unchanged counter below confirms that no translation was started.
    EXPECT_EQ(next.WaitForDxil(i + 1, fixtures[i]->vertex, spirv, 0), 2);
  }
  EXPECT_EQ(RuntimeShaders::Counters()[kTranslationsStarted], started + fixtures.size());
}

}  // namespace
