// The box model driven byte by byte: frames recognised by opcode length,
// every reply shape, refusals, the link behaviour (rates, ASCII command,
// noise, resync), timing, sequences, bitstreams and data, faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "box/box.h"

namespace {

using talvo_box::Box;
using talvo_box::Options;
using talvo_box::TxByte;
using Bytes = std::vector<uint8_t>;

// Adds modulo 256: for 0x4C and 0xC8 the sum 0x114 becomes 0x14.
uint8_t Sum(const Bytes& b) {
  uint8_t s = 0;
  for (uint8_t x : b) s = static_cast<uint8_t>(s + x);
  return s;
}

// Builds a frame as opcode, arguments and checksum, where the checksum covers the opcode too:
// F(76, {1}) is 4C 01 4D. Without arguments the checksum equals the opcode.
Bytes F(uint8_t op, Bytes args = {}) {
  Bytes f;
  f.reserve(args.size() + 2);
  f.push_back(op);
  for (uint8_t x : args) f.push_back(x);
  f.push_back(Sum(f));
  return f;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The PC end of the wire: it writes at its rate, one byte after the other,
// and hears what the box sends at that same rate.
struct Wire {
  Box box;
  // Simulated time in microseconds. It moves when a method here advances it, so the tests do not
  // depend on the speed of the machine.
  uint64_t now = 1'000'000;
  uint32_t rate = 19200;
  std::vector<TxByte> heard;  // every byte of the last Listen, whatever its rate

  explicit Wire(const Options& o = {}) : box(o) {}
  // A byte lasts ten bit times and reaches the box at its end: 10,000,000 / 19200 gives 520 us in
  // whole numbers. Afterwards now is the moment when the last byte arrived, the point from which
  // the tests measure replies.
  void Send(const Bytes& b) {
    for (uint8_t x : b) {
      now += 10'000'000u / rate;
      box.OnByte(x, now, rate);
    }
  }
  // Moves the clock without polling the box, so whatever it sends meanwhile is still collected by
  // the next Hear.
  void Wait(double ms) { now += static_cast<uint64_t>(ms * 1000); }
  // What the box sends within the next ms milliseconds, as heard at the PC's rate.
  Bytes Hear(double ms = 50) {
    // The whole window passes even when the reply comes early, so consecutive calls cover
    // adjoining stretches of time: Hear(45) then Hear(10) looks at 0 to 45 ms and 45 to 55 ms.
    const uint64_t end = now + static_cast<uint64_t>(ms * 1000);
    heard.clear();
    TxByte x{};
    while (box.Poll(end, &x)) heard.push_back(x);
    now = end;
    Bytes out;
    // Bytes sent at another rate are left out of the result but stay in heard, where a test can
    // inspect their rate and time.
    for (const TxByte& t : heard)
      if (t.rate == rate) out.push_back(t.value);
    return out;
  }
  Bytes Ask(const Bytes& frame, double ms = 50) {
    Send(frame);
    return Hear(ms);
  }
};

// The letter counts in the checksum: code 52 gives 4E 34 82.
Bytes Refusal(uint8_t code) { return {'N', code, static_cast<uint8_t>('N' + code)}; }
// The 'D' goes in before the sum is taken, so it is covered too: one zero byte becomes 44 00 44.
Bytes Data(Bytes d) {
  d.insert(d.begin(), 'D');
  d.push_back(Sum(d));
  return d;
}
// An acknowledgement is this single byte, without a checksum.
const Bytes kAck = {'A'};
// Opcode 165 without arguments; its checksum is the same value again.
const Bytes kPing = {0xA5, 0xA5};

// ------------------------------------------------------------ frame lengths

// Every opcode of the command set with its argument length, as the library
// frames it, and the reply a fresh box gives to the frame with zero
// arguments: 'A', 'D' with that many data bytes, or 'N' with that code.
struct OpCase {
  uint8_t op;
  int args;   // fixed argument bytes (a bitstream adds its block)
  char letter;
  int n;      // data bytes, or refusal code
};
// Zero arguments also mean a bit count of zero, so bitstream opcodes need no block here. Some
// refusals follow from the fresh state: 128 asks for a sequence that was never learned (6), and
// 130 ends a learning that never began (4).
const OpCase kOps[] = {
    {32, 0, 'D', 3},  {33, 0, 'D', 2},  {34, 0, 'D', 1},  {35, 0, 'D', 1},   {36, 0, 'D', 1},  {64, 0, 'A', 0},
    {65, 0, 'A', 0},  {66, 1, 'A', 0},  {67, 1, 'A', 0},  {68, 1, 'A', 0},   {69, 1, 'A', 0},  {70, 1, 'A', 0},
    {71, 0, 'D', 1},  {72, 1, 'A', 0},  {73, 1, 'A', 0},  {74, 0, 'D', 1},   {75, 1, 'A', 0},  {76, 1, 'A', 0},
    {77, 1, 'A', 0},  {78, 1, 'A', 0},  {79, 3, 'A', 0},  {80, 3, 'A', 0},   {81, 3, 'A', 0},  {82, 3, 'A', 0},
    {83, 3, 'A', 0},  {84, 6, 'A', 0},  {85, 11, 'A', 0}, {86, 2, 'N', 3},   {87, 2, 'A', 0},  {88, 1, 'A', 0},
    {89, 10, 'A', 0}, {96, 1, 'A', 0},  {97, 0, 'A', 0},  {98, 8, 'A', 0},   {99, 4, 'A', 0},  {100, 4, 'A', 0},
    {101, 5, 'A', 0}, {102, 12, 'A', 0}, {103, 4, 'A', 0}, {104, 4, 'A', 0}, {105, 4, 'A', 0}, {106, 4, 'A', 0},
    {107, 4, 'A', 0}, {108, 4, 'A', 0}, {109, 4, 'A', 0}, {110, 7, 'N', 4},  {111, 2, 'A', 0}, {128, 1, 'N', 6},
    {129, 1, 'A', 0}, {130, 0, 'N', 4}, {131, 4, 'A', 0}, {132, 2, 'A', 0},  {133, 0, 'A', 0}, {134, 6, 'A', 0},
    {135, 2, 'A', 0}, {136, 0, 'D', 2}, {137, 0, 'D', 2}, {138, 2, 'N', 3},  {139, 9, 'A', 0}, {140, 0, 'D', 1},
    {141, 4, 'D', 1}, {142, 2, 'D', 1}, {143, 0, 'A', 0}, {144, 0, 'D', 1},  {145, 0, 'A', 0}, {147, 2, 'N', 3},
    {148, 2, 'A', 0}, {149, 6, 'A', 0}, {160, 0, 'D', 33}, {161, 0, 'D', 1}, {162, 0, 'D', 3}, {164, 68, 'A', 0},
    {165, 0, 'A', 0}, {166, 1, 'A', 0}, {167, 0, 'A', 0}, {192, 1, 'D', 1},  {193, 1, 'D', 1}, {194, 0, 'D', 6},
    {195, 6, 'A', 0}, {197, 4, 'A', 0}, {198, 0, 'D', 1},
};

TEST(BoxFrames, EveryOpcodeIsFramedByItsLengthAndAnsweredInItsShape) {
  bool known[256] = {};
  for (const OpCase& c : kOps) {
    known[c.op] = true;
    SCOPED_TRACE(testing::Message() << "opcode " << int(c.op));
    // Each opcode gets a new box, because some of them change how later frames are treated: 129
    // starts learning, 166 changes the rate and 167 resets.
    Wire w;
    const Bytes frame = F(c.op, Bytes(static_cast<size_t>(c.args), 0));
    // One byte short: no answer yet (the box waits for the rest).
    w.Send(Bytes(frame.begin(), frame.end() - 1));
    // 30 ms is short enough for the box to keep the frame open, so the last byte still completes
    // it.
    EXPECT_TRUE(w.Hear(30).empty());
    w.Send({frame.back()});
    const Bytes r = w.Hear(100);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], static_cast<uint8_t>(c.letter));
    if (c.letter == 'A') {
      EXPECT_EQ(r, kAck);
    } else if (c.letter == 'N') {
      EXPECT_EQ(r, Refusal(static_cast<uint8_t>(c.n)));
    } else {
      // The two extra bytes are the letter 'D' and the checksum.
      ASSERT_EQ(r.size(), static_cast<size_t>(c.n) + 2);
      EXPECT_EQ(r.back(), Sum(Bytes(r.begin(), r.end() - 1)));
    }
    EXPECT_EQ(w.box.counters().bad_checksums, 0u);
  }
  // Every other opcode is unknown: refused with 2 once the line is quiet.
  for (int op = 0; op < 256; ++op) {
    if (known[op]) continue;
    SCOPED_TRACE(testing::Message() << "opcode " << op);
    Wire w;
    // The box has no length for an unknown opcode and cannot tell where its frame ends, so it
    // waits for silence. The refusal must fall between 45 and 55 ms after the last byte.
    w.Send({static_cast<uint8_t>(op), 0x00});
    EXPECT_TRUE(w.Hear(45).empty());
    EXPECT_EQ(w.Hear(10), Refusal(talvo_box::kErrUnknownOpcode));
  }
}

