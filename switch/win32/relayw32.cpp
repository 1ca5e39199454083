// relayw32.dll, the stand-in of the relay switch library: opens a port
// without a switch (the output character is not used here) and serves the
// two stream locks, a named mutex per port that every process sees.
#include <cstdio>

#include "ports.h"

namespace {

struct StreamLock {
  int port = 0;
  HANDLE mutex = nullptr;
  int depth = 0;
};
StreamLock stream_locks[16];

StreamLock* Find(int port) {
  for (StreamLock& l : stream_locks)
    if (l.mutex != nullptr && l.port == port) return &l;
  return nullptr;
}

}  // namespace

extern "C" {

HANDLE WINAPI SwitchCreateFile(const char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE template_file, char /*output*/,
                               int final_flag) {
  return tlvswitch::OpenPort(name, access, share, security, disposition, flags, template_file, final_flag);
}

// Takes the port's stream lock, waiting up to 2 s for another holder;
// nests within the thread that holds it.  1 when taken, 0 otherwise.
int WINAPI EnterStream(const char* name) {
  const int port = tlvswitch::ComNumber(name);
  if (port == 0) return 0;
  StreamLock* l = Find(port);
  if (l == nullptr) {
    for (StreamLock& free_lock : stream_locks)
      if (free_lock.mutex == nullptr) {
        l = &free_lock;
        break;
      }
    if (l == nullptr) return 0;
    char mutex_name[40];
    std::snprintf(mutex_name, sizeof mutex_name, "tlv32225.stream.COM%d", port);
    l->mutex = CreateMutexA(nullptr, FALSE, mutex_name);
    if (l->mutex == nullptr) return 0;
    l->port = port;
    l->depth = 0;
  }
  const DWORD w = WaitForSingleObject(l->mutex, 2000);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    if (l->depth == 0) {
      CloseHandle(l->mutex);
      l->mutex = nullptr;
    }
    return 0;
  }
  ++l->depth;
  return 1;
}

// Releases one level of the port's stream lock.  1 when released, 0 when
// this process did not hold it.
int WINAPI ExitStream(const char* name) {
  StreamLock* l = Find(tlvswitch::ComNumber(name));
  if (l == nullptr || l->depth == 0 || !ReleaseMutex(l->mutex)) return 0;
  if (--l->depth == 0) {
    CloseHandle(l->mutex);
    l->mutex = nullptr;
  }
  return 1;
}

}  // extern "C"
