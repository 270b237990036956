// The draw recorders' stream plans as the replay sees them: each draw command names its plans in the batch, and
// the batch holds the bytes they captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "cvar/cvar.h"
#include "native_renderer/diagnostics/frontend_frame_stats.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/shaders/shader_registry.h"
#include "null_replay_target.h"

namespace {

using namespace aerolith::native;

constexpr uint32_t kDevice = 0x82010000;
constexpr uint32_t kDeclaration = 0x82018000;
constexpr uint32_t kObject = 0x82018100;
constexpr uint32_t kVertices = 0x00100000;  // physical, 0x1000 bytes

struct SeenDraw {
  uint32_t op = 0;
  bool streams_ok = false;
  std::vector<StreamPlan> plans;
  std::vector<uint8_t> stream_bytes;  // what the command captured at the vertex buffer's window address
  std::vector<const TextureCapture*> textures;  // the used slots' captures (kept alive by the Renderer's cache)
  std::vector<TextureSlotFailure> texture_failures;
  bool pm4_ok = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // all command ranges (address, size)
};

class PlanWatchingTarget : public aerolith::test::NullReplayTarget {
 public:
  explicit PlanWatchingTarget(std::vector<SeenDraw>& seen) : seen_(seen) {}
  void ExecDrawVertices(uint8_t*, const WorkBatch& batch, const WorkCmd& cmd) override { Note(batch, cmd); }
  void ExecDrawIndexedVertices(uint8_t*, const WorkBatch& batch, const WorkCmd& cmd) override { Note(batch, cmd); }

 private:
  void Note(const WorkBatch& batch, const WorkCmd& cmd) {
    SeenDraw draw{uint32_t(cmd.op), cmd.streams_ok != 0, {}, {}, {}, cmd.texture_records};
    draw.pm4_ok = cmd.pm4_ok != 0;
    for (uint32_t i = 0; i < cmd.range_count; ++i) {
      const CapturedRange& r = batch.command_ranges[cmd.first_range + i];
      draw.ranges.emplace_back(r.guest_address, r.length);
    }
    for (uint32_t slot = 0; slot < 32; ++slot) {
      if (const TextureCapture* texture = aerolith::graphics::guest::CommandTexture(batch, cmd, slot)) {
        draw.textures.push_back(texture);
      }
    }
    draw.plans.assign(batch.stream_plans.begin() + cmd.plan_first,
                      batch.stream_plans.begin() + cmd.plan_first + cmd.plan_count);
    for (uint32_t i = 0; i < cmd.range_count; ++i) {
      const CapturedRange& r = batch.command_ranges[cmd.first_range + i];
      if (r.guest_address >= 0xA0000000u + kVertices && r.guest_address < 0xA0000000u + kVertices + 0x1000) {
        draw.stream_bytes.insert(draw.stream_bytes.end(), batch.bytes.begin() + r.offset,
                                 batch.bytes.begin() + r.offset + r.length);
      }
    }
    seen_.push_back(std::move(draw));
  }
  std::vector<SeenDraw>& seen_;
};

class StreamPlanRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "false"));
    NoteGuestDevice(kDevice);
    MakeRenderer();
    // Stream 0: stride 32, fetched at kVertices + 16 from an object holding kVertices .. + 0x1000.
    Put32(kDeclaration + 24, 1);
    Put32(kDeclaration + 52, 0);
    Put32(kDevice + 11536, kDeclaration);
    Put32(kDevice + 1784, kVertices + 16);
    Put32(kDevice + 1788, 0x100);
    base_[kDevice + 12256] = 8;
    Put32(kDevice + 12188, kObject);
    Put32(kObject + 24, 0xA0000000u | kVertices);
    Put32(kObject + 28, 0x1000);
    for (uint32_t i = 0; i < 0x1000; ++i) memory_.TranslatePhysical(kVertices)[i] = uint8_t(i * 7);
  }
  void MakeRenderer() {
    renderer_ = std::make_unique<Renderer>();
    renderer_->SetReplayTarget(std::make_unique<PlanWatchingTarget>(seen_));
  }
  void Put32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(base_ + a, &v, 4);
  }
  SeenDraw Draw(uint32_t start, uint32_t count) {
    seen_.clear();
    renderer_->DrawVertices(base_, 4, start, count);
    EXPECT_EQ(seen_.size(), 1u);
    return seen_.empty() ? SeenDraw{} : seen_[0];
  }
  std::vector<uint8_t> Guest(uint32_t offset, uint32_t size) {
    const uint8_t* p = memory_.TranslatePhysical(kVertices) + offset;
    return {p, p + size};
  }

  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::vector<SeenDraw> seen_;
  std::unique_ptr<Renderer> renderer_;
};

