// The Direct3D 12 shared memory, primitive processor and texture cache on lavapipe: uploads, the built-in index
// buffer and loaded textures reach the GPU through the deferred command list, and read back as guest memory holds
// them.
#include <cstring>
#include <random>
#include <vector>

#include "base/memory.h"
#include "d3d12_test_provider.h"
#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/primitive_processor.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/texture_util.h"
#include "test_command_processor.h"
#include "texture_cache_test_services.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::d3d12;
using ziv::test::ComPtr;
using ziv::ui::d3d12::D3D12Provider;

using ziv::graphics::test::TestCommandProcessor;
using ziv::graphics::test::TestTextureCacheServices;
using ziv::graphics::test::TextureFetch;

// Runs guest memory, the caches under test and a real Direct3D 12 device together, and judges the
// results by reading GPU resources back. A test fills guest memory and fetch registers, asks a
// cache for a range, an index buffer or a texture, and the cache records its work in the deferred
// list of the shared command processor. Replay or ReplayAndRead turns that list into real
// commands, waits and moves on to the next submission number. Objects made inside a test body
// refer to these members, and being locals they are destroyed before TearDown takes the members
// apart.
class D3D12CachesTest : public ziv::test::D3D12ProviderTest, public ziv::test::D3D12Commands {
 protected:
  void SetUp() override {
    D3D12ProviderTest::SetUp();
    ASSERT_TRUE(memory.Initialize());
    provider = D3D12Provider::Create();
    ASSERT_TRUE(provider);
    UseDevice(provider->GetDevice(), provider->GetDirectQueue());
    // A fatal assertion inside a called function returns from that function only, so SetUp has to
    // look for the failure itself before it builds a command processor on the device.
    if (HasFatalFailure()) return;
    command_processor = std::make_unique<TestCommandProcessor>(*provider);
  }
  void TearDown() override {
    // The order is the reverse of SetUp: the command processor was built from the provider, and
    // the device and queue in use also came from it, so the provider goes after both. After a
    // SetUp that stopped early these pointers may be null, which reset() accepts.
    command_processor.reset();
    ReleaseDevice();
    provider.reset();
    D3D12ProviderTest::TearDown();
  }
  // Reads every subresource of a loaded texture back and compares it with the guest data it was loaded from,
  // untiled and brought to host byte order on the CPU.
  void ExpectTextureEqualsGuest(D3D12TextureCache::D3D12Texture& texture_ref) {
    // The deferred list may still hold the commands that load the texture: the first Replay below
    // runs them ahead of the first copy. The texture is put back into its tracked state after
    // every copy, so state() stays true for the next subresource and for the caller.
    D3D12TextureCache::D3D12Texture* texture = &texture_ref;
    const uint8_t* physical = memory.TranslatePhysical(0);
    const TextureCache::TextureKey& key = texture->key();
    const texture_util::TextureGuestLayout& layout = texture->guest_layout();
    const FormatInfo* info = FormatInfo::Get(key.format());
    // The tiling functions take the block size as a power of two, so 8 bytes per block become 3.
    uint32_t bpb = info->bytes_per_block(), log2 = uint32_t(std::countr_zero(bpb));
    D3D12_RESOURCE_DESC desc;
    texture->resource()->GetDesc(&desc);
    bool is_3d = key.dimension() == 2;
    // The depth of a 3D texture shares its field with the array size of a 2D one. A mip of a 3D
    // texture is a single subresource with all its slices, so it must not be walked as layers.
    uint32_t layers = is_3d ? 1 : desc.DepthOrArraySize;
    for (uint32_t level = 0; level < desc.MipLevels; ++level) {
      for (uint32_t layer = 0; layer < layers; ++layer) {
        // Direct3D 12 numbers all mips of a layer before the next layer: with 7 mips, level 2 of
        // layer 1 is 2 + 1 * 7 = 9.
        UINT subresource = level + layer * desc.MipLevels;
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
        UINT rows;
        UINT64 row_size, total;
        // The footprint gives the padded row pitch and the number of block rows in a slice, and
        // total is the size the readback buffer needs. With a base offset of 0, each subresource
        // gets a buffer of its own.
        device->GetCopyableFootprints(&desc, subresource, 1, 0, &footprint, &rows, &row_size, &total);
        ComPtr<ID3D12Resource> readback =
            CreateBuffer(D3D12_HEAP_TYPE_READBACK, total, D3D12_RESOURCE_STATE_COPY_DEST);
        ASSERT_TRUE(readback);
        command_processor->PushTransitionBarrier(texture->resource(), texture->state(),
                                                 D3D12_RESOURCE_STATE_COPY_SOURCE,
                                                 D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
        // Barriers are queued apart from the list, so they have to be submitted before the copy is
        // recorded, or the copy would come ahead of its transition.
        command_processor->SubmitBarriers();
        D3D12_TEXTURE_COPY_LOCATION dst = {readback.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
        dst.PlacedFootprint = footprint;
        D3D12_TEXTURE_COPY_LOCATION src = {texture->resource(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
        src.SubresourceIndex = subresource;
        command_processor->list.CopyTexture(dst, src);
        command_processor->PushTransitionBarrier(texture->resource(), D3D12_RESOURCE_STATE_COPY_SOURCE,
                                                 texture->state(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
        command_processor->SubmitBarriers();
        // Waits for the GPU, so the copy is complete before the buffer is mapped.
        Replay();
        const uint8_t* host = nullptr;
        D3D12_RANGE range{0, SIZE_T(total)};
        ASSERT_EQ(readback->Map(0, &range, reinterpret_cast<void**>(const_cast<uint8_t**>(&host))), S_OK);

        const texture_util::TextureGuestLayout::Level& l = layout.levels[level];
        uint32_t px = 0, py = 0, pz = 0;
        // Levels from packed_level on share one block of guest memory, and px and py say where in
        // it, in blocks, this level begins. For the larger levels the offsets stay 0.
        if (level >= layout.packed_level) {
          texture_util::GetPackedMipOffset(key.GetWidth(), key.GetHeight(), key.GetDepthOrArraySize(),
                                           TextureFormat(key.format()), level, px, py, pz);
        }
        // Sizes are halved per level but never below 1 texel, then rounded up to whole blocks.
        // With 4 x 4 blocks, a width of 64 gives 16 blocks, and a level 1 texel wide still gives
        // (1 + 3) / 4 = 1.
        uint32_t width_blocks =
            (std::max(uint32_t(desc.Width) >> level, 1u) + info->block_width - 1) / info->block_width;
        uint32_t height_blocks = (std::max(desc.Height >> level, 1u) + info->block_height - 1) / info->block_height;
        uint32_t mismatches = 0;
        for (uint32_t z = 0; z < footprint.Footprint.Depth; ++z) {
          for (uint32_t y = 0; y < height_blocks; ++y) {
            for (uint32_t x = 0; x < width_blocks; ++x) {
              // Level 0 lives at the base address and the other levels at the mip address, with
              // offset_bytes counted from whichever applies. Layers of an array follow one another
              // at the slice stride.
              uint32_t address = (level ? key.GetMipAddress() : key.GetBaseAddress()) + l.offset_bytes +
                                 layer * l.array_slice_stride_bytes;
              // In a tiled 3D texture the slice takes part in the tiling itself, so z goes into
              // the offset function. A tiled 2D layer is addressed by x and y alone, its layer
              // having been added above, while linear data steps by plain slice, row and block
              // strides.
              if (key.tiled() && is_3d) {
                address += uint32_t(texture_util::GetTiledOffset3D(int32_t(x), int32_t(y), int32_t(z),
                                                                   l.x_extent_blocks, l.y_extent_blocks, log2));
              } else if (key.tiled()) {
                address +=
                    uint32_t(texture_util::GetTiledOffset2D(int32_t(x + px), int32_t(y + py), l.x_extent_blocks, log2));
              } else {
                address += z * l.array_slice_stride_bytes + (y + py) * l.row_pitch_bytes + (x + px) * bpb;
              }
              for (uint32_t b = 0; b < bpb; ++b) {
                // The guest byte after its 32-bit word was brought to host order.
                uint32_t word;
                // The swap works on whole aligned 32-bit words, so the expected byte can come from
                // a neighbouring address. Guest bytes 11 22 33 44 become 22 11 44 33 with
                // endianness 1, 44 33 22 11 with 2 (both steps run) and 33 44 11 22 with 3.
                std::memcpy(&word, physical + ((address + b) & ~3u), 4);
                if (key.endianness() == 1 || key.endianness() == 2) {
                  word = ((word & 0x00FF00FF) << 8) | ((word >> 8) & 0x00FF00FF);
                }
                if (key.endianness() == 2 || key.endianness() == 3) word = (word << 16) | (word >> 16);
                uint8_t expected = uint8_t(word >> (((address + b) & 3) * 8));
                // Rows in the readback buffer are RowPitch apart, which is at least the row's own
                // size because of the 256-byte pitch alignment, and slices follow each other
                // without a gap. With 16 rows per slice, row 3 of slice 2 is row 2 * 16 + 3 = 35.
                uint8_t got = host[footprint.Offset + (z * rows + y) * footprint.Footprint.RowPitch + x * bpb + b];
                // Details are printed for the first three differing bytes of a subresource, as a
                // wrong layout could differ in thousands; the total is checked after the loops.
                if (got != expected && ++mismatches <= 3) {
                  ADD_FAILURE() << "level " << level << " layer " << layer << " block " << x << "," << y << "," << z;
                }
              }
            }
          }
        }
        EXPECT_EQ(mismatches, 0u) << "level " << level << " layer " << layer;
        // An empty written range tells Direct3D that the CPU changed nothing in the buffer.
        D3D12_RANGE none{0, 0};
        readback->Unmap(0, &none);
      }
    }
  }

  // Replays the deferred list and waits for it.
  void Replay() {
    // Execute copies the recorded commands into the real command list, and Reset empties the
    // deferred one so that the next replay does not run them again. The submission number goes up
    // once the GPU is done, so work recorded afterwards belongs to a new submission.
    command_processor->list.Execute(list.Get(), nullptr);
    command_processor->list.Reset();
    ExecuteAndWait();
    ++command_processor->current;
  }
  // Replays the deferred list, then copies [offset, + size) of a buffer in `state` into a readback buffer.
  std::vector<uint8_t> ReplayAndRead(ID3D12Resource* buffer, D3D12_RESOURCE_STATES state, uint64_t offset,
                                     uint64_t size) {
    // The deferred commands go into the real list first, so the copy made by ReadBufferRange sees
    // their results. `state` has to be the state those commands leave the buffer in.
    command_processor->list.Execute(list.Get(), nullptr);
    command_processor->list.Reset();
    std::vector<uint8_t> bytes = ReadBufferRange(buffer, state, offset, size);
    ++command_processor->current;
    return bytes;
  }

  ziv::memory::Memory memory;
  std::unique_ptr<D3D12Provider> provider;
  std::unique_ptr<TestCommandProcessor> command_processor;
};

TEST_F(D3D12CachesTest, SharedMemoryUploadsWhatGuestMemoryHolds) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  // Tiled resources tier 0 on lavapipe: the committed buffer.
  EXPECT_FALSE(shared.is_tiled());
  EXPECT_TRUE(Logged("Direct3D 12 tiled resources are not used for shared memory emulation - video memory usage "
                     "may increase significantly because a full 512 MB buffer will be created"));
  constexpr uint32_t kBase = 0x123000, kSize = 0x2000;
  uint8_t* physical = memory.TranslatePhysical(0);
  for (uint32_t i = 0; i < kSize; ++i) physical[kBase + i] = uint8_t(i * 7 + 3);
  // The request stops 0x10 bytes short of both ends, yet the whole of kSize is compared below. The
  // bytes at the edges match because the upload is widened to page boundaries.
  ASSERT_TRUE(shared.RequestRange(kBase + 0x10, kSize - 0x20));
  std::vector<uint8_t> gpu = ReplayAndRead(shared.GetBuffer(), D3D12_RESOURCE_STATE_COPY_DEST, kBase, kSize);
  EXPECT_EQ(std::memcmp(gpu.data(), physical + kBase, kSize), 0);

  // A guest store invalidates its neighbourhood (no GPU-written pages near it); the next request uploads the
  // requested part of it again, as one copy.
  *reinterpret_cast<volatile uint8_t*>(memory.TranslateVirtual(0xA0000000u + kBase + 0x1005)) = 0xEE;
  // The store above went through the guest's virtual mapping of physical memory, where writes are
  // watched, and not through the `physical` pointer. This request is what brings the change to the
  // GPU buffer.
  ASSERT_TRUE(shared.RequestRange(kBase, kSize));
  size_t copies = 0;
  // The list has to be inspected before ReplayAndRead, which empties it. The changed byte is
  // 0x1005 into the range, but the copy is expected to start at kBase, since the invalidation
  // reaches the neighbouring page too.
  command_processor->list.ForEachCommand([&](D3D12DeferredCommandList::Command kind, const void* arguments, size_t) {
    if (kind != D3D12DeferredCommandList::Command::kD3DCopyBufferRegion) return;
    ++copies;
    EXPECT_EQ(static_cast<const D3D12DeferredCommandList::CopyBufferRegionArguments*>(arguments)->dst_offset,
              kBase);
  });
  EXPECT_EQ(copies, 1u);
  gpu = ReplayAndRead(shared.GetBuffer(), D3D12_RESOURCE_STATE_COPY_DEST, kBase, kSize);
  EXPECT_EQ(gpu[0x1005], 0xEE);
  EXPECT_EQ(std::memcmp(gpu.data(), physical + kBase, kSize), 0);

  // Views: the typed writers take element sizes 4, 8 and 16 bytes only.
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                                          0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)), S_OK);
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  heap->GetCPUDescriptorHandleForHeapStart(&handle);
  shared.WriteRawSRVDescriptor(handle);
  // The last argument is the power of two of the element size: 3 means 8 bytes, while the 5 on the
  // next line would mean 32 and is outside the accepted sizes.
  shared.WriteUintPow2UAVDescriptor(provider->OffsetViewDescriptor(handle, 1), 3);
  shared.WriteUintPow2SRVDescriptor(provider->OffsetViewDescriptor(handle, 2), 5);  // nothing
  // A transition to UAV and a second UAV use with writes pending: one transition, then one UAV barrier.
  shared.TransitionBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  shared.SetUavWritesPending();
  shared.TransitionBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  // Earlier barriers have already moved to the deferred list, so the count covers the two calls
  // above. The barriers are cleared below without being submitted, as nothing here uses the buffer
  // as a UAV.
  ASSERT_EQ(command_processor->barriers.size(), 2u);
  EXPECT_EQ(command_processor->barriers[1].Type, D3D12_RESOURCE_BARRIER_TYPE_UAV);
  command_processor->barriers.clear();
}

TEST_F(D3D12CachesTest, PrimitiveProcessorBuiltinBufferAndConvertedHandles) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  ziv::graphics::RegisterFile regs;
  D3D12PrimitiveProcessor processor(*command_processor, regs, memory, shared);
  ASSERT_TRUE(processor.Initialize());
  ASSERT_NE(processor.builtin_index_buffer_upload(), nullptr);
  D3D12_RESOURCE_DESC desc;
  processor.builtin_index_buffer_upload()->GetDesc(&desc);
  // A fan of 65535 vertices makes 65533 triangles, and 65533 * 3 indices * 2 bytes = 393198.
  EXPECT_EQ(desc.Width, 393198u) << "fans only, quads are native";

  // The first submission copies the built-in buffer to the GPU; it reads back as the fan section.
  processor.BeginSubmission();
  ComPtr<ID3D12Resource> builtin;
  // The GPU buffer is reached through its address only; read it through a copy of the upload buffer's contents.
  std::vector<uint8_t> bytes;
  {
    // Find the copy's destination among the recorded commands.
    ID3D12Resource* destination = nullptr;
    command_processor->list.ForEachCommand([&](D3D12DeferredCommandList::Command kind, const void* arguments,
                                               size_t) {
      if (kind == D3D12DeferredCommandList::Command::kD3DCopyResource) {
        destination = static_cast<const D3D12DeferredCommandList::CopyResourceArguments*>(arguments)->dst_resource;
      }
    });
    ASSERT_NE(destination, nullptr);
    // The recorded commands have to leave the buffer in the index buffer state, which this read
    // names as its starting state. Nine 16-bit indices take 18 bytes.
    bytes = ReplayAndRead(destination, D3D12_RESOURCE_STATE_INDEX_BUFFER, 0, 18);
  }
  uint16_t fan[9];
  std::memcpy(fan, bytes.data(), sizeof(fan));
  // Triangle i of the fan is i + 1, i + 2, 0: the shared first vertex comes last in each triple.
  EXPECT_EQ(std::vector<uint16_t>(fan, fan + 9), (std::vector<uint16_t>{1, 2, 0, 2, 3, 0, 3, 4, 0}));
  processor.BeginSubmission();
  size_t recorded = 0;
  // ReplayAndRead emptied the list, so whatever is counted here was recorded by the second
  // BeginSubmission.
  command_processor->list.ForEachCommand([&](D3D12DeferredCommandList::Command, const void*, size_t) { ++recorded; });
  EXPECT_EQ(recorded, 0u) << "copied once";
  // The upload copy lives until the submission that copied it has completed.
  processor.OnSubmissionCompleted(0);
  EXPECT_NE(processor.builtin_index_buffer_upload(), nullptr);
  processor.OnSubmissionCompleted(1);
  EXPECT_EQ(processor.builtin_index_buffer_upload(), nullptr);

  // A 16-bit fan with a reset index: converted into upload memory, handles counted per frame.
  uint16_t indices[] = {0, 1, 2, 3, 0x1234, 4, 5, 6};
  std::memcpy(memory.TranslatePhysical(0x40000), indices, sizeof(indices));
  // The 8 in the upper half is the index count, and it agrees with VGT_DMA_SIZE and with the eight
  // entries above, the reset index included.
  regs[reg::VGT_DRAW_INITIATOR] = 5 | 0 << 6 | 8 << 16;
  regs[reg::VGT_DMA_BASE] = 0x40000;
  regs[reg::VGT_DMA_SIZE] = 8;
  regs[reg::PA_SU_SC_MODE_CNTL] = 1 << 21;
  regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] = 0x1234;
  PrimitiveProcessingResult result;
  ASSERT_TRUE(processor.Process(result));
  EXPECT_EQ(result.index_buffer_source, IndexBufferSource::kHostConverted);
  // The reset index splits the draw into the fans 0, 1, 2, 3 and 4, 5, 6. They make 2 and 1
  // triangles, so 3 * 3 = 9 list indices.
  EXPECT_EQ(result.host_draw_vertex_count, 9u);
  EXPECT_EQ(result.host_index_buffer_handle, 0u);
  EXPECT_NE(processor.ConvertedIndexBufferAddress(0), 0u);
  // The same indices at another address, so that this draw needs a conversion of its own and gets
  // the next handle.
  regs[reg::VGT_DMA_BASE] = 0x40100;
  std::memcpy(memory.TranslatePhysical(0x40100), indices, sizeof(indices));
  ASSERT_TRUE(processor.Process(result));
  EXPECT_EQ(result.host_index_buffer_handle, 1u);
  processor.EndFrame();
  ASSERT_TRUE(processor.Process(result));
  EXPECT_EQ(result.host_index_buffer_handle, 0u) << "handles start again each frame";
}

