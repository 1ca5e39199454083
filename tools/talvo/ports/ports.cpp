// `talvo ports`: the serial devices that could be a box, and which COM
// name of the settings file leads to each; `talvo ports --map COMn DEVICE`
// writes that key.  Also the reason given when the library cannot open or
// set up its port (codes 202 and 203).
#ifndef _WIN32  // POSIX devices and /proc; on Windows see ports_win32.cpp
#include "ports.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/net/url.h"
#include "verbs.h"
#include "emulate/emulate.h"
#include "profile.h"
#include "portscan.h"
#include "talvo.h"
#include "tool.h"

namespace talvo_tool {

namespace {

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

std::string Holders(const std::vector<ProcessRef>& h) {
  std::string s;
  for (const auto& p : h) s += (s.empty() ? "" : ", ") + std::to_string(p.pid) + (p.name.empty() ? "" : " (" + p.name + ")");
  return s;
}

std::string LatencyText(const SerialDevice& d) {
  if (d.latency_ms < 0) return "";
  std::string s = std::to_string(d.latency_ms) + " ms";
  if (d.latency_ms > 1)
    s += d.latency_writable ? " (the driver sets it to 1 ms when it opens the port)"
                            : " (every short reply waits up to this long: set it to 1 ms, see contrib/udev/)";
  return s;
}

// Whether a COM name the library opens leads to the device.
bool Reachable(const SerialDevice& d) {
  for (const auto& c : d.com)
    if (ComNumberOf(c) <= kLastLibraryPort) return true;
  return false;
}

Json DeviceJson(const SerialDevice& d) {
  Json j = Json::Object();
  j.Set("name", d.name);
  j.Set("device", d.node);
  Json ids = Json::Array();
  for (const auto& n : d.by_id) ids.Push(n);
  j.Set("byId", ids);
  j.Set("driver", d.driver);
  j.Set("usb", d.usb_id);
  j.Set("serial", d.usb_serial);
  j.Set("product", d.usb_product);
  j.Set("latencyTimerMs", d.latency_ms < 0 ? Json() : Json(d.latency_ms));  // null: not known
  Json holders = Json::Array();
  for (const auto& p : d.holders) {
    Json h = Json::Object();
    h.Set("pid", p.pid);
    h.Set("name", p.name);
    holders.Push(h);
  }
  j.Set("inUseBy", holders);
  Json com = Json::Array();
  for (const auto& c : d.com) com.Push(c);
  j.Set("com", com);
  Json by_default = Json::Array();
  for (const auto& c : d.default_com) by_default.Push(c);
  j.Set("comByDefault", by_default);
  j.Set("reachable", Reachable(d));
  j.Set("systemUse", d.use.empty() ? Json() : Json(d.use));
  return j;
}

// One COM name of the library: the device it leads to, and which device of
// the listing that is.
struct ComName {
  int n = 0;
  std::string device;
  bool from_settings = false;
  const SerialDevice* found = nullptr;
  PortTarget target;  // where it leads when it is none of the devices
};

std::vector<ComName> ComNames(const PortMap& map, const std::vector<SerialDevice>& devices, const Roots& roots) {
  std::vector<ComName> names;
  for (int n = 1; n <= kLastLibraryPort; ++n) {
    ComName c;
    c.n = n;
    c.from_settings = map.count(n) != 0 && !map.at(n).empty();
    c.device = DeviceOfPort(map, n, roots.dev);
    for (const auto& d : devices)
      for (const auto& name : d.com)
        if (name == "COM" + std::to_string(n)) c.found = &d;
    if (c.found == nullptr) c.target = ClassifyPort(c.device);
    names.push_back(c);
  }
  return names;
}

// What the listing says of a device's COM names.
std::string ComField(const SerialDevice& d) {
  if (!Reachable(d)) {
    std::string s = "none: no COM name of COM1 to COM9 leads here";
    if (!d.com.empty()) s += " (" + Joined(d.com) + " of [Ports] is out of the library's reach)";
    return s + "; talvo ports --map COMn " + d.node;
  }
  std::string s;
  for (const auto& c : d.com) {
    s += s.empty() ? "" : ", ";
    s += c;
    if (ComNumberOf(c) > kLastLibraryPort) s += " (out of the library's reach)";
    for (const auto& def : d.default_com)
      if (def == c) s += " (the default: no key " + c + " in [Ports])";
  }
  return s;
}

}  // namespace

// A short connect to a network port's host and port: "" when it took the
// connection (and was let go at once), else why not.
constexpr int kProbeMs = 1000;
std::string ProbeNetworkPort(const std::string& url) {
  tlv::net::PortUrl u;
  if (!tlv::net::ParsePortUrl(url.c_str(), &u)) return "not a network port the library can open";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(u.host, u.service, &hints, &list); rc != 0) return gai_strerror(rc);
  std::string why = "no address";
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc;
        while ((rc = poll(&p, 1, kProbeMs)) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof err;
        if (rc == 0) err = ETIMEDOUT;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    close(fd);
    if (err == 0) {
      why.clear();
      break;
    }
    why = err == ETIMEDOUT ? "no answer within " + std::to_string(kProbeMs) + " ms" : std::strerror(err);
  }
  freeaddrinfo(list);
  return why;
}

