// The client end of a network port, the same on every host: a TCP
// connection to a serial device server ("rfc2217://host:port": telnet with
// COM-PORT-OPTION, RFC 2217) or to a plain byte stream ("tcp://host:port").
//
// Received bytes are decoded as they are taken from the socket into the
// port's fixed ring (link.h), so that the receive queue, the reads and the
// waits see link bytes only, never the telnet commands around them; the
// socket is read only while the ring has room, so a driver that stops
// reading slows the sender down as a full serial queue would, instead of
// losing bytes.  Written bytes go out with every 0xFF doubled.  Line
// settings become the protocol's commands, sent when a value changes:
// SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE, SET-CONTROL for
// the flow control and for DTR and RTS; a purge sends PURGE-DATA, as a
// serial close drops what is queued.  A raw TCP port takes the line
// settings without effect (its far end has no line to set).  Nothing else
// is ever sent: the connection carries the link's bytes, the option
// negotiation and those commands.
//
// A connection that the far end closes or resets is a device that went
// away: once its last bytes have been read, every call fails, and the next
// open connects anew.  So is a server that breaks the protocol (a
// sub-negotiation without end) or sends nothing but protocol for longer
// than a reply time-out (link.h).  The connection's time (kConnectMs)
// covers the name lookup and every address tried; one that ran out of time
// makes the next opens of the port fail at once for a while (pause.h).
//
// The system is reached through one table of socket calls (Sockets) that
// each host fills in: posix/network.cpp over BSD sockets, win32/network.cpp
// over Winsock.  Those files also give a network port the face of the
// host's serial ports; nothing of the protocol is written there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/link.h"
#include "platform/net/url.h"
#include "platform/platform.h"

struct addrinfo;  // the system's (<netdb.h>, <ws2tcpip.h>): the same struct on both hosts

namespace tlv::net {

// The Windows system error numbers that a network port reports, on every
// host.
enum ClientError : uint32_t {
  kErrorFileNotFound = 2,  // no such host, refused, unreachable: a port that is not there
  kErrorNotEnoughMemory = 8,
  kErrorGenFailure = 31,    // the connection is gone
  kErrorNotSupported = 50,  // the server refused COM-PORT-OPTION
  kErrorSemTimeout = 121,   // no answer in time
};

// The network ports one process may hold at a time.
inline constexpr int kMaxPorts = 16;

// A socket: a descriptor (POSIX) or a SOCKET (Windows), which both fit.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// What Sockets::poll waits for, and the bits of what it saw: what was
// waited for, the end of the connection (or its failure), a socket that is
// none.
enum PollFor : int { kPollReadable = 1, kPollWritable = 2 };
enum PollSeen : int { kPollReady = 1, kPollHangUp = 2, kPollInvalid = 4 };
// Sockets::send and Sockets::recv: besides a count, nothing can be moved
// now (no room, nothing there), or the connection failed.
inline constexpr long kIoAgain = -1;
inline constexpr long kIoFailed = -2;

// The addresses a name lookup found, with the call that gives them back.
struct Addresses {
  addrinfo* list = nullptr;
  void (*release)(addrinfo* list) = nullptr;
};

// The system calls of a network port.  A host fills in one table; every
// member is set.
struct Sockets {
  // Microseconds of a monotonic clock (the deadlines below count in it).
  uint64_t (*now_us)();
  // Blocks for at least ms milliseconds.
  void (*sleep_ms)(uint32_t ms);
  // The addresses of host:service (service: a port number) by deadline: 0
  // with *out, else kErrorFileNotFound (no such name), kErrorSemTimeout (no
  // answer in time) or kErrorNotEnoughMemory.  An address in digits is
  // taken at once; a name is looked up so that the wait for it ends by the
  // deadline, however long the lookup itself takes.
  uint32_t (*lookup)(const char* host, const char* service, uint64_t deadline_us, Addresses* out);
  // The address after a in its list, null after the last.
  const addrinfo* (*next)(const addrinfo* a);
  // A connected, non-blocking TCP socket to address a within ms
  // milliseconds (Nagle's delay off, keep-alive on), or kNoSocket, with
  // *timed_out set when the time ran out first.
  Socket (*connect)(const addrinfo* a, int ms, bool* timed_out);
  // Hands up to n bytes to the socket without waiting: the count taken
  // (0 possible), kIoAgain or kIoFailed.  Never raises a signal.
  long (*send)(Socket s, const uint8_t* p, size_t n);
  // Takes up to n bytes without waiting: the count, 0 when the far end
  // closed, kIoAgain or kIoFailed.
  long (*recv)(Socket s, uint8_t* p, size_t n);
  // Waits up to ms milliseconds (-1: no limit) for what (kPollReadable or
  // kPollWritable), restarted after signals: the PollSeen bits, 0 on
  // time-out, -1 when the wait itself failed (the reason left where the
  // system leaves it).
  int (*poll)(Socket s, int what, int ms);
  // Releases the socket: false when the system reports a failure.
  bool (*close)(Socket s);
};

// Milliseconds from now_us until deadline_us, rounded up, 0 once it has
// passed, clamped to what a wait takes.
inline int MsUntil(uint64_t deadline_us, uint64_t now_us) {
  if (now_us >= deadline_us) return 0;
  const uint64_t ms = (deadline_us - now_us + 999u) / 1000u;
  return static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
}

// The wanted state of DTR and RTS (RTS is left to the flow control when
// rts_by_flow).
struct ModemLines {
  bool dtr = false;
  bool rts = false;
  bool rts_by_flow = false;
};

class NetPort {
 public:
  enum class Want { kReadable, kWritable, kAlive };
  enum class Waited { kReady, kTimedOut, kGone, kWaitFailed, kBadSocket };

