// Link establishment: the rate command, probing a rate, the ASCII command,
// the rate search with its fallbacks, and ConnectLink's order of steps and
// times on the virtual clock.
#include <cstring>
#include <string>

#include "sim/link_box.h"
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

const Bytes kPing = {0xA5, 0xA5};
const Bytes kAtProbe = {0xA5, 0xA5, 0x40, 0x36, 0x35, 0x35, 0x30, 0x25, 0x31, 0x0D};
Bytes RateCommand(int index) { return {0xA6, static_cast<uint8_t>(index), static_cast<uint8_t>(0xA6 + index)}; }

class ConnectTest : public DriverTest {
 protected:
  // Settings for COM1 without a switch; no port open; the time-out the
  // callers use while the link is established.
  void Configure(int baud) {
    ConfigureCom1(d, baud);
    d.ReplyTimeoutMs = 200;
  }
  // The writes of the PC with the rate each went out at.
  std::vector<std::pair<Bytes, uint32_t>> Writes() {
    std::vector<std::pair<Bytes, uint32_t>> w;
    for (size_t i = 0; i < line0().writes.size(); ++i) w.push_back({line0().writes[i], line0().write_rates[i]});
    return w;
  }
};

// ----------------------------------------------------------------- steps

TEST_F(ConnectTest, RateCommandWaits100MsAndDropsWhatArrivedMeanwhile) {
  OpenPort(2);
  d.ReplyTimeoutMs = 200;
  ScriptPeer peer;
  peer.Then({'A'});
  plat.Attach(0, &peer);
  double ms = TimeMs([&] {
    // Noise that comes in during the wait.
    plat.Deliver(0, {0x11, 0x22}, plat.now_us + 30'000);
    EXPECT_EQ(d.SendBaudCommand(1), 1);
  });
  EXPECT_EQ(Written(), RateCommand(1));
  EXPECT_GE(ms, 100.0);
  EXPECT_LT(ms, 100.0 + 12.0);  // 3 bytes out and 'A' back at 4800 baud, plus the wait
  EXPECT_TRUE(line0().rx.empty());
  EXPECT_EQ(line0().rate, 4800u);  // the command itself leaves the PC side alone

  // A refused command: no wait, no change.
  peer.Then({'N', 0x10, 0x5E});
  ms = TimeMs([&] { EXPECT_EQ(d.SendBaudCommand(9), 0); });
  EXPECT_EQ(d.LastError, 0x10);
  EXPECT_LT(ms, 20.0);
}

TEST_F(ConnectTest, ChangeBaudMovesThePcOnlyAfterTheAcknowledgement) {
  OpenPort(0);
  d.ReplyTimeoutMs = 200;
  LinkBox box(0);
  plat.Attach(0, &box);
  EXPECT_EQ(d.ChangeBaud(3), 1);
  EXPECT_EQ(line0().rate, 2400u);
  EXPECT_EQ(box.RateNow(plat.now_us), 3);
  EXPECT_EQ(Writes(), (std::vector<std::pair<Bytes, uint32_t>>{{RateCommand(3), 19200}, {kPing, 2400}}));

  // Box refuses the command: the PC stays where it was.
  ScriptPeer refuse;
  refuse.Then({'N', 0x10, 0x5E});
  plat.Attach(0, &refuse);
  EXPECT_EQ(d.ChangeBaud(1), 0);
  EXPECT_EQ(line0().rate, 2400u);

  // Acknowledged but silent afterwards: the PC is at the new rate.
  ScriptPeer deaf;
  deaf.Then({'A'});
  plat.Attach(0, &deaf);
  EXPECT_EQ(d.ChangeBaud(4), 0);
  EXPECT_EQ(d.LastError, 200);
  EXPECT_EQ(line0().rate, 1200u);
  plat.Attach(0, nullptr);

  // The PC side refuses the rate: 203.
  OpenPort(0);
  ScriptPeer ok;
  ok.Then({'A'});
  plat.Attach(0, &ok);
  plat.FailNth(Op::SetCommState, 1);
  EXPECT_EQ(d.ChangeBaud(2), 0);
  EXPECT_EQ(d.LastError, 203);
  plat.Attach(0, nullptr);
}

TEST_F(ConnectTest, ProbeSendsTheAsciiCommandBehindTheSilentPing) {
  OpenPort(0);
  d.ReplyTimeoutMs = 200;
  ScriptPeer peer;
  peer.Silent();              // the ping
  peer.Then({'@', 'A', '\r'});  // the ASCII command
  peer.Then({'A'});           // the ping that confirms
  plat.Attach(0, &peer);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ProbeBaud(4), 1); });
  EXPECT_EQ(Writes(), (std::vector<std::pair<Bytes, uint32_t>>{{kPing, 1200}, {kAtProbe, 1200}, {kPing, 1200}}));
  // Drain (20) + silent ping (200) + drain (20) + the exchanges at 1200 baud.
  EXPECT_GE(ms, 240.0);
  EXPECT_LT(ms, 240.0 + 2 * 8.4 + 10 * 8.4 + 3 * 8.4 + 2 * 8.4 + 8.4 + 15.0);
}

