// The frame dump of the game renderer: one text line per replayed packet, and readbacks of the textures the
// frame's resolves wrote and of the targets it drew into, written as raw images with a small header.
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "filesystem/atomic_file.h"
#include "graphics/vulkan/game_renderer.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::graphics::vulkan {
namespace {

// Succeeds only when the atomic write reports kOk; every other result becomes false, and the
// caller names the file in its error.
bool WriteWhole(const std::filesystem::path& path, std::string_view text) {
  return ziv::filesystem::WriteFileAtomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ==
         ziv::filesystem::AtomicWriteResult::kOk;
}

// Lowercase digits without a prefix or padding, so 0 gives "0". A 64-bit value needs at most 16
// digits and the terminator, which the buffer holds.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

// A zero identity means no surface is bound and prints "-". Otherwise base 0, format 6, 1280 by
// 720 with depth set prints "e0/f6/1280x720D".
std::string Target(const SurfaceDesc& target) {
  if (!target.identity) return "-";
  return "e" + std::to_string(target.edramBase) + "/f" + std::to_string(target.format) + "/" +
         std::to_string(target.width) + "x" + std::to_string(target.height) + (target.depth ? "D" : "");
}

// %g keeps six significant digits and drops trailing zeros: 1280.0 prints as "1280" and 0.5 as
// "0.5".
std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", double(value));
  return text;
}

// Size of one texel as the buffer copy lays it out. 0 means the dump can't store the format, and
// QueueDumpReadback then skips the image. The depth aspect of D24S8 is copied as 32-bit words,
// hence 4.
uint32_t BytesPerPixel(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_UNORM:
      return 1;
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_SFLOAT:
      return 2;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16_SNORM:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
      return 4;
    case VK_FORMAT_R16G16B16A16_UNORM:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
      return 8;
    case VK_FORMAT_R32G32B32A32_SFLOAT:
      return 16;
    default:
      return 0;
  }
}

}  // namespace

// Lines and readbacks left from an earlier dump go first, so the next one starts empty; the packet
// counters stay, as they run over the renderer's life.
void GameRenderer::ArmDump() {
  dump_.lines.clear();
  dump_.readbacks.clear();
  dump_.armed = true;
}

