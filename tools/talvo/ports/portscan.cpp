/*
 * Finds the serial devices of a POSIX system, what the COM names of [Ports] lead to, and why a
 * port did not open. Roots says where sysfs, /dev and /proc are read, and ReadPortMap turns the
 * settings file into COM numbers with their values; ScanSerialDevices joins the two into one
 * record per device. For a failed open, GatherOpenFacts probes a single port and stops at the
 * first step that rules out the rest, and ExplainOpenFailure turns those facts into a sentence,
 * testing them in much the same order. Nothing is kept between calls, so facts are only as fresh
 * as the call that gathered them.
 */
#ifndef _WIN32  // POSIX devices and /proc; on Windows see ports_win32.cpp
#include "talvo.h"
#include "portscan.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/net/url.h"
#include "platform/posix/tty_use.h"
#include "profile.h"

namespace fs = std::filesystem;

namespace talvo_tool {

namespace {

constexpr char kPortsSection[] = "Ports";

// A variable that is set but empty counts as unset, so an empty TALVO_DEV_ROOT still gives /dev
// and not a path without a root.
std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : def;
}

// The first line of a small sysfs or proc file, without its line end.
std::string FirstLine(const fs::path& p) {
  // A file that is missing or cannot be read gives "", the same as an empty one; ReadUsbIdentity
  // depends on this for attributes a device may lack, such as its serial number.
  std::ifstream in(p);
  std::string s;
  if (in) std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Exists(const fs::path& p) {
  // The error_code form does not throw; a path that cannot be examined counts as not there.
  std::error_code ec;
  return fs::exists(p, ec);
}

// Follows every link to the real path. The empty path stands for "does not exist or cannot be
// resolved", so callers must test for it before comparing: two unresolved paths would otherwise
// look equal.
fs::path Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

// Whether two device paths name the same device: the same file once every
// link is followed, or the same text when one of them does not exist.
bool SameDevice(const std::string& a, const std::string& b) {
  const fs::path ca = Canonical(a), cb = Canonical(b);
  if (!ca.empty() && !cb.empty()) return ca == cb;
  return a == b;
}

// Walks up from a device folder to the USB device it belongs to.
void ReadUsbIdentity(const fs::path& device, const fs::path& sys_root, SerialDevice* d) {
  // The USB attributes lie in a folder above the terminal's own device. The climb stops at the
  // first folder with both ids, so the adapter is taken and not the hub it hangs on. It ends at
  // the sysfs root, which works as a comparison only because the caller passes both paths in
  // canonical form. For a device not on USB the fields stay as they were.
  for (fs::path p = device; !p.empty() && p != sys_root && p != p.root_path(); p = p.parent_path()) {
    if (!Exists(p / "idVendor") || !Exists(p / "idProduct")) continue;
    d->usb_id = FirstLine(p / "idVendor") + ":" + FirstLine(p / "idProduct");
    d->usb_serial = FirstLine(p / "serial");
    const std::string maker = FirstLine(p / "manufacturer"), product = FirstLine(p / "product");
    d->usb_product = maker + (!maker.empty() && !product.empty() ? " " : "") + product;
    return;
  }
}

// The driver that drives the device: the serial core puts a port device
// and a controller device of its own bus ("serial-base", drivers "port"
// and "ctrl") between the terminal and the hardware's device; its driver
// is further up.
std::string DriverOf(const fs::path& device) {
  fs::path p = device;
  for (int up = 0; up < 4 && !p.empty(); ++up) {
    // The link leads to BUS/drivers/NAME, so two steps up is the bus.
    // /sys/bus/serial-base/drivers/port sends the loop one folder higher, while
    // /sys/bus/pnp/drivers/serial ends it with "serial". A level without a driver link ends it
    // too, with "".
    const fs::path driver = Canonical(p / "driver");
    if (driver.empty() || driver.parent_path().parent_path().filename() != "serial-base")
      return driver.filename().string();
    p = p.parent_path();
  }
  return "";
}

// What the terminal `name` is used for by the system, in words ("" when nothing).
std::string UseOf(const Roots& roots, const std::string& name) {
  unsigned major = 0, minor = 0;
  if (!tlv::posix::TerminalNumbers(roots.sys.c_str(), name.c_str(), &major, &minor)) return "";
  tlv::posix::TerminalUse use;
  if (!tlv::posix::TerminalInUse(roots.sys.c_str(), roots.proc.c_str(), major, minor, &use)) return "";
  char text[160];
  tlv::posix::DescribeTerminalUse(use, text, sizeof text);
  return text;
}

}  // namespace

PortTarget ClassifyPort(const std::string& value) {
  PortTarget t;
  // Tested before the file system is asked, because a URL is no path and stat would report it as
  // missing.
  if (IsNetworkPort(value)) {
    t.kind = PortTarget::kNetwork;
    return t;
  }
  struct stat st {};
  if (value.empty() || stat(value.c_str(), &st) != 0) return t;
  // stat has followed the links, so the target is resolved as well; a link that leads to
  // /dev/pts/3 is then recognised by its target below.
  t.target = Canonical(value).string();
  if (!S_ISCHR(st.st_mode)) {
    t.kind = PortTarget::kNotDevice;
    return t;
  }
  // The slaves of the pseudo-terminal multiplexer: majors 136 to 143.
  const unsigned major = static_cast<unsigned>(st.st_rdev >> 8) & 0xFFFu;
  const bool pts = (major >= 136 && major <= 143) || t.target.rfind("/dev/pts/", 0) == 0;
  t.kind = pts ? PortTarget::kPseudoTerminal : PortTarget::kOtherDevice;
  return t;
}

const char* PortKindText(PortTarget::Kind kind) {
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // later. kMissing, and a value outside the enum, reach the return after the switch.
  switch (kind) {
    case PortTarget::kPseudoTerminal: return "pseudo-terminal";
    case PortTarget::kNetwork: return "network port";
    case PortTarget::kOtherDevice: return "a device the system lists as no serial port";
    case PortTarget::kNotDevice: return "no device (a plain file or folder)";
    case PortTarget::kMissing: break;
  }
  return "not found";
}

// The same kinds as fixed identifiers without spaces; a new kind needs an entry both here and in
// PortKindText.
const char* PortKindName(PortTarget::Kind kind) {
  switch (kind) {
    case PortTarget::kPseudoTerminal: return "pseudoTerminal";
    case PortTarget::kNetwork: return "network";
    case PortTarget::kOtherDevice: return "otherDevice";
    case PortTarget::kNotDevice: return "notDevice";
    case PortTarget::kMissing: break;
  }
  return "missing";
}

// Each root can be moved by its own variable, so the scan can be run on a prepared folder tree;
// the functions below take their paths from the Roots they are given.
Roots Roots::FromEnvironment() {
  Roots r;
  r.sys = Env("TALVO_SYSFS_ROOT", "/sys");
  r.dev = Env("TALVO_DEV_ROOT", "/dev");
  r.proc = Env("TALVO_PROC_ROOT", "/proc");
  return r;
}

// Letter case does not matter: com7 gives 7. COM0, COM07 and COM256 give 0, which means "no port
// name". The length limit keeps the number to three digits, so it cannot overflow before the test
// against 255.
int ComNumberOf(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[static_cast<size_t>(i)])) != "COM"[i]) return 0;
  if (name[3] < '1' || name[3] > '9') return 0;
  int n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n <= 255 ? n : 0;
}

