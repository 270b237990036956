/*
 * Turns guest draw state plus a shader pair into Vulkan graphics pipelines, and keeps them so
 * equal state is built once. A draw first tries a one-entry memo, then a map keyed by the
 * normalized state words followed by two shader hashes, and only then creates a pipeline through
 * the driver. Open must succeed first, since it sets up the layout, the driver cache and the list
 * of earlier descriptions that Prewarm replays. Runtime misses extend that list, and
 * WriteCheckpoint stores it beside the driver's cache data. Shaders are checked against the chosen
 * ABI before any pipeline is made from them.
 */
#include "graphics/vulkan/game_pipeline_cache.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "filesystem/atomic_file.h"
#include "filesystem/regular_file.h"
#include "graphics/vulkan/pipeline_cache_files.h"

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kOp = "Game pipeline";

const char* kInvalid = "Pipeline layout/serial/shaders invalid";

// What a descriptor variable of a module holds, as far as the global heap tells its arrays apart.
enum class DescriptorKind { kOther, kImage2D, kStorageBuffer, kSampler, kImage3D, kImageCube };

// The descriptors of a module that the global heap's one set does not hold: every descriptor must be one of the
// heap's five arrays (set 0, bindings 0 to 4) and of that array's kind. The runtime script makes no others, but a
// library or an old result may carry a module made for another layout, and no pipeline may be made from it.
std::vector<std::string> GlobalHeapMismatches(std::span<const uint32_t> words, const char* stage) {
  // Opcode, decoration and storage class numbers are those of the SPIR-V specification. Each
  // instruction begins with a word holding its length in the high half and its opcode in the low
  // half: 0x0004003B is four words long with opcode 59, a variable.
  constexpr uint32_t kOpTypeImage = 25, kOpTypeSampler = 26, kOpTypeArray = 28, kOpTypeRuntimeArray = 29,
                     kOpTypeStruct = 30, kOpTypePointer = 32, kOpVariable = 59, kOpDecorate = 71;
  constexpr uint32_t kDecorationBufferBlock = 3, kDecorationBinding = 33, kDecorationDescriptorSet = 34;
  // Only these three storage classes are gathered below, so variables of other classes, such as
  // stage inputs or push constants, are not mistaken for descriptors.
  constexpr uint32_t kUniformConstant = 0, kUniform = 2, kStorageBuffer = 12;
  struct Variable {
    uint32_t pointer = 0, storage = 0;
  };
  // All maps are keyed by SPIR-V result id. The walk only records facts; judging waits until the
  // whole module is read, because a variable's kind is reached through several steps: pointer,
  // array element, then image, sampler or struct.
  std::map<uint32_t, uint32_t> sets, bindings, pointees, elements;
  std::map<uint32_t, DescriptorKind> kinds;
  std::map<uint32_t, bool> structs;  // struct type -> decorated BufferBlock
  std::map<uint32_t, Variable> variables;
  std::vector<std::string> problems;
  // Instructions start after the five-word SPIR-V header.
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFF;
    // A zero length would keep the loop in place forever, and a length beyond the remaining words
    // would let the reads below run past the span. Written as a subtraction, the comparison cannot
    // overflow.
    if (count == 0 || count > words.size() - at) {
      problems.push_back(std::string(stage) + ": truncated SPIR-V instruction");
      return problems;
    }
    const uint32_t* op = &words[at];
    if (opcode == kOpDecorate && count >= 4 && op[2] == kDecorationDescriptorSet) sets[op[1]] = op[3];
    if (opcode == kOpDecorate && count >= 4 && op[2] == kDecorationBinding) bindings[op[1]] = op[3];
    // Decorations come before type declarations in a SPIR-V module, so this true is already stored
    // when the struct itself is met. The try_emplace below then leaves it alone; a plain
    // assignment there would erase it.
    if (opcode == kOpDecorate && count >= 3 && op[2] == kDecorationBufferBlock) structs[op[1]] = true;
    if (opcode == kOpTypeStruct && count >= 2) structs.try_emplace(op[1], false);
    if (opcode == kOpTypePointer && count >= 4) pointees[op[1]] = op[3];
    if ((opcode == kOpTypeArray || opcode == kOpTypeRuntimeArray) && count >= 3) elements[op[1]] = op[2];
    if (opcode == kOpTypeSampler && count >= 2) kinds[op[1]] = DescriptorKind::kSampler;
    if (opcode == kOpTypeImage && count >= 9) {
      // A sampled, single-sample, non-arrayed image of the heap's three dimensions.
      const uint32_t dim = op[3], arrayed = op[5], multisampled = op[6], sampled = op[7];
      DescriptorKind kind = DescriptorKind::kOther;
      // A sampled value of 1 means the image is used with a sampler. Storage images carry 2 and
      // stay kOther, so they fit none of the heap's arrays.
      if (!arrayed && !multisampled && sampled == 1) {
        kind = dim == 1 ? DescriptorKind::kImage2D
               : dim == 2 ? DescriptorKind::kImage3D
               : dim == 3 ? DescriptorKind::kImageCube
                          : DescriptorKind::kOther;
      }
      kinds[op[1]] = kind;
    }
    if (opcode == kOpVariable && count >= 4 &&
        (op[3] == kUniformConstant || op[3] == kUniform || op[3] == kStorageBuffer)) {
      variables[op[2]] = {op[1], op[3]};
    }
    at += count;
  }
  // The index is the binding number, so the order here is the heap's layout: binding 0 holds 2D
  // images and binding 4 holds cube images.
  constexpr DescriptorKind kHeap[5] = {DescriptorKind::kImage2D, DescriptorKind::kStorageBuffer,
                                       DescriptorKind::kSampler, DescriptorKind::kImage3D,
                                       DescriptorKind::kImageCube};
  // Example: a variable at set 0, binding 1 whose pointer leads to a runtime array of structs in
  // class StorageBuffer resolves to kStorageBuffer, which equals kHeap[1], and passes. The same
  // variable at binding 0 is reported.
  for (const auto& [id, variable] : variables) {
    // An unknown pointer gives type 0, which is no valid SPIR-V id, so the kind stays kOther and
    // the variable is reported instead of skipped.
    uint32_t type = pointees.count(variable.pointer) ? pointees[variable.pointer] : 0;
    // Strips nested arrays down to the element type. The depth limit also ends the loop if a
    // malformed module makes an array its own element.
    for (int depth = 0; depth < 4 && elements.count(type); ++depth) type = elements[type];
    DescriptorKind kind = kinds.count(type) ? kinds[type] : DescriptorKind::kOther;
    if (auto it = structs.find(type); it != structs.end()) {
      // Storage buffers come in two SPIR-V forms: class StorageBuffer, or the older class Uniform
      // with a BufferBlock struct. Uniform without that decoration is a uniform buffer, which the
      // heap does not hold.
      const bool storage = variable.storage == kStorageBuffer || (variable.storage == kUniform && it->second);
      kind = storage ? DescriptorKind::kStorageBuffer : DescriptorKind::kOther;
    }
    const auto set = sets.find(id), binding = bindings.find(id);
    if (set == sets.end() || binding == bindings.end()) {
      problems.push_back(std::string(stage) + ": descriptor without set or binding does not fit the global "
                         "descriptor heap");
    } else if (set->second != 0 || binding->second > 4 || kHeap[binding->second] != kind) {
      problems.push_back(std::string(stage) + ": descriptor set " + std::to_string(set->second) + " binding " +
                         std::to_string(binding->second) + " does not fit the global descriptor heap");
    }
  }
  return problems;
}

}  // namespace

