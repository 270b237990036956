// A replay target that keeps what the Renderer's replay called, in order, with the arguments, for tests of the
// recording path. Split-view captures answer with a scripted outcome.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/replay/replay_target.h"

namespace test_support {

// Turns replay calls into Records in a Log shared with the test, and answers the renderer's
// queries from values the test put there. A test scripts the Log, hands the target to a Renderer,
// records commands and then reads the result with Take. Replay may run on the worker thread, so
// the target touches the Log only under its mutex. The target keeps a reference, so the Log has to
// outlive it. Queries such as FrameTraceState leave no record, and the guest memory base is
// dropped from the arguments.
class RecordingReplayTarget final : public aerolith::native::ReplayTarget {
 public:
  // The three draws must stay first, because Add tells draws by comparing with
  // kDrawInlineVertices. The title device test also counts calls in an array of 16 indexed by
  // these values, which the 16 enumerators fill exactly: a further one needs a larger array there.
  enum class Call {
    kDrawVertices,
    kDrawIndexedVertices,
    kDrawInlineVertices,
    kResolve,
    kBeginTiling,
    kEndTiling,
    kSwap,
    kPassEnd,
    kClear,
    kResetSplitTracking,
    kCaptureSplitView,
    kEndFrameAndPresent,
    kNoteRingConstants,
    kNoteShaderLiterals,
    kMarkBufferPagesDirty,
    kProfileMark,
  };
  struct Record {
    Call call;
    // Comparing bit patterns makes equality exact: 0.0f and -0.0f differ, and a NaN equals another
    // of the same bits.
    std::vector<uint64_t> args;  // floats as their bit patterns
    std::vector<uint8_t> bytes;  // draws: the command's captured range bytes, back to back
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // draws: the command's captured ranges (address, size)
    bool copy_in_pm4 = false;                           // resolves: what ReplayedCommandWalkedCopy said
    bool operator==(const Record&) const = default;
  };

  // The log lives apart from the target, which the Renderer owns.
  struct Log {
    // Guards the fields below. A test that changes an answer while the worker may be replaying
    // must hold it too, as the profile report test does at swap 119.
    std::mutex mutex;
    std::vector<Record> records;
    aerolith::native::SplitViewCapture capture{aerolith::native::SplitViewCapture::Outcome::kCaptured, 1280, 720, 28,
                                               false};
    int trace_state = 0;       // what FrameTraceState answers
    bool profiling = false;    // what ProfileRecording answers
    bool issue_draws = false;  // each draw replay counts as an issued GPU draw
    uint64_t issued_draws = 0;
    aerolith::native::CpuProfileReportState buffer_figures;  // what NoteBufferFigures answers (its buffer fields)
    std::vector<Record> Take() {
      std::lock_guard lock(mutex);
      // Moving the vector out leaves the log empty, so each Take returns just what was added since
      // the one before. The scripted answers and issued_draws are not reset.
      return std::move(records);
    }
  };
  explicit RecordingReplayTarget(Log& log) : log_(log) {}

