/*
 * Turns guest texture data into D3D12 resources and hands out the descriptors through which
 * shaders sample them. A texture is created in the copy destination state, and its load dispatches
 * compute shaders that convert guest data into a scratch buffer, from which the levels and layers
 * are then copied. Views are made on demand, remembered per texture and held either in CPU-only
 * heaps or in the bindless heap, with null views standing in for bindings that can't be used. With
 * draw resolution scaling, guest memory also has a scaled copy in overlapping 2 GB reserved
 * buffers sharing the same heaps. A range of that copy must be committed, then made current,
 * before views of it are created. The current range and the slot owners are shared state and are
 * forgotten at each new submission.
 */
#include "graphics/d3d12/texture_cache.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/texture_formats.h"
#include "graphics/gpu_log.h"
#include "graphics/texture_util.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_util.h"

namespace ziv::graphics::d3d12 {

using Microsoft::WRL::ComPtr;

// The state given here has to be the one the resource is really in, because later barriers take
// their "before" state from it. The untracked form is used for the 3D-as-2D wrappers, which a
// parent texture owns.
D3D12TextureCache::D3D12Texture::D3D12Texture(D3D12TextureCache& cache, const TextureKey& key, ID3D12Resource* resource,
                                              D3D12_RESOURCE_STATES state, bool decompressed, bool tracked)
    : Texture(cache, key, tracked), resource_(resource), state_(state), decompressed_(decompressed) {
  D3D12_RESOURCE_DESC desc;
  resource->GetDesc(&desc);
  ID3D12Device* device = cache.command_processor_.GetD3D12Provider().GetDevice();
  D3D12_RESOURCE_ALLOCATION_INFO allocation;
  // Asks the device for the allocation size, which includes alignment and padding, instead of
  // summing texel bytes, so the memory usage reported to the cache reflects what the texture
  // really occupies.
  device->GetResourceAllocationInfo(&allocation, 0, 1, &desc);
  SetHostMemoryUsage(allocation.SizeInBytes);
}

// The values in views_ are bindless heap indices only in bindless mode, where they go back to the
// allocator here. Otherwise they are positions in the descriptor cache heaps, which are dropped as
// a whole in ClearCache and not returned one by one.
D3D12TextureCache::D3D12Texture::~D3D12Texture() {
  auto& cache = static_cast<D3D12TextureCache&>(texture_cache());
  if (cache.bindless_) {
    for (const auto& view : views_) cache.services_.ReleaseBindlessViewIndex(view.second);
  }
}

D3D12TextureCache::D3D12TextureCache(const RegisterFile& register_file, D3D12SharedMemory& shared_memory,
                                     uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y,
                                     D3D12CommandProcessorServices& command_processor,
                                     D3D12TextureCacheServices& services, bool bindless)
    : TextureCache(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y),
      d3d12_shared_memory_(shared_memory),
      command_processor_(command_processor),
      services_(services),
      bindless_(bindless) {
  // Marks both the unsigned and the signed view of every binding as absent, so a lookup before the
  // first OnBindingsReset yields a null view and not descriptor 0.
  for (auto& views : binding_bindless_views_) views.fill(kNoDescriptor);
}

D3D12TextureCache::~D3D12TextureCache() {
  // The textures go before the objects they were loaded with.
  ResetTextureBindings(false);
  // This can't be left to the base class destructor: each texture's destructor casts its cache to
  // D3D12TextureCache and uses bindless_ and services_, which are gone once this destructor has
  // finished.
  DestroyAllTextures();
}

// Lowers x and y in place until the scaled copy of the 512 MB guest memory can be addressed within
// one resource. Returns true if the requested scale was kept and false if it had to change, so
// false is not a failure: the values left in x and y are usable.
bool D3D12TextureCache::LimitResolutionScale(uint32_t& x, uint32_t& y, bool tiled_resources_supported,
                                             uint32_t virtual_address_bits_per_resource) {
  // The scaled copy lives in reserved buffers, so without tiled resources no scale above 1x1 is
  // possible.
  if (!tiled_resources_supported) {
    bool unchanged = x <= 1 && y <= 1;
    x = y = 1;
    return unchanged;
  }
  // Compares the bits needed for the last scaled byte. For 3x3, 0x20000000 * 9 - 1 needs 33 bits;
  // for 2x3 it needs 32.
  auto fits = [&]() {
    uint64_t last = (uint64_t(0x20000000) * x * y) - 1;
    return virtual_address_bits_per_resource >= uint32_t(std::bit_width(last));
  };
  if ((x <= 1 && y <= 1) || fits()) return true;
  // Reduces the larger factor first, and x on a tie, to keep the two close. With 32 address bits,
  // 3x3 needs 33 bits, so x drops to 2, and 2x3 fits. The larger factor is at least 2 while the
  // loop runs, so neither is taken from 1 to 0.
  while (!(x <= 1 && y <= 1) && !fits()) {
    if (x >= y) {
      --x;
    } else {
      --y;
    }
  }
  return false;
}

// The layout shared by all load shaders: parameter 0 is the root constants at b0, parameter 1 a
// table with the source SRV at t0, parameter 2 a table with the staging UAV at u0. LoadTextureData
// binds by these parameter numbers, so both must change together. The returned reference belongs
// to the caller, which is why Initialize uses Attach.
ID3D12RootSignature* CreateTextureLoadRootSignature(ID3D12Device* device) {
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  ranges[1] = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[3] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, kTextureLoadRootConstantCount};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable = {1, &ranges[0]};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[2].DescriptorTable = {1, &ranges[1]};
  D3D12_ROOT_SIGNATURE_DESC desc = {3, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  return ui::d3d12::util::CreateRootSignature(device, desc);
}

// Creates everything that loading and binding rely on and stops at the first failure. The cache
// must not be used after a false return, since later steps, such as the null views, have then not
// been done.
bool D3D12TextureCache::Initialize() {
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  if (IsDrawResolutionScaled()) {
    uint32_t scale = draw_resolution_scale_x() * draw_resolution_scale_y();
    ForgetScaledResolveSlots();
    // 512 MB of guest memory is 32 heaps of 16 MB, multiplied by the area scale: 2x2 gives 128.
    // Only the slots are made here; EnsureScaledResolveMemoryCommitted fills them as ranges are
    // needed.
    scaled_resolve_heaps_.resize(32 * scale);
    scaled_resolve_buffers_.resize(GetScaledResolveBufferCount(scale));
  }

  load_root_signature_.Attach(CreateTextureLoadRootSignature(device));
  if (!load_root_signature_) {
    ZIV_ERROR(GpuLog(), "D3D12TextureCache: Failed to create the texture loading root signature");
    return false;
  }

  for (uint32_t shader = 0; shader < kTextureLoadShaderCount; ++shader) {
    std::vector<uint32_t> code = GenerateTextureLoadShader(shader);
    // An index without code keeps a null pipeline. This is not an error here: LoadTextureData
    // finds the null pipeline and records the format as unsupported for the frame.
    if (code.empty()) continue;
    load_pipelines_[shader].Attach(
        ui::d3d12::util::CreateComputePipeline(device, code.data(), code.size() * 4, load_root_signature_.Get()));
    if (!load_pipelines_[shader]) {
      ZIV_ERROR(GpuLog(), "D3D12TextureCache: Failed to create the texture loading pipeline for shader {}", shader);
      return false;
    }
    // Shaders without a scaled variant are skipped. IsScaledResolveSupportedForFormat asks the
    // same HasScaledTextureLoadShader question, so the two agree on which formats can be loaded
    // from scaled memory.
    if (!IsDrawResolutionScaled() || !HasScaledTextureLoadShader(shader)) continue;
    code = GenerateTextureLoadShader(shader, true);
    load_pipelines_scaled_[shader].Attach(
        ui::d3d12::util::CreateComputePipeline(device, code.data(), code.size() * 4, load_root_signature_.Get()));
    if (!load_pipelines_scaled_[shader]) {
      ZIV_ERROR(GpuLog(),
                "D3D12TextureCache: Failed to create the resolution-scaled texture loading pipeline for shader {}",
                shader);
      return false;
    }
  }

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 3, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                                          0};
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&null_srv_heap_)))) {
    ZIV_ERROR(GpuLog(), "D3D12TextureCache: Failed to create the descriptor heap for null SRVs");
    return false;
  }
  null_srv_heap_->GetCPUDescriptorHandleForHeapStart(&null_srv_heap_start_);
  // Null views still need a valid format and the dimension the shader declares, hence one per
  // dimension. The order, 2D array at 0, 3D at 1 and cube at 2, is what ChooseBindingView returns
  // as null_view. All components are forced to 0, so an unusable binding reads as zero, alpha
  // included.
  D3D12_SHADER_RESOURCE_VIEW_DESC null_desc = {};
  null_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  null_desc.Shader4ComponentMapping = D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(
      D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0, D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0,
      D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0, D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0);
  null_desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
  null_desc.Texture2DArray.MipLevels = 1;
  null_desc.Texture2DArray.ArraySize = 1;
  device->CreateShaderResourceView(nullptr, &null_desc, GetNullSrvHandle(0));
  null_desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
  // The per-dimension descriptions share a union, so the new one is cleared first to keep values
  // of the previous dimension from being read as its fields.
  null_desc.Texture3D = {};
  null_desc.Texture3D.MipLevels = 1;
  device->CreateShaderResourceView(nullptr, &null_desc, GetNullSrvHandle(1));
  null_desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
  null_desc.TextureCube = {};
  null_desc.TextureCube.MipLevels = 1;
  device->CreateShaderResourceView(nullptr, &null_desc, GetNullSrvHandle(2));
  return true;
}