// One set of counters shared by the whole process, while each cache also keeps its own in
// counters_. The static is built on first use.
PipelineAuditCounters& GetPipelineAuditCounters() {
  static PipelineAuditCounters counters;
  return counters;
}

// Runs when the last shared owner lets go, which is why Hold keeps a reference for each serial
// that uses the pipeline. The context must still be alive at that point.
GamePipeline::~GamePipeline() {
  if (context && pipeline && context->dispatch.vkDestroyPipeline) context->dispatch.vkDestroyPipeline(context->device, pipeline, nullptr);
}

// Finds the name that vkCreateGraphicsPipelines needs for a stage. Stage 0 is vertex and 1 is
// pixel. Exactly one entry point of the matching kind is accepted, because with several the choice
// would be ambiguous. On failure after an entry point was read, name may already be filled, so
// callers must go by the return value.
bool ReflectEntryPoint(std::span<const uint32_t> words, uint32_t stage, std::string& name, Error& error) {
  if (words.size() <= 4 || words[0] != 0x07230203u) {
    SetError(error, kOp, "Shader has no SPIR-V header");
    return false;
  }
  if (stage > 1) {
    SetError(error, kOp, "Unsupported shader stage");
    return false;
  }
  bool found = false;
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFF;
    if (count == 0 || count > words.size() - at) {
      SetError(error, kOp, "Truncated SPIR-V instruction");
      return false;
    }
    // Opcode 15 is OpEntryPoint: execution model, function id, name, then interface ids. Model 0
    // is Vertex and 4 is Fragment, so pixel stage 1 must be translated and not compared directly.
    if (opcode == 15) {
      if (count < 4 || found || words[at + 1] != (stage == 0 ? 0u : 4u)) {
        SetError(error, kOp, "SPIR-V entry point stage/count mismatch");
        return false;
      }
      const char* text = reinterpret_cast<const char*>(&words[at + 3]);
      // The space runs to the end of the instruction, interface ids included, so the name must end
      // in a zero byte within it. With "main" and no interface ids, count is 5, room is 8 and
      // length is 4; a length equal to room means no terminator was found.
      const size_t room = size_t(count - 3) * 4;
      const size_t length = strnlen(text, room);
      if (length == room || length == 0 || length > 256) {
        SetError(error, kOp, "Invalid SPIR-V entry point name");
        return false;
      }
      name.assign(text, length);
      found = true;
    }
    at += count;
  }
  if (!found) {
    SetError(error, kOp, "SPIR-V shader has no entry point");
    return false;
  }
  return true;
}

GamePipelineCache::GamePipelineCache(Context& context) : context_(context) {}

