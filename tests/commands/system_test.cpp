// The system, identity and firmware commands: the frame of every export,
// its reply handling, effects and waits.
#include <cstring>
#include <functional>
#include <string>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

Bytes WithSum(Bytes v) {
  uint8_t s = 0;
  for (uint8_t b : v) s = static_cast<uint8_t>(s + b);
  v.push_back(s);
  return v;
}

Bytes Page() {
  Bytes page(64);
  for (int i = 0; i < 64; ++i) page[i] = static_cast<uint8_t>(0xC0 + i * 3);
  return page;
}

class SystemTest : public DriverTest {
 protected:
  ScriptPeer peer;
  void SetUp() override {
    OpenPort(0);
    plat.Attach(0, &peer);
  }
  void TearDown() override { plat.Attach(0, nullptr); }
};

struct Outputs {
  int status = -7;
  unsigned char self_test[3] = {0xEE, 0xEE, 0xEE};
  char s1[21] = {}, s2[5] = {}, s3[5] = {}, s4[6] = {}, version[5] = {'x', 'x', 'x', 'x', 0};
  char id[7] = {};
};

struct Export {
  const char* name;
  std::function<int(Driver&, Outputs&)> call;
};

// 'D' and four texts that fill their 20, 4, 4 and 5 bytes.
Bytes IdReply() {
  Bytes b(34, 'x');
  b[0] = 'D';
  return b;
}

const Bytes& PageBytes() {
  static const Bytes page = Page();
  return page;
}

const Export kExports[] = {
    {"SetSelectedHI", [](Driver& x, Outputs&) { return x.SetSelectedHI(1); }},
    {"GetSystemStatus", [](Driver& x, Outputs& o) { return x.GetSystemStatus(&o.status); }},
    {"GetSelfTestStatus", [](Driver& x, Outputs& o) { return x.GetSelfTestStatus(o.self_test); }},
    {"DownLoadProgramPage", [](Driver& x, Outputs&) { return x.DownLoadProgramPage(1, 2, PageBytes().data()); }},
    {"SetHIInterfaceToDefault", [](Driver& x, Outputs&) { return x.SetHIInterfaceToDefault(); }},
    {"SetHItoHighImp", [](Driver& x, Outputs&) { return x.SetHItoHighImp(); }},
    {"SystemReset", [](Driver& x, Outputs&) { return x.SystemReset(); }},
    {"GetSystemID", [](Driver& x, Outputs& o) { return x.GetSystemID(o.s1, o.s2, o.s3, o.s4, o.version); }},
    {"GetTalvoUserID", [](Driver& x, Outputs& o) { return x.GetTalvoUserID(o.id); }},
    {"SetTalvoUserID", [](Driver& x, Outputs&) { return x.SetTalvoUserID("AB"); }},
    {"SetInitialTimeout", [](Driver& x, Outputs&) { return x.SetInitialTimeout(5); }},
};

TEST_F(SystemTest, NobodyLoggedInSendsNothing) {
  d.LoginId = 0;
  for (const Export& e : kExports) {
    Outputs o;
    d.LastError = 0;
    EXPECT_EQ(e.call(d, o), 0) << e.name;
    EXPECT_EQ(d.LastError, 205) << e.name;
    EXPECT_EQ(o.status, -7) << e.name;
    EXPECT_STREQ(o.version, "xxxx") << e.name;
  }
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(plat.switch_calls.empty());
}

