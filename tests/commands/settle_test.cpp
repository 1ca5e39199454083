// Bytes that are not the answer to a frame are never read as its reply:
// a reply that comes after its command gave up, and stray bytes queued
// before a frame.  With logging off the line is settled before each device
// command's frame; with logging on the logged drain does it, as before.
#include <deque>
#include <utility>

#include "commands/command_fixture.h"

namespace tlv::sim {
namespace {

class SettleTest : public CommandTest {};

TEST_F(SettleTest, ALateReplyIsNotTakenForTheNextOne) {
  unsigned char v[3] = {};
  Reply(DataReply({0x11, 0x12, 0x13}), 450'000);  // after the 400 ms reply time-out
  EXPECT_EQ(d.GetMeasuredIOVoltageValue(v), 0);
  EXPECT_EQ(d.LastError, TALVO_ERR_NO_REPLY);
  Reply(DataReply({0x21, 0x22, 0x23}));
  // The late reply comes 50 ms after the failure; the frame waits for
  // 200 ms of quiet after it.
  const double ms = TimeMs([&] { EXPECT_EQ(d.GetMeasuredIOVoltageValue(v), 1); });
  EXPECT_EQ(v[0], 0x21);
  EXPECT_EQ(v[2], 0x23);
  EXPECT_NEAR(ms, 252.0, 6.0);
  EXPECT_EQ(Leftover(), 0u);
}

TEST_F(SettleTest, StrayBytesQueuedBeforeAFrameAreDropped) {
  int status = -1;
  plat.Deliver(0, {0x44, 0x01, 0x45});  // a well-formed data reply nobody asked for
  Reply(DataReply({0x00}));             // the box: status good
  EXPECT_EQ(d.GetSystemStatus(&status), 1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Leftover(), 0u);
}

struct FailureCase {
  const char* name;
  Bytes reply;      // the box's answer to GetSystemStatus
  int result;       // of that call
  int error;        // its LastError
  bool waits;       // the next frame waits for a quiet line
};

const FailureCase kFailures[] = {
    {"silent", {}, 0, TALVO_ERR_NO_REPLY, true},
    {"wrong_letter", {'B'}, 0, TALVO_ERR_WRONG_STATUS, true},
    {"unknown_letter", {'Z'}, 0, TALVO_ERR_BAD_REPLY, true},
    {"flag_out_of_range", DataReply({0x02}), 0, TALVO_ERR_OUT_OF_RANGE, true},
    {"refusal_without_checksum", {'N', 0x34}, 0, TALVO_BOX_BUSY, true},
    // Read to the checksum byte: nothing of the reply is left to come.
    {"bad_checksum", {'D', 0x01, 0x00}, 0, TALVO_ERR_CHECKSUM, false},
    {"refusal_bad_checksum", {'N', 0x34, 0x00}, 0, TALVO_BOX_BUSY, false},
    {"refusal_read_whole", {'N', 0x34, 0x82}, 0, TALVO_BOX_BUSY, false},
    {"good_reply", DataReply({0x01}), 1, TALVO_OK, false},
};

class AfterFailureTest : public CommandTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AfterFailureTest, NextFrameWaitsOnlyAfterAReplyNotReadToItsEnd) {
  const FailureCase& c = GetParam();
  int status = -1;
  Reply(c.reply);
  d.LastError = 0;
  EXPECT_EQ(d.GetSystemStatus(&status), c.result);
  EXPECT_EQ(d.LastError, c.error);
  Reply(DataReply({0x00}));
  const double ms = TimeMs([&] { EXPECT_EQ(d.GetSystemStatus(&status), 1); });
  EXPECT_EQ(status, 1);
  if (c.waits) {  // 200 ms of quiet from the end of the failed call
    EXPECT_GE(ms, 200.0);
    EXPECT_LT(ms, 205.0);
  } else {
    EXPECT_LT(ms, 5.0);
  }
}

std::string CaseName(const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; }
INSTANTIATE_TEST_SUITE_P(Replies, AfterFailureTest, ::testing::ValuesIn(kFailures), CaseName);

TEST_F(SettleTest, ACallerThatAlreadyWaitedDoesNotWaitAgain) {
  int status = -1;
  peer.Silent();
  EXPECT_EQ(d.GetSystemStatus(&status), 0);
  plat.Advance(300'000);
  Reply(DataReply({0x00}));
  EXPECT_LT(TimeMs([&] { EXPECT_EQ(d.GetSystemStatus(&status), 1); }), 5.0);
}

TEST_F(SettleTest, TheWaitIsBoundedOnALineThatKeepsSending) {
  int status = -1;
  peer.Silent();
  EXPECT_EQ(d.GetSystemStatus(&status), 0);
  plat.Deliver(0, Bytes(1000, 'k'), 0, 10'000);  // a byte every 10 ms for 10 s
  Reply({'A'});
  const double ms = TimeMs([&] { (void)d.GetSystemStatus(&status); });
  EXPECT_GE(ms, 2000.0);
  EXPECT_LT(ms, 2000.0 + 30.0);
}

// With logging on the line is settled by the same rules as with it off,
// and what is dropped is written to the log as extra characters.
class LoggedSettleTest : public SettleTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SettleTest::SetUp();
    if (GetParam()) LogOn();
  }
};

TEST_P(LoggedSettleTest, ALateReplyIsDroppedBeforeTheNextFrame) {
  unsigned char v[3] = {};
  Reply(DataReply({0x11, 0x12, 0x13}), 450'000);  // after the 400 ms reply time-out
  EXPECT_EQ(d.GetMeasuredIOVoltageValue(v), 0);
  Reply(DataReply({0x21, 0x22, 0x23}));
  const double ms = TimeMs([&] { EXPECT_EQ(d.GetMeasuredIOVoltageValue(v), 1); });
  EXPECT_EQ(v[0], 0x21);
  EXPECT_EQ(v[2], 0x23);
  EXPECT_NEAR(ms, 252.0, 6.0);
  if (GetParam()) {
    EXPECT_NE(LogText().find("Extra chars(\r\nD\x11\x12\x13"), std::string::npos) << LogText();
  }
}

TEST_P(LoggedSettleTest, AFailedCallIsFollowedByAQuietLine) {
  int status = -1;
  peer.Silent();
  EXPECT_EQ(d.GetSystemStatus(&status), 0);
  Reply(DataReply({0x00}));
  const double ms = TimeMs([&] { EXPECT_EQ(d.GetSystemStatus(&status), 1); });
  EXPECT_GE(ms, 200.0);
  EXPECT_LT(ms, 205.0);
}

// A box that sends bytes right after every reply, to calls made back to
// back: they arrive while the next frame is on its way, before that frame
// can have reached the box, so they are never its reply.  A stray whose
// last byte comes within the last byte time before the earliest reply
// cannot be told from the reply's start by its time; the call then fails
// (it never gives the stray's value), and the line is settled before the
// next one.
struct StrayCase {
  const char* name;
  Bytes stray;
  bool all_succeed;
};
const StrayCase kStrays[] = {
    {"well_formed_reply", {0x44, 0x01, 0x45}, false},  // "status 0": would be read as a wrong result
    {"acknowledgement", {'A'}, true},
    {"two_bytes", {0x44, 0x01}, true},
};

TEST_P(LoggedSettleTest, BytesBeforeTheFrameCanHaveLeftAreNeverItsReply) {
  for (const StrayCase& c : kStrays) {
    SCOPED_TRACE(c.name);
    int wrong = 0, failed = 0;
    for (int i = 0; i < 20; ++i) {
      Bytes answer = DataReply({0x00});  // status good
      answer.insert(answer.end(), c.stray.begin(), c.stray.end());
      Reply(answer);
      int status = -1;
      if (d.GetSystemStatus(&status) != 1)
        ++failed;
      else if (status != 1)
        ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    if (c.all_succeed) {
      EXPECT_EQ(failed, 0);
    } else {
      EXPECT_LT(failed, 20);
    }
    plat.Advance(300'000);  // the last stray goes by before the next case
    Leftover();
  }
  if (GetParam()) {
    EXPECT_NE(LogText().find(std::string("Extra chars(\r\nD\x01", 16)), std::string::npos) << LogText();
  }
}

// A box that sends a stray just as the frame has reached it, then answers
// at once: the stray comes before the answer could have begun, but a
// driver that looks only every 500 us (a loaded machine) finds stray and
// answer queued together, later than that.  More bytes are queued than the
// line can have brought of the answer: the first of them are the stray.
// (Its last byte may still be taken for the answer's start: the call then
// fails, but never gives the stray's value.)
class StrayThenAnswer : public LinePeer {
 public:
  bool stray = false;
  void OnByte(uint8_t, uint64_t, uint32_t) override {}
  void OnWriteDone(uint64_t done_us) override {
    const uint8_t s[] = {0x44, 0x01, 0x45}, answer[] = {0x44, 0x00, 0x44};
    if (stray)
      for (int i = 0; i < 3; ++i) out_.push_back({s[i], done_us + 50u * (i + 1)});
    for (int i = 0; i < 3; ++i) out_.push_back({answer[i], done_us + 521u * (i + 1)});
  }
  bool Poll(uint64_t now_us, uint8_t* b, uint32_t* rate) override {
    if (out_.empty() || out_.front().second > now_us) return false;
    *b = out_.front().first;
    *rate = 19200;
    out_.pop_front();
    return true;
  }

 private:
  std::deque<std::pair<uint8_t, uint64_t>> out_;
};

TEST_P(LoggedSettleTest, AStrayQueuedInFrontOfTheReplyIsToldByItsCount) {
  StrayThenAnswer box;
  plat.Attach(0, &box);
  int status = -1;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.GetSystemStatus(&status), 1);  // its answers come at the line's pace
  box.stray = true;
  plat.tick_step_us = 500;  // and the next call follows at once
  status = -1;
  const int r = d.GetSystemStatus(&status);
  EXPECT_FALSE(r == 1 && status != 1) << "the stray's status was taken for the answer";
}

// A peer that sends each answer whole, at once, some time after the frame
// (a simulator that does not keep the line's pace), called back to back:
// its answers are read as they come.
TEST_P(LoggedSettleTest, APeerThatSendsWholeAnswersIsReadAsItComes) {
  peer.Silent();
  int status = -1;
  for (int i = 0; i < 10; ++i) {
    plat.Deliver(0, DataReply({0x00}), plat.now_us + 5000);  // one piece, 5 ms on
    status = -1;
    EXPECT_EQ(d.GetSystemStatus(&status), 1) << i;
    EXPECT_EQ(status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Log, LoggedSettleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "on" : "off"; });

}  // namespace
}  // namespace tlv::sim
