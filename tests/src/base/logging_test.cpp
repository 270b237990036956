#include "base/logging.h"

#include <gtest/gtest.h>

#include "base/log_capture_sink.h"

namespace {

TEST(Logging, CategoriesAreRegisteredOnceAndLinesCarryTheirLocation) {
  auto a = ziv::RegisterLogCategory("test_category");
  EXPECT_EQ(ziv::RegisterLogCategory("test_category"), a);
  EXPECT_NE(ziv::log::core(), ziv::log::cpu());
  EXPECT_EQ(ziv::LogCategoryName(ziv::log::core()), "core");

  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern(ziv::kLogPattern);
  ziv::AddSink(sink);
  const int line = __LINE__ + 1;
  ZIV_INFO(a, "value {}", 42);
  ziv::RemoveSink(sink);

  auto snapshot = sink->TakeSnapshot();
  ASSERT_EQ(snapshot.entries.size(), 1u);
  const auto& text = snapshot.entries[0].text;
  EXPECT_NE(text.find("[test_category] [info] value 42"), std::string::npos) << text;
  EXPECT_NE(text.find("logging_test.cpp:" + std::to_string(line)), std::string::npos) << text;
  EXPECT_NE(text.find("TestBody"), std::string::npos) << text;
}

TEST(Logging, UnknownCategoryLogsNothing) {
  EXPECT_EQ(ziv::GetLoggerRaw(100000), nullptr);
  ZIV_ERROR(100000, "dropped {}", 1);  // must not crash
}

}  // namespace
