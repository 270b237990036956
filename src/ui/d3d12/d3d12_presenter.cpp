/*
 * Moves guest frames from the GPU to the window or to a caller's image through a ring of slots,
 * each with a texture, a read-back buffer and a command list. The producer lets the refresher fill
 * a free slot's texture, queues the copy to read-back memory, signals the fence and publishes the
 * slot as the newest. Readers pin the newest slot with a count, wait for its fence value, and
 * convert the mapped texels to 8 bits per channel. The slot mutex covers only choosing, pinning
 * and publishing, so neither side holds it while waiting for the GPU.
 */
#include "ui/d3d12/d3d12_presenter.h"

#include <SDL2/SDL.h>
#include <smmintrin.h>

#include <cstring>

#include "base/logging.h"
#include "d3d12/device.h"
#include "d3d12/event.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::ui::d3d12 {

namespace {

// round(v * 255 / 1023) for every 10-bit v, in integer steps that fit 32-bit lanes.
inline uint32_t UnormTenToEight(uint32_t v) { return (v * 1021 + 2044) >> 12; }

}  // namespace

// Both pitches are in bytes and may exceed width * 4, since each row is addressed from its own
// start. The vector loop and the scalar tail use the same arithmetic, so a texel's result does not
// depend on its column.
void ConvertR10G10B10A2ToRGBA8(const uint8_t* source, size_t source_pitch, uint8_t* destination,
                               size_t destination_pitch, uint32_t width, uint32_t height) {
  const __m128i ten_bits = _mm_set1_epi32(0x3FF);
  const __m128i scale = _mm_set1_epi32(1021);
  const __m128i bias = _mm_set1_epi32(2044);
  const __m128i alpha_scale = _mm_set1_epi32(0x55);
  // For 512 this gives (522752 + 2044) >> 12 = 128, and for 1023 it gives 1046527 >> 12 = 255. The
  // products stay far below 32 bits, so keeping only the low half of each multiplication loses
  // nothing.
  auto to_eight = [&](__m128i v) { return _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(v, scale), bias), 12); };
  for (uint32_t y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(source + y * source_pitch);
    auto* out = reinterpret_cast<uint32_t*>(destination + y * destination_pitch);
    uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
      const __m128i texels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      const __m128i r = to_eight(_mm_and_si128(texels, ten_bits));
      const __m128i g = to_eight(_mm_and_si128(_mm_srli_epi32(texels, 10), ten_bits));
      const __m128i b = to_eight(_mm_and_si128(_mm_srli_epi32(texels, 20), ten_bits));
      // The logical shift leaves the two alpha bits alone in the lane, and 0x55 spreads 0, 1, 2, 3
      // to 0, 85, 170, 255.
      const __m128i a = _mm_mullo_epi32(_mm_srli_epi32(texels, 30), alpha_scale);
      const __m128i rgba = _mm_or_si128(_mm_or_si128(r, _mm_slli_epi32(g, 8)),
                                        _mm_or_si128(_mm_slli_epi32(b, 16), _mm_slli_epi32(a, 24)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), rgba);
    }
    // The one to three texels left when the width is not a multiple of four: at width 10 these are
    // columns 8 and 9. Alpha is multiplied straight into the top byte here, so 3 becomes
    // 0xFF000000.
    for (; x < width; ++x) {
      const uint32_t texel = in[x];
      out[x] = UnormTenToEight(texel & 0x3FF) | (UnormTenToEight((texel >> 10) & 0x3FF) << 8) |
               (UnormTenToEight((texel >> 20) & 0x3FF) << 16) | ((texel >> 30) * 0x55000000u);
    }
  }
}

D3D12Presenter::D3D12Presenter(HostGpuLossCallback host_gpu_loss_callback, D3D12Provider& provider)
    : SDLPresenter(std::move(host_gpu_loss_callback)), provider_(provider) {}

