// Guest draws on the Direct3D 12 command processor, shared by its draw tests and the draw benchmark: the processor
// with the members draws are driven through made public, a graphics system owning its provider, and a scene of
// microcode shaders and render state whose draws go through the ring as PM4 packets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../pipeline/shader/ucode_assembler.h"
#include "base/memory.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/trace_graphics_system.h"
#include "graphics/register_file.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::test {

// The diagnostic variant's graphics system, so that it can own a trace command processor too.
class TestGraphicsSystem final : public d3d12::KxGraphicsSystem {
 public:
  TestGraphicsSystem(ziv::memory::Memory* memory, std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider)
      : KxGraphicsSystem(false, false) {
    set_memory(memory);
    set_provider(std::move(provider));
  }
  std::string GetBackendName() const override { return "test"; }
  void OnHostGpuLossFromAnyThread(bool is_responsible) override { losses.push_back(is_responsible); }
  ziv::ui::Presenter* GetPresenter() const override { return presenter.get(); }
  std::vector<bool> losses;
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter;

 protected:
  std::unique_ptr<ziv::ui::GraphicsProvider> CreateProvider(ziv::ui::WindowedAppContext*) override { return nullptr; }
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
};

class TestProcessor final : public d3d12::D3D12CommandProcessor {
 public:
  using D3D12CommandProcessor::D3D12CommandProcessor;
  using D3D12CommandProcessor::IssueDraw;
  using D3D12CommandProcessor::RunPendingFunctions;
  using D3D12CommandProcessor::set_worker_running;
  using D3D12CommandProcessor::SetupContext;
  using D3D12CommandProcessor::ShutdownContext;
  using D3D12CommandProcessor::WriteRegister;
  using D3D12CommandProcessor::WriteRegistersFromMemory;
};

// A 64 x 64 k_8_8_8_8 colour target at EDRAM tile 0 and a guest vertex shader that places the vertices of fetch
// constant 0 (big-endian float4 positions in NDC) with a viewport mapping NDC onto the target; the pixel shader
// writes pixel float constant 0.
class MicrocodeDrawScene {
 public:
  static constexpr uint32_t kSize = 64;
  static constexpr uint32_t kVertexShader = 0x00400000, kPixelShader = 0x00401000;
  static constexpr uint32_t kVertices = 0x00500000, kIndices = 0x00600000;
  static constexpr uint32_t kTriangleList = 4, kAutoIndex = 2u << 6;

  // `ring`: the guest address of the processor's primary ring.
  MicrocodeDrawScene(ziv::memory::Memory& memory, TestProcessor& processor, uint32_t ring)
      : memory_(memory), processor_(processor), ring_(ring) {
    Program vs;
    vs.Exec(2,
            {Fetch(VertexFetch{.dst = 1, .format = 38, .stride = 4}),
             Op(Alu{.vector_op = 2, .vector_dest = 62, .vector_mask = 0xF, .is_export = true, .src = {R(1), R(1)}})});
    Program ps;
    ps.Exec(2, {Op(Alu{.vector_op = 2, .vector_dest = 0, .vector_mask = 0xF, .is_export = true, .src = {C(0), C(0)}})});
    vertex_words = vs.Words();
    pixel_words = ps.Words();
    WriteShaders();

    auto set = [&](uint32_t index, uint32_t value) { processor_.WriteRegister(index, value); };
    auto set_float = [&](uint32_t index, float value) { set(index, std::bit_cast<uint32_t>(value)); };
    set(reg::RB_MODECONTROL, 4);
    set(reg::RB_SURFACE_INFO, kSize);
    set(reg::RB_COLOR_INFO, 0);
    set(reg::RB_COLOR_MASK, 0xF);
    set(reg::RB_BLENDCONTROL0, 0x00010001);  // source times one plus destination times zero: no blending
    set(reg::RB_DEPTHCONTROL, 0);
    set(reg::PA_SU_SC_MODE_CNTL, 0);
    set(reg::PA_CL_CLIP_CNTL, 0);
    set(reg::PA_CL_VTE_CNTL, 0xF);
    set_float(reg::PA_CL_VPORT_XSCALE, kSize / 2);
    set_float(reg::PA_CL_VPORT_XOFFSET, kSize / 2);
    set_float(reg::PA_CL_VPORT_YSCALE, -float(kSize / 2));
    set_float(reg::PA_CL_VPORT_YOFFSET, kSize / 2);
    set(reg::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    set(reg::PA_SC_WINDOW_SCISSOR_BR, kSize | kSize << 16);
    set(reg::PA_SC_SCREEN_SCISSOR_TL, 0);
    set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192 | 8192u << 16);
    set(reg::SQ_PROGRAM_CNTL, 2);
    set(reg::VGT_MAX_VTX_INDX, 0xFFFFFF);  // vertex indices are clamped to the range
  }

