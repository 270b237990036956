// The Direct3D 12 command processor on lavapipe under the validation layer: its set-up and the failures that name
// their step, bindful root signatures made by the device, barriers and cached state in the deferred list, the
// scratch buffer, submissions and frames on a real fence, device removal, guest occlusion queries counted by
// host queries, and the test title's emulation frame compared with a reference computed on the CPU.
#include "graphics/d3d12/command_processor.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../pipeline/shader/ucode_assembler.h"
#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "base/string_buffer.h"
#include "child_process.h"
#include "cvar/cvar.h"
#include "d3d12_device_double.h"
#include "d3d12_test_device.h"
#include "dxbc_builder.h"
#include "graphics/d3d12/command_processor_cache_adapters.h"
#include "graphics/d3d12/command_processor_flags.h"
#include "graphics/d3d12/shader.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/trace_graphics_system.h"
#include "graphics/flags.h"
#include "graphics/shader_interpreter.h"
#include "emulation_frame.h"
#include "microcode_draw_scene.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::d3d12;
using Command = D3D12DeferredCommandList::Command;
using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12Provider;
namespace dxbc = ziv::test::dxbc;

using test::TestGraphicsSystem;
using test::TestProcessor;

class FakeRenderTargetCache final : public D3D12RenderTargetCacheInterface {
 public:
  bool Initialize() override { return true; }
  void Shutdown() override {}
  RenderTargetCache::Path GetPath() const override { return RenderTargetCache::Path::kHostRenderTargets; }
  void ClearCache() override { ++clears; }
  void BeginFrame() override { ++frames_begun; }
  void CompletedSubmissionUpdated() override {}
  void BeginSubmission() override {}
  bool Update(bool, uint32_t, uint32_t, const ziv::graphics::Shader&) override { return true; }
  uint32_t GetBoundRenderTargetFormats(uint32_t*) const override { return 0; }
  void WriteEdramRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE) override {}
  void WriteEdramRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE) override {}
  void WriteEdramUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE, uint32_t) override {}
  void WriteEdramUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE, uint32_t) override {}
  bool Resolve(D3D12SharedMemory&, D3D12TextureCacheInterface&, uint32_t&, uint32_t&) override { return false; }
  int frames_begun = 0, clears = 0;
};

class FakeTextureCache final : public D3D12TextureCacheInterface {
 public:
  FakeTextureCache(uint32_t x, uint32_t y, bool initializes) : x_(x), y_(y), initializes_(initializes) {}
  bool Initialize() override { return initializes_; }
  void Shutdown() override {}
  uint32_t draw_resolution_scale_x() const override { return x_; }
  uint32_t draw_resolution_scale_y() const override { return y_; }
  void ClearCache() override { ++clears; }
  void BeginSubmission(uint64_t) override {}
  void BeginFrame() override { ++frames_begun; }
  void EndFrame() override { ++frames_ended; }
  void CompletedSubmissionUpdated(uint64_t completed) override { last_completed = completed; }
  void InvalidateTextureFetchConstants(uint32_t mask) override { invalidated |= mask; }
  ID3D12Resource* RequestSwapTexture(D3D12_SHADER_RESOURCE_VIEW_DESC& view_out, TextureFormat& format_out,
                                     uint32_t& width_out, uint32_t& height_out) override {
    if (!swap_texture) return nullptr;
    view_out = swap_view;
    format_out = swap_format;
    width_out = swap_guest_width;
    height_out = swap_guest_height;
    return swap_texture.Get();
  }
  void RequestTextures(uint32_t) override {}
  void WriteBindingSrvDescriptor(const DxbcShader::TextureBinding&, D3D12_CPU_DESCRIPTOR_HANDLE) override {}
  uint32_t GetBindingBindlessSrvIndex(const DxbcShader::TextureBinding&) override { return 0; }
  bool SrvKeysMatchBindings(const TextureSrvKey*, const DxbcShader::TextureBinding*, size_t) const override {
    return true;
  }
  void StoreSrvKeysOfBindings(TextureSrvKey*, const DxbcShader::TextureBinding*, size_t) const override {}
  SamplerKey ComputeSamplerKey(const DxbcShader::SamplerBinding&) const override { return {}; }
  void WriteSamplerDescriptor(SamplerKey, D3D12_CPU_DESCRIPTOR_HANDLE) const override {}
  ziv::graphics::TextureCache* GetTextureCache() override { return nullptr; }
  // The front buffer RequestSwapTexture gives (none: it fails).
  ComPtr<ID3D12Resource> swap_texture;
  D3D12_SHADER_RESOURCE_VIEW_DESC swap_view = {};
  TextureFormat swap_format = TextureFormat::k_8_8_8_8;
  uint32_t swap_guest_width = 0, swap_guest_height = 0;
  int frames_begun = 0, frames_ended = 0, clears = 0;
  uint64_t last_completed = 0;
  uint32_t invalidated = 0;

 private:
  uint32_t x_, y_;
  bool initializes_;
};

class TestKxProcessor final : public KxCommandProcessor {
 public:
  using D3D12CommandProcessor::set_worker_running;
  using D3D12CommandProcessor::SetupContext;
  using D3D12CommandProcessor::ShutdownContext;
  using D3D12CommandProcessor::WriteRegister;
  using KxCommandProcessor::KxCommandProcessor;
};

// Options of one processor made by the fixture.
struct ProcessorOptions {
  bool render_target_cache = true;
  bool texture_cache_initializes = true;
  // Not 0: the device backs at most this scale on each axis, and the emulator's own 1x1 limit is lifted (for the
  // parts that already work at a scale).
  uint32_t limited_scale = 0;
  bool device_double = false;
  // With device_double: the device reports tiled resources (vkd3d has none), which back any draw resolution scale.
  bool tiled_resources = false;
  // A built-in shader replaced by bytes no device accepts (a member of D3D12BuiltinShaders).
  std::span<const uint8_t> D3D12BuiltinShaders::*broken_shader = nullptr;
  // The program's built-in shaders (the generated swap shaders; no resolve-downscale bytecode) in place of the
  // stand-in compute shader, and a presenter on the device.
  bool swap = false;
  // The Direct3D 12 render-target and texture caches in place of the fakes.
  bool real_caches = false;
  // Not null: the trace variant's processor with these settings is made (as ab_processor) in place of processor.
  const DrawTracerSettings* trace_settings = nullptr;
};

class D3D12CommandProcessorTest : public ziv::test::D3D12DeviceTest {
 protected:
  static constexpr uint32_t kRing = 0x00100000;
  static constexpr uint32_t kRingSizeLog2 = 9;
  static constexpr uint32_t kBlock = 0x00200000;  // the sample-count block

  void SetUp() override {
    D3D12DeviceTest::SetUp();
    ASSERT_TRUE(memory.Initialize());
    sink->set_pattern("%v");
    ziv::AddSink(sink);
    compute_shader = dxbc::RawStoreCS(1, 0);
  }
  void TearDown() override {
    if (processor) processor->ShutdownContext();
    processor.reset();
    if (ab_processor) ab_processor->ShutdownContext();
    ab_processor.reset();
    system.reset();
    ziv::RemoveSink(sink);
    ziv::cvar::SetFlagByName("draw_resolution_scale_x", "1");
    ziv::cvar::SetFlagByName("draw_resolution_scale_y", "1");
    FLAGS_query_occlusion_fake_sample_count = 1000;
    D3D12DeviceTest::TearDown();
  }

  // A processor on this test's device; SetupContext's result.
  bool Make(const ProcessorOptions& setup = {}) {
    if (setup.device_double) {
      device_double = new ziv::test::DeviceDouble(device.Get());
      device_double->UseFenceDoubles();
      if (setup.tiled_resources) {
        device_double->AnswerFeature(D3D12_FEATURE_D3D12_OPTIONS, [real = device.Get()](void* data, UINT size) {
          const HRESULT result = real->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, data, size);
          auto* options = static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS*>(data);
          options->TiledResourcesTier = D3D12_TILED_RESOURCES_TIER_1;
          options->MaxGPUVirtualAddressBitsPerResource = 40;
          return result;
        });
      }
    }
    ID3D12Device* given = setup.device_double ? static_cast<ID3D12Device*>(device_double) : device.Get();
    auto provider = D3D12Provider::Create([given, this](IDXGIAdapter1*, ID3D12Device** out) {
      *out = given;
      if (given == device.Get()) given->AddRef();
      return S_OK;
    });
    if (!provider) return false;
    system = std::make_unique<TestGraphicsSystem>(&memory, std::move(provider));

    D3D12CommandProcessorDependencies dependencies;
    if (!setup.real_caches) dependencies.caches = {};
    if (setup.render_target_cache && !setup.real_caches) {
      dependencies.caches.render_target_cache = [this](auto&&...) {
        auto cache = std::make_unique<FakeRenderTargetCache>();
        render_target_cache = cache.get();
        return cache;
      };
    }
    if (!setup.real_caches)
      dependencies.caches.texture_cache = [this, setup](const RegisterFile&, D3D12SharedMemory&, uint32_t x, uint32_t y,
                                                        D3D12CommandProcessorServices&, D3D12TextureCacheServices&,
                                                        bool) {
        auto cache = std::make_unique<FakeTextureCache>(x, y, setup.texture_cache_initializes);
        texture_cache = cache.get();
        return cache;
      };
    if (setup.limited_scale) {
      dependencies.caches.limit_resolution_scale = [limit = setup.limited_scale](const D3D12Provider&, uint32_t& x,
                                                                                 uint32_t& y) {
        const bool changed = x > limit || y > limit;
        x = std::min(x, limit);
        y = std::min(y, limit);
        return changed;
      };
    }
    D3D12BuiltinShaders& shaders = dependencies.shaders;
    if (setup.swap) {
      system->presenter =
          ziv::ui::d3d12::D3D12Presenter::Create({}, *static_cast<D3D12Provider*>(system->GetProvider()));
      if (!system->presenter) return false;
    } else {
      for (auto member :
           {&D3D12BuiltinShaders::gamma_table, &D3D12BuiltinShaders::gamma_table_luma, &D3D12BuiltinShaders::gamma_pwl,
            &D3D12BuiltinShaders::gamma_pwl_luma, &D3D12BuiltinShaders::fxaa, &D3D12BuiltinShaders::fxaa_extreme,
            &D3D12BuiltinShaders::resolve_downscale}) {
        shaders.*member = compute_shader;
      }
    }
    if (setup.broken_shader) shaders.*setup.broken_shader = std::span<const uint8_t>(broken_shader);

    if (setup.trace_settings) {
      ab_processor = std::make_unique<TestKxProcessor>(system.get(), nullptr, dependencies, *setup.trace_settings);
      ab_processor->set_worker_running(false);
      return ab_processor->SetupContext();
    }
    processor = std::make_unique<TestProcessor>(system.get(), nullptr, dependencies);
    processor->set_worker_running(false);
    processor->InitializeRingBuffer(kRing, kRingSizeLog2);
    return processor->SetupContext();
  }

  bool Logged(const std::string& text) {
    for (auto& entry : sink->TakeSnapshot().entries) {
      if (entry.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // An open submission with nothing recorded yet (the first one carries the primitive processor's upload).
  void OpenCleanSubmission() {
    ASSERT_TRUE(processor->BeginSubmission(true));
    ASSERT_TRUE(processor->EndSubmission(false));
    ASSERT_TRUE(processor->BeginSubmission(true));
  }
  std::vector<Command> Kinds() {
    std::vector<Command> kinds;
    processor->GetDeferredCommandList().ForEachCommand(
        [&](Command kind, const void*, size_t) { kinds.push_back(kind); });
    return kinds;
  }
  void PutBig(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory.physical_membase() + address, &big, 4);
  }
  uint32_t BlockField(uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, memory.physical_membase() + kBlock + offset, 4);
    return value;
  }
  void FillBlock(bool end) {
    uint8_t* block = memory.physical_membase() + kBlock;
    std::memset(block, 0x5A, 32);
    if (end) {
      for (uint32_t offset : {8u, 12u, 16u, 20u}) {
        std::memcpy(block + offset, &D3D12CommandProcessor::kSampleCountSentinel, 4);
      }
    }
  }
  // One EVENT_WRITE_ZPD packet through the ring, the block address set before it.
  void OcclusionEvent() {
    processor->WriteRegister(cp_reg::RB_SAMPLE_COUNT_ADDR, kBlock);
    PutBig(kRing, 0xC0005B00u);  // type 3, opcode 0x5B, one dword
    PutBig(kRing + 4, 0x15);
    processor->ExecutePrimaryBuffer(0, 2);
  }

  // Records, into the open submission, a draw covering the whole of a width x height target.
  void RecordFullTargetDraw(UINT width, UINT height) {
    draw_triangle = CreateSolidTriangle({-1, -1, -1, 3, 3, -1}, 1, 1, 1, 1);
    ASSERT_TRUE(draw_triangle.pipeline && draw_triangle.vertices);
    draw_target = CreateRenderTarget(width, height, DXGI_FORMAT_R8G8B8A8_UNORM);
    ASSERT_NE(draw_target.heap, nullptr);

    D3D12DeferredCommandList& list = processor->GetDeferredCommandList();
    list.D3DOMSetRenderTargets(1, &draw_target.rtv, FALSE, nullptr);
    processor->SetViewport({0, 0, float(width), float(height), 0, 1});
    processor->SetScissorRect({0, 0, LONG(width), LONG(height)});
    processor->SetGraphicsRootSignatureDirect(draw_triangle.root_signature.Get());
    processor->SetPipelineStateDirect(draw_triangle.pipeline.Get());
    processor->SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list.D3DIASetVertexBuffers(0, 1, &draw_triangle.vertex_view);
    list.D3DDrawInstanced(3, 1, 0, 0);
  }

  ziv::memory::Memory memory;
  std::shared_ptr<ziv::LogCaptureSink> sink = std::make_shared<ziv::LogCaptureSink>();
  std::vector<uint8_t> compute_shader;
  std::vector<uint8_t> broken_shader = std::vector<uint8_t>(64, 0xAB);
  ziv::test::DeviceDouble* device_double = nullptr;  // owned by the provider
  std::unique_ptr<TestGraphicsSystem> system;
  std::unique_ptr<TestProcessor> processor;
  std::unique_ptr<TestKxProcessor> ab_processor;
  FakeRenderTargetCache* render_target_cache = nullptr;
  FakeTextureCache* texture_cache = nullptr;
  SolidTriangle draw_triangle;
  RenderTarget draw_target;
};

