// Reservations, barriers and traps.
#include "families.h"

namespace oracle {
void AddAtomicAndTrapFamilies(std::vector<Family>&) {}
}  // namespace oracle
