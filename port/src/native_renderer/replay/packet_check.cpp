/*
 * Walks a command's PM4 bytes on the replay-side register mirror, and separately decodes the same
 * command as a render packet to count and log what fails. Both methods share the mirror, but the
 * decode reads its registers without executing packets, so a command has to go through WalkPm4
 * before CheckPacket. The counters run for the life of the object, and a swap logs their totals.
 */
#include "native_renderer/replay/packet_check.h"

#include "base/logging.h"
#include "native_renderer/capture/captured_memory.h"

namespace aerolith::native {

using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;

namespace {
// Limits the warnings of a kind; the counters go on past it.
constexpr uint64_t kLoggedFailures = 8;
}

void CommandReplayCheck::WalkPm4(const uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd) {
  // Added in 64 bits so that a large offset cannot wrap and pass the bound.
  if (cmd.pm4_size == 0 || uint64_t(cmd.pm4_offset) + cmd.pm4_size > batch.bytes.size()) return;
  const uint8_t* bytes = batch.bytes.data() + cmd.pm4_offset;
  if (!Pm4DependenciesCaptured(cmd)) {
    mirror_->ExecutePackets(guest_base, bytes, 0, cmd.pm4_size, 0, {});
    return;
  }
  graphics::guest::CapturedMemory memory;
  std::string error;
  if (!graphics::CaptureReplayMemory(batch, cmd, *mirror_, memory, error, nullptr, nullptr)) {
    ZIV_WARN(ziv::log::core(), "native PM4 captured reader: {}", error);
  }
}

void CommandReplayCheck::CheckPacket(const WorkBatch& batch, const WorkCmd& cmd) {
  if (!Pm4DependenciesCaptured(cmd)) return;
  graphics::RenderPacket packet;
  std::string error;
  if (graphics::DecodeSnapshotCommand(batch, cmd, *mirror_, packet, error)) {
    ++counters_.decoded;
    const auto* owner = std::get_if<graphics::DrawPacketOwner>(&packet);
    if (owner && *owner) {
      const graphics::DrawPacket& draw = **owner;
      for (const auto& texture : draw.textureCaptures) counters_.texture_refs += texture != nullptr;
      for (const auto& failure : draw.textureCaptureFailures) {
        // Failures 1 to 8 are logged; the ninth and later are just counted.
        if (++counters_.texture_capture_failures > kLoggedFailures) continue;
        const auto& fetch = draw.fetchConstants[failure.slot % draw.fetchConstants.size()];
        ZIV_WARN(ziv::log::core(), "native texture capture: slot {} format {} dimension {} base {:08X}: {}",
                 failure.slot, fetch[1] & 0x3F, (fetch[5] >> 9) & 3, fetch[1] & ~0xFFFu, failure.text);
      }
      // Adds one per draw, so a draw lacking both stages still counts once.
      counters_.shader_captures_missing += !draw.vertexShaderCaptured || !draw.pixelShaderCaptured;
    }
  } else if (++counters_.capture_errors <= kLoggedFailures) {
    ZIV_WARN(ziv::log::core(), "native packet check: op {} pass {}: {}", uint32_t(cmd.op), cmd.pass, error);
  }
  if (cmd.op == WorkOp::kSwap) {
    ZIV_INFO(ziv::log::core(),
             "native packet check: {} decoded, {} capture errors, {} texture refs, {} texture capture failures "
             "(including resolve-only formats), {} shader captures missing",
             counters_.decoded, counters_.capture_errors, counters_.texture_refs, counters_.texture_capture_failures,
             counters_.shader_captures_missing);
  }
}

}  // namespace aerolith::native
