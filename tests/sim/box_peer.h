// The box emulator as the peer of a simulated line.
#pragma once

#include "sim/sim_platform.h"

#include "box/box.h"

namespace tlv::sim {

class BoxPeer : public LinePeer {
 public:
  explicit BoxPeer(const talvo_box::Options& options = {}) : box(options) {}
  void OnByte(uint8_t b, uint64_t done_us, uint32_t rate) override { box.OnByte(b, done_us, rate); }
  bool Poll(uint64_t now_us, uint8_t* b, uint32_t* rate) override {
    talvo_box::TxByte x{};
    if (!box.Poll(now_us, &x)) return false;
    *b = x.value;
    *rate = x.rate;
    return true;
  }
  talvo_box::Box box;
};

}  // namespace tlv::sim