D3D12_CPU_DESCRIPTOR_HANDLE D3D12TextureCache::GetNullSrvHandle(uint32_t index) const {
  return command_processor_.GetD3D12Provider().OffsetViewDescriptor(null_srv_heap_start_, index);
}

// Bindful values in views_ are positions in these heaps, and numbering restarts at 0 here. No
// texture may therefore carry its views_ across this point, or it would refer to a slot that is
// missing or belongs to another texture. That is why the base class goes first.
void D3D12TextureCache::ClearCache() {
  TextureCache::ClearCache();
  descriptor_cache_heaps_.clear();
  descriptor_cache_next_ = 0;
}

void D3D12TextureCache::BeginFrame() {
  TextureCache::BeginFrame();
  unsupported_format_flags_.fill(0);
}

// Reports each format that failed during the frame once, however many textures or draws ran into
// it, then clears the flags. Returns whether anything was reported.
bool D3D12TextureCache::EndFrame() {
  bool any = false;
  for (uint32_t format = 0; format < 64; ++format) {
    uint8_t flags = unsupported_format_flags_[format];
    if (!flags) continue;
    if (!any) {
      ZIV_ERROR(GpuLog(), "Unsupported texture formats used in the frame:");
      any = true;
    }
    ZIV_ERROR(GpuLog(), "* {}{}{}{}", FormatInfo::Get(format)->name, (flags & kUnsupportedResource) ? " resource" : "",
              (flags & kUnsupportedUnsigned) ? " unsigned" : "", (flags & kUnsupportedSigned) ? " signed" : "");
  }
  unsupported_format_flags_.fill(0);
  return any;
}

// The base class call comes first because it brings the bindings up to date, and the loops below
// read them. Each loop visits the set bits from the lowest: mask 0b1010 gives binding 1, then
// binding 3.
void D3D12TextureCache::RequestTextures(uint32_t used_texture_mask) {
  TextureCache::RequestTextures(used_texture_mask);
  // The wrappers have to be made and loaded here, before descriptors are chosen, since
  // ChooseBindingView only looks them up. A failure needs no handling at this point: the wrapper
  // stays null and the binding falls back to a null view.
  if (FLAGS_gpu_3d_to_2d_texture) {
    const D3D12_RESOURCE_STATES kShaderResource =
        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    for (uint32_t mask = used_texture_mask; mask; mask &= mask - 1) {
      const TextureBinding& binding = GetBinding(uint32_t(std::countr_zero(mask)));
      if (!binding.key.is_valid() || binding.key.dimension() != uint32_t(texture_util::DataDimension::k3D)) continue;
      if (binding.texture) GetOrCreate3DAs2DResource(*static_cast<D3D12Texture*>(binding.texture), kShaderResource);
      if (binding.texture_signed) {
        GetOrCreate3DAs2DResource(*static_cast<D3D12Texture*>(binding.texture_signed), kShaderResource);
      }
    }
  }
  for (uint32_t mask = used_texture_mask; mask; mask &= mask - 1) {
    const TextureBinding& binding = GetBinding(uint32_t(std::countr_zero(mask)));
    if (binding.texture) binding.texture->MarkAsUsed();
    if (binding.texture_signed) binding.texture_signed->MarkAsUsed();
  }
}

bool D3D12TextureCache::IsSignedVersionSeparate(TextureFormat format) const {
  return IsSignedVersionSeparateForFormat(uint32_t(format));
}

bool D3D12TextureCache::IsDecompressionNeededForKey(const TextureKey& key) const {
  return IsDecompressionNeeded(key.format(), key.GetWidth(), key.GetHeight(),
                               command_processor_.GetD3D12Provider().AreUnalignedBlockTexturesSupported());
}

// Applies the same shader choice as LoadTextureData, so a key accepted here has a scaled load
// shader to go with it.
bool D3D12TextureCache::IsScaledResolveSupportedForFormat(const TextureKey& key) const {
  uint32_t shader = GetTextureLoadShaderForKey(key.format(), key.signed_separate(), IsDecompressionNeededForKey(key));
  return shader < kTextureLoadShaderCount && HasScaledTextureLoadShader(shader);
}

uint32_t D3D12TextureCache::GetHostFormatSwizzle(const TextureKey& key) const {
  return GetHostTextureFormat(key.format()).swizzle;
}

// Creates the resource for a key and tells through decompress which host format was picked, which
// the texture must remember because its load shader and views depend on it. Returns null both for
// a format with no host equivalent, which is flagged for EndFrame, and for a failed allocation,
// which is not.
ComPtr<ID3D12Resource> D3D12TextureCache::CreateHostResource(const TextureKey& key, bool force_2d, bool& decompress) {
  const HostTextureFormat& host = GetHostTextureFormat(key.format());
  decompress = IsDecompressionNeededForKey(key);
  DXGI_FORMAT format = decompress ? host.decompressed : host.resource;
  if (format == DXGI_FORMAT_UNKNOWN) {
    unsupported_format_flags_[key.format()] |= kUnsupportedResource;
    return nullptr;
  }
  uint32_t width = key.GetWidth(), height = key.GetHeight();
  // Only textures backed by scaled resolve data grow. Others keep their guest size even when
  // drawing is scaled.
  if (key.scaled_resolve()) {
    width *= draw_resolution_scale_x();
    height *= draw_resolution_scale_y();
  }
  D3D12_RESOURCE_DESC desc;
  // force_2d makes a 2D resource from a key that still says 3D, as the wrapper needs: its key must
  // stay 3D for the guest data to be addressed properly.
  if (!force_2d && key.dimension() == uint32_t(texture_util::DataDimension::k3D)) {
    desc = CD3DX12_RESOURCE_DESC::Tex3D(format, width, height, UINT16(key.GetDepthOrArraySize()),
                                        UINT16(key.GetMipCount()));
  } else {
    desc = CD3DX12_RESOURCE_DESC::Tex2D(format, width, height, UINT16(key.GetDepthOrArraySize()),
                                        UINT16(key.GetMipCount()));
  }
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
  ComPtr<ID3D12Resource> resource;
  // The initial state is the copy destination because the first use is the upload in
  // LoadTextureData. CreateTexture and GetOrCreate3DAs2DResource pass the same state to
  // D3D12Texture, so the three must be kept the same.
  if (FAILED(provider.GetDevice()->CreateCommittedResource(&heap, provider.GetHeapFlagCreateNotZeroed(), &desc,
                                                           D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                           IID_PPV_ARGS(&resource)))) {
    return nullptr;
  }
  return resource;
}

