// The console's XMA decoder as the runtime keeps it: 320 hardware contexts in guest physical memory, each served
// by one host record. Host code of the port repairs stalled streams by reading and writing these records at fixed
// offsets (the record layout and the records' place in the decoder are asserted in xma_decoder.cpp).
//
// Decoding itself (turning XMA packets into PCM blocks) is not done here: enabling a context marks its record and
// runs the decoder's work function, which is empty unless one is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "cpu/ppc/guest_abi.h"

namespace ziv::memory {
class Memory;
}

namespace ziv::apu {

// The record of one hardware context (0x3898 bytes).
struct XmaContextRecord {
  uint32_t id;
  uint8_t unused_04[0x10];
  uint32_t guest_address;  // 0x14: the guest context the record serves
  std::mutex lock;         // 0x18: guards the record and read-modify-writes of its guest context
  uint8_t enabled;         // 0x40: set by an enable
  uint8_t unused_41[3];
  uint32_t enable_count;  // 0x44
  uint8_t unused_48[0x20];
  uint8_t flags;  // 0x68: bit 0 in use
  uint8_t unused_69[0x2089 - 0x69];
  uint8_t block_area[2048];  // 0x2089: the next block of input the decoder takes
  uint8_t unused_2889[0x3089 - 0x2889];
  uint8_t carried_block[0x388C - 0x3089];  // 0x3089: input carried over from the previous packet
  int32_t output_count;                    // 0x388C: compared with the output buffer's block count
  uint8_t block_pending;                   // 0x3890: blocks of block_area still to decode
  uint8_t block_flags;                     // 0x3891
  uint8_t unused_3892;
  uint8_t carried_block_valid;  // 0x3893
  uint8_t carried_flags;        // 0x3894
  uint8_t carried_subframes;    // 0x3895
  uint8_t unused_3896[2];

  static constexpr uint8_t kInUse = 0x01;
  bool in_use() const { return flags & kInUse; }
};

class XmaDecoder {
 public:
  static constexpr size_t kContextCount = 320;
  static constexpr size_t kContextSize = 64;  // 16 big-endian words
  static constexpr size_t kRecordsOffset = 0x10170;

  // Runs when a context is enabled, without the record's lock held.
  using WorkFunction = std::function<void(XmaContextRecord& record)>;

  explicit XmaDecoder(memory::Memory* memory);
  ~XmaDecoder();
  XmaDecoder(const XmaDecoder&) = delete;
  XmaDecoder& operator=(const XmaDecoder&) = delete;

  // Places the guest contexts in physical memory. False when guest memory has no room.
  bool Setup();
  uint32_t context_array_address() const { return state_.context_array; }

  // A free context, zeroed and bound to a record marked in use; 0 when all are taken.
  uint32_t AllocateContext();
  void ReleaseContext(uint32_t guest_address);
  // The record in use that serves this guest context, or null.
  XmaContextRecord* FindRecord(uint32_t guest_address);
  XmaContextRecord& record(size_t index) { return records_[index]; }

  // False when no record in use serves the context.
  bool EnableContext(uint32_t guest_address);

  void SetWorkFunction(WorkFunction work);

 private:
  friend struct XmaDecoderLayout;

  struct State {
    memory::Memory* memory;
    uint32_t context_array;
    std::mutex allocation_mutex;
    WorkFunction work;
  };

  State state_;
  uint8_t unused_[kRecordsOffset - sizeof(State)];
  XmaContextRecord records_[kContextCount];
};

}  // namespace ziv::apu

// Guest-callable: the decoder takes up the context at r3 again. r3 becomes 0, or 0xC000000D when no context in use
// is there.
PPC_EXTERN_FUNC(__imp__XMAEnableContext);
