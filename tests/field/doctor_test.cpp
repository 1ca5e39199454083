// `talvo doctor` against the emulator with a knob for each fault of a box,
// and against pseudo-terminals and a fake sysfs, /dev and /proc set up to
// show each fault of a port that can be made here.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "json_reader.h"
#include "login_line.h"
#include "support/fake_root.h"

namespace {

using tlv::test::Ran;

Ran RunTool(const std::string& command) { return tlv::test::RunShell(command + " 2>/dev/null"); }

struct Check {
  std::string status, text, fix;
};

// The checks of a --json run by name.
std::map<std::string, Check> Checks(const Ran& r) {
  std::map<std::string, Check> checks;
  cli_test::JsonValue doc;
  std::string why;
  if (!cli_test::ParseJson(r.out, &doc, &why)) return checks;
  const auto& list = doc["checks"];
  for (std::size_t i = 0; i < list.size(); ++i)
    checks[list[i]["name"].string] = {list[i]["status"].string, list[i]["text"].string, list[i]["fix"].string};
  return checks;
}

// A good box passes every check; each fault of the box is named by the
// check it belongs to, with the exit status of its weight.
TEST(DoctorOnTheEmulator, EachFaultOfTheBoxIsItsCheck) {
  const struct {
    const char* knobs;
    int status;
    const char* check;  // the one check that is not passed ("" for none)
    const char* mark;
    const char* text;  // in its text, or in its fix
  } kCases[] = {
      {"", 0, "", "", ""},
      {"--emulate-silent", 3, "login", "failure", "did not answer"},
      {"--emulate-self-test 8,0x24,0x80", 3, "login", "failure", "error 218"},
      {"--emulate-system-fault", 3, "system status", "failure", "reports a fault"},
      {"--emulate-rate 1200", 1, "login", "warning", "the box was at 1200 baud, found by a rate search"},
      {"--emulate-extra-delay-ms 30", 1, "reply times", "warning", "longer than the line needs"},
      {"--emulate-stray 0x55", 1, "line", "warning", "stray bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.knobs);
    const Ran r = RunTool(std::string(TALVO_BIN) + " --json --emulate " + c.knobs + " doctor");
    EXPECT_EQ(r.status, c.status) << r.out;
    const auto checks = Checks(r);
    ASSERT_EQ(checks.count("reply times"), 1u) << r.out;
    for (const auto& [name, check] : checks) {
      if (name == c.check) {
        EXPECT_EQ(check.status, c.mark) << name;
        EXPECT_NE((check.text + " " + check.fix).find(c.text), std::string::npos) << check.text;
        EXPECT_FALSE(check.fix.empty()) << name;
      } else if (check.status != "skipped") {
        EXPECT_EQ(check.status, "pass") << name << ": " << check.text;
      }
    }
  }
  // The text form: one line per check, the mark first, the fix under it.
  const Ran text = RunTool(std::string(TALVO_BIN) + " --emulate --emulate-system-fault doctor");
  EXPECT_EQ(text.status, 3);
  EXPECT_NE(text.out.find("  \u2714 self test        00 00 00 (passed)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  \u2718 system status    0: the box reports a fault\n                     fix: "),
            std::string::npos)
      << text.out;
}

// Ports that show each fault, named by key COM2 of a settings file in a
// temporary folder (the default name: COM2 without a key, /dev/ttyS1 of
// the fake /dev).
class DoctorOnPorts : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-doctor.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    char name[PATH_MAX];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    pts_ = name;
    for (const char* d : {"/config", "/config/talvo", "/dev", "/sys", "/proc"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0);
  }
  void TearDown() override {
    if (login_ > 0) {
      kill(login_, SIGKILL);
      waitpid(login_, nullptr, 0);
    }
    close(master_);
    close(slave_);
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
  }
  void File(const std::string& path, const std::string& content) {
    const std::string full = root_ + "/" + path;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
    std::ofstream(full) << content;
  }
  void Link(const std::string& path, const std::string& target) {
    const std::string full = root_ + "/" + path;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), full.c_str()), 0);
  }
  void Com2(const std::string& value) {
    File("config/talvo/TALVO.INI", value.empty() ? "[Settings]\r\n" : "[Ports]\r\nCOM2=" + value + "\r\n");
  }
  std::string Numbers() const {
    struct stat st {};
    stat(pts_.c_str(), &st);
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }
  Ran Doctor(bool fake_proc) {
    return RunTool("XDG_CONFIG_HOME='" + root_ + "/config' TALVO_SYSFS_ROOT='" + root_ + "/sys' TALVO_DEV_ROOT='" +
               root_ + "/dev' " + (fake_proc ? "TALVO_PROC_ROOT='" + root_ + "/proc' " : std::string()) + TALVO_BIN +
               " --json doctor --port COM2");
  }
  std::string root_, pts_;
  int master_ = -1, slave_ = -1;
  pid_t login_ = 0;
};

