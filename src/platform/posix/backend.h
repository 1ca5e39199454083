// The back-end of an open port: the few operations that differ between a
// serial device (serial.cpp, on termios) and a network connection
// (network.cpp, RFC 2217 or raw TCP).  The serial calls of posix.h keep the
// Windows rules (time-outs, the write's wire time, the results and last
// errors) once, above this table, so that a port behaves the same whatever
// carries its bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/platform.h"

namespace tlv::posix {

struct Backend {
  // Waits up to timeout_ms (-1: no limit) for the port to be readable
  // (POLLIN), writable (POLLOUT) or merely still there (0).  1 when it is,
  // 0 on time-out, -1 with the last error set when the port is gone or the
  // wait failed; bytes that came before the port went away still count.
  int (*wait)(int fd, void* state, short events, int timeout_ms);
  // Takes up to n received bytes without waiting; -1 with errno as read(2)
  // (EAGAIN: none there, EIO: gone).
  ssize_t (*read)(int fd, void* state, uint8_t* out, uint32_t n);
  // Hands up to n bytes to the line without waiting for room; the count
  // taken, or -1 with errno as write(2).
  ssize_t (*write)(int fd, void* state, const uint8_t* in, uint32_t n);
  // The counts of bytes waiting to be read and to be sent, and the line
  // error flags raised since the last call.  1, or 0 with the last error.
  int (*queues)(int fd, void* state, uint32_t* in, uint32_t* out, uint32_t* flags);
  // The count of bytes written and not yet sent, alone (no line errors
  // are taken), for the end of a write.
  uint32_t (*unsent)(int fd, void* state);
  // Applies a checked line setting (rate, byte size, parity, stop bits,
  // flow control).  1, or 0 with the last error.
  int (*line)(int fd, void* state, const Dcb& dcb);
  // Sets DTR and RTS (RTS is left to the flow control when rts_by_flow).
  // A port without modem lines takes it as done.  1, or 0 with the last
  // error.
  int (*modem)(int fd, void* state, bool dtr, bool rts, bool rts_by_flow);
  // Whether the far end has gone (hung up, unplugged, disconnected).
  bool (*gone)(int fd, void* state);
  // Whether it has gone with nothing left to read (asked after a call
  // failed, to tell a device that is gone from a call that failed).
  bool (*hung_up)(int fd, void* state);
  // Throws away what is queued both ways (before a close).
  void (*purge)(int fd, void* state);
  // Releases the port.  1, or 0 with the last error.
  int (*close)(int fd, void* state);
};

// Registers an open descriptor as a port handle of COM port n, served by
// backend with its own state.  0 with the last error when the table is full.
int AddPort(int fd, int port, const Backend* backend, void* state);

}  // namespace tlv::posix
