// The Renderer object: its lifecycle and packet-sink rules, the recording worker (order, hand-over at the swap, the
// drain at shutdown), the replay into the packet sink with its failure policy, bad guest data, and the co-op split
// markers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "csv_reader.h"
#include "cvar/cvar.h"
#include "graphics/d3d12/trace_graphics_system.h"
#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/diagnostics/texture_audit.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/shaders/shader_registry.h"
#include "null_replay_target.h"
#include "recording_replay_target.h"

namespace {

using namespace aerolith::native;
namespace graphics = aerolith::graphics;
using Target = test_support::RecordingReplayTarget;
using Call = Target::Call;

constexpr uint32_t kDevice = 0x82010000;
constexpr uint32_t kDeclaration = 0x82020000;
constexpr uint32_t kVertices = 0x00100000;  // physical

// Log lines (message text only) while alive.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<ziv::LogCaptureSink>()) {
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  ~LogLines() { ziv::RemoveSink(sink_); }
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const auto& e : sink_->TakeSnapshot().entries) {
      if (e.text.rfind(prefix, 0) == 0) lines.push_back(e.text);
    }
    return lines;
  }

 private:
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

// A folder of this run's own for the files a test's child writes: another run of the suite at the same time
// (another build, another tree) must not write or remove the file this run reads back. The child starts the test
// again from its beginning, so the parent's folder reaches it through the environment it inherits.
class ChildFolder {
 public:
  ChildFolder() {
    if (const char* inherited = std::getenv(kVariable)) {
      path_ = inherited;
      return;
    }
    char pattern[] = "/tmp/renderer_test_XXXXXX";
    if (!mkdtemp(pattern)) return;
    path_ = pattern;
    owner_ = true;
    setenv(kVariable, pattern, 1);
  }
  ~ChildFolder() {
    if (!owner_) return;
    unsetenv(kVariable);
    std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr const char* kVariable = "RENDERER_TEST_CHILD_FOLDER";
  std::filesystem::path path_;
  bool owner_ = false;
};

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
    NoteGuestDevice(kDevice);
    // The device's vertex declaration (a float3 position in stream 0) and stream 0's fetch constant and stride: the
    // draws' vertices, 16 of 12 bytes in physical memory, are captured with them.
    Put32(kDevice + 0x2D10, kDeclaration);
    Put32(kDeclaration + 24, 2);
    Put32(kDeclaration + 56, 0x002A23B9);
    Put32(kDeclaration + 64, 0x00FF0000);
    Put32(kDevice + 0x6F8, kVertices | 3);
    Put32(kDevice + 0x6FC, 16 * 12 | 2);
    base[kDevice + 0x2FE0] = 3;
    UseWorker(true);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
  }
  void UseWorker(bool on) { ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", on ? "true" : "false")); }
  std::unique_ptr<Renderer> MakeRenderer() {
    auto renderer = std::make_unique<Renderer>();
    renderer->SetReplayTarget(std::make_unique<Target>(log));
    return renderer;
  }
  void Put32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(base + a, &v, 4);
  }

  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
  Target::Log log;
};

// ---- Lifecycle ----

TEST_F(RendererTest, PacketSinkIsInstalledOnlyBeforeRecordingOnceAndNotWhileStopping) {
  auto sink = [](graphics::RenderPacket&&, std::string&) { return true; };
  enum class Before { kNothing, kSinkInstalled, kRecorded, kStopped };
  const struct {
    Before before;
    bool with_sink, with_cancel, installed;
  } cases[] = {
      {Before::kNothing, true, true, true},   {Before::kNothing, true, false, true},
      {Before::kNothing, false, true, false}, {Before::kSinkInstalled, true, true, false},
      {Before::kRecorded, true, true, false}, {Before::kStopped, true, true, false},
  };
  for (const auto& c : cases) {
    auto renderer = MakeRenderer();
    if (c.before == Before::kSinkInstalled) ASSERT_TRUE(renderer->SetPacketSink(sink, nullptr));
    if (c.before == Before::kRecorded) renderer->DrawVertices(base, 4, 0, 3);
    if (c.before == Before::kStopped) renderer->Shutdown();
    Renderer::PacketSink s = c.with_sink ? Renderer::PacketSink(sink) : nullptr;
    Renderer::SinkCancel cancel = c.with_cancel ? Renderer::SinkCancel([] {}) : nullptr;
    EXPECT_EQ(renderer->SetPacketSink(std::move(s), std::move(cancel)), c.installed) << int(c.before);
    renderer->Shutdown();
  }
}

TEST_F(RendererTest, ShutdownCancelsTheSinkOnceAndIsFinal) {
  auto renderer = MakeRenderer();
  int cancels = 0;
  int packets = 0;
  ASSERT_TRUE(renderer->SetPacketSink([&](graphics::RenderPacket&&, std::string&) { return ++packets, true; },
                                      [&] { ++cancels; }));
  renderer->Shutdown();
  renderer->Shutdown();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(renderer->stopping());
  // A stopped renderer records nothing and never starts its worker.
  renderer->DrawVertices(base, 4, 0, 3);
  renderer->OnSwap(base, 0, 1);
  EXPECT_FALSE(renderer->use_worker());
  EXPECT_EQ(packets, 0);
}

TEST_F(RendererTest, ShutdownEndsASwapWaitingForAWorkerHeldInTheSink) {
  auto renderer = MakeRenderer();
  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false, in_sink = false;
  // The sink holds each swap until the renderer cancels it, as the Vulkan renderer may hold a frame.
  ASSERT_TRUE(renderer->SetPacketSink(
      [&](graphics::RenderPacket&& packet, std::string&) {
        if (packet.index() != graphics::kSwapPacketIndex) return true;
        std::unique_lock lock(mutex);
        in_sink = true;
        cv.notify_all();
        cv.wait(lock, [&] { return cancelled; });
        return true;
      },
      [&] {
        std::lock_guard lock(mutex);
        cancelled = true;
        cv.notify_all();
      }));
  std::thread guest([&] {
    renderer->DrawVertices(base, 4, 0, 3);
    renderer->OnSwap(base, 0, 1);  // waits for the worker, holding the front-end lock
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return in_sink; });
  }
  renderer->Shutdown();
  guest.join();
  EXPECT_TRUE(cancelled);
}

TEST(LogUnsupportedOnce, OncePerCaseAndValueWithTheDetailAfterAColon) {
  LogLines lines;
  LogUnsupportedOnce("texture", 0x12);
  LogUnsupportedOnce("texture", 0x12);
  LogUnsupportedOnce("texture", 0x13, "tiled 3D");
  LogUnsupportedOnce("pipeline", 0x12);
  EXPECT_EQ(lines.Starting("native: unsupported"),
            (std::vector<std::string>{
                "native: unsupported texture (12) - logged once; see docs/native-port-plan.md",
                "native: unsupported texture (13): tiled 3D - logged once; see docs/native-port-plan.md",
                "native: unsupported pipeline (12) - logged once; see docs/native-port-plan.md"}));
}

// ---- Worker ----

// With the command-stream mirror off, a draw's float constants come from the game's device shadow, which the game
// keeps rewriting: each command is then replayed on the recording thread as it closes, never later by the worker.
TEST_F(RendererTest, WithTheMirrorOffEachCommandIsReplayedAsItIsRecorded) {
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_pm4_mirror", "false"));
  auto renderer = MakeRenderer();
  renderer->DrawVertices(base, 4, 0, 3);
  EXPECT_FALSE(renderer->use_worker());
  EXPECT_EQ(log.Take().size(), 1u);  // replayed before the next command is recorded
  renderer->DrawVertices(base, 4, 0, 3);
  EXPECT_EQ(log.Take().size(), 1u);
  renderer->Shutdown();
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_pm4_mirror", "true"));
}

// The mirrors' live reads follow the settings from the first command on: the record-time mirror the bundle's
// bounded reads (the setting, or the bundle), the replay-time mirror the setting as set; no live-read profiling
// without the profiling switches.
TEST_F(RendererTest, TheMirrorsTakeTheirBoundedReadOptionsWithTheFirstCommand) {
  for (const bool bounded : {true, false}) {
    for (const bool bundle : {false, true}) {
      SCOPED_TRACE(std::to_string(bounded) + std::to_string(bundle));
      ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_pm4_bounded_reads", bounded ? "true" : "false"));
      ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_cpu_bundle", bundle ? "true" : "false"));
      auto renderer = MakeRenderer();
      renderer->DrawVertices(base, 4, 0, 3);
      EXPECT_EQ(renderer->recording_mirror().bounded_reads, bounded || bundle);
      EXPECT_EQ(renderer->replay_check().mirror().bounded_reads, bounded);
      EXPECT_FALSE(renderer->recording_mirror().profile_reads);
      renderer->Shutdown();
      log.Take();
    }
  }
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_pm4_bounded_reads", "true"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_cpu_bundle", "true"));
}

