// The instrument behind the emulated box: what a model receives and how its
// answers shape the box's replies and times; the IIC memories' edge cases;
// model programs on JSON Lines that answer, die, are late or speak another
// version.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "box/box.h"
#include "box/instrument.h"

namespace {

using talvo_box::Box;
using talvo_box::Options;
using talvo_box::TxByte;
using Bytes = std::vector<uint8_t>;

Bytes F(uint8_t op, const Bytes& args = {}) {
  Bytes f;
  f.reserve(args.size() + 2);
  f.push_back(op);
  for (uint8_t a : args) f.push_back(a);
  uint8_t s = 0;
  for (uint8_t x : f) s = static_cast<uint8_t>(s + x);
  f.push_back(s);
  return f;
}

Bytes Data(Bytes d) {
  d.insert(d.begin(), 'D');
  uint8_t s = 0;
  for (uint8_t x : d) s = static_cast<uint8_t>(s + x);
  d.push_back(s);
  return d;
}
const Bytes kAck = {'A'};

// The PC end of the wire at 19200 baud; Ask waits for exactly the bytes of
// the reply it expects, so that the next frame follows at once.
struct Wire {
  Box box;
  uint64_t now = 1'000'000;
  uint64_t replied_at = 0;  // the last reply byte was complete

  explicit Wire(const Options& o) : box(o) {}
  void Send(const Bytes& b) {
    for (uint8_t x : b) box.OnByte(x, now += 10'000'000u / 19200, 19200);
  }
  Bytes Ask(const Bytes& frame, size_t reply_bytes) {
    Send(frame);
    Bytes out;
    TxByte x{};
    while (out.size() < reply_bytes) {
      const uint64_t t = box.NextEventUs();
      if (t == UINT64_MAX) break;
      if (t > now) now = t;
      while (out.size() < reply_bytes && box.Poll(now, &x)) {
        out.push_back(x.value);
        replied_at = x.done_us;
      }
    }
    return out;
  }
  Bytes Status(const Bytes& frame) { return Ask(frame, 3); }
  void Wait(uint64_t us) { now += us; }
};

// ------------------------------------------------------------ a model in the test

// Keeps every event; answers transfers with `answer` after `delay_us`, and
// supply currents with `current` when it is set.
struct Recorder : talvo_box::Instrument {
  struct Seen {
    int socket;
    uint64_t t_us;
    uint32_t bit_us;
    uint8_t com_spec;
    std::string sent;  // "-": no output
    int awaited;       // -1: no input
    uint32_t timeout_us;
  };
  std::vector<Seen> transfers;
  std::vector<std::string> powers;  // "S on@T" / "S off@T"
  std::vector<std::string> bitstreams;  // "S PIN [timing] [div1] op=N header=H,.. bits=0101"
  std::string answer = "0110";
  uint32_t delay_us = 400;
  bool answers = true;
  int current = -1;