TEST_F(D3D12CommandProcessorTest, SetsUpBindfulOnADeviceWithoutUnboundedRangesAndShutsDown) {
  ASSERT_TRUE(FLAGS_d3d12_bindless);
  ASSERT_TRUE(Make());
  // Binding tier 3, but vkd3d refuses unbounded ranges: the bindless choice falls back with a line saying so.
  EXPECT_GE(processor->GetD3D12Provider().GetResourceBindingTier(), D3D12_RESOURCE_BINDING_TIER_2);
  EXPECT_TRUE(
      Logged("Bindless resources are not available: the Direct3D 12 device refuses unbounded descriptor "
             "ranges, using bindful resources"));
  EXPECT_FALSE(processor->bindless_resources_used());
  EXPECT_EQ(processor->view_bindless_heap(), nullptr);
  EXPECT_EQ(processor->root_signature_bindless(false), nullptr);
  EXPECT_EQ(processor->GetBackendName(), "Direct3D 12 - RTV/DSV");
  EXPECT_TRUE(processor->resolve_downscale_available());
  EXPECT_TRUE(processor->host_occlusion_queries_available());
  EXPECT_NE(processor->shared_memory(), nullptr);
  EXPECT_NE(processor->pipeline_cache(), nullptr);

  // Bindful descriptors come from the pools; the first request sets both heaps on the list once.
  OpenCleanSubmission();
  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> views[3];
  ASSERT_TRUE(processor->RequestTransientViewDescriptors(3, views));
  ASSERT_TRUE(processor->RequestTransientViewDescriptors(2, views));
  EXPECT_EQ(Kinds(), std::vector<Command>{Command::kD3DSetDescriptorHeaps});
  EXPECT_EQ(views[1].first.ptr - views[0].first.ptr, processor->GetD3D12Provider().GetViewDescriptorSize());
  std::vector<std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE>> too_many(32769);
  EXPECT_FALSE(processor->RequestTransientViewDescriptors(32769, too_many.data())) << "more than a pool page";
  ASSERT_TRUE(processor->EndSubmission(false));

  processor->ShutdownContext();
  EXPECT_EQ(processor->shared_memory(), nullptr);
  EXPECT_EQ(processor->pipeline_cache(), nullptr);
  EXPECT_EQ(processor->GetCurrentSubmission(), 1u);
  EXPECT_EQ(processor->GetCompletedSubmission(), 0u);
  processor.reset();
}

TEST_F(D3D12CommandProcessorTest, SetsUpWithTheRealCachesWhoseLoadsTakeItsDescriptorsAndShutsDown) {
  ASSERT_TRUE(Make({.real_caches = true}));
  EXPECT_EQ(processor->GetBackendName(), "Direct3D 12 - RTV/DSV");
  ASSERT_NE(processor->texture_cache(), nullptr);
  EXPECT_EQ(processor->render_target_cache()->GetPath(), RenderTargetCache::Path::kHostRenderTargets);

  // A linear 64 x 32 8:8:8:8 front buffer in fetch constant 0, loaded through the processor's descriptors and
  // scratch buffer.
  OpenCleanSubmission();
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  ASSERT_NE(processor->RequestSamplerBindfulDescriptors(UINT64_MAX, 1, 1, cpu, gpu), UINT64_MAX);
  for (uint32_t i = 0; i < 64 * 32; ++i) PutBig(0x00700000 + 4 * i, 0x01020304u * i);
  const uint32_t fetch[6] = {2 | 2u << 22, 6 | 0x00700000, 63 | 31u << 13, (0 | 1 << 3 | 2 << 6 | 3 << 9) << 1, 0,
                             1u << 9};
  for (uint32_t i = 0; i < 6; ++i) processor->WriteRegister(0x4800 + i, fetch[i]);
  D3D12_SHADER_RESOURCE_VIEW_DESC view;
  TextureFormat format;
  uint32_t width = 0, height = 0;
  ID3D12Resource* texture = processor->texture_cache()->RequestSwapTexture(view, format, width, height);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(format, TextureFormat::k_8_8_8_8);
  EXPECT_EQ(width, 64u);
  EXPECT_EQ(height, 32u);
  std::vector<Command> kinds = Kinds();
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), Command::kD3DSetDescriptorHeaps), 3)
      << "the sampler heap, the view heap of the pool, then the load's own";
  // The load bound the view heap alone: the next sampler request binds both again.
  ASSERT_NE(processor->RequestSamplerBindfulDescriptors(UINT64_MAX, 1, 1, cpu, gpu), UINT64_MAX);
  kinds = Kinds();
  EXPECT_EQ(kinds.back(), Command::kD3DSetDescriptorHeaps);
  ASSERT_TRUE(processor->EndSubmission(false));
  ASSERT_TRUE(processor->CheckSubmissionFence(processor->GetCurrentSubmission() - 1));

  processor->ShutdownContext();
  EXPECT_EQ(processor->texture_cache(), nullptr);
  EXPECT_EQ(processor->render_target_cache(), nullptr);
  processor.reset();
}

TEST_F(D3D12CommandProcessorTest, ASetUpFailureNamesItsStep) {
  struct Case {
    ProcessorOptions setup;
    bool result;
    const char* message;
  } cases[] = {
      {{.render_target_cache = false}, false, "Failed to initialize the render target cache"},
      {{.texture_cache_initializes = false}, false, "Failed to initialize the texture cache"},
      {{.broken_shader = &D3D12BuiltinShaders::gamma_pwl_luma},
       false,
       "Failed to create the PWL gamma ramp application compute pipeline with perceptual luma output"},
      {{.broken_shader = &D3D12BuiltinShaders::fxaa}, false, "Failed to create the FXAA compute pipeline"},
      {{.broken_shader = &D3D12BuiltinShaders::fxaa_extreme},
       false,
       "Failed to create the extreme-quality FXAA compute pipeline"},
      {{.broken_shader = &D3D12BuiltinShaders::resolve_downscale},
       true,
       "Failed to initialize D3D12 resolve-downscale readback pipeline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sink->TakeSnapshot();
    EXPECT_EQ(Make(c.setup), c.result);
    EXPECT_TRUE(Logged(c.message));
    if (c.result) {
      EXPECT_FALSE(processor->resolve_downscale_available());
    }
    // A failed set-up leaves what it made; shutting down releases any part of it.
    processor->ShutdownContext();
    processor.reset();
  }
}

TEST_F(D3D12CommandProcessorTest, BindfulRootSignaturesAreMadeByTheDeviceAndCachedByTheirCounts) {
  ASSERT_TRUE(Make());
  const uint32_t words[] = {0, 0, 0};
  auto shader = [&](ShaderType type, size_t textures, size_t samplers) {
    auto made = std::make_unique<D3D12Shader>(type, 1, words, 3);
    made->texture_bindings_for_host().resize(textures);
    made->sampler_bindings().resize(samplers);
    return made;
  };
  auto vs_none = shader(ShaderType::kVertex, 0, 0), vs_textures = shader(ShaderType::kVertex, 2, 1);
  auto ps_textures = shader(ShaderType::kPixel, 3, 0), ps_same = shader(ShaderType::kPixel, 3, 0);
  auto ps_none = shader(ShaderType::kPixel, 0, 0), ps_full = shader(ShaderType::kPixel, 16, 16);

  ID3D12RootSignature* a = processor->GetRootSignature(vs_none.get(), ps_textures.get(), false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(processor->GetRootSignature(vs_none.get(), ps_same.get(), false), a);
  EXPECT_NE(processor->GetRootSignature(vs_none.get(), ps_textures.get(), true), a);
  // A missing pixel shader counts nothing.
  ID3D12RootSignature* b = processor->GetRootSignature(vs_none.get(), nullptr, false);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(processor->GetRootSignature(vs_none.get(), ps_none.get(), false), b);
  EXPECT_NE(processor->GetRootSignature(vs_textures.get(), ps_full.get(), false), nullptr);
  EXPECT_EQ(processor->root_signature_cache_size(), 4u);
}

// A root signature as vkd3d's deserializer reads it back from its serialised form, one line per parameter.
std::vector<std::string> SerializedLayout(const D3D12_ROOT_SIGNATURE_DESC& desc) {
  ComPtr<ID3DBlob> blob, error;
  EXPECT_EQ(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error), S_OK);
  if (!blob) return {};
  ComPtr<ID3D12RootSignatureDeserializer> deserializer;
  EXPECT_EQ(D3D12CreateRootSignatureDeserializer(blob->GetBufferPointer(), blob->GetBufferSize(),
                                                 IID_PPV_ARGS(&deserializer)),
            S_OK);
  if (!deserializer) return {};
  const D3D12_ROOT_SIGNATURE_DESC& read = *deserializer->GetRootSignatureDesc();
  auto number = [](uint32_t n) { return n == UINT_MAX ? std::string("*") : std::to_string(n); };
  const char* visibility[] = {"all", "vs", "hs", "ds", "gs", "ps"};
  const char* range_type[] = {"t", "u", "b", "s"};
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < read.NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& p = read.pParameters[i];
    std::string line = std::string(visibility[p.ShaderVisibility]) + " ";
    if (p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_CBV) {
      line += "cbv b" + std::to_string(p.Descriptor.ShaderRegister);
    } else if (p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      line += "table";
      for (uint32_t r = 0; r < p.DescriptorTable.NumDescriptorRanges; ++r) {
        const D3D12_DESCRIPTOR_RANGE& range = p.DescriptorTable.pDescriptorRanges[r];
        line += " " + std::string(range_type[range.RangeType]) + std::to_string(range.BaseShaderRegister) + "." +
                std::to_string(range.RegisterSpace) + "x" + number(range.NumDescriptors) + "@" +
                std::to_string(range.OffsetInDescriptorsFromTableStart);
      }
    } else {
      line += "other";
    }
    lines.push_back(line);
  }
  return lines;
}

TEST_F(D3D12CommandProcessorTest, RootSignatureLayoutsReadBackThroughTheSerializer) {
  using Lines = std::vector<std::string>;
  RootSignatureLayout bindless;
  FillBindlessRootSignatureLayout(false, false, bindless);
  EXPECT_EQ(SerializedLayout(bindless.desc),
            (Lines{"all cbv b3", "vs cbv b1", "ps cbv b1", "ps cbv b4", "vs cbv b4", "all cbv b0", "all cbv b2",
                   "all table t0.0x1@0 u0.0x1@1", "all table s0.0x*@0", "all table t0.1x*@20 t0.2x*@20 t0.3x*@20"}));
  RootSignatureLayout bindless_interlock;
  FillBindlessRootSignatureLayout(true, true, bindless_interlock);
  EXPECT_EQ(SerializedLayout(bindless_interlock.desc),
            (Lines{"all cbv b3", "ds cbv b1", "ps cbv b1", "ps cbv b4", "ds cbv b4", "all cbv b0", "all cbv b2",
                   "all table t0.0x1@0 u0.0x1@1", "all table s0.0x*@0",
                   "all table u1.0x1@15 t0.1x*@20 t0.2x*@20 t0.3x*@20"}));
  RootSignatureLayout bindful;
  FillBindfulRootSignatureLayout(2, 0, 1, 3, true, true, bindful);
  EXPECT_EQ(SerializedLayout(bindful.desc), (Lines{"all cbv b3", "ds cbv b1", "ps cbv b1", "all cbv b0", "all cbv b2",
                                                   "all table t0.0x1@0 u0.0x1@1 u1.0x1@2", "ps table t1.0x2@0",
                                                   "ds table t1.0x1@0", "ds table s0.0x3@0"}));
  const BindfulExtraParameters extra = GetBindfulExtraParameters(2, 0, 1, 3);
  EXPECT_EQ(extra.count, bindful.desc.NumParameters);
}

