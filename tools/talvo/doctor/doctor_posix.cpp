// `talvo doctor`'s checks of the port on a POSIX host: where the COM name
// leads, the device, its permission, who holds it, the system's own use of
// it, ModemManager and brltty, the USB adapter and its latency timer.  The
// facts come from sysfs, /dev and /proc below the roots of portscan.h, as
// for `talvo ports`.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "doctor/doctor.h"
#include "platform/posix/tty_use.h"
#include "ports/ports.h"
#include "ports/portscan.h"

namespace talvo_tool {

namespace {

namespace fs = std::filesystem;

// What the port's rows share: gathered by the first.
struct PortState {
  // Where sysfs, /dev and /proc are looked for. It is read from the environment, so a made-up tree
  // can stand in for the system's own.
  Roots roots;
  PortMap map;
  // Left at its defaults for a network port, since LeadsTo returns before gathering it; a row must
  // test Skipped or run.network before it relies on these facts.
  OpenFacts facts;
  // True only for a key with a value. SystemUse is stricter with a port reached by its default
  // name.
  bool from_settings = false;
  SerialDevice device;  // the device of sysfs it is, when it is one
  bool known_device = false;
  PortTarget target;
};
// One for the process, filled by LeadsTo and otherwise only read. A row run before LeadsTo would
// see empty facts.
PortState state;

// Compares the name with the comm file of each entry of /proc. Entries without one, such as plain
// files, fail to open and are passed over; a /proc that cannot be listed gives false. The kernel
// cuts comm to 15 characters, so a longer name would never match.
bool Running(const Roots& roots, const char* name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(roots.proc, ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (in && std::getline(in, comm) && comm == name) return true;
  }
  return false;
}

// True when there is no local device for a row to look at; Exists or LeadsTo has then already said
// why.
bool Skipped(const DoctorRun& run) { return run.network || !state.facts.exists; }

// Has to be the port's first row. It finds the path behind the COM name and either probes a
// network address or gathers the facts of a local device for the rows after it.
CheckResult LeadsTo(DoctorRun& run) {
  state.roots = Roots::FromEnvironment();
  state.map = ReadPortMap(run.settings);
  const int n = ComNumberOf(run.port);
  // count comes first because at throws for a missing key; an empty value is treated like no key.
  state.from_settings = state.map.count(n) != 0 && !state.map.at(n).empty();
  const std::string path = DeviceOfPort(state.map, n, state.roots.dev);
  const std::string how = state.from_settings ? " (key " + run.port + " of [Ports])" : " (the default: no key in [Ports])";
  if (IsNetworkPort(path)) {
    run.network = true;
    // An empty answer means that the connection was made; otherwise it is the reason, and the
    // login is not tried.
    const std::string why = ProbeNetworkPort(path);
    if (!why.empty()) {
      run.port_unusable = true;
      return Fail(path + how + ", a network port: not reachable: " + why,
                  "start the server there (talvo-box --listen, ser2net), or correct the key in [Ports]");
    }
    return Pass(path + how + ", a network port that takes connections");
  }
  state.facts = GatherOpenFacts(state.roots, run.port, state.map);
  state.target = ClassifyPort(path);
  // Looks for the scanned device that carries this COM name. A pseudo-terminal or a missing device
  // may match none, and known_device then stays false.
  for (const auto& d : ScanSerialDevices(state.roots, state.map))
    for (const auto& c : d.com)
      if (c == run.port) {
        state.device = d;
        state.known_device = true;
      }
  std::string where = path + how;
  if (!state.facts.link_target.empty()) where += " -> " + state.facts.link_target;
  // Passes even when nothing is at the path: this row says where the name leads, and Exists judges
  // what is there.
  return Pass(run.port + " is " + where);
}

CheckResult Exists(DoctorRun& run) {
  if (run.network) return Skip("a network port");
  const OpenFacts& f = state.facts;
  if (f.exists && f.is_char_device) {
    if (state.known_device) return Pass(state.device.name + " (driver " + state.device.driver + ")");
    return Pass(state.target.kind == PortTarget::kPseudoTerminal ? "a pseudo-terminal, " + state.target.target
                                                                  : "a device, " + state.target.target);
  }
  // From here on there is nothing the library could open, so both failures below also stop the
  // login.
  run.port_unusable = true;
  if (f.exists) return Fail(f.path + " is no device", "name the box's device: talvo ports --map " + run.port + " DEVICE");
  std::string text = f.path + ": no such device";
  // A link whose target has gone is named as such, since the path itself is then still visible in
  // /dev.
  if (!f.link_target.empty()) text += " (the link leads to " + f.link_target + ", which is not there)";
  std::string fix = "plug the adapter in; talvo ports lists the devices there are, talvo ports --map " + run.port +
                    " DEVICE names one";
  if (Running(state.roots, "brltty"))
    fix += "; brltty runs and takes CH341 and FTDI adapters away as they come (sudo apt remove brltty)";
  return Fail(text, fix);
}

CheckResult Permission(DoctorRun& run) {
  if (Skipped(run)) return Skip("no device to open");
  const OpenFacts& f = state.facts;
  // Works from the error that the trial opening in GatherOpenFacts left, and opens nothing itself.
  if (f.open_errno == EACCES || f.open_errno == EPERM) {
    run.port_unusable = true;
    // Being in the group already, or having no group to name, makes the usermod advice useless.
    // Group membership is taken on at login, so a session older than the change still lacks it.
    if (f.in_group || f.group.empty())
      return Fail("permission denied" + (f.group.empty() ? "" : " (group " + f.group + ", which you are in)"),
                  "log in again if you were added to the group lately");
    return Fail("permission denied: the device belongs to group " + f.group + ", and you are not in it",
                "sudo usermod -a -G " + f.group + " $USER  and log in again");
  }
  // EBUSY is no matter of permission and is left to HeldBy, the next row.
  if (f.open_errno != 0 && f.open_errno != EBUSY) {
    run.port_unusable = true;
    return Fail(std::string("it does not open: ") + std::strerror(f.open_errno),
                "the device file is there but no hardware answers: plug the adapter in again");
  }
  return Pass("read and write" + (f.group.empty() ? "" : " (group " + f.group + ")"));
}

CheckResult HeldBy(DoctorRun& run) {
  if (Skipped(run)) return Skip("no device to open");
  const OpenFacts& f = state.facts;
  // Three separate signs: the opening was refused, a lock was found, or processes have the device
  // open. Any one of them is enough to go on.
  if (f.open_errno != EBUSY && !f.locked && f.holders.empty()) return Pass("no other program has it open");
  std::string who;
  for (const auto& p : f.holders)
    who += (who.empty() ? "" : ", ") + std::to_string(p.pid) + (p.name.empty() ? "" : " (" + p.name + ")");
  // The list can be empty although the port is held, so the text then names no process. With
  // holders it reads like "process 1234 (cat), 1301".
  who = who.empty() ? std::string("another program") : "process " + who;
  // A lock or an exclusive hold keeps the library out; a program that
  // merely has the device open shares its bytes.
  if (f.open_errno == EBUSY || f.locked) {
    run.port_unusable = true;
    return Fail("in use by " + who + ", which holds it for itself", "end that program (or its use of the port)");
  }
  if (state.target.kind == PortTarget::kPseudoTerminal)
    return Pass("open in " + who + " as well (an emulator keeps its own end open)");
  return Warn("open in " + who + " as well: it may read the box's replies or write to the box",
              "end that program while the box is used");
}

CheckResult SystemUse(DoctorRun& run) {
  if (Skipped(run) || !state.facts.is_terminal) return Skip("no terminal");
  struct stat st {};
  // stat follows links, so the numbers are those of the device and not of a link to it.
  if (stat(state.facts.path.c_str(), &st) != 0) return Skip("no terminal");
  tlv::posix::TerminalUse use;
  const Roots& r = state.roots;
  if (!tlv::posix::TerminalInUse(r.sys.c_str(), r.proc.c_str(), major(st.st_rdev), minor(st.st_rdev), &use)) {
    // A device of the fake tree has no numbers of its own: its sysfs name has.
    unsigned ma = 0, mi = 0;
    // Second try, with the numbers found through the device's sysfs name; the row passes only when
    // that finds no use either.
    if (!state.known_device || !tlv::posix::TerminalNumbers(r.sys.c_str(), state.device.name.c_str(), &ma, &mi) ||
        !tlv::posix::TerminalInUse(r.sys.c_str(), r.proc.c_str(), ma, mi, &use))
      return Pass("neither the kernel's console nor a login");
  }
  char what[160];
  tlv::posix::DescribeTerminalUse(use, what, sizeof what);
  // The systemd unit is named after the device file: /dev/ttyS0 gives serial-getty@ttyS0.
  const std::string stop = use.login_pid != 0 ? "stop the login on it (systemctl stop serial-getty@" +
                                                    fs::path(state.facts.path).filename().string() + ")"
                                              : "take console=... for this line off the kernel's command line";
  // A key in [Ports] shows that the user chose this line, so it only warns below; by a default
  // name the library refuses it, and the login is not tried.
  if (!state.from_settings) {
    run.port_unusable = true;
    return Fail(std::string(what) + ": the library does not open it by a default name",
                "if the box really is on this line, " + stop + " and name it:  talvo ports --map " + run.port + " " +
                    state.facts.path);
  }
  return Warn(std::string(what) + ": the box's traffic goes to it as well", stop);
}

CheckResult ModemManager(DoctorRun& run) {
  if (Skipped(run)) return Skip("no device");
  if (!Running(state.roots, "ModemManager")) return Pass("not running");
  if (!state.known_device || state.device.usb_id.empty()) return Pass("running; it leaves ports not on USB alone");
  // udev's record of the device: ID_MM_DEVICE_IGNORE keeps ModemManager off it.
  struct stat st {};
  bool ignored = false;
  if (stat(state.facts.path.c_str(), &st) == 0) {
    // udev keeps a character device's record under its numbers, for example c188:0, with one
    // property to a line after "E:". This path is fixed and does not follow the roots.
    std::ifstream in("/run/udev/data/c" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    for (std::string line; std::getline(in, line);) ignored = ignored || line == "E:ID_MM_DEVICE_IGNORE=1";
  }
  if (ignored) return Pass("running, and told to leave this adapter alone (ID_MM_DEVICE_IGNORE)");
  return Warn("running: it probes a new USB adapter as a modem, sending AT commands and holding the port meanwhile",
              "install contrib/udev/60-talvo.rules with the adapter's ids (" + state.device.usb_id +
                  "), which sets ID_MM_DEVICE_IGNORE, or: sudo systemctl disable --now ModemManager");
}

CheckResult Brltty(DoctorRun& run) {
  if (Skipped(run)) return Skip("no device");
  if (!Running(state.roots, "brltty")) return Pass("not running");
  // The two sides differ in type, so this makes a temporary string, which the reference keeps
  // alive to the end of the function.
  const std::string& id = state.known_device ? state.device.usb_id : "";
  // One CH341 id is matched whole, but for FTDI the vendor part is enough: "0403:6001" and
  // "0403:6015" both match. The login is still tried after this failure, since the device is there
  // at the moment.
  if (id == "1a86:7523" || id.rfind("0403:", 0) == 0)
    return Fail("running: brltty takes CH341 and FTDI adapters (" + id + ") for a braille display",
                "sudo apt remove brltty  (or disable its udev rules) unless a braille display is used");
  return Pass("running; this adapter is none it takes");
}

CheckResult Adapter(DoctorRun& run) {
  if (Skipped(run)) return Skip("no device");
  if (!state.known_device)
    return Pass(state.target.kind == PortTarget::kPseudoTerminal ? "a pseudo-terminal (an emulator's): no adapter"
                                                                 : "no adapter the system lists");
  const SerialDevice& d = state.device;
  if (d.usb_id.empty()) return Pass("not on USB (driver " + d.driver + ")");
  std::string text = "USB " + d.usb_id + (d.usb_product.empty() ? "" : " (" + d.usb_product + ")");
  if (!d.usb_serial.empty()) text += ", serial " + d.usb_serial;
  // A negative value means that no latency timer was found for this adapter, so there is nothing
  // to judge.
  if (d.latency_ms < 0) return Pass(text);
  text += ", latency timer " + std::to_string(d.latency_ms) + " ms";
  if (d.latency_ms <= 1) return Pass(text);
  // Above 1 ms is no trouble when the library can lower it itself; the warning below is for a
  // timer it may not write.
  if (d.latency_writable) return Pass(text + " (the library sets it to 1 ms when it opens the port)");
  return Warn(text + ": every short reply waits up to " + std::to_string(d.latency_ms) + " ms longer",
              "install contrib/udev/60-talvo.rules (it sets the latency timer to 1 ms) and plug the adapter in again");
}

}  // namespace

// Table in doctor.cpp copies these rows between the settings and the box. LeadsTo stays first,
// because the others read the state it fills.
const std::vector<DoctorCheck>& PortCheckTable() {
  static const std::vector<DoctorCheck> table = {
      {"port", "leads to", LeadsTo},         {"port", "device", Exists},
      {"port", "permission", Permission},    {"port", "held by", HeldBy},
      {"port", "system use", SystemUse},     {"port", "ModemManager", ModemManager},
      {"port", "brltty", Brltty},            {"port", "adapter", Adapter},
  };
  return table;
}

}  // namespace talvo_tool
#endif  // _WIN32
