// Network ports on the POSIX platform, against a peer of the test's own on
// loopback that records every byte the library sends and sends what the
// test asks: the negotiation, the line settings as RFC 2217 commands and
// nothing else on the wire, IAC bytes both ways, a server that never
// negotiates or refuses, a server that goes away and comes back, the
// write's wire time at the rate set, and raw TCP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/rfc2217.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace tlv::posix {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Bytes Cmd(uint8_t code, Bytes value) {
  uint8_t out[32];
  const size_t n = net::ComPortCommand(code, value.data(), value.size(), out, sizeof out);
  return Bytes(out, out + n);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kClientGreeting = {0xFF, net::kWill, 0, 0xFF, net::kDo, 0, 0xFF, net::kWill, 44};

const Bytes kRateQuery = Cmd(net::kSetBaudRate, {0, 0, 0, 0});

// What the client sends from its connection to the driver's first line
// setting at rate: the greeting, the question for the rate in effect, then
// 8N1 without flow control, DTR on, RTS off.
Bytes SetupBytes(uint32_t rate) {
  uint8_t r[4];
  net::RateValue(rate, r);
  return Cat({kClientGreeting, kRateQuery, Cmd(net::kSetBaudRate, Bytes(r, r + 4)), Cmd(net::kSetDataSize, {8}),
              Cmd(net::kSetParity, {net::kParityNone}), Cmd(net::kSetStopSize, {net::kStopOne}),
              Cmd(net::kSetControl, {net::kControlNoFlow}), Cmd(net::kSetControl, {net::kControlDtrOn}),
              Cmd(net::kSetControl, {net::kControlRtsOff})});
}

// A server on 127.0.0.1 that takes one client after another.
class Peer {
 public:
  // kAgree answers the rate query of the open; kNoDevice agrees and then
  // drops the connection with a text, as ser2net does when its device
  // cannot be opened.
  enum class Mode { kAgree, kSilent, kRefuse, kRaw, kNoDevice };

  // On 127.0.0.1, or on ::1 with v6.
  explicit Peer(Mode mode, bool v6 = false) : mode_(mode) {
    listener_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  uint16_t port() const { return port_; }
  void Send(const Bytes& b) {
    std::lock_guard<std::mutex> l(m_);
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Closes the client's connection (the server goes away under it).
  void Drop() {
    drop_ = true;
    while (drop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Bytes Raw() {
    std::lock_guard<std::mutex> l(m_);
    return raw_;
  }
  bool WaitRaw(size_t n, int ms = 2000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return raw_.size() >= n; });
  }
  int clients() const { return clients_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      ++clients_;
      if (mode_ == Mode::kAgree || mode_ == Mode::kNoDevice)
        Send({0xFF, net::kDo, 44, 0xFF, net::kWill, 0, 0xFF, net::kDo, 0});
      if (mode_ == Mode::kNoDevice) {
        Send({'n', 'o', ' ', 'd', 'e', 'v', 'i', 'c', 'e', '\r', '\n'});
        std::lock_guard<std::mutex> l(m_);
        send(c, out_.data(), out_.size(), MSG_NOSIGNAL);
        out_.clear();
        close(c);
        continue;
      }
      if (mode_ == Mode::kRefuse) Send({0xFF, net::kDont, 44});
      {
        std::lock_guard<std::mutex> l(m_);
        client_from_ = raw_.size();
        answered_ = false;
      }
      Serve(c);
      close(c);
    }
  }
  void Serve(int c) {
    while (!stop_ && !drop_) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (!out_.empty() && send(c, out_.data(), out_.size(), MSG_NOSIGNAL) > 0) out_.clear();
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      std::lock_guard<std::mutex> l(m_);
      raw_.insert(raw_.end(), buf, buf + r);
      cv_.notify_all();
      // The open's question for the rate in effect: 9600.
      if (mode_ == Mode::kAgree && !answered_ &&
          std::search(raw_.begin() + static_cast<long>(client_from_), raw_.end(), kRateQuery.begin(),
                      kRateQuery.end()) != raw_.end()) {
        answered_ = true;
        const Bytes answer = Cmd(net::kSetBaudRate + net::kServerCodeOffset, {0, 0, 0x25, 0x80});
        out_.insert(out_.end(), answer.begin(), answer.end());
      }
    }
    drop_ = false;
  }

  Mode mode_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<int> clients_{0};
  bool answered_ = false;   // the rate query of this client's open is answered
  size_t client_from_ = 0;  // where this client's bytes begin in raw_
  std::mutex m_;
  std::condition_variable cv_;
  Bytes out_, raw_;
};

class NetworkPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-net.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    mkdir((dir_ + "/config").c_str(), 0700);
    mkdir((dir_ + "/config/talvo").c_str(), 0700);
  }
  void TearDown() override {
    if (h_ != kInvalidHandle) CloseHandle(h_);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void Map(const std::string& url) {
    std::ofstream(dir_ + "/config/talvo/TALVO.INI") << "[Ports]\nCOM7=" << url << "\n";
  }
  Handle Open(int final_flag = 1) {
    return SwitchCreateFile("COM7", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', final_flag);
  }
  // Opens COM7 as the driver does: no-wait time-outs, 8N1, DTR on, RTS off.
  void OpenAndSet(uint32_t rate) {
    h_ = Open();
    ASSERT_NE(h_, kInvalidHandle) << LastError();
    ASSERT_EQ(SetCommTimeouts(h_, &kNoWaitTimeouts), 1);
    ASSERT_EQ(BuildCommDCB("COM7:9600,n,8,1", &dcb_), 1);
    dcb::SetRtsControl(dcb_, dcb::kRtsControlDisable);
    dcb::SetDtrControl(dcb_, dcb::kDtrControlEnable);
    dcb_.BaudRate = rate;
    ASSERT_EQ(SetCommState(h_, &dcb_), 1) << LastError();
  }
  uint32_t InQueue() {
    ComStat s{};
    uint32_t flags = 0;
    EXPECT_EQ(ClearCommError(h_, &flags, &s), 1);
    return s.cbInQue;
  }

  std::string dir_;
  Handle h_ = kInvalidHandle;
  Dcb dcb_{};
};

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
