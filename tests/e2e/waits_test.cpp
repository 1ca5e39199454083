// Waits on the real POSIX host: the platform's wait for input and its sleep
// on a pseudo-terminal end on the event or the deadline and give the
// processor back meanwhile; a write returns no earlier than its wire time;
// and frames of every length the bitstream exports allow, at the fastest
// and the slowest rate, are acknowledged by talvo-box through the library.
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "support/box_launcher.h"
#include "support/ser2net.h"
#include "talvo.h"

namespace {

using Clock = std::chrono::steady_clock;
using tlv::Handle;

// How late a wake-up may come on a busy machine: a few milliseconds as a
// rule, with room for a scheduler that is slow to run the thread again.
constexpr double kLate = 25;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time (user + system) of the calling thread, in milliseconds.
double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::string TempDir() {
  char tmpl[] = "/tmp/tlv-waits.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "";
}

// ------------------------------------------------------------------ the platform's waits

// A pseudo-terminal whose slave end is COM3, opened through the stand-in
// switch library as the driver opens its port.
class HostWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    char name[PATH_MAX];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    mkdir((dir_ + "/talvo").c_str(), 0700);
    std::ofstream(dir_ + "/talvo/TALVO.INI") << "[Ports]\nCOM3=" << name << "\n";
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    h_ = tlv::posix::SwitchCreateFile("COM3", tlv::kGenericReadWrite, 0, nullptr, tlv::kOpenExisting, 0, 0, '-', 1);
    ASSERT_NE(h_, tlv::kInvalidHandle) << "last error " << tlv::posix::LastError();
    const tlv::CommTimeouts no_wait = {0xFFFFFFFFu, 0, 0, 8, 1500};
    ASSERT_EQ(tlv::posix::SetCommTimeouts(h_, &no_wait), 1);
  }
  void TearDown() override {
    if (h_ != tlv::kInvalidHandle) tlv::posix::CloseHandle(h_);
    close(master_);
    close(slave_);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void SetRate(uint32_t rate) {
    tlv::Dcb dcb{};
    ASSERT_EQ(tlv::posix::BuildCommDCB("COM3:9600,n,8,1", &dcb), 1);
    dcb.BaudRate = rate;
    ASSERT_EQ(tlv::posix::SetCommState(h_, &dcb), 1);
  }

  std::string dir_;
  int master_ = -1, slave_ = -1;
  Handle h_ = tlv::kInvalidHandle;
};

TEST_F(HostWaits, WaitForInputWakesOnTheByteOrEndsAtItsDeadline) {
  struct Case {
    const char* name;
    int reply_after_ms;  // -1: nothing arrives
    uint32_t wait_ms;
    int result;
    double min_ms, max_ms;  // when the wait returns
  };
  const Case cases[] = {
      {"reply after 150 ms", 150, 1000, 1, 149, 150 + kLate},
      {"nothing arrives", -1, 250, 0, 250, 250 + kLate},
      {"zero wait, nothing pending", -1, 0, 0, 0, kLate},
  };
  SetRate(19200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread peer;
    const auto t0 = Clock::now();
    if (c.reply_after_ms >= 0)
      peer = std::thread([&] {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(c.reply_after_ms));
        ASSERT_EQ(write(master_, "A", 1), 1);
      });
    const double cpu0 = ThreadCpuMs();
    const int r = tlv::posix::WaitReadable(h_, c.wait_ms);
    const double took = MsSince(t0), cpu = ThreadCpuMs() - cpu0;
    if (peer.joinable()) peer.join();
    EXPECT_EQ(r, c.result);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    EXPECT_LT(cpu, 10.0) << "the wait used the processor instead of blocking";
    // The byte is still there for the read that follows.
    uint8_t b = 0;
    uint32_t got = 0;
    ASSERT_EQ(tlv::posix::ReadFile(h_, &b, 1, &got), 1);
    EXPECT_EQ(got, c.result == 1 ? 1u : 0u);
  }
}

TEST_F(HostWaits, AGoneDeviceOrAForeignHandleEndsTheWaitAtOnce) {
  const auto t0 = Clock::now();
  EXPECT_EQ(tlv::posix::WaitReadable(0x7FFF0000, 500), -1);
  close(master_);
  master_ = -1;
  EXPECT_EQ(tlv::posix::WaitReadable(h_, 500), -1);
  EXPECT_LT(MsSince(t0), 50);
}

TEST_F(HostWaits, SleepLastsAtLeastItsTimeOnTheTickCounter) {
  for (uint32_t ms : {1u, 20u, 250u}) {
    SCOPED_TRACE(ms);
    const uint32_t tick0 = tlv::posix::TickCount();
    const auto t0 = Clock::now();
    const double cpu0 = ThreadCpuMs();
    tlv::posix::Sleep(ms);
    EXPECT_GE(tlv::posix::TickCount() - tick0, ms);
    EXPECT_LT(MsSince(t0), ms + kLate);
    EXPECT_LT(ThreadCpuMs() - cpu0, 5.0);
  }
}

