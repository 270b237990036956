/*
 * Turns a recorded command into a self-contained render packet. CaptureReplayMemory gathers the
 * guest bytes captured with the command and walks its PM4 on the mirror, SnapshotDrawMirror copies
 * the register state a draw needs, and DecodeCapturedCommand builds the packet from those two
 * without touching the mirror. Commands must therefore pass through the mirror in recorded order,
 * while the decode itself can run later or on another thread. Helpers report bad guest data either
 * by returning false with a text or by throwing, and DecodeCapturedCommand turns the exceptions
 * into the same false result.
 */
#include "native_renderer/replay/render_packet.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/replay/draw_state.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::graphics {

using guest::CapturedMemory;
using guest::WorkBatch;
using guest::WorkCmd;
using native::Pm4Mirror;
using native::WorkOp;

namespace {

// Guest device object offsets the decoder reads.
constexpr uint32_t kDeviceFetchConstants = 0x400;
constexpr uint32_t kDeviceBoolConstants = 0x2700;
constexpr uint32_t kDeviceLoopConstants = 0x2720;
constexpr uint32_t kDeviceLoopConstantsHigh = 0x2760;
constexpr uint32_t kDeviceSurfaces = 0x2F88;  // four colour targets, then depth at 0x2F98
constexpr uint32_t kDeviceDepthSurface = 0x2F98;
constexpr uint32_t kDeviceViewport = 0x3058;
constexpr uint32_t kDeviceVertexDeclaration = 0x2D10;
constexpr uint32_t kDevicePixelShader = 0x3080;
constexpr uint32_t kDeviceVertexShader = 0x3084;
// A run of consecutive context registers and the byte offset of its shadow in the device object.
struct RegisterRun {
  uint32_t first, count, offset;
};
// Register 0x2205 is the sixth of the run at 0x2200, so its shadow is at 0x28B4 + 5 * 4 = 0x28C8.
// Registers outside these runs keep the packet's default value.
constexpr RegisterRun kContextRuns[] = {{0x2000, 16, 0x2800}, {0x2100, 21, 0x284C}, {0x2180, 5, 0x28A0},
                                        {0x2200, 12, 0x28B4}, {0x2280, 21, 0x28E4}, {0x2300, 38, 0x2938},
                                        {0x2380, 8, 0x29D0}};
// In the order guest::ScissorRegisters expects, which is not ascending: the window offset 0x2080
// comes third.
constexpr uint32_t kScissorRegisters[] = {0x2081, 0x2082, 0x2080, 0x200E, 0x200F};
constexpr uint32_t kPolygonOffset = 0x2380;
constexpr uint32_t kFetchRegisters = 0x4800;
constexpr uint32_t kBoolLoopRegisters = 0x4900;
constexpr uint32_t kModeControl = 0x2205;  // PA_SU_SC_MODE_CNTL
constexpr size_t kMaxRects = 64;
constexpr uint32_t kLineWidthBits = 0x3C000001;  // 1/128 and one ulp

// The packet carries a float bank as the 4096 bytes of its 1024 host floats: an alias that shares the mirror's copy.
std::shared_ptr<const ShaderConstants> AsShaderConstants(const std::shared_ptr<const Pm4Mirror::FloatBank>& bank) {
  // The cast below reads one type's storage as the other, which needs equal sizes.
  static_assert(sizeof(ShaderConstants) == sizeof(Pm4Mirror::FloatBank));
  if (!bank) return nullptr;
  return {bank, reinterpret_cast<const ShaderConstants*>(bank->data())};
}

// drawState word positions.
constexpr size_t kBoolWords = 0, kDerivedWords = 8, kLoopWords = 12, kNdcWords = 44, kFeatureWord = 48,
                 kTargetScaleWords = 52;

// Adds in 64 bits and throws when the result passes 0xFFFFFFFF. Several callers drop the result
// and call it just to check the end of a range; an end of exactly 4 GiB is refused as well.
uint32_t Address(uint32_t base, uint64_t offset) {
  const uint64_t address = uint64_t(base) + offset;
  if (address > 0xFFFFFFFFull) throw std::out_of_range("Guest address overflow");
  return uint32_t(address);
}

// Reads one big-endian guest word. A read outside the command's captured bytes throws
// std::out_of_range, which fails the whole decode unless the caller catches it. The copy through
// memcpy needs no alignment.
uint32_t Be32(const CapturedMemory& memory, uint32_t base, uint64_t offset) {
  const std::span<const uint8_t> bytes = memory.Read(Address(base, offset), 4);
  uint32_t value;
  std::memcpy(&value, bytes.data(), 4);
  return __builtin_bswap32(value);
}

std::array<uint32_t, 4> ReadVector4(const CapturedMemory& memory, uint32_t address) {
  // Called for its range check alone; it throws if the 16 bytes would run past the address space.
  Address(address, 16);
  const std::span<const uint8_t> bytes = memory.Read(address, 16);
  std::array<uint32_t, 4> words;
  std::memcpy(words.data(), bytes.data(), 16);
  for (uint32_t& w : words) w = __builtin_bswap32(w);
  return words;
}

// min(count, 64) rectangles of four big-endian words at `address`.
void ReadRects(const CapturedMemory& memory, uint32_t count, uint32_t address, std::vector<PacketRect>& out) {
  // Cleared first, so a count or address of 0 leaves an empty list rather than the caller's old
  // one.
  out.clear();
  const uint32_t n = uint32_t(std::min<uint64_t>(count, kMaxRects));
  if (n == 0 || address == 0) return;
  Address(address, uint64_t(n) * 16);
  const std::span<const uint8_t> bytes = memory.Read(address, n * 16);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t w[4];
    std::memcpy(w, bytes.data() + 16 * i, 16);
    out.push_back({__builtin_bswap32(w[0]), __builtin_bswap32(w[1]), __builtin_bswap32(w[2]), __builtin_bswap32(w[3])});
  }
}

