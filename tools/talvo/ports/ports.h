// The reason given when the library cannot use its port (`talvo ports`
// itself is CmdPorts, verbs.h).
#pragma once

#include <string>

namespace talvo_tool {

// For error codes 202 and 203: the device behind the configured COM name
// and why it cannot be used; "" for any other code.
std::string ExplainPortFailure(int code);

// A short connect (a second at most) to the host and port of a network
// port's URL: "" when it took the connection, else why not.
std::string ProbeNetworkPort(const std::string& url);

}  // namespace talvo_tool
