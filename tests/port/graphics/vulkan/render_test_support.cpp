/*
 * Builds what the rendering tests draw and reads the results back. HLSL is compiled to SPIR-V in a
 * temporary folder and wrapped as a shader result; hand-filled packets describe a draw or a
 * resolve; `GameDrawParts::RecordDraw` turns a packet and two shaders into bindings, a pass and a
 * pipeline and hands them to `RecordFullScreenDraw`. The two image readers each record and wait
 * for a submission of their own, so the caller gives them a serial that the store has not retired.
 * Failures are reported as non-fatal test failures, and a helper may still return a result after
 * one.
 */
#include "render_test_support.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "spirv_tools.h"

namespace aerolith::graphics::vulkan::testing {

// The path joins `name`, the running test's name ("x" outside a test) and the process id, so that
// tests running in parallel processes keep apart. A second call with the same name in one test
// gives the same path and wipes what the first call left there.
std::filesystem::path TestFolder(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("vulkan_" + name + "_" + (info ? std::string(info->name()) : "x") + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// `vertices` holds six floats per vertex, so 18 floats make a count of 3 and 72 bytes of stream
// data. A remainder that fills no vertex is copied but not counted.
std::shared_ptr<DrawPacket> InlineDraw(const SurfaceDesc& target, std::span<const float> vertices,
                                       std::shared_ptr<const ShaderConstants> constants,
                                       std::shared_ptr<const guest::ShaderCapture> vertex,
                                       std::shared_ptr<const guest::ShaderCapture> pixel, uint64_t serial) {
  auto d = std::make_shared<DrawPacket>();
  d->colorTargets[0] = target;
  d->rbColorMask = d->colorWriteMask = 0xF;
  d->rbBlendControl0 = 0x00010001;  // one, zero
  d->primitiveType = 3;
  d->inlineVertices = 1;
  d->inlineVertexStride = 24;
  d->count = uint32_t(vertices.size() / 6);
  d->inlineVertexData.resize(vertices.size_bytes());
  std::memcpy(d->inlineVertexData.data(), vertices.data(), vertices.size_bytes());
  // The second element starts at byte 8, behind the two position floats; its four floats end at
  // byte 24, which is the stride set above.
  d->fetchElements = {{0, 0, 0x2C23A5, 0, 0}, {0, 8, 0x1A23A6, 10, 0}};
  // Both stages share one constants object: the pixel pointer takes over the argument and the
  // vertex pointer is copied from it.
  d->vertexConstantsShared = d->pixelConstantsShared = std::move(constants);
  d->viewport = {0, 0, float(target.width), float(target.height), 0, 1};
  d->vertexShader = std::move(vertex);
  d->pixelShader = std::move(pixel);
  d->serial = serial;
  return d;
}

// The size goes in twice and both forms have to agree: packed into the fetch constant as size
// minus one, with the height from bit 13 up, and plain in the packet. For 64 x 32 the packed word
// is 63 | (31 << 13) = 0x3E03F. A width above 8192 would run into the height bits, and a zero size
// would wrap to all ones.
ResolvePacket ResolveToTexture(const SurfaceDesc& source, uint32_t page, uint32_t width, uint32_t height) {
  ResolvePacket resolve;
  resolve.source = source;
  resolve.destination_texture = 0x40000000u | page;
  resolve.destination_fetch = {2, page | 6, (width - 1) | ((height - 1) << 13), 0, 0, 1u << 9};
  resolve.destination_page = page;
  resolve.destination_width = width;
  resolve.destination_height = height;
  return resolve;
}

// `cmd` must be recording and outside a render pass. The pass is begun without clear values, so
// none of its attachments may have a clear load operation.
void RecordFullScreenDraw(const Context& context, VkCommandBuffer cmd, const TargetPass& pass, VkPipeline pipeline,
                          const std::function<void()>& bind) {
  const auto& d = context.dispatch;
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = pass.renderPass;
  begin.framebuffer = pass.framebuffer;
  begin.renderArea = {{0, 0}, {pass.width, pass.height}};
  d.vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // Called inside the pass with the pipeline already bound, so the callback may only record
  // commands that Vulkan allows within a render pass.
  bind();
  VkViewport viewport{0, 0, float(pass.width), float(pass.height), 0, 1};
  VkRect2D scissor{{0, 0}, {pass.width, pass.height}};
  d.vkCmdSetViewport(cmd, 0, 1, &viewport);
  d.vkCmdSetScissor(cmd, 0, 1, &scissor);
  const float blend[4] = {0, 0, 0, 0};
  d.vkCmdSetBlendConstants(cmd, blend);
  d.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
  d.vkCmdDraw(cmd, 3, 1, 0, 0);
  d.vkCmdEndRenderPass(cmd);
}

// Everything that can fail comes before the first command recorded here, so after a false return
// this function has begun no render pass in `cmd`. The packet's own vertex count is not used for
// the draw.
bool GameDrawParts::RecordDraw(VkCommandBuffer cmd, const DrawPacket& draw, const CompiledShader& vs, const CompiledShader& ps,
                               uint64_t serial, const std::function<void()>& streams) {
  Error error;
  DrawConstantBlock block;
  DescriptorRemap remap;
  BufferSlice constants;
  DrawDescriptorSets sets;
  // The second step runs only if the planning succeeded, so `error` holds the message of the step
  // that failed.
  if (!PlanDrawBindings(draw, block, remap, error, 3) || !resources.MapTransient(kDrawConstantBlockSize, constants, error)) {
    ADD_FAILURE() << error.message;
    return false;
  }
  // The block is written through the mapped pointer before the descriptor sets that refer to this
  // slice are made.
  std::memcpy(constants.pointer, block.bytes.data(), block.bytes.size());
  if (!descriptors.BindDrawDescriptors(remap, draw.fetchConstants, resources, serial, constants, sets, error)) {
    ADD_FAILURE() << error.message;
    return false;
  }
  // This supplies the render pass and framebuffer objects; the command that begins the pass is
  // recorded by `RecordFullScreenDraw`. The pipeline lookup needs the pass and is skipped without
  // one, so the one check of `pipeline` below covers both failures.
  auto pass = targets.BeginRenderPass(PlanAttachments(draw, error, 0), error, nullptr);
  auto pipeline = pass ? cache.GetDrawPipeline(draw, *pass, vs, ps, serial, error) : nullptr;
  if (!pipeline) {
    ADD_FAILURE() << error.message;
    return false;
  }
  RecordFullScreenDraw(context, cmd, *pass, pipeline->pipeline, [&] {
    // Sets 0 to 3 are bound together. Vulkan takes one dynamic offset for each dynamic descriptor
    // in them, in order of set and binding, so the count of 3 has to follow the set layouts if
    // these change.
    context.dispatch.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, cache.layout(), 0, 4, sets.sets.data(), 3,
                                             sets.dynamicOffsets.data());
    streams();
  });
  targets.MarkPassUse(*pass);
  return true;
}

// Stage 0 compiles as a vertex shader and any other value as a fragment shader. `inputs` is stored
// as given and not derived from the HLSL, so the caller keeps its locations and types in step with
// the source. If compilation fails, the test fails but the result is still a non-null shader with
// empty SPIR-V.
CompiledShader CompileGameShader(const std::string& hlsl, uint32_t stage, const std::string& entry, std::vector<ShaderInput> inputs,
                                 const std::vector<std::string>& extra) {
  static int counter = 0;
  const auto path = TestFolder("shader") / ("s" + std::to_string(counter++) + ".spv");
  std::string log;
  auto words = CompileHlsl(hlsl, stage == 0 ? "vert" : "frag", entry, "vulkan1.1", path, log, extra);
  EXPECT_FALSE(words.empty()) << log;
  // The words are in memory by now, so the whole folder can go.
  std::filesystem::remove_all(path.parent_path());
  auto shader = std::make_shared<ShaderResult>();
  shader->stage = stage;
  shader->abi = 1;
  shader->inputs = std::move(inputs);
  shader->spirv = std::move(words);
  return shader;
}

// Vertex ids 0, 1 and 2 give uv (0,0), (2,0) and (0,2), hence positions (-1,-1), (3,-1) and
// (-1,3), a triangle that covers the whole clip square. The depth is the x of the input at
// location 13, so a test chooses it through its vertex data.
CompiledShader FullScreenVertexShader() {
  return CompileGameShader(R"(
struct VSOut { float4 pos : SV_Position; };
VSOut VSMain([[vk::location(13)]] float4 t : TEXCOORD0, uint id : SV_VertexID) {
  VSOut o;
  float2 uv = float2((id << 1) & 2, id & 2);
  o.pos = float4(uv * 2.0 - 1.0, t.x, 1.0);
  return o;
}
)",
                           0, "VSMain", {{13, "float4"}});
}

// The colour becomes source text with six decimals, so 0.1 is written as 0.100000 and finer
// differences are lost. Any `targets` other than 1 gives a shader that writes the same colour to
// targets 0 and 1.
CompiledShader ConstantPixelShader(float r, float g, float b, float a, int targets) {
  const std::string value = "float4(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ", " +
                            std::to_string(a) + ")";
  if (targets == 1) return CompileGameShader("float4 PSMain() : SV_Target0 { return " + value + "; }\n", 1, "PSMain", {});
  return CompileGameShader("struct Out { float4 a : SV_Target0; float4 b : SV_Target1; };\n"
                           "Out PSMain() { Out o; o.a = " + value + "; o.b = " + value + "; return o; }\n",
                           1, "PSMain", {});
}

namespace {

// Works on a copy, so the shader passed in keeps its own outputs; the SPIR-V itself is unchanged.
// `compiled` must not be null. A module that spirv-val rejects fails the test but is still
// returned.
CompiledShader Validated(CompiledShader compiled, std::vector<ShaderInput> outputs) {
  auto shader = std::make_shared<ShaderResult>(*compiled);
  shader->outputs = std::move(outputs);
  const auto dir = TestFolder("spv");
  const auto path = dir / "m.spv";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before spirv-val opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(shader->spirv.data()), std::streamsize(shader->spirv.size() * 4));
  std::string log;
  EXPECT_EQ(RunProgram({"spirv-val", "--target-env", "vulkan1.1", path.string()}, log), 0) << log;
  std::filesystem::remove_all(dir);
  return shader;
}

}  // namespace

