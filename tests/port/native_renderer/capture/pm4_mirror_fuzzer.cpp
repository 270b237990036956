// libFuzzer target: the register mirror walks a stream of PM4 packets. The first input byte picks the mode (bit 0:
// live guest memory instead of a reader, bit 1: guarded constant loads, bit 2: indirect buffers not followed); the
// rest is both the stream and the guest memory its indirect buffers and constant loads point into (physical address
// 0 is its first byte). Nothing may crash, read outside the input or guest memory, or break the mirror's bookkeeping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "base/memory.h"
#include "native_renderer/capture/pm4_mirror.h"

namespace {

using aerolith::native::Pm4Mirror;

void Check(bool ok) {
  if (!ok) std::abort();
}

ziv::memory::Memory& GuestMemory() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    Check(m->Initialize());
    return m;
  }();
  return *memory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // The stream in a buffer of its own size, so that a read past it shows up under the address sanitizer.
  const size_t n = size - 1;
  auto stream = std::make_unique<uint8_t[]>(n + 1);
  std::memcpy(stream.get(), data + 1, n);
  const std::span<const uint8_t> guest(stream.get(), n);
  const Pm4Mirror::Reader reader = [guest](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
    const uint32_t at = address & 0x1FFFFFFFu;
    if (at >= guest.size()) return {};
    return guest.subspan(at, std::min<size_t>(length, guest.size() - at));
  };
  auto mirror = std::make_unique<Pm4Mirror>();
  mirror->bounded_reads = (mode & 2) != 0;
  mirror->follow_indirect = (mode & 4) == 0;
  mirror->profile_reads = true;
  // Once converted, every later change must show up in the dirty intervals.
  mirror->FloatConstantBank(0);
  mirror->FloatConstantBank(1);
  uint32_t left = 0;
  if (mode & 1) {
    ziv::memory::Memory& memory = GuestMemory();
    std::memcpy(memory.TranslatePhysical(0), guest.data(), n);
    left = mirror->ExecutePackets(memory.virtual_membase(), stream.get(), 0, uint32_t(n), 0, {});
    std::memset(memory.TranslatePhysical(0), 0, n);
  } else {
    left = mirror->ExecutePackets(nullptr, stream.get(), 0, uint32_t(n), 0, reader);
  }
  Check(left <= n);
  for (uint32_t bank = 0; bank < 2; ++bank) {
    Check(mirror->dirty_end[bank] <= Pm4Mirror::kBankConstants);
    Check(mirror->dirty_first[bank] <= Pm4Mirror::kBankConstants);
    const float* floats = mirror->FloatConstantBank(bank);
    const std::shared_ptr<const Pm4Mirror::FloatBank> shared = mirror->SharedFloatConstantBank(bank);
    for (uint32_t i = 0; i < Pm4Mirror::kBankConstants; ++i) {
      const uint32_t bits = mirror->reg(Pm4Mirror::kAluFirst + Pm4Mirror::kBankConstants * bank + i);
      uint32_t converted;
      std::memcpy(&converted, &floats[i], 4);
      Check(converted == ((bits & 0x7FFFFFFFu) > 0x7F800000u ? 0u : bits));
      Check(std::memcmp(&(*shared)[i], &floats[i], 4) == 0);
    }
  }
  Check(mirror->profiled_failures <= mirror->profiled_reads);
  return 0;
}
