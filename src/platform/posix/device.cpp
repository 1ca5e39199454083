/*
 * Readies an opened serial device for use and tells whether it has gone. PrepareDevice claims the
 * terminal, asks its driver for low latency, then finds its sysfs name through the descriptor and
 * lowers the adapter's latency timer. No failure on that path is passed to the caller; a timer
 * that stays slow is reported on stderr. DeviceGone asks the descriptor without waiting. The
 * tables of calls and root folders live as long as the process and are handed out by reference, so
 * a changed entry stays changed.
 */
#include "platform/posix/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>


#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace tlv::posix {

namespace {

constexpr char kSysfs[] = "/sys";

// The devices whose slow latency timer was reported in this process.
constexpr int kMaxNoticed = 16;
dev_t noticed[kMaxNoticed];
int noticed_count = 0;

// Asks and records in one step: the first call for a device gives false, later ones true. With 16
// devices held, a further one is not recorded, so its notice comes again at each call.
bool Noticed(dev_t d) {
  for (int i = 0; i < noticed_count; ++i)
    if (noticed[i] == d) return true;
  if (noticed_count < kMaxNoticed) noticed[noticed_count++] = d;
  return false;
}

// The terminal's name in sysfs ("ttyUSB0") of the device at fd.
bool TtyName(int fd, char* out, std::size_t size) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  // readlink writes no terminating zero; the size less one above keeps room for it.
  path[n] = 0;
  const char* base = std::strrchr(path, '/');
  // snprintf returns the length it needed, so a name cut short counts as a failure and never names
  // another device.
  return std::snprintf(out, size, "%s", base != nullptr ? base + 1 : path) < static_cast<int>(size);
}

void LowLatency(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
  serial_struct s{};
  if (ioctl(fd, TIOCGSERIAL, &s) != 0) return;  // no such driver call here: carry on quietly
  if (s.flags & ASYNC_LOW_LATENCY) return;
  // Changed in the record just read, so the driver's other settings go back as they were.
  s.flags |= ASYNC_LOW_LATENCY;
  (void)ioctl(fd, TIOCSSERIAL, &s);
#else
  (void)fd;
#endif
}

int LineErrorCounts(int fd, void* counts) {
#if defined(__linux__) && defined(TIOCGICOUNT)
  return ioctl(fd, TIOCGICOUNT, counts);
#else
  (void)fd;
  (void)counts;
  // Fails as ioctl does on a device that lacks the call.
  errno = ENOTTY;
  return -1;
#endif
}

}  // namespace

DeviceCalls& TheDeviceCalls() {
  static DeviceCalls calls = {::flock, LineErrorCounts, ::tcsetattr};
  return calls;
}

DeviceRoots& TheDeviceRoots() {
  static DeviceRoots roots = {"/dev", "/sys", "/proc"};
  return roots;
}

void PrepareDevice(int fd) {
#if defined(TIOCEXCL)
  (void)ioctl(fd, TIOCEXCL);  // a device that is no terminal fails its line settings later
#endif
  LowLatency(fd);
  char name[NAME_MAX + 1];
  int ms = -1;
  struct stat st{};
  if (!TtyName(fd, name, sizeof name) || fstat(fd, &st) != 0) return;
  // Noticed comes last because it records: a device whose timer is fine must not take a place in
  // the table.
  if (TuneLatencyTimer(kSysfs, name, &ms) == LatencyTimer::kReadOnly && !Noticed(st.st_rdev)) {
    char line[640];
    LatencyNotice(name, ms, line, sizeof line);
    std::fprintf(stderr, "%s\n", line);
  }
}

// True can come with bytes still unread, as poll may report POLLIN beside POLLHUP; revents shows
// this. It is left unwritten when poll itself fails.
bool DeviceGone(int fd, short events, short* revents) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, 0) < 0)
    if (errno != EINTR) return true;
  if (revents != nullptr) *revents = p.revents;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
#if defined(__linux__)
  // Linux hangs up a terminal whose device goes (an unplugged adapter, a
  // pseudo-terminal's closed other side): poll() says so, and the check
  // before every command needs no second call.
  return false;
#else
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV);
#endif
}

// ms receives the value found before any change: "16" gives 16 and, once 1 is written, kSet; "1"
// gives kLow with no write. It stays -1 when nothing could be read.
LatencyTimer TuneLatencyTimer(const char* sysfs, const char* tty_name, int* ms) {
  if (ms != nullptr) *ms = -1;
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/class/tty/%s/device/latency_timer", sysfs, tty_name) >=
      static_cast<int>(sizeof path))
    return LatencyTimer::kNone;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LatencyTimer::kNone;
  char text[16] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return LatencyTimer::kNone;
  const int value = std::atoi(text);
  if (ms != nullptr) *ms = value;
  if (value <= 1) return LatencyTimer::kLow;
  const int w = ::open(path, O_WRONLY | O_CLOEXEC);
  if (w < 0) return LatencyTimer::kReadOnly;
  const bool written = ::write(w, "1\n", 2) == 2;
  ::close(w);
  // A refused write counts like a refused open: the timer keeps its old value.
  return written ? LatencyTimer::kSet : LatencyTimer::kReadOnly;
}

void LatencyNotice(const char* device, int ms, char* out, std::size_t size) {
  std::snprintf(out, size,
                "tlv32225: %s: the adapter's latency timer is %d ms and could not be set to 1 ms, so every reply "
                "of the box waits up to %d ms longer (contrib/udev/60-talvo.rules sets it)",
                device, ms, ms);
}

}  // namespace tlv::posix