TEST_F(StreamPlanRecording, DrawsCarryTheirPlansAndTheBytesThePlansCaptured) {
  const ScopedFrontendDetailForTesting detail(true);  // the stage timers run only with the timeline detail
  auto& timers = ThreadFrontendStats().stage_ns;
  auto timer = [&](TimelineStage stage) { return timers[uint32_t(stage) - uint32_t(kFirstFrontendStage)]; };
  timers.fill(0);
  const SeenDraw first = Draw(2, 3);
  ASSERT_TRUE(first.streams_ok);
  // The planning as a whole is timed, around its own steps.
  EXPECT_GT(timer(TimelineStage::kFsPlan), 0u);
  EXPECT_GE(timer(TimelineStage::kFeStreams), timer(TimelineStage::kFsPlan) + timer(TimelineStage::kFsPrep));
  ASSERT_EQ(first.plans.size(), 1u);
  EXPECT_EQ(first.plans[0].capture.mode, CaptureMode::kWhole);
  EXPECT_EQ(first.plans[0].offset, 16u);
  EXPECT_EQ(first.stream_bytes, Guest(0, 0x1000));

  const SeenDraw again = Draw(2, 3);
  ASSERT_EQ(again.plans.size(), 1u);
  EXPECT_EQ(again.plans[0].capture.mode, CaptureMode::kNothing);
  EXPECT_EQ(again.plans[0].capture.key, first.plans[0].capture.key);
  EXPECT_TRUE(again.stream_bytes.empty());

  // After the game's unlock only the drawn vertices 2..4 are copied anew.
  memory_.TranslatePhysical(kVertices)[100] ^= 0xFF;
  renderer_->MarkBufferPagesDirty(kVertices, 0x1000);
  const SeenDraw changed = Draw(2, 3);
  ASSERT_EQ(changed.plans.size(), 1u);
  EXPECT_EQ(changed.plans[0].capture.mode, CaptureMode::kRange);
  EXPECT_EQ(changed.plans[0].capture.begin, 80u);
  EXPECT_EQ(changed.plans[0].capture.end, 176u);
  EXPECT_EQ(changed.stream_bytes, Guest(80, 96));

  // An indexed draw without an index buffer is planned too; a draw without a declaration is not.
  seen_.clear();
  renderer_->DrawIndexedVertices(base_, 4, 0, 0, 3);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].streams_ok);
  EXPECT_EQ(seen_[0].plans.size(), 1u);
  Put32(kDevice + 11536, 0);
  const SeenDraw undeclared = Draw(0, 3);
  EXPECT_FALSE(undeclared.streams_ok);
  EXPECT_TRUE(undeclared.plans.empty());
}

