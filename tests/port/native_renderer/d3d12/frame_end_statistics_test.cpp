// The statistics' video-memory figures on lavapipe: the adapter is found by the device's LUID through DXGI.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "d3d12/dxgi.h"
#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/d3d12/frame_end_diagnostics.h"

namespace {

using ::testing::StartsWith;
using ziv::test::ComPtr;

class FrameEndStatisticsDeviceTest : public ziv::test::D3D12DeviceTest {};

TEST_F(FrameEndStatisticsDeviceTest, VideoMemoryComesFromTheDevicesAdapter) {
  LUID luid{};
  device->GetAdapterLuid(&luid);
  ComPtr<IDXGIFactory4> factory;
  ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(&factory)), S_OK);
  ComPtr<IDXGIAdapter3> expected;
  ASSERT_EQ(factory->EnumAdapterByLuid(luid, IID_PPV_ARGS(&expected)), S_OK);
  DXGI_QUERY_VIDEO_MEMORY_INFO local{};
  ASSERT_EQ(expected->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local), S_OK);
  ASSERT_GT(local.Budget >> 20, 0u);

  aerolith::native::AdapterMemory adapter;
  double last_ms = 0;
  ziv::graphics::test::LogLines log;
  ASSERT_TRUE(aerolith::native::ReportPeriodicStatistics(last_ms, 3000, 1, {}, device.Get(), adapter, {}));
  std::string vram;
  for (const std::string& text : log.Texts()) {
    if (text.rfind("native: vram ", 0) == 0) vram = text;
  }
  EXPECT_THAT(vram, StartsWith(fmt::format("native: vram {} MB / budget {} MB, sysmem ", local.CurrentUsage >> 20,
                                           local.Budget >> 20)));
}

}  // namespace
