/*
 * Drives a capture sink both directly and through a real spdlog logger, then checks what its
 * snapshot holds. The cases cover an empty sink, a full ring that starts overwriting, and the
 * trimming of line ends. Each test builds its own sink, so no counts carry over.
 */
#include "base/log_capture_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <memory>

namespace {

// The bare "%v" pattern lets tests compare stored text exactly. The level must be lowered to
// trace, because a spdlog logger starts at info and would drop the debug line that a later test
// counts.
std::shared_ptr<spdlog::logger> LoggerWith(std::shared_ptr<ziv::LogCaptureSink> sink, const char* name) {
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(spdlog::level::trace);
  return logger;
}

TEST(LogCaptureSink, UnwrittenEntriesReadAsInfoWithEmptyStrings) {
  ziv::LogCaptureSink sink;
  auto entry = sink.EntryAt(17);
  EXPECT_EQ(entry.level, spdlog::level::info);
  EXPECT_TRUE(entry.logger_name.empty());
  EXPECT_TRUE(entry.text.empty());
  auto snapshot = sink.TakeSnapshot();
  EXPECT_EQ(snapshot.count, 0u);
  EXPECT_EQ(snapshot.total, 0u);
}

TEST(LogCaptureSink, RingWrapsAfter2048Messages) {
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  auto logger = LoggerWith(sink, "core");
  for (int i = 1; i <= 2049; ++i) logger->info("message {}", i);

  auto snapshot = sink->TakeSnapshot();
  EXPECT_EQ(snapshot.count, 2048u);
  // Message 2049 wrapped into slot 0, so slot 1 is written next and holds the oldest survivor,
  // message 2. EntryAt takes a slot, while the snapshot's entries run from oldest to newest.
  EXPECT_EQ(snapshot.next_index, 1u);
  EXPECT_EQ(snapshot.total, 2049u);
  EXPECT_EQ(sink->EntryAt(0).text, "message 2049");
  ASSERT_EQ(snapshot.entries.size(), 2048u);
  EXPECT_EQ(snapshot.entries.front().text, "message 2");
  EXPECT_EQ(snapshot.entries.back().text, "message 2049");
}

TEST(LogCaptureSink, TrailingLineBreaksAreRemovedAndEmptyTextsKept) {
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  auto logger = LoggerWith(sink, "gpu");
  logger->warn("crlf\r\n");
  logger->error("");
  logger->debug("\n\r\n");
  logger->info("inner\nbreak kept");

  auto snapshot = sink->TakeSnapshot();
  ASSERT_EQ(snapshot.entries.size(), 4u);
  EXPECT_EQ(snapshot.entries[0].text, "crlf");
  EXPECT_EQ(snapshot.entries[0].level, spdlog::level::warn);
  EXPECT_EQ(snapshot.entries[0].logger_name, "gpu");
  EXPECT_EQ(snapshot.entries[1].text, "");
  EXPECT_EQ(snapshot.entries[1].level, spdlog::level::err);
  EXPECT_EQ(snapshot.entries[2].text, "");
  EXPECT_EQ(snapshot.entries[3].text, "inner\nbreak kept");
}

}  // namespace
