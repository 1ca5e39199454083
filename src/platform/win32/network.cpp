// Network ports on Windows; see network.h.  What a network port does is
// the portable client's (net/client.h); this file gives it the Winsock
// calls and the face of a Windows serial port (the results, last errors,
// read time-outs and write times of the serial calls).  The socket calls
// come from ws2_32.dll, loaded at the first network open, so that the
// library imports nothing beyond the system's core libraries and a library
// that never opens a network port never loads Winsock.
#include "platform/win32/network.h"

// clang-format off
#include <winsock2.h>  // before <windows.h>, which would bring the old Winsock
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net/client.h"
#include "platform/net/url.h"
#include "platform/win32/fine_timer.h"

namespace tlv::win32 {

namespace {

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

// ---- the socket calls ----

SOCKET SocketOf(net::Socket s) { return static_cast<SOCKET>(s); }

uint64_t NowUs() { return ::GetTickCount64() * 1000u; }

void SleepFor(uint32_t ms) { ::Sleep(ms); }

int PollOne(net::Socket s, int what, int ms) {
  WSAPOLLFD p{};
  p.fd = SocketOf(s);
  p.events = what == net::kPollWritable ? POLLWRNORM : POLLRDNORM;
  const int rc = ws.poll(&p, 1, ms < 0 ? -1 : ms);
  if (rc <= 0) return rc;
  int seen = (p.revents & p.events) != 0 ? net::kPollReady : 0;
  if (p.revents & (POLLERR | POLLHUP)) seen |= net::kPollHangUp;
  if (p.revents & POLLNVAL) seen |= net::kPollInvalid;
  return seen;
}

long SendSome(net::Socket s, const uint8_t* p, size_t n) {
  const int w = ws.send(SocketOf(s), reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
  if (w >= 0) return w;
  return ws.last_error() == WSAEWOULDBLOCK ? net::kIoAgain : net::kIoFailed;
}

long RecvSome(net::Socket s, uint8_t* p, size_t n) {
  const int r = ws.recv(SocketOf(s), reinterpret_cast<char*>(p), static_cast<int>(n), 0);
  if (r >= 0) return r;
  return ws.last_error() == WSAEWOULDBLOCK ? net::kIoAgain : net::kIoFailed;
}

bool CloseSocket(net::Socket s) { return ws.closesocket(SocketOf(s)) == 0; }

// What a lookup asks for: TCP over IPv4 or IPv6, the service in digits.
ADDRINFOA StreamHints(int flags) {
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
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
  const ADDRINFOA hints = StreamHints(AI_NUMERICSERV);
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

void FreeAddresses(addrinfo* list) { ws.freeaddrinfo(list); }

// The addresses of host:service by deadline (net::Sockets::lookup).
uint32_t FindAddresses(const char* host, const char* service, uint64_t deadline, net::Addresses* found) {
  const ADDRINFOA digits = StreamHints(AI_NUMERICSERV | AI_NUMERICHOST);  // at once, without a lookup
  ADDRINFOA** out = &found->list;
  found->release = FreeAddresses;
  if (ws.getaddrinfo(host, service, &digits, out) == 0 && *out != nullptr) return 0;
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
  const DWORD ms = static_cast<DWORD>(net::MsUntil(deadline, NowUs()));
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

const addrinfo* NextAddress(const addrinfo* a) { return a->ai_next; }

net::Socket ConnectTo(const addrinfo* a, int ms, bool* timed_out) {
  const SOCKET s = ws.socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return net::kNoSocket;
  u_long one = 1;
  ws.ioctlsocket(s, FIONBIO, &one);
  bool connected = ws.connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
  if (!connected && ws.last_error() == WSAEWOULDBLOCK) {
    const int ev = PollOne(static_cast<net::Socket>(s), net::kPollWritable, ms);
    int so_error = 0;
    int len = sizeof so_error;
    if (ev == 0) *timed_out = true;
    connected = ev > 0 && (ev & net::kPollHangUp) == 0 &&
                ws.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == 0 && so_error == 0;
  }
  if (!connected) {
    ws.closesocket(s);
    return net::kNoSocket;
  }
  const BOOL on = TRUE;
  ws.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ws.setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<net::Socket>(s);
}

const net::Sockets kSockets = {NowUs,    SleepFor, FindAddresses, NextAddress, ConnectTo,
                               SendSome, RecvSome, PollOne,       CloseSocket};

// ---- the face of a Windows serial port ----

struct WinPort {
  net::NetPort net;
  CommTimeouts timeouts = kNoWaitTimeouts;
  uint32_t rate = 0;
};
WinPort ports[net::kMaxPorts];
// Per COM number: its [Ports] entry named a network port when last read.
bool network_com[256] = {};

WinPort* Find(Handle h) {
  for (WinPort& p : ports)
    if (p.net.Used() && static_cast<Handle>(p.net.Sock()) == h) return &p;
  return nullptr;
}

WinPort* FindOrFail(Handle h) {
  WinPort* p = Find(h);
  if (p == nullptr) ::SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

DWORD Left(DWORD start, DWORD total) {
  const DWORD e = ::GetTickCount() - start;
  return e >= total ? 0 : total - e;
}

// Waits up to ms (INFINITE: no limit) for link bytes: 1, 0 on time-out, -1 when gone.
int WaitBytes(net::NetPort& st, DWORD ms) {
  const int timeout = ms == INFINITE ? -1 : static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
  switch (st.Wait(net::NetPort::Want::kReadable, timeout)) {
    case net::NetPort::Waited::kReady: return 1;
    case net::NetPort::Waited::kTimedOut: return 0;
    default: return -1;
  }
}

int NetClearCommError(Handle h, uint32_t* errors, ComStat* stat) {
  WinPort* p = FindOrFail(h);
  if (p == nullptr) return 0;
  uint32_t in = 0, flags = 0;
  if (!p->net.Status(&in, &flags)) {
    ::SetLastError(ERROR_GEN_FAILURE);  // the device (its server) has gone
    return 0;
  }
  if (errors != nullptr) *errors = flags;
  if (stat != nullptr) {
    stat->status_bits = 0;
    stat->cbInQue = in;
    stat->cbOutQue = 0;
  }
  return 1;
}

// The read time-outs of the Windows serial driver: at once with what is
// there; the first byte within the constant; or a total of multiplier * n
// + constant (the gap between bytes is not measured on a network port).
int NetRead(Handle h, void* buffer, uint32_t n, uint32_t* read) {
  if (read != nullptr) *read = 0;
  WinPort* p = FindOrFail(h);
  if (p == nullptr) return 0;
  if (n > 0 && buffer == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  net::NetPort& st = p->net;
  auto* out = static_cast<uint8_t*>(buffer);
  const CommTimeouts& t = p->timeouts;
  const bool immediate =
      t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
  const bool first_byte = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword;
  const DWORD total =
      first_byte ? t.ReadTotalTimeoutConstant : t.ReadTotalTimeoutMultiplier * n + t.ReadTotalTimeoutConstant;
  const DWORD start = ::GetTickCount();
  uint32_t got = 0;
  while (got < n) {
    got += static_cast<uint32_t>(st.Read(out + got, n - got));
    if (got == n || immediate || (first_byte && got > 0)) break;
    const DWORD left = total == 0 ? INFINITE : Left(start, total);
    if (left == 0) break;
    const int w = WaitBytes(st, left);
    if (w < 0 && got == 0) {
      ::SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    if (w <= 0) break;
  }
  if (got == 0 && st.Lost()) {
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
  WinPort* p = FindOrFail(h);
  if (p == nullptr) return 0;
  if (n > 0 && buffer == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t sent = 0;
  while (sent < n) {
    const long used = p->net.Write(in + sent, n - sent);
    if (used < 0) break;
    sent += static_cast<uint32_t>(used);
  }
  if (p->net.Lost()) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  if (written != nullptr) *written = sent;
  if (sent > 0) AwaitWireTime(start, sent, p->rate, p->timeouts);
  return 1;
}

int NetSetTimeouts(Handle h, const CommTimeouts* timeouts) {
  WinPort* p = FindOrFail(h);
  if (p == nullptr) return 0;
  if (timeouts == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  p->timeouts = *timeouts;
  return 1;
}

int NetSetState(Handle h, const Dcb* dcb) {
  WinPort* p = FindOrFail(h);
  if (p == nullptr) return 0;
  if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > 4 ||
      dcb->StopBits > 2) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t rts = dcb::RtsControl(*dcb);
  const net::ModemLines lines{dcb::DtrControl(*dcb) != dcb::kDtrControlDisable, rts != dcb::kRtsControlDisable,
                              rts == dcb::kRtsControlHandshake};
  if (!p->net.StillThere() || !p->net.Configure(dcb, &lines)) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  p->rate = dcb->BaudRate;
  return 1;
}

int NetClose(Handle h) {
  WinPort* p = FindOrFail(h);
  if (p == nullptr) return 0;
  p->net.Purge();  // unsent bytes are dropped on the server, as a serial close drops them
  return p->net.Close() ? 1 : 0;
}

int NetSetup(Handle h, uint32_t, uint32_t) {
  return FindOrFail(h) != nullptr ? 1 : 0;  // the queues are the port's own ring
}

int NetWaitReadable(Handle h, uint32_t ms) {
  WinPort* p = FindOrFail(h);
  if (p == nullptr) return -1;
  if (p->net.Count() > 0) return 1;
  int w = 0;
  if (ms == 0) {
    w = WaitBytes(p->net, 0);
  } else {
    FineTimer timer;  // a time-out that ends within a millisecond of its due
    w = WaitBytes(p->net, ms);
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
  for (WinPort& p : ports) {
    if (!p.net.Used() || p.net.Com() != com) continue;
    if (p.net.StillThere()) {
      if (final_flag == 0) {
        ::SetLastError(0x20000001u);  // in place
        return kInvalidHandle;
      }
      return static_cast<Handle>(p.net.Sock());
    }
    (void)NetClose(static_cast<Handle>(p.net.Sock()));  // its server went away: connect anew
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
  WinPort* st = nullptr;
  for (WinPort& p : ports)
    if (!p.net.Used()) {
      st = &p;
      break;
    }
  if (st == nullptr) {
    ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return kInvalidHandle;
  }
  st->timeouts = kNoWaitTimeouts;
  st->rate = 0;
  const uint32_t failed = st->net.Open(kSockets, where, com, url);
  if (failed != 0) {
    ::SetLastError(failed);
    return kInvalidHandle;
  }
  return static_cast<Handle>(st->net.Sock());
}

}  // namespace tlv::win32
