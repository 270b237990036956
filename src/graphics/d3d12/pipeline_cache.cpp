/*
 * Turns guest shaders and register state into D3D12 pipelines, keeps one per distinct description
 * and persists both shaders and descriptions per title. The command thread calls
 * ConfigurePipeline, which finds a pipeline or creates it, either at once or through a priority
 * queue served by the creation threads. A finished pipeline is published through an atomic
 * pointer, so its readers need no lock. EndSubmission flushes the stores and waits until the queue
 * is done. InitializeShaderStorage replaces the stores for a title and rebuilds its shaders and
 * pipelines from them. The maps of shaders and pipelines have no lock and rely on being changed by
 * the command thread alone.
 */
#include "graphics/d3d12/pipeline_cache.h"

#include <fmt/format.h>
#include <pthread.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <set>

#include "base/clock.h"
#include "graphics/flags.h"
#include "graphics/gpu_log.h"
#include "graphics/pipeline/shader/expansion_geometry_shader.h"

ZIV_DEFINE_FLAG_BOOL(d3d12_dxbc_disasm, false, "GPU/D3D12", "Dump DXBC disassembly");
ZIV_DEFINE_FLAG_BOOL(d3d12_dxbc_disasm_dxilconv, false, "GPU/D3D12", "Dump DXIL conversion disassembly");
// Initialize reads this. 0 creates no threads, so each pipeline is then made on the calling
// thread, even with asynchronous compilation on.
ZIV_DEFINE_FLAG_INT32(d3d12_pipeline_creation_threads, -1, "GPU/D3D12",
                      "Number of pipeline creation threads (-1 for auto)")
    .range(-1, 32)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
// Goes into the fixed-function description, so a changed value leads to different pipelines rather
// than altering cached ones.
ZIV_DEFINE_FLAG_BOOL(d3d12_tessellation_wireframe, false, "GPU/D3D12", "Render tessellation as wireframe");

namespace ziv::graphics::d3d12 {

// One pipeline per distinct description.
class PipelineCache::Pipeline {
 public:
  // A record with a null state means that creation failed, which differs from no record at all,
  // meaning that creation is still pending.
  struct State {
    ID3D12PipelineState* state;
    ID3D12RootSignature* root_signature;
  };

  explicit Pipeline(const PipelineRuntimeDescription& description) : description(description) {}
  // Frees only the record. The D3D12 state in it is released through the host by Shutdown, which
  // must run before the pipelines are destroyed.
  ~Pipeline() { delete published.load(std::memory_order_acquire); }

