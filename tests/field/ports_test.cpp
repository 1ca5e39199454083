// `talvo ports` tells the truth: a [Ports] key that leads through a link
// to a pseudo-terminal is a port that is there, a network key is a network
// port (reachable or not with --probe), the driver named is the one that
// drives the device, and a device that is the kernel's console or has a
// login on it is marked as such.  On a fake sysfs, /dev and /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "json_reader.h"
#include "support/fake_root.h"
#include "talvo/ports/portscan.h"

namespace {

using tlv::test::Ran;

// A TCP port on 127.0.0.1 that listens (reachable) or one that was bound
// and closed again (refused).
int LocalPort(bool listening, int* fd_out) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listening) {
    listen(fd, 4);
    *fd_out = fd;
  } else {
    close(fd);
  }
  return ntohs(a.sin_port);
}

class PortsTruth : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-field-ports.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // ttyS0 and ttyS1 as a current kernel shows them: the serial core's port
    // and controller devices (bus serial-base) between the terminal and the
    // UART's platform device.
    const std::string uart = "sys/devices/platform/serial8250";
    const std::string port0 = uart + "/serial8250:0/serial8250:0.0", port1 = uart + "/serial8250:0/serial8250:0.1";
    Files({{port0 + "/tty/ttyS0/type", "4\n"},
           {port1 + "/tty/ttyS1/type", "4\n"},
           {port0 + "/tty/ttyS0/dev", "4:64\n"},
           {port1 + "/tty/ttyS1/dev", "4:65\n"},
           {"sys/devices/virtual/tty/console/active", "tty0 ttyS0\n"},
           {"sys/bus/serial-base/drivers/port/.keep", ""},
           {"sys/bus/serial-base/drivers/ctrl/.keep", ""},
           {"sys/bus/platform/drivers/serial8250/.keep", ""},
           {"dev/ttyS0", ""},
           {"dev/ttyS1", ""},
           // A getty on ttyS1 (its controlling terminal 4:65), a shell on a pseudo-terminal.
           {"proc/4250/comm", "agetty\n"},
           {"proc/4250/stat", "4250 (agetty) S 1 4250 4250 1089 4250 4194560 0 0\n"},
           {"proc/4251/comm", "bash\n"},
           {"proc/4251/stat", "4251 (bash) S 1 4251 4251 34818 4251 4194560 0 0\n"}});
    Links({{port0 + "/driver", root_ + "/sys/bus/serial-base/drivers/port"},
           {port1 + "/driver", root_ + "/sys/bus/serial-base/drivers/port"},
           {uart + "/serial8250:0/driver", root_ + "/sys/bus/serial-base/drivers/ctrl"},
           {uart + "/driver", root_ + "/sys/bus/platform/drivers/serial8250"},
           {port0 + "/tty/ttyS0/device", "../../../serial8250:0.0"},
           {port1 + "/tty/ttyS1/device", "../../../serial8250:0.1"},
           {"sys/class/tty/ttyS0", "../../devices/platform/serial8250/serial8250:0/serial8250:0.0/tty/ttyS0"},
           {"sys/class/tty/ttyS1", "../../devices/platform/serial8250/serial8250:0/serial8250:0.1/tty/ttyS1"},
           {"sys/class/tty/console", "../../devices/virtual/tty/console"}});
    char name[PATH_MAX];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    pts_ = name;
    Links({{"emu/com2", pts_}});
    reachable_ = LocalPort(true, &listener_);
    refused_ = LocalPort(false, nullptr);
    ASSERT_NE(reachable_, 0);
    ASSERT_NE(refused_, 0);
    Files({{"config/talvo/TALVO.INI", "[Ports]\r\nCOM2=" + root_ + "/emu/com2\r\nCOM3=rfc2217://127.0.0.1:" +
                                          std::to_string(reachable_) + "\r\nCOM4=tcp://127.0.0.1:" +
                                          std::to_string(refused_) + "\r\nCOM5=" + root_ + "/dev/ttyUSB7\r\n"}});
  }

  void TearDown() override {
    close(master_);
    close(slave_);
    if (listener_ >= 0) close(listener_);
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
  }

  void Files(std::initializer_list<std::pair<std::string, std::string>> files) { tlv::test::WriteFiles(root_, files); }
  void Links(std::initializer_list<std::pair<std::string, std::string>> links) { tlv::test::MakeLinks(root_, links); }

  Ran Tool(const std::string& args) { return tlv::test::ToolInRoot(root_, std::string(TALVO_BIN) + " " + args); }

  // The line of COM name n in the list of the nine.
  static std::string ComLine(const std::string& out, int n) {
    const std::string list = out.substr(out.find("COM names the library opens"));
    const std::size_t at = list.find(" COM" + std::to_string(n) + " ");
    if (at == std::string::npos) return "";
    return list.substr(at, list.find('\n', at) - at);
  }

  std::string root_, pts_;
  int master_ = -1, slave_ = -1, listener_ = -1, reachable_ = 0, refused_ = 0;
};

