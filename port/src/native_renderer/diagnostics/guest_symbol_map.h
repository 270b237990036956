// The hang watchdog's host-to-guest map: every entry of the guest function table as (host address, guest
// address), sorted by host address, so that a host return address can be named by the guest function it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::native {

using GuestSymbolMap = std::vector<std::pair<uintptr_t, uint32_t>>;

// Walks the table from its first entry to the first entry whose host field is 0; only reads it.
GuestSymbolMap BuildGuestSymbolMap(const PPCFuncMapping* table);

// The entry of the function whose host code starts at or most closely before host_address; null when none does.
const std::pair<uintptr_t, uint32_t>* FindGuestFunction(const GuestSymbolMap& map, uintptr_t host_address);
// The guest address of that function.
std::optional<uint32_t> LookupGuestFunction(const GuestSymbolMap& map, uintptr_t host_address);

}  // namespace aerolith::native