TEST(BoxFrames, BitstreamBlockLengthFollowsTheBitCount) {
  // The bit count is in the two bytes before the block, high byte first, and the block takes (bits
  // + 7) / 8 bytes: 12 bits take 2, and 0x1F40 = 8000 bits take 1000. The first two frames carry
  // written-out checksums, so they also check the framing independently of Sum.
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t bits_stored;
  } cases[] = {
      // Byte1 1, Word1 0x0203, Word2 0x0405, Byte2 6, 12 bits 0xAB 0xC0.
      {"SetOutputBitStream", {0x62, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x0C, 0xAB, 0xC0, 0xEE}, 12},
      {"pin bitstream", {0x63, 0x02, 0x03, 0x00, 0x0C, 0xAB, 0xC0, 0xDF}, 12},
      {"9 bits take two bytes", F(104, {0, 1, 0, 9, 0xFF, 0x80}), 9},
      {"no bits, header alone", F(109, {0, 1, 0, 0}), 0},
      {"a block longer than one stored frame", F(98, Concat({0, 0, 0, 0, 0, 0, 0x1F, 0x40}, Bytes(1000, 0x5A))), 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    EXPECT_EQ(w.Ask(c.frame, 100), kAck);
    EXPECT_EQ(w.box.OutputBuffer().bits, c.bits_stored);
  }
  // Bitstreams append; a block beyond the allocated buffer is refused whole.
  Wire w;
  EXPECT_EQ(w.Ask(F(138, {0, 2})), kAck);  // 2 bytes
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 12, 0xAB, 0xC0})), kAck);
  // 12 + 5 = 17 bits would exceed the 16 that two bytes hold. The next frame's 4 bits fit exactly,
  // which also shows that the refused block left nothing behind.
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 5, 0xF8})), Refusal(talvo_box::kErrBufferSize));
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 4, 0xF0})), kAck);
  EXPECT_EQ(w.box.OutputBuffer().bits, 16u);
  // The appended bits start right behind bit 12 and not at a byte boundary: 1111 fills the low
  // half of C0 and makes it CF.
  EXPECT_EQ(w.box.OutputBuffer().bytes, (Bytes{0xAB, 0xCF}));
}