TEST_F(DoctorOnPorts, EachFaultOfThePortIsItsCheck) {
  const struct {
    const char* what;
    std::function<void(DoctorOnPorts*)> set_up;
    bool fake_proc;
    const char* check;
    const char* mark;
    const char* text;
  } kCases[] = {
      {"a link to nothing", [](DoctorOnPorts* t) { t->Link("gone", t->root_ + "/nothing"); t->Com2(t->root_ + "/gone"); },
       false, "device", "failure", "which is not there"},
      {"a plain file", [](DoctorOnPorts* t) { t->File("plain", "x"); t->Com2(t->root_ + "/plain"); }, false, "device",
       "failure", "is no device"},
      {"locked by another program",
       [](DoctorOnPorts* t) {
         t->Com2(t->pts_);
         ASSERT_EQ(flock(t->slave_, LOCK_EX | LOCK_NB), 0);
       },
       false, "held by", "failure", "holds it for itself"},
      {"the console, by default",
       [](DoctorOnPorts* t) {
         t->Com2("");
         t->Link("dev/ttyS1", t->pts_);
         t->File("sys/class/tty/ttyS1/dev", t->Numbers() + "\n");
         t->File("sys/class/tty/console/active", "ttyS1\n");
       },
       false, "system use", "failure", "the kernel's console (console=ttyS1): the library does not open it"},
      {"FTDI adapter with brltty and ModemManager running",
       [](DoctorOnPorts* t) {
         const std::string usb = "sys/devices/pci0000:00/usb1/1-1";
         t->File(usb + "/idVendor", "0403\n");
         t->File(usb + "/idProduct", "6001\n");
         t->File(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0/dev", t->Numbers() + "\n");
         t->File("sys/bus/usb-serial/drivers/ftdi_sio/.keep", "");
         t->Link(usb + "/1-1:1.0/ttyUSB0/driver", t->root_ + "/sys/bus/usb-serial/drivers/ftdi_sio");
         t->Link(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0/device", "../../../ttyUSB0");
         t->Link("sys/class/tty/ttyUSB0", "../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
         t->Link("dev/ttyUSB0", t->pts_);
         t->File("proc/700/comm", "brltty\n");
         t->File("proc/701/comm", "ModemManager\n");
         t->Com2(t->root_ + "/dev/ttyUSB0");
       },
       true, "brltty", "failure", "brltty takes CH341 and FTDI adapters (0403:6001)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.set_up(this);
    const Ran r = Doctor(c.fake_proc);
    EXPECT_EQ(r.status, 3) << r.out;
    const auto checks = Checks(r);
    ASSERT_EQ(checks.count(c.check), 1u) << r.out;
    EXPECT_EQ(checks.at(c.check).status, c.mark) << r.out;
    EXPECT_NE(checks.at(c.check).text.find(c.text), std::string::npos) << checks.at(c.check).text;
    EXPECT_FALSE(checks.at(c.check).fix.empty());
    if (std::string(c.check) == "brltty") {
      EXPECT_EQ(checks.at("ModemManager").status, "warning") << r.out;
      EXPECT_NE(checks.at("ModemManager").fix.find("ID_MM_DEVICE_IGNORE"), std::string::npos);
      EXPECT_EQ(checks.at("adapter").status, "pass") << r.out;
    } else {
      // A port that cannot be used is not tried.
      EXPECT_EQ(checks.at("login").status, "skipped") << r.out;
    }
  }
}

// A login on the line named in [Ports] is a warning: the box's traffic
// goes to it as well.
TEST_F(DoctorOnPorts, ALoginOnANamedLineIsAWarning) {
  Com2(pts_);
  login_ = tlv::test::StartLoginOn(pts_);
  ASSERT_GT(login_, 0);
  const auto checks = Checks(Doctor(false));
  ASSERT_EQ(checks.count("system use"), 1u);
  EXPECT_EQ(checks.at("system use").status, "warning");
  EXPECT_NE(checks.at("system use").text.find("a login runs on it (process " + std::to_string(login_)),
            std::string::npos)
      << checks.at("system use").text;
}

}  // namespace
