// Whether a terminal is in use by the system: the kernel's console, or a
// terminal some process has as its controlling terminal (a getty waiting
// for a login, a login shell).  Opening such a line for the box and setting
// it raw would take the console or the login away from its user, so a
// COM name that leads there only by default is not opened (switch.cpp), and
// `talvo ports` and `talvo doctor` say so.
//
// The terminal is named by its device numbers; the facts come from the
// sysfs and /proc trees below the roots given, so that the tests can run it
// on a fake tree.
#pragma once

#include <cstddef>

namespace tlv::posix {

struct TerminalUse {
  bool console = false;   // listed in <sys>/class/tty/console/active
  char console_name[32] = {};  // the name it is listed under ("ttyS0")
  int login_pid = 0;      // a process that has it as controlling terminal, 0: none
  char login_name[32] = {};    // that process's command name
};

// Fills *use for the terminal with device numbers major:minor.  True when
// it is the console or has a login on it.
bool TerminalInUse(const char* sys, const char* proc, unsigned major, unsigned minor, TerminalUse* use);

// The device numbers of terminal `name` ("ttyS0") from <sys>/class/tty/<name>/dev.
bool TerminalNumbers(const char* sys, const char* name, unsigned* major, unsigned* minor);

// One sentence of what the use is: "the kernel's console (console=ttyS0)",
// "a login runs on it (process 812, agetty)".
void DescribeTerminalUse(const TerminalUse& use, char* out, std::size_t size);

}  // namespace tlv::posix
