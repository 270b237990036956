// Recorded draws replayed through the Direct3D 12 replay target's own draw path on lavapipe: the guest's vertex and
// index buffers in guest physical memory, its declarations, shaders found by key, textures the recorder captured
// for fetch slots (and the slots the shaders' masks leave out), float constants from the replay's register mirror,
// and an armed post-vertex capture; the frame dump and the capture's report read back against what the CPU works
// out for the same guest data.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "child_process.h"
#include "cpu_draw_reference.h"
#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "graphics/texture_mods/costume_slots.h"
#include "graphics/texture_util.h"
#include "guest_declaration.h"
#include "preshader_library_file.h"
#include "log_lines.h"
#include "native_renderer/capture/index_capture.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/d3d12/constant_shadow.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/shader_registry.h"
#include "native_renderer/rt_capture.h"
#include "recording_dxr.h"
#include "scene_geometry.h"
#include "title_shaders.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

namespace native = aerolith::native;
using aerolith::native::test::LibraryEntry;
using aerolith::native::test::WriteLibrary;
namespace guest = aerolith::graphics::guest;
using native::BufferCapture;
using native::D3D12DeviceSource;
using native::D3D12ReplayTarget;
using native::StreamPlan;

constexpr uint32_t kWidth = 16, kHeight = 4;
constexpr uint32_t kDevice = 0x40000000;  // guest virtual
constexpr uint32_t kTarget = kDevice + 0x8000, kDepth = kDevice + 0x8100, kRects = kDevice + 0x8200;
constexpr uint32_t kVertexObject = kDevice + 0x9000, kDeclarations = kDevice + 0xC000;
constexpr uint32_t kPixelObjects = kDevice + 0xA000;  // 0x200 apart
constexpr uint32_t kBuffers = 0x00400000;             // guest physical
constexpr uint32_t kTexture = 0x00300000;             // guest physical
constexpr uint32_t kEdram = 5;
constexpr float kClear[4] = {0.0f, 0.0f, 0.0f, 1.0f};

struct Vertex {
  float x, y;
};
// A quad over pixel columns [c0, c1) of the whole height, as a strip: bottom-left, bottom-right, top-left, top-right.
std::array<Vertex, 4> Columns(uint32_t c0, uint32_t c1) {
  const float x0 = -1 + 2.0f * c0 / kWidth, x1 = -1 + 2.0f * c1 / kWidth;
  return {{{x0, -1}, {x1, -1}, {x0, 1}, {x1, 1}}};
}
std::vector<Vertex> AsList(const std::array<Vertex, 4>& q) { return {q[0], q[1], q[2], q[1], q[3], q[2]}; }

// The target as the CPU sees it: `colour` where the triangles cover a pixel centre.
void Rasterise(const std::vector<std::array<Vertex, 3>>& triangles, uint32_t colour, std::vector<uint32_t>& image) {
  const std::vector<bool> covered = native::testing::CoveredPixels(triangles, kWidth, kHeight);
  for (size_t i = 0; i < covered.size(); ++i) {
    if (covered[i]) image[i] = colour;
  }
}
using native::testing::AssembleTriangles;
std::vector<uint32_t> Sequence(uint32_t count) {
  std::vector<uint32_t> s(count);
  for (uint32_t i = 0; i < count; ++i) s[i] = i;
  return s;
}

// A guest shader container as the game's shader objects hold it at +40.
std::vector<uint8_t> GuestContainer(bool vertex, uint8_t seed) {
  return test_title::shaders::MakeContainer(vertex, 0x40, 0x80, seed);
}

uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16) | 0xFF000000u; }

class DrawPathTest : public ziv::test::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    FLAGS_kx_native_pipeline_cache = false;
    FLAGS_kx_native_debug_no_present = true;
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (std::string("draw_path_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "shaders");
    FLAGS_kx_native_dump_dir_storage_() = dir_.string();
    FLAGS_kx_native_dump_swap = 1;
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    provider_ = ziv::ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider_);
    presenter_ = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider_);
    ASSERT_TRUE(presenter_);

    // Colour target 0: a 16x4 8_8_8_8 surface on EDRAM tile 5; a depth surface apart from it; one triangle list's
    // worth of fixed state: colour mask of target 0, blend ONE/ZERO, depth off, the viewport over the target.
    Put(kDevice + 0x2F88, kTarget);
    Put(kTarget + 28, kEdram);
    Put(kTarget + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
    Put(kDepth + 28, 100);
    Put(kDepth + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
    Put(kDevice + 0x285C, 0x0F);
    Put(kDevice + 0x28B8, 0x00010001);
    for (uint32_t i = 0; i < 4; ++i) Put(kDevice + 0x3058 + 4 * i, i < 2 ? 0 : i == 2 ? kWidth : kHeight);
    Put(kDevice + 0x3058 + 20, std::bit_cast<uint32_t>(1.0f));
    cmd_.device = kDevice;
  }
  void TearDown() override {
    target_.reset();
    presenter_.reset();
    provider_.reset();
    FLAGS_kx_native_pipeline_cache = true;
    FLAGS_kx_native_debug_no_present = false;
    FLAGS_kx_native_dump_dir_storage_() = "";
    FLAGS_kx_native_dump_swap = 0;
    FLAGS_kx_native_shader_dir_storage_() = "";
    std::filesystem::remove_all(dir_);
    LavapipeTest::TearDown();
  }

  void Put(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory_.TranslateVirtual(address), &big, 4);
  }
  void PutPhysical(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory_.TranslatePhysical(address), &big, 4);
  }
  void MakeTarget() {
    target_ = std::make_unique<D3D12ReplayTarget>(
        [this] { return D3D12DeviceSource{presenter_.get(), provider_.get()}; });
  }
  // A target whose frames ask for RT Shadows (and `rows` more), initialised on the provider's queue (so that a
  // readback there runs behind its frames), with `dxr` as its DXR interface over `buffers`.
  void MakeRtTarget(std::vector<std::pair<uint32_t, int32_t>> rows, std::unique_ptr<native::DxrCommands> dxr,
                    native::RtBufferSource* buffers) {
    native::GraphicsOptionsSnapshot options;
    options.generation = 1;
    options.requested[native::kRowResolution] = 1;
    options.requested[native::kRowRenderScale] = 2;
    options.requested[native::kRowRtShadows] = 1;
    options.requested[1] = 1;  // shadow softness Low
    for (auto [row, value] : rows) options.requested[row] = value;
    const bool own_queue = FLAGS_kx_native_own_queue;
    FLAGS_kx_native_own_queue = false;
    target_ = std::make_unique<D3D12ReplayTarget>(
        [this] { return D3D12DeviceSource{presenter_.get(), provider_.get()}; },
        [options](native::GraphicsOptionsSnapshot& out) {
          out = options;
          return true;
        });
    const bool initialized = target_->EnsureInitialized();
    FLAGS_kx_native_own_queue = own_queue;
    ASSERT_TRUE(initialized);
    ASSERT_FALSE(target_->own_queue());
    AcceptValidationMessagesSoFar();
    target_->rt_draws().UseDxrCommands(std::move(dxr), buffers);
  }
  // The RT target gone, with the buffers its scene builds released to `buffers` (which outlive it).
  void ReleaseRtTarget(native::testing::VkdBuffers& buffers) {
    target_.reset();
    std::vector<Microsoft::WRL::ComPtr<ID3D12Resource>> kept;
    buffers.TakeReleased(kept);
  }
  // Vertex shaders of `keys` and their bytecode (the first at kVertexObject, the others 0x100 apart after it) and a
  // solid pixel shader of `pixel_key` through a library file.
  void PlaceLibraryShaders(const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& vertex_shaders, uint8_t seed,
                           uint64_t pixel_key = 0x2222) {
    const std::filesystem::path library = dir_ / "library.kxsl";
    const std::vector<uint8_t> ps = GuestContainer(false, seed);
    std::vector<LibraryEntry> entries = {
        {pixel_key, false, ps, Bytes(native::test_shaders::SolidColourPixelShader({1, 1, 1, 1}))}};
    for (size_t i = 0; i < vertex_shaders.size(); ++i) {
      entries.push_back({vertex_shaders[i].first, true, GuestContainer(true, uint8_t(seed + 1 + i)),
                         vertex_shaders[i].second});
    }
    WriteLibrary(library, entries);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", library.string()));
    std::memcpy(memory_.TranslateVirtual(kPixelObjects + 40), ps.data(), ps.size());
    native::TryRegisterInlineShaders(base_, 0, kPixelObjects);
    for (size_t i = 0; i < vertex_shaders.size(); ++i) {
      const uint32_t object = kVertexObject + 0x100 * uint32_t(i);
      const std::vector<uint8_t> vs = GuestContainer(true, uint8_t(seed + 1 + i));
      std::memcpy(memory_.TranslateVirtual(object + 40), vs.data(), vs.size());
      native::TryRegisterInlineShaders(base_, object, 0);
      ASSERT_EQ(native::FindShaderCapture(object)->key, vertex_shaders[i].first);
    }
  }
  void PutRegister(uint32_t r, const std::array<float, 4>& v) {
    for (uint32_t i = 0; i < 4; ++i) Put(kDevice + 0x700 + 16 * r + 4 * i, std::bit_cast<uint32_t>(v[i]));
  }
  // The tests' shadow cascade (world-to-light rows) in c[first] .. c[first + 2]; its inverse rows are
  // (2, 0, 0, -1), (0, 2, 0, -1), (0, 0, 4, -2).
  void PutCascade(uint32_t first) {
    PutRegister(first, {0.5f, 0, 0, 0.5f});
    PutRegister(first + 1, {0, 0.5f, 0, 0.5f});
    PutRegister(first + 2, {0, 0, 0.25f, 0.5f});
  }
  void PutPixelRegister(uint32_t r, const std::array<float, 4>& v) {
    for (uint32_t i = 0; i < 4; ++i) {
      Put(kDevice + native::kPixelConstantShadow + 16 * r + 4 * i, std::bit_cast<uint32_t>(v[i]));
    }
  }
  // A new target, initialised (what that made the validation layer say is not the test's), with its frame open.
  void OpenFrame(native::Pm4Mirror* mirror = nullptr) {
    MakeTarget();
    if (mirror) target_->SetReplayMirror(mirror);
    ASSERT_TRUE(target_->EnsureInitialized());
    AcceptValidationMessagesSoFar();
    ASSERT_TRUE(target_->BeginFrame());
  }
  // The shader object at `object` holds the container; with a shader folder its bytecode is the file of its key.
  uint64_t PlaceShader(uint32_t object, bool vertex, uint8_t seed, const std::vector<uint8_t>& bytecode) {
    const std::vector<uint8_t> container = GuestContainer(vertex, seed);
    std::memcpy(memory_.TranslateVirtual(object + 40), container.data(), container.size());
    // As the game's CreateShader calls register them, each as its stage.
    native::TryRegisterInlineShaders(base_, vertex ? object : 0, vertex ? 0 : object);
    const auto capture = native::FindShaderCapture(object);
    EXPECT_TRUE(capture);
    if (!capture) return 0;
    if (!bytecode.empty()) {
      std::ofstream file(dir_ / "shaders" / native::CompiledShaderFileName(capture->key, vertex ? "vs" : "ps"),
                         std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytecode.data()), std::streamsize(bytecode.size()));
    }
    return capture->key;
  }
  static std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words) {
    const auto span = native::test_shaders::Bytes(words);
    return {span.begin(), span.end()};
  }
  // The declaration object at `address`: {stream, offset, type, usage} elements, then the end marker.
  void Declare(uint32_t address, const std::vector<std::array<uint32_t, 4>>& elements) {
    native::testing::PutGuestDeclaration(memory_.TranslateVirtual(address), elements);
  }
  // Big-endian floats at physical `at`: the position of each vertex, then, with `texcoord`, (0, 0); `stride` apart.
  uint32_t PutVertices(uint32_t at, const std::vector<Vertex>& vertices, uint32_t stride, bool position = true) {
    for (size_t i = 0; i < vertices.size(); ++i) {
      const uint32_t p = at + uint32_t(i) * stride;
      if (position) {
        PutPhysical(p, std::bit_cast<uint32_t>(vertices[i].x));
        PutPhysical(p + 4, std::bit_cast<uint32_t>(vertices[i].y));
      }
      for (uint32_t o = position ? 8 : 0; o < stride; o += 4) PutPhysical(p + o, 0);
    }
    return uint32_t(vertices.size()) * stride;
  }
  // A vertex stream's format word for big-endian words (8-in-32), as the guest's fetch constants give them.
  static constexpr uint32_t k8In32 = 2 << 2;
  static BufferCapture Whole(uint64_t key, uint32_t address, uint32_t size, uint32_t stride, uint32_t format,
                             uint32_t declaration, uint32_t restart = native::kNoRestartIndex) {
    BufferCapture c;
    c.key = key, c.address = address, c.size = size, c.declaration = declaration;
    c.stride = stride, c.format = format, c.restart = restart, c.mode = native::CaptureMode::kWhole, c.end = size;
    return c;
  }
  // One recorded draw: its stream plans in the batch, the device's shaders and declaration as the guest set them.
  struct Draw {
    uint32_t primitive = 4;  // triangle list
    uint32_t declaration = 0;
    uint32_t pixel_object = 0;
    std::vector<StreamPlan> plans;
    std::optional<BufferCapture> indices;
    bool index_32bit = false;
    uint32_t count = 6, start = 0;
    int32_t base_vertex = 0;
    bool instanced = false;
    uint32_t inline_address = 0;  // not 0: the vertices the game passed by pointer, 16 bytes each
    uint32_t vertex_object = kVertexObject;
  };
  // An indexed draw of two triangles: positions (-1,-1,0), (1,-1,0), (-1,1,0), (1,1,0) as three floats (stride 12)
  // of buffer `key` at kBuffers, a 16-bit index list 0 1 2, 2 1 3 of buffer `key` + 1 at kBuffers + 0x1000.
  Draw PositionQuad(uint64_t key) {
    Declare(kDeclarations, {{0, 0, 0x2A23B9, 0}});
    const std::vector<std::array<float, 3>> positions = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}, {1, 1, 0}};
    for (size_t i = 0; i < positions.size(); ++i) {
      for (uint32_t k = 0; k < 3; ++k) {
        PutPhysical(kBuffers + 12 * uint32_t(i) + 4 * k, std::bit_cast<uint32_t>(positions[i][k]));
      }
    }
    const std::vector<uint16_t> indices = {0, 1, 2, 2, 1, 3};
    for (size_t i = 0; i < indices.size(); ++i) {
      uint8_t* p = memory_.TranslatePhysical(kBuffers + 0x1000 + 2 * uint32_t(i));
      p[0] = uint8_t(indices[i] >> 8), p[1] = uint8_t(indices[i]);
    }
    Draw draw;
    draw.declaration = kDeclarations;
    draw.pixel_object = kPixelObjects;
    draw.plans = {{0, 0, 48, 12, Whole(key, kBuffers, 48, 12, 0, kDeclarations)}};
    draw.indices = Whole(key + 1, kBuffers + 0x1000, 12, 0, native::IndexFormatKey(false, 1), 0);
    draw.count = 6;
    return draw;
  }
  void Replay(const Draw& d) {
    Put(kDevice + 0x3080, d.vertex_object);
    Put(kDevice + 0x3084, d.pixel_object);
    Put(kDevice + 0x2D10, d.declaration);
    batch_.stream_plans = d.plans;
    guest::WorkCmd cmd;
    cmd.device = kDevice;
    cmd.plan_count = uint32_t(d.plans.size());
    cmd.instanced = d.instanced;
    cmd.texture_first = 0;
    cmd.texture_count = uint32_t(batch_.textures.size());
    const native::ScopedReplayedCommand replayed(batch_, cmd);
    if (d.inline_address) {
      cmd.op = native::WorkOp::kDrawInlineVertices;
      cmd.args = {d.primitive, d.inline_address, d.count, 16};
      target_->ExecDrawInlineVertices(base_, d.primitive, d.inline_address, d.count, 16);
    } else if (d.indices) {
      cmd.op = native::WorkOp::kDrawIndexedVertices;
      cmd.args = {d.primitive, uint32_t(d.base_vertex), d.start, d.count};
      cmd.index_ok = 1;
      cmd.index_32bit = d.index_32bit;
      cmd.index_size = d.indices->size;
      cmd.index_capture = *d.indices;
      target_->ExecDrawIndexedVertices(base_, batch_, cmd);
    } else {
      cmd.op = native::WorkOp::kDrawVertices;
      cmd.args = {d.primitive, d.start, d.count};
      target_->ExecDrawVertices(base_, batch_, cmd);
    }
  }
  // Frames 1 .. `frames`, each the draw on the cleared target and the swap.
  void ReplayFrames(const Draw& draw, uint64_t frames) {
    for (uint64_t swap = 1; swap <= frames; ++swap) {
      ASSERT_TRUE(target_->BeginFrame());
      Clear();
      Replay(draw);
      Swap(swap);
    }
  }
  // Two triangles over the whole target from one interleaved stream (POSITION, TEXCOORD0) of buffer `key`, with the
  // declaration at kDeclarations.
  Draw FullTargetQuad(uint64_t key, uint32_t pixel_object) {
    const uint32_t size = PutVertices(kBuffers, AsList(Columns(0, kWidth)), 16);
    Draw d;
    d.declaration = kDeclarations;
    d.pixel_object = pixel_object;
    d.plans = {{0, 0, size, 16, Whole(key, kBuffers, size, 16, k8In32, kDeclarations)}};
    return d;
  }
  // The same two triangles passed by pointer: guest virtual memory at `address`.
  Draw InlineFullTargetQuad(uint32_t address, uint32_t pixel_object) {
    const std::vector<Vertex> quad = AsList(Columns(0, kWidth));
    for (uint32_t v = 0; v < quad.size(); ++v) {
      const uint32_t words[4] = {std::bit_cast<uint32_t>(quad[v].x), std::bit_cast<uint32_t>(quad[v].y), 0, 0};
      for (uint32_t k = 0; k < 4; ++k) Put(address + 16 * v + 4 * k, words[k]);
    }
    Draw d;
    d.declaration = kDeclarations;
    d.pixel_object = pixel_object;
    d.inline_address = address;
    d.count = uint32_t(quad.size());
    return d;
  }
  void Clear() {
    const native::ScopedReplayedCommand replayed(batch_, cmd_);
    target_->ExecClear(base_, 0, kRects, 0x1, kClear, 1.0f, 0);
  }
  void Swap(uint64_t swap) {
    const native::ScopedReplayedCommand replayed(batch_, cmd_);
    target_->ExecSwap(base_, 0, swap);
  }
  // Colour target 0 of the dumped frame, RGBA8 texels.
  std::vector<uint32_t> DumpedTarget() {
    std::ifstream file(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight), std::ios::binary);
    std::vector<uint32_t> texels(kWidth * kHeight);
    file.read(reinterpret_cast<char*>(texels.data()), std::streamsize(texels.size() * 4));
    EXPECT_EQ(file.gcount(), std::streamsize(texels.size() * 4)) << "no dump of the target";
    return texels;
  }

  std::filesystem::path dir_;
  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider_;
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter_;
  std::unique_ptr<D3D12ReplayTarget> target_;
  guest::WorkBatch batch_;
  guest::WorkCmd cmd_;
};

