// The diagnostic log: its elements, direct and hexadecimal writing, the
// delayed ring and its write-outs, and that it never changes a result.
#include <numeric>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

constexpr char kLog[] = "C:\\TALVO\\dx.log";
const std::string kBanner = "\r\nDebug Log to TALVO driver 2.25";

// A platform and driver of their own, for tables of cases: the log as the
// settings text gives it, COM1 open as after a login, a scripted box.
struct Rig {
  explicit Rig(const std::string& settings, bool open = true) {
    p.PutFile("TALVO.INI", "[Settings]\r\n" + settings);
    drv.LoadSettings();
    if (open) {
      drv.SetPortSlot(0, p.OpenLine(0));
      drv.CurrentPort = 0;
      drv.ReplyTimeoutMs = 400;
    }
    p.Attach(0, &box);
  }
  std::string Body() const {
    const std::string t = p.FileText(kLog);
    return t.rfind(kBanner, 0) == 0 ? t.substr(kBanner.size()) : "(no banner)" + t;
  }
  SimPlatform p;
  Driver drv{p};
  ScriptPeer box;
};

std::string LogSettings(int hex, int delayed) {
  return "DXLOG=" + std::string(kLog) + "\r\nHEXLOG=" + std::to_string(hex) + "\r\nDELAYEDLOG=" +
         std::to_string(delayed) + "\r\n";
}

class LogTest : public DriverTest {
 protected:
  // Loads settings that turn the log on, then opens COM1 as a login would.
  void Start(int hex, int delayed, bool open = true) {
    plat.PutFile("TALVO.INI", "[Settings]\r\n" + LogSettings(hex, delayed));
    d.LoadSettings();
    if (open) OpenPort(0);
    plat.Attach(0, &peer);
  }
  std::string Log() { return plat.FileText(kLog); }
  // What was logged after the banner.
  std::string Body() {
    const std::string t = Log();
    EXPECT_EQ(t.rfind(kBanner, 0), 0u) << "the log starts with the banner";
    return t.size() >= kBanner.size() ? t.substr(kBanner.size()) : t;
  }
  ScriptPeer peer;
};

TEST_F(LogTest, OffMeansNoFileNoBoxNoDrain) {
  plat.PutFile("TALVO.INI", "[Settings]\r\nDXLOG=\r\nHEXLOG=1\r\nDELAYEDLOG=1\r\n");
  d.LoadSettings();
  OpenPort(0);
  plat.Attach(0, &peer);
  plat.Deliver(0, {0x55});  // a stray byte, queued before the frame: never its reply, and not logged
  peer.Then({'A'});
  EXPECT_EQ(d.PingBox(), 1);
  d.SetErrorCode(215);
  d.FlushDelayedLog();
  EXPECT_EQ(d.Logout(), 1);
  d.LibraryEntry(nullptr, kProcessDetach, nullptr);
  EXPECT_EQ(plat.Calls(Op::AppendToFile), 0u);
  EXPECT_EQ(plat.Calls(Op::Allocate), 0u);
  EXPECT_TRUE(plat.message_boxes.empty());
}

TEST_F(LogTest, NoticeAndBannerOncePerProcess) {
  Start(0, 0, false);
  ASSERT_EQ(plat.message_boxes.size(), 1u);
  EXPECT_EQ(plat.message_boxes[0].first, "DXLOG enabled in TALVO.INI");
  EXPECT_EQ(plat.message_boxes[0].second, "WARNING");
  EXPECT_EQ(Log(), kBanner);
  d.LoadSettings();
  char name[13];
  d.GetLanguage(name);
  EXPECT_EQ(plat.message_boxes.size(), 1u);
  EXPECT_EQ(Log(), kBanner);
  // A second process writes its own banner to the same file.
  Driver other(plat);
  other.LoadSettings();
  EXPECT_EQ(Log(), kBanner + kBanner);
}

TEST_F(LogTest, PingAsFirstTraffic) {
  struct Case {
    int hex;
    std::string expected;
  } cases[] = {{1, "\r\n>>A5 A5 \r\n<<41 "}, {0, "\r\n>>\xA5\xA5\r\n<<A"}};
  for (const Case& c : cases) {
    Rig r(LogSettings(c.hex, 0));
    r.box.Then({'A'});
    EXPECT_EQ(r.drv.PingBox(), 1);
    EXPECT_EQ(r.Body(), c.expected) << c.hex;
  }
}

TEST_F(LogTest, ByteReceivedBeforeAnySentHasNoMarker) {
  Start(1, 0);
  plat.Deliver(0, {0x07});
  uint8_t b = 0;
  ASSERT_EQ(d.ReceiveByte(&b), 1);
  EXPECT_EQ(Body(), "07 ");
  EXPECT_EQ(d.LogDirection, 0);
}

