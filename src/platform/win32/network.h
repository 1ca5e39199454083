// Network ports on Windows: a [Ports] entry of the settings file naming
// "rfc2217://host:port" or "tcp://host:port" leads COM port n to a TCP
// connection instead of the Windows port (which a COM name without such
// an entry still opens through the switch libraries).  The operations
// behind a network handle are a table of their own (NetworkOps), chosen by
// the platform per handle; they give the results, last errors and waits
// of the Windows serial calls.  Winsock is loaded at the first network
// open, never while the library is being loaded.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tlv::win32 {

// The operations on an open port, with the results of the Windows serial
// calls, that the platform forwards by handle: the Windows port's
// (win32_platform.cpp) or a network port's (network.cpp).
struct PortOps {
  // Queue counts and line error flags (read and cleared).
  int (*clear_comm_error)(Handle h, uint32_t* errors, ComStat* stat);
  int (*read)(Handle h, void* buffer, uint32_t n, uint32_t* read);
  // Returns once the bytes have left: their wire time at the rate set, less
  // kWireAllowanceMs, within the write time-outs.
  int (*write)(Handle h, const void* buffer, uint32_t n, uint32_t* written);
  int (*set_timeouts)(Handle h, const CommTimeouts* timeouts);
  // Line settings and modem lines.
  int (*set_state)(Handle h, const Dcb* dcb);
  int (*setup)(Handle h, uint32_t in_queue, uint32_t out_queue);
  // Drops what is queued and releases the port.
  int (*close)(Handle h);
  // 1 when bytes are pending, 0 after ms, -1 when the port is gone.
  int (*wait_readable)(Handle h, uint32_t ms);
};

// The network operations when h is a network port handle, else null.
const PortOps* NetworkOpsOf(Handle h);

// The value of key "COMn" of section "Ports" of the settings file when it
// names a network port (out gets it), for port name "COMn"; what it found
// is what LedToNetwork says from then on.
bool NetworkUrlOf(const char* port_name, char* out, uint32_t size);

// Whether the [Ports] entry of COM name port_name named a network port
// when it was last read (the port may be open, or its server gone).
bool LedToNetwork(const char* port_name);

// Opens the network port of a COM name with the switch libraries' rules:
// a port this process holds and whose server is still there is "in
// place" (-1 with 0x20000001) when final_flag is 0 and its handle when it
// is 1; one whose server went away is let go and connected anew.  -1 with
// the last error when the connection or the negotiation fails.
Handle OpenNetworkPort(const char* port_name, const char* url, int final_flag);

}  // namespace tlv::win32
