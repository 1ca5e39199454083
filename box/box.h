// The TALVO box emulator: a complete simulated box that takes the PC's
// bytes with their arrival times and rates and produces its answers as
// timed bytes at its own rate.  The same model serves the simulated line
// of the unit tests (virtual clock) and the talvo-box program (a
// pseudo-terminal and the monotonic clock).  docs/box.md describes the
// emulated box: opcodes, state, error codes, timing and knobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvo_box {

class Instrument;  // box/instrument.h
struct TransferEvent;
struct TransferAnswer;

// The five link rates, by rate index (the argument of the rate command).
inline constexpr uint32_t kRates[5] = {19200, 9600, 4800, 2400, 1200};
// Index of a rate, or -1 when it is none of the five.
int RateIndex(uint32_t rate);

// The box's own error codes, sent in a refusal 'N', code, checksum.
enum ErrorCode : uint8_t {
  kErrChecksum = 1,        // the frame's checksum is wrong
  kErrUnknownOpcode = 2,   // no command has this opcode
  kErrRange = 3,           // an argument lies outside its range
  kErrNotNow = 4,          // the command is not allowed in the present state
  kErrBufferSize = 5,      // the data do not fit the allocated buffer
  kErrNoSequence = 6,      // the sequence to execute is empty
  kErrSequenceFull = 7,    // the sequence memory is full
  kErrSequenceRun = 8,     // an executed sequence nests too deep or runs too long
  kErrAsciiUnknown = 12,   // an ASCII command line the box does not know
  kErrBusy = 52,           // the frame arrived while the box was still busy
};

// A byte the box has finished sending at done_us, at baud `rate`.
struct TxByte {
  uint8_t value;
  uint64_t done_us;
  uint32_t rate;
  uint32_t line_errors = 0;  // line error flags the PC's port raises with this byte (0: none)
};

struct Options {
  // ---- link
  uint32_t initial_rate = 19200;   // the rate it listens at from the start
  uint32_t max_rate = 19200;       // a change to a faster rate fails
  uint32_t fail_rate_changes = 0;  // the next N rate changes fail whatever the rate
  uint8_t ping_rate_mask = 0x1F;   // bit i set: pings are answered at rate index i
  bool start_locked = false;       // starts in terminal mode: answers only ASCII commands
  bool accept_ascii = true;        // false: ASCII commands get no answer
  uint8_t ascii_refuse_code = 0;   // nonzero: "@6550%1" is refused with this number

  // ---- timing, microseconds
  uint32_t processing_us = 200;     // from the end of a frame to the start of its answer
  uint32_t rate_switch_us = 20000;  // new rate in place this long after the rate ack has left
  uint32_t fallback_us = 2000000;   // after a failed change: at 1200 baud this long after the ack
  uint32_t gap_us = 50000;          // silence that drops an incomplete frame (0: never, it waits for its bytes)
  uint32_t reset_us = 1000000;      // deaf time after a system reset

  // ---- identity and status
  uint8_t self_test[3] = {0, 0, 0};
  std::string system_id[4] = {"TALVO BOX EMULATOR", "3.10", "2.25", "00001"};  // 20, 4, 4, 5 bytes
  std::string user_id = "EMU001";  // 6 bytes
  bool system_fault = false;       // the system status reports a fault

  // ---- the hearing-instrument model (box/instrument.h): null, the default
  // echo, which the four knobs after it set
  std::shared_ptr<Instrument> instrument;
  bool hi_invert = false;           // the instrument answers with the inverse of what it received
  uint32_t hi_response_us = 250;    // from the end of its input to the start of its answer
  uint32_t hi_startup_us = 3000;    // from power-up until its pins turn low-impedance
  uint8_t hi_iic_address = 0x50;    // its IIC device address

  // ---- faults.  The per-frame faults apply to frames whose opcode is
  // target_opcode, or to every frame when it is -1.
  int target_opcode = -1;
  bool silent = false;               // no answer (the frame is not carried out)
  uint8_t refuse_code = 0;           // nonzero: 'N' with this code (not carried out)
  bool reply_b = false;              // 'B' alone (not carried out)
  bool bad_checksum = false;         // 'D' and 'N' replies carry a wrong checksum
  std::vector<uint8_t> stray_bytes;  // sent right after each reply
  uint32_t extra_delay_us = 0;       // added before each reply
  uint32_t line_error_flags = 0;     // raised with the first byte of each reply
  uint32_t silent_from_frame = 0;    // nonzero: from the Nth complete frame on, no answer to anything
  uint8_t refuse_ping_code = 0;      // nonzero: every ping is refused with this code (e.g. 52)

  size_t log_limit = 4096;  // frame records kept (the oldest are dropped)
};

// One frame (or ASCII command line, or discarded fragment) as the box saw it.
struct FrameRecord {
  uint64_t at_us = 0;          // its last byte arrived
  uint32_t rate = 0;           // the rate it came at
  std::vector<uint8_t> bytes;  // as received, checksum included
  std::vector<uint8_t> reply;  // the answer (empty: none)
  std::string note;            // "" or why it was handled specially (docs/box.md)
};