TEST_F(LogTest, StrayBytesAreRawEvenInHex) {
  Start(1, 0);
  plat.Deliver(0, {0x01, 'x', 0xFF});  // waiting before the frame
  peer.Then({'A'});
  EXPECT_EQ(d.PingBox(), 1);
  EXPECT_EQ(Body(), "\r\nExtra chars(\r\n\x01x\xFF)\r\n\r\n>>A5 A5 \r\n<<41 ");

  // A byte right behind the acknowledgement is drained after it.
  size_t before = Body().size();
  plat.Deliver(0, {'A', 0x33}, plat.now_us + 5'000);
  EXPECT_EQ(d.PingBox(), 1);
  EXPECT_EQ(Body().substr(before), "\r\n>>A5 A5 \r\n<<41 \r\nExtra chars(\r\n3)\r\n");

  // One that comes after the drain's first look waits for the next frame.
  before = Body().size();
  peer.Then({'A', 0x44}, 200, 20'000);
  EXPECT_EQ(d.PingBox(), 1);
  plat.Advance(50'000);
  peer.Then({'A'});
  EXPECT_EQ(d.PingBox(), 1);
  EXPECT_EQ(Body().substr(before),
            "\r\n>>A5 A5 \r\n<<41 \r\nExtra chars(\r\nD)\r\n\r\n>>A5 A5 \r\n<<41 ");
  EXPECT_EQ(d.LogDirection, 0);
}

TEST_F(LogTest, RetransmissionLines) {
  struct Case {
    int hex;
    bool second_fails;
    std::string frame_part;
    std::string tail;
  } cases[] = {
      {0, false, "\r\n>>\xA5\xA5", "Retransmitting: A5 A5 ... succeded\r\n\r\n<<A"},
      {1, false, "\r\n>>A5 A5 ", "Retransmitting: A5 A5 ... succeded\r\n\r\n<<41 "},
      {0, true, "\r\n>>\xA5\xA5", "Retransmitting: A5 A5 ... failed with error: 31\r\nError=201\r\n"},
  };
  for (const Case& c : cases) {
    Rig r(LogSettings(c.hex, 0));
    r.p.FailNth(Op::WriteFile, 1, c.second_fails, kErrorGenFailure);
    r.box.Then({'A'});
    EXPECT_EQ(r.drv.PingBox(), c.second_fails ? 0 : 1);
    const std::string body = r.Body();
    const std::string head = c.frame_part + "WriteComm failed with error: 31\r\nCommError: Error=0x";
    EXPECT_EQ(body.substr(0, head.size()), head);
    const size_t commerror = body.find("CommError: ");
    const size_t eol = body.find("\r\n", commerror);
    EXPECT_NE(body.substr(commerror, eol - commerror).find(" InQue=0 OutQue=0 Mode=0x"), std::string::npos);
    EXPECT_EQ(body.substr(eol + 2), c.tail) << c.hex;
  }
}

TEST_F(LogTest, ErrorElement) {
  Start(0, 0);
  d.SetErrorCode(215);
  d.SetErrorCode(0);
  d.SetErrorCode(0x107);  // the low 8 bits: 7
  d.Link.PendingCode = 210;
  d.StorePendingDirect();  // a direct copy writes nothing
  EXPECT_EQ(d.LastError, 210);
  EXPECT_EQ(Body(), "Error=215\r\nError=7\r\n");
}

TEST_F(LogTest, FormattedLinesAreBounded) {
  Start(0, 0);
  d.LogFormat("WriteComm failed with error: %ld\r\n", 1450);
  d.LogFormat("... failed with error: %ld\r\n", 0xFFFFFFFFu);
  d.LogFormat("%s%n%*d", 5);
  d.LogFormat(std::string(200, 'w').c_str(), 1);
  EXPECT_EQ(Body(), "WriteComm failed with error: 1450\r\n... failed with error: -1\r\n%s%n%*d" + std::string(91, 'w'));
}

TEST_F(LogTest, DelayedLogWaitsForAnErrorCode) {
  Start(1, 1);
  peer.Then({'A'});
  EXPECT_EQ(d.PingBox(), 1);
  EXPECT_EQ(Log(), kBanner);  // nothing but the banner yet
  ASSERT_NE(d.LogRing, nullptr);
  d.SetErrorCode(215);
  EXPECT_EQ(Body(), "\r\n>>A5 A5 \r\n<<41 Error=215\r\n");
  EXPECT_EQ(d.LogRing, nullptr);
  EXPECT_EQ(plat.live_allocations, 0);
  d.SetErrorCode(0);
  d.FlushDelayedLog();  // empty: nothing more
  EXPECT_EQ(Body(), "\r\n>>A5 A5 \r\n<<41 Error=215\r\n");
}

TEST_F(LogTest, WriteOutsAtLogoutAndAtDetach) {
  for (uint32_t reason : {kThreadDetach, kProcessDetach}) {
    Rig r(LogSettings(0, 1), false);
    r.drv.LogText("before");
    EXPECT_EQ(r.drv.Logout(), 1);
    EXPECT_EQ(r.Body(), "before");
    r.drv.LogText(" after");
    r.drv.LibraryEntry(nullptr, kThreadAttach, nullptr);
    EXPECT_EQ(r.Body(), "before");
    r.drv.LibraryEntry(nullptr, reason, nullptr);
    EXPECT_EQ(r.Body(), "before after") << reason;
    EXPECT_EQ(r.p.live_allocations, 0);
  }
}

TEST_F(LogTest, RingKeepsTheLast32000BytesOldestFirst) {
  for (int count : {1, 31999, 32000, 32001, 32005, 64000, 70001}) {
    Rig r(LogSettings(0, 1), false);
    Driver& drv = r.drv;
    SimPlatform& p = r.p;
    std::string all;
    for (int i = 0; i < count; ++i) {
      const auto b = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
      drv.LogByte(b);
      all += static_cast<char>(b);
    }
    EXPECT_EQ(drv.LogRingWrapped, count > 32000 ? 1 : 0) << count;
    const uint64_t appends = p.Calls(Op::AppendToFile);
    drv.FlushDelayedLog();
    EXPECT_EQ(p.Calls(Op::AppendToFile), appends + 1) << "one write-out, one append";
    const std::string expected = all.size() > 32000 ? all.substr(all.size() - 32000) : all;
    EXPECT_TRUE(r.Body() == expected) << count;
    // The next byte starts a fresh ring.
    drv.LogByte('z');
    EXPECT_EQ(drv.LogRingPos, 1);
    EXPECT_EQ(drv.LogRingWrapped, 0);
  }
}

TEST_F(LogTest, FailedRingAllocationFallsBackToDirectWriting) {
  Start(0, 1);
  plat.FailNth(Op::Allocate, 1);
  d.LogText("abc");
  d.LogText("de");
  ASSERT_EQ(plat.message_boxes.size(), 2u);  // the notice, then this one
  EXPECT_EQ(plat.message_boxes[1].first, "No memory to log buffer");
  EXPECT_EQ(plat.message_boxes[1].second, "Error");
  EXPECT_EQ(d.DelayedLogOn, 0);
  EXPECT_EQ(Body(), "abcde");
  EXPECT_EQ(plat.Calls(Op::AppendToFile), 1u + 3u + 1u);  // banner; a, b, c one by one; then "de" at once
}

TEST_F(LogTest, ReloadThatEndsDelayedModeWritesTheRingFirst) {
  Start(0, 1, false);
  d.LogText("held");
  plat.PutFile("TALVO.INI", "[Settings]\r\nDXLOG=" + std::string(kLog) + "\r\nDELAYEDLOG=0\r\n");
  d.LoadSettings();
  EXPECT_EQ(Body(), "held");
  EXPECT_EQ(d.LogRing, nullptr);
  d.LogText("+direct");
  EXPECT_EQ(Body(), "held+direct");

  // The log switched off altogether: the ring goes to the file it was for.
  plat.PutFile("TALVO.INI", "[Settings]\r\nDXLOG=" + std::string(kLog) + "\r\nDELAYEDLOG=1\r\n");
  d.LoadSettings();
  d.LogText("+ring");
  plat.PutFile("TALVO.INI", "[Settings]\r\nDELAYEDLOG=1\r\n");
  d.LoadSettings();
  EXPECT_EQ(Body(), "held+direct+ring");
  EXPECT_EQ(plat.live_allocations, 0);

  // Delayed mode kept: the ring stays until its write-out.
  plat.PutFile("TALVO.INI", "[Settings]\r\nDXLOG=" + std::string(kLog) + "\r\nDELAYEDLOG=1\r\n");
  d.LoadSettings();
  d.LogText("+kept");
  d.LoadSettings();
  EXPECT_EQ(Body(), "held+direct+ring");
  d.FlushDelayedLog();
  EXPECT_EQ(Body(), "held+direct+ring+kept");
}

TEST_F(LogTest, LoggingNeverChangesAResult) {
  // The same exchanges with the log off, on, on with every file write
  // failing, and delayed with the ring's allocation failing.
  struct Outcome {
    int ping, refused;
    uint8_t code;
  };
  auto run = [](int mode) {
    Rig r(mode == 0 ? std::string() : LogSettings(1, mode == 3 ? 1 : 0));
    if (mode == 2) r.p.FailNth(Op::AppendToFile, 1, true);
    if (mode == 3) r.p.FailNth(Op::Allocate, 1, true);
    r.box.Then({'A'});
    r.box.Then({'N', 0x34, 0x82});
    Outcome o{};
    o.ping = r.drv.PingBox();
    o.refused = r.drv.PingBox();
    o.code = r.drv.GetLastTalvoError();
    return o;
  };
  const Outcome off = run(0);
  EXPECT_EQ(off.ping, 1);
  EXPECT_EQ(off.refused, 0);
  EXPECT_EQ(off.code, 52);
  for (int mode : {1, 2, 3}) {
    const Outcome o = run(mode);
    EXPECT_EQ(o.ping, off.ping) << mode;
    EXPECT_EQ(o.refused, off.refused) << mode;
    EXPECT_EQ(o.code, off.code) << mode;
  }
}

}  // namespace
}  // namespace tlv::sim
