// The network port a [Ports] value names; see url.h.
#include "platform/net/url.h"

#include <cstdio>
#include <cstring>

namespace tlv::net {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of scheme at the start of value, any case; 0 when it is not there.
size_t SchemeLength(const char* value, const char* scheme) {
  size_t i = 0;
  for (; scheme[i] != 0; ++i)
    if (value[i] == 0 || Lower(value[i]) != scheme[i]) return 0;
  return i;
}

}  // namespace

bool IsPortUrl(const char* value) {
  return value != nullptr && (SchemeLength(value, "rfc2217://") != 0 || SchemeLength(value, "tcp://") != 0);
}

bool ParsePortUrl(const char* value, PortUrl* out) {
  if (value == nullptr) return false;
  const size_t rfc = SchemeLength(value, "rfc2217://");
  const size_t tcp = rfc == 0 ? SchemeLength(value, "tcp://") : 0;
  if (rfc == 0 && tcp == 0) return false;
  const char* rest = value + rfc + tcp;
  const char* host_begin = rest;
  const char* host_end = nullptr;
  const char* colon = nullptr;
  if (*rest == '[') {
    host_begin = rest + 1;
    host_end = std::strchr(host_begin, ']');
    if (host_end == nullptr || host_end[1] != ':') return false;
    colon = host_end + 1;
  } else {
    colon = std::strrchr(rest, ':');
    host_end = colon;
  }
  if (colon == nullptr || host_end == host_begin) return false;
  const size_t hn = static_cast<size_t>(host_end - host_begin);
  if (hn + 1 > sizeof out->host) return false;
  unsigned long port = 0;
  size_t digits = 0;
  const char* p = colon + 1;
  for (; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits) port = port * 10 + static_cast<unsigned long>(*p - '0');
  if (digits == 0 || *p != 0 || port == 0 || port > 65535) return false;
  out->rfc2217 = rfc != 0;
  std::memcpy(out->host, host_begin, hn);
  out->host[hn] = 0;
  std::snprintf(out->service, sizeof out->service, "%lu", port);
  return true;
}

}  // namespace tlv::net
