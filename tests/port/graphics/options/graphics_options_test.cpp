// The shared graphics options as a backend sees them: a backend generation per start, and reports accepted only
// from the current backend, in sequence, for requests that exist, with values in range and supported.
#include "graphics/graphics_options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using aerolith::graphics::GraphicsBackendReport;
using aerolith::graphics::GraphicsOptions;

// Rows 6 (resolution) and 10 (render_scale) supported and applied.
GraphicsBackendReport Report(uint64_t sequence) {
  GraphicsBackendReport report;
  report.sequence = sequence;
  // The three values are supported, available and the reason. Rows not named here stay
  // unsupported, which is why a non-zero value in row 9 later makes the report unacceptable.
  for (size_t row : {size_t(6), size_t(10)}) report.rows[row] = {true, true, ""};
  report.applied[6] = 3;
  report.applied[10] = 2;
  report.message = "applied";
  return report;
}

// Each case starts from a second backend that already holds report 1, and changes at most one
// thing in an otherwise acceptable Report(2), so a refusal has a single cause. The sequence must
// be strictly newer: 1 after 1 is refused. An applied generation of 1 is ahead because nothing was
// requested and the generation is still 0.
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
    // Taken before the attempt, so that a refused report can be shown to leave the applied values
    // as they were.
    const auto before = options.Snapshot();
    EXPECT_EQ(options.PublishBackendReport(c.stale_generation ? first : second, report), c.accepted);
    const auto after = options.Snapshot();
    EXPECT_EQ(after.report_sequence, c.accepted ? 2u : 1u);
    EXPECT_EQ(after.applied, c.accepted ? report.applied : before.applied);
  }
  // Generation 0 names no backend until BeginBackend has run, even for a report that is otherwise
  // good.
  GraphicsOptions never_began;
  EXPECT_FALSE(never_began.PublishBackendReport(0, Report(1)));
}

TEST(GraphicsOptionsTest, BeginningABackendForgetsWhatThePreviousOneReported) {
  GraphicsOptions options;
  const uint64_t first = options.BeginBackend(0);
  // The sequence starts at 5 so that the later 0 proves a reset; without it the next backend's
  // report 1 would count as old.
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
  // Applied values fall back to 0, not to the default requests.
  EXPECT_EQ(state.applied[6], 0);
  EXPECT_TRUE(state.message.empty());
  // Row 6 had an empty reason from the first backend, so this also shows that reported reasons are
  // overwritten.
  for (const auto& row : state.rows) {
    EXPECT_FALSE(row.supported);
    EXPECT_EQ(row.reason, "Backend has not reported support");
  }
  // The requests are the player's, not the backend's.
  EXPECT_EQ(state.requested, aerolith::graphics::kDefaultGraphicsRequests);
}

}  // namespace