// Each stream layout of the test title in one frame, each in its own columns and colour: two streams, 16-bit indices
// with restart, 24-bit indices with restart, a stream planned over its whole buffer and drawn from vertex 6. A
// restart drawn as a vertex would join the two strips over the column between them.
TEST_F(DrawPathTest, EachStreamLayoutIsDrawnThroughTheDrawPathAsTheCpuRasterisesIt) {
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  const auto vs = native::test_shaders::PositionVertexShader();
  PlaceShader(kVertexObject, true, 0x31, Bytes(vs));
  const uint32_t colours[4] = {Rgba(255, 0, 0), Rgba(0, 255, 0), Rgba(0, 0, 255), Rgba(255, 255, 0)};
  for (uint32_t i = 0; i < 4; ++i) {
    const std::array<float, 4> c = {float(colours[i] & 0xFF) / 255, float((colours[i] >> 8) & 0xFF) / 255,
                                    float((colours[i] >> 16) & 0xFF) / 255, 1.0f};
    PlaceShader(kPixelObjects + 0x200 * i, false, uint8_t(0x40 + i), Bytes(native::test_shaders::SolidColourPixelShader(c)));
  }
  const uint32_t kTwoStreams = kDeclarations, kInterleaved = kDeclarations + 0x100;
  Declare(kTwoStreams, {{0, 0, 0x2C23A5, 0}, {1, 0, 0x2C23A5, 5}});  // POSITION, TEXCOORD0 as FLOAT2
  Declare(kInterleaved, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  std::vector<uint32_t> expected(kWidth * kHeight, 0xFF000000u);

  std::vector<Draw> draws;
  {
    const std::vector<Vertex> quad = AsList(Columns(0, 3));
    const uint32_t positions = PutVertices(kBuffers, quad, 8);
    const uint32_t coords = PutVertices(kBuffers + 0x1000, quad, 8, false);
    Draw d;
    d.declaration = kTwoStreams;
    d.pixel_object = kPixelObjects;
    d.plans = {{0, 0, positions, 8, Whole(10, kBuffers, positions, 8, k8In32, kTwoStreams)},
               {1, 0, coords, 8, Whole(11, kBuffers + 0x1000, coords, 8, 256 | k8In32, kTwoStreams)}};
    draws.push_back(d);
    Rasterise(AssembleTriangles(quad, Sequence(6), false, native::kNoRestartIndex), colours[0], expected);
  }
  const std::vector<uint32_t> indices = {0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7};
  for (const bool wide : {false, true}) {
    // Strips over columns a..a+2 and a+3..a+5 (wide: 8..) with the column a+2 between them left clear.
    const uint32_t a = wide ? 8 : 3;
    std::vector<Vertex> strips;
    for (const auto& q : {Columns(a, a + 2), Columns(a + 3, a + 5)}) strips.insert(strips.end(), q.begin(), q.end());
    const uint32_t vertices = kBuffers + (wide ? 0x3000 : 0x2000);
    const uint32_t size = PutVertices(vertices, strips, 16);
    const uint32_t index_at = vertices + 0x800;
    for (size_t i = 0; i < indices.size(); ++i) {
      if (wide) {
        // 8-in-32 words whose top byte the 24-bit indices ignore; the restart is 0xFFFFFF.
        PutPhysical(index_at + 4 * uint32_t(i), 0xAB000000u | (indices[i] == 0xFFFF ? 0xFFFFFF : indices[i]));
      } else {
        uint8_t* p = memory_.TranslatePhysical(index_at + 2 * uint32_t(i));
        p[0] = uint8_t(indices[i] >> 8), p[1] = uint8_t(indices[i]);
      }
    }
    Draw d;
    d.primitive = 6;  // triangle strip
    d.declaration = kInterleaved;
    d.pixel_object = kPixelObjects + (wide ? 0x400 : 0x200);
    d.plans = {{0, 0, size, 16, Whole(wide ? 30 : 20, vertices, size, 16, k8In32, kInterleaved)}};
    d.indices = wide ? Whole(31, index_at, 36, 0, native::IndexFormatKey(true, 2), 0, 0xFFFFFF)
                     : Whole(21, index_at, 18, 0, native::IndexFormatKey(false, 1), 0, 0xFFFF);
    d.index_32bit = wide;
    d.count = 9;
    draws.push_back(d);
    Rasterise(AssembleTriangles(strips, indices, true, 0xFFFF), colours[wide ? 2 : 1], expected);
  }
  {
    // Vertices 0..5 over column 13 are in the buffer but not drawn; 6..11 over columns 14..15 are.
    std::vector<Vertex> both = AsList(Columns(13, 14));
    const std::vector<Vertex> second = AsList(Columns(14, 16));
    both.insert(both.end(), second.begin(), second.end());
    const uint32_t size = PutVertices(kBuffers + 0x4000, both, 16);
    Draw d;
    d.declaration = kInterleaved;
    d.pixel_object = kPixelObjects + 0x600;
    d.plans = {{0, 0, size, 16, Whole(40, kBuffers + 0x4000, size, 16, k8In32, kInterleaved)}};
    d.instanced = true;
    d.start = 6;
    draws.push_back(d);
    Rasterise(AssembleTriangles(second, Sequence(6), false, native::kNoRestartIndex), colours[3], expected);
  }

  ASSERT_NO_FATAL_FAILURE(OpenFrame());
  Clear();
  for (const Draw& d : draws) Replay(d);
  Swap(1);
  const std::vector<uint32_t> texels = DumpedTarget();
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      EXPECT_EQ(texels[y * kWidth + x], expected[y * kWidth + x]) << "pixel " << x << "," << y;
    }
  }
}

