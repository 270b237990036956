// Program entry.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "aerolith_pch.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  ziv::cvar::Init(argc, argv);
  ziv::cvar::ApplyEnvironment();
  ziv::InitLoggingEarly();
  // The configuration file named after the program, next to the executable.
  std::error_code ec;
  const auto config = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "aerolith.toml";
  if (!ec && std::filesystem::exists(config, ec)) ziv::cvar::LoadConfig(config);

  ziv::Runtime runtime;
  uint32_t status = runtime.Setup(PPCImageConfig, {});
  if (ziv::status::Failed(status)) {
    ZIV_ERROR(ziv::log::core(), "runtime set-up failed: {:08X}", status);
    return 1;
  }
  std::fprintf(stderr, "aerolith: guest memory and the function table are set up; the application shell is not "
                       "built yet, so the title cannot be launched\n");
  return 1;
}