  // Not changed after the pipeline enters pipelines_, because lookups on the command thread
  // compare it while a creation thread may be reading it.
  PipelineRuntimeDescription description;
  // Translations still to be made before creation (queued creation only).
  Shader::Translation* pending_vertex_shader = nullptr;
  // Set for each asynchronous pipeline even if the pixel shader is translated already, since
  // CreateQueuedPipeline fetches the final root signature only when this is non-null.
  Shader::Translation* pending_pixel_shader = nullptr;
  uint8_t priority = 0;
  // Written once by the thread that created it, with its root signature in the same record, so that a reader sees
  // both or neither.
  std::atomic<const State*> published{nullptr};
};

PipelineCache::PipelineCache(PipelineCacheHost& host, bool bindless, bool edram_rov_used, bool async_shader_compilation,
                             DepthConversion depth_conversion)
    : host_(host),
      bindless_(bindless),
      edram_rov_used_(edram_rov_used),
      async_shader_compilation_(async_shader_compilation),
      depth_conversion_(depth_conversion),
      translator_(host.CreateTranslator()) {}

// Packs the draw state that changes the translated vertex shader into a key. Bits 0 to 21 and 30
// to 31 are rebuilt here; bits 22 to 29 and the upper half come from the translator's default.
uint64_t PipelineCache::GetVertexShaderModification(const Shader& shader, uint32_t host_vertex_shader_kind,
                                                    uint32_t interpolator_mask, const PipelineRegisters& regs) const {
  // A shader that indexes registers dynamically needs room for the larger of the programmed count
  // and its static use. A field of 9 with a static bound of 12 gives 12; with a bound of 4 it
  // gives 10.
  const uint32_t dynamic_count = shader.uses_register_dynamic_addressing()
                                     ? std::max((regs.sq_program_cntl & 0x3F) + 1, shader.register_static_address_bound())
                                     : 0;
  const uint64_t base = translator_->MakeDefaultVertexShaderModification(dynamic_count, host_vertex_shader_kind);
  const uint32_t clip = regs.pa_cl_clip_cntl;
  // At most six planes are counted, so the number fits bits 16 to 18, and it is 0 when bit 16 of
  // the register is set. Register value 0x20003 gives two planes and also sets bit 19, which adds
  // 0xA0000 to the key.
  const uint32_t clip_planes = (clip >> 16) & 1 ? 0 : uint32_t(std::popcount(clip & 0x3F));
  const uint32_t writes = shader.writes_point_size_edge_flag_kill_vertex();
  uint32_t low = (interpolator_mask & 0xFFFF) | clip_planes << 16;
  if (clip_planes) low |= ((clip >> 17) & 1) << 19;
  if (((writes >> 2) & 1) && !((clip >> 21) & 1)) low |= 1u << 20;
  if ((writes & 1) && (regs.vgt_draw_initiator & 0x3F) == 1) low |= 1u << 21;
  low |= uint32_t(base) & (0xFFu << 22);
  low |= ((clip >> 14) & 3) << 30;
  return (base & ~uint64_t(0xFFFFFFFF)) | low;
}

// Builds the pixel shader's key from the interpolators in use, how they are sampled, the
// parameter-generation slot and the depth mode. Draws that differ only in other state share one
// translation.
uint64_t PipelineCache::GetPixelShaderModification(const Shader& shader, uint32_t interpolator_mask,
                                                   uint32_t param_gen_interpolator, uint32_t normalized_depth_control,
                                                   const PipelineRegisters& regs) const {
  const uint32_t dynamic_count = shader.uses_register_dynamic_addressing()
                                     ? std::max(((regs.sq_program_cntl >> 8) & 0x3F) + 1, shader.register_static_address_bound())
                                     : 0;
  uint64_t modification = translator_->MakeDefaultPixelShaderModification(dynamic_count);
  uint32_t centroid = 0;
  // Without multisampling bits in the surface register the centroid mask stays 0, so the sampling
  // control registers cannot split the key into needless variants.
  if ((regs.rb_surface_info >> 16) & 3) {
    switch ((regs.sq_context_misc >> 2) & 3) {
      case 0: centroid = 0xFFFF; break;
      case 1: centroid = 0; break;
      default: centroid = (~regs.sq_interpolator_cntl) >> 16; break;
    }
  }
  // Centroid bits are kept only for interpolators in use. A mask of 0x7 with every interpolator at
  // centroid gives 0x00070007.
  const uint32_t low = (interpolator_mask & 0xFFFF) | ((interpolator_mask & centroid) & 0xFFFF) << 16;
  // Bits 0 to 37 of the default are cleared, so the fields below can be set with a plain OR.
  modification = (modification & ~uint64_t(0xFFFFFFFF) & ~(uint64_t(0x3F) << 32)) | low;
  // Values above 15 mean that no interpolator receives generated parameters. Slot 3 sets the upper
  // half's low bits to 7, and a primitive type of 1 adds bit 37, making them 0x27.
  if (param_gen_interpolator <= 15) {
    modification |= uint64_t(1) << 32 | uint64_t(param_gen_interpolator) << 33;
    if ((regs.vgt_draw_initiator & 0x3F) == 1) modification |= uint64_t(1) << 37;
  }
  // Bits 46 and 47 hold the depth mode. With ROV they keep the translator's default.
  if (!edram_rov_used_) {
    uint64_t mode;
    if (((normalized_depth_control >> 1) & 1) && depth_conversion_.float24_convert_in_pixel_shader &&
        ((regs.rb_depth_info >> 16) & 1)) {
      mode = depth_conversion_.float24_round ? 3 : 2;
    } else {
      const uint32_t color = regs.rb_colorcontrol;
      // A comparison function of 7 counts as no alpha test even when the test is enabled.
      const bool alpha_test = ((color >> 3) & 1) && (color & 7) != 7;
      const bool alpha_to_mask = (color >> 4) & 1;
      // Mode 1 is chosen only when the shader cannot discard, write depth or export memory, and
      // when alpha cannot affect coverage. Alpha matters only if the shader writes target 0.
      const bool early = !shader.kills_pixels() && !shader.writes_depth() && !shader.memexport_writes() &&
                         (!(shader.writes_color_targets() & 1) || (!alpha_to_mask && !alpha_test));
      mode = early ? 1 : 0;
    }
    modification = (modification & ~(uint64_t(3) << 46)) | mode << 46;
  }
  return modification;
}

bool PipelineCache::ConfigurePipeline(Shader::Translation* vertex_shader, Shader::Translation* pixel_shader,
                                      const PipelineRegisters& regs, const PipelineDrawInputs& draw,
                                      Pipeline** pipeline_out) {
  *pipeline_out = nullptr;
  PipelineDescription state;
  // Shader hashes and modifications are not part of this step; the overload below fills them in
  // before it looks for the pipeline.
  if (!BuildPipelineFixedFunctionState(regs, draw, pixel_shader != nullptr, edram_rov_used_,
                                       FLAGS_d3d12_tessellation_wireframe, state)) {
    return false;
  }
  return ConfigurePipeline(vertex_shader, pixel_shader, state,
                           IsTessellatedVertexShaderKind(draw.host_vertex_shader_kind), pipeline_out);
}

// If Shutdown has already been called, this second run finds no threads to join and no pipelines
// to release.
PipelineCache::~PipelineCache() { Shutdown(); }

bool PipelineCache::Initialize() {
  uint32_t processors = host_.GetLogicalProcessorCount();
  // A host that reports 0 processors is treated as having 6.
  if (!processors) processors = 6;
  const int32_t setting = FLAGS_d3d12_pipeline_creation_threads;
  size_t count = 0;
  if (setting < 0) {
    // Three quarters of the processors, but at least one: 8 give 6 threads, and 1 gives 1 rather
    // than 0.
    count = std::max<size_t>(1, size_t(processors) * 3 / 4);
  } else if (setting > 0) {
    count = std::min<size_t>(processors, size_t(setting));
  }
  {
    std::lock_guard lock(creation_mutex_);
    creation_completion_set_ = true;
    // CreationThread compares its index with this value as unsigned, so -1 becomes the largest
    // number and no thread exits. This must be reset before threads start, because Shutdown leaves
    // it at 0.
    creation_threads_shutdown_from_ = -1;
  }
  StartCreationThreads(count);
  return true;
}

void PipelineCache::StartCreationThreads(size_t count) {
  // Counting from the current size means that a repeated call only adds the threads still missing.
  for (size_t i = creation_threads_.size(); i < count; ++i) {
    creation_threads_.emplace_back([this, i] {
      // The name is exactly 15 bytes, the longest that Linux accepts; a longer one is refused and
      // the thread keeps its old name.
      pthread_setname_np(pthread_self(), "D3D12 Pipelines");
      CreationThread(i);
    });
  }
}

// The threads are joined first, because they use the queue, the pipelines and the shaders. Queued
// work that nobody has started is dropped. The stores close before shaders_ is cleared, since
// their writer is handed addresses of shader words.
void PipelineCache::Shutdown() {
  {
    std::lock_guard lock(creation_mutex_);
    creation_threads_shutdown_from_ = 0;
  }
  creation_cv_.notify_all();
  for (std::thread& t : creation_threads_) t.join();
  creation_threads_.clear();
  creation_queue_.clear();
  ShutdownShaderStorage();
  current_pipeline_ = nullptr;
  for (auto& [hash, pipeline] : pipelines_) {
    // A pipeline dropped from the queue was never published and has nothing to release.
    if (const Pipeline::State* s = pipeline->published.load(std::memory_order_acquire)) {
      if (s->state) host_.ReleasePipeline(s->state);
    }
  }
  // Pipelines go before the geometry shaders and shaders that their descriptions point to.
  pipelines_.clear();
  geometry_shaders_.clear();
  bindless_sampler_layouts_.clear();
  bindless_sampler_layout_map_.clear();
  texture_binding_layouts_.clear();
  texture_binding_layout_map_.clear();
  shaders_.clear();
  shader_storage_index_ = 0;
}

// The cache owns the shader through a unique_ptr, so the returned pointer stays valid when the map
// grows.
D3D12Shader* PipelineCache::LoadShader(ShaderType type, const uint32_t* guest_words, uint32_t dword_count) {
  const uint64_t hash = XXH3_64bits(guest_words, size_t(dword_count) * 4);
  // Keyed by type too: identical words as a vertex and as a pixel shader analyse differently.
  const ShaderKey key{hash, type};
  auto it = shaders_.find(key);
  if (it != shaders_.end()) return it->second.get();
  auto shader = std::make_unique<D3D12Shader>(type, hash, guest_words, dword_count, true);
  D3D12Shader* result = shader.get();
  shaders_.emplace(key, std::move(shader));
  return result;
}

// ---- Translation ----------------------------------------------------------------------------------------------

void PipelineCache::SetUpBindingLayouts(D3D12Shader& shader) {
  // A layout belongs to the shader and not to one translation, so the first caller sets it up and
  // later modifications return here.
  if (shader.binding_layout_user_uids_set_up().exchange(1)) return;
  // Gives equal layouts equal ids, so two shaders can be compared by id alone. The hash only
  // narrows the search and the bytes decide, so a collision cannot merge different layouts.
  // Entries store an index because records may reallocate: a first layout of 3 bindings gets id 1
  // at index 0, and a second of 2 gets id 2 at index 3.
  const auto find_or_add = [&](auto& records, auto& map, const auto* data, size_t count, uint64_t hash) -> uint64_t {
    for (auto [it, end] = map.equal_range(hash); it != end; ++it) {
      if (it->second.count == count &&
          std::equal(data, data + count, records.begin() + ptrdiff_t(it->second.first), [](const auto& a, const auto& b) {
            return std::memcmp(&a, &b, sizeof(a)) == 0;
          })) {
        return it->second.uid;
      }
    }
    // Starts at 1, which leaves 0 for "no bindings". Entries are never removed one by one, so the
    // map size gives a fresh id each time.
    const uint64_t uid = map.size() + 1;
    map.emplace(hash, LayoutEntry{uid, records.size(), count});
    records.insert(records.end(), data, data + count);
    return uid;
  };
  const auto& textures = shader.texture_bindings_for_host();
  uint64_t texture_uid = 0;
  if (!textures.empty()) {
    const uint64_t hash = XXH3_64bits(textures.data(), textures.size() * sizeof(textures[0]));
    // The storage loader translates on several threads without translation_mutex_, so the shared
    // layout tables need a lock of their own.
    std::lock_guard lock(layouts_mutex_);
    texture_uid = find_or_add(texture_binding_layouts_, texture_binding_layout_map_, textures.data(), textures.size(), hash);
  }
  const auto& samplers = shader.sampler_bindings();
  // Without bindless, the id is simply the number of samplers, and no table is kept.
  uint64_t sampler_uid = samplers.size();
  if (bindless_) {
    sampler_uid = 0;
    if (!samplers.empty()) {
      std::vector<uint32_t> indices;
      for (const auto& s : samplers) indices.push_back(s.bindless_descriptor_index);
      const uint64_t hash = XXH3_64bits(indices.data(), indices.size() * 4);
      std::lock_guard lock(layouts_mutex_);
      sampler_uid = find_or_add(bindless_sampler_layouts_, bindless_sampler_layout_map_, indices.data(), indices.size(), hash);
    }
  }
  shader.set_texture_binding_layout_user_uid(texture_uid);
  shader.set_sampler_binding_layout_user_uid(sampler_uid);
}

// Expects an analysed shader and a translator that no other thread is using. The callers ensure
// this in two ways: by holding translation_mutex_ for the shared translator, or by owning one, as
// the loader's threads do.
bool PipelineCache::TranslateAnalyzedShader(ShaderTranslator& translator, Shader::Translation& translation) {
  D3D12Shader& shader = static_cast<D3D12Shader&>(translation.shader());
  if (!translator.TranslateAnalyzedShader(translation)) {
    ZIV_ERROR(GpuLog(), "Shader {:016X} translation failed; marking as ignored", shader.ucode_data_hash());
    return false;
  }
  SetUpBindingLayouts(shader);
  const std::string dump_folder = GetDumpShadersPath();
  if (!dump_folder.empty()) {
    const char* prefix = shader.type() == ShaderType::kVertex ? "d3d12" : edram_rov_used_ ? "d3d12_rov" : "d3d12_rtv";
    translation.Dump(dump_folder, prefix);
  }
  return translation.is_valid();
}

void PipelineCache::QueueShaderForStorage(D3D12Shader& shader) {
  // Each storage load raises shader_storage_index_, so a shader is queued once per store and again
  // after a switch to another title. While the stores are being loaded store_writer_ is null, so
  // nothing read from a file is written back to it.
  if (!store_writer_ || shader.ucode_storage_index() == shader_storage_index_) return;
  shader.set_ucode_storage_index(shader_storage_index_);
  shader_store_flush_needed_ = true;
  store_writer_->QueueShader({shader.ucode_data_hash(), shader.type(), &shader.ucode_data()});
}

bool PipelineCache::TranslateShaderOnCommandThread(Shader::Translation& translation, const char* failure_message) {
  // translator_ and ucode_disasm_buffer_ are shared with the creation threads, so one lock covers
  // both analysis and translation.
  std::lock_guard lock(translation_mutex_);
  if (translation.is_translated()) return translation.is_valid();  // another thread did meanwhile
  D3D12Shader& shader = static_cast<D3D12Shader&>(translation.shader());
  if (!shader.is_ucode_analyzed()) shader.AnalyzeUcode(ucode_disasm_buffer_);
  if (!TranslateAnalyzedShader(*translator_, translation)) {
    ZIV_ERROR(GpuLog(), "{}", failure_message);
    return false;
  }
  QueueShaderForStorage(shader);
  return true;
}

// Queued translations run one at a time under the lock; what runs in parallel is the pipeline
// creation that follows. When several pipelines wait for the same translation, the first makes it
// and the others return its result.
bool PipelineCache::TranslateQueued(Shader::Translation& translation, const char* kind) {
  std::lock_guard lock(translation_mutex_);
  if (translation.is_translated()) return translation.is_valid();
  D3D12Shader& shader = static_cast<D3D12Shader&>(translation.shader());
  if (!shader.is_ucode_analyzed()) shader.AnalyzeUcode(ucode_disasm_buffer_);
  if (!TranslateAnalyzedShader(*translator_, translation)) {
    ZIV_ERROR(GpuLog(), "Failed to translate queued {} shader", kind);
    return false;
  }
  QueueShaderForStorage(shader);
  return translation.is_valid();
}

// ---- Pipelines ------------------------------------------------------------------------------------------------

const std::vector<uint32_t>* PipelineCache::GetOrCreateGeometryShader(GeometryShaderKey key) {
  auto it = geometry_shaders_.find(key.key);
  if (it == geometry_shaders_.end()) it = geometry_shaders_.emplace(key.key, GenerateExpansionGeometryShader(key)).first;
  // An empty result is cached too, so a key that yields no shader is generated only once. The
  // pointer refers into the map and is held by pipelines, so entries must outlive them.
  return it->second.empty() ? nullptr : &it->second;
}

// Higher values are created first: 3 for a write to target 0, 2 for another colour target, 1 for
// depth only and 0 for neither. A target counts only if it is bound, has a write mask and is
// written by the shader. With targets 0 and 2 enabled and a shader that writes only 2, the result
// is 2.
uint8_t PipelineCache::Priority(const PipelineDescription& description, const Shader* pixel_shader) {
  if (!pixel_shader) return pipeline_state::DepthWrite(description.state_a) ? 1 : 0;
  uint32_t targets = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (pipeline_state::RenderTargetUsed(description.render_targets[i]) &&
        pipeline_state::RenderTargetWriteMask(description.render_targets[i])) {
      targets |= 1u << i;
    }
  }
  targets &= pixel_shader->writes_color_targets();
  if (targets) return (targets & 1) ? 3 : 2;
  return pixel_shader->writes_depth() ? 1 : 0;
}