// A draw whose vertex shader fetches its own vertices (a recorded draw the recorder marks instanced, as it does for a
// shader with instance data): its buffer gets a raw view and the shared block's element table says where POSITION0
// lies in it (view, element offset + the stream's offset, stride), so the shader draws the vertices from the stream's
// first one on. The view is made once and found again in the next frame through the view cache; with the cache off
// it is made again each frame.
TEST_F(DrawPathTest, ADrawWhoseShaderFetchesItsVerticesReadsThemThroughTheBuffersRawView) {
  // The first view made is heap index 3, after the three null views; the shader reads it there.
  constexpr uint32_t kView = 3, kStride = 16, kPositionOffset = 8, kStreamOffset = 2 * kStride;
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x35, Bytes(native::test_shaders::FetchingVertexShaderAt(kView)));
  const uint32_t colour = Rgba(0, 255, 255);
  PlaceShader(kPixelObjects, false, 0x45, Bytes(native::test_shaders::SolidColourPixelShader({0, 1, 1, 1})));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 5}, {0, kPositionOffset, 0x2C23A5, 0}});  // TEXCOORD0, POSITION0
  // Two vertices before the stream's first one (over columns 0..4, which must stay clear), then the drawn quad's
  // six over columns 4..12, positions at byte 8 of each vertex.
  std::vector<Vertex> vertices = {{-1, -1}, {-1, 1}};
  const std::vector<Vertex> quad = AsList(Columns(4, 12));
  vertices.insert(vertices.end(), quad.begin(), quad.end());
  for (size_t i = 0; i < vertices.size(); ++i) {
    const uint32_t p = kBuffers + uint32_t(i) * kStride;
    for (uint32_t o = 0; o < kStride; o += 4) PutPhysical(p + o, 0);
    PutPhysical(p + kPositionOffset, std::bit_cast<uint32_t>(vertices[i].x));
    PutPhysical(p + kPositionOffset + 4, std::bit_cast<uint32_t>(vertices[i].y));
  }
  const uint32_t size = uint32_t(vertices.size()) * kStride;
  Draw d;
  d.declaration = kDeclarations;
  d.pixel_object = kPixelObjects;
  d.plans = {{0, kStreamOffset, size - kStreamOffset, kStride, Whole(100, kBuffers, size, kStride, k8In32, kDeclarations)}};
  d.instanced = true;
  std::vector<uint32_t> expected(kWidth * kHeight, 0xFF000000u);
  Rasterise(AssembleTriangles(quad, Sequence(6), false, native::kNoRestartIndex), colour, expected);

  for (const int32_t capacity : {4096, 0}) {
    SCOPED_TRACE(capacity ? "view cache on" : "view cache off");
    FLAGS_kx_native_buffer_srv_cache = capacity;
    FLAGS_kx_native_cpu_bundle = capacity != 0;  // the bundle keeps a cache of its own minimum
    // A target dumps one frame: with the cache the second, whose view was found again; without it the first (the
    // second frame's view is a new index, which the shader does not name).
    FLAGS_kx_native_dump_swap = capacity ? 2 : 1;
    ASSERT_NO_FATAL_FAILURE(OpenFrame());
    for (uint64_t frame = 1; frame <= 2; ++frame) {
      if (frame > 1) ASSERT_TRUE(target_->BeginFrame());
      Clear();
      Replay(d);
      // Without the cache a view lives for its frame: the next one's is made again, at the freed index once the
      // last frame has completed, else at a fresh one.
      const auto& shared = target_->constant_upload().shared_block();
      const uint32_t view = capacity || frame == 1 ? kView : shared[128];
      EXPECT_GE(view, kView);
      EXPECT_EQ((std::array<uint32_t, 4>{shared[128], shared[129], shared[130], shared[131]}),
                (std::array<uint32_t, 4>{view, kPositionOffset + kStreamOffset, kStride, 0x2C23A5}))
          << "frame " << frame;
      EXPECT_EQ(shared[128 + 4 * 5 * 16], view);  // TEXCOORD0 of the same stream
      EXPECT_EQ(shared[128 + 4 * 5 * 16 + 1], kStreamOffset);
      Swap(frame);
    }
    EXPECT_EQ(DumpedTarget(), expected);
    std::filesystem::remove(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight));
    const auto& counters = target_->vertex_streams().counters();
    EXPECT_EQ(counters.fetch_streams, 2u);
    EXPECT_EQ(counters.views_made, capacity ? 1u : 2u);
    EXPECT_EQ(counters.retained_hits, capacity ? 1u : 0u);
    EXPECT_EQ(counters.view_failures, 0u);
    target_.reset();
  }
  FLAGS_kx_native_buffer_srv_cache = 4096;
  FLAGS_kx_native_cpu_bundle = true;
  FLAGS_kx_native_dump_swap = 1;
}

constexpr uint64_t kWorldShader = 0x008A68F78E2E3502ull;  // a world draw's vertex shader: TEXCOORD1 is captured

// The world draws of an armed frame, one non-indexed and one indexed strip with a restart, are issued again through
// the stream-output pipeline after they are drawn; when the frame's slot comes round, the report holds the first
// triangle as the vertex shader wrote it and as many vertices as the two draws made triangles.
TEST_F(DrawPathTest, TheWorldDrawsOfAnArmedFrameReachThePostVertexReportThroughTheDrawPath) {
  // The shaders' keys are the library's, which knows their containers.
  const std::filesystem::path library = dir_ / "library.kxsl";
  const std::vector<uint8_t> vs = GuestContainer(true, 0x51), ps = GuestContainer(false, 0x52);
  WriteLibrary(library, {{kWorldShader, true, vs, native::test_shaders::WorldVertexShader()},
                         {0x1111, false, ps, Bytes(native::test_shaders::SolidColourPixelShader({1, 1, 1, 1}))}});
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", library.string()));
  FLAGS_kx_native_rt_capture_swap = 1;
  std::memcpy(memory_.TranslateVirtual(kVertexObject + 40), vs.data(), vs.size());
  std::memcpy(memory_.TranslateVirtual(kPixelObjects + 40), ps.data(), ps.size());
  native::TryRegisterInlineShaders(base_, kVertexObject, kPixelObjects);
  ASSERT_EQ(native::FindShaderCapture(kVertexObject)->key, kWorldShader);
  Put(kDevice + 0x2F98, kDepth);
  const uint32_t kPositions = kDeclarations;
  Declare(kPositions, {{0, 0, 0x2C23A5, 0}});

  const std::vector<Vertex> list = {{-1, -1}, {0.5f, -1}, {-1, 0.25f}, {0, 0}, {1, 0}, {0, 1}};
  const uint32_t list_size = PutVertices(kBuffers, list, 8);
  Draw listed;
  listed.declaration = kPositions;
  listed.pixel_object = kPixelObjects;
  listed.plans = {{0, 0, list_size, 8, Whole(60, kBuffers, list_size, 8, k8In32, kPositions)}};
  const std::vector<Vertex> strip = {{-1, -1}, {-0.5f, -1}, {-1, 1}, {-0.5f, 1}, {0, -1}, {0.5f, -1}, {0, 1}};
  const uint32_t strip_size = PutVertices(kBuffers + 0x1000, strip, 8);
  const std::vector<uint32_t> indices = {0, 1, 2, 3, 0xFFFF, 4, 5, 6};
  for (size_t i = 0; i < indices.size(); ++i) {
    uint8_t* p = memory_.TranslatePhysical(kBuffers + 0x1800 + 2 * uint32_t(i));
    p[0] = uint8_t(indices[i] >> 8), p[1] = uint8_t(indices[i]);
  }
  Draw stripped = listed;
  stripped.primitive = 6;
  stripped.plans = {{0, 0, strip_size, 8, Whole(61, kBuffers + 0x1000, strip_size, 8, k8In32, kPositions)}};
  stripped.indices = Whole(62, kBuffers + 0x1800, 16, 0, native::IndexFormatKey(false, 1), 0, 0xFFFF);
  stripped.count = 8;
  const size_t strip_triangles = AssembleTriangles(strip, indices, true, 0xFFFF).size();

  ziv::graphics::test::LogLines logs;
  MakeTarget();
  ASSERT_TRUE(target_->EnsureInitialized());
  AcceptValidationMessagesSoFar();
  bool drawn = false;
  for (uint64_t swap = 1; swap <= 6; ++swap) {
    ASSERT_TRUE(target_->BeginFrame());
    if (target_->post_vertex_armed() && !drawn) {
      drawn = true;
      Clear();
      Replay(listed);
      Replay(stripped);
      ASSERT_NE(target_->post_vertex_capture(), nullptr);
      const auto& slot = target_->post_vertex_capture()->slot(target_->post_vertex_capture()->current_slot());
      ASSERT_EQ(slot.records.size(), 2u);
      EXPECT_EQ(slot.records[1].vertex_count, 3 * (stripped.count - 2));  // the room of a strip of 8 indices
    }
    Swap(swap);
  }
  FLAGS_kx_native_rt_capture_swap = 0;
  ASSERT_TRUE(drawn);
  const uint32_t vertices = uint32_t(list.size() + 3 * strip_triangles);
  const std::string sample = fmt::format(
      "native post-VS sample: vs={:016X} triangle=({:.6g},{:.6g},{:.6g}) ({:.6g},{:.6g},{:.6g}) ({:.6g},{:.6g},{:.6g}) "
      "vertices={} (audited world varying; scene coverage incomplete)",
      kWorldShader, list[0].x, list[0].y, 0.5, list[1].x, list[1].y, 0.5, list[2].x, list[2].y, 0.5, list.size());
  EXPECT_TRUE(logs.Contains(sample)) << sample;
  EXPECT_TRUE(logs.Contains(fmt::format(
      "native post-VS capture: draws=2 vertices={} invalid=0 dropped=0 (not a complete RT scene)", vertices)));
  EXPECT_TRUE(logs.Contains(fmt::format("native post-VS family: vs={:016X} draws=2 vertices={} (producer family; no "
                                        "logical character identity)",
                                        kWorldShader, vertices)));
}

// A draw whose pixel shader reads the texture of fetch slot 0, of recorded streams or of vertices passed by pointer:
// the recorder's capture of the texture becomes a host texture whose view index the shared block gives the slot, and
// the drawn pixels are its texels.
TEST_F(DrawPathTest, ADrawSamplesTheTextureItsFetchSlotNamesFromTheCommandsCapture) {
  // The first view the host textures make is heap index 3, after the three null views; the shader reads it there.
  constexpr uint32_t kView = 3, kTextureWidth = 64;
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x61, Bytes(native::test_shaders::TexelCopyPixelShaderAt(kView)));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  // A linear 64x4 k_8_8_8_8 texture (rows of 256 bytes, 8-in-32) whose texel (x, y) has all four bytes 16y + 4x + 3.
  const std::array<uint32_t, 6> fetch = {2u | (kTextureWidth / 32) << 22, 6u | (2u << 6) | kTexture,
                                         (kTextureWidth - 1) | ((kHeight - 1) << 13), 0x688u << 1, 0, 1u << 9};
  for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 4 * i, fetch[i]);
  std::vector<uint32_t> expected(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kTextureWidth; ++x) {
      const uint32_t v = (16 * y + 4 * x + 3) & 0xFF;
      PutPhysical(kTexture + 4 * (y * kTextureWidth + x), v * 0x01010101u);
      if (x < kWidth) expected[y * kWidth + x] = v * 0x01010101u;
    }
  }
  // The recorder's capture of the command's used slot.
  native::TextureCaptureCache captures{native::TextureCaptureSwitches{}};
  std::vector<native::TextureSlotFailure> failures;
  captures.Capture({&memory_, nullptr, 1, kDevice, 0x1, 1}, batch_.textures, failures);
  ASSERT_EQ(batch_.textures.size(), 1u);
  ASSERT_TRUE(failures.empty());
  // Nothing else may be read from guest memory: the texture's bytes there are no longer the captured ones.
  for (uint32_t i = 0; i < kTextureWidth * kHeight; ++i) PutPhysical(kTexture + 4 * i, 0);

  // A draw of recorded streams and one of vertices passed by pointer, each on a target of its own.
  const Draw d = FullTargetQuad(70, kPixelObjects);
  for (const Draw& draw : {d, InlineFullTargetQuad(kDevice + 0xE000, kPixelObjects)}) {
    SCOPED_TRACE(draw.inline_address ? "inline vertices" : "recorded streams");
    ASSERT_NO_FATAL_FAILURE(OpenFrame());
    Clear();
    Replay(draw);
    const auto& shared = target_->constant_upload().shared_block();
    EXPECT_EQ(shared[0], kView);                         // the 2D view of slot 0
    EXPECT_EQ(shared[16], 1u);                           // no 3D view: the null one
    EXPECT_EQ(shared[32], 2u);                           // no cube view: the null one
    EXPECT_NE(shared[48], native::kDefaultSamplerSlot);  // its own sampler
    Swap(1);
    EXPECT_EQ(DumpedTarget(), expected);
    std::filesystem::remove(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight));
  }
  const auto& shared = target_->constant_upload().shared_block();

  // With gamma textures read in the shader (the default), a fetch constant whose four sign fields say gamma marks
  // its view index with bit 31.
  ASSERT_EQ(FLAGS_kx_native_texture_gamma, 2);
  for (const uint32_t signs : {0x00u, 0xFFu}) {
    SCOPED_TRACE(signs ? "gamma" : "no gamma");
    std::array<uint32_t, 6> signed_fetch = fetch;
    signed_fetch[0] |= signs << 2;
    for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 4 * i, signed_fetch[i]);
    batch_.textures.clear();
    captures.Capture({&memory_, nullptr, 2, kDevice, 0x1, 2}, batch_.textures, failures);
    ASSERT_EQ(batch_.textures.size(), 1u);
    ASSERT_TRUE(target_->BeginFrame());
    Replay(d);
    EXPECT_EQ(shared[0] >> 31, signs ? 1u : 0u);
    EXPECT_GE(shared[0] & 0xFFFF, kView);
    EXPECT_EQ((shared[0] >> 16) & 0xFFF, 0u);  // a texture of its own resolution
    Swap(2);
  }
}

// A stacked texture without mips through the draw path, its two 8x4 layers drawn side by side: it is one volume
// whose view the shared block gives the slot's 3D entry and a shader reads from the volume table, both layers
// uploaded from the command's capture.
TEST_F(DrawPathTest, AStackedTexturesLayersAreSampledAsOneVolume) {
  namespace tu = ziv::graphics::texture_util;
  constexpr uint32_t kView = 3, kLayerWidth = 8, kLayers = 2, kMips = kTexture + 0x10000;
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  PlaceShader(kPixelObjects, false, 0x62, Bytes(native::test_shaders::VolumeLayerTexelCopyPixelShaderAt(kView, 3)));
  const std::array<uint32_t, 6> fetch = {2u | (1u << 22), 6u | (2u << 6) | (1u << 10) | kTexture,
                                         (kLayerWidth - 1) | ((kHeight - 1) << 13) | ((kLayers - 1) << 26),
                                         0x688u << 1, 0, (1u << 9) | kMips};
  for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 4 * i, fetch[i]);
  // Linear k_8_8_8_8, pitch 32 texels; texel (x, y) of layer z has all four bytes 128z + 32y + 4x + 3.
  const tu::TextureGuestLayout layout =
      tu::GetGuestTextureLayout(tu::DataDimension::k2DOrStacked, 1, kLayerWidth, kHeight, kLayers, false,
                                ziv::graphics::TextureFormat(6), false, true, 0);
  std::vector<uint32_t> expected(kWidth * kHeight);
  auto put_layers = [&](bool zero) {
    for (uint32_t z = 0; z < kLayers; ++z) {
      for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kLayerWidth; ++x) {
          const uint32_t texel = ((128 * z + 32 * y + 4 * x + 3) & 0xFF) * 0x01010101u;
          PutPhysical(kTexture + z * layout.levels[0].array_slice_stride_bytes + y * layout.levels[0].row_pitch_bytes +
                          4 * x,
                      zero ? 0 : texel);
          expected[y * kWidth + z * kLayerWidth + x] = texel;
        }
      }
    }
  };
  put_layers(false);
  native::TextureCaptureCache captures{native::TextureCaptureSwitches{}};
  std::vector<native::TextureSlotFailure> failures;
  captures.Capture({&memory_, nullptr, 1, kDevice, 0x1, 1}, batch_.textures, failures);
  ASSERT_EQ(batch_.textures.size(), 1u);
  ASSERT_TRUE(failures.empty());
  put_layers(true);  // what the draw shows comes from the capture
  ASSERT_NO_FATAL_FAILURE(OpenFrame());
  Clear();
  Replay(FullTargetQuad(80, kPixelObjects));
  const auto& shared = target_->constant_upload().shared_block();
  EXPECT_EQ(shared[0], 0u);       // the 2D entry of slot 0: none
  EXPECT_EQ(shared[16], kView);   // the 3D entry
  EXPECT_EQ(target_->host_textures().counters().failures, 0u);
  Swap(1);
  EXPECT_EQ(DumpedTarget(), expected);
}