TEST_F(D3D12CachesTest, TextureCacheLoadsEqualTheGuestTexture) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  TestTextureCacheServices services(*provider);
  RegisterFile registers;
  // The cache keeps working with the registers, shared memory, command processor and services it
  // is given. Being declared last, it is destroyed before the others declared in this test.
  D3D12TextureCache cache(registers, shared, 1, 1, *command_processor, services);
  ASSERT_TRUE(cache.Initialize());

  // The fields run: base address, mip address, dimension (1 is 2D, 2 is 3D), width, height, depth
  // or layers, tiled, format, endianness, last mip level, packed mips. In the first entry the
  // width of 100 goes 50, 25, 12, 6, 3, 1, so the last level is 6.
  const TextureFetch fetches[] = {
      // Tiled with mips down to 1 x 1, the small ones packed, 8-in-32.
      {0x00200000, 0x00300000, 1, 100, 60, 1, true, 6, 2, 6, true},
      // Linear block-compressed, three stacked layers, 8-in-16.
      {0x00400000, 0, 1, 64, 32, 3, false, 18, 1, 0, false},
      // Tiled 3D.
      {0x00500000, 0, 2, 32, 16, 6, true, 2, 0, 0, false},
  };
  // The fixed seed gives the same texels in every run. Random bytes make a block that lands in the
  // wrong place show up, and the addresses are 0x100000 apart, so the 0x80000-byte fills do not
  // overlap.
  std::mt19937 random(17);
  uint8_t* physical = memory.TranslatePhysical(0);
  for (uint32_t i = 0; i < std::size(fetches); ++i) {
    fetches[i].Write(registers, i);
    for (uint32_t a = 0; a < 0x80000; ++a) physical[fetches[i].base + a] = uint8_t(random());
    if (fetches[i].mips) {
      for (uint32_t a = 0; a < 0x80000; ++a) physical[fetches[i].mips + a] = uint8_t(random());
    }
  }
  cache.BeginSubmissionAt(1, 0);
  // One bit per fetch constant: 0b111 asks for constants 0 to 2. The loads are recorded here and
  // run at the first replay inside ExpectTextureEqualsGuest.
  cache.RequestTextures(0b111);

  for (uint32_t i = 0; i < std::size(fetches); ++i) {
    SCOPED_TRACE(::testing::Message() << "fetch constant " << i);
    auto* texture = static_cast<D3D12TextureCache::D3D12Texture*>(cache.GetBinding(i).texture);
    ASSERT_NE(texture, nullptr);
    ExpectTextureEqualsGuest(*texture);
  }

  // BC1 of a size that is not whole blocks: decompressed to 8:8:8:8 and loaded.
  TextureFetch{0x00620000, 0, 1, 18, 18, 1, true, 18, 1, 0, false}.Write(registers, 6);
  // The registers were written behind the cache's back, so it has to be told that constant 6 no
  // longer matches its binding before the texture is requested.
  cache.InvalidateBindingsInSync(0b1000000);
  cache.RequestTextures(0b1000000);
  auto* decompressed = static_cast<D3D12TextureCache::D3D12Texture*>(cache.GetBinding(6).texture);
  ASSERT_NE(decompressed, nullptr);
  EXPECT_TRUE(decompressed->decompressed());
  D3D12_RESOURCE_DESC decompressed_desc;
  decompressed->resource()->GetDesc(&decompressed_desc);
  EXPECT_EQ(decompressed_desc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  // The host texels are decompressed and cannot be compared byte for byte with the guest blocks,
  // so the test checks that no part is still waiting to be loaded.
  EXPECT_EQ(decompressed->GetOutdatedBits(), 0u) << "loaded";
  Replay();

  // A format without a host format and one without a load shader are reported at the end of the frame.
  TextureFetch{0x00600000, 0, 1, 16, 16, 1, true, 13, 0, 0, false}.Write(registers, 4);
  TextureFetch{0x00610000, 0, 1, 16, 16, 1, true, 60, 0, 0, false}.Write(registers, 5);
  cache.InvalidateBindingsInSync(0b110000);
  cache.RequestTextures(0b110000);
  EXPECT_EQ(cache.GetBinding(4).texture, nullptr);
  // The flags say what was missing: 1 goes with the "resource" report below and 2 with the
  // "unsigned" one.
  EXPECT_EQ(cache.unsupported_format_flags(13), 1);
  EXPECT_EQ(cache.unsupported_format_flags(60), 2);
  EXPECT_TRUE(cache.EndFrame());
  EXPECT_TRUE(Logged("Unsupported texture formats used in the frame:"));
  EXPECT_TRUE(Logged("* k_16_16_EDRAM resource"));
  EXPECT_TRUE(Logged("* k_CTX1 unsigned"));
  // Reporting clears what was collected, so a frame with no new unsupported use has nothing to
  // report.
  EXPECT_FALSE(cache.EndFrame());
  // Drops commands that were recorded but not replayed, while the resources they name still exist.
  command_processor->list.Reset();
}

