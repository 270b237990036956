// Ownership transfer shaders: every key's pixel shader goes through vkd3d-compiler and the SPIR-V validator.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "../pipeline/shader/dxbc/dxbc_harness.h"
#include "base/memory.h"
#include "edram_device_fixture.h"
#include "graphics/d3d12/render_target_transfer_shader.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/flags.h"
#include "graphics/register_file.h"
#include "graphics/texture_util.h"
#include "graphics/xenos.h"
#include "resolve_test_support.h"
#include "test_command_processor.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {
namespace {

using ziv::test::ComPtr;

constexpr uint32_t kColorFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};

// Keys as the transfer executor makes them: host depth sample counts only with a host depth source.
std::vector<TransferKey> AllKeys() {
  std::vector<TransferKey> keys;
  for (uint32_t m = 0; m < kTransferModeCount; ++m) {
    auto mode = TransferMode(m);
    TransferOutput output = kTransferModes[m].output;
    bool source_depth = mode == TransferMode::kDepthToDepth || mode == TransferMode::kDepthToColor ||
                        mode == TransferMode::kDepthToStencilBit || mode == TransferMode::kDepthAndHostDepthToDepth;
    bool host_depth =
        mode == TransferMode::kColorAndHostDepthToDepth || mode == TransferMode::kDepthAndHostDepthToDepth;
    std::vector<uint32_t> sources = source_depth
                                        ? std::vector<uint32_t>{0, 1}
                                        : std::vector<uint32_t>(std::begin(kColorFormats), std::end(kColorFormats));
    std::vector<uint32_t> dests = output == TransferOutput::kColor
                                      ? std::vector<uint32_t>(std::begin(kColorFormats), std::end(kColorFormats))
                                      : std::vector<uint32_t>{0, 1};
    for (uint32_t source : sources) {
      for (uint32_t dest : dests) {
        for (uint32_t msaa : {0u, 1u, 2u}) {
          // Source and destination sample counts differ in a third of the keys.
          uint32_t source_msaa = (msaa + source) % 3;
          for (bool copy : host_depth ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
            keys.push_back(TransferKey::Make(msaa, dest, source_msaa, host_depth && !copy ? (msaa + 1) % 3 : 0, source,
                                             copy, mode));
          }
        }
      }
    }
  }
  return keys;
}

TEST(TransferPixelShader, EveryKeyCompilesAndValidates) {
  std::vector<uint32_t> words;
  uint32_t failures = 0;
  const std::vector<TransferKey> keys = AllKeys();
  for (size_t i = 0; i < keys.size() && failures < 10; ++i) {
    TransferShaderOptions options;
    // Options vary with the key so every combination meets several of them.
    options.use_stencil_reference_output = false;
    options.msaa_2x_supported = (i >> 1) & 1;
    options.gamma_render_target_as_unorm16 = true;
    options.draw_resolution_scale_x = 1 + ((i >> 2) & 1);
    options.draw_resolution_scale_y = 1 + ((i >> 3) & 1) * 2;
    options.depth_float24_round = (i >> 4) & 1;
    GenerateTransferPixelShader(keys[i], options, words);
    const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
    // vkd3d goes on past what it cannot translate; such a shader would lose what it writes.
    if (!run.ok() || run.compiler.output.find("fixme") != std::string::npos) {
      ++failures;
      ADD_FAILURE() << "key 0x" << std::hex << keys[i].key << "\n" << run.compiler.output << run.validator.output;
    }
  }
  EXPECT_GT(keys.size(), 500u);
  const test::CompilerRun vertex = test::RunVkd3dCompiler(test::ToBytes(GetTransferVertexShader()));
  EXPECT_TRUE(vertex.ok()) << vertex.compiler.output << vertex.validator.output;
}

