// Opening the port through the switch libraries, its line settings, the
// confirmation before every device command, the ping, and port locking.
#include <cstdio>
#include <cstring>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

// The tests run the driver against a simulated platform that records each switch-library call,
// line setting and written byte, and whose opens and calls can be made to fail. ApplyPortSettings
// opens the port named in the settings, places its handle in the slot one below the port number,
// and sets the line; ReopenPort then confirms that port, falling back to a fresh open for certain
// failure codes. Tests that loop over cases build their own platform and driver, so no slot, error
// code or queued failure carries over from one case to the next.
class OpenTest : public DriverTest {
 protected:
  // Settings in memory as the settings file would leave them; no port open.
  void Configure(const char* port = "COM1", char output = '-', const char* mode = "NONE", int baud = 0) {
    d.ConfigLoaded = 1;
    // Five bytes are four characters and the terminator, so port must be a one-digit name such as
    // "COM3"; "COM10" would lose its terminator.
    std::memcpy(d.PortName, port, 5);
    d.SwitchOutput = output;
    std::snprintf(d.SwitchMode, sizeof d.SwitchMode, "%s", mode);
    d.BaudIndex = static_cast<uint8_t>(baud);
  }
  // The switch library's next open fails with `code`.
  void FailOpen(uint32_t code) { plat.NextOpen(kInvalidHandle, code); }
};

// The arguments that do not depend on switch mode, port or output. Read as CreateFile arguments
// they ask for reading and writing, without sharing, on an existing device.
void ExpectFixedArguments(const SwitchCall& c) {
  EXPECT_EQ(c.access, 0xC0000000u);
  EXPECT_EQ(c.share, 0u);
  EXPECT_EQ(c.security, nullptr);
  EXPECT_EQ(c.disposition, 3u);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_EQ(c.template_file, 0);
}

TEST_F(OpenTest, EachSwitchModeReachesItsLibraryWithEveryArgument) {
  struct Case {
    const char* mode;
    bool dv;
  } cases[] = {{"NONE", false}, {"none", false}, {"NoNe", false}, {"INT", true}, {"EXT", true}};
  // NONE in any spelling goes to the plain library, while INT and EXT go to the one marked dv.
  for (const Case& c : cases) {
    SimPlatform p;
    Driver x(p);
    x.ConfigLoaded = 1;
    std::memcpy(x.PortName, "COM3", 5);
    x.SwitchOutput = '2';
    std::strcpy(x.SwitchMode, c.mode);
    x.BaudIndex = 1;
    ASSERT_EQ(x.ApplyPortSettings(), 1) << c.mode;
    ASSERT_EQ(p.switch_calls.size(), 1u) << c.mode;
    const SwitchCall& call = p.switch_calls[0];
    EXPECT_EQ(call.dv, c.dv) << c.mode;
    EXPECT_EQ(call.name, "COM3");
    ExpectFixedArguments(call);
    EXPECT_EQ(call.output, '2');
    // Only the dv library is given the mode; for the plain one the record stays empty.
    EXPECT_EQ(call.mode, c.dv ? c.mode : "") << c.mode;
    // 1 marks a fresh open; a reopen passes 0.
    EXPECT_EQ(call.final_flag, 1);
    // The handle went into slot 2 with the driver queues and time-outs.
    EXPECT_EQ(x.CurrentPort, 2);
    EXPECT_EQ(x.PortHandles[2], p.lines[2].handle);
    EXPECT_EQ(p.lines[2].in_queue, 1024u);
    EXPECT_EQ(p.lines[2].out_queue, 2048u);
    const CommTimeouts& t = p.lines[2].timeouts;
    // In Win32 terms this value with both read totals at 0 makes a read return at once with
    // whatever has already arrived.
    EXPECT_EQ(t.ReadIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    // A write may take 8 ms per byte plus 1500 ms, so 100 bytes get 2300 ms.
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 8u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1500u);
  }
}