// The line starts with the packet's number, which QueueResolveDump also puts in its file names, so
// a resolve image can be matched to its line. The cases are positions in the RenderPacket variant:
// reordering its alternatives means renumbering them here.
void GameRenderer::DumpPacketLine(const RenderPacket& packet) {
  std::string line = std::to_string(dump_.current) + " ";
  switch (packet.index()) {
    case 0: {
      const DrawPacketOwner& owner = std::get<0>(packet);
      // A draw packet can hold no draw; it still gets a line, so the numbering in the text has no
      // hole.
      if (!owner) {
        line += "other";
        break;
      }
      const DrawPacket& d = *owner;
      const auto& v = d.viewport;
      line += "draw vs=" + Hex(d.vertexShader ? d.vertexShader->key : 0) +
              " ps=" + Hex(d.pixelShader ? d.pixelShader->key : 0) + " prim=" + std::to_string(d.primitiveType) +
              " n=" + std::to_string(d.count) + (d.indexed ? " idx" : "") + (d.inlineVertices ? " inline" : "") +
              " c0=" + Target(d.colorTargets[0]) + " c1=" + Target(d.colorTargets[1]) + " ds=" + Target(d.depthTarget) +
              " mask=" + Hex(d.colorWriteMask) + " depthctl=" + Hex(d.rbDepthControl) +
              " blend0=" + Hex(d.rbBlendControl0) + " vp=" + Number(v[0]) + "," + Number(v[1]) + "," + Number(v[2]) +
              "x" + Number(v[3]) + " z=" + Number(v[4]) + ".." + Number(v[5]) + " sc=" + std::to_string(d.scissor[0]) +
              "," + std::to_string(d.scissor[1]) + "," + std::to_string(d.scissor[2]) + "," +
              std::to_string(d.scissor[3]) + " tex=";
      // One entry per fetch slot the draw uses: a mask of 0x5 lists slots 0 and 2. Each shows the
      // fetch constant's second word, with "u" added when the packet carries a texture capture for
      // that slot.
      for (uint32_t slot = 0; slot < 32; ++slot) {
        if (!(d.usedFetchMask & (1u << slot))) continue;
        line += std::to_string(slot) + ":" + Hex(d.fetchConstants[slot][1]) + (d.textureCaptures[slot] ? "u" : "") + ",";
      }
      break;
    }
    case 1: {
      const ClearPacket& c = std::get<1>(packet);
      line += "clear flags=" + Hex(c.flags) + " c0=" + Target(c.colorTargets[0]) + " ds=" + Target(c.depthTarget) +
              " color=" + Number(c.color[0]) + "," + Number(c.color[1]) + "," + Number(c.color[2]) + "," +
              Number(c.color[3]) + " depth=" + Number(c.depth) + " rects=" + std::to_string(c.rects.size());
      break;
    }
    case 2: {
      const ResolvePacket& r = std::get<2>(packet);
      // The low three flag bits choose the source, and 4 means depth. Flags 0x304 therefore print
      // the depth surface, and the clear bits further down as "300".
      const SurfaceDesc& source = (r.flags & 7) == 4 ? r.depth : r.colour;
      // The low 12 bits of the fetch word are not part of the address: 0x1A2B3086 prints as
      // 1a2b3000.
      line += "resolve src=" + Target(source) + " dst=" + Hex(r.destination_fetch[0] & ~0xFFFu) +
              " fetch1=" + Hex(r.destination_fetch[1]) + " fetch2=" + Hex(r.destination_fetch[2]) +
              " rect=" + std::to_string(r.source_rect.x1) + "," + std::to_string(r.source_rect.y1) + "," +
              std::to_string(r.source_rect.x2) + "," + std::to_string(r.source_rect.y2) +
              " level=" + std::to_string(r.level) + " slice=" + std::to_string(r.slice) +
              " clear=" + Hex(r.flags & 0x300u);
      break;
    }
    case 4: {
      const PassPacket& p = std::get<4>(packet);
      line += "pass op=" + std::to_string(p.kind) + " pass=" + std::to_string(p.value) + " color=" + Target(p.colour) +
              " ds=" + Target(p.depth) + " clear_color=" + std::to_string(p.has_clear_colour ? 1 : 0);
      break;
    }
    default:
      line += "other";
      break;
  }
  dump_.lines.push_back(std::move(line));
}

// Only records the copy; the buffer has its contents once the submission has completed. Must be
// called outside a render pass, since Vulkan forbids the image copy within one.
bool GameRenderer::QueueDumpReadback(VkCommandBuffer cmd, std::string name, VkImage image, VkFormat format,
                                     uint32_t width, uint32_t height, bool depth, Error& error) {
  const uint32_t bytes = BytesPerPixel(format);
  // An unsupported format is noted in the packet list and counts as success, so one such image
  // does not end the dump.
  if (bytes == 0) {
    dump_.lines.push_back("# skipped " + name + " format=" + std::to_string(int(format)));
    return true;
  }
  std::shared_ptr<BufferResource> buffer = resources_.CreateReadbackBuffer(uint64_t(width) * height * bytes, error);
  if (!buffer) return false;
  const VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  // Find throws for a subresource the tracker doesn't know. The state then stays empty, and
  // nothing is restored after the copy.
  std::optional<ImageState> previous;
  try {
    previous = tracker_.Find(image, aspect, 0, 0);
  } catch (const std::out_of_range&) {
  }
  VkImageSubresourceRange range{aspect, 0, 1, 0, 1};
  if (!tracker_.Transition(cmd, image, range, TransferSourceState(), error)) return false;
  // Row length and image height stay zero, which makes Vulkan pack the rows tightly; the file
  // format relies on that. Only the first mip level and array layer are copied.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {aspect, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  context_.dispatch.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->buffer, 1, &copy);
  // Puts the image back into the state it had, so that the dump does not disturb later use. An
  // undefined layout is left out because Vulkan does not allow a transition into it.
  if (previous && previous->layout != VK_IMAGE_LAYOUT_UNDEFINED &&
      !tracker_.Transition(cmd, image, range, *previous, error)) {
    return false;
  }
  dump_.readbacks.push_back({std::move(name), std::move(buffer), format, width, height, bytes});
  return true;
}

