// Host textures and samplers of the Direct3D 12 replay on lavapipe: textures uploaded from the commands' texture
// captures read back as the decoder gives them, a texture the guest writes between frames is captured and uploaded
// again while an untouched one is not even hashed, a stacked texture without mips becomes a volume of every layer
// (and is dumped so) while one with mips is refused, a resolve binding without a slot leaves the shared null view
// alone, and a full sampler heap never hands one slot to two samplers.
#include "native_renderer/d3d12/host_textures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "base/memory.h"
#include "graphics/guest_draw_data.h"
#include "cvar/cvar.h"
#include "graphics/texture_mods/texture_mods_runtime.h"
#include "graphics/texture_mods/costume_slots.h"
#include "child_process.h"
#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_decoding.h"
#include "native_renderer/capture/texture_layout.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/native_renderer_settings.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"
#include "guest_device.h"

#define ASSERT_SUCCEEDED(call) ASSERT_TRUE(SUCCEEDED(call))

namespace {

namespace native = aerolith::native;
using Microsoft::WRL::ComPtr;
using native::D3D12DeviceSource;
using native::D3D12ReplayTarget;

constexpr uint32_t kDevice = 0x40000000;
constexpr uint32_t kTiled = 0x00200000, kTiledMips = 0x00210000, kLinear = 0x00300000;

// A tiled 64 x 64 k_8_8_8_8 texture with two more levels (8-in-32 order) and a linear 64 x 64 DXT1 one (8-in-16).
std::array<uint32_t, 6> TiledFetch() {
  return {2u | (2u << 22) | 0x80000000u, 6u | (2u << 6) | kTiled, 63u | (63u << 13), 0x688u << 1, 2u << 6,
          (1u << 9) | (1u << 11) | kTiledMips};
}
std::array<uint32_t, 6> LinearFetch() {
  return {2u | (2u << 22), 18u | (1u << 6) | kLinear, 63u | (63u << 13), 0x688u << 1, 0, 1u << 9};
}

// A linear stack of two 32x32 k_8_8_8_8 layers (8-in-32) with one mip, for slot 2; slot 3 takes the test title's
// stack, two tiled layers of one grey each without mips.
constexpr uint32_t kStackedMipped = 0x00440000, kStackedMippedMips = 0x00450000;
std::array<uint32_t, 6> StackedMippedFetch() {
  return {2u | (1u << 22), 6u | (2u << 6) | (1u << 10) | kStackedMipped, 31u | (31u << 13) | (1u << 26), 0x688u << 1,
          1u << 6, (1u << 9) | kStackedMippedMips};
}

class HostTexturesTest : public ziv::test::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    FLAGS_kx_native_pipeline_cache = false;
    FLAGS_kx_native_debug_no_present = true;
    provider = ziv::ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider);
    presenter = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider);
    ASSERT_TRUE(presenter);
    target = std::make_unique<D3D12ReplayTarget>([this] { return D3D12DeviceSource{presenter.get(), provider.get()}; });
    ASSERT_TRUE(memory.Initialize());
    ASSERT_TRUE(watch.Start(&memory));
    for (uint32_t i = 0; i < 0x20000; ++i) memory.TranslatePhysical(kTiled)[i] = uint8_t(i * 5 + (i >> 8));
    for (uint32_t i = 0; i < 0x2000; ++i) memory.TranslatePhysical(kLinear)[i] = uint8_t(i * 3 + 1);
    SetSlot(0, TiledFetch());
    SetSlot(1, LinearFetch());
  }
  void TearDown() override {
    target.reset();
    presenter.reset();
    provider.reset();
    watch.Stop();
    FLAGS_kx_native_pipeline_cache = true;
    FLAGS_kx_native_debug_no_present = false;
    LavapipeTest::TearDown();
  }
  // The two stacks in their slots, their bytes as above (the title's as the title writes them).
  void SetUpStacks() {
    for (uint32_t i = 0; i < 0x20000; ++i) memory.TranslatePhysical(kStackedMipped)[i] = uint8_t(i * 11 + (i >> 7));
    for (uint32_t layer = 0; layer < 2; ++layer) {
      std::memset(memory.TranslatePhysical(test_title::device::kSceneTextureStacked + 0x1000 * layer),
                  test_title::device::kSceneStackedLayerBytes[layer], 0x1000);
    }
    SetSlot(2, StackedMippedFetch());
    SetSlot(3, test_title::device::SceneTextureFetch(3));
  }
  void SetSlot(uint32_t slot, const std::array<uint32_t, 6>& fetch) {
    for (uint32_t k = 0; k < 6; ++k) {
      const uint32_t be = __builtin_bswap32(fetch[k]);
      std::memcpy(memory.TranslateVirtual(kDevice + 1024 + 24 * slot + 4 * k), &be, 4);
    }
  }
  // One frame: a command using slots 0 and 1 is captured as the recorder does, then its textures are bound as the
  // draw path binds them. The slots' SRV indices.
  std::array<uint32_t, 2> Frame(uint64_t frame) {
    const std::array<uint32_t, 4> slots = FrameOf(frame, 3);
    return {slots[0], slots[1]};
  }
  // The same for the fetch slots of `mask` (of 0 to 3).
  std::array<uint32_t, 4> FrameOf(uint64_t frame, uint32_t mask) {
    std::vector<native::TextureSlotCapture> captures;
    std::vector<native::TextureSlotFailure> failures;
    captures_.Capture({&memory, &watch, frame, kDevice, mask, frame}, captures, failures);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(captures.size(), size_t(std::popcount(mask)));
    EXPECT_TRUE(target->BeginFrame());
    std::array<uint32_t, 4> slots{};
    for (const auto& [slot, capture] : captures) {
      native::TextureBindingInfo info;
      slots[slot] = target->host_textures().GetTextureSrvIndex(capture->fetch.data(), info, capture);
      EXPECT_EQ(info.scale, 1.0f);
    }
    target->ExecSwap(nullptr, 0, frame);
    return slots;
  }
  // One frame in which the draw path binds `fetch` read from live guest memory (no capture); its SRV index.
  uint32_t UseLive(const std::array<uint32_t, 6>& fetch, uint64_t frame) {
    EXPECT_TRUE(target->BeginFrame());
    native::TextureBindingInfo info;
    const uint32_t slot = target->host_textures().GetTextureSrvIndex(fetch.data(), info);
    target->ExecSwap(nullptr, 0, frame);
    return slot;
  }
  // Every subresource of the entry's texture read back and compared with the decoder's rows from guest memory.
  void ExpectUploaded(const std::array<uint32_t, 6>& fetch) {
    const native::HostTextures::Entry* entry = target->host_textures().Find(fetch.data());
    ASSERT_NE(entry, nullptr);
    native::DecodedTexture decoded;
    std::string error;
    ASSERT_TRUE(native::DecodeTexture(memory, fetch.data(), decoded, &error)) << error;
    ID3D12Device* device = provider->GetDevice();
    D3D12_RESOURCE_DESC desc;
    entry->resource->GetDesc(&desc);
    // A volume's slices are one subresource a level.
    const bool volume = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D;
    const uint32_t count = desc.MipLevels * (volume ? 1 : desc.DepthOrArraySize);
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(count);
    std::vector<UINT> rows(count);
    std::vector<UINT64> row_bytes(count);
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, count, 0, footprints.data(), rows.data(), row_bytes.data(), &total);
    ComPtr<ID3D12Resource> readback;
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC buffer{};
    buffer.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    buffer.Width = total;
    buffer.Height = buffer.DepthOrArraySize = buffer.MipLevels = 1;
    buffer.SampleDesc.Count = 1;
    buffer.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ASSERT_SUCCEEDED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer,
                                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                             IID_PPV_ARGS(&readback)));
    ComPtr<ID3D12CommandQueue> queue;
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    ComPtr<ID3D12Fence> fence;
    D3D12_COMMAND_QUEUE_DESC queue_desc{};
    queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_SUCCEEDED(device->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&queue)));
    ASSERT_SUCCEEDED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)));
    ASSERT_SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                                       IID_PPV_ARGS(&list)));
    ASSERT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition.pResource = entry->resource.Get();
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore =
        D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
    list->ResourceBarrier(1, &barrier);
    for (uint32_t s = 0; s < count; ++s) {
      D3D12_TEXTURE_COPY_LOCATION dst{};
      dst.pResource = readback.Get();
      dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      dst.PlacedFootprint = footprints[s];
      D3D12_TEXTURE_COPY_LOCATION src{};
      src.pResource = entry->resource.Get();
      src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      src.SubresourceIndex = s;
      list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    }
    std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
    list->ResourceBarrier(1, &barrier);
    ASSERT_SUCCEEDED(list->Close());
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence.Get(), 1);
    while (fence->GetCompletedValue() < 1) std::this_thread::yield();
    const uint8_t* mapped = nullptr;
    ASSERT_SUCCEEDED(readback->Map(0, nullptr, reinterpret_cast<void**>(const_cast<uint8_t**>(&mapped))));
    ASSERT_EQ(count * (volume ? desc.DepthOrArraySize : 1), decoded.levels.size() * decoded.depth);
    for (uint32_t s = 0; s < count; ++s) {
      const native::DecodedLevel& level = decoded.levels[s % decoded.levels.size()];
      ASSERT_EQ(rows[s], level.row_count) << "subresource " << s;
      ASSERT_EQ(footprints[s].Footprint.Depth, volume ? decoded.depth : 1u) << "subresource " << s;
      for (uint32_t z = 0; z < footprints[s].Footprint.Depth; ++z) {
        const uint64_t layer = volume ? z : s / decoded.levels.size();
        for (uint32_t r = 0; r < level.row_count; ++r) {
          ASSERT_EQ(0, std::memcmp(mapped + footprints[s].Offset +
                                       (uint64_t(z) * rows[s] + r) * footprints[s].Footprint.RowPitch,
                                   decoded.data.data() + level.offset + layer * level.row_pitch * level.row_count +
                                       uint64_t(r) * level.row_pitch,
                                   level.row_pitch))
              << "subresource " << s << " layer " << layer << " row " << r;
        }
      }
    }
    readback->Unmap(0, nullptr);
  }

  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider;
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter;
  std::unique_ptr<D3D12ReplayTarget> target;
  ziv::memory::Memory memory;
  native::PageWriteWatch watch;
  native::TextureCaptureCache captures_{native::TextureCaptureSwitches{}};
};