PortMap ReadPortMap(const std::string& settings_file) {
  PortMap map;
  // Asks for each possible name in turn, so keys of other forms are ignored. A key with an empty
  // value is left out, and its COM name then falls back to the default device like one without a
  // key.
  for (int n = 1; n <= 255; ++n) {
    const std::string key = "COM" + std::to_string(n);
    char value[4096];
    if (tlv::profile::GetString(kPortsSection, key.c_str(), "", value, sizeof value, settings_file.c_str()) > 0)
      map[n] = value;
  }
  return map;
}

// Returns false with the reason in *why, which must not be null; on success *why is left alone.
// The number is not checked here, so the caller must pass a valid one.
bool WritePortKey(const std::string& settings_file, int com, const std::string& device, std::string* why) {
  std::error_code ec;
  // The settings folder may not exist yet. An error here is not reported by itself, since the
  // write that follows then fails and gives the reason.
  fs::create_directories(fs::path(settings_file).parent_path(), ec);
  const std::string key = "COM" + std::to_string(com);
  if (!tlv::profile::WriteString(kPortsSection, key.c_str(), device.c_str(), settings_file.c_str())) {
    *why = "could not write " + settings_file + ": " + std::strerror(errno);
    return false;
  }
  // Reads the key back, because a write that reports success can still yield another value when
  // read, for example one cut to the buffer's size. In that case the file is left as written.
  char back[4096];
  tlv::profile::GetString(kPortsSection, key.c_str(), "", back, sizeof back, settings_file.c_str());
  if (device != back) {
    *why = "the key " + key + " in " + settings_file + " did not take the value";
    return false;
  }
  return true;
}