// Teardown order matters: pipelines go first, then the driver cache is saved and destroyed, then
// the layout.
GamePipelineCache::~GamePipelineCache() {
  const auto& d = context_.dispatch;
  bool idle = false;
  if (context_.device) {
    // Pipelines may still be in use by submitted work, so the device is drained before the
    // references are dropped. If the wait fails, for instance because the device is lost, the
    // final checkpoint is skipped.
    idle = d.vkDeviceWaitIdle(context_.device) == VK_SUCCESS;
    // No serial is higher than this one. The keep-alive list, the memo and the map each hold
    // shared references, so all three must be emptied before a pipeline's last owner can be gone.
    keepAlive_.Retire(UINT64_MAX);
    memo_ = Memo{};
    pipelines_.clear();
  }
  if (cache_) {
    if (idle) {
      Error error;
      // A failed save is only logged; a destructor has no caller to report to.
      if (!WriteCheckpoint(error)) context_.Log(error.operation + ": " + error.message);
    }
    d.vkDestroyPipelineCache(context_.device, cache_, nullptr);
  }
  if (layout_) d.vkDestroyPipelineLayout(context_.device, layout_, nullptr);
}

// Sets up the cache once for one shader ABI: ABI 1 takes four descriptor set layouts, ABI 2 a
// single global heap set plus push constants. An empty cachePath turns off both files. A missing
// or rejected description file does not make Open fail; only the layout, the limits and the driver
// cache can.
bool GamePipelineCache::Open(std::span<const VkDescriptorSetLayout> setLayouts, const std::filesystem::path& cachePath, Error& error,
                             uint32_t abi) {
  if (abi != 1 && abi != 2) {
    SetError(error, kOp, "Unsupported game shader ABI");
    return false;
  }
  // A live layout_ means Open has already run. Replacing it would leave existing pipelines tied to
  // a different layout.
  if (layout_ || setLayouts.size() != (abi == 1 ? 4u : 1u)) {
    SetError(error, kOp, "Invalid/already initialized pipeline layout");
    return false;
  }
  if (abi == 2) {
    // ABI 2 shaders index large, partly filled descriptor arrays with values known only at run
    // time, and the heap may be updated after it is bound. Each of these needs its feature enabled
    // on the device.
    const auto& f = context_.descriptorIndexingFeatures;
    if (!f.runtimeDescriptorArray || !f.shaderSampledImageArrayNonUniformIndexing || !f.shaderStorageBufferArrayNonUniformIndexing ||
        !f.descriptorBindingPartiallyBound || !f.descriptorBindingSampledImageUpdateAfterBind ||
        !f.descriptorBindingStorageBufferUpdateAfterBind || !context_.enabledFeatures.shaderStorageBufferArrayDynamicIndexing) {
      SetError(error, kOp, "Global shader ABI requires enabled descriptor indexing features");
      return false;
    }
    if (context_.properties.limits.maxPushConstantsSize < 8 || context_.properties.limits.maxBoundDescriptorSets == 0) {
      SetError(error, kOp, "Global shader ABI push/layout limits unavailable");
      return false;
    }
  }
  const auto& d = context_.dispatch;
  // Eight bytes at offset 0, visible to both stages. Vulkan guarantees 128 bytes of push
  // constants, so the limit check above is a formality on conforming devices.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = uint32_t(setLayouts.size());
  info.pSetLayouts = setLayouts.data();
  if (abi == 2) {
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
  }
  if (!CheckVk(d.vkCreatePipelineLayout(context_.device, &info, nullptr, &layout_), "Game pipeline layout", error)) return false;
  // An empty blob is a normal start: the driver cache then begins empty and fills as pipelines are
  // created.
  std::vector<uint8_t> blob;
  if (!cachePath.empty()) blob = ReadDriverCacheFile(cachePath, context_.properties);
  VkPipelineCacheCreateInfo cacheInfo{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  cacheInfo.initialDataSize = blob.size();
  cacheInfo.pInitialData = blob.empty() ? nullptr : blob.data();
  if (!CheckVk(d.vkCreatePipelineCache(context_.device, &cacheInfo, nullptr, &cache_), "Vulkan driver pipeline cache", error))
    return false;
  abi_ = abi;
  cachePath_ = cachePath;
  if (!cachePath.empty()) {
    // The suffix is appended to the full name and replaces no extension: "vk.bin" gives
    // "vk.bin.descriptions". While seedPath_ is empty, Create records no descriptions.
    seedPath_ = cachePath.string() + ".descriptions";
    // Anything but a regular file (a FIFO would block the open) counts as no seed file.
    std::ifstream in;
    if (ziv::filesystem::OpenRegularFile(seedPath_, in) == ziv::filesystem::ReadOpenResult::kOpened) {
      in.seekg(0, std::ios::end);
      const std::streamoff size = in.tellg();
      std::string reason;
      bool ok = false;
      // The size is tested before the buffer is allocated, so a huge file cannot force a huge
      // allocation. A negative size means the position could not be read.
      if (size >= 0 && uint64_t(size) <= kMaxSeedFileBytes) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(bytes.data()), size);
        // A short read leaves the stream in a failed state, and the parse is then skipped.
        ok = bool(in) && ParseDescriptionSeed(bytes, abi_, seed_, reason);
        if (!in) reason = "Invalid Vulkan description seed magic/size";
      }
      if (!ok) {
        // A newer or damaged file is kept as it is for the whole run.
        seedPersistent_ = false;
        seed_.clear();
        context_.Log("Vulkan description seed rejected; preserving original: " + reason);
      }
    }
  }
  error.Reset();
  return true;
}

