// The hearing instrument behind the emulated box.  Everything the box does
// with the instrument of a socket goes through this interface: the data
// transfers, the bitstreams set for its pins, IIC, the measurements that depend on the instrument, and the
// socket's supply.  The default model (`echo`) is the box's own simple
// instrument; others are built in (`eeprom:24c02`, `eeprom:24c32`) or run
// as a program of their own that speaks JSON Lines (docs/instrument.md).
//
// The box calls a model from its one thread, with the box's own clock in
// each event; a model keeps the state of both sockets (events carry the
// socket, 0 or 1).
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace talvo_box {

struct BitBuffer;
struct Options;

// A data transfer: bits the box sends, then bits it awaits.
struct TransferEvent {
  int socket = 0;
  uint64_t t_us = 0;         // the transfer starts (the box's clock)
  uint32_t bit_us = 50;      // the bit time set by SetTimingSpec, in force
  uint8_t com_spec = 0;      // the opcode of the communication set-up (ComSpec) in force (0: none)
  bool output = false;       // bits are sent (out_bits may be 0: an empty output)
  const BitBuffer* out = nullptr;
  uint32_t out_offset = 0;   // the bits sent are out[out_offset, out_offset + out_bits)
  uint32_t out_bits = 0;
  bool input = false;        // an answer is awaited
  uint32_t in_bits = 0;      // how many bits at most
  uint32_t timeout_us = 0;   // the longest wait for the answer (0: no limit)
  int Bit(uint32_t i) const;  // bit i of those sent
};

// The instrument's answer.  bits is the box's own buffer, emptied before
// the call and large enough for in_bits; bits missing from the answer read
// as the idle line (1).
struct TransferAnswer {
  bool answered = false;  // false: the line stays idle, nothing is read
  uint32_t delay_us = 0;  // from the end of the box's bits to the start of the answer
  BitBuffer* bits = nullptr;
};

// One IIC transaction: a start, the device address with the direction,
// then the bytes written (the memory address bytes first, as the box sends
// them) or read, and a stop.  A write of no bytes is the device addressed
// alone (the box does that when it cannot carry a transfer out, to tell an
// absent or busy device from its own reason); it changes nothing.
struct IicEvent {
  int socket = 0;
  uint64_t t_us = 0;     // the start condition (the box's clock)
  uint64_t stop_us = 0;  // the stop condition, when every byte was taken
  uint8_t device = 0;    // the 7-bit device address
  bool read = false;
  const uint8_t* write = nullptr;  // write: the bytes after the device address
  uint32_t write_n = 0;
  uint32_t address_bytes = 0;  // write: how many of them the box sends as the memory address
  uint32_t read_n = 0;  // read: the bytes asked for
};

// A bitstream command the box took: the bits it was given for one of its
// pins (kData: the data line of the transfers, SetOutputBitStream), which
// it keeps at the end of its output buffer.  The instrument hears nothing
// yet (the transfers send them); the event tells a model which pin's
// bitstream was set, and with what.
enum class BitstreamPin { kData, kPin3, kPin4 };
const char* BitstreamPinName(BitstreamPin p);
struct BitstreamEvent {
  int socket = 0;
  uint64_t t_us = 0;    // the command came (the box's clock)
  uint8_t op = 0;       // the command's opcode
  BitstreamPin pin = BitstreamPin::kData;
  bool timing = false;  // a timing-data bitstream (SetPin3TimingDataOutputBS, SetPin4TimingDataOutputBS)
  bool div1 = false;    // the Div1 senders (clock divided by 1)
  uint32_t header[4] = {};  // the header values: b1 w1 w2 b2 of SetOutputBitStream, w1 of a pin's
  uint32_t header_n = 0;
  const uint8_t* data = nullptr;  // the bits, most significant bit of each byte first
  uint32_t bits = 0;
  int Bit(uint32_t i) const { return (data[i / 8] >> (7 - i % 8)) & 1; }
};

struct IicAnswer {
  // Bytes the device acknowledged, the device address first: 0 nobody
  // answered (another address, or a device busy with its write cycle);
  // on a write less than 1 + write_n, the device refused a byte and the
  // box stopped there.
  uint32_t acked = 0;
  uint8_t* data = nullptr;  // read: the box's room for read_n bytes
  uint32_t read_got = 0;    // read: bytes the device gave (fewer than read_n: it stopped)
  uint32_t stretch_us = 0;  // the device holds the clock this long before the stop completes
};

// What a device would do with a transaction the box cannot carry out (its
// buffers): not answer, answer, or refuse one of the bytes.
enum class IicDry { kAbsent, kAnswers, kRefuses };

// The measured values that depend on the instrument.
enum class Quantity { kSupplyCurrent, kPin6Current, kInputLines, kLogicCurrent };
const char* QuantityName(Quantity q);

class Instrument {
 public:
  virtual ~Instrument() = default;
  // The socket's programmable supply was switched on or off.
  virtual void Power(int socket, uint64_t t_us, bool on);
  // A data transfer; the default gives no answer.
  virtual void Transfer(const TransferEvent& e, TransferAnswer* a);
  // A bitstream was set for a pin; the default (the echo too) ignores it.
  virtual void Bitstream(const BitstreamEvent& e);
  // An IIC transaction; the default acknowledges nothing.
  virtual void Iic(const IicEvent& e, IicAnswer* a);
  // A transaction the box cannot carry out (its data bytes are zeros, its
  // read has no room): what the device would do, changing nothing.  The
  // default addresses the device alone (an Iic write of no bytes).
  virtual IicDry IicDryRun(const IicEvent& e);
  // A measurement: box_value is what the box reads with no instrument of
  // its own kind (its electrical model).  True and *value: the instrument's
  // figure instead.
  virtual bool Measure(int socket, uint64_t t_us, Quantity q, uint32_t box_value, uint32_t* value);
};

// The default model, today's instrument: it keeps the last bits it received
// and answers with them (inverted with hi_invert) after hi_response_us; a
// 256-byte IIC memory at hi_iic_address.  It reads the options live.
std::shared_ptr<Instrument> MakeEcho(const Options* o);
// An IIC memory: "24c02" (256 bytes, pages of 8, one address byte) or
// "24c32" (4096 bytes, pages of 32, two address bytes), at device address
// 0x50, with a write cycle of 5 ms; null for another kind.
std::shared_ptr<Instrument> MakeEeprom(const std::string& kind);
// A built-in model by name ("echo", "eeprom:24c02", "eeprom:24c32"); null
// when there is none of that name.
std::shared_ptr<Instrument> MakeBuiltin(const std::string& name, const Options* o);

// A model in a program of its own, started by the shell with `command`,
// talking JSON Lines on its standard input and output (docs/instrument.md);
// or, with fd >= 0, over a connected stream socket the box inherited.
// timeout_ms: the longest wait for one answer.  A model that dies, says
// something else than the protocol, or answers late behaves as no
// instrument for that event (a dead one for the rest of the run).  Null
// with *error set when it cannot be started.
struct ExternalOptions {
  std::string command;
  int fd = -1;
  uint32_t timeout_ms = 1000;
  std::function<void(const std::string&)> note;  // each event as the box logs it (null: none)
};
std::shared_ptr<Instrument> StartExternal(const ExternalOptions& x, std::string* error);

}  // namespace talvo_box
