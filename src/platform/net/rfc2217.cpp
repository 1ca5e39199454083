// The telnet codec of network ports; see rfc2217.h.
#include "platform/net/rfc2217.h"

#include <cstring>

namespace tlv::net {

size_t Escape(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* used) {
  size_t i = 0, o = 0;
  for (; i < n; ++i) {
    const size_t need = in[i] == kIac ? 2 : 1;
    // Stops before a pair that would be cut in half. With input 41 FF and cap 2 only 41 is written
    // and *used is 1, so the next call starts at the FF.
    if (o + need > cap) break;
    out[o++] = in[i];
    if (need == 2) out[o++] = kIac;
  }
  if (used != nullptr) *used = i;
  return o;
}

size_t ComPortCommand(uint8_t code, const uint8_t* value, size_t n, uint8_t* out, size_t cap) {
  // Reckons with the worst case, every value byte being 0xFF: six bytes of frame plus two for each
  // byte, 14 for a rate. Escape below therefore takes the whole value, and its count needs no
  // check.
  if (cap < 6 + 2 * n) return 0;
  size_t o = 0;
  out[o++] = kIac;
  out[o++] = kSb;
  out[o++] = kOptionComPort;
  out[o++] = code;
  size_t used = 0;
  // The 2 held back is the room for the closing IAC SE.
  o += Escape(value, n, out + o, cap - o - 2, &used);
  out[o++] = kIac;
  out[o++] = kSe;
  return o;
}

void RateValue(uint32_t rate, uint8_t out[4]) {
  // 9600 is 0x2580 and goes out as 00 00 25 80.
  out[0] = static_cast<uint8_t>(rate >> 24);
  out[1] = static_cast<uint8_t>(rate >> 16);
  out[2] = static_cast<uint8_t>(rate >> 8);
  out[3] = static_cast<uint8_t>(rate);
}

uint32_t RateFromValue(const uint8_t* value, size_t n) {
  if (n < 4) return 0;
  return static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
         static_cast<uint32_t>(value[2]) << 8 | value[3];
}

// The index into the four per-option flag arrays. -1 marks an option without state, which callers
// must test before indexing.
int Telnet::SlotOf(uint8_t option) {
  switch (option) {
    case kOptionBinary: return kBinarySlot;
    case kOptionSuppressGoAhead: return kSgaSlot;
    case kOptionComPort: return kComPortSlot;
    default: return -1;
  }
}

// The client offers COM-PORT-OPTION (it WILL) and lets the server's end be
// binary and suppress go-ahead; the server takes the client's COM-PORT-
// OPTION.  Everything else is refused.
bool Telnet::AcceptsLocal(int slot) const {
  return slot == kBinarySlot || slot == kSgaSlot || (slot == kComPortSlot && role_ == Role::kClient);
}
bool Telnet::AcceptsRemote(int slot) const {
  return slot == kBinarySlot || slot == kSgaSlot || (slot == kComPortSlot && role_ == Role::kServer);
}

void Telnet::Reply(uint8_t verb, uint8_t option) {
  // The queue holds 32 replies of three bytes. One that does not fit is left out whole, so the
  // peer never gets half a command.
  if (reply_size_ + 3 > sizeof replies_) return;  // a peer that floods requests gets no more answers
  replies_[reply_size_++] = kIac;
  replies_[reply_size_++] = verb;
  replies_[reply_size_++] = option;
}

void Telnet::DropReplies(size_t n) {
  if (n >= reply_size_) {
    reply_size_ = 0;
    return;
  }
  // After a partial send the unsent tail moves to the front, so Replies() continues at the next
  // byte due, even in the middle of a reply.
  std::memmove(replies_, replies_ + n, reply_size_ - n);
  reply_size_ -= n;
}

size_t Telnet::Greeting(uint8_t* out, size_t cap) {
  size_t o = 0;
  auto put = [&](uint8_t verb, uint8_t option) {
    // A request that does not fit is not marked as asked, so a later request from the peer for
    // that option still gets its answer. All three need nine bytes.
    if (o + 3 > cap) return;
    out[o++] = kIac;
    out[o++] = verb;
    out[o++] = option;
    const int slot = SlotOf(option);
    if (verb == kWill) asked_local_[slot] = true;
    if (verb == kDo) asked_remote_[slot] = true;
  };
  put(kWill, kOptionBinary);
  put(kDo, kOptionBinary);
  put(role_ == Role::kClient ? kWill : kDo, kOptionComPort);
  return o;
}

// The option negotiation without loops (RFC 854's rule): a request that
// would change nothing is not answered, an answer to this end's own request
// is not answered again.
Telnet::Event Telnet::Negotiate(uint8_t verb, uint8_t option) {
  const int slot = SlotOf(option);
  switch (verb) {
    case kWill:
      if (slot < 0 || !AcceptsRemote(slot)) {
        Reply(kDont, option);
      } else if (!remote_[slot]) {
        remote_[slot] = true;
        // After this end's DO, the peer's WILL is the answer and gets no reply. An unasked WILL
        // gets one DO, and a repeated one gets nothing because remote_ is already set.
        if (!asked_remote_[slot]) Reply(kDo, option);
      }
      // One answer settles the request, whether it was accepted or not; from then on the peer's
      // verbs count as its own requests.
      if (slot >= 0) asked_remote_[slot] = false;
      break;
    case kWont:
      if (slot >= 0) {
        const bool was = remote_[slot], asked = asked_remote_[slot];
        remote_[slot] = asked_remote_[slot] = false;
        if (was) Reply(kDont, option);
        if (slot == kComPortSlot && role_ == Role::kServer && (was || asked)) return Event::kRefused;
      }
      break;
    case kDo:
      if (slot < 0 || !AcceptsLocal(slot)) {
        Reply(kWont, option);
      } else if (!local_[slot]) {
        local_[slot] = true;
        if (!asked_local_[slot]) Reply(kWill, option);
      }
      if (slot >= 0) asked_local_[slot] = false;
      break;
    case kDont:
      if (slot >= 0) {
        // Both flags are read before they are cleared, since the reply and the refusal depend on
        // the old state. A DONT that answers a mere offer gets no WONT, yet still counts as a
        // refusal for a client's COM-PORT-OPTION.
        const bool was = local_[slot], asked = asked_local_[slot];
        local_[slot] = asked_local_[slot] = false;
        if (was) Reply(kWont, option);
        if (slot == kComPortSlot && role_ == Role::kClient && (was || asked)) return Event::kRefused;
      }
      break;
    default: break;
  }
  return Event::kNone;
}

// A state machine whose state outlives the call, so a command may be split anywhere between two
// socket reads. *data is written only with kData.
Telnet::Event Telnet::Feed(uint8_t b, uint8_t* data) {
  switch (state_) {
    case State::kData:
      if (b == kIac) {
        state_ = State::kIac;
        return Event::kNone;
      }
      *data = b;
      return Event::kData;
    case State::kIac:
      // Set first, because a doubled 0xFF and the one-byte commands both end here; only a verb or
      // SB moves on to another state.
      state_ = State::kData;
      if (b == kIac) {
        *data = b;
        return Event::kData;
      }
      if (b >= kWill && b <= kDont) {
        verb_ = b;
        state_ = State::kOption;
      } else if (b == kSb) {
        state_ = State::kSbOption;
      }
      return Event::kNone;  // NOP, go-ahead and the other one-byte commands carry nothing here
    case State::kOption: state_ = State::kData; return Negotiate(verb_, b);
    case State::kSbOption:
      // A sub-negotiation of another option is still read to its IAC SE, or its body would pass
      // for link data; it just ends without a kCommand.
      sb_ours_ = b == kOptionComPort;
      sb_have_code_ = false;
      sb_size_ = 0;
      sb_length_ = 0;
      state_ = State::kSb;
      return Event::kNone;
    case State::kSb:
      if (b == kIac) {
        state_ = State::kSbIac;
        return Event::kNone;
      }
      break;
    case State::kSbIac:
      if (b == kSe) {
        state_ = State::kData;
        // An empty body has no code and is not reported. The value lasts until the next
        // sub-negotiation begins, so the caller reads it on this event.
        return sb_ours_ && sb_have_code_ ? Event::kCommand : Event::kNone;
      }
      state_ = State::kSb;
      if (b != kIac) return Event::kNone;  // not a doubled 0xFF: a malformed sub-negotiation byte
      break;
  }
  // A byte of a sub-negotiation's body: its code, then its value.
  if (++sb_length_ > kMaxSubnegotiation) {
    // Reached by body byte 4097. Skipped bytes count too, so a body that never ends is noticed
    // although its value stopped growing at 64.
    state_ = State::kData;
    return Event::kOverlong;
  }
  if (!sb_have_code_) {
    sb_code_ = b;
    sb_have_code_ = true;
  } else if (sb_size_ < sizeof sb_value_) {
    // Bytes past the 64 that sb_value_ holds are dropped, and Value() is then only the beginning
    // of what was sent.
    sb_value_[sb_size_++] = b;
  }
  return Event::kNone;
}

}  // namespace tlv::net