  void Power(int socket, uint64_t t_us, bool on) override {
    powers.push_back(std::to_string(socket) + (on ? " on@" : " off@") + std::to_string(t_us));
  }
  void Transfer(const talvo_box::TransferEvent& e, talvo_box::TransferAnswer* a) override {
    std::string sent = e.output ? "" : "-";
    for (uint32_t i = 0; i < e.out_bits; ++i) sent += e.Bit(i) ? '1' : '0';
    transfers.push_back({e.socket, e.t_us, e.bit_us, e.com_spec, sent, e.input ? static_cast<int>(e.in_bits) : -1,
                         e.timeout_us});
    if (!e.input || !answers) return;
    a->answered = true;
    a->delay_us = delay_us;
    for (char c : answer) a->bits->AppendBit(c == '1');
  }
  void Bitstream(const talvo_box::BitstreamEvent& e) override {
    std::string s = std::to_string(e.socket) + " " + talvo_box::BitstreamPinName(e.pin);
    if (e.timing) s += " timing";
    if (e.div1) s += " div1";
    s += " op=" + std::to_string(e.op) + " header=";
    for (uint32_t i = 0; i < e.header_n; ++i) {
      if (i > 0) s += ',';
      s += std::to_string(e.header[i]);
    }
    s += " bits=";
    for (uint32_t i = 0; i < e.bits; ++i) s += e.Bit(i) ? '1' : '0';
    bitstreams.push_back(s);
  }
  bool Measure(int, uint64_t, talvo_box::Quantity q, uint32_t, uint32_t* value) override {
    if (q != talvo_box::Quantity::kSupplyCurrent || current < 0) return false;
    *value = static_cast<uint32_t>(current);
    return true;
  }
};

struct ModelWire {
  std::shared_ptr<Recorder> model = std::make_shared<Recorder>();
  Wire w{With(model)};
  static Options With(std::shared_ptr<talvo_box::Instrument> m) {
    Options o;
    o.instrument = std::move(m);
    return o;
  }
};

TEST(InstrumentModel, TransferCarriesBitsTimingAndSpecAndTheAnswerShapesInputAndTime) {
  ModelWire m;
  Wire& w = m.w;
  EXPECT_EQ(w.Ask(F(86, {0, 100}), 1), kAck);                      // bit time 100 us
  EXPECT_EQ(w.Ask(F(83, {1, 2, 3}), 1), kAck);                     // a synchronous spec in force
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 12, 0xAB, 0xC0}), 1), kAck);     // 12 bits into the output buffer
  w.Send(F(134, {0, 0, 0, 8, 0, 0}));
  const uint64_t frame_end = w.now;
  Bytes reply;
  TxByte x{};
  while (reply.empty() && w.box.NextEventUs() != UINT64_MAX) {
    w.now = std::max(w.now, w.box.NextEventUs());
    if (w.box.Poll(w.now, &x)) reply.push_back(x.value);
  }
  EXPECT_EQ(reply, kAck);
  ASSERT_EQ(m.model->transfers.size(), 1u);
  const Recorder::Seen& t = m.model->transfers[0];
  EXPECT_EQ(t.sent, "101010111100");
  EXPECT_EQ(t.awaited, 8);
  EXPECT_EQ(t.bit_us, 100u);
  EXPECT_EQ(t.com_spec, 83);
  EXPECT_EQ(t.timeout_us, 0u);
  EXPECT_EQ(t.t_us, frame_end);
  // The box is busy for its bits, the model's delay and the bits it reads.
  EXPECT_GE(x.done_us - frame_end, 12u * 100u + 400u + 8u * 100u);
  EXPECT_LT(x.done_us - frame_end, 12u * 100u + 400u + 8u * 100u + 1000u);
  // Four answer bits, then the idle line; the delay is what the box measured.
  EXPECT_EQ(w.Ask(F(137), 5), Data({0x00, 0x08, 0x6F}));
  EXPECT_EQ(w.Ask(F(136), 4), Data({0x01, 0x90}));
}

TEST(InstrumentModel, NoAnswerTooLateAnswerAndLinesOffGiveNoInput) {
  struct Case {
    const char* name;
    bool answers;
    uint16_t timeout_us;
    bool io_off;
    size_t events;
  } cases[] = {
      {"the model answers within the wait", true, 500, false, 1},
      {"the model gives no answer", false, 0, false, 1},
      {"the model answers after the wait", true, 300, false, 1},
      {"IO lines off: the instrument hears nothing", true, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelWire m;
    m.model->answers = c.answers;
    Wire& w = m.w;
    if (c.io_off) {
      EXPECT_EQ(w.Ask(F(73, {1}), 1), kAck);
    }
    EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 4, 0xF0}), 1), kAck);
    EXPECT_EQ(w.Ask(F(134, {0, 0, 0, 4, static_cast<uint8_t>(c.timeout_us >> 8), static_cast<uint8_t>(c.timeout_us)}), 1),
              kAck);
    EXPECT_EQ(m.model->transfers.size(), c.events);
    const bool input = c.answers && !c.io_off && (c.timeout_us == 0 || c.timeout_us >= 400);
    EXPECT_EQ(w.Ask(F(137), input ? 5u : 4u), input ? Data({0x00, 0x04, 0x60}) : Data({0x00, 0x00}));
    EXPECT_EQ(w.Ask(F(136), 4), input ? Data({0x01, 0x90}) : Data({0xFF, 0xFF}));
  }
}

