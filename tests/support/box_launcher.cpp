// The emulator launcher of the tests and the bench (see box_launcher.h).
#include "support/box_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "../../box/ready_line.h"  // the one reading of the box's ready line

// Runs the emulator as a child process whose pid, output pipe, folder and link live in one
// launcher object. The constructor settles the folder, Start spawns the program and judges it by
// its first output line, and Stop and Wait reap it and close the pipe. WriteSettings replaces the
// whole file, so it belongs before Start, whose child is told to add its port entry there.
extern char** environ;

namespace tlv::support {
namespace {

namespace fs = std::filesystem;

constexpr int kReadyWaitMs = 10'000;

// Monotonic, so a change of the wall clock cannot stretch or cut the wait.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The first line fd gives (without its line end), until it closes or
// kReadyWaitMs pass; *timed_out tells which.
std::string FirstLine(int fd, bool* timed_out) {
  std::string s;
  const int64_t end = NowMs() + kReadyWaitMs;
  *timed_out = false;
  while (s.find('\n') == std::string::npos) {
    // Recomputed each round, so partial output or signals cannot extend the total; once nothing is
    // left, r becomes 0 just as when poll times out.
    const int64_t left = end - NowMs();
    pollfd p{fd, POLLIN, 0};
    const int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *timed_out = r == 0;
      break;
    }
    char buf[256];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    s.append(buf, static_cast<size_t>(got));
  }
  // Without a newline find gives npos and the whole text is returned; bytes read beyond the
  // newline are dropped.
  return s.substr(0, s.find('\n'));
}

}  // namespace

BoxLauncher::BoxLauncher(std::string program, std::string folder)
    : program_(std::move(program)), folder_(std::move(folder)) {
  if (folder_.empty()) {
    char tmpl[] = "/tmp/tlv-box.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      folder_ = tmpl;
      private_folder_ = true;
    }
  } else {
    std::error_code ec;
    fs::create_directories(folder_, ec);
  }
  if (!folder_.empty()) link_ = folder_ + "/com1";
}

BoxLauncher::~BoxLauncher() {
  // The box must be gone before its folder is removed, or it could still write there.
  Stop();
  if (private_folder_) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::string BoxLauncher::settings_file() const { return folder_ + "/talvo/TALVO.INI"; }

bool BoxLauncher::WriteSettings(const std::string& text) const {
  if (folder_.empty()) return false;
  std::error_code ec;
  fs::create_directories(folder_ + "/talvo", ec);
  std::ofstream f(settings_file(), std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

void BoxLauncher::UseFolder() const { setenv("XDG_CONFIG_HOME", folder_.c_str(), 1); }

std::string BoxLauncher::Start(const std::vector<std::string>& options, const std::string& com) {
  Stop();
  line_.clear();
  if (folder_.empty() || link_.empty()) return "no settings folder for the box";
  std::vector<std::string> args = {program_};
  if (listen_.empty())
    args.insert(args.end(), {"--link", link_});
  else
    args.insert(args.end(), {"--listen", listen_});
  args.insert(args.end(), options.begin(), options.end());
  if (!com.empty()) {
    args.insert(args.end(), {"--settings", settings_file(), "--com", com});
    std::error_code ec;
    fs::create_directories(folder_ + "/talvo", ec);
  }
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (capture_errors_) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  const int spawned = posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With this copy of the write end open, a box that dies early would never give end of file, and
  // FirstLine would wait its full 10 s.
  close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(out[0]);
    return "cannot start " + program_ + ": " + std::strerror(spawned);
  }
  bool timed_out = false;
  line_ = FirstLine(out[0], &timed_out);
  // Kept open until the box ends: what it writes after the line (the usage
  // text after a complaint) must not kill it with SIGPIPE.
  out_ = out[0];
  if (talvo_box::ReadyLine ready; talvo_box::ParseReadyLine(line_, &ready)) {
    if (!listen_.empty()) link_ = ready.link;  // "ready URL"
    return "";
  }
  if (timed_out) {
    Stop();
    return program_ + " said no ready line within " + std::to_string(kReadyWaitMs) + " ms";
  }
  // pid_ stays set, so Wait can still fetch the exit status of a box that complained.
  return line_.empty() ? program_ + " ended without a ready line" : line_;
}

int BoxLauncher::Stop() {
  // This also keeps -1 from kill, which would signal every process it may reach.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait();
}

int BoxLauncher::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  // Forgotten once waited for, so a later Stop cannot signal a reused pid.
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tlv::support
