// The title's trap handler: what tw/td and the service traps of its code do.
#include "aerolith_pch.h"

#include <string_view>

#include "base/logging.h"

// Logs a trap by its type and returns, so the guest code carries on after it; without a logger it
// does nothing.
void ppc_trap(PPCContext& ctx, uint8_t* base, uint16_t type) {
  static const ziv::LogCategoryId category = ziv::RegisterLogCategory("cpu");
  spdlog::logger* logger = ziv::GetLoggerRaw(category);
  if (!logger) return;
  const spdlog::source_loc where{"port/generated/default/aerolith_pch", __LINE__, "ppc_trap"};
  switch (type) {
    case 0:
    case 22:
      if (logger->should_log(spdlog::level::warn)) logger->log(where, spdlog::level::warn, "tw/td trap hit (type {})", type);
      break;
    case 20:
    case 26:
      // Tested before the guest memory is read, so the text costs nothing when debug logging is
      // off.
      if (logger->should_log(spdlog::level::debug)) {
        // The length comes from the low 16 bits of r4; no terminator is needed.
        std::string_view text(reinterpret_cast<const char*>(ppc_host_address(base, ctx.r3.u32)), ctx.r4.u16);
        logger->log(where, spdlog::level::debug, "(service trap) {}", text);
      }
      break;
    case 25:
      break;
    default:
      if (logger->should_log(spdlog::level::warn)) logger->log(where, spdlog::level::warn, "Unknown trap type {}", type);
      break;
  }
}