TEST_F(SystemTest, FramesOfEveryExport) {
  Bytes page_frame = {0xA4, 0x01, 0x02, 0x03, 0x04};
  page_frame.insert(page_frame.end(), PageBytes().begin(), PageBytes().end());
  page_frame = WithSum(page_frame);
  ASSERT_EQ(page_frame.size(), 70u);
  struct Case {
    const char* name;
    std::function<int(Driver&, Outputs&)> call;
    Bytes reply;
    Bytes frame;
  } cases[] = {
      {"SetSelectedHI(0)", [](Driver& x, Outputs&) { return x.SetSelectedHI(0); }, {'A'}, {0x46, 0x00, 0x46}},
      {"SetSelectedHI(1)", [](Driver& x, Outputs&) { return x.SetSelectedHI(1); }, {'A'}, {0x46, 0x01, 0x47}},
      {"SetSelectedHI(2)", [](Driver& x, Outputs&) { return x.SetSelectedHI(2); }, {'A'}, {0x46, 0x01, 0x47}},
      {"SetSelectedHI(256)", [](Driver& x, Outputs&) { return x.SetSelectedHI(256); }, {'A'}, {0x46, 0x01, 0x47}},
      {"SetSelectedHI(-1)", [](Driver& x, Outputs&) { return x.SetSelectedHI(-1); }, {'A'}, {0x46, 0x01, 0x47}},
      {"GetSystemStatus", [](Driver& x, Outputs& o) { return x.GetSystemStatus(&o.status); },
       WithSum({'D', 0}), {0xA1, 0xA1}},
      {"GetSelfTestStatus", [](Driver& x, Outputs& o) { return x.GetSelfTestStatus(o.self_test); },
       WithSum({'D', 1, 2, 3}), {0xA2, 0xA2}},
      {"DownLoadProgramPage", [](Driver& x, Outputs&) { return x.DownLoadProgramPage(0x0102, 0x0304, PageBytes().data()); },
       {'A'}, page_frame},
      {"DownLoadProgramPage high bits", [](Driver& x, Outputs&) { return x.DownLoadProgramPage(0x7F0102, 0x10304, PageBytes().data()); },
       {'A'}, page_frame},
      {"SetHIInterfaceToDefault", [](Driver& x, Outputs&) { return x.SetHIInterfaceToDefault(); }, {'A'}, {0x40, 0x40}},
      {"SetHItoHighImp", [](Driver& x, Outputs&) { return x.SetHItoHighImp(); }, {'A'}, {0x41, 0x41}},
      {"SystemReset", [](Driver& x, Outputs&) { return x.SystemReset(); }, {'A'}, {0xA7, 0xA7}},
      {"GetSystemID", [](Driver& x, Outputs& o) { return x.GetSystemID(o.s1, o.s2, o.s3, o.s4, o.version); },
       WithSum(IdReply()), {0xA0, 0xA0}},
      {"GetTalvoUserID", [](Driver& x, Outputs& o) { return x.GetTalvoUserID(o.id); },
       WithSum({'D', 'A', 'B', 'C', 0, 0, 0}), {0xC2, 0xC2}},
      {"SetTalvoUserID(AB)", [](Driver& x, Outputs&) { return x.SetTalvoUserID("AB"); }, {'A'},
       WithSum({0xC3, 'A', 'B', 0, 0, 0, 0})},
      {"SetTalvoUserID(ABCDEFGH)", [](Driver& x, Outputs&) { return x.SetTalvoUserID("ABCDEFGH"); }, {'A'},
       WithSum({0xC3, 'A', 'B', 'C', 'D', 'E', 'F'})},
      {"SetTalvoUserID()", [](Driver& x, Outputs&) { return x.SetTalvoUserID(""); }, {'A'},
       {0xC3, 0, 0, 0, 0, 0, 0, 0xC3}},
      {"SetInitialTimeout(0x12345)", [](Driver& x, Outputs&) { return x.SetInitialTimeout(0x12345); }, {'A'},
       {0x6F, 0x23, 0x45, 0xD7}},
  };
  for (const Case& c : cases) {
    ClearWritten();
    peer.Then(c.reply);
    Outputs o;
    EXPECT_EQ(c.call(d, o), 1) << c.name;
    ASSERT_EQ(line0().writes.size(), 1u) << c.name;
    EXPECT_EQ(line0().writes[0], c.frame) << c.name;
    EXPECT_TRUE(line0().rx.empty()) << c.name << ": the whole reply is read";
  }
}