// Describes the surface object at a guest address, which also becomes its identity. A null surface
// returns the default description, and later code tests the identity to see whether a target is
// bound.
SurfaceDesc ReadSurfaceBinding(const CapturedMemory& memory, uint32_t surface, bool depth) {
  SurfaceDesc desc;
  if (surface == 0) return desc;
  const uint32_t surface_info = Be32(memory, surface, 24);
  const uint32_t info = Be32(memory, surface, 28);
  const uint32_t size = Be32(memory, surface, 36);
  const guest::SurfaceLayout layout = guest::ComputeSurfaceLayout(surface_info, info, size, depth);
  desc.identity = surface;
  desc.depth = depth;
  desc.width = layout.width;
  desc.height = layout.height;
  desc.edramBase = layout.edram_base;
  desc.format = layout.format;
  desc.msaaMode = layout.msaa;
  desc.edramTiles = layout.tile_count;
  return desc;
}

void ReadTargets(const CapturedMemory& memory, uint32_t device, std::array<SurfaceDesc, 4>& colour,
                 SurfaceDesc& depth) {
  for (uint32_t i = 0; i < 4; ++i) colour[i] = ReadSurfaceBinding(memory, Be32(memory, device, kDeviceSurfaces + 4 * i), false);
  depth = ReadSurfaceBinding(memory, Be32(memory, device, kDeviceDepthSurface), true);
}

// Word positions are scaled by 4 here: the feature word 48 starts at drawState[192]. The value is
// stored in host byte order.
void PutWord(DrawPacket& draw, size_t word, uint32_t value) { std::memcpy(&draw.drawState[4 * word], &value, 4); }

// A default draw packet, keeping the capacity of the slot's lists.
void ResetDraw(DrawPacket& d) {
  // The lists are moved out before the assignment, which would otherwise discard their storage,
  // then emptied and moved back. A list added to this set has to be cleared too, or a reused slot
  // would show the previous draw's contents.
  std::vector<StreamRecord> streams = std::move(d.streams);
  std::vector<FetchElement> fetch_elements = std::move(d.fetchElements);
  std::vector<DrawPacket::TextureCaptureFailure> failures = std::move(d.textureCaptureFailures);
  std::vector<uint8_t> inline_data = std::move(d.inlineVertexData);
  std::vector<uint32_t> indices = std::move(d.capturedIndices);
  std::vector<uint8_t> index_bytes = std::move(d.indexUpdate.bytes);
  indices.clear();
  index_bytes.clear();
  streams.clear();
  fetch_elements.clear();
  failures.clear();
  inline_data.clear();
  d = DrawPacket{};
  d.streams = std::move(streams);
  d.fetchElements = std::move(fetch_elements);
  d.textureCaptureFailures = std::move(failures);
  d.inlineVertexData = std::move(inline_data);
  d.capturedIndices = std::move(indices);
  d.indexUpdate.bytes = std::move(index_bytes);
}

// Tests bit i of a 256-bit mask: i = 70 is bit 6 of word 1.
bool Written(const std::array<uint64_t, 4>& bits, size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }

