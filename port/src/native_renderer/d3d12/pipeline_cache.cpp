#include "native_renderer/d3d12/pipeline_cache.h"

#include <atomic>
#include <chrono>

#include "base/logging.h"
#include "native_renderer/d3d12/draw_resources.h"

namespace aerolith::native {
namespace {
std::atomic<uint64_t> g_pso_runtime_creates{0};
}  // namespace

void NotePsoRuntimeCreate() { g_pso_runtime_creates.fetch_add(1); }
uint64_t PsoRuntimeCreates() { return g_pso_runtime_creates.load(); }

namespace {
std::atomic<uint64_t> g_post_vertex_pso_creates{0};
}  // namespace
void NotePostVertexPsoCreate() { g_post_vertex_pso_creates.fetch_add(1); }
uint64_t PostVertexPsoCreates() { return g_post_vertex_pso_creates.load(); }

PipelineCache::~PipelineCache() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool PipelineCache::Start(ID3D12Device* device, ID3D12RootSignature* root_signature, ShaderBytecode bytecode,
                          SemanticName semantic_name, uint32_t sample_count, bool alpha_to_coverage,
                          const Options* options) {
  std::lock_guard lock(mutex_);
  if (started_ || !device || !root_signature) return false;
  started_ = true;
  done_ = false;
  device_ = device;
  root_signature_ = root_signature;
  bytecode_ = std::move(bytecode);
  semantic_name_ = std::move(semantic_name);
  sample_count_ = sample_count ? sample_count : 1;
  alpha_to_coverage_ = alpha_to_coverage;
  std::vector<Entry> entries = options ? options->precompile : std::vector<Entry>{};
  thread_ = std::thread([this, entries = std::move(entries)]() mutable { Precompile(std::move(entries)); });
  return true;
}

void PipelineCache::Precompile(std::vector<Entry> entries) {
  Counts counts;
  for (const Entry& entry : entries) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    const std::span<const uint8_t> vs = bytecode_ ? bytecode_(entry.vertex_shader) : std::span<const uint8_t>{};
    const std::span<const uint8_t> ps = bytecode_ ? bytecode_(entry.pixel_shader) : std::span<const uint8_t>{};
    if (vs.empty() || ps.empty()) {
      ++counts.missing;
      continue;
    }
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
        FullScreenPipelineDesc(root_signature_.Get(), vs, ps, {entry.target}, sample_count_);
    desc.BlendState.AlphaToCoverageEnable = alpha_to_coverage_;
    Microsoft::WRL::ComPtr<ID3D12PipelineState> pipeline;
    if (FAILED(device_->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) {
      ++counts.failed;
      continue;
    }
    ++counts.made;
    std::lock_guard lock(mutex_);
    pipelines_.push_back(std::move(pipeline));
  }
  ZIV_INFO(ziv::log::core(), "native pipeline cache: precompiled {} pipelines ({} failed, {} without shaders)",
           counts.made, counts.failed, counts.missing);
  std::lock_guard lock(mutex_);
  counts_ = counts;
  done_ = true;
  done_cv_.notify_all();
}

bool PipelineCache::WaitForPrecompile(uint32_t milliseconds) const {
  {
    std::unique_lock lock(mutex_);
    if (!done_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done_; })) return false;
  }
  // A finished precompile's thread is reaped at once: the program may end by an immediate exit, where no
  // destructor would join it.
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

PipelineCache::Counts PipelineCache::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

size_t PipelineCache::size() const {
  std::lock_guard lock(mutex_);
  return pipelines_.size();
}

}  // namespace aerolith::native
