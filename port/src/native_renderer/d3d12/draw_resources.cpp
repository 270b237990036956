/*
 * Builds the fixed Direct3D 12 objects that drawing relies on: root signatures, full-screen
 * pipelines, descriptor heaps, small constant buffers and the presentation targets. A
 * RootSignatureLayout is assembled by chained calls, serialized by CreateRootSignature and then
 * referenced by the pipeline descriptions. DrawResources::Create runs these steps in dependency
 * order, with signatures before their pipelines and heaps before the views placed in them, and
 * stops at the first failure. Separate helpers turn off the driver's shader cache and report which
 * source the game's shaders will come from.
 */
#include "native_renderer/d3d12/draw_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/logging.h"
#include "native_renderer/d3d12/blit_shaders.h"
#include "filesystem/filesystem.h"

namespace aerolith::native {
namespace {

using Microsoft::WRL::ComPtr;

constexpr D3D12_SHADER_VISIBILITY kAll = D3D12_SHADER_VISIBILITY_ALL;
constexpr D3D12_SHADER_VISIBILITY kPixel = D3D12_SHADER_VISIBILITY_PIXEL;
constexpr D3D12_SHADER_VISIBILITY kVertex = D3D12_SHADER_VISIBILITY_VERTEX;
constexpr D3D12_DESCRIPTOR_RANGE_TYPE kSrv = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;

// Copied byte for byte into constant_buffer_ by Create, so the array's size also sets the size of
// that buffer.
constexpr float kConstantBufferValues[4] = {0.0f, 0.0f, 0.0f, 1.0f};

}  // namespace

RootSignatureLayout::RootSignatureLayout(D3D12_ROOT_SIGNATURE_FLAGS flags) { desc_.Flags = flags; }

// Refreshes the raw pointers and counts in desc_ from the containers. Each builder method must
// call it last, since adding an element can reallocate storage and leave the earlier pointers
// dangling.
void RootSignatureLayout::Point() {
  for (size_t i = 0; i < parameters_.size(); ++i) {
    // The table, constants and descriptor fields share a union in D3D12_ROOT_PARAMETER, so writing
    // a table pointer into another kind of parameter would overwrite its registers.
    if (parameters_[i].ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      parameters_[i].DescriptorTable = {UINT(ranges_[i].size()), ranges_[i].data()};
    }
  }
  desc_.NumParameters = UINT(parameters_.size());
  desc_.pParameters = parameters_.data();
  desc_.NumStaticSamplers = UINT(samplers_.size());
  desc_.pStaticSamplers = samplers_.data();
}

RootSignatureLayout& RootSignatureLayout::RootCbv(uint32_t reg, uint32_t space, D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter{};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  parameter.Descriptor = {reg, space};
  parameter.ShaderVisibility = visibility;
  parameters_.push_back(parameter);
  // An empty range list keeps ranges_[i] paired with parameters_[i]; without it, the tables added
  // later would get the wrong ranges in Point.
  ranges_.emplace_back();
  Point();
  return *this;
}

RootSignatureLayout& RootSignatureLayout::Constants(uint32_t reg, uint32_t space, uint32_t count,
                                                    D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter{};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // The count is in 32-bit values, each taking one DWORD of the root signature.
  parameter.Constants = {reg, space, count};
  parameter.ShaderVisibility = visibility;
  parameters_.push_back(parameter);
  ranges_.emplace_back();
  Point();
  return *this;
}

RootSignatureLayout& RootSignatureLayout::Table(std::initializer_list<Range> ranges,
                                                D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter{};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.ShaderVisibility = visibility;
  parameters_.push_back(parameter);
  std::vector<D3D12_DESCRIPTOR_RANGE>& table = ranges_.emplace_back();
  // The final 0 is the offset from the table start. Ranges of one table therefore overlap on the
  // same descriptors instead of following one another, which the three-range table of the main
  // layout relies on.
  for (const Range& r : ranges) table.push_back({r.type, r.count, r.base_register, r.space, 0});
  Point();
  return *this;
}

// The register and space stay zero from the initializer, so shaders see this sampler as s0 in
// space 0, and only in the pixel stage.
RootSignatureLayout& RootSignatureLayout::LinearClampSampler() {
  D3D12_STATIC_SAMPLER_DESC sampler{};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;  // not a comparison filter: unused
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
  // A zero MaxLOD would pin sampling to the largest mip level.
  sampler.MaxLOD = FLT_MAX;
  sampler.ShaderVisibility = kPixel;
  samplers_.push_back(sampler);
  Point();
  return *this;
}

// Root parameter indices follow the order of the calls: 0 to 2 are constant buffers, 3 to 5 view
// tables, 6 the samplers, 7 the vertex-only view table, 8 the three-range table, 9 the vertex-only
// constant buffer and 10 the optional salt. Code that binds by index must change together with
// this order.
RootSignatureLayout MainRootSignatureLayout(int32_t salt) {
  RootSignatureLayout layout(D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT |
                             D3D12_ROOT_SIGNATURE_FLAG_ALLOW_STREAM_OUTPUT);
  // The tables span whole heaps, so a shader picks a resource or sampler by its heap index alone.
  layout.RootCbv(0, 4, kAll).RootCbv(1, 4, kAll).RootCbv(2, 4, kAll);
  layout.Table({{kSrv, kViewHeapDescriptors, 0}}, kAll);
  layout.Table({{kSrv, kViewHeapDescriptors, 1}}, kAll);
  layout.Table({{kSrv, kViewHeapDescriptors, 2}}, kAll);
  layout.Table({{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, kSamplerHeapDescriptors, 3}}, kAll);
  layout.Table({{kSrv, kViewHeapDescriptors, 5}}, kVertex);
  // One binding serves all three ranges: heap slot n is element n of each, so a shader can declare
  // the same slot under different resource types.
  layout.Table({{kSrv, kViewHeapDescriptors, 6}, {kSrv, kViewHeapDescriptors, 9}, {kSrv, kViewHeapDescriptors, 8}},
               kAll);
  layout.RootCbv(3, 4, kVertex);
  // A positive salt appends that many unread-by-layout root constants, so a salt of 3 yields a
  // different signature from a salt of 2. The other parameters take 14 of the 64 DWORDs Direct3D
  // 12 allows (four buffers at 2, six tables at 1), hence the upper bound. Zero and negative
  // values add nothing, and the test comes before the unsigned cast.
  if (salt > 0) layout.Constants(15, 7, std::min<uint32_t>(uint32_t(salt), kMaxRootSignatureSalt), kAll);
  return layout;
}

// Parameter 0 is the source texture and parameter 1 the constant buffer; the static sampler takes
// no parameter index.
RootSignatureLayout BlitRootSignatureLayout() {
  RootSignatureLayout layout;
  layout.Table({{kSrv, 1, 0}}, kPixel).RootCbv(0, 0, kPixel).LinearClampSampler();
  return layout;
}

// The two textures have a table each, at parameters 1 and 2, so their descriptors need not be
// neighbours in the heap. Parameter 0 holds the two constants.
RootSignatureLayout DepthCopyRootSignatureLayout() {
  RootSignatureLayout layout;
  layout.Constants(0, 0, 2, kPixel).Table({{kSrv, 1, 0, 0}}, kPixel).Table({{kSrv, 1, 0, 1}}, kPixel);
  return layout;
}

RootSignatureLayout ReinterpretRootSignatureLayout() {
  RootSignatureLayout layout;
  layout.Constants(0, 0, 2, kPixel).Table({{kSrv, 1, 0}}, kPixel);
  return layout;
}

// Here the texture is parameter 0 and the constants are parameter 1, the reverse of the
// reinterpret layout.
RootSignatureLayout FxaaRootSignatureLayout() {
  RootSignatureLayout layout;
  layout.Table({{kSrv, 1, 0}}, kPixel).Constants(0, 0, 2, kPixel).LinearClampSampler();
  return layout;
}

// Works in two stages, serialization and then creation on the device. A failure of the first gives
// the serializer's text in `error`, a failure of the second the HRESULT as eight hex digits.
// `error` may be null.
bool CreateRootSignature(ID3D12Device* device, const RootSignatureLayout& layout, ComPtr<ID3D12RootSignature>& out,
                         std::string* error) {
  ComPtr<ID3DBlob> blob, message;
  HRESULT hr = D3D12SerializeRootSignature(&layout.desc(), D3D_ROOT_SIGNATURE_VERSION_1, &blob, &message);
  if (FAILED(hr) || !blob) {
    // The message is copied by its blob size, which can include the terminating null, so trailing
    // nulls and newlines are trimmed to keep the log on one line. Without a message the text is a
    // question mark.
    if (error) {
      *error = message && message->GetBufferSize()
                   ? std::string(static_cast<const char*>(message->GetBufferPointer()), message->GetBufferSize())
                   : std::string("?");
      while (!error->empty() && (error->back() == '\0' || error->back() == '\n')) error->pop_back();
    }
    return false;
  }
  hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&out));
  if (FAILED(hr)) {
    if (error) *error = fmt::format("{:08X}", uint32_t(hr));
    return false;
  }
  return true;
}

