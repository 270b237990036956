// Replays one game frame's render packets into Vulkan command buffers: clears into the guest's render targets,
// resolves of those targets into guest textures, and the front buffer a swap names.
//
// Draws are counted but not recorded: they need the runtime shader store and the draw replay, which this
// backend does not have yet; a frame with draws still shows its clears and resolves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "graphics/vulkan/depth_resolve_helper.h"
#include "graphics/vulkan/image_tracker.h"
#include "graphics/vulkan/resource_store.h"
#include "graphics/vulkan/shader_result.h"
#include "graphics/vulkan/target_store.h"
#include "graphics/vulkan/vulkan_context.h"
#include "native_renderer/replay/render_packet.h"

namespace aerolith::graphics::guest {
struct ShaderCapture;
}  // namespace aerolith::graphics::guest
namespace aerolith::native {
struct TextureCapture;
}  // namespace aerolith::native

namespace aerolith::graphics::vulkan {

using ShaderProvider = std::function<ShaderStoreResult(const guest::ShaderCapture&)>;
using TextureDecoder = std::function<bool(const native::TextureCapture&, LinearTexture&, std::string&)>;

struct AliasOptions {
  uint64_t value = 1;
};

// The resource id of the guest texture whose data begins at a physical page; distinct from the ids of uploads.
inline uint64_t ResolveTextureId(uint32_t page) { return (uint64_t(1) << 40) | page; }

class GameRenderer {
 public:
  GameRenderer(Context& context, ShaderProvider shaders, TextureDecoder decoder, AliasOptions alias);
  GameRenderer(const GameRenderer&) = delete;
  GameRenderer& operator=(const GameRenderer&) = delete;
  ~GameRenderer();

  bool Initialize(const std::filesystem::path& pipelineCache, Error& error, bool globalResources);
  bool BeginFrame(VkCommandBuffer frame, uint64_t serial, Error& error, VkCommandBuffer upload);
  bool RecordPacket(const RenderPacket& packet, VkCommandBuffer frame, Error& error);
  void EndFrame();
  // The completed native resolve of the swap's front buffer, or empty with the error.
  std::shared_ptr<TextureResource> FindFrontBuffer(const SwapPacket& swap, Error& error);
  // Releases what submissions up to `serial` kept alive.
  void Retire(uint64_t serial);

  ImageTracker& tracker() { return tracker_; }
  ResourceStore& resources() { return resources_; }
  TargetStore& targets() { return targets_; }
  DepthResolveHelper& depthHelper() { return depth_; }
  bool profile = false;

  // Draw counters of the last frame: draws met, draws waiting for the draw replay, draws that failed.
  uint64_t draws = 0;
  uint64_t pendingDraws = 0;
  uint64_t failedDraws = 0;

 private:
  bool RecordResolve(const ResolvePacket& resolve, VkCommandBuffer cmd, Error& error);

  Context& context_;
  ShaderProvider shaders_;
  TextureDecoder decoder_;
  ImageTracker tracker_;
  ResourceStore resources_;
  TargetStore targets_;
  DepthResolveHelper depth_;
  AliasOptions alias_;
  VkCommandBuffer activeFrame_ = VK_NULL_HANDLE;
  // Physical page of a guest texture -> the texture its last completed resolve wrote.
  std::map<uint32_t, std::shared_ptr<TextureResource>> resolved_;
};

}  // namespace aerolith::graphics::vulkan
