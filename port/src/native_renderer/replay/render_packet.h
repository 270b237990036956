// What the replay hands the Vulkan packet sink: one packet per recorded command. The alternative index is part of
// the interface (the game renderer looks for index 3 to find the end of a frame).
//
// Interim: the capture decoder of the GPU data capture is not built. DecodeReplayCommand fills each packet from the
// command's own fields (no device block, register mirror or captured buffers; a draw also gets whether its shaders
// were captured, the fetch constants of its captured textures and its texture failures), enough for the sink to see
// every command in order with its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "graphics/guest_draw_data.h"
#include "native_renderer/recording/work_command.h"

namespace aerolith::graphics {

using DrawPacketOwner = std::shared_ptr<DrawPacket>;

struct ResolvePacket {
  uint32_t flags = 0;
  uint32_t source_rect = 0;
  uint32_t destination_texture = 0;
  uint32_t destination_point = 0;
  uint32_t level = 0;
  uint32_t slice = 0;
  bool copy_in_pm4 = false;  // the command's PM4 walk met an EDRAM copy event
  // The colour target copied and the guest texture written (physical page of its data and its size); unset
  // (identity 0, page 0) when the replay could not tell.
  SurfaceDesc source{};
  uint32_t destination_page = 0;
  uint32_t destination_width = 0;
  uint32_t destination_height = 0;
};

struct SwapPacket {
  uint64_t frame = 0;  // the guest swap number
  uint32_t frontbuffer = 0;
  std::shared_ptr<const std::array<uint32_t, 256>> gamma_ramp;
  bool apply_gamma_ramp = false;
  uint32_t frontbuffer_page = 0;  // physical page of the front buffer's data; 0 when unknown
};

struct PassPacket {
  uint8_t kind = 0;  // the WorkOp: 4, 5, 7 or 8
  uint32_t value = 0;
};

using RenderPacket = std::variant<DrawPacketOwner, ClearPacket, ResolvePacket, SwapPacket, PassPacket>;
inline constexpr size_t kSwapPacketIndex = 3;

// Interim decode of one command (see the top of this file). `owner` is the draw packet slot a draw fills; without
// one a draw packet is made. False with the error text for a command that makes no packet.
bool DecodeReplayCommand(const guest::WorkBatch& batch, const guest::WorkCmd& cmd, RenderPacket& packet,
                         std::string& error, DrawPacketOwner owner);

}  // namespace aerolith::graphics
