// Replays one game frame's render packets into Vulkan command buffers: draws as render passes, pipeline,
// descriptor and vertex binds, dynamic state and draw calls; clears and pass clears into the guest's render
// targets; resolves of those targets into guest textures; and the front buffer a swap names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graphics/vulkan/depth_resolve_helper.h"
#include "graphics/vulkan/descriptor_store.h"
#include "graphics/vulkan/game_pipeline_cache.h"
#include "graphics/vulkan/global_draw_bindings.h"
#include "graphics/vulkan/guest_resolve.h"
#include "graphics/vulkan/image_tracker.h"
#include "graphics/vulkan/resource_store.h"
#include "graphics/vulkan/shader_result.h"
#include "graphics/vulkan/split_halves.h"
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
// The program's decoder: a capture untiled through the same layout code as the rest of the native renderer.
TextureDecoder CapturedTextureDecoder();

struct AliasOptions {
  uint64_t value = 1;
};

// A draw's pixel shader with this content key marks the last scene draw of a frame (the frame-end callback hears
// of it); later draws of the frame are not drawn.
inline constexpr uint64_t kCutOffShaderKey = 0xB397B05F4CE5D5BBull;

// Game draws recorded by every renderer of the process.
uint64_t RecordedGameDraws();

// What a guest resolve left under a guest texture's physical page.
struct ResolveRecord {
  std::shared_ptr<TextureResource> texture;
  std::shared_ptr<TextureResource> second;  // the 8:8:8:8 view of a depth resolve
  uint8_t swap = 0;
  uint64_t sequence = 0;
};

// Where a frame's replay time goes, in nanoseconds (profile switch on): a draw's shader lookup with its vertex
// and index uploads, attachments and aliases, textures, constants and bindings, descriptors, fixed state (pipeline,
// streams, viewport), recording; then resolve packets and the other non-draw packets.
enum ReplayBucket : uint32_t {
  kBucketUploads,
  kBucketTargets,
  kBucketTextures,
  kBucketBindings,
  kBucketDescriptors,
  kBucketPipeline,
  kBucketCommands,
  kBucketResolves,
  kBucketClears,
  kReplayBucketCount
};

// What the replay did while the profile switch is on, summed until the frame worker's profile line takes them.
struct ReplayProfile {
  std::array<uint64_t, kReplayBucketCount> ns{};
  uint64_t draws = 0;
  uint64_t texturesDecoded = 0, decodedBytes = 0;
  uint64_t bufferUpdates = 0, bufferUpdateBytes = 0;
  uint64_t storageReuses = 0;
  uint64_t vertexConstantHits = 0, pixelConstantHits = 0;
};

// Whether the replay's state filter is on for this text of KX_VULKAN_NO_STATE_FILTER (null when unset): only
// unset, empty or "0" keep it; any other text, "05" too, turns it off.
bool StateFilterOn(const char* noStateFilter);

class GameRenderer {
 public:
  GameRenderer(Context& context, ShaderProvider shaders, TextureDecoder decoder, AliasOptions alias);
  GameRenderer(const GameRenderer&) = delete;
  GameRenderer& operator=(const GameRenderer&) = delete;
  ~GameRenderer();

  bool Initialize(const std::filesystem::path& pipelineCache, Error& error, bool globalResources);
  bool BeginFrame(VkCommandBuffer frame, uint64_t serial, Error& error, VkCommandBuffer upload);
  bool RecordPacket(const RenderPacket& packet, VkCommandBuffer frame, Error& error);
  void EndOpenPass();
  void EndFrame();
  // The completed native resolve of the swap's front buffer, or empty with the error.
  std::shared_ptr<TextureResource> FindFrontBuffer(const SwapPacket& swap, Error& error);
  // Releases what submissions up to `serial` kept alive.
  void Retire(uint64_t serial);

