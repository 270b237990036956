// A host copy of the guest GPU register file, kept by walking the PM4 packets the game writes into its command ring
// and indirect buffers, so that constants, fetch constants and render state come from what the command stream
// really programs. Change generations per ALU bank and fetch slot let consumers skip unchanged state; the float
// banks are converted only over the interval that changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace aerolith::native {

class Pm4Mirror {
 public:
  static constexpr uint32_t kRegisterCount = 0x5003;  // 20,483 registers
  static constexpr uint32_t kAluFirst = 0x4000;       // vertex constants 0x4000.., pixel constants 0x4400..
  static constexpr uint32_t kFetchFirst = 0x4800;     // 16 slots of six dwords
  static constexpr uint32_t kWrittenFirst = 0x4000;   // the registers whose writes are flagged: 0x4000..0x49FF
  static constexpr uint32_t kWrittenCount = 2560;
  static constexpr uint32_t kBankConstants = 1024;
  static constexpr uint32_t kModeControl = 0x2208;
  static constexpr uint32_t kCopyDestBase = 0x2319;
  static constexpr uint32_t kCopyDestInfo = 0x231B;
  // Reads guest bytes for an indirect buffer or a constant load; fewer bytes than asked is a failed read.
  using Reader = std::function<std::span<const uint8_t>(uint32_t address, uint32_t length)>;
  using FloatBank = std::array<float, kBankConstants>;

  // Walks the packets in [start, end) of `bytes`. Indirect buffers and constant loads are read through `reader`
  // when it is set, else from live guest memory at `guest_base` (guarded; nothing is read without a base). Returns
  // the bytes left unwalked (a truncated packet ends the walk). Never reads `bytes` outside [start, end).
  uint32_t ExecutePackets(const uint8_t* guest_base, const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t depth,
                          const Reader& reader);
  // Stores `count` big-endian dwords from `source` from register `first` on, with the generations, dirty intervals
  // and written flags of the constant registers; registers past the file are ignored.
  void WriteRegisters(uint32_t first, const uint8_t* source, uint32_t count);
  // The bank's 1024 constants as floats (NaN patterns read as 0), valid until the next write.
  const float* FloatConstantBank(uint32_t bank);
  // An immutable copy of the converted bank, shared until the bank changes again.
  std::shared_ptr<const FloatBank> SharedFloatConstantBank(uint32_t bank);

  uint32_t reg(uint32_t index) const { return index < kRegisterCount ? registers[index] : 0; }
  // Whether a packet has written the register (only 0x4000..0x49FF are flagged).
  bool was_written(uint32_t index) const {
    return index - kWrittenFirst < kWrittenCount && written[index - kWrittenFirst] != 0;
  }

  bool profile_reads = false;
  uint64_t profiled_reads = 0;
  uint64_t profiled_bytes = 0;
  uint64_t readability_queries = 0;
  uint64_t profiled_failures = 0;
  uint64_t profiled_ns = 0;
  uint64_t bounded_copies = 0;
  bool bounded_reads = false;  // live constant loads take the guarded copy instead of the readability check
  uint64_t header_dwords = 0;
  uint64_t packet_dwords = 0;
  uint64_t indirect_packets = 0;
  uint64_t alu_read_failures = 0;
  uint64_t indirect_read_failures = 0;
  bool follow_indirect = true;
  // The copy destination registers at the last draw met while the EDRAM mode was copy, and the count of such draws.
  uint32_t copy_dest_info = 0;
  uint32_t copy_dest_base = 0;
  uint64_t copy_draws = 0;
  std::array<uint64_t, 2> alu_generation{1, 1};
  uint64_t indirect_dwords = 0;
  uint64_t bin_mask = ~0ull;
  uint64_t bin_select = ~0ull;
  std::array<uint32_t, kRegisterCount> registers{};
  std::array<uint8_t, kWrittenCount> written{};
  std::array<uint64_t, 16> fetch_generation{};
  std::array<uint8_t, 16> fetch_written{};
  std::array<uint32_t, 2> dirty_first{0, 0};
  std::array<uint32_t, 2> dirty_end{kBankConstants, kBankConstants};
  std::array<FloatBank, 2> float_banks{};
  std::array<uint64_t, 2> converted_generation{};
  std::array<std::shared_ptr<const FloatBank>, 2> shared_banks;
  std::array<uint64_t, 2> shared_generation{};

 private:
  // One register with the side effects of WriteRegisters.
  void WriteOne(uint32_t index, uint32_t value);
  // A run wholly inside one ALU bank.
  void WriteAluChunk(uint32_t first, const uint8_t* source, uint32_t count);
  // The `length` bytes at guest `address` for an indirect buffer (`indirect`) or a constant load, or an empty span
  // when they cannot all be read.
  std::span<const uint8_t> ReadGuest(const uint8_t* guest_base, uint32_t address, uint32_t length, bool indirect,
                                     const Reader& reader);
};

}  // namespace aerolith::native
