// The pipeline cache with a recording host: shader loading, pipeline lookup, queued creation on the creation
// threads, and the stores carried from one run to the next.
#include "graphics/d3d12/pipeline_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "../pipeline/shader/ucode_assembler.h"
#include "base/string_buffer.h"
#include "log_lines.h"
#include "settings_defaults.h"

namespace ziv::graphics::d3d12 {
namespace {

// Modifications with this bit fail to translate.
constexpr uint64_t kFailingModification = 1ull << 63;

class TestTranslator : public ShaderTranslator {
 public:
  // Defaults the cache must keep where it does not replace them.
  uint64_t MakeDefaultVertexShaderModification(uint32_t dynamic_register_count, uint32_t kind) const override {
    return uint64_t(kind) << 32 | 0xFFFFFFFFu | uint64_t(dynamic_register_count) << 40;
  }
  uint64_t MakeDefaultPixelShaderModification(uint32_t dynamic_register_count) const override {
    return ~uint64_t(0) >> 8 | uint64_t(dynamic_register_count) << 56;
  }

 protected:
  void StartTranslation() override {
    if (current_translation().modification() & kFailingModification) EmitTranslationError("refused", true);
  }
  std::vector<uint8_t> CompleteTranslation() override { return {0xDB, 0xC0}; }
};

// Root signatures are numbers: 1 without a pixel shader, 2 with one; pipeline states count up from 0x1000.
class TestHost : public PipelineCacheHost {
 public:
  // The command processor's root signatures are a map of its own: never entered by two threads at once.
  ID3D12RootSignature* GetRootSignature(const D3D12Shader* vs, const D3D12Shader* ps, bool tessellated) override {
    if (inside.fetch_add(1) != 0) ++overlapped;
    if (slow_root_signatures) std::this_thread::sleep_for(std::chrono::microseconds(200));
    inside.fetch_sub(1);
    return reinterpret_cast<ID3D12RootSignature*>(uintptr_t(ps ? 2 : 1));
  }
  ID3D12PipelineState* CreateD3D12Pipeline(const PipelineRuntimeDescription& d) override {
    std::lock_guard lock(mutex);
    // A pixel shader's pipeline must be made with the root signature that knows its bindings.
    if (d.pixel_shader && d.root_signature != reinterpret_cast<ID3D12RootSignature*>(uintptr_t(2))) ++mismatched;
    if (d.vertex_shader && !d.vertex_shader->is_translated()) ++untranslated;
    if (d.pixel_shader && !d.pixel_shader->is_translated()) ++untranslated;
    created.push_back(d.description);
    geometry.push_back(d.geometry_shader);
    return reinterpret_cast<ID3D12PipelineState*>(uintptr_t(0x1000 + created.size()));
  }
  std::unique_ptr<ShaderTranslator> CreateTranslator() override {
    ++translators;
    return std::make_unique<TestTranslator>();
  }
  uint32_t GetLogicalProcessorCount() override { return processors; }

  std::mutex mutex;
  std::vector<PipelineDescription> created;
  std::vector<const std::vector<uint32_t>*> geometry;
  int mismatched = 0;
  int untranslated = 0;
  std::atomic<int> translators{0};
  uint32_t processors = 4;
  bool slow_root_signatures = false;  // widens the window in which two callers would meet
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
};

// A minimal program in guest (big-endian) order; the seed varies the words.
std::vector<uint32_t> GuestProgram(uint32_t seed, bool writes_color = true) {
  test::Program p;
  p.Exec(2, {test::Op(test::Alu{.vector_op = 2, .vector_dest = 0, .vector_mask = writes_color ? 0xFu : 0u,
                                .is_export = writes_color, .src = {test::R(seed % 60), test::R(1)}})});
  std::vector<uint32_t> words = p.Words();
  words.push_back(seed);
  for (uint32_t& w : words) w = __builtin_bswap32(w);
  return words;
}

PipelineDescription State(uint32_t n) {
  PipelineDescription d;
  d.state_a = n << 19;  // the stencil read mask field
  d.render_targets[0] = pipeline_state::MakeRenderTarget(0, 1, 0, 0, 1, 0, 0, 0xF);
  return d;
}

class PipelineCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ResetSettingsToDefaults();
    char name[] = "/tmp/pipeline_cache_test_XXXXXX";
    root_ = mkdtemp(name);
  }
  void TearDown() override {
    test_support::ResetSettingsToDefaults();
    std::filesystem::remove_all(root_);
  }
  void Threads(int count) { FLAGS_d3d12_pipeline_creation_threads = count; }

