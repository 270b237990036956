// Vertex-stream planning over a guest device block in real guest memory: which streams a declaration uses, what
// each draw copies of their buffers, the plan cache's fast path, and bad guest data refused.
#include "native_renderer/capture/stream_plan_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "fake_capture_host.h"
#include "log_lines.h"
#include "native_renderer/diagnostics/frontend_frame_stats.h"
#include "native_renderer/shaders/shader_registry.h"
#include "title_shaders.h"

namespace {

namespace native = aerolith::native;
using native::CaptureMode;

// Draw ranges work out to vertices [2, 5); the write watch is not there.
struct Host : test_support::FakeCaptureHost {
  Host() {
    // With the write watch off, a buffer counts as changed here when a test calls
    // MarkBufferPagesDirty itself.
    watch_ok = false;
    // With stream 0's offset of 16 and stride of 32, vertices [2, 5) are bytes 16 + 2 * 32 = 80 to
    // 16 + 5 * 32 = 176 of the buffer. The lazy test expects these numbers.
    computed_first = 2;
    computed_end = 5;
  }
};

// One expected plan. The offset is where the stream's vertices start within its buffer, in bytes;
// begin and end are the captured bytes, counted from the start of the buffer and not from that
// offset. Both are 0 when nothing is copied.
struct Expected {
  uint32_t stream, offset, stride;
  CaptureMode mode;
  uint32_t begin, end;
  uint32_t endian = 0;  // the fetch constant's byte order, which the format word carries to the upload
};

class StreamPlans : public ::testing::Test {
 public:
  // The three blocks must not overlap. The highest device field written is at 12420, well below
  // the 0x8000 bytes that separate device and declaration.
  static constexpr uint32_t kDevice = 0x40000000;
  static constexpr uint32_t kDeclaration = 0x40008000;
  static constexpr uint32_t kObject = 0x40010000;

  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    Reset();
  }
  // Starts tracking afresh, with the tracker and the plan cache replaced together so that no
  // cached plan outlives the buffers it was made from. Guest memory is left as it is: declarations
  // and streams written earlier stay valid, and a test that wants them gone must overwrite them.
  void Reset() {
    tracker_ = std::make_unique<native::BufferTracker>();
    cache_ = std::make_unique<native::StreamPlanCache>();
    host_ = Host{};
    plans_.clear();
  }
  void Put32(uint32_t a, uint32_t v) {
    // Guest words are big-endian, so the bytes are stored high to low whatever the host's own
    // order is.
    uint8_t* p = memory_.TranslateVirtual(a);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
  // The declaration's elements name these streams (0xFF is the end marker).
  void Declare(std::vector<uint32_t> streams, uint32_t count_word = 0) {
    // A count_word of 0 means the real number of elements, so an empty count is written only by an
    // empty list.
    Put32(kDeclaration + 24, count_word ? count_word : uint32_t(streams.size()));
    // Elements are 12 bytes apart from offset 52, with the stream number in the upper half of the
    // first word. Elements of an earlier, longer declaration stay in memory behind the new ones.
    for (size_t i = 0; i < streams.size(); ++i) Put32(kDeclaration + 52 + 12 * uint32_t(i), streams[i] << 16);
  }
  void Stream(uint32_t s, uint32_t fetch, uint32_t size, uint8_t stride_dwords, uint32_t object = 0) {
    // Fetch constants run downwards, 8 bytes a stream: stream 0 is at 1784, stream 2 at 1768. The
    // size word follows the address word, and its low two bits carry the byte order.
    Put32(kDevice + 1784 - 8 * s, fetch);
    Put32(kDevice + 1788 - 8 * s, size);
    *memory_.TranslateVirtual(kDevice + 12256 + s) = stride_dwords;
    // An object of 0 leaves the fetch constant as the only description of the buffer, which then
    // starts at the fetch address (offset 0) and is as long as the fetch size.
    Put32(kDevice + 12188 + 4 * s, object);
  }
  // Stream 0 of stride 32 fetched at 0x00100010 from an object at 0x00100000 of 0x1000 bytes.
  void Stream0() {
    Stream(0, 0x00100010, 0x100, 8, kObject);
    // The object gives its address as 0xA0100000, the fetch constant the same memory as
    // 0x00100000. The plan's offset is the difference, 0x10, and its extent is the object's 0x1000
    // bytes, not the 0x100 of the fetch constant.
    Put32(kObject + 24, 0xA0100000);
    Put32(kObject + 28, 0x1000);
  }
  bool Plan(native::VertexRange range, bool lazy = false, bool instanced = false, bool count = false,
            uint32_t declaration = kDeclaration, uint32_t debug_vb_address = 0,
            std::optional<uint64_t> debug_vs_key = std::nullopt) {
    // The context is built anew for each call, but it refers to the fixture's tracker, cache and
    // plan list, so consecutive calls act as consecutive draws. The list is not cleared here;
    // tests that check a later draw clear it first.
    native::StreamPlanContext context{memory_, *tracker_, host_, *cache_, plans_};
    context.debug_vb_address = debug_vb_address;
    context.debug_vs_key = debug_vs_key;
    context.lazy = lazy;
    context.instanced = instanced;
    context.count = count;
    return native::PlanVertexStreams(context, kDevice, declaration, range);
  }
  void ExpectPlans(const std::vector<Expected>& expected, const char* name) {
    // A wrong count leaves this helper at once, which keeps the loop below from indexing past the
    // end of plans_.
    ASSERT_EQ(plans_.size(), expected.size()) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& p = plans_[i];
      const auto& e = expected[i];
      EXPECT_EQ(p.stream, e.stream) << name;
      EXPECT_EQ(p.offset, e.offset) << name;
      EXPECT_EQ(p.stride, e.stride) << name;
      // The stream number sits above the low byte and the byte order at bit 2: stream 2 with byte
      // order 2 gives 512 | 8 = 520.
      EXPECT_EQ(p.capture.format, e.stream * 256 | e.endian << 2) << name;
      EXPECT_EQ(p.endian, e.endian) << name;
      EXPECT_EQ(p.capture.mode, e.mode) << name;
      EXPECT_EQ(p.capture.begin, e.begin) << name;
      EXPECT_EQ(p.capture.end, e.end) << name;
    }
  }
  // The last member is 1 for a range that is already known; the lazy test passes 0 there, together
  // with kNoEndVertex, for one still to be worked out.
  static native::VertexRange Range(uint32_t first, uint32_t end) { return {first, end, 1}; }