// Transfers drawn on lavapipe preserve the guest's view of the EDRAM: dumping the destination over the transferred
// tiles gives the words a dump of the source gives there.
class TransferDevice : public device_test::RenderTargetDumpDevice {
 protected:
  // The executor's draws for one transfer of [start, end): one for colour and depth, then the eight stencil-bit
  // passes into a depth destination whose stencil was cleared.
  void Transfer(D3D12RenderTarget& source, D3D12RenderTarget& dest, uint32_t start, uint32_t end) {
    RenderTargetKey s = source.key(), d = dest.key();
    TransferShaderOptions options;
    options.draw_resolution_scale_x = scale_x;
    options.draw_resolution_scale_y = scale_y;
    std::vector<TransferMode> modes;
    if (d.is_depth()) {
      modes = {s.is_depth() ? TransferMode::kDepthToDepth : TransferMode::kColorToDepth,
               s.is_depth() ? TransferMode::kDepthToStencilBit : TransferMode::kColorToStencilBit};
    } else {
      modes = {s.is_depth() ? TransferMode::kDepthToColor : TransferMode::kColorToColor};
    }
    EdramRectangle rectangles[kMaxTileRangeRectangles];
    uint32_t count = GetTileRangeRectangles(start, end, d.base_tiles(), d.GetPitchTiles(), d.msaa_samples(),
                                            d.Is64bpp(), rectangles);
    std::vector<float> vertices(12 * count);
    GetTransferRectangleVertices(rectangles, count, scale_x, scale_y, vertices.data());
    ComPtr<ID3D12Resource> vertex_buffer = CreateUploadBuffer(vertices.data(), vertices.size() * 4);
    D3D12_VERTEX_BUFFER_VIEW vbv = {vertex_buffer->GetGPUVirtualAddress(), UINT(vertices.size() * 4), 8};

    constexpr auto kView = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 8), source.views().srv, kView);
    if (s.is_depth())
      device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 9), source.views().stencil_srv, kView);
    auto to_srv = CD3DX12_RESOURCE_BARRIER::Transition(source.resource(), source.state(),
                                                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &to_srv);
    if (d.is_depth()) {
      list->OMSetRenderTargets(0, nullptr, FALSE, &dest.views().draw);
      list->ClearDepthStencilView(dest.views().draw, D3D12_CLEAR_FLAG_STENCIL, 0.0f, 0, 0, nullptr);
      list->OMSetStencilRef(0xFF);
    } else {
      D3D12_CPU_DESCRIPTOR_HANDLE rtv = dest.has_transfer_view() ? dest.views().transfer : dest.views().draw;
      list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
    }
    D3D12_VIEWPORT viewport = {0, 0, 16384, 16384, 0, 1};
    D3D12_RECT scissor = {0, 0, 16384, 16384};
    list->RSSetViewports(1, &viewport);
    list->RSSetScissorRects(1, &scissor);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list->IASetVertexBuffers(0, 1, &vbv);
    ID3D12DescriptorHeap* heaps[] = {gpu_views.Get()};
    list->SetDescriptorHeaps(1, heaps);
    const D3D12_INPUT_ELEMENT_DESC position = {
        "POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
    const uint32_t address = TransferAddressConstant::Make(d.GetPitchTiles(), s.GetPitchTiles(),
                                                           int32_t(d.base_tiles()) - int32_t(s.base_tiles()))
                                 .value;
    std::vector<ComPtr<ID3D12PipelineState>> pipelines;
    std::vector<ComPtr<ID3D12RootSignature>> root_signatures;
    for (TransferMode mode : modes) {
      TransferKey key = TransferKey::Make(d.msaa_samples(), d.resource_format(), s.msaa_samples(), 0,
                                          s.resource_format(), false, mode);
      TransferRootSignatureKind kind = kTransferModes[uint32_t(mode)].root_signature_no_stencil_ref;
      ComPtr<ID3D12RootSignature> root_signature;
      root_signature.Attach(CreateTransferRootSignature(device.Get(), kind));
      ASSERT_NE(root_signature, nullptr);
      root_signatures.push_back(root_signature);
      std::vector<uint32_t> shader;
      GenerateTransferPixelShader(key, options, shader);
      bool stencil_bits = IsTransferModeStencilBit(mode);
      list->SetGraphicsRootSignature(root_signature.Get());
      const uint32_t mask = kTransferUsedRootParameters[uint32_t(kind)];
      for (uint32_t bit = 0; bit < (stencil_bits ? 8u : 1u); ++bit) {
        D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
        FillTransferPipelineDesc(key, options, true, root_signature.Get(), shader, &position, bit, desc);
        ComPtr<ID3D12PipelineState> pipeline;
        ASSERT_EQ(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)), S_OK) << std::hex << key.key;
        pipelines.push_back(pipeline);
        list->SetPipelineState(pipeline.Get());
        uint32_t parameter = 0;
        if (mask & kTransferBindingStencilMask) list->SetGraphicsRoot32BitConstant(parameter++, 1u << bit, 0);
        if (mask & kTransferBindingColor) list->SetGraphicsRootDescriptorTable(parameter++, Gpu(8));
        if (mask & kTransferBindingDepth) list->SetGraphicsRootDescriptorTable(parameter++, Gpu(8));
        if (mask & kTransferBindingStencil) list->SetGraphicsRootDescriptorTable(parameter++, Gpu(9));
        if (mask & kTransferBindingAddress) list->SetGraphicsRoot32BitConstant(parameter++, address, 0);
        list->DrawInstanced(6 * count, 1, 0, 0);
      }
    }
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(source.resource(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                                     source.state());
    list->ResourceBarrier(1, &back);
    ExecuteAndWait();
  }

  // The destination's dump over [start, start + length) has the source's words, except in tiles `cleared` says
  // were cleared, which hold `clear_word`.
  template <typename Cleared>
  void ExpectTransferred(const std::vector<uint32_t>& from_source, const std::vector<uint32_t>& from_dest,
                         uint32_t start, uint32_t length, bool dest_is_depth, Cleared cleared,
                         uint32_t clear_word = 0) {
    ASSERT_FALSE(from_source.empty() || from_dest.empty());
    const uint32_t tile_words = 80 * 16 * scale_x * scale_y;
    uint32_t mismatches = 0;
    for (uint32_t i = 0; i < length && mismatches < 6; ++i) {
      uint32_t tile = (start + i) & 2047;
      const bool is_cleared = cleared(tile);
      for (uint32_t w = 0; w < tile_words && mismatches < 6; ++w) {
        size_t at = size_t(tile) * tile_words + w;
        const uint32_t expected = is_cleared ? clear_word : from_source[at];
        bool same = from_dest[at] == expected;
        if (!same && dest_is_depth) {
          // lavapipe turns written depths into 24-bit unorm values within a unit of the exact one (what Direct3D
          // allows); the stencil and the rest of the bits must be exact.
          int64_t d24_dest = from_dest[at] >> 8, d24_expected = expected >> 8;
          same = (from_dest[at] & 0xFF) == (expected & 0xFF) && std::abs(d24_dest - d24_expected) <= 1;
        }
        if (!same) {
          ++mismatches;
          ADD_FAILURE() << "tile " << tile << " word " << w << ": 0x" << std::hex << from_dest[at] << ", expected 0x"
                        << expected << (is_cleared ? " (cleared)" : " (the source's)");
        }
      }
    }
  }
  void ExpectTransferred(const std::vector<uint32_t>& from_source, const std::vector<uint32_t>& from_dest,
                         uint32_t start, uint32_t length, bool dest_is_depth) {
    ExpectTransferred(from_source, from_dest, start, length, dest_is_depth, [](uint32_t) { return false; });
  }
  // The EDRAM buffer as 16-byte uint elements for the host depth store to write.
  void WriteEdramUav(ID3D12Resource* buffer, uint32_t edram_size, D3D12_CPU_DESCRIPTOR_HANDLE handle) {
    ui::d3d12::util::CreateBufferTypedUAV(device.Get(), handle, buffer, DXGI_FORMAT_R32G32B32A32_UINT, edram_size / 16);
  }
  // The single-sample host depth store's pipeline.
  ComputePipeline HostDepthStorePipeline() {
    std::vector<uint32_t> shader;
    GenerateHostDepthStoreShader(0, shader);
    return CreateComputePipeline(CreateHostDepthStoreRootSignature(device.Get()), shader);
  }
  // Host depth read back as 32-bit floats in the EDRAM layout of a 1-sample depth target (the store's own output).
  std::vector<uint8_t> ReadHostDepth(D3D12RenderTarget& depth, const EdramRectangle& rectangle) {
    const uint32_t edram_size = 2048 * 5120;
    ComPtr<ID3D12Resource> buffer =
        CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, edram_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                     D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    constexpr auto kView = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 30), depth.views().srv, kView);
    WriteEdramUav(buffer.Get(), edram_size, Cpu(gpu_views.Get(), kView, 31));
    ComputePipeline store_pipeline = HostDepthStorePipeline();
    if (!store_pipeline) return {};
    auto to_srv = CD3DX12_RESOURCE_BARRIER::Transition(depth.resource(), D3D12_RESOURCE_STATE_DEPTH_WRITE,
                                                       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &to_srv);
    HostDepthStoreRectangle store = GetHostDepthStoreRectangle(rectangle, 0, 1, 1);
    const uint32_t constants[2] = {
        store.constant, GetHostDepthStoreRenderTargetConstant(depth.key().pitch_tiles_at_32bpp(), 1, 1, false)};
    SetComputePipeline(store_pipeline, gpu_views.Get());
    list->SetComputeRoot32BitConstants(0, 2, constants, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(30));
    list->SetComputeRootDescriptorTable(2, Gpu(31));
    list->Dispatch(store.group_count_x, store.group_count_y, 1);
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(depth.resource(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                                     D3D12_RESOURCE_STATE_DEPTH_WRITE);
    list->ResourceBarrier(1, &back);
    return ReadBuffer(buffer.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
};

TEST_F(TransferDevice, TransferredTilesDumpAsTheSourceDid) {
  struct Case {
    const char* name;
    RenderTargetKey source, dest;
    uint32_t bytes_per_texel;  // of the uploaded texels of colour sources
  } cases[] = {
      {"k_8_8_8_8 to k_32_FLOAT", RenderTargetKey::Make(10, 4, 0, false, 0), RenderTargetKey::Make(10, 4, 0, false, 14),
       4},
      {"k_32_FLOAT to 4x k_8_8_8_8", RenderTargetKey::Make(10, 4, 0, false, 14),
       RenderTargetKey::Make(6, 4, 2, false, 0), 4},
      {"k_2_10_10_10 to 2x k_16_16 across the end", RenderTargetKey::Make(2040, 4, 0, false, 2),
       RenderTargetKey::Make(2042, 4, 1, false, 4), 4},
      {"k_16_16_16_16 to k_32_FLOAT", RenderTargetKey::Make(10, 4, 0, false, 5),
       RenderTargetKey::Make(10, 4, 0, false, 14), 8},
      {"k_32_FLOAT to k_32_32_FLOAT", RenderTargetKey::Make(10, 4, 0, false, 14),
       RenderTargetKey::Make(10, 4, 0, false, 15), 4},
      {"k_8_8_8_8 to kD24S8 with stencil", RenderTargetKey::Make(10, 4, 0, false, 0),
       RenderTargetKey::Make(10, 4, 0, true, 0), 4},
      // Depth sources, filled by clears of rectangles: unorm and 20e4 float depth into depth (with the stencil-bit
      // passes) and into colour.
      {"kD24S8 to kD24S8", RenderTargetKey::Make(10, 4, 0, true, 0), RenderTargetKey::Make(10, 4, 0, true, 0), 0},
      {"kD24FS8 to kD24FS8", RenderTargetKey::Make(10, 4, 0, true, 1), RenderTargetKey::Make(10, 4, 0, true, 1), 0},
      {"kD24S8 to kD24FS8", RenderTargetKey::Make(10, 4, 0, true, 0), RenderTargetKey::Make(10, 4, 0, true, 1), 0},
      {"kD24S8 to k_32_FLOAT", RenderTargetKey::Make(10, 4, 0, true, 0), RenderTargetKey::Make(10, 4, 0, false, 14),
       0},
      {"kD24FS8 to k_8_8_8_8", RenderTargetKey::Make(10, 4, 0, true, 1), RenderTargetKey::Make(10, 4, 0, false, 0),
       0},
      {"4x kD24S8 to kD24S8", RenderTargetKey::Make(10, 4, 2, true, 0), RenderTargetKey::Make(10, 4, 0, true, 0), 0},
  };
  std::mt19937 random(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<D3D12RenderTarget> source = MakeTarget(c.source, 128);
    std::unique_ptr<D3D12RenderTarget> dest = MakeTarget(c.dest, 128);
    ASSERT_TRUE(source && dest);
    D3D12_RESOURCE_DESC desc;
    source->resource()->GetDesc(&desc);
    if (c.source.is_depth()) {
      const LONG width = LONG(desc.Width), height = LONG(desc.Height);
      const D3D12_RECT a = {5, 3, width / 2 + 7, height / 2 + 1}, b = {width / 3, height / 3, width - 9, height - 2};
      constexpr auto kClear = D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL;
      list->ClearDepthStencilView(source->views().draw, kClear, 0.25f, 0x11, 0, nullptr);
      list->ClearDepthStencilView(source->views().draw, kClear, 0.5f, 0x7F, 1, &a);
      list->ClearDepthStencilView(source->views().draw, kClear, 0.875f, 0xC3, 1, &b);
      ExecuteAndWait();
    } else {
      std::vector<uint8_t> texels(size_t(desc.Width) * desc.Height * c.bytes_per_texel);
      for (uint8_t& b : texels) b = uint8_t(random());
      if (c.dest.is_depth()) {
        // Depths must be valid for the destination: the guest's 24 depth bits of any word are.
        for (size_t i = 0; i < texels.size(); i += 4) texels[i + 3] &= 0xFF;
      }
      Upload(*source, texels, c.bytes_per_texel);
    }
    // Rows of tiles 0 to 3 partly: from the third tile of the first row to the second tile of the fourth.
    const uint32_t pitch = c.dest.GetPitchTiles();
    const uint32_t start = (c.source.base_tiles() + 2) & 2047;
    const uint32_t length = 3 * pitch;
    // Split at the end of the EDRAM as ownership ranges are.
    for (uint32_t first = start, left = length; left;) {
      uint32_t run = std::min(left, 2048 - first);
      Transfer(*source, *dest, first, first + run);
      left -= run;
      first = (first + run) & 2047;
    }
    // Dumps of every row the range touches.
    auto rows = [&](RenderTargetKey key) {
      return (((start - key.base_tiles()) & 2047) + length + key.GetPitchTiles() - 1) / key.GetPitchTiles();
    };
    std::vector<uint32_t> from_source =
        Dump(*source, source->key().base_tiles(), source->key().GetPitchTiles(), rows(source->key()));
    std::vector<uint32_t> from_dest = Dump(*dest, dest->key().base_tiles(), pitch, rows(dest->key()));
    ExpectTransferred(from_source, from_dest, start, length, c.dest.is_depth());
  }
}

// The cache's executor on its own plans: a transfer list per destination, drawn through a deferred command list,
// and with a clear rectangle the clear of it (which the transfer leaves alone).
class TransferExecutorDevice : public TransferDevice {
 protected:
  // The texture cache of resolves, at a draw resolution scale of `scale` on both axes.
  class ResolveTextureCache final : public TextureCache {
   public:
    ResolveTextureCache(const RegisterFile& regs, SharedMemory& shared, uint32_t scale)
        : TextureCache(regs, shared, scale, scale) {}
  };
  // Shared memory, the texture and render-target caches of resolves at `scale`, and a k_8_8_8_8 target at tile 10,
  // 320 pixels (4 tiles) across, owning tiles 10-25.
  struct ResolveCaches {
    std::unique_ptr<D3D12SharedMemory> shared;
    std::unique_ptr<ResolveTextureCache> textures;
    std::unique_ptr<D3D12RenderTargetCache> cache;
    D3D12RenderTarget* target = nullptr;
  };
  bool MakeResolveCaches(uint32_t scale, ResolveCaches& out) {
    if (!memory.Initialize()) return false;
    out.shared = std::make_unique<D3D12SharedMemory>(*command_processor, memory);
    if (!out.shared->Initialize()) return false;
    out.textures = std::make_unique<ResolveTextureCache>(regs, *out.shared, scale);
    out.cache = std::make_unique<D3D12RenderTargetCache>(*command_processor, regs, memory, scale, scale);
    if (!out.cache->Initialize()) return false;
    const RenderTargetKey key = RenderTargetKey::Make(10, 4, 0, false, 0);
    out.target = static_cast<D3D12RenderTarget*>(out.cache->GetOrCreateRenderTarget(key));
    std::vector<OwnershipTransfer> transfers;
    out.cache->ClaimTileRange(key, 0, 16, &transfers);
    return out.target != nullptr;
  }
  // A resolve of pixels 8-200 x 16-48 of a 320-pixel k_8_8_8_8 surface at tile 10 into a 320 x 64 k_8_8_8_8
  // destination, 8-in-32.
  void SetResolveRegisters() {
    resolve_test::WriteResolveRectangle(memory, regs, 8, 16, 200, 48);
    regs[reg::RB_SURFACE_INFO] = 320;
    regs[reg::RB_COLOR_INFO] = 10;
    regs[reg::RB_COPY_DEST_INFO] = 2 | 6 << 7;
    regs[reg::RB_COPY_DEST_PITCH] = 320 | 64 << 16;
  }
  void SetUp() override {
    TransferDevice::SetUp();
    if (HasFatalFailure()) return;
    provider = ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider);
    // The cache's resources are recorded on this fixture's command list, so both work on the provider's device.
    UseDevice(provider->GetDevice(), provider->GetDirectQueue());
    if (HasFatalFailure()) return;
    CreateViewHeaps();
    command_processor = std::make_unique<test::TestCommandProcessor>(*provider);
  }
  void TearDown() override {
    if (queue) WaitIdle();
    command_processor.reset();
    provider.reset();
    TransferDevice::TearDown();
  }
  // The cache's targets of the two keys.
  static std::pair<D3D12RenderTarget*, D3D12RenderTarget*> MakeTargets(D3D12RenderTargetCache& cache,
                                                                       RenderTargetKey source, RenderTargetKey dest) {
    return {static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(source)),
            static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(dest))};
  }
  // The transfers of tiles [start, start + length) from `source`, split at the EDRAM's end as ownership ranges are.
  static std::vector<OwnershipTransfer> TransfersFrom(graphics::RenderTarget* source, uint32_t start,
                                                      uint32_t length) {
    std::vector<OwnershipTransfer> transfers;
    for (uint32_t first = start, left = length; left;) {
      uint32_t run = std::min(left, 2048 - first);
      transfers.push_back({first, first + run, source, nullptr});
      left -= run;
      first = (first + run) & 2047;
    }
    return transfers;
  }
  // Back to the state the dumps start from.
  void RestoreDrawState(D3D12RenderTarget& target) {
    D3D12_RESOURCE_STATES state =
        target.key().is_depth() ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET;
    if (target.state() == state) return;
    auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(target.resource(), target.state(), state);
    list->ResourceBarrier(1, &barrier);
    target.set_state(state);
  }

  std::unique_ptr<ui::d3d12::D3D12Provider> provider;
  std::unique_ptr<test::TestCommandProcessor> command_processor;
  RegisterFile regs;
  memory::Memory memory;
};

