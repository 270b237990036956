// The Direct3D 12 replay's walk of each command's PM4 bytes on the replay-side register mirror, and the packet
// check: a command recorded with its PM4 dependencies is also decoded as a render packet, to count what the packet
// path would get wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/recording/work_command.h"
#include "native_renderer/replay/render_packet.h"

namespace aerolith::native {

using graphics::Pm4DependenciesCaptured;

struct PacketCheckCounters {
  uint64_t decoded = 0;
  uint64_t capture_errors = 0;
  uint64_t texture_refs = 0;
  uint64_t texture_capture_failures = 0;
  uint64_t shader_captures_missing = 0;
};

class CommandReplayCheck {
 public:
  // Walks the command's PM4 bytes on the mirror: through what it captured when its dependencies were captured
  // (live guest memory is not read then; a capture that fails still has its primary PM4 walked), else reading live
  // memory at `guest_base`.
  void WalkPm4(const uint8_t* guest_base, const graphics::guest::WorkBatch& batch, const graphics::guest::WorkCmd& cmd);
  // The packet check of a command recorded with its PM4 dependencies (others are not checked); a swap logs the
  // totals.
  void CheckPacket(const graphics::guest::WorkBatch& batch, const graphics::guest::WorkCmd& cmd);

  const Pm4Mirror& mirror() const { return *mirror_; }
  // The packet path's replay walks the same mirror (a renderer replays to one API only).
  Pm4Mirror& mirror() { return *mirror_; }
  const PacketCheckCounters& counters() const { return counters_; }

 private:
  std::unique_ptr<Pm4Mirror> mirror_ = std::make_unique<Pm4Mirror>();
  PacketCheckCounters counters_;
};

}  // namespace aerolith::native