ID3D12RootSignature* PipelineCache::GetRootSignature(const D3D12Shader* vertex_shader, const D3D12Shader* pixel_shader,
                                                    bool tessellated) {
  // The command thread and the creation threads both ask; the host's answer may make and keep a new one.
  std::lock_guard lock(root_signature_mutex_);
  return host_.GetRootSignature(vertex_shader, pixel_shader, tessellated);
}

void PipelineCache::PublishState(Pipeline& pipeline, ID3D12PipelineState* state, ID3D12RootSignature* root_signature) {
  // The release store pairs with the acquire loads in the readers, so whoever sees the pointer
  // also sees the filled record. A pipeline is published once; a second store would leak the first
  // record.
  pipeline.published.store(new Pipeline::State{state, root_signature}, std::memory_order_release);
}

// Both values come from a single load, so they belong together. A pending pipeline and a failed
// one give the same null pair; IsCreationPending tells them apart.
std::pair<ID3D12PipelineState*, ID3D12RootSignature*> PipelineCache::GetState(const Pipeline* pipeline) {
  const Pipeline::State* s = pipeline ? pipeline->published.load(std::memory_order_acquire) : nullptr;
  if (!s || !s->state) return {nullptr, nullptr};
  return {s->state, s->root_signature};
}

// The address points into the published record, which is not replaced and lives as long as the
// pipeline.
ID3D12PipelineState* const* PipelineCache::GetStateSlot(const Pipeline* pipeline) {
  const Pipeline::State* s = pipeline ? pipeline->published.load(std::memory_order_acquire) : nullptr;
  return s && s->state ? &s->state : nullptr;
}