// The result borrows the shader bytes and the root signature without owning them, so both must
// outlive the pipeline creation. Fields not set here stay zero, which means no depth test, no
// depth format and no input layout: the vertex shader receives no vertex attributes.
D3D12_GRAPHICS_PIPELINE_STATE_DESC FullScreenPipelineDesc(ID3D12RootSignature* root_signature,
                                                          std::span<const uint8_t> vertex_shader,
                                                          std::span<const uint8_t> pixel_shader,
                                                          std::initializer_list<DXGI_FORMAT> targets,
                                                          uint32_t sample_count) {
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = root_signature;
  desc.VS = {vertex_shader.data(), vertex_shader.size()};
  desc.PS = {pixel_shader.data(), pixel_shader.size()};
  // Blending stays disabled, but the factors and operations are still filled in because zero is
  // not a valid value of those enums. A zero write mask would discard the colour output.
  for (D3D12_RENDER_TARGET_BLEND_DESC& target : desc.BlendState.RenderTarget) {
    target.SrcBlend = target.SrcBlendAlpha = D3D12_BLEND_ONE;
    target.DestBlend = target.DestBlendAlpha = D3D12_BLEND_ZERO;
    target.BlendOp = target.BlendOpAlpha = D3D12_BLEND_OP_ADD;
    target.LogicOp = D3D12_LOGIC_OP_NOOP;
    target.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  }
  // A zero sample mask would reject all samples, and nothing would be drawn.
  desc.SampleMask = UINT_MAX;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  // RTVFormats has eight entries; the cap keeps the copy inside the array, and formats beyond the
  // eighth are dropped.
  desc.NumRenderTargets = UINT(std::min<size_t>(targets.size(), 8));
  std::copy_n(targets.begin(), desc.NumRenderTargets, desc.RTVFormats);
  desc.SampleDesc = {sample_count, 0};
  return desc;
}

