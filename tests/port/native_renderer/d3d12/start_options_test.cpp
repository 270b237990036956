// The start options from settings and environment switches: the tables of the rules, and the Vulkan packet path
// forcing the Direct3D 12-only options off.
#include "native_renderer/d3d12/start_options.h"

#include <gmock/gmock.h>

#include <map>
#include <string>

#include "log_lines.h"
#include "native_renderer/native_renderer_settings.h"
#include "port_options.h"
#include "settings_defaults.h"

namespace {

using aerolith::native::RecordingBackend;
using aerolith::native::ResolveRendererStartOptions;
using aerolith::native::TextureTrackingMode;

// The fake environment, where a missing name means the switch is unset and an empty string means
// it is set but empty. The tracking test depends on that difference.
std::map<std::string, std::string> g_environment;
// A plain function, so that its address can be handed to the resolver as the lookup; it has no
// object to read from, which is why the map is global. The returned pointer refers to the string
// inside the map and holds only until that entry is changed or erased.
const char* FakeEnvironment(const char* name) {
  auto it = g_environment.find(name);
  return it == g_environment.end() ? nullptr : it->second.c_str();
}

// The settings are process-wide flags, so they are reset both before and after each test: values
// assigned in one test must not reach the next one or another suite.
class StartOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ResetSettingsToDefaults();
    g_environment.clear();
  }
  void TearDown() override { test_support::ResetSettingsToDefaults(); }
  aerolith::native::RendererStartOptions Resolve(RecordingBackend backend = RecordingBackend::kD3D12,
                                                 bool profiling = false) {
    return ResolveRendererStartOptions(backend, &FakeEnvironment, profiling);
  }
  // Adds one for each captured line equal to the whole text, so a message with extra words does
  // not count. Lines of earlier resolves in the same test are still there, hence the differences
  // taken by tests that loop.
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& line : log_.Texts()) n += line == text;
    return n;
  }
  ziv::graphics::test::LogLines log_;
};

TEST_F(StartOptionsTest, RenderScaleAndSize) {
  struct Case {
    int32_t percent;
    double native_scale;
    float scale;
    // The percentage applies while the native scale is 1: 75 gives 0.75 and 1280 * 0.75 = 960. Any
    // other native scale in the table replaces it, since 60 with 1.5 gives 1.5 and not 0.9.
    // Results stay within 0.5 to 4.
    int32_t width, height;
  } const cases[] = {
      {75, 1.0, 0.75f, 960, 540},  {40, 1.0, 0.5f, 640, 360},  {100, 8.0, 4.0f, 5120, 2880},
      {100, 1.0, 1.0f, 1280, 720}, {75, 0.25, 0.5f, 640, 360}, {60, 1.5, 1.5f, 1920, 1080},
  };
  for (const Case& c : cases) {
    FLAGS_kx_render_scale = c.percent;
    FLAGS_kx_native_render_scale = c.native_scale;
    const auto render = Resolve().render;
    EXPECT_EQ(render.render_scale, c.scale) << c.percent << " " << c.native_scale;
    EXPECT_EQ(render.width, c.width);
    EXPECT_EQ(render.height, c.height);
  }
  // Only the last case has scale 1.5, so its line appears once. The anisotropy is read from the
  // flag to keep the text independent of its default.
  EXPECT_EQ(Count("native: render scale 1.5 (1920x1080), shadow scale 1, msaa 1, anisotropy " +
                  std::to_string(FLAGS_kx_native_anisotropic_filtering)),
            1);
}

TEST_F(StartOptionsTest, SampleCountsAndClamps) {
  // Requests between powers of two go down (3 to 2, 5 to 4), those above 8 become 8 and negative
  // ones 0. Zero stays distinct from 1.
  const std::pair<int32_t, int32_t> msaa[] = {{3, 2}, {0, 0}, {16, 8}, {1, 1}, {5, 4}, {-1, 0}, {8, 8}};
  for (auto [requested, samples] : msaa) {
    FLAGS_kx_native_msaa_samples = requested;
    EXPECT_EQ(Resolve().render.msaa_samples, samples) << requested;
  }
  FLAGS_kx_native_bloom_quality = 9;
  FLAGS_kx_native_shadow_scale_mul = 0.1;
  const auto render = Resolve().render;
  EXPECT_EQ(render.bloom_quality, 4.0f);
  EXPECT_EQ(render.shadow_scale_mul, 0.25f);
}

TEST_F(StartOptionsTest, TextureAndBufferTrackingFromTheSwitches) {
  // Buffer tracking is expected only where the texture mode is kOn and the buffer switch is not
  // "0"; a "1" does not bring it back when the mode is off. An empty tracking value acts like an
  // unset one and follows the bundle, while "ON" is refused because the match is case-sensitive.
  struct Case {
    const char* tracking;  // null: unset
    bool bundle;
    const char* buffer;
    TextureTrackingMode mode;
    bool buffer_tracking;
    bool warned;
  } const cases[] = {
      {nullptr, false, nullptr, TextureTrackingMode::kOff, false, false},
      {nullptr, true, nullptr, TextureTrackingMode::kOn, true, false},
      {"", true, "0", TextureTrackingMode::kOn, false, false},
      {"ON", true, nullptr, TextureTrackingMode::kOff, false, true},
      {"compare", false, nullptr, TextureTrackingMode::kCompare, false, false},
      {"on", false, "", TextureTrackingMode::kOn, true, false},
      {"off", true, "1", TextureTrackingMode::kOff, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracking ? c.tracking : "(unset)");
    // A null column sets nothing, so the previous row's switches have to be removed first.
    g_environment.clear();
    if (c.tracking) g_environment["KX_D3D12_TEXTURE_WRITE_TRACKING"] = c.tracking;
    if (c.buffer) g_environment["KX_NATIVE_BUFFER_TRACKING"] = c.buffer;
    FLAGS_kx_native_cpu_bundle = c.bundle;
    const int warnings_before = Count("native texture tracking: invalid mode; using off");
    const auto options = Resolve();
    EXPECT_EQ(options.texture_tracking, c.mode);
    EXPECT_EQ(options.buffer_tracking, c.buffer_tracking);
    EXPECT_EQ(Count("native texture tracking: invalid mode; using off") - warnings_before, c.warned ? 1 : 0);
  }
}

