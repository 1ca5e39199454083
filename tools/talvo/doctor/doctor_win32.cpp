// `talvo.exe doctor`'s checks of the port on Windows: where the COM name
// leads (a network port, another local port named by [Ports], or itself),
// that the system has that port, whether another program holds it, and
// the ports above COM9 that no name reaches, with the line of [Ports] that
// reaches one.  The system's ports are those of `talvo ports`
// (ports_win32.cpp).
#ifdef _WIN32
#include <windows.h>

#include <cstring>

#include "doctor/doctor.h"
#include "emulate/emulate.h"
#include "ports/ports.h"

namespace talvo_tool {

namespace {

struct PortState {
  std::vector<SystemPort> ports;
  std::map<std::string, std::string> local;
  std::string target;  // the system's port it opens
};
PortState state;

CheckResult LeadsTo(DoctorRun& run) {
  state.ports = SystemPorts();
  state.local = LocalPorts();
  char value[512] = {};
  GetPrivateProfileStringA("Ports", run.port.c_str(), "", value, sizeof value, SettingsFilePath().c_str());
  if (_strnicmp(value, "rfc2217://", 10) == 0 || _strnicmp(value, "tcp://", 6) == 0) {
    run.network = true;
    return Pass(run.port + " is " + value + " (key " + run.port + " of [Ports]), a network port");
  }
  const auto l = state.local.find(run.port);
  state.target = l != state.local.end() ? l->second : run.port;
  if (l != state.local.end()) return Pass(run.port + " opens " + state.target + " (key " + run.port + " of [Ports])");
  return Pass(run.port + " opens the system's " + run.port + " (no key in [Ports])");
}

CheckResult SystemHasIt(DoctorRun& run) {
  if (run.network) return Skip("a network port");
  for (const auto& p : state.ports)
    if (p.name == state.target)
      return Pass(p.name + (p.friendly.empty() ? "" : " (" + p.friendly + ")") +
                  (p.wine.empty() ? "" : ", Wine's " + p.wine));
  run.port_unusable = true;
  std::string have;
  for (const auto& p : state.ports) have += (have.empty() ? "" : ", ") + p.name;
  std::string fix = have.empty() ? "plug the adapter in" : "the system has " + have;
  for (const auto& p : state.ports)
    if (p.number > 9 && PortsLineFor(p, state.ports, state.local).size() > 0)
      fix += "; reach " + p.name + " with  " + PortsLineFor(p, state.ports, state.local) + "  in [Ports] of " +
             SettingsFilePath() + " (then --port " + PortsLineFor(p, state.ports, state.local).substr(0, 4) + ")";
  return Fail("the system has no port " + state.target, fix);
}

CheckResult HeldBy(DoctorRun& run) {
  if (run.network || run.port_unusable) return Skip("no port to open");
  const std::string device = "\\\\.\\" + state.target;
  const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return Pass("no other program has it open");
  }
  const DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
    run.port_unusable = true;
    return Fail(state.target + " is in use by another program", "end that program (or its use of the port)");
  }
  run.port_unusable = true;
  return Fail(state.target + " does not open (Windows error " + std::to_string(e) + ")",
              "plug the adapter in again; Device Manager shows whether its driver works");
}

CheckResult AboveCom9(DoctorRun&) {
  std::string lines;
  for (const auto& p : state.ports) {
    if (p.number <= 9) continue;
    bool reached = false;
    for (const auto& [key, target] : state.local) reached = reached || target == p.name;
    if (reached) continue;
    const std::string add = PortsLineFor(p, state.ports, state.local);
    lines += (lines.empty() ? "" : "; ") + (add.empty() ? p.name + ": no free name of COM1 to COM9" : add);
  }
  if (lines.empty()) return Pass("every port of the system has a name the library opens");
  return Warn("ports above COM9 that no name of COM1 to COM9 reaches",
              "add to [Ports] of " + SettingsFilePath() + ":  " + lines + "  (no renumbering needed)");
}

}  // namespace

const std::vector<DoctorCheck>& PortCheckTable() {
  static const std::vector<DoctorCheck> table = {
      {"port", "leads to", LeadsTo},
      {"port", "system port", SystemHasIt},
      {"port", "held by", HeldBy},
      {"port", "above COM9", AboveCom9},
  };
  return table;
}

}  // namespace talvo_tool
#endif  // _WIN32
