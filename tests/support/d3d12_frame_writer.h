// A guest output refresher for tests and benchmarks: it copies a frame of R10G10B10A2 texels, uploaded once into a
// texture of its own, into the presenter's guest output texture on the provider's direct queue, the way the
// renderers hand over their frames.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "d3d12/event.h"
#include "d3d12/prelude.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::test {

// One R10G10B10A2 texel from 10-bit channels and 2-bit alpha.
inline uint32_t R10G10B10A2(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  // Channels are not masked, so r, g and b must stay within 0 to 1023 and a within 0 to 3, or they
  // spill into the neighbouring field. Red 1023 with alpha 3 gives 0xC00003FF.
  return r | (g << 10) | (b << 20) | (a << 30);
}

// SetFrame and the refresher share one allocator, list and fence, so at most one submission is in
// flight: Begin waits for the one before. SetFrame has to run before a refresh that is not
// refused, since that refresh copies from source_. The function Refresher returns captures this
// object and must not be called after it is gone.
class D3D12FrameWriter {
 public:
  explicit D3D12FrameWriter(ui::d3d12::D3D12Provider& provider) : provider_(provider) {
    ID3D12Device* device = provider_.GetDevice();
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator_));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.Get(), nullptr, IID_PPV_ARGS(&list_));
    // A new list is open for recording, but Begin resets it, which Direct3D 12 allows only on a
    // closed list.
    list_->Close();
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_));
    // An auto-reset event: each finished wait clears it, so the next Wait cannot return on an old
    // signal.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~D3D12FrameWriter() {
    // A refresh is submitted without waiting, so the GPU may still be using the list, its
    // allocator and source_ here.
    Wait();
    CloseHandle(event_);
  }

  // The frame the refresher writes from now on (waits until it is uploaded).
  void SetFrame(const std::vector<uint32_t>& texels, uint32_t width, uint32_t height) {
    ID3D12Device* device = provider_.GetDevice();
    CD3DX12_HEAP_PROPERTIES default_heap(D3D12_HEAP_TYPE_DEFAULT);
    CD3DX12_RESOURCE_DESC desc =
        CD3DX12_RESOURCE_DESC::Tex2D(ui::d3d12::D3D12Presenter::kGuestOutputFormat, width, height, 1, 1);
    // The last refresh may still be reading the old source_, which the next line releases.
    Wait();
    source_.Reset();
    device->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                    IID_PPV_ARGS(&source_));
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT64 total = 0;
    // Direct3D 12 wants rows in a buffer aligned to 256 bytes, so a 100-texel row holds 400 bytes
    // but takes 512. The footprint gives that pitch and total the size of the whole buffer.
    device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    CD3DX12_HEAP_PROPERTIES upload_heap(D3D12_HEAP_TYPE_UPLOAD);
    CD3DX12_RESOURCE_DESC upload_desc = CD3DX12_RESOURCE_DESC::Buffer(total);
    Microsoft::WRL::ComPtr<ID3D12Resource> upload;
    device->CreateCommittedResource(&upload_heap, D3D12_HEAP_FLAG_NONE, &upload_desc, D3D12_RESOURCE_STATE_GENERIC_READ,
                                    nullptr, IID_PPV_ARGS(&upload));
    uint8_t* mapped = nullptr;
    upload->Map(0, nullptr, reinterpret_cast<void**>(&mapped));
    for (uint32_t y = 0; y < height; ++y) {
      // Rows are packed in `texels` and padded in the buffer, so they are copied one at a time.
      // `texels` must hold at least width * height entries.
      std::memcpy(mapped + footprint.Offset + size_t(y) * footprint.Footprint.RowPitch, &texels[size_t(y) * width],
                  size_t(width) * 4);
    }
    upload->Unmap(0, nullptr);
    Begin();
    CD3DX12_TEXTURE_COPY_LOCATION dst(source_.Get(), 0);
    CD3DX12_TEXTURE_COPY_LOCATION src(upload.Get(), footprint);
    list_->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    // The texture stays in the copy-source state from here on, as each refresh only reads it.
    auto to_source = CD3DX12_RESOURCE_BARRIER::Transition(source_.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                                                          D3D12_RESOURCE_STATE_COPY_SOURCE);
    list_->ResourceBarrier(1, &to_source);
    Submit();
    // `upload` is released on return, so the copy from it must have finished.
    Wait();
  }

  // Counts its calls; `fail` makes it refuse the frame.
  std::function<bool(ui::GuestOutputRefreshContext&)> Refresher(bool fail = false) {
    return [this, fail](ui::GuestOutputRefreshContext& context) {
      // Refused calls count too, but they leave last_target as it was.
      ++calls;
      if (fail) return false;
      ID3D12Resource* target = static_cast<ui::d3d12::D3D12GuestOutputRefreshContext&>(context).resource_uav_capable();
      last_target = target;
      Begin();
      // The target is taken to be in the pixel-shader-resource state and is put back into it after
      // the copy.
      auto to_copy = CD3DX12_RESOURCE_BARRIER::Transition(target, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                                          D3D12_RESOURCE_STATE_COPY_DEST);
      list_->ResourceBarrier(1, &to_copy);
      // CopyResource needs matching sizes and formats, so the frame must be as large as the guest
      // output.
      list_->CopyResource(target, source_.Get());
      auto back = CD3DX12_RESOURCE_BARRIER::Transition(target, D3D12_RESOURCE_STATE_COPY_DEST,
                                                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      list_->ResourceBarrier(1, &back);
      // There is no wait here: later work on the same direct queue runs after this copy.
      Submit();
      // The frame carries 10 bits a channel, so it is not reported as 8-bit.
      context.is_8bpc_out() = false;
      return true;
    };
  }

  int calls = 0;
  // A plain pointer without a reference, so it does not keep the texture alive.
  ID3D12Resource* last_target = nullptr;

 private:
  // An allocator may be reset only once the GPU has finished the commands recorded in it, hence
  // the wait first.
  void Begin() {
    Wait();
    allocator_->Reset();
    list_->Reset(allocator_.Get(), nullptr);
  }
  void Submit() {
    list_->Close();
    ID3D12CommandList* lists[] = {list_.Get()};
    provider_.GetDirectQueue()->ExecuteCommandLists(1, lists);
    // value_ is raised before it is signalled, so it names the newest submission and Wait covers
    // all earlier ones as well.
    provider_.GetDirectQueue()->Signal(fence_.Get(), ++value_);
  }
  void Wait() {
    // Before the first submission both values are 0, so this returns at once.
    if (fence_->GetCompletedValue() >= value_) return;
    fence_->SetEventOnCompletion(value_, event_);
    WaitForSingleObject(event_, INFINITE);
  }

  ui::d3d12::D3D12Provider& provider_;
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator_;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list_;
  Microsoft::WRL::ComPtr<ID3D12Fence> fence_;
  Microsoft::WRL::ComPtr<ID3D12Resource> source_;
  HANDLE event_ = nullptr;
  UINT64 value_ = 0;
};

}  // namespace ziv::test
