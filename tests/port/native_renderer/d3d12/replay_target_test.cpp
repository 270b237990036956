// The Direct3D 12 replay target on lavapipe with the runtime's provider and presenter: frames rotating through the
// three fenced slots, the composited frame as the presenter reads it back, graphics options rebuilding the
// presentation targets between frames, an initialisation that fails once, the frame and pass-end dumps, and the
// post-vertex capture from its arming to its report when the slot comes round.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <atomic>
#include <chrono>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "d3d12/device.h"
#include "d3d12_device_double.h"
#include "d3d12_test_device.h"
#include "draw_resource_heaps.h"
#include "dxbc_test_shaders.h"
#include "graphics/graphics_options.h"
#include "log_lines.h"
#include "native_renderer/replay/coop_split.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/shader_registry.h"
#include "title_benchmark.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using aerolith::native::D3D12DeviceSource;
using aerolith::native::D3D12ReplayTarget;
using aerolith::native::FrameSlots;
using aerolith::native::GraphicsOptionsSnapshot;
using ziv::ui::d3d12::D3D12Presenter;
using ziv::ui::d3d12::D3D12Provider;
using ziv::ui::d3d12::GuestOutputImage;

// A colour as the presenter's 8-bit read-back gives it (through R10G10B10A2; alpha 0 or 1).
uint32_t Texel8(const float* c) {
  auto channel = [](float v) {
    const uint32_t ten = uint32_t(std::lround(v * 1023.0f));
    return (ten * 255 + 511) / 1023;
  };
  return channel(c[0]) | (channel(c[1]) << 8) | (channel(c[2]) << 16) | (c[3] >= 1.0f ? 0xFF000000u : 0u);
}
uint32_t NoSourceTexel() { return Texel8(D3D12ReplayTarget::kNoSourceColour); }

// A colour as R10G10B10A2_UNORM and as R8G8B8A8_UNORM bits.
uint32_t Pack1010102(const float* c) {
  auto ten = [](float v) { return uint32_t(std::lround(v * 1023.0f)); };
  return ten(c[0]) | (ten(c[1]) << 10) | (ten(c[2]) << 20) | (uint32_t(std::lround(c[3] * 3.0f)) << 30);
}
uint32_t Pack8888(const float* c) {
  auto byte = [](float v) { return uint32_t(std::lround(v * 255.0f)); };
  return byte(c[0]) | (byte(c[1]) << 8) | (byte(c[2]) << 16) | (byte(c[3]) << 24);
}

// Guest memory holding a device whose colour targets 0 and 1 are guest surfaces on EDRAM tile `edram`, and a
// texture object for resolves; commands are replayed as the device's.
struct GuestScene {
  static constexpr uint32_t kDevice = 0x1000, kTarget0 = 0x5000, kTarget1 = 0x5100, kTexture = 0x6000,
                            kOtherTexture = 0x6100, kRects = 0x7000, kTextureBase = 0x1A000000;
  static constexpr uint32_t kFormat2101010 = 2, kFormat8888 = 0;

  GuestScene(uint32_t format0, uint32_t format1, uint32_t width, uint32_t height, uint32_t edram = 5)
      : memory(0x10000) {
    Put(kDevice + 0x2F88, kTarget0);
    Put(kDevice + 0x2F8C, kTarget1);
    const uint32_t extent = ((width - 1) << 18) | ((height - 1) << 3);
    for (const auto& [object, format] : {std::pair{kTarget0, format0}, std::pair{kTarget1, format1}}) {
      Put(object + 28, (format << 16) | edram);
      Put(object + 36, extent);
    }
    for (const uint32_t texture : {kTexture, kOtherTexture}) {
      Put(texture + 32, (texture == kTexture ? kTextureBase : kTextureBase + 0x100000) | 6);
      Put(texture + 36, (width - 1) | ((height - 1) << 13));
    }
    cmd.device = kDevice;
  }
  void Put(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory.data() + address, &big, 4);
  }
  // Clears the targets of `flags` in `rects` (none: whole) and resolves target 0 into the texture.
  void ClearAndResolve(D3D12ReplayTarget& target, uint32_t flags, const float* colour,
                       std::vector<std::array<int32_t, 4>> rects = {}) {
    for (size_t i = 0; i < rects.size(); ++i) {
      for (size_t k = 0; k < 4; ++k) Put(kRects + uint32_t(16 * i + 4 * k), uint32_t(rects[i][k]));
    }
    const aerolith::native::ScopedReplayedCommand replayed(batch, cmd);
    target.ExecClear(memory.data(), uint32_t(rects.size()), kRects, flags, colour, 1.0f, 0);
    target.ExecResolve(memory.data(), 0, 0, kTexture, 0, 0, 0.0f, 0, 0, 0);
  }

  std::vector<uint8_t> memory;
  aerolith::graphics::guest::WorkBatch batch;
  aerolith::graphics::guest::WorkCmd cmd;
};
constexpr float kClearColour[4] = {0.25f, 0.5f, 0.75f, 1.0f};

// A provider whose device is a double forwarding to a real one; `fence_doubles` makes its fences holdable (its
// direct queue included).
std::unique_ptr<D3D12Provider> ProviderOnDouble(ziv::test::DeviceDouble*& device_double, bool fence_doubles = false) {
  return D3D12Provider::Create([&](IDXGIAdapter1* adapter, ID3D12Device** device) -> HRESULT {
    ziv::test::ComPtr<ID3D12Device> real;
    const HRESULT hr = D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&real));
    if (FAILED(hr)) return hr;
    device_double = new ziv::test::DeviceDouble(real.Get());
    if (fence_doubles) device_double->UseFenceDoubles();
    *device = device_double;
    return S_OK;
  });
}

class ReplayTargetTest : public ziv::test::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    // The pipeline cache's start (the prewarm and the wait for its precompile) is left to the tests of the cache.
    FLAGS_kx_native_pipeline_cache = false;
    provider = D3D12Provider::Create();
    ASSERT_TRUE(provider);
    presenter = D3D12Presenter::Create({}, *provider);
    ASSERT_TRUE(presenter);
  }
  void TearDown() override {
    target.reset();
    presenter.reset();
    provider.reset();
    LavapipeTest::TearDown();
    FLAGS_kx_native_pipeline_cache = true;
  }
  void MakeTarget(D3D12ReplayTarget::OptionsSource options = {}) {
    target = std::make_unique<D3D12ReplayTarget>(
        [this] {
          return D3D12DeviceSource{presenter.get(), provider.get()};
        },
        std::move(options));
  }
  void ExpectShown(uint32_t width, uint32_t height) {
    GuestOutputImage image;
    ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    EXPECT_TRUE(image.is_8bpc);
    const uint32_t expected = NoSourceTexel();
    for (size_t i = 0; i < image.texels.size(); ++i) {
      ASSERT_EQ(image.texels[i], expected) << "texel " << i;
    }
  }

  std::unique_ptr<D3D12Provider> provider;
  std::unique_ptr<D3D12Presenter> presenter;
  std::unique_ptr<D3D12ReplayTarget> target;
};

// The profile records only inside the profiled frame; each mark there lands after the frame-begin marker with the
// command's op and drawn flag.
TEST_F(ReplayTargetTest, TheProfileIsMarkedOnlyWithinTheProfiledFrame) {
  FLAGS_kx_native_debug_no_present = true;
  FLAGS_kx_native_profile_frame_at_s = 0.001;
  aerolith::native::FirstSwapTimeNs = 1;
  MakeTarget();
  EXPECT_FALSE(target->ProfileRecording());
  ASSERT_TRUE(target->BeginFrame());
  ASSERT_TRUE(target->ProfileRecording());
  target->ProfileMark(0, true);
  target->ProfileMark(3, false);
  const auto& markers = target->timestamps().profile_markers();
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0].kind, aerolith::native::kProfileFrameBegin);
  EXPECT_EQ(std::make_pair(markers[1].kind, markers[1].drawn), std::make_pair(uint8_t(0), uint8_t(1)));
  EXPECT_EQ(std::make_pair(markers[2].kind, markers[2].drawn), std::make_pair(uint8_t(3), uint8_t(0)));
  target->ExecSwap(nullptr, 0, 1);
  EXPECT_FALSE(target->ProfileRecording());
  FLAGS_kx_native_profile_frame_at_s = 0;
  aerolith::native::FirstSwapTimeNs = 0;
  FLAGS_kx_native_debug_no_present = false;
}

TEST_F(ReplayTargetTest, FramesRotateThroughFencedSlotsAndPresentTheComposite) {
  // On the renderer's own queue the frame reaches the presenter through the copy on the provider's queue.
  FLAGS_kx_native_gpu_timestamps = true;
  for (const bool own_queue : {true, false}) {
    SCOPED_TRACE(own_queue ? "own queue" : "provider's queue");
    FLAGS_kx_native_own_queue = own_queue;
    MakeTarget();
    const uint64_t ended_before = aerolith::native::FramesEnded();
    const FrameSlots& slots = target->frame_slots();
    uint64_t previous[FrameSlots::kCount] = {};
    for (uint64_t swap = 1; swap <= 2 * FrameSlots::kCount; ++swap) {
      const uint32_t slot = slots.slot();
      EXPECT_EQ(slot, (swap - 1) % FrameSlots::kCount);
      // A clear before the swap opens the frame; the swap ends it in the same slot.
      target->ExecClear(nullptr, 0, 0, 0, D3D12ReplayTarget::kNoSourceColour, 1.0f, 0);
      ASSERT_TRUE(slots.frame_begun());
      target->ExecSwap(nullptr, 0, swap);
      EXPECT_FALSE(slots.frame_begun());
      EXPECT_FALSE(slots.list_open());
      EXPECT_GT(slots.slot_fence_value(slot), previous[slot]) << "slot " << slot << " fenced again";
      previous[slot] = slots.slot_fence_value(slot);
      ExpectShown(1280, 720);
    }
    EXPECT_EQ(target->own_queue(), own_queue);
    EXPECT_EQ(slots.frame_number(), 2 * FrameSlots::kCount);
    EXPECT_EQ(aerolith::native::FramesEnded() - ended_before, 2 * FrameSlots::kCount);
    EXPECT_LT(previous[0], previous[1]);
    EXPECT_LT(previous[1], previous[2]);
    // Each slot's second frame begin read the GPU times of its first frame.
    EXPECT_EQ(target->timestamps().window_frames(), FrameSlots::kCount);
    target.reset();
  }
  FLAGS_kx_native_own_queue = true;
  FLAGS_kx_native_gpu_timestamps = false;
}

TEST_F(ReplayTargetTest, WithoutPresentingFramesAreStillFenced) {
  FLAGS_kx_native_debug_no_present = true;
  MakeTarget();
  for (uint64_t swap = 1; swap <= 4; ++swap) target->ExecSwap(nullptr, 0, swap);
  FLAGS_kx_native_debug_no_present = false;
  EXPECT_EQ(target->frame_slots().frame_number(), 4u);
  EXPECT_NE(target->frame_slots().slot_fence_value(0), 0u);
  GuestOutputImage image;
  EXPECT_FALSE(presenter->ReadGuestOutput(image, 100));
}

TEST_F(ReplayTargetTest, OptionChangesRebuildPresentationTargetsBetweenFrames) {
  GraphicsOptionsSnapshot options;
  options.generation = 1;
  options.requested[aerolith::native::kRowResolution] = 0;  // 960x540
  options.requested[aerolith::native::kRowRenderScale] = 2;
  std::vector<aerolith::native::CapabilityReport> reports;
  target = std::make_unique<D3D12ReplayTarget>(
      [this] {
        return D3D12DeviceSource{presenter.get(), provider.get()};
      },
      [&](GraphicsOptionsSnapshot& out) {
        out = options;
        return true;
      },
      [&](const aerolith::native::CapabilityReport& report) { reports.push_back(report); });
  target->ExecSwap(nullptr, 0, 1);
  EXPECT_EQ(target->options_state().width, 960u);
  EXPECT_FLOAT_EQ(target->options_state().scene_scale, 0.75f);
  EXPECT_EQ(target->frame_options().generation, 1u);
  ExpectShown(960, 540);
  ID3D12Resource* built = target->presentation_target(0);
  D3D12_RESOURCE_DESC desc;
  built->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 960u);

  // Only the frame-rate limit: applied, nothing rebuilt.
  options.generation = 2;
  options.requested[aerolith::native::kRowFpsLimit] = 2;
  target->ExecSwap(nullptr, 0, 2);
  EXPECT_EQ(target->presentation_target(0), built);
  EXPECT_EQ(target->options_state().applied[aerolith::native::kRowFpsLimit - aerolith::native::kRowGraphicsApi], 2);

  // DLSS asks for single-sample surfaces whatever MSAA says.
  options.generation = 3;
  options.requested[aerolith::native::kRowMsaa] = 2;
  options.requested[aerolith::native::kRowDlss] = 1;
  target->ExecSwap(nullptr, 0, 3);
  EXPECT_EQ(target->options_state().sample_count, 1u);
  EXPECT_EQ(target->options_state().dlss_request, 1);
  EXPECT_TRUE(target->options_state().message.empty()) << target->options_state().message;
  ExpectShown(960, 540);

  // One report per frame, each for the options it was rendered with.
  using aerolith::native::OptionRow;
  ASSERT_EQ(reports.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].sequence, i + 1);
    EXPECT_EQ(reports[i].applied_request_generation, i + 1);
  }
  EXPECT_EQ(reports[1].rows[size_t(OptionRow::kFpsLimit)].applied, 2);
  EXPECT_EQ(reports[0].rows[size_t(OptionRow::kResolution)].applied, 0);
  EXPECT_EQ(reports[1].rows[size_t(OptionRow::kMsaa)].reason, "");
  EXPECT_EQ(reports[2].rows[size_t(OptionRow::kMsaa)].reason, "DLSS motion inputs require single-sample surfaces");
  EXPECT_EQ(reports[2].rows[size_t(OptionRow::kMsaa)].applied, 0);  // single-sample
}