namespace {

using aerolith::graphics::ComputeInternalGeometry;
using aerolith::graphics::GraphicsOptionRow;
using aerolith::graphics::GraphicsRequests;
using aerolith::graphics::kDefaultGraphicsRequests;

// A backend that reports every row supported and available (except those listed) and applies `applied`.
GraphicsBackendReport FullReport(uint64_t sequence, uint64_t applied_generation, GraphicsRequests applied,
                                 std::initializer_list<int> unavailable = {}) {
  GraphicsBackendReport report;
  report.sequence = sequence;
  report.applied_generation = applied_generation;
  for (auto& row : report.rows) row = {true, true, ""};
  // The row stays supported and loses only its availability, so a non-zero applied value for it
  // makes the whole report unacceptable.
  for (int row : unavailable) report.rows[size_t(row)].available = false;
  report.applied = applied;
  return report;
}

// Request checks one row against its range and the backend's last report. graphics_api passes
// without a usable row, and so does switching rt_shadows or rt_reflections off, but msaa 0 before
// a report does not: 0 is no exemption in itself. Softness also needs rt_shadows to be applied.
TEST(GraphicsOptionsTest, RequestsFollowTheRowRulesAndTheBackendsSupport) {
  using R = GraphicsOptionRow;
  GraphicsRequests rt_on = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    int report;  // 0 none, 1 all rows usable with rt_shadows applied 0, 2 with rt_shadows applied 1, 3 rows unusable
    R row;
    int32_t value;
    bool accepted;
  };
  const Case cases[] = {
      {"graphics_api before any report", 0, R::kGraphicsApi, 1, true},
      {"rt_shadows off needs no support", 0, R::kRtShadows, 0, true},
      {"dlss on before any report", 0, R::kDlss, 1, false},
      {"msaa 0 before any report", 0, R::kMsaa, 0, false},
      {"resolution with support", 1, R::kResolution, 3, true},
      {"softness 2 while rt_shadows is not applied", 1, R::kShadowSoftness, 2, false},
      {"softness 2 once rt_shadows is applied", 2, R::kShadowSoftness, 2, true},
      {"softness 0 is never requested", 2, R::kShadowSoftness, 0, false},
      {"value above the row's largest", 2, R::kRenderScale, 8, false},
      {"negative value", 2, R::kFpsLimit, -1, false},
      {"row unavailable", 3, R::kRtReflections, 1, false},
      {"row unavailable, turning it off", 3, R::kRtReflections, 0, true},
      {"row unavailable, graphics_api", 3, R::kGraphicsApi, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicsOptions options;
    const uint64_t backend = options.BeginBackend(0);
    if (c.report == 2) {
      // The requests must come before the report: they raise the generation to 1, and a report
      // that claims generation 1 while it is still 0 would be refused.
      ASSERT_TRUE(options.SetRequests(rt_on));
      ASSERT_TRUE(options.PublishBackendReport(backend, FullReport(1, 1, rt_on)));
    } else if (c.report == 1) {
      ASSERT_TRUE(options.PublishBackendReport(backend, FullReport(1, 0, {})));
    } else if (c.report == 3) {
      // Applied values are all 0 here, since an unavailable row may not carry anything else.
      ASSERT_TRUE(options.PublishBackendReport(
          backend, FullReport(1, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
    }
    // A requested rt_shadows of 1 alone does not open the softness row: the applied value decides.
    if (c.report == 1) {
      ASSERT_TRUE(options.SetRequests(rt_on));
    }
    // Read after the setup, because SetRequests above may already have raised it.
    const uint64_t generation = options.Snapshot().request_generation;
    EXPECT_EQ(options.Request(c.row, c.value), c.accepted);
    const auto state = options.Snapshot();
    // The generation is checked for refusals alone, as an accepted request may repeat the value
    // already held and then need not raise it.
    if (!c.accepted) {
      EXPECT_EQ(state.request_generation, generation);
    }
    if (c.accepted) {
      EXPECT_EQ(state.requested[size_t(c.row)], c.value);
    }
  }
}

// Repeats fps_limit 2 in three situations: the last report is older than the request, it answers
// the request with 0 in row 7, or it answers with 2. The middle one alone raises the generation.
TEST(GraphicsOptionsTest, RepeatingARequestRaisesTheGenerationOnlyWhenTheBackendAnsweredWithoutIt) {
  GraphicsOptions options;
  const uint64_t backend = options.BeginBackend(1);
  ASSERT_TRUE(options.PublishBackendReport(backend, FullReport(1, 0, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2})));
  ASSERT_TRUE(options.Request(GraphicsOptionRow::kFpsLimit, 2));
  const uint64_t asked = options.Snapshot().request_generation;
  // Repeated before the backend answered: nothing changes.
  ASSERT_TRUE(options.Request(GraphicsOptionRow::kFpsLimit, 2));
  EXPECT_EQ(options.Snapshot().request_generation, asked);
  // The backend answers this generation without the value: the same request asks again.
  ASSERT_TRUE(options.PublishBackendReport(backend, FullReport(2, asked, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2})));
  ASSERT_TRUE(options.Request(GraphicsOptionRow::kFpsLimit, 2));
  EXPECT_EQ(options.Snapshot().request_generation, asked + 1);
  // Applied as asked: repeating changes nothing.
  ASSERT_TRUE(options.PublishBackendReport(backend, FullReport(3, asked + 1, {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 2})));
  ASSERT_TRUE(options.Request(GraphicsOptionRow::kFpsLimit, 2));
  EXPECT_EQ(options.Snapshot().request_generation, asked + 1);
}

TEST(GraphicsOptionsTest, SetRequestsChecksEveryRowAndChangesAllOrNothing) {
  GraphicsOptions options;
  GraphicsRequests refused = kDefaultGraphicsRequests;
  refused[1] = 0;  // shadow_softness 0 is no request
  EXPECT_FALSE(options.SetRequests(refused));
  // Starts again from the defaults, so the negative dlss value is the one reason for the second
  // refusal.
  refused = kDefaultGraphicsRequests;
  refused[4] = -1;
  EXPECT_FALSE(options.SetRequests(refused));
  EXPECT_EQ(options.Snapshot().request_generation, 0u);
  EXPECT_EQ(options.Snapshot().requested, kDefaultGraphicsRequests);
  EXPECT_TRUE(options.SetRequests(kDefaultGraphicsRequests));  // unchanged: no new generation
  EXPECT_EQ(options.Snapshot().request_generation, 0u);
  // No backend has begun, yet dlss 4 passes: SetRequests checks ranges and not support, unlike
  // Request. Several rows change at once and the generation still rises by one, from 0 to 1.
  GraphicsRequests most = {1, 2, 1, 1, 4, 1, 5, 3, 1, 2, 7};
  EXPECT_TRUE(options.SetRequests(most));
  EXPECT_EQ(options.Snapshot().request_generation, 1u);
  EXPECT_EQ(options.Snapshot().requested, most);
}

// The fallback message needs three things together: the report answers the newest generation, an
// applied value differs from the request, and the backend sent no message of its own.
TEST(GraphicsOptionsTest, AReportForTheCurrentRequestsThatFellShortSaysSoUnlessTheBackendSaidMore) {
  GraphicsRequests wanted = kDefaultGraphicsRequests;
  wanted[3] = 1;  // rt_reflections
  struct Case {
    const char* name;
    bool current_generation;
    std::string message;
    GraphicsRequests applied;
    std::string expected;
  };
  GraphicsRequests met = wanted;
  GraphicsRequests short_of_reflections = wanted;
  // FullReport still marks the row usable, so a 0 here is a valid report that falls short, not a
  // refused one.
  short_of_reflections[3] = 0;
  const Case cases[] = {
      {"met", true, "", met, ""},
      {"reflections missing", true, "", short_of_reflections, "Backend did not apply all requested options"},
      {"reflections missing, older generation", false, "", short_of_reflections, ""},
      {"reflections missing, the backend's own message", true, "no RT on this GPU", short_of_reflections,
       "no RT on this GPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicsOptions options;
    const uint64_t backend = options.BeginBackend(0);
    // Differs from the wanted requests, so the two calls make generations 1 and 2. That gives the
    // older-generation case a real generation 1 to report.
    ASSERT_TRUE(options.SetRequests({0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    ASSERT_TRUE(options.SetRequests(wanted));
    GraphicsBackendReport report = FullReport(1, c.current_generation ? 2 : 1, c.applied);
    report.message = c.message;
    ASSERT_TRUE(options.PublishBackendReport(backend, report));
    EXPECT_EQ(options.Snapshot().message, c.expected);
  }
  // A supported-but-unavailable dlss row cannot be applied.
  GraphicsOptions options;
  const uint64_t backend = options.BeginBackend(0);
  GraphicsRequests dlss = {};
  dlss[4] = 2;
  // The list marks row 4 unavailable while the report claims value 2 for it.
  EXPECT_FALSE(options.PublishBackendReport(backend, FullReport(1, 0, dlss, {4})));
}

TEST(GraphicsOptionsTest, RowFactsAndLabels) {
  using namespace aerolith::graphics;
  EXPECT_EQ(GraphicsOptionMaxValue(4), 4);
  // Rows run from 0 to 10, so 11 is the first one outside, and a largest value of -1 leaves it no
  // valid value.
  EXPECT_EQ(GraphicsOptionMaxValue(11), -1);
  EXPECT_EQ(GraphicsOptionMinValue(1), 1);
  EXPECT_EQ(GraphicsOptionMinValue(0), 0);
  EXPECT_EQ(GraphicsOptionLabel(4), "NVIDIA DLSS");
  EXPECT_EQ(GraphicsOptionLabel(11), "Unknown");
  // Softness 0 has a label although the row's smallest request is 1, so a label does not prove
  // that a value can be requested.
  EXPECT_EQ(GraphicsOptionValueLabel(1, 0), "Off");
  EXPECT_EQ(GraphicsOptionValueLabel(10, 7), "400%");
  EXPECT_EQ(GraphicsOptionValueLabel(10, 8), "Invalid");
  EXPECT_EQ(GraphicsOptionValueLabel(6, -1), "Invalid");
  EXPECT_EQ(GraphicsOptionValueLabel(12, 0), "Invalid");
  // Row 5 is graphics_api. The loop goes on to 11 to cover a row that does not exist.
  for (uint32_t row = 0; row < 12; ++row) EXPECT_EQ(GraphicsOptionRequiresRestart(row), row == 5) << row;
}

// The scale is the smaller of width/1280 and height/720, times the render scale. For 2560x1080
// that is min(2, 1.5) = 1.5, giving 1920x1080. Unusable input falls back to 1280x720 at scale 1
// with fits false, while a tiny valid scale still yields at least 1x1.
TEST(GraphicsOptionsTest, InternalGeometryKeepsTheBaseAspectAndRefusesUnusableScales) {
  struct Case {
    uint32_t width, height;
    float scale;
    float expected_scale;
    uint32_t expected_width, expected_height;
    bool fits;
  };
  const Case cases[] = {
      {1920, 1080, 1.0f, 1.5f, 1920, 1080, true},
      {2560, 1080, 1.0f, 1.5f, 1920, 1080, true},  // the height ratio is the smaller
      {1280, 720, 0.5f, 0.5f, 640, 360, true},
      {3840, 2160, 4.0f, 12.0f, 15360, 8640, true},
      {1280, 720, 4.5f, 1.0f, 1280, 720, false},
      {1280, 720, std::nanf(""), 1.0f, 1280, 720, false},
      {1280, 720, -1.0f, 1.0f, 1280, 720, false},
      {0, 720, 1.0f, 1.0f, 1280, 720, false},
      {1280, 720, 1e-30f, 1e-30f, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.scale);
    const auto g = ComputeInternalGeometry(c.width, c.height, c.scale, 1, 1, 16384, 16384);
    EXPECT_FLOAT_EQ(g.scale, c.expected_scale);
    EXPECT_EQ(g.width, c.expected_width);
    EXPECT_EQ(g.height, c.expected_height);
    EXPECT_EQ(g.fits, c.fits);
  }
  // The same input gives 15360x8640, which fits the 16384 limits in the table but not 8192.
  EXPECT_FALSE(ComputeInternalGeometry(3840, 2160, 4.0f, 1, 1, 8192, 8192).fits);
}

// The menu, the preferences and a backend call in from their own threads: every snapshot is a state some sequence
// of whole calls produced (the generations never go back, the applied values are some report's).
TEST(GraphicsOptionsTest, ConcurrentRequestsAndReportsSeeWholeStates) {
  GraphicsOptions options;
  const uint64_t backend = options.BeginBackend(0);
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    // Values cycle through 0 to 3, all in range. The result is ignored because requests made
    // before the first report may be refused for lack of support.
    for (int i = 0; !stop; ++i) options.Request(GraphicsOptionRow::kFpsLimit, i % 4);
  });
  std::thread renderer([&] {
    uint64_t sequence = 0;
    for (int i = 0; i < 2000; ++i) {
      // Requests and generation come from one snapshot. The generation can only grow before the
      // report is published, so the report is never ahead and must be accepted each time.
      const auto state = options.Snapshot();
      GraphicsRequests applied = state.requested;
      applied[1] = 0;
      for (int row : {0, 2, 3, 4}) applied[size_t(row)] = 0;
      EXPECT_TRUE(options.PublishBackendReport(backend, FullReport(++sequence, state.request_generation, applied)));
    }
    // Ends both the request thread and the checking loop below.
    stop = true;
  });
  uint64_t last_generation = 0;
  while (!stop) {
    const auto state = options.Snapshot();
    // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
    // terminates the program.
    EXPECT_GE(state.request_generation, last_generation);
    // Both numbers come from one snapshot, so a half-updated state could break this order.
    EXPECT_LE(state.applied_generation, state.request_generation);
    last_generation = state.request_generation;
  }
  ui.join();
  renderer.join();
}

}  // namespace
