// Guest resolves through the Direct3D 12 command processor on lavapipe, with the real caches: a colour target
// filled with a pattern is resolved by the registers into guest memory in the guest's 32 x 32 tiling, and each
// readback mode hands the guest the copy it promises (or none).
#include <bit>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "edram_device_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/command_processor_cache_adapters.h"
#include "graphics/texture_util.h"
#include "graphics/xenos.h"
#include "resolve_test_support.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {
namespace {

class ResolveGraphicsSystem final : public GraphicsSystem {
 public:
  ResolveGraphicsSystem(memory::Memory* memory, std::unique_ptr<ui::d3d12::D3D12Provider> provider) {
    set_memory(memory);
    set_provider(std::move(provider));
  }
  std::string GetBackendName() const override { return "test"; }

 protected:
  std::unique_ptr<ui::GraphicsProvider> CreateProvider(ui::WindowedAppContext*) override { return nullptr; }
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
};

class ResolveProcessor final : public D3D12CommandProcessor {
 public:
  using D3D12CommandProcessor::D3D12CommandProcessor;
  using D3D12CommandProcessor::IssueCopy;
  using D3D12CommandProcessor::set_worker_running;
  using D3D12CommandProcessor::SetupContext;
  using D3D12CommandProcessor::ShutdownContext;
};

class IssueCopyDevice : public device_test::RenderTargetDumpDevice {
 public:
  enum class Content { kNothing, kTexels, kClear };

 protected:
  static constexpr uint32_t kDestBase = 0x100000;
  static constexpr uint32_t kClear = 0x11223344;

  void SetUp() override {
    RenderTargetDumpDevice::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(memory.Initialize());
    ID3D12Device* given = device.Get();
    auto provider = ui::d3d12::D3D12Provider::Create([given](IDXGIAdapter1*, ID3D12Device** out) {
      *out = given;
      given->AddRef();
      return S_OK;
    });
    ASSERT_NE(provider, nullptr);
    system = std::make_unique<ResolveGraphicsSystem>(&memory, std::move(provider));
    processor = std::make_unique<ResolveProcessor>(system.get(), nullptr);
    processor->set_worker_running(false);
    processor->InitializeRingBuffer(0x1000, 9);
    ASSERT_TRUE(processor->SetupContext());
  }
  void TearDown() override {
    if (processor) processor->ShutdownContext();
    processor.reset();
    system.reset();
    cvar::SetFlagByName("readback_resolve", "none");
    RenderTargetDumpDevice::TearDown();
  }

  // A k_8_8_8_8 target at tile 10, 320 pixels (4 tiles) across and owning tiles 10-25, filled with random texels;
  // and the registers of a resolve of its rectangle x 8-200, y 16-48 to kDestBase (8-in-32, 320 x 64).
  void PrepareTarget() {
    D3D12RenderTargetCache& cache =
        static_cast<D3D12RenderTargetCacheAdapter*>(processor->render_target_cache())->cache();
    const RenderTargetKey key = RenderTargetKey::Make(10, 4, 0, false, 0);
    auto* target = static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(key));
    ASSERT_NE(target, nullptr);
    std::vector<OwnershipTransfer> transfers;
    cache.ClaimTileRange(key, 0, 16, &transfers);
    D3D12_RESOURCE_DESC desc;
    target->resource()->GetDesc(&desc);
    width = uint32_t(desc.Width);
    texels.resize(size_t(width) * desc.Height * 4);
    std::mt19937 random(7);
    for (uint8_t& b : texels) b = uint8_t(random());
    Upload(*target, texels, 4);
    ExecuteAndWait();

    RegisterFile& regs = processor->register_file();
    resolve_test::WriteResolveRectangle(memory, regs, 8, 16, 200, 48);
    regs[reg::RB_SURFACE_INFO] = 320;
    regs[reg::RB_COLOR_INFO] = 10;
    regs[reg::RB_COPY_DEST_INFO] = 2 | 6 << 7;
    regs[reg::RB_COPY_DEST_PITCH] = 320 | 64 << 16;
    regs[reg::RB_COPY_DEST_BASE] = kDestBase;
    regs[reg::RB_COLOR_CLEAR] = kClear;
  }

  // What guest memory holds from kDestBase on: zero, or the rectangle in the guest's tiling and byte order, taken
  // from the target or the clear colour.
  std::vector<uint8_t> Expected(Content content, uint32_t length) const {
    std::vector<uint8_t> expected(length, 0);
    if (content == Content::kNothing) return expected;
    for (uint32_t y = 16; y < 48; ++y) {
      for (uint32_t x = 8; x < 200; ++x) {
        uint32_t word = kClear;
        if (content == Content::kTexels) std::memcpy(&word, &texels[(size_t(y) * width + x) * 4], 4);
        word = xenos::GpuSwap32(word, xenos::Endian::k8in32);
        std::memcpy(&expected[uint32_t(texture_util::GetTiledOffset2D(int32_t(x), int32_t(y), 320, 2))], &word, 4);
      }
    }
    return expected;
  }