TEST_F(D3D12CommandProcessorTest, BarriersAndDirectStateAreRecordedOnlyWhenTheyChange) {
  ASSERT_TRUE(Make());
  ComPtr<ID3D12Resource> buffer = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 256, D3D12_RESOURCE_STATE_COPY_DEST);
  OpenCleanSubmission();
  EXPECT_FALSE(
      processor->PushTransitionBarrier(buffer.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_DEST));
  processor->SubmitBarriers();
  EXPECT_TRUE(Kinds().empty());
  EXPECT_TRUE(
      processor->PushTransitionBarrier(buffer.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE));
  EXPECT_TRUE(
      processor->PushTransitionBarrier(buffer.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_DEST));
  processor->SubmitBarriers();
  uint32_t barrier_count = 0;
  processor->GetDeferredCommandList().ForEachCommand([&](Command kind, const void* arguments, size_t) {
    if (kind == Command::kD3DResourceBarrier) std::memcpy(&barrier_count, arguments, 4);
  });
  EXPECT_EQ(barrier_count, 2u);

  const D3D12_VIEWPORT viewport = {0, 0, 16, 8, 0, 1};
  const D3D12_RECT scissor = {0, 0, 16, 8};
  for (int i = 0; i < 2; ++i) {
    processor->SetViewport(viewport);
    processor->SetScissorRect(scissor);
    processor->SetStencilReference(7);
    processor->SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  }
  processor->SetStencilReference(8);
  EXPECT_EQ(Kinds(), (std::vector<Command>{Command::kD3DResourceBarrier, Command::kRSSetViewport,
                                           Command::kRSSetScissorRect, Command::kD3DOMSetStencilRef,
                                           Command::kD3DIASetPrimitiveTopology, Command::kD3DOMSetStencilRef}));
  // A new command list records the same values once more.
  ASSERT_TRUE(processor->EndSubmission(false));
  ASSERT_TRUE(processor->BeginSubmission(true));
  for (int i = 0; i < 2; ++i) {
    processor->SetViewport(viewport);
    processor->SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  }
  EXPECT_EQ(Kinds(), (std::vector<Command>{Command::kRSSetViewport, Command::kD3DIASetPrimitiveTopology}));
  ASSERT_TRUE(processor->EndSubmission(false));
  EXPECT_TRUE(processor->CheckSubmissionFence(processor->GetCurrentSubmission() - 1));
}

TEST_F(D3D12CommandProcessorTest, TheScratchBufferGrowsInSixteenMegabyteStepsAndRetiresTheOldOne) {
  ASSERT_TRUE(Make());
  constexpr uint32_t kMB = 1u << 20;
  const auto kUav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kCopy = D3D12_RESOURCE_STATE_COPY_DEST;
  EXPECT_EQ(processor->RequestScratchGPUBuffer(kMB, kUav), nullptr) << "no submission is open";
  OpenCleanSubmission();
  struct Step {
    uint32_t size;
    bool given;
    uint32_t buffer_size;  // after the step
    bool new_buffer;
    size_t queued_for_release;
  } steps[] = {
      {20 * kMB, true, 32 * kMB, true, 0}, {1, true, 32 * kMB, false, 0},  {32 * kMB, true, 32 * kMB, false, 0},
      {33 * kMB, true, 48 * kMB, true, 1}, {0, false, 48 * kMB, false, 1}, {0xFF000001u, false, 48 * kMB, false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    ID3D12Resource* before = processor->scratch_buffer();
    ID3D12Resource* buffer = processor->RequestScratchGPUBuffer(step.size, kUav);
    EXPECT_EQ(buffer != nullptr, step.given);
    EXPECT_EQ(processor->scratch_buffer_size(), step.buffer_size);
    EXPECT_EQ(processor->scratch_buffer() != before, step.new_buffer);
    EXPECT_EQ(processor->queued_release_count(), step.queued_for_release);
    if (buffer) {
      EXPECT_EQ(processor->RequestScratchGPUBuffer(1, kUav), nullptr) << "in use until released";
      processor->ReleaseScratchGPUBuffer(buffer, kUav);
    }
  }
  // A request in another state transitions the kept buffer.
  ID3D12Resource* buffer = processor->RequestScratchGPUBuffer(kMB, kCopy);
  processor->ReleaseScratchGPUBuffer(buffer, kCopy);
  processor->SubmitBarriers();
  EXPECT_EQ(Kinds(), std::vector<Command>{Command::kD3DResourceBarrier});
  EXPECT_TRUE(Logged("Failed to create a 4081 MB scratch GPU buffer"));
  // The retired buffer goes once its submission has completed.
  ASSERT_TRUE(processor->CheckSubmissionFence(processor->GetCurrentSubmission()));
  EXPECT_EQ(processor->queued_release_count(), 0u);
}

TEST_F(D3D12CommandProcessorTest, ARemovedDeviceStopsSubmissionsAndIsReportedOnce) {
  ASSERT_TRUE(Make({.device_double = true}));
  ASSERT_TRUE(processor->BeginSubmission(true));
  ASSERT_TRUE(processor->EndSubmission(false));
  device_double->Remove(DXGI_ERROR_DEVICE_HUNG);
  EXPECT_FALSE(processor->BeginSubmission(false));
  EXPECT_TRUE(processor->device_removed());
  EXPECT_TRUE(Logged("D3D12 device removed: HRESULT 0x887A0006 - DEVICE_HUNG (TDR - GPU command took too long)"));
  EXPECT_EQ(system->losses, std::vector<bool>{true});
  device_double->Remove(S_OK);
  EXPECT_FALSE(processor->BeginSubmission(true));
  EXPECT_EQ(system->losses.size(), 1u);
}

TEST_F(D3D12CommandProcessorTest, AGuestOcclusionQueryCountsTheSamplesOfItsDraws) {
  // At 2x2 the count is of scaled samples: 5x2 pixels drawn are 10, written as (10 + 2) / 4.
  for (uint32_t scale : {1u, 2u}) {
    SCOPED_TRACE(scale);
    ziv::cvar::SetFlagByName("draw_resolution_scale_x", std::to_string(scale));
    ziv::cvar::SetFlagByName("draw_resolution_scale_y", std::to_string(scale));
    ASSERT_TRUE(Make({.limited_scale = 2}));
    FillBlock(false);
    OcclusionEvent();
    ASSERT_TRUE(processor->occlusion_query_active());
    // The ring's end submitted the part begun so far; the draw goes into a later submission.
    EXPECT_FALSE(processor->submission_open());
    ASSERT_TRUE(processor->BeginSubmission(true));
    RecordFullTargetDraw(5, 2);
    FillBlock(true);
    OcclusionEvent();
    EXPECT_FALSE(processor->occlusion_query_active());
    EXPECT_TRUE(processor->host_occlusion_queries_available());
    const uint32_t expected = scale == 1 ? 10 : 3;
    EXPECT_EQ(BlockField(0), expected);
    EXPECT_EQ(BlockField(16), expected);
    // Every end mark is gone, the one at 12 included.
    for (uint32_t offset : {4u, 8u, 12u, 20u, 24u, 28u}) EXPECT_EQ(BlockField(offset), 0u) << offset;
    processor->ShutdownContext();
    processor.reset();
  }
}

TEST_F(D3D12CommandProcessorTest, AnUnsupportedScaleIsLoweredAndNamed) {
  ziv::cvar::SetFlagByName("draw_resolution_scale_x", "3");
  ziv::cvar::SetFlagByName("draw_resolution_scale_y", "2");
  ASSERT_TRUE(Make({.limited_scale = 2}));
  EXPECT_TRUE(
      Logged("The requested draw resolution scale is not supported by the device or the emulator, reducing "
             "to 2x2"));
  EXPECT_EQ(processor->GetBackendName(), "Direct3D 12 - RTV/DSV 2x2");
}

TEST_F(D3D12CommandProcessorTest, InconsistentOcclusionQueriesFallBackToTheFakeCount) {
  ASSERT_TRUE(Make());
  // An end without a begin: the fake count, and host queries are off from then on.
  FillBlock(true);
  OcclusionEvent();
  EXPECT_EQ(BlockField(0), 1000u);
  EXPECT_EQ(BlockField(16), 1000u);
  EXPECT_EQ(BlockField(12), 0u);
  EXPECT_FALSE(processor->host_occlusion_queries_available());
  // A begin now is answered by the fake path; with a negative count the block stays as the guest wrote it.
  FLAGS_query_occlusion_fake_sample_count = -1;
  FillBlock(true);
  OcclusionEvent();
  EXPECT_EQ(BlockField(0), 0x5A5A5A5Au);
  EXPECT_EQ(BlockField(12), D3D12CommandProcessor::kSampleCountSentinel);
  EXPECT_FALSE(processor->occlusion_query_active());
}

TEST_F(D3D12CommandProcessorTest, ABeginWhileAnotherQueryIsOpenAbandonsIt) {
  ASSERT_TRUE(Make());
  FillBlock(false);
  OcclusionEvent();
  ASSERT_TRUE(processor->occlusion_query_active());
  ASSERT_TRUE(processor->BeginSubmission(true));  // the query goes on in this submission
  processor->WriteRegister(cp_reg::RB_SAMPLE_COUNT_ADDR, kBlock + 64);
  PutBig(kRing, 0xC0005B00u);
  PutBig(kRing + 4, 0x15);
  std::memset(memory.physical_membase() + kBlock + 64, 0x5A, 32);
  processor->ExecutePrimaryBuffer(0, 2);
  EXPECT_FALSE(processor->occlusion_query_active());
  EXPECT_FALSE(processor->host_occlusion_queries_available());
  EXPECT_EQ(processor->occlusion_query_next_index(), 0u);
  // No end mark in the new block: the fake path clears it and writes no count.
  uint32_t field;
  std::memcpy(&field, memory.physical_membase() + kBlock + 64, 4);
  EXPECT_EQ(field, 0u);
  // The abandoned host query was ended in its own submission (the validation layer checks the pairing).
  EXPECT_TRUE(processor->CheckSubmissionFence(processor->GetCurrentSubmission()));
}

TEST_F(D3D12CommandProcessorTest, QueryIndicesWrapToTheHeapStartAtItsEnd) {
  ASSERT_TRUE(Make());
  // A guest query held open takes one host query per submission; walking it and the next one up the heap
  // brings the second query's last submission past the heap's end.
  auto submit_until = [&](uint32_t next_index) {
    while (processor->occlusion_query_next_index() < next_index) {
      ASSERT_TRUE(processor->BeginSubmission(true));
      ASSERT_TRUE(processor->EndSubmission(false));
    }
  };
  FillBlock(false);
  OcclusionEvent();
  submit_until(D3D12CommandProcessor::kOcclusionQueryCount - 64);
  FillBlock(true);
  OcclusionEvent();
  EXPECT_EQ(BlockField(0), 0u) << "nothing was drawn";
  FillBlock(false);
  OcclusionEvent();
  submit_until(D3D12CommandProcessor::kOcclusionQueryCount);
  ASSERT_TRUE(processor->BeginSubmission(true));
  RecordFullTargetDraw(5, 2);
  FillBlock(true);
  OcclusionEvent();
  EXPECT_TRUE(processor->host_occlusion_queries_available());
  EXPECT_EQ(processor->occlusion_query_next_index(), 1u) << "the draw's host query is the heap's first";
  EXPECT_EQ(BlockField(0), 10u);
  EXPECT_EQ(BlockField(16), 10u);
}

TEST_F(D3D12CommandProcessorTest, AQueryHeldOpenOverMoreSubmissionsThanTheHeapHoldsCountsEachSampleOnce) {
  ASSERT_TRUE(Make());
  FillBlock(false);
  OcclusionEvent();
  // 3 samples early on, then every host query of the heap used by this one guest query; its last submission,
  // with 10 samples, takes the first again.
  ASSERT_TRUE(processor->BeginSubmission(true));
  RecordFullTargetDraw(3, 1);
  ASSERT_TRUE(processor->EndSubmission(false));
  ASSERT_TRUE(processor->CheckSubmissionFence(processor->GetCurrentSubmission() - 1));
  while (processor->occlusion_query_next_index() < D3D12CommandProcessor::kOcclusionQueryCount) {
    ASSERT_TRUE(processor->BeginSubmission(true));
    ASSERT_TRUE(processor->EndSubmission(false));
  }
  ASSERT_TRUE(processor->BeginSubmission(true));
  RecordFullTargetDraw(5, 2);
  FillBlock(true);
  OcclusionEvent();
  EXPECT_EQ(BlockField(0), 13u);
  EXPECT_EQ(BlockField(16), 13u);
}

TEST_F(D3D12CommandProcessorTest, ConstantWritesMarkTheirBuffersStale) {
  ASSERT_TRUE(Make());
  // Fetch constants 0x4806-0x480D: texture fetch constants 1 and 2 (six registers each).
  uint32_t words[8];
  for (uint32_t i = 0; i < 8; ++i) words[i] = __builtin_bswap32(0x1000 + i);
  processor->WriteRegistersFromMemory(0x4806, words, 8);
  EXPECT_EQ(texture_cache->invalidated, 0b110u);
  EXPECT_EQ(processor->register_file()[0x4806], 0x1000u);
  EXPECT_EQ(processor->register_file()[0x480D], 0x1007u);
  processor->WriteRegister(0x48BF, 1);
  EXPECT_EQ(texture_cache->invalidated, 0b110u | (1u << 31));
  // A float constant counts only when the current shader reads it.
  uint64_t vertex[4] = {0, 0, 0, 0}, pixel[4] = {1u << 5, 0, 0, 0};
  processor->SetUsedFloatConstants(vertex, pixel);
  EXPECT_EQ(processor->constant_buffers_stale(), D3D12CommandProcessor::kStaleFetchConstants);
  processor->WriteRegister(0x4000 + 5 * 4, 1);  // vertex constant 5: unused
  processor->WriteRegister(0x4400 + 6 * 4, 1);  // pixel constant 6: unused
  EXPECT_EQ(processor->constant_buffers_stale(), D3D12CommandProcessor::kStaleFetchConstants);
  processor->WriteRegister(0x4400 + 5 * 4 + 3, 1);  // pixel constant 5, w
  processor->WriteRegister(0x4927, 1);              // the last loop constant
  EXPECT_EQ(processor->constant_buffers_stale(), D3D12CommandProcessor::kStaleFetchConstants |
                                                     D3D12CommandProcessor::kStalePixelFloatConstants |
                                                     D3D12CommandProcessor::kStaleBoolLoopConstants);
}

// ---- Swap ------------------------------------------------------------------------------------------------------

TEST(SwapOutputSizeTest, FollowsTheHostSizeScaledByTheRequestedPartOfTheGuestSize) {
  const struct {
    uint32_t host, packet, guest, expected;
  } cases[] = {
      {0, 100, 50, 100},      // no host size: the request
      {0, 0, 50, 50},         // ... which is the guest size when the packet has none
      {640, 0, 0, 640},       // nothing requested: the host size
      {640, 300, 0, 300},     // no guest size: the request, at most the host size
      {640, 900, 0, 640},     //
      {1280, 0, 640, 1280},   // a packet size of 0 takes the guest texture's size, scaled to the host's
      {1280, 320, 640, 640},  // half the guest size is half the host size
      {1281, 1, 2, 641},      // rounded to nearest
      {100, 1000, 50, 100},   // requests beyond the guest size are the guest size
      {3, 1, 1000, 1},        // at least 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwapOutputSize(c.host, c.packet, c.guest), c.expected) << c.host << " " << c.packet << " " << c.guest;
  }
}

class D3D12SwapTest : public D3D12CommandProcessorTest {
 protected:
  static constexpr uint32_t kWidth = 40, kHeight = 24;

  void SetUp() override {
    D3D12CommandProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Make({.swap = true}));
  }

  // A front buffer of a kWidth x kHeight guest texture, host_scale times that on the host, of a 4-byte format, as
  // the texture cache would give it.
  void SetFrontBuffer(DXGI_FORMAT format, TextureFormat guest_format, const std::vector<uint32_t>& texels,
                      uint32_t host_scale = 1) {
    ComPtr<ID3D12Resource> texture = CreateTexture(kWidth * host_scale, kHeight * host_scale, format,
                                                   D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST);
    UploadTexture(texture.Get(), texels.data(), 4, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    texture_cache->swap_texture = texture;
    texture_cache->swap_view = {};
    texture_cache->swap_view.Format = format;
    texture_cache->swap_view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    texture_cache->swap_view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    texture_cache->swap_view.Texture2D.MipLevels = 1;
    texture_cache->swap_format = guest_format;
    texture_cache->swap_guest_width = kWidth;
    texture_cache->swap_guest_height = kHeight;
  }

  // Guest ramps through the registers: the table with red inverted, green as is and blue halved; the PWL ramp with
  // red constant at 512, green as is and blue 0.
  void WriteGuestRamps() {
    processor->WriteRegister(cp_reg::DC_LUT_WRITE_EN_MASK, 7);
    processor->WriteRegister(cp_reg::DC_LUT_RW_INDEX, 0);
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t v = i * 1023 / 255;
      processor->WriteRegister(cp_reg::DC_LUT_30_COLOR, (1023 - v) << 20 | v << 10 | v / 2);
    }
    processor->WriteRegister(cp_reg::DC_LUT_RW_INDEX, 0);
    for (uint32_t row = 0; row < 128; ++row) {
      const uint32_t base = (row * 0xFFFF / 0x7F) & ~0x3Fu, delta = row < 127 ? 0x200 : 0;
      processor->WriteRegister(cp_reg::DC_LUT_PWL_DATA, 0x8000);
      processor->WriteRegister(cp_reg::DC_LUT_PWL_DATA, base | delta << 16);
      processor->WriteRegister(cp_reg::DC_LUT_PWL_DATA, 0);
    }
  }

  // A swap packet of the front buffer at its own size, run through the ring.
  void SwapPacket() {
    const uint32_t words[] = {0xC0036400u, 0x53574150u, 0, 0, 0};  // type 3, opcode 0x64, four dwords
    for (uint32_t i = 0; i < 5; ++i) PutBig(kRing + 4 * i, words[i]);
    processor->ExecutePrimaryBuffer(0, 5);
  }

  void SetEffect(SwapPostEffect effect) {
    processor->SetDesiredSwapPostEffect(effect);
    processor->RunPendingFunctions();
  }

  ziv::ui::d3d12::GuestOutputImage Shown() {
    ziv::ui::d3d12::GuestOutputImage image;
    EXPECT_TRUE(system->presenter->ReadGuestOutput(image, 5000));
    return image;
  }

  // Expects the shown frame's 8-bit channels within 1 of the 10-bit ones given (red, green, blue).
  void ExpectShown(const ziv::ui::d3d12::GuestOutputImage& image, const std::vector<std::array<uint32_t, 3>>& rgb) {
    ASSERT_EQ(image.texels.size(), rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
      for (uint32_t c = 0; c < 3; ++c) {
        const int shown = int((image.texels[i] >> (8 * c)) & 0xFF);
        const int expected = int(std::lround(rgb[i][c] * 255.0 / 1023.0));
        ASSERT_NEAR(shown, expected, 1) << "texel " << i << " channel " << c;
      }
    }
  }
};

