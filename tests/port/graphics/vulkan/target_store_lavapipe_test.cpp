// Render targets, passes and guest clears on the software device, read back, under the validation layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "graphics/vulkan/target_store.h"
#include "render_test_support.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::VulkanDeviceTest;

// The second field marks a depth surface, 0 here and 1 in Depth. Each surface spans four EDRAM
// tiles from `base`, which the tile ranges in the aliasing tests rely on: base 10 covers tiles 10
// to 13.
SurfaceDesc Color(uint64_t identity, uint32_t format, uint32_t base = 0, uint32_t size = 8) {
  return {identity, 0, size, size, base, format, 0, 4, 0};
}
// The default base of 100 keeps depth clear of a colour surface at base 0, so a draw using both
// defaults has no overlap between them.
SurfaceDesc Depth(uint64_t identity, uint32_t base = 100, uint32_t size = 8) { return {identity, 1, size, size, base, 0, 0, 4, 0}; }

TEST(PlanAttachments, SlotsExtentAndRefusals) {
  Error error;
  DrawPacket p;
  p.colorTargets[1] = Color(2, 0);
  p.colorTargets[0] = Color(1, 3, 0, 16);
  AttachmentPlan plan = PlanAttachments(p, error, 0);
  EXPECT_EQ(plan.colorSlotCount, 1u);  // slot 1 has no write mask bits
  EXPECT_EQ(plan.color[0].format, 12u);
  // The write mask has four bits for each slot, so 0x10 is the lowest bit of slot 1. One bit is
  // enough to make the slot count, and the count rises to 2.
  p.colorWriteMask = 0x10;
  p.depthTarget = Depth(3, 100, 8);
  plan = PlanAttachments(p, error, 0);
  EXPECT_EQ(plan.colorSlotCount, 2u);
  EXPECT_EQ(plan.depth.width, 16u);  // raised to colour slot 0
  EXPECT_EQ(plan.width, 8u);         // the minimum of the bound slots
  DrawPacket only2;
  only2.colorTargets[2] = Color(5, 0);
  // 0xF00 covers slot 2 alone. The count is the highest used slot plus one, so it is 3, and the
  // slots below stay as gaps with identity 0.
  only2.colorWriteMask = 0xF00;
  plan = PlanAttachments(only2, error, 0);
  EXPECT_EQ(plan.colorSlotCount, 3u);
  EXPECT_EQ(plan.color[0].identity, 0u);
  DrawPacket raised;
  raised.colorTargets[0] = Color(1, 0);
  raised.raiseToMinimumExtent = 1;
  // The minimum extent is packed with the width in the low 32 bits and the height in the high 32
  // bits, so the 8x8 surface gives a 64x32 plan.
  plan = PlanAttachments(raised, error, uint64_t(64) | (uint64_t(32) << 32));
  EXPECT_EQ(plan.width, 64u);
  EXPECT_EQ(plan.height, 32u);
  // A draw with no targets sets the error but still returns a plan, whose sample count is 1.
  plan = PlanAttachments(DrawPacket{}, error, 0);
  EXPECT_EQ(error.message, "Draw has no color or depth target");
  EXPECT_EQ(plan.samples, 1u);
  DrawPacket huge;
  huge.colorTargets[0] = Color(1, 0, 0, 8193);
  PlanAttachments(huge, error, 0);
  EXPECT_EQ(error.message, "Invalid guest surface dimensions");
}

class TargetStoreTest : public VulkanDeviceTest {
 protected:
  // Raised for each submission and each read-back in the clear test, so no two of them share a
  // number.
  uint64_t serial = 0;
};