TEST_F(ReplayTargetTest, AnUnsupportedSampleCountLeavesTheFrameOptionsAsTheyWere) {
  ziv::test::DeviceDouble* device_double = nullptr;
  auto double_provider = ProviderOnDouble(device_double);
  ASSERT_TRUE(double_provider);
  auto double_presenter = D3D12Presenter::Create({}, *double_provider);
  ASSERT_TRUE(double_presenter);
  device_double->AnswerFeature(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, [](void* data, UINT) {
    auto* levels = static_cast<D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS*>(data);
    const bool refused = levels->SampleCount == 8 && levels->Format == DXGI_FORMAT_R16G16B16A16_FLOAT;
    levels->NumQualityLevels = refused ? 0 : 1;
    return S_OK;
  });
  GraphicsOptionsSnapshot options;
  options.generation = 1;
  options.requested[aerolith::native::kRowResolution] = 1;
  options.requested[aerolith::native::kRowRenderScale] = 2;
  std::vector<aerolith::native::CapabilityReport> reports;
  target = std::make_unique<D3D12ReplayTarget>(
      [&] {
        return D3D12DeviceSource{double_presenter.get(), double_provider.get()};
      },
      [&](GraphicsOptionsSnapshot& out) {
        out = options;
        return true;
      },
      [&](const aerolith::native::CapabilityReport& report) { reports.push_back(report); });
  target->ExecSwap(nullptr, 0, 1);
  ID3D12Resource* built = target->presentation_target(0);
  const auto before = target->options_state();

  options.generation = 2;
  options.requested[aerolith::native::kRowMsaa] = 2;  // 8 samples
  target->ExecSwap(nullptr, 0, 2);
  const auto& after = target->options_state();
  EXPECT_EQ(after.message, "Requested MSAA is unsupported for a scene render-target format");
  EXPECT_EQ(after.sample_count, before.sample_count);
  EXPECT_EQ(after.applied, before.applied);
  EXPECT_EQ(target->presentation_target(0), built);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].message.find("Requested MSAA is unsupported for a scene render-target format"),
            std::string::npos);
  // Asking again in the same generation is not retried.
  target->ExecSwap(nullptr, 0, 3);
  EXPECT_EQ(target->options_state().generation, 2u);
  target.reset();
  double_presenter.reset();
}

// The renderer's start makes the objects every frame shares on the device it was given: the heaps with their
// sizes, the constant buffer with its four floats, and the presentation targets the frames then use.
TEST_F(ReplayTargetTest, TheStartMakesTheSharedDrawResources) {
  MakeTarget();
  ziv::graphics::test::LogLines log;
  ASSERT_TRUE(target->EnsureInitialized());
  const aerolith::native::DrawResources& resources = target->draw_resources();
  EXPECT_NE(resources.root_signature(), nullptr);
  EXPECT_NE(resources.blit_root_signature(), nullptr);
  EXPECT_NE(resources.depth_copy_root_signature(), nullptr);
  EXPECT_NE(resources.reinterpret_root_signature(), nullptr);
  aerolith::native::test::ExpectSharedHeaps(resources);
  ASSERT_NE(resources.constant_buffer(), nullptr);
  void* mapped = nullptr;
  const D3D12_RANGE read{0, 16};
  ASSERT_EQ(resources.constant_buffer()->Map(0, &read, &mapped), S_OK);
  float constants[4];
  std::memcpy(constants, mapped, sizeof(constants));
  const D3D12_RANGE none{0, 0};
  resources.constant_buffer()->Unmap(0, &none);
  EXPECT_EQ(std::vector<float>(constants, constants + 4), (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f}));
  // The targets went to the frame end, with the first three views of the draw resources' view heap.
  EXPECT_EQ(resources.rtv_next(), 3u);
  for (uint32_t slot = 0; slot < FrameSlots::kCount; ++slot) {
    EXPECT_EQ(resources.presentation_target(slot), nullptr);
    ASSERT_NE(target->presentation_target(slot), nullptr);
    D3D12_RESOURCE_DESC desc;
    target->presentation_target(slot)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 1280u);
    EXPECT_EQ(desc.Height, 720u);
  }
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "native: the built-in depth copy pipelines are not available in this build (no DXIL "
                       "shaders)"),
            1);
  // Frames run on them.
  for (int frame = 0; frame < 4; ++frame) target->ExecSwap(nullptr, 0, uint64_t(frame + 1));
  EXPECT_EQ(target->frame_slots().frame_number(), 4u);
  ExpectShown(1280, 720);
}

TEST_F(ReplayTargetTest, AFailedInitialisationIsReportedOnceAndNeverRetried) {
  ziv::graphics::test::LogLines log;
  int reaches = 0;
  target = std::make_unique<D3D12ReplayTarget>([&] {
    ++reaches;
    return D3D12DeviceSource{};
  });
  EXPECT_FALSE(target->BeginFrame());
  target->ExecSwap(nullptr, 0, 1);
  EXPECT_FALSE(target->EnsureInitialized());
  EXPECT_EQ(reaches, 1);
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "native: no graphics system / presenter"), 1);
  EXPECT_EQ(target->frame_slots().frame_number(), 0u);
}

TEST_F(ReplayTargetTest, ADeviceThatCannotMakeTheFrameObjectsFailsInitialisationOnce) {
  struct Case {
    void (ziv::test::DeviceDouble::*fail)();
    const char* message;
  };
  const Case cases[] = {{&ziv::test::DeviceDouble::FailCommandAllocators, "native: CreateCommandAllocator failed"},
                        {&ziv::test::DeviceDouble::FailCommandLists, "native: CreateCommandList failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ziv::test::DeviceDouble* device_double = nullptr;
    auto failing = ProviderOnDouble(device_double);
    ASSERT_TRUE(failing);
    (device_double->*c.fail)();
    ziv::graphics::test::LogLines log;
    target = std::make_unique<D3D12ReplayTarget>([&] { return D3D12DeviceSource{presenter.get(), failing.get()}; });
    EXPECT_FALSE(target->BeginFrame());
    target->ExecSwap(nullptr, 0, 1);
    EXPECT_FALSE(target->EnsureInitialized());
    const auto texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), c.message), 1);
    EXPECT_FALSE(target->initialized());
    target.reset();
  }
}

}  // namespace

// A GPU that does not reach the slot's fence within 2 s: the frame begin logs the time-out once, then the hang
// report names the last completed draw (none was issued: draws are skipped here) and watches the GPU six times, and
// the replay goes on once the fence completes.
TEST_F(ReplayTargetTest, AStalledFrameFenceIsReportedOnceThenTheHangReportWatchesTheGpu) {
  ziv::test::DeviceDouble* device_double = nullptr;
  auto stalling = ProviderOnDouble(device_double, true);
  ASSERT_TRUE(stalling);
  FLAGS_kx_native_gpu_breadcrumbs = true;
  FLAGS_kx_native_debug_no_present = true;  // the fixture's presenter belongs to another device
  ziv::graphics::test::LogLines log;
  target = std::make_unique<D3D12ReplayTarget>([&] { return D3D12DeviceSource{presenter.get(), stalling.get()}; });
  ASSERT_TRUE(target->EnsureInitialized());
  ASSERT_NE(target->breadcrumbs().word, nullptr);
  auto* fence = static_cast<ziv::test::HoldableFence*>(target->frame_slots().fence());
  fence->Hold();
  for (uint64_t swap = 1; swap <= 3; ++swap) target->ExecSwap(nullptr, 0, swap);

  std::atomic<bool> begun{false};
  std::thread replay([&] { begun = target->BeginFrame(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.Starting("native: hang watch 5").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(begun.load()) << "the frame began while the GPU was still on the slot's last frame";
  fence->LetGo();
  replay.join();
  EXPECT_TRUE(begun.load());
  target->EndFrameAndPresent(0);

  const auto timeout = log.Starting("native: GPU fence timeout");
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0].rfind("native: GPU fence timeout (frame 3), device removed reason 00000000, waiting for 1 "
                             "completed 0 next 4",
                             0),
            0u)
      << timeout[0];
  std::vector<std::string> report = log.Starting("native: GPU hang diagnostics");
  for (const std::string& line : log.Starting("native: hang watch")) report.push_back(line);
  EXPECT_EQ(report, (std::vector<std::string>{"native: GPU hang diagnostics: last completed draw #0 of 0 recorded",
                                              "native: hang watch 0: crumb 0 fence 0 removed 00000000",
                                              "native: hang watch 1: crumb 0 fence 0 removed 00000000",
                                              "native: hang watch 2: crumb 0 fence 0 removed 00000000",
                                              "native: hang watch 3: crumb 0 fence 0 removed 00000000",
                                              "native: hang watch 4: crumb 0 fence 0 removed 00000000",
                                              "native: hang watch 5: crumb 0 fence 0 removed 00000000"}));
  FLAGS_kx_native_gpu_breadcrumbs = false;
  FLAGS_kx_native_debug_no_present = false;
  target.reset();
}

// The texels of a single-mip 32-bit texture in `state`, copied out on `provider`'s queue after what it runs.
std::vector<uint32_t> ReadTexels(D3D12Provider& provider, ID3D12Resource* texture, D3D12_RESOURCE_STATES state) {
  using ziv::test::ComPtr;
  ID3D12Device* device = provider.GetDevice();
  D3D12_RESOURCE_DESC desc;
  texture->GetDesc(&desc);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  UINT64 total = 0;
  device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Resource> readback;
  ComPtr<ID3D12Fence> fence;
  const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_READBACK);
  const CD3DX12_RESOURCE_DESC buffer = CD3DX12_RESOURCE_DESC::Buffer(total);
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator))) ||
      FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                       IID_PPV_ARGS(&list))) ||
      FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer, D3D12_RESOURCE_STATE_COPY_DEST,
                                             nullptr, IID_PPV_ARGS(&readback))) ||
      FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)))) {
    return {};
  }
  auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  if (state != D3D12_RESOURCE_STATE_COPY_SOURCE) list->ResourceBarrier(1, &barrier);
  const CD3DX12_TEXTURE_COPY_LOCATION to(readback.Get(), footprint), from(texture, 0);
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  barrier = CD3DX12_RESOURCE_BARRIER::Transition(texture, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
  if (state != D3D12_RESOURCE_STATE_COPY_SOURCE) list->ResourceBarrier(1, &barrier);
  list->Close();
  ID3D12CommandList* lists[] = {list.Get()};
  provider.GetDirectQueue()->ExecuteCommandLists(1, lists);
  provider.GetDirectQueue()->Signal(fence.Get(), 1);
  if (aerolith::d3d12::WaitForFenceValue(fence.Get(), 1, 10000) != WAIT_OBJECT_0) return {};
  std::vector<uint32_t> texels(size_t(desc.Width) * desc.Height);
  void* mapped = nullptr;
  const D3D12_RANGE range{0, SIZE_T(total)};
  if (FAILED(readback->Map(0, &range, &mapped))) return {};
  for (UINT y = 0; y < desc.Height; ++y) {
    std::memcpy(&texels[size_t(y) * desc.Width],
                static_cast<const uint8_t*>(mapped) + footprint.Offset + size_t(y) * footprint.Footprint.RowPitch,
                size_t(desc.Width) * 4);
  }
  const D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
  return texels;
}

