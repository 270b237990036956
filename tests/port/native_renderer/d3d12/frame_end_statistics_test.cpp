// The statistics' video-memory figures on lavapipe: the adapter is found by the device's LUID through DXGI.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>

#include "d3d12/dxgi.h"
#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/d3d12/frame_end_diagnostics.h"

namespace {

using ::testing::HasSubstr;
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
  DXGI_QUERY_VIDEO_MEMORY_INFO after{};
  ASSERT_EQ(expected->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &after), S_OK);
  std::string vram;
  for (const std::string& text : log.Texts()) {
    if (text.rfind("native: vram ", 0) == 0) vram = text;
  }
  // The budget is the adapter's own and fixed; its usage is the host's memory on this software device, which other
  // processes move while the test runs, so the figure logged lies between a reading before and one after (with a
  // margin for what moved back in between).
  unsigned long long used_mb = 0, budget_mb = 0;
  ASSERT_EQ(std::sscanf(vram.c_str(), "native: vram %llu MB / budget %llu MB, sysmem ", &used_mb, &budget_mb), 2)
      << vram;
  EXPECT_EQ(budget_mb, local.Budget >> 20);
  const unsigned long long low = std::min(local.CurrentUsage, after.CurrentUsage) >> 20;
  const unsigned long long high = std::max(local.CurrentUsage, after.CurrentUsage) >> 20;
  EXPECT_GE(used_mb + 256, low) << vram;
  EXPECT_LE(used_mb, high + 256) << vram;
  EXPECT_THAT(vram, HasSubstr(", sysmem "));
}

}  // namespace
