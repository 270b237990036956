// The per-frame ray-tracing constants: the block's words per option, debug and A/B case, the re-upload rule within
// a swap, the per-swap scene work, and the block as the device's constants buffer holds it after the copy.
#include "native_renderer/native_rt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/rt_device.h"
#include "recording_dxr.h"

namespace {

using namespace aerolith::native;

// A shadow receiver that also names the camera: camera in c16..c18 .w, light rows in c19..c21.
constexpr uint64_t kReceiver = 0x019F34AB2939340Dull;

// Blocks are compared as raw words, so expected floats are turned into their bit patterns. This
// makes the comparison exact and tells -0.0 from 0.0.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// A full set of 256 four-float vertex constants, zero except for what the receiver reads. The rows
// map x to 0.5x + 0.25, y to 0.5y + 0.5 and z to 0.25z + 0.75.
struct Constants {
  float c[256 * 4] = {};
  Constants() {
    const float rows[12] = {0.5f, 0, 0, 0.25f, 0, 0.5f, 0, 0.5f, 0, 0, 0.25f, 0.75f};
    std::memcpy(&c[19 * 4], rows, sizeof(rows));
    c[16 * 4 + 3] = 10.0f;
    c[17 * 4 + 3] = 20.0f;
    c[18 * 4 + 3] = 30.0f;
  }
};

// The block of the receiver above: its inverse is exact in floats (scale and translate).
RtFrameConstants ExpectedBase() {
  // Value-initialised, so a word not set below is expected to be exactly zero, and a stray write
  // by the update fails the comparison.
  RtFrameConstants w{};
  // Each row solves one light equation for the world axis: l = 0.5x + 0.25 gives x = 2l - 0.5, l =
  // 0.5y + 0.5 gives y = 2l - 1, and l = 0.25z + 0.75 gives z = 4l - 3.
  const float inverse[12] = {2, 0, 0, -0.5f, 0, 2, 0, -1, 0, 0, 4, -3};
  for (int i = 0; i < 12; ++i) w[i] = Bits(inverse[i]);
  // Words 12 to 14 equal the inverse's third column (0, 0, 4) scaled to length one and negated.
  // The zeros therefore carry a minus sign, which the bitwise comparison requires.
  w[12] = Bits(-0.0f);
  w[13] = Bits(-0.0f);
  w[14] = Bits(-1.0f);
  w[17] = 1;
  w[19] = Bits(0.5f);
  w[21] = 8;
  // The tangent of half of 0.53 degrees, about 0.0046. It is computed in double and narrowed once
  // at the end; a different order of rounding could change the last bit and fail the test.
  w[22] = Bits(float(std::tan(0.53 * 0.5 * 3.14159265358979 / 180.0)));
  w[25] = Bits(0.15f);
  w[37] = Bits(10.0f);
  w[38] = Bits(20.0f);
  w[39] = Bits(30.0f);
  return w;
}

// Stands in for the device: it keeps each uploaded block and the order of the scene calls, and
// answers the readiness questions from plain fields that a test sets beforehand.
class FakeHost : public RtFrameHost {
 public:
  bool EnsureRtFrameConstants() override { return true; }
  bool UploadRtFrameConstants(const RtFrameConstants& block) override {
    // Counts down the uploads that are to fail. A failed block is not stored, so blocks.size() is
    // the number of successful uploads.
    if (fail_uploads > 0) {
      --fail_uploads;
      return false;
    }
    blocks.push_back(block);
    return true;
  }
  bool RtBuildSkinnedBlas() override {
    calls.push_back("skinned");
    return true;
  }
  bool RtBuildCityTlas(const float centre[3]) override {
    calls.push_back("city");
    std::memcpy(last_centre, centre, 12);
    // The same flag answers here and in CitySceneReady, so a test can have the build requested and
    // still see the scene reported as not ready.
    return city_ready;
  }
  bool EnsureRtScene(const float*) override {
    calls.push_back("test scene");
    return true;
  }
  bool CitySceneReady() const override { return city_ready; }
  bool TestSceneReady() const override { return false; }
  uint32_t CharacterBuffer() const override { return 1; }
  const float* PaletteParameters() const override { return palette; }

