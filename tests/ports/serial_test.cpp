// The POSIX serial layer and stand-in switch library as a real port sees
// them, on pseudo-terminals: a device that goes and comes back under the
// same name, exclusive use, the line settings read back from the terminal,
// the read time-outs, the line error counts, the FTDI latency timer.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "platform/platform.h"
#include "platform/posix/device.h"
#include "platform/posix/posix.h"

namespace tlv::posix {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

constexpr CommTimeouts kNoWait = {0xFFFFFFFFu, 0, 0, 8, 1500};

// COM2 of a settings file in a temporary folder leads to a link, behind
// which a pseudo-terminal stands like the emulator's (which keeps its own
// slave end open as well).
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-port.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    link_ = dir_ + "/com2";
    Plug();
    mkdir((dir_ + "/config").c_str(), 0700);
    mkdir((dir_ + "/config/talvo").c_str(), 0700);
    std::ofstream(dir_ + "/config/talvo/TALVO.INI") << "[Ports]\nCOM2=" << link_ << "\n";
  }

  void TearDown() override {
    TheDeviceCalls() = saved_calls_;
    if (handle_ != kInvalidHandle) CloseHandle(handle_);
    Unplug();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // A new terminal under the same link name: the emulator (re)started.
  void Plug() {
    char name[PATH_MAX];
    ASSERT_EQ(openpty(&master_, &peer_slave_, name, nullptr, nullptr), 0);
    unlink(link_.c_str());
    ASSERT_EQ(symlink(name, link_.c_str()), 0);
  }
  // The emulator ends: both of its ends close, the terminal hangs up.
  void Unplug() {
    if (master_ >= 0) close(master_);
    if (peer_slave_ >= 0) close(peer_slave_);
    master_ = peer_slave_ = -1;
  }

  Handle Open(int final_flag) {
    return SwitchCreateFile("COM2", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', final_flag);
  }

  void OpenPort() {
    handle_ = Open(1);
    ASSERT_NE(handle_, kInvalidHandle) << "last error " << LastError();
    ASSERT_EQ(SetCommTimeouts(handle_, &kNoWait), 1);
  }

  std::string MasterRead(std::size_t n) {
    std::string s;
    const auto t = Clock::now();
    while (s.size() < n && MsSince(t) < 2000) {
      char b[64];
      const ssize_t r = read(master_, b, sizeof b);
      if (r > 0) s.append(b, static_cast<std::size_t>(r));
    }
    return s;
  }

  std::string dir_, link_;
  int master_ = -1, peer_slave_ = -1;
  Handle handle_ = kInvalidHandle;
  DeviceCalls saved_calls_ = TheDeviceCalls();
};

// ------------------------------------------------------- unplug and return

TEST_F(PortTest, AGoneDeviceIsLetGoAndTheReturnedOneOpensFresh) {
  OpenPort();
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_EQ(LastError(), kOpenPortInPlace);

  Unplug();
  // Gone: no "in place" for a dead handle, but the open's own failure, at
  // once, for either flag, as long as the device stays away.
  for (int final_flag : {0, 1, 0}) {
    const auto t = Clock::now();
    EXPECT_EQ(Open(final_flag), kInvalidHandle) << final_flag;
    EXPECT_EQ(LastError(), kErrorFileNotFound) << final_flag;
    EXPECT_LT(MsSince(t), 100);
  }
  EXPECT_EQ(PortOf(handle_), 0);  // the dead handle was closed

  Plug();  // back under the same name
  handle_ = Open(0);
  ASSERT_NE(handle_, kInvalidHandle) << LastError();
  ASSERT_EQ(SetCommTimeouts(handle_, &kNoWait), 1);
  uint32_t n = 0;
  EXPECT_EQ(WriteFile(handle_, "back", 4, &n), 1);
  EXPECT_EQ(MasterRead(4), "back");
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_EQ(LastError(), kOpenPortInPlace);
  EXPECT_EQ(Open(1), handle_);
}

// Bytes that came before a hang-up are read first; then the hang-up is
// reported.  The far end of a pseudo-terminal's master closing is a
// hang-up that keeps what was queued.
TEST(HangUp, TheBytesBeforeItAreReadFirst) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK | O_RDWR), 0);
  ASSERT_EQ(AddPort(master, 9), 1);
  ASSERT_EQ(SetCommTimeouts(master, &kNoWait), 1);
  ASSERT_EQ(write(slave, "xyz", 3), 3);
  ComStat stat{};
  const auto t = Clock::now();
  while (stat.cbInQue < 3 && MsSince(t) < 1000) ASSERT_EQ(ClearCommError(master, nullptr, &stat), 1);
  close(slave);  // the hang-up, with three bytes queued

  EXPECT_EQ(ClearCommError(master, nullptr, &stat), 1);
  EXPECT_EQ(stat.cbInQue, 3u);
  char buffer[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(ReadFile(master, buffer, 2, &got), 1);
  EXPECT_EQ(std::string(buffer, got), "xy");
  // A read that wants more than is left gets the rest.
  const CommTimeouts wait = {0, 0, 200, 0, 0};
  ASSERT_EQ(SetCommTimeouts(master, &wait), 1);
  ASSERT_EQ(ReadFile(master, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(std::string(buffer, got), "z");
  EXPECT_EQ(ReadFile(master, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(ClearCommError(master, nullptr, &stat), 0);
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(CloseHandle(master), 1);
}

// ----------------------------------------------------------- exclusive use

TEST_F(PortTest, ThePortIsExclusiveEvenForProgramsWithoutLocks) {
#if defined(TIOCGEXCL)
  OpenPort();
  int exclusive = 0;
  ASSERT_EQ(ioctl(peer_slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  // Closed, the terminal is free again for whoever opens it next.
  ASSERT_EQ(CloseHandle(handle_), 1);
  handle_ = kInvalidHandle;
  ASSERT_EQ(ioctl(peer_slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
#else
  GTEST_SKIP() << "no TIOCGEXCL on this system";
#endif
}

int FailingLock(int, int) {
  errno = ENOLCK;
  return -1;
}

TEST_F(PortTest, APortThatCannotBeLockedIsNotUsedUnlocked) {
  TheDeviceCalls().flock = FailingLock;
  EXPECT_EQ(Open(1), kInvalidHandle);
  EXPECT_NE(LastError(), 0u);
  EXPECT_NE(LastError(), kOpenPortInPlace);
  TheDeviceCalls() = saved_calls_;
  OpenPort();  // the lock works again, and so does the open
}

// ------------------------------------------------------- the line settings

termios asked;  // what the last tcsetattr() call was given
int RecordingSetAttributes(int fd, int actions, const termios* t) {
  asked = *t;
  return tcsetattr(fd, actions, t);
}

// A pseudo-terminal keeps every setting but two: it forces 8 data bits and
// no parity bit (CSIZE and PARENB).  Those are checked in what the terminal
// was asked for; the rest is read back from the terminal itself.
TEST_F(PortTest, LineSettingsReadBackFromTheTerminal) {
  TheDeviceCalls().set_attributes = RecordingSetAttributes;
  OpenPort();
  const struct {
    const char* mode;
    tcflag_t size;
    bool parity, odd, two_stop;
  } kCases[] = {
      {"COM2:9600,n,8,1", CS8, false, false, false}, {"COM2:9600,o,8,1", CS8, true, true, false},
      {"COM2:9600,e,8,1", CS8, true, false, false},  {"COM2:2400,e,7,2", CS7, true, false, true},
      {"COM2:9600,o,6,1", CS6, true, true, false},   {"COM2:1200,n,5,1.5", CS5, false, false, true},
      {"COM2:19200,n,8,1", CS8, false, false, false},
  };
  for (const auto& c : kCases) {
    Dcb dcb{};
    ASSERT_EQ(BuildCommDCB(c.mode, &dcb), 1) << c.mode;
    ASSERT_EQ(SetCommState(handle_, &dcb), 1) << c.mode << " last error " << LastError();
    EXPECT_EQ(asked.c_cflag & CSIZE, c.size) << c.mode;
    EXPECT_EQ((asked.c_cflag & PARENB) != 0, c.parity) << c.mode;
    termios t{};
    ASSERT_EQ(tcgetattr(peer_slave_, &t), 0);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd) << c.mode;     // odd and even the right way round
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity) << c.mode;   // received parity checked, and only then
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop) << c.mode;
    EXPECT_EQ(cfgetispeed(&t), cfgetispeed(&asked)) << c.mode;
    EXPECT_EQ(cfgetospeed(&t), speed_t(dcb.BaudRate == 19200 ? B19200 : dcb.BaudRate == 9600 ? B9600
                                       : dcb.BaudRate == 2400 ? B2400 : B1200)) << c.mode;
  }
}

// A read of n bytes waits multiplier * n + constant for them.
TEST_F(PortTest, TheReadMultiplierCountsPerByteAskedFor) {
  OpenPort();
  const struct {
    CommTimeouts t;
    uint32_t n;
    long wait_ms;
  } kCases[] = {
      {{0, 60, 100, 0, 0}, 4, 340},
      {{0, 60, 100, 0, 0}, 1, 160},
      {{0, 0, 150, 0, 0}, 8, 150},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(SetCommTimeouts(handle_, &c.t), 1);
    unsigned char buffer[8];
    uint32_t got = 99;
    const auto t = Clock::now();
    ASSERT_EQ(ReadFile(handle_, buffer, c.n, &got), 1);
    const long waited = MsSince(t);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(waited, c.wait_ms - 10) << c.n;
    EXPECT_LT(waited, c.wait_ms + 150) << c.n;
  }
}

// ------------------------------------------------------- line error counts

#if defined(__linux__) && defined(TIOCGICOUNT)
serial_icounter_struct fake_counts;
int FakeCounts(int, void* counts) {
  std::memcpy(counts, &fake_counts, sizeof fake_counts);
  return 0;
}

TEST_F(PortTest, LineErrorCountsBecomeTheFlagsOfTheirKind) {
  fake_counts = {};
  fake_counts.frame = 5;  // counted before the port was opened
  TheDeviceCalls().icount = FakeCounts;
  OpenPort();
  uint32_t flags = 99;
  ASSERT_EQ(ClearCommError(handle_, &flags, nullptr), 1);
  EXPECT_EQ(flags, 0u) << "errors from before the open";
  const struct {
    const char* what;
    int serial_icounter_struct::*count;
    uint32_t flag;
  } kCases[] = {
      {"parity", &serial_icounter_struct::parity, kCeRxParity},
      {"framing", &serial_icounter_struct::frame, kCeFrame},
      {"overrun", &serial_icounter_struct::overrun, kCeOverrun},
      {"buffer overrun", &serial_icounter_struct::buf_overrun, kCeRxOver},
      {"break", &serial_icounter_struct::brk, kCeBreak},
  };
  for (const auto& c : kCases) {
    fake_counts.*c.count += 1;
    ASSERT_EQ(ClearCommError(handle_, &flags, nullptr), 1);
    EXPECT_EQ(flags, c.flag) << c.what;
    ASSERT_EQ(ClearCommError(handle_, &flags, nullptr), 1);
    EXPECT_EQ(flags, 0u) << c.what << ": reported once";
  }
  fake_counts.parity += 2;
  fake_counts.frame += 1;
  ASSERT_EQ(ClearCommError(handle_, &flags, nullptr), 1);
  EXPECT_EQ(flags, uint32_t(kCeRxParity | kCeFrame));
}
#endif

// ------------------------------------------------------- the latency timer

TEST(LatencyTimer, IsSetToOneMillisecondOrItsSlownessSaid) {
  char tmpl[] = "/tmp/tlv-sysfs.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sys = tmpl;
  auto device = [&](const std::string& tty, const std::string& timer) {
    const std::string d = sys + "/devices/" + tty;
    EXPECT_EQ(std::system(("mkdir -p '" + d + "' '" + sys + "/class/tty/" + tty + "'").c_str()), 0);
    EXPECT_EQ(symlink(d.c_str(), (sys + "/class/tty/" + tty + "/device").c_str()), 0);
    if (!timer.empty()) std::ofstream(d + "/latency_timer") << timer;
    return d + "/latency_timer";
  };
  const std::string slow = device("ttyUSB0", "16\n");
  device("ttyUSB1", "1\n");
  device("ttyACM0", "");
  // A file that even root cannot write, holding a number above 1.
  const std::string ro = sys + "/devices/ttyUSB2";
  device("ttyUSB2", "");
  ASSERT_EQ(symlink("/proc/sys/kernel/ngroups_max", (ro + "/latency_timer").c_str()), 0);

  int ms = 0;
  EXPECT_EQ(TuneLatencyTimer(sys.c_str(), "ttyUSB0", &ms), LatencyTimer::kSet);
  EXPECT_EQ(ms, 16);
  std::ifstream in(slow);
  std::string now;
  in >> now;
  EXPECT_EQ(now, "1");
  EXPECT_EQ(TuneLatencyTimer(sys.c_str(), "ttyUSB0", &ms), LatencyTimer::kLow);
  EXPECT_EQ(TuneLatencyTimer(sys.c_str(), "ttyUSB1", &ms), LatencyTimer::kLow);
  EXPECT_EQ(ms, 1);
  EXPECT_EQ(TuneLatencyTimer(sys.c_str(), "ttyACM0", &ms), LatencyTimer::kNone);
  EXPECT_EQ(ms, -1);
  EXPECT_EQ(TuneLatencyTimer(sys.c_str(), "ttyS0", &ms), LatencyTimer::kNone);
  EXPECT_EQ(TuneLatencyTimer(sys.c_str(), "ttyUSB2", &ms), LatencyTimer::kReadOnly);
  EXPECT_GT(ms, 1);
  char line[512];
  LatencyNotice("ttyUSB2", 16, line, sizeof line);
  EXPECT_NE(std::string(line).find("ttyUSB2: the adapter's latency timer is 16 ms"), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("contrib/udev/"), std::string::npos) << line;
  ASSERT_EQ(std::system(("rm -rf '" + sys + "'").c_str()), 0);
}

}  // namespace
}  // namespace tlv::posix