namespace {

// What the listing says of a COM name that leads to none of the devices.
std::string TargetText(const ComName& c, const std::string* probe) {
  switch (c.target.kind) {
    case PortTarget::kPseudoTerminal: return "pseudo-terminal " + c.target.target;
    case PortTarget::kNetwork: {
      std::string s = std::string("network port, ") +
                      (c.device[0] == 't' || c.device[0] == 'T' ? "raw TCP" : "RFC 2217");
      if (tlv::net::PortUrlFault(c.device.c_str()) != nullptr) return s + " (refused: see below)";
      if (probe != nullptr) s += probe->empty() ? ", reachable" : ", not reachable: " + *probe;
      return s;
    }
    case PortTarget::kOtherDevice: return c.target.target + ": " + PortKindText(c.target.kind);
    default: return PortKindText(c.target.kind);
  }
}

int Map(Context& ctx, const std::string& settings) {
  const auto& w = ctx.cl.words;
  if (w.size() != 3) return Usage("usage: talvo ports --map COMn DEVICE");
  const int com = ComNumberOf(w[1]);
  if (com == 0) return Usage(w[1] + " is no COM name (COM1 to COM9)");
  if (com > kLastLibraryPort)
    return Usage(w[1] + " is out of the library's reach: it opens COM1 to COM9 (a port name is four characters); "
                        "map the device to one of those");
  const Roots roots = Roots::FromEnvironment();
  std::string device = w[2];
  if (device.find('/') == std::string::npos) device = roots.dev + "/" + device;  // "ttyUSB0"
  std::string why;
  if (!WritePortKey(settings, com, device, &why)) return SetupError(why);
  const std::string key = "COM" + std::to_string(com);
  if (ctx.cl.json) {
    Json doc = Json::Object();
    doc.Set("settingsFile", settings);
    doc.Set("port", key);
    doc.Set("device", device);
    doc.Set("ok", true);
    PrintJson(doc);
    return kExitOk;
  }
  std::printf("%s=%s  (written into [Ports] of %s)\n", key.c_str(), device.c_str(), settings.c_str());
  // A stable name survives replugging and a changed order of adapters.
  for (const auto& d : ScanSerialDevices(roots, {{com, device}}))
    if (!d.com.empty() && !d.by_id.empty() && device != d.by_id[0])
      std::printf("note: %s keeps its name when the adapter is plugged in again or elsewhere\n",
                  d.by_id[0].c_str());
  return kExitOk;
}

}  // namespace

