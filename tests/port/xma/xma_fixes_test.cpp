// The XMA stall repairs on a guest-memory fixture: a sound with one stream, its container and a decoder context
// bound to a record of the runtime's decoder, whose work function stands for the decoder's reaction to an enable.
#include "xma_fixes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "kernel/kernel_state.h"
#include "kernel/xma_decoder.h"

namespace {

using aerolith::xma::XmaFixes;
namespace xma = aerolith::xma;

// Gives the fixture an audio system whose decoder works but which has no sound output: a request
// for a driver fails with a status code and leaves the out pointer unset.
class DecoderOnlyAudioSystem : public ziv::audio::AudioSystem {
 public:
  using AudioSystem::AudioSystem;
  uint32_t CreateAudioDriver(size_t, ziv::thread::Semaphore*, ziv::audio::AudioDriver**) override {
    return 0xC0000001;
  }
  void DestroyAudioDriver(ziv::audio::AudioDriver*) override {}
};

// The four records lie 0x1000 apart, and SetUp zeroes 0x4000 bytes from kSound on, which reaches
// the end of the kNextSegment page. A record added behind them needs a larger memset.
constexpr uint32_t kSound = 0x40001000;
constexpr uint32_t kStreams = 0x40002000;  // the stream record the loop waits on (r31)
constexpr uint32_t kContainer = 0x40003000;
constexpr uint32_t kNextSegment = 0x40004000;
constexpr uint32_t kOutput = 0x00200000;  // physical address of the output buffer

// dw0 with the fields the fixes read.
constexpr uint32_t Dw0(uint32_t blocks, uint32_t write, uint32_t loop = 0, uint32_t inputs_valid = 0,
                       uint32_t packets = 0) {
  // Nothing is masked, so an argument too wide for its field spills into the next one: write and
  // blocks have 5 bits each, inputs_valid 2, loop 8 and packets 12. Dw0(4, 2) gives 0x11000000,
  // and Dw0(4, 2, 0, 0b11, 1) gives 0x11300001.
  return (write << 27) | (blocks << 22) | (inputs_valid << 20) | (loop << 12) | packets;
}
// Both flags belong to dw1, not to the word that Dw0 builds.
constexpr uint32_t kOutputValid = 1u << 31;
constexpr uint32_t kStereo = 1u << 29;

// A PPC_FUNC is a plain function and cannot capture the fixture, so the object and the registers
// reach it through globals. A test that replaces fixes_ has to set g_fixes again.
XmaFixes* g_fixes = nullptr;
uint64_t g_r26 = 0, g_r31 = 0;

// The game's service loop, reduced to one visit of the hook point.
PPC_FUNC(OneLoopPass) {
  // The hook takes the registers by reference. A nonzero r26 means that the loop is waiting, and
  // the hook ends the wait by setting it to 0, so the value is copied back for Visit to return.
  ctx.r26.u64 = g_r26;
  ctx.r31.u64 = g_r31;
  g_fixes->KickStarvedStream(ctx.r26, ctx.r31);
  g_r26 = ctx.r26.u64;
}

PPC_FUNC(NothingToDo) {}

// The game's stream update, reduced to what matters here: it runs once and reads out the context at
// g_read_out_context (clears its output-valid bit), as a real update consumes a buffer the pass before armed.
int g_stream_updates = 0;
// Zero switches the read-out off, so that the update is merely counted.
uint32_t g_read_out_context = 0;
PPC_FUNC(StreamUpdateThatReadsOut) {
  ++g_stream_updates;
  if (g_read_out_context) {
    ppc_store_u32(base, g_read_out_context + 4, ppc_load_u32(base, g_read_out_context + 4) & ~(1u << 31));
  }
}

class XmaFixesTest : public ::testing::Test {
 public:
  // Table tests call TearDown and SetUp by hand before each case, so everything a case could
  // change has to be built again here, including the log sink and the counters.
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    kernel_ = std::make_unique<ziv::system::KernelState>(&memory_, nullptr);
    audio_ = std::make_unique<DecoderOnlyAudioSystem>(nullptr);
    ASSERT_EQ(audio_->Setup(kernel_.get()), 0u);
    ASSERT_EQ(audio_->Initialize(), 0u);
    decoder_ = audio_->xma_decoder();
    context_ = decoder_->AllocateContext();
    ASSERT_NE(context_, 0u);
    record_ = decoder_->FindRecord(context_);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    // The clock reads now_ at each call, so a test moves time by adding nanoseconds and no test
    // has to sleep.
    fixes_ = std::make_unique<XmaFixes>(XmaFixes::Options{true, [this] { return now_; }});
    g_fixes = fixes_.get();