TEST_F(HostTexturesTest, AWrittenTextureIsCapturedAndUploadedAgainAndAnUntouchedOneIsNotRehashed) {
  const std::array<uint32_t, 2> first = Frame(1);
  EXPECT_GE(first[0], native::kFirstAllocatedDescriptor);
  EXPECT_GE(first[1], native::kFirstAllocatedDescriptor);
  EXPECT_NE(first[0], first[1]);
  const native::HostTextureCounters& counters = target->host_textures().counters();
  EXPECT_EQ(counters.created, 2u);
  ExpectUploaded(TiledFetch());
  ExpectUploaded(LinearFetch());

  // Nothing written: the same captures, the same views, no content check.
  EXPECT_EQ(Frame(2), first);
  EXPECT_EQ(counters.checks, 0u);
  EXPECT_EQ(counters.created, 2u);

  // The guest writes the tiled texture's base level through the physical window: the page watch sees it, the
  // capture is made again, and the device copy follows.
  const uint64_t notified = watch.notifications();
  memory.TranslateVirtual(0xA0000000u + kTiled)[0x10] ^= 0xFF;
  EXPECT_GT(watch.notifications(), notified);
  const std::array<uint32_t, 2> third = Frame(3);
  EXPECT_EQ(counters.checks, 1u) << "only the written texture is hashed";
  EXPECT_EQ(counters.content_changes, 1u);
  EXPECT_EQ(counters.created, 3u);
  EXPECT_EQ(third[1], first[1]);
  EXPECT_NE(third[0], 0u);
  target->ExecSwap(nullptr, 0, 4);  // the frame with the new upload is submitted before the read-back
  ExpectUploaded(TiledFetch());
}