  ziv::memory::Memory memory_;
  std::unique_ptr<native::BufferTracker> tracker_;
  std::unique_ptr<native::StreamPlanCache> cache_;
  Host host_;
  std::vector<native::StreamPlan> plans_;
};

TEST_F(StreamPlans, FirstDrawOfADeclarationPlansEachUsedStreamOrRefusesBadData) {
  constexpr auto kWhole = CaptureMode::kWhole;
  const struct Case {
    const char* name;
    std::function<void(StreamPlans&)> setup;
    uint32_t declaration;
    bool ok;
    std::vector<Expected> plans;
  } cases[] = {
      {"a new buffer is captured whole, at the object's address",
       [](StreamPlans& t) { t.Declare({0}); },
       kDeclaration,
       true,
       {{0, 16, 32, kWhole, 0, 0x1000}}},
      {"used streams lowest first; a stream number above 15 names none",
       [](StreamPlans& t) {
         // Stream 2 is named twice but gets one plan, and stream 0 comes first although it is
         // declared later.
         t.Declare({2, 0, 17, 2});
         t.Stream(2, 0x00200000, 0x40, 4);
       },
       kDeclaration,
       true,
       {{0, 16, 32, kWhole, 0, 0x1000}, {2, 0, 16, kWhole, 0, 0x40}}},
      {"a stream's byte order goes into its format word",
       [](StreamPlans& t) {
         t.Declare({2});
         // The byte order shares the size word, so the expected size is still 0x40 and not 0x42.
         t.Stream(2, 0x00200000, 0x40 | 2, 4);
       },
       kDeclaration,
       true,
       {{2, 0, 16, kWhole, 0, 0x40, 2}}},
      {"the end marker ends the declaration",
       [](StreamPlans& t) {
         // Stream 1 is left with an empty fetch constant, so a planner that read past the marker
         // would meet a bad stream and the case would not pass.
         t.Declare({0, 0xFF, 1});
         t.Stream(1, 0, 0, 0);
       },
       kDeclaration,
       true,
       {{0, 16, 32, kWhole, 0, 0x1000}}},
      {"a guest element count is clamped to 64 elements",
       [](StreamPlans& t) { t.Declare({0}, 0xFFFFFFFF); },
       kDeclaration,
       true,
       {{0, 16, 32, kWhole, 0, 0x1000}}},
      {"a zero stride stops planning; earlier plans stay",
       [](StreamPlans& t) {
         // Stream 0 is planned before stream 1 whatever the declared order, so its plan is already
         // in the list when stream 1's zero stride makes the call return false.
         t.Declare({1, 0});
         t.Stream(1, 0x00200000, 0x40, 0);
       },
       kDeclaration,
       false,
       {{0, 16, 32, kWhole, 0, 0x1000}}},
      {"an empty fetch constant fails",
       [](StreamPlans& t) {
         t.Declare({3});
         // Size and stride are valid, which leaves the zero address as the reason for the refusal.
         t.Stream(3, 0, 0x40, 4);
       },
       kDeclaration,
       false,
       {}},
      {"a buffer reaching past physical memory is not captured",
       [](StreamPlans& t) {
         t.Declare({4});
         // 0x1FFFFF00 + 0x200 = 0x20000100, which is 0x100 bytes past the end of 512 MiB of
         // physical memory.
         t.Stream(4, 0x1FFFFF00, 0x200, 4);
       },
       kDeclaration,
       false,
       {}},
      {"no declaration", [](StreamPlans&) {}, 0, false, {}},
      {"a declaration whose object runs past 4 GiB", [](StreamPlans&) {}, 0xFFFFFFF0, false, {}},
  };
  for (const Case& c : cases) {
    Reset();
    Stream0();
    // The setup runs after Stream0 so that a case can add to or replace the default stream.
    c.setup(*this);
    EXPECT_EQ(Plan(Range(2, 5), false, false, false, c.declaration), c.ok) << c.name;
    ExpectPlans(c.plans, c.name);
    // Reset does not touch guest memory, so the streams a case has bound are wiped here. Stream 0
    // is left out because Stream0 rewrites it for the next case.
    for (uint32_t s = 1; s < 16; ++s) Stream(s, 0, 0, 0);
  }
}

