// The network back-end of a port: a TCP connection to a serial device
// server ("rfc2217://host:port": telnet with COM-PORT-OPTION, RFC 2217) or
// to a plain byte stream ("tcp://host:port").
//
// Received bytes are decoded as they are taken from the socket into a
// fixed ring per port, so that the receive queue that ClearCommError
// reports, the reads and the waits see link bytes only, never the telnet
// commands around them; the socket is read only while the ring has room,
// so a driver that stops reading slows the sender down as a full serial
// queue would, instead of losing bytes.  Written bytes go out with every
// 0xFF doubled.  Line settings become the protocol's commands, sent when a
// value changes: SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE,
// SET-CONTROL for the flow control and for DTR and RTS; a close sends
// PURGE-DATA, as a serial close drops what is queued.  A raw TCP port takes
// the line settings without effect (its far end has no line to set).
//
// Nothing else is ever sent: the connection carries the link's bytes, the
// option negotiation and those commands.  The rate set is also the rate at
// which the write's wire time is kept (serial.cpp), so a command takes as
// long as on a serial line.  A connection that the far end closes or
// resets is a device that went away: once its last bytes have been read,
// every call fails with ERROR_GEN_FAILURE, and the next open connects anew.
// So is a server that breaks the protocol (a sub-negotiation without end)
// or sends nothing but protocol for longer than a reply time-out
// (net/link.h).
//
// The connection's time (kConnectMs) covers the name lookup and every
// address tried; one that ran out of time makes the next opens of the port
// fail at once for a while (net/pause.h).
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net/link.h"
#include "platform/net/pause.h"
#include "platform/net/url.h"
#include "platform/posix/backend.h"
#include "platform/posix/posix.h"

namespace tlv::posix {

namespace {

using net::kConnectMs;
using net::kNegotiationMs;
using net::kRedialMs;
using net::kSendMs;

struct NetPort {
  bool used = false;
  bool gone = false;
  net::Link link;
};

constexpr int kMaxNetPorts = 16;
NetPort nets[kMaxNetPorts];
net::RedialPause redial_pause;

// Deadlines are kept in microseconds: with whole milliseconds, a wait that
// wakes early (a byte that is not the link's) and waits again for the rest
// could end up to a millisecond before its time.
uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t DeadlineIn(int ms) { return NowUs() + 1000u * static_cast<uint64_t>(ms < 0 ? 0 : ms); }

// Whole milliseconds left until deadline, rounded up, clamped to what poll() takes.
uint32_t NowMs() { return static_cast<uint32_t>(NowUs() / 1000u); }

int Left(uint64_t deadline) {
  const uint64_t now = NowUs();
  if (now >= deadline) return 0;
  const uint64_t ms = (deadline - now + 999u) / 1000u;
  return static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
}

// poll() on one socket, restarted after signals: its revents, 0 on time-out,
// -1 when poll itself failed.
int PollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const uint64_t deadline = DeadlineIn(timeout_ms);
    const int rc = poll(&p, 1, timeout_ms);
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) timeout_ms = Left(deadline);
  }
}