TEST_F(PortsTruth, EachComNameSaysWhereItLeads) {
  const Ran r = Tool("ports --probe");
  ASSERT_EQ(r.status, 0) << r.out;
  const struct {
    int com;
    std::string has;
  } kCases[] = {
      {1, "ttyS0: the kernel's console (console=ttyS0), not opened by this default name (talvo ports --map COM1 " +
              root_ + "/dev/ttyS0 if the box is on it)"},
      {2, "(key of [Ports])  pseudo-terminal " + pts_},
      {3, "network port, RFC 2217, reachable"},
      {4, "network port, raw TCP, not reachable: Connection refused"},
      {5, "(key of [Ports])  not found"},
  };
  for (const auto& c : kCases) EXPECT_NE(ComLine(r.out, c.com).find(c.has), std::string::npos) << c.com << "\n" << r.out;
  // A pseudo-terminal is present among the keys that lead to no device of sysfs.
  EXPECT_NE(r.out.find("COM2=" + root_ + "/emu/com2  (present: pseudo-terminal " + pts_ + ")"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("COM3=rfc2217://127.0.0.1:" + std::to_string(reachable_) + "  (RFC 2217, reachable)"),
            std::string::npos)
      << r.out;
  // Without --probe a network port is still a network port, and nothing is tried.
  const Ran plain = Tool("ports");
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_NE(ComLine(plain.out, 4).find("network port, raw TCP"), std::string::npos) << plain.out;
  EXPECT_EQ(ComLine(plain.out, 4).find("reachable"), std::string::npos) << plain.out;
}

TEST_F(PortsTruth, TheDriverAndTheSystemsUseOfEachDevice) {
  const Ran r = Tool("ports");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::size_t s0 = r.out.find("ttyS0\n"), s1 = r.out.find("ttyS1\n");
  ASSERT_NE(s0, std::string::npos) << r.out;
  ASSERT_NE(s1, std::string::npos) << r.out;
  const std::string block0 = r.out.substr(s0, s1 - s0), block1 = r.out.substr(s1, r.out.find("\n\n", s1) - s1);
  EXPECT_NE(block0.find("Driver:          serial8250\n"), std::string::npos) << r.out;
  EXPECT_NE(block1.find("Driver:          serial8250\n"), std::string::npos) << r.out;
  EXPECT_NE(block0.find("System use:      the kernel's console (console=ttyS0) (the library does not open it by "
                        "its default name COM1)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(block1.find("System use:      a login runs on it (process 4250, agetty)"), std::string::npos) << r.out;

  const Ran j = Tool("--json ports --probe");
  ASSERT_EQ(j.status, 0) << j.out;
  cli_test::JsonValue doc;
  std::string why;
  ASSERT_TRUE(cli_test::ParseJson(j.out, &doc, &why)) << why << j.out;
  const auto& names = doc["comNames"];
  ASSERT_EQ(names.size(), 9u) << j.out;
  const struct {
    int com;
    const char* kind;
    bool present;
  } kCases[] = {{1, "serial", true},  {2, "pseudoTerminal", true}, {3, "network", false},
                {4, "network", false}, {5, "missing", false},      {7, "missing", false}};
  for (const auto& c : kCases) {
    EXPECT_EQ(names[static_cast<std::size_t>(c.com - 1)]["kind"].string, c.kind) << c.com;
    EXPECT_EQ(names[static_cast<std::size_t>(c.com - 1)]["present"].boolean, c.present) << c.com;
  }
  EXPECT_EQ(names[1]["target"].string, pts_);
  EXPECT_TRUE(names[2]["reachable"].boolean);
  EXPECT_FALSE(names[3]["reachable"].boolean);
  EXPECT_EQ(names[0]["systemUse"].string, "the kernel's console (console=ttyS0)");
  EXPECT_EQ(doc["devices"][0]["driver"].string, "serial8250");
}

// The reason given for a failed open of a default name that leads to the
// console or to a login, and that naming it in [Ports] is the way.
TEST(OpenFailureOfADefault, NamesTheSystemsUseAndTheKey) {
  talvo_tool::OpenFacts f;
  f.port = "COM1";
  f.path = "/dev/ttyS0";
  f.exists = f.is_char_device = f.is_terminal = true;
  f.use = "the kernel's console (console=ttyS0)";
  EXPECT_EQ(talvo_tool::ExplainOpenFailure(f, 202),
            "COM1 is /dev/ttyS0 (the default: no key COM1 in [Ports]): the kernel's console (console=ttyS0), which "
            "the library does not open by a default name; if the box really is on this line, name it:  talvo ports "
            "--map COM1 /dev/ttyS0");
}

}  // namespace
