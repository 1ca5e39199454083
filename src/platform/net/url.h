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

// Whether value begins with one of the two schemes (it is meant as a
// network port, whether or not the rest is right).
bool IsPortUrl(const char* value);
// What is wrong with a value that begins with a scheme, in words for a
// message ("no port after the host", "port 0 is no port", ...); null when
// it names a port.  Everything after the scheme must be HOST:PORT and
// nothing more: a host name or IPv4 address (letters, digits, '-', '.',
// '_') or an IPv6 address in brackets, and a port of 1 to 65535.
const char* PortUrlFault(const char* value);
// Splits a URL; false when PortUrlFault finds a fault in it.
bool ParsePortUrl(const char* value, PortUrl* out);

}  // namespace tlv::net
