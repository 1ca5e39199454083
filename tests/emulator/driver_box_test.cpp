// The driver against the emulated box on the simulated line: login with
// the rate search, and device commands whose readbacks the box keeps
// coherent.
#include <cstring>

#include "sim/box_peer.h"
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

class DriverBoxTest : public DriverTest {
 protected:
  void Configure(int baud_index) { ConfigureCom1(d, baud_index); }
};

TEST_F(DriverBoxTest, LoginFindsTheBoxAndBringsItToTheConfiguredRate) {
  struct Case {
    const char* name;
    uint32_t start_rate;
    uint32_t max_rate;
    bool locked;
    int configured;
    int settled;
  } cases[] = {
      {"already there", 19200, 19200, false, 0, 0},
      {"found at 1200, moved to 19200", 1200, 19200, false, 0, 0},
      {"found at 2400, moved to 4800", 2400, 19200, false, 2, 2},
      {"cannot work at 19200: settles on 9600", 9600, 9600, false, 0, 1},
      {"in terminal mode: reached with the ASCII command", 4800, 19200, true, 1, 1},
  };
  // Each row gets its own platform and driver instead of the fixture's, because a login changes
  // BaudIndex and leaves the port open, which would carry over into the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPlatform p;
    Driver drv{p};
    talvo_box::Options o;
    o.initial_rate = c.start_rate;
    o.max_rate = c.max_rate;
    o.start_locked = c.locked;
    BoxPeer peer(o);
    p.Attach(0, &peer);
    drv.ConfigLoaded = 1;
    // Five bytes copy the four letters and the terminator.
    std::memcpy(drv.PortName, "COM1", 5);
    std::memcpy(drv.SwitchPort, "NONE", 5);
    drv.SwitchOutput = '-';
    std::memcpy(drv.SwitchMode, "NONE", 5);
    drv.BaudIndex = static_cast<uint8_t>(c.configured);
    EXPECT_EQ(drv.Login(1), 1);
    EXPECT_EQ(drv.LastError, 0);
    // The rate is an index into kRates, where 0 is 19200, 1 is 9600 and 2 is 4800. A box limited
    // to 9600 with 0 configured must therefore leave both sides at index 1.
    EXPECT_EQ(drv.BaudIndex, c.settled);
    // Brings the box up to the platform's clock, so that its rate and lock state are read as of
    // now.
    peer.box.AdvanceTo(p.now_us);
    EXPECT_EQ(peer.box.ListeningRate(), talvo_box::kRates[c.settled]);
    EXPECT_FALSE(peer.box.Locked());
  }
}

TEST_F(DriverBoxTest, LoginJudgesTheBoxSelfTest) {
  talvo_box::Options o;
  o.self_test[0] = 0x08;
  o.self_test[1] = 0x24;
  o.self_test[2] = 0x80;
  BoxPeer peer(o);
  plat.Attach(0, &peer);
  Configure(0);
  // The box is reachable here, so the failure comes from its self-test bytes and is reported as
  // 218.
  EXPECT_EQ(d.Login(1), 0);
  EXPECT_EQ(d.LastError, 218);
}

TEST_F(DriverBoxTest, ReadbacksSequencesAndDataThroughTheExports) {
  BoxPeer peer;
  plat.Attach(0, &peer);
  Configure(0);
  ASSERT_EQ(d.Login(1), 1);

  // The enable goes inverted on the wire both ways and reads back as set.
  int enabled = -1;
  ASSERT_EQ(d.SetEnableProgVoltageSupply(1), 1);
  ASSERT_EQ(d.GetEnableProgVoltageSupply(&enabled), 1);
  EXPECT_EQ(enabled, 1);
  ASSERT_EQ(d.SetProgrammableVoltageSupply(140), 1);
  unsigned char v = 0;
  ASSERT_EQ(d.GetProgrammableVoltageSupply(&v), 1);
  EXPECT_EQ(v, 140);

  // Each buffer needs room for the terminator: "00001" fills all six bytes of s4.
  char s1[21], s2[5], s3[5], s4[6], ver[5];
  ASSERT_EQ(d.GetSystemID(s1, s2, s3, s4, ver), 1);
  EXPECT_STREQ(s1, "TALVO BOX EMULATOR");
  EXPECT_STREQ(s4, "00001");
  char id[7];
  ASSERT_EQ(d.SetTalvoUserID("AB"), 1);
  ASSERT_EQ(d.GetTalvoUserID(id), 1);
  EXPECT_STREQ(id, "AB");

  // A learned sequence is acknowledged, stored, and runs when executed.
  ASSERT_EQ(d.LearnCommandSequence(2), 1);
  ASSERT_EQ(d.SetOutputVoltage(100), 1);
  ASSERT_EQ(d.SetOutputDataLines(1), 1);
  ASSERT_EQ(d.EndCommandSequence(), 1);
  // Filled with 9 so that the 0 expected below must come from the box. It also shows that
  // SetOutputVoltage(100) was only recorded while learning; the 100 appears after the sequence is
  // executed.
  unsigned char volts[3] = {9, 9, 9};
  ASSERT_EQ(d.GetMeasuredIOVoltageValue(volts), 1);
  EXPECT_EQ(volts[0], 0);
  ASSERT_EQ(d.ExecuteCommandSequence(2), 1);
  ASSERT_EQ(d.GetMeasuredIOVoltageValue(volts), 1);
  EXPECT_EQ(volts[0], 100);
  EXPECT_EQ(volts[1], 0);

  // A bitstream goes to the instrument and comes back through data input.
  unsigned char data[2] = {0xAB, 0xC0};
  BitstreamRecord out{};
  // The 12 counts bits, not bytes: the data is 0xAB and the upper half of 0xC0, and it comes back
  // with BlockSize 12.
  d.BuildBitstream(&out, 1, 0x0203, 0x0405, 6, 12, data);
  ASSERT_EQ(d.SetOutputBitStream(&out), 1);
  ASSERT_EQ(d.StartDataOutputAndInput(0, 0, 0), 1);
  unsigned char in_data[400] = {};
  BitstreamRecord in{};
  // GetInputData writes through this pointer, so the caller must supply the buffer first.
  in.Data = in_data;
  ASSERT_EQ(d.GetInputData(&in), 1);
  EXPECT_EQ(in.BlockSize, 12);
  EXPECT_EQ(in_data[0], 0xAB);
  EXPECT_EQ(in_data[1], 0xC0);
  int same = -1;
  ASSERT_EQ(d.CompareIOData(0, 0, 0, 0, 0, 0), 1);
  ASSERT_EQ(d.GetCompareIOResult(&same), 1);
  EXPECT_EQ(same, 1);

  // A refusal carries the box's code.
  EXPECT_EQ(d.ExecuteCommandSequence(9), 0);
  EXPECT_EQ(d.LastError, talvo_box::kErrNoSequence);
}

TEST_F(DriverBoxTest, BoxRefusingPingsWith52CountsAsLiveButLoginFails) {
  talvo_box::Options o;
  // The box answers the ping with a refusal instead of silence, and its code reaches LastError
  // unchanged.
  o.refuse_ping_code = 52;
  BoxPeer peer(o);
  plat.Attach(0, &peer);
  Configure(0);
  EXPECT_EQ(d.Login(1), 0);
  EXPECT_EQ(d.LastError, 52);
}

}  // namespace
}  // namespace tlv::sim