TEST(BoxFrames, BadChecksumIsRefusedAndNotCarriedOut) {
  Wire w;
  // 0x4C is opcode 76 and 0xC8 is 200, so the right checksum is 0x14. The voltage must still have
  // its default of 65 after the wrong one.
  EXPECT_EQ(w.Ask({0x4C, 0xC8, 0x00}), Refusal(talvo_box::kErrChecksum));
  EXPECT_EQ(w.box.Hi(0).output_voltage, 65);
  EXPECT_EQ(w.Ask({0x4C, 0xC8, 0x14}), kAck);
  EXPECT_EQ(w.box.Hi(0).output_voltage, 200);
}

TEST(BoxFrames, IncompleteFrameIsDroppedAfterTheGap) {
  // A write that delivered part of a frame, then (after the library's
  // pause) the whole frame again.
  Wire w;
  w.Send({0x4C, 0xC8});
  EXPECT_TRUE(w.Hear(1000).empty());
  // Had the two old bytes been kept, this 0x4C would have been taken as their checksum and the
  // frame refused.
  EXPECT_EQ(w.Ask({0x4C, 0xC8, 0x14}), kAck);
  EXPECT_EQ(w.box.counters().resyncs, 1u);
  // Within the gap the bytes still belong to the frame begun.
  Wire v;
  v.Send({0x4C});
  v.Wait(30);
  EXPECT_EQ(v.Ask({0xC8, 0x14}), kAck);
}

// ------------------------------------------------------------ link

TEST(BoxLink, PingAnswerTiming) {
  Wire w;
  w.Send(kPing);
  // Taken before Hear, which moves the clock to the end of its window.
  const uint64_t end = w.now;
  EXPECT_EQ(w.Hear(), kAck);
  ASSERT_EQ(w.heard.size(), 1u);
  // The processing time, then one byte time at 19200 baud.
  EXPECT_EQ(w.heard[0].done_us, end + 200 + 520);
  EXPECT_EQ(w.heard[0].rate, 19200u);
}

