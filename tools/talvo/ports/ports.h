// The reason given when the library cannot use its port (`talvo ports`
// itself is CmdPorts, verbs.h).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace talvo_tool {

// For error codes 202 and 203: the device behind the configured COM name
// and why it cannot be used; "" for any other code.
std::string ExplainPortFailure(int code);

// A short connect (a second at most) to the host and port of a network
// port's URL: "" when it took the connection, else why not.
std::string ProbeNetworkPort(const std::string& url);

#ifdef _WIN32
// A serial port of the Windows system (ports_win32.cpp).
struct SystemPort {
  std::string name;      // COM12
  std::string device;    // \Device\VCP0, or Wine's path
  std::string friendly;  // USB Serial Port (COM12)
  std::string wine;      // under Wine: the device Wine maps the name to
  int number = 0;
};
std::vector<SystemPort> SystemPorts();
// The [Ports] keys of COM1 to COM9 that name another local port
// ("COM5=COM23"): COM5 -> COM23.
std::map<std::string, std::string> LocalPorts();
// For a system port above COM9 that no key reaches: the line to add to
// [Ports] ("COM5=COM12": the first name of COM1 to COM9 that is neither a
// port of the system nor a key of [Ports]), "" when there is no free name.
std::string PortsLineFor(const SystemPort& port, const std::vector<SystemPort>& ports,
                         const std::map<std::string, std::string>& local);
#endif

}  // namespace talvo_tool