// With texture write tracking on, a texture read from live guest memory carries a proof from the runtime's
// memory-tracking service: while the guest leaves it alone its content checks are skipped unhashed, and the first
// guest write breaks the proof, so the next use hashes it, sees the change and uploads it again.
TEST_F(HostTexturesTest, WithTrackingOnAProvedTextureSkipsItsChecksUntilTheGuestWritesIt) {
  setenv("KX_D3D12_TEXTURE_WRITE_TRACKING", "on", 1);
  native::HostTextures& textures = target->host_textures();
  textures.SetGuestMemory(&memory, &watch);
  const std::array<uint32_t, 6> fetch = LinearFetch();
  auto use = [&](uint64_t frame) { return UseLive(fetch, frame); };
  const uint32_t first = use(1);
  unsetenv("KX_D3D12_TEXTURE_WRITE_TRACKING");
  ASSERT_NE(first, 0u);
  const native::TextureTrackingCounters& tracking = textures.tracking_counters();
  const native::HostTextureCounters& counters = textures.counters();
  EXPECT_EQ(tracking.candidates, 1u);
  ASSERT_NE(textures.Find(fetch.data())->proof_sequence, 0u) << "the proof held when the texture was made";
  ExpectUploaded(fetch);

  for (uint64_t frame = 2; frame < 8; ++frame) EXPECT_EQ(use(frame), first);
  EXPECT_EQ(counters.checks, 0u) << "proved unchanged: never hashed";
  EXPECT_GE(tracking.skipped_checks, 3u);
  EXPECT_GE(tracking.fast_reuses, tracking.skipped_checks) << "answered from the published generations";

  memory.TranslateVirtual(0xA0000000u + kLinear)[0x20] ^= 0x5A;
  EXPECT_NE(use(8), 0u);
  EXPECT_EQ(counters.checks, 1u);
  EXPECT_EQ(counters.content_changes, 1u);
  EXPECT_EQ(counters.created, 2u);
  EXPECT_EQ(tracking.candidates, 2u) << "the new texture has a new proof";
  target->ExecSwap(nullptr, 0, 9);
  ExpectUploaded(fetch);
}