// Decides whether a shader pair may be used with the open layout; ps may be null for a vertex-only
// pipeline. The cheap header and ABI tests come first, then device limits, the match between the
// stages, and for ABI 2 the module's own descriptors. All problems are collected, but only the
// first is reported.
bool GamePipelineCache::CheckGameShaders(const ShaderResult& vs, const ShaderResult* ps, Error& error) const {
  if (!layout_ || !IsSpirvHeaderValid(vs.spirv) || (ps && !IsSpirvHeaderValid(ps->spirv))) {
    SetError(error, kOp, kInvalid);
    return false;
  }
  if (vs.abi != abi_ || (ps && ps->abi != vs.abi)) {
    SetError(error, kOp, "Game shader ABI does not match pipeline layout");
    return false;
  }
  if (abi_ == 2) {
    for (const ShaderResult* s : {&vs, ps}) {
      if (!s) continue;
      if (s->properties[0] || s->properties[1] || s->properties[2] || s->properties[3] || s->properties[4] > 1) {
        SetError(error, kOp, "Global shader ABI requires runtime heap descriptor counts");
        return false;
      }
    }
  }
  const DeviceDescriptorLimits limits = ReadDeviceDescriptorLimits(context_.properties.limits, context_.enabledFeatures);
  // ABI 2 has no fixed binding plan to compare with; its descriptors are checked against the heap
  // further down by GlobalHeapMismatches.
  const std::vector<GameAbiBinding> plan = abi_ == 1 ? GameAbiBindings() : std::vector<GameAbiBinding>{};
  std::vector<std::string> problems =
      ValidateGameDescriptorLayout(vs.requirements, ps ? ps->requirements : StageRequirements{}, plan, limits);
  if (ps) {
    auto pair = ValidateShaderPair(vs, *ps);
    problems.insert(problems.end(), pair.begin(), pair.end());
  }
  if (abi_ == 2) {
    for (const ShaderResult* s : {&vs, ps}) {
      if (!s) continue;
      auto outside = GlobalHeapMismatches(s->spirv, s->stage == 0 ? "VS" : "PS");
      problems.insert(problems.end(), outside.begin(), outside.end());
    }
  }
  if (!problems.empty()) {
    SetError(error, "Game pipeline requirements", VK_ERROR_FEATURE_NOT_PRESENT, problems.front());
    return false;
  }
  return true;
}

// Keeps a pipeline alive for the submission with this serial. The comparison with lastUsedSerial
// limits this to one reference per run of the same serial: three draws in serial 7 add one hold,
// and a later draw in serial 8 adds another. Serial 0 means no submission, as in prewarming.
void GamePipelineCache::Hold(const std::shared_ptr<GamePipeline>& pipeline, uint64_t serial) {
  if (serial != 0 && pipeline->lastUsedSerial != serial) {
    pipeline->lastUsedSerial = serial;
    keepAlive_.Hold(serial, pipeline);
  }
}

// Tells whether this draw would give the same pipeline as the previous successful one, without
// normalizing its state. Every draw or pass field that influences the description must be compared
// here and stored in GetDrawPipeline; one left out would return a stale pipeline. A needless
// mismatch only costs a map lookup.
bool GamePipelineCache::MemoMatches(const DrawPacket& d, const TargetPass& pass, const CompiledShader& vs,
                                    const CompiledShader& ps) const {
  const Memo& m = memo_;
  if (!m.pipeline || m.vs != vs || m.ps != ps || m.primitiveType != d.primitiveType || m.indexed != d.indexed ||
      m.inlineVertices != d.inlineVertices || m.primitiveReset != d.primitiveReset || m.inlineStride != d.inlineVertexStride ||
      m.depthControl != d.rbDepthControl || m.blendControl != d.rbBlendControl0 || m.modeControl != d.paSuScModeCntl ||
      m.colorMask != d.rbColorMask || m.stencilRefMask != d.rbStencilRefMask || m.biasUnits != d.depthBiasUnits ||
      std::memcmp(&m.biasSlope, &d.depthBiasSlope, 4) != 0 || m.colorSlotCount != pass.colorSlotCount ||
      m.colorFormats != pass.colorFormats || m.depthFormat != pass.depthFormat ||
      m.fetchElements.size() != d.fetchElements.size() || m.streams.size() != d.streams.size())
    return false;
  // The sizes were found equal above, so both ranges are readable. The empty test avoids passing
  // memcmp the null pointer that an empty vector may return.
  if (!d.fetchElements.empty() &&
      std::memcmp(m.fetchElements.data(), d.fetchElements.data(), d.fetchElements.size() * sizeof(FetchElement)) != 0)
    return false;
  for (size_t i = 0; i < d.streams.size(); ++i) {
    if (m.streams[i].first != d.streams[i].slot || m.streams[i].second != d.streams[i].stride) return false;
  }
  return true;
}

