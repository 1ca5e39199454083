/* Time per call of a short command (GetSystemStatus) from C, against the
 * box of the settings file in use: bench_call [CALLS].  Prints the mean in
 * microseconds; python/bench_ratio.py sets it beside the same call from
 * Python. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "talvo.h"

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? atoi(argv[1]) : 500;
  if (!Login(1)) {
    const int code = GetLastTalvoError();
    fprintf(stderr, "bench_call: Login failed with error %d: %s\n", code, GetErrorString(code));
    return 1;
  }
  int status = 0;
  GetSystemStatus(&status); /* the first call after the login is not counted */
  const double start = Now();
  for (int i = 0; i < calls; ++i) {
    if (!GetSystemStatus(&status)) {
      const int code = GetLastTalvoError();
      fprintf(stderr, "bench_call: GetSystemStatus failed with error %d: %s\n", code, GetErrorString(code));
      Logout();
      return 1;
    }
  }
  const double per_call = (Now() - start) / calls;
  Logout();
  printf("%.1f\n", per_call * 1e6);
  return 0;
}
