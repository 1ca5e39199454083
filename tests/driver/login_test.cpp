// Login, logout and the login checks, with the self-test verdicts and the
// wait cursor.
#include <cstring>

#include "sim/link_box.h"
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

const Bytes kPing = {0xA5, 0xA5};
const Bytes kSelfTest = {0xA2, 0xA2};

class LoginTest : public DriverTest {
 protected:
  LinkBox box{1};
  void SetUp() override {
    ConfigureCom1(d, 1);
    plat.Attach(0, &box);
  }
};

TEST_F(LoginTest, BoxAtTheConfiguredRate) {
  d.LastError = 77;
  EXPECT_EQ(d.Login(5), 1);
  EXPECT_EQ(d.LastError, 0);
  EXPECT_EQ(d.LoginId, 5);
  EXPECT_EQ(d.AnyLoggedIn(), 1);
  EXPECT_EQ(d.ReplyTimeoutMs, 400);
  EXPECT_EQ(box.rate_commands, 0);
  // One ping, then the self-test query (its reopen finds the port in place).
  EXPECT_EQ(line0().writes, (std::vector<Bytes>{kPing, kSelfTest}));
  ASSERT_EQ(plat.switch_calls.size(), 2u);
  EXPECT_EQ(plat.switch_calls[0].final_flag, 1);
  EXPECT_EQ(plat.switch_calls[1].final_flag, 0);
  // The wait cursor is shown during the link establishment and the old one put back.
  EXPECT_EQ(plat.cursor_history, (std::vector<void*>{plat.kWaitCursor, plat.kArrowCursor}));
  EXPECT_EQ(plat.cursor, plat.kArrowCursor);
}

TEST_F(LoginTest, SelfTestVerdicts) {
  struct Case {
    const char* name;
    uint8_t bytes[3];
    int sent;
    bool refuse;
    int result;
    uint8_t error;
  } cases[] = {
      {"passed", {0, 0, 0}, 3, false, 1, 0},
      {"the known failure pattern", {0x08, 0x24, 0x80}, 3, false, 0, 218},
      {"another failure", {0x08, 0x24, 0x00}, 3, false, 0, 219},
      {"one bit", {0, 0, 0x01}, 3, false, 0, 219},
      {"refused query: bytes stay 0", {0, 0, 0}, 3, true, 1, 0},
      {"one byte, then silence", {0x05, 0, 0}, 1, false, 0, 219},
      {"bytes without checksum", {0x08, 0x24, 0x80}, 2, false, 0, 219},  // 0x08 0x24 0: not the pattern
  };
  for (const Case& c : cases) {
    SimPlatform p;
    Driver x(p);
    x.ConfigLoaded = 1;
    std::memcpy(x.PortName, "COM1", 5);
    x.SwitchOutput = '-';
    std::memcpy(x.SwitchMode, "NONE", 5);
    LinkBox b(0);
    std::memcpy(b.self_test, c.bytes, 3);
    b.self_test_sent = c.sent;
    b.refuse_self_test = c.refuse;
    p.Attach(0, &b);
    EXPECT_EQ(x.Login(3), c.result) << c.name;
    EXPECT_EQ(x.LastError, c.error) << c.name;
    // Refused or not, the login stands and the port stays open.
    EXPECT_EQ(x.LoginId, 3) << c.name;
    EXPECT_EQ(x.CurrentPort, 0) << c.name;
    EXPECT_EQ(x.ReplyTimeoutMs, 400) << c.name;
    p.Attach(0, nullptr);
  }
}

TEST_F(LoginTest, StrayInputAfterTheLinkIsDroppedBeforeTheSelfTest) {
  ScriptPeer peer;
  peer.Then({'A', 0x33, 0x33});  // the ping's answer, and noise behind it
  peer.Then({'D', 0x08, 0x24, 0x80, 0xF0});
  plat.Attach(0, &peer);
  EXPECT_EQ(d.Login(2), 0);
  EXPECT_EQ(d.LastError, 218);  // the self test was read from its own reply
  plat.Attach(0, nullptr);
}

TEST_F(LoginTest, FailedLinkLeavesTheLoginSetAndRestoresTheCursor) {
  plat.Attach(0, nullptr);  // nothing answers
  EXPECT_EQ(d.Login(9), 0);
  EXPECT_EQ(d.LastError, 200);
  EXPECT_EQ(d.AnyLoggedIn(), 1);
  EXPECT_EQ(d.ReplyTimeoutMs, 200);
  EXPECT_EQ(plat.cursor, plat.kArrowCursor);
  EXPECT_EQ(plat.cursor_history.size(), 2u);
  for (const Bytes& w : line0().writes) EXPECT_NE(w, kSelfTest);  // no self test
  EXPECT_EQ(d.Logout(), 1);
  EXPECT_EQ(d.AnyLoggedIn(), 0);
}

