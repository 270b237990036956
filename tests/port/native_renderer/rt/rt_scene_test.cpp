// The scene builds on the real device (vkd3d on lavapipe: buffers, uploads and barriers are real) with the DXR
// calls on a recording double: the test cube's call sequence and buffer bytes, the city top level, the shared
// scene slot when the source switches, and the not-available path of a device without DXR. Also the material
// records and instance descriptions of city instances, and the stale rule.
#include "native_renderer/rt_scene.h"

#include <gtest/gtest.h>

#include <cstring>

#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/native_rt.h"
#include "native_renderer/rt_device.h"
#include "recording_dxr.h"

namespace {

using namespace aerolith::native;
using aerolith::native::testing::RecordingDxr;
using ziv::test::ComPtr;

uint64_t Width(ID3D12Resource* buffer) {
  D3D12_RESOURCE_DESC desc;
  buffer->GetDesc(&desc);
  return desc.Width;
}

std::vector<uint8_t> MappedBytes(ID3D12Resource* buffer) {
  std::vector<uint8_t> bytes(Width(buffer));
  void* mapped = nullptr;
  EXPECT_EQ(buffer->Map(0, nullptr, &mapped), S_OK);
  std::memcpy(bytes.data(), mapped, bytes.size());
  buffer->Unmap(0, nullptr);
  return bytes;
}

// The program's device buffers, except that vkd3d 1.2, having no DXR, refuses the acceleration-structure state:
// those buffers start in the unordered-access state here.
class VkdBuffers final : public RtBufferSource {
 public:
  VkdBuffers(ID3D12Device* device, ID3D12GraphicsCommandList* list) : buffers_(device, list) {}
  ComPtr<ID3D12Resource> Upload(const void* bytes, size_t size) override { return buffers_.Upload(bytes, size); }
  ComPtr<ID3D12Resource> Default(uint64_t size, D3D12_RESOURCE_STATES state) override {
    if (state == D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE) {
      ++structure_buffers;
      state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    }
    return buffers_.Default(size, state);
  }
  void UavBarrier(ID3D12Resource* resource) override { buffers_.UavBarrier(resource); }
  void DeferRelease(ComPtr<ID3D12Resource> resource) override { buffers_.DeferRelease(std::move(resource)); }
  void TakeReleased(std::vector<ComPtr<ID3D12Resource>>& keep) { buffers_.TakeReleased(keep); }
  int structure_buffers = 0;

