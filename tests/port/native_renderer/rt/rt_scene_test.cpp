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
using aerolith::native::testing::VkdBuffers;
using ziv::test::ComPtr;

// For a buffer the description's width is its size in bytes, so this is the allocated size that
// the tests compare with what was asked for.
uint64_t Width(ID3D12Resource* buffer) {
  D3D12_RESOURCE_DESC desc;
  buffer->GetDesc(&desc);
  return desc.Width;
}

// Copies the whole buffer out through a CPU mapping, so it works only for buffers the CPU can map,
// such as the cube's vertices, indices and instance description. The failure check is an EXPECT
// because gtest's ASSERT macros need a function returning void.
std::vector<uint8_t> MappedBytes(ID3D12Resource* buffer) {
  std::vector<uint8_t> bytes(Width(buffer));
  void* mapped = nullptr;
  EXPECT_EQ(buffer->Map(0, nullptr, &mapped), S_OK);
  std::memcpy(bytes.data(), mapped, bytes.size());
  buffer->Unmap(0, nullptr);
  return bytes;
}

// The matrix is three rows of four with the translation in the last column, and the cascade spans
// 0 to 1 in light space. Its centre is therefore the image of (0.5, 0.5, 0.5): 200 * 0.5 + 900 =
// 1000, 200 * 0.5 - 100 = 0 and 200 * 0.5 - 600 = -500.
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
  // Both size queries come before the first build, which lets one scratch buffer be sized for the
  // larger of the two. The checks below index this order: call 2 is the bottom level, call 3 the
  // top level, call 4 the view.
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
  // The cube's top level is sized for exactly one instance, unlike the city's, which is allocated
  // with room to grow.
  EXPECT_EQ(Width(scene.top_level()), RecordingDxr::ResultSize(1));
  EXPECT_EQ(buffers.structure_buffers, 2) << "bottom and top level in the acceleration-structure state";

  // The cube sits at the cascade's centre: (1000, 0, -500) +- 3.
  const std::vector<uint8_t> vertices = MappedBytes(scene.vertices());
  // Eight corners of three floats make 96 bytes: first the four at z = -503, then the four at z =
  // -497 in the same order. The indices below rely on this, since corner i + 4 lies opposite
  // corner i along z.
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
  // A D3D12 instance description is 64 bytes. It is copied into a local instead of being read
  // through a cast pointer, as the byte vector promises no suitable type or alignment.
  std::memcpy(&desc, instance.data(), 64);
  // The transform is the identity because the vertices are already in world space. Moving the cube
  // therefore needs new vertices and a new bottom level, not just a new instance transform.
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
  // Element 3 is the x translation, so the cascade's centre goes to x = 1049 and then 1051, while
  // the cube stays at 1000. The distance is measured from the cube that was built, not from the
  // previous call: the second step is only 2 units, yet it rebuilds.
  moved[3] += 49;
  ASSERT_TRUE(scene.Ensure(0.5, moved, &dxr, buffers, slot));
  // Still five calls: a kept cube is not built again, and its view is not written again while the
  // slot already shows it.
  EXPECT_EQ(dxr.calls.size(), 5u);
  moved[3] += 2;
  ASSERT_TRUE(scene.Ensure(0.5, moved, &dxr, buffers, slot));
  // A rebuild repeats the full sequence of two size queries, two builds and a view.
  EXPECT_EQ(dxr.calls.size(), 10u);
  // The replaced buffers are handed out here instead of being freed inside Ensure, because
  // commands recorded earlier may still use them on the GPU. Whoever takes them has to hold them
  // until that frame has finished.
  std::vector<ComPtr<ID3D12Resource>> released;
  buffers.TakeReleased(released);
  EXPECT_EQ(released.size(), 6u) << "the old cube's six buffers wait for their frame";
  EXPECT_FALSE(scene.Ensure(0.0, moved, &dxr, buffers, slot)) << "kx_rt_test_cube 0: no cube";
}

