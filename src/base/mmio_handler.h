// The console's memory-mapped device registers (guest 0x7F000000-0x7FFFFFFF). Devices register the ranges they
// serve; translated code hands every device access to the handler that global_handler returns. Values are raw
// 32-bit device words: the word as it would lie in guest memory, read as a host word.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace ziv {

using MMIOReadCallback = uint32_t (*)(void* context, uint32_t address);
using MMIOWriteCallback = void (*)(void* context, uint32_t address, uint32_t value);

class MMIOHandler {
 public:
  static constexpr uint32_t kDeviceBase = 0x7F000000u;
  static constexpr uint32_t kDeviceEnd = 0x80000000u;  // exclusive
  static constexpr size_t kMaxRanges = 64;

  MMIOHandler() = default;
  MMIOHandler(const MMIOHandler&) = delete;
  MMIOHandler& operator=(const MMIOHandler&) = delete;

  // The handler translated code uses: the one installed, or until then an empty one. Never null.
  static MMIOHandler* global_handler();
  // Makes handler (null: the empty one) the global handler; returns the previous one.
  static MMIOHandler* InstallGlobalHandler(MMIOHandler* handler);

  // Serves [base, base + size) with the callbacks. Refused (false) for an empty range, one outside the device
  // range, one that overlaps a registered range, a missing callback, or a full table.
  bool RegisterRange(uint32_t base, uint32_t size, void* context, MMIOReadCallback read, MMIOWriteCallback write);
  // Stops serving the range registered at base (false when none is): later accesses there are unserved and the
  // addresses can be registered again. An access already under way still completes against the old device.
  bool UnregisterRange(uint32_t base);

  // A load of the device word at address into *value: true when a device served it. An address nobody serves
  // reads as 0.
  bool CheckLoad(uint32_t address, uint32_t* value);
  // A store of the device word value at address: true when a device took it; otherwise it is dropped.
  bool CheckStore(uint32_t address, uint32_t value);

 private:
  struct Range {
    uint32_t base = 0;
    std::atomic<uint32_t> size{0};  // 0 once unregistered
    void* context = nullptr;
    MMIOReadCallback read;
    MMIOWriteCallback write;
  };
  const Range* Find(uint32_t address) const;

  // Ranges are only ever added (an unregistered one keeps its slot with size 0), and each one is complete before
  // the count that publishes it, so lookups from guest threads take no lock.
  std::array<Range, kMaxRanges> ranges_{};
  std::atomic<size_t> count_{0};
  std::mutex register_mutex_;
};

}  // namespace ziv