// Calls `note`, if there is one, before checking anything, so an attempt with a missing shader is
// noted too. The device is asked only when both shaders have bytecode.
bool CreateBuiltinPipeline(ID3D12Device* device, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                           const std::function<void()>& note, ComPtr<ID3D12PipelineState>& out) {
  if (note) note();
  if (desc.VS.BytecodeLength && desc.PS.BytecodeLength &&
      SUCCEEDED(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&out)))) {
    return true;
  }
  // When a shader is missing the creation call is skipped, so an earlier pipeline in `out` has to
  // be released here; after a failure `out` is always null.
  out.Reset();
  return false;
}

// The set counts as empty only if all the spans listed here are; a shader that is not in the list
// has no influence on the result.
bool BuiltinShaders::empty() const {
  for (const std::span<const uint8_t>& shader : {blit_vs, blit_ps, depth_copy_vs, depth_copy_ps, depth_copy_msaa_ps,
                                                 fxaa_vs, fxaa_ps, reinterpret_vs, reinterpret_ps,
                                                 reinterpret_sample_ps}) {
    if (!shader.empty()) return false;
  }
  return true;
}

const BuiltinShaders& ShippedBuiltinShaders() {
  // The composite's blit is written by the project's DXBC writer; the other passes' shaders are HLSL.
  static const BuiltinShaders shipped = [] {
    // Only the blit pair is filled in. With this set, DrawResources::Create builds the blit
    // pipeline, warns that depth copy is unavailable and leaves the depth copy pipelines unset.
    BuiltinShaders shaders;
    shaders.blit_vs = BlitVertexShader();
    shaders.blit_ps = BlitPixelShader();
    return shaders;
  }();
  return shipped;
}

bool DrawResources::CreatePipeline(ID3D12Device* device, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                                   const std::function<void()>& note, ComPtr<ID3D12PipelineState>& out,
                                   const char* failure) {
  if (CreateBuiltinPipeline(device, desc, note, out)) return true;
  ZIV_ERROR(ziv::log::core(), "{}", failure);
  return false;
}

