// Windows: the serial devices are the system's COM ports, which the Device
// Manager lists; `talvo ports` scans the POSIX device tree and is not
// available here.  What it lists are the COM names that section [Ports] of
// the driver's settings file leads to the network (rfc2217:// and tcp://).
#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "emulate.h"
#include "ports.h"
#include "tool.h"
#include "verbs.h"

namespace talvo_tool {

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  return _strnicmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int CmdPorts(Context&) {
  const std::string settings = SettingsFilePath();
  char keys[4096] = {};
  const DWORD n = GetPrivateProfileStringA("Ports", nullptr, "", keys, sizeof keys, settings.c_str());
  int listed = 0;
  for (const char* k = keys; k < keys + n && *k != 0; k += std::strlen(k) + 1) {
    char value[512] = {};
    GetPrivateProfileStringA("Ports", k, "", value, sizeof value, settings.c_str());
    const std::string v = value;
    const bool rfc = StartsWithNoCase(v, "rfc2217://"), tcp = StartsWithNoCase(v, "tcp://");
    if (!rfc && !tcp) continue;
    if (listed++ == 0) std::printf("Network ports ([Ports] of %s):\n", settings.c_str());
    std::printf("  %s=%s  (%s)\n", k, value, rfc ? "RFC 2217" : "raw TCP");
  }
  std::fprintf(stderr,
               "talvo: the serial devices of Windows are its COM ports, which the Device Manager lists "
               "(talvo settings --port COMn --persist chooses one)\n");
  return listed > 0 ? kExitOk : kExitUsage;
}

std::string ExplainPortFailure(int) { return ""; }

}  // namespace talvo_tool
#endif  // _WIN32
