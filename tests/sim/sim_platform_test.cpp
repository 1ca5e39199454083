// The simulated platform's own promises that the other tests lean on.
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

// Each test drives its own SimPlatform directly, with no driver in between, so that a broken
// promise shows up here and not as a puzzling driver failure. Covered are the counting of injected
// faults, bytes crossing a rate mismatch, and file and settings lookup.
TEST(SimPlatformTest, FaultsFailTheNthCallOnceOrForever) {
  SimPlatform p;
  const Handle h = p.OpenLine(0);
  uint8_t b = 0;
  uint32_t n = 0;
  p.FailNth(Op::ReadFile, 2, false, 77);
  // Counting starts at FailNth: read 1 succeeds, read 2 fails with 77, read 3 succeeds again.
  EXPECT_EQ(p.ReadFile(h, &b, 1, &n), 1);
  EXPECT_EQ(p.ReadFile(h, &b, 1, &n), 0);
  EXPECT_EQ(p.GetLastError(), 77u);
  EXPECT_EQ(p.ReadFile(h, &b, 1, &n), 1);
  p.FailNth(kAnyOp, 1, true);
  ComStat st{};
  uint32_t fl = 0;
  EXPECT_EQ(p.ClearCommError(h, &fl, &st), 0);
  EXPECT_EQ(p.WriteFile(h, &b, 1, &n), 0);
  EXPECT_EQ(p.ReadFile(h, &b, 1, &n), 0);
  (void)p.GetTickCount();  // the clock never fails
}

TEST(SimPlatformTest, BytesAtAnotherRateAreLost) {
  SimPlatform p;
  ScriptPeer peer(9600);
  p.Attach(0, &peer);
  const Handle h = p.OpenLine(0);
  Dcb dcb{};
  p.BuildCommDCB("COM1:9600,n,8,1", &dcb);
  dcb.BaudRate = 19200;
  p.SetCommState(h, &dcb);
  peer.Then({'A'});
  uint8_t b = 0xA5;
  uint32_t n = 0;
  p.WriteFile(h, &b, 1, &n);
  p.Advance(10'000);
  EXPECT_EQ(peer.Received(), Bytes{0xA5});
  ComStat st{};
  uint32_t fl = 0;
  p.ClearCommError(h, &fl, &st);
  // The peer did record 0xA5, so what was lost is its answer, sent at 9600 to a line set to 19200.
  EXPECT_EQ(st.cbInQue, 0u);
}

TEST(SimPlatformTest, FilesLiveUnderWindowsNames) {
  SimPlatform p;
  p.PutFile("TALVO.INI", "[Settings]\r\nCOMPort=COM2\r\n");
  EXPECT_TRUE(p.HasFile("C:\\WINDOWS\\TALVO.INI"));
  char buf[8];
  // Section and key match despite their case; 4 is the length of "COM2" without its terminator.
  EXPECT_EQ(p.GetPrivateProfileString("settings", "comport", "", buf, sizeof buf, "TALVO.INI"), 4u);
  EXPECT_STREQ(buf, "COM2");
  EXPECT_EQ(p.AppendToFile("C:\\TALVO\\x.log", "ab", 2), 1);
  EXPECT_EQ(p.AppendToFile("C:\\TALVO\\x.log", "c", 1), 1);
  EXPECT_EQ(p.FileText("C:\\TALVO\\x.log"), "abc");
}

}  // namespace
}  // namespace tlv::sim