TEST_F(SystemTest, RefusalsAndWrongLettersEndEveryExport) {
  struct Reply {
    Bytes bytes;
    uint8_t error;
  } replies[] = {
      {{'N', 0x34, 0x82}, 52},
      {{'N', 0x34, 0x00}, 52},  // wrong checksum: still the box's code
      {{'B'}, 214},
  };
  for (const Export& e : kExports) {
    for (const Reply& r : replies) {
      peer.Then(r.bytes);
      Outputs o;
      d.InitialTimeoutMs = 1234;
      const double ms = TimeMs([&] { EXPECT_EQ(e.call(d, o), 0) << e.name; });
      EXPECT_EQ(d.LastError, r.error) << e.name;
      EXPECT_STREQ(o.version, "xxxx") << e.name;
      EXPECT_EQ(d.InitialTimeoutMs, 1234u) << e.name;
      EXPECT_LT(ms, 80.0) << e.name;  // no reset delay, no wait beyond the reply
      // A reply not read to its end ('B') lets the line settle for 200 ms
      // before the next frame; let that pass outside the measured call.
      plat.Advance(200'000);
      d.DiscardInput(0);
    }
    // An ack where data is expected, data where an ack is expected.
    const bool data = std::string(e.name).rfind("Get", 0) == 0;
    peer.Then(data ? Bytes{'A'} : Bytes{'D'});
    Outputs o;
    EXPECT_EQ(e.call(d, o), 0) << e.name;
    EXPECT_EQ(d.LastError, 214) << e.name;
    plat.Advance(200'000);  // the line's settling after a reply not read to its end
    d.DiscardInput(0);
  }
}

TEST_F(SystemTest, SystemStatusIsTheInverseOfTheFlag) {
  struct Case {
    Bytes reply;
    int result;
    int status;
    uint8_t error;
  } cases[] = {
      {WithSum({'D', 0}), 1, 1, 0},
      {WithSum({'D', 1}), 1, 0, 0},
      {WithSum({'D', 2}), 0, -7, 210},          // unchanged
      {{'D', 0, 0x00}, 0, 1, 215},              // the inverted flag is stored before the checksum
      {{'D'}, 0, -7, 200},
  };
  for (const Case& c : cases) {
    peer.Then(c.reply);
    Outputs o;
    d.LastError = 0;
    EXPECT_EQ(d.GetSystemStatus(&o.status), c.result);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(d.LastError, c.error);
    plat.Advance(100'000);
    d.DiscardInput(0);
  }
}

TEST_F(SystemTest, SelfTestBytesInTheOrderReceived) {
  peer.Then(WithSum({'D', 0x08, 0x24, 0x80}));
  Outputs o;
  EXPECT_EQ(d.GetSelfTestStatus(o.self_test), 1);
  EXPECT_EQ(Bytes(o.self_test, o.self_test + 3), (Bytes{0x08, 0x24, 0x80}));

  // Two bytes and silence: they stay, and the time-out code is stored.
  peer.Then({'D', 0x11, 0x22});
  Outputs p;
  EXPECT_EQ(d.GetSelfTestStatus(p.self_test), 0);
  EXPECT_EQ(Bytes(p.self_test, p.self_test + 3), (Bytes{0x11, 0x22, 0xEE}));
  EXPECT_EQ(d.LastError, 200);
}

TEST_F(SystemTest, InitialTimeoutDoublesTheLow16BitsOnlyWhenAcknowledged) {
  struct Case {
    int argument;
    Bytes reply;
    uint32_t expected;
  } cases[] = {
      {0x12345, {'A'}, 18058},
      {0xFFFF, {'A'}, 131070},
      {1000, {'A'}, 2000},
      {7, {'N', 9, 0x57}, 2000},  // refused: the previous value stays
      {0x10000, {'A'}, 0},
  };
  for (const Case& c : cases) {
    peer.Then(c.reply);
    d.SetInitialTimeout(c.argument);
    EXPECT_EQ(d.InitialTimeoutMs, c.expected) << c.argument;
  }
  // The interface default clears it, only when acknowledged.
  d.InitialTimeoutMs = 0;
  peer.Then({'A'});
  d.SetInitialTimeout(1000);
  peer.Then({'N', 9, 0x57});
  EXPECT_EQ(d.SetHIInterfaceToDefault(), 0);
  EXPECT_EQ(d.InitialTimeoutMs, 2000u);
  peer.Then({'A'});
  EXPECT_EQ(d.SetHIInterfaceToDefault(), 1);
  EXPECT_EQ(d.InitialTimeoutMs, 0u);
}

TEST_F(SystemTest, SystemResetReturnsOnlyAfter3000Ms) {
  peer.Then({'A'});
  const uint64_t states = plat.Calls(Op::SetCommState);
  double ms = TimeMs([&] { EXPECT_EQ(d.SystemReset(), 1); });
  EXPECT_GE(ms, 3000.0);
  EXPECT_LT(ms, 3010.0);
  // Nothing of the driver's own state changes.
  EXPECT_EQ(d.LoginId, 1);
  EXPECT_EQ(d.CurrentPort, 0);
  EXPECT_EQ(plat.Calls(Op::SetCommState), states);

  // Bytes arriving during the delay do not shorten it.
  peer.Then({'A', 'x', 'y'}, 200, 50'000);
  ms = TimeMs([&] { EXPECT_EQ(d.SystemReset(), 1); });
  EXPECT_GE(ms, 3000.0);

  peer.Then({'N', 9, 0x57});
  d.DiscardInput(0);
  ms = TimeMs([&] { EXPECT_EQ(d.SystemReset(), 0); });
  EXPECT_LT(ms, 10.0);
}

TEST_F(SystemTest, ProgramPageNeedsItsAcknowledgementWithinTheReplyTimeout) {
  peer.Then({'A'}, 300'000);
  EXPECT_EQ(d.DownLoadProgramPage(1, 2, PageBytes().data()), 1);
  peer.Then({'A'}, 450'000);  // later than the 400 ms per-byte time-out: no extra wait
  EXPECT_EQ(d.DownLoadProgramPage(1, 2, PageBytes().data()), 0);
  EXPECT_EQ(d.LastError, 200);
}

Bytes Text(const std::string& s, size_t n) {
  Bytes b(s.begin(), s.end());
  b.resize(n, 0);
  return b;
}

TEST_F(SystemTest, SystemIdTexts) {
  // Texts that fill their fields.
  Bytes reply = {'D'};
  for (const Bytes& t : {Text("ABCDEFGHIJKLMNOPQRST", 20), Text("1.25", 4), Text("WXYZ", 4), Text("12345", 5)})
    reply.insert(reply.end(), t.begin(), t.end());
  reply = WithSum(reply);
  ASSERT_EQ(reply.size(), 35u);
  peer.Then(reply);
  Outputs o;
  std::memset(o.s1, 0x7F, sizeof o.s1);
  EXPECT_EQ(d.GetSystemID(o.s1, o.s2, o.s3, o.s4, o.version), 1);
  EXPECT_STREQ(o.s1, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_STREQ(o.s2, "1.25");
  EXPECT_STREQ(o.s3, "WXYZ");
  EXPECT_STREQ(o.s4, "12345");
  EXPECT_STREQ(o.version, "2.25");
  EXPECT_TRUE(line0().rx.empty());

  // A short first text is still read in full, and the rest after it.
  reply = {'D'};
  for (const Bytes& t : {Text("abc", 20), Text("v1", 4), Text("ab", 4), Text("x", 5)})
    reply.insert(reply.end(), t.begin(), t.end());
  peer.Then(WithSum(reply));
  Outputs p;
  EXPECT_EQ(d.GetSystemID(p.s1, p.s2, p.s3, p.s4, p.version), 1);
  EXPECT_STREQ(p.s1, "abc");
  EXPECT_STREQ(p.s2, "v1");
  EXPECT_STREQ(p.s3, "ab");
  EXPECT_STREQ(p.s4, "x");

  // A wrong checksum: the texts stay, the version is not copied.
  reply.push_back(0);
  peer.Then(reply);
  Outputs q;
  EXPECT_EQ(d.GetSystemID(q.s1, q.s2, q.s3, q.s4, q.version), 0);
  EXPECT_EQ(d.LastError, 215);
  EXPECT_STREQ(q.s1, "abc");
  EXPECT_STREQ(q.s4, "x");
  EXPECT_STREQ(q.version, "xxxx");
}

TEST_F(SystemTest, SystemIdWaitsBeforeTheReplyAndEachOfItsFields) {
  // The box takes 850 ms for each part of its reply: longer than the
  // 400 ms per-byte time-out, within one 500 ms wait plus a time-out.
  const uint64_t t0 = plat.now_us;
  const uint64_t step = 850'000;
  plat.Deliver(0, {'D'}, t0 + step);
  Bytes fields[4] = {Text("S1", 20), Text("S2", 4), Text("S3", 4), Text("S4", 5)};
  uint8_t sum = 'D';
  for (int i = 0; i < 4; ++i) {
    plat.Deliver(0, fields[i], t0 + (i + 2) * step);
    for (uint8_t b : fields[i]) sum = static_cast<uint8_t>(sum + b);
  }
  plat.Deliver(0, {sum}, t0 + 6 * step);
  Outputs o;
  EXPECT_EQ(d.GetSystemID(o.s1, o.s2, o.s3, o.s4, o.version), 1);
  EXPECT_STREQ(o.s4, "S4");
  EXPECT_STREQ(o.version, "2.25");
  EXPECT_GE(plat.now_us - t0, 6 * step);
  EXPECT_LT(plat.now_us - t0, 6 * step + 10'000);

  // A box that answers at once is read at once: the waits end with the first byte.
  Bytes quick = {'D'};
  for (const Bytes& f : fields) quick.insert(quick.end(), f.begin(), f.end());
  peer.Then(WithSum(quick));
  const double ms = TimeMs([&] { EXPECT_EQ(d.GetSystemID(o.s1, o.s2, o.s3, o.s4, o.version), 1); });
  EXPECT_LT(ms, 30.0);
}

TEST_F(SystemTest, SystemIdTextThatTimesOutStoresItsCode) {
  peer.Then({'D', 'A', 'B'});
  Outputs o;
  const double ms = TimeMs([&] { EXPECT_EQ(d.GetSystemID(o.s1, o.s2, o.s3, o.s4, o.version), 0); });
  EXPECT_EQ(d.LastError, 200);
  EXPECT_STREQ(o.s1, "AB");
  EXPECT_STREQ(o.version, "xxxx");
  // The waits end with the bytes already there; the missing third byte costs one time-out.
  EXPECT_GE(ms, 400.0);
  EXPECT_LT(ms, 420.0);
}

TEST_F(SystemTest, UserIdTexts) {
  peer.Then(WithSum({'D', 'A', 'B', 'C', 0, 0, 0}));
  Outputs o;
  std::memset(o.id, 0x7F, sizeof o.id);
  EXPECT_EQ(d.GetTalvoUserID(o.id), 1);
  EXPECT_STREQ(o.id, "ABC");

  peer.Then(WithSum({'D', 'U', 'S', 'E', 'R', '0', '1'}));
  EXPECT_EQ(d.GetTalvoUserID(o.id), 1);
  EXPECT_STREQ(o.id, "USER01");  // six characters and the NUL in the seventh byte

  peer.Then({'D', 'Q', 'R'});
  Outputs p;
  EXPECT_EQ(d.GetTalvoUserID(p.id), 0);
  EXPECT_EQ(d.LastError, 200);
  EXPECT_STREQ(p.id, "QR");
}

// The identity readers copy a text's time-out code straight into LastError:
// no "Error=" line in the log.  The self-test reader stores it the usual way.
TEST_F(SystemTest, IdentityTimeoutsBypassTheErrorLogLine) {
  std::strcpy(d.LogFileName, "C:\\TALVO\\dx.log");
  struct Case {
    const char* name;
    std::function<int(Driver&, Outputs&)> call;
    bool logged;
  } cases[] = {
      {"GetTalvoUserID", [](Driver& x, Outputs& o) { return x.GetTalvoUserID(o.id); }, false},
      {"GetSystemID", [](Driver& x, Outputs& o) { return x.GetSystemID(o.s1, o.s2, o.s3, o.s4, o.version); },
       false},
      {"GetSelfTestStatus", [](Driver& x, Outputs& o) { return x.GetSelfTestStatus(o.self_test); }, true},
  };
  for (const Case& c : cases) {
    plat.RemoveFile("C:\\TALVO\\dx.log");
    peer.Then({'D', 'Q'});
    Outputs o;
    EXPECT_EQ(c.call(d, o), 0) << c.name;
    EXPECT_EQ(d.LastError, 200) << c.name;
    const std::string log = plat.FileText("C:\\TALVO\\dx.log");
    EXPECT_EQ(log.find("Error=200") != std::string::npos, c.logged) << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace tlv::sim