TEST_F(D3D12SwapTest, AnEightBitFrontBufferGoesThroughTheTableAndA10BitOneThroughThePwlRamp) {
  WriteGuestRamps();
  std::vector<uint32_t> texels(kWidth * kHeight);
  for (uint32_t i = 0; i < texels.size(); ++i) texels[i] = (i * 2654435761u) | 0xC0000000u;

  // 8 bits a channel: the table, the 8-bit flag set.
  SetFrontBuffer(DXGI_FORMAT_R8G8B8A8_UNORM, TextureFormat::k_8_8_8_8, texels);
  processor->IssueSwap(0, 0, 0);
  ziv::ui::d3d12::GuestOutputImage image = Shown();
  EXPECT_EQ(image.width, kWidth);  // a packet size of 0: the guest texture's size
  EXPECT_EQ(image.height, kHeight);
  EXPECT_EQ(image.display_width, 1280u);
  EXPECT_EQ(image.display_height, 720u);
  EXPECT_TRUE(image.is_8bpc);
  EXPECT_TRUE(processor->gamma_ramp_table_up_to_date());
  EXPECT_FALSE(processor->gamma_ramp_pwl_up_to_date());
  std::vector<std::array<uint32_t, 3>> expected(texels.size());
  for (size_t i = 0; i < texels.size(); ++i) {
    const uint32_t r = (texels[i] & 0xFF) * 1023 / 255, g = ((texels[i] >> 8) & 0xFF) * 1023 / 255,
                   b = ((texels[i] >> 16) & 0xFF) * 1023 / 255;
    expected[i] = {1023 - r, g, b / 2};
  }
  ExpectShown(image, expected);

  // A guest write makes the next swap upload the table again.
  processor->WriteRegister(cp_reg::DC_LUT_RW_INDEX, 0);
  for (uint32_t i = 0; i < 256; ++i) processor->WriteRegister(cp_reg::DC_LUT_30_COLOR, 0x3FFu << 20);
  EXPECT_FALSE(processor->gamma_ramp_table_up_to_date());
  processor->IssueSwap(0, 0, 0);
  for (auto& rgb : expected) rgb = {1023, 0, 0};
  ExpectShown(Shown(), expected);

  // 10 bits a channel (both guest formats of them): the PWL ramp, the 8-bit flag clear.
  for (TextureFormat format : {TextureFormat::k_2_10_10_10, TextureFormat::k_2_10_10_10_AS_16_16_16_16}) {
    SetFrontBuffer(DXGI_FORMAT_R10G10B10A2_UNORM, format, texels);
    processor->IssueSwap(0, kWidth, kHeight);
    image = Shown();
    EXPECT_FALSE(image.is_8bpc);
    EXPECT_TRUE(processor->gamma_ramp_pwl_up_to_date());
    for (size_t i = 0; i < texels.size(); ++i) expected[i] = {512, (texels[i] >> 10) & 0x3FF, 0};
    ExpectShown(image, expected);
  }
  EXPECT_FALSE(processor->submission_open());
}

TEST_F(D3D12SwapTest, FxaaCreatesItsInputTextureAtTheOutputSizeAndBlendsOnlyEdges) {
  // White below a diagonal, black above.
  std::vector<uint32_t> texels(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) texels[y * kWidth + x] = x < 2 * y ? 0xFFFFFFFFu : 0xFF000000u;
  }
  WriteGuestRamps();
  SetFrontBuffer(DXGI_FORMAT_R8G8B8A8_UNORM, TextureFormat::k_8_8_8_8, texels);
  processor->IssueSwap(0, 0, 0);
  const ziv::ui::d3d12::GuestOutputImage plain = Shown();
  EXPECT_EQ(processor->fxaa_input_texture(), nullptr);

  for (SwapPostEffect effect : {SwapPostEffect::kFxaa, SwapPostEffect::kFxaaExtreme}) {
    SetEffect(effect);
    processor->IssueSwap(0, 0, 0);
    ASSERT_NE(processor->fxaa_input_texture(), nullptr);
    D3D12_RESOURCE_DESC desc;
    processor->fxaa_input_texture()->GetDesc(&desc);
    EXPECT_EQ(desc.Width, kWidth);
    EXPECT_EQ(desc.Height, kHeight);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_R16G16B16A16_UNORM);
    const ziv::ui::d3d12::GuestOutputImage smoothed = Shown();
    EXPECT_FALSE(smoothed.is_8bpc);
    ASSERT_EQ(smoothed.texels.size(), plain.texels.size());
    uint32_t changed = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const size_t i = size_t(y) * kWidth + x;
        const int distance = int(x) - 2 * int(y);  // from the edge, along a row
        if (distance < -3 || distance > 3) {
          EXPECT_EQ(smoothed.texels[i], plain.texels[i]) << x << "," << y;
        } else {
          changed += smoothed.texels[i] != plain.texels[i];
        }
      }
    }
    EXPECT_GE(changed, kHeight / 2);
  }

  // A new output size makes a new input texture; the old one waits for the GPU when still in use.
  ID3D12Resource* old_input = processor->fxaa_input_texture();
  old_input->AddRef();
  processor->IssueSwap(0, kWidth / 2, kHeight / 2);
  const ziv::ui::d3d12::GuestOutputImage half = Shown();
  EXPECT_EQ(half.width, kWidth / 2);
  EXPECT_EQ(half.height, kHeight / 2);
  ASSERT_NE(processor->fxaa_input_texture(), nullptr);
  EXPECT_NE(processor->fxaa_input_texture(), old_input);
  D3D12_RESOURCE_DESC desc;
  processor->fxaa_input_texture()->GetDesc(&desc);
  EXPECT_EQ(desc.Width, kWidth / 2);
  EXPECT_EQ(desc.Height, kHeight / 2);
  old_input->Release();

  // Back to none: 8 bits again.
  SetEffect(SwapPostEffect::kNone);
  processor->IssueSwap(0, 0, 0);
  EXPECT_TRUE(Shown().is_8bpc);
}

TEST_F(D3D12SwapTest, AFailedSwapLogsWhyAndShowsNothing) {
  for (uint32_t i = 0; i < 6; ++i) processor->WriteRegister(0x4800 + i, 0xA0 + i);
  processor->IssueSwap(0, 0, 0);
  EXPECT_TRUE(
      Logged("IssueSwap: RequestSwapTexture failed - fetch0: 000000A0 000000A1 000000A2 000000A3 000000A4 "
             "000000A5"));
  EXPECT_TRUE(processor->submission_open());  // left open for the next packets
  ziv::ui::d3d12::GuestOutputImage image;
  EXPECT_FALSE(system->presenter->ReadGuestOutput(image, 0));

  system->presenter.reset();
  processor->IssueSwap(0, 0, 0);
  EXPECT_TRUE(Logged("IssueSwap: presenter is null"));
}

