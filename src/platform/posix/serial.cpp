// Ports with the results of the Windows serial calls, and the serial
// back-end on termios.
//
// A port handle is a file descriptor, registered in a small table when a
// switch library opens it, with the back-end that serves it (backend.h):
// the terminal of a serial device (here) or a network connection
// (network.cpp).  The Windows rules - time-outs, a write's wire time at the
// rate set, results and last errors - are kept here, above the back-ends.
// A handle that is not in the table is invalid for every call here.
//
// A serial device:  The descriptor is non-blocking and the
// terminal runs raw with VMIN = VTIME = 0, so a read never waits unless the
// time-outs ask for it.  A device that has gone away (a hung-up terminal, an
// unplugged adapter, a pseudo-terminal whose other end closed) is seen by
// poll() as POLLHUP/POLLERR or by the calls as EIO/ENXIO/ENODEV, and every
// call on it fails at once with ERROR_GEN_FAILURE ("a device attached to
// the system is not functioning") - once the bytes that came before the
// hang-up have been read.
//
// The terminal's settings as they were when the port was opened are put
// back when it closes, as terminal programs do on exit: a line that is
// used for something else between sessions (a console, a modem) is not
// left raw at the box's rate.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/backend.h"
#include "platform/posix/device.h"
#include "platform/posix/posix.h"

#if defined(__linux__)
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

namespace tlv::posix {

namespace {

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

struct PortEntry {
  int fd = -1;
  int port = 0;  // COM number
  const Backend* backend = nullptr;
  void* state = nullptr;  // the back-end's own, per port
  CommTimeouts timeouts = kNoWaitTimeouts;
  uint32_t rate = 0;  // line rate in baud, for the wire time of a write (0: unknown)
  bool found_valid = false;
  termios found = {};  // a terminal's settings at the open, put back at the close
  // Whether the driver has an output queue to ask about: a pseudo-terminal
  // hands what is written to its other side at once and always tells 0.
  bool output_queued = true;
  // The last wait for input on a terminal ended with bytes queued, and
  // nothing has been read or dropped since.
  bool input_seen = false;
  // Looks at the port: its input queue found empty (by a poll with no
  // wait, or by a read that took less than it asked for) and room found to
  // write, each with the time it was taken.  A query that follows within
  // kLookFreshNs takes the look's answer instead of asking the terminal
  // again.  That answer is what the terminal said at the look's time; a
  // byte that came since is seen by the next look, as it would be had it
  // come just after a new one.  The input look serves until a read or a
  // wait (which change what is queued, or take time); the room look serves
  // the one write after it.
  bool quiet_seen = false;
  uint64_t quiet_ns = 0;
  bool room_seen = false;
  uint64_t room_ns = 0;
  // Bytes read from the terminal and not yet handed to a read: a read asks
  // the terminal for as many as this holds, so that one system call both
  // takes a reply's bytes as they come and tells that nothing more is
  // queued.  They count as queued input for every call here.
  uint8_t ahead[64] = {};
  uint8_t ahead_at = 0, ahead_end = 0;
#if defined(__linux__) && defined(TIOCGICOUNT)
  bool counts_valid = false;
  bool counts_kept = true;  // false: the driver keeps no counts (a pseudo-terminal)
  serial_icounter_struct counts = {};
#endif
};

// How long a look at a port stands in for a new one.  The queries that
// take a look follow it within microseconds (the check before a command,
// the settling of the line, the frame's write and the queue query after
// it; a reply's read and the query or read after it); the bound keeps a
// look from serving a query that comes later than that, in another call.
constexpr uint64_t kLookFreshNs = 100000u;

bool QuietFresh(const PortEntry* e) { return e->quiet_seen && MonotonicNs() - e->quiet_ns < kLookFreshNs; }

void NoteQuiet(PortEntry* e, uint64_t now) {
  e->quiet_seen = true;
  e->quiet_ns = now;
}

// Takes the room look when it is fresh at `now`; it serves once.
bool TakeRoom(PortEntry* e, uint64_t now) {
  const bool fresh = e->room_seen && now - e->room_ns < kLookFreshNs;
  e->room_seen = false;
  return fresh;
}

void ForgetLooks(PortEntry* e) {
  e->quiet_seen = false;
  e->room_seen = false;
}

uint32_t Ahead(const PortEntry* e) { return static_cast<uint32_t>(e->ahead_end - e->ahead_at); }

// Hands up to n bytes read ahead to a read; returns how many.
uint32_t TakeAhead(PortEntry* e, uint8_t* out, uint32_t n) {
  uint32_t k = Ahead(e);
  if (k > n) k = n;
  std::memcpy(out, e->ahead + e->ahead_at, k);
  e->ahead_at = static_cast<uint8_t>(e->ahead_at + k);
  if (e->ahead_at == e->ahead_end) e->ahead_at = e->ahead_end = 0;
  return k;
}

// A read of fewer bytes than the buffer holds: the terminal is asked for a
// full buffer and the rest is kept for the next reads; fewer bytes than
// asked for is a look that found nothing more queued.  What read() gave
// (the bytes handed to out, at most n, when it gave some).
ssize_t ReadIntoAhead(PortEntry* e, uint8_t* out, uint32_t n) {
  const ssize_t r = ::read(e->fd, e->ahead, sizeof e->ahead);
  if (r <= 0) return r;
  if (static_cast<size_t>(r) < sizeof e->ahead) NoteQuiet(e, MonotonicNs());
  e->ahead_at = 0;
  e->ahead_end = static_cast<uint8_t>(r);
  return static_cast<ssize_t>(TakeAhead(e, out, n));
}

constexpr int kMaxPorts = 16;
PortEntry ports[kMaxPorts];

// The entry found last: a driver works on one port call after call, and
// every call starts by finding its entry.
PortEntry* last_found = nullptr;

PortEntry* Find(Handle h) {
  if (h < 0 || h > 0x7FFFFFFF) return nullptr;
  const int fd = static_cast<int>(h);
  if (last_found != nullptr && last_found->fd == fd) return last_found;
  for (PortEntry& e : ports)
    if (e.fd >= 0 && e.fd == fd) {
      last_found = &e;
      return &e;
    }
  return nullptr;
}

PortEntry* FindOrFail(Handle h) {
  PortEntry* e = Find(h);
  if (e == nullptr) SetLastError(kErrorInvalidHandle);
  return e;
}

// Waits up to timeout_ms (-1: no limit) for events on fd.  Returns 1 when
// they are there, 0 on time-out, -1 with the last error set when the device
// is gone or poll failed.  Input that came before a hang-up still counts as
// there.
int Wait(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = poll(&p, 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      SetLastErrno(errno);
      return -1;
    }
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) {
      SetLastError(kErrorInvalidHandle);
      return -1;
    }
    if (p.revents & (POLLHUP | POLLERR)) {
      // A hung-up terminal polls readable too, but has nothing queued (its
      // queue query fails).
      int queued = 0;
      if (!(events & POLLIN) || ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) {
        SetLastError(kErrorGenFailure);
        return -1;
      }
    }
    return 1;
  }
}

