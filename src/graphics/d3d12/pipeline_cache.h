// The emulation path's owner of guest shaders and host graphics pipelines: shaders by microcode content key, their
// translations, one pipeline per distinct 64-byte description created at once or on creation threads, and the two
// persistent stores that carry shaders and descriptions over to the next run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/string_buffer.h"
#include "cvar/flag_definition.h"
#include "graphics/d3d12/shader.h"
#include "graphics/pipeline/shader/pipeline_description.h"
#include "graphics/pipeline/shader/pipeline_store.h"
#include "graphics/pipeline/shader/translator.h"

ZIV_DECLARE_FLAG_BOOL(d3d12_dxbc_disasm);
ZIV_DECLARE_FLAG_BOOL(d3d12_dxbc_disasm_dxilconv);
ZIV_DECLARE_FLAG_INT32(d3d12_pipeline_creation_threads);
ZIV_DECLARE_FLAG_BOOL(d3d12_tessellation_wireframe);

struct ID3D12PipelineState;
struct ID3D12RootSignature;

namespace ziv::graphics::d3d12 {

struct PipelineRuntimeDescription {
  ID3D12RootSignature* root_signature = nullptr;
  Shader::Translation* vertex_shader = nullptr;
  Shader::Translation* pixel_shader = nullptr;  // null: no pixel shader
  const std::vector<uint32_t>* geometry_shader = nullptr;
  PipelineDescription description;
};

// What the cache needs of the command processor, of the translator and of Direct3D 12.
class PipelineCacheHost {
 public:
  virtual ~PipelineCacheHost() = default;
  // The command processor's root signature for the shaders (null when it cannot make one). The cache calls it from
  // the command thread and the creation threads, one at a time.
  virtual ID3D12RootSignature* GetRootSignature(const D3D12Shader* vertex_shader, const D3D12Shader* pixel_shader,
                                                bool tessellated) = 0;
  // A state object for the description, null on failure; reentrant (called from several threads).
  virtual ID3D12PipelineState* CreateD3D12Pipeline(const PipelineRuntimeDescription& description) = 0;
  virtual void ReleasePipeline(ID3D12PipelineState* state) {}
  // A translator of the host shader language; the cache owns one and each store translation thread another.
  virtual std::unique_ptr<ShaderTranslator> CreateTranslator() = 0;
  virtual uint32_t GetLogicalProcessorCount() { return std::thread::hardware_concurrency(); }
};

// The render-target cache's fixed choices on the host render-target path.
struct PipelineDepthConversion {
  bool float24_round = false;
  bool float24_convert_in_pixel_shader = false;
};

class PipelineCache {
 public:
  class Pipeline;
  using DepthConversion = PipelineDepthConversion;

  PipelineCache(PipelineCacheHost& host, bool bindless, bool edram_rov_used, bool async_shader_compilation,
                PipelineDepthConversion depth_conversion = PipelineDepthConversion());
  ~PipelineCache();
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;

  bool Initialize();
  void Shutdown();

  void InitializeShaderStorage(const std::filesystem::path& storage_root, uint32_t title_id, bool blocking);
  void ShutdownShaderStorage();

  // The shader with this microcode and type, made on first sight (the guest words are big-endian). A vertex and a
  // pixel shader with the same words are two objects, each analysed as what it is.
  D3D12Shader* LoadShader(ShaderType type, const uint32_t* guest_words, uint32_t dword_count);

  // Finds or makes the pipeline of the description (its fixed-function fields filled; the shader fields are set
  // here). False when the shaders cannot be translated or no root signature exists; otherwise the pipeline, whose
  // state may still be in creation (draw only when GetState gives one).
  bool ConfigurePipeline(Shader::Translation* vertex_shader, Shader::Translation* pixel_shader,
                         const PipelineDescription& fixed_function_state, bool tessellated, Pipeline** pipeline_out);

  // The 64-bit modifications of the current draw's shaders.
  uint64_t GetVertexShaderModification(const Shader& shader, uint32_t host_vertex_shader_kind, uint32_t interpolator_mask,
                                       const PipelineRegisters& regs) const;
  uint64_t GetPixelShaderModification(const Shader& shader, uint32_t interpolator_mask, uint32_t param_gen_interpolator,
                                      uint32_t normalized_depth_control, const PipelineRegisters& regs) const;

  // The whole per-draw step: the description from the registers and the draw's inputs, then the pipeline.
  bool ConfigurePipeline(Shader::Translation* vertex_shader, Shader::Translation* pixel_shader,
                         const PipelineRegisters& regs, const PipelineDrawInputs& draw, Pipeline** pipeline_out);