TEST_F(TransferExecutorDevice, TransfersAndClearsDumpAsPlanned) {
  struct Case {
    const char* name;
    RenderTargetKey source, dest;
    uint32_t bytes_per_texel;
    bool clear;
    uint64_t clear_value;
  } cases[] = {
      {"k_8_8_8_8 to k_32_FLOAT", RenderTargetKey::Make(10, 4, 0, false, 0), RenderTargetKey::Make(10, 4, 0, false, 14),
       4, false, 0},
      {"k_2_10_10_10 to 2x k_16_16 across the end", RenderTargetKey::Make(2040, 4, 0, false, 2),
       RenderTargetKey::Make(2042, 4, 1, false, 4), 4, false, 0},
      {"k_8_8_8_8 to kD24S8", RenderTargetKey::Make(10, 4, 0, false, 0), RenderTargetKey::Make(10, 4, 0, true, 0), 4,
       false, 0},
      // Just above 1.0: an integer view cannot take it through a float, so it is cleared by drawing.
      {"k_8_8_8_8 to k_32_FLOAT, drawn clear", RenderTargetKey::Make(10, 4, 0, false, 0),
       RenderTargetKey::Make(10, 4, 0, false, 14), 4, true, 0x3F800001},
      {"k_8_8_8_8 to k_32_FLOAT, view clear", RenderTargetKey::Make(10, 4, 0, false, 0),
       RenderTargetKey::Make(10, 4, 0, false, 14), 4, true, 0x3F800000},
      {"k_8_8_8_8 to kD24S8, depth clear", RenderTargetKey::Make(10, 4, 0, false, 0),
       RenderTargetKey::Make(10, 4, 0, true, 0), 4, true, 0x123456A5},
  };
  std::mt19937 random(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D3D12RenderTargetCache cache(*command_processor, regs, memory, scale_x, scale_y);
    ASSERT_TRUE(cache.Initialize());
    auto [source, dest] = MakeTargets(cache, c.source, c.dest);
    ASSERT_TRUE(source && dest);
    D3D12_RESOURCE_DESC desc;
    source->resource()->GetDesc(&desc);
    std::vector<uint8_t> texels(size_t(desc.Width) * desc.Height * c.bytes_per_texel);
    for (uint8_t& b : texels) b = uint8_t(random());
    Upload(*source, texels, c.bytes_per_texel);
    // From the third tile of the destination's first row to the second of its fourth, split at the EDRAM's end.
    const uint32_t pitch = c.dest.GetPitchTiles();
    const uint32_t start = (c.dest.base_tiles() + 2) & 2047, length = 3 * pitch;
    graphics::RenderTarget* targets[2] = {nullptr, dest};
    std::vector<OwnershipTransfer> transfers[2] = {{}, TransfersFrom(source, start, length)};
    // The destination's second tile of its second row.
    const EdramRectangle clear_rectangle = {80, 16, 80, 16};
    const uint64_t clear_values[2] = {0, c.clear_value};
    cache.PerformTransfersAndClears(2, targets, transfers, c.clear ? clear_values : nullptr,
                                    c.clear ? &clear_rectangle : nullptr);
    command_processor->Execute(list.Get());
    RestoreDrawState(*source);
    RestoreDrawState(*dest);
    ExecuteAndWait();

    auto rows = [&](RenderTargetKey key) {
      return (((start - key.base_tiles()) & 2047) + length + key.GetPitchTiles() - 1) / key.GetPitchTiles();
    };
    std::vector<uint32_t> from_source = Dump(*source, c.source.base_tiles(), c.source.GetPitchTiles(), rows(c.source));
    std::vector<uint32_t> from_dest = Dump(*dest, c.dest.base_tiles(), pitch, rows(c.dest));
    const uint32_t cleared_tile = (c.dest.base_tiles() + pitch + 1) & 2047;
    // A depth clear keeps the guest's 24 depth bits and the stencil in one word.
    ExpectTransferred(
        from_source, from_dest, start, length, c.dest.is_depth(),
        [&](uint32_t tile) { return c.clear && tile == cleared_tile; }, uint32_t(c.clear_value));
  }
}

