#include "box/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace talvo_box {

bool OpenPty(speed_t speed, Pty* pty) {
  pty->master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) {
    std::perror("talvo-box: pseudo-terminal");
    return false;
  }
  const char* name = ptsname(pty->master);
  if (name == nullptr) {
    std::perror("talvo-box: ptsname");
    return false;
  }
  pty->slave_name = name;
  pty->slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (pty->slave < 0) {
    std::perror("talvo-box: slave");
    return false;
  }
  termios tio{};
  if (tcgetattr(pty->slave, &tio) == 0) {
    cfmakeraw(&tio);
    if (speed != 0) {
      cfsetispeed(&tio, speed);
      cfsetospeed(&tio, speed);
    }
    tcsetattr(pty->slave, TCSANOW, &tio);
  }
  fcntl(pty->master, F_SETFL, fcntl(pty->master, F_GETFL) | O_NONBLOCK);
  return true;
}

bool PlaceLink(const std::string& link, const std::string& target) {
  struct stat st{};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "talvo-box: %s exists and is not a symbolic link\n", link.c_str());
      return false;
    }
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    std::perror("talvo-box: symlink");
    return false;
  }
  return true;
}

namespace {
volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }
}  // namespace

bool StopAsked() { return g_stop != 0; }

sigset_t CatchStopSignals() {
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t block, waitmask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &waitmask);
  sigdelset(&waitmask, SIGTERM);
  sigdelset(&waitmask, SIGINT);
  return waitmask;
}

}  // namespace talvo_box