TEST_F(LoginTest, PortThatCannotBeOpened) {
  plat.NextOpen(kInvalidHandle, 2);
  EXPECT_EQ(d.Login(1), 0);
  EXPECT_EQ(d.LastError, 202);
  EXPECT_EQ(d.CurrentPort, -3);
  EXPECT_EQ(plat.cursor, plat.kArrowCursor);
}

TEST_F(LoginTest, LoginZeroEstablishesTheLinkButLogsNobodyIn) {
  d.LastError = 12;
  EXPECT_EQ(d.Login(0), 1);
  EXPECT_EQ(d.LastError, 0);
  EXPECT_EQ(d.AnyLoggedIn(), 0);
  EXPECT_EQ(line0().writes, (std::vector<Bytes>{kPing}));  // the self-test query never went out
  ClearWritten();
  EXPECT_EQ(d.SetHItoHighImp(), 0);
  EXPECT_EQ(d.LastError, 205);
  EXPECT_TRUE(Written().empty());
}

TEST_F(LoginTest, LoggedInComparesTheIdAndConfirmsThePort) {
  ASSERT_EQ(d.Login(5), 1);
  EXPECT_EQ(d.LoggedIn(7), 0);
  EXPECT_EQ(d.LastError, 205);
  d.LastError = 0;
  EXPECT_EQ(d.LoggedIn(5), 1);  // the port is in place
  plat.NextOpen(kInvalidHandle, 2);
  EXPECT_EQ(d.LoggedIn(5), 0);  // the result of the reopen
  EXPECT_EQ(d.LastError, 202);
  EXPECT_EQ(d.CurrentPort, -3);
  d.LoginId = 0;
  EXPECT_EQ(d.LoggedIn(0), 0);
  EXPECT_EQ(d.LastError, 205);
}

TEST_F(LoginTest, EnsureLoggedInDoesNotCompareIds) {
  EXPECT_EQ(d.EnsureLoggedIn(), 0);
  EXPECT_EQ(d.LastError, 205);
  EXPECT_EQ(plat.switch_calls.size(), 0u);
  ASSERT_EQ(d.Login(5), 1);
  const size_t calls = plat.switch_calls.size();
  EXPECT_EQ(d.EnsureLoggedIn(), 1);
  EXPECT_EQ(plat.switch_calls.size(), calls + 1);
}

TEST_F(LoginTest, LogoutClosesThePort) {
  ASSERT_EQ(d.Login(5), 1);
  const Handle h = d.PortHandles[0];
  EXPECT_EQ(d.Logout(), 1);
  EXPECT_EQ(d.LoginId, 0);
  EXPECT_EQ(d.CurrentPort, -3);
  EXPECT_EQ(d.PortHandles[0], kInvalidHandle);
  EXPECT_FALSE(line0().open);
  EXPECT_NE(h, kInvalidHandle);
  // Logout keeps the rate and time-out.
  EXPECT_EQ(d.BaudIndex, 1);
  EXPECT_EQ(d.ReplyTimeoutMs, 400);
  // A device command afterwards: 205 and nothing sent.
  ClearWritten();
  EXPECT_EQ(d.SystemReset(), 0);
  EXPECT_EQ(d.LastError, 205);
  EXPECT_TRUE(Written().empty());
  // Nobody logged in and no port open.
  EXPECT_EQ(d.Logout(), 1);
}

TEST_F(LoginTest, LogoutWhoseCloseFailsStores216AndFreesTheSlot) {
  ASSERT_EQ(d.Login(5), 1);
  plat.FailNth(Op::CloseHandle, 1);
  EXPECT_EQ(d.Logout(), 0);
  EXPECT_EQ(d.LastError, 216);
  EXPECT_EQ(d.CurrentPort, -3);
  EXPECT_EQ(d.PortHandles[0], kInvalidHandle);
  EXPECT_EQ(d.LoginId, 0);
}

TEST_F(LoginTest, ASecondLoginReplacesTheIdAndConfirmsTheOpenPort) {
  ASSERT_EQ(d.Login(5), 1);
  ClearWritten();
  EXPECT_EQ(d.Login(6), 1);
  EXPECT_EQ(d.LoginId, 6);
  // Reopen (in place), CheckLink, the final ping, the self test.
  EXPECT_EQ(line0().writes, (std::vector<Bytes>{kPing, kPing, kSelfTest}));
}

TEST_F(LoginTest, AnyLoggedInLoadsNothing) {
  SimPlatform p;
  Driver x(p);
  EXPECT_EQ(x.AnyLoggedIn(), 0);
  EXPECT_EQ(x.ConfigLoaded, 0);
  EXPECT_EQ(x.LastError, 0);
  EXPECT_EQ(p.Calls(kAnyOp), 0u);
}

}  // namespace
}  // namespace tlv::sim