TEST_F(RendererTest, TheWorkerReplaysEveryCommandInOrderAndTheSwapWaitsForIt) {
  auto renderer = MakeRenderer();
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  renderer->Clear(base, 1, 0x82019000, 0xF, colour, 1.0f, 7);
  renderer->BeginTiling(base, 2, 0x82019100, 0, 0.5f, 9);
  renderer->DrawVertices(base, 4, 0, 3);
  renderer->DrawIndexedVertices(base, 4, 1, 2, 6);
  renderer->DrawVerticesUP(base, 5, 0x82018400, 4, 16);
  renderer->EndTiling();
  renderer->Resolve(base, 1, 0, 0, 0, 0, 0.0f, 0, 2, 3);
  renderer->OnSwap(base, 0x82000500, 1);
  EXPECT_TRUE(renderer->use_worker());
  EXPECT_EQ(renderer->completed_batches(), renderer->queued_batches());
  const auto records = log.Take();
  std::vector<Call> calls;
  for (const auto& r : records) calls.push_back(r.call);
  EXPECT_EQ(calls, (std::vector<Call>{Call::kClear, Call::kBeginTiling, Call::kDrawVertices, Call::kDrawIndexedVertices,
                                      Call::kDrawInlineVertices, Call::kEndTiling, Call::kResolve, Call::kSwap}));
  EXPECT_EQ(records[0].args, (std::vector<uint64_t>{1, 0x82019000, 0xF, Target::Bits(0.25f), Target::Bits(0.5f),
                                                    Target::Bits(0.75f), Target::Bits(1.0f), Target::Bits(1.0f), 7}));
  EXPECT_EQ(records[1].args, (std::vector<uint64_t>{2, 0x82019100, 0, Target::Bits(0.5f), 9}));
  EXPECT_EQ(std::vector<uint64_t>(records[3].args.begin(), records[3].args.begin() + 4),
            (std::vector<uint64_t>{4, 1, 2, 6}));
  EXPECT_EQ(records[6].args, (std::vector<uint64_t>{1, 0, 0, 0, 0, 0, 0, 2, 3}));
  EXPECT_EQ(records[7].args, (std::vector<uint64_t>{0x82000500, 1}));
  // The draws carry the device block as the guest left it: its first word heads the captured bytes.
  Put32(kDevice, 0x12345678);
  renderer->DrawVertices(base, 4, 0, 3);
  renderer->OnSwap(base, 0, 2);
  const auto second = log.Take();
  ASSERT_GE(second.at(0).bytes.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(second[0].bytes.begin(), second[0].bytes.begin() + 4),
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
}

// Holds the replay of the first draw until released. The count lives outside: Shutdown releases the target.
class GatedTarget final : public aerolith::test::NullReplayTarget {
 public:
  explicit GatedTarget(std::atomic<uint64_t>& draws) : draws(draws) {}
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<uint64_t>& draws;
  void ExecDrawVertices(uint8_t*, const graphics::guest::WorkBatch&, const graphics::guest::WorkCmd&) override {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
    ++draws;
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(RendererTest, AStopWithThreeBatchesQueuedReplaysAllOfThemFirst) {
  Renderer renderer;
  std::atomic<uint64_t> draws{0};
  auto owned = std::make_unique<GatedTarget>(draws);
  GatedTarget& target = *owned;
  renderer.SetReplayTarget(std::move(owned));
  const uint32_t limit = BatchCommandLimit(false);
  for (uint32_t i = 0; i < 3 * limit; ++i) renderer.DrawVertices(base, 4, i, 3);
  ASSERT_EQ(renderer.queued_batches(), 3u);
  std::thread stopper([&] { renderer.Shutdown(); });
  while (!renderer.stopping()) std::this_thread::yield();
  target.Open();
  stopper.join();
  EXPECT_EQ(renderer.completed_batches(), 3u);
  EXPECT_EQ(draws.load(), 3u * limit);
}

// The recorder that fills a batch wakes the worker once it has left the front-end lock: the batch is replayed with
// no swap and no wait to deliver the wake-up.
TEST_F(RendererTest, AFullBatchIsReplayedWithoutASwapOrAWait) {
  auto renderer = MakeRenderer();
  const uint32_t limit = BatchCommandLimit(false);
  auto completes = [&](uint64_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (renderer->completed_batches() < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return renderer->completed_batches() == n;
  };
  // The second batch comes while the worker sleeps, waiting for work after the first.
  for (uint64_t n = 1; n <= 2; ++n) {
    for (uint32_t i = 0; i < limit; ++i) renderer->DrawVertices(base, 4, i, 3);
    ASSERT_EQ(renderer->queued_batches(), n);
    EXPECT_TRUE(completes(n)) << "batch " << n;
    EXPECT_EQ(log.Take().size(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- Bad guest data ----

TEST_F(RendererTest, GuestSpansOutsideGuestMemoryAreRefusedAndRecordingGoesOn) {
  UseWorker(false);
  auto renderer = MakeRenderer();
  LogLines lines;
  const float colour[4] = {};
  struct Case {
    const char* what;
    std::function<void()> record;
    Call call;
  } cases[] = {
      // count * stride wraps to 0 in 32 bits, and is 4 GiB in truth.
      {"UP draw, wrapping size", [&] { renderer->DrawVerticesUP(base, 4, 0x82018400, 0x10000, 0x10000); },
       Call::kDrawInlineVertices},
      {"UP draw past 4 GiB", [&] { renderer->DrawVerticesUP(base, 4, 0xFFFFFF00, 4, 0x100); },
       Call::kDrawInlineVertices},
      {"resolve rectangle past 4 GiB", [&] { renderer->Resolve(base, 0, 0xFFFFFFF8, 0, 0, 0, 0.0f, 0, 0, 0); },
       Call::kResolve},
      {"clear rectangles past 4 GiB", [&] { renderer->Clear(base, 64, 0xFFFFFF00, 1, colour, 0.0f, 0); }, Call::kClear},
      {"tile rectangles past 4 GiB", [&] { renderer->BeginTiling(base, 100, 0xFFFFFFC0, 0, 0.0f, 0); },
       Call::kBeginTiling},
  };
  for (const Case& c : cases) {
    c.record();
    const auto records = log.Take();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].call, c.call) << c.what;
  }
  EXPECT_FALSE(lines.Starting("native: capture of guest").empty());
  // A device block at the very end of guest memory: its reads are refused, the command still recorded.
  NoteGuestDevice(0xFFFFFFF0);
  renderer->DrawVertices(base, 4, 0, 3);
  NoteGuestDevice(kDevice);
  renderer->DrawVertices(base, 4, 0, 3);
  const auto records = log.Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].bytes.empty());
  EXPECT_FALSE(records[1].bytes.empty());
  // Without guest memory behind the base nothing is read at all.
  renderer->DrawVerticesUP(nullptr, 4, 0x82018400, 4, 16);
  EXPECT_EQ(log.Take().size(), 1u);
}

TEST_F(RendererTest, AnIndexBufferIsCapturedWholeOnceThenOnlyItsDrawnRangeAfterAnUnlock) {
  UseWorker(false);
  auto renderer = MakeRenderer();
  constexpr uint32_t kObject = 0x82017000, kPhysical = 0x00300000;
  // 16-bit big-endian indices (endian mode 1), 64 bytes.
  const uint16_t indices[8] = {0, 1, 2, 3, 10, 11, 12, 13};
  for (int i = 0; i < 8; ++i) {
    const uint16_t be = __builtin_bswap16(indices[i]);
    std::memcpy(base + 0xA0000000u + kPhysical + 2 * i, &be, 2);
  }
  Put32(kDevice + 12164, kObject);
  Put32(kObject, 0x20000000);
  Put32(kObject + 24, 0xA0000000u | kPhysical);
  Put32(kObject + 28, 64);
  auto draw = [&](uint32_t primitive, uint32_t start, uint32_t count) {
    renderer->DrawIndexedVertices(base, primitive, 0, start, count);
    auto records = log.Take();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Target::Record{} : records[0];
  };
  auto has_range = [](const Target::Record& r, uint32_t address, uint32_t size) {
    return std::find(r.ranges.begin(), r.ranges.end(), std::pair{address, size}) != r.ranges.end();
  };
  constexpr uint64_t kWhole = 2, kRange = 1, kNothing = 0;
  Target::Record first = draw(4, 0, 6);
  EXPECT_EQ(first.args[6], 1u);
  EXPECT_EQ(first.args[7], kWhole);
  EXPECT_TRUE(has_range(first, 0xA0000000u | kPhysical, 64));
  Target::Record again = draw(4, 0, 6);
  EXPECT_EQ(again.args[7], kNothing);
  EXPECT_FALSE(has_range(again, 0xA0000000u | kPhysical, 64));
  renderer->MarkBufferPagesDirty(kPhysical, 64);
  log.Take();                                   // the draw path's note of the unlock
  Target::Record after_unlock = draw(4, 2, 3);  // indices 2..4: bytes [4, 10)
  EXPECT_EQ(after_unlock.args[7], kRange);
  EXPECT_EQ(after_unlock.args[8], 4u);
  EXPECT_EQ(after_unlock.args[9], 10u);
  EXPECT_TRUE(has_range(after_unlock, 0xA0000000u | kPhysical + 4, 6));

  // Quads become triangles appended to the batch bytes; a quad list longer than its buffer is left alone.
  Target::Record quads = draw(13, 0, 8);
  EXPECT_EQ(quads.args[5], 12u);
  std::vector<uint32_t> triangles(12);
  ASSERT_EQ(quads.bytes.size(), 48u);
  std::memcpy(triangles.data(), quads.bytes.data(), 48);
  EXPECT_EQ(triangles, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 10, 11, 12, 10, 12, 13}));
  Target::Record too_long = draw(13, 0, 40);
  EXPECT_EQ(too_long.args[6], 1u);
  EXPECT_EQ(too_long.args[4], 0u);
  EXPECT_EQ(too_long.args[5], 0u);

  // An index buffer reaching past physical memory is not captured; the draw is still recorded.
  Put32(kObject + 24, 0xBFFFFF00u);
  Put32(kObject + 28, 0x400);
  Target::Record outside = draw(4, 0, 6);
  EXPECT_EQ(outside.args[6], 0u);
  Put32(kDevice + 12164, 0);
}

TEST_F(RendererTest, ACommandCheckedAsAPacketAlsoCopiesTheFetchConstantsAndRegisterShadows) {
  UseWorker(false);
  auto renderer = MakeRenderer();
  auto fetch_constants_copied = [&] {
    renderer->DrawVertices(base, 4, 0, 3);
    const auto records = log.Take();
    if (records.size() != 1) return false;
    const auto& ranges = records[0].ranges;
    return std::find(ranges.begin(), ranges.end(), std::pair{kDevice + 1024, 768u}) != ranges.end() &&
           std::any_of(ranges.begin(), ranges.end(), [](const auto& r) { return r.first == kDevice + 9984; });
  };
  EXPECT_FALSE(fetch_constants_copied());
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check", "true"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check_every", "0"));  // every frame: at least 1
  EXPECT_TRUE(fetch_constants_copied());
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check", "false"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check_every", "120"));
}