TEST_F(D3D12CachesTest, TextureViewsAreSharedPerSwizzleAndDimension) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  TestTextureCacheServices services(*provider);
  RegisterFile registers;
  D3D12TextureCache cache(registers, shared, 1, 1, *command_processor, services);
  ASSERT_TRUE(cache.Initialize());
  const TextureFetch plain{0x00200000, 0, 1, 32, 32, 1, true, 6, 0, 0, false};
  plain.Write(registers, 0);
  plain.Write(registers, 1);
  plain.Write(registers, 2);
  // Fetch constants start at register 0x4800 and take 6 registers each; the swizzle is in the
  // fourth, as 3-bit fields from bit 1 up. Values 0 to 3 pick r, g, b, a and 5 gives the constant
  // 1, so 2, 1, 0, 5 reads as b, g, r, 1.
  registers.values[0x4800 + 6 * 2 + 3] = (2 | 1 << 3 | 0 << 6 | 5 << 9) << 1;  // bgr1
  TextureFetch{0x00300000, 0, 2, 16, 16, 4, true, 6, 0, 0, false}.Write(registers, 3);
  uint8_t* physical = memory.TranslatePhysical(0);
  std::mt19937 random(3);
  for (uint32_t a = 0; a < 0x10000; ++a) physical[0x00300000 + a] = uint8_t(random());
  cache.BeginSubmissionAt(1, 0);
  cache.RequestTextures(0b1111);
  Replay();
  // The 3D texture's first slice as a 2D texture, and again after the guest rewrote it.
  auto* volume = static_cast<D3D12TextureCache::D3D12Texture*>(cache.GetBinding(3).texture);
  ASSERT_NE(volume->wrapper(), nullptr);
  D3D12_RESOURCE_DESC wrapper_desc;
  volume->wrapper()->resource()->GetDesc(&wrapper_desc);
  EXPECT_EQ(wrapper_desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
  EXPECT_EQ(wrapper_desc.DepthOrArraySize, 1);
  ExpectTextureEqualsGuest(*volume->wrapper());
  // The rewrite below uses the `physical` pointer, so the invalidation that a watched guest store
  // would cause is triggered by hand. The next request then has to reload the slice texture along
  // with the volume.
  memory.TriggerPhysicalMemoryCallbacks(0x00300000, 0x1000);
  for (uint32_t a = 0; a < 0x1000; ++a) physical[0x00300000 + a] = uint8_t(random());
  cache.RequestTextures(0b1111);
  Replay();
  ExpectTextureEqualsGuest(*volume->wrapper());

  using Binding = DxbcShaderTranslator::TextureBinding;
  const Binding bindings[] = {
      {0, 0, 0, 0, 1, false, ""}, {0, 0, 0, 1, 1, false, ""},
      {0, 0, 0, 2, 1, false, ""}, {0, 0, 0, 3, 1, false, ""},  // a 3D texture through a 2D-array view
      {0, 0, 0, 3, 2, false, ""}, {0, 0, 0, 0, 2, false, ""},  // a 2D texture through a 3D view
      {0, 0, 0, 0, 1, true, ""},                               // signed view of unsigned data
      {0, 0, 0, 9, 3, false, ""},                              // an empty fetch constant through a cube view
  };
  // null_view follows the dimension the shader asks for, whether or not a texture is found: 0 for
  // a 2D array, 1 for 3D and 2 for a cube. The 3D texture is usable both ways because its 2D
  // wrapper serves the 2D-array binding.
  struct Expected {
    bool view;
    uint32_t null_view;
  } expected[] = {{true, 0}, {true, 0}, {true, 0}, {true, 0}, {true, 1}, {false, 1}, {false, 0}, {false, 2}};
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                                          0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)), S_OK);
  D3D12_CPU_DESCRIPTOR_HANDLE start;
  heap->GetCPUDescriptorHandleForHeapStart(&start);
  for (size_t i = 0; i < std::size(bindings); ++i) {
    D3D12TextureCache::BindingView view = cache.ChooseBindingView(bindings[i]);
    EXPECT_EQ(view.texture != nullptr, expected[i].view) << "binding " << i;
    EXPECT_EQ(view.null_view, expected[i].null_view) << "binding " << i;
    // Writing the descriptors is also what fills the view counts checked below. The heap has 8
    // slots, one per binding, so a longer table needs a larger heap.
    cache.WriteBindingSrvDescriptor(bindings[i], provider->OffsetViewDescriptor(start, uint32_t(i)));
  }
  auto* texture = static_cast<D3D12TextureCache::D3D12Texture*>(cache.GetBinding(0).texture);
  ASSERT_EQ(cache.GetBinding(1).texture, texture);
  // Constants 0 and 1 share a swizzle and therefore a view, and constant 2 adds the b, g, r, 1
  // one. Bindings that fall back to a null view add nothing to the texture.
  EXPECT_EQ(texture->GetViewCount(), 2u) << "one per host swizzle";
  EXPECT_EQ(volume->GetViewCount(), 1u);
  EXPECT_EQ(volume->wrapper()->GetViewCount(), 1u);

  // The stored keys of a table match until a binding changes.
  D3D12TextureCache::TextureSrvKey keys[std::size(bindings)];
  cache.StoreSrvKeysOfBindings(keys, bindings, std::size(bindings));
  EXPECT_TRUE(cache.SrvKeysMatchBindings(keys, bindings, std::size(bindings)));
  EXPECT_EQ(keys[7].host_swizzle, TextureCache::kEmptyHostSwizzle);
  // Constant 1 still names the same texture and only its swizzle changes, to g, r, b, a. That
  // alone must make the stored keys differ.
  registers.values[0x4800 + 6 * 1 + 3] = (1 | 0 << 3 | 2 << 6 | 3 << 9) << 1;
  cache.InvalidateBindingsInSync(0b10);
  cache.RequestTextures(0b10);
  EXPECT_FALSE(cache.SrvKeysMatchBindings(keys, bindings, std::size(bindings)));
  command_processor->list.Reset();
}

