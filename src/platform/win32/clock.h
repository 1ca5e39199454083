// The Windows host's one clock: the performance counter, read in clock.cpp
// and nowhere else in the host.  The tick counter, the waits and the
// capture's times are all readings of it, so they never disagree, and a
// wait measures its time in whole milliseconds rather than in the system
// timer's ticks.
#pragma once

#include <cstdint>

namespace tlv::win32 {

// Microseconds on a clock that never goes back.
uint64_t MonotonicUs();
// Milliseconds of the same clock, wrapping at 2^32.
uint32_t TickCount();

}  // namespace tlv::win32
