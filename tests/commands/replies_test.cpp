// Reply handling per reply shape: the inverted flag and the plain flags,
// the bounded timing and bit count (210, with what stays stored), the
// readers that store a failed data step without an "Error=" line, the
// checksum failure with the fields already stored, refusals and wrong
// status letters.
#include "commands/command_fixture.h"

namespace tlv::sim {
namespace {

using Call = int (*)(Driver&, Outs&);
#define CALL(expr) [](Driver& d, [[maybe_unused]] Outs& o) { return d.expr; }

using ReplyTest = CommandTest;

const Call kPlainFlagReaders[] = {CALL(GetCompareIOResult(&o.flag)), CALL(GetWaitUntilStatus(&o.flag))};

struct StoredCase {
  const char* name;
  Call call;
  Bytes reply;
  Bytes stored;  // o.bytes afterwards, from the start
};
const StoredCase kStoredOnBadChecksum[] = {
    {"GetMeasuredIOVoltageValue", CALL(GetMeasuredIOVoltageValue(o.bytes)), {'D', 1, 2, 3, 0}, {1, 2, 3, 0xEE}},
    {"GetMeasuredIOCurrentValue", CALL(GetMeasuredIOCurrentValue(o.bytes)), {'D', 4, 5, 0}, {4, 5, 0xEE}},
    {"GetInputDataLines", CALL(GetInputDataLines(o.bytes)), {'D', 6, 0}, {6, 0xEE}},
    {"GetLogicIOCurrentData", CALL(GetLogicIOCurrentData(o.bytes)), {'D', 7, 0}, {7, 0xEE}},
    {"GetMeasuredPin6CurrentValue", CALL(GetMeasuredPin6CurrentValue(o.bytes)), {'D', 8, 0}, {8, 0xEE}},
    {"GetProgrammableVoltageSupply", CALL(GetProgrammableVoltageSupply(o.bytes)), {'D', 9, 0}, {9, 0xEE}},
    {"StartIICWrite", CALL(StartIICWrite(1, 2, o.bytes)), {'D', 10, 0}, {10, 0xEE}},
    {"StartIICRead", CALL(StartIICRead(1, o.bytes)), {'D', 11, 0}, {11, 0xEE}},
    {"GetIICStatus", CALL(GetIICStatus(o.bytes)), {'D', 12, 0}, {12, 0xEE}},
    {"GetFirstLowImp3", CALL(GetFirstLowImp3(1, o.bytes)), {'D', 13, 0}, {13, 0xEE}},
    {"GetFirstLowImp4", CALL(GetFirstLowImp4(1, o.bytes)), {'D', 14, 0}, {14, 0xEE}},
    {"GetInputData", CALL(GetInputData(&o.in)), {'D', 0, 9, 15, 16, 0}, {15, 16, 0xEE}},
};

struct MissingCase {
  const char* name;
  Call call;
  Bytes reply;
  bool direct;
};
const MissingCase kMissingByte[] = {
    {"GetProgrammableVoltageSupply", CALL(GetProgrammableVoltageSupply(o.bytes)), {'D'}, true},
    {"GetMeasuredTimingInput", CALL(GetMeasuredTimingInput(&o.word)), {'D', 0x00}, true},
    {"GetInputData count", CALL(GetInputData(&o.in)), {'D', 0x00}, true},
    {"GetFirstLowImp3", CALL(GetFirstLowImp3(1, o.bytes)), {'D'}, true},
    {"GetFirstLowImp4", CALL(GetFirstLowImp4(1, o.bytes)), {'D'}, true},
    {"GetMeasuredIOVoltageValue", CALL(GetMeasuredIOVoltageValue(o.bytes)), {'D', 1, 2}, false},
    {"GetInputDataLines", CALL(GetInputDataLines(o.bytes)), {'D'}, false},
    {"StartIICRead", CALL(StartIICRead(1, o.bytes)), {'D'}, false},
    {"GetIICStatus", CALL(GetIICStatus(o.bytes)), {'D'}, false},
    {"GetEnableProgVoltageSupply", CALL(GetEnableProgVoltageSupply(&o.flag)), {'D'}, false},
    {"GetCompareIOResult", CALL(GetCompareIOResult(&o.flag)), {'D'}, false},
    // Last, so that its stored bytes are looked at below.
    {"GetInputData block", CALL(GetInputData(&o.in)), {'D', 0x00, 0x10, 0xAB}, true},
};

const Call kOneByteReaders[] = {CALL(GetInputDataLines(o.bytes)), CALL(GetLogicIOCurrentData(o.bytes)),
                      CALL(GetMeasuredPin6CurrentValue(o.bytes)), CALL(GetProgrammableVoltageSupply(o.bytes)),
                      CALL(StartIICWrite(1, 2, o.bytes)), CALL(StartIICRead(1, o.bytes)),
                      CALL(GetIICStatus(o.bytes)), CALL(GetFirstLowImp3(1, o.bytes)),
                      CALL(GetFirstLowImp4(1, o.bytes))};

const Call kAckCalls[] = {CALL(SetOutputVoltage(1)), CALL(SetInputTimingComSpec(1, 2, 3, 4, 5, 6, 7)),
                          CALL(SetOutputBitStream(&o.rec)), CALL(StartDataInputAppend(1)),
                          CALL(ExecuteCommandSequence(1)), CALL(DisableAllTimeouts(0))};
const Call kDataCalls[] = {CALL(GetIICStatus(o.bytes)), CALL(GetInputData(&o.in)),
                           CALL(GetEnableProgVoltageSupply(&o.flag)), CALL(GetMeasuredTimingInput(&o.word))};

bool HasErrorLine(const std::string& log, int code) {
  return log.find("Error=" + std::to_string(code) + "\r\n") != std::string::npos;
}

TEST_F(ReplyTest, EnableProgVoltageSupplyIsReadInverted) {
  LogOn();
  Reply(DataReply({0x00}));
  EXPECT_EQ(d.GetEnableProgVoltageSupply(&o.flag), 1);
  EXPECT_EQ(o.flag, 1);
  Reply(DataReply({0x01}));
  EXPECT_EQ(d.GetEnableProgVoltageSupply(&o.flag), 1);
  EXPECT_EQ(o.flag, 0);
  // A flag of 2: 210 through the logged store, the int untouched.
  o.flag = 0x77;
  Reply(DataReply({0x02}));
  EXPECT_EQ(d.GetEnableProgVoltageSupply(&o.flag), 0);
  EXPECT_EQ(d.LastError, 210);
  EXPECT_EQ(o.flag, 0x77);
  EXPECT_TRUE(HasErrorLine(LogText(), 210));
  EXPECT_EQ(Leftover(), 1u);
  // The inverted flag is stored before the checksum is judged.
  Reply({'D', 0x00, 0x00});
  EXPECT_EQ(d.GetEnableProgVoltageSupply(&o.flag), 0);
  EXPECT_EQ(d.LastError, 215);
  EXPECT_EQ(o.flag, 1);
}

// The two status flags of the transfer family come through as sent.
TEST_F(ReplyTest, CompareAndWaitUntilFlagsAreReadAsSent) {
  LogOn();
  for (Call call : kPlainFlagReaders) {
    Reply(DataReply({0x01}));
    EXPECT_EQ(call(d, o), 1);
    EXPECT_EQ(o.flag, 1);
    Reply(DataReply({0x00}));
    EXPECT_EQ(call(d, o), 1);
    EXPECT_EQ(o.flag, 0);
    o.flag = 0x77;
    Reply({'D', 0x02});
    EXPECT_EQ(call(d, o), 0);
    EXPECT_EQ(d.LastError, 210);
    EXPECT_EQ(o.flag, 0x77);
    EXPECT_EQ(Leftover(), 0u);
  }
  EXPECT_TRUE(HasErrorLine(LogText(), 210));
}

TEST_F(ReplyTest, MeasuredTimingBelow60IsRefusedButStored) {
  LogOn();
  Reply({'D', 0x00, 0x3C, 0x80});
  EXPECT_EQ(d.GetMeasuredTimingInput(&o.word), 1);
  EXPECT_EQ(o.word, 60);
  Reply(DataReply({0xFF, 0xFF}));
  EXPECT_EQ(d.GetMeasuredTimingInput(&o.word), 1);
  EXPECT_EQ(o.word, 0xFFFF);
  // 59: refused with 210 stored directly (no "Error=" line), 59 kept, and
  // the checksum byte is not read.
  Reply({'D', 0x00, 0x3B, 0x12});
  EXPECT_EQ(d.GetMeasuredTimingInput(&o.word), 0);
  EXPECT_EQ(d.LastError, 210);
  EXPECT_EQ(o.word, 59);
  EXPECT_FALSE(HasErrorLine(LogText(), 210));
  EXPECT_EQ(Leftover(), 1u);
}

TEST_F(ReplyTest, InputDataBitCountAndBlock) {
  LogOn();
  Reply({'D', 0x00, 0x0C, 0xAB, 0xC0, 0xBB});
  EXPECT_EQ(d.GetInputData(&o.in), 1);
  EXPECT_EQ(Val(o.in.BlockSize), 12);
  EXPECT_EQ(o.bytes[0], 0xAB);
  EXPECT_EQ(o.bytes[1], 0xC0);
  EXPECT_EQ(o.bytes[2], 0xEE);
  // The header fields belong to the caller and stay.
  EXPECT_EQ(o.in.Byte1, 0x11);
  EXPECT_EQ(Val(o.in.Word1), 0x2222);
  EXPECT_EQ(Val(o.in.Word2), 0x3333);
  EXPECT_EQ(o.in.Byte2, 0x44);
  EXPECT_EQ(Val(o.in.Data), o.bytes);

  // A count of 0 reads no data byte, then the checksum.
  Reply(DataReply({0x00, 0x00}));
  EXPECT_EQ(d.GetInputData(&o.in), 1);
  EXPECT_EQ(Val(o.in.BlockSize), 0);
  EXPECT_EQ(Leftover(), 0u);

  // 3200 bits, the most there is: 400 bytes.
  Bytes fields{0x0C, 0x80};
  for (int i = 0; i < 400; ++i) fields.push_back(static_cast<uint8_t>(i * 7));
  Reply(DataReply(fields));
  EXPECT_EQ(d.GetInputData(&o.in), 1);
  EXPECT_EQ(Val(o.in.BlockSize), 3200);
  EXPECT_EQ(o.bytes[399], static_cast<uint8_t>(399 * 7));
  EXPECT_EQ(o.bytes[400], 0xEE);
  EXPECT_FALSE(HasErrorLine(LogText(), 210));
}

TEST_F(ReplyTest, InputDataCountAbove3200StaysStoredAndNothingMoreIsRead) {
  LogOn();
  Reply({'D', 0x0C, 0x81, 0x01, 0x02, 0x03});
  EXPECT_EQ(d.GetInputData(&o.in), 0);
  EXPECT_EQ(d.LastError, 210);
  EXPECT_EQ(Val(o.in.BlockSize), 3201);
  EXPECT_EQ(o.bytes[0], 0xEE);
  EXPECT_EQ(Leftover(), 3u);
  EXPECT_FALSE(HasErrorLine(LogText(), 210));
}

// A checksum failure after the fields: 215 through the logged store, and
// every field already where it belongs.
TEST_F(ReplyTest, WrongChecksumLeavesTheFieldsStored) {
  LogOn();
  for (const StoredCase& c : kStoredOnBadChecksum) {
    o.Reset();
    Reply(c.reply);
    const size_t log_before = LogText().size();
    EXPECT_EQ(c.call(d, o), 0) << c.name;
    EXPECT_EQ(d.LastError, 215) << c.name;
    EXPECT_EQ(Bytes(o.bytes, o.bytes + c.stored.size()), c.stored) << c.name;
    EXPECT_TRUE(HasErrorLine(LogText().substr(log_before), 215)) << c.name;
  }
  EXPECT_EQ(Val(o.in.BlockSize), 9);
}

// A data byte that does not come: the direct-store readers put the time-out
// code in LastError with no "Error=" line; the others log it.
TEST_F(ReplyTest, MissingDataByteDirectOrLogged) {
  LogOn();
  for (const MissingCase& c : kMissingByte) {
    Reply(c.reply);
    const size_t log_before = LogText().size();
    EXPECT_EQ(c.call(d, o), 0) << c.name;
    EXPECT_EQ(d.LastError, 200) << c.name;
    EXPECT_EQ(HasErrorLine(LogText().substr(log_before), 200), !c.direct) << c.name;
  }
  // The count and the block byte that came stay.
  EXPECT_EQ(Val(o.in.BlockSize), 16);
  EXPECT_EQ(o.bytes[0], 0xAB);
}

TEST_F(ReplyTest, OneByteReadersWriteOneByte) {
  uint8_t v = 0x30;
  for (Call call : kOneByteReaders) {
    o.Reset();
    Reply(DataReply({++v}));
    EXPECT_EQ(call(d, o), 1);
    EXPECT_EQ(o.bytes[0], v);
    EXPECT_EQ(o.bytes[1], 0xEE);
  }
  Reply(DataReply({0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(d.GetMeasuredIOVoltageValue(o.bytes), 1);
  EXPECT_EQ(Bytes(o.bytes, o.bytes + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xEE}));
  o.Reset();
  Reply(DataReply({0xB1, 0xB2}));
  EXPECT_EQ(d.GetMeasuredIOCurrentValue(o.bytes), 1);
  EXPECT_EQ(Bytes(o.bytes, o.bytes + 3), (Bytes{0xB1, 0xB2, 0xEE}));
}

TEST_F(ReplyTest, RefusalAndWrongStatusLetter) {
  for (Call call : kAckCalls) {
    Reply({'N', 0x34, 0x82});
    EXPECT_EQ(call(d, o), 0);
    EXPECT_EQ(d.LastError, 52);
    Reply(DataReply({0x01}));
    EXPECT_EQ(call(d, o), 0);
    EXPECT_EQ(d.LastError, 214);
    EXPECT_EQ(Leftover(), 2u);  // the rest of a reply of the wrong shape is not read
    Reply({'B'});
    EXPECT_EQ(call(d, o), 0);
    EXPECT_EQ(d.LastError, 214);
    Reply({'X'});
    EXPECT_EQ(call(d, o), 0);
    EXPECT_EQ(d.LastError, 208);
  }
  for (Call call : kDataCalls) {
    Reply({'N', 0x34, 0x00});  // the box's code even with a wrong checksum
    EXPECT_EQ(call(d, o), 0);
    EXPECT_EQ(d.LastError, 52);
    Reply({'A'});
    EXPECT_EQ(call(d, o), 0);
    EXPECT_EQ(d.LastError, 214);
  }
  // Nothing of a refused reply reached the caller.
  EXPECT_EQ(o.bytes[0], 0xEE);
  EXPECT_EQ(o.flag, 0x77);
  EXPECT_EQ(o.word, 0x7777);
  EXPECT_EQ(Val(o.in.BlockSize), 0x5555);
}

}  // namespace
}  // namespace tlv::sim