TEST_F(ConnectTest, ProbePingsTwiceUnlessTheFirstPingGotNoAnswerAtAll) {
  struct Case {
    const char* name;
    std::vector<Bytes> answers;
    int result;
    std::vector<Bytes> writes;
    uint8_t error;
  } cases[] = {
      {"answered", {{'A'}}, 1, {kPing}, 0},
      {"refused with 52", {{'N', 52, 0x82}}, 1, {kPing}, 52},
      // Success leaves LastError as the failed steps before it left it.
      {"refused, then answered", {{'N', 5, 0x53}, {'A'}}, 1, {kPing, kPing}, 5},
      {"wrong letter twice, ASCII acknowledged, answered",
       {{'B'}, {'B'}, {'@', 'A', '\r'}, {'A'}}, 1, {kPing, kPing, kAtProbe, kPing}, 214},
      {"silent: no second ping", {{}, {'@', 'A', '\r'}, {'A'}}, 1, {kPing, kAtProbe, kPing}, 200},
      {"silent, ASCII refused", {{}, {'@', 'N', '%', '3', '7', '\r'}}, 0, {kPing, kAtProbe}, 37},
      {"silent, ASCII acknowledged, ping refused", {{}, {'@', 'A', '\r'}, {'N', 9, 0x57}}, 0,
       {kPing, kAtProbe, kPing}, 9},
  };
  for (const Case& c : cases) {
    SimPlatform p;
    Driver x(p);
    x.ReplyTimeoutMs = 200;
    x.SetPortSlot(0, p.OpenLine(0));
    x.CurrentPort = 0;
    ScriptPeer peer;
    for (const Bytes& a : c.answers) peer.Then(a);
    p.Attach(0, &peer);
    EXPECT_EQ(x.ProbeBaud(2), c.result) << c.name;
    EXPECT_EQ(p.lines[0].writes, c.writes) << c.name;
    EXPECT_EQ(x.LastError, c.error) << c.name;
    EXPECT_EQ(p.lines[0].rate, 4800u) << c.name;
    p.Attach(0, nullptr);
  }
}

TEST_F(ConnectTest, AsciiRepliesAndTheirCodes) {
  struct Case {
    Bytes reply;
    int result;
    uint8_t error;
  } cases[] = {
      {{'@', 'A', '\r'}, 1, 0},
      {{'@', 'N', '%', '0', '\r'}, 0, 99},       // a refusal never reads as "no error"
      {{'@', 'N', '%', '\r'}, 0, 99},            // an empty number is 0
      {{'@', 'N', '%', '3', '7', '\r'}, 0, 37},
      {{'@', 'N', '%', '0', '3', '7', '%'}, 0, 37},
      {{'@', 'N', '%', '3', '0', '0', '\r'}, 0, 210},
      {{'@', 'N', '%', '3', 'a'}, 0, 207},
      {{'@', 'N', '%', '3'}, 0, 200},            // the number never ends
      {{'@', 'B', '\r'}, 0, 214},
      {{'@', 'D', '%'}, 0, 214},
      {{'@', 'A', 'x'}, 0, 208},
      {{'@', 'N', '\r'}, 0, 208},
      {{'@', 'X'}, 0, 208},
      {{'A'}, 0, 208},
      {{}, 0, 200},
  };
  for (const Case& c : cases) {
    SimPlatform p;
    Driver x(p);
    x.ReplyTimeoutMs = 200;
    x.SetPortSlot(0, p.OpenLine(0));
    x.CurrentPort = 0;
    ScriptPeer peer;
    peer.Silent();
    peer.Then(c.reply);
    p.Attach(0, &peer);
    x.BeginCommand(165);
    x.EndCommand();
    EXPECT_EQ(x.SendAtCommand(), c.result) << std::string(c.reply.begin(), c.reply.end());
    EXPECT_EQ(x.LastError, c.error) << std::string(c.reply.begin(), c.reply.end());
    ASSERT_EQ(p.lines[0].writes.size(), 2u);
    EXPECT_EQ(p.lines[0].writes[1], kAtProbe);
    p.Attach(0, nullptr);
  }
}