// Must run before CreatePresentation, which places its views in rtv_heap_ using the descriptor
// size read here.
bool DrawResources::CreateHeaps(ID3D12Device* device) {
  struct Heap {
    // A reference to the member, so the loop below creates each heap directly in its final place.
    ComPtr<ID3D12DescriptorHeap>& out;
    D3D12_DESCRIPTOR_HEAP_TYPE type;
    uint32_t count;
    // Direct3D 12 allows shader visibility only for the view and sampler heaps; render target and
    // depth heaps must be created without it.
    bool shader_visible;
  };
  const Heap heaps[] = {
      {view_heap_, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kViewHeapDescriptors, true},
      {sampler_heap_, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kSamplerHeapDescriptors, true},
      {rtv_heap_, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kRtvHeapDescriptors, false},
      {dsv_heap_, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, kDsvHeapDescriptors, false},
  };
  for (const Heap& heap : heaps) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{
        heap.type, heap.count,
        heap.shader_visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    if (FAILED(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap.out)))) return false;
  }
  // The distance between descriptors depends on the device, so handles are advanced by these
  // values and not by a compile-time size.
  view_descriptor_size_ = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  rtv_descriptor_size_ = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);

  // Slots 0..2: null 2D, 3D and cube views, so an unbound texture of any kind reads as zero. The descriptor
  // allocator starts after them.
  D3D12_CPU_DESCRIPTOR_HANDLE slot;
  view_heap_->GetCPUDescriptorHandleForHeapStart(&slot);
  for (D3D12_SRV_DIMENSION dimension :
       {D3D12_SRV_DIMENSION_TEXTURE2D, D3D12_SRV_DIMENSION_TEXTURE3D, D3D12_SRV_DIMENSION_TEXTURECUBE}) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    // With no resource to take them from, a null view must state its format and dimension
    // explicitly.
    view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view.ViewDimension = dimension;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    if (dimension == D3D12_SRV_DIMENSION_TEXTURE2D) view.Texture2D.MipLevels = 1;
    if (dimension == D3D12_SRV_DIMENSION_TEXTURE3D) view.Texture3D.MipLevels = 1;
    if (dimension == D3D12_SRV_DIMENSION_TEXTURECUBE) view.TextureCube.MipLevels = 1;
    device->CreateShaderResourceView(nullptr, &view, slot);
    slot.ptr += view_descriptor_size_;
  }
  return true;
}

// Creates, for each presentation target, a texture, its render target view and a command
// allocator, then one command list and one fence shared by all of them.
bool DrawResources::CreatePresentation(ID3D12Device* device, uint32_t width, uint32_t height) {
  const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Tex2D(kPresentationFormat, width, height, 1, 1, 1, 0,
                                                                  D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  // The colour stays zero, so transparent black is the optimized clear value of these textures.
  D3D12_CLEAR_VALUE clear{};
  clear.Format = kPresentationFormat;
  D3D12_CPU_DESCRIPTOR_HANDLE rtv_start;
  rtv_heap_->GetCPUDescriptorHandleForHeapStart(&rtv_start);
  for (PresentationTarget& target : presentation_) {
    if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_RENDER_TARGET,
                                               &clear, IID_PPV_ARGS(&target.texture)))) {
      return false;
    }
    // Must equal the initial state given to CreateCommittedResource, because later barriers need
    // the true previous state.
    target.state = D3D12_RESOURCE_STATE_RENDER_TARGET;
    // Each target uses up one slot of the render target heap. If rtv_next_ is 1 and the descriptor
    // size 32, the view lands 32 bytes after the heap start and rtv_next_ becomes 2.
    target.rtv = {rtv_start.ptr + SIZE_T(rtv_next_++) * rtv_descriptor_size_};
    device->CreateRenderTargetView(target.texture.Get(), nullptr, target.rtv);
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&target.allocator)))) {
      return false;
    }
  }
  if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, presentation_[0].allocator.Get(), nullptr,
                                       IID_PPV_ARGS(&presentation_list_))) ||
      FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&presentation_fence_)))) {
    return false;
  }
  // A new command list starts out recording on the first target's allocator. It is closed at once
  // because Reset, which begins a recording, requires a closed list.
  return SUCCEEDED(presentation_list_->Close());
}