// The device's dispatch table with image barriers counted on their way to the device.
PFN_vkCmdPipelineBarrier gPipelineBarrier = nullptr;
// Counts image barriers rather than calls: a call that carries only memory or buffer barriers adds
// 0.
uint32_t gImageBarriers = 0;
void VKAPI_CALL CountedPipelineBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags flags,
                                       uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                       const VkBufferMemoryBarrier* buffers, uint32_t imageCount, const VkImageMemoryBarrier* images) {
  gImageBarriers += imageCount;
  gPipelineBarrier(cmd, src, dst, flags, memoryCount, memory, bufferCount, buffers, imageCount, images);
}
// Remembers the real function, zeroes the counter and returns a changed copy, leaving the
// context's own table as it was. Only code that is given the copy is counted. The state is global
// because the Vulkan function has no user pointer, so one table can be counted at a time.
DispatchTable CountingBarriers(const DispatchTable& dispatch) {
  gPipelineBarrier = dispatch.vkCmdPipelineBarrier;
  gImageBarriers = 0;
  DispatchTable counted = dispatch;
  counted.vkCmdPipelineBarrier = CountedPipelineBarrier;
  return counted;
}

TEST_F(TargetStoreTest, ClearsReadBackIncludingFormat4ScaleAndTheDepthClamp) {
  ImageTracker tracker(ctx().dispatch);
  ResourceStore resources(ctx());
  TargetStore targets(ctx(), tracker);
  Error error;
  struct DepthCase {
    float value;
    uint32_t expected;
  };
  // A NaN depth (guest data) clears to 0, as a NaN converts to a normalised depth value.
  for (DepthCase dc : {DepthCase{1.5f, 0xFFFFFF}, DepthCase{-0.5f, 0}, DepthCase{std::nanf(""), 0}}) {
    ++serial;
    device->Run([&](VkCommandBuffer cmd) {
      ASSERT_TRUE(targets.BeginSubmission(cmd, serial, error)) << error.message;
      ClearPacket clear;
      // The other tests clear colour with 0x1 alone; the two further bits bring in depth and
      // stencil.
      clear.flags = 0x1 | 0x10 | 0x20;
      clear.color = {1.0f, -1.0f, 0.5f, 1.0f};
      clear.depth = dc.value;
      // Wider than the 8-bit stencil plane on purpose: only the low byte, 0xAB, is expected back.
      clear.stencil = 0x1AB;
      clear.colorTargets[0] = Color(10, 4);
      clear.depthTarget = Depth(11);
      ASSERT_TRUE(targets.ClearTargets(clear, error)) << error.message;
    });
    targets.Retire(serial);
    auto color = targets.FindSurfaceTarget(Color(10, 4));
    auto depth = targets.FindSurfaceTarget(Depth(11));
    ASSERT_TRUE(color && depth);
    const auto rg = testing::ReadImage(*device, resources, tracker, color->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, ++serial);
    int16_t texel[2];
    // Texel 9 of an image 8 wide is row 1, column 1, at four bytes for each texel.
    std::memcpy(texel, rg.data() + 4 * 9, 4);
    // The full scale is 32767, and 32767 / 32 is 1023.97, which rounds to 1024.
    EXPECT_EQ(texel[0], 1024);  // 1/32 of full scale
    EXPECT_EQ(texel[1], -1024);
    // The 6 is the depth bit (2) plus the stencil bit (4), as the image has both aspects, while
    // the next argument picks the single aspect to read.
    const auto ds = testing::ReadImage(*device, resources, tracker, depth->image, 6, VK_IMAGE_ASPECT_DEPTH_BIT, 8, 8, 4, ++serial);
    uint32_t d;
    // Texel 63 is the last one, row 7, column 7.
    std::memcpy(&d, ds.data() + 4 * 63, 4);
    // Depth fills the low 24 bits of each copied word and the top 8 are undefined, so they are
    // masked off. A clear to 1.5 is clamped to 1.0 and reads 0xFFFFFF; -0.5 is clamped to 0.
    EXPECT_EQ(d & 0xFFFFFF, dc.expected);
    const auto st = testing::ReadImage(*device, resources, tracker, depth->image, 6, VK_IMAGE_ASPECT_STENCIL_BIT, 8, 8, 1, ++serial);
    EXPECT_EQ(st[5], 0xAB);
  }
}

