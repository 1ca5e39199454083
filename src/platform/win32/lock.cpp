// HostLock on Windows: a critical section (the thread holding it may enter
// it again).
#include <windows.h>

#include <new>

#include "platform/lock.h"

namespace tlv {

namespace {
CRITICAL_SECTION* Native(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

HostLock::HostLock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof native_, "room for the critical section");
  InitializeCriticalSection(new (native_) CRITICAL_SECTION);
}

HostLock::~HostLock() { DeleteCriticalSection(Native(native_)); }

void HostLock::Lock() { EnterCriticalSection(Native(native_)); }
bool HostLock::TryLock() { return TryEnterCriticalSection(Native(native_)) != 0; }
void HostLock::Unlock() { LeaveCriticalSection(Native(native_)); }

}  // namespace tlv
