// The serial device behind a port, as the stand-in switch libraries set it
// up when they open it: exclusive use, low latency, and the checks that
// tell a device that went away from one that is still there.
#pragma once

#include <poll.h>
#include <termios.h>

#include <cstddef>

namespace tlv::posix {

// Sets up a freshly opened and locked terminal descriptor for the box:
//  - TIOCEXCL, so that a program that takes no lock cannot open the port
//    behind our back (the kernel refuses it further opens, root excepted);
//  - the driver's low-latency mode (TIOCSSERIAL with ASYNC_LOW_LATENCY),
//    where the driver has it: pseudo-terminals and some drivers do not,
//    and then nothing is said;
//  - on an FTDI adapter, its latency timer at 1 ms (see TuneLatencyTimer).
void PrepareDevice(int fd);

// Whether the device behind an open descriptor has gone: the terminal hung
// up (an unplugged adapter, a pseudo-terminal whose other end closed) or
// answers EIO.  One poll with no wait for events; *revents (when given)
// receives what it found.
bool DeviceGone(int fd, short events = POLLIN, short* revents = nullptr);

// The FTDI latency timer of terminal tty_name ("ttyUSB0") under sysfs
// folder sysfs ("/sys"): the adapter holds received bytes back for up to
// that long, 16 ms by default, so every short reply would wait for it.
enum class LatencyTimer {
  kNone,      // not an FTDI adapter (no latency_timer file)
  kLow,       // at 1 ms already
  kSet,       // was higher and is now 1 ms
  kReadOnly,  // is higher and could not be changed
};
// Reads the timer and sets it to 1 ms when it is higher and the file can
// be written.  *ms (when not null) gets the value found, -1 when none.
LatencyTimer TuneLatencyTimer(const char* sysfs, const char* tty_name, int* ms);
// The line said, once per device and process, on standard error (where the
// talvo tool shows it) for a timer that stays high.
void LatencyNotice(const char* device, int ms, char* out, std::size_t size);

// The calls that a pseudo-terminal cannot be made to fail, to count or to
// keep, replaceable by the tests: flock(), TIOCGICOUNT into a
// serial_icounter_struct (0, or -1 with errno), and tcsetattr() (a
// pseudo-terminal forces 8 data bits without parity).
struct DeviceCalls {
  int (*flock)(int fd, int operation);
  int (*icount)(int fd, void* counts);
  int (*set_attributes)(int fd, int actions, const termios* t);
};
DeviceCalls& TheDeviceCalls();

// The roots below which the default devices (/dev/ttyS<n-1>) and the facts
// of a terminal's use (tty_use.h) are found, replaceable by the tests.
struct DeviceRoots {
  const char* dev;
  const char* sys;
  const char* proc;
};
DeviceRoots& TheDeviceRoots();

}  // namespace tlv::posix