TEST_F(TargetStoreTest, AliasedClearsRectanglesAndTheCurrentPass) {
  // Declared before the tracker, so the table outlives it. Only barriers recorded through this
  // tracker reach the counter.
  const DispatchTable counted = CountingBarriers(ctx().dispatch);
  ImageTracker tracker(counted);
  ResourceStore resources(ctx());
  TargetStore targets(ctx(), tracker);
  Error error;
  uint64_t other = 0;
  std::shared_ptr<TargetPass> pass;
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
    // The identities differ (1 and 2) and still give one id, so identity does not tell targets
    // apart here; base, size and the normalised format match.
    EXPECT_EQ(targets.CreateTarget(Color(1, 3), error), targets.CreateTarget(Color(2, 12), error));  // 3 counts as 12
    EXPECT_EQ(targets.FindSurfaceTarget(Color(2, 12)), targets.FindSurfaceTarget(Color(1, 3)));
    // Id 0 means that no target was made.
    EXPECT_EQ(targets.CreateTarget(Color(3, 9), error), 0u);
    EXPECT_EQ(error.code, -11);
    EXPECT_EQ(error.message, "Unsupported guest color target format 9");
    other = targets.CreateTarget(Color(20, 6), error);  // same EDRAM base and size, another layout
    ASSERT_NE(other, 0u);
    ClearPacket clear;
    clear.flags = 1;
    clear.color = {1.0f, 0.5f, 0.25f, 1.0f};
    clear.colorTargets[0] = Color(21, 0);
    // Rectangles are left, top, right, bottom, with right and bottom exclusive. The first covers
    // columns and rows 2 to 5. The second is clipped to the 8x8 target and leaves column 0 in all
    // 8 rows.
    clear.rects = {{2, 2, 6, 6}, {-5, -5, 1, 100}};
    ASSERT_TRUE(targets.ClearTargets(clear, error)) << error.message;
    ClearPacket outside;
    outside.flags = 1;
    outside.color = {1, 1, 1, 1};
    outside.colorTargets[0] = Color(30, 0, 500);
    // Wholly outside the 8x8 target: the clear still succeeds but paints nothing, and the
    // read-back at the end finds 0.
    outside.rects = {{20, 20, 40, 40}};
    ASSERT_TRUE(targets.ClearTargets(outside, error));

    DrawPacket draw;
    draw.colorTargets[0] = Color(21, 0);
    AttachmentPlan plan = PlanAttachments(draw, error, 0);
    pass = targets.BeginRenderPass(plan, error, nullptr);
    ASSERT_TRUE(pass) << error.message;
    // The pass being recorded is continued as it is: no barrier on its targets. A new pass over the same
    // targets orders its writes after the earlier ones.
    uint32_t barriers = gImageBarriers;
    // Passing the pass being recorded lets the store return the same object when the plan matches
    // it. Passing null, as below, asks for a new pass over the same targets.
    auto again = targets.BeginRenderPass(plan, error, pass.get());
    EXPECT_EQ(again, pass);
    EXPECT_EQ(gImageBarriers, barriers);
    ASSERT_TRUE(targets.BeginRenderPass(plan, error, nullptr)) << error.message;
    EXPECT_GT(gImageBarriers, barriers);
    DrawPacket twice;
    // Identities 40 and 41 share base, size and format, so both slots resolve to one target. The
    // mask 0xFF covers both slots, so neither drops out of the plan.
    twice.colorTargets[0] = Color(40, 0, 900);
    twice.colorTargets[1] = Color(41, 0, 900);
    twice.colorWriteMask = 0xFF;
    EXPECT_FALSE(targets.BeginRenderPass(PlanAttachments(twice, error, 0), error, nullptr));
    EXPECT_EQ(error.message, "Same target bound to multiple attachments");
  });
  targets.Retire(1);
  auto rgba = targets.FindSurfaceTarget(Color(21, 0));
  const auto a = testing::ReadImage(*device, resources, tracker, rgba->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 2);
  // Texel (3,3), green channel: 0.5 * 255 is 127.5, stored as 128.
  EXPECT_EQ(a[4 * (3 * 8 + 3) + 1], 128);  // inside the first rectangle
  EXPECT_EQ(a[4 * (7 * 8 + 0) + 0], 255);  // the second, clamped to x 0..1 and all rows
  EXPECT_EQ(a[4 * (7 * 8 + 7) + 0], 0);    // untouched: the first-use clear
  Error lookup;
  // This target was never named in the clear. It shares the tiles of the cleared one, and it holds
  // the clear colour converted to its own 16-bit float layout, not the other target's bytes.
  auto rg16f = targets.FindTarget(other, lookup);
  const auto b = testing::ReadImage(*device, resources, tracker, rg16f->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 3);
  uint16_t half[2];
  std::memcpy(half, b.data() + 4 * (3 * 8 + 3), 4);
  EXPECT_EQ(half[0], 0x3C00);  // 1.0 in the aliased target too
  // 0x3800 is 0.5 as a half float, the green value of the clear.
  EXPECT_EQ(half[1], 0x3800);
  auto untouched = targets.FindSurfaceTarget(Color(30, 0, 500));
  const auto c = testing::ReadImage(*device, resources, tracker, untouched->image, 1, VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 4);
  EXPECT_EQ(c[0], 0);
  EXPECT_FALSE(targets.FindTarget(999, lookup));
  EXPECT_EQ(lookup.message, "Unknown render target");
}

