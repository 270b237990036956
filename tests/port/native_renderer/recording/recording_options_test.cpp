/*
 * Checks how the process-wide settings resolve into what the recording path runs with: the
 * start-up options of each backend, the use of a worker, the texture slot mask and the shader file
 * names. A test writes the FLAGS variables directly, calls the resolving function and compares its
 * answer, so a flag has to be set before the call it should affect. The fixture undoes those
 * writes, and environment switches come from a map in this file rather than from the real
 * environment.
 */
#include "native_renderer/recording/recording_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "native_renderer/native_renderer_settings.h"

namespace {

using aerolith::native::RecordingBackend;

// Puts the settings these rules read back to their defaults after each test.
class RecordingOptionsTest : public ::testing::Test {
 protected:
  // A flag that a test here writes needs a line in this list, or its value leaks into the next
  // test of the same process.
  void TearDown() override {
    FLAGS_kx_native_cpu_bundle = true;
    FLAGS_kx_native_pm4_bounded_reads = true;
    FLAGS_kx_native_shared_staging = true;
    FLAGS_kx_native_resolve_identity_cache = true;
    FLAGS_kx_native_buffer_srv_cache = 4096;
    FLAGS_kx_native_worker = true;
    FLAGS_kx_native_pm4_mirror = saved_mirror_;
    FLAGS_kx_native_ring_constants = saved_ring_constants_;
    FLAGS_kx_native_used_texture_mask = saved_mask_;
    FLAGS_kx_native_texture_watch = true;
    FLAGS_kx_native_packet_check = false;
    FLAGS_kx_native_debug_texture_format = -1;
    FLAGS_kx_native_shader_dir_storage_().clear();
    FLAGS_kx_native_dump_texture_addr_storage_().clear();
  }
  // Initialised when the fixture is constructed, which GoogleTest does afresh for each test before
  // its body runs, so these hold the values from before the test's writes.
  const bool saved_mirror_ = FLAGS_kx_native_pm4_mirror;
  const bool saved_ring_constants_ = FLAGS_kx_native_ring_constants;
  const bool saved_mask_ = FLAGS_kx_native_used_texture_mask;
};

// The capacity is held to 0..8192, and the bundle lifts it to at least 4096. So -5 gives 0 and
// 100000 gives 8192, while under the bundle 100 becomes 4096 and 6000 stays 6000.
TEST_F(RecordingOptionsTest, BufferSrvCacheCapacityIsClampedAndRaisedByTheBundle) {
  struct Case {
    int32_t setting;
    bool bundle;
    int32_t capacity;
  };
  const Case cases[] = {
      {4096, false, 4096}, {100000, false, 8192}, {8192, false, 8192}, {1, false, 1},  {0, false, 0},
      {-5, false, 0},      {100, true, 4096},     {0, true, 4096},     {6000, true, 6000}, {100000, true, 8192},
  };
  for (const auto& c : cases) {
    FLAGS_kx_native_buffer_srv_cache = c.setting;
    FLAGS_kx_native_cpu_bundle = c.bundle;
    EXPECT_EQ(ResolveInitialisationOptions(RecordingBackend::kD3D12).buffer_srv_cache_capacity, c.capacity)
        << c.setting << " bundle " << c.bundle;
    // On the Vulkan path the capacity is 0 for each row, even those where the bundle would raise
    // it.
    EXPECT_EQ(ResolveInitialisationOptions(RecordingBackend::kVulkanPackets).buffer_srv_cache_capacity, 0);
  }
}

TEST_F(RecordingOptionsTest, TheBundleSwitchesOnEachD3D12OptionButNoneOnTheVulkanPath) {
  FLAGS_kx_native_pm4_bounded_reads = false;
  FLAGS_kx_native_shared_staging = false;
  FLAGS_kx_native_resolve_identity_cache = false;
  // The bundle has to be off here, since it would switch the options on whatever their own flags
  // say.
  FLAGS_kx_native_cpu_bundle = false;
  auto off = ResolveInitialisationOptions(RecordingBackend::kD3D12);
  EXPECT_FALSE(off.pm4_bounded_reads || off.shared_staging || off.resolve_identity_cache ||
               off.verified_texture_tracking);

  FLAGS_kx_native_shared_staging = true;
  auto own = ResolveInitialisationOptions(RecordingBackend::kD3D12);
  EXPECT_TRUE(own.shared_staging);
  // One flag brings in its own option alone; verified texture tracking stays off until the bundle
  // is set.
  EXPECT_FALSE(own.pm4_bounded_reads || own.resolve_identity_cache || own.verified_texture_tracking);

  FLAGS_kx_native_cpu_bundle = true;
  auto bundle = ResolveInitialisationOptions(RecordingBackend::kD3D12);
  EXPECT_TRUE(bundle.pm4_bounded_reads && bundle.shared_staging && bundle.resolve_identity_cache &&
              bundle.verified_texture_tracking);

  // The bundle and the shared staging flag are still on at this point, so the backend alone
  // accounts for these options being off.
  auto vulkan = ResolveInitialisationOptions(RecordingBackend::kVulkanPackets);
  EXPECT_FALSE(vulkan.pm4_bounded_reads || vulkan.shared_staging || vulkan.resolve_identity_cache ||
               vulkan.verified_texture_tracking);
}

TEST_F(RecordingOptionsTest, WorkerNeedsTheMirrorExceptOnTheVulkanPath) {
  for (bool worker : {false, true}) {
    for (bool mirror : {false, true}) {
      FLAGS_kx_native_worker = worker;
      FLAGS_kx_native_pm4_mirror = mirror;
      // Of the four combinations only worker and mirror both on gives a D3D12 worker.
      EXPECT_EQ(UseRecordingWorker(RecordingBackend::kD3D12), worker && mirror);
      EXPECT_TRUE(UseRecordingWorker(RecordingBackend::kVulkanPackets));
      // With the flag on, the ring constants still take effect only while the mirror is off.
      FLAGS_kx_native_ring_constants = true;
      EXPECT_EQ(aerolith::native::RingConstantsEffective(), !mirror);
    }
  }
  FLAGS_kx_native_texture_watch = true;
  EXPECT_EQ(aerolith::native::TextureWatchTableBytes(), 524288u);
  FLAGS_kx_native_texture_watch = false;
  EXPECT_EQ(aerolith::native::TextureWatchTableBytes(), 0u);
}

// At namespace scope because FakeGetenv is a plain function and cannot capture it.
std::map<std::string, std::string> g_environment;
// Answers null for an absent name, as getenv does. The returned pointer refers to the map's own
// string, so it is good only until that entry changes or the map is reassigned.
const char* FakeGetenv(const char* name) {
  auto it = g_environment.find(name);
  return it == g_environment.end() ? nullptr : it->second.c_str();
}

// Starts from a state in which the mask is on, then sets one debugging setting at a time and puts
// it back before the next, so that each refusal can come only from the setting under test.
TEST_F(RecordingOptionsTest, TextureSlotMaskIsDroppedByAnyDebuggingSetting) {
  FLAGS_kx_native_used_texture_mask = true;
  g_environment.clear();
  EXPECT_TRUE(aerolith::native::UsedTextureMaskEffective(FakeGetenv));

  // Switch texts: empty or beginning with "0" leave the mask on.
  for (const char* text : {"", "0", "0yes"}) {
    g_environment = {{"KX_NATIVE_TEXTURE_AUDIT", text}};
    EXPECT_TRUE(aerolith::native::UsedTextureMaskEffective(FakeGetenv)) << '"' << text << '"';
  }
  for (const char* name : {"KX_NATIVE_TEXTURE_AUDIT", "KX_NATIVE_TEXTURE_REPLAY", "KX_NATIVE_TEXTURE_SOURCE_PROBE"}) {
    g_environment = {{name, "1"}};
    EXPECT_FALSE(aerolith::native::UsedTextureMaskEffective(FakeGetenv)) << name;
  }
  // Without this the last variable of the loop would keep the mask off and the checks below would
  // pass for the wrong reason.
  g_environment.clear();

  FLAGS_kx_native_shader_dir_storage_() = "/corpus";
  EXPECT_FALSE(aerolith::native::UsedTextureMaskEffective(FakeGetenv));
  FLAGS_kx_native_shader_dir_storage_().clear();
  FLAGS_kx_native_packet_check = true;
  EXPECT_FALSE(aerolith::native::UsedTextureMaskEffective(FakeGetenv));
  FLAGS_kx_native_packet_check = false;
  // Format 0 counts as a chosen format; -1 is the value that means none.
  FLAGS_kx_native_debug_texture_format = 0;
  EXPECT_FALSE(aerolith::native::UsedTextureMaskEffective(FakeGetenv));
  FLAGS_kx_native_debug_texture_format = -1;
  FLAGS_kx_native_dump_texture_addr_storage_() = "0x1000";
  EXPECT_FALSE(aerolith::native::UsedTextureMaskEffective(FakeGetenv));
  FLAGS_kx_native_dump_texture_addr_storage_().clear();
  FLAGS_kx_native_used_texture_mask = false;
  EXPECT_FALSE(aerolith::native::UsedTextureMaskEffective(FakeGetenv));
}

TEST_F(RecordingOptionsTest, ShaderCorpusFolderAndFileNames) {
  // Paths compare element by element without being resolved, so the expected value has to keep the
  // ".." parts as they are.
  EXPECT_EQ(aerolith::native::ShaderCorpusFolder("/opt/game/bin"),
            std::filesystem::path("/opt/game/bin/../../../../artifacts/shaders/dxil"));
  FLAGS_kx_native_shader_dir_storage_() = "/srv/dxil";
  EXPECT_EQ(aerolith::native::ShaderCorpusFolder("/opt/game/bin"), std::filesystem::path("/srv/dxil"));
  // The hash is padded to 16 upper-case digits: the leading 00 of this one stays in the name.
  EXPECT_EQ(aerolith::native::CompiledShaderFileName(0x00AB12CD34EF5678ull, "vs"), "00AB12CD34EF5678.vs.dxil");
  EXPECT_EQ(aerolith::native::CompiledShaderFileName(0xFFFFFFFFFFFFFFFFull, "ps"), "FFFFFFFFFFFFFFFF.ps.dxil");
}

}  // namespace