// At a draw resolution scale the executor's transfers keep the guest's bits of every scaled sample: the
// destination's dump over the transferred tiles holds, word for word, the source texel the EDRAM layout puts at
// that place, worked out on the CPU from the uploaded texels (a single-sample 32-bit source).
TEST_F(TransferExecutorDevice, ScaledTransfersKeepEveryScaledSample) {
  struct Case {
    const char* name;
    uint32_t scale_x, scale_y;
    RenderTargetKey source, dest;
  } cases[] = {
      {"2x2 k_8_8_8_8 to k_32_FLOAT", 2, 2, RenderTargetKey::Make(10, 4, 0, false, 0),
       RenderTargetKey::Make(10, 4, 0, false, 14)},
      {"2x2 k_32_FLOAT to 4x k_8_8_8_8 at another pitch", 2, 2, RenderTargetKey::Make(10, 4, 0, false, 14),
       RenderTargetKey::Make(6, 3, 2, false, 0)},
      {"2x2 k_32_FLOAT to k_32_32_FLOAT", 2, 2, RenderTargetKey::Make(10, 4, 0, false, 14),
       RenderTargetKey::Make(10, 4, 0, false, 15)},
      {"2x2 k_8_8_8_8 to kD24S8", 2, 2, RenderTargetKey::Make(10, 4, 0, false, 0),
       RenderTargetKey::Make(10, 4, 0, true, 0)},
      {"3x2 k_2_10_10_10 to 2x k_16_16 across the end", 3, 2, RenderTargetKey::Make(2040, 4, 0, false, 2),
       RenderTargetKey::Make(2042, 4, 1, false, 4)},
      {"3x1 k_8_8_8_8 to 4x kD24S8", 3, 1, RenderTargetKey::Make(10, 4, 0, false, 0),
       RenderTargetKey::Make(10, 4, 2, true, 0)},
  };
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scale_x = c.scale_x;
    scale_y = c.scale_y;
    D3D12RenderTargetCache cache(*command_processor, regs, memory, scale_x, scale_y);
    ASSERT_TRUE(cache.Initialize());
    auto [source, dest] = MakeTargets(cache, c.source, c.dest);
    ASSERT_TRUE(source && dest);
    D3D12_RESOURCE_DESC desc;
    source->resource()->GetDesc(&desc);
    const uint32_t width = uint32_t(desc.Width);
    std::vector<uint32_t> texels(size_t(width) * desc.Height);
    for (uint32_t& t : texels) t = uint32_t(random());
    std::vector<uint8_t> bytes(texels.size() * 4);
    std::memcpy(bytes.data(), texels.data(), bytes.size());
    Upload(*source, bytes, 4);
    const uint32_t pitch = c.dest.GetPitchTiles();
    const uint32_t start = (c.dest.base_tiles() + 2) & 2047, length = 3 * pitch;
    graphics::RenderTarget* targets[1] = {dest};
    std::vector<OwnershipTransfer> transfers[1] = {TransfersFrom(source, start, length)};
    cache.PerformTransfersAndClears(1, targets, transfers);
    command_processor->Execute(list.Get());
    RestoreDrawState(*source);
    RestoreDrawState(*dest);
    ExecuteAndWait();

    // What the source's tiles hold: 32-bit words of (80 x 16) x scale, each one source texel.
    const edram_test::EdramModel model{scale_x, scale_y, 0, false, false};
    const uint32_t tile_words = 80 * 16 * scale_x * scale_y;
    std::vector<uint32_t> expected(size_t(2048) * tile_words, 0);
    for (uint32_t i = 0; i < length; ++i) {
      const uint32_t tile = (start + i) & 2047;
      for (uint32_t w = 0; w < tile_words; ++w) {
        uint32_t px, py;
        model.Pixel((tile - c.source.base_tiles()) & 2047, c.source.GetPitchTiles(), w % model.tile_width(),
                    w / model.tile_width(), px, py);
        ASSERT_LT(px, width);
        ASSERT_LT(py, desc.Height);
        expected[size_t(tile) * tile_words + w] = texels[size_t(py) * width + px];
      }
    }
    const uint32_t rows = (((start - c.dest.base_tiles()) & 2047) + length + pitch - 1) / pitch;
    ExpectTransferred(expected, Dump(*dest, c.dest.base_tiles(), pitch, rows), start, length, c.dest.is_depth());
  }
}

