// Frame building, the single write, and the one retransmission.
#include <functional>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

class FrameTest : public DriverTest {
 protected:
  void SetUp() override { OpenPort(0); }
};

struct FrameCase {
  const char* name;
  std::function<void(Driver&)> build;
  Bytes expected;
};

TEST_F(FrameTest, BuildsTheExactBytesAndChecksum) {
  const FrameCase cases[] = {
      {"ping", [](Driver& x) { x.BeginCommand(165); }, {0xA5, 0xA5}},
      {"byte", [](Driver& x) { x.BeginCommand(70), x.SendByte(1); }, {0x46, 0x01, 0x47}},
      {"checksum wraps", [](Driver& x) { x.BeginCommand(0xA5), x.SendByte(0x80); }, {0xA5, 0x80, 0x25}},
      {"opcode and byte keep low 8 bits", [](Driver& x) { x.BeginCommand(0x146), x.SendByte(0x301); },
       {0x46, 0x01, 0x47}},
      {"word high byte first", [](Driver& x) { x.BeginCommand(1), x.SendWord(0x1234); }, {0x01, 0x12, 0x34, 0x47}},
      {"word ignores high bits", [](Driver& x) { x.BeginCommand(1), x.SendWord(0x12345); },
       {0x01, 0x23, 0x45, 0x69}},
      {"text padded", [](Driver& x) { x.BeginCommand(2), x.SendText("AB", 4); }, {0x02, 0x41, 0x42, 0, 0, 0x85}},
      {"text cut", [](Driver& x) { x.BeginCommand(2), x.SendText("ABCDEFG", 6); },
       {0x02, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x97}},
      {"empty text", [](Driver& x) { x.BeginCommand(2), x.SendText("", 6); }, {0x02, 0, 0, 0, 0, 0, 0, 0x02}},
      {"empty block", [](Driver& x) { static const uint8_t b[1] = {9}; x.BeginCommand(3), x.SendBlock(b, 0); },
       {0x03, 0x03}},
      {"block count 65536 is 0", [](Driver& x) { static const uint8_t b[1] = {9}; x.BeginCommand(3), x.SendBlock(b, 65536); },
       {0x03, 0x03}},
      {"block", [](Driver& x) { static const uint8_t b[3] = {1, 2, 0xFF}; x.BeginCommand(3), x.SendBlock(b, 3); },
       {0x03, 1, 2, 0xFF, 0x05}},
  };
  for (const FrameCase& c : cases) {
    ClearWritten();
    c.build(d);
    EXPECT_EQ(d.EndCommand(), 1) << c.name;
    ASSERT_EQ(line0().writes.size(), 1u) << c.name << ": one write per frame";
    EXPECT_EQ(line0().writes[0], c.expected) << c.name;
  }
}

TEST_F(FrameTest, EndCommandLeavesTheFrameForFurtherAppends) {
  d.BeginCommand(165);
  d.EndCommand();
  static const uint8_t at[] = {'@', '6'};
  d.SendBlock(at, 2);
  EXPECT_EQ(d.TransmitFrame(), 1);
  EXPECT_EQ(line0().writes.back(), (Bytes{0xA5, 0xA5, '@', '6'}));
}

TEST_F(FrameTest, RetransmitsOnceAfterOneSecondWhenAWriteFails) {
  plat.FailNth(Op::WriteFile, 1);
  d.BeginCommand(70);
  d.SendByte(1);
  const uint64_t t0 = plat.now_us;
  EXPECT_EQ(d.EndCommand(), 1);
  const double ms = static_cast<double>(plat.now_us - t0) / 1000.0;
  EXPECT_GE(ms, 1000.0);
  EXPECT_LT(ms, 1010.0);
  ASSERT_EQ(line0().writes.size(), 1u);  // the failed call wrote nothing
  EXPECT_EQ(line0().writes[0], (Bytes{0x46, 0x01, 0x47}));
}

