// Lines left as they were found: a terminal's settings go back when the
// port closes, and a COM name that leads by default to the kernel's console
// or to a terminal with a login on it is not opened.  On pseudo-terminals,
// with the default devices and the console list in a temporary folder.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "login_line.h"
#include "platform/platform.h"
#include "platform/posix/device.h"
#include "platform/posix/posix.h"

namespace tlv::posix {
namespace {

class Lines : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-lines.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    for (const char* d : {"/config", "/config/talvo", "/dev", "/sys", "/sys/class", "/sys/class/tty",
                          "/sys/class/tty/console", "/sys/class/tty/ttyS0"})
      ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0) << d;
    char name[PATH_MAX];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    pts_ = name;
    struct stat st{};
    ASSERT_EQ(stat(name, &st), 0);
    // /dev/ttyS0 of the fake tree is the pseudo-terminal, its numbers in sysfs.
    ASSERT_EQ(symlink(name, (dir_ + "/dev/ttyS0").c_str()), 0);
    std::ofstream(dir_ + "/sys/class/tty/ttyS0/dev") << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
    std::ofstream(dir_ + "/sys/class/tty/console/active") << "tty0\n";
    Settings("");
    dev_ = dir_ + "/dev";
    sys_ = dir_ + "/sys";
    saved_roots_ = TheDeviceRoots();
    TheDeviceRoots() = {dev_.c_str(), sys_.c_str(), "/proc"};
  }

  void TearDown() override {
    TheDeviceRoots() = saved_roots_;
    if (handle_ != kInvalidHandle) CloseHandle(handle_);
    if (login_ > 0) {
      kill(login_, SIGKILL);
      waitpid(login_, nullptr, 0);
    }
    close(master_);
    close(slave_);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  void Settings(const std::string& ports) {
    std::ofstream(dir_ + "/config/talvo/TALVO.INI") << "[Ports]\n" << ports;
  }

  // A process that has the pseudo-terminal as its controlling terminal, as
  // a getty or a login shell has.
  void StartLogin() {
    login_ = tlv::test::StartLoginOn(pts_);
    ASSERT_GT(login_, 0);
  }

  Handle Open(const char* port) {
    return SwitchCreateFile(port, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', 1);
  }

  // Runs f with standard error into a file; gives what was written.
  template <typename F>
  std::string Stderr(F f) {
    const std::string path = dir_ + "/stderr";
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, dev_, sys_, pts_;
  int master_ = -1, slave_ = -1;
  pid_t login_ = 0;
  Handle handle_ = kInvalidHandle;
  DeviceRoots saved_roots_{};
};

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         (a.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) == (b.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) &&
         cfgetospeed(&a) == cfgetospeed(&b) && cfgetispeed(&a) == cfgetispeed(&b) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

// A line in use as a terminal (cooked, echo, 4800 baud) is raw at 19200
// while the box is driven and as it was after the close.
TEST_F(Lines, TheTerminalsSettingsGoBackAtTheClose) {
  Settings("COM1=" + dev_ + "/ttyS0\n");
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_oflag |= OPOST;
  cfsetispeed(&before, B4800);
  cfsetospeed(&before, B4800);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave_, &before), 0);

  handle_ = Open("COM1");
  ASSERT_NE(handle_, kInvalidHandle) << "last error " << LastError();
  Dcb dcb{};
  ASSERT_EQ(BuildCommDCB("COM1:19200,n,8,1", &dcb), 1);
  ASSERT_EQ(SetCommState(handle_, &dcb), 1);
  termios during{};
  ASSERT_EQ(tcgetattr(slave_, &during), 0);
  ASSERT_FALSE(SameSettings(before, during));
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);

  ASSERT_EQ(CloseHandle(handle_), 1);
  handle_ = kInvalidHandle;
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_TRUE(SameSettings(before, after)) << std::hex << "lflag " << after.c_lflag << " (was " << before.c_lflag
                                           << "), speed " << cfgetospeed(&after);
}

// COM1 with no key leads to /dev/ttyS0; when that is the console or has a
// login on it, the open fails as for a missing device, says why once, and
// leaves the terminal alone.  Named in [Ports], the same line opens; a
// plain line opens by default.
TEST_F(Lines, ADefaultThatIsTheConsoleOrALoginIsNotOpened) {
  const struct {
    const char* what;
    bool console, login, named, refused;
  } kCases[] = {
      {"the console by default", true, false, false, true},
      {"a login by default", false, true, false, true},
      {"the console named in [Ports]", true, false, true, false},
      {"a login named in [Ports]", false, true, true, false},
      {"a plain line by default", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::ofstream(sys_ + "/class/tty/console/active") << (c.console ? "tty0 ttyS0\n" : "tty0\n");
    if (c.login && login_ == 0) StartLogin();
    if (!c.login && login_ > 0) {
      kill(login_, SIGKILL);
      waitpid(login_, nullptr, 0);
      login_ = 0;
    }
    Settings(c.named ? "COM1=" + dev_ + "/ttyS0\n" : "");
    termios before{};
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);

    const std::string said = Stderr([&] { handle_ = Open("COM1"); });
    if (c.refused) {
      EXPECT_EQ(handle_, kInvalidHandle);
      EXPECT_EQ(LastError(), kErrorFileNotFound);
      EXPECT_NE(said.find(c.console ? "the kernel's console (console=ttyS0)" : "a login runs on it (process " +
                                                                                     std::to_string(login_)),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("name it in [Ports] of " + dir_ + "/config/talvo/TALVO.INI: COM1=" + dev_ + "/ttyS0"),
                std::string::npos)
          << said;
      termios after{};
      ASSERT_EQ(tcgetattr(slave_, &after), 0);
      EXPECT_NE(after.c_lflag & ICANON, 0u);
      // Said once: a program that tries again is not told again.
      EXPECT_EQ(Stderr([&] { EXPECT_EQ(Open("COM1"), kInvalidHandle); }), "");
    } else {
      EXPECT_NE(handle_, kInvalidHandle) << "last error " << LastError();
      EXPECT_EQ(said, "");
      if (handle_ != kInvalidHandle) CloseHandle(handle_);
      handle_ = kInvalidHandle;
    }
  }
}

}  // namespace
}  // namespace tlv::posix
