// Loads and stores, update and byte-reversed forms, cache-block instructions.
#include "families.h"

namespace oracle {
void AddMemoryFamilies(std::vector<Family>&) {}
}  // namespace oracle
