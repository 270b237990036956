// The depth resolve and EDRAM alias helper on the software device under the validation layer: its compute jobs
// recorded into a submission, the destinations read back.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "graphics/vulkan/depth_resolve_helper.h"
#include "render_test_support.h"

namespace aerolith::graphics::vulkan {
namespace {

// Clears small colour and depth targets, runs DepthResolveHelper's compute jobs on them and
// compares the resulting bytes with values worked out by hand. Submit frames that work: it opens
// one serial on both stores, runs the callback, waits for the device and retires the serial.
// Clears and helper calls belong inside such a callback, while Read comes after it and takes a new
// serial of its own. The tracker is shared by the target store, the helper calls and the readback,
// so they all work from one record of image state.
SurfaceDesc Colour(uint64_t identity, uint32_t format, uint32_t base, uint32_t width = 16, uint32_t height = 8) {
  return {identity, 0, width, height, base, format, 0, 4, 0};
}
SurfaceDesc Depth(uint64_t identity, uint32_t width = 16, uint32_t height = 8) {
  return {identity, 1, width, height, 100, 0, 0, 4, 0};
}

class DepthResolve : public testing::VulkanDeviceTest {
 protected:
  void SetUp() override {
    VulkanDeviceTest::SetUp();
    // A skip or fatal failure in the base SetUp doesn't unwind into this method, so it has to be
    // tested before ctx() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tracker = std::make_unique<ImageTracker>(ctx().dispatch);
    resources = std::make_unique<ResourceStore>(ctx());
    targets = std::make_unique<TargetStore>(ctx(), *tracker);
    helper = std::make_unique<DepthResolveHelper>(ctx());
    Error error;
    ASSERT_TRUE(helper->Initialize(error, true)) << error.message;
    // A second call must fail with its own message and leave the first initialisation usable,
    // since the tests go on with this same helper.
    EXPECT_FALSE(helper->Initialize(error, true));
    EXPECT_EQ(error.message, "Helper already initialized");
  }
  void TearDown() override {
    // The target store was built on *tracker, so it goes before the tracker, and all four go
    // before the base class tears down the device they were made from.
    helper.reset();
    targets.reset();
    resources.reset();
    tracker.reset();
    VulkanDeviceTest::TearDown();
  }
  // Records `work` into a submission of the stores, runs it and waits.
  void Submit(const std::function<void(VkCommandBuffer)>& work) {
    VkCommandBuffer cmd = device->Begin();
    Error error;
    // The serial rises before use, so the first submission is 1. Read raises the same counter,
    // which keeps a readback from sharing a serial with a submission.
    ++serial;
    ASSERT_TRUE(resources->BeginSubmission(cmd, serial, error)) << error.message;
    ASSERT_TRUE(targets->BeginSubmission(cmd, serial, error)) << error.message;
    // A failed ASSERT inside `work` leaves only the lambda; the command buffer is still submitted
    // and the serial still retired.
    work(cmd);
    device->SubmitAndWait();
    // Retiring follows the wait because it tells the helper and both stores that the device has
    // finished with this serial.
    helper->Retire(serial);
    resources->Retire(serial);
    targets->Retire(serial);
  }
  uint64_t Target(const SurfaceDesc& desc) {
    Error error;
    const uint64_t id = targets->CreateTarget(desc, error);
    EXPECT_NE(id, 0u) << error.message;
    return id;
  }
  void ClearColour(const SurfaceDesc& desc, std::array<float, 4> colour) {
    // No command buffer is passed: the clear goes into the one given to targets->BeginSubmission,
    // so this is only usable inside Submit.
    ClearPacket clear;
    clear.flags = 1;
    clear.color = colour;
    clear.colorTargets[0] = desc;
    Error error;
    ASSERT_TRUE(targets->ClearTargets(clear, error)) << error.message;
  }
  std::vector<uint8_t> Read(VkImage image, uint32_t width, uint32_t height, uint32_t bytes) {
    // The readback gets a store of its own, so its serial and buffers never enter the fixture's
    // `resources`.
    ResourceStore readback(ctx());
    return testing::ReadImage(*device, readback, *tracker, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                              width, height, bytes, ++serial);
  }
  VkImage TargetImage(uint64_t id) {
    Error error;
    auto target = targets->FindTarget(id, error);
    EXPECT_TRUE(target) << error.message;
    // An unknown id is a non-fatal failure, so a null handle is returned in place of a dereference
    // of an empty result.
    return target ? target->image : VK_NULL_HANDLE;
  }