// A presenter whose Initialize fails is destroyed here, so the destructor has to cope with a
// missing fence.
std::unique_ptr<D3D12Presenter> D3D12Presenter::Create(HostGpuLossCallback host_gpu_loss_callback,
                                                       D3D12Provider& provider) {
  std::unique_ptr<D3D12Presenter> presenter(new D3D12Presenter(std::move(host_gpu_loss_callback), provider));
  if (!presenter->Initialize()) return nullptr;
  return presenter;
}

bool D3D12Presenter::Initialize() {
  ID3D12Device* device = provider_.GetDevice();
  HRESULT hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12 presenter: failed to create its fence (0x{:08X})", uint32_t(hr));
    return false;
  }
  for (Slot& slot : slots_) {
    hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&slot.allocator));
    if (SUCCEEDED(hr)) {
      hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, slot.allocator.Get(), nullptr,
                                     IID_PPV_ARGS(&slot.list));
    }
    if (FAILED(hr)) {
      ZIV_ERROR(log::core(), "D3D12 presenter: failed to create its command lists (0x{:08X})", uint32_t(hr));
      return false;
    }
    // A new command list is open for recording, but Reset needs a closed one; closing it here lets
    // the first frame take the same path as later ones.
    slot.list->Close();
  }
  return true;
}

D3D12Presenter::~D3D12Presenter() {
  // The GPU may still copy into the slots' read-back memory.
  if (fence_ && provider_.GetDirectQueue()) {
    uint64_t value;
    {
      std::lock_guard lock(fence_mutex_);
      // A new value signalled behind all work already on the queue covers the copies of every slot
      // with a single wait.
      value = ++fence_value_;
    }
    if (SUCCEEDED(provider_.GetDirectQueue()->Signal(fence_.Get(), value))) WaitForFence(value, kRefreshWaitMs, false);
  }
  if (sdl_texture_) SDL_DestroyTexture(sdl_texture_);
}

bool D3D12Presenter::SetWindowSurface(Window* window) {
  // The SDL texture belongs to the renderer of the surface being left.
  if (sdl_texture_) {
    SDL_DestroyTexture(sdl_texture_);
    sdl_texture_ = nullptr;
    sdl_texture_width_ = sdl_texture_height_ = 0;
  }
  // Serials start at 1, so 0 matches no frame and the next paint uploads the newest one again for
  // the new surface.
  shown_serial_ = 0;
  shown_display_width_ = shown_display_height_ = 0;
  return SDLPresenter::SetWindowSurface(window);
}

// Returns true only when the device is really gone, after reporting it. The flag tells the report
// which thread it comes from.
bool D3D12Presenter::DeviceLost(bool from_ui_thread) {
  const HRESULT reason = provider_.GetDevice()->GetDeviceRemovedReason();
  if (SUCCEEDED(reason)) return false;
  ZIV_ERROR(log::core(), "D3D12 presenter: the device was lost (0x{:08X})", uint32_t(reason));
  ReportHostGpuLoss(true, from_ui_thread);
  return true;
}

// A slow GPU and a lost device both give false; only the second is reported as a loss.
bool D3D12Presenter::WaitForFence(uint64_t value, uint32_t timeout_ms, bool from_ui_thread) {
  if (aerolith::d3d12::WaitForFenceValue(fence_.Get(), value, timeout_ms) == WAIT_OBJECT_0) return true;
  DeviceLost(from_ui_thread);
  return false;
}