// The default counts from 0 where COM names count from 1: COM1 is ttyS0 and COM5 is ttyS4 under
// the given folder. The result is a name only; the device need not exist, and for a key it may be
// a URL.
std::string DeviceOfPort(const PortMap& map, int com, const std::string& dev) {
  auto it = map.find(com);
  if (it != map.end() && !it->second.empty()) return it->second;
  return dev + "/ttyS" + std::to_string(com - 1);
}

// Looks through the descriptor links of the running processes for the device. The system hides the
// descriptors of other users' processes from an ordinary user, so an empty result does not prove
// that nobody holds the port.
std::vector<ProcessRef> HoldersOf(const Roots& roots, const std::string& path) {
  std::vector<ProcessRef> holders;
  const fs::path target = Canonical(path);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(roots.proc, ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
    const int pid = std::atoi(pid_text.c_str());
    // The tool itself is left out, so that it does not name itself as the program in the way.
    if (pid == getpid()) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const fs::path to = fs::read_symlink(fd.path(), link_ec);
      if (link_ec) continue;
      // The link is compared with the path as given and with its resolved form, because a key may
      // name a by-id link while the process shows the real node. The break lists a process once,
      // however many descriptors it has on the device.
      if (to == path || (!target.empty() && to == target)) {
        holders.push_back({pid, FirstLine(entry.path() / "comm")});
        break;
      }
    }
  }
  return holders;
}

