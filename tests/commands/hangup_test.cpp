// A port whose device goes away during a transaction (an adapter pulled
// out, the emulator ended): the command ends as soon as the hang-up shows,
// with 202, and not after its whole wait with a line error.
#include "commands/command_fixture.h"

namespace tlv::sim {
namespace {

// Takes the frame, then unplugs the line `after_us` after it arrived.
class UnplugPeer : public LinePeer {
 public:
  UnplugPeer(SimPlatform& plat, uint64_t after_us) : plat_(plat), after_us_(after_us) {}
  void OnByte(uint8_t, uint64_t, uint32_t) override {}
  void OnWriteDone(uint64_t done_us) override { at_ = done_us + after_us_; }
  bool Poll(uint64_t now_us, uint8_t*, uint32_t*) override {
    if (now_us >= at_) {
      at_ = UINT64_MAX;
      plat_.Unplug(0);
    }
    return false;
  }

 private:
  SimPlatform& plat_;
  uint64_t after_us_;
  uint64_t at_ = UINT64_MAX;
};

struct HangupCase {
  const char* name;
  int (*call)(Driver&, Outs&);
};

const HangupCase kCalls[] = {
    {"ack_reply", [](Driver& d, Outs&) { return d.SetOutputVoltage(10); }},
    {"data_reply", [](Driver& d, Outs& o) { return d.GetSystemStatus(&o.flag); }},
    {"after_a_wait_of_5000_ms", [](Driver& d, Outs&) { return d.StartDataOutputAndInput(1, 2, 3); }},
};

class HangupTest : public CommandTest, public ::testing::WithParamInterface<HangupCase> {
 protected:
  // The line goes away 300 ms into the call, which ends then with 202.
  void ExpectEndAtTheHangUp() {
    UnplugPeer gone(plat, 300'000);
    plat.Attach(0, &gone);
    int result = -1;
    const double ms = TimeMs([&] { result = GetParam().call(d, o); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(d.LastError, TALVO_ERR_PORT_OPEN);
    EXPECT_GE(ms, 300.0);
    EXPECT_LT(ms, 310.0);
  }
};

TEST_P(HangupTest, EndsAtOnceWith202) { ExpectEndAtTheHangUp(); }

// As on Windows: a read of the gone port succeeds with nothing read, and
// only the wait and the status query fail; the command still ends at once.
TEST_P(HangupTest, EndsAtOnceWith202WhenReadsOfTheGonePortSucceedEmpty) {
  plat.line(0).empty_reads_when_unplugged = true;
  ExpectEndAtTheHangUp();
}

INSTANTIATE_TEST_SUITE_P(Commands, HangupTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<HangupCase>& p) { return std::string(p.param.name); });

// A read or status call that fails on a device still there keeps the
// time-out and its code.
TEST_F(CommandTest, AFailedReadOnAPortStillThereIsNoHangUp) {
  peer.Silent();
  plat.FailNth(Op::ReadFile, 1, /*forever=*/true);
  const double ms = TimeMs([&] { EXPECT_EQ(d.SetOutputVoltage(10), 0); });
  EXPECT_NE(d.LastError, TALVO_ERR_PORT_OPEN);
  EXPECT_GE(ms, 400.0);
}

}  // namespace
}  // namespace tlv::sim