std::unique_ptr<TextureCache::Texture> D3D12TextureCache::CreateTexture(const TextureKey& key) {
  bool decompress;
  ComPtr<ID3D12Resource> resource = CreateHostResource(key, false, decompress);
  if (!resource) return nullptr;
  return std::make_unique<D3D12Texture>(*this, key, resource.Get(), D3D12_RESOURCE_STATE_COPY_DEST, decompress);
}

// Returns the first slice of a 3D texture as a 2D resource in the requested state, or null if the
// option is off or creation or loading fails. The wrapper belongs to the 3D texture, so the
// returned pointer is valid only as long as that texture keeps it.
ID3D12Resource* D3D12TextureCache::GetOrCreate3DAs2DResource(D3D12Texture& texture, D3D12_RESOURCE_STATES state) {
  if (!FLAGS_gpu_3d_to_2d_texture) return nullptr;
  if (!texture.wrapper_) {
    // The first slice of the first level; its key keeps the 3D dimension so that it is read as 3D guest data.
    TextureKey key = texture.key();
    // Depth is stored minus 1, so 0 means one slice. With no mip levels and no packed tail left in
    // the key, only the base level is loaded.
    key.set_depth_or_array_size_minus_1(0);
    key.set_mip_max_level(0);
    key.set_mip_page(0);
    key.set_packed_mips(false);
    bool decompress;
    ComPtr<ID3D12Resource> resource = CreateHostResource(key, true, decompress);
    if (!resource) {
      ZIV_ERROR(GpuLog(), "D3D12TextureCache: Failed to create 3D-as-2D wrapper resource");
      return nullptr;
    }
    texture.wrapper_ =
        std::make_unique<D3D12Texture>(*this, key, resource.Get(), D3D12_RESOURCE_STATE_COPY_DEST, decompress, false);
  }
  // Loaded again whenever the guest data changed since, not only when made.
  if (!LoadSingleTexture(*texture.wrapper_)) {
    ZIV_ERROR(GpuLog(), "D3D12TextureCache: Failed to load 3D-as-2D wrapper data");
    // Dropping the wrapper keeps ChooseBindingView from showing contents that failed to load, and
    // makes the next call start again from creation.
    texture.wrapper_.reset();
    return nullptr;
  }
  D3D12Texture& wrapper = *texture.wrapper_;
  command_processor_.PushTransitionBarrier(wrapper.resource(), wrapper.SetState(state), state);
  return wrapper.resource();
}

