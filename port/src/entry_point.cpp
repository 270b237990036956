// Program entry.
#include <cstdio>

#include "aerolith_pch.h"
#include "base/logging.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  ziv::InitLoggingEarly();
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
