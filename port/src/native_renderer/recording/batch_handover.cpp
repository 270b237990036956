/*
 * Picks how many commands a batch may hold: an exactly matching environment text wins, otherwise
 * the packet sink decides.
 */
#include "native_renderer/recording/batch_handover.h"

#include <cstdlib>

namespace aerolith::native {

uint32_t BatchCommandLimit(const char* text, bool packet_sink_set) {
  if (text != nullptr) {
    if (std::strcmp(text, "32") == 0) return 32;
    if (std::strcmp(text, "128") == 0) return 128;
    if (std::strcmp(text, "256") == 0) return 256;
  }
  return packet_sink_set ? 32 : 128;
}

uint32_t BatchCommandLimit(bool packet_sink_set) {
  // 0 when the variable names none of the fixed sizes.
  static const uint32_t fixed = [] {
    const char* text = std::getenv("KX_NATIVE_BATCH_COMMANDS");
    const uint32_t with_sink = BatchCommandLimit(text, true);
    // An accepted text gives the same answer for both sink settings; any other gives 32 and 128,
    // which differ and so yield 0.
    return with_sink == BatchCommandLimit(text, false) ? with_sink : 0u;
  }();
  return fixed != 0 ? fixed : BatchCommandLimit(nullptr, packet_sink_set);
}

}  // namespace aerolith::native