TEST_F(ConnectTest, AsciiCommandThatCannotBeWrittenStoresTheLineCode) {
  OpenPort(0);
  d.BeginCommand(165);
  d.EndCommand();
  plat.FailNth(Op::WriteFile, 1, true);
  EXPECT_EQ(d.SendAtCommand(), 0);
  EXPECT_EQ(d.LastError, 201);
}

// ----------------------------------------------------------------- ConnectLink

TEST_F(ConnectTest, BoxAtTheConfiguredRateGetsOnePingAndNoRateCommand) {
  Configure(2);
  LinkBox box(2);
  plat.Attach(0, &box);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ConnectLink(), 1); });
  EXPECT_EQ(Writes(), (std::vector<std::pair<Bytes, uint32_t>>{{kPing, 4800}}));
  EXPECT_EQ(box.rate_commands, 0);
  EXPECT_LT(ms, 10.0);
  EXPECT_EQ(d.CurrentPort, 0);
}

TEST_F(ConnectTest, BoxAt1200WithConfigured19200) {
  Configure(0);
  LinkBox box(4);
  plat.Attach(0, &box);
  EXPECT_EQ(d.ConnectLink(), 1);
  // First ping unanswered (200: no second ping); the search finds the box
  // at once at 1200, commands 19200, and the link is confirmed twice.
  EXPECT_EQ(Writes(), (std::vector<std::pair<Bytes, uint32_t>>{{kPing, 19200},
                                                             {kPing, 1200},
                                                             {RateCommand(0), 1200},
                                                             {kPing, 19200},
                                                             {kPing, 19200},
                                                             {kPing, 19200}}));
  EXPECT_EQ(d.BaudIndex, 0);
  EXPECT_EQ(line0().rate, 19200u);
}

// Every box rate against every configured rate.  Times follow from the
// steps: an unanswered ping costs its bytes and 200 ms, a drain 20 ms, a
// rate command 100 ms.
TEST_F(ConnectTest, EveryBoxRateToEveryConfiguredRate) {
  auto byte_ms = [](int index) { return 10000.0 / kRates[index]; };
  auto exchange = [&](int out, int in, int index) { return (out + in) * byte_ms(index) + 0.5; };
  for (int box_rate = 0; box_rate < 5; ++box_rate) {
    for (int configured = 0; configured < 5; ++configured) {
      SimPlatform p;
      Driver x(p);
      x.ConfigLoaded = 1;
      std::memcpy(x.PortName, "COM1", 5);
      x.SwitchOutput = '-';
      std::memcpy(x.SwitchMode, "NONE", 5);
      x.BaudIndex = static_cast<uint8_t>(configured);
      x.ReplyTimeoutMs = 200;
      LinkBox box(box_rate);
      p.Attach(0, &box);
      const uint64_t t0 = p.now_us;
      const std::string name = "box " + std::to_string(box_rate) + " configured " + std::to_string(configured);
      EXPECT_EQ(x.ConnectLink(), 1) << name;
      const double ms = static_cast<double>(p.now_us - t0) / 1000.0;
      EXPECT_EQ(x.BaudIndex, configured) << name;
      EXPECT_EQ(p.lines[0].rate, kRates[configured]) << name;
      EXPECT_EQ(box.RateNow(p.now_us), configured) << name;

      double expected;
      if (box_rate == configured) {
        expected = exchange(2, 1, configured);
        EXPECT_EQ(box.rate_commands, 0) << name;
      } else {
        expected = 2 * byte_ms(configured) + 200;  // the first ping
        for (int i = 4; i > box_rate; --i)          // probes where the box is not
          expected += 20 + 2 * byte_ms(i) + 200 + 20 + 10 * byte_ms(i) + 200;
        expected += 20 + exchange(2, 1, box_rate);                        // found
        expected += exchange(3, 1, box_rate) + 100 + exchange(2, 1, configured);  // rate command, ping
        expected += 2 * exchange(2, 1, configured);                       // confirmed twice
        EXPECT_EQ(box.rate_commands, 1) << name;
      }
      EXPECT_NEAR(ms, expected, 3.0 + expected * 0.01) << name;
      p.Attach(0, nullptr);
    }
  }
}