// With texture updates on, a texture whose guest bytes changed in one level only is updated in its own resource
// once the GPU is done with the frame that last used it: the changed level is uploaded, the others are left. A
// change while that frame may still be read makes a new resource that copies the unchanged levels from the old one.
// Either way the device copy is the decoder's.
TEST_F(HostTexturesTest, WithTextureUpdatesOnlyTheChangedLevelIsUploaded) {
  setenv("KX_NATIVE_TEXTURE_UPDATES", "1", 1);
  native::HostTextures& textures = target->host_textures();
  textures.SetGuestMemory(&memory, &watch);
  const std::array<uint32_t, 6> fetch = TiledFetch();
  auto use = [&](uint64_t frame) { return UseLive(fetch, frame); };
  const uint32_t first = use(1);
  unsetenv("KX_NATIVE_TEXTURE_UPDATES");
  ASSERT_NE(first, 0u);
  const native::HostTextureCounters& counters = textures.counters();
  // Frames without the texture: the slots' fences come round, so the frame that used it is complete.
  for (uint64_t frame = 2; frame < 2 + native::FrameSlots::kCount + 1; ++frame) {
    ASSERT_TRUE(target->BeginFrame());
    target->ExecSwap(nullptr, 0, frame);
  }
  const uint64_t uploaded = counters.bytes_uploaded;
  memory.TranslateVirtual(0xA0000000u + kTiled)[0x40] ^= 0xFF;  // the base level only
  EXPECT_EQ(use(10), first) << "the same resource and view";
  EXPECT_EQ(counters.content_changes, 1u);
  EXPECT_EQ(counters.resource_reuses, 1u);
  EXPECT_EQ(counters.created, 1u);
  EXPECT_EQ(counters.mips_skipped, 2u) << "levels 1 and 2 did not change";
  EXPECT_EQ(counters.bytes_uploaded - uploaded, 64u * 64 * 4) << "level 0 alone";
  target->ExecSwap(nullptr, 0, 11);
  ExpectUploaded(fetch);

  memory.TranslateVirtual(0xA0000000u + kTiledMips)[0x10] ^= 0xFF;  // a smaller level
  ASSERT_TRUE(target->BeginFrame());
  native::TextureBindingInfo info;
  EXPECT_NE(textures.GetTextureSrvIndex(fetch.data(), info), 0u);
  EXPECT_EQ(counters.content_changes, 2u);
  EXPECT_EQ(counters.created + counters.resource_reuses, 3u);
  EXPECT_EQ(counters.mips_skipped, 4u);
  // A replaced resource keeps its slot until the frame has been submitted.
  EXPECT_EQ(textures.pending_releases(), counters.created - 1);
  target->ExecSwap(nullptr, 0, 12);
  EXPECT_EQ(textures.pending_releases(), 0u);
  target->ExecSwap(nullptr, 0, 13);
  ExpectUploaded(fetch);
}