// A unorm24 depth source moved to a float24 destination with a third target's host depth: where that host depth
// is one of the guest's 20e4 values the source's 24 bits decode to, its full precision is written; elsewhere the
// decoded guest value (only a draw that reads the host depth can give the former). Depths are chosen so that the expected floats are exact (float24 host depths are the 20e4 value
// halved): 0.5 is guest 0x800000, 20e4 2^-7, host 2^-8; 0.25 is 0x400000, host 2^-12; a host depth just above 2^-8
// keeps the code 0x800000.
TEST_F(TransferExecutorDevice, DepthSourceWithAnotherTargetsHostDepth) {
  D3D12RenderTargetCache cache(*command_processor, regs, memory, scale_x, scale_y);
  ASSERT_TRUE(cache.Initialize());
  const RenderTargetKey dest_key = RenderTargetKey::Make(0, 3, 0, true, 1);
  const RenderTargetKey source_key = RenderTargetKey::Make(0, 5, 0, true, 0);
  const RenderTargetKey host_key = RenderTargetKey::Make(0, 4, 0, true, 1);
  auto* dest = static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(dest_key));
  auto* source = static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(source_key));
  auto* host = static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(host_key));
  ASSERT_TRUE(dest && source && host);
  const float precise = std::nextafter(0x1p-8f, 1.0f), far_host = 0.3f;
  const D3D12_RECT source_quarter = {30, 5, 310, 27}, host_far = {100, 0, 200, 32};
  constexpr auto kClear = D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL;
  list->ClearDepthStencilView(source->views().draw, kClear, 0.5f, 0x3C, 0, nullptr);
  list->ClearDepthStencilView(source->views().draw, kClear, 0.25f, 0x3C, 1, &source_quarter);
  list->ClearDepthStencilView(host->views().draw, kClear, precise, 0, 0, nullptr);
  list->ClearDepthStencilView(host->views().draw, kClear, far_host, 0, 1, &host_far);
  list->ClearDepthStencilView(dest->views().draw, kClear, 0.9f, 0, 0, nullptr);
  ExecuteAndWait();

  graphics::RenderTarget* targets[1] = {dest};
  std::vector<OwnershipTransfer> transfers[1] = {{{0, 6, source, host}}};
  cache.PerformTransfersAndClears(1, targets, transfers);
  command_processor->Execute(list.Get());
  RestoreDrawState(*source);
  RestoreDrawState(*host);
  RestoreDrawState(*dest);
  ExecuteAndWait();

  std::vector<uint8_t> bytes = ReadHostDepth(*dest, {0, 0, 240, 32});
  ASSERT_FALSE(bytes.empty());
  const edram_test::EdramModel depth_model{1, 1, 0, false, true};
  auto inside = [](const D3D12_RECT& r, uint32_t x, uint32_t y) {
    return LONG(x) >= r.left && LONG(x) < r.right && LONG(y) >= r.top && LONG(y) < r.bottom;
  };
  uint32_t wrong = 0, kept = 0;
  for (uint32_t tile = 0; tile < 6 && wrong < 6; ++tile) {
    for (uint32_t e = 0; e < 80 * 16 && wrong < 6; ++e) {
      uint32_t dx, dy, sx, sy, hx, hy;
      depth_model.Pixel(tile, dest_key.GetPitchTiles(), e % 80, e / 80, dx, dy);
      depth_model.Pixel(tile, source_key.GetPitchTiles(), e % 80, e / 80, sx, sy);
      depth_model.Pixel(tile, host_key.GetPitchTiles(), e % 80, e / 80, hx, hy);
      const bool guest_half = !inside(source_quarter, sx, sy);
      const bool host_matches = guest_half && !inside(host_far, hx, hy);
      const float expected = host_matches ? precise : guest_half ? 0x1p-8f : 0x1p-12f;
      kept += host_matches;
      uint32_t actual;
      std::memcpy(&actual, &bytes[(size_t((dy / 16) * 3 + dx / 80) * 1280 + (dy % 16) * 80 + dx % 80) * 4], 4);
      if (actual != std::bit_cast<uint32_t>(expected)) {
        ++wrong;
        ADD_FAILURE() << "tile " << tile << " pixel " << dx << "," << dy << ": 0x" << std::hex << actual
                      << ", expected 0x" << std::bit_cast<uint32_t>(expected);
      }
    }
  }
  EXPECT_GT(kept, 0u);
}

// Two draws on the same tiles in different formats: the second draw's update copies the first target's data into
// its own target and binds it after a null view for the unused colour slot before it.
TEST_F(TransferExecutorDevice, UpdateTransfersAndBinds) {
  D3D12RenderTargetCache cache(*command_processor, regs, memory, scale_x, scale_y);
  ASSERT_TRUE(cache.Initialize());
  ASSERT_EQ(cache.GetPath(), RenderTargetCache::Path::kHostRenderTargets);
  // 320 pixels (4 tiles) across, a viewport reaching 64 rows (4 rows of tiles): 16 tiles from tile 10.
  regs[reg::RB_SURFACE_INFO] = 320;
  regs[reg::PA_CL_VTE_CNTL] = 0xC;
  regs.SetFloat(reg::PA_CL_VPORT_YSCALE, 32.0f);
  regs.SetFloat(reg::PA_CL_VPORT_YOFFSET, 32.0f);
  regs[reg::PA_SC_WINDOW_SCISSOR_BR] = 8192 | 8192 << 16;
  regs[reg::PA_SC_SCREEN_SCISSOR_BR] = 8192 | 8192 << 16;
  const EstimatedVertexShader no_vertex_shader;
  auto last_binding = [&]() {
    std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> rtvs;
    command_processor->list.ForEachCommand([&](D3D12DeferredCommandList::Command kind, const void* arguments, size_t) {
      if (kind != D3D12DeferredCommandList::Command::kD3DOMSetRenderTargets) return;
      auto& a = *static_cast<const D3D12DeferredCommandList::SetRenderTargetsArguments*>(arguments);
      rtvs.assign(a.render_target_descriptors, a.render_target_descriptors + a.num_render_target_descriptors);
    });
    return rtvs;
  };

  regs[reg::RB_COLOR_INFO] = 10;  // k_8_8_8_8
  ASSERT_TRUE(cache.Update(true, 0, 0xF, no_vertex_shader));
  auto* first = static_cast<D3D12RenderTarget*>(cache.last_bound_render_targets()[1]);
  ASSERT_NE(first, nullptr);
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> bound = last_binding();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].ptr, first->views().draw.ptr);
  command_processor->Execute(list.Get());
  D3D12_RESOURCE_DESC desc;
  first->resource()->GetDesc(&desc);
  std::vector<uint8_t> texels(size_t(desc.Width) * desc.Height * 4);
  std::mt19937 random(7);
  for (uint8_t& b : texels) b = uint8_t(random());
  Upload(*first, texels, 4);
  ExecuteAndWait();

  regs[reg::RB_COLOR1_INFO] = 10 | 14 << 16;  // k_32_FLOAT
  ASSERT_TRUE(cache.Update(true, 0, 0xF0, no_vertex_shader));
  auto* second = static_cast<D3D12RenderTarget*>(cache.last_bound_render_targets()[2]);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(cache.last_bound_render_targets()[1], nullptr);
  bound = last_binding();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].ptr, cache.null_rtv(false).ptr);
  EXPECT_EQ(bound[1].ptr, second->views().draw.ptr);
  command_processor->Execute(list.Get());
  RestoreDrawState(*first);
  RestoreDrawState(*second);
  ExecuteAndWait();
  ExpectTransferred(Dump(*first, 10, 4, 4), Dump(*second, 10, 4, 4), 10, 16, false);
}

