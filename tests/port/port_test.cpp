// The port table and its primitives, and DrainInput.
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

using PortTest = DriverTest;

TEST_F(PortTest, ClosedAndOutOfRangeSlots) {
  // Slot 1 is in the table but has not been opened here; -3 is the value CurrentPort holds when no
  // port is open. The counts 22 and 33 must survive, so a refused status query leaves the record's
  // counts alone.
  for (int slot : {-3, -1, 4, 8, 9, 1}) {
    ComStat st{11, 22, 33};
    EXPECT_EQ(d.PortStatus(slot, &st), 0x8000u) << slot;
    EXPECT_EQ(st.cbInQue, 22u);
    EXPECT_EQ(st.cbOutQue, 33u);
    uint8_t b[2];
    EXPECT_EQ(d.ReadPort(slot, b, 1), -1);
    EXPECT_EQ(d.WritePort(slot, b, 1), -1);
    EXPECT_EQ(d.DiscardInput(slot), -1);
    EXPECT_EQ(d.ClosePort(slot), -1);
  }
  EXPECT_EQ(plat.Calls(kAnyOp), 0u);  // nothing reached the platform
}

TEST_F(PortTest, ReadsReturnAtOnceAndWritesReportTheirCount) {
  OpenPort(0);
  uint8_t b[4] = {};
  EXPECT_EQ(d.ReadPort(0, b, 4), 0);
  plat.Deliver(0, {1, 2, 3});
  EXPECT_EQ(d.ReadPort(0, b, 4), 3);
  EXPECT_EQ(d.WritePort(0, b, 3), 3);
  plat.ShortWrite(1, 1);
  EXPECT_EQ(d.WritePort(0, b, 3), 1);
  plat.FailNth(Op::ReadFile, 1);
  // A failed read gives -1, distinct from the 0 that means nothing was waiting.
  EXPECT_EQ(d.ReadPort(0, b, 1), -1);
}

TEST_F(PortTest, PortStatusGivesFlagsOrTheSystemErrorNumber) {
  OpenPort(0);
  plat.RaiseFlags(0, kCeOverrun | kCeBreak);
  plat.Deliver(0, {1, 2});
  ComStat st{};
  EXPECT_EQ(d.PortStatus(0, &st), kCeOverrun | kCeBreak);
  EXPECT_EQ(st.cbInQue, 2u);
  EXPECT_EQ(d.PortStatus(0, nullptr), 0u);  // read and cleared
  // The system error number comes back through the same return value as the line flags, so the
  // number alone does not tell a caller which of the two it got.
  plat.FailNth(Op::ClearCommError, 1, false, 1234);
  EXPECT_EQ(d.PortStatus(0, &st), 1234u);
}

TEST_F(PortTest, DiscardInputReadsUntilAReadDeliversNothing) {
  OpenPort(0);
  uint64_t before = plat.Calls(Op::ReadFile);
  EXPECT_EQ(d.DiscardInput(0), 0);
  EXPECT_EQ(plat.Calls(Op::ReadFile) - before, 1u);
  plat.Deliver(0, {1, 2, 3, 4, 5});
  before = plat.Calls(Op::ReadFile);
  const uint64_t timeouts = plat.Calls(Op::SetCommTimeouts);
  EXPECT_EQ(d.DiscardInput(0), 0);
  // Five bytes cost six reads: one for each byte and a last one that delivers nothing and ends the
  // loop. The timeouts are set once for the whole discard.
  EXPECT_EQ(plat.Calls(Op::ReadFile) - before, 6u);
  EXPECT_EQ(plat.Calls(Op::SetCommTimeouts) - timeouts, 1u);
  EXPECT_EQ(line0().timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
  // By the Win32 rule these values give a write of 100 bytes 8 * 100 + 1500 = 2300 ms.
  EXPECT_EQ(line0().timeouts.WriteTotalTimeoutMultiplier, 8u);
  EXPECT_EQ(line0().timeouts.WriteTotalTimeoutConstant, 1500u);

  plat.FailNth(Op::SetCommTimeouts, 1);
  EXPECT_EQ(d.DiscardInput(0), -1);
  plat.Deliver(0, {1});
  plat.FailNth(Op::ReadFile, 2);
  EXPECT_EQ(d.DiscardInput(0), -1);
}

TEST_F(PortTest, ClosePortFreesTheSlotEvenWhenTheCloseFails) {
  OpenPort(0);
  plat.FailNth(Op::CloseHandle, 1);
  EXPECT_EQ(d.ClosePort(0), -1);
  EXPECT_EQ(d.PortHandles[0], kInvalidHandle);
  EXPECT_EQ(d.CurrentPort, 0);  // the caller resets it
  EXPECT_EQ(d.ClosePort(0), -1);
}

TEST_F(PortTest, ApplyPortStateWorksOnTheActiveSlotOnly) {
  OpenPort(0);
  const Handle other = plat.OpenLine(1);
  d.PortHandles[1] = other;  // another slot open, not active
  Dcb dcb = d.PortDcb;
  dcb.BaudRate = 2400;
  EXPECT_EQ(d.ApplyPortState(&dcb), 0);
  EXPECT_EQ(line0().rate, 2400u);
  d.ClosePort(0);
  EXPECT_EQ(d.ActiveSlot, 0);
  // Slot 0 is still the active one although it was just closed, so the call fails even with slot 1
  // open. SetPortSlot then makes slot 1 active, and the armed failure is used up by the first of
  // the two calls after it.
  EXPECT_EQ(d.ApplyPortState(&dcb), -1);
  plat.FailNth(Op::SetCommState, 1);
  d.SetPortSlot(1, other);
  EXPECT_EQ(d.ApplyPortState(&dcb), -1);
  EXPECT_EQ(d.ApplyPortState(&dcb), 0);
}

TEST_F(PortTest, DrainInputQuietLineAndTalkativePeer) {
  OpenPort(0);
  plat.Deliver(0, {1, 2, 3});
  double ms = TimeMs([&] { EXPECT_EQ(d.DrainInput(), 1); });
  EXPECT_NEAR(ms, 20.0, 1.0);
  EXPECT_TRUE(line0().rx.empty());

  // A byte every 10 ms for three seconds.
  plat.Deliver(0, Bytes(300, 0x55), plat.now_us + 10'000, 10'000);
  ms = TimeMs([&] { EXPECT_EQ(d.DrainInput(), 0); });
  // Gaps of 10 ms never reach the 20 ms of quiet that ends a drain, so it gives up after about one
  // second with 0, well before the 300 bytes run out.
  EXPECT_GT(ms, 1000.0);
  EXPECT_LT(ms, 1021.0);

  d.CurrentPort = -3;  // no port: the wait runs its 20 ms and reports quiet
  ms = TimeMs([&] { EXPECT_EQ(d.DrainInput(), 1); });
  EXPECT_NEAR(ms, 20.0, 1.0);
}

}  // namespace
}  // namespace tlv::sim