 private:
  RtDeviceBuffers buffers_;
};

class RtSceneDeviceTest : public ziv::test::D3D12DeviceTest {
 protected:
  // Light-to-world of a cascade 200 units wide around (1000, 0, -500).
  const float light_to_world_[12] = {200, 0, 0, 900, 0, 200, 0, -100, 0, 0, 200, -600};
};

TEST_F(RtSceneDeviceTest, TestCubeCallsAndBytes) {
  ziv::graphics::test::LogLines logs;
  RecordingDxr dxr;
  VkdBuffers buffers(device.Get(), list.Get());
  RtSceneSlot slot;
  RtTestScene scene;
  ASSERT_TRUE(scene.Ensure(0.5, light_to_world_, &dxr, buffers, slot));
  EXPECT_TRUE(scene.ready());
  EXPECT_EQ(dxr.Kinds(), (std::vector<std::string>{"prebuild", "prebuild", "build", "build", "view"}));
  const auto& blas = dxr.calls[2];
  ASSERT_EQ(blas.geometry.size(), 1u);
  const D3D12_RAYTRACING_GEOMETRY_TRIANGLES_DESC& tri = blas.geometry[0].Triangles;
  EXPECT_EQ(blas.type, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL);
  EXPECT_EQ(blas.flags, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE);
  EXPECT_EQ(blas.geometry[0].Flags, D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE);
  EXPECT_EQ(tri.VertexFormat, DXGI_FORMAT_R32G32B32_FLOAT);
  EXPECT_EQ(tri.VertexBuffer.StrideInBytes, 12u);
  EXPECT_EQ(tri.VertexBuffer.StartAddress, scene.vertices()->GetGPUVirtualAddress());
  EXPECT_EQ(tri.IndexFormat, DXGI_FORMAT_R16_UINT);
  EXPECT_EQ(tri.IndexBuffer, scene.indices()->GetGPUVirtualAddress());
  EXPECT_EQ(tri.IndexCount, 36u);
  EXPECT_EQ(tri.VertexCount, 8u);
  const auto& tlas = dxr.calls[3];
  EXPECT_EQ(tlas.type, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL);
  EXPECT_EQ(tlas.descs, 1u);
  EXPECT_EQ(tlas.instances, scene.instance()->GetGPUVirtualAddress());
  EXPECT_EQ(tlas.scratch, blas.scratch) << "one scratch buffer of the larger size";
  EXPECT_EQ(dxr.calls[4].slot, kRtSlotScene);
  EXPECT_EQ(dxr.calls[4].dest, tlas.dest);
  EXPECT_EQ(Width(scene.top_level()), RecordingDxr::ResultSize(1));
  EXPECT_EQ(buffers.structure_buffers, 2) << "bottom and top level in the acceleration-structure state";

  // The cube sits at the cascade's centre: (1000, 0, -500) +- 3.
  const std::vector<uint8_t> vertices = MappedBytes(scene.vertices());
  const float expected[24] = {997, -3, -503, 1003, -3, -503, 1003, 3, -503, 997, 3, -503,
                              997, -3, -497, 1003, -3, -497, 1003, 3, -497, 997, 3, -497};
  ASSERT_EQ(vertices.size(), 96u);
  EXPECT_EQ(std::memcmp(vertices.data(), expected, 96), 0);
  const std::vector<uint8_t> indices = MappedBytes(scene.indices());
  const uint16_t expected_indices[36] = {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1,
                                         1, 5, 6, 1, 6, 2, 2, 6, 7, 2, 7, 3, 3, 7, 4, 3, 4, 0};
  EXPECT_EQ(std::memcmp(indices.data(), expected_indices, 72), 0);
  const std::vector<uint8_t> instance = MappedBytes(scene.instance());
  D3D12_RAYTRACING_INSTANCE_DESC desc;
  std::memcpy(&desc, instance.data(), 64);
  EXPECT_EQ(desc.Transform[0][0], 1.0f);
  EXPECT_EQ(desc.Transform[1][1], 1.0f);
  EXPECT_EQ(desc.Transform[2][2], 1.0f);
  EXPECT_EQ(desc.Transform[0][3], 0.0f);
  EXPECT_EQ(desc.InstanceID, 0u);
  EXPECT_EQ(desc.InstanceMask, 0xFFu);
  EXPECT_EQ(desc.Flags, 0u);
  EXPECT_EQ(desc.AccelerationStructure, blas.dest);
  EXPECT_TRUE(logs.Contains("native: rt shadows: test cube at (1000.0 0.0 -500.0), blas 1280 B, tlas 1280 B"));

  // Moving the cascade by 49 units keeps the cube; by 51 builds a new one.
  float moved[12];
  std::memcpy(moved, light_to_world_, sizeof(moved));
  moved[3] += 49;
  ASSERT_TRUE(scene.Ensure(0.5, moved, &dxr, buffers, slot));
  EXPECT_EQ(dxr.calls.size(), 5u);
  moved[3] += 2;
  ASSERT_TRUE(scene.Ensure(0.5, moved, &dxr, buffers, slot));
  EXPECT_EQ(dxr.calls.size(), 10u);
  std::vector<ComPtr<ID3D12Resource>> released;
  buffers.TakeReleased(released);
  EXPECT_EQ(released.size(), 6u) << "the old cube's six buffers wait for their frame";
  EXPECT_FALSE(scene.Ensure(0.0, moved, &dxr, buffers, slot)) << "kx_rt_test_cube 0: no cube";
}

// The city's top level and the test cube share slot 32767: whichever was built or kept last is what it views.
TEST_F(RtSceneDeviceTest, SceneSlotFollowsTheSourceSwitch) {
  RecordingDxr dxr;
  VkdBuffers buffers(device.Get(), list.Get());
  RtSceneSlot slot;
  RtTestScene cube;
  RtCityTopLevel city;
  ASSERT_TRUE(cube.Ensure(0.5, light_to_world_, &dxr, buffers, slot));
  const D3D12_GPU_VIRTUAL_ADDRESS cube_address = cube.top_level()->GetGPUVirtualAddress();
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs(3);
  ASSERT_TRUE(city.Build(descs, dxr, buffers, slot));  // RT switched on
  EXPECT_EQ(slot.source(), RtSceneSource::kCity);
  EXPECT_EQ(dxr.calls.back().kind, "build");
  EXPECT_EQ(Width(city.buffer()), 2 * RecordingDxr::ResultSize(3)) << "grown to twice the need";
  ASSERT_TRUE(cube.Ensure(0.5, light_to_world_, &dxr, buffers, slot));  // RT switched off, cube kept
  ASSERT_EQ(dxr.calls.back().kind, "view");
  EXPECT_EQ(dxr.calls.back().dest, cube_address);
  ASSERT_TRUE(city.Build(descs, dxr, buffers, slot));  // on again, same buffer
  const auto views = std::count_if(dxr.calls.begin(), dxr.calls.end(), [](auto& c) { return c.kind == "view"; });
  EXPECT_EQ(views, 4);
  const auto last_view = std::find_if(dxr.calls.rbegin(), dxr.calls.rend(), [](auto& c) { return c.kind == "view"; });
  EXPECT_EQ(last_view->dest, city.buffer()->GetGPUVirtualAddress());
  std::vector<std::string> kinds = dxr.Kinds();
  ASSERT_TRUE(city.Build(descs, dxr, buffers, slot));
  kinds.insert(kinds.end(), {"prebuild", "build"});
  EXPECT_EQ(dxr.Kinds(), kinds) << "the same source and buffer is not viewed again";
}

TEST_F(RtSceneDeviceTest, DeviceWithoutDxrTakesTheNotAvailablePath) {
  ziv::graphics::test::LogLines logs;
  ID3D12GraphicsCommandList* raw_list = list.Get();
  EXPECT_EQ(QueryDxrCommands(device.Get(), raw_list, {}, 32), nullptr) << "vkd3d 1.2 has no ID3D12Device5";
  RtDeviceBuffers buffers(device.Get(), raw_list);
  RtSceneSlot slot;
  RtTestScene scene;
  EXPECT_FALSE(scene.Ensure(0.5, light_to_world_, nullptr, buffers, slot));
  EXPECT_FALSE(scene.ready());
  EXPECT_EQ(logs.Starting("native: rt shadows:"),
            (std::vector<std::string>{"native: rt shadows: no DXR device/command list"}));
}

TEST(RtCityInstances, RecordsAndDescriptions) {
  RtSceneInstance plain;
  const float t[12] = {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7};
  std::memcpy(plain.transform, t, sizeof(t));
  plain.structure = 0xABC000;
  RtInstanceMaterial record;
  D3D12_RAYTRACING_INSTANCE_DESC desc{};
  EXPECT_FALSE(RtFillCityInstance(plain, 9, true, record, desc));
  EXPECT_EQ(desc.InstanceID, 9u);
  EXPECT_EQ(desc.InstanceMask, 2u) << "no texture: mask 2";
  EXPECT_EQ(desc.Flags, uint32_t(D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE));
  EXPECT_EQ(desc.AccelerationStructure, 0xABC000u);
  EXPECT_EQ(desc.Transform[2][3], 7.0f);
  EXPECT_EQ(record.first_texcoord_vertex, 0xFFFFFFFFu);
  EXPECT_EQ(record.colour_texture, 0xFFFFFFu);

  // Textured, with texture coordinates of the same interpolant and an alpha reference: alpha-tested.
  RtSceneInstance leaves = plain;
  leaves.material.colour_texture = 0x8123;
  leaves.material.colour_identity = 0x42;
  leaves.material.texcoord_code = 5;
  leaves.material.texcoord_interpolant = 6;
  leaves.material.texcoord_transform[0] = 2.0f;
  leaves.material.alpha_reference = 0.5f;
  leaves.colour_current = true;
  leaves.texcoord_interpolant = 6;
  leaves.texcoord_offset = 1000;
  EXPECT_TRUE(RtFillCityInstance(leaves, 10, true, record, desc));
  EXPECT_EQ(desc.InstanceMask, 1u);
  EXPECT_EQ(desc.Flags, uint32_t(D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE |
                                 D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_NON_OPAQUE));
  EXPECT_EQ(record.colour_texture, 0x8123u);
  EXPECT_EQ(record.colour_identity_code, (0x42u << 8) | 5u);
  EXPECT_EQ(record.flags, 0x1000u);
  EXPECT_EQ(record.palette_register[3], 0.5f);
  EXPECT_EQ(record.first_texcoord_vertex, 1000u);
  EXPECT_EQ(record.texcoord_transform[0], 2.0f);
  // A retired texture (generation no longer current) gives no texture and no alpha test.
  leaves.colour_current = false;
  EXPECT_FALSE(RtFillCityInstance(leaves, 10, true, record, desc));
  EXPECT_EQ(record.colour_texture, 0xFFFFFFu);
  EXPECT_EQ(desc.InstanceMask, 2u);
  // The palette block only where the second palette code is the mesh's texcoord source.
  RtSceneInstance building = plain;
  building.material.flags = 0x400;
  building.material.palette_codes[0] = 0;
  building.material.palette_codes[1] = 5;
  building.material.palette_codes[2] = 3;
  building.texcoord_source = 5;
  RtFillCityInstance(building, 0, true, record, desc);
  EXPECT_EQ(record.flags, 0x400u);
  EXPECT_EQ(record.palette_codes, 3u << 8);
  EXPECT_EQ(record.palette_scale, 8.0f);
  building.texcoord_source = -1;
  RtFillCityInstance(building, 0, true, record, desc);
  EXPECT_EQ(record.flags, 0u);
  EXPECT_EQ(record.palette_scale, 0.0f);
}

TEST(RtCityInstances, StaleRule) {
  // Seen only in swap 10: stale from swap 14.
  EXPECT_FALSE(RtInstanceStale(10, 10, 13));
  EXPECT_TRUE(RtInstanceStale(10, 10, 14));
  // Seen in swaps 10-12: left out from 16.
  EXPECT_FALSE(RtInstanceStale(10, 12, 15));
  EXPECT_TRUE(RtInstanceStale(10, 12, 16));
  // Seen in swaps 10-60: until 960, left out from 961.
  EXPECT_FALSE(RtInstanceStale(10, 60, 960));
  EXPECT_TRUE(RtInstanceStale(10, 60, 961));
}

TEST(RtMaterialBuffer, PaletteTable) {
  const auto palette = RtPaletteTable();
  EXPECT_EQ(palette[0], 0.757f);
  EXPECT_EQ(palette[3], 0.0f);
  EXPECT_EQ(palette[7 * 4 + 2], 0.545f);
  EXPECT_EQ(palette[8 * 4], 0.0f);
  EXPECT_EQ(kRtPaletteOffset + palette.size() * 4, kRtMaterialBufferBytes);
}

}  // namespace