TEST(InstrumentModel, OutputAloneAndInputAloneAreSeparateEvents) {
  ModelWire m;
  Wire& w = m.w;
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 6, 0xB4}), 1), kAck);
  EXPECT_EQ(w.Ask(F(131, {0, 3, 0, 2}), 1), kAck);  // 3 bits from bit 2
  EXPECT_EQ(w.Ask(F(132, {0, 5}), 1), kAck);
  ASSERT_EQ(m.model->transfers.size(), 2u);
  EXPECT_EQ(m.model->transfers[0].sent, "110");
  EXPECT_EQ(m.model->transfers[0].awaited, -1);
  EXPECT_EQ(m.model->transfers[1].sent, "-");
  EXPECT_EQ(m.model->transfers[1].awaited, 5);
  EXPECT_EQ(w.Ask(F(137), 5), Data({0x00, 0x05, 0x68}));
}

TEST(InstrumentModel, SupplyChangesReachTheModelOfTheirSocket) {
  ModelWire m;
  Wire& w = m.w;
  const uint64_t on0 = w.now + 3 * (10'000'000 / 19200);  // the frame's end
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);                  // socket 0 on
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);  // already on: no event
  EXPECT_EQ(w.Ask(F(70, {1}), 1), kAck);
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);  // socket 1 on
  EXPECT_EQ(w.Ask(F(72, {1}), 1), kAck);  // socket 1 off
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);  // socket 1 on again
  EXPECT_EQ(w.Ask(F(64), 1), kAck);       // the interface to its defaults: both off
  ASSERT_EQ(m.model->powers.size(), 6u);
  EXPECT_EQ(m.model->powers[0], "0 on@" + std::to_string(on0));
  EXPECT_EQ(m.model->powers[1].substr(0, 4), "1 on");
  EXPECT_EQ(m.model->powers[2].substr(0, 5), "1 off");
  EXPECT_EQ(m.model->powers[3].substr(0, 4), "1 on");
  EXPECT_EQ(m.model->powers[4].substr(0, 5), "0 off");
  EXPECT_EQ(m.model->powers[5].substr(0, 5), "1 off");
  // A reset switches the supply off too.
  EXPECT_EQ(w.Ask(F(70, {0}), 1), kAck);
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);
  EXPECT_EQ(w.Ask(F(167), 1), kAck);
  ASSERT_EQ(m.model->powers.size(), 8u);
  EXPECT_EQ(m.model->powers[7].substr(0, 5), "0 off");
}

TEST(InstrumentModel, TheModelsCurrentReplacesTheBoxsFigure) {
  ModelWire m;
  Wire& w = m.w;
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);
  EXPECT_EQ(w.Ask(F(33), 4), Data({0x02, 0x8A}));  // the box's own figure: 130 * 5 uA
  m.model->current = 1234;
  EXPECT_EQ(w.Ask(F(33), 4), Data({0x04, 0xD2}));
}

