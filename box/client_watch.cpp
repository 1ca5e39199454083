// The client watch of talvo-box (see client_watch.h), on inotify: a
// descriptor's open and its close, by the process itself or by the kernel
// when the process is killed, are both reported for the terminal's node.
#include "box/client_watch.h"

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace talvo_box {

#if defined(__linux__)

ClientWatch::ClientWatch(const char* slave_path, int slave_fd) : slave_fd_(slave_fd) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (inotify_add_watch(fd_, slave_path, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

ClientWatch::~ClientWatch() {
  if (fd_ >= 0) close(fd_);
}

void ClientWatch::OnReadable() {
  alignas(inotify_event) char buffer[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      std::memcpy(&e, buffer + at, sizeof e);
      if (e.mask & IN_OPEN) ++clients_;
      if (e.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        --clients_;
        closed = true;
      }
      if (e.mask & IN_Q_OVERFLOW) {  // events lost: count from none
        clients_ = 0;
        closed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
    }
  }
  if (closed && clients_ <= 0) {
    clients_ = 0;
    (void)ioctl(slave_fd_, TIOCNXCL);
  }
}

#else

ClientWatch::ClientWatch(const char*, int slave_fd) : slave_fd_(slave_fd) {}
ClientWatch::~ClientWatch() {}
void ClientWatch::OnReadable() {}

#endif

}  // namespace talvo_box
