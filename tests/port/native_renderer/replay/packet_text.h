// A render packet as text: every field the decoders fill, so two decodes compare equal only when they made the same
// packet (shared data compared by content, not by identity).
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "native_renderer/replay/render_packet.h"

namespace test_support {

// The brackets keep neighbouring surfaces apart, since callers append them with no separator.
// Identity is in hex and the rest in fmt's default form, so a 1280 by 720 surface shows
// "1280x720".
inline std::string SurfaceText(const aerolith::graphics::SurfaceDesc& s) {
  return fmt::format("[{:x} d{} {}x{} e{} f{} m{} t{}]", s.identity, s.depth, s.width, s.height, s.edramBase,
                     s.format, s.msaaMode, s.edramTiles);
}

// Stands in for a byte buffer in the text: equal bytes give equal values wherever they are stored.
// std::hash need not give the same value in another run of the program, so compare these texts
// only within one process. Size is in bytes; an empty buffer with a null pointer is fine.
inline size_t BytesHash(const void* data, size_t size) {
  return std::hash<std::string_view>()(std::string_view(static_cast<const char*>(data), size));
}

// Puts the variant's index first, then the fields of the alternative held. Numbers and flags go in
// as text and large buffers as hashes, so a mismatch shows which field differs unless it lies
// inside a buffer.
inline std::string PacketText(const aerolith::graphics::RenderPacket& packet) {
  namespace graphics = aerolith::graphics;
  // The title test reads the packet's kind from the first character alone, so the index has to
  // stay at the front and be a single digit.
  std::string text = std::to_string(packet.index());
  if (auto* owner = std::get_if<graphics::DrawPacketOwner>(&packet)) {
    // An empty owner has no draw to read; it must be caught before the dereference below.
    if (!*owner) return text + " none";
    const graphics::DrawPacket& d = **owner;
    // The title test searches this text for " inl 1 " and " elements 2 ", spaces included, so
    // changing a label or its spacing breaks its count. Taking sizeof the two register arrays is
    // right only while they hold their values in place. Shared constants must have at least 4096
    // bytes; a null pointer prints 0.
    text += fmt::format(
        " prim {} idx {} inl {} pass {} serial {} base {} first {} count {} stride {} bias {} {} tiling {} vp {} "
        "sc {} po {} mask {:x} dev {} fcv {} state {:x} regs {:x} fetch {:x} inline {:x} vs {:x} ps {:x} "
        "shaders {} {} failures {} elements {}",
        d.primitiveType, d.indexed, d.inlineVertices, d.pass, d.serial, d.baseVertex, d.first, d.count,
        d.inlineVertexStride, d.depthBiasUnits, d.depthBiasSlope, d.tiling, d.viewport, d.scissor, d.polygonOffset,
        d.usedFetchMask, d.deviceWords, d.fetchConstantsValid, BytesHash(d.drawState.data(), d.drawState.size()),
        BytesHash(d.contextRegisters.data(), sizeof(d.contextRegisters)),
        BytesHash(d.fetchConstants.data(), sizeof(d.fetchConstants)),
        BytesHash(d.inlineVertexData.data(), d.inlineVertexData.size()),
        d.vertexConstantsShared ? BytesHash(d.vertexConstantsShared->data(), 4096) : 0,
        d.pixelConstantsShared ? BytesHash(d.pixelConstantsShared->data(), 4096) : 0, d.vertexShaderCaptured,
        d.pixelShaderCaptured, d.textureCaptureFailures.size(), d.vertexElements ? d.vertexElements->size() : 0);
    for (const auto& st : d.streams) {
      const auto& u = st.update;
      text += fmt::format(" stream[{} {} {} {} {:x} {:x} update {} {} {} {} {} {} {:x}]", st.slot, st.baseOffset,
                          st.third, st.stride, st.bufferId, st.address, u.address, u.size, u.kind, u.first, u.end,
                          u.endian, BytesHash(u.bytes.data(), u.bytes.size()));
    }
    const auto& iu = d.indexUpdate;
    // Indices count as four bytes each in the hash: 6 captured indices hash 24 bytes.
    text += fmt::format(" indices[{:x} {} update {} {} {} {} {} {} {:x}] drawn {:x}", d.indexBufferId, d.indexFormat,
                        iu.address, iu.size, iu.kind, iu.first, iu.end, iu.endian,
                        BytesHash(iu.bytes.data(), iu.bytes.size()),
                        BytesHash(d.capturedIndices.data(), d.capturedIndices.size() * 4));
    for (const auto& m : d.vertexMetadata) {
      // An entry with format 0 adds nothing, so differences in its other fields do not count.
      if (m.format != 0) text += fmt::format(" [{} {:x} {} {:x}]", m.streamSlot, m.offset, m.third, m.format);
    }
    for (const auto& t : d.colorTargets) text += SurfaceText(t);
    text += SurfaceText(d.depthTarget);
  } else if (auto* clear = std::get_if<graphics::ClearPacket>(&packet)) {
    text += fmt::format(" flags {:x} colour {} depth {} stencil {} rects", clear->flags, clear->color, clear->depth,
                        clear->stencil);
    // Each rectangle starts with a space, as in " 0,0,64,32", and the bracket of the first surface
    // ends the list.
    for (const auto& r : clear->rects) text += fmt::format(" {},{},{},{}", r.left, r.top, r.right, r.bottom);
    for (const auto& t : clear->colorTargets) text += SurfaceText(t);
    text += SurfaceText(clear->depthTarget);
  } else if (auto* resolve = std::get_if<graphics::ResolvePacket>(&packet)) {
    // The rectangle and point are written even when their flags are unset, so both decodes must
    // leave the same values there too.
    text += fmt::format(
        " serial {} flags {:x} dest {:x} rect? {} point? {} tiling {} copy {} rect {},{},{},{} point {} colour {} "
        "depth {} stencil {} level {} slice {} fetch {}",
        resolve->serial, resolve->flags, resolve->destination_texture, resolve->has_source_rect,
        resolve->has_dest_point, resolve->tiling, resolve->copy_in_pm4, resolve->source_rect.x1,
        resolve->source_rect.y1, resolve->source_rect.x2, resolve->source_rect.y2, resolve->dest_point,
        resolve->clear_colour, resolve->clear_depth, resolve->clear_stencil, resolve->level, resolve->slice,
        resolve->destination_fetch);
    text += SurfaceText(resolve->source) + SurfaceText(resolve->colour) + SurfaceText(resolve->depth);
  } else if (auto* swap = std::get_if<graphics::SwapPacket>(&packet)) {
    // The frame number is part of the text; the title test rebases it to the run's first swap
    // before calling this, or runs would never match.
    text += fmt::format(" front {:x} frame {} gamma {} {}", swap->frontbuffer, swap->frame,
                        swap->gamma_ramp ? BytesHash(swap->gamma_ramp->data(), 1024) : 0, swap->apply_gamma_ramp);
  } else if (auto* pass = std::get_if<graphics::PassPacket>(&packet)) {
    text += fmt::format(" kind {} value {} colour {} depth {:x} stencil {} has {} rects", pass->kind, pass->value,
                        pass->clear_colour, pass->clear_depth_bits, pass->clear_stencil, pass->has_clear_colour);
    for (const auto& r : pass->rects) text += fmt::format(" {},{},{},{}", r.x1, r.y1, r.x2, r.y2);
    text += SurfaceText(pass->colour) + SurfaceText(pass->depth);
  }
  // A kind with no branch above would come out as its bare index, making all its packets look
  // equal, so a new kind needs its own branch.
  return text;
}

}  // namespace test_support