// Derived values: depth bias, point size and NDC words, feature flags, render-target scales.
void FinalizeDrawPacket(DrawPacket& d, uint32_t element_flags) {
  // Runs last in a draw's decode, because it reads the mode register, the targets, the viewport
  // and the primitive type, which DecodeIndices may have changed from quads to triangles.
  const uint32_t mode = d.contextRegisters[kModeControl - 0x2000];
  float scale = 0.0f, offset = 0.0f;
  // Codes 3 to 6 are the polygon primitives. In the mode register 0x1 and 0x2 cull front and back
  // faces, while 0x800 and 0x1000 enable the offset for front and back faces. The front pair is
  // taken first, and the back pair only if the front gave zero for both values. Other primitives
  // depend on 0x2000 and use the front pair.
  if (d.primitiveType >= 3 && d.primitiveType <= 6) {
    if ((mode & 0x800) && !(mode & 0x1)) {
      scale = d.polygonOffset[0];
      offset = d.polygonOffset[1];
    }
    if ((mode & 0x1000) && !(mode & 0x2) && scale == 0.0f && offset == 0.0f) {
      scale = d.polygonOffset[2];
      offset = d.polygonOffset[3];
    }
  } else if (mode & 0x2000) {
    scale = d.polygonOffset[0];
    offset = d.polygonOffset[1];
  }
  // A NaN or infinity from the registers would make the integer conversion below undefined.
  if (!std::isfinite(scale)) scale = 0.0f;
  if (!std::isfinite(offset)) offset = 0.0f;
  // Scales by 2^24 - 1 and rounds away from zero: an offset of 0.00001 gives 167.77, so 168 units,
  // and -0.00001 gives -168. The cap keeps the value within int32_t.
  const double units = std::min(std::ceil(std::fabs(double(offset)) * 16777215.0), 2147483647.0);
  d.depthBiasUnits = int32_t(offset < 0.0f ? -units : units);
  // A register slope scale of 32 becomes 2.
  d.depthBiasSlope = scale * (1.0f / 16.0f);

  if (d.tiling) {
    const SurfaceDesc& target = d.colorTargets[0].identity ? d.colorTargets[0] : d.depthTarget;
    const float width = target.identity ? float(target.width) : 1280.0f;
    const float height = target.identity ? float(target.height) : 720.0f;
    guest::Viewport viewport = d.viewport;
    d.viewport = guest::NormalizeViewport(viewport, width, height, {}, 1.0f);
  }
  // Reciprocals of the viewport size, y negated: 1280 by 720 gives 1/1280 and -1/720. The same
  // numbers stand in when a size is not positive, which avoids a division by zero.
  const float point_x = d.viewport[2] > 0.0f ? 1.0f / d.viewport[2] : 1.0f / 1280.0f;
  const float point_y = d.viewport[3] > 0.0f ? -1.0f / d.viewport[3] : -1.0f / 720.0f;
  PutWord(d, kDerivedWords + 1, std::bit_cast<uint32_t>(point_x));
  PutWord(d, kDerivedWords + 2, std::bit_cast<uint32_t>(point_y));
  PutWord(d, kDerivedWords + 3, kLineWidthBits);
  const float ndc[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  for (int i = 0; i < 4; ++i) PutWord(d, kNdcWords + i, std::bit_cast<uint32_t>(ndc[i]));
  PutWord(d, kFeatureWord, element_flags);
  for (int i = 0; i < 4; ++i) PutWord(d, kTargetScaleWords + i, std::bit_cast<uint32_t>(1.0f));
}

// The declaration object at `object` (count at +24, at most 64 elements of 12 bytes from +52) as the command
// captured it.
std::shared_ptr<const guest::VertexDeclaration> ReadDeclaration(const CapturedMemory& memory, uint32_t object) {
  // 64 elements of 12 bytes make 768, the largest size ParseVertexDeclaration accepts, so a bad
  // count in guest memory is cut rather than thrown on.
  const uint32_t count = std::min<uint32_t>(Be32(memory, object, 24), 64);
  std::span<const uint8_t> bytes;
  if (count != 0) {
    const uint32_t first = Address(object, 52);
    Address(first, uint64_t(count) * 12);
    bytes = memory.Read(first, count * 12);
  }
  // Decoders run on several replay threads; each keeps its own cache.
  thread_local guest::VertexDeclarationCache cache;
  return guest::ParseVertexDeclaration(cache, bytes);
}

// The inline draw's declaration (device +0x2D10) as stream 0 of the element list and the stream table; the captured
// vertex bytes are swapped to host order element by element.
// Returns the declaration's packed-normal flags (0x40, 0x01) for the draw's feature word.
uint32_t DecodeInlineDeclaration(const CapturedMemory& memory, uint32_t device, uint32_t data_address, DrawPacket& d) {
  // The caller must have filled inlineVertexData and inlineVertexStride already: the stride goes
  // into the metadata and the bytes are swapped in place below.
  const uint32_t object = Be32(memory, device, kDeviceVertexDeclaration);
  if (object == 0) return 0;
  const std::shared_ptr<const guest::VertexDeclaration> declaration = ReadDeclaration(memory, object);
  std::vector<VertexElement>& elements = d.vertexElements.emplace();
  for (const guest::DeclElement& e : declaration->elements) {
    elements.push_back({0, e.offset, e.type, e.usage, e.usage_index});
    d.fetchElements.push_back({0, e.offset, e.type, e.usage, e.usage_index});
    // The table has 16 entries per usage, so usage 3 with index 2 is entry 50. Elements outside it
    // appear in the two lists alone. The second field here is a guest address, where DecodeStreams
    // stores an offset in the buffer.
    if (e.usage < 14 && e.usage_index < 16) {
      d.vertexMetadata[e.usage * 16 + e.usage_index] = {0, Address(data_address, e.offset), d.inlineVertexStride,
                                                        e.type};
    }
  }
  // All streams are swapped, since the declaration's elements keep their own stream numbers
  // although the lists above name stream 0.
  guest::ByteSwapVertexElements(d.inlineVertexData, d.inlineVertexStride, 0, 0xFFFFFFFFu, declaration->elements);
  return declaration->flags & 0x41;
}

// The bytes a buffer capture brought with the command (its window [begin, end) at guest physical address + begin);
// empty for a buffer the replay already holds.
bool ReadCapturedWindow(const CapturedMemory& memory, const native::BufferCapture& capture,
                        std::span<const uint8_t>& out, std::string& error) {
  out = {};
  // Success with an empty window: callers treat no bytes as nothing to update.
  if (capture.mode == native::CaptureMode::kNothing) return true;
  // The window must be ordered and lie inside the buffer; the subtraction below would wrap if
  // begin passed end.
  if (uint32_t(capture.mode) > 2 || capture.begin > capture.end || capture.end > capture.size) {
    error = "Invalid buffer update range";
    return false;
  }
  const uint64_t physical = uint64_t(capture.address) + capture.begin;
  // Physical memory is read through the guest window at 0xA0000000, which has 0x60000000 bytes
  // left below 4 GiB. Physical 0x01234000 is read at 0xA1234000.
  if (physical >= 0x60000000ull) throw std::out_of_range("Guest address overflow");
  out = memory.Read(Address(0xA0000000u, physical), capture.end - capture.begin);
  return true;
}

// The command's vertex streams: each planned stream with its buffer update, its elements in the element list and
// the stream table (offsets counted in the stream's buffer, where the bound buffer has them), and its captured
// bytes swapped to host order element by element unless its fetch constant says they are in the GPU's own order.
// Returns false with the reason; `element_flags` collects the declarations' packed-normal flags.
bool DecodeStreams(const WorkBatch& batch, const WorkCmd& cmd, const CapturedMemory& memory, DrawPacket& d,
                   uint32_t& element_flags, std::string& error) {
  // Checked in 64 bits before the loop, whose 32-bit sum could otherwise wrap.
  if (uint64_t(cmd.plan_first) + cmd.plan_count > batch.stream_plans.size()) {
    error = "Command stream range exceeds batch";
    return false;
  }
  if (!cmd.streams_ok) {
    error = "Guest stream capture failed";
    return false;
  }
  // Neighbouring streams often share a declaration object, so it is read again only when the
  // address changes.
  uint32_t last_object = 0;
  std::shared_ptr<const guest::VertexDeclaration> declaration;
  for (uint32_t i = cmd.plan_first; i < cmd.plan_first + cmd.plan_count; ++i) {
    const native::StreamPlan& plan = batch.stream_plans[i];
    StreamRecord& stream = d.streams.emplace_back();
    stream.slot = plan.stream;
    stream.baseOffset = plan.offset;
    stream.third = plan.fetch_size;
    stream.stride = plan.stride;
    stream.bufferId = plan.capture.key;
    stream.address = Address(plan.capture.address, plan.offset);
    std::span<const uint8_t> window;
    if (!ReadCapturedWindow(memory, plan.capture, window, error)) return false;
    CapturedBufferUpdate& update = stream.update;
    update.address = plan.capture.address;
    update.size = plan.capture.size;
    update.kind = uint32_t(plan.capture.mode);
    update.first = plan.capture.begin;
    update.end = plan.capture.end;
    update.endian = plan.endian;
    // A copy of its own, because the captured bytes are read-only and these are byte-swapped
    // below.
    update.bytes.assign(window.begin(), window.end());
    const uint32_t object = plan.capture.declaration;
    if (object != 0 && object != last_object) {
      declaration = ReadDeclaration(memory, object);
      last_object = object;
    }
    if (object != 0) {
      // Created by the first stream that has a declaration; later streams append to the same list.
      std::vector<VertexElement>& elements = d.vertexElements ? *d.vertexElements : d.vertexElements.emplace();
      for (const guest::DeclElement& e : declaration->elements) {
        // A declaration describes all its streams, so a plan takes just the elements that read its
        // own. Without this test an element would be listed once per stream.
        if (e.stream != plan.stream) continue;
        elements.push_back({e.stream, e.offset, e.type, e.usage, e.usage_index});
        d.fetchElements.push_back({e.stream, e.offset, e.type, e.usage, e.usage_index});
        // Checks the element's address for overflow; the result is not needed.
        Address(stream.address, e.offset);
        if (e.usage < 14 && e.usage_index < 16) {
          d.vertexMetadata[e.usage * 16 + e.usage_index] = {plan.stream, plan.offset + e.offset, plan.stride, e.type};
        }
      }
      element_flags |= declaration->flags & 0x41;
    }
    // A buffer the replay already holds brings no bytes, but its record and elements had to be
    // stored above all the same.
    if (update.bytes.empty()) continue;
    // The stride divides the offsets below, so zero has to be refused first.
    if (plan.stride == 0) {
      error = "Captured vertex update has zero stride";
      return false;
    }
    if (object != 0) {
      // The window starts at a buffer offset of its own: its first whole vertex lies at the stream's phase.
      const uint32_t shift = (plan.offset % plan.stride + plan.stride - update.first % plan.stride) % plan.stride;
      // With stream offset 20, stride 16 and a window starting at 8, the shift is (4 + 16 - 8) %
      // 16 = 12: vertices start 12 bytes into the window, at buffer offset 20.
      guest::StreamBytesToHostOrder(update.bytes, plan.stride, shift, plan.stream, plan.endian, declaration->elements);
    }
  }
  return true;
}

// The indexed draw's index buffer and its update: the captured window's indices in host order, widened to 32 bits
// (a buffer the replay already holds brings none). An indexed quad list draws instead the triangles the recorder
// expanded, from 0 as a triangle list.
bool DecodeIndices(const WorkBatch& batch, const WorkCmd& cmd, const CapturedMemory& memory, DrawPacket& d,
                   std::string& error) {
  if (!cmd.index_ok) {
    error = "Guest index capture failed";
    return false;
  }
  const native::BufferCapture& update = cmd.index_capture;
  const uint32_t shift = cmd.index_32bit ? 2 : 1;
  // The primitive type still has the value mapped from the command here; the quad path at the end
  // changes it to 3.
  const bool quads = d.primitiveType == 5;
  std::span<const uint8_t> bytes;
  if (!ReadCapturedWindow(memory, update, bytes, error)) return false;
  CapturedBufferUpdate& out = d.indexUpdate;
  if (update.mode != native::CaptureMode::kNothing) {
    const uint32_t length = update.end - update.begin;
    const uint32_t mask = (1u << shift) - 1;
    // Both the length and the guest start address must be whole indices: a 16-bit buffer refuses
    // odd values, a 32-bit one anything that is not a multiple of 4.
    if ((length & mask) != 0 || ((update.address + update.begin) & mask) != 0) {
      error = "Unaligned captured indices";
      return false;
    }
    const guest::IndexFormat format{uint8_t(cmd.index_32bit ? 1 : 0), update.format >> 2, update.restart};
    // Scratch storage kept per thread, so its capacity is reused between draws without sharing it
    // among decoders.
    thread_local std::vector<uint32_t> loaded;
    if (!guest::LoadCapturedIndices(bytes, 0, length >> shift, format, quads ? 3 : d.primitiveType, loaded, error)) {
      return false;
    }
    const auto* widened = reinterpret_cast<const uint8_t*>(loaded.data());
    out.bytes.assign(widened, widened + loaded.size() * 4);
  }
  d.indexBufferId = update.key;
  // Tells the guest's index width, 2 for 32 bits and 1 for 16, although the bytes stored above are
  // 32-bit in both cases. Likewise `first` and `end` below count guest bytes and need not match
  // the size of the stored bytes.
  d.indexFormat = cmd.index_32bit ? 2 : 1;
  out.address = update.address;
  out.size = update.size;
  out.kind = uint32_t(update.mode);
  out.first = update.begin;
  out.end = update.end;
  // The shift binds before the mask: a format of 6 gives endian 1.
  out.endian = update.format >> 2 & 3;
  if (!quads) return true;
  // For quads args[5] is the number of expanded indices and args[4] their byte offset in the
  // batch. None is accepted only for a draw of zero indices.
  const uint32_t expanded = cmd.args[5];
  if (expanded == 0) {
    if (d.count != 0) {
      error = "Indexed quads have no captured expansion";
      return false;
    }
  } else {
    const uint64_t offset = cmd.args[4], bytes = uint64_t(expanded) * 4;
    if (offset + bytes > batch.bytes.size()) {
      error = "Captured expanded quads exceed batch";
      return false;
    }
    d.capturedIndices.resize(expanded);
    std::memcpy(d.capturedIndices.data(), batch.bytes.data() + offset, size_t(bytes));
  }
  // The expanded list replaces the guest's range, so the draw starts at its beginning and no
  // longer at the command's first index.
  d.first = 0;
  d.count = expanded;
  d.primitiveType = 3;
  return true;
}

// Builds the draw in `reuse`, or in a new packet without one, and publishes it at the very end. A
// failure midway may leave the reused slot half filled, which the ResetDraw at the next decode
// clears. Device state comes first, then streams, inline vertices and indices, and the derived
// values last.
bool DecodeDraw(const WorkBatch& batch, const WorkCmd& cmd, const DrawMirrorState& mirror,
                const CapturedMemory& memory, RenderPacket& packet, std::string& error, DrawPacketOwner reuse) {
  const auto& a = cmd.args;
  uint32_t primitive;
  if (!guest::MapPrimitiveType(a[0], primitive, error)) return false;
  DrawPacketOwner owner = reuse ? std::move(reuse) : std::make_shared<DrawPacket>();
  DrawPacket& d = *owner;
  ResetDraw(d);
  d.memory = memory;
  d.pass = cmd.pass;
  d.serial = cmd.serial;
  d.tiling = cmd.in_tiling != 0;
  // The shader's own `vertex` field decides the stage, not which of the command's two members held
  // it.
  for (const auto* shader : {&cmd.vertex_shader, &cmd.pixel_shader}) {
    if (!*shader) continue;
    ((*shader)->vertex == 1 ? d.vertexShader : d.pixelShader) = *shader;
  }
  d.vertexShaderCaptured = d.vertexShader != nullptr;
  d.pixelShaderCaptured = d.pixelShader != nullptr;
  // Bounded by the batch as well as by the command, so a range past the end is cut short instead
  // of failing the draw.
  for (uint32_t i = cmd.texture_first; i < cmd.texture_first + cmd.texture_count && i < batch.textures.size(); ++i) {
    const native::TextureSlotCapture& texture = batch.textures[i];
    if (texture.slot < d.textureCaptures.size()) d.textureCaptures[texture.slot] = texture.capture;
  }
  d.usedFetchMask = cmd.texture_mask;
  for (const native::TextureSlotFailure& failure : cmd.texture_records) {
    d.textureCaptureFailures.push_back({failure.slot, failure.text});
  }
  d.primitiveType = primitive;
  d.indexed = cmd.op == WorkOp::kDrawIndexedVertices;
  d.inlineVertices = cmd.op == WorkOp::kDrawInlineVertices;
  // The argument layout depends on the operation. Indexed draws have base vertex, first and count
  // in 1 to 3; inline draws have the data address, count and stride there; plain draws have first
  // and count in 1 and 2.
  if (d.indexed) {
    d.baseVertex = a[1];
    d.first = a[2];
    d.count = a[3];
    d.primitiveReset = cmd.index_capture.restart != native::kNoRestartIndex;
  } else if (d.inlineVertices) {
    d.count = a[2];
  } else {
    d.first = a[1];
    d.count = a[2];
  }
  // The packet shares the constant banks of the mirror snapshot, so a draw copies no constants
  // here.
  d.vertexConstantsShared = AsShaderConstants(mirror.vertex_constants);
  d.pixelConstantsShared = AsShaderConstants(mirror.pixel_constants);
  d.vertexConstantsPrivate.reset();
  d.pixelConstantsPrivate.reset();
  for (int i = 0; i < 4; ++i) d.polygonOffset[i] = std::bit_cast<float>(mirror.polygon_offset[i]);
  // While tiling the scissor counts as disabled, which gives the full 16384 square whatever the
  // registers hold.
  const guest::ScissorRect scissor = guest::ComputeScissor(mirror.scissor, true, d.tiling, 1.0f);
  d.scissor = {uint32_t(scissor.left), uint32_t(scissor.top), uint32_t(scissor.right), uint32_t(scissor.bottom)};

  const uint32_t device = cmd.device;
  if (device == 0) {
    // Without a device object there is no shadow to fall back on, so the mirror's values are taken
    // whether written or not, and context registers, viewport, targets and fetch constants keep
    // their defaults.
    for (size_t i = 0; i < 8; ++i) PutWord(d, kBoolWords + i, mirror.bool_loop[i]);
    for (size_t i = 0; i < 32; ++i) PutWord(d, kLoopWords + i, mirror.bool_loop[8 + i]);
  } else {
    for (const RegisterRun& run : kContextRuns) {
      const uint32_t address = Address(device, run.offset);
      Address(address, uint64_t(run.count) * 4);
      // contextRegisters is indexed by register number minus 0x2000.
      uint32_t* out = &d.contextRegisters[run.first - 0x2000];
      std::span<const uint8_t> bytes;
      try {
        bytes = memory.Read(address, run.count * 4);
      } catch (const std::out_of_range&) {
        // Split over two captured ranges: word by word.
        for (uint32_t i = 0; i < run.count; ++i) out[i] = Be32(memory, address, 4 * i);
        continue;
      }
      for (uint32_t i = 0; i < run.count; ++i) {
        uint32_t word;
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        out[i] = __builtin_bswap32(word);
      }
    }
    guest::Viewport viewport;
    for (int i = 0; i < 6; ++i) {
      const uint32_t word = Be32(memory, device, kDeviceViewport + 4 * i);
      // The guest stores x, y, width and height as integers and the two depths as float bits.
      viewport[i] = i < 4 ? float(word) : std::bit_cast<float>(word);
    }
    d.viewport = guest::NormalizeViewport(viewport, 1280.0f, 720.0f, {}, 1.0f);
    ReadTargets(memory, device, d.colorTargets, d.depthTarget);
    d.deviceWords = {Be32(memory, device, kDevicePixelShader), Be32(memory, device, kDeviceVertexShader)};
    for (uint32_t slot = 0; slot < 32; ++slot) {
      if (!((d.usedFetchMask >> slot) & 1)) continue;
      for (uint32_t w = 0; w < 6; ++w) {
        const size_t i = 6 * slot + w;
        // A word the PM4 stream has written wins over the device shadow. Slot 2, word 3 is i = 15,
        // whose shadow is at device + 0x400 + 60 = 0x43C.
        d.fetchConstants[slot][w] = Written(mirror.fetch_written, i)
                                        ? mirror.fetch[i]
                                        : Be32(memory, device, kDeviceFetchConstants + 4 * uint64_t(i));
      }
    }
    d.fetchConstantsValid = true;
    // Eight boolean words, then 32 loop words, with the same preference for the mirror. For i = 24
    // the loop index is 16: it is read at 0x2760 and stored in drawState word 12 + 16 = 28.
    for (uint32_t i = 0; i < 40; ++i) {
      uint32_t value;
      if ((mirror.bool_loop_written >> i) & 1) {
        value = mirror.bool_loop[i];
      } else if (i < 8) {
        value = Be32(memory, device, kDeviceBoolConstants + 4 * i);
      } else {
        const uint32_t loop = i - 8;
        value = Be32(memory, device, loop < 16 ? kDeviceLoopConstants + 4 * loop : kDeviceLoopConstantsHigh + 4 * (loop - 16));
      }
      PutWord(d, i < 8 ? kBoolWords + i : kLoopWords + (i - 8), value);
    }
    // Usable only after the runs above have filled contextRegisters.
    const auto reg = [&](uint32_t index) { return d.contextRegisters[index - 0x2000]; };
    d.rbColorMask = reg(0x2104);
    d.rbStencilRefMask = reg(0x210D);
    d.rbDepthControl = reg(0x2200);
    d.rbBlendControl0 = reg(0x2201);
    d.paSuScModeCntl = reg(kModeControl);
    d.colorWriteMask = d.rbColorMask;
  }

  uint32_t element_flags = 0;
  if (!DecodeStreams(batch, cmd, memory, d, element_flags, error)) return false;
  if (d.inlineVertices) {
    // The replay uploads the inline vertices under the draw's serial: that is the captured inline buffer's id.
    d.inlineVertexBufferId = d.serial;
    // Set before DecodeInlineDeclaration, which needs the stride.
    d.inlineVertexStride = a[3];
    const uint64_t bytes = uint64_t(d.count) * a[3];
    if (bytes > 0xFFFFFFFFull) {
      error = "Inline vertex range overflow";
      return false;
    }
    if (bytes != 0) {
      Address(a[1], bytes);
      const std::span<const uint8_t> data = memory.Read(a[1], uint32_t(bytes));
      d.inlineVertexData.assign(data.begin(), data.end());
    }
    if (device != 0) element_flags |= DecodeInlineDeclaration(memory, device, a[1], d);
  }
  // DecodeIndices reads the mapped primitive type, so it follows the mapping, and
  // FinalizeDrawPacket has to see its result.
  if (d.indexed && !DecodeIndices(batch, cmd, memory, d, error)) return false;
  FinalizeDrawPacket(d, element_flags);
  packet = std::move(owner);
  return true;
}

// Dispatches on the operation. The mirror state and the reusable packet matter to draws alone;
// other operations build a packet of their own. In every branch `packet` is assigned last, so a
// throw or a false return leaves it as it was.
bool Decode(const WorkBatch& batch, const WorkCmd& cmd, const DrawMirrorState& mirror, const CapturedMemory& memory,
            RenderPacket& packet, std::string& error, DrawPacketOwner reuse) {
  const auto& a = cmd.args;
  const uint32_t device = cmd.device;
  switch (cmd.op) {
    case WorkOp::kDrawVertices:
    case WorkOp::kDrawIndexedVertices:
    case WorkOp::kDrawInlineVertices:
      return DecodeDraw(batch, cmd, mirror, memory, packet, error, std::move(reuse));
    case WorkOp::kClear: {
      ClearPacket clear;
      clear.flags = a[2];
      // Arguments 3 to 6 are the four colour words, copied as raw bits.
      std::memcpy(clear.color.data(), &a[3], 16);
      clear.depth = cmd.farg;
      clear.stencil = a[7];
      std::vector<PacketRect> rects;
      ReadRects(memory, a[0], a[1], rects);
      for (const PacketRect& r : rects) {
        clear.rects.push_back({int32_t(r.x1), int32_t(r.y1), int32_t(r.x2), int32_t(r.y2)});
      }
      clear.memory = memory;
      if (device != 0) ReadTargets(memory, device, clear.colorTargets, clear.depthTarget);
      packet = std::move(clear);
      return true;
    }
    case WorkOp::kResolve: {
      ResolvePacket resolve;
      resolve.serial = cmd.serial;
      resolve.flags = a[0];
      resolve.destination_texture = a[2];
      resolve.has_source_rect = a[1] != 0;
      resolve.has_dest_point = a[3] != 0;
      resolve.tiling = cmd.in_tiling != 0;
      resolve.copy_in_pm4 = cmd.resolve_copy_seen != 0;
      resolve.source_origin_as_destination = resolve.tiling && FLAGS_kx_native_tile_resolve_in_place;
      // The copy's red/blue exchange is a colour one: a depth copy's destination info says nothing of it.
      resolve.has_channel_swap = resolve.copy_in_pm4 && (a[0] & 7) < 4;
      resolve.channel_swap = resolve.has_channel_swap ? uint8_t(cmd.resolve_dest_info >> 24 & 1) : 0;
      if (a[1] != 0) {
        std::vector<PacketRect> rect;
        ReadRects(memory, 1, a[1], rect);
        // A count of 1 with a non-zero address yields exactly one rectangle or throws, so the
        // element exists.
        resolve.source_rect = rect[0];
      }
      if (a[3] != 0) resolve.dest_point = {Be32(memory, a[3], 0), Be32(memory, a[3], 4)};
      if (a[4] != 0) resolve.clear_colour = ReadVector4(memory, a[4]);
      resolve.clear_depth = cmd.farg;
      resolve.clear_stencil = a[5];
      resolve.level = a[6];
      resolve.slice = a[7];
      if (device != 0) {
        // Slots 0 to 3 are colour targets and 4 is depth: 0x2F88 + 4 * 4 is the depth pointer at
        // 0x2F98. Flags 0x100 and 0x200 additionally bring in colour target 0 and the depth
        // target, whatever the source slot.
        const uint32_t slot = a[0] & 7;
        if (slot >= 5) {
          error = "Unsupported resolve source slot";
          return false;
        }
        resolve.source = ReadSurfaceBinding(memory, Be32(memory, device, kDeviceSurfaces + 4 * slot), slot == 4);
        if (a[0] & 0x100) resolve.colour = ReadSurfaceBinding(memory, Be32(memory, device, kDeviceSurfaces), false);
        if (a[0] & 0x200) resolve.depth = ReadSurfaceBinding(memory, Be32(memory, device, kDeviceDepthSurface), true);
      }
      if (a[2] != 0) {
        // The six words of the destination's fetch constant lie at 0x1C to 0x30 of the texture
        // object.
        for (uint32_t w = 0; w < 6; ++w) resolve.destination_fetch[w] = Be32(memory, a[2], 0x1C + 4 * w);
      }
      resolve.memory = memory;
      packet = std::move(resolve);
      return true;
    }
    case WorkOp::kSwap:
      packet = SwapPacket{a[0], cmd.wide_arg, memory, cmd.swap_registers, cmd.swap_registers_valid != 0};
      return true;
    case WorkOp::kBeginTiling: {
      PassPacket pass;
      pass.kind = uint8_t(cmd.op);
      pass.value = cmd.pass;
      ReadRects(memory, a[0], a[1], pass.rects);
      pass.has_clear_colour = a[2] != 0;
      if (a[2] != 0) pass.clear_colour = ReadVector4(memory, a[2]);
      pass.clear_depth_bits = std::bit_cast<uint32_t>(cmd.farg);
      pass.clear_stencil = a[3];
      if (device != 0) {
        pass.colour = ReadSurfaceBinding(memory, Be32(memory, device, kDeviceSurfaces), false);
        pass.depth = ReadSurfaceBinding(memory, Be32(memory, device, kDeviceDepthSurface), true);
      }
      packet = std::move(pass);
      return true;
    }
    case WorkOp::kEndTiling:
    case WorkOp::kRingMirror:
    case WorkOp::kOnPassEnd: {
      PassPacket pass;
      pass.kind = uint8_t(cmd.op);
      // A pass end takes its value from the arguments, the other two operations from the command's
      // pass.
      pass.value = cmd.op == WorkOp::kOnPassEnd ? a[0] : cmd.pass;
      packet = std::move(pass);
      return true;
    }
    case WorkOp::kCoopSplitMarker: {
      PassPacket pass;
      pass.kind = uint8_t(cmd.op);
      pass.value = a[0];
      pass.generation = a[1];
      pass.frame = cmd.wide_arg;
      packet = std::move(pass);
      return true;
    }
  }
  // Reached only when no case above matched the operation.
  error = "Unknown captured render operation";
  return false;
}

uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Copies what a draw's decode needs, so the mirror may move on to later commands while this one is
// decoded. Take it after the command's own packets have been walked and before the next command's.
void SnapshotDrawMirror(Pm4Mirror& mirror, DrawMirrorState& out) {
  for (size_t i = 0; i < 5; ++i) out.scissor[i] = mirror.reg(kScissorRegisters[i]);
  for (uint32_t i = 0; i < 4; ++i) out.polygon_offset[i] = mirror.reg(kPolygonOffset + i);
  // Cleared because bits are only ever added below; a reused `out` would otherwise keep old marks.
  out.fetch_written = {};
  for (uint32_t i = 0; i < out.fetch.size(); ++i) {
    out.fetch[i] = mirror.reg(kFetchRegisters + i);
    if (mirror.was_written(kFetchRegisters + i)) out.fetch_written[i / 64] |= uint64_t(1) << (i % 64);
  }
  out.bool_loop_written = 0;
  for (uint32_t i = 0; i < out.bool_loop.size(); ++i) {
    out.bool_loop[i] = mirror.reg(kBoolLoopRegisters + i);
    if (mirror.was_written(kBoolLoopRegisters + i)) out.bool_loop_written |= uint64_t(1) << i;
  }
  // Bank 0 serves the vertex shader and bank 1 the pixel shader.
  out.vertex_constants = mirror.SharedFloatConstantBank(0);
  out.pixel_constants = mirror.SharedFloatConstantBank(1);
}

bool CaptureReplayMemory(const WorkBatch& batch, const WorkCmd& cmd, Pm4Mirror& mirror, CapturedMemory& out,
                         std::string& error, const std::shared_ptr<const WorkBatch>& owned, ReplayProbe* probe) {
  // Computed first because the fallback walk depends on it as well: a range outside the batch is
  // not walked at all.
  const bool window_fits = uint64_t(cmd.pm4_offset) + cmd.pm4_size <= batch.bytes.size();
  const uint8_t* primary = batch.bytes.data() + cmd.pm4_offset;
  // The register writes of the primary stream are in the batch bytes whatever else failed: the mirror takes them,
  // with every indirect read refused.
  const auto walk_primary_only = [&] {
    if (!window_fits || cmd.pm4_size == 0) return;
    const Pm4Mirror::Reader refuse = [](uint32_t, uint32_t) { return std::span<const uint8_t>(); };
    mirror.ExecutePackets(nullptr, primary, 0, cmd.pm4_size, 0, refuse);
  };
  if (!Pm4DependenciesCaptured(cmd)) {
    walk_primary_only();
    error = "PM4 dependency capture failed";
    return false;
  }
  if (!window_fits) {
    error = "Captured primary PM4 range exceeds batch";
    return false;
  }
  // The command's offsets refer to `batch`, so sharing another batch's bytes would read the wrong
  // data.
  if (owned && owned.get() != &batch) {
    walk_primary_only();
    error = "Capture owner does not match replay batch";
    return false;
  }
  const uint64_t capture_begin = probe ? NowNs() : 0;
  CapturedMemory memory;
  // Holding the frozen batch, the memory shares it: a draw's decode then copies no captured bytes.
  const bool built = owned ? guest::ShareCommandMemory(owned, cmd, memory, error)
                           : guest::SnapshotCommandMemory(batch, cmd, memory, error);
  if (!built) {
    walk_primary_only();
    return false;
  }
  if (probe) probe->capture_ns += NowNs() - capture_begin;
  if (cmd.pm4_size != 0) {
    const uint64_t walk_begin = probe ? NowNs() : 0;
    std::string read_error;
    // Turns a failed read into an empty span so that no exception passes through ExecutePackets,
    // and keeps the first failure's text for the caller.
    const Pm4Mirror::Reader reader = [&](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
      try {
        return memory.Read(address, length);
      } catch (const std::out_of_range& e) {
        if (read_error.empty()) read_error = e.what();
        return {};
      }
    };
    // The mirror's failure counts are running totals, so this walk's failures show as a change
    // from the values before it.
    const uint64_t alu_failures = mirror.alu_read_failures, indirect_failures = mirror.indirect_read_failures;
    mirror.ExecutePackets(nullptr, primary, 0, cmd.pm4_size, 0, reader);
    // The reader's own text is preferred, being more specific than the message below. On either
    // failure the mirror keeps the writes the walk has made, and `out` is left alone.
    if (!read_error.empty()) {
      error = read_error;
      return false;
    }
    if (mirror.alu_read_failures != alu_failures || mirror.indirect_read_failures != indirect_failures) {
      error = "Captured PM4 dependency could not be read";
      return false;
    }
    if (probe) probe->pm4_ns += NowNs() - walk_begin;
  }
  out = std::move(memory);
  return true;
}

// The boundary where exceptions from address checks, captured reads and declaration parsing become
// a false return with their text. It uses the snapshot instead of the live mirror.
bool DecodeCapturedCommand(const WorkBatch& batch, const WorkCmd& cmd, const DrawMirrorState& mirror,
                           const CapturedMemory& memory, RenderPacket& packet, std::string& error,
                           DrawPacketOwner reuse) {
  error.clear();
  try {
    return Decode(batch, cmd, mirror, memory, packet, error, std::move(reuse));
  } catch (const std::exception& e) {
    // Reads past the captured bytes or the address space; the packet is assigned only at the end of a decode.
    error = e.what();
    return false;
  }
}

// Captures, walks and decodes one command in a single call. The walk comes first, so the register
// snapshot already includes this command's writes.
bool DecodeReplayCommand(const WorkBatch& batch, const WorkCmd& cmd, Pm4Mirror& mirror,
                         RenderPacket& packet, std::string& error,
                         const std::shared_ptr<const WorkBatch>& owned, DrawPacketOwner reuse, ReplayProbe* probe) {
  error.clear();
  CapturedMemory memory;
  if (!CaptureReplayMemory(batch, cmd, mirror, memory, error, owned, probe)) return false;
  const uint64_t begin = probe ? NowNs() : 0;
  DrawMirrorState state;
  // Operations from kResolve on ignore the mirror state, so the copy is skipped for them.
  if (cmd.op < WorkOp::kResolve) SnapshotDrawMirror(mirror, state);
  const bool decoded = DecodeCapturedCommand(batch, cmd, state, memory, packet, error, std::move(reuse));
  if (probe) probe->decode_ns += NowNs() - begin;
  return decoded;
}

// Decodes without executing any PM4: the mirror must already have walked this command. The
// captured bytes are snapshotted instead of shared, so no owning pointer to the batch is needed.
bool DecodeSnapshotCommand(const WorkBatch& batch, const WorkCmd& cmd, Pm4Mirror& mirror, RenderPacket& packet,
                           std::string& error) {
  error.clear();
  if (!Pm4DependenciesCaptured(cmd)) {
    error = "PM4 dependency capture failed";
    return false;
  }
  CapturedMemory memory;
  if (!guest::SnapshotCommandMemory(batch, cmd, memory, error)) return false;
  DrawMirrorState state;
  if (cmd.op < WorkOp::kResolve) SnapshotDrawMirror(mirror, state);
  return DecodeCapturedCommand(batch, cmd, state, memory, packet, error, nullptr);
}

}  // namespace aerolith::graphics
