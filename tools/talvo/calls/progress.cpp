// POSIX: the waiting line on a terminal (Windows: progress_win32.cpp).
#ifndef _WIN32
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace talvo_tool {
namespace {

using Clock = std::chrono::steady_clock;

// A line appears only once a wait has lasted this long, so that quick
// answers do not flicker.
constexpr auto kShowAfter = std::chrono::milliseconds(150);
constexpr auto kRefresh = std::chrono::milliseconds(100);

struct State {
  std::mutex m;
  std::condition_variable cv;
  bool allowed = false;
  bool busy = false;  // a wait is in progress
  bool shown = false; // the line is on the screen
  std::string what;
  unsigned limit_ms = 0;
  Clock::time_point start;
  std::thread worker;
  bool started = false;
};

State& S() {
  static State* s = new State;  // lives for the whole process; the worker is detached
  return *s;
}

void Draw(State& s) {
  const double passed = std::chrono::duration<double>(Clock::now() - s.start).count();
  char line[256];
  std::snprintf(line, sizeof line, "\r\033[K%s ... %.1f s of at most %.1f s", s.what.c_str(), passed,
                s.limit_ms / 1000.0);
  (void)!write(STDERR_FILENO, line, std::char_traits<char>::length(line));
  s.shown = true;
}

void Erase(State& s) {
  if (!s.shown) return;
  static const char clear[] = "\r\033[K";
  (void)!write(STDERR_FILENO, clear, sizeof clear - 1);
  s.shown = false;
}

void Worker() {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.m);
  for (;;) {
    s.cv.wait(lock, [&] { return s.busy; });
    const auto first = s.start + kShowAfter;
    while (s.busy && Clock::now() < first) s.cv.wait_until(lock, first);
    while (s.busy) {
      Draw(s);
      s.cv.wait_for(lock, kRefresh);
    }
  }
}

}  // namespace

void Progress::Configure(bool allowed) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.allowed = allowed && isatty(STDERR_FILENO);
}

bool Progress::Active() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  return s.allowed;
}

Progress::Scope::Scope(const std::string& what, unsigned limit_ms) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.allowed || limit_ms == 0) return;
  if (!s.started) {
    s.worker = std::thread(Worker);
    s.worker.detach();
    s.started = true;
  }
  s.what = what;
  s.limit_ms = limit_ms;
  s.start = Clock::now();
  s.busy = true;
  on_ = true;
  s.cv.notify_all();
}

Progress::Scope::~Scope() {
  if (!on_) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.m);
  s.busy = false;
  Erase(s);
  s.cv.notify_all();
}

}  // namespace talvo_tool
#endif  // _WIN32