// A co-op split frame through the markers' replay on the device: each view's world image, resolved whole during
// the view, is copied into the view's own texture; the swap held during the second view is presented once, after
// it was captured. A view without such a resolve (none, or one of another size) has no source.
TEST_F(ReplayTargetTest, EachSplitViewCapturesTheWorldImageItsResolveWrote) {
  using aerolith::native::CoopSplit;
  constexpr uint32_t kGeneration = 0xC0000001;
  constexpr float kFirst[4] = {1.0f, 0.0f, 0.0f, 1.0f}, kSecond[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  {
    MakeTarget();
    GuestScene scene(GuestScene::kFormat8888, GuestScene::kFormat8888, 1280, 720);
    CoopSplit split;
    ziv::graphics::test::LogLines log;
    split.Execute(*target, 0, 1, kGeneration);
    scene.ClearAndResolve(*target, 1, kFirst);
    split.Execute(*target, 1, 1, kGeneration);
    split.Execute(*target, 2, 1, kGeneration);
    scene.ClearAndResolve(*target, 1, kSecond);
    EXPECT_TRUE(split.HoldSwap(GuestScene::kTextureBase));
    EXPECT_EQ(target->frame_slots().frame_number(), 0u);
    split.Execute(*target, 3, 1, kGeneration);
    EXPECT_EQ(split.state(), 0u);
    EXPECT_EQ(split.pending_frontbuffer(), 0u);
    EXPECT_EQ(target->frame_slots().frame_number(), 1u);
    EXPECT_EQ(log.Starting("coop split capture"),
              (std::vector<std::string>{"coop split capture: frame=1 generation=3221225473 view=0 width=1280 "
                                        "height=720 format=28 ready=0 resolved=1",
                                        "coop split capture: frame=1 generation=3221225473 view=1 width=1280 "
                                        "height=720 format=28 ready=1 resolved=1"}));
    EXPECT_EQ(log.Starting("coop split composite"),
              (std::vector<std::string>{"coop split composite: frame=1 generation=3221225473 views=2 size=1280x720"}));
    // The presented frame shows both views side by side, each scaled into its half of the output.
    GuestOutputImage shown;
    ASSERT_TRUE(presenter->ReadGuestOutput(shown, 5000));
    ASSERT_EQ(shown.width, 1280u);
    ASSERT_EQ(shown.height, 720u);
    for (uint32_t y = 0; y < shown.height; ++y) {
      for (uint32_t x = 0; x < shown.width; ++x) {
        ASSERT_EQ(shown.texels[y * shown.width + x], Texel8(x < 640 ? kFirst : kSecond)) << x << "," << y;
      }
    }
    for (uint32_t view = 0; view < 2; ++view) {
      SCOPED_TRACE(view);
      ASSERT_NE(target->split_view(view), nullptr);
      const std::vector<uint32_t> texels = ReadTexels(*provider, target->split_view(view),
                                                      target->split_view_state(view));
      ASSERT_EQ(texels.size(), 1280u * 720u);
      const uint32_t expected = Pack8888(view == 0 ? kFirst : kSecond);
      EXPECT_EQ(std::count(texels.begin(), texels.end(), expected), ptrdiff_t(texels.size()));
    }
    ID3D12Resource* kept = target->split_view(0);
    // The next split frame reuses the textures of the same size and format.
    split.Execute(*target, 0, 2, kGeneration + 1);
    scene.ClearAndResolve(*target, 1, kSecond);
    split.Execute(*target, 1, 2, kGeneration + 1);
    EXPECT_EQ(target->split_view(0), kept);
    split.Execute(*target, 4, 2, kGeneration + 1);
    target.reset();
  }
  const struct {
    const char* name;
    uint32_t width, height;
    bool resolve;
  } cases[] = {{"no resolve during the view", 1280, 720, false}, {"a resolve of another size", 640, 360, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTarget();
    GuestScene scene(GuestScene::kFormat8888, GuestScene::kFormat8888, c.width, c.height);
    CoopSplit split;
    ziv::graphics::test::LogLines log;
    split.Execute(*target, 0, 1, kGeneration);
    if (c.resolve) scene.ClearAndResolve(*target, 1, kFirst);
    EXPECT_TRUE(split.HoldSwap(GuestScene::kTextureBase));
    split.Execute(*target, 1, 1, kGeneration);
    EXPECT_EQ(log.Starting("coop split capture"),
              (std::vector<std::string>{"coop split capture failed: no full world target (action=1)"}));
    EXPECT_EQ(split.state(), 0u);
    EXPECT_EQ(target->split_view(0), nullptr);
    // The held frame is still shown.
    EXPECT_EQ(target->frame_slots().frame_number(), 1u);
    target.reset();
  }
}

namespace audit_clock {
int64_t now_ns = 0;
int64_t Now() { return now_ns; }
}  // namespace audit_clock

TEST_F(ReplayTargetTest, TheCacheRouteAuditCountsTheFramesAndDrawsReplayedBetweenItsMarks) {
  namespace bt = aerolith::benchmark::benchmark_testing;
  bt::Reset();  // no provider installed
  bt::SetClock(&audit_clock::Now);
  const std::filesystem::path commands =
      std::filesystem::path(::testing::TempDir()) / ("route_" + std::to_string(getpid()) + ".txt");
  FLAGS_kx_native_cache_audit_commands_storage_() = commands.string();
  const auto command = [&](const char* text) {
    std::ofstream(commands) << text;
    audit_clock::now_ns += 200'000'000;  // past the audit's poll interval
    aerolith::benchmark::OnGuestPresent();
  };

  FLAGS_kx_native_pipeline_cache = true;
  MakeTarget();
  ziv::graphics::test::LogLines logs;
  const uint64_t creates_before = aerolith::native::PsoRuntimeCreates();
  ASSERT_TRUE(target->EnsureInitialized());
  AcceptValidationMessagesSoFar();
  // The start-up precompile has finished: the initialisation waited for it.
  EXPECT_TRUE(target->pipeline_cache().WaitForPrecompile(0));
  // The composite's blit, then the prewarm's FXAA in three formats and reinterpretation at each sample count the
  // device has (1 and 4 at least), each counted as a pipeline made at run time.
  const auto& builtin = target->builtin_pipelines();
  EXPECT_EQ(builtin.fxaa_entries(), 3u);
  EXPECT_GE(builtin.reinterpret_entries(), 6u);
  EXPECT_EQ(aerolith::native::PsoRuntimeCreates() - creates_before,
            1 + builtin.fxaa_entries() + builtin.reinterpret_entries());

  command("begin title_run");
  const aerolith::graphics::guest::WorkBatch batch;
  const aerolith::graphics::guest::WorkCmd cmd;
  for (uint64_t swap = 1; swap <= 2; ++swap) {
    target->ExecDrawVertices(nullptr, batch, cmd);
    target->ExecDrawIndexedVertices(nullptr, batch, cmd);
    if (swap == 2) target->ExecDrawInlineVertices(nullptr, 4, 0, 3, 16);
    target->ExecSwap(nullptr, 0, swap);
  }
  command("end title_run");
  EXPECT_TRUE(logs.Contains("native cache audit: route_begin name=title_run"));
  EXPECT_TRUE(
      logs.Contains("native cache audit: route_end name=title_run frames=2 draws=5 pso_runtime_creates=0 "
                    "shader_runtime_compiles=0 shader_misses=0 valid=1"));
  FLAGS_kx_native_cache_audit_commands_storage_() = "";
  bt::SetClock(nullptr);
  bt::Reset();
}

TEST_F(ReplayTargetTest, EachFramesReportReachesTheSharedOptionsOfTheBackendThatBeganLast) {
  const auto options = aerolith::graphics::SharedGraphicsOptions();
  FLAGS_kx_native_render_scale = 0.75;
  MakeTarget();
  target->ExecSwap(nullptr, 0, 1);
  target->ExecSwap(nullptr, 0, 2);
  FLAGS_kx_native_render_scale = 1.0;
  // Nothing was requested, so the size the settings gave stays rather than the model's default 1280x720.
  EXPECT_EQ(target->options_state().width, 960u);
  ExpectShown(960, 540);
  auto state = options->Snapshot();
  EXPECT_EQ(state.backend_api, 0);
  EXPECT_EQ(state.backend_generation, target->backend_generation());
  EXPECT_EQ(state.report_sequence, 2u);
  EXPECT_TRUE(state.rows[6].supported);
  // DLSS was not asked for, so NGX was never looked for: the row stays offered until a start fails.
  EXPECT_EQ(state.rows[4].reason, "Objects' own motion from the previous frame's draws; the rest from the camera");
  EXPECT_EQ(state.rows[0].reason, "DXR 1.1 / shader model 6.5 is unavailable on this device");

  // A second renderer begins a new backend: the first one's reports are refused from then on.
  D3D12ReplayTarget second([this] { return D3D12DeviceSource{presenter.get(), provider.get()}; });
  ASSERT_TRUE(second.EnsureInitialized());
  EXPECT_GT(second.backend_generation(), target->backend_generation());
  target->ExecSwap(nullptr, 0, 3);
  state = options->Snapshot();
  EXPECT_EQ(state.report_sequence, 0u);
  EXPECT_EQ(state.rows[6].reason, "Backend has not reported support");
  second.ExecSwap(nullptr, 0, 1);
  EXPECT_EQ(options->Snapshot().report_sequence, 1u);
}

// RT Shadows, RT Reflections and DLSS asked for on a device without DXR and without the DLSS runtime: the RT
// start and the NGX start each log their not-available line once, DLSS turns unavailable, and every frame shows
// what it shows with all three off.
TEST_F(ReplayTargetTest, RayTracingAndDlssAskedForOnThisDeviceRenderAsWithoutThem) {
  aerolith::native::CapabilityReport last_report;
  const auto run = [&](bool on, std::vector<std::vector<uint32_t>>& shown) {
    GraphicsOptionsSnapshot options;
    options.generation = 1;
    options.requested[aerolith::native::kRowResolution] = 1;
    options.requested[aerolith::native::kRowRenderScale] = 2;
    options.requested[aerolith::native::kRowRtShadows] = on ? 1 : 0;
    options.requested[aerolith::native::kRowRtReflections] = on ? 1 : 0;
    options.requested[aerolith::native::kRowDlss] = on ? 1 : 0;
    target = std::make_unique<D3D12ReplayTarget>(
        [this] { return D3D12DeviceSource{presenter.get(), provider.get()}; },
        [options](GraphicsOptionsSnapshot& out) {
          out = options;
          return true;
        },
        [&](const aerolith::native::CapabilityReport& report) { last_report = report; });
    GuestScene scene(GuestScene::kFormat2101010, GuestScene::kFormat2101010, 1280, 720);
    for (uint64_t swap = 1; swap <= 4; ++swap) {
      const float colour[4] = {0.1f * float(swap), 0.5f, 0.25f, 1.0f};
      scene.ClearAndResolve(*target, 1, colour);
      target->ExecSwap(scene.memory.data(), GuestScene::kTexture, swap);
      GuestOutputImage image;
      ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
      shown.push_back(image.texels);
      // The NGX start runs on its own thread: let it finish before the next frame looks.
      if (on && swap == 1 && target->dlss().state()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (target->dlss().state()->init_state.load() == aerolith::native::kDlssInitialising &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    target.reset();
  };
  std::vector<std::vector<uint32_t>> without, with;
  run(false, without);
  ziv::graphics::test::LogLines logs;
  run(true, with);
  ASSERT_EQ(with.size(), without.size());
  for (size_t i = 0; i < with.size(); ++i) EXPECT_TRUE(with[i] == without[i]) << "frame " << i;
  EXPECT_EQ(logs.Starting("native: rt shadows:"),
            (std::vector<std::string>{"native: rt shadows: no DXR device/command list"}));
  EXPECT_EQ(logs.Starting("dlss: "),
            (std::vector<std::string>{
                "dlss: NGX init failed (BAD00004); is nvngx_dlss.dll next to the executable?"}));
  EXPECT_EQ(last_report.rows[size_t(aerolith::native::OptionRow::kDlss)].reason,
            "DLSS is unavailable on this GPU or driver; see the log");
}

TEST_F(ReplayTargetTest, InAbModeTheMirrorCopiedAtTheDumpSwapIsComparedWithTheEmulationsRegisters) {
  FLAGS_kx_native_ab_mode = true;
  FLAGS_kx_native_dump_swap = 3;
  MakeTarget();
  int copies = 0;
  target->SetRegisterMirror([&](aerolith::native::RegisterSnapshot& snapshot) {
    ++copies;
    snapshot.values.assign(20483, 0);
    snapshot.written.assign(20483, 1);
    snapshot.values[0x4400] = 0x3F800000;
  });
  std::vector<uint32_t> emulation(20483, 0);
  ziv::graphics::test::LogLines logs;
  // Before the dump swap's replay there is nothing to compare, and other swaps are not compared.
  target->OnGpuSwap(3, emulation.data(), uint32_t(emulation.size()));
  for (uint64_t swap = 1; swap <= 4; ++swap) target->ExecSwap(nullptr, 0, swap);
  EXPECT_EQ(copies, 1);
  target->OnGpuSwap(4, emulation.data(), uint32_t(emulation.size()));
  target->OnGpuSwap(3, nullptr, 0);
  auto compared = [&] {
    int lines = 0;
    for (const std::string& line : logs.Texts()) lines += line.rfind("native: A/B regs ", 0) == 0;
    return lines;
  };
  EXPECT_EQ(compared(), 0);
  target->OnGpuSwap(3, emulation.data(), uint32_t(emulation.size()));
  EXPECT_EQ(compared(), 5);
  EXPECT_TRUE(logs.Contains("native: A/B regs ps consts: 1 differ (0 never written by mirror) 4400:3F800000/00000000"));
  EXPECT_TRUE(logs.Contains("native: A/B regs vs consts: 0 differ (0 never written by mirror)"));
  // Outside A/B mode nothing is compared.
  FLAGS_kx_native_ab_mode = false;
  target->OnGpuSwap(3, emulation.data(), uint32_t(emulation.size()));
  EXPECT_EQ(compared(), 5);
  FLAGS_kx_native_dump_swap = 0;
}

// At the dump swap of A/B mode the renderer (the emulation's swap observer) dumps the textures that replayed
// resolves wrote: their guest bytes and their decoded base level, from the guest memory they live in.
TEST_F(ReplayTargetTest, AtTheDumpSwapTheRendererDumpsTheTexturesResolvesWrote) {
  constexpr uint32_t kDevice = 0x40000000, kTarget0 = kDevice + 0x5000, kTexture = kDevice + 0x6000;
  constexpr uint32_t kBase = 0x1A000000, kSize = 64;
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  auto put = [&](uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory.TranslateVirtual(address), &big, 4);
  };
  put(kDevice + 0x2F88, kTarget0);
  put(kTarget0 + 28, (GuestScene::kFormat8888 << 16) | 5);
  put(kTarget0 + 36, ((kSize - 1) << 18) | ((kSize - 1) << 3));
  // The texture object's fetch constant: a linear 64 x 64 k_8_8_8_8 2D texture.
  const uint32_t fetch[6] = {2, kBase | 6, (kSize - 1) | ((kSize - 1) << 13), 0x688u << 1, 0, 1u << 9};
  for (uint32_t k = 0; k < 6; ++k) put(kTexture + 28 + 4 * k, fetch[k]);
  for (uint32_t i = 0; i < kSize * kSize * 4; ++i) memory.TranslatePhysical(kBase)[i] = uint8_t(i * 7 + 3);

  const auto dir = std::filesystem::path(::testing::TempDir()) / "ab_dumps";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  FLAGS_kx_native_ab_mode = true;
  FLAGS_kx_native_dump_swap = 3;
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_dump_dir", dir.string()));
  MakeTarget();
  {
    aerolith::graphics::guest::WorkBatch batch;
    aerolith::graphics::guest::WorkCmd cmd;
    cmd.device = kDevice;
    const aerolith::native::ScopedReplayedCommand replayed(batch, cmd);
    target->ExecResolve(memory.virtual_membase(), 0, 0, kTexture, 0, 0, 0.0f, 0, 0, 0);
  }
  target->ExecSwap(nullptr, 0, 1);
  aerolith::native::Renderer::ReplaceInstanceForTesting();
  aerolith::native::Renderer& renderer = aerolith::native::Renderer::Get();
  renderer.SetReplayTarget(std::move(target));
  std::vector<uint32_t> emulation(20483, 0);
  ziv::graphics::test::LogLines logs;
  renderer.OnGpuSwap(2, emulation.data(), uint32_t(emulation.size()));
  EXPECT_TRUE(logs.Starting("native: dumped").empty()) << "not the dump swap";
  renderer.OnGpuSwap(3, emulation.data(), uint32_t(emulation.size()));
  EXPECT_TRUE(logs.Contains("native: dumped 1 Xenos resolve results at GPU swap 3"));
  aerolith::native::Renderer::ReplaceInstanceForTesting();
  FLAGS_kx_native_ab_mode = false;
  FLAGS_kx_native_dump_swap = 0;
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_dump_dir", ""));

  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<uint8_t> raw = read(dir / "xenos_1A000000_gf6_64x64.raw");
  const std::vector<uint8_t> guest = read(dir / "xenosmem_1A000000_gf6_64x64.bin");
  ASSERT_EQ(raw.size(), 16u + kSize * kSize * 4);
  uint32_t header[4];
  std::memcpy(header, raw.data(), 16);
  EXPECT_EQ(header[0], kSize);
  EXPECT_EQ(header[1], kSize);
  EXPECT_EQ(header[2], uint32_t(DXGI_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(header[3], kSize * 4);
  EXPECT_EQ(0, std::memcmp(raw.data() + 16, memory.TranslatePhysical(kBase), kSize * kSize * 4))
      << "a linear texture in guest byte order decodes to its own bytes";
  ASSERT_GE(guest.size(), 24u + kSize * kSize * 4);
  EXPECT_EQ(0, std::memcmp(guest.data(), fetch, 24));
  EXPECT_EQ(0, std::memcmp(guest.data() + 24, memory.TranslatePhysical(kBase), kSize * kSize * 4));
}

TEST_F(ReplayTargetTest, FrameDumpsWriteThePresentedOutputWholeAsTheDeviceHoldsIt) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("frame_dumps_" + std::to_string(getpid())) / "nested";
  std::filesystem::remove_all(dir.parent_path());
  FLAGS_kx_native_dump_dir_storage_() = dir.string();
  FLAGS_kx_native_dump_swap = 2;
  FLAGS_kx_native_ab_swaps_storage_() = "3, x,5";
  // In A/B mode nothing is presented: the targets stay render targets rather than copy sources.
  const struct {
    const char* name;
    bool own_queue, ab_mode;
  } runs[] = {{"provider's queue", false, false}, {"own queue", true, false}, {"A/B mode", false, true}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    FLAGS_kx_native_own_queue = run.own_queue;
    FLAGS_kx_native_ab_mode = run.ab_mode;
    std::filesystem::remove_all(dir);
    MakeTarget();
    for (uint64_t swap = 1; swap <= 5; ++swap) target->ExecSwap(nullptr, 0, swap);
    // Swap 2 took the whole-frame dump, the A/B swaps their own; nothing else is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"output_1280x720.raw", "s000003_output_1280x720.raw",
                                               "s000005_output_1280x720.raw"}));
    // Each holds the composite's R10G10B10A2 texels, rows without padding.
    const uint32_t ten = uint32_t(std::lround(D3D12ReplayTarget::kNoSourceColour[0] * 1023.0f));
    const uint32_t expected = ten | (0u << 10) | (ten << 20) | (3u << 30);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      std::ifstream file(dir / name, std::ios::binary);
      std::vector<uint32_t> texels(1280 * 720);
      file.read(reinterpret_cast<char*>(texels.data()), std::streamsize(texels.size() * 4));
      ASSERT_EQ(file.gcount(), std::streamsize(texels.size() * 4));
      EXPECT_EQ(file.peek(), EOF);
      for (size_t i = 0; i < texels.size(); ++i) ASSERT_EQ(texels[i], expected) << "texel " << i;
    }
    // The presenter still got every frame after the dumps read its targets.
    if (!run.ab_mode) ExpectShown(1280, 720);
    target.reset();
  }
  FLAGS_kx_native_ab_mode = false;
  FLAGS_kx_native_own_queue = true;
  FLAGS_kx_native_dump_swap = 0;
  FLAGS_kx_native_ab_swaps_storage_() = "";
  FLAGS_kx_native_dump_dir_storage_() = "";
  std::filesystem::remove_all(dir.parent_path());
}

TEST_F(ReplayTargetTest, TheSurfaceProbeIsArmedFromOneSwapEarlyAndReportsItsSwapOnce) {
  FLAGS_kx_native_surface_probe_swap = 3;
  MakeTarget();
  ziv::graphics::test::LogLines logs;
  std::vector<bool> armed;
  for (uint64_t swap = 1; swap <= 5; ++swap) {
    // A draw-path command opens the frame while the previous swap is still the last one replayed.
    target->ExecClear(nullptr, 0, 0, 0, D3D12ReplayTarget::kNoSourceColour, 1.0f, 0);
    armed.push_back(target->surface_sequence().pending);
    target->ExecSwap(nullptr, 0, swap);
  }
  FLAGS_kx_native_surface_probe_swap = 0;
  EXPECT_EQ(armed, (std::vector<bool>{false, false, true, false, false}));
  int reports = 0;
  for (const std::string& line : logs.Texts()) reports += line.rfind("native surface sequence: guest_swap=", 0) == 0;
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(
      logs.Contains("native surface sequence: guest_swap=3 frame=2 observed_draws=0 segments=0 dropped_segments=0 "
                    "(observations; game pass roles not identified)"));
}

TEST_F(ReplayTargetTest, TheTemporalProbeKeepsThePreviousCameraOnlyForTheNextFrameOfTheSameSize) {
  FLAGS_kx_native_temporal_probe = true;
  FLAGS_kx_native_camera_candidate_probe = true;
  GraphicsOptionsSnapshot options;
  options.generation = 1;
  options.requested[aerolith::native::kRowResolution] = 1;  // 1280x720
  options.requested[aerolith::native::kRowRenderScale] = 2;
  MakeTarget([&](GraphicsOptionsSnapshot& out) {
    out = options;
    return true;
  });
  ziv::graphics::test::LogLines logs;
  // A frame whose draws found the camera, as the draw path notes it.
  const auto frame_with_camera = [&](uint64_t swap, float m0) {
    target->ExecClear(nullptr, 0, 0, 0, D3D12ReplayTarget::kNoSourceColour, 1.0f, 0);
    aerolith::native::TemporalProbe& probe = target->temporal_probe();
    probe.camera = true;
    probe.camera_matrix[0] = m0;
    target->camera_candidate().valid = 1;
    target->ExecSwap(nullptr, 0, swap);
  };
  frame_with_camera(1, 2.0f);
  EXPECT_TRUE(logs.Contains(
      "native temporal probe: frame=1 blocker=previous_camera_missing camera=true prev=false scene_color=false "
      "scene_depth=false depth_convention=false motion=false object_motion=false jitter=false hud=false"));
  EXPECT_TRUE(logs.Contains(
      "native camera candidate: frame=1 guest_swap=1 draws=0 valid=1 rejected=0 varying_draws=0 in_frame_max_delta=0 "
      "previous=false inter_frame_max_delta=0 c0=(0,0,0,0) c1=(0,0,0,0) c2=(0,0,0,0) c3=(0,0,0,0)"));

  target->ExecClear(nullptr, 0, 0, 0, D3D12ReplayTarget::kNoSourceColour, 1.0f, 0);
  {
    const aerolith::native::TemporalProbe& probe = target->temporal_probe();
    EXPECT_EQ(probe.frame, 2u);
    EXPECT_EQ(probe.width, 1280u);
    EXPECT_FALSE(probe.camera) << "the frame's observations start over";
    EXPECT_TRUE(probe.previous_camera);
    EXPECT_EQ(probe.previous.matrix[0], 2.0f);
    EXPECT_EQ(target->camera_candidate().frame, 2u);
    EXPECT_EQ(target->camera_candidate().valid, 0u);
    EXPECT_TRUE(target->camera_candidate().previous.valid);
  }
  target->ExecSwap(nullptr, 0, 2);  // no camera this frame

  // After a frame without a camera there is no previous one.
  target->ExecClear(nullptr, 0, 0, 0, D3D12ReplayTarget::kNoSourceColour, 1.0f, 0);
  EXPECT_FALSE(target->temporal_probe().previous_camera);
  EXPECT_EQ(target->temporal_probe().previous.matrix[0], 0.0f);
  target->ExecSwap(nullptr, 0, 3);

  // A camera, then a new output size: the previous frame's camera no longer fits.
  frame_with_camera(4, 3.0f);
  options.generation = 2;
  options.requested[aerolith::native::kRowResolution] = 0;  // 960x540
  target->ExecClear(nullptr, 0, 0, 0, D3D12ReplayTarget::kNoSourceColour, 1.0f, 0);
  EXPECT_EQ(target->temporal_probe().width, 960u);
  EXPECT_FALSE(target->temporal_probe().previous_camera);
  target->ExecSwap(nullptr, 0, 5);
  FLAGS_kx_native_temporal_probe = false;
  FLAGS_kx_native_camera_candidate_probe = false;
}

namespace {

// The composite draws the frontbuffer over the whole output through the blit pipeline, whatever its format and
// size: each shown texel is the source's bilinear sample at the texel's centre, checked where the four source
// texels it blends agree (an 8-bit source quantised to 8 bits first).
TEST_F(ReplayTargetTest, TheClearResolvedIntoTheSwapsFrontbufferIsWhatThePresenterShows) {
  using S = GuestScene;
  static constexpr float kZero[4] = {0, 0, 0, 0};
  const struct Case {
    const char* name;
    uint32_t format, width, height;
    std::vector<std::array<int32_t, 4>> rects;
    uint32_t frontbuffer;
    // The source texel at (x, y) of the width x height frontbuffer; null: nothing is composited.
    std::function<const float*(uint32_t, uint32_t)> source;
  } cases[] = {
      {"whole 1280x720 target", S::kFormat2101010, 1280, 720, {}, S::kTexture,
       [](uint32_t, uint32_t) { return kClearColour; }},
      // The rectangle is cut to the surface; the rest of the surface keeps its first clear to 0; the 64x32
      // frontbuffer is scaled over the output.
      {"64x32 target, rectangle past its edge", S::kFormat2101010, 64, 32, {{8, 4, 2000, 2000}}, S::kTexture,
       [](uint32_t x, uint32_t y) { return x >= 8 && y >= 4 ? kClearColour : kZero; }},
      {"rectangles wholly outside clear nothing", S::kFormat2101010, 64, 32, {{-9, -9, -1, -1}, {64, 0, 80, 32}},
       S::kTexture, [](uint32_t, uint32_t) { return kZero; }},
      {"8-bit frontbuffer", S::kFormat8888, 1280, 720, {}, S::kTexture,
       [](uint32_t, uint32_t) { return kClearColour; }},
      {"8-bit frontbuffer of 320x180", S::kFormat8888, 320, 180, {{0, 0, 160, 90}}, S::kTexture,
       [](uint32_t x, uint32_t y) { return x < 160 && y < 90 ? kClearColour : kZero; }},
      {"frontbuffer never resolved", S::kFormat2101010, 1280, 720, {}, S::kOtherTexture, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTarget();
    GuestScene scene(c.format, c.format, c.width, c.height);
    scene.ClearAndResolve(*target, 1, kClearColour, c.rects);
    target->ExecSwap(scene.memory.data(), c.frontbuffer, 1);
    GuestOutputImage image;
    ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
    ASSERT_EQ(image.width, 1280u);
    ASSERT_EQ(image.height, 720u);
    const auto stored = [&](const float* colour) {
      if (c.format != S::kFormat8888) return Texel8(colour);
      float q[4];
      for (int i = 0; i < 4; ++i) q[i] = float(std::lround(colour[i] * 255.0f)) / 255.0f;
      return Texel8(q);
    };
    uint64_t checked = 0;
    for (uint32_t y = 0; y < image.height; ++y) {
      for (uint32_t x = 0; x < image.width; ++x) {
        uint32_t expected = NoSourceTexel();
        if (c.source) {
          // The two source columns and rows the linear filter blends at this texel's centre, clamped.
          const double u = (x + 0.5) * c.width / image.width - 0.5, v = (y + 0.5) * c.height / image.height - 0.5;
          const auto clamp = [](double t, uint32_t size) {
            return uint32_t(std::clamp<int64_t>(int64_t(std::floor(t)), 0, int64_t(size) - 1));
          };
          const uint32_t x0 = clamp(u, c.width), x1 = clamp(u + 1, c.width);
          const uint32_t y0 = clamp(v, c.height), y1 = clamp(v + 1, c.height);
          const uint32_t corners[4] = {stored(c.source(x0, y0)), stored(c.source(x1, y0)), stored(c.source(x0, y1)),
                                       stored(c.source(x1, y1))};
          if (std::count(corners, corners + 4, corners[0]) != 4) continue;
          expected = corners[0];
        }
        ++checked;
        ASSERT_EQ(image.texels[y * image.width + x], expected) << x << "," << y;
      }
    }
    EXPECT_GT(checked, uint64_t(image.width) * image.height * 9 / 10);
    target.reset();
  }
}

TEST_F(ReplayTargetTest, ASceneChangeDropsTheSurfacesAndTheResolveDestinations) {
  GraphicsOptionsSnapshot options;
  options.generation = 1;
  options.requested[aerolith::native::kRowResolution] = 1;  // 1280x720, as the start
  options.requested[aerolith::native::kRowRenderScale] = 2;
  MakeTarget([&](GraphicsOptionsSnapshot& out) {
    out = options;
    return true;
  });
  GuestScene scene(GuestScene::kFormat2101010, GuestScene::kFormat2101010, 1280, 720);
  scene.ClearAndResolve(*target, 1, kClearColour);
  target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 1);
  EXPECT_EQ(target->surfaces().size(), 2u);  // the target and the destination
  // Only the frame-rate limit: the surfaces stay and the frontbuffer is shown again.
  options.generation = 2;
  options.requested[aerolith::native::kRowFpsLimit] = 1;
  target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 2);
  EXPECT_EQ(target->surfaces().size(), 2u);
  GuestOutputImage image;
  ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
  EXPECT_EQ(image.texels[0], Texel8(kClearColour));
  // Another internal scale changes the scene: nothing of the old one is found any more.
  options.generation = 3;
  options.requested[aerolith::native::kRowRenderScale] = 3;
  target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 3);
  EXPECT_EQ(target->surfaces().size(), 0u);
  EXPECT_EQ(target->surfaces().destinations(), 0u);
  ExpectShown(1280, 720);
}

