// How many rows of the render targets, from row 0, a draw can touch: from the scissor and viewport, or for
// unclipped draws optionally by running the vertex shader on the CPU for every index.
#pragma once

#include <cstdint>

#include "base/memory.h"
#include "cvar/flag_definition.h"
#include "graphics/register_file.h"
#include "graphics/shader_interpreter.h"

ZIV_DECLARE_FLAG_BOOL(execute_unclipped_draw_vs_on_cpu);
ZIV_DECLARE_FLAG_BOOL(execute_unclipped_draw_vs_on_cpu_with_scissor);

namespace ziv::graphics {

class Shader;

// What the estimate needs of a vertex shader object: its microcode in host order and whether it uses
// texture-fetch results, which the CPU run cannot produce.
struct EstimatedVertexShader {
  const uint32_t* ucode = nullptr;
  uint32_t ucode_dword_count = 0;
  bool uses_texture_fetch_results = false;
};

class DrawExtentEstimator {
 public:
  class PositionYExportSink : public ShaderInterpreter::ExportSink {
   public:
    void AllocExport(uint32_t type, uint32_t size) override {}
    void Export(uint32_t export_index, const float* value, uint32_t write_mask) override;
    void Reset() { position_y_written = position_w_written = point_size_written = kill_written = false; }

    float position_y = 0.0f;
    bool position_y_written = false;
    float position_w = 0.0f;
    bool position_w_written = false;
    float point_size = 0.0f;
    bool point_size_written = false;
    uint32_t kill_vertex = 0;
    bool kill_written = false;
  };

  DrawExtentEstimator(const RegisterFile& register_file, const memory::Memory& memory)
      : register_file_(register_file), memory_(memory), interpreter_(register_file, memory) {}

  // Rows from the top of the render target the draw may touch (exclusive bottom, guest pixels).
  uint32_t EstimateMaxY(bool try_to_estimate_vertex_max_y, const EstimatedVertexShader& vertex_shader);
  // The vertex shader object, analysed.
  uint32_t EstimateMaxY(bool try_to_estimate_vertex_max_y, const Shader& vertex_shader);
  uint32_t EstimateVertexMaxY(const EstimatedVertexShader& vertex_shader);

 private:
  const RegisterFile& register_file_;
  const memory::Memory& memory_;
  ShaderInterpreter interpreter_;
};

}  // namespace ziv::graphics