  // The frame dump, armed for one frame by the frame worker: a line per replayed packet and readbacks of the
  // frame's resolves and targets, written by WriteDump once the frame has completed.
  void ArmDump();
  bool dumpArmed() const { return dump_.armed; }
  bool RecordDumpCopies(VkCommandBuffer frame, Error& error);
  bool WriteDump(const std::filesystem::path& folder, Error& error);

  ImageTracker& tracker() { return tracker_; }
  ResourceStore& resources() { return resources_; }
  TargetStore& targets() { return targets_; }
  DepthResolveHelper& depthHelper() { return depth_; }
  GamePipelineCache& pipelines() { return pipelines_; }
  const DescriptorStore& descriptors() const { return descriptors_; }
  const GlobalDrawBindings* globalBindings() const { return global_.get(); }
  const std::map<uint32_t, ResolveRecord>& resolved() const { return resolved_; }
  const SplitHalves& split() const { return split_; }

  // Set by the owner: a filter that skips draws by vertex shader key, and the frame-end callback (told whether
  // the cut-off shader was met).
  std::function<bool(uint64_t)> drawFilter;
  std::function<void(bool)> frameEnd;
  // The custom costume selection's generation: a texture a costume slot replaces is decoded again when it changes.
  std::function<uint32_t()> costumeGeneration;
  // True for the key of a texture whose draws are not drawn (the cape while the selected costume hides it).
  std::function<bool(uint64_t)> hiddenTexture;
  bool profile = false;

  // Counters of the last frame: draws recorded, draws whose shaders are still compiling, packets that failed,
  // clears executed, alias violations.
  uint64_t draws = 0;
  uint64_t pendingDraws = 0;
  uint64_t failedDraws = 0;
  uint64_t clears = 0;
  uint64_t aliasViolations = 0;
  // Textures registered from another fetch constant's upload of the very same capture, over the renderer's life.
  uint64_t storageReuseHits = 0;
  // What the replay did while `profile` is on, until the frame worker's profile line takes it.
  ReplayProfile profiled;
  // KX_VULKAN_CONSTANT_BANK_CACHE (with the shaders' used-constant masks on), KX_NATIVE_TEXTURE_STORAGE_REUSE.
  bool constantBankCache = false;
  bool textureStorageReuse = false;

 private:
  struct BoundStream {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
  };
  // What the command buffer has bound within the open pass; invalid entries are recorded again.
  struct StateFilter {
    bool enabled = true;
    bool viewportValid = false, scissorValid = false, blendValid = false, stencilValid = false, setsValid = false;
    bool indexValid = false;
    VkViewport viewport{};
    VkRect2D scissor{};
    std::array<float, 4> blend{};
    uint32_t stencil = 0;
    std::array<VkDescriptorSet, 3> sets{};
    std::array<bool, 32> streamValid{};
    std::array<BoundStream, 32> streams{};
    BoundStream index;
    void Forget();
  };

  struct DumpReadback {
    std::string name;
    std::shared_ptr<BufferResource> buffer;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0, height = 0, bytes = 0;
  };
  struct DumpState {
    uint64_t packetCounter = 0;  // over the renderer's life
    uint64_t current = 0;        // the packet being replayed
    bool armed = false;
    std::vector<std::string> lines;
    std::vector<DumpReadback> readbacks;
  };
  void DumpPacketLine(const RenderPacket& packet);
  bool QueueDumpReadback(VkCommandBuffer cmd, std::string name, VkImage image, VkFormat format, uint32_t width,
                         uint32_t height, bool depth, Error& error);
  bool QueueResolveDump(uint32_t page, const TextureResource& texture, Error& error);

  // The constant pages written for the last draws of the submission, so that a draw whose page reads the same
  // under its shader's used registers binds the written one again.
  struct ConstantBankCache {
    struct Stage {
      std::array<uint8_t, 4096> page{};
      bool valid = false;
      uint32_t offset = 0;  // of the slice the page was written in
    };
    std::array<Stage, 2> stages;  // vertex, pixel
    uint64_t serial = 0;
    const BufferResource* buffer = nullptr;
  };
  // The upload a storage reuse key last made, with the capture it came from and whether a costume slot replaced
  // it under the costume generation.
  struct StorageReuse {
    std::weak_ptr<TextureResource> texture;
    std::weak_ptr<const native::TextureCapture> capture;
    bool costume = false;
    uint32_t generation = 0;
  };