// The city's top level and the test cube share slot 32767: whichever was built or kept last is what it views.
TEST_F(RtSceneDeviceTest, SceneSlotFollowsTheSourceSwitch) {
  // One RtSceneSlot is passed to both sources. It remembers what the descriptor shows, which is
  // how each source notices that the other has taken the slot over in between.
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
  // The build is the last call, so the city writes its view before it builds. The view needs only
  // the buffer's address, which is fixed once the buffer exists.
  EXPECT_EQ(dxr.calls.back().kind, "build");
  EXPECT_EQ(Width(city.buffer()), 2 * RecordingDxr::ResultSize(3)) << "grown to twice the need";
  ASSERT_TRUE(cube.Ensure(0.5, light_to_world_, &dxr, buffers, slot));  // RT switched off, cube kept
  // Keeping the cube costs a single view and no build: its structure is still valid, but the slot
  // was showing the city.
  ASSERT_EQ(dxr.calls.back().kind, "view");
  EXPECT_EQ(dxr.calls.back().dest, cube_address);
  ASSERT_TRUE(city.Build(descs, dxr, buffers, slot));  // on again, same buffer
  const auto views = std::count_if(dxr.calls.begin(), dxr.calls.end(), [](auto& c) { return c.kind == "view"; });
  // One view for each change of source: cube built, city on, cube kept, city on again.
  EXPECT_EQ(views, 4);
  // Searched from the back because the last call of a city build is the build itself, not the
  // view.
  const auto last_view = std::find_if(dxr.calls.rbegin(), dxr.calls.rend(), [](auto& c) { return c.kind == "view"; });
  EXPECT_EQ(last_view->dest, city.buffer()->GetGPUVirtualAddress());
  // The sequence so far is kept as a baseline, so that the next check shows exactly what one more
  // city build adds. The size query and the build run every time, even when the buffer is large
  // enough and the slot is already right.
  std::vector<std::string> kinds = dxr.Kinds();
  ASSERT_TRUE(city.Build(descs, dxr, buffers, slot));
  kinds.insert(kinds.end(), {"prebuild", "build"});
  EXPECT_EQ(dxr.Kinds(), kinds) << "the same source and buffer is not viewed again";
}

