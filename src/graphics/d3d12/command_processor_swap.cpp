// The swap: the guest front buffer through the guest gamma ramp and, when chosen, FXAA into the presenter's guest
// output texture.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/gpu_log.h"
#include "kernel/video_driver.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {

namespace {

constexpr uint32_t kTextureFetchConstant0 = 0x4800;
// The table ramp fills bytes 0 to 1023 of a ramp slot and the PWL ramp starts at 1024, so this
// offset also serves as the table's byte size.
constexpr uint32_t kGammaRampPwlOffset = 256 * 4;
constexpr uint32_t kGammaRampPwlSize = 128 * 3 * 4;
constexpr DXGI_FORMAT kFxaaInputFormat = DXGI_FORMAT_R16G16B16A16_UNORM;

// The descriptor is written at once on the CPU while the dispatch using it is only recorded, so a
// handle must stay untouched until the GPU is done with it.
void WriteTexture2DUav(ID3D12Device* device, ID3D12Resource* texture, DXGI_FORMAT format,
                       D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC desc = {};
  desc.Format = format;
  desc.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  device->CreateUnorderedAccessView(texture, nullptr, &desc, handle);
}

}  // namespace

// Scales the presented part of the guest image to host texels. With host 2560 and guest 1280, a
// packet size of 640 gives (640 * 2560 + 640) / 1280 = 1280, while a packet size of 0 falls back
// to the guest size and gives 2560.
uint32_t SwapOutputSize(uint32_t host_size, uint32_t packet_size, uint32_t guest_size) {
  const uint32_t requested = packet_size ? packet_size : guest_size;
  if (!host_size) return requested;
  if (!requested) return host_size;
  // Without a guest size there is no ratio, so the request is taken as host texels and capped.
  if (!guest_size) return std::min(host_size, requested);
  // The 64-bit product cannot wrap, and adding half the divisor rounds to nearest: host 1000,
  // guest 3, request 2 gives 2001 / 3 = 667.
  const uint64_t scaled = (uint64_t(std::min(guest_size, requested)) * host_size + guest_size / 2) / guest_size;
  // A tiny request can round to 0, as host 1, guest 1280, request 100 does with 740 / 1280; the
  // lower bound keeps one texel.
  return uint32_t(std::clamp<uint64_t>(scaled, 1, host_size));
}

void D3D12CommandProcessor::IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width,
                                      uint32_t frontbuffer_height) {
  // Cleared ahead of the early returns, so the reset happens even when nothing is presented.
  vertex_fetch_in_sync_[0] = vertex_fetch_in_sync_[1] = 0;
  ui::Presenter* presenter = graphics_system_ ? graphics_system_->GetPresenter() : nullptr;
  if (!presenter) {
    ZIV_ERROR(GpuLog(), "IssueSwap: presenter is null");
    return;
  }
  if (!BeginSubmission(true)) {
    ZIV_ERROR(GpuLog(), "IssueSwap: BeginSubmission failed");
    return;
  }

  SwapSource source = {};
  uint32_t guest_width = 0, guest_height = 0;
  source.texture = texture_cache_
                       ? texture_cache_->RequestSwapTexture(source.view, source.format, guest_width, guest_height)
                       : nullptr;
  if (!source.texture) {
    const RegisterFile& regs = *register_file_;
    const uint32_t f = kTextureFetchConstant0;
    ZIV_ERROR(GpuLog(), "IssueSwap: RequestSwapTexture failed - fetch0: {:08X} {:08X} {:08X} {:08X} {:08X} {:08X}",
              regs[f], regs[f + 1], regs[f + 2], regs[f + 3], regs[f + 4], regs[f + 5]);
    return;
  }
  D3D12_RESOURCE_DESC desc;
  source.texture->GetDesc(&desc);
  const uint32_t host_width = uint32_t(desc.Width), host_height = desc.Height;
  source.width = SwapOutputSize(host_width, frontbuffer_width, guest_width);
  source.height = SwapOutputSize(host_height, frontbuffer_height, guest_height);

  if ((texture_cache_->draw_resolution_scale_x() > 1 || texture_cache_->draw_resolution_scale_y() > 1) &&
      ((host_width == guest_width && host_height == guest_height) || !guest_width || !guest_height)) {
    // exchange returns the old value, so the warning appears once per process, not once per frame.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      ZIV_WARN(GpuLog(),
               "D3D12 draw resolution scaling is enabled, but the swap source is unscaled ({}x{}). This title may be "
               "presenting from an unscaled resolve path.",
               source.width, source.height);
    }
  }

  kernel::X_VIDEO_MODE mode;
  kernel::VdQueryVideoMode(&mode);
  // The mode fields are big-endian: 1280 reads as 0x00050000 on a little-endian host and swaps
  // back to 0x500. The floor of 1 keeps a zero size from the presenter.
  const uint32_t display_width = std::max(__builtin_bswap32(mode.display_width), 1u);
  const uint32_t display_height = std::max(__builtin_bswap32(mode.display_height), 1u);

  // The lambda holds its own copy of source, but the texture inside is a plain pointer that the
  // copy does not keep alive.
  presenter->RefreshGuestOutput(
      source.width, source.height, display_width, display_height,
      [this, source](ui::GuestOutputRefreshContext& context) { return RefreshGuestOutput(context, source); });
  // On success the refresher has already ended the submission; when it returns false, this call
  // does so.
  EndSubmission(true);
}

