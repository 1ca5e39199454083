// Reply reception steps and the two reply judges.
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

class ReplyTest : public DriverTest {
 protected:
  void SetUp() override { OpenPort(0); }
  void Queue(const Bytes& b) { plat.Deliver(0, b); }
};

TEST_F(ReplyTest, DataReplyWithChecksum) {
  Queue({'D', 0x05, 0x49});
  uint8_t v = 0;
  ASSERT_EQ(d.ReadStatus(), 1);
  EXPECT_EQ(d.Link.Status, 2);
  ASSERT_EQ(d.ReceiveByte(&v), 1);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(d.CheckReplySum(), 1);
}

TEST_F(ReplyTest, WordAndRange) {
  Queue({0x12, 0x34, 0x00, 0x10});
  uint16_t w = 0;
  ASSERT_EQ(d.ReceiveWord(&w), 1);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(d.ReceiveWordInRange(&w, 0x20, 0x30), 0);
  EXPECT_EQ(w, 0x0010);  // the value stays
  EXPECT_EQ(d.Link.PendingCode, 210);
}

TEST_F(ReplyTest, TimeoutCodesFollowTheLineFlags) {
  struct Case {
    uint32_t flags;
    uint8_t code;
  } cases[] = {{0, 200},          {kCeFrame, 224},  {kCeFrame | kCeMode, 227}, {kCeRxOver, 221},
               {kCeOverrun, 222}, {kCeRxParity, 223}, {kCeBreak, 225},       {kCeTxFull, 226},
               {0x0200, 213}};
  for (const Case& c : cases) {
    if (c.flags != 0) plat.RaiseFlags(0, c.flags, plat.now_us + 50'000);  // during the wait
    uint8_t v = 0x77;
    const double ms = TimeMs([&] { EXPECT_EQ(d.ReceiveByte(&v), 0); });
    EXPECT_EQ(d.Link.PendingCode, c.code) << std::hex << c.flags;
    EXPECT_EQ(v, 0x77);
    EXPECT_NEAR(ms, 400.0, 1.0);
  }
}

TEST_F(ReplyTest, ReadFailuresDoNotEndTheWait) {
  plat.FailNth(Op::ReadFile, 1, true);
  uint8_t v = 0;
  const double ms = TimeMs([&] { EXPECT_EQ(d.ReceiveByte(&v), 0); });
  EXPECT_NEAR(ms, 400.0, 1.0);
  EXPECT_GT(plat.Calls(Op::ReadFile), 100u);
}

TEST_F(ReplyTest, StatusLetters) {
  struct Case {
    uint8_t letter;
    int ok;
    int status;
  } cases[] = {{'A', 1, 0}, {'B', 1, 1}, {'D', 1, 2}, {'N', 1, 3}, {'X', 0, -1}, {0x00, 0, -1}};
  for (const Case& c : cases) {
    d.Link.Status = -1;
    Queue({c.letter});
    EXPECT_EQ(d.ReadStatus(), c.ok) << c.letter;
    EXPECT_EQ(d.Link.Status, c.status);
    if (!c.ok) {
      EXPECT_EQ(d.Link.PendingCode, 208);
    }
  }
}

TEST_F(ReplyTest, TransmitQueueNotEmptyAfterOneSecondIs228) {
  OpenPort(4);  // 1200 baud: 200 bytes take about 1.7 s
  std::vector<uint8_t> big(200, 0x11);
  d.WritePort(0, big.data(), 200);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ReadStatus(), 0); });
  EXPECT_EQ(d.Link.PendingCode, 228);
  EXPECT_GT(ms, 1000.0);
  EXPECT_LE(ms, 1001.5);
}

TEST_F(ReplyTest, StatusWaitsForTheFrameToLeaveBeforeItsTimeoutStarts) {
  OpenPort(4);
  std::vector<uint8_t> frame(60, 0x11);  // 500 ms at 1200 baud
  d.WritePort(0, frame.data(), 60);
  const double ms = TimeMs([&] { EXPECT_EQ(d.ReadStatus(), 0); });
  EXPECT_EQ(d.Link.PendingCode, 200);
  EXPECT_NEAR(ms, 500.0 + 400.0, 2.0);
}

TEST_F(ReplyTest, NoPortOpen) {
  d.CurrentPort = -3;
  EXPECT_EQ(d.WaitTransmitDone(), 1);
  EXPECT_EQ(d.ReadStatus(), 0);
  EXPECT_EQ(d.Link.PendingCode, 227);
}

