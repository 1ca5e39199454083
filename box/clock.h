// The emulator's clock: microseconds of the monotonic clock, for the wire
// times of its answers and the delays it plays back.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvo_box {

inline uint64_t MonotonicUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace talvo_box