// Returns false at the first step that fails and leaves the objects made so far in their members.
// A shader set without the blit or depth copy shaders is not a failure in itself.
bool DrawResources::Create(ID3D12Device* device, const DrawResourceOptions& options, const BuiltinShaders& shaders,
                           const std::function<void()>& note_pipeline_create) {
  std::string error;
  if (!CreateRootSignature(device, MainRootSignatureLayout(options.root_signature_salt), root_signature_, &error)) {
    ZIV_ERROR(ziv::log::core(), "native: root signature creation failed: {}", error);
    return false;
  }
  if (!CreateRootSignature(device, BlitRootSignatureLayout(), blit_root_signature_)) return false;
  // Each pass's pipelines are tried when the set carries any of its shaders; one that lacks a shader fails there.
  const bool blit = !shaders.blit_vs.empty() || !shaders.blit_ps.empty();
  const bool depth_copy =
      !shaders.depth_copy_vs.empty() || !shaders.depth_copy_ps.empty() || !shaders.depth_copy_msaa_ps.empty();
  // These cases only warn. Creation goes on, and the pipelines concerned remain null.
  if (!blit && !depth_copy) {
    ZIV_WARN(ziv::log::core(),
             "native: the built-in blit and depth copy pipelines are not available in this build (no DXIL shaders)");
  } else if (!depth_copy) {
    ZIV_WARN(ziv::log::core(), "native: the built-in depth copy pipelines are not available in this build (no DXIL "
                               "shaders)");
  }
  if (blit && !CreatePipeline(device,
                              FullScreenPipelineDesc(blit_root_signature_.Get(), shaders.blit_vs, shaders.blit_ps,
                                                     {kPresentationFormat}, 1),
                              note_pipeline_create, blit_pipeline_, "native: blit PSO creation failed")) {
    return false;
  }
  // The depth copy and reinterpret signatures are created whether or not their shaders exist; for
  // reinterpret, no pipeline is made here.
  if (!CreateRootSignature(device, DepthCopyRootSignatureLayout(), depth_copy_root_signature_)) return false;
  if (depth_copy && !CreateDepthCopyPipelines(device, shaders, note_pipeline_create)) return false;
  if (!CreateRootSignature(device, ReinterpretRootSignatureLayout(), reinterpret_root_signature_)) return false;
  if (!CreateHeaps(device)) return false;

  const CD3DX12_HEAP_PROPERTIES upload(D3D12_HEAP_TYPE_UPLOAD);
  const CD3DX12_RESOURCE_DESC buffer = CD3DX12_RESOURCE_DESC::Buffer(sizeof(kConstantBufferValues));
  // Buffers on an upload heap must be created in the GENERIC_READ state and stay in it.
  if (FAILED(device->CreateCommittedResource(&upload, D3D12_HEAP_FLAG_NONE, &buffer, D3D12_RESOURCE_STATE_GENERIC_READ,
                                             nullptr, IID_PPV_ARGS(&constant_buffer_)))) {
    return false;
  }
  void* mapped = nullptr;
  // An empty read range tells the driver that the CPU will only write through the mapping.
  D3D12_RANGE none{0, 0};
  if (FAILED(constant_buffer_->Map(0, &none, &mapped)) || !mapped) return false;
  std::memcpy(mapped, kConstantBufferValues, sizeof(kConstantBufferValues));
  constant_buffer_->Unmap(0, nullptr);

  // Sixteen zero bytes, enough for one attribute of four floats.
  const CD3DX12_RESOURCE_DESC defaults = CD3DX12_RESOURCE_DESC::Buffer(16);
  if (FAILED(device->CreateCommittedResource(&upload, D3D12_HEAP_FLAG_NONE, &defaults,
                                             D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                             IID_PPV_ARGS(&default_attributes_))) ||
      FAILED(default_attributes_->Map(0, &none, &mapped)) || !mapped) {
    return false;
  }
  std::memset(mapped, 0, 16);
  default_attributes_->Unmap(0, nullptr);

  if (!CreatePresentation(device, options.render_width, options.render_height)) return false;
  shader_dir_ = options.shader_dir;
  // Runs after the built-in pipelines above, so those are still created with the driver's cache in
  // its previous state.
  if (options.disable_driver_shader_cache) DisableDriverShaderCache(device);
  return true;
}

