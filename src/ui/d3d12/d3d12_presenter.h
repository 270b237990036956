// The Direct3D 12 presenter. Guest frames are written by the renderers into the presenter's guest output textures
// (RefreshGuestOutput), copied by the GPU into read-back memory, and shown in the window through the SDL
// presenter's renderer, with the UI drawers over them. Three output slots let the GPU work on one frame while the
// UI thread shows another.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "d3d12/prelude.h"
#include "ui/sdl_graphics_provider.h"

struct SDL_Texture;

namespace ziv::ui::d3d12 {

using Microsoft::WRL::ComPtr;
class D3D12Provider;

// What a refresher of this presenter gets: the guest output texture, R10G10B10A2_UNORM of the frontbuffer size,
// usable as an unordered-access view, in the PIXEL_SHADER_RESOURCE state. The refresher leaves it in that state
// and has submitted the commands that write it to the provider's direct queue (or ordered them before that queue's
// later work) when it returns.
class D3D12GuestOutputRefreshContext final : public GuestOutputRefreshContext {
 public:
  D3D12GuestOutputRefreshContext(bool& is_8bpc_out, ID3D12Resource* resource)
      : GuestOutputRefreshContext(is_8bpc_out), resource_(resource) {}
  ID3D12Resource* resource_uav_capable() const { return resource_; }

 private:
  ID3D12Resource* resource_;
};

// A guest frame as 8-bit RGBA, R in the lowest byte of each texel, rows without padding.
struct GuestOutputImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  bool is_8bpc = false;  // as the refresher said
  std::vector<uint32_t> texels;
};

class D3D12Presenter final : public SDLPresenter {
 public:
  static constexpr DXGI_FORMAT kGuestOutputFormat = DXGI_FORMAT_R10G10B10A2_UNORM;
  static constexpr uint32_t kSlotCount = 3;
  // How long the producer waits for a slot's previous copy, and painting for the newest frame, before giving up
  // on that frame (the GPU is stalled or lost).
  static constexpr uint32_t kRefreshWaitMs = 5000;
  static constexpr uint32_t kPaintWaitMs = 100;

  // Null with the reason logged when the presenter's own objects cannot be made.
  static std::unique_ptr<D3D12Presenter> Create(HostGpuLossCallback host_gpu_loss_callback, D3D12Provider& provider);
  ~D3D12Presenter() override;

  D3D12Provider& provider() const { return provider_; }

  bool SetWindowSurface(Window* window) override;

  // The newest guest frame, converted to 8 bits per channel: false before the first frame, or when the GPU has
  // not finished it within timeout_ms (then the loss of the device is reported if it was lost).
  bool ReadGuestOutput(GuestOutputImage& image, uint32_t timeout_ms);
  // The newest guest frame once the GPU has written it (waiting at most kRefreshWaitMs), 4 bytes a texel.
  bool CaptureGuestOutput(RawImage& image) override;

 protected:
  bool RefreshGuestOutputImpl(uint32_t frontbuffer_width, uint32_t frontbuffer_height, uint32_t display_width,
                              uint32_t display_height,
                              const std::function<bool(GuestOutputRefreshContext&)>& refresher) override;
  void PaintGuestOutput(SDL_Renderer* renderer, int width, int height) override;

 private:
  struct Slot {
    uint32_t width = 0;
    uint32_t height = 0;
    ComPtr<ID3D12Resource> texture;
    ComPtr<ID3D12Resource> readback;
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    uint64_t fence_value = 0;  // of the copy into readback
    uint64_t serial = 0;       // of the frame it holds, 0 for none
    uint32_t display_width = 0;
    uint32_t display_height = 0;
    bool is_8bpc = false;
  };

  D3D12Presenter(HostGpuLossCallback host_gpu_loss_callback, D3D12Provider& provider);
  bool Initialize();
  bool EnsureSlotSize(Slot& slot, uint32_t width, uint32_t height);
  // Waits for the fence to reach the value; on a time-out reports the device's loss when it was lost.
  bool WaitForFence(uint64_t value, uint32_t timeout_ms, bool from_ui_thread);
  bool DeviceLost(bool from_ui_thread);
  // Runs `use` on the mapped read-back memory of the newest frame once the GPU has written it.
  template <typename Use>
  bool UseNewestFrame(uint32_t timeout_ms, bool from_ui_thread, Use&& use);

  D3D12Provider& provider_;
  ComPtr<ID3D12Fence> fence_;
  std::mutex fence_mutex_;
  uint64_t fence_value_ = 0;

  std::mutex producer_mutex_;
  std::array<Slot, kSlotCount> slots_;
  // Guarded by slots_mutex_: the slot of the newest frame (-1: none) and how many readers each slot has. Painting
  // (UI thread) and capturing (the producer's thread) may read at once, so the producer never reuses a slot in use.
  std::mutex slots_mutex_;
  int newest_slot_ = -1;
  std::array<uint32_t, kSlotCount> slot_readers_{};
  uint64_t next_serial_ = 1;

  // UI thread.
  SDL_Texture* sdl_texture_ = nullptr;
  uint32_t sdl_texture_width_ = 0;
  uint32_t sdl_texture_height_ = 0;
  uint32_t shown_display_width_ = 0;
  uint32_t shown_display_height_ = 0;
  uint64_t shown_serial_ = 0;
};

// 8-bit RGBA from R10G10B10A2 texels, rounded to nearest.
void ConvertR10G10B10A2ToRGBA8(const uint8_t* source, size_t source_pitch, uint8_t* destination,
                               size_t destination_pitch, uint32_t width, uint32_t height);

}  // namespace ziv::ui::d3d12
