// A logged-in driver on a simulated line whose far end answers each frame
// with a scripted reply, and the caller-side buffers the exports write to.
#pragma once

#include <string>

#include "sim/fixture.h"

namespace tlv::sim {

// Output buffers and bitstream records the exports are called with.
struct Outs {
  unsigned char bytes[420];
  unsigned char data[2];
  int flag;
  unsigned short word;
  BitstreamRecord rec, empty, nine, in;
  Outs() { Reset(); }
  Outs(const Outs&) = delete;
  Outs& operator=(const Outs&) = delete;
  void Reset() {
    for (unsigned char& b : bytes) b = 0xEE;
    data[0] = 0xAB;
    data[1] = 0xC0;
    flag = 0x77;
    word = 0x7777;
    // Byte1 1, Word1 0x0203, Word2 0x0405, Byte2 6, 12 bits in two bytes.
    rec = {1, 0x0203, 0x0405, 6, 12, data};
    // An empty block whose address is never read.
    empty = {9, 0x0A0B, 0x0C0D, 0x0E, 0, nullptr};
    // 9 bits: two data bytes.
    nine = {0, 0x0001, 0, 0, 9, data};
    // Filled by GetInputData; the header fields must stay as they are.
    in = {0x11, 0x2222, 0x3333, 0x44, 0x5555, bytes};
  }
};

class CommandTest : public DriverTest {
 protected:
  ScriptPeer peer;
  Outs o;
  const char* const kLog = "C:\\TALVO\\DX.LOG";

  void SetUp() override {
    OpenPort();
    plat.Attach(0, &peer);
  }
  void LogOn() { std::memcpy(d.LogFileName, kLog, std::strlen(kLog) + 1); }
  std::string LogText() { return plat.FileText(kLog); }
  // One reply of the box to the next frame.
  void Reply(const Bytes& bytes, uint32_t delay_us = 200) { peer.Then(bytes, delay_us); }
  // The bytes of the last reply that the driver left unread (they are
  // dropped, so that the next case starts on a quiet line).
  size_t Leftover() {
    plat.Advance(20000);
    plat.Pump();
    const size_t n = line0().rx.size();
    line0().rx.clear();
    return n;
  }
};

// The value of a field of a packed record (gtest's checks take their
// arguments by reference, which a packed field cannot bind to).
template <typename T>
T Val(T v) {
  return v;
}

// A data reply: 'D', the fields, and the right checksum.
inline Bytes DataReply(const Bytes& fields) {
  Bytes r{'D'};
  uint8_t sum = 'D';
  for (uint8_t b : fields) {
    r.push_back(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  r.push_back(sum);
  return r;
}

}  // namespace tlv::sim