TEST_F(StreamPlans, LaterDrawsCopyOnlyWhatChangedAndIsNotYetCaptured) {
  Declare({0});
  Stream0();
  // This draw captures the whole buffer and fills the plan cache; the steps below build on it.
  ASSERT_TRUE(Plan(Range(2, 5), false, false, true));
  const uint64_t key = plans_[0].capture.key;
  ASSERT_NE(key, 0u);
  // A copy, not a reference: the counters belong to the thread and keep growing, so the checks
  // compare differences.
  const native::StreamPlanCounters before = native::ThisThreadStreamPlanCounters();
  // The steps share one tracker and depend on their order. Vertices [0, 8) are bytes 16 to 16 + 8
  // * 32 = 272. The instanced draw takes every whole vertex after the offset: (4096 - 16) / 32
  // gives 127, so it ends at 16 + 127 * 32 = 4080 and leaves the last 16 bytes out.
  struct Step {
    const char* name;
    bool unlock;
    native::VertexRange range;
    bool instanced;
    Expected plan;
    size_t appended;
  } steps[] = {
      {"unchanged: the fast path copies nothing",
       false,
       Range(2, 5),
       false,
       {0, 16, 32, CaptureMode::kNothing, 0, 0},
       0},
      {"changed: only the drawn vertices", true, Range(2, 5), false, {0, 16, 32, CaptureMode::kRange, 80, 176}, 1},
      {"the same range again is covered", false, Range(2, 5), false, {0, 16, 32, CaptureMode::kNothing, 0, 0}, 0},
      {"a larger range is captured again", false, Range(0, 8), false, {0, 16, 32, CaptureMode::kRange, 16, 272}, 1},
      {"an instanced draw reads whole vertices of the whole buffer",
       false,
       Range(2, 5),
       true,
       {0, 16, 32, CaptureMode::kRange, 16, 4080},
       1},
  };
  for (const Step& step : steps) {
    plans_.clear();
    host_.appended.clear();
    // The tracker is told the physical address, not the object's 0xA0100000.
    if (step.unlock) tracker_->MarkBufferPagesDirty(0x00100000, 0x1000);
    ASSERT_TRUE(Plan(step.range, false, step.instanced, true)) << step.name;
    ExpectPlans({step.plan}, step.name);
    // New contents do not make a new buffer, so the key must survive each step.
    EXPECT_EQ(plans_[0].capture.key, key) << step.name;
    EXPECT_EQ(host_.appended.size(), step.appended) << step.name;
    if (step.plan.mode == CaptureMode::kRange) {
      // Copies are read through the object's address. The second step, for example, reads 176 - 80
      // = 96 bytes from 0xA0100050.
      EXPECT_EQ(host_.appended[0], std::pair(0xA0100000u + step.plan.begin, step.plan.end - step.plan.begin))
          << step.name;
    }
  }
  const native::StreamPlanCounters& after = native::ThisThreadStreamPlanCounters();
  EXPECT_EQ(after.evaluated - before.evaluated, 5u);
  EXPECT_EQ(after.fast - before.fast, 1u);
  EXPECT_EQ(after.slow - before.slow, 4u);
  // One mark accounts for all four slow draws: partial captures leave the buffer dirty, and even
  // the step that copies nothing has to check its range against what is already captured.
  EXPECT_EQ(after.reasons[native::StreamPlanCounters::kDirty] - before.reasons[native::StreamPlanCounters::kDirty], 4u);

  // Another stride over the same memory is another buffer, kept beside the first in the slot's second way.
  plans_.clear();
  *memory_.TranslateVirtual(kDevice + 12256) = 4;
  ASSERT_TRUE(Plan(Range(2, 5)));
  EXPECT_EQ(plans_[0].capture.mode, CaptureMode::kWhole);
  EXPECT_NE(plans_[0].capture.key, key);
  EXPECT_EQ(tracker_->tracked_count(), 2u);
}

