// Packet replay CPU time per draw on lavapipe: inline triangle packets through GameRenderer::RecordPacket (shader
// lookup, pass, bindings, pipeline memo, streams, state filter, draw), 256 draws a frame, recording only (the frame
// is submitted outside the timing). Each inline draw uploads its vertices as a transient buffer, which the per-draw
// layout also binds as a storage buffer: the draw writes a stream set of its own, its texture and sampler sets come
// from the cache (stream sets are written again once their submission has retired). Arg 1 runs with the profile switch on and splits the time per draw over the replay's buckets
// (steady-clock time). Baseline: the same draw recorded straight into the command buffer with the pipeline and
// vertex buffer the replay made: the driver's own cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "graphics/vulkan/game_renderer.h"
#include "native_renderer/shaders/shader_registry.h"
#include "render_test_support.h"

#include "allocation_counter.h"

namespace aerolith::graphics::vulkan {
namespace {

constexpr uint32_t kDrawsPerFrame = 256;

struct ReplayScene {
  testing::TestDevice device{{.validation = false}};  // the driver's own cost only
  CompiledShader vs = testing::InlineColourVertexShader("float2");
  CompiledShader ps = testing::InlineColourPixelShader(false);
  std::shared_ptr<guest::ShaderCapture> vertex = std::make_shared<guest::ShaderCapture>();
  std::shared_ptr<guest::ShaderCapture> pixel = std::make_shared<guest::ShaderCapture>();
  std::unique_ptr<GameRenderer> renderer;
  std::vector<DrawPacketOwner> draws;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  uint64_t frame = 0;
  bool ok = false;

  ReplayScene() {
    if (!device.ok()) return;
    vertex->key = 1;
    vertex->vertex = 1;
    pixel->key = 2;
    renderer = std::make_unique<GameRenderer>(
        device.context(),
        [this](const guest::ShaderCapture& capture) {
          return ShaderStoreResult{1, capture.vertex ? vs : ps, {}};
        },
        nullptr, AliasOptions{});
    Error error;
    if (!renderer->Initialize({}, error, false)) return;
    const float vertices[3][6] = {{-1, -1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
    auto constants = std::make_shared<ShaderConstants>();
    for (uint32_t i = 0; i < kDrawsPerFrame; ++i) {
      auto d = testing::InlineDraw({0x3000, 0, 256, 256, 0, 0, 0, 64, 0}, std::span(&vertices[0][0], 18), constants,
                                   vertex, pixel, i + 1);
      draws.push_back(std::move(d));
    }
    ok = true;
  }
  // Opens the next frame on a fresh command buffer (the previous one submitted and waited).
  bool Begin() {
    Error error;
    cmd = device.Begin();
    return renderer->BeginFrame(cmd, ++frame, error, VK_NULL_HANDLE);
  }
  void End() {
    renderer->EndFrame();
    device.SubmitAndWait();
    renderer->Retire(frame);
  }
};

ReplayScene& TheScene() {
  static ReplayScene* scene = new ReplayScene();  // outlives the benchmarks; the process ends with it
  return *scene;
}

// Arg 1: with the profile switch on, the time per draw split over the replay's buckets.
void BM_ReplayDrawPackets(benchmark::State& state) {
  ReplayScene& scene = TheScene();
  if (!scene.ok) return state.SkipWithError("no software device");
  scene.renderer->profile = state.range(0) != 0;
  for (int warm = 0; warm < 2; ++warm) {  // caches, arenas and pipeline exist
    scene.Begin();
    Error error;
    for (const auto& d : scene.draws) scene.renderer->RecordPacket(d, scene.cmd, error);
    scene.End();
  }
  uint64_t draws = 0, allocations = 0;
  size_t next = 0;
  scene.Begin();
  for (auto _ : state) {
    Error error;
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    if (!scene.renderer->RecordPacket(scene.draws[next], scene.cmd, error)) {
      state.SkipWithError(error.message.c_str());
      break;
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++draws;
    if (++next == kDrawsPerFrame) {
      next = 0;
      state.PauseTiming();
      scene.End();
      scene.Begin();
      state.ResumeTiming();
    }
  }
  scene.End();
  state.counters["ns/draw"] = benchmark::Counter(double(draws), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/draw"] = double(allocations) / double(std::max<uint64_t>(draws, 1));
  if (scene.renderer->profile) {
    static constexpr const char* kNames[kReplayBucketCount] = {"uploads", "targets", "textures", "bindings", "descriptors",
                                                               "pipeline", "commands", "resolves", "clears"};
    const ReplayProfile& p = scene.renderer->profiled;
    for (uint32_t b = 0; b < kBucketResolves; ++b) {
      state.counters[std::string("ns_") + kNames[b]] = double(p.ns[b]) / double(std::max<uint64_t>(p.draws, 1));
    }
    scene.renderer->profiled = {};
    scene.renderer->profile = false;
  }
}
BENCHMARK(BM_ReplayDrawPackets)->Arg(0)->Arg(1);

// The baseline: the draw's commands recorded directly (render pass, pipeline, vertex buffers, dynamic state, draw)
// with the objects the replay made for it.
void BM_BaselineRecordTheSameDraw(benchmark::State& state) {
  ReplayScene& scene = TheScene();
  if (!scene.ok) return state.SkipWithError("no software device");
  scene.Begin();
  Error error;
  scene.renderer->RecordPacket(scene.draws[0], scene.cmd, error);
  scene.End();
  auto target = scene.renderer->targets().FindSurfaceTarget(scene.draws[0]->colorTargets[0]);
  AttachmentPlan plan = PlanAttachments(*scene.draws[0], error, 0);
  scene.Begin();
  auto pass = scene.renderer->targets().BeginRenderPass(plan, error, nullptr);
  auto pipeline = scene.renderer->pipelines().GetDrawPipeline(*scene.draws[0], *pass, scene.vs, scene.ps, scene.frame, error);
  auto vertices = scene.renderer->resources().UploadTransient(0, scene.draws[0]->inlineVertexData, 0, error);
  if (!target || !pass || !pipeline || !vertices) return state.SkipWithError("baseline objects");
  const auto& d = scene.device.context().dispatch;
  uint64_t draws = 0;
  for (auto _ : state) {
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass->renderPass;
    begin.framebuffer = pass->framebuffer;
    begin.renderArea = {{0, 0}, {pass->width, pass->height}};
    d.vkCmdBeginRenderPass(scene.cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    d.vkCmdBindPipeline(scene.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
    VkDeviceSize offset = vertices->offset;
    d.vkCmdBindVertexBuffers(scene.cmd, 0, 1, &vertices->buffer, &offset);
    const VkViewport viewport{0, 0, 256, 256, 0, 1};
    const VkRect2D scissor{{0, 0}, {256, 256}};
    d.vkCmdSetViewport(scene.cmd, 0, 1, &viewport);
    d.vkCmdSetScissor(scene.cmd, 0, 1, &scissor);
    d.vkCmdDraw(scene.cmd, 3, 1, 0, 0);
    d.vkCmdEndRenderPass(scene.cmd);
    if (++draws % kDrawsPerFrame == 0) {
      state.PauseTiming();
      scene.renderer->EndFrame();
      scene.device.SubmitAndWait();
      scene.Begin();
      state.ResumeTiming();
    }
  }
  scene.End();
  state.counters["ns/draw"] = benchmark::Counter(double(draws), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BaselineRecordTheSameDraw);

}  // namespace
}  // namespace aerolith::graphics::vulkan