TEST_F(RtSceneDeviceTest, DeviceWithoutDxrTakesTheNotAvailablePath) {
  ziv::graphics::test::LogLines logs;
  ID3D12GraphicsCommandList* raw_list = list.Get();
  EXPECT_EQ(QueryDxrCommands(device.Get(), raw_list, {}, 32), nullptr) << "vkd3d 1.2 has no ID3D12Device5";
  // Uses the RtDeviceBuffers class instead of the test's own VkdBuffers, so that creating it on a
  // device without DXR is covered too.
  RtDeviceBuffers buffers(device.Get(), raw_list);
  RtSceneSlot slot;
  RtTestScene scene;
  // A null command interface is a valid argument that means no DXR. Ensure then returns false,
  // leaves the scene not ready and logs a single line, which the comparison with a one-element
  // list below pins down.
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
  // The result tells whether the instance is alpha-tested, and the second argument becomes the
  // instance ID by which its record is found.
  EXPECT_FALSE(RtFillCityInstance(plain, 9, true, record, desc));
  EXPECT_EQ(desc.InstanceID, 9u);
  EXPECT_EQ(desc.InstanceMask, 2u) << "no texture: mask 2";
  EXPECT_EQ(desc.Flags, uint32_t(D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE));
  EXPECT_EQ(desc.AccelerationStructure, 0xABC000u);
  EXPECT_EQ(desc.Transform[2][3], 7.0f);
  // All bits set stands for no texture coordinates, and 0xFFFFFF in the record for no texture.
  // Zero could not mark either, since 0 is a usable vertex offset.
  EXPECT_EQ(record.first_texcoord_vertex, 0xFFFFFFFFu);
  EXPECT_EQ(record.colour_texture, 0xFFFFFFu);

  // Textured, with texture coordinates of the same interpolant and an alpha reference: alpha-tested.
  RtSceneInstance leaves = plain;
  // Several conditions have to hold together for the alpha test: a current texture, a material
  // interpolant equal to the mesh's (6 and 6), and an alpha reference. The texture coordinates
  // start at vertex 1000 and the record takes that offset over.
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
  // Forcing non-opaque makes the traversal report hits as candidates, so that a shader can test
  // the texture's alpha. Opaque triangles would be accepted without asking.
  EXPECT_EQ(desc.Flags, uint32_t(D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE |
                                 D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_NON_OPAQUE));
  EXPECT_EQ(record.colour_texture, 0x8123u);
  // The identity sits above the low byte, which holds the texture coordinate code: 0x42 and 5 give
  // 0x4205.
  EXPECT_EQ(record.colour_identity_code, (0x42u << 8) | 5u);
  EXPECT_EQ(record.flags, 0x1000u);
  EXPECT_EQ(record.palette_register[3], 0.5f);
  EXPECT_EQ(record.first_texcoord_vertex, 1000u);
  EXPECT_EQ(record.texcoord_transform[0], 2.0f);
  // A retired texture (generation no longer current) gives no texture and no alpha test.
  leaves.colour_current = false;
  // The same record and description are filled again on purpose: a field that the call did not
  // write would still hold the values of the textured case.
  EXPECT_FALSE(RtFillCityInstance(leaves, 10, true, record, desc));
  EXPECT_EQ(record.colour_texture, 0xFFFFFFu);
  EXPECT_EQ(desc.InstanceMask, 2u);
  // The palette block only where the second palette code is the mesh's texcoord source.
  RtSceneInstance building = plain;
  // Three codes are given, but only the first and third reach the record, as its low and second
  // byte: 0 and 3 give 0x300. The second, 5, is only compared with the mesh's texcoord source.
  building.material.flags = 0x400;
  building.material.palette_codes[0] = 0;
  building.material.palette_codes[1] = 5;
  building.material.palette_codes[2] = 3;
  building.texcoord_source = 5;
  RtFillCityInstance(building, 0, true, record, desc);
  EXPECT_EQ(record.flags, 0x400u);
  EXPECT_EQ(record.palette_codes, 3u << 8);
  EXPECT_EQ(record.palette_scale, 8.0f);
  // With no matching source the flag is dropped and the scale goes back to 0, although the
  // material still asks for the palette.
  building.texcoord_source = -1;
  RtFillCityInstance(building, 0, true, record, desc);
  EXPECT_EQ(record.flags, 0u);
  EXPECT_EQ(record.palette_scale, 0.0f);
}

// The arguments are the first swap, the last swap and the current one. How long an instance
// outlives its last sighting depends on how long it was seen: after runs of one or three swaps it
// stays for 3 more (12 + 3 = 15), after a run of 51 swaps for 900 more (60 + 900 = 960).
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
  // The table is flat with four floats for each colour, so this is the third component of entry 7.
  EXPECT_EQ(palette[7 * 4 + 2], 0.545f);
  EXPECT_EQ(palette[8 * 4], 0.0f);
  // The palette ends exactly at the end of the material buffer. A change to the table's size must
  // go together with the offset or the buffer size.
  EXPECT_EQ(kRtPaletteOffset + palette.size() * 4, kRtMaterialBufferBytes);
}

}  // namespace

