// Windows: `talvo ports` lists the serial ports the system has, from the
// registry: the COM names of HARDWARE\DEVICEMAP\SERIALCOMM with their
// devices, the friendly names that the device records of
// SYSTEM\CurrentControlSet\Enum give them, and (under Wine) the devices
// that Wine's own Ports key maps COM names to.  The library opens COM1 to
// COM9 only; a port numbered above that is marked out of its reach, with
// how to give it another number.  The COM names that section [Ports] of
// the driver's settings file leads to the network (rfc2217://, tcp://) are
// listed apart.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulate/emulate.h"
#include "platform/net/url.h"
#include "ports.h"
#include "talvo.h"
#include "tool.h"
#include "verbs.h"

namespace talvo_tool {

namespace {

// The one place that sets the library's reach here: the loops over [Ports] keys stop at it, and a
// port counts as out of reach when its number is greater.
constexpr int kLastLibraryPort = 9;
constexpr char kRenumber[] =
    "To give a port a number from COM1 to COM9: Device Manager > Ports (COM & LPT) > the port > Properties > "
    "Port Settings > Advanced > COM Port Number; choose a free number of COM1 to COM9, then plug the adapter in "
    "again.";

// Gives the number of a COM name in either letter case, and 0 for whatever is no such name, so
// callers use 0 as "skip this". COM12 gives 12; COM, COM0, COM07 and COM1234 give 0. The length
// test comes first because it makes name[3] exist and holds the number to three digits, so n
// cannot overflow. Values up to 999 pass; a caller that needs a tighter limit sets it itself, as
// LocalPorts does.
int ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 6 || _strnicmp(name.c_str(), "COM", 3) != 0) return 0;
  int n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return name[3] == '0' ? 0 : n;
}

// Every text value of an open key: name -> data.
std::map<std::string, std::string> TextValues(HKEY key) {
  std::map<std::string, std::string> values;
  for (DWORD i = 0;; ++i) {
    char name[512];
    BYTE data[1024];
    // Both sizes are in-out arguments that the call overwrites with the lengths it found, so they
    // must be set again on each turn. Data is offered one byte less than the buffer holds, which
    // leaves room for the terminator written below.
    DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
    const LONG rc = RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A value that is no plain string, or is too long for the buffers, is passed over; the index
    // still moves on, so the values after it are read.
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    // Registry strings need not be stored with a closing zero, so one is added before the bytes
    // are read as C text.
    data[data_size] = 0;
    values[name] = reinterpret_cast<char*>(data);
  }
  return values;
}

// A key that is missing or cannot be opened gives an empty map, the same as a key without text
// values. SystemPorts relies on this: where there is no Wine key, its second loop simply has
// nothing to do.
std::map<std::string, std::string> ValuesOf(HKEY root, const char* path) {
  HKEY key;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  auto values = TextValues(key);
  RegCloseKey(key);
  return values;
}

// Collects the names of the direct subkeys; the key stays open and still belongs to the caller. A
// name is relative to that key, so FriendlyNames opens it with the same key as parent.
std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS) names.push_back(name);
  }
  return names;
}