TEST_F(OpenTest, LineSettingsAreBuiltFromThePortNameAndTheConfiguredRate) {
  for (int baud = 0; baud < 5; ++baud) {
    SimPlatform p;
    Driver x(p);
    x.ConfigLoaded = 1;
    std::memcpy(x.PortName, "COM4", 5);
    x.SwitchOutput = '-';
    std::strcpy(x.SwitchMode, "NONE");
    x.BaudIndex = static_cast<uint8_t>(baud);
    ASSERT_EQ(x.ApplyPortSettings(), 1);
    const SimPlatform::Line& l = p.lines[3];
    ASSERT_TRUE(l.dcb_set);
    EXPECT_EQ(l.rate, kRates[baud]);
    EXPECT_EQ(l.dcb.BaudRate, kRates[baud]);
    EXPECT_EQ(l.dcb.ByteSize, 8);
    EXPECT_EQ(l.dcb.Parity, 0);
    // In a DCB, 0 stands for one stop bit, not none.
    EXPECT_EQ(l.dcb.StopBits, 0);
    EXPECT_EQ(dcb::DtrControl(l.dcb), dcb::kDtrControlEnable);
    // The driver must switch RTS off after building the DCB from the text and before setting it on
    // the line, or the text's value would reach the port.
    EXPECT_EQ(dcb::RtsControl(l.dcb), dcb::kRtsControlDisable);  // the definition text gave RTS on
    EXPECT_EQ(l.dcb.flags & (dcb::kOutxCtsFlow | dcb::kOutxDsrFlow | dcb::kOutX | dcb::kInX), 0u);
  }
}

TEST_F(OpenTest, OpenFailuresMapToTheirCodesInBothOpeners) {
  struct Case {
    // dv_flags is what the switch reports when asked for its error flags. It changes the result
    // only for the two codes that ask: 0x20000004 is 201 without flags but 224 with kCeFrame.
    uint32_t open_code;
    uint32_t dv_flags;
    uint8_t expected;
  } cases[] = {
      {0x20000001u, 0, 202},  // "in place" is a failure when nothing is open
      {0x20000002u, 0, 217},
      {0x20000003u, 0, 200},
      {0x20000004u, 0, 201},
      {0x20000004u, kCeFrame, 224},
      {0x20000004u, kCeFrame | kCeMode, 227},
      {0x20000005u, 0, 203},
      {0x20000006u, 0, 204},
      {0x20000007u, 0, 200},
      {0x20000007u, kCeFrame, 224},
      {0x20000007u, 0x0200, 213},
      {0x20000008u, 0, 202},
      {2u, 0, 202},
      {0u, 0, 202},
  };
  // One mode for each of the two libraries, so both openers go through the same table.
  for (const char* mode : {"NONE", "EXT"}) {
    for (const Case& c : cases) {
      // Opening from scratch.
      {
        SimPlatform p;
        Driver x(p);
        x.ConfigLoaded = 1;
        std::memcpy(x.PortName, "COM2", 5);
        x.SwitchOutput = '1';
        std::strcpy(x.SwitchMode, mode);
        // A stale value that no case expects, so LastError passes only if this open stored it.
        x.LastError = 77;
        p.dv_flags = c.dv_flags;
        p.NextOpen(kInvalidHandle, c.open_code);
        EXPECT_EQ(x.ApplyPortSettings(), 0) << mode << " " << std::hex << c.open_code;
        EXPECT_EQ(x.LastError, c.expected) << mode << " " << std::hex << c.open_code;
        // -3 means that no port is current; COM2 would have been slot 1.
        EXPECT_EQ(x.CurrentPort, -3);
        EXPECT_EQ(x.PortHandles[1], kInvalidHandle);
        // Only the two "ask the switch" codes query its error flags, whichever library opened.
        const bool asks = c.open_code == 0x20000004u || c.open_code == 0x20000007u;
        EXPECT_EQ(p.Calls(Op::DvGetCommError), asks ? 1u : 0u) << std::hex << c.open_code;
      }
      // Confirming an open port: codes 2..7 fall back to a fresh open, which
      // here fails with the same code; every other code is 202 at once.
      if (c.open_code == 0x20000001u) continue;
      {
        SimPlatform p;
        Driver x(p);
        x.ConfigLoaded = 1;
        std::memcpy(x.PortName, "COM2", 5);
        x.SwitchOutput = '1';
        std::strcpy(x.SwitchMode, mode);
        // Naming the slot is enough for ReopenPort to try confirming COM2; no real open comes
        // before it.
        x.CurrentPort = 1;
        p.dv_flags = c.dv_flags;
        // Queued twice because the fallback makes a second open, which must fail as well. For
        // codes that do not fall back the second one is left unused.
        p.NextOpen(kInvalidHandle, c.open_code);
        p.NextOpen(kInvalidHandle, c.open_code);
        EXPECT_EQ(x.ReopenPort(), 0) << mode << " " << std::hex << c.open_code;
        EXPECT_EQ(x.LastError, c.expected) << mode << " " << std::hex << c.open_code;
        EXPECT_EQ(x.CurrentPort, -3);
        const bool falls_back = c.open_code >= 0x20000002u && c.open_code <= 0x20000007u;
        ASSERT_EQ(p.switch_calls.size(), falls_back ? 2u : 1u) << std::hex << c.open_code;
        EXPECT_EQ(p.switch_calls[0].final_flag, 0);
        if (falls_back) {
          EXPECT_EQ(p.switch_calls[1].final_flag, 1);
        }
      }
    }
  }
}