// A texture a mod replaced is made again when the costume selection changes, and takes the selected slot's image;
// while it stays, the texture is kept.
TEST_F(HostTexturesTest, AReplacedTextureIsMadeAgainWhenTheCostumeChanges) {
  namespace tm = aerolith::texture_mods;
  const std::array<uint32_t, 6> fetch = LinearFetch();
  // The mods' key of the decoded texture, from the layout decoder alone: the mods' stores are made at their first
  // use, which must see the folder.
  aerolith::graphics::LinearTexture linear;
  std::string error;
  ASSERT_TRUE(native::UntileTexture(
      fetch.data(), [&](uint32_t address, uint32_t size) { return memory.GuestSpan(address, size); }, linear, error))
      << error;
  native::DecodedTexture game;
  game.width = linear.width;
  game.height = linear.height;
  game.depth = linear.slices;
  game.mip_levels = linear.mips;
  game.dimension = linear.dimension;
  game.format = linear.format;
  game.data = linear.data;
  const std::string key = tm::KeyText(tm::TextureModsKey(game));
  const auto folder = std::filesystem::path(::testing::TempDir()) / "costume_textures";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "Suits" / "Slot5");
  auto image = [](uint8_t value) {
    tm::Image i;
    i.width = i.height = 64;
    i.pixels.assign(64 * 64 * 4, value);
    return i;
  };
  ASSERT_TRUE(tm::WritePng(folder / (key + ".png"), image(9)));
  ASSERT_TRUE(tm::WritePng(folder / "Suits" / "Slot5" / (key + ".png"), image(200)));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", folder.string()));
  tm::LoadSelectedCostume();

  native::HostTextures& textures = target->host_textures();
  textures.SetGuestMemory(&memory, &watch);
  const uint32_t first = UseLive(fetch, 1);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(textures.Find(fetch.data())->replaced);
  ExpectUploaded(fetch);
  EXPECT_EQ(UseLive(fetch, 2), first);
  EXPECT_EQ(textures.counters().created, 1u);

  tm::SetCustomCostume(2);
  EXPECT_NE(UseLive(fetch, 3), 0u);
  EXPECT_EQ(textures.counters().created, 2u) << "made again for the new selection";
  EXPECT_EQ(textures.Find(fetch.data())->costume_generation, tm::CustomCostumeGeneration());
  target->ExecSwap(nullptr, 0, 4);
  ExpectUploaded(fetch);
  native::DecodedTexture now;
  ASSERT_TRUE(native::DecodeTexture(memory, fetch.data(), now, &error));
  EXPECT_EQ(now.data[0], 200) << "the slot's image";
  tm::SetCustomCostume(uint32_t(-1));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", ""));
}

TEST_F(HostTexturesTest, SamplerVariantsShareOneTextureAndSamplerDescriptionsFollowTheFetch) {
  ASSERT_TRUE(target->BeginFrame());
  std::array<uint32_t, 6> fetch = LinearFetch();
  native::TextureBindingInfo info;
  const uint32_t slot = target->host_textures().GetTextureSrvIndex(fetch.data(), info);
  EXPECT_EQ(slot, 0u) << "without guest memory or a capture nothing can be made";
  target->host_textures().SetGuestMemory(&memory, &watch);
  const uint32_t made = target->host_textures().GetTextureSrvIndex(fetch.data(), info);
  ASSERT_NE(made, 0u);
  fetch[0] |= 2u << 10;  // clamp U
  fetch[4] |= 5u << 12;  // LOD bias
  EXPECT_EQ(target->host_textures().GetTextureSrvIndex(fetch.data(), info), made);
  EXPECT_EQ(target->host_textures().counters().sampler_variant_reuses, 1u);
  target->ExecSwap(nullptr, 0, 1);

  uint64_t key = 0;
  const struct Case {
    uint32_t w0, w3;
    float bias;
    D3D12_FILTER filter;
    uint32_t anisotropy;
    float lod_bias;
    D3D12_TEXTURE_ADDRESS_MODE u;
  } cases[] = {
      {2, (1u << 19) | (1u << 21) | (1u << 23), 0.0f, D3D12_FILTER_MIN_MAG_MIP_LINEAR, 1, 0.0f,
       D3D12_TEXTURE_ADDRESS_MODE_WRAP},
      {2 | (6u << 10), 1u << 19, 100.0f, D3D12_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT, 1, 7.875f,
       D3D12_TEXTURE_ADDRESS_MODE_BORDER},
      {2 | (1u << 10), 4u << 25, -100.0f, D3D12_FILTER_ANISOTROPIC, 8, -8.0f, D3D12_TEXTURE_ADDRESS_MODE_MIRROR},
  };
  for (const Case& c : cases) {
    const uint32_t f[6] = {c.w0, 0, 0, c.w3, 0, 0};
    const D3D12_SAMPLER_DESC desc = native::SamplerDescOfFetch(f, false, c.bias, -1, key);
    EXPECT_EQ(desc.Filter, c.filter);
    EXPECT_EQ(desc.MaxAnisotropy, c.anisotropy);
    EXPECT_FLOAT_EQ(desc.MipLODBias, c.lod_bias);
    EXPECT_EQ(desc.AddressU, c.u);
  }
}

