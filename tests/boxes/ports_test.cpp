// `talvo ports` tells one story of the COM names the library opens, COM1
// to COM9: the device each leads to (its [Ports] key, or /dev/ttyS<n-1> by
// default), and the devices that no such name reaches.  On a fake sysfs,
// /dev and /proc in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "json_reader.h"
#include "tool_runner.h"

namespace boxes_test {
namespace {

using cli_test::Ran;

// The link name that SetUp places under dev/serial/by-id and points at ttyUSB0. The COM7 key holds
// the path of this link, so the tests see a key that reaches its device through a link and not by
// the device's own name.
constexpr const char* kById = "usb-FTDI_FT232R_USB_UART_B1-if00-port0";

// A UART (ttyS0), an FTDI adapter with a stable name (ttyUSB0), a second
// adapter (ttyUSB1) and an ACM device (ttyACM0).
class PortStory : public ::testing::Test {
 protected:
  // root_ is set before anything else because File and Link put it in front of every path.
  void SetUp() override {
    root_ = dir_.path();
    const std::string usb = "sys/devices/pci0000:00/usb1";
    // The .keep files exist only to make their folders, which the driver links below point to.
    for (const char* d : {"ftdi_sio", "cdc_acm"}) File(std::string("sys/bus/drivers/") + d + "/.keep", "");
    File("sys/bus/drivers/serial8250/.keep", "");
    File("sys/devices/platform/serial8250/tty/ttyS0/type", "4\n");
    Link("sys/devices/platform/serial8250/driver", root_ + "/sys/bus/drivers/serial8250");
    // A relative target resolves from the folder of the link: three levels up from
    // serial8250/tty/ttyS0 is platform, so this leads back to platform/serial8250, where the
    // driver link is.
    Link("sys/devices/platform/serial8250/tty/ttyS0/device", "../../../serial8250");
    Link("sys/class/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0");
    const struct {
      const char* name;
      const char* port;
      const char* driver;
    } adapters[] = {{"ttyUSB0", "1-1", "ftdi_sio"}, {"ttyUSB1", "1-2", "ftdi_sio"}, {"ttyACM0", "1-3", "cdc_acm"}};
    for (const auto& a : adapters) {
      const std::string dev = usb + "/" + a.port + "/" + a.port + ":1.0";
      // All three adapters get the same ids, so only name, port and driver tell them apart.
      File(usb + "/" + a.port + "/idVendor", "0403\n");
      File(usb + "/" + a.port + "/idProduct", "6001\n");
      Link(dev + "/driver", root_ + "/sys/bus/drivers/" + a.driver);
      Link(dev + "/tty/" + a.name + "/device", "../../../" + std::string(a.port) + ":1.0");
      // The link needs a path relative to sys/class/tty, so the leading usb part of dev is cut
      // off: for ttyUSB0 what remains is 1-1/1-1:1.0.
      Link(std::string("sys/class/tty/") + a.name,
           "../../devices/pci0000:00/usb1/" + dev.substr(usb.size() + 1) + "/tty/" + a.name);
      File(std::string("dev/") + a.name, "");
    }
    // No ttyS1, ttyS8 or ttyUSB9 is made, which is why COM2, COM9 and COM8 are expected as "not
    // found".
    File("dev/ttyS0", "");
    File("proc/.keep", "");
    Link(std::string("dev/serial/by-id/") + kById, "../../ttyUSB0");
    // Three kinds of key: COM7 reaches a device through a link, COM8 names a device that is
    // absent, and COM12 names a present device under a number above 9. The text is kept in ini_ so
    // that a refused --map can be checked to have left the file alone.
    ini_ = "[Settings]\r\nCOMPort=COM7\r\n[Ports]\r\nCOM7=" + root_ + "/dev/serial/by-id/" + kById +
           "\r\nCOM8=" + root_ + "/dev/ttyUSB9\r\nCOM12=" + root_ + "/dev/ttyACM0\r\n";
    File("config/talvo/TALVO.INI", ini_);
  }

  // Returns void because ASSERT_EQ can only be used in a function that does.
  void File(const std::string& path, const std::string& content) {
    const std::string full = root_ + "/" + path;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
    std::ofstream(full) << content;
  }
  // The target is stored as given and need not exist yet. symlink fails on a path that is already
  // there, so each link can be made only once.
  void Link(const std::string& path, const std::string& target) {
    const std::string full = root_ + "/" + path;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), full.c_str()), 0) << full;
  }
  Ran Tool(const std::vector<std::string>& args) {
    cli_test::RunOptions o;
    o.env = {"XDG_CONFIG_HOME=" + root_ + "/config", "TALVO_SYSFS_ROOT=" + root_ + "/sys",
             "TALVO_DEV_ROOT=" + root_ + "/dev", "TALVO_PROC_ROOT=" + root_ + "/proc"};
    return cli_test::Talvo(args, o);
  }
  // The "COM name:" line of a device's block.
  static std::string ComLine(const std::string& out, const std::string& device) {
    // Takes the first line that ends in the device name. Rows of the COM name table can end that
    // way too, so this relies on the device blocks being printed before the table.
    const std::size_t at = out.find(device + "\n");
    if (at == std::string::npos) return "";
    const std::size_t line = out.find("  COM name:", at);
    if (line == std::string::npos) return "";
    return out.substr(line, out.find('\n', line) - line);
  }

  cli_test::TempDir dir_;
  std::string root_, ini_;
};