// A bit buffer, most significant bit of each byte first.
struct BitBuffer {
  std::vector<uint8_t> bytes;  // the capacity, in bytes
  uint32_t bits = 0;
  uint32_t CapacityBits() const { return static_cast<uint32_t>(bytes.size()) * 8u; }
  int Bit(uint32_t i) const { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
  void SetBit(uint32_t i, int v);
  // Appends n bits from data (MSB first); returns the number that fitted.
  uint32_t Append(const uint8_t* data, uint32_t n);
  void AppendBit(int v);
  void Allocate(uint32_t nbytes);
  void Clear() { bits = 0; }
};

// A hearing-instrument socket: the electrical setup of its interface, and
// the instrument in it.  Wire-inverted values are kept as on the wire.
struct HiState {
  uint8_t prog_supply_off = 1;        // 72/71 on the wire: 0 = supply on, 1 = off
  uint8_t io_off = 0;                 // 73 on the wire: 0 = IO lines enabled, 1 = disabled
  uint8_t programmable_supply = 130;  // 10 mV units
  uint8_t output_voltage = 65;        // 20 mV units
  uint8_t programming_voltage = 0;    // 100 mV units
  uint8_t input_threshold = 32;       // 20 mV units
  uint8_t enable_50ma_bat = 0;
  uint8_t prog_voltage_pin4 = 0;
  uint8_t vsupply_timeout_s = 0;      // 0: the supply never switches itself off
  uint8_t out_spec[3][3] = {{1, 0, 0}, {1, 0, 0}, {1, 0, 1}};  // pins 3, 4, 6: mode, strength, idle (pin 6 idle as on the wire)
  uint8_t input_spec[3] = {0, 0, 0};
  uint16_t timing_spec_us = 50;       // the bit time of data transfers
  uint8_t current_threshold[2] = {20, 0};
  uint8_t output_lines = 0;           // bit 0 pin 3, bit 1 pin 4, bit 2 pin 6
  uint64_t powered_at_us = 0;         // the supply was switched on
};

class Box {
 public:
  explicit Box(const Options& o = {});

  // A byte from the PC whose last bit arrived at at_us, sent at `rate`
  // baud.  Times never go back.  A byte at a rate other than the listening
  // rate is noise: it is dropped and ends a frame being received.
  void OnByte(uint8_t b, uint64_t at_us, uint32_t rate);
  // The next byte whose transmission is complete by now_us (consumed).
  bool Poll(uint64_t now_us, TxByte* out);
  // The PC side has gone (a network client that left): the answer bytes
  // not sent yet are dropped, and the next answer starts at now_us, as a
  // device server drops what it held for a client that has gone.
  void DropAnswers(uint64_t now_us);
  // Earliest time a byte will be ready, UINT64_MAX when nothing is pending.
  uint64_t NextEventUs() const;
  // Carries out what time alone brings (rate switches, gap time-outs) up to now_us.
  void AdvanceTo(uint64_t now_us);
  // The rate it listens at now (0 while it is deaf: after a failed rate
  // change, during a reset).
  uint32_t ListeningRate() const { return listen_rate_; }

  Options& options() { return opt_; }
  const Options& options() const { return opt_; }

  // Called with every frame record when it is complete (its reply known).
  void SetFrameHook(std::function<void(const FrameRecord&)> hook) { hook_ = std::move(hook); }

  // ---- inspection
  const std::deque<FrameRecord>& Frames() const { return log_; }
  const HiState& Hi(int i) const { return hi_[i & 1]; }
  int SelectedHi() const { return selected_; }
  const BitBuffer& OutputBuffer() const { return out_buf_; }
  const BitBuffer& InputBuffer() const { return in_buf_; }
  const std::vector<uint8_t>& Sequence(int n) const { return seq_[n & 15]; }
  bool Learning() const { return learning_ >= 0; }
  bool Locked() const { return locked_; }
  bool TimeoutsDisabled() const { return timeouts_disabled_; }
  const uint8_t* UserId() const { return user_id_; }
  const std::map<uint16_t, std::vector<uint8_t>>& ProgramPages() const { return pages_; }
  // Raw arguments of the last communication specification of this opcode (empty: never set).
  const std::vector<uint8_t>& ComSpec(uint8_t opcode) const;
  uint8_t ActiveComSpec() const { return active_spec_; }
  uint16_t InitialTimeout() const { return initial_timeout_; }
  uint16_t TimeDelay() const { return time_delay_; }
  int CompareResult() const { return compare_result_; }
  uint32_t CompareErrors() const { return compare_errors_; }
  uint8_t IicStatus() const { return iic_status_; }

  struct Counters {
    uint32_t frames = 0;          // complete frames, every kind
    uint32_t bad_checksums = 0;
    uint32_t unknown_opcodes = 0;
    uint32_t noise_bytes = 0;     // bytes at a wrong rate or while deaf
    uint32_t resyncs = 0;         // incomplete frames dropped after a gap
    uint32_t ascii_commands = 0;
    uint32_t rate_changes = 0;    // acknowledged, failed ones included
    uint32_t failed_rate_changes = 0;
    uint32_t resets = 0;
    uint32_t tx_dropped = 0;      // answer bytes lost to a full send queue
  };
  const Counters& counters() const { return cnt_; }