// A draw whose registered vertex shader declares instance data reads whole buffers: after an unlock it copies every
// whole vertex from the stream's phase on, not only its vertex range.
TEST_F(StreamPlanRecording, ADrawWithAnInstanceDataVertexShaderCopiesTheWholeBufferAfterAnUnlock) {
  constexpr uint32_t kVertexObject = 0x82019000, kPixelObject = 0x82019800;
  // A vertex (or pixel) container inside a shader object, found by the draw-time registration at object + 40.
  auto put_container = [&](uint32_t object, bool vertex, bool instance_data) {
    uint8_t container[48] = {0x10, 0x2A, 0x11, uint8_t(vertex ? 1 : 0), 0, 0, 0, 32, 0, 0, 0, 16};
    if (instance_data) std::memcpy(container + 12, "instance_data", 14);
    std::memcpy(base_ + object + 40, container, sizeof(container));
  };
  const struct Case {
    const char* name;
    uint32_t vertex_object, pixel_object;
    bool vertex_instance_data;
    uint32_t begin, end;
  } cases[] = {
      {"no shaders registered", 0, 0, false, 80, 176},
      {"a vertex shader without instance data", kVertexObject, 0, false, 80, 176},
      {"a vertex shader with instance data", kVertexObject, 0, true, 16, 4080},
      {"a vertex container with instance data in the pixel shader slot", 0, kPixelObject, true, 16, 4080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetShaderRegistryForTesting();
    put_container(kVertexObject, true, c.vertex_instance_data);
    put_container(kPixelObject, true, true);
    Put32(kDevice + 12416, c.vertex_object);
    Put32(kDevice + 12420, c.pixel_object);
    TryRegisterInlineShaders(base_, c.vertex_object, c.pixel_object);
    MakeRenderer();
    ASSERT_EQ(Draw(2, 3).plans.at(0).capture.mode, CaptureMode::kWhole);
    memory_.TranslatePhysical(kVertices)[100] ^= 0xFF;
    renderer_->MarkBufferPagesDirty(kVertices, 0x1000);
    const SeenDraw changed = Draw(2, 3);
    ASSERT_EQ(changed.plans.size(), 1u);
    EXPECT_EQ(changed.plans[0].capture.mode, CaptureMode::kRange);
    EXPECT_EQ(changed.plans[0].capture.begin, c.begin);
    EXPECT_EQ(changed.plans[0].capture.end, c.end);
    EXPECT_EQ(changed.stream_bytes, Guest(c.begin, c.end - c.begin));
  }
  Put32(kDevice + 12416, 0);
  Put32(kDevice + 12420, 0);
  ResetShaderRegistryForTesting();
}

TEST_F(StreamPlanRecording, WithTheWriteWatchAGuestWriteAloneMakesTheNextDrawCopyAgain) {
  for (const bool watch : {true, false}) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_texture_watch", watch ? "true" : "false"));
    auto sink = std::make_shared<ziv::LogCaptureSink>();
    sink->set_pattern("%v");
    ziv::AddSink(sink);
    MakeRenderer();
    ASSERT_EQ(Draw(2, 3).plans.at(0).capture.mode, CaptureMode::kWhole);
    ziv::RemoveSink(sink);
    std::vector<std::string> lines;
    for (const auto& e : sink->TakeSnapshot().entries) {
      if (e.text.rfind("native: guest physical memory write watch", 0) == 0) lines.push_back(e.text);
    }
    EXPECT_EQ(renderer_->write_watch_ok(), watch);
    if (watch) {
      EXPECT_EQ(lines, std::vector<std::string>{"native: guest physical memory write watch enabled (api=d3d12)"});
    } else {
      EXPECT_TRUE(lines.empty());
    }

    memory_.TranslatePhysical(kVertices)[100] ^= 0xFF;  // no unlock
    const SeenDraw next = Draw(2, 3);
    EXPECT_EQ(next.plans.at(0).capture.mode, watch ? CaptureMode::kRange : CaptureMode::kNothing) << watch;
    if (watch) {
      EXPECT_EQ(next.stream_bytes, Guest(80, 96));
      EXPECT_GE(renderer_->guest_write_notifications(), 1u);
      // Armed again: the following write is seen as well, and an untouched buffer costs nothing.
      EXPECT_EQ(Draw(2, 3).plans.at(0).capture.mode, CaptureMode::kNothing);
      memory_.TranslatePhysical(kVertices)[0x200] ^= 0xFF;
      const SeenDraw later = Draw(15, 2);
      EXPECT_EQ(later.plans.at(0).capture.mode, CaptureMode::kRange);
      EXPECT_EQ(later.stream_bytes, Guest(15 * 32 + 16, 64));
    }
  }
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_texture_watch", "true"));
}