TEST_F(StreamPlans, LazyResolutionWorksTheRangeOutOnlyForAPartialCapture) {
  Declare({0});
  Stream0();
  const native::VertexRange unresolved{0, native::kNoEndVertex, 0};
  for (const bool lazy : {false, true}) {
    // The declaration and stream 0 written above the loop survive this, while the buffer is new
    // again and the host's count of range computations starts over.
    Reset();
    ASSERT_TRUE(Plan(unresolved, lazy));
    EXPECT_EQ(plans_[0].capture.mode, CaptureMode::kWhole);
    // An eager plan works the range out for each draw, even when the whole buffer is copied and
    // the range is not needed. A lazy one waits for a partial capture, so its count stays one
    // behind.
    EXPECT_EQ(host_.range_computations, lazy ? 0 : 1) << "new buffer, lazy " << lazy;
    tracker_->MarkBufferPagesDirty(0x00100000, 0x1000);
    plans_.clear();
    ASSERT_TRUE(Plan(unresolved, lazy));
    EXPECT_EQ(host_.range_computations, lazy ? 1 : 2) << "changed buffer, lazy " << lazy;
    EXPECT_EQ(plans_[0].capture.begin, 80u);
    EXPECT_EQ(plans_[0].capture.end, 176u);
  }
}

