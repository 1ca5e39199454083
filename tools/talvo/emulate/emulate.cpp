// POSIX: the emulator on a pseudo-terminal (Windows: emulate_win32.cpp).
#ifndef _WIN32
#include "emulate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "settings_path.h"

namespace talvo_tool {
namespace {

namespace fs = std::filesystem;

// The emulator to stop when the tool is interrupted or told to end.
std::mutex g_running_mutex;
Emulator* g_running = nullptr;

// SIGINT, SIGTERM and SIGHUP are blocked in every thread of the tool and
// taken by one thread of their own, which stops the emulator as at a
// normal end (the box ended, its folder removed) outside any signal
// handler, then ends the tool by the same signal.
void StopOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      {
        std::lock_guard<std::mutex> lock(g_running_mutex);
        if (g_running != nullptr) g_running->Stop();
      }
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      _exit(128 + sig);
    }).detach();
  });
}

std::string SelfDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

bool Executable(const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string FindBoxProgram() {
  if (const char* env = std::getenv("TALVO_BOX"); env && *env) return env;
  const std::string beside = SelfDir() + "/talvo-box";
  if (Executable(beside)) return beside;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':'))
      if (Executable(d + "/talvo-box")) return d + "/talvo-box";
  }
  return {};
}

std::string SettingsFilePath() {
  // The library's own rule, so that the file named is the one it uses.
  char path[PATH_MAX];
  if (tlv::profile::SettingsPath("TALVO.INI", path, sizeof path)) return path;
  return "(none: no settings folder, the home folder is unknown)";
}

Emulator::~Emulator() {
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    if (g_running == this) g_running = nullptr;
  }
  Stop();
}

namespace {

// Each emulator folder names the process it belongs to in this file, so
// that a folder whose process was killed (and so could not remove it) is
// found and removed by the next start.
constexpr char kOwnerFile[] = "owner";

void RemoveStaleFolders(const std::string& tmp) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("talvo-", 0) != 0 || entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    std::ifstream owner(entry.path() / kOwnerFile);
    long pid = 0;
    if (!(owner >> pid) || pid <= 0) continue;  // not an emulator folder, or not ours to judge
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its process lives
    fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

bool Emulator::Start(const EmulatorConfig& config, std::string* why) {
  const std::string program = config.program.empty() ? FindBoxProgram() : config.program;
  if (!Executable(program)) {
    *why = "the emulator talvo-box was not found (looked beside this program and on PATH; build it with "
           "cmake --build build --target talvo-box, or give --emulator PATH)";
    return false;
  }
  StopOnSignals();
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    g_running = this;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmp_dir = tmp && *tmp ? tmp : "/tmp";
  RemoveStaleFolders(tmp_dir);
  std::string templ = tmp_dir + "/talvo-XXXXXX";
  if (!mkdtemp(templ.data())) {
    *why = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  dir_ = templ;
  std::ofstream(dir_ + "/" + kOwnerFile) << getpid() << "\n";
  link_ = dir_ + "/COM1";
  const std::string out = dir_ + "/talvo-box.out";

  std::vector<std::string> argv = {program, "--link", link_};
  argv.insert(argv.end(), config.knobs.begin(), config.knobs.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("cannot start the emulator: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    sigset_t none;  // the box takes the signals the tool leaves to its own thread
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      if (!config.show_box) dup2(fd, STDERR_FILENO);
      close(fd);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    setpgid(0, 0);  // a terminal's interrupt reaches the tool, which stops the emulator
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // and it ends with the tool in any case
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    pid_ = pid;
  }

  // Wait for "ready PATH DEVICE".
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::string text = ReadAll(out);
    if (talvo_box::ReadyLine ready; talvo_box::FindReadyLine(text, &ready)) {
      device_ = ready.device;
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "the emulator ended before it was ready: " + text;
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      *why = "the emulator did not become ready within 10 s: " + text;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A settings file of our own, with COM1 leading to the emulator.
  const std::string config_home = dir_ + "/config";
  fs::create_directories(config_home + "/talvo");
  ini_ = config_home + "/talvo/TALVO.INI";
  std::ofstream ini(ini_, std::ios::binary);
  ini << "[Settings]\r\n"
      << "LanguageWIN=TALVOWIN.UK\r\n"
      << "COMPort=COM1\r\n"
      << "SwPort=NONE\r\n"
      << "DorvaneSwitch=NONE\r\n"
      << "Baudrate=19200\r\n";
  log_ = config.log_file;
  if (log_.empty() && config.log_in_folder) log_ = dir_ + "/traffic.log";
  if (!log_.empty()) {
    ini << "DXLOG=" << log_ << "\r\n"
        << "HEXLOG=" << (config.hex_log ? 1 : 0) << "\r\n"
        << "DELAYEDLOG=" << (config.delayed_log ? 1 : 0) << "\r\n";
  }
  ini << "[Ports]\r\nCOM1=" << link_ << "\r\n";
  ini.close();
  if (!ini) {
    *why = "cannot write " + ini_;
    return false;
  }
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  return true;
}

std::string Emulator::OutputSoFar() const { return dir_.empty() ? output_ : ReadAll(dir_ + "/talvo-box.out"); }

void Emulator::Stop() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // What the box said at its end (a replay's report) and how it ended.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (!dir_.empty()) output_ = ReadAll(dir_ + "/talvo-box.out");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace talvo_tool
#endif  // _WIN32
