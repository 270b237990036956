// Compares, record forms, CR logic and moves, conditional branches.
#include "families.h"

namespace oracle {
void AddConditionFamilies(std::vector<Family>&) {}
}  // namespace oracle