  void PutBig(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory_.physical_membase() + address, &big, 4);
  }
  // vertex_words and pixel_words into guest memory, where LoadShaders takes them from.
  void WriteShaders() {
    for (size_t i = 0; i < vertex_words.size(); ++i) PutBig(kVertexShader + 4 * uint32_t(i), vertex_words[i]);
    for (size_t i = 0; i < pixel_words.size(); ++i) PutBig(kPixelShader + 4 * uint32_t(i), pixel_words[i]);
  }

  // Vertices (x, y pairs) in fetch constant 0, at `slot` of the vertex area, and the colour the pixel shader
  // writes.
  void SetVertices(uint32_t slot, const std::vector<float>& xy, const float (&color)[4]) {
    const uint32_t address = kVertices + slot * 0x100;
    PutPositions(address, xy);
    processor_.WriteRegister(reg::SHADER_CONSTANT_FETCH_00_0, address | 3);
    // The size in bytes, 8-in-32 swap.
    processor_.WriteRegister(reg::SHADER_CONSTANT_FETCH_00_0 + 1, uint32_t(xy.size()) * 8 | 2);
    for (uint32_t i = 0; i < 4; ++i) {
      processor_.WriteRegister(reg::SHADER_CONSTANT_256_X + i, std::bit_cast<uint32_t>(color[i]));
    }
  }
  // Big-endian float4 positions (z 0, w 1) of the x, y pairs from `address`.
  void PutPositions(uint32_t address, const std::vector<float>& xy) {
    for (uint32_t i = 0; i < xy.size() / 2; ++i) {
      const float position[4] = {xy[2 * i], xy[2 * i + 1], 0, 1};
      for (uint32_t j = 0; j < 4; ++j) PutBig(address + 16 * i + 4 * j, std::bit_cast<uint32_t>(position[j]));
    }
  }

  // Packets from dword `at` of the ring, executed; the dword after them.
  uint32_t Ring(uint32_t at, const std::vector<uint32_t>& packets) {
    const uint32_t start = at;
    for (uint32_t value : packets) PutBig(ring_ + 4 * at++, value);
    processor_.ExecutePrimaryBuffer(start, at);
    return at;
  }
  // PM4_IM_LOAD of both shaders from guest memory.
  uint32_t LoadShaders(uint32_t at) { return Ring(at, LoadShaderPackets()); }
  std::vector<uint32_t> LoadShaderPackets() const {
    return {0xC0012700, kVertexShader | 0, uint32_t(vertex_words.size()),
            0xC0012700, kPixelShader | 1,  uint32_t(pixel_words.size())};
  }
  // PM4_DRAW_INDX_2 of a triangle list of three vertices, with big-endian 16-bit indices from guest memory when
  // some are given.
  uint32_t RingDraw(uint32_t at, const std::vector<uint16_t>& indices = {}) {
    if (indices.empty()) return Ring(at, AutoIndexedDraw(3));
    for (size_t i = 0; i < indices.size(); ++i) {
      const uint16_t big = __builtin_bswap16(indices[i]);
      std::memcpy(memory_.physical_membase() + kIndices + 2 * i, &big, 2);
    }
    return Ring(at, IndexedDraw(kIndices, uint32_t(indices.size())));
  }
  // PM4_DRAW_INDX_2 of a triangle list of `count` vertices from index 0.
  static std::vector<uint32_t> AutoIndexedDraw(uint32_t count) {
    return {0xC0003600, kTriangleList | kAutoIndex | count << 16};
  }
  // The same of `count` big-endian 16-bit indices at `indices`: the initiator, VGT_DMA_BASE and VGT_DMA_SIZE with an
  // 8-in-16 swap.
  static std::vector<uint32_t> IndexedDraw(uint32_t indices, uint32_t count) {
    return {0xC0023600, kTriangleList | count << 16, indices, 1u << 30 | count};
  }

  std::vector<uint32_t> vertex_words, pixel_words;

 private:
  ziv::memory::Memory& memory_;
  TestProcessor& processor_;
  uint32_t ring_;
};

}  // namespace ziv::graphics::test