namespace {

using namespace aerolith::native;

// Builds an unrotated instance at (x, 0, 0). The tests tell instances apart by x alone, which
// comes back as Transform[0][3] in the descriptions. `sources` is a bit mask; the tests use 1, 2,
// 4 and 8.
RtCityInstance Placement(uint64_t mesh, float x, uint8_t sources = 1) {
  RtCityInstance instance;
  instance.mesh_key = mesh;
  const float t[12] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
  std::memcpy(instance.transform, t, sizeof(t));
  instance.sources = sources;
  instance.vertex_shader = 0x5151;
  return instance;
}

TEST(RtCityScene, EvictionTimeline) {
  RtCityScene scene;
  scene.AddMesh(1, RtCityMesh{0x1000});
  // The mesh has to be added before its instances; an instance with an unknown mesh key is refused
  // and not stored.
  EXPECT_FALSE(scene.AddInstance(Placement(2, 0), nullptr, 10)) << "no such mesh";
  const RtCityInstance once = Placement(1, 10), short_run = Placement(1, 20), long_run = Placement(1, 30);
  scene.AddInstance(once, nullptr, 10);
  // Adding the same placement again only moves its last-seen swap forward, so the 55 accepted
  // calls leave three instances.
  for (int64_t swap = 10; swap <= 12; ++swap) scene.AddInstance(short_run, nullptr, swap);
  for (int64_t swap = 10; swap <= 60; ++swap) scene.AddInstance(long_run, nullptr, swap);
  ASSERT_EQ(scene.instances().size(), 3u);
  RtCityFrame frame;
  // Lists the x positions that a frame at the given swap would trace. They are sorted so that the
  // checks do not depend on the order of the scene's storage.
  auto visible = [&](int64_t swap) {
    frame.swap = swap;
    std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
    std::vector<RtInstanceMaterial> records;
    scene.BuildLists(frame, descs, records);
    std::vector<float> xs;
    for (const auto& d : descs) xs.push_back(d.Transform[0][3]);
    std::sort(xs.begin(), xs.end());
    return xs;
  };
  // At swap 14 the instance seen once is four swaps past its last sighting and goes. The short run
  // was last seen in swap 12, only two swaps earlier, so it passes this check.
  for (int64_t swap = 13; swap <= 14; ++swap) scene.Evict(swap);
  EXPECT_EQ(scene.instances().size(), 2u) << "seen only in swap 10: erased by the queue pass of swap 14";
  EXPECT_EQ(visible(15), (std::vector<float>{20, 30}));
  EXPECT_EQ(visible(16), (std::vector<float>{30})) << "seen in 10-12: left out from 16";
  // The short run is stale from swap 16 and no longer listed, but it stays stored, because it has
  // already had its one queue check. Being left out of the lists and being erased are separate
  // steps.
  for (int64_t swap = 15; swap < 32; ++swap) scene.Evict(swap);
  EXPECT_EQ(scene.instances().size(), 2u) << "the queue checks each instance once";
  scene.Evict(32);
  EXPECT_EQ(scene.instances().size(), 1u) << "erased by the sweep of swap 32";
  EXPECT_EQ(visible(960), (std::vector<float>{30}));
  EXPECT_EQ(visible(961), (std::vector<float>{})) << "seen in 10-60: left out from 961";
  // The mesh was last used in swap 60: kept through 1860, handed back on the first multiple of 32 after.
  EXPECT_TRUE(scene.Evict(1856).empty());
  const std::vector<RtCityMesh> evicted = scene.Evict(1888);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].structure, 0x1000u);
}