  memory::Memory memory;
  std::unique_ptr<ResolveGraphicsSystem> system;
  std::unique_ptr<ResolveProcessor> processor;
  std::vector<uint8_t> texels;
  uint32_t width = 0;
};

// Copies the shaders would write wrongly fail the resolve instead of handing the guest misplaced or misformatted
// bytes; readback then has nothing to copy.
TEST_F(IssueCopyDevice, CopiesTheShadersCannotWriteFailAndWriteNothing) {
  struct Case {
    const char* what;
    uint32_t dest_info, dest_base;
  } cases[] = {
      {"8:8:8:8 into k_10_11_11_AS_16_16_16_16", 2 | 55 << 7, kDestBase},
      {"k_8 into a 3D destination", 2 | 2 << 7 | 1 << 3, kDestBase},
      {"k_8 below 2 KB alignment", 2 | 2 << 7, kDestBase + 0x200},
  };
  cvar::SetFlagByName("readback_resolve", "full");
  PrepareTarget();
  ASSERT_FALSE(HasFatalFailure());
  RegisterFile& regs = processor->register_file();
  regs[reg::RB_COPY_CONTROL] = 0;
  const std::vector<uint8_t> nothing(0x20000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    regs[reg::RB_COPY_DEST_INFO] = c.dest_info;
    regs[reg::RB_COPY_DEST_BASE] = c.dest_base;
    EXPECT_FALSE(processor->IssueCopy());
    EXPECT_EQ(std::memcmp(memory.TranslatePhysical(kDestBase), nothing.data(), nothing.size()), 0);
  }
}

// More readback entries than are kept: the one dropped at the next frame may still be the destination of a copy
// in flight, so its buffer is released only after the open submission, not at once.
TEST_F(IssueCopyDevice, ATrimmedReadbackBufferOutlivesTheSubmissionsInFlight) {
  cvar::SetFlagByName("readback_resolve", "fast");
  PrepareTarget();
  ASSERT_FALSE(HasFatalFailure());
  RegisterFile& regs = processor->register_file();
  regs[reg::RB_COPY_CONTROL] = 0;
  for (uint32_t i = 0; i <= 256; ++i) {
    regs[reg::RB_COPY_DEST_BASE] = kDestBase + i * 0x10000;
    ASSERT_TRUE(processor->IssueCopy()) << i;
  }
  ASSERT_TRUE(processor->EndSubmission(true));
  ASSERT_FALSE(processor->frame_open());
  const size_t queued = processor->queued_release_count();
  // The next resolve opens the next frame; without readback it waits for nothing.
  cvar::SetFlagByName("readback_resolve", "none");
  ASSERT_TRUE(processor->IssueCopy());
  ASSERT_TRUE(processor->frame_open());
  EXPECT_EQ(processor->queued_release_count(), queued + 1);
}

// Three resolves of the same rectangle without waiting between them: the first also clears the colour, so the
// second and third copy the clear colour. "none" leaves guest memory alone; "full" waits for every copy; "fast"
// writes the previous copy once it has landed and otherwise waits (the third's previous copy is still unsubmitted);
// "some" writes only the first.
struct ReadbackCase {
  const char* mode;
  IssueCopyDevice::Content passes[3];
};
void PrintTo(const ReadbackCase& c, std::ostream* os) { *os << c.mode; }

class IssueCopyReadback : public IssueCopyDevice, public ::testing::WithParamInterface<ReadbackCase> {};

TEST_P(IssueCopyReadback, WritesTheCopiesTheModePromises) {
  cvar::SetFlagByName("readback_resolve", GetParam().mode);
  PrepareTarget();
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t length = uint32_t(texture_util::GetTiledOffset2D(199, 47, 320, 2)) + 4;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    processor->register_file()[reg::RB_COPY_CONTROL] = pass == 0 ? 1u << 8 : 0;
    ASSERT_TRUE(processor->IssueCopy());
    const std::vector<uint8_t> expected = Expected(GetParam().passes[pass], length);
    resolve_test::ExpectSameWords(memory.TranslatePhysical(kDestBase), expected.data(), length);
  }
}

using C = IssueCopyDevice::Content;
INSTANTIATE_TEST_SUITE_P(Modes, IssueCopyReadback,
                         ::testing::Values(ReadbackCase{"none", {C::kNothing, C::kNothing, C::kNothing}},
                                           ReadbackCase{"full", {C::kTexels, C::kClear, C::kClear}},
                                           ReadbackCase{"fast", {C::kTexels, C::kTexels, C::kClear}},
                                           ReadbackCase{"some", {C::kTexels, C::kTexels, C::kTexels}}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace ziv::graphics::d3d12
