// libFuzzer target for the graphics preferences readers: the first byte picks the preferences file (read, then
// merged: the merge's result must read back with the merged rows) or the strict TOML file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graphics/graphics_preferences.h"

using namespace aerolith::graphics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    if (text.size() > (1u << 19)) return 0;  // the merged text stays within the readable size
    GraphicsRequests requests = kDefaultGraphicsRequests;
    RowsFound found;
    ParsePreferences(text, requests, found);
    GraphicsRequests out = {1, 2, 1, 1, 4, 1, 5, 3, 1, 2, 7};
    const std::string merged = MergePreferences(text, requests, out, true);
    GraphicsRequests again = kDefaultGraphicsRequests;
    ParsePreferences(merged, again, found);
    for (size_t row = 0; row < kGraphicsOptionRows; ++row) {
      if (!found[row] || again[row] != out[row]) __builtin_trap();
    }
  } else {
    GraphicsRequests requests{};
    TomlProblem problem;
    ParseGraphicsToml(text, "fuzz.toml", requests, problem);
  }
  return 0;
}