TEST_F(TargetStoreTest, LaterWritesThroughAliasingAreReported) {
  ImageTracker tracker(ctx().dispatch);
  TargetStore targets(ctx(), tracker);
  Error error;
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
    DrawPacket a;
    a.colorTargets[0] = Color(1, 0, 10);
    auto passA = targets.BeginRenderPass(PlanAttachments(a, error, 0), error, nullptr);
    DrawPacket b;
    // This one covers tiles 12 to 15, so tiles 12 and 13 are shared with the first surface.
    b.colorTargets[0] = Color(2, 6, 12);  // overlaps tiles 10..13
    auto passB = targets.BeginRenderPass(PlanAttachments(b, error, 0), error, nullptr);
    ASSERT_TRUE(passA && passB);
    // The order of these two calls decides the result. The second pass is marked later, so the
    // first sees one newer overlapping target and the second sees none.
    targets.MarkPassUse(*passA);
    targets.MarkPassUse(*passB);
    auto aliased = targets.FindAliasedTargets(*passA);
    ASSERT_EQ(aliased.size(), 1u);
    EXPECT_EQ(aliased[0].second.kind, 1u);
    EXPECT_TRUE(targets.FindAliasedTargets(*passB).empty());
  });
  targets.Retire(1);
}

// Each check of a plan handed to BeginRenderPass refuses it with its own text.
TEST_F(TargetStoreTest, RenderPassPlansAreCheckedBeforeAnythingIsMade) {
  ImageTracker tracker(ctx().dispatch);
  TargetStore targets(ctx(), tracker);
  Error error;
  DrawPacket draw;
  draw.colorTargets[0] = Color(1, 0);
  draw.depthTarget = Depth(2);
  const AttachmentPlan good = PlanAttachments(draw, error, 0);
  // The plan itself is valid, so the refusal can only come from the missing BeginSubmission.
  EXPECT_FALSE(targets.BeginRenderPass(good, error, nullptr));
  EXPECT_EQ(error.operation, "Render pass");
  EXPECT_EQ(error.message, "Missing active recording submission");
  struct Case {
    const char* name;
    std::function<void(AttachmentPlan&)> change;
    const char* message;
  };
  // The good plan has one colour slot and a depth surface, all 8x8. Counts of 2 and 0 therefore
  // both differ from the real 1, a width of 9 is above the smallest attachment and a height of 4
  // is below it.
  const Case cases[] = {
      {"two samples", [](AttachmentPlan& p) { p.samples = 2; }, "Unsupported samples or color slot count"},
      {"five colour slots", [](AttachmentPlan& p) { p.colorSlotCount = 5; }, "Unsupported samples or color slot count"},
      {"colour marked depth", [](AttachmentPlan& p) { p.color[0].depth = 1; }, "Invalid color description"},
      {"colour of width 0", [](AttachmentPlan& p) { p.color[0].width = 0; }, "Invalid color description"},
      {"colour of height 8193", [](AttachmentPlan& p) { p.color[0].height = 8193; }, "Invalid color description"},
      {"depth not marked depth", [](AttachmentPlan& p) { p.depth.depth = 0; }, "Invalid depth description"},
      {"depth of width 8193", [](AttachmentPlan& p) { p.depth.width = 8193; }, "Invalid depth description"},
      {"count above the highest slot", [](AttachmentPlan& p) { p.colorSlotCount = 2; }, "Framebuffer extent/count differs from attachments"},
      {"count below it", [](AttachmentPlan& p) { p.colorSlotCount = 0; }, "Framebuffer extent/count differs from attachments"},
      {"extent above the smallest slot", [](AttachmentPlan& p) { p.width = 9; }, "Framebuffer extent/count differs from attachments"},
      {"extent below it", [](AttachmentPlan& p) { p.height = 4; }, "Framebuffer extent/count differs from attachments"},
      {"nothing bound", [](AttachmentPlan& p) { p = AttachmentPlan{}; }, "Framebuffer extent/count differs from attachments"},
  };
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
    for (const Case& c : cases) {
      // Each case changes its own copy, so one fault never reaches the next case.
      AttachmentPlan plan = good;
      c.change(plan);
      EXPECT_FALSE(targets.BeginRenderPass(plan, error, nullptr)) << c.name;
      EXPECT_EQ(error.operation, "Render pass") << c.name;
      EXPECT_EQ(error.code, -3) << c.name;
      EXPECT_EQ(error.message, c.message) << c.name;
    }
    // The refused plans created no targets, and the good plan still works in the same submission
    // afterwards.
    EXPECT_TRUE(targets.AllTargets().empty());
    EXPECT_TRUE(targets.BeginRenderPass(good, error, nullptr)) << error.message;
  });
  targets.Retire(1);
}

