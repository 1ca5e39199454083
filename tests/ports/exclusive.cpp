// A client of talvo-box that ends without Logout (killed, or a plain exit)
// must not leave the emulator's terminal exclusive: an ordinary user's next
// client opens the port.  Root passes an exclusive terminal, so the clients
// run as nobody.  Two mends meet here: the emulator clears the hold when
// its last client has gone, however it went, and the library gives the
// hold up when the process ends logged in.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

using LoginFn = int (*)(int);
using ErrorFn = unsigned (*)();
constexpr uid_t kNobody = 65534;

enum class End { Killed, Exit, Unload };

class Exclusive : public ::testing::TestWithParam<End> {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the clients as nobody";
    char tmpl[] = "/tmp/tlv-excl.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    link_ = dir_ + "/com1";
    fs::create_directories(dir_ + "/config/talvo");
    std::ofstream(dir_ + "/config/talvo/TALVO.INI")
        << "[Settings]\nCOMPort=COM1\nBaudrate=19200\n[Ports]\nCOM1=" << link_ << "\n";
    fs::copy_file(TLV_LIBRARY, dir_ + "/lib.so");
    StartBox();
    char pts[PATH_MAX];
    const ssize_t n = readlink(link_.c_str(), pts, sizeof pts - 1);
    ASSERT_GT(n, 0);
    pts[n] = 0;
    pts_ = pts;
    ASSERT_EQ(chown(pts, kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/config"))
      ASSERT_EQ(chown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((dir_ + "/config").c_str(), kNobody, kNobody), 0);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (box_ > 0) {
      kill(box_, SIGTERM);
      waitpid(box_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void StartBox() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    box_ = fork();
    ASSERT_GE(box_, 0);
    if (box_ == 0) {
      dup2(out[1], 1);
      execl(TLV_BOX, TLV_BOX, "--link", link_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said += c;
    close(out[0]);
    ASSERT_EQ(said.rfind("ready ", 0), 0u) << said;
  }

  // Runs f as nobody in a child; its exit status (0 when f gave "", else
  // 1 with the text on stderr), or 128 + the signal that ended it.
  template <typename F>
  int AsNobody(F f) {
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
      alarm(20);
      const std::string failed = f();
      if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.c_str());
      _exit(failed.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

  // Loads the library and logs in; "" or what failed.
  std::string LogIn(void** module) {
    *module = dlopen((dir_ + "/lib.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (*module == nullptr) return std::string("dlopen: ") + dlerror();
    auto login = reinterpret_cast<LoginFn>(dlsym(*module, "Login"));
    auto error = reinterpret_cast<ErrorFn>(dlsym(*module, "GetLastTalvoError"));
    if (login(1) != 1) return "Login: error " + std::to_string(error());
    return "";
  }
  // Whether the terminal can be opened now (it is not held exclusively).
  bool Opens() const {
    const int fd = open(pts_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  std::string dir_, link_, pts_;
  pid_t box_ = -1;
};

TEST_P(Exclusive, TheNextClientOfAnOrdinaryUserOpensThePort) {
  const End end = GetParam();
  const int first = AsNobody([&]() -> std::string {
    void* m = nullptr;
    const std::string failed = LogIn(&m);
    if (!failed.empty()) return failed;
    if (Opens()) return "the port was not held exclusively while logged in";
    switch (end) {
      case End::Killed: raise(SIGKILL); break;
      case End::Exit: std::exit(0);
      case End::Unload:
        // The library's process-end work, without the process's end: the
        // port stays open with its lock, but the exclusive hold is given up.
        dlclose(m);
        return Opens() ? "" : "still exclusive after the library's end";
    }
    return "";
  });
  EXPECT_EQ(first, end == End::Killed ? 128 + SIGKILL : 0);
  if (end == End::Unload) return;
  // The emulator has seen the client go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(AsNobody([&]() -> std::string {
              void* m = nullptr;
              return LogIn(&m);
            }),
            0)
      << "the next client";
}

INSTANTIATE_TEST_SUITE_P(Ends, Exclusive, ::testing::Values(End::Killed, End::Exit, End::Unload),
                         [](const ::testing::TestParamInfo<End>& p) {
                           return std::string(p.param == End::Killed ? "killed"
                                              : p.param == End::Exit ? "plain_exit"
                                                                     : "library_end");
                         });

}  // namespace
