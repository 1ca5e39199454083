// Null pointers given to the exports: a missing output or input is refused
// with 217 before anything is sent; the exports that never touch the box
// take null as documented in talvo.h.
#include <cstring>
#include <functional>
#include <string>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

// Checks how exports treat null pointers, in tables of named calls run one after another against
// the same driver. The first test expects a refusal with nothing written to the line, once logged
// in and once not. The second gives a few of the same calls real memory and expects a frame, which
// shows that the empty line in the first test comes from the null and not from a call that never
// sends. The last covers calls that work on the caller's memory or on settings, where some nulls
// are accepted and others refused.
class NullPointerTest : public DriverTest {};

// One call and the name a failed check prints. The callable is a std::function because some cases
// capture local buffers, which a plain function pointer could not hold.
struct Case {
  const char* call;
  std::function<int(Driver&)> run;
};

// A record whose block is missing although it holds 9 bits.
BitstreamRecord NoBlock() {
  // The braces zero the header fields, so the null block is the only thing out of order. The size
  // has to stay above 0: a record of 0 bits with a null block is accepted, as the next test shows.
  BitstreamRecord r{};
  r.BlockSize = 9;
  r.Data = nullptr;
  return r;
}

TEST_F(NullPointerTest, AMissingInputOrOutputIsRefusedBeforeAnythingIsSent) {
  // Shared by the GetSystemID cases, which put the null in each of the five positions in turn, so
  // a check left out for a single argument shows up. Its content is never looked at.
  char s[32];
  const Case cases[] = {
      {"GetSystemStatus(null)", [](Driver& x) { return x.GetSystemStatus(nullptr); }},
      {"GetSelfTestStatus(null)", [](Driver& x) { return x.GetSelfTestStatus(nullptr); }},
      {"DownLoadProgramPage(1, 2, null)", [](Driver& x) { return x.DownLoadProgramPage(1, 2, nullptr); }},
      {"GetSystemID(null, ...)", [&](Driver& x) { return x.GetSystemID(nullptr, s, s, s, s); }},
      {"GetSystemID(., null, ...)", [&](Driver& x) { return x.GetSystemID(s, nullptr, s, s, s); }},
      {"GetSystemID(., ., null, ...)", [&](Driver& x) { return x.GetSystemID(s, s, nullptr, s, s); }},
      {"GetSystemID(., ., ., null, .)", [&](Driver& x) { return x.GetSystemID(s, s, s, nullptr, s); }},
      {"GetSystemID(..., null)", [&](Driver& x) { return x.GetSystemID(s, s, s, s, nullptr); }},
      {"GetTalvoUserID(null)", [](Driver& x) { return x.GetTalvoUserID(nullptr); }},
      {"SetTalvoUserID(null)", [](Driver& x) { return x.SetTalvoUserID(nullptr); }},
      {"GetMeasuredIOVoltageValue(null)", [](Driver& x) { return x.GetMeasuredIOVoltageValue(nullptr); }},
      {"GetMeasuredIOCurrentValue(null)", [](Driver& x) { return x.GetMeasuredIOCurrentValue(nullptr); }},
      {"GetInputDataLines(null)", [](Driver& x) { return x.GetInputDataLines(nullptr); }},
      {"GetLogicIOCurrentData(null)", [](Driver& x) { return x.GetLogicIOCurrentData(nullptr); }},
      {"GetMeasuredPin6CurrentValue(null)", [](Driver& x) { return x.GetMeasuredPin6CurrentValue(nullptr); }},
      {"GetEnableProgVoltageSupply(null)", [](Driver& x) { return x.GetEnableProgVoltageSupply(nullptr); }},
      {"GetProgrammableVoltageSupply(null)", [](Driver& x) { return x.GetProgrammableVoltageSupply(nullptr); }},
      {"StartIICWrite(1, 2, null)", [](Driver& x) { return x.StartIICWrite(1, 2, nullptr); }},
      {"StartIICRead(1, null)", [](Driver& x) { return x.StartIICRead(1, nullptr); }},
      {"GetIICStatus(null)", [](Driver& x) { return x.GetIICStatus(nullptr); }},
      {"SetOutputBitStream(null)", [](Driver& x) { return x.SetOutputBitStream(nullptr); }},
      {"SetPin3DataOutputBitStream(null)", [](Driver& x) { return x.SetPin3DataOutputBitStream(nullptr); }},
      {"SetPin3TimingDataOutputBS(null)", [](Driver& x) { return x.SetPin3TimingDataOutputBS(nullptr); }},
      {"SetPin4DataOutputBitStream(null)", [](Driver& x) { return x.SetPin4DataOutputBitStream(nullptr); }},
      {"SetPin3DataOutputBitStreamDiv1(null)", [](Driver& x) { return x.SetPin3DataOutputBitStreamDiv1(nullptr); }},
      {"SetPin4DataOutputBitStreamDiv1(null)", [](Driver& x) { return x.SetPin4DataOutputBitStreamDiv1(nullptr); }},
      {"SetPin4TimingDataOutputBS(null)", [](Driver& x) { return x.SetPin4TimingDataOutputBS(nullptr); }},
      {"SetOutputBitStream(record without its block)",
       [](Driver& x) {
         // The record lives inside the lambda, so it is built anew for each of the two passes and
         // outlasts the call that reads it.
         const BitstreamRecord r = NoBlock();
         return x.SetOutputBitStream(&r);
       }},
      {"SetPin4DataOutputBitStream(record without its block)",
       [](Driver& x) {
         const BitstreamRecord r = NoBlock();
         return x.SetPin4DataOutputBitStream(&r);
       }},
      {"GetMeasuredTimingInput(null)", [](Driver& x) { return x.GetMeasuredTimingInput(nullptr); }},
      {"GetInputData(null)", [](Driver& x) { return x.GetInputData(nullptr); }},
      {"GetInputData(record without its block)",
       [](Driver& x) {
         BitstreamRecord r = NoBlock();
         r.BlockSize = 0;  // the reply sets the size; the data have nowhere to go
         return x.GetInputData(&r);
       }},
      {"GetCompareIOResult(null)", [](Driver& x) { return x.GetCompareIOResult(nullptr); }},
      {"GetFirstLowImp3(1, null)", [](Driver& x) { return x.GetFirstLowImp3(1, nullptr); }},
      {"GetFirstLowImp4(1, null)", [](Driver& x) { return x.GetFirstLowImp4(1, nullptr); }},
      {"GetWaitUntilStatus(null)", [](Driver& x) { return x.GetWaitUntilStatus(nullptr); }},
  };
  // The first pass is logged in and expects 217. The second repeats the whole table with nobody
  // logged in and expects 205, which pins the order of the two checks.
  for (int logged_in = 1; logged_in >= 0; --logged_in) {
    OpenPort(0, logged_in);
    for (const Case& c : cases) {
      ClearWritten();
      // Neighbouring cases expect the same code, so without this reset a call that returned 0 and
      // set no code would pass on the value left by the case before it.
      d.LastError = 0;
      EXPECT_EQ(c.run(d), 0) << c.call;
      // Without a login, the login check comes first, as for every device export.
      EXPECT_EQ(d.LastError, logged_in ? 217 : 205) << c.call << (logged_in ? "" : " (nobody logged in)");
      // The return value and the code alone would also fit a call that sent its frame and failed
      // afterwards; the empty record of written bytes rules that out.
      EXPECT_TRUE(Written().empty()) << c.call;
    }
  }
}

