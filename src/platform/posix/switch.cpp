// The stand-ins of the two switch libraries on a POSIX host.
//
// Both open a port by its Windows name "COMn" (the driver asks for COM1 to
// COM9; any name up to COM255 opens for other callers).  The device behind it is the
// value of key "COMn" in section "Ports" of the settings file (TALVO.INI in
// the settings folder), /dev/ttyS<n-1> when there is none; the default is
// not written back.  A default that is the kernel's console or a terminal
// with a login on it (tty_use.h) is not opened: the open fails as for a
// missing device, and one line on standard error says why and how to name
// the line in [Ports] if the box really is on it.  A value "rfc2217://host:port" or "tcp://host:port"
// leads to a network port (network.cpp), held and checked like a device;
// the far end serves one client at a time.  The port is opened for exclusive use: an advisory
// lock on the device keeps a second process (and a second handle of this
// one) out, which then gets ERROR_ACCESS_DENIED, and TIOCEXCL keeps out
// programs that take no lock.  A lock that cannot be taken for any other
// reason fails the open.  The device is set up for low latency as
// PrepareDevice (device.h) says.
//
// A port that this process already holds open is answered with -1 and
// 0x20000001 ("in place") when the final flag is 0, and with the handle it
// holds when it is 1.  Before either answer the held descriptor is
// checked: when its device has gone (a hang-up, EIO), it is closed and the
// port is opened anew, giving a fresh handle or the open's own failure.  A
// lock that this very process holds through a descriptor no port of this
// load knows (an earlier load of the library was unloaded while its port
// was open) is taken over with that descriptor.
//
// The selector library has no switch to drive here: it checks that it was
// given a switch output ('0' to '4') and a mode ("INT" or "EXT") and opens
// the port like the relay library; other arguments are refused with
// 0x20000002, which the driver reports as an invalid setting.
//
// EnterStream/ExitStream take and release a lock that every process using
// the same settings folder sees: an flock() on the file "COMn.lock" beside
// the settings file, nested within one process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/posix/device.h"
#include "platform/posix/posix.h"
#include "platform/posix/tty_use.h"
#include "platform/profile/profile.h"

namespace tlv::posix {

namespace {

constexpr char kSettingsFileName[] = "TALVO.INI";
constexpr char kPortsSection[] = "Ports";

// The port the selector library opened last, for DvGetCommError.
Handle selector_handle = kInvalidHandle;

struct StreamLock {
  int port = 0;
  int fd = -1;
  int depth = 0;
};
constexpr int kMaxStreamLocks = 16;
StreamLock stream_locks[kMaxStreamLocks];

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (Upper(*a) != Upper(*b)) return false;
    if (*a == 0) return true;
  }
}

// A descriptor of this process other than except_fd, not among the ports
// registered now, that is open on the device at path and holds its lock:
// one that an earlier load of the library left open when it was unloaded
// without closing its port.  -1 when there is none.
int LeftoverLockHolder(const char* path, int except_fd) {
  struct stat want{};
  if (path == nullptr || stat(path, &want) != 0 || !S_ISCHR(want.st_mode)) return -1;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  const int own = dirfd(fds);
  int found = -1;
  while (const dirent* e = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0 || fd == own || fd == except_fd || fd > INT_MAX) continue;
    struct stat st{};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != want.st_rdev) continue;
    if (PortOf(static_cast<int>(fd)) != 0) continue;  // a port of this load
    if (flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) continue;  // not the lock's holder
    found = static_cast<int>(fd);
    break;
  }
  closedir(fds);
  return found;
}

// The refusals said in this process (device, console, login), so that a
// program that retries its login is told once.
struct Refusal {
  dev_t device;
  bool console;
  int login_pid;
};
constexpr int kMaxRefusalsSaid = 8;
Refusal refusals_said[kMaxRefusalsSaid];
int refusals_said_count = 0;