// EDRAM has 2048 tiles and a surface near its end continues at its start: a later write there overwrites it, one
// just past its last tile does not. Bases count modulo 2048 as well.
TEST_F(TargetStoreTest, AliasingWrapsAroundTheEndOfEdram) {
  ImageTracker tracker(ctx().dispatch);
  TargetStore targets(ctx(), tracker);
  Error error;
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
    // Uses EXPECT because a fatal ASSERT returns without a value, which a lambda returning the
    // pass cannot do. The ASSERT_TRUE on all four passes below stops the test if one is null.
    auto pass = [&](SurfaceDesc desc) {
      DrawPacket draw;
      draw.colorTargets[0] = desc;
      auto p = targets.BeginRenderPass(PlanAttachments(draw, error, 0), error, nullptr);
      EXPECT_TRUE(p) << error.message;
      return p;
    };
    auto end = pass(Color(1, 0, 2046));      // tiles 2046, 2047, 0, 1
    auto past = pass(Color(2, 6, 2));        // tiles 2..5: after it
    SurfaceDesc wrapped = Color(3, 6, 1);  // tile 1 alone
    // With the default four tiles this surface would cover 1 to 4 and overlap `past` as well; one
    // tile limits it to the wrapped end of the first surface.
    wrapped.edramTiles = 1;
    auto start = pass(wrapped);
    // The base is 4092, and 4092 - 2048 = 2044. The surface shares tiles 2046 and 2047 with `end`,
    // and none with the other two.
    auto beforeEnd = pass(Color(4, 6, 2048 + 2044));  // tiles 2044..2047 once its base wraps
    ASSERT_TRUE(end && past && start && beforeEnd);
    targets.MarkPassUse(*end);
    // Marked later than `end`, so only the lack of a shared tile keeps it out of the result: `end`
    // stops at tile 1 and this starts at 2.
    targets.MarkPassUse(*past);
    EXPECT_TRUE(targets.FindAliasedTargets(*end).empty());
    targets.MarkPassUse(*start);
    auto aliased = targets.FindAliasedTargets(*end);
    ASSERT_EQ(aliased.size(), 1u);
    EXPECT_EQ(aliased[0].second.kind, 1u);
    // The reported sequence is that of the overlapping target's latest pass, which tells which
    // writer came last.
    EXPECT_EQ(aliased[0].second.newestOverlapSequence, start->targets[0]->lastPassUse);
    // The surface that starts at 2044 reaches into the one at 2046 from below, and the one at 2046 into it.
    targets.MarkPassUse(*beforeEnd);
    // Two targets now overlap `end`, tile 1 from `start` and tiles 2046 and 2047 from `beforeEnd`.
    // The one marked last supplies the newest sequence.
    EXPECT_EQ(targets.FindAliasedTargets(*end)[0].second.newestOverlapSequence, beforeEnd->targets[0]->lastPassUse);
    // Marking `end` again makes it the newest writer, so the direction turns round: both surfaces
    // that overlap it now report it, while `past` still shares no tile with it.
    targets.MarkPassUse(*end);
    EXPECT_EQ(targets.FindAliasedTargets(*beforeEnd).size(), 1u);
    EXPECT_EQ(targets.FindAliasedTargets(*start).size(), 1u);
    EXPECT_TRUE(targets.FindAliasedTargets(*past).empty());
  });
  targets.Retire(1);
}