TEST_F(FrameTest, RetransmissionClearsTheLastErrorAndMayLeaveAPortSettingCode) {
  d.LastError = 77;
  plat.FailNth(Op::WriteFile, 1);
  d.BeginCommand(70);
  EXPECT_EQ(d.EndCommand(), 1);
  EXPECT_EQ(d.LastError, 0);

  // Re-applying the line settings fails; the second write still succeeds.
  plat.FailNth(Op::WriteFile, 1);
  plat.FailNth(Op::SetCommState, 1);
  d.BeginCommand(70);
  EXPECT_EQ(d.EndCommand(), 1);
  EXPECT_EQ(d.LastError, 203);
  EXPECT_EQ(line0().writes.size(), 2u);
}

TEST_F(FrameTest, AShortWriteIsFollowedByTheWholeFrame) {
  plat.ShortWrite(1, 2);
  d.BeginCommand(70);
  d.SendByte(1);
  EXPECT_EQ(d.EndCommand(), 1);
  EXPECT_EQ(Written(), (Bytes{0x46, 0x01, 0x46, 0x01, 0x47}));
}

TEST_F(FrameTest, SecondFailureStoresTheMappedCode) {
  plat.FailNth(Op::WriteFile, 1, /*forever=*/true);
  d.BeginCommand(70);
  EXPECT_EQ(d.EndCommand(), 0);
  EXPECT_EQ(d.LastError, 201);
  EXPECT_EQ(plat.Calls(Op::WriteFile), 2u);

  // A line error flag raised after the retransmission read the flags.
  plat.ClearFaults();
  plat.FailNth(Op::WriteFile, 1, true);
  plat.FailNth(Op::ClearCommError, 1);  // the retransmission's own status read fails
  plat.RaiseFlags(0, kCeFrame);
  d.BeginCommand(70);
  EXPECT_EQ(d.EndCommand(), 0);
  EXPECT_EQ(d.LastError, 224);
}

TEST_F(FrameTest, NoPortOpenFailsWith227) {
  // The retransmission tries to open the configured port; the switch library refuses.
  d.ClosePort(0);
  d.CurrentPort = -3;
  plat.NextOpen(kInvalidHandle, 2);
  d.BeginCommand(70);
  EXPECT_EQ(d.EndCommand(), 0);
  EXPECT_EQ(d.LastError, 227);
}

TEST_F(FrameTest, FramesOf499BytesAndMoreAreWrittenWholeButNeverTwice) {
  std::vector<uint8_t> block(8192);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  for (int n : {497, 498, 8192}) {
    ClearWritten();
    d.BeginCommand(9);
    d.SendBlock(block.data(), n);
    uint8_t sum = 9;
    for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + block[static_cast<size_t>(i)]);
    EXPECT_EQ(d.EndCommand(), 1);
    ASSERT_EQ(line0().writes.size(), 1u);
    EXPECT_EQ(line0().writes[0].size(), static_cast<size_t>(n + 2));
    EXPECT_EQ(line0().writes[0].back(), sum) << n;
  }
  // 498 bytes (497 + opcode) get their second write; 499 do not.
  for (int n : {496, 497}) {
    ClearWritten();
    plat.ClearFaults();
    plat.FailNth(Op::WriteFile, 1);
    d.BeginCommand(9);
    d.SendBlock(block.data(), n);
    EXPECT_EQ(d.EndCommand(), n == 496 ? 1 : 0) << n + 2 << " bytes";
    EXPECT_EQ(line0().writes.size(), n == 496 ? 1u : 0u);
  }
}

TEST_F(FrameTest, TransmitQueueDrainsAtWireSpeed) {
  d.BeginCommand(165);
  d.EndCommand();
  ComStat st{};
  d.PortStatus(0, &st);
  EXPECT_EQ(st.cbOutQue, 2u);
  plat.Advance(10'000'000 / 19200 + 1);
  d.PortStatus(0, &st);
  EXPECT_EQ(st.cbOutQue, 1u);
  plat.Advance(10'000'000 / 19200);
  d.PortStatus(0, &st);
  EXPECT_EQ(st.cbOutQue, 0u);
}

}  // namespace
}  // namespace tlv::sim
