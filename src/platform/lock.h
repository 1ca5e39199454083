// The host's lock for the exports: a mutual-exclusion lock that the thread
// holding it may take again (each Lock or successful TryLock is matched by
// one Unlock), with a try that never waits.  POSIX: a recursive pthread
// mutex (posix/lock.cpp); Windows: a critical section (win32/lock.cpp).
#pragma once

namespace tlv {

class HostLock {
 public:
  HostLock();
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

  void Lock();     // waits, blocked in the system, until this thread holds it
  bool TryLock();  // takes it when free or held by this thread; never waits
  void Unlock();

 private:
  // The system's lock object, built in place (a pthread_mutex_t, a
  // CRITICAL_SECTION); both are smaller than this on every supported host.
  alignas(16) unsigned char native_[64];
};

}  // namespace tlv
