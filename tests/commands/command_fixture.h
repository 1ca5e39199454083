// A logged-in driver on a simulated line whose far end answers each frame
// with a scripted reply, and the caller-side buffers the exports write to.
#pragma once

#include <string>

#include "sim/fixture.h"

namespace tlv::sim {

// Output buffers and bitstream records the exports are called with.
struct Outs {
  unsigned char bytes[420];
  unsigned char data[2] = {0xAB, 0xC0};
  int flag = 0x77;
  unsigned short word = 0x7777;
  // Byte1 1, Word1 0x0203, Word2 0x0405, Byte2 6, 12 bits in two bytes.
  BitstreamRecord rec{1, 0x0203, 0x0405, 6, 12, data};
  // An empty block whose address is never read.
  BitstreamRecord empty{9, 0x0A0B, 0x0C0D, 0x0E, 0, nullptr};
  // 9 bits: two data bytes.
  BitstreamRecord nine{0, 0x0001, 0, 0, 9, data};
  // Filled by GetInputData; the header fields must stay as they are.
  BitstreamRecord in{0x11, 0x2222, 0x3333, 0x44, 0x5555, bytes};
  Outs() {
    for (unsigned char& b : bytes) b = 0xEE;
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
};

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