bool PipelineCache::IsCreationPending(const Pipeline* pipeline) {
  // A failed pipeline also has a record, so it is not reported as pending.
  return pipeline && !pipeline->published.load(std::memory_order_acquire);
}

bool PipelineCache::ConfigurePipeline(Shader::Translation* vertex_shader, Shader::Translation* pixel_shader,
                                      const PipelineDescription& fixed_function_state, bool tessellated,
                                      Pipeline** pipeline_out) {
  *pipeline_out = nullptr;
  // Without a pixel shader or creation threads the pipeline is made before this call returns.
  const bool async = async_shader_compilation_ && !creation_threads_.empty() && pixel_shader;
  D3D12Shader& vs = static_cast<D3D12Shader&>(vertex_shader->shader());
  if (!vs.is_ucode_analyzed()) {
    // Creation threads use the same text buffer while they translate, so even analysis takes the
    // translation lock.
    std::lock_guard lock(translation_mutex_);
    vs.AnalyzeUcode(ucode_disasm_buffer_);
  }
  if (!async) {
    if (!vertex_shader->is_translated() &&
        !TranslateShaderOnCommandThread(*vertex_shader, "Failed to translate the vertex shader!")) {
      return false;
    }
    if (!vertex_shader->is_valid()) return false;
  }
  D3D12Shader* ps = pixel_shader ? &static_cast<D3D12Shader&>(pixel_shader->shader()) : nullptr;
  // The pixel shader's analysis gives the creation priority; done here, creation threads never analyse a shader
  // this thread reads.
  if (ps && !ps->is_ucode_analyzed()) {
    std::lock_guard lock(translation_mutex_);
    ps->AnalyzeUcode(ucode_disasm_buffer_);
  }
  if (pixel_shader) {
    if (!pixel_shader->is_translated() && !async &&
        !TranslateShaderOnCommandThread(*pixel_shader, "Failed to translate the pixel shader!")) {
      return false;
    }
    // A pixel shader that is already known to have failed is rejected here, before a pipeline is
    // added for it.
    if (pixel_shader->is_translated() && !pixel_shader->is_valid()) return false;
  }

  PipelineRuntimeDescription runtime;
  // Asynchronous creation asks for the root signature again once the pixel shader's bindings are known.
  runtime.root_signature = GetRootSignature(&vs, async ? nullptr : ps, tessellated);
  if (!runtime.root_signature) return false;
  runtime.vertex_shader = vertex_shader;
  runtime.pixel_shader = pixel_shader;
  runtime.description = fixed_function_state;
  PipelineDescription& d = runtime.description;
  d.vertex_shader_hash = vs.ucode_data_hash();
  d.vertex_shader_modification = vertex_shader->modification();
  d.pixel_shader_hash = ps ? ps->ucode_data_hash() : 0;
  d.pixel_shader_modification = pixel_shader ? pixel_shader->modification() : 0;
  const uint32_t geometry_type = pipeline_state::GeometryShader(d.state_a);
  GeometryShaderKey key;
  if (MakeGeometryShaderKey(geometry_type, d.vertex_shader_modification, d.pixel_shader_modification, key)) {
    runtime.geometry_shader = GetOrCreateGeometryShader(key);
  }

  // Consecutive draws often use the same pipeline, so the last one is compared first and the hash
  // is skipped.
  if (current_pipeline_ && current_pipeline_->description.description == d) {
    *pipeline_out = current_pipeline_;
    return true;
  }
  // Different descriptions may share a hash, so each candidate is compared in full.
  const uint64_t hash = HashPipelineDescription(d);
  for (auto [it, end] = pipelines_.equal_range(hash); it != end; ++it) {
    if (it->second->description.description == d) {
      current_pipeline_ = it->second.get();
      *pipeline_out = current_pipeline_;
      return true;
    }
  }

  auto owned = std::make_unique<Pipeline>(runtime);
  Pipeline* pipeline = owned.get();
  pipelines_.emplace(hash, std::move(owned));
  if (async) {
    // An untranslated vertex shader is left to the creation thread; null tells it that there is
    // nothing to do.
    pipeline->pending_vertex_shader = vertex_shader->is_translated() ? nullptr : vertex_shader;
    pipeline->pending_pixel_shader = pixel_shader;
    pipeline->priority = Priority(d, ps);
    {
      std::lock_guard lock(creation_mutex_);
      creation_queue_.push_back(pipeline);
      // This comparison puts the highest priority at the front of the heap. Every push and pop on
      // creation_queue_ must use the same ordering, or the heap breaks.
      std::push_heap(creation_queue_.begin(), creation_queue_.end(),
                     [](const Pipeline* a, const Pipeline* b) { return a->priority < b->priority; });
    }
    creation_cv_.notify_one();
  } else {
    // A null state is recorded as well, so the same description is not tried again for later
    // draws.
    PublishState(*pipeline, host_.CreateD3D12Pipeline(runtime), runtime.root_signature);
  }
  if (store_writer_) {
    pipeline_store_flush_needed_ = true;
    // Reached only for a new description, because both lookups above return early.
    store_writer_->QueuePipeline({hash, d});
  }
  current_pipeline_ = pipeline;
  *pipeline_out = pipeline;
  return true;
}