TEST(BoxLink, RateChangeAcksAtTheOldRateAndListensAtTheNewOneWithin100ms) {
  Wire w;
  // Argument 1 selects 9600 baud; FailedRateChangeFallsBackTo1200 uses 0 for 19200.
  w.Send(F(166, {1}));
  EXPECT_EQ(w.Hear(5), kAck);
  ASSERT_EQ(w.heard.size(), 1u);
  EXPECT_EQ(w.heard[0].rate, 19200u);
  // The change is timed from the end of the acknowledgement: 1 ms later the old rate still holds,
  // and 100 ms later the new one must be in force.
  const uint64_t ack = w.heard[0].done_us;
  w.box.AdvanceTo(ack + 1000);
  EXPECT_EQ(w.box.ListeningRate(), 19200u);
  w.box.AdvanceTo(ack + 100'000);
  EXPECT_EQ(w.box.ListeningRate(), 9600u);
  // At the old rate it hears noise; at the new one it answers, at the new rate.
  w.now = ack + 100'000;
  EXPECT_TRUE(w.Ask(kPing).empty());
  w.rate = 9600;
  EXPECT_EQ(w.Ask(kPing), kAck);
  EXPECT_EQ(w.heard[0].rate, 9600u);
  // These are the two ping bytes sent at the old rate. They are counted as noise and do not start
  // a frame.
  EXPECT_EQ(w.box.counters().noise_bytes, 2u);
  EXPECT_EQ(w.Ask(F(166, {5})), Refusal(talvo_box::kErrRange));
}

TEST(BoxLink, FailedRateChangeFallsBackTo1200) {
  struct Case {
    const char* name;
    Options o;
  } cases[2];
  // Both cases start at 9600 and ask for 19200. The first fails because that is above max_rate,
  // the second because one failure is ordered.
  cases[0].name = "faster than the box can work";
  cases[0].o.initial_rate = 9600;
  cases[0].o.max_rate = 9600;
  cases[1].name = "failure knob";
  cases[1].o.initial_rate = 9600;
  cases[1].o.fail_rate_changes = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(c.o);
    w.rate = 9600;
    w.Send(F(166, {0}));
    // The acknowledgement still comes, so the PC cannot tell from the reply that the change is
    // going to fail.
    EXPECT_EQ(w.Hear(5), kAck);
    const uint64_t ack = w.heard[0].done_us;
    // Deaf at the new rate, at the old one and at 1200 for a while ...
    w.now = ack + 300'000;
    // Each question takes 100 ms plus the two bytes' own time, so the three silent checks run from
    // 300 to about 620 ms after the acknowledgement.
    for (uint32_t rate : {19200u, 9600u, 1200u}) {
      w.rate = rate;
      EXPECT_TRUE(w.Ask(kPing, 100).empty()) << rate;
    }
    // ... and reachable at 1200 baud 2500 ms after the acknowledgement.
    w.now = ack + 2'500'000;
    w.rate = 1200;
    EXPECT_EQ(w.Ask(kPing), kAck);
    EXPECT_EQ(w.box.counters().failed_rate_changes, 1u);
  }
}