// Converts the requested levels on the GPU and copies them into the texture. All commands are only
// recorded here, into the deferred list. False means the contents were not updated; having nothing
// to load counts as success.
bool D3D12TextureCache::LoadTextureData(Texture& texture_base, bool load_base, bool load_mips) {
  auto& texture = static_cast<D3D12Texture&>(texture_base);
  const TextureKey& key = texture.key();
  uint32_t shader = GetTextureLoadShaderForKey(key.format(), key.signed_separate(), texture.decompressed());
  const bool scaled = key.scaled_resolve();
  ID3D12PipelineState* pipeline = nullptr;
  // The range check comes before indexing because the shader lookup can return a value that stands
  // for no shader. An unscaled shader can't replace a missing scaled one, as it would read a
  // different memory layout.
  if (shader < kTextureLoadShaderCount) {
    pipeline = scaled ? load_pipelines_scaled_[shader].Get() : load_pipelines_[shader].Get();
  }
  if (!pipeline) {
    unsupported_format_flags_[key.format()] |= key.signed_separate() ? kUnsupportedSigned : kUnsupportedUnsigned;
    return false;
  }
  const texture_util::TextureGuestLayout& layout = texture.guest_layout();
  // Base only gives levels 0 to 0, mips only gives 1 to the last, and both give 0 to the last. A
  // request for the mips of a texture that has only its base gives 1 to 0, which the check below
  // treats as done.
  uint32_t first_level = load_base ? 0 : 1;
  uint32_t last_level = load_mips ? std::min(key.mip_max_level(), layout.max_level) : 0;
  if (!load_base && !load_mips) return true;
  if (first_level > last_level) return true;

  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  ID3D12Resource* resource = texture.resource();
  D3D12_RESOURCE_DESC desc;
  resource->GetDesc(&desc);
  bool is_3d = key.dimension() == uint32_t(texture_util::DataDimension::k3D);
  // For a 3D texture, DepthOrArraySize is a depth, and the slices of a level are one subresource.
  // A 3D-as-2D wrapper also takes this path because of its key, and its single layer makes that
  // correct.
  uint32_t array_size = is_3d ? 1 : desc.DepthOrArraySize;
  uint32_t level_count = desc.MipLevels;

  // Staging: the copyable footprints of the levels and layers loaded, placed one after another.
  struct Subresource {
    uint32_t level, layer;
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT rows;
  };
  std::vector<Subresource> subresources;
  uint64_t staging_size = 0;
  for (uint32_t level = first_level; level <= last_level; ++level) {
    for (uint32_t layer = 0; layer < array_size; ++layer) {
      Subresource s = {level, layer, {}, 0};
      UINT64 row_size, total;
      // Subresources are numbered by level within layer: with 10 levels, level 3 of layer 2 is 3 +
      // 2 * 10 = 23. Passing the running size as the base offset gives a footprint that is already
      // placed in the staging buffer.
      device->GetCopyableFootprints(&desc, level + layer * level_count, 1, staging_size, &s.footprint, &s.rows,
                                    &row_size, &total);
      // Whole rows for the last one too: the shaders write rows of whole thread spans.
      uint64_t size = uint64_t(s.footprint.Footprint.RowPitch) * s.rows * s.footprint.Footprint.Depth;
      // The next footprint must start at a multiple of 512 bytes. A level with one row of 256
      // bytes at offset 0 ends at 256, so the next one begins at 512.
      staging_size = (s.footprint.Offset + size + D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1) &
                     ~uint64_t(D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1);
      subresources.push_back(s);
    }
  }
  // The scratch request takes a 32-bit size; converting a larger one would give a buffer too small
  // for the footprints computed above.
  if (staging_size > UINT32_MAX) return false;
  ID3D12Resource* scratch =
      services_.RequestScratchBuffer(uint32_t(staging_size), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  if (!scratch) return false;
  D3D12DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  // The source and staging views. Scaled data is read from the scaled resolve memory of the part (base or mips)
  // being loaded, which must be the current range; the shared memory holds every part.
  auto bind_source = [&](bool mips) {
    ID3D12DescriptorHeap* heap;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu;
    if (scaled) {
      uint32_t start = mips ? key.GetMipAddress() : key.GetBaseAddress();
      uint32_t length = mips ? texture.GetGuestMipsSize() : texture.GetGuestBaseSize();
      // Has to precede the creation of the view, which is built from the current range. The
      // alignment of 2^4 = 16 bytes is the largest element size a source view can have, so the
      // rounded length covers a partial last element.
      if (!MakeScaledResolveRangeCurrent(start, length, 4)) return false;
    }
    // Two adjacent descriptors: the source SRV first and the staging UAV after it. The heap may
    // differ from the one bound before, so it is set on the list again below together with both
    // tables.
    if (!services_.RequestViewDescriptors(2, heap, cpu, gpu)) return false;
    // Typed views of the shader's element sizes.
    const TextureLoadShaderInfo& shader_info = GetTextureLoadShaderInfo(shader);
    if (scaled) {
      if (!CreateCurrentScaledResolveRangeUintPow2Srv(cpu, shader_info.source_element_size_log2)) return false;
      TransitionScaledResolveBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    } else {
      d3d12_shared_memory_.WriteUintPow2SRVDescriptor(cpu, shader_info.source_element_size_log2);
      d3d12_shared_memory_.TransitionBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    }
    // One UAV serves all subresources; constants.host_offset tells each dispatch where to write.
    ui::d3d12::util::CreateBufferTypedUAV(device, provider.OffsetViewDescriptor(cpu, 1), scratch,
                                          DXGI_FORMAT_R32G32B32A32_UINT,
                                          uint32_t(staging_size >> shader_info.destination_element_size_log2));
    // The source's transition must be recorded before the dispatches that read it.
    command_processor_.SubmitBarriers();
    list.D3DSetDescriptorHeaps(heap, nullptr);
    list.D3DSetComputeRootSignature(load_root_signature_.Get());
    list.D3DSetPipelineState(pipeline);
    list.D3DSetComputeRootDescriptorTable(1, gpu);
    list.D3DSetComputeRootDescriptorTable(2, provider.OffsetViewDescriptor(gpu, 1));
    return true;
  };

  const FormatInfo* info = FormatInfo::Get(key.format());
  const uint32_t scale = scaled ? draw_resolution_scale_x() * draw_resolution_scale_y() : 1;
  const uint32_t scale_x = scaled ? draw_resolution_scale_x() : 1, scale_y = scaled ? draw_resolution_scale_y() : 1;
  int32_t bound_part = -1;
  for (const Subresource& s : subresources) {
    int32_t part = s.level ? 1 : 0;
    // Unscaled loads bind once, since the shared memory view holds base and mips alike. Scaled
    // loads bind again when the part changes. Levels are in ascending order, so that happens at
    // most once, going from level 0 to level 1.
    if (part != bound_part && (bound_part < 0 || scaled)) {
      if (!bind_source(part != 0)) {
        // The scratch buffer has to be given back on failure as well, with the state it is in at
        // this point. No barrier has moved it away from unordered access yet.
        services_.ReleaseScratchBuffer(scratch, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
        return false;
      }
      bound_part = part;
    }
    const texture_util::TextureGuestLayout::Level& level = layout.levels[s.level];
    TextureLoadConstants constants = {};
    // Bit 0 is tiled, bit 1 is 3D, bits 2-3 are the endianness, and the scales start at bits 4 and
    // 7, so scale_x must stay below 8. A tiled 2D texture with endianness 2 at 1x1 gives 1 + 8 +
    // 16 + 128 = 153.
    constants.flags =
        uint32_t(key.tiled()) | uint32_t(is_3d) << 1 | key.endianness() << 2 | scale_x << 4 | scale_y << 7;
    uint32_t address = s.level ? key.GetMipAddress() : key.GetBaseAddress();
    constants.guest_offset = address + level.offset_bytes + s.layer * level.array_slice_stride_bytes;
    if (scaled) {
      // The level's scaled bytes, in the view of the part's scaled range.
      constants.guest_offset = uint32_t(uint64_t(constants.guest_offset) * scale - scaled_resolve_current_start_);
    }
    // These two fields change meaning with the layout: extents in blocks for tiled data, strides
    // in bytes for linear data. The tiled flag tells the shader which one it got.
    constants.guest_pitch = key.tiled() ? level.x_extent_blocks : level.row_pitch_bytes;
    constants.guest_z_stride_or_rows = key.tiled() ? level.y_extent_blocks : level.array_slice_stride_bytes;
    // Levels from packed_level on share one piece of guest storage, so each also needs its block
    // position inside it, with x in the low 16 bits and y above. Other levels leave the offset at
    // 0.
    if (s.level >= layout.packed_level) {
      uint32_t x, y, z;
      texture_util::GetPackedMipOffset(key.GetWidth(), key.GetHeight(), key.GetDepthOrArraySize(),
                                       TextureFormat(key.format()), s.level, x, y, z);
      constants.guest_packed_offset = x | y << 16;
    }
    // The size comes from the resource, so it already includes the resolution scale. It is clamped
    // to 1 and rounded up to whole blocks: width 100 at level 3 is 12, or 3 blocks of 4 texels; at
    // level 7 the shift gives 0, which becomes 1 texel and still 1 block.
    uint32_t width = std::max(uint32_t(desc.Width) >> s.level, 1u);
    uint32_t height = std::max(uint32_t(desc.Height) >> s.level, 1u);
    constants.width_blocks = (width + info->block_width - 1) / info->block_width;
    constants.height_blocks = (height + info->block_height - 1) / info->block_height;
    constants.depth = s.footprint.Footprint.Depth;
    constants.host_offset = uint32_t(s.footprint.Offset);
    constants.host_pitch = s.footprint.Footprint.RowPitch;
    constants.host_height = s.rows;
    list.D3DSetComputeRoot32BitConstants(0, sizeof(constants) / 4, &constants, 0);
    TextureLoadDispatch dispatch =
        GetTextureLoadDispatch(shader, constants.width_blocks, constants.height_blocks, constants.depth);
    list.D3DDispatch(dispatch.groups_x, dispatch.groups_y, dispatch.groups_z);
  }

  // All dispatches are recorded before this, so one transition makes every staging write visible
  // to the copies. Both barriers must be submitted before the first copy is recorded.
  command_processor_.PushTransitionBarrier(scratch, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                           D3D12_RESOURCE_STATE_COPY_SOURCE);
  command_processor_.PushTransitionBarrier(resource, texture.SetState(D3D12_RESOURCE_STATE_COPY_DEST),
                                           D3D12_RESOURCE_STATE_COPY_DEST);
  command_processor_.SubmitBarriers();
  for (const Subresource& s : subresources) {
    D3D12_TEXTURE_COPY_LOCATION dst = {resource, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    dst.SubresourceIndex = s.level + s.layer * level_count;
    D3D12_TEXTURE_COPY_LOCATION src = {scratch, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    src.PlacedFootprint = s.footprint;
    list.CopyTexture(dst, src);
  }
  // The state passed here differs from the failure path above because the buffer has become a copy
  // source since then.
  services_.ReleaseScratchBuffer(scratch, D3D12_RESOURCE_STATE_COPY_SOURCE);
  return true;
}

// Prepares the texture in fetch constant 0 for presentation and describes a view of its base
// level. Returns null without touching the outputs if the constant holds no usable 2D texture or
// loading fails. The cache keeps ownership of the returned resource. The sizes returned are the
// guest ones, without the resolution scale.
ID3D12Resource* D3D12TextureCache::RequestSwapTexture(D3D12_SHADER_RESOURCE_VIEW_DESC& view_desc_out,
                                                      TextureFormat& format_out, uint32_t& width_out,
                                                      uint32_t& height_out) {
  const uint32_t* fetch = &register_file().values[0x4800];
  TextureKey key;
  BindingInfoFromFetchConstant(fetch, key, nullptr);
  if (!key.is_valid() || key.dimension() != uint32_t(texture_util::DataDimension::k2DOrStacked) || !key.base_page()) {
    return nullptr;
  }
  auto* texture = static_cast<D3D12Texture*>(FindOrCreateTexture(key));
  if (!texture || !LoadSingleTexture(*texture)) return nullptr;
  texture->MarkAsUsed();
  command_processor_.PushTransitionBarrier(texture->resource(),
                                           texture->SetState(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE),
                                           D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  const HostTextureFormat& host = GetHostTextureFormat(texture->key().format());
  view_desc_out = {};
  view_desc_out.Format = texture->decompressed() ? host.decompressed : host.unsigned_view;
  view_desc_out.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view_desc_out.Texture2D.MipLevels = 1;
  // The fetch swizzle through the host format's; constants 0 and 1 are the mapping's forced values 4 and 5.
  uint32_t fetch_swizzle = (fetch[3] >> 1) & 0xFFF,
           mapping = D3D12_SHADER_COMPONENT_MAPPING_ALWAYS_SET_BIT_AVOIDING_ZEROMEM_MISTAKES;
  for (uint32_t c = 0; c < 4; ++c) {
    // Selectors 0-3 pick a component and go through the host format's swizzle: with host swizzle
    // 0x688, the identity, selector 2 stays 2. Higher ones are constants, and masking with 5 folds
    // 6 into 4 and 7 into 5, so the result is a valid forced value.
    uint32_t selector = (fetch_swizzle >> (3 * c)) & 7;
    uint32_t host_selector = selector >= 4 ? (selector & 5) : (host.swizzle >> (3 * selector)) & 7;
    mapping |= host_selector << (3 * c);
  }
  view_desc_out.Shader4ComponentMapping = mapping;
  format_out = TextureFormat(texture->key().format());
  width_out = texture->key().GetWidth();
  height_out = texture->key().GetHeight();
  return texture->resource();
}

// Returns the descriptor for one way of viewing the texture, creating it on first use.
// view_dimension is 1 for a 2D array, 2 for 3D and 3 for a cube, which is the null view index plus
// 1. Failures return kNoDescriptor and are not remembered, so a later call tries again.
uint32_t D3D12TextureCache::FindOrCreateTextureDescriptor(D3D12Texture& texture, bool is_signed, uint32_t host_swizzle,
                                                          uint32_t view_dimension) {
  // Bit 0 is the sign, bits 1-12 the swizzle and bits 13-14 the dimension. An unsigned 2D array
  // view with swizzle 0x688 is 0xD10 | 0x2000 = 0x2D10. Anything else that came to affect the view
  // would need its own bits here, or different views would share one descriptor.
  uint32_t view_key = uint32_t(is_signed) | (host_swizzle & 0xFFF) << 1 | (view_dimension & 3) << 13;
  auto it = texture.views_.find(view_key);
  if (it != texture.views_.end()) return it->second;
  const HostTextureFormat& host = GetHostTextureFormat(texture.key().format());
  DXGI_FORMAT format = is_signed ? host.signed_view : texture.decompressed() ? host.decompressed : host.unsigned_view;
  if (format == DXGI_FORMAT_UNKNOWN) return kNoDescriptor;
  D3D12_RESOURCE_DESC resource_desc;
  texture.resource()->GetDesc(&resource_desc);
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = format;
  // The host swizzle already has the layout D3D12 expects, 3 bits per component, and needs only
  // the marker bit that D3D12 adds to tell a real mapping from zeroed memory.
  desc.Shader4ComponentMapping =
      (host_swizzle & 0xFFF) | D3D12_SHADER_COMPONENT_MAPPING_ALWAYS_SET_BIT_AVOIDING_ZEROMEM_MISTAKES;
  switch (view_dimension) {
    case 2:
      desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
      desc.Texture3D.MipLevels = resource_desc.MipLevels;
      break;
    case 3:
      desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
      desc.TextureCube.MipLevels = resource_desc.MipLevels;
      break;
    // Also used for textures with a single layer, because the shader side and null view 0 declare
    // 2D textures as arrays.
    default:
      desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
      desc.Texture2DArray.MipLevels = resource_desc.MipLevels;
      desc.Texture2DArray.ArraySize = resource_desc.DepthOrArraySize;
      break;
  }
  if (bindless_) {
    uint32_t index = services_.AllocateBindlessViewIndex();
    if (index == kNoDescriptor) {
      ZIV_ERROR(GpuLog(), "Failed to create a texture descriptor - no free bindless view descriptors");
      return kNoDescriptor;
    }
    command_processor_.GetD3D12Provider().GetDevice()->CreateShaderResourceView(
        texture.resource(), &desc, services_.GetBindlessViewCpuHandle(index));
    texture.views_.emplace(view_key, index);
    return index;
  }
  uint32_t index = descriptor_cache_next_;
  // Positions are handed out in sequence, so a new heap is needed exactly when the position falls
  // past the last one.
  if (index / kDescriptorCacheHeapSize >= descriptor_cache_heaps_.size()) {
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kDescriptorCacheHeapSize,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ComPtr<ID3D12DescriptorHeap> heap;
    if (FAILED(
            command_processor_.GetD3D12Provider().GetDevice()->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)))) {
      ZIV_ERROR(GpuLog(),
                "D3D12TextureCache: Failed to create a texture descriptor - couldn't create a descriptor cache heap");
      return kNoDescriptor;
    }
    descriptor_cache_heaps_.push_back(heap);
  }
  // Advanced only once a heap is known to exist, so a failed heap creation uses up no position and
  // the next call tries the same one. For example, position 5 of the third heap is then encoded as
  // 0x20005.
  ++descriptor_cache_next_;
  // Heap number in bits 16-31, index in it in bits 0-15.
  uint32_t descriptor = (index / kDescriptorCacheHeapSize) << 16 | (index % kDescriptorCacheHeapSize);
  command_processor_.GetD3D12Provider().GetDevice()->CreateShaderResourceView(
      texture.resource(), &desc, GetTextureDescriptorCpuHandle(descriptor));
  texture.views_.emplace(view_key, descriptor);
  return descriptor;
}

// Decodes what FindOrCreateTextureDescriptor returned in the same mode. kNoDescriptor must be
// ruled out by the caller, since it would be used as a heap number here.
D3D12_CPU_DESCRIPTOR_HANDLE D3D12TextureCache::GetTextureDescriptorCpuHandle(uint32_t index) const {
  if (bindless_) return services_.GetBindlessViewCpuHandle(index);
  D3D12_CPU_DESCRIPTOR_HANDLE start;
  descriptor_cache_heaps_[index >> 16]->GetCPUDescriptorHandleForHeapStart(&start);
  return command_processor_.GetD3D12Provider().OffsetViewDescriptor(start, index & 0xFFFF);
}

// Decides which texture and sign a shader binding reads, without creating anything. When nothing
// fits, the texture is null but null_view is still set, so the caller can bind a null view of the
// dimension the shader declares.
D3D12TextureCache::BindingView D3D12TextureCache::ChooseBindingView(
    const DxbcShaderTranslator::TextureBinding& shader_binding) const {
  uint32_t null_view = shader_binding.dimension == 2 ? 1 : shader_binding.dimension == 3 ? 2 : 0;
  BindingView none = {nullptr, false, null_view};
  const TextureBinding& binding = GetBinding(shader_binding.fetch_constant & 31);
  if (!binding.key.is_valid()) return none;
  uint32_t dimension = binding.key.dimension();
  // A 2D binding accepts everything except a cube, including 3D textures, which the wrapper
  // handles further down. 3D and cube bindings need an exact match.
  bool fits = null_view == 0 ? dimension != 3 : null_view == 1 ? dimension == 2 : dimension == 3;
  if (!fits) return none;
  Texture* texture = nullptr;
  bool is_signed = false;
  if (shader_binding.is_signed) {
    // The shader can have a signed and an unsigned binding for the same fetch constant. One whose
    // sign no component uses gets the null view, so no view is made for it.
    if (!AnySigned(binding.swizzled_signs)) return none;
    // Formats whose signed data needs another conversion keep it in a second texture. For the
    // others, the same texture is read through a signed view.
    texture = IsSignedVersionSeparateForFormat(binding.key.format()) ? binding.texture_signed : binding.texture;
    is_signed = true;
  } else {
    if (!AnyUnsigned(binding.swizzled_signs)) return none;
    texture = binding.texture;
  }
  if (!texture) return none;
  auto* d3d12_texture = static_cast<D3D12Texture*>(texture);
  // A 3D texture sampled as 2D goes through its 2D wrapper.
  if (null_view == 0 && dimension == 2) {
    d3d12_texture = d3d12_texture->wrapper();
    // The wrapper is missing if the option is off or its creation or loading failed in
    // RequestTextures.
    if (!d3d12_texture) return none;
  }
  return {d3d12_texture, is_signed, null_view};
}

void D3D12TextureCache::WriteBindingSrvDescriptor(const DxbcShaderTranslator::TextureBinding& shader_binding,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  BindingView view = ChooseBindingView(shader_binding);
  // Starts from the null view and replaces it only if a real descriptor is obtained, so dest is
  // written in every case and never keeps an old descriptor.
  D3D12_CPU_DESCRIPTOR_HANDLE source = GetNullSrvHandle(view.null_view);
  if (view.texture) {
    uint32_t host_swizzle = GetBinding(shader_binding.fetch_constant & 31).host_swizzle;
    uint32_t descriptor =
        FindOrCreateTextureDescriptor(*view.texture, view.is_signed, host_swizzle, view.null_view + 1);
    if (descriptor != kNoDescriptor) {
      source = GetTextureDescriptorCpuHandle(descriptor);
      // RequestTextures marks the bound 3D texture but not its 2D wrapper, so the wrapper gets its
      // mark here.
      view.texture->MarkAsUsed();
    }
  }
  command_processor_.GetD3D12Provider().GetDevice()->CopyDescriptorsSimple(1, dest, source,
                                                                           D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
}

// Tells whether descriptors written for these bindings earlier still describe what is bound now.
// The arrays run in parallel, so keys must come from StoreSrvKeysOfBindings with the same binding
// list. The signs are compared too because they decide between a real view and a null one.
bool D3D12TextureCache::SrvKeysMatchBindings(const TextureSrvKey* keys,
                                             const DxbcShaderTranslator::TextureBinding* bindings, size_t count) const {
  for (size_t i = 0; i < count; ++i) {
    const TextureBinding& binding = GetBinding(bindings[i].fetch_constant & 31);
    if (keys[i].key != binding.key || keys[i].host_swizzle != binding.host_swizzle ||
        keys[i].swizzled_signs != binding.swizzled_signs) {
      return false;
    }
  }
  return true;
}

void D3D12TextureCache::StoreSrvKeysOfBindings(TextureSrvKey* keys,
                                               const DxbcShaderTranslator::TextureBinding* bindings,
                                               size_t count) const {
  for (size_t i = 0; i < count; ++i) {
    const TextureBinding& binding = GetBinding(bindings[i].fetch_constant & 31);
    if (binding.key.is_valid()) {
      keys[i] = {binding.key, binding.host_swizzle, binding.swizzled_signs};
    } else {
      // An unbound slot is stored in one fixed form, so whatever the binding's other fields hold
      // does not get into the key.
      keys[i] = {TextureKey(), kEmptyHostSwizzle, 0};
    }
  }
}

SamplerKey D3D12TextureCache::ComputeSamplerKey(const DxbcShaderTranslator::SamplerBinding& binding) const {
  // Each fetch constant takes 6 registers, so constant 3 starts at 0x4800 + 18 = 0x4812. The mask
  // keeps the index within the 32 constants.
  return graphics::ComputeSamplerKey(&register_file().values[0x4800 + 6 * (binding.fetch_constant & 31)],
                                     binding.mag_filter, binding.min_filter, binding.mip_filter, binding.aniso_filter,
                                     FLAGS_anisotropic_override);
}

void D3D12TextureCache::WriteSamplerDescriptor(SamplerKey key, D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  D3D12_SAMPLER_DESC desc = MakeSamplerDesc(key);
  command_processor_.GetD3D12Provider().GetDevice()->CreateSampler(&desc, handle);
}

// Leaves every 1 GB slot without an owner and no range current. A length of 0 is what marks the
// absence of a range, since 0 is a valid start.
void D3D12TextureCache::ForgetScaledResolveSlots() {
  scaled_resolve_slot_buffers_.fill(kNoBuffer);
  scaled_resolve_current_start_ = 0;
  scaled_resolve_current_length_ = 0;
}

void D3D12TextureCache::BeginSubmission(uint64_t new_submission_index) {
  TextureCache::BeginSubmission(new_submission_index);
  if (!IsDrawResolutionScaled()) return;
  for (ScaledResolveBuffer& buffer : scaled_resolve_buffers_) buffer.written = false;
  // With no owners left, the first use of a slot in the submission takes it without an aliasing
  // barrier. A range made current earlier no longer counts and has to be made current again before
  // views of it are created.
  ForgetScaledResolveSlots();
}

// The buffers are 2 GB long and start 1 GB apart, so neighbours overlap by half, and any range of
// up to 1 GB lies whole within one of them. Scales up to 4 need one buffer. Scale 9 is 4.5 GB and
// needs 4, the last one starting at 3 GB.
uint32_t D3D12TextureCache::GetScaledResolveBufferCount(uint32_t scale) {
  uint64_t space = uint64_t(0x20000000) * scale;
  if (space <= kScaledResolveBufferSize) return 1;
  return uint32_t((space - kScaledResolveBufferSize + kScaledResolveBufferStep - 1) / kScaledResolveBufferStep) + 1;
}

// Only the end is rounded up; the start stays exactly start * scale, which LoadTextureData relies
// on for its offsets. With start 0x1000, length 0x101, scale 9 and alignment 2^4, the result is
// 0x9000 to 0x9910, rounded from 0x9909.
void D3D12TextureCache::GetScaledResolveRange(uint32_t start, uint32_t length, uint32_t scale, uint32_t alignment_log2,
                                              uint64_t& scaled_start, uint64_t& scaled_end) {
  uint64_t alignment_mask = (uint64_t(1) << alignment_log2) - 1;
  scaled_start = uint64_t(start) * scale;
  scaled_end = ((uint64_t(start) + length) * scale + alignment_mask) & ~alignment_mask;
}

// Finds the buffers that hold the whole range, at most two neighbours. [1.2 GB, 1.8 GB) fits
// buffers 0 and 1, [1.5 GB, 2.5 GB) only buffer 1, and [0.5 GB, 2.5 GB) none, which gives a count
// of 0. An empty range also gives 0.
void D3D12TextureCache::GetScaledResolveBufferCandidates(uint64_t scaled_start, uint64_t scaled_end,
                                                         uint32_t buffer_count, uint32_t& first, uint32_t& count) {
  first = 0;
  count = 0;
  if (scaled_end <= scaled_start) return;
  uint64_t last_byte = scaled_end - 1;
  // Buffer k holds [k GB, k GB + 2 GB).
  uint64_t lowest =
      last_byte >= kScaledResolveBufferSize ? (last_byte - kScaledResolveBufferSize) / kScaledResolveBufferStep + 1 : 0;
  uint64_t highest = std::min<uint64_t>(scaled_start / kScaledResolveBufferStep, buffer_count ? buffer_count - 1 : 0);
  if (!buffer_count || lowest > highest) return;
  first = uint32_t(lowest);
  count = uint32_t(highest - lowest + 1);
}

// Makes sure memory backs the scaled copy of a guest range. It can be called repeatedly, as
// existing buffers and heaps are skipped, and what was created before a failure is kept for the
// next attempt. An empty range succeeds even without scaling.
bool D3D12TextureCache::EnsureScaledResolveMemoryCommitted(uint32_t start, uint32_t length, uint32_t alignment_log2) {
  if (!length) return true;
  // Written as a subtraction because start + length could wrap around in 32 bits.
  if (start > 0x20000000 || length > 0x20000000 - start) return false;
  if (!IsDrawResolutionScaled()) return false;
  uint32_t scale = draw_resolution_scale_x() * draw_resolution_scale_y();
  uint64_t scaled_start, scaled_end;
  GetScaledResolveRange(start, length, scale, alignment_log2, scaled_start, scaled_end);
  uint64_t space = uint64_t(0x20000000) * scale;
  // Rounding up to the alignment must not lead past the end of the scaled space, where there is no
  // heap to commit.
  scaled_end = std::min(scaled_end, space);
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  uint32_t buffer_count = uint32_t(scaled_resolve_buffers_.size());
  uint32_t first_slot = uint32_t(scaled_start / kScaledResolveBufferStep);
  uint32_t last_slot = uint32_t((scaled_end - 1) / kScaledResolveBufferStep);
  // Slot s is covered by buffers s - 1 and s, so the buffer before the first slot is included. All
  // buffers over the range must exist before the heaps below: a heap is mapped only once, when
  // created, so a buffer added later would lack its tiles.
  uint32_t first_buffer = first_slot ? first_slot - 1 : 0, last_buffer = std::min(last_slot, buffer_count - 1);
  for (uint32_t k = first_buffer; k <= last_buffer; ++k) {
    ScaledResolveBuffer& buffer = scaled_resolve_buffers_[k];
    if (buffer.resource) continue;
    // The last buffer ends with the scaled space: at scale 9, buffer 3 starts at 3 GB and is 1.5
    // GB long.
    uint64_t width = std::min(space - k * kScaledResolveBufferStep, kScaledResolveBufferSize);
    CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(width, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    // A reserved resource takes address space only; its memory comes from the heaps mapped below.
    if (FAILED(device->CreateReservedResource(&desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                              IID_PPV_ARGS(&buffer.resource)))) {
      ZIV_ERROR(GpuLog(), "D3D12TextureCache: Failed to create a 2 GB tiled buffer for draw resolution scaling");
      buffer.resource.Reset();
      return false;
    }
    buffer.state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    buffer.written = false;
  }
  uint32_t first_heap = uint32_t(scaled_start / kScaledResolveHeapSize);
  uint32_t last_heap = uint32_t((scaled_end - 1) / kScaledResolveHeapSize);
  for (uint32_t h = first_heap; h <= last_heap && h < scaled_resolve_heaps_.size(); ++h) {
    if (scaled_resolve_heaps_[h]) continue;
    D3D12_HEAP_DESC heap_desc = {};
    heap_desc.SizeInBytes = kScaledResolveHeapSize;
    heap_desc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
    heap_desc.Flags = provider.GetHeapFlagCreateNotZeroed() | D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS;
    if (FAILED(device->CreateHeap(&heap_desc, IID_PPV_ARGS(&scaled_resolve_heaps_[h])))) {
      ZIV_ERROR(GpuLog(), "D3D12TextureCache: Failed to create a scaled resolve tile heap");
      scaled_resolve_heaps_[h].Reset();
      return false;
    }
    // The heap's 256 tiles of 64 KB into each buffer covering it.
    uint64_t heap_start = uint64_t(h) * kScaledResolveHeapSize;
    for (uint32_t k = 0; k < buffer_count; ++k) {
      uint64_t buffer_start = k * kScaledResolveBufferStep;
      if (heap_start < buffer_start || heap_start >= buffer_start + kScaledResolveBufferSize ||
          !scaled_resolve_buffers_[k].resource) {
        continue;
      }
      // The tile position is relative to the buffer, and 1 GB is 16384 tiles. Heap 70 starts at
      // 1120 MB, so it goes to tile 17920 of buffer 0 and tile 17920 - 16384 = 1536 of buffer 1.
      // Both then show the same memory.
      D3D12_TILED_RESOURCE_COORDINATE coordinate = {UINT(h * 256 - k * 16384), 0, 0, 0};
      D3D12_TILE_REGION_SIZE region = {256, FALSE, 0, 0, 0};
      D3D12_TILE_RANGE_FLAGS range_flags = D3D12_TILE_RANGE_FLAG_NONE;
      UINT heap_offset = 0, tile_count = 256;
      // This runs on the queue right away and is not recorded in the deferred list, so the mapping
      // is in place for lists submitted afterwards.
      provider.GetDirectQueue()->UpdateTileMappings(scaled_resolve_buffers_[k].resource.Get(), 1, &coordinate, &region,
                                                    scaled_resolve_heaps_[h].Get(), 1, &range_flags, &heap_offset,
                                                    &tile_count, D3D12_TILE_MAPPING_FLAG_NONE);
    }
    command_processor_.SetTileMappingsChanged();
  }
  return true;
}

// Picks one buffer holding the whole scaled range, gives it every slot the range touches and makes
// the range the one that the view and transition methods below work on. Unlike committing, it
// fails for an empty range.
bool D3D12TextureCache::MakeScaledResolveRangeCurrent(uint32_t start, uint32_t length, uint32_t alignment_log2) {
  if (!IsDrawResolutionScaled() || start > 0x1FFFFFFF || !length || length > 0x20000000 - start) return false;
  uint32_t scale = draw_resolution_scale_x() * draw_resolution_scale_y();
  uint64_t scaled_start, scaled_end;
  GetScaledResolveRange(start, length, scale, alignment_log2, scaled_start, scaled_end);
  uint32_t first, count;
  GetScaledResolveBufferCandidates(scaled_start, scaled_end, uint32_t(scaled_resolve_buffers_.size()), first, count);
  if (!count) return false;
  uint32_t first_slot = uint32_t(scaled_start / kScaledResolveBufferStep);
  uint32_t last_slot = std::min(uint32_t((scaled_end - 1) / kScaledResolveBufferStep), kScaledResolveSlotCount - 1);
  uint32_t chosen = first;
  // Prefers the buffer that already owns more of the slots, since each slot taken from another
  // buffer costs an aliasing barrier. A tie goes to the lower buffer.
  if (count == 2) {
    uint32_t assigned[2] = {};
    for (uint32_t slot = first_slot; slot <= last_slot; ++slot) {
      if (scaled_resolve_slot_buffers_[slot] == first) ++assigned[0];
      if (scaled_resolve_slot_buffers_[slot] == first + 1) ++assigned[1];
    }
    if (assigned[1] > assigned[0]) chosen = first + 1;
  }
  // The resource is null until EnsureScaledResolveMemoryCommitted has created it. Nothing has been
  // changed at this point, so after a failure the previous owners and current range still hold.
  if (!scaled_resolve_buffers_[chosen].resource) return false;
  for (uint32_t slot = first_slot; slot <= last_slot; ++slot) {
    uint32_t& assigned = scaled_resolve_slot_buffers_[slot];
    if (assigned == chosen) continue;
    if (assigned != kNoBuffer) {
      // The two buffers share the heaps: the writes through the old one become visible through the new one.
      command_processor_.SubmitBarriers();
      // This barrier goes straight into the command list, so the pending ones were submitted just
      // before; otherwise a transition of the old buffer would end up after the switch.
      D3D12_RESOURCE_BARRIER barrier = CD3DX12_RESOURCE_BARRIER::Aliasing(
          scaled_resolve_buffers_[assigned].resource.Get(), scaled_resolve_buffers_[chosen].resource.Get());
      command_processor_.GetDeferredCommandList().D3DResourceBarrier(1, &barrier);
      scaled_resolve_buffers_[assigned].written = false;
    }
    assigned = chosen;
  }
  scaled_resolve_current_start_ = scaled_start;
  scaled_resolve_current_length_ = scaled_end - scaled_start;
  return true;
}

// Moves the whole buffer behind the current range, not only the range. Looking at the first slot
// is enough because MakeScaledResolveRangeCurrent gave all slots of the range to one buffer. Does
// nothing if that slot has no owner.
void D3D12TextureCache::TransitionScaledResolveBuffer(D3D12_RESOURCE_STATES new_state) {
  uint32_t slot = uint32_t(scaled_resolve_current_start_ / kScaledResolveBufferStep);
  if (slot >= kScaledResolveSlotCount || scaled_resolve_slot_buffers_[slot] == kNoBuffer) return;
  ScaledResolveBuffer& buffer = scaled_resolve_buffers_[scaled_resolve_slot_buffers_[slot]];
  // Leaving the unordered access state already makes the writes visible, so none are outstanding
  // afterwards.
  if (buffer.state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS && new_state != buffer.state) buffer.written = false;
  command_processor_.PushTransitionBarrier(buffer.resource.Get(), buffer.state, new_state);
  buffer.state = new_state;
}

// The view begins at the current range, so shader addresses are relative to it. A range starting
// at 1.25 GB in buffer 1 has offset 0x10000000, which is element 0x4000000 for 4-byte elements.
// The start must be a multiple of the element size, as the shift drops the lower bits. False means
// no descriptor was written.
bool D3D12TextureCache::CreateCurrentScaledResolveRangeUintPow2Srv(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                                   uint32_t element_size_log2) {
  static constexpr DXGI_FORMAT kFormats[] = {DXGI_FORMAT_R8_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R32_UINT,
                                             DXGI_FORMAT_R32G32_UINT, DXGI_FORMAT_R32G32B32A32_UINT};
  uint32_t slot = uint32_t(scaled_resolve_current_start_ / kScaledResolveBufferStep);
  if (element_size_log2 > 4 || !scaled_resolve_current_length_ || slot >= kScaledResolveSlotCount ||
      scaled_resolve_slot_buffers_[slot] == kNoBuffer) {
    return false;
  }
  uint32_t k = scaled_resolve_slot_buffers_[slot];
  uint64_t offset = scaled_resolve_current_start_ - k * kScaledResolveBufferStep;
  ui::d3d12::util::CreateBufferTypedSRV(command_processor_.GetD3D12Provider().GetDevice(), handle,
                                        scaled_resolve_buffers_[k].resource.Get(), kFormats[element_size_log2],
                                        uint32_t(scaled_resolve_current_length_ >> element_size_log2),
                                        offset >> element_size_log2);
  return true;
}

void D3D12TextureCache::CreateCurrentScaledResolveRangeUintPow2Uav(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                                   uint32_t element_size_log2) {
  static constexpr DXGI_FORMAT kFormats[] = {DXGI_FORMAT_R8_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R32_UINT,
                                             DXGI_FORMAT_R32G32_UINT, DXGI_FORMAT_R32G32B32A32_UINT};
  uint32_t slot = uint32_t(scaled_resolve_current_start_ / kScaledResolveBufferStep);
  if (element_size_log2 > 4 || slot >= kScaledResolveSlotCount || scaled_resolve_slot_buffers_[slot] == kNoBuffer) {
    return;
  }
  uint32_t k = scaled_resolve_slot_buffers_[slot];
  uint64_t offset = scaled_resolve_current_start_ - k * kScaledResolveBufferStep;
  // Set when the view is created, since writes are expected through it. A transition out of
  // unordered access, a change of slot owner or a new submission clears it again.
  scaled_resolve_buffers_[k].written = true;
  ui::d3d12::util::CreateBufferTypedUAV(command_processor_.GetD3D12Provider().GetDevice(), handle,
                                        scaled_resolve_buffers_[k].resource.Get(), kFormats[element_size_log2],
                                        uint32_t(scaled_resolve_current_length_ >> element_size_log2),
                                        offset >> element_size_log2);
}

// Looks up the bindless views once when bindings change, so that draws only read indices from the
// table. Bindful mode has no table and resolves views as descriptors are written.
void D3D12TextureCache::OnBindingsReset(uint32_t reset_mask) {
  if (!bindless_) return;
  for (uint32_t mask = reset_mask; mask; mask &= mask - 1) {
    uint32_t i = uint32_t(std::countr_zero(mask));
    // Cleared before the validity check, so an unbound or unusable slot doesn't keep the indices
    // of the texture it held before.
    binding_bindless_views_[i].fill(kNoDescriptor);
    const TextureBinding& binding = GetBinding(i);
    if (!binding.key.is_valid()) continue;
    // Views of the key's own dimension: 2D array for 1D and 2D, 3D, cube.
    uint32_t dimension = binding.key.dimension();
    uint32_t view_dimension = dimension == 2 ? 2 : dimension == 3 ? 3 : 1;
    bool separate = IsSignedVersionSeparateForFormat(binding.key.format());
    Texture* unsigned_texture = binding.texture;
    Texture* signed_texture = separate ? binding.texture_signed : binding.texture;
    // Signed and unsigned are independent: a texture whose components mix both gets two views, and
    // a sign that no component uses stays without one.
    if (unsigned_texture && AnyUnsigned(binding.swizzled_signs)) {
      binding_bindless_views_[i][0] = FindOrCreateTextureDescriptor(*static_cast<D3D12Texture*>(unsigned_texture),
                                                                    false, binding.host_swizzle, view_dimension);
    }
    if (signed_texture && AnySigned(binding.swizzled_signs)) {
      binding_bindless_views_[i][1] = FindOrCreateTextureDescriptor(*static_cast<D3D12Texture*>(signed_texture), true,
                                                                    binding.host_swizzle, view_dimension);
    }
  }
}

// Gives the index a shader uses for a binding. There is always one to return, as a missing texture
// or view ends in the null view of the right dimension.
uint32_t D3D12TextureCache::GetBindingBindlessSrvIndex(const DxbcShaderTranslator::TextureBinding& shader_binding) {
  BindingView view = ChooseBindingView(shader_binding);
  uint32_t index = kNoDescriptor;
  if (view.texture) {
    const TextureBinding& binding = GetBinding(shader_binding.fetch_constant & 31);
    // The table holds views of the key's own dimension, which is 3D in this case, so the wrapper's
    // 2D array view has to be looked up separately.
    if (view.null_view == 0 && binding.key.dimension() == 2) {
      // The 2D wrapper of a 3D texture.
      index = FindOrCreateTextureDescriptor(*view.texture, view.is_signed, binding.host_swizzle, 1);
    } else {
      // ChooseBindingView has already turned away dimensions that don't match, so the view stored
      // for the key also suits the shader.
      index = binding_bindless_views_[shader_binding.fetch_constant & 31][view.is_signed ? 1 : 0];
    }
    if (index != kNoDescriptor) view.texture->MarkAsUsed();
  }
  return index != kNoDescriptor ? index : services_.GetBindlessNullViewIndex(view.null_view);
}

}  // namespace ziv::graphics::d3d12
