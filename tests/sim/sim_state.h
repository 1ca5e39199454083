// The driver state that tests start from, set directly so that a test
// need not run the settings load or the login it is not about.
#pragma once

#include <cstring>

#include "driver/driver.h"
#include "sim/sim_platform.h"

namespace tlv::sim {

// Settings in memory as a settings file naming COM1, no switch and the
// rate of `baud_index` leaves them; no port open.
inline void ConfigureCom1(Driver& d, int baud_index = 0) {
  d.ConfigLoaded = 1;
  std::memcpy(d.PortName, "COM1", 5);
  std::memcpy(d.SwitchPort, "NONE", 5);
  d.SwitchOutput = '-';
  std::memcpy(d.SwitchMode, "NONE", 5);
  d.BaudIndex = static_cast<uint8_t>(baud_index);
}

// The state a login on COM1 at the rate of `baud_index` leaves, without its
// traffic: the settings above, the port open in slot 0 with the driver's
// time-outs and line settings, a login id set.  The simulated switch
// library then answers every reopen with "port in place".
inline void OpenCom1(SimPlatform& plat, Driver& d, int baud_index = 0, int login_id = 1) {
  ConfigureCom1(d, baud_index);
  const Handle h = plat.OpenLine(0);
  d.SetPortSlot(0, h);
  d.CurrentPort = 0;
  const CommTimeouts t{0xFFFFFFFFu, 0, 0, 8, 1500};
  plat.SetCommTimeouts(h, &t);
  plat.BuildCommDCB("COM1:9600,n,8,1", &d.PortDcb);
  dcb::SetRtsControl(d.PortDcb, dcb::kRtsControlDisable);
  dcb::SetDtrControl(d.PortDcb, dcb::kDtrControlEnable);
  d.PortDcb.BaudRate = kRates[baud_index];
  d.ApplyPortState(&d.PortDcb);
  d.LoginId = login_id;
  d.ReplyTimeoutMs = 400;
}

}  // namespace tlv::sim
