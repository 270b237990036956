// The captured-work decoders under libFuzzer: a random batch (commands with random ops, arguments, device and
// pointer words, PM4 streams, captured ranges and stream plans, some of which name bytes past the batch) is decoded directly and
// by the prepared replay. Neither may read outside the batch (the sanitizers watch), a refused command must leave its
// packet as it was, and both paths must give the same packet or error for every command.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/replay/render_packet.h"
#include "native_renderer/replay/replay_worker_pool.h"
#include "replay/packet_text.h"

namespace {

using namespace aerolith;
using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;
using native::WorkOp;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  // A guest address: mostly near a few bases the captured ranges use, sometimes anything.
  uint32_t Address() {
    static const uint32_t kBases[] = {0x10000000, 0x10001000, 0xA0001000, 0xFFFFFF00};
    const uint8_t pick = Byte();
    if (pick < 0xC0) return kBases[pick % 4] + (Word() & 0xFFF);
    return Word();
  }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n && pos_ < size_; ++i) out.push_back(data_[pos_++]);
    return out;
  }
  bool empty() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::unique_ptr<WorkBatch> RandomBatch(Input& in) {
  auto batch = std::make_unique<WorkBatch>();
  const uint32_t batch_ranges = in.Byte() % 3;
  for (uint32_t r = 0; r < batch_ranges; ++r) {
    const uint32_t address = in.Address();
    const std::vector<uint8_t> bytes = in.Bytes(in.Byte() * 4u);
    batch->batch_ranges.push_back({address, uint32_t(bytes.size()), uint32_t(batch->bytes.size())});
    batch->bytes.insert(batch->bytes.end(), bytes.begin(), bytes.end());
  }
  const uint32_t commands = 1 + in.Byte() % 12;
  for (uint32_t c = 0; c < commands && !in.empty(); ++c) {
    WorkCmd& cmd = batch->commands.emplace_back();
    cmd.op = WorkOp(in.Byte() % 12);
    const uint8_t flags = in.Byte();
    cmd.capture_pm4 = (flags & 1) == 0;
    cmd.pm4_ok = (flags & 2) == 0;
    cmd.in_tiling = flags & 4;
    cmd.device = flags & 8 ? in.Address() : 0;
    cmd.texture_mask = in.Word();
    cmd.serial = c + 1;
    cmd.wide_arg = c + 1;
    for (uint32_t& a : cmd.args) a = in.Byte() < 0x80 ? in.Address() : in.Word();
    cmd.args[0] = in.Byte() % 16;  // mostly valid primitives, slots and counts
    std::memcpy(&cmd.farg, &cmd.args[7], 4);
    const std::vector<uint8_t> pm4 = in.Bytes(in.Byte() * 4u);
    cmd.pm4_offset = uint32_t(batch->bytes.size());
    cmd.pm4_size = uint32_t(pm4.size());
    if (flags & 16) cmd.pm4_size += in.Byte();  // past the batch
    batch->bytes.insert(batch->bytes.end(), pm4.begin(), pm4.end());
    cmd.first_range = uint32_t(batch->command_ranges.size());
    const uint32_t ranges = in.Byte() % 4;
    for (uint32_t r = 0; r < ranges; ++r) {
      const uint32_t address = in.Address();
      const std::vector<uint8_t> bytes = in.Bytes(in.Byte() * 8u);
      batch->command_ranges.push_back({address, uint32_t(bytes.size()), uint32_t(batch->bytes.size())});
      batch->bytes.insert(batch->bytes.end(), bytes.begin(), bytes.end());
    }
    cmd.range_count = ranges + (flags & 32 ? 1 : 0);  // one past the list
    if (cmd.op <= WorkOp::kDrawInlineVertices) {
      // The draw's planned streams: buffers mostly inside the captured ranges' physical window, windows, strides,
      // byte orders and declarations of any value; sometimes one record past the batch's list or not captured.
      cmd.streams_ok = in.Byte() >= 0x10;
      cmd.plan_first = uint32_t(batch->stream_plans.size());
      const uint32_t plans = in.Byte() % 3;
      for (uint32_t p = 0; p < plans; ++p) {
        native::StreamPlan& plan = batch->stream_plans.emplace_back();
        plan.stream = in.Byte() % 17;
        plan.offset = in.Byte() < 0xF0 ? in.Byte() : in.Word();
        plan.fetch_size = in.Byte() * 4u;
        plan.stride = in.Byte() % 48;
        plan.endian = in.Byte() % 4;
        native::BufferCapture& capture = plan.capture;
        capture.key = in.Word();
        capture.address = in.Address() & 0x1FFFFFFFu;
        capture.size = in.Byte() < 0xF0 ? in.Byte() * 4u : in.Word();
        capture.begin = in.Byte();
        capture.end = capture.begin + in.Byte();
        capture.mode = native::CaptureMode(in.Byte() % 4);
        capture.declaration = in.Byte() < 0x80 ? in.Address() : 0;
      }
      cmd.plan_count = plans + (in.Byte() < 0x10 ? 1 : 0);
    }
    if (cmd.op == WorkOp::kDrawIndexedVertices) {
      // The index window: mostly inside the captured ranges' physical window, of any format and alignment.
      cmd.index_ok = (flags & 64) == 0;
      cmd.index_32bit = (flags & 128) != 0;
      native::BufferCapture& update = cmd.index_capture;
      update.address = in.Address() & 0x1FFFFFFFu;
      update.size = in.Byte() < 0xF0 ? in.Byte() * 4u : in.Word();
      update.begin = in.Byte();
      update.end = update.begin + in.Byte();
      update.mode = native::CaptureMode(in.Byte() % 3);
      update.format = in.Byte() % 16;
      update.restart = in.Byte() < 0x80 ? native::kNoRestartIndex : in.Word();
    }
  }
  return batch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::shared_ptr<const WorkBatch> batch(RandomBatch(in));

  native::Pm4Mirror direct_mirror;
  std::vector<std::string> direct;
  for (const WorkCmd& cmd : batch->commands) {
    graphics::RenderPacket packet = graphics::SwapPacket{};
    const std::string before = test_support::PacketText(packet);
    std::string error;
    if (graphics::DecodeReplayCommand(*batch, cmd, direct_mirror, packet, error, batch, nullptr,
                                      nullptr)) {
      direct.push_back(test_support::PacketText(packet));
    } else {
      if (test_support::PacketText(packet) != before) std::abort();
      direct.push_back("error: " + error);
    }
  }

  native::ReplayWorkerPool workers;
  workers.Start(1, false);
  native::Pm4Mirror prepared_mirror;
  std::vector<native::ReplayResult> results;
  workers.Replay(results, batch, prepared_mirror, nullptr, true, nullptr);
  if (results.size() != direct.size()) std::abort();
  for (size_t j = 0; j < results.size(); ++j) {
    const std::string got = results[j].ok ? test_support::PacketText(results[j].packet) : "error: " + results[j].error;
    if (got != direct[j]) std::abort();
  }
  return 0;
}