// The caller must have waited for the slot's fence value, because a change of size releases
// resources the GPU could otherwise still be using.
bool D3D12Presenter::EnsureSlotSize(Slot& slot, uint32_t width, uint32_t height) {
  if (slot.texture && slot.width == width && slot.height == height) return true;
  slot.texture.Reset();
  slot.readback.Reset();
  // Clearing the size before creating anything means a failure part way cannot leave a slot that
  // claims the old size.
  slot.width = slot.height = 0;
  ID3D12Device* device = provider_.GetDevice();
  CD3DX12_HEAP_PROPERTIES default_heap(D3D12_HEAP_TYPE_DEFAULT);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Tex2D(kGuestOutputFormat, width, height, 1, 1, 1, 0,
                                                            D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  HRESULT hr =
      device->CreateCommittedResource(&default_heap, provider_.GetHeapFlagCreateNotZeroed(), &desc,
                                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr, IID_PPV_ARGS(&slot.texture));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12 presenter: failed to create a {}x{} guest output texture (0x{:08X})", width, height,
              uint32_t(hr));
    return false;
  }
  UINT64 total = 0;
  // The footprint holds the row pitch the copy needs, which D3D12 aligns to 256 bytes: a row 1000
  // texels wide has 4000 bytes of data but takes 4096. Readers must step by this pitch, not by the
  // width.
  device->GetCopyableFootprints(&desc, 0, 1, 0, &slot.footprint, nullptr, nullptr, &total);
  CD3DX12_HEAP_PROPERTIES readback_heap(D3D12_HEAP_TYPE_READBACK);
  CD3DX12_RESOURCE_DESC readback_desc = CD3DX12_RESOURCE_DESC::Buffer(total);
  hr = device->CreateCommittedResource(&readback_heap, D3D12_HEAP_FLAG_NONE, &readback_desc,
                                       D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_PPV_ARGS(&slot.readback));
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12 presenter: failed to create a {}-byte read-back buffer (0x{:08X})", total,
              uint32_t(hr));
    // Texture and buffer are kept only as a pair, so the next call builds both again.
    slot.texture.Reset();
    return false;
  }
  slot.width = width;
  slot.height = height;
  return true;
}

