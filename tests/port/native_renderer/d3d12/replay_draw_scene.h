// A guest scene for replay-target tests on the device: guest memory holding a device whose colour target 0 is drawn
// by registered shaders of the system's DXBC writer (found in a shader folder), with a texture object for resolves
// and the dump folder, the settings set for the test and reset after it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/shader_registry.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace aerolith::native::test {

using aerolith::native::D3D12DeviceSource;
using aerolith::native::D3D12ReplayTarget;
namespace test_shaders = aerolith::native::test_shaders;

constexpr float kGreen[4] = {0, 1, 0, 1};

// Guest memory with a device whose colour target 0 (guest format `format`, `width` x `height`, EDRAM tile 5) is drawn
// by registered shaders: a position vertex shader and a solid green pixel shader, found in a shader folder.
// Inline draws cover the left or the right half of the target.
struct DrawScene {
  static constexpr uint32_t kDevice = 0x1000, kTarget = 0x5000, kTexture = 0x6000, kVertexObject = 0x8000,
                            kPixelObject = 0x8200, kDeclaration = 0x8400, kLeft = 0x8600, kRight = 0x8700,
                            kClearColour = 0x7800;

  DrawScene(const std::string& name, uint32_t format, uint32_t width, uint32_t height)
      : dir(std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()))),
        width(width),
        height(height),
        memory(0x10000) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "shaders");
    std::filesystem::create_directories(dir / "dumps");
    FLAGS_kx_native_shader_dir_storage_() = (dir / "shaders").string();
    FLAGS_kx_native_dump_dir_storage_() = (dir / "dumps").string();
    FLAGS_kx_native_debug_no_present = true;
    FLAGS_kx_native_pipeline_cache = false;
    // The dump and watch time (1 s after the first guest swap) has come.
    FLAGS_kx_native_dump_frame_at_s = 1.0;
    FirstSwapTimeNs.store(GetSteadyNs() - 10'000'000'000ll);

    Put(kDevice + 0x2F88, kTarget);
    Put(kTarget + 28, (format << 16) | 5);
    Put(kTarget + 36, ((width - 1) << 18) | ((height - 1) << 3));
    Put(kTexture + 32, 0x1A000000 | 6);
    Put(kTexture + 36, (width - 1) | ((height - 1) << 13));
    for (const auto& [object, vertex] : {std::pair{kVertexObject, true}, std::pair{kPixelObject, false}}) {
      const std::vector<uint8_t> container = test_shaders::GuestShaderContainer(vertex, vertex ? 0x31 : 0x42);
      std::memcpy(memory.data() + object + 40, container.data(), container.size());
    }
    TryRegisterInlineShaders(memory.data(), kVertexObject, kPixelObject);
    const auto vs = FindShaderCapture(kVertexObject);
    const auto ps = FindShaderCapture(kPixelObject);
    EXPECT_TRUE(vs && ps);
    if (!vs || !ps) return;
    vertex_key = vs->key;
    pixel_key = ps->key;
    WriteShader(vs->key, "vs", test_shaders::PositionVertexShader());
    WriteShader(ps->key, "ps", test_shaders::SolidColourPixelShader({kGreen[0], kGreen[1], kGreen[2], kGreen[3]}));
    Put(kDevice + 0x3080, kVertexObject);
    Put(kDevice + 0x3084, kPixelObject);
    Put(kDevice + 0x2D10, kDeclaration);
    Put(kDevice + 0x285C, 0x0F);        // colour mask: target 0
    Put(kDevice + 0x28B8, 0x00010001);  // blend ONE, ZERO
    const uint32_t viewport[4] = {0, 0, width, height};
    for (uint32_t i = 0; i < 4; ++i) Put(kDevice + 0x3058 + 4 * i, viewport[i]);
    Put(kDevice + 0x3058 + 20, std::bit_cast<uint32_t>(1.0f));
    // POSITION and TEXCOORD0, FLOAT2 at offsets 0 and 8 of stream 0, then the end marker.
    const uint32_t declaration[] = {3, 0, 0, 0, 0, 0, 0, 0x00000000, 0x2C23A5, 0x00000000,
                                    0x00000008, 0x2C23A5, 0x00050000, 0x00FF0000};
    for (uint32_t i = 0; i < std::size(declaration); ++i) Put(kDeclaration + 24 + 4 * i, declaration[i]);
    for (const auto& [at, x0] : {std::pair{kLeft, -1.0f}, std::pair{kRight, 0.0f}}) {
      const float quad[6][2] = {{x0, -1}, {x0 + 1, -1}, {x0, 1}, {x0 + 1, -1}, {x0 + 1, 1}, {x0, 1}};
      for (uint32_t v = 0; v < 6; ++v) {
        for (uint32_t c = 0; c < 2; ++c) Put(at + 16 * v + 4 * c, std::bit_cast<uint32_t>(quad[v][c]));
      }
    }
    cmd.device = kDevice;
  }
  ~DrawScene() {
    FLAGS_kx_native_shader_dir_storage_() = "";
    FLAGS_kx_native_dump_dir_storage_() = "";
    FLAGS_kx_native_debug_no_present = false;
    FLAGS_kx_native_pipeline_cache = true;
    FLAGS_kx_native_dump_frame_at_s = 0;
    FLAGS_kx_native_dump_swap = 0;
    FLAGS_kx_native_msaa_samples = 1;
    FLAGS_kx_native_surface_probe_swap = 0;
    FLAGS_kx_native_resolve_identity_cache = true;
    FirstSwapTimeNs.store(0);
    std::filesystem::remove_all(dir);
  }
  void Put(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory.data() + address, &big, 4);
  }
  void WriteShader(uint64_t key, const char* stage, const std::vector<uint32_t>& words) const {
    std::ofstream file(dir / "shaders" / CompiledShaderFileName(key, stage), std::ios::binary);
    file.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  }
  void Clear(D3D12ReplayTarget& target, const float* colour) {
    target.ExecClear(memory.data(), 0, 0, 0x1, colour, 1.0f, 0);
  }
  void Draw(D3D12ReplayTarget& target, uint32_t half) {
    target.ExecDrawInlineVertices(memory.data(), 4, half == 0 ? kLeft : kRight, 6, 16);
  }
  // Target 0's dump under `prefix`: RGBA8 texels, rows without pitch.
  std::vector<uint32_t> Dumped(const std::string& prefix) const {
    return Read(fmt::format("{}surf_{:08X}_{}x{}_color.raw", prefix, 5, width, height));
  }
  // The dump file `name` as 32-bit texels (empty when there is none).
  std::vector<uint32_t> Read(const std::string& name) const {
    std::ifstream in(dir / "dumps" / name, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> texels(bytes.size() / 4);
    if (!texels.empty()) std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
    return texels;
  }
  // The count of texels of `texels` that are green, or that are not: per half of the target.
  static uint32_t GreenIn(const std::vector<uint32_t>& texels, uint32_t width, uint32_t half) {
    uint32_t green = 0;
    for (size_t i = 0; i < texels.size(); ++i) {
      if ((i % width < width / 2) == (half == 0)) green += texels[i] == 0xFF00FF00u;
    }
    return green;
  }

  std::filesystem::path dir;
  uint32_t width, height;
  std::vector<uint8_t> memory;
  uint64_t vertex_key = 0, pixel_key = 0;
  aerolith::graphics::guest::WorkBatch batch;
  aerolith::graphics::guest::WorkCmd cmd;
};

// A replay target on the runtime's provider and presenter over lavapipe, made by MakeTarget (initialised, the
// validation messages of its start accepted).
class ReplayDeviceTest : public ziv::test::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    provider = ziv::ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider);
    presenter = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider);
    ASSERT_TRUE(presenter);
  }
  void TearDown() override {
    target.reset();
    presenter.reset();
    provider.reset();
    LavapipeTest::TearDown();
  }
  void MakeTarget() {
    target = std::make_unique<D3D12ReplayTarget>([this] { return D3D12DeviceSource{presenter.get(), provider.get()}; });
    ASSERT_TRUE(target->EnsureInitialized());
    AcceptValidationMessagesSoFar();
  }
  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider;
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter;
  std::unique_ptr<D3D12ReplayTarget> target;
};

}  // namespace aerolith::native::test
