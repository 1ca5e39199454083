// The system timer at 1 ms resolution while a wait is under way, so that a
// Sleep(1) slice, and a wait's time-out, last about a millisecond.
// winmm.dll is loaded at the first wait (never while the library is being
// loaded), so that the DLL imports nothing beyond the system's core
// libraries; without it the slices are merely coarser.
#pragma once

#include <windows.h>

#include "platform/win32/clock.h"

namespace tlv::win32 {

class FineTimer {
 public:
  FineTimer() {
    Resolve();
    if (begin_ != nullptr) begin_(1);
  }
  ~FineTimer() {
    if (end_ != nullptr) end_(1);
  }
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;

 private:
  using PeriodFn = UINT(WINAPI*)(UINT);
  static PeriodFn Proc(HMODULE m, const char* name) {
    return reinterpret_cast<PeriodFn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  }
  static void Resolve() {
    if (tried_) return;
    tried_ = true;
    if (HMODULE m = LoadLibraryA("winmm.dll")) {
      begin_ = Proc(m, "timeBeginPeriod");
      end_ = Proc(m, "timeEndPeriod");
      if (begin_ == nullptr || end_ == nullptr) begin_ = end_ = nullptr;
    }
  }
  static inline bool tried_ = false;
  static inline PeriodFn begin_ = nullptr;
  static inline PeriodFn end_ = nullptr;
};

// Sleeps at least ms milliseconds of the tick counter, under a FineTimer.
inline void SleepMs(DWORD ms) {
  if (ms == 0) return;
  FineTimer timer;
  const DWORD start = TickCount();
  ::Sleep(ms);
  while (TickCount() - start < ms) ::Sleep(1);  // a sleep that ended early
}

}  // namespace tlv::win32
