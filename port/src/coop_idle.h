// Shared idle (see coop_idle.cpp).
#pragma once

namespace aerolith::coop {

// P1's idle time combined with P2's: the smaller of the two when P1's is finite and not negative and P2's finite
// and not below -0.001 (P2's then counts from 0); else P1's unchanged.
double CombineIdleTimes(double primary, double secondary);

}  // namespace aerolith::coop
