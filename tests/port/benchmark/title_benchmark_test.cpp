/*
 * Tests a benchmark run from its phase steps to its report and results dialog. The pure parts
 * (phase step, statistics, text escaping) are called directly. The whole runs go through the
 * guest-present hook: each present moves the run forward by the fake clock, through waiting (0),
 * warm-up (1), measuring (2) and finished (3), and the end of a run writes a JSON and a CSV file.
 * The same hook also serves the cache audit's command file. Flags, clock, report folder and run
 * are process-wide, so the fixture sets them before each test and puts the flags and the clock
 * back afterwards.
 */
#include "title_benchmark.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "child_process.h"
#include "ui/imgui_drawer.h"
#include "ui/sdl_graphics_provider.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/ui_event.h"
#include "ui/window.h"

namespace {

namespace bm = aerolith::benchmark;

// In nanoseconds; Frame converts from seconds.
std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

// The second argument is the time in seconds since the run began, the third whether the marker was
// reached. With 5 s of warm-up and 10 s of measuring, the phase changes at 5.0 and 15.0, both
// limits included. The step at 5.5 records 500 ms, so nothing from the warm-up enters the frame
// times.
TEST(BenchmarkPhases, TheTableOfThePhaseStep) {
  bm::RunState run;
  run.warmup_s = 5;
  run.measure_s = 10;
  bm::StepPhase(run, 0.0, true);
  EXPECT_EQ(run.phase, 1) << "a first present that reaches the marker starts the warm-up at 0.0 s";
  bm::StepPhase(run, 4.9, true);
  EXPECT_EQ(run.phase, 1);
  bm::StepPhase(run, 5.0, true);
  EXPECT_EQ(run.phase, 2);
  bm::StepPhase(run, 5.5, true);
  ASSERT_EQ(run.frame_ms.size(), 1u);
  EXPECT_DOUBLE_EQ(run.frame_ms[0], 500.0) << "the first interval is from the end of the warm-up";
  bm::StepPhase(run, 15.0, true);
  EXPECT_EQ(run.phase, 3);
  EXPECT_TRUE(run.valid);

  bm::RunState interrupted;
  bm::StepPhase(interrupted, 1.0, true);
  // Losing the marker after the warm-up has begun ends the run, whereas in phase 0 it just means
  // more waiting.
  bm::StepPhase(interrupted, 2.0, false);
  EXPECT_EQ(interrupted.phase, 3);
  EXPECT_FALSE(interrupted.valid);
  EXPECT_EQ(interrupted.reason, bm::kInterruptedReason);

  bm::RunState no_title;
  // The wait for the title lasts through 120.0 s; the first step beyond it gives up.
  bm::StepPhase(no_title, 120.0, false);
  EXPECT_EQ(no_title.phase, 0);
  bm::StepPhase(no_title, 120.5, false);
  EXPECT_EQ(no_title.phase, 3);
  EXPECT_EQ(no_title.reason, bm::kNoTitleReason);
}

TEST(BenchmarkStatistics, NearestRankPercentilesAndTheSlowestFrames) {
  bm::BenchmarkResult one;
  // With one sample each rank and each slowest group is that sample, so all rates equal 1000 /
  // 16.7.
  bm::ComputeStatistics({16.7}, one);
  EXPECT_NEAR(one.avg_fps, 59.88, 0.01);
  EXPECT_DOUBLE_EQ(one.min_fps, 1000 / 16.7);
  EXPECT_DOUBLE_EQ(one.low1_fps, 1000 / 16.7);
  EXPECT_DOUBLE_EQ(one.low01_fps, 1000 / 16.7);
  EXPECT_DOUBLE_EQ(one.p50_ms, 16.7);
  EXPECT_DOUBLE_EQ(one.p99_ms, 16.7);

  std::vector<double> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(1000 - i);  // 1000 .. 1 ms, recorded out of order
  bm::BenchmarkResult r;
  // Sorted, the times are 1 to 1000 ms, so r[i] is i + 1. The nearest rank for p95 is ceil(0.95 *
  // 1000) = 950, index 949, giving 950 ms. The 1% low averages the slowest ceil(0.01 * 1000) = 10
  // times, 991 to 1000, which is 995.5 ms or about 1.005 fps. The input is in descending order, so
  // a missing sort would fail.
  bm::ComputeStatistics(thousand, r);
  EXPECT_DOUBLE_EQ(r.p95_ms, 950.0) << "r[949]";
  EXPECT_DOUBLE_EQ(r.p99_ms, 990.0) << "r[989]";
  EXPECT_DOUBLE_EQ(r.low01_fps, 1000.0 / 1000.0) << "k01 = 1";
  EXPECT_DOUBLE_EQ(r.low1_fps, 1000.0 / ((1000 + 991) * 10 / 2.0 / 10)) << "k1 = 10";

  // Frame times that sum to 0 must not give an infinity, which is no JSON number.
  bm::BenchmarkResult zeros;
  bm::ComputeStatistics({0.0, 0.0, 0.0}, zeros);
  EXPECT_EQ(zeros.low1_fps, 0.0);
  EXPECT_EQ(zeros.low01_fps, 0.0);
  EXPECT_EQ(zeros.avg_fps, 0.0);
  EXPECT_EQ(bm::ReportJson(zeros, "t").find("inf"), std::string::npos);
}

TEST(BenchmarkReport, JsonStringsAndRouteNames) {
  EXPECT_EQ(bm::JsonString("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\u0009e\"");
  EXPECT_EQ(bm::JsonString("vídeo"), "\"vídeo\"") << "UTF-8 is copied as it is";
  EXPECT_EQ(bm::SanitizeRouteName(""), "title");
  // Space and slash become underscores; dots, hyphens and underscores stay.
  EXPECT_EQ(bm::SanitizeRouteName("a b/c.d-e_f"), "a_b_c.d-e_f");
}

// Runs a complete benchmark in fake time, with 0.5 s of warm-up and 1 s of measuring. A test
// starts it with one OnGuestPresent and then calls Frame until the phase is 3.
class BenchmarkRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("benchmark_test_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    bm::benchmark_testing::Reset();
    bm::benchmark_testing::SetClock(FakeNow);
    bm::benchmark_testing::SetReportFolder(folder_.string());
    g_now = 1'000'000'000;
    FLAGS_kx_benchmark = true;
    FLAGS_kx_benchmark_warmup_s = 0.5;
    FLAGS_kx_benchmark_measure_s = 1.0;
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  void TearDown() override {
    ziv::RemoveSink(sink_);
    // The flags are global, so the values set in SetUp would otherwise reach later tests.
    FLAGS_kx_benchmark = false;
    FLAGS_kx_benchmark_warmup_s = 5.0;
    FLAGS_kx_benchmark_measure_s = 60.0;
    bm::benchmark_testing::SetClock(nullptr);
    bm::benchmark_testing::SetReportFolder("");
    std::filesystem::remove_all(folder_);
  }
  // One presented frame and the guest present after it, dt seconds later.
  void Frame(double dt, bool marker = true) {
    g_now += int64_t(dt * 1e9);
    // The frame is noted first because the guest present that follows acts on it.
    bm::NotePresentedFrame(marker);
    bm::OnGuestPresent();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "core") lines.push_back(e.text);
    }
    return lines;
  }
  std::filesystem::path folder_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

// A whole run at an uneven pace: the JSON and the CSV parse with python3's own modules, and the statistics that
// python3 computes from the CSV's frame times equal the report's.
TEST_F(BenchmarkRun, AValidRunWritesAReportWhoseStatisticsFollowFromItsFrameTimes) {
  bm::OnGuestPresent();  // the first present starts the run
  // Seven frames take 40 + 6 * 16 = 136 ms, so a run of 1.5 s ends after about 80 frames. The
  // limit of 200 turns a run that does not end into a failure instead of a hang.
  for (int i = 0; i < 200 && bm::CurrentResult().phase != 3; ++i) Frame(i % 7 == 0 ? 0.040 : 0.016);
  const bm::BenchmarkResult r = bm::CurrentResult();
  ASSERT_EQ(r.phase, 3);
  EXPECT_TRUE(r.valid);
  ASSERT_TRUE(r.saved);
  const std::string json = r.saved_path;
  // Swaps the five characters of ".json" for ".csv"; both files share the rest of the name.
  std::string csv = json.substr(0, json.size() - 5) + ".csv";
  // The script sorts the CSV's times and works out each figure by itself, without using the code
  // under test. The tolerance of 1e-5 is absolute up to 1 and relative above it. It also fixes the
  // order of the report's keys, so adding or moving a field means changing this list.
  const char* check = R"(
import csv, json, math, sys
report = json.load(open(sys.argv[1]))
rows = list(csv.reader(open(sys.argv[2])))
assert rows[0] == ['frame_ms'], rows[0]
t = sorted(float(x[0]) for x in rows[1:])
n = len(t)
assert report['frames'] == n
seconds = sum(t) / 1000
def close(a, b): return abs(a - b) <= 1e-5 * max(1, abs(b))
def rank(p): return t[max(math.ceil(p * n), 1) - 1]
def low(f):
  k = max(math.ceil(f * n), 1)
  return 1000 / (sum(t[n - k:]) / k)
expected = {'avg_fps': n / seconds, 'min_fps': 1000 / t[-1], 'p50_ms': rank(0.5), 'p95_ms': rank(0.95),
            'p99_ms': rank(0.99), 'max_ms': t[-1], 'seconds': seconds, 'low1_fps': low(0.01), 'low01_fps': low(0.001)}
for key, value in expected.items():
  assert close(report[key], value), (key, report[key], value)
assert report['valid'] is True and report['reason'] == ''
assert list(report.keys()) == ['timestamp', 'valid', 'reason', 'avg_fps', 'min_fps', 'low1_fps', 'low01_fps',
                               'p50_ms', 'p95_ms', 'p99_ms', 'max_ms', 'seconds', 'frames', 'settings']
print('ok')
)";
  // With -c, the script's own arguments start at sys.argv[1]. A failed assert gives a non-zero
  // exit code, and its trace in run.err becomes the failure message.
  const auto run = test_support::RunChild({"/usr/bin/python3", "-c", check, json, csv});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "benchmark: phase 1 at 0.0 s");
  EXPECT_EQ(lines[1], "native cache audit: missing_route_provider; zero misses cannot be certified");
  EXPECT_EQ(lines[2], "benchmark: phase 2 at 0.5 s");
  // rfind with position 0 is a prefix test, since the figures that follow vary.
  EXPECT_EQ(lines.back().rfind("benchmark: valid avg_fps=", 0), 0u) << lines.back();
}

