// The test title's recorded frames decoded for the packet sink, directly on the worker and by the prepared replay
// on 1..8 threads with both schedulings: the same packets in the same order, and replay trace rows that read back
// with Python's csv module as 24 fields each and say the same of every batch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "cvar/cvar.h"
#include "guest_device.h"
#include "native_renderer/diagnostics/replay_trace.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "replay/packet_text.h"
#include "title_run.h"

namespace {

using namespace aerolith::native;
namespace graphics = aerolith::graphics;
namespace fs = std::filesystem;

void RunTitle() {
  test_support::RunTitleDevicePath();
  EXPECT_EQ(Renderer::Get().completed_batches(), Renderer::Get().queued_batches());
}

struct Replayed {
  std::vector<std::string> packets;
  std::vector<std::string> failures;
  std::vector<std::vector<std::string>> rows;
};

// One run of the title with the packet sink; `threads` empty for direct replay.
Replayed ReplayTitle(const fs::path& timeline, const std::string& threads, const char* scheduling,
                     const fs::path& keep_trace) {
  if (threads.empty()) {
    unsetenv("KX_NATIVE_REPLAY_THREADS");
  } else {
    setenv("KX_NATIVE_REPLAY_THREADS", threads.c_str(), 1);
  }
  setenv("KX_NATIVE_REPLAY_SCHEDULING", scheduling, 1);
  Renderer::ReplaceInstanceForTesting();
  Replayed out;
  uint64_t first_frame = 0;
  EXPECT_TRUE(Renderer::Get().SetPacketSink(
      [&](graphics::RenderPacket&& packet, std::string&) {
        // Swap numbers go on from run to run: counted from the run's first.
        if (auto* swap = std::get_if<graphics::SwapPacket>(&packet)) {
          if (first_frame == 0) first_frame = swap->frame;
          swap->frame -= first_frame;
        }
        out.packets.push_back(test_support::PacketText(packet));
        return true;
      },
      nullptr));
  RunTitle();
  Renderer::ReplaceInstanceForTesting();  // the worker ends and closes its trace
  const fs::path trace = timeline.string() + ".replay.csv";
  EXPECT_TRUE(fs::exists(trace));
  fs::rename(trace, keep_trace);
  out.rows = test_support::ReadCsvWithPython(keep_trace);
  for (size_t i = 1; i < out.rows.size(); ++i) {
    if (out.rows[i].size() > 3 && out.rows[i][3] != "0") {
      out.rows[i][3] = std::to_string(std::stoull(out.rows[i][3]) - first_frame);
    }
  }
  return out;
}

// What a trace row says of its batch apart from timings and the replay path.
std::vector<std::string> BatchFacts(const std::vector<std::string>& row) {
  return {row[0], row[1], row[2], row[3], row[4], row[8], row[9]};
}

TEST(ReplayTitle, PreparedReplayGivesTheDirectPacketsAndTraceRowsForEveryThreadCountAndScheduling) {
  const fs::path dir = fs::temp_directory_path() / ("replay_title_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path timeline = dir / "timeline.csv";
  // Read once per process: set before the first use.
  setenv("KX_FRAME_TIMELINE", timeline.c_str(), 1);
  setenv("KX_FRAME_TIMELINE_DETAIL", "1", 1);
  setenv("KX_VULKAN_PROFILE", "1", 1);
  NativeRendererMode.store(1);
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "true"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));

  const Replayed direct = ReplayTitle(timeline, "", "contiguous", dir / "direct.csv");
  // Every packet kind the title reaches: draws, clear, resolve, swap and pass packets, each frame closed by a swap.
  std::vector<size_t> kinds(5);
  for (const std::string& packet : direct.packets) ++kinds.at(size_t(packet[0] - '0'));
  for (size_t kind = 0; kind < 5; ++kind) EXPECT_GE(kinds[kind], test_title::device::kDeviceFrames) << kind;
  EXPECT_EQ(kinds[graphics::kSwapPacketIndex], test_title::device::kDeviceFrames);
  // The inline draws (the strip, the textured strip, the stacked quad, the cape and the one begun and ended) carry
  // the device's declaration: position and colour in stream 0.
  size_t declared = 0;
  for (const std::string& packet : direct.packets) declared += packet.find(" inl 1 ") != std::string::npos &&
                                                              packet.find(" elements 2 ") != std::string::npos;
  EXPECT_EQ(declared, 5 * test_title::device::kDeviceFrames);

  ASSERT_GT(direct.rows.size(), 1u);
  EXPECT_EQ(direct.rows[0].size(), size_t(kReplayTraceColumns));
  std::vector<std::vector<std::string>> direct_batches;
  for (size_t i = 1; i < direct.rows.size(); ++i) {
    const auto& row = direct.rows[i];
    ASSERT_EQ(row.size(), size_t(kReplayTraceColumns)) << i;
    EXPECT_EQ(row[1], "batch");
    EXPECT_EQ(row[5], "direct");
    direct_batches.push_back(BatchFacts(row));
  }

  int run = 0;
  for (const char* threads : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
    for (const char* scheduling : {"contiguous", "interleaved"}) {
      SCOPED_TRACE(std::string(threads) + " threads, " + scheduling);
      const Replayed prepared =
          ReplayTitle(timeline, threads, scheduling, dir / ("prepared" + std::to_string(++run) + ".csv"));
      ASSERT_EQ(prepared.packets.size(), direct.packets.size());
      for (size_t i = 0; i < direct.packets.size(); ++i) {
        ASSERT_EQ(prepared.packets[i], direct.packets[i]) << "packet " << i;
      }
      std::vector<std::vector<std::string>> batches;
      size_t shard_rows = 0;
      for (size_t i = 1; i < prepared.rows.size(); ++i) {
        const auto& row = prepared.rows[i];
        ASSERT_EQ(row.size(), size_t(kReplayTraceColumns)) << i;
        EXPECT_EQ(row[5], "prepared");
        EXPECT_EQ(row[6], threads);
        EXPECT_EQ(row[7], scheduling);
        if (row[1] == "batch") {
          batches.push_back(BatchFacts(row));
        } else {
          EXPECT_EQ(row[1], "shard");
          ++shard_rows;
        }
      }
      EXPECT_EQ(batches, direct_batches);
      EXPECT_EQ(shard_rows, batches.size() * size_t(std::atoi(threads)));
    }
  }
  NativeRendererMode.store(0);
  fs::remove_all(dir);
}

}  // namespace