TEST(RtCityScene, ListsLeaveOutWhatTheFrameDoesNotTrace) {
  RtCityScene scene;
  scene.AddMesh(1, RtCityMesh{0x1000});
  scene.AddMesh(2, RtCityMesh{0});  // its structure was never built
  RtMaterial textured;
  textured.colour_texture = 0x40;
  textured.colour_generation = 3;
  // Each placement but the first probes one rule: source 4 can be excluded by mask, 4001 lies one
  // unit beyond the distance limit, source 8 is hidden on an A/B swap, and mesh 2 has no structure
  // to trace.
  scene.AddInstance(Placement(1, 0, 1), &textured, 5);
  scene.AddInstance(Placement(1, 100, 4), nullptr, 5);
  scene.AddInstance(Placement(1, 4001, 1), nullptr, 5);
  scene.AddInstance(Placement(1, 200, 8), nullptr, 5);
  scene.AddInstance(Placement(2, 300, 1), nullptr, 5);
  // The same draw again: one instance, refreshed.
  scene.AddInstance(Placement(1, 0, 1), nullptr, 5);
  // Placements that cannot be traced are still stored; BuildLists filters them anew for each
  // frame.
  EXPECT_EQ(scene.instances().size(), 5u);
  struct Case {
    const char* name;
    int32_t exclude;
    bool ab;
    std::vector<float> xs;
  } cases[] = {{"everything within 4000 units", 0, false, {0, 100, 200}},
               {"instanced copies excluded", 4, false, {0, 200}},
               {"A/B swap hides the full-scene-only geometry", 0, true, {0, 100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtCityFrame frame;
    frame.swap = 6;
    frame.exclude_sources = c.exclude;
    frame.ab_swap = c.ab;
    frame.hide_all = c.ab;
    // The callback agrees to hide everything, yet only the source 8 placement at x = 200
    // disappears in the A/B case, and nothing does in the other two. So the callback counts only
    // on an A/B swap and only for that kind of geometry.
    frame.ab_hides = [](uint64_t, const void*) { return true; };
    std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
    std::vector<RtInstanceMaterial> records;
    scene.BuildLists(frame, descs, records);
    std::vector<float> xs;
    for (size_t i = 0; i < descs.size(); ++i) {
      xs.push_back(descs[i].Transform[0][3]);
      // Instances that are filtered out must leave no gap: the ID is the index of the record, so
      // both lists have to grow in step.
      EXPECT_EQ(descs[i].InstanceID, i) << "each description names its record";
      EXPECT_EQ(descs[i].AccelerationStructure, 0x1000u);
      // The first placement's material is the mesh's too: the others, without one of their own, take it.
      EXPECT_EQ(records[i].colour_texture, 0x40u);
    }
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, c.xs);
  }
  // A retired texture (its generation moved on) is no longer in the record.
  RtCityFrame frame;
  frame.swap = 6;
  // The texture was added with generation 3 and only 4 passes here, so it is refused. The check is
  // made when the lists are built, not when the instance is added. With no callback set, as in the
  // cases above, the texture counts as current.
  frame.current = [](uint32_t, uint32_t generation, const void*) { return generation == 4; };
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  std::vector<RtInstanceMaterial> records;
  scene.BuildLists(frame, descs, records);
  for (const auto& r : records) EXPECT_EQ(r.colour_texture, 0xFFFFFFu);
}

// An alpha-tested instance is traced non-opaque with its alpha reference; the shadow caster pass's opaque copy of
// it (same transform) is left out as a hull.
TEST(RtCityScene, ShadowPassHullsOfAlphaTestedInstances) {
  RtCityScene scene;
  RtCityMesh leaves{0x1000};
  // The mesh supplies the interpolant and offset of its texture coordinates and the material the
  // interpolant it samples with. Both are 6, so the alpha test can be used.
  leaves.texcoord_interpolant = 6;
  leaves.texcoord_offset = 64;
  scene.AddMesh(1, leaves);
  scene.AddMesh(2, RtCityMesh{0x2000});
  RtMaterial m;
  m.colour_texture = 0x44;
  m.texcoord_interpolant = 6;
  m.alpha_reference = 0.5f;
  scene.AddInstance(Placement(1, 7, 1), &m, 5);
  // The caster has a mesh and structure of its own, so only the equal transform and its source bit
  // 2 link it to the leaves. Traced, its opaque triangles would block the light that the leaves'
  // alpha test lets through.
  RtCityInstance caster = Placement(2, 7, 2);
  scene.AddInstance(caster, nullptr, 5);
  RtCityFrame frame;
  frame.swap = 5;
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  std::vector<RtInstanceMaterial> records;
  scene.BuildLists(frame, descs, records);
  ASSERT_EQ(descs.size(), 1u);
  EXPECT_EQ(descs[0].AccelerationStructure, 0x1000u);
  EXPECT_TRUE(descs[0].Flags & D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_NON_OPAQUE);
  EXPECT_EQ(records[0].flags, 0x1000u);
  EXPECT_EQ(records[0].first_texcoord_vertex, 64u);
  EXPECT_EQ(scene.hulls(), 1u);
  // With alpha testing off both are traced, opaque.
  frame.alpha_test = false;
  // Emptied first, so that the count below is of this call alone.
  descs.clear();
  records.clear();
  scene.BuildLists(frame, descs, records);
  EXPECT_EQ(descs.size(), 2u);
  for (const auto& d : descs) EXPECT_FALSE(d.Flags & D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_NON_OPAQUE);
}

}  // namespace

