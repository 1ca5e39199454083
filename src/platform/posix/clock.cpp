// The POSIX host's one clock: CLOCK_MONOTONIC, read here and nowhere else
// in the host.  The tick counter, the waits' deadlines and the capture's
// times are all readings of it, so they never disagree.
#include <time.h>

#include <cerrno>

#include "platform/posix/posix.h"

namespace tlv::posix {

uint64_t MonotonicNs() {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t MonotonicUs() { return MonotonicNs() / 1000u; }

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicNs() / 1'000'000u); }

void SleepUntilNs(uint64_t deadline_ns) {
  const timespec ts{static_cast<time_t>(deadline_ns / 1'000'000'000u),
                    static_cast<long>(deadline_ns % 1'000'000'000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace tlv::posix
