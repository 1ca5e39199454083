// talvo-box --listen; see listen.h.
//
// The box model keeps its own clock: a byte from the client reaches it
// when its last bit would have arrived on a serial line at the rate the
// client has set, and an answer byte leaves only once its wire time at the
// box's rate has passed, so commands take as long as on a serial line.  An
// answer at a rate other than the client's is lost, as on a line whose two
// ends disagree: the rate search works across the network as on a cable.
// A raw TCP client cannot set a rate; it is taken to be at the box's rate
// always.
//
// The client's bytes wait in a queue of the session until their time on
// the emulated line comes, and only then reach the box: when the client
// goes, what it sent that has not reached the box yet is dropped with the
// session, and so are the answers not sent yet (a device server drops
// both for a client that has gone), so the next client finds the box
// idle.  A client that sends nothing for the idle limit is let go.
#include "box/listen.h"

#include "box/clock.h"
#include "box/ready_line.h"

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>  // before <windows.h>, which would bring the old Winsock
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/net/rfc2217.h"

namespace talvo_box {

namespace {

namespace net = tlv::net;

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
// Waits up to us microseconds; WSAPoll counts whole milliseconds, rounded up
// so that an answer due sooner is not polled for again and again first.
int PollSockets(pollfd* p, unsigned n, uint64_t us) { return WSAPoll(p, n, static_cast<INT>((us + 999) / 1000)); }
volatile LONG g_stop = 0;
BOOL WINAPI OnControl(DWORD) {
  InterlockedExchange(&g_stop, 1);
  return TRUE;
}
bool Stopped() { return InterlockedCompareExchange(&g_stop, 0, 0) != 0; }
void InstallStop() { SetConsoleCtrlHandler(OnControl, TRUE); }
bool StartSockets() {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}
int SendBytes(Socket s, const uint8_t* p, size_t n) {
  return send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
}
int RecvBytes(Socket s, uint8_t* p, size_t n) { return recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0); }
void SetNonBlocking(Socket s) {
  u_long one = 1;
  ioctlsocket(s, FIONBIO, &one);
}
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
// Waits up to us microseconds (ppoll: an answer byte leaves when its wire
// time is over, not at the next millisecond).
int PollSockets(pollfd* p, unsigned n, uint64_t us) {
  const timespec ts{static_cast<time_t>(us / 1'000'000u), static_cast<long>(us % 1'000'000u) * 1000};
  return ::ppoll(p, n, &ts, nullptr);
}
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
bool Stopped() { return g_stop != 0; }
void InstallStop() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
bool StartSockets() { return true; }
int SendBytes(Socket s, const uint8_t* p, size_t n) { return static_cast<int>(::send(s, p, n, MSG_NOSIGNAL)); }
int RecvBytes(Socket s, uint8_t* p, size_t n) { return static_cast<int>(::recv(s, p, n, 0)); }
void SetNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
#endif

// What poll() reports for a client that has closed its end while bytes of
// it are still unread (Linux); elsewhere its end is seen once they are read.
#if defined(POLLRDHUP)
constexpr short kPeerClosed = POLLRDHUP;
#else
constexpr short kPeerClosed = 0;
#endif

// The longest the loop sleeps with nothing to do, so that a stop request
// that came between two waits is seen.
constexpr uint64_t kIdleWaitUs = 200'000;

// Sends all of p, waiting for room; false when the client has gone.
bool SendAll(Socket s, const uint8_t* p, size_t n) {
  while (n > 0) {
    const int w = SendBytes(s, p, n);
    if (w <= 0) {
      if (w < 0 && WouldBlock()) {
        pollfd room{s, POLLOUT, 0};
        if (PollSockets(&room, 1, 1'000'000) > 0) continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One client's session: the line it has set, the protocol state, and the
// bytes it sent that are still on their way to the box.
class Session {
 public:
  Session(Socket s, Box& box, const Options& o, bool raw, uint64_t epoch)
      : s_(s), box_(box), raw_(raw), epoch_(epoch), rate_(o.initial_rate), line_(kLineCapacity) {
    last_heard_ = Now();
  }
  ~Session() { box_.DropAnswers(Now()); }

  // Whether the queue has room for what one read can bring (decoding never
  // makes more bytes than it takes); the socket is read only then.
  bool WantsBytes() const { return kLineCapacity - line_count_ >= kReadSize; }
  // When the client last sent anything, and the next byte due at the box.
  uint64_t LastHeard() const { return last_heard_; }
  uint64_t NextArrivalUs() const { return line_count_ > 0 ? line_[line_head_].at_us : UINT64_MAX; }

  // Hands the box the bytes whose last bit has arrived by now.
  void Deliver() {
    const uint64_t t = Now();
    while (line_count_ > 0 && line_[line_head_].at_us <= t) {
      const LineByte& x = line_[line_head_];
      box_.OnByte(x.value, x.at_us, raw_ ? box_.ListeningRate() : x.rate);
      line_head_ = (line_head_ + 1) % kLineCapacity;
      --line_count_;
    }
  }

  bool Start() {
    if (raw_) return true;
    uint8_t greeting[16];
    return SendAll(s_, greeting, telnet_.Greeting(greeting, sizeof greeting));
  }

  // Takes the bytes the client has sent, as far as the queue has room;
  // false when it has gone.
  bool Receive() {
    while (WantsBytes()) {
      uint8_t in[kReadSize];
      const int got = RecvBytes(s_, in, sizeof in);
      if (got <= 0) return got < 0 && WouldBlock();
      if (!Take(in, got)) return false;
    }
    return true;
  }

  bool Take(const uint8_t* in, int got) {
    const uint64_t arrived = Now();
    last_heard_ = arrived;
    for (int k = 0; k < got; ++k) {
      uint8_t b = in[k];
      if (!raw_) {
        const net::Telnet::Event e = telnet_.Feed(in[k], &b);
        if (e == net::Telnet::Event::kCommand && !Command()) return false;
        if (e == net::Telnet::Event::kOverlong) return false;  // a sub-negotiation without end: dropped
        if (e != net::Telnet::Event::kData) continue;
      }
      // A rate set in the middle of the bytes applies to those after it.
      const uint32_t rate = LineRate();
      const uint64_t byte_us = rate != 0 ? 10'000'000u / rate : 0;
      // The bytes of one write follow each other on the wire at its rate.
      last_in_ = std::max(last_in_, arrived) + byte_us;
      line_[(line_head_ + line_count_) % kLineCapacity] = LineByte{last_in_, rate, b};
      ++line_count_;
    }
    return SendReplies();
  }

  // Sends the answer bytes whose wire time is over; false when the client
  // has gone.
  bool Transmit() {
    const uint64_t t = Now();
    uint8_t out[2048];
    size_t n = 0;
    TxByte x{};
    const uint32_t rate = LineRate();
    while (n + 16 < sizeof out && box_.Poll(t, &x)) {
      if (!raw_ && x.rate != rate) continue;  // the client listens at another rate
      if (!raw_ && (x.line_errors & net::kLineStateErrors) != 0) {
        const uint8_t state = static_cast<uint8_t>(x.line_errors & net::kLineStateErrors);
        n += net::ComPortCommand(net::kNotifyLineState + net::kServerCodeOffset, &state, 1, out + n, sizeof out - n);
      }
      if (raw_) {
        out[n++] = x.value;
      } else {
        size_t used = 0;
        n += net::Escape(&x.value, 1, out + n, sizeof out - n, &used);
      }
    }
    return SendAll(s_, out, n);
  }

  uint64_t Now() const { return talvo_box::MonotonicUs() - epoch_ + 1'000'000u; }

 private:
  // The rate the box hears the client at: none while the client's byte
  // format is not the box's 8 data bits, no parity, one stop bit.
  uint32_t LineRate() const { return size_ == 8 && parity_ == net::kParityNone && stop_ == net::kStopOne ? rate_ : 0; }

  bool SendReplies() {
    const size_t n = telnet_.ReplySize();
    if (n == 0) return true;
    const bool ok = SendAll(s_, telnet_.Replies(), n);
    telnet_.DropReplies(n);
    return ok;
  }

  bool Answer(uint8_t code, const uint8_t* value, size_t n) {
    uint8_t buf[96];
    const size_t len =
        net::ComPortCommand(static_cast<uint8_t>(code + net::kServerCodeOffset), value, n, buf, sizeof buf);
    return SendAll(s_, buf, len);
  }
  bool Answer(uint8_t code, uint8_t value) { return Answer(code, &value, 1); }

  // A COM-PORT-OPTION command: carried out (value 0 asks for the setting
  // in effect) and answered with the setting now in effect.
  bool Command() {
    const uint8_t code = telnet_.Code();
    const uint8_t* v = telnet_.Value();
    const size_t n = telnet_.ValueSize();
    const uint8_t v0 = n > 0 ? v[0] : 0;
    switch (code) {
      case net::kSignature: {
        static const char kName[] = "talvo-box";
        return Answer(code, reinterpret_cast<const uint8_t*>(kName), sizeof kName - 1);
      }
      case net::kSetBaudRate: {
        const uint32_t rate = net::RateFromValue(v, n);
        if (rate != 0) rate_ = rate;
        uint8_t out[4];
        net::RateValue(rate_, out);
        return Answer(code, out, 4);
      }
      case net::kSetDataSize:
        if (v0 >= 5 && v0 <= 8) size_ = v0;
        return Answer(code, size_);
      case net::kSetParity:
        if (v0 >= net::kParityNone && v0 <= net::kParitySpace) parity_ = v0;
        return Answer(code, parity_);
      case net::kSetStopSize:
        if (v0 >= net::kStopOne && v0 <= net::kStopOneAndHalf) stop_ = v0;
        return Answer(code, stop_);
      case net::kSetControl:
        if (v0 == net::kControlNoFlow || v0 == net::kControlXonXoff || v0 == net::kControlHardwareFlow) flow_ = v0;
        if (v0 == net::kControlDtrOn || v0 == net::kControlDtrOff) dtr_ = v0;
        if (v0 == net::kControlRtsOn || v0 == net::kControlRtsOff) rts_ = v0;
        if (v0 == 0) return Answer(code, flow_);
        if (v0 == 7) return Answer(code, dtr_);   // DTR state asked
        if (v0 == 10) return Answer(code, rts_);  // RTS state asked
        return Answer(code, v0);
      case net::kSetLineStateMask:
      case net::kSetModemStateMask:
      case net::kPurgeData: return Answer(code, v0);
      default: return true;  // notifications and flow control requests need no answer
    }
  }

  // A byte on the emulated line from the client: when its last bit
  // arrives, and the rate it was sent at (a raw client's: the box's when
  // it arrives).
  struct LineByte {
    uint64_t at_us;
    uint32_t rate;
    uint8_t value;
  };
  static constexpr size_t kReadSize = 1024;
  // About 136 s of bytes at 19200 baud.
  static constexpr size_t kLineCapacity = 256 * 1024;

  Socket s_;
  Box& box_;
  bool raw_;
  uint64_t epoch_;
  net::Telnet telnet_{net::Telnet::Role::kServer};
  uint32_t rate_;
  uint8_t size_ = 8, parity_ = net::kParityNone, stop_ = net::kStopOne;
  uint8_t flow_ = net::kControlNoFlow, dtr_ = net::kControlDtrOn, rts_ = net::kControlRtsOff;
  uint64_t last_in_ = 0;
  std::vector<LineByte> line_;
  size_t line_head_ = 0, line_count_ = 0;
  uint64_t last_heard_ = 0;
};

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* out) {
  std::string host = "127.0.0.1", port = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::stoul(port);
  if (n > 65535) return false;
  out->host = host;
  out->port = static_cast<uint16_t>(n);
  return true;
}

bool IsLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

int ServeNetwork(const Options& options, const ListenAddress& address, bool raw, uint32_t idle_limit_s,
                 const std::function<void(const FrameRecord&)>& frame_hook,
                 const std::function<bool(const std::string& url)>& on_ready) {
  if (!StartSockets()) {
    std::fprintf(stderr, "talvo-box: the network cannot be used\n");
    return 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(address.port);
  if (getaddrinfo(address.host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    std::fprintf(stderr, "talvo-box: no such address to listen on: %s\n", address.host.c_str());
    return 1;
  }
  Socket listener = kNoSocket;
  for (const addrinfo* a = list; a != nullptr && listener == kNoSocket; a = a->ai_next) {
    listener = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (listener == kNoSocket) continue;
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(listener, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || listen(listener, 4) != 0) {
      CloseSocket(listener);
      listener = kNoSocket;
    }
  }
  freeaddrinfo(list);
  if (listener == kNoSocket) {
    std::fprintf(stderr, "talvo-box: cannot listen on %s:%u\n", address.host.c_str(), address.port);
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  unsigned port = address.port;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0)
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (!IsLoopback(address.host))
    std::fprintf(stderr,
                 "talvo-box: warning: listening on %s, beyond this machine: anyone who reaches port %u can drive "
                 "the box, and nothing on the connection is protected\n",
                 address.host.c_str(), port);
  InstallStop();
  const bool v6 = address.host.find(':') != std::string::npos;
  const std::string url = std::string(raw ? "tcp" : "rfc2217") + "://" + (v6 ? "[" : "") + address.host +
                          (v6 ? "]" : "") + ":" + std::to_string(port);
  if (on_ready && !on_ready(url)) {
    CloseSocket(listener);
    return 1;
  }
  std::fputs(FormatReadyLine(url).c_str(), stdout);
  std::fflush(stdout);

  Box box(options);
  if (frame_hook) box.SetFrameHook(frame_hook);
  const uint64_t epoch = talvo_box::MonotonicUs();
  while (!Stopped()) {
    pollfd wait_client{listener, POLLIN, 0};
    if (PollSockets(&wait_client, 1, kIdleWaitUs) <= 0) continue;
    const Socket client = accept(listener, nullptr, nullptr);
    if (client == kNoSocket) continue;
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    SetNonBlocking(client);
    Session session(client, box, options, raw, epoch);
    bool alive = session.Start();
    const uint64_t idle_us = static_cast<uint64_t>(idle_limit_s) * 1'000'000u;
    while (alive && !Stopped()) {
      session.Deliver();
      alive = session.Transmit();
      const uint64_t t = session.Now();
      if (idle_us != 0 && t - session.LastHeard() >= idle_us) {
        std::fprintf(stderr, "talvo-box: the client sent nothing for %u s and was let go\n", idle_limit_s);
        break;
      }
      const uint64_t next = std::min(box.NextEventUs(), session.NextArrivalUs());
      uint64_t wait = kIdleWaitUs;
      if (next != UINT64_MAX) wait = next > t ? std::min<uint64_t>(next - t, wait) : 0;
      if (idle_us != 0) wait = std::min<uint64_t>(wait, session.LastHeard() + idle_us - t);
      // A full queue is not read: the client's bytes wait in the socket, as
      // a device server's full buffer holds a client back.
      pollfd p[2] = {{client, static_cast<short>((session.WantsBytes() ? POLLIN : 0) | kPeerClosed), 0},
                     {listener, POLLIN, 0}};
      const int r = PollSockets(p, 2, wait);
      if (r <= 0) continue;
      // A client that has closed its end is gone, whatever it left unread.
      if (p[0].revents & kPeerClosed) break;
      // The client first: one that has just closed to connect again is
      // gone before its new connection is looked at.
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) alive = alive && session.Receive();
      if (alive && (p[1].revents & POLLIN)) {
        // One client at a time: a second one is turned away at once.
        const Socket other = accept(listener, nullptr, nullptr);
        if (other != kNoSocket) {
          CloseSocket(other);
          std::fprintf(stderr, "talvo-box: a second client was turned away: one client at a time\n");
        }
      }
    }
    CloseSocket(client);
  }
  CloseSocket(listener);
  return 0;
}

}  // namespace talvo_box
