// The emulator's end of a pseudo-terminal, the link that names it, and the
// stop signals of a program that serves one (POSIX only).
#pragma once

#include <signal.h>
#include <termios.h>

#include <string>

namespace talvo_box {

struct Pty {
  int master = -1;  // non-blocking; the box reads and writes here
  int slave = -1;   // held open, so the master stays readable when a client closes it
  std::string slave_name;
};

// Opens a pseudo-terminal with its slave end in raw mode, at `speed` when it
// is not 0.  false after a message on standard error.
bool OpenPty(speed_t speed, Pty* pty);

// Makes `link` a symbolic link to `target`, replacing an old symbolic link;
// anything else of that name is refused.  false after a message.
bool PlaceLink(const std::string& link, const std::string& target);

// SIGTERM and SIGINT set the stop flag (StopAsked); both stay blocked except
// inside a wait given the returned mask (ppoll), so a stop cannot fall
// between the test of the flag and the wait.  SIGPIPE is ignored.
sigset_t CatchStopSignals();
bool StopAsked();

}  // namespace talvo_box
