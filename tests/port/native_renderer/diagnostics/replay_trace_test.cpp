/*
 * Runs the replay trace against files in a temporary directory of its own per test and reads the
 * rows back as CSV, while a log sink collects the invalidation lines. Writing a batch takes two
 * steps: StartBatch hands out a record to fill in, and WriteBatch emits it as a batch row,
 * followed by its shard rows when the batch was prepared in shards. The failure tests cover an
 * existing path, a path that cannot be opened and a failed write, and expect one logged reason per
 * trace.
 */
#include "native_renderer/diagnostics/replay_trace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "csv_reader.h"

namespace {

namespace native = aerolith::native;
using Rows = std::vector<std::vector<std::string>>;

// An empty text gives no fields, and a trailing comma adds none: "a,b," splits into two fields,
// not three.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> fields;
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

class ReplayTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // directories. path_ itself is not created here, because Open refuses a file that exists.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("replay_trace_{}_{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "timeline.csv.replay.csv";
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    // The pattern leaves just the message, because InvalidLines looks for its prefix at the very
    // start of the text and a time or level in front would hide the line.
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  void TearDown() override {
    ziv::RemoveSink(sink_);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> InvalidLines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      // rfind with position 0 can match at the start only, so this is a prefix test.
      if (e.text.rfind("replay_trace_invalid=1", 0) == 0) lines.push_back(e.text);
    }
    return lines;
  }

  std::filesystem::path dir_, path_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

TEST_F(ReplayTraceTest, BatchAndShardRowsReadBackWithTheirColumns) {
  native::ReplayTrace trace;
  trace.Open(path_.string());
  ASSERT_TRUE(trace.writing());

  // A direct batch closed by a Swap of frame 42.
  native::ReplayTraceRecord* direct = trace.StartBatch(5, 6, 42, {false, 1, false});
  direct->draws = 3;
  direct->direct_decode_ns = 700;
  direct->direct_arena_ns = 80;
  trace.WriteBatch();
  // A prepared batch of three shards that does not end with a Swap.
  native::ReplayTraceRecord* prepared = trace.StartBatch(9, 0, 77, {true, 3, true});
  prepared->draws = 6;
  prepared->stats.wall_ns = 1000;
  prepared->stats.prepare_ns = 200;
  prepared->stats.parallel_ns = 600;
  prepared->stats.join_wait_ns = 50;
  prepared->stats.dispatch_ns = 90;
  prepared->stats.shard_count = 3;
  // Shard 2, for example, becomes {20, 25, 2, 4, 3, 2}. The end times 5, 15 and 25 differ, so a
  // row filled from the wrong shard is noticed below.
  for (uint32_t i = 0; i < 3; ++i) prepared->stats.shards[i] = {10 * i, 10 * i + 5, i, 2 * i, 3, 2};
  trace.WriteBatch();
  trace.Close();
  EXPECT_FALSE(trace.invalid());

  const Rows rows = test_support::ReadCsvWithPython(path_);
  // The header, the direct batch, the prepared batch and its three shards make six rows; the
  // direct batch adds no shard row.
  ASSERT_EQ(rows.size(), 1u + 1 + 1 + 3);
  EXPECT_EQ(rows[0], Split(native::kReplayTraceHeader));
  for (const auto& row : rows) ASSERT_EQ(row.size(), size_t(native::kReplayTraceColumns));
  const auto& header = rows[0];
  // Looks a value up by column name, so the checks do not depend on column order. The name must be
  // in the header: otherwise the index equals the row's length and lies outside it.
  auto column = [&](const std::vector<std::string>& row, const char* name) {
    return row[std::find(header.begin(), header.end(), name) - header.begin()];
  };
  const auto& d = rows[1];
  EXPECT_EQ(column(d, "kind"), "batch");
  EXPECT_EQ(column(d, "sequence"), "1");
  EXPECT_EQ(column(d, "closing_swap"), "42");
  EXPECT_EQ(column(d, "path"), "direct");
  EXPECT_EQ(column(d, "scheduling"), "contiguous");
  EXPECT_EQ(column(d, "direct_decode_ns"), "700");
  EXPECT_EQ(column(d, "direct_arena_ns"), "80");
  // Timings that do not apply to a direct batch are left empty instead of 0, which keeps "not
  // measured" apart from "took no time".
  for (const char* empty : {"wall_ns", "prepare_ns", "parallel_ns", "join_wait_ns", "dispatch_ns", "begin_ns"}) {
    EXPECT_EQ(column(d, empty), "") << empty;
  }
  EXPECT_EQ(column(d, "shard"), "-1");
  const auto& p = rows[2];
  EXPECT_EQ(column(p, "sequence"), "2");
  // StartBatch was given 77, but this batch is not closed by a Swap, so the column holds 0.
  EXPECT_EQ(column(p, "closing_swap"), "0");
  EXPECT_EQ(column(p, "path"), "prepared");
  EXPECT_EQ(column(p, "shards"), "3");
  EXPECT_EQ(column(p, "wall_ns"), "1000");
  EXPECT_EQ(column(p, "dispatch_ns"), "90");
  EXPECT_EQ(column(p, "direct_decode_ns"), "");
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& s = rows[3 + i];
    EXPECT_EQ(column(s, "kind"), "shard");
    EXPECT_EQ(column(s, "shard"), std::to_string(i));
    // Shard rows repeat the sequence of their batch, which is what ties them to it in the flat
    // file.
    EXPECT_EQ(column(s, "sequence"), "2");
    EXPECT_EQ(column(s, "end_ns"), std::to_string(10 * i + 5));
    EXPECT_EQ(column(s, "wall_ns"), "");
    EXPECT_EQ(column(s, "clock_anchor_ns"), column(p, "clock_anchor_ns"));
  }
  EXPECT_NE(column(p, "clock_anchor_utc_ns"), "");
}

