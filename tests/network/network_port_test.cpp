// Network ports on the POSIX platform, against a peer of the test's own on
// loopback (network_peer.h): the negotiation, the line settings as RFC 2217
// commands and nothing else on the wire, IAC bytes both ways, a server that
// never negotiates or refuses, a server that goes away and comes back, the
// write's wire time at the rate set, and raw TCP.
#include <sys/resource.h>

#include "network_peer.h"

namespace tlv::posix {
namespace {

using namespace nettest;

TEST_F(NetworkPortTest, LineSettingsAreTheProtocolsCommandsAndNothingElseIsSent) {
  Peer peer(Peer::Mode::kAgree);
  Map("rfc2217://127.0.0.1:" + std::to_string(peer.port()));
  OpenAndSet(9600);
  uint8_t rate1200[4];
  net::RateValue(1200, rate1200);
  Bytes want = SetupBytes(9600);
  ASSERT_TRUE(peer.WaitRaw(want.size()));
  // A rate change sends only the rate; the same settings again send nothing.
  ASSERT_EQ(SetCommState(h_, &dcb_), 1);
  dcb_.BaudRate = 1200;
  ASSERT_EQ(SetCommState(h_, &dcb_), 1);
  want = Cat({want, Cmd(net::kSetBaudRate, Bytes(rate1200, rate1200 + 4))});
  // Link bytes go out as they are, 0xFF doubled.
  const uint8_t frame[] = {0xA5, 0xFF, 0x00};
  uint32_t written = 0;
  ASSERT_EQ(WriteFile(h_, frame, sizeof frame, &written), 1);
  EXPECT_EQ(written, 3u);
  want = Cat({want, {0xA5, 0xFF, 0xFF, 0x00}});
  // The close drops what is queued on the server, as a serial close does.
  ASSERT_EQ(CloseHandle(h_), 1);
  h_ = kInvalidHandle;
  want = Cat({want, Cmd(net::kPurgeData, {net::kPurgeBoth})});
  ASSERT_TRUE(peer.WaitRaw(want.size()));
  EXPECT_EQ(peer.Raw(), want);
}

TEST_F(NetworkPortTest, IacBytesBothWaysAndLineErrorsFromTheServer) {
  Peer peer(Peer::Mode::kAgree);
  Map("RFC2217://localhost:" + std::to_string(peer.port()));
  OpenAndSet(19200);
  const size_t before = SetupBytes(19200).size();
  ASSERT_TRUE(peer.WaitRaw(before));
  // A bitstream full of 0xFF: each one doubled on the wire.
  Bytes ones(300, 0xFF);
  uint32_t written = 0;
  ASSERT_EQ(WriteFile(h_, ones.data(), static_cast<uint32_t>(ones.size()), &written), 1);
  EXPECT_EQ(written, 300u);
  ASSERT_TRUE(peer.WaitRaw(before + 600));
  const Bytes raw = peer.Raw();
  EXPECT_EQ(Bytes(raw.begin() + static_cast<long>(before), raw.end()), Bytes(600, 0xFF));

  // From the server: FF doubled, a framing error noted, more data.
  peer.Send({0xFF, 0xFF, 0x41, 0xFF, 0xFA, 44, 106, 0x08, 0xFF, 0xF0, 0xFF, 0xFF});
  ASSERT_EQ(WaitReadable(h_, 1000), 1);
  for (int i = 0; i < 100 && InQueue() < 3; ++i) WaitReadable(h_, 10);
  ComStat s{};
  uint32_t flags = 0;
  ASSERT_EQ(ClearCommError(h_, &flags, &s), 1);
  EXPECT_EQ(s.cbInQue, 3u);  // link bytes only
  EXPECT_EQ(flags, 0u);      // the framing error was reported by the earlier query
  uint8_t in[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(ReadFile(h_, in, sizeof in, &got), 1);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(Bytes(in, in + 3), (Bytes{0xFF, 0x41, 0xFF}));
  // A line-state note alone: reported once, with no byte to read.
  peer.Send({0xFF, 0xFA, 44, 106, 0x02 | 0x10, 0xFF, 0xF0});
  for (int i = 0; i < 200 && flags == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ClearCommError(h_, &flags, &s), 1);
  }
  EXPECT_EQ(flags, static_cast<uint32_t>(kCeOverrun | kCeBreak));
  EXPECT_EQ(s.cbInQue, 0u);
  ASSERT_EQ(ClearCommError(h_, &flags, &s), 1);
  EXPECT_EQ(flags, 0u);
}

TEST_F(NetworkPortTest, AServerThatNeverNegotiatesOrRefusesIsNoPort) {
  {
    Peer silent(Peer::Mode::kSilent);
    Map("rfc2217://127.0.0.1:" + std::to_string(silent.port()));
    const auto t = Clock::now();
    EXPECT_EQ(Open(), kInvalidHandle);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorSemTimeout));
    EXPECT_GE(MsSince(t), 900);
    EXPECT_LT(MsSince(t), 2000);
  }
  {
    // Agreed, then dropped: the server's device is not there - once it
    // has been asked again for a little while (it may have been letting
    // the previous client go).
    Peer no_device(Peer::Mode::kNoDevice);
    Map("rfc2217://127.0.0.1:" + std::to_string(no_device.port()));
    const auto t = Clock::now();
    EXPECT_EQ(Open(), kInvalidHandle);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorFileNotFound));
    EXPECT_GE(MsSince(t), 250);
    EXPECT_LT(MsSince(t), 1000);
    EXPECT_GE(no_device.clients(), 4);
  }
  {
    Peer refusing(Peer::Mode::kRefuse);
    Map("rfc2217://127.0.0.1:" + std::to_string(refusing.port()));
    const auto t = Clock::now();
    EXPECT_EQ(Open(), kInvalidHandle);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorNotSupported));
    EXPECT_LT(MsSince(t), 500);
  }
}

