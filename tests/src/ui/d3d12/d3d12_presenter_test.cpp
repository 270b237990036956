// The Direct3D 12 presenter's guest output: what a refresher is given and when, the frame that comes out of it,
// refusals, a GPU that does not finish and a device that is lost.
#include "ui/d3d12/d3d12_presenter.h"

#include <SDL2/SDL.h>

#include <thread>

#include "d3d12_device_double.h"
#include "d3d12_frame_writer.h"
#include "d3d12_test_provider.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"

namespace {

using ziv::test::ComPtr;
using ziv::test::D3D12FrameWriter;
using ziv::test::R10G10B10A2;
using ziv::ui::d3d12::D3D12Presenter;
using ziv::ui::d3d12::D3D12Provider;
using ziv::ui::d3d12::GuestOutputImage;

// A frame with every texel different; its channels are multiples of 341 (0, 1/3, 2/3, 1), exact in 8 bits.
std::vector<uint32_t> Pattern(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint32_t> texels(size_t(width) * height);
  for (uint32_t i = 0; i < texels.size(); ++i) {
    // The channels are the three lowest base-4 digits of v. With seed 0, texel 1 has v = 7 and
    // gets red 3 * 341 = 1023, green 341 and blue 0.
    const uint32_t v = i * 7 + seed;
    texels[i] = R10G10B10A2((v % 4) * 341, ((v / 4) % 4) * 341, ((v / 16) % 4) * 341, 3);
  }
  return texels;
}

uint32_t ToRgba8(uint32_t texel) {
  // Adding 511, half the divisor, rounds to nearest: 341 gives 87466 / 1023 = 85, and 512 gives
  // 131071 / 1023 = 128. The two alpha bits are scaled by 0x55 instead, so 3 becomes 0xFF.
  auto c = [](uint32_t v) { return (v * 255 + 511) / 1023; };
  return c(texel & 0x3FF) | (c((texel >> 10) & 0x3FF) << 8) | (c((texel >> 20) & 0x3FF) << 16) |
         ((texel >> 30) * 0x55000000u);
}

// Builds a provider, a presenter and a frame writer for each test, and records every reported
// device loss as a pair of flags (responsible, from the UI thread).
class PresenterTest : public ziv::test::D3D12ProviderTest {
 protected:
  void SetUp() override {
    D3D12ProviderTest::SetUp();
    provider = D3D12Provider::Create();
    ASSERT_TRUE(provider);
    presenter = D3D12Presenter::Create(
        [this](bool responsible, bool from_ui) {
          losses.push_back({responsible, from_ui});
        },
        *provider);
    ASSERT_TRUE(presenter);
    writer = std::make_unique<D3D12FrameWriter>(*provider);
  }
  void TearDown() override {
    // The writer and the presenter were made from the provider, so they go before it, and the base
    // class cleans up last.
    writer.reset();
    presenter.reset();
    provider.reset();
    D3D12ProviderTest::TearDown();
  }

  // Reads back the newest frame, waiting up to 5000 ms, and compares it after conversion to 8
  // bits. A fatal failure in here leaves this helper but not the test that called it.
  void ExpectShown(const std::vector<uint32_t>& frame, uint32_t width, uint32_t height) {
    GuestOutputImage image;
    ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(image.texels[i], ToRgba8(frame[i])) << "texel " << i;
  }