TEST_F(ConnectTest, BoxThatCannotWorkAt19200EndsAt9600) {
  Configure(0);
  LinkBox box(4);
  box.fastest_ok = 1;
  plat.Attach(0, &box);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ConnectLink(), 1); });
  EXPECT_EQ(d.BaudIndex, 1);
  EXPECT_EQ(line0().rate, 9600u);
  EXPECT_EQ(box.RateNow(plat.now_us), 1);
  // 166 to 19200 (fails), 1200 .. 9600, 19200 (fails), then 9600 directly.
  EXPECT_EQ(box.rate_commands, 1 + 5 + 1);
  EXPECT_GT(ms, 5000.0);  // the two 2500 ms waits
  EXPECT_LT(ms, 7500.0);
  // After each wait the box is probed at 1200 baud.
  const auto w = Writes();
  int rate_commands = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].first.size() == 3 && w[i].first[0] == 0xA6) ++rate_commands;
  }
  EXPECT_EQ(rate_commands, 7);
  EXPECT_EQ(w.back(), (std::pair<Bytes, uint32_t>{kPing, 9600}));
}

TEST_F(ConnectTest, AllStepsUpSucceedButTheConfirmingChangeFails) {
  Configure(0);
  LinkBox box(4);
  box.failing_changes = {1, 7};  // the first 19200 and the confirming one
  plat.Attach(0, &box);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ConnectLink(), 1); });
  EXPECT_EQ(d.BaudIndex, 0);
  EXPECT_EQ(line0().rate, 19200u);
  EXPECT_EQ(box.rate_commands, 8);
  EXPECT_GT(ms, 5000.0);
  // The last rate command went out at 1200 baud, straight to 19200.
  const auto w = Writes();
  size_t last = 0;
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i].first.size() == 3 && w[i].first[0] == 0xA6) last = i;
  EXPECT_EQ(w[last], (std::pair<Bytes, uint32_t>{RateCommand(0), 1200}));
}

TEST_F(ConnectTest, AllStepsUpSucceedingSettlesOnTheFastestRate) {
  Configure(2);  // 4800 configured, but its first change fails
  LinkBox box(4);
  box.failing_changes = {1};
  plat.Attach(0, &box);
  EXPECT_EQ(d.ConnectLink(), 1);
  EXPECT_EQ(d.BaudIndex, 0);
  EXPECT_EQ(line0().rate, 19200u);
  EXPECT_EQ(box.RateNow(plat.now_us), 0);
  EXPECT_EQ(box.rate_commands, 1 + 5 + 1);
}

TEST_F(ConnectTest, BoxThatStaysUnreachableAfterAFailedChangeEndsTheSearch) {
  Configure(0);
  LinkBox box(4);
  box.fastest_ok = 1;
  box.recover_us = 60'000'000;  // not back at 1200 after 2500 ms
  plat.Attach(0, &box);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ConnectLink(), 0); });
  EXPECT_EQ(box.rate_commands, 1);
  EXPECT_EQ(d.LastError, 200);
  EXPECT_GT(ms, 2500.0);
  EXPECT_LT(ms, 4000.0);
}

TEST_F(ConnectTest, BoxReachableOnlyThroughTheAsciiCommand) {
  Configure(0);
  LinkBox box(2);
  box.frames = false;
  plat.Attach(0, &box);
  EXPECT_EQ(d.ConnectLink(), 1);
  EXPECT_EQ(box.at_commands, 1);
  EXPECT_EQ(d.BaudIndex, 0);
  EXPECT_EQ(line0().rate, 19200u);
  // The ASCII command went out at 1200, 2400 (unheard) and 4800 (taken).
  std::vector<uint32_t> at_rates;
  for (const auto& w : Writes())
    if (w.first == kAtProbe) at_rates.push_back(w.second);
  EXPECT_EQ(at_rates, (std::vector<uint32_t>{1200, 2400, 4800}));
}

