// The log category of the GPU emulation path.
#pragma once

#include "base/logging.h"

namespace ziv::graphics {

inline LogCategoryId GpuLog() {
  static const LogCategoryId id = RegisterLogCategory("gpu");
  return id;
}

}  // namespace ziv::graphics
