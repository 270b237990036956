/*
 * Keeps a copy of one shader's microcode, the translations made from it per modification value,
 * and the facts found by scanning it. AnalyzeUcode does the scan: a first pass finds where the
 * control flow ends and which addresses are labels, a second parses each instruction, writes the
 * disassembly and hands the parsed form to the Gather methods, which fill the register, constant,
 * binding and export fields. If memory exports were found, PropagateMemExport then marks where
 * they may already have happened. The interpolator mask and the dumped disassembly depend on that
 * scan having run.
 */
#include "graphics/pipeline/shader/shader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/logging.h"
#include "base/string_buffer.h"
#include "graphics/flags.h"
#include "memory/copy_and_swap.h"

namespace ziv::graphics {

namespace {

LogCategoryId GpuLog() {
  static const LogCategoryId id = RegisterLogCategory("gpu");
  return id;
}

// The close is evaluated first, so the file is closed after a short write too, and an error that
// shows up only at closing gives false. The dump methods ignore the result, so a path they return
// does not prove that its file was written.
bool WriteFile(const std::filesystem::path& path, const void* data, size_t size, const char* mode) {
  FILE* file = std::fopen(path.c_str(), mode);
  if (!file) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

std::filesystem::path MakeDumpFolder(const std::filesystem::path& base_path) {
  // Both raise std::filesystem::filesystem_error ("absolute", "create_directories").
  std::filesystem::path folder = std::filesystem::absolute(base_path);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace

const char* ShaderTypeFileExtension(ShaderType type) { return type == ShaderType::kVertex ? "vert" : "frag"; }

// The words are copied, so the caller's buffer is not needed afterwards. With swap, the bytes of
// each word are reversed on the way. The hash is stored as given and not checked against the
// words.
Shader::Shader(ShaderType type, uint64_t ucode_data_hash, const uint32_t* ucode_dwords, size_t ucode_dword_count,
               bool swap)
    : type_(type), ucode_data_(ucode_dword_count), ucode_data_hash_(ucode_data_hash) {
  // An empty shader may come with a null pointer, which memcpy must not get even for zero bytes.
  if (!ucode_dword_count) return;
  if (swap) {
    if ((reinterpret_cast<uintptr_t>(ucode_dwords) & 3) == 0) {
      memory::copy_and_swap_32_aligned(ucode_data_.data(), ucode_dwords, ucode_dword_count);
    } else {
      memory::copy_and_swap_32_unaligned(ucode_data_.data(), ucode_dwords, ucode_dword_count);
    }
  } else {
    std::memcpy(ucode_data_.data(), ucode_dwords, ucode_dword_count * sizeof(uint32_t));
  }
}

Shader::~Shader() = default;

Shader::Translation* Shader::CreateTranslationInstance(uint64_t modification) {
  return new Translation(*this, modification);
}

// The map's unique_ptr owns the translation, so the returned pointer stays good while other
// modifications are added, until DestroyTranslation is called for this one or the shader ends. No
// lock is taken here, so callers on several threads have to take turns.
Shader::Translation* Shader::GetOrCreateTranslation(uint64_t modification, bool* is_new) {
  auto it = translations_.find(modification);
  if (it != translations_.end()) {
    if (is_new) *is_new = false;
    return it->second.get();
  }
  Translation* translation = CreateTranslationInstance(modification);
  translations_.emplace(modification, std::unique_ptr<Translation>(translation));
  if (is_new) *is_new = true;
  return translation;
}

Shader::Translation* Shader::GetTranslation(uint64_t modification) const {
  auto it = translations_.find(modification);
  return it != translations_.end() ? it->second.get() : nullptr;
}

void Shader::DestroyTranslation(uint64_t modification) { translations_.erase(modification); }

// The hash is padded to 16 hex digits: 0x1A gives shader_000000000000001A.ucode.bin.vert for a
// vertex shader. The second path stays empty before the analysis, when there is no disassembly
// yet.
std::pair<std::filesystem::path, std::filesystem::path> Shader::DumpUcode(const std::filesystem::path& base_path) const {
  const std::filesystem::path folder = MakeDumpFolder(base_path);
  const char* extension = ShaderTypeFileExtension(type_);
  std::pair<std::filesystem::path, std::filesystem::path> paths;
  paths.first = folder / fmt::format("shader_{:016X}.ucode.bin.{}", ucode_data_hash_, extension);
  WriteFile(paths.first, ucode_data_.data(), ucode_data_.size() * sizeof(uint32_t), "wb");
  if (is_ucode_analyzed_) {
    paths.second = folder / fmt::format("shader_{:016X}.ucode.{}", ucode_data_hash_, extension);
    WriteFile(paths.second, ucode_disassembly_.data(), ucode_disassembly_.size(), "w");
  }
  return paths;
}

std::pair<std::filesystem::path, std::filesystem::path> Shader::Translation::Dump(const std::filesystem::path& base_path,
                                                                                  const char* path_prefix) const {
  std::pair<std::filesystem::path, std::filesystem::path> paths;
  if (!is_valid_) return paths;
  std::filesystem::path folder = base_path;
  if (!folder.empty()) folder = MakeDumpFolder(base_path);
  const char* extension = ShaderTypeFileExtension(shader_.type());
  paths.first = folder / fmt::format("shader_{:016X}_{:016X}.{}.bin.{}", shader_.ucode_data_hash(), modification_,
                                     path_prefix, extension);
  WriteFile(paths.first, translated_binary_.data(), translated_binary_.size(), "wb");
  if (!host_disassembly_.empty()) {
    paths.second = folder / fmt::format("shader_{:016X}_{:016X}.{}.{}", shader_.ucode_data_hash(), modification_,
                                        path_prefix, extension);
    WriteFile(paths.second, host_disassembly_.data(), host_disassembly_.size(), "w");
  }
  return paths;
}

// Sets one bit per register the shader may use, among the first 16, and takes out the one that
// param_gen names. With a static bound of 5, bit 18 of sq_program_cntl set and 2 in bits 8 to 15
// of sq_context_misc, the mask goes from 0x1F to 0x1B and param_gen_interpolator is 2; without
// such a register it is UINT32_MAX.
uint32_t Shader::GetInterpolatorInputMask(uint32_t sq_program_cntl, uint32_t sq_context_misc,
                                          uint32_t& param_gen_interpolator) const {
  uint32_t count = register_static_address_bound_;
  // A computed index may reach registers above the static bound, so the count from
  // sq_program_cntl, held there as count minus one, is used if it is larger.
  if (uses_register_dynamic_addressing_) count = std::max(count, ((sq_program_cntl >> 8) & 0x3F) + 1);
  // The limit keeps the mask within 16 bits; a count of 0 gives an empty mask.
  count = std::min(count, 16u);
  uint32_t mask = (1u << count) - 1;
  param_gen_interpolator = UINT32_MAX;
  const uint32_t param_gen = (sq_context_misc >> 8) & 0xFF;
  if (((sq_program_cntl >> 18) & 1) && param_gen < count) {
    mask &= ~(1u << param_gen);
    param_gen_interpolator = param_gen;
  }
  return mask;
}

// ---- Analysis -------------------------------------------------------------------------------------------------

void Shader::GatherOperandInformation(const InstructionOperand& operand) {
  switch (operand.storage_source) {
    case OperandSource::kRegister:
      if (operand.storage_addressing_mode != AddressingMode::kAbsolute) {
        uses_register_dynamic_addressing_ = true;
      } else {
        register_static_address_bound_ = std::max(register_static_address_bound_, operand.storage_index + 1);
      }
      break;
    case OperandSource::kConstantFloat:
      if (operand.storage_addressing_mode != AddressingMode::kAbsolute) {
        constant_register_map_.float_dynamic_addressing = true;
      } else {
        // Four 64-bit words cover 256 constants: index 130 sets bit 2 of word 2. The mask by 3
        // keeps a larger index inside the array.
        constant_register_map_.float_bitmap[(operand.storage_index >> 6) & 3] |= uint64_t(1) << (operand.storage_index & 63);
      }
      break;
    case OperandSource::kVertexFetchConstant:
      // 96 constants fill three 32-bit words, index 37 being bit 5 of word 1; a larger index has
      // no bit there and is skipped.
      if (operand.storage_index < 96) {
        constant_register_map_.vertex_fetch_bitmap[operand.storage_index >> 5] |= 1u << (operand.storage_index & 31);
      }
      break;
    case OperandSource::kTextureFetchConstant:
      break;
  }
}

void Shader::GatherResultInformation(const InstructionResult& result, uint32_t cf_index) {
  // A result that writes no component has no effect, so it must not raise the register bound or
  // mark an export.
  const uint32_t used = result.GetUsedWriteMask();
  if (!used) return;
  switch (result.storage_target) {
    case ResultTarget::kRegister:
      if (result.storage_addressing_mode != AddressingMode::kAbsolute) {
        uses_register_dynamic_addressing_ = true;
      } else {
        register_static_address_bound_ = std::max(register_static_address_bound_, result.storage_index + 1);
      }
      break;
    case ResultTarget::kInterpolator:
      writes_interpolators_ |= 1u << result.storage_index;
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      writes_point_size_edge_flag_kill_vertex_ |= used;
      break;
    case ResultTarget::kExportData:
      memexport_eM_written_ |= uint8_t(1u << result.storage_index);
      // Allocated at the first memory export, with one entry per control-flow instruction, two to
      // a pair. AnalyzeUcode takes an empty vector to mean that no export was found.
      if (cf_memexport_info_.empty()) cf_memexport_info_.resize(size_t(cf_pair_index_bound_) * 2);
      if (cf_index < cf_memexport_info_.size()) cf_memexport_info_[cf_index].eM_written |= uint8_t(1u << result.storage_index);
      break;
    case ResultTarget::kColor:
      writes_color_targets_ |= 1u << result.storage_index;
      break;
    case ResultTarget::kDepth:
      writes_depth_ = true;
      break;
    default:
      break;
  }
}

void Shader::GatherVertexFetchInformation(const ParsedVertexFetchInstruction& fetch, string::StringBuffer& text) {
  fetch.Disassemble(&text);
  GatherResultInformation(fetch.result, 0);
  // A mini fetch shares the address operands of the full fetch before it, which were gathered with
  // that one.
  if (!fetch.is_mini_fetch) {
    for (uint32_t i = 0; i < fetch.operand_count; ++i) GatherOperandInformation(fetch.operands[i]);
  }
  if (!fetch.result.GetUsedResultComponents()) return;
  VertexBinding* binding = nullptr;
  for (VertexBinding& b : vertex_bindings_) {
    if (b.fetch_constant == fetch.fetch_constant()) {
      binding = &b;
      break;
    }
  }
  if (!binding) {
    VertexBinding& b = vertex_bindings_.emplace_back();
    b.binding_index = uint32_t(vertex_bindings_.size() - 1);
    b.fetch_constant = fetch.fetch_constant();
    // The stride comes from the first fetch seen through this constant; later ones only add
    // attributes.
    b.stride_words = fetch.attributes.stride;
    binding = &b;
  }
  binding->attributes.push_back(fetch);
}

void Shader::GatherTextureFetchInformation(const ParsedTextureFetchInstruction& fetch, uint32_t& next_binding_index,
                                           string::StringBuffer& text) {
  fetch.Disassemble(&text);
  GatherResultInformation(fetch.result, 0);
  for (uint32_t i = 0; i < fetch.operand_count; ++i) GatherOperandInformation(fetch.operands[i]);
  if (fetch.result.GetUsedResultComponents()) uses_texture_fetch_instruction_results_ = true;
  // These instructions set state for later fetches and sample nothing, so they get no binding.
  switch (fetch.opcode) {
    case ucode::FetchOpcode::kSetTextureLod:
    case ucode::FetchOpcode::kSetTextureGradientsHorz:
    case ucode::FetchOpcode::kSetTextureGradientsVert:
      return;
    default:
      break;
  }
  TextureBinding binding;
  binding.fetch_constant = fetch.fetch_constant();
  binding.fetch_instr = fetch;
  binding.binding_index = UINT32_MAX;
  // Each fetch that gets this far adds its own entry, while fetches through the same constant
  // share a binding index: constants 3, 5, 3 give three entries with indices 0, 1, 0.
  for (const TextureBinding& b : texture_bindings_) {
    if (b.fetch_constant == binding.fetch_constant) {
      binding.binding_index = b.binding_index;
      break;
    }
  }
  if (binding.binding_index == UINT32_MAX) binding.binding_index = next_binding_index++;
  texture_bindings_.push_back(binding);
}

void Shader::GatherAluInstructionInformation(const ParsedAluInstruction& alu, uint32_t cf_index,
                                             string::StringBuffer& text) {
  alu.Disassemble(&text);
  if ((ucode::GetAluVectorOpcodeInfo(alu.vector_opcode).flags | ucode::GetAluScalarOpcodeInfo(alu.scalar_opcode).flags) &
      ucode::kAluOpDisablesPixels) {
    kills_pixels_ = true;
  }
  GatherResultInformation(alu.vector_and_constant_result, cf_index);
  GatherResultInformation(alu.scalar_result, cf_index);
  for (uint32_t i = 0; i < alu.vector_operand_count; ++i) GatherOperandInformation(alu.vector_operands[i]);
  for (uint32_t i = 0; i < alu.scalar_operand_count; ++i) GatherOperandInformation(alu.scalar_operands[i]);
  if (alu.vector_and_constant_result.storage_target == ResultTarget::kExportAddress) {
    // A negative result means that no stream constant could be found. The analysis goes on, but
    // that stream is absent from memexport_stream_constants_.
    const int32_t stream_constant = alu.FindMemExportStreamConstant();
    if (stream_constant >= 0) {
      memexport_stream_constants_.insert(uint32_t(stream_constant));
    } else {
      ZIV_ERROR(GpuLog(), "ShaderTranslator::GatherAluInstructionInformation: Couldn't extract memexport stream constant index");
    }
  }
}

// Does its work once: the flag set near the end makes later calls return at once. The caller's
// text buffer is cleared, used as working space and left empty.
void Shader::AnalyzeUcode(string::StringBuffer& text) {
  using ucode::ControlFlowOpcode;
  if (is_ucode_analyzed_) return;

  // The control-flow program ends where the first instructions begin. Slot 0 always holds control flow, so an
  // exec address of 0 (empty execs carry it) says nothing about where the program ends.
  cf_pair_index_bound_ = uint32_t(ucode_data_.size() / 3);
  // Three words hold two control-flow instructions and are as long as one instruction slot, so
  // exec addresses and pair indices share a unit. The bound shrinks while the loop runs: 30 words
  // start it at 10, and an exec at address 2 in pair 0 stops it after pair 1. Labels need this
  // separate pass because a jump may go backwards, to text already written.
  for (uint32_t p = 0; p < cf_pair_index_bound_; ++p) {
    ucode::ControlFlowInstruction cf[2];
    ucode::SplitControlFlowPair(ucode_data_.data() + size_t(p) * 3, cf);
    for (const ucode::ControlFlowInstruction& c : cf) {
      const ControlFlowOpcode opcode = c.opcode();
      if (ucode::IsControlFlowOpcodeExec(opcode) && c.exec_address() != 0) {
        cf_pair_index_bound_ = std::min(cf_pair_index_bound_, c.exec_address());
      } else if (opcode == ControlFlowOpcode::kLoopStart || opcode == ControlFlowOpcode::kLoopEnd ||
                 opcode == ControlFlowOpcode::kCondCall || opcode == ControlFlowOpcode::kCondJmp) {
        label_addresses_.insert(c.target_address());
      }
    }
  }

  text.Reset();
  // Kept across execs, since a mini fetch refers to the last full fetch in program order, which
  // may belong to an earlier exec.
  uint32_t previous_full_fetch[3] = {};
  uint32_t next_texture_binding_index = 0;
  const uint32_t slot_count = instruction_slot_count();
  for (uint32_t p = 0; p < cf_pair_index_bound_; ++p) {
    ucode::ControlFlowInstruction cf[2];
    ucode::SplitControlFlowPair(ucode_data_.data() + size_t(p) * 3, cf);
    for (uint32_t i = 0; i < 2; ++i) {
      const uint32_t n = p * 2 + i;
      if (label_addresses_.count(n)) text.AppendFormat("                label L{}\n", n);
      text.AppendFormat("/* {:4d}.{} */ ", p, i);
      const ControlFlowOpcode opcode = cf[i].opcode();
      switch (opcode) {
        case ControlFlowOpcode::kNop:
          text.Append("      cnop\n");
          break;
        case ControlFlowOpcode::kLoopStart: {
          ParsedLoopStartInstruction loop;
          ParseControlFlowLoopStart(cf[i], n, loop);
          loop.Disassemble(&text);
          constant_register_map_.loop_bitmap |= 1u << loop.loop_constant_index;
          break;
        }
        case ControlFlowOpcode::kLoopEnd: {
          ParsedLoopEndInstruction loop;
          ParseControlFlowLoopEnd(cf[i], n, loop);
          loop.Disassemble(&text);
          constant_register_map_.loop_bitmap |= 1u << loop.loop_constant_index;
          break;
        }
        case ControlFlowOpcode::kCondCall: {
          ParsedCallInstruction call;
          ParseControlFlowCall(cf[i], n, call);
          call.Disassemble(&text);
          if (call.type == ParsedCallInstruction::Type::kConditional) {
            constant_register_map_.bool_bitmap[call.bool_constant_index >> 5] |= 1u << (call.bool_constant_index & 31);
          }
          break;
        }
        case ControlFlowOpcode::kReturn: {
          ParsedReturnInstruction ret;
          ParseControlFlowReturn(cf[i], n, ret);
          ret.Disassemble(&text);
          break;
        }
        case ControlFlowOpcode::kCondJmp: {
          ParsedJumpInstruction jump;
          ParseControlFlowJump(cf[i], n, jump);
          jump.Disassemble(&text);
          if (jump.type == ParsedJumpInstruction::Type::kConditional) {
            constant_register_map_.bool_bitmap[jump.bool_constant_index >> 5] |= 1u << (jump.bool_constant_index & 31);
          }
          break;
        }
        case ControlFlowOpcode::kAlloc: {
          ParsedAllocInstruction alloc;
          ParseControlFlowAlloc(cf[i], n, type_ == ShaderType::kVertex, alloc);
          alloc.Disassemble(&text);
          break;
        }
        case ControlFlowOpcode::kMarkVsFetchDone:
          break;
        default: {
          ParsedExecInstruction exec;
          ParseControlFlowExec(cf[i], n, exec);
          exec.Disassemble(&text);
          for (uint32_t k = 0; k < exec.instruction_count; ++k) {
            const uint32_t address = exec.instruction_address + k;
            // Guest or stored microcode may point an exec past its end; nothing there is read.
            if (address >= slot_count) {
              // The flag limits the log to one message per shader. The break below leaves just the
              // instruction loop, so the exec's condition is still recorded.
              if (!has_exec_beyond_ucode_) {
                ZIV_ERROR(GpuLog(),
                          "Shader {:016X}: the exec at control-flow instruction {} addresses instruction {}, beyond the "
                          "{} of the microcode",
                          ucode_data_hash_, n, address, slot_count);
              }
              has_exec_beyond_ucode_ = true;
              break;
            }
            // Two bits per instruction: the low one tells a fetch from an ALU instruction, the
            // high one marks serialisation. With a sequence of 6, instruction 0 gets 2, a
            // serialised ALU instruction, and instruction 1 gets 1, a fetch.
            const uint32_t sequence = (exec.sequence >> (2 * k)) & 3;
            text.AppendFormat("/* {:4d}   */ ", address);
            if (sequence & 2) text.Append("         serialize\n             ");
            const uint32_t* words = instruction_words(address);
            if (sequence & 1) {
              if (ucode::GetFetchOpcode(words) == ucode::FetchOpcode::kVertexFetch) {
                ParsedVertexFetchInstruction fetch;
                if (ParseVertexFetchInstruction(words, previous_full_fetch, fetch)) {
                  std::copy(words, words + 3, previous_full_fetch);
                }
                GatherVertexFetchInformation(fetch, text);
              } else {
                ParsedTextureFetchInstruction fetch;
                ParseTextureFetchInstruction(words, fetch);
                GatherTextureFetchInformation(fetch, next_texture_binding_index, text);
              }
            } else {
              ParsedAluInstruction alu;
              ParseAluInstruction(words, type_, alu);
              GatherAluInstructionInformation(alu, n, text);
            }
          }
          if (exec.type == ParsedExecInstruction::Type::kConditional) {
            constant_register_map_.bool_bitmap[exec.bool_constant_index >> 5] |= 1u << (exec.bool_constant_index & 31);
          }
          break;
        }
      }
    }
  }
  ucode_disassembly_ = text.to_string_and_reset();

  ConstantRegisterMap& constants = constant_register_map_;
  // With a computed index any float constant may be read, so all 256 are marked as used. Otherwise
  // the count is the number of set bits, 3 for constants 0, 5 and 130.
  if (constants.float_dynamic_addressing) {
    for (uint64_t& bits : constants.float_bitmap) bits = ~uint64_t(0);
    constants.float_count = 256;
  } else {
    constants.float_count = 0;
    for (uint64_t bits : constants.float_bitmap) constants.float_count += uint32_t(std::popcount(bits));
  }

  if (!cf_memexport_info_.empty()) PropagateMemExport();

  // Stored after the fields it announces, so a thread that sees true through an acquiring load
  // also sees them complete. It must also precede DumpUcode, which tests the flag and would
  // otherwise leave out the disassembly.
  is_ucode_analyzed_.store(true, std::memory_order_release);

  const std::string dump_folder = GetDumpShadersPath();
  if (!dump_folder.empty() && !ucode_data_.empty()) DumpUcode(dump_folder);
}

// Walks forward from each instruction that exports and marks what can be reached from it, so that
// eM_potentially_written_before tells which eM registers may already have been written when an
// instruction starts. Walks that reach the end of the program add their mask to
// memexport_eM_potentially_written_before_end_. Needs the finished scan, since calls use the
// complete memexport_eM_written_.
void Shader::PropagateMemExport() {
  using ucode::ControlFlowOpcode;
  const uint32_t cf_count = cf_pair_index_bound_ * 2;
  const auto instruction = [&](uint32_t index) {
    ucode::ControlFlowInstruction cf[2];
    ucode::SplitControlFlowPair(ucode_data_.data() + size_t(index / 2) * 3, cf);
    return cf[index & 1];
  };
  std::vector<uint32_t> work;
  for (uint32_t n = 0; n < cf_count; ++n) {
    const ucode::ControlFlowInstruction cf_n = instruction(n);
    // Which registers a callee writes is not worked out at the call, so the code after it is taken
    // to follow a write to any eM register the shader uses.
    const uint8_t mask = cf_n.opcode() == ControlFlowOpcode::kCondCall ? memexport_eM_written_ : cf_memexport_info_[n].eM_written;
    if (!mask) continue;
    work.assign(1, n);
    // The walk begins before the start instruction's own write, so its first visit does not mark
    // it. If a loop leads back to it, the second visit does.
    bool first = true;
    while (!work.empty()) {
      const uint32_t j = work.back();
      work.pop_back();
      uint8_t& before = cf_memexport_info_[j].eM_potentially_written_before;
      // Ends the walk in loops. An instruction that already carries the mask had its successors
      // followed when it was marked, so going on would add nothing.
      if ((before & mask) == mask) {
        first = false;
        continue;
      }
      if (!first) before |= mask;
      first = false;
      const ucode::ControlFlowInstruction cf = instruction(j);
      bool next = true;
      // Targets past the program cannot be followed; what reaches them may reach the end.
      const auto push_target = [&](uint32_t target) {
        if (target < cf_count) {
          work.push_back(target);
        } else {
          memexport_eM_potentially_written_before_end_ |= mask;
        }
      };
      switch (cf.opcode()) {
        case ControlFlowOpcode::kExecEnd:
          memexport_eM_potentially_written_before_end_ |= mask;
          next = false;
          break;
        // The end is conditional, so the walk records it and also goes on to the next instruction.
        case ControlFlowOpcode::kCondExecEnd:
        case ControlFlowOpcode::kCondExecPredEnd:
        case ControlFlowOpcode::kCondExecPredCleanEnd:
          memexport_eM_potentially_written_before_end_ |= mask;
          break;
        case ControlFlowOpcode::kLoopStart:
        case ControlFlowOpcode::kLoopEnd:
        case ControlFlowOpcode::kCondCall:
          push_target(cf.target_address());
          break;
        case ControlFlowOpcode::kCondJmp:
          push_target(cf.target_address());
          next = !cf.jump_unconditional();
          break;
        // A return is not followed, because the walk that starts at the call covers what comes
        // after it with the full mask. An alloc also ends the path: with eM1 written at 2 and an
        // alloc at 3, this path marks 3 but not 4.
        case ControlFlowOpcode::kReturn:
        case ControlFlowOpcode::kAlloc:
          next = false;
          break;
        default:
          break;
      }
      if (next) {
        if (j + 1 < cf_count) {
          work.push_back(j + 1);
        } else {
          memexport_eM_potentially_written_before_end_ |= mask;
        }
      }
    }
  }
}

}  // namespace ziv::graphics
