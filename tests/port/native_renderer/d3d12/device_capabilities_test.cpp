// The device capability test on lavapipe (no raytracing, no Device5) and, for the answers lavapipe cannot give,
// on a double of the device that answers the raytracing and shader-model queries itself.
#include "native_renderer/d3d12/device_capabilities.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "d3d12_device_double.h"
#include "d3d12_test_device.h"
#include "log_lines.h"

namespace {

using aerolith::graphics::d3d12::LogDeviceCapabilities;
using aerolith::graphics::d3d12::SupportsDxr11;
using ::testing::HasSubstr;
using ziv::test::ComPtr;

// Runs the capability check and the capability log against two kinds of device: the real lavapipe
// one, and a double wrapped around it that answers chosen feature queries from a table.
// SupportsDxr11 is judged by its return value and LogDeviceCapabilities by the text it logs, found
// again by prefix. The log lines collect over a whole test, so a loop over several devices has to
// look at the newest matching line, or it would check the answer of an earlier case.
class DeviceCapabilitiesTest : public ziv::test::D3D12DeviceTest {
 protected:
  // The last such line.
  std::string LineStartingWith(const std::string& start) {
    const std::vector<std::string> texts = log_.Texts();
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      if (it->rfind(start, 0) == 0) return *it;
    }
    // With no matching line the result is empty, so a substring check fails in the test rather
    // than here.
    return {};
  }
  ziv::graphics::test::LogLines log_;
};

TEST_F(DeviceCapabilitiesTest, LavapipeTakesTheNotAvailablePaths) {
  EXPECT_FALSE(SupportsDxr11(device.Get()));
  EXPECT_FALSE(SupportsDxr11(nullptr));
  LogDeviceCapabilities(device.Get());
  const std::string adapter = LineStartingWith("native D3D12 adapter: ");
  EXPECT_THAT(adapter, HasSubstr("name=llvmpipe"));
  EXPECT_THAT(adapter, HasSubstr("vendor=10005"));
  EXPECT_THAT(adapter, HasSubstr("query_hr=00000000"));
  const std::string capabilities = LineStartingWith("native D3D12 capabilities: ");
  // 80004002 is E_NOINTERFACE, the answer to asking this device for ID3D12Device5.
  EXPECT_THAT(capabilities, HasSubstr("raytracing_tier=0 device5_hr=80004002"));
  EXPECT_THAT(capabilities, HasSubstr("shader_query_ceiling=6.9"));
  EXPECT_TRUE(log_.Contains(
      "native feature integration: RT/DLSS availability will be reported by the renderer after initialization"));

  LogDeviceCapabilities(nullptr);
  EXPECT_TRUE(log_.Contains("native D3D12 capabilities: device unavailable"));
}

// One row of answers given by the double and the outcome they must lead to. Each row after the
// first spoils at least one condition of DXR 1.1, so each condition is shown to be needed.
struct DoubleCase {
  const char* name;
  HRESULT options5_hr;
  D3D12_RAYTRACING_TIER tier;
  bool device5;
  uint32_t runtime_ceiling;  // shader models above it are unknown to the runtime (E_INVALIDARG)
  uint32_t device_model;     // highest shader model of the device
  bool dxr11;
  const char* logged;
};