    std::memset(memory_.TranslateVirtual(kSound), 0, 0x4000);
    // A sound with one stream and 100 samples left; its context is starved: output not valid, read offset equal to
    // the write offset, and the decoder does nothing when enabled.
    Put(kSound + 0x18, kStreams);
    // The sound's word at 0x20 is the number of streams and the one at 0x24 the samples left. The
    // stream's first word leads to the container, whose first word leads to the context.
    Put(kSound + 0x20, 1);
    Put(kSound + 0x24, 100);
    Put(kStreams, kContainer);
    Put(kContainer, context_);
    SetContext(Dw0(4, 2), 0, 0x100, 2);
  }
  void TearDown() override {
    ziv::RemoveSink(sink_);
    // The wait record belongs to the thread and outlives the fixture, so a wait left in it would
    // leak into the next case.
    xma::ThreadWaitRecord() = {};
    // The fixes go first, then the audio system, then the kernel state it was set up with; memory_
    // is a member and outlasts all three.
    fixes_.reset();
    audio_.reset();
    kernel_.reset();
  }

  void Put(uint32_t address, uint32_t value) { ppc_store_u32(base_, address, value); }
  uint32_t Get(uint32_t address) { return ppc_load_u32(base_, address); }
  // Clears all 16 words before writing, so nothing set by an earlier call or by Put survives.
  // Without dw7 the context gets a usable output buffer; pass 0 to take it away.
  void SetContext(uint32_t dw0, uint32_t dw1, uint32_t dw2, uint32_t dw9, uint32_t dw7 = kOutput, uint32_t dw4 = 0) {
    for (uint32_t i = 0; i < 16; ++i) Put(context_ + i * 4, 0);
    Put(context_, dw0);
    Put(context_ + 4, dw1);
    Put(context_ + 8, dw2);
    Put(context_ + 16, dw4);
    Put(context_ + 28, dw7);
    Put(context_ + 36, dw9);
  }
  // The decoder moves on when enabled: it reads one more packet's worth of input.
  void DecoderMakesProgress() {
    // Starting from the fixture's 0x100, one enable leaves dw2 at 0x900, and a kick counts this
    // change as progress.
    decoder_->SetWorkFunction([this](ziv::apu::XmaContextRecord&) { Put(context_ + 8, Get(context_ + 8) + 0x800); });
  }
  // One visit of the loop's hook point inside the replaced service loop; returns r26 after it.
  uint64_t Visit(int32_t requested = 0, uint64_t r26 = 1, uint64_t r31 = kStreams) {
    // By default this is a waiting loop (r26 = 1) on the fixture's stream. With r26 = 0 it is a
    // loop that has nothing to wait for.
    g_r26 = r26;
    g_r31 = r31;
    PPCContext ctx{};
    ctx.r3.u64 = kSound;
    ctx.r5.s64 = requested;
    // The hook gets just r26 and r31. The sound and the requested samples come from r3 and r5 by
    // way of the thread's wait record, so the hook has to run inside RunServiceLoop.
    fixes_->RunServiceLoop(ctx, base_, OneLoopPass);
    return g_r26;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    // A snapshot does not empty the sink, so the result grows over a test: expected sizes count
    // all the lines since SetUp.
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.logger_name == "apu") lines.push_back(e.text);
    }
    return lines;
  }
  // Has to match the logged text to the letter. The four words are zero where the wait ended
  // before a context could be read.
  std::string GaveUp(const char* reason, uint32_t context, uint32_t stream, uint32_t dw0, uint32_t dw1, uint32_t dw2,
                     uint32_t dw9) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "XMA fix: stopped waiting on context %08X (stream %08X): %s [dw0=%08X dw1=%08X dw2=%08X dw9=%08X]",
                  context, stream, reason, dw0, dw1, dw2, dw9);
    return text;
  }
  std::string Refused(const char* reason) {
    char text[256];
    std::snprintf(text, sizeof(text), "XMA fix: no final-block flush for context %08X (stream %08X, sound %08X): %s",
                  context_, kStreams, kSound, reason);
    return text;
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::unique_ptr<ziv::system::KernelState> kernel_;
  std::unique_ptr<DecoderOnlyAudioSystem> audio_;
  ziv::apu::XmaDecoder* decoder_ = nullptr;
  uint32_t context_ = 0;
  ziv::apu::XmaContextRecord* record_ = nullptr;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
  int64_t now_ = 1'000'000'000;
  std::unique_ptr<XmaFixes> fixes_;
};

