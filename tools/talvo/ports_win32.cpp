// Windows: the serial devices are the system's COM ports, which the Device
// Manager lists; `talvo ports` scans the POSIX device tree and is not
// available here.
#ifdef _WIN32
#include <cstdio>

#include "verbs.h"
#include "ports.h"
#include "tool.h"

namespace talvo_tool {

int CmdPorts(Context&) {
  std::fprintf(stderr,
               "talvo: ports lists the serial devices of Linux and is not available on Windows; the Device "
               "Manager lists the COM ports (talvo settings --port COMn --persist chooses one)\n");
  return kExitUsage;
}

std::string ExplainPortFailure(int) { return ""; }

}  // namespace talvo_tool
#endif  // _WIN32
