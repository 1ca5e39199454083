// A process that has a terminal as its controlling terminal, as a getty or
// a login shell has: the field tests' "login on the line".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tlv::test {

// Starts it on terminal `tty`; its process id, or -1 when it could not
// start.  It waits until it is killed.
inline pid_t StartLoginOn(const std::string& tty) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int fd = open(tty.c_str(), O_RDWR);
    if (fd >= 0) (void)ioctl(fd, TIOCSCTTY, 0);
    (void)write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  const bool started = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  return started ? pid : -1;
}

}  // namespace tlv::test
