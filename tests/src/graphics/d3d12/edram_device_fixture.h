// A device fixture for render-target tests on lavapipe: render targets with views, uploads into them, and dumps
// of their tiles into an EDRAM buffer read back whole.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "../pipeline/render_target/edram_model.h"
#include "d3d12_test_device.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/render_target_dump.h"
#include "ui/d3d12/d3d12_util.h"

namespace ziv::graphics::d3d12::device_test {

using ziv::test::ComPtr;

using edram_test::EdramModel;

// Derived tests make a target with MakeTarget, fill it by Upload or by their own draws, pass it to
// Dump, and give the returned words to ExpectEdram together with the same tile range. The steps
// record into one command list and share the scale, the descriptor heaps and the marker value.
// Upload and Dump both put the target back into the state they found it in, so they can follow one
// another in any number.
class RenderTargetDumpDevice : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // heaps would be created on a missing device.
    if (!HasFatalFailure()) CreateViewHeaps();
  }

  void CreateViewHeaps() {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 64, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&rtv_heap)), S_OK);
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_DSV;
    ASSERT_EQ(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&dsv_heap)), S_OK);
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    ASSERT_EQ(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&cpu_views)), S_OK);
    // Only the last heap is shader visible. Views are created in cpu_views and copied from there,
    // because the source of a descriptor copy must be in a heap that shaders cannot see.
    desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ASSERT_EQ(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&gpu_views)), S_OK);
  }

  using D3D12DeviceTest::Gpu;
  // Declaring this overload would hide the base class's two-argument one, which its body calls, if
  // not for the using declaration.
  D3D12_GPU_DESCRIPTOR_HANDLE Gpu(uint32_t i) { return Gpu(gpu_views.Get(), i); }

  // Gamma targets as 16-bit UNORM holding linear values (as the setting of that name makes them).
  bool gamma_as_unorm16 = false;
  std::unique_ptr<D3D12RenderTarget> MakeTarget(RenderTargetKey key, uint32_t height_limit) {
    RenderTargetTextureOptions options;
    options.draw_resolution_scale_x = scale_x;
    options.draw_resolution_scale_y = scale_y;
    options.height_limit = height_limit;
    options.gamma_as_unorm16 = gamma_as_unorm16;
    D3D12RenderTarget::Views views;
    constexpr auto kView = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    // Each target its own descriptors, so that several live at once.
    if (key.is_depth()) {
      // The counters only go up and each heap has 64 slots. A depth target takes one DSV and two
      // shader views, a colour target two RTVs and one shader view, so one test can make 32
      // targets of either kind.
      views.draw = Cpu(dsv_heap.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_DSV, next_dsv_++);
      views.stencil_srv = Cpu(cpu_views.Get(), kView, next_view_++);
    } else {
      views.draw = Cpu(rtv_heap.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, next_rtv_++);
      views.transfer = Cpu(rtv_heap.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, next_rtv_++);
    }
    views.srv = Cpu(cpu_views.Get(), kView, next_view_++);
    return std::unique_ptr<D3D12RenderTarget>(
        D3D12RenderTarget::Create(device.Get(), key, GetRenderTargetTexturePlan(key, options), views));
  }

  // Uploads texels (bytes per texel as the format has) into a single-sample colour target.
  void Upload(D3D12RenderTarget& target, const std::vector<uint8_t>& texels, uint32_t bytes_per_texel) {
    D3D12_RESOURCE_DESC desc;
    target.resource()->GetDesc(&desc);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    std::vector<uint8_t> staging(static_cast<size_t>(total));
    for (UINT y = 0; y < desc.Height; ++y) {
      // Rows are tightly packed in texels but padded to RowPitch in the buffer, a multiple of 256
      // bytes. At 80 texels of 4 bytes a row is 320 bytes and the pitch 512, so row 2 is read from
      // byte 640 and written at 1024.
      std::memcpy(&staging[size_t(footprint.Offset + y * footprint.Footprint.RowPitch)],
                  &texels[size_t(y) * desc.Width * bytes_per_texel], size_t(desc.Width) * bytes_per_texel);
    }
    // Held in a member because a command list keeps no reference to the resources it uses, and the
    // buffer must outlive this function until the copy has run.
    upload = CreateUploadBuffer(staging.data(), staging.size());
    auto to_copy = CD3DX12_RESOURCE_BARRIER::Transition(target.resource(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                                                        D3D12_RESOURCE_STATE_COPY_DEST);
    list->ResourceBarrier(1, &to_copy);
    CD3DX12_TEXTURE_COPY_LOCATION dst(target.resource(), 0), src(upload.Get(), footprint);
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(target.resource(), D3D12_RESOURCE_STATE_COPY_DEST,
                                                     D3D12_RESOURCE_STATE_RENDER_TARGET);
    list->ResourceBarrier(1, &back);
  }

  // Dumps width_tiles x rows tiles starting at EDRAM tile `first` (rows `pitch` tiles apart) into an EDRAM buffer
  // prefilled with a marker, and reads the whole buffer back as words.
  std::vector<uint32_t> Dump(D3D12RenderTarget& target, uint32_t first, uint32_t width_tiles, uint32_t rows) {
    RenderTargetKey key = target.key();
    DumpPipelineKey dump_key = DumpPipelineKey::FromRenderTarget(key);
    // 2048 tiles of 5120 bytes, 10485760 bytes unscaled; a 2 x 2 scale makes it 41943040.
    const uint32_t edram_size = 2048 * 5120 * scale_x * scale_y;
    std::vector<uint32_t> marker(edram_size / 4, kMarker);
    FilledBuffer edram = CreateFilledBuffer(marker.data(), edram_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                            D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    auto to_srv = CD3DX12_RESOURCE_BARRIER::Transition(
        target.resource(), key.is_depth() ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET,
        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &to_srv);

    constexpr auto kView = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    // Slot 0 is colour or depth, slot 1 stencil, slot 2 the EDRAM buffer; a colour target leaves
    // slot 1 alone. Every call rewrites these slots, so GPU work reading them has to be finished
    // before the next one.
    device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 0), target.views().srv, kView);
    if (key.is_depth()) {
      device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 1), target.views().stencil_srv, kView);
    }
    ui::d3d12::util::CreateBufferTypedUAV(device.Get(), Cpu(gpu_views.Get(), kView, 2), edram.Get(),
                                          dump_key.Is64bpp() ? DXGI_FORMAT_R32G32_UINT : DXGI_FORMAT_R32_UINT,
                                          edram_size / (dump_key.Is64bpp() ? 8 : 4));

    std::vector<uint32_t> words;
    GenerateDumpShader(dump_key, {scale_x, scale_y, false}, words);
    ComputePipeline compute = CreateComputePipeline(CreateDumpRootSignature(device.Get(), key.is_depth()), words);
    if (!compute) return {};

    SetComputePipeline(compute, gpu_views.Get());
    // Counted rather than fixed, since the stencil table shifts what follows: the pitches and the
    // EDRAM table are parameters 2 and 3 for colour, 3 and 4 for depth. The order must match
    // CreateDumpRootSignature.
    uint32_t parameter = 0;
    list->SetComputeRoot32BitConstant(parameter++, MakeDumpOffsets(first, key.base_tiles()), 0);
    list->SetComputeRootDescriptorTable(parameter++, Gpu(0));
    if (key.is_depth()) list->SetComputeRootDescriptorTable(parameter++, Gpu(1));
    list->SetComputeRoot32BitConstant(parameter++, MakeDumpPitches(key.GetPitchTiles(), key.GetPitchTiles()), 0);
    list->SetComputeRootDescriptorTable(parameter++, Gpu(2));
    uint32_t groups_x, groups_y;
    GetDumpDispatchGroups(width_tiles, rows, dump_key.Is64bpp(), scale_x, scale_y, groups_x, groups_y);
    list->Dispatch(groups_x, groups_y, 1);
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(
        target.resource(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
        key.is_depth() ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET);
    list->ResourceBarrier(1, &back);
    return ReadBufferWords(edram.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  // Compares every word of the buffer: dumped tiles against texel_words(px, py, word), the rest the marker.
  template <typename TexelWord>
  void ExpectEdram(const std::vector<uint32_t>& edram, const EdramModel& model, RenderTargetKey key, uint32_t first,
                   uint32_t width_tiles, uint32_t rows, TexelWord texel_word) {
    const uint32_t words_per_element = model.is_64bpp ? 2 : 1;
    const uint32_t tile_words = 80 * 16 * scale_x * scale_y;
    std::vector<bool> dumped(2048, false);
    for (uint32_t r = 0; r < rows; ++r) {
      // Tile numbers wrap at the end of EDRAM: with first 2047, column 1 is tile 2048 & 2047 = 0.
      for (uint32_t c = 0; c < width_tiles; ++c) dumped[(first + r * key.GetPitchTiles() + c) & 2047] = true;
    }
    // Stops after eight mismatches, so that a wholly wrong dump does not print a line for each
    // word.
    uint32_t mismatches = 0;
    for (uint32_t tile = 0; tile < 2048 && mismatches < 8; ++tile) {
      // The unsigned difference wraps too: with base 2040, EDRAM tile 1 is tile 9 of the target.
      uint32_t rt_tile = (tile - key.base_tiles()) & 2047;
      for (uint32_t w = 0; w < tile_words && mismatches < 8; ++w) {
        uint32_t expected = kMarker;
        if (dumped[tile]) {
          // A 64bpp element spans two words: word 5 is the second word (5 % 2 = 1) of element 2.
          uint32_t element = w / words_per_element;
          uint32_t px, py;
          model.Pixel(rt_tile, key.GetPitchTiles(), element % model.tile_width(), element / model.tile_width(), px, py);
          expected = texel_word(px, py, w % words_per_element);
        }
        uint32_t actual = edram[size_t(tile) * tile_words + w];
        if (actual != expected) {
          ++mismatches;
          ADD_FAILURE() << "tile " << tile << " word " << w << ": 0x" << std::hex << actual << ", expected 0x"
                        << expected;
        }
      }
    }
  }

  uint32_t next_rtv_ = 0, next_dsv_ = 0, next_view_ = 0;
  // A test texel should not encode to this value, or a tile the shader skipped would pass as
  // written.
  static constexpr uint32_t kMarker = 0xDEADBEEF;
  // Set before MakeTarget and left unchanged until ExpectEdram, as texture size, buffer size and
  // tile size all derive from it.
  uint32_t scale_x = 1, scale_y = 1;
  ComPtr<ID3D12DescriptorHeap> rtv_heap, dsv_heap, cpu_views, gpu_views;
  ComPtr<ID3D12Resource> upload;
};

}  // namespace ziv::graphics::d3d12::device_test