TEST_F(StreamPlans, TheDebugBufferLogNamesTheWatchedBufferForItsFirstFortyPlans) {
  Declare({0});
  Stream0();
  Put32(0xA0100010, 0x3F800000);  // 1.0 as the first float
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  // The watched address is the one in the fetch constant, 0x10 past the start of the buffer. Five
  // plans more than the limit show that logging stops.
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(Plan(Range(2, 5), false, false, false, kDeclaration, 0x00100010));
  ASSERT_TRUE(Plan(Range(2, 5), false, false, false, kDeclaration, 0x00100020)) << "another buffer: not logged";
  ziv::RemoveSink(sink);
  std::vector<std::string> lines;
  for (const auto& e : sink->TakeSnapshot().entries) {
    if (e.text.rfind("native dbg vb ", 0) == 0) lines.push_back(e.text);
  }
  ASSERT_EQ(lines.size(), 40u);
  // Action 2 is the whole capture of the first plan; the next line shows action 0, as the buffer
  // has not changed since.
  EXPECT_EQ(lines[0].rfind("native dbg vb 00100000+16 size 4096 stride 32 plan action 2 dirty 0: 1.0000 0.0000", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("native dbg vb 00100000+16 size 4096 stride 32 plan action 0 dirty 0:", 0), 0u) << lines[1];
}

TEST_F(StreamPlans, StageTimersCountOnlyTheStepsADrawTakes) {
  Declare({0});
  Stream0();
  using native::TimelineStage;
  // The stage array starts at the first frontend stage, so the enum value has to be shifted before
  // it can be an index.
  auto timer = [](TimelineStage stage) {
    return native::ThreadFrontendStats().stage_ns[uint32_t(stage) - uint32_t(native::kFirstFrontendStage)];
  };
  // These stages run only when a draw leaves the fast path. The preparation stage is checked apart
  // because both kinds of draw go through it.
  const TimelineStage kPlanStages[] = {TimelineStage::kFsPlan, TimelineStage::kFsBuffer, TimelineStage::kFsResolve};
  native::ThreadFrontendStats().stage_ns.fill(0);
  {
    // Without the timeline detail no stage is timed (no clock is read).
    const native::ScopedFrontendDetailForTesting detail(false);
    ASSERT_TRUE(Plan(Range(2, 5)));  // new buffer, eager range
    for (const uint64_t ns : native::ThreadFrontendStats().stage_ns) EXPECT_EQ(ns, 0u);
    Reset();  // the same draw on a new tracker: a new buffer again
  }
  const native::ScopedFrontendDetailForTesting detail(true);
  ASSERT_TRUE(Plan(Range(2, 5)));  // new buffer, eager range
  EXPECT_GT(timer(TimelineStage::kFsPrep), 0u);
  for (TimelineStage stage : kPlanStages) EXPECT_GT(timer(stage), 0u) << native::TimelineStageName(stage);
  EXPECT_GE(timer(TimelineStage::kFsPlan), timer(TimelineStage::kFsBuffer)) << "the buffer step is within the plan";

  // Times add up over draws, so the first draw's must be cleared before a zero can show that a
  // stage was skipped.
  native::ThreadFrontendStats().stage_ns.fill(0);
  ASSERT_TRUE(Plan(Range(2, 5)));  // unchanged: the fast path
  EXPECT_GT(timer(TimelineStage::kFsPrep), 0u);
  for (TimelineStage stage : kPlanStages) EXPECT_EQ(timer(stage), 0u) << native::TimelineStageName(stage);
}

TEST_F(StreamPlans, TheDebugShaderLogShowsTheStreamsOfDrawsWithTheChosenShader) {
  constexpr uint32_t kVertexObject = 0x40020000, kPixelObject = 0x40024000;
  uint8_t* base = memory_.virtual_membase();
  // The registry is shared by the whole process; it is emptied here and again at the end so that
  // entries do not pass between tests.
  native::ResetShaderRegistryForTesting();
  auto put = [&](uint32_t address, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), memory_.TranslateVirtual(address));
  };
  // Vertex containers in both slots; the pixel slot's object counts only when the vertex slot's does not match.
  put(kVertexObject + 40, test_title::shaders::MakeContainer(true, 0x40, 0x80, 0x71));
  put(kPixelObject + 40, test_title::shaders::MakeContainer(true, 0x40, 0x80, 0x72));
  native::TryRegisterInlineShaders(base, kVertexObject, kPixelObject);
  const auto vertex_entry = native::FindRegisteredShader(kVertexObject);
  const auto pixel_entry = native::FindRegisteredShader(kPixelObject);
  ASSERT_TRUE(vertex_entry && pixel_entry);
  ASSERT_EQ(vertex_entry->vertex, 1);
  ASSERT_EQ(pixel_entry->vertex, 1);
  Declare({0});
  Stream0();
  // The device names its current shaders by object address, and the registry turns those addresses
  // into the keys that the debug key is compared with.
  Put32(kDevice + 12416, kVertexObject);
  Put32(kDevice + 12420, kPixelObject);
  // Vertices start at 0xA0100010, so vertex 2 is at 0x10 + 2 * 32 = 0x50 and vertex 4 at 0x10 + 4
  // * 32 = 0x90 within the buffer.
  Put32(0xA0100050, 0x3F800000);  // vertex 2, first float: 1.0
  Put32(0xA0100064, 0x40400000);  // vertex 2, sixth float: 3.0 (the seventh is not shown)
  Put32(0xA0100068, 0x40800000);
  Put32(0xA0100090, 0x40000000);  // vertex 4, first float: 2.0
  const std::string kZeros5 = " 0.000 0.000 0.000 0.000 0.000";
  // The cases run in order on one tracker, so the first logs action 2 and the later ones action 0.
  // In the range [0, 9) the last vertex is 8, which starts at 8 * 32 = 256, just where the fetch
  // size ends, so its values are left out.
  const struct Case {
    const char* name;
    uint64_t key;
    native::VertexRange range;
    bool instanced;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {"the vertex shader's key: a new buffer, both end vertices", vertex_entry->key, Range(2, 5), false,
       "native dbg vs s0 addr 00100010 size 256 stride 32 buf 00100000+16/4096 range [2,5) action 2 | v[first] 1.000 "
       "0.000 0.000 0.000 0.000 3.000 | v[last-1] 2.000" +
           kZeros5},
      {"the pixel slot's key, unchanged buffer", pixel_entry->key, Range(2, 5), false,
       "native dbg vs s0 addr 00100010 size 256 stride 32 buf 00100000+16/4096 range [2,5) action 0 | v[first] 1.000 "
       "0.000 0.000 0.000 0.000 3.000 | v[last-1] 2.000" +
           kZeros5},
      {"an empty range shows no last vertex", vertex_entry->key, Range(2, 2), false,
       "native dbg vs s0 addr 00100010 size 256 stride 32 buf 00100000+16/4096 range [2,2) action 0 | v[first] 1.000 "
       "0.000 0.000 0.000 0.000 3.000 | v[last-1]"},
      {"a last vertex past the fetch size is not shown", vertex_entry->key, Range(0, 9), false,
       "native dbg vs s0 addr 00100010 size 256 stride 32 buf 00100000+16/4096 range [0,9) action 0 | v[first]" +
           kZeros5 + " 0.000 | v[last-1]"},
      {"an instanced draw has no range", vertex_entry->key, Range(2, 5), true,
       "native dbg vs s0 addr 00100010 size 256 stride 32 buf 00100000+16/4096 range [0,0) action 0 | v[first]" +
           kZeros5 + " 0.000 | v[last-1]"},
      {"another key logs nothing", vertex_entry->key ^ 1, Range(2, 5), false, ""},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of earlier cases out of its count.
    ziv::graphics::test::LogLines log;
    ASSERT_TRUE(Plan(c.range, false, c.instanced, false, kDeclaration, 0, c.key)) << c.name;
    const auto lines = log.Starting("native dbg vs ");
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], c.line) << c.name;
    }
  }
  // A process-wide limit of 90 lines, of which the table wrote 5.
  ziv::graphics::test::LogLines log;
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(Plan(Range(2, 5), false, false, false, kDeclaration, 0, vertex_entry->key));
  // Five of the six cases logged a line, so 90 - 5 = 85 of these 90 draws still do. A case added
  // to or taken from the table changes this number.
  EXPECT_EQ(log.Starting("native dbg vs ").size(), 85u);
  native::ResetShaderRegistryForTesting();
}

}  // namespace
