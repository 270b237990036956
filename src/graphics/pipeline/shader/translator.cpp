/*
 * Walks an analysed shader's control flow from first instruction to last, decodes each one through
 * the Parse functions and passes the record to a Process virtual that a host translator overrides.
 * TranslateAnalyzedShader drives a run: it resets the per-run state, starts the translator, visits
 * the control flow, then stores errors, binary and validity in the translation. Exec clauses lead
 * on to their fetch and ALU instructions. The members hold the state of one run, so
 * current_translation_ must be set before a callback asks for the shader.
 */
#include "graphics/pipeline/shader/translator.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.h"

namespace ziv::graphics {

namespace {
LogCategoryId GpuLog() {
  static const LogCategoryId id = RegisterLogCategory("gpu");
  return id;
}
}  // namespace

ShaderTranslator::~ShaderTranslator() = default;

void ShaderTranslator::Reset() {
  errors_.clear();
  std::fill(std::begin(previous_full_vertex_fetch_), std::end(previous_full_vertex_fetch_), 0u);
}

void ShaderTranslator::EmitTranslationError(const char* message, bool is_fatal) {
  errors_.push_back({is_fatal, message});
  ZIV_ERROR(GpuLog(), "Shader translation {}error: {}", is_fatal ? "fatal " : "", message);
}

uint8_t ShaderTranslator::PotentiallyWrittenBefore(uint32_t cf_index) const {
  const auto& info = current_translation_->shader().cf_memexport_info();
  return cf_index < info.size() ? info[cf_index].eM_potentially_written_before : 0;
}

bool ShaderTranslator::TranslateAnalyzedShader(Shader::Translation& translation) {
  Shader& shader = translation.shader();
  if (!shader.is_ucode_analyzed()) {
    ZIV_ERROR(GpuLog(), "AnalyzeUcode must be done on the shader before translation");
    return false;
  }
  // Set before Reset and StartTranslation, which are virtual and may reach the shader through
  // current_translation().
  current_translation_ = &translation;
  Reset();
  register_count_ = shader.register_static_address_bound();
  // Dynamic addressing can reach registers that the static bound does not count, so the larger
  // bound wins: a static bound of 10 with the default modification count of 64 gives 64.
  if (shader.uses_register_dynamic_addressing()) register_count_ = std::max(register_count_, GetModificationRegisterCount());

  StartTranslation();

  const uint32_t pair_count = shader.cf_pair_index_bound();
  std::vector<ucode::ControlFlowInstruction>& cf = control_flow_;
  cf.resize(size_t(pair_count) * 2);
  // Three dwords hold two control-flow instructions, so pair 2 is read from dword 6 and fills
  // entries 4 and 5.
  for (uint32_t p = 0; p < pair_count; ++p) ucode::SplitControlFlowPair(shader.ucode_dwords() + size_t(p) * 3, &cf[p * 2]);
  std::vector<uint64_t>& packed = packed_control_flow_;
  packed.clear();
  for (const ucode::ControlFlowInstruction& c : cf) packed.push_back(c.packed());
  // The whole list goes out before the first instruction is processed, so a translator can look
  // ahead to later targets.
  ScanControlFlowInstructions(packed);

  const auto& labels = shader.label_addresses();
  for (uint32_t n = 0; n < uint32_t(cf.size()); ++n) {
    cf_index_ = n;
    if (labels.count(n)) ProcessLabel(n);
    ProcessControlFlowInstructionBegin(n);
    TranslateControlFlowInstruction(cf[n], n);
    ProcessControlFlowInstructionEnd(n);
  }

  translation.set_errors(std::move(errors_));
  errors_.clear();
  binary_storage_ = translation.take_translated_binary();
  // Clearing drops the old bytes but keeps the capacity, which CompleteTranslation can reuse
  // through TakeBinaryStorage.
  binary_storage_.clear();
  translation.set_translated_binary(CompleteTranslation());
  binary_storage_ = {};  // a translator that did not take it frees it now
  bool valid = true;
  for (const Shader::Error& e : translation.errors()) valid = valid && !e.is_fatal;
  translation.set_is_valid(valid);
  translation.set_is_translated(true);  // last: a reader that sees it sees everything above

  PostTranslation();
  return valid;
}

void ShaderTranslator::TranslateControlFlowInstruction(const ucode::ControlFlowInstruction& cf, uint32_t cf_index) {
  using ucode::ControlFlowOpcode;
  switch (cf.opcode()) {
    case ControlFlowOpcode::kNop:
      ProcessControlFlowNopInstruction(cf_index);
      break;
    case ControlFlowOpcode::kLoopStart: {
      ParsedLoopStartInstruction instr;
      ParseControlFlowLoopStart(cf, cf_index, instr);
      ProcessLoopStartInstruction(instr);
      break;
    }
    case ControlFlowOpcode::kLoopEnd: {
      ParsedLoopEndInstruction instr;
      ParseControlFlowLoopEnd(cf, cf_index, instr);
      ProcessLoopEndInstruction(instr);
      break;
    }
    case ControlFlowOpcode::kCondCall: {
      ParsedCallInstruction instr;
      ParseControlFlowCall(cf, cf_index, instr);
      ProcessCallInstruction(instr);
      break;
    }
    case ControlFlowOpcode::kReturn: {
      ParsedReturnInstruction instr;
      ParseControlFlowReturn(cf, cf_index, instr);
      ProcessReturnInstruction(instr);
      break;
    }
    case ControlFlowOpcode::kCondJmp: {
      ParsedJumpInstruction instr;
      ParseControlFlowJump(cf, cf_index, instr);
      ProcessJumpInstruction(instr);
      break;
    }
    case ControlFlowOpcode::kAlloc: {
      ParsedAllocInstruction instr;
      ParseControlFlowAlloc(cf, cf_index, current_shader().type() == ShaderType::kVertex, instr);
      ProcessAllocInstruction(instr, PotentiallyWrittenBefore(cf_index));
      break;
    }
    case ControlFlowOpcode::kMarkVsFetchDone:
      break;
    default: {
      ParsedExecInstruction exec;
      ParseControlFlowExec(cf, cf_index, exec);
      TranslateExecInstructions(exec);
      break;
    }
  }
}

void ShaderTranslator::TranslateExecInstructions(const ParsedExecInstruction& exec) {
  ProcessExecInstructionBegin(exec);
  const Shader& shader = current_shader();
  // Bit n stands for export data register n. The mask starts with writes that earlier control flow
  // may have made and gains bits as this clause goes on.
  uint8_t pending = PotentiallyWrittenBefore(exec.dword_index);
  for (uint32_t k = 0; k < exec.instruction_count; ++k) {
    const uint32_t address = exec.instruction_address + k;
    const uint32_t* words = shader.instruction_words(address);
    if (!words) {
      // The microcode ends before the exec's instructions do: a shader that cannot be run as the guest meant.
      EmitTranslationError(fmt::format("Exec at control-flow instruction {} addresses instruction {} beyond the "
                                       "microcode's {}",
                                       exec.dword_index, address, shader.instruction_slot_count())
                               .c_str(),
                           true);
      // Ends the clause only: ProcessExecInstructionEnd still runs, so Begin and End stay paired.
      break;
    }
    // Each instruction has two bits, and the low one picks fetch over ALU: a sequence of 0x10
    // makes instruction 2 a fetch and instructions 0 and 1 ALU operations.
    const uint32_t sequence = (exec.sequence >> (2 * k)) & 3;
    if (sequence & 1) {
      if (ucode::GetFetchOpcode(words) == ucode::FetchOpcode::kVertexFetch) {
        ParsedVertexFetchInstruction fetch;
        // A full fetch is remembered because later mini fetches borrow fields from it, also in
        // later exec clauses, until Reset clears it.
        if (ParseVertexFetchInstruction(words, previous_full_vertex_fetch_, fetch)) {
          std::copy(words, words + 3, previous_full_vertex_fetch_);
        }
        ProcessVertexFetchInstruction(fetch);
      } else {
        ParsedTextureFetchInstruction fetch;
        ParseTextureFetchInstruction(words, fetch);
        ProcessTextureFetchInstruction(fetch);
      }
    } else {
      ParsedAluInstruction alu;
      ParseAluInstruction(words, shader.type(), alu);
      ProcessAluInstruction(alu, pending);
      // Updated after the callback, so an instruction sees only the writes before its own.
      // Predicated writes count too, since the mask means possibly written; data register 2 adds
      // 0x04.
      for (const InstructionResult* r : {&alu.vector_and_constant_result, &alu.scalar_result}) {
        if (r->storage_target == ResultTarget::kExportData && r->GetUsedWriteMask()) {
          pending |= uint8_t(1u << r->storage_index);
        }
      }
    }
  }
  ProcessExecInstructionEnd(exec);
}

}  // namespace ziv::graphics
