// The waits after the frame, on the virtual clock: how long each export
// gives a silent box before the reply's own time-out starts, how
// InitialTimeoutMs raises some of them, and that every wait ends as soon
// as the box answers.
#include "commands/command_fixture.h"

namespace tlv::sim {
namespace {

using Call = int (*)(Driver&, Outs&);
#define CALL(expr) [](Driver& d, [[maybe_unused]] Outs& o) { return d.expr; }

struct WaitCase {
  const char* name;
  Call call;
  uint32_t initial_ms;  // InitialTimeoutMs before the call
  uint32_t wait_ms;     // the wait after the frame
  Bytes answer;         // the box's reply when it answers
};

const WaitCase kWaits[] = {
    {"SetInputTimingComSpec", CALL(SetInputTimingComSpec(1, 2, 3, 4, 5, 6, 7)), 6000, 200, {'A'}},
    {"StartIICWrite", CALL(StartIICWrite(1, 2, o.bytes)), 0, 2000, DataReply({0x01})},
    {"StartIICWrite_initial_2000", CALL(StartIICWrite(1, 2, o.bytes)), 2000, 2000, DataReply({0x01})},
    {"StartIICWrite_initial_6000", CALL(StartIICWrite(1, 2, o.bytes)), 6000, 6000, DataReply({0x01})},
    {"StartIICRead", CALL(StartIICRead(1, o.bytes)), 0, 2000, DataReply({0x01})},
    {"StartIICRead_initial_6000", CALL(StartIICRead(1, o.bytes)), 6000, 6000, DataReply({0x01})},
    {"StartDataInput", CALL(StartDataInput(1)), 0, 2500, {'A'}},
    {"StartDataInput_initial_4000", CALL(StartDataInput(1)), 4000, 4000, {'A'}},
    {"StartDataInput_initial_6000", CALL(StartDataInput(1)), 6000, 6000, {'A'}},
    {"StartDataInputAppend_initial_4000", CALL(StartDataInputAppend(1)), 4000, 4000, {'A'}},
    {"StartDataOutputAndInput", CALL(StartDataOutputAndInput(1, 2, 3)), 0, 5000, {'A'}},
    {"StartDataOutputAndInput_initial_4000", CALL(StartDataOutputAndInput(1, 2, 3)), 4000, 5000, {'A'}},
    {"StartDataOutputAndInput_initial_6000", CALL(StartDataOutputAndInput(1, 2, 3)), 6000, 6000, {'A'}},
    {"StartDataOutputAndInputAppend_initial_6000", CALL(StartDataOutputAndInputAppend(1, 2, 3)), 6000, 6000,
     {'A'}},
    {"SetOutputBitStream", CALL(SetOutputBitStream(&o.rec)), 6000, 3000, {'A'}},
    {"SetPin3DataOutputBitStream", CALL(SetPin3DataOutputBitStream(&o.rec)), 0, 3000, {'A'}},
    {"SetPin4TimingDataOutputBS", CALL(SetPin4TimingDataOutputBS(&o.rec)), 6000, 3000, {'A'}},
    {"StartDataOutput", CALL(StartDataOutput(1, 2)), 6000, 5000, {'A'}},
    {"SetVariableClockNumber", CALL(SetVariableClockNumber(1, 2)), 6000, 5000, {'A'}},
    {"GetFirstLowImp3", CALL(GetFirstLowImp3(1, o.bytes)), 6000, 1000, DataReply({0x01})},
    {"GetFirstLowImp4", CALL(GetFirstLowImp4(1, o.bytes)), 0, 1000, DataReply({0x01})},
    {"ExecuteCommandSequence", CALL(ExecuteCommandSequence(1)), 0, 10000, {'A'}},
    {"ExecuteCommandSequence_initial_10000", CALL(ExecuteCommandSequence(1)), 10000, 10000, {'A'}},
    {"ExecuteCommandSequence_initial_30000", CALL(ExecuteCommandSequence(1)), 30000, 30000, {'A'}},
    // No wait at all, whatever InitialTimeoutMs holds.
    {"SetOutputVoltage", CALL(SetOutputVoltage(1)), 6000, 0, {'A'}},
    {"GetInputData", CALL(GetInputData(&o.in)), 6000, 0, DataReply({0x00, 0x00})},
    {"GetMeasuredTimingInput", CALL(GetMeasuredTimingInput(&o.word)), 6000, 0, DataReply({0x00, 0x3C})},
    {"GetIICStatus", CALL(GetIICStatus(o.bytes)), 6000, 0, DataReply({0x01})},
    {"LearnCommandSequence", CALL(LearnCommandSequence(1)), 30000, 0, {'A'}},
    {"JumpCommandSequence", CALL(JumpCommandSequence(1, 2, 3, 4)), 30000, 0, {'A'}},
    {"AllocateInputBuffer", CALL(AllocateInputBuffer(1)), 6000, 0, {'A'}},
};

class WaitTest : public CommandTest, public ::testing::WithParamInterface<WaitCase> {};

// A silent box costs the row's wait, then the 400 ms reply time-out of the
// status letter.
TEST_P(WaitTest, SilentBoxCostsTheWaitThenTheReplyTimeout) {
  const WaitCase& c = GetParam();
  d.InitialTimeoutMs = c.initial_ms;
  peer.Silent();
  int result = -1;
  const double ms = TimeMs([&] { result = c.call(d, o); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(d.LastError, 200);
  EXPECT_GE(ms, c.wait_ms + 400.0);
  EXPECT_LT(ms, c.wait_ms + 400.0 + 25.0);
}

// A box that answers after 40 ms is read at once.
TEST_P(WaitTest, EndsAsSoonAsTheBoxAnswers) {
  const WaitCase& c = GetParam();
  d.InitialTimeoutMs = c.initial_ms;
  Reply(c.answer, 40000);
  int result = -1;
  const double ms = TimeMs([&] { result = c.call(d, o); });
  EXPECT_EQ(result, 1) << "LastError " << int(d.LastError);
  EXPECT_GE(ms, 40.0);
  EXPECT_LT(ms, 60.0);
}

// A frame that cannot be written, its retransmission included, ends the
// export at once: 201 after the one second before the retransmission, with
// neither the wait for the box nor the reply's time-out after it.
TEST_P(WaitTest, FailedWriteEndsTheCommandBeforeTheWait) {
  const WaitCase& c = GetParam();
  d.InitialTimeoutMs = c.initial_ms;
  Reply(c.answer, 40000);
  plat.FailNth(Op::WriteFile, 1, /*forever=*/true);
  int result = -1;
  const double ms = TimeMs([&] { result = c.call(d, o); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(d.LastError, 201);
  EXPECT_GE(ms, 1000.0);
  EXPECT_LT(ms, 1000.0 + 25.0);
  EXPECT_EQ(d.AppendMode, 0);
}

std::string CaseName(const ::testing::TestParamInfo<WaitCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Exports, WaitTest, ::testing::ValuesIn(kWaits), CaseName);

}  // namespace
}  // namespace tlv::sim
