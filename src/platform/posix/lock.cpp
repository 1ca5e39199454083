// HostLock on POSIX: a recursive pthread mutex.
#include <pthread.h>

#include <new>

#include "platform/lock.h"

namespace tlv {

namespace {
pthread_mutex_t* Native(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }
}  // namespace

// Builds the mutex inside native_, so no memory is allocated for it here; the asserts stop the
// build on a host where it would not fit.
HostLock::HostLock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof native_, "room for the mutex");
  static_assert(alignof(pthread_mutex_t) <= 16, "alignment of the mutex");
  pthread_mutexattr_t attr;
  (void)pthread_mutexattr_init(&attr);
  (void)pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  (void)pthread_mutex_init(new (native_) pthread_mutex_t, &attr);
  (void)pthread_mutexattr_destroy(&attr);
}

// The mutex must not be held by a thread at this point.
HostLock::~HostLock() { (void)pthread_mutex_destroy(Native(native_)); }

void HostLock::Lock() { (void)pthread_mutex_lock(Native(native_)); }
// A mutex held by another thread gives a nonzero result at once; the holder's own retry succeeds
// and needs its own Unlock.
bool HostLock::TryLock() { return pthread_mutex_trylock(Native(native_)) == 0; }
void HostLock::Unlock() { (void)pthread_mutex_unlock(Native(native_)); }

}  // namespace tlv
