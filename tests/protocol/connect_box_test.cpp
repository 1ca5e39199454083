// Login and link establishment against the box emulator on the simulated
// line: the whole box, not a scripted peer.
#include "sim/box_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

class BoxLinkTest : public ::testing::Test {
 protected:
  // One simulated PC, driver and box, made anew for each case so that no rate or error carries
  // over. plat is declared before d because the driver is constructed on it.
  struct Rig {
    explicit Rig(const talvo_box::Options& o, int baud) : peer(o) {
      ConfigureCom1(d, baud);
      // The expected times below count 200 ms for an unanswered command, so they depend on this
      // value.
      d.ReplyTimeoutMs = 200;
      plat.Attach(0, &peer);
    }
    // Members are destroyed in reverse order, the peer first. Detaching it here keeps the platform
    // from holding a pointer to a box that is gone.
    ~Rig() { plat.Attach(0, nullptr); }
    // The clock is the simulated one, in microseconds, so the measured times do not depend on the
    // speed of the machine.
    double Ms(uint64_t t0) const { return static_cast<double>(plat.now_us - t0) / 1000.0; }
    SimPlatform plat;
    Driver d{plat};
    BoxPeer peer;
  };
};

// The ping is a command byte followed by its checksum; without data the two are equal, as in the
// query A2 A2 below.
const Bytes kPing = {0xA5, 0xA5};

TEST_F(BoxLinkTest, LoginAtTheConfiguredRate) {
  talvo_box::Options o;
  o.initial_rate = 9600;
  Rig r(o, 1);
  // A stale error code, to show that a successful login clears it.
  r.d.LastError = 33;
  EXPECT_EQ(r.d.Login(4), 1);
  EXPECT_EQ(r.d.LastError, 0);
  // Login(4) replaces the 200 ms set by the Rig.
  EXPECT_EQ(r.d.ReplyTimeoutMs, 400);
  EXPECT_EQ(r.peer.box.counters().rate_changes, 0u);
  ASSERT_EQ(r.plat.lines[0].writes.size(), 2u);
  EXPECT_EQ(r.plat.lines[0].writes[0], kPing);  // one ping, then the self-test query
  EXPECT_EQ(r.plat.lines[0].writes[1], (Bytes{0xA2, 0xA2}));
}

// Nonzero self-test bytes make the login fail. With the first two bytes the same, the third
// decides the code: 0x80 gives 218 and 0x00 gives 219.
TEST_F(BoxLinkTest, SelfTestVerdicts) {
  struct Case {
    uint8_t bytes[3];
    bool refuse;
    int result;
    uint8_t error;
  } cases[] = {
      {{0, 0, 0}, false, 1, 0},
      {{0x08, 0x24, 0x80}, false, 0, 218},
      {{0x08, 0x24, 0x00}, false, 0, 219},
      {{0x08, 0x24, 0x80}, true, 1, 0},  // the box refuses the query: the bytes stay 0
  };
  for (const Case& c : cases) {
    talvo_box::Options o;
    std::memcpy(o.self_test, c.bytes, 3);
    if (c.refuse) {
      // 162 is 0xA2, the self-test query, so the ping is still accepted and just the query is
      // refused.
      o.target_opcode = 162;
      o.refuse_code = 4;
    }
    Rig r(o, 0);
    EXPECT_EQ(r.d.Login(1), c.result) << int(c.bytes[2]) << " " << c.refuse;
    EXPECT_EQ(r.d.LastError, c.error) << int(c.bytes[2]) << " " << c.refuse;
  }
}

// Runs all 25 pairs of rates. Both ends must finish at the configured rate, and the elapsed time
// must match the sum of the steps, which reveals an additional retry or wait.
TEST_F(BoxLinkTest, EveryBoxRateToEveryConfiguredRate) {
  for (int box_rate = 0; box_rate < 5; ++box_rate) {
    for (int configured = 0; configured < 5; ++configured) {
      talvo_box::Options o;
      o.initial_rate = kRates[box_rate];
      Rig r(o, configured);
      const uint64_t t0 = r.plat.now_us;
      const std::string name = std::to_string(kRates[box_rate]) + " -> " + std::to_string(kRates[configured]);
      EXPECT_EQ(r.d.ConnectLink(), 1) << name;
      const double ms = r.Ms(t0);
      EXPECT_EQ(r.d.BaudIndex, configured) << name;
      EXPECT_EQ(r.plat.lines[0].rate, kRates[configured]) << name;
      EXPECT_EQ(r.peer.box.ListeningRate(), kRates[configured]) << name;
      // The time follows from the steps: an unanswered ping costs its bytes
      // and 200 ms, each drain 20 ms, the rate command 100 ms; no fallback.
      auto byte_ms = [](int index) { return 10000.0 / kRates[index]; };
      auto exchange = [&](int out, int in, int index) { return (out + in) * byte_ms(index); };
      double expected;
      if (box_rate == configured) {
        EXPECT_EQ(r.plat.lines[0].writes.size(), 1u) << name;
        expected = exchange(2, 1, configured);
      } else {
        EXPECT_EQ(r.peer.box.counters().rate_changes, 1u) << name;
        expected = 2 * byte_ms(configured) + 200;
        // The search goes from 1200 baud (index 4) upwards. A probe at a wrong rate costs two
        // drains and two time-outs, 2 * 20 + 2 * 200 = 440 ms, plus 12 bytes: 2 for the ping and
        // 10 for the ASCII command. A box at 1200 is found without any such probe.
        for (int i = 4; i > box_rate; --i) expected += 440 + 12 * byte_ms(i);
        // Drain, answered ping, rate command with its 100 ms wait, then three pings at the new
        // rate. For 4800 -> 19200 the total is about 201 + 540 + 490 + 139 = 1370 ms.
        expected += 20 + exchange(2, 1, box_rate) + exchange(3, 1, box_rate) + 100 + 3 * exchange(2, 1, configured);
      }
      EXPECT_NEAR(ms, expected, 5.0 + expected * 0.01) << name;
      if (std::getenv("TLV_PRINT_TIMES") != nullptr) std::printf("%s: %.1f ms\n", name.c_str(), ms);
    }
  }
}