// With buffer tracking on, a vertex buffer the draws keep finding unchanged while other watched memory is written
// is watched by the memory-tracking service after a few hashes; from then on the service's proof stands in for the
// hash, until the guest writes the buffer itself: the write is copied and the watch dropped.
TEST_F(StreamPlanRecording, WithBufferTrackingAnUnchangedBufferIsProvedByTheTrackingServiceInsteadOfHashed) {
  // A second vertex buffer, drawn and written every frame: its writes move the page watch's generation.
  constexpr uint32_t kOtherObject = 0x82018300, kOtherVertices = 0x00200000;
  Put32(kOtherObject + 24, 0xA0000000u | kOtherVertices);
  Put32(kOtherObject + 28, 0x1000);
  setenv("KX_D3D12_TEXTURE_WRITE_TRACKING", "on", 1);
  MakeRenderer();
  auto draw_both = [&] {
    Put32(kDevice + 12188, kOtherObject);
    Put32(kDevice + 1784, kOtherVertices + 16);
    const SeenDraw other = Draw(2, 3);
    Put32(kDevice + 12188, kObject);
    Put32(kDevice + 1784, kVertices + 16);
    return std::make_pair(other, Draw(2, 3));
  };
  ASSERT_EQ(draw_both().second.plans.at(0).capture.mode, CaptureMode::kWhole);
  unsetenv("KX_D3D12_TEXTURE_WRITE_TRACKING");
  uint64_t swap = 0;
  auto next_frame = [&] {
    renderer_->OnSwap(base_, 0, ++swap);
    ++memory_.TranslatePhysical(kOtherVertices)[100];
    const auto [other, draw] = draw_both();
    EXPECT_EQ(other.plans.at(0).capture.mode, CaptureMode::kRange) << "the other buffer is copied again";
    return draw;
  };
  // Each frame the buffer is hashed, until it has been found unchanged often enough to be watched; the hash after
  // that takes the proof.
  uint32_t frames = 0;
  while (renderer_->buffer_tracking_counters().watches == 0 && frames < 300) {
    EXPECT_EQ(next_frame().plans.at(0).capture.mode, CaptureMode::kNothing);
    ++frames;
  }
  ASSERT_EQ(renderer_->buffer_tracking_counters().watches, 1u) << "never watched";
  EXPECT_LE(frames, 8u);
  EXPECT_EQ(next_frame().plans.at(0).capture.mode, CaptureMode::kNothing);
  EXPECT_EQ(renderer_->buffer_tracking_counters().proofs_reused, 0u) << "the proof is taken by a hash";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_frame().plans.at(0).capture.mode, CaptureMode::kNothing);
  BufferTrackingCounters c = renderer_->buffer_tracking_counters();
  EXPECT_EQ(c.proofs_reused, 3u);
  EXPECT_EQ(c.drops, 0u);
  EXPECT_EQ(c.watches, 1u) << "the buffer changing every frame is never watched";

  const uint64_t changed_before = c.dirty_by_hash;
  memory_.TranslatePhysical(kVertices)[100] ^= 0xFF;  // no unlock
  const SeenDraw written = next_frame();
  EXPECT_EQ(written.plans.at(0).capture.mode, CaptureMode::kRange);
  EXPECT_EQ(written.stream_bytes, Guest(80, 96));
  c = renderer_->buffer_tracking_counters();
  EXPECT_EQ(c.dirty_by_hash, changed_before + 2) << "both buffers changed";
  EXPECT_EQ(c.drops, 1u) << "a changed buffer loses its watch";
  EXPECT_EQ(c.proofs_reused, 3u);
}