TEST(BoxLink, AsciiCommand) {
  const Bytes at = {'@', '6', '5', '5', '0', '%', '1', '\r'};
  // A locked box is in terminal mode: it leaves frames unanswered but reads ASCII lines. That is
  // why the ping ahead of the command earns an 'A' just in the first case. The ping afterwards
  // shows which mode the box ended in. Two '@' form a complete frame, opcode 64 with checksum 64,
  // so the second byte decides between a frame and a command.
  struct Case {
    const char* name;
    bool locked;
    bool accept;
    uint8_t refuse;
    Bytes sent;
    Bytes reply;
    Bytes ping_after;
  } cases[] = {
      {"behind a ping, frame mode", false, true, 0, Concat(kPing, at), {'A', '@', 'A', '\r'}, kAck},
      {"behind a ping, terminal mode", true, true, 0, Concat(kPing, at), {'@', 'A', '\r'}, kAck},
      {"alone", true, true, 0, at, {'@', 'A', '\r'}, kAck},
      {"refused with a number", true, true, 37, Concat(kPing, at), {'@', 'N', '%', '3', '7', '\r'}, {}},
      {"not accepted", true, false, 0, Concat(kPing, at), {}, {}},
      {"unknown line", true, true, 0, {'@', '1', '2', '\r'}, {'@', 'N', '%', '1', '2', '\r'}, {}},
      {"terminal mode again", false, true, 0, {'@', '6', '5', '5', '0', '%', '0', '\r'}, {'@', 'A', '\r'}, {}},
      {"two '@' are opcode 64", false, true, 0, {'@', '@'}, kAck, kAck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.start_locked = c.locked;
    o.accept_ascii = c.accept;
    o.ascii_refuse_code = c.refuse;
    Wire w(o);
    EXPECT_EQ(w.Ask(c.sent), c.reply);
    EXPECT_EQ(w.Ask(kPing), c.ping_after);
  }
}

TEST(BoxLink, AsciiCommandMakesPingsAnswerAtAnyRate) {
  Options o;
  o.ping_rate_mask = 0x10;  // pings only at 1200
  Wire w(o);
  // The PC talks at 19200, which the mask leaves out, so the ping gets silence although the box is
  // in frame mode.
  EXPECT_TRUE(w.Ask(kPing).empty());
  EXPECT_EQ(w.Ask(F(76, {1})), kAck);  // other frames are answered
  EXPECT_EQ(w.Ask({'@', '6', '5', '5', '0', '%', '1', '\r'}), (Bytes{'@', 'A', '\r'}));
  EXPECT_EQ(w.Ask(kPing), kAck);
}

TEST(BoxLink, NoiseEndsAFrame) {
  Wire w;
  w.Send({0x4C});
  w.rate = 9600;
  w.Send({0xC8});
  w.rate = 19200;
  // If the first 0x4C had survived the noise, this one would count as its argument and 0xC8 as a
  // wrong checksum. The zero count of bad checksums rules that out.
  EXPECT_EQ(w.Ask({0x4C, 0xC8, 0x14}), kAck);
  EXPECT_EQ(w.box.counters().noise_bytes, 1u);
  EXPECT_EQ(w.box.counters().bad_checksums, 0u);
}

TEST(BoxLink, ResetMakesTheBoxDeafThenRestoresDefaultsAndKeepsTheRate) {
  Options o;
  o.initial_rate = 4800;
  Wire w(o);
  w.rate = 4800;
  // Two settings are changed before the reset: the voltage must return to its default of 65, while
  // the user id must survive.
  EXPECT_EQ(w.Ask(F(76, {9})), kAck);
  EXPECT_EQ(w.Ask(F(195, {'X', 'Y', 0, 0, 0, 0})), kAck);
  EXPECT_EQ(w.Ask(F(167)), kAck);
  EXPECT_TRUE(w.Ask(kPing, 500).empty());
  // The box has been silent for the 500 ms window; by about 1.1 seconds after the acknowledgement
  // it must answer again, still at 4800 baud.
  w.Wait(600);
  EXPECT_EQ(w.Ask(kPing), kAck);
  EXPECT_EQ(w.box.Hi(0).output_voltage, 65);
  EXPECT_EQ(w.Ask(F(194)), Data({'X', 'Y', 0, 0, 0, 0}));
}

// ------------------------------------------------------------ state

TEST(BoxState, ReadbacksFollowTheSettings) {
  // The setup frames run in order on a new box and each must be acknowledged before the query. For
  // example, with lines driven at the default 65, an input threshold of 100 makes them read 0;
  // switching off one output pin turns 5 into 4.
  struct Case {
    const char* name;
    std::vector<Bytes> setup;
    Bytes query;
    Bytes data;
  } cases[] = {
      {"supply off at start (1 on the wire)", {}, F(71), {1}},
      {"supply on: 0 on the wire both ways", {F(72, {0})}, F(71), {0}},
      {"programmable supply", {F(75, {150})}, F(74), {150}},
      {"settings are per socket", {F(70, {1}), F(75, {99}), F(70, {0})}, F(74), {130}},
      {"the other socket", {F(70, {1}), F(75, {99})}, F(74), {99}},
      {"input lines follow the output lines", {F(96, {5})}, F(34), {5}},
      {"below the input threshold", {F(96, {5}), F(78, {100})}, F(34), {0}},
      {"high impedance", {F(96, {5}), F(65)}, F(34), {0}},
      {"IO enabled again (0 on the wire)", {F(96, {5}), F(65), F(73, {0})}, F(34), {5}},
      {"output pin switched off", {F(96, {5}), F(80, {0, 0, 0})}, F(34), {4}},
      {"line voltages", {F(96, {3}), F(76, {100})}, F(32), {100, 100, 0}},
      {"supply current", {F(72, {0}), F(75, {100})}, F(33), {0x01, 0xF4}},
      {"pin 6 current", {F(96, {4}), F(76, {50})}, F(36), {10}},
      {"line currents above the threshold", {F(96, {7}), F(87, {12, 0})}, F(35), {7}},
      {"user id", {F(195, {'A', 'B', 'C', 0, 0, 0})}, F(194), {'A', 'B', 'C', 0, 0, 0}},
      {"measured timing", {F(134, {0, 0, 0, 8, 0, 0})}, F(136), {0, 250}},
      {"system status: no fault", {}, F(161), {0}},
      {"defaults again", {F(75, {1}), F(64)}, F(74), {130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    for (const Bytes& s : c.setup) ASSERT_EQ(w.Ask(s), kAck);
    EXPECT_EQ(w.Ask(c.query), Data(c.data));
  }
  Options o;
  // One nonzero self-test byte shows up in the three bytes of opcode 162 and also turns the system
  // status of 161 from 0 to 1.
  o.self_test[1] = 0x24;
  Wire w(o);
  EXPECT_EQ(w.Ask(F(162)), Data({0, 0x24, 0}));
  EXPECT_EQ(w.Ask(F(161)), Data({1}));
  // Sockets are numbered 0 and 1, so 2 is the first value out of range.
  EXPECT_EQ(w.Ask(F(70, {2})), Refusal(talvo_box::kErrRange));
}

TEST(BoxState, SupplySwitchesItselfOffAfterItsTimeoutUnlessTimeoutsAreDisabled) {
  for (bool disabled : {false, true}) {
    Wire w;
    EXPECT_EQ(w.Ask(F(72, {0})), kAck);
    EXPECT_EQ(w.Ask(F(67, {2})), kAck);
    EXPECT_EQ(w.Ask(F(66, {static_cast<uint8_t>(disabled)})), kAck);
    // A timeout of 2 has run out after 2500 ms. The supply then reads 1, which is off on the wire,
    // and the status reports it with 1; with timeouts disabled both stay 0.
    w.Wait(2500);
    EXPECT_EQ(w.Ask(F(71)), Data({static_cast<uint8_t>(disabled ? 0 : 1)}));
    EXPECT_EQ(w.Ask(F(161)), Data({static_cast<uint8_t>(disabled ? 0 : 1)}));
  }
}

TEST(BoxState, SystemIdTexts) {
  Options o;
  o.system_id[0] = "ABC";
  o.system_id[3] = "123456789";  // cut to its 5 bytes
  Wire w(o);
  Bytes d = {'A', 'B', 'C'};
  // The first text is filled with zeros to 20 bytes. With 4, 4 and 5 bytes for the others the
  // reply has 33 data bytes, as the opcode table expects.
  d.resize(20, 0);
  d.insert(d.end(), {'3', '.', '1', '0', '2', '.', '2', '5', '1', '2', '3', '4', '5'});
  EXPECT_EQ(w.Ask(F(160)), Data(d));
}

// ------------------------------------------------------------ data

TEST(BoxData, BitstreamComesBackThroughTheInstrument) {
  const Bytes stream = {0x62, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x0C, 0xAB, 0xC0, 0xEE};
  // Inverting AB C0 over 12 bits gives 54 30: the four unused bits at the end stay 0 and are not
  // inverted. The comparison can expect the inverse instead, so the inverting instrument counts as
  // equal just when that flag is set.
  struct Case {
    const char* name;
    bool invert;
    Bytes input;
    uint8_t compare_inverted;
    uint8_t equal;
  } cases[] = {
      {"echo", false, {0x00, 0x0C, 0xAB, 0xC0}, 0, 1},
      {"echo, compared as inverse", false, {0x00, 0x0C, 0xAB, 0xC0}, 1, 0},
      {"inverting instrument", true, {0x00, 0x0C, 0x54, 0x30}, 0, 0},
      {"inverting instrument, compared as inverse", true, {0x00, 0x0C, 0x54, 0x30}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.hi_invert = c.invert;
    Wire w(o);
    EXPECT_EQ(w.Ask(stream, 100), kAck);
    EXPECT_EQ(w.Ask(F(134, {0, 0, 0, 0, 0, 0}), 100), kAck);
    // Opcode 137 returns the bit count in two bytes, here 0x000C = 12, followed by the bits.
    EXPECT_EQ(w.Ask(F(137)), Data(c.input));
    EXPECT_EQ(w.Ask(F(139, {0, 0, 0, 0, 0, 0, c.compare_inverted, 0, 0})), kAck);
    EXPECT_EQ(w.Ask(F(140)), Data({c.equal}));
  }
}

TEST(BoxData, InputPlainAppendAndStop) {
  Wire w;
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 8, 0x96})), kAck);
  EXPECT_EQ(w.Ask(F(131, {0, 0, 0, 0}), 100), kAck);  // the instrument gets 10010110
  EXPECT_EQ(w.Ask(F(132, {0, 4}), 100), kAck);
  EXPECT_EQ(w.Ask(F(148, {0, 12}), 100), kAck);  // appended; beyond its 8 bits the line idles high
  // The plain input of 4 bits gives 1001. The appended 12 start at the instrument's first bit
  // again: 10010110 and then 1111 from the idle line. Together these are 16 bits (0x10), 99 6F.
  EXPECT_EQ(w.Ask(F(137)), Data({0x00, 0x10, 0x99, 0x6F}));
  // Input until stopped: one bit each 50 us once the instrument has
  // answered after its 250 us.
  w.Send(F(132, {0, 0}));
  const uint64_t start = w.now;
  EXPECT_EQ(w.Hear(2), kAck);
  // Output is refused while the input runs. This frame still takes time on the wire, which
  // lengthens the input.
  EXPECT_EQ(w.Ask(F(131, {0, 0, 0, 0}), 2), Refusal(talvo_box::kErrNotNow));
  w.Send(F(133));
  // Taken before Hear moves the clock, since the input ends when the stop frame has arrived. The
  // run lasts 2000 + 3120 + 2000 + 1040 = 8160 us, so (8160 - 250) / 50 gives 158 whole bits in 20
  // bytes.
  const uint64_t stop = w.now;
  EXPECT_EQ(w.Hear(2), kAck);
  EXPECT_EQ(w.box.InputBuffer().bits, (stop - start - 250) / 50);
  EXPECT_EQ(w.Ask(F(137)).size(), 1 + 2 + ((stop - start - 250) / 50 + 7) / 8 + 1);
  // The instrument's eight bits come first and the idle line fills the rest with ones.
  EXPECT_EQ(w.box.InputBuffer().bytes[0], 0x96);
  EXPECT_EQ(w.box.InputBuffer().bytes[1], 0xFF);
}

