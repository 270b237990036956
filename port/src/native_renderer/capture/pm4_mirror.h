// A host copy of the guest GPU register file, kept by walking the PM4 packets the game writes into its command ring
// and indirect buffers. The replay walks each command's PM4 bytes on its mirror so that register state and the count
// of EDRAM copy draws follow the command stream.
//
// Interim: the register file with its written flags, indirect buffers, ALU-constant loads, predication and the copy
// bookkeeping are kept; the per-bank change generations and converted float banks are not (nothing reads them yet).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace aerolith::native {

class Pm4Mirror {
 public:
  static constexpr uint32_t kRegisterCount = 0x5003;  // 20,483 registers
  static constexpr uint32_t kModeControl = 0x2208;
  static constexpr uint32_t kCopyDestBase = 0x2319;
  static constexpr uint32_t kCopyDestInfo = 0x231B;
  // Reads guest bytes for an indirect buffer or a constant load; fewer bytes than asked is a failed read.
  using Reader = std::function<std::span<const uint8_t>(uint32_t address, uint32_t length)>;

  Pm4Mirror()
      : registers_(std::make_unique<uint32_t[]>(kRegisterCount)),
        written_(std::make_unique<uint8_t[]>(kRegisterCount)) {}

  // Walks the packets in [start, end) of `bytes`. Indirect buffers and constant loads are read through `reader`
  // when it is set, else from live guest memory at `guest_base` (guarded; nothing is read without a base). Returns
  // the bytes left unwalked (a truncated packet ends the walk).
  uint32_t ExecutePackets(const uint8_t* guest_base, const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t depth,
                          const Reader& reader);
  // Stores `count` big-endian dwords from `source` from register `first` on; registers past the file are ignored.
  void WriteRegisters(uint32_t first, const uint8_t* source, uint32_t count);

  uint32_t reg(uint32_t index) const { return index < kRegisterCount ? registers_[index] : 0; }
  std::span<const uint32_t> registers() const { return {registers_.get(), kRegisterCount}; }
  // 1 for each register a packet has written since the mirror was made.
  std::span<const uint8_t> written() const { return {written_.get(), kRegisterCount}; }
  bool was_written(uint32_t index) const { return index < kRegisterCount && written_[index] != 0; }

  bool follow_indirect = true;
  uint64_t bin_mask = ~0ull;
  uint64_t bin_select = ~0ull;
  // Draws met while the EDRAM mode was copy, with the copy destination registers at the last one.
  uint64_t copy_draws = 0;
  uint32_t copy_dest_info = 0;
  uint32_t copy_dest_base = 0;
  uint64_t header_dwords = 0;
  uint64_t packet_dwords = 0;
  uint64_t indirect_packets = 0;
  uint64_t indirect_dwords = 0;
  uint64_t alu_read_failures = 0;
  uint64_t indirect_read_failures = 0;

 private:
  // The `length` bytes at guest `address`, or an empty span when they cannot all be read. `scratch` holds a live
  // copy.
  std::span<const uint8_t> ReadGuest(const uint8_t* guest_base, uint32_t address, uint32_t length, const Reader& reader,
                                     std::unique_ptr<uint8_t[]>& scratch, uint32_t& capacity);

  std::unique_ptr<uint32_t[]> registers_;
  std::unique_ptr<uint8_t[]> written_;
};

}  // namespace aerolith::native