TEST_F(StreamPlanRecording, AnIndexBufferWrittenWithoutAnUnlockIsCopiedAgainInItsDrawnRange) {
  constexpr uint32_t kIndexObject = 0x82018200, kIndices = 0x00300000;  // 16-bit, 64 bytes
  Put32(kDevice + 12164, kIndexObject);
  Put32(kIndexObject, 0x20000000);
  Put32(kIndexObject + 24, 0xA0000000u | kIndices);
  Put32(kIndexObject + 28, 64);
  auto draw = [&](uint32_t start, uint32_t count) {
    std::vector<std::pair<uint32_t, uint32_t>> index_ranges;
    seen_.clear();
    renderer_->DrawIndexedVertices(base_, 4, 0, start, count);
    EXPECT_EQ(seen_.size(), 1u);
    for (const auto& r : seen_.empty() ? decltype(seen_[0].ranges){} : seen_[0].ranges) {
      if (r.first >= 0xA0000000u + kIndices && r.first < 0xA0000000u + kIndices + 64) index_ranges.push_back(r);
    }
    return index_ranges;
  };
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(draw(0, 6), (Ranges{{0xA0000000u + kIndices, 64}}));
  EXPECT_EQ(draw(0, 6), Ranges{});
  memory_.TranslatePhysical(kIndices)[8] ^= 1;
  EXPECT_EQ(draw(2, 4), (Ranges{{0xA0000000u + kIndices + 4, 8}})) << "indices 2..5";
  Put32(kDevice + 12164, 0);
}

TEST_F(StreamPlanRecording, ADrawCheckedAsAPacketCarriesItsTexturesAndTheMemoryItsPacketsReferTo) {
  constexpr uint32_t kTexture = 0x00400000;  // 32 x 32 k_8_8_8_8, linear
  const uint32_t fetch[6] = {2 | (1u << 22), 6 | kTexture, 31 | (31u << 13), 0x688 << 1, 0, 1u << 9};
  for (uint32_t k = 0; k < 6; ++k) Put32(kDevice + 1024 + 24 * 5 + 4 * k, fetch[k]);
  const uint32_t broken[6] = {2, 6 | 0x1FFFE000, 63 | (63u << 13), 0, 0, 1u << 9};  // past physical memory
  for (uint32_t k = 0; k < 6; ++k) Put32(kDevice + 1024 + 24 * 9 + 4 * k, broken[k]);
  memory_.TranslatePhysical(kTexture)[17] = 0x5A;
  EXPECT_TRUE(Draw(0, 3).textures.empty()) << "a plain Direct3D 12 draw captures no textures";

  // The game's ring holds an indirect buffer for this draw: the buffer comes with the command.
  constexpr uint32_t kRing = 0xA0500000u, kIndirect = 0x00600000;
  Put32(kDevice + 40, kRing - 4);
  renderer_->ResetRingMirror(base_, kDevice);
  Put32(kRing, 0xC0013F00u);  // indirect buffer, two body dwords
  Put32(kRing + 4, kIndirect);
  Put32(kRing + 8, 2);
  Put32(0xA0000000u + kIndirect, 0x80000000u);
  Put32(0xA0000000u + kIndirect + 4, 0x80000000u);
  Put32(kDevice + 40, kRing + 12 - 4);

  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check", "true"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check_every", "1"));
  const SeenDraw checked = Draw(0, 3);
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check", "false"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check_every", "120"));
  ASSERT_EQ(checked.textures.size(), 1u);
  EXPECT_EQ(renderer_->texture_capture_entries(), 2u) << "the captured texture and the failed one";
  EXPECT_EQ(checked.textures[0]->fetch[1], fetch[1]);
  EXPECT_EQ(checked.textures[0]->Read(0xA0000000u + kTexture + 17, 1)[0], 0x5A);
  EXPECT_TRUE(checked.pm4_ok);
  EXPECT_NE(std::find(checked.ranges.begin(), checked.ranges.end(), std::pair(0xA0000000u + kIndirect, 8u)),
            checked.ranges.end());
  EXPECT_EQ(checked.texture_failures, (std::vector<TextureSlotFailure>{{9, "texture source exceeds physical memory"}}));
}

}  // namespace