// `positionType` is put into both the HLSL and the input list, which keeps the two equal. Only x
// and y reach the position; the depth is fixed at 0.5 even for a float3.
CompiledShader InlineColourVertexShader(const std::string& positionType) {
  return Validated(CompileGameShader(R"(
struct VSOut { float4 pos : SV_Position; [[vk::location(0)]] float4 colour : TEXCOORD0; };
VSOut VSMain([[vk::location(0)]] )" + positionType + R"( pos : POSITION, [[vk::location(11)]] float4 colour : COLOR0) {
  VSOut o;
  o.pos = float4(pos.xy, 0.5, 1.0);
  o.colour = colour;
  return o;
}
)",
                                     0, "VSMain", {{0, positionType}, {11, "float4"}}),
                   {{0, "float4"}});
}

namespace {

// One source serves both instanced shaders: the macros given at compile time choose the variant of
// the included header, which is found through the `-I` folder. The first argument of the fetch
// selects the position with 0 and the colour with 160.
constexpr const char* kInstancedColourSource = R"(
#include "shader_common.h"
struct VSOut { float4 pos : SV_Position; [[vk::location(0)]] float4 colour : TEXCOORD0; };
VSOut main(uint id : SV_VertexID) {
  VSOut o;
  const float index = float(id);
  o.pos = float4(kxVertexFetch(0, index, false).xy, 0.5, 1.0);
  o.colour = kxVertexFetch(160, index, false);
  return o;
}
)";

}  // namespace