namespace {

using namespace aerolith::native;

// `ab_vs` names a vertex shader in hexadecimal, so "ABC" matches 0xABC. The last argument limits
// hiding by vertex count: at 100 the draw of 30 vertices is hidden and the one of 3000 stays,
// while 0 sets no limit.
TEST(RtCharacters, AbSwapsHideNamedDraws) {
  RtCharacterDraw small, large, other;
  small.vertex_shader = large.vertex_shader = 0xABC;
  small.vertex_count = 30;
  large.vertex_count = 3000;
  other.vertex_shader = 0xDEF;
  other.vertex_count = 30;
  RtFrameSettings s;
  s.full_scene_hide_swap = 100;
  s.ab_vs = "ABC";
  const std::vector<RtCharacterDraw> draws = {small, large, other};
  EXPECT_EQ(RtCharacterHidden(draws, s, 100, 0), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(RtCharacterHidden(draws, s, 100, 100), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(RtCharacterHidden(draws, s, 101, 0), (std::vector<bool>{false, false, false})) << "not an A/B swap";
  s.ab_vs.clear();  // hiding the whole full scene leaves the characters in
  EXPECT_EQ(RtCharacterHidden(draws, s, 100, 0), (std::vector<bool>{false, false, false}));
}

TEST(RtCharacters, GeometryDescriptionsAndRecords) {
  RtCharacterDraw body, cape, hidden;
  // The draws share one buffer of 32-byte vertices, one after the other: the body fills 0 to 35,
  // the cape starts at 36, and the hidden draw at 36 + 27 = 63.
  body.offset = 0;
  body.vertex_count = 36;
  body.material_found = true;
  body.material.colour_texture = 0x77;
  body.material.colour_identity = 2;
  body.material.texcoord_interpolant = 4;
  cape.offset = 36 * 32;
  cape.vertex_count = 27;
  cape.has_transform = true;
  hidden.offset = 63 * 32;
  hidden.vertex_count = 9;
  const auto geometry = RtCharacterGeometry({body, cape, hidden}, 0x10000, 0x9000, {false, false, true});
  ASSERT_EQ(geometry.size(), 3u);
  // The position starts 16 bytes into each vertex, so every start address is shifted by 16 while
  // the stride stays 32.
  EXPECT_EQ(geometry[0].Triangles.VertexBuffer.StartAddress, 0x10000u + 16);
  EXPECT_EQ(geometry[0].Triangles.VertexBuffer.StrideInBytes, 32u);
  EXPECT_EQ(geometry[0].Triangles.VertexCount, 36u);
  EXPECT_EQ(geometry[0].Triangles.Transform3x4, 0u);
  EXPECT_EQ(geometry[0].Triangles.IndexFormat, DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(geometry[1].Triangles.VertexBuffer.StartAddress, 0x10000u + 36 * 32 + 16);
  EXPECT_EQ(geometry[1].Triangles.Transform3x4, 0x9000u) << "the first uploaded transform";
  // A hidden draw keeps its entry with no vertices instead of being removed. Removing it would
  // shift the geometry index of the draws after it, and with that the records they find.
  EXPECT_EQ(geometry[2].Triangles.VertexCount, 0u) << "left out on the A/B swap";

  // The cape's rows take a record holding camera - position to the light-space position.
  const float light[12] = {2, 0, 1, 5, 0, 3, 0, -1, 1, 1, 1, 0};
  const float camera[3] = {10, 20, 30}, position[3] = {4, 5, 6};
  float t[12];
  // As the record holds camera - position, the position is camera - record, so the light matrix's
  // 3x3 part has to be negated and the camera folded into the translation. Row 0: 2 * 4 + 1 * 6 +
  // 5 = 19 directly, and 55 - (2 * 6 + 1 * 24) = 19 from the record (6, 15, 24).
  RtCapeTransform(light, camera, t);
  for (int r = 0; r < 3; ++r) {
    float record[3] = {camera[0] - position[0], camera[1] - position[1], camera[2] - position[2]};
    const float got = t[r * 4] * record[0] + t[r * 4 + 1] * record[1] + t[r * 4 + 2] * record[2] + t[r * 4 + 3];
    const float want = light[r * 4] * position[0] + light[r * 4 + 1] * position[1] + light[r * 4 + 2] * position[2] +
                       light[r * 4 + 3];
    EXPECT_FLOAT_EQ(got, want) << r;
  }

  // Two entries in each list stand for city instances already there, which shows that the
  // characters are appended and numbered after them.
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs(2);
  std::vector<RtInstanceMaterial> records(2);
  const float placement[12] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3};
  RtAppendCharacters({body, cape}, placement, 0xC000, nullptr, nullptr, descs, records);
  ASSERT_EQ(descs.size(), 3u);
  // Both draws are geometries of one structure, so they share one description but get a record
  // each. Adding the geometry index to the instance ID finds them: the body at 2, the cape at 3.
  EXPECT_EQ(descs[2].InstanceID, 2u) << "its first record's index";
  EXPECT_EQ(descs[2].InstanceMask, 1u);
  EXPECT_EQ(descs[2].AccelerationStructure, 0xC000u);
  EXPECT_EQ(descs[2].Transform[1][3], 2.0f);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].flags, 0x800u);
  EXPECT_EQ(records[2].colour_texture, 0x77u);
  EXPECT_EQ(records[2].colour_identity_code, 2u << 8);
  EXPECT_EQ(records[2].first_texcoord_vertex, 0u);
  EXPECT_EQ(records[3].flags, 0u) << "no material found";
  EXPECT_EQ(records[3].first_texcoord_vertex, 0xFFFFFFFFu);
}

}  // namespace