// COM name -> friendly name, from the device records: an instance whose
// "Device Parameters" hold PortName.
std::map<std::string, std::string> FriendlyNames() {
  std::map<std::string, std::string> names;
  HKEY enum_key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum", 0, KEY_READ, &enum_key) != ERROR_SUCCESS)
    return names;
  // The records lie three levels down, as bus, device and instance, and each level's key is the
  // parent for opening the next. A key that does not open is skipped with its whole branch. Each
  // one that opens is closed at the end of its turn, so an early exit added inside these loops
  // must close the keys of the levels above too.
  for (const auto& bus : SubKeys(enum_key)) {
    HKEY bus_key;
    if (RegOpenKeyExA(enum_key, bus.c_str(), 0, KEY_READ, &bus_key) != ERROR_SUCCESS) continue;
    for (const auto& device : SubKeys(bus_key)) {
      HKEY device_key;
      if (RegOpenKeyExA(bus_key, device.c_str(), 0, KEY_READ, &device_key) != ERROR_SUCCESS) continue;
      for (const auto& instance : SubKeys(device_key)) {
        HKEY instance_key;
        if (RegOpenKeyExA(device_key, instance.c_str(), 0, KEY_READ, &instance_key) != ERROR_SUCCESS) continue;
        const auto params = ValuesOf(instance_key, "Device Parameters");
        const auto port = params.find("PortName");
        if (port != params.end()) {
          // The port's name is in the "Device Parameters" subkey, but its description is in the
          // instance key itself, hence the second read. FriendlyName is preferred and DeviceDesc
          // is the fallback. When several records carry the same PortName, the last one read that
          // has either text wins.
          const auto own = TextValues(instance_key);
          const auto friendly = own.find("FriendlyName");
          const auto description = own.find("DeviceDesc");
          if (friendly != own.end())
            names[port->second] = friendly->second;
          else if (description != own.end())
            names[port->second] = description->second;
        }
        RegCloseKey(instance_key);
      }
      RegCloseKey(device_key);
    }
    RegCloseKey(bus_key);
  }
  RegCloseKey(enum_key);
  return names;
}

// COM name -> URL, for the [Ports] keys of the settings file that name a
// network port.
std::map<std::string, std::string> NetworkPorts() {
  std::map<std::string, std::string> ports;
  const std::string settings = SettingsFilePath();
  char keys[4096] = {};
  // With a null key name the call returns the names of all keys in the section, one after another,
  // each closed by a zero and the list by one more. The loop therefore steps by the name's length
  // plus one: from COM2 at offset 0 to the next name at offset 5.
  const DWORD n = GetPrivateProfileStringA("Ports", nullptr, "", keys, sizeof keys, settings.c_str());
  for (const char* k = keys; k < keys + n && *k != 0; k += std::strlen(k) + 1) {
    char value[512] = {};
    GetPrivateProfileStringA("Ports", k, "", value, sizeof value, settings.c_str());
    // Only the scheme is tested, in either letter case. The rest of the URL may still be wrong,
    // which CmdPorts finds out with PortUrlFault, so a bad entry is shown with its fault instead
    // of vanishing from the list.
    if (_strnicmp(value, "rfc2217://", 10) == 0 || _strnicmp(value, "tcp://", 6) == 0) ports[k] = value;
  }
  return ports;
}

}  // namespace

std::map<std::string, std::string> LocalPorts() {
  std::map<std::string, std::string> local;
  const std::string settings = SettingsFilePath();
  for (int n = 1; n <= kLastLibraryPort; ++n) {
    const std::string key = "COM" + std::to_string(n);
    char value[64] = {};
    GetPrivateProfileStringA("Ports", key.c_str(), "", value, sizeof value, settings.c_str());
    // ComNumber sorts out the values that are URLs or other text by giving 0. The target is
    // written anew from its number, so "com23" is stored as COM23 and can be compared as text with
    // the system's port names.
    const int target = ComNumber(value);
    if (target >= 1 && target <= 255) local[key] = "COM" + std::to_string(target);
  }
  return local;
}

// Tries COM1 to COM9 in order and takes the first that is free on both sides. With system ports
// COM1, COM3 and COM12 and a key for COM2, the line for COM12 is "COM4=COM12".
std::string PortsLineFor(const SystemPort& port, const std::vector<SystemPort>& ports,
                         const std::map<std::string, std::string>& local) {
  const std::string settings = SettingsFilePath();
  for (int n = 1; n <= kLastLibraryPort; ++n) {
    const std::string key = "COM" + std::to_string(n);
    char value[8] = {};
    // Only whether the key has a value matters, so the small buffer is enough: a longer value is
    // cut but still gives a length above 0. This also rules out names whose key holds a network
    // URL, which the map of local ports does not contain.
    if (GetPrivateProfileStringA("Ports", key.c_str(), "", value, sizeof value, settings.c_str()) > 0) continue;
    if (local.count(key) != 0) continue;
    bool taken = false;
    for (const auto& p : ports) taken = taken || p.number == n;
    if (!taken) return key + "=" + port.name;
  }
  return "";
}

