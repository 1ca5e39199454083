// Windows: the waiting line on a console (POSIX: progress.cpp).  The tool
// chain's C++ library has no std::thread, so the line is drawn by a thread
// of the Windows API that sleeps on a condition variable between redraws.
// A console without escape sequences is assumed: the line is overwritten
// and erased with a carriage return and blanks.
#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "progress.h"

namespace talvo_tool {
namespace {

using Clock = std::chrono::steady_clock;

// A line appears only once a wait has lasted this long, so that quick
// answers do not flicker.
constexpr auto kShowAfter = std::chrono::milliseconds(150);
constexpr DWORD kRefreshMs = 100;

struct State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  HANDLE err = INVALID_HANDLE_VALUE;
  bool allowed = false;
  bool busy = false;  // a wait is in progress
  size_t shown = 0;   // characters of the line on the screen (0: none)
  std::string what;
  unsigned limit_ms = 0;
  Clock::time_point start;
  bool started = false;
};

State& S() {
  static State* s = new State;  // lives for the whole process, as the thread does
  return *s;
}

void Put(State& s, const std::string& text) {
  DWORD written = 0;
  WriteFile(s.err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Draw(State& s) {
  const double passed = std::chrono::duration<double>(Clock::now() - s.start).count();
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%s ... %.1f s of at most %.1f s", s.what.c_str(), passed,
                              s.limit_ms / 1000.0);
  if (n <= 0) return;
  const size_t made = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  std::string text(1, '\r');
  text.append(line, made);
  const size_t length = made;
  if (length < s.shown) text.append(s.shown - length, ' ');  // blank out the rest of a longer line
  Put(s, text);
  s.shown = length > s.shown ? length : s.shown;
}

void Erase(State& s) {
  if (s.shown == 0) return;
  std::string text(1, '\r');
  text.append(s.shown, ' ');
  text.push_back('\r');
  Put(s, text);
  s.shown = 0;
}

// The milliseconds from now to `until`, at least 1 (0 would not sleep).
DWORD MsUntil(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 1 ? 1 : static_cast<DWORD>(left);
}

DWORD WINAPI Worker(LPVOID) {
  State& s = S();
  AcquireSRWLockExclusive(&s.lock);
  for (;;) {
    while (!s.busy) SleepConditionVariableSRW(&s.cv, &s.lock, INFINITE, 0);
    const auto first = s.start + kShowAfter;
    while (s.busy && Clock::now() < first) SleepConditionVariableSRW(&s.cv, &s.lock, MsUntil(first), 0);
    while (s.busy) {
      Draw(s);
      SleepConditionVariableSRW(&s.cv, &s.lock, kRefreshMs, 0);
    }
  }
}

}  // namespace

void Progress::Configure(bool allowed) {
  State& s = S();
  AcquireSRWLockExclusive(&s.lock);
  s.err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Only a console has a mode; a file or a pipe gets no waiting line.
  s.allowed = allowed && s.err != INVALID_HANDLE_VALUE && s.err != nullptr && GetConsoleMode(s.err, &mode) != 0;
  ReleaseSRWLockExclusive(&s.lock);
}

bool Progress::Active() {
  State& s = S();
  AcquireSRWLockShared(&s.lock);
  const bool allowed = s.allowed;
  ReleaseSRWLockShared(&s.lock);
  return allowed;
}

Progress::Scope::Scope(const std::string& what, unsigned limit_ms) {
  State& s = S();
  AcquireSRWLockExclusive(&s.lock);
  if (s.allowed && limit_ms != 0) {
    if (!s.started) {
      const HANDLE thread = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
      if (thread != nullptr) {
        CloseHandle(thread);  // it runs until the process ends
        s.started = true;
      }
    }
    if (s.started) {
      s.what = what;
      s.limit_ms = limit_ms;
      s.start = Clock::now();
      s.busy = true;
      on_ = true;
      WakeAllConditionVariable(&s.cv);
    }
  }
  ReleaseSRWLockExclusive(&s.lock);
}

Progress::Scope::~Scope() {
  if (!on_) return;
  State& s = S();
  AcquireSRWLockExclusive(&s.lock);
  s.busy = false;
  Erase(s);
  WakeAllConditionVariable(&s.cv);
  ReleaseSRWLockExclusive(&s.lock);
}

}  // namespace talvo_tool
#endif  // _WIN32