TEST_F(HostTexturesTest, AResolveBindingWithoutASlotLeavesTheSharedNullViewAlone) {
  ASSERT_TRUE(target->BeginFrame());
  native::HostTextures& textures = target->host_textures();
  // Every swizzle of a resolve destination is a view of its own; enough destinations use up the view heap.
  uint32_t last = 1;
  uint32_t base = 0x01000000;
  std::set<uint32_t> slots;
  for (uint32_t d = 0; last != 0 && d < 40; ++d, base += 0x100000) {
    ASSERT_NE(target->surfaces().GetResolveDestination(base, 16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, 6), nullptr);
    for (uint32_t swizzle = 0; swizzle < 4096 && last != 0; ++swizzle) {
      const uint32_t fetch[6] = {2, 6 | base, 15 | (15 << 13), swizzle << 1, 0, 1u << 9};
      native::TextureBindingInfo info;
      last = textures.GetTextureSrvIndex(fetch, info);
      if (last != 0) {
        slots.insert(last);
        EXPECT_EQ(info.resolve_flag, 1);
      }
    }
  }
  EXPECT_EQ(last, 0u) << "the heap was used up";
  EXPECT_EQ(slots.size(), size_t(native::kLastAllocatedDescriptor - native::kFirstAllocatedDescriptor + 1));
  EXPECT_EQ(textures.slot_owners().count(0), 0u) << "nothing was written into the null 2D view";
  target->ExecSwap(nullptr, 0, 1);
}

TEST_F(HostTexturesTest, AFullSamplerHeapReusesOnlySlotsTheGpuIsDoneWith) {
  ASSERT_TRUE(target->BeginFrame());
  native::HostTextures& textures = target->host_textures();
  auto sampler = [&](uint32_t n) {
    // Distinct sampler keys: address modes and LOD bias.
    const uint32_t fetch[6] = {2 | ((n % 512) << 10), 0, 0, 0, 0, 0};
    return textures.GetSamplerIndex(fetch, false, float(n / 512) * 0.0625f - 8.0f);
  };
  std::set<uint32_t> used;
  for (uint32_t n = 0; n < native::kSamplerHeapDescriptors - 1; ++n) used.insert(sampler(n));
  EXPECT_EQ(used.size(), size_t(native::kSamplerHeapDescriptors - 1));
  EXPECT_EQ(used.count(native::kDefaultSamplerSlot), 0u);
  // All in use by the open frame: the next one is refused, not written over a live slot.
  EXPECT_EQ(sampler(5000), native::kDefaultSamplerSlot);
  EXPECT_EQ(textures.counters().samplers_refused, 1u);
  EXPECT_EQ(textures.samplers(), size_t(native::kSamplerHeapDescriptors - 1));
  EXPECT_EQ(sampler(0), *used.begin()) << "the first sampler keeps its slot";
  target->ExecSwap(nullptr, 0, 1);
  // Once the frames that used them completed, the least recently used slot takes the new sampler.
  for (uint64_t swap = 2; swap < 6; ++swap) {
    ASSERT_TRUE(target->BeginFrame());
    target->ExecSwap(nullptr, 0, swap);
  }
  ASSERT_TRUE(target->BeginFrame());
  const uint32_t evicted = sampler(5000);
  EXPECT_NE(evicted, native::kDefaultSamplerSlot);
  EXPECT_EQ(textures.counters().samplers_evicted, 1u);
  EXPECT_EQ(textures.samplers(), size_t(native::kSamplerHeapDescriptors - 1));
  // Whichever sampler gave up its slot gets another when it is bound again: no two share one.
  std::set<uint32_t> now;
  for (uint32_t n = 0; n < native::kSamplerHeapDescriptors - 2; ++n) now.insert(sampler(n));
  now.insert(evicted);
  EXPECT_EQ(now.size(), size_t(native::kSamplerHeapDescriptors - 1));
  target->ExecSwap(nullptr, 0, 6);
}