// Sends all n bytes, waiting for room up to kSendMs in all; false (and the
// connection counted gone) when they could not be sent.
bool SendAll(int fd, NetPort& st, const uint8_t* p, size_t n) {
  const uint64_t deadline = DeadlineIn(kSendMs);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    const int left = Left(deadline);
    const int ev = left > 0 ? PollOne(fd, POLLOUT, left) : 0;
    if (ev <= 0 || (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
  }
  if (n > 0) st.gone = true;
  return n == 0;
}

void SendReplies(int fd, NetPort& st) {
  const size_t n = st.link.ReplySize();
  if (n == 0) return;
  (void)SendAll(fd, st, st.link.Replies(), n);
  st.link.DropReplies(n);
}

// Takes what the socket holds, as far as the ring has room, without
// waiting.  The status query and the read take from the socket only when
// the ring is empty: bytes in hand answer them as a serial queue would,
// and each look at the socket is a system call (an expensive one under
// Wine); the waits always look.
void Pump(int fd, NetPort& st) {
  uint8_t raw[net::Link::kChunk];
  for (int chunks = 0; chunks < net::kPumpChunks && !st.gone && st.link.HasRoomForChunk(); ++chunks) {
    const ssize_t r = ::recv(fd, raw, sizeof raw, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      st.gone = true;  // closed or reset by the far end
      break;
    }
    st.link.Take(raw, static_cast<size_t>(r), NowMs());
    if (st.link.Broken()) st.gone = true;  // a server that no longer serves the link
    if (static_cast<size_t>(r) < sizeof raw) break;  // what was there is taken: no second call to learn it
  }
  if (!st.gone) SendReplies(fd, st);
}

NetPort& Of(void* state) { return *static_cast<NetPort*>(state); }

int NetWait(int fd, void* state, short events, int timeout_ms) {
  NetPort& st = Of(state);
  const uint64_t deadline = DeadlineIn(timeout_ms);
  if ((events & POLLIN) && st.link.Count() > 0) return 1;
  for (;;) {
    Pump(fd, st);
    if ((events & POLLIN) && st.link.Count() > 0) return 1;
    if (st.gone) {
      SetLastError(kErrorGenFailure);
      return -1;
    }
    if (events == 0) return 1;
    const int left = timeout_ms < 0 ? -1 : Left(deadline);
    const int ev = PollOne(fd, events, left);
    if (ev < 0) {
      SetLastErrno(errno);
      return -1;
    }
    if (ev & POLLNVAL) {
      SetLastError(kErrorInvalidHandle);
      return -1;
    }
    if (ev == 0) return 0;
    if ((events & POLLOUT) && (ev & (POLLERR | POLLHUP)) == 0) return 1;
    if (ev & (POLLERR | POLLHUP)) Pump(fd, st);  // the last bytes, then the end
    if (left == 0 && st.link.Count() == 0 && !st.gone) return 0;
  }
}

ssize_t NetRead(int fd, void* state, uint8_t* out, uint32_t n) {
  NetPort& st = Of(state);
  if (st.link.Count() == 0) Pump(fd, st);  // bytes in hand are read first (see Pump)
  if (st.link.Count() == 0) {
    errno = st.gone ? EIO : EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(st.link.Read(out, n));
}

ssize_t NetWrite(int fd, void* state, const uint8_t* in, uint32_t n) {
  NetPort& st = Of(state);
  if (st.gone) {
    errno = EPIPE;
    return -1;
  }
  if (!st.link.Rfc2217()) {
    const ssize_t w = ::send(fd, in, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) st.gone = true;
    return w;
  }
  SendReplies(fd, st);
  uint8_t out[2 * net::Link::kChunk];
  size_t used = 0;
  const size_t len = st.link.Encode(in, n, out, sizeof out, &used);
  if (!SendAll(fd, st, out, len)) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(used);
}

int NetQueues(int fd, void* state, uint32_t* in, uint32_t* out, uint32_t* flags) {
  NetPort& st = Of(state);
  if (st.link.Count() == 0) Pump(fd, st);
  if (st.gone && st.link.Count() == 0) {
    SetLastError(kErrorGenFailure);
    return 0;
  }
  *in = static_cast<uint32_t>(st.link.Count());
  *out = 0;  // what the socket holds is on its way: the write keeps its wire time
  *flags = st.link.TakeFlags();
  return 1;
}

uint32_t NetUnsent(int, void*) { return 0; }

int SendCommands(int fd, NetPort& st, const uint8_t* buf, size_t n) {
  if (n == 0) return 1;
  if (SendAll(fd, st, buf, n)) return 1;
  SetLastError(kErrorGenFailure);
  return 0;
}

int NetLine(int fd, void* state, const Dcb& dcb) {
  NetPort& st = Of(state);
  uint8_t buf[96];
  return SendCommands(fd, st, buf, st.link.LineCommands(dcb, buf, sizeof buf));
}

int NetModem(int fd, void* state, bool dtr, bool rts, bool rts_by_flow) {
  NetPort& st = Of(state);
  uint8_t buf[32];
  return SendCommands(fd, st, buf, st.link.ModemCommands(dtr, rts, rts_by_flow, buf, sizeof buf));
}

bool NetGone(int fd, void* state) {
  NetPort& st = Of(state);
  Pump(fd, st);
  return st.gone;
}

bool NetHungUp(int fd, void* state) {
  NetPort& st = Of(state);
  if (st.link.Count() == 0) Pump(fd, st);
  return st.gone && st.link.Count() == 0;
}

void NetPurge(int fd, void* state) {
  NetPort& st = Of(state);
  st.link.Clear();
  if (st.gone) return;
  uint8_t buf[8];
  const size_t n = st.link.PurgeCommand(buf, sizeof buf);
  if (n > 0) (void)SendAll(fd, st, buf, n);
}

int NetClose(int fd, void* state) {
  Of(state).used = false;
  if (::close(fd) != 0 && errno != EINTR) {
    SetLastErrno(errno);
    return 0;
  }
  return 1;
}

const Backend kNetworkBackend = {NetWait,  NetRead, NetWrite,  NetQueues, NetUnsent, NetLine,
                                 NetModem, NetGone, NetHungUp, NetPurge,  NetClose};

int RealLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
  return ::getaddrinfo(host, service, hints, out);
}
void RealRelease(addrinfo* list) { ::freeaddrinfo(list); }

// One name lookup on its own thread, shared by the thread and the open
// that waits for it; the last of the two to let go frees it.  An open that
// gives up leaves the thread to finish alone.
struct Lookup {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t done_cv;
  int refs = 2;
  bool done = false;
  int rc = EAI_AGAIN;
  addrinfo* list = nullptr;
  ResolverCalls calls{};
  char host[sizeof net::PortUrl{}.host] = {};
  char service[sizeof net::PortUrl{}.service] = {};
};

void Release(Lookup* l) {
  pthread_mutex_lock(&l->m);
  const bool last = --l->refs == 0;
  pthread_mutex_unlock(&l->m);
  if (!last) return;
  if (l->list != nullptr) l->calls.release(l->list);
  pthread_cond_destroy(&l->done_cv);
  pthread_mutex_destroy(&l->m);
  delete l;
}

void* LookupThread(void* arg) {
  auto* l = static_cast<Lookup*>(arg);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = l->calls.lookup(l->host, l->service, &hints, &list);
  pthread_mutex_lock(&l->m);
  l->rc = rc;
  l->list = list;
  l->done = true;
  pthread_cond_signal(&l->done_cv);
  pthread_mutex_unlock(&l->m);
  Release(l);
  return nullptr;
}

// A lookup left running must find the library's code still there when it
// returns: from the first one on, the library stays loaded for the
// process's life.
void KeepLibraryLoaded() {
  static bool kept = false;
  if (kept) return;
  char self[4096];
  if (ModuleFileName(nullptr, self, sizeof self) != 0 && dlopen(self, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
    kept = true;
}

// The addresses of host:service by deadline (microseconds of NowUs): 0
// with *out, to be given back with *release, else the error: no such
// name, or no answer in time.
uint32_t Resolve(const char* host, const char* service, uint64_t deadline, addrinfo** out,
                 void (**release)(addrinfo*)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;  // digits: at once, without a lookup
  *out = nullptr;
  *release = RealRelease;
  if (::getaddrinfo(host, service, &hints, out) == 0 && *out != nullptr) return 0;
  *out = nullptr;
  auto* l = new (std::nothrow) Lookup;
  if (l == nullptr) return kErrorNotEnoughMemory;
  l->calls = TheResolverCalls();
  *release = l->calls.release;
  std::snprintf(l->host, sizeof l->host, "%s", host);
  std::snprintf(l->service, sizeof l->service, "%s", service);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&l->done_cv, &attr);
  pthread_condattr_destroy(&attr);
  // The thread takes no signal meant for the application's threads.
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = pthread_create(&thread, &detached, LookupThread, l);
  pthread_attr_destroy(&detached);
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (started != 0) {
    l->refs = 1;
    Release(l);
    return kErrorNotEnoughMemory;
  }
  const timespec until{static_cast<time_t>(deadline / 1000000u), static_cast<long>(deadline % 1000000u) * 1000};
  pthread_mutex_lock(&l->m);
  while (!l->done && pthread_cond_timedwait(&l->done_cv, &l->m, &until) != ETIMEDOUT) {
  }
  const bool done = l->done;
  const int rc = l->rc;
  if (done && rc == 0) {
    *out = l->list;
    l->list = nullptr;  // the open's now
  }
  pthread_mutex_unlock(&l->m);
  if (!done) KeepLibraryLoaded();
  Release(l);
  if (!done) return kErrorSemTimeout;
  return rc == 0 && *out != nullptr ? 0u : static_cast<uint32_t>(kErrorFileNotFound);
}

// A connected, non-blocking TCP socket to host:service by deadline (the
// name lookup and every address tried), or -1 with the last error set.
int Connect(const char* host, const char* service, uint64_t deadline) {
  addrinfo* list = nullptr;
  void (*release)(addrinfo*) = nullptr;
  const uint32_t looked_up = Resolve(host, service, deadline, &list, &release);
  if (looked_up != 0) {
    SetLastError(looked_up);
    return -1;
  }
  uint32_t error = kErrorFileNotFound;
  int fd = -1;
  for (const addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    const int left = Left(deadline);
    if (left == 0) {
      error = kErrorSemTimeout;
      break;
    }
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const int ev = PollOne(fd, POLLOUT, left);
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (ev == 0) {
        error = kErrorSemTimeout;
      } else if (ev > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
        rc = 0;
      }
    }
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  release(list);
  if (fd < 0) {
    SetLastError(error);  // refused or unreachable: a port that is not there
    return -1;
  }
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

// Offers COM-PORT-OPTION, waits for the server's agreement, then asks for
// the rate in effect and waits for the answer: a device server whose
// device cannot be opened agrees to the options and then drops the
// connection (ser2net does), and that is a port that is not there, not one
// that opens and fails at its first use.
bool Negotiate(int fd, NetPort& st) {
  uint8_t greeting[16];
  const size_t n = st.link.Greeting(greeting, sizeof greeting);
  if (!SendAll(fd, st, greeting, n)) {
    SetLastError(kErrorGenFailure);
    return false;
  }
  const uint64_t deadline = DeadlineIn(kNegotiationMs);
  bool asked = false;
  for (;;) {
    Pump(fd, st);
    if (st.link.Refused()) {
      SetLastError(kErrorNotSupported);
      return false;
    }
    if (st.gone) {
      SetLastError(kErrorFileNotFound);
      return false;
    }
    if (st.link.Agreed() && !asked) {
      uint8_t buf[16];
      const size_t len = net::Link::RateQuery(buf, sizeof buf);
      if (!SendAll(fd, st, buf, len)) continue;  // gone: said above
      asked = true;
    }
    if (st.link.RateTold()) {
      // Whatever the server sent before it was ready is no link byte.
      st.link.Clear();
      return true;
    }
    const int left = Left(deadline);
    if (left == 0 || PollOne(fd, POLLIN, left) == 0) {
      SetLastError(kErrorSemTimeout);  // a server that does not negotiate
      return false;
    }
  }
}

}  // namespace

bool IsNetworkUrl(const char* value) { return net::IsPortUrl(value); }

ResolverCalls& TheResolverCalls() {
  static ResolverCalls calls{RealLookup, RealRelease};
  return calls;
}

Handle OpenNetworkPort(const char* url, int port) {
  net::PortUrl where;
  if (!net::ParsePortUrl(url, &where)) {
    SetLastError(kErrorFileNotFound);
    return kInvalidHandle;
  }
  NetPort* st = nullptr;
  for (NetPort& n : nets)
    if (!n.used) {
      st = &n;
      break;
    }
  if (st == nullptr) {
    SetLastError(kErrorTooManyOpenFiles);
    return kInvalidHandle;
  }
  // A server that takes the connection and drops it during the
  // negotiation may still be letting the previous one go (ser2net frees
  // its device a little after a client has closed): it is asked again for
  // a short while before the port counts as not there.
  uint32_t paused = 0;
  if (!redial_pause.MayConnect(port, url, NowMs(), &paused)) {
    SetLastError(paused);
    return kInvalidHandle;
  }
  const uint64_t give_up = DeadlineIn(kRedialMs);
  for (uint64_t pause_ms = 10;; pause_ms *= 2) {
    const int fd = Connect(where.host, where.service, DeadlineIn(kConnectMs));
    if (fd < 0) {
      if (LastError() == kErrorSemTimeout) redial_pause.TimedOut(port, url, NowMs(), kErrorSemTimeout);
      return kInvalidHandle;
    }
    redial_pause.Connected(port);
    st->used = true;
    st->gone = false;
    st->link.Reset(where.rfc2217);
    if ((!where.rfc2217 || Negotiate(fd, *st)) && AddPort(fd, port, &kNetworkBackend, st)) return fd;
    const uint32_t e = LastError();
    const bool dropped = st->gone;
    st->used = false;
    ::close(fd);
    SetLastError(e);
    if (!dropped || NowUs() + 1000u * pause_ms > give_up) return kInvalidHandle;
    Sleep(static_cast<uint32_t>(pause_ms));
  }
}

}  // namespace tlv::posix
