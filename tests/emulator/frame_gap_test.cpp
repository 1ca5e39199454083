// The emulator's frame gap: a partial frame is dropped after the set
// silence (talvo-box --frame-gap-ms), or never when it is 0, in which case
// the bytes that come later complete it.
#include <gtest/gtest.h>

#include <vector>

#include "box/box.h"

namespace {

using talvo_box::Box;
using talvo_box::Options;
using talvo_box::TxByte;
using Bytes = std::vector<uint8_t>;

struct GapCase {
  const char* name;
  uint32_t gap_ms;
  uint32_t pause_ms;  // silence after the partial frame
  Bytes heard;        // the box's answer once the whole frame 4C 0B 57 follows
};

const GapCase kGaps[] = {
    // The partial 4C 0A is dropped; the frame that follows is answered.
    {"default_gap_drops", 50, 400, {'A'}},
    {"long_gap_drops_after_it", 300, 400, {'A'}},
    // Within the gap the bytes still belong to the frame begun: 4C 0A 4C
    // has a wrong checksum (refused with 1).
    {"within_the_gap", 300, 200, {'N', 0x01, 'N' + 0x01}},
    // Never dropped: 4C 0A 4C completes the old frame whatever the pause.
    {"off_never_drops", 0, 2000, {'N', 0x01, 'N' + 0x01}},
};

class FrameGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(FrameGapTest, PartialFrameAfterSilence) {
  const GapCase& c = GetParam();
  Options o;
  o.gap_us = c.gap_ms * 1000u;
  Box box(o);
  uint64_t now = 1'000'000;
  const auto send = [&](const Bytes& bytes) {
    for (uint8_t b : bytes) {
      now += 520;
      box.OnByte(b, now, 19200);
    }
  };
  send({0x4C, 0x0A});  // SetOutputVoltage(10) without its checksum
  // The program wakes when the gap ends, not at the next byte.
  EXPECT_EQ(box.NextEventUs(), c.gap_ms != 0 ? now + c.gap_ms * 1000u : UINT64_MAX);
  now += c.pause_ms * 1000u;
  send({0x4C, 0x0B, 0x57});
  Bytes heard;
  TxByte x{};
  while (box.Poll(now + 50'000, &x)) heard.push_back(x.value);
  ASSERT_GE(heard.size(), c.heard.size());
  EXPECT_EQ(Bytes(heard.begin(), heard.begin() + static_cast<long>(c.heard.size())), c.heard);
}

INSTANTIATE_TEST_SUITE_P(Gaps, FrameGapTest, ::testing::ValuesIn(kGaps),
                         [](const ::testing::TestParamInfo<GapCase>& p) { return std::string(p.param.name); });

}  // namespace
