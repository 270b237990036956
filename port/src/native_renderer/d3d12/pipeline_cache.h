// The native renderer's persistent pipeline cache: at start the recorded pipelines (the embedded base, then the
// local file aerolith_pipelines.bin) become a queue of distinct descriptions, with variants for the current
// multisampling settings, that background workers compile while the renderer waits; during play the draw path
// takes pipelines by key or by description and hands in the ones it had to create itself, which a writer thread
// appends to the local file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/pipeline_record_file.h"

namespace aerolith::native {

// Pipelines created at draw time outside the pipeline cache, and post-vertex capture pipelines created at draw
// time, process-wide (read by the benchmark's route audit).
void NotePsoRuntimeCreate();
uint64_t PsoRuntimeCreates();
void NotePostVertexPsoCreate();
uint64_t PostVertexPsoCreates();

// The Direct3D 9 vertex-declaration usage as a semantic name; codes above 13 give "TEXCOORD".
const char* DeclUsageName(uint8_t usage);

class PipelineCache {
 public:
  // Shader bytecode without compiling: true with bytes that stay valid for the process.
  using BytecodeFunction = std::function<bool(uint64_t key, bool vertex, const uint8_t** bytes, size_t* size)>;
  using VariantBytecodeFunction =
      std::function<bool(uint64_t key, uint32_t variant, const uint8_t** bytes, size_t* size)>;
  struct Counters {
    uint64_t ready = 0, attempted = 0, shader_missing = 0, driver_failed = 0;
    uint64_t key_hits = 0, desc_hits = 0, key_misses = 0, desc_misses = 0, unavailable = 0, waits = 0;
    uint64_t settings_variants = 0;
  };

  PipelineCache() = default;
  // Stops, joins the workers and the writer (which writes what was queued), and logs the totals.
  ~PipelineCache();
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;

  // Where Start reads and appends: by default the local file next to the program, and no embedded base (this
  // build ships none).
  void SetSources(std::filesystem::path local_path, std::span<const uint8_t> embedded_base);

  void Start(ID3D12Device* device, ID3D12RootSignature* root_signature, BytecodeFunction bytecode,
             SemanticNameFunction semantic_name, uint32_t msaa_samples, bool foliage,
             VariantBytecodeFunction variant_bytecode = {});
  // True when, within the time, nothing is pending any more, nothing failed and the cache is not stopping.
  bool WaitForPrecompile(uint32_t milliseconds) const;
  // 2 unavailable (failed, or stopping), 1 ready (`pipeline` holds it), 0 unknown or still pending. Never waits.
  uint8_t TryTake(uint64_t key, Microsoft::WRL::ComPtr<ID3D12PipelineState>& pipeline);
  // Wait while the key's pipeline is pending.
  bool Take(uint64_t key, Microsoft::WRL::ComPtr<ID3D12PipelineState>& pipeline);
  bool TakeByDesc(const PipelineRecord& record, Microsoft::WRL::ComPtr<ID3D12PipelineState>& pipeline);
  // Queues a pipeline the draw path created for appending, once per description.
  void Save(const PipelineRecord& record);
  // Puts a description in front of the rest of the queue.
  void RequestPrecompile(const PipelineRecord& record);

  Counters counters() const;
  size_t queue_size() const;

 private:
  void Alias(uint64_t key, uint64_t precompile_key);  // under the lock
  void AdvanceQueue();                                 // under the lock
  bool Resolve(uint64_t key, uint64_t& resolved) const;
  void Worker();
  void Writer();
  bool WaitWhilePending(std::unique_lock<std::mutex>& lock, uint64_t key);

  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  Microsoft::WRL::ComPtr<ID3D12RootSignature> root_signature_;
  BytecodeFunction bytecode_;
  VariantBytecodeFunction variant_bytecode_;
  SemanticNameFunction semantic_name_;
  std::filesystem::path source_path_;
  bool source_path_set_ = false;
  std::vector<uint8_t> embedded_base_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::condition_variable work_;
  std::condition_variable save_;
  std::filesystem::path local_path_;  // empty: appending is off
  std::vector<PipelineRecord> queue_;
  size_t queue_index_ = 0;
  std::unordered_map<uint64_t, uint64_t> descriptions_;  // description hash -> precompile key
  std::unordered_map<uint64_t, uint64_t> aliases_;       // record key -> precompile key
  std::unordered_set<uint64_t> conflicting_;
  std::unordered_set<uint64_t> persisted_;
  std::unordered_set<uint64_t> pending_, in_progress_, failed_, requested_;
  std::unordered_map<uint64_t, Microsoft::WRL::ComPtr<ID3D12PipelineState>> ready_;
  std::deque<PipelineRecord> requests_;
  std::vector<PipelineRecord> save_list_;
  std::atomic<bool> stopping_{false};
  bool summary_logged_ = false;
  Counters counters_;
  double driver_ms_ = 0;
  std::chrono::steady_clock::time_point start_time_;
  std::vector<std::thread> workers_;
  std::thread writer_;
};

}  // namespace aerolith::native