constexpr uint64_t kNsPerMs = 1000000u;

// The time ms milliseconds after from_ns, in nanoseconds; a time-out too
// long to count in nanoseconds (centuries) is taken as never.
uint64_t NsAfter(uint64_t from_ns, uint64_t ms) {
  constexpr uint64_t kNever = UINT64_MAX / 2;
  return ms >= (kNever - from_ns) / kNsPerMs ? kNever : from_ns + ms * kNsPerMs;
}

// Whole milliseconds left until deadline_ns, rounded up and clamped to what
// poll() takes.  Deadlines are kept in nanoseconds: with whole milliseconds,
// a wait that a byte ends early and that then waits for the rest could end
// up to a millisecond before its time.
int Remaining(uint64_t deadline_ns) {
  const uint64_t now = MonotonicNs();
  if (now >= deadline_ns) return 0;
  const uint64_t left = (deadline_ns - now + kNsPerMs - 1) / kNsPerMs;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

const struct {
  uint32_t rate;
  speed_t speed;
} kSpeeds[] = {{110, B110},     {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},
               {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},   {57600, B57600},
               {115200, B115200}, {230400, B230400}};

bool SpeedOf(uint32_t rate, speed_t* speed) {
  for (const auto& s : kSpeeds)
    if (s.rate == rate) {
      *speed = s.speed;
      return true;
    }
  return false;
}

// The output rate the terminal is set to, 0 when it is none of the table's.
uint32_t RateOf(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return 0;
  const speed_t speed = cfgetospeed(&tio);
  for (const auto& s : kSpeeds)
    if (s.speed == speed) return s.rate;
  return 0;
}

// Sets or clears one modem line.  Terminals without modem lines (a
// pseudo-terminal) refuse the call; that is no failure.
int ModemLine(int fd, int line, bool on) {
  int bits = line;
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 1;
  if (errno == ENOTTY || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return 1;
  SetLastErrno(errno);
  return 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Parses an unsigned decimal number at p; advances p.  False when there is
// no digit.
bool ParseNumber(const char*& p, uint32_t* value) {
  if (*p < '0' || *p > '9') return false;
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v > 100000000u) return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  *value = v;
  return true;
}

// Moves p past blanks and one ','; true when a ',' was there.
bool NextField(const char*& p) {
  while (IsSpace(*p)) ++p;
  if (*p != ',') return false;
  ++p;
  while (IsSpace(*p)) ++p;
  return true;
}

// ---- the serial back-end: a terminal device ----

int SerialWait(int fd, void*, short events, int timeout_ms) { return Wait(fd, events, timeout_ms); }

ssize_t SerialRead(int fd, void*, uint8_t* out, uint32_t n) { return ::read(fd, out, n); }

ssize_t SerialWrite(int fd, void*, const uint8_t* in, uint32_t n) { return ::write(fd, in, n); }

#if defined(__linux__) && defined(TIOCGICOUNT)
// The line errors that came since the last look, as flags: the driver
// counts them since it started.  Pseudo-terminals keep no counts (and are
// not asked).  Kept out of line: the queue query of a line without counts
// then needs no room for them.
__attribute__((noinline)) uint32_t NewLineErrors(int fd, PortEntry* e) {
  uint32_t flags = 0;
  serial_icounter_struct now = {};
  if (TheDeviceCalls().icount(fd, &now) != 0) return 0;
  if (e->counts_valid) {
    if (now.buf_overrun != e->counts.buf_overrun) flags |= kCeRxOver;
    if (now.overrun != e->counts.overrun) flags |= kCeOverrun;
    if (now.parity != e->counts.parity) flags |= kCeRxParity;
    if (now.frame != e->counts.frame) flags |= kCeFrame;
    if (now.brk != e->counts.brk) flags |= kCeBreak;
  }
  e->counts = now;
  e->counts_valid = true;
  return flags;
}
#endif

int SerialQueues(int fd, void* state, uint32_t* in, uint32_t* out, uint32_t* errors) {
  auto* e = static_cast<PortEntry*>(state);
  // A hung-up device is reported once the bytes it left have been read.
  // The input is counted only when there is some (the terminal runs raw,
  // so poll() sees every byte that a count would).  A fresh look that found
  // none answers for the poll; a poll that finds none is a look for the
  // read that follows.
  // Bytes read ahead are queued input too; a device that hung up after
  // them is reported once they have been read.
  const uint32_t ahead = Ahead(e);
  int readable = 0;
  if (!QuietFresh(e)) {
    readable = Wait(fd, POLLIN, 0);
    if (readable < 0 && ahead == 0) return 0;
    if (readable < 0) readable = 0;
    if (readable == 0) NoteQuiet(e, MonotonicNs());
  }
  int in_queue = 0;
  if (readable > 0 && ioctl(fd, FIONREAD, &in_queue) != 0) {
    SetLastErrno(errno);
    return 0;
  }
  int out_queue = 0;
  if (e->output_queued && ioctl(fd, TIOCOUTQ, &out_queue) != 0) {
    if (errno != ENOTTY && errno != EINVAL) {
      SetLastErrno(errno);
      return 0;
    }
    out_queue = 0;
  }
  uint32_t flags = 0;
#if defined(__linux__) && defined(TIOCGICOUNT)
  if (e->counts_kept) flags = NewLineErrors(fd, e);
#else
  (void)e;
#endif
  *errors = flags;
  *in = ahead + (in_queue > 0 ? static_cast<uint32_t>(in_queue) : 0);
  *out = out_queue > 0 ? static_cast<uint32_t>(out_queue) : 0;
  return 1;
}

int SerialLine(int fd, void*, const Dcb& dcb) {
  speed_t speed{};
  (void)SpeedOf(dcb.BaudRate, &speed);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    SetLastErrno(errno);
    return 0;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR | PARMRK);
#if defined(CRTSCTS)
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag |= kSizes[dcb.ByteSize - 5] | CLOCAL | CREAD;
  if (dcb.Parity != 0) {
    tio.c_cflag |= PARENB;
    if (dcb.Parity == 1) tio.c_cflag |= PARODD;
    tio.c_iflag |= INPCK;
  }
  if (dcb.StopBits != 0) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (dcb.flags & dcb::kOutX) tio.c_iflag |= IXON;
  if (dcb.flags & dcb::kInX) tio.c_iflag |= IXOFF;
#if defined(CRTSCTS)
  if ((dcb.flags & dcb::kOutxCtsFlow) || dcb::RtsControl(dcb) == dcb::kRtsControlHandshake) tio.c_cflag |= CRTSCTS;
#endif
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (TheDeviceCalls().set_attributes(fd, TCSANOW, &tio) != 0) {
    SetLastErrno(errno);
    return 0;
  }
  return 1;
}

// Bytes written and not yet sent by the terminal's driver (0 when it does
// not tell, as a pseudo-terminal may not).
uint32_t SerialUnsent(int fd, void* state) {
  if (!static_cast<PortEntry*>(state)->output_queued) return 0;
  int n = 0;
  return ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
}

int SerialModem(int fd, void*, bool dtr, bool rts, bool rts_by_flow) {
  if (!ModemLine(fd, TIOCM_DTR, dtr)) return 0;
  return rts_by_flow || ModemLine(fd, TIOCM_RTS, rts) ? 1 : 0;
}

// The check before a command: one look at the port that also tells the
// settling of the line whether input is queued and the frame's write
// whether there is room.
bool SerialGone(int fd, void* state) {
  auto* e = static_cast<PortEntry*>(state);
  short revents = 0;
  ForgetLooks(e);
  if (DeviceGone(fd, POLLIN | POLLOUT, &revents)) return true;
  const uint64_t now = MonotonicNs();
  if ((revents & POLLIN) == 0) NoteQuiet(e, now);
  e->room_seen = (revents & POLLOUT) != 0;
  e->room_ns = now;
  return false;
}

bool SerialHungUp(int fd, void* state) {
  if (Ahead(static_cast<const PortEntry*>(state)) > 0) return false;  // bytes it left are still to be read
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 0) < 0)
    if (errno != EINTR) return false;
  if ((p.revents & (POLLHUP | POLLERR)) == 0) return false;
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0;
}