// Every bitstream command tells the model whose pin's bitstream it set,
// with its header values and bits; one the box refuses tells nothing.
TEST(InstrumentModel, EachBitstreamCommandTellsWhichPinItSet) {
  struct Case {
    Bytes frame;
    const char* seen;
  } cases[] = {
      {F(98, {1, 2, 3, 4, 5, 6, 0, 12, 0xA5, 0xF0}), "0 data op=98 header=1,515,1029,6 bits=101001011111"},
      {F(99, {0, 7, 0, 4, 0xC0}), "0 pin3 op=99 header=7 bits=1100"},
      {F(103, {0, 8, 0, 3, 0xE0}), "0 pin3 timing op=103 header=8 bits=111"},
      {F(104, {0, 9, 0, 2, 0x40}), "0 pin4 op=104 header=9 bits=01"},
      {F(105, {1, 10, 0, 1, 0x80}), "0 pin3 div1 op=105 header=266 bits=1"},
      {F(106, {0, 11, 0, 1, 0x00}), "0 pin4 div1 op=106 header=11 bits=0"},
      {F(109, {0, 12, 0, 9, 0xFF, 0x80}), "0 pin4 timing op=109 header=12 bits=111111111"},
      {F(99, {0, 0, 0, 0}), "0 pin3 op=99 header=0 bits="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    ModelWire m;
    EXPECT_EQ(m.w.Ask(c.frame, 1), kAck);
    ASSERT_EQ(m.model->bitstreams.size(), 1u);
    EXPECT_EQ(m.model->bitstreams[0], c.seen);
    EXPECT_TRUE(m.model->transfers.empty());  // the instrument hears nothing yet
  }
  // Socket 1's pin, with its IO lines off as well (the box takes the
  // bitstream all the same); a bitstream beyond the buffer's room is
  // refused and tells nothing.
  ModelWire m;
  EXPECT_EQ(m.w.Ask(F(70, {1}), 1), kAck);
  EXPECT_EQ(m.w.Ask(F(73, {1}), 1), kAck);
  EXPECT_EQ(m.w.Ask(F(104, {0, 1, 0, 3, 0xA0}), 1), kAck);
  EXPECT_EQ(m.w.Ask(F(138, {0, 1}), 1), kAck);  // room for 8 bits
  EXPECT_NE(m.w.Ask(F(99, {0, 1, 0, 9, 0xFF, 0x80}), 1), kAck);
  ASSERT_EQ(m.model->bitstreams.size(), 1u);
  EXPECT_EQ(m.model->bitstreams[0], "1 pin4 op=104 header=1 bits=101");
}

// ------------------------------------------------------------ IIC memories

// One step against a memory: write (a memory address and data), read
// (count), power, or wait; with the status expected and, for a read, the data.
struct Step {
  enum Kind { kWrite, kRead, kPowerOff, kPowerOn, kWaitUs, kDevice } kind;
  uint32_t addr_or_n = 0;
  Bytes data;
  uint8_t status = 0;
};
Step W(uint32_t addr, Bytes d, uint8_t st = 0) { return {Step::kWrite, addr, std::move(d), st}; }
Step R(uint32_t n, Bytes d, uint8_t st = 0) { return {Step::kRead, n, std::move(d), st}; }
Step Off() { return {Step::kPowerOff, 0, {}, 0}; }
Step On() { return {Step::kPowerOn, 0, {}, 0}; }
Step Wait(uint32_t us) { return {Step::kWaitUs, us, {}, 0}; }
Step Device(uint8_t d) { return {Step::kDevice, d, {}, 0}; }

void RunSteps(const char* kind, const std::vector<Step>& steps) {
  Options o;
  o.instrument = talvo_box::MakeEeprom(kind);
  ASSERT_NE(o.instrument, nullptr);
  Wire w(o);
  const uint8_t width = std::string(kind) == "24c32" ? 2 : 1;
  EXPECT_EQ(w.Ask(F(108, {0x50, width, 0, 0}), 1), kAck);
  EXPECT_EQ(w.Ask(F(143), 1), kAck);
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.kind) {
      case Step::kWrite: {
        EXPECT_EQ(w.Ask(F(97), 1), kAck);
        if (!s.data.empty()) {
          Bytes bs = {0, 0, 0, static_cast<uint8_t>(s.data.size() * 8)};
          bs.insert(bs.end(), s.data.begin(), s.data.end());
          EXPECT_EQ(w.Ask(F(99, bs), 1), kAck);
        }
        const auto a = s.addr_or_n;
        EXPECT_EQ(w.Status(F(141, {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), 0,
                                   static_cast<uint8_t>(s.data.size())})),
                  Data({s.status}));
        break;
      }
      case Step::kRead: {
        EXPECT_EQ(w.Status(F(142, {0, static_cast<uint8_t>(s.addr_or_n)})), Data({s.status}));
        if (s.status == 0) {
          Bytes expect = {0, static_cast<uint8_t>(s.data.size() * 8)};
          expect.insert(expect.end(), s.data.begin(), s.data.end());
          EXPECT_EQ(w.Ask(F(137), 4 + s.data.size()), Data(expect));
        }
        break;
      }
      case Step::kPowerOff: EXPECT_EQ(w.Ask(F(72, {1}), 1), kAck); break;
      case Step::kPowerOn: EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck); break;
      case Step::kWaitUs: w.Wait(s.addr_or_n); break;
      case Step::kDevice: EXPECT_EQ(w.Ask(F(108, {static_cast<uint8_t>(s.addr_or_n), width, 0, 0}), 1), kAck); break;
    }
  }
}

