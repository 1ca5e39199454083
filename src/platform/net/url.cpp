// The network port a [Ports] value names; see url.h.
#include "platform/net/url.h"

#include <cstdio>
#include <cstring>

namespace tlv::net {

namespace {

// Plain ASCII, independent of the C locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of scheme at the start of value, any case; 0 when it is not there.
size_t SchemeLength(const char* value, const char* scheme) {
  size_t i = 0;
  // Only value is lowered, so scheme must be given in lower case. A value that ends early gives 0
  // before anything past its terminator is read.
  for (; scheme[i] != 0; ++i)
    if (value[i] == 0 || Lower(value[i]) != scheme[i]) return 0;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'z'); }

// The parts of a value, and the first fault found in it.
struct Split {
  // Null means that the value is good; only then are the other fields complete. host points into
  // the caller's string and has no terminator of its own, so it is used with host_size and while
  // that string lives.
  const char* fault = nullptr;
  bool rfc2217 = false;
  const char* host = nullptr;
  size_t host_size = 0;
  unsigned long port = 0;
};

Split SplitUrl(const char* value) {
  Split s;
  const size_t rfc = SchemeLength(value, "rfc2217://");
  const size_t tcp = rfc == 0 ? SchemeLength(value, "tcp://") : 0;
  if (rfc == 0 && tcp == 0) {
    s.fault = "not rfc2217://HOST:PORT or tcp://HOST:PORT";
    return s;
  }
  s.rfc2217 = rfc != 0;
  // One of the two lengths is 0, so the sum skips the scheme that was found.
  const char* rest = value + rfc + tcp;
  for (const char* p = rest; *p != 0; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) {
      s.fault = *p == ' ' || *p == '\t' ? "a space in it" : "a control character in it";
      return s;
    }
  const char* colon = nullptr;
  if (*rest == '[') {
    s.host = rest + 1;
    const char* close = std::strchr(s.host, ']');
    if (close == nullptr) {
      s.fault = "an IPv6 address without its closing bracket ([ADDRESS]:PORT)";
      return s;
    }
    for (const char* p = s.host; p < close; ++p)
      if (!IsAlnum(*p) && *p != ':' && *p != '.' && *p != '%') {
        s.fault = "a character in the IPv6 address that no address has";
        return s;
      }
    s.host_size = static_cast<size_t>(close - s.host);
    // At worst this is the string's terminator, so reading it is within bounds.
    colon = close + 1;
    if (*colon != ':') {
      s.fault = *colon == 0 ? "no port after the address ([ADDRESS]:PORT)"
                            : "something after the address other than :PORT";
      return s;
    }
  } else {
    // The last colon ends the host: "::1:5000" is ::1, port 5000.
    if (std::strpbrk(rest, "/?#") != nullptr) {
      s.fault = "a path in it: HOST:PORT takes none";
      return s;
    }
    s.host = rest;
    colon = std::strrchr(rest, ':');
    if (colon == nullptr) {
      s.fault = *rest == 0 ? "no host and no port" : "no port after the host (HOST:PORT)";
      return s;
    }
    s.host_size = static_cast<size_t>(colon - rest);
    for (const char* p = rest; p < colon; ++p)
      if (!IsAlnum(*p) && *p != '-' && *p != '.' && *p != '_' && *p != ':') {
        s.fault = "a character in the host that no host name has";
        return s;
      }
  }
  if (s.host_size == 0) {
    s.fault = "no host before the port";
    return s;
  }
  // A size equal to the array is refused as well, because ParsePortUrl adds a terminating zero.
  if (s.host_size >= sizeof PortUrl{}.host) {
    s.fault = "a host name longer than 255 characters";
    return s;
  }
  const char* p = colon + 1;
  size_t digits = 0;
  // At most six digits are added up, so s.port stays below 1000000 and cannot overflow however
  // long the number is. digits counts them all, which lets the last test refuse 5000000, although
  // s.port holds only 500000 then.
  for (; IsDigit(*p); ++p, ++digits)
    if (digits < 6) s.port = s.port * 10 + static_cast<unsigned long>(*p - '0');
  if (digits == 0) {
    s.fault = *p == 0 ? "no port number after the colon" : "the port is no number";
    return s;
  }
  if (*p == '/' || *p == '?' || *p == '#') {
    s.fault = "a path in it: HOST:PORT takes none";
    return s;
  }
  if (*p != 0) {
    s.fault = "something after the port number";
    return s;
  }
  if (s.port == 0) s.fault = "port 0, which no server listens on (1 to 65535)";
  else if (digits > 5 || s.port > 65535) s.fault = "a port beyond 65535";
  return s;
}

}  // namespace

bool IsPortUrl(const char* value) {
  return value != nullptr && (SchemeLength(value, "rfc2217://") != 0 || SchemeLength(value, "tcp://") != 0);
}

// Null for a value that ParsePortUrl accepts, as both go by SplitUrl. The texts are literals and
// need no freeing.
const char* PortUrlFault(const char* value) {
  if (value == nullptr) return "no value";
  return SplitUrl(value).fault;
}

bool ParsePortUrl(const char* value, PortUrl* out) {
  if (value == nullptr) return false;
  const Split s = SplitUrl(value);
  // Leaves before the first write, so *out is unchanged on failure.
  if (s.fault != nullptr) return false;
  out->rfc2217 = s.rfc2217;
  // SplitUrl has already checked that the host and its terminator fit.
  std::memcpy(out->host, s.host, s.host_size);
  out->host[s.host_size] = 0;
  std::snprintf(out->service, sizeof out->service, "%lu", s.port);
  return true;
}

}  // namespace tlv::net