// The path for ordinary draws, from cheapest to dearest: memo, then checked shader pair, then
// FindOrCreate. The returned pipeline is held for serial, so serial must not be 0.
std::shared_ptr<GamePipeline> GamePipelineCache::GetDrawPipeline(const DrawPacket& d, TargetPass& pass, const CompiledShader& vs,
                                                                 const CompiledShader& ps, uint64_t serial, Error& error) {
  if (!vs || serial == 0) {
    SetError(error, kOp, kInvalid);
    return nullptr;
  }
  if (MemoMatches(d, pass, vs, ps)) {
    counters_.memoHits++;
    GetPipelineAuditCounters().pipelineHits++;
    Hold(memo_.pipeline, serial);
    error.Reset();
    return memo_.pipeline;
  }
  // Checking shaders and hashing their code is slow, so it is done once for each pair of shader
  // objects. A pair that fails is not stored and is checked again on its next draw.
  auto key = std::pair{vs.get(), ps.get()};
  auto it = pairs_.find(key);
  if (it == pairs_.end()) {
    if (!CheckGameShaders(*vs, ps.get(), error)) return nullptr;
    it = pairs_.emplace(key, ShaderPairEntry{vs, ps, HashSpirv(vs->spirv), ps ? HashSpirv(ps->spirv) : 0}).first;
  }
  auto pipeline = FindOrCreate(d, pass, *vs, ps.get(), it->second.vertexHash, it->second.pixelHash, serial, error);
  // The memo changes only on success, so a failed draw leaves the last good entry usable.
  if (pipeline) {
    Memo& m = memo_;
    m.vs = vs;
    m.ps = ps;
    m.primitiveType = d.primitiveType;
    m.indexed = d.indexed;
    m.inlineVertices = d.inlineVertices;
    m.primitiveReset = d.primitiveReset;
    m.inlineStride = d.inlineVertexStride;
    m.depthControl = d.rbDepthControl;
    m.blendControl = d.rbBlendControl0;
    m.modeControl = d.paSuScModeCntl;
    m.colorMask = d.rbColorMask;
    m.stencilRefMask = d.rbStencilRefMask;
    m.biasUnits = d.depthBiasUnits;
    m.biasSlope = d.depthBiasSlope;
    m.colorSlotCount = pass.colorSlotCount;
    m.colorFormats = pass.colorFormats;
    m.depthFormat = pass.depthFormat;
    m.fetchElements = d.fetchElements;
    m.streams.clear();
    for (const auto& s : d.streams) m.streams.emplace_back(s.slot, s.stride);
    m.pipeline = pipeline;
  }
  return pipeline;
}

// Like GetDrawPipeline but without memo or pair table: the shaders are checked and hashed on each
// call.
std::shared_ptr<GamePipeline> GamePipelineCache::GetFixedPipeline(const DrawPacket& state, TargetPass& pass, const ShaderResult& vs,
                                                                  const ShaderResult* ps, uint64_t serial, Error& error) {
  if (serial == 0) {
    SetError(error, kOp, kInvalid);
    return nullptr;
  }
  if (!CheckGameShaders(vs, ps, error)) return nullptr;
  return FindOrCreate(state, pass, vs, ps, HashSpirv(vs.spirv), ps ? HashSpirv(ps->spirv) : 0, serial, error);
}

std::shared_ptr<GamePipeline> GamePipelineCache::FindOrCreate(const DrawPacket& draw, TargetPass& pass, const ShaderResult& vs,
                                                              const ShaderResult* ps, uint64_t vsHash, uint64_t psHash,
                                                              uint64_t serial, Error& error) {
  // Counts the lookups that the memo did not answer, including those for fixed pipelines.
  counters_.plans++;
  GamePipelineDescription description;
  if (!NormalizeDrawState(draw, pass, vs, description, error)) return nullptr;
  if (!CheckPipelineLimits(description, pass.colorSlotCount, context_.properties.limits, context_.enabledFeatures, error))
    return nullptr;
  // The hashes must be the last two words, vertex first, with 0 for no pixel shader. Prewarm reads
  // them back from these positions to find the shaders, and PrewarmFixedPipeline builds the same
  // key.
  description.words.push_back(vsHash);
  description.words.push_back(psHash);
  if (auto it = pipelines_.find(description.words); it != pipelines_.end()) {
    counters_.mapHits++;
    GetPipelineAuditCounters().pipelineHits++;
    Hold(it->second, serial);
    error.Reset();
    return it->second;
  }
  GetPipelineAuditCounters().descriptionMisses++;
  return Create(description, pass, vs, ps, serial, false, error);
}

