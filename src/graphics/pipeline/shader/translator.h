// The base of every host shader translator: it walks an analysed shader's control flow in order, decodes each
// instruction and hands the decoded records to the virtual operations a host translator overrides; it owns the
// error list and the validity rule. One translator serves one thread, one translation at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/shader.h"

namespace ziv::graphics {

class ShaderTranslator {
 public:
  virtual ~ShaderTranslator();

  virtual uint64_t MakeDefaultVertexShaderModification(uint32_t dynamic_register_count,
                                                       uint32_t host_vertex_shader_kind) const {
    return 0;
  }
  virtual uint64_t MakeDefaultPixelShaderModification(uint32_t dynamic_register_count) const { return 0; }

  // Translates the translation's shader for its modification; returns whether the translation is valid. A shader
  // that was not analysed is refused and the translation left as it was.
  bool TranslateAnalyzedShader(Shader::Translation& translation);

 protected:
  ShaderTranslator() = default;

  // Clears the error list and the last full vertex fetch.
  virtual void Reset();
  virtual uint32_t GetModificationRegisterCount() const { return 64; }
  // Records the error and logs it; a fatal one makes the translation invalid. The walk goes on either way.
  virtual void EmitTranslationError(const char* message, bool is_fatal = true);
  virtual void StartTranslation() {}
  virtual std::vector<uint8_t> CompleteTranslation() { return {}; }
  // The storage of the binary the translation held before (empty for a first translation): a translator that
  // returns it from CompleteTranslation, filled, allocates nothing when a translation is made again.
  std::vector<uint8_t> TakeBinaryStorage() { return std::move(binary_storage_); }
  virtual void PostTranslation() {}
  // Every control-flow instruction in order: lo in bits 0-31, hi in bits 32-47.
  virtual void ScanControlFlowInstructions(const std::vector<uint64_t>& instructions) {}
  virtual void ProcessLabel(uint32_t cf_index) {}
  virtual void ProcessControlFlowNopInstruction(uint32_t cf_index) {}
  virtual void ProcessControlFlowInstructionBegin(uint32_t cf_index) {}
  virtual void ProcessControlFlowInstructionEnd(uint32_t cf_index) {}
  virtual void ProcessExecInstructionBegin(const ParsedExecInstruction& instr) {}
  virtual void ProcessExecInstructionEnd(const ParsedExecInstruction& instr) {}
  virtual void ProcessLoopStartInstruction(const ParsedLoopStartInstruction& instr) {}
  virtual void ProcessLoopEndInstruction(const ParsedLoopEndInstruction& instr) {}
  virtual void ProcessCallInstruction(const ParsedCallInstruction& instr) {}
  virtual void ProcessReturnInstruction(const ParsedReturnInstruction& instr) {}
  virtual void ProcessJumpInstruction(const ParsedJumpInstruction& instr) {}
  virtual void ProcessAllocInstruction(const ParsedAllocInstruction& instr, uint8_t eM_potentially_written_before) {}
  virtual void ProcessVertexFetchInstruction(const ParsedVertexFetchInstruction& instr) {}
  virtual void ProcessTextureFetchInstruction(const ParsedTextureFetchInstruction& instr) {}
  virtual void ProcessAluInstruction(const ParsedAluInstruction& instr, uint8_t eM_potentially_written_before) {}

  Shader::Translation& current_translation() const { return *current_translation_; }
  Shader& current_shader() const { return current_translation_->shader(); }
  uint32_t register_count() const { return register_count_; }
  uint32_t current_cf_index() const { return cf_index_; }
  const std::vector<Shader::Error>& errors() const { return errors_; }

 private:
  void TranslateControlFlowInstruction(const ucode::ControlFlowInstruction& cf, uint32_t cf_index);
  void TranslateExecInstructions(const ParsedExecInstruction& exec);
  uint8_t PotentiallyWrittenBefore(uint32_t cf_index) const;

  Shader::Translation* current_translation_ = nullptr;
  std::vector<Shader::Error> errors_;
  uint32_t register_count_ = 0;
  uint32_t cf_index_ = 0;
  uint32_t previous_full_vertex_fetch_[3] = {};
  // The control-flow walk's lists, kept across translations so that a warm translator allocates nothing for them.
  std::vector<ucode::ControlFlowInstruction> control_flow_;
  std::vector<uint64_t> packed_control_flow_;
  std::vector<uint8_t> binary_storage_;
};

}  // namespace ziv::graphics
