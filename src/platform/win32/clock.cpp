// The Windows host's one clock (clock.h).
#include "platform/win32/clock.h"

#include <windows.h>

namespace tlv::win32 {

uint64_t MonotonicUs() {
  // The frequency is fixed at system start, so one reading serves.
  static const LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  const uint64_t ticks = static_cast<uint64_t>(c.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
  // Whole seconds and the rest are scaled apart, since ticks * 1'000'000 could overflow 64 bits:
  // at 10 MHz, 25'000'000 ticks give 2'000'000 + 500'000.
  return ticks / f * 1'000'000u + ticks % f * 1'000'000u / f;
}

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicUs() / 1000u); }

}  // namespace tlv::win32
