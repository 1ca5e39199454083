// Network ports on Windows; see network.h.  The socket calls come from
// ws2_32.dll, loaded at the first network open, so that the library
// imports nothing beyond the system's core libraries and a library that
// never opens a network port never loads Winsock.
//
// As on the POSIX host (posix/network.cpp): a server that breaks the
// protocol or sends nothing but protocol for longer than a reply time-out
// is a server gone (net/link.h); the connection's time covers the name
// lookup and every address tried, and one that ran out of time makes the
// next opens of the port fail at once for a while (net/pause.h).
#include "platform/win32/network.h"

// clang-format off
#include <winsock2.h>  // before <windows.h>, which would bring the old Winsock
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net/link.h"
#include "platform/net/pause.h"
#include "platform/net/url.h"
#include "platform/win32/fine_timer.h"

namespace tlv::win32 {

namespace {

constexpr DWORD kConnectMs = tlv::net::kConnectMs;
constexpr DWORD kNegotiationMs = tlv::net::kNegotiationMs;
constexpr DWORD kSendMs = tlv::net::kSendMs;
constexpr DWORD kRedialMs = tlv::net::kRedialMs;
constexpr int kMaxNetPorts = 16;
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// The Winsock entry points, found once.
struct Winsock {
  bool tried = false, ok = false;
  int(WSAAPI* startup)(WORD, LPWSADATA) = nullptr;
  SOCKET(WSAAPI* socket)(int, int, int) = nullptr;
  int(WSAAPI* connect)(SOCKET, const sockaddr*, int) = nullptr;
  int(WSAAPI* send)(SOCKET, const char*, int, int) = nullptr;
  int(WSAAPI* recv)(SOCKET, char*, int, int) = nullptr;
  int(WSAAPI* closesocket)(SOCKET) = nullptr;
  int(WSAAPI* ioctlsocket)(SOCKET, long, u_long*) = nullptr;
  int(WSAAPI* poll)(WSAPOLLFD*, ULONG, INT) = nullptr;
  int(WSAAPI* getaddrinfo)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*) = nullptr;
  void(WSAAPI* freeaddrinfo)(PADDRINFOA) = nullptr;
  int(WSAAPI* setsockopt)(SOCKET, int, int, const char*, int) = nullptr;
  int(WSAAPI* getsockopt)(SOCKET, int, int, char*, int*) = nullptr;
  int(WSAAPI* last_error)() = nullptr;
};
Winsock ws;

template <typename Fn>
void Resolve(HMODULE m, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
}

bool LoadWinsock() {
  if (ws.tried) return ws.ok;
  ws.tried = true;
  const HMODULE m = LoadLibraryA("ws2_32.dll");
  if (m == nullptr) return false;
  Resolve(m, "WSAStartup", &ws.startup);
  Resolve(m, "socket", &ws.socket);
  Resolve(m, "connect", &ws.connect);
  Resolve(m, "send", &ws.send);
  Resolve(m, "recv", &ws.recv);
  Resolve(m, "closesocket", &ws.closesocket);
  Resolve(m, "ioctlsocket", &ws.ioctlsocket);
  Resolve(m, "WSAPoll", &ws.poll);
  Resolve(m, "getaddrinfo", &ws.getaddrinfo);
  Resolve(m, "freeaddrinfo", &ws.freeaddrinfo);
  Resolve(m, "setsockopt", &ws.setsockopt);
  Resolve(m, "getsockopt", &ws.getsockopt);
  Resolve(m, "WSAGetLastError", &ws.last_error);
  const bool all = ws.startup && ws.socket && ws.connect && ws.send && ws.recv && ws.closesocket && ws.ioctlsocket &&
                   ws.poll && ws.getaddrinfo && ws.freeaddrinfo && ws.setsockopt && ws.getsockopt && ws.last_error;
  WSADATA data;
  ws.ok = all && ws.startup(MAKEWORD(2, 2), &data) == 0;
  return ws.ok;
}

struct NetPort {
  bool used = false;
  bool gone = false;
  int com = 0;  // COM number
  SOCKET s = INVALID_SOCKET;
  CommTimeouts timeouts = kNoWaitTimeouts;
  uint32_t rate = 0;
  net::Link link;
};
NetPort nets[kMaxNetPorts];
net::RedialPause redial_pause;
// Per COM number: its [Ports] entry named a network port when last read.
bool network_com[256] = {};

NetPort* Find(Handle h) {
  for (NetPort& n : nets)
    if (n.used && static_cast<Handle>(n.s) == h) return &n;
  return nullptr;
}

DWORD Left(DWORD start, DWORD total) {
  const DWORD e = ::GetTickCount() - start;
  return e >= total ? 0 : total - e;
}

// WSAPoll on one socket: its revents, 0 on time-out, -1 on failure.
int PollOne(SOCKET s, short events, DWORD ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  const int rc = ws.poll(&p, 1, ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT>(ms));
  return rc > 0 ? p.revents : rc;
}

bool SendAll(NetPort& st, const uint8_t* p, size_t n) {
  const DWORD start = ::GetTickCount();
  while (n > 0 && !st.gone) {
    const int w = ws.send(st.s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && ws.last_error() == WSAEWOULDBLOCK) {
      const DWORD left = Left(start, kSendMs);
      const int ev = left > 0 ? PollOne(st.s, POLLWRNORM, left) : 0;
      if (ev > 0 && (ev & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    }
    st.gone = true;
  }
  return n == 0;
}

void SendReplies(NetPort& st) {
  const size_t n = st.link.ReplySize();
  if (n == 0) return;
  (void)SendAll(st, st.link.Replies(), n);
  st.link.DropReplies(n);
}

// Takes what the socket holds, as far as the ring has room, without waiting.
// The status query and the read take from the socket only when the ring is
// empty (each look at it is a call into Winsock, and under Wine into its
// server); the waits always look.
void Pump(NetPort& st) {
  char raw[net::Link::kChunk];
  for (int chunks = 0; chunks < net::kPumpChunks && !st.gone && st.link.HasRoomForChunk(); ++chunks) {
    const int r = ws.recv(st.s, raw, sizeof raw, 0);
    if (r < 0 && ws.last_error() == WSAEWOULDBLOCK) break;
    if (r <= 0) {
      st.gone = true;  // closed or reset by the far end
      break;
    }
    st.link.Take(reinterpret_cast<const uint8_t*>(raw), static_cast<size_t>(r), ::GetTickCount());
    if (st.link.Broken()) st.gone = true;  // a server that no longer serves the link
    if (static_cast<size_t>(r) < sizeof raw) break;  // what was there is taken
  }
  if (!st.gone) SendReplies(st);
}

// Waits up to ms for link bytes: 1, 0 on time-out, -1 when gone.  The
// socket is read once the wait says it holds something (a read to learn
// that it holds nothing is a call saved).
int WaitBytes(NetPort& st, DWORD ms) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    if (st.link.Count() > 0) return 1;
    if (st.gone) return -1;
    const DWORD left = Left(start, ms);
    const int ev = PollOne(st.s, POLLRDNORM, left);
    if (ev < 0) return -1;
    if (ev == 0) return 0;
    Pump(st);  // data, a command of the server, or its end
    if (st.link.Count() == 0 && !st.gone && Left(start, ms) == 0) return 0;
  }
}

NetPort* FindOrFail(Handle h) {
  NetPort* st = Find(h);
  if (st == nullptr) ::SetLastError(ERROR_INVALID_HANDLE);
  return st;
}

int NetClearCommError(Handle h, uint32_t* errors, ComStat* stat) {
  NetPort* st = FindOrFail(h);
  if (st == nullptr) return 0;
  if (st->link.Count() == 0) Pump(*st);  // bytes in hand answer first (see Pump)
  if (st->gone && st->link.Count() == 0) {
    ::SetLastError(ERROR_GEN_FAILURE);  // the device (its server) has gone
    return 0;
  }
  const uint32_t flags = st->link.TakeFlags();
  if (errors != nullptr) *errors = flags;
  if (stat != nullptr) {
    stat->status_bits = 0;
    stat->cbInQue = static_cast<uint32_t>(st->link.Count());
    stat->cbOutQue = 0;
  }
  return 1;
}

// The read time-outs of the Windows serial driver: at once with what is
// there; the first byte within the constant; or a total of multiplier * n
// + constant (the gap between bytes is not measured on a network port).
int NetRead(Handle h, void* buffer, uint32_t n, uint32_t* read) {
  if (read != nullptr) *read = 0;
  NetPort* st = FindOrFail(h);
  if (st == nullptr) return 0;
  if (n > 0 && buffer == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const CommTimeouts& t = st->timeouts;
  const bool immediate =
      t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
  const bool first_byte = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword;
  const DWORD total =
      first_byte ? t.ReadTotalTimeoutConstant : t.ReadTotalTimeoutMultiplier * n + t.ReadTotalTimeoutConstant;
  const DWORD start = ::GetTickCount();
  uint32_t got = 0;
  while (got < n) {
    if (st->link.Count() == 0) Pump(*st);
    got += static_cast<uint32_t>(st->link.Read(out + got, n - got));
    if (got == n || immediate || (first_byte && got > 0)) break;
    const DWORD left = total == 0 ? INFINITE : Left(start, total);
    if (left == 0) break;
    const int w = WaitBytes(*st, left);
    if (w < 0 && got == 0) {
      ::SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    if (w <= 0) break;
  }
  if (got == 0 && st->gone) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  if (read != nullptr) *read = got;
  return 1;
}

// A write keeps the wire time of its bytes at the rate set, less
// kWireAllowanceMs, as a UART's does, within the driver's write time-outs.
void AwaitWireTime(DWORD start, uint32_t n, uint32_t rate, const CommTimeouts& t) {
  if (rate == 0) return;
  DWORD wire = static_cast<DWORD>((static_cast<unsigned long long>(n) * 10000u + rate - 1) / rate);
  wire = wire > kWireAllowanceMs ? wire - kWireAllowanceMs : 0;
  const DWORD bound = t.WriteTotalTimeoutMultiplier * n + t.WriteTotalTimeoutConstant;
  if (bound != 0 && wire > bound) wire = bound;
  const DWORD e = ::GetTickCount() - start;
  if (e < wire) SleepMs(wire - e);
}

int NetWrite(Handle h, const void* buffer, uint32_t n, uint32_t* written) {
  const DWORD start = ::GetTickCount();
  if (written != nullptr) *written = 0;
  NetPort* st = FindOrFail(h);
  if (st == nullptr) return 0;
  if (n > 0 && buffer == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  SendReplies(*st);
  uint32_t sent = 0;
  while (sent < n && !st->gone) {
    uint8_t out[2 * net::Link::kChunk];
    size_t used = 0;
    const size_t len = st->link.Encode(in + sent, n - sent, out, sizeof out, &used);
    if (!SendAll(*st, out, len)) break;
    sent += static_cast<uint32_t>(used);
  }
  if (st->gone) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  if (written != nullptr) *written = sent;
  if (sent > 0) AwaitWireTime(start, sent, st->rate, st->timeouts);
  return 1;
}

int NetSetTimeouts(Handle h, const CommTimeouts* timeouts) {
  NetPort* st = FindOrFail(h);
  if (st == nullptr) return 0;
  if (timeouts == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  st->timeouts = *timeouts;
  return 1;
}

int NetSetState(Handle h, const Dcb* dcb) {
  NetPort* st = FindOrFail(h);
  if (st == nullptr) return 0;
  if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > 4 ||
      dcb->StopBits > 2) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Pump(*st);
  if (st->gone) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  uint8_t buf[128];
  size_t n = st->link.LineCommands(*dcb, buf, sizeof buf);
  const uint32_t rts = dcb::RtsControl(*dcb);
  n += st->link.ModemCommands(dcb::DtrControl(*dcb) != dcb::kDtrControlDisable, rts != dcb::kRtsControlDisable,
                              rts == dcb::kRtsControlHandshake, buf + n, sizeof buf - n);
  if (n > 0 && !SendAll(*st, buf, n)) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  st->rate = dcb->BaudRate;
  return 1;
}

int NetClose(Handle h) {
  NetPort* st = FindOrFail(h);
  if (st == nullptr) return 0;
  // Unsent bytes are dropped on the server, as a serial close drops them.
  st->link.Clear();
  uint8_t buf[8];
  const size_t n = st->link.PurgeCommand(buf, sizeof buf);
  if (n > 0 && !st->gone) (void)SendAll(*st, buf, n);
  const int rc = ws.closesocket(st->s);
  st->used = false;
  st->s = INVALID_SOCKET;
  return rc == 0 ? 1 : 0;
}

int NetSetup(Handle h, uint32_t, uint32_t) {
  return FindOrFail(h) != nullptr ? 1 : 0;  // the queues are the port's own ring
}

int NetWaitReadable(Handle h, uint32_t ms) {
  NetPort* st = FindOrFail(h);
  if (st == nullptr) return -1;
  if (st->link.Count() > 0) return 1;
  int w = 0;
  if (ms == 0) {
    w = WaitBytes(*st, 0);
  } else {
    FineTimer timer;  // a time-out that ends within a millisecond of its due
    w = WaitBytes(*st, ms);
  }
  if (w < 0) ::SetLastError(ERROR_GEN_FAILURE);
  return w;
}

const PortOps kNetworkOps = {NetClearCommError, NetRead,  NetWrite, NetSetTimeouts,
                             NetSetState,       NetSetup, NetClose, NetWaitReadable};

int ComNumber(const char* name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (name == nullptr || lower(name[0]) != 'c' || lower(name[1]) != 'o' || lower(name[2]) != 'm') return 0;
  const char* p = name + 3;
  if (*p < '1' || *p > '9') return 0;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > 255) return 0;
  }
  return *p == 0 ? n : 0;
}

// One name lookup on a thread of its own, shared by the thread and the open
// that waits for it; the last of the two to let go frees it.  The thread
// holds a reference to this library and ends through
// FreeLibraryAndExitThread, so that a library unloaded while a lookup that
// an open gave up on is still running is not taken from under it.
struct Lookup {
  volatile LONG refs = 2;
  int rc = WSAHOST_NOT_FOUND;
  ADDRINFOA* list = nullptr;
  HMODULE self = nullptr;
  char host[sizeof net::PortUrl{}.host] = {};
  char service[sizeof net::PortUrl{}.service] = {};
};

void Release(Lookup* l) {
  if (::InterlockedDecrement(&l->refs) != 0) return;
  if (l->list != nullptr) ws.freeaddrinfo(l->list);
  delete l;
}

DWORD WINAPI LookupThread(void* arg) {
  auto* l = static_cast<Lookup*>(arg);
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  l->rc = ws.getaddrinfo(l->host, l->service, &hints, &l->list);
  const HMODULE self = l->self;
  Release(l);
  ::FreeLibraryAndExitThread(self, 0);
  return 0;
}

// This library's own module, with one more reference on it (null when it
// could not be had).
HMODULE ReferenceSelf() {
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(reinterpret_cast<const void*>(&ReferenceSelf), &info, sizeof info) == 0) return nullptr;
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(static_cast<HMODULE>(info.AllocationBase), path, sizeof path);
  if (n == 0 || n >= sizeof path) return nullptr;
  return ::LoadLibraryA(path);
}

// The addresses of host:service within ms: 0 with *out (given back with
// ws.freeaddrinfo), else the error: no such name, or no answer in time.
DWORD Resolve(const char* host, const char* service, DWORD ms, ADDRINFOA** out) {
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;  // digits: at once, without a lookup
  *out = nullptr;
  if (ws.getaddrinfo(host, service, &hints, out) == 0 && *out != nullptr) return 0;
  *out = nullptr;
  auto* l = new (std::nothrow) Lookup;
  if (l == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::snprintf(l->host, sizeof l->host, "%s", host);
  std::snprintf(l->service, sizeof l->service, "%s", service);
  l->self = ReferenceSelf();
  HANDLE thread = l->self != nullptr ? ::CreateThread(nullptr, 0, LookupThread, l, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    if (l->self != nullptr) ::FreeLibrary(l->self);
    delete l;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const bool done = ::WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
  ::CloseHandle(thread);
  DWORD error = ERROR_SEM_TIMEOUT;
  if (done) {
    error = l->rc == 0 && l->list != nullptr ? 0 : ERROR_FILE_NOT_FOUND;
    *out = l->list;
    l->list = nullptr;  // the open's now
  }
  Release(l);
  return error;
}

// A connected, non-blocking socket to host:service within kConnectMs (the
// name lookup and every address tried), or INVALID_SOCKET with the last
// error set.
SOCKET Connect(const char* host, const char* service) {
  const DWORD start = ::GetTickCount();
  ADDRINFOA* list = nullptr;
  const DWORD looked_up = Resolve(host, service, kConnectMs, &list);
  if (looked_up != 0) {
    ::SetLastError(looked_up);
    return INVALID_SOCKET;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  SOCKET s = INVALID_SOCKET;
  for (const ADDRINFOA* a = list; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    const DWORD left = Left(start, kConnectMs);
    if (left == 0) {
      error = ERROR_SEM_TIMEOUT;
      break;
    }
    s = ws.socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    u_long one = 1;
    ws.ioctlsocket(s, FIONBIO, &one);
    bool connected = ws.connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
    if (!connected && ws.last_error() == WSAEWOULDBLOCK) {
      const int ev = PollOne(s, POLLWRNORM, left);
      int so_error = 0;
      int len = sizeof so_error;
      if (ev == 0) error = ERROR_SEM_TIMEOUT;
      connected = ev > 0 && (ev & (POLLERR | POLLHUP)) == 0 &&
                  ws.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == 0 &&
                  so_error == 0;
    }
    if (!connected) {
      ws.closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ws.freeaddrinfo(list);
  if (s == INVALID_SOCKET) {
    ::SetLastError(error);
    return s;
  }
  const BOOL one = TRUE;
  ws.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  ws.setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

// The option negotiation and the question for the rate in effect, as on
// the POSIX host (posix/network.cpp tells why).
bool Negotiate(NetPort& st) {
  uint8_t greeting[16];
  if (!SendAll(st, greeting, st.link.Greeting(greeting, sizeof greeting))) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  const DWORD start = ::GetTickCount();
  bool asked = false;
  for (;;) {
    Pump(st);
    if (st.link.Refused()) {
      ::SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    if (st.gone) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (st.link.Agreed() && !asked) {
      uint8_t buf[16];
      if (!SendAll(st, buf, net::Link::RateQuery(buf, sizeof buf))) continue;
      asked = true;
    }
    if (st.link.RateTold()) {
      st.link.Clear();
      return true;
    }
    const DWORD left = Left(start, kNegotiationMs);
    if (left == 0 || PollOne(st.s, POLLRDNORM, left) == 0) {
      ::SetLastError(ERROR_SEM_TIMEOUT);  // a server that does not negotiate
      return false;
    }
  }
}

}  // namespace

const PortOps* NetworkOpsOf(Handle h) { return Find(h) != nullptr ? &kNetworkOps : nullptr; }

bool LedToNetwork(const char* port_name) {
  const int com = ComNumber(port_name);
  return com != 0 && network_com[com];
}

bool NetworkUrlOf(const char* port_name, char* out, uint32_t size) {
  const int com = ComNumber(port_name);
  if (com == 0 || size == 0) return false;
  char key[8];
  std::snprintf(key, sizeof key, "COM%d", com);
  out[0] = 0;
  GetPrivateProfileStringA("Ports", key, "", out, size, "TALVO.INI");
  network_com[com] = net::IsPortUrl(out);
  return network_com[com];
}

Handle OpenNetworkPort(const char* port_name, const char* url, int final_flag) {
  const int com = ComNumber(port_name);
  for (NetPort& n : nets) {
    if (!n.used || n.com != com) continue;
    Pump(n);
    if (!n.gone) {
      if (final_flag == 0) {
        ::SetLastError(0x20000001u);  // in place
        return kInvalidHandle;
      }
      return static_cast<Handle>(n.s);
    }
    (void)NetClose(static_cast<Handle>(n.s));  // its server went away: connect anew
  }
  net::PortUrl where;
  if (!net::ParsePortUrl(url, &where)) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return kInvalidHandle;
  }
  if (!LoadWinsock()) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return kInvalidHandle;
  }
  NetPort* st = nullptr;
  for (NetPort& n : nets)
    if (!n.used) {
      st = &n;
      break;
    }
  if (st == nullptr) {
    ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return kInvalidHandle;
  }
  // A server that drops the connection during the negotiation is asked
  // again for a short while, as on the POSIX host (posix/network.cpp).
  uint32_t paused = 0;
  if (!redial_pause.MayConnect(com, url, ::GetTickCount(), &paused)) {
    ::SetLastError(paused);
    return kInvalidHandle;
  }
  const DWORD start = ::GetTickCount();
  for (DWORD pause_ms = 10;; pause_ms *= 2) {
    const SOCKET s = Connect(where.host, where.service);
    if (s == INVALID_SOCKET) {
      if (::GetLastError() == ERROR_SEM_TIMEOUT) redial_pause.TimedOut(com, url, ::GetTickCount(), ERROR_SEM_TIMEOUT);
      return kInvalidHandle;
    }
    redial_pause.Connected(com);
    st->used = true;
    st->gone = false;
    st->com = com;
    st->s = s;
    st->timeouts = kNoWaitTimeouts;
    st->rate = 0;
    st->link.Reset(where.rfc2217);
    if (!where.rfc2217 || Negotiate(*st)) return static_cast<Handle>(s);
    const DWORD e = ::GetLastError();
    const bool dropped = st->gone;
    ws.closesocket(s);
    st->used = false;
    st->s = INVALID_SOCKET;
    ::SetLastError(e);
    if (!dropped || ::GetTickCount() - start + pause_ms > kRedialMs) return kInvalidHandle;
    ::Sleep(pause_ms);
  }
}

}  // namespace tlv::win32