void SerialPurge(int fd, void* state) {
  auto* e = static_cast<PortEntry*>(state);
  e->ahead_at = e->ahead_end = 0;
  (void)tcflush(fd, TCIOFLUSH);
}

int SerialClose(int fd, void* state) {
  // The settings found at the open go back (the queues were purged, so
  // this does not wait for the line).  The lock goes with the descriptor;
  // the exclusive hold of the terminal is given up here (the emulator keeps
  // its terminal open, so it would outlive the descriptor).
  const auto* e = static_cast<const PortEntry*>(state);
  if (e->found_valid) (void)TheDeviceCalls().set_attributes(fd, TCSANOW, &e->found);
#if defined(TIOCNXCL)
  (void)ioctl(fd, TIOCNXCL);
#endif
  if (::close(fd) != 0 && errno != EINTR) {
    SetLastErrno(errno);
    return 0;
  }
  return 1;
}

const Backend kSerialBackend = {SerialWait,  SerialRead, SerialWrite,   SerialQueues, SerialUnsent, SerialLine,
                                SerialModem, SerialGone, SerialHungUp, SerialPurge,  SerialClose};

// A pseudo-terminal (its other side is a program, not a line): the kernel
// gives them majors of their own.
bool PseudoTerminal(int fd) {
#if defined(__linux__)
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || (m == 5 && minor(st.st_rdev) == 2);  // the slaves, the multiplexer's masters
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

int AddPort(int fd, int port, const Backend* backend, void* state) {
  for (PortEntry& e : ports)
    if (e.fd < 0) {
      e = PortEntry{};
      e.fd = fd;
      e.port = port;
      e.backend = backend;
      e.state = state;
      return 1;
    }
  SetLastError(kErrorTooManyOpenFiles);
  return 0;
}

int AddPort(int fd, int port) {
  for (PortEntry& e : ports)
    if (e.fd < 0) {
      e = PortEntry{};
      e.fd = fd;
      e.port = port;
      e.backend = &kSerialBackend;
      e.state = &e;
      e.rate = RateOf(fd);
      e.found_valid = tcgetattr(fd, &e.found) == 0;
      e.output_queued = !PseudoTerminal(fd);
#if defined(__linux__) && defined(TIOCGICOUNT)
      e.counts_valid = TheDeviceCalls().icount(fd, &e.counts) == 0;
      e.counts_kept = e.counts_valid || (errno != ENOTTY && errno != EINVAL);
#endif
      return 1;
    }
  SetLastError(kErrorTooManyOpenFiles);
  return 0;
}

int PortOf(Handle h) {
  const PortEntry* e = Find(h);
  return e != nullptr ? e->port : 0;
}

bool PortGone(Handle h) {
  PortEntry* e = Find(h);
  if (e == nullptr) return true;
  return e->backend == &kSerialBackend ? SerialGone(e->fd, e) : e->backend->gone(e->fd, e->state);
}

Handle HandleOfPort(int port) {
  if (last_found != nullptr && last_found->fd >= 0 && last_found->port == port) return last_found->fd;
  for (const PortEntry& e : ports)
    if (e.fd >= 0 && e.port == port) return e.fd;
  return kInvalidHandle;
}

int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) {
  PortEntry* e = FindOrFail(h);
  if (e == nullptr) return 0;
  uint32_t in = 0, out = 0, flags = 0;
  // A terminal's calls are made directly (and so inlined); a network
  // port's through its back-end.
  const int ok = e->backend == &kSerialBackend ? SerialQueues(e->fd, e, &in, &out, &flags)
                                               : e->backend->queues(e->fd, e->state, &in, &out, &flags);
  if (!ok) return 0;
  if (errors != nullptr) *errors = flags;
  if (stat != nullptr) {
    stat->status_bits = 0;
    stat->cbInQue = in;
    stat->cbOutQue = out;
  }
  return 1;
}

