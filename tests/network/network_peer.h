// The peers of the network port tests on the POSIX platform: a server on
// loopback of the test's own that records every byte the library sends and
// sends what the test asks (the negotiation, data, a flood of commands), a
// server whose SYNs go unanswered, and the fixture that leads COM7 to a URL.
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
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

namespace tlv::posix::nettest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

inline Bytes Cmd(uint8_t code, Bytes value) {
  uint8_t out[32];
  const size_t n = net::ComPortCommand(code, value.data(), value.size(), out, sizeof out);
  return Bytes(out, out + n);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline const Bytes kClientGreeting = {0xFF, net::kWill, 0, 0xFF, net::kDo, 0, 0xFF, net::kWill, 44};

inline const Bytes kRateQuery = Cmd(net::kSetBaudRate, {0, 0, 0, 0});

// What the client sends from its connection to the driver's first line
// setting at rate: the greeting, the question for the rate in effect, then
// 8N1 without flow control, DTR on, RTS off.
inline Bytes SetupBytes(uint32_t rate) {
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
  // Sends copies of unit to the client, as fast as it takes them, for up
  // to ms (or until Calm()).
  void Flood(const Bytes& unit, int ms) {
    std::lock_guard<std::mutex> l(m_);
    flood_.clear();
    while (flood_.size() < 16384) flood_.insert(flood_.end(), unit.begin(), unit.end());
    flood_at_ = 0;
    flood_until_ = Clock::now() + std::chrono::milliseconds(ms);
    flooding_ = true;
  }
  void Calm() { flooding_ = false; }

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
      bool flooding = false;
      {
        std::lock_guard<std::mutex> l(m_);
        if (!out_.empty() && send(c, out_.data(), out_.size(), MSG_NOSIGNAL) > 0) out_.clear();
        flooding = flooding_ && Clock::now() < flood_until_;
        // A send may take part of the buffer: the next one goes on from there,
        // so that no unit is cut in two.
        if (flooding) {
          const ssize_t w = send(c, flood_.data() + flood_at_, flood_.size() - flood_at_, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) flood_at_ = (flood_at_ + static_cast<size_t>(w)) % flood_.size();
        }
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, flooding ? 0 : 5) <= 0) continue;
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
  std::atomic<bool> flooding_{false};
  Bytes flood_;
  size_t flood_at_ = 0;
  Clock::time_point flood_until_{};
};

// A server whose SYNs go unanswered: a listening socket that accepts
// nothing, its queue (one connection, with a backlog of 0) filled by a
// connection of its own, so that the kernel drops every further SYN.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(listener_, 0), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  ~FullBacklog() {
    close(filler_);
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1;
  uint16_t port_ = 0;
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
  // The receive queue's count, -1 when the status query fails.
  long InQueueOrFail() {
    ComStat s{};
    uint32_t flags = 0;
    return ClearCommError(h_, &flags, &s) == 1 ? static_cast<long>(s.cbInQue) : -1;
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

}  // namespace tlv::posix::nettest
