// The socket-independent state of a network port; see link.h.
#include "platform/net/link.h"

namespace tlv::net {

// Assigning a fresh Link drops all that an earlier connection left: ring, telnet state, queued
// replies, noted errors and remembered settings. Parity, stop size and flow control fall back to
// 0, which LineCommands never works out for a Dcb, so its next call on an RFC 2217 port sends all
// three.
void Link::Reset(bool rfc2217) {
  *this = Link{};
  rfc2217_ = rfc2217;
}

// Has no check for a full ring: the caller tests HasRoomForChunk() and passes Take at most kChunk
// bytes. With head_ 4090 and count_ 10 the byte lands at index 4.
void Link::Push(uint8_t b) {
  ring_[(head_ + count_) % kRingSize] = b;
  ++count_;
}

void Link::Take(const uint8_t* raw, size_t n, uint32_t now_ms) {
  if (broken_ || n == 0) return;
  if (!rfc2217_) {
    for (size_t i = 0; i < n; ++i) Push(raw[i]);
    return;
  }
  bool data = false;
  for (size_t i = 0; i < n && !broken_; ++i) {
    uint8_t b = 0;
    switch (telnet_.Feed(raw[i], &b)) {
      case Telnet::Event::kData:
        Push(b);
        data = true;
        break;
      case Telnet::Event::kOverlong: broken_ = true; break;
      case Telnet::Event::kCommand:
        // Server codes are the client's plus 100, so this is 106. The bits gather in flags_ until
        // TakeFlags fetches them.
        if (telnet_.Code() == kNotifyLineState + kServerCodeOffset && telnet_.ValueSize() >= 1)
          flags_ |= telnet_.Value()[0] & kLineStateErrors;
        if (telnet_.Code() == kSetBaudRate + kServerCodeOffset) rate_told_ = true;
        break;
      case Telnet::Event::kRefused: refused_ = true; break;
      case Telnet::Event::kNone: break;
    }
  }
  // The differences of a wrapping counter are right as long as a run is
  // shorter than its period.
  if (data) {
    chatter_ = false;
  } else {
    // Reads of protocol alone at 0, 90, 180, 270, 360 and 450 ms form one run and break the link
    // at 450; a gap of 101 ms would start a new run. A single read never breaks it, since its run
    // begins at now_ms.
    if (!chatter_ || now_ms - chatter_last_ > kChatterQuietMs) {
      chatter_ = true;
      chatter_from_ = now_ms;
    }
    chatter_last_ = now_ms;
    if (now_ms - chatter_from_ > kChatterMs) broken_ = true;
  }
}

size_t Link::Read(uint8_t* out, size_t n) {
  const size_t take = n < count_ ? n : count_;
  for (size_t i = 0; i < take; ++i) out[i] = ring_[(head_ + i) % kRingSize];
  head_ = (head_ + take) % kRingSize;
  count_ -= take;
  return take;
}

uint32_t Link::TakeFlags() {
  const uint32_t f = flags_;
  flags_ = 0;
  return f;
}

size_t Link::RateQuery(uint8_t* out, size_t cap) {
  const uint8_t query[4] = {0, 0, 0, 0};
  return ComPortCommand(kSetBaudRate, query, sizeof query, out, cap);
}

size_t Link::LineCommands(const Dcb& dcb, uint8_t* out, size_t cap) {
  if (!rfc2217_) return 0;  // a byte stream has no line to set
  static const uint8_t kParities[] = {kParityNone, kParityOdd, kParityEven, kParityMark, kParitySpace};
  static const uint8_t kStops[] = {kStopOne, kStopOneAndHalf, kStopTwo};
  const uint8_t parity = dcb.Parity < 5 ? kParities[dcb.Parity] : uint8_t{kParityNone};
  // Dcb counts one, one and a half, two as 0, 1, 2, but the wire values are 1, 3, 2, hence the
  // table.
  const uint8_t stop = dcb.StopBits < 3 ? kStops[dcb.StopBits] : uint8_t{kStopOne};
  uint8_t flow = kControlNoFlow;
  if (dcb.flags & (dcb::kOutX | dcb::kInX)) flow = kControlXonXoff;
  // Comes after the XON/XOFF test so that hardware flow control wins when both are set: one value
  // carries the choice.
  if ((dcb.flags & dcb::kOutxCtsFlow) || dcb::RtsControl(dcb) == dcb::kRtsControlHandshake) flow = kControlHardwareFlow;
  size_t n = 0;
  // Commands are packed one behind the other. All five need a cap of 46: 14 bytes for the rate, 8
  // for each of the rest.
  auto add = [&](uint8_t code, const uint8_t* v, size_t len) { n += ComPortCommand(code, v, len, out + n, cap - n); };
  if (dcb.BaudRate != rate_) {
    uint8_t v[4];
    RateValue(dcb.BaudRate, v);
    add(kSetBaudRate, v, 4);
  }
  if (dcb.ByteSize != size_) add(kSetDataSize, &dcb.ByteSize, 1);
  if (parity != parity_) add(kSetParity, &parity, 1);
  if (stop != stop_) add(kSetStopSize, &stop, 1);
  if (flow != flow_) add(kSetControl, &flow, 1);
  rate_ = dcb.BaudRate;
  size_ = dcb.ByteSize;
  parity_ = parity;
  stop_ = stop;
  flow_ = flow;
  return n;
}

size_t Link::ModemCommands(bool dtr, bool rts, bool rts_by_flow, uint8_t* out, size_t cap) {
  if (!rfc2217_) return 0;
  size_t n = 0;
  if (dtr_ != static_cast<int>(dtr)) {
    const uint8_t v = dtr ? kControlDtrOn : kControlDtrOff;
    n += ComPortCommand(kSetControl, &v, 1, out + n, cap - n);
    dtr_ = dtr;
  }
  // While flow control drives RTS, rts_ keeps the value last sent, and a later call without
  // rts_by_flow compares with that.
  if (!rts_by_flow && rts_ != static_cast<int>(rts)) {
    const uint8_t v = rts ? kControlRtsOn : kControlRtsOff;
    n += ComPortCommand(kSetControl, &v, 1, out + n, cap - n);
    rts_ = rts;
  }
  return n;
}

size_t Link::PurgeCommand(uint8_t* out, size_t cap) const {
  if (!rfc2217_) return 0;
  const uint8_t both = kPurgeBoth;
  return ComPortCommand(kPurgeData, &both, 1, out, cap);
}

// May take fewer than n bytes when out fills up; the caller goes on from in + *used.
size_t Link::Encode(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t* used) const {
  if (rfc2217_) return Escape(in, n, out, cap, used);
  const size_t take = n < cap ? n : cap;
  for (size_t i = 0; i < take; ++i) out[i] = in[i];
  *used = take;
  return take;
}

}  // namespace tlv::net