// A float24 depth destination that takes back its own host depth: the executor stores it in the EDRAM buffer
// before the transfer overwrites the target, so full precision survives where the guest's bits still match. When
// the store cannot get its descriptors, the draws that would read the copy are left out and the depth stays.
TEST_F(TransferExecutorDevice, OwnHostDepthIsStoredBeforeTheTransfer) {
 for (bool store_fails : {false, true}) {
  SCOPED_TRACE(store_fails ? "store without descriptors" : "stored");
  D3D12RenderTargetCache cache(*command_processor, regs, memory, scale_x, scale_y);
  ASSERT_TRUE(cache.Initialize());
  auto* depth = static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(RenderTargetKey::Make(0, 3, 0, true, 1)));
  auto* color =
      static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(RenderTargetKey::Make(0, 3, 0, false, 0)));
  ASSERT_TRUE(depth && color);
  D3D12_RESOURCE_DESC desc;
  color->resource()->GetDesc(&desc);
  const uint32_t width = uint32_t(desc.Width);
  const float precise = 0.3f;
  const uint32_t matching = HostDepthToGuestFloat24(precise, false), other = 0x123456;
  auto matches = [](uint32_t x, uint32_t y) { return ((x + y) & 1) == 0; };
  std::vector<uint8_t> texels(size_t(width) * desc.Height * 4);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The halves of the tile rows are exchanged between colour and depth.
      uint32_t cx = x / 80 * 80 + (x % 80 + 40) % 80;
      uint32_t word = (matches(x, y) ? matching : other) << 8 | 0x5A;
      std::memcpy(&texels[(size_t(y) * width + cx) * 4], &word, 4);
    }
  }
  Upload(*color, texels, 4);
  list->ClearDepthStencilView(depth->views().draw, D3D12_CLEAR_FLAG_DEPTH, precise, 0, 0, nullptr);
  ExecuteAndWait();

  graphics::RenderTarget* targets[1] = {depth};
  std::vector<OwnershipTransfer> transfers[1] = {{{0, 6, color, depth}}};
  command_processor->failing_requests = store_fails ? 1 : 0;
  cache.PerformTransfersAndClears(1, targets, transfers);
  command_processor->Execute(list.Get());
  RestoreDrawState(*color);
  RestoreDrawState(*depth);
  ExecuteAndWait();

  std::vector<uint8_t> bytes = ReadHostDepth(*depth, {0, 0, 240, 32});
  ASSERT_FALSE(bytes.empty());
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < 32 && wrong < 6; ++y) {
    for (uint32_t x = 0; x < 240 && wrong < 6; ++x) {
      size_t element = size_t((y / 16) * 3 + x / 80) * 1280 + (y % 16) * 80 + x % 80;
      uint32_t actual;
      std::memcpy(&actual, &bytes[element * 4], 4);
      uint32_t expected =
          std::bit_cast<uint32_t>(matches(x, y) || store_fails ? precise : GuestFloat24ToHostDepth(other));
      if (actual != expected) {
        ++wrong;
        ADD_FAILURE() << x << "," << y << ": 0x" << std::hex << actual << ", expected 0x" << expected;
      }
    }
  }
 }
}

// A resolve's span owned by a colour target and a depth target: each tile of the span in the EDRAM buffer holds
// what a dump of its owner gives there; tiles between the span's rows are not written.
TEST_F(TransferExecutorDevice, DumpOfAResolveSpanTakesEachTileFromItsOwner) {
  D3D12RenderTargetCache cache(*command_processor, regs, memory, scale_x, scale_y);
  ASSERT_TRUE(cache.Initialize());
  const RenderTargetKey color_key = RenderTargetKey::Make(10, 4, 0, false, 0);
  const RenderTargetKey depth_key = RenderTargetKey::Make(10, 4, 0, true, 0);
  auto* color = static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(color_key));
  auto* depth = static_cast<D3D12RenderTarget*>(cache.GetOrCreateRenderTarget(depth_key));
  ASSERT_TRUE(color && depth);
  // The colour target owns tiles 10-15, the depth target 16-25.
  std::vector<OwnershipTransfer> transfers;
  cache.ClaimTileRange(color_key, 0, 16, &transfers);
  cache.ClaimTileRange(depth_key, 6, 10, &transfers);
  D3D12_RESOURCE_DESC desc;
  color->resource()->GetDesc(&desc);
  std::vector<uint8_t> texels(size_t(desc.Width) * desc.Height * 4);
  std::mt19937 random(11);
  for (uint8_t& b : texels) b = uint8_t(random() | 1);
  Upload(*color, texels, 4);
  list->ClearDepthStencilView(depth->views().draw, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 0.5f, 0x3C, 0,
                              nullptr);
  ExecuteAndWait();

  // Rows of 2 tiles, 4 apart, from tile 11: 11-12, 15-16, 19-20.
  ASSERT_TRUE(cache.DumpRenderTargets(11, 2, 3, 4));
  command_processor->Execute(list.Get());
  RestoreDrawState(*color);
  RestoreDrawState(*depth);
  std::vector<uint8_t> bytes = ReadBuffer(cache.edram_buffer(), cache.edram_buffer_state());
  std::vector<uint32_t> edram(bytes.size() / 4);
  std::memcpy(edram.data(), bytes.data(), bytes.size());
  const std::vector<uint32_t> from_color = Dump(*color, 10, 4, 4), from_depth = Dump(*depth, 10, 4, 4);
  ASSERT_FALSE(from_color.empty() || from_depth.empty());
  const uint32_t tile_words = 80 * 16;
  uint32_t mismatches = 0;
  for (uint32_t tile = 10; tile < 22 && mismatches < 6; ++tile) {
    const bool in_span = (tile - 11) % 4 < 2;
    for (uint32_t w = 0; w < tile_words && mismatches < 6; ++w) {
      const size_t at = size_t(tile) * tile_words + w;
      const uint32_t expected = !in_span ? 0 : tile < 16 ? from_color[at] : from_depth[at];
      if (edram[at] != expected) {
        ++mismatches;
        ADD_FAILURE() << "tile " << tile << " word " << w << ": 0x" << std::hex << edram[at] << ", expected 0x"
                      << expected;
      }
    }
  }
  EXPECT_EQ(cache.edram_modification_status(), 2);
}

