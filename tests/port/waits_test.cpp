// The platform's waits on the simulated line, and the driver's waiting
// loops on top of them: each wait lasts what it lasted as a busy poll, ends
// on the same event, and polls the port only a handful of times instead of
// spinning on it.
#include "sim/companion.h"
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

class SimWaits : public DriverTest {};

TEST_F(SimWaits, WaitReadableEndsOnTheFirstPendingByteOrAtItsTime) {
  struct Case {
    const char* name;
    int64_t byte_at_ms;  // -1: nothing arrives
    uint32_t wait_ms;
    int result;
    double took_ms;  // virtual time the wait took, within 0.2 ms
  };
  const Case cases[] = {
      {"a byte after 40 ms", 40, 3000, 1, 40},
      {"nothing: the whole time", -1, 250, 0, 250},
      {"a byte already there", 0, 500, 1, 0},
      {"a byte just too late", 300, 250, 0, 250},
      {"zero time", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Handle h = plat.OpenLine(0);
    if (c.byte_at_ms >= 0) plat.Deliver(0, {0x41}, plat.now_us + static_cast<uint64_t>(c.byte_at_ms) * 1000);
    plat.Pump();
    int r = -2;
    EXPECT_NEAR(TimeMs([&] { r = plat.WaitReadable(h, c.wait_ms); }), c.took_ms, 0.2);
    EXPECT_EQ(r, c.result);
    plat.line(0).scheduled.clear();
    plat.CloseHandle(h);
  }
}

TEST_F(SimWaits, WaitReadableFailsAtOnceOnAClosedOrUnpluggedLine) {
  const Handle h = plat.OpenLine(0);
  plat.Unplug(0);
  EXPECT_EQ(TimeMs([&] { EXPECT_EQ(plat.WaitReadable(h, 500), -1); }), 0);
  EXPECT_EQ(TimeMs([&] { EXPECT_EQ(plat.WaitReadable(0x7777, 500), -1); }), 0);
}

TEST_F(SimWaits, SleepMovesTheClockAndTheLine) {
  const Handle h = plat.OpenLine(0);
  plat.Deliver(0, {1, 2, 3}, plat.now_us + 10'000);
  EXPECT_EQ(TimeMs([&] { plat.Sleep(25); }), 25);
  ComStat st{};
  ASSERT_EQ(plat.ClearCommError(h, nullptr, &st), 1);
  EXPECT_EQ(st.cbInQue, 3u);  // the bytes arrived during the sleep
}

// Every waiting loop of the driver, silent line or a byte on the way: the
// virtual time each takes and how often it looked at the port meanwhile.
TEST_F(SimWaits, DriverWaitsKeepTheirTimesAndPollAHandfulOfTimes) {
  struct Case {
    const char* name;
    int64_t byte_at_ms;  // -1: nothing arrives
    int (*wait)(Driver&);
    double took_ms, tolerance_ms;
  };
  const Case cases[] = {
      {"WaitForInput, silent", -1, [](Driver& x) { return x.WaitForInput(3000); }, 3000, 1},
      {"WaitForInput, byte at 40 ms", 40, [](Driver& x) { return x.WaitForInput(3000); }, 40, 1},
      {"Delay, a byte arriving", 10, [](Driver& x) { x.Delay(2500); return 1; }, 2500, 1},
      {"ReceiveByte, silent", -1, [](Driver& x) { uint8_t b; return x.ReceiveByte(&b); }, 400, 1},
      {"ReceiveByte, byte at 150 ms", 150, [](Driver& x) { uint8_t b; return x.ReceiveByte(&b); }, 150, 1},
      {"DrainInput, quiet", -1, [](Driver& x) { return x.DrainInput(); }, 20, 1},
      {"DrainInput, a byte at 15 ms", 15, [](Driver& x) { return x.DrainInput(); }, 35, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPort();
    if (c.byte_at_ms >= 0) plat.Deliver(0, {0x41}, plat.now_us + static_cast<uint64_t>(c.byte_at_ms) * 1000);
    const uint64_t polls0 = plat.Calls(Op::ClearCommError) + plat.Calls(Op::ReadFile);
    EXPECT_NEAR(TimeMs([&] { (void)c.wait(d); }), c.took_ms, c.tolerance_ms);
    EXPECT_LE(plat.Calls(Op::ClearCommError) + plat.Calls(Op::ReadFile) - polls0, 8u) << "the wait spins";
    d.ClosePort(0);
    d.CurrentPort = -3;
  }
}

// The transmit check sleeps for the queue's wire time instead of polling
// it: 100 bytes at 9600 baud leave in about 104 ms.
TEST_F(SimWaits, TheTransmitCheckSleepsWhileTheQueueEmpties) {
  OpenPort(1);
  const std::vector<uint8_t> bytes(100, 0x55);
  ASSERT_EQ(d.WritePort(0, bytes.data(), 100), 100);
  const uint64_t polls0 = plat.Calls(Op::ClearCommError);
  EXPECT_NEAR(TimeMs([&] { EXPECT_EQ(d.WaitTransmitDone(), 1); }), 104.2, 1.5);
  EXPECT_LE(plat.Calls(Op::ClearCommError) - polls0, 4u);
}

// With no port open nothing can arrive: one sleep for the whole wait.
TEST_F(SimWaits, WithNoPortTheWaitSleepsItsWholeTime) {
  d.CurrentPort = -3;
  const uint64_t sleeps0 = plat.Calls(Op::Sleep);
  EXPECT_NEAR(TimeMs([&] { EXPECT_EQ(d.WaitForInput(700), 0); }), 700, 1);
  EXPECT_LE(plat.Calls(Op::Sleep) - sleeps0, 2u);
}

// The Win32s route: the platform cannot watch the companion's port, so the
// driver polls it through the thunk between sleeps of 1 ms, and a byte is
// seen within a millisecond of its arrival.
TEST_F(SimWaits, OnWin32sTheWaitsSleepInSlicesOfOneMillisecond) {
  Companion comp{plat};
  plat.version = 0x80000A03u;
  comp.Install();
  d.LibraryEntry(reinterpret_cast<ModuleHandle>(0x10000000), kProcessAttach, nullptr);
  ASSERT_EQ(d.Win32sMode, 1);
  ConfigureCom1(d);
  ASSERT_EQ(d.ApplyPortSettings(), 1) << int(d.LastError);
  struct Case {
    int64_t byte_at_ms;
    int result;
    double took_ms;
  };
  for (const Case c : {Case{-1, 0, 100}, Case{30, 1, 30}}) {
    SCOPED_TRACE(c.byte_at_ms);
    if (c.byte_at_ms >= 0) plat.Deliver(0, {0x41}, plat.now_us + static_cast<uint64_t>(c.byte_at_ms) * 1000);
    const uint64_t sleeps0 = plat.Calls(Op::Sleep), watched0 = plat.Calls(Op::WaitReadable);
    plat.longest_sleep_ms = 0;
    const double took = TimeMs([&] { EXPECT_EQ(d.WaitForInput(100), c.result); });
    EXPECT_GE(took, c.took_ms - 0.5);
    EXPECT_LE(took, c.took_ms + 1.5);
    EXPECT_EQ(plat.Calls(Op::WaitReadable), watched0);
    EXPECT_GT(plat.Calls(Op::Sleep), sleeps0);
    EXPECT_EQ(plat.longest_sleep_ms, 1u);
    EXPECT_EQ(d.DiscardInput(d.CurrentPort), 0);
  }
}

}  // namespace
}  // namespace tlv::sim