TEST_F(BenchmarkRun, AVideoDuringTheRunEndsItInvalidAndOneBeforeTheTitleChangesNothing) {
  bm::OnGuestPresent();
  // No marker has been noted yet, so the run is still waiting and the video has nothing to
  // interrupt.
  bm::NoteVideoStarted();
  EXPECT_EQ(bm::CurrentResult().phase, 0) << "phase 0: ignored";
  Frame(0.016);
  ASSERT_EQ(bm::CurrentResult().phase, 1);
  // Unlike a missed marker, which takes effect at the next present, a video finishes the run and
  // writes the report within this call.
  bm::NoteVideoStarted();
  const bm::BenchmarkResult r = bm::CurrentResult();
  EXPECT_EQ(r.phase, 3);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.reason, bm::kInterruptedReason);
  EXPECT_TRUE(r.saved) << "an invalid run still writes its report";
}

// Both report files or neither: with a folder standing where the CSV goes, the JSON written before it is removed.
TEST_F(BenchmarkRun, AReportWhoseCsvCannotBeWrittenLeavesNoJsonBehind) {
  // The file names carry the local time in seconds: block the CSV's name for each second the run may end in.
  const std::time_t now = std::time(nullptr);
  // Five seconds of names are blocked because the run may end in a later second than the one read
  // above. Opening a directory for writing fails, while the JSON's name stays free.
  for (std::time_t t = now; t < now + 5; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    std::filesystem::create_directories(folder_ / (std::string("benchmark-") + stamp + ".csv"));
  }
  bm::OnGuestPresent();
  for (int i = 0; i < 200 && bm::CurrentResult().phase != 3; ++i) Frame(0.016);
  const bm::BenchmarkResult r = bm::CurrentResult();
  ASSERT_EQ(r.phase, 3);
  EXPECT_TRUE(r.valid) << "validity does not depend on the files";
  EXPECT_FALSE(r.saved);
  EXPECT_EQ(r.saved_path, "");
  // The blocking directories are the sole entries expected, so any regular file is a leftover
  // JSON.
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path() << " was left behind";
  }
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("| not saved"), std::string::npos) << lines.back();
}

