// The network back-end of a port on the POSIX host: the socket calls of
// the portable client (net/client.h, which tells what a network port does)
// and its face as a port back-end (backend.h).  A name is looked up on a
// thread of its own, so that an open waits for it no longer than the
// connection's deadline.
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

#include "platform/net/client.h"
#include "platform/net/url.h"
#include "platform/posix/backend.h"
#include "platform/posix/posix.h"

namespace tlv::posix {

namespace {

using net::NetPort;

NetPort nets[net::kMaxPorts];

// ---- the socket calls ----

uint64_t NowUs() { return MonotonicUs(); }  // the host's one monotonic clock

int PollOne(net::Socket s, int what, int timeout_ms) {
  pollfd p{static_cast<int>(s), static_cast<short>(what == net::kPollWritable ? POLLOUT : POLLIN), 0};
  const uint64_t deadline = NowUs() + 1000u * static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const int rc = poll(&p, 1, timeout_ms);
    if (rc == 0) return 0;
    if (rc > 0) {
      int seen = (p.revents & p.events) != 0 ? net::kPollReady : 0;
      if (p.revents & (POLLERR | POLLHUP)) seen |= net::kPollHangUp;
      if (p.revents & POLLNVAL) seen |= net::kPollInvalid;
      return seen;
    }
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) timeout_ms = net::MsUntil(deadline, NowUs());
  }
}

long SendSome(net::Socket s, const uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t w = ::send(static_cast<int>(s), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? net::kIoAgain : net::kIoFailed;
  }
}

long RecvSome(net::Socket s, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(static_cast<int>(s), p, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? net::kIoAgain : net::kIoFailed;
  }
}

bool CloseSocket(net::Socket s) { return ::close(static_cast<int>(s)) == 0 || errno == EINTR; }

int RealLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
  return ::getaddrinfo(host, service, hints, out);
}
void RealRelease(addrinfo* list) { ::freeaddrinfo(list); }

// What a lookup asks for: TCP over IPv4 or IPv6, the service in digits.
addrinfo StreamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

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
  const addrinfo hints = StreamHints(AI_NUMERICSERV);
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

// The addresses of host:service by deadline (net::Sockets::lookup).
uint32_t FindAddresses(const char* host, const char* service, uint64_t deadline, net::Addresses* found) {
  const addrinfo digits = StreamHints(AI_NUMERICSERV | AI_NUMERICHOST);  // at once, without a lookup
  addrinfo** out = &found->list;
  found->release = RealRelease;
  if (::getaddrinfo(host, service, &digits, out) == 0 && *out != nullptr) return 0;
  *out = nullptr;
  auto* l = new (std::nothrow) Lookup;
  if (l == nullptr) return kErrorNotEnoughMemory;
  l->calls = TheResolverCalls();
  found->release = l->calls.release;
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

const addrinfo* NextAddress(const addrinfo* a) { return a->ai_next; }

net::Socket ConnectTo(const addrinfo* a, int ms, bool* timed_out) {
  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return net::kNoSocket;
  int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    const int ev = PollOne(fd, net::kPollWritable, ms);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (ev == 0) {
      *timed_out = true;
    } else if (ev > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
      rc = 0;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return net::kNoSocket;
  }
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

const net::Sockets kSockets = {NowUs,    Sleep,    FindAddresses, NextAddress, ConnectTo,
                               SendSome, RecvSome, PollOne,       CloseSocket};

// ---- the port back-end ----

NetPort& Of(void* state) { return *static_cast<NetPort*>(state); }

int NetWait(int, void* state, short events, int timeout_ms) {
  const NetPort::Want want = (events & POLLIN)    ? NetPort::Want::kReadable
                             : (events & POLLOUT) ? NetPort::Want::kWritable
                                                  : NetPort::Want::kAlive;
  switch (Of(state).Wait(want, timeout_ms)) {
    case NetPort::Waited::kReady: return 1;
    case NetPort::Waited::kTimedOut: return 0;
    case NetPort::Waited::kGone: SetLastError(kErrorGenFailure); break;
    case NetPort::Waited::kBadSocket: SetLastError(kErrorInvalidHandle); break;
    case NetPort::Waited::kWaitFailed: SetLastErrno(errno); break;
  }
  return -1;
}

ssize_t NetRead(int, void* state, uint8_t* out, uint32_t n) {
  NetPort& st = Of(state);
  const size_t got = st.Read(out, n);
  if (got == 0) {
    errno = st.Lost() ? EIO : EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

ssize_t NetWrite(int, void* state, const uint8_t* in, uint32_t n) {
  NetPort& st = Of(state);
  if (st.Lost()) {
    errno = EPIPE;
    return -1;
  }
  if (st.Rfc2217()) {
    const long w = st.Write(in, n);
    if (w < 0) errno = EPIPE;
    return w < 0 ? -1 : static_cast<ssize_t>(w);
  }
  const long w = st.WriteNow(in, n);  // a failed send leaves its errno
  if (w == net::kIoAgain) errno = EAGAIN;
  return w < 0 ? -1 : static_cast<ssize_t>(w);
}

int NetQueues(int, void* state, uint32_t* in, uint32_t* out, uint32_t* flags) {
  if (!Of(state).Status(in, flags)) {
    SetLastError(kErrorGenFailure);
    return 0;
  }
  *out = 0;  // what the socket holds is on its way: the write keeps its wire time
  return 1;
}

uint32_t NetUnsent(int, void*) { return 0; }

int Sent(bool ok) {
  if (!ok) SetLastError(kErrorGenFailure);
  return ok ? 1 : 0;
}

int NetLine(int, void* state, const Dcb& dcb) { return Sent(Of(state).Configure(&dcb, nullptr)); }

int NetModem(int, void* state, bool dtr, bool rts, bool rts_by_flow) {
  const net::ModemLines lines{dtr, rts, rts_by_flow};
  return Sent(Of(state).Configure(nullptr, &lines));
}

bool NetGone(int, void* state) { return !Of(state).StillThere(); }
bool NetHungUp(int, void* state) { return Of(state).HungUp(); }
void NetPurge(int, void* state) { Of(state).Purge(); }

int NetClose(int, void* state) {
  if (!Of(state).Close()) {
    SetLastErrno(errno);
    return 0;
  }
  return 1;
}

const Backend kNetworkBackend = {NetWait,  NetRead, NetWrite,  NetQueues, NetUnsent, NetLine,
                                 NetModem, NetGone, NetHungUp, NetPurge,  NetClose};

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
    if (!n.Used()) {
      st = &n;
      break;
    }
  if (st == nullptr) {
    SetLastError(kErrorTooManyOpenFiles);
    return kInvalidHandle;
  }
  const uint32_t failed = st->Open(kSockets, where, port, url);
  if (failed != 0) {
    SetLastError(failed);
    return kInvalidHandle;
  }
  const int fd = static_cast<int>(st->Sock());
  if (AddPort(fd, port, &kNetworkBackend, st)) return fd;
  const uint32_t e = LastError();
  (void)st->Close();
  SetLastError(e);
  return kInvalidHandle;
}

}  // namespace tlv::posix
