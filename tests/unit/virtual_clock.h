// The virtual clock of the unit tests and fuzz targets: behind the clock
// seam it stands still until something sleeps (or a poll times out in
// vain), then moves on by exactly that much, at once.
#pragma once

#include <ctime>

namespace VirtualClock {

// Puts the virtual clock behind the seam, at t.
void Install(time_t t);
// Now is exactly t; the monotonic clock keeps counting from where it is.
void Set(time_t t);
// Microseconds slept (and waited in vain) since Install.
long long SleptUs();

}  // namespace VirtualClock
