// Test support: puts every registered setting back to its default, as never set by the user, so that tests sharing
// one process start from the same registry.
#pragma once

#include "cvar/cvar.h"

namespace test_support {

inline void ResetSettingsToDefaults() {
  for (auto& entry : ziv::cvar::GetRegistry()) {
    entry.parse(entry.default_text);
    entry.source = 0;
    entry.user_set = false;
  }
}

}  // namespace test_support