  std::unique_ptr<D3D12Provider> provider;
  std::unique_ptr<D3D12Presenter> presenter;
  std::unique_ptr<D3D12FrameWriter> writer;
  std::vector<std::pair<bool, bool>> losses;
};

TEST_F(PresenterTest, TheRefresherRunsOnTheCallingThreadWithAGuestOutputTextureOfTheFrontbufferSize) {
  // The presenter could run the refresher on a thread of its own, so the caller's id is kept for
  // comparison.
  const auto caller = std::this_thread::get_id();
  bool ran = false;
  ASSERT_TRUE(presenter->RefreshGuestOutput(200, 120, 1280, 720, [&](ziv::ui::GuestOutputRefreshContext& context) {
    ran = true;
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // The general context does not expose a Direct3D resource, so it is cast to the type that this
    // presenter passes.
    ID3D12Resource* texture =
        static_cast<ziv::ui::d3d12::D3D12GuestOutputRefreshContext&>(context).resource_uav_capable();
    D3D12_RESOURCE_DESC desc;
    texture->GetDesc(&desc);
    EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
    EXPECT_EQ(desc.Width, 200u);
    EXPECT_EQ(desc.Height, 120u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_R10G10B10A2_UNORM);
    EXPECT_EQ(desc.MipLevels, 1u);
    EXPECT_TRUE(desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    // The accessor returns a reference; the value set here has to travel with the frame and come
    // out as is_8bpc below.
    context.is_8bpc_out() = true;
    return true;
  }));
  EXPECT_TRUE(ran);
  GuestOutputImage image;
  ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
  // The display size is carried beside the frame and is independent of the 200 x 120 texture.
  EXPECT_EQ(image.display_width, 1280u);
  EXPECT_EQ(image.display_height, 720u);
  EXPECT_TRUE(image.is_8bpc);
}

TEST_F(PresenterTest, EachFrameComesOutExactlyAcrossTheSlotsAndASizeChange) {
  GuestOutputImage none;
  EXPECT_FALSE(presenter->ReadGuestOutput(none, 0));  // nothing presented yet
  for (uint32_t frame = 0; frame < 5; ++frame) {
    // Frames 0 to 2 are 64 x 36 and frames 3 and 4 are 48 x 80, so the textures have to be
    // replaced midway.
    const uint32_t width = frame < 3 ? 64 : 48, height = frame < 3 ? 36 : 80;
    // The frame number is the seed, so consecutive frames differ and a slot that still holds an
    // older one would show up.
    std::vector<uint32_t> texels = Pattern(width, height, frame);
    writer->SetFrame(texels, width, height);
    ASSERT_TRUE(presenter->RefreshGuestOutput(width, height, width, height, writer->Refresher()));
    ExpectShown(texels, width, height);
  }
  EXPECT_EQ(writer->calls, 5);
}

TEST_F(PresenterTest, RefusedSizesAndARefusingRefresherKeepThePreviousFrame) {
  std::vector<uint32_t> texels = Pattern(32, 32, 1);
  writer->SetFrame(texels, 32, 32);
  ASSERT_TRUE(presenter->RefreshGuestOutput(32, 32, 32, 32, writer->Refresher()));

  struct Sizes {
    uint32_t fw, fh, dw, dh;
  };
  // Zero is tried in all four positions, then one more than 16384, the largest 2D texture side in
  // Direct3D 12, for the frontbuffer width and height.
  for (Sizes s : {Sizes{0, 32, 32, 32}, Sizes{32, 0, 32, 32}, Sizes{32, 32, 0, 32}, Sizes{32, 32, 32, 0},
                  Sizes{16385, 32, 32, 32}, Sizes{32, 16385, 32, 32}}) {
    EXPECT_FALSE(presenter->RefreshGuestOutput(s.fw, s.fh, s.dw, s.dh, writer->Refresher()));
  }
  EXPECT_EQ(writer->calls, 1);  // the refresher is not called for refused sizes
  // This size is accepted, so the refresher does run, which raises the count to 2; its refusal
  // must keep the new texture from replacing the old frame.
  EXPECT_FALSE(presenter->RefreshGuestOutput(32, 32, 32, 32, writer->Refresher(/*fail=*/true)));
  EXPECT_EQ(writer->calls, 2);
  ExpectShown(texels, 32, 32);
  // A refusal is an ordinary result and must not be reported as a lost device.
  EXPECT_TRUE(losses.empty());
}

TEST_F(PresenterTest, APaintShowsTheNewestFrameAtTheDisplayAspectCentredInTheWindow) {
  // SDL reads this when its video part starts, so it has to be set before Initialize. The dummy
  // driver needs no display.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ziv::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  std::unique_ptr<ziv::ui::Window> window = ziv::ui::Window::Create(context, "paint", 200, 100);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->Open());
  window->SetPresenter(presenter.get());
  presenter->SetClearColor({0, 0, 255, 255});
  // A square display in a 2:1 window: 100 x 100 in the middle, the clear colour beside it.
  const std::vector<uint32_t> red(40 * 40, R10G10B10A2(1023, 0, 0, 3));
  writer->SetFrame(red, 40, 40);
  // The display size matters through its ratio: 300 x 300 is square, so the 40 x 40 frame is
  // scaled to 100 x 100, the window's full height.
  ASSERT_TRUE(presenter->RefreshGuestOutput(40, 40, 300, 300, writer->Refresher()));
  window->Paint();
  std::vector<uint32_t> pixels(200 * 100);
  // In this packed format alpha is the highest byte and red the lowest, so opaque red reads as
  // 0xFF0000FF and the blue clear colour as 0xFFFF0000.
  ASSERT_EQ(SDL_RenderReadPixels(presenter->renderer(), nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), 200 * 4), 0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      // The picture is 100 wide in a window of 200, which leaves (200 - 100) / 2 = 50 columns on
      // each side.
      const bool inside = x >= 50 && x < 150;
      ASSERT_EQ(pixels[y * 200 + x], inside ? 0xFF0000FFu : 0xFFFF0000u) << "pixel " << x << "," << y;
    }
  }
  // The window is destroyed at the end of this test but the presenter later, in TearDown, so they
  // are separated while both exist.
  window->SetPresenter(nullptr);
}