// A shadow map resolved from a square 512x512 16_16 target, which the shadow multiplier scales by 0.5: a draw that
// samples it gets its view index without scale bits, the shared block's shadow factor (2) standing for its scale,
// unless PCF mode 1 keeps them (and the factor is 1); drawn at render scale 2 the scaled map is read with a LOD bias
// (bit 28).
TEST_F(DrawPathTest, AShadowScaledResolveIsReadWithoutItsScaleBitsUnlessPcfModeOneKeepsThem) {
  constexpr uint32_t kShadow = kDevice + 0x8300, kShadowTexture = kDevice + 0x8400, kShadowBase = 0x00500000;
  constexpr uint32_t kShadowSize = 512;
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x44, Bytes(native::test_shaders::SolidColourPixelShader({1, 1, 1, 1})));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  Put(kShadow + 28, (4u << 16) | 200);  // 16_16 on EDRAM tile 200
  Put(kShadow + 36, ((kShadowSize - 1) << 18) | ((kShadowSize - 1) << 3));
  // The resolve destination's fetch constant (six words from +28): 16_16 (format 0x19) at kShadowBase.
  const std::array<uint32_t, 6> fetch = {2u | (kShadowSize / 32) << 22, 0x19u | kShadowBase,
                                         (kShadowSize - 1) | ((kShadowSize - 1) << 13), 0x688u << 1, 0, 1u << 9};
  for (uint32_t i = 0; i < 6; ++i) {
    Put(kShadowTexture + 28 + 4 * i, fetch[i]);
    Put(kDevice + 0x400 + 4 * i, fetch[i]);  // fetch slot 0 samples it
  }
  const Draw d = FullTargetQuad(110, kPixelObjects);
  FLAGS_kx_native_shadow_scale_mul = 0.5;
  const struct Case {
    const char* name;
    int32_t pcf_mode;
    double render_scale;
    uint32_t scale_bits, bias_bit;
    float shadow_factor;
  } cases[] = {{"PCF mode 0", 0, 1.0, 0, 0, 2.0f},
               {"PCF mode 1", 1, 1.0, 128, 0, 1.0f},
               {"PCF mode 0 at render scale 2", 0, 2.0, 0, 1, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_kx_native_shadow_pcf_mode = c.pcf_mode;
    FLAGS_kx_native_render_scale = c.render_scale;
    ASSERT_NO_FATAL_FAILURE(OpenFrame());
    Put(kDevice + 0x2F88, kShadow);
    Clear();
    {
      // The whole surface, copied in host pixels: 256x256 of the half-scale surface into the half-scale record (a
      // box in guest pixels would run past both).
      const native::ScopedReplayedCommand replayed(batch_, cmd_);
      target_->ExecResolve(base_, 0, 0, kShadowTexture, 0, 0, 0.0f, 0, 0, 0);
    }
    Put(kDevice + 0x2F88, kTarget);
    Clear();
    Replay(d);
    const auto& shared = target_->constant_upload().shared_block();
    EXPECT_GE(shared[0] & 0xFFFF, native::kFirstAllocatedDescriptor);  // the resolved map's view
    EXPECT_EQ((shared[0] >> 16) & 0xFFF, c.scale_bits);
    EXPECT_EQ((shared[0] >> 28) & 1, c.bias_bit);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(shared[114]), c.shadow_factor);
    Swap(1);
    target_.reset();
  }
  FLAGS_kx_native_shadow_scale_mul = 1.0;
  FLAGS_kx_native_shadow_pcf_mode = 0;
  FLAGS_kx_native_render_scale = 1.0;
}

// The pixel constants of a draw: with kx_native_pm4_mirror on, the replay mirror's bank as the recorded packets left
// it; with it off, the game's device constant shadow.
// With the surface probe armed, each issued draw of the frame becomes a geometry sample that the frame end reports:
// a non-indexed list over a FLOAT3 POSITION0 carries the geometry probe's first vertex (the vertex the draw starts
// at), an indexed strip its guest indices and index buffer, an inline quad list its generated 16-bit indices; each
// stream and index record names its host buffer's generation and version.
TEST_F(DrawPathTest, TheDrawsOfAnArmedFrameAreReportedAsGeometrySamplesWithTheProbesPosition) {
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  const uint64_t vs = PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  const uint64_t ps = PlaceShader(kPixelObjects, false, 0x40,
                                  Bytes(native::test_shaders::SolidColourPixelShader({0, 1, 0, 1})));
  // POSITION as FLOAT3 over the x, y and the zero after them; TEXCOORD0 as FLOAT2 at 8.
  Declare(kDeclarations, {{0, 0, 0x2A23B9, 0}, {0, 8, 0x2C23A5, 5}});
  std::vector<Vertex> list = AsList(Columns(0, 4));
  const std::vector<Vertex> second = AsList(Columns(4, 8));
  list.insert(list.end(), second.begin(), second.end());
  const uint32_t list_size = PutVertices(kBuffers, list, 16);
  Draw non_indexed;
  non_indexed.declaration = kDeclarations;
  non_indexed.pixel_object = kPixelObjects;
  non_indexed.plans = {{0, 0, list_size, 16, Whole(60, kBuffers, list_size, 16, k8In32, kDeclarations)}};
  non_indexed.instanced = true;  // planned over the whole buffer: drawn from vertex 6
  non_indexed.start = 6;
  const std::array<Vertex, 4> strip = Columns(8, 12);
  const uint32_t strip_at = kBuffers + 0x1000, strip_size = PutVertices(strip_at, {strip.begin(), strip.end()}, 16);
  const uint32_t index_at = strip_at + 0x800;
  for (uint32_t i = 0; i < 4; ++i) {
    uint8_t* p = memory_.TranslatePhysical(index_at + 2 * i);
    p[0] = 0, p[1] = uint8_t(i);
  }
  Draw indexed;
  indexed.primitive = 6;  // triangle strip
  indexed.declaration = kDeclarations;
  indexed.pixel_object = kPixelObjects;
  indexed.plans = {{0, 0, strip_size, 16, Whole(61, strip_at, strip_size, 16, k8In32, kDeclarations)}};
  indexed.indices = Whole(62, index_at, 8, 0, native::IndexFormatKey(false, 1), 0, 0xFFFF);
  indexed.count = 4;
  Draw inline_quads = InlineFullTargetQuad(kDevice + 0xE000, kPixelObjects);
  inline_quads.primitive = 13;  // a quad list: the first four vertices make one quad
  inline_quads.count = 4;

  FLAGS_kx_native_surface_probe_swap = 1;
  ASSERT_NO_FATAL_FAILURE(OpenFrame());
  Clear();
  const ziv::graphics::test::LogLines logs;
  for (const Draw& d : {non_indexed, indexed, inline_quads}) Replay(d);
  Swap(1);
  FLAGS_kx_native_surface_probe_swap = 0;
  ASSERT_EQ(logs.Starting("native geometry sequence:").size(), 1u);
  EXPECT_NE(logs.Starting("native geometry sequence:")[0].find("submissions=3 vertices=1 indexed=1 inline=1 samples=3"),
            std::string::npos);
  const std::string keys = fmt::format("vs={:016X} ps={:016X}", vs, ps);
  EXPECT_EQ(logs.Starting("native geometry sample:"),
            (std::vector<std::string>{
                "native geometry sample: sample=0 kind=vertices surface_draw=0 pass=0 prim=4 elements=6 first=6 "
                "base=0 " + keys + " stream_count=1 index32=false suppressed=false gpu_topology=triangles "
                "gpu_index_source=none gpu_elements=6 gpu_first=6 gpu_index32=false gpu_expanded_vertices=false "
                "direct_input=position_decode_candidate",
                "native geometry sample: sample=1 kind=indexed surface_draw=1 pass=0 prim=6 elements=4 first=0 "
                "base=0 " + keys + " stream_count=1 index32=false suppressed=false gpu_topology=triangle_strip "
                "gpu_index_source=guest gpu_elements=4 gpu_first=0 gpu_index32=false gpu_expanded_vertices=false "
                "direct_input=position_decode_candidate",
                "native geometry sample: sample=2 kind=inline surface_draw=2 pass=0 prim=13 elements=4 first=0 "
                "base=0 " + keys + " stream_count=1 index32=false suppressed=false gpu_topology=triangles "
                "gpu_index_source=generated gpu_elements=6 gpu_first=0 gpu_index32=false "
                "gpu_expanded_vertices=false direct_input=generated_geometry"}));
  // Vertex 6 is the second quad's bottom-left corner.
  EXPECT_EQ(logs.Starting("native geometry POSITION0 host sample:"),
            std::vector<std::string>{fmt::format("native geometry POSITION0 host sample: sample=0 vertex=6 "
                                                 "local=({:.6g},{:.6g},0)",
                                                 second[0].x, second[0].y)});
  EXPECT_EQ(logs.Starting("native geometry POSITION0 values:")[0].rfind(
                "native geometry POSITION0 values: decoded=1 nonfinite=0 fresh_upload_unavailable=0 strip_restart=0 "
                "out_of_bounds=0 not_sampled=2",
                0),
            0u);
  const std::vector<std::string> buffers = logs.Starting("native geometry buffer:");
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_NE(buffers[0].find(fmt::format("key=000000000000003C host_gen=1 addr={:08X} bytes={} backing_bytes={} "
                                        "stride=16 offset=0 action=2 version=1 host_versioned=true",
                                        kBuffers, list_size, list_size)),
            std::string::npos)
      << buffers[0];
  EXPECT_NE(buffers[2].find("host_versioned=false"), std::string::npos) << buffers[2];
  const std::vector<std::string> index = logs.Starting("native geometry index:");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_NE(index[0].find(fmt::format("key=000000000000003E host_gen=3 addr={:08X} bytes=8 backing_bytes=8 stride=2",
                                      index_at)),
            std::string::npos)
      << index[0];
}

// kx_native_debug_nodraw_format naming the bound target's guest format (0 here) leaves each replay's draw call out
// while the draw still counts as issued; another format, or -1, draws. A triangle list, a quad list whose indices
// the replay makes, an indexed list and an inline draw alike.
TEST_F(DrawPathTest, TheNoDrawFormatLeavesOutTheDrawCallButTheDrawStillCounts) {
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x40, Bytes(native::test_shaders::SolidColourPixelShader({0, 1, 0, 1})));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  Draw quads = FullTargetQuad(70, kPixelObjects);
  quads.primitive = 13;  // a quad list of the strip's four corners, in list order 0 1 3 2
  const std::array<Vertex, 4> corners = Columns(0, kWidth);
  const uint32_t quad_at = kBuffers + 0x2000;  // apart from the list's vertices
  const uint32_t size = PutVertices(quad_at, {corners[0], corners[1], corners[3], corners[2]}, 16);
  quads.plans = {{0, 0, size, 16, Whole(71, quad_at, size, 16, k8In32, kDeclarations)}};
  quads.count = 4;
  Draw indexed = quads;
  indexed.primitive = 4;
  const uint32_t index_at = quad_at + 0x800;
  const uint16_t list[6] = {0, 1, 2, 0, 2, 3};
  for (uint32_t i = 0; i < 6; ++i) {
    uint8_t* p = memory_.TranslatePhysical(index_at + 2 * i);
    p[0] = uint8_t(list[i] >> 8), p[1] = uint8_t(list[i]);
  }
  indexed.indices = Whole(73, index_at, 12, 0, native::IndexFormatKey(false, 1), 0);
  indexed.count = 6;
  const struct {
    int32_t format;
    bool drawn;
  } cases[] = {{-1, true}, {0, false}, {3, true}};
  for (const auto& c : cases) {
    for (const Draw& d :
         {FullTargetQuad(72, kPixelObjects), quads, indexed, InlineFullTargetQuad(kDevice + 0xE000, kPixelObjects)}) {
      SCOPED_TRACE(fmt::format("no-draw format {}, primitive {}{}{}", c.format, d.primitive,
                               d.indices ? " indexed" : "", d.inline_address ? " inline" : ""));
      FLAGS_kx_native_debug_nodraw_format = c.format;
      ASSERT_NO_FATAL_FAILURE(OpenFrame());
      Clear();
      const uint64_t issued = native::DrawsIssued();
      Replay(d);
      EXPECT_EQ(native::DrawsIssued(), issued + 1);
      Swap(1);
      FLAGS_kx_native_debug_nodraw_format = -1;
      for (const uint32_t texel : DumpedTarget()) ASSERT_EQ(texel, c.drawn ? Rgba(0, 255, 0) : 0xFF000000u);
      target_.reset();
    }
  }
}