// A resolve of a colour target's rectangle: the target's texels land in guest memory (the shared memory buffer) at
// the places of the guest's 32 x 32 tiling, in the destination's byte order, and nothing else of the range changes;
// the resolve's clear then shows in a second resolve of the same rectangle.
TEST_F(TransferExecutorDevice, ResolveWritesTheTiledDestinationAndClears) {
  ResolveCaches caches;
  ASSERT_TRUE(MakeResolveCaches(1, caches));
  D3D12SharedMemory& shared = *caches.shared;
  ResolveTextureCache& texture_cache = *caches.textures;
  D3D12RenderTargetCache& cache = *caches.cache;
  D3D12RenderTarget* target = caches.target;
  D3D12_RESOURCE_DESC desc;
  target->resource()->GetDesc(&desc);
  const uint32_t width = uint32_t(desc.Width);
  std::vector<uint8_t> texels(size_t(width) * desc.Height * 4);
  std::mt19937 random(5);
  for (uint8_t& b : texels) b = uint8_t(random());
  Upload(*target, texels, 4);
  ExecuteAndWait();

  SetResolveRegisters();
  regs[reg::RB_COLOR_CLEAR] = 0x11223344;
  constexpr uint32_t kClear = 0x11223344;

  auto read_shared = [&](uint32_t start, uint32_t length) {
    command_processor->Execute(list.Get());
    RestoreDrawState(*target);
    return ReadBufferRange(shared.GetBuffer(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, start, length);
  };
  // The direct host resolve takes the copy while direct_host_resolve is on; off, the span is dumped apart and the
  // result is the same.
  struct Pass {
    uint32_t dest_base, copy_control;
    bool expect_clear, direct;
  } passes[] = {{0x100000, 1u << 8, false, true}, {0x200000, 0, true, true}, {0x300000, 0, true, false}};
  const bool direct_setting = FLAGS_direct_host_resolve;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.dest_base);
    regs[reg::RB_COPY_DEST_BASE] = pass.dest_base;
    regs[reg::RB_COPY_CONTROL] = pass.copy_control;
    FLAGS_direct_host_resolve = pass.direct;
    const uint64_t successes = cache.direct_host_resolve_successes();
    uint32_t written_address = 0, written_length = 0;
    const bool resolved = cache.Resolve(shared, texture_cache, written_address, written_length);
    FLAGS_direct_host_resolve = direct_setting;
    ASSERT_TRUE(resolved);
    EXPECT_EQ(cache.direct_host_resolve_successes(), successes + (pass.direct ? 1 : 0));
    EXPECT_EQ(cache.direct_host_resolve_failures(), 0u);
    ASSERT_EQ(written_address, pass.dest_base);
    ASSERT_GE(written_length, uint32_t(texture_util::GetTiledOffset2D(199, 47, 320, 2)) + 4);
    std::vector<uint8_t> dest = read_shared(written_address, written_length);
    ASSERT_EQ(dest.size(), written_length);
    std::vector<uint8_t> expected(written_length, 0);
    for (uint32_t y = 16; y < 48; ++y) {
      for (uint32_t x = 8; x < 200; ++x) {
        uint32_t word = kClear;
        if (!pass.expect_clear) std::memcpy(&word, &texels[(size_t(y) * width + x) * 4], 4);
        word = xenos::GpuSwap32(word, xenos::Endian::k8in32);
        std::memcpy(&expected[uint32_t(texture_util::GetTiledOffset2D(int32_t(x), int32_t(y), 320, 2))], &word, 4);
      }
    }
    resolve_test::ExpectSameWords(dest.data(), expected.data(), written_length);
  }
}

// At a draw resolution scale the direct host resolve declines, as the scaled resolve memory is not bound here: the
// failure is counted and the resolve goes on to dump the span (and then fails for want of its destination).
TEST_F(TransferExecutorDevice, DirectHostResolveDeclinesScaledCopies) {
  ResolveCaches caches;
  ASSERT_TRUE(MakeResolveCaches(2, caches));
  D3D12RenderTargetCache& cache = *caches.cache;
  SetResolveRegisters();
  regs[reg::RB_COPY_DEST_BASE] = 0x100000;
  regs[reg::RB_COPY_CONTROL] = 0;
  uint32_t written_address = 1, written_length = 1;
  EXPECT_FALSE(cache.Resolve(*caches.shared, *caches.textures, written_address, written_length));
  EXPECT_EQ(written_length, 0u);
  EXPECT_EQ(cache.direct_host_resolve_successes(), 0u);
  EXPECT_EQ(cache.direct_host_resolve_failures(), 1u);
  command_processor->Execute(list.Get());
}