// A pseudo-terminal takes the bytes at once; the write still lasts their
// wire time at the line's rate, less what may still be in flight, and the
// peer has all of them.
TEST_F(HostWaits, AWriteLastsTheWireTimeOfItsBytesLessTheAllowance) {
  struct Case {
    uint32_t rate, bytes;
  };
  for (const Case c : {Case{19200, 2}, Case{19200, 384}, Case{1200, 10}, Case{1200, 24}, Case{2400, 60}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " baud, " + std::to_string(c.bytes) + " bytes");
    SetRate(c.rate);
    const std::vector<uint8_t> data(c.bytes, 0x5A);
    const double full_ms = c.bytes * 10000.0 / c.rate;
    const double wire_ms = full_ms > tlv::kWireAllowanceMs ? full_ms - tlv::kWireAllowanceMs : 0;
    const auto t0 = Clock::now();
    uint32_t put = 0;
    ASSERT_EQ(tlv::posix::WriteFile(h_, data.data(), c.bytes, &put), 1);
    const double took = MsSince(t0);
    EXPECT_EQ(put, c.bytes);
    EXPECT_GE(took, wire_ms);
    EXPECT_LT(took, wire_ms + kLate);
    std::vector<uint8_t> seen(c.bytes + 16);
    EXPECT_EQ(read(master_, seen.data(), seen.size()), static_cast<ssize_t>(c.bytes));
  }
}

// ------------------------------------------------------------------ long frames against the emulator

// talvo-box on a pseudo-terminal at a rate, and a settings folder whose
// COM1 leads to it at that rate.  With TLV_E2E_SER2NET set, COM1 leads to
// Debian's ser2net serving that terminal by RFC 2217 on loopback instead.
class LongFrames : public ::testing::TestWithParam<int> {
 protected:
  void StartBox(uint32_t rate) {
    ASSERT_FALSE(box_.folder().empty());
    ASSERT_TRUE(box_.WriteSettings(
        "[Settings]\nLanguageWIN=TALVOWIN.UK\nCOMPort=COM1\nSwPort=NONE\nDorvaneSwitch=NONE\nBaudrate=" +
        std::to_string(rate) + "\n"));
    ASSERT_EQ(box_.Start({"--rate", std::to_string(rate)}), "");
    if (tlv::support::Ser2netWanted()) {
      ASSERT_NO_FATAL_FAILURE(ThroughSer2net());
    }
    box_.UseFolder();
  }
  // Starts ser2net on the box's link and points [Ports] COM1 at it.
  void ThroughSer2net() {
    ser2net_ = std::make_unique<tlv::support::Ser2net>(box_.link());
    ASSERT_TRUE(ser2net_->ok()) << "ser2net did not listen: " << ser2net_->Log();
    std::ifstream in(box_.settings_file());
    std::string text, line;
    bool pointed = false;
    while (std::getline(in, line)) {
      if (line.rfind("COM1=", 0) == 0) {
        line = "COM1=" + ser2net_->Url();
        pointed = true;
      }
      text += line + "\n";
    }
    ASSERT_TRUE(pointed) << "no [Ports] COM1 entry in " << box_.settings_file();
    ASSERT_TRUE(box_.WriteSettings(text));
  }
  void TearDown() override {
    Logout();
    ser2net_.reset();
    box_.Stop();
  }

  tlv::support::BoxLauncher box_{TLV_BOX_PROGRAM};
  std::unique_ptr<tlv::support::Ser2net> ser2net_;
};

struct FrameCase {
  const char* name;
  uint32_t rate;
  uint16_t bits;  // the block: (bits + 7) / 8 bytes behind a 10-byte frame head and tail
};
const FrameCase kFrames[] = {
    {"8192 data bytes at 19200 baud", 19200, 65535},
    {"498 data bytes at 1200 baud", 1200, 498 * 8},
    {"a 498-byte frame at 1200 baud", 1200, 488 * 8},
};

TEST_P(LongFrames, TheBoxAcknowledgesTheWholeBitstream) {
  const FrameCase& c = kFrames[GetParam()];
  SCOPED_TRACE(c.name);
  StartBox(c.rate);
  const std::string com = "COM1," + std::to_string(c.rate);
  ASSERT_EQ(SetComSettings(com.c_str(), 0), 1) << int(GetLastTalvoError());
  ASSERT_EQ(Login(1), 1) << int(GetLastTalvoError());
  char settings[16] = {};
  ASSERT_EQ(GetComSettings(settings), 1);
  ASSERT_EQ(std::string(settings), com) << "the line runs at another rate";
  ASSERT_EQ(AllocateOutputBuffer(8192), 1) << int(GetLastTalvoError());
  const size_t n = (c.bits + 7u) / 8u;
  std::vector<unsigned char> data(n, 0xA5);
  BitstreamRecord rec{};
  rec.Byte1 = 1;
  rec.Word1 = 0x0203;
  rec.Word2 = 0x0405;
  rec.Byte2 = 6;
  rec.BlockSize = c.bits;
  rec.Data = data.data();
  const auto t0 = Clock::now();
  const double cpu0 = ThreadCpuMs();
  const int r = SetOutputBitStream(&rec);
  const double took = MsSince(t0), cpu = ThreadCpuMs() - cpu0;
  EXPECT_EQ(r, 1) << "error " << int(GetLastTalvoError()) << " after " << took << " ms";
  EXPECT_GE(took, (n + 10) * 10000.0 / c.rate) << "acknowledged before the frame can have arrived";
  EXPECT_LT(cpu, 0.02 * took + 20) << "the wait used the processor";
}

INSTANTIATE_TEST_SUITE_P(Rates, LongFrames, ::testing::Range(0, static_cast<int>(std::size(kFrames))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(kFrames[i.param].rate == 19200 ? "Fast" : "Slow") +
                                  std::to_string(i.param);
                         });

}  // namespace