  using WorkBatch = aerolith::graphics::guest::WorkBatch;
  using WorkCmd = aerolith::graphics::guest::WorkCmd;
  void ExecDrawVertices(uint8_t*, const WorkBatch& batch, const WorkCmd& cmd) override {
    Add(Call::kDrawVertices, {cmd.args[0], cmd.args[1], cmd.args[2]}, Bytes(batch, cmd), Ranges(batch, cmd));
  }
  // Arguments 0..5, then whether the index data was captured, the capture mode and its byte range; the quad-list
  // indices (from argument 4, argument 5 of them) as the bytes.
  void ExecDrawIndexedVertices(uint8_t*, const WorkBatch& batch, const WorkCmd& cmd) override {
    const auto& a = cmd.args;
    const auto& c = cmd.index_capture;
    // Argument 4 is a byte offset into the batch and each index takes 4 bytes: two quads become 12
    // triangle indices, hence 48 bytes. A count of 0 gives an empty vector.
    std::vector<uint8_t> quads(batch.bytes.begin() + a[4], batch.bytes.begin() + a[4] + 4 * a[5]);
    // Tests read these by position: 6 is the captured flag, 7 the mode, 8 and 9 the byte range.
    Add(Call::kDrawIndexedVertices,
        {a[0], a[1], a[2], a[3], a[4], a[5], cmd.index_ok, uint64_t(c.mode), c.begin, c.end}, std::move(quads),
        Ranges(batch, cmd));
  }
  void ExecDrawInlineVertices(uint8_t*, uint32_t primitive, uint32_t address, uint32_t count,
                              uint32_t stride) override {
    Add(Call::kDrawInlineVertices, {primitive, address, count, stride});
  }
  void ExecResolve(uint8_t*, uint32_t flags, uint32_t rect, uint32_t texture, uint32_t point, uint32_t colour,
                   float depth, uint32_t stencil, uint32_t level, uint32_t slice) override {
    Add(Call::kResolve, {flags, rect, texture, point, colour, Bits(depth), stencil, level, slice});
    // Add has let the mutex go, so it is taken again. The last record is this resolve provided
    // that no other call and no Take comes in between.
    std::lock_guard lock(log_.mutex);
    log_.records.back().copy_in_pm4 = aerolith::native::ReplayedCommandWalkedCopy();
  }
  void ExecBeginTiling(uint8_t*, uint32_t count, uint32_t rects, uint32_t colour, float depth,
                       uint32_t final_argument) override {
    Add(Call::kBeginTiling, {count, rects, colour, Bits(depth), final_argument});
  }
  void ExecEndTiling() override { Add(Call::kEndTiling, {}); }
  void ExecSwap(uint8_t*, uint32_t frontbuffer, uint64_t swap) override { Add(Call::kSwap, {frontbuffer, swap}); }
  void ExecOnPassEnd(uint32_t pass) override { Add(Call::kPassEnd, {pass}); }
  void ExecClear(uint8_t*, uint32_t count, uint32_t rects, uint32_t flags, const float colour[4], float depth,
                 uint32_t stencil) override {
    // The colour fills positions 3 to 6, then come depth at 7 and stencil at 8.
    Add(Call::kClear, {count, rects, flags, Bits(colour[0]), Bits(colour[1]), Bits(colour[2]), Bits(colour[3]),
                       Bits(depth), stencil});
  }
  void ResetSplitViewTracking() override { Add(Call::kResetSplitTracking, {}); }
  aerolith::native::SplitViewCapture CaptureSplitView(uint32_t view) override {
    Add(Call::kCaptureSplitView, {view});
    // Locked only after Add returns: the mutex is not recursive, so holding it across Add would
    // deadlock.
    std::lock_guard lock(log_.mutex);
    return log_.capture;
  }
  void EndFrameAndPresent(uint32_t frontbuffer) override { Add(Call::kEndFrameAndPresent, {frontbuffer}); }
  void NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address) override {
    Add(Call::kNoteRingConstants, {pixel, first, count, ring_address});
  }
  void NoteShaderLiterals(uint8_t*, uint32_t r3, uint32_t r4, uint32_t r5) override {
    Add(Call::kNoteShaderLiterals, {r3, r4, r5});
  }
  void MarkBufferPagesDirty(uint32_t address, uint32_t size) override {
    Add(Call::kMarkBufferPagesDirty, {address, size});
  }

  int FrameTraceState() const override {
    std::lock_guard lock(log_.mutex);
    return log_.trace_state;
  }

  bool ProfileRecording() const override {
    std::lock_guard lock(log_.mutex);
    return log_.profiling;
  }
  // Moves only when issue_draws is set, and does so inside the draw's own call, so reading it
  // before and after a command shows whether that command drew.
  uint64_t IssuedDraws() const override {
    std::lock_guard lock(log_.mutex);
    return log_.issued_draws;
  }
  void ProfileMark(uint8_t kind, bool drawn) override { Add(Call::kProfileMark, {kind, drawn}); }
  void NoteBufferFigures(aerolith::native::CpuProfileReportState& state) const override {
    std::lock_guard lock(log_.mutex);
    // Only these two figures are filled in; the rest of the caller's state is left as it was.
    state.resident_buffer_views = log_.buffer_figures.resident_buffer_views;
    state.heap_pool = log_.buffer_figures.heap_pool;
  }

  // Copies the representation instead of converting the value, so 1.0f becomes 0x3F800000 with the
  // upper 32 bits zero.
  static uint64_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
  }

 private:
  // Joins the ranges without separators: lengths 12 and 4 give 16 bytes, the second range starting
  // at 12. The at() call throws on a range index outside the batch, and a command with no ranges
  // gives an empty vector.
  static std::vector<uint8_t> Bytes(const WorkBatch& batch, const WorkCmd& cmd) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < cmd.range_count; ++i) {
      const auto& range = batch.command_ranges.at(cmd.first_range + i);
      out.insert(out.end(), batch.bytes.begin() + range.offset, batch.bytes.begin() + range.offset + range.length);
    }
    return out;
  }
  // Walks the ranges in the same order as Bytes, so for a plain draw the sizes here say where each
  // range's bytes begin and end.
  static std::vector<std::pair<uint32_t, uint32_t>> Ranges(const WorkBatch& batch, const WorkCmd& cmd) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < cmd.range_count; ++i) {
      const auto& range = batch.command_ranges.at(cmd.first_range + i);
      out.emplace_back(range.guest_address, range.length);
    }
    return out;
  }
  void Add(Call call, std::vector<uint64_t> args, std::vector<uint8_t> bytes = {},
           std::vector<std::pair<uint32_t, uint32_t>> ranges = {}) {
    std::lock_guard lock(log_.mutex);
    // Counted under the same lock as the record, so a reader holding the mutex sees both or
    // neither.
    if (log_.issue_draws && call <= Call::kDrawInlineVertices) ++log_.issued_draws;
    log_.records.push_back({call, std::move(args), std::move(bytes), std::move(ranges)});
  }
  Log& log_;
};

}  // namespace test_support