namespace {

// A read that returns at once with what is queued, of fewer bytes than
// the terminal is asked for at a time (every read of the driver's): the
// same steps as the loop of ReadFile below takes for it, in one pass.  1
// with *got set, 0 with the last error set.
int ReadQueued(PortEntry* e, uint8_t* out, uint32_t n, uint32_t* got) {
  uint32_t k = TakeAhead(e, out, n);
  *got = k;
  if (k == n) return 1;
  const bool seen = k == 0 && e->input_seen;
  e->input_seen = false;
  if (!seen && QuietFresh(e)) return 1;  // a look just found nothing queued
  ForgetLooks(e);
  if (!seen) {
    const int ready = Wait(e->fd, POLLIN, 0);
    if (ready < 0) return k > 0 ? 1 : 0;
    if (ready == 0) return 1;
  }
  const ssize_t r = ReadIntoAhead(e, out + k, n - k);
  if (r < 0) {
    if (errno == EAGAIN || errno == EINTR || k > 0) return 1;
    SetLastErrno(errno);
    return 0;
  }
  *got = k + static_cast<uint32_t>(r);
  return 1;
}

}  // namespace

int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) {
  if (read != nullptr) *read = 0;
  PortEntry* e = FindOrFail(h);
  if (e == nullptr) return 0;
  if (n > 0 && buffer == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  const CommTimeouts& t = e->timeouts;
  if (e->backend == &kSerialBackend && n < sizeof e->ahead && t.ReadIntervalTimeout == kMaxDword &&
      t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
    uint32_t got = 0;
    const int ok = ReadQueued(e, out, n, &got);
    if (read != nullptr) *read = got;
    return ok;
  }
  // The time-out rules of the Windows serial driver:
  //  - interval MAXDWORD, both totals 0: return at once with what is there;
  //  - interval and multiplier MAXDWORD, constant between: return at once
  //    when bytes are there, else wait up to the constant for the first;
  //  - otherwise a total of multiplier * n + constant (none when both are
  //    0) and, once a byte has come, at most interval between bytes.
  const bool immediate = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                         t.ReadTotalTimeoutConstant == 0;
  const bool first_byte = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword &&
                          t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != kMaxDword;
  const bool has_total = !immediate && (first_byte || t.ReadTotalTimeoutMultiplier != 0 ||
                                        t.ReadTotalTimeoutConstant != 0);
  const bool has_interval = !immediate && !first_byte && t.ReadIntervalTimeout != 0;
  // The clock is read only for a read that has a time-out to keep.
  const uint64_t start = has_total || has_interval ? MonotonicNs() : 0;
  const uint64_t deadline =
      NsAfter(start, first_byte ? t.ReadTotalTimeoutConstant
                                : static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * n + t.ReadTotalTimeoutConstant);
  uint64_t last_byte = start;
  const bool terminal = e->backend == &kSerialBackend;
  // Bytes read ahead come first, as the first of the queue.
  uint32_t got = terminal && n > 0 ? TakeAhead(e, out, n) : 0;
  while (got < n) {
    int wait_ms = -1;
    if (immediate || (first_byte && got > 0)) {
      wait_ms = 0;
    } else {
      if (has_total) wait_ms = Remaining(deadline);
      if (has_interval && got > 0) {
        const uint64_t gap_end = NsAfter(last_byte, t.ReadIntervalTimeout);
        const int gap = Remaining(gap_end);
        if (wait_ms < 0 || gap < wait_ms) wait_ms = gap;
      }
    }
    // A device that hangs up after bytes of this read came gives them
    // first; the next call reports it.  Input that the wait just before
    // this read saw is read without looking again: it stays queued until
    // this process reads it (the port is held exclusively), a hang-up
    // after it included.
    const bool seen = got == 0 && e->input_seen;
    e->input_seen = false;
    // A read that would not wait, just after a look that found nothing
    // queued, ends as that look did.
    if (!seen && wait_ms == 0 && terminal && QuietFresh(e)) break;
    ForgetLooks(e);
    if (!seen) {
      const int ready = e->backend->wait(e->fd, e->state, POLLIN, wait_ms);
      if (ready < 0 && got > 0) break;
      if (ready < 0) return 0;
      if (ready == 0) break;
    }
    ssize_t r = 0;
    if (terminal && n - got < sizeof e->ahead) {
      r = ReadIntoAhead(e, out + got, n - got);
    } else {
      r = e->backend->read(e->fd, e->state, out + got, n - got);
    }
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        if (wait_ms == 0) break;
        continue;
      }
      if (got > 0) break;
      SetLastErrno(errno);
      return 0;
    }
    if (r == 0) {
      if (wait_ms == 0) break;
      continue;
    }
    got += static_cast<uint32_t>(r);
    if (has_interval) last_byte = MonotonicNs();
  }
  if (read != nullptr) *read = got;
  return 1;
}