// Runs one producer at a time from choosing a slot to publishing it. Each early return comes
// before newest_slot_ changes, so a dropped frame leaves the previous one available to readers.
bool D3D12Presenter::RefreshGuestOutputImpl(uint32_t frontbuffer_width, uint32_t frontbuffer_height,
                                            uint32_t display_width, uint32_t display_height,
                                            const std::function<bool(GuestOutputRefreshContext&)>& refresher) {
  std::lock_guard producer(producer_mutex_);
  if (DeviceLost(false)) return false;
  int index = 0;
  {
    // With slot 0 newest and a reader still on slot 1, slot 2 is taken. The choice holds after the
    // lock is released, since readers pin only the newest slot and only this method, under
    // producer_mutex_, changes which one that is.
    std::lock_guard lock(slots_mutex_);
    while (index < int(kSlotCount) && (index == newest_slot_ || slot_readers_[index])) ++index;
  }
  // Readers on every other slot (more than the UI thread and this one read at once): the frame is dropped.
  if (index == int(kSlotCount)) return false;
  Slot& slot = slots_[index];
  // Zero means the slot has never been submitted. Otherwise its copy must be finished before the
  // allocator is reset and the texture rewritten.
  if (slot.fence_value && !WaitForFence(slot.fence_value, kRefreshWaitMs, false)) {
    ZIV_WARN(log::core(), "D3D12 presenter: the GPU has not finished an earlier frame; this one is dropped");
    return false;
  }
  if (!EnsureSlotSize(slot, frontbuffer_width, frontbuffer_height)) return false;

  // The context refers to this variable, so the refresher's answer arrives here and is stored with
  // the slot when it is published.
  bool is_8bpc_out = false;
  D3D12GuestOutputRefreshContext context(is_8bpc_out, slot.texture.Get());
  if (!refresher(context)) return false;

  // After the refresher's work on the direct queue: the frame into read-back memory.
  slot.allocator->Reset();
  slot.list->Reset(slot.allocator.Get(), nullptr);
  auto to_copy = CD3DX12_RESOURCE_BARRIER::Transition(slot.texture.Get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                                      D3D12_RESOURCE_STATE_COPY_SOURCE);
  slot.list->ResourceBarrier(1, &to_copy);
  CD3DX12_TEXTURE_COPY_LOCATION destination(slot.readback.Get(), slot.footprint);
  CD3DX12_TEXTURE_COPY_LOCATION source(slot.texture.Get(), 0);
  slot.list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
  // The texture goes back to the state in which the next refresher expects to receive it.
  auto back = CD3DX12_RESOURCE_BARRIER::Transition(slot.texture.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE,
                                                   D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  slot.list->ResourceBarrier(1, &back);
  HRESULT hr = slot.list->Close();
  if (FAILED(hr)) {
    ZIV_ERROR(log::core(), "D3D12 presenter: failed to record the guest output copy (0x{:08X})", uint32_t(hr));
    return false;
  }
  ID3D12CommandList* lists[] = {slot.list.Get()};
  ID3D12CommandQueue* queue = provider_.GetDirectQueue();
  queue->ExecuteCommandLists(1, lists);
  {
    // Taking the number and signalling it under one lock keeps the values reaching the queue here
    // in rising order.
    std::lock_guard lock(fence_mutex_);
    slot.fence_value = ++fence_value_;
    hr = queue->Signal(fence_.Get(), slot.fence_value);
  }
  if (FAILED(hr)) {
    DeviceLost(false);
    return false;
  }
  {
    // Published after submission, so a reader that finds this slot already has a fence value to
    // wait for, even though the GPU may still be copying.
    std::lock_guard lock(slots_mutex_);
    slot.serial = next_serial_++;
    slot.display_width = display_width;
    slot.display_height = display_height;
    slot.is_8bpc = is_8bpc_out;
    newest_slot_ = index;
  }
  return true;
}

// The result says whether `use` was run, not whether it achieved anything, as it returns nothing.
// It is false when there is no frame, the wait fails or the buffer cannot be mapped.
template <typename Use>
bool D3D12Presenter::UseNewestFrame(uint32_t timeout_ms, bool from_ui_thread, Use&& use) {
  int index;
  {
    std::lock_guard lock(slots_mutex_);
    if (newest_slot_ < 0) return false;
    index = newest_slot_;
    // The count keeps the producer off this slot during the wait and the read, while it can still
    // publish newer frames in others.
    ++slot_readers_[index];
  }
  Slot& slot = slots_[index];
  bool done = WaitForFence(slot.fence_value, timeout_ms, from_ui_thread);
  if (done) {
    void* mapped = nullptr;
    // Covers the rows from the start of the buffer to the end of the last one: with offset 0, a
    // pitch of 5120 and 720 rows, bytes 0 to 3686400.
    D3D12_RANGE read = {0, SIZE_T(slot.footprint.Offset + uint64_t(slot.footprint.Footprint.RowPitch) * slot.height)};
    done = SUCCEEDED(slot.readback->Map(0, &read, &mapped));
    if (done) {
      use(static_cast<const uint8_t*>(mapped) + slot.footprint.Offset, size_t(slot.footprint.Footprint.RowPitch), slot);
      // An empty range tells D3D12 that the CPU wrote nothing.
      D3D12_RANGE written = {0, 0};
      slot.readback->Unmap(0, &written);
    }
  }
  // Reached after failures too; a count left standing would keep the slot from the producer for
  // good.
  std::lock_guard lock(slots_mutex_);
  --slot_readers_[index];
  return done;
}

// The image is changed only when a frame could be read; on false it keeps its earlier contents.
bool D3D12Presenter::ReadGuestOutput(GuestOutputImage& image, uint32_t timeout_ms) {
  return UseNewestFrame(timeout_ms, false, [&](const uint8_t* texels, size_t pitch, const Slot& slot) {
    image.width = slot.width;
    image.height = slot.height;
    image.display_width = slot.display_width;
    image.display_height = slot.display_height;
    image.is_8bpc = slot.is_8bpc;
    image.texels.resize(size_t(slot.width) * slot.height);
    ConvertR10G10B10A2ToRGBA8(texels, pitch, reinterpret_cast<uint8_t*>(image.texels.data()), size_t(slot.width) * 4,
                              slot.width, slot.height);
  });
}

// The image has the frontbuffer's size; the display size, and so any aspect correction, is not
// applied.
bool D3D12Presenter::CaptureGuestOutput(RawImage& image) {
  return UseNewestFrame(kRefreshWaitMs, false, [&](const uint8_t* texels, size_t pitch, const Slot& slot) {
    image.width = slot.width;
    image.height = slot.height;
    image.stride = uint64_t(slot.width) * 4;
    image.data.resize(size_t(image.stride) * slot.height);
    ConvertR10G10B10A2ToRGBA8(texels, pitch, image.data.data(), size_t(image.stride), slot.width, slot.height);
  });
}

void D3D12Presenter::PaintGuestOutput(SDL_Renderer* renderer, int width, int height) {
  bool have_newer = false;
  {
    std::lock_guard lock(slots_mutex_);
    // Comparing serials spares a repaint the wait and the conversion when the frame has already
    // been uploaded.
    have_newer = newest_slot_ >= 0 && slots_[newest_slot_].serial != shown_serial_;
  }
  if (have_newer) {
    // A frame the GPU has not finished in time is shown at a later paint; the previous one stays meanwhile.
    UseNewestFrame(kPaintWaitMs, true, [&](const uint8_t* texels, size_t pitch, const Slot& slot) {
      const uint32_t frame_width = slot.width, frame_height = slot.height;
      if (!sdl_texture_ || sdl_texture_width_ != frame_width || sdl_texture_height_ != frame_height) {
        if (sdl_texture_) SDL_DestroyTexture(sdl_texture_);
        // ABGR8888 is a packed format, so on little-endian machines its bytes lie in memory as R,
        // G, B, A, just as the conversion writes them.
        sdl_texture_ = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                         int(frame_width), int(frame_height));
        if (!sdl_texture_) {
          ZIV_ERROR(log::core(), "SDL_CreateTexture: {}", SDL_GetError());
          // shown_serial_ is not updated on this path, so the next paint tries the frame again.
          return;
        }
        // The frame's alpha must not let what lies behind it show through.
        SDL_SetTextureBlendMode(sdl_texture_, SDL_BLENDMODE_NONE);
        sdl_texture_width_ = frame_width;
        sdl_texture_height_ = frame_height;
      }
      void* pixels = nullptr;
      int sdl_pitch = 0;
      if (SDL_LockTexture(sdl_texture_, nullptr, &pixels, &sdl_pitch) != 0) return;
      ConvertR10G10B10A2ToRGBA8(texels, pitch, static_cast<uint8_t*>(pixels), size_t(sdl_pitch), frame_width,
                                frame_height);
      SDL_UnlockTexture(sdl_texture_);
      // Taken from the slot actually read, which may be newer than the one compared above.
      shown_serial_ = slot.serial;
      shown_display_width_ = slot.display_width;
      shown_display_height_ = slot.display_height;
    });
  }
  if (!sdl_texture_ || width <= 0 || height <= 0) return;
  // The frame fills the window at the display's aspect, centred.
  const uint32_t display_width = shown_display_width_, display_height = shown_display_height_;
  SDL_Rect target{0, 0, width, height};
  // Cross-multiplying in 64 bits compares the aspects without rounding. A 1920x1080 window with a
  // 640x480 display is the wider one, so the width becomes 1440 with 240 free on each side. A
  // 1280x800 window with a 1280x720 display takes the other branch: height 720, 40 above and
  // below.
  if (uint64_t(width) * display_height > uint64_t(height) * display_width) {
    target.w = int((uint64_t(height) * display_width + display_height / 2) / display_height);
    target.x = (width - target.w) / 2;
  } else {
    target.h = int((uint64_t(width) * display_height + display_width / 2) / display_width);
    target.y = (height - target.h) / 2;
  }
  SDL_RenderCopy(renderer, sdl_texture_, nullptr, &target);
}

}  // namespace ziv::ui::d3d12
