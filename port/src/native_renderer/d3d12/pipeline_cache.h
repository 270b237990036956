// Interim: the pipeline cache of the translated game shaders, built only as far as the renderer's start uses it
// (start the precompile, wait for it, stop it). The shader registry and the recorded pipeline file that feed the
// real cache belong to the native shaders subsystem, which this build does not have; until then the precompile
// works through the list of pipelines its options name (none at the renderer's start).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

// Pipelines created at draw time outside the pipeline cache, process-wide (read by the benchmark's route audit).
void NotePsoRuntimeCreate();
uint64_t PsoRuntimeCreates();
// Post-vertex capture pipelines created at draw time, process-wide.
void NotePostVertexPsoCreate();
uint64_t PostVertexPsoCreates();

class PipelineCache {
 public:
  // The bytecode of a translated shader by its key; empty when there is none.
  using ShaderBytecode = std::function<std::span<const uint8_t>(uint64_t key)>;
  // The semantic name of a vertex declaration usage.
  using SemanticName = std::function<const char*(uint32_t usage)>;
  struct Entry {
    uint64_t vertex_shader = 0;
    uint64_t pixel_shader = 0;
    DXGI_FORMAT target = DXGI_FORMAT_R8G8B8A8_UNORM;
  };
  struct Options {
    std::vector<Entry> precompile;
  };
  struct Counts {
    uint32_t made = 0;
    uint32_t failed = 0;   // the device refused the pipeline
    uint32_t missing = 0;  // a shader's bytecode was not found
  };

  PipelineCache() = default;  // starts nothing
  ~PipelineCache();           // stops the precompile between two pipelines and joins it
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;

  // Starts the precompile on its own thread; false (nothing started) when already started or without a device or
  // root signature.
  bool Start(ID3D12Device* device, ID3D12RootSignature* root_signature, ShaderBytecode bytecode,
             SemanticName semantic_name, uint32_t sample_count, bool alpha_to_coverage, const Options* options);
  // True when the precompile finished within `milliseconds` (at once when it never started); its thread is then
  // joined.
  bool WaitForPrecompile(uint32_t milliseconds) const;

  Counts counts() const;
  size_t size() const;

 private:
  void Precompile(std::vector<Entry> entries);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> root_signature_;
  ShaderBytecode bytecode_;
  SemanticName semantic_name_;
  uint32_t sample_count_ = 1;
  bool alpha_to_coverage_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable done_cv_;
  bool started_ = false;
  bool done_ = true;
  bool stopping_ = false;
  Counts counts_;
  std::vector<Microsoft::WRL::ComPtr<ID3D12PipelineState>> pipelines_;
  mutable std::mutex join_mutex_;  // the waiter and the destructor both reap the thread
  mutable std::thread thread_;
};

}  // namespace aerolith::native