TEST_F(DrawPathTest, ADrawsFloatConstantsComeFromTheReplayMirrorUnlessTheMirrorIsOff) {
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x71, Bytes(native::test_shaders::PixelConstantPixelShader()));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  const Draw d = FullTargetQuad(80, kPixelObjects);
  // c0 of the pixel bank: red in the device shadow, (0, 0.5, 1, 1) in the mirror.
  const float shadow[4] = {1, 0, 0, 1}, mirrored[4] = {0, 0.5f, 1, 1};
  for (uint32_t i = 0; i < 4; ++i) Put(kDevice + 0x1700 + 4 * i, std::bit_cast<uint32_t>(shadow[i]));
  native::Pm4Mirror mirror;
  uint8_t words[16];
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t big = __builtin_bswap32(std::bit_cast<uint32_t>(mirrored[i]));
    std::memcpy(words + 4 * i, &big, 4);
  }
  mirror.WriteRegisters(0x4400, words, 4);

  for (const bool mirror_on : {true, false}) {
    SCOPED_TRACE(mirror_on ? "mirror on" : "mirror off");
    FLAGS_kx_native_pm4_mirror = mirror_on;
    ASSERT_NO_FATAL_FAILURE(OpenFrame(&mirror));
    Clear();
    Replay(d);
    Swap(1);
    const float* c = mirror_on ? mirrored : shadow;
    for (uint32_t texel : DumpedTarget()) {
      for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(double((texel >> (8 * k)) & 0xFF), c[k] * 255.0, 1.0) << "channel " << k;
      }
    }
    std::filesystem::remove(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight));
    target_.reset();
  }
  FLAGS_kx_native_pm4_mirror = true;
}

// Foliage anti-aliasing turns alpha to coverage on for an alpha-tested, unblended draw on a 4x target, as the
// pipeline the draw path makes says, and the draw's flags then ask the shader for coverage in place of the hard
// alpha test (bit 3, not bit 1), counted per pass; a blending draw, or any with the setting off, keeps the alpha
// test and is counted as alpha-tested.
TEST_F(DrawPathTest, AnAlphaTestedUnblendedDrawOnAFourSampleTargetTakesFoliageAlphaToCoverage) {
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x71, Bytes(native::test_shaders::PixelConstantPixelShader()));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  const Draw d = FullTargetQuad(90, kPixelObjects);
  Put(kTarget + 24, 2u << 16);  // 4x, kept as the guest's count
  FLAGS_kx_native_msaa_samples = 0;
  // Alpha test on, function 4, in both places the word is read: its low bits for the foliage rule, its top byte for
  // the shader's alpha test.
  Put(kDevice + 0x28BC, 0x0C00000C);
  const struct {
    bool setting;
    uint32_t blend;
    bool coverage;
  } cases[] = {{true, 0x00010001, true}, {true, 0x00010101, false}, {false, 0x00010001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("setting {} blend {:08X}", c.setting, c.blend));
    FLAGS_kx_native_foliage_antialiasing = c.setting;
    Put(kDevice + 0x28B8, c.blend);
    const ziv::graphics::test::LogLines logs;
    ASSERT_NO_FATAL_FAILURE(OpenFrame());
    Clear();
    Replay(d);
    Swap(1);
    const std::vector<std::string> states = logs.Starting("native: PSO state vs");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0].find(c.coverage ? " a2c 1 " : " a2c 0 "), std::string::npos) << states[0];
    EXPECT_NE(states[0].find(" samples 4"), std::string::npos) << states[0];
    const uint32_t flags = target_->constant_upload().shared_block()[112];
    EXPECT_EQ(flags & 0xA, c.coverage ? 0x8u : 0x2u);
    const auto& counters = target_->constant_upload().counters();
    EXPECT_EQ(counters.foliage_draws[0], c.coverage ? 1u : 0u);
    EXPECT_EQ(counters.alpha_test_draws[0], c.coverage ? 0u : 1u);
    target_.reset();
  }
  FLAGS_kx_native_foliage_antialiasing = false;
  FLAGS_kx_native_msaa_samples = 1;
  Put(kTarget + 24, 0);
  Put(kDevice + 0x28B8, 0x00010001);
}

// With the shaders' used-texture masks in force (no shader folder, nothing that needs every slot), a draw leaves the
// fetch slots its shaders do not sample with the null views and no sampler, even one whose fetch constant names a
// texture the recorder captured. (The draw has a vertex shader only: its real microcode scans to a valid mask.)
TEST_F(DrawPathTest, ADrawLeavesTheFetchSlotsItsShadersDoNotSampleUnbound) {
  const std::filesystem::path library = dir_ / "library.kxsl";
  const std::vector<uint8_t> vs = test_title::shaders::VertexContainer();
  WriteLibrary(library, {{0x2222, true, vs, Bytes(native::test_shaders::PositionVertexShader())}});
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", library.string()));
  ASSERT_TRUE(native::UsedTextureMaskEffective([](const char*) -> const char* { return nullptr; }));
  std::memcpy(memory_.TranslateVirtual(kVertexObject + 40), vs.data(), vs.size());
  native::TryRegisterInlineShaders(base_, kVertexObject, 0);
  const auto vertex = native::FindShaderCapture(kVertexObject);
  ASSERT_TRUE(vertex && vertex->texture_mask_valid);
  const uint32_t unused = uint32_t(std::countr_one(vertex->texture_mask));
  ASSERT_LT(unused, native::kFetchSlots);
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  const std::array<uint32_t, 6> fetch = {2u | 2u << 22, 6u | (2u << 6) | kTexture, 63u | (3u << 13), 0x688u << 1, 0,
                                         1u << 9};
  for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 24 * unused + 4 * i, fetch[i]);
  native::TextureCaptureCache captures{native::TextureCaptureSwitches{}};
  std::vector<native::TextureSlotFailure> failures;
  captures.Capture({&memory_, nullptr, 1, kDevice, 1u << unused, 1}, batch_.textures, failures);
  ASSERT_EQ(batch_.textures.size(), 1u);
  const Draw d = FullTargetQuad(90, 0);

  ASSERT_NO_FATAL_FAILURE(OpenFrame());
  Replay(d);
  EXPECT_EQ(target_->constant_upload().counters().slot_misses, 0u);  // no slot looked up
  const auto& shared = target_->constant_upload().shared_block();
  EXPECT_EQ((std::array<uint32_t, 4>{shared[unused], shared[16 + unused], shared[32 + unused], shared[48 + unused]}),
            (std::array<uint32_t, 4>{0, 1, 2, 0}));
  Swap(1);
}

// Custom slot 1 selected at launch with its cape off, as the costume menu leaves it: a draw whose pixel shader
// samples the title's cape texture (2x1 texels whose decoded content key is the cape's) is not issued and leaves
// the target as cleared; on the same target it is issued again once the slot shows its cape and skipped once it
// hides it again; with the cape shown its texels are drawn, and a texture one byte apart from the cape is drawn
// while the cape is hidden.
TEST_F(DrawPathTest, ADrawThatSamplesTheCapeIsNotIssuedWhileTheSelectedCostumeHidesIt) {
  namespace tm = aerolith::texture_mods;
  namespace device = test_title::device;
  std::filesystem::create_directories(dir_ / "mods" / "Suits" / "Slot4");
  std::ofstream(dir_ / "mods" / "Suits" / "selected-slot.txt") << "1\n";
  std::ofstream(dir_ / "mods" / "Suits" / "Slot4" / ".cape-state") << "0\n";
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", (dir_ / "mods").string()));
  struct CostumeReset {
    ~CostumeReset() {
      tm::SetCustomCostume(0);
      ziv::cvar::SetFlagByName("kx_texture_replace_dir", "");
    }
  } reset;
  tm::LoadSelectedCostume();
  ASSERT_EQ(tm::CurrentCustomCostume() & 0xFFFFFFFFu, 1u);

  constexpr uint32_t kView = 3;  // the first view the host textures make
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x61, Bytes(native::test_shaders::TexelCopyPixelShaderAt(kView)));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  // Over the two pixels of the top row that the texture's two texels are copied to.
  const uint32_t size = PutVertices(kBuffers, {{-1, 0.5f}, {-0.75f, 0.5f}, {-1, 1}, {-0.75f, 0.5f}, {-0.75f, 1},
                                               {-1, 1}}, 16);
  Draw draw;
  draw.declaration = kDeclarations;
  draw.pixel_object = kPixelObjects;
  draw.plans = {{0, 0, size, 16, Whole(75, kBuffers, size, 16, k8In32, kDeclarations)}};

  // The texels at `at` in 8-in-32 order (each word byte-reversed), the fetch constant of slot 0 naming them, the
  // recorder's capture of it; the target as the draw leaves it.
  const auto place_texture = [&](uint32_t at, const std::array<uint8_t, 8>& texels) {
    for (uint32_t i = 0; i < texels.size(); ++i) *memory_.TranslatePhysical(at + i) = texels[(i & ~3u) + 3 - (i & 3)];
    const std::array<uint32_t, 6> fetch = {2u | (1u << 22), 6u | (2u << 6) | at,
                                           (device::kSceneCapeWidth - 1) | ((device::kSceneCapeHeight - 1) << 13),
                                           0x688u << 1, 0, 1u << 9};
    for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 4 * i, fetch[i]);
    native::TextureCaptureCache captures{native::TextureCaptureSwitches{}};
    std::vector<native::TextureSlotFailure> failures;
    batch_.textures.clear();
    captures.Capture({&memory_, nullptr, 1, kDevice, 0x1, 1}, batch_.textures, failures);
    ASSERT_EQ(batch_.textures.size(), 1u);
  };
  const std::vector<uint32_t> cleared(kWidth * kHeight, 0xFF000000u);
  const auto drawn = [&](const std::array<uint8_t, 8>& texels) {
    std::vector<uint32_t> image = cleared;
    std::memcpy(image.data(), texels.data(), texels.size());
    return image;
  };
  std::array<uint8_t, 8> cape;
  std::copy(std::begin(device::kSceneCapeTexels), std::end(device::kSceneCapeTexels), cape.begin());
  std::array<uint8_t, 8> other = cape;
  other[0] ^= 1;

  const struct {
    const char* what;
    bool fresh_target, cape_shown, cape_texture;
  } frames[] = {
      {"cape hidden", true, false, true},
      {"cape shown again", false, true, true},
      {"cape hidden again", false, false, true},
      {"cape shown", true, true, true},
      {"another texture, cape hidden", true, false, false},
  };
  uint64_t swap = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.what);
    tm::SetCostumeCapeShown(1, f.cape_shown);
    const std::array<uint8_t, 8>& texels = f.cape_texture ? cape : other;
    ASSERT_NO_FATAL_FAILURE(place_texture(kTexture, texels));
    if (f.fresh_target) {
      ASSERT_NO_FATAL_FAILURE(OpenFrame());
      swap = 0;
    } else {
      ASSERT_TRUE(target_->BeginFrame());
    }
    Clear();
    const uint64_t issued = native::DrawsIssued();
    Replay(draw);
    const bool hidden = f.cape_texture && !f.cape_shown;
    EXPECT_EQ(native::DrawsIssued() - issued, hidden ? 0u : 1u);
    Swap(++swap);
    // A target dumps its first frame only.
    if (!f.fresh_target) continue;
    EXPECT_EQ(DumpedTarget(), hidden ? cleared : drawn(texels));
    std::filesystem::remove(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight));
  }
}

}  // namespace

namespace {

// A shadow receiver that draws world geometry: camera in c16-c18.w, the cascade's world-to-light rows in c19-c21, its
// object-to-world rows in c0-c2.
constexpr uint64_t kReceiverShader = 0x019F34AB2939340Dull;

// Readback of the renderer's buffers on the provider's queue, behind the frames the target submitted there.
struct QueueReader : ziv::test::D3D12Commands {
  using D3D12Commands::ReadBuffer;
  using D3D12Commands::ReadBufferRange;
  using D3D12Commands::ReleaseDevice;
  using D3D12Commands::UseDevice;
};

float WordFloat(const std::vector<uint8_t>& bytes, size_t word) {
  float f;
  std::memcpy(&f, bytes.data() + 4 * word, 4);
  return f;
}

}  // namespace

