// The built-in instrument models: the default echo, and the IIC memories.
// docs/instrument.md describes them.
#include "box/instrument.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "box/box.h"

namespace talvo_box {

int TransferEvent::Bit(uint32_t i) const { return out->Bit(out_offset + i); }

const char* QuantityName(Quantity q) {
  switch (q) {
    case Quantity::kSupplyCurrent: return "supply_current";
    case Quantity::kPin6Current: return "pin6_current";
    case Quantity::kInputLines: return "input_lines";
    case Quantity::kLogicCurrent: return "logic_current";
  }
  return "?";
}

const char* BitstreamPinName(BitstreamPin p) {
  switch (p) {
    case BitstreamPin::kData: return "data";
    case BitstreamPin::kPin3: return "pin3";
    case BitstreamPin::kPin4: return "pin4";
  }
  return "?";
}

void Instrument::Power(int, uint64_t, bool) {}
void Instrument::Bitstream(const BitstreamEvent&) {}
void Instrument::Transfer(const TransferEvent&, TransferAnswer* a) { a->answered = false; }
void Instrument::Iic(const IicEvent&, IicAnswer* a) { a->acked = 0; }
bool Instrument::Measure(int, uint64_t, Quantity, uint32_t, uint32_t*) { return false; }

IicDry Instrument::IicDryRun(const IicEvent& e) {
  IicEvent probe = e;
  probe.read = false;
  probe.write = nullptr;
  probe.write_n = 0;
  probe.address_bytes = 0;
  probe.read_n = 0;
  probe.stop_us = e.t_us + 1000;
  IicAnswer a;
  Iic(probe, &a);
  return a.acked == 0 ? IicDry::kAbsent : IicDry::kAnswers;
}

namespace {

// ---------------------------------------------------------------- echo

class Echo final : public Instrument {
 public:
  explicit Echo(const Options* o) : o_(o) {
    for (Socket& s : sockets_) {
      s.received.Allocate(8192);
      std::memset(s.mem, 0xFF, sizeof s.mem);
    }
  }

  void Transfer(const TransferEvent& e, TransferAnswer* a) override {
    Socket& s = sockets_[e.socket & 1];
    if (e.output) {
      s.received.Clear();
      for (uint32_t i = 0; i < e.out_bits; ++i) s.received.AppendBit(e.Bit(i));
    }
    if (!e.input) return;
    a->answered = true;
    a->delay_us = o_->hi_response_us;
    const int flip = o_->hi_invert ? 1 : 0;
    for (uint32_t i = 0; i < e.in_bits && i < s.received.bits; ++i) a->bits->AppendBit(s.received.Bit(i) ^ flip);
  }

  // A 256-byte memory that takes a write or a read whole or not at all.
  void Iic(const IicEvent& e, IicAnswer* a) override {
    Socket& s = sockets_[e.socket & 1];
    if (e.device != o_->hi_iic_address) return;
    a->acked = 1;
    if (!e.read && e.write_n == 0) return;  // the device addressed alone
    if (e.read) {
      if (s.pointer + e.read_n > sizeof s.mem) return;  // beyond the memory: it gives nothing
      std::memcpy(a->data, s.mem + s.pointer, e.read_n);
      a->read_got = e.read_n;
      s.pointer = static_cast<uint16_t>((s.pointer + e.read_n) % sizeof s.mem);
      return;
    }
    const uint32_t nab = std::min<uint32_t>(e.address_bytes, e.write_n);
    uint32_t addr = 0;
    for (uint32_t i = 0; i < nab; ++i) addr = (addr << 8) | e.write[i];
    if (addr > sizeof s.mem) return;  // the address refused (its last byte)
    a->acked += nab;
    const uint32_t count = e.write_n - nab;
    if (addr + count > sizeof s.mem) {
      a->acked += static_cast<uint32_t>(sizeof s.mem) - addr;  // the first byte beyond the end is refused
      return;
    }
    a->acked += count;
    std::memcpy(s.mem + addr, e.write + nab, count);
    s.pointer = static_cast<uint16_t>((addr + count) % sizeof s.mem);
    if (count > 0) a->stretch_us = 5000;  // the write cycle, inside the command
  }