TEST_F(D3D12SwapTest, AnUnscaledSourceUnderResolutionScalingIsNamedOnce) {
  processor->ShutdownContext();
  processor.reset();
  ziv::cvar::SetFlagByName("draw_resolution_scale_x", "2");
  ziv::cvar::SetFlagByName("draw_resolution_scale_y", "2");
  ASSERT_TRUE(Make({.limited_scale = 2, .swap = true}));
  const char* warning = "D3D12 draw resolution scaling is enabled, but the swap source is unscaled (40x24).";
  std::vector<uint32_t> texels(kWidth * kHeight * 4, 0xFF808080u);

  // A scaled source: shown at its host size, no warning.
  auto warnings = [&] {
    size_t count = 0;
    for (auto& entry : sink->TakeSnapshot().entries) count += entry.text.find(warning) != std::string::npos;
    return count;
  };
  SetFrontBuffer(DXGI_FORMAT_R8G8B8A8_UNORM, TextureFormat::k_8_8_8_8, texels, 2);
  processor->IssueSwap(0, 0, 0);
  EXPECT_EQ(Shown().width, kWidth * 2);
  EXPECT_FALSE(Logged("swap source is unscaled"));

  SetFrontBuffer(DXGI_FORMAT_R8G8B8A8_UNORM, TextureFormat::k_8_8_8_8, texels);
  processor->IssueSwap(0, 0, 0);
  processor->IssueSwap(0, 0, 0);
  EXPECT_EQ(warnings(), 1u);
}

// Frames as the program makes them: the swap packets of the ring close them, the guest work after a swap opens the
// next one. At most three frames are in flight: the fourth waits for the first one's submission.
TEST_F(D3D12SwapTest, SwapPacketsCloseFramesOfWhichAtMostThreeAreInFlight) {
  processor->ShutdownContext();
  processor.reset();
  ASSERT_TRUE(Make({.device_double = true, .swap = true}));
  ziv::test::HoldableFence* fence = device_double->fence(1);  // the submission fence, made after the presenter's
  ASSERT_NE(fence, nullptr);
  SetFrontBuffer(DXGI_FORMAT_R8G8B8A8_UNORM, TextureFormat::k_8_8_8_8, std::vector<uint32_t>(kWidth * kHeight));
  fence->Hold();
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    SwapPacket();
    EXPECT_FALSE(processor->frame_open());
    EXPECT_EQ(processor->closed_frame_submission(uint32_t(frame % 3)), processor->GetCurrentSubmission() - 1);
  }
  EXPECT_EQ(processor->frame_current(), 4u);
  EXPECT_EQ(processor->frame_completed(), 0u);
  EXPECT_EQ(texture_cache->frames_begun, 3);
  EXPECT_EQ(texture_cache->frames_ended, 3);
  EXPECT_EQ(render_target_cache->frames_begun, 3);

  // The fourth frame waits for the first frame's submission; the GPU is held, so it cannot begin yet.
  const uint64_t first_frame_submission = processor->closed_frame_submission(1);
  std::atomic<bool> swapped{false};
  std::thread fourth([&] {
    SwapPacket();
    swapped = true;
  });
  while (fence->pending_values().empty() && !swapped) std::this_thread::yield();
  EXPECT_EQ(fence->pending_values(), std::vector<UINT64>{first_frame_submission});
  EXPECT_FALSE(swapped);
  fence->LetGo();
  fourth.join();
  EXPECT_GE(processor->frame_completed(), 1u);
  EXPECT_LE(processor->frame_completed(), 3u);
  EXPECT_EQ(processor->frame_current(), 5u);
  EXPECT_EQ(texture_cache->frames_begun, 4);
  EXPECT_EQ(texture_cache->frames_ended, 4) << "the swap ends its submission twice, the frame once";
  EXPECT_EQ(texture_cache->last_completed, processor->GetCompletedSubmission());
}

// Each frame writes a changed guest ramp into its own third of the upload buffer, so that no frame in flight has its
// ramp overwritten; a cache clear asked for waits for the next swap, and happens once.
TEST_F(D3D12SwapTest, FramesRotateTheGammaRampUploadAndClearRequestedCachesAtTheirSwap) {
  SetFrontBuffer(DXGI_FORMAT_R8G8B8A8_UNORM, TextureFormat::k_8_8_8_8, std::vector<uint32_t>(kWidth * kHeight));
  processor->ClearCaches();
  EXPECT_EQ(texture_cache->clears, 0);
  std::vector<uint64_t> ramp_sources;
  for (uint32_t frame = 1; frame <= 4; ++frame) {
    processor->WriteRegister(cp_reg::DC_LUT_WRITE_EN_MASK, 7);
    processor->WriteRegister(cp_reg::DC_LUT_RW_INDEX, 0);
    processor->WriteRegister(cp_reg::DC_LUT_30_COLOR, frame);
    SwapPacket();
    processor->GetDeferredCommandList().ForEachCommand([&](Command kind, const void* arguments, size_t) {
      if (kind != Command::kD3DCopyBufferRegion) return;
      ramp_sources.push_back(
          static_cast<const D3D12DeferredCommandList::CopyBufferRegionArguments*>(arguments)->src_offset);
    });
    EXPECT_EQ(render_target_cache->clears, 1);
    EXPECT_EQ(texture_cache->clears, 1);
  }
  const uint64_t slot = D3D12CommandProcessor::kGammaRampBufferSize;
  EXPECT_EQ(ramp_sources, (std::vector<uint64_t>{slot, 2 * slot, 0, slot}));
}

// The diagnostic variant dumps the chosen swaps' guest output as the presenter holds it on the GPU.
class D3D12AbDumpTest : public D3D12SwapTest {
 protected:
  void SetUp() override {
    D3D12CommandProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    dir = std::filesystem::temp_directory_path() / ("ab_dump_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    settings.ab_swaps = "2";
    settings.dump_dir = dir.string();
    ASSERT_TRUE(Make({.swap = true, .trace_settings = &settings}));
  }
  void TearDown() override {
    SetSwapRegisterObserver(nullptr);
    D3D12SwapTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  DrawTracerSettings settings;
};

TEST_F(D3D12AbDumpTest, AChosenSwapIsDumpedWithTheFrontBuffersPixels) {
  // An identity guest ramp: the 8-bit front buffer comes back as it was.
  ab_processor->WriteRegister(cp_reg::DC_LUT_WRITE_EN_MASK, 7);
  ab_processor->WriteRegister(cp_reg::DC_LUT_RW_INDEX, 0);
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t v = i * 1023 / 255;
    ab_processor->WriteRegister(cp_reg::DC_LUT_30_COLOR, v << 20 | v << 10 | v);
  }
  std::vector<uint32_t> texels(kWidth * kHeight);
  for (uint32_t i = 0; i < texels.size(); ++i) texels[i] = (i * 2654435761u) | 0xFF000000u;
  SetFrontBuffer(DXGI_FORMAT_R8G8B8A8_UNORM, TextureFormat::k_8_8_8_8, texels);
  SetSwapRegisterObserver([](uint64_t, const uint32_t*, uint32_t) {});
  ab_processor->IssueSwap(0, 0, 0);
  ab_processor->IssueSwap(0, 0, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "s000001_xenos_output.raw")) << "swap 1 was not chosen";
  const std::filesystem::path path = dir / "s000002_xenos_output.raw";
  EXPECT_TRUE(Logged("kx renderer: A/B Xenos output of swap 2 -> " + dir.string() + "/s000002_xenos_output.raw"));
  EXPECT_FALSE(Logged("could not capture"));

  // Python reads the header and the rows: width, height, format, pitch, then the pixels in hexadecimal.
  static const char* kScript =
      "import struct,sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "w, h, fmt, pitch = struct.unpack('<4I', data[:16])\n"
      "assert len(data) == 16 + h * pitch, len(data)\n"
      "print(w, h, fmt, pitch)\n"
      "print(b''.join(data[16 + y * pitch:16 + y * pitch + 4 * w] for y in range(h)).hex())\n";
  test_support::ChildResult child = test_support::RunChild({"/usr/bin/python3", "-c", kScript, path.string()});
  ASSERT_EQ(child.exit_code, 0) << child.error << child.err;
  std::string expected = std::to_string(kWidth) + " " + std::to_string(kHeight) + " 28 " + std::to_string(kWidth * 4);
  expected += "\n";
  for (uint32_t texel : texels) {
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", texel & 0xFF, (texel >> 8) & 0xFF, (texel >> 16) & 0xFF,
                  texel >> 24);
    expected += hex;
  }
  expected += "\n";
  EXPECT_EQ(child.out, expected);
}

TEST_F(D3D12CommandProcessorTest, FixedFunctionStateIsRecordedOnlyWhenItChanges) {
  ASSERT_TRUE(Make());
  OpenCleanSubmission();
  RegisterFile& regs = processor->register_file();
  regs.SetFloat(reg::RB_BLEND_RED, 0.5f);
  regs[reg::RB_STENCILREFMASK] = 0xFF12;
  regs[reg::RB_STENCILREFMASK_BF] = 0x34;
  const draw_util::HostViewport viewport = {2, 4, 16, 8, 0.0f, 1.0f, {1, 1, 1}, {0, 0, 0}};
  const draw_util::Scissor scissor = {1, 2, 10, 20};
  for (int i = 0; i < 2; ++i) processor->ApplyFixedFunctionState(viewport, scissor, true, 0);
  // Back-face stencil with front faces culled takes the back face's reference.
  regs[reg::PA_SU_SC_MODE_CNTL] = 1;
  processor->ApplyFixedFunctionState(viewport, scissor, true, 1u << 7);
  processor->ApplyFixedFunctionState(viewport, scissor, false, 1u << 7);
  std::vector<Command> kinds;
  std::vector<uint32_t> references;
  D3D12_RECT rect = {};
  float factor[4] = {};
  processor->GetDeferredCommandList().ForEachCommand([&](Command kind, const void* arguments, size_t) {
    kinds.push_back(kind);
    if (kind == Command::kD3DOMSetStencilRef) references.push_back(*static_cast<const uint32_t*>(arguments));
    if (kind == Command::kRSSetScissorRect) std::memcpy(&rect, arguments, sizeof(rect));
    if (kind == Command::kD3DOMSetBlendFactor) std::memcpy(factor, arguments, sizeof(factor));
  });
  EXPECT_EQ(kinds, (std::vector<Command>{Command::kRSSetViewport, Command::kRSSetScissorRect,
                                         Command::kD3DOMSetBlendFactor, Command::kD3DOMSetStencilRef,
                                         Command::kD3DOMSetStencilRef, Command::kD3DOMSetStencilRef}));
  EXPECT_EQ(references, (std::vector<uint32_t>{0x12, 0x34, 0x12}));
  EXPECT_EQ(rect.right, 11);
  EXPECT_EQ(rect.bottom, 22);
  EXPECT_EQ(factor[0], 0.5f);
  ASSERT_TRUE(processor->EndSubmission(false));
}