TEST_F(DeviceCapabilitiesTest, AnswersOfTheQueriesDecideDxr11AndAreLoggedRaw) {
  // Shader models are coded with the major number in the high four bits, so 0x66 is 6.6. The
  // trailing space in some expected texts ends the number: "raytracing_tier=10 " cannot match a
  // longer value.
  const DoubleCase cases[] = {
      {"all there", S_OK, D3D12_RAYTRACING_TIER_1_1, true, 0x66, 0x66, true,
       "options5_hr=00000000 raytracing_tier=11 device5_hr=00000000 shader_model=6.6 shader_hr=00000000"},
      {"tier 1.0", S_OK, D3D12_RAYTRACING_TIER_1_0, true, 0x66, 0x66, false, "raytracing_tier=10 "},
      {"no Device5", S_OK, D3D12_RAYTRACING_TIER_1_1, false, 0x69, 0x66, false, "device5_hr=80004002"},
      {"shader model 6.4", S_OK, D3D12_RAYTRACING_TIER_1_1, true, 0x69, 0x64, false, "shader_model=6.4 "},
      {"options5 refused", E_FAIL, D3D12_RAYTRACING_TIER_1_1, true, 0x69, 0x66, false,
       "options5_hr=80004005 raytracing_tier=0 "},
      {"no 6.x model known", S_OK, D3D12_RAYTRACING_TIER_1_1, true, 0x5F, 0x51, false,
       "shader_model=0.0 shader_hr=80070057"},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* twin = new ziv::test::DeviceDouble(device.Get());
    ComPtr<ID3D12Device> checked;
    // Attach takes over the reference the new object starts with and adds none; the raw pointer
    // stays usable for setup as long as the ComPtr lives.
    checked.Attach(twin);
    twin->AnswerFeature(D3D12_FEATURE_D3D12_OPTIONS5, [&c](void* data, UINT size) {
      if (size != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS5)) return E_INVALIDARG;
      // The tier is written even when the call is about to fail. In the "options5 refused" row the
      // structure therefore says tier 1.1 beside E_FAIL, and the expected raytracing_tier=0 shows
      // that data from a failed query is not used.
      static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS5*>(data)->RaytracingTier = c.tier;
      return c.options5_hr;
    });
    std::vector<uint32_t> asked;
    twin->AnswerFeature(D3D12_FEATURE_SHADER_MODEL, [&c, &asked](void* data, UINT size) {
      if (size != sizeof(D3D12_FEATURE_DATA_SHADER_MODEL)) return E_INVALIDARG;
      auto* model = static_cast<D3D12_FEATURE_DATA_SHADER_MODEL*>(data);
      // Recorded before the ceiling check, so refused questions are in the list as well.
      asked.push_back(model->HighestShaderModel);
      if (uint32_t(model->HighestShaderModel) > c.runtime_ceiling) return E_INVALIDARG;
      // The field goes both ways: the caller puts in the highest model it knows and gets back the
      // lower of that and the device's. Asked for 0x69 with a device at 0x64, the answer is 0x64.
      model->HighestShaderModel = D3D_SHADER_MODEL(std::min<uint32_t>(model->HighestShaderModel, c.device_model));
      return S_OK;
    });
    if (c.device5) twin->ClaimDevice5();

    EXPECT_EQ(SupportsDxr11(checked.Get()), c.dxr11);
    // SupportsDxr11 may have asked too; only the log's own queries are to be checked below.
    asked.clear();
    LogDeviceCapabilities(checked.Get());
    EXPECT_THAT(LineStartingWith("native D3D12 capabilities: "), HasSubstr(c.logged));
    // Asked from 6.9 down, stopping at the first answer that is not E_INVALIDARG.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 0x69u);
    // With a ceiling of 0x66 the questions end at 0x66, the first one accepted. With 0x5F even 6.0
    // is refused, so the last question is 0x60 and the logged result stays at E_INVALIDARG
    // (80070057).
    EXPECT_EQ(asked.back(), c.runtime_ceiling >= 0x60 ? c.runtime_ceiling : 0x60u);
  }
}

TEST_F(DeviceCapabilitiesTest, AnAdapterNoFactoryKnowsIsLoggedAsUnknown) {
  auto* twin = new ziv::test::DeviceDouble(device.Get());
  ComPtr<ID3D12Device> checked;
  checked.Attach(twin);
  // The low part comes first in LUID but the high part is logged first, giving 0000005600001234.
  twin->ReportAdapterLuid(LUID{0x1234, 0x56});
  LogDeviceCapabilities(checked.Get());
  // Comparing the whole line pins the fallback values: a failed lookup (887A0002,
  // DXGI_ERROR_NOT_FOUND) leaves zeros and "unknown".
  EXPECT_EQ(LineStartingWith("native D3D12 adapter: "),
            "native D3D12 adapter: name=unknown luid=0000005600001234 vendor=0000 device=0000 dedicated_mb=0 "
            "query_hr=887A0002");
}

}  // namespace