TEST(BoxData, IicWriteSetsThePointerReadFillsTheInputBuffer) {
  Wire w;
  EXPECT_EQ(w.Ask(F(141, {0, 0x10, 0, 0}), 100), Data({1}));  // not initialised
  EXPECT_EQ(w.Ask(F(143)), kAck);
  EXPECT_EQ(w.Ask(F(99, {0, 0, 0, 16, 0x12, 0x34})), kAck);
  // The arguments are the address 0x0010 and a count of 2; the bytes come from the output buffer
  // filled just before. The data byte of the reply is a status, 0 for success.
  EXPECT_EQ(w.Ask(F(141, {0, 0x10, 0, 2}), 100), Data({0}));
  EXPECT_EQ(w.Ask(F(141, {0, 0x10, 0, 0}), 100), Data({0}));  // no data: the pointer only
  EXPECT_EQ(w.Ask(F(142, {0, 3}), 100), Data({0}));
  // 0x18 is 24 bits, the three bytes asked for: the two written ones and FF from the place behind
  // them, which was not written.
  EXPECT_EQ(w.Ask(F(137)), Data({0x00, 0x18, 0x12, 0x34, 0xFF}));
  // Opcode 144 repeats the status of the last transfer, as the second query shows after the
  // failure.
  EXPECT_EQ(w.Ask(F(144)), Data({0}));
  EXPECT_EQ(w.Ask(F(141, {0x00, 0xFF, 0, 2}), 100), Data({3}));  // beyond the memory
  EXPECT_EQ(w.Ask(F(144)), Data({3}));
  EXPECT_EQ(w.Ask(F(108, {0x51, 0, 1, 0})), kAck);  // another device address: nobody answers
  EXPECT_EQ(w.Ask(F(142, {0, 1}), 100), Data({2}));
}