std::vector<SystemPort> SystemPorts() {
  // Keyed by number, so the two sources merge into one entry per port and the list comes out in
  // numeric order, COM3 before COM12, where sorting by name would put COM12 first.
  std::map<int, SystemPort> ports;
  for (const auto& [device, name] : ValuesOf(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM")) {
    const int n = ComNumber(name);
    if (n == 0) continue;
    ports[n] = {name, device, "", "", n};
  }
  // Wine keeps its own map of COM names to devices.
  for (const auto& [name, device] : ValuesOf(HKEY_LOCAL_MACHINE, "Software\\Wine\\Ports")) {
    const int n = ComNumber(name);
    if (n == 0) continue;
    SystemPort& p = ports[n];
    // A port known only from Wine's map has no device in SERIALCOMM, so its entry is made here
    // with an empty device; one found in both keeps its device and gains the Wine path.
    if (p.name.empty()) p = {"COM" + std::to_string(n), "", "", "", n};
    p.wine = device;
  }
  const auto friendly = FriendlyNames();
  std::vector<SystemPort> list;
  for (auto& [n, p] : ports) {
    for (const auto& [name, text] : friendly)
      if (ComNumber(name) == n) p.friendly = text;
    list.push_back(p);
  }
  return list;
}

namespace {

// The COM name of [Ports] that reaches a port above COM9, "" when none does.
std::string ReachedAs(const SystemPort& p, const std::map<std::string, std::string>& local) {
  for (const auto& [key, target] : local)
    if (target == p.name) return key;
  return "";
}

}  // namespace

int CmdPorts(Context& ctx) {
  if (ctx.cl.Has("map"))
    return Usage(std::string("--map writes the [Ports] keys of Linux; on Windows the system numbers the ports (") +
                 kRenumber + ")");
  if (ctx.cl.words.size() != 1) return Usage("usage: talvo ports");
  char settings[16] = {};
  GetComSettings(settings);
  std::string configured = settings;
  // Keeps the port name in front of the first comma, for comparison with the names listed below;
  // without a comma, find gives npos and the whole text stays.
  configured = configured.substr(0, configured.find(','));
  const std::vector<SystemPort> ports = SystemPorts();
  const auto network = NetworkPorts();
  const auto local = LocalPorts();
  bool any_out_of_reach = false;
  for (const auto& p : ports)
    any_out_of_reach = any_out_of_reach || (p.number > kLastLibraryPort && ReachedAs(p, local).empty());

  // The JSON form carries the same findings as the text and returns before any of the text is
  // printed. "reachedAs" and "addToPorts" are null when they do not apply, so a reader finds both
  // in every port's object; "wineDevice" appears only when there is one.
  if (ctx.cl.json) {
    Json doc = Json::Object();
    Json list = Json::Array();
    for (const auto& p : ports) {
      Json j = Json::Object();
      j.Set("name", p.name);
      j.Set("device", p.device);
      j.Set("friendlyName", p.friendly);
      if (!p.wine.empty()) j.Set("wineDevice", p.wine);
      const std::string as = ReachedAs(p, local);
      j.Set("reachable", p.number <= kLastLibraryPort || !as.empty());
      j.Set("reachedAs", as.empty() ? Json() : Json(as));
      const std::string add = p.number > kLastLibraryPort && as.empty() ? PortsLineFor(p, ports, local) : "";
      j.Set("addToPorts", add.empty() ? Json() : Json(add));
      list.Push(j);
    }
    doc.Set("ports", list);
    Json local_json = Json::Object();
    for (const auto& [key, target] : local) local_json.Set(key, target);
    doc.Set("localPorts", local_json);
    Json net = Json::Object();
    Json refused = Json::Object();
    for (const auto& [name, url] : network) {
      // A null fault means the URL is accepted. Refused entries go into an object of their own
      // with value and reason, so "networkPorts" holds only URLs that passed this test.
      const char* fault = tlv::net::PortUrlFault(url.c_str());
      if (fault == nullptr) {
        net.Set(name, url);
        continue;
      }
      Json r = Json::Object();
      r.Set("value", url);
      r.Set("fault", fault);
      refused.Set(name, r);
    }
    doc.Set("networkPorts", net);
    doc.Set("refusedNetworkPorts", refused);
    doc.Set("configuredPort", configured);
    doc.Set("renumber", kRenumber);
    doc.Set("ok", true);
    PrintJson(doc);
    return kExitOk;
  }
  if (ports.empty())
    std::printf("No serial ports found.\n");
  else
    std::printf("Serial ports of this system:\n");
  for (const auto& p : ports) {
    std::string line = (p.name == configured ? "* " : "  ") + p.name;
    // Pads the name to a column of 9, or by one space if it is longer: "  COM3" grows from 6 to 9,
    // and "  COM123", the longest ComNumber admits, from 8 to 9. The device thus starts in the
    // same column on each line.
    line.resize(std::max<std::size_t>(line.size() + 1, 9), ' ');
    line += p.device;
    if (!p.wine.empty()) line += (p.device.empty() ? "" : " ") + std::string("(Wine: ") + p.wine + ")";
    if (!p.friendly.empty()) line += "  " + p.friendly;
    const std::string as = ReachedAs(p, local);
    if (p.number > kLastLibraryPort && !as.empty()) line += "  (reached as " + as + " through [Ports])";
    else if (p.number > kLastLibraryPort) line += "  (out of the library's reach: it opens COM1 to COM9)";
    std::printf("%s\n", line.c_str());
    if (p.number > kLastLibraryPort && as.empty()) {
      const std::string add = PortsLineFor(p, ports, local);
      if (!add.empty())
        std::printf("    to reach it without renumbering, add to [Ports] of %s:  %s\n", SettingsFilePath().c_str(),
                    add.c_str());
    }
  }
  if (!local.empty()) {
    std::printf("\nLocal ports ([Ports] of %s):\n", SettingsFilePath().c_str());
    for (const auto& [key, target] : local) {
      // A key may name a port that is not present, such as an unplugged adapter; the line is still
      // printed, and says so.
      bool there = false;
      for (const auto& p : ports) there = there || p.name == target;
      std::printf("%s %s=%s  (%s)\n", key == configured ? "*" : " ", key.c_str(), target.c_str(),
                  there ? ("opens " + target).c_str() : ("the system has no " + target).c_str());
    }
  }
  if (!network.empty()) {
    std::printf("\nNetwork ports ([Ports] of %s):\n", SettingsFilePath().c_str());
    for (const auto& [name, url] : network) {
      // An entry the library refuses is named with what is wrong in it.
      if (const char* fault = tlv::net::PortUrlFault(url.c_str()))
        std::printf("%s %s=%s  (refused: %s; the library opens rfc2217://HOST:PORT or tcp://HOST:PORT)\n",
                    name == configured ? "*" : " ", name.c_str(), url.c_str(), fault);
      else
        std::printf("%s %s=%s  (%s)\n", name == configured ? "*" : " ", name.c_str(), url.c_str(),
                    _strnicmp(url.c_str(), "tcp://", 6) == 0 ? "raw TCP" : "RFC 2217");
    }
  }
  std::printf("\nThe library opens COM1 to COM9; the settings' port is %s (* above).\n", configured.c_str());
  if (any_out_of_reach)
    std::printf("A port above COM9 is reached by a key of [Ports] (COM5=COM12), or renumbered: %s\n", kRenumber);
  return kExitOk;
}

// The code is ignored: on Windows the answer is "" for 202 and 203 too, so a caller gets no
// further reason to print.
std::string ExplainPortFailure(int) { return ""; }

}  // namespace talvo_tool
#endif  // _WIN32
