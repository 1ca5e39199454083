// A fresh driver on a fresh simulated platform for every test case.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "sim/sim_platform.h"
#include "sim/sim_state.h"

namespace tlv::sim {

class DriverTest : public ::testing::Test {
 protected:
  SimPlatform plat;
  Driver d{plat};

  // Leaves the driver as a login on COM1 at the rate of `baud_index` would,
  // without running the login: settings in memory, the port open in slot
  // 0 with the driver's time-outs and line settings, a login id set.  The
  // simulated switch library then answers every reopen with "port in place".
  void OpenPort(int baud_index = 0, int login_id = 1) { OpenCom1(plat, d, baud_index, login_id); }

  SimPlatform::Line& line0() { return plat.lines[0]; }
  const std::vector<uint8_t>& Written() { return plat.lines[0].written; }
  void ClearWritten() {
    plat.lines[0].written.clear();
    plat.lines[0].writes.clear();
  }
  // Milliseconds of virtual time that `f` took.
  template <typename F>
  double TimeMs(F&& f) {
    const uint64_t t0 = plat.now_us;
    f();
    return static_cast<double>(plat.now_us - t0) / 1000.0;
  }
};

using Bytes = std::vector<uint8_t>;

}  // namespace tlv::sim
