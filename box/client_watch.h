// Watches the clients of talvo-box's pseudo-terminal: every open and close
// of its slave end by any process, so that once the last client has gone
// (by a close, an exit or a kill) the exclusive hold it put on the
// terminal is cleared.  The program keeps the slave end open itself, which
// would otherwise keep the hold for as long as it runs and lock ordinary
// users out of the port.
#pragma once

namespace talvo_box {

class ClientWatch {
 public:
  // Watches slave_path; slave_fd is the program's own descriptor on it,
  // through which the hold is cleared.  Without the means to watch (not
  // Linux, or no watch to be had) fd() is -1 and nothing is watched.
  ClientWatch(const char* slave_path, int slave_fd);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // The descriptor to poll for reading, or -1.
  int fd() const { return fd_; }
  // Reads the events that are there; clears the hold when no client is
  // left.
  void OnReadable();

 private:
  int fd_ = -1;
  int slave_fd_;
  int clients_ = 0;  // opens minus closes seen since the watch began
};

}  // namespace talvo_box