constexpr uint32_t kCycle = 6000;  // longer than the 5 ms write cycle

TEST(InstrumentEeprom, TheUsualMemoryEdgeCases) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<Step> steps;
  } cases[] = {
      {"24c02: a page write wraps inside its page of 8", "24c02",
       {W(0x06, {1, 2, 3, 4}), Wait(kCycle), W(0x00, {}), R(8, {3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2})}},
      {"24c32: a page write wraps inside its page of 32", "24c32",
       {W(0x41E, {1, 2, 3}), Wait(kCycle), W(0x400, {}), R(2, {3, 0xFF}), W(0x41E, {}), R(2, {1, 2})}},
      {"24c02: a read across the end goes on at 0", "24c02",
       {W(0xFF, {0xAA}), Wait(kCycle), W(0x00, {0xBB}), Wait(kCycle), W(0xFF, {}), R(2, {0xAA, 0xBB})}},
      {"24c32: a read across the end goes on at 0", "24c32",
       {W(0xFFF, {0xAA}), Wait(kCycle), W(0x000, {0xBB}), Wait(kCycle), W(0xFFF, {}), R(3, {0xAA, 0xBB, 0xFF})}},
      {"24c02: during the write cycle the device does not acknowledge", "24c02",
       {W(0x10, {7}), R(1, {}, 2), Wait(kCycle), W(0x10, {}), R(1, {7})}},
      {"24c32: during the write cycle the device does not acknowledge", "24c32",
       {W(0x10, {7}), R(1, {}, 2), Wait(kCycle), W(0x10, {}), R(1, {7})}},
      {"an address write alone starts no write cycle", "24c02", {W(0x20, {}), W(0x21, {}), R(1, {0xFF})}},
      {"another device address: nobody acknowledges", "24c02", {Device(0x51), W(0x00, {1}, 2), R(1, {}, 2)}},
      {"without supply it does not answer", "24c32", {Off(), W(0x00, {1}, 2), R(1, {}, 2)}},
      {"a power cycle keeps the memory and loses the pointer", "24c02",
       {W(0x30, {5, 6}), Wait(kCycle), W(0x31, {}), Off(), On(), R(1, {0xFF}), W(0x30, {}), R(2, {5, 6})}},
      {"the pointer follows reads and writes", "24c02",
       {W(0x40, {1, 2, 3}), Wait(kCycle), W(0x40, {}), R(1, {1}), R(2, {2, 3})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSteps(c.kind, c.steps);
  }
}

// Two writes one step apart in a sequence: the second falls into the write
// cycle of the first and is not acknowledged; only the first is kept.
TEST(InstrumentEeprom, AWriteDuringTheWriteCycleIsNotAcknowledged) {
  for (const char* kind : {"24c02", "24c32"}) {
    SCOPED_TRACE(kind);
    Options o;
    o.instrument = talvo_box::MakeEeprom(kind);
    Wire w(o);
    const uint8_t width = std::string(kind) == "24c32" ? 2 : 1;
    EXPECT_EQ(w.Ask(F(108, {0x50, width, 0, 0}), 1), kAck);
    EXPECT_EQ(w.Ask(F(143), 1), kAck);
    EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);
    EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 8, 0x07}), 1), kAck);
    EXPECT_EQ(w.Ask(F(129, {0}), 1), kAck);
    EXPECT_EQ(w.Ask(F(141, {0, 0x10, 0, 1}), 1), kAck);
    EXPECT_EQ(w.Ask(F(141, {0, 0x11, 0, 1}), 1), kAck);
    EXPECT_EQ(w.Ask(F(130), 1), kAck);
    EXPECT_EQ(w.Ask(F(128, {0}), 1), kAck);
    EXPECT_EQ(w.Ask(F(144), 3), Data({2}));
    w.Wait(kCycle);
    EXPECT_EQ(w.Status(F(141, {0, 0x10, 0, 0})), Data({0}));
    EXPECT_EQ(w.Status(F(142, {0, 2})), Data({0}));
    EXPECT_EQ(w.Ask(F(137), 6), Data({0x00, 0x10, 0x07, 0xFF}));
  }
}