// Runs on a creation thread or on the command thread. Every way out publishes a record, a null one
// on failure, since IsCreationPending would otherwise stay true for this pipeline.
void PipelineCache::CreateQueuedPipeline(Pipeline& pipeline) {
  // Works on a copy because the root signature may change below, while the command thread may be
  // comparing the original.
  PipelineRuntimeDescription runtime = pipeline.description;
  if (Shader::Translation* vs = std::exchange(pipeline.pending_vertex_shader, nullptr)) {
    if (!TranslateQueued(*vs, "vertex")) return PublishState(pipeline, nullptr, nullptr);
  }
  if (Shader::Translation* ps = std::exchange(pipeline.pending_pixel_shader, nullptr)) {
    if (!TranslateQueued(*ps, "pixel")) return PublishState(pipeline, nullptr, nullptr);
    // True for kinds 1 to 6. Kind 0 wraps to the largest unsigned value when 1 is subtracted, so a
    // single comparison rejects both ends.
    const bool tessellated = ((runtime.description.vertex_shader_modification >> 32) & 0xF) - 1 < 6;
    runtime.root_signature =
        GetRootSignature(&static_cast<D3D12Shader&>(runtime.vertex_shader->shader()),
                               &static_cast<D3D12Shader&>(ps->shader()), tessellated);
    if (!runtime.root_signature) return PublishState(pipeline, nullptr, nullptr);
  }
  // The state and the root signature it was made for go out together.
  PublishState(pipeline, host_.CreateD3D12Pipeline(runtime), runtime.root_signature);
}

