/*
 * Runs the talvo program as a child process and collects its exit status and output for the tests.
 * Talvo gives each run a fresh TempDir as its settings folder, forks, and sets up streams, limits,
 * user and environment in the child before the exec. The parent writes the input, then polls until
 * both output pipes have ended and the child is reaped, or the time is up. ReadFile and
 * LanguageText supply file contents and expected messages to compare with.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cli_test {

TempDir::TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "talvo-cli-XXXXXX").string();
  // mkdtemp fills in the X's in place. When it fails path_ stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(t.data())) path_ = t;
}
TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}
std::string TempDir::File(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LanguageText(int code) {
  char key[16];
  // The code is padded to three digits, so 3 looks for a line that starts with "Error003=".
  std::snprintf(key, sizeof key, "Error%03d=", code);
  std::istringstream in(ReadFile(std::string(TALVO_LIB_DIR) + "/TALVOWIN.UK"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) != 0) continue;
    std::string t = line.substr(std::strlen(key)), out;
    for (size_t i = 0; i < t.size(); ++i) {
      // A doubled quote mark in the file stands for a line break: one""two becomes two lines. A
      // single quote mark is copied as it is.
      if (t[i] == '"' && i + 1 < t.size() && t[i + 1] == '"') {
        out += '\n';
        ++i;
      } else {
        out += t[i];
      }
    }
    return out;
  }
  return "(no entry " + std::string(key) + ")";
}

Ran Talvo(const std::vector<std::string>& args, const RunOptions& o) {
  Ran r;
  TempDir config;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return r;
  int master = -1;
  std::string slave_name;
  if (o.stderr_on_tty) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) return r;
    slave_name = ptsname(master);
  }
  // The switch of user needs root; otherwise the option has no effect and the tool runs as the
  // current user.
  const passwd* as = !o.user.empty() && getuid() == 0 ? getpwnam(o.user.c_str()) : nullptr;
  // mkdtemp makes the folder for its owner only, so the other user must own it to use it.
  if (as != nullptr && chown(config.path().c_str(), as->pw_uid, as->pw_gid) != 0) return r;
  std::vector<std::string> argv = {TALVO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must not change before the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (o.stderr_on_tty) {
      const int s = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
      dup2(s, 2);
    } else if (!o.stderr_file.empty()) {
      const int f = open(o.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(f, 2);
    } else {
      dup2(err[1], 2);
    }
    // Without this the child would keep its own copy of in[1] and never see the end of its input.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    if (o.open_files_soft != 0 || o.open_files_hard != 0) {
      rlimit l{};
      getrlimit(RLIMIT_NOFILE, &l);
      // A limit of 0 keeps the current value. A soft limit above the hard one is refused, which
      // ends the child with 126.
      if (o.open_files_hard != 0) l.rlim_max = o.open_files_hard;
      if (o.open_files_soft != 0) l.rlim_cur = o.open_files_soft;
      if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(126);
    }
    // The group goes first, because after setuid the right to change it is gone.
    if (as != nullptr && (setgid(as->pw_gid) != 0 || setuid(as->pw_uid) != 0)) _exit(126);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    unsetenv("TALVO_BOX");
    // putenv keeps the pointer, and o.env lives until the exec. Coming last, these entries
    // override the settings folder set above.
    for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // The parent's copies of the write ends must go, or its reads would never meet the end of the
  // output.
  close(err[1]);
  if (!o.input.empty()) (void)!write(in[1], o.input.data(), o.input.size());
  close(in[1]);

  struct Stream {
    int fd;
    std::string* into;
  } streams[3] = {{out[0], &r.out}, {err[0], &r.err}, {master, &r.tty}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  bool exited = false;
  int status = 0;
  auto pipes_open = [&] { return streams[0].fd >= 0 || streams[1].fd >= 0; };
  while (pipes_open() || !exited) {
    pollfd p[3];
    int n = 0;
    for (auto& s : streams)
      if (s.fd >= 0) p[n++] = {s.fd, POLLIN, 0};
    // The 50 ms limit lets the loop check the child and the deadline even when nothing is printed.
    poll(p, static_cast<nfds_t>(n), 50);
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t k = read(p[i].fd, buf, sizeof buf);
      for (auto& s : streams) {
        if (s.fd != p[i].fd) continue;
        if (k > 0) {
          s.into->append(buf, static_cast<size_t>(k));
        } else {
          close(s.fd);
          // Marked -1, the stream is left out of the next poll.
          s.fd = -1;
        }
      }
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      if (!exited) waitpid(pid, &status, 0);
      exited = true;
      break;
    }
  }
  // What is left on the terminal.
  if (streams[2].fd >= 0) {
    // Without O_NONBLOCK the read could wait forever once the terminal is drained.
    fcntl(streams[2].fd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t k;
    while ((k = read(streams[2].fd, buf, sizeof buf)) > 0) r.tty.append(buf, static_cast<size_t>(k));
  }
  for (auto& s : streams)
    if (s.fd >= 0) close(s.fd);
  // A signal shows as in a shell: a run killed at the deadline by SIGKILL, 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace cli_test