TEST_F(RendererTest, TheReplayWalksEachCommandsRingBytesOnItsMirrorAndChecksCapturedCommandsAsPackets) {
  // A register write, then a draw in EDRAM copy mode, big-endian as the game writes them.
  const uint32_t packets[] = {0x00002070, 0xABC, 0x00002208, 6, 0xC0002200, 0};
  // The ring in plain guest memory (copied straight from it), and in the device area (copied by the guarded read).
  for (const uint32_t kRing : {0x82110000u, 0x7F010000u})
    for (bool check : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << kRing << (check ? " packet check" : " no packet check"));
      ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check", check ? "true" : "false"));
      ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check_every", "1"));
      LogLines lines;
      auto renderer = MakeRenderer();
      Put32(kDevice + 40, kRing - 4);
      renderer->ResetRingMirror(base, kDevice);
      for (uint32_t i = 0; i < std::size(packets); ++i) Put32(kRing + 4 * i, packets[i]);
      Put32(kDevice + 40, kRing + sizeof(packets) - 4);
      renderer->RecordRingMirror(base, kDevice);
      renderer->OnSwap(base, 0, 1);
      EXPECT_EQ(renderer->replay_check().mirror().reg(0x2070), 0xABCu);
      EXPECT_EQ(renderer->replay_check().mirror().copy_draws, 1u);
      EXPECT_EQ(lines.Starting("native packet check: ").size(), check ? 1u : 0u);
      EXPECT_EQ(renderer->replay_check().counters().decoded, check ? 2u : 0u);  // the ring command and the swap
      Put32(kDevice + 40, 0);
    }
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check", "false"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_packet_check_every", "120"));
}

// A draw decoded into a packet carries whether its bound shaders were captured (registered at draw time from the
// containers inside their objects), the fetch constant of each captured texture, including one the draw's PM4 wrote
// into the front end's mirror, and the failures of the others.
TEST_F(RendererTest, ADrawPacketCarriesItsShaderCapturesAndItsTextureSlots) {
  constexpr uint32_t kRing = 0x82110000;
  constexpr uint32_t kVertexObject = 0x82019000;
  constexpr uint32_t kPixelObject = 0x82019800;
  constexpr uint32_t kTexture = 0x00400000;  // 32 x 32 k_8_8_8_8, linear
  const uint32_t fetch[6] = {2 | (1u << 22), 6 | kTexture, 31 | (31u << 13), 0x688 << 1, 0, 1u << 9};
  const uint32_t broken[6] = {2, 6 | 0x1FFFE000, 63 | (63u << 13), 0, 0, 1u << 9};  // past physical memory
  for (uint32_t k = 0; k < 6; ++k) Put32(kDevice + 1024 + 24 * 9 + 4 * k, broken[k]);
  for (const auto& [object, vertex] : {std::pair{kVertexObject, 1}, std::pair{kPixelObject, 0}}) {
    const uint8_t container[24] = {0x10, 0x2A, 0x11, uint8_t(vertex), 0, 0, 0, 12, 0, 0, 0, 12};
    std::memcpy(base + object + 40, container, sizeof(container));
  }
  struct Seen {
    bool vertex = false, pixel = false;
    graphics::FetchConstant slot5{};
    std::vector<std::pair<uint32_t, std::string>> failures;
  };
  for (const bool shaders : {false, true}) {
    SCOPED_TRACE(shaders ? "shaders bound" : "no shaders");
    ResetShaderRegistryForTesting();
    Put32(kDevice + 12416, shaders ? kVertexObject : 0);
    Put32(kDevice + 12420, shaders ? kPixelObject : 0);
    auto renderer = MakeRenderer();
    std::vector<Seen> seen;
    ASSERT_TRUE(renderer->SetPacketSink(
        [&](graphics::RenderPacket&& packet, std::string&) {
          if (auto* owner = std::get_if<graphics::DrawPacketOwner>(&packet)) {
            const graphics::DrawPacket& draw = **owner;
            Seen s{draw.vertexShaderCaptured, draw.pixelShaderCaptured, draw.fetchConstants[5], {}};
            for (const auto& f : draw.textureCaptureFailures) s.failures.emplace_back(f.slot, f.text);
            seen.push_back(std::move(s));
          }
          return true;
        },
        nullptr));
    // Slot 5's fetch constant comes only from the draw's PM4: six registers from 0x4800 + 6 * 5.
    Put32(kDevice + 40, kRing - 4);
    renderer->ResetRingMirror(base, kDevice);
    Put32(kRing, (5u << 16) | (0x4800 + 30));
    for (uint32_t k = 0; k < 6; ++k) Put32(kRing + 4 + 4 * k, fetch[k]);
    Put32(kDevice + 40, kRing + 28 - 4);
    renderer->DrawVertices(base, 4, 0, 3);
    renderer->OnSwap(base, 0, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].vertex, shaders);
    EXPECT_EQ(seen[0].pixel, shaders);
    EXPECT_EQ(seen[0].slot5, (graphics::FetchConstant{fetch[0], fetch[1], fetch[2], fetch[3], fetch[4], fetch[5]}));
    EXPECT_EQ(seen[0].failures,
              (std::vector<std::pair<uint32_t, std::string>>{{9, "texture source exceeds physical memory"}}));
  }
  Put32(kDevice + 40, 0);
  Put32(kDevice + 12416, 0);
  Put32(kDevice + 12420, 0);
  ResetShaderRegistryForTesting();
}