// With RT Shadows asked for and the recording double as the device's DXR interface, three frames of one indexed
// receiver draw go through the draw path: the first frame's draw builds its mesh (one bottom level over the host
// copies of its vertex and index buffers), the odd swap after it reuses the empty lists of that frame, the next even
// swap builds the city's top level over the draw's instance; the constants block at slot 32766 holds the cascade,
// the sun, the camera and the city's ready flag.
TEST_F(DrawPathTest, ARecordedReceiverDrawBuildsItsMeshAndTheCitysTopLevelThroughTheDrawPath) {
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kReceiverShader, native::test_shaders::WorldVertexShader()}}, 0x61));
  PutRegister(0, {1, 0, 0, 5});
  PutRegister(1, {0, 1, 0, 6});
  PutRegister(2, {0, 0, 1, 7});
  PutRegister(16, {0, 0, 0, 10});
  PutRegister(17, {0, 0, 0, 20});
  PutRegister(18, {0, 0, 0, 30});
  PutCascade(19);
  const Draw draw = PositionQuad(70);

  auto recording = std::make_unique<native::testing::RecordingDxr>();
  native::testing::RecordingDxr& dxr = *recording;
  native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
  ASSERT_NO_FATAL_FAILURE(MakeRtTarget({}, std::move(recording), &buffers));

  ziv::graphics::test::LogLines logs;
  std::vector<std::vector<std::string>> kinds;
  std::vector<uint8_t> instance(64);
  std::vector<native::testing::RecordingDxr::Call> calls;
  for (uint64_t swap = 1; swap <= 3; ++swap) {
    ASSERT_TRUE(target_->BeginFrame());
    dxr.calls.clear();
    Clear();
    Replay(draw);
    kinds.push_back(dxr.Kinds());
    calls.insert(calls.end(), dxr.calls.begin(), dxr.calls.end());
    if (swap == 3) {
      ID3D12Resource* descs = target_->rt_draws().host()->city_top_level().instances();
      ASSERT_NE(descs, nullptr);
      void* mapped = nullptr;
      ASSERT_EQ(descs->Map(0, nullptr, &mapped), S_OK);
      std::memcpy(instance.data(), mapped, 64);
      descs->Unmap(0, nullptr);
    }
    Swap(swap);
  }
  EXPECT_EQ(kinds, (std::vector<std::vector<std::string>>{
                       {"prebuild", "build"}, {}, {"prebuild", "view", "build"}}));
  EXPECT_TRUE(logs.Starting("native: rt shadows:").empty());
  ASSERT_EQ(calls.size(), 5u);
  // The mesh: the draw's positions in the host copy of its stream, its indices in the host index buffer.
  ASSERT_EQ(calls[1].type, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL);
  ASSERT_EQ(calls[1].geometry.size(), 1u);
  const D3D12_RAYTRACING_GEOMETRY_DESC& g = calls[1].geometry[0];
  EXPECT_EQ(g.Type, D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES);
  EXPECT_EQ(g.Flags, D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE);
  EXPECT_EQ(g.Triangles.VertexFormat, DXGI_FORMAT_R32G32B32_FLOAT);
  EXPECT_EQ(g.Triangles.VertexBuffer.StrideInBytes, 12u);
  EXPECT_EQ(g.Triangles.VertexCount, 4u);
  EXPECT_EQ(g.Triangles.IndexFormat, DXGI_FORMAT_R16_UINT);
  EXPECT_EQ(g.Triangles.IndexCount, 6u);
  EXPECT_EQ(calls[1].flags, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE);
  // The city: one instance of that mesh placed by c0-c2, shown at slot 32767.
  EXPECT_EQ(calls[2].type, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL);
  EXPECT_EQ(calls[2].descs, 1u);
  EXPECT_EQ(calls[3].slot, native::kRtSlotScene);
  EXPECT_EQ(calls[3].dest, calls[4].dest);
  D3D12_RAYTRACING_INSTANCE_DESC desc;
  std::memcpy(&desc, instance.data(), 64);
  const float transform[12] = {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7};
  EXPECT_EQ(std::memcmp(desc.Transform, transform, sizeof(transform)), 0);
  EXPECT_EQ(desc.InstanceID, 0u);
  EXPECT_EQ(desc.InstanceMask, 2u);  // no colour texture
  EXPECT_EQ(desc.Flags, uint32_t(D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE));
  EXPECT_EQ(desc.AccelerationStructure, calls[1].dest);

  // The block the shaders read: inverse cascade rows, the sun against the cascade's z row, the camera, city ready.
  QueueReader reader;
  reader.UseDevice(provider_->GetDevice(), provider_->GetDirectQueue());
  const native::RtFrameConstantsBuffer& constants = target_->rt_draws().host()->constants();
  const std::vector<uint8_t> block = reader.ReadBuffer(constants.buffer(), constants.state());
  reader.ReleaseDevice();
  ASSERT_EQ(block.size(), 256u);
  const float light_to_world[12] = {2, 0, 0, -1, 0, 2, 0, -1, 0, 0, 4, -2};
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(WordFloat(block, i), light_to_world[i]) << "word " << i;
  EXPECT_FLOAT_EQ(WordFloat(block, 12), 0.0f);
  EXPECT_FLOAT_EQ(WordFloat(block, 13), 0.0f);
  EXPECT_FLOAT_EQ(WordFloat(block, 14), -1.0f);
  const auto word = [&](size_t i) {
    uint32_t w;
    std::memcpy(&w, block.data() + 4 * i, 4);
    return w;
  };
  EXPECT_EQ(word(17), 1u);
  EXPECT_EQ(word(18), 1u);  // the city's top level was built
  EXPECT_EQ(word(20), 1u);  // traced sun shadow
  EXPECT_EQ(word(21), 8u);  // Low: at most 8 rays
  EXPECT_EQ(word(23), 0u);  // no reflections asked for
  EXPECT_FLOAT_EQ(WordFloat(block, 37), 10.0f);
  EXPECT_FLOAT_EQ(WordFloat(block, 38), 20.0f);
  EXPECT_FLOAT_EQ(WordFloat(block, 39), 30.0f);
  ReleaseRtTarget(buffers);
}

// A skinned receiver (light rows in c4-c6) with RT Shadows and Character Shadows on: its indexed draws of a frame
// are re-run through a stream-output pipeline into character buffer 0, one 32-byte record (SV_Position, KXLIGHT) per
// triangle vertex, and after them the cape's non-indexed strip (TEXCOORD0, TEXCOORD1) with its camera transform. A strip of 8 indices with a restart makes 3 triangles, so the list drawn after it starts 9 records
// in; the next frame's first update builds one bottom level over both draws' records, places it in the city's top
// level and moves to buffer 1.
TEST_F(DrawPathTest, SkinnedDrawsAreStreamedOutPerTriangleVertexAndBuiltIntoTheCharacterStructure) {
  constexpr uint64_t kSkinnedShader = 0x57A00D4EB3BF4C31ull;
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kSkinnedShader, native::test_shaders::ReceiverVertexShader()},
                                               {native::kRtCapeVertexShader, native::test_shaders::CapeVertexShader()}},
                                              0x71));
  PutCascade(4);
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}});
  const std::vector<Vertex> strip = {{-1, -1}, {-0.5f, -1}, {-1, 1}, {-0.5f, 1}, {0, -1}, {0.5f, -1}, {0, 1}};
  const uint32_t strip_size = PutVertices(kBuffers, strip, 8);
  const std::vector<uint32_t> strip_indices = {0, 1, 2, 3, 0xFFFF, 4, 5, 6};
  const std::vector<Vertex> list = {{0.5f, 0.5f}, {1, 0.5f}, {0.5f, 1}, {0.25f, 0}, {0.75f, 0}, {0.25f, 0.5f}};
  const uint32_t list_size = PutVertices(kBuffers + 0x800, list, 8);
  const std::vector<uint32_t> list_indices = {0, 1, 2, 3, 4, 5};
  const auto put_indices = [&](uint32_t at, const std::vector<uint32_t>& indices) {
    for (size_t i = 0; i < indices.size(); ++i) {
      uint8_t* p = memory_.TranslatePhysical(at + 2 * uint32_t(i));
      p[0] = uint8_t(indices[i] >> 8), p[1] = uint8_t(indices[i]);
    }
  };
  put_indices(kBuffers + 0x1000, strip_indices);
  put_indices(kBuffers + 0x1800, list_indices);
  Draw stripped;
  stripped.primitive = 6;
  stripped.declaration = kDeclarations;
  stripped.pixel_object = kPixelObjects;
  stripped.plans = {{0, 0, strip_size, 8, Whole(80, kBuffers, strip_size, 8, k8In32, kDeclarations)}};
  stripped.indices = Whole(81, kBuffers + 0x1000, 16, 0, native::IndexFormatKey(false, 1), 0, 0xFFFF);
  stripped.count = 8;
  Draw listed = stripped;
  listed.primitive = 4;
  listed.plans = {{0, 0, list_size, 8, Whole(82, kBuffers + 0x800, list_size, 8, k8In32, kDeclarations)}};
  listed.indices = Whole(83, kBuffers + 0x1800, 12, 0, native::IndexFormatKey(false, 1), 0);
  listed.count = 6;

  // The cape: a non-indexed strip of 5 vertices (3 triangles), camera in c0-c2.w.
  const std::vector<Vertex> cape = {{-1, 0}, {-0.75f, 0}, {-1, 0.5f}, {-0.75f, 0.5f}, {-1, 1}};
  const uint32_t cape_size = PutVertices(kBuffers + 0x2000, cape, 8);
  Draw caped;
  caped.primitive = 6;
  caped.declaration = kDeclarations;
  caped.pixel_object = kPixelObjects;
  caped.vertex_object = kVertexObject + 0x100;
  caped.plans = {{0, 0, cape_size, 8, Whole(84, kBuffers + 0x2000, cape_size, 8, k8In32, kDeclarations)}};
  caped.count = 5;
  PutRegister(0, {0, 0, 0, 10});
  PutRegister(1, {0, 0, 0, 20});
  PutRegister(2, {0, 0, 0, 30});

  auto recording = std::make_unique<native::testing::RecordingDxr>();
  native::testing::RecordingDxr& dxr = *recording;
  native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
  ASSERT_NO_FATAL_FAILURE(MakeRtTarget({{2, 1}}, std::move(recording), &buffers));  // character shadows on
  native::RtDraws& rt = target_->rt_draws();
  ziv::graphics::test::LogLines logs;
  ASSERT_TRUE(target_->BeginFrame());
  Clear();
  Replay(stripped);
  Replay(listed);
  Replay(caped);
  ASSERT_EQ(rt.captured_characters().size(), 3u);
  EXPECT_EQ(rt.captured_characters()[0].offset, 0u);
  EXPECT_EQ(rt.captured_characters()[0].vertex_count, 9u);
  EXPECT_EQ(rt.captured_characters()[1].offset, 9u * 32);
  EXPECT_EQ(rt.captured_characters()[1].vertex_count, 6u);
  const native::RtCharacterDraw& cape_record = rt.captured_characters()[2];
  EXPECT_EQ(cape_record.offset, 15u * 32);
  EXPECT_EQ(cape_record.vertex_count, 9u);
  EXPECT_TRUE(cape_record.has_transform);
  // Light rows L (c4-c6) and camera c: row i = (-L[i].xyz, L[i] . (c, 1)).
  const float cape_transform[12] = {-0.5f, 0, 0, 5.5f, 0, -0.5f, 0, 10.5f, 0, 0, -0.25f, 8.0f};
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(cape_record.transform[i], cape_transform[i]) << i;
  EXPECT_EQ(rt.character_room().bytes_used(), 24u * 32);
  Swap(1);

  ASSERT_TRUE(target_->BeginFrame());
  dxr.calls.clear();
  Clear();
  Replay(listed);
  ASSERT_GE(dxr.calls.size(), 2u);
  ASSERT_EQ(dxr.calls[1].kind, "build");
  ASSERT_EQ(dxr.calls[1].type, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL);
  ASSERT_EQ(dxr.calls[1].geometry.size(), 3u);
  EXPECT_EQ(dxr.calls[1].geometry[0].Triangles.Transform3x4, 0u);
  EXPECT_NE(dxr.calls[1].geometry[2].Triangles.Transform3x4, 0u);
  EXPECT_EQ(dxr.calls[1].geometry[2].Triangles.VertexCount, 9u);
  const D3D12_GPU_VIRTUAL_ADDRESS buffer0 = rt.character_buffer(0)->GetGPUVirtualAddress();
  const uint32_t counts[2] = {9, 6};
  const uint64_t offsets[2] = {0, 9 * 32};
  for (uint32_t i = 0; i < 2; ++i) {
    const auto& t = dxr.calls[1].geometry[i].Triangles;
    EXPECT_EQ(t.VertexCount, counts[i]);
    EXPECT_EQ(t.VertexBuffer.StartAddress, buffer0 + offsets[i] + 16);
    EXPECT_EQ(t.VertexBuffer.StrideInBytes, 32u);
    EXPECT_EQ(t.VertexFormat, DXGI_FORMAT_R32G32B32_FLOAT);
    EXPECT_EQ(t.IndexCount, 0u);
  }
  EXPECT_TRUE(rt.characters_ready());
  EXPECT_EQ(rt.character_room().built(), 0u);
  EXPECT_TRUE(logs.Contains(fmt::format("native: rt characters: 3 draws (1 cape), 8 triangles in one BLAS ({} KB); "
                                        "captured 2 (capes 1) skipped 0",
                                        native::testing::RecordingDxr::ResultSize(3) / 1024)));
  // The city's top level holds the character instance: the frame's light-to-world transform over that structure.
  ASSERT_EQ(dxr.Kinds(), (std::vector<std::string>{"prebuild", "build", "prebuild", "view", "build"}));
  EXPECT_EQ(dxr.calls[2].descs, 1u);
  D3D12_RAYTRACING_INSTANCE_DESC desc;
  ID3D12Resource* descs = rt.host()->city_top_level().instances();
  ASSERT_NE(descs, nullptr);
  void* mapped = nullptr;
  ASSERT_EQ(descs->Map(0, nullptr, &mapped), S_OK);
  std::memcpy(&desc, mapped, sizeof(desc));
  descs->Unmap(0, nullptr);
  const float light_to_world[12] = {2, 0, 0, -1, 0, 2, 0, -1, 0, 0, 4, -2};
  EXPECT_EQ(std::memcmp(desc.Transform, light_to_world, sizeof(light_to_world)), 0);
  EXPECT_EQ(desc.InstanceMask, 1u);
  EXPECT_EQ(desc.AccelerationStructure, dxr.calls[1].dest);
  ASSERT_EQ(rt.captured_characters().size(), 1u);  // this frame's list, into buffer 1
  EXPECT_EQ(rt.character_room().next(), 1u);
  Swap(2);

  // Buffer 0 holds each triangle's three vertices as the shader wrote them: the position, then KXLIGHT.
  QueueReader reader;
  reader.UseDevice(provider_->GetDevice(), provider_->GetDirectQueue());
  const std::vector<uint8_t> bytes = reader.ReadBufferRange(rt.character_buffer(0), rt.character_state(0), 0, 24 * 32);
  reader.ReleaseDevice();
  // Each record's second element repeats the position's x, y; triangles compare as sets of their vertices.
  using Triangle = std::array<std::pair<float, float>, 3>;
  const auto sorted = [](Triangle t) {
    std::sort(t.begin(), t.end());
    return t;
  };
  const auto triangles_of = [&](const std::vector<Vertex>& v, const std::vector<uint32_t>& indices, bool as_strip) {
    std::vector<Triangle> out;
    for (const auto& t : AssembleTriangles(v, indices, as_strip, 0xFFFF)) {
      out.push_back(sorted({{{t[0].x, t[0].y}, {t[1].x, t[1].y}, {t[2].x, t[2].y}}}));
    }
    return out;
  };
  const auto written = [&](uint32_t first_record, uint32_t triangles, float z, float w) {
    std::vector<Triangle> out;
    for (uint32_t tri = 0; tri < triangles; ++tri) {
      Triangle t;
      for (uint32_t v = 0; v < 3; ++v) {
        const size_t record = first_record + size_t(tri) * 3 + v;
        float f[8];
        std::memcpy(f, bytes.data() + record * 32, 32);
        EXPECT_EQ(f[0], f[4]) << "record " << record;
        EXPECT_EQ(f[1], f[5]) << "record " << record;
        EXPECT_EQ(f[6], z) << "record " << record;
        EXPECT_EQ(f[7], w) << "record " << record;
        t[v] = {f[4], f[5]};
      }
      out.push_back(sorted(t));
    }
    return out;
  };
  std::vector<Triangle> characters = triangles_of(strip, strip_indices, true);
  for (const Triangle& t : triangles_of(list, list_indices, false)) characters.push_back(t);
  EXPECT_EQ(written(0, 5, 0.25f, 1.0f), characters);  // SV_Position, KXLIGHT
  EXPECT_EQ(written(15, 3, 0.5f, 0.0f), triangles_of(cape, Sequence(5), true));  // TEXCOORD0, TEXCOORD1
  ReleaseRtTarget(buffers);
}