TEST_F(BoxLinkTest, BoxThatCannotWorkAt19200EndsAt9600) {
  talvo_box::Options o;
  o.initial_rate = 1200;
  o.max_rate = 9600;
  Rig r(o, 0);
  const uint64_t t0 = r.plat.now_us;
  EXPECT_EQ(r.d.ConnectLink(), 1);
  // The driver's own setting moves from 19200 to 9600, so BaudIndex matches the rate in use.
  EXPECT_EQ(r.d.BaudIndex, 1);
  EXPECT_EQ(r.plat.lines[0].rate, 9600u);
  EXPECT_EQ(r.peer.box.ListeningRate(), 9600u);
  EXPECT_GT(r.Ms(t0), 5000.0);  // the two fallback waits
}

TEST_F(BoxLinkTest, BoxReachableOnlyThroughTheAsciiCommand) {
  talvo_box::Options o;
  o.initial_rate = 4800;
  o.start_locked = true;
  Rig r(o, 0);
  EXPECT_EQ(r.d.ConnectLink(), 1);
  EXPECT_GE(r.peer.box.counters().ascii_commands, 1u);
  EXPECT_EQ(r.d.BaudIndex, 0);
  EXPECT_EQ(r.plat.lines[0].rate, 19200u);
  // The two ping bytes come first, followed in the same write by the ASCII text from '@' to the
  // carriage return.
  const Bytes at = {0xA5, 0xA5, 0x40, 0x36, 0x35, 0x35, 0x30, 0x25, 0x31, 0x0D};
  bool sent = false;
  for (const Bytes& w : r.plat.lines[0].writes) sent = sent || w == at;
  EXPECT_TRUE(sent);
}

TEST_F(BoxLinkTest, BoxRefusingEveryPingWith52) {
  talvo_box::Options o;
  o.refuse_ping_code = 52;
  Rig r(o, 0);
  EXPECT_EQ(r.d.ConnectLink(), 0);
  EXPECT_EQ(r.d.LastError, 52);
  // A refusal is still an answer at this rate, so no other rate is commanded.
  EXPECT_EQ(r.peer.box.counters().rate_changes, 0u);
}

TEST_F(BoxLinkTest, SystemCommandsAgainstTheBox) {
  talvo_box::Options o;
  Rig r(o, 0);
  ASSERT_EQ(r.d.Login(1), 1);
  // version starts with other text, so the comparison below cannot pass unless the call fills it.
  char s1[21], s2[5], s3[5], s4[6], version[5] = "xxxx";
  EXPECT_EQ(r.d.GetSystemID(s1, s2, s3, s4, version), 1);
  EXPECT_STREQ(s1, o.system_id[0].c_str());
  EXPECT_STREQ(s2, o.system_id[1].c_str());
  EXPECT_STREQ(s3, o.system_id[2].c_str());
  EXPECT_STREQ(s4, o.system_id[3].c_str());
  EXPECT_STREQ(version, "2.25");
  EXPECT_EQ(r.d.SetTalvoUserID("AB"), 1);
  char id[7];
  EXPECT_EQ(r.d.GetTalvoUserID(id), 1);
  EXPECT_STREQ(id, "AB");
  EXPECT_EQ(r.d.SetInitialTimeout(1000), 1);
  // The driver's own limit is 2000 ms while the box is told 1000, so the PC waits longer than the
  // box.
  EXPECT_EQ(r.d.InitialTimeoutMs, 2000u);
  EXPECT_EQ(r.peer.box.InitialTimeout(), 1000);
  EXPECT_EQ(r.d.SetSelectedHI(5), 1);
  // The 5 arrives at the box as 1.
  EXPECT_EQ(r.peer.box.SelectedHi(), 1);
  int status = -1;
  EXPECT_EQ(r.d.GetSystemStatus(&status), 1);
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace tlv::sim