// Lets the calling thread share the queued work instead of only waiting. The lock is dropped
// during creation, so other threads can take entries in the meantime. On return the queue is
// empty, but entries taken by others may still be in progress.
void PipelineCache::CreateQueuedPipelinesOnThisThread() {
  const auto less = [](const Pipeline* a, const Pipeline* b) { return a->priority < b->priority; };
  for (;;) {
    Pipeline* pipeline;
    {
      std::lock_guard lock(creation_mutex_);
      if (creation_queue_.empty()) return;
      std::pop_heap(creation_queue_.begin(), creation_queue_.end(), less);
      pipeline = creation_queue_.back();
      creation_queue_.pop_back();
    }
    CreateQueuedPipeline(*pipeline);
  }
}

void PipelineCache::CreationThread(size_t index) {
  const auto less = [](const Pipeline* a, const Pipeline* b) { return a->priority < b->priority; };
  for (;;) {
    Pipeline* pipeline;
    {
      std::unique_lock lock(creation_mutex_);
      for (;;) {
        // Threads whose index is at or above the limit exit: 0 stops all of them. This is tested
        // before the queue, so shutdown does not wait for queued work.
        const bool shutting_down = uint64_t(index) >= uint64_t(creation_threads_shutdown_from_);
        if (!shutting_down && !creation_queue_.empty()) break;
        // Only a thread that finds nothing to take and nothing busy may report completion. It
        // clears the request so that the waiter is signalled once.
        if (creation_threads_idle_signal_ && creation_threads_busy_ == 0) {
          creation_threads_idle_signal_ = false;
          creation_completion_set_ = true;
          creation_completion_cv_.notify_all();
        }
        if (shutting_down) return;
        creation_cv_.wait(lock);
      }
      std::pop_heap(creation_queue_.begin(), creation_queue_.end(), less);
      pipeline = creation_queue_.back();
      creation_queue_.pop_back();
      // Raised under the same lock as the pop, so no observer can see an empty queue and an idle
      // count while this pipeline is still to be made.
      ++creation_threads_busy_;
    }
    CreateQueuedPipeline(*pipeline);
    {
      std::lock_guard lock(creation_mutex_);
      --creation_threads_busy_;
    }
    // A waiter in EndSubmission needs one thread to find the queue empty and nothing busy.
    creation_cv_.notify_one();
  }
}

void PipelineCache::EndSubmission() {
  if (store_writer_) {
    // Reading and clearing in one step means that a request set by a creation thread is either
    // flushed now or kept for the next submission.
    const bool shaders = shader_store_flush_needed_.exchange(false);
    const bool pipelines = pipeline_store_flush_needed_.exchange(false);
    if (shaders || pipelines) store_writer_->RequestFlush(shaders, pipelines);
  }
  FinishQueuedCreation();
}

// On return no queued pipeline is left unfinished. This thread first empties the queue itself and
// then waits for what the creation threads already hold. It relies on nothing being queued
// meanwhile, which holds because this thread is the one that queues.
void PipelineCache::FinishQueuedCreation() {
  if (creation_threads_.empty()) return;
  CreateQueuedPipelinesOnThisThread();
  std::unique_lock lock(creation_mutex_);
  if (!creation_threads_busy_) return;
  // The lock is held from here until wait releases it, so a completion signal cannot slip in
  // between. The predicate guards against spurious wakeups.
  creation_completion_set_ = false;
  creation_threads_idle_signal_ = true;
  creation_cv_.notify_one();
  creation_completion_cv_.wait(lock, [this] { return creation_completion_set_; });
}

bool PipelineCache::IsCreatingPipelines() {
  if (creation_threads_.empty()) return false;
  std::lock_guard lock(creation_mutex_);
  return !creation_queue_.empty() || creation_threads_busy_ != 0;
}

// ---- Stores ---------------------------------------------------------------------------------------------------

void PipelineCache::ShutdownShaderStorage() {
  // The writer holds raw pointers to both files, so it must stop before they are closed.
  if (store_writer_) {
    store_writer_->Shutdown();
    store_writer_.reset();
  }
  pipeline_store_.reset();
  pipeline_store_flush_needed_ = false;
  shader_store_.reset();
  shader_store_flush_needed_ = false;
  storage_root_.clear();
  title_id_ = 0;
}

