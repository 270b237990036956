#include "native_renderer/replay/render_packet.h"

#include <cstring>

namespace aerolith::graphics {

using guest::WorkOp;

bool DecodeReplayCommand(const guest::WorkBatch& batch, const guest::WorkCmd& cmd, RenderPacket& packet,
                         std::string& error, DrawPacketOwner owner) {
  error.clear();
  const auto& a = cmd.args;
  switch (cmd.op) {
    case WorkOp::kDrawVertices:
    case WorkOp::kDrawIndexedVertices:
    case WorkOp::kDrawInlineVertices: {
      if (!owner) owner = std::make_shared<DrawPacket>();
      owner->primitiveType = a[0];
      owner->indexed = cmd.op == WorkOp::kDrawIndexedVertices;
      owner->inlineVertices = cmd.op == WorkOp::kDrawInlineVertices;
      owner->inlineVertexStride = owner->inlineVertices ? a[3] : 0;
      owner->vertexShaderCaptured = cmd.vertex_shader != nullptr;
      owner->pixelShaderCaptured = cmd.pixel_shader != nullptr;
      // The fetch constant each captured texture was read with; turning the captures into the sink's linear
      // textures is the capture decoder's work, so the texture slots stay empty.
      for (uint32_t slot = 0; cmd.texture_count != 0 && slot < owner->fetchConstants.size(); ++slot) {
        if (const native::TextureCapture* texture = guest::CommandTexture(batch, cmd, slot)) {
          owner->fetchConstants[slot] = texture->fetch;
        }
      }
      owner->textureCaptureFailures.clear();
      for (const native::TextureSlotFailure& failure : cmd.texture_records) {
        owner->textureCaptureFailures.push_back({failure.slot, failure.text});
      }
      packet = std::move(owner);
      return true;
    }
    case WorkOp::kClear: {
      ClearPacket clear;
      clear.flags = a[2];
      std::memcpy(clear.color.data(), &a[3], 16);
      clear.depth = cmd.farg;
      clear.stencil = a[7];
      packet = std::move(clear);
      return true;
    }
    case WorkOp::kResolve:
      packet = ResolvePacket{a[0], a[1], a[2], a[3], a[6], a[7], cmd.resolve_copy_seen != 0};
      return true;
    case WorkOp::kSwap:
      packet = SwapPacket{cmd.wide_arg, a[0], cmd.swap_registers, cmd.swap_registers_valid != 0};
      return true;
    case WorkOp::kBeginTiling:
    case WorkOp::kEndTiling:
    case WorkOp::kRingMirror:
      packet = PassPacket{uint8_t(cmd.op), cmd.pass};
      return true;
    case WorkOp::kOnPassEnd:
      packet = PassPacket{uint8_t(cmd.op), a[0]};
      return true;
    case WorkOp::kCoopSplitMarker:
      error = "Co-op split markers require the D3D12 executor";
      return false;
  }
  error = "Unknown captured render operation";
  return false;
}

}  // namespace aerolith::graphics