TEST_F(D3D12CommandProcessorTest, MemExportReadbacksCopyTheGpuDataBackIntoGuestMemory) {
  ASSERT_TRUE(Make());
  OpenCleanSubmission();
  constexpr uint32_t kExport = 0x00400000;
  constexpr uint32_t kTotal = 300000;
  uint8_t* guest = memory.physical_membase() + kExport;
  for (uint32_t i = 0; i < kTotal + 64; ++i) guest[i] = uint8_t(i * 7 + 1);
  const std::vector<uint8_t> expected(guest, guest + kTotal + 64);
  ASSERT_TRUE(processor->shared_memory()->RequestRange(kExport, kTotal + 64));
  // Two ranges: 64 bytes, then the rest after a gap of 64 bytes.
  const draw_util::MemExportRange ranges[] = {{kExport / 4, 64}, {(kExport + 128) / 4, kTotal - 64}};
  auto clear_guest = [&] { std::memset(guest, 0, kTotal + 64); };
  auto exported_bytes_back = [&] {
    return std::memcmp(guest, expected.data(), 64) == 0 &&
           std::memcmp(guest + 128, expected.data() + 128, kTotal - 64) == 0 && guest[64] == 0 && guest[127] == 0;
  };

  clear_guest();
  EXPECT_TRUE(processor->ReadBackMemExportSync(ranges, kTotal));
  EXPECT_TRUE(exported_bytes_back());
  EXPECT_EQ(processor->readback_buffer_size(), 16u << 20);

  // The first double-buffered readback of a key has no earlier copy and takes the synchronous path, which closes
  // the submission; the second writes back the first one's copy without waiting.
  ASSERT_TRUE(processor->BeginSubmission(true));
  const uint64_t key = uint64_t(kExport / 4) << 32 | kTotal;
  clear_guest();
  const uint64_t first_submission = processor->GetCurrentSubmission();
  EXPECT_TRUE(processor->ReadBackMemExportDoubleBuffered(ranges, kTotal));
  EXPECT_TRUE(exported_bytes_back());
  EXPECT_GT(processor->GetCurrentSubmission(), first_submission);
  EXPECT_EQ(processor->memexport_readback_buffer_sizes(key), (std::pair<uint32_t, uint32_t>{524288, 0}));

  ASSERT_TRUE(processor->BeginSubmission(true));
  clear_guest();
  const uint64_t second_submission = processor->GetCurrentSubmission();
  EXPECT_TRUE(processor->ReadBackMemExportDoubleBuffered(ranges, kTotal));
  EXPECT_TRUE(exported_bytes_back());
  EXPECT_EQ(processor->GetCurrentSubmission(), second_submission) << "no wait for this draw's copy";
  EXPECT_TRUE(processor->submission_open());
  EXPECT_EQ(processor->memexport_readback_buffer_sizes(key), (std::pair<uint32_t, uint32_t>{524288, 524288}));
  EXPECT_EQ(processor->memexport_readback_entry_count(), 1u);

  // A range past the end of memory (its address is the guest's) is left out; the ranges beside it are not.
  uint8_t* end = memory.physical_membase() + 0x1FFFFFF0;
  std::memset(end, 0xEE, 16);
  const draw_util::MemExportRange past_end[] = {{0x1FFFFFF0 / 4, 64}, {kExport / 4, 64}, {0x3FFFFFF0, 64}};
  clear_guest();
  EXPECT_TRUE(processor->ReadBackMemExportSync(past_end, 192));
  EXPECT_EQ(0, std::memcmp(guest, expected.data(), 64));
  EXPECT_EQ(end[15], 0xEE);
  ASSERT_TRUE(processor->BeginSubmission(true));

  // Nothing to copy leaves guest memory alone.
  clear_guest();
  EXPECT_TRUE(processor->ReadBackMemExportSync(ranges, 0));
  EXPECT_TRUE(processor->ReadBackMemExportDoubleBuffered({}, kTotal));
  EXPECT_EQ(guest[0], 0);
  ASSERT_TRUE(processor->EndSubmission(false));
  EXPECT_TRUE(processor->CheckSubmissionFence(processor->GetCurrentSubmission() - 1));
}

TEST_F(D3D12CommandProcessorTest, BindfulTexturesAndSamplersAreWrittenAndBoundAgainOnlyWhenTheyChange) {
  ASSERT_TRUE(Make({.real_caches = true}));
  const uint32_t words[] = {0, 0, 0};
  D3D12Shader vs(ShaderType::kVertex, 1, words, 3), ps(ShaderType::kPixel, 2, words, 3);
  vs.texture_bindings_for_host() = {{0, 1, 1, false}};
  vs.sampler_bindings() = {{0, 1, 1, 1, 0, 0}};
  ps.texture_bindings_for_host() = {{0, 0, 1, false}, {0, 2, 1, false}};
  ps.sampler_bindings() = {{0, 0, 3, 3, 0, 0}};  // filters from fetch constant 0
  ID3D12RootSignature* root_signature = processor->GetRootSignature(&vs, &ps, false);
  ASSERT_NE(root_signature, nullptr);
  OpenCleanSubmission();
  // The descriptor tables bound since the last call: {root parameter, GPU handle}.
  size_t seen = 0;
  auto tables = [&] {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    size_t index = 0;
    processor->GetDeferredCommandList().ForEachCommand([&](Command kind, const void* arguments, size_t) {
      if (kind != Command::kD3DSetGraphicsRootDescriptorTable || index++ < seen) return;
      uint32_t parameter;
      uint64_t handle;
      std::memcpy(&parameter, arguments, 4);
      std::memcpy(&handle, static_cast<const uint8_t*>(arguments) + 8, 8);
      out.emplace_back(parameter, handle);
    });
    seen = index;
    return out;
  };
  auto parameters = [](const std::vector<std::pair<uint32_t, uint64_t>>& bound) {
    std::vector<uint32_t> out;
    for (auto& entry : bound) out.push_back(entry.first);
    return out;
  };

  // Shared memory, then pixel textures and samplers, then vertex textures and samplers.
  ASSERT_TRUE(processor->UpdateBindings(&vs, &ps, root_signature, false));
  const auto first = tables();
  ASSERT_EQ(parameters(first), (std::vector<uint32_t>{5, 6, 7, 8, 9}));
  ASSERT_TRUE(processor->UpdateBindings(&vs, &ps, root_signature, false));
  EXPECT_TRUE(tables().empty()) << "nothing changed";

  // Linear magnification in fetch constant 0: only the pixel samplers are written again.
  processor->WriteRegister(0x4803, 1u << 19);
  ASSERT_TRUE(processor->UpdateBindings(&vs, &ps, root_signature, false));
  auto bound = tables();
  ASSERT_EQ(parameters(bound), std::vector<uint32_t>{7});
  EXPECT_NE(bound[0].second, first[2].second);

  // A loaded texture in fetch constant 2 in place of the null view: only the pixel textures.
  const uint32_t fetch[6] = {2 | 2u << 22, 6 | 0x00700000, 63 | 31u << 13, (0 | 1 << 3 | 2 << 6 | 3 << 9) << 1, 0,
                             1u << 9};
  for (uint32_t i = 0; i < 6; ++i) processor->WriteRegister(0x4800 + 12 + i, fetch[i]);
  processor->texture_cache()->RequestTextures(1u << 2);
  ASSERT_TRUE(processor->UpdateBindings(&vs, &ps, root_signature, false));
  EXPECT_EQ(parameters(tables()), std::vector<uint32_t>{6});
  ASSERT_TRUE(processor->EndSubmission(false));
}

TEST_F(D3D12CommandProcessorTest, VertexBuffersAreCheckedOncePerFetchConstantUntilItsRegistersAreWritten) {
  ASSERT_TRUE(Make());
  // A vertex shader fetching from vertex fetch constants 0 and 5 (constant 1, slot 2).
  test::Program program;
  program.Exec(2, {test::Fetch(test::VertexFetch{.dst = 1, .format = 6}),
                   test::Fetch(test::VertexFetch{.dst = 2, .const_index = 1, .const_slot = 2, .format = 6})});
  std::vector<uint32_t> words = program.Words();
  D3D12Shader vs(ShaderType::kVertex, 1, words.data(), words.size(), false);
  ziv::string::StringBuffer text;
  vs.AnalyzeUcode(text);
  ASSERT_EQ(vs.constant_register_map().vertex_fetch_bitmap[0], 1u | 1u << 5);
  auto set = [&](uint32_t index, uint32_t word0, uint32_t word1) {
    processor->WriteRegister(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * index, word0);
    processor->WriteRegister(reg::SHADER_CONSTANT_FETCH_00_0 + 2 * index + 1, word1);
  };
  OpenCleanSubmission();
  set(0, 0x00100000 | 3, 64);
  set(5, 0x00200000 | 3, 128);
  ASSERT_TRUE(processor->RequestVertexBuffers(vs));
  EXPECT_EQ(processor->vertex_fetch_in_sync(0), 1u | 1u << 5);
  // Checked constants are not read again until written through the registers.
  processor->register_file()[reg::SHADER_CONSTANT_FETCH_00_0] = 0;
  EXPECT_TRUE(processor->RequestVertexBuffers(vs));

  struct Case {
    uint32_t word0, word1;
    bool allow_invalid;
    bool result;
    const char* message;
  } cases[] = {
      {0x00200000 | 1, 128, false, false,
       "Vertex fetch constant 5 (00200001 00000080) has \"invalid\" type! This is incorrect behavior, but you can "
       "try bypassing this by launching with --gpu_allow_invalid_fetch_constants=true."},
      {0x00200000 | 1, 128, true, true, nullptr},
      {0x00200000 | 0, 128, true, false, "Vertex fetch constant 5 (00200000 00000080) is completely invalid!"},
      {0x00200000 | 2, 128, false, false, "Vertex fetch constant 5 (00200002 00000080) is completely invalid!"},
      {0x1FFFFF00 | 3, 0x400, false, false,
       "Failed to request vertex buffer at 0x1FFFFF00 (size 1024) in the shared memory"},
      {0x00300000 | 3, 0xFC000000 | 256, false, true, nullptr},  // the size has 24 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word0);
    sink->TakeSnapshot();
    FLAGS_gpu_allow_invalid_fetch_constants = c.allow_invalid;
    set(5, c.word0, c.word1);
    EXPECT_EQ(processor->RequestVertexBuffers(vs), c.result);
    if (c.message) EXPECT_TRUE(Logged(c.message));
    EXPECT_EQ(processor->vertex_fetch_in_sync(0), c.result ? 1u | 1u << 5 : 1u);
  }
  FLAGS_gpu_allow_invalid_fetch_constants = false;
  ASSERT_TRUE(processor->EndSubmission(false));
}

