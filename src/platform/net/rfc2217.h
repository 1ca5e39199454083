// Telnet with the serial-port control option (RFC 854, 856, 2217): the
// byte-level codec that both ends of a network port share, with no system
// calls in it.  The library's network client (client.h) speaks it as the
// client; talvo-box --listen speaks it as the server.
//
// Everything works on caller-owned fixed buffers: feeding a received byte
// never allocates, and the replies that the option negotiation calls for
// collect in a small queue inside the codec that its owner sends before
// anything else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlv::net {

// Telnet commands (RFC 854).
enum TelnetCommand : uint8_t {
  kSe = 240,
  kNop = 241,
  kSb = 250,
  kWill = 251,
  kWont = 252,
  kDo = 253,
  kDont = 254,
  kIac = 255,
};

// Telnet options that either end takes part in.
enum TelnetOption : uint8_t {
  kOptionBinary = 0,           // RFC 856: eight-bit data, no CR/NUL rules
  kOptionSuppressGoAhead = 3,  // RFC 858
  kOptionComPort = 44,         // RFC 2217
};

// COM-PORT-OPTION sub-negotiation codes as the client sends them; the
// server answers with the same code plus kServerCodeOffset.
enum ComPortCode : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
constexpr uint8_t kServerCodeOffset = 100;

// Values of SET-PARITY, SET-STOPSIZE, SET-CONTROL and PURGE-DATA (0 asks
// for the value in effect).
enum ParityValue : uint8_t { kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5 };
enum StopValue : uint8_t { kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3 };
enum ControlValue : uint8_t {
  kControlNoFlow = 1,
  kControlXonXoff = 2,
  kControlHardwareFlow = 3,
  kControlDtrOn = 8,
  kControlDtrOff = 9,
  kControlRtsOn = 11,
  kControlRtsOff = 12,
};
enum PurgeValue : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3 };

// Line-state bits of NOTIFY-LINESTATE.  Overrun, parity, framing and break
// have the values of the Windows comm error flags for the same faults.
constexpr uint8_t kLineStateErrors = 0x02 | 0x04 | 0x08 | 0x10;

// Copies in[0..n) to out doubling every 0xFF, as far as out (cap bytes)
// holds whole bytes; *used gets the count of input bytes taken.  Returns
// the bytes written.
size_t Escape(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* used);

// IAC SB COM-PORT-OPTION code value.. IAC SE with the value escaped.
// Returns the bytes written, 0 when cap is too small.
size_t ComPortCommand(uint8_t code, const uint8_t* value, size_t n, uint8_t* out, size_t cap);

// The longest sub-negotiation body taken, its code and escaped bytes
// counted once: RFC 2217's own are a few bytes (a signature text a few
// dozen).  One that runs past it has no end coming (an IAC SE lost, or a
// peer that breaks the protocol) and would swallow every later byte of the
// link as its body.
constexpr size_t kMaxSubnegotiation = 4096;

// SET-BAUDRATE's four-byte value, high byte first.
void RateValue(uint32_t rate, uint8_t out[4]);
uint32_t RateFromValue(const uint8_t* value, size_t n);

class Telnet {
 public:
  enum class Role { kClient, kServer };
  // What one received byte was.
  // kOverlong: a sub-negotiation ran past kMaxSubnegotiation bytes; the
  // connection cannot be read any more and is to be dropped.
  enum class Event { kNone, kData, kCommand, kRefused, kOverlong };

  explicit Telnet(Role role) : role_(role) {}

  // The option requests this end sends as the connection opens: the client
  // asks for binary both ways and offers COM-PORT-OPTION; the server asks
  // for binary both ways and for the client's COM-PORT-OPTION.
  size_t Greeting(uint8_t* out, size_t cap);

  // Takes one received byte.  kData: *data is a byte of the link;
  // kCommand: a COM-PORT-OPTION sub-negotiation has ended (Code(), Value());
  // kRefused: the far end refused COM-PORT-OPTION; kOverlong (see above).
  Event Feed(uint8_t b, uint8_t* data);

  uint8_t Code() const { return sb_code_; }
  const uint8_t* Value() const { return sb_value_; }
  size_t ValueSize() const { return sb_size_; }

  // Whether the far end has agreed to COM-PORT-OPTION (the client: it said
  // DO; the server: it said WILL).
  bool ComPortAgreed() const { return role_ == Role::kClient ? local_[kComPortSlot] : remote_[kComPortSlot]; }

  // Negotiation replies waiting to be sent (and their removal once sent).
  const uint8_t* Replies() const { return replies_; }
  size_t ReplySize() const { return reply_size_; }
  void DropReplies(size_t n);

 private:
  enum class State { kData, kIac, kOption, kSbOption, kSb, kSbIac };
  enum Slot { kBinarySlot, kSgaSlot, kComPortSlot, kSlots };
  static int SlotOf(uint8_t option);
  bool AcceptsLocal(int slot) const;
  bool AcceptsRemote(int slot) const;
  void Reply(uint8_t verb, uint8_t option);
  Event Negotiate(uint8_t verb, uint8_t option);

  Role role_;
  State state_ = State::kData;
  uint8_t verb_ = 0;
  // Per option: enabled on this end (local_) and on the far end (remote_),
  // and whether this end asked, so that an answer is not answered again.
  bool local_[kSlots] = {};
  bool remote_[kSlots] = {};
  bool asked_local_[kSlots] = {};
  bool asked_remote_[kSlots] = {};
  bool sb_ours_ = false;  // the sub-negotiation is COM-PORT-OPTION's
  bool sb_have_code_ = false;
  uint8_t sb_code_ = 0;
  uint8_t sb_value_[64] = {};
  size_t sb_size_ = 0;
  size_t sb_length_ = 0;  // the body's bytes so far, kept or not
  uint8_t replies_[96] = {};
  size_t reply_size_ = 0;
};

}  // namespace tlv::net