// An instanced receiver (K = 2: copy k's position in c[100 + 2k], its rotation in c[101 + 2k]) draws two copies of a
// 3-vertex template: one mesh over the template's indices, read big-endian from each template vertex's BLENDWEIGHT
// (2, 0, 1) and uploaded as 32-bit indices, and one instance per copy at its position.
TEST_F(DrawPathTest, AnInstancedDrawsCopiesBecomeInstancesOfOneTemplateMesh) {
  constexpr uint64_t kInstancedShader = 0x1C89B1A64AA3110Bull;  // light rows c5-c7
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kInstancedShader, native::test_shaders::WorldVertexShader()}}, 0x81));
  PutRegister(4, {3, 0, 0, 0});  // 3 vertices a copy, template from vertex 0
  PutCascade(5);
  PutRegister(100, {10, 0, 20, 0});
  PutRegister(101, {1, 0, 0, 0});
  PutRegister(102, {30, 5, 40, 0});
  PutRegister(103, {1, 0, 0, 0});
  // POSITION float3 at 0, BLENDWEIGHT float at 12 (usage 1).
  Declare(kDeclarations, {{0, 0, 0x2A23B9, 0}, {0, 12, 0x2C83A4, 1}});
  const float vertices[6][4] = {{-1, -1, 0, 2}, {1, -1, 0, 0}, {-1, 1, 0, 1},
                                {-1, -1, 0, 2}, {1, -1, 0, 0}, {-1, 1, 0, 1}};
  for (uint32_t v = 0; v < 6; ++v) {
    for (uint32_t k = 0; k < 4; ++k) PutPhysical(kBuffers + 16 * v + 4 * k, std::bit_cast<uint32_t>(vertices[v][k]));
  }
  Draw draw;
  draw.declaration = kDeclarations;
  draw.pixel_object = kPixelObjects;
  draw.plans = {{0, 0, 96, 16, Whole(90, kBuffers, 96, 16, 0, kDeclarations)}};
  draw.count = 6;

  auto recording = std::make_unique<native::testing::RecordingDxr>();
  native::testing::RecordingDxr& dxr = *recording;
  native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
  ASSERT_NO_FATAL_FAILURE(MakeRtTarget({}, std::move(recording), &buffers));
  ASSERT_TRUE(target_->BeginFrame());
  Clear();
  Replay(draw);
  native::RtDraws& rt = target_->rt_draws();
  EXPECT_EQ(rt.counters().instanced_draws, 1u);
  EXPECT_EQ(rt.counters().copies, 2u);
  EXPECT_EQ(dxr.Kinds(), (std::vector<std::string>{"prebuild", "build"}));
  ASSERT_EQ(dxr.calls.size(), 2u);
  ASSERT_EQ(dxr.calls[1].geometry.size(), 1u);
  const auto& t = dxr.calls[1].geometry[0].Triangles;
  EXPECT_EQ(t.VertexFormat, DXGI_FORMAT_R32G32B32_FLOAT);
  EXPECT_EQ(t.VertexBuffer.StrideInBytes, 16u);
  EXPECT_EQ(t.VertexCount, 6u);
  EXPECT_EQ(t.IndexFormat, DXGI_FORMAT_R32_UINT);
  EXPECT_EQ(t.IndexCount, 3u);
  const auto& instances = rt.host()->city().instances();
  ASSERT_EQ(instances.size(), 2u);
  std::vector<std::array<float, 3>> placed;
  for (const auto& [key, instance] : instances) {
    EXPECT_EQ(instance.sources, 4u);
    placed.push_back({instance.transform[3], instance.transform[7], instance.transform[11]});
    EXPECT_EQ(instance.transform[0], 1.0f);
    EXPECT_EQ(instance.transform[10], 1.0f);
  }
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(placed, (std::vector<std::array<float, 3>>{{10, 0, 20}, {30, 5, 40}}));
  ID3D12Resource* indices = rt.mesh_index_buffer(instances.begin()->second.mesh_key);
  ASSERT_NE(indices, nullptr);
  EXPECT_EQ(indices->GetGPUVirtualAddress(), t.IndexBuffer);
  void* mapped = nullptr;
  ASSERT_EQ(indices->Map(0, nullptr, &mapped), S_OK);
  uint32_t uploaded[3];
  std::memcpy(uploaded, mapped, sizeof(uploaded));
  indices->Unmap(0, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(uploaded, uploaded + 3), (std::vector<uint32_t>{2, 0, 1}));
  Swap(1);
  ReleaseRtTarget(buffers);
}

// With RT Reflections asked for, a receiver's world mesh whose pixel shader the material table lists (texture
// coordinates in interpolant 6) has its vertex shader's TEXCOORD6 and position streamed out once into the reflection
// pool at slot 32764: the mesh keeps where its records start, and a later frame's draw adds none.
TEST_F(DrawPathTest, AWorldMeshsTextureCoordinatesAreStreamedOutOnceIntoTheReflectionPool) {
  constexpr uint64_t kTexturedPixelShader = 0x04CC5C7EC9FDFD7Eull;
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kReceiverShader, native::test_shaders::TexcoordVertexShader(6)}}, 0x91,
                                              kTexturedPixelShader));
  PutCascade(19);
  Declare(kDeclarations, {{0, 0, 0x2A23B9, 0}});  // three floats: the structure's vertex format
  const std::vector<Vertex> list = {{-1, -1}, {0.5f, -1}, {-1, 0.25f}, {0, 0}, {1, 0}, {0, 1}};
  const uint32_t size = PutVertices(kBuffers, list, 12);
  for (uint32_t i = 0; i < 6; ++i) {
    uint8_t* p = memory_.TranslatePhysical(kBuffers + 0x1000 + 2 * i);
    p[0] = 0, p[1] = uint8_t(i);
  }
  Draw draw;
  draw.declaration = kDeclarations;
  draw.pixel_object = kPixelObjects;
  draw.plans = {{0, 0, size, 12, Whole(95, kBuffers, size, 12, k8In32, kDeclarations)}};
  draw.indices = Whole(96, kBuffers + 0x1000, 12, 0, native::IndexFormatKey(false, 1), 0);

  auto recording = std::make_unique<native::testing::RecordingDxr>();
  native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
  ASSERT_NO_FATAL_FAILURE(MakeRtTarget({{native::kRowRtReflections, 1}}, std::move(recording), &buffers));
  native::RtDraws& rt = target_->rt_draws();
  ASSERT_NO_FATAL_FAILURE(ReplayFrames(draw, 2));
  EXPECT_EQ(rt.counters().texcoord_meshes, 1u);
  ASSERT_EQ(rt.texcoord_records(), 6u);
  ASSERT_EQ(rt.host()->city().meshes().size(), 1u);
  const native::RtCityMesh& mesh = rt.host()->city().meshes().begin()->second;
  EXPECT_EQ(mesh.texcoord_offset, 0);
  EXPECT_EQ(mesh.texcoord_interpolant, 6);
  EXPECT_EQ(mesh.texcoord_source, -1);
  QueueReader reader;
  reader.UseDevice(provider_->GetDevice(), provider_->GetDirectQueue());
  const std::vector<uint8_t> bytes = reader.ReadBufferRange(rt.texcoord_pool(), rt.texcoord_state(), 0, 6 * 32);
  reader.ReleaseDevice();
  std::vector<std::array<float, 4>> texcoords, positions;
  for (uint32_t r = 0; r < 6; ++r) {
    float f[8];
    std::memcpy(f, bytes.data() + 32 * r, 32);
    texcoords.push_back({f[0], f[1], f[2], f[3]});
    positions.push_back({f[4], f[5], f[6], f[7]});
  }
  for (uint32_t r = 0; r < 6; ++r) {
    EXPECT_EQ(texcoords[r], (std::array<float, 4>{positions[r][0], positions[r][1], 0.75f, 1.0f})) << r;
    EXPECT_EQ(positions[r][3], 1.0f) << r;
  }
  std::vector<std::pair<float, float>> written, drawn;
  for (const auto& p : positions) written.push_back({p[0], p[1]});
  for (const Vertex& v : list) drawn.push_back({v.x, v.y});
  std::sort(written.begin(), written.end());
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(written, drawn);
  ReleaseRtTarget(buffers);
}

namespace {
// A linear 64x4 k_8_8_8_8 texture at guest physical `base`, as the guest's fetch constant gives it.
std::array<uint32_t, 6> LinearTextureFetch(uint32_t base) {
  return {2u | (64u / 32) << 22, 6u | (2u << 6) | base, 63u | ((kHeight - 1) << 13), 0x688u << 1, 0, 1u << 9};
}
}  // namespace