  int fail_uploads = 0;
  bool city_ready = true;
  float palette[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float last_centre[3] = {};
  std::vector<RtFrameConstants> blocks;
  std::vector<std::string> calls;
};

// Each case runs one update and compares all 64 words with the base block plus that case's listed
// differences, so a setting that leaks into another word is caught as well.
TEST(RtFrameConstants, WordsPerOptionsAndSettings) {
  struct Case {
    const char* name;
    RtFrameOptions options;
    // A plain function pointer, which works because the lambdas in the table capture nothing. It
    // edits a default RtFrameSettings, so a row names only what it changes.
    void (*settings)(RtFrameSettings&);
    uint64_t swap;
    std::vector<std::pair<int, uint32_t>> words;  // differences from the base block
  };
  const RtFrameOptions none;
  RtFrameOptions dxr_shadows;
  dxr_shadows.dxr = true;
  dxr_shadows.rt_shadows = 1;
  // Copied from dxr_shadows to keep dxr set; the shadow option is then cleared so that only
  // reflections are requested.
  RtFrameOptions dxr_reflections = dxr_shadows;
  dxr_reflections.rt_shadows = 0;
  dxr_reflections.rt_reflections = 1;
  RtFrameOptions high = none;
  high.shadow_softness = 2;
  RtFrameOptions sink = dxr_shadows;
  sink.packet_sink = true;
  const std::vector<Case> cases = {
      {"defaults, no DXR", none, [](RtFrameSettings&) {}, 5, {}},
      {"RT shadows replace the cascades", dxr_shadows, [](RtFrameSettings&) {}, 5, {{20, 1}}},
      {"shadows kept with debug mode 5, not 2", dxr_shadows, [](RtFrameSettings& s) { s.shadow_debug = 5; }, 5,
       {{16, 5}, {20, 1}}},
      {"debug mode 2 turns the traced shadow off", dxr_shadows, [](RtFrameSettings& s) { s.shadow_debug = 2; }, 5,
       {{16, 2}}},
      {"cascades only", dxr_shadows, [](RtFrameSettings& s) { s.shadows_replace = false; }, 5, {}},
      {"reflections with debug mode 7", dxr_reflections, [](RtFrameSettings& s) { s.shadow_debug = 7; }, 5,
       {{16, 7}, {23, 1}}},
      {"reflection detail", dxr_reflections, [](RtFrameSettings& s) { s.reflection_detail = true; }, 5,
       {{23, 1}, {24, 1}}},
      {"A/B hide swap: no detail, bump 1", dxr_reflections,
       [](RtFrameSettings& s) {
         s.reflection_detail = true;
         // Equal to the swap this case runs at, so the hide swap is in effect: word 24 stays 0
         // although detail is on, and word 25 becomes 1.0 instead of 0.15.
         s.full_scene_hide_swap = 5;
       },
       5, {{23, 1}, {25, Bits(1.0f)}}},
      {"4 rays Low", none, [](RtFrameSettings& s) { s.shadow_rays = 4; }, 5, {{21, 4}}},
      {"4 rays High, doubled sun", high, [](RtFrameSettings& s) { s.shadow_rays = 4; }, 5,
       {{21, 16}, {22, Bits(float(std::tan(0.53 * 2.0 * 0.5 * 3.14159265358979 / 180.0)))}}},
      {"24 rays Low", none, [](RtFrameSettings& s) { s.shadow_rays = 24; }, 5, {{21, 8}}},
      {"24 rays High", high, [](RtFrameSettings& s) { s.shadow_rays = 24; }, 5,
       {{21, 24}, {22, Bits(float(std::tan(0.53 * 2.0 * 0.5 * 3.14159265358979 / 180.0)))}}},
      {"bias", none, [](RtFrameSettings& s) { s.shadow_bias = 2.0; }, 5, {{19, Bits(2.0f)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtFrameSettings settings;
    c.settings(settings);
    // Host and update are new for each case. Nearly all cases use the same swap and rows, so a
    // shared update object would hold back the later uploads as unchanged.
    FakeHost host;
    // Keeps word 18 at zero, as in the base block, for the cases with DXR on; the tests further
    // down cover the ready value of 1.
    host.city_ready = false;
    RtFrameUpdate update;
    Constants constants;
    update.Update({kReceiver, constants.c}, c.options, settings, c.swap, host);
    ASSERT_EQ(host.blocks.size(), 1u);
    RtFrameConstants expected = ExpectedBase();
    // Words 28 to 35 carry the host's eight palette parameters, and word 36 equals the 1 that
    // CharacterBuffer returns. The device test has no such values and compares with the bare base
    // block.
    for (int i = 0; i < 8; ++i) expected[28 + i] = Bits(host.palette[i]);
    expected[36] = 1;
    // Applied last so that a case can override the words set just above as well as those of the
    // base block.
    for (auto [word, value] : c.words) expected[word] = value;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(host.blocks[0][i], expected[i]) << "word " << i;
  }
  // With a Vulkan packet sink the frame update does nothing at all.
  FakeHost host;
  RtFrameUpdate update;
  Constants constants;
  update.Update({kReceiver, constants.c}, sink, RtFrameSettings{}, 5, host);
  EXPECT_TRUE(host.blocks.empty());
  EXPECT_TRUE(host.calls.empty());
}

// Two rules with different scopes: scene work runs once for each swap, while the block may be
// uploaded again within a swap when the light rows have moved.
TEST(RtFrameUpdate, SceneWorkOncePerSwapAndReuploadOnlyOnChange) {
  RtFrameOptions options;
  options.dxr = true;
  options.rt_shadows = 1;
  FakeHost host;
  RtFrameUpdate update;
  Constants constants;
  const RtFrameSettings settings;
  update.Update({kReceiver, constants.c}, options, settings, 7, host);
  update.Update({kReceiver, constants.c}, options, settings, 7, host);
  EXPECT_EQ(host.blocks.size(), 1u) << "identical rows upload once";
  EXPECT_EQ(host.calls, (std::vector<std::string>{"skinned", "city"}));
  // The cascade centre: the inverse applied to (0.5, 0.5, 0.5).
  EXPECT_FLOAT_EQ(host.last_centre[0], 0.5f);
  // y = 2 * 0.5 - 1 = 0, just as x = 2 * 0.5 - 0.5 = 0.5 and z = 4 * 0.5 - 3 = -1.
  EXPECT_FLOAT_EQ(host.last_centre[1], 0.0f);
  EXPECT_FLOAT_EQ(host.last_centre[2], -1.0f);
  // Moves one element from 0.5 to about 0.50011, just over the threshold, so a coarser comparison
  // would miss it.
  constants.c[19 * 4] += 0.00011f;
  update.Update({kReceiver, constants.c}, options, settings, 7, host);
  EXPECT_EQ(host.blocks.size(), 2u) << "a change above 0.0001 uploads again";
  EXPECT_EQ(host.calls.size(), 2u) << "without rebuilding the scene";
  // Counts swaps, not updates: three updates ran in swap 7 and one ready frame is counted.
  EXPECT_EQ(update.ready_frames(), 1u);
  update.Update({kReceiver, constants.c}, options, settings, 8, host);
  EXPECT_EQ(host.calls.size(), 4u);
  EXPECT_EQ(update.ready_frames(), 2u);
  EXPECT_EQ(update.last_ready_swap(), 8);

  // Neither option requested: the first update of a swap builds the test scene instead.
  options.rt_shadows = 0;
  update.Update({kReceiver, constants.c}, options, settings, 9, host);
  EXPECT_EQ(host.calls.back(), "test scene");
  // The city flag of the host is still true here, so the zero shows that readiness is taken from
  // the test scene when that is the scene in use.
  EXPECT_EQ(host.blocks.back()[18], 0u) << "the test scene is not ready";
}

// The mark that a swap's scene work is done must not depend on the upload: the first update builds
// and fails to upload, and the second uploads without building.
TEST(RtFrameUpdate, FailedUploadDoesNotRepeatTheFramesSceneWork) {
  RtFrameOptions options;
  options.dxr = true;
  options.rt_shadows = 1;
  FakeHost host;
  host.fail_uploads = 1;
  RtFrameUpdate update;
  Constants constants;
  const RtFrameSettings settings;
  update.Update({kReceiver, constants.c}, options, settings, 3, host);
  EXPECT_TRUE(host.blocks.empty());
  update.Update({kReceiver, constants.c}, options, settings, 3, host);
  // A second character build would find this frame's captures already swapped away.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"skinned", "city"}));
  ASSERT_EQ(host.blocks.size(), 1u) << "the next draw uploads the frame's block";
  EXPECT_EQ(host.blocks[0][18], 1u);
  EXPECT_EQ(update.ready_frames(), 1u);
}

TEST(RtFrameUpdate, CameraAndUnlistedShaders) {
  FakeHost host;
  RtFrameUpdate update;
  Constants constants;
  const RtFrameSettings settings;
  // Camera-only shader (register 5): the camera moves, nothing is uploaded.
  constants.c[5 * 4 + 3] = 1.0f;
  constants.c[6 * 4 + 3] = 2.0f;
  constants.c[7 * 4 + 3] = 3.0f;
  // The empty options leave DXR off. The camera is taken all the same, so it does not depend on
  // ray tracing being enabled.
  update.Update({0x008A68F78E2E3502ull, constants.c}, {}, settings, 1, host);
  EXPECT_TRUE(update.camera_valid());
  EXPECT_EQ(update.camera()[2], 3.0f);
  EXPECT_TRUE(host.blocks.empty());
  // A non-finite camera keeps the old one.
  constants.c[6 * 4 + 3] = INFINITY;
  update.Update({0x008A68F78E2E3502ull, constants.c}, {}, settings, 1, host);
  EXPECT_EQ(update.camera()[1], 2.0f);
  // A singular cascade uploads nothing.
  Constants singular;
  // Clears 48 bytes, which are the twelve floats of c19 to c21. A zero matrix has no inverse, so
  // there is no light-to-world block to write.
  std::memset(&singular.c[19 * 4], 0, 48);
  update.Update({kReceiver, singular.c}, {}, settings, 2, host);
  EXPECT_TRUE(host.blocks.empty());
}

TEST(RtDebugModes, ListsCyclesAndAbSwaps) {
  // Text without a number gives a list holding mode 0 rather than an empty list, so a cycle
  // through it still has an entry.
  EXPECT_EQ(RtDebugModeList("x"), std::vector<int32_t>{0});
  EXPECT_EQ(RtDebugModeList("1, 7"), (std::vector<int32_t>{1, 7}));
  RtFrameSettings s;
  s.debug_cycle = 60;
  // Each mode lasts 60 swaps, and the values on both sides of a boundary are checked. At swap 180
  // the index 180 / 60 = 3 wraps round to the first of the three modes.
  for (auto [swap, mode] : std::vector<std::pair<uint64_t, int>>{{0, 0}, {59, 0}, {60, 2}, {119, 2}, {120, 4},
                                                                  {179, 4}, {180, 0}}) {
    EXPECT_EQ(RtDebugMode(s, swap), mode) << swap;
  }
  s.full_scene_hide_swap = 100;
  s.ab_period = 50;
  // A/B swaps are the start plus whole periods: 100, 150 and 200 qualify, 99 lies before the start
  // and 125 falls between two.
  for (uint64_t swap : {100, 150, 200}) EXPECT_TRUE(RtIsAbSwap(s, swap)) << swap;
  for (uint64_t swap : {99, 125}) EXPECT_FALSE(RtIsAbSwap(s, swap)) << swap;
  // The list is read as hexadecimal, since "12" matches 0x12. With a list set, swap 100 no longer
  // counts as a hide swap, and only the listed vertex shaders are hidden on it.
  s.ab_vs = "ABC,12";
  EXPECT_FALSE(RtIsAbHideSwap(s, 100));
  EXPECT_TRUE(RtAbHidesVertexShader(s, 100, 0x12));
  EXPECT_FALSE(RtAbHidesVertexShader(s, 100, 0x13));
  EXPECT_FALSE(RtAbHidesVertexShader(s, 101, 0x12));
}

// The program's device path: the constants buffer made, viewed and written on the real device without DXR,
// checked byte for byte after the copy; the buffer ends in the shader-resource state.
class RtFrameDeviceTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = 32768;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap_)), S_OK);
    heap_->GetCPUDescriptorHandleForHeapStart(&heap_start_);
    // Direct3D 12 requires an upload-heap buffer to be created in the GENERIC_READ state and to
    // stay in it.
    upload_ = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, kUploadBytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    ASSERT_EQ(upload_->Map(0, nullptr, reinterpret_cast<void**>(&mapped_)), S_OK);
    // A bump allocator over the mapped buffer. It rounds the position up to the alignment, so 257
    // with alignment 256 becomes 512, and refuses what no longer fits. Space is never given back
    // within a test, which lets the tests read used_ as a total.
    allocator_ = [this](uint64_t size, uint64_t alignment, UploadAllocation& out) {
      used_ = (used_ + alignment - 1) / alignment * alignment;
      if (used_ + size > kUploadBytes) return false;
      out.cpu = mapped_ + used_;
      out.gpu = upload_->GetGPUVirtualAddress() + used_;
      out.resource = upload_.Get();
      out.offset = used_;
      used_ += size;
      return true;
    };
  }
  // The fixture's own resources are released before the base class tears down what they were
  // created from.
  void TearDown() override {
    upload_.Reset();
    heap_.Reset();
    D3D12DeviceTest::TearDown();
  }
  uint32_t DescriptorSize() const {
    return device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  static constexpr uint64_t kUploadBytes = 1 << 20;
  ziv::test::ComPtr<ID3D12DescriptorHeap> heap_;
  D3D12_CPU_DESCRIPTOR_HANDLE heap_start_{};
  ziv::test::ComPtr<ID3D12Resource> upload_;
  uint8_t* mapped_ = nullptr;
  uint64_t used_ = 0;
  RtUploadAllocator allocator_;
};

TEST_F(RtFrameDeviceTest, BlockReachesTheConstantsBuffer) {
  uint64_t& used = used_;
  RtDeviceFrameHost host(device.Get(), list.Get(), heap_start_, DescriptorSize(), allocator_, nullptr);
  RtFrameUpdate update;
  Constants constants;
  update.Update({kReceiver, constants.c}, {}, RtFrameSettings{}, 4, host);
  ASSERT_NE(host.constants().buffer(), nullptr);
  EXPECT_EQ(host.constants().state(),
            D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // Until here the copy is only recorded in the command list; the constants buffer holds the block
  // once the list has run.
  ExecuteAndWait();
  const std::vector<uint8_t> bytes = ReadBuffer(host.constants().buffer(), host.constants().state());
  // No scene and no captured draws exist here, so the words for readiness, palette and character
  // buffer must be zero, as the base block has them.
  RtFrameConstants expected = ExpectedBase();
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), 256), 0);
  EXPECT_EQ(used, 512u) << "one zero fill and one block";
}