TEST_F(ReplyTest, TextsStoreUpToTheirFirstZeroAndAreTerminated) {
  char a[8];
  std::memset(a, 'x', sizeof a);
  Queue({0x41, 0x42, 0, 0, 0, 0});
  ASSERT_EQ(d.ReceiveText(a, 6), 1);
  EXPECT_STREQ(a, "AB");

  // Four letters: the fifth byte written is the terminator.
  std::memset(a, 'x', sizeof a);
  Queue({'W', 'X', 'Y', 'Z'});
  ASSERT_EQ(d.ReceiveText(a, 4), 1);
  EXPECT_EQ(std::string(a, 5), std::string("WXYZ\0", 5));
  EXPECT_EQ(a[5], 'x');

  // A text after one that ended in zero bytes starts on its own.
  char first[24], second[8];
  Bytes b(20, 0);
  b[0] = 'v';
  for (uint8_t c : {0x31, 0x2E, 0x32, 0x35}) b.push_back(c);
  Queue(b);
  ASSERT_EQ(d.ReceiveText(first, 20), 1);
  ASSERT_EQ(d.ReceiveText(second, 4), 1);
  EXPECT_STREQ(first, "v");
  EXPECT_STREQ(second, "1.25");

  // Bytes stop: what arrived is stored and terminated.
  std::memset(a, 'x', sizeof a);
  Queue({'Q', 'R'});
  EXPECT_EQ(d.ReceiveText(a, 6), 0);
  EXPECT_STREQ(a, "QR");
  EXPECT_EQ(d.Link.PendingCode, 200);
}

TEST_F(ReplyTest, BlockAndFlag) {
  uint8_t blk[3] = {9, 9, 9};
  Queue({1, 2});
  EXPECT_EQ(d.ReceiveBlock(blk, 3), 0);
  EXPECT_EQ(blk[0], 1);
  EXPECT_EQ(blk[1], 2);
  EXPECT_EQ(blk[2], 9);
  EXPECT_EQ(d.ReceiveBlock(blk, 0), 1);

  int f = 7;
  Queue({2});
  EXPECT_EQ(d.ReceiveFlag(&f), 0);
  EXPECT_EQ(f, 7);
  EXPECT_EQ(d.LastError, 210);
  Queue({1});
  EXPECT_EQ(d.ReceiveFlag(&f), 1);
  EXPECT_EQ(f, 1);
}

TEST_F(ReplyTest, AtReplies) {
  struct Case {
    Bytes bytes;
    int ok;
    int status;
    uint8_t code;
  } cases[] = {
      {{'@', 'A', '\r'}, 1, 0, 0}, {{'@', 'B', '\r'}, 1, 1, 0}, {{'@', 'D', '%'}, 1, 2, 0},
      {{'@', 'N', '%'}, 1, 3, 0},  {{'A'}, 0, -1, 208},         {{'@', 'X', '\r'}, 0, -1, 208},
      {{'@', 'A', '%'}, 0, -1, 208}, {{'@', 'N', '\r'}, 0, -1, 208}, {{'@'}, 0, -1, 200},
  };
  for (const Case& c : cases) {
    d.Link.Status = -1;
    d.DiscardInput(0);
    Queue(c.bytes);
    EXPECT_EQ(d.ReadAtReply(), c.ok);
    if (c.ok) {
      EXPECT_EQ(d.Link.Status, c.status);
    }
    EXPECT_EQ(d.Link.PendingCode, c.code);
  }
}