// The renderer keeps its pass open between draws; the tracker's hook ends it whenever a transition is about to
// record a barrier (the first-use clear of a new target, another pass over a target just drawn), and only then.
TEST_F(TargetStoreTest, ThePreBarrierHookEndsTheOpenPassBeforeABarrier) {
  ImageTracker tracker(ctx().dispatch);
  TargetStore targets(ctx(), tracker);
  Error error;
  // Begin and SubmitAndWait are used instead of Run because the hook and the lambda below both
  // need the command buffer.
  VkCommandBuffer cmd = device->Begin();
  bool open = false;
  int calls = 0;
  // Counts every call, even with no pass open, so the checks compare against a count taken just
  // before. The pass is ended only if it is open on this command buffer.
  tracker.preBarrier = [&](VkCommandBuffer c) {
    ++calls;
    if (open && c == cmd) {
      ctx().dispatch.vkCmdEndRenderPass(c);
      // Cleared at once, so a second barrier does not end the pass again.
      open = false;
    }
  };
  // The store's BeginRenderPass returns a render pass and framebuffer but leaves
  // vkCmdBeginRenderPass to the caller. No clear values are given, so the pass cannot use a clear
  // load operation; first-use clears have to be recorded beforehand.
  auto begin = [&](const TargetPass& pass) {
    VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    info.renderPass = pass.renderPass;
    info.framebuffer = pass.framebuffer;
    info.renderArea = {{0, 0}, {pass.width, pass.height}};
    ctx().dispatch.vkCmdBeginRenderPass(cmd, &info, VK_SUBPASS_CONTENTS_INLINE);
    open = true;
  };
  ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
  DrawPacket first, second;
  first.colorTargets[0] = Color(1, 0);
  // Base 700 shares no tiles with the first target, so aliasing plays no part in the barriers seen
  // here.
  second.colorTargets[0] = Color(2, 0, 700);
  auto a = targets.BeginRenderPass(PlanAttachments(first, error, 0), error, nullptr);
  ASSERT_TRUE(a) << error.message;
  begin(*a);
  const int beforeB = calls;
  // The current pass is handed over, but its targets differ from the plan's, so it cannot be
  // continued.
  auto b = targets.BeginRenderPass(PlanAttachments(second, error, 0), error, a.get());  // a new target: cleared first
  ASSERT_TRUE(b) << error.message;
  EXPECT_GT(calls, beforeB);
  EXPECT_FALSE(open);
  begin(*b);
  ASSERT_TRUE(targets.BeginRenderPass(PlanAttachments(first, error, 0), error, b.get()));  // written before: a barrier
  // No pass is begun after this, so the command buffer is outside a render pass when it is
  // submitted.
  EXPECT_FALSE(open);
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // Moves the image out of its attachment state. The identical request that follows finds it
  // already readable, records no barrier and so must not call the hook.
  ASSERT_TRUE(tracker.Transition(cmd, a->targets[0]->image, range, ShaderReadState(false), error));
  const int beforeRepeat = calls;
  ASSERT_TRUE(tracker.Transition(cmd, a->targets[0]->image, range, ShaderReadState(false), error));  // no barrier
  EXPECT_EQ(calls, beforeRepeat);
  device->SubmitAndWait();
  targets.Retire(1);
}

