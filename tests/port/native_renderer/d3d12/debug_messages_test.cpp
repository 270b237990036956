// The debug-layer message callback: lavapipe's device has no ID3D12InfoQueue1, and the callback's own counting.
#include "native_renderer/d3d12/debug_messages.h"

#include <gtest/gtest.h>

#include "d3d12_test_device.h"
#include "log_lines.h"

namespace {

using aerolith::native::D3D12DebugMessageLogger;
using aerolith::native::DebugMessageCount;

// Calls the debug message logger directly with made-up messages, since on this device registration
// is refused, and judges it by two things it leaves behind: the process-wide message count and the
// captured log lines. The two can differ on purpose, because the count goes on after the logging
// has stopped.
class DebugMessagesTest : public ziv::test::D3D12DeviceTest {
 protected:
  size_t Lines(const std::string& start) {
    size_t n = 0;
    // A match at position 0 is a prefix match; the comparison adds 1 or 0 to the count.
    for (const std::string& text : log_.Texts()) n += text.rfind(start, 0) == 0;
    return n;
  }
  ziv::graphics::test::LogLines log_;
};

TEST_F(DebugMessagesTest, WithoutTheInfoQueueNothingIsRegistered) {
  EXPECT_FALSE(aerolith::native::RegisterDebugMessageLogger(device.Get()));
  EXPECT_EQ(Lines("native: D3D12 debug message callback registered"), 0u);
}

TEST_F(DebugMessagesTest, TheFirst200WarningsAndErrorsAreLoggedAndAllAreCounted) {
  const uint64_t before = DebugMessageCount();
  ASSERT_EQ(before, 0u) << "ctest runs each case in a process of its own";
  D3D12DebugMessageLogger(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_INFO, D3D12_MESSAGE_ID(1), "info",
                          nullptr);
  D3D12DebugMessageLogger(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_MESSAGE, D3D12_MESSAGE_ID(1),
                          "message", nullptr);
  // INFO and MESSAGE severities are dropped before the counter, so they use up none of the 200
  // logged lines either.
  EXPECT_EQ(DebugMessageCount(), 0u);
  D3D12DebugMessageLogger(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_ERROR, D3D12_MESSAGE_ID(917),
                          "a barrier", nullptr);
  // The number in brackets is the raw severity, and D3D12_MESSAGE_SEVERITY_ERROR is 1.
  EXPECT_EQ(Lines("native: D3D12 [1] id 917: a barrier"), 1u);
  for (int i = 0; i < 204; ++i) {
    D3D12DebugMessageLogger(D3D12_MESSAGE_CATEGORY_STATE_SETTING,
                            i % 2 ? D3D12_MESSAGE_SEVERITY_WARNING : D3D12_MESSAGE_SEVERITY_CORRUPTION,
                            D3D12_MESSAGE_ID(i), "x", nullptr);
  }
  // One error above plus 204 from the loop makes 205; the last five are counted without a line.
  EXPECT_EQ(DebugMessageCount(), 205u);
  EXPECT_EQ(Lines("native: D3D12 ["), 200u);
}

}  // namespace