// FXAA is refused for a surface without a resource and for a depth surface before any pipeline is asked for, and
// for a colour surface whose format has no FXAA pipeline (this build has no FXAA shaders). A marked surface thus
// leaves the frame's FXAA not run; a scene change drops the mark.
TEST_F(ReplayTargetTest, FxaaIsRefusedWithoutAResourceForADepthSurfaceAndWithoutAPipeline) {
  using aerolith::native::Surface;
  FLAGS_kx_native_pipeline_cache = true;  // binds the built-in pipelines
  FLAGS_kx_native_debug_no_present = true;
  GraphicsOptionsSnapshot options;
  options.generation = 1;
  options.requested[aerolith::native::kRowResolution] = 1;
  options.requested[aerolith::native::kRowRenderScale] = 2;
  MakeTarget([&](GraphicsOptionsSnapshot& out) {
    out = options;
    return true;
  });
  ASSERT_TRUE(target->EnsureInitialized());
  AcceptValidationMessagesSoFar();
  GuestScene scene(GuestScene::kFormat2101010, GuestScene::kFormat2101010, 64, 32);
  scene.ClearAndResolve(*target, 1, kClearColour);
  Surface* colour = nullptr;
  target->surfaces().ForEach([&](uint64_t, Surface& s) {
    if (!s.resolve_destination) colour = &s;
  });
  ASSERT_NE(colour, nullptr);
  Surface no_resource = *colour;
  no_resource.resource.Reset();
  Surface depth = *colour;
  depth.format_code = aerolith::native::kDepthSurfaceFormatCode;
  const struct {
    const char* name;
    Surface* surface;
    uint64_t pipeline_lookups;
  } cases[] = {{"no resource", &no_resource, 0}, {"depth", &depth, 0}, {"colour", colour, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = aerolith::native::PsoRuntimeCreates();
    EXPECT_FALSE(target->ApplyFxaa(*c.surface));
    EXPECT_EQ(aerolith::native::PsoRuntimeCreates() - before, c.pipeline_lookups);
  }
  target->MarkFxaaSurface(colour);
  EXPECT_FALSE(target->ApplyMarkedFxaa());
  EXPECT_FALSE(target->fxaa_applied());
  target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 1);
  EXPECT_TRUE(target->FxaaMarked());
  options.generation = 2;
  options.requested[aerolith::native::kRowRenderScale] = 3;
  ASSERT_TRUE(target->BeginFrame());
  EXPECT_EQ(target->surfaces().size(), 0u);
  EXPECT_FALSE(target->FxaaMarked());
  target->ExecSwap(scene.memory.data(), 0, 2);
  AcceptValidationMessagesSoFar();
  FLAGS_kx_native_debug_no_present = false;
}