// ------------------------------------------------------------ sequences

TEST(BoxSequences, LearnedFramesAreStoredAcknowledgedAndReplayed) {
  Wire w;
  EXPECT_EQ(w.Ask(F(129, {3})), kAck);
  EXPECT_EQ(w.Ask(F(76, {100})), kAck);
  EXPECT_EQ(w.Ask(F(71)), kAck);  // a data command is stored too
  EXPECT_EQ(w.Ask(kPing), kAck);  // the ping is answered, not stored
  // A rate change cannot be part of a sequence. The refusal does not end the learning, which the
  // next frame closes normally.
  EXPECT_EQ(w.Ask(F(166, {1})), Refusal(talvo_box::kErrNotNow));
  EXPECT_EQ(w.Ask(F(130)), kAck);
  // Learning stores a frame without carrying it out, so the voltage is still the default.
  EXPECT_EQ(w.box.Hi(0).output_voltage, 65);
  // Frames are kept whole, with their checksums, one behind the other. The ping and the refused
  // rate change are absent.
  EXPECT_EQ(w.box.Sequence(3), Concat(F(76, {100}), F(71)));
  // The whole run gets one acknowledgement, even though the stored opcode 71 would reply with data
  // by itself.
  EXPECT_EQ(w.Ask(F(128, {3})), kAck);
  EXPECT_EQ(w.box.Hi(0).output_voltage, 100);
  EXPECT_EQ(w.Ask(F(128, {4})), Refusal(talvo_box::kErrNoSequence));
  EXPECT_EQ(w.Ask(F(130)), Refusal(talvo_box::kErrNotNow));
}