  std::filesystem::path root_;
};

TEST_F(PipelineCacheTest, IdenticalWordsAsVertexAndPixelShaderAreTwoShaders) {
  TestHost host;
  PipelineCache cache(host, false, false, false);
  const std::vector<uint32_t> words = GuestProgram(3);
  D3D12Shader* vs = cache.LoadShader(ShaderType::kVertex, words.data(), uint32_t(words.size()));
  D3D12Shader* ps = cache.LoadShader(ShaderType::kPixel, words.data(), uint32_t(words.size()));
  EXPECT_NE(vs, ps);
  EXPECT_EQ(vs->type(), ShaderType::kVertex);
  EXPECT_EQ(ps->type(), ShaderType::kPixel);
  EXPECT_EQ(vs->ucode_data_hash(), ps->ucode_data_hash());
  EXPECT_EQ(cache.LoadShader(ShaderType::kPixel, words.data(), uint32_t(words.size())), ps);
  EXPECT_EQ(vs->ucode_data()[0], __builtin_bswap32(words[0]));
}

TEST_F(PipelineCacheTest, SynchronousLookup) {
  Threads(0);
  TestHost host;
  PipelineCache cache(host, false, false, true);
  ASSERT_TRUE(cache.Initialize());
  EXPECT_EQ(cache.creation_thread_count(), 0u);
  EXPECT_FALSE(cache.IsCreatingPipelines());
  const auto vw = GuestProgram(1), pw = GuestProgram(2);
  Shader::Translation* vs = cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()))->GetOrCreateTranslation(0);
  Shader::Translation* ps = cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()))->GetOrCreateTranslation(5);
  PipelineCache::Pipeline* a = nullptr;
  PipelineCache::Pipeline* b = nullptr;
  ASSERT_TRUE(cache.ConfigurePipeline(vs, ps, State(1), false, &a));
  EXPECT_TRUE(vs->is_valid() && ps->is_valid());
  const auto [state, root] = PipelineCache::GetState(a);
  EXPECT_NE(state, nullptr);
  EXPECT_EQ(root, reinterpret_cast<ID3D12RootSignature*>(uintptr_t(2)));
  // The same state again: the same pipeline, nothing created.
  ASSERT_TRUE(cache.ConfigurePipeline(vs, ps, State(1), false, &b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(cache.ConfigurePipeline(vs, ps, State(2), false, &b));
  ASSERT_TRUE(cache.ConfigurePipeline(vs, ps, State(1), false, &b));  // found in the map, not the current one
  EXPECT_EQ(a, b);
  EXPECT_EQ(host.created.size(), 2u);
  EXPECT_EQ(cache.pipeline_count(), 2u);
  EXPECT_EQ(host.created[0].pixel_shader_modification, 5u);

  // Point expansion: the generated geometry shader, one per key.
  PipelineDescription points = State(3);
  points.state_a |= 1u << 4;
  ASSERT_TRUE(cache.ConfigurePipeline(vs, ps, points, false, &b));
  points.state_a |= 1u << 6;  // another description, the same key
  ASSERT_TRUE(cache.ConfigurePipeline(vs, ps, points, false, &b));
  ASSERT_NE(host.geometry.back(), nullptr);
  EXPECT_EQ(host.geometry[host.geometry.size() - 2], host.geometry.back());
  EXPECT_EQ(host.geometry.back()->at(0), 0x43425844u);  // "DXBC"
  EXPECT_EQ(host.geometry[0], nullptr);

  // A pixel shader that fails to translate fails the draw and is not tried again.
  Shader::Translation* bad = ps->shader().GetOrCreateTranslation(kFailingModification);
  EXPECT_FALSE(cache.ConfigurePipeline(vs, bad, State(1), false, &b));
  EXPECT_TRUE(bad->is_translated());
  EXPECT_FALSE(cache.ConfigurePipeline(vs, bad, State(1), false, &b));
}

TEST_F(PipelineCacheTest, ShaderModifications) {
  TestHost host;
  PipelineCache cache(host, false, false, false, {.float24_round = true, .float24_convert_in_pixel_shader = true});
  // A vertex shader writing point size and the kill-vertex component.
  test::Program p;
  p.Exec(2, {test::Op(test::Alu{.vector_dest = 63, .vector_mask = 0x5, .is_export = true, .src = {test::R(1), test::R(1)}})});
  std::vector<uint32_t> words = p.Words();
  for (uint32_t& w : words) w = __builtin_bswap32(w);
  D3D12Shader* vs = cache.LoadShader(ShaderType::kVertex, words.data(), uint32_t(words.size()));
  string::StringBuffer text;
  vs->AnalyzeUcode(text);
  PipelineRegisters regs;
  regs.pa_cl_clip_cntl = 0x2B | 1u << 17 | 2u << 14;  // planes 0, 1, 3, 5; cull; bits 14-15 = 2
  regs.vgt_draw_initiator = 1;                        // point list
  uint64_t m = cache.GetVertexShaderModification(*vs, 3, 0x0105, regs);
  EXPECT_EQ(m & 0xFFFF, 0x0105u);
  EXPECT_EQ((m >> 16) & 7, 4u);
  EXPECT_EQ((m >> 19) & 1, 1u);
  EXPECT_EQ((m >> 20) & 1, 1u);  // kill vertex written, CLIP_CNTL bit 21 clear
  EXPECT_EQ((m >> 21) & 1, 1u);  // point size on a point list
  EXPECT_EQ((m >> 22) & 0xFF, 0xFFu);
  EXPECT_EQ((m >> 30) & 3, 2u);
  EXPECT_EQ(m >> 32, 3u);
  regs.pa_cl_clip_cntl |= 1u << 16 | 1u << 21;  // clipping off, vertex kill as OR
  m = cache.GetVertexShaderModification(*vs, 0, 0, regs);
  EXPECT_EQ((m >> 16) & 0x1F, 0u);

  const auto pw = GuestProgram(7);
  D3D12Shader* ps = cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()));
  ps->AnalyzeUcode(text);
  regs = {};
  regs.rb_surface_info = 2u << 16;
  regs.sq_context_misc = 2u << 2;
  regs.sq_interpolator_cntl = ~(0x0006u << 16);
  regs.vgt_draw_initiator = 1;
  regs.rb_depth_info = 1u << 16;
  m = cache.GetPixelShaderModification(*ps, 0x000F, 2, 0x2, regs);
  EXPECT_EQ(m & 0xFFFF, 0xFu);
  EXPECT_EQ((m >> 16) & 0xFFFF, 0x6u);  // centroid where the interpolator control asks for it
  EXPECT_EQ((m >> 32) & 0x3F, 1u | 2u << 1 | 1u << 5);
  EXPECT_EQ((m >> 46) & 3, 3u);  // float24 converted in the shader, rounding
  // Without depth test: early depth, unless alpha test can discard colour 0.
  m = cache.GetPixelShaderModification(*ps, 0, UINT32_MAX, 0, regs);
  EXPECT_EQ((m >> 32) & 0x3F, 0u);
  EXPECT_EQ((m >> 46) & 3, 1u);
  regs.rb_colorcontrol = 1u << 3 | 3;
  EXPECT_EQ((cache.GetPixelShaderModification(*ps, 0, UINT32_MAX, 0, regs) >> 46) & 3, 0u);
}

