// Fixed-function state: the viewport's clamp and render scale, the scissor switch, and that an unchanged state makes
// no command-list calls (counted on a wrapper that forwards every call to a real list on lavapipe), until the
// bindings are lost.
#include "native_renderer/d3d12/fixed_function_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "d3d12_test_device.h"

namespace aerolith::native {
namespace {

// The fixture feeds FixedFunctionState from a zeroed block of guest memory: tests write big-endian
// words at kDevice plus an offset, call Apply, and read from CountingDynamicState how many of the
// four kinds of call came out. Counts add up within a test, so each expectation builds on the
// Apply calls before it. DrawViewport is tested apart from this, on plain values and without a
// device.
constexpr uint32_t kDevice = 0x1000;

// Counts each call and forwards it to the real list.
class CountingDynamicState final : public DynamicStateCalls {
 public:
  explicit CountingDynamicState(ID3D12GraphicsCommandList* list) : list_(list) {}
  void SetViewport(const D3D12_VIEWPORT& v) override { ++viewports, list_.SetViewport(v); }
  void SetScissor(const D3D12_RECT& r) override { ++scissors, list_.SetScissor(r); }
  void SetStencilRef(uint32_t ref) override { ++stencil_refs, list_.SetStencilRef(ref); }
  void SetBlendFactor(const float f[4]) override { ++blend_factors, list_.SetBlendFactor(f); }
  int total() const { return viewports + scissors + stencil_refs + blend_factors; }
  int viewports = 0, scissors = 0, stencil_refs = 0, blend_factors = 0;

 private:
  CommandListDynamicState list_;
};

class FixedFunctionTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    // Points into guest_'s storage, so the vector must not be resized while in_ is in use.
    in_.guest_base = guest_.data();
    in_.device = kDevice;
    SetViewport(0, 0, 640, 360);
  }
  // Stores v high byte first, whatever the host's byte order: 0x00FFFF05 goes in as 00 FF FF 05.
  // All four bytes must fall within the 0xF000 bytes that follow kDevice in guest_.
  void Be32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) guest_[kDevice + at + i] = uint8_t(v >> (24 - 8 * i));
  }
  void SetViewport(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    Be32(0x3058, x), Be32(0x305C, y), Be32(0x3060, w), Be32(0x3064, h);
    Be32(0x306C, std::bit_cast<uint32_t>(1.0f));
  }

  std::vector<uint8_t> guest_ = std::vector<uint8_t>(0x10000, 0);
  FixedFunctionInputs in_;
  FixedFunctionState state_;
};

TEST_F(FixedFunctionTest, AnUnchangedStateMakesNoCallsUntilTheBindingsAreLost) {
  CountingDynamicState calls(list.Get());
  state_.Apply(in_, calls);
  // Nothing has been sent yet, so the first Apply makes one call of each kind.
  EXPECT_EQ(calls.total(), 4);
  state_.Apply(in_, calls);
  EXPECT_EQ(calls.total(), 4);
  Be32(0x2880, 0x00FFFF05);  // a new stencil reference
  state_.Apply(in_, calls);
  EXPECT_EQ(calls.stencil_refs, 2);
  EXPECT_EQ(calls.total(), 5);
  // Only bits 8 to 15 change, from FF to 00; the low byte with the reference is still 05.
  Be32(0x2880, 0x00FF0005);  // the masks changed, the reference did not
  state_.Apply(in_, calls);
  EXPECT_EQ(calls.total(), 5);
  Be32(0x2864, std::bit_cast<uint32_t>(0.5f));
  SetViewport(0, 0, 640, 361);
  state_.Apply(in_, calls);
  EXPECT_EQ(calls.blend_factors, 2);
  EXPECT_EQ(calls.viewports, 2);
  EXPECT_EQ(calls.total(), 7);
  // After this the same values count as unsent, so all four calls are made again: 7 + 4 = 11.
  state_.Invalidate();
  state_.Apply(in_, calls);
  EXPECT_EQ(calls.total(), 11);
  ExecuteAndWait();
}

TEST(FixedFunctionViewport, ClampAndScaleTables) {
  const struct {
    const char* name;
    graphics::guest::Viewport guest;
    bool vte;
    float clamp_w, clamp_h, scale;
    // The clamp works on the right edge, not on the width alone: at x 100 a 512 wide surface
    // leaves 412 of 600. In the scaled case the left edge 1.5 becomes 2 and the right edge stays
    // at 4 * 1.5 = 6, which gives width 4.
    float x, y, w, h;
  } cases[] = {
      {"inside", {10, 20, 100, 50, 0, 1}, false, 1280, 720, 1.0f, 10, 20, 100, 50},
      {"clamped to 1280 x 720 without a surface", {0, 0, 2000, 1000, 0, 1}, false, 1280, 720, 1.0f, 0, 0, 1280, 720},
      {"clamped to the surface", {100, 0, 600, 300, 0, 1}, false, 512, 256, 1.0f, 100, 0, 412, 256},
      {"not clamped with VTE bit 0", {0, 0, 2000, 1000, 0, 1}, true, 1280, 720, 1.0f, 0, 0, 2000, 1000},
      {"an invalid size takes 1280 x 720", {5, 5, 0, 9000, 0, 1}, false, 1280, 720, 1.0f, 0, 0, 1280, 720},
      {"scale 1.5: x 1 width 3 becomes x 2 width 4", {1, 1, 3, 3, 0, 1}, false, 1280, 720, 1.5f, 2, 2, 4, 4},
  };
  for (const auto& c : cases) {
    const D3D12_VIEWPORT v = DrawViewport(c.guest, c.vte, c.clamp_w, c.clamp_h, c.scale);
    EXPECT_EQ(v.TopLeftX, c.x) << c.name;
    EXPECT_EQ(v.TopLeftY, c.y) << c.name;
    EXPECT_EQ(v.Width, c.w) << c.name;
    EXPECT_EQ(v.Height, c.h) << c.name;
  }
}

TEST_F(FixedFunctionTest, TheScissorFollowsTheSettingAndTiling) {
  CountingDynamicState calls(list.Get());
  in_.scissor_registers = {0x80000000u | (2u << 16) | 1u, (10u << 16) | 20u, 0, 0, 0};  // TL (1, 2), BR (20, 10)
  state_.Apply(in_, calls);
  EXPECT_EQ(state_.scissor().left, 1);
  EXPECT_EQ(state_.scissor().bottom, 10);
  in_.scissor_enabled = false;
  state_.Apply(in_, calls);
  EXPECT_EQ(state_.scissor().right, 16384);
  in_.scissor_enabled = true;
  in_.tiling_active = true;
  // The setting is on again, yet tiling alone keeps the rectangle open to 16384.
  state_.Apply(in_, calls);
  EXPECT_EQ(state_.scissor().bottom, 16384);
  EXPECT_EQ(calls.scissors, 2);  // off and tiling give the same rectangle
  ExecuteAndWait();
}

}  // namespace
}  // namespace aerolith::native
