// Runs guest vertex-shader microcode on the CPU for one vertex at a time, for estimates that need vertex
// positions before the GPU draws. No texture unit: texture fetches give constant results.
#pragma once

#include <cstdint>

#include "base/memory.h"
#include "graphics/register_file.h"
#include "graphics/shader_interpreter_ucode.h"

namespace ziv::graphics {

class ShaderInterpreter {
 public:
  // Ends a run whose control flow never reaches an end (a backward jump forever, say).
  static constexpr uint32_t kMaxControlFlowSteps = 1u << 20;

  class ExportSink {
   public:
    virtual ~ExportSink() = default;
    virtual void AllocExport(uint32_t type, uint32_t size) = 0;
    virtual void Export(uint32_t export_index, const float* value, uint32_t write_mask) = 0;
  };

  ShaderInterpreter(const RegisterFile& register_file, const memory::Memory& memory)
      : register_file_(register_file), memory_(memory) {}

  void SetExportSink(ExportSink* sink) { export_sink_ = sink; }
  // type: 0 vertex, 1 pixel (selects the constant window). The words stay the caller's and are read within
  // [ucode, ucode + dword_count) only.
  void SetShader(uint32_t type, const uint32_t* ucode, uint32_t dword_count);

  void Execute();

  float* temp_register(uint32_t index) { return temp_registers_[index & 63]; }
  // Control-flow steps of the last run.
  uint32_t last_control_flow_steps() const { return last_steps_; }

 private:
  int32_t GetLoopAddress() const;
  uint32_t TempIndex(uint32_t index, bool relative) const;
  void GetFloatConstant(uint32_t index, bool relative, bool relative_to_a0, float out[4]) const;
  void ExecuteAluInstruction(const interpreter_ucode::Alu& alu);
  void ExecuteVertexFetchInstruction(const interpreter_ucode::Fetch& fetch);
  void ExecuteTextureFetchInstruction(const interpreter_ucode::Fetch& fetch);
  void StoreFetchResult(uint32_t dest, bool relative, uint32_t swizzle, const float values[4]);

  const RegisterFile& register_file_;
  const memory::Memory& memory_;
  ExportSink* export_sink_ = nullptr;
  uint32_t shader_type_ = 0;
  const uint32_t* ucode_ = nullptr;
  uint32_t ucode_dwords_ = 0;
  uint32_t control_flow_count_ = 0;  // instructions, two per pair

  float temp_registers_[64][4] = {};
  interpreter_ucode::Fetch last_full_fetch_{};
  uint32_t vertex_fetch_base_ = 0;
  float previous_scalar_ = 0.0f;
  uint32_t call_stack_depth_ = 0;
  uint32_t call_stack_[4] = {};
  uint32_t loop_stack_depth_ = 0;
  uint32_t loop_constants_[4] = {};
  uint32_t loop_iterations_[4] = {};
  int32_t a0_ = 0;
  bool predicate_ = false;
  uint32_t last_steps_ = 0;
};

}  // namespace ziv::graphics