// A provider on a double of the device, which forwards everything to a real one.
std::unique_ptr<D3D12Provider> ProviderOnDouble(ziv::test::DeviceDouble*& device_double, bool fence_doubles) {
  // The provider calls this function in place of its own device creation. A failed real device is
  // passed on as an error, and the double's pointer is then left as it was.
  return D3D12Provider::Create([&](IDXGIAdapter1* adapter, ID3D12Device** device) -> HRESULT {
    ComPtr<ID3D12Device> real;
    HRESULT hr = D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&real));
    if (FAILED(hr)) return hr;
    // The provider receives this object through the out parameter; the caller's pointer is for
    // control of the double and must not be used once the provider has released it.
    device_double = new ziv::test::DeviceDouble(real.Get());
    if (fence_doubles) device_double->UseFenceDoubles();
    *device = device_double;
    return S_OK;
  });
}

using PresenterOnDoubleTest = ziv::test::D3D12ProviderTest;

TEST_F(PresenterOnDoubleTest, AGpuThatHasNotFinishedTimesOutWithoutALossAndTheFrameComesWhenItDoes) {
  ziv::test::DeviceDouble* device_double = nullptr;
  std::unique_ptr<D3D12Provider> provider = ProviderOnDouble(device_double, true);
  ASSERT_TRUE(provider);
  std::vector<std::pair<bool, bool>> losses;
  std::unique_ptr<D3D12Presenter> presenter = D3D12Presenter::Create(
      [&](bool responsible, bool from_ui) {
        losses.push_back({responsible, from_ui});
      },
      *provider);
  ASSERT_TRUE(presenter);
  // Taken right after the presenter is made and before the writer exists, so that the last fence
  // is the presenter's.
  ziv::test::HoldableFence* presenter_fence = device_double->last_fence();
  ASSERT_NE(presenter_fence, nullptr);
  D3D12FrameWriter writer(*provider);
  const std::vector<uint32_t> first = Pattern(24, 16, 1), second = Pattern(24, 16, 2);
  writer.SetFrame(first, 24, 16);
  ASSERT_TRUE(presenter->RefreshGuestOutput(24, 16, 24, 16, writer.Refresher()));
  GuestOutputImage image;
  // Reading the first frame to the end leaves no earlier work pending when the fence is held.
  ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));

  // From here the GPU's progress is hidden from the presenter, as if the second frame were still
  // being drawn.
  presenter_fence->Hold();
  writer.SetFrame(second, 24, 16);
  ASSERT_TRUE(presenter->RefreshGuestOutput(24, 16, 24, 16, writer.Refresher()));
  const auto start = std::chrono::steady_clock::now();
  // The read reports a timeout and does not fall back to the first frame, although that one is
  // complete.
  EXPECT_FALSE(presenter->ReadGuestOutput(image, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(losses.empty());

  presenter_fence->LetGo();
  // The timed-out read did not use up the frame: it can be read without another refresh.
  ASSERT_TRUE(presenter->ReadGuestOutput(image, 5000));
  for (size_t i = 0; i < second.size(); ++i) ASSERT_EQ(image.texels[i], ToRgba8(second[i])) << "texel " << i;
}

TEST_F(PresenterOnDoubleTest, ALostDeviceIsReportedOnceAndNoFrameIsTaken) {
  ziv::test::DeviceDouble* removable = nullptr;
  // Fences stay real here, because this test needs a removed device and not a delayed one.
  std::unique_ptr<D3D12Provider> provider = ProviderOnDouble(removable, false);
  ASSERT_TRUE(provider);
  std::vector<std::pair<bool, bool>> losses;
  std::unique_ptr<ziv::ui::Presenter> presenter = provider->CreatePresenter([&](bool responsible, bool from_ui) {
    losses.push_back({responsible, from_ui});
  });
  ASSERT_TRUE(presenter);
  D3D12FrameWriter writer(*provider);
  writer.SetFrame(Pattern(16, 16, 0), 16, 16);
  ASSERT_TRUE(presenter->RefreshGuestOutput(16, 16, 16, 16, writer.Refresher()));

  removable->Remove(DXGI_ERROR_DEVICE_HUNG);
  EXPECT_FALSE(presenter->RefreshGuestOutput(16, 16, 16, 16, writer.Refresher()));
  EXPECT_FALSE(presenter->RefreshGuestOutput(16, 16, 16, 16, writer.Refresher()));
  // The count stays at the one good frame, so after the removal the refresher is not called at
  // all.
  EXPECT_EQ(writer.calls, 1);
  // Two refreshes failed, but the loss is reported once.
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_TRUE(losses[0].first);    // found by the presenter
  EXPECT_FALSE(losses[0].second);  // on the producer's thread
  EXPECT_TRUE(Logged("D3D12 presenter: the device was lost (0x887A0006)"));
}

TEST(GuestOutputConversion, EveryTenBitValueRoundsToTheNearestEightBitOneInEveryLaneAndTheTail) {
  // All 1024 values in each channel, in rows of 7 texels so that both the 4-texel steps and the tail are used.
  constexpr uint32_t kWidth = 7, kHeight = 147;
  std::vector<uint32_t> in(kWidth * kHeight), out(in.size());
  for (uint32_t i = 0; i < in.size(); ++i) {
    // 7 * 147 = 1029 texels cover all 1024 values. Red counts up and blue counts down. Green steps
    // by 3, which shares no factor with 1024 and so also reaches every value. The channels differ
    // within a texel, which would expose a swapped one.
    in[i] = R10G10B10A2(i % 1024, (i * 3 + 1) % 1024, (1023 - i % 1024), i % 4);
  }
  // Both pitches are in bytes, 7 * 4 = 28, so the rows are packed without padding.
  ziv::ui::d3d12::ConvertR10G10B10A2ToRGBA8(reinterpret_cast<const uint8_t*>(in.data()), kWidth * 4,
                                            reinterpret_cast<uint8_t*>(out.data()), kWidth * 4, kWidth, kHeight);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], ToRgba8(in[i])) << "texel " << i;
}

}  // namespace