// Whether the default device at path is the kernel's console or has a
// login on it; then says so once and fails as a missing device would.
bool RefusedDefault(int port, const char* path) {
  struct stat st{};
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const DeviceRoots& roots = TheDeviceRoots();
  TerminalUse use;
  if (!TerminalInUse(roots.sys, roots.proc, major(st.st_rdev), minor(st.st_rdev), &use)) return false;
  const Refusal now = {st.st_rdev, use.console, use.login_pid};
  bool said = false;
  for (int i = 0; i < refusals_said_count; ++i) {
    const Refusal& r = refusals_said[i];
    said = said || (r.device == now.device && r.console == now.console && r.login_pid == now.login_pid);
  }
  if (!said) {
    if (refusals_said_count < kMaxRefusalsSaid) refusals_said[refusals_said_count++] = now;
    char what[160], settings[PATH_MAX];
    DescribeTerminalUse(use, what, sizeof what);
    if (!SettingsPath(kSettingsFileName, settings, sizeof settings))
      std::snprintf(settings, sizeof settings, "%s", kSettingsFileName);
    std::fprintf(stderr,
                 "tlv32225: COM%d is %s only by default (no key COM%d in [Ports]), and that is %s: not opened, "
                 "so that it stays as it is; if the box really is on this line, name it in [Ports] of %s: "
                 "COM%d=%s\n",
                 port, path, port, what, settings, port, path);
  }
  SetLastError(kErrorFileNotFound);
  return true;
}

Handle OpenPort(const char* name, uint32_t disposition, int final_flag) {
  const int port = ComNumber(name);
  if (port == 0) {
    SetLastError(kErrorFileNotFound);
    return kInvalidHandle;
  }
  if (disposition != kOpenExisting) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  const Handle held = HandleOfPort(port);
  if (held != kInvalidHandle) {
    if (!PortGone(held)) {
      // The check before a command is told that the port is in place; an
      // open that sets the port up anew gets the handle it holds, so that a
      // driver which forgot the handle without closing it (a restart of its
      // link does that) is never locked out of its own port.
      if (final_flag == 0) {
        SetLastError(kOpenPortInPlace);
        return kInvalidHandle;
      }
      return held;
    }
    // The device went away under the handle (the cable was pulled, the
    // emulator ended): let it go and open anew, so that a command while it
    // is gone fails as an open failure and the first one after it is back
    // gets a working handle.
    (void)CloseHandle(held);
  }
  char path[PATH_MAX];
  bool from_settings = false;
  DevicePath(port, path, sizeof path, &from_settings);
  if (IsNetworkUrl(path)) return OpenNetworkPort(path, port);
  if (!from_settings && RefusedDefault(port, path)) return kInvalidHandle;
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    fd = e == EBUSY ? LeftoverLockHolder(path, -1) : -1;  // held exclusively: by an earlier load?
    if (fd < 0) {
      // A device node without its hardware is a port that does not exist.
      if (e == ENXIO || e == ENODEV || e == EIO) SetLastError(kErrorFileNotFound);
      else SetLastErrno(e);
      return kInvalidHandle;
    }
  } else {
    int locked;
    while ((locked = TheDeviceCalls().flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int e = errno;
      const int leftover = e == EWOULDBLOCK || e == EAGAIN ? LeftoverLockHolder(path, fd) : -1;
      ::close(fd);
      fd = leftover;
      if (fd < 0) {
        if (e == EWOULDBLOCK || e == EAGAIN) SetLastError(kErrorAccessDenied);
        else SetLastErrno(e);  // no lock to be had: not used without one
        return kInvalidHandle;
      }
    }
  }
  PrepareDevice(fd);
  if (!AddPort(fd, port)) {
    ::close(fd);
    return kInvalidHandle;
  }
  return fd;
}

StreamLock* FindStreamLock(int port) {
  for (StreamLock& l : stream_locks)
    if (l.fd >= 0 && l.port == port) return &l;
  return nullptr;
}

}  // namespace

