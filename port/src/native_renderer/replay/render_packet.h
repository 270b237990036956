// What the replay hands the packet sink: one API-neutral packet per recorded command, holding everything an
// executor needs without touching guest memory, the guest device object or the register mirror. The alternative
// index is part of the interface (the game renderer looks for index 3 to find the end of a frame).
//
// The decoders fill a packet from three sources: the command's own fields, the guest device object as captured
// with the command, and the replay-side register mirror brought up to the command by walking its PM4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "graphics/guest_draw_data.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/recording/work_command.h"

namespace aerolith::native {
class Pm4Mirror;
}

namespace aerolith::graphics {

using DrawPacketOwner = std::shared_ptr<DrawPacket>;

struct PacketRect {
  uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const PacketRect&) const = default;
};

struct ResolvePacket {
  uint64_t serial = 0;
  uint32_t flags = 0;  // bits 0..2 source slot (0..3 colour, 4 depth); bit 8 also clear colour; bit 9 also depth
  uint32_t destination_texture = 0;
  bool has_source_rect = false;
  bool has_dest_point = false;
  bool tiling = false;
  bool copy_in_pm4 = false;  // the command's PM4 walk met an EDRAM copy draw
  bool recorder_flag = false;
  // A tile resolved to the origin lands where it lies in the target (the tiling pass raises the targets to the
  // whole screen and kx_native_tile_resolve_in_place is on).
  bool source_origin_as_destination = false;
  // Red and blue exchanged when the texture is sampled: the copy's destination info (bit 24), known when the
  // command's PM4 walk met the copy draw of a colour source.
  bool has_channel_swap = false;
  uint8_t channel_swap = 0;
  PacketRect source_rect;
  std::array<uint32_t, 2> dest_point{};
  std::array<uint32_t, 4> clear_colour{};
  float clear_depth = 0.0f;
  uint32_t clear_stencil = 0;
  uint32_t level = 0;
  uint32_t slice = 0;
  SurfaceDesc source;
  SurfaceDesc colour;  // only with flag bit 8
  SurfaceDesc depth;   // only with flag bit 9
  std::array<uint32_t, 6> destination_fetch{};
  guest::CapturedMemory memory;
  // The guest texture written (physical page of its data and its size); page 0 when the replay could not tell.
  uint32_t destination_page = 0;
  uint32_t destination_width = 0;
  uint32_t destination_height = 0;
};

struct SwapPacket {
  uint64_t frontbuffer = 0;  // the front-buffer texture's guest address
  uint64_t frame = 0;        // the guest swap number
  guest::CapturedMemory memory;
  std::shared_ptr<const std::array<uint32_t, 256>> gamma_ramp;
  bool apply_gamma_ramp = false;
  uint32_t frontbuffer_page = 0;  // physical page of the front buffer's data; 0 when unknown
};

struct PassPacket {
  uint8_t kind = 0;    // the WorkOp: 4 BeginTiling, 5 EndTiling, 7 OnPassEnd, 8 RingMirror, 10 CoopSplitMarker
  uint32_t value = 0;  // OnPassEnd: the ended pass; CoopSplitMarker: the step; else the command's pass
  // CoopSplitMarker only: the split's frame and generation.
  uint64_t frame = 0;
  uint32_t generation = 0;
  // BeginTiling only; zero for the other kinds.
  std::vector<PacketRect> rects;
  std::array<uint32_t, 4> clear_colour{};
  uint32_t clear_depth_bits = 0;
  uint32_t clear_stencil = 0;
  bool has_clear_colour = false;
  SurfaceDesc colour;
  SurfaceDesc depth;
};

using RenderPacket = std::variant<DrawPacketOwner, ClearPacket, ResolvePacket, SwapPacket, PassPacket>;
inline constexpr size_t kSwapPacketIndex = 3;

// Decode timing, added to when given: captured-memory build, PM4 walk and decode nanoseconds.
struct ReplayProbe {
  uint64_t capture_ns = 0;
  uint64_t pm4_ns = 0;
  uint64_t decode_ns = 0;
};

// What a draw's decode reads of the register mirror, copied so that a draw can be decoded after the mirror has
// moved on (prepared replay) exactly as it would have been at its own place in the stream.
struct DrawMirrorState {
  std::array<uint32_t, 5> scissor{};  // 0x2081, 0x2082, 0x2080, 0x200E, 0x200F
  std::array<uint32_t, 4> polygon_offset{};  // 0x2380..0x2383
  std::array<uint32_t, 192> fetch{};         // 0x4800..
  std::array<uint32_t, 40> bool_loop{};      // 0x4900..0x4927
  std::array<uint64_t, 4> fetch_written{};   // bit per fetch word
  uint64_t bool_loop_written = 0;            // bit per boolean/loop word
  // The mirror's shared float banks 0 and 1: copied only when a bank changes, so steady frames share one.
  std::shared_ptr<const std::array<float, 1024>> vertex_constants, pixel_constants;
};

// Takes the draw-relevant mirror state.
void SnapshotDrawMirror(native::Pm4Mirror& mirror, DrawMirrorState& out);

// Builds the command's captured memory and walks its primary PM4 bytes on `mirror`, serving the walk's guest reads
// from that memory only. A command recorded without its PM4 dependencies still has its primary PM4 walked from the
// batch bytes (indirect reads then fail) before it is refused with "PM4 dependency capture failed": the mirror is
// stateful and later commands depend on those writes. With `owned`, it must be `batch` and the memory shares it;
// without, the memory is a private copy of the command's bytes.
bool CaptureReplayMemory(const guest::WorkBatch& batch, const guest::WorkCmd& cmd, native::Pm4Mirror& mirror,
                         guest::CapturedMemory& out, std::string& error,
                         const std::shared_ptr<const guest::WorkBatch>& owned, ReplayProbe* probe);

// The packet of one command from its captured memory and the mirror state. `reuse` is the draw packet slot a draw
// fills (a new one is made without it). On failure `packet` is left as it was and `error` says why.
bool DecodeCapturedCommand(const guest::WorkBatch& batch, const guest::WorkCmd& cmd, const DrawMirrorState& mirror,
                           const guest::CapturedMemory& memory, RenderPacket& packet, std::string& error,
                           DrawPacketOwner reuse);

// CaptureReplayMemory, then DecodeCapturedCommand with the mirror as the walk left it.
bool DecodeReplayCommand(const guest::WorkBatch& batch, const guest::WorkCmd& cmd, native::Pm4Mirror& mirror,
                         RenderPacket& packet, std::string& error,
                         const std::shared_ptr<const guest::WorkBatch>& owned, DrawPacketOwner reuse,
                         ReplayProbe* probe);

// Decodes a command recorded with its PM4 dependencies from its captured memory and the mirror as it stands, without
// walking PM4 (the caller walked it). False with "PM4 dependency capture failed" for a command without them.
bool DecodeSnapshotCommand(const guest::WorkBatch& batch, const guest::WorkCmd& cmd, native::Pm4Mirror& mirror,
                           RenderPacket& packet, std::string& error);

// Whether the command was recorded with its PM4 dependencies.
inline bool Pm4DependenciesCaptured(const guest::WorkCmd& cmd) { return cmd.capture_pm4 && cmd.pm4_ok; }

}  // namespace aerolith::graphics