// A float24 depth target's own host depth, kept in the EDRAM buffer by the host depth store, comes back with its
// full precision where the guest's 24 bits (from the colour target that owned the tiles meanwhile) still match it;
// elsewhere the guest's value is written.
TEST_F(TransferDevice, HostDepthCopyKeepsPrecisionWhereTheGuestDepthMatches) {
  const RenderTargetKey depth_key = RenderTargetKey::Make(0, 3, 0, true, 1);
  const RenderTargetKey color_key = RenderTargetKey::Make(0, 3, 0, false, 0);
  std::unique_ptr<D3D12RenderTarget> depth = MakeTarget(depth_key, 32);
  std::unique_ptr<D3D12RenderTarget> color = MakeTarget(color_key, 32);
  ASSERT_TRUE(depth && color);
  D3D12_RESOURCE_DESC desc;
  depth->resource()->GetDesc(&desc);
  const uint32_t width = uint32_t(desc.Width), height = desc.Height;
  const float precise = 0.3f;
  const uint32_t matching = HostDepthToGuestFloat24(precise, false), other = 0x123456;
  // The colour target's pixel for each depth pixel: the halves of the tile rows are exchanged between the two.
  std::vector<uint8_t> texels(size_t(width) * height * 4);
  auto matches = [](uint32_t x, uint32_t y) { return ((x + y) & 1) == 0; };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t cx = x / 80 * 80 + (x % 80 + 40) % 80;
      uint32_t word = (matches(x, y) ? matching : other) << 8 | 0x5A;
      std::memcpy(&texels[(size_t(y) * width + cx) * 4], &word, 4);
    }
  }
  Upload(*color, texels, 4);
  list->ClearDepthStencilView(depth->views().draw, D3D12_CLEAR_FLAG_DEPTH, precise, 0, 0, nullptr);

  // Store the host depth of tiles 0-5 (two rows), then let other depth values overwrite the target.
  const uint32_t edram_size = 2048 * 5120;
  ComPtr<ID3D12Resource> edram =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, edram_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  constexpr auto kView = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  auto to_srv = CD3DX12_RESOURCE_BARRIER::Transition(depth->resource(), D3D12_RESOURCE_STATE_DEPTH_WRITE,
                                                     D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  list->ResourceBarrier(1, &to_srv);
  device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 20), depth->views().srv, kView);
  WriteEdramUav(edram.Get(), edram_size, Cpu(gpu_views.Get(), kView, 21));
  ComputePipeline store = HostDepthStorePipeline();
  ASSERT_TRUE(store);
  HostDepthStoreRectangle rectangle = GetHostDepthStoreRectangle({0, 0, 240, 32}, 0, 1, 1);
  const uint32_t store_constants[2] = {rectangle.constant, GetHostDepthStoreRenderTargetConstant(3, 1, 1, false)};
  SetComputePipeline(store, gpu_views.Get());
  list->SetComputeRoot32BitConstants(0, 2, store_constants, 0);
  list->SetComputeRootDescriptorTable(1, Gpu(20));
  list->SetComputeRootDescriptorTable(2, Gpu(21));
  list->Dispatch(rectangle.group_count_x, rectangle.group_count_y, 1);
  D3D12_RESOURCE_BARRIER after_store[3] = {
      CD3DX12_RESOURCE_BARRIER::Transition(depth->resource(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                           D3D12_RESOURCE_STATE_DEPTH_WRITE),
      CD3DX12_RESOURCE_BARRIER::Transition(edram.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                           D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE),
      CD3DX12_RESOURCE_BARRIER::Transition(color->resource(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                                           D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)};
  list->ResourceBarrier(3, after_store);
  list->ClearDepthStencilView(depth->views().draw, D3D12_CLEAR_FLAG_DEPTH, 0.9f, 0, 0, nullptr);

  // The transfer from the colour target with the depth target's own host depth.
  TransferShaderOptions options;
  const TransferKey key = TransferKey::Make(0, 1, 0, 0, 0, true, TransferMode::kColorAndHostDepthToDepth);
  std::vector<uint32_t> shader;
  GenerateTransferPixelShader(key, options, shader);
  ComPtr<ID3D12RootSignature> root_signature;
  root_signature.Attach(CreateTransferRootSignature(device.Get(), TransferRootSignatureKind::kColorAndHostDepth));
  const D3D12_INPUT_ELEMENT_DESC position = {
      "POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pso_desc;
  FillTransferPipelineDesc(key, options, true, root_signature.Get(), shader, &position, 0, pso_desc);
  ComPtr<ID3D12PipelineState> pipeline;
  ASSERT_EQ(device->CreateGraphicsPipelineState(&pso_desc, IID_PPV_ARGS(&pipeline)), S_OK);
  device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 22), color->views().srv, kView);
  D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
  srv.Format = DXGI_FORMAT_R32_UINT;
  srv.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  srv.Buffer.NumElements = edram_size / 4;
  device->CreateShaderResourceView(edram.Get(), &srv, Cpu(gpu_views.Get(), kView, 23));
  EdramRectangle rectangles[kMaxTileRangeRectangles];
  uint32_t count = GetTileRangeRectangles(0, 6, 0, 3, 0, false, rectangles);
  std::vector<float> vertices(12 * count);
  GetTransferRectangleVertices(rectangles, count, 1, 1, vertices.data());
  ComPtr<ID3D12Resource> vertex_buffer = CreateUploadBuffer(vertices.data(), vertices.size() * 4);
  D3D12_VERTEX_BUFFER_VIEW vbv = {vertex_buffer->GetGPUVirtualAddress(), UINT(vertices.size() * 4), 8};
  list->OMSetRenderTargets(0, nullptr, FALSE, &depth->views().draw);
  D3D12_VIEWPORT viewport = {0, 0, 16384, 16384, 0, 1};
  D3D12_RECT scissor = {0, 0, 16384, 16384};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->IASetVertexBuffers(0, 1, &vbv);
  list->SetGraphicsRootSignature(root_signature.Get());
  list->SetPipelineState(pipeline.Get());
  const uint32_t address = TransferAddressConstant::Make(3, 3, 0).value;
  list->SetGraphicsRootDescriptorTable(0, Gpu(22));
  list->SetGraphicsRoot32BitConstant(1, address, 0);
  list->SetGraphicsRootDescriptorTable(2, Gpu(23));
  list->SetGraphicsRoot32BitConstant(3, address, 0);
  list->DrawInstanced(6 * count, 1, 0, 0);
  auto color_back = CD3DX12_RESOURCE_BARRIER::Transition(color->resource(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                                         D3D12_RESOURCE_STATE_RENDER_TARGET);
  list->ResourceBarrier(1, &color_back);
  // The depths read back through the host depth store again, into a second buffer.
  ComPtr<ID3D12Resource> readback =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, edram_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  WriteEdramUav(readback.Get(), edram_size, Cpu(gpu_views.Get(), kView, 24));
  list->ResourceBarrier(1, &to_srv);
  SetComputePipeline(store, gpu_views.Get());
  list->SetComputeRoot32BitConstants(0, 2, store_constants, 0);
  list->SetComputeRootDescriptorTable(1, Gpu(20));
  list->SetComputeRootDescriptorTable(2, Gpu(24));
  list->Dispatch(rectangle.group_count_x, rectangle.group_count_y, 1);
  list->ResourceBarrier(1, &after_store[0]);
  std::vector<uint8_t> bytes = ReadBuffer(readback.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  auto depth_at = [&](uint32_t x, uint32_t y) {
    size_t element = size_t((y / 16) * 3 + x / 80) * 1280 + (y % 16) * 80 + x % 80;
    uint32_t bits;
    std::memcpy(&bits, &bytes[element * 4], 4);
    return bits;
  };
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < 32 && wrong < 6; ++y) {
    for (uint32_t x = 0; x < width && wrong < 6; ++x) {
      float expected = matches(x, y) ? precise : GuestFloat24ToHostDepth(other);
      uint32_t actual = depth_at(x, y);
      if (actual != std::bit_cast<uint32_t>(expected)) {
        ++wrong;
        ADD_FAILURE() << x << "," << y << ": 0x" << std::hex << actual << ", expected 0x"
                      << std::bit_cast<uint32_t>(expected);
      }
    }
  }
}

TEST(TransferPipelineDesc, SamplesDepthAndStencilState) {
  const std::vector<uint32_t> shader(8, 0);
  const D3D12_INPUT_ELEMENT_DESC position = {
      "POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
  TransferShaderOptions options;
  // 2x destinations without real 2x targets: 4 samples, of which 0 and 3.
  FillTransferPipelineDesc(TransferKey::Make(1, 6, 0, 0, 0, false, TransferMode::kColorToColor), options, true, nullptr,
                           shader, &position, 0, desc);
  EXPECT_EQ(desc.SampleDesc.Count, 4u);
  EXPECT_EQ(desc.SampleMask, 0b1001u);
  EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R16G16_UINT);
  options.msaa_2x_supported = true;
  FillTransferPipelineDesc(TransferKey::Make(1, 6, 0, 0, 0, false, TransferMode::kColorToColor), options, true, nullptr,
                           shader, &position, 0, desc);
  EXPECT_EQ(desc.SampleDesc.Count, 2u);
  EXPECT_EQ(desc.SampleMask, UINT_MAX);
  // Depth with the stencil reference: not-equal test, stencil replaced even where the depth test fails; without the
  // not-equal test, always and kept.
  options.use_stencil_reference_output = true;
  for (bool not_equal : {true, false}) {
    FillTransferPipelineDesc(TransferKey::Make(0, 1, 0, 0, 0, false, TransferMode::kColorToDepth), options, not_equal,
                             nullptr, shader, &position, 0, desc);
    EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    EXPECT_EQ(desc.DepthStencilState.DepthFunc,
              not_equal ? D3D12_COMPARISON_FUNC_NOT_EQUAL : D3D12_COMPARISON_FUNC_ALWAYS);
    EXPECT_EQ(desc.DepthStencilState.FrontFace.StencilDepthFailOp,
              not_equal ? D3D12_STENCIL_OP_REPLACE : D3D12_STENCIL_OP_KEEP);
    EXPECT_EQ(desc.DepthStencilState.StencilWriteMask, 0xFF);
  }
  // Stencil bits: the write mask is the bit, nothing else differs.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC bit0, bit5;
  const TransferKey stencil = TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kColorToStencilBit);
  FillTransferPipelineDesc(stencil, options, true, nullptr, shader, &position, 0, bit0);
  FillTransferPipelineDesc(stencil, options, true, nullptr, shader, &position, 5, bit5);
  EXPECT_EQ(bit5.DepthStencilState.StencilWriteMask, 1u << 5);
  EXPECT_FALSE(bit5.DepthStencilState.DepthEnable);
  bit5.DepthStencilState.StencilWriteMask = bit0.DepthStencilState.StencilWriteMask;
  EXPECT_EQ(std::memcmp(&bit0, &bit5, sizeof(bit0)), 0);
}

// vkd3d 1.2 has no stencil reference output register, so these are checked as containers: the feature flag that
// declares the output is there exactly when a depth shader writes it.
TEST(TransferPixelShader, StencilReferenceOutputIsDeclared) {
  auto sfi0 = [](const std::vector<uint32_t>& words) -> int64_t {
    for (uint32_t i = 0; i < words[7]; ++i) {
      uint32_t offset = words[8 + i] / 4;
      if (words[offset] == 0x30494653) return words[offset + 2];  // "SFI0"
    }
    return -1;
  };
  std::vector<uint32_t> words;
  TransferShaderOptions options;
  options.use_stencil_reference_output = true;
  GenerateTransferPixelShader(TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kColorToDepth), options, words);
  EXPECT_EQ(sfi0(words), 0x200);
  GenerateTransferPixelShader(TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kColorToStencilBit), options,
                              words);
  EXPECT_EQ(sfi0(words), -1);
  options.use_stencil_reference_output = false;
  GenerateTransferPixelShader(TransferKey::Make(0, 0, 0, 0, 0, false, TransferMode::kDepthToDepth), options, words);
  EXPECT_EQ(sfi0(words), -1);
}

}  // namespace
}  // namespace ziv::graphics::d3d12
