#include "ports.h"

#include <cstdint>
#include <cstdio>

namespace tlvswitch {

namespace {

Registry local_registry;  // when the shared block cannot be made
Registry* registry = nullptr;
HANDLE registry_lock = nullptr;

Registry* TheRegistry() {
  if (registry != nullptr) return registry;
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Registry), kRegistryName);
  if (mapping != nullptr) registry = static_cast<Registry*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (registry == nullptr) registry = &local_registry;  // the mapping stays open for the process's life
  char lock_name[64];
  std::snprintf(lock_name, sizeof lock_name, "%s.lock", kRegistryName);
  registry_lock = CreateMutexA(nullptr, FALSE, lock_name);
  return registry;
}

// Holds the registry's lock for one open; keeps the thread's last error.
class Locked {
 public:
  Locked() : held_(registry_lock != nullptr && WaitForSingleObject(registry_lock, 5000) != WAIT_TIMEOUT) {}
  ~Locked() {
    const DWORD e = GetLastError();
    if (held_) ReleaseMutex(registry_lock);
    SetLastError(e);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  bool held_;
};

HANDLE FromValue(DWORD v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }
DWORD ToValue(HANDLE h) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(h)); }

bool StartTime(HANDLE process, FILETIME* started) {
  FILETIME exited, kernel, user;
  return GetProcessTimes(process, started, &exited, &kernel, &user) != 0;
}

// This process's start time, asked once: it cannot change, and the check
// before every command compares it.
bool OwnStartTime(FILETIME* started) {
  static FILETIME mine{};
  static int known = 0;  // 1: read, -1: unknowable
  if (known == 0) known = StartTime(GetCurrentProcess(), &mine) ? 1 : -1;
  if (known < 0) return false;
  *started = mine;
  return true;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// A handle that is open and names a character device.  The type query
// fails on a handle that is not open, so it answers both; it is answered
// in the process for an open device handle (a handle query would go to
// the system).
bool IsDeviceHandle(HANDLE h) { return GetFileType(h) == FILE_TYPE_CHAR; }

// Whether the device behind a character device handle of this process
// still answers.  A console is a character device too (a closed port's
// handle value may have been given to one): it is no dead port, and is
// never closed here.
enum class Line { kAlive, kDead, kNotAPort };
Line LineOfDevice(HANDLE h) {
  DWORD errors = 0;
  if (ClearCommError(h, &errors, nullptr)) return Line::kAlive;
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) ? Line::kNotAPort : Line::kDead;
}

enum class Who { kNobody, kThisProcess, kOtherProcess };

// Whether a record is this process's own, with its handle still open on a
// character device.
bool OwnOpenRecord(const Holder& rec) {
  FILETIME mine{};
  return rec.pid == GetCurrentProcessId() && OwnStartTime(&mine) && SameTime(mine, rec.started) &&
         IsDeviceHandle(FromValue(rec.handle));
}

Who HolderOf(const Registry& r, int port) {
  const Holder& rec = r.port[port];
  if (rec.pid == 0) return Who::kNobody;
  const HANDLE h = FromValue(rec.handle);
  if (rec.pid == GetCurrentProcessId()) return OwnOpenRecord(rec) ? Who::kThisProcess : Who::kNobody;
  const HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, FALSE, rec.pid);
  if (process == nullptr) return Who::kNobody;
  Who who = Who::kNobody;
  DWORD exit_code = 0;
  FILETIME started{};
  if (GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE && StartTime(process, &started) &&
      SameTime(started, rec.started)) {
    HANDLE copy = nullptr;
    if (DuplicateHandle(process, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      if (IsDeviceHandle(copy)) who = Who::kOtherProcess;
      CloseHandle(copy);
    }
  }
  CloseHandle(process);
  return who;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int ComNumber(const char* name) {
  if (name == nullptr || Upper(name[0]) != 'C' || Upper(name[1]) != 'O' || Upper(name[2]) != 'M') return 0;
  const char* p = name + 3;
  if (*p < '1' || *p > '9') return 0;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > kMaxPort) return 0;
  }
  return *p == 0 ? n : 0;
}

HANDLE OpenPort(const char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                DWORD flags, HANDLE template_file, int final_flag) {
  const int port = ComNumber(name);
  if (port == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Registry& r = *TheRegistry();
  // The check before a command, of a port this process holds on a device
  // that still answers: only this process's own record is read, and no
  // other process writes a record whose holder and handle are alive, so
  // the answer needs no lock.  Every other case takes the lock and reads
  // the record again.
  if (final_flag == 0) {
    const Holder rec = r.port[port];
    if (OwnOpenRecord(rec) && LineOfDevice(FromValue(rec.handle)) == Line::kAlive) {
      SetLastError(kPortInPlace);
      return INVALID_HANDLE_VALUE;
    }
  }
  Locked lock;
  switch (HolderOf(r, port)) {
    case Who::kThisProcess: {
      const HANDLE held = FromValue(r.port[port].handle);
      const Line line = LineOfDevice(held);
      if (line == Line::kAlive) {
        // The check before a command is told that the port is in place; an
        // open that sets the port up anew gets the handle this process
        // holds, so that a driver which forgot it without closing it (a
        // restart of its link does that) is never locked out of its port.
        if (final_flag == 0) {
          SetLastError(kPortInPlace);
          return INVALID_HANDLE_VALUE;
        }
        return held;
      }
      // The device went away under the handle: let it go and open anew, so
      // that a command while it is gone fails as an open failure and the
      // first one after it is back gets a working handle.
      if (line == Line::kDead) CloseHandle(held);
      r.port[port] = Holder{};
      break;
    }
    case Who::kOtherProcess:
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    case Who::kNobody: break;
  }
  char device[16];
  std::snprintf(device, sizeof device, "\\\\.\\COM%d", port);
  const HANDLE h = CreateFileA(device, access, share, security, disposition, flags, template_file);
  if (h == INVALID_HANDLE_VALUE) return h;
  Holder rec{};
  rec.pid = GetCurrentProcessId();
  rec.handle = ToValue(h);
  if (!OwnStartTime(&rec.started)) rec.pid = 0;  // unknowable: keep no record
  r.port[port] = rec;
  return h;
}

bool HeldByThisProcess(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const Registry& r = *TheRegistry();
  Locked lock;
  for (int port = 1; port <= kMaxPort; ++port)
    if (r.port[port].pid == GetCurrentProcessId() && FromValue(r.port[port].handle) == h)
      return HolderOf(r, port) == Who::kThisProcess;
  return false;
}

}  // namespace tlvswitch