TEST_F(PortStory, EveryComNameWithItsDeviceAndTheDevicesNoNameReaches) {
  const Ran r = Tool({"ports"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ComLine(r.out, "ttyS0"), "  COM name:        COM1 (the default: no key COM1 in [Ports])") << r.out;
  EXPECT_EQ(ComLine(r.out, "ttyUSB0"), "  COM name:        COM7") << r.out;
  // The COM12 key does lead to this device, yet it must count as unreached, with the key named as
  // the reason.
  EXPECT_EQ(ComLine(r.out, "ttyACM0"),
            "  COM name:        none: no COM name of COM1 to COM9 leads here (COM12 of [Ports] is out of the "
            "library's reach); talvo ports --map COMn " +
                root_ + "/dev/ttyACM0")
      << r.out;
  EXPECT_EQ(ComLine(r.out, "ttyUSB1"),
            "  COM name:        none: no COM name of COM1 to COM9 leads here; talvo ports --map COMn " + root_ +
                "/dev/ttyUSB1")
      << r.out;
  // The nine names, the settings' own port marked.
  EXPECT_NE(r.out.find("\n  COM1  " + root_ + "/dev/ttyS0  (the default)  ttyS0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  COM2  " + root_ + "/dev/ttyS1  (the default)  not found\n"), std::string::npos) << r.out;
  // The star marks the port set by COMPort. The path is shown as the key holds it, and the last
  // column gives the device behind the link.
  EXPECT_NE(r.out.find("\n* COM7  " + root_ + "/dev/serial/by-id/" + kById + "  (key of [Ports])  ttyUSB0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  COM8  " + root_ + "/dev/ttyUSB9  (key of [Ports])  not found\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  COM9  " + root_ + "/dev/ttyS8  (the default)  not found\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("COM10 "), std::string::npos) << r.out;

  const Ran j = Tool({"--json", "ports"});
  ASSERT_EQ(j.status, 0) << j.err;
  cli_test::JsonValue doc;
  std::string why;
  ASSERT_TRUE(cli_test::ParseJson(j.out, &doc, &why)) << why;
  EXPECT_EQ(doc["configuredPort"].string, "COM7");
  const auto& names = doc["comNames"];
  // Fatal on a mismatch, since the fixed indexes below count on nine entries: index 0 is COM1, 6
  // is COM7, 7 is COM8.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[0]["name"].string, "COM1");
  EXPECT_FALSE(names[0]["fromSettings"].boolean);
  EXPECT_EQ(names[0]["found"].string, "ttyS0");
  EXPECT_EQ(names[6]["found"].string, "ttyUSB0");
  EXPECT_TRUE(names[6]["fromSettings"].boolean);
  EXPECT_EQ(names[7]["found"].type, cli_test::JsonValue::Type::Null);
  for (const auto& d : doc["devices"].items) {
    const bool reached = d["name"].string == "ttyS0" || d["name"].string == "ttyUSB0";
    EXPECT_EQ(d["reachable"].boolean, reached) << d["name"].string;
    if (d["name"].string == "ttyS0") {
      ASSERT_EQ(d["comByDefault"].size(), 1u);
      EXPECT_EQ(d["comByDefault"][0].string, "COM1");
    }
  }
}

TEST_F(PortStory, MapTakesCOM1ToCOM9AndRefusesTheRestWithTheReason) {
  // Two numbers above the range, one below it and one name without a number.
  for (const char* bad : {"COM10", "COM12", "COM0", "COMA"}) {
    const Ran r = Tool({"ports", "--map", bad, "ttyUSB1"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("COM1 to COM9"), std::string::npos) << r.err;
    EXPECT_EQ(cli_test::ReadFile(root_ + "/config/talvo/TALVO.INI"), ini_) << bad;
  }
  EXPECT_NE(Tool({"ports", "--map", "COM10", "ttyUSB1"}).err.find("out of the library's reach"), std::string::npos);
  // A default name that gets a key now leads to the mapped device.
  Ran r = Tool({"ports", "--map", "COM1", "ttyUSB1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Also covers a lower-case name and a full device path, where the call before gave a bare device
  // name.
  r = Tool({"ports", "--map", "com9", root_ + "/dev/ttyACM0"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool({"ports"});
  EXPECT_EQ(ComLine(r.out, "ttyUSB1"), "  COM name:        COM1") << r.out;
  // Mapping COM9 adds a key and leaves the old COM12 key in place, so both are listed.
  EXPECT_EQ(ComLine(r.out, "ttyACM0"), "  COM name:        COM9, COM12 (out of the library's reach)") << r.out;
  // COM1 was the only name that led to ttyS0, by default; its new key points to ttyUSB1, so ttyS0
  // is left without one.
  EXPECT_EQ(
      ComLine(r.out, "ttyS0"),
      "  COM name:        none: no COM name of COM1 to COM9 leads here; talvo ports --map COMn " + root_ + "/dev/ttyS0")
      << r.out;
}

}  // namespace
}  // namespace boxes_test