TEST_F(PipelineCacheTest, ThreadCounts) {
  const struct {
    int setting;
    uint32_t processors;
    size_t threads;
  } cases[] = {{-1, 1, 1}, {-1, 8, 6}, {-1, 0, 4}, {0, 8, 0}, {3, 8, 3}, {32, 4, 4}};
  for (const auto& c : cases) {
    Threads(c.setting);
    TestHost host;
    host.processors = c.processors;
    PipelineCache cache(host, false, false, true);
    cache.Initialize();
    EXPECT_EQ(cache.creation_thread_count(), c.threads) << c.setting << " " << c.processors;
  }
}

// Many pipelines queued at once: each is created once, with its translated shaders and with the root signature
// that knows the pixel shader, and the command thread sees state and root signature together.
TEST_F(PipelineCacheTest, QueuedCreationPublishesStateAndRootSignatureTogether) {
  Threads(4);
  TestHost host;
  host.slow_root_signatures = true;
  PipelineCache cache(host, false, false, true);
  cache.Initialize();
  const auto vw = GuestProgram(1);
  Shader::Translation* vs = cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()))->GetOrCreateTranslation(0);
  std::vector<PipelineCache::Pipeline*> pipelines;
  std::vector<Shader::Translation*> pixel_shaders;
  for (uint32_t i = 0; i < 64; ++i) {
    const auto pw = GuestProgram(100 + i, i % 3 != 0);
    pixel_shaders.push_back(cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()))
                                ->GetOrCreateTranslation(i % 7 == 6 ? kFailingModification : 0));
  }
  for (uint32_t i = 0; i < 256; ++i) {
    PipelineCache::Pipeline* p = nullptr;
    const bool failing = (i % 64) % 7 == 6;
    // Once a creation thread has found the pixel shader untranslatable, draws with it fail at once.
    const bool configured = cache.ConfigurePipeline(vs, pixel_shaders[i % 64], State(i), false, &p);
    if (!failing) {
      ASSERT_TRUE(configured);
    }
    pipelines.push_back(p);
    // The command thread looks at the pipeline while a creation thread may be writing it.
    const auto [state, root] = PipelineCache::GetState(p);
    if (state) {
      EXPECT_EQ(root, reinterpret_cast<ID3D12RootSignature*>(uintptr_t(2)));
    }
  }
  cache.EndSubmission();
  EXPECT_FALSE(cache.IsCreatingPipelines());
  size_t failed = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    const auto [state, root] = PipelineCache::GetState(pipelines[i]);
    if ((i % 64) % 7 == 6) {
      EXPECT_EQ(state, nullptr);
      if (pipelines[i]) ++failed;
    } else {
      EXPECT_NE(state, nullptr) << i;
      EXPECT_EQ(root, reinterpret_cast<ID3D12RootSignature*>(uintptr_t(2)));
    }
  }
  EXPECT_EQ(host.created.size(), cache.pipeline_count() - failed);
  EXPECT_EQ(host.mismatched, 0);
  EXPECT_EQ(host.untranslated, 0);
  EXPECT_EQ(host.overlapped.load(), 0);
  // A description whose pixel shader failed is not queued again.
  const size_t pipelines_before = cache.pipeline_count();
  PipelineCache::Pipeline* again = nullptr;
  EXPECT_FALSE(cache.ConfigurePipeline(vs, pixel_shaders[6], State(6), false, &again));
  EXPECT_FALSE(cache.IsCreatingPipelines());
  EXPECT_EQ(cache.pipeline_count(), pipelines_before);
  // Without a pixel shader creation is synchronous.
  ASSERT_TRUE(cache.ConfigurePipeline(vs, nullptr, State(999), false, &again));
  EXPECT_NE(PipelineCache::GetState(again).first, nullptr);
  EXPECT_EQ(PipelineCache::GetState(again).second, reinterpret_cast<ID3D12RootSignature*>(uintptr_t(1)));
}