TEST_F(ReplyTest, AtNumbers) {
  struct Case {
    std::string digits;
    int lo, hi;
    int ok;
    int value;
    uint8_t code;
  } cases[] = {
      {"37\r", 0, 255, 1, 37, 0},
      {"037%", 0, 255, 1, 37, 0},
      {"\r", 0, 255, 1, 0, 0},
      {"300\r", 0, 255, 0, 300, 210},
      {"3a", 0, 255, 0, 3, 207},
      {"2147483639\r", 0, 2147483647, 1, 2147483639, 0},
      {"2147483640\r", 0, 2147483647, 0, 214748364, 210},
  };
  for (const Case& c : cases) {
    d.DiscardInput(0);
    Queue({'@', 'N', '%'});
    ASSERT_EQ(d.ReadAtReply(), 1);
    Queue(Bytes(c.digits.begin(), c.digits.end()));
    int v = -1;
    EXPECT_EQ(d.ReadAtNumber(&v, c.lo, c.hi), c.ok) << c.digits;
    EXPECT_EQ(d.Link.PendingCode, c.code) << c.digits;
    if (c.code != 207) {
      EXPECT_EQ(v, c.value) << c.digits;
    }
  }
  // Not preceded by '%'.
  d.DiscardInput(0);
  Queue({'@', 'A', '\r'});
  ASSERT_EQ(d.ReadAtReply(), 1);
  int v = 0;
  EXPECT_EQ(d.ReadAtNumber(&v, 0, 255), 0);
  EXPECT_EQ(d.Link.PendingCode, 207);
  // A pending code is kept.
  d.Link.PendingCode = 215;
  EXPECT_EQ(d.ReadAtNumber(&v, 0, 255), 0);
  EXPECT_EQ(d.Link.PendingCode, 215);
  // The byte form stores only the low 8 bits.
  d.DiscardInput(0);
  Queue({'@', 'N', '%', '2', '5', '5', '\r'});
  ASSERT_EQ(d.ReadAtReply(), 1);
  uint8_t b = 0;
  EXPECT_EQ(d.ReadAtNumberByte(&b, 0, 255), 1);
  EXPECT_EQ(b, 255);
}

struct JudgeCase {
  const char* name;
  Bytes reply;
  int ack, data;       // results of ExpectAck / ExpectData
  uint8_t code_ack, code_data;
};

TEST_F(ReplyTest, ExpectAckAndExpectData) {
  const JudgeCase cases[] = {
      {"ack", {'A'}, 1, 0, 0, 214},
      {"data", {'D'}, 0, 1, 214, 0},
      {"B", {'B'}, 0, 0, 214, 214},
      {"refusal", {'N', 0x34, 0x82}, 0, 0, 52, 52},
      {"refusal with a wrong checksum", {'N', 0x34, 0x00}, 0, 0, 52, 52},
      {"refusal with code 0", {'N', 0x00, 0x4E}, 0, 0, 0, 0},
      {"other letter", {'Z'}, 0, 0, 208, 208},
  };
  for (const JudgeCase& c : cases) {
    for (int data = 0; data < 2; ++data) {
      d.DiscardInput(0);
      d.LastError = 99;
      Queue(c.reply);
      EXPECT_EQ(data ? d.ExpectData() : d.ExpectAck(), data ? c.data : c.ack) << c.name;
      const uint8_t want = data ? c.code_data : c.code_ack;
      EXPECT_EQ(d.LastError, (data ? c.data : c.ack) ? 99 : want) << c.name << (data ? " data" : " ack");
    }
  }
}

TEST_F(ReplyTest, RefusalWithoutItsBytesWaitsTwoTimeouts) {
  Queue({'N'});
  const double ms = TimeMs([&] { EXPECT_EQ(d.ExpectAck(), 0); });
  EXPECT_EQ(d.LastError, 200);
  EXPECT_NEAR(ms, 800.0, 2.0);
}

TEST_F(ReplyTest, FinishReplyChecksTheSum) {
  Queue({'D', 1, 2, 0x00});
  uint8_t blk[2] = {};
  ASSERT_EQ(d.ExpectData(), 1);
  ASSERT_EQ(d.ReceiveBlock(blk, 2), 1);
  EXPECT_EQ(d.FinishReply(), 0);
  EXPECT_EQ(d.LastError, 215);
  EXPECT_EQ(blk[1], 2);  // fields stay stored
}

TEST_F(ReplyTest, WaitForInputAndDelay) {
  ScriptPeer peer;
  plat.Attach(0, &peer);
  peer.Then({'A'}, 40'000);
  d.BeginCommand(165);
  d.EndCommand();
  double ms = TimeMs([&] { EXPECT_EQ(d.WaitForInput(3000), 1); });
  EXPECT_NEAR(ms, 40.0 + 2 * 0.53 + 0.53, 1.5);

  d.DiscardInput(0);
  ms = TimeMs([&] { EXPECT_EQ(d.WaitForInput(3000), 0); });
  EXPECT_NEAR(ms, 3000.0, 1.0);
  ms = TimeMs([&] { EXPECT_EQ(d.WaitForInput(0), 0); });
  EXPECT_LT(ms, 0.5);

  plat.Deliver(0, Bytes(20, 1), 0, 5000);
  ms = TimeMs([&] { d.Delay(100); });
  EXPECT_NEAR(ms, 100.0, 1.0);
}

}  // namespace
}  // namespace tlv::sim