// One present may cover several noted frames, and a single miss among them outweighs a later hit.
TEST_F(BenchmarkRun, AMissedMarkerDuringTheWarmUpEndsTheRunAtTheNextPresent) {
  bm::OnGuestPresent();
  Frame(0.016);
  bm::NotePresentedFrame(false);  // a frame without the marker ...
  Frame(0.016, true);             // ... sticks even when the next one reaches it again
  EXPECT_EQ(bm::CurrentResult().phase, 3);
  EXPECT_EQ(bm::CurrentResult().reason, bm::kInterruptedReason);
}

// The provider hands out whatever the test last stored here, so each set of counters must be
// assigned before the command that samples it.
bm::CacheRouteCounters g_counters;
bm::CacheRouteCounters Counters() { return g_counters; }

TEST_F(BenchmarkRun, TheCommandFileOpensAndClosesObservedRoutes) {
  FLAGS_kx_benchmark = false;
  // Beside the report folder, not in it: SetUp has removed that folder, and opening a file in a
  // missing folder would fail.
  const std::filesystem::path commands = folder_.string() + ".commands";
  FLAGS_kx_native_cache_audit_commands_storage_() = commands.string();
  // Commands are read from within the guest present, and the clock moves 200 ms first so that the
  // next poll is due.
  auto command = [&](const std::string& text) {
    std::ofstream(commands) << text;
    g_now += 200'000'000;
    bm::OnGuestPresent();
  };
  command("begin early");
  EXPECT_EQ(Lines().back(), "native cache audit: route_invalid name=early reason=missing_provider");
  EXPECT_FALSE(std::filesystem::exists(commands)) << "the command file is consumed";

  bm::SetCacheRouteProvider(Counters);
  // Sampled by "begin", then compared with the values at "end": frames 20 - 10 = 10, draws 250 -
  // 100 = 150, shader compiles 4 - 2 = 2, and no change in the rest. The route is valid despite
  // the two compiles.
  g_counters = {10, 100, 1, 2, 3};
  command("begin level1");
  g_counters = {20, 250, 1, 4, 3};
  command("end level1");
  EXPECT_EQ(Lines().back(),
            "native cache audit: route_end name=level1 frames=10 draws=150 pso_runtime_creates=0 "
            "shader_runtime_compiles=2 shader_misses=0 valid=1");

  const size_t before = Lines().size();
  command("begin " + std::string(97, 'a'));
  command("begin level2 extra");
  EXPECT_EQ(Lines().size(), before) << "a 97-byte name and a third word are dropped without a message";
  EXPECT_FALSE(std::filesystem::exists(commands));

  command("begin level3");
  command("end level3");  // the counters did not advance
  EXPECT_EQ(Lines().back(), "native cache audit: route_invalid name=level3 reason=provider_or_counter_failure");
  // TearDown does not reset this storage, so the path is cleared here to keep later tests from
  // polling it.
  FLAGS_kx_native_cache_audit_commands_storage_().clear();
}

}  // namespace