namespace {

using namespace aerolith::native;

// The lists are walked on every other swap: an odd swap right after a build takes that build's lists again.
TEST(RtCityScene, OddSwapsAfterABuildReuseItsLists) {
  RtCityScene scene;
  scene.AddMesh(1, RtCityMesh{0x1000});
  std::vector<RtCityInstance> placed;
  auto place = [&](float x, int64_t swap) {
    RtCityInstance instance;
    instance.mesh_key = 1;
    instance.transform[0] = instance.transform[5] = instance.transform[10] = 1.0f;
    instance.transform[3] = x;
    instance.sources = 1;
    placed.push_back(instance);
    scene.AddInstance(instance, nullptr, swap);
  };
  // Each swap draws what was placed so far (refreshing it), then builds or reuses the lists.
  auto lists = [&](int64_t swap, bool ab) {
    // Without this refresh the older placements would go stale over the gaps between the swaps
    // tested here, and the counts would mix staleness with reuse.
    for (const RtCityInstance& p : placed) scene.AddInstance(p, nullptr, swap);
    RtCityFrame frame;
    frame.swap = swap;
    frame.ab_swap = ab;
    std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
    std::vector<RtInstanceMaterial> records;
    // FrameLists decides between building and reusing. The vectors are new for each call, so a
    // reused result has to be filled in from lists the scene has kept.
    scene.FrameLists(frame, descs, records);
    EXPECT_EQ(descs.size(), records.size());
    return descs.size();
  };
  place(0, 10);
  EXPECT_EQ(lists(10, false), 1u);
  place(50, 11);
  // Two instances are placed by now, but swap 11 is odd and follows the build of swap 10, so the
  // new one has to wait for swap 12.
  EXPECT_EQ(lists(11, false), 1u) << "reused";
  EXPECT_EQ(lists(12, false), 2u);
  place(90, 13);
  EXPECT_EQ(lists(13, true), 3u) << "built again on an A/B swap";
  // Swap 14 never ran, so the last build, that of swap 13, is two swaps old and may not be reused
  // even though 15 is odd.
  EXPECT_EQ(lists(15, false), 3u) << "not right after a build: built";
  place(130, 16);
  EXPECT_EQ(lists(16, false), 4u);
  place(170, 17);
  // Five are placed but four listed, those of swap 16. This also shows that the builds on odd
  // swaps before have not shifted the rhythm.
  EXPECT_EQ(lists(17, false), 4u);
  place(210, 31);
  EXPECT_EQ(lists(31, false), 6u) << "swap 30 built nothing";
}

}  // namespace