// Stacked textures from the commands' captures: the test title's, without mips, is one volume of both layers (the
// draw path binds it in the volume table) that reads back as decoded; one with a mip has no host form and is
// refused as a stacked 2D array, with the failure logged.
TEST_F(HostTexturesTest, AStackedTextureWithoutMipsIsOneVolumeAndOneWithAMipIsRefusedAsAStacked2DArray) {
  ziv::graphics::test::LogLines log;
  SetUpStacks();
  const std::array<uint32_t, 4> slots = FrameOf(1, 0xC);
  EXPECT_EQ(slots[2], 0u);
  EXPECT_GE(slots[3], native::kFirstAllocatedDescriptor);
  const native::HostTextureCounters& counters = target->host_textures().counters();
  EXPECT_EQ(counters.failures, 1u);
  EXPECT_EQ(counters.created, 1u);
  const std::array<uint32_t, 6> mipped = StackedMippedFetch();
  EXPECT_EQ(target->host_textures().Find(mipped.data()), nullptr);
  EXPECT_TRUE(log.Contains(
      "native: unsupported texture (6): stacked 2D array - logged once; see docs/native-port-plan.md"));
  EXPECT_TRUE(log.Contains(fmt::format(
      "native: texture decode failed (stacked 2D array): pass 0 fetch {:08X} {:08X} {:08X} {:08X} {:08X} {:08X} dim 1 "
      "fmt 6",
      mipped[0], mipped[1], mipped[2], mipped[3], mipped[4], mipped[5])));

  const std::array<uint32_t, 6> title = test_title::device::SceneTextureFetch(3);
  const native::HostTextures::Entry* entry = target->host_textures().Find(title.data());
  ASSERT_NE(entry, nullptr);
  D3D12_RESOURCE_DESC desc;
  entry->resource->GetDesc(&desc);
  EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE3D);
  EXPECT_EQ(desc.DepthOrArraySize, 2u);
  EXPECT_EQ(desc.MipLevels, 1u);
  EXPECT_EQ(entry->view_dimension, uint32_t(D3D12_SRV_DIMENSION_TEXTURE3D));
  ExpectUploaded(title);
}

// The texture key is XXH3-64 of the fetch constant's 24 bytes with the sampler fields cleared, as Debian's xxhsum
// computes it over the same bytes; sampler variants share it.
TEST(TextureKey, IsXxh3OfTheMaskedFetchAsXxhsumComputesIt) {
  const native::HostTextures textures;
  std::array<uint32_t, 6> fetch = TiledFetch();
  const std::array<uint32_t, 6> masked = {fetch[0] & 0xFFF803FEu, fetch[1], fetch[2], fetch[3] & 0xF007FFFFu,
                                          fetch[4] & 0xFFC00FFCu, fetch[5]};
  const auto path = std::filesystem::path(::testing::TempDir()) / "texture_key.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(masked.data()), sizeof(masked));
  }
  const test_support::ChildResult run = test_support::RunChild({"/usr/bin/xxhsum", "-H3", path.string()});
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const size_t at = run.out.rfind("= ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const uint64_t expected = std::stoull(run.out.substr(at + 2), nullptr, 16);
  EXPECT_EQ(textures.TextureKey(fetch.data()), expected);
  fetch[0] |= 7u << 10;            // address modes
  fetch[3] |= (1u << 19) | (3u << 25);  // filters, anisotropy
  EXPECT_EQ(textures.TextureKey(fetch.data()), expected);
  fetch[2] += 1;
  EXPECT_NE(textures.TextureKey(fetch.data()), expected);
}

}  // namespace