TEST_F(D3D12CommandProcessorTest, BindingsUploadChangedConstantsAndRebindOnlyWhatChanged) {
  ASSERT_TRUE(Make());
  ASSERT_FALSE(processor->bindless_resources_used()) << "vkd3d takes the bindful path";
  // A vertex shader reading float constants 3 and 70.
  test::Program program;
  program.Exec(2, {test::Op(test::Alu{
                      .vector_dest = 62, .vector_mask = 0xF, .is_export = true, .src = {test::C(3), test::C(70)}})});
  std::vector<uint32_t> words = program.Words();
  D3D12Shader vs(ShaderType::kVertex, 1, words.data(), words.size(), false);
  ziv::string::StringBuffer text;
  vs.AnalyzeUcode(text);
  ASSERT_EQ(vs.constant_register_map().float_count, 2u);
  RegisterFile& regs = processor->register_file();
  for (uint32_t i = 0; i < 4; ++i) {
    regs.SetFloat(reg::SHADER_CONSTANT_000_X + 4 * 3 + i, float(1 + i));
    regs.SetFloat(reg::SHADER_CONSTANT_000_X + 4 * 70 + i, float(5 + i));
  }
  regs[reg::SHADER_CONSTANT_FETCH_00_0 + 191] = 0xF00D;
  regs[reg::SHADER_CONSTANT_LOOP_31] = 0x1234;
  ID3D12RootSignature* root_signature = processor->GetRootSignature(&vs, nullptr, false);
  ASSERT_NE(root_signature, nullptr);
  OpenCleanSubmission();

  struct Binding {
    Command kind;
    uint32_t parameter;
    uint64_t value;
    bool operator==(const Binding&) const = default;
  };
  auto bindings = [&] {
    std::vector<Binding> out;
    processor->GetDeferredCommandList().ForEachCommand([&](Command kind, const void* arguments, size_t) {
      if (kind != Command::kD3DSetGraphicsRootConstantBufferView && kind != Command::kD3DSetGraphicsRootDescriptorTable)
        return;
      struct {
        UINT parameter;
        uint64_t value;
      } a;
      std::memcpy(&a.parameter, arguments, 4);
      std::memcpy(&a.value, static_cast<const uint8_t*>(arguments) + 8, 8);
      out.push_back({kind, a.parameter, a.value});
    });
    return out;
  };
  auto parameters = [&] {
    std::vector<uint32_t> out;
    for (const Binding& b : bindings()) out.push_back(b.parameter);
    return out;
  };
  auto uploaded = [&](uint32_t index, size_t size) {
    auto [buffer, offset] = processor->constant_buffer_upload(index);
    std::vector<uint8_t> bytes(size);
    void* mapping = nullptr;
    EXPECT_EQ(buffer->Map(0, nullptr, &mapping), S_OK);
    std::memcpy(bytes.data(), static_cast<uint8_t*>(mapping) + offset, size);
    buffer->Unmap(0, nullptr);
    return bytes;
  };

  ASSERT_TRUE(processor->UpdateBindings(&vs, nullptr, root_signature, false));
  EXPECT_EQ(Kinds().front(), Command::kD3DSetGraphicsRootSignature);
  EXPECT_EQ(parameters(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  const float floats[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(uploaded(1, 32).data(), floats, 32)) << "used constants packed in bitmap order";
  const std::vector<uint8_t> fetch = uploaded(4, 768);
  EXPECT_EQ(0, std::memcmp(fetch.data() + 191 * 4, &regs[reg::SHADER_CONSTANT_FETCH_00_0 + 191], 4));
  const std::vector<uint8_t> bool_loop = uploaded(3, 160);
  EXPECT_EQ(0, std::memcmp(bool_loop.data() + 156, &regs[reg::SHADER_CONSTANT_LOOP_31], 4));
  EXPECT_TRUE(processor->system_constants_up_to_date());
  const size_t all_parameters = 6;

  // Nothing changed: nothing more is recorded.
  const std::vector<Binding> first = bindings();
  ASSERT_TRUE(processor->UpdateBindings(&vs, nullptr, root_signature, false));
  EXPECT_EQ(bindings(), first);
  // A new submission of the same frame binds everything again, from the same copies.
  ASSERT_TRUE(processor->EndSubmission(false));
  ASSERT_TRUE(processor->BeginSubmission(true));
  ASSERT_TRUE(processor->UpdateBindings(&vs, nullptr, root_signature, false));
  ASSERT_TRUE(processor->UpdateBindings(&vs, nullptr, root_signature, false));
  EXPECT_EQ(bindings(), first);

  // A change of the system constants re-uploads that buffer only.
  struct NoCaches : SystemConstantsSources {
    TextureBinding GetTextureBinding(uint32_t) const override { return {}; }
    void GetPsiColorClampsAndKeepMasks(uint32_t, uint32_t, float*, uint32_t* keep) const override {
      keep[0] = keep[1] = UINT32_MAX;
    }
  } no_caches;
  SystemConstantsInput input;
  regs[reg::VGT_INDX_OFFSET] = 77;
  processor->UpdateSystemConstants(input, no_caches);
  EXPECT_FALSE(processor->system_constants_up_to_date());
  processor->UpdateSystemConstants(input, no_caches);
  ASSERT_TRUE(processor->UpdateBindings(&vs, nullptr, root_signature, false));
  EXPECT_EQ(parameters(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 3}));
  uint32_t offset_word = 0;
  std::memcpy(&offset_word, uploaded(0, 464).data() + 20, 4);
  EXPECT_EQ(offset_word, 77u);
  processor->UpdateSystemConstants(input, no_caches);
  EXPECT_TRUE(processor->system_constants_up_to_date()) << "unchanged values keep the uploaded copy";

  // An unused constant changes nothing; a used one re-uploads the vertex float constants only; memory export
  // switches to the shared-memory table after the reading one (two descriptors on).
  processor->WriteRegister(reg::SHADER_CONSTANT_000_X + 4 * 4, 1);
  ASSERT_TRUE(processor->UpdateBindings(&vs, nullptr, root_signature, false));
  EXPECT_EQ(parameters().size(), all_parameters + 1);
  processor->WriteRegister(reg::SHADER_CONSTANT_000_X + 4 * 70 + 3, std::bit_cast<uint32_t>(9.0f));
  ASSERT_TRUE(processor->UpdateBindings(&vs, nullptr, root_signature, true));
  const std::vector<Binding> all = bindings();
  ASSERT_EQ(all.size(), all_parameters + 3);
  EXPECT_EQ(all[all_parameters + 1].parameter, 1u);
  EXPECT_EQ(all[all_parameters + 2].parameter, 5u);
  EXPECT_EQ(all[all_parameters + 2].value - first[5].value, 2 * processor->GetD3D12Provider().GetViewDescriptorSize());
  float last = 0;
  std::memcpy(&last, uploaded(1, 32).data() + 28, 4);
  EXPECT_EQ(last, 9.0f);
  ASSERT_TRUE(processor->EndSubmission(false));
}

// ---- Draws -----------------------------------------------------------------------------------------------------

// The scene's draws on a processor with the real caches.
class D3D12DrawTest : public D3D12CommandProcessorTest {
 protected:
  using Scene = test::MicrocodeDrawScene;
  static constexpr uint32_t kSize = Scene::kSize;
  static constexpr uint32_t kTriangleList = Scene::kTriangleList, kAutoIndex = Scene::kAutoIndex;

  void SetUp() override {
    D3D12CommandProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    // Pipelines made at their first draw, so that every draw here is drawn; one submission until the test ends it.
    async_shader_compilation = FLAGS_async_shader_compilation;
    submit_on_primary_buffer_end = FLAGS_d3d12_submit_on_primary_buffer_end;
    FLAGS_async_shader_compilation = false;
    FLAGS_d3d12_submit_on_primary_buffer_end = false;
    ASSERT_TRUE(Make({.real_caches = true}));
    scene = std::make_unique<Scene>(memory, *processor, kRing);
  }

  void TearDown() override {
    scene.reset();
    D3D12CommandProcessorTest::TearDown();
    FLAGS_async_shader_compilation = async_shader_compilation;
    FLAGS_d3d12_submit_on_primary_buffer_end = submit_on_primary_buffer_end;
  }

  void SetVertices(uint32_t slot, const std::vector<float>& xy, const float (&color)[4]) {
    scene->SetVertices(slot, xy, color);
  }
  uint32_t LoadShaders(uint32_t at) { return scene->LoadShaders(at); }
  uint32_t RingDraw(uint32_t at, const std::vector<uint16_t>& indices = {}) { return scene->RingDraw(at, indices); }

  ID3D12Resource* BoundColorTarget() {
    auto* adapter = dynamic_cast<D3D12RenderTargetCacheAdapter*>(processor->render_target_cache());
    if (!adapter || !adapter->cache().last_bound_valid()) return nullptr;
    auto* target = static_cast<D3D12RenderTarget*>(adapter->cache().last_bound_render_targets()[1]);
    return target ? target->resource() : nullptr;
  }

  std::unique_ptr<Scene> scene;
  bool async_shader_compilation = true, submit_on_primary_buffer_end = true;
};

TEST_F(D3D12DrawTest, AMicrocodeTriangleIsDrawnIntoTheEdramRenderTarget) {
  OpenCleanSubmission();
  // A triangle over the whole target in red, then the upper left half (x + y < 64) in green.
  SetVertices(0, {-1, -1, -1, 3, 3, -1}, {1, 0, 0, 1});
  uint32_t at = RingDraw(LoadShaders(0));
  ASSERT_NE(processor->active_vertex_shader(), nullptr);
  ASSERT_NE(processor->active_pixel_shader(), nullptr);
  EXPECT_FALSE(Logged("Failed in backend"));
  std::vector<Command> kinds = Kinds();
  ASSERT_EQ(std::count(kinds.begin(), kinds.end(), Command::kD3DDrawInstanced), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Command::kSetPipelineStateHandle), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Command::kD3DIASetPrimitiveTopology), 1);

  // Indices pick the last three of four vertices: with the first one the triangle would cover the other half.
  SetVertices(1, {1, 1, -1, -1, -1, 1, 1, 1}, {0, 1, 0, 1});
  RingDraw(at, {1, 2, 3});
  EXPECT_FALSE(Logged("Failed in backend"));
  kinds = Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Command::kD3DDrawInstanced), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Command::kD3DIASetIndexBuffer), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Command::kD3DDrawIndexedInstanced), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Command::kSetPipelineStateHandle), 1) << "the same pipeline";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Command::kD3DIASetPrimitiveTopology), 1) << "the same topology";

  ID3D12Resource* target = BoundColorTarget();
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(processor->EndSubmission(false));
  ASSERT_TRUE(processor->CheckSubmissionFence(processor->GetCurrentSubmission() - 1));
  D3D12_RESOURCE_DESC desc;
  target->GetDesc(&desc);
  ASSERT_GE(desc.Width, kSize);
  ASSERT_GE(desc.Height, kSize);
  const std::vector<uint32_t> texels = ReadTexture(target, D3D12_RESOURCE_STATE_RENDER_TARGET);
  const uint32_t red = 0xFF0000FF, green = 0xFF00FF00;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      // Pixels whose centres lie on the diagonal may go either way.
      if (x + y == kSize - 1) continue;
      ASSERT_EQ(texels[y * desc.Width + x], x + y < kSize - 1 ? green : red) << x << ", " << y;
    }
  }
}

TEST_F(D3D12DrawTest, AVertexShaderExportingMemoryIsDrawnWithoutRasterizationAndReadBack) {
  // Each vertex writes c5 to the element of its index in the stream of c4: four 32_32_32_32_FLOAT elements with an
  // 8-in-32 swap (eA = r0.x * c7 + c4 with c7 = (0, 1, 0, 0) adds the index to the element field).
  constexpr uint32_t kExport = 0x00700000, kElements = 4;
  test::Program vs;
  vs.Add(test::CfAlloc(3, 0));
  vs.Exec(2, {test::Op(test::Alu{.vector_op = 11,
                                 .vector_dest = 32,
                                 .vector_mask = 0xF,
                                 .is_export = true,
                                 .src = {test::R(0, "xxxx"), test::C(7), test::C(4)}}),
              test::Op(test::Alu{.vector_op = 2,
                                 .vector_dest = 33,
                                 .vector_mask = 0xF,
                                 .is_export = true,
                                 .src = {test::C(5), test::C(5)}})});
  scene->vertex_words = vs.Words();
  scene->WriteShaders();
  const uint32_t stream[4] = {1u << 30 | kExport >> 2, 0x4B000000, 0x4B000000 | 38 << 8 | 2, 0x4B000000 | kElements};
  const float data[4] = {1, 2, 3, 4}, index_selector[4] = {0, 1, 0, 0};
  for (uint32_t i = 0; i < 4; ++i) {
    processor->WriteRegister(reg::SHADER_CONSTANT_000_X + 4 * 4 + i, stream[i]);
    processor->WriteRegister(reg::SHADER_CONSTANT_000_X + 4 * 5 + i, std::bit_cast<uint32_t>(data[i]));
    processor->WriteRegister(reg::SHADER_CONSTANT_000_X + 4 * 7 + i, std::bit_cast<uint32_t>(index_selector[i]));
  }
  // No surface pitch: nothing is rasterized.
  processor->WriteRegister(reg::RB_SURFACE_INFO, 0);
  const bool fast = FLAGS_readback_memexport_fast;
  FLAGS_readback_memexport_fast = false;

  struct Case {
    const char* name;
    std::vector<uint16_t> indices;  // none: vertices 0 to 2
    std::vector<bool> written;      // per element
  } cases[] = {
      {"auto-indexed", {}, {true, true, true, false}},
      // Guest indices are copied out of the shared memory, which the draw writes as an unordered access view.
      {"indexed", {2, 2, 2}, {false, false, true, false}},
  };
  uint32_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(memory.physical_membase() + kExport, 0xAA, 16 * kElements);
    OpenCleanSubmission();
    at = RingDraw(at ? at : LoadShaders(0), c.indices);
    EXPECT_FALSE(Logged("Failed in backend"));
    ASSERT_TRUE(processor->active_vertex_shader()->memexport_writes());
    // Read back synchronously into guest memory, big-endian.
    for (uint32_t element = 0; element < kElements; ++element) {
      for (uint32_t i = 0; i < 4; ++i) {
        uint32_t word;
        std::memcpy(&word, memory.physical_membase() + kExport + 16 * element + 4 * i, 4);
        EXPECT_EQ(word, c.written[element] ? __builtin_bswap32(std::bit_cast<uint32_t>(data[i])) : 0xAAAAAAAAu)
            << element << " " << i;
      }
    }
    if (processor->submission_open()) ASSERT_TRUE(processor->EndSubmission(false));
  }
  EXPECT_NE(processor->scratch_buffer(), nullptr) << "the indices' copy";
  FLAGS_readback_memexport_fast = fast;
}

TEST_F(D3D12DrawTest, DrawsThatCannotBeIssuedRecordNothing) {
  struct Case {
    const char* name;
    bool shaders_loaded;
    uint32_t draw_initiator;
    uint32_t surface_info;
    bool result;
    const char* message;
  } cases[] = {
      {"no vertex shader", false, kTriangleList | kAutoIndex | 3u << 16, kSize, false, nullptr},
      {"unsupported primitive", true, 11 | kAutoIndex | 3u << 16, kSize, false,
       "Primitive processor: Unsupported primitive type 11. Report the game to the developers!"},
      {"no vertices", true, kTriangleList | kAutoIndex, kSize, true, nullptr},
      {"no rasterization and no memory export", true, kTriangleList | kAutoIndex | 3u << 16, 0, true, nullptr},
  };
  OpenCleanSubmission();
  SetVertices(0, {-1, -1, -1, 3, 3, -1}, {1, 0, 0, 1});
  bool loaded = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shaders_loaded && !loaded) {
      // Loading alone records nothing.
      LoadShaders(0);
      loaded = true;
    }
    ASSERT_EQ(processor->active_vertex_shader() != nullptr, c.shaders_loaded);
    processor->WriteRegister(reg::VGT_DRAW_INITIATOR, c.draw_initiator);
    processor->WriteRegister(reg::RB_SURFACE_INFO, c.surface_info);
    sink->TakeSnapshot();
    EXPECT_EQ(
        processor->IssueDraw(xenos::PrimitiveType(c.draw_initiator & 0x3F), c.draw_initiator >> 16, nullptr, false),
        c.result);
    if (c.message) EXPECT_TRUE(Logged(c.message));
    EXPECT_TRUE(Kinds().empty());
  }
  ASSERT_TRUE(processor->EndSubmission(false));
}