CompiledShader InstancedColourVertexShader(const std::filesystem::path& headerFolder) {
  return Validated(CompileGameShader(kInstancedColourSource, 0, "main", {},
                                     {"-D__spirv__", "-DKX_VULKAN_BUFFERS", "-DKX_VULKAN_DRAW_BLOCK", "-I" + headerFolder.string()}),
                   {{0, "float4"}});
}

// Does not go through `CompileGameShader`, because the module must stay on disk for the Python
// step and the result carries ABI 2. The order is compile, rewrite the file in place, read it
// back, then validate the rewritten module.
CompiledShader GlobalInstancedColourVertexShader(const std::filesystem::path& headerFolder,
                                                 const std::filesystem::path& script, const std::string& python) {
  const auto dir = TestFolder("global_shader");
  const auto path = dir / "vs.spv";
  std::string log;
  const auto compiled = CompileHlsl(kInstancedColourSource, "vert", "main", "vulkan1.1", path, log,
                                    {"-D__spirv__", "-DKX_VULKAN_BUFFERS", "-DKX_VULKAN_GLOBAL_HEAP", "-I" + headerFolder.string()});
  EXPECT_FALSE(compiled.empty()) << log;
  // With `-c` the arguments start at `sys.argv[1]`: first the folder of `script`, from which the
  // module is imported by its name, then the SPIR-V file. The file is read in full before it is
  // opened for writing, which truncates it.
  const char* rewrite =
      "import sys; sys.path.insert(0, sys.argv[1]); import runtime_vulkan_shader as s; "
      "data = open(sys.argv[2], 'rb').read(); open(sys.argv[2], 'wb').write(s.heap_buffers_to_storage(data))";
  // `-B` keeps Python from writing bytecode files beside the script.
  EXPECT_EQ(RunProgram({python, "-B", "-c", rewrite, script.parent_path().string(), path.string()}, log), 0) << log;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(dir);
  auto shader = std::make_shared<ShaderResult>();
  shader->stage = 0;
  shader->abi = 2;
  // SPIR-V consists of 32-bit words, so the byte count is divided by 4 and the copy below uses the
  // rounded size.
  shader->spirv.resize(bytes.size() / 4);
  std::memcpy(shader->spirv.data(), bytes.data(), shader->spirv.size() * 4);
  return Validated(shader, {{0, "float4"}});
}