// Builds the pipeline, enters it in the map and, for a runtime miss, records its description for
// later runs. With prewarm set, the audit counts go to the startup group and nothing is added to
// seed_. Callers look in the map first.
std::shared_ptr<GamePipeline> GamePipelineCache::Create(GamePipelineDescription& desc, const TargetPass& pass, const ShaderResult& vs,
                                                        const ShaderResult* ps, uint64_t serial, bool prewarm, Error& error) {
  const auto& d = context_.dispatch;
  // Done before any shader module exists, so this early return has nothing to release.
  for (const auto& a : desc.attributes) {
    VkFormatProperties props{};
    d.vkGetPhysicalDeviceFormatProperties(context_.physicalDevice, a.format, &props);
    if (!(props.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)) {
      SetError(error, kOp, "Vertex format unsupported by device");
      return nullptr;
    }
  }
  // The stage infos point into these strings, so they must live until vkCreateGraphicsPipelines
  // returns.
  std::string names[2];
  VkShaderModule modules[2] = {};
  VkPipelineShaderStageCreateInfo stages[2] = {};
  uint32_t stageCount = 0;
  // Needed on every way out once a module may exist. Unused slots are null and are skipped, so it
  // also works when only the first module was made.
  auto destroyModules = [&] {
    for (VkShaderModule m : modules) {
      if (m) d.vkDestroyShaderModule(context_.device, m, nullptr);
    }
  };
  for (const ShaderResult* s : {&vs, ps}) {
    if (!s) continue;
    const uint32_t i = stageCount;
    if (!ReflectEntryPoint(s->spirv, s->stage, names[i], error)) {
      destroyModules();
      return nullptr;
    }
    VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while spirv counts 32-bit words.
    module.codeSize = s->spirv.size() * 4;
    module.pCode = s->spirv.data();
    if (!CheckVk(d.vkCreateShaderModule(context_.device, &module, nullptr, &modules[i]), "Game shader module", error)) {
      destroyModules();
      return nullptr;
    }
    stages[i] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[i].stage = s->stage == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[i].module = modules[i];
    stages[i].pName = names[i].c_str();
    ++stageCount;
  }
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertexInput.vertexBindingDescriptionCount = uint32_t(desc.bindings.size());
  vertexInput.pVertexBindingDescriptions = desc.bindings.data();
  vertexInput.vertexAttributeDescriptionCount = uint32_t(desc.attributes.size());
  vertexInput.pVertexAttributeDescriptions = desc.attributes.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VkPrimitiveTopology(desc.topology);
  assembly.primitiveRestartEnable = desc.primitiveRestart;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are given; the viewport and scissor values are dynamic and must be set while
  // recording.
  viewport.viewportCount = viewport.scissorCount = 1;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Blending on a format the device cannot blend is invalid usage; such a slot is written unblended. The
  // description keeps its words, so equal descriptions still mean equal pipelines on one device.
  std::array<VkPipelineColorBlendAttachmentState, 4> blend = desc.blend;
  for (uint32_t i = 0; i < pass.colorSlotCount; ++i) {
    if (!blend[i].blendEnable || pass.colorFormats[i] == VK_FORMAT_UNDEFINED) continue;
    VkFormatProperties props{};
    d.vkGetPhysicalDeviceFormatProperties(context_.physicalDevice, pass.colorFormats[i], &props);
    if (!(props.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT)) blend[i].blendEnable = VK_FALSE;
  }
  VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  colorBlend.attachmentCount = pass.colorSlotCount;
  colorBlend.pAttachments = blend.data();
  // These four are left out of the baked state, so changing them needs no new pipeline, but the
  // command buffer must set them before drawing.
  const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                                    VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamicState.dynamicStateCount = 4;
  dynamicState.pDynamicStates = dynamic;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = stageCount;
  info.pStages = stages;
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &desc.rasterization;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &desc.depthStencil;
  info.pColorBlendState = &colorBlend;
  info.pDynamicState = &dynamicState;
  info.layout = layout_;
  info.renderPass = pass.renderPass;
  // Counted just before the driver call, so attempts equals created plus failures. The earlier
  // returns for a bad vertex format or shader module count as neither.
  counters_.attempts++;
  (prewarm ? GetPipelineAuditCounters().startupAttempts : GetPipelineAuditCounters().runtimeAttempts)++;
  VkPipeline handle = VK_NULL_HANDLE;
  const VkResult result = d.vkCreateGraphicsPipelines(context_.device, cache_, 1, &info, nullptr, &handle);
  // Vulkan lets shader modules be destroyed once pipeline creation has returned, whether or not it
  // succeeded.
  destroyModules();
  if (!CheckVk(result, "Create game graphics pipeline", error)) {
    counters_.failures++;
    (prewarm ? GetPipelineAuditCounters().startupFailures : GetPipelineAuditCounters().runtimeFailures)++;
    return nullptr;
  }
  auto pipeline = std::make_shared<GamePipeline>();
  pipeline->context = &context_;
  pipeline->pipeline = handle;
  pipeline->words = desc.words;
  pipelines_.emplace(desc.words, pipeline);
  // The driver cache has probably grown, so the next WriteCheckpoint has something to save.
  checkpointPending_ = true;
  counters_.created++;
  // A prewarmed description came from seed_ or from a fixed pipeline and is not added. This also
  // keeps Prewarm valid, since it iterates over seed_ while calling here. The search prevents
  // duplicates, and at capacity the pipeline still works but is not remembered.
  if (prewarm) {
    counters_.prewarmed++;
  } else if (!seedPath_.empty() && std::find(seed_.begin(), seed_.end(), desc.words) == seed_.end()) {
    if (seed_.size() >= kMaxSeedDescriptions) {
      context_.Log("Vulkan description seed capacity reached; runtime miss remains observable");
    } else {
      seed_.push_back(desc.words);
    }
  }
  Hold(pipeline, serial);
  error.Reset();
  return pipeline;
}

