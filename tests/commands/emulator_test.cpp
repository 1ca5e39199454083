// The command families against the box emulator, where a coherent box
// matters: a bitstream sent and echoed back by the instrument, the
// comparison of what went out with what came in, a sequence learned, ended
// and executed, and the largest bitstream sent whole.
#include "commands/command_fixture.h"
#include "sim/box_peer.h"

namespace tlv::sim {
namespace {

class EmulatorTest : public DriverTest {
 protected:
  BoxPeer box;
  void SetUp() override {
    OpenPort();
    plat.Attach(0, &box);
  }
  std::string Why() { return "LastError " + std::to_string(d.LastError); }
};

TEST_F(EmulatorTest, BitstreamEchoedAndCompared) {
  unsigned char sent[2] = {0xAB, 0xC0};
  BitstreamRecord out{};
  d.BuildBitstream(&out, 0, 0, 0, 0, 12, sent);
  ASSERT_EQ(d.AllocateOutputBuffer(16), 1) << Why();
  ASSERT_EQ(d.AllocateInputBuffer(16), 1) << Why();
  ASSERT_EQ(d.ClearOutputBuffer(), 1) << Why();
  ASSERT_EQ(d.SetOutputBitStream(&out), 1) << Why();
  EXPECT_EQ(box.box.OutputBuffer().bits, 12u);
  // All of the output buffer out, as many bits back.
  ASSERT_EQ(d.StartDataOutputAndInput(0, 0, 0), 1) << Why();

  unsigned char got[400] = {};
  BitstreamRecord in{0x11, 0x2222, 0x3333, 0x44, 0, got};
  ASSERT_EQ(d.GetInputData(&in), 1) << Why();
  EXPECT_EQ(Val(in.BlockSize), 12);
  EXPECT_EQ(got[0], 0xAB);
  EXPECT_EQ(got[1], 0xC0);
  EXPECT_EQ(in.Byte1, 0x11);

  int match = -1;
  // Output and input from bit 0, every bit, as sent, no error allowed.
  ASSERT_EQ(d.CompareIOData(0, 0, 0, 0, 0, 0), 1) << Why();
  ASSERT_EQ(d.GetCompareIOResult(&match), 1) << Why();
  EXPECT_EQ(match, 1);
  // Compared against the inverse: every bit differs.
  ASSERT_EQ(d.CompareIOData(0, 0, 0, 1, 0, 0), 1) << Why();
  ASSERT_EQ(d.GetCompareIOResult(&match), 1) << Why();
  EXPECT_EQ(match, 0);
  EXPECT_EQ(box.box.CompareErrors(), 12u);

  // An inverting instrument, appended behind the first answer.
  box.box.options().hi_invert = true;
  ASSERT_EQ(d.StartDataOutputAndInputAppend(0, 0, 0), 1) << Why();
  ASSERT_EQ(d.GetInputData(&in), 1) << Why();
  EXPECT_EQ(Val(in.BlockSize), 24);
  EXPECT_EQ(got[0], 0xAB);
  EXPECT_EQ(got[1], 0xC5);  // 1100 then the inverse of 1010
  EXPECT_EQ(got[2], 0x43);  // the inverse of 1011 1100
  ASSERT_EQ(d.CompareIOData(0, 12, 12, 1, 0, 0), 1) << Why();  // the second half against the inverse
  ASSERT_EQ(d.GetCompareIOResult(&match), 1) << Why();
  EXPECT_EQ(match, 1);
}

TEST_F(EmulatorTest, SequenceLearnedEndedAndExecuted) {
  ASSERT_EQ(d.SetOutputVoltage(50), 1) << Why();
  ASSERT_EQ(d.LearnCommandSequence(3), 1) << Why();
  ASSERT_EQ(d.SetOutputVoltage(200), 1) << Why();
  ASSERT_EQ(d.SetTimingSpec(0x1234), 1) << Why();
  ASSERT_EQ(d.EndCommandSequence(), 1) << Why();
  // Learned, not carried out.
  EXPECT_EQ(box.box.Hi(0).output_voltage, 50);
  EXPECT_EQ(box.box.Sequence(3), (Bytes{0x4C, 0xC8, 0x14, 0x56, 0x12, 0x34, 0x9C}));

  ASSERT_EQ(d.ExecuteCommandSequence(3), 1) << Why();
  EXPECT_EQ(box.box.Hi(0).output_voltage, 200);
  EXPECT_EQ(box.box.Hi(0).timing_spec_us, 0x1234);
  // An empty sequence is the box's refusal, passed through.
  EXPECT_EQ(d.ExecuteCommandSequence(4), 0);
  EXPECT_EQ(d.LastError, 6);
}

TEST_F(EmulatorTest, BitstreamOf8192DataBytesSentWhole) {
  std::vector<unsigned char> block(8192);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 13 + 1);
  block.back() &= 0xFE;  // 65535 bits: the last bit of the block is not one of them
  BitstreamRecord r{};
  d.BuildBitstream(&r, 1, 2, 3, 4, 0xFFFF, block.data());
  ASSERT_EQ(d.AllocateOutputBuffer(8192), 1) << Why();
  double ms = 0;
  int result = 0;
  ms = TimeMs([&] { result = d.SetOutputBitStream(&r); });
  ASSERT_EQ(result, 1) << Why();
  EXPECT_GT(ms, 8202 * 0.52);  // the frame's wire time at 19200 baud
  EXPECT_EQ(line0().writes.back().size(), 8202u);
  ASSERT_EQ(box.box.OutputBuffer().bits, 65535u);
  EXPECT_EQ(box.box.OutputBuffer().bytes, block);

  // A pin export the same way, after the buffer was cleared.
  ASSERT_EQ(d.ClearOutputBuffer(), 1) << Why();
  ASSERT_EQ(d.SetPin4DataOutputBitStream(&r), 1) << Why();
  EXPECT_EQ(line0().writes.back().size(), 8198u);
  EXPECT_EQ(box.box.OutputBuffer().bits, 65535u);
  EXPECT_EQ(box.box.OutputBuffer().bytes, block);
}

}  // namespace
}  // namespace tlv::sim