// A resolve forgets the cached texture bindings of its destination's page and keeps the rest with their fetch
// words; with KX_NATIVE_TARGETED_SLOT_INVALIDATION starting with "0" every resolve forgets them all instead.
TEST_F(ReplayTargetTest, AResolveForgetsTheCachedTextureBindingsOfItsDestinationPage) {
  MakeTarget();
  GuestScene scene(GuestScene::kFormat2101010, GuestScene::kFormat2101010, 64, 32);
  aerolith::native::TextureBindingCache& cache = target->texture_bindings();
  cache[0][0].fetch[1] = GuestScene::kTextureBase | 0x0A6;  // the destination's page
  cache[0][0].binding_key = 5;
  cache[3][9].fetch[1] = GuestScene::kTextureBase + 0x100006;  // the other texture's
  cache[3][9].binding_key = 6;
  scene.ClearAndResolve(*target, 1, kClearColour);
  EXPECT_EQ(cache[0][0].binding_key, -1);
  EXPECT_EQ(cache[0][0].fetch[1], GuestScene::kTextureBase | 0x0A6);
  EXPECT_EQ(cache[3][9].binding_key, 6);
  const struct {
    const char* value;
    bool targeted;
  } switches[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}, {"0ff", false}};
  for (const auto& c : switches) {
    EXPECT_EQ(aerolith::native::TargetedSlotInvalidation(c.value), c.targeted) << (c.value ? c.value : "unset");
  }
}

TEST_F(ReplayTargetTest, FrameDumpsWriteEverySurfaceAndResolveWholeAroundTheOutput) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("surface_dumps_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  FLAGS_kx_native_dump_dir_storage_() = dir.string();
  FLAGS_kx_native_dump_swap = 1;
  MakeTarget();
  // Target 1 (8:8:8:8) is made by a clear of its own, then cleared again with target 0 (10:10:10:2) on the same
  // tiles: both hold the second colour.
  constexpr float kFirst[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  GuestScene scene(GuestScene::kFormat2101010, GuestScene::kFormat8888, 64, 32);
  scene.ClearAndResolve(*target, 2, kFirst);
  scene.ClearAndResolve(*target, 1, kClearColour);
  target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 1);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "output_1280x720.raw");
  EXPECT_EQ(names[1].rfind("resolve_1A000000_f24_64x32_id", 0), 0u) << names[1];
  // The first surface named takes the plain name, the other its format as well.
  EXPECT_EQ(names[2], "surf_00000005_64x32_color.raw");
  ASSERT_TRUE(names[3] == "surf_00000005_64x32_color_f0.raw" || names[3] == "surf_00000005_64x32_color_f2.raw")
      << names[3];
  const bool plain_is_8888 = names[3].find("_f2") != std::string::npos;
  const struct {
    size_t name;
    uint32_t texel;
  } contents[] = {{1, Pack1010102(kClearColour)},
                  {2, plain_is_8888 ? Pack8888(kClearColour) : Pack1010102(kClearColour)},
                  {3, plain_is_8888 ? Pack1010102(kClearColour) : Pack8888(kClearColour)}};
  for (const auto& content : contents) {
    SCOPED_TRACE(names[content.name]);
    std::ifstream file(dir / names[content.name], std::ios::binary);
    std::vector<uint32_t> texels(64 * 32);
    file.read(reinterpret_cast<char*>(texels.data()), std::streamsize(texels.size() * 4));
    ASSERT_EQ(file.gcount(), std::streamsize(texels.size() * 4));
    EXPECT_EQ(file.peek(), EOF);
    for (size_t i = 0; i < texels.size(); ++i) ASSERT_EQ(texels[i], content.texel) << "texel " << i;
  }
  FLAGS_kx_native_dump_swap = 0;
  FLAGS_kx_native_dump_dir_storage_() = "";
  std::filesystem::remove_all(dir);
}

// The names of the files in `dir`, sorted; and one raw dump of `count` 32-bit texels, which must hold no more.
std::vector<std::string> DumpNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
std::vector<uint32_t> RawTexels(const std::filesystem::path& file, size_t count) {
  std::ifstream stream(file, std::ios::binary);
  std::vector<uint32_t> texels(count);
  stream.read(reinterpret_cast<char*>(texels.data()), std::streamsize(count * 4));
  EXPECT_EQ(stream.gcount(), std::streamsize(count * 4)) << file;
  EXPECT_EQ(stream.peek(), EOF) << file;
  return texels;
}

// The pass-end dump settings of one test, with the time since the first swap far past kx_native_dump_frame_at_s and
// no A/B swap dumps; all put back at the end.
struct PassEndDumpSettings {
  explicit PassEndDumpSettings(const std::string& name, int32_t after_pass)
      : dir(std::filesystem::path(::testing::TempDir()) / (name + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir);
    FLAGS_kx_native_dump_dir_storage_() = dir.string();
    FLAGS_kx_native_ab_swaps_storage_() = "";
    FLAGS_kx_native_dump_after_pass = after_pass;
    FLAGS_kx_native_dump_frame_at_s = 0.001;
    aerolith::native::FirstSwapTimeNs = 1;
  }
  ~PassEndDumpSettings() {
    aerolith::native::FirstSwapTimeNs = 0;
    FLAGS_kx_native_dump_frame_at_s = 0.0;
    FLAGS_kx_native_dump_after_pass = -1;
    FLAGS_kx_native_dump_dir_storage_() = "";
    std::filesystem::remove_all(dir);
  }
  const std::filesystem::path dir;
};

constexpr float kFirstColour[4] = {1.0f, 0.0f, 0.0f, 1.0f};

