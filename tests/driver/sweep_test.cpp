// The fault sweeps, one test per scenario (ctest -L sweep).  Every platform
// call of a scenario is failed in turn, once and from then on; where a
// scenario makes more calls of one operation than the sample cap, an even
// spread of them is taken (the first ones, the last ones, and evenly spaced
// ones between).  TLV_SWEEP_CAP changes the cap (64) for a deeper or a
// quicker sweep; TLV_SWEEP_VERBOSE prints each scenario's run without faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/sweep.h"

namespace tlv::sweep {
namespace {

int Cap() {
  const char* e = std::getenv("TLV_SWEEP_CAP");
  const int v = e != nullptr ? std::atoi(e) : 0;
  return v > 0 ? v : 64;
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryCallFailsOnceAndFromThenOn) {
  const int runs = Sweep(GetParam(), Cap());
  EXPECT_GT(runs, 0);
  std::printf("[ sweep    ] %s: %d runs\n", GetParam().name.c_str(), runs);
  RecordProperty("runs", runs);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return i.param.name; });

}  // namespace
}  // namespace tlv::sweep