TEST_F(ConnectTest, BoxRefusingEveryPingWith52Fails) {
  Configure(0);
  LinkBox box(0);
  box.ping_refusal = 52;
  plat.Attach(0, &box);
  EXPECT_EQ(d.ConnectLink(), 0);
  EXPECT_EQ(d.LastError, 52);
  // Ping, second ping, CheckLink's ping, the final ping; no search.
  EXPECT_EQ(line0().writes, (std::vector<Bytes>{kPing, kPing, kPing, kPing}));
  EXPECT_EQ(box.rate_commands, 0);
}

TEST_F(ConnectTest, PortThatDoesNotSendEndsAtOnceWith228) {
  Configure(4);
  // The transmitter is busy with earlier output for longer than a second.
  const Handle h = plat.OpenLine(0);
  Dcb slow{};
  slow.BaudRate = 1200;
  plat.SetCommState(h, &slow);
  const std::vector<uint8_t> backlog(200, 0x55);
  uint32_t put = 0;
  plat.WriteFile(h, backlog.data(), static_cast<uint32_t>(backlog.size()), &put);
  ClearWritten();
  const double ms = TimeMs([&] { EXPECT_EQ(d.ConnectLink(), 0); });
  EXPECT_EQ(d.LastError, 228);
  EXPECT_EQ(line0().writes, (std::vector<Bytes>{kPing}));
  EXPECT_GT(ms, 1000.0);
  EXPECT_LT(ms, 1010.0);
}

TEST_F(ConnectTest, OpenFailureEndsTheLinkEstablishment) {
  Configure(0);
  plat.NextOpen(kInvalidHandle, 0x20000005u);
  EXPECT_EQ(d.ConnectLink(), 0);
  EXPECT_EQ(d.LastError, 203);
  EXPECT_TRUE(line0().writes.empty());
}

TEST_F(ConnectTest, NoBoxAtAnyRate) {
  Configure(0);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ConnectLink(), 0); });
  EXPECT_EQ(d.LastError, 200);
  EXPECT_EQ(d.BaudIndex, 0);
  // The first ping, then a ping and the ASCII command at each rate, slowest first.
  std::vector<std::pair<Bytes, uint32_t>> expected_writes = {{kPing, 19200}};
  double expected = 2 * 10000.0 / 19200 + 200;
  for (int i = 4; i >= 0; --i) {
    expected_writes.push_back({kPing, kRates[i]});
    expected_writes.push_back({kAtProbe, kRates[i]});
    expected += 20 + 200 + 20 + 200 + 12 * 10000.0 / kRates[i];
  }
  EXPECT_EQ(Writes(), expected_writes);
  EXPECT_NEAR(ms, expected, 3.0 + expected * 0.01);
}

TEST_F(ConnectTest, WithAPortOpenTheLinkIsConfirmedThenPinged) {
  OpenPort(1);
  d.ReplyTimeoutMs = 200;
  LinkBox box(1);
  plat.Attach(0, &box);
  EXPECT_EQ(d.ConnectLink(), 1);
  ASSERT_EQ(plat.switch_calls.size(), 1u);  // the reopen: port in place
  EXPECT_EQ(plat.switch_calls[0].final_flag, 0);
  EXPECT_EQ(line0().writes, (std::vector<Bytes>{kPing, kPing}));
}

TEST_F(ConnectTest, WithAPortOpenAndNoAnswerTheLinkStartsOverOnAFreshPort) {
  OpenPort(0);
  d.ReplyTimeoutMs = 200;
  LinkBox box(3);  // at 2400: the pings at 19200 go unheard
  plat.Attach(0, &box);
  const Handle before = d.PortHandles[0];
  EXPECT_EQ(d.ConnectLink(), 1);
  // Reopen (in place), then a fresh open with the final flag 1.
  ASSERT_EQ(plat.switch_calls.size(), 2u);
  EXPECT_EQ(plat.switch_calls[0].final_flag, 0);
  EXPECT_EQ(plat.switch_calls[1].final_flag, 1);
  EXPECT_NE(d.PortHandles[0], before);
  EXPECT_EQ(d.CurrentPort, 0);
  EXPECT_EQ(d.BaudIndex, 0);
  EXPECT_EQ(line0().rate, 19200u);
  EXPECT_EQ(box.RateNow(plat.now_us), 0);
}

}  // namespace
}  // namespace tlv::sim