int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) {
  if (written != nullptr) *written = 0;
  PortEntry* e = FindOrFail(h);
  if (e == nullptr) return 0;
  if (n > 0 && buffer == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  const CommTimeouts& t = e->timeouts;
  // Bounded by multiplier * n + constant; no bound when both are 0.  A
  // write that runs out of time succeeds with the count it managed, as the
  // Windows serial driver's does.
  const bool has_total = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
  const uint64_t start_ns = MonotonicNs();
  const uint64_t deadline =
      NsAfter(start_ns, static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * n + t.WriteTotalTimeoutConstant);
  uint32_t sent = 0;
  // The look of the check before the command found room: the first part
  // goes without polling again.
  bool room = e->backend == &kSerialBackend && TakeRoom(e, start_ns);
  while (sent < n) {
    const int ready = room ? 1 : e->backend->wait(e->fd, e->state, POLLOUT, has_total ? Remaining(deadline) : -1);
    room = false;
    if (ready < 0) return 0;
    if (ready == 0) break;
    const ssize_t w = e->backend == &kSerialBackend ? ::write(e->fd, in + sent, n - sent)
                                                    : e->backend->write(e->fd, e->state, in + sent, n - sent);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      SetLastErrno(errno);
      return 0;
    }
    sent += static_cast<uint32_t>(w);
  }
  // The write ends when the bytes have left the line, as on a UART under
  // Windows: once the driver's output queue is empty (within the write
  // time-outs), and, for drivers that report an empty queue while the bytes
  // are still on their way (pseudo-terminals, USB adapters with buffers of
  // their own), not before their wire time at the line's rate (10 bits a
  // byte) since the write began, less the allowance in flight that every
  // reply time-out covers.  Both waits end at the write time-outs.
  if (sent > 0) {
    const uint32_t rate = e->rate;
    for (uint32_t queued = e->backend == &kSerialBackend && !e->output_queued ? 0 : e->backend->unsent(e->fd, e->state);
         queued > 0;
         queued = e->backend->unsent(e->fd, e->state)) {
      const int left = has_total ? Remaining(deadline) : 1000;
      if (left <= 0) break;
      const uint64_t need_ms = rate != 0 ? (static_cast<uint64_t>(queued) * 10000u + rate - 1) / rate : 1;
      const uint64_t nap_ms = need_ms < static_cast<uint64_t>(left) ? (need_ms > 0 ? need_ms : 1) : left;
      SleepUntilNs(MonotonicNs() + nap_ms * 1000000u);
    }
    if (rate != 0) {
      const uint64_t wire_ns = static_cast<uint64_t>(sent) * 10000000000ull / rate;
      const uint64_t allowance_ns = static_cast<uint64_t>(kWireAllowanceMs) * 1000000u;
      uint64_t wire_end = start_ns + (wire_ns > allowance_ns ? wire_ns - allowance_ns : 0);
      if (has_total && wire_end > deadline) wire_end = deadline;
      // A frame shorter than the allowance is done when written.
      if (wire_end > start_ns && wire_end > MonotonicNs()) SleepUntilNs(wire_end);
    }
  }
  if (written != nullptr) *written = sent;
  return 1;
}

