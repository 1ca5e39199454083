// `talvo ports` on a fake sysfs, /dev and /proc tree in a temporary folder,
// and the reasons the tool gives when the library cannot open its port.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "json_reader.h"
#include "support/fake_root.h"
#include "talvo/ports/portscan.h"

namespace {

using talvo_tool::ExplainOpenFailure;
using talvo_tool::OpenFacts;

// Reads in binary so that the \r\n line ends of the settings file survive the comparison. A file
// that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using tlv::test::Ran;

// A machine in a folder: sysfs with an FTDI adapter, an ACM modem, a
// built-in UART, a UART slot without one and a virtual console; /dev with
// the nodes and a by-id name; /proc with a process that has the FTDI
// adapter open; and a settings folder.
class FakeMachine : public ::testing::Test {
 protected:
  // Builds the tree afresh for each test. The folders and files come first, then the links that
  // lead to them, and last the settings, whose values hold absolute paths and so need root_ to be
  // set.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tlv-ports.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1";
    const std::string ftdi = usb + "/1-1/1-1:1.0/ttyUSB0";
    // The values end in a newline, as in the real sysfs, so the tool has to strip it: "0403\n" and
    // "6001\n" must come out as 0403:6001. The modem at 1-2 has no serial, manufacturer, product
    // or latency_timer, which checks that the listing copes without them. The .keep files are
    // there to create the driver folders that the links below point to. Process 4243 is a
    // bystander that has no serial device open.
    Files({{usb + "/1-1/idVendor", "0403\n"},
           {usb + "/1-1/idProduct", "6001\n"},
           {usb + "/1-1/serial", "A50285BI\n"},
           {usb + "/1-1/manufacturer", "FTDI\n"},
           {usb + "/1-1/product", "FT232R USB UART\n"},
           {ftdi + "/latency_timer", "16\n"},
           {usb + "/1-2/idVendor", "2341\n"},
           {usb + "/1-2/idProduct", "0043\n"},
           {"sys/devices/platform/serial8250/tty/ttyS0/type", "4\n"},
           {"sys/devices/platform/serial8250/tty/ttyS1/type", "0\n"},
           {"sys/devices/virtual/tty/tty1/dev", "4:1\n"},
           {"sys/bus/usb-serial/drivers/ftdi_sio/.keep", ""},
           {"sys/bus/usb/drivers/cdc_acm/.keep", ""},
           {"sys/bus/platform/drivers/serial8250/.keep", ""},
           {"dev/ttyUSB0", ""},
           {"dev/ttyACM0", ""},
           {"dev/ttyS0", ""},
           {"proc/4242/comm", "minicom\n"},
           {"proc/4243/comm", "bash\n"}});
    // The device links decide where the search for USB attributes starts. For ttyUSB0 the link
    // ends in the ttyUSB0 folder, two levels below 1-1 with its idVendor; for ttyACM0 it ends in
    // the interface 1-2:1.0, one level below 1-2. The last part of a driver link's target is the
    // driver name the listing shows. tty1 gets no device link, which marks it as having no
    // hardware.
    Links({{ftdi + "/driver", root_ + "/sys/bus/usb-serial/drivers/ftdi_sio"},
           {ftdi + "/tty/ttyUSB0/device", "../../../ttyUSB0"},
           {"sys/class/tty/ttyUSB0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0"},
           {usb + "/1-2/1-2:1.0/driver", root_ + "/sys/bus/usb/drivers/cdc_acm"},
           {usb + "/1-2/1-2:1.0/tty/ttyACM0/device", "../../../1-2:1.0"},
           {"sys/class/tty/ttyACM0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0"},
           {"sys/devices/platform/serial8250/driver", root_ + "/sys/bus/platform/drivers/serial8250"},
           {"sys/devices/platform/serial8250/tty/ttyS0/device", "../../../serial8250"},
           {"sys/devices/platform/serial8250/tty/ttyS1/device", "../../../serial8250"},
           {"sys/class/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0"},
           {"sys/class/tty/ttyS1", "../../devices/platform/serial8250/tty/ttyS1"},
           {"sys/class/tty/tty1", "../../devices/virtual/tty/tty1"},
           {std::string("dev/serial/by-id/") + kById, "../../ttyUSB0"},
           {"proc/4242/fd/3", root_ + "/dev/ttyUSB0"},
           {"proc/4243/fd/0", "/dev/pts/9"}});
    settings_ = root_ + "/config/talvo/TALVO.INI";
    // COM2 reaches the adapter through its by-id link, COM5 names a node that does not exist, and
    // COMPort selects COM2 for commands that log in. The tests rely on all three.
    Files({{"config/talvo/TALVO.INI", "[Settings]\r\nCOMPort=COM2\r\n[Ports]\r\nCOM2=" + root_ + "/dev/serial/by-id/" +
                                          kById + "\r\nCOM5=" + root_ + "/dev/ttyUSB7\r\n"}});
  }

  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }

  void Files(std::initializer_list<std::pair<std::string, std::string>> files) { tlv::test::WriteFiles(root_, files); }
  void Links(std::initializer_list<std::pair<std::string, std::string>> links) { tlv::test::MakeLinks(root_, links); }

  // Runs the tool with the fake roots and this settings folder.
  Ran Tool(const std::string& args) { return tlv::test::ToolInRoot(root_, std::string(TALVO_BIN) + " " + args); }

  // The lines of one device's block in the listing.
  static std::string Block(const std::string& out, const std::string& name) {
    // The line end is part of the search, so a name that merely starts the same way does not
    // match: ttyS1 would not find ttyS10. The first hit is taken as the block's heading.
    const std::size_t at = out.find(name + "\n");
    if (at == std::string::npos) return "";
    std::size_t end = out.find("\n\n", at);
    // The block ends at a blank line or at the next line that starts with a device name, whichever
    // comes first. npos is the largest size_t, so the comparison also works when there is no blank
    // line.
    for (const char* next : {"\nttyUSB", "\nttyACM", "\nttyS"}) {
      const std::size_t n = out.find(next, at + 1);
      if (n != std::string::npos && n < end) end = n;
    }
    // With at = 10 and end = 50 this takes 41 characters, the newline at 50 included. The
    // expectations search for text ending in "\n", so the last line of a block needs it.
    return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);  // with its line end
  }

  static constexpr const char* kById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  std::string root_, settings_;
};