TEST_F(ReplayTargetTest, ThePassDumpSeriesRunsFromPassFourToTheFrameEndWithAPrefixAPass) {
  const PassEndDumpSettings settings("pass_series_", 99);
  ziv::graphics::test::LogLines logs;
  MakeTarget();
  // No frame is open: pass 4 dumps nothing and starts no series, so pass 5 of the next frame does not dump.
  target->ExecOnPassEnd(4);
  GuestScene scene(GuestScene::kFormat2101010, GuestScene::kFormat2101010, 1280, 720);
  scene.ClearAndResolve(*target, 1, kFirstColour);
  for (uint32_t pass : {5u, 1u, 2u, 3u}) target->ExecOnPassEnd(pass);
  EXPECT_TRUE(DumpNames(settings.dir).empty());
  target->ExecOnPassEnd(4);
  // Recorded on the list reopened after pass 4's submission, dumped after pass 5 and presented.
  scene.ClearAndResolve(*target, 1, kClearColour);
  target->ExecOnPassEnd(5);
  target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 1);
  GuestOutputImage image;
  ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
  ASSERT_EQ(image.texels.size(), 1280u * 720u);
  EXPECT_EQ(image.texels[0], Texel8(kClearColour));
  EXPECT_EQ(image.texels.back(), Texel8(kClearColour));
  EXPECT_EQ(logs.Starting("native: per-pass dump done").size(), 1u);

  const std::vector<std::string> names = DumpNames(settings.dir);
  ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
  // Each pass's dump holds the frame's work up to that pass.
  auto expect_pass_dumps = [&] {
    for (const auto& [pass, colour] : {std::pair{4, kFirstColour}, std::pair{5, kClearColour}}) {
      const std::string prefix = fmt::format("p{:02}_", pass);
      SCOPED_TRACE(prefix);
      const size_t first = pass == 4 ? 0 : 3;
      EXPECT_EQ(names[first], prefix + "output_1280x720.raw");
      EXPECT_EQ(names[first + 1].rfind(prefix + "resolve_1A000000_f24_1280x720_id", 0), 0u) << names[first + 1];
      EXPECT_EQ(names[first + 2], prefix + "surf_00000005_1280x720_color.raw");
      for (const size_t name : {first + 1, first + 2}) {
        const std::vector<uint32_t> texels = RawTexels(settings.dir / names[name], 1280 * 720);
        ASSERT_EQ(texels.front(), Pack1010102(colour)) << names[name];
        ASSERT_EQ(texels.back(), Pack1010102(colour)) << names[name];
      }
    }
  };
  expect_pass_dumps();
  // The frame end closed the series: later frames dump nothing, at their passes or at their end.
  constexpr float kLaterColour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  for (uint64_t swap = 2; swap <= 3; ++swap) {
    scene.ClearAndResolve(*target, 1, kLaterColour);
    for (uint32_t pass : {4u, 5u}) target->ExecOnPassEnd(pass);
    target->ExecSwap(scene.memory.data(), GuestScene::kTexture, swap);
  }
  EXPECT_EQ(DumpNames(settings.dir), names);
  expect_pass_dumps();
  EXPECT_EQ(logs.Starting("native: per-pass dump done").size(), 1u);
}

TEST_F(ReplayTargetTest, APassEndDumpsOnceAfterTheChosenPassUnlessAnotherDumpIsChosen) {
  const struct {
    const char* name;
    int32_t* flag;  // set for the run to a draw or resolve the frames never reach, -1 after
    bool dumps;
  } runs[] = {{"chosen pass", nullptr, true},
              {"a draw dump chosen", &FLAGS_kx_native_dump_before_draw, false},
              {"a resolve dump chosen", &FLAGS_kx_native_dump_before_resolve, false}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const PassEndDumpSettings settings("pass_single_", 5);
    if (run.flag) *run.flag = 1000;
    ziv::graphics::test::LogLines logs;
    MakeTarget();
    // Outside a frame: no dump, and the one dump is still to be taken.
    target->ExecOnPassEnd(5);
    GuestScene scene(GuestScene::kFormat2101010, GuestScene::kFormat2101010, 1280, 720);
    scene.ClearAndResolve(*target, 1, kFirstColour);
    target->ExecOnPassEnd(4);
    EXPECT_TRUE(DumpNames(settings.dir).empty());
    target->ExecOnPassEnd(5);
    scene.ClearAndResolve(*target, 1, kClearColour);
    target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 1);
    // The second frame's pass 5 and both frame ends dump nothing more.
    scene.ClearAndResolve(*target, 1, kClearColour);
    target->ExecOnPassEnd(5);
    target->ExecSwap(scene.memory.data(), GuestScene::kTexture, 2);
    GuestOutputImage image;
    ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
    EXPECT_EQ(image.texels[0], Texel8(kClearColour));
    if (run.flag) *run.flag = -1;

    const std::vector<std::string> names = DumpNames(settings.dir);
    if (!run.dumps) {
      EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
      EXPECT_TRUE(logs.Starting("native: dumped after pass").empty());
      target.reset();
      continue;
    }
    EXPECT_EQ(logs.Starting("native: dumped after pass"), std::vector<std::string>{"native: dumped after pass 5"});
    // Surfaces only, as they were at the end of the first frame's pass 5.
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0].rfind("resolve_1A000000_f24_1280x720_id", 0), 0u) << names[0];
    EXPECT_EQ(names[1], "surf_00000005_1280x720_color.raw");
    for (const std::string& name : names) {
      const std::vector<uint32_t> texels = RawTexels(settings.dir / name, 1280 * 720);
      ASSERT_EQ(texels.front(), Pack1010102(kFirstColour)) << name;
      ASSERT_EQ(texels.back(), Pack1010102(kFirstColour)) << name;
    }
    target.reset();
  }
}

// What stream output would have written for one captured draw: `vertices` at the start of its room and its
// filled-size word.
struct StreamOutWrite {
  uint32_t record;
  std::vector<float> vertices;
  uint32_t filled;
};

// Stands in for the draw path: writes into the current capture slot's buffers on the frame's list. `upload` must
// outlive the frame's GPU work.
void WriteStreamOutput(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                       const aerolith::native::PostVertexCapture::Slot& slot, const std::vector<StreamOutWrite>& writes,
                       ziv::test::ComPtr<ID3D12Resource>& upload) {
  using aerolith::native::PostVertexCapture;
  constexpr uint64_t kVertexStart = PostVertexCapture::kFilledSizeBytes;
  const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_UPLOAD);
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(kVertexStart + 0x10000);
  ASSERT_TRUE(SUCCEEDED(device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, IID_PPV_ARGS(&upload))));
  uint8_t* mapped = nullptr;
  ASSERT_TRUE(SUCCEEDED(upload->Map(0, nullptr, reinterpret_cast<void**>(&mapped))));
  std::memset(mapped, 0, kVertexStart);
  uint64_t offset = kVertexStart;
  std::vector<std::pair<uint64_t, uint64_t>> placed;  // upload offset, vertex buffer offset
  for (const StreamOutWrite& write : writes) {
    const uint64_t word = write.filled;
    std::memcpy(mapped + 8 * write.record, &word, 8);
    const uint32_t at = write.record < slot.records.size() ? slot.records[write.record].byte_offset : 0;
    if (!write.vertices.empty()) std::memcpy(mapped + offset, write.vertices.data(), write.vertices.size() * 4);
    placed.push_back({offset, at});
    offset += write.vertices.size() * 4;
  }
  upload->Unmap(0, nullptr);
  auto move = [&](D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to) {
    const D3D12_RESOURCE_BARRIER barriers[] = {CD3DX12_RESOURCE_BARRIER::Transition(slot.vertices.Get(), from, to),
                                               CD3DX12_RESOURCE_BARRIER::Transition(slot.filled_sizes.Get(), from, to)};
    list->ResourceBarrier(2, barriers);
  };
  move(D3D12_RESOURCE_STATE_STREAM_OUT, D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyBufferRegion(slot.filled_sizes.Get(), 0, upload.Get(), 0, PostVertexCapture::kFilledSizeBytes);
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].vertices.empty()) continue;
    list->CopyBufferRegion(slot.vertices.Get(), placed[i].second, upload.Get(), placed[i].first,
                           writes[i].vertices.size() * 4);
  }
  move(D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_STREAM_OUT);
}