// Loads a title's stores in stages: it repairs the descriptions, collects the translations they
// need, translates the stored shaders in parallel, and then queues or creates the pipelines. An
// early return leaves store_writer_ null, so the cache keeps working without saving anything.
void PipelineCache::InitializeShaderStorage(const std::filesystem::path& storage_root, uint32_t title_id, bool blocking) {
  using namespace pipeline_store;
  // Queued creation still running may translate the shaders this load translates and queue them for the store
  // being replaced: it finishes first, and nothing adds work while the command thread is here, so each
  // translation below has one thread.
  FinishQueuedCreation();
  ShutdownShaderStorage();

  const std::filesystem::path folder = storage_root / "shaders" / "shareable";
  // The command thread runs this: a folder that cannot be made turns storage off rather than ending the process.
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec) && !std::filesystem::create_directories(folder, ec)) {
    ZIV_ERROR(GpuLog(),
              "Failed to create the shareable shader storage directory, persistent shader storage will be disabled: {}",
              folder.string());
    return;
  }

  const uint32_t path_tag = edram_rov_used_ ? kPipelineStorePathTagRov : kPipelineStorePathTagRtv;
  // Title 0x12345678 uses "12345678.rtv.d3d12.xpso" or "12345678.rov.d3d12.xpso" for descriptions,
  // while both paths share "12345678.xsh" for shaders.
  const std::filesystem::path pipeline_path =
      folder / fmt::format("{:08X}.{}.d3d12.xpso", title_id, edram_rov_used_ ? "rov" : "rtv");
  pipeline_store_ = StdioStoreFile::Open(pipeline_path);
  if (!pipeline_store_) {
    ZIV_ERROR(GpuLog(),
              "Failed to open the Direct3D 12 pipeline description storage file for writing, persistent shader storage "
              "will be disabled: {}",
              pipeline_path.string());
    return;
  }
  // Repaired now rather than after the shaders: the records kept are the same, and a file that cannot be repaired
  // turns storage off before anything is loaded.
  const std::optional<PipelineStoreContents> stored_pipelines = LoadAndRepairPipelineStore(*pipeline_store_, path_tag);
  if (!stored_pipelines) {
    ZIV_ERROR(GpuLog(),
              "Failed to repair the Direct3D 12 pipeline description storage file, persistent shader storage will be "
              "disabled: {}",
              pipeline_path.string());
    pipeline_store_.reset();
    return;
  }
  // A set, so a shader used by many pipelines is translated once per modification. Being ordered
  // by hash first, it keeps all modifications of one shader side by side. A pixel shader hash of 0
  // means there is none.
  std::set<std::pair<uint64_t, uint64_t>> translations_needed;
  for (const StoredPipelineDescription& r : stored_pipelines->records) {
    translations_needed.emplace(r.description.vertex_shader_hash, r.description.vertex_shader_modification);
    if (r.description.pixel_shader_hash) {
      translations_needed.emplace(r.description.pixel_shader_hash, r.description.pixel_shader_modification);
    }
  }

  const std::filesystem::path shader_path = folder / fmt::format("{:08X}.xsh", title_id);
  shader_store_ = StdioStoreFile::Open(shader_path);
  if (!shader_store_) {
    ZIV_ERROR(GpuLog(), "Failed to open the guest shader storage file for writing, persistent shader storage will be disabled: {}",
              shader_path.string());
    pipeline_store_.reset();
    return;
  }
  // A new index marks all known shaders as not yet in this store.
  ++shader_storage_index_;
  shader_store_flush_needed_ = false;

  const uint64_t shaders_start = chrono::Clock::QueryHostNanoseconds();
  const std::optional<ShaderStoreContents> stored_shaders = LoadAndRepairShaderStore(*shader_store_);
  if (!stored_shaders) {
    ZIV_ERROR(GpuLog(), "Failed to repair the guest shader storage file, persistent shader storage will be disabled: {}",
              shader_path.string());
    shader_store_.reset();
    pipeline_store_.reset();
    return;
  }
  std::vector<D3D12Shader*> to_translate;
  std::set<D3D12Shader*> created_by_load;
  for (const StoredShader& stored : stored_shaders->shaders) {
    const ShaderKey key{stored.hash, stored.type};
    auto it = shaders_.find(key);
    D3D12Shader* shader;
    if (it == shaders_.end()) {
      auto owned = std::make_unique<D3D12Shader>(stored.type, stored.hash, stored.words.data(), stored.words.size(), true);
      shader = owned.get();
      shaders_.emplace(key, std::move(owned));
      created_by_load.insert(shader);
    } else {
      shader = it->second.get();
    }
    // A repeated record is passed over here, so each shader appears once in to_translate and is
    // handled by one thread.
    if (shader->ucode_storage_index() == shader_storage_index_) continue;
    shader->set_ucode_storage_index(shader_storage_index_);
    to_translate.push_back(shader);
  }

  uint32_t processors = host_.GetLogicalProcessorCount();
  if (!processors) processors = 6;
  // Leaves one processor free and starts no more threads than there are shaders: 8 processors and
  // 3 shaders give 3 threads.
  const size_t thread_count = std::min<size_t>(processors - 1, to_translate.size());
  std::vector<Shader::Translation*> failed;
  if (thread_count) {
    std::mutex queue_mutex;
    size_t next = 0;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < thread_count; ++t) {
      threads.emplace_back([&] {
        pthread_setname_np(pthread_self(), "Shader Translat");  // "Shader Translation", cut to 15 bytes
        // Each thread has its own translator and text buffer, so translations here run side by
        // side without translation_mutex_.
        std::unique_ptr<ShaderTranslator> translator = host_.CreateTranslator();
        string::StringBuffer text;
        for (;;) {
          D3D12Shader* shader;
          {
            std::lock_guard lock(queue_mutex);
            if (next == to_translate.size()) return;
            shader = to_translate[next++];
          }
          shader->AnalyzeUcode(text);
          const uint64_t hash = shader->ucode_data_hash();
          // lower_bound with modification 0 lands on the first entry for this hash, and the loop
          // ends at the next hash. The set is only read while the threads run, so it needs no
          // lock.
          for (auto it = translations_needed.lower_bound({hash, 0}); it != translations_needed.end() && it->first == hash;
               ++it) {
            Shader::Translation* translation = shader->GetOrCreateTranslation(it->second);
            if (!translation->is_translated() && !TranslateAnalyzedShader(*translator, *translation)) {
              // Failures are only collected here. They are removed after the join, when no thread
              // is using the shaders any more.
              std::lock_guard lock(queue_mutex);
              failed.push_back(translation);
            }
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::set<D3D12Shader*> with_failures;
    for (Shader::Translation* translation : failed) {
      auto* shader = static_cast<D3D12Shader*>(&translation->shader());
      shader->DestroyTranslation(translation->modification());
      with_failures.insert(shader);
    }
    // Only a shader this load made can go: one the command processor already holds must stay.
    for (D3D12Shader* shader : with_failures) {
      if (shader->translations().empty() && created_by_load.count(shader)) {
        shaders_.erase(ShaderKey{shader->ucode_data_hash(), shader->type()});
      }
    }
  }
  ZIV_INFO(GpuLog(), "Translated {} shaders from the storage in {} milliseconds", to_translate.size(),
           (chrono::Clock::QueryHostNanoseconds() - shaders_start) / 1000000);

  size_t pipelines_created = 0;
  if (!stored_pipelines->records.empty()) {
    const uint64_t pipelines_start = chrono::Clock::QueryHostNanoseconds();
    for (const StoredPipelineDescription& stored : stored_pipelines->records) {
      const PipelineDescription& d = stored.description;
      bool exists = false;
      // The stored hash is the one ConfigurePipeline filed the description under, so it serves as
      // the map key directly.
      for (auto [it, end] = pipelines_.equal_range(stored.description_hash); it != end && !exists; ++it) {
        exists = it->second->description.description == d;
      }
      if (exists) continue;
      // Returns only finished, valid translations. A description whose shader is absent or failed
      // is left out.
      const auto find = [&](uint64_t hash, ShaderType type, uint64_t modification) -> Shader::Translation* {
        auto it = shaders_.find(ShaderKey{hash, type});
        if (it == shaders_.end()) return nullptr;
        Shader::Translation* t = it->second->GetTranslation(modification);
        return t && t->is_translated() && t->is_valid() ? t : nullptr;
      };
      Shader::Translation* vs = find(d.vertex_shader_hash, ShaderType::kVertex, d.vertex_shader_modification);
      if (!vs) continue;
      Shader::Translation* ps = nullptr;
      if (d.pixel_shader_hash) {
        ps = find(d.pixel_shader_hash, ShaderType::kPixel, d.pixel_shader_modification);
        if (!ps) continue;
      }
      PipelineRuntimeDescription runtime;
      runtime.vertex_shader = vs;
      runtime.pixel_shader = ps;
      runtime.description = d;
      GeometryShaderKey key;
      if (MakeGeometryShaderKey(pipeline_state::GeometryShader(d.state_a), d.vertex_shader_modification,
                                d.pixel_shader_modification, key)) {
        runtime.geometry_shader = GetOrCreateGeometryShader(key);
      }
      const bool tessellated = ((d.vertex_shader_modification >> 32) & 0xF) - 1 < 6;
      // Both shaders are translated by now, so this root signature is final. The pending pointers
      // stay null, and CreateQueuedPipeline goes straight to creation.
      runtime.root_signature = GetRootSignature(&static_cast<D3D12Shader&>(vs->shader()),
                                                      ps ? &static_cast<D3D12Shader&>(ps->shader()) : nullptr, tessellated);
      if (!runtime.root_signature) continue;
      auto owned = std::make_unique<Pipeline>(runtime);
      Pipeline* pipeline = owned.get();
      pipeline->priority = Priority(d, ps ? &ps->shader() : nullptr);
      pipelines_.emplace(stored.description_hash, std::move(owned));
      if (creation_threads_.empty()) {
        PublishState(*pipeline, host_.CreateD3D12Pipeline(runtime), runtime.root_signature);
      } else {
        {
          std::lock_guard lock(creation_mutex_);
          creation_queue_.push_back(pipeline);
          std::push_heap(creation_queue_.begin(), creation_queue_.end(),
                         [](const Pipeline* a, const Pipeline* b) { return a->priority < b->priority; });
        }
        creation_cv_.notify_one();
      }
      ++pipelines_created;
    }
    // A blocking load returns with every pipeline finished. Otherwise this thread still helps to
    // empty the queue but does not wait for pipelines that the creation threads have taken.
    if (blocking) {
      FinishQueuedCreation();
    } else {
      CreateQueuedPipelinesOnThisThread();
    }
    ZIV_INFO(GpuLog(), "Created {} graphics pipelines (not including reading the descriptions) from the storage in {} milliseconds",
             pipelines_created, (chrono::Clock::QueryHostNanoseconds() - pipelines_start) / 1000000);
  }

  storage_root_ = storage_root;
  title_id_ = title_id;
  // Created last, so that nothing loaded above is queued for writing again. From here on, new
  // shaders and descriptions are saved.
  store_writer_ = std::make_unique<StoreWriter>(shader_store_.get(), pipeline_store_.get());
}

}  // namespace ziv::graphics::d3d12
