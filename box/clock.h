// The emulator's clock: microseconds of the monotonic clock, for the wire
// times of its answers and the delays it plays back.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace talvo_box {

inline uint64_t MonotonicUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// The wall clock now, UTC, as "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (the form of a
// capture's start record).
inline std::string WallClockText() {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm utc{};
#ifdef _WIN32
  if (const std::tm* g = std::gmtime(&secs)) utc = *g;  // the C runtime's is per thread there
#else
  gmtime_r(&secs, &utc);
#endif
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(us % 1000000));
  return b;
}

}  // namespace talvo_box