TEST_F(ReplayTraceTest, AnExistingFileIsNeverOverwritten) {
  { std::ofstream(path_) << "someone else's file\n"; }
  native::ReplayTrace trace;
  trace.Open(path_.string());
  EXPECT_TRUE(trace.invalid());
  // The calls of a normal run are still allowed on an invalid trace; they must neither touch the
  // file nor log a second reason.
  trace.StartBatch(1, 6, 1, {});
  trace.WriteBatch();
  trace.Close();
  std::ifstream in(path_);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "someone else's file\n");
  EXPECT_EQ(InvalidLines(), (std::vector<std::string>{
                                "replay_trace_invalid=1 reason=trace path exists or cannot be inspected"}));
}

TEST_F(ReplayTraceTest, AnUnopenableTraceIsInvalid) {
  native::ReplayTrace trace;
  // The parent directory does not exist, so the path passes the check for an existing file and
  // fails at the open, which gives a different reason from the test above.
  trace.Open((dir_ / "missing" / "t.replay.csv").string());
  EXPECT_TRUE(trace.invalid());
  EXPECT_EQ(InvalidLines(),
            (std::vector<std::string>{"replay_trace_invalid=1 reason=trace open/header write failed"}));
}

TEST_F(ReplayTraceTest, AfterAWriteFailureNothingMoreIsWrittenAndItIsLoggedOnce) {
  // A pipe whose reader goes away after the header: every later write fails.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // By default SIGPIPE would end the test program at the first write to a pipe without a reader.
  // Ignored, it lets the write return an error that the writer can report. The previous handler is
  // put back afterwards.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  native::ReplayStatsWriter writer(fds[1], 1, 2);
  ASSERT_TRUE(writer.good());
  char header[512] = {};
  // Reading here shows that the constructor itself wrote the header, and does so before the read
  // end is closed.
  ASSERT_GT(read(fds[0], header, sizeof(header)), 0);
  close(fds[0]);
  native::ReplayTraceRecord record;
  EXPECT_FALSE(writer.WriteBatch(record));
  EXPECT_FALSE(writer.good());
  close(fds[1]);
  std::signal(SIGPIPE, previous);

  // The trace itself: invalidated once, whatever fails afterwards.
  native::ReplayTrace trace;
  trace.Open(path_.string());
  ASSERT_TRUE(trace.writing());
  trace.Invalidate("trace batch write failed");
  trace.StartBatch(1, 0, 0, {});
  trace.WriteBatch();
  trace.Invalidate("trace flush failed");
  trace.Close();
  // The first reason stays; the later flush failure leaves no line.
  EXPECT_EQ(InvalidLines(), (std::vector<std::string>{"replay_trace_invalid=1 reason=trace batch write failed"}));
  EXPECT_EQ(test_support::ReadCsvWithPython(path_).size(), 1u) << "only the header";
}

}  // namespace