  std::unique_ptr<ImageTracker> tracker;
  std::unique_ptr<ResourceStore> resources;
  std::unique_ptr<TargetStore> targets;
  std::unique_ptr<DepthResolveHelper> helper;
  uint64_t serial = 0;
};

TEST_F(DepthResolve, AD24S8TargetBecomesAFloatDepthPlaneAndAStencilPlane) {
  const uint64_t source = Target(Depth(1));
  DepthResolveDescription job;
  job.kind = 2;
  job.sourceTarget = source;
  job.depthDestination = 501;
  job.depthFormat = VK_FORMAT_R32_SFLOAT;
  job.extent = {12, 6, 1};
  job.width = 12;
  job.height = 6;
  // The 12x6 region starts at (2, 1) and ends at (14, 7), inside the 16x8 source.
  job.originX = 2;
  job.originY = 1;
  Submit([&](VkCommandBuffer cmd) {
    ClearPacket clear;
    clear.flags = 0x30;
    clear.depth = 0.25f;
    clear.stencil = 0x5A;
    clear.depthTarget = Depth(1);
    Error error;
    ASSERT_TRUE(targets->ClearTargets(clear, error)) << error.message;
    ASSERT_TRUE(helper->ResolveDepth(cmd, job, 502, *targets, *resources, *tracker, error)) << error.message;
  });
  // Nothing here uploads 501 or 502, so finding them shows that ResolveDepth itself put both
  // destinations into the store.
  const auto* depth = resources->FindTexture(501);
  const auto* stencil = resources->FindTexture(502);
  ASSERT_TRUE(depth && stencil);
  const std::vector<uint8_t> d = Read((*depth)->image, 12, 6, 4);
  const std::vector<uint8_t> s = Read((*stencil)->image, 12, 6, 4);
  ASSERT_EQ(d.size(), 12u * 6 * 4);
  // 0.25 through 24-bit normalised depth.
  const float stored = float(double(std::lround(0.25 * 16777215.0)) / 16777215.0);
  for (size_t i = 0; i < d.size(); i += 4) {
    float value;
    std::memcpy(&value, &d[i], 4);
    // 0.25 * 16777215 = 4194303.75 rounds to 4194304, which divided by 16777215 is about
    // 0.250000015. The tolerance of 1e-7 spans roughly three float steps at this size.
    ASSERT_NEAR(value, stored, 1e-7) << i / 4;
    // The stencil plane is also read at 4 bytes a texel, so the same offset serves both planes and
    // the stencil value is the first byte of its texel.
    ASSERT_EQ(s[i], 0x5A) << i / 4;
  }
}

TEST_F(DepthResolve, RefusalsComeBeforeAnythingIsRecorded) {
  const uint64_t colour = Target(Colour(2, 0, 0));
  const uint64_t depth = Target(Depth(1));
  struct Case {
    const char* name;
    // The stencil destination is a separate argument of ResolveDepth and not part of the job, so a
    // case gets a reference to each.
    std::function<void(DepthResolveDescription&, uint64_t&)> change;
    const char* message;
  };
  // Each case breaks one thing in a valid 16x8 job. The mip case, for example, picks mip 1 of a
  // 16x8 destination, which is 8x4 and too small for the unchanged 16x8 region.
  const Case cases[] = {
      {"not depth", [](DepthResolveDescription& j, uint64_t&) { j.kind = 1; },
       "Invalid depth resolve operation or destinations"},
      {"stencil into the depth texture", [](DepthResolveDescription& j, uint64_t& s) { s = j.depthDestination; },
       "Invalid depth resolve operation or destinations"},
      {"empty", [](DepthResolveDescription& j, uint64_t&) { j.width = 0; },
       "Depth resolve dispatch exceeds device limits"},
      {"too many groups", [](DepthResolveDescription& j, uint64_t&) { j.width = 0x7FFFFFFF, j.height = 1; },
       "Depth resolve dispatch exceeds device limits"},
      {"larger than the destination's mip", [](DepthResolveDescription& j, uint64_t&) { j.mip = 1, j.mips = 2; },
       "Invalid depth resolve operation or destinations"},
      {"colour source", [&](DepthResolveDescription& j, uint64_t&) { j.sourceTarget = colour; },
       "Depth source must be D24S8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Submit([&](VkCommandBuffer cmd) {
      // The job is built afresh each time, so one case's change can't carry over into the next.
      DepthResolveDescription job;
      job.kind = 2;
      job.sourceTarget = depth;
      job.depthDestination = 601;
      job.depthFormat = VK_FORMAT_R32_SFLOAT;
      job.extent = {16, 8, 1};
      job.width = 16;
      job.height = 8;
      uint64_t stencilId = 0;
      c.change(job, stencilId);
      Error error;
      EXPECT_FALSE(helper->ResolveDepth(cmd, job, stencilId, *targets, *resources, *tracker, error));
      EXPECT_EQ(error.operation, "Depth resolve");
      EXPECT_EQ(error.code, -3);
      EXPECT_EQ(error.message, c.message);
    });
  }
  DepthResolveDescription skipped;
  skipped.skip = true;
  Error error;
  // A skipped job succeeds with a null command buffer, no source and no open submission, so the
  // skip has to be honoured before any of them is looked at.
  EXPECT_TRUE(helper->ResolveDepth(VK_NULL_HANDLE, skipped, 0, *targets, *resources, *tracker, error));
}

TEST_F(DepthResolve, AliasCopiesRepackAndTheOtherKindsClear) {
  // The same EDRAM tile seen as 8:8:8:8 and as 2:10:10:10, and as 16:16:16:16 float and 8:8:8:8 elsewhere.
  const SurfaceDesc rgba8 = Colour(10, 0, 0), rgb10 = Colour(11, 2, 0), half = Colour(12, 12, 40),
                    other = Colour(13, 0, 40), fixed16 = Colour(14, 4, 80), small = Colour(15, 0, 120, 8, 8);
  const uint64_t rgba8Id = Target(rgba8), rgb10Id = Target(rgb10), halfId = Target(half), otherId = Target(other),
                 fixed16Id = Target(fixed16), smallId = Target(small);
  Submit([&](VkCommandBuffer cmd) {
    ClearColour(rgba8, {1.0f, 0.0f, 1.0f, 1.0f});
    ClearColour(fixed16, {0.5f, 0.5f, 0.0f, 0.0f});
    ClearColour(small, {1.0f, 1.0f, 1.0f, 1.0f});
    Error error;
    // The destination comes first and the source sits inside the braces. Both targets start at
    // EDRAM base 0, and the clear above is recorded earlier in the same command buffer, so the
    // copy sees its colour.
    ASSERT_TRUE(helper->ApplyAlias(cmd, rgb10Id, {2, rgba8Id, false}, *targets, *resources, *tracker, error, 0))
        << error.message;
  });
  const std::vector<uint8_t> packed = Read(TargetImage(rgb10Id), 16, 8, 4);
  for (size_t i = 0; i < packed.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, &packed[i], 4);
    // Red 1 fills bits 0-9, green 0 leaves bits 10-19 empty, blue 1 fills bits 20-29 and alpha 1
    // the top two, giving 0xFFF003FF.
    ASSERT_EQ(word, 0x3FFu | (0x3FFu << 20) | (3u << 30)) << std::hex << word;
  }
  // Opaque black for 8:8:8:8 seen as 16:16:16:16 float when the option asks; a mismatched pair clears only when
  // asked, and targets of different sizes never copy.
  Submit([&](VkCommandBuffer cmd) {
    Error error;
    ASSERT_TRUE(helper->ApplyAlias(cmd, halfId, {2, otherId, false}, *targets, *resources, *tracker, error, 1));
    // Leaving the destination alone is still a success, so only the later checks tell a refused
    // pair from a written one.
    ASSERT_TRUE(helper->ApplyAlias(cmd, rgba8Id, {2, fixed16Id, false}, *targets, *resources, *tracker, error, 0));
    // The alpha travels as float bits in the upper half of the option word; the lower half stays
    // zero, unlike the option of 1 used for opaque black.
    const uint64_t alpha = uint64_t(std::bit_cast<uint32_t>(0.5f)) << 32;
    ASSERT_TRUE(helper->ApplyAlias(cmd, otherId, {2, fixed16Id, true}, *targets, *resources, *tracker, error, alpha));
    ASSERT_TRUE(helper->ApplyAlias(cmd, smallId, {2, rgba8Id, false}, *targets, *resources, *tracker, error, 0));
  });
  // Every target the helper wrote counts as used in this submission, the ones it left alone do not.
  for (const auto& [id, written] : {std::pair{halfId, true}, {otherId, true}, {rgba8Id, false}, {smallId, false}}) {
    Error error;
    // rgba8 and small were cleared in the previous submission, so a false here also relies on
    // BeginSubmission resetting the mark.
    EXPECT_EQ(targets->FindTarget(id, error)->usedThisFrame, written) << id;
  }
  const std::vector<uint8_t> black = Read(TargetImage(halfId), 16, 8, 8);
  // 1.0 as a 16-bit float.
  const uint16_t one = 0x3C00;
  for (size_t i = 0; i < black.size(); i += 8) {
    uint16_t h[4];
    std::memcpy(h, &black[i], 8);
    ASSERT_TRUE(h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == one) << i / 8;
  }
  const std::vector<uint8_t> kept = Read(TargetImage(rgba8Id), 16, 8, 4);
  EXPECT_EQ(kept[0], 255);  // no packing kind for 16:16 fixed: untouched without the flag
  EXPECT_EQ(kept[1], 0);
  const std::vector<uint8_t> cleared = Read(TargetImage(otherId), 16, 8, 4);
  // The source was cleared to red 0.5, so a zero red shows that the target was cleared and not
  // filled from the source.
  EXPECT_EQ(cleared[0], 0);
  // 0.5 * 255 = 127.5, stored as 128.
  EXPECT_EQ(cleared[3], 128);  // the option word's alpha
  const std::vector<uint8_t> untouched = Read(TargetImage(smallId), 8, 8, 4);
  // Still the white of its own clear: an 8x8 target takes nothing from a 16x8 one.
  EXPECT_EQ(untouched[0], 255);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