// When its buffers do not allow a transfer the box still asks the device,
// so that a device that is not there (or busy), or the echo's refusal of a
// transfer beyond its end, reads as such, and the box's own reason (4)
// shows only when the device would have taken it.
TEST(InstrumentIic, AShortBufferIsReportedOnlyWhenTheDeviceWouldTakeTheTransfer) {
  struct Case {
    const char* name;
    const char* model;  // "" the default echo
    uint8_t device;
    std::vector<Bytes> setup;  // frames acknowledged or answered with a status
    Bytes frame;
    uint8_t status;
  } cases[] = {
      {"echo, write without data, device there", "", 0x50, {}, F(141, {0, 0x10, 0, 5}), 4},
      {"echo, write without data, another address", "", 0x51, {}, F(141, {0, 0x10, 0, 5}), 2},
      {"echo, write without data beyond its end", "", 0x50, {}, F(141, {0, 0xFE, 0, 5}), 3},
      {"echo, read with no room, another address", "", 0x51, {}, F(142, {0x01, 0x00}), 2},
      {"echo, read with no room beyond its end", "", 0x50, {F(147, {0, 1}), F(141, {0, 0xFF, 0, 0})},
       F(142, {0, 2}), 3},
      {"echo, read with no room inside it", "", 0x50, {F(147, {0, 1})}, F(142, {0, 2}), 4},
      {"24c02, write without data, device there", "eeprom:24c02", 0x50, {}, F(141, {0, 0x10, 0, 5}), 4},
      {"24c02, read with no room, another address", "eeprom:24c02", 0x52, {}, F(142, {0x01, 0x00}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (*c.model != 0) o.instrument = talvo_box::MakeBuiltin(c.model, &o);
    Wire w(o);
    EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);
    EXPECT_EQ(w.Ask(F(143), 1), kAck);
    EXPECT_EQ(w.Ask(F(108, {c.device, 1, 0, 0}), 1), kAck);
    for (const Bytes& f : c.setup) {
      const Bytes r = w.Ask(f, f[0] == 141 ? 3 : 1);
      EXPECT_TRUE(r == kAck || r == Data({0}));
    }
    EXPECT_EQ(w.Status(c.frame), Data({c.status}));
  }
}

TEST(InstrumentBuiltin, NamesAreKnownOthersAreNot) {
  Options o;
  EXPECT_NE(talvo_box::MakeBuiltin("echo", &o), nullptr);
  EXPECT_NE(talvo_box::MakeBuiltin("eeprom:24c02", &o), nullptr);
  EXPECT_NE(talvo_box::MakeBuiltin("eeprom:24c32", &o), nullptr);
  EXPECT_EQ(talvo_box::MakeBuiltin("eeprom:24c99", &o), nullptr);
  EXPECT_EQ(talvo_box::MakeBuiltin("python3 model.py", &o), nullptr);
}

// ------------------------------------------------------------ model programs

std::string Model(const std::string& mode) {
  return std::string("python3 ") + TLV_SOURCE_DIR + "/tests/emulator/instrument_model.py " + mode;
}

std::shared_ptr<talvo_box::Instrument> Start(const std::string& mode, uint32_t timeout_ms, std::string* error,
                                             std::vector<std::string>* notes = nullptr) {
  talvo_box::ExternalOptions x;
  x.command = Model(mode);
  x.timeout_ms = timeout_ms;
  if (notes != nullptr) x.note = [notes](const std::string& s) { notes->push_back(s); };
  return talvo_box::StartExternal(x, error);
}

// A transfer of 0xF0's four bits with four awaited, through a model
// program; the input buffer as GetInputData gives it.
Bytes TransferThrough(Wire& w) {
  EXPECT_EQ(w.Ask(F(97), 1), kAck);
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 4, 0xF0}), 1), kAck);
  EXPECT_EQ(w.Ask(F(134, {0, 0, 0, 4, 0, 0}), 1), kAck);
  return w.Ask(F(137), 5);  // (4 bytes when it is empty)
}