  // The state object and root signature of a pipeline, published together by whichever thread created it; both
  // null while it is being created or when creation failed.
  static std::pair<ID3D12PipelineState*, ID3D12RootSignature*> GetState(const Pipeline* pipeline);
  // Where the published state object stays for the pipeline's life, for a set recorded by handle; null while it
  // is being created or when creation failed.
  static ID3D12PipelineState* const* GetStateSlot(const Pipeline* pipeline);
  // True while a creation thread has not yet published the pipeline (as opposed to having failed to create it).
  static bool IsCreationPending(const Pipeline* pipeline);

  void EndSubmission();
  bool IsCreatingPipelines();

  bool TranslateAnalyzedShader(ShaderTranslator& translator, Shader::Translation& translation);

  // The expansion geometry shader of the key, generated on first use and kept as long as the cache.
  const std::vector<uint32_t>* GetOrCreateGeometryShader(GeometryShaderKey key);

  size_t shader_count() const { return shaders_.size(); }
  size_t pipeline_count() const { return pipelines_.size(); }
  size_t creation_thread_count() const { return creation_threads_.size(); }

 private:
  struct ShaderKey {
    uint64_t hash;
    ShaderType type;
    bool operator==(const ShaderKey& other) const { return hash == other.hash && type == other.type; }
  };
  struct ShaderKeyHash {
    size_t operator()(const ShaderKey& key) const { return size_t(key.hash) ^ size_t(key.type); }
  };

  bool TranslateShaderOnCommandThread(Shader::Translation& translation, const char* failure_message);
  void QueueShaderForStorage(D3D12Shader& shader);  // under the translation lock
  bool TranslateQueued(Shader::Translation& translation, const char* kind);
  void SetUpBindingLayouts(D3D12Shader& shader);
  static uint8_t Priority(const PipelineDescription& description, const Shader* pixel_shader);
  void CreateQueuedPipeline(Pipeline& pipeline);
  void CreateQueuedPipelinesOnThisThread();
  void CreationThread(size_t index);
  void PublishState(Pipeline& pipeline, ID3D12PipelineState* state, ID3D12RootSignature* root_signature);
  ID3D12RootSignature* GetRootSignature(const D3D12Shader* vertex_shader, const D3D12Shader* pixel_shader,
                                        bool tessellated);
  void StartCreationThreads(size_t count);
  // Creates what is queued on this thread and waits until no creation thread holds a pipeline.
  void FinishQueuedCreation();

  PipelineCacheHost& host_;
  bool bindless_;
  bool edram_rov_used_;
  bool async_shader_compilation_;
  DepthConversion depth_conversion_;
  string::StringBuffer ucode_disasm_buffer_;
  std::unique_ptr<ShaderTranslator> translator_;
  // Serialises every analysis and translation made for the command processor thread and for queued creation.
  std::mutex translation_mutex_;

  std::unordered_map<ShaderKey, std::unique_ptr<D3D12Shader>, ShaderKeyHash> shaders_;

  std::mutex layouts_mutex_;
  std::vector<DxbcShader::TextureBinding> texture_binding_layouts_;
  struct LayoutEntry {
    uint64_t uid;
    size_t first;
    size_t count;
  };
  std::multimap<uint64_t, LayoutEntry> texture_binding_layout_map_;
  std::vector<uint32_t> bindless_sampler_layouts_;
  std::multimap<uint64_t, LayoutEntry> bindless_sampler_layout_map_;

  std::map<uint32_t, std::vector<uint32_t>> geometry_shaders_;  // command thread only
  std::unordered_multimap<uint64_t, std::unique_ptr<Pipeline>> pipelines_;
  Pipeline* current_pipeline_ = nullptr;

  // Stores.
  std::filesystem::path storage_root_;
  uint32_t title_id_ = 0;
  std::unique_ptr<pipeline_store::StdioStoreFile> shader_store_;
  uint32_t shader_storage_index_ = 0;
  // Set by creation threads too.
  std::atomic<bool> shader_store_flush_needed_{false};
  std::unique_ptr<pipeline_store::StdioStoreFile> pipeline_store_;
  std::atomic<bool> pipeline_store_flush_needed_{false};
  std::unique_ptr<pipeline_store::StoreWriter> store_writer_;

  std::mutex root_signature_mutex_;

  // Creation.
  std::mutex creation_mutex_;
  std::condition_variable creation_cv_;
  std::vector<Pipeline*> creation_queue_;  // a max-heap on priority
  uint64_t creation_threads_busy_ = 0;
  bool creation_completion_set_ = true;  // the completion event (manual reset, created set)
  std::condition_variable creation_completion_cv_;
  bool creation_threads_idle_signal_ = false;
  int64_t creation_threads_shutdown_from_ = -1;
  std::vector<std::thread> creation_threads_;
};

}  // namespace ziv::graphics::d3d12