  bool ReplayDraw(const DrawPacket& draw, const std::vector<uint32_t>* indices, Error& error);
  // Brings the guest buffer `id` up to the update (its window's bytes over the host copy of the buffer) and uploads
  // it at `version`; an update without bytes only needs the buffer to be there. `indexFormat` 0 names vertex data;
  // 1 (16-bit) or 2 (32-bit) an index buffer, whose host copy holds 32-bit indices and whose update brings them so.
  bool ApplyBufferUpdate(uint64_t id, const CapturedBufferUpdate& update, uint32_t indexFormat, uint64_t version,
                         Error& error);
  bool ExpandDraw(const DrawPacket& draw, Error& error, bool& handled);
  // `hidden`: a texture the draw's shaders sample passes the hidden-texture test.
  bool BindTextures(const DrawPacket& draw, uint32_t generation, bool& hidden, Error& error);
  bool BindConstants(const DrawPacket& draw, const std::shared_ptr<BufferResource>& inlineBuffer,
                     DrawDescriptorSets& sets, Error& error);
  // With the profile switch on: the time since the last mark goes to the bucket.
  void Mark(uint32_t bucket);
  bool RecordResolve(const ResolvePacket& resolve, VkCommandBuffer cmd, Error& error);
  bool RecordPass(const PassPacket& pass, Error& error);
  bool ApplyAliases(const TargetPass& pass, uint64_t serial, Error& error);
  bool EnsureHelper(Error& error);

  Context& context_;
  ShaderProvider shaders_;
  TextureDecoder decoder_;
  ImageTracker tracker_;
  ResourceStore resources_;
  TargetStore targets_;
  DepthResolveHelper depth_;
  DescriptorStore descriptors_;
  GamePipelineCache pipelines_;
  std::unique_ptr<GlobalDrawBindings> global_;
  AliasOptions alias_;
  bool checkAliases_ = false;
  VkCommandBuffer activeFrame_ = VK_NULL_HANDLE;
  uint64_t serial_ = 0;
  bool separateUploads_ = false;
  bool dummyUploaded_ = false;
  bool cutOff_ = false;
  uint32_t passWidth_ = 0, passHeight_ = 0;
  SplitHalves split_;
  std::shared_ptr<TargetPass> openPass_;
  VkPipeline lastPipeline_ = VK_NULL_HANDLE;
  VkDescriptorSet lastGlobalSet_ = VK_NULL_HANDLE;
  StateFilter filter_;
  // Transient buffer ids made in each submission, dropped from the store when it retires.
  std::map<uint64_t, std::vector<uint64_t>> transientIds_;
  // Texture id -> the resolved texture its view was made of and the view's mapping.
  struct CachedView {
    const TextureResource* root = nullptr;
    std::array<VkComponentSwizzle, 4> mapping{};
  };
  std::map<uint64_t, CachedView> views_;
  // Physical page of a guest texture -> what its last completed resolve wrote.
  std::map<uint32_t, ResolveRecord> resolved_;
  std::map<uint64_t, uint32_t> costumeTextures_;  // texture id -> the costume generation it was decoded under
  // Guest buffer id -> the host copy of its bytes, which partial updates write into.
  std::map<uint64_t, std::vector<uint8_t>> bufferCopies_;
  uint64_t resolveSequence_ = 0;
  DrawConstantBlock constants_;  // reused per draw
  ConstantBankCache constantCache_;
  uint64_t profileMark_ = 0;
  std::map<std::array<uint32_t, 6>, StorageReuse> storageReuse_;
  DumpState dump_;
};

}  // namespace aerolith::graphics::vulkan