TEST(InstrumentProgram, AnswersEveryEventKindOverJsonLines) {
  std::string error;
  std::vector<std::string> notes;
  Options o;
  o.instrument = Start("invert", 2000, &error, &notes);
  ASSERT_NE(o.instrument, nullptr) << error;
  Wire w(o);
  EXPECT_EQ(TransferThrough(w), Data({0x00, 0x04, 0x00}));  // the inverse of 1111
  EXPECT_EQ(w.Ask(F(136), 4), Data({0x00, 0x7B}));          // its delay, 123 us
  EXPECT_EQ(w.Ask(F(72, {0}), 1), kAck);
  EXPECT_EQ(w.Ask(F(33), 4), Data({0x00, 0x2A}));           // its current, 42
  EXPECT_EQ(w.Ask(F(143), 1), kAck);
  EXPECT_EQ(w.Status(F(142, {0, 2})), Data({0}));
  EXPECT_EQ(w.Ask(F(137), 6), Data({0x00, 0x10, 0x12, 0x34}));
  // The model heard the supply come on: its answer to "power" is counted
  // back in the next read.
  EXPECT_EQ(w.Status(F(142, {0, 1})), Data({0}));
  EXPECT_EQ(w.Ask(F(137), 5), Data({0x00, 0x08, 0x01}));
  bool saw_request = false, saw_answer = false;
  for (const std::string& n : notes) {
    saw_request = saw_request || n.rfind("> {\"id\":", 0) == 0;
    saw_answer = saw_answer || n.rfind("< {\"id\":", 0) == 0;
  }
  EXPECT_TRUE(saw_request && saw_answer);
}

// A model program hears a pin's bitstream as a "bitstream" request.
TEST(InstrumentProgram, BitstreamsReachAModelProgram) {
  std::string error;
  std::vector<std::string> notes;
  Options o;
  o.instrument = Start("invert", 2000, &error, &notes);
  ASSERT_NE(o.instrument, nullptr) << error;
  Wire w(o);
  const uint64_t at = w.now + 8 * (10'000'000 / 19200);  // the end of its 8 bytes
  EXPECT_EQ(w.Ask(F(109, {0, 12, 0, 9, 0xFF, 0x80}), 1), kAck);
  std::vector<std::string> requests;
  for (const std::string& n : notes)
    if (n.find("\"event\":\"bitstream\"") != std::string::npos) requests.push_back(n);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "> {\"id\":1,\"event\":\"bitstream\",\"socket\":0,\"t_us\":" + std::to_string(at) +
                             ",\"pin\":\"pin4\",\"timing\":true,\"div1\":false,\"op\":109,\"header\":[12],"
                             "\"bits\":\"111111111\"}");
  // Answered, and the box goes on with the model.
  EXPECT_EQ(notes.back(), "< {\"id\": 1}");
  EXPECT_EQ(TransferThrough(w), Data({0x00, 0x04, 0x00}));
}

TEST(InstrumentProgram, ADeadLateOrBabblingModelIsNoInstrumentAndNeverHangsTheBox) {
  struct Case {
    const char* mode;
    Bytes first, second;  // GetInputData after two transfers
    const char* note;     // a note the box gives
  } cases[] = {
      {"die-after-hello", Data({0x00, 0x00}), Data({0x00, 0x00}), "has gone"},
      {"late-once", Data({0x00, 0x00}), Data({0x00, 0x04, 0x00}), "no answer within"},
      {"babble", Data({0x00, 0x04, 0x00}), Data({0x00, 0x04, 0x00}), "not an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string error;
    std::vector<std::string> notes;
    Options o;
    o.instrument = Start(c.mode, 300, &error, &notes);
    ASSERT_NE(o.instrument, nullptr) << error;
    Wire w(o);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TransferThrough(w), c.first);
    EXPECT_EQ(TransferThrough(w), c.second);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    bool noted = false;
    for (const std::string& n : notes) noted = noted || n.find(c.note) != std::string::npos;
    EXPECT_TRUE(noted) << c.note;
  }
}

TEST(InstrumentProgram, AModelOfAnotherVersionOrNoneAtAllIsRefused) {
  for (const char* mode : {"version-2", "die-at-once"}) {
    SCOPED_TRACE(mode);
    std::string error;
    EXPECT_EQ(Start(mode, 300, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
