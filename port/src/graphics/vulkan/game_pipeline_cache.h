// Every graphics pipeline of the game's translated shaders: layout, driver cache, description map, the memo of
// the previous draw, prewarm from the description seed and the checkpoints of both cache files.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graphics/vulkan/keep_alive.h"
#include "graphics/vulkan/pipeline_description.h"
#include "graphics/vulkan/shader_result.h"

namespace aerolith::graphics::vulkan {

// The map, the memo and the callers hold a pipeline through shared_ptr, so it lives until the last
// of them lets go.
struct GamePipeline {
  const Context* context = nullptr;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::vector<uint64_t> words;
  uint64_t lastUsedSerial = 0;
  ~GamePipeline();
};

struct ShaderPairEntry {
  CompiledShader vertex, pixel;
  uint64_t vertexHash = 0, pixelHash = 0;
};

// Plain integers that belong to one cache, unlike the atomic counters below, so they must not be
// changed from two threads at once.
struct GamePipelineCounters {
  uint64_t plans = 0, memoHits = 0, created = 0, attempts = 0, failures = 0, mapHits = 0, prewarmed = 0, prewarmFailures = 0,
           prewarmDeferred = 0;
};

// Process-wide counters, shared with the renderer's other pipeline creators.
struct PipelineAuditCounters {
  std::atomic<uint64_t> runtimeAttempts{0}, runtimeFailures{0}, startupAttempts{0}, startupFailures{0}, pipelineHits{0},
      descriptionMisses{0};
};
PipelineAuditCounters& GetPipelineAuditCounters();

// Two flags let a caller tell a pipeline that was tried and failed from one that was not tried.
struct PrewarmResult {
  bool ready = false;
  bool attempted = false;
};

// The SPIR-V entry point of a vertex (stage 0) or pixel (stage 1) module.
bool ReflectEntryPoint(std::span<const uint32_t> words, uint32_t stage, std::string& name, Error& error);

class GamePipelineCache {
 public:
  explicit GamePipelineCache(Context& context);
  GamePipelineCache(const GamePipelineCache&) = delete;
  GamePipelineCache& operator=(const GamePipelineCache&) = delete;
  ~GamePipelineCache();

  // Must succeed before any draw, because layout_ starts as a null handle and the renderer binds
  // its descriptor sets with it. The renderer passes abi 1 with the per-draw set layouts and abi 2
  // with the single global layout, each with its own cache path.
  bool Open(std::span<const VkDescriptorSetLayout> setLayouts, const std::filesystem::path& cachePath, Error& error, uint32_t abi);
  bool MergeEmbeddedSeed(std::span<const uint8_t> bytes, Error& error);
  bool Prewarm(ShaderStore& store, Error& error);
  PrewarmResult PrewarmFixedPipeline(const DrawPacket& state, VkFormat colorFormat, const ShaderResult& vs, const ShaderResult* ps,
                                     Error& error);
  std::shared_ptr<GamePipeline> GetFixedPipeline(const DrawPacket& state, TargetPass& pass, const ShaderResult& vs,
                                                 const ShaderResult* ps, uint64_t serial, Error& error);
  // ps may be empty, since the renderer also calls this for draws without a pixel shader. serial
  // is the submission being recorded. A null result is a failure, and the renderer then appends
  // shader keys and formats to the error.
  std::shared_ptr<GamePipeline> GetDrawPipeline(const DrawPacket& draw, TargetPass& pass, const CompiledShader& vs,
                                                const CompiledShader& ps, uint64_t serial, Error& error);
  bool WriteCheckpoint(Error& error);
  // Only the keep-alive list is touched: a pipeline that pipelines_ or the memo still holds stays
  // alive.
  void Retire(uint64_t completedSerial) { keepAlive_.Retire(completedSerial); }

  const GamePipelineCounters& counters() const { return counters_; }
  const std::vector<std::vector<uint64_t>>& seed() const { return seed_; }
  bool seedPersistent() const { return seedPersistent_; }
  bool checkpointPending() const { return checkpointPending_; }
  VkPipelineLayout layout() const { return layout_; }
  size_t pipelineCount() const { return pipelines_.size(); }

 private:
  // The state that picked the previous pipeline, next to that pipeline. A draw that agrees with it
  // can skip the map. State that affects a pipeline has to be compared here too, or a draw that
  // changes only that state would get the old pipeline.
  struct Memo {
    CompiledShader vs, ps;
    uint32_t primitiveType = 0;
    uint8_t indexed = 0, inlineVertices = 0, primitiveReset = 0;
    uint32_t inlineStride = 0;
    uint32_t depthControl = 0, blendControl = 0, modeControl = 0, colorMask = 0, stencilRefMask = 0;
    int32_t biasUnits = 0;
    float biasSlope = 0;
    uint32_t colorSlotCount = 0;
    std::array<VkFormat, 4> colorFormats{};
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    std::vector<FetchElement> fetchElements;
    std::vector<std::pair<uint32_t, uint32_t>> streams;
    std::shared_ptr<GamePipeline> pipeline;
  };
  bool MemoMatches(const DrawPacket& d, const TargetPass& pass, const CompiledShader& vs, const CompiledShader& ps) const;
  bool CheckGameShaders(const ShaderResult& vs, const ShaderResult* ps, Error& error) const;
  std::shared_ptr<GamePipeline> FindOrCreate(const DrawPacket& draw, TargetPass& pass, const ShaderResult& vs, const ShaderResult* ps,
                                             uint64_t vsHash, uint64_t psHash, uint64_t serial, Error& error);
  std::shared_ptr<GamePipeline> Create(GamePipelineDescription& description, const TargetPass& pass, const ShaderResult& vs,
                                       const ShaderResult* ps, uint64_t serial, bool prewarm, Error& error);
  bool MakePrewarmRenderPass(TargetPass& pass, Error& error) const;
  void Hold(const std::shared_ptr<GamePipeline>& pipeline, uint64_t serial);

  std::map<std::pair<const ShaderResult*, const ShaderResult*>, ShaderPairEntry> pairs_;
  Context& context_;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipelineCache cache_ = VK_NULL_HANDLE;
  uint32_t abi_ = 1;
  std::filesystem::path cachePath_, seedPath_;
  // The key is the whole word vector and not a hash of it, so two different descriptions cannot
  // collide.
  std::map<std::vector<uint64_t>, std::shared_ptr<GamePipeline>> pipelines_;
  SubmissionKeepAlive keepAlive_;
  std::vector<std::vector<uint64_t>> seed_;
  bool seedPersistent_ = true;
  bool checkpointPending_ = false;
  Memo memo_;
  GamePipelineCounters counters_;
};

}  // namespace aerolith::graphics::vulkan