int CmdPorts(Context& ctx) {
  const std::string settings = SettingsFilePath();
  if (ctx.cl.Has("map")) return Map(ctx, settings);
  if (ctx.cl.words.size() != 1) return Usage("usage: talvo ports [--probe] [--map COMn DEVICE]");
  const Roots roots = Roots::FromEnvironment();
  const PortMap map = ReadPortMap(settings);
  const std::vector<SerialDevice> devices = ScanSerialDevices(roots, map);
  // The port the settings choose (COMPort, "COM1" when it is missing or not accepted).
  char port[8] = {};
  tlv::profile::GetString("Settings", "COMPort", "", port, 5, settings.c_str());
  std::string configured = port;
  for (char& c : configured) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ComNumberOf(configured) < 1 || ComNumberOf(configured) > kLastLibraryPort) configured = "COM1";
  // [Ports] keys that lead to the network, and those that lead to none of
  // the devices found.
  std::vector<std::pair<int, std::string>> unmatched, network;
  for (const auto& [n, value] : map) {
    if (IsNetworkPort(value)) {
      network.push_back({n, value});
      continue;
    }
    bool matched = false;
    for (const auto& d : devices)
      for (const auto& c : d.com) matched = matched || c == "COM" + std::to_string(n);
    if (!matched) unmatched.push_back({n, value});
  }
  // --probe: a short connect to each network port the library would take.
  std::map<int, std::string> probes;
  if (ctx.cl.Has("probe"))
    for (const auto& [n, value] : network)
      if (tlv::net::PortUrlFault(value.c_str()) == nullptr) probes[n] = ProbeNetworkPort(value);
  if (ctx.cl.json) {
    Json doc = Json::Object();
    doc.Set("settingsFile", settings);
    Json list = Json::Array();
    for (const auto& d : devices) list.Push(DeviceJson(d));
    doc.Set("devices", list);
    Json other = Json::Object();
    for (const auto& [n, value] : unmatched) other.Set("COM" + std::to_string(n), value);
    doc.Set("otherPorts", other);
    doc.Set("configuredPort", configured);
    Json names = Json::Array();
    for (const auto& c : ComNames(map, devices, roots)) {
      Json n = Json::Object();
      n.Set("name", "COM" + std::to_string(c.n));
      n.Set("device", c.device);
      n.Set("fromSettings", c.from_settings);
      n.Set("found", c.found != nullptr ? Json(c.found->name) : Json());
      n.Set("kind", c.found != nullptr ? "serial" : PortKindName(c.target.kind));
      n.Set("present", c.found != nullptr || c.target.kind == PortTarget::kPseudoTerminal ||
                           c.target.kind == PortTarget::kOtherDevice);
      n.Set("target", c.found != nullptr ? Json(c.found->node) : c.target.target.empty() ? Json() : Json(c.target.target));
      const std::string use = c.found != nullptr && !c.from_settings ? c.found->use : "";
      n.Set("systemUse", use.empty() ? Json() : Json(use));
      if (const auto p = probes.find(c.n); p != probes.end()) {
        n.Set("reachable", p->second.empty());
        n.Set("unreachableBecause", p->second.empty() ? Json() : Json(p->second));
      }
      names.Push(n);
    }
    doc.Set("comNames", names);
    Json net = Json::Object();
    Json refused = Json::Object();
    for (const auto& [n, value] : network) {
      const char* fault = tlv::net::PortUrlFault(value.c_str());
      if (fault == nullptr) {
        net.Set("COM" + std::to_string(n), value);
        continue;
      }
      Json r = Json::Object();
      r.Set("value", value);
      r.Set("fault", fault);
      refused.Set("COM" + std::to_string(n), r);
    }
    doc.Set("networkPorts", net);
    doc.Set("refusedNetworkPorts", refused);
    doc.Set("ok", true);
    PrintJson(doc);
    return kExitOk;
  }
  if (devices.empty()) std::printf("No serial devices found.\n");
  for (const auto& d : devices) {
    std::printf("%s\n", d.name.c_str());
    PrintField("  Device", d.node);
    for (const auto& n : d.by_id) PrintField("  By id", n);
    PrintField("  Driver", d.driver.empty() ? "?" : d.driver);
    if (!d.usb_id.empty()) {
      std::string usb = d.usb_id;
      if (!d.usb_serial.empty()) usb += "  serial " + d.usb_serial;
      if (!d.usb_product.empty()) usb += "  (" + d.usb_product + ")";
      PrintField("  USB", usb);
    }
    if (d.latency_ms >= 0) PrintField("  Latency timer", LatencyText(d));
    PrintField("  In use", d.holders.empty() ? "no" : "by process " + Holders(d.holders));
    if (!d.use.empty())
      PrintField("  System use", d.use + (d.default_com.empty() ? ""
                                          : " (the library does not open it by its default name " +
                                                Joined(d.default_com) + ")"));
    PrintField("  COM name", ComField(d));
  }
  std::printf("\nCOM names the library opens (COM1 to COM9; * the settings' COMPort):\n");
  for (const auto& c : ComNames(map, devices, roots)) {
    const std::string name = "COM" + std::to_string(c.n);
    std::string where;
    if (c.found != nullptr) {
      where = c.found->name;
      if (!c.from_settings && !c.found->use.empty())
        where += ": " + c.found->use + ", not opened by this default name (talvo ports --map " + name + " " +
                 c.device + " if the box is on it)";
    } else {
      const auto p = probes.find(c.n);
      where = TargetText(c, p != probes.end() ? &p->second : nullptr);
    }
    std::printf("%c %-5s %s  (%s)  %s\n", name == configured ? '*' : ' ', name.c_str(), c.device.c_str(),
                c.from_settings ? "key of [Ports]" : "the default", where.c_str());
  }
  if (!unmatched.empty()) {
    std::printf("\n[Ports] keys of %s that lead to none of these:\n", settings.c_str());
    for (const auto& [n, value] : unmatched) {
      const PortTarget t = ClassifyPort(value);
      std::string what;
      if (t.kind == PortTarget::kPseudoTerminal) what = "  (present: pseudo-terminal " + t.target + ")";
      else if (t.kind != PortTarget::kMissing) what = "  (" + t.target + ": " + PortKindText(t.kind) + ")";
      std::printf("  COM%d=%s%s%s\n", n, value.c_str(), what.c_str(),
                  n > kLastLibraryPort ? "  (out of the library's reach: it opens COM1 to COM9)" : "");
    }
  }
  if (!network.empty()) {
    std::printf("\nNetwork ports ([Ports] of %s):\n", settings.c_str());
    for (const auto& [n, value] : network) {
      // An entry the library refuses is named with what is wrong in it.
      if (const char* fault = tlv::net::PortUrlFault(value.c_str()))
        std::printf("  COM%d=%s  (refused: %s; the library opens rfc2217://HOST:PORT or tcp://HOST:PORT)\n", n,
                    value.c_str(), fault);
      else {
        std::string reach;
        if (const auto p = probes.find(n); p != probes.end())
          reach = p->second.empty() ? ", reachable" : ", not reachable: " + p->second;
        std::printf("  COM%d=%s  (%s%s)\n", n, value.c_str(),
                    value[0] == 't' || value[0] == 'T' ? "raw TCP" : "RFC 2217", reach.c_str());
      }
    }
  }
  return kExitOk;
}

std::string ExplainPortFailure(int code) {
  if (code != TALVO_ERR_PORT_OPEN && code != TALVO_ERR_PORT_SETUP) return "";
  char settings[32] = {};
  GetComSettings(settings);
  std::string port = settings;
  port = port.substr(0, port.find(','));
  const OpenFacts facts = GatherOpenFacts(Roots::FromEnvironment(), port, ReadPortMap(SettingsFilePath()));
  return ExplainOpenFailure(facts, code);
}

}  // namespace talvo_tool
#endif  // _WIN32