int WaitReadable(Handle h, uint32_t ms) {
  PortEntry* e = FindOrFail(h);
  if (e == nullptr) return -1;
  if (Ahead(e) > 0) return 1;  // read ahead: there already
  // poll() takes a signed count of milliseconds; longer waits go in parts.
  // A terminal's poll ends no sooner than asked unless input came, so one
  // wait does without the clock; a network port's wait may end early (it
  // took only telnet commands), and waits again for the rest.
  const bool whole = e->backend == &kSerialBackend && ms <= 0x7FFFFFFFu;
  const uint64_t deadline = whole ? 0 : NsAfter(MonotonicNs(), ms);
  int left = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
  for (bool first = true;; first = false) {
    if (!first) left = Remaining(deadline);
    ForgetLooks(e);
    const int ready = e->backend->wait(e->fd, e->state, POLLIN, left);
    e->input_seen = ready > 0 && e->backend == &kSerialBackend;
    if (ready != 0 || left == 0 || whole) return ready;
  }
}

bool HungUp(Handle h) {
  PortEntry* e = FindOrFail(h);
  return e != nullptr && e->backend->hung_up(e->fd, e->state);
}

void EndExclusiveHold(Handle h) {
#if defined(TIOCNXCL)
  PortEntry* e = FindOrFail(h);
  if (e != nullptr) (void)ioctl(e->fd, TIOCNXCL);
#else
  (void)h;
#endif
}