// Does nothing unless a dump is armed. Packet 12 resolving to page 0x1a2b is named
// "p12_resolve_1a2b". The copy goes into the active frame's command buffer and reads the colour
// aspect.
bool GameRenderer::QueueResolveDump(uint32_t page, const TextureResource& texture, Error& error) {
  if (!dump_.armed) return true;
  return QueueDumpReadback(activeFrame_, "p" + std::to_string(dump_.current) + "_resolve_" + Hex(page),
                           texture.image, texture.format, texture.width, texture.height, false, error);
}

bool GameRenderer::RecordDumpCopies(VkCommandBuffer frame, Error& error) {
  // The copies below are not allowed inside a render pass, so an open one has to end first.
  EndOpenPass();
  for (const std::shared_ptr<TargetResource>& target : targets_.AllTargets()) {
    const SurfaceDesc& d = target->description;
    const bool depth = (target->aspectMask & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
    std::string name = "end_target_e" + std::to_string(d.edramBase) + "_f" + std::to_string(d.format) + "_" +
                       std::to_string(d.width) + "x" + std::to_string(d.height) + (depth ? "_depth" : "");
    if (!QueueDumpReadback(frame, std::move(name), target->image, target->format, d.width, d.height, depth, error)) {
      return false;
    }
  }
  error.Reset();
  return true;
}

// Call only after the GPU has finished the frame, as the readback buffers are read here. The first
// failure stops the writing, but files already written stay.
bool GameRenderer::WriteDump(const std::filesystem::path& folder, Error& error) {
  std::error_code ignored;
  // The result is ignored because a folder that could not be made shows up as a failed write of
  // packets.txt.
  std::filesystem::create_directories(folder, ignored);
  std::string text;
  for (const std::string& line : dump_.lines) text += line + "\n";
  bool ok = WriteWhole(folder / "packets.txt", text);
  if (!ok) SetError(error, "Frame dump", -3, "Cannot write packets.txt");
  for (const DumpReadback& readback : dump_.readbacks) {
    if (!ok) break;
    std::vector<uint8_t> bytes;
    if (!resources_.ReadBack(readback.buffer, bytes, error)) {
      ok = false;
      break;
    }
    const uint64_t size = uint64_t(readback.width) * readback.height * readback.bytes;
    // The buffer may come back larger than the image; the excess is cut so that the pixels end the
    // file.
    if (bytes.size() > size) bytes.resize(size);
    std::string file(16, '\0');
    const uint32_t header[4] = {readback.width, readback.height, uint32_t(readback.format), readback.bytes};
    // Writes the four header words low byte first, whatever the host's byte order: a width of 1280
    // (0x500) becomes 00 05 00 00.
    for (size_t i = 0; i < 16; ++i) file[i] = char((header[i / 4] >> (8 * (i % 4))) & 0xFF);
    file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!WriteWhole(folder / (readback.name + ".raw"), file)) {
      SetError(error, "Frame dump", -3, "Cannot write " + readback.name + ".raw");
      ok = false;
    }
  }
  // Runs on failure too: it disarms the dump and releases the readback buffers, carrying over only
  // the two packet counters.
  dump_ = DumpState{dump_.packetCounter, dump_.current};
  if (ok) error.Reset();
  return ok;
}

}  // namespace aerolith::graphics::vulkan
