// The talvo-box program on a real pseudo-terminal, reached with plain
// termios calls: it publishes its link, answers a ping at 19200 baud,
// honours the rate the client sets, and ends cleanly on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/box_launcher.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string BoxBinary() {
#ifdef TALVO_BOX_BIN
  return TALVO_BOX_BIN;
#else
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "talvo-box";
  std::string s(self, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/') + 1) + "talvo-box";
#endif
}

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

// Reads from fd until `want` bytes came or `ms` passed.
Bytes ReadFor(int fd, size_t want, int ms) {
  Bytes out;
  const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
  while (out.size() < want) {
    const uint64_t now = NowMs();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now)) <= 0) continue;
    uint8_t buf[256];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) out.insert(out.end(), buf, buf + got);
  }
  return out;
}

class TalvoBoxProgram : public ::testing::Test {
 protected:
  tlv::support::BoxLauncher box{BoxBinary()};
  std::string dir = box.folder(), link = dir + "/ttyTALVO";

  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    box.set_link(link);
    box.set_capture_errors(true);
  }

  // Starts the program and returns its "ready" line (or its first message:
  // standard error goes to the same pipe).
  std::string Start(const std::vector<std::string>& args) {
    box.Start(args, "");
    return box.line();
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Opens the published end as a serial port, raw, at `speed`.
  int Open(speed_t speed) {
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) SetSpeed(fd, speed);
    return fd;
  }
  static void SetSpeed(int fd, speed_t speed) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
  }
  static Bytes Ask(int fd, const Bytes& frame, size_t want, int ms) {
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
    return ReadFor(fd, want, ms);
  }
};

TEST_F(TalvoBoxProgram, AnswersAPingHonoursTheRateAndEndsOnSigterm) {
  const std::string ready = Start({});
  ASSERT_EQ(ready.rfind("ready " + link + " /dev/", 0), 0u) << ready;
  struct stat st{};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  const Bytes ping = {0xA5, 0xA5};
  const Bytes ack = {'A'};
  int fd = Open(B19200);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Ask(fd, ping, 1, 2000), ack);
  // At another rate the box hears noise and the client hears nothing.
  SetSpeed(fd, B9600);
  EXPECT_TRUE(Ask(fd, ping, 1, 300).empty());
  // Rate command at the old rate, acknowledged at the old rate ...
  SetSpeed(fd, B19200);
  EXPECT_EQ(Ask(fd, {166, 1, 167}, 1, 2000), ack);
  // ... then the box listens at 9600, also for a client that opens it anew.
  usleep(100'000);
  close(fd);
  fd = Open(B9600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Ask(fd, ping, 1, 2000), ack);
  const Bytes id = Ask(fd, {160, 160}, 35, 2000);
  ASSERT_EQ(id.size(), 35u);
  EXPECT_EQ(id[0], 'D');
  close(fd);

  // SIGTERM: it exits with 0 ...
  EXPECT_EQ(box.Stop(), 0);
  EXPECT_NE(lstat(link.c_str(), &st), 0);  // ... and the link is gone
}

TEST_F(TalvoBoxProgram, TakesKnobsAsOptions) {
  ASSERT_EQ(Start({"--rate", "2400", "--self-test", "8,0x24,128", "--refuse-ping", "52"}).rfind("ready ", 0), 0u);
  const int fd = Open(B2400);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Ask(fd, {0xA5, 0xA5}, 3, 2000), (Bytes{'N', 0x34, 0x82}));
  EXPECT_EQ(Ask(fd, {162, 162}, 5, 2000), (Bytes{'D', 0x08, 0x24, 0x80, 0xF0}));
  close(fd);
}

// --settings writes the link into [Ports] of the settings file, replacing
// the key's old value and keeping every other byte of the file.
TEST_F(TalvoBoxProgram, WritesThePortsEntryIntoTheSettingsFile) {
  struct Case {
    std::vector<std::string> args;
    std::string before;  // "" : no file yet
    std::string after;   // with @ for the link
  };
  const std::string settings = dir + "/TALVO.INI";
  const Case cases[] = {
      {{}, "", "[Ports]\r\nCOM1=@\r\n"},
      {{},
       "[Settings]\r\nCOMPort=COM1\r\n; kept\r\n[Ports]\r\nCOM1=/old\r\nCOM2=/dev/ttyUSB0\r\n[Other]\r\nx=1\r\n",
       "[Settings]\r\nCOMPort=COM1\r\n; kept\r\n[Ports]\r\nCOM1=@\r\nCOM2=/dev/ttyUSB0\r\n[Other]\r\nx=1\r\n"},
      {{"--com", "com3"}, "[Settings]\nCOMPort=COM3\n[Ports]\nCOM1=/dev/ttyS0\n",
       "[Settings]\nCOMPort=COM3\n[Ports]\nCOM1=/dev/ttyS0\nCOM3=@\n"},
  };
  for (const Case& k : cases) {
    unlink(settings.c_str());
    if (!k.before.empty()) std::ofstream(settings, std::ios::binary) << k.before;
    std::vector<std::string> args = {"--settings", settings};
    args.insert(args.end(), k.args.begin(), k.args.end());
    ASSERT_EQ(Start(args).rfind("ready " + link + " /dev/", 0), 0u);
    std::string want = k.after;
    want.replace(want.find('@'), 1, link);
    EXPECT_EQ(Slurp(settings), want) << k.before;
    EXPECT_EQ(box.Stop(), 0);
  }
}

// A settings file it cannot write ends the program before it serves, and
// leaves no link behind; a --com that names no COM port, or one without
// --settings, is a bad command line.
TEST_F(TalvoBoxProgram, RefusesSettingsItCannotWrite) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string bad = "talvo-box: bad or incomplete option ";
  const Case cases[] = {
      {{"--settings", dir + "/missing/TALVO.INI", "--com", "COM12"}, 1,
       "talvo-box: cannot write key COM12 of [Ports] in " + dir + "/missing/TALVO.INI"},
      {{"--com", "COM2"}, 2, "talvo-box: --com COMn needs --settings FILE"},
      {{"--settings", dir + "/TALVO.INI", "--com", "COM0"}, 2, bad + "--com"},
      {{"--settings", dir + "/TALVO.INI", "--com", "COM256"}, 2, bad + "--com"},
      {{"--settings", dir + "/TALVO.INI", "--com", "COM2x"}, 2, bad + "--com"},
      {{"--settings", dir + "/TALVO.INI", "--com", "LPT1"}, 2, bad + "--com"},
      {{"--settings", ""}, 2, bad + "--settings"},
      {{"--settings"}, 2, bad + "--settings"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Start(k.args), k.message);
    EXPECT_EQ(box.Wait(), k.status) << k.args.back();
    struct stat st{};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << k.args.back();
    EXPECT_NE(lstat((dir + "/TALVO.INI").c_str(), &st), 0) << k.args.back();
  }
}

}  // namespace