namespace {

// The frame dumps write each host texture's base level as "tex_<guest address>_<width>x<height>.raw": the decoder's
// rows of guest memory, row pitch removed.
TEST_F(HostTexturesTest, FrameDumpsWriteEachTexturesBaseLevelAsDecoded) {
  Frame(1);
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("texture_dumps_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  FLAGS_kx_native_dump_dir_storage_() = dir.string();
  target->DumpFrameResources("t_", 1, false);
  FLAGS_kx_native_dump_dir_storage_() = "";
  for (const auto& [fetch, address] : {std::pair{TiledFetch(), kTiled}, std::pair{LinearFetch(), kLinear}}) {
    const std::string name = fmt::format("t_tex_{:08X}_64x64.raw", address);
    std::ifstream in(dir / name, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    native::DecodedTexture decoded;
    std::string error;
    ASSERT_TRUE(native::DecodeTexture(memory, fetch.data(), decoded, &error)) << error;
    const native::DecodedLevel& level = decoded.levels[0];
    ASSERT_EQ(bytes.size(), uint64_t(level.row_pitch) * level.row_count) << name;
    EXPECT_EQ(0, std::memcmp(bytes.data(), decoded.data.data() + level.offset, bytes.size())) << name;
  }
  std::filesystem::remove_all(dir);
}

// Each dumped image is checked texel by texel: a raw file (the frame dump's rows, no header) or each layer's base
// level of a DX10 DDS array, against `@` the grey each layer holds.
constexpr char kLayerCheck[] = R"(import struct, sys
width, height = (int(v, 0) for v in sys.argv[1:3])
for item in sys.argv[3:]:
    path, specs = item.split('@')
    data = open(path, 'rb').read()
    greys = [int(v, 0) for v in specs.split(',')]
    if path.endswith('.dds'):
        assert data[:4] == b'DDS ' and data[84:88] == b'DX10', path
        h, w = struct.unpack_from('<II', data, 12)
        mips = struct.unpack_from('<I', data, 28)[0]
        dxgi, dim, misc, array = struct.unpack_from('<4I', data, 128)
        assert (w, h, mips, dxgi, dim, array) == (width, height, 1, 28, 3, len(greys)), (path, w, h, dxgi, dim, array)
        assert len(data) == 148 + w * h * 4 * array, (path, len(data))
        images = [data[148 + w * h * 4 * i:148 + w * h * 4 * (i + 1)] for i in range(array)]
    else:
        images = [data]
    for layer, (image, grey) in enumerate(zip(images, greys)):
        if image != bytes([grey]) * (width * height * 4):
            sys.exit('%s layer %d differs' % (path, layer))
print('ok')
)";

// The frame dumps write every depth slice of the test title's stacked texture, a volume ("_z000", "_z001"), and its
// texture dump at creation is the DDS array of its layers: python3 reads them all against the layers' greys.
TEST_F(HostTexturesTest, FrameAndTextureDumpsWriteEverySliceOfAStackedVolume) {
  SetUpStacks();
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("stacked_dumps_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const uint32_t title = test_title::device::kSceneTextureStacked;
  FLAGS_kx_native_dump_dir_storage_() = dir.string();
  FLAGS_kx_native_dump_texture_addr_storage_() = fmt::format("{:08X}", title);
  FrameOf(1, 0x8);
  FLAGS_kx_native_dump_texture_addr_storage_() = "";
  target->DumpFrameResources("t_", 1, false);
  FLAGS_kx_native_dump_dir_storage_() = "";
  std::string dds = "missing";
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().filename().string().starts_with(fmt::format("tex_{:08X}_", title))) dds = file.path().string();
  }
  const auto raw = [&](uint32_t layer) {
    return (dir / fmt::format("t_tex_{:08X}_32x32_z{:03}.raw", title, layer)).string();
  };
  const auto grey = [](uint32_t layer) { return std::to_string(test_title::device::kSceneStackedLayerBytes[layer]); };
  const test_support::ChildResult run =
      test_support::RunChild({"/usr/bin/python3", "-c", kLayerCheck, "32", "32", raw(0) + "@" + grey(0),
                              raw(1) + "@" + grey(1), dds + "@" + grey(0) + "," + grey(1)});
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(run.out, "ok\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
