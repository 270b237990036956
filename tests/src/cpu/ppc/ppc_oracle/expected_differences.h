// Where our rules deliberately differ from real PowerPC execution, with the reason. The check excuses a
// difference only through an entry here, and fails when an entry of a family it runs excuses nothing (so the table
// stays true).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "compare.h"
#include "families.h"

namespace oracle {

struct ExpectedDifference {
  Target target;
  bool (*applies_to)(std::string_view tag);
  uint32_t mark;    // kDefined: every input of a matching case; otherwise only inputs with this mark bit
  uint32_t fields;  // Field bits excused
  std::string_view reason;
};

std::span<const ExpectedDifference> ExpectedDifferences();

}  // namespace oracle