// A receiver drawn with the building-palette pixel shader (tinted: blend texture in fetch slot 2, colour from its
// second slot 0, tints c0, c3, c10, palette register c13 and c28, palette parameters c44.xyz, c16.x, c17.xyz): the
// draw path's fetch slot views, texture pages and pixel constants become the instance's material record at slot
// 32765 (tinted, textured: mask 1), and the parameters words 28-35 of the frame constants.
TEST_F(DrawPathTest, ACapturedDrawsMaterialComesFromItsPixelShadersSlotsAndConstants) {
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kReceiverShader, native::test_shaders::WorldVertexShader()}}, 0x65,
                                              native::kRtBuildingPalettePixelShader));
  PutRegister(0, {1, 0, 0, 5});
  PutRegister(1, {0, 1, 0, 6});
  PutRegister(2, {0, 0, 1, 7});
  PutCascade(19);
  const Draw draw = PositionQuad(72);
  const auto pixel = [](uint32_t r) { return std::array<float, 4>{float(r), float(r) + 0.25f, float(r) + 0.5f, -1}; };
  for (uint32_t r : {0u, 3u, 10u, 13u, 16u, 17u, 28u, 44u}) PutPixelRegister(r, pixel(r));
  constexpr uint32_t kColourTexture = kTexture + 0x10000;
  const std::array<uint32_t, 6> blend = LinearTextureFetch(kTexture), colour = LinearTextureFetch(kColourTexture);
  for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 24 * 2 + 4 * i, blend[i]);
  for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 4 * i, colour[i]);
  native::TextureCaptureCache captures{native::TextureCaptureSwitches{}};
  std::vector<native::TextureSlotFailure> failures;
  captures.Capture({&memory_, nullptr, 1, kDevice, 0x5, 1}, batch_.textures, failures);
  ASSERT_EQ(batch_.textures.size(), 2u);

  auto recording = std::make_unique<native::testing::RecordingDxr>();
  native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
  ASSERT_NO_FATAL_FAILURE(MakeRtTarget({}, std::move(recording), &buffers));
  native::RtDraws& rt = target_->rt_draws();
  native::RtInstanceMaterial record;
  D3D12_RAYTRACING_INSTANCE_DESC desc;
  std::array<uint32_t, 16> views{};
  for (uint64_t swap = 1; swap <= 3; ++swap) {
    ASSERT_TRUE(target_->BeginFrame());
    Clear();
    Replay(draw);
    if (swap == 3) {
      views = target_->constant_upload().draw_textures().words;
      ID3D12Resource* descs = rt.host()->city_top_level().instances();
      ASSERT_NE(descs, nullptr);
      void* mapped = nullptr;
      ASSERT_EQ(descs->Map(0, nullptr, &mapped), S_OK);
      std::memcpy(&desc, mapped, 64);
      descs->Unmap(0, nullptr);
    }
    Swap(swap);
  }
  QueueReader reader;
  reader.UseDevice(provider_->GetDevice(), provider_->GetDirectQueue());
  const native::RtMaterialBuffer& materials = rt.host()->materials();
  const std::vector<uint8_t> bytes = reader.ReadBufferRange(materials.buffer(), materials.state(), 0, 128);
  const native::RtFrameConstantsBuffer& constants = rt.host()->constants();
  const std::vector<uint8_t> block = reader.ReadBuffer(constants.buffer(), constants.state());
  reader.ReleaseDevice();
  ASSERT_EQ(bytes.size(), 128u);
  std::memcpy(&record, bytes.data(), 128);

  // The views the draw bound for slots 0 and 2 (the flag of bit 31 in bit 15), and the pages of their textures.
  const auto texture = [](uint32_t word) { return (word & 0x7FFF) | ((word >> 31) << 15); };
  ASSERT_GE(views[0] & 0x7FFF, 3u);
  ASSERT_GE(views[2] & 0x7FFF, 3u);
  ASSERT_NE(views[0] & 0x7FFF, views[2] & 0x7FFF);
  EXPECT_EQ(record.colour_texture, texture(views[0]));
  EXPECT_EQ(record.colour_identity_code, (kColourTexture >> 12) << 8);
  EXPECT_EQ(record.blend_texture, texture(views[2]));
  EXPECT_EQ(record.blend_identity, kTexture >> 12);
  // Colour from the second slot, tinted; the palette needs the palette selector's texture coordinates, which a
  // frame without RT Reflections does not capture.
  EXPECT_EQ(record.flags, 0x300u);
  EXPECT_EQ(record.palette_codes, 0u);
  EXPECT_EQ(record.first_texcoord_vertex, 0xFFFFFFFFu);
  const uint32_t tint_registers[4] = {0, 3, 10, 28};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ((std::array<float, 4>{record.tints[i][0], record.tints[i][1], record.tints[i][2], record.tints[i][3]}),
              pixel(tint_registers[i]))
        << "tint " << i;
  }
  EXPECT_EQ(desc.InstanceMask, 1u);
  EXPECT_EQ(desc.InstanceID, 0u);
  const float palette[8] = {44, 44.25f, 44.5f, 16, 17, 17.25f, 17.5f, 1};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(WordFloat(block, 28 + i), palette[i]) << "word " << 28 + i;
  // The instance keeps the lookup's material: its alpha reference says the draw does not test alpha.
  ASSERT_EQ(rt.host()->city().instances().size(), 1u);
  EXPECT_EQ(rt.host()->city().instances().begin()->second.material.alpha_reference, -1.0f);
  ReleaseRtTarget(buffers);
}

// kx_native_debug_nodraw_format names a colour format whose draws are not drawn: such draws are not streamed out
// for the ray-traced scene either (their texture coordinates here), while their meshes are still captured.
TEST_F(DrawPathTest, DrawsOfTheNoDrawFormatAreNotStreamedOut) {
  constexpr uint64_t kTexturedPixelShader = 0x04CC5C7EC9FDFD7Eull;  // texture coordinates in interpolant 6
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kReceiverShader, native::test_shaders::TexcoordVertexShader(6)}}, 0x95,
                                              kTexturedPixelShader));
  PutCascade(19);
  const Draw draw = PositionQuad(97);
  struct Case {
    int32_t format;
    uint32_t records;
  } cases[] = {{-1, 6}, {0, 0}, {1, 6}};  // the target is k_8_8_8_8 (format 0)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    FLAGS_kx_native_debug_nodraw_format = c.format;
    auto recording = std::make_unique<native::testing::RecordingDxr>();
    native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
    ASSERT_NO_FATAL_FAILURE(MakeRtTarget({{native::kRowRtReflections, 1}}, std::move(recording), &buffers));
    native::RtDraws& rt = target_->rt_draws();
    ASSERT_TRUE(target_->BeginFrame());
    Clear();
    Replay(draw);
    Swap(1);
    EXPECT_EQ(rt.host()->city().meshes().size(), 1u);
    EXPECT_EQ(rt.texcoord_records(), c.records);
    EXPECT_EQ(rt.counters().texcoord_meshes, c.records ? 1u : 0u);
    ReleaseRtTarget(buffers);
  }
  FLAGS_kx_native_debug_nodraw_format = -1;
}

// With RT Reflections, an instanced draw from vertex 1 over 6 vertices (copies of 3) streams out the texture
// coordinates of its first whole copy after a copy boundary, vertices 3-5, once, as its template mesh's.
TEST_F(DrawPathTest, AnInstancedDrawsTextureCoordinatesComeFromItsFirstWholeCopy) {
  constexpr uint64_t kInstancedShader = 0x1C89B1A64AA3110Bull;  // light rows c5-c7, copies of K = 2 from c100
  constexpr uint64_t kTexturedPixelShader = 0x04CC5C7EC9FDFD7Eull;
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kInstancedShader, native::test_shaders::TexcoordVertexShader(6)}},
                                              0xA1, kTexturedPixelShader));
  PutRegister(4, {3, 0, 0, 0});
  PutCascade(5);
  for (uint32_t k = 0; k < 3; ++k) {
    PutRegister(100 + 2 * k, {10.0f * k, 0, 0, 0});
    PutRegister(101 + 2 * k, {1, 0, 0, 0});
  }
  Declare(kDeclarations, {{0, 0, 0x2A23B9, 0}, {0, 12, 0x2C83A4, 1}});
  const float template_indices[3] = {2, 0, 1};
  std::vector<Vertex> vertices;
  for (uint32_t v = 0; v < 7; ++v) {
    vertices.push_back({-1 + 0.25f * v, 0.125f * v});
    const float words[4] = {vertices[v].x, vertices[v].y, 0, v < 3 ? template_indices[v] : 0.0f};
    for (uint32_t k = 0; k < 4; ++k) PutPhysical(kBuffers + 16 * v + 4 * k, std::bit_cast<uint32_t>(words[k]));
  }
  Draw draw;
  draw.declaration = kDeclarations;
  draw.pixel_object = kPixelObjects;
  draw.plans = {{0, 0, 112, 16, Whole(98, kBuffers, 112, 16, k8In32, kDeclarations)}};
  draw.start = 1;
  draw.count = 6;

  auto recording = std::make_unique<native::testing::RecordingDxr>();
  native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
  ASSERT_NO_FATAL_FAILURE(MakeRtTarget({{native::kRowRtReflections, 1}}, std::move(recording), &buffers));
  native::RtDraws& rt = target_->rt_draws();
  ASSERT_NO_FATAL_FAILURE(ReplayFrames(draw, 2));
  EXPECT_EQ(rt.counters().copies, 6u);  // copies 0, 1 and 2 in each frame
  EXPECT_EQ(rt.counters().texcoord_meshes, 1u);
  ASSERT_EQ(rt.texcoord_records(), 3u);
  ASSERT_EQ(rt.host()->city().meshes().size(), 1u);
  const native::RtCityMesh& mesh = rt.host()->city().meshes().begin()->second;
  EXPECT_EQ(mesh.texcoord_offset, 0);
  EXPECT_EQ(mesh.texcoord_interpolant, 6);
  QueueReader reader;
  reader.UseDevice(provider_->GetDevice(), provider_->GetDirectQueue());
  const std::vector<uint8_t> bytes = reader.ReadBufferRange(rt.texcoord_pool(), rt.texcoord_state(), 0, 3 * 32);
  reader.ReleaseDevice();
  for (uint32_t r = 0; r < 3; ++r) {
    float f[8];
    std::memcpy(f, bytes.data() + 32 * r, 32);
    EXPECT_EQ((std::array<float, 4>{f[0], f[1], f[2], f[3]}),
              (std::array<float, 4>{vertices[3 + r].x, vertices[3 + r].y, 0.75f, 1.0f}))
        << "record " << r;
  }
  ReleaseRtTarget(buffers);
}

// On the swap kx_rt_dump_obj_swap names, the captured geometry goes to rt_city.obj in the dump folder in world
// space: the receiver's quad through its object-to-world rows (drawn twice, written once), then each copy of an
// instanced draw's template through its copy's placement. Only that swap's frame is written (the receiver moves
// by 100 each frame), and the file is what Debian's assimp reads as three meshes.
TEST_F(DrawPathTest, TheDumpSwapWritesTheCapturedGeometryInWorldSpaceToAnObjFile) {
  constexpr uint64_t kInstancedShader = 0x1C89B1A64AA3110Bull;
  ASSERT_NO_FATAL_FAILURE(PlaceLibraryShaders({{kReceiverShader, native::test_shaders::WorldVertexShader()},
                                               {kInstancedShader, native::test_shaders::WorldVertexShader()}},
                                              0xB1));
  PutCascade(19);
  const Draw quad = PositionQuad(74);
  // The instanced draw: two copies (K = 2 at c100) of a 3-vertex template whose BLENDWEIGHT indices are 2, 0, 1.
  PutRegister(4, {3, 0, 0, 0});
  PutCascade(5);
  PutRegister(100, {10, 0, 20, 0});
  PutRegister(101, {1, 0, 0, 0});
  PutRegister(102, {30, 5, 40, 0});
  PutRegister(103, {1, 0, 0, 0});
  constexpr uint32_t kInstanced = kBuffers + 0x2000, kInstancedDeclaration = kDeclarations + 0x100;
  native::testing::PutGuestDeclaration(memory_.TranslateVirtual(kInstancedDeclaration),
                                       {{0, 0, 0x2A23B9, 0}, {0, 12, 0x2C83A4, 1}});
  const float vertices[6][4] = {{0.5f, 0.25f, 1, 2}, {1.5f, 0.25f, 1, 0}, {0.5f, 1.75f, 1, 1},
                                {0.5f, 0.25f, 1, 2}, {1.5f, 0.25f, 1, 0}, {0.5f, 1.75f, 1, 1}};
  for (uint32_t v = 0; v < 6; ++v) {
    for (uint32_t k = 0; k < 4; ++k) PutPhysical(kInstanced + 16 * v + 4 * k, std::bit_cast<uint32_t>(vertices[v][k]));
  }
  Draw instanced;
  instanced.declaration = kInstancedDeclaration;
  instanced.pixel_object = kPixelObjects;
  instanced.vertex_object = kVertexObject + 0x100;
  instanced.plans = {{0, 0, 96, 16, Whole(76, kInstanced, 96, 16, 0, kInstancedDeclaration)}};
  instanced.count = 6;

  FLAGS_kx_rt_dump_obj_swap = 1;
  auto recording = std::make_unique<native::testing::RecordingDxr>();
  native::testing::VkdBuffers buffers(provider_->GetDevice(), nullptr);
  ASSERT_NO_FATAL_FAILURE(MakeRtTarget({}, std::move(recording), &buffers));
  for (uint64_t swap = 1; swap <= 3; ++swap) {
    // Frame f (swap number f - 1) places the quad at x + 100 f.
    PutRegister(0, {2, 0, 0, 5 + 100.0f * swap});
    PutRegister(1, {0, 1, 0, 6});
    PutRegister(2, {0, 0, 1, 7});
    ASSERT_TRUE(target_->BeginFrame());
    Clear();
    Replay(quad);
    Replay(quad);
    Replay(instanced);
    Swap(swap);
  }
  FLAGS_kx_rt_dump_obj_swap = 0;
  ReleaseRtTarget(buffers);

  const std::filesystem::path obj = dir_ / "rt_city.obj";
  std::ifstream file(obj, std::ios::binary);
  ASSERT_TRUE(file) << "no rt_city.obj";
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The frame of swap number 1 (the second): the quad at x 2 x + 205, the template's copies at (10, 0, 20) and
  // (30, 5, 40), their faces in the template's index order.
  const std::string expected =
      "v 203.000 5.000 7.000\nv 207.000 5.000 7.000\nv 203.000 7.000 7.000\nv 207.000 7.000 7.000\n"
      "g mesh_0_vs_019F34AB2939340D\nf 1 2 3\nf 3 2 4\n"
      "v 10.500 0.250 21.000\nv 11.500 0.250 21.000\nv 10.500 1.750 21.000\n"
      "g mesh_1_vs_1C89B1A64AA3110B\nf 7 5 6\n"
      "v 30.500 5.250 41.000\nv 31.500 5.250 41.000\nv 30.500 6.750 41.000\n"
      "g mesh_2_vs_1C89B1A64AA3110B\nf 10 8 9\n";
  EXPECT_EQ(text, expected);

  // An independent reader: three meshes of 2, 1 and 1 triangles over the points above.
  const test_support::ChildResult info = test_support::RunChild({"/usr/bin/assimp", "info", obj.string()});
  ASSERT_TRUE(info.started) << info.error;
  EXPECT_EQ(info.exit_code, 0) << info.out << info.err;
  EXPECT_NE(info.out.find("Meshes:             3"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Faces:              4"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Minimum point      (10.500000 0.250000 7.000000)"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Maximum point      (207.000000 7.000000 41.000000)"), std::string::npos) << info.out;
  for (const char* mesh : {"(mesh_0_vs_019F34AB2939340D): [", "(mesh_1_vs_1C89B1A64AA3110B): [",
                           "(mesh_2_vs_1C89B1A64AA3110B): ["}) {
    EXPECT_NE(info.out.find(mesh), std::string::npos) << mesh << "\n" << info.out;
  }
}
