// The network port a [Ports] value names: "rfc2217://host:port" or
// "tcp://host:port" (the scheme in any letter case, "[v6]:port" for an
// IPv6 address), read the same way on every host.
#pragma once

#include <cstddef>

namespace tlv::net {

struct PortUrl {
  bool rfc2217 = false;  // else raw TCP
  char host[256] = {};
  char service[8] = {};  // the port number as text, 1..65535
};

// Whether value begins with one of the two schemes.
bool IsPortUrl(const char* value);
// Splits a URL; false when it names no port (no host, no port, a port out
// of range, anything after it).
bool ParsePortUrl(const char* value, PortUrl* out);

}  // namespace tlv::net