TEST_F(PipelineCacheTest, StoresCarryShadersAndPipelinesToTheNextRun) {
  Threads(2);
  const auto vw = GuestProgram(1), pw = GuestProgram(2), other = GuestProgram(3);
  {
    TestHost host;
    PipelineCache cache(host, false, false, true);
    cache.Initialize();
    cache.InitializeShaderStorage(root_, 0x4D5307E6, true);
    Shader::Translation* vs = cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()))->GetOrCreateTranslation(0);
    Shader::Translation* ps = cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()))->GetOrCreateTranslation(4);
    // A second translation of the same shader queues it for the store only once.
    Shader::Translation* ps2 = ps->shader().GetOrCreateTranslation(8);
    PipelineCache::Pipeline* p = nullptr;
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(cache.ConfigurePipeline(vs, i % 2 ? ps : ps2, State(i), false, &p));
    cache.EndSubmission();
  }
  const std::filesystem::path folder = root_ / "shaders" / "shareable";
  EXPECT_EQ(std::filesystem::file_size(folder / "4D5307E6.rtv.d3d12.xpso"), 12u + 10 * 72);
  const uint64_t shader_bytes = 8 + 2 * 12 + 4 * (vw.size() + pw.size());
  EXPECT_EQ(std::filesystem::file_size(folder / "4D5307E6.xsh"), shader_bytes);

  TestHost host;
  PipelineCache cache(host, false, false, true);
  cache.Initialize();
  // The command processor met this pixel shader before the storage was opened, and its stored translation fails.
  D3D12Shader* held = cache.LoadShader(ShaderType::kPixel, other.data(), uint32_t(other.size()));
  {
    // Add a stored pipeline that uses it with a failing modification.
    auto f = pipeline_store::StdioStoreFile::Open(folder / "4D5307E6.xsh");
    std::vector<uint32_t> scratch;
    std::vector<uint32_t> host_words(other.size());
    for (size_t i = 0; i < other.size(); ++i) host_words[i] = __builtin_bswap32(other[i]);
    ASSERT_TRUE(pipeline_store::WriteShaderRecord(*f, held->ucode_data_hash(), ShaderType::kPixel, host_words.data(),
                                                  uint32_t(host_words.size()), scratch));
    StoredPipelineDescription r;
    r.description = State(50);
    r.description.vertex_shader_hash = cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()))->ucode_data_hash();
    r.description.pixel_shader_hash = held->ucode_data_hash();
    r.description.pixel_shader_modification = kFailingModification;
    r.description_hash = HashPipelineDescription(r.description);
    f = pipeline_store::StdioStoreFile::Open(folder / "4D5307E6.rtv.d3d12.xpso");
    ASSERT_TRUE(pipeline_store::WritePipelineRecord(*f, r));
  }
  cache.InitializeShaderStorage(root_, 0x4D5307E6, true);
  EXPECT_EQ(host.created.size(), 10u);  // the eleventh has no valid pixel translation
  EXPECT_EQ(cache.pipeline_count(), 10u);
  // The held shader is still the cache's: its failed translation went, the shader did not.
  EXPECT_EQ(cache.LoadShader(ShaderType::kPixel, other.data(), uint32_t(other.size())), held);
  EXPECT_EQ(held->GetTranslation(kFailingModification), nullptr);
  // Skipped records stay in the file.
  EXPECT_EQ(std::filesystem::file_size(folder / "4D5307E6.rtv.d3d12.xpso"), 12u + 11 * 72);
  EXPECT_GE(host.translators.load(), 2);  // the cache's own and at least one store translation thread
}