void DevicePath(int port, char* out, std::size_t size, bool* from_settings) {
  if (from_settings != nullptr) *from_settings = false;
  if (size == 0) return;
  char settings[PATH_MAX];
  char key[8];
  std::snprintf(key, sizeof key, "COM%d", port);
  out[0] = 0;
  if (SettingsPath(kSettingsFileName, settings, sizeof settings))
    (void)profile::GetString(kPortsSection, key, "", out, static_cast<uint32_t>(size), settings);
  if (out[0] == 0) std::snprintf(out, size, "%s/ttyS%d", TheDeviceRoots().dev, port - 1);
  else if (from_settings != nullptr) *from_settings = true;
}

int ComNumber(const char* name) {
  // Clearing bit 5 makes a lower-case letter upper-case; only 'c', 'o' and
  // 'm' and their capitals give these three.
  if (name == nullptr || (name[0] & 0xDF) != 'C' || (name[1] & 0xDF) != 'O' || (name[2] & 0xDF) != 'M') return 0;
  int n = 0;
  const char* p = name + 3;
  if (*p < '1' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > 255) return 0;
  }
  return *p == 0 ? n : 0;
}

Handle SwitchCreateFile(const char* name, uint32_t, uint32_t, void*, uint32_t disposition, uint32_t, Handle, char,
                        int final_flag) {
  return OpenPort(name, disposition, final_flag);
}

Handle DvSwitchCreateFile(const char* name, uint32_t, uint32_t, void*, uint32_t disposition, uint32_t, Handle,
                          char output, const char* mode, int final_flag) {
  if (output < '0' || output > '4' || mode == nullptr ||
      (!EqualsIgnoringCase(mode, "INT") && !EqualsIgnoringCase(mode, "EXT"))) {
    SetLastError(kOpenCodeFirst);  // 0x20000002: the switch settings are not usable
    return kInvalidHandle;
  }
  const Handle h = OpenPort(name, disposition, final_flag);
  if (h != kInvalidHandle) selector_handle = h;
  return h;
}

uint32_t DvGetCommError() {
  // The line error flags of the port the selector opened last; a port that
  // is no longer open reports an invalid mode.
  if (selector_handle == kInvalidHandle || PortOf(selector_handle) == 0) return kCeMode;
  uint32_t flags = 0;
  if (!ClearCommError(selector_handle, &flags, nullptr)) return kCeMode;
  return flags;
}

int EnterStream(const char* port_name) {
  const int port = ComNumber(port_name);
  if (port == 0) return 0;
  if (StreamLock* held = FindStreamLock(port)) {
    ++held->depth;
    return 1;
  }
  StreamLock* slot = nullptr;
  for (StreamLock& l : stream_locks)
    if (l.fd < 0) {
      slot = &l;
      break;
    }
  if (slot == nullptr) return 0;

  char settings[PATH_MAX];
  if (!SettingsPath(kSettingsFileName, settings, sizeof settings)) return 0;
  char* cut = std::strrchr(settings, '/');
  if (cut == nullptr) return 0;
  cut[1] = 0;
  char lock_path[PATH_MAX + 16];
  std::snprintf(lock_path, sizeof lock_path, "%sCOM%d.lock", settings, port);
  int fd = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(lock_path, O_RDONLY | O_CLOEXEC);  // another user's lock file
  if (fd < 0) return 0;
  for (uint32_t waited = 0;; waited += 10) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if ((errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) || waited >= kStreamLockWaitMs) {
      ::close(fd);
      return 0;
    }
    Sleep(10);
  }
  slot->port = port;
  slot->fd = fd;
  slot->depth = 1;
  return 1;
}

int ExitStream(const char* port_name) {
  StreamLock* held = FindStreamLock(ComNumber(port_name));
  if (held == nullptr) return 0;
  if (--held->depth == 0) {
    ::close(held->fd);  // releases the lock
    held->fd = -1;
    held->port = 0;
  }
  return 1;
}

}  // namespace tlv::posix
