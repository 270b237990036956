/*
 * Bounds the rows a draw can reach, working from register values. With clipping on, the viewport's
 * lower edge capped by the scissor is the answer; with clipping off it is the scissor, optionally
 * tightened by interpreting the vertex shader for each index. In that run the sink collects one
 * vertex's exports, is reset before the next, and the largest screen y is rounded to a row count.
 * The sink is a local object, so it is attached to the interpreter just for the loop.
 */
#include "graphics/draw_extent_estimator.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "graphics/pipeline/shader/shader.h"
#include "graphics/xenos.h"
#include "ui/fixed_point.h"

ZIV_DEFINE_FLAG_BOOL(execute_unclipped_draw_vs_on_cpu, false, "GPU", "Execute unclipped draw vertex shader on CPU");
ZIV_DEFINE_FLAG_BOOL(execute_unclipped_draw_vs_on_cpu_with_scissor, false, "GPU",
                     "Execute unclipped draw VS on CPU with scissor");

namespace ziv::graphics {

namespace {
// Moves the field's top bit to bit 31 and shifts back arithmetically: 0x7FFF with 15 bits gives
// -1. The width must be 1 to 32, as a shift by 32 is undefined.
inline int32_t SignExtend(uint32_t value, uint32_t bits) { return int32_t(value << (32 - bits)) >> (32 - bits); }
}  // namespace

void DrawExtentEstimator::PositionYExportSink::Export(uint32_t export_index, const float* value,
                                                      uint32_t write_mask) {
  // Export 62 is the position and 63 carries point size in x and the kill value in z. Mask bit n
  // stands for component n, and components left out keep their written flags, so a shader may
  // export them in separate steps.
  if (export_index == 62) {
    if (write_mask & 2) {
      position_y = value[1];
      position_y_written = true;
    }
    if (write_mask & 8) {
      position_w = value[3];
      position_w_written = true;
    }
  } else if (export_index == 63) {
    if (write_mask & 1) {
      point_size = value[0];
      point_size_written = true;
    }
    if (write_mask & 4) {
      kill_vertex = std::bit_cast<uint32_t>(value[2]);
      kill_written = true;
    }
  }
}

uint32_t DrawExtentEstimator::EstimateMaxY(bool try_to_estimate_vertex_max_y,
                                           const EstimatedVertexShader& vertex_shader) {
  const RegisterFile& regs = register_file_;
  uint32_t window_offset = regs[reg::PA_SC_WINDOW_OFFSET];
  int32_t window_offset_x = SignExtend(window_offset & 0x7FFF, 15);
  int32_t window_offset_y = SignExtend((window_offset >> 16) & 0x7FFF, 15);
  bool offset_scissor = !(regs[reg::PA_SC_WINDOW_SCISSOR_TL] >> 31);
  uint32_t window_br = regs[reg::PA_SC_WINDOW_SCISSOR_BR];
  uint32_t screen_br = regs[reg::PA_SC_SCREEN_SCISSOR_BR];
  // The scissor corner is unsigned but the window offset is signed, so the sum can fall below
  // zero; it is clamped further down before it becomes a row count.
  int32_t window_y = int32_t((window_br >> 16) & 0x3FFF) + (offset_scissor ? window_offset_y : 0);
  int32_t scissor_y = std::min(SignExtend((screen_br >> 16) & 0x7FFF, 15), window_y);
  uint32_t scissor_bound = uint32_t(std::max(scissor_y, 0));

  if (!((regs[reg::PA_CL_CLIP_CNTL] >> 16) & 1)) {
    uint32_t vte = regs[reg::PA_CL_VTE_CNTL];
    // Adds the viewport centre and half height. With offset 360 and scale -360 the edge is 720,
    // plus 0.5 when bit 0 of PA_SU_VTX_CNTL is clear, and the cast cuts 720.5 to 720. The absolute
    // value makes flipped viewports give their lower edge too.
    float bottom = 0.0f;
    if ((regs[reg::PA_SU_SC_MODE_CNTL] >> 16) & 1) bottom += float(window_offset_y);
    if (!(regs[reg::PA_SU_VTX_CNTL] & 1)) bottom += 0.5f;
    if ((vte >> 3) & 1) bottom += regs.GetFloat(reg::PA_CL_VPORT_YOFFSET);
    bottom += ((vte >> 2) & 1) ? std::fabs(regs.GetFloat(reg::PA_CL_VPORT_YSCALE)) : 1.0f;
    bottom = bottom >= 0.0f ? bottom : 0.0f;  // NaN too
    // Besides applying the scissor, this keeps infinite or huge values within the range of the
    // integer cast.
    bottom = std::min(bottom, float(scissor_bound));
    return uint32_t(bottom);
  }
  if (!try_to_estimate_vertex_max_y || !FLAGS_execute_unclipped_draw_vs_on_cpu) return scissor_bound;
  if (!FLAGS_execute_unclipped_draw_vs_on_cpu_with_scissor) {
    // Only when the scissor bounds nothing: negative values compare as large.
    if (uint32_t(scissor_y) < 8192) return scissor_bound;
    int32_t window_x = int32_t(window_br & 0x3FFF) + (offset_scissor ? window_offset_x : 0);
    int32_t scissor_x = std::min(SignExtend(screen_br & 0x7FFF, 15), window_x);
    if (uint32_t(scissor_x) < 8192) return scissor_bound;
  }
  return std::min(EstimateVertexMaxY(vertex_shader), scissor_bound);
}

uint32_t DrawExtentEstimator::EstimateMaxY(bool try_to_estimate_vertex_max_y, const Shader& vertex_shader) {
  EstimatedVertexShader view{vertex_shader.ucode_dwords(), uint32_t(vertex_shader.ucode_dword_count()),
                             vertex_shader.uses_texture_fetch_instruction_results()};
  return EstimateMaxY(try_to_estimate_vertex_max_y, view);
}

uint32_t DrawExtentEstimator::EstimateVertexMaxY(const EstimatedVertexShader& vertex_shader) {
  const RegisterFile& regs = register_file_;
  uint32_t draw_initiator = regs[reg::VGT_DRAW_INITIATOR];
  uint32_t index_count = draw_initiator >> 16;
  if (!index_count) return 0;
  uint32_t primitive_type = draw_initiator & 63;
  // These draws are not interpreted: an index source that is neither a buffer nor a plain counter,
  // the listed primitives on output path 1, and shaders needing fetched texels. 8192 is the
  // fallback bound, which EstimateMaxY still caps with the scissor.
  if (((draw_initiator >> 6) & 1) ||
      ((((draw_initiator >> 8) & 3) || primitive_type >= 16) && (regs[reg::VGT_OUTPUT_PATH_CNTL] & 3) == 1) ||
      vertex_shader.uses_texture_fetch_results) {
    return 8192;
  }
  bool index_buffer = ((draw_initiator >> 6) & 3) == 0;
  bool index_32bit = (draw_initiator >> 11) & 1;
  // Drops the top three address bits and aligns to the index size: 0xA0001003 with 32-bit indices
  // becomes 0x00001000.
  uint32_t index_base = regs[reg::VGT_DMA_BASE] & ~(index_32bit ? 3u : 0u) & 0x1FFFFFFEu;
  uint32_t dma_size = regs[reg::VGT_DMA_SIZE];
  uint32_t element_count = dma_size & 0xFFFFFF;
  auto endian = xenos::Endian(dma_size >> 30);
  // A 32-bit swap would move a 16-bit index into the upper half, which is masked off later: 0x1234
  // would become 0x34120000 and then 0. The 16-bit equivalents give 0x3412 for k8in32 and leave
  // k16in32 unswapped.
  if (!index_32bit) {
    if (endian == xenos::Endian::k8in32) endian = xenos::Endian::k8in16;
    if (endian == xenos::Endian::k16in32) endian = xenos::Endian::kNone;
  }
  uint32_t vte = regs[reg::PA_CL_VTE_CNTL];
  float scale = ((vte >> 2) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_YSCALE) : 1.0f;
  float offset = ((vte >> 3) & 1) ? regs.GetFloat(reg::PA_CL_VPORT_YOFFSET) : 0.0f;
  bool w_not_used = (vte >> 8) & 1;
  bool point_list = primitive_type == uint32_t(xenos::PrimitiveType::kPointList);
  // The limits are scaled to full sizes and the default size to a half: a raw 16 is a limit of
  // 2.0, halved to 1.0 when applied, and a default half of 1.0.
  uint32_t point_minmax = regs[reg::PA_SU_POINT_MINMAX];
  float point_min = float(point_minmax & 0xFFFF) * 0.125f;
  float point_max = float(point_minmax >> 16) * 0.125f;
  float point_default_half = float(regs[reg::PA_SU_POINT_SIZE] & 0xFFFF) * 0.0625f;
  bool reset = (regs[reg::PA_SU_SC_MODE_CNTL] >> 21) & 1;
  uint32_t reset_index = regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] & 0xFFFFFF;
  uint32_t index_offset = regs[reg::VGT_INDX_OFFSET];
  uint32_t min_index = regs[reg::VGT_MIN_VTX_INDX] & 0xFFFFFF;
  uint32_t max_index = regs[reg::VGT_MAX_VTX_INDX] & 0xFFFFFF;
  const uint8_t* physical = memory_.physical_membase();