  // ---- opening and closing ----
  // Connects to where for COM port com (url: its [Ports] value, which
  // names the port for the pause after a time-out) and, on RFC 2217,
  // negotiates: offers COM-PORT-OPTION, waits for the server's agreement,
  // then asks for the rate in effect and waits for the answer - a device
  // server whose device cannot be opened agrees to the options and then
  // drops the connection (ser2net does), and that is a port that is not
  // there, not one that opens and fails at its first use.  A server that
  // drops the connection during the negotiation may still be letting a
  // previous client go: it is asked again for kRedialMs before the port
  // counts as not there.  0, or the error; the port is in use from a
  // success until Close.
  uint32_t Open(const Sockets& sys, const PortUrl& where, int com, const char* url);
  // Releases the socket (after Purge, for a close that drops what is
  // queued); false when the system reported a failure.
  bool Close();
  bool Used() const { return used_; }
  int Com() const { return com_; }
  Socket Sock() const { return s_; }
  bool Rfc2217() const { return link_.Rfc2217(); }

  // ---- the state of the connection ----
  // The link bytes in hand.
  size_t Count() const { return link_.Count(); }
  // Whether the connection is known to be gone, without a look at the
  // socket.
  bool Lost() const { return gone_; }
  // Takes what came and tells whether the connection is still there.
  bool StillThere();
  // Whether the connection is gone with nothing left to read.
  bool HungUp();

  // ---- traffic ----
  // Waits up to timeout_ms (-1: no limit) for link bytes, for room to send,
  // or merely for the port to be still there.  Bytes that came before the
  // connection went away are still bytes to read.
  Waited Wait(Want want, int timeout_ms);
  // Takes up to n link bytes without waiting.  Bytes in hand answer first:
  // the socket is looked at only when none are (each look is a system
  // call, an expensive one under Wine); the waits always look.
  size_t Read(uint8_t* out, size_t n);
  // Sends as many of in[0..n) as one piece holds, escaped on RFC 2217,
  // waiting for room up to kSendMs: the count taken, or -1 when the
  // connection is (now) gone.
  long Write(const uint8_t* in, size_t n);
  // Hands raw bytes to the socket without waiting: the count taken, or
  // kIoAgain, or kIoFailed (the connection gone; a failure of the socket
  // leaves its reason where the system leaves it).
  long WriteNow(const uint8_t* in, size_t n);
  // The link bytes waiting and the line errors (Windows comm flags) noted
  // since the last call; false when the connection is gone and nothing is
  // left to read.
  bool Status(uint32_t* in, uint32_t* flags);
  // Sends, in one piece, the commands for the line settings of line and for
  // the modem lines (either may be null) that differ from those last sent;
  // false (the connection gone) when they could not be sent.
  bool Configure(const Dcb* line, const ModemLines* modem);
  // Drops the bytes in hand and asks the server to drop what it holds both
  // ways, as a serial close drops what is queued.
  void Purge();

 private:
  uint64_t Now() const { return sys_->now_us(); }
  uint32_t NowMs() const { return static_cast<uint32_t>(Now() / 1000u); }
  uint64_t DeadlineIn(int ms) const;
  int Left(uint64_t deadline) const { return MsUntil(deadline, Now()); }
  Socket Connect(const char* host, const char* service, uint64_t deadline, uint32_t* error);
  uint32_t Negotiate();
  bool SendAll(const uint8_t* p, size_t n);
  void SendReplies();
  void Pump();

  const Sockets* sys_ = nullptr;
  bool used_ = false;
  bool gone_ = false;
  int com_ = 0;
  Socket s_ = kNoSocket;
  Link link_;
};

}  // namespace tlv::net
