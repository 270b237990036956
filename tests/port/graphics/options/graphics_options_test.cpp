// The shared graphics options as a backend sees them: a backend generation per start, and reports accepted only
// from the current backend, in sequence, for requests that exist, with values in range and supported.
#include "graphics/graphics_options.h"

#include <gtest/gtest.h>

namespace {

using aerolith::graphics::GraphicsBackendReport;
using aerolith::graphics::GraphicsOptions;

// Rows 6 (resolution) and 10 (render_scale) supported and applied.
GraphicsBackendReport Report(uint64_t sequence) {
  GraphicsBackendReport report;
  report.sequence = sequence;
  for (size_t row : {size_t(6), size_t(10)}) report.rows[row] = {true, true, ""};
  report.applied[6] = 3;
  report.applied[10] = 2;
  report.message = "applied";
  return report;
}

TEST(GraphicsOptionsTest, ReportsAreAcceptedOnlyFromTheCurrentBackendInSequenceAndInRange) {
  struct Case {
    const char* name;
    bool stale_generation;
    void (*change)(GraphicsBackendReport&);
    bool accepted;
  };
  const Case cases[] = {
      {"good", false, [](GraphicsBackendReport&) {}, true},
      {"previous backend", true, [](GraphicsBackendReport&) {}, false},
      {"sequence not newer", false, [](GraphicsBackendReport& r) { r.sequence = 1; }, false},
      {"applied generation ahead of the requests", false, [](GraphicsBackendReport& r) { r.applied_generation = 1; },
       false},
      {"value above the row's largest", false, [](GraphicsBackendReport& r) { r.applied[10] = 8; }, false},
      {"negative value", false, [](GraphicsBackendReport& r) { r.applied[6] = -1; }, false},
      {"non-zero value of an unsupported row", false, [](GraphicsBackendReport& r) { r.applied[9] = 1; }, false},
      {"non-zero value of a supported but unavailable row", false,
       [](GraphicsBackendReport& r) { r.rows[6].available = false; }, false},
      {"zero value of an unsupported row", false, [](GraphicsBackendReport& r) { r.applied[0] = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicsOptions options;
    const uint64_t first = options.BeginBackend(0);
    ASSERT_TRUE(options.PublishBackendReport(first, Report(1)));
    const uint64_t second = options.BeginBackend(1);
    EXPECT_EQ(second, first + 1);
    // A new backend starts with no report: sequence 1 is newer again.
    ASSERT_TRUE(options.PublishBackendReport(second, Report(1)));
    GraphicsBackendReport report = Report(2);
    c.change(report);
    const auto before = options.Snapshot();
    EXPECT_EQ(options.PublishBackendReport(c.stale_generation ? first : second, report), c.accepted);
    const auto after = options.Snapshot();
    EXPECT_EQ(after.report_sequence, c.accepted ? 2u : 1u);
    EXPECT_EQ(after.applied, c.accepted ? report.applied : before.applied);
  }
  GraphicsOptions never_began;
  EXPECT_FALSE(never_began.PublishBackendReport(0, Report(1)));
}

TEST(GraphicsOptionsTest, BeginningABackendForgetsWhatThePreviousOneReported) {
  GraphicsOptions options;
  const uint64_t first = options.BeginBackend(0);
  ASSERT_TRUE(options.PublishBackendReport(first, Report(5)));
  auto state = options.Snapshot();
  EXPECT_EQ(state.rows[6].reason, "");
  EXPECT_EQ(state.applied[6], 3);
  EXPECT_EQ(state.message, "applied");

  options.BeginBackend(1);
  state = options.Snapshot();
  EXPECT_EQ(state.backend_api, 1);
  EXPECT_EQ(state.report_sequence, 0u);
  EXPECT_EQ(state.applied_generation, 0u);
  EXPECT_EQ(state.applied[6], 0);
  EXPECT_TRUE(state.message.empty());
  for (const auto& row : state.rows) {
    EXPECT_FALSE(row.supported);
    EXPECT_EQ(row.reason, "Backend has not reported support");
  }
  // The requests are the player's, not the backend's.
  EXPECT_EQ(state.requested, aerolith::graphics::kDefaultGraphicsRequests);
}

}  // namespace