std::vector<SerialDevice> ScanSerialDevices(const Roots& roots, const PortMap& map) {
  std::vector<SerialDevice> found;
  const fs::path sys_root = Canonical(roots.sys);
  std::error_code ec;
  std::vector<fs::path> ttys;
  for (const auto& e : fs::directory_iterator(fs::path(roots.sys) / "class" / "tty", ec)) ttys.push_back(e.path());
  // Directory order is not defined, so sorting gives the same list on each run. It goes by text:
  // ttyUSB10 comes before ttyUSB2.
  std::sort(ttys.begin(), ttys.end());
  // The stable names, by the device they lead to.
  std::vector<std::pair<std::string, fs::path>> by_id;
  const fs::path by_id_dir = fs::path(roots.dev) / "serial" / "by-id";
  for (const auto& e : fs::directory_iterator(by_id_dir, ec)) by_id.push_back({e.path().string(), Canonical(e.path())});
  std::sort(by_id.begin(), by_id.end());

  for (const fs::path& tty : ttys) {
    const fs::path device = Canonical(tty / "device");
    if (device.empty()) continue;  // a virtual terminal: no hardware behind it
    SerialDevice d;
    d.name = tty.filename().string();
    d.node = (fs::path(roots.dev) / d.name).string();
    d.driver = DriverOf(device);
    // The 8250 driver makes ports for every UART the machine might have;
    // UART type 0 means none was found there.
    if (Exists(tty / "type") && FirstLine(tty / "type") == "0") continue;
    ReadUsbIdentity(device, sys_root, &d);
    const fs::path latency = device / "latency_timer";
    // Not every driver offers this attribute; without it the latency fields keep their initial
    // values. Whether it can be written is asked for the user running the tool and without
    // changing it.
    if (Exists(latency)) {
      d.latency_ms = std::atoi(FirstLine(latency).c_str());
      d.latency_writable = access(latency.c_str(), W_OK) == 0;
    }
    const fs::path node = Canonical(d.node);
    for (const auto& [name, to] : by_id)
      if (!node.empty() && to == node) d.by_id.push_back(name);
    d.holders = HoldersOf(roots, d.node);
    d.use = UseOf(roots, d.name);
    // Several keys may lead to one device, and a key above COM9 is listed as well, so d.com can
    // hold COM4 and COM12 together.
    for (const auto& [n, value] : map) {
      bool leads_here = SameDevice(value, d.node);
      for (const auto& name : d.by_id) leads_here = leads_here || SameDevice(value, name);
      if (leads_here) d.com.push_back("COM" + std::to_string(n));
    }
    // The names without a key lead to /dev/ttyS<n-1>.
    for (int n = 1; n <= kLastLibraryPort; ++n) {
      // A name with a key was dealt with in the loop above and its default no longer applies.
      // Names added here go into both lists, so default_com is a part of com: ttyS2 gets COM3 when
      // there is no such key.
      if (map.count(n) != 0 && !map.at(n).empty()) continue;
      if (!SameDevice(DeviceOfPort(map, n, roots.dev), d.node)) continue;
      d.com.push_back("COM" + std::to_string(n));
      d.default_com.push_back(d.com.back());
    }
    found.push_back(std::move(d));
  }
  return found;
}