TEST_F(NetworkPortTest, TheServerGoingAwayIsADeviceGoneAndTheNextOpenConnectsAgain) {
  auto peer = std::make_unique<Peer>(Peer::Mode::kAgree);
  const uint16_t port = peer->port();
  Map("rfc2217://127.0.0.1:" + std::to_string(port));
  OpenAndSet(19200);
  // Bytes that came before the end are read first.
  peer->Send({0x41});
  ASSERT_EQ(WaitReadable(h_, 1000), 1);
  peer->Drop();
  auto t = Clock::now();
  uint8_t b = 0;
  uint32_t got = 0;
  ASSERT_EQ(ReadFile(h_, &b, 1, &got), 1);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(WaitReadable(h_, 3000), -1);
  EXPECT_LT(MsSince(t), 500);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorGenFailure));
  ComStat s{};
  EXPECT_EQ(ClearCommError(h_, nullptr, &s), 0);
  EXPECT_EQ(WriteFile(h_, &b, 1, &got), 0);
  // The check before a command: the old connection is let go and a new one made.
  const Handle again = Open(0);
  ASSERT_NE(again, kInvalidHandle) << LastError();
  EXPECT_EQ(HandleOfPort(7), again);
  h_ = again;
  EXPECT_EQ(WaitReadable(h_, 0), 0);  // a working port again
  EXPECT_EQ(peer->clients(), 2);
  // With the server gone for good, the open fails at once.
  peer->Drop();
  peer.reset();
  t = Clock::now();
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorFileNotFound));
  EXPECT_LT(MsSince(t), 500);
  h_ = kInvalidHandle;
}

TEST_F(NetworkPortTest, AWriteTakesItsWireTimeAtTheRateSet) {
  Peer peer(Peer::Mode::kAgree);
  Map("rfc2217://127.0.0.1:" + std::to_string(peer.port()));
  struct Case {
    uint32_t rate;
    uint32_t bytes;
    long min_ms, max_ms;
  };
  // 10 bits a byte, less the 100 ms a reply time-out covers.
  const Case cases[] = {{1200, 60, 390, 700}, {2400, 60, 140, 450}, {19200, 60, 0, 100}};
  OpenAndSet(19200);
  for (const Case& c : cases) {
    dcb_.BaudRate = c.rate;
    ASSERT_EQ(SetCommState(h_, &dcb_), 1);
    Bytes data(c.bytes, 0x55);
    uint32_t written = 0;
    const auto t = Clock::now();
    ASSERT_EQ(WriteFile(h_, data.data(), c.bytes, &written), 1);
    const long ms = MsSince(t);
    EXPECT_EQ(written, c.bytes);
    EXPECT_GE(ms, c.min_ms) << c.rate;
    EXPECT_LE(ms, c.max_ms) << c.rate;
  }
}

