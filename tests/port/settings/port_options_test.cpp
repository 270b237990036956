// The native API text and the check of the native API against the settings the Vulkan path cannot run yet.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "port_options.h"

namespace {

using aerolith::NativeApi;
using aerolith::NativeApiSettings;

// Exercises ParseNativeApi and ValidateNativeApiSettings directly, with no window, device or
// program start. The parser is checked for what it does to both output arguments: success sets the
// API and clears the message, while failure sets the message and leaves the API alone. The
// settings check is driven by a table whose rows give an API, two availability flags, a change to
// default settings and the expected message. Acceptance is not listed separately in a row, because
// an empty message stands for it.
TEST(ParseNativeApi, TakesExactlyTheTwoNames) {
  NativeApi api = NativeApi::kVulkan;
  std::string error = "an old message";
  EXPECT_TRUE(aerolith::ParseNativeApi("d3d12", api, error));
  EXPECT_EQ(api, NativeApi::kD3D12);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(aerolith::ParseNativeApi("vulkan", api, error));
  EXPECT_EQ(api, NativeApi::kVulkan);

  // Matching is exact: there is no case folding and no trimming, so "vulkan " with its trailing
  // space and "d3d12" with a newline are refused like the empty text.
  for (const char* text : {"D3D12", "Vulkan", " vulkan", "vulkan ", "", "d3d12\n"}) {
    // Set again for each text, so that a value changed by one refused text cannot carry over into
    // the next check.
    api = NativeApi::kD3D12;
    EXPECT_FALSE(aerolith::ParseNativeApi(text, api, error)) << '"' << text << '"';
    EXPECT_EQ(error, "Invalid kx_native_api: expected d3d12 or vulkan");
    EXPECT_EQ(api, NativeApi::kD3D12) << "the value must stay as it was";
  }
}

// One row of the table below. The change is applied to freshly defaulted settings, so a row states
// only how it differs from them.
struct ValidationCase {
  const char* what;
  NativeApi api;
  bool vulkan_available;
  bool frame_generation_available;
  std::function<void(NativeApiSettings&)> change;
  const char* error;  // empty: accepted
};

// Each case also breaks the rules after the one it expects, so that the order of the rules shows.
TEST(ValidateNativeApiSettings, FirstMatchingRuleDecides) {
  const auto vk = NativeApi::kVulkan;
  // The values are positional and follow the declaration order of NativeApiSettings. A field
  // inserted there shifts them, so this list has to be changed along with the struct.
  const auto all_wrong = [](NativeApiSettings& s) {
    s = {true, true, true, true, true, 0.5, 4, 2, 2, 16};
  };
  // The rows walk down the rules: API, build, FXAA, SSAO, frame generation, A/B, render scale,
  // MSAA, shadows, bloom, anisotropy, foliage. The early rows repair one more field of all_wrong
  // at a time, and later ones break a rule and often the next. NaN has its own row because every
  // ordered comparison with it is false, so a test for "below 1 or above 1" would let it through.
  const ValidationCase cases[] = {
      {"d3d12 ignores the record", NativeApi::kD3D12, false, false, all_wrong, ""},
      {"unknown api", static_cast<NativeApi>(2), true, true, all_wrong, "Invalid native API"},
      {"vulkan not built, defaults", vk, false, false, [](NativeApiSettings&) {},
       "Native Vulkan unavailable: rebuild with KX_VULKAN_GAME=ON and KX_VULKAN_FOUNDATION=ON"},
      {"vulkan not built", vk, false, false, all_wrong,
       "Native Vulkan unavailable: rebuild with KX_VULKAN_GAME=ON and KX_VULKAN_FOUNDATION=ON"},
      {"fxaa before ssao", vk, true, false, all_wrong, "Native Vulkan does not yet support FXAA (kx_native_fxaa)"},
      {"ssao", vk, true, false, [&](NativeApiSettings& s) { all_wrong(s), s.fxaa = false; },
       "Native Vulkan does not yet support SSAO (kx_native_ambient_occlusion)"},
      {"frame generation unavailable", vk, true, false,
       [&](NativeApiSettings& s) { all_wrong(s), s.fxaa = s.ambient_occlusion = false; },
       "Native Vulkan frame generation unavailable: rebuild with KX_LSFG=ON"},
      {"frame generation available passes to a/b", vk, true, true,
       [&](NativeApiSettings& s) { all_wrong(s), s.fxaa = s.ambient_occlusion = false; },
       "Native Vulkan cannot use the Xenos A/B presenter"},
      {"frame generation available, rest accepted", vk, true, true,
       [](NativeApiSettings& s) { s.frame_generation = true; }, ""},
      {"render scale 0.5", vk, true, true,
       [&](NativeApiSettings& s) { all_wrong(s), s.fxaa = s.ambient_occlusion = s.ab_mode = false; },
       "Native Vulkan currently requires kx_native_render_scale=1"},
      {"render scale 2", vk, true, false, [](NativeApiSettings& s) { s.render_scale = 2.0; },
       "Native Vulkan currently requires kx_native_render_scale=1"},
      {"render scale NaN", vk, true, false, [](NativeApiSettings& s) { s.render_scale = std::nan(""); },
       "Native Vulkan currently requires kx_native_render_scale=1"},
      {"msaa", vk, true, false, [](NativeApiSettings& s) { s.msaa_samples = 0, s.shadow_quality = 2; },
       "Native Vulkan currently requires kx_native_msaa_samples=1"},
      {"shadow quality", vk, true, false, [](NativeApiSettings& s) { s.shadow_quality = 2, s.bloom_quality = 2; },
       "Native Vulkan currently requires kx_native_shadow_quality=1"},
      {"bloom quality", vk, true, false,
       [](NativeApiSettings& s) { s.bloom_quality = 4, s.anisotropic_filtering = 16; },
       "Native Vulkan currently requires kx_native_bloom_quality=1"},
      {"anisotropic 16", vk, true, false,
       [](NativeApiSettings& s) { s.anisotropic_filtering = 16, s.foliage_antialiasing = true; },
       "Native Vulkan currently requires guest anisotropic filtering (kx_native_anisotropic_filtering=-1)"},
      {"anisotropic 0", vk, true, false, [](NativeApiSettings& s) { s.anisotropic_filtering = 0; },
       "Native Vulkan currently requires guest anisotropic filtering (kx_native_anisotropic_filtering=-1)"},
      {"foliage", vk, true, false, [](NativeApiSettings& s) { s.foliage_antialiasing = true; },
       "Native Vulkan does not yet support kx_native_foliage_antialiasing"},
      {"accepted values", vk, true, false, [](NativeApiSettings&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NativeApiSettings settings;
    c.change(settings);
    // Starts non-empty, so an accepted row passes only if the check clears the message itself.
    std::string error = "stale";
    const bool accepted =
        aerolith::ValidateNativeApiSettings(c.api, c.vulkan_available, settings, error, c.frame_generation_available);
    EXPECT_EQ(error, c.error);
    // Ties the result to the message: true goes with an empty expected text, false with any other.
    EXPECT_EQ(accepted, std::string(c.error).empty());
  }
}

}  // namespace