TEST_F(D3D12CachesTest, BindlessViewsOfBindings) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  TestTextureCacheServices services(*provider);
  RegisterFile registers;
  D3D12TextureCache cache(registers, shared, 1, 1, *command_processor, services, true);
  ASSERT_TRUE(cache.Initialize());
  const TextureFetch plain{0x00200000, 0, 1, 32, 32, 1, true, 6, 0, 0, false};
  plain.Write(registers, 0);
  plain.Write(registers, 1);
  TextureFetch{0x00300000, 0, 2, 16, 16, 4, true, 6, 0, 0, false}.Write(registers, 2);
  // Format 16 with x signed: an unsigned and a signed texture, one view each.
  TextureFetch{0x00400000, 0, 1, 16, 16, 1, true, 16, 0, 0, false}.Write(registers, 3);
  // The bit is set on top of what Write stored, so it has to come after it; the other fields of
  // the register stay as they are.
  registers.values[0x4800 + 6 * 3] |= 1u << 2;
  cache.BeginSubmissionAt(1, 0);
  cache.RequestTextures(0b1111);
  Replay();

  using Binding = DxbcShaderTranslator::TextureBinding;
  uint32_t a = cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 0, 1, false, ""});
  // Indices 0 to 2 belong to the null views, in the same order as null_view: 2D array, 3D, cube. A
  // view of a real texture therefore starts at 3.
  EXPECT_GE(a, 3u);
  EXPECT_EQ(cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 1, 1, false, ""}), a) << "one texture and swizzle";
  EXPECT_EQ(cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 0, 2, false, ""}), 1u) << "null 3D view";
  EXPECT_EQ(cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 0, 1, true, ""}), 0u) << "no signed data";
  uint32_t volume = cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 2, 2, false, ""});
  uint32_t wrapper = cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 2, 1, false, ""});
  EXPECT_GE(volume, 3u);
  EXPECT_GE(wrapper, 3u);
  EXPECT_NE(volume, wrapper);
  uint32_t mixed_unsigned = cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 3, 1, false, ""});
  uint32_t mixed_signed = cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 3, 1, true, ""});
  EXPECT_GE(mixed_unsigned, 3u);
  EXPECT_GE(mixed_signed, 3u);
  EXPECT_NE(mixed_unsigned, mixed_signed);
  // One view each for the plain texture shared by constants 0 and 1, the volume, its 2D wrapper,
  // and the unsigned and signed textures of constant 3.
  EXPECT_EQ(services.BindlessInUse(), 5u);
  cache.ClearCache();
  EXPECT_EQ(services.BindlessInUse(), 0u) << "destroyed textures give their views back";
  EXPECT_EQ(cache.GetBindingBindlessSrvIndex(Binding{0, 0, 0, 0, 1, false, ""}), 0u);
  command_processor->list.Reset();
}

