// The ground the level-of-detail and visibility rewrite tests share: guest memory holding the game's constants
// (c0 = 0, c1 = 1, k0 = the largest float, the light-space merge {u0.x, u1.y, u0.z, u0.w}), a sink for the "core"
// lines, and the rewrites back in their native mode on the game's own code after each test. The host control word
// is restored too, since the rewrites and the game's code set the flush mode.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"

namespace aerolith::native::testing_support {

class RewriteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_csr_ = _mm_getcsr();
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    PutF(kGameFloatC0, 0.0f);
    PutF(kGameFloatC1, 1.0f);
    PutF(kGameFloatK0, std::numeric_limits<float>::max());
    const uint8_t merge[16] = {0, 1, 2, 3, 0x14, 0x15, 0x16, 0x17, 8, 9, 10, 11, 12, 13, 14, 15};
    std::memcpy(base_ + kLightMergeControl, merge, 16);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  void TearDown() override {
    ziv::RemoveSink(sink_);
    namespace seam = guest_rewrites_testing;
    seam::SetFrustumCullMode(RewriteMode::kNative);
    seam::SetFrustumCullGameCode(nullptr);
    seam::SetLightTestMode(RewriteMode::kNative);
    seam::SetLightTestGameCode(nullptr);
    seam::SetInstanceLodMode(RewriteMode::kNative);
    seam::SetInstanceLodGameCode(nullptr);
    seam::SetObjectLodMode(RewriteMode::kNative);
    seam::SetObjectLodGameCode(nullptr);
    _mm_setcsr(saved_csr_);
  }

  // The lines logged in the "core" category so far.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }
  void Put32(uint32_t a, uint32_t v) { ppc_store_u32(base_, a, v); }
  uint32_t Get32(uint32_t a) { return ppc_load_u32(base_, a); }
  void PutF(uint32_t a, float v) { Put32(a, std::bit_cast<uint32_t>(v)); }
  float GetF(uint32_t a) { return std::bit_cast<float>(Get32(a)); }
  void PutV(uint32_t a, float x, float y, float z, float w) {
    PutF(a, x);
    PutF(a + 4, y);
    PutF(a + 8, z);
    PutF(a + 12, w);
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
  unsigned saved_csr_ = 0;
};

}  // namespace aerolith::native::testing_support