// The capture's log lines, in order.
std::vector<std::string> PostVertexLines(const ziv::graphics::test::LogLines& logs) {
  std::vector<std::string> lines;
  for (const std::string& line : logs.Texts()) {
    if (line.find("post-VS") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

constexpr uint64_t kWorldShader = 0xC20921D0DBBD2F1Full, kOtherWorldShader = 0x2C45BFFE76D77398ull;

TEST_F(ReplayTargetTest, ACaptureArmedBySwapIsReportedOnceWhenItsSlotComesRound) {
  FLAGS_kx_native_rt_capture_swap = 2;
  MakeTarget();
  ziv::graphics::test::LogLines logs;
  std::vector<bool> armed;
  ziv::test::ComPtr<ID3D12Resource> upload;
  for (uint64_t swap = 1; swap <= 9; ++swap) {
    ASSERT_TRUE(target->BeginFrame());
    armed.push_back(target->post_vertex_armed());
    auto* capture = target->post_vertex_capture();
    if (target->post_vertex_armed()) {
      EXPECT_FALSE(capture->Append(4, kWorldShader, 0).ok);  // not whole triangles: dropped
    }
    if (swap == 3) {
      for (const auto& [count, key] : std::vector<std::pair<uint32_t, uint64_t>>{{6, kWorldShader},
                                                                                 {3, kOtherWorldShader},
                                                                                 {3, kWorldShader},
                                                                                 {3, kOtherWorldShader},
                                                                                 {6, kWorldShader}}) {
        ASSERT_TRUE(capture->Append(count, key, 0).ok);
      }
      const auto& slot = capture->slot(capture->current_slot());
      EXPECT_EQ(slot.records[1].filled_size_location, slot.records[0].filled_size_location + 8);
      EXPECT_EQ(slot.records[1].buffer_location, slot.records[0].buffer_location + 72);
      WriteStreamOutput(provider->GetDevice(), target->frame_slots().list(), slot,
                        {{0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 72},
                         {1, {0.5f, -1.25f, 1234567.0f, 0, 0, 0, 1e-7f, 2, 3}, 36},
                         {2, {}, 24},                            // not whole triangles
                         {3, {}, 72},                            // more than the draw's room
                         {4, {9, 9, 9, 9, 9, 9, 9, 9, 9}, 36}},  // the shader's second draw: counted, not sampled
                        upload);
    }
    target->ExecSwap(nullptr, 0, swap);
  }
  FLAGS_kx_native_rt_capture_swap = 0;
  // From one swap early on; once a capture recorded draws, the setting arms nothing again.
  EXPECT_EQ(armed, (std::vector<bool>{false, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(PostVertexLines(logs),
            (std::vector<std::string>{
                "native: post-VS extraction recorded guest_swap=2 draws=0 dropped=1; results after slot fence",
                "native: post-VS extraction recorded guest_swap=3 draws=5 dropped=1; results after slot fence",
                "native post-VS sample: vs=C20921D0DBBD2F1F triangle=(1,2,3) (4,5,6) (7,8,9) vertices=6 (audited "
                "world varying; scene coverage incomplete)",
                "native post-VS sample: vs=2C45BFFE76D77398 triangle=(0.5,-1.25,1.23457e+06) (0,0,0) (1e-07,2,3) "
                "vertices=3 (audited world varying; scene coverage incomplete)",
                "native post-VS capture: draws=5 vertices=12 invalid=2 dropped=1 (not a complete RT scene)",
                "native post-VS family: vs=2C45BFFE76D77398 draws=1 vertices=3 (producer family; no logical "
                "character identity)",
                "native post-VS family: vs=C20921D0DBBD2F1F draws=2 vertices=9 (producer family; no logical "
                "character identity)"}));
}

TEST_F(ReplayTargetTest, ATriggeredCaptureStartsAReusedSlotEmptyOnTheDevice) {
  const std::filesystem::path trigger = std::filesystem::path(::testing::TempDir()) / "post_vertex_trigger";
  std::ofstream(trigger).put('1');
  FLAGS_kx_native_rt_capture_trigger_path_storage_() = trigger.string();
  MakeTarget();
  ziv::graphics::test::LogLines logs;
  std::vector<bool> armed;
  ziv::test::ComPtr<ID3D12Resource> upload;
  for (uint64_t swap = 1; swap <= 7; ++swap) {
    ASSERT_TRUE(target->BeginFrame());
    armed.push_back(target->post_vertex_armed());
    auto* capture = target->post_vertex_capture();
    if (swap == 1) {
      // Left in the slot's buffers by a frame that captured nothing.
      EXPECT_FALSE(capture->Append(0, kWorldShader, 0).ok);
      WriteStreamOutput(provider->GetDevice(), target->frame_slots().list(), capture->slot(0),
                        {{0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 36}}, upload);
    }
    // The same slot again: the draw path never wrote this draw.
    if (swap == 4) {
      ASSERT_TRUE(capture->Append(3, kWorldShader, 0).ok);
    }
    target->ExecSwap(nullptr, 0, swap);
  }
  FLAGS_kx_native_rt_capture_trigger_path_storage_() = "";
  std::filesystem::remove(trigger);
  // Armed while the file exists until a capture recorded draws.
  EXPECT_EQ(armed, (std::vector<bool>{true, true, true, true, false, false, false}));
  const auto lines = PostVertexLines(logs);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "native: post-VS extraction recorded guest_swap=1 draws=0 dropped=1; results after slot fence");
  EXPECT_EQ(lines[3], "native: post-VS extraction recorded guest_swap=4 draws=1 dropped=0; results after slot fence");
  EXPECT_EQ(lines[4], "native post-VS capture: draws=1 vertices=0 invalid=0 dropped=0 (not a complete RT scene)");
  EXPECT_EQ(lines[5],
            "native post-VS family: vs=C20921D0DBBD2F1F draws=1 vertices=0 (producer family; no logical character "
            "identity)");
}

TEST_F(ReplayTargetTest, ACaptureWhoseBuffersCannotBeMadeIsOffForItsFrameAndMadeOnTheNextArmedOne) {
  FLAGS_kx_native_rt_capture_swap = 2;
  FLAGS_kx_native_debug_no_present = true;
  ziv::test::DeviceDouble* device_double = nullptr;
  auto failing = ProviderOnDouble(device_double);
  ASSERT_TRUE(failing);
  target = std::make_unique<D3D12ReplayTarget>([&] { return D3D12DeviceSource{presenter.get(), failing.get()}; });
  ziv::graphics::test::LogLines logs;
  std::vector<bool> armed, made;
  for (uint64_t swap = 1; swap <= 3; ++swap) {
    device_double->FailCommittedResources(swap == 2);
    ASSERT_TRUE(target->BeginFrame());
    armed.push_back(target->post_vertex_armed());
    made.push_back(target->post_vertex_capture() != nullptr);
    target->ExecSwap(nullptr, 0, swap);
  }
  device_double->FailCommittedResources(false);
  FLAGS_kx_native_rt_capture_swap = 0;
  FLAGS_kx_native_debug_no_present = false;
  EXPECT_EQ(armed, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(made, (std::vector<bool>{false, false, true}));
  const auto texts = logs.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "native: post-VS capture resource allocation failed"), 1);
  target.reset();
}

}  // namespace

namespace {

// The whole-frame dump of guest swap 1 into a folder of its own, nothing presented; undone when it goes.
struct FrameDumpOfSwapOne {
  explicit FrameDumpOfSwapOne(const std::string& name)
      : dir(std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir);
    FLAGS_kx_native_dump_dir_storage_() = dir.string();
    FLAGS_kx_native_dump_swap = 1;
    FLAGS_kx_native_debug_no_present = true;
  }
  ~FrameDumpOfSwapOne() {
    FLAGS_kx_native_dump_dir_storage_() = "";
    FLAGS_kx_native_dump_swap = 0;
    FLAGS_kx_native_debug_no_present = false;
    std::filesystem::remove_all(dir);
  }
  std::vector<uint8_t> Read(const std::string& file) const {
    std::ifstream in(dir / file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir;
};

}  // namespace

namespace {

using aerolith::native::Surface;
using Microsoft::WRL::ComPtr;
namespace test_shaders = aerolith::native::test_shaders;

// One frame through the replay target: clears, a draw into two render targets, a draw into one, EDRAM aliasing
// reinterpreting target 0's 8:8:8:8 bits into target 1's 10:10:10:2 surface on the same tiles, a resolve of that
// surface into a texture that a later draw samples into a third target, and the FXAA pass on it. The draws use
// shaders of the system's DXBC writer (the game's cannot become bytecode here); the frame dump of the third
// target equals a CPU reference of every step, within one 8-bit step a channel (two after FXAA).
TEST_F(ReplayTargetTest, AFrameOfClearsTargetsAliasingAResolveAndFxaaEqualsTheCpuReference) {
  constexpr uint32_t kWidth = 16, kHeight = 8, kTarget2 = 0x5200, kThirdTiles = 40;
  const FrameDumpOfSwapOne dump("frame_reference");
  FLAGS_kx_native_pipeline_cache = true;  // binds the built-in pipelines
  MakeTarget();
  aerolith::native::BuiltinShaders shaders;
  shaders.fxaa_vs = shaders.reinterpret_vs = test_shaders::Bytes(test_shaders::FullScreenTriangleVertexShader());
  shaders.fxaa_ps = test_shaders::Bytes(test_shaders::FxaaPixelShader());
  shaders.reinterpret_ps = shaders.reinterpret_sample_ps =
      test_shaders::Bytes(test_shaders::Reinterpret8888As2101010PixelShader());
  target->UseBuiltinShaders(shaders);
  ASSERT_TRUE(target->EnsureInitialized());
  AcceptValidationMessagesSoFar();

  // Targets 0 (8:8:8:8) and 1 (10:10:10:2) share EDRAM tile 5; target 2 (8:8:8:8) lies on tile 40.
  GuestScene scene(GuestScene::kFormat8888, GuestScene::kFormat2101010, kWidth, kHeight);
  scene.Put(kTarget2 + 28, (GuestScene::kFormat8888 << 16) | kThirdTiles);
  scene.Put(kTarget2 + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
  scene.Put(GuestScene::kDevice + 0x285C, 0xFF);  // colour mask: targets 0 and 1
  const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
  uint8_t* memory = scene.memory.data();
  ASSERT_TRUE(target->BeginFrame());
  ID3D12GraphicsCommandList* list = target->frame_slots().list();
  ComPtr<ID3D12Device> device;
  ASSERT_EQ(list->GetDevice(IID_PPV_ARGS(&device)), S_OK);

  // The draws' pipelines: float2 positions, one solid colour, into the bound targets' formats.
  const D3D12_ROOT_SIGNATURE_DESC empty_desc = {0, nullptr, 0, nullptr,
                                                D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
  ComPtr<ID3D12RootSignature> empty = ziv::test::CreateRootSignature(device.Get(), empty_desc);
  D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER table = {};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  table.DescriptorTable = {1, &range};
  table.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  const D3D12_ROOT_SIGNATURE_DESC copy_desc = {1, &table, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> copy_root = ziv::test::CreateRootSignature(device.Get(), copy_desc);
  ASSERT_TRUE(empty && copy_root);
  const D3D12_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0}};
  auto pipeline = [&](ID3D12RootSignature* root, const std::vector<uint32_t>& vs, const std::vector<uint32_t>& ps,
                      std::initializer_list<DXGI_FORMAT> formats, bool inputs) {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
        aerolith::native::FullScreenPipelineDesc(root, test_shaders::Bytes(vs), test_shaders::Bytes(ps), formats, 1);
    if (inputs) desc.InputLayout = {elements, 2};
    ComPtr<ID3D12PipelineState> state;
    EXPECT_EQ(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&state)), S_OK);
    return state;
  };
  const std::array<float, 4> red = {1, 0, 0, 1}, green = {0, 1, 0, 1};
  ComPtr<ID3D12PipelineState> red_two = pipeline(empty.Get(), test_shaders::PositionVertexShader(),
                                                 test_shaders::SolidColourPixelShader(red, 2),
                                                 {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM}, true);
  ComPtr<ID3D12PipelineState> green_one =
      pipeline(empty.Get(), test_shaders::PositionVertexShader(), test_shaders::SolidColourPixelShader(green),
               {DXGI_FORMAT_R8G8B8A8_UNORM}, true);
  ComPtr<ID3D12PipelineState> copy = pipeline(copy_root.Get(), test_shaders::FullScreenTriangleVertexShader(),
                                              test_shaders::TexelCopyPixelShader(), {DXGI_FORMAT_R8G8B8A8_UNORM}, false);
  ASSERT_TRUE(red_two && green_one && copy);
  // Quads of two triangles: the left half, then the top half.
  const float quads[2][6][4] = {{{-1, -1}, {0, -1}, {-1, 1}, {0, -1}, {0, 1}, {-1, 1}},
                                {{-1, 0}, {1, 0}, {-1, 1}, {1, 0}, {1, 1}, {-1, 1}}};
  const CD3DX12_HEAP_PROPERTIES upload(D3D12_HEAP_TYPE_UPLOAD);
  const CD3DX12_RESOURCE_DESC buffer = CD3DX12_RESOURCE_DESC::Buffer(sizeof(quads));
  ComPtr<ID3D12Resource> vertices;
  ASSERT_EQ(device->CreateCommittedResource(&upload, D3D12_HEAP_FLAG_NONE, &buffer, D3D12_RESOURCE_STATE_GENERIC_READ,
                                            nullptr, IID_PPV_ARGS(&vertices)),
            S_OK);
  void* mapped = nullptr;
  ASSERT_EQ(vertices->Map(0, nullptr, &mapped), S_OK);
  std::memcpy(mapped, quads, sizeof(quads));
  vertices->Unmap(0, nullptr);
  auto draw = [&](ID3D12PipelineState* state, uint32_t quad) {
    list->SetGraphicsRootSignature(empty.Get());
    list->SetPipelineState(state);
    const D3D12_VIEWPORT viewport = {0, 0, float(kWidth), float(kHeight), 0, 1};
    const D3D12_RECT scissor = {0, 0, LONG(kWidth), LONG(kHeight)};
    list->RSSetViewports(1, &viewport);
    list->RSSetScissorRects(1, &scissor);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress() + quad * sizeof(quads[0]),
                                           sizeof(quads[0]), 16};
    list->IASetVertexBuffers(0, 1, &view);
    list->DrawInstanced(6, 1, 0, 0);
  };

  // 1. Both targets cleared: a clear of target 1 also clears target 0, which shares its tiles and size.
  target->ExecClear(memory, 0, GuestScene::kRects, 0x3, kClearColour, 1.0f, 0);
  // 2. Targets 0 and 1 bound together (neither aliases the other) and drawn red on the left.
  ASSERT_TRUE(target->BindRenderTargets(memory, GuestScene::kDevice));
  draw(red_two.Get(), 0);
  // 3. Target 0 alone, green on the top: now newer than target 1.
  scene.Put(GuestScene::kDevice + 0x285C, 0x0F);
  ASSERT_TRUE(target->BindRenderTargets(memory, GuestScene::kDevice));
  draw(green_one.Get(), 1);
  // 4. Target 1 bound as colour 0: target 0 wrote its tiles after it, so it takes target 0's bits.
  scene.Put(GuestScene::kDevice + 0x2F88, GuestScene::kTarget1);
  ASSERT_TRUE(target->BindRenderTargets(memory, GuestScene::kDevice));
  EXPECT_EQ(target->edram_aliasing().reinterpretations(), 1u);
  // 5. Target 1 resolved into the texture.
  target->ExecResolve(memory, 0, 0, GuestScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
  Surface* resolved = target->surfaces().FindByDestination(GuestScene::kTextureBase);
  ASSERT_NE(resolved, nullptr);
  // 6. Target 2 bound; a full-screen draw copies the resolved texture's texels into it.
  scene.Put(GuestScene::kDevice + 0x2F88, kTarget2);
  ASSERT_TRUE(target->BindRenderTargets(memory, GuestScene::kDevice));
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> views;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&views)), S_OK);
  D3D12_CPU_DESCRIPTOR_HANDLE cpu;
  views->GetCPUDescriptorHandleForHeapStart(&cpu);
  device->CreateShaderResourceView(resolved->resource.Get(), nullptr, cpu);
  ID3D12DescriptorHeap* heaps[] = {views.Get()};
  list->SetDescriptorHeaps(1, heaps);
  list->SetGraphicsRootSignature(copy_root.Get());
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  views->GetGPUDescriptorHandleForHeapStart(&gpu);
  list->SetGraphicsRootDescriptorTable(0, gpu);
  list->SetPipelineState(copy.Get());
  const D3D12_VIEWPORT viewport = {0, 0, float(kWidth), float(kHeight), 0, 1};
  const D3D12_RECT scissor = {0, 0, LONG(kWidth), LONG(kHeight)};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(3, 1, 0, 0);
  // 7. FXAA on target 2, then the frame ends and is dumped.
  Surface* third = nullptr;
  target->surfaces().ForEach([&](uint64_t, Surface& s) {
    if (!s.resolve_destination && s.edram_base == kThirdTiles) third = &s;
  });
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(target->ApplyFxaa(*third));
  target->ExecSwap(memory, 0, 1);

  auto read_dump = [&](uint32_t tiles) {
    return dump.Read(fmt::format("surf_{:08X}_{}x{}_color.raw", tiles, kWidth, kHeight));
  };
  // Rows of 16 RGBA8 texels, no pitch, no header.
  const std::vector<uint8_t> first = read_dump(5), third_bytes = read_dump(kThirdTiles);
  ASSERT_EQ(first.size(), size_t(kWidth) * kHeight * 4);
  ASSERT_EQ(third_bytes.size(), first.size());
  // Target 0 as the CPU sees the clear and the two draws.
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t want = y < kHeight / 2 ? 0xFF00FF00u : x < kWidth / 2 ? 0xFF0000FFu : Pack8888(kClearColour);
      for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_LE(std::abs(int(first[4 * (y * kWidth + x) + c]) - int((want >> (8 * c)) & 0xFF)), 1)
            << x << "," << y << " channel " << c;
      }
    }
  }
  // From target 0's bits: the reinterpretation keeps them as 10:10:10:2, the copy turns those into 8:8:8:8 again,
  // and FXAA filters that.
  std::vector<std::array<float, 4>> copied(size_t(kWidth) * kHeight);
  for (size_t i = 0; i < copied.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &first[4 * i], 4);
    for (int c = 0; c < 3; ++c) copied[i][c] = float((bits >> (10 * c)) & 0x3FF) / 1023.0f;
    copied[i][3] = float(bits >> 30) / 3.0f;
    for (float& v : copied[i]) v = std::round(v * 255.0f) / 255.0f;  // stored in 8 bits
  }
  const auto expected = test_shaders::FxaaReference(copied, kWidth, kHeight);
  uint32_t filtered = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_LE(std::fabs(float(third_bytes[4 * i + c]) - expected[i][c] * 255.0f), 2.0f)
          << "texel " << i << " channel " << c;
      filtered += std::fabs(expected[i][c] - copied[i][c]) > 1e-6f;
    }
  }
  EXPECT_GT(filtered, 0u);  // the frame has edges for FXAA to blend
}

}  // namespace

