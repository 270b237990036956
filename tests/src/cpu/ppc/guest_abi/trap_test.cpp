// The trap handler's log lines by type, and the trap condition of the conditional forms.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cpu/ppc/guest_abi.h"
#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"

namespace {

// Routes the logger's output into a capture sink, so a test can call ppc_trap and read back what
// it logged. Each test gets a new fixture and so an empty sink.
class TrapLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    sink->set_pattern(ziv::kLogPattern);
    ziv::AddSink(sink);
    // Service trap lines are logged at debug, so a higher level here would drop them before they
    // reach the sink.
    ziv::SetLogLevel(ziv::log::cpu(), spdlog::level::debug);
  }
  // The sink was added to shared logging state; left there, it would go on collecting lines from
  // later tests.
  void TearDown() override { ziv::RemoveSink(sink); }
  std::vector<ziv::LogCaptureSink::Entry> Lines() { return sink->TakeSnapshot().entries; }

  ziv::memory::Memory memory;
  std::shared_ptr<ziv::LogCaptureSink> sink = std::make_shared<ziv::LogCaptureSink>();
};

TEST_F(TrapLog, EachTypeLogsItsLineAndReturns) {
  uint8_t* base = memory.virtual_membase();
  // Copies 29 characters and no terminator. The message proper is the first 20, so " trailing"
  // shows up in the log if the length in r4 is not honoured.
  std::memcpy(base + 0x70000000, "assert failed: x > 0 trailing", 29);
  struct Case {
    uint16_t type;
    uint64_t r4;
    spdlog::level::level_enum level;
    const char* text;  // null: nothing logged
  } cases[] = {
      {0, 0, spdlog::level::warn, "tw/td trap hit (type 0)"},
      {22, 0, spdlog::level::warn, "tw/td trap hit (type 22)"},
      {20, 0x00030014, spdlog::level::debug, "(service trap) assert failed: x > 0"},  // low 16 bits: 20
      {26, 6, spdlog::level::debug, "(service trap) assert"},
      {20, 0, spdlog::level::debug, "(service trap) "},
      {25, 6, spdlog::level::debug, nullptr},
      {7, 0, spdlog::level::warn, "Unknown trap type 7"},
  };
  for (const auto& c : cases) {
    // The sink keeps the lines of earlier cases, so each case is judged by how far the count
    // grows.
    auto before = Lines().size();
    PPCContext ctx{};
    ctx.r3.u64 = 0x70000000;
    ctx.r4.u64 = c.r4;
    ppc_trap(ctx, base, c.type);
    auto lines = Lines();
    if (!c.text) {
      EXPECT_EQ(lines.size(), before) << "type " << c.type;
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1) << "type " << c.type;
    const auto& line = lines.back();
    EXPECT_EQ(line.logger_name, "cpu");
    EXPECT_EQ(line.level, int32_t(c.level));
    // The "] " before and " (" after pin both ends of the message: with r4 = 6 the text must stop
    // at "assert", and " failed" after it would not match.
    EXPECT_NE(line.text.find(std::string("] ") + c.text + " ("), std::string::npos) << line.text;
    EXPECT_NE(line.text.find("aerolith_pch:"), std::string::npos) << line.text;
    EXPECT_NE(line.text.find(" ppc_trap)"), std::string::npos) << line.text;
  }
}

// The same call with type 20 logs at debug in the test above; here the warn level drops it, while
// type 22 logs at warn and still gets through.
TEST_F(TrapLog, NothingIsLoggedBelowTheLoggersLevel) {
  ziv::SetLogLevel(ziv::log::cpu(), spdlog::level::warn);
  PPCContext ctx{};
  ppc_trap(ctx, memory.virtual_membase(), 20);
  EXPECT_TRUE(Lines().empty());
  ppc_trap(ctx, memory.virtual_membase(), 22);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST(TrapCondition, UnconditionalTrapsPassTheirImmediateAndConditionalOnesZero) {
  EXPECT_EQ(ppc_trap_type(31, 20), 20);
  EXPECT_EQ(ppc_trap_type(31, 22), 22);
  EXPECT_EQ(ppc_trap_type(4, 22), 0);
  // twi 4, r3, 0: trap when the word is 0.
  EXPECT_FALSE(ppc_tw_condition(4, 0x1'00000001ull, 0));
  // The low word is 0 and equals the immediate, so the word form traps; as 64 bits the same value
  // is not 0, so the doubleword form below does not.
  EXPECT_TRUE(ppc_tw_condition(4, 0xFFFFFFFF'00000000ull, 0));   // word forms read the low word
  EXPECT_FALSE(ppc_td_condition(4, 0xFFFFFFFF'00000000ull, 0));  // doubleword forms the whole cell
}

}  // namespace