// A resolve decoded into a packet says whether the walk of its PM4 on the front-end mirror met an EDRAM copy event;
// a later resolve whose PM4 has none says not, though the mirror stays in copy mode.
TEST_F(RendererTest, AResolvePacketSaysWhetherItsOwnPm4HeldAnEdramCopy) {
  constexpr uint32_t kRing = 0x82110000;
  auto renderer = MakeRenderer();
  std::vector<bool> copies;
  ASSERT_TRUE(renderer->SetPacketSink(
      [&](graphics::RenderPacket&& packet, std::string&) {
        if (auto* resolve = std::get_if<graphics::ResolvePacket>(&packet)) copies.push_back(resolve->copy_in_pm4);
        return true;
      },
      nullptr));
  Put32(kDevice + 40, kRing - 4);
  renderer->ResetRingMirror(base, kDevice);
  uint32_t at = kRing;
  for (const std::vector<uint32_t>& pm4 : {std::vector<uint32_t>{0x00002208, 6, 0xC0002200, 0},  // copy mode, copy
                                           std::vector<uint32_t>{0x00002070, 1}}) {              // a register only
    for (uint32_t word : pm4) Put32(at, word), at += 4;
    Put32(kDevice + 40, at - 4);
    renderer->Resolve(base, 0, 0, 0, 0, 0, 0.0f, 0, 0, 0);
  }
  renderer->OnSwap(base, 0, 1);
  EXPECT_EQ(copies, (std::vector<bool>{true, false}));
  Put32(kDevice + 40, 0);
}

// On the device path the resolve replay is told the same: a copy in its own PM4 only, not the mirror's earlier one.
TEST_F(RendererTest, TheResolveReplayIsToldWhetherItsOwnPm4HeldAnEdramCopy) {
  constexpr uint32_t kRing = 0x82110000;
  auto renderer = MakeRenderer();
  Put32(kDevice + 40, kRing - 4);
  renderer->ResetRingMirror(base, kDevice);
  uint32_t at = kRing;
  for (const std::vector<uint32_t>& pm4 : {std::vector<uint32_t>{0x00002208, 6, 0xC0002200, 0},  // copy mode, copy
                                           std::vector<uint32_t>{0x00002070, 1}}) {              // a register only
    for (uint32_t word : pm4) Put32(at, word), at += 4;
    Put32(kDevice + 40, at - 4);
    renderer->Resolve(base, 0, 0, 0, 0, 0, 0.0f, 0, 0, 0);
  }
  renderer->OnSwap(base, 0, 1);
  renderer->Shutdown();
  std::vector<bool> copies;
  for (const auto& r : log.Take()) {
    if (r.call == Call::kResolve) copies.push_back(r.copy_in_pm4);
  }
  EXPECT_EQ(copies, (std::vector<bool>{true, false}));
  EXPECT_FALSE(aerolith::native::ReplayedCommandWalkedCopy());
  Put32(kDevice + 40, 0);
}

// Only while the current frame is traced does a resolve log its level, slice and flags; other commands never do.
TEST_F(RendererTest, AResolveLogsItsArgumentsOnlyWhileTheFrameIsTraced) {
  UseWorker(false);
  for (int state : {0, 1, 2}) {
    log.trace_state = state;
    auto renderer = MakeRenderer();
    LogLines lines;
    renderer->Resolve(base, 0x1A5, 0, 0, 0, 0, 0.0f, 0, 3, 4);
    renderer->OnPassEnd(0x1A5);
    renderer->OnSwap(base, 0, 1);
    renderer->Shutdown();
    EXPECT_EQ(lines.Starting("trace resolve"),
              state == 1 ? std::vector<std::string>{"trace resolve arguments level=3 slice=4 flags=000001A5"}
                         : std::vector<std::string>{})
        << state;
  }
}

// While the one-frame profile records, each replayed command is marked with its op and whether the issued-draw
// counter moved during it; otherwise nothing is marked.
TEST_F(RendererTest, EachReplayedCommandIsMarkedInTheProfileWithItsOpAndWhetherItDrew) {
  UseWorker(false);
  const struct { bool profiling, issue_draws; } cases[] = {{false, true}, {true, true}, {true, false}};
  for (const auto& c : cases) {
    log.profiling = c.profiling, log.issue_draws = c.issue_draws;
    auto renderer = MakeRenderer();
    renderer->DrawVertices(base, 4, 0, 3);
    renderer->Resolve(base, 0, 0, 0, 0, 0, 0.0f, 0, 0, 0);
    renderer->EndTiling();
    renderer->OnSwap(base, 0, 1);
    renderer->Shutdown();
    std::vector<std::vector<uint64_t>> marks;
    for (const auto& r : log.Take()) {
      if (r.call == Call::kProfileMark) marks.push_back(r.args);
    }
    const uint64_t drew = c.issue_draws;
    const std::vector<std::vector<uint64_t>> expected =
        c.profiling ? std::vector<std::vector<uint64_t>>{{0, drew}, {3, 0}, {5, 0}, {6, 0}}
                    : std::vector<std::vector<uint64_t>>{};
    EXPECT_EQ(marks, expected) << c.profiling << c.issue_draws;
  }
}

// While the pixel watch is active and has not failed, every replayed command but the draws and the ring mirror adds
// its short name and argument word 0 in upper-case hexadecimal to the watch's op log (a split marker reads "draw").
// The ring mirror still goes through the pass tracking.
TEST_F(RendererTest, TheWatchOpLogNotesEachReplayedOpButDrawsAndRingMirrors) {
  UseWorker(false);
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_dump_after_pass", "0"));  // else no pass end is recorded
  const struct {
    int64_t watch_target;
    bool failed;
    const char* op_log;
  } cases[] = {
      {0, false, " resolve(1A5) clear(A) draw(4) passend(2B) begintiling(3) endtiling(0) swap(0)"},
      {-1, false, ""},
      {7, true, ""},
  };
  static constexpr float kColour[4] = {0, 0, 0, 0};
  for (const auto& c : cases) {
    auto renderer = std::make_unique<Renderer>();
    auto owned = std::make_unique<Target>(log);
    Target* target = owned.get();
    target->pixel_watch().watch_target = c.watch_target;
    target->pixel_watch().failed = c.failed;
    renderer->SetReplayTarget(std::move(owned));
    ReplayPassNumber = -5;
    renderer->RecordRingMirror(base, kDevice);
    EXPECT_EQ(ReplayPassNumber.load(), 0);
    renderer->DrawVertices(base, 4, 0, 3);
    renderer->DrawVerticesUP(base, 5, 0x82018400, 4, 16);
    renderer->Resolve(base, 0x1A5, 0, 0, 0, 0, 0.0f, 0, 0, 0);
    renderer->Clear(base, 10, 0x82018400, 1, kColour, 1.0f, 0);
    ASSERT_TRUE(renderer->RecordCoopSplitMarker(base, 4, 3, 0xC0000001));
    renderer->OnPassEnd(0x2B);
    renderer->BeginTiling(base, 3, 0, 0, 1.0f, 0);
    renderer->EndTiling();
    renderer->OnSwap(base, 0, 1);
    // Replayed at once on this thread; the stop gives the target up.
    EXPECT_EQ(target->pixel_watch().op_log, c.op_log) << c.watch_target << c.failed;
    renderer->Shutdown();
    log.Take();
  }
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_dump_after_pass", "-1"));
}

// A target that answers the FXAA step's questions as told and counts what the step does.
class FxaaTarget final : public aerolith::test::NullReplayTarget {
 public:
  bool fxaa = true, frame = true, marked = true;
  uint32_t dlss = 0;
  int applied = 0, cleared = 0;
  bool locked_while_applied = false;
  std::recursive_mutex* render_mutex = nullptr;

  bool FxaaEnabled() const override { return fxaa; }
  uint32_t DlssActiveMode() const override { return dlss; }
  bool FrameBegun() const override { return frame; }
  bool FxaaMarked() const override { return marked; }
  bool ApplyMarkedFxaa() override {
    ++applied;
    // Another thread cannot take the render lock while FXAA runs.
    std::thread([&] {
      locked_while_applied = !render_mutex->try_lock();
      if (!locked_while_applied) render_mutex->unlock();
    }).join();
    return true;
  }
  void ClearFxaaMark() override { ++cleared; }
};