// Storage that cannot be used is turned off with a log line, on the command thread that opens it; the cache goes
// on without it, and nothing the run meets goes to the store file that could be opened.
TEST_F(PipelineCacheTest, UnusableStorageIsTurnedOff) {
  const std::filesystem::path folder = root_ / "shaders" / "shareable";
  const std::filesystem::path pipelines = folder / "00000001.rtv.d3d12.xpso", shaders = folder / "00000001.xsh";
  const auto disabled = [](const char* what, const std::filesystem::path& path) {
    return fmt::format("{}, persistent shader storage will be disabled: {}", what, path.string());
  };
  const bool full_device = std::filesystem::exists("/dev/full");
  const struct {
    const char* name;
    std::filesystem::path storage_root;
    std::filesystem::path full;  // the store that is a device without room
    std::string message;
  } cases[] = {
      {"folder under a regular file", root_ / "file", {},
       disabled("Failed to create the shareable shader storage directory", root_ / "file" / "shaders" / "shareable")},
      {"pipeline store on a full device", root_, pipelines,
       disabled("Failed to repair the Direct3D 12 pipeline description storage file", pipelines)},
      {"shader store on a full device", root_, shaders, disabled("Failed to repair the guest shader storage file", shaders)},
  };
  std::fclose(std::fopen((root_ / "file").c_str(), "w"));
  for (const auto& k : cases) {
    if (!k.full.empty()) {
      if (!full_device) continue;
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::filesystem::create_symlink("/dev/full", k.full);
    }
    test::LogLines log;
    TestHost host;
    PipelineCache cache(host, false, false, false);
    ASSERT_TRUE(cache.Initialize());
    EXPECT_NO_THROW(cache.InitializeShaderStorage(k.storage_root, 1, true)) << k.name;
    EXPECT_TRUE(log.Contains(k.message)) << k.name;
    const auto vw = GuestProgram(1), pw = GuestProgram(2);
    PipelineCache::Pipeline* p = nullptr;
    EXPECT_TRUE(cache.ConfigurePipeline(cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()))->GetOrCreateTranslation(0),
                                        cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()))->GetOrCreateTranslation(0),
                                        State(1), false, &p))
        << k.name;
    cache.EndSubmission();
    cache.Shutdown();
    // The shader store is opened only after the pipeline store was repaired, and is the last to fail.
    if (k.full == shaders) {
      EXPECT_EQ(std::filesystem::file_size(pipelines), 12u) << k.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(shaders)) << k.name;
    }
  }
  if (!full_device) GTEST_SKIP() << "no /dev/full: only the folder case ran";
}

// Shutdown while creation threads hold queued pipelines and the writer holds queued records: every thread ends and
// is joined, and what was queued for the stores is in them.
TEST_F(PipelineCacheTest, ShutdownWithWorkPendingJoinsCleanly) {
  Threads(2);
  const auto vw = GuestProgram(1);
  TestHost host;
  PipelineCache cache(host, false, false, true);
  ASSERT_TRUE(cache.Initialize());
  cache.InitializeShaderStorage(root_, 7, false);
  Shader::Translation* vs = cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()))->GetOrCreateTranslation(0);
  for (uint32_t i = 0; i < 64; ++i) {
    const auto pw = GuestProgram(100 + i);
    Shader::Translation* ps = cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()))->GetOrCreateTranslation(0);
    PipelineCache::Pipeline* p = nullptr;
    ASSERT_TRUE(cache.ConfigurePipeline(vs, ps, State(i), false, &p));
  }
  cache.Shutdown();
  EXPECT_EQ(cache.creation_thread_count(), 0u);
  EXPECT_EQ(std::filesystem::file_size(root_ / "shaders" / "shareable" / "00000007.rtv.d3d12.xpso"), 12u + 64 * 72);
}

}  // namespace
}  // namespace ziv::graphics::d3d12
