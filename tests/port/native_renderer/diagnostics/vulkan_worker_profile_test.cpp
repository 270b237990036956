// The Vulkan worker profile: its lines and scaling, the constant bank comparison of consecutive draws, and the
// report at the 120th swap packet that starts every total afresh.
#include "native_renderer/diagnostics/vulkan_worker_profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace aerolith::native;
namespace graphics = aerolith::graphics;

constexpr uint64_t kMsPerFrame = 120000000;  // 1 ms per frame over 120 frames, in ns

TEST(VulkanWorkerProfile, LinesAreScaledPerFrameAndTheParallelLineNeedsAPreparedBatch) {
  VulkanWorkerProfile t;
  // A direct decode counts twice in the report: in the replay total (0.5) and in the decode detail
  // (0.50).
  t.NoteDirectDecode(kMsPerFrame / 2);
  t.sink_ns = 3 * kMsPerFrame;
  // A quarter millisecond lies exactly between two printable values and comes out as 0.2, just as
  // the 0.125 ms of arena setup below comes out as 0.12.
  t.idle_ns = kMsPerFrame / 4;
  t.packets = 1200;
  t.arena_setup_ns = kMsPerFrame / 8;
  const std::vector<std::string> direct = FormatVulkanWorkerProfile(t);
  EXPECT_EQ(direct, (std::vector<std::string>{
                        "Vulkan worker profile (ms/frame over 120): replay=0.5 sink=3.0 swap_enqueue=0.0 idle=0.2 "
                        "packets=10",
                        "Vulkan constant banks (per frame over 120): draws=0 unchanged_vs=0 unchanged_ps=0",
                        "Vulkan replay detail (ms/frame over 120): capture=0.00 pm4=0.00 decode=0.50 "
                        "arena_setup=0.12"}));
  ReplayBatchStats stats;
  stats.wall_ns = kMsPerFrame;
  stats.prepare_ns = kMsPerFrame / 4;
  stats.capture_ns = kMsPerFrame / 4;
  stats.decode_ns = 2 * kMsPerFrame;
  stats.arena_ns = kMsPerFrame / 2;
  // 240 batches over 120 frames are 2 per frame. Their times add up: 240 * 0.25 ms gives 60 for
  // prepare, 240 * 2 ms gives 480 for decode and 240 * 0.5 ms gives 120 for the arena.
  for (int i = 0; i < 240; ++i) t.NotePreparedBatch(stats);
  const std::vector<std::string> prepared = FormatVulkanWorkerProfile(t);
  ASSERT_EQ(prepared.size(), 4u);
  // The 53 characters end after the whole milliseconds, so the decimals are left out of the
  // comparison.
  EXPECT_EQ(prepared[0].substr(0, 53), "Vulkan worker profile (ms/frame over 120): replay=240");
  EXPECT_EQ(prepared[3],
            "Vulkan parallel replay (over 120): batches/frame=2 prepare_serial_ms=60.00 decode_cpu_sum_ms=480.00 "
            "arena_cpu_sum_ms=120.00 (wall time included in replay)");
}

TEST(VulkanWorkerProfile, DrawsSharingTheirPredecessorsBanksCountAsUnchangedAndThe120thSwapResets) {
  VulkanWorkerProfile t;
  // The two banks are built alike, so what tells them apart is which object a draw shares, not the
  // values in it.
  auto bank_a = std::make_shared<const graphics::ShaderConstants>();
  auto bank_b = std::make_shared<const graphics::ShaderConstants>();
  auto draw = [](std::shared_ptr<const graphics::ShaderConstants> vs,
                 std::shared_ptr<const graphics::ShaderConstants> ps) {
    auto packet = std::make_shared<graphics::DrawPacket>();
    packet->vertexConstantsShared = std::move(vs);
    packet->pixelConstantsShared = std::move(ps);
    return graphics::RenderPacket(std::move(packet));
  };
  t.NoteDecodedPacket(draw(bank_a, bank_a));
  t.NoteDecodedPacket(draw(bank_a, bank_b));                             // same vertex bank
  t.NoteDecodedPacket(graphics::RenderPacket(graphics::ClearPacket{}));  // not a draw
  t.NoteDecodedPacket(draw(bank_a, bank_b));                             // both the same
  EXPECT_EQ(t.draws, 3u);
  // The first draw has no predecessor. The clear packet does not break the chain, so the last draw
  // is still compared with the second one and matches it in both banks.
  EXPECT_EQ(t.unchanged_vs, 2u);
  EXPECT_EQ(t.unchanged_ps, 1u);
  for (int i = 0; i < 119; ++i) EXPECT_FALSE(t.NoteSinkCall(10, true));
  // A call that is not a swap adds its time to sink_ns and does not advance the count to 120; the
  // 119 swaps before it make up the 1190 ns of swap_enqueue_ns.
  EXPECT_FALSE(t.NoteSinkCall(10, false));
  EXPECT_EQ(t.sink_ns, 10u);
  EXPECT_EQ(t.swap_enqueue_ns, 1190u);
  EXPECT_TRUE(t.NoteSinkCall(10, true));
  EXPECT_EQ(t.packets, 0u);
  EXPECT_EQ(t.draws, 0u);
  // This draw has the same banks as the last one before the report, so a remembered predecessor
  // would raise unchanged_vs to 1.
  t.NoteDecodedPacket(draw(bank_a, bank_b));  // no draw is remembered after a report
  EXPECT_EQ(t.unchanged_vs, 0u);
}

}  // namespace