  PositionYExportSink sink;
  interpreter_.SetExportSink(&sink);
  interpreter_.SetShader(0, vertex_shader.ucode, vertex_shader.ucode_dword_count);
  float max_y = -FLT_MAX;
  for (uint32_t i = 0; i < index_count; ++i) {
    uint32_t vertex_index;
    if (index_buffer) {
      vertex_index = 0;
      // Indices beyond the buffer's element count stay 0 and are still shaded as vertex 0, not
      // skipped.
      if (i < element_count) {
        uint64_t address = uint64_t(index_base) + uint64_t(i) * (index_32bit ? 4 : 2);
        // Elements past guest physical memory read as 0.
        if (physical && address + (index_32bit ? 4 : 2) <= xenos::kPhysicalMemorySize) {
          if (index_32bit) {
            uint32_t raw;
            std::memcpy(&raw, physical + address, 4);
            vertex_index = xenos::GpuSwap32(raw, endian);
          } else {
            uint16_t raw;
            std::memcpy(&raw, physical + address, 2);
            vertex_index = xenos::GpuSwap32(raw, endian) & 0xFFFF;
          }
        }
      }
      vertex_index &= 0xFFFFFF;
      // The restart marker is compared with the raw 24-bit index, before the offset and the clamp
      // can change it.
      if (reset && vertex_index == reset_index) continue;
    } else {
      vertex_index = i;
    }
    sink.Reset();
    // The sum wraps at 24 bits, which lets the offset act as negative: index 5 plus 0xFFFFFE gives
    // 3. The clamp follows the wrap.
    uint32_t final_index = std::min(std::max((vertex_index + index_offset) & 0xFFFFFF, min_index), max_index);
    interpreter_.temp_register(0)[0] = float(final_index);
    interpreter_.Execute();
    // Ignoring the sign bit means that -0.0 does not kill the vertex, while any other nonzero
    // pattern does.
    if (sink.kill_written && (sink.kill_vertex & 0x7FFFFFFF)) continue;
    if (!sink.position_y_written) continue;
    float y = sink.position_y;
    if (!w_not_used) {
      if (!sink.position_w_written) continue;
      y /= sink.position_w;
    }
    y = y * scale + offset;
    if (point_list) {
      if (sink.point_size_written) {
        // Compared as signed integers of the float bits, as the hardware clamps.
        int32_t bits = std::bit_cast<int32_t>(sink.point_size);
        bits = std::max(bits, std::bit_cast<int32_t>(point_min));
        bits = std::min(bits, std::bit_cast<int32_t>(point_max));
        y += std::bit_cast<float>(bits) * 0.5f;
      } else {
        y += point_default_half;
      }
    }
    // A NaN y fails this comparison and leaves the maximum as it was.
    if (y > max_y) max_y = y;
  }
  interpreter_.SetExportSink(nullptr);

  int32_t value = ui::FloatToD3D11Fixed16p8(max_y);
  if (!(regs[reg::PA_SU_VTX_CNTL] & 1)) value += 128;
  if ((regs[reg::PA_SU_SC_MODE_CNTL] >> 16) & 1) {
    value += SignExtend((regs[reg::PA_SC_WINDOW_OFFSET] >> 16) & 0x7FFF, 15) * 256;
  }
  uint32_t samples_extra = ((regs[reg::RB_SURFACE_INFO] >> 16) & 3) ? 128 : 0;
  // Values have 8 fraction bits, so adding 127 counts a row only if the edge passes its centre:
  // 100.5 gives 100 rows. With multisampling the extra 128 makes that 101, since samples can lie
  // above the centre. If no vertex counted, the negative start value is clamped and the result is
  // 0.
  return (uint32_t(std::max(value, 0)) + samples_extra + 127) >> 8;
}

}  // namespace ziv::graphics