void Sleep(uint32_t ms) { SleepUntilNs(MonotonicNs() + static_cast<uint64_t>(ms) * 1000000u); }

int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) {
  PortEntry* e = FindOrFail(h);
  if (e == nullptr) return 0;
  if (timeouts == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  e->timeouts = *timeouts;
  return 1;
}

int SetCommState(Handle h, const Dcb* dcb) {
  PortEntry* e = FindOrFail(h);
  if (e == nullptr) return 0;
  speed_t speed{};
  if (dcb == nullptr || !SpeedOf(dcb->BaudRate, &speed) || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
      dcb->Parity > 2 || dcb->StopBits > 2 || (dcb->StopBits == 1 && dcb->ByteSize != 5)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (e->backend->wait(e->fd, e->state, 0, 0) < 0) return 0;
  if (!e->backend->line(e->fd, e->state, *dcb)) return 0;
  e->rate = dcb->BaudRate;
  const uint32_t rts = dcb::RtsControl(*dcb);
  return e->backend->modem(e->fd, e->state, dcb::DtrControl(*dcb) != dcb::kDtrControlDisable,
                           rts != dcb::kRtsControlDisable, rts == dcb::kRtsControlHandshake);
}

int BuildCommDCB(const char* definition, Dcb* dcb) {
  if (definition == nullptr || dcb == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // The old "mode" form: an optional device "COMn:", then
  // rate[,parity[,data bits[,stop bits[,handshake]]]].
  const char* p = definition;
  while (IsSpace(*p)) ++p;
  if ((p[0] == 'C' || p[0] == 'c') && (p[1] == 'O' || p[1] == 'o') && (p[2] == 'M' || p[2] == 'm')) {
    const char* q = p + 3;
    while (*q >= '0' && *q <= '9') ++q;
    if (q > p + 3 && *q == ':') p = q + 1;
  }
  while (IsSpace(*p)) ++p;

  Dcb d = *dcb;
  uint32_t rate = 0;
  if (!ParseNumber(p, &rate)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // Two-digit abbreviations of the mode command.
  static const uint32_t kShort[][2] = {{11, 110},   {15, 150},   {30, 300},   {60, 600},  {12, 1200},
                                       {24, 2400},  {48, 4800},  {96, 9600},  {19, 19200}};
  for (const auto& s : kShort)
    if (rate == s[0]) rate = s[1];
  d.BaudRate = rate;
  char handshake = 0;
  bool ok = true;
  if (NextField(p)) {
    switch (*p | 0x20) {
      case 'n': d.Parity = 0; break;
      case 'o': d.Parity = 1; break;
      case 'e': d.Parity = 2; break;
      case 'm': d.Parity = 3; break;
      case 's': d.Parity = 4; break;
      default: ok = false;
    }
    if (ok) ++p;
    if (ok && NextField(p)) {
      uint32_t bits = 0;
      ok = ParseNumber(p, &bits) && bits >= 5 && bits <= 8;
      d.ByteSize = static_cast<uint8_t>(bits);
      if (ok && NextField(p)) {
        if (std::strncmp(p, "1.5", 3) == 0) {
          d.StopBits = 1;
          p += 3;
        } else if (*p == '1' || *p == '2') {
          d.StopBits = *p == '1' ? 0 : 2;
          ++p;
        } else {
          ok = false;
        }
        if (ok && NextField(p)) {
          handshake = static_cast<char>(*p | 0x20);
          if (handshake == 'x' || handshake == 'p') ++p;
          else ok = false;
        }
      }
    }
  }
  while (IsSpace(*p)) ++p;
  if (!ok || *p != 0) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  d.DCBlength = sizeof(Dcb);
  d.flags |= dcb::kBinary;
  if (d.Parity != 0) d.flags |= dcb::kParity;
  else d.flags &= ~dcb::kParity;
  d.flags &= ~(dcb::kOutX | dcb::kInX | dcb::kOutxCtsFlow | dcb::kOutxDsrFlow);
  if (handshake == 'x') {
    d.flags |= dcb::kOutX | dcb::kInX;
    dcb::SetDtrControl(d, dcb::kDtrControlEnable);
    dcb::SetRtsControl(d, dcb::kRtsControlEnable);
  } else if (handshake == 'p') {
    d.flags |= dcb::kOutxCtsFlow | dcb::kOutxDsrFlow;
    dcb::SetDtrControl(d, dcb::kDtrControlHandshake);
    dcb::SetRtsControl(d, dcb::kRtsControlHandshake);
  } else {
    dcb::SetDtrControl(d, dcb::kDtrControlEnable);
    dcb::SetRtsControl(d, dcb::kRtsControlEnable);
  }
  *dcb = d;
  return 1;
}

int SetupComm(Handle h, uint32_t, uint32_t) {
  // A terminal's queues have the sizes its driver gives them.
  return FindOrFail(h) != nullptr ? 1 : 0;
}

int CloseHandle(Handle h) {
  PortEntry* e = FindOrFail(h);
  if (e == nullptr) return 0;
  const int fd = e->fd;
  const Backend* backend = e->backend;
  void* state = e->state;
  e->fd = -1;
  e->port = 0;
  // Unsent bytes are dropped so that the close cannot wait on a stalled
  // line.
  backend->purge(fd, state);
  return backend->close(fd, state);
}

}  // namespace tlv::posix
