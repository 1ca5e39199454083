// Stray input around replies: read and logged when logging is on, left
// queued when it is off, and a drain that gives up on an endless sender.
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

constexpr const char* kLog = "C:\\TALVO\\TALVO.LOG";

class DrainTest : public DriverTest {
 protected:
  void SetUp() override { OpenPort(0); }
  void LogOn() { std::strcpy(d.LogFileName, kLog); }
};

TEST_F(DrainTest, StrayByteBehindAnAckIsLoggedWhenLoggingIsOn) {
  LogOn();
  plat.Deliver(0, {'A', 'x'});
  EXPECT_EQ(d.ExpectAck(), 1);
  EXPECT_EQ(plat.FileText(kLog), "A\r\nExtra chars(\r\nx)\r\n");  // receiving at load: no marker
  EXPECT_TRUE(line0().rx.empty());
  EXPECT_EQ(d.RunningSum, 'A');  // the stray byte reaches no checksum
}

TEST_F(DrainTest, WithLoggingOffTheStrayByteIsTheNextReply) {
  plat.Deliver(0, {'A', 'x'});
  EXPECT_EQ(d.ExpectAck(), 1);
  EXPECT_EQ(line0().rx.size(), 1u);
  EXPECT_EQ(d.ExpectAck(), 0);
  EXPECT_EQ(d.LastError, 208);
}

TEST_F(DrainTest, BeginCommandDrainsBeforeTheFrame) {
  LogOn();
  plat.Deliver(0, {'z'});
  d.BeginCommand(165);
  d.EndCommand();
  EXPECT_EQ(plat.FileText(kLog), "\r\nExtra chars(\r\nz)\r\n\r\n>>\xA5\xA5");
}

TEST_F(DrainTest, DrainEndsAfter200QuietMilliseconds) {
  LogOn();
  plat.Deliver(0, {'1', '2', '3'}, 0, 150'000);  // 150 ms apart
  const double ms = TimeMs([&] { d.DrainExtraChars(); });
  EXPECT_NEAR(ms, 300.0 + 200.0, 2.0);
  EXPECT_EQ(plat.FileText(kLog), "\r\nExtra chars(\r\n123)\r\n");
}

TEST_F(DrainTest, DrainGivesUpOnALineThatKeepsSending) {
  LogOn();
  plat.Deliver(0, Bytes(1000, 'k'), 0, 10'000);  // a byte every 10 ms for 10 s
  const double ms = TimeMs([&] { d.DrainExtraChars(); });
  EXPECT_NEAR(ms, 2000.0, 12.0);  // the cap of one drain: 2 s
  const std::string log = plat.FileText(kLog);
  EXPECT_NE(log.find("gave up"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 3), ")\r\n");
}

TEST_F(DrainTest, ErrorCodesAreLogged) {
  LogOn();
  d.SetErrorCode(215);
  d.SetErrorCode(0);
  d.SetErrorCode(7);
  EXPECT_EQ(plat.FileText(kLog), "Error=215\r\nError=7\r\n");
  EXPECT_EQ(d.LastError, 7);
}

TEST_F(DrainTest, RetransmissionIsLogged) {
  LogOn();
  d.HexLogOn = 1;
  plat.FailNth(Op::WriteFile, 1, false, 1117);
  d.BeginCommand(70);
  d.SendByte(1);
  EXPECT_EQ(d.EndCommand(), 1);
  const std::string log = plat.FileText(kLog);
  EXPECT_NE(log.find("\r\n>>46 01 47 WriteComm failed with error: 1117\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CommError: Error=0x00000000 InQue=0 OutQue=0 Mode=0x00000000\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Retransmitting: 46 01 47 ... succeded\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tlv::sim
