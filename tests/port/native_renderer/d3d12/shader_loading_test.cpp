// Shader loading: the order of the sources and when each is skipped, what is remembered (misses) and what is not
// (shaders still being translated), and that a vertex and a pixel shader of one content key stay apart.
#include "native_renderer/d3d12/shader_loading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/shader_registry.h"
#include "title_shaders.h"

namespace aerolith::native {
namespace {

using Bytes = std::vector<uint8_t>;

std::string FileName(uint64_t key, bool vertex) { return CompiledShaderFileName(key, vertex ? "vs" : "ps"); }

// A valid container told apart by one trailing chunk byte.
Bytes Dxil(uint8_t tag, bool ray_tracing = false) {
  Bytes d = test_title::shaders::MinimalDxil();
  d[44] = tag;  // the SFI0 flags' low byte: not a checked bit
  // The flags are little-endian from byte 44, so byte 46 holds bits 16 to 23 and 0x10 there is bit
  // 16 + 4 = 20.
  if (ray_tracing) d[46] = 0x10;  // bit 20
  return d;
}

// Gives each test a scratch folder, an in-memory library and a scripted translator, wired into
// sources_, from which the tests build their own loader. The callbacks capture the fixture, so
// copies of sources_ still read its library and raise its counters.
class ShaderLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share a folder; it is
    // emptied first because a run that was cut short may have left files behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("aerolith_shader_loading_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    sources_.directory = dir_;
    // The loader gets a pointer to the live library, so an entry added after the loader was built
    // can still be found.
    sources_.library = [this] {
      ++library_asks_;
      return &library_;
    };
    // Each call takes the next scripted answer from the front. An empty script means no translator
    // is available, which is what tests that set no answers rely on. Bytes are written only for
    // kAvailable, with tag 0x77, which no other source here uses.
    sources_.runtime = [this](uint64_t, bool, Bytes& out) {
      ++runtime_asks_;
      if (runtime_answers_.empty()) return RuntimeShaderState::kUnavailable;
      const RuntimeShaderState state = runtime_answers_.front();
      runtime_answers_.erase(runtime_answers_.begin());
      if (state == RuntimeShaderState::kAvailable) out = Dxil(0x77);
      return state;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteFile(uint64_t key, bool vertex, const Bytes& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a loader reads it.
    std::ofstream(dir_ / FileName(key, vertex), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  void AddLibrary(uint64_t key, bool vertex, const Bytes& dxil) {
    PreShaderEntry entry;
    entry.key = key;
    entry.vertex = vertex;
    entry.dxil = dxil;
    library_.entries.push_back(entry);
  }

  // Lives as long as the fixture, so its counts cover the whole test and not just the last load.
  ziv::graphics::test::LogLines log_;
  std::filesystem::path dir_;
  PreShaderLibrary library_;
  ShaderLoadSources sources_;
  std::vector<RuntimeShaderState> runtime_answers_;
  int library_asks_ = 0;
  int runtime_asks_ = 0;
};

TEST_F(ShaderLoadingTest, AVertexAndAPixelShaderOfOneKeyAreCachedApart) {
  AddLibrary(0x42, true, Dxil(1));
  AddLibrary(0x42, false, Dxil(2));
  ShaderLoader loader(sources_);
  const Bytes* vertex = loader.LoadShader(0x42, true);
  const Bytes* pixel = loader.LoadShader(0x42, false);
  ASSERT_NE(vertex, nullptr);
  ASSERT_NE(pixel, nullptr);
  EXPECT_EQ(*vertex, Dxil(1));
  EXPECT_EQ(*pixel, Dxil(2));
  // A key missing in one stage only stays missing in that stage.
  AddLibrary(0x43, false, Dxil(3));
  EXPECT_EQ(loader.LoadShader(0x43, true), nullptr);
  // The vertex miss just above is already remembered; were misses kept by key alone, this load
  // would return null.
  ASSERT_NE(loader.LoadShader(0x43, false), nullptr);
  EXPECT_EQ(*loader.LoadShader(0x43, false), Dxil(3));
}

TEST_F(ShaderLoadingTest, AMissIsRememberedAndWarnedOnce) {
  ShaderLoader loader(sources_);
  EXPECT_EQ(loader.LoadShader(0x0123456789ABCDEFull, true), nullptr);
  // Answered from the remembered miss: the translator's count stays at 1 and no second warning is
  // logged.
  EXPECT_EQ(loader.LoadShader(0x0123456789ABCDEFull, true), nullptr);
  EXPECT_EQ(runtime_asks_, 1);
  EXPECT_EQ(log_.Starting("native: missing shader ").size(), 1u);
  EXPECT_TRUE(log_.Contains("native: missing shader 0123456789ABCDEF.vs.dxil"));
  // The key in brackets is printed without its leading zero, while the file name is padded to
  // sixteen digits.
  EXPECT_EQ(log_.Starting("native: unsupported shader missing from the corpus (123456789ABCDEF): "
                          "0123456789ABCDEF.vs.dxil")
                .size(),
            1u);
}

TEST_F(ShaderLoadingTest, AShaderStillBeingTranslatedIsAskedForAgainAndKeptOnceItArrives) {
  runtime_answers_ = {RuntimeShaderState::kTranslating, RuntimeShaderState::kAvailable};
  ShaderLoader loader(sources_);
  // Null here means "not yet", not a miss: the shader is counted as pending, and remembering it as
  // missing would keep the next load from asking again.
  EXPECT_EQ(loader.LoadShader(7, false), nullptr);
  EXPECT_TRUE(loader.shader_pending());
  EXPECT_EQ(loader.pending_shaders(), 1u);
  const Bytes* arrived = loader.LoadShader(7, false);
  EXPECT_FALSE(loader.shader_pending());
  ASSERT_NE(arrived, nullptr);
  EXPECT_EQ(*arrived, Dxil(0x77));
  // The same pointer comes back without a third question to the translator, whose script is empty
  // by now and would answer kUnavailable.
  EXPECT_EQ(loader.LoadShader(7, false), arrived);
  EXPECT_EQ(runtime_asks_, 2);
  EXPECT_TRUE(log_.Starting("native: missing shader").empty());
}

TEST_F(ShaderLoadingTest, TheSourcesAreAskedInOrderAndSkippedAsTheSettingsSay) {
  const Bytes pack_dxil = Dxil(9);
  // A pack of one entry: (5, pixel).
  Bytes pack = {'Z', 'Q', 'S', 'H', 1, 0, 0, 0, 1, 0, 0, 0};
  auto le = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) pack.push_back(uint8_t(v >> (8 * i)));
  };
  // Key, stage (1 is pixel), offset and size of the one entry. The offset is 32 because the
  // 12-byte header is followed by an entry of 8 + 4 + 4 + 4 = 20 bytes, and the shader comes right
  // after it.
  le(5, 8), le(1, 4), le(32, 4), le(pack_dxil.size(), 4);
  pack.insert(pack.end(), pack_dxil.begin(), pack_dxil.end());
  const EmbeddedShaderPack view = ParseEmbeddedShaderPack(pack.data(), pack.size());
  ASSERT_EQ(view.count, 1u);

  // The expected tag tells which source answered: 1 the library, 9 the pack, 4 the file. The
  // translator has no script in this test, so when it is asked the result is null. The ask counts
  // show which sources were passed over, which the result alone would not. The pack holds key 5
  // only, so key 6 stands for a shader it lacks.
  const struct Case {
    const char* name;
    bool shader_dir, with_pack, ignore_pack, dxr;
    bool library_entry, file, ray_traced_file;
    uint64_t key;
    int expect_tag;  // -1: null
    int library_asks, runtime_asks;
    bool unsupported_warning;
  } cases[] = {
      {"the library first", false, false, false, false, true, true, false, 5, 1, 1, 0, false},
      {"the pack decides when it has entries: the folder is not read", false, true, false, false, false, true,
       false, 6, -1, 1, 1, false},
      {"found in the pack", false, true, false, false, false, true, false, 5, 9, 1, 0, false},
      {"no pack: the default folder is read", false, false, false, false, false, true, false, 5, 4, 1, 0, false},
      {"an ignored pack: the folder is read", false, true, true, false, false, true, false, 6, 4, 1, 0, false},
      {"with kx_native_shader_dir only the folder is read", true, true, false, false, true, true, false, 5, 4, 0, 0,
       false},
      {"with kx_native_shader_dir a missing file asks no translator", true, false, false, false, true, false, false,
       5, -1, 0, 0, false},
      {"a ray-traced file is dropped outside the DXR profile and the translator is asked", false, false, false,
       false, false, true, true, 5, -1, 1, 1, true},
      {"a ray-traced file is used in the DXR profile", false, false, false, true, false, true, true, 5, 4, 1, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    library_.entries.clear();
    if (c.library_entry) AddLibrary(c.key, false, Dxil(1));
    // Keys recur between cases, so a file left by an earlier case could answer for a source that
    // should have none.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (c.file) WriteFile(c.key, false, Dxil(4, c.ray_traced_file));
    library_asks_ = runtime_asks_ = 0;
    // The log is not cleared between cases, so a new warning shows only as growth over this count.
    const size_t warnings_before = log_.Starting("native: unsupported shader " + FileName(c.key, false)).size();
    ShaderLoadSources sources = sources_;
    // The setting names the same folder as the default directory, so the file is found either way;
    // what changes is that library, pack and translator are left out.
    sources.shader_dir_setting = c.shader_dir ? dir_.string() : "";
    sources.pack = c.with_pack ? view : EmbeddedShaderPack{};
    sources.ignore_pack = c.ignore_pack;
    sources.dxr_profile = c.dxr;
    // A new loader for each case, since loaders remember: key 6 is a miss in the second case and
    // must be found in the fifth.
    ShaderLoader loader(sources);
    const Bytes* got = loader.LoadShader(c.key, false);
    if (c.expect_tag < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ((*got)[44], c.expect_tag);
    }
    EXPECT_EQ(library_asks_, c.library_asks);
    EXPECT_EQ(runtime_asks_, c.runtime_asks);
    EXPECT_EQ(log_.Starting("native: unsupported shader " + FileName(c.key, false) + " from " + dir_.string())
                      .size() > warnings_before,
              c.unsupported_warning);
  }
}

}  // namespace
}  // namespace aerolith::native