// CPU time (user + system) of the calling thread, in milliseconds.
double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

TEST_F(NetworkPortTest, AWaitEndsOnItsEventOrDeadlineAndGivesTheProcessorBack) {
  Peer peer(Peer::Mode::kAgree);
  Map("rfc2217://127.0.0.1:" + std::to_string(peer.port()));
  OpenAndSet(19200);
  // Nothing comes, and a server's note that is no link byte does not end
  // the wait either.
  const double cpu0 = ThreadCpuMs();
  auto t = Clock::now();
  std::thread note([&peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.Send({0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0});  // NOTIFY-MODEMSTATE
  });
  EXPECT_EQ(WaitReadable(h_, 400), 0);
  note.join();
  // Woken early by the note, the wait still lasts its whole time, to the
  // microsecond.
  const auto quiet = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
  EXPECT_GE(quiet, 400000);
  EXPECT_LT(quiet, 500000);
  EXPECT_LT(ThreadCpuMs() - cpu0, 20.0);  // blocked in the OS, not polling
  // A byte at 150 ms ends a wait of 2 s then.
  std::thread byte([&peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    peer.Send({0x41});
  });
  t = Clock::now();
  EXPECT_EQ(WaitReadable(h_, 2000), 1);
  const long woke = MsSince(t);
  byte.join();
  EXPECT_GE(woke, 140);
  EXPECT_LT(woke, 300);
}

TEST_F(NetworkPortTest, RawTcpCarriesBytesOnlyAndTakesLineSettingsWithoutEffect) {
  Peer peer(Peer::Mode::kRaw);
  Map("tcp://127.0.0.1:" + std::to_string(peer.port()));
  OpenAndSet(9600);
  dcb_.BaudRate = 1200;
  ASSERT_EQ(SetCommState(h_, &dcb_), 1);
  const uint8_t frame[] = {0xFF, 0xFA, 0x00};
  uint32_t written = 0;
  ASSERT_EQ(WriteFile(h_, frame, sizeof frame, &written), 1);
  ASSERT_TRUE(peer.WaitRaw(3));
  EXPECT_EQ(peer.Raw(), (Bytes{0xFF, 0xFA, 0x00}));
  peer.Send({0xFF, 0xFF});
  ASSERT_EQ(WaitReadable(h_, 1000), 1);
  for (int i = 0; i < 100 && InQueue() < 2; ++i) WaitReadable(h_, 10);
  EXPECT_EQ(InQueue(), 2u);
}

TEST_F(NetworkPortTest, AnIpv6AddressInBrackets) {
  Peer peer(Peer::Mode::kAgree, true);
  Map("rfc2217://[::1]:" + std::to_string(peer.port()));
  OpenAndSet(9600);
  ASSERT_TRUE(peer.WaitRaw(SetupBytes(9600).size()));
  EXPECT_EQ(peer.Raw(), SetupBytes(9600));
}

TEST_F(NetworkPortTest, UrlsThatNameNoPort) {
  EXPECT_TRUE(IsNetworkUrl("rfc2217://h:1"));
  EXPECT_TRUE(IsNetworkUrl("TCP://h:1"));
  EXPECT_FALSE(IsNetworkUrl("/dev/ttyUSB0"));
  EXPECT_FALSE(IsNetworkUrl("rfc2217:/h:1"));
  // Nothing listens on a port just released.
  uint16_t closed_port = 0;
  {
    Peer p(Peer::Mode::kRaw);
    closed_port = p.port();
  }
  const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(closed_port);
  for (const std::string& url : {std::string("rfc2217://127.0.0.1"), std::string("tcp://:5000"),
                                 std::string("rfc2217://127.0.0.1:0"), std::string("tcp://127.0.0.1:70000"),
                                 std::string("tcp://127.0.0.1:80x"), std::string("rfc2217://[::1:5000"), refused}) {
    Map(url);
    const auto t = Clock::now();
    EXPECT_EQ(Open(), kInvalidHandle) << url;
    EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorFileNotFound)) << url;
    EXPECT_LT(MsSince(t), 500) << url;
  }
}

}  // namespace
}  // namespace tlv::posix