// RT active with the DXR calls on the recording double: the frame's first update builds the city from the
// captured instances; the material records and the palette reach the material buffer, the instance
// descriptions the top level's input, and the block reports the city scene ready.
TEST_F(RtFrameDeviceTest, FirstUpdateBuildsTheCityFromTheCapturedInstances) {
  aerolith::native::testing::RecordingDxr dxr;
  aerolith::native::testing::VkdBuffers buffers(device.Get(), list.Get());
  RtDeviceFrameHost host(device.Get(), list.Get(), heap_start_, DescriptorSize(), allocator_, &dxr, &buffers);
  RtCityMesh mesh{0xABCD00};
  host.city().AddMesh(7, mesh);
  RtMaterial textured;
  textured.colour_texture = 0x123;
  textured.colour_identity = 5;
  // Three copies of mesh 7 that differ only in their x translation; the lists below must hold
  // three separate records.
  for (float x : {0.0f, 40.0f, 80.0f}) {
    RtCityInstance instance;
    instance.mesh_key = 7;
    const float t[12] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
    std::memcpy(instance.transform, t, sizeof(t));
    instance.sources = 1;
    host.city().AddInstance(instance, &textured, 20);
  }
  // The instances, the city frame and the update all name swap 20, so the build sees them as
  // belonging to the current frame.
  host.city_frame().swap = 20;
  RtFrameOptions options;
  options.dxr = true;
  options.rt_shadows = 1;
  RtFrameUpdate update;
  Constants constants;
  update.Update({kReceiver, constants.c}, options, RtFrameSettings{}, 20, host);
  ExecuteAndWait();

  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  std::vector<RtInstanceMaterial> records;
  // Works on a copy of the host's frame. The lists are built a second time to get the expected
  // bytes, without touching the state the update left behind.
  RtCityFrame frame = host.city_frame();
  host.city().BuildLists(frame, descs, records);
  ASSERT_EQ(records.size(), 3u);
  const std::vector<uint8_t> bytes = ReadBuffer(host.materials().buffer(), host.materials().state());
  ASSERT_EQ(bytes.size(), kRtMaterialBufferBytes);
  // Three records of 128 bytes from the start of the buffer; the palette table sits in the same
  // buffer at its own offset.
  EXPECT_EQ(std::memcmp(bytes.data(), records.data(), 3 * 128), 0);
  const auto palette = RtPaletteTable();
  EXPECT_EQ(std::memcmp(bytes.data() + kRtPaletteOffset, palette.data(), 2048), 0);

  // The order matters as well as the set: the size query comes first, the scene view is written
  // next, and the build is recorded last.
  ASSERT_EQ(dxr.Kinds(), (std::vector<std::string>{"prebuild", "view", "build"}));
  EXPECT_EQ(dxr.calls[0].descs, 3u);
  EXPECT_EQ(dxr.calls[1].slot, kRtSlotScene);
  ID3D12Resource* input = host.city_top_level().instances();
  ASSERT_NE(input, nullptr);
  // Ties the recorded build to the very buffer whose contents are compared next, so correct bytes
  // in an unused buffer would not pass.
  EXPECT_EQ(dxr.calls[2].instances, input->GetGPUVirtualAddress());
  void* mapped = nullptr;
  ASSERT_EQ(input->Map(0, nullptr, &mapped), S_OK);
  EXPECT_EQ(std::memcmp(mapped, descs.data(), 3 * 64), 0);
  input->Unmap(0, nullptr);
  EXPECT_TRUE(host.CitySceneReady());
  const std::vector<uint8_t> block = ReadBuffer(host.constants().buffer(), host.constants().state());
  uint32_t ready = 0;
  // Word 18 of the block, at byte 72, is the flag for a ready scene.
  std::memcpy(&ready, block.data() + 18 * 4, 4);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(update.ready_frames(), 1u);
}

}  // namespace
