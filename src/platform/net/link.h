// The state of one network port that does not depend on the system's
// sockets: the ring of received link bytes, the telnet codec, the line
// errors the server noted, and the line settings last sent (so that only
// changes are sent).  The network client (client.h) moves bytes between
// it and a socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/rfc2217.h"
#include "platform/platform.h"

namespace tlv::net {

// How long a connection and the server's agreement to COM-PORT-OPTION may
// take, how long a command or a negotiation reply may wait for room in the
// socket, and how long an open tries again when the server drops the
// connection during the negotiation (ser2net does so while a previous
// client's session is still being closed).
inline constexpr int kConnectMs = 3000;
inline constexpr int kNegotiationMs = 1000;
inline constexpr int kSendMs = 1500;
inline constexpr int kRedialMs = 400;

// A server that sends nothing but protocol (telnet commands, option
// requests, notes) for longer than a reply time-out, each piece within
// kChatterQuietMs of the last, is a server that no longer serves the
// link: the connection counts as gone.  A note now and then (a keep-alive
// NOP, a modem state) breaks no run.
inline constexpr uint32_t kChatterMs = 400;
inline constexpr uint32_t kChatterQuietMs = 100;
// Socket reads one look at the socket makes at most, so that a sender
// faster than the reader cannot keep a call in the loop: the caller's own
// deadline decides between looks.
inline constexpr int kPumpChunks = 16;
class Link {
 public:
  static constexpr size_t kRingSize = 4096;
  // Raw bytes taken from the socket at a time: the ring must have room for
  // this many (decoding never makes more bytes than it takes).
  static constexpr size_t kChunk = 1024;

  // rfc2217: telnet with COM-PORT-OPTION; else a raw byte stream.
  void Reset(bool rfc2217);
  bool Rfc2217() const { return rfc2217_; }

  // ---- receiving ----
  bool HasRoomForChunk() const { return kRingSize - count_ >= kChunk; }
  // Takes raw bytes from the socket, read at now_ms (any millisecond
  // counter; it may wrap): link bytes into the ring, commands and
  // negotiation handled.  Nothing more is taken once Broken().
  void Take(const uint8_t* raw, size_t n, uint32_t now_ms);
  // Whether the far end broke the protocol (a sub-negotiation without end)
  // or sent nothing but protocol for longer than kChatterMs: the
  // connection is to be taken for gone.
  bool Broken() const { return broken_; }
  size_t Count() const { return count_; }
  size_t Read(uint8_t* out, size_t n);
  void Clear() { head_ = count_ = 0; }
  // The line errors noted since the last call (Windows comm flag values).
  uint32_t TakeFlags();
  bool Agreed() const { return telnet_.ComPortAgreed(); }
  bool Refused() const { return refused_; }
  bool RateTold() const { return rate_told_; }

  // ---- sending ----
  // Negotiation replies due (send them before anything else).
  const uint8_t* Replies() const { return telnet_.Replies(); }
  size_t ReplySize() const { return telnet_.ReplySize(); }
  void DropReplies(size_t n) { telnet_.DropReplies(n); }
  size_t Greeting(uint8_t* out, size_t cap) { return telnet_.Greeting(out, cap); }
  // SET-BAUDRATE 0: the question for the rate in effect.
  static size_t RateQuery(uint8_t* out, size_t cap);
  // The commands for the settings of dcb that differ from those last sent
  // (nothing for a raw stream); they count as sent.
  size_t LineCommands(const Dcb& dcb, uint8_t* out, size_t cap);
  size_t ModemCommands(bool dtr, bool rts, bool rts_by_flow, uint8_t* out, size_t cap);
  size_t PurgeCommand(uint8_t* out, size_t cap) const;
  // Link bytes as they go on the wire (0xFF doubled on RFC 2217).
  size_t Encode(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* used) const;

 private:
  void Push(uint8_t b);

  bool rfc2217_ = false;
  Telnet telnet_{Telnet::Role::kClient};
  bool refused_ = false;
  bool rate_told_ = false;
  bool broken_ = false;
  bool chatter_ = false;  // a run of protocol-only reads is going on
  uint32_t chatter_from_ = 0, chatter_last_ = 0;
  uint8_t ring_[kRingSize] = {};
  size_t head_ = 0, count_ = 0;
  uint32_t flags_ = 0;
  uint32_t rate_ = 0;
  uint8_t size_ = 0, parity_ = 0, stop_ = 0, flow_ = 0;
  int dtr_ = -1, rts_ = -1;
};

}  // namespace tlv::net