// Checks the text listing device by device and then the same facts as JSON. Every expectation
// prints the whole output on failure, because Block returns an empty string for a device that is
// not listed.
TEST_F(FakeMachine, ListsTheDevicesThatCouldBeABox) {
  const Ran r = Tool("ports");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string ftdi = Block(r.out, "ttyUSB0");
  EXPECT_NE(ftdi.find("Device:          " + root_ + "/dev/ttyUSB0\n"), std::string::npos) << r.out;
  EXPECT_NE(ftdi.find("By id:           " + root_ + "/dev/serial/by-id/" + kById + "\n"), std::string::npos) << r.out;
  EXPECT_NE(ftdi.find("Driver:          ftdi_sio\n"), std::string::npos) << r.out;
  // One line put together from five sysfs files: vendor and product number, serial, then
  // manufacturer and product in brackets.
  EXPECT_NE(ftdi.find("USB:             0403:6001  serial A50285BI  (FTDI FT232R USB UART)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(ftdi.find("Latency timer:   16 ms"), std::string::npos) << r.out;
  // The number is the folder name under /proc and the name comes from its comm file. The match
  // rests on the link fd/3, which leads to the device node.
  EXPECT_NE(ftdi.find("In use:          by process 4242 (minicom)\n"), std::string::npos) << r.out;
  // The key holds the by-id path, not /dev/ttyUSB0, so the tool must follow the link to see that
  // both are the same device.
  EXPECT_NE(ftdi.find("COM name:        COM2\n"), std::string::npos) << r.out;

  const std::string acm = Block(r.out, "ttyACM0");
  EXPECT_NE(acm.find("Driver:          cdc_acm\n"), std::string::npos) << r.out;
  // The newline directly after the numbers shows that the absent serial and product texts leave
  // nothing behind.
  EXPECT_NE(acm.find("USB:             2341:0043\n"), std::string::npos) << r.out;
  // The modem has no latency_timer file, so the line must be left out and not shown with a zero.
  EXPECT_EQ(acm.find("Latency timer"), std::string::npos) << r.out;
  EXPECT_NE(acm.find("In use:          no\n"), std::string::npos) << r.out;
  EXPECT_NE(acm.find("COM name:        none"), std::string::npos) << r.out;

  const std::string uart = Block(r.out, "ttyS0");
  EXPECT_NE(uart.find("Driver:          serial8250\n"), std::string::npos) << r.out;
  EXPECT_EQ(uart.find("USB:"), std::string::npos) << r.out;
  // No UART in the second slot, no hardware behind the console.
  EXPECT_EQ(r.out.find("ttyS1"), std::string::npos) << r.out;
  // The line end keeps the search to the bare name at the end of a line.
  EXPECT_EQ(r.out.find("tty1\n"), std::string::npos) << r.out;
  // A key that leads to no device found.
  EXPECT_NE(r.out.find("  COM5=" + root_ + "/dev/ttyUSB7\n"), std::string::npos) << r.out;

  const Ran j = Tool("--json ports");
  ASSERT_EQ(j.status, 0) << j.out;
  cli_test::JsonValue doc;
  std::string why;
  ASSERT_TRUE(cli_test::ParseJson(j.out, &doc, &why)) << why << j.out;
  const auto& devices = doc["devices"];
  // Guards the indexing below: a missing or additional device would shift the positions.
  ASSERT_EQ(devices.size(), 3u) << j.out;
  const auto& ftdi_json = devices[2];  // by name: ttyACM0, ttyS0, ttyUSB0
  EXPECT_EQ(ftdi_json["name"].string, "ttyUSB0");
  EXPECT_EQ(ftdi_json["usb"].string, "0403:6001");
  EXPECT_EQ(ftdi_json["latencyTimerMs"].Int(), 16);
  ASSERT_EQ(ftdi_json["inUseBy"].size(), 1u);
  EXPECT_EQ(ftdi_json["inUseBy"][0]["pid"].Int(), 4242);
  ASSERT_EQ(ftdi_json["com"].size(), 1u);
  EXPECT_EQ(ftdi_json["com"][0].string, "COM2");
  // COM5 matches no listed device, so it belongs under otherPorts and not in a device's com list.
  EXPECT_EQ(doc["otherPorts"]["COM5"].string, root_ + "/dev/ttyUSB7");
}

// Maps two ports one after the other, reads the settings file back, and checks that the listing
// agrees. Afterwards the rejected forms must leave the file alone.
TEST_F(FakeMachine, MapWritesTheKeyOfPorts) {
  // A bare name is a device in /dev; a device with a stable name gets a note.
  Ran r = Tool("ports --map COM3 ttyUSB0");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("COM3=" + root_ + "/dev/ttyUSB0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: " + root_ + "/dev/serial/by-id/" + kById), std::string::npos) << r.out;
  // Replacing a key keeps one line of it and the rest of the file.
  r = Tool("ports --map com2 " + root_ + "/dev/ttyACM0");
  // The key is given in lower case but must replace the existing COM2 line, not add a second key
  // that differs in case.
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string ini = Slurp(settings_);
  EXPECT_NE(ini.find("[Settings]\r\nCOMPort=COM2\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("COM2=" + root_ + "/dev/ttyACM0\r\n"), std::string::npos) << ini;
  // The by-id name stood in the old COM2 line alone, so finding it here would mean that the old
  // line was kept beside the new one.
  EXPECT_EQ(ini.find(kById), std::string::npos) << ini;
  // The first call gave the bare name ttyUSB0. The file holds the full path, and the second call
  // must not have lost it.
  EXPECT_NE(ini.find("COM3=" + root_ + "/dev/ttyUSB0\r\n"), std::string::npos) << ini;
  r = Tool("ports");
  EXPECT_NE(Block(r.out, "ttyACM0").find("COM name:        COM2\n"), std::string::npos) << r.out;
  EXPECT_NE(Block(r.out, "ttyUSB0").find("COM name:        COM3\n"), std::string::npos) << r.out;

  // COM0 and COM256 lie just outside the accepted numbers, LPT1 is no COM name, one call lacks the
  // device, and the last has a stray argument.
  for (const char* bad : {"ports --map COM0 ttyUSB0", "ports --map LPT1 ttyUSB0", "ports --map COM256 ttyUSB0",
                          "ports --map COM2", "ports extra"}) {
    const std::string before = Slurp(settings_);
    // Status 2 marks a wrong command line, unlike the 1 of a failed login. Comparing the file
    // before and after shows that the arguments are checked before anything is written.
    EXPECT_EQ(Tool(bad).status, 2) << bad;
    EXPECT_EQ(Slurp(settings_), before) << bad;
  }
}

TEST_F(FakeMachine, AFailedLoginSaysWhyThePortCannotBeUsed) {
  // COM2 leads to a by-id name whose adapter is unplugged.
  ASSERT_EQ(unlink((root_ + "/dev/serial/by-id/" + kById).c_str()), 0);
  ASSERT_EQ(symlink("../../ttyUSB9", (root_ + "/dev/serial/by-id/" + kById).c_str()), 0);
  const Ran r = Tool("--no-progress info");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Login failed with error 202"), std::string::npos) << r.out;
  // The message shows the link's target exactly as stored, relative part included, not a resolved
  // path.
  EXPECT_NE(r.out.find("talvo: COM2 is " + root_ + "/dev/serial/by-id/" + kById +
                       " (key COM2 of [Ports]): no such device: the link leads to ../../ttyUSB9"),
            std::string::npos)
      << r.out;
}

// ---- the reasons, from what the system says -----------------------------------

TEST(OpenFailure, TheReasonFollowsWhatTheSystemSaid) {
  // Starts from a device on which nothing is wrong, so a case states just the facts that differ.
  // The result is a copy, and no case can affect another.
  auto facts = [](auto change) {
    OpenFacts f;
    f.port = "COM1";
    f.path = "/dev/ttyUSB0";
    f.from_settings = true;
    f.exists = true;
    f.is_char_device = true;
    f.is_terminal = true;
    f.group = "dialout";
    change(f);
    return f;
  };
  // The code counts as well as the facts: untouched facts give "refused the line settings" with
  // 203 but "opens now" with 202. In the same way EACCES leads to two different pieces of advice,
  // depending on in_group.
  const struct {
    OpenFacts f;
    int code;
    const char* want;
  } kCases[] = {
      {facts([](OpenFacts& f) { f.exists = false; }), 202, "COM1 is /dev/ttyUSB0 (key COM1 of [Ports]): no such device"},
      {facts([](OpenFacts& f) { f.from_settings = false, f.path = "/dev/ttyS0", f.exists = false; }), 202,
       "COM1 is /dev/ttyS0 (the default: no key COM1 in [Ports]): no such device; set the key"},
      {facts([](OpenFacts& f) { f.open_errno = EACCES; }), 202,
       "permission denied: the device belongs to group dialout, and you are not in it; add yourself with  sudo "
       "usermod -a -G dialout $USER  and log in again"},
      {facts([](OpenFacts& f) { f.open_errno = EACCES, f.in_group = true; }), 202,
       "permission denied (the device belongs to group dialout, which you are in: log in again"},
      {facts([](OpenFacts& f) { f.open_errno = ENXIO; }), 202, ": no such device: the device file is there"},
      {facts([](OpenFacts& f) { f.open_errno = EIO; }), 202, ": no such device: the device file is there"},
      {facts([](OpenFacts& f) { f.open_errno = EBUSY, f.holders = {{77, "app"}}; }), 202,
       ": in use: another program holds it for exclusive use (process 77 (app))"},
      {facts([](OpenFacts& f) { f.locked = true, f.holders = {{1234, "minicom"}}; }), 202,
       ": in use by process 1234 (minicom)"},
      {facts([](OpenFacts& f) { f.locked = true; }), 202, ": in use by another program"},
      {facts([](OpenFacts& f) { f.is_char_device = false; }), 202, ": not a serial device (no device file at all)"},
      {facts([](OpenFacts& f) { f.is_terminal = false; }), 203, ": not a serial device (a device, but no terminal)"},
      {facts([](OpenFacts&) {}), 203, ": the device opens, but refused the line settings"},
      {facts([](OpenFacts&) {}), 202, ": the device opens now"},
  };
  for (const auto& c : kCases) {
    const std::string said = ExplainOpenFailure(c.f, c.code);
    // A substring search, so a case can leave out the start of the message, and can stop in the
    // middle of a sentence as the in_group case does.
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
  }
}

// What is gathered from real files, a terminal and a lock of another process.
TEST(OpenFailure, FactsComeFromTheDevice) {
  char tmpl[] = "/tmp/tlv-facts.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int master = -1, slave = -1;
  char pts[PATH_MAX];
  // A pseudo-terminal gives a real terminal device without any hardware; its name lands in pts.
  ASSERT_EQ(openpty(&master, &slave, pts, nullptr, nullptr), 0);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is examined.
  std::ofstream(dir + "/plain") << "x";
  ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink(pts, (dir + "/box").c_str()), 0);
  talvo_tool::Roots roots;  // the real /proc
  // The port number 4 in the map has to agree with the name COM4, or the path would not be found
  // for it.
  auto gather = [&](const std::string& path) {
    return talvo_tool::GatherOpenFacts(roots, "COM4", {{4, path}});
  };
  OpenFacts f = gather(dir + "/dangling");
  // For a dangling link the file counts as absent, yet the link's target is still reported; the
  // message about an unplugged adapter needs both.
  EXPECT_FALSE(f.exists);
  EXPECT_EQ(f.link_target, dir + "/gone");
  f = gather(dir + "/plain");
  EXPECT_TRUE(f.exists && !f.is_char_device);
  f = gather("/dev/null");
  // /dev/null separates the two checks: it is a character device and opens without error, but it
  // is no terminal.
  EXPECT_TRUE(f.is_char_device && f.open_errno == 0 && !f.is_terminal);
  f = gather(dir + "/box");
  // This process has the slave side open itself, and still no holder may be reported.
  EXPECT_TRUE(f.is_terminal && !f.locked && f.holders.empty());

  // Another process holds the terminal's lock.
  int ready[2];
  // The pipe makes the parent wait until the child has tried to take the lock. Without it the
  // facts could be gathered too early.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A flock lock belongs to the open file description. The inherited slave descriptor shares its
    // description with the parent, so the child opens the terminal anew to hold a lock of its own.
    // O_NOCTTY keeps it from becoming the controlling terminal.
    const int fd = open(pts, O_RDWR | O_NOCTTY);
    const bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
    (void)!write(ready[1], locked ? "y" : "n", 1);
    // Keeps the descriptor open, and with it the lock, until the parent kills the child. Were
    // pause to return, _exit would leave without running the exit handlers inherited from the test
    // program.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  f = gather(dir + "/box");
  EXPECT_TRUE(f.locked);
  bool child_named = false;
  // Looks for the child among the holders instead of expecting a single entry at a fixed position.
  for (const auto& p : f.holders) child_named = child_named || p.pid == child;
  EXPECT_TRUE(child_named);
  EXPECT_NE(ExplainOpenFailure(f, 202).find("in use by process " + std::to_string(child)), std::string::npos)
      << ExplainOpenFailure(f, 202);
  // The child does not end by itself, so the kill must come before waitpid, which would otherwise
  // block. waitpid then clears away the ended process.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  close(master);
  close(slave);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