TEST_F(D3D12CachesTest, SwapTextureOfFetchConstantZero) {
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  TestTextureCacheServices services(*provider);
  RegisterFile registers;
  D3D12TextureCache cache(registers, shared, 1, 1, *command_processor, services);
  ASSERT_TRUE(cache.Initialize());
  uint8_t* physical = memory.TranslatePhysical(0);
  std::mt19937 random(5);
  for (uint32_t a = 0; a < 0x20000; ++a) physical[0x00700000 + a] = uint8_t(random());
  // An 8:8 front buffer read as b, g, r, 1: through the host's rggg swizzle.
  TextureFetch{0x00700000, 0, 1, 80, 60, 1, true, 10, 1, 0, false}.Write(registers, 0);
  registers.values[0x4800 + 3] = (2 | 1 << 3 | 0 << 6 | 5 << 9) << 1;
  D3D12_SHADER_RESOURCE_VIEW_DESC view;
  TextureFormat format;
  uint32_t width, height;
  ID3D12Resource* resource = cache.RequestSwapTexture(view, format, width, height);
  ASSERT_NE(resource, nullptr);
  EXPECT_EQ(format, TextureFormat::k_8_8);
  EXPECT_EQ(width, 80u);
  EXPECT_EQ(height, 60u);
  EXPECT_EQ(view.Format, DXGI_FORMAT_R8G8_UNORM);
  EXPECT_EQ(view.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2D);
  // The host swizzle rggg sends guest r to host component 0 and g, b and a to component 1. Reading
  // b, g, r, 1 through it gives 1, 1, 0 and the forced 1.
  EXPECT_EQ(view.Shader4ComponentMapping,
            D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(1, 1, 0, D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_1));
  TextureCache::TextureKey key;
  // The swap request returns a bare resource, so the key is rebuilt from the same registers to
  // find the cache's texture and its tracked state.
  TextureCache::BindingInfoFromFetchConstant(&registers.values[0x4800], key, nullptr);
  auto* texture = static_cast<D3D12TextureCache::D3D12Texture*>(cache.FindTexture(key));
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->resource(), resource);
  EXPECT_EQ(texture->state(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The request may leave its last transition queued. It has to reach the list before the replay,
  // or the real state would not be the one ExpectTextureEqualsGuest starts from.
  command_processor->SubmitBarriers();
  Replay();
  ExpectTextureEqualsGuest(*texture);

  // Only 2D textures with a base are front buffers.
  TextureFetch{0x00700000, 0, 2, 16, 16, 4, true, 6, 0, 0, false}.Write(registers, 0);
  EXPECT_EQ(cache.RequestSwapTexture(view, format, width, height), nullptr);
  TextureFetch{0x00700000, 0, 3, 16, 16, 6, true, 6, 0, 0, false}.Write(registers, 0);
  EXPECT_EQ(cache.RequestSwapTexture(view, format, width, height), nullptr);
  // Base address 0 with mips present: a texture with nothing but mips has no level 0 to show.
  TextureFetch{0, 0x00700000, 1, 16, 16, 1, true, 6, 0, 1, false}.Write(registers, 0);
  EXPECT_EQ(cache.RequestSwapTexture(view, format, width, height), nullptr);
  command_processor->list.Reset();
}

TEST(D3D12TextureCacheScale, LimitResolutionScale) {
  // The scaled space takes x * y * 0.5 GB and has to fit in 2^bits bytes. While it does not, the
  // larger factor drops by one, x first when they are equal: with 31 bits (2 GB), 4x2 is 4 GB, 3x2
  // is 3 GB and 2x2 fits. Without tiled resources the result is 1x1.
  struct Case {
    uint32_t x, y;
    bool tiled;
    uint32_t bits;
    uint32_t expected_x, expected_y;
    bool unchanged;
  } cases[] = {
      {3, 3, false, 40, 1, 1, false}, {1, 1, false, 40, 1, 1, true},
      {7, 7, true, 38, 7, 7, true},   // 24.5 GB fits 38 bits
      {7, 7, true, 34, 5, 6, false},  // 16 GB at most: 7x7, 6x7, 6x6, 5x6
      {4, 2, true, 31, 2, 2, false},  {2, 1, true, 29, 1, 1, false},
  };
  for (const Case& c : cases) {
    // The factors are changed in place, so each case works on copies and keeps its own values for
    // the messages.
    uint32_t x = c.x, y = c.y;
    EXPECT_EQ(D3D12TextureCache::LimitResolutionScale(x, y, c.tiled, c.bits), c.unchanged) << c.x << "x" << c.y;
    EXPECT_EQ(x, c.expected_x) << c.x << "x" << c.y << " " << c.bits;
    EXPECT_EQ(y, c.expected_y) << c.x << "x" << c.y << " " << c.bits;
  }
}

TEST(D3D12TextureCacheScale, ScaledResolveBuffersAndRanges) {
  constexpr uint64_t kGB = uint64_t(1) << 30;
  // Buffers so that the last 2 GB window reaches the end of the scaled space; 2 x 1 (1 GB) has one.
  struct Count {
    uint32_t scale, count;
  } counts[] = {{2, 1}, {3, 1}, {4, 1}, {6, 2}, {9, 4}, {49, 24}};
  // The scale is the product of both factors, and a 2 GB buffer starts at every whole GB. Scale 9
  // needs 4.5 GB: the buffers end at 2, 3, 4 and 5 GB, so the fourth is the first to reach the
  // end.
  for (const Count& c : counts) {
    EXPECT_EQ(D3D12TextureCache::GetScaledResolveBufferCount(c.scale), c.count) << c.scale;
  }
  // The scaled end covers the last byte's scaled bytes at any scale.
  uint64_t start, end;
  D3D12TextureCache::GetScaledResolveRange(0x1000, 0x100, 49, 4, start, end);
  EXPECT_EQ(start, 0x1000u * 49);
  // The end is scaled from one past the last guest byte and rounded up to 16 bytes: 0x1100 * 49 =
  // 213248, already a multiple of 16.
  EXPECT_EQ(end, (0x1100u * 49 + 15) & ~uint64_t(15));
  // 3 x 3: guest 0x10000000 is scaled 2.25 GB, inside buffers 1 and 2.
  uint32_t first, count;
  D3D12TextureCache::GetScaledResolveRange(0x10000000, 0x10000, 9, 4, start, end);
  D3D12TextureCache::GetScaledResolveBufferCandidates(start, end, 4, first, count);
  // Buffer n covers n to n + 2 GB, so 2.25 GB lies in buffer 1 (1 to 3) and buffer 2 (2 to 4). The
  // 4 passed in is the buffer count for scale 9.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, 2u);
  // A range across a 1 GB line fits only the buffer starting below it; the top of the space only the last one.
  D3D12TextureCache::GetScaledResolveBufferCandidates(2 * kGB - 64, 2 * kGB + 64, 4, first, count);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, 1u);
  D3D12TextureCache::GetScaledResolveBufferCandidates(4 * kGB, 4 * kGB + kGB / 2, 4, first, count);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(count, 1u);
  // A range longer than a window fits none.
  D3D12TextureCache::GetScaledResolveBufferCandidates(kGB / 2, 3 * kGB, 4, first, count);
  // With no candidates `first` has no meaning, so just the count is checked.
  EXPECT_EQ(count, 0u);
}