  // ---- readable forms (the program's -v output, test messages)
  static const char* OpcodeName(uint8_t opcode);
  static std::string Describe(const FrameRecord& r);

 private:
  // box/ops.h defines these.
  struct OpInfo;
  struct Result;
  struct RunCtx;
  struct Call;

  // The command set (box/opcodes.cpp): the row of an opcode (null: none),
  // and the whole length of the frame at f, checksum included (0 when the
  // opcode is unknown or the frame is shorter than its header).
  static const OpInfo* Info(uint8_t opcode);
  static size_t FrameLength(const uint8_t* f, size_t avail);

  // ---- the handlers of the command set, one per command or per group of
  // commands of one shape, each named after its command, as the list's
  // "box" fields name them (box/commands.cpp, box/transfers.cpp,
  // box/sequences.cpp).
#include "box_handlers.inc"

  void Handle(uint64_t t);
  void ProcessByte(uint8_t b, uint64_t t);
  void FrameDone(uint64_t t);
  void AsciiDone(uint64_t t);
  void GapExpired(uint64_t t);
  uint64_t Answer(FrameRecord& rec, uint64_t start_us, const uint8_t* bytes, size_t n, bool faults);
  uint64_t Emit(const uint8_t* bytes, size_t n, uint64_t start_us, uint32_t first_errors);
  void Record(FrameRecord&& rec);
  void ResetState(bool power_on, uint64_t t);
  void CheckSupplyTimeout(uint64_t t);
  void Execute(const uint8_t* f, size_t len, uint64_t t, RunCtx& ctx, Result& r);
  void RunSequence(int n, uint64_t t, RunCtx& ctx, Result& r);
  bool Targeted(uint8_t opcode) const;
  HiState& hi() { return hi_[selected_]; }
  int LineLevel(const HiState& h, int pin) const;
  TransferAnswer AskInstrument(const HiState& h, TransferEvent e);
  void HiTransfer(uint64_t t, uint32_t out_offset, uint32_t out_bits, uint32_t in_bits, uint32_t answer_timeout_us,
                  bool append, bool output, bool input, Result& r);
  // The socket's supply switched; the instrument is told when it changed.
  void SetSupply(int socket, bool on, uint64_t t);
  // A measurement through the instrument: box_value unless it has its own figure.
  uint32_t Measured(uint64_t t, int quantity, uint32_t box_value);

  Options opt_;
  std::shared_ptr<Instrument> inst_;
  BitBuffer answer_;           // an instrument's answer bits
  std::vector<uint8_t> iic_;   // the bytes of an IIC transaction
  std::function<void(const FrameRecord&)> hook_;
  Counters cnt_;

  // Link and timing.
  uint32_t listen_rate_ = 19200;
  uint64_t now_us_ = 0;
  uint64_t switch_at_ = UINT64_MAX;  // a pending change of listen_rate_
  uint32_t switch_rate_ = 0;
  uint64_t wake_at_ = UINT64_MAX;    // a pending end of deafness
  uint32_t wake_rate_ = 0;
  uint64_t busy_until_ = 0;
  bool locked_ = false;
  bool unlocked_ = false;  // the ASCII command turned frame mode on: pings at every rate

  // Receiver.
  enum class Rx { Idle, Frame, AtOrFrame, Ascii, Drain };
  Rx rx_ = Rx::Idle;
  uint8_t fbuf_[8216];
  size_t flen_ = 0;
  size_t fneed_ = 0;  // bytes of the whole frame once known, checksum included
  uint64_t last_rx_us_ = 0;
  uint32_t rx_rate_ = 0;

  // Sender: a ring of timed bytes.
  std::vector<TxByte> tx_;
  size_t tx_head_ = 0, tx_count_ = 0;
  uint64_t tx_free_us_ = 0;

  // Box state.
  HiState hi_[2];
  int selected_ = 0;
  bool timeouts_disabled_ = false;
  uint8_t user_id_[6];
  std::map<uint16_t, std::vector<uint8_t>> pages_;
  std::map<uint8_t, std::vector<uint8_t>> specs_;
  uint8_t active_spec_ = 0;
  bool resound_on_ = false;
  uint16_t initial_timeout_ = 0;
  uint16_t time_delay_ = 0;  // 100 us units, before every data transfer
  bool supply_timed_out_ = false;
  uint64_t last_frame_us_ = 0;
  BitBuffer out_buf_, in_buf_;
  bool input_running_ = false;
  bool input_append_ = false;
  uint64_t input_started_us_ = 0;
  uint32_t measured_timing_ = 0;
  int compare_result_ = 0;
  uint32_t compare_errors_ = 0;
  bool iic_ready_ = false;
  uint8_t iic_status_ = 0;
  uint8_t wait_line_ = 0, wait_level_ = 0;
  bool wait_armed_ = false;
  std::vector<uint8_t> seq_[16];
  int learning_ = -1;

  std::deque<FrameRecord> log_;
};

}  // namespace talvo_box