  // It knows a transfer's length at its start: one beyond its end is
  // refused whether or not the box has the bytes.
  IicDry IicDryRun(const IicEvent& e) override {
    const Socket& s = sockets_[e.socket & 1];
    if (e.device != o_->hi_iic_address) return IicDry::kAbsent;
    if (e.read) return s.pointer + e.read_n > sizeof s.mem ? IicDry::kRefuses : IicDry::kAnswers;
    const uint32_t nab = std::min<uint32_t>(e.address_bytes, e.write_n);
    uint32_t addr = 0;
    for (uint32_t i = 0; i < nab; ++i) addr = (addr << 8) | e.write[i];
    return addr + (e.write_n - nab) > sizeof s.mem ? IicDry::kRefuses : IicDry::kAnswers;
  }

 private:
  struct Socket {
    BitBuffer received;
    uint8_t mem[256];
    uint16_t pointer = 0;
  };
  const Options* o_;
  Socket sockets_[2];
};

// ---------------------------------------------------------------- IIC memories

// A serial EEPROM of the 24Cxx kind: it answers at 0x50 while its socket's
// supply is on; a write of data bytes goes into the page of the address
// (wrapping inside the page) and is stored at the stop, after which the
// device is deaf to its address for the write cycle; a read goes on from
// the address pointer across the whole memory, wrapping at its end.  The
// pointer is volatile (0 after a power-up); the memory is not.
class Eeprom final : public Instrument {
 public:
  Eeprom(uint32_t size, uint32_t page, uint32_t address_bytes)
      : size_(size), page_(page), address_bytes_(address_bytes) {
    for (Socket& s : sockets_) s.mem.assign(size, 0xFF);
  }

  void Power(int socket, uint64_t, bool on) override {
    Socket& s = sockets_[socket & 1];
    s.powered = on;
    s.pointer = 0;
    s.busy_until = 0;  // a write cycle cut short by the power
  }

  void Iic(const IicEvent& e, IicAnswer* a) override {
    Socket& s = sockets_[e.socket & 1];
    if (!s.powered || e.device != kDevice || e.t_us < s.busy_until) return;
    a->acked = 1;
    if (e.read) {
      for (uint32_t i = 0; i < e.read_n; ++i) {
        a->data[i] = s.mem[s.pointer];
        s.pointer = (s.pointer + 1) % size_;
      }
      a->read_got = e.read_n;
      return;
    }
    a->acked += e.write_n;  // every byte is acknowledged
    if (e.write_n < address_bytes_) return;  // an address not complete: nothing happens
    uint32_t addr = 0;
    for (uint32_t i = 0; i < address_bytes_; ++i) addr = (addr << 8) | e.write[i];
    addr %= size_;
    const uint32_t count = e.write_n - address_bytes_;
    const uint32_t base = addr - addr % page_;
    for (uint32_t i = 0; i < count; ++i) {
      s.mem[base + (addr - base + i) % page_] = e.write[address_bytes_ + i];
    }
    s.pointer = count == 0 ? addr : base + (addr - base + count) % page_;
    if (count > 0) s.busy_until = e.stop_us + kWriteCycleUs;
  }

 private:
  static constexpr uint8_t kDevice = 0x50;
  static constexpr uint64_t kWriteCycleUs = 5000;
  struct Socket {
    std::vector<uint8_t> mem;
    uint32_t pointer = 0;
    bool powered = false;
    uint64_t busy_until = 0;
  };
  uint32_t size_, page_, address_bytes_;
  Socket sockets_[2];
};

}  // namespace

std::shared_ptr<Instrument> MakeEcho(const Options* o) { return std::make_shared<Echo>(o); }

std::shared_ptr<Instrument> MakeEeprom(const std::string& kind) {
  if (kind == "24c02") return std::make_shared<Eeprom>(256, 8, 1);
  if (kind == "24c32") return std::make_shared<Eeprom>(4096, 32, 2);
  return nullptr;
}

std::shared_ptr<Instrument> MakeBuiltin(const std::string& name, const Options* o) {
  if (name == "echo") return MakeEcho(o);
  if (name.rfind("eeprom:", 0) == 0) return MakeEeprom(name.substr(7));
  return nullptr;
}

}  // namespace talvo_box