OpenFacts GatherOpenFacts(const Roots& roots, const std::string& port, const PortMap& map) {
  OpenFacts f;
  f.port = port;
  const int com = ComNumberOf(port);
  // The path stays empty for a name that is no COM name; ExplainOpenFailure takes that as its
  // first case.
  if (com == 0) return f;
  f.from_settings = map.count(com) != 0 && !map.at(com).empty();
  f.path = DeviceOfPort(map, com, roots.dev);
  struct stat st {};
  // lstat sees the link itself, while the stat after it follows the link. A link whose device was
  // unplugged thus leaves link_target filled and exists unset, which is how the explanation can
  // say where it led.
  if (lstat(f.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    f.link_target = fs::read_symlink(f.path, ec).string();
  }
  if (stat(f.path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.is_char_device = S_ISCHR(st.st_mode);
  if (const group* g = getgrgid(st.st_gid)) f.group = g->gr_name;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  // The effective group is tested separately because getgroups need not include it. If getgroups
  // fails, n is -1 and the loop does not run.
  f.in_group = getegid() == st.st_gid;
  for (int i = 0; i < n; ++i) f.in_group = f.in_group || groups[i] == st.st_gid;
  if (!f.is_char_device) return f;
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the line from
  // becoming the tool's controlling terminal. errno is saved at once, before another call can
  // change it.
  const int fd = open(f.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    f.open_errno = errno;
  } else {
    termios t{};
    f.is_terminal = tcgetattr(fd, &t) == 0;
    // LOCK_NB makes a held lock fail at once instead of waiting. Only the would-block errors count
    // as locked; another failure says nothing about a holder. A lock gained here is released by
    // the close.
    f.locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
    close(fd);
  }
  f.holders = HoldersOf(roots, f.path);
  // The system's use of the terminal is looked up only for a default name, since the explanation
  // built on it tells the user to name the device by a key.
  if (!f.from_settings && f.is_terminal) {
    tlv::posix::TerminalUse use;
    char text[160] = {};
    if (tlv::posix::TerminalInUse(roots.sys.c_str(), roots.proc.c_str(), major(st.st_rdev), minor(st.st_rdev), &use))
      tlv::posix::DescribeTerminalUse(use, text, sizeof text);
    f.use = text;
  }
  return f;
}

bool IsNetworkPort(const std::string& value) {
  auto starts = [&value](const char* scheme) {
    const std::string s = scheme;
    if (value.size() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(value[i])) != s[i]) return false;
    return true;
  };
  return starts("rfc2217://") || starts("tcp://");
}

// The first case that fits decides, so the order matters: each test assumes that the ones before
// it did not apply. The error code is consulted only near the end, when the facts alone show no
// obstacle.
std::string ExplainOpenFailure(const OpenFacts& f, int code) {
  if (f.path.empty()) return f.port + " is no port name the library opens (COM1 to COM9)";
  std::string s = f.port + " is " + f.path;
  s += f.from_settings ? " (key " + f.port + " of [Ports])" : " (the default: no key " + f.port + " in [Ports])";
  s += ": ";
  auto holders = [&f] {
    std::string h;
    for (const auto& p : f.holders)
      h += (h.empty() ? "" : ", ") + std::to_string(p.pid) + (p.name.empty() ? "" : " (" + p.name + ")");
    return h;
  };
  // Must come before the test for existence: GatherOpenFacts finds no file for a URL, and the port
  // would be reported as a missing device.
  if (IsNetworkPort(f.path)) {
    if (const char* fault = tlv::net::PortUrlFault(f.path.c_str()))
      return s + "not a network port the library can open: " + fault +
             " (it takes rfc2217://HOST:PORT or tcp://HOST:PORT)";
    return s +
           "a network port, and the server there did not take the connection or the RFC 2217 negotiation, "
           "or its device cannot be opened (is talvo-box --listen or ser2net running there?)";
  }
  if (!f.exists) {
    s += "no such device";
    if (!f.link_target.empty()) s += ": the link leads to " + f.link_target + ", which is not there (unplugged?)";
    if (!f.from_settings) s += "; set the key to the box's device (talvo ports lists them)";
    return s;
  }
  if (!f.is_char_device) return s + "not a serial device (no device file at all)";
  switch (f.open_errno) {
    // The probe did open the device, so the reason is sought in the tests after the switch; the
    // other cases return from within it.
    case 0: break;
    case EACCES:
    case EPERM:
      // Advice to join the group makes sense only when the group has a name and the process is not
      // in it yet; otherwise the text stops at the refusal or suggests a new login.
      if (f.in_group || f.group.empty())
        return s + "permission denied" + (f.group.empty() ? "" : " (the device belongs to group " + f.group +
                                                                      ", which you are in: log in again if you "
                                                                      "were added to it lately)");
      return s + "permission denied: the device belongs to group " + f.group +
             ", and you are not in it; add yourself with  sudo usermod -a -G " + f.group +
             " $USER  and log in again";
    case EBUSY:
      return s + "in use: another program holds it for exclusive use" +
             (f.holders.empty() ? "" : " (process " + holders() + ")");
    case ENXIO:
    case ENODEV:
    case EIO: return s + "no such device: the device file is there, but no hardware answers behind it";
    default: return s + std::strerror(f.open_errno);
  }
  if (!f.is_terminal) return s + "not a serial device (a device, but no terminal)";
  if (!f.use.empty())
    return s + f.use + ", which the library does not open by a default name; if the box really is on this line, " +
           "name it:  talvo ports --map " + f.port + " " + f.path;
  // A lock can be seen even when its holder cannot, for example a process of another user; the
  // text then says "another program" without a number.
  if (f.locked || !f.holders.empty())
    return s + "in use by " + (f.holders.empty() ? "another program" : "process " + holders());
  if (code == TALVO_ERR_PORT_SETUP) return s + "the device opens, but refused the line settings or time-outs";
  return s + "the device opens now: it was gone or busy a moment ago";
}

}  // namespace talvo_tool
#endif  // _WIN32
