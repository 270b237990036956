// Shared pieces of the rendering tests on the software device: glslang-compiled game shaders, a library that
// serves them by SPIR-V hash, and image readback.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graphics/vulkan/descriptor_store.h"
#include "graphics/vulkan/game_pipeline_cache.h"
#include "graphics/vulkan/resource_store.h"
#include "graphics/vulkan/shader_result.h"
#include "graphics/vulkan/target_store.h"
#include "native_renderer/replay/render_packet.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan::testing {

// A full-screen triangle whose vertex shader reads one float4 input at location 13 (texture coordinate 0), and
// pixel shaders returning a constant colour.
CompiledShader CompileGameShader(const std::string& hlsl, uint32_t stage, const std::string& entry, std::vector<ShaderInput> inputs,
                                 const std::vector<std::string>& extra = {});
CompiledShader FullScreenVertexShader();
CompiledShader ConstantPixelShader(float r, float g, float b, float a, int targets = 1);
// Game shaders of inline draws (checked by spirv-val): the vertex shader reads a position of `positionType`
// ("float2" or "float3") at location 0 and a colour at location 11 (COLOR0) and passes the colour on at location
// 0; the pixel shader returns it, plus constant 0 of the draw's pixel page (set 0, binding 1) with `addConstant`.
CompiledShader InlineColourVertexShader(const std::string& positionType);
CompiledShader InlineColourPixelShader(bool addConstant);
// An instanced game vertex shader as the shader script compiles the translator's output (the shared header in
// `headerFolder`, the per-draw block layout): it has no vertex inputs and fetches its position (usage 0) and colour
// (usage 10) through the header's `kxVertexFetch` from set 3's first stream, by vertex index. Checked by spirv-val.
CompiledShader InstancedColourVertexShader(const std::filesystem::path& headerFolder);
// The same shader for the global heap (shader ABI 2): the header's heap variant, whose buffer array the runtime
// shader script (`script`, run by `python`) rewrites into the heap's storage buffers as it does for the game's
// shaders. Checked by spirv-val.
CompiledShader GlobalInstancedColourVertexShader(const std::filesystem::path& headerFolder,
                                                 const std::filesystem::path& script, const std::string& python);

class LibraryShaders : public ShaderStore {
 public:
  void Add(const CompiledShader& shader) { shaders_[{HashSpirv(shader->spirv), shader->stage}] = shader; }
  CompiledShader FindLibraryShader(uint64_t hash, uint32_t stage) override {
    auto it = shaders_.find({hash, stage});
    return it == shaders_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::pair<uint64_t, uint32_t>, CompiledShader> shaders_;
};

std::filesystem::path TestFolder(const std::string& name);

// An inline triangle-list draw into colour target `target` as the title's inline draws carry it: a float2 position
// and a float4 colour per vertex (24 bytes) in stream 0, no blending, the viewport over the target, both stages'
// constants from `constants`.
std::shared_ptr<DrawPacket> InlineDraw(const SurfaceDesc& target, std::span<const float> vertices,
                                       std::shared_ptr<const ShaderConstants> constants,
                                       std::shared_ptr<const guest::ShaderCapture> vertex,
                                       std::shared_ptr<const guest::ShaderCapture> pixel, uint64_t serial);

// A resolve of `source` into the 8:8:8:8 two-dimensional guest texture of `width` x `height` at physical `page`, as
// the replay decodes it (destination fetch constant) and describes it (page and size).
ResolvePacket ResolveToTexture(const SurfaceDesc& source, uint32_t page, uint32_t width, uint32_t height);

// Records one full-screen triangle (3 vertices) in `pass` with `pipeline`: begins the pass, binds the pipeline,
// lets `bind` bind what the pipeline reads, sets the dynamic states the game pipelines have (viewport and scissor
// over the pass, zero blend constants and stencil reference), draws and ends the pass.
void RecordFullScreenDraw(const Context& context, VkCommandBuffer cmd, const TargetPass& pass, VkPipeline pipeline,
                          const std::function<void()>& bind);

// What the game renderer draws shader ABI 1 with: its image tracker, resource and target stores, descriptor store
// and the pipeline cache opened (without files) on the descriptor store's set layouts.
struct GameDrawParts {
  explicit GameDrawParts(Context& context)
      : context(context), tracker(context.dispatch), resources(context), targets(context, tracker), descriptors(context),
        cache(context) {}
  // Initialises the descriptor store and opens the cache for ABI 1.
  bool Open(Error& error) { return descriptors.Initialize(error) && cache.Open(descriptors.layouts(), {}, error, 1); }
  // Records one draw as the renderer does (its bindings planned, its constant block written, its descriptor sets
  // bound, its pass begun and its pipeline taken from the cache), drawn as one full-screen triangle; `streams` binds
  // the vertex buffers the pipeline reads. Marks the pass used. False (with a test failure) when a step fails.
  bool RecordDraw(VkCommandBuffer cmd, const DrawPacket& draw, const CompiledShader& vs, const CompiledShader& ps,
                  uint64_t serial, const std::function<void()>& streams);
  // Retires every store up to the serial.
  void Retire(uint64_t serial) {
    resources.Retire(serial);
    targets.Retire(serial);
    descriptors.Retire(serial);
    cache.Retire(serial);
  }

  Context& context;
  ImageTracker tracker;
  ResourceStore resources;
  TargetStore targets;
  DescriptorStore descriptors;
  GamePipelineCache cache;
};
// Copies aspect `aspect` of a tracked single-level image into host memory (recorded, submitted and waited).
std::vector<uint8_t> ReadImage(TestDevice& device, ResourceStore& store, ImageTracker& tracker, VkImage image, uint32_t trackedAspect,
                               VkImageAspectFlags aspect, uint32_t width, uint32_t height, uint32_t bytesPerTexel, uint64_t serial);

// Copies every mip, layer and depth slice of a sampled texture (in the shader-read layout, as uploads leave it) into host
// memory and returns the bytes; blocks of `block` x `block` texels take `blockBytes` each.
std::vector<uint8_t> ReadSampledTexture(TestDevice& device, ResourceStore& store, const TextureResource& texture,
                                        uint32_t blockBytes, uint32_t block, uint64_t serial);

}  // namespace aerolith::graphics::vulkan::testing