TEST_F(D3D12CachesTest, ScaledResolveMemoryRefusesRangesOutsideTheGuest) {
  // Reserved buffers need tiled resources, which this device lacks: only the checks before any are made run.
  D3D12SharedMemory shared(*command_processor, memory);
  ASSERT_TRUE(shared.Initialize());
  TestTextureCacheServices services(*provider);
  RegisterFile registers;
  D3D12TextureCache cache(registers, shared, 2, 2, *command_processor, services);
  ASSERT_TRUE(cache.Initialize());
  EXPECT_TRUE(cache.EnsureScaledResolveMemoryCommitted(0x100000, 0, 4)) << "nothing to commit";
  // Guest physical memory ends at 0x20000000. This range starts below it and ends at 0x20001000,
  // while the next one starts beyond the end.
  EXPECT_FALSE(cache.EnsureScaledResolveMemoryCommitted(0x1FFFF000, 0x2000, 4));
  EXPECT_FALSE(cache.EnsureScaledResolveMemoryCommitted(0x20001000, 0x10, 4));
  EXPECT_FALSE(cache.MakeScaledResolveRangeCurrent(0x1FFFF000, 0x2000, 4));
  // An empty range cannot be made current, although committing one succeeds above: there is
  // nothing to commit, but also nothing to bind.
  EXPECT_FALSE(cache.MakeScaledResolveRangeCurrent(0x1000, 0, 4));
  EXPECT_FALSE(cache.MakeScaledResolveRangeCurrent(0x1000, 0x1000, 4)) << "no buffer made yet";
}

}  // namespace