namespace {

// BeginTiling takes its extent from the tile rectangles and clears colour target 0 whole (with every surface on its
// tiles at its size); EndTiling ends the tiling but keeps the extent.
TEST_F(ReplayTargetTest, BeginTilingSetsTheExtentAndClearsTheTargetWhole) {
  const FrameDumpOfSwapOne dump("tiling");
  MakeTarget();
  GuestScene scene(GuestScene::kFormat8888, GuestScene::kFormat8888, 16, 8);
  const uint32_t rects[2][4] = {{0, 0, 16, 4}, {0, 4, 16, 8}};
  for (uint32_t i = 0; i < 2; ++i) {
    for (uint32_t k = 0; k < 4; ++k) scene.Put(GuestScene::kRects + 16 * i + 4 * k, rects[i][k]);
  }
  constexpr uint32_t kColour = 0x7800;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t word;
    std::memcpy(&word, &kClearColour[i], 4);
    scene.Put(kColour + 4 * i, word);
  }
  const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
  target->ExecBeginTiling(scene.memory.data(), 2, GuestScene::kRects, kColour, 1.0f, 0);
  EXPECT_TRUE(target->tiling_active());
  EXPECT_EQ(target->tiling_extent().width, 16u);
  EXPECT_EQ(target->tiling_extent().height, 8u);
  target->ExecEndTiling();
  EXPECT_FALSE(target->tiling_active());
  EXPECT_EQ(target->tiling_extent().width, 16u);
  target->ExecSwap(scene.memory.data(), 0, 1);
  const std::vector<uint8_t> bytes = dump.Read("surf_00000005_16x8_color.raw");
  ASSERT_EQ(bytes.size(), 16u * 8 * 4);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t texel;
    std::memcpy(&texel, &bytes[i], 4);
    for (uint32_t c = 0; c < 4; ++c) {
      ASSERT_LE(std::abs(int((texel >> (8 * c)) & 0xFF) - int((Pack8888(kClearColour) >> (8 * c)) & 0xFF)), 1) << i;
    }
  }
}

}  // namespace

namespace {

// A clear fans out to every colour surface on its tiles at its size; a 16_16 surface (kept as SNORM, the guest's
// -32..32 divided by 32) takes the colour times 1/32. Rectangles clear only their part.
TEST_F(ReplayTargetTest, AClearFansOutToTheSurfacesOnItsTilesAndScales16_16ByAThirtySecond) {
  const FrameDumpOfSwapOne dump("clear_fan_out");
  MakeTarget();
  constexpr uint32_t kFormat16_16 = 4;
  GuestScene scene(kFormat16_16, GuestScene::kFormat8888, 16, 8);
  const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
  const float high[4] = {32, 16, 32, 32}, low[4] = {0, 0, 0, 0};
  // Target 0 first (made), then target 1: its clear reaches target 0 as well; then a rectangle of target 0.
  target->ExecClear(scene.memory.data(), 0, GuestScene::kRects, 0x1, low, 1.0f, 0);
  target->ExecClear(scene.memory.data(), 0, GuestScene::kRects, 0x2, high, 1.0f, 0);
  const uint32_t rect[4] = {1, 1, 3, 3};
  for (uint32_t k = 0; k < 4; ++k) scene.Put(GuestScene::kRects + 4 * k, rect[k]);
  target->ExecClear(scene.memory.data(), 1, GuestScene::kRects, 0x1, low, 1.0f, 0);
  target->ExecSwap(scene.memory.data(), 0, 1);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dump.dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);  // two surfaces and the output
  auto read = [&](const std::string& name) {
    const std::vector<uint8_t> bytes = dump.Read(name);
    std::vector<uint32_t> texels(16 * 8);
    EXPECT_EQ(bytes.size(), texels.size() * 4) << name;
    std::memcpy(texels.data(), bytes.data(), std::min(bytes.size(), texels.size() * 4));
    return texels;
  };
  // Both surfaces are 32 bits a texel; the one in the 16_16 (R16G16_SNORM) format holds 1.0, 0.5.
  const std::vector<uint32_t> a = read(names[1]), b = read(names[2]);
  const std::vector<uint32_t>& snorm = (a[0] & 0xFFFF) == 0x7FFF ? a : b;
  const std::vector<uint32_t>& unorm = &snorm == &a ? b : a;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const bool in_rect = x >= 1 && x < 3 && y >= 1 && y < 3;
      const uint32_t i = y * 16 + x;
      // 16 / 32 = 0.5 as SNORM: 0x3FFF or 0x4000 by the device's rounding.
      if (in_rect) {
        EXPECT_EQ(snorm[i], 0u) << x << "," << y;
      } else {
        EXPECT_EQ(snorm[i] & 0xFFFF, 0x7FFFu) << x << "," << y;
        EXPECT_NEAR(double(snorm[i] >> 16), double(0x3FFF), 1.0) << x << "," << y;
      }
      // 32, 16, 32, 32 saturate; the rectangle's clear of target 0 reached this one too.
      EXPECT_EQ(unorm[i], in_rect ? 0u : 0xFFFFFFFFu) << x << "," << y;
    }
  }
}

}  // namespace

namespace {

// A synthetic recorded frame (a clear of two targets, a prepared draw that binds them, a resolve, the swap) gives the
// expected calls on the frame's command list, in order; the draw itself records nothing past its binding, its
// pipeline having no bytecode here.
TEST_F(ReplayTargetTest, ASyntheticRecordedFrameGivesTheExpectedCommandListCalls) {
  FLAGS_kx_native_debug_no_present = true;
  ziv::test::DeviceDouble* device_double = nullptr;
  auto recording_provider = ProviderOnDouble(device_double, true);
  ASSERT_TRUE(recording_provider);
  auto recording_presenter = D3D12Presenter::Create({}, *recording_provider);
  ASSERT_TRUE(recording_presenter);
  std::vector<std::string> calls;
  device_double->RecordCommandLists(&calls);
  target = std::make_unique<D3D12ReplayTarget>(
      [&] { return D3D12DeviceSource{recording_presenter.get(), recording_provider.get()}; });
  ASSERT_TRUE(target->EnsureInitialized());
  GuestScene scene(GuestScene::kFormat8888, GuestScene::kFormat2101010, 16, 8);
  scene.Put(GuestScene::kDevice + 0x285C, 0xFF);  // colour targets 0 and 1
  const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
  ASSERT_TRUE(target->BeginFrame());
  calls.clear();
  target->ExecClear(scene.memory.data(), 0, GuestScene::kRects, 0x1, kClearColour, 1.0f, 0);
  ASSERT_TRUE(target->BindRenderTargets(scene.memory.data(), GuestScene::kDevice));
  target->ExecResolve(scene.memory.data(), 0, 0, GuestScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
  const std::vector<std::string> frame(calls.begin(), calls.end());
  const std::vector<std::string> expected = {
      // Target 0 made and cleared once to 0, then the guest's clear.
      "ClearRenderTargetView", "ClearRenderTargetView",
      // The binding makes target 1 (cleared to 0); on the same tiles as target 0 but bound with it: no aliasing.
      "ClearRenderTargetView", "OMSetRenderTargets",
      // The resolve: target 0 to copy source, the new destination already a copy destination, the copy, then the
      // destination to a shader resource.
      "ResourceBarrier", "CopyTextureRegion", "ResourceBarrier"};
  EXPECT_EQ(frame, expected) << ::testing::PrintToString(frame);
  target->ExecSwap(scene.memory.data(), 0, 1);
  EXPECT_EQ(calls.back(), "Close");
  target.reset();
  recording_presenter.reset();
  recording_provider.reset();
  FLAGS_kx_native_debug_no_present = false;
}

}  // namespace

namespace {

// A recorded inline draw of registered shaders replayed through the draw path: the shaders found by their keys in
// the shader folder (DXBC of the system's writer), the pipeline made from the guest's states, constants and
// fixed-function state set, the declaration's elements fed from the byte-swapped vertices. The frame dump holds the triangles over the clear, as the CPU sees them.
TEST_F(ReplayTargetTest, AnInlineDrawOfRegisteredShadersIsDrawnThroughTheDrawPathAsTheCpuReference) {
  constexpr uint32_t kWidth = 16, kHeight = 8, kVertexObject = 0x8000, kPixelObject = 0x8200, kDeclaration = 0x8400,
                     kVertices = 0x8600;
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("translated_draw_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "shaders");
  FLAGS_kx_native_dump_dir_storage_() = dir.string();
  FLAGS_kx_native_dump_swap = 1;
  FLAGS_kx_native_debug_no_present = true;
  FLAGS_kx_native_shader_dir_storage_() = (dir / "shaders").string();

  GuestScene scene(GuestScene::kFormat8888, GuestScene::kFormat8888, kWidth, kHeight);
  for (const auto& [object, vertex] : {std::pair{kVertexObject, true}, std::pair{kPixelObject, false}}) {
    const std::vector<uint8_t> container = test_shaders::GuestShaderContainer(vertex, vertex ? 0x31 : 0x42);
    std::memcpy(scene.memory.data() + object + 40, container.data(), container.size());
  }
  aerolith::native::TryRegisterInlineShaders(scene.memory.data(), kVertexObject, kPixelObject);
  const auto vs = aerolith::native::FindShaderCapture(kVertexObject);
  const auto ps = aerolith::native::FindShaderCapture(kPixelObject);
  ASSERT_TRUE(vs && ps);
  const std::array<float, 4> green = {0, 1, 0, 1};
  auto write = [&](uint64_t key, const char* stage, const std::vector<uint32_t>& words) {
    std::ofstream file(dir / "shaders" / aerolith::native::CompiledShaderFileName(key, stage), std::ios::binary);
    file.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  };
  write(vs->key, "vs", test_shaders::PositionVertexShader());
  write(ps->key, "ps", test_shaders::SolidColourPixelShader(green));

  scene.Put(GuestScene::kDevice + 0x3080, kVertexObject);
  scene.Put(GuestScene::kDevice + 0x3084, kPixelObject);
  scene.Put(GuestScene::kDevice + 0x2D10, kDeclaration);
  scene.Put(GuestScene::kDevice + 0x285C, 0x0F);        // colour mask: target 0
  scene.Put(GuestScene::kDevice + 0x28B8, 0x00010001);  // blend ONE, ZERO: the colour as written
  for (uint32_t i = 0; i < 4; ++i) scene.Put(GuestScene::kDevice + 0x3058 + 4 * i, i < 2 ? 0 : i == 2 ? kWidth : kHeight);
  scene.Put(GuestScene::kDevice + 0x3058 + 20, std::bit_cast<uint32_t>(1.0f));
  // POSITION and TEXCOORD0 as FLOAT2 at offsets 0 and 8 of stream 0, then the end marker. (The writer's shaders carry
  // ISGN signatures, not the ISG1 the layout reads, so every mapped element feeds them.)
  scene.Put(kDeclaration + 24, 3);
  scene.Put(kDeclaration + 52, 0x00000000);
  scene.Put(kDeclaration + 56, 0x2C23A5);
  scene.Put(kDeclaration + 60, 0x00000000);
  scene.Put(kDeclaration + 64, 0x00000008);
  scene.Put(kDeclaration + 68, 0x2C23A5);
  scene.Put(kDeclaration + 72, 0x00050000);
  scene.Put(kDeclaration + 76, 0x00FF0000);
  // Two triangles over the left half, big-endian as the game writes them; texture coordinates 0.
  const float quad[6][2] = {{-1, -1}, {0, -1}, {-1, 1}, {0, -1}, {0, 1}, {-1, 1}};
  for (uint32_t v = 0; v < 6; ++v) {
    for (uint32_t c = 0; c < 2; ++c) scene.Put(kVertices + 16 * v + 4 * c, std::bit_cast<uint32_t>(quad[v][c]));
  }

  MakeTarget();
  ASSERT_TRUE(target->EnsureInitialized());
  AcceptValidationMessagesSoFar();
  {
    const aerolith::native::ScopedReplayedCommand replayed(scene.batch, scene.cmd);
    uint8_t* memory = scene.memory.data();
    ASSERT_TRUE(target->BeginFrame());
    target->ExecClear(memory, 0, GuestScene::kRects, 0x1, kClearColour, 1.0f, 0);
    target->ExecDrawInlineVertices(memory, 4, kVertices, 6, 16);  // a triangle list
    target->ExecSwap(memory, 0, 1);
  }

  std::ifstream file(dir / fmt::format("surf_{:08X}_{}x{}_color.raw", 5, kWidth, kHeight), std::ios::binary);
  const std::vector<uint8_t> texels((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(texels.size(), size_t(kWidth) * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t want = x < kWidth / 2 ? 0xFF00FF00u : Pack8888(kClearColour);
      for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_LE(std::abs(int(texels[4 * (y * kWidth + x) + c]) - int((want >> (8 * c)) & 0xFF)), 1)
            << x << "," << y << " channel " << c;
      }
    }
  }
  FLAGS_kx_native_dump_dir_storage_() = "";
  FLAGS_kx_native_dump_swap = 0;
  FLAGS_kx_native_debug_no_present = false;
  FLAGS_kx_native_shader_dir_storage_() = "";
  std::filesystem::remove_all(dir);
}

}  // namespace