// FXAA runs only when the pass number changes to -1 with FXAA on, DLSS off, a marked surface and an open frame;
// the mark is dropped at every change to -1, whether FXAA ran or not.
TEST(ReplayPassTracking, FxaaRunsWhenThePassReturnsToMinusOneAndTheMarkIsDroppedThere) {
  const struct {
    const char* name;
    std::vector<int32_t> passes;
    void (*set)(FxaaTarget&);
    int applied, cleared;
  } cases[] = {
      {"pass ends", {0, -1}, [](FxaaTarget&) {}, 1, 1},
      {"FXAA off", {0, -1}, [](FxaaTarget& t) { t.fxaa = false; }, 0, 1},
      {"DLSS active", {0, -1}, [](FxaaTarget& t) { t.dlss = 2; }, 0, 1},
      {"nothing marked", {0, -1}, [](FxaaTarget& t) { t.marked = false; }, 0, 1},
      {"no frame open", {0, -1}, [](FxaaTarget& t) { t.frame = false; }, 0, 1},
      {"outside any pass from the start", {-1, -1}, [](FxaaTarget&) {}, 0, 0},
      {"repeated pass numbers", {0, 0, -1, -1, 3, 3}, [](FxaaTarget&) {}, 1, 1},
      {"between passes", {0, 3, 0}, [](FxaaTarget&) {}, 0, 0},
      {"two pass ends", {2, -1, 5, -1}, [](FxaaTarget&) {}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::recursive_mutex render_mutex;
    FxaaTarget target;
    target.render_mutex = &render_mutex;
    c.set(target);
    ReplayPassTracker tracker;
    for (int32_t pass : c.passes) tracker.Track(target, pass, render_mutex);
    EXPECT_EQ(target.applied, c.applied);
    EXPECT_EQ(target.cleared, c.cleared);
    EXPECT_EQ(target.locked_while_applied, c.applied > 0);
    EXPECT_EQ(tracker.last_pass(), c.passes.back());
    EXPECT_EQ(ReplayPassNumber.load(), c.passes.back());
  }
}

// With the timeline detail on, what the PM4 dependency capture copied is counted in the recording thread's
// statistics. The timeline is made once per process, so the command is recorded in a child.
TEST_F(RendererTest, WithTheTimelineDetailThePm4DependenciesAreCountedInTheThreadsStatistics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ChildFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::filesystem::path path = folder.path() / "pm4_probe.csv";
  EXPECT_EXIT(
      {
        setenv("KX_FRAME_TIMELINE", path.c_str(), 1);
        setenv("KX_FRAME_TIMELINE_DETAIL", "1", 1);
        constexpr uint32_t kRing = 0x82110000;
        constexpr uint32_t kIndirect = 0x00120000;
        Renderer renderer;
        renderer.SetPacketSink([](graphics::RenderPacket&&, std::string&) { return true; }, nullptr);
        Put32(kDevice + 40, kRing - 4);
        renderer.ResetRingMirror(base, kDevice);
        for (uint32_t i = 0; i < 4; ++i) Put32(0xA0000000u + kIndirect + 4 * i, 0x80000000u);  // filler packets
        Put32(kRing, 0xC0013F00);  // an indirect buffer of 4 dwords
        Put32(kRing + 4, kIndirect);
        Put32(kRing + 8, 4);
        Put32(kDevice + 40, kRing + 8);
        renderer.DrawVertices(base, 4, 0, 3);
        const FrontendThreadStats& stats = ThreadFrontendStats();
        const bool counted = stats.stream_plan.pm4_dependency_reads == 1 &&
                             stats.stream_plan.pm4_dependency_bytes == 16 && stats.capture.reads >= 1;
        renderer.Shutdown();
        std::exit(counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every 120th front-end swap prints the recording thread's texture audit, named after the path it records for.
TEST_F(RendererTest, EveryHundredTwentiethSwapFlushesTheRecordingThreadsTextureAudit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [&] {
    setenv("KX_NATIVE_TEXTURE_AUDIT", "1", 1);
    LogLines lines;
    for (const bool sink : {false, true}) {
      auto renderer = MakeRenderer();
      if (sink) renderer->SetPacketSink([](graphics::RenderPacket&&, std::string&) { return true; }, nullptr);
      for (uint64_t swap = 1; swap <= 240; ++swap) {
        if (swap == 100 || swap == 130) ThreadTextureAudit().checks += swap == 100 ? 2 : 1;
        renderer->OnSwap(base, 0, swap);
      }
      renderer->Shutdown();
    }
    const std::vector<std::string> expected = {
        "native texture audit interval: api=d3d12_capture frame=120 checks=2 hash_kb=0 changes=0 "
        "unnotified_changes=0 unnotified_kb=0",
        "native texture audit interval: api=d3d12_capture frame=240 checks=1 hash_kb=0 changes=0 "
        "unnotified_changes=0 unnotified_kb=0",
        "native texture audit interval: api=vulkan frame=120 checks=2 hash_kb=0 changes=0 unnotified_changes=0 "
        "unnotified_kb=0",
        "native texture audit interval: api=vulkan frame=240 checks=1 hash_kb=0 changes=0 unnotified_changes=0 "
        "unnotified_kb=0",
    };
    const auto got = lines.Starting("native texture audit interval: ");
    for (const auto& line : got) std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(got == expected ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// With the streams profile on, the worker's report every 120 swaps shows the buffer figures the replay target has
// at that swap: the resident buffer views and the heap pool's state.
TEST_F(RendererTest, TheWorkersProfileReportShowsTheReplayTargetsBufferFigures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [&] {
    setenv("KX_NATIVE_CPU_PROFILE", "1", 1);
    setenv("KX_NATIVE_STREAMS_PROFILE", "1", 1);
    LogLines lines;
    auto renderer = MakeRenderer();
    for (uint64_t swap = 1; swap <= 120; ++swap) {
      if (swap == 119) {
        std::lock_guard lock(log.mutex);
        log.buffer_figures.resident_buffer_views = 3;
        log.buffer_figures.heap_pool = {1, 1, 2, 32, 5, 1, 0, 0};
      }
      renderer->OnSwap(base, 0, swap);
    }
    renderer->Shutdown();
    const auto caches = lines.Starting("native buffer caches interval: ");
    const auto pool = lines.Starting("native buffer heap pool: ");
    for (const auto& line : caches) std::fprintf(stderr, "%s\n", line.c_str());
    for (const auto& line : pool) std::fprintf(stderr, "%s\n", line.c_str());
    const bool ok =
        caches.size() == 1 && caches[0].ends_with(" live=3") &&
        pool == std::vector<std::string>{"native buffer heap pool: requested=1 active=1 heaps=2 reserved_mb=32 "
                                         "placed=5 oversized_fallbacks=1 failure_fallbacks=0 failure=00000000"};
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// With PM4 read profiling the front end's mirror walk (here for the packet check) counts its live reads of guest
// memory; with the packet sink it never does.
TEST_F(RendererTest, Pm4ReadProfilingCountsTheMirrorWalksLiveReadsOnlyWithoutThePacketSink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [&] {
    setenv("KX_NATIVE_CPU_PROFILE", "1", 1);
    setenv("KX_NATIVE_PM4_READ_PROFILE", "1", 1);
    ziv::cvar::SetFlagByName("kx_native_packet_check", "true");
    constexpr uint32_t kRing = 0x82110000;
    constexpr uint32_t kIndirect = 0x00120000;
    for (uint32_t i = 0; i < 4; ++i) Put32(0xA0000000u + kIndirect + 4 * i, 0x80000000u);  // filler packets
    bool ok = true;
    for (const bool sink : {false, true}) {
      Pm4LiveReadCounters& reads = Pm4LiveReads();
      reads.calls = reads.bytes = reads.bounded_calls = reads.failures = 0;
      auto renderer = MakeRenderer();
      if (sink) renderer->SetPacketSink([](graphics::RenderPacket&&, std::string&) { return true; }, nullptr);
      Put32(kDevice + 40, kRing - 4);
      renderer->ResetRingMirror(base, kDevice);
      Put32(kRing, 0xC0013F00);  // an indirect buffer of 4 dwords
      Put32(kRing + 4, kIndirect);
      Put32(kRing + 8, 4);
      Put32(kDevice + 40, kRing + 8);
      renderer->DrawVertices(base, 4, 0, 3);
      renderer->Shutdown();
      const uint64_t expected = sink ? 0 : 1;
      std::fprintf(stderr, "sink=%d calls=%llu bytes=%llu bounded=%llu failures=%llu\n", int(sink),
                   (unsigned long long)reads.calls.load(), (unsigned long long)reads.bytes.load(),
                   (unsigned long long)reads.bounded_calls.load(), (unsigned long long)reads.failures.load());
      ok = ok && reads.calls == expected && reads.bytes == 16 * expected && reads.bounded_calls == expected &&
           reads.failures == 0;
    }
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// ---- Packets ----

TEST_F(RendererTest, WithAPacketSinkEachCommandBecomesOnePacketInOrder) {
  auto renderer = MakeRenderer();
  std::vector<size_t> kinds;
  uint64_t swap_frame = 0;
  graphics::PassPacket marker;
  ASSERT_TRUE(renderer->SetPacketSink(
      [&](graphics::RenderPacket&& packet, std::string&) {
        kinds.push_back(packet.index());
        if (auto* swap = std::get_if<graphics::SwapPacket>(&packet)) swap_frame = swap->frame;
        if (auto* pass = std::get_if<graphics::PassPacket>(&packet); pass && pass->kind != 5) marker = *pass;
        return true;
      },
      nullptr));
  const float colour[4] = {};
  renderer->Clear(base, 0, 0, 1, colour, 0.0f, 0);
  renderer->DrawVertices(base, 4, 0, 3);
  renderer->Resolve(base, 0, 0, 0, 0, 0, 0.0f, 0, 0, 0);
  renderer->EndTiling();
  ASSERT_TRUE(renderer->RecordCoopSplitMarker(base, 2, 5, 0xC0000001));  // the game renderer draws the halves
  renderer->OnSwap(base, 0, 7);
  EXPECT_EQ(kinds, (std::vector<size_t>{1, 0, 2, 4, 4, 3}));
  EXPECT_EQ(marker.kind, uint8_t(WorkOp::kCoopSplitMarker));
  EXPECT_EQ(marker.value, 2u);
  EXPECT_EQ(marker.frame, 5u);
  EXPECT_EQ(marker.generation, 0xC0000001u);
  EXPECT_EQ(swap_frame, 7u);
  EXPECT_TRUE(log.Take().empty());  // nothing went the Direct3D 12 way
}

// Without a native graphics system the swap packet carries the running emulation's gamma ramp, applied only when
// the setting is on and the ramp is not all zeros; with no emulation running it stays empty.
TEST_F(RendererTest, WithoutANativeGraphicsSystemTheSwapCarriesTheEmulationsGammaRamp) {
  // The emulation's command processor, its ramp written through the lookup-table registers as the guest does.
  struct Emulation : ziv::graphics::d3d12::KxCommandProcessor {
    using KxCommandProcessor::KxCommandProcessor;
    void WriteEntry(uint32_t index, uint32_t value) {
      WriteRegister(0x1927, 7);      // DC_LUT_WRITE_EN_MASK: all three components
      WriteRegister(0x1922, index);  // DC_LUT_RW_INDEX
      WriteRegister(0x1925, value);  // DC_LUT_30_COLOR
    }
  };
  const struct {
    const char* name;
    bool emulation, written, setting, apply;
  } cases[] = {
      {"no emulation", false, false, true, false},
      {"ramp written, setting on", true, true, true, true},
      {"ramp written, setting off", true, true, false, false},
      {"ramp all zeros", true, false, true, false},
  };
  ASSERT_EQ(GetNativeGraphicsSystem(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_gamma_ramp", c.setting ? "true" : "false"));
    ziv::graphics::d3d12::KxGraphicsSystem owner(false, false);
    std::unique_ptr<Emulation> emulation;
    if (c.emulation)
      emulation =
          std::make_unique<Emulation>(&owner, nullptr, ziv::graphics::d3d12::D3D12CommandProcessorDependencies{},
                                      ziv::graphics::d3d12::DrawTracerSettings{});
    std::array<uint32_t, 256> expected{};
    if (c.written) {
      for (uint32_t i = 0; i < 256; ++i) {
        expected[i] = (i << 20) | ((255 - i) << 10) | 0x155;
        emulation->WriteEntry(i, expected[i]);
      }
    }
    auto renderer = MakeRenderer();
    std::optional<graphics::SwapPacket> swap;
    ASSERT_TRUE(renderer->SetPacketSink(
        [&](graphics::RenderPacket&& packet, std::string&) {
          if (auto* s = std::get_if<graphics::SwapPacket>(&packet)) swap = *s;
          return true;
        },
        nullptr));
    renderer->OnSwap(base, 0, 1);
    renderer.reset();
    ASSERT_TRUE(swap.has_value());
    ASSERT_NE(swap->gamma_ramp, nullptr);
    EXPECT_EQ(*swap->gamma_ramp, expected);
    EXPECT_EQ(swap->apply_gamma_ramp, c.apply);
  }
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_gamma_ramp", "true"));
}

TEST_F(RendererTest, ARefusedPacketEndsPacketOutputAndCancelsTheSink) {
  const struct {
    const char* quarantine;
    const char* strict;
  } cases[] = {{nullptr, nullptr}, {nullptr, "0"}, {"1", "1"}};
  for (const auto& c : cases) {
    if (c.quarantine) setenv("KX_NATIVE_NONFATAL_SINK_QUARANTINE", c.quarantine, 1);
    if (c.strict) setenv("KX_NATIVE_STRICT_PACKET_DECODE", c.strict, 1);
    LogLines lines;
    auto renderer = MakeRenderer();
    int packets = 0, cancels = 0;
    ASSERT_TRUE(renderer->SetPacketSink(
        [&](graphics::RenderPacket&&, std::string& error) {
          if (++packets == 2) return error = "device lost", false;
          return true;
        },
        [&] { ++cancels; }));
    for (int i = 0; i < 4; ++i) renderer->DrawVertices(base, 4, 0, 3);
    renderer->OnSwap(base, 0, 1);
    EXPECT_EQ(packets, 2);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(renderer->sink_failed());
    EXPECT_EQ(
        lines.Starting("native API packet failed"),
        (std::vector<std::string>{"native API packet failed: stage=Sink op=0 pass=0 serial=2 error=device lost"}));
    renderer->Shutdown();
    unsetenv("KX_NATIVE_NONFATAL_SINK_QUARANTINE");
    unsetenv("KX_NATIVE_STRICT_PACKET_DECODE");
  }
}

TEST_F(RendererTest, UnderStrictDecodeARefusedPacketEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("KX_NATIVE_STRICT_PACKET_DECODE", "1", 1);
        Renderer renderer;
        renderer.SetPacketSink([](graphics::RenderPacket&&, std::string& error) { return error = "no frame", false; },
                               nullptr);
        renderer.DrawVertices(base, 4, 0, 3);
        renderer.OnSwap(base, 0, 1);
      },
      "FATAL ERROR: Native renderer failed: no frame");
}

TEST(PacketFailurePolicy, TheQuarantineSwitchOverridesStrictDecode) {
  const struct {
    const char *quarantine, *strict;
    bool fatal;
  } cases[] = {{nullptr, nullptr, false}, {nullptr, "1", true}, {nullptr, "", false}, {nullptr, "0", false},
               {"1", "1", false},         {"0", nullptr, true}, {"", "1", true},      {"yes", nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(PacketFailureIsFatal(c.quarantine, c.strict), c.fatal)
        << (c.quarantine ? c.quarantine : "unset") << " / " << (c.strict ? c.strict : "unset");
  }
}

TEST(ReplayOptions, DecodeThreadsOnlyWithTheSinkAndInvalidTextsFallBack) {
  const struct {
    const char *threads, *scheduling;
    bool sink;
    bool prepared;
    uint32_t count;
    bool interleaved, invalid_threads, invalid_scheduling;
  } cases[] = {
      {nullptr, nullptr, true, false, 1, false, false, false},
      {"4", nullptr, true, true, 4, false, false, false},
      {"4", nullptr, false, false, 1, false, false, false},
      {"0", nullptr, true, false, 1, false, true, false},
      {"12", nullptr, true, false, 1, false, true, false},
      {"8", "interleaved", true, true, 8, true, false, false},
      {nullptr, "Interleaved", true, false, 1, false, false, true},
      {"", "contiguous", true, false, 1, false, false, false},
  };
  for (const auto& c : cases) {
    const ReplayOptions o = ParseReplayOptions(c.threads, c.scheduling, c.sink);
    EXPECT_EQ(o.prepared, c.prepared) << (c.threads ? c.threads : "unset");
    EXPECT_EQ(o.threads, c.count) << (c.threads ? c.threads : "unset");
    EXPECT_EQ(o.interleaved, c.interleaved);
    EXPECT_EQ(o.invalid_threads, c.invalid_threads);
    EXPECT_EQ(o.invalid_scheduling, c.invalid_scheduling);
  }
}

// The timeline is made once per process from KX_FRAME_TIMELINE, so the frames run in a child of their own.
TEST_F(RendererTest, SwapsAndTheWorkerFillTheTimelineWhichTheSixtiethSwapFlushesToFrame44) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ChildFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::filesystem::path path = folder.path() / "timeline.csv";
  EXPECT_EXIT(
      {
        setenv("KX_FRAME_TIMELINE", path.c_str(), 1);
        Renderer renderer;
        renderer.SetPacketSink([](graphics::RenderPacket&&, std::string&) { return true; }, nullptr);
        for (uint64_t swap = 1; swap <= 61; ++swap) {
          renderer.DrawVertices(base, 4, 0, 3);
          renderer.OnSwap(base, 0, swap);
        }
        renderer.Shutdown();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto rows = test_support::ReadCsvWithPython(path);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"frame", "stage", "begin_ns", "end_ns", "busy_ns", "blocked_ns"}));
  std::map<std::string, std::set<uint64_t>> frames;
  for (size_t i = 1; i < rows.size(); ++i) frames[rows[i].at(1)].insert(std::stoull(rows[i].at(0)));
  std::set<uint64_t> expected;
  for (uint64_t f = 1; f <= 44; ++f) expected.insert(f);
  EXPECT_EQ(frames["game"], expected);
  EXPECT_EQ(frames["front_wait"], expected);
  EXPECT_EQ(frames["worker"], expected);  // each frame's batch ends with its swap
}

// A command that fails its decode in prepared replay is skipped as in direct replay, and the batch goes on: the
// draws after it and the closing swap still reach the sink (the switches are read once per process: a child).
TEST_F(RendererTest, APreparedCommandThatFailsIsSkippedAndTheRestOfItsBatchStillReachesTheSink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KX_NATIVE_REPLAY_THREADS", "2", 1);
        Renderer renderer;
        std::vector<std::string> seen;
        renderer.SetPacketSink(
            [&](graphics::RenderPacket&& packet, std::string&) {
              if (auto* draw = std::get_if<graphics::DrawPacketOwner>(&packet)) {
                seen.push_back("draw " + std::to_string((*draw)->count));
              } else if (auto* swap = std::get_if<graphics::SwapPacket>(&packet)) {
                seen.push_back("swap " + std::to_string(swap->frame));
              }
              return true;
            },
            nullptr);
        renderer.DrawVertices(base, 4, 0, 3);
        renderer.DrawVertices(base, 5, 0, 4);  // a triangle fan: no packet
        renderer.DrawVertices(base, 4, 0, 5);
        renderer.OnSwap(base, 0, 1);
        renderer.Shutdown();
        const auto expected = (std::vector<std::string>{"draw 3", "draw 5", "swap 1"});
        if (seen != expected) std::fprintf(stderr, "%zu packets, not the draws and the swap\n", seen.size());
        std::exit(seen == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Prepared replay decodes each batch on four threads; the sink still sees every packet in recording order, and the
// replay trace (read back with python's csv module) shows each batch with its four shards. The switches are read
// once per process, so the frames run in a child.
TEST_F(RendererTest, PreparedReplayKeepsThePacketOrderAndTracesEachBatchWithItsShards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ChildFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::filesystem::path timeline = folder.path() / "prepared.csv";
  const std::filesystem::path trace = timeline.string() + ".replay.csv";
  EXPECT_EXIT(
      {
        setenv("KX_FRAME_TIMELINE", timeline.c_str(), 1);
        setenv("KX_FRAME_TIMELINE_DETAIL", "1", 1);
        setenv("KX_VULKAN_PROFILE", "1", 1);
        setenv("KX_NATIVE_REPLAY_THREADS", "4", 1);
        setenv("KX_NATIVE_REPLAY_POOL", "1", 1);
        LogLines lines;
        Renderer renderer;
        std::vector<std::string> seen;
        renderer.SetPacketSink(
            [&](graphics::RenderPacket&& packet, std::string&) {
              if (auto* draw = std::get_if<graphics::DrawPacketOwner>(&packet)) {
                seen.push_back("draw " + std::to_string((*draw)->primitiveType));
              } else if (auto* swap = std::get_if<graphics::SwapPacket>(&packet)) {
                seen.push_back("swap " + std::to_string(swap->frame));
              }
              return true;
            },
            nullptr);
        std::vector<std::string> expected;
        for (uint64_t swap = 1; swap <= 2; ++swap) {
          // Every primitive but the rectangle list (recorded from guest data); packet code i % 6.
          const auto types = (std::array<uint32_t, 6>{1, 2, 3, 4, 6, 13});
          for (uint32_t i = 0; i < 40; ++i) {  // more than a batch of 32
            renderer.DrawVertices(base, types[i % 6], 0, 3);
            expected.push_back("draw " + std::to_string(i % 6));
          }
          renderer.OnSwap(base, 0, swap);
          expected.push_back("swap " + std::to_string(swap));
        }
        renderer.Shutdown();
        const bool logged = lines.Starting("native renderer: replay mode=") ==
                                std::vector<std::string>{
                                    "native renderer: replay mode=prepared api=vulkan threads=4 scheduling=contiguous "
                                    "batch_limit=32"} &&
                            lines.Starting("native renderer: replay packet pool") ==
                                std::vector<std::string>{
                                    "native renderer: replay packet pool enabled (idle limit 128 MiB / 128 blocks)"};
        if (seen != expected) std::fprintf(stderr, "%zu packets in an unexpected order\n", seen.size());
        if (!logged) std::fprintf(stderr, "the replay set-up was not logged as asked\n");
        std::exit(seen == expected && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const auto rows = test_support::ReadCsvWithPython(trace);
  ASSERT_EQ(rows.size(), 1u + 4 * (1 + 4));  // header, then 4 batches (32 + 9 commands per frame) of 1 + 4 rows
  uint64_t sequence = 0;
  for (size_t i = 1; i < rows.size(); i += 5) {
    const auto& batch = rows[i];
    ASSERT_EQ(batch.size(), 24u);
    EXPECT_EQ(batch[1], "batch");
    EXPECT_EQ(std::stoull(batch[2]), ++sequence);
    EXPECT_EQ(batch[5], "prepared");
    EXPECT_EQ(batch[6], "4");
    EXPECT_EQ(batch[17], "-1");
    EXPECT_FALSE(batch[10].empty());  // wall_ns
    EXPECT_TRUE(batch[14].empty());   // direct_decode_ns
    uint64_t commands = 0, draws = 0;
    for (size_t s = 0; s < 4; ++s) {
      const auto& shard = rows[i + 1 + s];
      ASSERT_EQ(shard.size(), 24u);
      EXPECT_EQ(shard[1], "shard");
      EXPECT_EQ(shard[2], batch[2]);
      EXPECT_EQ(shard[17], std::to_string(s));
      commands += std::stoull(shard[8]);
      draws += std::stoull(shard[9]);
      EXPECT_LE(std::stoull(shard[18]), std::stoull(shard[19]));  // begin, end
    }
    EXPECT_EQ(std::to_string(commands), batch[8]);
    EXPECT_EQ(std::to_string(draws), batch[9]);
  }
  EXPECT_EQ(rows[5 * 2 - 4][3], "1");  // the frame's second batch closes swap 1
}

// Profiling is switched on once per process, so the frames run in a child.
TEST_F(RendererTest, WithProfilingTheWorkerReportsItsCpuTimeEvery120Swaps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KX_NATIVE_CPU_PROFILE", "1", 1);
        LogLines lines;
        auto renderer = MakeRenderer();
        for (uint64_t swap = 1; swap <= 250; ++swap) {
          renderer->DrawVertices(base, 4, 0, 3);
          renderer->OnSwap(base, 0, swap);
        }
        renderer->Shutdown();
        const auto reports = lines.Starting("native CPU worker (ms/frame over 120, nested): api=d3d12 execute=");
        const auto watches = lines.Starting("native CPU texture watches");
        if (reports.size() != 2 || watches.size() != 2) std::fprintf(stderr, "%zu reports\n", reports.size());
        std::exit(reports.size() == 2 && watches.size() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RendererTest, WithTheVulkanProfileTheWorkerReportsWhereItsTimeWentEvery120SwapPackets) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KX_VULKAN_PROFILE", "1", 1);
        setenv("KX_NATIVE_REPLAY_THREADS", "2", 1);
        LogLines lines;
        Renderer renderer;
        renderer.SetPacketSink([](graphics::RenderPacket&&, std::string&) { return true; }, nullptr);
        for (uint64_t swap = 1; swap <= 130; ++swap) {
          for (int i = 0; i < 40; ++i) renderer.DrawVertices(base, 4, 0, 3);  // two batches a frame
          renderer.OnSwap(base, 0, swap);
        }
        renderer.Shutdown();
        const bool reported = lines.Starting("Vulkan worker profile (ms/frame over 120): replay=").size() == 1 &&
                              lines.Starting("Vulkan constant banks (per frame over 120): draws=40 ").size() == 1 &&
                              lines.Starting("Vulkan parallel replay (over 120): batches/frame=2 ").size() == 1;
        if (!reported) std::fprintf(stderr, "the profile lines are not as expected\n");
        std::exit(reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Co-op split markers ----

TEST(CoopSplitMarkers, OrderFrameAndGenerationAreCheckedAndAHeldSwapIsAlwaysPresented) {
  using Outcome = SplitViewCapture::Outcome;
  constexpr uint32_t kSwap = 100;  // a swap of the frontbuffer 0x1234 arriving at that point
  constexpr uint32_t kGen = 0xC0000001;
  struct Marker {
    uint32_t step;
    uint64_t frame;
    uint32_t generation;
  };
  const struct {
    const char* what;
    std::vector<Marker> markers;
    Outcome outcome;
    std::vector<uint32_t> captured_views;
    std::vector<uint64_t> presented;  // EndFrameAndPresent arguments
    std::vector<std::string> errors;
    uint32_t state;
  } cases[] = {
      {"a whole split, swap held between the views",
       {{0, 5, kGen}, {1, 5, kGen}, {2, 5, kGen}, {kSwap, 0, 0}, {3, 5, kGen}},
       Outcome::kCaptured,
       {0, 1},
       {0x1234},
       {},
       0},
      {"a step sent twice",
       {{0, 5, kGen}, {kSwap, 0, 0}, {1, 5, kGen}, {1, 5, kGen}},
       Outcome::kCaptured,
       {0},
       {0x1234},
       {"coop split capture failed: marker order/frame/binding action=1"},
       0},
      {"one top bit only",
       {{0, 5, 0x40000001}},
       Outcome::kCaptured,
       {},
       {},
       {"coop split capture failed: marker order/frame/binding action=0"},
       0},
      {"low bits zero",
       {{0, 5, 0xC0000000}},
       Outcome::kCaptured,
       {},
       {},
       {"coop split capture failed: marker order/frame/binding action=0"},
       0},
      {"frame zero",
       {{0, 0, kGen}},
       Outcome::kCaptured,
       {},
       {},
       {"coop split capture failed: marker order/frame/binding action=0"},
       0},
      {"another frame",
       {{0, 5, kGen}, {1, 6, kGen}},
       Outcome::kCaptured,
       {},
       {},
       {"coop split capture failed: marker order/frame/binding action=1"},
       0},
      {"abort after the first view",
       {{0, 5, kGen}, {1, 5, kGen}, {2, 5, kGen}, {kSwap, 0, 0}, {4, 5, kGen}},
       Outcome::kCaptured,
       {0},
       {0x1234},
       {},
       0},
      {"step 5",
       {{0, 5, kGen}, {5, 5, kGen}},
       Outcome::kCaptured,
       {},
       {},
       {"coop split capture failed: marker order/frame/binding action=5"},
       0},
      {"no source",
       {{0, 5, kGen}, {kSwap, 0, 0}, {1, 5, kGen}},
       Outcome::kNoSource,
       {0},
       {0x1234},
       {"coop split capture failed: no full world target (action=1)"},
       0},
      {"allocation",
       {{0, 5, kGen}, {1, 5, kGen}},
       Outcome::kAllocationFailed,
       {0},
       {},
       {"coop split capture failed: image allocation"},
       0},
      {"no frame", {{0, 5, kGen}, {1, 5, kGen}}, Outcome::kNoFrame, {0}, {}, {}, 0},
      {"first view captured", {{0, 5, kGen}, {1, 5, kGen}}, Outcome::kCaptured, {0}, {}, {}, 2},
  };
  for (const auto& c : cases) {
    LogLines lines;
    Target::Log log;
    log.capture.outcome = c.outcome;
    Target target(log);
    CoopSplit split;
    std::vector<uint64_t> presented_by_swap;
    for (const Marker& m : c.markers) {
      if (m.step == kSwap) {
        if (!split.HoldSwap(0x1234)) presented_by_swap.push_back(0x1234);
      } else {
        split.Execute(target, m.step, m.frame, m.generation);
      }
    }
    std::vector<uint32_t> views;
    std::vector<uint64_t> presented;
    for (const auto& r : log.Take()) {
      if (r.call == Call::kCaptureSplitView) views.push_back(uint32_t(r.args[0]));
      if (r.call == Call::kEndFrameAndPresent) presented.push_back(r.args[0]);
    }
    EXPECT_EQ(views, c.captured_views) << c.what;
    EXPECT_EQ(presented, c.presented) << c.what;
    EXPECT_TRUE(presented_by_swap.empty()) << c.what;
    EXPECT_EQ(lines.Starting("coop split capture failed"), c.errors) << c.what;
    EXPECT_EQ(split.state(), c.state) << c.what;
    EXPECT_EQ(split.pending_frontbuffer(), 0u) << c.what;
  }
}

TEST_F(RendererTest, MarkersAreReplayedInOrderWithTheDrawsAndHoldTheSwap) {
  auto renderer = MakeRenderer();
  ASSERT_TRUE(renderer->RecordCoopSplitMarker(base, 0, 3, 0xC0000001));
  renderer->DrawVertices(base, 4, 0, 3);
  ASSERT_TRUE(renderer->RecordCoopSplitMarker(base, 1, 3, 0xC0000001));
  ASSERT_TRUE(renderer->RecordCoopSplitMarker(base, 2, 3, 0xC0000001));
  renderer->OnSwap(base, 0x82000500, 3);  // arrives while the second view is drawn
  EXPECT_EQ(renderer->coop_split().pending_frontbuffer(), 0x82000500u);
  ASSERT_TRUE(renderer->RecordCoopSplitMarker(base, 3, 3, 0xC0000001));
  renderer->OnSwap(base, 0, 4);
  std::vector<Call> calls;
  for (const auto& r : log.Take()) {
    if (r.call != Call::kResetSplitTracking) calls.push_back(r.call);
  }
  EXPECT_EQ(calls, (std::vector<Call>{Call::kDrawVertices, Call::kCaptureSplitView, Call::kCaptureSplitView,
                                      Call::kEndFrameAndPresent, Call::kSwap}));
  EXPECT_EQ(renderer->coop_split().state(), 0u);
}

// ---- Shutdown under load ----

TEST_F(RendererTest, GuestThreadsRecordingWhileTheRendererStopsNeverHangOrCrash) {
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", round % 2 ? "true" : "false"));
    auto renderer = MakeRenderer();
    std::atomic<uint64_t> recorded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const float colour[4] = {};
        for (uint64_t i = 0; !renderer->stopping(); ++i) {
          renderer->DrawVertices(base, 4, 0, 3);
          renderer->DrawVerticesUP(base, 5, 0x82018400, 4, 16);
          renderer->Clear(base, 0, 0, 1, colour, 0.0f, 0);
          if (t == 0 && i % 8 == 7) renderer->OnSwap(base, 0, i);
          recorded.fetch_add(1);
        }
      });
    }
    while (recorded.load() < 64) std::this_thread::yield();
    renderer->Shutdown();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(renderer->completed_batches(), renderer->queued_batches()) << round;
    log.Take();
  }
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
}

}  // namespace
