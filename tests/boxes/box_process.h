// A talvo-box process on a pseudo-terminal reached through a link, for the
// tests of several boxes at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace boxes_test {

class BoxProcess {
 public:
  // Starts the emulator with its link at `link` and the knobs; ready()
  // tells whether it serves.
  BoxProcess(const std::string& link, const std::vector<std::string>& knobs) : link_(link) {
    std::vector<std::string> argv = {TALVO_BOX_BIN, "--link", link};
    argv.insert(argv.end(), knobs.begin(), knobs.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Its first line says it serves: "ready LINK DEVICE".
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1) {
      char c[256];
      const ssize_t n = read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ready_ = line.rfind("ready ", 0) == 0;
  }
  ~BoxProcess() { Stop(SIGTERM); }
  BoxProcess(const BoxProcess&) = delete;
  BoxProcess& operator=(const BoxProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& link() const { return link_; }
  // Ends the emulator: its terminal goes away, as an unplugged adapter's.
  void Stop(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string link_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace boxes_test