TEST_F(OpenTest, ReopenFallsBackToAFreshOpenThatCanSucceed) {
  Configure("COM1", '3', "INT", 2);
  d.CurrentPort = 0;
  FailOpen(0x20000003u);  // the reopen; the fresh open then gets the line
  EXPECT_EQ(d.ReopenPort(), 1);
  ASSERT_EQ(plat.switch_calls.size(), 2u);
  EXPECT_EQ(plat.switch_calls[0].final_flag, 0);
  EXPECT_EQ(plat.switch_calls[1].final_flag, 1);
  EXPECT_EQ(plat.switch_calls[1].mode, "INT");
  EXPECT_EQ(d.CurrentPort, 0);
  // Index 2 is 4800: the fresh open in the fallback applies the configured rate, which a plain
  // reopen does not.
  EXPECT_EQ(line0().rate, 4800u);
  EXPECT_EQ(d.LastError, 0);
  EXPECT_TRUE(Written().empty());  // the fallback does not ping
}

TEST_F(OpenTest, ReopenWithThePortInPlaceTouchesNothing) {
  OpenPort(1);
  // A marker that must survive: the in-place path does not even clear LastError.
  d.LastError = 55;
  // Counted after the port was opened, so that any later difference comes from the reopen alone.
  const uint64_t states = plat.Calls(Op::SetCommState), timeouts = plat.Calls(Op::SetCommTimeouts);
  const Handle h = d.PortHandles[0];
  FailOpen(0x20000001u);
  EXPECT_EQ(d.ReopenPort(), 1);
  EXPECT_EQ(d.PortHandles[0], h);
  EXPECT_EQ(d.CurrentPort, 0);
  EXPECT_EQ(d.LastError, 55);
  EXPECT_EQ(plat.Calls(Op::SetCommState), states);
  EXPECT_EQ(plat.Calls(Op::SetCommTimeouts), timeouts);
  EXPECT_TRUE(Written().empty());  // no ping
  ASSERT_EQ(plat.switch_calls.size(), 1u);
  EXPECT_EQ(plat.switch_calls[0].final_flag, 0);
  EXPECT_EQ(plat.switch_calls[0].output, '-');
}

TEST_F(OpenTest, ReopenWithANewHandleRefillsTheSlotKeepsTheLineSettingsAndPings) {
  OpenPort(1);  // PortDcb at 9600
  d.BaudIndex = 3;  // not applied by a reopen
  ScriptPeer peer;
  // 'A' is the answer that makes the ping succeed and leaves LastError at 0.
  peer.Then({'A'});
  plat.Attach(0, &peer);
  line0().open = false;  // the switch library hands out a new handle
  const int sets = line0().timeouts_set;
  EXPECT_EQ(d.ReopenPort(), 1);
  EXPECT_EQ(d.CurrentPort, 0);
  EXPECT_EQ(d.PortHandles[0], line0().handle);
  EXPECT_EQ(d.ActiveSlot, 0);
  EXPECT_EQ(line0().timeouts_set, sets + 1);
  EXPECT_EQ(line0().timeouts.WriteTotalTimeoutConstant, 1500u);
  EXPECT_EQ(line0().rate, 9600u);  // PortDcb as it was, not the rate of BaudIndex
  // The ping on the wire is the byte 0xA5 sent twice.
  EXPECT_EQ(Written(), (Bytes{0xA5, 0xA5}));
  EXPECT_EQ(d.LastError, 0);
}