// Makes a render pass that matches the formats in pass, so pipelines can be built before a real
// target exists. Vulkan only asks that the pass used for drawing be compatible, which depends on
// formats, sample counts and dependencies, not on load and store operations. Depth without colour
// slots is accepted.
bool GamePipelineCache::MakePrewarmRenderPass(TargetPass& pass, Error& error) const {
  if ((pass.colorSlotCount < 1 || pass.colorSlotCount > 4) && pass.depthFormat == VK_FORMAT_UNDEFINED) {
    SetError(error, kOp, "Prewarm pass has no attachments");
    return false;
  }
  std::vector<VkAttachmentDescription> attachments;
  VkAttachmentReference colors[4];
  for (uint32_t i = 0; i < pass.colorSlotCount && i < 4; ++i) {
    if (pass.colorFormats[i] == VK_FORMAT_UNDEFINED) {
      // An empty slot keeps its place, so later shader outputs still reach the right attachment.
      // Formats A, none, A plus depth give colour references 0, unused, 1 and depth reference 2.
      colors[i] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
      continue;
    }
    colors[i] = {uint32_t(attachments.size()), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    attachments.push_back({0, pass.colorFormats[i], VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                           VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                           VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
  }
  // Taken before the depth attachment is added, so the index is already the one it will get.
  VkAttachmentReference depth{uint32_t(attachments.size()), VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  if (pass.depthFormat != VK_FORMAT_UNDEFINED) {
    attachments.push_back({0, pass.depthFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                           VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                           VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL});
  }
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = std::min(pass.colorSlotCount, 4u);
  subpass.pColorAttachments = colors;
  subpass.pDepthStencilAttachment = pass.depthFormat != VK_FORMAT_UNDEFINED ? &depth : nullptr;
  // The game passes' own dependencies: without them the pipelines made here would not be compatible with the
  // passes they are drawn in.
  const auto dependencies = GamePassDependencies();
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = uint32_t(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = uint32_t(dependencies.size());
  info.pDependencies = dependencies.data();
  pass.context = &context_;
  // Marks the new render pass as belonging to this TargetPass, which the prewarm callers keep as a
  // local only for the creation.
  pass.ownsHandles = true;
  return CheckVk(context_.dispatch.vkCreateRenderPass(context_.device, &info, nullptr, &pass.renderPass),
                 "Create prewarm compatible render pass", error);
}

// Builds a fixed pipeline ahead of use for one colour target without depth. The first result value
// says whether the pipeline is available. The second is false if checks or the render pass failed,
// so {false, true} means Create itself did not succeed.
PrewarmResult GamePipelineCache::PrewarmFixedPipeline(const DrawPacket& state, VkFormat colorFormat, const ShaderResult& vs,
                                                      const ShaderResult* ps, Error& error) {
  TargetPass pass;
  pass.colorSlotCount = 1;
  pass.colorFormats[0] = colorFormat;
  pass.width = pass.height = 1;
  if (!CheckGameShaders(vs, ps, error)) return {};
  GamePipelineDescription description;
  if (!NormalizeDrawState(state, pass, vs, description, error) ||
      !CheckPipelineLimits(description, 1, context_.properties.limits, context_.enabledFeatures, error))
    return {};
  description.words.push_back(HashSpirv(vs.spirv));
  description.words.push_back(ps ? HashSpirv(ps->spirv) : 0);
  if (pipelines_.count(description.words)) return {true, true};
  if (!MakePrewarmRenderPass(pass, error)) return {};
  return {bool(Create(description, pass, vs, ps, 0, true, error)), true};
}

// Rebuilds the pipelines described by seed_. One bad entry is logged and counted but does not stop
// the others; the call returns false at the end if any failed. Entries whose shaders the library
// lacks are deferred, which is not an error.
bool GamePipelineCache::Prewarm(ShaderStore& store, Error& error) {
  // counters_.prewarmed also includes fixed pipelines and earlier calls, so the log reports the
  // difference from here.
  const uint64_t before = counters_.prewarmed;
  uint64_t deferred = 0, failed = 0;
  for (const auto& words : seed_) {
    if (pipelines_.count(words)) continue;
    Error local;
    GamePipelineDescription description;
    TargetPass pass;
    bool ok = DecodeDescription(words, description, pass, local);
    CompiledShader vs, ps;
    if (ok) {
      vs = store.FindLibraryShader(words[words.size() - 2], 0);
      // A last word of 0 records that the pipeline had no pixel shader, so only a nonzero hash
      // that is not found defers the entry.
      if (words.back() != 0) ps = store.FindLibraryShader(words.back(), 1);
      if (!vs || (words.back() != 0 && !ps)) {
        ++deferred;
        counters_.prewarmDeferred++;
        continue;
      }
      // The order is fixed by the short circuit: Create needs the render pass, and neither is
      // reached with unsuitable shaders or limits. Serial 0 adds no hold, so the map alone keeps
      // the result.
      ok = CheckGameShaders(*vs, ps.get(), local) &&
           CheckPipelineLimits(description, pass.colorSlotCount, context_.properties.limits, context_.enabledFeatures, local) &&
           MakePrewarmRenderPass(pass, local) && Create(description, pass, *vs, ps.get(), 0, true, local);
    }
    if (!ok) {
      ++failed;
      counters_.prewarmFailures++;
      context_.Log("Vulkan description prewarm failed: " + local.message);
    }
  }
  context_.Log("Vulkan description prewarm: observed=" + std::to_string(seed_.size()) +
               " ready=" + std::to_string(counters_.prewarmed - before) + " deferred=" + std::to_string(deferred) +
               " failed=" + std::to_string(failed));
  if (failed) {
    SetError(error, kOp, "Some observed Vulkan pipelines could not be prewarmed");
    return false;
  }
  error.Reset();
  return true;
}

// Adds descriptions supplied as bytes to those read by Open, so it must follow Open and, to be of
// use at startup, precede Prewarm. If Open rejected the local file, the merged entries serve this
// run but are not written.
bool GamePipelineCache::MergeEmbeddedSeed(std::span<const uint8_t> bytes, Error& error) {
  if (!layout_ || cachePath_.empty()) {
    SetError(error, kOp, "Vulkan description cache is disabled/uninitialized");
    return false;
  }
  const size_t before = seed_.size();
  std::string reason;
  if (!MergeDescriptionSeed(bytes, abi_, seed_, reason)) {
    SetError(error, "Vulkan description seed", reason.c_str());
    return false;
  }
  // The list growing is taken as the sign of new entries; an unchanged size needs no save.
  if (seed_.size() != before) checkpointPending_ = true;
  context_.Log("Vulkan embedded description seed: local=" + std::to_string(before) + " merged=" + std::to_string(seed_.size()) +
               " abi=" + std::to_string(abi_));
  error.Reset();
  return true;
}

// Saves the driver cache and then the descriptions. Without a path or without changes it succeeds
// and does nothing. checkpointPending_ is cleared only after both writes, so any failure leaves
// the work to be tried again by the next call.
bool GamePipelineCache::WriteCheckpoint(Error& error) {
  if (cachePath_.empty() || !checkpointPending_) {
    error.Reset();
    return true;
  }
  if (!cache_) {
    SetError(error, kOp, "Driver cache is not initialized");
    return false;
  }
  const auto& d = context_.dispatch;
  size_t size = 0;
  // The usual two calls of Vulkan: the first asks for the size, the second fills the buffer.
  if (!CheckVk(d.vkGetPipelineCacheData(context_.device, cache_, &size, nullptr), "Read driver cache size", error)) return false;
  // A Vulkan pipeline cache begins with a 32-byte header (four 32-bit fields and a 16-byte UUID),
  // so less than that cannot be valid data.
  if (size < 32 || size > 0x3FFFFDC) {
    SetError(error, kOp, "Driver cache size is outside the bounded file format");
    return false;
  }
  const DriverCacheHeader header = BuildDriverCacheHeader(context_);
  std::vector<uint8_t> file(header.begin(), header.end());
  file.resize(header.size() + size, 0);
  size_t returned = size;
  if (!CheckVk(d.vkGetPipelineCacheData(context_.device, cache_, &returned, file.data() + header.size()), "Read driver cache data",
               error))
    return false;
  if (returned < 32 || returned > size) {
    SetError(error, kOp, "Driver returned an invalid cache length");
    return false;
  }
  // The driver may write less than it announced. If it announced 1000 bytes and returned 900, the
  // last 100 zero bytes are cut off so they do not end up in the file.
  file.resize(header.size() + returned);
  if (cachePath_.has_parent_path()) {
    std::error_code ec;
    // A directory that already exists is not an error here and leaves ec clear.
    std::filesystem::create_directories(cachePath_.parent_path(), ec);
    if (ec) {
      SetError(error, kOp, "Cannot create driver cache directory");
      return false;
    }
  }
  using ziv::filesystem::AtomicWriteResult;
  switch (ziv::filesystem::WriteFileAtomic(cachePath_, file)) {
    case AtomicWriteResult::kOk: break;
    case AtomicWriteResult::kWriteFailed: SetError(error, kOp, "Cannot write driver cache checkpoint"); return false;
    case AtomicWriteResult::kReplaceFailed: SetError(error, kOp, "Cannot replace driver cache checkpoint"); return false;
  }
  if (seedPersistent_ && !seedPath_.empty()) {
    const std::vector<uint8_t> seedFile = SerializeDescriptionSeed(abi_, seed_);
    // An empty result signals that the list could not be serialized. The driver cache is already
    // on disk by now, and the old description file stays in place.
    if (seedFile.empty()) {
      SetError(error, kOp, "Vulkan description seed exceeds bounded format");
      return false;
    }
    switch (ziv::filesystem::WriteFileAtomic(seedPath_, seedFile)) {
      case AtomicWriteResult::kOk: break;
      case AtomicWriteResult::kWriteFailed: SetError(error, kOp, "Cannot write Vulkan description seed"); return false;
      case AtomicWriteResult::kReplaceFailed: SetError(error, kOp, "Cannot publish Vulkan description seed"); return false;
    }
  }
  checkpointPending_ = false;
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
