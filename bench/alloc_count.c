/* Heap allocations per transaction of the library over a real terminal:
 * bench_allocs [CALLS], against the box of the settings file in use (with
 * or without TALVO_CAPTURE).  This program defines malloc and its kin
 * itself, so that every allocation of the process (the library's, the C++
 * runtime's) comes here and is counted before it goes on to the C
 * library's allocator.  Prints allocs_per_call (short commands, after the
 * first call that follows the login), allocs_login (those of the login) and
 * allocs_ok. */
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include "talvo.h"

extern void* __libc_malloc(size_t n);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t n);
extern void* __libc_memalign(size_t alignment, size_t n);

static atomic_ulong allocations;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? atoi(argv[1]) : 200;
  const unsigned long at_start = atomic_load(&allocations);
  if (calls <= 0 || !Login(1)) {
    fprintf(stderr, "bench_allocs: Login failed with error %d\n", GetLastTalvoError());
    return 1;
  }
  /* The login reads the settings file into strings: proof that the
   * library's allocations are seen here. */
  const unsigned long login = atomic_load(&allocations) - at_start;
  int status = 0, ok = 1;
  /* The first call after the login (and the capture's start, which
   * allocates its buffer once) is not counted. */
  ok &= GetSystemStatus(&status);
  ok &= SetOutputVoltage(200);
  const unsigned long before = atomic_load(&allocations);
  for (int i = 0; i < calls; ++i) {
    ok &= GetSystemStatus(&status);
    ok &= SetOutputVoltage(200 + i % 50);
  }
  const unsigned long counted = atomic_load(&allocations) - before;
  Logout();
  printf("allocs_per_call=%.3f\nallocs_calls=%d\nallocs_login=%lu\nallocs_ok=%d\n", (double)counted / (2.0 * calls),
         2 * calls, login, ok);
  return ok ? 0 : 1;
}
