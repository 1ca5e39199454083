// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

Handle Driver::OpenConfiguredPort(int, uint32_t*) { return kInvalidHandle; }
int Driver::ApplyPortSettings() { return 0; }
int Driver::ReopenPort() { return 0; }
int Driver::PingBox() { return 0; }
int Driver::CheckLink() { return 0; }
int Driver::LockComPort() { return 0; }
int Driver::UnLockComPort() { return 0; }

}  // namespace tlv