// Reads location 0 as a float4, which is what the colour vertex shaders above write there.
CompiledShader InlineColourPixelShader(bool addConstant) {
  const std::string source = addConstant ? R"(
[[vk::binding(1, 0)]] StructuredBuffer<float4> PixelConstants;
float4 PSMain([[vk::location(0)]] float4 colour : TEXCOORD0) : SV_Target0 { return colour + PixelConstants[0]; }
)"
                                         : R"(
float4 PSMain([[vk::location(0)]] float4 colour : TEXCOORD0) : SV_Target0 { return colour; }
)";
  return Validated(CompileGameShader(source, 1, "PSMain", {{0, "float4"}}), {});
}

// `trackedAspect` and `aspect` differ for a combined depth and stencil image: the layout change
// covers both aspects, while a buffer copy may name only one. The image is left in the transfer
// source state, which the tracker knows, so its next use has to go through the tracker too.
std::vector<uint8_t> ReadImage(TestDevice& device, ResourceStore& store, ImageTracker& tracker, VkImage image, uint32_t trackedAspect,
                               VkImageAspectFlags aspect, uint32_t width, uint32_t height, uint32_t bytesPerTexel, uint64_t serial) {
  Error error;
  VkCommandBuffer cmd = device.Begin();
  EXPECT_TRUE(store.BeginSubmission(cmd, serial, error)) << error.message;
  // The copy region leaves the row length at zero, which means tightly packed rows: 16 x 16 texels
  // of 4 bytes need 1024 bytes.
  auto readback = store.CreateReadbackBuffer(uint64_t(width) * height * bytesPerTexel, error);
  VkImageSubresourceRange range{trackedAspect, 0, 1, 0, 1};
  EXPECT_TRUE(tracker.Transition(cmd, image, range, TransferSourceState(), error)) << error.message;
  const auto& d = device.context().dispatch;
  VkBufferImageCopy region{};
  region.imageSubresource = {aspect, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  d.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &region);
  // Waiting for the submission alone does not make the copied bytes visible to the CPU; this
  // barrier to the host stage does.
  VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr, 0, nullptr);
  device.SubmitAndWait();
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(store.ReadBack(readback, bytes, error)) << error.message;
  store.Retire(serial);
  return bytes;
}

// The bytes come back mip after mip, and within a mip layer after layer or slice after slice,
// without padding. The depth is not halved per mip, so a volume passed here has one mip.
std::vector<uint8_t> ReadSampledTexture(TestDevice& device, ResourceStore& store, const TextureResource& texture,
                                        uint32_t blockBytes, uint32_t block, uint64_t serial) {
  Error error;
  std::vector<VkBufferImageCopy> regions;
  uint64_t size = 0;
  for (uint32_t mip = 0; mip < texture.mips; ++mip) {
    const uint32_t w = std::max(1u, texture.width >> mip), h = std::max(1u, texture.height >> mip);
    VkBufferImageCopy r{};
    r.bufferOffset = size;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, texture.layers};
    r.imageExtent = {w, h, texture.depth};
    regions.push_back(r);
    // Partial blocks count as whole ones. An 8 x 8 texture of 4 x 4 blocks with 8 bytes each takes
    // 32 bytes for mip 0 and 8 for mip 1, which therefore starts at offset 32.
    size += uint64_t((w + block - 1) / block) * ((h + block - 1) / block) * blockBytes * texture.layers * texture.depth;
  }
  VkCommandBuffer cmd = device.Begin();
  EXPECT_TRUE(store.BeginSubmission(cmd, serial, error)) << error.message;
  auto readback = store.CreateReadbackBuffer(size, error);
  EXPECT_TRUE(readback) << error.message;
  const auto& d = device.context().dispatch;
  // No tracker is involved here, so the old layout is stated outright; a texture in another layout
  // would break this barrier.
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = texture.image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, texture.mips, 0, texture.layers};
  d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &b);
  d.vkCmdCopyImageToBuffer(cmd, texture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, uint32_t(regions.size()),
                           regions.data());
  // The same barrier turned round puts the texture back into the layout it came in, so later draws
  // and updates find it as before.
  std::swap(b.oldLayout, b.newLayout);
  b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &b);
  VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  d.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr, 0, nullptr);
  device.SubmitAndWait();
  // The wait above has finished the submission. The local pointer keeps the readback buffer alive
  // past the retirement.
  store.Retire(serial);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(store.ReadBack(readback, bytes, error)) << error.message;
  return bytes;
}

}  // namespace aerolith::graphics::vulkan::testing