TEST_F(D3D12DrawTest, TheHostViewportIsComputedOnlyWhenItsInputsChangeOrASubmissionOpens) {
  auto set_float = [&](uint32_t index, float value) {
    processor->WriteRegister(index, std::bit_cast<uint32_t>(value));
  };
  // Depth tested always and written, so that the depth target's format is an input of the viewport.
  constexpr uint32_t kDepthAlways = 0x2 | 0x4 | 7u << 4, kDepthBase = 8, kFloat24 = 1u << 16;
  // The float24 target goes to tiles no earlier target used, so that nothing is transferred into it.
  constexpr uint32_t kFloat24DepthBase = 16;
  struct Step {
    const char* name;
    std::function<void()> change;
    bool computed;
    std::vector<D3D12_VIEWPORT> recorded;
  } steps[] = {
      {"first draw", [] {}, true, {{0, 0, 64, 64, 0, 1}}},
      {"same state", [] {}, false, {}},
      {"new x offset", [&] { set_float(reg::PA_CL_VPORT_XOFFSET, 16); }, true, {{0, 0, 48, 64, 0, 1}}},
      {"new submission",
       [&] {
         ASSERT_TRUE(processor->EndSubmission(false));
         ASSERT_TRUE(processor->BeginSubmission(true));
       },
       true,
       {{0, 0, 48, 64, 0, 1}}},
      {"depth test on",
       [&] {
         processor->WriteRegister(reg::RB_DEPTHCONTROL, kDepthAlways);
         processor->WriteRegister(reg::RB_DEPTH_INFO, kDepthBase);
       },
       true,
       {}},
      // Of the inputs only the depth format changes; a float24 target on host render targets halves the depth range.
      {"float24 depth target",
       [&] { processor->WriteRegister(reg::RB_DEPTH_INFO, kFloat24DepthBase | kFloat24); },
       true,
       {{0, 0, 48, 64, 0, 0.5f}}},
      {"same float24 state", [] {}, false, {}},
  };
  OpenCleanSubmission();
  SetVertices(0, {-1, -1, -1, 3, 3, -1}, {1, 0, 0, 1});
  const uint32_t at = LoadShaders(0);
  ASSERT_EQ(processor->render_target_cache()->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const uint64_t computations = processor->host_viewport_computations();
    size_t commands_before = 0;
    processor->GetDeferredCommandList().ForEachCommand([&](Command, const void*, size_t) { ++commands_before; });
    RingDraw(at);
    EXPECT_FALSE(Logged("Failed in backend"));
    EXPECT_EQ(processor->host_viewport_computations(), computations + (step.computed ? 1 : 0));
    std::vector<D3D12_VIEWPORT> recorded;
    size_t command = 0, draws = 0;
    processor->GetDeferredCommandList().ForEachCommand([&](Command kind, const void* arguments, size_t) {
      if (command++ < commands_before) return;
      if (kind == Command::kRSSetViewport) {
        recorded.push_back(*static_cast<const D3D12_VIEWPORT*>(arguments));
      }
      draws += kind == Command::kD3DDrawInstanced;
    });
    EXPECT_EQ(draws, 1u);
    ASSERT_EQ(recorded.size(), step.recorded.size());
    for (size_t i = 0; i < recorded.size(); ++i) {
      const D3D12_VIEWPORT &got = recorded[i], &want = step.recorded[i];
      EXPECT_EQ(
          std::vector<float>({got.TopLeftX, got.TopLeftY, got.Width, got.Height, got.MinDepth, got.MaxDepth}),
          std::vector<float>({want.TopLeftX, want.TopLeftY, want.Width, want.Height, want.MinDepth, want.MaxDepth}));
    }
  }
  ASSERT_TRUE(processor->EndSubmission(false));
}

// ---- The test title's emulation frame against a CPU reference --------------------------------------------------

// The frame the test title writes each loop, from the title's own scene writer: a resolve that clears the
// 320 x 180 colour target to green, a triangle drawn into it, a resolve into the front buffer, a swap and the
// title's fence, run through the real caches and presenter.
class D3D12EmulationFrameTest : public D3D12SwapTest {
 protected:
  static constexpr uint32_t kSceneWidth = test_title::emulation::kWidth, kSceneHeight = test_title::emulation::kHeight;
  static constexpr uint32_t kClearColor = test_title::emulation::kSceneClearColor;
  static constexpr uint32_t kFenceAddress = 0x00480300;
  static constexpr const float* kTriangleColor = test_title::emulation::kTriangleColor;

  void SetUp() override {
    D3D12CommandProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    async_shader_compilation = FLAGS_async_shader_compilation;
    FLAGS_async_shader_compilation = false;  // every draw drawn
    ASSERT_TRUE(Make({.swap = true, .real_caches = true}));
    vertex_words = test_title::emulation::FrameVertexShader();
    test_title::emulation::WriteSceneMemory(memory.physical_membase());
    WriteIdentityRamp();
  }
  // An identity guest ramp, so the shown frame is the front buffer's.
  void WriteIdentityRamp() {
    processor->WriteRegister(cp_reg::DC_LUT_WRITE_EN_MASK, 7);
    processor->WriteRegister(cp_reg::DC_LUT_RW_INDEX, 0);
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t v = i * 1023 / 255;
      processor->WriteRegister(cp_reg::DC_LUT_30_COLOR, v << 20 | v << 10 | v);
    }
  }
  void TearDown() override {
    D3D12SwapTest::TearDown();
    FLAGS_async_shader_compilation = async_shader_compilation;
  }

  // The title's packets of one frame, through its fence, run through the ring.
  void RunFrame(uint32_t fence = 1) {
    ring.clear();
    test_title::emulation::WriteFrame([this](uint32_t word) { ring.push_back(word); }, kFenceAddress, fence);
    ASSERT_LT(ring.size(), 1024u) << "the ring holds 4 KiB";
    for (size_t i = 0; i < ring.size(); ++i) PutBig(kRing + 4 * uint32_t(i), ring[i]);
    processor->ExecutePrimaryBuffer(0, uint32_t(ring.size()));
  }
  uint32_t GetBig(uint32_t address) {
    uint32_t value;
    std::memcpy(&value, memory.physical_membase() + address, 4);
    return __builtin_bswap32(value);
  }

  // The triangle's vertices in pixels: the vertex shader run on the CPU over the fetch constant's data, then the
  // viewport transform of the registers.
  std::array<std::array<double, 2>, 3> ReferenceVertices() {
    class PositionSink final : public ShaderInterpreter::ExportSink {
     public:
      void AllocExport(uint32_t, uint32_t) override {}
      void Export(uint32_t index, const float* value, uint32_t mask) override {
        if (index == 62 && mask == 0xF) std::copy(value, value + 4, position);
      }
      float position[4] = {};
    } sink;
    const RegisterFile& regs = processor->register_file();
    ShaderInterpreter interpreter(regs, memory);
    interpreter.SetExportSink(&sink);
    interpreter.SetShader(0, vertex_words.data(), uint32_t(vertex_words.size()));
    auto register_float = [&](uint32_t index) { return double(std::bit_cast<float>(regs[index])); };
    std::array<std::array<double, 2>, 3> pixels;
    for (uint32_t i = 0; i < 3; ++i) {
      interpreter.temp_register(0)[0] = float(i);
      interpreter.Execute();
      const double w = sink.position[3];
      pixels[i] = {
          sink.position[0] / w * register_float(reg::PA_CL_VPORT_XSCALE) + register_float(reg::PA_CL_VPORT_XOFFSET),
          sink.position[1] / w * register_float(reg::PA_CL_VPORT_YSCALE) + register_float(reg::PA_CL_VPORT_YOFFSET)};
    }
    return pixels;
  }

  std::vector<uint32_t> ring, vertex_words;
  bool async_shader_compilation = true;
};

TEST_F(D3D12EmulationFrameTest, TheShownFrameIsTheTriangleOfTheCpuReferenceOnTheClearColour) {
  RunFrame(7);
  EXPECT_EQ(GetBig(kFenceAddress), 7u) << "the title waits for its fence";
  EXPECT_FALSE(Logged("Failed in backend"));
  EXPECT_FALSE(Logged("RequestSwapTexture failed"));
  const ziv::ui::d3d12::GuestOutputImage image = Shown();
  ASSERT_EQ(image.width, kSceneWidth);
  ASSERT_EQ(image.height, kSceneHeight);
  ASSERT_EQ(image.texels.size(), size_t(kSceneWidth) * kSceneHeight);

  const auto v = ReferenceVertices();
  // Edge functions of the triangle made counter-clockwise on screen (y down), with their lengths for distances.
  std::array<std::array<double, 2>, 3> p = v;
  const double area = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0]);
  ASSERT_NE(area, 0.0);
  if (area < 0) std::swap(p[1], p[2]);
  auto edge = [&](uint32_t e, double x, double y) {
    const auto& a = p[e];
    const auto& b = p[(e + 1) % 3];
    return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
  };
  auto length = [&](uint32_t e) { return std::hypot(p[(e + 1) % 3][0] - p[e][0], p[(e + 1) % 3][1] - p[e][1]); };
  // Top-left rule, with y down and positive edge functions inside: a top edge is horizontal with the third vertex
  // below; a left edge goes down.
  auto owns_boundary = [&](uint32_t e) {
    const double dx = p[(e + 1) % 3][0] - p[e][0], dy = p[(e + 1) % 3][1] - p[e][1];
    return (dy == 0 && dx > 0) || dy > 0;
  };
  auto channel = [](uint32_t texel, uint32_t c) { return int((texel >> (8 * c)) & 0xFF); };
  const uint32_t triangle_color = 0xFF000000u | uint32_t(std::lround(kTriangleColor[2] * 255)) << 16 |
                                  uint32_t(std::lround(kTriangleColor[1] * 255)) << 8 |
                                  uint32_t(std::lround(kTriangleColor[0] * 255));
  uint32_t inside = 0, edge_pixels = 0;
  for (uint32_t y = 0; y < kSceneHeight; ++y) {
    for (uint32_t x = 0; x < kSceneWidth; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      bool covered = true, near_edge = false;
      for (uint32_t e = 0; e < 3; ++e) {
        const double f = edge(e, cx, cy);
        covered &= f > 0 || (f == 0 && owns_boundary(e));
        near_edge |= std::abs(f) / length(e) <= 1.0;
      }
      if (near_edge) {
        ++edge_pixels;
        continue;
      }
      inside += covered;
      const uint32_t expected = covered ? triangle_color : kClearColor;
      const uint32_t shown = image.texels[size_t(y) * kSceneWidth + x];
      for (uint32_t c = 0; c < 3; ++c) {
        ASSERT_NEAR(channel(shown, c), channel(expected, c), 2)
            << "pixel " << x << ", " << y << " channel " << c << (covered ? " (triangle)" : " (clear)");
      }
    }
  }
  // The reference puts the triangle well inside the frame, so the comparison sees both colours.
  EXPECT_GT(inside, 1000u);
  EXPECT_LT(edge_pixels, inside);
}

// Resolves do not write the scaled resolve memory yet, so a requested scale is held at 1x1 even on a device that
// could back it, named once at set-up, and the frame comes out as at 1x1; nothing is missing at set-up either.
TEST_F(D3D12EmulationFrameTest, ARequestedDrawResolutionScaleIsHeldAt1x1AndTheFrameIsTheSame) {
  EXPECT_FALSE(Logged("Failed to initialize D3D12 resolve-downscale readback pipeline"));
  RunFrame();
  const ziv::ui::d3d12::GuestOutputImage unscaled = Shown();
  processor->ShutdownContext();
  processor.reset();
  ziv::cvar::SetFlagByName("draw_resolution_scale_x", "2");
  ziv::cvar::SetFlagByName("draw_resolution_scale_y", "3");
  sink->TakeSnapshot();
  // Shared memory stays one committed buffer: vkd3d cannot map the tiles of a reserved one.
  struct KeepSharedMemoryCommitted {
    bool tiled = std::exchange(FLAGS_d3d12_tiled_shared_memory, false);
    ~KeepSharedMemoryCommitted() { FLAGS_d3d12_tiled_shared_memory = tiled; }
  } keep_committed;
  ASSERT_TRUE(Make({.device_double = true, .tiled_resources = true, .swap = true, .real_caches = true}));
  ASSERT_EQ(processor->GetD3D12Provider().GetTiledResourcesTier(), D3D12_TILED_RESOURCES_TIER_1);
  EXPECT_TRUE(
      Logged("The requested draw resolution scale is not supported by the device or the emulator, reducing to 1x1"));
  EXPECT_EQ(processor->GetBackendName(), "Direct3D 12 - RTV/DSV");
  WriteIdentityRamp();
  RunFrame();
  std::string log;
  for (auto& entry : sink->TakeSnapshot().entries) log += entry.text + "\n";
  for (const char* failure : {"Failed to obtain the resolve destination memory region", "Failed in backend",
                              "RequestSwapTexture failed"}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << failure;
  }
  const ziv::ui::d3d12::GuestOutputImage shown = Shown();
  EXPECT_EQ(shown.width, unscaled.width);
  EXPECT_EQ(shown.height, unscaled.height);
  EXPECT_TRUE(shown.texels == unscaled.texels);
}

}  // namespace
