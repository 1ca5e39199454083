// The exports with more than a row: the non-secure warning, the bitstream
// record helpers and their pointer tests, the append forms of the input
// exports, and bitstreams longer than one 499-byte frame.
#include <numeric>

#include "commands/command_fixture.h"

namespace tlv::sim {
namespace {

using SpecialTest = CommandTest;

const char kWarningText[] = "TALVO enters non secure mode. Only insert HIs designed for this module.";

TEST_F(SpecialTest, WarningOnceAlsoWithoutLogin) {
  d.LoginId = 0;
  EXPECT_EQ(d.DisableAllTimeouts(0), 0);
  EXPECT_TRUE(plat.message_boxes.empty());
  EXPECT_EQ(d.NonSecureWarningPending, 1);

  EXPECT_EQ(d.DisableAllTimeouts(0x100), 0);  // nonzero, though its low byte is 0
  EXPECT_EQ(d.LastError, 205);
  ASSERT_EQ(plat.message_boxes.size(), 1u);
  EXPECT_EQ(plat.message_boxes[0].first, kWarningText);
  EXPECT_EQ(plat.message_boxes[0].second, "WARNING");
  EXPECT_TRUE(Written().empty());

  // Not again: not after another call, nor after a login, a logout and a new login.
  EXPECT_EQ(d.DisableAllTimeouts(1), 0);
  d.LoginId = 1;
  Reply({'A'});
  EXPECT_EQ(d.DisableAllTimeouts(1), 1);
  EXPECT_EQ(d.Logout(), 1);
  OpenPort();
  Reply({'A'});
  EXPECT_EQ(d.DisableAllTimeouts(1), 1);
  EXPECT_EQ(plat.message_boxes.size(), 1u);
  EXPECT_EQ(Written(), (Bytes{0x42, 0x01, 0x43, 0x42, 0x01, 0x43}));
}

TEST_F(SpecialTest, WarningBeforeTheFrame) {
  Reply({'N', 0x05, 0x53});
  EXPECT_EQ(d.DisableAllTimeouts(-1), 0);
  EXPECT_EQ(d.LastError, 5);
  ASSERT_EQ(plat.message_boxes.size(), 1u);
  EXPECT_EQ(Written(), (Bytes{0x42, 0xFF, 0x41}));
  // A refused command does not bring the warning back.
  Reply({'A'});
  EXPECT_EQ(d.DisableAllTimeouts(1), 1);
  EXPECT_EQ(plat.message_boxes.size(), 1u);
}

TEST_F(SpecialTest, BuildBitstreamFillsTheRecord) {
  d.LoginId = 0;
  d.LastError = 77;
  BitstreamRecord r{};
  EXPECT_EQ(d.BuildBitstream(&r, 0x101, 0x12345, 2, 3, 0x10010, o.data), &r);
  EXPECT_EQ(r.Byte1, 0x01);
  EXPECT_EQ(Val(r.Word1), 0x2345);
  EXPECT_EQ(Val(r.Word2), 0x0002);
  EXPECT_EQ(r.Byte2, 0x03);
  EXPECT_EQ(Val(r.BlockSize), 0x0010);
  EXPECT_EQ(Val(r.Data), o.data);
  EXPECT_EQ(d.ExtractBitstreamBlockSize(&r), 0x0010);
  r.BlockSize = 0xFFFF;
  EXPECT_EQ(d.ExtractBitstreamBlockSize(&r), 0xFFFF);
  EXPECT_EQ(d.LastError, 77);  // neither touches the error byte, nor the line
  EXPECT_EQ(plat.Calls(Op::WriteFile), 0u);
  EXPECT_TRUE(plat.switch_calls.empty());
}

// The record sits at an odd address in the caller's memory: the packed
// layout is read and written in place, byte for byte.
TEST_F(SpecialTest, RecordAtAnOddAddress) {
  alignas(8) unsigned char memory[1 + sizeof(BitstreamRecord)] = {};
  auto* r = reinterpret_cast<BitstreamRecord*>(memory + 1);
  EXPECT_EQ(d.BuildBitstream(r, 1, 0x0203, 0x0405, 6, 12, o.data), r);
  const unsigned char layout[] = {1, 0x03, 0x02, 0x05, 0x04, 6, 12, 0};
  EXPECT_EQ(std::memcmp(memory + 1, layout, sizeof layout), 0);
  EXPECT_EQ(d.ExtractBitstreamBlockSize(r), 12);
  Reply({'A'});
  EXPECT_EQ(d.SetOutputBitStream(r), 1);
  EXPECT_EQ(Written(), (Bytes{0x62, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x0C, 0xAB, 0xC0, 0xEE}));
}

TEST_F(SpecialTest, BadRecordAddressesAreRefusedQuietly) {
  d.LastError = 77;
  // Null: handed back, 0.
  EXPECT_EQ(d.BuildBitstream(nullptr, 1, 2, 3, 4, 5, o.data), nullptr);
  EXPECT_EQ(d.ExtractBitstreamBlockSize(nullptr), 0);
  // Readable but not writable: not built, still read.
  BitstreamRecord r{9, 9, 9, 9, 99, nullptr};
  plat.MarkBad(&r, sizeof r, /*read=*/false, /*write=*/true);
  EXPECT_EQ(d.BuildBitstream(&r, 1, 2, 3, 4, 5, o.data), &r);
  EXPECT_EQ(r.Byte1, 9);
  EXPECT_EQ(Val(r.BlockSize), 99);
  EXPECT_EQ(Val(r.Data), nullptr);
  EXPECT_EQ(d.ExtractBitstreamBlockSize(&r), 99);
  // Only the record's last byte unreadable: the whole record counts as unreadable.
  BitstreamRecord s{0, 0, 0, 0, 44, nullptr};
  plat.MarkBad(reinterpret_cast<unsigned char*>(&s) + sizeof s - 1, 1, /*read=*/true, /*write=*/true);
  EXPECT_EQ(d.ExtractBitstreamBlockSize(&s), 0);
  EXPECT_EQ(d.BuildBitstream(&s, 1, 2, 3, 4, 5, o.data), &s);
  EXPECT_EQ(Val(s.BlockSize), 44);
  EXPECT_EQ(d.LastError, 77);
  EXPECT_GE(plat.Calls(Op::IsBadWritePtr), 3u);
  EXPECT_GE(plat.Calls(Op::IsBadReadPtr), 3u);
}

TEST_F(SpecialTest, AppendFormsLastForOneCall) {
  Reply({'A'});
  EXPECT_EQ(d.StartDataInputAppend(5), 1);
  EXPECT_EQ(d.AppendMode, 0);
  Reply({'N', 0x07, 0x55});
  EXPECT_EQ(d.StartDataInputAppend(5), 0);  // refused: the flag still goes back
  EXPECT_EQ(d.AppendMode, 0);
  Reply({'A'});
  EXPECT_EQ(d.StartDataInput(5), 1);
  Reply({'A'});
  EXPECT_EQ(d.StartDataOutputAndInputAppend(1, 2, 3), 1);
  Reply({'A'});
  EXPECT_EQ(d.StartDataOutputAndInput(1, 2, 3), 1);
  EXPECT_EQ(d.AppendMode, 0);
  ASSERT_EQ(line0().writes.size(), 5u);
  EXPECT_EQ(line0().writes[0], (Bytes{0x94, 0x00, 0x05, 0x99}));
  EXPECT_EQ(line0().writes[1], (Bytes{0x94, 0x00, 0x05, 0x99}));
  EXPECT_EQ(line0().writes[2], (Bytes{0x84, 0x00, 0x05, 0x89}));
  EXPECT_EQ(line0().writes[3], (Bytes{0x95, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x9B}));
  EXPECT_EQ(line0().writes[4], (Bytes{0x86, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x8C}));
}

uint8_t Sum(const Bytes& b, size_t n) {
  return static_cast<uint8_t>(std::accumulate(b.begin(), b.begin() + static_cast<long>(n), 0u));
}

// Bitstreams longer than one 499-byte frame go out whole, in one write,
// with the checksum over every byte; the box's acknowledgement after the
// whole frame has arrived is read.
TEST_F(SpecialTest, LongBitstreamsAreSentWhole) {
  std::vector<unsigned char> block(8192);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 31 + 7);
  struct Case {
    int (Driver::*call)(const BitstreamRecord*);
    uint16_t bits;
    size_t header;  // bytes before the block
  } cases[] = {
      {&Driver::SetPin3DataOutputBitStream, 3944, 5},   // 499 bytes, the largest classic frame
      {&Driver::SetOutputBitStream, 3912, 9},           // 499 bytes
      {&Driver::SetPin4DataOutputBitStream, 3945, 5},   // 500 bytes
      {&Driver::SetOutputBitStream, 8000, 9},
      {&Driver::SetOutputBitStream, 0xFFFF, 9},         // 8192 data bytes
      {&Driver::SetPin4TimingDataOutputBS, 0xFFFF, 5},
  };
  for (const Case& c : cases) {
    ClearWritten();
    BitstreamRecord r{};
    d.BuildBitstream(&r, 0x21, 0x2223, 0x2425, 0x26, c.bits, block.data());
    Reply({'A'});
    EXPECT_EQ((d.*c.call)(&r), 1) << c.bits << " LastError " << int(d.LastError);
    const size_t n = (static_cast<size_t>(c.bits) + 7) / 8;
    ASSERT_EQ(line0().writes.size(), 1u) << c.bits;
    const Bytes& frame = line0().writes[0];
    ASSERT_EQ(frame.size(), c.header + n + 1) << c.bits;
    EXPECT_EQ(Bytes(frame.begin() + static_cast<long>(c.header), frame.end() - 1),
              Bytes(block.begin(), block.begin() + static_cast<long>(n)));
    EXPECT_EQ(frame.back(), Sum(frame, frame.size() - 1)) << c.bits;
    EXPECT_EQ(frame[c.header - 2], c.bits >> 8);
    EXPECT_EQ(frame[c.header - 1], c.bits & 0xFF);
  }
}

// A frame of exactly 499 bytes at 1200 baud is on the wire for over four
// seconds, longer than the command's wait and the reply's transmit check
// together; it too is let out of the port before the wait starts.
TEST_F(SpecialTest, A499ByteFrameAt1200BaudIsAcknowledged) {
  OpenPort(4);
  std::vector<unsigned char> block(494, 0x3C);
  BitstreamRecord r{};
  d.BuildBitstream(&r, 0, 0, 0, 0, 3944, block.data());  // 5 + 493 + 1 bytes
  Reply({'A'});
  EXPECT_EQ(d.SetPin3DataOutputBitStream(&r), 1) << int(d.LastError);
  ASSERT_EQ(line0().writes.size(), 1u);
  EXPECT_EQ(line0().writes[0].size(), 499u);
}

// At the wire speed of 19200 baud the largest frame is on the line for
// over four seconds; a box that stays silent still costs the wait of
// 3000 ms after the frame has left, then the reply time-out.
TEST_F(SpecialTest, LongBitstreamToASilentBox) {
  std::vector<unsigned char> block(8192, 0x5A);
  BitstreamRecord r{};
  d.BuildBitstream(&r, 0, 0, 0, 0, 0xFFFF, block.data());
  peer.Silent();
  int result = -1;
  const double ms = TimeMs([&] { result = d.SetOutputBitStream(&r); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(d.LastError, 200);
  const double wire_ms = 8202 * 0.520;  // 10 bits a byte at 19200 baud, whole microseconds
  EXPECT_GE(ms, wire_ms + 3000 + 400 - 1);
  EXPECT_LT(ms, wire_ms + 3000 + 400 + 50);
}

}  // namespace
}  // namespace tlv::sim