// Each case breaks one link or value of the starved fixture, from the stream pointer down to the
// decoder's progress. One visit must then end the wait, raise the matching counter and log one
// line.
TEST_F(XmaFixesTest, EveryGiveUpReasonEndsTheWaitAndIsCounted) {
  struct Case {
    const char* name;
    std::function<void(XmaFixesTest&)> setup;
    uint64_t r31;
    const char* reason;
    xma::Counter counter;
    // False where there is no context to read, so that the message shows four zero words.
    bool reports_words;
  };
  const Case cases[] = {
      {"no stream", [](XmaFixesTest&) {}, 0, "invalid stream", xma::kOther, false},
      {"stream without container", [](XmaFixesTest& t) { t.Put(kStreams, 0x8); }, kStreams, "invalid container",
       xma::kOther, false},
      {"container without context", [](XmaFixesTest& t) { t.Put(kContainer, 0); }, kStreams, "released",
       xma::kReleased, false},
      {"record no longer in use", [](XmaFixesTest& t) { t.decoder_->ReleaseContext(t.context_); }, kStreams,
       "released", xma::kReleased, true},
      {"all progress words zero", [](XmaFixesTest& t) { t.SetContext(0, 0, 0, 0); }, kStreams, "released",
       xma::kReleased, true},
      {"no output buffer", [](XmaFixesTest& t) { t.SetContext(Dw0(4, 2), 0, 0x100, 2, 0); }, kStreams, "released",
       xma::kReleased, true},
      {"nothing queued", [](XmaFixesTest& t) { t.Put(kSound + 0x24, 0); }, kStreams, "nothing queued",
       xma::kNothingQueued, true},
      {"no progress", [](XmaFixesTest&) {}, kStreams, "no progress", xma::kNoProgress, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp for the test, so it is undone first; the first case then
    // starts from the same state as the others.
    TearDown();
    SetUp();
    c.setup(*this);
    // Read after the setup and before the visit, since the message is expected to show the words
    // the case prepared.
    uint32_t dw[4] = {Get(context_), Get(context_ + 4), Get(context_ + 8), Get(context_ + 36)};
    EXPECT_EQ(Visit(0, 1, c.r31), 0u) << "the loop stops waiting";
    EXPECT_EQ(fixes_->counter(c.counter), 1u);
    EXPECT_EQ(fixes_->counter(xma::kStarved), 1u);
    EXPECT_EQ(xma::ThreadWaitRecord().waited_stream, 0u);
    // The message has context 0 if the chain breaks before the container can be read. Otherwise it
    // shows the container's word, even when that is 0 or names a released context.
    uint32_t context = c.r31 == 0 || std::string(c.reason) == "invalid container" ? 0 : Get(kContainer);
    if (!c.reports_words) dw[0] = dw[1] = dw[2] = dw[3] = 0;
    EXPECT_EQ(Lines(), std::vector<std::string>{GaveUp(c.reason, context, uint32_t(c.r31), dw[0], dw[1], dw[2], dw[3])});
  }
}

TEST_F(XmaFixesTest, KickThatMovesTheDecoderKeepsTheLoopWaitingUntilTheWaitTimesOut) {
  DecoderMakesProgress();
  // This visit starts the wait at the current time; the later visits on the same stream are
  // measured from here.
  EXPECT_EQ(Visit(), 1u);
  EXPECT_EQ(fixes_->counter(xma::kKicks), 1u);
  EXPECT_EQ(fixes_->counter(xma::kProgress), 1u);
  // The visit enabled the decoder once: a kick is a single enable.
  EXPECT_EQ(record_->enable_count, 1u);
  now_ += 1'000'000;  // exactly 1 ms: still waiting
  EXPECT_EQ(Visit(), 1u);
  now_ += 1;
  EXPECT_EQ(Visit(), 0u) << "more than 1 ms on one stream, progress or not";
  EXPECT_EQ(fixes_->counter(xma::kTimedOut), 1u);
  // Another stream starts a new wait.
  Put(kStreams + 24, kContainer);
  // The clock is now more than 6 ms past the first visit, so a start time kept from the first
  // stream would end this wait at once.
  now_ += 5'000'000;
  EXPECT_EQ(Visit(0, 1, kStreams + 24), 1u);
}

TEST_F(XmaFixesTest, LoopNotWaitingCountsNothingAndClearsTheWait) {
  DecoderMakesProgress();
  EXPECT_EQ(Visit(), 1u);
  EXPECT_EQ(xma::ThreadWaitRecord().waited_stream, kStreams);
  // A visit with r26 = 0 must forget the waited stream, or a later wait on the same stream would
  // inherit the old start time. The starved count stays at 1 from the visit before.
  EXPECT_EQ(Visit(0, 0), 0u);
  EXPECT_EQ(xma::ThreadWaitRecord().waited_stream, 0u);
  EXPECT_EQ(fixes_->counter(xma::kStarved), 1u);
}

// All cases meet the condition for a flush attempt, and each then fails one check. The first four
// leave the carried block unset and still expect another reason, so those checks come before the
// one for the carried block.
TEST_F(XmaFixesTest, EveryRefusalReasonOfTheFinalBlockFlush) {
  struct Case {
    const char* name;
    std::function<void(XmaFixesTest&)> setup;
    const char* reason;
  };
  // Needed by the cases behind "no carried block", which would otherwise be refused for that
  // reason.
  auto carried = [](XmaFixesTest& t) { t.record_->carried_block_valid = 1; };
  const Case cases[] = {
      {"record gone when the enable returned",
       [](XmaFixesTest& t) {
         // The release happens during the enable. A context released before the visit would end
         // the wait as "released" and no flush would be tried.
         t.decoder_->SetWorkFunction([&t](ziv::apu::XmaContextRecord&) { t.decoder_->ReleaseContext(t.context_); });
       },
       "no context"},
      {"more segments queued",
       [](XmaFixesTest& t) {
         // A nonzero first word in the record that the sound's word at 0x30 points to stands for
         // another segment, so the carried block is not the sound's last.
         t.Put(kSound + 0x30, kNextSegment);
         t.Put(kNextSegment, 1);
       },
       "more segments queued"},
      {"loop active", [](XmaFixesTest& t) { t.SetContext(Dw0(4, 2, 3), 0, 0x100, 2); }, "loop active"},
      {"output gone when the enable returned",
       [](XmaFixesTest& t) {
         // Clears the output address during the enable, for the same reason as in the first case:
         // without it beforehand the wait ends as "released".
         t.decoder_->SetWorkFunction([&t](ziv::apu::XmaContextRecord&) { t.Put(t.context_ + 28, 0); });
       },
       "output invalid"},
      {"no carried block", [](XmaFixesTest&) {}, "no carried block"},
      {"block pending",
       [carried](XmaFixesTest& t) {
         carried(t);
         t.record_->block_pending = 2;
       },
       "block pending"},
      {"input pending: the other buffer is valid",
       [carried](XmaFixesTest& t) {
         carried(t);
         // Buffer 0 is the current one, as dw4 is 0; the second valid bit marks buffer 1 as still
         // holding input.
         t.SetContext(Dw0(4, 2, 0, 0b11, 1), 0, 0x100, 2);
       },
       "input pending"},
      {"input pending: the current buffer is not read out",
       [carried](XmaFixesTest& t) {
         carried(t);
         t.SetContext(Dw0(4, 2, 0, 0b01, 1), 0, 0x100, 2);  // 16,384 bits, 256 read
       },
       "input pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    // 50 samples left against 64 requested makes this the sound's final block. With more left than
    // requested no flush is attempted.
    Put(kSound + 0x24, 50);
    // The output-valid bit is clear in these cases, so writing silence cannot rescue the loop
    // either.
    EXPECT_EQ(Visit(64), 0u) << "neither flushed nor a silent block";
    auto lines = Lines();
    // The refusal comes first and the give-up that ends the wait comes second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Refused(c.reason));
  }
}

TEST_F(XmaFixesTest, InputIsNotPendingOnceTheCurrentBufferIsReadOutOrInError) {
  struct Case {
    const char* name;
    uint32_t dw0, dw1, dw2, dw4;
  };
  // One packet is 2048 bytes or 0x4000 bits, so a read offset of 0x4000 is the end of a one-packet
  // buffer. Buffer 1 has its packet count in dw1 and is made current by bit 31 of dw4. The error
  // number sits above the 26 offset bits, and that case flushes although just 256 bits were read.
  const Case cases[] = {
      {"buffer 0 read out", Dw0(4, 2, 0, 0b01, 1), 0, 0x4000, 0},
      {"buffer 1 read out", Dw0(4, 2, 0, 0b10, 0), 1, 0x4000, 1u << 31},
      {"error 4 with the other buffer empty", Dw0(4, 2, 0, 0b01, 1), 0, (4u << 26) | 0x100, 0},
      {"no input buffer valid", Dw0(4, 2), 0, 0x100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    record_->carried_block_valid = 1;
    SetContext(c.dw0, c.dw1, c.dw2, 2, kOutput, c.dw4);
    Put(kSound + 0x24, 50);
    // The result is ignored, because the decoder does not move here; the message alone shows that
    // the input check let the flush through.
    Visit(64);
    EXPECT_NE(Lines().at(0).find("XMA fix: flushed final block"), std::string::npos) << Lines().at(0);
  }
}

// The expected pending count is 4 per channel less the carried subframes, and not below 0: mono 4
// - 1 = 3, stereo 8 - 3 = 5, and mono with 6 subframes gives 0.
TEST_F(XmaFixesTest, FlushMovesTheCarriedBlockIntoTheBlockArea) {
  struct Case {
    const char* name;
    uint32_t dw1;
    uint8_t subframes;
    size_t bytes;
    uint8_t pending;
  };
  const Case cases[] = {
      {"mono", 0, 1, 640, 3},
      {"stereo", kStereo, 3, 1280, 5},
      {"more subframes than a block", 0, 6, 640, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SetContext(Dw0(4, 2), c.dw1, 0x100, 2);
    // A nonzero fill shows that the flush clears the rest of the block area and does not just copy
    // over its start.
    for (size_t i = 0; i < sizeof(record_->block_area); ++i) record_->block_area[i] = 0xEE;
    // Fills 1280 bytes even for mono, where the second 640 must not reach the block area.
    for (size_t i = 0; i < 1280; ++i) record_->carried_block[i] = uint8_t(i * 7 + 1);
    record_->carried_block_valid = 1;
    record_->carried_flags = 0x5A;
    record_->carried_subframes = c.subframes;
    Put(kSound + 0x24, 50);
    // The decoder moves once the flushed block is there.
    decoder_->SetWorkFunction([this](ziv::apu::XmaContextRecord& r) {
      if (r.block_pending) Put(context_ + 36, Get(context_ + 36) + 1);
    });
    EXPECT_EQ(Visit(64), 1u) << "the flush made progress";
    for (size_t i = 0; i < 2048; ++i) {
      ASSERT_EQ(record_->block_area[i], i < c.bytes ? uint8_t(i * 7 + 1) : 0) << i;
    }
    EXPECT_EQ(record_->block_pending, c.pending);
    EXPECT_EQ(record_->block_flags, 0x5A);
    // The carried fields are emptied with the move, so that the same block cannot be flushed a
    // second time.
    EXPECT_EQ(record_->carried_block_valid, 0);
    EXPECT_EQ(record_->carried_flags, 0);
    EXPECT_EQ(record_->carried_subframes, 0);
    // The context started with this bit clear; the flush has to set it so that the decoder has
    // room for the block.
    EXPECT_TRUE(Get(context_ + 4) & kOutputValid);
    char line[256];
    std::snprintf(line, sizeof(line),
                  "XMA fix: flushed final block of context %08X (stream %08X, sound %08X, 50 samples left, 64 "
                  "requested, %s) [flush #1]",
                  context_, kStreams, kSound, c.dw1 ? "stereo" : "mono");
    EXPECT_EQ(Lines(), std::vector<std::string>{line});
  }
}

TEST_F(XmaFixesTest, NoFlushWhenSwitchedOffOrMoreSamplesThanRequested) {
  record_->carried_block_valid = 1;
  // One sample more than requested: this is not yet the final block.
  Put(kSound + 0x24, 65);
  EXPECT_EQ(Visit(64), 0u);
  EXPECT_EQ(Lines().size(), 1u) << "only the give-up: no flush attempted, no refusal";

  // The new object starts with fresh counters but logs to the same sink, so one more give-up
  // brings the total to 2 lines.
  fixes_ = std::make_unique<XmaFixes>(XmaFixes::Options{false, [this] { return now_; }});
  g_fixes = fixes_.get();
  Put(kSound + 0x24, 50);
  EXPECT_EQ(Visit(64), 0u);
  EXPECT_EQ(Lines().size(), 2u);
  // Still set after both visits: a flush that is not attempted leaves the decoder's record alone.
  EXPECT_EQ(record_->carried_block_valid, 1);

  // The flush is on unless the text reads as the number zero. "0x" therefore switches it off,
  // while the word "off" and an empty text leave it on.
  const struct {
    const char* value;
    bool on;
  } switches[] = {{nullptr, true}, {"0", false}, {"0x", false}, {"1", true}, {"off", true}, {"", true}};
  for (const auto& s : switches) EXPECT_EQ(xma::FinalBlockFlushEnabled(s.value), s.on) << (s.value ? s.value : "unset");
}

TEST_F(XmaFixesTest, SilentBlockAdvancesTheWriteOffsetAndFillsTheBuffer) {
  struct Case {
    const char* name;
    uint32_t write, read;
    uint32_t expected_write;
    bool stays_valid;
  };
  // With 4 blocks, write 1 moves to 2 and has not reached read offset 3, so the buffer stays
  // valid. Write 3 wraps to 0 and meets the read offset: the buffer is full, the valid bit goes
  // and the output count is reset.
  const Case cases[] = {
      {"middle of the buffer", 1, 3, 2, true},
      {"last block wraps to the read offset: full", 3, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SetContext(Dw0(4, c.write), kOutputValid, 0x100, c.read);
    record_->output_count = 7;
    uint8_t* buffer = memory_.physical_membase() + kOutput;
    std::memset(buffer, 0xAA, 4 * 256);
    EXPECT_EQ(Visit(), 1u) << "a block of silence lets the loop go on";
    EXPECT_EQ(fixes_->counter(xma::kSilentBlocks), 1u);
    for (uint32_t i = 0; i < 4 * 256; ++i) {
      // Exactly the 256 bytes at the old write offset become zero; the blocks around it may hold
      // sound not yet played.
      ASSERT_EQ(buffer[i], i / 256 == c.write ? 0 : 0xAA) << i;
    }
    EXPECT_EQ(Get(context_) >> 27, c.expected_write);
    EXPECT_EQ((Get(context_ + 4) & kOutputValid) != 0, c.stays_valid);
    EXPECT_EQ(record_->output_count, c.stays_valid ? 7 : 0);
  }
}

TEST_F(XmaFixesTest, SilentBlockIsNeverWrittenOutsidePhysicalMemory) {
  // A stale context whose output buffer would end past the last physical page.
  SetContext(Dw0(31, 30), kOutputValid, 0x100, 0, 0x1FFFFF00);
  // The buffer has 31 blocks of 256 bytes, but physical memory ends 0x100 bytes after its start.
  // Block 30 would begin at 0x20001D00, beyond the end at 0x20000000.
  std::memset(memory_.physical_membase() + 0x1FFFFF00, 0xAA, 0x100);
  EXPECT_EQ(Visit(), 0u);
  EXPECT_EQ(fixes_->counter(xma::kSilentBlocks), 0u);
  EXPECT_EQ(fixes_->counter(xma::kNoProgress), 1u);
  EXPECT_EQ(memory_.physical_membase()[0x1FFFFF00], 0xAA);
}

TEST_F(XmaFixesTest, RearmMarksReadOutBuffersValidAroundBothStreamUpdates) {
  struct Case {
    const char* name;
    uint32_t dw1, write, read;
    int32_t output_count;
    uint32_t stream_count;
    bool rearmed;
  };
  // A buffer is armed when its valid bit is clear, the read offset equals the write offset and the
  // output count equals the number of blocks, here 4. A stream count of 0 or 65 makes the pass
  // skip the sound.
  const Case cases[] = {
      {"read out and decoded", 0, 2, 2, 4, 1, true},
      {"already valid", kOutputValid, 2, 2, 4, 1, false},
      {"not read out", 0, 2, 1, 4, 1, false},
      {"decoder behind", 0, 2, 2, 3, 1, false},
      {"no streams", 0, 2, 2, 4, 0, false},
      {"too many streams", 0, 2, 2, 4, 65, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SetContext(Dw0(4, c.write), c.dw1, 0x100, c.read);
    record_->output_count = c.output_count;
    Put(kSound + 0x20, c.stream_count);
    PPCContext ctx{};
    ctx.r3.u64 = kSound;
    fixes_->RunStreamUpdate(ctx, base_, NothingToDo);
    EXPECT_EQ((Get(context_ + 4) & kOutputValid) != 0, c.rearmed || c.dw1 == kOutputValid);
    // The count is 1 although a pass runs on each side of the update: the second pass finds the
    // buffer valid already.
    EXPECT_EQ(fixes_->counter(xma::kRearmed), c.rearmed ? 1u : 0u);
  }

  // Both sides of the update: the pass after it arms again what the update read out.
  TearDown();
  SetUp();
  // Equal to the context's 4 blocks, which together with write 2 and read 2 from SetUp makes the
  // buffer ready to arm.
  record_->output_count = 4;
  g_stream_updates = 0;
  g_read_out_context = context_;
  PPCContext ctx{};
  ctx.r3.u64 = kSound;
  fixes_->RunStreamUpdate(ctx, base_, StreamUpdateThatReadsOut);
  EXPECT_EQ(g_stream_updates, 1);
  EXPECT_EQ(fixes_->counter(xma::kRearmed), 2u) << "once before the update, once after it";
  EXPECT_NE(Get(context_ + 4) & kOutputValid, 0u);

  // Not a usable sound: the kept translation runs, and no pass touches the context.
  TearDown();
  SetUp();
  record_->output_count = 4;
  g_stream_updates = 0;
  g_read_out_context = 0;
  ctx = PPCContext{};
  ctx.r3.u64 = 0x100;
  fixes_->RunStreamUpdate(ctx, base_, StreamUpdateThatReadsOut);
  EXPECT_EQ(g_stream_updates, 1);
  EXPECT_EQ(fixes_->counter(xma::kRearmed), 0u);
  // The context met every condition for arming, so a bit that is still clear shows that the
  // unusable sound pointer stopped both passes.
  EXPECT_EQ(Get(context_ + 4) & kOutputValid, 0u);
}

PPC_FUNC(NestedServiceLoop) {
  auto& wait = xma::ThreadWaitRecord();
  EXPECT_EQ(wait.sound, kSound + 0x100);
  EXPECT_EQ(wait.requested, 7);
}

// Starts a second service loop from inside the first on the same thread. The inner one must see
// its own sound and request, and the outer values must be back when it returns.
PPC_FUNC(OuterServiceLoop) {
  PPCContext inner{};
  inner.r3.u64 = kSound + 0x100;
  inner.r5.u64 = 7;
  g_fixes->RunServiceLoop(inner, base, NestedServiceLoop);
  EXPECT_EQ(xma::ThreadWaitRecord().sound, kSound);
  EXPECT_EQ(xma::ThreadWaitRecord().requested, -3);
}

TEST_F(XmaFixesTest, ServiceLoopsRestoreTheOuterWaitRecord) {
  PPCContext ctx{};
  ctx.r3.u64 = kSound;
  // A negative request checks that the record keeps the value as signed.
  ctx.r5.s64 = -3;
  fixes_->RunServiceLoop(ctx, base_, OuterServiceLoop);
  EXPECT_EQ(xma::ThreadWaitRecord().sound, 0u);
  EXPECT_EQ(xma::ThreadWaitRecord().requested, 0);
}

TEST_F(XmaFixesTest, MessagesAreRateLimitedAndStatisticsLoggedEveryTenSecondsWhenChanged) {
  // The clock stands still, so the wait never times out and all 21 visits end as "no progress".
  for (int i = 0; i < 21; ++i) Visit();
  EXPECT_EQ(fixes_->counter(xma::kNoProgress), 21u);
  EXPECT_EQ(Lines().size(), 20u) << "the 21st give-up is counted, not logged";

  now_ += 10'000'000'000;
  // A visit of a loop that is not waiting changes no counter but still gives the statistics their
  // turn.
  Visit(0, 0);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.back(),
            "XMA fix: starved 21 kicks 21 progress 0 rearmed 0 silent blocks 0; gave up: released 0 timed out 0 no "
            "progress 21 nothing queued 0 other 0 (cumulative)");
  now_ += 10'000'000'000;
  Visit(0, 0);
  EXPECT_EQ(Lines().size(), 21u) << "nothing changed";
  // The quiet check just above also restarted the interval. Counted from the last logged line, 19
  // seconds would have passed after this step, and the visit below would already log.
  now_ += 9'000'000'000;
  Visit();
  now_ += 999'999'999;
  Visit(0, 0);
  EXPECT_EQ(Lines().size(), 21u) << "the interval has not passed";
  now_ += 1;
  Visit(0, 0);
  EXPECT_EQ(Lines().size(), 22u);

  // Refusals: ten messages.
  record_->carried_block_valid = 0;
  Put(kSound + 0x24, 50);
  // The give-up messages are used up by now, yet ten refusals still appear: each kind of message
  // has its own limit.
  for (int i = 0; i < 12; ++i) Visit(64);
  int refusals = 0;
  for (const auto& line : Lines()) refusals += line.rfind("XMA fix: no final-block flush", 0) == 0;
  EXPECT_EQ(refusals, 10);
}

}  // namespace
