#include "graphics/vulkan/game_renderer.h"

#include <algorithm>

namespace aerolith::graphics::vulkan {

GameRenderer::GameRenderer(Context& context, ShaderProvider shaders, TextureDecoder decoder, AliasOptions alias)
    : context_(context),
      shaders_(std::move(shaders)),
      decoder_(std::move(decoder)),
      tracker_(context.dispatch),
      resources_(context),
      targets_(context, tracker_),
      depth_(context),
      alias_(alias) {}

GameRenderer::~GameRenderer() {
  // The resolve textures unregister from the tracker as they go: they go before it.
  resolved_.clear();
}

bool GameRenderer::Initialize(const std::filesystem::path&, Error& error, bool) {
  error.Reset();
  return true;
}

bool GameRenderer::BeginFrame(VkCommandBuffer frame, uint64_t serial, Error& error, VkCommandBuffer upload) {
  activeFrame_ = frame;
  draws = pendingDraws = failedDraws = 0;
  return resources_.BeginSubmission(frame, serial, error, upload) && targets_.BeginSubmission(frame, serial, error);
}

bool GameRenderer::RecordPacket(const RenderPacket& packet, VkCommandBuffer frame, Error& error) {
  error.Reset();
  switch (packet.index()) {
    case 0: {
      const DrawPacketOwner& draw = std::get<0>(packet);
      ++draws;
      if (draw) ++pendingDraws;
      return true;
    }
    case 1: {
      const ClearPacket& clear = std::get<1>(packet);
      bool bound = (clear.flags & 0x30) && clear.depthTarget.identity;
      for (uint32_t i = 0; i < 4; ++i) bound |= (clear.flags & (1u << i)) && clear.colorTargets[i].identity;
      // A clear of no bound target has nothing to write.
      return !bound || targets_.ClearTargets(clear, error);
    }
    case 2:
      return RecordResolve(std::get<2>(packet), frame, error);
    default:
      return true;
  }
}

bool GameRenderer::RecordResolve(const ResolvePacket& resolve, VkCommandBuffer cmd, Error& error) {
  if (!resolve.source.identity || resolve.source.depth || resolve.destination_page == 0 ||
      resolve.destination_width == 0 || resolve.destination_height == 0) {
    return true;  // nothing the replay can tell to copy
  }
  std::shared_ptr<TargetResource> source = targets_.FindSurfaceTarget(resolve.source);
  if (!source) return true;  // never drawn or cleared: the destination keeps what it held
  const uint32_t page = resolve.destination_page;
  auto texture = resources_.AcquireResolveTexture(ResolveTextureId(page), source->format,
                                                  {resolve.destination_width, resolve.destination_height, 1}, 1, 1,
                                                  false, tracker_, error);
  if (!texture) return false;
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (!tracker_.Transition(cmd, source->image, range, TransferSourceState(), error) ||
      !tracker_.Transition(cmd, texture->image, range, TransferDestinationState(), error)) {
    return false;
  }
  VkImageCopy copy{};
  copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.dstSubresource = copy.srcSubresource;
  copy.extent = {std::min(source->description.width, texture->width),
                 std::min(source->description.height, texture->height), 1};
  context_.dispatch.vkCmdCopyImage(cmd, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture->image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  if (!tracker_.Transition(cmd, source->image, range, ColorAttachmentState(), error) ||
      !tracker_.Transition(cmd, texture->image, range, ShaderReadState(false), error)) {
    return false;
  }
  resolved_[page] = std::move(texture);
  return true;
}

void GameRenderer::EndFrame() {
  resources_.FlushUploadBarriers();
  activeFrame_ = VK_NULL_HANDLE;
}

std::shared_ptr<TextureResource> GameRenderer::FindFrontBuffer(const SwapPacket& swap, Error& error) {
  auto it = swap.frontbuffer_page ? resolved_.find(swap.frontbuffer_page) : resolved_.end();
  if (it == resolved_.end()) {
    SetError(error, "Game front buffer", -3, "Front buffer has no completed native resolve");
    return nullptr;
  }
  error.Reset();
  return it->second;
}

void GameRenderer::Retire(uint64_t serial) {
  depth_.Retire(serial);
  resources_.Retire(serial);
  targets_.Retire(serial);
}

}  // namespace aerolith::graphics::vulkan