// A target another writer filled (a resolve, an alias copy) is marked written by its id: its first pass keeps the
// contents instead of clearing them. Targets used in a submission say so until the next one begins.
TEST_F(TargetStoreTest, ATargetMarkedWrittenKeepsItsContentsAndTargetsKnowTheirFrame) {
  ImageTracker tracker(ctx().dispatch);
  ResourceStore resources(ctx());
  TargetStore targets(ctx(), tracker);
  Error error;
  uint64_t written = 0, other = 0;
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 1, error));
    written = targets.CreateTarget(Color(1, 0), error);
    other = targets.CreateTarget(Color(2, 0, 300), error);
    ASSERT_TRUE(written && other);
    auto target = targets.FindTarget(written, error);
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The clear command needs the image in the transfer destination layout. Going through the
    // tracker also records that state, so the later pass can transition from it.
    ASSERT_TRUE(tracker.Transition(cmd, target->image, range, TransferDestinationState(), error));
    VkClearColorValue red{{1, 0, 0, 1}};
    ctx().dispatch.vkCmdClearColorImage(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red, 1, &range);
    // Must come before the first pass over this target. Without it that pass would apply the
    // first-use clear and the red would be lost. An id that was never handed out gives false.
    EXPECT_TRUE(targets.MarkTargetWritten(written));
    EXPECT_FALSE(targets.MarkTargetWritten(999));
    DrawPacket draw;
    draw.colorTargets[0] = Color(1, 0);
    auto pass = targets.BeginRenderPass(PlanAttachments(draw, error, 0), error, nullptr);
    ASSERT_TRUE(pass) << error.message;
    EXPECT_TRUE(target->usedThisFrame);
    // Creating a target does not count as use; only the first one has been in a pass.
    EXPECT_FALSE(targets.FindTarget(other, error)->usedThisFrame);
  });
  targets.Retire(1);
  const auto pixels = testing::ReadImage(*device, resources, tracker, targets.FindTarget(written, error)->image, 1,
                                         VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, 2);
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  device->Run([&](VkCommandBuffer cmd) {
    ASSERT_TRUE(targets.BeginSubmission(cmd, 2, error));
    EXPECT_FALSE(targets.FindTarget(written, error)->usedThisFrame);  // a new submission
    ClearPacket clear;
    clear.flags = 1;
    clear.colorTargets[0] = Color(2, 0, 300);
    ASSERT_TRUE(targets.ClearTargets(clear, error)) << error.message;
    // A clear counts as use, just as a render pass does.
    EXPECT_TRUE(targets.FindTarget(other, error)->usedThisFrame);
    // Beginning again with the same serial, 2, is not a new submission, so the use flags are kept.
    ASSERT_TRUE(targets.BeginSubmission(cmd, 2, error));  // the same one again
    EXPECT_TRUE(targets.FindTarget(other, error)->usedThisFrame);
  });
  targets.Retire(2);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