namespace results_dialog {

using namespace ziv::ui;

// A key press as SDL delivers it to the window, through the drawer to the dialog.
void Press(ImGuiDrawer& drawer, Window* window, SDL_Keycode key, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = key;
  event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  // The virtual key is kNone, so the SDL event is what tells the drawer which key it was. The
  // event is a local passed by pointer and must not be kept after the call.
  KeyEvent e(window, &event, VirtualKey::kNone, false, false, false, false, false);
  if (down) {
    drawer.OnKeyEvent(e);
  } else {
    drawer.OnKeyUp(e);
  }
}

// On SDL's dummy video driver: the finished run's dialog closes on the press of Escape or Return, once, and not
// while nothing is pressed; after closing it draws no more.
TEST_F(BenchmarkRun, TheResultsDialogClosesOnThePressOfEscapeOrReturn) {
  // SDL reads this when its video part starts, so it has to be set before the context is
  // initialised.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  bm::OnGuestPresent();
  for (int i = 0; i < 200 && bm::CurrentResult().phase != 3; ++i) Frame(0.016);
  ASSERT_EQ(bm::CurrentResult().phase, 3);

  // Counts over both keys, because the log sink keeps its entries: one closing line is expected
  // after Escape and two after Return.
  int dialogs_closed = 0;
  for (SDL_Keycode key : {SDLK_ESCAPE, SDLK_RETURN}) {
    SCOPED_TRACE(SDL_GetKeyName(key));
    SDLWindowedAppContext context;
    ASSERT_TRUE(context.Initialize());
    std::unique_ptr<Window> window = Window::Create(context, "results", 640, 360);
    ASSERT_TRUE(window);
    window->Open();
    SDLGraphicsProvider provider;
    std::unique_ptr<Presenter> presenter = provider.CreatePresenter();
    std::unique_ptr<ImmediateDrawer> immediate = provider.CreateImmediateDrawer();
    immediate->SetPresenter(presenter.get());
    window->SetPresenter(presenter.get());
    {
      // The inner scope destroys the dialog first and then the drawer, while the window and the
      // presenter they use still exist.
      ImGuiDrawer drawer(window.get(), 64, nullptr, nullptr);
      drawer.SetPresenter(presenter.get());
      drawer.SetImmediateDrawer(immediate.get());
      int closes = 0;
      std::unique_ptr<ImGuiDialog> dialog = bm::CreateResultsDialog(&drawer, [&] { ++closes; });
      ASSERT_TRUE(dialog);
      // Two paints without a key show that the dialog is drawn each time and does not close by
      // itself.
      window->Paint();
      window->Paint();
      EXPECT_EQ(closes, 0) << "nothing pressed";
      EXPECT_EQ(drawer.frame_count(), 2u);

      Press(drawer, window.get(), key, true);
      window->Paint();
      EXPECT_EQ(closes, 1);
      window->Paint();
      // Releasing the key and pressing it again makes a fresh press, which a dialog that was still
      // listening would count as a second close.
      Press(drawer, window.get(), key, false);
      window->Paint();
      Press(drawer, window.get(), key, true);
      window->Paint();
      EXPECT_EQ(closes, 1) << "a closed dialog stays closed";
      const std::vector<std::string> lines = Lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "benchmark: results closed, quitting"), ++dialogs_closed);
    }
    // The presenter is declared after the window and so is destroyed before it; without this the
    // window would be left with a dangling pointer.
    window->SetPresenter(nullptr);
  }
}

}  // namespace results_dialog