TEST_F(StartOptionsTest, TheVulkanPacketPathForcesTheD3D12OnlyOptionsOff) {
  // The pass with everything off shows that no warning is logged when there is nothing to ignore.
  // The order matters: the second pass leaves the flags on for the Direct3D 12 half below.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    FLAGS_kx_native_cpu_bundle = on;
    FLAGS_kx_native_stacked_resolves = on;
    FLAGS_kx_native_temporal_probe = on;
    FLAGS_kx_native_camera_candidate_probe = on;
    FLAGS_kx_native_buffer_srv_cache = on ? 100 : 0;
    g_environment["KX_NATIVE_PM4_READ_PROFILE"] = "1";
    const int srv_before = Count("native: kx_native_buffer_srv_cache is D3D12-only; ignored for Vulkan capture");
    const int stacked_before = Count("native: kx_native_stacked_resolves is D3D12-only; ignored for Vulkan capture");
    const auto options = Resolve(RecordingBackend::kVulkanPackets, /*profiling=*/true);
    EXPECT_FALSE(options.bundle_in_force);
    EXPECT_FALSE(options.render.stacked_resolves);
    EXPECT_FALSE(options.temporal_probe);
    EXPECT_FALSE(options.camera_candidate_probe);
    EXPECT_FALSE(options.live_read_profiling);
    EXPECT_EQ(options.bundle.buffer_srv_cache_capacity, 0);
    EXPECT_EQ(Count("native: kx_native_buffer_srv_cache is D3D12-only; ignored for Vulkan capture") - srv_before,
              on ? 1 : 0);
    EXPECT_EQ(Count("native: kx_native_stacked_resolves is D3D12-only; ignored for Vulkan capture") - stacked_before,
              on ? 1 : 0);
  }
  // The same settings on Direct3D 12.
  const auto options = Resolve(RecordingBackend::kD3D12, /*profiling=*/true);
  EXPECT_TRUE(options.bundle_in_force);
  EXPECT_TRUE(options.render.stacked_resolves);
  EXPECT_TRUE(options.camera_candidate_probe);
  EXPECT_TRUE(options.live_read_profiling);
  // The requested capacity of 100 becomes 4096, and the bundle's log line carries the resolved
  // number.
  EXPECT_EQ(options.bundle.buffer_srv_cache_capacity, 4096);
  // A total of one over the whole test also shows that the two Vulkan passes did not log the probe
  // as enabled.
  EXPECT_EQ(Count("native camera candidate probe: enabled (VS 2C45BFFE76D77398 c0; diagnostics only)"), 1);
  EXPECT_EQ(Count("native CPU bundle: requested=true selected=true tracking=true bounded_reads=true "
                  "shared_staging=true resolve_identity=true buffer_srvs=4096"),
            1);
}

TEST_F(StartOptionsTest, PassesWithoutARenderPassRoleAreTurnedOffWithAWarning) {
  FLAGS_kx_native_ambient_occlusion = true;
  FLAGS_kx_native_soft_particles = true;
  // A refused shadow quality falls back to 1, not to 0 as a switch would.
  FLAGS_kx_native_shadow_quality = 3;
  const auto render = Resolve().render;
  EXPECT_FALSE(render.ambient_occlusion);
  EXPECT_FALSE(render.soft_particles);
  EXPECT_EQ(render.shadow_quality, 1.0f);
  EXPECT_EQ(Count("native: kx_native_ambient_occlusion needs a render pass role missing from game_profile; disabled"),
            1);
  EXPECT_EQ(Count("native: kx_native_soft_particles needs a render pass role missing from game_profile; disabled"), 1);
  EXPECT_EQ(Count("native: kx_native_shadow_quality needs the shadow pass role; disabled"), 1);
}

TEST_F(StartOptionsTest, NativeProfilingIsAnyOfItsSwitches) {
  EXPECT_FALSE(aerolith::native::NativeProfilingSwitch(&FakeEnvironment));
  // A value of "0" counts as off. The later "yes" turns profiling on while this switch is still
  // "0", so one switch is enough.
  g_environment["KX_VULKAN_PROFILE"] = "0";
  EXPECT_FALSE(aerolith::native::NativeProfilingSwitch(&FakeEnvironment));
  g_environment["KX_D3D12_TEXTURE_TRACKING_TIMING"] = "yes";
  EXPECT_TRUE(aerolith::native::NativeProfilingSwitch(&FakeEnvironment));
}

}  // namespace