// A texture found or created here rests in NON_PIXEL_SHADER_RESOURCE. RefreshGuestOutput names
// that as the state before its first barrier and restores it after use, on its failure path too.
bool D3D12CommandProcessor::EnsureFxaaInputTexture(uint32_t width, uint32_t height) {
  if (fxaa_input_texture_) {
    D3D12_RESOURCE_DESC desc;
    fxaa_input_texture_->GetDesc(&desc);
    if (desc.Width == width && desc.Height == height) return true;
    // The GPU may still be using the old texture. If its last use was submission 12 and 10 is the
    // last completed, the release list takes a reference; once 12 has completed, Reset alone is
    // enough.
    if (fxaa_input_texture_last_submission_ > submission_completed_) {
      resources_for_release_.emplace_back(fxaa_input_texture_last_submission_, fxaa_input_texture_);
    }
    fxaa_input_texture_.Reset();
  }
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Tex2D(kFxaaInputFormat, width, height, 1, 1, 1, 0,
                                                            D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  if (FAILED(provider_->GetDevice()->CreateCommittedResource(&heap, provider_->GetHeapFlagCreateNotZeroed(), &desc,
                                                             D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, nullptr,
                                                             IID_PPV_ARGS(&fxaa_input_texture_)))) {
    ZIV_ERROR(GpuLog(), "Failed to create the FXAA input texture");
    fxaa_input_texture_.Reset();
    return false;
  }
  return true;
}

// Records the gamma pass and the optional FXAA pass. The output is expected in
// PIXEL_SHADER_RESOURCE and is back in it on each return, since the failure paths leave before
// touching it.
bool D3D12CommandProcessor::RefreshGuestOutput(ui::GuestOutputRefreshContext& context, const SwapSource& source) {
  auto* d3d12_context = dynamic_cast<ui::d3d12::D3D12GuestOutputRefreshContext*>(&context);
  if (!d3d12_context) return false;
  ID3D12Resource* output = d3d12_context->resource_uav_capable();
  ID3D12Device* device = provider_->GetDevice();
  const uint32_t width = source.width, height = source.height;

  const SwapPostEffect effect = applied_swap_post_effect();
  bool use_fxaa = effect == SwapPostEffect::kFxaa || effect == SwapPostEffect::kFxaaExtreme;
  // If the intermediate texture cannot be created, the frame is still presented with the gamma
  // pass alone.
  if (use_fxaa) use_fxaa = EnsureFxaaInputTexture(width, height);

  const bool pwl =
      source.format == TextureFormat::k_2_10_10_10 || source.format == TextureFormat::k_2_10_10_10_AS_16_16_16_16;
  context.is_8bpc_out() = !pwl && !use_fxaa;

  // A reference to the flag of the ramp in use, so the upload marks just that one as current; the
  // other stays stale until a frame needs it.
  bool& ramp_up_to_date = pwl ? gamma_ramp_pwl_up_to_date_ : gamma_ramp_table_up_to_date_;
  if (!ramp_up_to_date && gamma_ramp_upload_mapping_) {
    const uint32_t offset = pwl ? kGammaRampPwlOffset : 0, size = pwl ? kGammaRampPwlSize : kGammaRampPwlOffset;
    // Each queued frame has its own upload slot, so this write does not alter a ramp that an
    // earlier frame's copy has yet to read. The destination buffer has one slot, hence the copy's
    // plain offset there.
    const uint64_t slot = (frame_current_ % kQueueFrames) * kGammaRampBufferSize;
    std::memcpy(gamma_ramp_upload_mapping_ + slot + offset,
                pwl ? static_cast<const void*>(gamma_ramp_pwl()) : static_cast<const void*>(gamma_ramp_table()), size);
    PushTransitionBarrier(gamma_ramp_buffer_.Get(), gamma_ramp_buffer_state_, D3D12_RESOURCE_STATE_COPY_DEST);
    gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
    // The copy is recorded next, so the pending transition has to enter the list before it.
    SubmitBarriers();
    deferred_command_list_.D3DCopyBufferRegion(gamma_ramp_buffer_.Get(), offset, gamma_ramp_upload_buffer_.Get(),
                                               slot + offset, size);
    ramp_up_to_date = true;
  }

  std::pair<D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_GPU_DESCRIPTOR_HANDLE> views[3];
  // The third descriptor is for the ramp, which has a persistent system view in bindless mode.
  // Failing here is harmless to the tracked states, as the target has not been transitioned yet.
  if (!RequestTransientViewDescriptors(bindless_resources_used_ ? 2 : 3, views)) return false;
  D3D12_GPU_DESCRIPTOR_HANDLE ramp_view;
  if (bindless_resources_used_) {
    ramp_view =
        GetSystemViewHandlePair(pwl ? BindlessSystemView::kGammaRampPWLSRV : BindlessSystemView::kGammaRampTableSRV)
            .second;
  } else {
    WriteGammaRampSrv(pwl, views[2].first);
    ramp_view = views[2].second;
  }

  // The gamma pass into the FXAA input or straight into the output.
  ID3D12Resource* target = use_fxaa ? fxaa_input_texture_.Get() : output;
  const D3D12_RESOURCE_STATES target_state =
      use_fxaa ? D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE : D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  // EnsureFxaaInputTexture compares this number with the completed submission before it drops the
  // texture.
  if (use_fxaa) fxaa_input_texture_last_submission_ = submission_current_;
  PushTransitionBarrier(target, target_state, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  WriteTexture2DUav(device, target, use_fxaa ? kFxaaInputFormat : ui::d3d12::D3D12Presenter::kGuestOutputFormat,
                    views[0].first);
  // No barrier is pushed for the source, so it must arrive already readable by compute shaders.
  device->CreateShaderResourceView(source.texture, &source.view, views[1].first);
  PushTransitionBarrier(gamma_ramp_buffer_.Get(), gamma_ramp_buffer_state_,
                        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

  // Setting a root signature discards earlier root arguments, so it precedes the constants and
  // tables.
  deferred_command_list_.D3DSetComputeRootSignature(gamma_ramp_root_signature_.Get());
  const uint32_t size_constants[] = {width, height};
  deferred_command_list_.D3DSetComputeRoot32BitConstants(0, 2, size_constants, 0);
  deferred_command_list_.D3DSetComputeRootDescriptorTable(1, views[0].second);
  deferred_command_list_.D3DSetComputeRootDescriptorTable(2, views[1].second);
  deferred_command_list_.D3DSetComputeRootDescriptorTable(3, ramp_view);
  ID3D12PipelineState* gamma_pipeline =
      pwl ? (use_fxaa ? gamma_ramp_pwl_luma_pipeline_ : gamma_ramp_pwl_pipeline_).Get()
          : (use_fxaa ? gamma_ramp_table_luma_pipeline_ : gamma_ramp_table_pipeline_).Get();
  SetPipelineStateDirect(gamma_pipeline);
  SubmitBarriers();
  // Rounds up so a partial group at the edge still runs: were groups 16 wide, 1280 texels would
  // take 80 and 1281 would take 81.
  const uint32_t groups_x = (width + kSwapThreadGroupWidth - 1) / kSwapThreadGroupWidth;
  const uint32_t groups_y = (height + kSwapThreadGroupHeight - 1) / kSwapThreadGroupHeight;
  deferred_command_list_.D3DDispatch(groups_x, groups_y, 1);

  if (!use_fxaa) {
    PushTransitionBarrier(output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  } else {
    ID3D12Resource* fxaa_input = fxaa_input_texture_.Get();
    // The second pass needs new descriptors, because overwriting the first pass's would change
    // what its still unexecuted dispatch reads.
    if (!RequestTransientViewDescriptors(2, views)) {
      // No FXAA pass without descriptors. The 16-bit input cannot be copied into the 10-bit output (the formats
      // are not copy-compatible), and a refresher that fails leaves the presenter's previous frame anyway.
      PushTransitionBarrier(fxaa_input, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                            D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
      // The transition back must be recorded even though the pass is dropped, because the next
      // swap assumes the input's resting state.
      SubmitBarriers();
      return false;
    }
    PushTransitionBarrier(fxaa_input, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    PushTransitionBarrier(output, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    deferred_command_list_.D3DSetComputeRootSignature(fxaa_root_signature_.Get());
    const float reciprocals[] = {1.0f / float(width), 1.0f / float(height)};
    uint32_t fxaa_constants[] = {width, height, 0, 0};
    // Places the float bits unchanged in constants 2 and 3; a 1280-wide image passes 0.00078125 as
    // its first reciprocal.
    std::memcpy(&fxaa_constants[2], reciprocals, sizeof(reciprocals));
    deferred_command_list_.D3DSetComputeRoot32BitConstants(0, 4, fxaa_constants, 0);
    WriteTexture2DUav(device, output, ui::d3d12::D3D12Presenter::kGuestOutputFormat, views[0].first);
    D3D12_SHADER_RESOURCE_VIEW_DESC input_view = {};
    input_view.Format = kFxaaInputFormat;
    input_view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    input_view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    input_view.Texture2D.MipLevels = 1;
    device->CreateShaderResourceView(fxaa_input, &input_view, views[1].first);
    deferred_command_list_.D3DSetComputeRootDescriptorTable(1, views[0].second);
    deferred_command_list_.D3DSetComputeRootDescriptorTable(2, views[1].second);
    SetPipelineStateDirect((effect == SwapPostEffect::kFxaaExtreme ? fxaa_extreme_pipeline_ : fxaa_pipeline_).Get());
    SubmitBarriers();
    // Reusing the gamma pass's group counts requires both shaders to have the same thread group
    // size.
    deferred_command_list_.D3DDispatch(groups_x, groups_y, 1);
    PushTransitionBarrier(output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  }

  SubmitBarriers();
  EndSubmission(true);
  return true;
}

}  // namespace ziv::graphics::d3d12