TEST(BoxSequences, ExecutionTakesTheSumOfItsStepsAndStopsAtARefusal) {
  Wire w;
  const Bytes block(125, 0x55);  // 1000 bits
  EXPECT_EQ(w.Ask(F(99, Concat({0, 0, 0x03, 0xE8}, block)), 100), kAck);
  // Sequence 0: output 1000 bits (50 ms at 50 us a bit), jump back twice.
  EXPECT_EQ(w.Ask(F(129, {0})), kAck);
  EXPECT_EQ(w.Ask(F(131, {0, 0, 0, 0})), kAck);
  EXPECT_EQ(w.Ask(F(110, {0, 0, 0, 0, 2, 0, 0})), kAck);
  EXPECT_EQ(w.Ask(F(130)), kAck);
  w.Send(F(128, {0}));
  const uint64_t sent = w.now;
  // The output runs once and then twice more through the jump: 3 * 50 ms = 150 ms. At 149 ms there
  // must be no reply yet.
  EXPECT_TRUE(w.Hear(149).empty());
  EXPECT_EQ(w.Hear(20), kAck);
  EXPECT_GE(w.heard[0].done_us - sent, 150'000u);
  // A frame that arrives while it runs is refused as busy.
  w.Send(F(128, {0}));
  w.Wait(10);
  // The ping arrives about 10 ms into the run, but its refusal comes behind the acknowledgement of
  // the sequence. The 200 ms window is long enough for the rest of the run.
  EXPECT_EQ(w.Ask(kPing, 200), Concat(kAck, Refusal(talvo_box::kErrBusy)));
  // A failing step ends the run with its code.
  EXPECT_EQ(w.Ask(F(129, {1})), kAck);
  EXPECT_EQ(w.Ask(F(76, {1})), kAck);
  // Socket 7 is accepted while learning, since the range is checked when the step runs.
  EXPECT_EQ(w.Ask(F(70, {7})), kAck);
  EXPECT_EQ(w.Ask(F(76, {2})), kAck);
  EXPECT_EQ(w.Ask(F(130)), kAck);
  EXPECT_EQ(w.Ask(F(128, {1})), Refusal(talvo_box::kErrRange));
  // The step before the failing one has taken effect and the one after it has not, so the voltage
  // is 1 and not 2.
  EXPECT_EQ(w.box.Hi(0).output_voltage, 1);
}

// ------------------------------------------------------------ faults

TEST(BoxFaults, Knobs) {
  // Each knob is set before the box is built. In the wrong checksum case the three zero bytes
  // should end in 'D' (0x44) and the box sends 'E', one more. An acknowledgement has no checksum
  // to spoil, so the same knob leaves it unchanged.
  struct Case {
    const char* name;
    void (*set)(Options&);
    Bytes frame;
    Bytes reply;
  } cases[] = {
      {"ping refused with 52", [](Options& o) { o.refuse_ping_code = 52; }, kPing, {'N', 0x34, 0x82}},
      {"one opcode refused", [](Options& o) { o.target_opcode = 76; o.refuse_code = 9; }, F(76, {1}), Refusal(9)},
      {"other opcodes untouched", [](Options& o) { o.target_opcode = 76; o.refuse_code = 9; }, kPing, kAck},
      {"every frame refused", [](Options& o) { o.refuse_code = 44; }, kPing, Refusal(44)},
      {"'B' reply", [](Options& o) { o.reply_b = true; }, F(162), {'B'}},
      {"wrong checksum", [](Options& o) { o.bad_checksum = true; }, F(162), {'D', 0, 0, 0, 'E'}},
      {"no checksum on an ack", [](Options& o) { o.bad_checksum = true; }, kPing, kAck},
      {"stray bytes", [](Options& o) { o.stray_bytes = {0x55, 0x66}; }, kPing, {'A', 0x55, 0x66}},
      {"silent", [](Options& o) { o.silent = true; }, kPing, {}},
      {"silent from the first frame", [](Options& o) { o.silent_from_frame = 1; }, kPing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    c.set(o);
    Wire w(o);
    EXPECT_EQ(w.Ask(c.frame), c.reply);
  }
  // Faults set at run time: silent from the 3rd frame, a delay, line errors.
  Wire w;
  EXPECT_EQ(w.Ask(kPing), kAck);
  // The count includes the ping already answered: the next one is frame 2 and still gets its
  // reply, the one after it is frame 3 and gets none.
  w.box.options().silent_from_frame = 3;
  w.box.options().extra_delay_us = 30'000;
  w.box.options().line_error_flags = 0x8;
  w.Send(kPing);
  const uint64_t sent = w.now;
  EXPECT_EQ(w.Hear(), kAck);
  // The extra delay is added to the usual 200 us of processing and the 520 us of the one reply
  // byte.
  EXPECT_EQ(w.heard[0].done_us, sent + 30'000 + 200 + 520);
  EXPECT_EQ(w.heard[0].line_errors, 0x8u);
  EXPECT_TRUE(w.Ask(kPing).empty());
  // Silence covers ASCII commands as well as frames.
  EXPECT_TRUE(w.Ask({'@', '6', '5', '5', '0', '%', '1', '\r'}).empty());
}

TEST(BoxLog, FramesAreRecordedReadably) {
  Wire w;
  w.Ask(F(84, {1, 2, 0x01, 0x02, 0x03, 0x04}));
  w.Ask({0x4C, 0xC8, 0x00});
  // The refused frame is recorded too, so the log shows everything that was received as a complete
  // frame in this test.
  ASSERT_EQ(w.box.Frames().size(), 2u);
  // The six arguments are shown as two single bytes and two words with the high byte first, while
  // ComSpec returns them as the plain bytes.
  const std::string a = Box::Describe(w.box.Frames()[0]);
  EXPECT_NE(a.find("SetAsynchComSpec 1 2 0x0102 0x0304  -> A"), std::string::npos) << a;
  EXPECT_EQ(w.box.ComSpec(84), (Bytes{1, 2, 1, 2, 3, 4}));
  // 4F is the refusal's own checksum, 'N' (4E) plus code 1.
  const std::string b = Box::Describe(w.box.Frames()[1]);
  EXPECT_NE(b.find("-> N 01 4F  [bad checksum]"), std::string::npos) << b;
}

}  // namespace