// Needs depth_copy_root_signature_ to exist already. The multisampled pipeline is tried only if
// requested and only after the plain one succeeded.
bool DrawResources::CreateDepthCopyPipelines(ID3D12Device* device, const BuiltinShaders& shaders,
                                             const std::function<void()>& note_pipeline_create, bool multisampled) {
  const auto depth_copy = [&](std::span<const uint8_t> ps) {
    // Both variants write two single-sampled targets, a float one and an RGBA8 one; they differ in
    // the pixel shader alone.
    return FullScreenPipelineDesc(depth_copy_root_signature_.Get(), shaders.depth_copy_vs, ps,
                                  {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R8G8B8A8_UNORM}, 1);
  };
  return CreatePipeline(device, depth_copy(shaders.depth_copy_ps), note_pipeline_create, depth_copy_pipeline_,
                        "native: depth copy PSO creation failed") &&
         (!multisampled ||
          CreatePipeline(device, depth_copy(shaders.depth_copy_msaa_ps), note_pipeline_create,
                         depth_copy_msaa_pipeline_, "native: depth copy (MSAA) PSO creation failed"));
}

// Hands the textures over to the caller and leaves null pointers behind, so a second call returns
// only nulls. The allocators, views and recorded states stay in presentation_.
std::array<ComPtr<ID3D12Resource>, DrawResources::kPresentationTargets> DrawResources::TakePresentationTargets() {
  std::array<ComPtr<ID3D12Resource>, kPresentationTargets> targets;
  for (uint32_t i = 0; i < kPresentationTargets; ++i) targets[i] = std::move(presentation_[i].texture);
  return targets;
}

// Best effort: a device without ID3D12Device9 keeps its cache, and the caller is not told.
void DisableDriverShaderCache(ID3D12Device* device) {
  ComPtr<ID3D12Device9> device9;
  HRESULT hr = device->QueryInterface(IID_PPV_ARGS(&device9));
  if (SUCCEEDED(hr)) {
    hr = device9->ShaderCacheControl(D3D12_SHADER_CACHE_KIND_FLAG_IMPLICIT_DRIVER_MANAGED,
                                     D3D12_SHADER_CACHE_CONTROL_FLAG_DISABLE);
  }
  // Logged on failure as well, so the code carries the outcome: 00000000 is success, 80004002
  // (E_NOINTERFACE) a device without the interface.
  ZIV_INFO(ziv::log::core(), "native: driver shader cache disabled: {:08X}", uint32_t(hr));
}

// Climbs four levels from the executable's folder: /p/a/b/c/d gives /p/artifacts/shaders/dxil. The
// path is normalized as text only, so it need not exist.
std::filesystem::path DefaultShaderDirectory() {
  return (ziv::filesystem::GetExecutableFolder() / ".." / ".." / ".." / ".." / "artifacts" / "shaders" / "dxil")
      .lexically_normal();
}

// Picks the first source that applies: an explicit directory, the loaded library, the embedded
// pack unless ignored, runtime translation, then the default directory. Only directories are
// checked for content, so an explicit one without shaders returns false even when a pack is
// present.
bool DescribeShaderCorpus(const ShaderSources& sources, std::string* description) {
  auto describe = [&](std::string text) {
    if (description) *description = std::move(text);
  };
  std::filesystem::path directory;
  if (!sources.shader_dir.empty()) {
    directory = std::filesystem::path(sources.shader_dir);
  } else if (sources.library_loaded) {
    describe(fmt::format("pre-shaders {}, {} shaders", sources.library_status, sources.library_entries));
    return true;
  } else if (sources.pack_shaders > 0 && !sources.ignore_pack) {
    describe(fmt::format("embedded pack, {} shaders", sources.pack_shaders));
    return true;
  } else if (sources.runtime_translation) {
    describe("runtime shader translation (shader_tools/, cache in shader_cache/)");
    return true;
  } else {
    directory = sources.default_dir;
  }
  // Set before the scan, so the caller can name the directory even when the result is false.
  describe("kx_native_shader_dir " + directory.string());
  std::error_code ec;
  // The error_code overloads do not throw on file system errors: a missing or unreadable directory
  // ends the loop and counts as having no shaders.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    // One match is enough. Subdirectories are not searched, and the comparison is case-sensitive,
    // so a file ending in .DXIL does not count.
    if (it->path().extension().string() == ".dxil") return true;
  }
  return false;
}

}  // namespace aerolith::native