TEST_F(OpenTest, ReopenWithANewHandleWhosePingFailsStillSucceeds) {
  OpenPort(0);
  line0().open = false;  // the library hands out a new handle
  d.ReplyTimeoutMs = 200;
  EXPECT_EQ(d.ReopenPort(), 1);
  // 200 is the error code for a missing answer and only happens to equal the time-out set above.
  // The reopen reports success all the same, so a caller learns of the silent box only from
  // LastError.
  EXPECT_EQ(d.LastError, 200);
  EXPECT_EQ(Written(), (Bytes{0xA5, 0xA5}));
}

TEST_F(OpenTest, ReopenStepsThatFailStore203AndKeepTheSlot) {
  for (Op op : {Op::SetCommTimeouts, Op::SetCommState}) {
    SimPlatform p;
    Driver x(p);
    x.ConfigLoaded = 1;
    std::memcpy(x.PortName, "COM1", 5);
    x.SwitchOutput = '-';
    std::strcpy(x.SwitchMode, "NONE");
    ASSERT_EQ(x.ApplyPortSettings(), 1);
    p.lines[0].open = false;  // the next open hands out a new handle
    // Set after the first open, which has already used both calls, so that the failure falls on
    // the reopen's own call.
    p.FailNth(op, 1);
    EXPECT_EQ(x.ReopenPort(), 0) << OpName(op);
    EXPECT_EQ(x.LastError, 203) << OpName(op);
    EXPECT_EQ(x.CurrentPort, 0);
    // The new handle is already in the slot when the later step fails.
    EXPECT_EQ(x.PortHandles[0], p.lines[0].handle);
    // The ping comes last, so a failed step leaves nothing written.
    EXPECT_TRUE(p.lines[0].written.empty());
  }
}

TEST_F(OpenTest, ConfigurationFailuresWhileOpeningKeepThePortInItsSlot) {
  struct Case {
    Op op;
    uint8_t code;
  } cases[] = {{Op::SetCommTimeouts, 203}, {Op::BuildCommDCB, 204}, {Op::SetCommState, 203}};
  for (const Case& c : cases) {
    SimPlatform p;
    Driver x(p);
    x.ConfigLoaded = 1;
    std::memcpy(x.PortName, "COM2", 5);
    x.SwitchOutput = '-';
    std::strcpy(x.SwitchMode, "NONE");
    p.FailNth(c.op, 1);
    EXPECT_EQ(x.ApplyPortSettings(), 0) << OpName(c.op);
    EXPECT_EQ(x.LastError, c.code) << OpName(c.op);
    // Unlike a failed open, which leaves -3, a failure after the handle was obtained leaves COM2
    // current in slot 1.
    EXPECT_EQ(x.CurrentPort, 1) << OpName(c.op);
    EXPECT_EQ(x.PortHandles[1], p.lines[1].handle);
  }
}

TEST_F(OpenTest, ApplyWhileOpenOnlyRewritesTheRate) {
  OpenPort(0);
  d.LastError = 99;
  d.BaudIndex = 4;
  const uint32_t flags = d.PortDcb.flags;
  EXPECT_EQ(d.ApplyPortSettings(), 1);
  // With a port already current no library is called; the stored DCB is changed and set again.
  EXPECT_TRUE(plat.switch_calls.empty());
  EXPECT_EQ(d.LastError, 0);
  EXPECT_EQ(d.PortDcb.BaudRate, 1200u);
  // The flags must stay as they were, since a DCB built anew would bring RTS back on.
  EXPECT_EQ(d.PortDcb.flags, flags);
  EXPECT_EQ(line0().rate, 1200u);

  // An index outside 0..4 leaves the rate as it is.
  d.BaudIndex = 7;
  EXPECT_EQ(d.ApplyPortSettings(), 1);
  EXPECT_EQ(d.PortDcb.BaudRate, 1200u);

  // The active slot closed under it: the settings cannot be applied.
  d.ClosePort(0);
  EXPECT_EQ(d.ApplyPortSettings(), 0);
  EXPECT_EQ(d.LastError, 203);
}

