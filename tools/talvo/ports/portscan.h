// What the machine knows about its serial devices, for `talvo ports` and
// for the reasons given when a port cannot be used: the devices in sysfs
// with their USB identity, driver and latency timer, their stable
// /dev/serial/by-id names, the processes that hold them, and the [Ports]
// keys of the settings file that point at them.
//
// Every path is taken below three roots (sysfs, /dev, /proc), so that the
// tests can run all of it on a fake tree in a temporary folder; the
// environment variables TALVO_SYSFS_ROOT, TALVO_DEV_ROOT and
// TALVO_PROC_ROOT replace them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace talvo_tool {

struct Roots {
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string proc = "/proc";
  static Roots FromEnvironment();
};

struct ProcessRef {
  int pid = 0;
  std::string name;  // its command name, "" when unknown
};

struct SerialDevice {
  std::string name;                // ttyUSB0
  std::string node;                // /dev/ttyUSB0
  std::vector<std::string> by_id;  // /dev/serial/by-id/... names leading to it
  std::string driver;              // ftdi_sio, cdc_acm, serial8250, ...
  std::string usb_id;              // "0403:6001", "" when not on USB
  std::string usb_serial;          // the USB serial number, "" when none
  std::string usb_product;         // manufacturer and product texts
  int latency_ms = -1;             // the FTDI latency timer, -1 when there is none
  bool latency_writable = false;
  std::vector<ProcessRef> holders;  // other processes that have it open
  std::vector<std::string> com;     // COMn keys of [Ports] that lead to it, then the default names
  std::vector<std::string> default_com;  // those of com that lead to it by default (no key)
  std::string use;  // the kernel's console or a login on it (tty_use.h), "" when neither
};

// Where a [Ports] value (or a default device) leads, when it is none of the
// serial devices of sysfs.
struct PortTarget {
  enum Kind { kMissing, kPseudoTerminal, kNetwork, kOtherDevice, kNotDevice } kind = kMissing;
  std::string target;  // the file it leads to once every link is followed, "" when none
};
PortTarget ClassifyPort(const std::string& value);
// One word or two for a kind: "not found", "pseudo-terminal", "network port", ...
const char* PortKindText(PortTarget::Kind kind);
const char* PortKindName(PortTarget::Kind kind);  // for JSON: "missing", "pseudoTerminal", ...

// COM number -> the value of key COMn in section [Ports] of the settings file.
using PortMap = std::map<int, std::string>;
PortMap ReadPortMap(const std::string& settings_file);
// Writes key COMn of [Ports]; false with the reason when it was not written.
bool WritePortKey(const std::string& settings_file, int com, const std::string& device, std::string* why);
// The device that COM port n leads to: its [Ports] key, else
// /dev/ttyS<n-1> (below `dev`, the /dev root).
std::string DeviceOfPort(const PortMap& map, int com, const std::string& dev = "/dev");
// The COM names the library opens: COM1 to COM9 (four characters each).
constexpr int kLastLibraryPort = 9;
// The number of "COMn" (any letter case, 1 to 255), 0 otherwise.
int ComNumberOf(const std::string& name);

// The serial devices that could be a box: every terminal in sysfs with
// hardware behind it (a built-in UART port only when a UART was found there).
std::vector<SerialDevice> ScanSerialDevices(const Roots& roots, const PortMap& map);
// The processes other than this one that have path open.
std::vector<ProcessRef> HoldersOf(const Roots& roots, const std::string& path);

// Why a port could not be opened or set up, in the operating system's terms.
struct OpenFacts {
  std::string port;          // "COM1"
  std::string path;          // the device it leads to
  bool from_settings = false;  // path came from [Ports] (else it is the default)
  bool exists = false;
  std::string link_target;   // when path is a symbolic link: where it leads
  bool is_char_device = false;
  int open_errno = 0;        // 0: it opened
  bool is_terminal = false;
  bool locked = false;       // another open file holds its lock
  std::string group;         // the device's group
  bool in_group = false;     // this user is in that group
  std::vector<ProcessRef> holders;
  std::string use;  // the kernel's console or a login on it, "" when neither
};
OpenFacts GatherOpenFacts(const Roots& roots, const std::string& port, const PortMap& map);
// Whether a [Ports] value is a network port (rfc2217://host:port,
// tcp://host:port) rather than a device.
bool IsNetworkPort(const std::string& value);
// One line: "COM1 is /dev/ttyUSB0 ([Ports] key): REASON".  code is the
// library's error code (202: could not open, 203: settings refused).
std::string ExplainOpenFailure(const OpenFacts& facts, int code);

}  // namespace talvo_tool
