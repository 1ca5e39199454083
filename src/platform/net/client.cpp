// The client end of a network port; see client.h.
#include "platform/net/client.h"

#include "platform/net/pause.h"

namespace tlv::net {

namespace {

// One pause table per process: the ports of all hosts' opens share it.
RedialPause redial_pause;

}  // namespace

// Deadlines are kept in microseconds: with whole milliseconds, a wait that
// wakes early (a byte that is not the link's) and waits again for the rest
// could end up to a millisecond before its time.
uint64_t NetPort::DeadlineIn(int ms) const { return Now() + 1000u * static_cast<uint64_t>(ms < 0 ? 0 : ms); }

// Sends all n bytes, waiting for room up to kSendMs in all; false (and the
// connection counted gone) when they could not be sent.
bool NetPort::SendAll(const uint8_t* p, size_t n) {
  const uint64_t deadline = DeadlineIn(kSendMs);
  while (n > 0 && !gone_) {
    const long w = sys_->send(s_, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w == kIoFailed) break;
    const int left = Left(deadline);
    const int ev = left > 0 ? sys_->poll(s_, kPollWritable, left) : 0;
    if (ev <= 0 || (ev & (kPollHangUp | kPollInvalid)) != 0) break;
  }
  if (n > 0) gone_ = true;
  return n == 0;
}

void NetPort::SendReplies() {
  const size_t n = link_.ReplySize();
  if (n == 0) return;
  (void)SendAll(link_.Replies(), n);
  link_.DropReplies(n);
}

// Takes what the socket holds, as far as the ring has room, without
// waiting, and answers the negotiation it brought.
void NetPort::Pump() {
  uint8_t raw[Link::kChunk];
  for (int chunks = 0; chunks < kPumpChunks && !gone_ && link_.HasRoomForChunk(); ++chunks) {
    const long r = sys_->recv(s_, raw, sizeof raw);
    if (r == kIoAgain) break;
    if (r <= 0) {
      gone_ = true;  // closed or reset by the far end
      break;
    }
    link_.Take(raw, static_cast<size_t>(r), NowMs());
    if (link_.Broken()) gone_ = true;                // a server that no longer serves the link
    if (static_cast<size_t>(r) < sizeof raw) break;  // what was there is taken: no second call to learn it
  }
  if (!gone_) SendReplies();
}

bool NetPort::StillThere() {
  Pump();
  return !gone_;
}

bool NetPort::HungUp() {
  if (link_.Count() == 0) Pump();
  return gone_ && link_.Count() == 0;
}

// A wait for link bytes reads the socket once the system says it holds
// something (a read to learn that it holds nothing is a call saved); a wait
// for room, or for the port alone, first takes what came, the end of the
// connection among it.
NetPort::Waited NetPort::Wait(Want want, int timeout_ms) {
  const uint64_t deadline = DeadlineIn(timeout_ms);
  const bool readable = want == Want::kReadable;
  if (readable && link_.Count() > 0) return Waited::kReady;
  for (bool look = !readable, first = true;; look = true, first = false) {
    if (look) Pump();
    if (readable && link_.Count() > 0) return Waited::kReady;
    if (gone_) return Waited::kGone;
    if (want == Want::kAlive) return Waited::kReady;
    // Protocol alone came (a command, a negotiation): the wait goes on for its rest.
    if (!first && timeout_ms >= 0 && Left(deadline) == 0) return Waited::kTimedOut;
    const int ev = sys_->poll(s_, readable ? kPollReadable : kPollWritable, timeout_ms < 0 ? -1 : Left(deadline));
    if (ev < 0) return Waited::kWaitFailed;
    if (ev & kPollInvalid) return Waited::kBadSocket;
    if (ev == 0) return Waited::kTimedOut;
    if (!readable && (ev & kPollHangUp) == 0) return Waited::kReady;
  }
}

size_t NetPort::Read(uint8_t* out, size_t n) {
  if (link_.Count() == 0) Pump();
  return link_.Read(out, n);
}

long NetPort::Write(const uint8_t* in, size_t n) {
  if (gone_) return -1;
  SendReplies();
  uint8_t out[2 * Link::kChunk];
  size_t used = 0;
  const size_t len = link_.Encode(in, n, out, sizeof out, &used);
  if (!SendAll(out, len)) return -1;
  return static_cast<long>(used);
}

long NetPort::WriteNow(const uint8_t* in, size_t n) {
  if (gone_) return kIoFailed;
  const long w = sys_->send(s_, in, n);
  if (w == kIoFailed) gone_ = true;
  return w;
}

bool NetPort::Status(uint32_t* in, uint32_t* flags) {
  if (link_.Count() == 0) Pump();
  if (gone_ && link_.Count() == 0) return false;
  *in = static_cast<uint32_t>(link_.Count());
  *flags = link_.TakeFlags();
  return true;
}

bool NetPort::Configure(const Dcb* line, const ModemLines* modem) {
  uint8_t buf[128];
  size_t n = 0;
  if (line != nullptr) n += link_.LineCommands(*line, buf, sizeof buf);
  if (modem != nullptr) n += link_.ModemCommands(modem->dtr, modem->rts, modem->rts_by_flow, buf + n, sizeof buf - n);
  return n == 0 || SendAll(buf, n);
}

void NetPort::Purge() {
  link_.Clear();
  if (gone_) return;
  uint8_t buf[8];
  const size_t n = link_.PurgeCommand(buf, sizeof buf);
  if (n > 0) (void)SendAll(buf, n);
}

bool NetPort::Close() {
  used_ = false;
  const bool closed = sys_->close(s_);
  s_ = kNoSocket;
  return closed;
}

// A connected socket to host:service by deadline (the name lookup and
// every address tried), or kNoSocket with *error: a refusal or an
// unreachable address is a port that is not there; a time-out anywhere
// is the time-out.
Socket NetPort::Connect(const char* host, const char* service, uint64_t deadline, uint32_t* error) {
  Addresses found;
  const uint32_t looked_up = sys_->lookup(host, service, deadline, &found);
  if (looked_up != 0) {
    *error = looked_up;
    return kNoSocket;
  }
  *error = kErrorFileNotFound;
  Socket s = kNoSocket;
  for (const addrinfo* a = found.list; a != nullptr && s == kNoSocket; a = sys_->next(a)) {
    const int left = Left(deadline);
    if (left == 0) {
      *error = kErrorSemTimeout;
      break;
    }
    bool timed_out = false;
    s = sys_->connect(a, left, &timed_out);
    if (timed_out) *error = kErrorSemTimeout;
  }
  found.release(found.list);
  if (s != kNoSocket) *error = 0;
  return s;
}

uint32_t NetPort::Negotiate() {
  uint8_t greeting[16];
  if (!SendAll(greeting, link_.Greeting(greeting, sizeof greeting))) return kErrorGenFailure;
  const uint64_t deadline = DeadlineIn(kNegotiationMs);
  bool asked = false;
  for (;;) {
    Pump();
    if (link_.Refused()) return kErrorNotSupported;
    if (gone_) return kErrorFileNotFound;
    if (link_.Agreed() && !asked) {
      uint8_t buf[16];
      if (!SendAll(buf, Link::RateQuery(buf, sizeof buf))) continue;  // gone: said above
      asked = true;
    }
    if (link_.RateTold()) {
      // Whatever the server sent before it was ready is no link byte.
      link_.Clear();
      return 0;
    }
    const int left = Left(deadline);
    if (left == 0 || sys_->poll(s_, kPollReadable, left) == 0)
      return kErrorSemTimeout;  // a server that does not negotiate
  }
}

uint32_t NetPort::Open(const Sockets& sys, const PortUrl& where, int com, const char* url) {
  sys_ = &sys;
  uint32_t paused = 0;
  if (!redial_pause.MayConnect(com, url, NowMs(), &paused)) return paused;
  const uint64_t give_up = DeadlineIn(kRedialMs);
  for (uint32_t pause_ms = 10;; pause_ms *= 2) {
    uint32_t error = 0;
    const Socket s = Connect(where.host, where.service, DeadlineIn(kConnectMs), &error);
    if (s == kNoSocket) {
      if (error == kErrorSemTimeout) redial_pause.TimedOut(com, url, NowMs(), error);
      return error;
    }
    redial_pause.Connected(com);
    used_ = true;
    gone_ = false;
    com_ = com;
    s_ = s;
    link_.Reset(where.rfc2217);
    const uint32_t failed = where.rfc2217 ? Negotiate() : 0;
    if (failed == 0) return 0;
    const bool dropped = gone_;
    (void)Close();
    if (!dropped || Now() + 1000u * pause_ms > give_up) return failed;
    sys_->sleep_ms(pause_ms);
  }
}

}  // namespace tlv::net
