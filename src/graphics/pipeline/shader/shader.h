// A guest shader as the emulation path knows it: the microcode in host byte order, its content hash, what the
// microcode analysis found, the disassembly text, and the host translations made from it, one per 64-bit
// modification.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/ucode.h"

namespace ziv::string {
class StringBuffer;
}

namespace ziv::graphics {

class Shader {
 public:
  struct Error {
    bool is_fatal = false;
    std::string message;
  };

  struct VertexBinding {
    uint32_t binding_index = 0;
    uint32_t fetch_constant = 0;  // index times 3 plus the slot
    uint32_t stride_words = 0;
    std::vector<ParsedVertexFetchInstruction> attributes;
  };

  struct TextureBinding {
    uint32_t binding_index = 0;
    uint32_t fetch_constant = 0;
    ParsedTextureFetchInstruction fetch_instr;
  };

  struct ConstantRegisterMap {
    uint64_t float_bitmap[4] = {};
    uint32_t loop_bitmap = 0;
    uint32_t bool_bitmap[8] = {};
    uint32_t vertex_fetch_bitmap[3] = {};
    uint32_t float_count = 0;
    bool float_dynamic_addressing = false;
  };

  // Export-data slots ("eM" n = bit n) around one control-flow instruction.
  struct ControlFlowMemExportInfo {
    uint8_t eM_potentially_written_before = 0;
    uint8_t eM_written = 0;
  };

  class Translation {
   public:
    explicit Translation(Shader& shader, uint64_t modification) : shader_(shader), modification_(modification) {}
    virtual ~Translation() = default;

    Shader& shader() const { return shader_; }
    uint64_t modification() const { return modification_; }
    // Read without the translation lock by the command thread while a creation thread may translate: the flags
    // are atomic, and translated is set last, so that a reader who sees it also sees the rest.
    bool is_valid() const { return is_valid_.load(std::memory_order_acquire); }
    bool is_translated() const { return is_translated_.load(std::memory_order_acquire); }
    const std::vector<Error>& errors() const { return errors_; }
    const std::vector<uint8_t>& translated_binary() const { return translated_binary_; }
    const std::string& host_disassembly() const { return host_disassembly_; }

    // Writes the binary and, when there is one, the host disassembly of a valid translation; empty paths for an
    // invalid one. Folders that cannot be made raise std::filesystem::filesystem_error.
    std::pair<std::filesystem::path, std::filesystem::path> Dump(const std::filesystem::path& base_path,
                                                                 const char* path_prefix) const;

    // Set by the translator driver and the pipeline cache.
    void set_errors(std::vector<Error> errors) { errors_ = std::move(errors); }
    void set_translated_binary(std::vector<uint8_t> binary) { translated_binary_ = std::move(binary); }
    // Moves the binary out (leaving it empty), so that a re-translation writes into the same storage.
    std::vector<uint8_t> take_translated_binary() { return std::move(translated_binary_); }
    void set_host_disassembly(std::string text) { host_disassembly_ = std::move(text); }
    void set_is_valid(bool value) { is_valid_.store(value, std::memory_order_release); }
    void set_is_translated(bool value) { is_translated_.store(value, std::memory_order_release); }

   private:
    Shader& shader_;
    uint64_t modification_;
    std::atomic<bool> is_valid_{false};
    std::atomic<bool> is_translated_{false};
    std::vector<Error> errors_;
    std::vector<uint8_t> translated_binary_;
    std::string host_disassembly_;
  };

  // Copies the words; with swap, each is byte-swapped on the way (guest words are big-endian).
  Shader(ShaderType type, uint64_t ucode_data_hash, const uint32_t* ucode_dwords, size_t ucode_dword_count,
         bool swap = true);
  virtual ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  ShaderType type() const { return type_; }
  const std::vector<uint32_t>& ucode_data() const { return ucode_data_; }
  const uint32_t* ucode_dwords() const { return ucode_data_.data(); }
  size_t ucode_dword_count() const { return ucode_data_.size(); }
  uint64_t ucode_data_hash() const { return ucode_data_hash_; }

  // Walks the microcode once (nothing on a later call): fills the analysis members and the disassembly, and dumps
  // the microcode when `dump_shaders` names a folder. The buffer is reset first and its text moved out at the end.
  void AnalyzeUcode(string::StringBuffer& ucode_disasm_buffer);
  // Set last by the analysis, so that a thread that sees it set sees every result.
  bool is_ucode_analyzed() const { return is_ucode_analyzed_.load(std::memory_order_acquire); }
  const std::string& ucode_disassembly() const { return ucode_disassembly_; }

  // Pixel shaders: the interpolators read; the parameter-generation interpolator is taken out of the mask and
  // returned (-1 when none).
  uint32_t GetInterpolatorInputMask(uint32_t sq_program_cntl, uint32_t sq_context_misc,
                                    uint32_t& param_gen_interpolator) const;

