// The exact frame of every device export of the supply, specification,
// bitstream, transfer and sequence families, and what each one does before
// any login.  Arguments carry bits above the low 8 or 16 where the frame
// must not show them.
#include <cctype>

#include "commands/command_fixture.h"

namespace tlv::sim {
namespace {

using Call = int (*)(Driver&, Outs&);
// A lambda without captures converts to the plain function pointer Call, so rows can sit in a
// constant table and reach their output variables only through o. The expression is pasted after
// "d.", so it must start with a driver member. Commas are harmless inside the call's own
// parentheses, but one outside them would split the macro argument. Exports that store nothing
// leave o unused, hence the attribute.
#define CALL(expr) [](Driver& d, [[maybe_unused]] Outs& o) { return d.expr; }

// The digit in kData1 to kData3 is the number of data bytes the export reads before the checksum.
enum ReplyKind { kAck, kData1, kData2, kData3, kFlag, kTiming, kInput };

// Turns a row's reply shape into bytes that the export accepts. DataReply supplies the status
// letter 'D' and the closing checksum around the fields given here. For kTiming the sum is 0x44 +
// 0x00 + 0x3C = 0x80.
Bytes ReplyOf(ReplyKind k) {
  switch (k) {
    // An acknowledgement is the bare letter, with neither data nor checksum behind it.
    case kAck: return {'A'};
    case kData1: return DataReply({0x5A});
    case kData2: return DataReply({0x01, 0x02});
    case kData3: return DataReply({0x01, 0x02, 0x03});
    // Flag readers take 0 or 1 and answer 210 to a 2. Zero is valid for the inverted reader as
    // well as for the plain ones.
    case kFlag: return DataReply({0x00});
    // High byte first, 0x003C is 60, the smallest timing accepted. With 59 the call would fail
    // with 210 and the frame test with it.
    case kTiming: return DataReply({0x00, 0x3C});
    // The first two bytes are a count in bits, not bytes: 0x000C is 12 bits, which take (12 + 7) /
    // 8 = 2 data bytes. The count and the block must be changed together, or the reader takes the
    // checksum from the wrong place.
    case kInput: return DataReply({0x00, 0x0C, 0xAB, 0xC0});
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {};
}

// One row drives both tests below: the frame sent when logged in and the refusal when not. Rows
// are brace-initialised by position, so the fields must keep this order.
struct FrameCase {
  const char* name;
  Call call;
  // The checksum is the low byte of the sum of all bytes before it: SetOutputVoltage(200) gives
  // 0x4C + 0xC8 = 0x114, sent as 0x14. Two-byte arguments go high byte first after the upper bits
  // are dropped, so 0xABCDE is sent as 0xBC, 0xDE.
  Bytes frame;  // opcode, arguments, checksum
  // Must fit what the export reads. A 'D' reply to an export that waits for 'A', or the reverse,
  // ends in 214.
  ReplyKind reply;
};

// The three SetEnable switches for ProgVoltageSupply, IO and ResoundMode, and the last argument of
// SetOutput6Specification, swap 0 and 1 on the wire. The swap looks at the whole int before it is
// cut to a byte: 0 is sent as 1 and 1 as 0, but 256 is neither, so its low byte 0 goes out
// unchanged, and 257 goes out as 1. The pin 3 and pin 4 bitstream rows send only Word1, the bit
// count and the block, while SetOutputBitStream sends the other header fields too. Nine bits still
// take two block bytes.
const FrameCase kFrames[] = {
    {"GetMeasuredIOVoltageValue", CALL(GetMeasuredIOVoltageValue(o.bytes)), {0x20, 0x20}, kData3},
    {"GetMeasuredIOCurrentValue", CALL(GetMeasuredIOCurrentValue(o.bytes)), {0x21, 0x21}, kData2},
    {"GetInputDataLines", CALL(GetInputDataLines(o.bytes)), {0x22, 0x22}, kData1},
    {"GetLogicIOCurrentData", CALL(GetLogicIOCurrentData(o.bytes)), {0x23, 0x23}, kData1},
    {"GetMeasuredPin6CurrentValue", CALL(GetMeasuredPin6CurrentValue(o.bytes)), {0x24, 0x24}, kData1},
    {"DisableAllTimeouts(0)", CALL(DisableAllTimeouts(0)), {0x42, 0x00, 0x42}, kAck},
    {"DisableAllTimeouts(0x101)", CALL(DisableAllTimeouts(0x101)), {0x42, 0x01, 0x43}, kAck},
    {"SetVsupplyTimeout(0x1FF)", CALL(SetVsupplyTimeout(0x1FF)), {0x43, 0xFF, 0x42}, kAck},
    {"SetEnable50mAbat(0x201)", CALL(SetEnable50mAbat(0x201)), {0x44, 0x01, 0x45}, kAck},
    {"SetEnableProgVoltagePin4(0x302)", CALL(SetEnableProgVoltagePin4(0x302)), {0x45, 0x02, 0x47}, kAck},
    {"GetEnableProgVoltageSupply", CALL(GetEnableProgVoltageSupply(&o.flag)), {0x47, 0x47}, kFlag},
    {"SetEnableProgVoltageSupply(0)", CALL(SetEnableProgVoltageSupply(0)), {0x48, 0x01, 0x49}, kAck},
    {"SetEnableProgVoltageSupply(1)", CALL(SetEnableProgVoltageSupply(1)), {0x48, 0x00, 0x48}, kAck},
    {"SetEnableProgVoltageSupply(2)", CALL(SetEnableProgVoltageSupply(2)), {0x48, 0x02, 0x4A}, kAck},
    {"SetEnableProgVoltageSupply(0x100)", CALL(SetEnableProgVoltageSupply(0x100)), {0x48, 0x00, 0x48}, kAck},
    {"SetEnableIO(0)", CALL(SetEnableIO(0)), {0x49, 0x01, 0x4A}, kAck},
    {"SetEnableIO(1)", CALL(SetEnableIO(1)), {0x49, 0x00, 0x49}, kAck},
    {"SetEnableIO(2)", CALL(SetEnableIO(2)), {0x49, 0x02, 0x4B}, kAck},
    {"SetEnableIO(256)", CALL(SetEnableIO(256)), {0x49, 0x00, 0x49}, kAck},
    {"SetEnableIO(257)", CALL(SetEnableIO(257)), {0x49, 0x01, 0x4A}, kAck},
    {"GetProgrammableVoltageSupply", CALL(GetProgrammableVoltageSupply(o.bytes)), {0x4A, 0x4A}, kData1},
    {"SetProgrammableVoltageSupply(0x1234)", CALL(SetProgrammableVoltageSupply(0x1234)), {0x4B, 0x34, 0x7F}, kAck},
    {"SetOutputVoltage(200)", CALL(SetOutputVoltage(200)), {0x4C, 0xC8, 0x14}, kAck},
    {"SetOutputVoltage(-1)", CALL(SetOutputVoltage(-1)), {0x4C, 0xFF, 0x4B}, kAck},
    {"SetProgrammingVoltage(0x105)", CALL(SetProgrammingVoltage(0x105)), {0x4D, 0x05, 0x52}, kAck},
    {"SetInputThresholdVoltage(7)", CALL(SetInputThresholdVoltage(7)), {0x4E, 0x07, 0x55}, kAck},
    {"SetOutput4Specification", CALL(SetOutput4Specification(0x101, 0x202, 0xFF03)), {0x4F, 0x01, 0x02, 0x03, 0x55}, kAck},
    {"SetOutput3Specification", CALL(SetOutput3Specification(4, 5, 0x7FFFFF06)), {0x50, 0x04, 0x05, 0x06, 0x5F}, kAck},
    {"SetOutput6Specification(5,6,0)", CALL(SetOutput6Specification(5, 6, 0)), {0x51, 0x05, 0x06, 0x01, 0x5D}, kAck},
    {"SetOutput6Specification(0,1,1)", CALL(SetOutput6Specification(0, 1, 1)), {0x51, 0x00, 0x01, 0x00, 0x52}, kAck},
    {"SetOutput6Specification(0x100,0x101,0x101)", CALL(SetOutput6Specification(0x100, 0x101, 0x101)), {0x51, 0x00, 0x01, 0x01, 0x53}, kAck},
    {"SetNewInputSpecification", CALL(SetNewInputSpecification(7, 8, 0x109)), {0x52, 0x07, 0x08, 0x09, 0x6A}, kAck},
    {"SetTimingSpec(0x1234)", CALL(SetTimingSpec(0x1234)), {0x56, 0x12, 0x34, 0x9C}, kAck},
    {"SetTimingSpec(0xABCDE)", CALL(SetTimingSpec(0xABCDE)), {0x56, 0xBC, 0xDE, 0xF0}, kAck},
    {"SetIOCurrentThresholdSpec", CALL(SetIOCurrentThresholdSpec(0x1AB, 0x2CD)), {0x57, 0xAB, 0xCD, 0xCF}, kAck},
    {"SetOutputDataLines(0x13F)", CALL(SetOutputDataLines(0x13F)), {0x60, 0x3F, 0x9F}, kAck},
    {"SetSynchComSpec", CALL(SetSynchComSpec(1, 2, 0x303)), {0x53, 0x01, 0x02, 0x03, 0x59}, kAck},
    {"SetAsynchComSpec", CALL(SetAsynchComSpec(1, 2, 0x0102, 0x0304)), {0x54, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x61}, kAck},
    {"SetAsynchComSpec high bits", CALL(SetAsynchComSpec(0x101, 0x102, 0x50102, -2)), {0x54, 0x01, 0x02, 0x01, 0x02, 0xFF, 0xFE, 0x57}, kAck},
    {"SetInputTimingComSpec", CALL(SetInputTimingComSpec(1, 2, 0x103, 0x10004, 0x0506, 0x0708, 0x90A0B)), {0x55, 0x01, 0x02, 0x03, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x8E}, kAck},
    {"SetEnableResoundMode(0)", CALL(SetEnableResoundMode(0)), {0x58, 0x01, 0x59}, kAck},
    {"SetEnableResoundMode(1)", CALL(SetEnableResoundMode(1)), {0x58, 0x00, 0x58}, kAck},
    {"SetEnableResoundMode(3)", CALL(SetEnableResoundMode(3)), {0x58, 0x03, 0x5B}, kAck},
    {"SetEnableResoundMode(0x101)", CALL(SetEnableResoundMode(0x101)), {0x58, 0x01, 0x59}, kAck},
    {"SetTrilogyComSpec", CALL(SetTrilogyComSpec(1, 2, 3, 4, 5, 0x106, 0x0708, 0x1090A)), {0x59, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x90}, kAck},
    {"SetDSDComSpec", CALL(SetDSDComSpec(0x12345, 7)), {0x64, 0x23, 0x45, 0x00, 0x07, 0xD3}, kAck},
    {"SetDSDComSpecRO", CALL(SetDSDComSpecRO(0x1FF, 0x0203, 0x30405)), {0x65, 0xFF, 0x02, 0x03, 0x04, 0x05, 0x72}, kAck},
    {"SetDSDComSpecExt", CALL(SetDSDComSpecExt(1, 2, 3, 4, 5, 6, 7, 0x208, 0x090A, 0x70B0C)), {0x66, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xB4}, kAck},
    {"SetIICComSpec", CALL(SetIICComSpec(0x11, 0x122, 0x33, 0x44)), {0x6C, 0x11, 0x22, 0x33, 0x44, 0x16}, kAck},
    {"StartIICWrite", CALL(StartIICWrite(0x0102, 0x10304, o.bytes)), {0x8D, 0x01, 0x02, 0x03, 0x04, 0x97}, kData1},
    {"StartIICRead", CALL(StartIICRead(0x10203, o.bytes)), {0x8E, 0x02, 0x03, 0x93}, kData1},
    {"InitIICCommunication", CALL(InitIICCommunication()), {0x8F, 0x8F}, kAck},
    {"GetIICStatus", CALL(GetIICStatus(o.bytes)), {0x90, 0x90}, kData1},
    {"SetOutputBitStream", CALL(SetOutputBitStream(&o.rec)), {0x62, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x0C, 0xAB, 0xC0, 0xEE}, kAck},
    {"SetPin3DataOutputBitStream", CALL(SetPin3DataOutputBitStream(&o.rec)), {0x63, 0x02, 0x03, 0x00, 0x0C, 0xAB, 0xC0, 0xDF}, kAck},
    {"SetPin3TimingDataOutputBS", CALL(SetPin3TimingDataOutputBS(&o.rec)), {0x67, 0x02, 0x03, 0x00, 0x0C, 0xAB, 0xC0, 0xE3}, kAck},
    {"SetPin4DataOutputBitStream", CALL(SetPin4DataOutputBitStream(&o.rec)), {0x68, 0x02, 0x03, 0x00, 0x0C, 0xAB, 0xC0, 0xE4}, kAck},
    {"SetPin3DataOutputBitStreamDiv1", CALL(SetPin3DataOutputBitStreamDiv1(&o.rec)), {0x69, 0x02, 0x03, 0x00, 0x0C, 0xAB, 0xC0, 0xE5}, kAck},
    {"SetPin4DataOutputBitStreamDiv1", CALL(SetPin4DataOutputBitStreamDiv1(&o.rec)), {0x6A, 0x02, 0x03, 0x00, 0x0C, 0xAB, 0xC0, 0xE6}, kAck},
    {"SetPin4TimingDataOutputBS", CALL(SetPin4TimingDataOutputBS(&o.rec)), {0x6D, 0x02, 0x03, 0x00, 0x0C, 0xAB, 0xC0, 0xE9}, kAck},
    {"SetOutputBitStream, empty block", CALL(SetOutputBitStream(&o.empty)), {0x62, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x00, 0x00, 0xA7}, kAck},
    {"SetPin4DataOutputBitStream, empty block", CALL(SetPin4DataOutputBitStream(&o.empty)), {0x68, 0x0A, 0x0B, 0x00, 0x00, 0x7D}, kAck},
    {"SetPin3DataOutputBitStream, 9 bits", CALL(SetPin3DataOutputBitStream(&o.nine)), {0x63, 0x00, 0x01, 0x00, 0x09, 0xAB, 0xC0, 0xD8}, kAck},
    {"ClearOutputBuffer", CALL(ClearOutputBuffer()), {0x61, 0x61}, kAck},
    {"AllocateOutputBuffer(0x12345)", CALL(AllocateOutputBuffer(0x12345)), {0x8A, 0x23, 0x45, 0xF2}, kAck},
    {"AllocateInputBuffer(0x12345)", CALL(AllocateInputBuffer(0x12345)), {0x93, 0x23, 0x45, 0xFB}, kAck},
    {"ClearInputBuffer", CALL(ClearInputBuffer()), {0x91, 0x91}, kAck},
    {"StartDataOutput", CALL(StartDataOutput(0x10203, 0x0405)), {0x83, 0x02, 0x03, 0x04, 0x05, 0x91}, kAck},
    {"SetVariableClockNumber", CALL(SetVariableClockNumber(0x0102, 0xF0304)), {0x6B, 0x01, 0x02, 0x03, 0x04, 0x75}, kAck},
    {"StartDataInput(5)", CALL(StartDataInput(5)), {0x84, 0x00, 0x05, 0x89}, kAck},
    {"StartDataInputAppend(5)", CALL(StartDataInputAppend(5)), {0x94, 0x00, 0x05, 0x99}, kAck},
    {"StopDataInput", CALL(StopDataInput()), {0x85, 0x85}, kAck},
    {"StartDataOutputAndInput", CALL(StartDataOutputAndInput(1, 0x10002, 3)), {0x86, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x8C}, kAck},
    {"StartDataOutputAndInputAppend", CALL(StartDataOutputAndInputAppend(1, 2, 0x20003)), {0x95, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x9B}, kAck},
    {"SetTimeDelay", CALL(SetTimeDelay(0x1FFFF)), {0x87, 0xFF, 0xFF, 0x85}, kAck},
    {"GetMeasuredTimingInput", CALL(GetMeasuredTimingInput(&o.word)), {0x88, 0x88}, kTiming},
    {"GetInputData", CALL(GetInputData(&o.in)), {0x89, 0x89}, kInput},
    {"CompareIOData", CALL(CompareIOData(1, 2, 3, 4, 5, 6)), {0x8B, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x04, 0x05, 0x06, 0xA0}, kAck},
    {"CompareIOData high bits", CALL(CompareIOData(0x10001, 0x20002, 0x30003, 0x104, 0x205, 0x306)), {0x8B, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x04, 0x05, 0x06, 0xA0}, kAck},
    {"GetCompareIOResult", CALL(GetCompareIOResult(&o.flag)), {0x8C, 0x8C}, kFlag},
    {"GetFirstLowImp3(7)", CALL(GetFirstLowImp3(7, o.bytes)), {0xC0, 0x07, 0xC7}, kData1},
    {"GetFirstLowImp4(0x107)", CALL(GetFirstLowImp4(0x107, o.bytes)), {0xC1, 0x07, 0xC8}, kData1},
    {"SetWaitUntil", CALL(SetWaitUntil(0x101, 2, 0x10304)), {0xC5, 0x01, 0x02, 0x03, 0x04, 0xCF}, kAck},
    {"GetWaitUntilStatus", CALL(GetWaitUntilStatus(&o.flag)), {0xC6, 0xC6}, kFlag},
    {"LearnCommandSequence(2)", CALL(LearnCommandSequence(2)), {0x81, 0x02, 0x83}, kAck},
    {"EndCommandSequence", CALL(EndCommandSequence()), {0x82, 0x82}, kAck},
    {"ExecuteCommandSequence(0x102)", CALL(ExecuteCommandSequence(0x102)), {0x80, 0x02, 0x82}, kAck},
    {"JumpCommandSequence", CALL(JumpCommandSequence(1, 0x0203, 0x0405, 0x0607)), {0x6E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x8A}, kAck},
    {"JumpCommandSequence high bits", CALL(JumpCommandSequence(0x301, 0x10203, 0x20405, 0x30607)), {0x6E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x8A}, kAck},
};

// GoogleTest wants parameter names that are unique and made of letters, digits and underscores.
// Row 5, "DisableAllTimeouts(0)", becomes "5_DisableAllTimeouts_0_".
std::string CaseName(const ::testing::TestParamInfo<FrameCase>& info) {
  // The index keeps names apart even where replaced punctuation would make two alike. Inserting a
  // row renumbers the later ones, which matters to test filters that spell out the number.
  std::string s = std::to_string(info.index) + "_";
  // The cast is needed because isalnum is undefined for a negative char.
  for (const char* p = info.param.name; *p != 0; ++p)
    s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s;
}

class FrameTest : public CommandTest, public ::testing::WithParamInterface<FrameCase> {};

// Relies on the fixture starting with a login and an open port, as nothing here sets them up.
TEST_P(FrameTest, SendsTheFrameInOneWrite) {
  const FrameCase& c = GetParam();
  // Queued before the call, because the export waits for its answer before it returns and would
  // otherwise end in time-out 200.
  Reply(ReplyOf(c.reply));
  EXPECT_EQ(c.call(d, o), 1) << "LastError " << int(d.LastError);
  // ASSERT rather than EXPECT, since the next line indexes writes[0]. A frame sent in two pieces
  // fails here even if its bytes are right.
  ASSERT_EQ(line0().writes.size(), 1u);
  EXPECT_EQ(line0().writes[0], c.frame);
  // Matters for the two append rows, 0x94 and 0x95: the flag must be back at 0, so that a
  // following plain StartDataInput sends 0x84 again.
  EXPECT_EQ(d.AppendMode, 0);
}

// Nobody logged in: 205, and not a byte on the line, not even a reopen of
// the port.  The port is open so that a stray write would show.
TEST_P(FrameTest, RefusedBeforeLogin) {
  const FrameCase& c = GetParam();
  d.LoginId = 0;
  // With a good reply waiting, a call that got past the login check would succeed and return 1,
  // instead of failing for lack of an answer.
  Reply(ReplyOf(c.reply));
  // Counted after the fixture's own set-up, so that only a reopen caused by the call shows.
  const size_t opens = plat.switch_calls.size();
  EXPECT_EQ(c.call(d, o), 0);
  EXPECT_EQ(d.LastError, 205);
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(plat.switch_calls.size(), opens);
  EXPECT_EQ(d.AppendMode, 0);
  // Nothing of the caller's was written either.
  const Outs fresh;
  // A fresh Outs holds the fill patterns, such as 0xEE in bytes, which differ from the queued
  // data, so a stored reply byte would be noticed.
  EXPECT_EQ(std::memcmp(o.bytes, fresh.bytes, sizeof o.bytes), 0);
  EXPECT_EQ(std::memcmp(o.data, fresh.data, sizeof o.data), 0);
  // The fill is 0x77, so both a plain 0 and an inverted 1 stored from the kFlag reply would show.
  EXPECT_EQ(o.flag, fresh.flag);
  EXPECT_EQ(o.word, fresh.word);
  // EXPECT_EQ takes its arguments by reference, which a field of a packed record may be too
  // misaligned for, so the value is passed through Val. A stored count would be 12.
  EXPECT_EQ(Val(o.in.BlockSize), Val(fresh.in.BlockSize));
}

// Runs both tests for each row, so a new row in kFrames is covered without further code. The full
// names look like Exports/FrameTest.RefusedBeforeLogin/5_DisableAllTimeouts_0_.
INSTANTIATE_TEST_SUITE_P(Exports, FrameTest, ::testing::ValuesIn(kFrames), CaseName);

}  // namespace
}  // namespace tlv::sim