TEST_F(OpenTest, PingAndCheckLink) {
  OpenPort(0);
  struct Case {
    Bytes reply;
    int ping, check;
    uint8_t error;
  } cases[] = {
      {{'A'}, 1, 1, 0},
      {{'N', 52, 0x82}, 0, 1, 52},   // refused with 52: the box is there
      {{'N', 53, 0x83}, 0, 0, 53},
      {{'D'}, 0, 0, 214},
      {{}, 0, 0, 200},
  };
  for (const Case& c : cases) {
    for (int check = 0; check < 2; ++check) {
      ScriptPeer peer;
      peer.Then(c.reply);
      plat.Attach(0, &peer);
      ClearWritten();
      d.LastError = 0;
      const int r = check ? d.CheckLink() : d.PingBox();
      EXPECT_EQ(r, check ? c.check : c.ping) << int(c.error);
      EXPECT_EQ(d.LastError, c.error);
      EXPECT_EQ(Written(), (Bytes{0xA5, 0xA5}));
      // Lets time pass and drops leftover input, so that a late byte cannot answer the next case's
      // ping.
      plat.Advance(500'000);
      d.DiscardInput(0);
      // The peer is a local of this loop pass, so it is detached before it goes out of scope.
      plat.Attach(0, nullptr);
    }
  }
}

TEST_F(OpenTest, LockingPassesThePortNameAndTheResultThrough) {
  Configure("COM3");
  // An unusual result, so that a driver returning a plain 1 or 0 of its own would fail.
  plat.stream_result = 7;
  EXPECT_EQ(d.LockComPort(), 7);
  plat.stream_result = 0;
  EXPECT_EQ(d.UnLockComPort(), 0);
  ASSERT_EQ(plat.stream_calls.size(), 2u);
  EXPECT_EQ(plat.stream_calls[0], (std::pair<std::string, std::string>{"Enter", "COM3"}));
  EXPECT_EQ(plat.stream_calls[1], (std::pair<std::string, std::string>{"Exit", "COM3"}));
}

TEST_F(OpenTest, UnlockBeforeAnySettingsLoadPassesAnEmptyName) {
  EXPECT_EQ(d.UnLockComPort(), 1);
  ASSERT_EQ(plat.stream_calls.size(), 1u);
  EXPECT_EQ(plat.stream_calls[0].second, "");
  // Unlocking does not load the settings, whereas locking does, as the next test shows.
  EXPECT_EQ(d.ConfigLoaded, 0);
}

TEST_F(OpenTest, LockLoadsTheSettingsFirst) {
  // A file of the simulated platform, not of the host.
  plat.PutFile("C:\\WINDOWS\\TALVO.INI", "[Settings]\r\nCOMPort=COM2\r\n");
  plat.stream_result = 3;
  EXPECT_EQ(d.LockComPort(), 3);
  EXPECT_EQ(d.ConfigLoaded, 1);
  ASSERT_EQ(plat.stream_calls.size(), 1u);
  EXPECT_EQ(plat.stream_calls[0].second, "COM2");
}

TEST_F(OpenTest, UnderWin32sLockingIsANoOp) {
  Configure("COM3");
  d.Win32sMode = 1;
  // With the library set to return 0, the 1 below can only come from the driver itself.
  plat.stream_result = 0;
  EXPECT_EQ(d.LockComPort(), 1);
  EXPECT_EQ(d.UnLockComPort(), 1);
  EXPECT_TRUE(plat.stream_calls.empty());
}

}  // namespace
}  // namespace tlv::sim
