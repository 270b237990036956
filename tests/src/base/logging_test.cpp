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
  EXPECT_NE(text.find("_Test::TestBody)"), std::string::npos) << text;
}

// Log locations name functions with their class and namespace, as "AerolithApp::OnPreSetup".
TEST(Logging, FunctionNamesAreQualifiedAndStripped) {
  struct Case {
    const char* signature;
    const char* name;
  };
  static constexpr auto k1 = ziv::detail::QualifiedFunctionName("void ns::A::f(int) const");
  static constexpr auto k2 = ziv::detail::QualifiedFunctionName("ns::A::f(int) const::<lambda()>");
  static constexpr auto k3 = ziv::detail::QualifiedFunctionName("static T ns::A::g(T) [with T = double]");
  static constexpr auto k4 = ziv::detail::QualifiedFunctionName("virtual void {anonymous}::B::TestBody()");
  static constexpr auto k5 = ziv::detail::QualifiedFunctionName("bool {anonymous}::B::operator()(int)");
  static constexpr auto k6 = ziv::detail::QualifiedFunctionName("bool B::operator<(int)");
  static constexpr auto k7 = ziv::detail::QualifiedFunctionName("B& B::operator<<(int)");
  static constexpr auto k8 = ziv::detail::QualifiedFunctionName("void sub_82111EC8(PPCContext&, uint8_t*)");
  static constexpr auto k9 = ziv::detail::QualifiedFunctionName(
      "std::vector<std::pair<int, int> > ns::C<std::pair<int, int> >::h(std::vector<int>)");
  const Case cases[] = {
      {k1.text, "ns::A::f"},
      {k2.text, "ns::A::f"},
      {k3.text, "ns::A::g"},
      {k4.text, "{anonymous}::B::TestBody"},
      {k5.text, "{anonymous}::B::operator()"},
      {k6.text, "B::operator<"},
      {k7.text, "B::operator<<"},
      {k8.text, "sub_82111EC8"},
      {k9.text, "ns::C<std::pair<int, int> >::h"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.signature, c.name);
}

TEST(Logging, UnknownCategoryLogsNothing) {
  EXPECT_EQ(ziv::GetLoggerRaw(100000), nullptr);
  ZIV_ERROR(100000, "dropped {}", 1);  // must not crash
}

}  // namespace
