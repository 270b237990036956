// libFuzzer target: any bytes as a configuration file. A document either applies or is refused with a message
// that names the source; it never crashes the registry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"

ZIV_DEFINE_FLAG_BOOL(fuzz_bool, false, "Fuzz", "bool");
ZIV_DEFINE_FLAG_INT32(fuzz_int, 0, "Fuzz", "int32");
ZIV_DEFINE_FLAG_DOUBLE(fuzz_double, 0.0, "Fuzz", "double");
ZIV_DEFINE_FLAG_STRING(fuzz_string, "", "Fuzz", "string");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const bool applied =
      ziv::cvar::ApplyConfigText(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml", error);
  if (!applied && error.rfind("fuzz.toml:", 0) != 0) __builtin_trap();
  return 0;
}
