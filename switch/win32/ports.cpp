#include "ports.h"

#include <cstdint>
#include <cstdio>

namespace tlvswitch {

namespace {

constexpr int kMaxPort = 255;

struct Registry {
  DWORD pid[kMaxPort + 1];
  DWORD handle[kMaxPort + 1];
};

Registry local_registry;  // when the shared block cannot be made
Registry* registry = nullptr;
HANDLE registry_lock = nullptr;

Registry* TheRegistry() {
  if (registry != nullptr) return registry;
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Registry),
                                      "tlv32225.switch.ports");
  if (mapping != nullptr) registry = static_cast<Registry*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (registry == nullptr) registry = &local_registry;  // the mapping stays open for the process's life
  registry_lock = CreateMutexA(nullptr, FALSE, "tlv32225.switch.ports.lock");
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

bool IsDeviceHandle(HANDLE h) {
  DWORD info = 0;
  return GetHandleInformation(h, &info) && GetFileType(h) == FILE_TYPE_CHAR;
}

enum class Holder { kNobody, kThisProcess, kOtherProcess };

Holder HolderOf(const Registry& r, int port) {
  const DWORD pid = r.pid[port];
  if (pid == 0) return Holder::kNobody;
  const HANDLE h = FromValue(r.handle[port]);
  if (pid == GetCurrentProcessId()) return IsDeviceHandle(h) ? Holder::kThisProcess : Holder::kNobody;
  const HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process == nullptr) return Holder::kNobody;
  Holder holder = Holder::kNobody;
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE) {
    HANDLE copy = nullptr;
    if (DuplicateHandle(process, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      if (IsDeviceHandle(copy)) holder = Holder::kOtherProcess;
      CloseHandle(copy);
    }
  }
  CloseHandle(process);
  return holder;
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
  Locked lock;
  switch (HolderOf(r, port)) {
    case Holder::kThisProcess:
      // The check before a command is told that the port is in place; an
      // open that sets the port up anew gets the handle this process holds,
      // so that a driver which forgot it without closing it (a restart of
      // its link does that) is never locked out of its own port.
      if (final_flag == 0) {
        SetLastError(kPortInPlace);
        return INVALID_HANDLE_VALUE;
      }
      return FromValue(r.handle[port]);
    case Holder::kOtherProcess:
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    case Holder::kNobody: break;
  }
  char device[16];
  std::snprintf(device, sizeof device, "\\\\.\\COM%d", port);
  const HANDLE h = CreateFileA(device, access, share, security, disposition, flags, template_file);
  if (h == INVALID_HANDLE_VALUE) return h;
  r.pid[port] = GetCurrentProcessId();
  r.handle[port] = ToValue(h);
  return h;
}

bool HeldByThisProcess(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const Registry& r = *TheRegistry();
  Locked lock;
  for (int port = 1; port <= kMaxPort; ++port)
    if (r.pid[port] == GetCurrentProcessId() && FromValue(r.handle[port]) == h)
      return HolderOf(r, port) == Holder::kThisProcess;
  return false;
}

}  // namespace tlvswitch