  const std::vector<VertexBinding>& vertex_bindings() const { return vertex_bindings_; }
  const std::vector<TextureBinding>& texture_bindings() const { return texture_bindings_; }
  const ConstantRegisterMap& constant_register_map() const { return constant_register_map_; }
  const std::set<uint32_t>& label_addresses() const { return label_addresses_; }
  uint32_t cf_pair_index_bound() const { return cf_pair_index_bound_; }
  uint32_t register_static_address_bound() const { return register_static_address_bound_; }
  uint32_t writes_interpolators() const { return writes_interpolators_; }
  uint32_t writes_point_size_edge_flag_kill_vertex() const { return writes_point_size_edge_flag_kill_vertex_; }
  uint32_t writes_color_targets() const { return writes_color_targets_; }
  bool uses_register_dynamic_addressing() const { return uses_register_dynamic_addressing_; }
  bool kills_pixels() const { return kills_pixels_; }
  bool uses_texture_fetch_instruction_results() const { return uses_texture_fetch_instruction_results_; }
  bool writes_depth() const { return writes_depth_; }
  const std::vector<ControlFlowMemExportInfo>& cf_memexport_info() const { return cf_memexport_info_; }
  uint8_t memexport_eM_written() const { return memexport_eM_written_; }
  uint8_t memexport_eM_potentially_written_before_end() const { return memexport_eM_potentially_written_before_end_; }
  const std::set<uint32_t>& memexport_stream_constants() const { return memexport_stream_constants_; }
  bool memexport_writes() const { return memexport_eM_written_ != 0; }
  // Some exec addresses instructions past the end of the microcode; those are never read, and translating the
  // shader fails.
  bool has_exec_beyond_ucode() const { return has_exec_beyond_ucode_; }

  // The translation for the modification, made on first use (created tells which).
  Translation* GetOrCreateTranslation(uint64_t modification, bool* is_new = nullptr);
  Translation* GetTranslation(uint64_t modification) const;
  void DestroyTranslation(uint64_t modification);
  const std::unordered_map<uint64_t, std::unique_ptr<Translation>>& translations() const { return translations_; }

  // The microcode (host-order words) and, when analysed, its disassembly; returns the two paths (the second empty
  // without analysis). Folders that cannot be made raise std::filesystem::filesystem_error; files that cannot be
  // opened are skipped.
  std::pair<std::filesystem::path, std::filesystem::path> DumpUcode(const std::filesystem::path& base_path) const;

  // The index of the shader store the pipeline cache last queued this shader for (-1: none).
  uint32_t ucode_storage_index() const { return ucode_storage_index_; }
  void set_ucode_storage_index(uint32_t index) { ucode_storage_index_ = index; }

  // Microcode of the instruction slot at the address, or null past the end.
  const uint32_t* instruction_words(uint32_t address) const {
    return (uint64_t(address) + 1) * 3 <= ucode_data_.size() ? ucode_data_.data() + size_t(address) * 3 : nullptr;
  }
  // The number of whole three-word slots in the microcode.
  uint32_t instruction_slot_count() const { return uint32_t(ucode_data_.size() / 3); }

 protected:
  virtual Translation* CreateTranslationInstance(uint64_t modification);

 private:
  void GatherVertexFetchInformation(const ParsedVertexFetchInstruction& fetch, string::StringBuffer& text);
  void GatherTextureFetchInformation(const ParsedTextureFetchInstruction& fetch, uint32_t& next_binding_index,
                                     string::StringBuffer& text);
  void GatherAluInstructionInformation(const ParsedAluInstruction& alu, uint32_t cf_index, string::StringBuffer& text);
  void GatherOperandInformation(const InstructionOperand& operand);
  void GatherResultInformation(const InstructionResult& result, uint32_t cf_index);
  void PropagateMemExport();

  ShaderType type_;
  std::vector<uint32_t> ucode_data_;
  uint64_t ucode_data_hash_;
  std::atomic<bool> is_ucode_analyzed_{false};
  std::string ucode_disassembly_;
  std::vector<VertexBinding> vertex_bindings_;
  std::vector<TextureBinding> texture_bindings_;
  ConstantRegisterMap constant_register_map_;
  std::set<uint32_t> label_addresses_;
  uint32_t cf_pair_index_bound_ = 0;
  uint32_t register_static_address_bound_ = 0;
  uint32_t writes_interpolators_ = 0;
  uint32_t writes_point_size_edge_flag_kill_vertex_ = 0;
  uint32_t writes_color_targets_ = 0;
  bool uses_register_dynamic_addressing_ = false;
  bool kills_pixels_ = false;
  bool uses_texture_fetch_instruction_results_ = false;
  bool writes_depth_ = false;
  std::vector<ControlFlowMemExportInfo> cf_memexport_info_;
  uint8_t memexport_eM_written_ = 0;
  uint8_t memexport_eM_potentially_written_before_end_ = 0;
  std::set<uint32_t> memexport_stream_constants_;
  bool has_exec_beyond_ucode_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<Translation>> translations_;
  uint32_t ucode_storage_index_ = UINT32_MAX;
};

const char* ShaderTypeFileExtension(ShaderType type);  // "vert" or "frag"

}  // namespace ziv::graphics
