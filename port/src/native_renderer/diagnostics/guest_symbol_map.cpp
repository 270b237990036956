/*
 * Copies the guest function table into a vector sorted by host address, which the lookups then
 * binary-search.
 */
#include "native_renderer/diagnostics/guest_symbol_map.h"

#include <algorithm>

namespace aerolith::native {

GuestSymbolMap BuildGuestSymbolMap(const PPCFuncMapping* table) {
  GuestSymbolMap map;
  if (!table) return map;
  for (const PPCFuncMapping* entry = table; entry->host; ++entry) {
    map.emplace_back(reinterpret_cast<uintptr_t>(entry->host), static_cast<uint32_t>(entry->guest));
  }
  std::sort(map.begin(), map.end());
  return map;
}

const std::pair<uintptr_t, uint32_t>* FindGuestFunction(const GuestSymbolMap& map, uintptr_t host_address) {
  // The search finds the first start above the address, so the entry before it is the match: with
  // starts 0x100 and 0x200, 0x180 gives 0x100. No end addresses are kept, so an address far past
  // the last start still gives the last entry.
  auto it = std::upper_bound(map.begin(), map.end(), host_address,
                             [](uintptr_t address, const auto& entry) { return address < entry.first; });
  if (it == map.begin()) return nullptr;
  return &*std::prev(it);
}

std::optional<uint32_t> LookupGuestFunction(const GuestSymbolMap& map, uintptr_t host_address) {
  const auto* entry = FindGuestFunction(map, host_address);
  if (!entry) return std::nullopt;
  return entry->second;
}

}  // namespace aerolith::native