TEST_F(NullPointerTest, TheSameCallsWithTheirMemorySendTheirFrames) {
  // The counterpart of the refusals above: given the memory, a call goes out.
  OpenPort(0);
  unsigned char out[8];
  const unsigned char page[64] = {};
  BitstreamRecord empty{};  // no bits: a null block is never read
  // The lambdas hold references to the locals above, so the table must not outlive this test.
  const Case cases[] = {
      {"GetSelfTestStatus", [&](Driver& x) { return x.GetSelfTestStatus(out); }},
      {"DownLoadProgramPage", [&](Driver& x) { return x.DownLoadProgramPage(1, 2, page); }},
      {"SetOutputBitStream(no bits, no block)", [&](Driver& x) { return x.SetOutputBitStream(&empty); }},
  };
  for (const Case& c : cases) {
    // Without this, the frame of the previous case would satisfy the check for a call that sent
    // nothing.
    ClearWritten();
    (void)c.run(d);  // nobody answers; the frame is what counts
    EXPECT_FALSE(Written().empty()) << c.call;
  }
}

// No port is opened in this test, so the results expected here must not depend on a login.
TEST_F(NullPointerTest, ExportsThatNeverTalkToTheBoxTakeNull) {
  EXPECT_EQ(d.GetComSettings(nullptr), 1);
  EXPECT_EQ(d.GetSwitchSettings(nullptr, nullptr), 1);
  char port[8] = {};
  // Each of the two outputs may be left out on its own: the one given is still filled. "NONE" and
  // its terminator take 5 of the 8 bytes.
  EXPECT_EQ(d.GetSwitchSettings(port, nullptr), 1);
  EXPECT_STREQ(port, "NONE");
  EXPECT_EQ(d.GetLanguage(nullptr), 1);
  // A null comes back for the missing record, although 5 bits are announced with a null block as
  // well.
  EXPECT_EQ(d.BuildBitstream(nullptr, 1, 2, 3, 4, 5, nullptr), nullptr);
  EXPECT_EQ(d.ExtractBitstreamBlockSize(nullptr), 0);
  // Here a null is a missing input, not an output the caller does without, so it is refused.
  // SetSwitchSettings is tried with each of its strings missing in turn.
  const struct {
    const char* call;
    std::function<int(Driver&)> run;
  } refused[] = {
      {"SetComSettings(null)", [](Driver& x) { return x.SetComSettings(nullptr, 1); }},
      {"SetSwitchSettings(null, mode)", [](Driver& x) { return x.SetSwitchSettings(nullptr, "INT", 1); }},
      {"SetSwitchSettings(port, null)", [](Driver& x) { return x.SetSwitchSettings("OUT1", nullptr, 1); }},
  };
  for (const auto& c : refused) {
    d.LastError = 0;
    EXPECT_EQ(c.run(d), 0) << c.call;
    EXPECT_EQ(d.LastError, 217) << c.call;
  }
  // A null language file name is the empty name.
  EXPECT_EQ(d.SetLanguage(nullptr, 0), d.SetLanguage("", 0));
}

}  // namespace
}  // namespace tlv::sim
